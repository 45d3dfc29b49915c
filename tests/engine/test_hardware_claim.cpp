// The algorithms' hardware claim on the simulated bench: the chain on the
// cable checked against the host's chain, devices without IDCODE defined,
// and IDCODEs read and shown.
#include "engine_bench.h"

#include "devdb.h"

namespace enginetest {
namespace {

class HardwareClaim : public EngineBench {
protected:
    std::unique_ptr<TestJtagAlgorithm> make_algorithm()
    {
        return std::make_unique<TestJtagAlgorithm>(&programmer, shifter.get(), programmer.get_chain_id());
    }
};

TEST_F(HardwareClaim, MatchingChainIsClaimedAndReleased)
{
    add_part("vr1k10");
    add_part("LORIX2");
    connect();
    auto algorithm = make_algorithm();
    ASSERT_TRUE(algorithm->request_hardware());
    EXPECT_TRUE(algorithm->release_hardware());
    EXPECT_TRUE(posted_texts().empty());
}

TEST_F(HardwareClaim, ChainLengthMustMatchUnlessThePositionIsADummy)
{
    add_part("vr1k10");
    add_part("LORIX2");
    add_element("TORVIL240", 0x01); // expected but not on the cable
    connect();
    EXPECT_FALSE(make_algorithm()->request_hardware());
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Device chain in Chain Description File does not match "
                                                       "physical device chain -- expected 3 device(s) but found 2 "
                                                       "device(s)."});
    // The chain lock was given back.
    EXPECT_EQ(tapx_lock_chain(programmer.get_chain_id(), 0), 0u);
    tapx_unlock_chain(programmer.get_chain_id());

    chain.back()->set_device(PGM_DEVICE_INDEX::lookup_device("PGM_DUMMY_PART", nullptr));
    sink.clear();
    EXPECT_TRUE(make_algorithm()->request_hardware());
}

TEST_F(HardwareClaim, IdcodesMatchUnderTheirMasks)
{
    const DEVDB_PART* part = devdb_find_part("vr1k10");
    struct Case {
        unsigned idcode;
        bool matches;
    } cases[] = {
        {part->idcode, true},
        {part->idcode ^ 0x30000000u, true}, // version bits are masked off
        {part->idcode ^ 0x00001000u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idcode);
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
        sim::DeviceDesc desc = tapx_sim_part_desc("vr1k10");
        desc.idcode = c.idcode;
        cable->add_device(desc);
        chain.clear();
        add_element("vr1k10", 0x01);
        connect();
        sink.clear();
        auto algorithm = make_algorithm();
        EXPECT_EQ(algorithm->request_hardware(), c.matches);
        if (c.matches) {
            algorithm->release_hardware();
        } else {
            char found[16];
            std::snprintf(found, sizeof found, "%08X", c.idcode);
            ASSERT_EQ(posted_texts().size(), 1u);
            EXPECT_NE(posted_texts()[0].find(std::string("but found JTAG ID code 0x") + found), std::string::npos);
            EXPECT_EQ(posted_texts()[0].find("Expected JTAG ID code 0x"), 24u);
        }
    }
}

TEST_F(HardwareClaim, DeviceWithoutIdcodeIsDefinedWithItsInstructionLength)
{
    add_part("vr1k10");
    add_part("ZENTI32"); // no IDCODE register, IR 10
    connect();
    auto algorithm = make_algorithm();
    ASSERT_TRUE(algorithm->request_hardware()) << ::testing::PrintToString(posted_texts());
    algorithm->release_hardware();

    unsigned count = 2;
    TAPX_DEVICE records[2] = {};
    ASSERT_EQ(tapx_read_device_chain(programmer.get_chain_id(), &count, records, false), 0u);
    EXPECT_EQ(records[1].idcode, 0u);
    EXPECT_STREQ(records[1].name, "ZENTI32");
    EXPECT_TRUE(records[1].features & TAPX_DEVICE_DEFINED);
}

TEST_F(HardwareClaim, KedraBehindTheControllerMatchesUnlessReverted)
{
    sim::DeviceDesc desc = tapx_sim_part_desc("KEDRA1");
    desc.idcode = devdb_find_part("brell4410")->idcode;
    cable->add_device(desc);
    add_element("KEDRA1", 0x01);
    connect();
    EXPECT_TRUE(make_algorithm()->request_hardware());
    make_algorithm()->release_hardware();
    cfg_set_value("PGME_REVERT_KEDRA_ALGO", "on");
    EXPECT_FALSE(make_algorithm()->request_hardware());
}

