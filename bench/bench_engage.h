// The measuring loop of the flash-loader benchmarks. Each iteration runs one
// step of the engine on a simulated bench (a whole engage, or one step of an
// algorithm object), times it on the wall clock, takes the cable's TCK and
// host packets over the part of it that counts, and times the simulator
// alone on the same cable work; the counters come out per payload:
//   tck_per_payload_bit       TCK per payload bit
//   flushes_per_kib           host packets per KiB of payload
//   sim_share                 the simulator's own time over the step's (the
//                             median over the iterations; both by the
//                             thread's CPU time, which a loaded machine's
//                             other work does not inflate)
//   payload_bytes_per_second  payload bytes over the wall time
#pragma once

#include "bench_clock.h"
#include "bench_replay.h"
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "sim_bench.h"
#include "sim_cable.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What a benchmark adds up over its iterations.
class StepMeter {
public:
    explicit StepMeter(benchmark::State& state) : m_state(state) {}

    // Runs the measured step; its wall time is the iteration's time.
    template <class STEP>
    void timed(STEP&& step)
    {
        const double c0 = thread_seconds();
        const double s = time_of(step);
        m_last_cpu = thread_seconds() - c0;
        m_wall += s;
        m_state.SetIterationTime(s);
    }
    // The cable's work of the step, between two readings of its counters.
    void count(const sim::CableStats& start, const sim::CableStats& end)
    {
        m_tck += end.tck - start.tck;
        m_flushes += end.flushes - start.flushes;
    }
    // Runs the simulator alone on the step's cable work.
    template <class WORK>
    void simulator(WORK&& work)
    {
        const double c0 = thread_seconds();
        work();
        const double s = thread_seconds() - c0;
        if (m_last_cpu > 0)
            m_shares.push_back(s / m_last_cpu);
    }
    // The same with the trace of `source` replayed on an idle twin cable.
    void replayed(sim::Cable& twin, const sim::Cable& source)
    {
        simulator([&] { replay(twin, source); });
    }
    // The whole trace of `source` replayed on `twin`, entries [first, last)
    // (the step's) timed.
    void replayed(sim::Cable& twin, const sim::Cable& source, size_t first, size_t last)
    {
        const std::vector<sim::TraceEntry>& trace = source.trace();
        const std::vector<uint8_t>& tdi = source.trace_tdi();
        replay(twin, trace, tdi, 0, first);
        simulator([&] { replay(twin, trace, tdi, first, last); });
        replay(twin, trace, tdi, last, trace.size());
    }

    benchmark::State& state() { return m_state; }
    double iterations() const { return double(m_state.iterations()); }
    uint64_t tck() const { return m_tck; }
    // The median of the iterations' simulator shares (0 when none was timed).
    double share() const { return median(m_shares); }
    void set_sim_share() { m_state.counters["sim_share"] = share(); }
    double wall() const { return m_wall; }
    // TCK per payload bit and host packets per KiB for `payload_bytes` per
    // iteration.
    void set_transfer_counters(double payload_bytes)
    {
        const double n = iterations();
        m_state.counters["tck_per_payload_bit"] = double(m_tck) / n / (payload_bytes * 8);
        m_state.counters["flushes_per_kib"] = double(m_flushes) / n / (payload_bytes / 1024);
    }
    // The four counters of the header for `payload_bytes` per iteration.
    void set_counters(double payload_bytes)
    {
        set_transfer_counters(payload_bytes);
        set_sim_share();
        m_state.counters["payload_bytes_per_second"] = m_wall > 0 ? payload_bytes * iterations() / m_wall : 0;
    }

private:
    template <class F>
    static double time_of(F& f)
    {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return seconds_since(t0);
    }

    benchmark::State& m_state;
    double m_wall = 0, m_last_cpu = 0;
    std::vector<double> m_shares;
    uint64_t m_tck = 0, m_flushes = 0;
};

// Swallows the messages and notes the cable's counters when the measured
// step of an engage starts and ends, as told by the first message for which
// `starts` holds and then the first for which `ends` does.
class StepSink : public MSG_SINK {
public:
    using MATCH = bool (*)(const std::string& text);
    StepSink(MATCH starts, MATCH ends) : m_starts(starts), m_ends(ends) {}

    sim::Cable* cable = nullptr;
    bool started = false;
    bool ended = false;
    sim::CableStats at_start, at_end;
    void take(const MSG_RECORD& r) override
    {
        if (!cable || ended)
            return;
        if (started && m_ends(r.text)) {
            ended = true;
            at_end = cable->stats();
        }
        if (!started && m_starts(r.text)) {
            started = true;
            at_start = cable->stats();
        }
    }

private:
    MATCH m_starts, m_ends;
};

// The test image of the loader benchmarks: a byte pattern that no page or
// block repeats.
inline std::vector<uint8_t> loader_image(size_t bytes)
{
    std::vector<uint8_t> image(bytes);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 13 + (i >> 9));
    return image;
}

// A loader FPGA's element: the loader request `request`, and one child of
// operation `mask` with `image` on the flash of record `flash`.
inline void set_up_loader_element(PGM_CHAIN_ELEMENT& element, void (PGM_CHAIN_ELEMENT::*request)(bool),
                                  const char* flash, unsigned mask, const std::vector<uint8_t>& image)
{
    (element.*request)(true);
    element.add_sec_device(PGM_DEVICE_INDEX::lookup_device(flash, nullptr));
    const unsigned child = element.add_child(PGM_POF_BLOCK_PARTITION, flash, mask, 0, true);
    element.set_child_range(child, 0, image.size());
    element.init_sec_bitfield(image.data(), unsigned(image.size() * 8), 0);
}

// One engage per iteration of a loader FPGA ("vr2k15", with the loader
// request `request`) whose flash record `flash` gets `image` as one child
// of operation `mask`, on `cable` of `bench`; the sink (already installed
// and watching `cable`) bounds the measured step, which must have ended
// when `must_end` is set (else it runs to the end of the engage). The trace
// of each engage is replayed on `twin`. The meter's figures are for the
// caller's counters.
inline void run_loader_engages(StepMeter& meter, const std::shared_ptr<sim::Bench>& bench, sim::Cable& cable,
                               sim::Cable& twin, StepSink& sink, void (PGM_CHAIN_ELEMENT::*request)(bool),
                               const char* flash, unsigned mask, const std::vector<uint8_t>& image, bool must_end)
{
    benchmark::State& state = meter.state();
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    programmer.set_hardware(cable.persistent_id());

    cable.set_trace(true, true);
    for (auto _ : state) {
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr));
        set_up_loader_element(element, request, flash, mask, image);
        std::vector<PGM_CHAIN_ELEMENT*> chain = {&element};
        cable.clear_trace();
        sink.started = sink.ended = false;
        bool ok = false;
        meter.timed([&] {
            unsigned result = 0;
            ok = programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
        });
        if (!ok || !(must_end ? sink.ended : sink.started)) {
            state.SkipWithError("engage failed");
            break;
        }
        meter.count(sink.at_start, sink.ended ? sink.at_end : cable.stats());
        meter.replayed(twin, cable);
    }
    tapx_sim_use_bench(nullptr);
}
