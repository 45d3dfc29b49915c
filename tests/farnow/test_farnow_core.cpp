// The programming core of the TALVI speed-mode design, driven as a hub node
// over a simulated TALVI10 flash: what it writes, what it reports and what it
// refuses.
#include "engine_bench.h"

#include "hub_api.h"
#include "pgme_farnow_algorithm.h"
#include "sim_hub.h"

#include "sim_cable.h"
#include "sim_fpga_flash.h"
#include "sim_talvi_core.h"
#include "sim_tap.h"

namespace {

using enginetest::EngineBench;

const std::vector<sim::TalviFlash::Block> BLOCKS = {
    {0, 0x0, 0x800}, {1, 0x800, 0x1000}, {2, 0x1800, 0x1000}, {3, 0x2800, 0x2000}, {4, 0x4800, 0x2000},
    {5, 0x6800, 0x4000}};
constexpr unsigned M = 2, D = 3; // two memories of eight words
constexpr unsigned UNIT_WORDS = 1u << D;
constexpr uint32_t UFM1_WORD = 0x800 / 4;

class TalviCore : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        tap = &add_part("TALVI10", 0);
        flash = std::make_shared<sim::TalviFlash>(tap->desc(), BLOCKS, 0x400, 128, 0x0A5C3E01, 0xFFFF0000);
        tap->attach(flash);
        core = std::make_shared<sim::TalviCoreNode>(*flash, BLOCKS, M, D);
    }

    void instruction(uint32_t opcode)
    {
        uint8_t bits[4] = {uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(opcode >> 16), uint8_t(opcode >> 24)};
        tap->capture_ir();
        tap->shift_ir(bits, nullptr, tap->desc().ir_length);
        tap->update_ir();
    }
    // Real-time ISP entered (25) and not left (26) holds the flash.
    void real_time_isp(bool on) { instruction(tap->desc().opcode(on ? "ROLE_25" : "ROLE_26")); }

    // One scan of the node's register under `ir`.
    sim::BitVector scan(uint32_t ir, const sim::BitVector& write)
    {
        core->on_update_ir(ir);
        sim::DataRegister* reg = core->data_register(ir);
        EXPECT_NE(reg, nullptr);
        if (!reg)
            return {};
        EXPECT_EQ(reg->length(), write.size()) << "register of instruction " << ir;
        sim::BitVector out(reg->length());
        reg->capture();
        reg->shift(write.data(), out.data(), std::min(write.size(), reg->length()));
        reg->update();
        return out;
    }
    sim::BitVector value(size_t bits, uint64_t v)
    {
        sim::BitVector b(bits);
        b.set_u64(0, unsigned(std::min<size_t>(bits, 64)), v);
        return b;
    }
    void start(unsigned op)
    {
        core->on_update_ir(10);
        core->on_run_test_idle(50);
        scan(5, value(4, op));
    }
    // Completed count, or -1 when some memory failed.
    int status()
    {
        const sim::BitVector s = scan(3, sim::BitVector(3 * M + 20 - D));
        for (unsigned m = 0; m < M; ++m)
            if (s.get(3 * m + 2))
                return -1;
        return int(s.get_u64(3 * M, 20 - D));
    }
    void unit(uint32_t word_address, uint32_t seed, bool full = true)
    {
        scan(1, value(23, word_address));
        sim::BitVector data(full ? 32 * UNIT_WORDS : 1);
        if (full)
            for (unsigned w = 0; w < UNIT_WORDS; ++w)
                data.set_u64(32 * w, 32, seed + w);
        scan(2, data);
    }
    // A unit whose data scan carries `bits` bits, whatever the register's
    // length.
    void unit_of(uint32_t word_address, size_t bits)
    {
        scan(1, value(23, word_address));
        core->on_update_ir(2);
        sim::DataRegister* reg = core->data_register(2);
        ASSERT_NE(reg, nullptr);
        const sim::BitVector data(bits);
        reg->capture();
        reg->shift(data.data(), nullptr, bits);
        reg->update();
    }

    sim::Tap* tap = nullptr;
    std::shared_ptr<sim::TalviFlash> flash;
    std::shared_ptr<sim::TalviCoreNode> core;
};

