// Socket programming of a whole DRAVO part through the simulated adapter:
// how the command queue batches the CSU pin actions and how close the run
// comes to the cells' own pulse times.
//
// BM_dravo_socket_program: DRAVO64 in the socket of adapter 9, silicon id
// and MSR parameters read once; each iteration erases and programs every
// column.
//   batches_per_column   batches sent per programmed column
//   batch_excess         batches - columns x ceil(records per column / 120)
//                        (goal 0: every batch but a flush's last is full)
//   time_ratio           virtual time of erase and program over columns x
//                        Tprogram + 100 x Terase, the part's own pulse and
//                        erase times (those its MSR bytes stand for in its
//                        data sheet's tables) (goal <= 1.2)
//
// BM_dravo_jtag_program: an FPGA, DRAVO64 and SEVRIN64 on a JTAG chain,
// both parts erased and programmed through the chain's generated Kex file
// each iteration (after one run that also identifies the chain).
//   tck_per_programmed_bit   TCK cycles per bit of the parts' columns
//                            (goal <= 1.2)
//   wait_ratio               time waited with TCK stopped over the parts'
//                            minimum pulses (goal <= 1.02)
#include "dravo_socket.h"

#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_dravo_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "sim_adapter.h"
#include "sim_bench.h"
#include "sim_cable.h"
#include "sim_dravo.h"
#include "sim_tap.h"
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

// Whether a batch holds the 110-strobe row-select reset, with which every
// column's flush begins.
bool starts_column(const sim::ProgrammingAdapter::BATCH& batch)
{
    const uint32_t reset = DEVDB_DRAVO_FIRST_CHANNEL << 8 | 110;
    size_t at = 0;
    for (size_t r = 0; r + 1 < batch.name.size() && at < batch.request.size(); ++r) {
        const char letter = batch.name[r];
        if (letter == 'a') {
            at += 1 + size_t(batch.request[at]);
            continue;
        }
        if (letter == 'L' && at + 4 <= batch.request.size()) {
            const uint32_t v = uint32_t(batch.request[at]) | uint32_t(batch.request[at + 1]) << 8 |
                               uint32_t(batch.request[at + 2]) << 16 | uint32_t(batch.request[at + 3]) << 24;
            if (v == reset)
                return true;
        }
        at += letter == 'k' || letter == 'l' ? 8 : 4;
    }
    return false;
}

void BM_dravo_socket_program(benchmark::State& state)
{
    QuietSink sink;
    msg_set_sink(&sink);
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable* cable = &bench->add_cable("Bench Cable [SIM-1]");
    cable->set_features(TAPX_FEATURE_ADAPTER);
    auto adapter = std::make_shared<sim::ProgrammingAdapter>(9);
    cable->attach_adapter(adapter);
    for (unsigned c = 2; c <= 13; ++c)
        adapter->set_answering_channel(c, true);
    for (unsigned c = DEVDB_DRAVO_FIRST_CHANNEL; c < DEVDB_DRAVO_FIRST_CHANNEL + DEVDB_DRAVO_PIN_COUNT; ++c)
        adapter->set_answering_channel(c, true);
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("DRAVO64", nullptr);
    cable->add_device(tapx_sim_part_desc("DRAVO64"));
    auto part = std::make_shared<sim::DravoPart>(dravotest::dravo_config(device->get_device_code()));
    adapter->seat(part);
    PGM_CHAIN_ELEMENT element(device);
    element.set_operation_mask(PGM_OP_PROGRAM);
    SOCKET_LAYOUT& layout = *element.get_socket_layout();
    for (size_t c = 0; c < layout.columns.size(); ++c)
        for (uint32_t i = 0; i < layout.columns[c].size(); ++i)
            layout.columns[c].expected[i] = uint32_t(c * 37 + i * 101) & 0x3FF;
    std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(cable->persistent_id());
    PGME_JTAG_CHAIN shifter(chain);
    PGME_DRAVO_ALGORITHM dravo(&programmer, &shifter, programmer.get_chain_id());
    if (!dravo.init()) {
        state.SkipWithError("init failed");
        dravo.end();
        tapx_sim_use_bench(nullptr);
        msg_set_sink(nullptr);
        return;
    }
    const double columns = double(layout.columns.size());
    double batches = 0, excess = 0, ratio = 0, runs = 0;
    for (auto _ : state) {
        const uint64_t t0 = cable->now_us();
        if (!dravo.erase()) {
            state.SkipWithError("erase failed");
            break;
        }
        adapter->clear_batches();
        adapter->clear_log();
        if (!dravo.program()) {
            state.SkipWithError("program failed");
            break;
        }
        const double us = double(cable->now_us() - t0);
        // The column flushes, from the first column's row select on; each
        // column is one flush of the same number of records.
        double n = 0, records = 0;
        bool in_columns = false;
        for (const sim::ProgrammingAdapter::BATCH& b : adapter->batches()) {
            in_columns = in_columns || starts_column(b);
            if (!in_columns)
                continue;
            n += 1;
            records += double(b.name.size() - 1);
        }
        const uint64_t per_column = uint64_t(records / columns);
        batches += n / columns;
        excess += n - columns * double((per_column + 119) / 120);
        ratio += us / (columns * double(part->config().tprogram_us) + 100.0 * double(part->config().terase_us));
        ++runs;
    }
    if (runs > 0) {
        state.counters["batches_per_column"] = batches / runs;
        state.counters["batch_excess"] = excess / runs;
        state.counters["time_ratio"] = ratio / runs;
    }
    dravo.end();
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
}

