// Programming through the simulated parallel flash loader's state machine:
// the routine chosen, the parameter word and buffer command, the pacing
// clocks the cable saw, overflows, flash errors and retries, and the leave.
#include "pfl_fixtures.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pfltest {
namespace {

// --- Programming through the loader's state machine.

struct PathCase {
    const char* name;
    uint8_t version;
    unsigned set;
    uint8_t buffer_exponent;
    bool default_mode;
    bool state_machine;
    uint32_t param;
    uint32_t buffer_command;
};

// 16-bit flash, 64-byte buffers: 32 words, 35 (set 1) or 37 (set 2)
// writes per buffer, bit 10 for set 1; version 5 loads 12 bits and a 16-bit
// buffer command.
const PathCase PATH_CASES[] = {
    {"V8Set1", 8, 1, 6, false, true, 35 | 1 << 10, 0xE8 | 31 << 8},
    {"V8Set2", 8, 2, 6, false, true, 37, 0x25 | 31 << 8},
    {"V7Set1", 7, 1, 6, false, true, 35 | 1 << 10, 0xE8 | 31 << 8},
    {"V5Set1", 5, 1, 6, false, true, 35 | 1 << 10, 0xE8 | 31 << 8},
    {"V6HostDriven", 6, 1, 6, false, false, 0, 0},
    {"V4HostDriven", 4, 1, 6, false, false, 0, 0},
    {"DefaultModeHostDriven", 8, 1, 6, true, false, 0, 0},
};

class PflPath : public PflProgramming, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PflPath, ChoosesTheRoutineAndProgramsTheImage)
{
    const PathCase& c = GetParam();
    CfiParams p = c.set == 1 ? tavio64() : amd(24);
    p.buffer_exponent = c.buffer_exponent;
    auto chip = bench_with(p, c.set == 1 ? "CFI_64Mb" : "CFI_128Mb", c.set == 1 ? 8u << 20 : 16u << 20,
                           PGM_OP_PROGRAM, c.version);
    if (!c.default_mode)
        cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    EXPECT_EQ(loader->sm_entries() > 0, c.state_machine);
    EXPECT_FALSE(loader->in_state_machine());
    if (c.state_machine) {
        EXPECT_EQ(loader->sm_param(), c.param);
        EXPECT_EQ(loader->sm_buffer_command(), c.buffer_command);
        // 0x3000 bytes in 64-byte buffers, no erase block written twice.
        EXPECT_EQ(loader->sm_operations(), 0x3000u / 64);
        EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000}));
        EXPECT_TRUE(debug_has("programming operation is successful"));
    }
}

INSTANTIATE_TEST_SUITE_P(Programming, PflPath, ::testing::ValuesIn(PATH_CASES),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return i.param.name; });

// The stream is paced after each buffer with d x (cable MHz) Run-Test/Idle
// clocks for a delay of d us, 10 more when that is a multiple of 8 (every
// delay on a slow cable, which counts 8 MHz). The cable sees one run of idle
// clocks after the buffer's 1-bit close: the close's own 2, on a fast cable
// the buffer wait (288 clocks per buffer byte with the default 2 extra idle
// clocks), then the pacing.
struct PACE_CASE {
    const char* name;
    unsigned clock_hz;
    unsigned typical_us; // the first-pass delay (0: the plain rule's none)
    uint64_t pace;
    uint64_t buffer_wait;
};
const PACE_CASE PACE_CASES[] = {
    {"NoDelay", 8000000, 0, 10, 0},
    {"OneMicrosecondSlowCable", 8000000, 1, 18, 0},
    {"OneMicrosecondAt12MHz", 12000000, 1, 12, 64 * 288},
    {"TwoMicrosecondsAt12MHz", 12000000, 2, 34, 64 * 288},
};

class PflPacing : public PflProgramming, public ::testing::WithParamInterface<PACE_CASE> {};

