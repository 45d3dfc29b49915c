// KEDRA programming over one open of the whole chain, plain and behind the BRELL controller.
#include "pgme_brell_kedra_algorithm.h"

#include "devdb.h"
#include "pgm_debug.h"
#include "pgm_device_index.h"
#include "pgme_cpld_algorithm.h"
#include "pgme_kedra_algorithm.h"
#include "pgmio_bitfield.h"
#include "pgmio_pcf_file_info.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <cstring>

// Two kinds of index are in use: m_brell_kedra and m_finished are indexed by tap position,
// m_program and m_read by place in the device chain. All four get the chain's length, so a tap
// position has to be checked against that length before it serves as an index.
PGME_BRELL_KEDRA_ALGORITHM::PGME_BRELL_KEDRA_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                                       TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "BRELLAN KEDRA",
                          "JTAG ISP multi-device KEDRA/BRELLAN KEDRA programming algorithm", "1.0", false),
      m_brell_kedra(shifter->get_device_chain()->size(), 0), m_finished(shifter->get_device_chain()->size(), 0),
      m_program(shifter->get_device_chain()->size()), m_read(shifter->get_device_chain()->size())
{
    m_jtag_chain = shifter;
    // The family mask has to be set before reset_flags, because set_active_device dereferences it
    // for each element.
    set_family_mask(DEV_FAMILY_KEDRA);
    reset_flags();
}

PGME_BRELL_KEDRA_ALGORITHM::~PGME_BRELL_KEDRA_ALGORITHM()
{
    unlock_chain();
}

void PGME_BRELL_KEDRA_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE, true);
}

// Rebuilds the per-tap step flags from each element's operation mask, narrowed by `index` and
// `mask`, and counts the active ones. Elements outside the family lose their flags; those with no
// operation or with a tap position beyond the chain are passed over uncounted. Erase, program and
// read-back call it again for every sector or block, which brings back devices they had dropped in
// the one before.
bool PGME_BRELL_KEDRA_ALGORITHM::set_active_device(unsigned index, unsigned mask, bool all_kinds)
{
    const size_t size = m_device_chain->size();
    unsigned count = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= size)
            continue;
        if (!pgme_in_families(element, *m_family_mask, size)) {
            m_op_mask[tap].clear();
            continue;
        }
        if (element->get_operation_mask() == 0)
            continue;
        pgme_cpld_set_step_flags(m_op_mask[tap], index == DEFAULT_STATE || index == tap,
                                 element->get_operation_mask() & mask);
        count += m_op_mask[tap].active();
    }
    m_active_device = index;
    // Unless all kinds are wanted, one pass serves one kind of device. With a plain device at tap
    // 0 and one behind the controller at tap 1, m_brell_pass false turns tap 1 off and takes the
    // count from 2 to 1.
    if (count >= 1 && !all_kinds) {
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const unsigned tap = element->get_tap_position();
            if (tap >= size || !m_op_mask[tap].active())
                continue;
            const bool behind_controller = m_brell_kedra[tap] != 0;
            if (behind_controller != m_brell_pass) {
                m_op_mask[tap].set_active(false);
                --count;
            }
        }
    }
    // program and the read-backs return this count as their number of successful devices, so the
    // selection has to be renewed before they read it.
    m_n_active = count;
    return m_n_active != 0;
}

bool PGME_BRELL_KEDRA_ALGORITHM::unlock_chain()
{
    return pgme_release_open(m_chain_open);
}

namespace {

// Waits of the whole-chain open (ms): for the chain lock while opening, then
// for the lock of the open itself.
constexpr unsigned CHAIN_LOCK_WAIT_MS = 10000;
constexpr unsigned OPEN_LOCK_WAIT_MS = 1000;
constexpr unsigned RESET_CLOCKS = 5;
// Clocks of a raw data scan besides its shifts: Select-DR, Capture-DR,
// Update-DR, Run-Test/Idle and the entry into Shift-DR.
constexpr unsigned SCAN_OVERHEAD_CLOCKS = 5;

// Clocks are packed least significant bit first: clock 10 is bit 2 of byte 1. clock_bit reads with
// the same order.
void set_clock_bit(std::vector<unsigned char>& bits, size_t clock)
{
    bits[clock / 8] |= static_cast<unsigned char>(1u << (clock % 8));
}

bool clock_bit(const std::vector<unsigned char>& bits, size_t clock)
{
    return (bits[clock / 8] >> (clock % 8)) & 1;
}

} // namespace

// Opens the whole chain once; later calls find m_chain_open set and return at once. The chain lock
// is held just for the opening, and after that the open carries its own lock.
bool PGME_BRELL_KEDRA_ALGORITHM::open_chain()
{
    if (m_chain_open)
        return true;
    TAPX_ERROR error = tapx_lock_chain(m_chain, CHAIN_LOCK_WAIT_MS);
    if (error == 0) {
        error = tapx_open_entire_device_chain(m_chain, &m_chain_open, TAPX_CHAIN_JTAG, "Chainlens");
        // The chain is unlocked whether or not the open succeeded. The open's own error wins over
        // one from the unlocking.
        const TAPX_ERROR unlocked = tapx_unlock_chain(m_chain);
        if (error == 0)
            error = unlocked;
    }
    if (error == 0)
        error = tapx_lock(m_chain_open, OPEN_LOCK_WAIT_MS, TAPX_PACK_QUEUE);
    if (error == 0) {
        // Five ones, 0x1F, on TMS: five clocks with TMS high bring a JTAG TAP to Test-Logic-Reset
        // from any state, so the state left by an earlier user of the chain does not matter.
        std::vector<unsigned char> tms(1, static_cast<unsigned char>((1u << RESET_CLOCKS) - 1));
        error = tapx_any_sequence(m_chain_open, RESET_CLOCKS, nullptr, tms.data(), nullptr);
    }
    // A failure at any step releases a half-made open, so that the next call starts from the
    // beginning instead of taking it for a usable one.
    if (error != 0) {
        decode_error(error);
        pgme_release_open(m_chain_open);
        return false;
    }
    return true;
}

bool PGME_BRELL_KEDRA_ALGORITHM::run_test_idle(unsigned clocks)
{
    const TAPX_ERROR error = m_chain_open ? tapx_run_test_idle(m_chain_open, clocks) : TAPX_ERROR(0);
    if (!m_chain_open)
        MSG_INTERNAL_ERROR::report("m_chain_open", "PGME", __FILE__, __LINE__);
    else if (error != 0)
        decode_error(error);
    return m_chain_open && error == 0;
}

// Puts `count` data scans of `bits` bits into one raw TMS sequence and returns one capture per
// scan. The TAPs must stand in Run-Test/Idle with the instruction already loaded, and each scan
// ends there again, so the groups can follow one another without a gap.
bool PGME_BRELL_KEDRA_ALGORITHM::send_repeated_jtag_data(unsigned bits, unsigned count,
                                                         std::vector<PGM_BIT_ARRAY>& captures)
{
    captures.clear();
    if (!m_chain_open || bits == 0 || count == 0) {
        MSG_INTERNAL_ERROR::report("m_chain_open && bits > 0 && count > 0", "PGME", __FILE__, __LINE__);
        return false;
    }
    const size_t group = size_t(bits) + SCAN_OVERHEAD_CLOCKS;
    const size_t clocks = group * count;
    std::vector<unsigned char> tms((clocks + 7) / 8, 0);
    std::vector<unsigned char> tdo(tms.size(), 0);
    for (size_t k = 0; k < count; ++k) {
        // Ones on TMS for one scan: clock 0 enters Select-DR, clock bits + 2 is the last shift and
        // leaves for Exit1-DR, clock bits + 3 goes on to Update-DR. For 18 bits a group is 23
        // clocks with ones at 0, 20 and 21; the zero at clock 22 returns to Run-Test/Idle.
        set_clock_bit(tms, k * group);
        set_clock_bit(tms, k * group + bits + 2);
        set_clock_bit(tms, k * group + bits + 3);
    }
    TAPX_ERROR error = tapx_any_sequence(m_chain_open, unsigned(clocks), nullptr, tms.data(), tdo.data());
    // The open was locked with a packing queue, so the sequence is flushed before its captured
    // bits are taken apart.
    if (error == 0)
        error = tapx_flush(m_chain_open);
    if (error != 0) {
        decode_error(error);
        return false;
    }
    captures.assign(count, PGM_BIT_ARRAY(bits));
    // The first three clocks of a group only walk to Shift-DR, so bit i of scan k was sampled at
    // clock k * group + 3 + i. With 18 bits, bit 0 of the second scan is clock 26.
    for (size_t k = 0; k < count; ++k)
        for (unsigned i = 0; i < bits; ++i)
            captures[k].set_bit(i, clock_bit(tdo, k * group + 3 + i));
    return true;
}

