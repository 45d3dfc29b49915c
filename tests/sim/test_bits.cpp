// The simulator's bit moves: every offset and width against the same move
// done one bit at a time, so that a word-wise shortcut that reads or writes
// one bit too many or too few shows here and not as a garbled scan.
#include "sim_bits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t bytes, unsigned seed)
{
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

TEST(SimBits, WordMovesAgreeWithSingleBitsAtEveryOffsetAndWidth)
{
    const std::vector<uint8_t> src = pattern(24, 1);
    for (size_t pos = 0; pos < 64; ++pos) {
        for (unsigned count = 0; count <= 64; ++count) {
            uint64_t want = 0;
            for (unsigned i = 0; i < count; ++i)
                want |= uint64_t(sim::get_bit(src.data(), pos + i)) << i;
            ASSERT_EQ(sim::get_bits(src.data(), pos, count), want) << pos << "/" << count;

            uint64_t reversed = 0;
            for (unsigned i = 0; i < count; ++i)
                reversed |= ((want >> i) & 1) << (count - 1 - i);
            // Bits above count are dropped before reversing.
            ASSERT_EQ(sim::reverse_bits(want | (count < 64 ? ~uint64_t(0) << count : 0), count), reversed)
                << count;

            // Stores only the range: the bits either side keep their values.
            std::vector<uint8_t> dst = pattern(24, 2), ref = dst;
            const uint64_t value = sim::get_bits(src.data(), 3, 64);
            sim::set_bits(dst.data(), pos, count, value);
            for (unsigned i = 0; i < count; ++i)
                sim::set_bit(ref.data(), pos + i, (value >> i) & 1);
            ASSERT_EQ(dst, ref) << pos << "/" << count;
        }
    }
}

TEST(SimBits, WordMovesTouchOnlyTheBytesOfTheirRange)
{
    // Each buffer ends with the range's last byte, so a move that reads or
    // writes one byte more leaves the allocation (the sanitizer build stops
    // there).
    for (size_t pos = 0; pos < 16; ++pos) {
        for (unsigned count = 1; count <= 64; ++count) {
            std::vector<uint8_t> exact = pattern(sim::bytes_for(pos + count), 3);
            const uint64_t mask = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
            const uint64_t value = sim::get_bits(exact.data(), pos, count);
            sim::set_bits(exact.data(), pos, count, ~value);
            ASSERT_EQ(sim::get_bits(exact.data(), pos, count), ~value & mask) << pos << "/" << count;
        }
    }
}

TEST(SimBits, CopiesKeepTheBitsAroundThem)
{
    const std::vector<uint8_t> src = pattern(48, 5);
    for (size_t src_pos : {0, 1, 7, 8, 13}) {
        for (size_t dst_pos : {0, 3, 8, 9, 15}) {
            for (size_t count : {0, 1, 7, 8, 9, 57, 63, 64, 65, 71, 72, 127, 128, 129, 200}) {
                std::vector<uint8_t> dst = pattern(48, 6), ref = dst;
                sim::copy_bits(dst.data(), dst_pos, src.data(), src_pos, count);
                for (size_t i = 0; i < count; ++i)
                    sim::set_bit(ref.data(), dst_pos + i, sim::get_bit(src.data(), src_pos + i));
                ASSERT_EQ(dst, ref) << src_pos << " -> " << dst_pos << " x " << count;
            }
        }
    }
}

TEST(SimBits, EachByteReversedInPlace)
{
    const std::vector<uint8_t> src = pattern(21, 4);
    for (size_t count = 0; count <= src.size(); ++count) {
        std::vector<uint8_t> bytes = src;
        sim::reverse_each_byte(bytes.data(), count);
        for (size_t i = 0; i < src.size(); ++i)
            ASSERT_EQ(bytes[i], i < count ? sim::reverse_byte(src[i]) : src[i]) << count << "/" << i;
    }
}

TEST(SimBits, ComparisonsLookOnlyAtTheirBits)
{
    std::vector<uint8_t> a = pattern(40, 3), b = a;
    for (size_t count : {0, 1, 7, 8, 9, 63, 64, 65, 200, 257}) {
        ASSERT_TRUE(sim::equal_bits(a.data(), b.data(), count)) << count;
        // A difference at the first bit past the range does not count; at
        // its last bit it does.
        sim::set_bit(b.data(), count, !sim::get_bit(a.data(), count));
        EXPECT_TRUE(sim::equal_bits(a.data(), b.data(), count)) << count;
        if (count) {
            sim::set_bit(b.data(), count - 1, !sim::get_bit(a.data(), count - 1));
            EXPECT_FALSE(sim::equal_bits(a.data(), b.data(), count)) << count;
        }
        b = a;

        std::vector<uint8_t> z(40, 0);
        z[count / 8] = uint8_t(1u << (count % 8));
        EXPECT_TRUE(sim::zero_bits(z.data(), count)) << count;
        if (count) {
            sim::set_bit(z.data(), count - 1, true);
            EXPECT_FALSE(sim::zero_bits(z.data(), count)) << count;
        }
    }
    // A slice copies its bits and nothing past them.
    const sim::BitVector slice(a.data(), 13, 100);
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(slice.get(i), sim::get_bit(a.data(), 13 + i)) << i;
    EXPECT_EQ(slice.get_u64(100, 64), 0u);
}

// Reassigning a vector that held other bits gives what a fresh one of that
// size and value holds, spare tail included (a bit past the end would make
// two equal vectors compare apart).
TEST(SimBits, AssignedVectorsEqualFreshOnes)
{
    for (size_t before : {size_t(0), size_t(5), size_t(200)})
        for (size_t bits : {size_t(0), size_t(1), size_t(13), size_t(64), size_t(100)})
            for (bool value : {false, true}) {
                sim::BitVector v(before, !value);
                v.assign(bits, value);
                EXPECT_EQ(v, sim::BitVector(bits, value)) << before << " " << bits << " " << value;
                EXPECT_EQ(v.get_u64(bits, 8), 0u) << "the tail stays clear";
            }
}

} // namespace
