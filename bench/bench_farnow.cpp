// TALVI flash programming: a random whole-flash image programmed (flash
// blocks, page path) and verified on the TALVI of a [TALVI10, TORVIL240]
// chain at 6 MHz, the flash CPLD in BYPASS ("farnow"); the same on a
// [TALVI40, TORVIL240] chain, whose flash holds two configuration images of
// the part ("farnow_talvi40").
//
// Counters (averaged over the runs):
//   tck_vs_part       TCK cycles of the program step over its own sequence:
//                     per 2-KiB page an address scan (IR 10 + 10 + 6, DR
//                     23 + 1 + 5 TCK), the program instruction (IR 10 + 10 +
//                     6) and 512 word scans of 32 + 1 + 5 TCK
//   verify_tck_vs_part the same for the verify step
//   flushes_per_kib   host packets of the program step per KiB programmed
//   time_vs_part      virtual time of program over pages x 163,840 us (512
//                     words of 320 us) plus the step's TCK time
//   verify_time_vs_part virtual time of verify over its TCK time (a read
//                     waits for no word)
//   vs_client_scans   wall time of program over that of the same scans
//                     issued plainly through the server client right after
//                     it, the median over five such pairs (a shared
//                     machine's noise)
//
// farnow_speedmode, farnow_speedmode_talvi40: the same chain and image
// erased, programmed and verified by engage in JTAG mode through speed mode,
// the TALVI's speed-mode design carrying a core of 4 memories of 2^8 words;
// then by the page path (no speed-mode image).
//   tck_vs_part       TCK of the core's exchange (from the information read
//                     to the restart) over its own sequence: per slot the
//                     start (node instruction 10, 50 idle clocks, node
//                     instruction 5 and the 4-bit operation), per unit node
//                     instruction 1, the 23-bit address, node instruction 2,
//                     the 32 x 2^8 data bits and as many idle clocks; a node
//                     instruction is the USER1 scan and the VIR scan, a node
//                     data scan the USER0 scan and the data scan
//   time_vs_page      virtual time of the whole speed-mode engage (the
//                     image load included) over the page path's
//   speed_s, page_s   the two virtual times (s)
#include "bench_clock.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgme_farnow_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_bench.h"
#include "sim_fpga_flash.h"
#include "sim_torvil.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"
#include "talvi_speed_bench.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double kClockHz = 6000000;
// The flash blocks start after the DSM's 2,048 bytes.
constexpr uint32_t kFirstBlock = 0x800;
constexpr double kIrTck = 10 + 10 + 6;
constexpr double kPageTck = kIrTck + (23 + 1 + 5) + kIrTck + 512.0 * (32 + 1 + 5);
constexpr unsigned kProgram = 44;
constexpr unsigned kAddress = 10;

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

unsigned opcode(const PGM_CHAIN_ELEMENT* e, unsigned role)
{
    const PGM_BIT_ARRAY* bits = e->instr(PGM_INSTR_NAME(role));
    return bits ? bits->get_data_in_dword(0, 32) : 0;
}

struct FarnowBench {
    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    std::vector<uint8_t> image;
    PGME_PROGRAMMER programmer;
    QuietSink sink;

    unsigned pages = 0; // 2-KiB pages of the flash blocks

    explicit FarnowBench(const char* talvi)
    {
        msg_set_sink(&sink);
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Bench Cable [SIM-1]");
        cable->define_parameter("JtagClock", unsigned(kClockHz));
        const farnowtest::TalviLayout layout = farnowtest::talvi_layout(talvi);
        pages = (layout.flash_bytes - kFirstBlock) / 2048;
        std::mt19937 gen(11);
        image.resize(layout.flash_bytes);
        for (uint8_t& b : image)
            b = uint8_t(gen());
        for (const char* part : {talvi, "TORVIL240"}) {
            sim::Tap& tap = cable->add_device(tapx_sim_part_desc(part));
            elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part, nullptr)));
            elements.back()->set_tap_position(unsigned(chain.size()));
            chain.push_back(elements.back().get());
            if (chain.size() == 1) {
                tap.attach(farnowtest::make_talvi_flash(tap.desc(), layout));
                elements.back()->set_file_path(FIO_PATH("bench.pof"));
                auto* bits = new PGMIO_BITFIELD("bench.pof", 0);
                bits->set_data(image.data(), unsigned(image.size() * 8));
                elements.back()->set_bitfield(bits);
                elements.back()->set_operation_mask(PGM_OP_PROGRAM);
            } else {
                tap.attach(std::make_shared<sim::TorvilDevice>(tap.desc()));
            }
        }
        tapx_sim_use_bench(bench);
        programmer.set_hardware(cable->persistent_id());
    }
    ~FarnowBench()
    {
        tapx_sim_use_bench(nullptr);
        msg_set_sink(nullptr);
    }
};

