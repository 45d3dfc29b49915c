#include "pgmio_kex.h"

#include "devdb.h"

#include "pgmio_bcx_jtag.h"
#include "pgmio_bcx_opcodes.h"
#include "pgmio_jtag_steps.h"
#include "pgmio_msgs.h"
#include "pgmio_output_file.h"

#include <map>

namespace {

using BITS = PGMIO_JTAG_BITS;
using SLOT = PGMIO_JTAG_SLOT;

constexpr uint32_t IDLE = 1;

std::vector<unsigned char> bytes_of(const BITS& bits)
{
    return std::vector<unsigned char>(bits.data(), bits.data() + (bits.size() + 7) / 8);
}

// The chain's steps as byte code.
class KEX_CODE : public PGMIO_JTAG_STEP_SINK {
public:
    KEX_CODE() : m_image(2)
    {
        m_main = m_image.procedure("configure", 0);
    }
    // An image of named actions instead (begin_procedure, finish_actions).
    explicit KEX_CODE(bool) : m_image(2) {}

    // Ends the procedure being written (a return to the next one) and
    // starts one; its index.
    uint32_t begin_procedure(const std::string& name, unsigned attribute)
    {
        if (m_in_procedure)
            m_image.op(KEX_OP_RET);
        m_in_procedure = true;
        return m_image.procedure(name, attribute);
    }

    // Every action's procedures in order; the failed read-backs after them.
    std::vector<unsigned char> finish_actions(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& actions,
                                              const std::string& device)
    {
        if (m_in_procedure)
            m_image.op(KEX_OP_RET);
        write_exits();
        for (const auto& a : actions)
            m_image.action(a.first, a.second);
        if (!device.empty())
            m_image.note("DEVICE", device);
        return m_image.image();
    }

    // The next checked-free data scan captures into `array` from bit
    // `offset` instead of being compared.
    void capture_next_into(uint32_t array, uint32_t offset)
    {
        m_capture_array = array;
        m_capture_offset = offset;
        m_capture_pending = true;
    }
    uint32_t writable_array(const std::string& name, uint32_t bits) { return m_image.bool_array(name, bits); }
    // Exports bits 0 .. bits - 1 of a writable array under `key`.
    void export_array(const std::string& key, uint32_t array, uint32_t bits)
    {
        push(bits);
        push(0);
        push(array);
        m_image.op(KEX_OP_EXPORTA, m_image.string(key));
    }

    // Integer work on scalar variables and PRINT text, for results the
    // player computes from read-backs.
    uint32_t scalar(const std::string& name) { return m_image.scalar(name, 0); }
    void set_scalar(uint32_t var, int32_t value)
    {
        push(uint32_t(value));
        m_image.op(KEX_OP_STORE, var);
    }
    // var += bits start .. start + bits - 1 of `array` (bits <= 32).
    void add_array_value(uint32_t var, uint32_t array, uint32_t start, uint32_t bits)
    {
        m_image.op(KEX_OP_LOAD, var);
        // Version 2 range: the start, then the end index.
        push(start);
        push(start + bits - 1);
        m_image.op(KEX_OP_LOADB, array);
        m_image.op(KEX_OP_ADD);
        m_image.op(KEX_OP_STORE, var);
    }
    void print_text(const std::string& text) { m_image.op(KEX_OP_PRINTSTR, m_image.string(text)); }
    // The variable as `digits` upper-case hex digits, most significant
    // first: the player prints integers in decimal only.
    void print_hex(uint32_t var, unsigned digits)
    {
        for (unsigned k = digits; k-- > 0;) {
            m_image.op(KEX_OP_LOAD, var);
            push(4 * k);
            m_image.op(KEX_OP_SAR);
            push(0xF);
            m_image.op(KEX_OP_AND);
            // '0' + n, and 7 more for 'A' to 'F'.
            m_image.op(KEX_OP_DUP);
            push(9);
            m_image.op(KEX_OP_GT);
            push(7);
            m_image.op(KEX_OP_MUL);
            m_image.op(KEX_OP_ADD);
            push('0');
            m_image.op(KEX_OP_ADD);
            m_image.op(KEX_OP_PRINTCHR);
        }
    }
    void print() { m_image.op(KEX_OP_PRINT); }

    void comment(const std::string&) override {}

    void clocks(unsigned n) override
    {
        if (n)
            wait(n, 0);
    }

