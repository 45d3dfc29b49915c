// Parallel (CFI) flash behind a parallel flash-loader bridge on the device's
// debug hub, one loader device at a time: the bridge and its node
// accesses (pgme_pfl_algorithm.cpp), initialisation, CFI identification
// and naming (pgme_pfl_init.cpp), CFI and autoselect decoding
// (pgme_pfl_cfi.cpp), host-driven erase and programming
// (pgme_pfl_program.cpp), verify, blank check and examine
// (pgme_pfl_verify.cpp), programming through the loader's state machine
// (pgme_pfl_fifo.cpp).
#pragma once

#include "hub_api.h"
#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct PGMIO_CFI_PART;

// Whether the element's flash behind a loader (its first secondary device, a
// flash device) holds a child, from the first flash page on, whose operation
// mask shares a bit with `op_mask`. The parallel and NAND loaders count
// their devices by it.
bool pgme_loader_flash_requested(const PGM_CHAIN_ELEMENT* element, unsigned op_mask);

// Posts the user message of a debug-hub error (nothing for 0).
void pgme_decode_sld_error(SLD_ERROR code);
// Closes `node` (none for null), with `unlock` releasing its lock first
// (sending its queue; a node not locked is no refusal), then each of the
// `n_hubs` hubs (nulls are passed over): every handle is gone afterwards,
// whatever the server says. The first refusal, posted by nobody; SLD_OK
// when there was none.
SLD_ERROR pgme_close_sld_handles(SLD_NODE* node, bool unlock, SLD_HUB* const* hubs, size_t n_hubs);
// Locks the devices with the instructions `element` defines (none for null),
// as a flash loader does before it leaves through the JTAG path.
bool pgme_lock_defined_instructions(PGME_ALGORITHM& algorithm, const PGM_CHAIN_ELEMENT* element);

// The loader's node instructions (5-bit codes).
enum PGME_PFL_IP_INSTRUCTION : unsigned {
    PFL_IP_LEAVE = 0,
    PFL_IP_INFO = 17,
    PFL_IP_READ = 18,
    PFL_IP_ADDRESS = 20,
    PFL_IP_FLASH_COMMAND = 24,
    PFL_IP_CHECK = 28,
    PFL_IP_CHECK_SECOND = 15,
    PFL_IP_CRC_RESULT = 29,
    PFL_IP_CRC_SLOW = 30,
    // The programming state machine.
    PFL_IP_SM_FIRST = 31,
    PFL_IP_SM_ENTER = 1,
    PFL_IP_SM_PARAM = 13,
    PFL_IP_SM_BUFFER_COMMAND = 12,
    PFL_IP_SM_ADDRESS = 11,
    PFL_IP_SM_UNLOCK1 = 3,
    PFL_IP_SM_UNLOCK2 = 4,
    PFL_IP_SM_BYPASS = 14,
    PFL_IP_SM_BUFFER_CODE = 6,
    PFL_IP_SM_BUFFER_COUNT = 7,
    PFL_IP_SM_FIFO = 5,
    PFL_IP_SM_END_SET1 = 8,
    PFL_IP_SM_END_SET2 = 9,
    PFL_IP_SM_STATUS = 10,
    PFL_IP_SM_LEAVE = 15,
};

// One erase-block region: as read, four raw query bytes (blocks - 1 low and
// high, block size / 256 low and high); once decoded, the block count and
// the block size in bytes.
struct CFI_REGION {
    uint16_t raw[4];
    uint32_t blocks;
    uint32_t bytes;
};

// The CFI query answer, one 16-bit field per query byte, in query-offset
// order.
struct CFI_struct {
    uint16_t id[16];                 // 0x00: word 0 manufacturer, word 1 device
    uint16_t query[3];               // 0x10: 'Q', 'R', 'Y'
    uint16_t primary_cmd_set[2];     // 0x13: low, high
    uint16_t primary_table_addr[2];  // 0x15: P, low and high
    uint16_t alternate_cmd_set[2];   // 0x17
    uint16_t alternate_table_addr[2];// 0x19
    uint16_t voltages_times[12];     // 0x1B..0x26
    uint16_t size_exponent;          // 0x27: 2^n bytes
    uint16_t interface_code[2];      // 0x28
    uint16_t buffer_exponent[2];     // 0x2A: 2^n bytes
    uint16_t region_count;           // 0x2C
    CFI_REGION regions[8];           // 0x2D: four bytes per region
    uint16_t ext_pri[3];             // P: 'P', 'R', 'I'
    uint16_t ext_version[2];         // P + 3: major, minor (ASCII digits)
    uint16_t ext_bytes[14];          // P + 5 ..
};

