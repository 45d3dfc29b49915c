// Replays a cable trace on a second, idle bench: the simulator's own cost of
// the same scans, which the benchmarks set against the engine's wall time.
#pragma once

#include "sim_cable.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Replays entries [first, last) of `trace`. Scans whose TDO the original took
// are read back into a scratch buffer; scans whose TDI bits the trace kept
// (in `tdi`, see Cable::set_trace) shift those bits, the others shift the
// cable's constant.
inline void replay(sim::Cable& cable, const std::vector<sim::TraceEntry>& trace, const std::vector<uint8_t>& tdi,
                   size_t first, size_t last)
{
    std::vector<uint8_t> tdo;
    auto out = [&tdo](const sim::TraceEntry& t) -> uint8_t* {
        if (!t.reads)
            return nullptr;
        if (tdo.size() < (t.count + 7) / 8)
            tdo.resize(size_t((t.count + 7) / 8));
        return tdo.data();
    };
    auto in = [&tdi](const sim::TraceEntry& t) -> const uint8_t* {
        return t.tdi == sim::TraceEntry::kNoTdi ? nullptr : tdi.data() + t.tdi;
    };
    for (size_t i = first; i < last && i < trace.size(); ++i) {
        const sim::TraceEntry& t = trace[i];
        switch (t.op) {
        case sim::TraceOp::ShiftIR: cable.shift_ir(in(t), out(t), t.count); break;
        case sim::TraceOp::ShiftDR: cable.shift_dr(in(t), out(t), t.count, t.part); break;
        case sim::TraceOp::RunTestIdle: cable.run_test_idle(t.count); break;
        case sim::TraceOp::Wait: cable.wait(t.count); break;
        case sim::TraceOp::TestLogicReset: cable.test_logic_reset(); break;
        case sim::TraceOp::Flush: cable.flush(); break;
        default: break;
        }
    }
}

// The whole trace of `source` on `cable`.
inline void replay(sim::Cable& cable, const sim::Cable& source)
{
    replay(cable, source.trace(), source.trace_tdi(), 0, source.trace().size());
}
