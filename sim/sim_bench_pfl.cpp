// The bench-file statements of the parallel flash loader on a debug hub and
// the CFI flash chips behind it (the reader is in sim_bench_reader.h).
#include "sim_bench_reader.h"

#include "sim_cfi_flash.h"
#include "sim_pfl_node.h"

#include <cctype>
#include <sstream>

namespace sim::bench_file {

namespace {

// The order matters: pfl_statement takes entry 1, the 16-bit bus, when no bus= is given.
// cfi_statement searches the same table by `bus` to find a chip's default organisation.
const struct {
    const char* name;
    PflLoaderNode::Bus bus;
    CfiParams::Organisation organisation; // the chip the bus takes by default
} PFL_BUSES[] = {
    {"8", PflLoaderNode::BUS_8, CfiParams::X8},
    {"16", PflLoaderNode::BUS_16, CfiParams::X16},
    {"32", PflLoaderNode::BUS_32, CfiParams::X32},
    {"2x16", PflLoaderNode::BUS_2X16, CfiParams::X16},
    {"16_on_32", PflLoaderNode::BUS_16_ON_32, CfiParams::X16},
};

// Searched by name when org= is given and by organisation otherwise, so either way the
// organisation and its interface code come from the same row.
const struct {
    const char* name;
    CfiParams::Organisation organisation;
    uint8_t interface_code; // query offset 0x28
} CFI_ORGANISATIONS[] = {
    {"x8", CfiParams::X8, 2},
    {"x8_only", CfiParams::X8_ONLY, 0},
    {"x16", CfiParams::X16, 1},
    {"x32", CfiParams::X32, 3},
};

// The organisations a bus can drive: 8-bit buses take byte chips, 16-bit
// chips sit on the 16-bit buses, 32-bit chips on the 32-bit bus.
bool fits_bus(PflLoaderNode::Bus bus, CfiParams::Organisation org)
{
    if (bus == PflLoaderNode::BUS_8)
        return org == CfiParams::X8 || org == CfiParams::X8_ONLY;
    if (bus == PflLoaderNode::BUS_32)
        return org == CfiParams::X32;
    // BUS_16, BUS_2X16 and BUS_16_ON_32 are left here. On the 2x16 bus each of the two chips is
    // itself a 16-bit one.
    return org == CfiParams::X16;
}

// "A,B,C" of numbers (each at most `max`).
bool number_list(const std::string& text, uint64_t max, std::vector<uint64_t>& values)
{
    std::stringstream in(text);
    std::string item;
    // getline gives no item after a trailing comma, so "1,2," reads as two values, while "1,,2"
    // passes an empty item to parse_number.
    while (std::getline(in, item, ',')) {
        uint64_t v = 0;
        if (!parse_number(item, v) || v > max)
            return false;
        values.push_back(v);
    }
    // Empty text never enters the loop, and this turns it into a failure instead of an empty list.
    return !values.empty();
}

// "A:B,C:D" of number pairs.
bool pair_list(const std::string& text, std::vector<std::pair<uint64_t, uint64_t>>& pairs)
{
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // The split is at the first colon; whatever follows it, further colons included, goes to
        // parse_number as the second number.
        const size_t colon = item.find(':');
        uint64_t a = 0, b = 0;
        if (colon == std::string::npos || !parse_number(item.substr(0, colon), a) ||
            !parse_number(item.substr(colon + 1), b))
            return false;
        pairs.push_back({a, b});
    }
    return !pairs.empty();
}

// Whether `byte_address` starts an erase block of a chip of `params`: the
// regions in order from address 0, the upper die of a dual-die chip with
// them in the opposite order.
bool block_start(const CfiParams& params, uint64_t die_bytes, unsigned dies, uint64_t byte_address)
{
    // The walk starts at the base of the die that holds the address, so the lower die's blocks are
    // never counted through for an address in the upper one.
    const unsigned die = unsigned(byte_address / die_bytes);
    if (die >= dies)
        return false;
    uint64_t at = uint64_t(die) * die_bytes;
    const size_t n = params.regions.size();
    for (size_t k = 0; k < n; ++k) {
        // Take regions of 4 blocks of 0x8000 and 127 of 0x20000, a 16 MB die. The upper die starts
        // at 0x1000000 with its 127 large blocks, and the small ones follow from 0x1FE0000. So
        // 0x1FE8000 starts a block there and 0x1008000 does not.
        const CfiRegion& r = params.regions[die ? n - 1 - k : k];
        // `at` runs on from region to region and is the first byte of block `b`. Once it has
        // passed the address no later block can match, and the remaining regions fall through at
        // once.
        for (uint32_t b = 0; b < r.blocks && at <= byte_address; ++b, at += r.block_bytes)
            if (at == byte_address)
                return true;
    }
    return false;
}

// The most bytes a contents file gives one chip.
constexpr size_t MAX_CFI_FILE_BYTES = size_t(256) << 20;

} // namespace