// Autoselect data of an AMD-type flash (autoselect offsets 0..0x0F).
struct autoselect_struct {
    uint16_t manufacturer_id;
    uint16_t device_id;
    uint16_t words_2_3[2];
    uint16_t words_4_13[10];
    uint16_t extended_device_id1;
    uint16_t extended_device_id2;
};
struct autoselect_struct_stmicro_M29W320E {
    uint16_t manufacturer_id;
    uint16_t device_id;
    uint16_t words_2_3[2];
};
typedef autoselect_struct autoselect_struct_stmicro_M29W640G;

class PGME_PFL_ALGORITHM : public PGME_JTAG_ALGORITHM {
    // The frame's program and verify stay out of reach: each here takes the
    // flag that chooses it over erase or blank check.
    using PGME_ALGORITHM::program;
    using PGME_ALGORITHM::verify;

public:
    static constexpr unsigned N_FLASH = 16;
    static constexpr unsigned CFI_BYTES = 576;
    static constexpr unsigned AUTOSELECT_BYTES = 32;

    // One flash behind the loader.
    struct PGME_PFL_FLASH_CONFIG {
        const char* name = "unknown";
        unsigned command_set = 0; // 1 CMD_TAVIO, 2 AMD-type
        unsigned mode = 0;        // 1 word, 2 MOD_BUFF
        unsigned size = 0;        // Mbit
        unsigned data_width = 16;
        unsigned typical_time = 0; // us
        unsigned maximum_time = 0; // us
        unsigned buffer_bytes = 0;
        unsigned char check_status = 0;
        unsigned char dual_die = 0;
    };
    enum : unsigned { CMD_TAVIO = 1, CMD_AMD = 2 };
    enum : unsigned { MOD_WORD = 1, MOD_BUFF = 2 };

