// The Kex player's speed: the interpreter on an arithmetic loop, and the
// playback of an exported chain configuration.
//
// BM_kex_arithmetic_loop: 10^7 byte-code instructions of a loop (load, push,
// add, store, loop step) run by the player on a one-device chain, and a
// plain C++ loop of one volatile 32-bit add per iteration, measured in the
// same run.
//   instructions_per_second  byte-code instructions per second
//   vs_plain_loop            instructions/s over the plain loop's
//                            iterations/s (the median of the iterations,
//                            each timed by the thread's CPU time, which a
//                            loaded machine's other work does not inflate)
//
// BM_kex_export_16mbit: a three-device chain whose first device (an FPGA
// with a status register) takes a 16-Mbit bitstream; the chain's work is
// exported by generate_kex_files and played back through engage, against
// engage's own JTAG configuration of the same chain in the same run.
//   tck_per_bitstream_bit  TCK cycles of the Kex run per bitstream bit
//   flushes                flushes of the Kex run that reached the cable
//   captures, timed_waits  read-backs (sequences whose TDO was taken) and
//                          waits of the Kex run, from the cable's trace
//   flush_excess           flushes - (captures + timed waits + 1)
//   vs_engage              time of the Kex playback over engage's (the
//                          median of the iterations, by the thread's CPU
//                          time as above)
//
// BM_kex_captured_scans: a loop of 10^5 captured 32-bit data scans on a
// one-device chain; each capture is one round trip of the JTAG client.
//   us_per_capture           thread CPU time per captured scan
//   round_trips_per_capture  client flushes that reached the cable per scan
//
// BM_kex_long_reset_wait: one wait of 2^30 + 8 clocks in Test-Logic-Reset.
//   ms_per_wait              thread CPU time of the run
// Goals: vs_plain_loop >= 0.1; tck_per_bitstream_bit <= 1.001,
// flush_excess 0 and vs_engage <= 2.
#include "bench_clock.h"
#include "kex_asm.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_bcx.h"
#include "pgme_engine.h"
#include "pgmio_bcx_jtag.h"
#include "pgmio_bitfield.h"
#include "sim_bench.h"
#include "sim_fpga.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

struct ChainBench {
    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGME_PROGRAMMER programmer;
    QuietSink sink;

    explicit ChainBench(const std::vector<const char*>& parts)
    {
        msg_set_sink(&sink);
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Bench Cable [SIM-1]");
        cable->define_parameter("JtagClock", 24000000);
        for (const char* part : parts) {
            cable->add_device(tapx_sim_part_desc(part));
            elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part, nullptr)));
            elements.back()->set_tap_position(unsigned(chain.size()));
            chain.push_back(elements.back().get());
        }
        tapx_sim_use_bench(bench);
        programmer.set_hardware(cable->persistent_id());
    }
    ~ChainBench()
    {
        tapx_sim_use_bench(nullptr);
        msg_set_sink(nullptr);
    }
};

constexpr int kLoopIterations = 2000000;
constexpr int kInstructionsPerIteration = 5;

void BM_kex_arithmetic_loop(benchmark::State& state)
{
    ChainBench cb({"vr1k05"});
    const kexasm::RESULT program = kexasm::assemble(".version 1\n.scalar i 0\n.scalar acc 0\nPUSH body\nPUSH " +
                                                    std::to_string(kLoopIterations - 1) +
                                                    "\nPUSH 1\nbody: LOAD acc\nPUSH 3\nADD\nSTORE acc\nLOOP i\n"
                                                    "PUSH 0\nEXIT\n");
    if (!program.ok) {
        state.SkipWithError(program.error.c_str());
        return;
    }
    PGME_JTAG_CHAIN shifter(cb.chain);
    PGME_BCX_ALGORITHM player(&cb.programmer, &shifter);
    PGME_BCX driver{&player, &cb.programmer, false};
    if (!driver.init(cb.programmer.get_chain_id())) {
        state.SkipWithError("no chain");
        return;
    }
    const double instructions = double(kLoopIterations) * kInstructionsPerIteration;
    double kex_seconds = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        int exit_code = -1;
        auto t0 = std::chrono::steady_clock::now();
        double c0 = thread_seconds();
        const int status = player.bcx_execute(reinterpret_cast<const char*>(program.image.data()),
                                              long(program.image.size()), nullptr, 0, nullptr, nullptr, nullptr,
                                              &exit_code, nullptr);
        const double s = seconds_since(t0);
        const double kex_cpu = thread_seconds() - c0;
        kex_seconds += s;
        state.SetIterationTime(s);
        if (status != 0 || exit_code != 0) {
            state.SkipWithError("the loop failed");
            break;
        }
        volatile int32_t v = 0;
        c0 = thread_seconds();
        for (int k = 0; k < int(instructions); ++k)
            v = v + 3;
        // Rates of equal work: the plain loop's time over the player's.
        ratios.push_back((thread_seconds() - c0) / kex_cpu);
    }
    driver.end();
    const double n = double(state.iterations());
    state.counters["instructions_per_second"] = kex_seconds > 0 ? instructions * n / kex_seconds : 0;
    state.counters["vs_plain_loop"] = median(ratios);
}