using namespace pgme_kedra;

namespace {

constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned IDLE_16_CLOCKS = 16;
constexpr PGM_INSTR_NAME INSTR_ERASE_SETUP = DEVDB_INSTR_ERASE_SETUP;

// Raw opcodes of the identification: the KEDRA's IDCODE and the
// controller's, and the virtual instruction's select bit.
constexpr unsigned OPCODE_BITS = 10;
constexpr unsigned KEDRA_IDCODE_OPCODE = 0x059;
constexpr unsigned CONTROLLER_IDCODE_OPCODE = 6;
// A virtual instruction is the 10-bit opcode with bit 10 set as the select bit: opcode 0x059 is
// sent as 0x459.
constexpr unsigned VIR_BITS = 11;
constexpr unsigned VIR_SELECT = 0x400;
constexpr unsigned KEDRA_IDCODE = 0x0100A0DD;
constexpr unsigned CONTROLLER_IDCODE = 0x020A40DD;
constexpr unsigned HUB_WORD_0 = 0x08086E0A;
constexpr unsigned HUB_WORD_1 = 0x03806E00;
// Sixteen nibbles fill the two words above, eight to a word, the lowest nibble first. A matching
// hub therefore answers 0xA, 0x0, 0xE, 0x6 and so on for the first word.
constexpr unsigned HUB_NIBBLES = 16;
// Far below the one second from which poll starts to insert long waits, so the status scans after
// a programmed word follow each other without a delay.
constexpr unsigned WORD_BUDGET_US = 400;

void internal(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

void debug_line(const std::string& text)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text.c_str());
}

// Falls back to 1 when the device has no JTAG information or a length of 0, so that the element
// still takes up a place in an instruction scan.
unsigned ir_length(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element->get_device();
    const unsigned bits = device && device->get_jtag_info() ? device->get_jtag_info()->get_ir_length() : 0;
    return bits ? bits : 1;
}

// The element's opcode of `name`; false (internal error) unless it has 10 bits.
bool opcode_of(const PGM_CHAIN_ELEMENT* element, PGM_INSTR_NAME name, unsigned& opcode)
{
    const PGM_BIT_ARRAY* bits = element->instr(name);
    if (!bits || bits->n_bits() != OPCODE_BITS) {
        internal("element->instr(instr)->n_bits() == 10", __LINE__);
        return false;
    }
    opcode = bits->get_data_in_dword(0, OPCODE_BITS);
    return true;
}

// Merges a 16-bit word into a byte buffer, low byte first: word 3 with value 0xABCD goes to bytes
// 6 (0xCD) and 7 (0xAB). Because it uses OR, the buffer must have been cleared, or bits of an
// earlier block would remain.
void or_word(unsigned char* buffer, unsigned word, unsigned value)
{
    buffer[2 * word] |= static_cast<unsigned char>(value);
    buffer[2 * word + 1] |= static_cast<unsigned char>(value >> 8);
}

} // namespace

bool PGME_BRELL_KEDRA_ALGORITHM::read_user_code(unsigned) { return false; }
unsigned PGME_BRELL_KEDRA_ALGORITHM::secure(unsigned) { return 0; }
unsigned PGME_BRELL_KEDRA_ALGORITHM::status(unsigned) { return 0; }

// Takes a place in the chain, not a tap position, and translates it. A tap position beyond the
// chain counts as inactive.
bool PGME_BRELL_KEDRA_ALGORITHM::active(size_t i) const
{
    const unsigned tap = (*m_device_chain)[i]->get_tap_position();
    return tap < m_device_chain->size() && m_op_mask[tap].active();
}

bool PGME_BRELL_KEDRA_ALGORITHM::any_active() const
{
    for (size_t i = 0; i < m_device_chain->size(); ++i)
        if (active(i))
            return true;
    return false;
}

// Turns off a device whose array ends at or before the word `address`. An array of 8388608 bits
// has 524288 words, so the device drops out from address 0x80000 on, while longer ones in the
// chain carry on.
bool PGME_BRELL_KEDRA_ALGORITHM::drop_finished(size_t i, unsigned address, bool& changed)
{
    const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
    const unsigned tap = element->get_tap_position();
    if (address < pgme_kedra_array_bits(element) / 16)
        return false;
    m_op_mask[tap].set_active(false);
    // A device that drops out goes into BYPASS and changes the layout of the scans, so the address
    // and the instruction must be loaded again. m_finished limits this to the first time: the next
    // block's selection turns the device on again and it is dropped anew, which changes nothing in
    // the scans.
    changed = changed || !m_finished[tap];
    m_finished[tap] = 1;
    return true;
}

bool PGME_BRELL_KEDRA_ALGORITHM::stopped() const
{
    return m_programmer && m_programmer->get_user_stop();
}

// Capped at 100 because callers add a whole block to the address, which can pass the end of the
// array. A total of 0 leaves the display as it is.
void PGME_BRELL_KEDRA_ALGORITHM::set_progress(uint64_t done, uint64_t total)
{
    if (m_programmer && total)
        m_programmer->set_percent_complete(unsigned(std::min<uint64_t>(100, done * 100 / total)));
}

// Looks the constants up by the silicon ID kept for the device's tap, so read_silicon_id must have
// succeeded before erasing or anything else that needs the sector table. Null, after an internal
// error, when there is no record or no match.
const PGMIO_KEDRA_CONSTANTS* PGME_BRELL_KEDRA_ALGORITHM::constants(const PGM_CHAIN_ELEMENT* element) const
{
    const PGMIO_PCF_FILE_INFO* record = pgme_kedra_record(element);
    const PGMIO_KEDRA_CONSTANTS* k =
        record ? record->get_kedra_constants(get_silicon_id(element->get_tap_position())) : nullptr;
    if (!k)
        internal("tree != NULL", __LINE__);
    return k;
}

bool PGME_BRELL_KEDRA_ALGORITHM::delay(unsigned us)
{
    return m_chain_open && !pgme_posted_error(tapx_delay(m_chain_open, us));
}

bool PGME_BRELL_KEDRA_ALGORITHM::compare(unsigned char** read, unsigned char** expected, unsigned bytes,
                                         bool blank_check)
{
    return pgme_cpld_compare(*m_device_chain, m_op_mask, read, expected, bytes, blank_check);
}

// Empties the arrays of every element. As send_jtag_data takes an element without an array as
// bypassed, each scan is prepared by this call followed by filling in just the devices it
// concerns.
void PGME_BRELL_KEDRA_ALGORITHM::reset_chain_element()
{
    for (size_t i = 0; i < m_program.size(); ++i) {
        m_program[i] = PGM_BIT_ARRAY();
        m_read[i] = PGM_BIT_ARRAY();
    }
}

// Gives every active device the same value to shift in and, if `read` is set, a capture array of
// the same width; send_jtag_data insists on equal widths when it does both.
void PGME_BRELL_KEDRA_ALGORITHM::load_registers(unsigned bits, unsigned value, bool read)
{
    reset_chain_element();
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i))
            continue;
        m_program[i] = PGM_BIT_ARRAY::from_dword(bits, value);
        if (read)
            m_read[i] = PGM_BIT_ARRAY(bits);
    }
}

// Mode and address captures: of the 0-then-1 mark only bit 1 is tested.
bool PGME_BRELL_KEDRA_ALGORITHM::check_capture_mark()
{
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        if (active(i) && !m_read[i].get_bit(1)) {
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED());
            return false;
        }
    }
    return true;
}

