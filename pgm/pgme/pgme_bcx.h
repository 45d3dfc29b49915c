// The Kex byte-code player: the interpreter that runs a Kex (STAPL) byte-code
// image on the chain through a buffered raw-clock back end, the driver that
// opens the chain for it and runs one action per requested operation, and
// the socket set-up for a Kex file that targets one device in the
// programming adapter.
#pragma once

#include "pgm_chain_element.h"
#include "pgme_cpld_hw_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "tapx_client.h"

#include <cstdint>
#include <vector>

// Receives an exported Boolean array: key, the array's bytes (bit i in byte
// i / 8 at bit i % 8), start bit and bit count, and the element the driver
// handed to the run.
typedef void (*PGME_BCX_EXPORT_ARRAY_CALLBACK)(const char* key, const unsigned char* data, int start, int count,
                                               PGM_CHAIN_ELEMENT* element);

// Statuses of bcx_execute.
enum KEX_STATUS : int {
    KEX_SUCCESS = 0,
    KEX_OUT_OF_MEMORY = 1,
    KEX_IO_ERROR = 2,
    KEX_UNEXPECTED_END = 4,
    KEX_UNDEFINED_SYMBOL = 5,
    KEX_INTEGER_OVERFLOW = 7,
    KEX_DIVIDE_BY_ZERO = 8,
    KEX_CRC_ERROR = 9,
    KEX_INTERNAL_ERROR = 10,
    KEX_BOUNDS_ERROR = 11,
    KEX_VECTOR_MAP_FAILED = 18,
    KEX_USER_ABORT = 19,
    KEX_STACK_OVERFLOW = 20,
    KEX_ILLEGAL_OPCODE = 21,
    KEX_ACTION_NOT_FOUND = 24,
    KEX_HARDWARE_FAILURE = 25,
};

// The text of a status for the driver's "Programming error" message;
// "Unknown error" for codes without one.
const char* KEX_STATUS_TEXT(int status);

// Yields of the last completed run of the same action (progress of a repeated
// action is shown as a fraction of it), and the last action code that
// finished successfully. Process-wide.
extern int previous_yield_count;
extern int kex_previous_action;

// TAP states as the byte code numbers them (IEEE 1149.1).
enum BCX_JTAG_STATE : unsigned {
    BCX_RESET = 0,
    BCX_IDLE = 1,
    BCX_DRSELECT = 2,
    BCX_DRCAPTURE = 3,
    BCX_DRSHIFT = 4,
    BCX_DREXIT1 = 5,
    BCX_DRPAUSE = 6,
    BCX_DREXIT2 = 7,
    BCX_DRUPDATE = 8,
    BCX_IRSELECT = 9,
    BCX_IRCAPTURE = 10,
    BCX_IRSHIFT = 11,
    BCX_IREXIT1 = 12,
    BCX_IRPAUSE = 13,
    BCX_IREXIT2 = 14,
    BCX_IRUPDATE = 15,
};

