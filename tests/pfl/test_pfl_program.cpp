// Host-driven erase and programming of CFI flash behind a simulated
// parallel flash loader, end to end through engage: what the flash holds,
// the blocks it erased, the polls and pulses, and the messages.
#include "pfl_fixtures.h"

#include "sim_fpga.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace pfltest {
namespace {

// --- Host-driven erase and programming, end to end through engage.

TEST_F(PflProgramming, EraseAndProgramAStatusRegisterFlash)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    for (const char* line : {"Programming status: erasing flash device 1 (TVF64P30B) at device chain position 1",
                             "Programming status: block at address 0x00021000 is not aligned on flash block boundary",
                             "Programming status: erasing flash memory at byte address 0x00021000",
                             "Programming status: programming flash device 1 (TVF64P30B) at device chain position 1",
                             "Erasing CFI Flash configuration device(s)", "Programming device(s)"})
        EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << line;
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000}));
}

TEST_F(PflProgramming, EraseAndProgramAnAmdFlash)
{
    auto chip = bench_with(amd(24), "CFI_128Mb", 16u << 20);
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000}));
}

TEST_F(PflProgramming, AnEraseThatFailsOnceIsRepeated)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    chip->erase_failures = 1;
    EXPECT_TRUE(engage());
    EXPECT_TRUE(debug_has("erased twice"));
    expect_image(*chip);
}

TEST_F(PflProgramming, AProgramErrorIsReportedOnTheLastAttempt)
{
    cfg_set_value("PGM_PFL_PGM_N_RETRY", "3");
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    chip->program_error = true;
    EXPECT_FALSE(engage());
    EXPECT_EQ(count_of(ID_PROGRAM_FAILURE), 1u) << "Program failure, once";
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Program failure on device number 1"), errors.end());
    // Pulses: typical, maximum, then twice the maximum.
    EXPECT_TRUE(debug_has("programming block again with 800us pulse"));
    EXPECT_TRUE(debug_has("programming block again with 1600us pulse"));
}

TEST_F(PflProgramming, AFileLargerThanTheFlashIsRefusedBeforeAnyErase)
{
    cfg_set_value("PGM_PFL_DEFAULT_MODE", "on");
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = tavio64();
    auto chip = add_chip(*node, p, nullptr, "CFI_128Mb");
    give_file(16u << 20);
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "The attached Programmer Object File, CFI_128Mb, is larger than the CFI Flash device, CFI_64Mb"),
              errors.end());
    EXPECT_TRUE(chip->erased_blocks().empty());
}

TEST_F(PflProgramming, AFileForANewerLoaderIsRefused)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    chain.back()->get_bitfield()->set_sec_pfl_ip_version(0, 9);
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "continue - POF created for PFL version 9 but PFL IP is version 8 - failure on device number 1"),
              errors.end());
    EXPECT_TRUE(chip->erased_blocks().empty());
}

TEST_F(PflProgramming, ByteHelpers)
{
    const uint8_t data[] = {1, 2, 0xFF, 3, 0xFF, 0xFF};
    EXPECT_EQ(PGME_PFL_ALGORITHM::BytesNotOnes(data, 6), 4u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::BytesNotOnes(data + 4, 2), 0u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::BytesNotOnes(data, 0), 0u);
    const uint8_t other[] = {1, 2, 0xFF, 4};
    EXPECT_EQ(PGME_PFL_ALGORITHM::memcmpC(data, other, 4), 3u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::memcmpC(data + 4, uint8_t(0xFF), 2), 2u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::memcmpC(data, uint8_t(1), 6), 1u);
}

