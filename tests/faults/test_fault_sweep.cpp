// The fault sweep: every JTAG-server call a family's run makes fails once,
// at a spread of positions among that run's calls of the kind, and every
// such run must end cleanly: either failed with an Error posted and no
// success line, or succeeded without an Error and with the devices holding
// what they should. A sanitizer report, a crash or a hang fails the test
// program itself.
//
// One test per family and call (so that ctest runs them side by side), and
// one per family for its fault-free run; the families are the rows of
// fault_sweep_families.cpp.
#include "fault_sweep.h"

#include "tapx_client.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <ostream>
#include <set>

namespace faultsweep {
namespace {

constexpr unsigned ID_OPERATION_SUCCEEDED = 209011;

// The calls the sweep fails, each with the result it fails with: what the
// server would answer there.
struct SERVER_CALL {
    const char* name;
    TAPX_ERROR code;
};
const SERVER_CALL SERVER_CALLS[] = {
    // Queued scans report only what the queue refuses.
    {"tapx_access_ir", TAPX_ERR_OUT_OF_MEMORY},
    {"tapx_access_ir_multiple", TAPX_ERR_OUT_OF_MEMORY},
    {"tapx_access_dr", TAPX_ERR_OUT_OF_MEMORY},
    {"tapx_access_dr_multiple", TAPX_ERR_OUT_OF_MEMORY},
    {"tapx_access_dr_repeat_multiple", TAPX_ERR_OUT_OF_MEMORY},
    {"tapx_run_test_idle", TAPX_ERR_OUT_OF_MEMORY},
    {"tapx_delay", TAPX_ERR_OUT_OF_MEMORY},
    {"tapx_test_logic_reset", TAPX_ERR_OUT_OF_MEMORY},
    {"tapx_any_sequence", TAPX_ERR_OUT_OF_MEMORY},
    // Sending the queue: the chain stopped answering.
    {"tapx_flush", TAPX_ERR_NOT_RESPONDING},
    {"tapx_unlock", TAPX_ERR_NOT_RESPONDING},
    {"tapx_lock", TAPX_ERR_DEVICE_IN_USE},
    {"tapx_lock_chain", TAPX_ERR_CHAIN_IN_USE},
    {"tapx_unlock_chain", TAPX_ERR_UNKNOWN_HARDWARE},
    // Calls done at once: the cable went away.
    {"tapx_passive_serial_download", TAPX_ERR_HARDWARE_UNAVAILABLE},
    {"tapx_active_serial_command", TAPX_ERR_HARDWARE_UNAVAILABLE},
    {"tapx_active_serial_command_repeat", TAPX_ERR_HARDWARE_UNAVAILABLE},
    {"tapx_direct_pin_control", TAPX_ERR_HARDWARE_UNAVAILABLE},
    {"tapx_get_parameter", TAPX_ERR_HARDWARE_UNAVAILABLE},
    {"tapx_set_parameter", TAPX_ERR_HARDWARE_UNAVAILABLE},
};

TAPX_ERROR code_of(const std::string& call)
{
    for (const SERVER_CALL& c : SERVER_CALLS)
        if (call == c.name)
            return c.code;
    return TAPX_ERR_NOT_RESPONDING;
}

// Where among a run's calls of one kind the fault falls (0: the first);
// the last call of the kind is always added.
const unsigned POSITIONS[] = {0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 100, 300, 1000};

struct OUTCOME {
    bool ok = false;
    std::vector<std::string> errors;
    std::vector<std::string> internal_errors;
    bool success_line = false;
    std::string wrong;  // what the devices hold that they should not
    // The counted calls the run made, by name (those it made at all).
    std::map<std::string, unsigned> calls;
};

void PrintTo(const OUTCOME& o, std::ostream* os)
{
    *os << (o.ok ? "succeeded" : "failed") << (o.success_line ? " with" : " without") << " the success line";
    for (const std::string& e : o.errors)
        *os << "\n  Error: " << e;
    for (const std::string& e : o.internal_errors)
        *os << "\n  Internal error: " << e;
    if (!o.wrong.empty())
        *os << "\n  devices: " << o.wrong;
}

// One run of the family; `arm` sets up the fault table before engage.
template <class ARM>
OUTCOME run_once(const FAMILY_ROW& row, ARM arm)
{
    std::unique_ptr<FAMILY_RUN> run = row.make();
    run->build();
    arm(run->faults());
    OUTCOME o;
    o.ok = run->engage_as_host();
    for (const MSG_RECORD& r : run->records()) {
        if (r.kind == MSG_RECORD::ERROR)
            o.errors.push_back(r.text);
        if (r.kind == MSG_RECORD::INTERNAL_ERROR)
            o.internal_errors.push_back(r.text);
        o.success_line = o.success_line || r.id == ID_OPERATION_SUCCEEDED;
    }
    for (const SERVER_CALL& c : SERVER_CALLS)
        if (unsigned n = run->faults().calls(c.name))
            o.calls[c.name] = n;
    if (o.ok)
        o.wrong = run->wrong();
    return o;
}

::testing::AssertionResult clean_success(const OUTCOME& o)
{
    if (o.ok && o.errors.empty() && o.internal_errors.empty() && o.wrong.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(o);
}

// What every run must come to, faulted or not.
::testing::AssertionResult clean_end(const OUTCOME& o)
{
    if (o.ok)
        return clean_success(o);
    if (!o.errors.empty() && !o.success_line)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(o);
}

// --- The fault-free run: a clean success making the listed calls ---------------------------------

class FaultFree : public ::testing::TestWithParam<std::string> {};

TEST_P(FaultFree, SucceedsMakingTheListedCalls)
{
    const FAMILY_ROW& row = family_row(GetParam());
    const OUTCOME o = run_once(row, [](sim::FaultTable& faults) {
        for (const SERVER_CALL& c : SERVER_CALLS)
            faults.count(c.name);
    });
    EXPECT_TRUE(clean_success(o));
    std::vector<std::string> made;
    for (const auto& c : o.calls)
        made.push_back(c.first);
    std::vector<std::string> listed = row.calls;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(made, listed) << "the calls " << row.name << " makes";
}

std::vector<std::string> row_names()
{
    std::vector<std::string> names;
    for (const FAMILY_ROW& row : family_rows())
        names.push_back(row.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Families, FaultFree, ::testing::ValuesIn(row_names()),
                         [](const auto& info) { return info.param; });

// --- One call failing once, at each position --------------------------------------------------------

// The run's last call of a kind, as a position.
constexpr unsigned LAST = ~0u;

// Faults that still end badly, each at the positions where it does (LAST:
// the last call of the kind), kept out of the sweep until their mend
// lands. A mend takes its rows out of this table.
struct KNOWN_FAULT {
    const char* family;
    const char* call;
    std::vector<unsigned> positions;
};
const KNOWN_FAULT KNOWN_FAULTS[] = {
    // A refused chain release at the end of a DRAVO run fails its end, but
    // the DRAVO pass does not look at end: an Error and success.
    {"Dravo", "tapx_unlock_chain", {LAST}},
    // The LORIX2 status poll goes on after its failed instruction load: an
    // Error and success.
    {"Lorix2", "tapx_access_ir_multiple", {8}},
    // KEDRA by the whole-chain algorithm: a failed last call of its end, an
    // Error and success.
    {"BrellKedra", "tapx_access_dr", {LAST}},
    {"BrellKedra", "tapx_access_ir", {LAST}},
    {"BrellKedra", "tapx_delay", {LAST}},
    {"BrellKedra", "tapx_flush", {LAST}},
    {"BrellKedra", "tapx_run_test_idle", {LAST}},
    // TALVI: a failed done-bit write or exit from ISP mode fails the special
    // end, but the TALVI pass does not look at it: an Error and success, the
    // device still in ISP mode.
    {"Talvi", "tapx_access_dr_multiple", {LAST}},
    {"Talvi", "tapx_access_ir_multiple", {LAST}},
    {"Talvi", "tapx_delay", {LAST}},
    {"Talvi", "tapx_flush", {LAST}},
    // The quad-SPI loader's end posts a refused node unlock and fails, but
    // its pass does not take end's result: an Error and success.
    {"QuadSpiFlashLoader", "tapx_unlock", {LAST}},
    // LORIX1: the LORIX2 probe before it posts its failed chain lock or
    // release, and the run goes on: an Error and success.
    {"Lorix1", "tapx_lock_chain", {0}},
    {"Lorix1", "tapx_unlock_chain", {0}},
};

bool known(const std::string& family, const std::string& call, unsigned position, unsigned n)
{
    for (const KNOWN_FAULT& k : KNOWN_FAULTS)
        if (family == k.family && call == k.call)
            for (unsigned p : k.positions)
                if (p == position || (p == LAST && position == n - 1))
                    return true;
    return false;
}

struct SWEEP_CASE {
    std::string family;
    std::string call;
};

void PrintTo(const SWEEP_CASE& c, std::ostream* os) { *os << c.family << " " << c.call; }

class Sweep : public ::testing::TestWithParam<SWEEP_CASE> {};

TEST_P(Sweep, EveryRunEndsCleanly)
{
    const FAMILY_ROW& row = family_row(GetParam().family);
    const std::string& call = GetParam().call;
    const OUTCOME counted = run_once(row, [&](sim::FaultTable& faults) { faults.count(call); });
    const unsigned n = counted.calls.count(call) ? counted.calls.at(call) : 0;
    ASSERT_GT(n, 0u) << row.name << " makes no " << call;
    std::set<unsigned> positions;
    for (unsigned p : POSITIONS)
        if (p < n)
            positions.insert(p);
    positions.insert(n - 1);
    for (unsigned p : positions) {
        if (known(row.name, call, p, n)) {
            std::cout << row.name << ": " << call << " at call " << p << " of " << n << " is a known fault, left out\n";
            continue;
        }
        const OUTCOME o = run_once(row, [&](sim::FaultTable& faults) { faults.inject(call, code_of(call), 1, p); });
        EXPECT_TRUE(clean_end(o)) << row.name << ": " << call << " fails at call " << p << " of " << n;
    }
}

std::vector<SWEEP_CASE> sweep_cases()
{
    std::vector<SWEEP_CASE> cases;
    for (const FAMILY_ROW& row : family_rows())
        for (const std::string& call : row.calls)
            cases.push_back({row.name, call});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, Sweep, ::testing::ValuesIn(sweep_cases()),
                         [](const auto& info) { return info.param.family + "_" + info.param.call; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Sweep);

} // namespace
} // namespace faultsweep

