// The NAND flash loader end to end: engage erases, programs, verifies and
// examines a simulated NAND behind a simulated loader, with factory and
// developing bad blocks, the bad-block table in the reserved block area and
// the host ECC of small-page NAND.
#include "npfl_bench.h"

#include "pgme_msgs.h"
#include "sim_fpga.h"

namespace {

using namespace npfltest;

constexpr unsigned PVE = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// The table page as the loader's table writer lays it out.
std::vector<uint8_t> table_bytes(std::vector<std::pair<unsigned, unsigned>> entries, bool whole = false)
{
    std::vector<uint8_t> t = {0xA1, uint8_t(whole ? 1 : 0), 0, uint8_t(entries.size())};
    for (auto [bad, repl] : entries) {
        t.push_back(uint8_t(bad >> 8));
        t.push_back(uint8_t(bad));
        t.push_back(uint8_t(repl >> 8));
        t.push_back(uint8_t(repl));
    }
    return t;
}

class NpflEngage : public NpflBench {
protected:
    // The table page `page` of `block` starts with `expected` and is 0xFF
    // after it.
    void expect_table(unsigned block, unsigned page, const std::vector<uint8_t>& expected)
    {
        const std::vector<uint8_t> got = nand->main_bytes(block, page);
        ASSERT_GE(got.size(), expected.size());
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + expected.size()), expected)
            << "block " << block << " page " << page;
        for (size_t i = expected.size(); i < got.size(); ++i)
            if (got[i] != 0xFF) {
                ADD_FAILURE() << "table byte " << i << " of block " << block << " is " << int(got[i]);
                break;
            }
    }
};

// A 1-Gbit large-page NAND with a factory-bad block 1: erase finds it, the
// image of block 1 goes to the first RBA block, the table (written by the
// program pass) sits at pages 0 and 16 of the highest RBA block, and verify
// reads block 2 through its replacement. A second run verifies only.
TEST_F(NpflEngage, LargePageProgramsAroundFactoryBadBlock)
{
    add_loader(large_1gb(), LARGE_RBA_UNITS);
    nand->mark_factory_bad(1);
    const std::vector<uint8_t> image = pattern(2 * nand_block_bytes() + 2048 + 100);
    give_image(image, PVE);

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (unsigned b : {0u, 2u})
        EXPECT_EQ(block_bytes(b), image_block(image, b)) << "block " << b;
    EXPECT_EQ(block_bytes(1003), image_block(image, 1));
    // The NAND child stands for the whole flash: a whole-device table.
    expect_table(1023, 0, table_bytes({{1, 1003}}, true));
    expect_table(1023, 16, table_bytes({{1, 1003}}, true));
    EXPECT_TRUE(status_has("Programming NAND flash replaced block address 1003 to replace bad block address 1"));
    EXPECT_TRUE(nand->array_ecc() == false);
    EXPECT_EQ(node->leaves(), 1u);

    set_masks(PGM_OP_VERIFY);
    ASSERT_TRUE(engage());
    EXPECT_TRUE(debug_has("Successfully found the bad block table at block address 1023"));
    EXPECT_TRUE(debug_has("Reading the data stored in the replaced block address 1003 to replace the bad block address 1"));

    // A byte wrong in the replacement is found at its image address.
    const size_t at = nand_block_bytes() + 2048 + 5;
    nand->set_word(1003, 1, 5, uint16_t(~image[at] & 0xFF));
    ASSERT_FALSE(engage());
    EXPECT_TRUE(status_has(fmtaddr("Verify", at))) << ::testing::PrintToString(posted_texts());
}

// The ECC spare of a small-page 8-bit page holding `main`.
std::vector<uint8_t> ecc_spare(const std::vector<uint8_t>& main)
{
    std::vector<uint8_t> spare = {0xFF, 0xFF};
    for (size_t k = 0; k < main.size() / 128; ++k) {
        unsigned char e[3];
        PGME_NPFL_ALGORITHM::ecc_generation_128(e, &main[128 * k]);
        spare.insert(spare.end(), e, e + 3);
        if (k == 0)
            spare.push_back(0xFF);
    }
    spare.resize(16, 0xFF);
    return spare;
}

