// KEDRA flash configuration devices over JTAG (the algorithm the engine
// takes with "PGME_REVERT_KEDRA_ALGO" on): engage over simulated KEDRA
// arrays, then what they hold, what each TAP lived through and what was
// posted.
#include "engine_bench.h"
#include "kedra_fixture.h"

#include "pgm_chain_element.h"
#include "pgme_brell_kedra_algorithm.h"
#include "pgme_kedra_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_cable.h"
#include "sim_kedra.h"
#include "sim_tap.h"

#include <algorithm>
#include <random>

namespace {

using enginetest::EngineBench;

using kedratest::DONE_BYTE;
using kedratest::DONE_MASK;
using kedratest::kedra_file;

class Kedra : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
        cfg_set_value("PGME_REVERT_KEDRA_ALGO", "on");
    }
    void TearDown() override
    {
        cfg_clear_value("PGME_REVERT_KEDRA_ALGO");
        EngineBench::TearDown();
    }

    std::shared_ptr<sim::KedraDevice> add_kedra(const char* part, unsigned op_mask)
    {
        sim::Tap& tap = add_part(part, op_mask);
        auto device = std::make_shared<sim::KedraDevice>(tap.desc());
        tap.attach(device);
        return device;
    }

    void give(const std::vector<uint8_t>& bytes) { kedratest::give(chain.back(), bytes); }

    static std::vector<uint8_t> held(const sim::KedraDevice& d) { return kedratest::held(d); }
};

// Two sizes side by side: erase, program and verify leave each holding its
// file with the done bit programmed, the one that asks for it configuring;
// a second run examines both back to their files.
TEST_F(Kedra, ProgramsTwoSizesAndExaminesThem)
{
    const unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
    auto small = add_kedra("KEDRA1", WORK);
    const std::vector<uint8_t> small_file = kedra_file(1, 131072);
    give(small_file);
    auto large = add_kedra("KEDRA4", WORK);
    const std::vector<uint8_t> large_file = kedra_file(2, 524288);
    give(large_file);
    chain.back()->set_initiate_configuration_option(true);
    small->set_word(40000, 0);
    large->set_word(200000, 0);

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    std::vector<uint8_t> expected = small_file;
    expected[DONE_BYTE] &= uint8_t(~DONE_MASK);
    EXPECT_TRUE(held(*small) == expected);
    expected = large_file;
    expected[DONE_BYTE] &= uint8_t(~DONE_MASK);
    EXPECT_TRUE(held(*large) == expected);
    EXPECT_TRUE(large->configuring());
    EXPECT_FALSE(large->in_isp());
    EXPECT_EQ(small->words_ignored() + large->words_ignored(), 0u);
    EXPECT_TRUE(posted("Device 1 silicon ID is 0x1201"));
    EXPECT_TRUE(posted("Erasing LORIX4/8/16 configuration device(s)"));

    for (PGM_CHAIN_ELEMENT* e : chain)
        e->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<uint8_t>& file = i == 0 ? small_file : large_file;
        const PGMIO_BITFIELD* read = chain[i]->get_bitfield();
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->get_n_bytes(), file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), read->get_base_address())) << i;
    }
}

class KedraSteps : public Kedra {
protected:
    std::unique_ptr<PGME_KEDRA_ALGORITHM> algorithm()
    {
        if (!shifter)
            connect();
        return std::make_unique<PGME_KEDRA_ALGORITHM>(&programmer, shifter.get(), programmer.get_chain_id());
    }
};

// Without a completed program, end writes no done word and starts nothing:
// it only closes the devices.
TEST_F(KedraSteps, EndWithoutProgramWritesNoDoneWord)
{
    auto device = add_kedra("KEDRA1", PGM_OP_VERIFY);
    give(kedra_file(1, 131072));
    chain.back()->set_initiate_configuration_option(true);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    EXPECT_TRUE(alg->end(DEFAULT_STATE));
    EXPECT_FALSE(device->done_programmed());
    EXPECT_FALSE(device->configuring());
    EXPECT_FALSE(device->in_isp());
    EXPECT_TRUE(free_for_others(0, opcode("KEDRA1", DEVDB_INSTR_READ)));
}

// A step that fails closes the devices; end after it has nothing left to
// finish or to leave: it fails, posts nothing and sends nothing to the
// cable (no done word, no ISP exit on devices it no longer holds). Two
// devices, so that end's look-up of the opens finds more active elements
// than it holds opens.
class KedraEndAfterFailure : public KedraSteps, public ::testing::WithParamInterface<unsigned> {};