TEST_F(PflProgramming, AKeldaFlashIsProgrammedByItsOwnSequence)
{
    CfiParams p = tavio64();
    p.command_set = 0x0200;
    p.device = 0x8881;
    p.buffer_exponent = 9;
    auto chip = bench_with(p, "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    // 0x3000 bytes in 512-byte buffers of the KELDA program command.
    EXPECT_EQ(chip->program_cycles(), 0x3000u / 2);
    EXPECT_EQ(chip->command_count(0xE9), 0x3000u / 512);
    EXPECT_EQ(chip->command_count(0xE8), 0u);
}

// A sink over the fixture's that runs `action` once, when a posted text
// first holds `text`: a fault armed at a point of the run that the run
// itself announces.
class ARM_AT_MESSAGE : public MSG_SINK {
public:
    ARM_AT_MESSAGE(MSG_CAPTURE_SINK& inner, std::string text, std::function<void()> action)
        : m_inner(inner), m_text(std::move(text)), m_action(std::move(action))
    {
        msg_set_sink(this);
    }
    ~ARM_AT_MESSAGE() override { msg_set_sink(&m_inner); }
    void take(const MSG_RECORD& record) override
    {
        if (m_action && record.text.find(m_text) != std::string::npos) {
            m_action();
            m_action = nullptr;
        }
        m_inner.take(record);
    }

private:
    MSG_CAPTURE_SINK& m_inner;
    std::string m_text;
    std::function<void()> m_action;
};

// The status poll's first flush sends the block's whole write sequence.
// When the server loses it, the flash never saw a command and its status
// register still says ready without an error: the poll must not take that
// for the block's answer. The first FLASH COMMAND load of the program step
// is lost, so every later scan of the sequence lands in the ADDRESS
// register and nothing reaches the flash.
struct LOST_SEQUENCE_CASE {
    const char* name;
    uint16_t command_set;  // 1: buffered status-register programming; 0x0200: KELDA
    uint16_t device;
    uint8_t buffer_exponent;  // buffer bytes, log 2
    // Program cycles the flash saw: the block's later buffers that went
    // in the same flush as the lost one; none written again.
    unsigned cycles;
};
const LOST_SEQUENCE_CASE LOST_SEQUENCE_CASES[] = {
    // One poll for the whole erase block: its 191 later 64-byte buffers
    // shared the flush.
    {"StatusRegisterFlash", 1, 0x8817, 6, (0x3000 - 64) / 2},
    // A poll after every 512-byte buffer: the run stops at the first.
    {"KeldaFlash", 0x0200, 0x8881, 9, 0},
};

class PflLostWriteSequence : public PflProgramming, public ::testing::WithParamInterface<LOST_SEQUENCE_CASE> {};

TEST_P(PflLostWriteSequence, FailsTheRunAndLeavesTheBlockErased)
{
    const LOST_SEQUENCE_CASE& c = GetParam();
    CfiParams p = tavio64();
    p.command_set = c.command_set;
    p.device = c.device;
    p.buffer_exponent = c.buffer_exponent;
    auto chip = bench_with(p, "CFI_64Mb", 8u << 20);
    if (c.command_set != 1)
        cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    ARM_AT_MESSAGE arm(sink, "programming flash device 1", [this] {
        hub->fail_node_access({0, PflLoaderNode::INSTR_FLASH_COMMAND, 1, 1});
    });
    EXPECT_FALSE(engage());
    EXPECT_EQ(hub->failed_node_accesses(), 1u);
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Device not responding"), 1)
        << "the lost flush, posted once";
    EXPECT_EQ(count_of(ID_OPERATION_SUCCEEDED), 0u);
    // The lost buffer's bytes are erased, not written, and nothing is
    // erased or written again after the failure.
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000}));
    EXPECT_EQ(chip->program_cycles(), c.cycles);
    for (uint64_t a = kPartStart; a < kPartStart + (1u << c.buffer_exponent); ++a)
        ASSERT_EQ(chip->byte_at(a), 0xFF) << std::hex << a;
    EXPECT_EQ(chip->byte_at(0x50000), 0x12);
}

INSTANTIATE_TEST_SUITE_P(StatusPoll, PflLostWriteSequence, ::testing::ValuesIn(LOST_SEQUENCE_CASES),
                         [](const ::testing::TestParamInfo<LOST_SEQUENCE_CASE>& i) { return i.param.name; });

// The waits before the polls of the two attempts (the recorder merges the
// five 10-ms waits of a set-1 poll into one).
struct POLL_CASE {
    const char* name;
    int set;
    uint64_t first_wait_us;
    uint64_t second_wait_us;
    unsigned polls;
    bool message;
};
const POLL_CASE POLL_CASES[] = {
    // 99 polls 10 ms apart, then 99 polls 50 ms apart; command set 1 posts
    // nothing for a time-out.
    {"StatusRegisterFlash", 1, 10000, 50000, 99, false},
    // 10 polls 150 ms apart, then 10 polls 500 ms apart; the second attempt
    // reports.
    {"AmdFlash", 2, 150000, 500000, 10, true},
};

class PflPollBudget : public PflProgramming, public ::testing::WithParamInterface<POLL_CASE> {};

