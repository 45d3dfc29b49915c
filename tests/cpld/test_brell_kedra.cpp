// KEDRA flash configuration devices through the whole-chain algorithm the
// engine takes by default: plain KEDRA devices in the first sweep, KEDRA
// behind a BRELL controller in the second, every scan built across the
// whole chain. Engage over simulated arrays, then what they hold, what each
// TAP lived through and what was posted.
#include "engine_bench.h"
#include "kedra_fixture.h"

#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_brell_kedra_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_brell_controller.h"
#include "sim_cable.h"
#include "sim_kedra.h"
#include "sim_tap.h"
#include "tapx_client_sim.h"

#include <algorithm>
#include <functional>
#include <random>
#include <string>

namespace {

using enginetest::EngineBench;
using Kind = sim::TapEvent::Kind;

using kedratest::DONE_BYTE;
using kedratest::DONE_MASK;
using kedratest::kedra_file;

constexpr unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

// A large device's file kept quick: the same pattern in the first 64 KiB,
// around the done word and in the last block, 0xFF elsewhere.
std::vector<uint8_t> sparse_file(unsigned seed, size_t bytes)
{
    std::vector<uint8_t> data = kedra_file(seed, bytes), out(bytes, 0xFF);
    for (size_t from : {size_t(0), size_t(0x10000), bytes - 4096})
        std::copy(data.begin() + long(from), data.begin() + long(from + (from == 0 ? 0x10000 : 4096)),
                  out.begin() + long(from));
    return out;
}

std::vector<uint8_t> programmed_image(std::vector<uint8_t> file)
{
    file[DONE_BYTE] &= uint8_t(~DONE_MASK);
    return file;
}

using enginetest::g_on_progress;

// A KEDRA opcode by role (the virtual instructions carry the same ones).
uint32_t isp(unsigned role)
{
    const PGM_BIT_ARRAY* bits = PGM_DEVICE_INDEX::lookup_device("KEDRA1", nullptr)->get_jtag_info()->instr(role);
    return bits ? bits->get_data_in_dword(0, 32) : 0;
}

class BrellKedra : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
    }
    void TearDown() override
    {
        programmer.set_user_stop(false);
        EngineBench::TearDown();
    }

    // A KEDRA on the chain: a plain one as its own TAP, a LORIXE one behind
    // a BRELL controller; `edit` may change the description first (knobs
    // for wrong ids and hub words).
    template <class EDIT>
    std::shared_ptr<sim::KedraDevice> add_kedra(const char* part, unsigned op_mask, EDIT edit,
                                                const char* hardware = nullptr)
    {
        sim::DeviceDesc desc = tapx_sim_part_desc(hardware ? hardware : part);
        edit(desc);
        sim::Tap& tap = cable->add_device(desc);
        add_element(part, op_mask);
        taps.push_back(&tap);
        return sim::attach_kedra(tap, desc);
    }
    std::shared_ptr<sim::KedraDevice> add_kedra(const char* part, unsigned op_mask)
    {
        return add_kedra(part, op_mask, [](sim::DeviceDesc&) {});
    }

    void give(const std::vector<uint8_t>& bytes) { kedratest::give(chain.back(), bytes); }

    std::unique_ptr<PGME_BRELL_KEDRA_ALGORITHM> algorithm()
    {
        if (!shifter)
            connect();
        return std::make_unique<PGME_BRELL_KEDRA_ALGORITHM>(&programmer, shifter.get(), programmer.get_chain_id());
    }

    static std::vector<uint8_t> held(const sim::KedraDevice& d) { return kedratest::held(d); }

    std::vector<sim::Tap*> taps;
};

