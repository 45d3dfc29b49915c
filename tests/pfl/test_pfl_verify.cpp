// Verify (block CRC and read-back), blank check, the on-chip compare and
// examine of CFI flash behind a simulated parallel flash loader: what the
// loader was asked, what was found and the messages naming a difference.
#include "pfl_fixtures.h"

#include "vordan_fmt.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pfltest {
namespace {

// Runs the verify, blank check and examine operations on a simulated flash and checks what they
// leave behind. Most tests build a bench whose operation mask says what engage() must do, run it,
// and look for whole message texts among the posted records, so even the number of spaces in a
// text matters. The CRC, on-chip debug and stuck-bit tests change settings that outlive the bench,
// and they put them back at the end. The on-chip compare is called directly on an algorithm
// object, between its init and end.
TEST_F(PflProgramming, EraseProgramAndVerifyReadBack)
{
    for (int set : {1, 2}) {
        SCOPED_TRACE(set);
        fresh_bench();
        auto chip = set == 1 ? bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY)
                             : bench_with(amd(24), "CFI_128Mb", 16u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        EXPECT_TRUE(engage());
        // The streamed front() is evaluated only when the expectation fails, which means the list
        // has an entry; on success it is never called on an empty list.
        EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
        expect_image(*chip);
        const std::string name = set == 1 ? "TVF64P30B" : "AMX128S";
        const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
        EXPECT_NE(std::find(infos.begin(), infos.end(),
                            "Programming status: verify on flash device 1 (" + name +
                                ") at device chain position 1 is successful"),
                  infos.end());
        EXPECT_NE(std::find(infos.begin(), infos.end(), "Performing verification on device(s)"), infos.end());
    }
}

TEST_F(PflProgramming, AReadBackMismatchNamesTheFirstDifferingByte)
{
    // The mask holds only the verify, so nothing programs the chip first and the wrong bit loaded
    // below is still there when the data is read back.
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_VERIFY);
    load_with_one_wrong_bit(*chip, 0x21010);
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    // The address is a byte address even though the loader reads wider words: the byte changed at
    // 0x21010 is reported as 0x00021010, not as word 0x10808.
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Verify (address 0x00021010)  failure on device number 1"),
              errors.end());
}

TEST_F(PflProgramming, BlankCheck)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_BLANK_CHECK);
    // Fills 0x20000 to 0x3FFFF with 0xFF, the erased state of flash, so the first run has nothing
    // to object to.
    chip->set_bytes(0x20000, std::vector<uint8_t>(0x20000, 0xFF));
    EXPECT_TRUE(engage());
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Programming status: blank check on flash device 1 (TVF64P30B) at device chain position 1 is "
                        "successful"),
              infos.end());

    // The second run uses the same bench, so the records of the successful run are dropped first;
    // the errors read below then belong to the failing run alone.
    sink.clear();
    chip->set_bytes(0x21100, {0x00});
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Blank-Check (address 0x00021100)  failure on device number 1"),
              errors.end());
}

TEST_F(PflProgramming, TheBlockCrcOfKnownBytes)
{
    // A character array rather than a string literal, so no terminating zero enters the sum.
    // 0x31C3 is the published check value of these nine digits for the CRC-16 with polynomial
    // 0x1021 and a zero start value.
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(PGME_PFL_ALGORITHM::block_crc(digits, 9), 0x31C3);
    // 2048 bytes (0x800) is the block length that the CRC verify names in its mismatch message.
    const std::vector<uint8_t> blank(2048, 0xFF);
    EXPECT_EQ(PGME_PFL_ALGORITHM::block_crc(blank.data(), 2048), 0xF653);
}

TEST_F(PflProgramming, VerifyByBlockCrc)
{
    // The value 0x100 in setting 97 selects the CRC method and 0 the read-back. The checks below
    // are EXPECTs, which do not leave the test on failure, so the line that restores 0 is still
    // reached; an ASSERT here could leak the setting into later tests.
    cfg_set_user_ini_int_value(97, 0x100, false);
    for (unsigned clock : {8000000u, 24000000u}) {
        SCOPED_TRACE(clock);
        fresh_bench();
        cable->set_parameter("JtagClock", clock);
        auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        EXPECT_TRUE(engage());
        const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
        EXPECT_NE(std::find(infos.begin(), infos.end(), "Performing CRC verification on device(s)"), infos.end());
        // This text has two spaces before the parenthesis, where the read-back method's message
        // has one.
        EXPECT_NE(std::find(infos.begin(), infos.end(),
                            "Programming status: verify on flash device 1  (TVF64P30B) at device chain position 1 is "
                            "successful"),
                  infos.end());
    }
    cfg_set_user_ini_int_value(97, 0, false);
}