BENCHMARK(BM_kex_arithmetic_loop)->Unit(benchmark::kMillisecond)->UseManualTime();

// Runs `source` on a one-device chain once per iteration; `check` says
// what is wrong with the run (empty: nothing) from the cable's statistics
// of it. Returns the run's counters and thread CPU seconds summed.
template <class CHECK>
bool run_each_iteration(benchmark::State& state, const std::string& source, const CHECK& check,
                        sim::CableStats* summed, double* cpu_seconds)
{
    ChainBench cb({"vr1k05"});
    const kexasm::RESULT program = kexasm::assemble(source);
    if (!program.ok) {
        state.SkipWithError(program.error.c_str());
        return false;
    }
    PGME_JTAG_CHAIN shifter(cb.chain);
    PGME_BCX_ALGORITHM player(&cb.programmer, &shifter);
    PGME_BCX driver{&player, &cb.programmer, false};
    if (!driver.init(cb.programmer.get_chain_id())) {
        state.SkipWithError("no chain");
        return false;
    }
    bool ok = true;
    for (auto _ : state) {
        int exit_code = -1;
        const sim::CableStats before = cb.cable->stats();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_seconds();
        const int status = player.bcx_execute(reinterpret_cast<const char*>(program.image.data()),
                                              long(program.image.size()), nullptr, 0, nullptr, nullptr, nullptr,
                                              &exit_code, nullptr);
        *cpu_seconds += thread_seconds() - c0;
        state.SetIterationTime(seconds_since(t0));
        const sim::CableStats& after = cb.cable->stats();
        summed->tck += after.tck - before.tck;
        summed->round_trips += after.round_trips - before.round_trips;
        const std::string wrong = status != 0 || exit_code != 0 ? "the run failed" : check(after.tck - before.tck);
        if (!wrong.empty()) {
            state.SkipWithError(wrong.c_str());
            ok = false;
            break;
        }
    }
    driver.end();
    return ok;
}

constexpr int kCapturedScans = 100000;

void BM_kex_captured_scans(benchmark::State& state)
{
    sim::CableStats summed;
    double cpu = 0;
    if (!run_each_iteration(state,
                            ".version 1\n.scalar i 0\nPUSH body\nPUSH " + std::to_string(kCapturedScans - 1) +
                                "\nPUSH 1\nbody: PUSH 32\nPUSH 0\nDRCAP_V\nDROP\nLOOP i\nPUSH 0\nEXIT\n",
                            [](uint64_t) { return std::string(); }, &summed, &cpu))
        return;
    const double captures = double(kCapturedScans) * double(state.iterations());
    state.counters["us_per_capture"] = cpu * 1e6 / captures;
    state.counters["round_trips_per_capture"] = double(summed.round_trips) / captures;
}

BENCHMARK(BM_kex_captured_scans)->Unit(benchmark::kMillisecond)->UseManualTime();

constexpr uint64_t kResetWaitClocks = (uint64_t(1) << 30) + 8;

void BM_kex_long_reset_wait(benchmark::State& state)
{
    sim::CableStats summed;
    double cpu = 0;
    // The run's own clocks: the reset (6), 16 idle clocks, the walk of
    // three to Test-Logic-Reset and the wait's.
    const auto check = [](uint64_t tck) {
        return tck == 6 + 16 + 3 + kResetWaitClocks ? std::string() : "the wait lost clocks";
    };
    if (!run_each_iteration(state,
                            ".version 1\nPUSH 100\nPUSH " + std::to_string(kResetWaitClocks) +
                                "\nWAIT RESET RESET\nPUSH 0\nEXIT\n",
                            check, &summed, &cpu))
        return;
    state.counters["ms_per_wait"] = cpu * 1e3 / double(state.iterations());
}

