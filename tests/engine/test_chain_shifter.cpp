// The chain shifter on the simulated chain: instruction loads with the other
// devices in BYPASS, data loads, reads and swaps of one device and of every
// active device, chunked loads and the loop forms.
#include "engine_bench.h"

#include "devdb.h"

namespace enginetest {
namespace {

constexpr PGM_INSTR_NAME ROLE = DEVDB_INSTR_PROGRAM; // every part of the chain has it

PGM_BIT_ARRAY pattern(unsigned bits, unsigned seed)
{
    PGM_BIT_ARRAY array(bits);
    for (unsigned i = 0; i < bits; ++i) {
        seed = seed * 1103515245u + 12345u;
        array.set_bit(i, (seed >> 16) & 1);
    }
    return array;
}

sim::BitVector as_sim(const PGM_BIT_ARRAY& bits)
{
    return sim::BitVector(bits.get_data(), bits.n_bits());
}

class ChainShifter : public EngineBench {
protected:
    static constexpr const char* PARTS[3] = {"vr1k10", "TORVIL240", "LORIX2"};
    static constexpr unsigned BITS[3] = {100, 40, 77};

    void SetUp() override
    {
        EngineBench::SetUp();
        for (int i = 0; i < 3; ++i) {
            sim::Tap& tap = add_part(PARTS[i]);
            banks[i] = std::make_shared<sim::RegisterBank>();
            registers[i] = &banks[i]->add(opcode(PARTS[i], ROLE), BITS[i]);
            tap.attach(banks[i]);
        }
        connect();
        algorithm = std::make_unique<TestJtagAlgorithm>(&programmer, shifter.get(), programmer.get_chain_id());
    }

    void TearDown() override
    {
        if (algorithm) {
            for (unsigned i = 0; i < algorithm->get_n_open(); ++i)
                if (algorithm->get_open_ids() && algorithm->get_open_ids()[i])
                    tapx_unlock(algorithm->get_open_ids()[i]);
            algorithm->unlock(true);
        }
        algorithm.reset();
        EngineBench::TearDown();
    }

    // Selects the devices, opens them and loads the instruction of ROLE on
    // them; the others are left in BYPASS.
    void select(unsigned index)
    {
        ASSERT_TRUE(algorithm->set_active_device(index, 0x01));
        const unsigned claim = 0;
        ASSERT_TRUE(algorithm->lock(&claim, 0, TAPX_PACK_QUEUE));
        for (unsigned i = 0; i < algorithm->get_n_open(); ++i)
            ASSERT_EQ(tapx_lock(algorithm->get_open_ids()[i], 1000, TAPX_PACK_QUEUE), 0u);
        ASSERT_TRUE(algorithm->load_instruction(ROLE, 1, nullptr));
    }

    TAPX_OPEN* handle(unsigned slot) { return algorithm->get_open_ids()[slot]; }
    void flush() { ASSERT_EQ(tapx_flush(handle(0)), 0u); }

