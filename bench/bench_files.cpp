// File-report throughput.
//
// BM_RenderReport, the text form of a report tree:
//   keys_per_second  report keys rendered per second of wall time
//   vs_append        rendering time over the time of appending the same key
//                    and value texts to one std::string, measured in the
//                    same run (goal: at most 3)
// BM_SectionedRbf/MB, the report of a sectioned bitstream of 4 KB-aligned
// sections (4,096 sections at 64 MB):
//   ns_per_byte      report time per file byte
//   vs_read          the report's bytes per second over those of one
//                    PGM_COMMON::pgm_open_input_bin_file read of the same
//                    file in the same run (goal: at least 0.33)
// BM_SofRecords/N, the report of a SOF whose options hold N IP records (each
// a placed tile) and N pins:
//   ns_per_record    report time per record (goal: within 1.5x between
//                    10,000 and 100,000)
//   vs_parse         the report's records per second over those of one
//                    protobuf parse of the same options in the same run
//                    (goal: at least 0.2)
// BM_FlashImage/MB/reversed, the report of an active-serial flash image
// (multiplier 2) with four main sections, a factory image and two
// application images of 16 KB sections, each a quarter of the image; reversed = 1 writes
// it bit-reversed:
//   ns_per_byte, vs_read as above (goals: vs_read at least 0.4, 0.3
//                    reversed; ns_per_byte at 64 and 256 MB within 1.5x)
//   rss_vs_file      the process's maximum resident memory over the file
//                    size (goal: at most 2.5)
// BM_JicImage/MB, the report of a JIC file whose generic-flash packet holds
// the flash image of BM_FlashImage:
//   vs_read          as above (goal: at least 0.33 at 256 MB)
// BM_PofPages/MB, the report of a POF file whose option-bit pages hold four
// sectioned bitstreams (16 KB sections) in packed units of 4 KB, the pages
// together MB megabytes:
//   vs_read          as above (goal: at least 0.25 at 64 MB)
// BM_FixtureReport/FILE, the text report of each RBF and RPD fixture the
// build writes, asked for as a client does (a reader from the factory, then
// the text): the time of one report, parser and file read included, and
//   text_bytes       the length of the text
#include "bench_clock.h"
#include "pgm_common.h"
#include "pgm_flash_image.h"
#include "pgm_packet_file.h"
#include "pgm_options.pb.h"
#include "pgm_rbf_writer.h"
#include "pgm_sof_writer.h"
#include "pgmtcl_file_parser.h"
#include "pgmtcl_mgr.h"
#include "sup_msg.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

constexpr int kGroups = 10000;
constexpr int kKeysPerGroup = 100;