TEST_F(PflProgramming, ABlockCrcMismatchNamesTheBlock)
{
    cfg_set_user_ini_int_value(97, 0x100, false);
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_VERIFY);
    load_with_one_wrong_bit(*chip, 0x21010);
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    // A CRC tells only that a block differs, so the message gives a range instead of an address.
    // Rounding 0x21010 down to a multiple of 0x800 gives 0x21000, and the end, 0x21800, is the
    // first byte after the block.
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Verify (Block 0x00021000-0x00021800) failure on device number 1"),
              errors.end());
    cfg_set_user_ini_int_value(97, 0, false);
}

TEST_F(PflProgramming, ExamineStoresTheFlashImage)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    node->option_base = 0x7E0000;
    auto chip = std::make_shared<CfiFlash>(tavio64());
    node->add_flash(chip);
    PGM_CHAIN_ELEMENT& e = *chain.back();
    e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("CFI_64Mb", nullptr));
    // Child 0 stands for the flash itself and starts with no operation; the checks at the end
    // expect examine to have filled in its mask and option address.
    e.add_child(PGM_POF_BLOCK_PARTITION, "CFI_64Mb", 0, 0, true);
    const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "page_0", PGM_OP_EXAMINE, 0, true);
    e.set_child_range(child, kPartStart, kPartBytes);
    // 0x4000 bytes fill exactly the two 8-KB blocks at 0x20000 and 0x22000. The pattern steps by 7
    // modulo 256 (1, 8, 15, ..., 253, 4), so neighbouring bytes differ and a swapped or shifted
    // byte shows.
    std::vector<uint8_t> content(0x4000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 7 + 1);
    chip->set_bytes(0x20000, content);
    // A mark outside the partition that is neither 0 nor 0xFF: finding 0 at this offset in the
    // stored image shows that the block was not read.
    chip->set_bytes(0x60000, {0x55});

    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    const PGMIO_BITFIELD* bits = e.get_bitfield();
    ASSERT_NE(bits, nullptr);
    // The section spans the whole 8-MB flash, not just the partition, so flash byte addresses
    // serve directly as offsets into it. Both ASSERTs must hold before the pointer is indexed.
    ASSERT_EQ(bits->get_sec_n_bytes(0), 8u << 20);
    const uint8_t* stored = bits->get_sec_base_address(0);
    // Blocks 0x20000 (holding the partition's start) and 0x22000 are read
    // whole; blocks no partition covers stay 0.
    for (size_t i = 0; i < content.size(); ++i)
        ASSERT_EQ(stored[0x20000 + i], content[i]) << i;
    EXPECT_EQ(stored[0x60000], 0);
    EXPECT_TRUE(e.get_pfl_request_flag());
    EXPECT_FALSE(e.get_qpfl_flag());
    EXPECT_EQ(e.get_child_operation_mask(0), unsigned(PGM_OP_EXAMINE)) << "the CFI child of flash 0";
    EXPECT_TRUE(e.get_child_option_address_flag(0));
    EXPECT_EQ(e.get_child_option_address(0), 0x7E0000u);
}

// A dual-die flash of two 32-Mbit dies, each with its own command state,
// holds the file's bytes in a partition of each die, and each die reads its
// status (as a program there leaves a status-register die). Each block's
// read-back first resets the die it reads: at the upper die's base, or for
// KELDA flash at the block itself, on a byte-wide bus as on a 16-bit one.
struct DIE_CASE {
    // Also becomes the suffix of the generated test name, so it must be unique and made of
    // letters, digits or underscores.
    const char* name;
    bool byte_bus;
    bool kelda;
};