    // `pid` names the cable to the debug-hub library; `quiet` keeps a refused
    // open unreported.
    PGME_PFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain, unsigned pid,
                       bool quiet);
    ~PGME_PFL_ALGORITHM();

    // The parallel-loader devices (neither quad-SPI nor NAND loaders, not
    // excluded) whose flash holds a child selected by `op_mask`; their tap
    // positions are recorded. Counts only with both flags false.
    unsigned n_active_pfl(unsigned op_mask, bool qpfl_pass, bool npfl_pass);
    std::vector<unsigned> get_active_pfl_indices() const { return m_active_indices; }

    // Finds the loader, gets flash access and identifies each flash.
    bool init(unsigned index) override;
    // `program` false erases only. The number of devices that passed.
    unsigned program(unsigned index, bool program);
    // `verify` false blank-checks. The number of devices that passed.
    unsigned verify(unsigned index, bool verify);
    // 1 on success.
    unsigned exam(unsigned index) override;
    // Does nothing; false.
    unsigned secure(unsigned index) override;
    // Closes node and hub, resets the flash and leaves the loader.
    bool end(unsigned index) override;
    // "CFI_<n>Mb" or "CFI_<n>Gb" ("2*CFI_..." for two 16-bit flashes side
    // by side) for the flash behind the loader of the device at `index`, ""
    // when it cannot be identified.
    std::string get_cfi_string(unsigned index) override;
    // The same for each of the `count` flashes behind the loader, one name
    // appended to `names` per flash.
    void get_cfi_string_list(std::vector<std::string>* names, unsigned index, unsigned count);
    // How many flashes sit behind the loader of the device at `index`; 0
    // without a loader.
    unsigned get_n_cfi_flash(unsigned index);

    // Selects the loader elements (every one, or the one at `device`) whose
    // children of the active flash hold `address` (0xFFFFFFFF: any) and
    // share a bit with `op_mask`.
    bool set_active_device(unsigned address, unsigned op_mask, unsigned device, bool advance_flash, bool reset_flash);
    bool set_active_device(unsigned index, unsigned op_mask) override
    {
        return set_active_device(DEFAULT_STATE, op_mask, index, false, false);
    }
    void reset_flags() override;

    // Both test words of the loader read back (uncalled by the steps).
    bool check_is_on_chip();
    // Waits `us` in steps of 26 us on the node.
    bool pfl_delay(SLD_NODE* node, unsigned us);

    unsigned get_tapx_pid() const { return m_tapx_pid; }
    const std::vector<PGME_PFL_FLASH_CONFIG>& flash_records() const { return *m_flash_records; }
    const std::vector<uint64_t>& flash_sizes() const { return m_flash_sizes; }
    const std::vector<unsigned>& page_indices() const { return m_page_indices; }
    const CFI_struct* cfi(unsigned flash) const { return flash < N_FLASH ? m_cfi[flash] : nullptr; }
    bool dual_16bit() const { return m_dual_16bit; }
    unsigned active_flash_index() const { return m_active_flash; }
    unsigned ip_size() const { return m_pfl_ip_size; }
    unsigned option_bits_base() const { return m_option_base; }
    unsigned extra_idle_clocks() const { return m_extra_clocks; }
    unsigned cable_mhz() const { return m_cable_mhz; }
    bool fast_cable() const { return m_fast_cable; }
    bool crc_verify() const { return m_crc_verify; }

    // Host-driven erase and programming (pgme_pfl_program.cpp).
    bool check_pof_against_ip(unsigned device);
    unsigned default_program(unsigned device, bool program);
    unsigned default_kelda_program(unsigned device);
    // Programming through the loader's state machine; 0 on failure or stop,
    // and with `program` false.
    unsigned enhanced_program(unsigned device, bool program);
    unsigned enhanced_kelda_program(unsigned device);
    // The pacing delays of one state-machine programming: the uses of the
    // typical and maximum delays and which is the first-attempt default.
    struct FIFO_DELAY {
        int typ_uses = 0;
        int max_uses = 0;
        bool typ_default = false;
        bool max_default = false;
        // The pacing delay of attempt `attempt` (1 the block's first pass).
        unsigned choose(unsigned attempt, unsigned typ, unsigned max);
    };
    unsigned single_block_erase(SLD_NODE* node);
    unsigned check_status_Tavio(SLD_NODE* node, unsigned time, bool is_program, bool report);
    unsigned check_status_Tavio_kelda(SLD_NODE* node, unsigned time, bool is_program, bool report);
    unsigned check_status_Spansion(SLD_NODE* node, unsigned time, bool is_program, bool report);
    // Distance from `address` to the nearest start of a selected partition
    // inside [address, address + length); 0 when none.
    uint64_t get_active_child_offset(uint64_t address, uint64_t length, unsigned op_mask, unsigned device);
    // Erase-block geometry of the active flash; false (an internal error
    // reported) for an address beyond its regions.
    bool get_flash_block_size(const CFI_struct* cfi, uint64_t address, uint64_t* size);
    bool get_flash_next_block_address(const CFI_struct* cfi, uint64_t address, uint64_t* next);
    bool get_flash_block_start_adddres(const CFI_struct* cfi, unsigned block, uint64_t* address);
    void set_percent_complete_size(uint64_t done, uint64_t total);
    // n minus the trailing 0xFF bytes.
    static unsigned BytesNotOnes(const uint8_t* data, unsigned n);
    // Leading bytes where a and b (or a and value) agree.
    static unsigned memcmpC(const uint8_t* a, const uint8_t* b, unsigned n);
    static unsigned memcmpC(const uint8_t* a, uint8_t value, unsigned n);
    // Data-width bits of `data` from bit `bit` on (bit k is bit k % 8 of byte
    // k / 8); bytes at and past `size` read 0xFF, null data reads 0.
    uint32_t extract_bit_info(uint64_t bit, const uint8_t* data, uint64_t size = UINT64_MAX) const;

    // Verify and blank check (pgme_pfl_verify.cpp): the loader's CRC of
    // every 2-KB block, or the read-back of every 8-KB block.
    unsigned verify_sld_with_crc(unsigned device, bool verify);
    unsigned verify_sld(unsigned device, bool verify);
    // The on-chip compare: the engine streams the expected words (all ones
    // for a blank check) and the loader compares them with the flash, in
    // groups of up to 16 8-KB blocks. Nothing in the engine's steps calls
    // it. `address` in: the first block's byte address; out, after a
    // failure: the first block that did not match. `data` null: blank check.
    unsigned on_chip_verify(unsigned device, bool verify);
    bool on_chip_block_verify(SLD_NODE* node, unsigned& address, unsigned blocks, unsigned block_size,
                              const uint8_t* data);
    // Examine: the option-bits base on the element's CFI children, and the
    // examine mask on the CFI child of the active flash.
    void set_element_opt_base_addr(PGM_CHAIN_ELEMENT* element);
    void set_child_operation_mask(PGM_CHAIN_ELEMENT* element);
    bool examined() const { return m_examine; }
    // Compares the active elements' read blocks (indexed by tap position)
    // with their expected bytes, or with 0xFF for a blank check.
    bool compare(uint8_t** read, uint8_t** expected, unsigned bytes, uint64_t address, bool verify);
    // The loader's CRC of the 2048-byte block at `word_address` (16-bit
    // words); false when a step failed.
    bool get_pfl_block_crc_value(SLD_NODE* node, unsigned word_address, uint16_t* crc);
    // CRC-16 of the block CRC (table `crctable`).
    static uint16_t block_crc(const uint8_t* data, unsigned n);
    static const uint16_t crctable[256];

    // Decoding of the raw identification data (576 CFI bytes, 32
    // autoselect bytes; 16-bit little-endian words).
    void convert_CFI_bytes_to_struct(CFI_struct* out, const uint8_t* raw);
    static void convert_autoselect_bytes_to_struct(autoselect_struct* out, const uint8_t* raw);
    static void convert_autoselect_bytes_to_struct_stmicro_M29W320E(autoselect_struct_stmicro_M29W320E* out,
                                                                      const uint8_t* raw);
    static void convert_autoselect_bytes_to_struct_stmicro_M29W640G(autoselect_struct_stmicro_M29W640G* out,
                                                                      const uint8_t* raw);

    // Process-wide values: the loader found last and the settings every
    // init reads again.
    static unsigned PFL_IP_VERSION;
    static unsigned N_INFO_BITS;
    static bool FLASH_DEFAULT_MODE;
    static int FLASH_WORD_PGM_PULSE_US;
    static int FLASH_BUFF_PGM_PULSE_US;
    static int PGM_N_RETRY;
    static bool FLASH_USE_WORD_PGM_MODE;
    static bool PFL_DEFAULT_MODE;
    static bool OVERWRITE_PARAM_TAVIO_NSPANSION;
    static bool PARAM_TAVIO_NSPANSION;
    static bool OVERWRITE_PARAM_WORD_NBUFFER;
    static bool PARAM_WORD_NBUFFER;
    static int FIFOSM_N_RETRY;
    static bool OVERWRITE_FIFOSM_N_READ_STATUS;
    static int FIFOSM_N_READ_STATUS;
    static int N_TYP_ATTEMPTS;
    static int N_MAX_ATTEMPTS;
    static bool OVERWRITE_CFI_DEVICE_ID;
    static int CFI_DEVICE_ID;
    static int CFI_DEVICE_ID_SPANSION;
    // The state machine's parameter word and buffer command, as the last
    // state-machine programming computed them.
    static unsigned PARAM_WRITE_COUNT;
    static unsigned PARAM_EXTRA_WRITE_COUNT;
    static bool PARAM_NUMONYX;
    static unsigned INST_1;
    static unsigned INST_2;