    void wait_us(unsigned us) override
    {
        if (us)
            wait(0, us);
    }

    // DR and IR preambles (the header bits, shifted first) and postambles.
    void padding(const BITS& ir_header, const BITS& ir_trailer, const BITS& dr_header,
                 const BITS& dr_trailer) override
    {
        pad(dr_header, KEX_OP_DRPRE1, KEX_OP_DRPRE);
        pad(dr_trailer, KEX_OP_DRPOST1, KEX_OP_DRPOST);
        pad(ir_header, KEX_OP_IRPRE1, KEX_OP_IRPRE);
        pad(ir_trailer, KEX_OP_IRPOST1, KEX_OP_IRPOST);
    }

    std::vector<unsigned char> finish()
    {
        push(0);
        m_image.op(KEX_OP_EXIT);
        write_exits();
        m_image.action("CONFIGURE", {m_main});
        return m_image.image();
    }

private:
    void push(uint32_t value) { m_image.op(KEX_OP_PUSH, value); }

    // The failed read-backs: one exit per code, every jump to it patched.
    void write_exits()
    {
        for (const auto& exit : m_exits) {
            const uint32_t at = m_image.code_address();
            for (uint32_t jump : exit.second)
                m_image.patch(jump, at);
            push(uint32_t(exit.first));
            m_image.op(KEX_OP_EXIT);
        }
    }

    void wait(uint32_t clocks, uint32_t us)
    {
        push(0);
        push(0);
        push(us);
        push(clocks);
        m_image.op(KEX_OP_WAIT, IDLE, IDLE);
    }

    // A read-only array of the bits (one per distinct content).
    uint32_t rom(const BITS& bits)
    {
        const std::string key(reinterpret_cast<const char*>(bits.data()), (bits.size() + 7) / 8);
        const auto found = m_roms.find(std::make_pair(bits.size(), key));
        if (found != m_roms.end())
            return found->second;
        const uint32_t index = m_image.rom_bool_array("r" + std::to_string(m_roms.size()), bytes_of(bits),
                                                      uint32_t(bits.size()), false);
        m_roms.emplace(std::make_pair(bits.size(), key), index);
        return index;
    }

    // A writable array of at least `bits` bits for captures.
    uint32_t capture_array(size_t bits)
    {
        auto found = m_captures.find(bits);
        if (found != m_captures.end())
            return found->second;
        const uint32_t index = m_image.bool_array("c" + std::to_string(bits), uint32_t(bits));
        m_captures.emplace(bits, index);
        return index;
    }

    // Padding of `bits` from an array, or none.
    void pad(const BITS& bits, unsigned ones_opcode, unsigned array_opcode)
    {
        if (bits.size() == 0) {
            push(0);
            m_image.op(ones_opcode);
            return;
        }
        // Version 2 ranges: the end index, then the start.
        push(uint32_t(bits.size() - 1));
        push(0);
        m_image.op(array_opcode, rom(bits));
    }

    void ir_scan(const BITS& bits) override
    {
        if (bits.size() <= 32) {
            uint32_t value = 0;
            for (size_t i = 0; i < bits.size(); ++i)
                value |= uint32_t((bits.data()[i / 8] >> (i % 8)) & 1) << i;
            push(uint32_t(bits.size()));
            push(value);
            m_image.op(KEX_OP_IRSCAN_V);
            return;
        }
        scan(KEX_OP_IRSCAN, bits);
    }

    void scan(unsigned opcode, const BITS& bits)
    {
        // Version 2: count, end index, start index.
        push(uint32_t(bits.size()));
        push(uint32_t(bits.size() - 1));
        push(0);
        m_image.op(opcode, rom(bits));
    }

