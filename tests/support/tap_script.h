// The sequence a TAP of a chain must live through, written step by step as
// an algorithm prescribes it (a device that is not the active one latches
// its BYPASS opcode where the active one latches the algorithm's
// instruction, and sees every data scan whole). Tests compare it with what
// the TAP recorded (sim::Tap::set_recording), in the recorder's text form.
#pragma once

#include "sim_tap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace taptest {

class TapScript {
public:
    // An instruction latched at Update-IR, then `idle` Run-Test/Idle clocks
    // when non-zero.
    TapScript& ir(uint32_t opcode, uint64_t idle = 0)
    {
        m_instruction = opcode;
        add(sim::TapEvent::Kind::Instruction, opcode);
        return this->idle(idle);
    }
    // A data scan of `bits` clocks under the instruction in force, then
    // `idle` clocks.
    TapScript& dr(uint64_t bits, uint64_t idle = 0)
    {
        add(sim::TapEvent::Kind::DataScan, bits, m_instruction);
        return this->idle(idle);
    }
    // A data scan under an instruction the TAP holds whatever it is told (the
    // IDCODE of Test-Logic-Reset).
    TapScript& dr_under(uint32_t instruction, uint64_t bits)
    {
        m_instruction = instruction;
        return dr(bits);
    }
    // Test-Logic-Reset.
    TapScript& reset()
    {
        add(sim::TapEvent::Kind::Reset, 0);
        return *this;
    }
    TapScript& idle(uint64_t clocks)
    {
        if (clocks)
            add(sim::TapEvent::Kind::Idle, clocks);
        return *this;
    }
    TapScript& wait(uint64_t microseconds)
    {
        if (microseconds)
            add(sim::TapEvent::Kind::Wait, microseconds);
        return *this;
    }
    // The instruction of the last ir() or dr_under().
    uint32_t instruction() const { return m_instruction; }
    std::string text() const { return sim::format_events(m_events); }

private:
    // Idle clocks and waits that follow each other are one event, as the
    // recorder keeps them.
    void add(sim::TapEvent::Kind kind, uint64_t value, uint32_t instruction = 0)
    {
        const bool merges = kind == sim::TapEvent::Kind::Idle || kind == sim::TapEvent::Kind::Wait;
        if (merges && !m_events.empty() && m_events.back().kind == kind) {
            m_events.back().value += value;
            return;
        }
        m_events.push_back(sim::TapEvent{kind, value, instruction});
    }

    uint32_t m_instruction = 0;
    std::vector<sim::TapEvent> m_events;
};

} // namespace taptest
