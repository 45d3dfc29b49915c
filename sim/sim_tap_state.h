// The IEEE 1149.1 TAP controller: sixteen states moved by TMS on each TCK.
#pragma once

#include <vector>

namespace sim {

enum class TapState {
    TestLogicReset,
    RunTestIdle,
    SelectDR,
    CaptureDR,
    ShiftDR,
    Exit1DR,
    PauseDR,
    Exit2DR,
    UpdateDR,
    SelectIR,
    CaptureIR,
    ShiftIR,
    Exit1IR,
    PauseIR,
    Exit2IR,
    UpdateIR,
};

// The state after one TCK with the given TMS.
TapState next_state(TapState state, bool tms);
// The shortest TMS sequence from one state to another (empty when equal).
const std::vector<bool>& tms_path(TapState from, TapState to);
const char* state_name(TapState state);

} // namespace sim
