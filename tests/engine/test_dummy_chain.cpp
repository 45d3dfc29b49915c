// The physical view of a chain with dummy JTAG bits, read from a cable whose
// board puts one-bit positions between the devices, and the flash check of
// serial-flash-loader elements.
#include "engine_bench.h"

#include "pgmio_bitfield.h"

namespace enginetest {
namespace {

const char* const CLIENT = "SFL Japi Engine";

// A one-bit position without IDCODE, as a buffer on the board shows.
sim::DeviceDesc dummy_bit()
{
    sim::DeviceDesc desc;
    desc.name = "BOARD_BUFFER";
    desc.has_idcode = false;
    desc.ir_length = 1;
    return desc;
}

class DummyBitChain : public EngineBench {
protected:
    std::vector<unsigned> positions(const std::vector<PGM_CHAIN_ELEMENT*>& elements) const
    {
        std::vector<unsigned> result;
        for (const PGM_CHAIN_ELEMENT* e : elements)
            result.push_back(e->get_tap_position());
        return result;
    }

    // The chain lock is free again for everybody.
    void expect_chain_unlocked()
    {
        unsigned other = tapx_sim_new_client("Other Tool");
        TAPX_SIM_CLIENT_SCOPE scope(other);
        EXPECT_EQ(tapx_lock_chain(programmer.get_chain_id(), 0), 0u);
        tapx_unlock_chain(programmer.get_chain_id());
    }
};

TEST_F(DummyBitChain, DummyPositionsAreInsertedAndStrippedAgain)
{
    add_part("vr1k10");
    cable->add_device(dummy_bit());
    add_part("LORIX2");
    add_part("TORVIL240");
    cable->add_device(dummy_bit());
    connect();

    auto* extended = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(CLIENT, &chain, programmer.get_chain_id());
    ASSERT_NE(extended, nullptr);
    ASSERT_EQ(extended->size(), 5u);
    EXPECT_EQ((*extended)[0], chain[0]);
    EXPECT_EQ((*extended)[2], chain[1]);
    EXPECT_EQ((*extended)[3], chain[2]);
    for (size_t i : {1u, 4u}) {
        EXPECT_TRUE(PGME_PROGRAMMER::is_dummy_element((*extended)[i]));
        EXPECT_EQ((*extended)[i]->get_device()->get_family_type(), unsigned(DEV_FAMILY_DUMMY));
    }
    EXPECT_EQ(positions(*extended), (std::vector<unsigned>{0, 1, 2, 3, 4}));
    EXPECT_EQ(PGME_PROGRAMMER::get_device_chain_dummy_bits(*extended), 2u);
    EXPECT_EQ(PGME_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(extended, 0), 0u);
    EXPECT_EQ(PGME_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(extended, 1), 2u);
    EXPECT_EQ(PGME_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(extended, 2), 3u);
    expect_chain_unlocked();

    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(extended);
    EXPECT_EQ(extended, nullptr);
    EXPECT_EQ(positions(chain), (std::vector<unsigned>{0, 1, 2}));
    EXPECT_TRUE(posted_texts().empty());
}

TEST_F(DummyBitChain, TapPositionPastTheRealElementsIsReported)
{
    add_part("vr1k10");
    cable->add_device(dummy_bit());
    connect();
    auto* extended = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(CLIENT, &chain, programmer.get_chain_id());
    ASSERT_EQ(extended->size(), 2u);
    EXPECT_EQ(PGME_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(extended, 3), 4u);
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].kind, MSG_RECORD::INTERNAL_ERROR);
    EXPECT_EQ(sink.records()[0].text, "Unable to find the tap position");
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(extended);
}

