#include "sim_pfl_node.h"

namespace sim {

class PflLoaderNode::InfoRegister : public ShiftRegister {
public:
    InfoRegister(PflLoaderNode& node) : ShiftRegister(node.info_bits()), m_node(node) {}
    void capture() override { load_u64(m_node.info_word()); }
    void update() override { m_node.info_written(uint32_t(value_u64())); }

private:
    PflLoaderNode& m_node;
};

class PflLoaderNode::AddressRegister : public ShiftRegister {
public:
    AddressRegister(PflLoaderNode& node) : ShiftRegister(node.address_bits()), m_node(node) {}
    void update() override { m_node.m_address = value_u64(); }

private:
    PflLoaderNode& m_node;
};

class PflLoaderNode::CommandRegister : public ShiftRegister {
public:
    CommandRegister(PflLoaderNode& node) : ShiftRegister(node.bus_bits() + 1), m_node(node) {}
    void update() override
    {
        const uint64_t v = value_u64();
        m_node.bus_write(uint32_t(v >> 1));
        if (!(v & 1))
            ++m_node.m_address;
    }

private:
    PflLoaderNode& m_node;
};

class PflLoaderNode::ReadRegister : public ShiftRegister {
public:
    ReadRegister(PflLoaderNode& node) : ShiftRegister(node.bus_bits() + 1), m_node(node) {}
    void capture() override
    {
        load_u64(uint64_t(m_node.bus_read()) << 1);
        ++m_node.m_address;
    }

private:
    PflLoaderNode& m_node;
};

PflLoaderNode::PflLoaderNode(uint8_t version, Bus bus, unsigned address_width)
    : m_version(version), m_bus(bus), m_address_width(address_width)
{
    m_info = std::make_unique<InfoRegister>(*this);
    m_address_register = std::make_unique<AddressRegister>(*this);
    m_command = std::make_unique<CommandRegister>(*this);
    m_read = std::make_unique<ReadRegister>(*this);
}

PflLoaderNode::~PflLoaderNode() = default;

unsigned PflLoaderNode::address_bits() const
{
    switch (m_bus) {
    case BUS_8:
        return m_address_width + 1;
    case BUS_16:
        return m_address_width;
    default:
        return m_address_width - 1;
    }
}

void PflLoaderNode::add_flash(std::shared_ptr<CfiFlash> chip, std::shared_ptr<CfiFlash> high)
{
    if (chip && !chip->clock_us)
        chip->clock_us = [this] { return now(); };
    if (high && !high->clock_us)
        high->clock_us = [this] { return now(); };
    m_flashes.push_back({std::move(chip), std::move(high)});
}

CfiFlash& PflLoaderNode::flash(unsigned index, bool high)
{
    Chips& c = m_flashes.at(index);
    return high ? *c.high : *c.low;
}

bool PflLoaderNode::granted() const
{
    return m_request && !never_grant && now() >= m_request_at + grant_delay_us;
}

uint32_t PflLoaderNode::info_word() const
{
    const unsigned size = m_address_width - 19;
    uint32_t w = 0;
    const bool grant = granted();
    if (m_version == 0 ? !grant : grant)
        w |= 1u << 2;
    w |= (size & 7) << 3;
    w |= ((option_base >> 13) & 0xFFFF) << 6;
    w |= ((size >> 3) & 1) << 22;
    if (m_version >= 6) {
        const unsigned count = reported_flash_count >= 0 ? unsigned(reported_flash_count) : flash_count();
        w |= (count & 0xF) << 23;
        if (crc_flag)
            w |= 1u << 31;
    }
    return w;
}

void PflLoaderNode::info_written(uint32_t word)
{
    m_info_writes.push_back(word);
    const bool request = word & 1;
    if (request && !m_request)
        m_request_at = now();
    m_request = request;
    if (info_bits() == 32)
        m_active_flash = word >> 27;
    if (request && (word & 2))
        m_gone = true;
}

void PflLoaderNode::on_update_ir(uint32_t instruction)
{
    m_instruction = instruction;
    if (instruction == INSTR_LEAVE && !m_gone) {
        ++m_leaves;
        m_request = false;
    }
}

DataRegister* PflLoaderNode::data_register(uint32_t instruction)
{
    if (m_gone)
        return nullptr;
    switch (instruction) {
    case INSTR_INFO:
        return m_info.get();
    case INSTR_READ:
        return m_read.get();
    case INSTR_ADDRESS:
        return m_address_register.get();
    case INSTR_FLASH_COMMAND:
        return m_command.get();
    default:
        return nullptr;
    }
}

void PflLoaderNode::bus_write(uint32_t data)
{
    ++m_bus_writes;
    if (!granted() || m_active_flash >= m_flashes.size())
        return;
    Chips& c = m_flashes[m_active_flash];
    if (c.low)
        c.low->write(m_address, m_bus == BUS_2X16 || m_bus == BUS_16_ON_32 ? data & 0xFFFF : data);
    if (c.high && m_bus == BUS_2X16)
        c.high->write(m_address, data >> 16);
}

uint32_t PflLoaderNode::bus_read()
{
    if (!granted() || m_active_flash >= m_flashes.size())
        return 0;
    Chips& c = m_flashes[m_active_flash];
    uint32_t v = c.low ? c.low->read(m_address) : 0;
    if (m_bus == BUS_2X16)
        v = (v & 0xFFFF) | (c.high ? c.high->read(m_address) << 16 : 0);
    else if (m_bus == BUS_16_ON_32)
        v = (v & 0xFFFF) | (float_high << 16);
    return v;
}

} // namespace sim