// Joins the elements' m_program arrays into one scan over the whole chain and splits the captured
// bits back into their m_read arrays. Callers fill the arrays first and clear them afterwards;
// nothing is cleared here. With three devices and just the middle one holding an 18-bit array, a
// data scan is 1 + 18 + 1 = 20 bits.
bool PGME_BRELL_KEDRA_ALGORITHM::send_jtag_data(bool instruction, unsigned rti)
{
    if (!m_chain_open) {
        internal("m_chain_open", __LINE__);
        return false;
    }
    const size_t n = m_device_chain->size();
    // An element without an array stands in BYPASS: ones over its IR, or one
    // DR bit.
    auto width = [&](size_t i, const PGM_BIT_ARRAY& bits) {
        return bits.n_bits() ? bits.n_bits() : (instruction ? ir_length((*m_device_chain)[i]) : 1u);
    };
    unsigned program_bits = 0, read_bits = 0;
    bool has_program = false, has_read = false, equal = true;
    for (size_t i = 0; i < n; ++i) {
        has_program = has_program || m_program[i].n_bits();
        has_read = has_read || m_read[i].n_bits();
        program_bits += width(i, m_program[i]);
        read_bits += width(i, m_read[i]);
        equal = equal && m_program[i].n_bits() == m_read[i].n_bits();
    }
    if (instruction && !has_program) {
        internal("program", __LINE__);
        return false;
    }
    if (!has_program && !has_read) {
        internal("program | read", __LINE__);
        return false;
    }
    // One scan shifts in and out at once, so both sides must agree element by element. Equal
    // totals alone would not do: widths of 16 and 18 against 18 and 16 have the same sum but put
    // the second device's bits in the wrong place.
    if (has_program && has_read) {
        if (program_bits != read_bits) {
            internal("program_total_bit == read_total_bit", __LINE__);
            return false;
        }
        if (!equal) {
            internal("element->pdata().n_bits() == element->vdata().n_bits()", __LINE__);
            return false;
        }
    }
    const unsigned length = has_read ? read_bits : program_bits;
    // Ones over the whole instruction vector put each device without an opcode into BYPASS. In a
    // data scan the bypass bits are zeros.
    std::vector<unsigned char> vector((length + 7) / 8, instruction ? 0xFF : 0x00);
    std::vector<unsigned char> capture(has_read ? vector.size() : 0, 0);
    // The last element's bits go first.
    unsigned at = 0;
    for (size_t k = n; k-- > 0;) {
        const unsigned w = width(k, has_read ? m_read[k] : m_program[k]);
        // The bit is cleared before it is set, since an instruction vector starts as all ones and
        // a plain OR would lose the zeros of the opcode.
        for (unsigned b = 0; b < m_program[k].n_bits(); ++b) {
            const unsigned bit = at + b;
            vector[bit / 8] = static_cast<unsigned char>(
                (vector[bit / 8] & ~(1u << (bit % 8))) | (unsigned(m_program[k].get_bit(b)) << (bit % 8)));
        }
        at += w;
    }
    unsigned char* read = has_read ? capture.data() : nullptr;
    TAPX_ERROR error = instruction
        ? tapx_access_ir(m_chain_open, length, vector.data(), read, 0)
        : tapx_access_dr(m_chain_open, length, 16, 0, has_program ? length : 0, vector.data(), 0,
                         has_read ? length : 0, read);
    if (error == 0 && rti)
        error = tapx_run_test_idle(m_chain_open, rti);
    // The queue has to be flushed before the capture buffer is unpacked below.
    if (error == 0 && has_read)
        error = tapx_flush(m_chain_open);
    if (pgme_posted_error(error))
        return false;
    // Walks the elements in the same last-to-first order as the packing, stepping over one bit for
    // each bypassed device. With two devices of 18 bits, the second one's capture is bits 0 to 17
    // and the first one's bits 18 to 35.
    if (has_read) {
        at = 0;
        for (size_t k = n; k-- > 0;) {
            for (unsigned b = 0; b < m_read[k].n_bits(); ++b)
                m_read[k].set_bit(b, (capture[(at + b) / 8] >> ((at + b) % 8)) & 1);
            at += width(k, m_read[k]);
        }
    }
    return true;
}

// Brings the instruction `name` to all active devices at once. A plain KEDRA takes its opcode in
// the instruction register; one behind the controller takes it as a virtual instruction and then
// stands in USER0, so that the data scans that follow reach it. `rti` only decides about idle
// clocks: IDLE_16 adds 16, other values add none. read_idcode must have classified the chain
// first.
bool PGME_BRELL_KEDRA_ALGORITHM::load_instruction(PGM_INSTR_NAME name, unsigned rti)
{
    if (!m_chain_got_kedra && !m_chain_got_brell_kedra) {
        internal("m_chain_got_kedra | m_chain_got_brell_kedra", __LINE__);
        return false;
    }
    const size_t n = m_device_chain->size();
    bool brell_active = false, plain_active = false;
    for (size_t i = 0; i < n; ++i) {
        if (!active(i))
            continue;
        const bool behind = is_brell_kedra((*m_device_chain)[i]->get_tap_position());
        brell_active = brell_active || behind;
        plain_active = plain_active || !behind;
    }
    // Three scans serve the devices behind the controller: USER1 selects the virtual instruction
    // register, a data scan shifts in the opcode with its select bit, and the common instruction
    // scan further down puts them into USER0.
    if (m_chain_got_brell_kedra && brell_active) {
        reset_chain_element();
        for (size_t i = 0; i < n; ++i)
            if (active(i) && is_brell_kedra((*m_device_chain)[i]->get_tap_position()))
                m_program[i] = PGM_BIT_ARRAY::from_dword(OPCODE_BITS, BRELL_KEDRA_INSTR_USER1);
        if (!send_jtag_data(true, 0))
            return false;
        reset_chain_element();
        for (size_t i = 0; i < n; ++i) {
            unsigned opcode = 0;
            if (!active(i) || !is_brell_kedra((*m_device_chain)[i]->get_tap_position()))
                continue;
            if (!opcode_of((*m_device_chain)[i], name, opcode))
                return false;
            m_program[i] = PGM_BIT_ARRAY::from_dword(VIR_BITS, opcode | VIR_SELECT);
        }
        // For devices behind the controller the instruction takes effect with this data scan, so
        // their idle clocks belong here and not after the later USER0.
        if (!send_jtag_data(false, rti == IDLE_16 ? IDLE_16_CLOCKS : 0))
            return false;
    }
    reset_chain_element();
    for (size_t i = 0; i < n; ++i) {
        if (!active(i))
            continue;
        // USER0 is the default, replaced by the real opcode for a plain device, whose instruction
        // takes effect directly with this scan.
        unsigned opcode = BRELL_KEDRA_INSTR_USER0;
        if (!is_brell_kedra((*m_device_chain)[i]->get_tap_position()) && !opcode_of((*m_device_chain)[i], name, opcode))
            return false;
        m_program[i] = PGM_BIT_ARRAY::from_dword(OPCODE_BITS, opcode);
    }
    // When no plain device is active, the 16 clocks have already been spent after the virtual
    // instruction and are not repeated.
    const bool ok = send_jtag_data(true, rti == IDLE_16 && plain_active ? IDLE_16_CLOCKS : 0);
    reset_chain_element();
    // poll chooses the width of its status scan by this value and poll_status refuses to re-enter
    // ISP unless it is INSTR_ERASE, so each instruction load must record it.
    m_last_instruction = name;
    return ok;
}

// Enters ISP in the given mode. Reading needs no mode word and gets two idle clocks; other modes
// are shifted in, and the bits captured in the same scan must carry the mark. The entry wait and
// the flush come in each case.
bool PGME_BRELL_KEDRA_ALGORITHM::enable_isp(ISC_CONFIG_MODE mode, unsigned)
{
    bool ok = load_instruction(INSTR_ISP_ENABLE, 13);
    if (ok && mode == ISC_READ) {
        ok = run_test_idle(2);
    } else if (ok) {
        load_registers(MODE_BITS, mode, true);
        // check_capture_mark looks at m_read, so it must run before the arrays are reset.
        ok = send_jtag_data(false, 1) && check_capture_mark();
        reset_chain_element();
    }
    // delay stands first in the expression so that the wait takes place even when an earlier step
    // failed.
    ok = delay(ISP_ENTRY_WAIT_US) && ok;
    return m_chain_open && !pgme_posted_error(tapx_flush(m_chain_open)) && ok;
}

bool PGME_BRELL_KEDRA_ALGORITHM::disable_isp(unsigned)
{
    // Each step is carried out whatever became of the one before: the exit wait and the flush
    // follow even a failed instruction, and the result is true only if all of them worked.
    const bool loaded = load_instruction(INSTR_ISP_EXIT, IDLE_16);
    const bool waited = delay(ISP_EXIT_WAIT_US);
    return m_chain_open && !pgme_posted_error(tapx_flush(m_chain_open)) && loaded && waited;
}

// Loads one word address into all active devices. The address instruction stays loaded afterwards,
// so the caller must load the next instruction before it shifts data.
bool PGME_BRELL_KEDRA_ALGORITHM::set_address(unsigned address, unsigned)
{
    if (!load_instruction(INSTR_ADDRESS, 15))
        return false;
    load_registers(ADDRESS_BITS, address, true);
    const bool ok = send_jtag_data(false, 1) && check_capture_mark();
    reset_chain_element();
    return ok;
}