// A 64-Mbit small-page NAND with host ECC (user-INI 85) and factory-bad
// blocks 1 and 3: each bad block's data are in its RBA replacement, every
// page carries its ECC in the spare, the table is in the highest RBA block;
// a flipped bit on read is corrected, two in one chunk fail verify after
// three reads; examine stores the image and the RBA.
TEST_F(NpflEngage, SmallPageWithHostEcc)
{
    cfg_set_user_ini_int_value(85, 1, false);
    add_loader(small_64mb(), SMALL_RBA_UNITS);
    nand->mark_factory_bad(1);
    nand->mark_factory_bad(3);
    const std::vector<uint8_t> image = pattern(5 * nand_block_bytes() + 700, 3);
    give_image(image, PVE, {}, "NAND_512Mb");

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (unsigned b : {0u, 2u, 4u, 5u})
        EXPECT_EQ(block_bytes(b), image_block(image, b)) << "block " << b;
    EXPECT_EQ(block_bytes(496), image_block(image, 1));
    EXPECT_EQ(block_bytes(497), image_block(image, 3));
    EXPECT_EQ(nand->spare_bytes(0, 7), ecc_spare(nand->main_bytes(0, 7)));
    EXPECT_EQ(nand->spare_bytes(496, 31), ecc_spare(nand->main_bytes(496, 31)));
    // The child's last page: its tail is erased, its ECC covers the page.
    EXPECT_EQ(nand->spare_bytes(5, 1), ecc_spare(nand->main_bytes(5, 1)));
    expect_table(511, 0, table_bytes({{1, 496}, {3, 497}}, true));
    expect_table(511, 16, table_bytes({{1, 496}, {3, 497}}, true));
    EXPECT_EQ(nand->spare_bytes(511, 0), ecc_spare(nand->main_bytes(511, 0)));

    set_masks(PGM_OP_VERIFY);
    nand->flips.push_back({2, 3, 200, 4, false});
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(debug_has("ECC checking status : Correctable single bit error (offset: 0x48, bit: 0x04)"));

    // One bad read, then a clean one, passes; two bits of one chunk on
    // every read fail.
    nand->flips = {{2, 3, 10, 1, false}, {2, 3, 11, 1, false}};
    ASSERT_TRUE(engage());
    nand->flips = {{2, 3, 10, 1, true}, {2, 3, 11, 1, true}};
    ASSERT_FALSE(engage());
    EXPECT_TRUE(debug_has("ECC checking status : Uncorrectable error"));
    nand->flips.clear();

    set_masks(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const PGM_CHAIN_ELEMENT& e = *chain.back();
    const unsigned char* got = e.get_bitfield()->get_sec_base_address(0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(e.get_bitfield()->get_sec_n_bytes(0), 8u << 20);
    EXPECT_EQ(std::vector<uint8_t>(got, got + image.size()), image);
    EXPECT_EQ(got[image.size()], 0xFF);
    unsigned start = 0, end = 0;
    EXPECT_TRUE(e.get_nrb_info(&start, &end, 0));
    EXPECT_EQ(start, 0x7C0000u);
    EXPECT_EQ(end, 0x7FFFFFu);
    EXPECT_EQ(e.get_nrb_last_address(), 0x7FFFFFu);
}

// A 64-Mbit small-page NAND on a 16-bit bus with host ECC: each page's
// spare holds 0xFFFF, then the chunk codes two to a word, low byte first
// (E0 | E1 << 8, E2 | 0xFF00, E3 | E4 << 8, ..., E11 | 0xFF00); verify
// reads them back the same way and corrects a flipped bit with them.
TEST_F(NpflEngage, SixteenBitSmallPageEccSpare)
{
    cfg_set_user_ini_int_value(85, 1, false);
    NandParams p = small_64mb();
    p.device = 0x56;
    p.bus_width = 16;
    p.page_words = 256;
    p.spare_words = 8;
    p.marker_column = 1;
    add_loader(p, SMALL_RBA_UNITS);
    nand->mark_factory_bad(1);
    const std::vector<uint8_t> image = pattern(2 * nand_block_bytes() + 700, 8);
    give_image(image, PVE, {}, "NAND_512Mb");
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());

    auto spare_words = [&](unsigned block, unsigned page) {
        const std::vector<uint8_t> main = nand->main_bytes(block, page);
        unsigned char e[12];
        for (unsigned k = 0; k < 4; ++k)
            PGME_NPFL_ALGORITHM::ecc_generation_128(e + 3 * k, &main[128 * k]);
        return std::vector<uint16_t>{0xFFFF,
                                     uint16_t(e[0] | e[1] << 8),
                                     uint16_t(e[2] | 0xFF00),
                                     uint16_t(e[3] | e[4] << 8),
                                     uint16_t(e[5] | e[6] << 8),
                                     uint16_t(e[7] | e[8] << 8),
                                     uint16_t(e[9] | e[10] << 8),
                                     uint16_t(e[11] | 0xFF00)};
    };
    auto stored = [&](unsigned block, unsigned page) {
        std::vector<uint16_t> w;
        for (unsigned c = 0; c < 8; ++c)
            w.push_back(nand->word(block, page, 256 + c));
        return w;
    };
    EXPECT_EQ(block_bytes(496), image_block(image, 1));
    for (auto [block, page] : {std::pair{0u, 0u}, {0u, 7u}, {496u, 31u}, {2u, 1u}, {511u, 0u}})
        EXPECT_EQ(stored(block, page), spare_words(block, page)) << "block " << block << " page " << page;
    EXPECT_EQ(nand->word(511, 0, 0), 0xA101);
    EXPECT_EQ(nand->word(511, 0, 1), 0x0001);

    set_masks(PGM_OP_VERIFY);
    nand->flips.push_back({2, 1, 200, 4, false});
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(debug_has("Successfully found the bad block table at block address 511"));
    EXPECT_TRUE(debug_has("ECC checking status : Correctable single bit error (offset: 0x10, bit: 0x04)"));
}

// A child that starts in the second half of a small page is programmed and
// read through the second-half pointer (0x01): its first byte lands at the
// page's byte 300, the bytes before it stay erased, and verify finds a
// wrong byte of that half at its own address.
TEST_F(NpflEngage, SmallPageChildStartingInTheSecondHalf)
{
    add_loader(small_64mb(), SMALL_RBA_UNITS);
    const std::vector<uint8_t> image = pattern(4 * nand_block_bytes(), 2);
    const uint64_t start = nand_block_bytes() + 5 * 512 + 300;
    give_image(image, 0, {{start, 1000, PVE}}, "NAND_512Mb");
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const std::vector<uint8_t> page = nand->main_bytes(1, 5);
    EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + 300), std::vector<uint8_t>(300, 0xFF));
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + 300, page.end()),
              std::vector<uint8_t>(image.begin() + start, image.begin() + start + 212));
    EXPECT_EQ(nand->main_bytes(1, 6), std::vector<uint8_t>(image.begin() + start + 212, image.begin() + start + 724));

    set_masks(0, PGM_OP_VERIFY);
    nand->set_word(1, 5, 310, uint16_t(~image[start + 10] & 0xFF));
    ASSERT_FALSE(engage());
    EXPECT_TRUE(status_has(fmtaddr("Verify", start + 10))) << ::testing::PrintToString(posted_texts());
}

