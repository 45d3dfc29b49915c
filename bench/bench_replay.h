// Replays a cable trace on a second, idle bench: the simulator's own cost of
// the same scans, which the benchmarks set against the engine's wall time.
#pragma once

#include "sim_cable.h"

#include <cstdint>
#include <vector>

// Scans whose TDO the original took are read back into a scratch buffer.
inline void replay(sim::Cable& cable, const std::vector<sim::TraceEntry>& trace)
{
    std::vector<uint8_t> tdo;
    auto out = [&tdo](const sim::TraceEntry& t) -> uint8_t* {
        if (!t.reads)
            return nullptr;
        if (tdo.size() < (t.count + 7) / 8)
            tdo.resize(size_t((t.count + 7) / 8));
        return tdo.data();
    };
    for (const sim::TraceEntry& t : trace) {
        switch (t.op) {
        case sim::TraceOp::ShiftIR: cable.shift_ir(nullptr, out(t), t.count); break;
        case sim::TraceOp::ShiftDR: cable.shift_dr(nullptr, out(t), t.count, t.part); break;
        case sim::TraceOp::RunTestIdle: cable.run_test_idle(t.count); break;
        case sim::TraceOp::Wait: cable.wait(t.count); break;
        case sim::TraceOp::TestLogicReset: cable.test_logic_reset(); break;
        case sim::TraceOp::Flush: cable.flush(); break;
        default: break;
        }
    }
}
