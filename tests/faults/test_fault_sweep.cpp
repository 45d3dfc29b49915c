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
#include <map>
#include <ostream>
#include <set>

namespace faultsweep {
namespace {

constexpr unsigned ID_OPERATION_SUCCEEDED = 209011;
// The engine's report of a run whose steps all succeeded after an Error.
const char* const SUCCESS_TAKEN_BACK = "Error posted while every step succeeded";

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
    {"tapx_hold_tms", TAPX_ERR_OUT_OF_MEMORY},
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
    bool success_taken_back = false;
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
OUTCOME run_once(const FAMILY_ROW& row, ARM arm, PGME_PROGRESS_FUNC progress = nullptr)
{
    std::unique_ptr<FAMILY_RUN> run = row.make();
    run->build();
    arm(run->faults());
    run->set_progress_func(progress);
    OUTCOME o;
    o.ok = run->engage_as_host();
    for (const MSG_RECORD& r : run->records()) {
        if (r.kind == MSG_RECORD::ERROR)
            o.errors.push_back(r.text);
        if (r.kind == MSG_RECORD::INTERNAL_ERROR) {
            o.internal_errors.push_back(r.text);
            o.success_taken_back = o.success_taken_back || r.text == SUCCESS_TAKEN_BACK;
        }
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

// What every run must come to, faulted or not. The step that meets a fault
// fails with it: the engine's rule that takes back the success of a run
// after an Error is a net that the sweep must never see catch.
::testing::AssertionResult clean_end(const OUTCOME& o)
{
    if (o.ok)
        return clean_success(o);
    if (!o.errors.empty() && !o.success_line && !o.success_taken_back)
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

// --- An Error beside steps that all succeed ----------------------------------------------------------

// A host whose progress display posts an Error at the run's first report:
// no step sees it and every step succeeds, yet the run must end failed,
// without the success line, saying that the success was taken back.
unsigned g_progress_reports = 0;

void progress_posting_an_error(unsigned)
{
    if (g_progress_reports++ == 0) {
        MSG_E error(nullptr);
        error.fill_args("The progress display stopped");
        error.post();
    }
}

class ErrorBesideTheSteps : public ::testing::TestWithParam<std::string> {};

TEST_P(ErrorBesideTheSteps, FailsTheRun)
{
    const FAMILY_ROW& row = family_row(GetParam());
    g_progress_reports = 0;
    const OUTCOME o = run_once(row, [](sim::FaultTable&) {}, progress_posting_an_error);
    ASSERT_GT(g_progress_reports, 0u) << row.name << " reports no progress";
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.success_line);
    EXPECT_TRUE(o.success_taken_back) << ::testing::PrintToString(o);
}

INSTANTIATE_TEST_SUITE_P(Families, ErrorBesideTheSteps, ::testing::ValuesIn(row_names()),
                         [](const auto& info) { return info.param; });

// --- One call failing once, at each position --------------------------------------------------------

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