// Bad blocks that develop during a run, and replacements that fail, with
// ECC off on the small-page NAND.
class NpflTable : public NpflEngage {
protected:
    void SetUp() override
    {
        NpflEngage::SetUp();
        add_loader(small_64mb(), SMALL_RBA_UNITS);
        image = pattern(4 * nand_block_bytes(), 9);
        give_image(image, PVE, {}, "NAND_512Mb");
    }
    void expect_image_in(const std::vector<unsigned>& blocks)
    {
        for (unsigned b = 0; b < blocks.size(); ++b)
            EXPECT_EQ(block_bytes(blocks[b]), image_block(image, b)) << "image block " << b << " in " << blocks[b];
    }
    std::vector<uint8_t> image;
};

TEST_F(NpflTable, BlockFailingEraseIsReplaced)
{
    nand->wear_out[2] = 0;
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_image_in({0, 1, 496, 3});
    expect_table(511, 0, table_bytes({{2, 496}}, true));
}

// A table from an earlier run lists one block; another goes bad at its
// program (after one erase) and takes the next replacement. The table is
// merged new entries first and goes to the flash sorted by bad block.
struct MERGE_CASE {
    const char* name;
    unsigned listed, failing;
    std::vector<unsigned> image_in;
    std::vector<std::pair<unsigned, unsigned>> table;
};

void PrintTo(const MERGE_CASE& c, std::ostream* os)
{
    *os << c.name;
}

class NpflTableMerge : public NpflTable, public ::testing::WithParamInterface<MERGE_CASE> {};

