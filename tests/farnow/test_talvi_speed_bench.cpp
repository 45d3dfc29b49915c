// The TALVI10 of the speed-mode bench: one on-chip flash that both the SRAM
// load's done check and the FARNOW ISP see, and the debug hub with the
// programming core that exists only while the speed-mode design runs.
#include "engine_bench.h"

#include "hub_api.h"
#include "japi.h"
#include "pgme_entry.h"
#include "talvi_speed_bench.h"
#include "tapx_client.h"

#include <cstdio>
#include <random>

namespace {

using namespace farnowtest;

constexpr unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr unsigned EVERY_OPERATION = 0xFFFFFFFF;

class TalviSpeedBench : public enginetest::EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
    }

    // The SRAM load of the speed-mode image that speed mode makes; the
    // load's result flags in `flags`.
    bool load(const std::string& image)
    {
        flags = 0xFFFF;
        unsigned meter = 0;
        return pgme_program_device_in_chain(cable->persistent_id(), 0, image.c_str(), &meter, EVERY_OPERATION,
                                            &flags);
    }

    // Whether the hub API finds the programming core on device 0.
    bool core_found()
    {
        TAPX_HARDWARE hardware{};
        if (tapx_find_hardware(cable->persistent_id(), &hardware, 0) != 0)
            return false;
        SLD_HUB* hub = nullptr;
        SLD_NODE* node = nullptr;
        const unsigned result = JAPI::open_sld_node(hardware.chain, hub, node, 0, unsigned(chain.size()),
                                                    sim::TalviCoreNode::NODE_ID, true, true, nullptr, nullptr);
        if (result != 0)
            return false;
        sld_node_unlock(node);
        sld_node_close(node);
        sld_hub_close(hub);
        return true;
    }

    // Loads an instruction straight into the device's TAP.
    void instruction(sim::Tap& tap, const std::string& role)
    {
        const uint32_t opcode = tap.desc().opcode(role);
        uint8_t bits[4] = {uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(opcode >> 16), uint8_t(opcode >> 24)};
        tap.capture_ir();
        tap.shift_ir(bits, nullptr, tap.desc().ir_length);
        tap.update_ir();
    }

    static unsigned differences(const sim::TalviFlash& flash, const std::vector<uint8_t>& image)
    {
        unsigned wrong = 0;
        for (uint32_t a = 0; a < FLASH_BYTES; ++a)
            wrong += flash.byte(a) != image[a];
        return wrong;
    }

    ImageFolder folder;
    unsigned flags = 0;
};

// A flash without its done words: the load's done check clears the flash
// (the DSM clear is one instruction for both views), writes the done words
// the flash then boots with, and tells the caller; the design configures.
TEST_F(TalviSpeedBench, LoadOnAFlashWithoutDoneWordsRewritesThemInTheOneFlash)
{
    TalviSpeedDevice d = add_talvi_speed(*cable, elements, chain, PGM_OP_PROGRAM, {}, folder.path(), 2, 3);
    const std::vector<uint8_t> image = random_image(5);
    for (uint32_t w = 0; w < FLASH_BYTES / 4; ++w)
        d.flash->set_word(w, uint32_t(image[4 * w]) | uint32_t(image[4 * w + 1]) << 8 |
                                 uint32_t(image[4 * w + 2]) << 16 | uint32_t(image[4 * w + 3]) << 24);
    ASSERT_FALSE(d.flash->done());
    connect();

    ASSERT_TRUE(load(d.image_path)) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(flags & 1u, 1u);
    EXPECT_TRUE(d.flash->done());
    // The four words of the done check, everything else erased.
    const std::pair<uint32_t, uint32_t> words[] = {
        {251, DONE_HELD}, {28, 0x0000FFFF}, {DONE_WORD / 4, DONE_HELD}, {DONE_WORD / 4 + WIDTH / 32, DONE_HELD}};
    for (const auto& w : words)
        EXPECT_EQ(d.flash->word(w.first), w.second) << "word " << w.first;
    EXPECT_EQ(d.flash->word(0x800 / 4), 0xFFFFFFFFu);
    EXPECT_EQ(d.flash->completed_erases(), 1u);
    EXPECT_EQ(d.flash->abandoned_erases(), 0u);
    EXPECT_EQ(d.flash->lost_words(), 0u);
    EXPECT_EQ(d.flash->refused_words(), 0u);
    EXPECT_FALSE(d.flash->isp_mode());
    EXPECT_TRUE(d.fpga->user_mode());
    EXPECT_TRUE(internal_errors().empty());
}

