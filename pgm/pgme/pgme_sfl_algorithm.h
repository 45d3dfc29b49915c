// Serial configuration flash behind an FPGA's serial-flash-loader bridge, a
// node of the device's debug hub reached over virtual JTAG.
//
// The loader is node 4 of manufacturer 110. The algorithm reaches it with
// hand-built scans over the whole chain: JTAG instruction 24 selects the
// hub's instruction scan (node instruction, then node address), 23 the hub's
// data scan; every other device sits in BYPASS. Scan buffers hold bit k in
// bit k % 8 of byte k / 8, bit 0 shifted first; the last chain element is
// nearest TDO, so its bits come first into a scan and first out of it. SPI
// opcodes and addresses go most significant bit first.
//
// Loader generations by node version: 0 legacy (all devices at once, SPI
// frames cut out of one chain-wide scan by 27-bit counters), 1 enhanced (one
// device at a time, every command loaded and then pushed, up to three
// cascaded flashes by chip select), 2 and 3 speed mode (enhanced plus page
// frames; a 4-byte-address flash needs version 3).
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgmdev_flash_manager.h"

#include <cstdint>
#include <string>
#include <vector>

// Node instructions of the loader.
enum PGM_SFL_IP_INSTRUCTION : unsigned {
    SFL_IP_LEGACY_IDLE = 0x001,
    SFL_IP_LOAD_COMMAND = 0x001,
    SFL_IP_LEGACY_START_COUNTER = 0x002,
    SFL_IP_LOAD_SIID = 0x002,
    SFL_IP_LEGACY_END_COUNTER = 0x004,
    SFL_IP_LOAD_PAGE = 0x004,
    SFL_IP_LEGACY_DATA = 0x008,
    SFL_IP_LOAD_READ = 0x008,
    SFL_IP_SPEED_READ_START = 0x009,
    SFL_IP_SST_LOAD_ADDRESS = 0x00A,
    SFL_IP_LOAD_DATA_FRAME = 0x00B,
    SFL_IP_PUSH_COMMAND = 0x010,
    SFL_IP_SST_PUSH_ADDRESS = 0x01A,
    SFL_IP_PUSH_DATA_FRAME = 0x01B,
    SFL_IP_PUSH_SIID = 0x020,
    SFL_IP_PUSH_PAGE = 0x040,
    SFL_IP_SPEED_PAGES = 0x041,
    SFL_IP_PUSH_READ = 0x080,
    SFL_IP_SPEED_READ = 0x081,
    SFL_IP_CRC_RESULT = 0x089,
    SFL_IP_LOAD_REGISTER = 0x100,
    SFL_IP_PUSH_REGISTER = 0x200,
    SFL_IP_ADDRESS_MODE = 0x111,
    SFL_IP_LOAD_COMMAND_WORD = 0x400,
    SFL_IP_PUSH_COMMAND_WORD = 0x800,
    SFL_IP_CHIP_SELECT = 0xA00,
    SFL_IP_PIN_CONTROL = 0xAAA,
    SFL_IP_RELEASE = 0xF00,
    SFL_IP_ACCESS_REQUEST = 0xFFF,
};

// SPI opcodes of the serial flash (and the loader's reset byte).
enum PGME_SFL_INSTRUCTION : unsigned {
    SFL_WRITE_STATUS = 0x01,
    SFL_PAGE_PROGRAM = 0x02,
    SFL_READ_DATA = 0x03,
    SFL_WRITE_DISABLE = 0x04,
    SFL_READ_STATUS = 0x05,
    SFL_WRITE_ENABLE = 0x06,
    SFL_FAST_READ = 0x0B,
    SFL_WRITE_BANK_REGISTER = 0x17,
    SFL_READ_CONFIG = 0x35,
    SFL_WRITE_ENHANCED_VOLATILE_CONFIG = 0x61,
    SFL_READ_ENHANCED_VOLATILE_CONFIG = 0x65,
    SFL_READ_FLAG_STATUS = 0x70,
    SFL_WRITE_VOLATILE_CONFIG = 0x81,
    SFL_READ_VOLATILE_CONFIG = 0x85,
    SFL_READ_JEDEC_ID = 0x9F,
    SFL_RESET_PATTERN = 0xA5,
    SFL_READ_SILICON_ID = 0xAB,
    SFL_SST_WORD_PROGRAM = 0xAD,
    SFL_WRITE_NV_CONFIG = 0xB1,
    SFL_READ_NV_CONFIG = 0xB5,
    SFL_ENTER_4BYTE_MODE = 0xB7,
    SFL_BULK_ERASE = 0xC7,
    SFL_SECTOR_ERASE = 0xD8,
    SFL_EXIT_4BYTE_MODE = 0xE9,
};

