// The parallel flash reads a run of words at once only where each word,
// read alone, would come from the array: then the run's bytes are those of
// the word reads; a run in status mode, past the top or on a busy part of
// the second command set is refused, and the caller reads word by word.
#include "sim_cfi_flash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

sim::CfiParams params(unsigned command_set)
{
    sim::CfiParams p;
    p.manufacturer = 0x89;
    p.device = 0x8817;
    p.size_exponent = 16;
    p.buffer_exponent = 6;
    p.regions = {{4, 16 * 1024}};
    p.command_set = command_set;
    return p;
}

std::vector<uint8_t> pattern(size_t bytes)
{
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i)
        v[i] = uint8_t(i * 13 + (i >> 8));
    return v;
}

TEST(CfiFlashRun, AnArrayRunHoldsTheWordReadsBytes)
{
    sim::CfiFlash flash(params(1));
    // The image ends within a 4-KiB page: the rest reads blank.
    flash.set_bytes(0, pattern(5000));
    std::vector<uint8_t> run(6000, 0);
    ASSERT_TRUE(flash.read_array_run(100, 3000, run.data()));
    for (size_t w = 0; w < 3000; ++w) {
        const uint32_t word = flash.read(100 + w);
        ASSERT_EQ(run[2 * w], uint8_t(word)) << w;
        ASSERT_EQ(run[2 * w + 1], uint8_t(word >> 8)) << w;
    }
}

TEST(CfiFlashRun, RunsThatWordReadsWouldNotTakeFromTheArrayAreRefused)
{
    sim::CfiFlash flash(params(1));
    std::vector<uint8_t> run(4096, 0);
    // 64 KiB are 32768 words: a run over the top wraps.
    EXPECT_FALSE(flash.read_array_run(32768 - 10, 20, run.data()));
    EXPECT_TRUE(flash.read_array_run(32768 - 20, 20, run.data()));
    // Read status (0x70): the words read the status register.
    flash.write(0, 0x70);
    EXPECT_FALSE(flash.read_array_run(0, 16, run.data()));
    flash.write(0, 0xFF);
    EXPECT_TRUE(flash.read_array_run(0, 16, run.data()));

    // The second command set answers a busy part with toggling status.
    sim::CfiFlash busy(params(2));
    uint64_t now = 0;
    busy.clock_us = [&now] { return now; };
    busy.word_program_us = 100;
    busy.write(0x555, 0xAA);
    busy.write(0x2AA, 0x55);
    busy.write(0x555, 0xA0);
    busy.write(8, 0x1234);
    EXPECT_FALSE(busy.read_array_run(0, 16, run.data()));
    now = 1000;
    EXPECT_TRUE(busy.read_array_run(0, 16, run.data()));
    EXPECT_EQ(run[16], 0x34);
    EXPECT_EQ(run[17], 0x12);
}

} // namespace
