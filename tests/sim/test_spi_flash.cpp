// The serial flash's byte-block clocking gives what as many single bytes
// give: reads with and without a dummy byte, from any address (also running
// over the end of the memory), register reads, a write, split anywhere, and
// on a busy part.
#include "sim_spi_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

sim::SpiFlash small_flash(bool busy)
{
    sim::SpiFlashPart part;
    part.name = "SMALL";
    part.manufacturer = 0x6E;
    part.size_bytes = 1024;
    part.sector_bytes = 256;
    sim::SpiFlash flash(part);
    for (size_t i = 0; i < flash.memory().size(); ++i)
        flash.memory()[i] = uint8_t(i * 7 + (i >> 8));
    flash.set_busy_forever(busy);
    return flash;
}

TEST(SimSpiFlash, ByteBlocksAnswerAsSingleBytes)
{
    struct Case {
        uint8_t op;
        unsigned address;
        size_t split; // bytes clocked singly before the block
        bool busy;
    };
    const Case cases[] = {
        {0x03, 0x000010, 0, false}, {0x03, 0x0003F0, 4, false}, {0x03, 0x0003F0, 10, false},
        {0x0B, 0x000100, 2, false}, {0x0B, 0x0003FF, 5, false}, {0x03, 0x000010, 0, true},
        {0x9F, 0x000000, 0, false}, {0x05, 0x000000, 1, false}, {0x05, 0x000000, 0, true},
        {0x02, 0x000100, 0, false}, {0x02, 0x000100, 3, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> mosi = {c.op, uint8_t(c.address >> 16), uint8_t(c.address >> 8), uint8_t(c.address)};
        mosi.resize(64, 0xA5);
        sim::SpiFlash single = small_flash(c.busy), block = small_flash(c.busy);
        const std::vector<uint8_t> before = single.memory();
        const bool program = c.op == 0x02;
        if (program)
            for (sim::SpiFlash* f : {&single, &block}) {
                f->select();
                f->clock_byte(0x06);
                f->deselect();
            }
        std::vector<uint8_t> want(mosi.size()), got(mosi.size());
        single.select();
        for (size_t i = 0; i < mosi.size(); ++i)
            want[i] = single.clock_byte(mosi[i]);
        single.deselect();
        block.select();
        block.clock_bytes(mosi.data(), got.data(), c.split);
        block.clock_bytes(mosi.data() + c.split, got.data() + c.split, mosi.size() - c.split);
        block.deselect();
        EXPECT_EQ(got, want) << "op " << unsigned(c.op) << " at " << c.address << " split " << c.split;
        EXPECT_EQ(block.memory(), single.memory()) << "op " << unsigned(c.op) << " split " << c.split;
        if (program) {
            // The 60 data bytes are ANDed in after the address; a busy part
            // takes nothing.
            std::vector<uint8_t> programmed = before;
            for (size_t i = 4; i < mosi.size(); ++i)
                programmed[c.address + i - 4] &= mosi[i];
            ASSERT_NE(programmed, before);
            EXPECT_EQ(single.memory(), c.busy ? before : programmed) << "busy " << c.busy;
        }
    }
    // Wrapping past the end: the data run on from address 0.
    sim::SpiFlash flash = small_flash(false);
    const std::vector<uint8_t> mosi = {0x03, 0x00, 0x03, 0xFE, 0, 0, 0, 0};
    std::vector<uint8_t> got(mosi.size());
    flash.select();
    flash.clock_bytes(mosi.data(), got.data(), mosi.size());
    flash.deselect();
    EXPECT_EQ(got[4], flash.memory()[0x3FE]);
    EXPECT_EQ(got[6], flash.memory()[0]);
    EXPECT_EQ(got[7], flash.memory()[1]);
}

// A page program running past the end of its page goes on at the page's
// start; the next page is left alone.
TEST(SimSpiFlash, PageProgramWrapsWithinItsPage)
{
    sim::SpiFlash flash = small_flash(false);
    std::fill(flash.memory().begin(), flash.memory().end(), 0xFF);
    std::vector<uint8_t> mosi = {0x06};
    flash.select();
    flash.clock_bytes(mosi.data(), nullptr, mosi.size());
    flash.deselect();
    mosi = {0x02, 0x00, 0x01, 0xF0};
    for (unsigned i = 0; i < 32; ++i)
        mosi.push_back(uint8_t(i));
    flash.select();
    flash.clock_bytes(mosi.data(), nullptr, mosi.size());
    flash.deselect();
    const std::vector<uint8_t>& m = flash.memory();
    for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(m[0x1F0 + i], i) << "to the page's end";
        EXPECT_EQ(m[0x100 + i], 16 + i) << "then from its start";
    }
    EXPECT_EQ(m[0x110], 0xFF);
    EXPECT_EQ(m[0x1EF], 0xFF);
    EXPECT_EQ(m[0x200], 0xFF) << "the next page";
    EXPECT_EQ(m[0x0FF], 0xFF) << "the page before";
}

} // namespace