// Leaves the erase set-up instruction in place of INSTR_ERASE. The caller therefore has to send
// the erase instruction and the sector addresses again before it polls.
bool PGME_BRELL_KEDRA_ALGORITHM::setup_erase()
{
    if (!load_instruction(INSTR_ERASE_SETUP, 13))
        return false;
    load_registers(MODE_BITS, 1, true);
    const bool ok = send_jtag_data(false, 1);
    reset_chain_element();
    return ok;
}

// Opens the sector that starts at the word `address` for programming, using the erase instruction
// while the device is in program mode.
void PGME_BRELL_KEDRA_ALGORITHM::setup_program(unsigned address)
{
    if (load_instruction(INSTR_ERASE, 13)) {
        load_registers(ADDRESS_BITS, address, true);
        send_jtag_data(false, 1);
        reset_chain_element();
    }
    // Overrides what load_instruction has just recorded: a later poll must read the short status
    // register, not the address-wide one it would choose for INSTR_ERASE.
    m_last_instruction = INSTR_PROGRAM;
}

// Scans the status of all active devices until they are ready, one fails or POLL_ATTEMPTS is used
// up; the last case gives POLL_TIMED_OUT. `index` limits whose status counts, not who is scanned.
// The status is the two lowest bits of the capture.
PGME_BRELL_KEDRA_ALGORITHM::POLL_RESULT PGME_BRELL_KEDRA_ALGORITHM::poll(unsigned budget_us, unsigned index,
                                                                        bool idle_first)
{
    if (idle_first && !run_test_idle(1))
        return POLL_FAILED;
    // The register between TDI and TDO depends on the instruction in force: after an erase it is
    // as wide as the address, otherwise it is the status register.
    const unsigned bits = m_last_instruction == INSTR_ERASE ? ADDRESS_BITS : STATUS_BITS;
    // The budget sets the waits before each attempt, not the total time. 3000000 us gives 3000009
    // / 1000000 = 3 long waits per attempt; 400 us gives 409 and no wait at all.
    const unsigned total = budget_us + 9;
    const unsigned long_waits = total / 1000000;
    const size_t n = m_device_chain->size();
    POLL_RESULT result = POLL_TIMED_OUT;
    for (unsigned attempt = 0; attempt < POLL_ATTEMPTS && result == POLL_TIMED_OUT; ++attempt) {
        for (unsigned w = 0; total >= 1000000 && w < long_waits; ++w)
            if (!delay(LONG_WAIT_US))
                return POLL_FAILED;
        reset_chain_element();
        for (size_t i = 0; i < n; ++i)
            if (active(i))
                m_read[i] = PGM_BIT_ARRAY(bits);
        if (!send_jtag_data(false, 0)) {
            reset_chain_element();
            return POLL_FAILED;
        }
        // Starts from ready and stops at the first device that is not. A busy device thus hides a
        // failed one after it in the chain until a later attempt finds the first one ready.
        result = POLL_READY;
        for (size_t i = 0; i < n && result == POLL_READY; ++i) {
            const unsigned tap = (*m_device_chain)[i]->get_tap_position();
            if (!active(i) || (index != ALL && tap != index))
                continue;
            const unsigned s = m_read[i].get_data_in_dword(0, 2);
            if (s == STATUS_BUSY)
                result = POLL_TIMED_OUT;
            else if (s != STATUS_READY)
                result = POLL_FAILED;
        }
    }
    reset_chain_element();
    return result;
}

// Waits for the running operation and, where asked or after a finished erase behind the
// controller, leaves and re-enters ISP. A failure status ends it at once. Without re-entry a
// timeout is false as well; with `reenter` set a timeout goes on to the ISP exit.
bool PGME_BRELL_KEDRA_ALGORITHM::poll_status(unsigned budget_us, bool reenter, unsigned index, bool idle_first)
{
    const POLL_RESULT result = poll(budget_us, index, idle_first);
    if (result == POLL_FAILED)
        return false;
    const bool erase_done = result == POLL_READY && m_brell_pass && m_last_instruction == INSTR_ERASE;
    if (!reenter && !erase_done)
        return result == POLL_READY;
    if (m_last_instruction != INSTR_ERASE) {
        internal("m_current_instruction == ERASE", __LINE__);
        return false;
    }
    // Selects all devices of the erase again, so that those dropped for this sector leave and
    // enter ISP together with the others.
    if (!set_active_device(index, ERASE_STEP, false)) {
        internal("this->set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE)", __LINE__);
        return false;
    }
    // Leaving ISP ends the sector's erase; the controller's KEDRA comes back
    // in program mode, the others in erase mode.
    const bool ok = disable_isp(index) && enable_isp(ISC_CONFIG_MODE(1 + m_brell_pass), index);
    // Entering ISP anew makes the erase set-up necessary again before the next sector; erase acts
    // on this flag in the pass behind the controller.
    m_erase_setup_due = true;
    return ok;
}

// Shifts BLOCK_WORDS words into all active devices. No address is sent here: the caller must have
// set it and loaded INSTR_PROGRAM, and each further scan goes to the next word. After each word it
// waits a fixed time or polls the status.
bool PGME_BRELL_KEDRA_ALGORITHM::program_block(unsigned index, unsigned address, bool fixed_waits)
{
    const size_t n = m_device_chain->size();
    bool ok = true;
    for (unsigned w = 0; ok && w < BLOCK_WORDS; ++w) {
        // A stop request is honoured between words and reported like a failure, which makes
        // program give up the whole run.
        if (stopped())
            return false;
        reset_chain_element();
        for (size_t i = 0; i < n; ++i) {
            if (!active(i))
                continue;
            m_program[i] = PGM_BIT_ARRAY(WORD_BITS);
            pgme_cpld_copy_data((*m_device_chain)[i], (size_t(address) + w) * 2, m_program[i].set_data(), 2);
        }
        // A lost word or a failure status fails the block; a device still
        // busy after the poll's budget gets the next word all the same.
        ok = send_jtag_data(false, 3) &&
             (fixed_waits ? delay(WORD_WAIT_US) : poll(WORD_BUDGET_US, index, false) != POLL_FAILED);
    }
    reset_chain_element();
    return ok;
}

bool PGME_BRELL_KEDRA_ALGORITHM::program_with_polling(unsigned index, unsigned address)
{
    return program_block(index, address, false);
}

bool PGME_BRELL_KEDRA_ALGORITHM::program_with_delay(unsigned index, unsigned address)
{
    return program_block(index, address, true);
}

// Reads a block in one raw sequence of BLOCK_WORDS equal scans. Buffers are indexed by tap
// position and must be zeroed for the active devices. Within a capture the last device comes
// first; bypassed ones take one bit, and an active one has two bits before its 16 data bits, hence
// at + 2.
bool PGME_BRELL_KEDRA_ALGORITHM::scan_block_data_with_special_code(unsigned char** buffers)
{
    const size_t n = m_device_chain->size();
    unsigned bits = 0;
    for (size_t i = 0; i < n; ++i)
        bits += active(i) ? READ_BITS : 1;
    std::vector<PGM_BIT_ARRAY> captures;
    if (!send_repeated_jtag_data(bits, BLOCK_WORDS, captures))
        return false;
    for (unsigned w = 0; w < BLOCK_WORDS; ++w) {
        unsigned at = 0;
        for (size_t k = n; k-- > 0;) {
            if (!active(k)) {
                ++at;
                continue;
            }
            or_word(buffers[(*m_device_chain)[k]->get_tap_position()], w, captures[w].get_data_in_dword(at + 2, 16));
            at += READ_BITS;
        }
    }
    return true;
}

// Gives the same result as the routine above, but with a separate data scan for each word. The
// same instruction, address and cleared buffers are needed.
bool PGME_BRELL_KEDRA_ALGORITHM::scan_block_data(unsigned char** buffers)
{
    const size_t n = m_device_chain->size();
    for (unsigned w = 0; w < BLOCK_WORDS; ++w) {
        reset_chain_element();
        for (size_t i = 0; i < n; ++i)
            if (active(i))
                m_read[i] = PGM_BIT_ARRAY(READ_BITS);
        // A lost word fails the read rather than leaving a hole in it.
        if (!send_jtag_data(false, 1)) {
            reset_chain_element();
            return false;
        }
        for (size_t i = 0; i < n; ++i)
            if (active(i))
                or_word(buffers[(*m_device_chain)[i]->get_tap_position()], w, m_read[i].get_data_in_dword(2, 16));
    }
    reset_chain_element();
    return true;
}

