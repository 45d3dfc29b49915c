// The JTAG server between clients: locks and their time-outs, refused opens,
// injected results, devices that stop answering, and the passive-serial port.
#include "sim_fixture.h"

#include "sup_gen.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace simtest;

namespace {

// Another client holds both the device lock and the chain lock, so each timed call of this client
// must wait out its time-out and then end in its own code. The waits pass on the virtual clock.
TEST_F(ThreeDeviceChain, LockContentionEndsInTheTimeOutCodeInVirtualTime)
{
    unsigned other = tapx_sim_new_client("Other Tool");
    TAPX_OPEN* theirs = nullptr;
    {
        // Calls inside this block run as the other client; at the closing brace they run as the
        // fixture's client again.
        TAPX_SIM_CLIENT_SCOPE as(other);
        ASSERT_EQ(tapx_open_device(chain, 0, &theirs, nullptr, 0, "Signal Tap Tool"), 0u);
        ASSERT_EQ(tapx_lock(theirs, 0, TAPX_PACK_QUEUE), 0u);
        ASSERT_EQ(tapx_lock_chain(chain, 0), 0u);
    }
    TAPX_OPEN* mine = nullptr;
    ASSERT_EQ(tapx_open_device(chain, 0, &mine, nullptr, 0, "Test Programmer"), 0u);

    uint64_t start = gen_clock_now_us();
    // The time-out is in milliseconds and the clock in microseconds, so 5000 must move the clock
    // by at least 5000000.
    EXPECT_EQ(tapx_lock_chain(chain, 5000), TAPX_ERR_CHAIN_IN_USE);
    EXPECT_GE(gen_clock_now_us() - start, 5000000u);
    {
        TAPX_SIM_CLIENT_SCOPE as(other);
        // The chain lock goes first, so that the next wait meets the device lock alone and ends in
        // the device's code, not the chain's.
        ASSERT_EQ(tapx_unlock_chain(chain), 0u);
    }
    start = gen_clock_now_us();
    EXPECT_EQ(tapx_lock(mine, 10000, TAPX_PACK_QUEUE), TAPX_ERR_DEVICE_IN_USE);
    EXPECT_GE(gen_clock_now_us() - start, 10000000u);
    ASSERT_NE(tapx_get_error_info(), nullptr);
    // The error text names the holder by the name given when the device was opened, not by its
    // client name "Other Tool".
    EXPECT_STREQ(tapx_get_error_info(), "Signal Tap Tool");
    // A device nobody else holds is free; so is this one once released.
    TAPX_OPEN* other_device = open_locked(1);
    EXPECT_EQ(tapx_close_device(other_device), 0u);
    {
        TAPX_SIM_CLIENT_SCOPE as(other);
        // A handle belongs to the client that opened it; from another client it counts as a wrong
        // argument.
        EXPECT_EQ(tapx_unlock(mine), TAPX_ERR_BAD_ARGUMENT) << "not its open";
        // The close is made without an unlock before it, and must give up the device lock too: the
        // lock below succeeds with a time-out of 0.
        ASSERT_EQ(tapx_close_device(theirs), 0u);
    }
    EXPECT_EQ(tapx_lock(mine, 0, TAPX_PACK_QUEUE), 0u);
    EXPECT_EQ(tapx_lock_chain(chain, 0), 0u);
    EXPECT_EQ(tapx_unlock_chain(chain), 0u);
}

// Claims are weighed between clients and per instruction: the same exclusive claim is refused to a
// second client, while the client that holds it may open with it again.
TEST_F(ThreeDeviceChain, OpensWithClashingClaimsAreRefused)
{
    unsigned other = tapx_sim_new_client("Other Tool");
    TAPX_CLAIM config{TAPX_CLAIM_EXCLUSIVE, kLongOp};
    TAPX_CLAIM user{TAPX_CLAIM_SHARED, 0x00C};
    TAPX_OPEN* theirs = nullptr;
    {
        TAPX_SIM_CLIENT_SCOPE as(other);
        ASSERT_EQ(tapx_open_device(chain, 0, &theirs, &config, 1, "Other Tool"), 0u);
    }
    TAPX_OPEN* mine = nullptr;
    EXPECT_EQ(tapx_open_device(chain, 0, &mine, &config, 1, "Test"), TAPX_ERR_REFUSED);
    EXPECT_EQ(tapx_open_device(chain, 0, &mine, &user, 1, "Test"), 0u) << "a different instruction";
    // Opening the whole chain names no claim of its own, yet it is refused while another client
    // holds an exclusive claim on one device.
    EXPECT_EQ(tapx_open_entire_device_chain(chain, &mine, TAPX_CHAIN_JTAG, "Test"), TAPX_ERR_REFUSED);
    TAPX_OPEN* same_client = nullptr;
    {
        TAPX_SIM_CLIENT_SCOPE as(other);
        EXPECT_EQ(tapx_open_device(chain, 0, &same_client, &config, 1, "Other Tool"), 0u);
    }
}

TEST_F(ThreeDeviceChain, AnotherApplicationHoldingTheChainOrADevice)
{
    cable->hold_device(1, "Remote Debugger");
    TAPX_OPEN* b = nullptr;
    // A hold from outside does not stop the open; it shows when the lock is tried.
    ASSERT_EQ(tapx_open_device(chain, 1, &b, nullptr, 0, "Test"), 0u);
    EXPECT_EQ(tapx_lock(b, 1000, TAPX_PACK_QUEUE), TAPX_ERR_DEVICE_IN_USE);
    EXPECT_STREQ(tapx_get_error_info(), "Remote Debugger");
    // The hold is on device 1 alone, so device 0 on the same chain can still be locked.
    TAPX_OPEN* a = open_locked(0);
    EXPECT_NE(a, nullptr);

    cable->hold_device(1, "");
    cable->hold_chain("Board Monitor");
    // The same outside hold gives two codes: a device lock reports the chain as held, a chain lock
    // reports it as in use.
    EXPECT_EQ(tapx_lock(b, 1000, TAPX_PACK_QUEUE), TAPX_ERR_CHAIN_HELD);
    EXPECT_STREQ(tapx_get_error_info(), "Board Monitor");
    EXPECT_EQ(tapx_lock_chain(chain, 1000), TAPX_ERR_CHAIN_IN_USE);
    TAPX_DEVICE record{0, 0, 8, 0, "DEV_B"};
    // Describing a device by hand changes the chain, so it is refused as well while another
    // application holds it.
    EXPECT_EQ(tapx_define_device(chain, 1, &record), TAPX_ERR_CHAIN_IN_USE);
}

// One row for InjectedResults. The call must be a name that call_once compares against, or the
// test gets 999 instead of the chosen code.
struct InjectedCase {
    const char* call;
    TAPX_ERROR code;
    unsigned times; // 0 = always
};

// GoogleTest finds this overload by the argument's type and prints a row with it, so a failure
// shows the call and code instead of raw bytes.
void PrintTo(const InjectedCase& c, std::ostream* os)
{
    *os << c.call << " " << c.code << (c.times ? " once" : " always");
}

class InjectedResults : public ThreeDeviceChain, public ::testing::WithParamInterface<InjectedCase> {};

// Runs the named call once on the bench; returns its result.
TAPX_ERROR call_once(const std::string& call, TAPX_CHAIN* chain, TAPX_OPEN* open)
{
    TAPX_HARDWARE hw;
    unsigned count = 0, v = 0;
    if (call == "tapx_find_hardware")
        return tapx_find_hardware(1u, &hw, 0);
    if (call == "tapx_lock_chain") {
        // A lock that was taken is given back at once, so that the next call of the test starts
        // from the same state.
        TAPX_ERROR e = tapx_lock_chain(chain, 0);
        if (!e)
            tapx_unlock_chain(chain);
        return e;
    }
    if (call == "tapx_read_device_chain") {
        // With a count of 0 and no records, a healthy chain answers that the buffer is too small.
        // That is mapped to 0, so that the caller sees a nonzero result just for other codes.
        TAPX_ERROR e = tapx_read_device_chain(chain, &count, nullptr, true);
        return e == TAPX_ERR_BUFFER_TOO_SMALL ? 0 : e;
    }
    if (call == "tapx_get_parameter")
        return tapx_get_parameter(chain, "JtagClock", &v);
    if (call == "tapx_access_ir")
        return tapx_access_ir(open, kShortOp, nullptr, 0);
    if (call == "tapx_access_dr")
        return tapx_access_dr(open, 32, 0, 0, 0, nullptr, 0, 0, nullptr);
    if (call == "tapx_flush") {
        // One idle clock is queued first, so that the flush has something to send.
        tapx_run_test_idle(open, 1);
        return tapx_flush(open);
    }
    // The test's open is locked already, so the call after the faults are cleared also relies on a
    // repeated lock by the same open giving 0.
    if (call == "tapx_lock")
        return tapx_lock(open, 0, TAPX_PACK_QUEUE);
    // No row uses 999 as its code, so a misspelt call name fails the test instead of passing
    // unnoticed.
    return 999;
}

// Each row makes three calls. For {"tapx_flush", 2, 1} they give 2, 0, 0; for {"tapx_flush", 87,
// 0} they give 87, 87 and, after the clear, 0.
TEST_P(InjectedResults, CallReturnsTheChosenCodeOnceOrAlways)
{
    const InjectedCase& c = GetParam();
    TAPX_OPEN* a = open_locked(0);
    bench->faults().inject(c.call, c.code, c.times);
    EXPECT_EQ(call_once(c.call, chain, a), c.code);
    // This expectation fits a count of 0 or 1. A row with a count of 2 would still get its code
    // here and fail.
    EXPECT_EQ(call_once(c.call, chain, a), c.times == 0 ? c.code : 0u);
    bench->faults().clear();
    EXPECT_EQ(call_once(c.call, chain, a), 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, InjectedResults,
                         ::testing::Values(InjectedCase{"tapx_flush", 2, 1}, InjectedCase{"tapx_flush", 87, 0},
                                           InjectedCase{"tapx_find_hardware", 32, 1},
                                           InjectedCase{"tapx_find_hardware", 81, 0},
                                           InjectedCase{"tapx_lock_chain", 36, 0},
                                           InjectedCase{"tapx_lock_chain", 88, 1},
                                           InjectedCase{"tapx_read_device_chain", 38, 1},
                                           InjectedCase{"tapx_get_parameter", 86, 1},
                                           InjectedCase{"tapx_access_ir", 35, 1},
                                           InjectedCase{"tapx_access_dr", 83, 0},
                                           InjectedCase{"tapx_lock", 43, 1}, InjectedCase{"tapx_lock", 50, 0},
                                           InjectedCase{"tapx_flush", 80, 1}, InjectedCase{"tapx_flush", 82, 1},
                                           InjectedCase{"tapx_flush", 84, 1}, InjectedCase{"tapx_flush", 85, 1},
                                           InjectedCase{"tapx_flush", 90, 1}));

TEST_F(ThreeDeviceChain, AFailedFlushDropsTheQueueAndFillsNoBuffer)
{
    TAPX_OPEN* a = open_locked(0);
    ASSERT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
    // The 0xAA filling makes a write visible: the checks below would see any other value in the
    // first byte.
    unsigned char read[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(tapx_access_dr(a, 32, 0, 0, 0, nullptr, 0, 32, read), 0u);
    // Without a count the fault hits one call, which is why the second flush below succeeds.
    bench->faults().inject("tapx_flush", 2);
    EXPECT_EQ(tapx_flush(a), 2u);
    EXPECT_EQ(read[0], 0xAA);
    // The counters start again here, so the clocks checked below belong to the second flush alone.
    // Zero clocks mean that the instruction and the read left the queue with the failure.
    cable->reset_stats();
    EXPECT_EQ(tapx_flush(a), 0u);
    EXPECT_EQ(cable->stats().tck, 0u) << "nothing left to send";
    EXPECT_EQ(read[0], 0xAA);
}

// A call that fails drops the calling client's whole round on the cable.
// The round holds reads of two opens of the client: one into a buffer the
// caller frees right after the error (a write to it is a use after free
// that the sanitizer build reports), one into a buffer that must stay as
// it was. Another client's round on the cable is not touched. The unlocks
// and closes that follow succeed and send nothing of the dropped round;
// the next round of the client runs as usual.
struct FailedCallCase {
    // This also becomes the end of the test's name, so it must be unique and made of letters,
    // digits and underscores.
    const char* name;
    const char* fault; // the injected call, or null: the arguments are wrong
    // A plain function pointer, so the rows' lambdas cannot capture anything. Both opens are
    // passed because some calls work on two devices at once.
    TAPX_ERROR (*call)(TAPX_OPEN* a, TAPX_OPEN* b);
};

void PrintTo(const FailedCallCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the bench of three devices with a FailedCallCase as parameter, so each row runs on a bench
// set up anew.
class FailedCall : public ThreeDeviceChain, public ::testing::WithParamInterface<FailedCallCase> {};

TEST_P(FailedCall, DropsTheRoundAndWritesNoBufferOfIt)
{
    const FailedCallCase& c = GetParam();
    TAPX_OPEN* a = open_locked(0);
    TAPX_OPEN* b = open_locked(1);
    unsigned char* freed = new unsigned char[4];
    std::fill(freed, freed + 4, 0xAA);
    std::vector<unsigned char> kept(10, 0xAA);
    // These four calls just queue their scans; the buffers are to be filled when the round is
    // sent, which is why a dropped round must forget their addresses.
    ASSERT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
    ASSERT_EQ(tapx_access_dr(a, 32, 0, 0, 0, nullptr, 0, 32, freed), 0u);
    ASSERT_EQ(tapx_access_ir(b, kRegB, nullptr, 0), 0u);
    ASSERT_EQ(tapx_access_dr(b, kRegBBits, 0, 0, 0, nullptr, 0, kRegBBits, kept.data()), 0u);

    // Another client queues a read of device A's short register on the same
    // cable, under the chain lock.
    const unsigned other = tapx_sim_new_client("Signal Probe");
    TAPX_OPEN* probe = nullptr;
    unsigned char theirs[4] = {};
    {
        TAPX_SIM_CLIENT_SCOPE scope(other);
        // The probe's open is not locked itself, and device A is locked by the first client. The
        // chain lock is what lets this client queue its scans.
        ASSERT_EQ(tapx_lock_chain(chain, 0), 0u);
        ASSERT_EQ(tapx_open_device(chain, 0, &probe, nullptr, 0, "Signal Probe"), 0u);
        ASSERT_EQ(tapx_access_ir(probe, kShortOp, nullptr, 0), 0u);
        ASSERT_EQ(tapx_access_dr(probe, 32, 0, 0, 0, nullptr, 0, 32, theirs), 0u);
        ASSERT_EQ(tapx_unlock_chain(chain), 0u);
    }

    if (c.fault)
        bench->faults().inject(c.fault, 2);
    // Only failure is checked, not the code: rows with a fault get 2, while rows with wrong
    // arguments get the server's own error.
    EXPECT_NE(c.call(a, b), 0u);
    // Clearing keeps a fault that was not used up from hitting the calls below, several of which
    // have the same names.
    bench->faults().clear();
    delete[] freed;

    cable->reset_stats();
    // In the rows for tapx_unlock and tapx_close_device the failed call must leave this open valid
    // and locked, because it is used from here on without a new open or lock.
    EXPECT_EQ(tapx_flush(a), 0u);
    EXPECT_EQ(tapx_unlock(b), 0u);
    EXPECT_EQ(cable->stats().tck, 0u) << "nothing of the dropped round is sent";
    EXPECT_EQ(kept, std::vector<unsigned char>(10, 0xAA));

    unsigned char fresh[4] = {};
    ASSERT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
    ASSERT_EQ(tapx_access_dr(a, 32, 0, 0, 0, nullptr, 0, 32, fresh), 0u);
    // There is no flush before this: the unlock itself sends the queued round, so the buffer must
    // be filled when it returns.
    EXPECT_EQ(tapx_unlock(a), 0u);
    EXPECT_EQ(fresh[0], 0x78);
    EXPECT_EQ(fresh[3], 0x12);
    EXPECT_EQ(tapx_close_device(a), 0u);
    EXPECT_EQ(tapx_close_device(b), 0u);

    // The other client's round is its own: still there for its flush.
    TAPX_SIM_CLIENT_SCOPE scope(other);
    // The chain lock was given up after queueing, so it is taken again before the probe's round is
    // flushed.
    ASSERT_EQ(tapx_lock_chain(chain, 0), 0u);
    EXPECT_EQ(tapx_flush(probe), 0u);
    EXPECT_EQ(theirs[0], 0x78);
    EXPECT_EQ(theirs[3], 0x12);
    EXPECT_EQ(tapx_close_device(probe), 0u);
    EXPECT_EQ(tapx_unlock_chain(chain), 0u);
}

// At namespace scope, so that the lambdas below can use it without a capture. Its 128 bits cover
// the longest write taken from it here, 32 bits.
const unsigned char kOnes[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Rows that name a call fail by injection, whatever their arguments. Rows with nullptr must fail
// by the server's own check of the arguments, and this must drop the round just the same. The last
// lambda turns each row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailedCall,
    ::testing::Values(
        FailedCallCase{"access_ir", "tapx_access_ir",
                       [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_access_ir(a, kShortOp, nullptr, 0); }},
        FailedCallCase{"access_ir_wrong_length", nullptr,
                       [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_access_ir(a, 9, kOnes, nullptr, 0); }},
        FailedCallCase{"access_ir_multiple", "tapx_access_ir_multiple",
                       [](TAPX_OPEN* a, TAPX_OPEN* b) {
                           TAPX_OPEN* const opens[2] = {a, b};
                           const unsigned values[2] = {kShortOp, kRegB};
                           return tapx_access_ir_multiple(2, opens, values, nullptr);
                       }},
        FailedCallCase{"access_dr", "tapx_access_dr",
                       [](TAPX_OPEN* a, TAPX_OPEN*) {
                           return tapx_access_dr(a, 32, 0, 0, 32, kOnes, 0, 0, nullptr);
                       }},
        FailedCallCase{"access_dr_read_past_the_register", nullptr,
                       [](TAPX_OPEN* a, TAPX_OPEN*) {
                           // Reading 32 bits from bit 16 would end at bit 48 of a 32-bit register.
                           // The buffer is local and gone when the lambda returns, so a scan kept
                           // in the queue would later write into dead stack memory.
                           unsigned char read[8];
                           return tapx_access_dr(a, 32, 0, 0, 0, nullptr, 16, 32, read);
                       }},
        FailedCallCase{"access_dr_chunk_without_its_start", nullptr,
                       [](TAPX_OPEN* a, TAPX_OPEN*) {
                           // The scan queued before on this open was complete, so there is no open
                           // chunk for this one to continue.
                           return tapx_access_dr(a, 8, TAPX_DR_CONTINUE, 0, 8, kOnes, 0, 0, nullptr);
                       }},
        FailedCallCase{"access_dr_multiple", "tapx_access_dr_multiple",
                       [](TAPX_OPEN* a, TAPX_OPEN* b) {
                           TAPX_OPEN* const opens[2] = {a, b};
                           // One length for each open, in the order of the opens; they are the
                           // lengths of the registers that the queued instructions selected.
                           const unsigned lengths[2] = {32, kRegBBits};
                           return tapx_access_dr_multiple(2, 0, opens, lengths, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, nullptr);
                       }},
        FailedCallCase{"access_dr_repeat_multiple_wide_match", nullptr,
                       [](TAPX_OPEN* a, TAPX_OPEN*) {
                           // Mask and value are single 16-bit words, so a comparison of 17 bits
                           // cannot be expressed with them and must be refused.
                           const unsigned short mask = 1, value = 1;
                           return tapx_access_dr_repeat_multiple(1, 0, &a, 32, 0, 0, nullptr, 0, 17, nullptr,
                                                                 &mask, &value, nullptr, nullptr, 4);
                       }},
        FailedCallCase{"run_test_idle", "tapx_run_test_idle",
                       [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_run_test_idle(a, 16); }},
        FailedCallCase{"delay", "tapx_delay", [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_delay(a, 100); }},
        FailedCallCase{"test_logic_reset", "tapx_test_logic_reset",
                       [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_test_logic_reset(a); }},
        FailedCallCase{"any_sequence", "tapx_any_sequence",
                       [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_any_sequence(a, 8, kOnes, nullptr, nullptr); }},
        FailedCallCase{"hold_tms", "tapx_hold_tms", [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_hold_tms(a, 8, true); }},
        FailedCallCase{"flush", "tapx_flush", [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_flush(a); }},
        FailedCallCase{"unlock", "tapx_unlock", [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_unlock(a); }},
        FailedCallCase{"close_device", "tapx_close_device",
                       [](TAPX_OPEN* a, TAPX_OPEN*) { return tapx_close_device(a); }}),
    [](const ::testing::TestParamInfo<FailedCallCase>& info) { return std::string(info.param.name); });

TEST_F(ThreeDeviceChain, SkippedCallsLetTheInjectionHitALaterOne)
{
    TAPX_OPEN* a = open_locked(0);
    // The last two arguments are the count and the calls to let pass first: with 1 and 2, calls
    // one and two succeed, the third gives 35 and the fourth succeeds again.
    bench->faults().inject("tapx_access_ir", 35, 1, 2);
    EXPECT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
    EXPECT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
    EXPECT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 35u);
    EXPECT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
}

TEST_F(ThreeDeviceChain, ADeviceThatStopsAnsweringBreaksTheChainScan)
{
    cable->tap(1).set_stuck_tdo(0);
    EXPECT_EQ(tapx_scan_device_chain(chain), TAPX_ERR_BAD_CHAIN);
    // A level of -1 lets the device drive its TDO again, and a new scan finds the chain intact.
    cable->tap(1).set_stuck_tdo(-1);
    EXPECT_EQ(tapx_scan_device_chain(chain), 0u);

    // Stuck after the scan: reads give the stuck level.
    TAPX_OPEN* a = open_locked(0);
    ASSERT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
    cable->tap(0).set_stuck_tdo(1);
    unsigned char read[4] = {};
    ASSERT_EQ(tapx_access_dr(a, 32, 0, 0, 0, nullptr, 0, 32, read), 0u);
    // The flush still succeeds: a stuck line cannot be told from real data, so it shows in the
    // bits that were read and not in a result code.
    ASSERT_EQ(tapx_flush(a), 0u);
    EXPECT_EQ(read[0], 0xFF);
    EXPECT_EQ(read[3], 0xFF);
}

TEST_F(ThreeDeviceChain, UnpluggedCableCannotBeReached)
{
    TAPX_OPEN* a = open_locked(0);
    cable->set_present(false);
    // The missing cable is noticed when the scan is queued, without waiting for a flush. Calls on
    // a known chain or open give this code, while looking the hardware up anew below finds it
    // unknown.
    EXPECT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), TAPX_ERR_HARDWARE_UNAVAILABLE);
    EXPECT_EQ(tapx_lock_chain(chain, 0), TAPX_ERR_HARDWARE_UNAVAILABLE);
    TAPX_HARDWARE hw;
    EXPECT_EQ(tapx_find_hardware(pid, &hw, 0), TAPX_ERR_UNKNOWN_HARDWARE);
}

// A cable lost in the middle of a run takes its opens, locks and queued
// scans with it, whether the server saw it gone or only finds it back: once
// it is back, another client opens and locks the device the lost open had
// claimed, and the lost handle is unknown.
TEST_F(ThreeDeviceChain, ALostCableReleasesItsOpensForTheNextClient)
{
    // The claim is exclusive so that it proves the release: if the lost open still counted, the
    // other client's open with the same claim would be refused.
    const TAPX_CLAIM claim{TAPX_CLAIM_EXCLUSIVE, kLongOp};
    for (const bool seen_gone : {true, false}) {
        SCOPED_TRACE(seen_gone ? "seen gone" : "found back");
        TAPX_OPEN* lost = nullptr;
        ASSERT_EQ(tapx_open_device(chain, 0, &lost, &claim, 1, "Test Programmer"), 0u);
        ASSERT_EQ(tapx_lock(lost, 0, TAPX_PACK_QUEUE), 0u);
        ASSERT_EQ(tapx_lock_chain(chain, 0), 0u);
        ASSERT_EQ(tapx_access_ir(lost, kLongOp, nullptr, 0), 0u);
        cable->set_present(false);
        if (seen_gone) {
            // This call is what makes the server notice the loss. In the second pass no call falls
            // between unplugging and plugging in again.
            EXPECT_EQ(tapx_flush(lost), TAPX_ERR_HARDWARE_UNAVAILABLE);
        }
        cable->set_present(true);

        TAPX_SIM_CLIENT_SCOPE as(tapx_sim_new_client("Other Tool"));
        TAPX_OPEN* next = nullptr;
        ASSERT_EQ(tapx_open_device(chain, 0, &next, &claim, 1, "Other Tool"), 0u);
        // With a time-out of 0, this lock and the device lock below succeed only if the lost
        // client's locks are already gone.
        EXPECT_EQ(tapx_lock_chain(chain, 0), 0u);
        EXPECT_EQ(tapx_unlock_chain(chain), 0u);
        EXPECT_EQ(tapx_lock(next, 0, TAPX_PACK_QUEUE), 0u);
        // The close also clears the way for the second pass, whose first open makes the same
        // exclusive claim as another client.
        EXPECT_EQ(tapx_close_device(next), 0u);
        // Back to the client that opened the lost handle, so that the error comes from the lost
        // cable and not from a wrong owner.
        TAPX_SIM_CLIENT_SCOPE back(1);
        EXPECT_EQ(tapx_close_device(lost), TAPX_ERR_UNKNOWN_HARDWARE);
    }
}

// A TDO stuck at 1 shows a chain without devices; once it clears, the
// next look at the chain scans it again instead of keeping the empty one.
TEST_F(ThreeDeviceChain, AnEmptyScanIsNotKeptOnceTheLineClears)
{
    cable->tap(2).set_stuck_tdo(1);
    // The count goes in as the room in the array and comes out as the number of devices found. It
    // comes back as 0 here, so it must be set again before the second read.
    unsigned count = 8;
    TAPX_DEVICE records[8];
    ASSERT_EQ(tapx_read_device_chain(chain, &count, records, true), 0u);
    EXPECT_EQ(count, 0u);
    cable->tap(2).set_stuck_tdo(-1);
    count = 8;
    ASSERT_EQ(tapx_read_device_chain(chain, &count, records, true), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(records[0].idcode, kIdcodeA);
}

// Passive serial: two FPGAs in a daisy chain.
class PassiveSerial : public ThreeDeviceChain {
protected:
    void SetUp() override
    {
        // The base sets up the chain and cable used below, so it has to run first.
        ThreeDeviceChain::SetUp();
        // The first device takes 200000 bits and the second 100000, so a full stream for both has
        // 300000. The order in which they are added is their order in the stream.
        first = std::make_shared<sim::PassiveSerialFpga>("PS_1", 200000);
        second = std::make_shared<sim::PassiveSerialFpga>("PS_2", 100000);
        cable->add_passive_serial_device(first);
        cable->add_passive_serial_device(second);
        ASSERT_EQ(tapx_open_entire_device_chain(chain, &open, TAPX_CHAIN_PASSIVE_SERIAL, "Test"), 0u);
        ASSERT_EQ(tapx_lock(open, 1000, TAPX_PACK_QUEUE), 0u);
        ASSERT_EQ(tapx_register_progress_callback(open, &PassiveSerial::progress, this), 0u);
    }

    // Static, so that it can be passed as a plain callback; the fixture comes back through the
    // context pointer given at registration.
    static void progress(void* context, unsigned done) { static_cast<PassiveSerial*>(context)->reports.push_back(done); }

    // The tests keep their own hold on the devices, to set failures on them and to look at what
    // they received.
    std::shared_ptr<sim::PassiveSerialFpga> first, second;
    TAPX_OPEN* open = nullptr;
    std::vector<unsigned> reports;
};

TEST_F(PassiveSerial, DownloadConfiguresTheChainAndReportsProgress)
{
    auto data = pattern(300000, 9);
    unsigned sent = 0;
    ASSERT_EQ(tapx_passive_serial_download(open, data.data(), 300000, &sent), 0u);
    EXPECT_EQ(sent, 300000u);
    EXPECT_TRUE(first->conf_done());
    EXPECT_TRUE(second->conf_done());
    // The second device must hold bits 200000 to 299999 of the stream, the part left after the
    // first device has taken its share.
    sim::BitVector all = bits_of(data, 300000), expect_second(100000);
    sim::copy_bits(expect_second.data(), 0, all.data(), 200000, 100000);
    EXPECT_EQ(second->received(), expect_second);
    // At least three reports show that progress comes during the download. They may repeat a value
    // but not go back, and the last one must be the full length.
    ASSERT_GE(reports.size(), 3u);
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i], reports[i - 1]);
    EXPECT_EQ(reports.back(), 300000u);