    void dr_scan(const BITS& tdi, const BITS* expected, const BITS* mask, PGMIO_JTAG_CHECK check) override
    {
        if (tdi.size() == 0)
            return;
        if (m_capture_pending) {
            m_capture_pending = false;
            const uint32_t n = uint32_t(tdi.size());
            push(n);
            push(n - 1);
            push(0);
            push(m_capture_offset + n - 1);
            push(m_capture_offset);
            m_image.op(KEX_OP_DRCAP, rom(tdi), m_capture_array);
            return;
        }
        if (!expected || !mask || check == PGMIO_JTAG_CHECK::NONE) {
            scan(KEX_OP_DRSCAN, tdi);
            return;
        }
        const uint32_t n = uint32_t(tdi.size());
        const uint32_t captured = capture_array(n);
        // Count; TDI end and start; TDO end and start.
        push(n);
        push(n - 1);
        push(0);
        push(n - 1);
        push(0);
        m_image.op(KEX_OP_DRCAP, rom(tdi), captured);
        // Mask, expected and captured ranges, each as end and start.
        for (int k = 0; k < 3; ++k) {
            push(n - 1);
            push(0);
        }
        m_image.op(KEX_OP_CMPB, captured, rom(*expected), rom(*mask));
        m_image.op(KEX_OP_JZ, 0);
        m_exits[exit_code(check)].push_back(m_image.code_address() - 4);
    }

    static int exit_code(PGMIO_JTAG_CHECK check)
    {
        switch (check) {
        case PGMIO_JTAG_CHECK::IDCODE:
            return PGMIO_KEX::EXIT_WRONG_DEVICE;
        case PGMIO_JTAG_CHECK::BLANK_CHECK:
            return PGMIO_KEX::EXIT_BLANK_CHECK_FAILED;
        case PGMIO_JTAG_CHECK::VERIFY:
            return PGMIO_KEX::EXIT_VERIFY_FAILED;
        default:
            return PGMIO_KEX::EXIT_CONFIGURATION_FAILED;
        }
    }

    PGMIO_KEX_IMAGE m_image;
    uint32_t m_main = 0;
    bool m_in_procedure = false;
    bool m_capture_pending = false;
    uint32_t m_capture_array = 0, m_capture_offset = 0;
    std::map<std::pair<size_t, std::string>, uint32_t> m_roms;
    std::map<size_t, uint32_t> m_captures;
    // Exit code -> the operand addresses of the jumps to it.
    std::map<int, std::vector<uint32_t>> m_exits;
};

} // namespace

// --- DRAVO and SEVRIN EEPROM CPLDs
// The chain's DRAVO and SEVRIN work in the parts' JTAG ISP (sim_dravo.h
// writes it down): for each worked part, ISP enable, then per column one
// 168-bit scan of the program register (the row, then 16 words of 10
// bits) under one program instruction, or the 8-bit row address and a
// 160-bit read, ISP disable. The part's own pulse times (devdb.h) are
// waited in Run-Test/Idle. A worked part's programming file fills its
// element's columns (the words programmed and verified) first. Actions:
//   PROGRAM     procedures DO_ERASE, DO_BLANKCHECK, DO_PROGRAM, DO_VERIFY,
//               DO_SECURE (optional, set by the initialisation list); each
//               covers the parts whose own operations ask for it
//   BLANKCHECK  every column against its blank-check mask (exit 9)
//   VERIFY      every column against its data under the verify mask, the
//               security bit left out (exit 11)
//   EXAMINE     the examined part's columns into the array "EXAMINE",
//               exported (16 x 10 bits per column, column 0 first)
//   READ_CHECKSUM  for each part that asks for it, the sum (32 bits,
//               wrapping) of the 10-bit words of all its columns as read
//               back, printed as "Checksum of <part> at position <n>:
//               0x<8 hex digits>" (n counts the chain from 1)
// The note "DEVICE" names the first worked part.
namespace {

constexpr unsigned DRAVO_ADDRESS_BITS = 8;
constexpr unsigned DRAVO_REGISTER_BITS = DEVDB_DRAVO_COLUMN_WORDS * DEVDB_DRAVO_WORD_BITS;
constexpr uint32_t DRAVO_WORD_MASK = (1u << DEVDB_DRAVO_WORD_BITS) - 1;
constexpr unsigned ERASE_PULSES = 100;

bool is_dravo_part(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element ? element->get_device() : nullptr;
    const unsigned family = device ? device->get_family_type() : 0;
    return family == DEV_FAMILY_DRAVO || family == DEV_FAMILY_SEVRIN;
}

BITS words_bits(const uint32_t* words)
{
    BITS b;
    for (unsigned i = 0; i < DEVDB_DRAVO_COLUMN_WORDS; ++i)
        b.push_word(words[i] & DRAVO_WORD_MASK, DEVDB_DRAVO_WORD_BITS);
    return b;
}

class DRAVO_WRITER {
public:
    DRAVO_WRITER(const std::vector<SLOT>& slots, KEX_CODE& code) : m_slots(slots), m_code(code), m_walk(slots, code) {}