// --- The parallel flash loader and its CFI flashes

bool Reader::pfl_statement(const Line& line, std::string& why)
{
    if (!m_hub) {
        why = "pfl needs a hub statement on its device";
        return false;
    }
    // m_pfl also tells cfi_statement that there is a loader to attach to, so it is set only after
    // every check below has passed.
    if (m_pfl) {
        why = "a device holds one pfl";
        return false;
    }
    // These are the values used when a key is absent: a 23-bit address width, no grant delay, and
    // floating lines that read 0xFFFF.
    uint64_t version = 0, width = 23, delay = 0, option_base = 0, float_high = 0xFFFF, reported = 0;
    bool never_grant = false, crc_flag = false;
    if (!known_keys(line, "pfl",
                    {"version", "bus", "address_width", "grant_delay_us", "option_base", "float_high",
                     "reported_flash_count"},
                    why) ||
        !take_flags(line, "pfl", {{"never_grant", &never_grant}, {"crc_flag", &crc_flag}}, why) ||
        !number(line, "version", version, why, 0xFF) || !number(line, "address_width", width, why, 34) ||
        !number(line, "grant_delay_us", delay, why, ~0ull) || !number(line, "option_base", option_base, why) ||
        !number(line, "float_high", float_high, why, 0xFFFF) ||
        !number(line, "reported_flash_count", reported, why, 15))
        return false;
    // The call above bounds the width only from above.
    if (width < 19) {
        why = "pfl needs address_width=19..34";
        return false;
    }
    if (option_base % 8192) {
        why = "pfl option_base= needs a multiple of 8 KB";
        return false;
    }
    const auto bus = line.keys.find("bus");
    // Points at the default row. When bus= is given it is reset to null first, so that a null
    // after the search means an unknown name.
    const auto* kind = &PFL_BUSES[1];
    if (bus != line.keys.end()) {
        kind = nullptr;
        for (const auto& b : PFL_BUSES)
            if (bus->second == b.name)
                kind = &b;
        if (!kind) {
            why = "pfl bus= needs 8, 16, 32, 2x16 or 16_on_32";
            return false;
        }
    }
    // This has to come before m_pfl is assigned; otherwise a refused statement would leave a
    // loader that is on no hub, and later cfi statements would accept it.
    if (m_hub->node_count() >= 255) {
        why = "a hub holds at most 255 nodes";
        return false;
    }
    m_pfl = std::make_shared<PflLoaderNode>(uint8_t(version), kind->bus, unsigned(width));
    // The host waits for the grant with sleeps between its polls: the grant
    // runs on the host's clock.
    const Bench* bench = &m_bench;
    // The lambda keeps plain pointers, so the bench and the cable have to live as long as the
    // node's clock is used.
    const Cable* cable = m_cable;
    m_pfl->clock_us = [bench, cable] { return bench->host_now_us(*cable); };
    m_pfl->grant_delay_us = delay;
    m_pfl->never_grant = never_grant;
    m_pfl->option_base = uint32_t(option_base);
    m_pfl->crc_flag = crc_flag;
    m_pfl->float_high = uint32_t(float_high);
    // Set only when the key is there, so that an explicit 0 stays different from no key, which
    // leaves the node's own default in place.
    if (line.keys.count("reported_flash_count"))
        m_pfl->reported_flash_count = int(reported);
    // Kept for the cfi statements that follow: it picks their default organisation, limits org=
    // and decides whether they make one chip or two.
    m_pfl_bus = kind->bus;
    m_hub->add_node(m_pfl);
    return true;
}