TEST_F(DummyBitChain, ChainThatDoesNotMatchGivesTheHostOrder)
{
    add_part("vr1k10");
    cable->add_device(dummy_bit());
    add_part("LORIX2");
    // A device the host did not describe: the cable has three devices for
    // two elements.
    cable->add_device(tapx_sim_part_desc("TORVIL240"));
    connect();
    chain[0]->set_tap_position(7);

    auto* plain = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(CLIENT, &chain, programmer.get_chain_id());
    EXPECT_EQ(*plain, chain);
    EXPECT_EQ(positions(*plain), (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(PGME_PROGRAMMER::get_device_chain_dummy_bits(*plain), 0u);
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(plain);
    EXPECT_EQ(plain, nullptr);
    expect_chain_unlocked();
}

TEST_F(DummyBitChain, ChainHeldByAnotherApplicationGivesTheHostOrder)
{
    add_part("vr1k10");
    cable->add_device(dummy_bit());
    add_part("LORIX2");
    connect();
    cable->hold_chain("Other Tool");
    auto* plain = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(CLIENT, &chain, programmer.get_chain_id());
    EXPECT_EQ(*plain, chain);
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(plain);
    EXPECT_TRUE(posted_texts().empty());
}

TEST_F(DummyBitChain, HostsOwnDummyElementSurvivesTheDelete)
{
    // The host described the dummy bit itself: its element stays the host's.
    add_part("vr1k10");
    cable->add_device(dummy_bit());
    add_element("PGM_DUMMY_PART", 0);
    add_part("LORIX2");
    connect();
    auto* plain = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(CLIENT, &chain, programmer.get_chain_id());
    ASSERT_EQ(*plain, chain);
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(plain);
    EXPECT_EQ(positions(chain), (std::vector<unsigned>{0, 1, 2}));
    EXPECT_TRUE(PGME_PROGRAMMER::is_dummy_element(chain[1]));
}

TEST_F(DummyBitChain, OnlyTheExactDummyNameIsADummy)
{
    PGM_JTAG_INFO info(1, 0, 0, 1, 0, 0);
    PGM_DEVICE longer("PGM_DUMMY_PART_X", info, DEV_FAMILY_DUMMY);
    PGM_CHAIN_ELEMENT element(&longer);
    EXPECT_FALSE(PGME_PROGRAMMER::is_dummy_element(&element));
    std::vector<PGM_CHAIN_ELEMENT*> one{&element};
    EXPECT_EQ(PGME_PROGRAMMER::get_device_chain_dummy_bits(one), 0u);
}

// The JTAG access engine and the JTAG server take one view of a board: the
// server lists the devices, the engine the positions with the dummy bits
// marked, so the chain that the access engine builds passes the claim's
// length check and each element meets its own device's record.
TEST_F(DummyBitChain, ExtendedChainPassesTheClaimWhereverTheDummyBitsSit)
{
    struct Case {
        const char* name;
        std::vector<const char*> board; // nullptr: a dummy bit
    } cases[] = {
        {"dummy first", {nullptr, "vr1k10", "LORIX2"}},
        {"dummy in the middle", {"vr1k10", nullptr, "LORIX2"}},
        {"dummy last", {"vr1k10", "LORIX2", nullptr}},
        {"two dummies, then a device without IDCODE", {nullptr, "vr1k10", nullptr, "ZENTI32"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
        chain.clear();
        elements.clear();
        for (const char* part : c.board) {
            if (part)
                add_part(part);
            else
                cable->add_device(dummy_bit());
        }
        connect();
        sink.clear();

        auto* extended = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(CLIENT, &chain,
                                                                              programmer.get_chain_id());
        ASSERT_EQ(extended->size(), c.board.size());
        EXPECT_EQ(PGME_PROGRAMMER::get_device_chain_dummy_bits(*extended), c.board.size() - chain.size());
        {
            PGME_JTAG_CHAIN shifter_on_extended(*extended);
            TestJtagAlgorithm algorithm(&programmer, &shifter_on_extended, programmer.get_chain_id());
            EXPECT_TRUE(algorithm.request_hardware()) << ::testing::PrintToString(posted_texts());
            algorithm.release_hardware();
        }
        PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(extended);

        // The device without IDCODE was declared at its own server record.
        if (c.board.back() && std::string(c.board.back()) == "ZENTI32") {
            unsigned count = 2;
            TAPX_DEVICE records[2] = {};
            ASSERT_EQ(tapx_read_device_chain(programmer.get_chain_id(), &count, records, false), 0u);
            EXPECT_STREQ(records[1].name, "ZENTI32");
            EXPECT_TRUE(records[1].features & TAPX_DEVICE_DEFINED);
        }
        tapx_sim_use_bench(nullptr);
    }
}

TEST(DummyBitChainErrors, NullChainIsReportedAndGivesAnEmptyChain)
{
    MSG_CAPTURE_SINK sink;
    auto* result = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(CLIENT, nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->empty());
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(result);
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].text, "Device chain cannot be null");
}

// The flash check of the serial-flash pass.
class SflFlashCheck : public EngineBench {
protected:
    // A serial-flash-loader element for an FPGA whose flash was not found.
    PGM_CHAIN_ELEMENT* loader(unsigned position, const char* flash_in_file = nullptr)
    {
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr));
        element->set_sfl(true);
        element->set_tap_position(position);
        element->add_child(PGM_POF_BLOCK_PARTITION, "flash", 0x01);
        if (flash_in_file) {
            auto* data = new PGMIO_BITFIELD("top.jic");
            data->add_sec_device_name(flash_in_file);
            element->set_bitfield(data);
        }
        elements.push_back(std::move(element));
        chain.push_back(elements.back().get());
        return elements.back().get();
    }

};

TEST_F(SflFlashCheck, FirstUnidentifiedLoaderIsReportedOnce)
{
    loader(0, "LORIXQ9999");
    loader(1);
    EXPECT_FALSE(programmer.check_sfl_flash_devices(&chain));
    EXPECT_EQ(posted_texts(), std::vector<std::string>{
                            "Cannot recognize the flash device LORIXQ9999 that is attached to the device index 1. If "
                            "this is a custom-defined flash device, ensure that you have set the correct custom "
                            "database directory."});
}

TEST_F(SflFlashCheck, LoaderWithoutFlashNameInItsFile)
{
    loader(2)->set_sfl(false);
    elements.back()->set_loader_kind_flags(PGM_LOADER_KIND_SFL);
    EXPECT_FALSE(programmer.check_sfl_flash_devices(&chain));
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Cannot recognize the flash device attached to device 3. The flash "
                                                 "device is not supported by the Tavio Borvanix software."});
}

TEST_F(SflFlashCheck, ElementsWithNothingToCheckAreSkipped)
{
    loader(0)->set_exclusion_flag(true);
    loader(1)->add_child(PGM_POF_BLOCK_PARTITION, "second", 0x01);
    loader(2)->set_child_operation_mask(0, 0);
    loader(3)->add_sec_device(PGM_DEVICE_INDEX::lookup_device("LORIXQ256", nullptr));
    loader(4)->set_sfl(false);
    EXPECT_TRUE(programmer.check_sfl_flash_devices(&chain));
    EXPECT_TRUE(sink.records().empty());

    loader(5);
    EXPECT_FALSE(programmer.check_sfl_flash_devices(&chain));
    EXPECT_EQ(posted_texts().size(), 1u);
    EXPECT_NE(posted_texts()[0].find("device 6."), std::string::npos);
}

} // namespace
} // namespace enginetest