// The byte-code interpreter and its JTAG back end. TAP movements and scans
// are appended to two clock buffers (a TMS and a TDI bit per clock, bit i =
// clock i, LSB first) and sent with one raw sequence when TDO is needed, a
// timed wait comes, or the run ends.
class PGME_BCX_ALGORITHM {
public:
    PGME_BCX_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter);
    ~PGME_BCX_ALGORITHM();
    PGME_BCX_ALGORITHM(const PGME_BCX_ALGORITHM&) = delete;
    PGME_BCX_ALGORITHM& operator=(const PGME_BCX_ALGORITHM&) = delete;

    static constexpr unsigned INITIAL_BUFFER_BYTES = 1024;
    static constexpr unsigned INITIAL_CAPACITY_BITS = 8192;
    // The state word of a new interpreter.
    static constexpr unsigned INITIAL_STATE = 3;
    // The most storage one run allocates for its variables, arrays and
    // padding, bytes; a file asking for more ends with status 1.
    static constexpr uint64_t MAX_RUN_STORAGE = 256ull << 20;
    // The most clocks buffered at once; longer movements and scans are sent
    // in pieces of this size.
    static constexpr uint64_t MAX_BUFFERED_CLOCKS = 64ull << 20;

    // Checks and loads the image, selects `action` (version 2) and runs it.
    // The workspace arguments are not used. Returns a KEX_STATUS;
    // *error_address gets the code address of a failing instruction, and
    // *exit_code the program's exit code (translated in a version 2 action).
    int bcx_execute(const char* image, long size, const char* workspace, long workspace_size, const char* action,
                    const char** init_list, long* error_address, int* exit_code, PGM_CHAIN_ELEMENT* element);

    // --- Callbacks of the byte code.
    void bcx_message(const char* text);
    int bcx_export(const char* key, long value);
    int bcx_export_array(const char* key, const unsigned char* data, int start, int count,
                         PGM_CHAIN_ELEMENT* element);
    // Progress and stop: false when the user asked to stop.
    bool bcx_yield();

    // --- Back end. Results are KEX_STATUS values.
    int bcx_init_jtag();
    int bcx_jtag_reset_idle();
    // Moves to `target` (0-15) and, in RESET, IDLE, DRPAUSE or IRPAUSE,
    // appends `wait_clocks` clocks there.
    int state(unsigned target, uint64_t wait_clocks);
    int bcx_goto_jtag_state(unsigned target, uint64_t wait_clocks) { return state(target, wait_clocks); }
    int bcx_do_wait_cycles(uint64_t clocks, unsigned wait_state) { return state(wait_state, clocks); }
    int bcx_do_wait_microseconds(uint64_t us, unsigned wait_state);
    int bcx_set_dr_preamble(int64_t count, int64_t start, const unsigned char* data);
    int bcx_set_ir_preamble(int64_t count, int64_t start, const unsigned char* data);
    int bcx_set_dr_postamble(int64_t count, int64_t start, const unsigned char* data);
    int bcx_set_ir_postamble(int64_t count, int64_t start, const unsigned char* data);
    int bcx_set_drstop_state(unsigned state);
    int bcx_set_irstop_state(unsigned state);
    int bcx_do_drscan(int64_t count, const unsigned char* data, int64_t start);
    int bcx_do_irscan(int64_t count, const unsigned char* data, int64_t start);
    int bcx_swap_dr(int64_t count, const unsigned char* in, int64_t in_start, unsigned char* out, int64_t out_start);
    int bcx_swap_ir(int64_t count, const unsigned char* in, int64_t in_start, unsigned char* out, int64_t out_start);
    int jtag_drscan(uint64_t count, const unsigned char* tdi, unsigned char* tdo);
    int jtag_irscan(uint64_t count, const unsigned char* tdi, unsigned char* tdo);
    int jtag_xrscan(unsigned shift_state, uint64_t count, const unsigned char* tdi, unsigned char* tdo);
    // Sends the buffered clocks (TDO of each into `tdo` when given, which
    // also waits for the answer). 0, or 25 after a decoded JTAG-server error.
    int bcx_flush(unsigned char* tdo);
    // Makes room for `extra` more buffered clocks. False when the storage
    // cannot be had.
    bool check_memory(uint64_t extra);
    void bcx_free_jtag_padding_buffers();

    // --- State the driver and the tests read.
    TAPX_OPEN* get_open() const { return m_open; }
    void set_open(TAPX_OPEN* open) { m_open = open; }
    void set_tapx_chain(TAPX_CHAIN* chain) { m_tapx_chain = chain; }
    PGME_PROGRAMMER* get_programmer() const { return m_programmer; }
    PGME_JTAG_CHAIN* get_shifter() const { return m_shifter; }
    unsigned get_state() const { return m_state; }
    unsigned get_capacity_bits() const { return unsigned(m_capacity_bits); }
    uint64_t get_buffered_clocks() const { return m_buffered_clocks; }
    const unsigned char* get_tms_buffer() const { return m_tms; }
    const unsigned char* get_tdi_buffer() const { return m_tdi; }
    int get_yield_count() const { return m_yield_count; }
    void set_export_array_callback(PGME_BCX_EXPORT_ARRAY_CALLBACK callback) { m_export_array = callback; }
    void set_plain_messages(bool on) { m_plain_messages = on; }
    // Frees the two clock buffers; the destructor frees them too, so either
    // order of the two is safe.
    void free_scan_buffers();

