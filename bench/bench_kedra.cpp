// KEDRA programming: a 16-Mbit KEDRA of a [KEDRA16, TORVIL240, LORIX2] chain
// at 6 MHz programmed and verified with random data, a quarter of its blocks
// all 0xFF, through the plain algorithm ("PGME_REVERT_KEDRA_ALGO" on), the
// other two devices in BYPASS.
//
// Counters (per run):
//   program_tck_vs_part  TCK of program over its sequence: per programmed
//                        block 2,049 scans of 16 data + 2 BYPASS + 5 state
//                        TCK and 2,048 x 3 idle clocks (the block set-up
//                        scans and the repeats the server made are in the
//                        measured count, not in the sequence)
//   flushes_per_block    host packets of program per programmed block
//   verify_tck_vs_part   TCK of verify over 2,048 reads of 18 + 2 + 5 TCK
//                        and one idle clock per programmed block
//   fixed_time_vs_part   with fixed waits (feature bit 0x400): virtual time
//                        of program over words x 200 µs plus its TCK time
//
// The same device through the whole-chain algorithm ("PGME_REVERT_KEDRA_ALGO"
// off, the default), every scan built across the three devices:
//   program_tck_vs_part  per programmed block 2,048 words of one data scan
//                        (16 + 1 + 1 + 5 TCK), 3 idle clocks and one status
//                        read (the same length); the block set-up scans are
//                        in the measured count only
//   verify_tck_vs_part   per programmed block one raw sequence of
//                        2,048 x (18 + 1 + 1 + 5) clocks
//   sequences_per_block  raw sequences of verify per programmed block (1)
//   raw_read_vs_scans    wall time of one block read as a raw sequence over
//                        the same block read as 2,048 whole data scans
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "pgme_brell_kedra_algorithm.h"
#include "pgme_kedra_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_bench.h"
#include "sim_kedra.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double kClockHz = 6000000;
constexpr unsigned kBlockWords = 2048;

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

struct KedraBench {
    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    std::shared_ptr<sim::KedraDevice> kedra;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGME_PROGRAMMER programmer;
    QuietSink sink;
    unsigned data_blocks = 0;

    explicit KedraBench(bool fixed_waits)
    {
        msg_set_sink(&sink);
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Bench Cable [SIM-1]");
        cable->define_parameter("JtagClock", unsigned(kClockHz));
        if (fixed_waits)
            cable->set_features(cable->features() | 0x400);
        for (const char* part : {"KEDRA16", "TORVIL240", "LORIX2"}) {
            sim::Tap& tap = cable->add_device(tapx_sim_part_desc(part));
            elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part, nullptr)));
            elements.back()->set_tap_position(unsigned(chain.size()));
            chain.push_back(elements.back().get());
            if (!sim::KedraDevice::describes(tap.desc()))
                continue;
            kedra = std::make_shared<sim::KedraDevice>(tap.desc());
            tap.attach(kedra);
            std::mt19937 gen(11);
            std::vector<uint8_t> data(kedra->n_words() * 2);
            for (uint8_t& b : data)
                b = uint8_t(gen());
            for (size_t block = 0; block * 4096 < data.size(); ++block) {
                if (block % 4 == 3)
                    std::fill(data.begin() + long(block * 4096), data.begin() + long(block * 4096 + 4096), 0xFF);
                else
                    ++data_blocks;
            }
            auto* bits = new PGMIO_BITFIELD("bench.pof", 0);
            bits->set_data(data.data(), unsigned(data.size() * 8));
            elements.back()->set_bitfield(bits);
            elements.back()->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        }
        tapx_sim_use_bench(bench);
        programmer.set_hardware(cable->persistent_id());
    }
    ~KedraBench()
    {
        tapx_sim_use_bench(nullptr);
        msg_set_sink(nullptr);
    }
};

void run(benchmark::State& state, bool fixed_waits)
{
    KedraBench kb(fixed_waits);
    uint64_t program_tck = 0, verify_tck = 0, flushes = 0, program_us = 0;
    for (auto _ : state) {
        PGME_JTAG_CHAIN shifter(kb.chain);
        PGME_KEDRA_ALGORITHM kedra(&kb.programmer, &shifter, kb.programmer.get_chain_id());
        if (!kedra.init(DEFAULT_STATE)) {
            state.SkipWithError("init failed");
            break;
        }
        sim::CableStats before = kb.cable->stats();
        const uint64_t t0 = kb.cable->now_us();
        const unsigned programmed = kedra.program(DEFAULT_STATE);
        program_tck += kb.cable->stats().tck - before.tck;
        flushes += kb.cable->stats().flushes - before.flushes;
        program_us += kb.cable->now_us() - t0;
        before = kb.cable->stats();
        const unsigned verified = fixed_waits ? 1 : kedra.verify(DEFAULT_STATE);
        verify_tck += kb.cable->stats().tck - before.tck;
        if (programmed != 1 || verified != 1 || !kedra.end(DEFAULT_STATE)) {
            state.SkipWithError("program or verify failed");
            break;
        }
    }
    const double n = double(state.iterations());
    const double blocks = kb.data_blocks;
    if (fixed_waits) {
        const double part_us = blocks * kBlockWords * 200 + double(program_tck) / n / kClockHz * 1e6;
        state.counters["fixed_time_vs_part"] = double(program_us) / n / part_us;
        return;
    }
    state.counters["program_tck_vs_part"] = double(program_tck) / n / (blocks * (2049.0 * 23 + 2048.0 * 3));
    state.counters["flushes_per_block"] = double(flushes) / n / blocks;
    state.counters["verify_tck_vs_part"] = double(verify_tck) / n / (blocks * 2048.0 * (18 + 2 + 5 + 1));
}

