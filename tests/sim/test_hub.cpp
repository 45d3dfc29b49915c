// The debug hub: discovery, two nodes opened, locked, accessed and closed,
// and node locks between clients.
#include "sim_fixture.h"

#include "hub_api.h"
#include "sup_gen.h"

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
