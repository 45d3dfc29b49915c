// Quad-SPI flash behind a quad-SPI loader bridge on the device's debug hub,
// one device at a time: the bridge protocol, the flash table,
// identification and naming, protection and the register set-up of the
// manufacturer-0x20 flashes.
//
// One loader may drive several identical flashes at once (the device count
// of its grant): the host then sees one combined image whose bytes are
// interleaved over the flashes, so one page is 256 x count bytes and the
// flash address of a combined address is that address / count.
#pragma once

#include "hub_api.h"
#include "pgme_algorithm_steps.h"

#include <cstdint>
#include <string>
#include <vector>

// One row of the quad-SPI flash table.
struct QSPI_FLASH_INFO {
    const char* vendor_name;
    const char* device_name;
    uint32_t vendor_select; // bit of INI PGM_PFL_QSPI_MFC; 0xFFFFFFFF always eligible
    uint32_t manufacturer_id;
    uint32_t device_id; // memory type << 8 | capacity
    uint32_t extended_id; // fifth id byte, for manufacturer 0x01 ids 0x2018, 0x0219
    uint32_t density;     // bits per flash
    uint32_t sector_size; // bytes per erase sector of one flash
    uint32_t page_program_time; // us
    uint32_t page_program_opcode;
    uint32_t die_count;
    uint8_t poll_flag_status;
    uint8_t bulk_erase_c7; // bulk erase 0xC7, else 0x60
    uint32_t bulk_erase_time;   // s
    uint32_t sector_erase_time; // s
    uint32_t sector_erase_opcode;
    uint32_t addessing_bit; // 24 or 32
    uint32_t read_opcode;
    uint32_t read_status_size;
    uint32_t status_expected;
    uint32_t status_mask;
    uint32_t write_status_size; // 8 or 16
    uint32_t write_status_value;
    uint8_t has_quad_register;
    uint8_t quad_write_3e;
    uint32_t read_cfg_opcode;
    uint32_t read_cfg_size;
    uint32_t quad_enable_mask;
    uint32_t write_cfg_size;
    uint32_t write_cfg_value;
};

// The table, ended by a row whose manufacturer, device id and sector size
// are 0.
extern const QSPI_FLASH_INFO QSPI_LIST[];

// The loader node's instructions (8-bit codes).
enum PGME_QPFL_IP_INSTRUCTION : unsigned {
    QPFL_IP_END = 0,
    QPFL_IP_DATA_SELECT = 1,
    QPFL_IP_COMMAND = 2,
    QPFL_IP_RUN = 3,
    QPFL_IP_RUN_DATA16 = 4,
    QPFL_IP_RUN_ADDR32 = 5,
    QPFL_IP_FRAME_FIRST = 8,
    QPFL_IP_COMPARE_START = 9,
    QPFL_IP_GRANT = 16,
    QPFL_IP_RUN_DATA8 = 19,
    QPFL_IP_RUN_ADDR24 = 20,
    QPFL_IP_RUN_ID = 21,
    QPFL_IP_FRAME_NEXT = 24,
    QPFL_IP_COMPARE_RESULT = 25,
    QPFL_IP_PIN_LEVEL = 250,
    QPFL_IP_RELEASE = 255,
};

// Flash opcodes.
enum PGME_QPFL_INSTRUCTION : unsigned {
    QPFL_READ_ID = 0x9F,
    QPFL_WRITE_ENABLE = 0x06,
    QPFL_READ_STATUS = 0x05,
    QPFL_READ_FLAG_STATUS = 0x70,
    QPFL_WRITE_STATUS = 0x01,
    QPFL_ENTER_4BYTE = 0xB7,
    QPFL_DEEP_POWER_DOWN = 0xB9,
    QPFL_RELEASE_POWER_DOWN = 0xAB,
    QPFL_READ_NVCR = 0xB5,
    QPFL_WRITE_NVCR = 0xB1,
    QPFL_READ_VCR = 0x85,
    QPFL_WRITE_VCR = 0x81,
    QPFL_READ_EVCR = 0x65,
    QPFL_WRITE_EVCR = 0x61,
    QPFL_WRITE_QUAD_3E = 0x3E,
};

