#include "sim_bench.h"

#include "sim_hub.h"

#include <cstdlib>

namespace sim {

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

std::shared_ptr<Bench> Bench::load_file(const std::string& path, const PartResolver& resolver, std::string* error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (error)
            *error = "cannot open bench file '" + path + "'";
        return nullptr;
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    std::string why;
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
