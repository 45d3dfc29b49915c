// LORIX2 configuration devices over JTAG, and the device selection the CPLD algorithms share.
#include "pgme_cpld_algorithm.h"

#include "devdb.h"
#include "pgm_debug.h"
#include "pgmio_pcf_file_info.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Serves two roles: as an index it addresses the whole chain instead of one tap position, and as
// an operation mask it goes to set_active_device when a step is not tied to one operation.
constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned LOCK_MS = 10000;
// Every instruction load of these devices is followed by 16 idle clocks.
constexpr unsigned IDLE_16 = 1;

// Instructions by role.
constexpr PGM_INSTR_NAME INSTR_ISP_ENABLE = DEVDB_INSTR_ISP_ENABLE;
constexpr PGM_INSTR_NAME INSTR_ISP_EXIT = DEVDB_INSTR_ISP_DISABLE;
constexpr PGM_INSTR_NAME INSTR_DATA_LOAD = DEVDB_INSTR_DATA_LOAD;
constexpr PGM_INSTR_NAME INSTR_MODE = DEVDB_INSTR_PROGRAM_MODE;
constexpr PGM_INSTR_NAME INSTR_ADDRESS = DEVDB_INSTR_ADDRESS;
constexpr PGM_INSTR_NAME INSTR_ERASE = DEVDB_INSTR_ERASE;
constexpr PGM_INSTR_NAME INSTR_PROGRAM = DEVDB_INSTR_PROGRAM;
constexpr PGM_INSTR_NAME INSTR_STATUS = DEVDB_INSTR_STATUS;
constexpr PGM_INSTR_NAME INSTR_SILICON_ID = DEVDB_INSTR_SILICON_ID;
constexpr PGM_INSTR_NAME INSTR_START_CONFIG = DEVDB_INSTR_START_CONFIG;
// init claims the opcodes of instructions 0 to 77; 1023 marks an absent one.
constexpr unsigned CLAIMED_INSTRUCTIONS = 78;
constexpr unsigned NO_INSTRUCTION = 1023;

constexpr unsigned WORDS = DEVDB_LORIX2_WORDS;
constexpr unsigned IMAGE_BYTES = DEVDB_LORIX2_IMAGE_BYTES;
constexpr unsigned WORD_BITS = 64;
constexpr unsigned WORD_BYTES = 8;
// Addresses count 64-bit words, not bytes: read_back loads the word number, so 15 bits reach words
// 0 to 32,767.
constexpr unsigned ADDRESS_BITS = 15;
// The done bit: bit 30 of word 0, bit 6 of byte 3.
constexpr unsigned DONE_BYTE = 3;
constexpr unsigned char DONE_MASK = 0x40;
// Reads: 128 words (1 KiB) per read loop.
constexpr unsigned CHUNK_WORDS = 128;
// 128 words of 8 bytes make 1,024 bytes, the size of the per-device read and expected buffers.
constexpr unsigned CHUNK_BYTES = CHUNK_WORDS * WORD_BYTES;
// Status: bit 2 busy, bits 0 and 1 failure; one read per 10 µs.
constexpr unsigned STATUS_BITS = 3;
constexpr unsigned SILICON_ID_BITS = 32;
// A bit index for get_bit, not a mask.
constexpr unsigned STATUS_BUSY = 2;
constexpr unsigned STATUS_POLL_US = 10;
// 20 seconds; at one read per 10 µs poll_status makes at most 2,000,000 reads for an erase.
constexpr unsigned ERASE_BUDGET_US = 20000000;
// Waits, µs.
constexpr unsigned ISP_ENTRY_WAIT_US = 1000;
constexpr unsigned WORD_WAIT_US = 500;
constexpr unsigned ADDRESS_WAIT_US = 100;
constexpr unsigned EXIT_WAIT_US = 1000;
// Idle clocks that let the configuration start.
constexpr unsigned START_CONFIG_CLOCKS = 256;
// Program flushes for 64 of every 1,024 words (n AND FLUSH_MASK = 0).
constexpr unsigned FLUSH_MASK = 0x3C0;

// The accepted silicon ids; the first needs re-addressing at every chunk.
const char* const REV_C_SILICON_ID = "A9800";
// Matched against the text that silicon_id_text builds, so an entry needs three characters
// followed by two upper-case hex digits.
const char* const SILICON_IDS[] = {REV_C_SILICON_ID, "A9801"};

// Byte 3, 2 and 1 of the register as characters, byte 0 as two hex digits.
std::string silicon_id_text(const PGM_BIT_ARRAY& bits)
{
    // Example: 0x41393800 gives 'A', '9' and '8' from bytes 3 to 1 and "00" from byte 0, hence
    // "A9800".
    const unsigned value = bits.get_data_in_dword(0, 32);
    std::string text;
    for (int shift = 24; shift >= 8; shift -= 8)
        text += char((value >> shift) & 0xFF);
    return text + VORDAN::fmt_sprintf("%02X", value & 0xFF);
}

void debug_line(const std::string& text)
{
    // The text goes through "%s", so a percent sign inside it is not taken as a format.
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text.c_str());
}