    // A procedure of its own, which may run without the ones before it.
    uint32_t procedure(const std::string& name, unsigned attribute)
    {
        const uint32_t index = m_code.begin_procedure(name, attribute);
        m_walk.forget_padding();
        return index;
    }

    // The part's columns of 16 words each, filled here with its programming
    // file's image (nothing else loads it for a part on a chain: no socket
    // init runs); false (posted) when its layout is not of that shape or
    // the file's image is of another size.
    bool check(size_t position) const
    {
        PGM_CHAIN_ELEMENT* element = m_slots[position].element;
        const SOCKET_LAYOUT* layout = element->get_socket_layout();
        const DEVDB_DRAVO* d = devdb_find_dravo(element->get_device()->get_device_code());
        bool ok = layout && d;
        if (layout)
            for (const PGMIO_COLUMN& c : layout->columns)
                ok = ok && (!c.has_data() || c.size() == DEVDB_DRAVO_COLUMN_WORDS);
        if (!ok) {
            pgmio_post_error(PGMIO_MSG_KEX_BAD_CHAIN, "a DRAVO part without its column layout at position " +
                                                          std::to_string(position + 1));
            return false;
        }
        if (!element->load_socket_columns()) {
            pgmio_post_error(PGMIO_MSG_KEX_BAD_CHAIN, "the programming data of the DRAVO part at position " +
                                                          std::to_string(position + 1) + " does not fit its columns");
            return false;
        }
        return true;
    }

    void erase(size_t p)
    {
        enter(p);
        m_walk.instruction(p, DEVDB_INSTR_ERASE);
        m_walk.wait_us(ERASE_PULSES * part(p).isp_terase_us);
        leave(p);
    }

    void program(size_t p)
    {
        enter(p);
        m_walk.instruction(p, DEVDB_INSTR_PROGRAM);
        const SOCKET_LAYOUT& layout = *m_slots[p].element->get_socket_layout();
        for (size_t c = 0; c < layout.columns.size(); ++c) {
            const PGMIO_COLUMN& column = layout.columns[c];
            if (!column.has_data())
                continue;
            uint32_t words[DEVDB_DRAVO_COLUMN_WORDS];
            // Bits outside the verify mask are never programmed.
            for (unsigned i = 0; i < DEVDB_DRAVO_COLUMN_WORDS; ++i)
                words[i] = column.expected[i] | ~column.verify_mask[i];
            pulse(p, unsigned(c), words);
        }
        leave(p);
    }

    // Blank check (against the blank-check masks) or verify.
    void compare(size_t p, bool verify)
    {
        enter(p);
        const SOCKET_LAYOUT& layout = *m_slots[p].element->get_socket_layout();
        const DEVDB_DRAVO& d = part(p);
        for (size_t c = 0; c < layout.columns.size(); ++c) {
            const PGMIO_COLUMN& column = layout.columns[c];
            if (!column.has_data())
                continue;
            uint32_t expected[DEVDB_DRAVO_COLUMN_WORDS], mask[DEVDB_DRAVO_COLUMN_WORDS];
            for (unsigned i = 0; i < DEVDB_DRAVO_COLUMN_WORDS; ++i) {
                mask[i] = verify ? column.verify_mask[i] : column.blank_mask[i];
                if (d.sbi_bit && c == d.sbi_column && i == d.sbi_word)
                    mask[i] &= ~d.sbi_bit;
                expected[i] = (verify ? column.expected[i] : DRAVO_WORD_MASK) & mask[i];
            }
            address(p, unsigned(c));
            m_walk.instruction(p, DEVDB_INSTR_READ);
            const BITS zeros = words_bits(std::vector<uint32_t>(DEVDB_DRAVO_COLUMN_WORDS, 0).data());
            const BITS e = words_bits(expected), m = words_bits(mask);
            m_walk.data(p, zeros, &e, &m, verify ? PGMIO_JTAG_CHECK::VERIFY : PGMIO_JTAG_CHECK::BLANK_CHECK);
        }
        leave(p);
    }

    void secure(size_t p)
    {
        const DEVDB_DRAVO& d = part(p);
        if (!d.sbi_bit)
            return;
        enter(p);
        uint32_t words[DEVDB_DRAVO_COLUMN_WORDS];
        for (uint32_t& w : words)
            w = DRAVO_WORD_MASK;
        words[d.sbi_word] &= ~d.sbi_bit;
        m_walk.instruction(p, DEVDB_INSTR_PROGRAM);
        pulse(p, d.sbi_column, words);
        leave(p);
    }

