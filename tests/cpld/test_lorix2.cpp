// LORIX2 configuration devices over JTAG: engage in JTAG mode over simulated
// LORIX2 arrays, then what the arrays hold, what each TAP lived through and
// what was posted.
#include "engine_bench.h"

#include "pgm_chain_element.h"
#include "pgme_cpld_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_cable.h"
#include "sim_lorix2.h"
#include "sim_tap.h"

#include <algorithm>
#include <functional>
#include <random>

namespace {

using enginetest::EngineBench;

constexpr size_t IMAGE = DEVDB_LORIX2_IMAGE_BYTES;
constexpr unsigned DONE_BYTE = 3;
constexpr uint8_t DONE_MASK = 0x40;
constexpr unsigned ID_SIID_ERROR = 209025;

// Random programming data carrying the done bit as 1, as files do.
std::vector<uint8_t> random_image(unsigned seed, size_t bytes = IMAGE)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(bytes);
    for (uint8_t& b : data)
        b = uint8_t(gen());
    if (bytes > DONE_BYTE)
        data[DONE_BYTE] |= DONE_MASK;
    return data;
}

void give(PGM_CHAIN_ELEMENT* element, const std::vector<uint8_t>& bytes)
{
    auto* data = new PGMIO_BITFIELD("design", 0);
    data->set_data(bytes.data(), unsigned(bytes.size() * 8));
    element->set_bitfield(data);
}

// What a finished device holds for `data`: missing bytes erased, the done bit
// programmed.
std::vector<uint8_t> finished(std::vector<uint8_t> data)
{
    data.resize(IMAGE, 0xFF);
    data[DONE_BYTE] &= uint8_t(~DONE_MASK);
    return data;
}

using enginetest::g_on_progress;

class Lorix2 : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
    }

    std::shared_ptr<sim::Lorix2Device> add_lorix2(unsigned op_mask, const char* silicon_id = "A9801")
    {
        sim::Tap& tap = add_part("LORIX2", op_mask);
        auto device = std::make_shared<sim::Lorix2Device>(tap.desc());
        device->set_silicon_id(silicon_id);
        tap.attach(device);
        return device;
    }

    // A LORIX2 object over the fixture's chain, as the engine builds it.
    std::unique_ptr<PGME_CPLD_ALGORITHM> algorithm(bool quiet = false)
    {
        if (!shifter)
            connect();
        return std::make_unique<PGME_CPLD_ALGORITHM>(&programmer, shifter.get(), programmer.get_chain_id(), quiet);
    }

    unsigned count_posted(unsigned id) const
    {
        return unsigned(std::count_if(sink.records().begin(), sink.records().end(),
                                      [id](const MSG_RECORD& r) { return r.id == id; }));
    }
};

// Two devices side by side, one of the revision that loses its read address
// at every 128 words: erase, program and verify leave both holding their
// files with the done bit programmed, the one that asks for it configuring;
// a second run examines both back to the files' data.
TEST_F(Lorix2, ProgramsVerifiesAndExaminesTwoDevicesOfBothRevisions)
{
    auto rev_c = add_lorix2(PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, "A9800");
    const std::vector<uint8_t> first = random_image(1);
    give(chain.back(), first);
    chain.back()->set_initiate_configuration_option(true);
    auto plain = add_lorix2(PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    // Shorter data than the array: the rest is programmed as erased.
    const std::vector<uint8_t> second = random_image(2, IMAGE - 1000);
    give(chain.back(), second);

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(rev_c->image(), finished(first));
    EXPECT_EQ(plain->image(), finished(second));
    // The option of one element starts every programmed device of the pass.
    EXPECT_TRUE(rev_c->configuring());
    EXPECT_TRUE(plain->configuring());
    EXPECT_FALSE(rev_c->in_isp());
    EXPECT_EQ(rev_c->words_lost() + plain->words_lost(), 0u);
    EXPECT_TRUE(posted("Device 1 silicon ID is A9800"));
    EXPECT_TRUE(posted("Device 2 silicon ID is A9801"));
    EXPECT_TRUE(posted("Erasing LORIX2 configuration device(s)"));
    EXPECT_TRUE(posted("Performing verification on device(s)"));
    EXPECT_TRUE(free_for_others(0, 0x80 + DEVDB_INSTR_READ));

    for (PGM_CHAIN_ELEMENT* e : chain)
        e->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (size_t i = 0; i < 2; ++i) {
        const PGMIO_BITFIELD* read = chain[i]->get_bitfield();
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->get_name(), "Programmer");
        std::vector<uint8_t> expected = i == 0 ? first : second;
        expected.resize(IMAGE, 0xFF);
        ASSERT_EQ(read->get_n_bytes(), IMAGE);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), read->get_base_address())) << "device " << i + 1;
    }
}

