// A close the JTAG server refuses on the way out of a hub-driven family (the
// loader's node, its hub, a hub opened to find the loader, the device's own
// opens) fails the run: an Error, each posted once, and no success line.
// The steps after the refusal still release the cable and chain, so a
// second run on the same bench, with the server answering again, succeeds
// (what the devices hold after two runs is the sweep's fault-free run's to
// check: a reconfigured region has heard its stream twice).
// Every tapx_close_device of each family's run is refused in turn.
#include "fault_sweep.h"

#include "tapx_client.h"

#include <algorithm>

namespace faultsweep {
namespace {

constexpr unsigned ID_OPERATION_SUCCEEDED = 209011;

// What one engage on the run's bench came to.
struct ENDING {
    bool ok = false;
    std::vector<std::string> errors;
    bool success_line = false;
};

ENDING engage(FAMILY_RUN& run)
{
    ENDING e;
    e.ok = run.engage_as_host();
    for (const MSG_RECORD& r : run.records()) {
        if (r.kind == MSG_RECORD::ERROR || r.kind == MSG_RECORD::INTERNAL_ERROR)
            e.errors.push_back(r.text);
        e.success_line = e.success_line || r.id == ID_OPERATION_SUCCEEDED;
    }
    return e;
}

std::string said(const ENDING& e)
{
    std::string text = e.ok ? "succeeded" : "failed";
    text += e.success_line ? " with the success line" : "";
    for (const std::string& error : e.errors)
        text += "\n  Error: " + error;
    return text;
}

class RefusedClose : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedClose, FailsTheRunAndTheNextRunSucceeds)
{
    const FAMILY_ROW& row = family_row(GetParam());
    unsigned n = 0;
    {
        std::unique_ptr<FAMILY_RUN> run = row.make();
        run->build();
        run->faults().count("tapx_close_device");
        ASSERT_TRUE(engage(*run).ok);
        n = run->faults().calls("tapx_close_device");
    }
    ASSERT_GT(n, 1u) << "the run closes its node or hubs and its opens";
    for (unsigned p = 0; p < n; ++p) {
        std::unique_ptr<FAMILY_RUN> run = row.make();
        run->build();
        run->faults().inject("tapx_close_device", TAPX_ERR_NOT_RESPONDING, 1, p);
        const ENDING refused = engage(*run);
        EXPECT_FALSE(refused.ok) << "close " << p << " of " << n << ": " << said(refused);
        EXPECT_FALSE(refused.success_line) << "close " << p << " of " << n << ": " << said(refused);
        EXPECT_GE(refused.errors.size(), 2u) << "the refusal and the run's failure; close " << p << ": "
                                             << said(refused);
        std::vector<std::string> errors = refused.errors;
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(std::adjacent_find(errors.begin(), errors.end()), errors.end())
            << "each posted once; close " << p << ": " << said(refused);

        run->faults().clear();
        const ENDING again = engage(*run);
        EXPECT_TRUE(again.ok && again.errors.empty() && again.success_line)
            << "the run after close " << p << " refused: " << said(again);
    }
}

// The NAND, parallel and serial flash loaders and partial reconfiguration.
INSTANTIATE_TEST_SUITE_P(Families, RefusedClose,
                         ::testing::Values("NandFlashLoader", "ParallelFlashLoader", "SerialFlashLoader0",
                                           "QuadSpiFlashLoader", "PartialReconfiguration"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace faultsweep