private:
    // Node access.
    SLD_ERROR pfl_node_access_ir(SLD_NODE* node, unsigned value, unsigned* captured, unsigned flags);
    SLD_ERROR pfl_node_access_dr(SLD_NODE* node, unsigned bits, const unsigned char* write, unsigned char* read,
                                 unsigned flags);
    // Loads a node instruction unless the cache says the node holds it. The
    // cache holds only codes whose load went through: a failed load, and a
    // failed flush (pfl_node_flush), leave it knowing nothing.
    bool shift_ip_instruction(SLD_NODE* node, unsigned code, bool force);
    // Sends the node's queue. A failure is posted here, once, and marks the
    // access failed (m_server_failed): the round was dropped, so no retry
    // and no later poll may take the flash's state for an answer.
    SLD_ERROR pfl_node_flush(SLD_NODE* node);
    bool get_pfl_info(SLD_NODE* node, bool request, bool reconfigure, bool probe);
    unsigned get_n_flash(SLD_NODE* node);
    bool set_active_flash_index(SLD_NODE* node, unsigned index);
    bool set_address(SLD_NODE* node, unsigned address, unsigned code);
    bool set_address_instruction(SLD_NODE* node, unsigned address, unsigned command);
    bool shift_flash_instruction(SLD_NODE* node, unsigned command);
    bool read_block(SLD_NODE* node, uint8_t** out, unsigned address, unsigned bytes, bool wide, unsigned command,
                    unsigned command_address, uint8_t** out2);
    unsigned get_n_address_bits() const;
    bool get_flash_access(SLD_NODE* node);
    // A hub-API error as every loader says it: a node access that gets no
    // answer is a device that does not respond.
    void decode_sld_error(SLD_ERROR code);
    // The FLASH COMMAND register value of a command byte.
    uint64_t flash_command_word(unsigned command) const;
    unsigned active_data_width() const;

    // JTAG path of `end`. Its loads are queued until tapx_flush; a failed
    // flush leaves both caches knowing nothing.
    void forget_jtag_path_instructions()
    {
        m_last_ip_instruction = NO_IP_INSTRUCTION;
        m_last_jtag_instruction = NO_JTAG_INSTRUCTION;
    }
    bool load_jtag_instruction(PGM_INSTR_NAME name, unsigned run_test_idle);
    bool shift_ip_instruction(TAPX_OPEN** opens, unsigned code);
    bool shift_flash_instruction(TAPX_OPEN** opens, unsigned command);
    bool get_pfl_info(TAPX_OPEN** opens, bool request, bool reconfigure, bool probe);
    bool get_lock(TAPX_OPEN** opens);
    // Fills `opens` as get_lock does, without locking; whether the first
    // selected element has an open to lock.
    bool selected_opens(TAPX_OPEN** opens);
    // Data arrays of one node data shift: `bits` for the selected elements,
    // a bypass bit for the others.
    std::vector<PGM_BIT_ARRAY> node_arrays(unsigned bits, uint64_t value) const;

    // Discovery, open and lock of the loader node, and the close.
    bool discover(bool store_flash_count);
    // sld_get_hardware_name for the cable, and the cable's name.
    bool find_hardware_name();
    // False when the hub API refused the unlock or a close (posted once).
    bool close_node();
    void fast_cable_setup();
    // Claims and releases nothing but the device's defined instructions of
    // the first selected element (lock with pack style 1).
    bool lock_defined_instructions();
    PGM_CHAIN_ELEMENT* first_selected() const;

    // Identification (pgme_pfl_init.cpp).
    void read_settings();
    // One flash's identification: its attempts, each through one member
    // per step, sharing an IDENTIFY. A true `*stop` ends init's walk.
    struct IDENTIFY;
    enum class QUERY { PASSED, AGAIN, FAILED };
    // DONE: matched or given the default values.
    enum class MATCH { DONE, FAILED, STOP };
    enum class ATTEMPT { DONE, AGAIN, FAILED };
    // Whether every selected element describes as many flashes as the
    // loader reports (posting, unless quiet, for the first that does not).
    bool flash_count_matches_elements();
    bool identify_flash(unsigned device, unsigned flash, bool* stop);
    // The record pushed, the INFO sequence, flash access and the buffers.
    bool begin_identification(IDENTIFY& s);
    // Reads the query answer at the attempt's width and checks it.
    QUERY query_attempt(IDENTIFY& s);
    void revert_to_32_bits(IDENTIFY& s);
    void decide_command_set(IDENTIFY& s);
    void size_buffer_regions(IDENTIFY& s);
    // Clear status or the autoselect read; false fails the attempt.
    bool identify_by_command_set(IDENTIFY& s);
    void read_device_id(IDENTIFY& s);
    MATCH match_database(IDENTIFY& s);
    bool match_user_flash(IDENTIFY& s);
    void apply_part(IDENTIFY& s, const PGMIO_CFI_PART& part);
    // False fails the attempt.
    bool decide_boot_type(IDENTIFY& s);
    void report_flash(const IDENTIFY& s);
    ATTEMPT decide_attempt(IDENTIFY& s);
    void free_raw_buffers();
    std::string size_name(uint64_t mbit, bool dual) const;
    // Region table post-processing of a decoded query answer: entries 0 ..
    // count - 1 (count at most 8; 5 to 8 from the raw answer) into block
    // counts and sizes, the second die's mirror at 4.. for a dual-die flash
    // of at most 4 regions. False for more than 8 regions.
    // The frame of the verify methods.
    enum class VERIFY_METHOD { CRC, READ_BACK, ON_CHIP };
    unsigned verify_frame(unsigned device, bool verify, VERIFY_METHOD method);
    // One on-chip group from the selected block at `*a`; advances `*a`
    // past the group when it passed.
    bool on_chip_group(const PGM_CHAIN_ELEMENT* element, uint64_t* a, uint64_t range, unsigned mask,
                       unsigned device, bool verify);
    // Whether a selected partition covers the block at `a` (from its start
    // or from a partition start inside it); the selection stays as found.
    bool block_selected(uint64_t a, unsigned block, unsigned mask, unsigned device);
    bool crc_block_check(const PGM_CHAIN_ELEMENT* element, uint64_t a, bool verify);
    // The elements a step works on: the whole chain, or the one at `device`.
    std::vector<PGM_CHAIN_ELEMENT*> processed_elements(unsigned device) const;
    // check_pof_against_ip for every flash of the page-index list.
    bool check_all_flashes(unsigned device);
    // The programming data of the active flash of an element, and its size
    // in bytes.
    const uint8_t* flash_data(const PGM_CHAIN_ELEMENT* element, uint64_t* size) const;
    // The device bit count of an element's active-flash record; 0 when it
    // has none.
    // `reserved`: the count with the record's reserved bits.
    uint64_t record_bits(const PGM_CHAIN_ELEMENT* element, bool reserved = true) const;
    // The erase or program loop over the flash's blocks; `kelda` takes the
    // KELDA program sequence.
    unsigned block_loop(unsigned device, bool program, bool kelda);
    bool program_kelda_block(uint64_t address, uint64_t* block_length, uint64_t data_length,
                             const std::vector<PGM_CHAIN_ELEMENT*>& processed);
    // One data word of every active element's data at `address` through
    // FLASH COMMAND (`last`: the sequence's last word).
    bool shift_data_word(uint64_t address, bool last, const std::vector<PGM_CHAIN_ELEMENT*>& processed,
                         unsigned code = PFL_IP_FLASH_COMMAND);
    // State-machine programming (pgme_pfl_fifo.cpp).
    enum class FIFO_POLL { DONE, REPROGRAM, FAILED };
    unsigned fifo_program(unsigned device, bool kelda);
    bool fifo_pace(unsigned us);
    bool shift_fifo_data(uint64_t address, bool last, const std::vector<PGM_CHAIN_ELEMENT*>& processed);
    bool shift_fifo_command(unsigned command);
    // Code 15, flushed at once: a failed leave is posted and fails the call.
    bool fifo_leave();
    // `count`: the pass's buffers (or words); `wrote`: it streamed data.
    FIFO_POLL fifo_poll(unsigned count, bool wrote);
    bool program_block(uint64_t address, uint64_t* block_length, uint64_t data_length, uint64_t tail, uint64_t next,
                       unsigned pulse, unsigned device, const std::vector<PGM_CHAIN_ELEMENT*>& processed,
                       unsigned* status);
    // One host-driven program sequence: `data_length` bytes from byte
    // `address`, with the stored word addresses it was first sent to.
    struct PROGRAM_BUFFER {
        uint64_t address;
        uint64_t data_length;
        std::vector<unsigned> flash_address;
    };
    // Address, buffer or word commands, data and confirm at the stored word
    // addresses; `pulse` in microseconds.
    bool write_program_buffer(const PROGRAM_BUFFER& buffer, unsigned pulse,
                              const std::vector<PGM_CHAIN_ELEMENT*>& processed);
    // The READ shift that follows a buffer the status poll does not check.
    bool read_after_buffer();
    // Writes `current` (when given) and, with `poll`, reads the status the
    // chip gathered since the last poll; a failure writes the unpolled
    // buffers and `current` again with a longer pulse, as often as the
    // retry count allows. `device`: the chain position in hand, or all.
    bool write_and_poll(const PROGRAM_BUFFER* current, bool poll, unsigned pulse, unsigned device,
                        const std::vector<PGM_CHAIN_ELEMENT*>& processed, unsigned* status);
    unsigned poll_status_word(SLD_NODE* node, unsigned polls, unsigned delays, unsigned delay_us, bool kelda,
                              bool is_program, bool report, unsigned device_number);
    static bool decode_regions(CFI_struct* cfi, const uint8_t* raw, bool dual_16bit, bool dual_die);
    static void reverse_regions(CFI_struct* cfi);

    unsigned m_tapx_pid;
    std::vector<unsigned> m_active_indices;
    PGME_JTAG_CHAIN* m_shifter;
    std::vector<unsigned> m_flash_address;
    // Buffers written since the last status poll of the block loop, which
    // that poll answers for.
    std::vector<PROGRAM_BUFFER> m_unpolled;
    CFI_struct* m_cfi[N_FLASH] = {};
    autoselect_struct* m_autoselect[N_FLASH] = {};
    autoselect_struct_stmicro_M29W320E* m_autoselect_320e[N_FLASH] = {};
    autoselect_struct_stmicro_M29W640G* m_autoselect_640g[N_FLASH] = {};
    uint8_t* m_raw_cfi[N_FLASH] = {};
    uint8_t* m_raw_autoselect[N_FLASH] = {};
    bool m_loader_found = false;
    bool m_quiet_discovery = false;
    // A node flush failed during this access (init to end); posted.
    bool m_server_failed = false;
    bool m_examine = false;
    unsigned m_pfl_ip_size = 0;
    uint64_t m_file_size = 0;
    unsigned m_option_base = 0;
    bool m_granted = false;
    unsigned m_n_flash = 0;
    unsigned m_active_flash = 0;
    std::vector<uint64_t> m_flash_sizes;
    std::vector<unsigned> m_page_indices;
    SLD_NODE* m_node = nullptr;
    std::vector<SLD_HUB*> m_hubs;
    SLD_HUB* m_loader_hub = nullptr;
    SLD_HARDWARE_NAME* m_hardware_name = nullptr;
    std::string m_cable_name;
    bool m_crc_verify = false;
    bool m_crc_flag = false;
    bool m_dual_16bit = false;
    bool m_instant_block_lock = false;
    bool m_st_cmd_set3 = false;
    bool m_st_cmd_set2 = false;
    PGME_PFL_FLASH_CONFIG m_current_record;
    std::vector<PGME_PFL_FLASH_CONFIG>* m_flash_records;
    char m_user_flash_name[256] = {};
    // The record names of user-defined flashes, kept for the records' life.
    std::deque<std::string> m_record_names;
    // The last-instruction caches of the node and of the JTAG path; the
    // NO_ values when nothing is known.
    static constexpr unsigned NO_IP_INSTRUCTION = 255;
    static constexpr PGM_INSTR_NAME NO_JTAG_INSTRUCTION = ~0u;
    unsigned m_last_ip_instruction = NO_IP_INSTRUCTION;
    PGM_INSTR_NAME m_last_jtag_instruction = NO_JTAG_INSTRUCTION;
    bool m_fast_cable = false;
    unsigned m_cable_mhz = 8;
    unsigned m_extra_clocks = 0;
    bool m_kelda = false;
    unsigned m_kelda_msg_device = 0;
    unsigned m_saved_buffer_size = 0;
    bool m_device_227e = false;
    // Per selected device (by tap position) during init: the raw buffers.
    std::vector<std::vector<uint8_t>> m_raw_cfi_dev;
    std::vector<std::vector<uint8_t>> m_raw_cfi2_dev;
    std::vector<std::vector<uint8_t>> m_raw_auto_dev;
};
