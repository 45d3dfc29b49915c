// One serial configuration flash on the cable's active-serial port (and in
// the programming adapter's socket). The cable clocks one SPI command at a
// time and runs status polls by itself; the steps take no device index:
// there is only the one flash, the image of the first chain element.
//
// Bit order: the element's data holds each byte with its first-shifted bit
// in bit 0, the flash the bit-reversed byte; program and verify work on the
// reversed image, examine reverses what it reads back.
#pragma once

#include "pgme_algorithm.h"

#include <vector>

class PGMDEV_FLASH_MANAGER;
struct PGMDEV_SFL_FLASH_INFO;
class PGMIO_PCF_FILE_INFO;

// Serial-flash opcodes of the active-serial commands.
enum PGME_ASC_INSTRUCTION : unsigned char {
    ASC_WRITE_STATUS = 0x01,
    ASC_PAGE_PROGRAM = 0x02,
    ASC_READ_DATA = 0x03,
    ASC_WRITE_DISABLE = 0x04,
    ASC_READ_STATUS = 0x05,
    ASC_WRITE_ENABLE = 0x06,
    ASC_FAST_READ = 0x0B,
    ASC_WRITE_BANK_REGISTER = 0x17,
    ASC_READ_CONFIG = 0x35,
    ASC_READ_FLAG_STATUS = 0x70,
    ASC_READ_JEDEC_ID = 0x9F,
    ASC_READ_SILICON_ID = 0xAB,
    ASC_SST_WORD_PROGRAM = 0xAD,
    ASC_WRITE_NV_CONFIG = 0xB1,
    ASC_READ_NV_CONFIG = 0xB5,
    ASC_ENTER_4BYTE_MODE = 0xB7,
    ASC_BULK_ERASE = 0xC7,
    ASC_SECTOR_ERASE = 0xD8,
    ASC_EXIT_4BYTE_MODE = 0xE9,
};

class PGME_ASC_ALGORITHM : public PGME_ALGORITHM {
    // The frame's index-taking steps of these names stay out of reach: the
    // one flash's own steps below take no index.
    using PGME_ALGORITHM::init;
    using PGME_ALGORITHM::end;
    using PGME_ALGORITHM::read_silicon_id;
    using PGME_ALGORITHM::erase;
    using PGME_ALGORITHM::exam;
    using PGME_ALGORITHM::blank_check;
    using PGME_ALGORITHM::program;
    using PGME_ALGORITHM::verify;
    using PGME_ALGORITHM::set_active_device;
    using PGME_ALGORITHM::secure;

public:
    PGME_ASC_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain);
    ~PGME_ASC_ALGORITHM();

    // Claims the hardware, opens the chain as an active-serial chain, locks
    // it, takes the active-serial pins and identifies the flash.
    bool init();
    // Re-identifies the flash, releases the pins, the lock and the open.
    bool end();
    bool read_silicon_id();
    // Enter / leave 4-byte addressing on the parts that need it.
    bool enable_4byte_addressing();
    bool disable_4byte_addressing();
    // The configuration registers of `micron_flow` and `spansion_flow` parts.
    bool lorixq_initialize();
    // The status register's block-protect bits against the part's unprotect
    // value (user INI 84 clears them instead, except on `spansion_flow` parts).
    bool check_block_protection();
    bool erase();
    bool exam();
    bool blank_check();
    bool program();
    bool verify();

    bool write_enable();
    bool write_disable();
    // Selects the first element when the window at `address` (one sector for
    // erase, operation bit 0x80, else 256 bytes) meets a region that has one
    // of the operation bits.
    bool set_active_device(unsigned address, unsigned operation_bits, unsigned device_index);
    bool secure();

    // Command framing: the opcode, then n_bits / 8 bytes of value, most
    // significant first (then `count` data bytes); false on a broken
    // argument, with an internal error.
    bool load_instruction(unsigned char opcode, unsigned char* buffer, unsigned n_bits, unsigned value);
    bool load_instruction(unsigned char opcode, unsigned char* buffer, unsigned n_bits, unsigned value,
                          unsigned count, const unsigned char* data);
    bool load_instruction_aai(unsigned char opcode, unsigned char* buffer, unsigned count, const unsigned char* data);
    // dst[i] = src[i] bit-reversed.
    bool align_data(const unsigned char* src, unsigned char* dst, unsigned count);

private:
    TAPX_OPEN* as_open() const { return m_open_ids ? m_open_ids[0] : nullptr; }
    PGM_CHAIN_ELEMENT* first_element() const;
    // The first programming-constant record of the first element's device,
    // or null with an internal error naming the device.
    const PGMIO_PCF_FILE_INFO* constants();
    // The image size in bits, checked to be whole bytes.
    bool image_bits(uint64_t& bits);
    bool four_byte_mode(bool enter);
    unsigned address_bits() const { return m_byte4_addressing ? 32 : 24; }
    // One command: out bits of `out`, then in bits into `in`; a TAPX error
    // is decoded and gives false.
    bool command(const unsigned char* out, unsigned out_bits, unsigned in_bits = 0, unsigned char* in = nullptr);
    // The command's result, nothing decoded.
    TAPX_ERROR raw_command(const unsigned char* out, unsigned out_bits, unsigned in_bits, unsigned char* in);
    // A busy poll: status read until write-in-progress is clear; then, on
    // `flag_status` parts, the flag-status read. The raw result.
    TAPX_ERROR busy_poll(unsigned limit, bool flag_status_read);
    // The error end of an operation: result 2 silent, others decoded, then
    // the lock released.
    bool fail_unlocked(TAPX_ERROR error);
    bool stopped();
    void progress(unsigned percent);
    // Reads `count` bytes at `address` into `buffer` by the part's read.
    TAPX_ERROR read_block(unsigned address, unsigned char* buffer, unsigned count);
    bool build_reversed_image(uint64_t total);
    // Blank check and verify: compares the flash with `expected` (null: the
    // erased value 0xFF).
    bool compare(bool verify);
    void internal_error(const char* condition, int line);

    PGMDEV_FLASH_MANAGER* m_flash_manager;
    unsigned char* m_rev_data;
    unsigned char* m_status_value;
    unsigned char* m_busy_mask;
    unsigned char* m_protect_mask;
    unsigned char* m_zero_value;
    unsigned char* m_zero_mask;
    bool m_byte4_addressing;
    bool m_startup_protected;
    bool m_aai_mode;
    bool m_half_size;
    bool m_micron_flow;
    bool m_spansion_flow;
    bool m_flag_status;
    unsigned m_sector_size;
};
