// Scans through the JTAG server on the three-device chain: what the chain
// scan reports, instruction loads with the others in BYPASS, and data scans
// given whole, in chunks and bit by bit.
#include "sim_fixture.h"

#include "sup_gen.h"
#include "tapx_client_internal.h"

#include <cstring>

using namespace simtest;

namespace {

// Asks for the count with no buffer, then reads into one of that size. It then goes on to declare
// a position by hand and to add a device after the scan, so the later steps build on the state the
// earlier ones leave in the server.
TEST_F(ThreeDeviceChain, ChainScanReportsIdcodesAndInstructionLengths)
{
    unsigned count = 0;
    // A null buffer with room for 0 records fails by design, yet it still runs the scan and stores
    // the number of records needed in count. The next call relies on that number.
    ASSERT_EQ(tapx_read_device_chain(chain, &count, nullptr, true), TAPX_ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(count, 3u);
    std::vector<TAPX_DEVICE> records(count);
    ASSERT_EQ(tapx_read_device_chain(chain, &count, records.data(), true), 0u);
    EXPECT_EQ(records[0].idcode, kIdcodeA);
    EXPECT_EQ(records[1].idcode, 0u);
    EXPECT_EQ(records[2].idcode, 0u);
    EXPECT_EQ(records[0].ir_length, 10);
    EXPECT_EQ(records[1].ir_length, 8);
    EXPECT_EQ(records[2].ir_length, 6);
    EXPECT_TRUE(records[1].features & TAPX_DEVICE_NO_IDCODE);

    // The device without IDCODE is declared; a wrong length is refused.
    TAPX_DEVICE wrong{0, 0, 9, 0, "DEV_B"};
    // The third field is the instruction length. The scan found 8 bits at this position, so 9
    // contradicts the chain itself and the declaration is turned down, while 8 below agrees and is
    // taken.
    EXPECT_EQ(tapx_define_device(chain, 1, &wrong), TAPX_ERR_BAD_CHAIN);
    TAPX_DEVICE right{0, 0, 8, 0, "DEV_B"};
    EXPECT_EQ(tapx_define_device(chain, 1, &right), 0u);
    // Three devices have the numbers 0 to 2, so 3 is the first number past the end.
    EXPECT_EQ(tapx_define_device(chain, 3, &right), TAPX_ERR_BAD_ARGUMENT);
    // This read scans the chain again, so the checks after it also show that a declaration
    // outlives a rescan: the name stays, and the idcode remains 0 because declaring a device does
    // not give it one.
    ASSERT_EQ(tapx_read_device_chain(chain, &count, records.data(), true), 0u);
    EXPECT_STREQ(records[1].name, "DEV_B");
    EXPECT_EQ(records[1].idcode, 0u);
    EXPECT_TRUE(records[1].features & TAPX_DEVICE_DEFINED);
    EXPECT_STREQ(records[2].name, "");

    // A chain that changed must be rescanned before it is read again.
    sim::DeviceDesc more;
    more.name = "LATE";
    more.ir_length = 4;
    more.has_idcode = false;
    cable->add_device(more);
    // With false the call may not scan, and the list it has no longer fits the chain, so it
    // refuses instead of returning three stale records. The next call passes true, scans, and
    // finds 4.
    EXPECT_EQ(tapx_read_device_chain(chain, &count, records.data(), false), TAPX_ERR_REFUSED);
    EXPECT_EQ(tapx_read_device_chain(chain, &count, nullptr, true), TAPX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 4u);
}

// A one-bit position without IDCODE between the two devices is a dummy bit:
// not in the device list, skipped by device numbers, yet shifted in scans.
TEST_F(ThreeDeviceChain, DummyBitIsNoDeviceButTakesItsBitInScans)
{
    auto board = std::make_shared<sim::Bench>();
    sim::Cable& c = board->add_cable("Dummy Cable [SIM-2]");
    sim::DeviceDesc a;
    a.name = "DEV_A";
    a.idcode = kIdcodeA;
    a.ir_length = 10;
    c.add_device(a);
    sim::DeviceDesc dummy;
    dummy.name = "BUFFER";
    dummy.has_idcode = false;
    dummy.ir_length = 1;
    c.add_device(dummy);
    sim::DeviceDesc b;
    b.name = "DEV_B";
    b.has_idcode = false;
    b.ir_length = 8;
    c.add_device(b).attach(bank_b);
    tapx_sim_use_bench(board);
    TAPX_HARDWARE hw;
    ASSERT_EQ(tapx_find_hardware("Dummy Cable [SIM-2]", &hw, 0), 0u);
    chain = hw.chain;

    // The count goes in as the room in records and comes back as the number found. It is therefore
    // set to 4 again before the second read: the first leaves 2 in it, too little for the three
    // positions.
    unsigned count = 4;
    TAPX_DEVICE records[4] = {};
    ASSERT_EQ(tapx_read_device_chain(chain, &count, records, true), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(records[0].idcode, kIdcodeA);
    EXPECT_EQ(records[1].ir_length, 8);
    count = 4;
    // Positions count the dummy bit where device numbers do not: DEV_B is device 1 but position 2.
    ASSERT_EQ(tapx_read_chain_positions(chain, &count, records), 0u);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(records[1].ir_length, 1);
    EXPECT_TRUE(records[1].features & TAPX_DEVICE_DUMMY_BIT);
    EXPECT_FALSE(records[2].features & TAPX_DEVICE_DUMMY_BIT);

    TAPX_OPEN* open = nullptr;
    // Only device numbers 0 and 1 exist here. Number 2 would be a valid position, so this fails if
    // the open mixes up the two ways of counting.
    EXPECT_EQ(tapx_open_device(chain, 2, &open, nullptr, 0, "Test Programmer"), TAPX_ERR_BAD_ARGUMENT);
    TAPX_OPEN* dev_b = open_locked(1);
    // The instruction scan has to be 10 + 1 + 8 = 19 bits long. If the dummy's bit were left out,
    // the instruction would end up one bit off in DEV_B and the read below would not come from
    // kRegB.
    ASSERT_EQ(tapx_access_ir(dev_b, kRegB, nullptr, 0), 0u);
    std::vector<uint8_t> read((kRegBBits + 7) / 8);
    ASSERT_EQ(tapx_access_dr(dev_b, kRegBBits, 0, 0, 0, nullptr, 0, kRegBBits, read.data()), 0u);
    ASSERT_EQ(tapx_flush(dev_b), 0u);
    EXPECT_EQ(read, pattern(kRegBBits, 3));
    tapx_close_device(dev_b);
}

// Follows one instruction load and one data scan from the queue to the cable, and counts the bits
// shifted to prove that nothing but the needed padding was added.
TEST_F(ThreeDeviceChain, InstructionLoadPutsTheOthersInBypass)
{
    TAPX_OPEN* b = open_locked(1);
    // A start value that no 8-bit capture can produce, so that an early write to captured would be
    // noticed before the flush.
    unsigned captured = 0xDEAD;
    ASSERT_EQ(tapx_access_ir(b, kRegB, &captured, 0), 0u);
    EXPECT_EQ(captured, 0xDEADu) << "filled before the flush";
    cable->reset_stats();
    ASSERT_EQ(tapx_flush(b), 0u);
    EXPECT_EQ(captured, 0x01u) << "IR capture is ...01";
    EXPECT_EQ(cable->tap(1).instruction(), kRegB);
    EXPECT_TRUE(cable->tap(0).in_bypass());
    EXPECT_TRUE(cable->tap(2).in_bypass());
    EXPECT_EQ(cable->stats().ir_scans, 1u);
    // One scan passes through all instruction registers: 10 + 8 + 6 = 24 bits, of which only 8 are
    // for DEV_B.
    EXPECT_EQ(cable->stats().bits_shifted, 24u);
    EXPECT_EQ(cable->stats().flushes, 1u);

    // The data scan pads each bypassed device with one bit.
    auto data = pattern(kRegBBits, 11);
    std::vector<uint8_t> back(10, 0);
    ASSERT_EQ(tapx_access_dr(b, kRegBBits, 0, 0, kRegBBits, data.data(), 0, kRegBBits, back.data()), 0u);
    ASSERT_EQ(tapx_flush(b), 0u);
    EXPECT_EQ(bank_b->find(kRegB)->updated(), bits_of(data, kRegBBits));
    // The register is captured before the new bits shift in, so the same scan that writes pattern
    // 11 returns the value held before it, pattern 3.
    EXPECT_EQ(bits_of(back, kRegBBits), bits_of(pattern(kRegBBits, 3), kRegBBits)) << "captured value read back";
    // The statistics were not reset after the first flush, so the 24 instruction bits are still in
    // the sum. The data scan adds the register and one bit for each of the two bypassed devices.
    EXPECT_EQ(cable->stats().bits_shifted, 24u + kRegBBits + 2);
    EXPECT_EQ(tapx_close_device(b), 0u);
}

TEST_F(ThreeDeviceChain, AnotherOpensScanMakesTheServerReloadTheInstruction)
{
    TAPX_OPEN* a = open_locked(0);
    TAPX_OPEN* b = open_locked(1);
    ASSERT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
    // Loading DEV_B puts DEV_A in BYPASS, which undoes the load queued just before. The data scan
    // on a would then go through a single bypass bit unless kShortOp is loaded again first.
    ASSERT_EQ(tapx_access_ir(b, kRegB, nullptr, 0), 0u);
    std::vector<uint8_t> word(4);
    ASSERT_EQ(tapx_access_dr(a, 32, 0, 0, 0, nullptr, 0, 32, word.data()), 0u);
    ASSERT_EQ(tapx_flush(a), 0u);
    uint32_t v;
    std::memcpy(&v, word.data(), 4);
    EXPECT_EQ(v, 0x12345678u);
    // The reload is an instruction scan over the whole chain, so it now puts DEV_B in BYPASS in
    // its turn.
    EXPECT_EQ(cable->tap(0).instruction(), kShortOp);
    EXPECT_TRUE(cable->tap(1).in_bypass());
}

// One instruction scan and one data scan serve two opens at once. Both are queued, and flushing
// just one of the opens runs them for both.
TEST_F(ThreeDeviceChain, MultipleDevicesLoadAndScanInOnePass)
{
    TAPX_OPEN* opens[2] = {open_locked(0), open_locked(1)};
    unsigned values[2] = {kShortOp, kRegB};
    unsigned captured[2] = {0, 0};
    ASSERT_EQ(tapx_access_ir_multiple(2, opens, values, captured), 0u);
    // A count of 0 is a valid request with nothing to do, and the arrays may then be null.
    EXPECT_EQ(tapx_access_ir_multiple(0, nullptr, nullptr, nullptr), 0u);

    auto wa = pattern(32, 5), wb = pattern(kRegBBits, 6);
    std::vector<uint8_t> ra(4), rb(10);
    const unsigned char* writes[2] = {wa.data(), wb.data()};
    unsigned char* reads[2] = {ra.data(), rb.data()};
    unsigned lengths[2] = {32, kRegBBits};
    // With the offset and length arrays null, each device's window is its whole register: 32 bits
    // for the first and kRegBBits for the second, both written and read.
    ASSERT_EQ(tapx_access_dr_multiple(2, 0, opens, lengths, nullptr, nullptr, writes, nullptr, nullptr, reads), 0u);
    cable->reset_stats();
    ASSERT_EQ(tapx_flush(opens[0]), 0u);
    EXPECT_EQ(captured[0], 1u);
    EXPECT_EQ(captured[1], 1u);
    EXPECT_EQ(cable->stats().ir_scans, 1u);
    EXPECT_EQ(cable->stats().dr_scans, 1u);
    // The reset came after the calls but before the flush, so the queued instruction scan counts
    // too: 24 bits for it, then both registers and one bypass bit for the third device.
    EXPECT_EQ(cable->stats().bits_shifted, 24u + 32 + kRegBBits + 1);
    EXPECT_EQ(bank_a->find(kShortOp)->updated(), bits_of(wa, 32));
    EXPECT_EQ(bank_b->find(kRegB)->updated(), bits_of(wb, kRegBBits));
    EXPECT_EQ(bits_of(ra, 32).get_u64(0, 32), 0x12345678u);
}

// The same 1000-bit register write three ways: one scan, chunks that form one
// Shift-DR, and raw TMS/TDI bits.
class DataScanForms : public ThreeDeviceChain {
protected:
    // What each form of the write leaves behind. The forms are equal only if the register, the
    // bits read, the number of clocks and the final TAP state all agree. The clocks are those of
    // the flush, covering the instruction load and the data scan.
    struct Outcome {
        sim::BitVector updated;
        sim::BitVector read_back;
        uint64_t tck;
        sim::TapState state;
    };

    Outcome whole(const std::vector<uint8_t>& data)
    {
        TAPX_OPEN* a = open_locked(0);
        EXPECT_EQ(tapx_access_ir(a, kLongOp, nullptr, 0), 0u);
        std::vector<uint8_t> back(data.size(), 0);
        EXPECT_EQ(tapx_access_dr(a, kLongBits, 0, 0, kLongBits, data.data(), 0, kLongBits, back.data()), 0u);
        cable->reset_stats();
        EXPECT_EQ(tapx_flush(a), 0u);
        uint64_t tck = cable->stats().tck;
        EXPECT_EQ(tapx_close_device(a), 0u);
        return {bank_a->find(kLongOp)->updated(), bits_of(back, kLongBits), tck, cable->state()};
    }

    // Queues the write as consecutive pieces and flushes once. The sizes must add up to kLongBits,
    // and each piece must start on a byte boundary, because the buffers are advanced by at / 8 and
    // a remainder would be lost.
    Outcome chunked(const std::vector<uint8_t>& data, const std::vector<unsigned>& sizes)
    {
        TAPX_OPEN* a = open_locked(0);
        EXPECT_EQ(tapx_access_ir(a, kLongOp, nullptr, 0), 0u);
        std::vector<uint8_t> back(data.size(), 0);
        unsigned at = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            // 0x20 is set on a chunk that has another after it and 0x40 on one that has another
            // before it. Three chunks thus get 0x20, 0x60 and 0x40, two get 0x20 and 0x40, and a
            // single one gets 0.
            unsigned flags = sizes.size() == 1 ? 0 : i == 0 ? 0x20 : i + 1 == sizes.size() ? 0x40 : 0x60;
            EXPECT_EQ(tapx_access_dr(a, sizes[i], flags, 0, sizes[i], data.data() + at / 8, 0, sizes[i],
                                     back.data() + at / 8),
                      0u);
            at += sizes[i];
        }
        cable->reset_stats();
        EXPECT_EQ(tapx_flush(a), 0u);
        uint64_t tck = cable->stats().tck;
        EXPECT_EQ(tapx_close_device(a), 0u);
        return {bank_a->find(kLongOp)->updated(), bits_of(back, kLongBits), tck, cable->state()};
    }

    // The IR and DR scans as TMS/TDI bits from Run-Test/Idle, through a
    // whole-chain open.
    Outcome bit_by_bit(const std::vector<uint8_t>& data)
    {
        std::vector<bool> tms, tdi;
        auto clock = [&](bool m, bool d) {
            tms.push_back(m);
            tdi.push_back(d);
        };
        // From Run-Test/Idle through Select-DR, Select-IR and Capture-IR into Shift-IR. No bit is
        // shifted yet: the first moves on the next clock.
        for (bool m : {1, 1, 0, 0})
            clock(m, 0);
        // IR stream: DUMMY (6 ones), DEV_B (8 ones), then DEV_A's 10 bits.
        std::vector<bool> ir(14, true);
        // Instruction bits go in lowest first. DEV_A is nearest TDI, so its bits come last in the
        // stream.
        for (int i = 0; i < 10; ++i)
            ir.push_back((kLongOp >> i) & 1);
        // The last bit is shifted on the same clock that raises TMS to leave the shift state.
        // Raising TMS one clock later would shift a 25th bit and displace every instruction.
        for (size_t i = 0; i < ir.size(); ++i)
            clock(i + 1 == ir.size(), ir[i]);
        // Update-IR, where the instructions take effect, and then Run-Test/Idle.
        clock(1, 0);
        clock(0, 0);
        // Select-DR, Capture-DR and Shift-DR.
        for (bool m : {1, 0, 0})
            clock(m, 0);
        // Index of the first clock that shifts data: 4 + 24 + 2 + 3 = 33. TDO is recorded on every
        // clock, so this is needed to find the register's bits in it later.
        size_t dr_start = tms.size();
        // DR stream: two bypass bits for the devices nearer TDO, then data.
        std::vector<bool> dr = {false, false};
        for (unsigned i = 0; i < kLongBits; ++i)
            dr.push_back(sim::get_bit(data.data(), i));
        for (size_t i = 0; i < dr.size(); ++i)
            clock(i + 1 == dr.size(), dr[i]);
        clock(1, 0);
        clock(0, 0);

        sim::BitVector tms_bits(tms.size()), tdi_bits(tdi.size()), tdo_bits(tms.size());
        for (size_t i = 0; i < tms.size(); ++i) {
            tms_bits.set(i, tms[i]);
            tdi_bits.set(i, tdi[i]);
        }
        TAPX_OPEN* all = nullptr;
        EXPECT_EQ(tapx_open_entire_device_chain(chain, &all, TAPX_CHAIN_JTAG, "Raw Player"), 0u);
        EXPECT_EQ(tapx_lock(all, 1000, TAPX_PACK_NONE), 0u);
        // The clocks run at the flush, so tdo_bits is not filled before then and has to stay alive
        // until it is done.
        EXPECT_EQ(tapx_any_sequence(all, unsigned(tms.size()), tdi_bits.data(), tms_bits.data(), tdo_bits.data()),
                  0u);
        cable->reset_stats();
        EXPECT_EQ(tapx_flush(all), 0u);
        uint64_t tck = cable->stats().tck;
        EXPECT_EQ(tapx_close_device(all), 0u);
        sim::BitVector back(kLongBits);
        // The first two data bits out are the bypass bits of the devices nearer TDO. DEV_A's
        // register starts after them, at clock 35.
        sim::copy_bits(back.data(), 0, tdo_bits.data(), dr_start + 2, kLongBits);
        return {bank_a->find(kLongOp)->updated(), back, tck, cable->state()};
    }
};

TEST_F(DataScanForms, ChunksAndBitsGiveTheSameRegisterAndTdoAsOneScan)
{
    auto data = pattern(kLongBits, 42);
    Outcome one = whole(data);
    EXPECT_EQ(one.updated, bits_of(data, kLongBits));
    EXPECT_EQ(one.read_back, bits_of(pattern(kLongBits, 7), kLongBits));
    EXPECT_EQ(one.state, sim::TapState::RunTestIdle);

    // Each list adds up to 1000 bits with every start on a byte. The lists cover a very short
    // first chunk, a very short last one, and a single chunk that must act like the plain scan.
    for (auto sizes : std::vector<std::vector<unsigned>>{{256, 256, 488}, {8, 992}, {1000}, {512, 480, 8}}) {
        // Loads zeros before each chunked run, so that a write that did not arrive cannot pass on
        // the bits an earlier run left in the register.
        bank_a->find(kLongOp)->load(sim::BitVector(kLongBits));
        Outcome c = chunked(data, sizes);
        EXPECT_EQ(c.updated, one.updated);
        EXPECT_EQ(c.read_back, one.read_back);
        EXPECT_EQ(c.tck, one.tck) << "chunks form one Shift-DR";
        EXPECT_EQ(c.state, sim::TapState::RunTestIdle);
    }

    Outcome raw = bit_by_bit(data);
    EXPECT_EQ(raw.updated, one.updated);
    EXPECT_EQ(raw.read_back, one.read_back);
    // All forms need 1037 clocks: 30 for the instruction scan, then 3 to reach Shift-DR, 1002 data
    // bits and 2 to return to Run-Test/Idle.
    EXPECT_EQ(raw.tck, one.tck);
    EXPECT_EQ(raw.state, sim::TapState::RunTestIdle);
}

// Clocks that keep a stable state (Test-Logic-Reset, Run-Test/Idle, the
// Pause states) go through the cable as one step: a raw sequence holding
// each of them for a while, around a data scan and an instruction scan that
// pause halfway, ends the same given whole as given one clock at a time.
struct RawOutcome {
    sim::CableStats stats;
    sim::BitVector tdo;
    sim::TapState state;
    std::string events;
    uint32_t instruction;
};

// Plays one sequence from a fixed start, either in a single call or clock by clock, and collects
// everything the two ways must agree on. The reset comes before the statistics are cleared and
// recording starts, so it shows in neither.
RawOutcome play_raw(sim::Cable& cable, const std::vector<bool>& tms, const std::vector<bool>& tdi, bool whole)
{
    cable.test_logic_reset();
    cable.reset_stats();
    cable.tap(0).set_recording(true);
    sim::BitVector tms_bits(tms.size()), tdi_bits(tdi.size()), tdo(tms.size());
    for (size_t i = 0; i < tms.size(); ++i) {
        tms_bits.set(i, tms[i]);
        tdi_bits.set(i, tdi[i]);
    }
    if (whole) {
        cable.clock_bits(tms_bits.data(), tdi_bits.data(), tdo.data(), tms.size());
    } else {
        for (size_t i = 0; i < tms.size(); ++i) {
            // A one-clock call uses bit 0 of each buffer, so a single byte will do, and only that
            // bit of the answer is kept.
            uint8_t m = tms[i], d = tdi[i], o = 0;
            cable.clock_bits(&m, &d, &o, 1);
            tdo.set(i, o & 1);
        }
    }
    RawOutcome out{cable.stats(), tdo, cable.state(), sim::format_events(cable.tap(0).events()),
                   cable.tap(0).instruction()};
    cable.tap(0).set_recording(false);
    // The log is emptied after it has been formatted into out, so the next run on the same cable
    // does not start with these events.
    cable.tap(0).clear_events();
    return out;
}

TEST_F(ThreeDeviceChain, StableStatesHeldForLongGiveWhatSingleClocksGive)
{
    std::vector<bool> tms, tdi;
    uint32_t x = 5;
    // Adds n clocks with the same TMS and pseudo-random TDI. Bit 16 is used because the lowest
    // bits of such a generator repeat after a few steps, which could hide a misplaced bit.
    auto clock = [&](bool m, size_t n = 1) {
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            tms.push_back(m);
            tdi.push_back((x >> 16) & 1);
        }
    };
    clock(0, 300);                 // Run-Test/Idle
    clock(1, 3);                   // to Test-Logic-Reset
    clock(1, 5000);                // held there
    clock(0, 200);                 // Run-Test/Idle again
    clock(1);                      // Select-DR
    clock(0, 2);                   // Capture-DR, Shift-DR
    clock(0, 9);                   // shift 10 of the 34 bits (IDCODE, two BYPASS)
    // Raising TMS still shifts a bit on its way out, so this is the tenth after the nine above.
    // The same holds for the 24th bit after each run of 23.
    clock(1);
    clock(0, 4500);                // Exit1-DR, Pause-DR held
    clock(1);                      // Exit2-DR
    clock(0);                      // Shift-DR
    clock(0, 23);                  // the other 24 bits
    clock(1);
    clock(1);                      // Update-DR
    clock(0, 7);                   // Run-Test/Idle
    clock(1, 2);                   // Select-IR
    clock(0, 2);                   // Capture-IR, Shift-IR
    clock(0, 23);                  // 24 instruction bits, A's at the end
    clock(1);
    clock(0, 130);                 // Exit1-IR, Pause-IR held
    clock(1, 2);                   // Exit2-IR, Update-IR
    clock(0, 64);                  // Run-Test/Idle
    clock(1, 3);
    clock(1, 64);                  // Test-Logic-Reset to the end
    // Device A, next to TDI, keeps the last ten instruction bits shifted.
    const size_t ir_end = tms.size() - 3 - 64 - 64 - 2 - 130;
    for (int i = 0; i < 10; ++i)
        tdi[ir_end - 10 + i] = (kShortOp >> i) & 1;

    const RawOutcome whole = play_raw(*cable, tms, tdi, true);
    const RawOutcome single = play_raw(*cable, tms, tdi, false);
    EXPECT_EQ(whole.stats.tck, tms.size());
    EXPECT_EQ(whole.stats.tck, single.stats.tck);
    EXPECT_EQ(whole.stats.rti_clocks, single.stats.rti_clocks);
    EXPECT_EQ(whole.stats.bits_shifted, single.stats.bits_shifted);
    EXPECT_EQ(whole.stats.dr_scans, single.stats.dr_scans);
    EXPECT_EQ(whole.stats.ir_scans, single.stats.ir_scans);
    EXPECT_EQ(whole.tdo, single.tdo);
    EXPECT_EQ(whole.state, sim::TapState::TestLogicReset);
    EXPECT_EQ(single.state, whole.state);
    EXPECT_EQ(whole.events, single.events);
    // Shows that the instruction really reached DEV_A. Without it two runs that both missed the
    // load would still compare equal.
    EXPECT_NE(whole.events.find("IR " + std::to_string(kShortOp)), std::string::npos) << whole.events;
    EXPECT_EQ(whole.instruction, 0x006u) << "the last reset selects IDCODE again";
    EXPECT_EQ(whole.instruction, single.instruction);
}

// A sequence without TMS bits holds TMS at the value given on every clock:
// from Run-Test/Idle, TMS 1 walks to Test-Logic-Reset in three clocks and
// stays there (the devices reset once), TMS 0 stays in Run-Test/Idle. TDO
// floats high outside the shift states.
TEST_F(ThreeDeviceChain, SequenceWithoutTmsBitsHoldsTheTmsGiven)
{
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held);
        cable->test_logic_reset();
        cable->tap(0).set_recording(true);
        // Without this the RESET recorded in the first pass would still be in the log when the
        // second pass checks that there is none.
        cable->tap(0).clear_events();
        cable->reset_stats();
        // Leaves a remainder of 3 when divided by 8 or by 64, so the end of the TDO buffer is
        // partly filled and the last bits are checked too.
        const size_t clocks = 1000003;
        sim::BitVector tdo(clocks);
        cable->clock_bits(nullptr, nullptr, tdo.data(), clocks, held);
        EXPECT_EQ(cable->stats().tck, clocks);
        // A clock counts for the state it finds the TAP in. With TMS at 1 just the first one finds
        // Run-Test/Idle; with TMS at 0 all of them do.
        EXPECT_EQ(cable->stats().rti_clocks, held ? 1u : clocks);
        EXPECT_EQ(cable->state(), held ? sim::TapState::TestLogicReset : sim::TapState::RunTestIdle);
        EXPECT_EQ(tdo, sim::BitVector(clocks, true));
        const std::string events = sim::format_events(cable->tap(0).events());
        EXPECT_EQ(events.find("RESET") != std::string::npos, held) << events;
        cable->tap(0).set_recording(false);
    }
}