TEST_P(PflPacing, EachBufferIsFollowedByItsPacingClocks)
{
    const PACE_CASE& c = GetParam();
    cable->set_parameter("JtagClock", c.clock_hz);
    if (c.typical_us) {
        // The typical delay from the first pass on, and the typical time set.
        cfg_set_value("PGM_PFL_FIFOSM_N_SECOND_ATTEMPTS", "0");
        cfg_set_value("PGM_FLASH_BUFF_PGM_PULSE_US", std::to_string(c.typical_us));
    }
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    taps[0]->set_recording(true);
    EXPECT_TRUE(engage());
    taps[0]->set_recording(false);
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    const uint32_t user0 = opcode("vr1k05", DEVDB_INSTR_USER0);
    const auto& events = taps[0]->events();
    unsigned closes = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        if (events[i].kind != sim::TapEvent::Kind::DataScan || events[i].instruction != user0 ||
            events[i].value != 1)
            continue;
        ++closes;
        ASSERT_EQ(events[i + 1].kind, sim::TapEvent::Kind::Idle) << i;
        ASSERT_EQ(events[i + 1].value, 2 + c.buffer_wait + c.pace) << i;
    }
    EXPECT_EQ(closes, 0x3000u / 64) << "one close per 64-byte buffer";
}

INSTANTIATE_TEST_SUITE_P(StateMachine, PflPacing, ::testing::ValuesIn(PACE_CASES),
                         [](const ::testing::TestParamInfo<PACE_CASE>& i) { return i.param.name; });

TEST_F(PflProgramming, WordProgrammingThroughTheStateMachine)
{
    for (unsigned set : {1u, 2u}) {
        SCOPED_TRACE(set);
        fresh_bench();
        cfg_set_value("PGM_FLASH_USE_WORD_PGM_MODE", "on");
        auto chip = bench_with(set == 1 ? tavio64() : amd(24), set == 1 ? "CFI_64Mb" : "CFI_128Mb",
                               set == 1 ? 8u << 20 : 16u << 20);
        cfg_clear_value("PGM_PFL_DEFAULT_MODE");
        EXPECT_TRUE(engage());
        cfg_clear_value("PGM_FLASH_USE_WORD_PGM_MODE");
        expect_image(*chip);
        // Two writes per word; set 2 adds the three of the unlock bypass.
        EXPECT_EQ(loader->sm_param(), set == 1 ? (2u | 1 << 10 | 1 << 11) : (2u | 3 << 8 | 1 << 11));
        EXPECT_EQ(loader->sm_operations(), 0x3000u / 2);
        EXPECT_EQ(debug_has("issuing unlock bypass reset command"), set == 2);
    }
}

TEST_F(PflProgramming, AnOverflowingFifoIsRewrittenWithTheTypicalDelay)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    // Far slower than the unpaced stream, fast enough for the typical delay.
    chip->buffer_program_us = 200;
    EXPECT_TRUE(engage());

    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    EXPECT_TRUE(debug_has("FULL_BIT == 1"));
    EXPECT_TRUE(debug_has("error: PGME_PFL_FIFOSM_FULL, scfifo is overloaded, operation aborted"));
    EXPECT_TRUE(debug_has("reprogramming block 0x00020000: block size 0x20000"));
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Programming status: reprogramming flash memory at byte address 0x00021000"),
              infos.end());
    // Erased before the first pass and again before the second.
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000, 0x20000}));
}

TEST_F(PflProgramming, AFlashErrorOnEveryPassEndsAfterTheRetries)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    chip->program_error = true;
    EXPECT_FALSE(engage());
    EXPECT_TRUE(debug_has("error: PGME_PFL_FIFOSM_ERROR, programming operation failed with error"));
    EXPECT_TRUE(debug_has("reprogramming attempt(s) failed"));
    EXPECT_TRUE(debug_has("programming block 0x00020000: block size 0x20000, using delay of 0us"));
    // Three passes: delays none, typical, maximum; erase before each repeat.
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000, 0x20000, 0x20000}));
    EXPECT_FALSE(loader->in_state_machine());
}