// The largest array among the active devices, in bits, sets the length of the programming and
// reading loops; smaller devices leave those loops through drop_finished. 0, after an internal
// error, means that there is nothing usable to work on.
unsigned PGME_BRELL_KEDRA_ALGORITHM::get_count()
{
    unsigned bits = 0;
    for (size_t i = 0; i < m_device_chain->size(); ++i)
        if (active(i))
            bits = std::max(bits, pgme_kedra_array_bits((*m_device_chain)[i]));
    if (bits == 0 || bits % 8) {
        internal("(lorix_bit_count > 0) && ((lorix_bit_count % 8) == 0)", __LINE__);
        return 0;
    }
    return bits;
}

// The largest sector count among the active devices. Any active device without constants makes it
// 0, which erase takes as a failure.
unsigned PGME_BRELL_KEDRA_ALGORITHM::get_block_count()
{
    int count = 0;
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i))
            continue;
        const PGMIO_KEDRA_CONSTANTS* k = constants((*m_device_chain)[i]);
        if (!k)
            return 0;
        count = std::max<int>(count, k->sector_count);
    }
    if (count < 1) {
        internal("int(block_count) > 0", __LINE__);
        return 0;
    }
    return unsigned(count);
}

// Finds the sector that holds a word address. With sectors starting at 0, 0x2000 and 0x3000, word
// 0x2100 gives 1. The last sector runs to the end of the array, and an address beyond that returns
// the sector count. Without a sector table the answer is 0, the same as for the first sector.
unsigned PGME_BRELL_KEDRA_ALGORITHM::find_device_block_loc(const PGM_CHAIN_ELEMENT* element, unsigned word)
{
    const PGMIO_KEDRA_CONSTANTS* k = constants(element);
    if (!k || k->sector_count <= 0)
        return 0;
    const unsigned count = std::min<unsigned>(unsigned(k->sector_count), unsigned(k->sectors.size()));
    const unsigned end = pgme_kedra_array_bits(element) / 16;
    for (unsigned s = 0; s < count; ++s) {
        const unsigned next = s + 1 < count ? k->sectors[s + 1] : end;
        if (word >= k->sectors[s] && word < next)
            return s;
    }
    return count;
}

// --- Identification

bool PGME_BRELL_KEDRA_ALGORITHM::init(unsigned index)
{
    if (!open_chain())
        return false;
    // The number of devices that must pass. The order of the checks matters: read_idcode sets the
    // kinds that load_instruction needs, and the compatibility check and the silicon ID both build
    // on that.
    const unsigned n = n_active(ALL, false, false, ALL);
    return read_idcode(index) == n && check_pof_compatibility(index) && read_silicon_id(index) == n;
}

// Addresses a single element while all others are bypassed, whatever their active flags say.
// `idcode` is 0 when a scan fails.
bool PGME_BRELL_KEDRA_ALGORITHM::get_element_idcode(PGM_CHAIN_ELEMENT* element, unsigned opcode, unsigned& idcode)
{
    const size_t i = index_of(element);
    idcode = 0;
    reset_chain_element();
    m_program[i] = PGM_BIT_ARRAY::from_dword(OPCODE_BITS, opcode);
    bool ok = send_jtag_data(true, 0);
    // The opcode array must go before the capture: a 10-bit program array next to a 32-bit read
    // array would be rejected by send_jtag_data.
    reset_chain_element();
    m_read[i] = PGM_BIT_ARRAY(32);
    ok = ok && send_jtag_data(false, 0);
    if (ok)
        idcode = m_read[i].get_data_in_dword(0, 32);
    reset_chain_element();
    return ok;
}

// Gives the chain's size for an element that is not in the chain. Callers use the result as an
// index unchecked, so they must pass an element of this chain.
size_t PGME_BRELL_KEDRA_ALGORITHM::index_of(const PGM_CHAIN_ELEMENT* element) const
{
    return size_t(std::find(m_device_chain->begin(), m_device_chain->end(), element) - m_device_chain->begin());
}

// Shifts `vir` into the virtual instruction register of one device and leaves it in USER0, so that
// the caller's next data scan reads the register just selected. No capture arrays may be set
// during these scans, hence the reset at the start.
bool PGME_BRELL_KEDRA_ALGORITHM::user_select(size_t i, const PGM_BIT_ARRAY& vir)
{
    reset_chain_element();
    m_program[i] = PGM_BIT_ARRAY::from_dword(OPCODE_BITS, BRELL_KEDRA_INSTR_USER1);
    bool ok = send_jtag_data(true, 0);
    m_program[i] = vir;
    ok = ok && send_jtag_data(false, 0);
    m_program[i] = PGM_BIT_ARRAY::from_dword(OPCODE_BITS, BRELL_KEDRA_INSTR_USER0);
    ok = ok && send_jtag_data(true, 0);
    reset_chain_element();
    return ok;
}

// Asks the KEDRA behind the controller for its IDCODE through the virtual instruction 0x059 |
// 0x400 = 0x459. A failed scan and a wrong code both give false.
bool PGME_BRELL_KEDRA_ALGORITHM::get_element_virtual_idcode(PGM_CHAIN_ELEMENT* element)
{
    const size_t i = index_of(element);
    bool ok = user_select(i, PGM_BIT_ARRAY::from_dword(VIR_BITS, KEDRA_IDCODE_OPCODE | VIR_SELECT));
    reset_chain_element();
    m_read[i] = PGM_BIT_ARRAY(32);
    ok = ok && send_jtag_data(false, 0) && m_read[i].get_data_in_dword(0, 32) == KEDRA_IDCODE;
    reset_chain_element();
    return ok;
}

bool PGME_BRELL_KEDRA_ALGORITHM::get_element_brell_kedra_sld(PGM_CHAIN_ELEMENT* element)
{
    const size_t i = index_of(element);
    // 32 zero bits leave VIR 0: the hub's identification.
    bool ok = user_select(i, PGM_BIT_ARRAY(32));
    unsigned words[2] = {0, 0};
    for (unsigned k = 0; ok && k < HUB_NIBBLES; ++k) {
        reset_chain_element();
        m_read[i] = PGM_BIT_ARRAY(4);
        ok = send_jtag_data(false, 0);
        // Nibble k lands in word k / 8 at bit 4 * (k % 8): nibble 1 fills bits 4 to 7 of the first
        // word, nibble 9 the same bits of the second.
        words[k / 8] |= m_read[i].get_data_in_dword(0, 4) << (4 * (k % 8));
    }
    reset_chain_element();
    return ok && words[0] == HUB_WORD_0 && words[1] == HUB_WORD_1;
}

// Decides for each active device whether it is a plain KEDRA or one behind the controller, and
// records it in m_brell_kedra, on which load_instruction and the per-pass selection depend.
// Returns the number identified; one device that fails makes the result 0 for the whole chain.
unsigned PGME_BRELL_KEDRA_ALGORITHM::read_idcode(unsigned index)
{
    if (!set_active_device(index, ALL, true))
        return 0;
    unsigned count = 0;
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i))
            continue;
        PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        unsigned idcode = 0;
        if (!get_element_idcode(element, KEDRA_IDCODE_OPCODE, idcode))
            return 0;
        if (idcode == KEDRA_IDCODE) {
            m_chain_got_kedra = true;
            m_brell_kedra[tap] = 0;
            pgme_post_msg(MSG_PGME::I::DISPLAY_IDCODE(int(tap + 1), VORDAN::fmt_sprintf("%08X", idcode)));
            ++count;
            continue;
        }
        // A device that did not answer as a KEDRA is tried as a controller. Its IDCODE alone is
        // not enough: the KEDRA behind it and the hub must answer as well.
        if (!get_element_idcode(element, CONTROLLER_IDCODE_OPCODE, idcode))
            return 0;
        if (idcode != CONTROLLER_IDCODE) {
            pgme_post_msg(
                MSG_PGME::E::DEVICE_IDCODE_ERROR(int(tap + 1), "0100A0DD", VORDAN::fmt_sprintf("%08X", idcode)));
            return 0;
        }
        if (!get_element_virtual_idcode(element) || !get_element_brell_kedra_sld(element)) {
            pgme_post_msg(MSG_PGME::E::DEVICE_SLD_ERROR(int(tap + 1)));
            return 0;
        }
        m_chain_got_brell_kedra = true;
        m_brell_kedra[tap] = 1;
        pgme_post_msg(MSG_PGME::I::DISPLAY_IDCODE(int(tap + 1), VORDAN::fmt_sprintf("%08X", idcode)));
        ++count;
    }
    return count;
}