TEST_P(KedraEndAfterFailure, SendsNothing)
{
    const unsigned step = GetParam();
    auto device = add_kedra("KEDRA1", step);
    give(kedra_file(1, 131072));
    auto second = add_kedra("KEDRA1", step);
    give(kedra_file(2, 131072));
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    if (step == PGM_OP_PROGRAM) {
        device->set_failure_status(true);
        EXPECT_EQ(alg->program(DEFAULT_STATE), 0u);
        device->set_failure_status(false);
    } else {
        // An erased array differs from the file.
        EXPECT_EQ(alg->verify(DEFAULT_STATE), 0u);
    }
    expect_end_touches_nothing(*alg);
    EXPECT_FALSE(device->done_programmed());
    EXPECT_FALSE(second->done_programmed());
    EXPECT_TRUE(free_for_others(0, opcode("KEDRA1", DEVDB_INSTR_READ)));
    EXPECT_TRUE(free_for_others(1, opcode("KEDRA1", DEVDB_INSTR_READ)));
}

INSTANTIATE_TEST_SUITE_P(Steps, KedraEndAfterFailure, ::testing::Values(PGM_OP_PROGRAM, PGM_OP_VERIFY));

// A sector that never finishes: the erase reads its status 100 times and
// fails without a message; below the boot limit of a file without boot
// data the poll is followed by leaving and entering ISP again, which
// decides instead.
class KedraStuckSector : public KedraSteps, public ::testing::WithParamInterface<bool> {};

TEST_P(KedraStuckSector, FailsOrReentersIsp)
{
    const bool boot_data = GetParam();
    auto device = add_kedra("KEDRA1", PGM_OP_ERASE | PGM_OP_PROGRAM);
    std::vector<uint8_t> file = kedra_file(3, 131072);
    if (!boot_data)
        std::fill(file.begin(), file.begin() + 0x10000, 0xFF);
    give(file);
    device->set_stuck_sector(0);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    const uint64_t reads = cable->stats().dr_scans;
    const size_t before = sink.records().size();
    EXPECT_EQ(alg->erase(DEFAULT_STATE), !boot_data);
    EXPECT_GE(cable->stats().dr_scans - reads, 100u);
    // The erase announcement only.
    EXPECT_EQ(sink.records().size(), before + 1) << ::testing::PrintToString(posted_texts());
}

INSTANTIATE_TEST_SUITE_P(BootData, KedraStuckSector, ::testing::Bool());

// A KEDRA element from its Programmer Object File (tools/pgm_make_pof):
// programmed and verified, the array holds the file with its done bit
// programmed.
TEST_F(KedraSteps, ProgramsFromItsFile)
{
    auto device = add_kedra("KEDRA1", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    chain.back()->set_file_path(FIO_PATH(std::string(PGM_CPLD_FIXTURE_DIR) + "/kedra1.pof"));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain.back(), true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                        false, false, false))
        << ::testing::PrintToString(posted_texts());
    const PGMIO_BITFIELD* data = chain.back()->get_bitfield();
    ASSERT_EQ(data->get_n_bytes(), 131072u);
    EXPECT_TRUE(data->get_base_address()[DONE_BYTE] & DONE_MASK);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    std::vector<uint8_t> expected(data->get_base_address(), data->get_base_address() + 131072);
    expected[DONE_BYTE] &= uint8_t(~DONE_MASK);
    EXPECT_TRUE(held(*device) == expected);
}

// Fixed waits, asked for by the cable's feature bit 0x400 or by a cable
// whose name begins "USB-Vexlink": every word is a data load and a 200 µs
// wait, no repeated scan; other cables poll and wait for nothing. Either
// way the array ends up holding the file.
using kedratest::WaitCase;

