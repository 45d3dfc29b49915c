// NAND flash behind a NAND flash-loader bridge on the device's debug hub; the
// host drives the NAND command by command through the loader.
//
// The loader forwards command, address and data cycles of the NAND's bus
// (8 or 16 bits), reports its configuration in a 17-bit INFO register and
// grants access to the flash. Bad blocks of the data area are mapped to
// replacement blocks taken upward from the bottom of the reserved block area
// (RBA) at the top of the flash; the map (the bad-block table) is kept in
// the highest good RBA block. Small-page NAND gets a host-computed Hamming
// ECC, three bytes per 128 data bytes, in the page's spare area.
//
// The sources: pgme_npfl_algorithm.cpp (bridge, identification, selection,
// init and end), pgme_npfl_operations.cpp (erase, program, verify, blank
// check, examine) and pgme_npfl_bbt.cpp (bad-block table, ECC, address
// translation).
#pragma once

#include "hub_api.h"
#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include <cstdint>
#include <string>
#include <vector>

// The loader node's instructions, loaded as code | 0x10 (the node's address
// above its four instruction bits).
enum PGME_NPFL_IP_INSTRUCTION : unsigned {
    NPFL_IP_LEAVE = 0,
    NPFL_IP_INFO = 1,
    NPFL_IP_DATA = 2,
    NPFL_IP_READ = 3,
    NPFL_IP_COMMAND = 4,
    NPFL_IP_ADDRESS = 5,
    NPFL_IP_HEADER = 6,
};

// The INFO register (17 bits).
struct NPFL_INFO_REGISTER {
    static constexpr unsigned BITS = 17;
    static constexpr uint32_t RBA_MASK = 0x3FFF; // RBA start in 128-KB units
    static constexpr unsigned RBA_SHIFT = 17;
    static constexpr uint32_t LARGE_PAGE = 1u << 14;
    static constexpr uint32_t BUS_16 = 1u << 15;
    static constexpr uint32_t GRANTED = 1u << 16;
};

// The bad-block table page: 0xA1, the whole-device flag, the entry count
// and the entries (bad block, replacement), each a big-endian 16-bit value,
// then 0xFF to the end of the main area.
struct NAND_BBT_PAGE {
    static constexpr unsigned HEADER = 0xA100;
    static constexpr unsigned HEADER_WHOLE_DEVICE = 0xA101;
    // The table's two copies (when it fits one page).
    static constexpr unsigned FIRST_PAGE = 0;
    static constexpr unsigned COPY_PAGE = 16;
};

// The host ECC of small-page NAND: three bytes per 128-byte chunk, laid out
// in the spare as 0xFF, 0xFF, E0, E1, E2, 0xFF, E3, ... on an 8-bit bus and
// as 0xFFFF, E0 | E1 << 8, E2 | 0xFF00, E3 | E4 << 8, ... on a 16-bit bus.
struct NAND_ECC_128_SPARE {
    static constexpr unsigned CHUNK = 128;
    // Spare byte of the first stored byte of chunk k (as read: main area,
    // then spare, 16-bit words high byte first).
    static unsigned stored_at(unsigned k) { return k == 0 ? 2 : 3 * (k + 1); }
    // Whether three stored bytes can be an ECC (an erased spare cannot).
    static bool valid(const unsigned char* e) { return e[1] <= 63 && (e[2] & 3) == 0; }
};

