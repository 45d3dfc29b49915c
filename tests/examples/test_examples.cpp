// The README's examples as the simulated hardware sees them: each example's
// bench file and chain file run through engage as pgm_host runs them, and
// the devices hold what the example's input files carry.
#include "example_bench.h"
#include "pgm_chain_element.h"
#include "pgme_engine.h"
#include "pgmio_cdf.h"
#include "sim_bench.h"
#include "sim_fpga.h"
#include "sim_fpga_flash.h"
#include "sim_cfi_flash.h"
#include "sim_hub.h"
#include "sim_key_fpga.h"
#include "sim_pfl_node.h"
#include "sim_pr_node.h"
#include "sim_sdm.h"
#include "sim_talvi_core.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using examplebench::TREE;
const std::string GENERATED = TREE + "/build/examples/";

std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.push_back(uint8_t(c));
    std::fclose(f);
    return bytes;
}

// The key bits of a key file without device name and option fuses.
std::vector<uint8_t> key_of(const std::string& path)
{
    std::vector<uint8_t> bytes = file_bytes(path);
    return bytes.size() > 20 ? std::vector<uint8_t>(bytes.begin() + 20, bytes.end()) : std::vector<uint8_t>();
}

class Examples : public examplebench::ExampleBench {
protected:
    sim::Tap& tap(size_t position) { return bench->cable(used).tap(position); }

    // The parallel flash loader of the first device's hub.
    sim::PflLoaderNode* pfl()
    {
        auto* hub = tap(0).model<sim::DebugHub>();
        return hub && hub->node_count() == 1 ? dynamic_cast<sim::PflLoaderNode*>(&hub->node(0)) : nullptr;
    }
};

TEST_F(Examples, JtagSramConfiguresTheDefaultChainsFpga)
{
    ASSERT_TRUE(run("", "default_chain.cdf")) << testing::PrintToString(errors());
    const sim::SramFpga* fpga = tap(0).model<sim::SramFpga>();
    ASSERT_NE(fpga, nullptr);
    EXPECT_TRUE(fpga->conf_done());
    EXPECT_FALSE(fpga->stream_error());
    EXPECT_EQ(fpga->configurations_done(), 1u);
}

TEST_F(Examples, PassiveSerialConfiguresTheFpgaOnThePort)
{
    ASSERT_TRUE(run("", "passive_serial.cdf")) << testing::PrintToString(errors());
    EXPECT_TRUE(bench->cable(0).passive_serial_device(0).conf_done());
    // The JTAG side is left alone.
    EXPECT_EQ(tap(0).model<sim::SramFpga>()->configurations_started(), 0u);
}

TEST_F(Examples, PartialReconfigurationStreamsTheRegionBitstream)
{
    ASSERT_TRUE(run("pr_bench.txt", "pr_chain.cdf")) << testing::PrintToString(errors());
    auto* hub = tap(0).model<sim::DebugHub>();
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(hub->node_count(), 2u);
    auto& node = dynamic_cast<sim::PrControllerNode&>(hub->node(1));
    const std::vector<uint8_t> file = file_bytes(GENERATED + "pr_region.rbf");
    ASSERT_GT(file.size(), 2u);
    ASSERT_EQ(node.words().size(), file.size() / 2);
    EXPECT_EQ(node.words().front(), uint16_t(file[0] | file[1] << 8));
    EXPECT_EQ(node.state(), sim::PrControllerNode::State::Idle);
    EXPECT_TRUE(node.status() & (1u << sim::PrControllerNode::PR_DONE_REG));
}

TEST_F(Examples, KeyProgrammingLeavesTheVolatileKeyOfTheFile)
{
    ASSERT_TRUE(run("key_bench.txt", "key_chain.cdf")) << testing::PrintToString(errors());
    const sim::KeyFpga* key = tap(0).model<sim::KeyFpga>();
    ASSERT_NE(key, nullptr);
    const std::vector<uint8_t> bits = key_of(GENERATED + "key.ekp");
    ASSERT_EQ(bits.size(), 32u);
    EXPECT_TRUE(key->holds_volatile_key(bits.data(), bits.size() * 8));
    EXPECT_FALSE(key->holds_nonvolatile_key(bits.data(), bits.size() * 8));
}

TEST_F(Examples, DeviceManagerTakesTheConfigurationAndTheKeyInOneRun)
{
    ASSERT_TRUE(run("sdm_bench.txt", "sdm_chain.cdf")) << testing::PrintToString(errors());
    const sim::SdmDevice* sdm = tap(1).model<sim::SdmDevice>();
    ASSERT_NE(sdm, nullptr);
    EXPECT_TRUE(sdm->configured());
    EXPECT_EQ(sdm->configuration(), file_bytes(GENERATED + "sdm_config.rbf"));
    EXPECT_EQ(sdm->key(false), key_of(GENERATED + "sdm_key.zky"));
    // The bench's flash holds the remote-update image from address 0.
    const std::vector<uint8_t> image = file_bytes(GENERATED + "rsu_flash.rpd");
    sim::SdmFlash* flash = const_cast<sim::SdmDevice*>(sdm)->flash(0);
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->read(0, image.size()), image);
    EXPECT_EQ(sdm->rsu().current_image, 0x110000u);
}

