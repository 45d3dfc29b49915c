// KEDRA flash configuration devices over JTAG (the algorithm the engine uses
// when the INI switch "PGME_REVERT_KEDRA_ALGO" is on).
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include "devdb.h"

// What the plain and the whole-chain KEDRA algorithms share: roles, register
// widths, the array layout and the waits.
namespace pgme_kedra {

// load_instruction's idle request: 1 gives 16 idle clocks, any other none.
constexpr unsigned IDLE_16 = 1;
constexpr unsigned NO_IDLE = 2;

constexpr PGM_INSTR_NAME INSTR_ISP_ENABLE = DEVDB_INSTR_ISP_ENABLE;
constexpr PGM_INSTR_NAME INSTR_ISP_EXIT = DEVDB_INSTR_ISP_DISABLE;
constexpr PGM_INSTR_NAME INSTR_ADDRESS = DEVDB_INSTR_ADDRESS;
constexpr PGM_INSTR_NAME INSTR_ERASE = DEVDB_INSTR_ERASE;
constexpr PGM_INSTR_NAME INSTR_PROGRAM = DEVDB_INSTR_PROGRAM;
constexpr PGM_INSTR_NAME INSTR_START_CONFIG = DEVDB_INSTR_START_CONFIG;
constexpr PGM_INSTR_NAME INSTR_SILICON_ID = DEVDB_INSTR_SILICON_ID_READ;

constexpr unsigned MODE_BITS = 2, ADDRESS_BITS = 23, WORD_BITS = 16, READ_BITS = 18, STATUS_BITS = 16;
constexpr unsigned STATUS_READY = 2, STATUS_BUSY = 1;
// Blocks of 2,048 words (4 KiB).
constexpr unsigned BLOCK_WORDS = 2048;
constexpr unsigned BLOCK_BYTES = BLOCK_WORDS * 2;
// The devices an erase works on: those asking for it and those that
// program after it.
constexpr unsigned ERASE_STEP = PGM_OP_ERASE | PGM_OP_PROGRAM;
// The done word and its done bit (bit 13: bit 5 of its second byte).
constexpr unsigned DONE_WORD = 0x8000;
constexpr unsigned char DONE_MASK = 0x20;
constexpr unsigned BOOT_BYTES = 0x10000;
constexpr unsigned SKIP_BOOT_WORDS = 32768;
// Waits, µs, and budgets.
constexpr unsigned ISP_ENTRY_WAIT_US = 1000;
constexpr unsigned ISP_EXIT_WAIT_US = 100000;
constexpr unsigned READ_WAIT_US = 100;
constexpr unsigned WORD_WAIT_US = 200;
constexpr unsigned LONG_WAIT_US = 10000;
constexpr unsigned POLL_ATTEMPTS = 100;
constexpr unsigned ERASE_BUDGET_US = 6000000;
constexpr unsigned DONE_BUDGET_US = 1500;
constexpr unsigned START_CONFIG_CLOCKS = 256;
// Cables that want fixed waits instead of status polling.
constexpr unsigned FEATURE_FIXED_WAITS = 0x400;
constexpr const char* FIXED_WAIT_CABLE = "USB-Vexlink";

} // namespace pgme_kedra

class PGMIO_PCF_FILE_INFO;

// The first programming-constants record of the element's device (null
// without one), and B, its array in bits (0 without the record).
const PGMIO_PCF_FILE_INFO* pgme_kedra_record(const PGM_CHAIN_ELEMENT* element);
unsigned pgme_kedra_array_bits(const PGM_CHAIN_ELEMENT* element);

class PGME_KEDRA_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    enum ISC_CONFIG_MODE { ISC_ERASE = 1, ISC_PROGRAM = 2, ISC_READ = 3 };

    PGME_KEDRA_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain);

    bool init(unsigned index) override;
    unsigned read_silicon_id(unsigned index) override;
    bool read_user_code(unsigned index) override;
    unsigned secure(unsigned index) override;
    unsigned status(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned verify(unsigned index) override;
    // Programs the done word and leaves ISP.
    bool end(unsigned index) override;
    // The LORIX2 selection (pgme_cpld_algorithm.h).
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;

    // The instruction into every active device (BYPASS elsewhere), noted as
    // the last one loaded.
    bool load_instruction(PGM_INSTR_NAME instruction, unsigned idle_request, unsigned* captured) override;
    bool enable_isp(TAPX_OPEN** handles, ISC_CONFIG_MODE mode, unsigned index);
    bool disable_isp(TAPX_OPEN** handles, unsigned index);
    bool set_address(unsigned address, TAPX_OPEN** handles, unsigned index);
    // Waits for the running erase or program step; with `reenter` ISP is
    // left and entered again in erase mode after it.
    bool poll_status(unsigned budget_us, TAPX_OPEN** handles, bool reenter, unsigned index);
    bool set_bypass_device(unsigned index, unsigned mask);
    static bool all_ones_block(const unsigned char* bytes, unsigned n);
    // The largest array of the active devices (bits) and their opens, locked.
    bool get_count_and_lock(TAPX_OPEN** handles, unsigned& bit_count, unsigned& lock_slot);
    bool program_with_polling(unsigned index, unsigned address, TAPX_OPEN** handles);
    bool program_with_delay(unsigned index, unsigned address, TAPX_OPEN** handles);
    bool delay(unsigned us, TAPX_OPEN* handle);
    bool compare(unsigned char** read, unsigned char** expected, unsigned bytes, bool blank_check);

    bool is_programmed() const { return m_programmed; }
    unsigned get_silicon_id(unsigned tap) const { return tap < m_silicon_ids.size() ? m_silicon_ids[tap] : 0; }

private:
    // Unlocks what get_count_and_lock locked; false after a server error.
    bool release_lock();
    // Each element's register for a scan: `bits` for the active ones (filled
    // by `fill`, zeros otherwise), 1 bit of `idle_value` for the others.
    template <class FILL>
    std::vector<PGM_BIT_ARRAY> registers(unsigned bits, bool idle_value, FILL fill) const;
    bool unlock_all(bool ok);
    // Selects the devices of `operation`, locks them and enters ISP in
    // `mode`; false (the devices closed) when any of it fails.
    bool begin_step(unsigned index, unsigned operation, ISC_CONFIG_MODE mode, std::vector<TAPX_OPEN*>& handles,
                    unsigned& bits);

    PGM_INSTR_NAME m_read_instruction = 15;
    bool m_programmed = false;
    std::vector<unsigned> m_silicon_ids;
    PGM_INSTR_NAME m_last_instruction = 0;
    std::vector<TAPX_OPEN*> m_locked;
};
