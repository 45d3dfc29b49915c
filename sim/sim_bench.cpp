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

std::shared_ptr<Bench> Bench::make_default()
{
    auto bench = std::make_shared<Bench>();
    Cable& cable = bench->add_cable("SimCable-1 [USB-0]");
    cable.define_parameter("JtagClock", 6000000);
    cable.define_parameter("JtagClockAutoAdjust", 0);
    cable.define_parameter("Set_TCK_Frequency_KHz", 0);
    cable.define_parameter("Set_TCK_Frequency_Control", 0);

    // A typical mixed board: an FPGA with a debug hub, a CPLD, and a
    // configuration device.
    DeviceDesc fpga;
    fpga.name = "SIM_FPGA";
    fpga.idcode = 0x0312A0C5;
    fpga.ir_length = 10;
    fpga.opcodes = {{"IDCODE", 0x006}, {"USERCODE", 0x007}, {"USER0", 0x00C}, {"USER1", 0x00E}};
    cable.add_device(fpga).attach(std::make_shared<DebugHub>());

    DeviceDesc cpld;
    cpld.name = "SIM_CPLD";
    cpld.idcode = 0x0420B0C5;
    cpld.ir_length = 8;
    cpld.opcodes = {{"IDCODE", 0x06}, {"USERCODE", 0x07}};
    cable.add_device(cpld);

    DeviceDesc config;
    config.name = "SIM_CFGDEV";
    config.idcode = 0x0530C0C5;
    config.ir_length = 8;
    config.opcodes = {{"IDCODE", 0x59}};
    cable.add_device(config);
    return bench;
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
    auto bench = parse(text, resolver, &why);
    if (!bench && error)
        *error = path + ": " + why;
    return bench;
}

std::shared_ptr<Bench> Bench::from_environment(const PartResolver& resolver, std::string* error)
{
    const char* path = std::getenv("PGM_SIM_BENCH");
    if (!path || !*path)
        return make_default();
    return load_file(path, resolver, error);
}

} // namespace sim
