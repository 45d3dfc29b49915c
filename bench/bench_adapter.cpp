// The socket preparations through the simulated programming adapter: how
// many adapter exchanges each sends and the virtual time it takes.
//
// BM_adapter_prepare/<kind>: one seated device of the kind in the socket,
// prepared once per iteration (identification, continuity, supplies, the
// kind's pin sequence).
//   exchanges       commands and reads the adapter took per preparation
//   excess          exchanges - the kind's fixed sequence length (goal 0)
//   virtual_ms      the cable's virtual time per preparation
//   time_ratio      virtual time over the sum of the sequence's own waits
//                   ('y' values; goal <= 1.05)
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgme_serial_hw_algorithm.h"
#include "sim_adapter.h"
#include "sim_bench.h"
#include "sim_cable.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

struct KIND {
    const char* part;
    unsigned device_pins;
    // The preparation's fixed sequence on adapter 9.
    const char* sequence;
};

const KIND KINDS[] = {
    {"LORIX1", 8, "EbCzgcdd" "uyuuuy" "txywwwvvvywywy" "uyuuuy" "xywwwvvvty"},
    {"LORIX2", 8, "EbCzgcdd" "uyuuuy" "txywwwvvvywywy" "uyuuuy" "wwwvvvywytty"},
    {"ZENTI64", 22, "EbCzgcddd" "uyuuuy" "txyDy" "uyuuuy" "xyjyty"},
    {"DRAVO22", 38, "EbCzgcdddd"},
    {"KEDRA1", 8, "EbCzgcdd" "uyuuuy" "txy" "jijiyAy"},
    {"LORIXS1", 8, "EbCzgcdd" "uyuuuy" "txy" "Ajijijiy"},
};

void BM_adapter_prepare(benchmark::State& state)
{
    const KIND& kind = KINDS[state.range(0)];
    state.SetLabel(kind.part);
    QuietSink sink;
    msg_set_sink(&sink);
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable* cable = &bench->add_cable("Bench Cable [SIM-1]");
    auto adapter = std::make_shared<sim::ProgrammingAdapter>(9);
    cable->attach_adapter(adapter);
    for (unsigned c = 2; c <= 13; ++c)
        adapter->set_answering_channel(c, true);
    for (unsigned c = 16; c < 16 + kind.device_pins; ++c)
        adapter->set_answering_channel(c, true);
    PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device(kind.part, nullptr));
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(cable->persistent_id());

    double exchanges = 0, virtual_us = 0, waits_us = 0, runs = 0;
    for (auto _ : state) {
        adapter->clear_log();
        const uint64_t t0 = cable->now_us();
        if (!pgme_prepare_socket(&element, nullptr, programmer.get_chain_id())) {
            state.SkipWithError("the preparation failed");
            break;
        }
        virtual_us += double(cable->now_us() - t0);
        exchanges += double(adapter->log().size());
        for (const sim::ProgrammingAdapter::COMMAND& c : adapter->log())
            if (c.letter == 'y')
                waits_us += c.value;
        ++runs;
    }
    if (runs > 0) {
        state.counters["exchanges"] = exchanges / runs;
        state.counters["excess"] = exchanges / runs - double(std::strlen(kind.sequence));
        state.counters["virtual_ms"] = virtual_us / runs / 1000.0;
        state.counters["time_ratio"] = waits_us > 0 ? virtual_us / waits_us : 0;
    }
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
}

BENCHMARK(BM_adapter_prepare)->DenseRange(0, int(sizeof(KINDS) / sizeof(KINDS[0])) - 1);

} // namespace

BENCHMARK_MAIN();
