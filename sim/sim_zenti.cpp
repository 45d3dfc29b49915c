/*
 * Models an EEPROM CPLD behind a JTAG TAP, with cell timing measured on the cable's clock.
 * Update-IR of an erase or program opcode only notes the operation and its start; the next capture
 * or reset calls settle(), which compares the elapsed time with the limit and then changes the
 * cells. Two inner registers share the device's state: one picks the word line, the other reads
 * that line and fills the latch that the next pulse programs. A programming pass thus runs enable,
 * select, shift data, pulse, wait. Direct line access skips this path, so an operation still
 * pending does not show there.
 */
#include "sim_zenti.h"

#include "sim_cable.h"
#include "sim_tap.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {

uint32_t role_opcode(const DeviceDesc& desc, unsigned role)
{
    return desc.opcode("ROLE_" + std::to_string(role));
}

uint64_t zfact(const DeviceDesc& desc, const std::string& name, uint64_t fallback = 0)
{
    return desc.fact("zenti_" + name, fallback);
}

bool row_order_755(unsigned device)
{
    return device == 755 || device == 762 || device == 767;
}

bool row_order_756(unsigned device)
{
    return device == 756 || device == 763 || device == 768;
}

} // namespace

class ZentiDevice::AddressRegister : public ShiftRegister {
public:
    AddressRegister(ZentiDevice& d, size_t n) : ShiftRegister(n), m_d(d) {}
    void capture() override { m_d.settle(); }
    void update() override
    {
        const BitVector bits = value();
        int set = -1, count = 0;
        for (size_t p = 0; p < bits.size(); ++p)
            if (bits.get(p)) {
                set = int(p);
                ++count;
            }
        m_d.m_selected = count == 1 ? int(bits.size()) - 1 - set : -1;
    }

private:
    ZentiDevice& m_d;
};

class ZentiDevice::LineRegister : public ShiftRegister {
public:
    LineRegister(ZentiDevice& d, size_t n) : ShiftRegister(n), m_d(d) {}
    void capture() override
    {
        // Settling can clear cells of this line and move the selection, so it has to come before
        // m_selected is read.
        m_d.settle();
        const int wl = m_d.m_selected;
        load(wl >= 0 ? m_d.m_lines[size_t(wl)] : BitVector(length()));
        // The step follows the load, so this capture shows the current line and the next one gets
        // its successor. A capture with no line selected is recorded as -1.
        if (m_d.tap()->instruction() == m_d.m_op.read) {
            m_d.m_reads.push_back(wl);
            if (wl >= 2)
                m_d.step_on();
        }
    }
    void update() override { m_d.m_latch = value(); }

private:
    ZentiDevice& m_d;
};

// The roles fill Opcodes by position, so their order here has to match the order of its fields.
ZentiDevice::ZentiDevice(const DeviceDesc& desc)
    : m_op{role_opcode(desc, 5), role_opcode(desc, 7), role_opcode(desc, 10), role_opcode(desc, 11),
           role_opcode(desc, 12), role_opcode(desc, 15)},
      m_w(unsigned(zfact(desc, "data_bits", 8))), m_g(unsigned(zfact(desc, "extra_bits"))),
      m_device(unsigned(zfact(desc, "device"))), m_siid_row(unsigned(zfact(desc, "siid_row"))),
      m_tprogram_us(zfact(desc, "tprogram_us", 10000)), m_terase_us(zfact(desc, "terase_us", 100000)),
      m_program_advance(zfact(desc, "no_program_advance") == 0),
      m_min_supply_mv(uint32_t(zfact(desc, "min_supply_mv", 4500))),
      m_max_supply_mv(uint32_t(zfact(desc, "max_supply_mv", 5500))),
      m_socket_pins(unsigned(zfact(desc, "socket_pins", 22)))
{
    // Column words are uint32_t, so widths above 32 do not fit. The correction must precede any
    // use of register_bits(), which derives the line length from m_w.
    if (m_w < 1 || m_w > 32)
        m_w = 8;
    unsigned k = 0;
    for (unsigned t = 0; t < m_g; ++t) {
        const uint32_t mask = uint32_t(zfact(desc, "extra_mask_" + std::to_string(t), 1));
        // Masks 1, 1, 2 give offsets 0, 1, 0: a repeated mask moves to the next column word, a new
        // one starts again at word 80.
        k = (t == 0 || mask != m_extra_masks.back()) ? 0 : k + 1;
        m_extra_masks.push_back(mask);
        m_extra_word.push_back(k);
    }
    const unsigned n = unsigned(zfact(desc, "address_bits", 8));
    m_lines.assign(n, BitVector(register_bits(), true));
    m_latch = BitVector(register_bits(), true);
    m_address_register = std::make_unique<AddressRegister>(*this, n);
    m_line_register = std::make_unique<LineRegister>(*this, register_bits());
    // The id line starts as zeros, not erased. If its number is past the last line, no line is
    // protected from erase and program.
    if (m_siid_row < n) {
        m_lines[m_siid_row] = BitVector(register_bits());
        const uint64_t text = zfact(desc, "siid");
        for (unsigned i = 0; i < 8; ++i)
            set_id_byte(i, uint8_t(text >> (8 * i)));
        set_id_byte(8, uint8_t(zfact(desc, "msr8")));
        set_id_byte(9, uint8_t(zfact(desc, "msr9")));
    }
}

