#include "sim_tap_state.h"

#include <array>

namespace sim {

namespace {

constexpr int kStates = 16;

struct Transition {
    TapState state;
    TapState on_tms0;
    TapState on_tms1;
    const char* name;
};

// The controller's state diagram, one row per state in enum order.
constexpr Transition kDiagram[kStates] = {
    {TapState::TestLogicReset, TapState::RunTestIdle, TapState::TestLogicReset, "Test-Logic-Reset"},
    {TapState::RunTestIdle, TapState::RunTestIdle, TapState::SelectDR, "Run-Test/Idle"},
    {TapState::SelectDR, TapState::CaptureDR, TapState::SelectIR, "Select-DR-Scan"},
    {TapState::CaptureDR, TapState::ShiftDR, TapState::Exit1DR, "Capture-DR"},
    {TapState::ShiftDR, TapState::ShiftDR, TapState::Exit1DR, "Shift-DR"},
    {TapState::Exit1DR, TapState::PauseDR, TapState::UpdateDR, "Exit1-DR"},
    {TapState::PauseDR, TapState::PauseDR, TapState::Exit2DR, "Pause-DR"},
    {TapState::Exit2DR, TapState::ShiftDR, TapState::UpdateDR, "Exit2-DR"},
    {TapState::UpdateDR, TapState::RunTestIdle, TapState::SelectDR, "Update-DR"},
    {TapState::SelectIR, TapState::CaptureIR, TapState::TestLogicReset, "Select-IR-Scan"},
    {TapState::CaptureIR, TapState::ShiftIR, TapState::Exit1IR, "Capture-IR"},
    {TapState::ShiftIR, TapState::ShiftIR, TapState::Exit1IR, "Shift-IR"},
    {TapState::Exit1IR, TapState::PauseIR, TapState::UpdateIR, "Exit1-IR"},
    {TapState::PauseIR, TapState::PauseIR, TapState::Exit2IR, "Pause-IR"},
    {TapState::Exit2IR, TapState::ShiftIR, TapState::UpdateIR, "Exit2-IR"},
    {TapState::UpdateIR, TapState::RunTestIdle, TapState::SelectDR, "Update-IR"},
};

// A shortest path has at most kStates - 1 clocks, so one uint16_t holds
// its TMS bits.
using PathTable = std::array<std::array<TmsPath, kStates>, kStates>;

// Breadth-first search from every state; TMS 0 is tried first so that ties
// prefer staying on the main line. Worked out by the compiler, so a path
// costs one look-up.
constexpr PathTable make_paths()
{
    PathTable table{};
    for (int from = 0; from < kStates; ++from) {
        bool seen[kStates] = {};
        int queue[kStates] = {}; // every state joins it once
        int head = 0, tail = 0;
        queue[tail++] = from;
        seen[from] = true;
        while (head < tail) {
            const int s = queue[head++];
            for (int tms = 0; tms < 2; ++tms) {
                const int t = int(tms ? kDiagram[s].on_tms1 : kDiagram[s].on_tms0);
                if (seen[t])
                    continue;
                seen[t] = true;
                TmsPath path = table[from][s];
                path.tms = uint16_t(path.tms | tms << path.length);
                ++path.length;
                table[from][t] = path;
                queue[tail++] = t;
            }
        }
    }
    return table;
}

constexpr PathTable kPaths = make_paths();

} // namespace

TapState next_state(TapState state, bool tms)
{
    const Transition& row = kDiagram[int(state)];
    return tms ? row.on_tms1 : row.on_tms0;
}

TmsPath tms_path(TapState from, TapState to)
{
    return kPaths[int(from)][int(to)];
}

const char* state_name(TapState state)
{
    return kDiagram[int(state)].name;
}

} // namespace sim