// The program step's scans issued plainly on an open of the TALVI device.
double plain_program_seconds(FarnowBench& fb)
{
    TAPX_HARDWARE hw;
    tapx_find_hardware(fb.cable->persistent_id(), &hw, 0);
    TAPX_OPEN* open = nullptr;
    tapx_lock_chain(hw.chain, 0);
    tapx_open_device(hw.chain, 0, &open, nullptr, 0, "bench");
    tapx_unlock_chain(hw.chain);
    tapx_lock(open, 0, TAPX_PACK_MERGE);
    const unsigned address = opcode(fb.chain[0], kAddress), program = opcode(fb.chain[0], kProgram);
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned p = 0; p < fb.pages; ++p) {
        const uint32_t start = kFirstBlock + p * 2048;
        unsigned char reg[3] = {0, 0, 0};
        for (unsigned b = 0; b < 23; ++b)
            if (((start / 4) >> b) & 1)
                reg[(22 - b) / 8] = static_cast<unsigned char>(reg[(22 - b) / 8] | (1u << ((22 - b) % 8)));
        tapx_access_ir_multiple(1, &open, &address, nullptr);
        const unsigned address_bits = 23;
        const unsigned char* write = reg;
        tapx_access_dr_multiple(1, 0, &open, &address_bits, nullptr, nullptr, &write, nullptr, nullptr, nullptr);
        tapx_flush(open);
        tapx_access_ir_multiple(1, &open, &program, nullptr);
        tapx_flush(open);
        const unsigned word_bits = 32;
        for (unsigned w = 0; w < 512; ++w) {
            const unsigned char* word = fb.image.data() + start + 4 * w;
            tapx_access_dr_multiple(1, 0, &open, &word_bits, nullptr, nullptr, &word, nullptr, nullptr, nullptr);
            tapx_delay(open, 320);
        }
        tapx_flush(open);
    }
    const double s = seconds_since(t0);
    tapx_unlock(open);
    tapx_close_device(open);
    return s;
}

void BM_farnow(benchmark::State& state, const char* talvi)
{
    FarnowBench fb(talvi);
    std::vector<double> ratios;
    uint64_t program_tck = 0, verify_tck = 0, program_flushes = 0, program_us = 0, verify_us = 0;
    for (auto _ : state) {
        PGME_FARNOW_ALGORITHM farnow(&fb.programmer, &fb.chain, fb.programmer.get_chain_id(), 0, false);
        if (!farnow.init(DEFAULT_STATE)) {
            state.SkipWithError("init failed");
            break;
        }
        sim::CableStats before = fb.cable->stats();
        const uint64_t t_before = fb.cable->now_us();
        auto t0 = std::chrono::steady_clock::now();
        const unsigned programmed = farnow.program(DEFAULT_STATE, 1, 5);
        const double s = seconds_since(t0);
        state.SetIterationTime(s);
        program_tck += fb.cable->stats().tck - before.tck;
        program_flushes += fb.cable->stats().flushes - before.flushes;
        program_us += fb.cable->now_us() - t_before;
        before = fb.cable->stats();
        const uint64_t t_verify = fb.cable->now_us();
        const unsigned verified = farnow.verify(DEFAULT_STATE, PGM_INSTR_NAME(15));
        verify_tck += fb.cable->stats().tck - before.tck;
        verify_us += fb.cable->now_us() - t_verify;
        farnow.special_end(false, DEFAULT_STATE);
        farnow.end(DEFAULT_STATE);
        if (programmed != 1 || verified != 1) {
            state.SkipWithError("program or verify failed");
            break;
        }
        const double plain_s = plain_program_seconds(fb);
        if (plain_s > 0)
            ratios.push_back(s / plain_s);
    }
    const double n = double(state.iterations());
    const double part_tck = fb.pages * kPageTck;
    state.counters["tck_vs_part"] = double(program_tck) / n / part_tck;
    state.counters["verify_tck_vs_part"] = double(verify_tck) / n / part_tck;
    state.counters["flushes_per_kib"] = double(program_flushes) / n / (fb.pages * 2.0);
    const double part_us = fb.pages * 163840.0 + double(program_tck) / n / kClockHz * 1e6;
    state.counters["time_vs_part"] = double(program_us) / n / part_us;
    // A read waits for no word: the verify's own time is its TCK time.
    const double verify_part_us = double(verify_tck) / n / kClockHz * 1e6;
    state.counters["verify_time_vs_part"] = verify_part_us > 0 ? double(verify_us) / n / verify_part_us : 0;
    state.counters["vs_client_scans"] = median(ratios);
}

