// The debug hub: discovery, two nodes opened, locked, accessed and closed,
// and node locks between clients.
#include "sim_fixture.h"

#include "hub_api.h"
#include "sup_gen.h"

#include <algorithm>
#include <vector>

using namespace simtest;

namespace {

class DebugHubBench : public ThreeDeviceChain {
protected:
    void SetUp() override
    {
        ThreeDeviceChain::SetUp();
        loader = std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 4, 1}, 4, 16);
        bridge = std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 113, 3}, 6, 40);
        hub->add_node(loader);
        hub->add_node(bridge);
        ASSERT_EQ(sld_get_hardware_name(pid, &name), 0u);
        ASSERT_EQ(sld_refresh_device(name), 0u);
    }

    std::shared_ptr<sim::ScratchNode> loader, bridge;
    SLD_HARDWARE_NAME* name = nullptr;
};

TEST_F(DebugHubBench, TwoNodesOpenedLockedAccessedAndClosed)
{
    unsigned count = 0;
    const unsigned* ids = nullptr;
    ASSERT_EQ(sld_get_device(name, &count, &ids), 0u);
    ASSERT_EQ(count, 1u) << "positions without IDCODE that nobody declared are left out";
    EXPECT_EQ(ids[0], 0u);

    SLD_HUB* h = nullptr;
    ASSERT_EQ(sld_hub_open(name, ids[0], &h), 0u);
    unsigned char n = 0;
    ASSERT_EQ(sld_hub_get_number_of_nodes(h, &n), 0u);
    ASSERT_EQ(n, 2);
    SLD_NODE_INFO info[2];
    ASSERT_EQ(sld_hub_get_node_info(h, 0, &info[0]), 0u);
    ASSERT_EQ(sld_hub_get_node_info(h, 1, &info[1]), 0u);
    EXPECT_EQ(sld_hub_get_node_info(h, 2, &info[1]), SLD_ERR_BAD_ARGUMENT);
    EXPECT_EQ(info[0].manufacturer_id, 110);
    EXPECT_EQ(info[0].node_id, 4);
    EXPECT_EQ(info[0].version, 1);
    EXPECT_EQ(info[1].node_id, 113);
    EXPECT_EQ(info[1].version, 3);

    SLD_NODE* a = nullptr;
    SLD_NODE* b = nullptr;
    ASSERT_EQ(sld_node_open(h, 0, &a), 0u);
    ASSERT_EQ(sld_node_open(h, 1, &b), 0u);
    ASSERT_EQ(sld_node_lock_manual(a, 10000), 0u);
    EXPECT_EQ(sld_node_lock_manual(a, 0), SLD_ERR_ALREADY_LOCKED);
    ASSERT_EQ(sld_node_lock_manual(b, 0), 0u);

    loader->reg(3).set_capture_value(bits_of({0x34, 0x12}, 16));
    bridge->reg(0x21).set_capture_value(bits_of({1, 2, 3, 4, 5}, 40));
    unsigned cap_first = 99, cap_second = 99;
    unsigned char write_a[2] = {0xEF, 0xBE}, read_a[2] = {};
    unsigned char write_b[5] = {0x11, 0x22, 0x33, 0x44, 0x55}, read_b[5] = {};
    ASSERT_EQ(sld_node_access_ir(a, 3, &cap_first, 0), 0u);
    ASSERT_EQ(sld_node_access_dr(a, 16, write_a, read_a, 0), 0u);
    ASSERT_EQ(sld_node_access_ir(a, 5, &cap_second, 0), 0u);
    ASSERT_EQ(sld_node_rti(a, 10), 0u);
    ASSERT_EQ(sld_node_delay(a, 100), 0u);
    ASSERT_EQ(sld_node_access_ir(b, 0x21, nullptr, 0), 0u);
    ASSERT_EQ(sld_node_access_dr(b, 40, write_b, read_b, 0), 0u);
    EXPECT_EQ(read_a[0], 0) << "filled at the flush";
    ASSERT_EQ(sld_node_flush(a), 0u);
    ASSERT_EQ(sld_node_flush(b), 0u);

    EXPECT_EQ(cap_first, 0u) << "the node held instruction 0";
    EXPECT_EQ(cap_second, 3u);
    EXPECT_EQ(loader->instruction(), 5u);
    EXPECT_EQ(loader->reg(3).updated().get_u64(0, 16), 0xBEEFu);
    EXPECT_EQ(read_a[0], 0x34);
    EXPECT_EQ(read_a[1], 0x12);
    EXPECT_EQ(bridge->instruction(), 0x21u);
    EXPECT_EQ(bridge->reg(0x21).updated(), bits_of({0x11, 0x22, 0x33, 0x44, 0x55}, 40));
    EXPECT_EQ(read_b[4], 5);

    // Node a's data access after b moved the hub: the hub API reselects a.
    unsigned char again[2] = {};
    ASSERT_EQ(sld_node_access_dr(a, 16, nullptr, again, 0), 0u);
    ASSERT_EQ(sld_node_flush(a), 0u);
    EXPECT_EQ(hub->selected_address(), 1u);
    EXPECT_EQ(loader->reg(5).updated().get_u64(0, 16), 0u);

    ASSERT_EQ(sld_node_unlock(a), 0u);
    EXPECT_EQ(sld_node_unlock(a), SLD_ERR_NOT_LOCKED);
    ASSERT_EQ(sld_node_unlock(b), 0u);
    ASSERT_EQ(sld_node_close(a), 0u);
    ASSERT_EQ(sld_hub_close(h), 0u);
    EXPECT_EQ(sld_node_access_ir(b, 1, nullptr, 0), SLD_ERR_BAD_ARGUMENT) << "closed with its hub";
    EXPECT_EQ(sld_hub_close(h), SLD_ERR_BAD_ARGUMENT);
}