void run_whole_chain(benchmark::State& state, bool fixed_waits)
{
    KedraBench kb(fixed_waits);
    uint64_t program_tck = 0, verify_tck = 0, sequences = 0, program_us = 0;
    double raw_s = 0, scans_s = 0;
    for (auto _ : state) {
        PGME_JTAG_CHAIN shifter(kb.chain);
        PGME_BRELL_KEDRA_ALGORITHM brell(&kb.programmer, &shifter, kb.programmer.get_chain_id());
        if (!brell.init(DEFAULT_STATE)) {
            state.SkipWithError("init failed");
            break;
        }
        brell.m_brell_pass = false;
        sim::CableStats before = kb.cable->stats();
        const uint64_t t0 = kb.cable->now_us();
        const unsigned programmed = brell.program(DEFAULT_STATE);
        program_tck += kb.cable->stats().tck - before.tck;
        program_us += kb.cable->now_us() - t0;
        before = kb.cable->stats();
        kb.cable->clear_trace();
        kb.cable->set_trace(true);
        const unsigned verified = fixed_waits ? 1 : brell.verify(DEFAULT_STATE);
        kb.cable->set_trace(false);
        verify_tck += kb.cable->stats().tck - before.tck;
        for (const sim::TraceEntry& e : kb.cable->trace())
            sequences += e.op == sim::TraceOp::ClockBits;
        if (!fixed_waits) {
            // One block both ways, from the array's first word.
            brell.set_active_device(DEFAULT_STATE, PGM_OP_VERIFY, false);
            std::vector<std::vector<unsigned char>> blocks(kb.chain.size(), std::vector<unsigned char>(4096));
            std::vector<unsigned char*> pointers;
            for (auto& b : blocks)
                pointers.push_back(b.data());
            using clock = std::chrono::steady_clock;
            bool read_ok = brell.enable_isp(PGME_BRELL_KEDRA_ALGORITHM::ISC_READ, DEFAULT_STATE) &&
                           brell.set_address(0, DEFAULT_STATE) && brell.load_instruction(15, 1);
            const clock::time_point t0 = clock::now();
            read_ok = read_ok && brell.scan_block_data_with_special_code(pointers.data());
            const clock::time_point t1 = clock::now();
            read_ok = read_ok && brell.set_address(0, DEFAULT_STATE) && brell.load_instruction(15, 1);
            const clock::time_point t2 = clock::now();
            read_ok = read_ok && brell.scan_block_data(pointers.data());
            const clock::time_point t3 = clock::now();
            raw_s += std::chrono::duration<double>(t1 - t0).count();
            scans_s += std::chrono::duration<double>(t3 - t2).count();
            read_ok = read_ok && brell.disable_isp(DEFAULT_STATE);
            if (!read_ok) {
                state.SkipWithError("block reads failed");
                break;
            }
        }
        if (programmed != 1 || verified != 1 || !brell.end(DEFAULT_STATE)) {
            state.SkipWithError("program or verify failed");
            break;
        }
        brell.unlock_chain();
    }
    const double n = double(state.iterations());
    const double blocks = kb.data_blocks;
    if (fixed_waits) {
        const double part_us = blocks * kBlockWords * 200 + double(program_tck) / n / kClockHz * 1e6;
        state.counters["fixed_time_vs_part"] = double(program_us) / n / part_us;
        return;
    }
    state.counters["program_tck_vs_part"] = double(program_tck) / n / (blocks * 2048.0 * (23 + 3 + 23));
    state.counters["verify_tck_vs_part"] = double(verify_tck) / n / (blocks * 2048.0 * (18 + 2 + 5));
    state.counters["sequences_per_block"] = double(sequences) / n / blocks;
    state.counters["raw_read_vs_scans"] = scans_s > 0 ? raw_s / scans_s : 0;
}

void BM_kedra_polling(benchmark::State& state) { run(state, false); }
void BM_kedra_fixed_waits(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_kedra_polling)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_kedra_fixed_waits)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_brell_kedra_polling(benchmark::State& state) { run_whole_chain(state, false); }
void BM_brell_kedra_fixed_waits(benchmark::State& state) { run_whole_chain(state, true); }
BENCHMARK(BM_brell_kedra_polling)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_brell_kedra_fixed_waits)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