TEST_F(PflProgramming, APartitionStartingInsideABufferIsWrittenWordByWordUpToItsBoundary)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    chain.back()->set_child_range(1, kPartStart + 0x10, kPartBytes - 0x10);
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    for (uint64_t a = kPartStart; a < kPartStart + 0x10; ++a)
        ASSERT_EQ(chip->byte_at(a), 0xFF) << std::hex << a;
    for (uint64_t a = kPartStart + 0x10; a < kPartStart + kPartBytes; ++a)
        ASSERT_EQ(chip->byte_at(a), image[a]) << std::hex << a;
    // 0x30 bytes as 24 single words to the buffer boundary, then whole
    // 64-byte buffers.
    EXPECT_EQ(loader->sm_operations(), 24u + (kPartBytes - 0x40) / 64);
    EXPECT_EQ(chip->command_count(0x40), 24u);
}

// The words up to the buffer boundary go through, the buffers after it
// overflow the FIFO on every pass: the block's attempts are counted across
// both parts, so the call ends after the retries (three passes, the block
// erased before each repeat) instead of starting the block afresh forever.
TEST_F(PflProgramming, ABlockWhoseBuffersFailAfterItsFirstWordsEndsAfterTheRetries)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    chain.back()->set_child_range(1, kPartStart + 0x10, kPartBytes - 0x10);
    chip->buffer_program_us = 100000;
    EXPECT_FALSE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    EXPECT_TRUE(debug_has("reprogramming attempt(s) failed"));
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000, 0x20000, 0x20000}));
    EXPECT_EQ(chip->command_count(0x40), 3 * 24u) << "the words before the boundary, once a pass";
    EXPECT_FALSE(loader->in_state_machine());
}

TEST_F(PflProgramming, AKeldaFlashGoesThroughTheStateMachineWhenAreaProgrammingIsOff)
{
    CfiParams p = tavio64();
    p.command_set = 0x0200;
    p.device = 0x8881;
    p.buffer_exponent = 9;
    auto chip = bench_with(p, "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    cfg_set_value("PGME_PFL_KELDA_AREA_PROGRAMMING", "off");
    EXPECT_TRUE(engage());
    cfg_clear_value("PGME_PFL_KELDA_AREA_PROGRAMMING");
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    // The 512-byte buffer is used as 64 bytes: 32 words, 35 writes, the
    // KELDA buffer command.
    EXPECT_EQ(loader->sm_param(), 35u | 1 << 10 | 1 << 12);
    EXPECT_EQ(loader->sm_buffer_command(), 0xE9u | 31 << 8);
    EXPECT_EQ(chip->command_count(0xE9), 0x3000u / 64);
}

// The loader's leave (code 15) lost with its host packet, before the
// re-erase of a block whose first pass overflowed the FIFO, or at the end of
// the call: the call fails there with the hub's error, the loader gets no
// erase after it, and a block left half written never passes as programmed.
struct LEAVE_CASE {
    const char* name;
    uint64_t buffer_program_us; // 200 us: the first pass overflows the FIFO
    bool written;               // the partition holds the file's bytes
};

const LEAVE_CASE LEAVE_CASES[] = {
    {"BeforeTheReErase", 200, false},
    {"AtTheEnd", 0, true},
};

class PflLostLeave : public PflProgramming, public ::testing::WithParamInterface<LEAVE_CASE> {};

TEST_P(PflLostLeave, FailsTheCallWithTheHubError)
{
    const LEAVE_CASE& c = GetParam();
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    chip->buffer_program_us = c.buffer_program_us;
    hub->fail_node_access({0, PflLoaderNode::SM_LEAVE, 1, 1});
    EXPECT_FALSE(engage());
    EXPECT_EQ(hub->failed_node_accesses(), 1u);
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Device not responding"), errors.end());
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000})) << "no erase after the lost leave";
    EXPECT_FALSE(debug_has("reprogramming block 0x00020000: block size 0x20000"));
    bool written = true;
    for (uint64_t a = kPartStart; a < kPartStart + kPartBytes; ++a)
        written = written && chip->byte_at(a) == image[a];
    EXPECT_EQ(written, c.written);
}

