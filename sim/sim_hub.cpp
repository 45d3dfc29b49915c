#include "sim_hub.h"

#include "sim_cable.h"
#include "sim_tap.h"

#include <algorithm>

namespace sim {

namespace {

uint32_t mask_of(unsigned bits)
{
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

} // namespace

ScratchNode::ScratchNode(NodeInfo info, unsigned ir_width, unsigned dr_width)
    : m_info(info), m_ir_width(ir_width ? ir_width : 1), m_dr_width(dr_width ? dr_width : 1)
{
}

CaptureRegister& ScratchNode::reg(uint32_t instruction)
{
    auto& slot = m_registers[instruction];
    if (!slot)
        slot = std::make_unique<CaptureRegister>(m_dr_width);
    return *slot;
}

DataRegister* ScratchNode::data_register(uint32_t instruction)
{
    return &reg(instruction);
}

// The VIR: captures the addressed node's IR value, latches on update.
class DebugHub::VirRegister : public ShiftRegister {
public:
    VirRegister(DebugHub& hub, size_t width) : ShiftRegister(width), m_hub(hub) {}
    void capture() override { load_u64(m_hub.vir_capture()); }
    void update() override { m_hub.latch_vir(value_u64()); }

private:
    DebugHub& m_hub;
};

// The ROM's 4-bit window: each capture shows the next nibble. Words are made
// at each capture, so nodes added late still show.
class DebugHub::RomRegister : public ShiftRegister {
public:
    explicit RomRegister(DebugHub& hub) : ShiftRegister(4), m_hub(hub) {}
    void capture() override { load_u64(m_hub.next_rom_nibble()); }

private:
    DebugHub& m_hub;
};

// A node's register behind a knob that counts data scans: a scan that
// fails shifts past the register without touching it.
class DebugHub::NodeGate : public DataRegister {
public:
    NodeGate(DebugHub& hub) : m_hub(hub) {}
    void select(size_t index, DataRegister* target)
    {
        m_index = index;
        m_target = target;
    }
    size_t length() const override { return m_target->length(); }
    void capture() override
    {
        m_failing = m_hub.access_fails(m_index, -1);
        if (!m_failing)
            m_target->capture();
    }
    void shift(const uint8_t* tdi, uint8_t* tdo, size_t bits) override
    {
        if (!m_failing) {
            m_target->shift(tdi, tdo, bits);
            return;
        }
        if (tdo)
            for (size_t i = 0; i < bits; ++i)
                tdo[i / 8] = uint8_t(tdo[i / 8] & ~(1u << (i % 8)));
    }
    void update() override
    {
        if (!m_failing)
            m_target->update();
    }

private:
    DebugHub& m_hub;
    size_t m_index = 0;
    DataRegister* m_target = nullptr;
    bool m_failing = false;
};

DebugHub::DebugHub() = default;
DebugHub::~DebugHub() = default;

std::vector<NodeAccessFault> DebugHub::node_access_faults() const
{
    std::vector<NodeAccessFault> faults;
    for (const Knob& k : m_faults)
        faults.push_back(k.fault);
    return faults;
}

bool DebugHub::access_fails(size_t index, int64_t code)
{
    bool fails = false;
    for (Knob& k : m_faults) {
        const NodeAccessFault& f = k.fault;
        if (f.node != index || (f.code >= 0 && f.code != code))
            continue;
        ++k.counted;
        fails = fails || (k.counted >= f.nth && (f.times == 0 || k.counted - f.nth < f.times));
    }
    if (fails) {
        ++m_failed_accesses;
        if (tap())
            tap()->cable().lose_packet();
    }
    return fails;
}

void DebugHub::add_node(std::shared_ptr<HubNode> node)
{
    if (!node)
        return;
    if (tap())
        node->attach(*tap());
    if (node->ir_width() > m_instruction_bits)
        m_instruction_bits = node->ir_width();
    m_nodes.push_back(std::move(node));
    while ((1u << m_address_bits) < m_nodes.size() + 1)
        ++m_address_bits;
    m_node_instructions.push_back(0);
    m_vir.reset();
    m_rom.reset();
}

void DebugHub::attach(Tap& tap)
{
    DeviceModel::attach(tap);
    // Debug hubs answer on the device's user instructions.
    m_user0 = tap.desc().opcode("USER0", 0x00C);
    m_user1 = tap.desc().opcode("USER1", 0x00E);
    for (auto& n : m_nodes)
        n->attach(tap);
}

uint32_t DebugHub::rom_word(size_t index) const
{
    if (index == 0)
        return uint32_t(instruction_bits() & 0xFF) | (kHubManufacturer << 8) |
               (uint32_t(m_nodes.size() & 0xFF) << 19);
    if (index > m_nodes.size())
        return 0;
    NodeInfo i = m_nodes[index - 1]->info();
    return (uint32_t(i.manufacturer_id & 0x7FF) << 8) | (uint32_t(i.node_id) << 19) |
           (uint32_t(i.version & 0x1F) << 27);
}

uint32_t DebugHub::next_rom_nibble()
{
    size_t n = m_rom_nibble++;
    return (rom_word(n / 8) >> (4 * (n % 8))) & 0xF;
}

uint64_t DebugHub::vir_capture()
{
    unsigned ib = instruction_bits();
    uint32_t ir = 0;
    if (m_address >= 1 && m_address <= m_nodes.size())
        ir = m_nodes[m_address - 1]->ir_capture() & mask_of(ib);
    return (uint64_t(m_address) << ib) | ir;
}

void DebugHub::latch_vir(uint64_t vir)
{
    unsigned ib = instruction_bits();
    m_address = unsigned(vir >> ib) & mask_of(address_bits());
    uint32_t instruction = uint32_t(vir) & mask_of(ib);
    m_rom_nibble = 0;
    if (m_address >= 1 && m_address <= m_nodes.size()) {
        HubNode& n = *m_nodes[m_address - 1];
        const uint32_t loaded = instruction & mask_of(n.ir_width());
        if (!m_faults.empty() && access_fails(m_address - 1, loaded))
            return;
        m_node_instructions[m_address - 1] = loaded;
        n.on_update_ir(loaded);
    }
}

bool DebugHub::present()
{
    if (!m_present || m_present())
        return true;
    m_address = 0;
    m_rom_nibble = 0;
    std::fill(m_node_instructions.begin(), m_node_instructions.end(), 0);
    return false;
}

DataRegister* DebugHub::data_register(uint32_t instruction)
{
    if (!present())
        return nullptr;
    unsigned width = address_bits() + instruction_bits();
    if (!m_vir || m_vir_width != width) {
        m_vir = std::make_unique<VirRegister>(*this, width);
        m_vir_width = width;
    }
    if (!m_rom)
        m_rom = std::make_unique<RomRegister>(*this);
    if (instruction == m_user1)
        return m_vir.get();
    if (instruction != m_user0)
        return nullptr;
    if (m_address == 0)
        return m_rom.get();
    if (m_address > m_nodes.size())
        return &m_bypass;
    DataRegister* r = m_nodes[m_address - 1]->data_register(m_node_instructions[m_address - 1]);
    if (!r)
        r = &m_bypass;
    // Only knobs that count every access see the node's data scans.
    for (const Knob& k : m_faults)
        if (k.fault.node == m_address - 1 && k.fault.code < 0) {
            if (!m_gate)
                m_gate = std::make_unique<NodeGate>(*this);
            m_gate->select(m_address - 1, r);
            return m_gate.get();
        }
    return r;
}

void DebugHub::on_run_test_idle(uint64_t clocks)
{
    if (!present())
        return;
    for (auto& n : m_nodes)
        n->on_run_test_idle(clocks);
}

void DebugHub::on_wait(uint64_t microseconds)
{
    if (!present())
        return;
    for (auto& n : m_nodes)
        n->on_wait(microseconds);
}

void DebugHub::on_test_logic_reset()
{
    m_address = 0;
    m_rom_nibble = 0;
    if (!present())
        return;
    for (auto& n : m_nodes)
        n->on_test_logic_reset();
}

} // namespace sim