BENCHMARK(BM_dravo_socket_program)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_dravo_jtag_program(benchmark::State& state)
{
    QuietSink sink;
    msg_set_sink(&sink);
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable* cable = &bench->add_cable("Bench Cable [SIM-1]");
    cable->define_parameter("JtagClock", 24000000);
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    std::vector<std::shared_ptr<sim::DravoPart>> parts;
    for (const char* name : {"vr1k05", "DRAVO64", "SEVRIN64"}) {
        sim::Tap& tap = cable->add_device(tapx_sim_part_desc(name));
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name, nullptr);
        elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
        elements.back()->set_tap_position(unsigned(chain.size()));
        chain.push_back(elements.back().get());
        if (!devdb_find_dravo(device->get_device_code()))
            continue;
        elements.back()->set_operation_mask(PGM_OP_PROGRAM);
        SOCKET_LAYOUT& layout = *elements.back()->get_socket_layout();
        for (size_t c = 0; c < layout.columns.size(); ++c)
            for (uint32_t i = 0; i < layout.columns[c].size(); ++i)
                layout.columns[c].expected[i] = uint32_t(c * 37 + i * 101) & 0x3FF;
        parts.push_back(std::make_shared<sim::DravoPart>(dravotest::dravo_config(device->get_device_code())));
        tap.attach(std::make_shared<sim::DravoIsp>(tap.desc(), parts.back()));
    }
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(cable->persistent_id());
    // The first run also identifies the chain (its long scans once per
    // cable); the counters are of the runs after it.
    unsigned warm = 0;
    if (!programmer.engage(PGM_MODE_JTAG, &chain, false, &warm))
        state.SkipWithError("the first run failed");
    double tck = 0, waits = 0, runs = 0;
    for (auto _ : state) {
        cable->reset_stats();
        unsigned result = 0;
        if (!programmer.engage(PGM_MODE_JTAG, &chain, false, &result)) {
            state.SkipWithError("the run failed");
            break;
        }
        double bits = 0, pulses_us = 0;
        for (const auto& part : parts) {
            const DEVDB_DRAVO* d = devdb_find_dravo(part->config().device);
            bits += double(d->columns) * DEVDB_DRAVO_COLUMN_WORDS * DEVDB_DRAVO_WORD_BITS;
            pulses_us += double(d->columns) * d->isp_tprogram_us + 100.0 * d->isp_terase_us;
        }
        tck += double(cable->stats().tck) / bits;
        waits += double(cable->stats().wait_us) / pulses_us;
        ++runs;
    }
    if (runs > 0) {
        state.counters["tck_per_programmed_bit"] = tck / runs;
        state.counters["wait_ratio"] = waits / runs;
    }
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
}

BENCHMARK(BM_dravo_jtag_program)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