// [KEDRA 16 Mbit, BRELL controller with a 4-Mbit KEDRA, TORVIL240]: erase,
// program and verify in both sweeps leave each array holding its file with
// the done bit programmed, the one that asks for it configuring; a second
// run examines both back to their files.
TEST_F(BrellKedra, ProgramsBothKindsAndExaminesThem)
{
    auto plain = add_kedra("KEDRA16", WORK);
    const std::vector<uint8_t> plain_file = sparse_file(1, 2097152);
    give(plain_file);
    auto behind = add_kedra("LORIXE4", WORK);
    const std::vector<uint8_t> behind_file = sparse_file(2, 524288);
    give(behind_file);
    chain.back()->set_initiate_configuration_option(true);
    add_part("TORVIL240", 0);
    plain->set_word(40000, 0);
    behind->set_word(200000, 0);

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(internal_errors().size(), 0u);
    EXPECT_TRUE(held(*plain) == programmed_image(plain_file));
    EXPECT_TRUE(held(*behind) == programmed_image(behind_file));
    EXPECT_FALSE(plain->configuring());
    EXPECT_TRUE(behind->configuring());
    EXPECT_FALSE(plain->in_isp() || behind->in_isp());
    EXPECT_EQ(plain->words_ignored() + behind->words_ignored() + behind->words_refused(), 0u);
    EXPECT_TRUE(posted("Device 1 contains JTAG ID code 0x0100A0DD"));
    EXPECT_TRUE(posted("Device 2 contains JTAG ID code 0x020A40DD"));
    EXPECT_TRUE(posted("Device 2 silicon ID is 0x1204"));
    EXPECT_TRUE(posted("Erasing LORIX(4|8|16)/LORIXE(4|8|16) configuration device(s)"));

    for (size_t i = 0; i < 2; ++i)
        chain[i]->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<uint8_t>& file = i == 0 ? plain_file : behind_file;
        const PGMIO_BITFIELD* read = chain[i]->get_bitfield();
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->get_n_bytes(), file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), read->get_base_address())) << i;
    }
}


sim::BrellController* controller_of(sim::Tap& tap)
{
    return tap.model<sim::BrellController>();
}

// One instruction for both kinds: the device behind the controller gets
// USER1, the 11-bit virtual instruction and USER0 while the plain one stands
// in BYPASS, then the plain one its own opcode in the same final
// instruction scan; an idle request of 1 gives 16 clocks after the virtual
// instruction and after the final scan.
TEST_F(BrellKedra, InstructionReachesBothKindsInOneFinalScan)
{
    add_kedra("KEDRA1", PGM_OP_PROGRAM);
    add_kedra("LORIXE1", PGM_OP_PROGRAM);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE)) << ::testing::PrintToString(posted_texts());
    EXPECT_FALSE(alg->is_brell_kedra(0));
    EXPECT_TRUE(alg->is_brell_kedra(1));
    ASSERT_TRUE(alg->set_active_device(DEFAULT_STATE, DEFAULT_STATE, true));
    for (sim::Tap* t : taps)
        t->set_recording(true);
    ASSERT_TRUE(alg->load_instruction(DEVDB_INSTR_ADDRESS, 1));
    // The scans are queued: a raw sequence sends them.
    std::vector<PGM_BIT_ARRAY> captures;
    ASSERT_TRUE(alg->send_repeated_jtag_data(2, 1, captures));
    const unsigned address = isp(DEVDB_INSTR_ADDRESS);
    EXPECT_EQ(sim::format_events(taps[1]->events()), "IR 14; DR 12 @14; IDLE 16; IR 12; IDLE 16; DR 2 @12");
    EXPECT_EQ(sim::format_events(taps[0]->events()), "IR 1023; DR 12 @1023; IDLE 16; IR " + std::to_string(address) +
                                                         "; IDLE 16; DR 2 @" + std::to_string(address));
    EXPECT_EQ(controller_of(*taps[1])->vir(), 0x400u | address);
    alg->unlock_chain();
}

