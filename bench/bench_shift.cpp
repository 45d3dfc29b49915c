// Shift throughput of the simulated JTAG path: 64 Mbit through a
// three-device chain (IR 10, 8, 6; the two devices nearer TDO in BYPASS),
// as one data scan and as 1-Mbit chunks that form one Shift-DR.
//
// Counters:
//   bits_per_second      payload bits per second of wall time
//   tck_per_payload_bit  TCK cycles the cable clocked per payload bit
//   vs_memcpy            bits_per_second over the rate of a plain memcpy of
//                        the same bytes, measured in the same run
#include "sim_bench.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr unsigned kPayloadBits = 64u << 20;
constexpr unsigned kChunkBits = 1u << 20;
constexpr unsigned kPassOp = 0x010;

struct ShiftBench {
    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    TAPX_OPEN* open = nullptr;
    std::vector<unsigned char> data, back;

    ShiftBench()
    {
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Bench Cable [SIM-1]");
        cable->define_parameter("JtagClock", 24000000);
        sim::DeviceDesc a;
        a.name = "FPGA";
        a.idcode = 0x0312A0C5;
        a.ir_length = 10;
        a.opcodes = {{"IDCODE", 0x006}};
        auto regs = std::make_shared<sim::RegisterBank>();
        // A configuration-sized stream passes through a short register.
        regs->add(kPassOp, 32);
        cable->add_device(a).attach(regs);
        sim::DeviceDesc b;
        b.name = "NOID";
        b.has_idcode = false;
        b.ir_length = 8;
        cable->add_device(b);
        sim::DeviceDesc c;
        c.name = "DUMMY";
        c.has_idcode = false;
        c.ir_length = 6;
        cable->add_device(c);
        tapx_sim_use_bench(bench);

        TAPX_HARDWARE hw;
        tapx_find_hardware(1u, &hw, 0);
        tapx_open_device(hw.chain, 0, &open, nullptr, 0, "Shift Bench");
        tapx_lock(open, 0, TAPX_PACK_QUEUE);
        data.resize(kPayloadBits / 8);
        back.resize(kPayloadBits / 8);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = (unsigned char)(i * 2654435761u >> 13);
    }
    ~ShiftBench()
    {
        tapx_close_device(open);
        tapx_sim_use_bench(nullptr);
    }
};

// Bits per second of memcpy over the payload's bytes (best of a few runs).
double memcpy_bits_per_second()
{
    std::vector<unsigned char> a(kPayloadBits / 8, 0x5A), b(kPayloadBits / 8);
    double best = 0;
    for (int i = 0; i < 10; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
        auto t1 = std::chrono::steady_clock::now();
        double s = std::chrono::duration<double>(t1 - t0).count();
        if (s > 0 && kPayloadBits / s > best)
            best = kPayloadBits / s;
        a[i] ^= b[a.size() - 1 - i];
    }
    return best;
}

void report(benchmark::State& state, uint64_t tck, double seconds)
{
    static const double memcpy_rate = memcpy_bits_per_second();
    double bits = double(kPayloadBits) * double(state.iterations());
    double rate = seconds > 0 ? bits / seconds : 0;
    state.counters["bits_per_second"] = rate;
    state.counters["tck_per_payload_bit"] = double(tck) / bits;
    state.counters["vs_memcpy"] = memcpy_rate > 0 ? rate / memcpy_rate : 0;
}

void shift(benchmark::State& state, bool chunked)
{
    ShiftBench sb;
    bool read = state.range(0) != 0;
    uint64_t tck = 0;
    // Wall time of the shifts themselves (the process clock is virtual here).
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t before = sb.cable->stats().tck;
        tapx_access_ir(sb.open, kPassOp, nullptr, 0);
        if (!chunked) {
            tapx_access_dr(sb.open, kPayloadBits, 0, 0, kPayloadBits, sb.data.data(), 0, read ? kPayloadBits : 0,
                           read ? sb.back.data() : nullptr);
        } else {
            for (unsigned at = 0; at < kPayloadBits; at += kChunkBits) {
                unsigned flags = at == 0 ? 0x20 : at + kChunkBits >= kPayloadBits ? 0x40 : 0x60;
                tapx_access_dr(sb.open, kChunkBits, flags, 0, kChunkBits, sb.data.data() + at / 8, 0,
                               read ? kChunkBits : 0, read ? sb.back.data() + at / 8 : nullptr);
            }
        }
        if (tapx_flush(sb.open) != 0)
            state.SkipWithError("flush failed");
        tck += sb.cable->stats().tck - before;
        benchmark::DoNotOptimize(sb.back.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    report(state, tck, seconds);
}

void BM_shift_one_scan(benchmark::State& state)
{
    shift(state, false);
}

void BM_shift_chunks(benchmark::State& state)
{
    shift(state, true);
}

BENCHMARK(BM_shift_one_scan)->ArgName("read")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_shift_chunks)->ArgName("read")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
