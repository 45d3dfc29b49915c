// NAND flash loader: the cost of programming and verifying. One FPGA (10-bit
// IR) on an 8-MHz cable runs a NAND loader with a 1-Gb large-page 8-bit NAND
// whose program time (20 us) lies within the loader's 25-us status wait.
// Each iteration is one engage of the whole image, 64 MiB from block 0
// (NAND_BENCH_KIB sets another size, in KiB); ECC off, plain read-back.
//
// Counters:
//   tck_per_payload_bit       TCK of the measured step's page loop (program,
//                             or verify) per image bit
//   tck_per_page              the same per 2-KiB page
//   flushes_per_kib           host packets of that step per KiB of image
//   sim_share                 time the simulator needs for the same cable
//                             operations (replayed on a twin bench) over
//                             the wall time of the engage
//   payload_bytes_per_second  image bytes over the wall time
#include "bench_clock.h"
#include "bench_replay.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "sim_bench.h"
#include "sim_hub.h"
#include "sim_nand_flash.h"
#include "sim_npfl_node.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned kPageBytes = 2048;
// The RBA of the 1-Gb part is its top 21 blocks (from 128-KB unit 1003).
constexpr unsigned kRbaUnits = 1003;

// Swallows the messages and notes the cable's counters when the measured
// step's page loop starts (its "Programming NAND flash device" or
// "Verifying NAND flash device" line, after the table search) and, for
// program, ends (its bad-block count, before the table write); verify runs
// to the end of the engage.
class StepSink : public MSG_SINK {
public:
    sim::Cable* cable = nullptr;
    bool started = false;
    bool ended = false;
    sim::CableStats at_start, at_end;
    void take(const MSG_RECORD& r) override
    {
        if (!cable || ended)
            return;
        if (started && r.text.rfind("Bad block developed during operation", 0) == 0) {
            ended = true;
            at_end = cable->stats();
        }
        if (!started && (r.text.find("Programming NAND flash device") != std::string::npos ||
                         r.text.find("Verifying NAND flash device") != std::string::npos)) {
            started = true;
            at_start = cable->stats();
        }
    }
};

size_t image_bytes()
{
    const char* kib = std::getenv("NAND_BENCH_KIB");
    return kib ? size_t(std::atol(kib)) * 1024 : size_t(64) << 20;
}

std::shared_ptr<sim::Bench> make_bench(sim::Cable** cable_out, std::shared_ptr<sim::NandFlash>* nand_out)
{
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable* cable = &bench->add_cable("Bench Cable [SIM-1]");
    cable->define_parameter("JtagClock", 8000000);
    auto nand = std::make_shared<sim::NandFlash>(sim::NandParams{});
    auto node = std::make_shared<sim::NpflLoaderNode>(nand);
    node->clock_us = [] { return gen_clock_now_us(); };
    node->rba_units = kRbaUnits;
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(node);
    sim::Tap& tap = cable->add_device(tapx_sim_part_desc("vr2k15"));
    tap.attach(hub);
    nand->clock_us = [at = &tap] { return at->cable().now_us(); };
    *cable_out = cable;
    if (nand_out)
        *nand_out = nand;
    return bench;
}

// One engage per iteration of `mask` over the whole image: program (with
// its erase) or verify (the NAND already holding the image).
void run(benchmark::State& state, unsigned mask)
{
    StepSink sink;
    msg_set_sink(&sink);
    cfg_set_value("pgm_debug_level", "2");
    const size_t bytes = image_bytes();
    sim::Cable* cable = nullptr;
    sim::Cable* twin = nullptr;
    std::shared_ptr<sim::NandFlash> nand;
    std::shared_ptr<sim::Bench> bench = make_bench(&cable, &nand);
    sink.cable = cable;
    std::shared_ptr<sim::Bench> twin_bench = make_bench(&twin, nullptr);
    std::vector<uint8_t> image(bytes);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 13 + (i >> 9));
    if (mask == PGM_OP_VERIFY)
        for (size_t i = 0; i < image.size(); ++i)
            nand->set_word(unsigned(i / (64 * kPageBytes)), unsigned(i / kPageBytes % 64), unsigned(i % kPageBytes),
                           image[i]);
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(cable->persistent_id());

    double wall = 0, sim_time = 0;
    uint64_t tck = 0, flushes = 0;
    cable->set_trace(true);
    for (auto _ : state) {
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr));
        element.set_npfl_request_flag(true);
        element.add_sec_device(PGM_DEVICE_INDEX::lookup_device("NAND_1Gb", nullptr));
        const unsigned child = element.add_child(PGM_POF_BLOCK_PARTITION, "NAND_1Gb", mask, 0, true);
        element.set_child_range(child, 0, image.size());
        element.init_sec_bitfield(image.data(), unsigned(image.size() * 8), 0);
        std::vector<PGM_CHAIN_ELEMENT*> chain = {&element};
        cable->clear_trace();
        sink.started = sink.ended = false;
        const auto t0 = std::chrono::steady_clock::now();
        unsigned result = 0;
        const bool ok = programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
        const double s = seconds_since(t0);
        wall += s;
        state.SetIterationTime(s);
        if (!ok || !sink.started) {
            state.SkipWithError("engage failed");
            break;
        }
        const sim::CableStats end = sink.ended ? sink.at_end : cable->stats();
        tck += end.tck - sink.at_start.tck;
        flushes += end.flushes - sink.at_start.flushes;
        const auto r0 = std::chrono::steady_clock::now();
        replay(*twin, cable->trace());
        sim_time += seconds_since(r0);
    }
    const double n = double(state.iterations());
    const double bits = double(image.size()) * 8;
    state.counters["tck_per_payload_bit"] = double(tck) / n / bits;
    state.counters["tck_per_page"] = double(tck) / n / (double(image.size()) / kPageBytes);
    state.counters["flushes_per_kib"] = double(flushes) / n / (double(image.size()) / 1024);
    state.counters["sim_share"] = wall > 0 ? sim_time / wall : 0;
    state.counters["payload_bytes_per_second"] = wall > 0 ? double(image.size()) * n / wall : 0;
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
}

void BM_nand_program(benchmark::State& state) { run(state, PGM_OP_PROGRAM); }
void BM_nand_verify(benchmark::State& state) { run(state, PGM_OP_VERIFY); }

BENCHMARK(BM_nand_program)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nand_verify)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