    // Without a callback the download runs silently.
    reports.clear();
    ASSERT_EQ(tapx_register_progress_callback(open, nullptr, nullptr), 0u);
    ASSERT_EQ(tapx_passive_serial_download(open, data.data(), 300000, &sent), 0u);
    EXPECT_TRUE(reports.empty());
}

// One download with a failure set on the second device, the result it must give and the number of
// bits it must report as sent.
struct PsCase {
    const char* what;
    unsigned bits;
    bool fail_reset;
    size_t reject_after; // of the second device
    TAPX_ERROR result;
    unsigned sent;
};

void PrintTo(const PsCase& c, std::ostream* os)
{
    *os << c.what;
}

class PassiveSerialFailures : public PassiveSerial, public ::testing::WithParamInterface<PsCase> {};

TEST_P(PassiveSerialFailures, ResultAndBitsSent)
{
    const PsCase& c = GetParam();
    second->fail_reset = c.fail_reset;
    second->reject_after_bits = c.reject_after;
    auto data = pattern(300000, 1);
    // An odd starting value, so that the row expecting 0 shows that the count is written even when
    // nothing was sent.
    unsigned sent = 12345;
    EXPECT_EQ(tapx_passive_serial_download(open, data.data(), c.bits, &sent), c.result) << c.what;
    EXPECT_EQ(sent, c.sent) << c.what;
}

