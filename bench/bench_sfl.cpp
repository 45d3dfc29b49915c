// Serial-flash-loader benchmarks on a three-device chain whose middle FPGA
// (IR 10, between bypassing devices of IR 8 and 6: a chain IR of 24 bits,
// so an IR scan costs 30 TCK from Run-Test/Idle back to it) runs a loader (a hub of two nodes,
// the loader second, 12-bit node IR) with one serial flash known by its
// 8-bit silicon id.
//
// BM_sfl_init_v1_loader: init of a version-1 loader, then end. Counters (per
// init):
//   flushes  host packets sent to the cable by init
//   tck      TCK cycles of init
// The sequence needs about 7 round trips at best: the hub API's open 2, the
// chain check 1, the hub word and then all node words 2, the grant 1, the
// id push 1 (a word's nibble scans share one flush). Goal: at most 10.
//
// Throughput benchmarks, counters:
//   tck_per_payload_bit  TCK cycles of the operation per image bit
//   flushes_per_kib      host packets per KiB of image
//   vs_raw_shift         time (thread CPU) over the simulator's own shifts of the
//                        same scans, the median of three iterations (goal:
//                        at most 3). Each iteration's whole exchange, init
//                        to end, is traced with its TDI and replayed on a
//                        twin of the chain and its models, and the
//                        operation's part of the replay is timed; the twin
//                        must end as the bench does (page reads, CRC
//                        fetches, refusals, flash contents)
// BM_sfl_program/V: program of a 2-MB image without blank pages on a loader
// of version V (0 legacy, 1 enhanced), static wait. Goals: version 1 at
// most 2.22 TCK per bit (each page shifted twice), legacy at most 1.34;
// both at most 4 flushes per KiB.
// BM_sfl_speed_program: version 2, sector form, static wait, a 16-MB image
// without blank pages (page 256 bytes). A page costs its 2107-TCK scan and
// two node-instruction loads of 81 TCK: at most 1.11 TCK per bit; nothing
// is read per page: at most 0.02 flushes per KiB.
// BM_sfl_speed_verify/C: verify of the same flash holding the image, by CRC
// over the whole chip (C = 1; one fetch per 512 pages: at most 1.04 TCK per
// bit and 0.01 flushes per KiB) or byte by byte (C = 0; one capture per
// page: at most 1.04 TCK per bit and 4 flushes per KiB).
#include "bench_engage.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgm_jtag_info.h"
#include "pgme_engine.h"
#include "pgme_sfl_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_bench.h"
#include "sim_fpga.h"
#include "sim_hub.h"
#include "sim_sfl_node.h"
#include "sim_spi_flash.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

struct SflBench {
    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    // The same chain and models on a cable of their own, where the
    // operation's scans are replayed: the simulator's own cost of them.
    std::shared_ptr<sim::Bench> twin_bench;
    sim::Cable* twin = nullptr;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGME_PROGRAMMER programmer;
    QuietSink sink;
    std::shared_ptr<sim::SflLoaderNode> loader, twin_loader;
    std::vector<unsigned char> image_bytes;

    // Both flashes hold the image as programming leaves it (bytes
    // bit-reversed).
    void fill_flash()
    {
        for (sim::SflLoaderNode* node : {loader.get(), twin_loader.get()}) {
            std::vector<uint8_t>& m = node->flash(0).memory();
            for (size_t a = 0; a < m.size() && a < image_bytes.size(); ++a)
                m[a] = PGME_SFL_ALGORITHM::reverse_byte(image_bytes[a]);
        }
    }
    // The twin went through the same scans: its loader read as many pages
    // and fetched as many CRC batches, refused nothing the bench's did not,
    // and its flash holds what the bench's does.
    bool twin_follows() const
    {
        return twin_loader->page_reads() == loader->page_reads() &&
               twin_loader->crc_fetches() == loader->crc_fetches() &&
               twin_loader->protocol_errors() == loader->protocol_errors() &&
               twin_loader->flash(0).memory() == loader->flash(0).memory();
    }