    std::shared_ptr<sim::RegisterBank> banks[3];
    sim::CaptureRegister* registers[3] = {};
    std::unique_ptr<TestJtagAlgorithm> algorithm;
};

TEST_F(ChainShifter, PaddingCountsTheDevicesAroundTheActiveOne)
{
    unsigned after, after_bits, before, before_bits;
    shifter->set_padding(1);
    shifter->get_padding(after, after_bits, before, before_bits);
    EXPECT_EQ(std::vector<unsigned>({after, after_bits, before, before_bits}), std::vector<unsigned>({1, 8, 1, 10}));
    shifter->set_padding(DEFAULT_STATE);
    shifter->get_padding(after, after_bits, before, before_bits);
    EXPECT_EQ(std::vector<unsigned>({after, after_bits, before, before_bits}), std::vector<unsigned>({0, 0, 0, 0}));
}

TEST_F(ChainShifter, OneDeviceIsLoadedWhileTheOthersStayInBypass)
{
    select(1);
    PGM_BIT_ARRAY data = pattern(BITS[1], 5);
    ASSERT_TRUE(shifter->load_dr(data, 0, handle(0), 0));
    flush();
    EXPECT_EQ(registers[1]->updated(), as_sim(data));
    EXPECT_EQ(registers[0]->update_count(), 0u);
    EXPECT_EQ(registers[2]->update_count(), 0u);
    EXPECT_TRUE(cable->tap(0).in_bypass());
    EXPECT_TRUE(cable->tap(2).in_bypass());
}

TEST_F(ChainShifter, EveryActiveDeviceIsLoadedInOneScan)
{
    select(DEFAULT_STATE);
    PGM_BIT_ARRAY data[3] = {pattern(BITS[0], 1), pattern(BITS[1], 2), pattern(BITS[2], 3)};
    std::vector<const PGM_BIT_ARRAY*> out{&data[0], &data[1], &data[2]};
    uint64_t scans_before = cable->stats().dr_scans;
    ASSERT_TRUE(shifter->load_dr(out, 0, algorithm->get_open_ids(), 0));
    flush();
    EXPECT_EQ(cable->stats().dr_scans - scans_before, 1u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(registers[i]->updated(), as_sim(data[i])) << PARTS[i];
}

TEST_F(ChainShifter, ChunkedLoadEqualsOneLoad)
{
    select(0);
    PGM_BIT_ARRAY data = pattern(BITS[0], 9);
    for (unsigned chunk : {0u, 32u, 100u, 7u}) {
        SCOPED_TRACE(chunk);
        uint64_t scans_before = cable->stats().dr_scans;
        unsigned updates_before = registers[0]->update_count();
        ASSERT_TRUE(shifter->load_dr(data.n_bits(), data.get_data(), 0, handle(0), 0, chunk));
        flush();
        EXPECT_EQ(registers[0]->updated(), as_sim(data));
        EXPECT_EQ(cable->stats().dr_scans - scans_before, 1u) << "one continuous Shift-DR";
        EXPECT_EQ(registers[0]->update_count() - updates_before, 1u);
    }
}

TEST_F(ChainShifter, ReadsAndSwapsReturnWhatTheDevicesHold)
{
    PGM_BIT_ARRAY held[3] = {pattern(BITS[0], 11), pattern(BITS[1], 12), pattern(BITS[2], 13)};
    for (int i = 0; i < 3; ++i)
        registers[i]->set_capture_value(as_sim(held[i]));
    select(DEFAULT_STATE);

    PGM_BIT_ARRAY read[3] = {PGM_BIT_ARRAY(BITS[0]), PGM_BIT_ARRAY(BITS[1]), PGM_BIT_ARRAY(BITS[2])};
    ASSERT_TRUE(shifter->read_dr({&read[0], &read[1], &read[2]}, false, 0, algorithm->get_open_ids(), 1));
    flush();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read[i], held[i]) << PARTS[i];

    PGM_BIT_ARRAY out = pattern(BITS[1], 21), in(BITS[1]);
    ASSERT_TRUE(shifter->swap_dr(out, in, 0, handle(1), 0));
    flush();
    EXPECT_EQ(in, held[1]);
    EXPECT_EQ(registers[1]->updated(), as_sim(out));

    PGM_BIT_ARRAY short_in(BITS[1] - 1);
    EXPECT_FALSE(shifter->swap_dr(out, short_in, 0, handle(1), 0));
    EXPECT_EQ(posted_texts().back(), "tdi_ba.n_bits() == tdo_ba.n_bits()");
}

TEST_F(ChainShifter, LoadLoopSendsTheLastBlockTwice)
{
    // The loop's repeat scan waits for 10b in the first two captured bits.
    sim::BitVector ready(8);
    ready.set(1, true);
    registers[1] = &banks[1]->add(opcode(PARTS[1], ROLE), 8, ready);
    select(1);

    const unsigned char blocks[3] = {0x11, 0x22, 0x33};
    const unsigned char* data[3] = {nullptr, blocks, nullptr};
    ASSERT_TRUE(shifter->load_dr_loop(data, 8, algorithm->get_open_ids(), 3, 5));
    EXPECT_EQ(registers[1]->update_count(), 4u);
    EXPECT_EQ(registers[1]->updated().get_u64(0, 8), 0x33u);
}

TEST_F(ChainShifter, ReadLoopKeepsTheBitsAfterTheSkippedOnes)
{
    const uint8_t held = 0xB4;
    banks[2]->add(opcode(PARTS[2], ROLE), 8, sim::BitVector(&held, 8));
    select(2);
    unsigned char buffer[3] = {0xFF, 0xFF, 0xFF};
    unsigned char* buffers[3] = {nullptr, nullptr, buffer};
    ASSERT_TRUE(shifter->read_dr_loop(buffers, 8, algorithm->get_open_ids(), 4, 2));
    // 0xB4 without its two low bits is 101101b, four times: 24 bits.
    unsigned value = buffer[0] | buffer[1] << 8 | buffer[2] << 16;
    EXPECT_EQ(value, 0x2D | 0x2D << 6 | 0x2D << 12 | 0x2D << 18);
}

TEST_F(ChainShifter, MultiDeviceInstructionLoadWithoutActiveDevicesStillAsksTheServer)
{
    ASSERT_FALSE(algorithm->set_active_device(DEFAULT_STATE, 0x80));
    const unsigned requests = tapx_sim_ir_multiple_requests();
    const uint64_t tck = cable->stats().tck;
    EXPECT_TRUE(shifter->load_ir(std::vector<const PGM_BIT_ARRAY*>(3, nullptr), 0, nullptr, 16, nullptr));
    EXPECT_EQ(tapx_sim_ir_multiple_requests(), requests + 1) << "the server is asked, for no device";
    EXPECT_EQ(cable->stats().tck, tck) << "and nothing is clocked";
}

} // namespace
} // namespace enginetest
