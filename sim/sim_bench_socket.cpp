// The bench-file statements of the parts the programming adapter reaches
// other than a serial flash: a DRAVO or SEVRIN part's cells behind its ISP
// port on the chain (sim_dravo.h) and the adapter's refused command
// (sim_adapter.h); the reader is in sim_bench_reader.h.
#include "sim_bench_reader.h"

#include "sim_adapter.h"
#include "sim_dravo.h"

namespace sim::bench_file {

namespace {

// A fact of the description, or `fallback`.
uint64_t fact(const DeviceDesc& desc, const char* name, uint64_t fallback = 0)
{
    auto it = desc.facts.find(name);
    return it == desc.facts.end() ? fallback : it->second;
}

// The cells of a DRAVO or SEVRIN part from the facts the part resolver gives
// ("dravo_" + name): geometry, silicon id and the ISP pulses its MSR bytes
// promise. Its socket channels stay unset: on a chain only its TAP reaches
// it.
DravoConfig dravo_config(const DeviceDesc& desc)
{
    DravoConfig c;
    c.device = unsigned(fact(desc, "dravo_device"));
    c.columns = unsigned(fact(desc, "dravo_columns"));
    c.siid_row = unsigned(fact(desc, "dravo_siid_row"));
    c.spread = unsigned(fact(desc, "dravo_spread", 4));
    const uint64_t packed = fact(desc, "dravo_siid");
    for (unsigned i = 0; i < 8; ++i)
        c.siid_text += char((packed >> (8 * i)) & 0xFF);
    c.msr8 = uint8_t(fact(desc, "dravo_msr8"));
    c.msr9 = uint8_t(fact(desc, "dravo_msr9"));
    c.word_bits = unsigned(fact(desc, "dravo_word_bits", 10));
    c.tprogram_us = fact(desc, "dravo_tprogram_us");
    c.terase_us = fact(desc, "dravo_terase_us");
    return c;
}

} // namespace

// --- A DRAVO or SEVRIN part on the chain

bool Reader::is_dravo(const PendingDevice& device)
{
    return device.m_desc.facts.count("dravo_device") != 0;
}

void Reader::make_dravo(const PendingDevice& device, Tap& tap)
{
    auto part = std::make_shared<DravoPart>(dravo_config(device.m_desc));
    if (device.m_dravo_slow > 1)
        part->set_slow(device.m_dravo_slow);
    tap.attach(std::make_shared<DravoIsp>(device.m_desc, part));
}

bool Reader::dravo_statement(const Line& line, std::string& why)
{
    uint64_t slow = 1;
    if (!known_keys(line, "dravo", {"slow"}, why) || !take_flags(line, "dravo", {}, why) ||
        !number(line, "slow", slow, why, 1000))
        return false;
    if (!is_dravo(*this)) {
        why = "dravo needs a DRAVO or SEVRIN part (device part=...) above it";
        return false;
    }
    if (slow == 0) {
        why = "dravo needs slow=1 or more";
        return false;
    }
    m_dravo_slow = unsigned(slow);
    return true;
}

// --- The adapter's fault knob

bool Reader::adapter_fault_statement(const Line& line, std::string& why)
{
    uint64_t at = 0;
    if (!known_keys(line, "adapter_fault", {"refuse_at"}, why) || !take_flags(line, "adapter_fault", {}, why) ||
        !number(line, "refuse_at", at, why, 0x7FFFFFFF))
        return false;
    if (!m_cable->adapter()) {
        why = "adapter_fault needs an adapter";
        return false;
    }
    if (!line.keys.count("refuse_at")) {
        why = "adapter_fault needs refuse_at=N";
        return false;
    }
    m_cable->adapter()->refuse_command_at(size_t(at));
    return true;
}

} // namespace sim::bench_file