// A sector erase behind the controller: ISP in program mode, the erase
// register, the set-up (43) and the erase register again; after each
// sector's poll ISP is left and entered again. Each sector is erased once.
TEST_F(BrellKedra, SectorEraseBehindTheControllerIsSetUpAndReentersIsp)
{
    auto device = add_kedra("LORIXE1", PGM_OP_ERASE);
    give(kedra_file(3, 131072));
    device->set_word(0, 0);
    device->set_word(40000, 0);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE)) << ::testing::PrintToString(posted_texts());
    alg->m_brell_pass = true;
    sim::BrellController* controller = controller_of(*taps[0]);
    controller->clear_vir_log();
    ASSERT_TRUE(alg->erase(DEFAULT_STATE)) << ::testing::PrintToString(posted_texts());
    std::vector<uint32_t> expected;
    for (unsigned role : {5u, 11u, 43u, 11u, 7u, 5u, 11u, 43u, 11u, 7u, 5u, 7u})
        expected.push_back(0x400 | isp(role));
    EXPECT_EQ(controller->vir_log(), expected);
    EXPECT_EQ(device->sector_erases(), 2u);
    EXPECT_EQ(device->word(0), 0xFFFF);
    EXPECT_EQ(device->word(40000), 0xFFFF);
    EXPECT_FALSE(device->in_isp());
    alg->unlock_chain();
}

// end on a programmed plain KEDRA: program mode, address 0x8000, the
// program instruction and the done word, its poll without waits, ISP exit
// and its 100,000 µs, then start of configuration and 256 idle clocks.
TEST_F(BrellKedra, EndWritesTheDoneWordAndStartsConfiguration)
{
    auto device = add_kedra("KEDRA1", PGM_OP_PROGRAM);
    const std::vector<uint8_t> file = kedra_file(4, 131072);
    give(file);
    chain.back()->set_initiate_configuration_option(true);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    ASSERT_EQ(alg->program(DEFAULT_STATE), 1u) << ::testing::PrintToString(posted_texts());
    EXPECT_FALSE(device->done_programmed());
    taps[0]->set_recording(true);
    ASSERT_TRUE(alg->end(DEFAULT_STATE));
    auto ir = [](unsigned role) { return "IR " + std::to_string(isp(role)); };
    auto dr = [](unsigned bits, unsigned role) { return "DR " + std::to_string(bits) + " @" + std::to_string(isp(role)); };
    EXPECT_EQ(sim::format_events(taps[0]->events()),
              ir(5) + "; " + dr(2, 5) + "; IDLE 1; WAIT 1000; " + ir(10) + "; " + dr(23, 10) + "; IDLE 1; " + ir(12) +
                  "; " + dr(16, 12) + "; IDLE 4; " + dr(16, 12) + "; " + ir(7) + "; IDLE 16; WAIT 100000; " + ir(18) +
                  "; IDLE 272");
    EXPECT_TRUE(held(*device) == programmed_image(file));
    EXPECT_TRUE(device->configuring());
    alg->unlock_chain();
}

// A sector that never finishes: each of the 100 status reads follows six
// waits of 10,000 µs, and the erase fails without a message; without boot
// data the poll is followed by leaving and entering ISP again, which
// decides instead.
class BrellKedraStuckSector : public BrellKedra, public ::testing::WithParamInterface<bool> {};

TEST_P(BrellKedraStuckSector, PollsOneHundredTimesThenFailsOrReenters)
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
    taps[0]->set_recording(true);
    const size_t before = sink.records().size();
    EXPECT_EQ(alg->erase(DEFAULT_STATE), !boot_data);
    const std::string events = sim::format_events(taps[0]->events());
    const std::string read = "WAIT 60000; DR 23 @" + std::to_string(isp(DEVDB_INSTR_ERASE));
    size_t reads = 0;
    for (size_t at = events.find(read); at != std::string::npos; at = events.find(read, at + 1))
        ++reads;
    // Without boot data the second sector is erased and polled too.
    if (boot_data)
        EXPECT_EQ(reads, 100u);
    else
        EXPECT_GT(reads, 100u);
    // The erase announcement only.
    EXPECT_EQ(sink.records().size(), before + 1) << ::testing::PrintToString(posted_texts());
    alg->unlock_chain();
}