TEST_P(PflPollBudget, ABusyEraseUsesTheWholeBudgetTwice)
{
    const POLL_CASE& c = GetParam();
    auto chip = c.set == 1 ? bench_with(tavio64(), "CFI_64Mb", 8u << 20)
                           : bench_with(amd(24), "CFI_128Mb", 16u << 20);
    chip->erase_us = 100000000;
    taps[0]->set_recording(true);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(debug_has("erased twice"));
    unsigned first = 0, second = 0;
    for (const sim::TapEvent& e : taps[0]->events()) {
        first += e.kind == sim::TapEvent::Kind::Wait && e.value == c.first_wait_us;
        second += e.kind == sim::TapEvent::Kind::Wait && e.value == c.second_wait_us;
    }
    EXPECT_EQ(first, c.polls);
    EXPECT_EQ(second, c.polls);
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_EQ(std::find(errors.begin(), errors.end(), "Erase failure on device number 1") != errors.end(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Erase, PflPollBudget, ::testing::ValuesIn(POLL_CASES),
                         [](const ::testing::TestParamInfo<POLL_CASE>& info) { return info.param.name; });

TEST_F(PflProgramming, TwoFlashesBehindOneLoaderEachGetTheirImage)
{
    std::shared_ptr<CfiFlash> first, second;
    two_flash_loader(&first, &second);
    PGM_CHAIN_ELEMENT& e = *chain.back();
    e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("CFI_64Mb", nullptr));
    e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("CFI_128Mb", nullptr));
    std::vector<uint8_t> one(8u << 20, 0xFF), two(16u << 20, 0xFF);
    for (unsigned i = 0; i < 0x800; ++i) {
        one[0x10000 + i] = uint8_t(i);
        two[0x40000 + i] = uint8_t(~i);
    }
    auto* bits = new PGMIO_BITFIELD("flash.pof", 0);
    bits->set_sec_data(0, one.data(), unsigned(one.size() * 8));
    bits->set_sec_data(1, two.data(), unsigned(two.size() * 8));
    e.set_bitfield(bits);
    const uint64_t starts[2] = {0x10000, 0x40000};
    for (unsigned f = 0; f < 2; ++f) {
        e.set_child_flash_index(e.add_child(PGM_POF_BLOCK_PARTITION, "CFI", 0, 0, true), f);
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "page", PGM_OP_PROGRAM | PGM_OP_VERIFY, 0, true);
        e.set_child_flash_index(child, f);
        e.set_child_range(child, starts[f], 0x800);
    }
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    for (unsigned i = 0; i < 0x800; ++i) {
        ASSERT_EQ(first->byte_at(0x10000 + i), uint8_t(i));
        ASSERT_EQ(second->byte_at(0x40000 + i), uint8_t(~i));
    }
    EXPECT_EQ(first->byte_at(0x40000), 0xFF);
    EXPECT_EQ(second->byte_at(0x10000), 0xFF);
}

// A word program that fails once is written again with the longer pulse
// and the flash ends up holding the image.
TEST_F(PflProgramming, AProgramErrorOnceIsRepeatedWithALongerPulse)
{
    cfg_set_value("PGM_FLASH_USE_WORD_PGM_MODE", "on");
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    chip->program_failures = 1;
    EXPECT_TRUE(engage());
    cfg_clear_value("PGM_FLASH_USE_WORD_PGM_MODE");
    EXPECT_TRUE(debug_has("programming block again with 200us pulse"));
    EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty());
    expect_image(*chip);
}

// Buffered programming polls the status once, after the erase block's last
// buffer, and the chip's error bit holds since the last poll: a failure of
// the block's first buffer shows only there. The repeat writes every buffer
// the poll covered, so the flash holds the image without a verify.
TEST_F(PflProgramming, AFailedEarlyBufferIsWrittenAgainWithTheBlock)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    chip->program_failures = 1;
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    EXPECT_TRUE(debug_has("programming block again with 800us pulse"));
    EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty());
    expect_image(*chip);
    const unsigned buffers = unsigned(kPartBytes / 64);
    EXPECT_EQ(chip->command_count(0xE8), 2 * buffers) << "each buffer of the block written twice";
}