class KedraWaits : public KedraSteps, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(KedraWaits, FixedWaitsProgramWordByWord)
{
    cable = kedratest::wait_case_cable(*bench, GetParam());
    auto device = add_kedra("KEDRA1", PGM_OP_PROGRAM);
    const std::vector<uint8_t> file = kedra_file(5, 131072);
    give(file);
    // A word takes longer than a scan: only the waits keep words from
    // arriving while the device is busy.
    if (GetParam().fixed)
        device->set_word_time_us(150);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    const uint64_t waited = cable->stats().wait_us;
    ASSERT_EQ(alg->program(DEFAULT_STATE), 1u);
    // Three of every four blocks hold data: 24 blocks of 2,048 words.
    if (GetParam().fixed)
        EXPECT_GE(cable->stats().wait_us - waited, 24u * 2048 * 200);
    else // the waits of ISP entry and exit only
        EXPECT_LT(cable->stats().wait_us - waited, 24u * 2048 * 10);
    EXPECT_EQ(device->words_ignored(), 0u);
    for (size_t w : {size_t(0), size_t(5000), size_t(65535)})
        EXPECT_EQ(device->word(w), uint16_t(file[2 * w] | (file[2 * w + 1] << 8))) << w;
}

INSTANTIATE_TEST_SUITE_P(Cables, KedraWaits, kedratest::wait_cases());

// A device that needs longer per word than a scan takes: the server repeats
// each word's scan until the status reads ready, so no word is lost.
TEST_F(KedraSteps, PollingRepeatsWhileTheDeviceIsBusy)
{
    auto device = add_kedra("KEDRA1", PGM_OP_PROGRAM);
    const std::vector<uint8_t> file = kedra_file(6, 131072);
    give(file);
    device->set_word_time_us(20);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    const uint64_t scans = cable->stats().dr_scans;
    ASSERT_EQ(alg->program(DEFAULT_STATE), 1u);
    EXPECT_GT(cable->stats().dr_scans - scans, 24u * 2049 * 2);
    EXPECT_EQ(device->words_ignored(), 0u);
    for (size_t w : {size_t(1), size_t(7000), size_t(65534)})
        EXPECT_EQ(device->word(w), uint16_t(file[2 * w] | (file[2 * w + 1] << 8))) << w;
}

// A failure status while programming fails program; end then writes no
// done word.
TEST_F(KedraSteps, FailureStatusFailsProgram)
{
    auto device = add_kedra("KEDRA1", PGM_OP_PROGRAM);
    give(kedra_file(4, 131072));
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    device->set_failure_status(true);
    EXPECT_EQ(alg->program(DEFAULT_STATE), 0u);
    EXPECT_FALSE(alg->is_programmed());
    EXPECT_FALSE(device->in_isp() && device->done_programmed());
}