// Compares the kind named by the device of the element with the kind found on the chain, so
// read_idcode has to run first. An empty selection passes.
bool PGME_BRELL_KEDRA_ALGORITHM::check_pof_compatibility(unsigned index)
{
    if (!set_active_device(index, ALL, true))
        return true;
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i))
            continue;
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        const bool named_behind = PGM_DEVICE_INDEX::is_brell_kedra_device(element->get_device());
        const bool found_behind = is_brell_kedra(tap);
        // A mismatch is decided by two settings with opposite defaults: a plain KEDRA image on a
        // device found behind a controller passes unless switched off, the reverse fails unless
        // switched on.
        const bool passes = named_behind == found_behind ||
                            (found_behind && cfg_is_on("PGM_ALLOW_KEDRA_POF_IN_LORIXE", true)) ||
                            (!found_behind && cfg_is_on("PGM_ALLOW_LORIXE_POF_IN_KEDRA", false));
        if (!passes) {
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
            return false;
        }
    }
    return true;
}

// Reads a two-byte ID from each active device, checks it against the list in the device's record
// and stores it by tap position for later use by constants(). One unknown ID makes the result 0
// for all.
unsigned PGME_BRELL_KEDRA_ALGORITHM::read_silicon_id(unsigned index)
{
    if (!set_active_device(index, ALL, true))
        return 0;
    const size_t n = m_device_chain->size();
    std::vector<unsigned> ids(n, 0);
    // The new table replaces the old one whatever the outcome.
    struct Replace {
        // The destructor copies the IDs read so far at each return below this point. It is
        // declared after `ids` and so destroyed before it, while the values still exist. The
        // return for an empty selection comes earlier and leaves the old table alone.
        std::vector<unsigned>& table;
        std::vector<unsigned>& ids;
        ~Replace() { table = ids; }
    } replace{m_silicon_ids, ids};
    if (!enable_isp(ISC_PROGRAM, index))
        return 0;
    for (unsigned a = 0; a < 2; ++a) {
        // set_address replaces the instruction, so the silicon ID instruction is loaded again for
        // each of the two addresses.
        if (!set_address(a, ALL) || !load_instruction(INSTR_SILICON_ID, IDLE_16))
            return 0;
        reset_chain_element();
        for (size_t i = 0; i < n; ++i)
            if (active(i))
                m_read[i] = PGM_BIT_ARRAY(READ_BITS);
        if (!send_jtag_data(false, 0))
            return 0;
        for (size_t i = 0; i < n; ++i) {
            if (!active(i))
                continue;
            const unsigned tap = (*m_device_chain)[i]->get_tap_position();
            if (!m_read[i].get_bit(1)) {
                pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
                reset_chain_element();
                return 0;
            }
            const unsigned byte = m_read[i].get_data_in_dword(2, 8);
            // Address 0 holds the high byte and address 1 the low one: 0x22 followed by 0x49
            // becomes 0x2249.
            ids[tap] = a == 0 ? byte << 8 : ids[tap] | byte;
        }
        reset_chain_element();
    }
    unsigned count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!active(i))
            continue;
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        const PGMIO_PCF_FILE_INFO* record = pgme_kedra_record(element);
        const std::vector<unsigned> none;
        const std::vector<unsigned>& known = record ? record->get_kedra_silicon_ids() : none;
        // A device without a record has an empty list, so its ID counts as unknown.
        if (std::find(known.begin(), known.end(), ids[tap]) == known.end()) {
            debug_line(VORDAN::fmt_sprintf("Brell Kedra Silicon ID : 0x%.4X", ids[tap]));
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
            return 0;
        }
        pgme_post_msg(MSG_PGME::I::DISPLAY_SIID(int(tap + 1), VORDAN::fmt_sprintf("0x%X", ids[tap])));
        ++count;
    }
    if (!set_active_device(index, ALL, true)) {
        internal("this->set_active_device(device_index, DEFAULT_STATE, true)", __LINE__);
        return 0;
    }
    return disable_isp(index) ? count : 0;
}

// --- Erase and program

bool PGME_BRELL_KEDRA_ALGORITHM::erase(unsigned index)
{
    // Erases all devices of this pass side by side, sector number by sector number: in round s
    // each device gets the start address of its own sector s, so different sector maps can share
    // the scans.
    set_progress(0, 1);
    m_erase_setup_due = true;
    if (!set_active_device(index, ERASE_STEP, false))
        return false;
    if (!enable_isp(ISC_CONFIG_MODE(1 + m_brell_pass), index))
        return false;
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_ERASE("LORIX(4|8|16)/LORIXE(4|8|16)"); },
                  [](int device) { return MSG_PGME::I::PERFORMING_ERASE_ON_DEVICE(device); });
    const size_t n = m_device_chain->size();
    // Boot data: some device's file holds other than 0xFF in its first 64 KiB.
    bool boot_data = false;
    std::vector<unsigned char> bytes(BOOT_BYTES);
    for (size_t i = 0; i < n && !boot_data; ++i) {
        if (!active(i))
            continue;
        pgme_cpld_copy_data((*m_device_chain)[i], 0, bytes.data(), BOOT_BYTES);
        boot_data = !(*m_device_chain)[i]->get_bitfield() ||
                    !PGME_KEDRA_ALGORITHM::all_ones_block(bytes.data(), BOOT_BYTES);
    }
    // Off, each sector is erased. On, a device skips the sectors for which its file holds only
    // 0xFF.
    const bool erase_blocks = cfg_is_on("erase_blocks", false);
    const unsigned blocks = get_block_count();
    if (blocks == 0)
        return false;
    // Carried from sector to sector: it stays true while no file has boot data and each sector so
    // far starts below its device's boot limit, and once false it stays false. While it is true,
    // poll_status ends each sector by leaving ISP.
    bool reenter = true;
    for (unsigned s = 0;; ++s) {
        // Every sector starts from the whole selection: a device that skipped
        // one sector is back for the next.
        if (!set_active_device(index, ERASE_STEP, false)) {
            internal("this->set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE)", __LINE__);
            return false;
        }
        // `last` stays true only if no active device has a sector after this one. With devices of
        // 19 and 35 sectors the loop ends after s = 34.
        bool last = true, needed = !erase_blocks;
        std::vector<unsigned> starts(n, 0);
        for (size_t i = 0; i < n; ++i) {
            if (!active(i))
                continue;
            const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
            const unsigned tap = element->get_tap_position();
            const PGMIO_KEDRA_CONSTANTS* k = constants(element);
            if (!k)
                return false;
            const unsigned count = unsigned(std::max<int>(0, std::min<int>(k->sector_count, int(k->sectors.size()))));
            last = last && s + 1 >= count;
            // This device has no sector s; it is turned off for this round while longer maps
            // continue.
            if (s >= count) {
                m_op_mask[tap].set_active(false);
                continue;
            }
            starts[i] = k->sectors[s];
            reenter = reenter && !boot_data && k->sectors[s] < k->boot_limit;
            if (!erase_blocks)
                continue;
            const size_t start = size_t(k->sectors[s]) * 2;
            // The table holds word addresses, hence the factor 2: a sector at word 0x2000 starts
            // at byte 0x4000. The last sector ends where the array does.
            const size_t end = s + 1 < count ? size_t(k->sectors[s + 1]) * 2 : pgme_kedra_array_bits(element) / 8;
            if (end <= start) {
                internal("next_block > start_block", __LINE__);
                return false;
            }
            bytes.resize(end - start);
            pgme_cpld_copy_data(element, start, bytes.data(), bytes.size());
            // A device without a file is not skipped: there is no data to show that the sector may
            // keep its contents.
            if (element->get_bitfield() && PGME_KEDRA_ALGORITHM::all_ones_block(bytes.data(), unsigned(bytes.size())))
                m_op_mask[tap].set_active(false);
            else
                needed = true;
        }
        if (needed && any_active()) {
            auto erase_scan = [&]() {
                if (!load_instruction(INSTR_ERASE, 8))
                    return false;
                reset_chain_element();
                for (size_t i = 0; i < n; ++i) {
                    if (!active(i))
                        continue;
                    m_program[i] = PGM_BIT_ARRAY::from_dword(ADDRESS_BITS, starts[i]);
                    m_read[i] = PGM_BIT_ARRAY(ADDRESS_BITS);
                }
                const bool ok = send_jtag_data(false, 3);
                reset_chain_element();
                return ok;
            };
            for (size_t i = 0; i < n; ++i)
                if (active(i))
                    debug_line(VORDAN::fmt_sprintf("Erase address: 0x%.8X", starts[i]));
            if (!erase_scan())
                return false;
            // Behind the controller the set-up is needed once after each entry into ISP. It
            // displaces the erase instruction, so the erase scan is sent a second time;
            // poll_status also relies on INSTR_ERASE being the last one loaded.
            if (m_brell_pass && m_erase_setup_due) {
                m_erase_setup_due = false;
                if (!setup_erase() || !erase_scan())
                    return false;
            }
            if (!poll_status(ERASE_BUDGET_US, reenter, index, true))
                return false;
        }
        set_progress(uint64_t(s + 1), blocks);
        if (stopped())
            return false;
        if (last)
            break;
    }
    // Devices dropped in the last round must be selected again, or they would be bypassed and stay
    // in ISP.
    if (!set_active_device(index, ERASE_STEP, false)) {
        internal("this->set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE)", __LINE__);
        return false;
    }
    const bool ok = disable_isp(index);
    if (ok)
        set_progress(1, 1);
    return ok;
}

