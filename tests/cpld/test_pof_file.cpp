// The Programmer Object Files of configuration devices and flash CPLDs: what
// a well-formed file gives, and damaged files refused without reading past
// their end.
#include "pgmio_pof_file.h"

#include <gtest/gtest.h>

namespace {

// Passes a CONTENTS through build to get bytes, then has parse turn them back into a CONTENTS or
// return false with a reason. Two makers return fresh valid contents, one with main and UFM
// regions and one with parallel-flash images, so each test can spoil its own copy. Damage goes
// either into the built bytes (magic, cuts, a bit count) or into the contents before build, which
// must then write the fault out unchanged for parse to find.
PGMIO_POF_FILE::CONTENTS sample()
{
    PGMIO_POF_FILE::CONTENTS c;
    c.device = "TORVIL240";
    c.main = {1, 2, 3, 4, 5};
    // 36 bits in five bytes: a format that kept only byte lengths would give back 40.
    c.main_bits = 36;
    c.ufm = {9, 8};
    c.ufm_bits = 16;
    c.automotive_grade = true;
    return c;
}

TEST(PofFile, BuildAndParseAgree)
{
    const std::vector<unsigned char> bytes = PGMIO_POF_FILE::build(sample());
    PGMIO_POF_FILE::CONTENTS read;
    std::string why;
    ASSERT_TRUE(PGMIO_POF_FILE::parse(bytes, &read, &why)) << why;
    EXPECT_EQ(read.device, "TORVIL240");
    EXPECT_EQ(read.main, sample().main);
    EXPECT_EQ(read.main_bits, 36u);
    EXPECT_EQ(read.ufm, sample().ufm);
    EXPECT_TRUE(read.automotive_grade);
}

TEST(PofFile, DamagedFilesAreRefused)
{
    const std::vector<unsigned char> good = PGMIO_POF_FILE::build(sample());
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        // Null accepts any reason, since the cuts fall at many different places; the other cases
        // fix the exact text.
        const char* why;
    };
    std::vector<Case> cases;
    std::vector<unsigned char> magic = good;
    magic[0] = 'J';
    cases.push_back({"magic", magic, "not a POF container"});
    // Every cut inside the packets (the terminator's body aside).
    for (size_t cut = 12; cut + 2 < good.size(); cut += 3)
        cases.push_back({"truncated", std::vector<unsigned char>(good.begin(), good.begin() + long(cut)), nullptr});
    std::vector<unsigned char> region = good;
    // The main region's bit count (u32 at 6 of its body) made larger than
    // its packet: the device-name packet is 6 + 10 bytes, the options 6 + 4.
    const size_t bits_at = 12 + 16 + 10 + 6 + 6;
    // bits_at is 50 and moves with the length of the device name in sample(). With 0x10 in its
    // second byte the count is at least 4096 bits in either byte order, against the 5 bytes of
    // data present.
    region[bits_at + 1] = 0x10;
    cases.push_back({"region", region, "region data past its packet"});
    PGMIO_POF_FILE::CONTENTS nameless = sample();
    nameless.device.clear();
    cases.push_back({"no device", PGMIO_POF_FILE::build(nameless), "no device name"});
    for (const Case& c : cases) {
        PGMIO_POF_FILE::CONTENTS read;
        std::string why;
        // The size tells the truncated cases apart, as they share one name.
        EXPECT_FALSE(PGMIO_POF_FILE::parse(c.bytes, &read, &why)) << c.name << " " << c.bytes.size();
        if (c.why) {
            EXPECT_EQ(why, c.why) << c.name;
        }
    }
}

} // namespace

