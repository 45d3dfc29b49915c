// JTAG ISP of configuration devices and flash CPLDs: random data programmed
// and verified on the LORIX2 of a [TORVIL570, TORVIL240, LORIX2] chain at
// 6 MHz, the flash CPLDs in BYPASS.
//
// Counters (per run):
//   tck_vs_part       TCK cycles of the step over the step's own sequence:
//                     program 26,496 x (64 data + 2 BYPASS + 5 scan + 1 idle)
//                     TCK; verify 26,496 x (64 + 2 + 5 + 1) TCK (one idle
//                     clock after each read scan)
//   flushes           host packets of the step (program: 1,663 in the word
//                     loop, then the loop's end, the status read and the
//                     unlock; verify: one per 1-KiB chunk and the status-free
//                     end)
//   time_vs_part      virtual time of program over 26,496 x 500 us plus the
//                     step's TCK time
//   vs_client_scans   wall time of program over that of the same client
//                     scans (instruction, data, idle, wait and flush calls
//                     of the server client) issued plainly in the same run
//
// The flash CPLDs (BM_cpld_isp_torvil) are programmed and verified together,
// the LORIX2 in BYPASS:
//   tck_vs_part       program: every CFM and UFM word 16 bits per active
//                     device + the BYPASS bits + 5 scan + 1 idle TCK (the
//                     smaller device leaves at its last CFM word); verify:
//                     the same bits, read
//   flushes           per 1,024 words (limit 16, plus 2 per flash)
//   read_flushes      verify packets per 512-word chunk
#include "bench_clock.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_cpld_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "pgmio_bitfield.h"
#include "sim_bench.h"
#include "pgme_brellan_algorithm.h"
#include "sim_lorix2.h"
#include "sim_torvil.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr unsigned kWords = DEVDB_LORIX2_WORDS;
constexpr double kClockHz = 6000000;
constexpr unsigned kBypassBits = 2;
constexpr unsigned kWordTck = 64 + kBypassBits + 5 + 1;

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

struct CpldBench {
    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    std::shared_ptr<sim::Lorix2Device> lorix2;
    std::vector<std::shared_ptr<sim::TorvilDevice>> torvils;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    std::vector<uint8_t> data;
    PGME_PROGRAMMER programmer;
    QuietSink sink;

    explicit CpldBench(bool flash_cplds = false)
    {
        msg_set_sink(&sink);
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Bench Cable [SIM-1]");
        cable->define_parameter("JtagClock", unsigned(kClockHz));
        std::mt19937 gen(7);
        data.resize(DEVDB_LORIX2_IMAGE_BYTES);
        for (uint8_t& b : data)
            b = uint8_t(gen());
        data[3] |= 0x40;
        for (const char* part : {"TORVIL570", "TORVIL240", "LORIX2"}) {
            sim::Tap& tap = cable->add_device(tapx_sim_part_desc(part));
            elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part, nullptr)));
            elements.back()->set_tap_position(unsigned(chain.size()));
            chain.push_back(elements.back().get());
            if (sim::Lorix2Device::describes(tap.desc())) {
                lorix2 = std::make_shared<sim::Lorix2Device>(tap.desc());
                tap.attach(lorix2);
                auto* bits = new PGMIO_BITFIELD("bench.pof", 0);
                bits->set_data(data.data(), unsigned(data.size() * 8));
                elements.back()->set_bitfield(bits);
                if (!flash_cplds)
                    elements.back()->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
            } else if (sim::TorvilDevice::describes(tap.desc())) {
                torvils.push_back(std::make_shared<sim::TorvilDevice>(tap.desc()));
                tap.attach(torvils.back());
                const unsigned cfm_bits = torvils.back()->cfm_words() * 16;
                const unsigned ufm_bits = torvils.back()->ufm_words() * 16;
                std::vector<uint8_t> cfm(cfm_bits / 8), ufm(ufm_bits / 8);
                for (uint8_t& b : cfm)
                    b = uint8_t(gen());
                for (uint8_t& b : ufm)
                    b = uint8_t(gen());
                // Files carry the done and security bits of the first four
                // words as 1.
                std::fill(cfm.begin(), cfm.begin() + 8, 0xFF);
                auto* bits = new PGMIO_BITFIELD("bench.pof", 0);
                bits->set_data(cfm.data(), cfm_bits);
                bits->set_unvm_data(ufm.data(), ufm_bits);
                elements.back()->set_bitfield(bits);
                if (flash_cplds)
                    elements.back()->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
            }
        }
        tapx_sim_use_bench(bench);
        programmer.set_hardware(cable->persistent_id());
    }
    ~CpldBench()
    {
        tapx_sim_use_bench(nullptr);
        msg_set_sink(nullptr);
    }
};

// The program step's client scans issued plainly on an open of the LORIX2.
double plain_program_seconds(TAPX_OPEN* open, const std::vector<uint8_t>& data)
{
    const unsigned length = 64;
    auto t0 = std::chrono::steady_clock::now();
    tapx_lock(open, 10000, TAPX_PACK_MERGE);
    tapx_access_ir(open, 0x80 + DEVDB_INSTR_PROGRAM_MODE, nullptr, 0);
    tapx_run_test_idle(open, 16);
    for (unsigned w = 0; w < kWords; ++w) {
        if (w == 0) {
            tapx_access_ir(open, 0x80 + DEVDB_INSTR_DATA_LOAD, nullptr, 0);
            tapx_run_test_idle(open, 16);
        }
        tapx_access_dr(open, length, 0, 0, length, data.data() + size_t(w) * 8, 0, 0, nullptr);
        tapx_run_test_idle(open, 1);
        if (w == 0) {
            tapx_access_ir(open, 0x80 + DEVDB_INSTR_PROGRAM, nullptr, 0);
            tapx_run_test_idle(open, 16);
        }
        tapx_delay(open, 500);
        if (((w + 1) & 0x3C0) == 0)
            tapx_flush(open);
    }
    tapx_flush(open);
    tapx_unlock(open);
    return seconds_since(t0);
}