// One register per chain element, with the scan list that points at them
// (only the active elements' entries are shifted).
struct REGISTERS {
    // scan holds the addresses of the elements of bits, so bits must keep its size once this has
    // run; the callers only change the contents of the registers.
    REGISTERS(size_t n, unsigned n_bits) : bits(n, PGM_BIT_ARRAY(n_bits)), scan(n, nullptr)
    {
        for (size_t i = 0; i < n; ++i)
            scan[i] = &bits[i];
    }
    std::vector<PGM_BIT_ARRAY> bits;
    std::vector<const PGM_BIT_ARRAY*> scan;
};

// The register images of a read over the range (every element, or the one at
// position `index`): `n_bits` for an active element, 1 bit for the others;
// entries outside the range stay null.
template <class GET>
std::vector<PGM_BIT_ARRAY*> range_registers(const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                            const PGME_ALG_OP_MASK* entries, unsigned index, unsigned n_bits,
                                            GET get)
{
    // Indexed by chain order like the chain itself, whereas entries is indexed by tap position;
    // the two indices must not be mixed.
    std::vector<PGM_BIT_ARRAY*> arrays(chain.size(), nullptr);
    for (size_t i = 0; i < chain.size(); ++i) {
        const unsigned tap = chain[i]->get_tap_position();
        if (tap >= chain.size() || (index != ALL && tap != index))
            continue;
        // The register belongs to the element, so the scan result lands there and the callers
        // fetch it back through the same getter.
        PGM_BIT_ARRAY& bits = get(chain[i]);
        // Replacing the register drops the previous value and sets the scan length. A device in
        // bypass contributes a single bit to a JTAG data scan, which is why the inactive ones get
        // 1.
        bits = PGM_BIT_ARRAY(entries[tap].active() ? n_bits : 1);
        arrays[i] = &bits;
    }
    return arrays;
}

} // namespace

void pgme_cpld_copy_data(const PGM_CHAIN_ELEMENT* element, size_t offset, unsigned char* out, size_t bytes)
{
    const PGMIO_BITFIELD* data = element ? element->get_bitfield() : nullptr;
    // Zero for a null element, an element without data, or data without a base address; all three
    // then yield only 0xFF.
    const size_t have = data && data->get_base_address() ? data->get_n_bytes() : 0;
    // The test of offset comes first because have - offset is unsigned and would wrap. Example: 10
    // bytes of data, offset 8 and a request for 8 bytes copy 2 bytes, and the memset below adds 6
    // bytes of 0xFF.
    const size_t n = offset < have ? std::min(bytes, have - offset) : 0;
    if (n)
        std::memcpy(out, data->get_base_address() + offset, n);
    std::memset(out + n, 0xFF, bytes - n);
}

PGME_CPLD_BUFFERS::PGME_CPLD_BUFFERS(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_ALG_OP_MASK* entries,
                                     size_t bytes, unsigned char fill)
    : data(chain.size()), ptr(chain.size(), nullptr)
{
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        const unsigned tap = element->get_tap_position();
        // A position outside the chain has no slot in data, ptr or the entries, so such an element
        // is passed over here as in the other loops.
        if (tap >= chain.size())
            continue;
        data[tap].assign(entries[tap].active() ? bytes : 1, fill);
        // Taken after assign, which may reallocate; resizing data[tap] later would leave this
        // pointer dangling.
        ptr[tap] = data[tap].data();
    }
}

void PGME_CPLD_BUFFERS::clear(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_ALG_OP_MASK* entries)
{
    // Goes by the active flags of this moment and keeps the buffer sizes, so the selection should
    // be the one the buffers were made with.
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        const unsigned tap = element->get_tap_position();
        if (tap < chain.size() && entries[tap].active())
            std::fill(data[tap].begin(), data[tap].end(), 0);
    }
}

bool pgme_cpld_compare(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_ALG_OP_MASK* entries,
                       unsigned char* const* read, unsigned char* const* expected, unsigned bytes,
                       bool blank_check)
{
    // A mismatch clears this and the loop goes on, so one call reports every device that differs
    // and not just the first.
    bool same = true;
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= chain.size() || !entries[tap].active())
            continue;
        if (std::memcmp(read[tap], expected[tap], bytes) != 0) {
            const char* label = blank_check ? "Blank-Check" : "Verify";
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE(label, int(tap + 1)));
            same = false;
        }
    }
    return same;
}