TEST_P(NpflTableMerge, BlockFailingProgramIsReplacedAndTheTableWrittenSorted)
{
    const MERGE_CASE& c = GetParam();
    ASSERT_TRUE(engage());
    nand->mark_factory_bad(c.listed);
    ASSERT_TRUE(engage());
    expect_table(511, 0, table_bytes({{c.listed, 496}}, true));
    nand->wear_out[c.failing] = 1;
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_image_in(c.image_in);
    expect_table(511, 0, table_bytes(c.table, true));
    expect_table(511, 16, table_bytes(c.table, true));
    // The failed block and the replacement candidate examined for it.
    EXPECT_TRUE(debug_has("Bad block developed during operation = 2"));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, NpflTableMerge,
    ::testing::Values(MERGE_CASE{"NewBelowTheListed", 3, 1, {0, 497, 2, 496}, {{1, 497}, {3, 496}}},
                      MERGE_CASE{"NewAboveTheListed", 1, 3, {0, 496, 2, 497}, {{1, 496}, {3, 497}}}),
    [](const ::testing::TestParamInfo<MERGE_CASE>& info) { return std::string(info.param.name); });

// The replacement search stops at the table's block: with the table at 511
// and its last replacement the block below it, a block that fails its erase
// has no replacement, and the table stays where it is.
TEST_F(NpflTable, ReplacementSearchNeverTakesTheTableBlock)
{
    const std::vector<uint8_t> table = table_bytes({{3, 510}}, true);
    for (size_t i = 0; i < table.size(); ++i)
        nand->set_word(511, 0, unsigned(i), table[i]);
    set_masks(PGM_OP_ERASE);
    nand->wear_out[1] = 0;
    EXPECT_FALSE(engage());
    EXPECT_TRUE(debug_has("Successfully found the bad block table at block address 511"));
    EXPECT_EQ(nand->erase_count(511), 0u);
    expect_table(511, 0, table);
}

// The same in the program pass: block 1 fails its program, its replacement
// 510 is erased but fails its program too, and the search from the cursor
// on meets the table block.
TEST_F(NpflTable, ProgramRetriesNeverTakeTheTableBlock)
{
    const std::vector<uint8_t> table = table_bytes({{3, 509}}, true);
    for (size_t i = 0; i < table.size(); ++i)
        nand->set_word(511, 0, unsigned(i), table[i]);
    set_masks(PGM_OP_ERASE | PGM_OP_PROGRAM);
    nand->wear_out[1] = 1;
    nand->wear_out[510] = 1;
    EXPECT_FALSE(engage());
    EXPECT_EQ(nand->erase_count(510), 1u);
    EXPECT_EQ(nand->erase_count(511), 0u);
    expect_table(511, 0, table);
}

TEST_F(NpflTable, FactoryBadAndFailingReplacementsAreSkipped)
{
    nand->mark_factory_bad(0);
    nand->mark_factory_bad(496);
    nand->wear_out[497] = 0;
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_image_in({498, 1, 2, 3});
    expect_table(511, 0, table_bytes({{0, 498}}, true));
}

TEST_F(NpflTable, MoreBadBlocksThanTheRbaHoldsFail)
{
    // The RBA holds 16 blocks, so a table of at most 15 entries.
    for (unsigned b = 0; b < 4; ++b)
        nand->mark_factory_bad(b);
    for (unsigned b = 496; b < 508; ++b)
        nand->mark_factory_bad(b);
    ASSERT_FALSE(engage());
    EXPECT_TRUE(posted_texts().size() > 0);
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
}

TEST_F(NpflTable, TotalBeyondTheRbaIsReported)
{
    set_masks(PGM_OP_ERASE);
    PGM_CHAIN_ELEMENT& e = *chain.back();
    e.set_child_range(0, 0, 17 * nand_block_bytes());
    for (unsigned b = 0; b < 16; ++b)
        nand->mark_factory_bad(b);
    ASSERT_FALSE(engage());
    EXPECT_TRUE(status_has("Total bad block (16 blocks) exceed the size of reserved block area (15 blocks)"))
        << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(internal_errors().empty());
}