    // A neighbour TAP of the loader's FPGA that only bypasses: IR 8 or 6
    // (by the name's last digit), known to the device index by its IDCODE.
    static sim::DeviceDesc neighbour(const char* name)
    {
        sim::DeviceDesc desc;
        desc.name = name;
        desc.ir_length = name[std::strlen(name) - 1] == '8' ? 8 : 6;
        desc.idcode = 0x0F0000DD | (desc.ir_length << 12);
        desc.opcodes["IDCODE"] = 1;
        return desc;
    }

    // The loader's hub on the FPGA's TAP: a scratch node, then the loader
    // with its one flash.
    static std::shared_ptr<sim::SflLoaderNode> attach_loader(sim::Tap& tap, unsigned version, bool big)
    {
        sim::SpiFlashPart flash;
        flash.name = big ? "LORIXS128" : "LORIXS16";
        flash.manufacturer = 0x6E;
        flash.memory_type = 0x20;
        flash.capacity = big ? 0x18 : 0x15;
        flash.silicon_id = big ? 24 : 20;
        flash.size_bytes = big ? 16 << 20 : 2 << 20;
        auto node = std::make_shared<sim::SflLoaderNode>(version);
        node->add_flash(std::make_shared<sim::SpiFlash>(flash));
        auto hub = std::make_shared<sim::DebugHub>();
        hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 113, 1}, 6, 16));
        hub->add_node(node);
        tap.attach(hub);
        return node;
    }

    // The flash: LORIXS16 (2 MB) or LORIXS128 (16 MB).
    explicit SflBench(unsigned version = 1, bool image = false, bool big = false)
    {
        msg_set_sink(&sink);
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Bench Cable [SIM-1]");
        cable->define_parameter("JtagClock", 24000000);
        twin_bench = std::make_shared<sim::Bench>();
        twin = &twin_bench->add_cable("Twin Cable [SIM-2]");
        twin->define_parameter("JtagClock", 24000000);
        for (const char* part : {"SFL_BENCH_IR8", "vr1k05", "SFL_BENCH_IR6"}) {
            const bool loader_fpga = chain.size() == 1;
            const sim::DeviceDesc desc = loader_fpga ? tapx_sim_part_desc(part) : neighbour(part);
            if (!loader_fpga)
                PGM_DEVICE_INDEX::add_user_device(part, PGM_JTAG_INFO(desc.ir_length, desc.idcode, 0xFFFFFFFF, 0, 1, 0));
            sim::Tap& tap = cable->add_device(desc);
            sim::Tap& twin_tap = twin->add_device(desc);
            elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part, nullptr)));
            elements.back()->set_tap_position(unsigned(chain.size()));
            chain.push_back(elements.back().get());
            if (!loader_fpga)
                continue;
            loader = attach_loader(tap, version, big);
            twin_loader = attach_loader(twin_tap, version, big);
            PGM_CHAIN_ELEMENT& e = *elements.back();
            const PGM_DEVICE* part_device = PGM_DEVICE_INDEX::lookup_device(big ? "LORIXS128" : "LORIXS16", nullptr);
            e.set_sfl(true);
            e.add_sec_device(part_device);
            e.add_child(8, "flash.jic", PGM_OP_PROGRAM);
            auto* bits = new PGMIO_BITFIELD("Programmer", 0);
            std::vector<unsigned char> data(part_device->get_config_bits() / 8, 0xFF);
            if (image)
                data = sim::example_bitstream(data.size(), 2);
            bits->set_sec_data(0, data.data(), part_device->get_config_bits());
            image_bytes = data;
            e.set_bitfield(bits);
        }
        tapx_sim_use_bench(bench);
        programmer.set_hardware(cable->persistent_id());
    }
    ~SflBench()
    {
        tapx_sim_use_bench(nullptr);
        msg_set_sink(nullptr);
    }
};