// The order of the blocks matters: the program block writes the flags that the blank-check and
// verify blocks then read to choose between their two variants. As untouched flags keep their
// value, a program step selected in an earlier call still steers a later call whose mask holds
// only verify.
void pgme_cpld_set_step_flags(PGME_ALG_OP_MASK& entry, bool selected, unsigned m)
{
    // Writes `selected` rather than true, so addressing one device also takes the requested step
    // flags away from the others.
    auto mark = [&](unsigned flag) { entry.set_flag(flag, selected); };
    mark(PGME_CPLD_FLAG_SELECTED_1);
    mark(PGME_CPLD_FLAG_SELECTED_2);
    // Being addressed is not enough: an element whose operation mask has none of the step's bits
    // stays inactive, although its two SELECTED flags are set.
    entry.set_active(selected && m != 0);
    if (m & PGM_OP_PROGRAM) {
        mark(PGME_CPLD_FLAG_PROGRAM_STEP);
        mark(PGME_CPLD_FLAG_PROGRAM_PLANNED);
    }
    if (m & PGM_OP_BLANK_CHECK)
        mark(entry.get_flag(PGME_CPLD_FLAG_PROGRAM_STEP) ? PGME_CPLD_FLAG_BLANK_AFTER_PROGRAM
                                                       : PGME_CPLD_FLAG_BLANK_CHECK);
    if (m & PGM_OP_VERIFY) {
        // Example: m with program and verify on a selected element sets PROGRAM_PLANNED above, so
        // VERIFY_AFTER_PROGRAM and VERIFY_PROGRAMMED are set here; with verify alone and no
        // earlier program it is VERIFY and VERIFY_ONLY.
        const bool planned = entry.get_flag(PGME_CPLD_FLAG_PROGRAM_PLANNED);
        mark(planned ? PGME_CPLD_FLAG_VERIFY_AFTER_PROGRAM : PGME_CPLD_FLAG_VERIFY);
        mark(planned ? PGME_CPLD_FLAG_VERIFY_PROGRAMMED : PGME_CPLD_FLAG_VERIFY_ONLY);
    }
    if (m & PGM_OP_EXAMINE)
        mark(PGME_CPLD_FLAG_EXAMINE);
    if (m & PGM_OP_SECURE)
        mark(PGME_CPLD_FLAG_SECURE);
}

bool pgme_cpld_select_devices(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGME_FAMILY_MASK& families,
                              PGME_ALG_OP_MASK* entries, PGME_JTAG_CHAIN* shifter, unsigned padding_index,
                              unsigned index, unsigned mask, unsigned& n_active, unsigned& active_device)
{
    // Only a selection of the whole chain recounts; picking a single index keeps the count of the
    // last full selection.
    if (index == DEFAULT_STATE)
        n_active = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        // Entries of skipped elements are not written, so they keep whatever flags and active
        // state they had.
        if (!pgme_in_families(element, families, chain.size()) || element->get_operation_mask() == 0)
            continue;
        const unsigned tap = element->get_tap_position();
        const bool selected = index == DEFAULT_STATE || index == tap;
        // With a single index the other elements are visited too, with selected false, which turns
        // their active flag off.
        pgme_cpld_set_step_flags(entries[tap], selected, element->get_operation_mask() & mask);
        // Counts by the element's own operation mask, not by `mask`, so an element can be counted
        // here and still be inactive for the step.
        if (index == DEFAULT_STATE)
            ++n_active;
    }
    shifter->set_padding(padding_index);
    // Comes after the loop, so that the shifter is given the entries with the new selection.
    shifter->set_mask(entries);
    active_device = index;
    // The range test guards the lookup in entries. False means that the addressed device takes no
    // part in this step.
    return index == DEFAULT_STATE || (index < chain.size() && entries[index].active());
}

PGME_CPLD_ALGORITHM::PGME_CPLD_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                         TAPX_CHAIN* tapx_chain, bool quiet)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "CPLD",
                          "JTAG ISP multi-device CPLD programming algorithm", "1.0", quiet)
{
    // The shifter and the family mask must be in place before reset_flags, because the selection
    // it runs uses both.
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_LORIX2);
    reset_flags();
}

// Rewrites the active flags in m_op_mask that scans, locks and result loops go by, so each
// operation calls it before it collects opens or sizes buffers.
bool PGME_CPLD_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    return pgme_cpld_select_devices(*m_device_chain, *m_family_mask, m_op_mask, m_jtag_chain, index, index, op_mask,
                                    m_n_active, m_active_device);
}

void PGME_CPLD_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

// These three do not touch the devices: they answer false or 0 for any index.
bool PGME_CPLD_ALGORITHM::read_user_code(unsigned) { return false; }
unsigned PGME_CPLD_ALGORITHM::secure(unsigned) { return 0; }
unsigned PGME_CPLD_ALGORITHM::status(unsigned) { return 0; }

unsigned pgme_cpld_active_opens(PGME_ALGORITHM& algorithm, TAPX_OPEN** handles)
{
    // Closed by unlock: no open to give, and the caller's array may be a
    // single slot.
    if (!algorithm.get_open_ids())
        return 0;
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *algorithm.device_chain();
    const PGME_ALG_OP_MASK* entries = algorithm.get_op_mask();
    // Advances only for active elements, so the handles are packed without gaps: with positions 0
    // and 2 active, position 2 lands in handles[1].
    unsigned k = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= chain.size() || !entries[tap].active())
            continue;
        const unsigned slot = algorithm.get_id_index(tap);
        // An active device without an open is stored as null and still counted, which makes
        // pgme_cpld_lock_opens fail instead of leaving the device out unnoticed.
        handles[k++] = slot < algorithm.get_n_open() ? algorithm.get_open_ids()[slot] : nullptr;
    }
    return k;
}

