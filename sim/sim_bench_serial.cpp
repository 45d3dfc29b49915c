// The bench-file statements of the debug hub, its nodes and its serial-flash
// loader, and of the serial flashes on the cable's active-serial port and in
// the programming adapter's socket (the reader is in sim_bench_reader.h).
#include "sim_bench_reader.h"

#include "sim_socket_flash.h"

namespace sim::bench_file {

namespace {

// The cable record's feature bit of an attached programming adapter.
constexpr unsigned ADAPTER_FEATURE = 4;

} // namespace

// --- The debug hub, its nodes and the serial flashes

bool Reader::hub_statement(const Line& line, std::string& why)
{
    // The line must be the bare keyword. A talvi_core statement brings a hub of its own, so a hub
    // line after it is refused.
    if (!check_form(line, {}, {}, {}, why) || !no_talvi_core("hub", why))
        return false;
    // A repeated hub line keeps the hub that is there, with the nodes and loaders already on it.
    if (!m_hub)
        m_hub = std::make_shared<DebugHub>();
    return true;
}

// The condition for make_hub, which uses m_hub without a check of its own.
bool Reader::has_hub(const PendingDevice& device)
{
    return device.m_hub != nullptr;
}

// Attaches the very hub that the statements filled, not a copy. Its nodes and their flashes come
// with it and need no attaching themselves.
void Reader::make_hub(const PendingDevice& device, Tap& tap)
{
    tap.attach(device.m_hub);
}

// Adds a plain ScratchNode with the identity and register lengths given on the line. Nodes take
// their places on the hub in the order of the lines, and node_fault names them by that place.
bool Reader::node_statement(const Line& line, std::string& why)
{
    if (!m_hub) {
        why = "node needs a hub statement on its device";
        return false;
    }
    // The defaults for keys left out: an identity of zeros, an instruction length of 4 and a data
    // length of 32.
    uint64_t manufacturer = 0, id = 0, version = 0, ir = 4, dr = 32;
    if (!check_form(line, {}, {"manufacturer", "id", "version", "ir", "dr"}, {}, why) || !number(line, "manufacturer", manufacturer, why, 0xFFFF) || !number(line, "id", id, why, 0xFF) ||
        !number(line, "version", version, why, 0xFF) || !number(line, "ir", ir, why, 32) ||
        !number(line, "dr", dr, why, 1u << 20))
        return false;
    // With 254 nodes there one more passes, and with 255 it is refused. Places then run from 0 to
    // 254, the same range that node_fault allows for node=.
    if (m_hub->node_count() >= 255) {
        why = "a hub holds at most 255 nodes";
        return false;
    }
    NodeInfo info{uint16_t(manufacturer), uint8_t(id), uint8_t(version)};
    m_hub->add_node(std::make_shared<ScratchNode>(info, unsigned(ir), unsigned(dr)));
    return true;
}

// A fault knob of the hub: accesses of one node fail (sim_hub.h).
bool Reader::node_fault_statement(const Line& line, std::string& why)
{
    if (!m_hub) {
        why = "node_fault needs a hub statement on its device";
        return false;
    }
    // Without their keys, nth and times both go to the hub as 1.
    uint64_t node = 0, code = 0, nth = 1, times = 1;
    if (!known_keys(line, "node_fault", {"node", "code", "nth", "times"}, why) ||
        !take_flags(line, "node_fault", {}, why) || !number(line, "node", node, why, 254) ||
        !number(line, "code", code, why) || !number(line, "nth", nth, why) || !number(line, "times", times, why))
        return false;
    // The node has to be on the hub already, so the line goes below the one that adds it: with two
    // nodes, node=1 passes and node=2 does not. Since 0 names the first node, a missing node= is
    // told by its key and not by its value.
    if (!line.keys.count("node") || node >= m_hub->node_count() || nth == 0) {
        why = "node_fault needs node=K of a node above it, and nth=1 or more";
        return false;
    }
    NodeAccessFault fault;
    fault.node = size_t(node);
    // -1 stands for no code= on the line. The field is 64 bits wide, so even code=0xFFFFFFFF stays
    // distinct from it.
    fault.code = line.keys.count("code") ? int64_t(code) : -1;
    fault.nth = unsigned(nth);
    fault.times = unsigned(times);
    m_hub->fail_node_access(fault);
    return true;
}

// Makes the serial-flash loader node and keeps it in m_loader for the flash lines below. A second
// loader line adds another node, and later flashes go to that one.
bool Reader::loader_statement(const Line& line, std::string& why)
{
    if (!m_hub) {
        why = "loader needs a hub statement on its device";
        return false;
    }
    uint64_t version = 0, fail_read = 0, reported = 0;
    bool quad = false, nogrant = false;
    if (!check_form(line, {}, {"version", "fail_read", "reported_count"}, {{"quad", &quad}, {"nogrant", &nogrant}},
                    why) ||
        !number(line, "version", version, why, 0x1F) || !number(line, "fail_read", fail_read, why, 0xFF) ||
        !number(line, "reported_count", reported, why, 0xFF))
        return false;
    m_loader = std::make_shared<SflLoaderNode>(unsigned(version));
    m_loader->set_quad_capable(quad);
    m_loader->set_no_grant(nogrant);
    // 0 is a value that may be asked for, here and for reported_count, so the presence of the key
    // decides whether the knob is set at all.
    if (line.keys.count("fail_read"))
        m_loader->fail_read_of(uint8_t(fail_read));
    if (line.keys.count("reported_count"))
        m_loader->set_reported_flash_count(int(reported));
    // The hub and m_loader share one node, so flashes added by later lines show up on the node the
    // hub already has.
    m_hub->add_node(m_loader);
    return true;
}

// Builds the flash with spi_flash and adds it to the loader, in the order of the lines.
bool Reader::flash_statement(const Line& line, std::string& why)
{
    if (!m_loader) {
        why = "flash needs a loader statement on its device";
        return false;
    }
    std::shared_ptr<SpiFlash> flash;
    if (!spi_flash(line, flash, why))
        return false;
    m_loader->add_flash(flash);
    return true;
}

// Plugs a flash into the cable's own port, so it belongs to the cable and not to the device being
// described.
bool Reader::as_flash_statement(const Line& line, std::string& why)
{
    std::shared_ptr<SpiFlash> flash;
    if (!spi_flash(line, flash, why))
        return false;
    // The port has one place, and socket_flash looks at it too: a flash plugged here also keeps a
    // later socket_flash off this cable.
    if (m_cable->active_serial_device()) {
        why = "the cable's active-serial port holds one flash";
        return false;
    }
    ActiveSerialFlash::plug(*m_cable, flash);
    return true;
}

// --- The programming adapter and what its socket holds

bool Reader::adapter_statement(const Line& line, std::string& why)
{
    // check_form makes sure that the word is there before word_number reads it at index 1, after
    // the keyword. The limit 0x7FFFFFFF keeps the id within a 32-bit int for the cast below.
    uint64_t v = 0;
    if (!check_form(line, {"an id"}, {}, {}, why) || !word_number(line, 1, v, why, 0x7FFFFFFF))
        return false;
    // Checked before anything changes, so a refused second adapter leaves the cable's features and
    // its first adapter alone.
    if (m_cable->adapter()) {
        why = "the cable holds one adapter";
        return false;
    }
    // The bit is added with an OR so that the features the cable already has stay set.
    m_cable->set_features(m_cable->features() | ADAPTER_FEATURE);
    m_cable->attach_adapter(std::make_shared<ProgrammingAdapter>(int(v)));
    return true;
}

// Puts a flash into the socket of the cable's adapter, which an adapter line above must have
// attached. The two flag words are this statement's own and pass through spi_flash, which reads
// the whole line.
bool Reader::socket_flash_statement(const Line& line, std::string& why)
{
    bool backwards = false, two_devices = false;
    std::shared_ptr<SpiFlash> flash;
    if (!spi_flash(line, flash, why, {{"backwards", &backwards}, {"two_devices", &two_devices}}))
        return false;
    if (backwards && two_devices) {
        why = "socket_flash takes backwards or two_devices, not both";
        return false;
    }
    // With neither word the flash sits properly. Both words together were refused above, so the
    // order of the tests does not matter.
    const SocketContents contents = backwards     ? SocketContents::Backwards
                                    : two_devices ? SocketContents::TwoDevices
                                                  : SocketContents::Seated;
    // This test must stay ahead of the next one, which reads through the adapter pointer.
    if (!m_cable->adapter()) {
        why = "socket_flash needs an adapter";
        return false;
    }
    // The socket counts as taken by a part in it or by a flash on the cable's active-serial port.
    if (m_cable->adapter()->socket_device() || m_cable->active_serial_device()) {
        why = "the adapter's socket holds one device";
        return false;
    }
    SocketSerialFlash::plug(*m_cable, *m_cable->adapter(), flash, contents);
    return true;
}

// Reads and checks the whole line for the flash, as_flash and socket_flash statements. `flash` is
// set only at the end, when nothing can fail any more, and messages take the keyword from words[0]
// so that they name the caller's statement.
bool Reader::spi_flash(const Line& line, std::shared_ptr<SpiFlash>& flash, std::string& why,
                       const std::vector<std::pair<const char*, bool*>>& flags)
{
    SpiFlashPart part;
    // The busy times start from the part's own defaults and the sector from 64 KiB. The size
    // starts at 0, which the check below refuses, so size= cannot be left out.
    uint64_t size = 0, capacity = 0, type = 0, maker = 0, siid = 0, sector = 65536, status = 0, multi_io = 0,
             program_us = part.page_program_us, sector_erase_us = part.sector_erase_us,
             bulk_erase_us = part.bulk_erase_us;
    bool busy_forever = false;
    // A copy, since the caller's list is const. The pointers in it still lead to the caller's
    // variables, so check_form sets those directly.
    std::vector<std::pair<const char*, bool*>> all_flags(flags);
    all_flags.push_back({"busy_forever", &busy_forever});
    if (!check_form(line, {}, {"size", "capacity", "type", "manufacturer", "siid", "sector", "status", "multi_io_only",
                               "page_program_us", "sector_erase_us", "bulk_erase_us"},
                    all_flags, why) ||
        !number(line, "status", status, why, 0xFF) || !number(line, "multi_io_only", multi_io, why, 4) ||
        !number(line, "page_program_us", program_us, why) || !number(line, "sector_erase_us", sector_erase_us, why) ||
        !number(line, "bulk_erase_us", bulk_erase_us, why) || !number(line, "size", size, why, 1ull << 31) || !number(line, "capacity", capacity, why, 0xFF) ||
        !number(line, "type", type, why, 0xFF) || !number(line, "manufacturer", maker, why, 0xFF) ||
        !number(line, "siid", siid, why, 0xFF) || !number(line, "sector", sector, why, 1u << 24))
        return false;
    // The zero tests guard the remainder against a zero divisor. size=0x100000 with the default
    // sector gives 16 sectors and passes.
    if (size == 0 || sector == 0 || size % sector != 0) {
        why = line.words[0] + " needs size=N, a whole number of sectors";
        return false;
    }
    part.manufacturer = uint8_t(maker);
    part.memory_type = uint8_t(type);
    part.capacity = uint8_t(capacity);
    part.silicon_id = uint8_t(siid);
    part.size_bytes = size;
    part.sector_bytes = uint32_t(sector);
    part.page_program_us = uint32_t(program_us);
    part.sector_erase_us = uint32_t(sector_erase_us);
    part.bulk_erase_us = uint32_t(bulk_erase_us);
    // number() has already held the value to 4 at most, so this refuses just 1 and 3.
    if (multi_io != 0 && multi_io != 2 && multi_io != 4) {
        why = line.words[0] + " needs multi_io_only=0, 2 or 4";
        return false;
    }
    // status=0x1C leaves 0 under the mask and passes; status=0x1D leaves 1 and is refused.
    if (status & 0x03) {
        why = line.words[0] + " status= sets bits 2..7 only (bits 0 and 1 are the flash's own)";
        return false;
    }
    // The constructor takes the filled description, so the fields of `part` must be set before
    // this line; the other knobs go through the setters after it.
    flash = std::make_shared<SpiFlash>(part);
    flash->set_status_bits(uint8_t(status));
    flash->set_multi_io_only(unsigned(multi_io));
    flash->set_busy_forever(busy_forever);
    return true;
}

} // namespace sim::bench_file
