// The socket algorithms' shared checks on small device descriptions: the
// silicon-id comparison (alternatives, masks, the skipped last byte, the
// record of a matched alternative, walks that do not cover the id), the
// read-back failure count, the ignored data areas and the MSR parameters.
#include "pgm_device_index.h"
#include "pgmio_adapter.h"
#include "pgme_socket_compare.h"
#include "sup_msg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Bit 16 of the 32-bit flags lands in bit 0 of record word 1, because record() stores the low half
// in word 0 and the high half in word 1. Bit 7 below stays in word 0, as 0x80.
constexpr uint32_t FLAG_SKIP_LAST = 1u << 16;
constexpr uint32_t FLAG_IGNORE_SET = 1u << 7;

// A record is zero but for the words the tests vary: the flags split over words 0 and 1, and word
// 110. The marker in word 2 makes two records differ; no test here reads it back.
HW_VOLTAGE_RECORD record(uint32_t flags, uint16_t word110, uint16_t marker = 0)
{
    HW_VOLTAGE_RECORD r(SOCKET_RECORD_WORDS, 0);
    r[0] = uint16_t(flags);
    r[1] = uint16_t(flags >> 16);
    r[110] = word110;
    r[2] = marker;
    return r;
}

// The id block of an alternative: the name's bytes padded to 8, then the
// revision and the code byte.
std::vector<uint16_t> id_block(const char* name, uint8_t revision, uint8_t code = 0x11, unsigned length = 10)
{
    // Names beyond eight characters are cut and shorter ones padded with zeros, so the revision is
    // at index 8 and the code byte at index 9.
    std::vector<uint16_t> b;
    for (unsigned k = 0; k < 8; ++k)
        b.push_back(k < std::string(name).size() ? uint8_t(name[k]) : 0);
    b.push_back(revision);
    b.push_back(code);
    // A length below 10 cuts from the end: with 6, "LORIX1" keeps its six letters and loses the
    // padding, the revision and the code. A greater length would append zeros.
    b.resize(length);
    return b;
}

// The plain values a test varies. build() turns them into the element that the compared functions
// take, so a case can state sizes that contradict each other, such as locations longer than the id
// area.
struct Description {
    std::vector<SOCKET_AREA> areas;
    std::vector<std::vector<uint16_t>> alternatives;
    std::vector<HW_VOLTAGE_RECORD> records;
    std::vector<uint32_t> location_words;  // word count of each silicon-id location
    uint32_t location_mask = 0xFF;
    unsigned columns = 2, words = 4;
};

// Holds one element at a time. build() replaces it together with the state a comparison left in
// it, so a table of cases can run inside a single test.
class SocketCompare : public ::testing::Test {
protected:
    // The alternatives go in as one run of words without separators, so they must have the same
    // length as the id areas together for the boundaries to be found again.
    void build(const Description& d)
    {
        std::vector<uint16_t> ids;
        for (const auto& a : d.alternatives)
            ids.insert(ids.end(), a.begin(), a.end());
        PGMIO_PCF_FILE_INFO info(0, false, 0, {});
        info.set_socket(uint16_t(d.areas.size()), d.areas, ids, d.records, {0, 0, 0, 1});
        SOCKET_LAYOUT layout;
        // The locations are sized apart from the id areas. Their word counts summed are the walk
        // over the id, which a case can make longer or shorter than the id itself.
        for (uint32_t n : d.location_words) {
            SOCKET_LOCATION l;
            l.resize(n);
            std::fill(l.mask.begin(), l.mask.end(), d.location_mask);
            layout.siid_locations.push_back(l);
        }
        // Columns follow each other in one address space: with the default 2 columns of 4 words,
        // column 0 starts at address 0 and column 1 at address 4.
        layout.columns.resize(d.columns);
        for (unsigned c = 0; c < d.columns; ++c) {
            layout.columns[c].first_address = c * d.words;
            layout.columns[c].resize(d.words, true);
            // Both masks cover 16 bits. The data words stay 0, so expected and read-back data
            // agree until a test changes one of them.
            std::fill(layout.columns[c].blank_mask.begin(), layout.columns[c].blank_mask.end(), 0xFFFF);
            std::fill(layout.columns[c].verify_mask.begin(), layout.columns[c].verify_mask.end(), 0xFFFF);
        }
        // The element needs a real device to be created, but the description under test is the one
        // set below in place of the device's own.
        element = std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device("LORIX1", nullptr));
        std::vector<PGMIO_PCF_FILE_INFO> infos;
        infos.push_back(std::move(info));
        element->set_pcf_info(std::make_unique<PGMIO_PCF_INFO>(std::move(infos), std::vector<SOCKET_LAYOUT>{layout}));
    }

    // The consistent starting point: one id area of 10 words, two alternatives of 10 words that
    // differ in the revision, a record for each, and one location of 10 words. A case changes just
    // the part it is about.
    static Description lorix(std::vector<HW_VOLTAGE_RECORD> records = {record(0, 0), record(0, 0, 1)})
    {
        Description d;
        d.areas = {{0, 0, 10, 1, 0xFF, SOCKET_AREA_SILICON_ID}};
        d.alternatives = {id_block("LORIX1", 1), id_block("LORIX1", 2)};
        d.records = std::move(records);
        d.location_words = {10};
        return d;
    }

    std::vector<std::string> texts(MSG_RECORD::Kind kind) const
    {
        std::vector<std::string> t;
        for (const MSG_RECORD& r : sink.records())
            if (r.kind == kind)
                t.push_back(r.text);
        return t;
    }

    // The reference belongs to the current element, so it must be fetched again after each
    // build().
    PGMIO_COLUMN& column(unsigned c) { return element->get_socket_layout()->columns[c]; }

    std::unique_ptr<PGM_CHAIN_ELEMENT> element;
    MSG_CAPTURE_SINK sink;
};