// Chip selects a loader drives for cascaded flashes.
constexpr unsigned PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT = 3;

// For version-0 loaders: each active device's 27-bit start and end counters
// frame the clocks of the chain-wide data scan (counted from its first clock)
// on which the device's loader drives its SPI bus.
struct SFL_COUNTER_WINDOW {
    unsigned start;
    unsigned end;
};

class PGME_SFL_ALGORITHM : public PGME_ALGORITHM {
    // The frame's steps of these names stay out of reach: the loader's own
    // forms below are the ones to call.
    using PGME_ALGORITHM::end;
    using PGME_ALGORITHM::read_jic_silicon_id;
    using PGME_ALGORITHM::set_active_device;
    using PGME_ALGORITHM::secure;

public:
    typedef std::vector<const PGM_BIT_ARRAY*> FRAMES;

    // `chain` is the chain with its dummy JTAG-bit elements; `pid` the
    // cable's persistent id, which names the cable to the debug-hub library.
    PGME_SFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, TAPX_CHAIN* tapx_chain,
                       unsigned pid);
    ~PGME_SFL_ALGORITHM();

    // Finds each active device's loader, opens and locks the chain and reads
    // the flash ids.
    bool init(unsigned index) override;
    // 1 when every active device's flash was identified, 0 on failure,
    // 0xFFFFFFFF when the hub scan or the access grant failed.
    unsigned read_silicon_id(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Leaves the loaders and closes the chain.
    bool end();
    // The part name of the flash behind the loader of device `device` ("name*count"
    // for cascaded flashes), "" on failure; the 8-bit silicon id and the
    // 24-bit JEDEC id come back in the out-arguments.
    std::string read_jic_silicon_id(unsigned device, unsigned& silicon_id, unsigned& jedec_id);
    // Selects the elements whose flash holds `address` (bytes) for the step
    // of `op_mask`; device 0xFFFFFFFF (or 0xFFFFFFFE) for all. True when some
    // element's flash holds the address.
    bool set_active_device(unsigned address, unsigned device, unsigned child, unsigned op_mask);
    bool secure() { return false; }

    unsigned get_tapx_pid() const { return m_tapx_pid; }
    const PGMDEV_FLASH_MANAGER* get_flash_manager() const { return m_flash_manager; }

    // --- Transport (all false after posting a failure)
    bool load_jtag_instruction(PGM_INSTR_NAME name, bool relock);
    bool load_enhanced_sfl_jtag_instruction(PGM_INSTR_NAME name, unsigned device, bool relock);
    bool load_asc_instruction(unsigned code);
    bool load_enhanced_sfl_asc_instruction(unsigned code, unsigned device);
    bool set_device_ncso(unsigned device, unsigned ncs);
    bool set_device_ncso(bool pattern);
    bool reset_sfl_asmi_request();
    bool enhanced_sfl_ip_reset(unsigned device);
    bool load_counter_value(const FRAMES& frames, bool start);
    bool load_data_shift_instruction(const FRAMES& frames);
    // Scan buffers (m_tdi and m_tdo, grown when short and zeroed for the
    // scan); the result is the scan length in bits.
    unsigned char* new_buffer(unsigned char** slot, unsigned bits);
    unsigned make_last_to_first_shift_stream(const FRAMES& tdi_arrays, unsigned char** tdi);
    unsigned make_last_to_first_shift_stream(const FRAMES& tdi_arrays, const FRAMES& tdo_arrays,
                                             unsigned char** tdi, unsigned char** tdo);
    unsigned make_first_to_last_shift_stream(const FRAMES& tdi_arrays, unsigned char** tdi);
    unsigned make_first_to_last_shift_stream(const FRAMES& tdi_arrays, const FRAMES& tdo_arrays,
                                             unsigned char** tdi, unsigned char** tdo);
    bool extract_tdo_data(const unsigned char* tdo, unsigned bits, std::vector<PGM_BIT_ARRAY*>& arrays);
    bool extract_enhanced_tdo_data(const unsigned char* tdo, unsigned bits, std::vector<PGM_BIT_ARRAY*>& arrays,
                                   unsigned header, unsigned trailer, unsigned skip, bool exact);
    bool determine_sld_node_info();
    bool determine_sfl_granted();
    void backup_device_active_bool();
    void restore_device_active_bool();
    unsigned get_total_active() const;
    void deactive_all_device();
    static unsigned char reverse_byte(unsigned char b);
    // CRC-16 of the loader's speed-mode reads: polynomial 0x1021, initial 0,
    // most significant bit first, no final XOR; entry i is the register
    // after feeding byte i into a zero register.
    static const unsigned short crc_table[256];
    // The CRC of `n` bytes, each bit-reversed first when `reversed` (the
    // flash holds image bytes bit-reversed).
    static unsigned short crc16(const unsigned char* bytes, size_t n, bool reversed);
    bool check_for_unknown_device_chain();

    // --- Serial-flash commands
    bool make_asc_instruction(unsigned op, unsigned char* buffer, unsigned address_bits, unsigned address);
    bool make_asc_instruction(unsigned op, PGM_BIT_ARRAY& frame, unsigned address_bits, unsigned address,
                              unsigned gap, unsigned data_bytes, const unsigned char* data);
    bool make_asc_enhanced_program_instruction(PGM_BIT_ARRAY& frame, unsigned address_bits, unsigned address,
                                               unsigned gap, unsigned data_bytes, const unsigned char* data,
                                               bool with_write_enable);
    bool make_sst_program_instruction(PGM_BIT_ARRAY& frame, unsigned address_bits, unsigned address, unsigned gap,
                                      unsigned data_bytes, const unsigned char* data);
    bool write_enable(unsigned device, unsigned op);
    bool poll_status(unsigned timeout);
    bool poll_status_enhanced(unsigned device, unsigned timeout, bool flag_status);
    bool load_enhanced_poll_status(unsigned device, unsigned position, bool flag_status);
    // True while the device answered busy.
    bool push_enhanced_poll_status(unsigned device, unsigned position, unsigned timeout, bool flag_status);
    bool poll_blockprotect();
    unsigned poll_blockprotect_enhanced(unsigned device, bool single, bool* direction);
    bool load_enhanced_poll_blockprotect(unsigned device, unsigned position);
    unsigned push_enhanced_poll_blockprotect(unsigned device, unsigned position, bool* direction);
    bool unprotect_atmel_device(unsigned device);
    bool read_silicon_id_active(unsigned device, unsigned position);
    bool read_silicon_id_lorixs128(unsigned device, unsigned position);
    bool load_enhanced_sfl_read_siid(unsigned device, unsigned position, bool jedec);
    bool push_enhanced_sfl_read_siid(unsigned device, unsigned position, bool jedec);
    bool read_dev_id_lorixs128(unsigned device, unsigned position);
    bool read_enhanced_sfl_siid(unsigned device);
    bool enable_4byte_addressing(unsigned device, bool on);
    bool write_4byte_addressing(bool enter, unsigned device, bool explicit_exit);

    // --- Read-back of the enhanced path (op 0x04 blank check, 0x02 verify,
    // 0x08 examine; any other op is false at once)
    bool verify_enhanced(unsigned device, unsigned op);
    bool load_enhanced_verify(unsigned device, unsigned position, unsigned page, unsigned offset);
    bool push_enhanced_verify(unsigned device, unsigned position, unsigned page, unsigned op, unsigned offset,
                              unsigned char* image);

    // --- Speed-mode read-back (node versions 2 and 3): read streams of one
    // request frame per page, the data coming back one scan later.
    // `device` 0xFFFFFFFF or one chain position; op as above.
    bool verify_enhanced_speed_mode(unsigned device, unsigned op);
    // Byte mode of the device at `device`: `chunk` bytes a page, `total`
    // bytes; `out` (total bytes) receives the flash for examine.
    bool verify_enhanced_read_data(unsigned device, unsigned op, unsigned chunk, unsigned total, unsigned char* out);
    // CRC mode: the loader's CRC of every page read against the CRC of the
    // expected page, fetched 512 at a time. Whole-chip form (every page;
    // hands over to the sector form unless "perform_enhanced_asc_bulk_erase")
    // and sector form (pages with programming data only; another active
    // element than `device` is an internal error).
    bool verify_enhanced_ip_calculate_crc(unsigned device, unsigned op, unsigned chunk, unsigned total);
    bool sector_verify_enhanced_ip_calculate_crc(unsigned device, unsigned op, unsigned chunk, unsigned total);
    // Fetches one batch and compares it with the pages from `start` on (up
    // to 512, fewer at the image's end).
    bool push_enhanced_verify_crc(unsigned device, unsigned start, unsigned chunk, unsigned op, unsigned total);
    // Pads the batch of `count` frames with `stream` (`bits` long) to 513
    // scans, fetches and compares it under `mask`; clears the batch. Unless
    // exactly one element, the one at `device`, is active: an internal
    // error, false, nothing shifted.
    bool sector_verify_enhanced_ip_readback_crc(unsigned device, unsigned& count, unsigned bits,
                                                const unsigned char* stream, unsigned short* expected,
                                                unsigned short* mask);
    // The 512 CRCs of one fetch.
    bool fetch_crc_batch(unsigned device, std::vector<unsigned short>& crcs);
    // The read-frame layout of the speed-mode loader at `device` for pages
    // of `chunk` bytes: false after an internal error when the page cannot
    // come back whole in one frame.
    struct SFL_READ_LAYOUT {
        unsigned frame_bits = 0;
        unsigned address_bits = 24;
        uint64_t density = 0; // bytes of one flash
        PGM_BIT_ARRAY frame(uint64_t address) const;
    };
    bool speed_read_layout(unsigned device, unsigned chunk, SFL_READ_LAYOUT& layout);

    // --- Speed-mode programming and erase (node versions 2 and 3): one
    // whole page-program frame per device and data scan. `device`
    // 0xFFFFFFFF or one chain position.
    bool program_enhanced_speed_mode(unsigned device);
    bool sector_program_enhanced_speed_mode(unsigned device);
    // Auto-address-increment word programming of the active device.
    bool program_sst_device(unsigned device);
    bool sector_erase_enhanced_speed_mode(unsigned device);
    // Erases the sector at in-flash `address` on every active device.
    bool single_sector_erase_enhanced_speed_mode(unsigned address, unsigned device);
    // The block-protect check (or, with user INI 84, the unprotect) of
    // every active device before a speed-mode erase.
    bool check_lorixs_erasable_sectors_enhanced(unsigned device);

    // --- Register set-up
    bool get_initial_numonyx_quad_spi(unsigned opcode, unsigned read_count, unsigned& value, bool phase2);
    bool set_initial_numonyx_quad_spi(unsigned opcode, unsigned write_count, unsigned value);
    bool set_powerful_initial_numonyx_quad_spi(unsigned opcode, unsigned bit_count, unsigned value, unsigned mode);
    bool initial_numonyx_quad_spi(unsigned device, bool check);
    bool initial_spansion_flow(unsigned device);

    // Members in this order: the flash database and the loader state.
    PGMDEV_FLASH_MANAGER* m_flash_manager;
    unsigned m_tapx_pid;
    bool m_read_id_only = false;
    // Node version >= 1 (the JIC naming sets it before its id read; the hub
    // scan overwrites it when it finds the loader).
    bool m_enhanced_sfl = false;
    bool m_speed_mode = false;
    bool m_hub_info_valid = false;
    unsigned* m_node_address_width = nullptr;
    unsigned* m_node_address = nullptr;
    unsigned* m_node_ir_width = nullptr;
    bool m_jic_mode = false;
    unsigned m_jedec_id = 0;
    unsigned char* m_quad_capable = nullptr;
    unsigned char* m_backup_active_device = nullptr;
    unsigned m_quad_read_mode = 4;
    bool m_discovery_failed = false;
    unsigned* m_sfl_ip_version = nullptr;
    unsigned* m_speed_mode_enhanced_sfl_data_reg_size = nullptr;
    unsigned* m_asc_mode = nullptr;
    unsigned* m_cascaded_flash_count = nullptr;
    unsigned* m_detected_flash_count = nullptr;
    unsigned* m_first_flash_index = nullptr;
    unsigned m_sector_erase_time = 0;

private:
    // One frame per chain element: make(i) for the elements pick(i) takes,
    // one 0 bit for the others; frames() gives the pointers the scans take
    // (valid while the set lives).
    struct SFL_FRAME_SET {
        std::vector<PGM_BIT_ARRAY> own;
        FRAMES frames() const
        {
            FRAMES f;
            f.reserve(own.size());
            for (const PGM_BIT_ARRAY& a : own)
                f.push_back(&a);
            return f;
        }
    };
    template <class PICK, class MAKE> SFL_FRAME_SET frame_set(PICK pick, MAKE make) const
    {
        SFL_FRAME_SET set;
        set.own.reserve(chain_size());
        for (unsigned i = 0; i < chain_size(); ++i)
            set.own.push_back(pick(i) ? make(i) : PGM_BIT_ARRAY(1));
        return set;
    }
    // `frame` for the element at `position` alone.
    SFL_FRAME_SET single_frame(unsigned position, const PGM_BIT_ARRAY& frame) const
    {
        return frame_set([position](unsigned i) { return i == position; }, [&frame](unsigned) { return frame; });
    }
    // The sector CRC form streams one device while every other element is
    // inactive: true when no element but the one at `device` is active,
    // else false after an internal error.
    bool no_other_active(unsigned device) const;
    // The node-instruction field and address field of the loader at `i`.
    PGM_BIT_ARRAY node_instruction_field(unsigned i, unsigned code) const;
    // Node instruction `code` to the active loader at `device`, or to every
    // active loader for 0xFFFFFFFF, after the hub instruction scan.
    bool node_instruction(unsigned code, unsigned device);
    size_t chain_size() const { return device_chain_ref().size(); }
    const std::vector<PGM_CHAIN_ELEMENT*>& device_chain_ref() const { return *m_device_chain; }
    bool is_active(unsigned position) const;
    void set_active(unsigned position, bool on);
    TAPX_OPEN* open_handle() const { return get_open_ids() ? get_open_ids()[0] : nullptr; }
    const PGMDEV_SFL_FLASH_INFO* flash_record(unsigned position) const;
    // One data scan of `bits` bits (TDO read and flushed when `tdo` is
    // given); false after posting the server's error.
    bool scan_dr(unsigned bits, const unsigned char* tdi, unsigned char* tdo);
    // Write scan of one frame per element, last-to-first.
    bool write_frames(const FRAMES& frames);
    // Capturing first-to-last scan of the enhanced push steps for `position`:
    // the captured frame lands in `answer`.
    bool capture_enhanced(unsigned position, const PGM_BIT_ARRAY& frame, PGM_BIT_ARRAY& answer);
    // Legacy SPI shift of one frame per active element: the counter window,
    // instruction 23 and the first-to-last scan; `answers` (or null) gets each
    // element's captured frame.
    bool legacy_shift(const FRAMES& frames, std::vector<PGM_BIT_ARRAY>* answers);
    // The enhanced load and push of one frame to the active devices (or one
    // device), write only.
    bool enhanced_command(unsigned load, unsigned push, const FRAMES& frames);
    void free_tables();
    // The flash geometry over the active elements of the processed range:
    // the largest flash (bytes) and the page (bytes) and sector (bytes)
    // size of the last one.
    struct SFL_GEOMETRY {
        uint64_t max_size = 0;
        unsigned page = 0;
        unsigned sector = 0;
    };
    bool geometry(unsigned device, SFL_GEOMETRY& g);
    // Image byte `address` of the element at `position` (0xFF past its
    // image), and a page of them.
    unsigned char image_byte(unsigned position, uint64_t address) const;
    std::vector<unsigned char> image_page(unsigned position, uint64_t offset, unsigned page) const;
    // The programming of one speed-mode element: image bytes (halved on a
    // half-size flash), page size, one flash's bytes, address bits and the
    // loader's frame length.
    struct SFL_SPEED_IMAGE {
        uint64_t bytes = 0;
        unsigned page = 0;
        uint64_t density = 0;
        unsigned address_bits = 24;
        unsigned frame_bits = 0;
    };
    // Every active element of the window; the page size of the last one
    // serves all, and page frames (unless `sst`) must hold it. False after
    // an internal error.
    bool speed_images(unsigned device, bool sst, std::vector<SFL_SPEED_IMAGE>& images, uint64_t& max_bytes,
                      unsigned& page);
    bool in_window(unsigned position, unsigned device) const
    {
        return device == 0xFFFFFFFF || device == position;
    }
    bool factory_option_only() const;
    // Progress 0 and the program step's active devices without those that
    // take words instead of pages.
    void select_page_devices(unsigned device);
    // Counts a page scan in `scans`; flushes the queue every so many.
    bool speed_flush_now(unsigned& scans);
    // After a page scan: the access request, then a status poll (or the
    // static wait of `wait_us`) and the flag-status poll.
    bool speed_post_scan(unsigned device, bool scanned, bool poll, unsigned wait_us);
    // Whole-chip form: the wait or poll after one page scan.
    bool speed_page_wait(unsigned device, bool scanned, bool poll, unsigned wait_us, uint64_t page_index);
    void set_progress(unsigned percent);
    bool stop_requested() const;
    // Releases the chain open's lock; false.
    bool failure_exit();
    unsigned read_back(unsigned device, unsigned op);
    bool read_back_legacy(unsigned device, unsigned op);
    void post_read_back_start(unsigned op, const char* kind);
    // Examine: each read element takes its image as secondary data 0.
    void hand_over_images(std::vector<std::vector<unsigned char>>& images);
    bool recovery_check(unsigned position);
    bool numonyx_debug_dump();
    bool check_file(unsigned position);

    unsigned char* m_tdi = nullptr;
    unsigned char* m_tdo = nullptr;
    // Bytes allocated at m_tdi and m_tdo.
    unsigned m_tdi_bytes = 0, m_tdo_bytes = 0;
    bool m_table_owned = false;
};
