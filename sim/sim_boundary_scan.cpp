#include "sim_boundary_scan.h"

namespace sim {

BoundaryScan::BoundaryScan(std::vector<uint32_t> opcodes, size_t cells)
    : m_opcodes(std::move(opcodes)), m_register(cells)
{
}

DataRegister* BoundaryScan::data_register(uint32_t instruction)
{
    for (uint32_t opcode : m_opcodes)
        if (opcode == instruction)
            return &m_register;
    return nullptr;
}

} // namespace sim