BENCHMARK(BM_kex_long_reset_wait)->Unit(benchmark::kMillisecond)->UseManualTime();

constexpr size_t kBitstreamBits = size_t(16) << 20;

void BM_kex_export_16mbit(benchmark::State& state)
{
    ChainBench cb({"vr2k15", "TORVIL240", "LORIX2"});
    const std::vector<uint8_t> stream = sim::example_bitstream(kBitstreamBits / 8, 1);
    auto fpga = std::make_shared<sim::SramFpga>(cb.cable->tap(0).desc());
    fpga->expect(stream);
    fpga->keep_received = false;
    cb.cable->tap(0).attach(fpga);
    PGM_CHAIN_ELEMENT* element = cb.chain.front();
    auto* data = new PGMIO_BITFIELD("bench.rbf", 0);
    data->set_data(stream.data(), unsigned(kBitstreamBits));
    element->set_bitfield(data);
    element->set_file_path(FIO_PATH("bench.rbf"));
    element->set_operation_mask(PGM_OP_PROGRAM);

    const std::string path = "/tmp/pgm_bench_kex_" + std::to_string(::getpid()) + ".kbc";
    if (!cb.programmer.generate_kex_files(&cb.chain, FIO_PATH(path))) {
        state.SkipWithError("export failed");
        return;
    }
    std::vector<unsigned char> image;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buffer[65536];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            image.insert(image.end(), buffer, buffer + got);
        std::fclose(f);
    }
    std::remove(path.c_str());
    // The playback element: the same device with the Kex file.
    PGM_CHAIN_ELEMENT kex_element(element->get_device());
    kex_element.set_file_path(FIO_PATH("chain.kbc"));
    kex_element.set_operation_mask(PGM_OP_PROGRAM);
    auto* kex_data = new PGMIO_BITFIELD("chain.kbc", 0);
    kex_data->set_data(image.data(), unsigned(image.size() * 8));
    kex_data->set_kex_device_type(PGMIO_KEX_FILE::device_type(image.data(), image.size()));
    kex_element.set_bitfield(kex_data);
    std::vector<PGM_CHAIN_ELEMENT*> host{&kex_element};

    cb.cable->set_trace(true);
    std::vector<double> ratios;
    uint64_t tck = 0, flushes = 0, waits = 0, captures = 0;
    for (auto _ : state) {
        double c0 = thread_seconds();
        const bool engaged = cb.programmer.engage(PGM_MODE_JTAG, &cb.chain, false, nullptr);
        const double engage_cpu = thread_seconds() - c0;
        if (!engaged || !fpga->user_mode()) {
            state.SkipWithError("engage failed");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        c0 = thread_seconds();
        const bool played = cb.programmer.engage(PGM_MODE_JTAG, &host, false, nullptr);
        const double s = seconds_since(t0);
        ratios.push_back((thread_seconds() - c0) / engage_cpu);
        state.SetIterationTime(s);
        if (!played || !fpga->user_mode()) {
            state.SkipWithError("playback failed");
            break;
        }
        // The player's own run, counted on the cable.
        PGME_JTAG_CHAIN shifter(host);
        PGME_BCX_ALGORITHM player(&cb.programmer, &shifter);
        PGME_BCX driver{&player, &cb.programmer, false};
        if (!driver.init(cb.programmer.get_chain_id())) {
            state.SkipWithError("no chain");
            break;
        }
        cb.cable->clear_trace();
        const sim::CableStats before = cb.cable->stats();
        const bool ok = driver.kex_configure_one_part(&kex_element);
        tck += cb.cable->stats().tck - before.tck;
        flushes += cb.cable->stats().round_trips - before.round_trips;
        for (const sim::TraceEntry& t : cb.cable->trace()) {
            waits += t.op == sim::TraceOp::Wait;
            captures += t.reads;
        }
        driver.end();
        if (!ok) {
            state.SkipWithError("the player failed");
            break;
        }
    }
    const double n = double(state.iterations());
    state.counters["tck_per_bitstream_bit"] = double(tck) / (double(kBitstreamBits) * n);
    state.counters["flushes"] = double(flushes) / n;
    state.counters["captures"] = double(captures) / n;
    state.counters["timed_waits"] = double(waits) / n;
    state.counters["flush_excess"] = double(flushes) / n - (double(captures) / n + double(waits) / n + 1);
    state.counters["vs_engage"] = median(ratios);
}

BENCHMARK(BM_kex_export_16mbit)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