TEST_F(ThreeDeviceChain, WriteAndReadWindowsSitAtTheirOffsets)
{
    TAPX_OPEN* a = open_locked(0);
    ASSERT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
    unsigned char nibble = 0xF;
    unsigned char read = 0;
    // Write bits 8..11 as ones (the rest zeros), read bits 16..23 of the
    // captured 0x12345678.
    ASSERT_EQ(tapx_access_dr(a, 32, 0, 8, 4, &nibble, 16, 8, &read), 0u);
    ASSERT_EQ(tapx_flush(a), 0u);
    EXPECT_EQ(read, 0x34);
    EXPECT_EQ(bank_a->find(kShortOp)->updated().get_u64(0, 32), 0x00000F00u);
    // Bits 30 to 33 would run past a 32-bit scan, and the call itself refuses them before anything
    // is queued.
    EXPECT_EQ(tapx_access_dr(a, 32, 0, 30, 4, &nibble, 0, 0, nullptr), TAPX_ERR_BAD_ARGUMENT);
}

// The compared window is the two lowest bits. The value 0x78 ends in 00, so hit matches on the
// first scan, and miss, which wants 10, never matches.
TEST_F(ThreeDeviceChain, RepeatedScanPollsUntilTheCapturedBitsMatch)
{
    TAPX_OPEN* a = open_locked(0);
    ASSERT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u);
    const unsigned char* writes[1] = {nullptr};
    TAPX_OPEN* handles[1] = {a};
    // The register captures 0x...78: its two low bits are 0b00.
    unsigned short mask = 3, hit = 0, miss = 2;
    cable->reset_stats();
    ASSERT_EQ(tapx_access_dr_repeat_multiple(1, 15, handles, 32, 0, 32, writes, 0, 2, nullptr, &mask, &hit,
                                             nullptr, nullptr, 30),
              0u);
    ASSERT_EQ(tapx_flush(a), 0u);
    EXPECT_EQ(cable->stats().dr_scans, 1u);
    ASSERT_EQ(tapx_access_dr_repeat_multiple(1, 15, handles, 32, 0, 32, writes, 0, 2, nullptr, &mask, &miss,
                                             nullptr, nullptr, 30),
              0u);
    // Queuing the poll succeeds, since nothing has been compared yet. The failure appears at the
    // flush, once the repeats are used up.
    EXPECT_EQ(tapx_flush(a), TAPX_ERR_NOT_RESPONDING);
    // One scan from the poll that matched and 30 from the one that did not.
    EXPECT_EQ(cable->stats().dr_scans, 31u);
}