// The comparison gets a bare pointer, so the buffer has the full SOCKET_SIID_WORDS with zeros
// after the block. The block must not be longer than that.
std::vector<uint32_t> read_ids(const std::vector<uint16_t>& block)
{
    std::vector<uint32_t> ids(SOCKET_SIID_WORDS, 0);
    std::copy(block.begin(), block.end(), ids.begin());
    return ids;
}

// Each case checks four results together: the return value, the message with the id, the record
// selected for later use, and whether an internal error was posted.
TEST_F(SocketCompare, SiliconIdCases)
{
    struct Case {
        const char* what;
        Description description;
        std::vector<uint16_t> answer;
        SOCKET_COMPARE_OPTIONS options;
        bool matches;
        const char* shown;  // DISPLAY_SIID text, null: none
        // A refused id expects 0 here as well, the same value as a match of the first alternative,
        // so this field tells nothing about a match by itself.
        unsigned record_in_use;
        bool internal_error;
    };
    // These two differ in word 110 alone: flag bit 16 leaves the last byte out of the comparison
    // when word 110 is 1, and has no such effect when it is 0.
    Description skip = lorix({record(FLAG_SKIP_LAST, 1), record(FLAG_SKIP_LAST, 1)});
    Description no_skip = lorix({record(FLAG_SKIP_LAST, 0), record(FLAG_SKIP_LAST, 0)});
    Description one_record = lorix({record(0, 0)});
    Description over = lorix();
    // The walk is 10 + 2 = 12 words against an id of 10; the next one is 6 words against 10.
    over.location_words = {10, 2};
    Description under = lorix();
    under.location_words = {6};
    // Area, alternative and location shrink together to 6 words, so the sizes agree. With no word
    // at index 8 there is no revision to show, and the text is the bare name.
    Description short_id = lorix();
    short_id.areas = {{0, 0, 6, 1, 0xFF, SOCKET_AREA_SILICON_ID}};
    short_id.alternatives = {id_block("LORIX1", 1, 0, 6)};
    short_id.location_words = {6};
    Description signed_rev = lorix();
    signed_rev.alternatives = {id_block("LORIX1", 0x80)};
    Description masked = lorix();
    masked.location_mask = 0x7F;
    Description two_areas = lorix();
    // Only the first area-count areas of the id kind make L: the ignore area
    // between adds nothing.
    two_areas.areas = {{0, 0, 6, 1, 0xFF, SOCKET_AREA_SILICON_ID}, {0, 0, 1, 1, 0xFF, SOCKET_AREA_IGNORE_DATA},
                       {6, 0, 4, 1, 0xFF, SOCKET_AREA_SILICON_ID}};

    // The first value is the device number shown in the message. The two switches decide how gaps
    // are treated: with both on, a walk of the wrong length fails quietly and a missing record is
    // an internal error; with both off, the long walk is the internal error and a missing record
    // leaves record 0 in use.
    SOCKET_COMPARE_OPTIONS lorix1{1, true, true};
    SOCKET_COMPARE_OPTIONS dravo{3, false, false};
    std::vector<uint16_t> last_wrong = id_block("LORIX1", 1, 0x99);
    std::vector<uint16_t> high_bit = id_block("LORIX1", 1);
    // The first letter 0x4C becomes 0xCC. Under the location mask 0x7F it is 0x4C again, so the id
    // still matches.
    high_bit[0] |= 0x80;
    const Case cases[] = {
        {"first alternative", lorix(), id_block("LORIX1", 1), lorix1, true, "LORIX1 (1)", 0, false},
        {"second alternative", lorix(), id_block("LORIX1", 2), lorix1, true, "LORIX1 (2)", 1, false},
        {"second, one record", lorix(), id_block("LORIX1", 2), dravo, true, "LORIX1 (2)", 0, false},
        {"unknown revision", lorix(), id_block("LORIX1", 3), lorix1, false, nullptr, 0, false},
        {"last byte skipped", skip, last_wrong, lorix1, true, "LORIX1 (1)", 0, false},
        {"word 110 not 1", no_skip, last_wrong, lorix1, false, nullptr, 0, false},
        {"bit outside the mask", masked, high_bit, lorix1, true, "LORIX1 (1)", 0, false},
        {"no record of alternative 1", one_record, id_block("LORIX1", 2), lorix1, false, nullptr, 0, true},
        {"walk longer than L, passed over", over, id_block("LORIX1", 1), lorix1, false, nullptr, 0, false},
        {"walk shorter than L, passed over", under, id_block("LORIX1", 1), lorix1, false, nullptr, 0, false},
        {"walk longer than L, DRAVO", over, id_block("LORIX1", 1), dravo, false, nullptr, 0, true},
        {"fewer than 9 words", short_id, id_block("LORIX1", 1, 0, 6), lorix1, true, "LORIX1", 0, false},
        {"revision widened signed", signed_rev, id_block("LORIX1", 0x80), lorix1, true, "LORIX1 (FFFFFF80)", 0,
         false},
        {"L from the id areas only", two_areas, id_block("LORIX1", 1), lorix1, true, "LORIX1 (1)", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        // A fresh element drops the record index that an earlier case selected; otherwise the 1
        // left by "second alternative" could show up in a case that expects 0.
        build(c.description);
        const std::vector<uint32_t> ids = read_ids(c.answer);
        EXPECT_EQ(pgme_socket_compare_silicon_id(ids.data(), element.get(), c.options), c.matches);
        const std::vector<std::string> shown = texts(MSG_RECORD::INFO);
        if (c.shown) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], "Device " + std::to_string(c.options.device_number) + " silicon ID is " + c.shown);
        } else {
            EXPECT_TRUE(shown.empty());
        }
        EXPECT_EQ(element->get_pcf_file_info()->get_voltage_record_index(), c.record_in_use);
        EXPECT_EQ(!texts(MSG_RECORD::INTERNAL_ERROR).empty(), c.internal_error);
    }
}

