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
//                              operations (replayed, TDI included, on a
//                              twin bench) over the time of init and
//                              end
//   inits_per_second
//
// BM_pfl_program/M and the verify and examine benchmarks: 16 MiB of random
// data in one partition at 0 of a 16-bit flash of 64-KiB blocks whose busy
// times are 0, so the host's own sequence is measured. M 0: state machine,
// 64-byte buffer (a 128-Mbit flash); M 1: host-driven, 512-byte buffer with
// the check-status flag (a 256-Mbit flash). Counters:
//   tck_per_payload_bit        TCK of the operation per data bit
//   flushes_per_kib            host packets per KiB of data
//   sim_share                  time the simulator needs for the operation's
//                              own scans over the operation's time:
//                              init to end is traced with its TDI and
//                              replayed on a twin bench whose flash holds
//                              what the bench's does, and the operation's
//                              part of the replay is timed (the twin must
//                              end as the bench does: CRC runs, flash bytes)
//   payload_bytes_per_second
// Goals: state machine at most 1.76 TCK per bit and 0.016 flushes per KiB
// (one per block); host-driven at most 1.57 and 0.032; block-CRC verify at
// most 0.28 and 1.0; read-back verify and examine at most 1.51 and 0.125;
// sim_share at most 0.5.
#include "bench_engage.h"
#include "hub_api.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "pgme_pfl_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_bench.h"
#include "sim_cfi_flash.h"
#include "sim_hub.h"
#include "sim_pfl_node.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr unsigned kQueryBytes = 576;
constexpr unsigned kReadBits = 17;

class QuietSink : public MSG_SINK {
public:
    // PFL_BENCH_SHOW set: errors go to stderr, to see why a run failed.
    void take(const MSG_RECORD& r) override
    {
        if (std::getenv("PFL_BENCH_SHOW") && (r.kind == MSG_RECORD::ERROR || r.kind == MSG_RECORD::INTERNAL_ERROR))
            std::fprintf(stderr, "%s\n", r.text.c_str());
    }
};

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

    StepMeter meter(state);
    uint64_t init_flushes = 0, query_tck = 0;
    cable->set_trace(true, true);
    for (auto _ : state) {
        cable->clear_trace();
        PGME_JTAG_CHAIN shifter(chain);
        PGME_PFL_ALGORITHM pfl(&programmer, &shifter, hw.chain, cable->persistent_id(), false);
        const uint64_t before = cable->stats().flushes;
        bool ok = false;
        uint64_t after_init = 0;
        meter.timed([&] {
            ok = pfl.init(0);
            after_init = cable->stats().flushes;
            pfl.end(0);
        });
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
                if (reads >= kQueryBytes / 2)
                    query_tck += tck;
                tck = 0;
                reads = 0;
                continue;
            }
            tck += tck_of(t);
            reads += t.op == sim::TraceOp::ShiftDR && t.count == kReadBits;
        }
        meter.replayed(*twin, *cable);
    }
    const double n = meter.iterations();
    state.counters["node_flushes_per_init"] = double(init_flushes) / n - double(discovery_flushes);
    state.counters["query_tck_per_payload_bit"] = double(query_tck) / n / (kQueryBytes * 8.0);
    meter.set_sim_share();
    state.counters["inits_per_second"] = meter.wall() > 0 ? n / meter.wall() : 0;
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
}

BENCHMARK(BM_pfl_init_end)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1000);

constexpr uint64_t kImageBytes = uint64_t(16) << 20;

// The bench of the image benchmarks: the loader (M 0: 128 Mbit, 64-byte
// buffer; M 1: 256 Mbit, 512-byte buffer) and its flash.
std::shared_ptr<sim::Bench> make_image_bench(bool big_buffer, sim::Cable** cable_out,
                                             std::shared_ptr<sim::PflLoaderNode>* node_out,
                                             std::shared_ptr<sim::CfiFlash>* chip_out)
{
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable* cable = &bench->add_cable("Bench Cable [SIM-1]");
    cable->define_parameter("JtagClock", 8000000);
    auto node = std::make_shared<sim::PflLoaderNode>(8, sim::PflLoaderNode::BUS_16, big_buffer ? 24 : 23);
    node->clock_us = [] { return gen_clock_now_us(); };
    sim::CfiParams p;
    p.manufacturer = 0x89;
    p.device = big_buffer ? 0x891C : 0x8818;
    p.size_exponent = big_buffer ? 25 : 24;
    p.buffer_exponent = big_buffer ? 9 : 6;
    p.regions = {{uint32_t(big_buffer ? 512 : 256), 64 * 1024}};
    auto chip = std::make_shared<sim::CfiFlash>(p);
    node->add_flash(chip);
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(node);
    cable->add_device(tapx_sim_part_desc("vr2k15")).attach(hub);
    *cable_out = cable;
    *node_out = node;
    *chip_out = chip;
    return bench;
}