bool pgme_cpld_lock_opens(TAPX_OPEN* const* handles, unsigned count)
{
    // The server locks per open: the first open's lock carries the queue, and
    // the others of the scans are locked beside it.
    for (unsigned k = 0; k < count; ++k) {
        if (!handles[k] || pgme_posted_error(tapx_lock(handles[k], LOCK_MS, TAPX_PACK_MERGE))) {
            // Rolls back in reverse order. If the open at index 2 fails, k-- yields 1 and then 0,
            // so only the opens already locked are released.
            while (k-- > 0)
                tapx_unlock(handles[k]);
            return false;
        }
    }
    // Nothing to lock counts as a failure, so callers may use handles[0] after success.
    return count != 0;
}

bool pgme_cpld_unlock_opens(TAPX_OPEN* const* handles, unsigned count)
{
    // An empty list or a null first handle gives false. With count 3 the loop below takes index 2
    // and then 1, leaving index 0 to the return statement.
    bool ok = count != 0 && handles[0];
    // The later opens first, so that the first one's unlock flushes last.
    for (unsigned k = count; k-- > 1;)
        if (handles[k] && pgme_posted_error(tapx_unlock(handles[k])))
            ok = false;
    return ok && !pgme_posted_error(tapx_unlock(handles[0]));
}

bool PGME_CPLD_ALGORITHM::get_lock(TAPX_OPEN** handles)
{
    const unsigned count = pgme_cpld_active_opens(*this, handles);
    return lock_opens(handles, count);
}

// Keeps the caller's array by pointer, not by copy, so the array must neither move nor be freed
// until unlock_first. The members are written only on success; a null m_locked means no lock is
// held through this object.
bool PGME_CPLD_ALGORITHM::lock_opens(TAPX_OPEN** handles, unsigned count)
{
    if (!pgme_cpld_lock_opens(handles, count))
        return false;
    m_locked = handles;
    m_n_locked = count;
    return true;
}

// `first` must be the head of the array given to lock_opens. The record is dropped whatever the
// outcome, so a second call for the same lock returns false.
bool PGME_CPLD_ALGORITHM::unlock_first(TAPX_OPEN* first)
{
    const bool ok = first && m_locked && m_locked[0] == first && pgme_cpld_unlock_opens(m_locked, m_n_locked);
    m_n_locked = 0;
    m_locked = nullptr;
    return ok;
}

bool PGME_CPLD_ALGORITHM::delay(unsigned us, TAPX_OPEN* handle)
{
    // pgme_posted_error is true for a failed call, hence the negation.
    return !pgme_posted_error(tapx_delay(handle, us));
}

bool PGME_CPLD_ALGORITHM::compare(unsigned char** read, unsigned char** expected, unsigned bytes, bool blank_check)
{
    return pgme_cpld_compare(*m_device_chain, m_op_mask, read, expected, bytes, blank_check);
}

// Runs in a fixed order: select, claim the opcodes, lock the opens, enter ISP, wait, then check
// the id codes and silicon ids. On success the devices stay open for the later steps, which use
// m_open_ids; on failure unlock(true) runs before the return.
bool PGME_CPLD_ALGORITHM::init(unsigned index)
{
    set_active_device(index, ALL);
    std::vector<unsigned> opcodes;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        for (unsigned i = 0; i < CLAIMED_INSTRUCTIONS; ++i) {
            const PGM_BIT_ARRAY* bits = element->instr(i);
            // Reads at most 10 bits, or the whole register if it is shorter. An instruction
            // without bits gets the absent value and is not claimed.
            const unsigned opcode = bits ? bits->get_data_in_dword(0, std::min(10u, bits->n_bits())) : NO_INSTRUCTION;
            if (opcode != NO_INSTRUCTION)
                opcodes.push_back(opcode);
        }
        // The opcodes are taken from the first active element alone.
        break;
    }
    if (!lock(opcodes.data(), unsigned(opcodes.size()), TAPX_PACK_QUEUE)) {
        unlock(true);
        return false;
    }
    TAPX_OPEN* first = m_n_open ? m_open_ids[0] : nullptr;
    // All the opens are locked here, not just those of the active elements that get_lock would
    // collect.
    bool ok = first && lock_opens(m_open_ids, m_n_open);
    // Remembers that an unlock is due, since ok may turn false in the steps that follow.
    const bool locked = ok;
    ok = ok && load_instruction(INSTR_ISP_ENABLE, IDLE_16, nullptr);
    ok = ok && delay(ISP_ENTRY_WAIT_US, first);
    // The id code read and the silicon id read must both reach this number, so one device that
    // does not answer or is not accepted fails init.
    const unsigned n = n_active(ALL, false, false, ALL);
    ok = ok && read_id_code(ALL, true, true) == n;
    ok = ok && read_silicon_id(ALL) == n;
    if (locked)
        ok = unlock_first(first) && ok;
    // unlock_first stands on the left above so that it runs even after a failure; only then are
    // the devices closed.
    if (!ok)
        unlock(true);
    return ok;
}

