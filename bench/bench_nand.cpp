// NAND flash loader: the cost of programming and verifying. One FPGA (10-bit
// IR) on an 8-MHz cable runs a NAND loader with a 1-Gb large-page 8-bit NAND
// whose program time (20 us) lies within the loader's 25-us status wait.
// Each iteration is one engage of the whole image (program), or one verify
// step of the loader between its init and end (verify), 64 MiB from block
// 0 (NAND_BENCH_KIB sets another size, in KiB); ECC off, plain read-back.
//
// Counters:
//   tck_per_payload_bit       TCK of the measured step's page loop (program)
//                             or of the verify step per image bit
//   tck_per_page              the same per 2-KiB page
//   flushes_per_kib           host packets of that step per KiB of image
//   sim_share                 time the simulator needs for the same cable
//                             operations (replayed, TDI included, on a twin
//                             bench) over the time of the engage, or of
//                             the verify step for its own operations
//   payload_bytes_per_second  image bytes over the wall time
#include "bench_engage.h"
#include "sim_bench.h"
#include "sim_hub.h"
#include "sim_nand_flash.h"
#include "sim_npfl_node.h"
#include "pgme_jtag.h"
#include "pgme_npfl_algorithm.h"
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

constexpr unsigned kPageBytes = 2048;
// The RBA of the 1-Gb part is its top 21 blocks (from 128-KB unit 1003).
constexpr unsigned kRbaUnits = 1003;

// The measured step's page loop starts with its "Programming NAND flash
// device" or "Verifying NAND flash device" line (after the table search)
// and ends, for program, with its bad-block count (before the table
// write), for verify where the verify returns (before the release).
bool step_starts(const std::string& text)
{
    return text.find("Programming NAND flash device") != std::string::npos ||
           text.find("Verifying NAND flash device") != std::string::npos;
}

bool step_ends(const std::string& text) { return text.rfind("Bad block developed during operation", 0) == 0; }

size_t image_bytes()
{
    const char* kib = std::getenv("NAND_BENCH_KIB");
    return kib ? size_t(std::atol(kib)) * 1024 : size_t(64) << 20;
}

// The verify step of the loader object per iteration, between an init and
// an end that stay out of the figures; its page loop is counted from the
// line the sink (installed, watching `cable`) waits for. The whole exchange
// is traced and replayed on `twin`, the verify's part timed.
void run_verify_steps(StepMeter& meter, const std::shared_ptr<sim::Bench>& bench, sim::Cable& cable, sim::Cable& twin,
                      StepSink& sink, const std::vector<uint8_t>& image)
{
    benchmark::State& state = meter.state();
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(cable.persistent_id());
    TAPX_HARDWARE hw{};
    tapx_find_hardware(cable.persistent_id(), &hw, 0);
    for (auto _ : state) {
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr));
        set_up_loader_element(element, &PGM_CHAIN_ELEMENT::set_npfl_request_flag, "NAND_1Gb", PGM_OP_VERIFY, image);
        std::vector<PGM_CHAIN_ELEMENT*> chain = {&element};
        cable.clear_trace();
        cable.set_trace(true, true);
        PGME_JTAG_CHAIN shifter(chain);
        PGME_NPFL_ALGORITHM npfl(&programmer, &shifter, hw.chain, cable.persistent_id());
        if (!npfl.init(0)) {
            state.SkipWithError("init failed");
            break;
        }
        const size_t op_first = cable.trace().size();
        sink.started = sink.ended = false;
        bool ok = false;
        meter.timed([&] { ok = npfl.verify(0) != 0; });
        meter.count(sink.at_start, cable.stats());
        const size_t op_last = cable.trace().size();
        npfl.end(0);
        cable.set_trace(false);
        if (!ok || !sink.started) {
            state.SkipWithError("verify failed");
            break;
        }
        meter.replayed(twin, cable, op_first, op_last);
        cable.clear_trace();
    }
    tapx_sim_use_bench(nullptr);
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
// its erase) or verify (the NAND already holding the image), whose verify
// step alone is measured.
void run(benchmark::State& state, unsigned mask)
{
    StepSink sink(step_starts, step_ends);
    msg_set_sink(&sink);
    cfg_set_value("pgm_debug_level", "2");
    const size_t bytes = image_bytes();
    sim::Cable* cable = nullptr;
    sim::Cable* twin = nullptr;
    std::shared_ptr<sim::NandFlash> nand, twin_nand;
    std::shared_ptr<sim::Bench> bench = make_bench(&cable, &nand);
    sink.cable = cable;
    std::shared_ptr<sim::Bench> twin_bench = make_bench(&twin, &twin_nand);
    const std::vector<uint8_t> image = loader_image(bytes);
    // Both benches' NANDs hold the image for verify.
    if (mask == PGM_OP_VERIFY)
        for (sim::NandFlash* n : {nand.get(), twin_nand.get()})
            for (size_t i = 0; i < image.size(); ++i)
                n->set_word(unsigned(i / (64 * kPageBytes)), unsigned(i / kPageBytes % 64), unsigned(i % kPageBytes),
                            image[i]);
    StepMeter meter(state);
    if (mask == PGM_OP_PROGRAM)
        run_loader_engages(meter, bench, *cable, *twin, sink, &PGM_CHAIN_ELEMENT::set_npfl_request_flag, "NAND_1Gb",
                           mask, image, true);
    else
        run_verify_steps(meter, bench, *cable, *twin, sink, image);
    // The twin went through the same scans: as many page programs, and the
    // image's last page the same.
    const unsigned last = unsigned((image.size() - 1) / kPageBytes);
    if (nand->program_count() != twin_nand->program_count() ||
        nand->main_bytes(last / 64, last % 64) != twin_nand->main_bytes(last / 64, last % 64))
        state.SkipWithError("the replay left the twin's NAND apart");
    meter.set_counters(double(image.size()));
    state.counters["tck_per_page"] = double(meter.tck()) / meter.iterations() / (double(image.size()) / kPageBytes);
    msg_set_sink(nullptr);
}

void BM_nand_program(benchmark::State& state) { run(state, PGM_OP_PROGRAM); }
void BM_nand_verify(benchmark::State& state) { run(state, PGM_OP_VERIFY); }

BENCHMARK(BM_nand_program)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nand_verify)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