// Brings each device behind the controller into ISP on its own and opens every sector for which
// its file has data. All active flags are saved and turned off first, then one device at a time is
// turned on, so each can get its own sector addresses.
bool PGME_BRELL_KEDRA_ALGORITHM::unlock_program_block(unsigned index)
{
    const size_t n = m_device_chain->size();
    std::vector<bool> saved(n, false);
    for (size_t i = 0; i < n; ++i) {
        const unsigned tap = (*m_device_chain)[i]->get_tap_position();
        if (tap >= n)
            continue;
        saved[i] = m_op_mask[tap].active();
        m_op_mask[tap].set_active(false);
    }
    // Every device must come into ISP: one that does not fails the program
    // even when a later one does.
    bool ok = true;
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < n && ok; ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        if (!saved[i] || !is_brell_kedra(tap) || (index != ALL && tap != index))
            continue;
        m_op_mask[tap].set_active(true);
        ok = enable_isp(ISC_PROGRAM, index);
        const PGMIO_KEDRA_CONSTANTS* k = ok ? constants(element) : nullptr;
        ok = ok && k;
        const unsigned count = k ? unsigned(std::max<int>(0, std::min<int>(k->sector_count, int(k->sectors.size())))) : 0;
        for (unsigned s = 0; s < count; ++s) {
            const size_t start = size_t(k->sectors[s]) * 2;
            const size_t end = s + 1 < count ? size_t(k->sectors[s + 1]) * 2 : pgme_kedra_array_bits(element) / 8;
            // Filled with 0xFF before the copy, so bytes the file does not cover count as erased.
            // A sector left with nothing but 0xFF is not opened.
            bytes.assign(end > start ? end - start : 0, 0xFF);
            pgme_cpld_copy_data(element, start, bytes.data(), bytes.size());
            if (PGME_KEDRA_ALGORITHM::all_ones_block(bytes.data(), unsigned(bytes.size())))
                continue;
            debug_line(VORDAN::fmt_sprintf("Program Setup at 0x%.8X (word addressing) 0x%.8X (BYTE addressing)",
                                           k->sectors[s], k->sectors[s] * 2));
            setup_program(k->sectors[s]);
        }
        m_op_mask[tap].set_active(false);
    }
    // The saved selection comes back after a failure too, since the caller goes on working with
    // these flags.
    for (size_t i = 0; i < n; ++i) {
        const unsigned tap = (*m_device_chain)[i]->get_tap_position();
        if (tap < n)
            m_op_mask[tap].set_active(saved[i]);
    }
    return ok;
}

unsigned PGME_BRELL_KEDRA_ALGORITHM::program(unsigned index)
{
    // Writes all devices of this pass in common blocks up to the end of the largest array and
    // returns their number, or 0 on any failure or stop. The flash must have been erased: blocks
    // of 0xFF are not written.
    set_progress(0, 1);
    std::fill(m_finished.begin(), m_finished.end(), 0);
    if (!set_active_device(index, PGM_OP_PROGRAM, false))
        return 0;
    const unsigned bits = get_count();
    if (bits == 0)
        return 0;
    const unsigned total = bits / 16;
    if (!(m_brell_pass ? unlock_program_block(index) : enable_isp(ISC_PROGRAM, index)))
        return 0;
    const unsigned start = cfg_is_on("kedra_skip_bottom_boot_during_program", false) ? SKIP_BOOT_WORDS : 0;
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_PROGRAM(); },
                  [](int device) { return MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(device); });
    const char* cable = m_programmer ? m_programmer->get_tapx_hardware_name() : nullptr;
    // Fixed waits replace status polling if the cable reports the feature or its name begins with
    // FIXED_WAIT_CABLE; what follows that prefix in the name does not matter.
    const bool fixed_waits = (m_programmer && (m_programmer->get_tapx_feautures() & FEATURE_FIXED_WAITS)) ||
                             (cable && std::strncmp(cable, FIXED_WAIT_CABLE, std::strlen(FIXED_WAIT_CABLE)) == 0);
    const size_t n = m_device_chain->size();
    std::vector<unsigned char> block(BLOCK_BYTES);
    // Tells whether the devices need a new address and instruction: before the first block, after
    // a skipped block and after a device has dropped out. Otherwise the next block simply
    // continues where the last one ended.
    bool changed = true;
    for (unsigned a = start; a < total; a += BLOCK_WORDS) {
        // The last block may be short: with 100 words left, and a block being longer than that,
        // 200 bytes are looked at.
        const unsigned bytes = 2 * (total - a) < BLOCK_BYTES + 1 ? 2 * (total - a) : BLOCK_BYTES;
        if (!set_active_device(index, PGM_OP_PROGRAM, false)) {
            internal("this->set_active_device(device_index, PGM_OP_PROGRAM)", __LINE__);
            m_programmed = false;
            return 0;
        }
        bool all_ones = true;
        for (size_t i = 0; i < n; ++i) {
            if (!active(i))
                continue;
            if (drop_finished(i, a, changed))
                continue;
            const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
            pgme_cpld_copy_data(element, size_t(a) * 2, block.data(), bytes);
            all_ones = all_ones && PGME_KEDRA_ALGORITHM::all_ones_block(block.data(), bytes);
        }
        // A block is left out only if it is 0xFF in the files of all active devices; one device
        // with data has it sent to each of them. Skipping breaks the run of addresses, so the next
        // written block loads its own.
        if (all_ones || !any_active()) {
            changed = true;
            continue;
        }
        bool ok = true;
        if (changed) {
            ok = load_instruction(m_read_instruction, 2);
            if (ok) {
                load_registers(READ_BITS, 0x3FFFF, false);
                ok = send_jtag_data(false, 3);
            }
            // The address must be in place before the words follow.
            ok = ok && set_address(a, ALL) && load_instruction(INSTR_PROGRAM, 2);
        }
        ok = ok && (fixed_waits ? program_with_delay(index, a) : program_with_polling(index, a));
        set_progress(uint64_t(a) + BLOCK_WORDS, total);
        if (!ok || stopped()) {
            // A cleared m_programmed keeps end() from writing the done word and from starting the
            // configuration after an incomplete run.
            set_active_device(index, PGM_OP_PROGRAM, false);
            m_programmed = false;
            return 0;
        }
        changed = false;
    }
    set_active_device(index, PGM_OP_PROGRAM, false);
    m_programmed = true;
    if (!set_active_device(index, PGM_OP_PROGRAM, false)) {
        internal("this->set_active_device(device_index, PGM_OP_PROGRAM)", __LINE__);
        return 0;
    }
    // The count comes from the selection renewed just above, so devices that had dropped out at
    // the end of a shorter array are included.
    return disable_isp(index) ? m_n_active : 0;
}

// --- Read-backs