// A word counts as failed when it has content under the blank-check mask and also differs under
// the mask used for comparing. build() sets the blank-check mask to 0xFFFF, so 0x10000 and 0x20000
// both look empty there although they differ under 0xFFFFF.
TEST_F(SocketCompare, FailuresCountOnlyWhereThereIsContent)
{
    struct Case {
        const char* what;
        uint16_t word110;
        uint32_t expected, read_back;  // word 0 of column 0; every other word 0
        uint32_t verify_mask;          // of that word
        bool use_verify_mask;
        uint32_t fails;
    };
    const Case cases[] = {
        {"equal", 0, 0x1234, 0x1234, 0xFFFF, true, 0},
        {"one word differs", 0, 0x1234, 0x1235, 0xFFFF, true, 1},
        {"difference outside the verify mask", 0, 0x1234, 0x1235, 0xFFFE, true, 0},
        {"blank-check mask in place of the verify mask", 0, 0x1234, 0x1235, 0xFFFE, false, 1},
        // Words differ only outside the blank-check mask: nothing there.
        {"no content under the blank-check mask", 0, 0x10000, 0x20000, 0xFFFFF, true, 0},
        // Word 110 = 1: content is 0 bits, and every word of 0 is content.
        {"inverted memory", 1, 0x10000, 0x20000, 0xFFFFF, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build(lorix({record(0, c.word110)}));
        column(0).expected[0] = c.expected;
        column(0).read_back[0] = c.read_back;
        column(0).verify_mask[0] = c.verify_mask;
        // The other seven words are 0 on both sides. In the inverted case they have content too,
        // but they are equal, so the count stays 1.
        EXPECT_EQ(pgme_socket_count_fails(element.get(), c.use_verify_mask), c.fails);
    }
}

TEST_F(SocketCompare, IgnoreDataAreasSetOrClearTheirBits)
{
    Description d = lorix({record(FLAG_IGNORE_SET, 0)});
    // Column 1 starts at address 4: rows 5-6 are its words 1-2. The second
    // area reaches past the last column and row; the third is of another
    // kind.
    d.areas.push_back({1, 5, 1, 2, 0x00F0, SOCKET_AREA_IGNORE_DATA});
    // From column 1, five columns and rows 7 to 9 are named, of which only address 7 exists: word
    // 3 of column 1. The rest must be passed over without touching memory outside the layout.
    d.areas.push_back({1, 7, 5, 3, 0x0001, SOCKET_AREA_IGNORE_DATA});
    d.areas.push_back({0, 0, 1, 4, 0xFFFF, SOCKET_AREA_IGNORE_DATA | SOCKET_AREA_SILICON_ID});
    build(d);
    // The second argument picks the data to change: false the read-back data, true the programming
    // data. The other set must stay as it was.
    pgme_socket_process_ignore_data_locations(element.get(), false);
    EXPECT_EQ(column(1).read_back, (std::vector<uint32_t>{0, 0xF0, 0xF0, 0x1}));
    EXPECT_EQ(column(1).expected, (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(column(0).read_back, (std::vector<uint32_t>{0, 0, 0, 0}));

    // Without flag bit 7 or word 110 the bits are cleared, here in the
    // programming data.
    d.records = {record(0, 0)};
    build(d);
    // Starting from ones makes clearing visible: 0xFFFF without 0x00F0 is 0xFF0F, and without
    // 0x0001 it is 0xFFFE.
    std::fill(column(1).expected.begin(), column(1).expected.end(), 0xFFFF);
    pgme_socket_process_ignore_data_locations(element.get(), true);
    EXPECT_EQ(column(1).expected, (std::vector<uint32_t>{0xFFFF, 0xFF0F, 0xFF0F, 0xFFFE}));

    // Word 110 alone, with flag bit 7 off, is enough to have the bits set instead of cleared.
    d.records = {record(0, 1)};
    build(d);
    pgme_socket_process_ignore_data_locations(element.get(), true);
    EXPECT_EQ(column(1).expected, (std::vector<uint32_t>{0, 0xF0, 0xF0, 0x1}));
}

// The voltages in the table fit 11250 mV plus 250 mV for each unit of the top three bits of w9:
// 0x20 gives 11500 and 0xE0 gives 11250 + 7 * 250 = 13000. In the row without MSR timing the times
// are 10 and 100 ms although w8 is 0xFF.
TEST(SocketMsr, ParametersFromTheMsrWords)
{
    struct Case {
        uint32_t w8, w9;
        bool msr_timing;
        MSR_PARAMETERS p;
    } const cases[] = {
        {0x3F, 0xE0, true, {13000, 200, 20}},
        {0x0F, 0x00, true, {11250, 34, 10}},
        {0x00, 0x20, true, {11500, 2, 10}},
        {0xFF, 0x00, false, {11250, 10, 100}},
    };
    for (const Case& c : cases) {
        const MSR_PARAMETERS p = pgme_msr_parameters(c.w8, c.w9, c.msr_timing);
        EXPECT_EQ(p.vpp_mv, c.p.vpp_mv) << c.w8;
        EXPECT_EQ(p.tprogram_ms, c.p.tprogram_ms) << c.w8;
        EXPECT_EQ(p.terase_ms, c.p.terase_ms) << c.w8;
    }
}

// Uses the description that comes with the device, not one from build(). Its bit count is 256
// columns * 64 words * 16 bits = 262144.
TEST(SocketDescription, ColumnsGoIntoTheBitImageAndBack)
{
    const PGM_DEVICE* lorix1 = PGM_DEVICE_INDEX::lookup_device("LORIX1", nullptr);
    PGM_CHAIN_ELEMENT element(lorix1);
    PGMIO_PCF_INFO* info = element.get_pcf_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->get_bit_count(), 262144u);
    EXPECT_EQ(element.get_pcf_file_info()->get_siid_length(), 10u);
    EXPECT_EQ(element.get_pcf_file_info()->get_n_alternatives(), 2u);
    EXPECT_EQ(info->get_file_info(1), nullptr);

    SOCKET_LAYOUT* layout = element.get_socket_layout();
    layout->columns[0].expected[0] = 0x1234;
    layout->columns[1].expected[63] = 0x0001;
    // Changes to the columns reach the bit image through this call. Words go in least significant
    // byte first, so 0x1234 becomes 0x34, 0x12, and the untouched word after it reads as erased.
    ASSERT_TRUE(info->svf_update_tree(0));
    const std::vector<uint8_t>& image = info->get_bit_image();
    EXPECT_EQ(image[0], 0x34);
    EXPECT_EQ(image[1], 0x12);
    EXPECT_EQ(image[2], 0xFF);
    EXPECT_EQ(image[254], 0x01);  // column 1 word 63: bits 2032-2047
    EXPECT_EQ(image[255], 0x00);

    std::vector<uint8_t> other(image.size(), 0xA5);
    // The way back fills the columns from an image. An image of the wrong size and a file index
    // the device does not have are both refused.
    ASSERT_TRUE(info->load_bit_image(0, other));
    EXPECT_EQ(layout->columns[255].expected[63], 0xA5A5u);
    EXPECT_FALSE(info->load_bit_image(0, std::vector<uint8_t>(10, 0)));
    EXPECT_FALSE(info->svf_update_tree(1));
}

} // namespace