INSTANTIATE_TEST_SUITE_P(BootData, BrellKedraStuckSector, ::testing::Bool());

// With "erase_blocks" a sector whose data are all 0xFF is not erased, and
// the device is back for the next sector; with data there, or without the
// switch, both sectors are erased.
struct EraseBlocksCase {
    bool erase_blocks;
    bool first_sector_used;
    unsigned erases;
};

class BrellKedraEraseBlocks : public BrellKedra, public ::testing::WithParamInterface<EraseBlocksCase> {};

TEST_P(BrellKedraEraseBlocks, ErasesTheSectorsInUse)
{
    const EraseBlocksCase& c = GetParam();
    if (c.erase_blocks)
        cfg_set_value("erase_blocks", "on");
    auto device = add_kedra("LORIXE1", PGM_OP_ERASE);
    std::vector<uint8_t> file = kedra_file(8, 131072);
    if (!c.first_sector_used)
        std::fill(file.begin(), file.begin() + 0x10000, 0xFF);
    give(file);
    device->set_word(100, 0);
    device->set_word(40000, 0);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    alg->m_brell_pass = true;
    const bool erased = alg->erase(DEFAULT_STATE);
    cfg_clear_value("erase_blocks");
    ASSERT_TRUE(erased) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(device->sector_erases(), c.erases);
    EXPECT_EQ(device->word(100), c.erases == 2 ? 0xFFFF : 0);
    EXPECT_EQ(device->word(40000), 0xFFFF);
    alg->unlock_chain();
}

INSTANTIATE_TEST_SUITE_P(Switch, BrellKedraEraseBlocks,
                         ::testing::Values(EraseBlocksCase{false, false, 2}, EraseBlocksCase{true, false, 1},
                                           EraseBlocksCase{true, true, 2}));

// With "kedra_skip_bottom_boot_during_program" on, the boot area below word
// 32,768 is never written: a 4-Mbit device behind the controller gets
// blocks 16 to 127 only, each sector set up before.
TEST_F(BrellKedra, SkipBottomBootLeavesTheBootAreaErased)
{
    cfg_set_value("kedra_skip_bottom_boot_during_program", "on");
    auto device = add_kedra("LORIXE4", PGM_OP_PROGRAM);
    const std::vector<uint8_t> file = sparse_file(7, 524288);
    give(file);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    alg->m_brell_pass = true;
    const unsigned programmed = alg->program(DEFAULT_STATE);
    cfg_clear_value("kedra_skip_bottom_boot_during_program");
    ASSERT_EQ(programmed, 1u) << ::testing::PrintToString(posted_texts());
    std::vector<uint8_t> expected = file;
    std::fill(expected.begin(), expected.begin() + 2 * 32768, 0xFF);
    EXPECT_TRUE(held(*device) == expected);
    EXPECT_EQ(device->words_refused(), 0u);
    alg->unlock_chain();
}

// Fixed waits, asked for by the cable's feature bit 0x400 or by a cable
// whose name begins "USB-Vexlink": every word is a data scan and a 200 µs
// wait; other cables poll the status after each word. Either way the array
// ends up holding the file.
using kedratest::WaitCase;

class BrellKedraWaits : public BrellKedra, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(BrellKedraWaits, FixedWaitsOrPollsPerWord)
{
    cable = kedratest::wait_case_cable(*bench, GetParam());
    auto device = add_kedra("LORIXE1", PGM_OP_PROGRAM);
    // Blocks 0 to 2 hold data.
    std::vector<uint8_t> file = kedra_file(5, 131072);
    std::fill(file.begin() + 4 * 4096, file.end(), 0xFF);
    give(file);
    // A word takes longer than a scan: the waits, or the polls, keep words
    // from arriving while the device is busy.
    device->set_word_time_us(GetParam().fixed ? 150 : 20);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    alg->m_brell_pass = true;
    const uint64_t waited = cable->stats().wait_us;
    ASSERT_EQ(alg->program(DEFAULT_STATE), 1u);
    if (GetParam().fixed)
        EXPECT_GE(cable->stats().wait_us - waited, 3u * 2048 * 200);
    else // the waits of ISP entry (1,000 µs) and exit (100,000 µs) only
        EXPECT_EQ(cable->stats().wait_us - waited, 101000u);
    EXPECT_EQ(device->words_ignored() + device->words_refused(), 0u);
    std::vector<uint8_t> expected = file;
    EXPECT_TRUE(held(*device) == expected);
    alg->unlock_chain();
}

