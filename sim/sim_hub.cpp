#include "sim_hub.h"

#include "sim_tap.h"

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

// The ROM is rebuilt on each capture, so nodes added late still show.
class DebugHub::RomRegister : public ShiftRegister {
public:
    RomRegister(DebugHub& hub, size_t length) : ShiftRegister(length), m_hub(hub) {}
    void capture() override { load(m_hub.rom()); }

private:
    DebugHub& m_hub;
};

DebugHub::DebugHub() = default;
DebugHub::~DebugHub() = default;

void DebugHub::add_node(std::shared_ptr<HubNode> node)
{
    if (!node)
        return;
    m_nodes.push_back(std::move(node));
    m_node_instructions.push_back(0);
    m_vir.reset();
    m_rom.reset();
}

unsigned DebugHub::address_bits() const
{
    unsigned bits = 1;
    while ((1u << bits) < m_nodes.size() + 1)
        ++bits;
    return bits;
}

unsigned DebugHub::instruction_bits() const
{
    unsigned bits = 1;
    for (auto& n : m_nodes)
        if (n->ir_width() > bits)
            bits = n->ir_width();
    return bits;
}

void DebugHub::attach(Tap& tap)
{
    DeviceModel::attach(tap);
    // Debug hubs answer on the device's user instructions.
    m_user0 = tap.desc().opcode("USER0", 0x00C);
    m_user1 = tap.desc().opcode("USER1", 0x00E);
}

BitVector DebugHub::rom() const
{
    BitVector bits(32 * (m_nodes.size() + 1));
    uint32_t word0 = uint32_t(m_nodes.size() & 0xFF) | (address_bits() << 8) | (instruction_bits() << 16) |
                     (kRomMagic << 24);
    bits.set_u64(0, 32, word0);
    for (size_t k = 0; k < m_nodes.size(); ++k) {
        NodeInfo i = m_nodes[k]->info();
        uint32_t w = uint32_t(i.manufacturer_id) | (uint32_t(i.node_id) << 16) | (uint32_t(i.version) << 24);
        bits.set_u64(32 * (k + 1), 32, w);
    }
    return bits;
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
    if (m_address >= 1 && m_address <= m_nodes.size()) {
        HubNode& n = *m_nodes[m_address - 1];
        m_node_instructions[m_address - 1] = instruction & mask_of(n.ir_width());
        n.on_update_ir(m_node_instructions[m_address - 1]);
    }
}

DataRegister* DebugHub::data_register(uint32_t instruction)
{
    unsigned width = address_bits() + instruction_bits();
    if (!m_vir || m_vir_width != width) {
        m_vir = std::make_unique<VirRegister>(*this, width);
        m_vir_width = width;
    }
    if (!m_rom)
        m_rom = std::make_unique<RomRegister>(*this, 32 * (m_nodes.size() + 1));
    if (instruction == m_user1)
        return m_vir.get();
    if (instruction != m_user0)
        return nullptr;
    if (m_address == 0)
        return m_rom.get();
    if (m_address > m_nodes.size())
        return &m_bypass;
    DataRegister* r = m_nodes[m_address - 1]->data_register(m_node_instructions[m_address - 1]);
    return r ? r : &m_bypass;
}

void DebugHub::on_run_test_idle(uint64_t clocks)
{
    for (auto& n : m_nodes)
        n->on_run_test_idle(clocks);
}

void DebugHub::on_wait(uint64_t microseconds)
{
    for (auto& n : m_nodes)
        n->on_wait(microseconds);
}

void DebugHub::on_test_logic_reset()
{
    m_address = 0;
    for (auto& n : m_nodes)
        n->on_test_logic_reset();
}

} // namespace sim