    void examine(size_t p)
    {
        enter(p);
        const SOCKET_LAYOUT& layout = *m_slots[p].element->get_socket_layout();
        const uint32_t bits = uint32_t(layout.columns.size()) * DRAVO_REGISTER_BITS;
        const uint32_t array = m_code.writable_array("EXAMINE", bits);
        const BITS zeros = words_bits(std::vector<uint32_t>(DEVDB_DRAVO_COLUMN_WORDS, 0).data());
        for (size_t c = 0; c < layout.columns.size(); ++c) {
            address(p, unsigned(c));
            m_walk.instruction(p, DEVDB_INSTR_READ);
            m_code.capture_next_into(array, uint32_t(c) * DRAVO_REGISTER_BITS);
            m_walk.data(p, zeros, nullptr, nullptr, PGMIO_JTAG_CHECK::NONE);
        }
        leave(p);
        m_code.export_array("EXAMINE", array, bits);
    }

    void checksum(size_t p)
    {
        if (!m_checksum_started) {
            m_checksum_column = m_code.writable_array("CHECKSUM_COLUMN", DRAVO_REGISTER_BITS);
            m_checksum = m_code.scalar("CHECKSUM");
            m_checksum_started = true;
        }
        enter(p);
        m_code.set_scalar(m_checksum, 0);
        const SOCKET_LAYOUT& layout = *m_slots[p].element->get_socket_layout();
        const BITS zeros = words_bits(std::vector<uint32_t>(DEVDB_DRAVO_COLUMN_WORDS, 0).data());
        for (size_t c = 0; c < layout.columns.size(); ++c) {
            address(p, unsigned(c));
            m_walk.instruction(p, DEVDB_INSTR_READ);
            m_code.capture_next_into(m_checksum_column, 0);
            m_walk.data(p, zeros, nullptr, nullptr, PGMIO_JTAG_CHECK::NONE);
            for (unsigned i = 0; i < DEVDB_DRAVO_COLUMN_WORDS; ++i)
                m_code.add_array_value(m_checksum, m_checksum_column, i * DEVDB_DRAVO_WORD_BITS,
                                       DEVDB_DRAVO_WORD_BITS);
        }
        leave(p);
        m_code.print_text("Checksum of " + m_slots[p].element->get_device()->get_name() + " at position " +
                          std::to_string(p + 1) + ": 0x");
        m_code.print_hex(m_checksum, 8);
        m_code.print();
    }

private:
    const DEVDB_DRAVO& part(size_t p) const
    {
        return *devdb_find_dravo(m_slots[p].element->get_device()->get_device_code());
    }
    void enter(size_t p)
    {
        m_walk.instruction(p, DEVDB_INSTR_ISP_ENABLE);
        m_walk.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
    }
    void leave(size_t p)
    {
        m_walk.instruction(p, DEVDB_INSTR_ISP_DISABLE);
        m_walk.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
    }
    void address(size_t p, unsigned row)
    {
        m_walk.instruction(p, DEVDB_INSTR_ADDRESS);
        BITS a;
        a.push_word(row, DRAVO_ADDRESS_BITS);
        m_walk.data(p, a, nullptr, nullptr, PGMIO_JTAG_CHECK::NONE);
    }
    // One program pulse under the program instruction: the row and its
    // words in one scan, then the part's pulse time.
    void pulse(size_t p, unsigned row, const uint32_t* words)
    {
        BITS b;
        b.push_word(row, DRAVO_ADDRESS_BITS);
        const BITS w = words_bits(words);
        b.push(w.data(), w.size());
        m_walk.data(p, b, nullptr, nullptr, PGMIO_JTAG_CHECK::NONE);
        m_walk.wait_us(part(p).isp_tprogram_us);
    }

    const std::vector<SLOT>& m_slots;
    KEX_CODE& m_code;
    PGMIO_JTAG_WALKER m_walk;
    // The checksum's variables, made with its first part.
    bool m_checksum_started = false;
    uint32_t m_checksum_column = 0, m_checksum = 0;
};

} // namespace