TEST_F(ThreeDeviceChain, IdleDelayAndResetReachTheCableInOrder)
{
    TAPX_OPEN* a = open_locked(0);
    cable->set_trace(true);
    uint64_t before = gen_clock_now_us();
    ASSERT_EQ(tapx_run_test_idle(a, 100), 0u);
    ASSERT_EQ(tapx_delay(a, 2500000), 0u);
    ASSERT_EQ(tapx_test_logic_reset(a), 0u);
    // All three calls have returned by now, so any entry here would mean that one of them went
    // straight to the cable.
    EXPECT_TRUE(cable->trace().empty()) << "queued until the flush";
    ASSERT_EQ(tapx_flush(a), 0u);
    ASSERT_EQ(cable->trace().size(), 4u);
    EXPECT_EQ(cable->trace()[0].op, sim::TraceOp::RunTestIdle);
    EXPECT_EQ(cable->trace()[0].count, 100u);
    EXPECT_EQ(cable->trace()[1].op, sim::TraceOp::Wait);
    EXPECT_EQ(cable->trace()[2].op, sim::TraceOp::TestLogicReset);
    EXPECT_EQ(cable->trace()[3].op, sim::TraceOp::Flush);
    EXPECT_GE(gen_clock_now_us() - before, 2500000u) << "the delay runs on the process clock";
    EXPECT_EQ(cable->state(), sim::TapState::RunTestIdle);
    EXPECT_EQ(cable->tap(0).instruction(), 0x006u) << "reset selects IDCODE";
}

