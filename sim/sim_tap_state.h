// The IEEE 1149.1 TAP controller: sixteen states moved by TMS on each TCK.
//
// Every TMS value is legal in every state, so the controller refuses nothing:
// a host that clocks the wrong TMS lands in the state the standard's graph
// gives, and the TAPs that follow it then see the captures, shifts and
// updates of that state (or none), which is how a wrong sequence shows.
// Five TCKs with TMS high reach Test-Logic-Reset from any state.
#pragma once

#include <cstdint>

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
// The shortest TMS sequence from one state to another: `length` clocks
// (0 when equal), the TMS of clock i in bit i of `tms`.
struct TmsPath {
    uint16_t tms = 0;
    uint8_t length = 0;
};
TmsPath tms_path(TapState from, TapState to);
const char* state_name(TapState state);

} // namespace sim
