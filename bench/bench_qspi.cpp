// Quad-SPI flash loader: the cost of programming, verifying and examining.
// One FPGA (10-bit IR) on an 8-MHz cable runs a quad-SPI loader with one or
// two manufacturer-0x20 128-Mb flashes (24-bit addresses); busy times are
// 0 and the status poll after a page is off (the row's page time is waited
// with TCK stopped). Each of the five iterations is one engage of the whole
// image, 16 MiB per flash (QSPI_BENCH_KIB sets another size per flash, in
// KiB).
//
// Counters:
//   tck_per_payload_bit       TCK of the measured step (program, verify or
//                             examine) per image bit
//   flushes_per_kib           host packets of that step per KiB of image
//   sim_share                 time the simulator needs for the same cable
//                             operations (replayed, TDI included, on a twin
//                             bench) over the time of the engage
//   payload_bytes_per_second  image bytes over the wall time
#include "bench_engage.h"
#include "sim_bench.h"
#include "sim_hub.h"
#include "sim_qpfl_node.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The measured step starts with its "Programming", "Performing ...
// verification" or "Examining" line and ends with its "Complete QPFL" debug
// line, so that identification, the erase before a program and the release
// stay out of the figures.
bool step_starts(const std::string& text)
{
    return text.rfind("Programming device", 0) == 0 || text.rfind("Performing", 0) == 0 ||
           text.rfind("Examining device", 0) == 0;
}

bool step_ends(const std::string& text) { return text.rfind("Complete QPFL", 0) == 0; }

size_t bytes_per_flash()
{
    const char* kib = std::getenv("QSPI_BENCH_KIB");
    return kib ? size_t(std::atol(kib)) * 1024 : size_t(16) << 20;
}

std::shared_ptr<sim::Bench> make_bench(sim::Cable** cable_out, unsigned flashes, size_t bytes,
                                       std::shared_ptr<sim::QpflLoaderNode>* node_out)
{
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable* cable = &bench->add_cable("Bench Cable [SIM-1]");
    cable->define_parameter("JtagClock", 8000000);
    auto node = std::make_shared<sim::QpflLoaderNode>();
    node->clock_us = [] { return gen_clock_now_us(); };
    for (unsigned f = 0; f < flashes; ++f) {
        auto flash = std::make_shared<sim::QpflNorFlash>(bytes, 64 * 1024);
        flash->clock_us = [] { return gen_clock_now_us(); };
        node->add_flash(flash);
    }
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(node);
    cable->add_device(tapx_sim_part_desc("vr2k15")).attach(hub);
    *cable_out = cable;
    if (node_out)
        *node_out = node;
    return bench;
}

// One engage per iteration of `mask` over the whole image: program (with
// its erase), verify (on chip with `on_chip`) or examine.
void run(benchmark::State& state, unsigned flashes, unsigned mask, bool on_chip)
{
    StepSink sink(step_starts, step_ends);
    msg_set_sink(&sink);
    cfg_set_value("PGM_QPFL_POLL_STATUS", "0");
    cfg_set_value("pgm_debug_level", "2");
    cfg_set_user_ini_int_value(83, on_chip ? 1 : 0, false);
    const size_t per_flash = bytes_per_flash();
    sim::Cable* cable = nullptr;
    sim::Cable* twin = nullptr;
    std::shared_ptr<sim::QpflLoaderNode> node, twin_node;
    std::shared_ptr<sim::Bench> bench = make_bench(&cable, flashes, per_flash, &node);
    sink.cable = cable;
    std::shared_ptr<sim::Bench> twin_bench = make_bench(&twin, flashes, per_flash, &twin_node);
    const std::vector<uint8_t> image = loader_image(per_flash * flashes);
    // Both benches' flashes hold the image (bytes bit-reversed, one byte
    // to each flash in turn) for the steps that read it.
    if (mask != PGM_OP_PROGRAM)
        for (sim::QpflLoaderNode* n : {node.get(), twin_node.get()})
            for (unsigned f = 0; f < flashes; ++f)
                for (size_t j = f; j < image.size(); j += flashes)
                    n->flash(f).memory[j / flashes] = sim::reverse_byte(image[j]);
    StepMeter meter(state);
    run_loader_engages(meter, bench, *cable, *twin, sink, &PGM_CHAIN_ELEMENT::set_qpfl_request_flag, "QSPI_256Mb",
                       mask, image, true);
    // The twin went through the same scans: its flashes hold what the
    // bench's do, after as many page programs.
    for (unsigned f = 0; f < flashes; ++f)
        if (node->flash(f).memory != twin_node->flash(f).memory ||
            node->flash(f).page_programs != twin_node->flash(f).page_programs)
            state.SkipWithError("the replay left the twin's flash apart");
    meter.set_counters(double(image.size()));
    msg_set_sink(nullptr);
}

void BM_qspi_program_one(benchmark::State& state) { run(state, 1, PGM_OP_PROGRAM, false); }
void BM_qspi_program_two(benchmark::State& state) { run(state, 2, PGM_OP_PROGRAM, false); }
void BM_qspi_verify_on_chip(benchmark::State& state) { run(state, 1, PGM_OP_VERIFY, true); }
void BM_qspi_verify_read_back(benchmark::State& state) { run(state, 1, PGM_OP_VERIFY, false); }
void BM_qspi_examine(benchmark::State& state) { run(state, 1, PGM_OP_EXAMINE, false); }

BENCHMARK(BM_qspi_program_one)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qspi_program_two)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qspi_verify_on_chip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qspi_verify_read_back)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qspi_examine)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