// A verify-only pass on a finished device expects the done bit programmed;
// a difference is reported per device and fails the run.
TEST_F(Lorix2, VerifyOfAFinishedDeviceExpectsTheDoneBitProgrammed)
{
    auto device = add_lorix2(PGM_OP_VERIFY);
    const std::vector<uint8_t> data = random_image(3);
    device->load_image(finished(data));
    give(chain.back(), data);
    EXPECT_TRUE(engage()) << ::testing::PrintToString(posted_texts());

    device->set_word(20000, 0);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted("Verify failure on device number 1"));
}

// Blank check stops at the first chunk that holds a programmed word and
// names only the device that differs.
TEST_F(Lorix2, BlankCheckReportsTheDeviceOfTheFirstDirtyChunk)
{
    add_lorix2(PGM_OP_BLANK_CHECK);
    auto dirty = add_lorix2(PGM_OP_BLANK_CHECK);
    dirty->set_word(100 * 128 + 5, 0x1234);
    auto first = algorithm();
    ASSERT_TRUE(first->init(DEFAULT_STATE));
    EXPECT_EQ(first->blank_check(DEFAULT_STATE), 0u);
    EXPECT_TRUE(posted("Blank-Check failure on device number 2"));
    EXPECT_FALSE(posted("Blank-Check failure on device number 1"));

    dirty->set_word(100 * 128 + 5, ~0ull);
    auto second = algorithm();
    ASSERT_TRUE(second->init(DEFAULT_STATE));
    EXPECT_EQ(second->blank_check(DEFAULT_STATE), 2u);
    EXPECT_TRUE(second->end(DEFAULT_STATE));
}

// Silicon ids: the accepted texts, and one that stops the check at once.
struct SiliconCase {
    std::vector<const char*> ids;
    bool init;
    bool rev_c;
};

class Lorix2SiliconId : public Lorix2, public ::testing::WithParamInterface<SiliconCase> {};

