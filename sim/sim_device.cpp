#include "sim_device.h"

namespace sim {

uint32_t DeviceDesc::opcode(const std::string& role, uint32_t fallback) const
{
    auto it = opcodes.find(role);
    return it == opcodes.end() ? fallback : it->second;
}

uint64_t DeviceDesc::fact(const std::string& name, uint64_t fallback) const
{
    auto it = facts.find(name);
    return it == facts.end() ? fallback : it->second;
}

CaptureRegister& RegisterBank::add(uint32_t instruction, size_t length, const BitVector& capture_value)
{
    auto& slot = m_registers[instruction];
    slot = std::make_unique<CaptureRegister>(length, capture_value);
    return *slot;
}

CaptureRegister* RegisterBank::find(uint32_t instruction)
{
    auto it = m_registers.find(instruction);
    return it == m_registers.end() ? nullptr : it->second.get();
}

} // namespace sim