class PGME_NPFL_ALGORITHM : public PGME_JTAG_ALGORITHM {
    // The plain JTAG selection and the frame's erase and silicon-id steps stay
    // out of reach: the NAND's forms below take their own arguments.
    using PGME_JTAG_ALGORITHM::set_active_device;
    using PGME_ALGORITHM::erase;
    using PGME_ALGORITHM::read_silicon_id;

public:
    // `pid` names the cable to the debug-hub library.
    PGME_NPFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain, unsigned pid);
    ~PGME_NPFL_ALGORITHM();

    // The settings of the last init, shared by every object.
    static unsigned NPFL_IP_VERSION;
    static bool PGME_NPFL_FULL_CHIP_ERASE;
    static bool PGME_NPFL_DISABLE_ECC;
    static unsigned PGME_NPFL_MICRON_READ_DR_DELAY_US;
    static bool PGME_NPFL_DISABLE_VERIFY_WITH_HEADER;
    static bool PGME_NPFL_EXTENDED_DEBUG;

    // The devices with a NAND-loader child whose operation mask shares a bit
    // with `op_mask`; their tap positions are recorded. Counts only when
    // `npfl_pass` is set (`reserved` has no effect).
    unsigned n_active_npfl(unsigned op_mask, bool reserved, bool npfl_pass);
    std::vector<unsigned> get_active_npfl_indices() const { return m_active_indices; }
    // Makes the NAND elements whose children cover `address` (0xFFFFFFFF:
    // any) with an operation in `op_mask` active; `device` 0xFFFFFFFF for
    // every element, else only that tap position. True when one is.
    bool set_active_device(unsigned address, unsigned op_mask, unsigned device, bool advance, bool restart);

    // Finds the loader, checks the reserved block area against the
    // programming file, resets and identifies the NAND.
    bool init(unsigned index) override;
    // Erases the blocks of the selected children; `program_also` when the
    // same run programs them.
    bool erase(unsigned index, bool program_also);
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Leaves the loader and closes node and hub.
    bool end(unsigned index) override;
    // "NAND_<n>Mb" or "NAND_<n>Gb" for the NAND behind the loader of the
    // device at `index`, "" when it cannot be identified.
    std::string get_nand_string(unsigned index);
    // Wear-out exercise: erase and program up to `attempts` times; the
    // attempts run, the failed one included.
    unsigned manual_corrupt_block(unsigned attempts);

    unsigned get_tapx_pid() const { return m_tapx_pid; }

    // The ECC of one 128-byte chunk, and its check against the stored ECC
    // (a single flipped data bit is corrected in `data`): true when good.
    static void ecc_generation_128(unsigned char ecc[3], const unsigned char* data);
    static bool ecc_detection_correction_128(const unsigned char computed[3], const unsigned char stored[3],
                                             unsigned char* data);
    // Sorts the bad-block list ascending, each replacement moving with its
    // bad block.
    static void QuickSort(uint32_t* bad, uint32_t* replacement, int left, int right);
    // The bus-width bits of `bytes` from bit `offset`, least significant
    // first (0 for null).
    unsigned extract_bit_info(unsigned offset, const unsigned char* bytes) const;

    // What identification and the table search found.
    uint32_t density() const { return m_nand_density; }
    unsigned rba_first_block() const { return m_rba_first_block; }
    unsigned rba_last_block() const { return m_rba_last_block; }
    uint32_t rba_start() const { return m_rba_start; }
    uint32_t rba_end() const { return m_rba_end; }
    unsigned page_bytes() const { return m_page_size * m_bus_width / 8; }
    unsigned block_bytes() const { return m_block_size * m_bus_width / 8; }