// Tables on the flash that do not hold together are refused: verify then
// reads the blocks themselves.
TEST_F(NpflTable, CorruptTablesAreRefused)
{
    nand->mark_factory_bad(2);
    ASSERT_TRUE(engage());
    expect_table(511, 0, table_bytes({{2, 496}}, true));
    set_masks(PGM_OP_VERIFY);
    const std::vector<std::vector<uint8_t>> corrupt = {
        table_bytes({{2, 0}}, true),              // replacement outside the RBA
        table_bytes({{2, 496}, {1, 496}}, true),  // one replacement twice
        table_bytes({{2, 511}}, true),            // the table block itself
        table_bytes({{600, 496}}, true),          // past the block count
        {0xA1, 0x01, 0x00, 0x10},                 // 16 entries: more than the RBA holds
    };
    for (const auto& t : corrupt) {
        nand->erase_block_for_test(511);
        for (size_t i = 0; i < t.size(); ++i)
            nand->set_word(511, 0, unsigned(i), t[i]);
        EXPECT_FALSE(engage());
        EXPECT_TRUE(debug_has("There is no bad block table in this NAND flash"));
        EXPECT_FALSE(debug_has("Successfully found the bad block table"));
    }
}

TEST_F(NpflTable, EraseLeavesTheTableToProgramAndFullChipEraseWritesNone)
{
    // No bad block at all: the program pass writes the empty table.
    ASSERT_TRUE(engage());
    expect_table(511, 0, table_bytes({}, true));

    cfg_set_value("PGME_NPFL_FULL_CHIP_ERASE", "on");
    set_masks(PGM_OP_ERASE);
    ASSERT_TRUE(engage());
    EXPECT_EQ(nand->erase_count(505), 1u);
    EXPECT_EQ(nand->erase_count(300), 1u);
    EXPECT_TRUE(nand->page_erased(511, 0));
}

// Erase with blank check writes the table itself; the blank check finds
// the first byte left programmed.
TEST_F(NpflTable, BlankCheckAfterErase)
{
    nand->mark_factory_bad(1);
    set_masks(PGM_OP_ERASE | PGM_OP_BLANK_CHECK);
    nand->set_word(2, 0, 0, 0x00);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_table(511, 0, table_bytes({{1, 496}}, true));
    EXPECT_TRUE(nand->page_erased(2, 0));

    set_masks(PGM_OP_BLANK_CHECK);
    nand->set_word(3, 4, 17, 0x7F);
    ASSERT_FALSE(engage());
    EXPECT_TRUE(status_has(fmtaddr("Blank-Check", 3 * nand_block_bytes() + 4 * 512 + 17)));
}

TEST_F(NpflTable, FailingTableBlockMovesTheTableDown)
{
    nand->wear_out[511] = 0;
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_table(510, 0, table_bytes({}, true));
    EXPECT_FALSE(debug_has("Failed to clear the header of the bad block table"));
}

// The table block fails its erase; clearing its header starts with a read
// of page 0 that does not get through: the write gives up. Page 0 of block
// 511 was read twice before (the table search and the factory-mark test).
TEST_F(NpflTable, AFailedReadWhileClearingTheHeaderFailsTheWrite)
{
    nand->wear_out[511] = 0;
    nand->fail_read(511, 0, 3);
    EXPECT_FALSE(engage());
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"Invalid Data Bus Width"});
    EXPECT_TRUE(nand->page_erased(510, 0));
    EXPECT_FALSE(debug_has("The bad block table was programmed successfully"));
}

