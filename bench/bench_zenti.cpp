// ZENTI programming, whole part: a ZENTI64 (stepping on by itself, 32 data
// lines of 1,283 bits) and a ZENTI128 (every line addressed, 18 data lines
// of 2,560 bits), each alone on a 24 MHz cable, erased, programmed with
// random data and read back.
//
// Counters (per run):
//   tck_vs_part       TCK of program over the part's own sequence: the read
//                     instruction, then per data line the data scan, the
//                     address scan with its select instruction and the pulse
//                     instruction, then the read-back (below, where only the
//                     first line is addressed); a scan costs its bits plus the TAP
//                     walk (5 TCK for DR, 6 for IR) and its idle clocks (1
//                     after a data scan, 16 after an instruction)
//   tck_per_read_bit  TCK of program_verify's read-back (run on its own
//                     after the programming run) per register bit read (the
//                     part's minimum is 1)
//   time_ratio        virtual time of the programming run (init, silicon
//                     id, erase, program with its read-back, end) over the
//                     part's own waits in it: its data sheet's erase time,
//                     its shortest pulse per pulse, 1 ms per address scan
//                     and 1 ms each for entering and leaving ISP
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "pgme_zenti_algorithm.h"
#include "sim_bench.h"
#include "sim_tap.h"
#include "sim_zenti.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double kClockHz = 24000000;
constexpr double kIr = 10;

class QuietSink : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

double ir_scan() { return kIr + 6 + 16; }
double dr_scan(double bits) { return bits + 5 + 1; }

void run(benchmark::State& state, const char* part)
{
    QuietSink sink;
    msg_set_sink(&sink);
    auto bench = std::make_shared<sim::Bench>();
    sim::Cable* cable = &bench->add_cable("Bench Cable [SIM-1]");
    cable->define_parameter("JtagClock", unsigned(kClockHz));
    sim::Tap& tap = cable->add_device(tapx_sim_part_desc(part));
    auto device = std::make_shared<sim::ZentiDevice>(tap.desc());
    tap.attach(device);
    PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device(part, nullptr));
    element.set_tap_position(0);
    element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    std::mt19937 gen(3);
    SOCKET_LAYOUT* layout = element.get_socket_layout();
    unsigned lines = 0;
    for (PGMIO_COLUMN& column : layout->columns)
        if (column.has_data()) {
            ++lines;
            for (uint32_t i = 0; i < column.size(); ++i)
                column.expected[i] = uint32_t(gen()) & column.blank_mask[i];
        }
    std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(cable->persistent_id());
    const double reg = device->register_bits();
    const double n_address = tap.desc().fact("zenti_address_bits");
    const uint64_t part_tprogram_us = uint64_t(tap.desc().fact("zenti_tprogram_us"));
    const uint64_t part_terase_us = uint64_t(tap.desc().fact("zenti_terase_us"));

    uint64_t program_tck = 0, read_tck = 0, total_us = 0, own_us = 0;
    for (auto _ : state) {
        PGME_JTAG_CHAIN shifter(chain);
        PGME_ZENTI_ALGORITHM zenti(&programmer, &shifter, programmer.get_chain_id());
        const uint64_t t0 = cable->now_us();
        device->clear_history();
        tap.set_recording(true);
        bool ok = zenti.init(0) && zenti.read_silicon_id(0) == 1 && zenti.erase(0);
        const uint64_t tck0 = cable->stats().tck;
        ok = ok && zenti.program(0) == 1;
        const uint64_t tck1 = cable->stats().tck;
        ok = ok && zenti.end(DEFAULT_STATE);
        const uint64_t run_us = cable->now_us() - t0;
        unsigned selects = 0;
        for (const sim::TapEvent& e : tap.events())
            if (e.kind == sim::TapEvent::Kind::DataScan && e.value == n_address)
                ++selects;
        tap.set_recording(false);
        const uint64_t pulses = device->pulses().size();
        // The extra read-back of a program-and-verify run, on its own.
        ok = ok && zenti.init(0) && zenti.read_silicon_id(0) == 1;
        const uint64_t tck2 = cable->stats().tck;
        ok = ok && zenti.program_verify(0);
        const uint64_t tck3 = cable->stats().tck;
        zenti.release_device_lock(0);
        if (!ok) {
            state.SkipWithError("ZENTI run failed");
            break;
        }
        program_tck += tck1 - tck0;
        read_tck += tck3 - tck2;
        total_us += run_us;
        own_us += part_terase_us + pulses * part_tprogram_us + selects * 1000ull + 2000;
    }
    tapx_sim_use_bench(nullptr);
    msg_set_sink(nullptr);
    const double n = double(state.iterations());
    // The read-back: the select of line 2 with its instruction, the read
    // instruction (twice: the first line's, and again at line 3), then one
    // data scan per line.
    const double readback = ir_scan() + dr_scan(n_address) + 2 * ir_scan() + lines * dr_scan(reg);
    // Programming names every line, whether or not the part steps on.
    const double per_line = dr_scan(reg) + dr_scan(n_address) + 2 * ir_scan();
    const double program_part = ir_scan() + lines * per_line + readback;
    state.counters["tck_vs_part"] = double(program_tck) / n / program_part;
    state.counters["tck_per_read_bit"] = double(read_tck) / n / (lines * reg);
    state.counters["time_ratio"] = double(total_us) / double(own_us);
}

void BM_zenti_ZENTI64(benchmark::State& state) { run(state, "ZENTI64"); }
void BM_zenti_ZENTI128(benchmark::State& state) { run(state, "ZENTI128"); }

BENCHMARK(BM_zenti_ZENTI64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_zenti_ZENTI128)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