const DIE_CASE DIE_CASES[] = {
    {"EightBit", true, false},
    {"SixteenBit", false, false},
    {"EightBitKelda", true, true},
    {"SixteenBitKelda", false, true},
};

class PflDualDie : public PflProgramming, public ::testing::WithParamInterface<DIE_CASE> {};

TEST_P(PflDualDie, ReadsBackEachDieAfterResettingIt)
{
    const DIE_CASE& c = GetParam();
    // A byte-wide chip answers one-byte ids, which no part lists.
    cfg_set_value("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "on");
    CfiParams p = tavio64();
    p.dual_die = true;
    // Sizes are for one die: 2^22 bytes is 4 MB, the same as 32 blocks of 128 KB. The two dies
    // together give the 8 MB asserted below.
    p.size_exponent = 22;
    p.regions = {{32, 128 * 1024}};
    if (c.byte_bus) {
        p.organisation = CfiParams::X8;
        p.interface_code = 2;
    }
    if (c.kelda) {
        p.command_set = 0x0200;
        p.device = 0x8881;
        p.buffer_exponent = 9;
    }
    // The loader's bus width has to follow the chip's organisation chosen above.
    auto node = add_loader(8, c.byte_bus ? PflLoaderNode::BUS_8 : PflLoaderNode::BUS_16, 23);
    auto chip = add_chip(*node, p, nullptr, "CFI_64Mb");
    ASSERT_EQ(chip->size_bytes(), 8u << 20);

    // The upper die begins at 0x400000, so both partitions lie 0x100000 into their die. A read
    // that reaches the wrong die lands on the other partition's bytes, which differ because the
    // generator's state x runs on from one partition to the next.
    constexpr uint64_t kLower = 0x100000, kUpper = 0x500000, kBytes = 0x4000;
    image.assign(8u << 20, 0xFF);
    uint32_t x = 7;
    for (uint64_t start : {kLower, kUpper}) {
        for (uint64_t a = start; a < start + kBytes; ++a) {
            x = x * 1103515245u + 12345u;
            // Takes bits 16 to 23, since the low bits of such a generator repeat after very few
            // steps.
            image[a] = uint8_t(x >> 16);
        }
        chip->set_bytes(start, std::vector<uint8_t>(image.begin() + start, image.begin() + start + kBytes));
        // 0x70, read status, at the partition's block (bus units).
        chip->write(start / (c.byte_bus ? 1 : 2), 0x70);
    }
    PGM_CHAIN_ELEMENT& e = *chain.back();
    auto* bits = new PGMIO_BITFIELD("flash.pof", 0);
    // The length is given in bits: 8 MB times 8 is 67,108,864, which fits an unsigned.
    bits->set_sec_data(0, image.data(), unsigned(image.size() * 8));
    e.set_bitfield(bits);
    // Clears the operation of child 0, leaving the two partition children added below to ask for
    // the verify.
    e.set_child_operation_mask(0, 0);
    for (uint64_t start : {kLower, kUpper}) {
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", PGM_OP_VERIFY, 0, true);
        e.set_child_range(child, start, kBytes);
    }

    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_TRUE(errors.empty()) << errors.front();
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Performing verification on device(s)"), infos.end())
        << "the read-back method";
}

INSTANTIATE_TEST_SUITE_P(Verify, PflDualDie, ::testing::ValuesIn(DIE_CASES),
                         [](const ::testing::TestParamInfo<DIE_CASE>& i) { return i.param.name; });

// The on-chip compare has no caller among the engine's steps: it is run on
// an algorithm of its own over the bench.
TEST_F(PflProgramming, OnChipCompareOfAGroupOfBlocks)
{
    // Both operations are in the mask because the same algorithm object is used for a verify
    // (second argument true) and later for a blank check (false).
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_VERIFY | PGM_OP_BLANK_CHECK);
    // The partition's two 8-KB blocks hold the file's bytes.
    chip->set_bytes(0x20000, std::vector<uint8_t>(image.begin() + 0x20000, image.begin() + 0x24000));
    auto pfl = algorithm();
    // init must succeed before the compare is called, and end(0) closes the object after the last
    // one.
    ASSERT_TRUE(pfl->init(0));
    EXPECT_EQ(pfl->on_chip_verify(0xFFFFFFFF, true), 1u);
    EXPECT_EQ(loader->compare_groups(), 1u) << "both blocks in one group";
    EXPECT_EQ(loader->compare_blocks(), 2u);
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Performing on-chip verification on device(s)"), infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Programming status: verify on flash device 1  (TVF64P30B) at device chain position 1 is "
                        "successful"),
              infos.end());

    // One wrong bit in the second block: that block is named, and with the
    // debug switch the word that differs.
    sink.clear();
    cfg_set_value("PGME_PFL_ON_CHIP_DEBUG", "on");
    chip->set_bytes(0x22010, {uint8_t(image[0x22010] ^ 0x40)});
    EXPECT_EQ(pfl->on_chip_verify(0xFFFFFFFF, true), 0u);
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Verify (Block 0x00022000-0x00024000) failure on device number 1"),
              errors.end());
    EXPECT_TRUE(debug_has("On chip verification fail: 2 blocks, status is 0x0001"));
    // The 16-bit word as the bus carries it, with the byte at the even address in the low half.
    const unsigned sent = image[0x22010] | (image[0x22011] << 8);
    const unsigned seen = (image[0x22010] ^ 0x40) | (image[0x22011] << 8);
    // The numbers before the values locate the word: block 1 of the group, counted from 0, is the
    // one at 0x22000, and byte offset 0x10 in it is word 8.
    EXPECT_TRUE(debug_has(VORDAN::fmt_sprintf("On chip debug: 1 : 8: 0x%08llX vs 0x%08llX", (unsigned long long)sent,
                                              (unsigned long long)seen)));
    cfg_set_value("PGME_PFL_ON_CHIP_DEBUG", "off");

    // Blank check: the written partition is not blank from its first block.
    sink.clear();
    EXPECT_EQ(pfl->on_chip_verify(0xFFFFFFFF, false), 0u);
    const std::vector<std::string> blank = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(blank.begin(), blank.end(),
                        "Blank-Check (Block 0x00020000-0x00022000) failure on device number 1"),
              blank.end());
    // Erases both blocks of the partition, so the same call that has just returned 0 now returns
    // 1.
    chip->set_bytes(0x20000, std::vector<uint8_t>(0x4000, 0xFF));
    sink.clear();
    EXPECT_EQ(pfl->on_chip_verify(0xFFFFFFFF, false), 1u);
    pfl->end(0);
}