INSTANTIATE_TEST_SUITE_P(Cables, BrellKedraWaits, kedratest::wait_cases());

// A verify without program expects the done bit programmed (the device was
// finished earlier); with program in the same run it expects the file's
// done bit, which end has not written yet.
struct VerifyCase {
    unsigned op_mask;
    bool done_programmed;
    bool passes;
};

class BrellKedraVerify : public BrellKedra, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(BrellKedraVerify, ExpectsTheDoneBitAsPlanned)
{
    auto device = add_kedra("LORIXE1", GetParam().op_mask);
    const std::vector<uint8_t> file = kedra_file(6, 131072);
    give(file);
    for (size_t w = 0; w < device->n_words(); ++w)
        device->set_word(w, uint16_t(file[2 * w] | (file[2 * w + 1] << 8)));
    if (GetParam().done_programmed)
        device->set_word(0x8000, uint16_t(device->word(0x8000) & ~(1u << 13)));
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    alg->m_brell_pass = true;
    EXPECT_EQ(alg->verify(DEFAULT_STATE), GetParam().passes ? 1u : 0u);
    EXPECT_EQ(posted("Verify failure on device number 1"), !GetParam().passes);
    alg->unlock_chain();
}

INSTANTIATE_TEST_SUITE_P(Planned, BrellKedraVerify,
                         ::testing::Values(VerifyCase{PGM_OP_VERIFY, true, true},
                                           VerifyCase{PGM_OP_VERIFY, false, false},
                                           VerifyCase{PGM_OP_PROGRAM | PGM_OP_VERIFY, false, true},
                                           VerifyCase{PGM_OP_PROGRAM | PGM_OP_VERIFY, true, false}));

// Whether a programming file may go to the other kind of device: a plain
// KEDRA's file behind the controller unless "PGM_ALLOW_KEDRA_POF_IN_LORIXE"
// is off, a LORIXE file into a plain KEDRA only with
// "PGM_ALLOW_LORIXE_POF_IN_KEDRA" on.
struct CompatibilityCase {
    const char* element;
    const char* hardware;
    const char* setting;
    const char* value;
    bool accepted;
};

class BrellKedraCompatibility : public BrellKedra, public ::testing::WithParamInterface<CompatibilityCase> {};

TEST_P(BrellKedraCompatibility, FollowsTheSwitches)
{
    const CompatibilityCase& c = GetParam();
    if (c.setting)
        cfg_set_value(c.setting, c.value);
    add_kedra(c.element, PGM_OP_PROGRAM, [](sim::DeviceDesc&) {}, c.hardware);
    auto alg = algorithm();
    const bool ok = alg->init(DEFAULT_STATE);
    if (c.setting)
        cfg_clear_value(c.setting);
    EXPECT_EQ(ok, c.accepted) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(sink.records().empty() ? false : posted_texts().back().rfind("Can't recognize silicon ID for device 1", 0) == 0,
              !c.accepted);
    alg->unlock_chain();
}

INSTANTIATE_TEST_SUITE_P(
    Switches, BrellKedraCompatibility,
    ::testing::Values(CompatibilityCase{"LORIXE1", "LORIXE1", nullptr, nullptr, true},
                      CompatibilityCase{"KEDRA1", "KEDRA1", nullptr, nullptr, true},
                      CompatibilityCase{"KEDRA1", "LORIXE1", nullptr, nullptr, true},
                      CompatibilityCase{"KEDRA1", "LORIXE1", "PGM_ALLOW_KEDRA_POF_IN_LORIXE", "off", false},
                      CompatibilityCase{"LORIXE1", "KEDRA1", nullptr, nullptr, false},
                      CompatibilityCase{"LORIXE1", "KEDRA1", "PGM_ALLOW_LORIXE_POF_IN_KEDRA", "on", true}));