TEST_P(Lorix2SiliconId, DecidesInitAndTheReadAddressing)
{
    const SiliconCase& c = GetParam();
    for (const char* id : c.ids)
        add_lorix2(PGM_OP_VERIFY, id);
    auto alg = algorithm();
    EXPECT_EQ(alg->init(DEFAULT_STATE), c.init) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(alg->is_rev_c(), c.rev_c);
    EXPECT_EQ(count_posted(ID_SIID_ERROR), c.init ? 0u : 1u);
    if (c.init) {
        EXPECT_TRUE(alg->end(DEFAULT_STATE));
    } else {
        // The device after the unknown one is not looked at.
        EXPECT_TRUE(posted("Device 1 silicon ID is A9801"));
        EXPECT_FALSE(posted("Device 3 silicon ID is A9800"));
        EXPECT_TRUE(free_for_others(0, 0x80 + DEVDB_INSTR_READ));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Lorix2SiliconId,
                         ::testing::Values(SiliconCase{{"A9801"}, true, false},
                                           SiliconCase{{"A9800", "A9801"}, true, true},
                                           SiliconCase{{"A9801", "B1234", "A9800"}, false, false}));

// A status budget of 0 is one read after 10 µs.
TEST_F(Lorix2, StatusBudgetZeroIsOneRead)
{
    add_lorix2(PGM_OP_ERASE | PGM_OP_PROGRAM);
    sim::Tap& tap = cable->tap(0);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    alg->set_active_device(DEFAULT_STATE, PGM_OP_PROGRAM);
    std::vector<TAPX_OPEN*> handles(alg->get_n_open(), nullptr);
    ASSERT_TRUE(alg->get_lock(handles.data()));
    tap.set_recording(true);
    EXPECT_TRUE(alg->poll_status(0, handles.data(), DEFAULT_STATE));
    tap.set_recording(false);
    ASSERT_EQ(tapx_unlock(handles[0]), 0u);
    EXPECT_EQ(sim::format_events(tap.events()), "IR 144; IDLE 16; WAIT 10; DR 3 @144");
    EXPECT_TRUE(alg->end(DEFAULT_STATE));
}

// A device busy for ever keeps erase reading its status for the whole 20 s
// budget, one read per 10 µs, and erase fails without a message of its own.
// Two million reads take minutes under the sanitizers; the budget-0 case
// covers the same code there.
TEST_F(Lorix2, DeviceBusyForEverExhaustsTheEraseBudget)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "two million status reads";
#endif
    auto device = add_lorix2(PGM_OP_ERASE | PGM_OP_PROGRAM);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    device->set_stuck_busy(true);
    const size_t before = sink.records().size();
    const uint64_t scans = cable->stats().dr_scans;
    EXPECT_FALSE(alg->erase(DEFAULT_STATE));
    EXPECT_EQ(cable->stats().dr_scans - scans, 2000000u);
    ASSERT_EQ(sink.records().size(), before + 1); // the erase announcement only
    EXPECT_TRUE(free_for_others(0, 0x80 + DEVDB_INSTR_READ));
}

// The sequences the device sees: the first program word and the end.
TEST_F(Lorix2, ProgramAndEndSequences)
{
    add_lorix2(PGM_OP_PROGRAM);
    give(chain.back(), random_image(4));
    chain.back()->set_initiate_configuration_option(true);
    sim::Tap& tap = cable->tap(0);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    tap.set_recording(true);
    ASSERT_EQ(alg->program(DEFAULT_STATE), 1u);
    std::vector<sim::TapEvent> events = tap.events();
    events.resize(9);
    EXPECT_EQ(sim::format_events(events),
              "IR 137; IDLE 16; IR 136; IDLE 16; DR 64 @136; IDLE 1; IR 140; IDLE 16; WAIT 500");
    tap.clear_events();
    ASSERT_TRUE(alg->end(DEFAULT_STATE));
    EXPECT_EQ(sim::format_events(tap.events()),
              "IR 137; IDLE 16; IR 136; IDLE 16; DR 64 @136; IDLE 1; IR 140; IDLE 16; WAIT 500; IR 135; IDLE 16; "
              "IR 146; IDLE 272; WAIT 1000");
    EXPECT_TRUE(cable->tap(0).model<sim::Lorix2Device>()->configuring());
}

// Program words are queued with their 500 µs waits and sent in packets:
// the queue goes out after word n only when n mod 1024 is below 64.
TEST_F(Lorix2, ProgramFlushesForSixtyFourOfEveryThousandTwentyFourWords)
{
    add_lorix2(PGM_OP_PROGRAM);
    give(chain.back(), random_image(5));
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    cable->set_trace(true);
    ASSERT_EQ(alg->program(DEFAULT_STATE), 1u);
    cable->set_trace(false);
    constexpr unsigned WORDS = 26496;
    unsigned words = 0;
    std::vector<unsigned> flushed_after;
    for (const sim::TraceEntry& t : cable->trace()) {
        if (t.op == sim::TraceOp::Wait && t.count == 500)
            ++words;
        else if (t.op == sim::TraceOp::Flush && words < WORDS)
            flushed_after.push_back(words);
    }
    EXPECT_EQ(words, WORDS);
    std::vector<unsigned> expected;
    for (unsigned n = 1; n < WORDS; ++n)
        if (n % 1024 < 64)
            expected.push_back(n);
    EXPECT_EQ(flushed_after, expected);
}