void BM_sfl_init_v1_loader(benchmark::State& state)
{
    SflBench sb;
    TAPX_HARDWARE hw{};
    tapx_find_hardware(sb.cable->persistent_id(), &hw, 0);
    uint64_t tck = 0, flushes = 0;
    for (auto _ : state) {
        PGME_SFL_ALGORITHM sfl(&sb.programmer, &sb.chain, hw.chain, sb.cable->persistent_id());
        const sim::CableStats before = sb.cable->stats();
        const bool ok = sfl.init(0xFFFFFFFF);
        tck += sb.cable->stats().tck - before.tck;
        flushes += sb.cable->stats().flushes - before.flushes;
        sfl.end();
        if (!ok) {
            state.SkipWithError("init failed");
            break;
        }
    }
    const double n = double(state.iterations());
    state.counters["flushes"] = double(flushes) / n;
    state.counters["tck"] = double(tck) / n;
}

BENCHMARK(BM_sfl_init_v1_loader)->Unit(benchmark::kMicrosecond);

// Runs `op` (true on success) between init and end of each iteration and
// sets the throughput counters for `payload_bits` image bits.
template <class OP> void run_measured(benchmark::State& state, SflBench& sb, uint64_t payload_bits, OP op)
{
    TAPX_HARDWARE hw{};
    tapx_find_hardware(sb.cable->persistent_id(), &hw, 0);
    StepMeter meter(state);
    for (auto _ : state) {
        // The whole exchange, init and end included, is traced with its TDI
        // so that the twin's models follow it; only the operation is timed.
        sb.cable->clear_trace();
        sb.cable->set_trace(true, true);
        PGME_SFL_ALGORITHM sfl(&sb.programmer, &sb.chain, hw.chain, sb.cable->persistent_id());
        if (!sfl.init(0xFFFFFFFF)) {
            state.SkipWithError("init failed");
            break;
        }
        const size_t op_first = sb.cable->trace().size();
        const sim::CableStats before = sb.cable->stats();
        bool ok = false;
        meter.timed([&] { ok = op(sfl); });
        meter.count(before, sb.cable->stats());
        const size_t op_last = sb.cable->trace().size();
        sfl.end();
        sb.cable->set_trace(false);
        if (!ok) {
            state.SkipWithError("operation failed");
            break;
        }
        // The simulator alone on the same scans.
        meter.replayed(*sb.twin, *sb.cable, op_first, op_last);
        sb.cable->clear_trace();
        if (!sb.twin_follows()) {
            state.SkipWithError("the replay left the twin's flash apart");
            break;
        }
    }
    meter.set_transfer_counters(double(payload_bits / 8));
    // The step's time over the simulator's: the median iteration's.
    const double share = meter.share();
    if (share > 0)
        state.counters["vs_raw_shift"] = 1 / share;
    else
        state.SkipWithError("no replay was timed");
}

void BM_sfl_program(benchmark::State& state)
{
    SflBench sb(unsigned(state.range(0)), true);
    run_measured(state, sb, uint64_t(2) << 23,
                 [](PGME_SFL_ALGORITHM& sfl) { return sfl.program(0xFFFFFFFF) == 1; });
}

BENCHMARK(BM_sfl_program)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_sfl_speed_program(benchmark::State& state)
{
    SflBench sb(2, true, true);
    run_measured(state, sb, uint64_t(16) << 23,
                 [](PGME_SFL_ALGORITHM& sfl) { return sfl.program(0xFFFFFFFF) == 1; });
}

BENCHMARK(BM_sfl_speed_program)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_sfl_speed_verify(benchmark::State& state)
{
    const bool crc = state.range(0) != 0;
    SflBench sb(2, true, true);
    sb.fill_flash();
    cfg_set_user_ini_int_value(97, crc ? 0x100 : 0, false);
    cfg_set_value("perform_enhanced_asc_bulk_erase", crc ? "on" : "off");
    sb.elements[1]->set_child_operation_mask(0x02, 0);
    run_measured(state, sb, uint64_t(16) << 23,
                 [](PGME_SFL_ALGORITHM& sfl) { return sfl.verify(0xFFFFFFFF) == 1; });
    cfg_set_user_ini_int_value(97, 0, false);
    cfg_set_value("perform_enhanced_asc_bulk_erase", "off");
}

BENCHMARK(BM_sfl_speed_verify)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
