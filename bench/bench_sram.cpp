// JTAG SRAM configuration throughput: a 128-Mbit bitstream configured
// through PGME_PROGRAMMER::engage into the simulated FPGA of a three-device
// chain (the FPGA, a flash CPLD and a configuration device in BYPASS), on a
// cable without a shift limit.
//
// Counters (per configuration unless said otherwise):
//   bits_per_second        bitstream bits per second of wall time
//   tck_per_bitstream_bit  TCK cycles of the whole run (chain check,
//                          instructions, BYPASS padding, idle and start-up
//                          clocks) per bitstream bit
//   flushes                host packets sent to the cable
//   bitstream_scans        data scans that carried the bitstream
//   vs_raw_shift           wall time of the configuration over the time of
//                          the simulator's raw shift of the same bits through
//                          the same chain (Cable::shift_dr, every device in
//                          BYPASS), measured in the same run
#include "bench_clock.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgmio_bitfield.h"
#include "sim_bench.h"
#include "sim_fpga.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

constexpr size_t kBitstreamBits = size_t(128) << 20;
// What the shift carries besides the bitstream: the builder's padding and
// the BYPASS bits of the two other devices.
constexpr size_t kShiftBits = kBitstreamBits + 32 + 2;

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

struct SramBench {
    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    std::shared_ptr<sim::SramFpga> fpga;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGME_PROGRAMMER programmer;
    QuietSink sink;

    SramBench()
    {
        msg_set_sink(&sink);
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Bench Cable [SIM-1]");
        cable->define_parameter("JtagClock", 24000000);
        const std::vector<uint8_t> stream = sim::example_bitstream(kBitstreamBits / 8, 1);
        for (const char* part : {"vr2k15", "TORVIL240", "LORIX2"}) {
            sim::Tap& tap = cable->add_device(tapx_sim_part_desc(part));
            elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part, nullptr)));
            elements.back()->set_tap_position(unsigned(chain.size()));
            chain.push_back(elements.back().get());
            if (chain.size() == 1) {
                fpga = std::make_shared<sim::SramFpga>(tap.desc());
                fpga->expect(stream);
                fpga->keep_received = false;
                tap.attach(fpga);
                auto* data = new PGMIO_BITFIELD("bench.rbf", 0);
                data->set_data(stream.data(), unsigned(kBitstreamBits));
                elements.back()->set_bitfield(data);
                elements.back()->set_file_path(FIO_PATH("bench.rbf"));
                elements.back()->set_operation_mask(PGM_OP_PROGRAM);
            }
        }
        tapx_sim_use_bench(bench);
        programmer.set_hardware(cable->persistent_id());
    }
    ~SramBench()
    {
        tapx_sim_use_bench(nullptr);
        msg_set_sink(nullptr);
    }

    // Seconds of the simulator's own shift of kShiftBits bits, every device
    // in BYPASS.
    double raw_shift_seconds()
    {
        if (raw.empty())
            raw = sim::example_bitstream(sim::bytes_for(kShiftBits) + 8, 3);
        cable->shift_ir(nullptr, nullptr, 10 + 10 + 8); // BYPASS everywhere
        auto t0 = std::chrono::steady_clock::now();
        cable->shift_dr(raw.data(), nullptr, kShiftBits);
        return seconds_since(t0);
    }
    std::vector<uint8_t> raw;
};

void BM_sram_configure_128mbit(benchmark::State& state)
{
    SramBench sb;
    sb.cable->set_trace(true);
    // Each configuration is paired with a raw shift right after it, so that
    // both see the same machine load.
    double seconds = 0, raw = 0;
    uint64_t tck = 0, flushes = 0, scans = 0;
    for (auto _ : state) {
        sb.cable->clear_trace();
        const sim::CableStats before = sb.cable->stats();
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = sb.programmer.engage(PGM_MODE_JTAG, &sb.chain, false, nullptr);
        const double s = seconds_since(t0);
        seconds += s;
        state.SetIterationTime(s);
        if (!ok || !sb.fpga->user_mode()) {
            state.SkipWithError("configuration failed");
            break;
        }
        tck += sb.cable->stats().tck - before.tck;
        flushes += sb.cable->stats().flushes - before.flushes;
        // Data scans long enough to hold the bitstream (a scan may reach the
        // cable in several parts).
        uint64_t length = 0;
        for (const sim::TraceEntry& t : sb.cable->trace()) {
            if (t.op != sim::TraceOp::ShiftDR)
                continue;
            if (t.part == sim::ShiftPart::Whole || t.part == sim::ShiftPart::Begin)
                length = 0;
            length += t.count;
            if ((t.part == sim::ShiftPart::Whole || t.part == sim::ShiftPart::End) && length >= kBitstreamBits)
                ++scans;
        }
        raw += sb.raw_shift_seconds();
    }
    const double n = double(state.iterations());
    state.counters["bits_per_second"] = seconds > 0 ? double(kBitstreamBits) * n / seconds : 0;
    state.counters["tck_per_bitstream_bit"] = double(tck) / (double(kBitstreamBits) * n);
    state.counters["flushes"] = double(flushes) / n;
    state.counters["bitstream_scans"] = double(scans) / n;
    state.counters["vs_raw_shift"] = raw > 0 ? seconds / raw : 0;
}

BENCHMARK(BM_sram_configure_128mbit)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
