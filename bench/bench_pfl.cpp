// Parallel flash loader: the cost of an access. One FPGA (10-bit IR) on an
// 8-MHz cable runs a version-8 loader with a 23-bit word address and one
// 16-bit status-register flash; each iteration is one init and end of a
// fresh PGME_PFL_ALGORITHM, as the engine's flash pass makes them.
//
// Counters:
//   node_flushes_per_init      host packets of init beyond those of the hub
//                              discovery itself (measured on its own)
//   query_tck_per_payload_bit  TCK of the packet that reads the 576-byte
//                              query answer at 16 bits, per answer bit
//   sim_share                  time the simulator needs for the same cable
//                              operations (replayed on a twin bench) over
//                              the wall time of init and end
//   inits_per_second
#include "hub_api.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "pgme_pfl_algorithm.h"
#include "sim_bench.h"
#include "sim_cfi_flash.h"
#include "sim_hub.h"
#include "sim_pfl_node.h"
#include "sup_gen.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr unsigned kQueryBytes = 576;
constexpr unsigned kReadBits = 17;

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A one-device bench with the loader and its flash.
std::shared_ptr<sim::Bench> make_bench(sim::Cable** cable_out)
{
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable* cable = &bench->add_cable("Bench Cable [SIM-1]");
    cable->define_parameter("JtagClock", 8000000);
    auto node = std::make_shared<sim::PflLoaderNode>(8, sim::PflLoaderNode::BUS_16, 23);
    node->clock_us = [] { return gen_clock_now_us(); };
    sim::CfiParams p;
    p.manufacturer = 0x89;
    p.device = 0x8817;
    p.size_exponent = 23;
    p.buffer_exponent = 6;
    p.regions = {{64, 128 * 1024}};
    node->add_flash(std::make_shared<sim::CfiFlash>(p));
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(node);
    cable->add_device(tapx_sim_part_desc("vr2k15")).attach(hub);
    *cable_out = cable;
    return bench;
}

uint64_t tck_of(const sim::TraceEntry& t)
{
    switch (t.op) {
    case sim::TraceOp::ShiftIR:
        return t.count + 6;
    case sim::TraceOp::ShiftDR:
        return t.count + (t.part == sim::ShiftPart::Whole ? 5 : t.part == sim::ShiftPart::Begin ? 3 : 0) +
               (t.part == sim::ShiftPart::End ? 2 : 0);
    case sim::TraceOp::RunTestIdle:
    case sim::TraceOp::ClockBits:
        return t.count;
    case sim::TraceOp::TestLogicReset:
        return 6;
    default:
        return 0;
    }
}

void replay(sim::Cable& cable, const std::vector<sim::TraceEntry>& trace)
{
    for (const sim::TraceEntry& t : trace) {
        switch (t.op) {
        case sim::TraceOp::ShiftIR:
            cable.shift_ir(nullptr, nullptr, t.count);
            break;
        case sim::TraceOp::ShiftDR:
            cable.shift_dr(nullptr, nullptr, t.count, t.part);
            break;
        case sim::TraceOp::RunTestIdle:
            cable.run_test_idle(t.count);
            break;
        case sim::TraceOp::Wait:
            cable.wait(t.count);
            break;
        case sim::TraceOp::TestLogicReset:
            cable.test_logic_reset();
            break;
        case sim::TraceOp::Flush:
            cable.flush();
            break;
        default:
            break;
        }
    }
}

void BM_pfl_init_end(benchmark::State& state)
{
    QuietSink sink;
    msg_set_sink(&sink);
    sim::Cable* cable = nullptr;
    sim::Cable* twin = nullptr;
    std::shared_ptr<sim::Bench> bench = make_bench(&cable);
    std::shared_ptr<sim::Bench> twin_bench = make_bench(&twin);
    PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr));
    element.set_pfl(true);
    element.add_sec_device(PGM_DEVICE_INDEX::lookup_device("CFI_64Mb", nullptr));
    element.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", PGM_OP_PROGRAM, 0, true);
    std::vector<PGM_CHAIN_ELEMENT*> chain = {&element};
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(cable->persistent_id());
    TAPX_HARDWARE hw;
    tapx_find_hardware(cable->persistent_id(), &hw, 0);

    // The packets of the hub discovery alone.
    uint64_t discovery_flushes = 0;
    {
        const uint64_t before = cable->stats().flushes;
        SLD_HARDWARE_NAME* name = nullptr;
        unsigned count = 0;
        const unsigned* ids = nullptr;
        SLD_HUB* hub = nullptr;
        sld_get_hardware_name(cable->persistent_id(), &name);
        sld_refresh_device(name);
        sld_get_device(name, &count, &ids);
        sld_hub_open(name, ids[0], &hub);
        sld_hub_close(hub);
        discovery_flushes = cable->stats().flushes - before;
    }

    double wall = 0, sim_time = 0;
    uint64_t init_flushes = 0, query_tck = 0;
    cable->set_trace(true);
    for (auto _ : state) {
        cable->clear_trace();
        PGME_JTAG_CHAIN shifter(chain);
        PGME_PFL_ALGORITHM pfl(&programmer, &shifter, hw.chain, cable->persistent_id(), false);
        const uint64_t before = cable->stats().flushes;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = pfl.init(0);
        const uint64_t after_init = cable->stats().flushes;
        pfl.end(0);
        const double s = seconds_since(t0);
        wall += s;
        state.SetIterationTime(s);
        if (!ok) {
            state.SkipWithError("init failed");
            break;
        }
        init_flushes += after_init - before;
        // The packet of the 16-bit query: 288 READ scans (and the 17-bit
        // query command).
        uint64_t tck = 0;
        unsigned reads = 0;
        for (const sim::TraceEntry& t : cable->trace()) {
            if (t.op == sim::TraceOp::Flush) {
                if (getenv("PFL_BENCH_DUMP") && state.iterations() == 0)
                    fprintf(stderr, "packet tck=%llu reads=%u\n", (unsigned long long)tck, reads);
                if (reads >= kQueryBytes / 2)
                    query_tck += tck;
                tck = 0;
                reads = 0;
                continue;
            }
            tck += tck_of(t);
            reads += t.op == sim::TraceOp::ShiftDR && t.count == kReadBits;
        }
        const auto r0 = std::chrono::steady_clock::now();
        replay(*twin, cable->trace());
        sim_time += seconds_since(r0);
    }
    const double n = double(state.iterations());
    state.counters["node_flushes_per_init"] = double(init_flushes) / n - double(discovery_flushes);
    state.counters["query_tck_per_payload_bit"] = double(query_tck) / n / (kQueryBytes * 8.0);
    state.counters["sim_share"] = wall > 0 ? sim_time / wall : 0;
    state.counters["inits_per_second"] = wall > 0 ? n / wall : 0;
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
}

BENCHMARK(BM_pfl_init_end)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);

} // namespace

BENCHMARK_MAIN();