// Scans the ids of the range in one pass, then checks them one by one. A single unknown id returns
// 0, even if devices before it were accepted, so a caller comparing with the number of active
// devices sees a failure.
unsigned PGME_CPLD_ALGORITHM::read_silicon_id(unsigned index)
{
    set_active_device(index, ALL);
    const std::vector<PGM_BIT_ARRAY*> arrays =
        range_registers(*m_device_chain, m_op_mask, index, SILICON_ID_BITS,
                        [](PGM_CHAIN_ELEMENT* e) -> PGM_BIT_ARRAY& { return e->get_silicon_id_bits(); });
    TAPX_OPEN* first = m_n_open ? m_open_ids[0] : nullptr;
    // The flush completes the queued scan; the element registers may only be evaluated after it.
    if (!load_instruction(INSTR_SILICON_ID, IDLE_16, nullptr) ||
        !m_jtag_chain->read_dr(arrays, false, 0, m_open_ids, 1) || pgme_posted_error(tapx_flush(first)))
        return 0;
    unsigned count = 0;
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        // A null array is outside the range and an inactive element holds just one bit, so neither
        // has an id to check.
        if (!arrays[i] || !m_op_mask[tap].active())
            continue;
        const std::string text = silicon_id_text(element->get_silicon_id_bits());
        if (std::find(std::begin(SILICON_IDS), std::end(SILICON_IDS), text) == std::end(SILICON_IDS)) {
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
            return 0;
        }
        pgme_post_msg(MSG_PGME::I::DISPLAY_SIID(int(tap + 1), text));
        ++count;
        // Set once and not cleared again: a single "A9800" device makes read_back re-address every
        // chunk for the whole chain.
        if (!m_rev_c && text == REV_C_SILICON_ID) {
            debug_line(VORDAN::fmt_sprintf("%s - using rev C algorithm", get_name()));
            m_rev_c = true;
        }
    }
    return count;
}

// Loads the status instruction once and then repeats only the data scan. Ends with true when no
// device is busy or failed, and with false on a failed call, a failure bit, or a budget that runs
// out.
bool PGME_CPLD_ALGORITHM::poll_status(unsigned budget_us, TAPX_OPEN** handles, unsigned index)
{
    if (!handles)
        handles = m_open_ids;
    // Rounds up and makes at least one read: 25 µs gives 3 attempts, 0 gives 1. The scans take
    // time as well, so the real wait can exceed the budget.
    const unsigned attempts = std::max(1u, (budget_us + STATUS_POLL_US - 1) / STATUS_POLL_US);
    const std::vector<PGM_BIT_ARRAY*> arrays =
        range_registers(*m_device_chain, m_op_mask, index, STATUS_BITS,
                        [](PGM_CHAIN_ELEMENT* e) -> PGM_BIT_ARRAY& { return e->get_status_bits(); });
    if (!load_instruction(INSTR_STATUS, IDLE_16, nullptr))
        return false;
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        // The pause comes before the read, so even the first attempt gives the devices 10 µs.
        bool ok = !pgme_posted_error(tapx_delay(handles[0], STATUS_POLL_US));
        ok = ok && m_jtag_chain->read_dr(arrays, false, 0, handles, 0);
        ok = ok && !pgme_posted_error(tapx_flush(handles[0]));
        if (!ok)
            return false;
        bool busy = false;
        // Stops at the first busy device. Failure bits count only on a device that is not busy, so
        // a failure further down the chain may show up only in a later attempt.
        for (size_t i = 0; i < m_device_chain->size() && !busy; ++i) {
            const unsigned tap = (*m_device_chain)[i]->get_tap_position();
            if (!arrays[i] || !m_op_mask[tap].active())
                continue;
            const PGM_BIT_ARRAY& bits = (*m_device_chain)[i]->get_status_bits();
            if (bits.get_bit(STATUS_BUSY))
                busy = true;
            else if (bits.get_bit(0) || bits.get_bit(1))
                return false;
        }
        // Getting here without busy means that each active device of the range was seen ready with
        // both failure bits clear.
        if (!busy)
            return true;
    }
    return false;
}

bool PGME_CPLD_ALGORITHM::erase(unsigned index)
{
    pgme_announce_step(m_programmer, index, [] { return MSG_PGME::I::PERFORMING_ERASE("LORIX2"); },
                       [](int device) { return MSG_PGME::I::PERFORMING_ERASE_ON_DEVICE(device); });
    // The mask includes program, so a device marked only for programming is erased too.
    set_active_device(index, PGM_OP_ERASE | PGM_OP_PROGRAM);
    // At least one slot, so that handles[0] exists even when no device is open.
    std::vector<TAPX_OPEN*> handles(std::max(1u, m_n_open), nullptr);
    bool ok = get_lock(handles.data());
    const bool locked = ok;
    ok = ok && load_instruction(INSTR_ERASE, IDLE_16, nullptr);
    // Pushes the erase instruction out before polling starts.
    ok = ok && !pgme_posted_error(tapx_flush(handles[0]));
    // ALL is enough although one index may be addressed: the selection above already made the
    // other elements inactive, and they supply their single bypass bit.
    ok = ok && poll_status(ERASE_BUDGET_US, handles.data(), ALL);
    if (locked)
        ok = unlock_first(handles[0]) && ok;
    if (!ok)
        unlock(true);
    return ok;
}

