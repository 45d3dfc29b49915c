/*
 * Plays one device of a simulated JTAG chain as its cable steps it through captures, shifts and
 * updates. An instruction shifted into m_ir is latched by update_ir, select_dr turns it into a
 * data register, and capture_dr stores that choice in m_dr, through which the shifts and the
 * update of the scan then run. Attached models hear of resets, instructions, idle clocks and
 * waits, and can supply registers of their own. Alongside this, note() keeps an optional record of
 * events, with m_scan_open and m_scan_bits measuring the data scan in progress.
 */
#include "sim_tap.h"

#include "sim_cable.h"

namespace sim {

namespace {

// Shifting a 32-bit value by 32 is undefined, hence the separate case; 10 bits give 0x3FF and 0
// bits give 0.
uint32_t all_ones(unsigned bits)
{
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

BitVector word_bits(uint64_t value, unsigned bits)
{
    BitVector v(bits);
    v.set_u64(0, bits < 64 ? bits : 64, value);
    return v;
}

} // namespace

std::string format_events(const std::vector<TapEvent>& events)
{
    std::string out;
    for (const TapEvent& e : events) {
        if (!out.empty())
            out += "; ";
        switch (e.kind) {
        case TapEvent::Kind::Reset: out += "RESET"; break;
        case TapEvent::Kind::Instruction: out += "IR " + std::to_string(e.value); break;
        case TapEvent::Kind::DataScan:
            out += "DR " + std::to_string(e.value) + " @" + std::to_string(e.instruction);
            break;
        case TapEvent::Kind::Idle: out += "IDLE " + std::to_string(e.value); break;
        case TapEvent::Kind::Wait: out += "WAIT " + std::to_string(e.value); break;
        }
    }
    return out;
}

// m_ir is sized from m_desc because desc has been moved from by then; this relies on m_desc being
// declared before m_ir.
Tap::Tap(Cable& cable, unsigned position, DeviceDesc desc)
    : m_cable(cable), m_position(position), m_desc(std::move(desc)), m_ir(m_desc.ir_length ? m_desc.ir_length : 1)
{
    m_idcode.set_capture_value(word_bits(m_desc.idcode, 32));
    m_usercode.set_capture_value(word_bits(m_desc.usercode, 32));
    if (m_desc.has_opcode("IDCODE"))
        m_idcode_opcode = m_desc.opcode("IDCODE");
    if (m_desc.has_opcode("USERCODE"))
        m_usercode_opcode = m_desc.opcode("USERCODE");
    test_logic_reset();
}

void Tap::attach(std::shared_ptr<DeviceModel> model)
{
    if (!model)
        return;
    model->attach(*this);
    m_models.push_back(std::move(model));
}

bool Tap::in_bypass() const
{
    // Selecting has no side effect; only capture_dr() latches the choice.
    return const_cast<Tap*>(this)->select_dr() == &m_bypass;
}

void Tap::set_recording(bool on)
{
    // A scan already under way when recording starts is not logged, because closing it here makes
    // update_dr skip its event.
    if (on && !m_recording) {
        m_events.clear();
        m_scan_open = false;
    }
    m_recording = on;
}

void Tap::note(TapEvent::Kind kind, uint64_t value, uint32_t instruction)
{
    if (!m_recording)
        return;
    bool merges = kind == TapEvent::Kind::Idle || kind == TapEvent::Kind::Wait;
    // Idle runs of 100 and 50 clocks become one event of 150, unless another event came between
    // them.
    if (merges && !m_events.empty() && m_events.back().kind == kind) {
        m_events.back().value += value;
        return;
    }
    m_events.push_back(TapEvent{kind, value, instruction});
}

void Tap::test_logic_reset()
{
    note(TapEvent::Kind::Reset, 0);
    m_scan_open = false;
    // While this flag is set select_dr ignores m_instruction, so a part with an IDCODE selects it
    // even if the instruction is all ones.
    m_reset_selection = true;
    m_instruction = m_desc.has_idcode ? m_desc.opcode("IDCODE", all_ones(m_desc.ir_length))
                                      : all_ones(m_desc.ir_length);
    m_ir.load_u64(m_instruction);
    m_dr = m_desc.has_idcode ? static_cast<DataRegister*>(&m_idcode) : &m_bypass;
    for (auto& m : m_models)
        m->on_test_logic_reset();
}

void Tap::capture_ir()
{
    uint64_t capture = m_desc.ir_capture;
    for (auto& m : m_models)
        capture |= m->ir_capture_status();
    // A TAP without an instruction register still shifts one bit; it
    // captures zero.
    m_ir.load_u64(m_desc.ir_length ? capture : 0);
}

void Tap::update_ir()
{
    // Without an instruction register the result is 0, which equals all_ones(0), so select_dr
    // lands on BYPASS.
    m_instruction = m_desc.ir_length ? uint32_t(m_ir.value_u64()) : 0;
    m_reset_selection = false;
    note(TapEvent::Kind::Instruction, m_instruction);
    for (auto& m : m_models)
        m->on_update_ir(m_instruction);
}

DataRegister* Tap::select_dr()
{
    if (m_reset_selection)
        return m_desc.has_idcode ? static_cast<DataRegister*>(&m_idcode) : &m_bypass;
    if (m_instruction == all_ones(m_desc.ir_length))
        return &m_bypass;
    for (auto& m : m_models)
        if (DataRegister* r = m->data_register(m_instruction))
            return r;
    // An opcode missing from the description is held as -1 in 64 bits, which no 32-bit instruction
    // equals.
    if (m_desc.has_idcode && m_instruction == m_idcode_opcode)
        return &m_idcode;
    if (m_instruction == m_usercode_opcode)
        return &m_usercode;
    return &m_bypass;
}

size_t Tap::dr_length() const { return m_dr ? m_dr->length() : 1; }

// Counts registers as last selected: beside one TAP in BYPASS and one on its 32-bit IDCODE, the
// result is 33.
size_t Tap::dr_bits_beside() const
{
    size_t bits = 0;
    for (size_t i = 0; i < m_cable.device_count(); ++i)
        if (i != m_position)
            bits += m_cable.tap(i).dr_length();
    return bits;
}

void Tap::capture_dr()
{
    m_dr = select_dr();
    m_dr->capture();
    m_scan_open = true;
    m_scan_bits = 0;
}

void Tap::update_dr()
{
    if (m_scan_open) {
        note(TapEvent::Kind::DataScan, m_scan_bits, m_instruction);
        m_scan_open = false;
    }
    if (m_dr)
        m_dr->update();
}

// Runs after the shift, so a stuck device still takes in TDI and only its output is overwritten.
void Tap::stick(uint8_t* tdo, size_t bits) const
{
    if (m_stuck_tdo >= 0 && tdo)
        fill_bits(tdo, 0, bits, m_stuck_tdo != 0);
}

void Tap::shift_ir(const uint8_t* tdi, uint8_t* tdo, size_t bits)
{
    m_ir.shift(tdi, tdo, bits);
    stick(tdo, bits);
}

void Tap::shift_dr(const uint8_t* tdi, uint8_t* tdo, size_t bits)
{
    if (!m_dr)
        m_dr = &m_bypass;
    m_dr->shift(tdi, tdo, bits);
    stick(tdo, bits);
    m_scan_bits += bits;
}

void Tap::run_test_idle(uint64_t clocks, bool leaving)
{
    if (!leaving)
        note(TapEvent::Kind::Idle, clocks);
    for (auto& m : m_models)
        m->on_idle_clocks(clocks, leaving);
}

void Tap::wait(uint64_t microseconds)
{
    note(TapEvent::Kind::Wait, microseconds);
    for (auto& m : m_models)
        m->on_wait(microseconds);
}

} // namespace sim
