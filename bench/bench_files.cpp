// File-report throughput: the text form of a report tree.
//
// Counters:
//   keys_per_second  report keys rendered per second of wall time
//   vs_append        rendering time over the time of appending the same key
//                    and value texts to one std::string, measured in the
//                    same run (goal: at most 3)
#include "pgmtcl_file_parser.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

constexpr int kGroups = 10000;
constexpr int kKeysPerGroup = 100;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Hands out one fixed report, as a reader would build it.
class FIXED_REPORT_PARSER : public PGMTCL_FILE_PARSER {
public:
    FIXED_REPORT_PARSER() : PGMTCL_FILE_PARSER(FIO_PATH("bench.rbf"), nullptr)
    {
        m_report.emplace_back("Bitstream #0", PGMTCL_FILE_INFO_GROUPS());
        PGMTCL_FILE_INFO_GROUPS& groups = m_report.back().second;
        groups.reserve(kGroups);
        for (int g = 0; g < kGroups; ++g) {
            groups.emplace_back("Section group " + std::to_string(g), PGMTCL_FILE_INFO_KEYS());
            PGMTCL_FILE_INFO_KEYS& keys = groups.back().second;
            keys.reserve(kKeysPerGroup);
            for (int k = 0; k < kKeysPerGroup; ++k)
                keys.emplace_back("Setting number " + std::to_string(k), dword_to_hex_string(unsigned(g * k)));
        }
    }
    using PGMTCL_FILE_PARSER::get_file_info;
    // Hands over the copy made by prepare(), so that the timed call measures
    // the rendering and not the building of the tree.
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override
    {
        report.swap(m_pending);
        return true;
    }
    void prepare() { m_pending = m_report; }
    const PGMTCL_FILE_INFO_REPORT& report() const { return m_report; }

private:
    PGMTCL_FILE_INFO_REPORT m_report;
    PGMTCL_FILE_INFO_REPORT m_pending;
};

void BM_RenderReport(benchmark::State& state)
{
    FIXED_REPORT_PARSER parser;
    double render_seconds = 0;
    double append_seconds = 0;
    size_t text_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        parser.prepare();
        state.ResumeTiming();
        std::string text;
        auto t0 = std::chrono::steady_clock::now();
        parser.get_file_info(text);
        render_seconds += seconds_since(t0);
        text_bytes = text.size();
        benchmark::DoNotOptimize(text.data());

        std::string plain;
        t0 = std::chrono::steady_clock::now();
        for (const auto& section : parser.report())
            for (const auto& group : section.second)
                for (const auto& [key, value] : group.second) {
                    plain += key;
                    plain += value;
                }
        append_seconds += seconds_since(t0);
        benchmark::DoNotOptimize(plain.data());
    }
    const double keys = double(kGroups) * kKeysPerGroup * double(state.iterations());
    state.counters["keys_per_second"] = keys / render_seconds;
    state.counters["vs_append"] = render_seconds / append_seconds;
    state.counters["text_bytes"] = double(text_bytes);
}
BENCHMARK(BM_RenderReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
