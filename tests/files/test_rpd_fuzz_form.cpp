// The rpd fuzz target's input form: the seeds decode to the fixture images
// they were made from, odd inputs decode to what the form says, and the
// target's kept buffer holds, input after input, exactly the image each
// input describes.
#include "fuzz_rpd_form.h"
#include "test_files.h"

#include "pgm_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using pgm_fuzz::RPD_FORM_IMAGE;
using pgm_fuzz::rpd_form_decode;
using pgm_fuzz::rpd_form_encode;

std::vector<uint8_t> le32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// An input of size, fill and records {offset, declared length, bytes}.
struct RECORD {
    uint32_t offset;
    uint16_t length;
    std::vector<uint8_t> bytes;
};
std::vector<uint8_t> form(uint32_t size, uint8_t fill, const std::vector<RECORD>& records)
{
    std::vector<uint8_t> out = le32(size);
    out.push_back(fill);
    for (const RECORD& r : records) {
        const std::vector<uint8_t> offset = le32(r.offset);
        out.insert(out.end(), offset.begin(), offset.end());
        out.push_back(uint8_t(r.length));
        out.push_back(uint8_t(r.length >> 8));
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& input)
{
    return rpd_form_decode(input.data(), input.size());
}

TEST(RpdFuzzForm, FixtureImagesComeBackWhole)
{
    for (const char* name : {"as_image", "as_reversed", "upgraded", "as_cut_1800"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> image =
            test_read_file(std::string(PGM_RPD_FIXTURE_DIR) + "/" + name + ".rpd");
        ASSERT_FALSE(image.empty());
        const std::vector<uint8_t> encoded = rpd_form_encode(image);
        EXPECT_LT(encoded.size(), image.size() / 8);
        EXPECT_EQ(decode(encoded), image);
    }
    // Runs longer than a record holds, and a fill that is not 0xFF.
    std::vector<uint8_t> image(200000, 0);
    for (size_t k = 1000; k < 150000; ++k)
        image[k] = uint8_t(k % 251 + 1);
    EXPECT_EQ(decode(rpd_form_encode(image)), image);
}

TEST(RpdFuzzForm, OddInputsDecodeAsTheFormSays)
{
    struct CASE {
        const char* what;
        std::vector<uint8_t> input;
        std::vector<uint8_t> image;
    };
    std::vector<uint8_t> cut_input = form(6, 0xFF, {{1, 4, {1, 2, 3, 4}}});
    cut_input.resize(cut_input.size() - 2); // two of the four bytes given
    const CASE cases[] = {
        {"no head", {1, 2, 3, 4}, {}},
        {"no records", form(3, 0x5A, {}), {0x5A, 0x5A, 0x5A}},
        {"input ends inside a record", cut_input, {0xFF, 1, 2, 0xFF, 0xFF, 0xFF}},
        {"record head cut", [] { auto v = form(2, 0, {}); v.push_back(0); return v; }(), {0, 0}},
        {"record past the end is cut", form(4, 0, {{2, 4, {7, 8, 9, 10}}}), {0, 0, 7, 8}},
        {"record wholly past the end", form(4, 0, {{4, 1, {7}}, {0xFFFFFFFF, 1, {7}}}), {0, 0, 0, 0}},
        {"later records win", form(3, 0, {{0, 2, {1, 1}}, {1, 2, {2, 2}}}), {1, 2, 2}},
        {"size wraps past the largest image", form(uint32_t(pgm_fuzz::RPD_FORM_MAX_IMAGE + 3), 0, {}), {0, 0}},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(decode(c.input), c.image) << c.what;
}

// The kept buffer is cleaned only where the previous input wrote; each
// layout must still equal the decoded image, whatever came before: a
// smaller or larger image, another fill, records elsewhere, and bytes the
// reader rewrote.
TEST(RpdFuzzForm, KeptImageHoldsEachInputAlone)
{
    const std::vector<std::vector<uint8_t>> inputs = {
        form(64, 0xFF, {{0, 4, {1, 2, 3, 4}}, {60, 4, {5, 6, 7, 8}}}),
        form(16, 0xFF, {{8, 2, {9, 9}}}),
        form(100, 0xFF, {}),
        form(100, 0x00, {{50, 3, {1, 2, 3}}}),
        form(40, 0x00, {}),
        form(70000, 0xFF, {{65000, 5, {1, 2, 3, 4, 5}}}),
        form(0, 0xFF, {}),
        form(70000, 0xFF, {}),
        // Mirrored, each of these leaves the fill of the next.
        form(300, 0x0F, {}),
        form(120, 0xF0, {{100, 2, {7, 7}}}),
        form(200, 0x0F, {{0, 1, {3}}}),
        form(30, 0xF0, {}),
    };
    RPD_FORM_IMAGE image;
    for (size_t round = 0; round < 3; ++round)
        for (size_t k = 0; k < inputs.size(); ++k) {
            SCOPED_TRACE(k);
            const std::vector<uint8_t> expected = decode(inputs[k]);
            uint8_t* bytes = image.lay_out(inputs[k].data(), inputs[k].size());
            ASSERT_EQ(image.size(), expected.size());
            EXPECT_TRUE(std::vector<uint8_t>(bytes, bytes + image.size()) == expected);
            // The second time round the user scribbles over everything.
            if (round == 1) {
                std::memset(bytes, 0xA5, image.size());
                image.touched_all();
            }
            // The third time round the user mirrors every byte, as the
            // reader does with a bit-reversed image.
            if (round == 2) {
                for (size_t n = 0; n < image.size(); ++n)
                    bytes[n] = PGM_COMMON::reverse_byte(bytes[n]);
                image.mirrored();
            }
        }
}

} // namespace