// One flash child of the element: its operation mask, its byte range in the
// combined image [start, end), and the parts of it an erase of a shared
// sector wiped out although the child was not selected (to be written back
// by program).
struct QPFL_CHILD_MASK_INFO {
    uint32_t op_mask = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    bool front_erased = false;
    uint64_t front_start = 0, front_end = 0;
    bool middle_erased = false;
    uint64_t middle_start = 0, middle_end = 0;
    bool end_erased = false;
    uint64_t end_start = 0, end_end = 0;
};

class PGME_QPFL_ALGORITHM : public PGME_ALGORITHM {
    // The frame's selection stays out of reach: a selection here names its
    // address range.
    using PGME_ALGORITHM::set_active_device;

public:
    static constexpr unsigned QPFL_PROGRAM_PAGE_SIZE = 256;
    // Command word, frame and pin-word widths (bits).
    static constexpr unsigned COMMAND_BITS = 49;
    static constexpr unsigned FRAME_BITS = 268;
    static constexpr unsigned FRAME_BYTES = 33;
    static constexpr unsigned PIN_WORD_BITS = 5;

    PGME_QPFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain);
    ~PGME_QPFL_ALGORITHM();

    // Decides whether `device` takes part in `op` for the bytes [address,
    // address + length) of its flash (address DEFAULT_STATE: the whole
    // flash); the device becomes the only active one. True when it does.
    bool set_active_device(unsigned address, unsigned device, unsigned op, unsigned length)
    {
        return set_active_range(address == DEFAULT_STATE ? ALL_ADDRESSES : address, device, op, length);
    }
    // The same with 64-bit combined addresses (ALL_ADDRESSES: the whole
    // flash).
    static constexpr uint64_t ALL_ADDRESSES = ~uint64_t(0);
    bool set_active_range(uint64_t address, unsigned device, unsigned op, uint64_t length);

    // Opens the loader node of the device, checks the programming file,
    // reads the flash id and sets the children's operation masks.
    bool init(unsigned index) override;
    // 1 identified and the image fits, 0 the image is larger than the
    // flashes, 0xFFFFFFFF not identified.
    unsigned read_silicon_id(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Releases the node's request and closes node and hub.
    bool end(unsigned index) override;
    // The part name of the flash behind the quad-SPI loader of the device at
    // `index` ("name*count" for several flashes), "" when it cannot be read.
    std::string read_jic_device_id(unsigned index);

    // The command-word helpers: `value` bit i at bit n-1-i (n a multiple of
    // 8, at most 32); the reversed opcode with the reversed n-bit value
    // above it; the reversed opcode and address bytes of a frame start; the
    // low `count` bytes of value in reverse order.
    static uint32_t swap_data(uint32_t value, unsigned n);
    static uint64_t make_opcode_qword(unsigned opcode, uint32_t value, unsigned n);
    static void make_opcode_data(unsigned char* buffer, unsigned opcode, uint32_t address, unsigned addr_size);
    static uint32_t swap_byte(uint32_t value, unsigned count);

    // What identification found.
    const QSPI_FLASH_INFO* flash() const { return M_FLASH; }
    unsigned device_count() const { return m_device_info.device_count; }
    unsigned frame_count() const { return m_device_info.frame_count; }
    unsigned last_frame_bytes() const { return m_device_info.last_frame_bytes; }

private:
    struct DEVICE_INFO {
        uint8_t device_count = 0;
        uint8_t recovery_step = 1;
        bool recovery_allowed = false;
        uint32_t frame_count = 0;
        uint32_t last_frame_bytes = 0;
    };

    void reset_device_info();
    void delete_child_mask_info();
    bool check_index(unsigned index, const char* text) const;

    // Bridge primitives: true on success; a failed hub call fails them at
    // once without a message.
    bool load_qpfl_instruction(unsigned code, unsigned* captured = nullptr);
    bool scan(unsigned bits, const unsigned char* write, unsigned char* read);
    bool scan_command(uint64_t word);
    bool flush();
    // A step that gives up (ok false) on a flush the JTAG server failed
    // says the server's error, once a run; a flush failure that a retry
    // survived is said by nobody. Gives ok back.
    bool give_up_on_lost_access(bool ok);
    bool set_io1_operation(unsigned mode);
    // Loads the command word of `opcode` and runs it under `run_code`.
    bool run_command(unsigned opcode, uint32_t value, unsigned n, unsigned run_code);
    bool write_enable();
    bool enable_upper_addr();
    bool power_cycle_flash(bool wake);
    bool set_initial_numonyx(unsigned opcode, unsigned count, uint32_t value);
    bool get_initial_numonyx(unsigned opcode, unsigned count, uint32_t& value);
    bool set_powerful_initial_numonyx(unsigned opcode, unsigned count, uint32_t value, unsigned mode);
    // Reads an 8-bit register with `opcode`; false on a failed access.
    bool read_register8(unsigned opcode, uint32_t& value);
    bool poll_status(unsigned timeout_s, bool show_progress, bool flag_status);
    unsigned get_total_active(bool no_flash_check) const;
    bool check_chain_active(unsigned index) const;
    bool delay(unsigned us);

    bool check_for_unknown_device_chain() const;
    // Opens and locks the loader's node: 0, JAPI::OPEN_SLD_NO_NODE when the
    // device has no such node (not posted), else the hub API's error, posted
    // as the server's: a node the server keeps from us is no missing loader.
    unsigned open_node(unsigned index, bool wait);
    // Unlocks and closes the node and its hub; false when the hub API refused
    // one of them (posted once).
    bool close_node();
    bool determine_qpfl_granted(unsigned index);
    std::string read_device_id(unsigned index);
    bool read_device_id_with_operation(unsigned io, bool compare);
    bool check_sector_protection();
    bool check_protection_value(bool& need);
    bool read_protection_checking(bool& need);
    bool unprotect_sector();
    bool check_device_quad_enable();
    bool initial_numonyx(bool configure);
    bool numonyx_register_debug();
    bool reset_qpfl_asmi_request();

    // Operations on the combined image.
    void manipulate_child_operation_mask(unsigned device, bool whole);
    static bool check_region_overlap(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end);
    static bool check_operation_mask(unsigned tap, unsigned op, unsigned mask);
    bool check_step(unsigned device);
    const unsigned char* image(unsigned device, uint64_t& bytes) const;
    bool flash_address(uint64_t address, uint64_t& single);
    bool sector_erase(uint64_t address);
    bool bulk_erase();
    bool page_program(unsigned device, uint64_t address);
    bool read_back_page_data(unsigned device, uint64_t address, unsigned op, unsigned char* exam);
    bool read_back_data(unsigned device, unsigned op);
    // Whether the loader compares the page at `address` itself (on-chip
    // compare, verify and blank-check). The loader compares every byte of a
    // page, so a verify page that the image of `image_bytes` ends inside is
    // read back and compared here, where bytes past the image are left out.
    bool compares_on_chip(uint64_t address, unsigned op, uint64_t image_bytes) const;
    bool enhanced_verify_status();
    void set_child_operation_mask(PGM_CHAIN_ELEMENT* element);
    // Selects the page at `address` for `op` after the sector test of
    // program and read-back; moves `address` to the sector's last page when
    // the sector holds nothing selected.
    bool select_page(uint64_t& address, unsigned device, unsigned op);
    // The decision of set_active_range for a range inside the image.
    bool select_range(uint64_t address, unsigned device, unsigned op, uint64_t length, const unsigned char* data,
                      uint64_t bytes);
    uint64_t page_bytes() const { return uint64_t(QPFL_PROGRAM_PAGE_SIZE) * m_device_info.device_count; }
    uint64_t sector_bytes() const { return uint64_t(M_FLASH->sector_size) * m_device_info.device_count; }

    uint32_t m_manufacturer_id = 0;
    uint32_t m_device_id = 0;
    uint32_t m_extended_id = 0;
    bool m_bulk_erase = false;
    bool m_on_chip_compare = true;
    DEVICE_INFO m_device_info;
    std::vector<QPFL_CHILD_MASK_INFO> m_child_info;
    bool m_sld_node_locked = false;
    SLD_HUB* m_hub = nullptr;
    SLD_NODE* m_node = nullptr;
    // The hub result of the latest flush (SLD_OK once one went through), and
    // whether a step already said it.
    SLD_ERROR m_flush_error = SLD_OK;
    bool m_lost_access_said = false;
    const QSPI_FLASH_INFO* M_FLASH = nullptr;
};