TEST_F(HardwareClaim, ReadIdCodeShowsEveryMatchOrStopsAtTheFirstMismatch)
{
    add_part("vr1k10");
    add_part("LORIX2");
    connect();
    auto algorithm = make_algorithm();
    const unsigned claim = 0;
    ASSERT_TRUE(algorithm->set_active_device(DEFAULT_STATE, 0x01));
    ASSERT_TRUE(algorithm->lock(&claim, 0, TAPX_PACK_QUEUE));
    for (unsigned i = 0; i < algorithm->get_n_open(); ++i)
        ASSERT_EQ(tapx_lock(algorithm->get_open_ids()[i], 1000, TAPX_PACK_QUEUE), 0u);
    sink.clear();
    EXPECT_EQ(algorithm->read_id_code(DEFAULT_STATE, true, true), 2u);
    char line[64];
    std::snprintf(line, sizeof line, "Device 1 contains JTAG ID code 0x%08X", devdb_find_part("vr1k10")->idcode);
    ASSERT_EQ(posted_texts().size(), 2u);
    EXPECT_EQ(posted_texts()[0], line);

    // The first device now answers with another part's IDCODE.
    elements[0]->set_device(PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr));
    sink.clear();
    EXPECT_EQ(algorithm->read_id_code(DEFAULT_STATE, true, true), 0u);
    ASSERT_EQ(posted_texts().size(), 1u);
    EXPECT_NE(posted_texts()[0].find("Can't configure device. Expected JTAG ID code"), std::string::npos);
    for (unsigned i = 0; i < algorithm->get_n_open(); ++i)
        tapx_unlock(algorithm->get_open_ids()[i]);
    EXPECT_TRUE(algorithm->unlock(true));
}

TEST_F(HardwareClaim, RefusedOpenIsQuietWhenAsked)
{
    add_part("vr1k10");
    connect();
    // Another application holds the same instruction of the device.
    const TAPX_CLAIM theirs{TAPX_CLAIM_EXCLUSIVE, 0};
    TAPX_OPEN* their_open = nullptr;
    {
        TAPX_SIM_CLIENT_SCOPE other(tapx_sim_new_client("Signal Probe"));
        ASSERT_EQ(tapx_open_device(programmer.get_chain_id(), 0, &their_open, &theirs, 1, "Signal Probe"), 0u);
    }
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(quiet);
        sink.clear();
        TestJtagAlgorithm algorithm(&programmer, shifter.get(), programmer.get_chain_id(), quiet);
        ASSERT_TRUE(algorithm.set_active_device(DEFAULT_STATE, 0x01));
        const unsigned claim = 0;
        EXPECT_FALSE(algorithm.lock(&claim, 1, TAPX_PACK_QUEUE));
        EXPECT_EQ(algorithm.get_open_ids()[0], nullptr);
        EXPECT_EQ(posted_texts().empty(), quiet);
        EXPECT_TRUE(algorithm.unlock(true));
    }
    TAPX_SIM_CLIENT_SCOPE other(2);
    tapx_close_device(their_open);
}

TEST_F(HardwareClaim, FailedSecondOpenLeavesTheFirstForUnlock)
{
    add_part("vr1k10");
    add_part("TORVIL240");
    add_part("LORIX2");
    connect();
    const TAPX_CLAIM theirs{TAPX_CLAIM_EXCLUSIVE, 0};
    TAPX_OPEN* their_open = nullptr;
    unsigned other = tapx_sim_new_client("Signal Probe");
    {
        TAPX_SIM_CLIENT_SCOPE scope(other);
        ASSERT_EQ(tapx_open_device(programmer.get_chain_id(), 1, &their_open, &theirs, 1, "Signal Probe"), 0u);
    }
    auto algorithm = make_algorithm();
    ASSERT_TRUE(algorithm->set_active_device(DEFAULT_STATE, 0x01));
    const unsigned claim = 0;
    EXPECT_FALSE(algorithm->lock(&claim, 1, TAPX_PACK_QUEUE));
    ASSERT_NE(algorithm->get_open_ids()[0], nullptr);
    EXPECT_EQ(algorithm->get_open_ids()[1], nullptr);
    EXPECT_EQ(algorithm->get_n_open(), 2u) << "the third device is not tried";

    EXPECT_TRUE(algorithm->unlock(true));
    EXPECT_EQ(algorithm->get_open_ids(), nullptr);
    // The first device is free again: the other client can open it.
    TAPX_SIM_CLIENT_SCOPE scope(other);
    TAPX_OPEN* again = nullptr;
    EXPECT_EQ(tapx_open_device(programmer.get_chain_id(), 0, &again, &theirs, 1, "Signal Probe"), 0u);
    tapx_close_device(again);
    tapx_close_device(their_open);
}

TEST_F(HardwareClaim, UnknownCableIndexLeavesNoCable)
{
    add_part("vr1k10");
    connect();
    ASSERT_NE(programmer.get_chain_id(), nullptr);
    EXPECT_FALSE(programmer.set_hardware(77));
    EXPECT_EQ(programmer.get_chain_id(), nullptr);
    EXPECT_EQ(programmer.get_tapx_hardware_name(), nullptr);
    EXPECT_EQ(programmer.get_tapx_pid(), 0u);
}

} // namespace
} // namespace enginetest