// The common start of program, read_back and program_done_words. It can return false with `locked`
// true, when the lock worked but the mode instruction did not, so callers must decide on the
// unlock by `locked` and not by the result.
bool PGME_CPLD_ALGORITHM::enter_array_step(unsigned index, unsigned operation, std::vector<TAPX_OPEN*>& handles,
                                           bool& locked)
{
    set_active_device(index, operation);
    // Must precede get_lock, because the lock keeps a pointer into this vector; reassigning it
    // later would invalidate that pointer.
    handles.assign(std::max(1u, m_n_open), nullptr);
    locked = get_lock(handles.data());
    return locked && load_instruction(INSTR_MODE, IDLE_16, nullptr);
}

// Writes the array word by word to all active devices in parallel, then makes one status read. An
// error or a user stop closes the devices and returns 0. The success flag it leaves in
// m_programmed decides whether end writes the done word.
unsigned PGME_CPLD_ALGORITHM::program(unsigned index)
{
    pgme_announce_step(m_programmer, index, [] { return MSG_PGME::I::PERFORMING_PROGRAM(); },
                       [](int device) { return MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(device); });
    std::vector<TAPX_OPEN*> handles;
    bool locked = false;
    bool ok = enter_array_step(index, PGM_OP_PROGRAM, handles, locked);
    REGISTERS data(m_device_chain->size(), WORD_BITS);
    std::vector<PGM_BIT_ARRAY>& words = data.bits;
    const std::vector<const PGM_BIT_ARRAY*>& scan = data.scan;
    bool stopped = false;
    unsigned w = 0;
    for (; ok && w < WORDS; ++w) {
        // A stop only leaves the loop; the flush and unlock below still run, and `stopped` then
        // turns the result into a failure.
        if (m_programmer && m_programmer->get_user_stop()) {
            stopped = true;
            break;
        }
        // A device whose data is shorter than the array gets 0xFF words for the rest, so devices
        // with different amounts of data can share the loop.
        for (size_t i = 0; i < m_device_chain->size(); ++i)
            if (m_op_mask[(*m_device_chain)[i]->get_tap_position()].active())
                pgme_cpld_copy_data((*m_device_chain)[i], size_t(w) * WORD_BYTES, words[i].set_data(), WORD_BYTES);
        // The first word is shifted in under the data-load instruction, and the program
        // instruction follows it. The later words need only the data scan, as the program
        // instruction stays loaded.
        if (w == 0) {
            ok = load_instruction(INSTR_DATA_LOAD, IDLE_16, nullptr) &&
                 m_jtag_chain->load_dr(scan, 0, handles.data(), 1) &&
                 load_instruction(INSTR_PROGRAM, IDLE_16, nullptr);
        } else {
            ok = m_jtag_chain->load_dr(scan, 0, handles.data(), 1);
        }
        // The wait stands on the left, so it is issued even if the load failed.
        ok = delay(WORD_WAIT_US, handles[0]) && ok;
        const unsigned n = w + 1;
        // n = 1 to 63 flushes after every word, 64 to 1,023 leaves the words queued, and 1,024 to
        // 1,087 flushes again.
        if ((n & FLUSH_MASK) == 0)
            ok = !pgme_posted_error(tapx_flush(handles[0])) && ok;
        if (m_programmer)
            m_programmer->set_percent_complete(n * 100 / WORDS);
    }
    // Sends the words still queued since the last flush; the status read below has to come after
    // them.
    if (locked)
        ok = !pgme_posted_error(tapx_flush(handles[0])) && ok;
    // A budget of 0 means exactly one read: a device still busy now counts as failed.
    ok = ok && !stopped && w == WORDS && poll_status(0, handles.data(), ALL);
    if (locked)
        ok = unlock_first(handles[0]) && ok;
    if (!ok) {
        unlock(true);
        // Keeps end from writing the done word onto an incomplete image.
        m_programmed = false;
        return 0;
    }
    m_programmed = true;
    return n_active(PGM_OP_PROGRAM, false, false, ALL);
}