// When a partition that is not selected follows the selected one inside
// the same erase block, the block's last data buffer is never written, so
// the poll that answers for the selected partition's buffers comes after
// the block loop. A failure once is repeated there; one that persists
// fails the pass with the program failure.
TEST_F(PflProgramming, BuffersBeforeAnUnselectedPartitionInTheirBlockAreStillPolled)
{
    constexpr uint64_t kOtherStart = kPartStart + kPartBytes, kOtherBytes = 0x1000;
    for (bool persists : {false, true}) {
        SCOPED_TRACE(persists);
        fresh_bench();
        cfg_set_value("PGM_PFL_PGM_N_RETRY", "3");
        auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
        for (uint64_t a = kOtherStart; a < kOtherStart + kOtherBytes; ++a)
            image[a] = uint8_t(a * 7);
        PGM_CHAIN_ELEMENT& e = *chain.back();
        e.get_bitfield()->set_sec_data(0, image.data(), unsigned(image.size() * 8));
        const unsigned other = e.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", 0, 0, true);
        e.set_child_range(other, kOtherStart, kOtherBytes);
        if (persists)
            chip->program_error = true;
        else
            chip->program_failures = 1;

        EXPECT_EQ(engage(), !persists);
        EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
        EXPECT_TRUE(debug_has("programming block again with 800us pulse"));
        const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
        if (persists) {
            EXPECT_EQ(count_of(ID_PROGRAM_FAILURE), 1u);
            EXPECT_NE(std::find(errors.begin(), errors.end(), "Program failure on device number 1"), errors.end());
            EXPECT_TRUE(debug_has("programming block again with 1600us pulse"));
            continue;
        }
        EXPECT_TRUE(errors.empty());
        expect_image(*chip);
        EXPECT_EQ(chip->command_count(0xE8), 2 * unsigned(kPartBytes / 64)) << "each buffer written twice";
        for (uint64_t a = kOtherStart; a < kOtherStart + kOtherBytes; ++a)
            ASSERT_EQ(chip->byte_at(a), 0xFF) << std::hex << a << ": the unselected partition stays erased";
    }
}

// A POF file from tools/ with the images of two flashes becomes a
// parallel-loader element: engage erases, programs and verifies each
// flash's partition, the rest of each flash untouched.
TEST_F(PflProgramming, ProgramsTwoFlashesFromAPofFile)
{
    std::shared_ptr<CfiFlash> first, second;
    two_flash_loader(&first, &second);
    first->set_bytes(0x20000, std::vector<uint8_t>(0x20000, 0x00));
    first->set_bytes(0x50000, {0x12});
    second->set_bytes(0x3000, {0x34});
    PGM_CHAIN_ELEMENT& e = *chain.back();
    e.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    e.set_file_path(FIO_PATH(std::string(PGM_PFL_FIXTURE_DIR) + "/two_flashes.pof"));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&e, false, nullptr, true, PGMIO_CONFIG_SCHEME(0), false, false,
                                                        false));
    EXPECT_TRUE(e.is_pfl());
    ASSERT_EQ(e.get_n_sec_devices(), 2u);
    EXPECT_EQ(e.get_sec_device(1)->get_name(), "CFI_128Mb");
    EXPECT_EQ(e.get_bitfield()->get_sec_pfl_ip_version(0), 8u);
    EXPECT_EQ(e.get_bitfield()->get_sec_n_bytes(1), 16u << 20) << "padded to the flash";
    EXPECT_EQ(e.get_bitfield()->get_sec_base_address(0)[0x20FFF], 0xFF) << "blank outside the partitions";
    ASSERT_EQ(e.get_n_children(), 4u);
    EXPECT_EQ(e.get_child_user_display_name(3), "page_1_0");
    EXPECT_EQ(e.get_child_option_address(3), 0x7E0000u);
    EXPECT_EQ(e.get_operation_mask(), 0u);

    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    const std::vector<uint8_t> one = sim::example_bitstream(0x30000, 5), two = sim::example_bitstream(0x2000, 6);
    for (uint64_t a = 0x21000; a < 0x24000; ++a)
        ASSERT_EQ(first->byte_at(a), one[a]) << std::hex << a;
    for (uint64_t a = 0x1000; a < 0x1800; ++a)
        ASSERT_EQ(second->byte_at(a), two[a]) << std::hex << a;
    EXPECT_EQ(first->byte_at(0x20000), 0xFF) << "the partition's erase block";
    EXPECT_EQ(first->byte_at(0x50000), 0x12);
    EXPECT_EQ(second->byte_at(0x0FFF), 0xFF);
    EXPECT_EQ(second->byte_at(0x3000), 0xFF) << "the partition's erase block";
    EXPECT_EQ(second->byte_at(0x20000), 0xFF);
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Programming status: verify on flash device 2 (AMX128S) at device chain position 1 is "
                        "successful"),
              infos.end());
}

} // namespace
} // namespace pfltest