// Parameters are collected in `p` first, because the chips are constructed from it. Timings,
// faults and contents are then set on the finished chips, and the loader gets them only at the
// end, so a refused statement adds no flash.
bool Reader::cfi_statement(const Line& line, std::string& why)
{
    if (!m_pfl) {
        why = "cfi needs a pfl statement on its device";
        return false;
    }
    // Counted before the new flash is added: with 15 present one more is taken, with 16 it is
    // refused.
    if (m_pfl->flash_count() >= 16) {
        why = "a pfl drives at most 16 flashes";
        return false;
    }
    CfiParams p;
    for (const auto& b : PFL_BUSES)
        if (b.bus == m_pfl_bus)
            p.organisation = b.organisation;
    bool dual_die = false, instant_lock = false, query_any = false, program_error = false, erase_error = false;
    if (!known_keys(line, "cfi",
                    {"org", "manufacturer", "device", "command_set", "primary_table", "version", "size_exponent",
                     "buffer_exponent", "regions", "region_count", "boot", "ext1", "ext2", "file", "high_file",
                     "word_program_us", "buffer_program_us", "erase_us", "word_program_max_us",
                     "buffer_program_max_us", "slow_blocks", "stuck_bits", "program_failures", "erase_failures",
                     "locked"},
                    why) ||
        !take_flags(line, "cfi",
                    {{"dual_die", &dual_die},
                     {"instant_lock", &instant_lock},
                     {"query_any_address", &query_any},
                     {"program_error", &program_error},
                     {"erase_error", &erase_error}},
                    why))
        return false;
    auto org = line.keys.find("org");
    uint8_t interface_code = 1;
    // Without org= the default organisation is in the table, so there is nothing to refuse. With
    // it, only a matching name sets this.
    bool org_known = org == line.keys.end();
    for (const auto& o : CFI_ORGANISATIONS) {
        // On a 32-bit bus with no org= the x32 row matches by organisation and gives interface
        // code 3.
        if (org != line.keys.end() ? org->second == o.name : o.organisation == p.organisation) {
            p.organisation = o.organisation;
            interface_code = o.interface_code;
            org_known = true;
        }
    }
    if (!org_known) {
        why = "cfi org= needs x8, x8_only, x16 or x32";
        return false;
    }
    // Each default in PFL_BUSES fits its own bus, so this fails only when org= was given. That is
    // why the message may read org->second without a check for end().
    if (!fits_bus(m_pfl_bus, p.organisation)) {
        why = "cfi org=" + org->second + " does not fit the pfl's bus";
        return false;
    }
    p.interface_code = interface_code;
    // Start from the defaults of CfiParams and stay 64 bits wide until the range checks are done;
    // the casts to 8 and 16 bits come after.
    uint64_t manufacturer = p.manufacturer, device = p.device, command_set = p.command_set,
             primary = p.primary_table, size = p.size_exponent, buffer = p.buffer_exponent, boot = p.boot_byte,
             ext1 = 0, ext2 = 0, region_count = 0;
    if (!number(line, "manufacturer", manufacturer, why, 0xFFFF) || !number(line, "device", device, why, 0xFFFF) ||
        !number(line, "command_set", command_set, why, 0xFFFF) ||
        !number(line, "primary_table", primary, why, 0xFF) || !number(line, "size_exponent", size, why, 40) ||
        !number(line, "buffer_exponent", buffer, why, 16) || !number(line, "boot", boot, why, 0xFF) ||
        !number(line, "ext1", ext1, why, 0xFFFF) || !number(line, "ext2", ext2, why, 0xFFFF) ||
        !number(line, "region_count", region_count, why, 0xFF))
        return false;
    if (command_set != 1 && command_set != 2 && command_set != 3 && command_set != 4 && command_set != 0x0200) {
        why = "cfi command_set= needs 1, 2, 3, 4 or 0x200";
        return false;
    }
    // These are the lower bounds; the upper ones, 40 and 0xFF, were checked as the numbers were
    // read.
    if (size < 10 || primary < 0x31) {
        why = "cfi needs size_exponent=10..40 and primary_table=0x31..0xFF";
        return false;
    }
    p.manufacturer = uint16_t(manufacturer);
    p.device = uint16_t(device);
    p.command_set = uint16_t(command_set);
    p.primary_table = uint16_t(primary);
    p.size_exponent = uint8_t(size);
    p.buffer_exponent = uint8_t(buffer);
    p.boot_byte = uint8_t(boot);
    p.extended_id1 = uint16_t(ext1);
    p.extended_id2 = uint16_t(ext2);
    p.dual_die = dual_die;
    p.instant_lock = instant_lock;
    // An explicit region_count=0 counts as an override; only a missing key leaves the field alone.
    if (line.keys.count("region_count"))
        p.region_count_override = int(region_count);
    auto version = line.keys.find("version");
    if (version != line.keys.end()) {
        const std::string& v = version->second;
        // The length is tested first, which makes the three indexes valid. The casts are needed
        // because isdigit is undefined for negative char values.
        if (v.size() != 3 || v[1] != '.' || !std::isdigit((unsigned char)v[0]) ||
            !std::isdigit((unsigned char)v[2])) {
            why = "cfi version= needs MAJOR.MINOR (one digit each)";
            return false;
        }
        // The digits are stored as characters: "1.3" gives '1' and '3', not the numbers 1 and 3.
        p.version_major = v[0];
        p.version_minor = v[2];
    }
    auto regions = line.keys.find("regions");
    if (regions != line.keys.end()) {
        // COUNTxBYTES,...: the query table holds 1..65536 blocks of 256 bytes
        // to 16 MB (a multiple of 256) a region.
        std::vector<std::pair<uint64_t, uint64_t>> list;
        std::stringstream in(regions->second);
        std::string item;
        bool ok = true;
        while (ok && std::getline(in, item, ',')) {
            // The search skips a leading "0x", whose x would otherwise be taken for the separator.
            // In "0x40x0x20000" it starts at index 2 and finds the x at index 4, so the count is
            // 0x40 and the size 0x20000.
            const size_t x = item.find('x', item.compare(0, 2, "0x") == 0 ? 2 : 0);
            uint64_t blocks = 0, bytes = 0;
            // The npos test must stay first, since the substr calls depend on a real position. The
            // limits also make sure that both numbers fit the 32-bit fields they are cast to
            // below.
            ok = x != std::string::npos && parse_number(item.substr(0, x), blocks) &&
                 parse_number(item.substr(x + 1), bytes) && blocks >= 1 && blocks <= 65536 && bytes >= 256 &&
                 bytes <= (1u << 24) && bytes % 256 == 0;
            list.push_back({blocks, bytes});
        }
        if (!ok || list.empty() || list.size() > 16) {
            why = "cfi regions= needs COUNTxBYTES,... (1 to 16 regions of 1..65536 blocks of 256 bytes to 16 MB)";
            return false;
        }
        // The list replaces the default regions as a whole instead of adding to them.
        p.regions.clear();
        for (const auto& r : list)
            p.regions.push_back({uint32_t(r.first), uint32_t(r.second)});
    } else {
        // One region of 128-KB blocks over the die (or one block of a small die).
        const uint64_t die = uint64_t(1) << size;
        // A size exponent of 24 gives 16 MB / 128 KB = 128 blocks; 16 gives one block of 64 KB.
        // The count is capped at 65536, the most a region may have, which is reached at exponent
        // 33.
        const uint64_t block = die < (128u << 10) ? die : (128u << 10);
        p.regions = {{uint32_t(die / block < 65536 ? die / block : 65536), uint32_t(block)}};
    }

    // The chips of the next flash index: two alike for a 2x16 bus.
    const bool pair = m_pfl_bus == PflLoaderNode::BUS_2X16;
    // Both chips are built from the same `p`, so everything in it must be final by now. They are
    // separate objects, and each can be given its own contents.
    auto low = std::make_shared<CfiFlash>(p);
    std::shared_ptr<CfiFlash> high = pair ? std::make_shared<CfiFlash>(p) : nullptr;
    // Besides refusing the key, this ensures that `high` is not null when the contents loop below
    // picks it for high_file.
    if (!pair && line.keys.count("high_file")) {
        why = "cfi high_file= needs a pfl of bus=2x16";
        return false;
    }

    uint64_t word_us = 0, buffer_us = 0, erase_us = 0, word_max = 0, buffer_max = 0, program_failures = 0,
             erase_failures = 0;
    if (!number(line, "word_program_us", word_us, why, ~0ull) ||
        !number(line, "buffer_program_us", buffer_us, why, ~0ull) || !number(line, "erase_us", erase_us, why, ~0ull) ||
        !number(line, "word_program_max_us", word_max, why, ~0ull) ||
        !number(line, "buffer_program_max_us", buffer_max, why, ~0ull) ||
        !number(line, "program_failures", program_failures, why) ||
        !number(line, "erase_failures", erase_failures, why))
        return false;
    // The limits below are those of one chip, not of a pair: addresses in the lists and files
    // count from byte 0 of a single chip.
    const uint64_t chip_bytes = low->size_bytes();
    std::set<uint64_t> slow, locked;
    std::map<uint64_t, uint8_t> stuck;
    for (const char* key : {"slow_blocks", "locked"}) {
        auto it = line.keys.find(key);
        if (it == line.keys.end())
            continue;
        std::vector<uint64_t> blocks;
        // No limit is needed on the numbers here, because block_start rejects an address that is
        // not the first byte of a block.
        bool ok = number_list(it->second, ~0ull, blocks);
        for (uint64_t b : blocks)
            ok = ok && block_start(p, low->die_bytes(), low->die_count(), b);
        if (!ok) {
            why = std::string("cfi ") + key + "= needs ADDRESS,... of blocks' first bytes";
            return false;
        }
        (std::string(key) == "locked" ? locked : slow).insert(blocks.begin(), blocks.end());
    }
    // Unlike the block lists, these addresses may be any byte of the chip, and each mask has to
    // select at least one bit.
    auto stuck_it = line.keys.find("stuck_bits");
    if (stuck_it != line.keys.end()) {
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        bool ok = pair_list(stuck_it->second, pairs);
        for (const auto& s : pairs)
            ok = ok && s.first < chip_bytes && s.second >= 1 && s.second <= 0xFF;
        if (!ok) {
            why = "cfi stuck_bits= needs ADDRESS:MASK,... (a byte of the chip, mask 1..0xFF)";
            return false;
        }
        // Masks for the same byte add up: 0x100:1,0x100:4 leaves a mask of 5 at 0x100.
        for (const auto& s : pairs)
            stuck[s.first] |= uint8_t(s.second);
    }
    for (const char* key : {"file", "high_file"}) {
        auto it = line.keys.find(key);
        if (it == line.keys.end())
            continue;
        std::string bytes;
        if (!read_bounded_file(path_of(it->second), MAX_CFI_FILE_BYTES, "flash contents file", bytes, why))
            return false;
        // The file was read under the general limit of 256 MB, so a smaller chip needs this second
        // check. A shorter file is fine and covers the chip only from address 0.
        if (bytes.size() > chip_bytes) {
            why = std::string("cfi ") + key + "= holds more bytes than the chip";
            return false;
        }
        (std::string(key) == "file" ? low : high)->set_bytes(0, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    // The chips' busy times run on the cable's time (TCK periods and waits),
    // so that a paced stream within one packet of scans gives them time.
    const Cable* cable = m_cable;
    // Both chips of a pair get the same timings, faults and locked blocks; only their contents can
    // differ. On the other buses `high` is null and is skipped.
    for (CfiFlash* chip : {low.get(), high.get()}) {
        if (!chip)
            continue;
        chip->clock_us = [cable] { return cable->now_us(); };
        chip->query_any_address = query_any;
        chip->word_program_us = word_us;
        chip->buffer_program_us = buffer_us;
        chip->erase_us = erase_us;
        chip->word_program_max_us = word_max;
        chip->buffer_program_max_us = buffer_max;
        chip->slow_blocks = slow;
        chip->stuck_bits = stuck;
        chip->program_error = program_error;
        chip->program_failures = unsigned(program_failures);
        chip->erase_error = erase_error;
        chip->erase_failures = unsigned(erase_failures);
        chip->locked_blocks = locked;
    }
    // The flash is handed over last, with its clock and settings in place. `high` is null unless
    // the bus is 2x16.
    m_pfl->add_flash(low, high);
    return true;
}

} // namespace sim::bench_file