unsigned PGME_CPLD_ALGORITHM::read_back(unsigned index, READ_KIND kind)
{
    // Indexed by READ_KIND, so the order must follow that enum: examine, blank check, verify.
    static const unsigned OPERATION[] = {PGM_OP_EXAMINE, PGM_OP_BLANK_CHECK, PGM_OP_VERIFY};
    const unsigned operation = OPERATION[kind];
    std::vector<TAPX_OPEN*> handles;
    bool locked = false;
    bool ok = enter_array_step(index, operation, handles, locked);
    const size_t n_elements = m_device_chain->size();
    // Per tap position: the chunk read, what it should hold, the examined image.
    PGME_CPLD_BUFFERS read(*m_device_chain, m_op_mask, CHUNK_BYTES);
    // A blank check compares with this 0xFF fill unchanged; a verify overwrites it for each chunk.
    PGME_CPLD_BUFFERS expected(*m_device_chain, m_op_mask, CHUNK_BYTES, 0xFF);
    std::vector<std::vector<unsigned char>> image(n_elements);
    std::vector<const PGM_CHAIN_ELEMENT*> active;
    // Collected after enter_array_step, whose selection also decided the buffer sizes above; the
    // selection must not change until the loop is done.
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= n_elements || !m_op_mask[tap].active())
            continue;
        active.push_back(element);
        if (kind == READ_EXAMINE)
            image[tap].assign(IMAGE_BYTES, 0);
    }

    REGISTERS address(n_elements, ADDRESS_BITS);
    std::vector<PGM_BIT_ARRAY>& addresses = address.bits;
    const std::vector<const PGM_BIT_ARRAY*>& address_scan = address.scan;
    unsigned w = 0;
    // Each pass handles a full chunk of 128 words, so WORDS has to be a multiple of CHUNK_WORDS
    // and IMAGE_BYTES has to cover WORDS * 8 bytes, or the last copy would run past the image.
    while (ok && w < WORDS) {
        if (m_programmer && m_programmer->get_user_stop()) {
            ok = false;
            break;
        }
        // Usually the address is loaded once and the following chunks read on from where the last
        // one ended. With m_rev_c set, the start word is loaded again each time: 0, 128, 256 and
        // so on.
        if (w == 0 || m_rev_c) {
            for (PGM_BIT_ARRAY& a : addresses)
                a.set_data_in_dword(0, ADDRESS_BITS, w);
            ok = load_instruction(INSTR_ADDRESS, IDLE_16, nullptr) &&
                 m_jtag_chain->load_dr(address_scan, 0, handles.data(), 1) &&
                 load_instruction(m_read_instruction, IDLE_16, nullptr) && delay(ADDRESS_WAIT_US, handles[0]);
            if (!ok)
                break;
        }
        if (kind == READ_VERIFY) {
            for (const PGM_CHAIN_ELEMENT* element : active) {
                const unsigned tap = element->get_tap_position();
                // The data is fetched anew for each chunk, so clearing the done bit in word 0
                // (0xFF becomes 0xBF in byte 3) does not touch the element's own data.
                pgme_cpld_copy_data(element, size_t(w) * WORD_BYTES, expected.ptr[tap], CHUNK_BYTES);
                // A device programmed and finished earlier holds its done bit
                // programmed; one this object programs holds it until end.
                if (w == 0 && !m_op_mask[tap].get_flag(PGME_CPLD_FLAG_PROGRAM_PLANNED))
                    expected.ptr[tap][DONE_BYTE] &= uint8_t(~DONE_MASK);
            }
        }
        read.clear(*m_device_chain, m_op_mask);
        ok = m_jtag_chain->read_dr_loop(read.ptr.data(), WORD_BITS, handles.data(), CHUNK_WORDS, 0);
        if (!ok)
            break;
        if (kind == READ_EXAMINE) {
            for (const PGM_CHAIN_ELEMENT* element : active) {
                const unsigned tap = element->get_tap_position();
                // Word 128 starts at byte 1,024 of the image, so the chunks join without gaps.
                std::memcpy(image[tap].data() + size_t(w) * WORD_BYTES, read.ptr[tap], CHUNK_BYTES);
            }
        } else {
            // A mismatch ends the loop after this chunk, when all devices that differ in it have
            // been reported; later chunks are not read.
            ok = compare(read.ptr.data(), expected.ptr.data(), CHUNK_BYTES, kind == READ_BLANK_CHECK);
        }
        w += CHUNK_WORDS;
        if (m_programmer)
            m_programmer->set_percent_complete(w * 100 / WORDS);
    }
    if (locked)
        ok = unlock_first(handles[0]) && ok;

    // The images are handed over only after the whole array was read and the unlock succeeded, so
    // a failed read leaves the elements' data as it was.
    if (ok && kind == READ_EXAMINE) {
        for (const PGM_CHAIN_ELEMENT* element : active) {
            PGM_CHAIN_ELEMENT* target = const_cast<PGM_CHAIN_ELEMENT*>(element);
            std::vector<unsigned char>& bytes = image[element->get_tap_position()];
            // Sets the done bit to 1, its erased value, whether or not the device was finished;
            // the examined image therefore does not carry that state.
            bytes[DONE_BYTE] |= DONE_MASK;
            const std::vector<PGMIO_PCF_FILE_INFO>* records =
                element->get_device() ? pgmio_find_pcf_entry(element->get_device()->get_pcf_name()) : nullptr;
            // A missing device, a missing record and an empty list all give 0, which is rejected
            // below.
            const uint64_t bits = records && !records->empty() ? records->front().get_device_bit_count() : 0;
            // The image holds the whole array; a record that asks for more (or
            // none) cannot be served from it.
            if (bits == 0 || bits > uint64_t(IMAGE_BYTES) * 8) {
                MSG_INTERNAL_ERROR::report("bit_count <= image_bits", "PGME", __FILE__, __LINE__);
                ok = false;
                break;
            }
            auto* data = new PGMIO_BITFIELD("Programmer", 0);
            // The length is in bits and comes from the record, so it can be shorter than the image
            // that was read.
            data->set_data(bytes.data(), unsigned(bits));
            target->set_bitfield(data);
        }
    }
    if (!ok) {
        unlock(true);
        return 0;
    }
    return n_active(operation, false, false, ALL);
}