// A trace that keeps TDI holds each scan's own bits, so the same scans can
// be shifted again: two scans of different lengths, one of the constant.
TEST_F(ThreeDeviceChain, TraceKeepsEachScansTdi)
{
    // 30 bits fill 4 bytes and 43 bits fill 6. The last byte of each has no ones above its scan's
    // end (0x06 needs 3 bits, and 43 - 40 is 3), so whole bytes can be compared below.
    const std::vector<uint8_t> ir = {0xA5, 0x0F, 0x3C, 0x01};
    const std::vector<uint8_t> dr = {0x11, 0x22, 0x33, 0x44, 0x55, 0x06};
    cable->set_trace(true, true);
    cable->shift_ir(ir.data(), nullptr, 30);
    std::vector<uint8_t> tdo(2);
    cable->shift_dr(nullptr, tdo.data(), 12);
    cable->shift_dr(dr.data(), nullptr, 43);
    const auto& t = cable->trace();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_FALSE(t[0].reads);
    EXPECT_TRUE(t[1].reads) << "the scan that took TDO";
    EXPECT_FALSE(t[2].reads);
    const auto& kept = cable->trace_tdi();
    // The scan without TDI adds nothing, so the bits of the third scan follow directly on those of
    // the first, from byte 4.
    ASSERT_EQ(kept.size(), 4u + 6u);
    EXPECT_EQ(std::vector<uint8_t>(kept.begin() + long(t[0].tdi), kept.begin() + long(t[0].tdi) + 4), ir);
    EXPECT_EQ(t[1].tdi, sim::TraceEntry::kNoTdi) << "the constant is not kept";
    EXPECT_EQ(std::vector<uint8_t>(kept.begin() + long(t[2].tdi), kept.end()), dr);

    cable->clear_trace();
    EXPECT_TRUE(cable->trace_tdi().empty());
    // Left out, the second argument means that TDI is not kept, which also ends the keeping turned
    // on above.
    cable->set_trace(true);
    cable->shift_dr(dr.data(), nullptr, 43);
    EXPECT_EQ(cable->trace().back().tdi, sim::TraceEntry::kNoTdi);
    EXPECT_TRUE(cable->trace_tdi().empty()) << "a plain trace keeps no bits";
}

