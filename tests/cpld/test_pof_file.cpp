// The Programmer Object Files of configuration devices and flash CPLDs: what
// a well-formed file gives, and damaged files refused without reading past
// their end.
#include "pgmio_pof_file.h"

#include <gtest/gtest.h>

namespace {

PGMIO_POF_FILE::CONTENTS sample()
{
    PGMIO_POF_FILE::CONTENTS c;
    c.device = "TORVIL240";
    c.main = {1, 2, 3, 4, 5};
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
    region[bits_at + 1] = 0x10;
    cases.push_back({"region", region, "region data past its packet"});
    PGMIO_POF_FILE::CONTENTS nameless = sample();
    nameless.device.clear();
    cases.push_back({"no device", PGMIO_POF_FILE::build(nameless), "no device name"});
    for (const Case& c : cases) {
        PGMIO_POF_FILE::CONTENTS read;
        std::string why;
        EXPECT_FALSE(PGMIO_POF_FILE::parse(c.bytes, &read, &why)) << c.name << " " << c.bytes.size();
        if (c.why)
            EXPECT_EQ(why, c.why) << c.name;
    }
}

} // namespace