ZentiDevice::~ZentiDevice() = default;

bool ZentiDevice::describes(const DeviceDesc& desc)
{
    return zfact(desc, "data_bits") != 0;
}

unsigned ZentiDevice::lo(unsigned i) const
{
    if (row_order_755(m_device))
        return (i & 7) ^ 4;
    // Here i = 0, 1, 2, 3 give rows 0, 8, 9, 1. Rows run up to 15, so this order needs half = 16
    // to stay inside its part of the register.
    if (row_order_756(m_device))
        return ((i & 3) == 1 || (i & 3) == 2 ? 8 : 0) | (i >> 1);
    return i;
}

unsigned ZentiDevice::hi(unsigned i) const
{
    const unsigned half = m_w >> 1;
    if (row_order_755(m_device))
        return (i & 7) ^ 4;
    return half - 1 - lo(i);
}

// The upper half of each word's bits goes below the extra bits, the lower half above. For W = 8,
// no extra bits and the plain order, base is 320: bit 0 of word 0 lands at 320 + 79 = 399, bit 4
// at 240 + 79 = 319. Words missing from a short vector count as 0.
BitVector ZentiDevice::encode(const std::vector<uint32_t>& words) const
{
    const unsigned half = m_w >> 1;
    const unsigned base = COLUMN_WORDS * half + m_g;
    auto word = [&](size_t j) { return j < words.size() ? words[j] : 0u; };
    BitVector bits(register_bits());
    for (unsigned i = 0; i < half; ++i)
        for (unsigned j = 0; j < COLUMN_WORDS; ++j) {
            bits.set(COLUMN_WORDS * hi(i) + 79 - j, (word(j) >> (half + i)) & 1);
            bits.set(base + COLUMN_WORDS * lo(i) + 79 - j, (word(j) >> i) & 1);
        }
    // One cell stands for the whole mask: with mask 3, a word of 1 sets the cell and decode()
    // returns 3.
    for (unsigned t = 0; t < m_g; ++t)
        bits.set(base - 1 - t, (word(COLUMN_WORDS + m_extra_word[t]) & m_extra_masks[t]) != 0);
    return bits;
}

std::vector<uint32_t> ZentiDevice::decode(const BitVector& bits) const
{
    const unsigned half = m_w >> 1;
    const unsigned base = COLUMN_WORDS * half + m_g;
    unsigned extra_words = 0;
    for (unsigned k : m_extra_word)
        extra_words = std::max(extra_words, k + 1);
    std::vector<uint32_t> words(COLUMN_WORDS + extra_words, 0);
    for (unsigned i = 0; i < half; ++i)
        for (unsigned j = 0; j < COLUMN_WORDS; ++j) {
            if (bits.get(COLUMN_WORDS * hi(i) + 79 - j))
                words[j] |= 1u << (half + i);
            if (bits.get(base + COLUMN_WORDS * lo(i) + 79 - j))
                words[j] |= 1u << i;
        }
    for (unsigned t = 0; t < m_g; ++t)
        if (bits.get(base - 1 - t))
            words[COLUMN_WORDS + m_extra_word[t]] |= m_extra_masks[t];
    return words;
}

std::vector<uint32_t> ZentiDevice::line_words(unsigned wl) const
{
    return decode(m_lines.at(wl));
}

// Replaces the line outright: unlike a pulse, this can turn 0 into 1 and write the id line.
void ZentiDevice::set_line_words(unsigned wl, const std::vector<uint32_t>& words)
{
    m_lines.at(wl) = encode(words);
}

std::vector<uint32_t> ZentiDevice::erased_words() const
{
    return decode(BitVector(register_bits(), true));
}