unsigned PGME_CPLD_ALGORITHM::exam(unsigned index)
{
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_EXAMINE(); },
                  [](int device) { return MSG_PGME::I::PERFORMING_EXAMINE_ON_DEVICE(device); });
    return read_back(index, READ_EXAMINE);
}

unsigned PGME_CPLD_ALGORITHM::blank_check(unsigned index)
{
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_BLANK_CHECK(); },
                  [](int device) { return MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(device); });
    return read_back(index, READ_BLANK_CHECK);
}

unsigned PGME_CPLD_ALGORITHM::verify(unsigned index)
{
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_VERIFY(""); },
                  [](int device) { return MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE("", device); });
    // A verify can only withdraw m_programmed, not set it: after a failed one, end skips the done
    // word, while a verify without a preceding program leaves the flag false.
    const unsigned count = read_back(index, READ_VERIFY);
    if (m_programmed)
        m_programmed = count != 0;
    return count;
}

// Programs word 0 once more with the done bit cleared, using the same instruction sequence as the
// first word in program. `initiate` is only ever raised here, so the caller must start it at
// false.
bool PGME_CPLD_ALGORITHM::program_done_words(unsigned index, bool& initiate)
{
    std::vector<TAPX_OPEN*> handles;
    bool locked = false;
    bool ok = enter_array_step(index, PGM_OP_PROGRAM, handles, locked);
    REGISTERS data(m_device_chain->size(), WORD_BITS);
    std::vector<PGM_BIT_ARRAY>& words = data.bits;
    const std::vector<const PGM_BIT_ARRAY*>& scan = data.scan;
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        if (!m_op_mask[element->get_tap_position()].active())
            continue;
        // Starts from the same data as program did, so the done bit is the only bit this step
        // adds.
        pgme_cpld_copy_data(element, 0, words[i].set_data(), WORD_BYTES);
        // A programmed cell reads 0: byte 3 goes from 0xFF to 0xBF, for instance.
        words[i].set_data()[DONE_BYTE] &= uint8_t(~DONE_MASK);
        // One active element asking for it is enough to start configuration for the selection.
        initiate = initiate || element->get_initiate_configuration_option();
    }
    ok = ok && load_instruction(INSTR_DATA_LOAD, IDLE_16, nullptr);
    ok = ok && !pgme_posted_error(tapx_flush(handles[0]));
    ok = ok && m_jtag_chain->load_dr(scan, 0, handles.data(), 1);
    ok = ok && load_instruction(INSTR_PROGRAM, IDLE_16, nullptr);
    ok = ok && delay(WORD_WAIT_US, handles[0]);
    ok = ok && !pgme_posted_error(tapx_flush(handles[0]));
    if (locked)
        ok = unlock_first(handles[0]) && ok;
    return ok;
}

bool PGME_CPLD_ALGORITHM::leave_isp(bool initiate)
{
    TAPX_OPEN* first = m_n_open ? m_open_ids[0] : nullptr;
    // Without the lock no exit instruction is sent; if there is an open, the exit wait is still
    // issued before reporting failure.
    if (!first || !lock_opens(m_open_ids, m_n_open)) {
        if (first)
            delay(EXIT_WAIT_US, first);
        return false;
    }
    // The start instruction may only follow a successful ISP exit, and the idle clocks after it
    // are what let the configuration begin.
    bool ok = load_instruction(INSTR_ISP_EXIT, IDLE_16, nullptr);
    if (ok && initiate)
        ok = load_instruction(INSTR_START_CONFIG, IDLE_16, nullptr) &&
             !pgme_posted_error(tapx_run_test_idle(first, START_CONFIG_CLOCKS));
    // Flush and wait stand on the left so that they run after a failed load too, ahead of the
    // unlock.
    ok = !pgme_posted_error(tapx_flush(first)) && ok;
    ok = delay(EXIT_WAIT_US, first) && ok;
    return unlock_first(first) && ok;
}

// Closes the session: done word if programming succeeded, then ISP exit, then release of the
// devices. Without a completed program `initiate` stays false, so a run that only reads does not
// start configuration.
bool PGME_CPLD_ALGORITHM::end(unsigned index)
{
    bool ok = true;
    bool initiate = false;
    if (m_programmed) {
        ok = program_done_words(index, initiate);
        // program_done_words narrowed the selection to the devices being programmed; the ISP exit
        // has to address the wider one again.
        set_active_device(index, ALL);
        if (!ok && m_n_open)
            delay(EXIT_WAIT_US, m_open_ids[0]);
    } else {
        set_active_device(index, ALL);
    }
    // After a failed done word the exit instruction is skipped, and only the wait above has been
    // issued.
    if (ok)
        ok = leave_isp(initiate);
    // unlock(true) comes first so that the devices are released even after an earlier failure.
    return unlock(true) && ok;
}