// A flash programmed over the FARNOW ISP shows its done state to the load's
// done check: nothing is rewritten and the flash keeps the design.
TEST_F(TalviSpeedBench, LoadAfterFarnowProgrammingSeesTheProgrammedDoneState)
{
    const std::vector<uint8_t> image = random_image(7);
    TalviSpeedDevice d = add_talvi_speed(*cable, elements, chain, WORK, image, folder.path(), 2, 3);
    // The ISP path programs the flash: no speed-mode image beside the POF.
    ImageFolder elsewhere;
    const std::string speed_image = write_talvi_speed_image(elsewhere.path());
    ASSERT_EQ(std::remove(d.image_path.c_str()), 0);
    connect();
    unsigned result = 0;
    ASSERT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, &result))
        << ::testing::PrintToString(posted_texts());
    ASSERT_TRUE(d.flash->done());
    std::vector<uint8_t> expected = image;
    for (uint32_t w : {DONE_WORD, DONE_WORD + WIDTH / 8})
        for (unsigned k = 0; k < 4; ++k)
            expected[w + k] = uint8_t(DONE_HELD >> (8 * k));
    ASSERT_EQ(differences(*d.flash, expected), 0u);

    ASSERT_TRUE(load(speed_image)) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(flags & 1u, 0u);
    EXPECT_EQ(differences(*d.flash, expected), 0u);
    EXPECT_TRUE(d.fpga->user_mode());
    EXPECT_TRUE(core_found());
}

// The hub with the core is there only while the speed-mode design runs:
// from its load until a new configuration or an ISP entry; Test-Logic-Reset
// and real-time ISP keep it.
TEST_F(TalviSpeedBench, CoreIsPresentOnlyWhileTheSpeedModeDesignRuns)
{
    TalviSpeedDevice d = add_talvi_speed(*cable, elements, chain, PGM_OP_PROGRAM, {}, folder.path(), 2, 3);
    sim::Tap& tap = *d.tap;
    connect();
    EXPECT_FALSE(core_found()) << "no design loaded";

    ASSERT_TRUE(load(d.image_path));
    EXPECT_TRUE(core_found());
    instruction(tap, "ROLE_25");
    instruction(tap, "ROLE_26");
    tap.test_logic_reset();
    EXPECT_TRUE(core_found()) << "real-time ISP and reset keep the design";

    instruction(tap, "ROLE_5");
    EXPECT_FALSE(core_found()) << "ISP entry";
    instruction(tap, "ROLE_7");
    EXPECT_FALSE(core_found()) << "ISP exit";

    ASSERT_TRUE(load(d.image_path));
    EXPECT_TRUE(core_found());
    instruction(tap, "ROLE_6");
    EXPECT_FALSE(core_found()) << "clamped ISP entry";

    ASSERT_TRUE(load(d.image_path));
    instruction(tap, "CONFIG");
    EXPECT_FALSE(core_found()) << "a new configuration";
    EXPECT_TRUE(internal_errors().empty());
}

// The tool writes the image the fixture writes, and a load of it starts the
// speed-mode design.
TEST_F(TalviSpeedBench, ToolWritesTheSpeedModeImage)
{
    TalviSpeedDevice d = add_talvi_speed(*cable, elements, chain, PGM_OP_PROGRAM, {}, folder.path(), 2, 3);
    const std::string tool_image = std::string(PGM_FARNOW_SPEED_FIXTURE_DIR) + "/talvi10_speedmode.rbf";
    const auto bytes = [](const std::string& path) {
        std::vector<char> out;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;)
                out.push_back(char(c));
            std::fclose(f);
        }
        return out;
    };
    EXPECT_FALSE(bytes(tool_image).empty());
    EXPECT_EQ(bytes(tool_image), bytes(d.image_path));
    connect();
    ASSERT_TRUE(load(tool_image));
    EXPECT_TRUE(core_found());
}

// The TALVI10 constants the tests compare with are the part's programming
// constants, the layout every fixture flash is made from.
TEST(TalviLayout, Talvi10ConstantsAreThePartsProgrammingConstants)
{
    const TalviLayout layout = talvi_layout("TALVI10");
    ASSERT_EQ(layout.blocks.size(), BLOCKS.size());
    for (size_t k = 0; k < BLOCKS.size(); ++k) {
        EXPECT_EQ(layout.blocks[k].slot, BLOCKS[k].slot);
        EXPECT_EQ(layout.blocks[k].start, BLOCKS[k].start);
        EXPECT_EQ(layout.blocks[k].bytes, BLOCKS[k].bytes);
    }
    EXPECT_EQ(layout.flash_bytes, FLASH_BYTES);
    EXPECT_EQ(layout.done_word, DONE_WORD);
    EXPECT_EQ(layout.width, WIDTH);
    EXPECT_EQ(layout.flash_id, FLASH_ID);
    EXPECT_TRUE(talvi_layout("TORVIL240").blocks.empty());
}

} // namespace