// Verify with the loader's page header: constant 32-word chunks are filled
// in without data scans, the others read; a wrong byte in either kind is
// found.
TEST_F(NpflEngage, VerifyWithPageHeader)
{
    cfg_set_value("PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", "off");
    add_loader(large_1gb(), LARGE_RBA_UNITS);
    std::vector<uint8_t> image = pattern(nand_block_bytes() + 4096, 5);
    std::fill(image.begin(), image.begin() + 64, 0x00);        // chunk 0 of every unit of page 0
    std::fill(image.begin() + 512, image.begin() + 544, 0xFF);  // chunk 0 of unit 1 only: not constant
    for (size_t u = 0; u < 2048; u += 512)
        std::fill(image.begin() + 2048 + u + 32 * 3, image.begin() + 2048 + u + 32 * 4, 0xFF);
    give_image(image, PVE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_GT(node->header_reads(), 0u);

    set_masks(PGM_OP_VERIFY);
    nand->set_word(0, 1, 32 * 3 + 7, 0x12); // inside an all-ones chunk
    ASSERT_FALSE(engage());
    EXPECT_TRUE(status_has(fmtaddr("Verify", 2048 + 32 * 3 + 7)));
    nand->erase_block_for_test(0);
    ASSERT_FALSE(engage());
    EXPECT_TRUE(status_has(fmtaddr("Verify", 0)));
}

// A 16-bit large-page NAND: image bytes go out low byte first in each bus
// word and verify reads them back the same way.
TEST_F(NpflEngage, SixteenBitBus)
{
    NandParams p = large_1gb();
    p.device = 0xC1;
    p.bus_width = 16;
    p.page_words = 1024;
    p.spare_words = 32;
    add_loader(p, LARGE_RBA_UNITS);
    const std::vector<uint8_t> image = pattern(nand_block_bytes() + 2048 + 10, 1);
    give_image(image, PVE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(nand->word(0, 0, 0), uint16_t(image[0] | image[1] << 8));
    EXPECT_EQ(block_bytes(1), image_block(image, 1));
    // The table's words: header 0xA101, count 0, then all ones.
    EXPECT_EQ(nand->word(1023, 0, 0), 0xA101);
    EXPECT_EQ(nand->word(1023, 0, 1), 0x0000);
    EXPECT_EQ(nand->word(1023, 0, 2), 0xFFFF);
    EXPECT_EQ(nand->word(1023, 16, 0), 0xA101);

    set_masks(PGM_OP_VERIFY);
    nand->set_word(1, 1, 4, uint16_t(~(image[nand_block_bytes() + 2048 + 9] << 8)));
    ASSERT_FALSE(engage());
    EXPECT_TRUE(status_has(fmtaddr("Verify", nand_block_bytes() + 2048 + 8)));
}

// A POF file from tools/ naming a NAND flash becomes a NAND loader element:
// the NAND child and the file's partitions, the reserved-area start checked
// against the loader's. The whole image, then one partition alone, is
// programmed and verified.
TEST_F(NpflEngage, ProgramsFromAPofFile)
{
    const std::vector<uint8_t> image = sim::example_bitstream(40000, 4);
    for (unsigned mask_case = 0; mask_case < 2; ++mask_case) {
        fresh_cable(8000000);
        add_loader(large_1gb(), LARGE_RBA_UNITS);
        PGM_CHAIN_ELEMENT& e = *chain.back();
        e.set_operation_mask(PVE);
        e.set_file_path(FIO_PATH(std::string(PGM_NPFL_FIXTURE_DIR) + "/nand1g.pof"));
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&e, false, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                            false, false))
            << ::testing::PrintToString(posted_texts());
        EXPECT_TRUE(e.get_npfl_request_flag());
        ASSERT_EQ(e.get_n_children(), 3u);
        EXPECT_EQ(e.get_child_user_display_name(0), "NAND_1Gb");
        EXPECT_EQ(e.get_child_user_display_name(2), "app");
        EXPECT_EQ(e.get_child_start_address(2), 0x2000u);
        EXPECT_EQ(e.get_child_qword_bitstream_size(2), 30000u);
        unsigned rba = 0;
        EXPECT_TRUE(e.get_nrb_info(&rba, nullptr, 0));
        EXPECT_EQ(rba, 0x7D60000u);
        if (mask_case == 1)
            set_masks(0, 0), e.set_child_operation_mask(PVE, 2);
        ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
        const std::vector<uint8_t> got = block_bytes(0);
        const size_t from = mask_case == 0 ? 0 : 0x2000, to = mask_case == 0 ? image.size() : 0x2000 + 30000;
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + from, got.begin() + to),
                  std::vector<uint8_t>(image.begin() + from, image.begin() + to));
        EXPECT_EQ(got[to], 0xFF);
        if (mask_case == 1) {
            EXPECT_EQ(got[0x1FFF], 0xFF);
        }
    }

    fresh_cable(8000000);
    add_loader(large_1gb(), LARGE_RBA_UNITS);
    PGM_CHAIN_ELEMENT& e = *chain.back();
    e.set_operation_mask(PVE);
    e.set_file_path(FIO_PATH(std::string(PGM_NPFL_FIXTURE_DIR) + "/nand1g_rba.pof"));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&e, false, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                        false, false));
    ASSERT_FALSE(engage());
    EXPECT_TRUE(status_has("specified in the POF file is 0x07C00000"));
    EXPECT_TRUE(status_has("Reserved block start address mismatch - operation aborted"));
}