namespace {

// The images of two flashes behind a parallel flash loader.
PGMIO_POF_FILE::CONTENTS pfl_sample()
{
    PGMIO_POF_FILE::CONTENTS c;
    c.device = "vr1k05";
    c.pfl_flashes = {{0, "CFI_64Mb", std::vector<unsigned char>(64, 0x5A), 512},
                     {1, "CFI_128Mb", std::vector<unsigned char>(32, 0xA5), 256}};
    // Flash 1's partition stands first and covers bytes 8 to 23 of its 32. The damaged cases below
    // edit entry 0 and rely on these numbers.
    c.pfl_partitions = {{1, 8, 16, 3, "page_1"}, {0, 0, 64, 1, "page_0"}};
    c.pfl_version = 8;
    c.pfl_option_bits = 0x7E0000;
    return c;
}

TEST(PofFile, ParallelFlashImagesBuildAndParse)
{
    PGMIO_POF_FILE::CONTENTS in = pfl_sample();
    // Flash 1 now goes in first, yet must come back second. The partitions get no such sorting:
    // page_1 stays ahead of page_0.
    std::swap(in.pfl_flashes[0], in.pfl_flashes[1]);
    PGMIO_POF_FILE::CONTENTS read;
    std::string why;
    ASSERT_TRUE(PGMIO_POF_FILE::parse(PGMIO_POF_FILE::build(in), &read, &why)) << why;
    ASSERT_EQ(read.pfl_flashes.size(), 2u);
    EXPECT_EQ(read.pfl_flashes[0].name, "CFI_64Mb") << "in index order";
    EXPECT_EQ(read.pfl_flashes[1].data, std::vector<unsigned char>(32, 0xA5));
    ASSERT_EQ(read.pfl_partitions.size(), 2u);
    EXPECT_EQ(read.pfl_partitions[0].name, "page_1");
    EXPECT_EQ(read.pfl_partitions[0].start, 8u);
    EXPECT_EQ(read.pfl_partitions[0].operations, 3u);
    EXPECT_EQ(read.pfl_version, 8u);
    EXPECT_EQ(read.pfl_option_bits, 0x7E0000u);
    EXPECT_TRUE(read.main.empty());

    // A main region beside the flashes' images is written back as it was read.
    in.main = {0x11, 0x22};
    // Four of the 16 bits lie beyond the count. 0x22 has a bit set in each half, so the comparison
    // of the bytes also requires those unused bits to be kept.
    in.main_bits = 12;
    ASSERT_TRUE(PGMIO_POF_FILE::parse(PGMIO_POF_FILE::build(in), &read, &why)) << why;
    EXPECT_EQ(read.main, in.main);
    EXPECT_EQ(read.main_bits, 12u);
    // read still held two flashes from the first parse, so a parse that appended instead of
    // replacing would give four.
    EXPECT_EQ(read.pfl_flashes.size(), 2u);
}

TEST(PofFile, DamagedParallelFlashFilesAreRefused)
{
    struct Case {
        const char* name;
        void (*change)(PGMIO_POF_FILE::CONTENTS&);
        const char* why;
    };
    // Some changes break more than one rule, so the expected texts also fix which check reports
    // first. Index 16 or 2 leaves page_1 without its flash, and 10 bytes of data are too few for
    // page_0's 64, but the flash's own fault must be named. Length 25 is the smallest that fails
    // for page_1: 8 + 25 = 33, one past the 32 bytes.
    const Case cases[] = {
        {"index", [](PGMIO_POF_FILE::CONTENTS& c) { c.pfl_flashes[1].index = 16; }, "flash index out of range"},
        {"twice", [](PGMIO_POF_FILE::CONTENTS& c) { c.pfl_flashes[1].index = 0; }, "second data packet of one flash"},
        {"gap", [](PGMIO_POF_FILE::CONTENTS& c) { c.pfl_flashes[1].index = 2; },
         "parallel-flash indices not 0, 1, ... in turn"},
        {"nameless", [](PGMIO_POF_FILE::CONTENTS& c) { c.pfl_flashes[0].name.clear(); },
         "parallel flash without a name"},
        {"outside", [](PGMIO_POF_FILE::CONTENTS& c) { c.pfl_partitions[0].length = 25; },
         "partition outside its flash's data"},
        {"empty", [](PGMIO_POF_FILE::CONTENTS& c) { c.pfl_partitions[0].length = 0; },
         "partition outside its flash's data"},
        {"orphan", [](PGMIO_POF_FILE::CONTENTS& c) { c.pfl_partitions[0].flash = 5; },
         "partition of a flash without data"},
        {"unpartitioned", [](PGMIO_POF_FILE::CONTENTS& c) { c.pfl_partitions.clear(); },
         "parallel-flash data without a partition"},
        {"long data", [](PGMIO_POF_FILE::CONTENTS& c) { c.pfl_flashes[0].data.resize(10); },
         "parallel-flash data past its packet"},
    };
    for (const Case& c : cases) {
        PGMIO_POF_FILE::CONTENTS in = pfl_sample();
        c.change(in);
        PGMIO_POF_FILE::CONTENTS read;
        std::string why;
        EXPECT_FALSE(PGMIO_POF_FILE::parse(PGMIO_POF_FILE::build(in), &read, &why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    // Every cut of a good file is refused without reading past it.
    const std::vector<unsigned char> good = PGMIO_POF_FILE::build(pfl_sample());
    // Each cut is copied into a vector of just that length, so a read past the end leaves the
    // vector's elements instead of finding the rest of the good file.
    for (size_t cut = 12; cut + 2 < good.size(); cut += 5) {
        PGMIO_POF_FILE::CONTENTS read;
        std::string why;
        EXPECT_FALSE(PGMIO_POF_FILE::parse(std::vector<unsigned char>(good.begin(), good.begin() + long(cut)), &read,
                                           &why))
            << cut;
    }
}

} // namespace
