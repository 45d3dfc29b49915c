// LORIX2 configuration devices over JTAG, and the device selection that the
// LORIX2, KEDRA, BRELL-KEDRA, TORVIL and ZENTI algorithms share.
#pragma once

#include "pgme_algorithm_steps.h"
#include "pgme_jtag_algorithm.h"

#include <vector>

// Step flags of a PGME_ALG_OP_MASK entry set by the shared selection.
enum PGME_CPLD_STEP_FLAG : unsigned {
    PGME_CPLD_FLAG_SELECTED_1 = 1,
    PGME_CPLD_FLAG_SELECTED_2 = 2,
    PGME_CPLD_FLAG_PROGRAM_STEP = 4,
    PGME_CPLD_FLAG_BLANK_AFTER_PROGRAM = 5,
    PGME_CPLD_FLAG_BLANK_CHECK = 6,
    PGME_CPLD_FLAG_PROGRAM_PLANNED = 7,
    PGME_CPLD_FLAG_VERIFY_AFTER_PROGRAM = 8,
    PGME_CPLD_FLAG_VERIFY = 9,
    PGME_CPLD_FLAG_VERIFY_PROGRAMMED = 10,
    PGME_CPLD_FLAG_VERIFY_ONLY = 11,
    PGME_CPLD_FLAG_EXAMINE = 12,
    PGME_CPLD_FLAG_SECURE = 13,
};

// Sets one element's entry for the next step: `selected` says whether the
// element is the one addressed (or all are), `m` is its operation mask
// restricted to the step's operation bits. `active` becomes selected when m
// is not 0; the flags of the steps m asks for become `selected`, the others
// keep their value.
void pgme_cpld_set_step_flags(PGME_ALG_OP_MASK& entry, bool selected, unsigned m);

// The shared selection over a chain: every element of the families with a
// non-zero operation mask gets its step flags for (index, mask); with index
// DEFAULT_STATE the count restarts at 0 and grows by one for each such
// element. The shifter pads around `padding_index`. True for DEFAULT_STATE,
// otherwise the `active` flag of the element at position index.
bool pgme_cpld_select_devices(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_FAMILY_MASK& families,
                              PGME_ALG_OP_MASK* entries, PGME_JTAG_CHAIN* shifter, unsigned padding_index,
                              unsigned index, unsigned mask, unsigned& n_active, unsigned& active_device);

// One buffer per chain element, indexed by tap position, with the pointer
// table that the chain shifter and pgme_cpld_compare take: `bytes` bytes of
// `fill` for the elements active when it is made, a one-byte placeholder for
// the others (null for a position no element holds). Only those active then
// may be scanned into or compared; an element that becomes active later has
// no room.
struct PGME_CPLD_BUFFERS {
    PGME_CPLD_BUFFERS(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_ALG_OP_MASK* entries, size_t bytes,
                      unsigned char fill = 0);
    // The pointers point into `data`: a copy would share the other's buffers.
    PGME_CPLD_BUFFERS(const PGME_CPLD_BUFFERS&) = delete;
    PGME_CPLD_BUFFERS& operator=(const PGME_CPLD_BUFFERS&) = delete;

    // Zeroes the buffers of the elements active now, before a read into them.
    void clear(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_ALG_OP_MASK* entries);

    std::vector<std::vector<unsigned char>> data;
    std::vector<unsigned char*> ptr;
};

// Compares, for every active element of `chain` in chain order, the first
// `bytes` bytes of read[tap] with expected[tap]; each device that differs
// posts "<label> failure on device number <tap + 1>" ("Blank-Check" or
// "Verify"). True when none differed.
bool pgme_cpld_compare(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_ALG_OP_MASK* entries,
                       unsigned char* const* read, unsigned char* const* expected, unsigned bytes,
                       bool blank_check);

// Copies `bytes` bytes of the element's programming data from byte `offset`
// on into `out`; bytes past the data (or all of them, without data) are 0xFF,
// the value of an erased cell.
void pgme_cpld_copy_data(const PGM_CHAIN_ELEMENT* element, size_t offset, unsigned char* out, size_t bytes);

// The opens of the active elements of the algorithm's chain, in chain order,
// into `handles` (one slot per opened device); their number (0 once unlock
// has closed the devices).
unsigned pgme_cpld_active_opens(PGME_ALGORITHM& algorithm, TAPX_OPEN** handles);
// Locks the `count` opens for one operation's scans (10,000 ms; the first
// carries the queue); false, with nothing left locked, when one fails.
bool pgme_cpld_lock_opens(TAPX_OPEN* const* handles, unsigned count);
// Unlocks them, the first last (its unlock flushes the queue).
bool pgme_cpld_unlock_opens(TAPX_OPEN* const* handles, unsigned count);

class PGME_CPLD_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    // `quiet` keeps a failed open and a chain that does not answer unreported
    // (the LORIX1 compatibility probe, which expects them).
    PGME_CPLD_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain, bool quiet);

    bool init(unsigned index) override;
    // The number of devices whose silicon id was accepted.
    unsigned read_silicon_id(unsigned index) override;
    bool read_user_code(unsigned index) override;
    bool erase(unsigned index) override;
    unsigned exam(unsigned index) override;
    unsigned blank_check(unsigned index) override;
    unsigned program(unsigned index) override;
    unsigned verify(unsigned index) override;
    unsigned secure(unsigned index) override;
    unsigned status(unsigned index) override;
    // Programs the done word (after a completed program) and leaves ISP.
    bool end(unsigned index) override;
    bool set_active_device(unsigned index, unsigned op_mask) override;
    void reset_flags() override;

    // Slot k of `handles` gets the open of the k-th active element; locks
    // the first of them.
    bool get_lock(TAPX_OPEN** handles);
    // Waits up to budget_us (in 10 µs reads) for every active device of the
    // range to be ready; true when all are ready without failure.
    bool poll_status(unsigned budget_us, TAPX_OPEN** handles, unsigned index);
    bool compare(unsigned char** read, unsigned char** expected, unsigned bytes, bool blank_check);
    bool delay(unsigned us, TAPX_OPEN* handle);

    bool is_programmed() const { return m_programmed; }
    bool is_rev_c() const { return m_rev_c; }

private:
    enum READ_KIND { READ_EXAMINE, READ_BLANK_CHECK, READ_VERIFY };
    // The chunked read-back shared by exam, blank_check and verify.
    unsigned read_back(unsigned index, READ_KIND kind);
    // Locks the `count` opens of `handles` for one operation's scans;
    // unlock_first releases them, the first last.
    bool lock_opens(TAPX_OPEN** handles, unsigned count);
    bool unlock_first(TAPX_OPEN* first);
    // Selects the devices of `operation`, locks them and enters program/read
    // mode; `locked` says whether the unlock is due.
    bool enter_array_step(unsigned index, unsigned operation, std::vector<TAPX_OPEN*>& handles, bool& locked);
    bool program_done_words(unsigned index, bool& initiate);
    bool leave_isp(bool initiate);

    PGM_INSTR_NAME m_read_instruction = 15;
    bool m_programmed = false;
    bool m_rev_c = false;
    TAPX_OPEN** m_locked = nullptr;
    unsigned m_n_locked = 0;
};