INSTANTIATE_TEST_SUITE_P(StateMachine, PflLostLeave, ::testing::ValuesIn(LEAVE_CASES),
                         [](const ::testing::TestParamInfo<LEAVE_CASE>& i) { return i.param.name; });

// Blocks of the flash that need the maximum buffer time overflow the FIFO
// at no delay and at the typical delay; only the maximum delay writes them.
// A block of typical speed is written at the first pass.
TEST_F(PflProgramming, ABlockNeedingTheMaximumTimeIsWrittenAtTheMaximumDelay)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    for (uint64_t a = 0x60000; a < 0x61000; ++a)
        image[a] = uint8_t(a * 13);
    chain.back()->get_bitfield()->set_sec_data(0, image.data(), unsigned(image.size() * 8));
    const unsigned child = chain.back()->add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", PGM_OP_PROGRAM, 0, true);
    chain.back()->set_child_range(child, 0x60000, 0x1000);
    chip->slow_blocks = {0x20000};
    chip->buffer_program_max_us = 700; // the record's typical 150 us, maximum 800 us
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    for (uint64_t a = 0x60000; a < 0x61000; ++a)
        ASSERT_EQ(chip->byte_at(a), image[a]) << std::hex << a;
    EXPECT_TRUE(debug_has("reprogramming attempt 1, using delay of 150us (typical delay attempts=1, maximum delay "
                          "attempts=0)"));
    EXPECT_TRUE(debug_has("reprogramming attempt 2, using delay of 800us (typical delay attempts=1, maximum delay "
                          "attempts=1)"));
    EXPECT_TRUE(debug_has("programming block 0x00060000: block size 0x20000, using delay of 0us"));
    const std::vector<uint64_t>& erased = chip->erased_blocks();
    EXPECT_EQ(std::count(erased.begin(), erased.end(), 0x20000), 3);
    EXPECT_EQ(std::count(erased.begin(), erased.end(), 0x60000), 1);
}

TEST(PflFifoDelay, FollowsTheRulesAcrossBlocks)
{
    // typical 100, maximum 800; defaults of two uses each.
    PGME_PFL_ALGORITHM::N_TYP_ATTEMPTS = 2;
    PGME_PFL_ALGORITHM::N_MAX_ATTEMPTS = 2;
    struct Step {
        unsigned attempt, delay;
    };
    PGME_PFL_ALGORITHM::FIFO_DELAY d;
    // Block 1 fails twice, block 2 once: two typical and one maximum use.
    for (const Step& s : {Step{1, 0}, Step{2, 100}, Step{3, 800}, Step{1, 0}, Step{2, 100}})
        EXPECT_EQ(d.choose(s.attempt, 100, 800), s.delay) << s.attempt;
    // Typical becomes the first-attempt delay.
    EXPECT_EQ(d.choose(1, 100, 800), 100u);
    EXPECT_TRUE(d.typ_default);
    EXPECT_EQ(d.choose(2, 100, 800), 800u);
    // Two maximum uses: the maximum is the default from now on.
    EXPECT_EQ(d.choose(1, 100, 800), 800u);
    EXPECT_TRUE(d.max_default);
    EXPECT_EQ(d.choose(2, 100, 800), 1600u);
    EXPECT_EQ(d.choose(1, 100, 800), 800u);

    PGME_PFL_ALGORITHM::N_TYP_ATTEMPTS = 0;
    PGME_PFL_ALGORITHM::FIFO_DELAY fresh;
    EXPECT_EQ(fresh.choose(1, 100, 800), 100u);
    PGME_PFL_ALGORITHM::N_TYP_ATTEMPTS = 2;
}

} // namespace
} // namespace pfltest