TEST(NpflEcc, ChunkCodesAndChecks)
{
    unsigned char chunk[128] = {};
    unsigned char e[3];
    chunk[0] = 0x01;
    PGME_NPFL_ALGORITHM::ecc_generation_128(e, chunk);
    EXPECT_EQ(std::vector<int>(e, e + 3), (std::vector<int>{0x55, 0x15, 0x54}));
    unsigned char ones[128];
    std::fill(ones, ones + 128, 0xFF);
    PGME_NPFL_ALGORITHM::ecc_generation_128(e, ones);
    EXPECT_EQ(std::vector<int>(e, e + 3), (std::vector<int>{0, 0, 0}));

    struct CASE {
        const char* name;
        unsigned flip_byte, flip_bit; // data bit flipped (128: none)
        unsigned stored_flips;        // bits flipped in the stored ECC
        bool good;
    } cases[] = {
        {"clean", 128, 0, 0, true},
        {"one data bit corrected", 0x25, 3, 0, true},
        {"one ECC bit", 128, 0, 1, true},
        {"two data bits", 0x25, 3, 2, false},
    };
    for (const CASE& c : cases) {
        unsigned char data[128] = {};
        data[7] = 0x3C;
        unsigned char stored[3];
        PGME_NPFL_ALGORITHM::ecc_generation_128(stored, data);
        const std::vector<unsigned char> right(data, data + 128);
        if (c.flip_byte < 128)
            data[c.flip_byte] ^= (unsigned char)(1u << c.flip_bit);
        if (c.stored_flips == 1)
            stored[1] ^= 0x04;
        if (c.stored_flips == 2)
            data[0x40] ^= 0x01;
        unsigned char computed[3];
        PGME_NPFL_ALGORITHM::ecc_generation_128(computed, data);
        EXPECT_EQ(PGME_NPFL_ALGORITHM::ecc_detection_correction_128(computed, stored, data), c.good) << c.name;
        if (c.good) {
            EXPECT_EQ(std::vector<unsigned char>(data, data + 128), right) << c.name;
        }
    }
}

TEST_F(NpflEngage, RbaOfTheFileMustMatchTheLoader)
{
    add_loader(small_64mb(), SMALL_RBA_UNITS);
    give_image(pattern(1000), PVE, {}, "NAND_512Mb");
    chain.back()->set_nrb_info(0x7A0000, 0, 0);
    ASSERT_FALSE(engage());
    EXPECT_TRUE(status_has("Reserved block start address mismatch - operation aborted"));
    EXPECT_EQ(nand->program_count(), 0u);
    chain.back()->set_nrb_info(0x7C0000, 0, 0);
    EXPECT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
}

TEST_F(NpflEngage, WriteProtectedNandFails)
{
    add_loader(small_64mb(), SMALL_RBA_UNITS);
    nand->write_protect = true;
    give_image(pattern(1000), PVE, {}, "NAND_512Mb");
    ASSERT_FALSE(engage());
    // Said once, as an error: the protection is the chip's, no block is
    // taken for bad because of it.
    std::vector<MSG_RECORD::Kind> said;
    for (const MSG_RECORD& r : sink.records())
        if (r.text.find("Device is write-protected") != std::string::npos)
            said.push_back(r.kind);
    EXPECT_EQ(said, std::vector<MSG_RECORD::Kind>{MSG_RECORD::ERROR});
    EXPECT_FALSE(status_has("to replace the bad block address"));
}

TEST_F(NpflEngage, NoGrantTimesOut)
{
    add_loader(small_64mb(), SMALL_RBA_UNITS);
    node->never_grant = true;
    give_image(pattern(1000), PVE, {}, "NAND_512Mb");
    ASSERT_FALSE(engage());
    bool timed_out = false;
    for (const MSG_RECORD& r : sink.records())
        timed_out = timed_out || r.text == "Failed to get access to the flash interface";
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(status_has("not ready - waiting for pfl_flash_access_granted to be asserted"));
}

TEST_F(NpflEngage, NandNames)
{
    add_loader(large_1gb(), LARGE_RBA_UNITS);
    connect();
    EXPECT_EQ(programmer.get_npfl_device_name(chain, 0), "NAND_1Gb");
    fresh_cable(8000000);
    add_loader(small_64mb(), SMALL_RBA_UNITS);
    connect();
    EXPECT_EQ(programmer.get_npfl_device_name(chain, 0), "NAND_64Mb");
    // An old loader's node id counts only with the old-id switch.
    fresh_cable(8000000);
    add_loader(small_64mb(), SMALL_RBA_UNITS, 7);
    connect();
    EXPECT_EQ(programmer.get_npfl_device_name(chain, 0), "");
    cfg_set_value("pgm_enable_old_pfl_node_id", "on");
    chain.back()->set_npfl_request_flag(true);
    EXPECT_EQ(programmer.get_npfl_device_name(chain, 0), "NAND_64Mb");
}

} // namespace

