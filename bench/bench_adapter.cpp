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
//
// BM_lorix1_program_verify: a blank LORIX1 in the socket programmed and
// verified through engage in socket mode, once per iteration.
//   program_exchanges_per_column   'o', 'J' and 'f' per column (goal <= 3)
//   read_exchanges_per_column      'G', 'n' and 'e' per column read
//                                  (goal 2 + words per column)
//   words_per_column               the words of a column
//   time_ratio                     virtual time over the run's own waits
//                                  ('y' values) plus one programming pulse
//                                  per 'J' (goal <= 1.05)
#include "lorix1_socket_fixture.h"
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
    {"DRAVO22", 22, "EbCzgcddd"},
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

void BM_lorix1_program_verify(benchmark::State& state)
{
    QuietSink sink;
    msg_set_sink(&sink);
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable* cable = &bench->add_cable("Bench Cable [SIM-1]", 0, TAPX_FEATURE_ADAPTER);
    auto adapter = std::make_shared<sim::ProgrammingAdapter>(9);
    cable->attach_adapter(adapter);
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(cable->persistent_id());

    double program_exchanges = 0, read_exchanges = 0, columns = 0, reads = 0, virtual_us = 0, own_us = 0;
    double words = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("LORIX1", nullptr));
        element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        lorix1fixture::fill_columns(element);
        const sim::Lorix1Socket::Params params = lorix1fixture::socket_params(element, 0);
        adapter->insert(std::make_shared<sim::Lorix1Socket>(params));
        adapter->clear_log();
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();
        const uint64_t t0 = cable->now_us();
        unsigned result = 0;
        if (!programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, &result)) {
            state.SkipWithError("the LORIX1 run failed");
            break;
        }
        virtual_us += double(cable->now_us() - t0);
        for (const sim::ProgrammingAdapter::COMMAND& c : adapter->log()) {
            program_exchanges += c.letter == 'o' || c.letter == 'J' || c.letter == 'f';
            read_exchanges += c.letter == 'G' || c.letter == 'n' || c.letter == 'e';
            reads += c.letter == 'n';
            // The silicon-id reads ('m', then one 'e') are not column reads.
            read_exchanges -= c.letter == 'm';
            if (c.letter == 'y')
                own_us += c.value;
            if (c.letter == 'J')
                own_us += params.min_pulse_us;
        }
        columns += params.columns;
        words = params.words;
    }
    if (columns > 0 && reads > 0) {
        state.counters["program_exchanges_per_column"] = program_exchanges / columns;
        state.counters["read_exchanges_per_column"] = read_exchanges / reads;
        state.counters["words_per_column"] = words;
        state.counters["time_ratio"] = own_us > 0 ? virtual_us / own_us : 0;
    }
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
}

BENCHMARK(BM_lorix1_program_verify)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