TEST_F(TalviCore, InformationAndUnitsWrittenAfterRealTimeIsp)
{
    const sim::BitVector info = scan(4, sim::BitVector(32));
    EXPECT_EQ(info.get_u64(0, 8), M);
    EXPECT_EQ(info.get_u64(8, 8), D);

    real_time_isp(true);
    real_time_isp(false);
    start(1 | 4); // erase + program
    unit(UFM1_WORD, 0x100);
    unit(UFM1_WORD + UNIT_WORDS, 0x200);
    EXPECT_EQ(status(), 0) << "nothing completes without idle clocks";
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_EQ(status(), 1);
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_EQ(status(), 2);
    EXPECT_EQ(core->refusals(), 0u);
    for (unsigned w = 0; w < UNIT_WORDS; ++w) {
        EXPECT_EQ(flash->word(UFM1_WORD + w), 0x100 + w);
        EXPECT_EQ(flash->word(UFM1_WORD + UNIT_WORDS + w), 0x200 + w);
    }

    start(8); // verify: the same data passes, other data fails
    unit(UFM1_WORD, 0x100);
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_EQ(status(), 1);
    start(8);
    unit(UFM1_WORD, 0x999);
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_EQ(status(), -1);

    start(2); // blank check over written words fails; the data scan is 1 bit
    unit(UFM1_WORD, 0, false);
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_EQ(status(), -1);
}

