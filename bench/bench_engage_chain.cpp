// The engine's run over a long chain: a host chain of N elements (the one
// device on the cable, then N - 1 elements with nothing to do), engaged in
// JTAG mode. The run reads no device, so its time is the engine's own work
// per element: numbering, the pass sequence's activity counts and the
// clean-up at the end. It should grow in step with N.
//
// Counters:
//   elements_per_second   chain elements per second of one run; it stays
//                         level from 1000 to 16000 elements
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "sim_bench.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

void BM_engage_long_chain(benchmark::State& state)
{
    QuietSink sink;
    msg_set_sink(&sink);
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable& cable = bench->add_cable("Bench Cable [SIM-1]");
    cable.add_device(tapx_sim_part_desc("vr1k10"));
    tapx_sim_use_bench(bench);
    {
        PGME_PROGRAMMER programmer;
        programmer.set_hardware(cable.persistent_id());
        const size_t n = size_t(state.range(0));
        std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
        std::vector<PGM_CHAIN_ELEMENT*> chain;
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("vr1k10", nullptr);
        for (size_t i = 0; i < n; ++i) {
            elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
            chain.push_back(elements.back().get());
        }
        for (auto _ : state)
            benchmark::DoNotOptimize(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
        state.counters["elements_per_second"] =
            benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
    }
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
}
BENCHMARK(BM_engage_long_chain)->RangeMultiplier(4)->Range(1000, 16000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