TEST_F(ThreeDeviceChain, ScansNeedALock)
{
    TAPX_OPEN* a = nullptr;
    ASSERT_EQ(tapx_open_device(chain, 0, &a, nullptr, 0, "Test"), 0u);
    // The refusal comes from the call itself and not from a later flush.
    EXPECT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), TAPX_ERR_NOT_LOCKED);
    ASSERT_EQ(tapx_lock_chain(chain, 0), 0u);
    EXPECT_EQ(tapx_access_ir(a, kShortOp, nullptr, 0), 0u) << "the chain lock also allows scans";
    EXPECT_EQ(tapx_unlock_chain(chain), 0u);
    EXPECT_EQ(tapx_close_device(a), 0u);
    EXPECT_EQ(tapx_close_device(a), TAPX_ERR_UNKNOWN_HARDWARE) << "a closed handle is recognised";
    EXPECT_EQ(tapx_flush(nullptr), TAPX_ERR_BAD_ARGUMENT);
}

TEST_F(ThreeDeviceChain, ParametersAndHardwareName)
{
    unsigned v = 0;
    ASSERT_EQ(tapx_get_parameter(chain, "JtagClock", &v), 0u);
    EXPECT_EQ(v, 10000000u);
    ASSERT_EQ(tapx_set_parameter(chain, "Set_TCK_Frequency_KHz", 16000), 0u);
    ASSERT_EQ(tapx_set_parameter(chain, "Set_TCK_Frequency_Control", 1), 0u);
    ASSERT_EQ(tapx_get_parameter(chain, "JtagClock", &v), 0u);
    // The frequency is set in kHz and read back in Hz: 16000 * 1000.
    EXPECT_EQ(v, 16000000u);
    EXPECT_EQ(tapx_get_parameter(chain, "MaxShiftLen", &v), TAPX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(tapx_get_parameter(chain, nullptr, &v), TAPX_ERR_BAD_ARGUMENT);

    cable->define_parameter("P", std::vector<uint8_t>{1, 2, 3});
    unsigned char buf[2];
    unsigned len = 0;
    // Too small a buffer fails, but len still gets the full size, so a caller can learn how much
    // room to provide.
    EXPECT_EQ(tapx_get_parameter(chain, "P", buf, &len, 2), TAPX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 3u);
    const unsigned char two[2] = {9, 8};
    // Two bytes replace the three, so the value now fits the buffer that was too small before.
    EXPECT_EQ(tapx_set_parameter(chain, "P", two, 2), 0u);
    EXPECT_EQ(tapx_get_parameter(chain, "P", buf, &len, 2), 0u);
    EXPECT_EQ(buf[0], 9);

    char name[128];
    ASSERT_EQ(tapx_print_hardware_name(chain, name, sizeof name), 0u);
    EXPECT_STREQ(name, "Test Cable [SIM-1]");
    char small[5];
    // A short buffer is no error here: the name is cut to four characters to leave room for the
    // terminator.
    ASSERT_EQ(tapx_print_hardware_name(chain, small, sizeof small), 0u);
    EXPECT_STREQ(small, "Test");
}

TEST(Cables, FoundByNameIndexOrIdWithTimeOutsInVirtualTime)
{
    auto bench = std::make_shared<sim::Bench>();
    bench->add_cable("Test Cable [SIM-1]");
    bench->add_cable("Test Cable [SIM-2]", 7, TAPX_FEATURE_ADAPTER);
    sim::Cable& late = bench->add_cable("Late Cable [SIM-3]");
    late.set_present(false);
    tapx_sim_use_bench(bench);

    TAPX_HARDWARE hw;
    // Part of a name is enough if it fits one cable. Here it fits two, and the call reports that
    // instead of picking one.
    EXPECT_EQ(tapx_find_hardware("Test Cable", &hw, 0), TAPX_ERR_SEVERAL_MATCH);
    ASSERT_EQ(tapx_find_hardware("test cable [sim-2]", &hw, 0), 0u);
    EXPECT_EQ(hw.persistent_id, 7u);
    EXPECT_EQ(hw.features, unsigned(TAPX_FEATURE_ADAPTER));
    EXPECT_STREQ(hw.hardware_name, "Test Cable [SIM-2]");
    ASSERT_EQ(tapx_find_hardware(7u, &hw, 0), 0u) << "by persistent id";
    EXPECT_STREQ(hw.hardware_name, "Test Cable [SIM-2]");
    // No cable was given the id 1, so the number is taken as a place in the list, counted from
    // one. The 7 above cannot be a place, as there are just three cables.
    ASSERT_EQ(tapx_find_hardware(1u, &hw, 0), 0u) << "by place";
    EXPECT_STREQ(hw.hardware_name, "Test Cable [SIM-1]");
    EXPECT_EQ(tapx_find_hardware(9u, &hw, 0), TAPX_ERR_UNKNOWN_HARDWARE);

    uint64_t before = gen_clock_now_us();
    // The limit is in milliseconds and the clock in microseconds, so 20000 here means at least
    // 20000000 below.
    EXPECT_EQ(tapx_find_hardware("Late Cable", &hw, 20000), TAPX_ERR_UNKNOWN_HARDWARE);
    EXPECT_GE(gen_clock_now_us() - before, 20000000u);
    late.set_present(true);
    EXPECT_EQ(tapx_find_hardware("Late Cable", &hw, 0), 0u);
    // Goes back to the default bench, so that later tests do not find these cables.
    tapx_sim_use_bench(nullptr);
}

TEST(Cables, DefaultBenchRunsOutOfTheBox)
{
    tapx_sim_use_bench(nullptr);
    TAPX_HARDWARE hw;
    ASSERT_EQ(tapx_find_hardware(1u, &hw, 0), 0u);
    EXPECT_STREQ(hw.hardware_name, "SimCable-1 [USB-0]");
    unsigned count = 0;
    EXPECT_EQ(tapx_read_device_chain(hw.chain, &count, nullptr, true), TAPX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(gen_clock_is_virtual());
}

} // namespace

namespace {

// The recorder of each TAP: what it latched, how long each data scan was and
// the idle clocks and waits between, merged where the host split them.
TEST_F(ThreeDeviceChain, EachTapRecordsWhatItSaw)
{
    TAPX_OPEN* b = open_locked(1);
    for (size_t i = 0; i < 3; ++i)
        cable->tap(i).set_recording(true);
    ASSERT_EQ(tapx_access_ir(b, kRegB, nullptr, 0), 0u);
    auto data = pattern(kRegBBits, 11);
    ASSERT_EQ(tapx_access_dr(b, kRegBBits, 0, 0, kRegBBits, data.data(), 0, 0, nullptr), 0u);
    ASSERT_EQ(tapx_flush(b), 0u);
    // Two idle runs and two waits in a row, which the recorder must join: 100 + 28 = 128 clocks
    // and 400 + 100 = 500.
    cable->run_test_idle(100);
    cable->run_test_idle(28);
    cable->wait(400);
    cable->wait(100);
    cable->test_logic_reset();

    // A TAP cannot tell which bits are meant for it, so it records the length of the whole scan:
    // the register and one bit for each of the two others.
    const std::string dr = "DR " + std::to_string(kRegBBits + 2);
    EXPECT_EQ(sim::format_events(cable->tap(1).events()),
              "IR " + std::to_string(kRegB) + "; " + dr + " @" + std::to_string(kRegB) +
                  "; IDLE 128; WAIT 500; RESET");
    // BYPASS is all ones over the instruction length, so 1023 for DEV_A's ten bits.
    const std::string bypass_a = std::to_string((1u << 10) - 1);
    EXPECT_EQ(sim::format_events(cable->tap(0).events()),
              "IR " + bypass_a + "; " + dr + " @" + bypass_a + "; IDLE 128; WAIT 500; RESET");

    cable->tap(1).set_recording(false);
    cable->run_test_idle(5);
    // The five are the instruction, the data scan, the idle run, the wait and the reset. The 5
    // idle clocks after recording stopped add none.
    EXPECT_EQ(cable->tap(1).events().size(), 5u) << "nothing recorded once off";
    // Recording is switched per TAP: the third is still on and logs those clocks as a new entry
    // after its reset.
    EXPECT_EQ(cable->tap(2).events().back().kind, sim::TapEvent::Kind::Idle);
}

} // namespace
