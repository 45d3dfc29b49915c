#include "sim_pr_node.h"

#include <algorithm>

namespace sim {

// Instruction 7: loads the status word on Capture-DR.
class PrControllerNode::StatusRegister : public ShiftRegister {
public:
    StatusRegister(PrControllerNode& node, size_t width) : ShiftRegister(width), m_node(node) {}
    void capture() override
    {
        const uint32_t s = m_node.status();
        load_u64(s);
        m_node.record(Event::StatusRead, s);
    }

private:
    PrControllerNode& m_node;
};

// Instruction 5: every Update-DR hands the register's 16 bits on as a word.
class PrControllerNode::WordRegister : public ShiftRegister {
public:
    explicit WordRegister(PrControllerNode& node) : ShiftRegister(16), m_node(node) {}
    void update() override { m_node.take_word(uint16_t(value_u64())); }

private:
    PrControllerNode& m_node;
};

PrControllerNode::PrControllerNode(uint8_t version)
    : m_version(version), m_status(std::make_unique<StatusRegister>(*this, version == 1 ? 15 : 17)),
      m_data(std::make_unique<WordRegister>(*this))
{
}

PrControllerNode::~PrControllerNode() = default;

void PrControllerNode::inject_error(StatusBit bit, size_t at_word)
{
    m_errors.push_back({bit, at_word});
}

void PrControllerNode::set_flag(unsigned bit, bool on)
{
    m_flags = on ? m_flags | (1u << bit) : m_flags & ~(1u << bit);
}

void PrControllerNode::record(Event::Kind kind, uint64_t value)
{
    m_events.push_back({kind, value, m_words.size()});
    m_idle_run_open = kind == Event::Idle;
}

DataRegister* PrControllerNode::data_register(uint32_t instruction)
{
    if (instruction == INSTR_STATUS)
        return m_status.get();
    if (instruction == INSTR_DATA)
        return m_data.get();
    return nullptr;
}

void PrControllerNode::on_update_ir(uint32_t instruction)
{
    m_instruction = instruction;
    record(Event::Instruction, instruction);
    switch (instruction) {
    case INSTR_IDLE:
        set_flag(PR_DONE, false);
        break;
    case INSTR_DOUBLE_PR:
        m_double_pr = true;
        break;
    case INSTR_REQUEST:
        // A region left frozen must be reset before it takes a new request.
        if (m_state == State::Idle && !frozen) {
            m_state = State::Request;
            frozen = true;
            m_countdown = kReadyClocks;
            m_pr_words = 0;
            m_done_pending = false;
            set_flag(PR_DONE, false);
            set_flag(PR_DONE_REG, false);
        }
        break;
    case INSTR_RESET:
        m_state = State::Reset;
        m_countdown = kResetClocks;
        m_done_pending = false;
        break;
    case INSTR_END_DATA:
        if (m_state == State::Done)
            frozen = false;
        if (m_state != State::Reset)
            m_state = State::Idle;
        m_done_pending = false;
        break;
    default:
        break;
    }
}

void PrControllerNode::take_word(uint16_t word)
{
    m_idle_run_open = false;
    const bool in_phase = m_state == State::Data && !m_done_pending;
    const bool too_soon = m_double_pr && first_pr_done_word != kNone && m_pr_words == first_pr_done_word + 1 &&
                          m_clocks_since_word < kBackToBackClocks;
    if (!in_phase || too_soon) {
        set_flag(PR_ERROR, true);
        set_flag(PR_ERROR_REG, true);
    }
    m_words.push_back(word);
    for (const InjectedError& e : m_errors)
        if (e.at_word == m_pr_words) {
            set_flag(e.bit, true);
            if (e.bit == CRC_ERROR || e.bit == PR_ERROR)
                set_flag(e.bit + 10, true);
        }
    ++m_pr_words;
    m_clocks_since_word = 0;
    m_fifo_empty = false;
    m_fifo_idle_clocks = 0;
    if (in_phase && bitstream_words != 0 && m_pr_words == bitstream_words) {
        m_done_pending = true;
        m_countdown = kDoneClocks;
    }
}

void PrControllerNode::on_run_test_idle(uint64_t clocks)
{
    if (m_idle_run_open)
        m_events.back().value += clocks;
    else if (clocks > 1)
        record(Event::Idle, clocks);

    m_clocks_since_word += clocks;
    m_fifo_idle_clocks += clocks;
    if (!fifo_stuck && m_fifo_idle_clocks >= kFifoDrainClocks)
        m_fifo_empty = true;

    const uint64_t spent = std::min(clocks, m_countdown);
    switch (m_state) {
    case State::Request:
        if (never_ready)
            return;
        m_countdown -= spent;
        if (m_countdown == 0)
            m_state = State::Data;
        break;
    case State::Reset:
        m_countdown -= spent;
        if (m_countdown == 0) {
            m_state = State::Idle;
            frozen = never_idle;
            m_double_pr = false;
            for (unsigned bit : {CRC_ERROR, PR_ERROR, PR_DONE, CRC_ERROR_REG, PR_ERROR_REG, PR_DONE_REG,
                                 INFO_BITSTREAM_INCOMPATIBLE_REG})
                set_flag(bit, false);
        }
        break;
    case State::Data:
        if (!m_done_pending)
            break;
        m_countdown -= spent;
        if (m_countdown == 0) {
            m_state = State::Done;
            m_done_pending = false;
            set_flag(PR_DONE, true);
            set_flag(PR_DONE_REG, true);
        }
        break;
    default:
        break;
    }
}

uint32_t PrControllerNode::status() const
{
    uint32_t s = m_flags;
    unsigned code = 0;
    switch (m_state) {
    case State::Idle:
        s |= 1u << JTAG_STATE_IDLE;
        break;
    case State::Request:
        code = 1;
        break;
    case State::Data:
        s |= (1u << PR_READY) | (1u << READY_FOR_PR_DATA);
        code = 2;
        break;
    case State::Done:
        code = 3;
        break;
    case State::Reset:
        code = 4;
        break;
    }
    if (frozen)
        s |= 1u << FREEZE;
    s |= code << JTAG_STATE_BIT0;
    if (internal_host)
        s |= 1u << INFO_INTERNAL_HOST;
    if (status_width() == 17) {
        if (enhanced_decompression)
            s |= 1u << INFO_ENHANCED_DECOMPRESSION_IS_ENABLED;
        if (m_fifo_empty)
            s |= 1u << INFO_FIFO_IS_EMPTY;
    }
    return s & ((1u << status_width()) - 1);
}

std::vector<uint32_t> PrControllerNode::instructions() const
{
    std::vector<uint32_t> out;
    for (const Event& e : m_events)
        if (e.kind == Event::Instruction)
            out.push_back(uint32_t(e.value));
    return out;
}

std::vector<std::pair<size_t, uint64_t>> PrControllerNode::idle_runs(uint64_t min_clocks) const
{
    std::vector<std::pair<size_t, uint64_t>> out;
    for (const Event& e : m_events)
        if (e.kind == Event::Idle && e.value >= min_clocks)
            out.emplace_back(e.words, e.value);
    return out;
}

std::vector<size_t> PrControllerNode::status_reads_in_data_phase() const
{
    std::vector<size_t> out;
    bool in_data = false;
    for (const Event& e : m_events) {
        if (e.kind == Event::Instruction && e.value == INSTR_DATA)
            in_data = true;
        else if (e.kind == Event::Instruction && e.value == INSTR_END_DATA)
            in_data = false;
        else if (e.kind == Event::StatusRead && in_data)
            out.push_back(e.words);
    }
    return out;
}

} // namespace sim