// A stop request part way through programming fails the step, leaves the
// done bit unwritten and closes the devices.
TEST_F(Lorix2, StopMidProgramFailsAndClosesTheDevices)
{
    auto device = add_lorix2(PGM_OP_PROGRAM);
    give(chain.back(), random_image(5));
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    g_on_progress = [this](unsigned percent) {
        if (percent >= 2)
            programmer.set_user_stop(true);
    };
    EXPECT_EQ(alg->program(DEFAULT_STATE), 0u);
    EXPECT_FALSE(alg->is_programmed());
    EXPECT_LT(device->words_programmed(), 1000u);
    EXPECT_TRUE(free_for_others(0, 0x80 + DEVDB_INSTR_READ));
    programmer.set_user_stop(false);
}

// A step that fails closes the devices; end after it has nothing left to
// finish or to leave: it fails, posts nothing and sends nothing to the
// cable (no done word, no ISP exit on devices it no longer holds).
class Lorix2EndAfterFailure : public Lorix2, public ::testing::WithParamInterface<unsigned> {};

TEST_P(Lorix2EndAfterFailure, SendsNothing)
{
    const unsigned step = GetParam();
    auto device = add_lorix2(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    give(chain.back(), random_image(8));
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    if (step == PGM_OP_PROGRAM) {
        device->set_failure_bits(1);
        EXPECT_EQ(alg->program(DEFAULT_STATE), 0u);
    } else {
        ASSERT_EQ(alg->program(DEFAULT_STATE), 1u);
        device->set_word(20000, 0);
        EXPECT_EQ(alg->verify(DEFAULT_STATE), 0u);
    }
    expect_end_touches_nothing(*alg);
    EXPECT_FALSE(device->configuring());
    EXPECT_TRUE(free_for_others(0, 0x80 + DEVDB_INSTR_READ));
}

INSTANTIATE_TEST_SUITE_P(Steps, Lorix2EndAfterFailure, ::testing::Values(PGM_OP_PROGRAM, PGM_OP_VERIFY));

// A device whose final status shows the failure bits fails program.
TEST_F(Lorix2, FailureBitsAfterProgramFailTheStep)
{
    add_lorix2(PGM_OP_PROGRAM);
    give(chain.back(), random_image(6));
    auto failing = add_lorix2(PGM_OP_PROGRAM);
    give(chain.back(), random_image(7));
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    failing->set_failure_bits(1);
    EXPECT_EQ(alg->program(DEFAULT_STATE), 0u);
    EXPECT_FALSE(alg->is_programmed());
}

} // namespace

namespace {

// The quiet object (the engine's probe for a LORIX2 in a LORIX1 socket)
// fails init without a word when another application holds the device; the
// ordinary one says why.
TEST_F(Lorix2, QuietInitPostsNothingForARefusedOpen)
{
    add_lorix2(PGM_OP_PROGRAM);
    connect();
    const unsigned other = tapx_sim_new_client("Signal Probe");
    TAPX_OPEN* held = nullptr;
    {
        TAPX_SIM_CLIENT_SCOPE scope(other);
        TAPX_HARDWARE hw;
        ASSERT_EQ(tapx_find_hardware(cable->persistent_id(), &hw, 0), 0u);
        const TAPX_CLAIM claim{TAPX_CLAIM_EXCLUSIVE, 0x80 + DEVDB_INSTR_READ};
        ASSERT_EQ(tapx_lock_chain(hw.chain, 0), 0u);
        ASSERT_EQ(tapx_open_device(hw.chain, 0, &held, &claim, 1, "Signal Probe"), 0u);
        tapx_unlock_chain(hw.chain);
    }
    sink.clear();
    auto quiet = algorithm(true);
    EXPECT_FALSE(quiet->init(DEFAULT_STATE));
    EXPECT_TRUE(posted_texts().empty()) << ::testing::PrintToString(posted_texts());
    auto loud = algorithm(false);
    EXPECT_FALSE(loud->init(DEFAULT_STATE));
    EXPECT_FALSE(posted_texts().empty());
    TAPX_SIM_CLIENT_SCOPE scope(other);
    tapx_close_device(held);
}

} // namespace