// A bit that will not program passes the program step, whose status
// reports success, and fails the verify of either method at its address.
TEST_F(PflProgramming, ABitThatWillNotProgramFailsTheVerify)
{
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc);
        fresh_bench();
        cfg_set_user_ini_int_value(97, crc ? 0x100 : 0, false);
        auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        // Programming flash can only turn a 1 into a 0, so a bit stuck at 1 matters only where the
        // file wants 0. The loop moves on to the first byte with bit 0x40 clear; a file byte of
        // 0x25, for instance, would stay at 0x65.
        uint64_t at = kPartStart + 0x900;
        while (image[at] & 0x40)
            ++at;
        chip->stuck_bits[at] = 0x40;
        EXPECT_FALSE(engage());
        EXPECT_EQ(chip->byte_at(at), image[at] | 0x40);
        const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
        // Compares equal to end(): the program step must not have reported a failure, which leaves
        // the verify as the step that makes engage() return false.
        EXPECT_EQ(std::find(errors.begin(), errors.end(), "Program failure on device number 1"), errors.end());
        // Clearing the low 11 bits gives the start of the 0x800-byte CRC block; an address of
        // 0x20900, for example, gives the range 0x20800 to 0x21000.
        const uint64_t block = at & ~uint64_t(0x7FF);
        const std::string expected =
            crc ? VORDAN::fmt_sprintf("Verify (Block 0x%08X-0x%08X) failure on device number 1", unsigned(block),
                                      unsigned(block + 0x800))
                : VORDAN::fmt_sprintf("Verify (address 0x%08X)  failure on device number 1", unsigned(at));
        EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end()) << expected;
    }
    // The last pass leaves the CRC method selected, so the setting goes back to 0 for the tests
    // that expect the read-back.
    cfg_set_user_ini_int_value(97, 0, false);
}

} // namespace
} // namespace pfltest
