// TALVI devices described in a bench file: `part=TALVI10` gives the device
// its flash, `talvi` its contents and knobs, `talvi_core` the speed-mode
// design. The engine then programs the flash on the page path and in speed
// mode, and a knob of the file makes the run fail.
#include "engine_bench.h"

#include "pgmio_bitfield.h"
#include "sim_tap.h"
#include "talvi_speed_bench.h"
#include "tapx_client_sim.h"

#include <cstdio>
#include <fstream>

namespace {

using namespace farnowtest;

constexpr unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

class TalviBenchFile : public enginetest::EngineBench {
protected:
    // The bench of `text` in place of the fixture's, and the TALVI10 element
    // programming `image` from "<folder>/design.pof".
    bool use_bench(const std::string& text, const std::vector<uint8_t>& image)
    {
        std::string error;
        bench = sim::Bench::parse(
            text, [](const std::string& part, sim::DeviceDesc& d) { return tapx_sim_part_desc(part, d); }, &error,
            folder.path() + "/");
        EXPECT_NE(bench, nullptr) << error;
        if (!bench)
            return false;
        cable = &bench->cable(0);
        PGM_CHAIN_ELEMENT* element = add_element("TALVI10", WORK);
        const std::string pof = folder.path() + "/design.pof";
        element->set_file_path(FIO_PATH(pof));
        auto* data = new PGMIO_BITFIELD(pof.c_str(), 0);
        data->set_data(image.data(), unsigned(image.size() * 8));
        element->set_bitfield(data);
        return true;
    }

    sim::TalviFlash& flash() { return *cable->tap(0).model<sim::TalviFlash>(); }

    // The flash holds the image with its done words written.
    unsigned differences(const std::vector<uint8_t>& image)
    {
        unsigned wrong = 0;
        for (uint32_t a = 0; a < FLASH_BYTES; ++a) {
            const bool done_word = (a >= DONE_WORD && a < DONE_WORD + 4) ||
                                   (a >= DONE_WORD + WIDTH / 8 && a < DONE_WORD + WIDTH / 8 + 4);
            const uint8_t want = done_word ? uint8_t(DONE_HELD >> (8 * (a % 4))) : image[a];
            wrong += flash().byte(a) != want;
        }
        return wrong;
    }

    ImageFolder folder;
};

constexpr const char* kBench = "cable \"TALVI Bench [SIM-1]\"\nparam JtagClock 6000000\ndevice part=TALVI10\n";

// The description alone attaches the flash, laid out as the part's flash
// map; the talvi file= contents land from byte 0, erased beyond.
TEST_F(TalviBenchFile, PartGivesTheFlashAndTheFileItsContents)
{
    {
        std::ofstream f(folder.path() + "/start.bin", std::ios::binary);
        f << std::string("\x11\x22\x33\x44\x55", 5);
    }
    ASSERT_TRUE(use_bench(std::string(kBench) + "talvi file=start.bin stuck_word=0x900 secure\n", {}));
    sim::Tap& tap = cable->tap(0);
    ASSERT_NE(tap.model<sim::TalviFlash>(), nullptr);
    EXPECT_EQ(tap.model<sim::TalviSpeedDesign>(), nullptr) << "no speed-mode design without talvi_core";
    EXPECT_EQ(flash().blocks().size(), BLOCKS.size());
    for (size_t k = 0; k < BLOCKS.size(); ++k) {
        EXPECT_EQ(flash().blocks()[k].start, BLOCKS[k].start);
        EXPECT_EQ(flash().blocks()[k].bytes, BLOCKS[k].bytes);
    }
    EXPECT_EQ(flash().word(0), 0x44332211u);
    EXPECT_EQ(flash().word(1), 0xFFFFFF55u);
    EXPECT_EQ(flash().word(2), 0xFFFFFFFFu);
    EXPECT_EQ(flash().stuck_word, 0x900u);
    EXPECT_TRUE(flash().secure_mode);
}

// talvi_core gives the device the speed-mode design: the SRAM expects its
// stream, the hub carries the core with the file's geometry and knobs.
TEST_F(TalviBenchFile, CoreStatementSetsUpTheSpeedModeDesign)
{
    ASSERT_TRUE(use_bench(std::string(kBench) + "talvi_core memories=3 depth=4 slow=7 fail_exchanges=2 "
                                                "fail_at_unit=5 reported_depth=9 reported_memories=1\n",
                          {}));
    sim::Tap& tap = cable->tap(0);
    ASSERT_NE(tap.model<sim::SramFpga>(), nullptr);
    EXPECT_TRUE(tap.model<sim::SramFpga>()->has_expected());
    ASSERT_NE(tap.model<sim::TalviSpeedDesign>(), nullptr);
    EXPECT_FALSE(tap.model<sim::TalviSpeedDesign>()->running()) << "not before its stream is loaded";
    auto* hub = tap.model<sim::DebugHub>();
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(hub->node_count(), 1u);
    auto* core = dynamic_cast<sim::TalviCoreNode*>(&hub->node(0));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->slow, 7u);
    EXPECT_EQ(core->fail_exchanges, 2u);
    EXPECT_EQ(core->fail_at_unit, 5u);
    EXPECT_EQ(core->reported_depth, 9);
    EXPECT_EQ(core->reported_memories, 1);
}

// Without the speed-mode image beside the POF the engine takes the page
// path; with talvi_core and the image it lets the core write the blocks.
// Either way the flash ends holding the image and boots.
TEST_F(TalviBenchFile, ProgramsThePagePathAndSpeedMode)
{
    for (bool speed : {false, true}) {
        SCOPED_TRACE(speed ? "speed mode" : "page path");
        fresh_cable(6000000);
        const auto image = random_image(speed ? 31 : 32);
        ASSERT_TRUE(use_bench(std::string(kBench) + (speed ? "talvi_core memories=2 depth=5\n" : ""), image));
        if (speed) {
            ASSERT_FALSE(write_talvi_speed_image(folder.path()).empty());
        }
        ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
        EXPECT_EQ(differences(image), 0u);
        EXPECT_TRUE(flash().done());
        EXPECT_TRUE(flash().running());
        auto* hub = cable->tap(0).model<sim::DebugHub>();
        ASSERT_EQ(hub != nullptr, speed);
        if (speed) {
            auto* core = dynamic_cast<sim::TalviCoreNode*>(&hub->node(0));
            ASSERT_NE(core, nullptr);
            EXPECT_EQ(core->refusals(), 0u);
            EXPECT_EQ(core->exchanges(), 6u) << "the information read and one a slot";
        }
        std::remove((folder.path() + "/talvi10_speedmode.rbf").c_str());
    }
}

// The core's failure knob from the file: every retry of the first block
// fails, so the run ends in an Error.
TEST_F(TalviBenchFile, FailingCoreFromTheFileFailsTheRun)
{
    const auto image = random_image(33);
    ASSERT_TRUE(use_bench(std::string(kBench) + "talvi_core memories=2 depth=5 fail_exchanges=3 fail_at_unit=3\n",
                          image));
    ASSERT_FALSE(write_talvi_speed_image(folder.path()).empty());
    EXPECT_FALSE(engage());
    EXPECT_FALSE(texts_of(MSG_RECORD::ERROR).empty()) << ::testing::PrintToString(posted_texts());
    EXPECT_FALSE(flash().done());
}

} // namespace