size_t report_keys(const PGMTCL_FILE_INFO_REPORT& report)
{
    size_t keys = 0;
    for (const auto& section : report)
        for (const auto& group : section.second)
            keys += group.second.size();
    return keys;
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

// The time of one plain read of the whole file, the measure of vs_read.
double plain_read_seconds(const std::string& path)
{
    unsigned size = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    const double seconds = seconds_since(t0);
    benchmark::DoNotOptimize(bytes.get());
    return seconds;
}

// A sectioned bitstream of `megabytes` MB in sections of 16 KB, written once
// into the temporary folder.
std::string sectioned_rbf(int megabytes)
{
    const std::string path = "/tmp/pgm_bench_files_" + std::to_string(getpid()) + "_" + std::to_string(megabytes) + ".rbf";
    static const char* const NAMES[] = {"IO", "CORE", "PR", "HPS", "HPIO", "DCIO", "FBRC", "ASIC"};
    std::string description = "device sx20a\n";
    const int sections = megabytes * 64;
    for (int i = 0; i < sections; ++i) {
        description += std::string("section ") + NAMES[i % 8] + " 16384\n";
        description += "signature goskin\nchain fuse perm 1 2\nentry secp384r1 X Y 0x7 3\n";
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!pgm_write_rbf(description, bytes, error))
        return std::string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out ? path : std::string();
}

void BM_SectionedRbf(benchmark::State& state)
{
    const std::string path = sectioned_rbf(int(state.range(0)));
    if (path.empty()) {
        state.SkipWithError("cannot write the bitstream");
        return;
    }
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
    double report_seconds = 0;
    double read_seconds = 0;
    size_t keys = 0;
    for (auto _ : state) {
        PGMTCL_FILE_INFO_REPORT report;
        auto t0 = std::chrono::steady_clock::now();
        parser->get_file_info(report);
        report_seconds += seconds_since(t0);
        keys = report_keys(report);

        read_seconds += plain_read_seconds(path);
    }
    std::remove(path.c_str());
    const double file_bytes = double(state.range(0)) * 1024 * 1024 * double(state.iterations());
    state.counters["ns_per_byte"] = report_seconds * 1e9 / file_bytes;
    state.counters["vs_read"] = read_seconds / report_seconds;
    state.counters["keys"] = double(keys);
}
BENCHMARK(BM_SectionedRbf)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The options text and the file of a SOF with `records` tiles and pins.
std::string sof_with_records(int records, std::string& options_bytes)
{
    std::string text = "device sx20a\nsoftware bench\noptions\ndevice { sdm {\n";
    for (int i = 0; i < records; ++i)
        text += " pin { function: \"CONF_DONE\" }\n";
    text += "} }\n";
    for (int i = 0; i < records; ++i)
        text += "ip { name: \"xcvr_q4944_" + std::to_string(i) + "\" kind: 0 tile_state: " + std::to_string(i % 2) +
                " enabled: true }\n";
    text += "end\n";
    std::vector<uint8_t> bytes;
    std::string error;
    if (!pgm_write_sof(text, bytes, error))
        return std::string();
    // The serialized options, for the parse the report is measured against.
    PB::OPTIONS options;
    options.mutable_device()->mutable_sdm();
    for (int i = 0; i < records; ++i)
        options.mutable_device()->mutable_sdm()->add_pin()->set_function("CONF_DONE");
    for (int i = 0; i < records; ++i) {
        PB::OPTIONS_IP* ip = options.add_ip();
        ip->set_name("xcvr_q4944_" + std::to_string(i));
        ip->set_kind(0);
        ip->set_tile_state(i % 2);
        ip->set_enabled(true);
    }
    options.SerializeToString(&options_bytes);
    char name[] = "/tmp/pgm_bench_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return std::string();
    close(fd);
    const std::string path = std::string(name) + ".sof";
    std::rename(name, path.c_str());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out ? path : std::string();
}

void BM_SofRecords(benchmark::State& state)
{
    const int records = int(state.range(0));
    std::string options_bytes;
    const std::string path = sof_with_records(records, options_bytes);
    if (path.empty()) {
        state.SkipWithError("cannot write the SOF");
        return;
    }
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
    double report_seconds = 0;
    double parse_seconds = 0;
    size_t keys = 0;
    for (auto _ : state) {
        PGMTCL_FILE_INFO_REPORT report;
        auto t0 = std::chrono::steady_clock::now();
        parser->get_file_info(report);
        report_seconds += seconds_since(t0);
        keys = report_keys(report);

        PB::OPTIONS options;
        t0 = std::chrono::steady_clock::now();
        options.ParseFromString(options_bytes);
        parse_seconds += seconds_since(t0);
        benchmark::DoNotOptimize(options.ip_size());
    }
    std::remove(path.c_str());
    const double done = double(records) * double(state.iterations());
    state.counters["ns_per_record"] = report_seconds * 1e9 / done;
    state.counters["vs_parse"] = parse_seconds / report_seconds;
    state.counters["keys"] = double(keys);
}
BENCHMARK(BM_SofRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Writes `bytes` as the file of `name` in the temporary folder; its path,
// or "" when it cannot be written.
std::string bench_file(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = "/tmp/pgm_bench_files_" + std::to_string(getpid()) + "_" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out ? path : std::string();
}

// The flash image of BM_FlashImage; empty when it cannot be made.
std::vector<uint8_t> flash_image_bytes(int megabytes, bool reversed)
{
    const uint64_t quarter = uint64_t(megabytes) << 18;
    const unsigned sections = unsigned((quarter - 0x200000) / 16384);
    std::string description = "device sx20a\n";
    for (unsigned i = 0; i < sections; ++i)
        description += "section IO 16384\n";
    // The main sections are bitstreams of one section each.
    const uint64_t main_length = (quarter - 0x200000) / 4 & ~uint64_t(4095);
    std::vector<uint8_t> bitstream;
    std::vector<uint8_t> firmware;
    std::vector<uint8_t> main;
    std::string error;
    if (!pgm_write_rbf(description, bitstream, error) || !pgm_write_rbf("noidentity\nfirmware CMF\n", firmware, error) ||
        !pgm_write_rbf("device sx20a\nsection IO " + std::to_string(main_length) + "\n", main, error))
        return {};
    PGM_FLASH_IMAGE image = pgm_as_image(2, 32, firmware, {main, main, main, main});
    image.reserve(uint64_t(megabytes) << 20);
    image.put(quarter, bitstream);
    image.put(2 * quarter, bitstream);
    image.put(3 * quarter, bitstream);
    image.pointer_block(2 * quarter - 0x2000, {2 * quarter, 3 * quarter});
    image.sub_partition_table(2 * quarter - 0x1000, {{"P1", 2 * quarter, uint32_t(quarter), 0},
                                                     {"P2", 3 * quarter, uint32_t(quarter), 0}});
    for (unsigned k = 0; k < 4; ++k) {
        image.copy_qword(k, 0x1F30, 2 * quarter - 0x2000);
        image.copy_qword(k, 0x1F40, quarter);
        image.copy_qword(k, 0x1F50, 2 * quarter - 0x1000);
        image.seal_copy(k);
    }
    bitstream = std::vector<uint8_t>();
    if (reversed)
        pgm_reverse_bits(image.bytes);
    return std::move(image.bytes);
}

std::string flash_image(int megabytes, bool reversed)
{
    const std::vector<uint8_t> bytes = flash_image_bytes(megabytes, reversed);
    return bytes.empty() ? std::string()
                         : bench_file(std::to_string(megabytes) + (reversed ? "_r" : "") + ".rpd", bytes);
}

// Reports the file at `path` once per iteration, beside one plain read of
// it; removes the file afterwards. The section count of the last report.
size_t time_reports(benchmark::State& state, const std::string& path, double& report_seconds, double& read_seconds)
{
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
    size_t sections = 0;
    for (auto _ : state) {
        PGMTCL_FILE_INFO_REPORT report;
        auto t0 = std::chrono::steady_clock::now();
        if (!parser->get_file_info(report))
            state.SkipWithError("the file was not reported");
        report_seconds += seconds_since(t0);
        sections = report.size();

        read_seconds += plain_read_seconds(path);
    }
    std::remove(path.c_str());
    return sections;
}

// Reports the file at `path` ("" when it could not be written) with
// time_reports and sets the counters vs_read and sections; the report
// seconds, or -1 when there is no file.
double report_file(benchmark::State& state, const std::string& path)
{
    if (path.empty()) {
        state.SkipWithError("cannot write the file");
        return -1;
    }
    double report_seconds = 0;
    double read_seconds = 0;
    const size_t sections = time_reports(state, path, report_seconds, read_seconds);
    state.counters["vs_read"] = read_seconds / report_seconds;
    state.counters["sections"] = double(sections);
    return report_seconds;
}

void BM_FlashImage(benchmark::State& state)
{
    const double report_seconds = report_file(state, flash_image(int(state.range(0)), state.range(1) != 0));
    if (report_seconds < 0)
        return;
    const double file_size = double(state.range(0)) * 1024 * 1024;
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["ns_per_byte"] = report_seconds * 1e9 / (file_size * double(state.iterations()));
    state.counters["rss_vs_file"] = double(usage.ru_maxrss) * 1024 / file_size;
}
// The largest image first, so the resident maximum is its own.
BENCHMARK(BM_FlashImage)->Args({256, 0})->Args({256, 1})->Args({64, 0})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(2);

void BM_JicImage(benchmark::State& state)
{
    std::string path;
    {
        std::vector<uint8_t> image = flash_image_bytes(int(state.range(0)), false);
        PGM_PACKET_FILE file("JIC");
        file.packet(PGM_TAG_DEVICE_NAME, pgm_text_body("sx20a"));
        if (!image.empty()) {
            file.packet(PGM_TAG_GENERIC_FLASH_DATA, pgm_generic_flash_body(1, 1, 65536, image));
            image = std::vector<uint8_t>();
            path = bench_file(std::to_string(state.range(0)) + ".jic", file.file());
        }
    }
    report_file(state, path);
}
BENCHMARK(BM_JicImage)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_PofPages(benchmark::State& state)
{
    const unsigned quarter = unsigned(state.range(0)) << 18; // one page's bitstream, bytes
    std::string description = "device sx20a\n";
    for (unsigned i = 0; i < quarter / 16384; ++i)
        description += "section IO 16384\n";
    std::vector<uint8_t> bitstream;
    std::string error;
    std::string path;
    if (pgm_write_rbf(description, bitstream, error)) {
        const std::vector<uint8_t> packed = pgm_packed_units(bitstream, 4096);
        bitstream = std::vector<uint8_t>();
        PGM_PACKET_FILE file("POF");
        file.packet(PGM_TAG_DEVICE_NAME, pgm_text_body("sx20a"));
        file.packet(PGM_TAG_LOGICAL_ADDRESS_DATA_32,
                    pgm_flash_data_body(pgm_option_bit_data({packed, packed, packed, packed})));
        path = bench_file(std::to_string(state.range(0)) + ".pof", file.file());
    }
    report_file(state, path);
}
BENCHMARK(BM_PofPages)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Drops what the readers post: the damaged fixtures post their errors on
// every report.
class DROP_SINK : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

void BM_FixtureReport(benchmark::State& state, const std::string& path)
{
    DROP_SINK sink;
    msg_set_sink(&sink);
    size_t text_bytes = 0;
    for (auto _ : state) {
        std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
        std::string text;
        if (parser)
            parser->get_file_info(text);
        text_bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    msg_set_sink(nullptr);
    state.counters["text_bytes"] = double(text_bytes);
}

// One BM_FixtureReport per fixture file, in name order.
bool register_fixture_reports()
{
    for (const char* folder : {PGM_RBF_FIXTURE_DIR, PGM_RPD_FIXTURE_DIR}) {
        std::vector<std::filesystem::path> paths;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        for (const std::filesystem::path& path : paths)
            benchmark::RegisterBenchmark(("BM_FixtureReport/" + path.filename().string()).c_str(), BM_FixtureReport,
                                         path.string())
                ->Unit(benchmark::kMicrosecond);
    }
    return true;
}
const bool g_fixture_reports = register_fixture_reports();

} // namespace

BENCHMARK_MAIN();
