// The quad-SPI loader's flash takes a streamed transaction as runs of bytes
// and answers as it does byte by byte: reads from any address (also running
// over the end of the array), split anywhere, also in the header, on a busy
// part; a page program whose data wraps within its page; a transaction
// begun while busy is not heard.
#include "sim_qpfl_flash.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

sim::QpflNorFlash small_flash()
{
    sim::QpflNorFlash flash(1024, 256);
    for (size_t i = 0; i < flash.memory.size(); ++i)
        flash.memory[i] = uint8_t(i * 7 + (i >> 8));
    return flash;
}

// One streamed transaction, given in runs of `split` bytes (0: byte by
// byte); the answer to each byte.
std::vector<uint8_t> stream(sim::QpflNorFlash& flash, const std::vector<uint8_t>& mosi, size_t split)
{
    std::vector<uint8_t> miso(mosi.size(), 0);
    flash.stream_begin();
    for (size_t i = 0; i < mosi.size();) {
        if (split == 0) {
            miso[i] = flash.stream_byte(mosi[i]);
            ++i;
            continue;
        }
        const size_t n = std::min(split, mosi.size() - i);
        flash.stream_bytes(&mosi[i], &miso[i], n);
        i += n;
    }
    flash.stream_end();
    return miso;
}

TEST(SimQpflFlash, RunsAnswerAsSingleBytes)
{
    struct Case {
        std::vector<uint8_t> header;
        size_t data;
        bool busy;
    };
    const Case cases[] = {
        {{0x03, 0x00, 0x00, 0x10}, 64, false},
        {{0x03, 0x00, 0x03, 0xF0}, 40, false}, // runs over the end of the array
        {{0x13, 0x00, 0x00, 0x01, 0x02}, 33, false},
        {{0x03, 0x00, 0x01, 0x00}, 20, true},
        {{0x9F}, 8, false}, // not a read: all ones in a stream
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> mosi = c.header;
        mosi.resize(c.header.size() + c.data, 0x5A);
        sim::QpflNorFlash single = small_flash();
        single.never_ready = c.busy;
        const std::vector<uint8_t> want = stream(single, mosi, 0);
        for (size_t split : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(33), mosi.size()}) {
            SCOPED_TRACE(testing::Message() << "opcode " << int(c.header[0]) << " split " << split);
            sim::QpflNorFlash runs = small_flash();
            runs.never_ready = c.busy;
            EXPECT_EQ(stream(runs, mosi, split), want);
        }
    }
    // A read answers from the array, and all ones while busy.
    sim::QpflNorFlash flash = small_flash();
    const std::vector<uint8_t> got = stream(flash, {0x03, 0x00, 0x03, 0xFF, 0, 0}, 6);
    EXPECT_EQ(got[4], flash.memory[1023]);
    EXPECT_EQ(got[5], flash.memory[0]);
    flash.never_ready = true;
    EXPECT_EQ(stream(flash, {0x03, 0x00, 0x00, 0x00, 0}, 5)[4], 0xFF);
}

TEST(SimQpflFlash, PageProgramWrapsInItsPageAndOnlyClearsBits)
{
    sim::QpflNorFlash flash(1024, 256);
    flash.transaction({0x06});
    // 300 data bytes from offset 0xF0 of page 1: bytes 16.. wrap to the
    // page's start, and the last 44 land a second time on 0x100..0x12B.
    std::vector<uint8_t> mosi = {0x02, 0x00, 0x01, 0xF0};
    for (size_t k = 0; k < 300; ++k)
        mosi.push_back(k < 256 ? uint8_t(~(1u << (k % 8))) : 0x0F);
    stream(flash, mosi, 33);
    for (size_t k = 0; k < 256; ++k) {
        const size_t at = 0x100 + ((0xF0 + k) & 255);
        const uint8_t second = k + 256 < 300 ? 0x0F : 0xFF;
        EXPECT_EQ(flash.memory[at], uint8_t(~(1u << (k % 8)) & second)) << at;
    }
    EXPECT_EQ(flash.memory[0x0FF], 0xFF) << "the page before is untouched";
    EXPECT_EQ(flash.memory[0x200], 0xFF) << "the page after is untouched";
    EXPECT_EQ(flash.page_programs, 1u);
}

TEST(SimQpflFlash, StreamBegunWhileBusyIsNotHeard)
{
    sim::QpflNorFlash flash(1024, 256);
    const std::vector<uint8_t> page = {0x02, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> read = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
    flash.transaction({0x06});

    // Busy when the opcodes come, ready before chip select rises: the page
    // is not written (the write enable stays) and the read answers all
    // ones to its end.
    for (const std::vector<uint8_t>* mosi : {&page, &read}) {
        std::vector<uint8_t> miso(mosi->size());
        flash.never_ready = true;
        flash.stream_begin();
        flash.stream_bytes(mosi->data(), miso.data(), 4);
        flash.never_ready = false;
        flash.stream_bytes(mosi->data() + 4, miso.data() + 4, mosi->size() - 4);
        flash.stream_end();
        EXPECT_EQ(miso.back(), 0xFF);
    }
    EXPECT_EQ(flash.page_programs, 0u);
    EXPECT_EQ(flash.memory[0x40], 0xFF);

    stream(flash, page, 8);
    EXPECT_EQ(flash.page_programs, 1u) << "the write enable was kept";
    EXPECT_EQ(flash.memory[0x40], 0x00);
}

} // namespace