void ZentiDevice::set_id_byte(unsigned index, uint8_t value)
{
    if (m_siid_row >= m_lines.size())
        return;
    std::vector<uint32_t> words = line_words(m_siid_row);
    // The byte's bits lie five words apart, bit 0 highest. With W = 32 in the 756 order, index 3
    // gives column 40 and p = 1, so bit 0 is in word 75 and bit 7 in word 40.
    const unsigned column = index / (2 * m_w) + (index & 1 ? 40 : 0);
    const unsigned p = row_order_755(m_device) ? (index >> 2) | (((index >> 1) & 1) == ((index >> 2) & 1) ? 4 : 0)
                                               : (index >> 1) % m_w;
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned w = column + 35 - 5 * k;
        if (w >= COLUMN_WORDS)
            continue;
        words[w] = (words[w] & ~(1u << p)) | (uint32_t((value >> k) & 1) << p);
    }
    set_line_words(m_siid_row, words);
}

void ZentiDevice::clear_history()
{
    m_pulses.clear();
    m_erases.clear();
    m_reads.clear();
}

void ZentiDevice::step_on()
{
    if (m_selected >= 0)
        m_selected = m_selected + 1 < int(m_lines.size()) ? m_selected + 1 : -1;
}

void ZentiDevice::settle()
{
    if (m_pending == Pending::None)
        return;
    const uint64_t elapsed = tap()->cable().now_us() - m_pending_since;
    if (m_pending == Pending::Erase) {
        m_erases.push_back(elapsed);
        if (elapsed >= m_terase_us)
            for (size_t wl = 0; wl < m_lines.size(); ++wl)
                if (wl != m_siid_row)
                    m_lines[wl] = BitVector(register_bits(), true);
    } else {
        const bool took = elapsed >= m_tprogram_us && m_pending_line >= 0 && unsigned(m_pending_line) != m_siid_row;
        // Failed pulses are recorded too, with took false.
        m_pulses.push_back({m_pending_line, elapsed, took});
        if (took) {
            BitVector& line = m_lines[size_t(m_pending_line)];
            for (size_t p = 0; p < line.size(); ++p)
                if (!m_pending_data.get(p))
                    line.set(p, false);
        }
        // A pulse too short to program still moves the selection on. The comparison leaves alone a
        // selection that no longer matches the pulse's line.
        if (m_pending_line >= 2 && m_program_advance && m_selected == m_pending_line)
            step_on();
    }
    m_pending = Pending::None;
}

DataRegister* ZentiDevice::data_register(uint32_t instruction)
{
    if (!m_isp)
        return nullptr;
    if (instruction == m_op.select)
        return m_address_register.get();
    if (instruction == m_op.read || instruction == m_op.program)
        return m_line_register.get();
    return nullptr;
}

// Capture-IR precedes Update-IR in the TAP, so settling here finishes the previous operation
// before on_update_ir() can overwrite the pending fields.
uint64_t ZentiDevice::ir_capture_status()
{
    settle();
    return 0;
}

void ZentiDevice::on_update_ir(uint32_t instruction)
{
    if (instruction == m_op.isp_enable) {
        m_isp = true;
        m_selected = -1;
        return;
    }
    if (!m_isp)
        return;
    if (instruction == m_op.isp_exit) {
        m_isp = false;
    } else if (instruction == m_op.erase) {
        m_pending = Pending::Erase;
        m_pending_since = tap()->cable().now_us();
    } else if (instruction == m_op.program) {
        m_pending = Pending::Pulse;
        m_pending_since = tap()->cable().now_us();
        // Line and data are copied as the pulse starts, so the data must be latched before this
        // Update-IR; later shifts cannot alter it.
        m_pending_line = m_selected;
        m_pending_data = m_latch;
    }
}

std::vector<unsigned> ZentiDevice::pin_channels() const
{
    constexpr unsigned FIRST_PIN_CHANNEL = 16;
    std::vector<unsigned> channels;
    for (unsigned c = 0; c < m_socket_pins; ++c)
        channels.push_back(FIRST_PIN_CHANNEL + c);
    return channels;
}

void ZentiDevice::adapter_changed(bool powered)
{
    // Power loss drops a running operation without settling it: the cells keep their values and
    // the history gains no entry.
    if (!powered) {
        m_pending = Pending::None;
        m_isp = false;
        m_selected = -1;
    }
}

void ZentiDevice::on_test_logic_reset()
{
    // Reset ends a pulse as a capture does, so one that ran long enough still takes effect.
    settle();
    m_isp = false;
}

} // namespace sim