private:
    struct RUN;
    friend struct RUN;

    // A run of scan bits: `count` bits of `data` from bit `start`.
    struct SEGMENT {
        const unsigned char* data;
        uint64_t start;
        uint64_t count;
    };
    int shift_segments(unsigned shift_state, const SEGMENT* segments, int n_segments, unsigned char* tdo);
    int append_clocks(uint64_t count, bool tms, bool tdi);
    int append_bits(const unsigned char* tdi, uint64_t first, uint64_t count, bool last_tms);
    // The paddings, as bits of m_ones_pending.
    enum PADDING_BIT : unsigned { PAD_DR_PRE = 1, PAD_DR_POST = 2, PAD_IR_PRE = 4, PAD_IR_POST = 8 };
    int set_padding(int64_t count, int64_t start, const unsigned char* data, int64_t* size, unsigned char** buffer,
                    unsigned which);
    // Fills the IR (or DR) paddings of ones that no scan has used yet.
    int fill_pending_padding(bool ir);
    int do_scan(bool ir, int64_t count, const unsigned char* in, int64_t in_start, unsigned char* out,
                int64_t out_start);
    int send(unsigned char* tdo, bool wait);
    // Counts `clocks` queued with their bits; flushes once the queue holds
    // MAX_BUFFERED_CLOCKS of them, the client keeping a copy of each bit.
    int queued(uint64_t clocks);
    int key_setup(const char* image, long size, bool* restore);
    int key_restore();
    // Storage charged to the run's budget: false when it is spent.
    bool charge(uint64_t bytes);

    // 1. export-array callback; 2. unused pointer; 3. programmer.
    PGME_BCX_EXPORT_ARRAY_CALLBACK m_export_array = nullptr;
    void* m_unused = nullptr;
    PGME_PROGRAMMER* m_programmer;
    // 4. current TAP state; 5. DR and IR stop states.
    unsigned m_state = INITIAL_STATE;
    unsigned m_drstop_state = BCX_IDLE;
    unsigned m_irstop_state = BCX_IDLE;
    // 6. padding bit counts and scan-buffer sizes (bits).
    int64_t m_dr_pre = 0, m_dr_post = 0, m_ir_pre = 0, m_ir_post = 0;
    int64_t m_dr_buffer_bits = 0, m_ir_buffer_bits = 0;
    // 7. padding and scan buffers.
    unsigned char* m_dr_pre_data = nullptr;
    unsigned char* m_dr_post_data = nullptr;
    unsigned char* m_ir_pre_data = nullptr;
    unsigned char* m_ir_post_data = nullptr;
    unsigned char* m_dr_buffer = nullptr;
    unsigned char* m_ir_buffer = nullptr;
    // 8. text area.
    char m_text[256] = {};
    // 9. yields of this run and the percent shown.
    int m_yield_count = 0;
    int m_percent = 0;
    // Counters of bcx_yield: yields to the next tenth one, tenth yields so
    // far, and the yield count of the next percent step against the last
    // run (for that run's count and the percent it was computed at).
    int m_yields_to_tenth = 10;
    int64_t m_tenths = 0;
    int64_t m_next_step = 0;
    int m_step_base = -1;
    int m_step_percent = -1;
    // 10. the whole-chain open.
    TAPX_OPEN* m_open = nullptr;
    // 11. clocks buffered and the buffers' capacity (bits).
    uint64_t m_buffered_clocks = 0;
    uint64_t m_capacity_bits = INITIAL_CAPACITY_BITS;
    // Clocks sent with their bits since the last flush.
    uint64_t m_unflushed_clocks = 0;
    // 12. the clock buffers.
    unsigned char* m_tms;
    unsigned char* m_tdi;
    // 13. PRINT text without the "Programming status" prefix.
    bool m_plain_messages = false;

    PGME_JTAG_CHAIN* m_shifter;
    // The cable's chain, for the key-programming clock parameters (taken
    // from the programmer when not set).
    TAPX_CHAIN* m_tapx_chain = nullptr;
    // Storage of the run so far, bytes (variables, arrays, padding).
    uint64_t m_run_storage = 0;
    // The element handed to the run, for exported arrays.
    PGM_CHAIN_ELEMENT* m_run_element = nullptr;
    // Paddings of ones set but not yet filled, and paddings that hold
    // storage (taken or not) for their last count (PADDING_BIT).
    unsigned m_ones_pending = 0;
    unsigned m_padding_held = 0;
    // Bytes the DR and IR scan buffers hold: a scan that fits is laid out
    // in the one there, cleared.
    uint64_t m_dr_buffer_bytes = 0, m_ir_buffer_bytes = 0;
    // TDO of a captured piece of a scan, kept from capture to capture for
    // the run.
    std::vector<unsigned char> m_piece_tdo;
};

