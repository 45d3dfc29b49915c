// The NAND flash loader end to end: engage erases, programs, verifies and
// examines a simulated NAND behind a simulated loader, with factory and
// developing bad blocks, the bad-block table in the reserved block area and
// the host ECC of small-page NAND.
#include "npfl_bench.h"

#include "pgme_msgs.h"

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

} // namespace
