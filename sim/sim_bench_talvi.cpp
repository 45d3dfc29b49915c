// The bench-file statements of the TALVI flash FPGA: its on-chip flash's
// contents and knobs, and the speed-mode design that carries the programming
// core (the reader is in sim_bench_reader.h).
#include "sim_bench_reader.h"

#include <algorithm>

namespace sim::bench_file {

namespace {

const char* const TALVI_NEEDED = "a TALVI device (part=TALVI10 or TALVI40)";

// The end of the highest slot of a description's flash, bytes.
uint32_t flash_end(const DeviceDesc& desc)
{
    uint32_t end = 0;
    for (const TalviFlash::Block& b : TalviFlash::described_blocks(desc))
        end = std::max(end, b.start + b.bytes);
    return end;
}

} // namespace

bool Reader::no_talvi_core(const char* statement, std::string& why) const
{
    if (!m_talvi || !m_talvi->core)
        return true;
    why = std::string(statement) + " after talvi_core: the speed-mode design brings the device's bitstream and hub";
    return false;
}

bool Reader::talvi_statement(const Line& line, std::string& why)
{
    TalviKnobs* knobs = device_knobs(line, TalviFlash::describes(m_desc), TALVI_NEEDED, m_talvi,
                                     {"file", "stuck_word"}, {{"secure", &TalviKnobs::secure}}, why);
    if (!knobs)
        return false;
    uint64_t stuck = knobs->stuck_word;
    if (!number(line, "stuck_word", stuck, why))
        return false;
    knobs->stuck_word = uint32_t(stuck);
    auto file = line.keys.find("file");
    if (file != line.keys.end()) {
        std::string text;
        if (!read_bounded_file(path_of(file->second), flash_end(m_desc), "flash contents file", text, why))
            return false;
        knobs->contents.assign(text.begin(), text.end());
    }
    return true;
}

bool Reader::talvi_core_statement(const Line& line, std::string& why)
{
    TalviKnobs* knobs = device_knobs(line, TalviFlash::describes(m_desc) && SramFpga::describes(m_desc), TALVI_NEEDED,
                                     m_talvi,
                                     {"memories", "depth", "slow", "fail_exchanges", "fail_at_unit", "reported_depth",
                                      "reported_memories"},
                                     {}, why);
    if (!knobs)
        return false;
    if (knobs->core) {
        why = "one talvi_core a device";
        return false;
    }
    if (m_has_stream || m_hub) {
        why = "talvi_core brings the speed-mode design's bitstream and hub: no bitstream or hub statement with it";
        return false;
    }
    if (!line.keys.count("memories") || !line.keys.count("depth")) {
        why = "talvi_core needs memories= and depth=";
        return false;
    }
    // The information register holds M and D in a byte each; a unit of 2^D
    // words must fit the 20 count bits of the status register.
    uint64_t memories = 0, depth = 0, slow = 1, fail_exchanges = 0, fail_at_unit = 0;
    uint64_t reported_depth = 0, reported_memories = 0;
    if (!number(line, "memories", memories, why, 255) || !number(line, "depth", depth, why, 20) ||
        !number(line, "slow", slow, why, 1000000) || !number(line, "fail_exchanges", fail_exchanges, why) ||
        !number(line, "fail_at_unit", fail_at_unit, why) ||
        !number(line, "reported_depth", reported_depth, why, 255) ||
        !number(line, "reported_memories", reported_memories, why, 255))
        return false;
    if (memories == 0 || slow == 0) {
        why = "talvi_core needs memories= and slow= of at least 1";
        return false;
    }
    knobs->core = true;
    knobs->memories = unsigned(memories);
    knobs->depth = unsigned(depth);
    knobs->slow = unsigned(slow);
    knobs->fail_exchanges = unsigned(fail_exchanges);
    knobs->fail_at_unit = unsigned(fail_at_unit);
    knobs->reported_depth = line.keys.count("reported_depth") ? int(reported_depth) : -1;
    knobs->reported_memories = line.keys.count("reported_memories") ? int(reported_memories) : -1;
    // The device's SRAM configuration runs the design only from its stream.
    m_has_stream = true;
    m_stream = talvi_speed_bitstream(size_t(m_desc.fact("config_bits") / 8));
    return true;
}

// After the SramFpga (its row comes first): the flash, and with a
// talvi_core the design's tracker and the hub with the core, present while
// the design runs.
void Reader::make_talvi(const PendingDevice& device, Tap& tap)
{
    auto flash = std::make_shared<TalviFlash>(device.m_desc);
    const TalviKnobs* knobs = device.m_talvi.get();
    if (knobs) {
        // Byte a is bits 8(a % 4) up of word a / 4; bytes past the file's
        // end stay erased.
        const std::vector<uint8_t>& bytes = knobs->contents;
        for (size_t a = 0; a < bytes.size(); a += 4) {
            uint32_t value = 0xFFFFFFFFu;
            for (size_t i = 0; i < 4 && a + i < bytes.size(); ++i)
                value = (value & ~(0xFFu << (8 * i))) | uint32_t(bytes[a + i]) << (8 * i);
            flash->set_word(uint32_t(a / 4), value);
        }
        flash->secure_mode = knobs->secure;
        flash->stuck_word = knobs->stuck_word;
    }
    tap.attach(flash);
    if (!knobs || !knobs->core)
        return;
    auto design = std::make_shared<TalviSpeedDesign>(device.m_desc, device.m_made_fpga);
    auto hub = std::make_shared<DebugHub>();
    auto core = std::make_shared<TalviCoreNode>(*flash, flash->blocks(), knobs->memories, knobs->depth);
    core->slow = knobs->slow;
    core->fail_exchanges = knobs->fail_exchanges;
    core->fail_at_unit = knobs->fail_at_unit;
    core->reported_depth = knobs->reported_depth;
    core->reported_memories = knobs->reported_memories;
    hub->add_node(core);
    std::weak_ptr<TalviSpeedDesign> weak = design;
    hub->set_presence([weak] {
        auto running = weak.lock();
        return running && running->running();
    });
    tap.attach(design);
    tap.attach(hub);
}

} // namespace sim::bench_file