// A KEDRA examines alone: asked to examine and verify in one run, the chain
// is refused before any scan, and the user is told why; examine alone reads
// the device.
TEST_F(Kedra, ExamineWithAnotherOperationIsRefusedAloud)
{
    auto dev = add_kedra("KEDRA1", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    const std::vector<uint8_t> file = kedra_file(1, 131072);
    give(file);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const std::vector<uint8_t> programmed = held(*dev);

    const struct {
        unsigned mask;
        bool accepted;
    } CASES[] = {
        {PGM_OP_EXAMINE | PGM_OP_VERIFY, false},
        {PGM_OP_EXAMINE | PGM_OP_PROGRAM, false},
        {PGM_OP_EXAMINE, true},
    };
    for (const auto& c : CASES) {
        sink.clear();
        chain[0]->set_operation_mask(c.mask);
        EXPECT_EQ(engage(), c.accepted) << c.mask;
        EXPECT_EQ(posted("The selected device is not supported in the selected programming mode or for the requested "
                         "operation. Select a device that supports the selected operation or select an operation the "
                         "device supports."),
                  !c.accepted)
            << c.mask << ::testing::PrintToString(posted_texts());
        EXPECT_TRUE(held(*dev) == programmed) << c.mask;
    }
}

// With "kedra_skip_bottom_boot_during_program" on, the boot area below word
// 32,768 is never written: a 4 Mbit device gets blocks 16 to 127 only.
TEST_F(KedraSteps, SkipBottomBootLeavesTheBootAreaErased)
{
    cfg_set_value("kedra_skip_bottom_boot_during_program", "on");
    auto device = add_kedra("KEDRA4", PGM_OP_PROGRAM);
    const std::vector<uint8_t> file = kedra_file(7, 524288);
    give(file);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    const unsigned programmed = alg->program(DEFAULT_STATE);
    cfg_clear_value("kedra_skip_bottom_boot_during_program");
    ASSERT_EQ(programmed, 1u);
    std::vector<uint8_t> expected = file;
    std::fill(expected.begin(), expected.begin() + 2 * 32768, 0xFF);
    EXPECT_TRUE(held(*device) == expected);
}

// The whole-chain algorithm's block read: 2,048 complete data scans as one
// raw sequence of 2,048 x (18 + 5) clocks. The TAP sees the reset of the
// chain open, then 2,048 scans of 18 bits, each from and back to
// Run-Test/Idle; every capture is the scanned register's first 18 bits.
TEST_F(KedraSteps, RepeatedDataScansAreOneRawSequence)
{
    sim::Tap& tap = add_part("KEDRA1", PGM_OP_PROGRAM);
    tap.attach(std::make_shared<sim::KedraDevice>(tap.desc()));
    connect();
    PGME_BRELL_KEDRA_ALGORITHM brell(&programmer, shifter.get(), programmer.get_chain_id());
    tap.set_recording(true);
    ASSERT_TRUE(brell.open_chain()) << ::testing::PrintToString(posted_texts());
    ASSERT_TRUE(brell.run_test_idle(1));
    const uint64_t tck = cable->stats().tck;
    std::vector<PGM_BIT_ARRAY> none;
    ASSERT_TRUE(brell.send_repeated_jtag_data(18, 1, none));
    const uint64_t before = cable->stats().tck;
    std::vector<PGM_BIT_ARRAY> captures;
    ASSERT_TRUE(brell.send_repeated_jtag_data(18, 2048, captures));
    // The reset, the way from Test-Logic-Reset into Run-Test/Idle and its
    // clock went out with the first sequence.
    EXPECT_EQ(before - tck, 5u + 2 + 23);
    EXPECT_EQ(cable->stats().tck - before, 47104u);
    ASSERT_EQ(captures.size(), 2048u);
    // After the reset the IDCODE register is in force.
    for (const PGM_BIT_ARRAY& c : captures)
        ASSERT_EQ(c.get_data_in_dword(0, 18), 0x0100A0DDu & 0x3FFFF);
    // The server's own check of the chain at the open comes first.
    const std::vector<sim::TapEvent>& events = tap.events();
    auto reset = std::find_if(events.begin(), events.end(),
                              [](const sim::TapEvent& e) { return e.kind == sim::TapEvent::Kind::Reset; });
    ASSERT_NE(reset, events.end()) << sim::format_events(events);
    std::vector<sim::TapEvent> expected{{sim::TapEvent::Kind::Reset, 0, 0}, {sim::TapEvent::Kind::Idle, 1, 0}};
    const uint32_t idcode = opcode("KEDRA1", DEVDB_INSTR_IDCODE);
    expected.insert(expected.end(), 1 + 2048, sim::TapEvent{sim::TapEvent::Kind::DataScan, 18, idcode});
    EXPECT_TRUE(std::vector<sim::TapEvent>(reset, events.end()) == expected)
        << sim::format_events(std::vector<sim::TapEvent>(reset, reset + std::min<long>(8, events.end() - reset)));
    brell.unlock_chain();
    EXPECT_TRUE(free_for_others(0, opcode("KEDRA1", DEVDB_INSTR_READ)));
}

// With "erase_blocks" a sector whose data are all 0xFF is not erased on that
// device; a device that skipped one sector is back for the next. Without
// the switch every sector of every device is erased.
class KedraEraseBlocks : public KedraSteps, public ::testing::WithParamInterface<bool> {};

TEST_P(KedraEraseBlocks, SkipsOnlyTheUnusedSectors)
{
    const bool erase_blocks = GetParam();
    if (erase_blocks)
        cfg_set_value("erase_blocks", "on");
    auto sparse = add_kedra("KEDRA1", PGM_OP_ERASE);
    std::vector<uint8_t> file = kedra_file(8, 131072);
    std::fill(file.begin(), file.begin() + 0x10000, 0xFF);
    give(file);
    auto full = add_kedra("KEDRA1", PGM_OP_ERASE);
    give(kedra_file(9, 131072));
    for (auto* d : {sparse.get(), full.get()})
        for (size_t w : {size_t(100), size_t(40000)})
            d->set_word(w, 0);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    const bool erased = alg->erase(DEFAULT_STATE);
    cfg_clear_value("erase_blocks");
    ASSERT_TRUE(erased) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(sparse->word(100), erase_blocks ? 0 : 0xFFFF);
    EXPECT_EQ(sparse->word(40000), 0xFFFF);
    EXPECT_EQ(full->word(100), 0xFFFF);
    EXPECT_EQ(full->word(40000), 0xFFFF);
}

INSTANTIATE_TEST_SUITE_P(Switch, KedraEraseBlocks, ::testing::Bool());

} // namespace