// The TALVI example in speed mode: the flash ends holding the POF's blocks
// (the device boots from it) and the core wrote them.
TEST_F(Examples, TalviSpeedModeWritesThePofIntoTheFlash)
{
    ASSERT_TRUE(run("talvi_bench.txt", "talvi_chain.cdf")) << testing::PrintToString(errors());
    const sim::TalviFlash* flash = tap(0).model<sim::TalviFlash>();
    ASSERT_NE(flash, nullptr);
    EXPECT_TRUE(flash->done());
    EXPECT_TRUE(flash->running());
    EXPECT_EQ(flash->lost_words(), 0u);
    EXPECT_EQ(flash->refused_words(), 0u);
    auto* hub = tap(0).model<sim::DebugHub>();
    ASSERT_NE(hub, nullptr);
    auto* core = dynamic_cast<sim::TalviCoreNode*>(&hub->node(0));
    ASSERT_NE(core, nullptr);
    EXPECT_GT(core->completed(), 0u);
    EXPECT_EQ(core->refusals(), 0u);
    // Block 1 (UFM1, bytes 0x800 to 0x1800) holds data; the flash is not
    // left erased there.
    unsigned programmed = 0;
    for (uint32_t a = 0x800; a < 0x1800; ++a)
        programmed += flash->byte(a) != 0xFF;
    EXPECT_GT(programmed, 0u);
}

// The parallel-flash examples: the POF's partition ends in the flash (the
// example pattern of the file's seed at its own addresses), the flash
// erased around it, the loader left ungranted and its chips in read mode.
TEST_F(Examples, ParallelFlashHoldsThePofsPartition)
{
    ASSERT_TRUE(run("pfl_bench.txt", "pfl_chain.cdf")) << testing::PrintToString(errors());
    sim::PflLoaderNode* node = pfl();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->flash_count(), 1u);
    EXPECT_FALSE(node->granted());
    sim::CfiFlash& chip = node->flash(0);
    EXPECT_TRUE(chip.in_read_array());
    const std::vector<uint8_t> image = sim::example_bitstream(0x30000, 7);
    size_t wrong = 0;
    for (uint64_t a = 0x10000; a < 0x30000; ++a)
        wrong += chip.byte_at(a) != image[a];
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(chip.byte_at(0xFFFF), 0xFF) << "below the partition";
    EXPECT_EQ(chip.byte_at(0x30000), 0xFF) << "above the partition";
}

// The dual 16-bit pair takes the 32-bit words of the image: bytes 0 and 1 of
// each word on the chip of bits 0..15, bytes 2 and 3 on the other, both at
// the word's 16-bit address.
TEST_F(Examples, ParallelFlashPairSplitsTheImageOverItsTwoChips)
{
    ASSERT_TRUE(run("pfl_bench.txt", "pfl_pair_chain.cdf", nullptr, 1)) << testing::PrintToString(errors());
    sim::PflLoaderNode* node = pfl();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->flash_count(), 1u);
    sim::CfiFlash& low = node->flash(0, false);
    sim::CfiFlash& high = node->flash(0, true);
    const std::vector<uint8_t> image = sim::example_bitstream(0x40000, 8);
    size_t wrong = 0;
    for (uint64_t a = 0; a < image.size(); ++a) {
        const uint64_t at = a / 4 * 2 + a % 2;
        wrong += (a % 4 < 2 ? low : high).byte_at(at) != image[a];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(low.byte_at(0x20000), 0xFF);
    EXPECT_EQ(high.byte_at(0x20000), 0xFF);
}

// The Kex example: the program the build assembled configures the FPGA
// once, its 983,040 bits from the design word's first 1 bit on, and starts
// it up.
TEST_F(Examples, KexProgramConfiguresTheFpga)
{
    ASSERT_TRUE(run("kex_bench.txt", "kex_chain.cdf")) << testing::PrintToString(errors());
    const sim::SramFpga* fpga = tap(0).model<sim::SramFpga>();
    ASSERT_NE(fpga, nullptr);
    EXPECT_TRUE(fpga->conf_done());
    EXPECT_TRUE(fpga->user_mode());
    EXPECT_FALSE(fpga->stream_error());
    EXPECT_EQ(fpga->configurations_done(), 1u);
}

} // namespace
