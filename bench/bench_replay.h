// Replays a cable trace on a second, idle bench: the simulator's own cost of
// the same scans, which the benchmarks set against the engine's wall time.
#pragma once

#include "sim_cable.h"

#include <vector>

inline void replay(sim::Cable& cable, const std::vector<sim::TraceEntry>& trace)
{
    for (const sim::TraceEntry& t : trace) {
        switch (t.op) {
        case sim::TraceOp::ShiftIR: cable.shift_ir(nullptr, nullptr, t.count); break;
        case sim::TraceOp::ShiftDR: cable.shift_dr(nullptr, nullptr, t.count, t.part); break;
        case sim::TraceOp::RunTestIdle: cable.run_test_idle(t.count); break;
        case sim::TraceOp::Wait: cable.wait(t.count); break;
        case sim::TraceOp::TestLogicReset: cable.test_logic_reset(); break;
        case sim::TraceOp::Flush: cable.flush(); break;
        default: break;
        }
    }
}