void BM_cpld_isp_lorix2(benchmark::State& state)
{
    CpldBench cb;
    double program_s = 0, plain_s = 0;
    uint64_t program_tck = 0, verify_tck = 0, program_flushes = 0, verify_flushes = 0, program_us = 0;
    for (auto _ : state) {
        PGME_JTAG_CHAIN shifter(cb.chain);
        PGME_CPLD_ALGORITHM lorix2(&cb.programmer, &shifter, cb.programmer.get_chain_id(), false);
        if (!lorix2.init(DEFAULT_STATE)) {
            state.SkipWithError("init failed");
            break;
        }
        sim::CableStats before = cb.cable->stats();
        uint64_t t_before = cb.cable->now_us();
        auto t0 = std::chrono::steady_clock::now();
        const unsigned programmed = lorix2.program(DEFAULT_STATE);
        const double s = seconds_since(t0);
        program_s += s;
        state.SetIterationTime(s);
        program_tck += cb.cable->stats().tck - before.tck;
        program_flushes += cb.cable->stats().flushes - before.flushes;
        program_us += cb.cable->now_us() - t_before;

        before = cb.cable->stats();
        const unsigned verified = lorix2.verify(DEFAULT_STATE);
        verify_tck += cb.cable->stats().tck - before.tck;
        verify_flushes += cb.cable->stats().flushes - before.flushes;
        if (programmed != 1 || verified != 1) {
            state.SkipWithError("program or verify failed");
            break;
        }
        plain_s += plain_program_seconds(lorix2.get_open_ids()[0], cb.data);
        lorix2.end(DEFAULT_STATE);
    }
    const double n = double(state.iterations());
    const double part_tck = double(kWords) * kWordTck;
    state.counters["program_tck_vs_part"] = double(program_tck) / n / part_tck;
    state.counters["verify_tck_vs_part"] = double(verify_tck) / n / part_tck;
    state.counters["program_flushes"] = double(program_flushes) / n;
    state.counters["verify_flushes"] = double(verify_flushes) / n;
    const double part_us = double(kWords) * 500 + double(program_tck) / n / kClockHz * 1e6;
    state.counters["program_time_vs_part"] = double(program_us) / n / part_us;
    state.counters["vs_client_scans"] = plain_s > 0 ? program_s / plain_s : 0;
}

void BM_cpld_isp_torvil(benchmark::State& state)
{
    CpldBench cb(true);
    // The Part's sequence: both devices side by side until the smaller CFM
    // ends, the larger alone after it, then both UFMs.
    const unsigned small = cb.torvils[1]->cfm_words(), large = cb.torvils[0]->cfm_words();
    const unsigned ufm = cb.torvils[0]->ufm_words();
    const double both = 16 * 2 + 1 + 6, alone = 16 + 2 + 6;
    const double part_tck = small * both + (large - small) * alone + ufm * both;
    const double words = double(large) + ufm;
    uint64_t program_tck = 0, verify_tck = 0, program_flushes = 0, verify_flushes = 0;
    double program_s = 0;
    for (auto _ : state) {
        PGME_JTAG_CHAIN shifter(cb.chain);
        PGME_TORVIL_ALGORITHM torvil(&cb.programmer, &shifter, cb.programmer.get_chain_id(), false);
        if (!torvil.init(DEFAULT_STATE)) {
            state.SkipWithError("init failed");
            break;
        }
        sim::CableStats before = cb.cable->stats();
        auto t0 = std::chrono::steady_clock::now();
        const unsigned programmed = torvil.program(DEFAULT_STATE);
        const double s = seconds_since(t0);
        program_s += s;
        state.SetIterationTime(s);
        program_tck += cb.cable->stats().tck - before.tck;
        program_flushes += cb.cable->stats().flushes - before.flushes;
        before = cb.cable->stats();
        const unsigned verified = torvil.verify(DEFAULT_STATE, 15);
        verify_tck += cb.cable->stats().tck - before.tck;
        verify_flushes += cb.cable->stats().flushes - before.flushes;
        if (programmed != 2 || verified != 2 || !torvil.end(DEFAULT_STATE)) {
            state.SkipWithError("program or verify failed");
            break;
        }
    }
    const double n = double(state.iterations());
    state.counters["program_tck_vs_part"] = double(program_tck) / n / part_tck;
    state.counters["verify_tck_vs_part"] = double(verify_tck) / n / part_tck;
    state.counters["flushes_per_1k_words"] = double(program_flushes) / n / (words / 1024);
    state.counters["read_flushes_per_chunk"] = double(verify_flushes) / n / (words / 512);
    state.counters["words_per_second"] = program_s > 0 ? words * n / program_s : 0;
}

BENCHMARK(BM_cpld_isp_torvil)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_cpld_isp_lorix2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
