// The parallel flash loader and its CFI flashes described by a bench file:
// the engine identifies the flashes the file puts behind the loader, and a
// fault knob of the file makes the run fail.
#include "pfl_bench.h"

#include "tapx_client_sim.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace {

using namespace pfltest;

constexpr unsigned ID_FLASH_ACCESS_TIME_OUT = 209064;

class PflBenchFile : public PflBench {
protected:
    // The bench of `text` in place of the fixture's, and the host's element
    // for its loader device with one child on flash 0.
    sim::PflLoaderNode* use_bench(const std::string& text)
    {
        std::string error;
        bench = sim::Bench::parse(text, [](const std::string& part, sim::DeviceDesc& d) {
            return tapx_sim_part_desc(part, d);
        }, &error, ::testing::TempDir());
        EXPECT_TRUE(bench) << error;
        if (!bench)
            return nullptr;
        cable = &bench->cable(0);
        add_element("vr1k05", 0);
        chain.back()->set_pfl(true);
        add_flash_child(0);
        sim::DebugHub* h = cable->tap(0).model<sim::DebugHub>();
        return h ? dynamic_cast<sim::PflLoaderNode*>(&h->node(0)) : nullptr;
    }
};

const char* const kBench = R"(cable "Bench Cable [SIM-1]"
param JtagClock 8000000
param JtagClockAutoAdjust 0
device part=vr1k05
hub
)";

TEST_F(PflBenchFile, TheEngineIdentifiesTheFlashOfTheFileAndLeavesItsContents)
{
    const std::string path = ::testing::TempDir() + "/pfl_bench_contents.bin";
    std::ofstream(path, std::ios::binary) << "\xA5\x5A\x01";
    sim::PflLoaderNode* node = use_bench(std::string(kBench) +
                                         "pfl version=8 bus=16 address_width=23\n"
                                         "cfi manufacturer=0x89 device=0x8817 size_exponent=23 file=\"pfl_bench_contents.bin\"\n");
    std::remove(path.c_str());
    ASSERT_NE(node, nullptr);
    engage();
    EXPECT_TRUE(internal_errors().empty());
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Device 1 CFI Flash 1 is TVF64P30B (16 bits data bus)"),
              infos.end());
    sim::CfiFlash& chip = node->flash(0);
    EXPECT_TRUE(chip.in_read_array());
    EXPECT_EQ(node->leaves(), 1u);
    EXPECT_FALSE(node->requested());
    EXPECT_EQ(chip.byte_at(0), 0xA5);
    EXPECT_EQ(chip.byte_at(1), 0x5A);
    EXPECT_EQ(chip.byte_at(2), 0x01);
    EXPECT_EQ(chip.byte_at(3), 0xFF);
    EXPECT_FALSE(posted(ID_FLASH_ACCESS_TIME_OUT));
}

TEST_F(PflBenchFile, ALoaderThatNeverGrantsFailsTheRunWithAnError)
{
    sim::PflLoaderNode* node = use_bench(std::string(kBench) + "pfl version=8 never_grant\n"
                                                               "cfi manufacturer=0x89 device=0x8817\n");
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_FLASH_ACCESS_TIME_OUT));
    EXPECT_FALSE(texts_of(MSG_RECORD::ERROR).empty());
    EXPECT_FALSE(node->granted());
}

} // namespace