// KEX_INIT_LIST: 21 string slots, the list ends at the first null.
constexpr unsigned KEX_INIT_LIST_SLOTS = 21;
typedef const char* KEX_INIT_LIST[KEX_INIT_LIST_SLOTS];

// The player's driver for one element whose programming data is a Kex file.
// A plain object that its user fills: the player, the programmer and the
// high-speed flag (false at first).
struct PGME_BCX {
    PGME_BCX_ALGORITHM* m_algorithm;
    PGME_PROGRAMMER* m_programmer;
    // The cable's "JtagClock" is above 10 MHz (set by tapx_init).
    bool m_high_speed;
    // Actions that succeeded since the last failure, whose success message
    // waits for end: a run whose release fails must not have said it
    // succeeded.
    unsigned m_succeeded = 0;

    // Action codes of make_kex_init_list.
    enum ACTION_CODE : int {
        ACTION_PROGRAM = 1,
        ACTION_VERIFY = 2,
        ACTION_BLANK_CHECK = 3,
        ACTION_CONFIGURE = 4,
        ACTION_CHECKSUM = 5,
        ACTION_EXAMINE = 6,
        ACTION_KEY_PROGRAM = 7,
        ACTION_KEY_CONFIGURE = 8,
        ACTION_ERASE = 9,
    };

    // Opens the whole chain for the player under the client name "KEX
    // Player" and reads the cable's clock; the open goes to the player.
    bool tapx_init(TAPX_CHAIN* tapx_chain);
    // Takes the JTAG server's lock on the whole-chain open.
    bool operation_init();
    bool init(TAPX_CHAIN* tapx_chain) { return tapx_init(tapx_chain) && operation_init(); }
    // Unlocks and closes the whole-chain open; nothing to release when
    // tapx_init opened none. Then each action that succeeded since the last
    // failed one posts its success message, unless the server refused the
    // unlock or the close (posted): then end is false and they post none.
    bool end();

    // One byte-code action each with the element's initialisation list;
    // each posts its own errors (its success waits for end).
    bool kex_program_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_verify_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_blank_check_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_configure_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_checksum_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_examine_one_part(PGM_CHAIN_ELEMENT* element, PGM_CHAIN_ELEMENT* examine_element);
    bool kex_key_program_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_key_configure_one_part(PGM_CHAIN_ELEMENT* element);
    bool kex_erase_one_part(PGM_CHAIN_ELEMENT* element);

    // The 16 fixed slots for the action code and the element's operation
    // mask and flags; false after an internal error (null element, unknown
    // code).
    bool make_kex_init_list(const char** list, int action, unsigned operation_mask, PGM_CHAIN_ELEMENT* element);
    static void free_kex_init_list(const char** list);
    void report_kex_error(int status, int exit_code, long error_address, const PGM_CHAIN_ELEMENT* element = nullptr);

private:
    bool run_action(int code, PGM_CHAIN_ELEMENT* element, PGM_CHAIN_ELEMENT* examine_element);
};

// The socket set-up of a Kex file for one device in the programming adapter.
class PGME_BCX_SINGLE_DEVICE : public PGME_HW_ALGORITHM {
public:
    PGME_BCX_SINGLE_DEVICE(TAPX_OPEN* open, TAPX_CHAIN* tapx_chain, const PGM_CHAIN_ELEMENT* element)
        : PGME_HW_ALGORITHM(open, tapx_chain, element)
    {
    }

    // Runs on the adapter layer built on the player's whole-chain open, the
    // cable's chain and the element: adapter begin, chain lock, adapter
    // initialisation, the socket set-up of the device's kind, chain unlock and
    // adapter end. False, with the adapter's message, when the adapter, the
    // socket or the continuity check fails, or for a kind without set-up.
    static bool kex_program_setup(PGME_HW_ALGORITHM* adapter);

    // Identification without the reset first.
    bool initialize_adapter();
    // The socket set-ups by kind: continuity, then the supplies and pins;
    // the first failing command fails the set-up.
    bool kex_program_setup_cpld();
    bool kex_program_setup_kedra();
    bool kex_program_setup_ZENTI();

private:
    bool setup();
};
