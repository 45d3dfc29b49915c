// The bench-file statements of the quad-SPI flash loader on a design's
// debug hub and of the SPI NOR flashes it drives (the reader is in
// sim_bench_reader.h). The flashes' busy times run on the cable's TCK
// periods and waits, the loader's grant delay on the host's clock.
#include "sim_bench_reader.h"

#include "sim_qpfl_node.h"

namespace sim::bench_file {

namespace {

// The loader drives at most this many flashes (the grant word's 5-bit count).
constexpr size_t QPFL_MAX_FLASHES = 31;

} // namespace

// Puts a loader node on the device's hub and keeps it in m_qpfl, where the qpfl_flash lines below
// find it. A second qpfl_loader line adds another node and takes over m_qpfl, so flashes always
// join the loader named last.
bool Reader::qpfl_loader_statement(const Line& line, std::string& why)
{
    if (!m_hub) {
        why = "qpfl_loader needs a hub statement on its device";
        return false;
    }
    // number() leaves its value untouched when the key is not on the line, so these starting
    // values are the statement's defaults: node id 11 and no grant delay.
    uint64_t node_id = 11, grant_delay = 0, count = 0;
    bool never_grant = false, recovery = false;
    if (!known_keys(line, "qpfl_loader", {"node_id", "grant_delay_us", "reported_count"}, why) ||
        !take_flags(line, "qpfl_loader", {{"never_grant", &never_grant}, {"recovery_allowed", &recovery}}, why) ||
        !number(line, "node_id", node_id, why, 0xFF) || !number(line, "grant_delay_us", grant_delay, why, ~0ull) ||
        !number(line, "reported_count", count, why, QPFL_MAX_FLASHES))
        return false;
    if (node_id != 11 && node_id != 6) {
        why = "qpfl_loader needs node_id=11 or 6";
        return false;
    }
    auto node = std::make_shared<QpflLoaderNode>(uint8_t(node_id));
    // The host waits for the grant with sleeps between its polls: the grant
    // runs on the host's clock.
    const Bench* bench = &m_bench;
    // The lambda copies the two pointers and not the reader, so a later change of m_cable does not
    // move this node's clock to another cable. The Bench and the Cable must outlive the node.
    const Cable* cable = m_cable;
    node->clock_us = [bench, cable] { return bench->host_now_us(*cable); };
    node->grant_delay_us = grant_delay;
    node->never_grant = never_grant;
    node->recovery_allowed = recovery;
    // count is 0 both for reported_count=0 and for a line without the key, so the presence of the
    // key decides. Without it the node keeps its own value.
    if (line.keys.count("reported_count"))
        node->reported_count = int(count);
    // The hub gets its share of the node before the move below leaves `node` null; the two lines
    // cannot change places.
    m_hub->add_node(node);
    m_qpfl = std::move(node);
    // The count belongs to the loader just made, so it starts again with each qpfl_loader line.
    m_qpfl_flashes = 0;
    return true;
}

// Checks the line, builds one flash and hands it to the loader in m_qpfl. The loader sees the
// flash only after its knobs are set, so a refused line adds nothing.
bool Reader::qpfl_flash_statement(const Line& line, std::string& why)
{
    if (!m_qpfl) {
        why = "qpfl_flash needs a qpfl_loader statement on its device";
        return false;
    }
    // Tested before the flash is added: with 30 flashes there the 31st still passes, and with 31
    // the next one is refused.
    if (m_qpfl_flashes == QPFL_MAX_FLASHES) {
        why = "a quad-SPI loader drives at most 31 flashes";
        return false;
    }
    // Defaults again: 16 MiB in 64 KiB sectors, that is 256 sectors, and busy times of 0.
    uint64_t size = 16u << 20, sector = 64 * 1024, status = 0, status2 = 0, stuck = 0;
    uint64_t program_us = 0, sector_erase_us = 0, bulk_erase_us = 0;
    bool stays_protected = false, powered_down = false, never_ready = false;
    if (!known_keys(line, "qpfl_flash",
                    {"size", "sector", "id", "status", "status2", "stuck_mode", "program_us", "sector_erase_us",
                     "bulk_erase_us", "file"},
                    why) ||
        !take_flags(line, "qpfl_flash",
                    {{"stays_protected", &stays_protected}, {"powered_down", &powered_down},
                     {"never_ready", &never_ready}},
                    why) ||
        !number(line, "size", size, why, 1ull << 31) || !number(line, "sector", sector, why, 1u << 24) ||
        !number(line, "status", status, why, 0xFF) || !number(line, "status2", status2, why, 0xFF) ||
        !number(line, "stuck_mode", stuck, why, 4) || !number(line, "program_us", program_us, why, ~0ull) ||
        !number(line, "sector_erase_us", sector_erase_us, why, ~0ull) ||
        !number(line, "bulk_erase_us", bulk_erase_us, why, ~0ull))
        return false;
    // The zero tests must come before the remainder, which would otherwise divide by zero. With 64
    // KiB sectors, size=0x30000 passes as three sectors, while size=100000 leaves 34464 over and
    // is refused.
    if (size == 0 || sector == 0 || size % sector != 0) {
        why = "qpfl_flash needs size=N, a whole number of sectors";
        return false;
    }
    if (stuck != 0 && stuck != 2 && stuck != 4) {
        why = "qpfl_flash needs stuck_mode=0, 2 or 4";
        return false;
    }
    auto flash = std::make_shared<QpflNorFlash>(size, uint32_t(sector));
    auto id = line.keys.find("id");
    if (id != line.keys.end()) {
        // One to five id bytes, comma-separated, the rest 0.
        std::vector<uint8_t> bytes;
        size_t at = 0;
        // One turn for each piece between commas. For "1,2" the first turn finds the comma at 1,
        // takes "1" and moves to 2; the second finds no comma, so substr runs to the end of the
        // text and `more` ends the loop. The sum after that last piece wraps to 0 but is not used
        // again. An empty value skips the loop and meets the empty check below.
        for (bool more = !id->second.empty(); more;) {
            const size_t comma = id->second.find(',', at);
            uint64_t v = 0;
            // The size test refuses a sixth byte before it is stored, so `bytes` stays within the
            // five places of the id.
            if (!parse_number(id->second.substr(at, comma - at), v) || v > 0xFF || bytes.size() == 5) {
                why = "qpfl_flash id= needs one to five bytes, comma-separated";
                return false;
            }
            bytes.push_back(uint8_t(v));
            more = comma != std::string::npos;
            at = comma + 1;
        }
        if (bytes.empty()) {
            why = "qpfl_flash id= needs one to five bytes, comma-separated";
            return false;
        }
        for (size_t i = 0; i < 5; ++i)
            flash->id[i] = i < bytes.size() ? bytes[i] : 0;
    }
    auto file = line.keys.find("file");
    if (file != line.keys.end()) {
        std::string text;
        // The flash's size goes along as the limit because the copy below has no bounds check of
        // its own. The bytes land from flash address 0, and a shorter file leaves the rest of the
        // memory as the constructor made it.
        if (!read_bounded_file(path_of(file->second), size_t(size), "flash contents file", text, why))
            return false;
        std::copy(text.begin(), text.end(), flash->memory.begin());
    }
    Cable* cable = m_cable;
    flash->clock_us = [cable] { return cable->now_us(); };
    flash->status = uint8_t(status);
    flash->status2 = uint8_t(status2);
    flash->stuck_mode = unsigned(stuck);
    flash->stays_protected = stays_protected;
    flash->powered_down = powered_down;
    flash->never_ready = never_ready;
    flash->program_us = program_us;
    flash->sector_erase_us = sector_erase_us;
    flash->bulk_erase_us = bulk_erase_us;
    // The move leaves `flash` null, so every knob has to be set above this line.
    m_qpfl->add_flash(std::move(flash));
    ++m_qpfl_flashes;
    return true;
}

} // namespace sim::bench_file