// A device behind the controller that answers wrongly fails init with the
// message of what was wrong.
struct IdentityCase {
    const char* name;
    const char* fact; // null: the chain IDCODE
    uint64_t value;
    const char* message;
};

void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

class BrellKedraIdentity : public BrellKedra, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(BrellKedraIdentity, WrongAnswersFailInit)
{
    const IdentityCase& c = GetParam();
    add_kedra("LORIXE1", PGM_OP_PROGRAM, [&c](sim::DeviceDesc& d) {
        if (c.fact)
            d.facts[c.fact] = c.value;
        else
            d.idcode = uint32_t(c.value);
    });
    auto alg = algorithm();
    EXPECT_FALSE(alg->init(DEFAULT_STATE));
    const std::vector<std::string> texts = posted_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().rfind(c.message, 0), 0u) << texts.back();
    EXPECT_EQ(internal_errors().size(), 0u);
    alg->unlock_chain();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BrellKedraIdentity,
    ::testing::Values(
        IdentityCase{"ChainIdcode", nullptr, 0x020A50DD,
                     "Can't configure device. Expected JTAG ID code 0x0100A0DD for device 1, but found JTAG ID code "
                     "0x020A50DD."},
        IdentityCase{"VirtualIdcode", "kedra_virtual_idcode", 0x0100B0DD, "Can't recognize SLD node for device 1"},
        IdentityCase{"HubWord", "brell_rom_1", 0x03806E01, "Can't recognize SLD node for device 1"},
        IdentityCase{"SiliconId", "kedra_silicon_id", 0x1299, "Can't recognize silicon ID for device 1"}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

// A failure status while programming behind the controller fails program;
// end then writes no done word.
TEST_F(BrellKedra, FailureStatusFailsProgram)
{
    auto device = add_kedra("LORIXE1", PGM_OP_PROGRAM);
    give(kedra_file(4, 131072));
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    alg->m_brell_pass = true;
    device->set_failure_status(true);
    EXPECT_EQ(alg->program(DEFAULT_STATE), 0u);
    EXPECT_FALSE(alg->is_programmed());
    device->set_failure_status(false);
    EXPECT_TRUE(alg->end(DEFAULT_STATE));
    EXPECT_FALSE(device->done_programmed());
    EXPECT_FALSE(device->in_isp());
    alg->unlock_chain();
}

// A done word whose poll reads a failure status fails end, and ISP is left
// all the same; configuration is not started.
TEST_F(BrellKedra, FailedDoneWordFailsEndAndLeavesIsp)
{
    auto device = add_kedra("LORIXE1", PGM_OP_PROGRAM);
    std::vector<uint8_t> file = kedra_file(6, 131072);
    std::fill(file.begin() + 4096, file.begin() + 0x10000, 0xFF);
    give(file);
    chain.back()->set_initiate_configuration_option(true);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    alg->m_brell_pass = true;
    ASSERT_EQ(alg->program(DEFAULT_STATE), 1u);
    device->set_failure_status(true);
    EXPECT_FALSE(alg->end(DEFAULT_STATE));
    EXPECT_FALSE(device->in_isp());
    EXPECT_FALSE(device->configuring());
    alg->unlock_chain();
}

// A run-test-idle call the server refuses anywhere in a run (identity,
// erase, program, verify, end; positions counted over the run's calls):
// the run fails with the server's error and the failed-operation message,
// never with success, and nothing it queued before the refusal runs later
// into freed memory. The device is free for others afterwards.
struct IdleFault {
    const char* part;
    unsigned skip; // run-test-idle calls let through before the refused one
};

void PrintTo(const IdleFault& c, std::ostream* os)
{
    *os << c.part << " after " << c.skip;
}

class BrellKedraIdleFault : public BrellKedra, public ::testing::WithParamInterface<IdleFault> {};

TEST_P(BrellKedraIdleFault, FailsTheRunWithAnError)
{
    const IdleFault& c = GetParam();
    add_kedra(c.part, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    give(kedra_file(7, 131072));
    bench->faults().inject("tapx_run_test_idle", TAPX_ERR_NOT_RESPONDING, 1, c.skip);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted("Device not responding")) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(posted("Operation failed"));
    EXPECT_FALSE(posted("Successfully performed operation(s)"));
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
    EXPECT_TRUE(free_for_others(0, isp(DEVDB_INSTR_ISP_ENABLE)));
}

INSTANTIATE_TEST_SUITE_P(
    Positions, BrellKedraIdleFault,
    // The file's run makes 49,204 (KEDRA1) and 49,216 (LORIXE1) such calls:
    // the first few are identity and erase, the last few verify and end.
    ::testing::Values(IdleFault{"KEDRA1", 0}, IdleFault{"KEDRA1", 1}, IdleFault{"KEDRA1", 3}, IdleFault{"KEDRA1", 5},
                      IdleFault{"KEDRA1", 8}, IdleFault{"KEDRA1", 13}, IdleFault{"KEDRA1", 21},
                      IdleFault{"KEDRA1", 4000}, IdleFault{"KEDRA1", 49180}, IdleFault{"KEDRA1", 49190},
                      IdleFault{"KEDRA1", 49201}, IdleFault{"KEDRA1", 49203}, IdleFault{"LORIXE1", 0},
                      IdleFault{"LORIXE1", 1}, IdleFault{"LORIXE1", 3}, IdleFault{"LORIXE1", 5},
                      IdleFault{"LORIXE1", 8}, IdleFault{"LORIXE1", 13}, IdleFault{"LORIXE1", 21},
                      IdleFault{"LORIXE1", 4000}, IdleFault{"LORIXE1", 49190}, IdleFault{"LORIXE1", 49200},
                      IdleFault{"LORIXE1", 49213}, IdleFault{"LORIXE1", 49215}),
    [](const ::testing::TestParamInfo<IdleFault>& info) {
        return std::string(info.param.part) + "_" + std::to_string(info.param.skip);
    });

// A stop request part way through programming fails the step and leaves
// the done bit unwritten.
TEST_F(BrellKedra, StopMidProgramFails)
{
    auto device = add_kedra("LORIXE1", PGM_OP_PROGRAM);
    give(kedra_file(5, 131072));
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    alg->m_brell_pass = true;
    g_on_progress = [this](unsigned percent) {
        if (percent >= 10)
            programmer.set_user_stop(true);
    };
    EXPECT_EQ(alg->program(DEFAULT_STATE), 0u);
    EXPECT_FALSE(alg->is_programmed());
    EXPECT_EQ(device->word(60000), 0xFFFF);
    alg->unlock_chain();
}

// Two sizes in one blank check: the smaller drops out when the block
// address reaches its size, and the next block loads the address again.
TEST_F(BrellKedra, BlankCheckOfTwoSizesReloadsTheAddress)
{
    add_kedra("KEDRA1", PGM_OP_BLANK_CHECK);
    add_kedra("KEDRA4", PGM_OP_BLANK_CHECK);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    taps[1]->set_recording(true);
    EXPECT_EQ(alg->blank_check(DEFAULT_STATE), 2u) << ::testing::PrintToString(posted_texts());
    const std::string events = sim::format_events(taps[1]->events());
    const std::string address = "IR " + std::to_string(isp(DEVDB_INSTR_ADDRESS)) + ";";
    size_t loads = 0;
    for (size_t at = events.find(address); at != std::string::npos; at = events.find(address, at + 1))
        ++loads;
    EXPECT_EQ(loads, 2u);
    alg->unlock_chain();
}

} // namespace