// A loader with one flash holding (or to hold) 16 MiB of random data, and
// its twin.
struct ImageBench {
    explicit ImageBench(bool big_buffer)
    {
        bench = make_image_bench(big_buffer, &cable, &node, &chip);
        twin_bench = make_image_bench(big_buffer, &twin, &twin_node, &twin_chip);
        image.resize(kImageBytes);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (uint8_t& b : image) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = uint8_t(x);
        }
        element = std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr));
        element->set_pfl(true);
        const char* record = big_buffer ? "CFI_256Mb" : "CFI_128Mb";
        element->add_sec_device(PGM_DEVICE_INDEX::lookup_device(record, nullptr));
        // The file covers the whole flash; beyond the data it is blank.
        std::vector<uint8_t> file(size_t(chip->size_bytes()), 0xFF);
        std::copy(image.begin(), image.end(), file.begin());
        auto* bits = new PGMIO_BITFIELD("flash.pof", 0);
        bits->set_sec_data(0, file.data(), unsigned(file.size() * 8));
        element->set_bitfield(bits);
        element->add_child(PGM_POF_BLOCK_PARTITION, record, 0, 0, true);
        const unsigned child = element->add_child(PGM_POF_BLOCK_PARTITION, "page_0",
                                                  PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_EXAMINE, 0, true);
        element->set_child_range(child, 0, kImageBytes);
        chain = {element.get()};
        tapx_sim_use_bench(bench);
        programmer.set_hardware(cable->persistent_id());
        tapx_find_hardware(cable->persistent_id(), &hw, 0);
    }
    ~ImageBench() { tapx_sim_use_bench(nullptr); }
    void load_flash()
    {
        chip->set_bytes(0, image);
        twin_chip->set_bytes(0, image);
    }
    // The twin went through the same scans: as many CRC runs, and the
    // image's last byte the same.
    bool twin_follows() const
    {
        return twin_node->crc_runs() == node->crc_runs() &&
               twin_chip->byte_at(kImageBytes - 1) == chip->byte_at(kImageBytes - 1);
    }

    std::shared_ptr<sim::Bench> bench, twin_bench;
    sim::Cable* cable = nullptr;
    sim::Cable* twin = nullptr;
    std::shared_ptr<sim::PflLoaderNode> node, twin_node;
    std::shared_ptr<sim::CfiFlash> chip, twin_chip;
    std::vector<uint8_t> image;
    std::unique_ptr<PGM_CHAIN_ELEMENT> element;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGME_PROGRAMMER programmer;
    TAPX_HARDWARE hw{};
};

enum class Op { PROGRAM, VERIFY_CRC, VERIFY_READ_BACK, EXAMINE };

void run_image_op(benchmark::State& state, Op op, bool big_buffer)
{
    QuietSink sink;
    msg_set_sink(&sink);
    cfg_set_user_ini_int_value(97, op == Op::VERIFY_CRC ? 0x100 : 0, false);
    ImageBench ib(big_buffer);
    if (op != Op::PROGRAM)
        ib.load_flash();
    StepMeter meter(state);
    for (auto _ : state) {
        // Init to end is traced with its TDI so that the twin's models
        // follow it; only the operation is timed.
        ib.cable->clear_trace();
        ib.cable->set_trace(true, true);
        PGME_JTAG_CHAIN shifter(ib.chain);
        PGME_PFL_ALGORITHM pfl(&ib.programmer, &shifter, ib.hw.chain, ib.cable->persistent_id(), false);
        if (!pfl.init(0)) {
            state.SkipWithError("init failed");
            break;
        }
        const size_t op_first = ib.cable->trace().size();
        const sim::CableStats before = ib.cable->stats();
        unsigned result = 0;
        meter.timed([&] {
            switch (op) {
            case Op::PROGRAM:
                result = pfl.program(0, true);
                break;
            case Op::VERIFY_CRC:
            case Op::VERIFY_READ_BACK:
                result = pfl.verify(0, true);
                break;
            case Op::EXAMINE:
                result = pfl.exam(0);
                break;
            }
        });
        meter.count(before, ib.cable->stats());
        const size_t op_last = ib.cable->trace().size();
        pfl.end(0);
        ib.cable->set_trace(false);
        if (result == 0 || (op == Op::PROGRAM && ib.chip->byte_at(kImageBytes - 1) != ib.image.back())) {
            state.SkipWithError("operation failed");
            break;
        }
        meter.replayed(*ib.twin, *ib.cable, op_first, op_last);
        ib.cable->clear_trace();
        if (!ib.twin_follows()) {
            state.SkipWithError("the replay left the twin's flash apart");
            break;
        }
    }
    meter.set_counters(double(kImageBytes));
    cfg_set_user_ini_int_value(97, 0, false);
    msg_set_sink(nullptr);
}

void BM_pfl_program(benchmark::State& state) { run_image_op(state, Op::PROGRAM, state.range(0) == 1); }
void BM_pfl_verify_crc(benchmark::State& state) { run_image_op(state, Op::VERIFY_CRC, false); }
void BM_pfl_verify_read_back(benchmark::State& state) { run_image_op(state, Op::VERIFY_READ_BACK, false); }
void BM_pfl_examine(benchmark::State& state) { run_image_op(state, Op::EXAMINE, false); }

BENCHMARK(BM_pfl_program)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_pfl_verify_crc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_pfl_verify_read_back)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_pfl_examine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