// Each case breaks one rule of the exchange; the core refuses and flags a
// failure, and the flash keeps what it held.
TEST_F(TalviCore, ProtocolViolationsAreRefused)
{
    struct Case {
        const char* what;
        bool isp;
        unsigned start_clocks;
        unsigned op;
        uint32_t address;
        unsigned units;
        size_t data_bits; // 0: the register's own length
    };
    const Case cases[] = {
        {"real-time ISP holds the flash", true, 50, 4, UFM1_WORD, 1, 0},
        {"operation too soon after the start", false, 49, 4, UFM1_WORD, 1, 0},
        {"empty operation", false, 50, 0, UFM1_WORD, 1, 0},
        {"unit address not aligned", false, 50, 4, UFM1_WORD + 1, 1, 0},
        {"unit address in the DSM", false, 50, 4, 0, 1, 0},
        {"more units than memories", false, 50, 4, UFM1_WORD, M + 1, 0},
        // Words no earlier case wrote: a blank check queued there would pass.
        {"unit data one bit short", false, 50, 4, UFM1_WORD + 8 * UNIT_WORDS, 1, 32 * UNIT_WORDS - 1},
        {"full data under a blank check", false, 50, 2, UFM1_WORD + 8 * UNIT_WORDS, 1, 32 * UNIT_WORDS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = std::make_shared<sim::TalviCoreNode>(*flash, BLOCKS, M, D);
        real_time_isp(c.isp);
        core->on_update_ir(10);
        core->on_run_test_idle(c.start_clocks);
        scan(5, value(4, c.op));
        for (unsigned u = 0; u < c.units; ++u) {
            if (c.data_bits)
                unit_of(c.address + u * UNIT_WORDS, c.data_bits);
            else
                unit(c.address + u * UNIT_WORDS, 0, c.op != 0 && c.start_clocks >= 50);
        }
        core->on_run_test_idle(32 * UNIT_WORDS * (M + 1));
        EXPECT_GE(core->refusals(), 1u);
        EXPECT_EQ(status(), -1);
        if (c.units == 1) {
            EXPECT_EQ(flash->word(c.address), 0xFFFFFFFFu);
        }
    }
}

TEST_F(TalviCore, FailureAndSlowKnobs)
{
    core->slow = 3;
    start(4);
    unit(UFM1_WORD, 0);
    core->on_run_test_idle(32 * UNIT_WORDS * 2);
    EXPECT_EQ(status(), 0) << "a slow core needs three times the clocks";
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_EQ(status(), 1);

    // A failed first attempt leaves half-programmed words: programming again
    // without erase cannot bring them back, with erase it does.
    core->slow = 1;
    core->fail_exchanges = 1;
    core->fail_at_unit = 1;
    const uint32_t failed = UFM1_WORD + 2 * UNIT_WORDS;
    start(4);
    unit(UFM1_WORD + UNIT_WORDS, 0x0F0F0000);
    unit(failed, 0x0F0F0001);
    core->on_run_test_idle(2 * 32 * UNIT_WORDS);
    EXPECT_EQ(status(), -1);
    EXPECT_EQ(flash->word(UFM1_WORD + UNIT_WORDS), 0x0F0F0000u);
    for (unsigned w = 0; w < UNIT_WORDS; ++w)
        EXPECT_EQ(flash->word(failed + w), 0x0F0F0000u) << "the high half only, word " << w;

    start(4 | 8); // again without erase: the cleared bits stay cleared
    unit(failed, 0x0F0F0001);
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_EQ(status(), -1);
    EXPECT_EQ(flash->word(failed), 0x0F0F0000u);
    start(1 | 4 | 8);
    unit(failed, 0x0F0F0001);
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(flash->word(failed), 0x0F0F0001u);

    start(1 | 4 | 8);
    unit(UFM1_WORD + UNIT_WORDS, 0xF0F00000);
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(flash->word(UFM1_WORD + UNIT_WORDS), 0xF0F00000u);
}

// The engine's reads of the core's information and status registers, over
// the hub API through a debug hub on the TALVI10.
TEST_F(TalviCore, EngineReadsInformationAndStatusThroughTheHub)
{
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(core);
    tap->attach(hub);
    connect();
    SLD_HARDWARE_NAME* name = nullptr;
    ASSERT_EQ(sld_get_hardware_name(cable->persistent_id(), &name), 0u);
    ASSERT_EQ(sld_refresh_device(name), 0u);
    SLD_HUB* h = nullptr;
    ASSERT_EQ(sld_hub_open(name, tap->position(), &h), 0u);
    SLD_NODE* sld = nullptr;
    ASSERT_EQ(sld_node_open(h, 0, &sld), 0u);
    ASSERT_EQ(sld_node_lock_manual(sld, 1000), 0u);

    unsigned count = 0, depth = 0, completed = 99;
    ASSERT_TRUE(PGME_FARNOW_ALGORITHM::read_ip_info(sld, &count, &depth));
    EXPECT_EQ(count, M);
    EXPECT_EQ(depth, D);

    // Two units queued, one completed: the count sits after the statuses.
    start(4);
    unit(UFM1_WORD, 0);
    unit(UFM1_WORD + UNIT_WORDS, 0);
    core->on_run_test_idle(32 * UNIT_WORDS);
    EXPECT_TRUE(PGME_FARNOW_ALGORITHM::read_ip_status(sld, &completed, M, 20 - D));
    EXPECT_EQ(completed, 1u);

    start(0); // an empty operation is refused: memory 0 fails
    EXPECT_FALSE(PGME_FARNOW_ALGORITHM::read_ip_status(sld, &completed, M, 20 - D));

    core->reported_depth = 21;
    EXPECT_FALSE(PGME_FARNOW_ALGORITHM::read_ip_info(sld, &count, &depth))
        << "a depth above 20 leaves no bits for the completed count";
    core->reported_depth = -1;
    core->reported_memories = 0;
    EXPECT_FALSE(PGME_FARNOW_ALGORITHM::read_ip_info(sld, &count, &depth)) << "a core without memories";

    EXPECT_EQ(sld_node_unlock(sld), 0u);
    EXPECT_EQ(sld_node_close(sld), 0u);
    EXPECT_EQ(sld_hub_close(h), 0u);
}

} // namespace
