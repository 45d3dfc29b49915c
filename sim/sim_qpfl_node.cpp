#include "sim_qpfl_node.h"

namespace sim {

// A plain register of one instruction whose capture and update call back
// into the node.
class QpflLoaderNode::Reg : public ShiftRegister {
public:
    Reg(QpflLoaderNode& node, size_t length) : ShiftRegister(length), m_node(node) {}
    void capture() override
    {
        m_node.run(m_node.m_instruction, *this);
    }
    void update() override
    {
        const uint32_t code = m_node.m_instruction;
        if (code == 1)
            m_node.m_select = unsigned(value_u64() & 3);
        else if (code == 2)
            m_node.m_command = value_u64();
        else if (code == 250)
            m_node.pin_word(uint8_t(value_u64() & 0x1F));
    }

private:
    QpflLoaderNode& m_node;
};

QpflLoaderNode::QpflLoaderNode(uint8_t node_id)
    : m_node_id(node_id), m_select_reg(new Reg(*this, 2)), m_command_reg(new Reg(*this, 49)),
      m_run_reg(new Reg(*this, 49)), m_pin_reg(new Reg(*this, 5))
{
}

QpflLoaderNode::~QpflLoaderNode() = default;

bool QpflLoaderNode::granted() const
{
    if (!m_requested || never_grant)
        return false;
    return !clock_us || clock_us() >= m_request_at + grant_delay_us;
}

uint32_t QpflLoaderNode::ir_capture()
{
    const unsigned count = reported_count >= 0 ? unsigned(reported_count) : unsigned(m_flashes.size());
    return (granted() ? 0x80u : 0u) | ((count & 31) << 1) | (recovery_allowed ? 0x40u : 0u);
}

void QpflLoaderNode::on_update_ir(uint32_t instruction)
{
    m_instruction = instruction;
    if (instruction == 16 && !m_requested) {
        m_requested = true;
        m_request_at = clock_us ? clock_us() : 0;
    } else if (instruction == 255) {
        m_requested = false;
        ++m_releases;
    } else if (instruction == 0) {
        ++m_end_actions;
    }
}

DataRegister* QpflLoaderNode::data_register(uint32_t instruction)
{
    switch (instruction) {
    case 1: return m_select_reg.get();
    case 2: return m_command_reg.get();
    case 3:
    case 4:
    case 5:
    case 19:
    case 20:
    case 21: return m_run_reg.get();
    case 250: return m_pin_reg.get();
    default: return &m_bypass;
    }
}

namespace {

uint32_t reverse(uint64_t value, unsigned n)
{
    uint32_t out = 0;
    for (unsigned i = 0; i < n; ++i)
        if ((value >> i) & 1)
            out |= 1u << (n - 1 - i);
    return out;
}

} // namespace

void QpflLoaderNode::run(uint32_t code, Reg& reg)
{
    if (&reg != m_run_reg.get())
        return;
    unsigned n = 0;
    unsigned reads = 0;
    switch (code) {
    case 4: n = 16; break;
    case 5: n = 32; break;
    case 19: n = 8; break;
    case 20: n = 24; break;
    case 21: reads = 5; break;
    default: break;
    }
    const uint8_t opcode = uint8_t(reverse(m_command & 0xFF, 8));
    const uint32_t value = reverse(m_command >> 8, n);
    std::vector<uint8_t> mosi{opcode};
    for (unsigned k = n / 8; k > 0; --k)
        mosi.push_back(uint8_t(value >> (8 * (k - 1))));
    mosi.resize(mosi.size() + reads, 0);
    std::vector<uint8_t> answer(mosi.size(), 0xFF);
    if (granted()) {
        const unsigned selected = m_select == 1 ? 1 : 0;
        for (unsigned f = 0; f < m_flashes.size(); ++f) {
            std::vector<uint8_t> miso = m_flashes[f]->transaction(mosi);
            if (f == selected)
                answer = miso;
        }
    }
    // Received bits follow the opcode, first bit at bit 9, MSB first.
    uint64_t captured = 0;
    unsigned bit = 9;
    for (size_t i = 1; i < answer.size() && bit + 8 <= 49; ++i)
        for (int b = 7; b >= 0; --b, ++bit)
            captured |= uint64_t((answer[i] >> b) & 1) << bit;
    reg.load_u64(captured);
}

void QpflLoaderNode::pin_word(uint8_t word)
{
    if (!granted())
        return;
    for (auto& f : m_flashes)
        f->pin_word(word);
}

} // namespace sim