// Discovery of the two-node hub takes 25 data scans: the 64 zeros that
// clear the VIR, then 8 nibble reads of the ROM's first word and 16 of the
// node words, each word's scans in one round (the VIR clear goes with the
// first word). A scan the server refuses at any of them fails the open
// with the server-error code, and the round it was in never reaches the
// cable: the reads queued before it never land in the discovery's freed
// buffers (the sanitizer build would report the write). Nothing of the
// failed open stays open or locked: the next open finds both nodes.
class HubDiscoveryFault : public DebugHubBench, public ::testing::WithParamInterface<unsigned> {};

TEST_P(HubDiscoveryFault, FailsTheOpenAndLeavesNothingBehind)
{
    const unsigned refused = GetParam();
    SLD_HUB* h = nullptr;
    cable->reset_stats();
    bench->faults().inject("tapx_access_dr", TAPX_ERR_NOT_RESPONDING, 1, refused);
    EXPECT_EQ(sld_hub_open(name, 0, &h), SLD_ERR_SERVER);
    EXPECT_EQ(h, nullptr);
    bench->faults().clear();
    EXPECT_EQ(cable->stats().dr_scans, refused < 9 ? 0u : 9u) << "only the first word's round, once complete";

    TAPX_OPEN* probe = nullptr;
    {
        TAPX_SIM_CLIENT_SCOPE other(tapx_sim_new_client("Signal Probe"));
        const TAPX_CLAIM claim{TAPX_CLAIM_EXCLUSIVE, 0x00C};
        ASSERT_EQ(tapx_open_device(chain, 0, &probe, &claim, 1, "Signal Probe"), 0u) << "the hub's open is closed";
        EXPECT_EQ(tapx_close_device(probe), 0u);
    }
    ASSERT_EQ(sld_hub_open(name, 0, &h), 0u);
    unsigned char n = 0;
    EXPECT_EQ(sld_hub_get_number_of_nodes(h, &n), 0u);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(sld_hub_close(h), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scans, HubDiscoveryFault, ::testing::Range(0u, 25u));

// Closing a node (alone or with its hub) gives the server's refusal of
// its unlock as the result; the handle is gone all the same, and the
// close that follows releases the device for other clients.
struct CLOSE_CASE {
    const char* name;
    bool with_hub;  // sld_hub_close with the node still open and locked
};
const CLOSE_CASE CLOSE_CASES[] = {{"NodeClose", false}, {"HubClose", true}};

class HubRefusedUnlock : public DebugHubBench, public ::testing::WithParamInterface<CLOSE_CASE> {};

TEST_P(HubRefusedUnlock, IsTheCloseResultAndTheDeviceIsReleased)
{
    SLD_HUB* h = nullptr;
    SLD_NODE* a = nullptr;
    ASSERT_EQ(sld_hub_open(name, 0, &h), 0u);
    ASSERT_EQ(sld_node_open(h, 0, &a), 0u);
    ASSERT_EQ(sld_node_lock_manual(a, 0), 0u);
    bench->faults().inject("tapx_unlock", TAPX_ERR_NOT_RESPONDING, 1, 0);
    if (GetParam().with_hub) {
        EXPECT_EQ(sld_hub_close(h), SLD_ERR_SERVER);
    } else {
        EXPECT_EQ(sld_node_close(a), SLD_ERR_SERVER);
        EXPECT_EQ(sld_hub_close(h), 0u);
    }
    EXPECT_EQ(sld_node_access_ir(a, 1, nullptr, 0), SLD_ERR_BAD_ARGUMENT) << "the node is closed";
    TAPX_SIM_CLIENT_SCOPE other(tapx_sim_new_client("Signal Probe"));
    const TAPX_CLAIM claim{TAPX_CLAIM_EXCLUSIVE, 0x00C};
    TAPX_OPEN* probe = nullptr;
    ASSERT_EQ(tapx_open_device(chain, 0, &probe, &claim, 1, "Signal Probe"), 0u);
    EXPECT_EQ(tapx_lock(probe, 0, TAPX_PACK_QUEUE), 0u) << "no lock left behind";
    EXPECT_EQ(tapx_unlock(probe), 0u);
    EXPECT_EQ(tapx_close_device(probe), 0u);
}

INSTANTIATE_TEST_SUITE_P(Close, HubRefusedUnlock, ::testing::ValuesIn(CLOSE_CASES),
                         [](const ::testing::TestParamInfo<CLOSE_CASE>& i) { return i.param.name; });

TEST_F(DebugHubBench, DevicesWithoutAHubAnswerEight)
{
    TAPX_DEVICE record{0, 0, 8, 0, "DEV_B"};
    ASSERT_EQ(tapx_define_device(chain, 1, &record), 0u);
    ASSERT_EQ(sld_refresh_device(name), 0u);
    unsigned count = 0;
    const unsigned* ids = nullptr;
    ASSERT_EQ(sld_get_device(name, &count, &ids), 0u);
    ASSERT_EQ(count, 2u);
    SLD_HUB* h = nullptr;
    EXPECT_EQ(sld_hub_open(name, ids[1], &h), SLD_ERR_NO_HUB);

    // An IR-10 device without the hub model does not show the ROM.
    tapx_sim_use_bench(nullptr);
    ASSERT_EQ(sld_get_hardware_name(1, &name), 0u);
    ASSERT_EQ(sld_refresh_device(name), 0u);
    ASSERT_EQ(sld_get_device(name, &count, &ids), 0u);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(sld_hub_open(name, ids[0], &h), 0u) << "the default FPGA has an empty hub";
    unsigned char n = 9;
    EXPECT_EQ(sld_hub_get_number_of_nodes(h, &n), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sld_hub_close(h), 0u);
    EXPECT_EQ(sld_get_hardware_name(42, &name), SLD_ERR_UNKNOWN_HARDWARE);
}

TEST_F(DebugHubBench, NodeLockOfAnotherClientTimesOutWithElevenInVirtualTime)
{
    unsigned other = tapx_sim_new_client("Other Debugger");
    SLD_HUB* theirs = nullptr;
    SLD_NODE* their_node = nullptr;
    {
        TAPX_SIM_CLIENT_SCOPE as(other);
        ASSERT_EQ(sld_hub_open(name, 0, &theirs), 0u);
        ASSERT_EQ(sld_node_open(theirs, 1, &their_node), 0u);
        ASSERT_EQ(sld_node_lock_manual(their_node, 0), 0u);
    }
    SLD_HUB* h = nullptr;
    EXPECT_EQ(sld_hub_open(name, 0, &h), SLD_ERR_IN_USE) << "the ROM read needs the device";
    {
        TAPX_SIM_CLIENT_SCOPE as(other);
        ASSERT_EQ(sld_node_unlock(their_node), 0u);
    }
    ASSERT_EQ(sld_hub_open(name, 0, &h), 0u);
    SLD_NODE* mine = nullptr;
    ASSERT_EQ(sld_node_open(h, 0, &mine), 0u);
    {
        TAPX_SIM_CLIENT_SCOPE as(other);
        ASSERT_EQ(sld_node_lock_manual(their_node, 0), 0u);
    }
    uint64_t start = gen_clock_now_us();
    EXPECT_EQ(sld_node_lock_manual(mine, 10000), SLD_ERR_IN_USE);
    EXPECT_GE(gen_clock_now_us() - start, 10000000u);
    {
        TAPX_SIM_CLIENT_SCOPE as(other);
        ASSERT_EQ(sld_hub_close(theirs), 0u);
    }
    EXPECT_EQ(sld_node_lock_manual(mine, 0), 0u);
    EXPECT_EQ(sld_hub_close(h), 0u);
}

// The hub's knob for failing node accesses. One script of node accesses,
// each flushed on its own, against knobs by node, by instruction code and
// by count; each row names the steps whose flush fails. A failed step
// leaves its node as it was; the hub API then writes the VIR again before
// the node's next data scan, which is one more load of the node's
// instruction as the hub sees it.
struct STEP {
    int node;          // 0 loader, 1 bridge
    int instruction;   // an instruction load, or -1 for a data scan
};

const STEP SCRIPT[] = {
    {0, 3}, {0, -1}, {0, 5}, {0, -1}, {1, 0x21}, {1, -1}, {0, 5}, {0, 5}, {0, -1},
};

struct KNOB_CASE {
    const char* name;
    sim::NodeAccessFault fault;
    std::vector<size_t> failing; // steps of SCRIPT, 0-based
    unsigned failed_accesses;
};

const KNOB_CASE KNOB_CASES[] = {
    // Every access of the bridge, always: its load, then the VIR written
    // again and the data scan of the next step.
    {"EveryAccessOfOneNode", {1, -1, 1, 0}, {4, 5}, 3},
    // The first load of 5; the next step's VIR write loads 5 again, and
    // passes.
    {"TheFirstLoadOfOneCode", {0, 5, 1, 1}, {2}, 1},
    // Node 0's accesses: load 3, data scan, load 5 (the third).
    {"TheThirdAccessOfOneNode", {0, -1, 3, 1}, {2}, 1},
    // The second and third loads of 5, in a row.
    {"TwoLoadsOfOneCodeInARow", {0, 5, 2, 2}, {6, 7}, 2},
    {"ANodeThatIsNotThere", {2, -1, 1, 0}, {}, 0},
};

class HubKnob : public DebugHubBench, public ::testing::WithParamInterface<KNOB_CASE> {};

TEST_P(HubKnob, FailsTheAccessesItNames)
{
    const KNOB_CASE& c = GetParam();
    hub->fail_node_access(c.fault);
    SLD_HUB* h = nullptr;
    ASSERT_EQ(sld_hub_open(name, 0, &h), 0u);
    SLD_NODE* nodes[2] = {};
    ASSERT_EQ(sld_node_open(h, 0, &nodes[0]), 0u);
    ASSERT_EQ(sld_node_open(h, 1, &nodes[1]), 0u);
    ASSERT_EQ(sld_node_lock_manual(nodes[0], 0), 0u);
    ASSERT_EQ(sld_node_lock_manual(nodes[1], 0), 0u);
    sim::ScratchNode* models[2] = {loader.get(), bridge.get()};
    const unsigned widths[2] = {16, 40};
    uint32_t wanted[2] = {0, 0}; // what each node was last asked to hold
    for (size_t k = 0; k < sizeof SCRIPT / sizeof SCRIPT[0]; ++k) {
        SCOPED_TRACE(k);
        const STEP& step = SCRIPT[k];
        sim::ScratchNode& model = *models[step.node];
        const uint32_t before = model.instruction();
        if (step.instruction >= 0)
            wanted[step.node] = uint32_t(step.instruction);
        const uint32_t target = wanted[step.node];
        const unsigned updates = model.reg(target).update_count();
        const unsigned updates_before = model.reg(before).update_count();
        if (step.instruction >= 0)
            ASSERT_EQ(sld_node_access_ir(nodes[step.node], unsigned(step.instruction), nullptr, 0), 0u);
        else
            ASSERT_EQ(sld_node_access_dr(nodes[step.node], widths[step.node], nullptr, nullptr, 0), 0u);
        const bool fails = std::find(c.failing.begin(), c.failing.end(), k) != c.failing.end();
        EXPECT_EQ(sld_node_flush(nodes[step.node]), fails ? SLD_ERR_SERVER : SLD_OK);
        if (fails) {
            EXPECT_EQ(model.instruction(), before) << "a failed access does not reach the node";
            EXPECT_EQ(model.reg(target).update_count(), updates);
            EXPECT_EQ(model.reg(before).update_count(), updates_before);
        } else {
            EXPECT_EQ(model.instruction(), target);
            EXPECT_EQ(model.reg(target).update_count(), updates + (step.instruction < 0 ? 1 : 0));
        }
    }
    EXPECT_EQ(hub->failed_node_accesses(), c.failed_accesses);
    EXPECT_EQ(sld_hub_close(h), 0u);
}

INSTANTIATE_TEST_SUITE_P(Knobs, HubKnob, ::testing::ValuesIn(KNOB_CASES),
                         [](const ::testing::TestParamInfo<KNOB_CASE>& i) { return i.param.name; });

TEST_F(DebugHubBench, AnInstructionMayCarryTheNodesOwnAddressAboveIt)
{
    unsigned count = 0;
    const unsigned* ids = nullptr;
    ASSERT_EQ(sld_get_device(name, &count, &ids), 0u);
    SLD_HUB* h = nullptr;
    ASSERT_EQ(sld_hub_open(name, ids[0], &h), 0u);
    SLD_NODE* a = nullptr;
    SLD_NODE* b = nullptr;
    ASSERT_EQ(sld_node_open(h, 0, &a), 0u);
    ASSERT_EQ(sld_node_open(h, 1, &b), 0u);
    // Six instruction bits; node a is address 1, node b address 2.
    EXPECT_EQ(sld_node_access_ir(a, (2u << 6) | 5, nullptr, 0), SLD_ERR_BAD_ARGUMENT) << "another node's address";
    EXPECT_EQ(sld_node_access_ir(b, (3u << 6) | 1, nullptr, 0), SLD_ERR_BAD_ARGUMENT);
    ASSERT_EQ(sld_node_access_ir(a, (1u << 6) | 5, nullptr, 0), 0u);
    ASSERT_EQ(sld_node_flush(a), 0u);
    EXPECT_EQ(loader->instruction(), 5u);
    ASSERT_EQ(sld_node_access_ir(b, (2u << 6) | 0x21, nullptr, 0), 0u);
    ASSERT_EQ(sld_node_flush(b), 0u);
    EXPECT_EQ(bridge->instruction(), 0x21u);
    EXPECT_EQ(hub->selected_address(), 2u);
    ASSERT_EQ(sld_hub_close(h), 0u);
}

} // namespace