BENCHMARK_CAPTURE(BM_farnow, talvi10, "TALVI10")
    ->Name("farnow")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_farnow, talvi40, "TALVI40")
    ->Name("farnow_talvi40")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// --- Speed mode

constexpr unsigned kMemories = 4, kDepth = 8;
constexpr unsigned kWork = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
// Chain scans on [TALVI, TORVIL240]: an instruction scan of both IRs, a
// data scan with the TORVIL's BYPASS bit, each with its TMS path.
constexpr double kDrTck = 1 + 5;
constexpr double kVirBits = 5; // the hub's one address bit and 4 instruction bits

// TCK of the core's exchange as its own sequence has it, for a flash of
// `flash_bytes`.
double speed_part_tck(uint32_t flash_bytes)
{
    const double node_ir = kIrTck + kVirBits + kDrTck;
    const double node_dr = kIrTck + kDrTck;
    const double unit_words = 1u << kDepth;
    const double per_unit = 2 * node_ir + (node_dr + 23) + (node_dr + 32 * unit_words) + 32 * unit_words;
    const double per_slot = 2 * node_ir + 50 + (node_dr + 4);
    const double units = (flash_bytes - kFirstBlock) / 4 / unit_words;
    return 5 * per_slot + units * per_unit;
}

// Takes the TCK count at the core's information line (the exchange starts
// right after it) and at the first message after the exchange.
class ExchangeSink : public MSG_SINK {
public:
    explicit ExchangeSink(sim::Cable& cable) : m_cable(cable) {}
    void take(const MSG_RECORD& record) override
    {
        if (record.kind == MSG_RECORD::DEBUG && record.text.find("Memory Count") != std::string::npos)
            start = m_cable.stats().tck;
        else if (start && !end && record.kind != MSG_RECORD::DEBUG)
            end = m_cable.stats().tck;
    }
    uint64_t start = 0, end = 0;

private:
    sim::Cable& m_cable;
};

struct SpeedRun {
    bool ok = false;
    uint64_t us = 0, exchange_tck = 0;
};

SpeedRun engage_speed_bench(const char* talvi, const std::vector<uint8_t>& image, bool speed)
{
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable& cable = bench->add_cable("Bench Cable [SIM-1]");
    cable.define_parameter("JtagClock", unsigned(kClockHz));
    cable.define_parameter("JtagClockAutoAdjust", 0);
    farnowtest::ImageFolder folder;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    const farnowtest::TalviSpeedDevice d =
        farnowtest::add_talvi_speed(cable, elements, chain, kWork, image, folder.path(), kMemories, kDepth, talvi);
    if (!speed)
        std::remove(d.image_path.c_str());
    sim::Tap& torvil = cable.add_device(tapx_sim_part_desc("TORVIL240"));
    torvil.attach(std::make_shared<sim::TorvilDevice>(torvil.desc()));
    elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device("TORVIL240", nullptr)));
    elements.back()->set_operation_mask(0);
    elements.back()->set_tap_position(1);
    chain.push_back(elements.back().get());

    ExchangeSink sink(cable);
    msg_set_sink(&sink);
    cfg_set_value("pgm_debug_level", "2");
    tapx_sim_use_bench(bench);
    SpeedRun run;
    {
        PGME_PROGRAMMER programmer;
        programmer.set_hardware(cable.persistent_id());
        const uint64_t t0 = cable.now_us();
        unsigned result = 0;
        run.ok = programmer.engage(PGM_MODE_JTAG, &chain, false, &result) && (!speed || d.core->completed() > 0);
        run.us = cable.now_us() - t0;
    }
    run.exchange_tck = sink.end > sink.start ? sink.end - sink.start : 0;
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
    cfg_reset();
    return run;
}

void BM_farnow_speedmode(benchmark::State& state, const char* talvi)
{
    const std::vector<uint8_t> image = farnowtest::random_image(11, talvi);
    SpeedRun speed, page;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        speed = engage_speed_bench(talvi, image, true);
        state.SetIterationTime(seconds_since(t0));
        page = engage_speed_bench(talvi, image, false);
        if (!speed.ok || !page.ok || speed.exchange_tck == 0) {
            state.SkipWithError("engage failed");
            break;
        }
    }
    state.counters["tck_vs_part"] = double(speed.exchange_tck) / speed_part_tck(uint32_t(image.size()));
    state.counters["time_vs_page"] = page.us ? double(speed.us) / double(page.us) : 0;
    state.counters["speed_s"] = double(speed.us) / 1e6;
    state.counters["page_s"] = double(page.us) / 1e6;
}

BENCHMARK_CAPTURE(BM_farnow_speedmode, talvi10, "TALVI10")
    ->Name("farnow_speedmode")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_farnow_speedmode, talvi40, "TALVI40")
    ->Name("farnow_speedmode_talvi40")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
