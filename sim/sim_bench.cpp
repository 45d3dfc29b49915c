#include "sim_bench.h"

#include "sim_hub.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {
// A bench file is a page of text; anything past this is no bench.
constexpr size_t MAX_BENCH_FILE_BYTES = 1 << 20;
} // namespace

Cable& Bench::add_cable(const std::string& hardware_name, unsigned persistent_id, unsigned features)
{
    unsigned pid = persistent_id ? persistent_id : unsigned(m_cables.size() + 1);
    m_cables.push_back(std::make_unique<Cable>(hardware_name, pid, features));
    return *m_cables.back();
}

Cable* Bench::find_cable(unsigned persistent_id)
{
    for (auto& c : m_cables)
        if (c->persistent_id() == persistent_id)
            return c.get();
    return nullptr;
}

// A typical mixed board, described by device-table parts: an FPGA with a
// debug hub, a flash CPLD and a configuration device on the JTAG chain, and
// the FPGA's passive-serial port (its configuration size in bits).
const char* const DEFAULT_BENCH = R"(
cable "SimCable-1 [USB-0]"
param JtagClock 6000000
param JtagClockAutoAdjust 0
param Set_TCK_Frequency_KHz 0
param Set_TCK_Frequency_Control 0
device part=vr2k15
bitstream pattern=1
hub
device part=TORVIL240
device part=LORIX2
passive_serial "vr2k15" bits=2949128
)";

std::shared_ptr<Bench> Bench::make_default(const PartResolver& resolver)
{
    std::string error;
    auto bench = parse(DEFAULT_BENCH, resolver, &error);
    return bench ? bench : std::make_shared<Bench>();
}

bool read_bounded_file(const std::string& path, size_t max_bytes, const std::string& what, std::string& bytes,
                       std::string& why)
{
    // Only a regular file is read: opened without blocking (a pipe without a
    // writer would hold the open for ever) and judged on the open file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    const bool regular = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                         fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    std::FILE* f = regular ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        why = "cannot open " + what + " '" + path + "'";
        return false;
    }
    bytes.clear();
    char buffer[65536];
    size_t n;
    bool too_large = false;
    while (!too_large && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        too_large = bytes.size() + n > max_bytes;
        if (!too_large)
            bytes.append(buffer, n);
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (too_large)
        why = what + " '" + path + "' is larger than " + std::to_string(max_bytes) + " bytes";
    else if (failed)
        why = "cannot read " + what + " '" + path + "'";
    return !too_large && !failed;
}

std::shared_ptr<Bench> Bench::load_file(const std::string& path, const PartResolver& resolver, std::string* error)
{
    std::string text;
    std::string why;
    if (!read_bounded_file(path, MAX_BENCH_FILE_BYTES, "bench file", text, why)) {
        if (error)
            *error = why;
        return nullptr;
    }
    const size_t slash = path.rfind('/');
    auto bench = parse(text, resolver, &why, slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
    if (!bench && error)
        *error = path + ": " + why;
    return bench;
}

std::shared_ptr<Bench> Bench::from_environment(const PartResolver& resolver, std::string* error)
{
    const char* path = std::getenv("PGM_SIM_BENCH");
    if (!path || !*path)
        return make_default(resolver);
    return load_file(path, resolver, error);
}

} // namespace sim