// A failed reset ends the download before the first bit. A rejection after 30000 bits of the
// second device comes at 200000 + 30000 = 230000 of the stream. With 250000 bits the second device
// gets 50000 of its 100000: all bits count as sent, yet the result is a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassiveSerialFailures,
    ::testing::Values(PsCase{"device not ready after reset", 300000, true, SIZE_MAX, 2, 0},
                      PsCase{"rejected part way", 300000, false, 30000, 1, 230000},
                      PsCase{"stream too short: CONF_DONE low", 250000, false, SIZE_MAX, 1, 250000}));

// The kind of open and the lock are refused with different codes: a locked open of a single device
// is a wrong argument, while the right open without its lock is not locked.
TEST_F(PassiveSerial, NeedsALockedPassiveSerialOpen)
{
    unsigned sent = 0;
    unsigned char data[1] = {0};
    TAPX_OPEN* a = open_locked(0);
    EXPECT_EQ(tapx_passive_serial_download(a, data, 8, &sent), TAPX_ERR_BAD_ARGUMENT);
    ASSERT_EQ(tapx_unlock(open), 0u);
    EXPECT_EQ(tapx_passive_serial_download(open, data, 8, &sent), TAPX_ERR_NOT_LOCKED);
}

TEST_F(ThreeDeviceChain, ActiveSerialPortAndPins)
{
    TAPX_OPEN* as = nullptr;
    ASSERT_EQ(tapx_open_entire_device_chain(chain, &as, TAPX_CHAIN_ACTIVE_SERIAL, "Test"), 0u);
    ASSERT_EQ(tapx_lock(as, 1000, TAPX_PACK_QUEUE), 0u);
    unsigned pins = 0;
    // The second argument selects the pins and the third gives their levels: 2 and 0 drive bit 1
    // low, 24 and 24 drive bits 3 and 4 high.
    ASSERT_EQ(tapx_direct_pin_control(as, 2, 0, &pins), 0u);
    EXPECT_EQ(pins & 2, 0u);
    ASSERT_EQ(tapx_direct_pin_control(as, 24, 24, &pins), 0u);
    EXPECT_EQ(cable->pins(), 24u);
    // No flash on the port: the data line floats high.
    unsigned char cmd = 0x05, status = 0;
    ASSERT_EQ(tapx_active_serial_command(as, 8, &cmd, 8, &status), 0u);
    EXPECT_EQ(status, 0xFF);
    // Repeats the command until the status under mask 0x01 equals 0x00, at most five times. The
    // floating line gives 0xFF, and 0xFF & 0x01 is 1, so no try matches.
    EXPECT_EQ(tapx_active_serial_command_repeat(as, 8, &cmd, 8, &status, 0x01, 0x00, 0, 0, 5),
              TAPX_ERR_NOT_RESPONDING);
    // The repeated call counts as one command beside the single one before it; its five tries are
    // counted apart.
    EXPECT_EQ(cable->stats().active_serial_commands, 2u);
    EXPECT_EQ(cable->stats().active_serial_repeats, 5u);
    // Now the wanted value is 0x01, which 0xFF & 0x01 meets, so the call succeeds even with a last
    // argument of 0.
    EXPECT_EQ(tapx_active_serial_command_repeat(as, 8, &cmd, 8, &status, 0x01, 0x01, 0, 0, 0), 0u);
}

} // namespace
