// A three-device bench for the JTAG-server tests: an FPGA-like device with
// IDCODE and IR 10, a device without IDCODE with IR 8, and a dummy position
// (no IDCODE, never declared) with IR 6.
#pragma once

#include "sim_bench.h"
#include "sim_hub.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace simtest {

constexpr uint32_t kIdcodeA = 0x0A1B20C5;
constexpr unsigned kLongOp = 0x010;   // device A: 1000-bit register
constexpr unsigned kLongBits = 1000;
constexpr unsigned kShortOp = 0x011;  // device A: 32-bit register
constexpr unsigned kRegB = 0x22;      // device B: 77-bit register
constexpr unsigned kRegBBits = 77;

inline std::vector<uint8_t> pattern(size_t bits, uint32_t seed)
{
    std::vector<uint8_t> v((bits + 7) / 8);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    if (bits % 8)
        v.back() &= uint8_t((1u << (bits % 8)) - 1);
    return v;
}

inline sim::BitVector bits_of(const std::vector<uint8_t>& bytes, size_t bits)
{
    return sim::BitVector(bytes.data(), bits);
}

class ThreeDeviceChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Test Cable [SIM-1]");
        cable->define_parameter("JtagClock", 10000000);
        cable->define_parameter("JtagClockAutoAdjust", 0);
        cable->define_parameter("Set_TCK_Frequency_KHz", 0);
        cable->define_parameter("Set_TCK_Frequency_Control", 0);

        sim::DeviceDesc a;
        a.name = "DEV_A";
        a.idcode = kIdcodeA;
        a.ir_length = 10;
        a.opcodes = {{"IDCODE", 0x006}, {"USER0", 0x00C}, {"USER1", 0x00E}};
        bank_a = std::make_shared<sim::RegisterBank>();
        bank_a->add(kLongOp, kLongBits, bits_of(pattern(kLongBits, 7), kLongBits));
        bank_a->add(kShortOp, 32, bits_of({0x78, 0x56, 0x34, 0x12}, 32));
        hub = std::make_shared<sim::DebugHub>();
        sim::Tap& ta = cable->add_device(a);
        ta.attach(bank_a);
        ta.attach(hub);

        sim::DeviceDesc b;
        b.name = "DEV_B";
        b.has_idcode = false;
        b.ir_length = 8;
        bank_b = std::make_shared<sim::RegisterBank>();
        bank_b->add(kRegB, kRegBBits, bits_of(pattern(kRegBBits, 3), kRegBBits));
        cable->add_device(b).attach(bank_b);

        sim::DeviceDesc dummy;
        dummy.name = "DUMMY";
        dummy.has_idcode = false;
        dummy.ir_length = 6;
        cable->add_device(dummy);

        tapx_sim_use_bench(bench);
        TAPX_HARDWARE hw;
        ASSERT_EQ(tapx_find_hardware("Test Cable [SIM-1]", &hw, 0), 0u);
        chain = hw.chain;
        pid = hw.persistent_id;
    }

    void TearDown() override { tapx_sim_use_bench(nullptr); }

    // Opens and locks a device for the calling client.
    TAPX_OPEN* open_locked(unsigned tap, const char* client = "Test Programmer")
    {
        TAPX_OPEN* open = nullptr;
        EXPECT_EQ(tapx_open_device(chain, tap, &open, nullptr, 0, client), 0u);
        EXPECT_EQ(tapx_lock(open, 1000, TAPX_PACK_QUEUE), 0u);
        return open;
    }

    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    std::shared_ptr<sim::RegisterBank> bank_a, bank_b;
    std::shared_ptr<sim::DebugHub> hub;
    TAPX_CHAIN* chain = nullptr;
    unsigned pid = 0;
};

} // namespace simtest