bool PGMIO_KEX::build_dravo(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::vector<unsigned char>* image) const
{
    std::vector<SLOT> slots;
    std::vector<size_t> worked;
    for (size_t i = 0; i < chain.size(); ++i) {
        PGM_CHAIN_ELEMENT* e = chain[i];
        const PGM_DEVICE* device = e ? e->get_device() : nullptr;
        const PGM_JTAG_INFO* jtag = device ? device->get_jtag_info() : nullptr;
        if (!jtag || jtag->get_ir_length() == 0 || !jtag->instr(DEVDB_INSTR_BYPASS)) {
            pgmio_post_error(PGMIO_MSG_KEX_BAD_CHAIN, "no JTAG description for the device at position " +
                                                          std::to_string(i + 1));
            return false;
        }
        slots.push_back(SLOT{e, jtag, false});
        if (is_dravo_part(e) && e->get_operation_mask() != 0)
            worked.push_back(i);
    }
    KEX_CODE code(true);
    DRAVO_WRITER w(slots, code);
    for (size_t p : worked)
        if (!w.check(p))
            return false;
    auto ops = [&](size_t p) { return chain[p]->get_operation_mask(); };
    std::vector<std::pair<std::string, std::vector<uint32_t>>> actions;

    struct STEP {
        const char* name;
        unsigned op;
        void (DRAVO_WRITER::*write)(size_t);
    };
    std::vector<uint32_t> program;
    const STEP steps[] = {
        {"DO_ERASE", PGM_OP_PROGRAM, &DRAVO_WRITER::erase},
        {"DO_BLANKCHECK", PGM_OP_BLANK_CHECK, nullptr},
        {"DO_PROGRAM", PGM_OP_PROGRAM, &DRAVO_WRITER::program},
        {"DO_VERIFY", PGM_OP_VERIFY, nullptr},
        {"DO_SECURE", PGM_OP_SECURE, &DRAVO_WRITER::secure},
    };
    for (const STEP& step : steps) {
        program.push_back(w.procedure(step.name, 1));
        for (size_t p : worked) {
            if (!(ops(p) & step.op))
                continue;
            if (step.write)
                (w.*step.write)(p);
            else
                w.compare(p, step.op == PGM_OP_VERIFY);
        }
    }
    actions.push_back({"PROGRAM", program});
    const uint32_t blank = w.procedure("blank_check", 0);
    for (size_t p : worked)
        if (ops(p) & PGM_OP_BLANK_CHECK)
            w.compare(p, false);
    actions.push_back({"BLANKCHECK", {blank}});
    const uint32_t verify = w.procedure("verify", 0);
    for (size_t p : worked)
        if (ops(p) & PGM_OP_VERIFY)
            w.compare(p, true);
    actions.push_back({"VERIFY", {verify}});
    const uint32_t checksum = w.procedure("read_checksum", 0);
    for (size_t p : worked)
        if (ops(p) & PGM_OP_CHECKSUM)
            w.checksum(p);
    actions.push_back({"READ_CHECKSUM", {checksum}});
    if (m_has_examine && m_examine_position < chain.size() && is_dravo_part(chain[m_examine_position])) {
        const uint32_t examine = w.procedure("examine", 0);
        w.examine(m_examine_position);
        actions.push_back({"EXAMINE", {examine}});
    }
    *image = code.finish_actions(actions, worked.empty() ? "" : chain[worked.front()]->get_device()->get_name());
    return true;
}
// --- End of DRAVO and SEVRIN EEPROM CPLDs

bool PGMIO_KEX::build(const std::vector<PGM_CHAIN_ELEMENT*>* chain, std::vector<unsigned char>* image) const
{
    if (image && chain)
        for (const PGM_CHAIN_ELEMENT* e : *chain)
            if (is_dravo_part(e) && e->get_operation_mask() != 0)
                return build_dravo(*chain, image);
    std::vector<SLOT> slots;
    if (!image ||
        !pgmio_collect_jtag_slots(chain, {PGMIO_MSG_KEX_BAD_CHAIN, PGMIO_MSG_KEX_UNSUPPORTED_OPERATION}, &slots))
        return false;
    KEX_CODE code;
    if (!pgmio_write_jtag_steps(slots, code))
        return false;
    *image = code.finish();
    return true;
}

bool PGMIO_KEX::create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, bool) const
{
    std::vector<unsigned char> image;
    return build(chain, &image) && pgmio_write_output_file(path.fullpath(), image.data(), image.size());
}