private:
    // --- Node access. A failed hub call is a failed link, not an answer of
    // the flash: the first one of a run is posted, and the link stays
    // failed until the next init, so that no step takes it for a bad block.
    SLD_ERROR pfl_node_access_ir(SLD_NODE* node, unsigned value, unsigned* capture, unsigned flags);
    SLD_ERROR pfl_node_access_dr(SLD_NODE* node, unsigned bits, const unsigned char* write, unsigned char* read,
                                 unsigned flags);
    bool shift_ip_instruction(SLD_NODE* node, unsigned code);
    bool sld_delay(SLD_NODE* node, unsigned us);
    void decode_sld_error(SLD_ERROR code) const;
    // True for SLD_OK; otherwise marks the link failed (posting the first
    // failure) and returns false.
    bool link(SLD_ERROR code);
    bool scan_word(SLD_NODE* node, unsigned value);

    // --- NAND primitives
    void nand_address_cycle_definition(unsigned block, unsigned page, unsigned column);
    bool shift_flash_command_instruction(SLD_NODE* node, unsigned command);
    bool shift_flash_address_value(SLD_NODE* node, unsigned cycles);
    bool shift_flash_address_byte_value(SLD_NODE* node, unsigned value);
    bool read_back_flash_byte_data(SLD_NODE* node, unsigned& word);
    bool read_back_flash_data(SLD_NODE* node, unsigned count, unsigned& value);
    bool read_back_flash_byte_data_only(SLD_NODE* node, unsigned count, unsigned& value);
    bool reset_nflash();
    bool nand_flash_read(SLD_NODE* node, bool second_half, bool spare, bool no_address);
    bool get_pfl_info(SLD_NODE* node, uint32_t& info, bool wait);
    bool read_silicon_id();
    bool discover(unsigned device);
    // Closes the loader's node and every hub; false when the hub API
    // refused a close (posted through link).
    bool close_node();
    bool lock_active_instructions();
    // Never called by the passes; kept for the loader's other uses.
    bool load_jtag_instruction(PGM_INSTR_NAME name);
    bool write_data_byte_value(SLD_NODE* node, unsigned value);
    bool shift_flash_instruction(SLD_NODE* node, unsigned value);
    bool pfl_delay(SLD_NODE* node, unsigned us);

    // --- Operations (pgme_npfl_operations.cpp)
    struct PASS;
    // A child's bytes: the flash image (`bytes` of it), the child's start
    // and size in it.
    struct IMAGE_REF {
        const unsigned char* data = nullptr;
        uint64_t bytes = 0;
        uint64_t start = 0;
        uint64_t size = 0;
    };
    bool check_status_register(SLD_NODE* node, unsigned& status, bool rewrite_check);
    bool nand_block_erase(unsigned block);
    bool nand_active_block_program(unsigned block, unsigned page, unsigned column, bool& second_half,
                                   const unsigned char* image, uint64_t image_bytes, uint64_t start, uint64_t size,
                                   uint64_t& offset, unsigned& developed);
    // `count` bus words read under the read instruction.
    bool read_words(SLD_NODE* node, unsigned count, std::vector<uint16_t>& words);
    bool read_back_flash_data_buffer(SLD_NODE* node, unsigned count, std::vector<std::vector<unsigned char>>& buffers);
    bool read_back_flash_data_buffer_bbt(SLD_NODE* node, unsigned count, unsigned char* buffer);
    bool read_back_flash_data_with_header(SLD_NODE* node, unsigned count, std::vector<uint16_t>& words,
                                          bool second_half);
    // One page as words (main area, then spare) in its page positions, the
    // words not read all ones.
    bool read_page(SLD_NODE* node, unsigned n_words, bool whole_page, bool use_header, bool second_half,
                   std::vector<uint16_t>& page);
    bool compare(const std::vector<std::vector<unsigned char>>& read,
                 const std::vector<std::vector<unsigned char>>& expected, unsigned count, uint64_t address,
                 bool verify);
    unsigned verify_sld_with_header(unsigned device, bool verify, bool exam);
    // The NAND child of the current flash (-1: none), and the children a
    // pass handles for `op`: the NAND child alone when it is selected, else
    // the selected children after it (`all_bits`: a child must have every
    // bit of `op`).
    int nand_child(const PGM_CHAIN_ELEMENT* element) const;
    std::vector<unsigned> children_to_handle(const PGM_CHAIN_ELEMENT* element, unsigned op, bool all_bits) const;
    const unsigned char* image_of(const PGM_CHAIN_ELEMENT* element, uint64_t& bytes) const;
    void set_child_operation_mask(PGM_CHAIN_ELEMENT* element);
    // Takes the next slot of the pass's new bad blocks for `block`; false,
    // with the message, when the table would outgrow the RBA.
    bool record_new_bad_block(PASS& pass, unsigned block);
    bool erase_block(PASS& pass, unsigned b, bool table_found);
    bool program_block(PASS& pass, unsigned b, const IMAGE_REF& image, uint64_t& offset, unsigned page,
                       unsigned column, bool second_half);
    bool retry_from_cursor(PASS& pass, unsigned b, uint32_t& slot, const IMAGE_REF& image, uint64_t& offset,
                           uint64_t block_offset, unsigned page, unsigned column, bool second_half, bool message);
    bool bookkeeping(PASS& pass, bool erase_pass, bool program_also, bool full);

    // --- Table and ECC (pgme_npfl_bbt.cpp)
    bool nand_check_bad_block_table();
    bool nand_create_update_bad_block_table(bool whole_device);
    bool nand_fac_bad_block_checking(unsigned block);
    bool bad_block_replacement(uint32_t& cursor, uint32_t& replacement, unsigned new_count,
                               const std::vector<uint32_t>& new_replacements, unsigned& counter, unsigned bad_block,
                               const char* message = "Erasing NAND flash replaced block address %d to replace bad "
                                                     "block address %d");
    bool ecc_128_program(unsigned char* buffer, unsigned length, bool has_data);
    // Checks and corrects the host ECC of a page read as words; chunks that
    // begin before main byte `first_byte` were not read and are left out.
    bool ecc_check_page(std::vector<uint16_t>& words, unsigned first_byte = 0);
    // The header word of a table page; with `read_failed` the page read is
    // flushed on its own first and a failure of it is told apart there.
    bool read_table_header(unsigned block, unsigned page, unsigned& value, bool* read_failed = nullptr);
    bool read_table_page(unsigned block, unsigned page, std::vector<uint16_t>& words);
    bool program_table_page(unsigned block, unsigned page, const std::vector<unsigned char>& bytes);
    // Erases a failed table block until page 0 and page 16 hold no table
    // header (100 attempts); false after the internal error of a page read
    // that did not get through.
    bool clear_table_header(unsigned block);
    void erase_block_address_translation(uint64_t start, uint64_t size, unsigned& first, unsigned& last) const;
    void nand_pof_address_translation(uint64_t address, uint64_t size, bool& second_half, unsigned& block,
                                      unsigned& page, unsigned& column, unsigned& last_block) const;
    void nand_total_page_size(uint64_t& bytes, uint64_t& blocks, unsigned op_mask, bool flag);
    bool in_rba(unsigned block) const { return block >= m_rba_first_block && block <= m_rba_last_block; }
    int table_index(unsigned block) const;
    void clear_table();

    unsigned m_tapx_pid;
    std::vector<unsigned> m_active_indices;
    bool m_loader_found = false;
    bool m_link_failed = false;
    unsigned m_current_flash = 0;
    unsigned m_address_cycles[4] = {};
    uint32_t m_nand_density = 0;
    unsigned m_block_count = 0;
    unsigned m_pages_per_block = 0;
    unsigned m_bus_width = 8;
    unsigned m_block_size = 0;
    unsigned m_spare_per_block = 0;
    unsigned m_page_size = 0;
    unsigned m_spare_size = 0;
    unsigned m_marker_column = 1;
    unsigned m_nand_single_page_size = 0;
    uint32_t m_rba_start = 0, m_rba_end = 0;
    unsigned m_rba_first_block = 0, m_rba_last_block = 0;
    bool m_small_page = false;
    // A status word said the chip is write-protected: every block fails
    // alike, so no block is taken for bad and the pass ends at once.
    bool m_write_protected = false;
    SLD_HARDWARE_NAME* m_hardware_name = nullptr;
    SLD_NODE* m_node = nullptr;
    SLD_HUB* m_loader_hub = nullptr;
    std::vector<SLD_HUB*> m_hubs;
    unsigned m_last_ip_instruction = 15;
    PGM_INSTR_NAME m_last_jtag_instruction = 1023;

    // The in-memory bad-block table.
    unsigned m_nand_bbt_total_bad_block = 0;
    std::vector<uint32_t> m_bad_blocks{0};
    std::vector<uint32_t> m_replacements{0};
    unsigned m_table_block = 0;
    bool m_whole_device = false;
    bool m_table_update_pending = false;
};