namespace {

// The NAND loader of a bench file: its chip holds what engage wrote around
// the file's factory-bad block, and a loader that never grants access fails
// the run with an Error.
class NpflBenchFile : public NpflEngage {
protected:
    static bool resolve(const std::string& part, sim::DeviceDesc& d) { return tapx_sim_part_desc(part, d); }
    void use_bench_text(const std::string& npfl_words)
    {
        std::string error;
        bench = sim::Bench::parse("cable \"Engine Cable [SIM-1]\"\n"
                                  "param JtagClock 8000000\n"
                                  "param JtagClockAutoAdjust 0\n"
                                  "device part=vr1k05\n"
                                  "hub\n"
                                  "npfl_node rba_units=1003 " + npfl_words + "\n",
                                  resolve, &error);
        ASSERT_NE(bench, nullptr) << error;
        take_bench();
    }
    void take_bench()
    {
        cable = &bench->cable(0);
        auto* hub = cable->tap(0).model<sim::DebugHub>();
        ASSERT_NE(hub, nullptr);
        // The fixture's handles share the bench's ownership.
        node = std::shared_ptr<NpflLoaderNode>(bench, dynamic_cast<NpflLoaderNode*>(&hub->node(0)));
        ASSERT_NE(node, nullptr);
        nand = std::shared_ptr<NandFlash>(bench, &node->nand());
        add_element("vr1k05", 0);
        chain.back()->set_npfl_request_flag(true);
    }
};

TEST_F(NpflBenchFile, ProgramsTheChipTheFileDescribes)
{
    ASSERT_NO_FATAL_FAILURE(use_bench_text("bad=1"));
    const std::vector<uint8_t> image = pattern(2 * nand_block_bytes() + 300, 3);
    give_image(image, PVE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(block_bytes(0), image_block(image, 0));
    EXPECT_EQ(block_bytes(1003), image_block(image, 1));
    EXPECT_EQ(block_bytes(2), image_block(image, 2));
    EXPECT_TRUE(nand->page_erased(1, 2));
}

// The README's example bench: its NAND takes an image around its bad block.
TEST_F(NpflBenchFile, TheExampleBenchProgramsAroundItsBadBlock)
{
    std::string error;
    bench = sim::Bench::load_file(PGM_NPFL_EXAMPLE_BENCH, resolve, &error);
    ASSERT_NE(bench, nullptr) << error;
    ASSERT_NO_FATAL_FAILURE(take_bench());
    cable->define_parameter("JtagClockAutoAdjust", 0);
    const std::vector<uint8_t> image = pattern(2 * nand_block_bytes(), 6);
    give_image(image, PVE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(block_bytes(0), image_block(image, 0));
    EXPECT_EQ(block_bytes(1003), image_block(image, 1));
    EXPECT_TRUE(nand->page_erased(1, 2));
}

TEST_F(NpflBenchFile, ALoaderThatNeverGrantsFailsTheRun)
{
    ASSERT_NO_FATAL_FAILURE(use_bench_text("never_grant"));
    const std::vector<uint8_t> image = pattern(nand_block_bytes(), 4);
    give_image(image, PVE);
    EXPECT_FALSE(engage());
    EXPECT_FALSE(texts_of(MSG_RECORD::ERROR).empty()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(nand->page_erased(0, 0));
}

// A page read of the verify that never gets through (fail_read): the run
// fails with an Error and no success, and the chip keeps what the program
// wrote.
TEST_F(NpflBenchFile, AReadThatNeverGetsThroughFailsTheVerify)
{
    ASSERT_NO_FATAL_FAILURE(use_bench_text("fail_read=0:5"));
    const std::vector<uint8_t> image = pattern(nand_block_bytes(), 5);
    give_image(image, PVE);
    EXPECT_FALSE(engage());
    // The lost packet is a node access that got no answer, met in the verify.
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), (std::vector<std::string>{"Device not responding", "Operation failed"}))
        << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(posted("Programming status: Verifying NAND flash device at device chain position 1"));
    EXPECT_FALSE(posted("Successfully performed operation(s)"));
    EXPECT_EQ(block_bytes(0), image_block(image, 0));
}

} // namespace