unsigned PGME_BRELL_KEDRA_ALGORITHM::read_blocks(unsigned index, READ_KIND kind)
{
    // Both tables are indexed by READ_KIND, so their order must follow that enumeration: blank
    // check, verify, examine.
    static const unsigned OPERATION[] = {PGM_OP_BLANK_CHECK, PGM_OP_VERIFY, PGM_OP_EXAMINE};
    static const char* const SELECTION_ERROR[] = {"this->set_active_device(device_index, PGM_OP_BLANK_CHECK)",
                                                  "this->set_active_device(device_index, PGM_OP_VERIFY)",
                                                  "this->set_active_device(device_index, PGM_OP_EXAMINE)"};
    const unsigned operation = OPERATION[kind];
    set_progress(0, 1);
    std::fill(m_finished.begin(), m_finished.end(), 0);
    if (!set_active_device(index, operation, false))
        return 0;
    if (kind == READ_BLANK_CHECK)
        pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_BLANK_CHECK(); },
                      [](int device) { return MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(device); });
    else if (kind == READ_VERIFY)
        pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_VERIFY(""); },
                      [](int device) { return MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE("", device); });
    else
        pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_EXAMINE(); },
                      [](int device) { return MSG_PGME::I::PERFORMING_EXAMINE_ON_DEVICE(device); });
    const size_t n = m_device_chain->size();
    std::vector<std::vector<unsigned char>> images(n);
    if (kind == READ_EXAMINE) {
        for (size_t i = 0; i < n; ++i) {
            if (!active(i))
                continue;
            const unsigned b = pgme_kedra_array_bits((*m_device_chain)[i]);
            if (b % 8) {
                internal("(count % 8) == 0", __LINE__);
                return 0;
            }
            images[(*m_device_chain)[i]->get_tap_position()].assign(b / 8, 0);
        }
    }
    const unsigned bits = get_count();
    if (bits == 0)
        return 0;
    const unsigned total = bits / 16;
    // Plain devices are entered with mode 3, those behind the controller with mode 2, the one they
    // are also programmed in.
    if (!enable_isp(ISC_CONFIG_MODE(3 - m_brell_pass), index))
        return 0;
    // Every block selects the same devices again and drops those whose
    // array has ended: none but those active now is read into these.
    PGME_CPLD_BUFFERS read(*m_device_chain, m_op_mask, BLOCK_BYTES);
    PGME_CPLD_BUFFERS expected(*m_device_chain, m_op_mask, BLOCK_BYTES, 0xFF);
    bool changed = true;
    for (unsigned a = 0; a < total; a += BLOCK_WORDS) {
        if (!set_active_device(index, operation, false)) {
            internal(SELECTION_ERROR[kind], __LINE__);
            return 0;
        }
        const unsigned bytes = 2 * (total - a) < BLOCK_BYTES + 1 ? 2 * (total - a) : BLOCK_BYTES;
        bool all_ones = true;
        for (size_t i = 0; i < n; ++i) {
            if (!active(i))
                continue;
            const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
            const unsigned tap = element->get_tap_position();
            if (drop_finished(i, a, changed))
                continue;
            // Only verify takes expected data from the file. For a blank check the buffer keeps
            // the 0xFF it was made with, which is what an erased device reads.
            if (kind != READ_VERIFY)
                continue;
            // Words past the data are expected erased.
            pgme_cpld_copy_data(element, size_t(a) * 2, expected.ptr[tap], BLOCK_BYTES);
            all_ones = all_ones && PGME_KEDRA_ALGORITHM::all_ones_block(expected.ptr[tap], bytes);
            // end() clears the done bit in the flash after programming, while the file still has
            // it set. The expected byte is adjusted to match, except when programming is planned
            // for the device, where the done word is still to come. The word is the first of its
            // block, so its high byte is byte 1.
            if (a == DONE_WORD && !m_op_mask[tap].get_flag(PGME_CPLD_FLAG_PROGRAM_PLANNED))
                expected.ptr[tap][1] &= static_cast<unsigned char>(~DONE_MASK);
        }
        // Verify passes over blocks for which all active files hold only 0xFF; blank check and
        // examine read every block. The gap makes a new address necessary.
        if (!any_active() || (kind == READ_VERIFY && all_ones)) {
            changed = true;
            set_progress(uint64_t(a) + BLOCK_WORDS, total);
            continue;
        }
        if (changed && !(set_address(a, ALL) && load_instruction(m_read_instruction, IDLE_16) &&
                         delay(READ_WAIT_US)))
            return 0;
        changed = false;
        // The scan merges its words in with OR, so the previous block must be wiped first.
        read.clear(*m_device_chain, m_op_mask);
        bool ok = scan_block_data_with_special_code(read.ptr.data());
        for (size_t i = 0; ok && i < n; ++i) {
            if (!active(i))
                continue;
            const unsigned tap = (*m_device_chain)[i]->get_tap_position();
            // Past the device's own array nothing is compared or kept.
            const size_t at = size_t(a) * 2, end = pgme_kedra_array_bits((*m_device_chain)[i]) / 8;
            if (end - at < BLOCK_BYTES)
                std::memcpy(read.ptr[tap] + (end - at), expected.ptr[tap] + (end - at), BLOCK_BYTES - (end - at));
            if (kind == READ_EXAMINE && at < images[tap].size())
                std::memcpy(images[tap].data() + at, read.ptr[tap],
                            std::min<size_t>(BLOCK_BYTES, images[tap].size() - at));
        }
        if (ok && kind != READ_EXAMINE)
            ok = compare(read.ptr.data(), expected.ptr.data(), BLOCK_BYTES, kind == READ_BLANK_CHECK);
        set_progress(uint64_t(a) + BLOCK_WORDS, total);
        if (!ok || stopped())
            return 0;
    }
    // Renews the selection so that devices with shorter arrays leave ISP too and are included in
    // the returned count.
    if (!set_active_device(index, operation, false)) {
        internal(SELECTION_ERROR[kind], __LINE__);
        return 0;
    }
    if (!disable_isp(index))
        return 0;
    if (kind != READ_EXAMINE)
        return m_n_active;
    for (size_t i = 0; i < n; ++i) {
        if (!active(i))
            continue;
        PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        std::vector<unsigned char>& image = images[element->get_tap_position()];
        // The done bit reads back as a file has it; an image too small to
        // hold the done word cannot be examined.
        if (image.size() <= DONE_WORD * 2 + 1) {
            internal("data_ptr != NULL", __LINE__);
            return 0;
        }
        // Sets the bit in the high byte of the done word, which undoes what end() did to the flash
        // and makes the image comparable with a source file.
        image[DONE_WORD * 2 + 1] |= DONE_MASK;
        auto* data = new PGMIO_BITFIELD("Programmer", 0);
        data->set_data(image.data(), unsigned(image.size() * 8));
        element->set_bitfield(data);
    }
    return m_n_active;
}

unsigned PGME_BRELL_KEDRA_ALGORITHM::blank_check(unsigned index) { return read_blocks(index, READ_BLANK_CHECK); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::verify(unsigned index) { return read_blocks(index, READ_VERIFY); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::exam(unsigned index) { return read_blocks(index, READ_EXAMINE); }

bool PGME_BRELL_KEDRA_ALGORITHM::end(unsigned index)
{
    // Completes a run: writes the done word if programming succeeded, takes the devices out of ISP
    // and, if asked, starts their configuration. As the done word comes last, an interrupted run
    // leaves it unwritten.
    bool ok = true;
    const size_t n = m_device_chain->size();
    if (set_active_device(index, PGM_OP_PROGRAM, false) && m_programmed) {
        ok = enable_isp(ISC_PROGRAM, index);
        // program has left ISP, so the sector with the done word must be opened again for devices
        // behind the controller before a word can be written to it.
        if (ok && m_brell_pass) {
            setup_program(DONE_WORD);
            ok = load_instruction(m_read_instruction, 2);
            if (ok) {
                load_registers(READ_BITS, 0x3FFFF, false);
                ok = send_jtag_data(false, 3);
            }
        }
        ok = ok && set_address(DONE_WORD, ALL) && load_instruction(INSTR_PROGRAM, 2);
        if (ok) {
            reset_chain_element();
            for (size_t i = 0; i < n; ++i) {
                if (!active(i))
                    continue;
                m_program[i] = PGM_BIT_ARRAY(WORD_BITS);
                pgme_cpld_copy_data((*m_device_chain)[i], DONE_WORD * 2, m_program[i].set_data(), 2);
                // The word is the file's own with just the done bit cleared. The other bits
                // already have these values in the flash, so writing it again changes that single
                // bit from 1 to 0.
                m_program[i].set_data()[1] &= static_cast<unsigned char>(~DONE_MASK);
            }
            ok = send_jtag_data(false, 3);
            reset_chain_element();
        }
        // The last instruction is INSTR_PROGRAM, so no re-entry into ISP takes place and the
        // result is simply whether the devices became ready.
        ok = ok && poll_status(DONE_BUDGET_US, false, index, true);
    }
    // A failed done word keeps end false; ISP is left all the same.
    if (!set_active_device(index, ALL, false))
        return ok;
    // One active device with the option is enough: the start instruction then goes to all active
    // devices of this pass.
    bool initiate = false;
    for (size_t i = 0; i < n && !initiate; ++i)
        initiate = active(i) && (*m_device_chain)[i]->get_initiate_configuration_option();
    // A device that did not leave ISP is not started: the end fails.
    if (!disable_isp(index))
        return false;
    if (!initiate || !m_programmed)
        return ok;
    // `ok` stands last, so the start is attempted in any case while an earlier failure still shows
    // in the result.
    ok = load_instruction(INSTR_START_CONFIG, IDLE_16) && run_test_idle(START_CONFIG_CLOCKS) && ok;
    return !pgme_posted_error(tapx_flush(m_chain_open)) && ok;
}
