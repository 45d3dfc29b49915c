// Active-serial benchmarks: a 16-MB serial flash (256-byte pages) on the
// cable's active-serial port and a 16-MB image without blank pages. Each
// active-serial command is one round trip; a status poll is one command
// that the cable repeats by itself.
//
// BM_asc_program/F: program of the whole image, F = 1 on a `flag_status`
// part. Counters:
//   commands_per_kib             active-serial commands per KiB of image
//   serial_bits_per_payload_bit  bits of the write enables and page programs
//                                per image bit
//   poll_bits_per_payload_bit    bits of the status polls (first reads and
//                                the cable's repeats) and flag-status reads
// Goals: at most 12 commands per KiB (write enable, page program and one
// poll per page; 16 on flag-status parts), at most 1.02 bits per bit.
//
// BM_asc_read/K: K = 0 examine, 1 blank check, 2 verify of the whole flash.
// Counters commands_per_kib and serial_bits_per_payload_bit (every command).
// Goals: at most 0.5 commands per KiB (2048-byte reads), at most 1.003 bits
// per bit.
#include "pgm_chain_element.h"
#include "pgm_common.h"
#include "pgm_device_index.h"
#include "pgme_asc_algorithm.h"
#include "pgme_engine.h"
#include "pgmio_bitfield.h"
#include "sim_bench.h"
#include "sim_cable.h"
#include "sim_fpga.h"
#include "sim_spi_flash.h"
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

constexpr uint64_t FLASH_BYTES = 16u << 20;

unsigned char reversed(unsigned char b) { return PGM_COMMON::reverse_byte(b); }

struct AscBench {
    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    std::shared_ptr<sim::ActiveSerialFlash> port;
    std::unique_ptr<PGM_CHAIN_ELEMENT> element;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    std::vector<unsigned char> image;
    PGME_PROGRAMMER programmer;
    QuietSink sink;

    // LORIXS128, or the flag-status part KESTREL128Q.
    explicit AscBench(bool flag_status, unsigned op)
    {
        msg_set_sink(&sink);
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Bench Cable [SIM-1]");
        cable->define_parameter("JtagClock", 24000000);
        sim::SpiFlashPart part;
        part.name = flag_status ? "KESTREL128Q" : "LORIXS128";
        part.manufacturer = flag_status ? 0x5C : 0x6E;
        part.memory_type = flag_status ? 0xBB : 0x20;
        part.capacity = 0x18;
        part.silicon_id = flag_status ? 0 : 24;
        part.size_bytes = FLASH_BYTES;
        part.flag_status = flag_status;
        port = sim::ActiveSerialFlash::plug(*cable, std::make_shared<sim::SpiFlash>(part));
        element = std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part.name.c_str(), nullptr));
        element->set_operation_mask(op);
        chain.push_back(element.get());
        image = sim::example_bitstream(FLASH_BYTES, 4);
        auto* bits = new PGMIO_BITFIELD("image", 0);
        bits->set_data(image.data(), unsigned(FLASH_BYTES * 8));
        element->set_bitfield(bits);
        tapx_sim_use_bench(bench);
        programmer.set_hardware(cable->persistent_id());
    }
    ~AscBench()
    {
        tapx_sim_use_bench(nullptr);
        msg_set_sink(nullptr);
    }

    void fill_with_image()
    {
        std::vector<uint8_t>& m = port->flash().memory();
        for (size_t i = 0; i < m.size(); ++i)
            m[i] = reversed(image[i]);
    }
};

void BM_asc_program(benchmark::State& state)
{
    const bool flag_status = state.range(0) != 0;
    AscBench ab(flag_status, PGM_OP_PROGRAM);
    uint64_t commands = 0, data_bits = 0, poll_bits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::fill(ab.port->flash().memory().begin(), ab.port->flash().memory().end(), 0xFF);
        PGME_ASC_ALGORITHM asc(&ab.programmer, &ab.chain, ab.programmer.get_chain_id());
        if (!asc.init()) {
            state.SkipWithError("init failed");
            break;
        }
        ab.port->clear_log();
        const sim::CableStats before = ab.cable->stats();
        state.ResumeTiming();
        const bool ok = asc.program();
        state.PauseTiming();
        const sim::CableStats& after = ab.cable->stats();
        commands += after.active_serial_commands - before.active_serial_commands;
        // The flash's log holds every try of the cable's polls.
        for (const sim::ActiveSerialFlash::COMMAND& c : ab.port->log())
            (c.opcode == 0x05 || c.opcode == 0x70 ? poll_bits : data_bits) += c.out_bits + c.in_bits;
        asc.end();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("program failed");
            break;
        }
    }
    const double n = double(state.iterations());
    const double payload_bits = double(FLASH_BYTES * 8) * n;
    state.counters["commands_per_kib"] = double(commands) / (double(FLASH_BYTES / 1024) * n);
    state.counters["serial_bits_per_payload_bit"] = double(data_bits) / payload_bits;
    state.counters["poll_bits_per_payload_bit"] = double(poll_bits) / payload_bits;
}

BENCHMARK(BM_asc_program)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_asc_read(benchmark::State& state)
{
    const unsigned kind = unsigned(state.range(0));
    static const unsigned OPS[] = {PGM_OP_EXAMINE, PGM_OP_BLANK_CHECK, PGM_OP_VERIFY};
    AscBench ab(false, OPS[kind]);
    if (kind == 2)
        ab.fill_with_image();
    uint64_t commands = 0, bits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PGME_ASC_ALGORITHM asc(&ab.programmer, &ab.chain, ab.programmer.get_chain_id());
        if (!asc.init()) {
            state.SkipWithError("init failed");
            break;
        }
        const sim::CableStats before = ab.cable->stats();
        state.ResumeTiming();
        const bool ok = kind == 0 ? asc.exam() : kind == 1 ? asc.blank_check() : asc.verify();
        state.PauseTiming();
        commands += ab.cable->stats().active_serial_commands - before.active_serial_commands;
        bits += ab.cable->stats().active_serial_bits - before.active_serial_bits;
        asc.end();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("read failed");
            break;
        }
    }
    const double n = double(state.iterations());
    state.counters["commands_per_kib"] = double(commands) / (double(FLASH_BYTES / 1024) * n);
    state.counters["serial_bits_per_payload_bit"] = double(bits) / (double(FLASH_BYTES * 8) * n);
}

BENCHMARK(BM_asc_read)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
