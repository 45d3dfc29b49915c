/*
 * Logs each Update-DR of the boundary register with its cable time, and selects that register for
 * the listed opcodes.
 */
#include "sim_boundary_scan.h"

#include "sim_cable.h"
#include "sim_tap.h"

namespace sim {

BoundaryScan::BoundaryScan(std::vector<uint32_t> opcodes, size_t cells)
    : m_opcodes(std::move(opcodes)), m_register(*this, cells)
{
}

void BoundaryScan::Register::update()
{
    // Latches first, so that updated() below returns this scan's bits.
    CaptureRegister::update();
    m_owner.m_updates.push_back({m_owner.tap() ? m_owner.tap()->cable().now_us() : 0, updated()});
}

DataRegister* BoundaryScan::data_register(uint32_t instruction)
{
    for (uint32_t opcode : m_opcodes)
        if (opcode == instruction)
            return &m_register;
    return nullptr;
}

} // namespace sim
