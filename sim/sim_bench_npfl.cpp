// The bench-file statement of the NAND flash loader node and the NAND chip
// behind it (the reader is in sim_bench_reader.h).
#include "sim_bench_reader.h"

#include "sim_npfl_node.h"

namespace sim::bench_file {

namespace {

// The numbers of a list "A:B:C,D:E:F": each entry has `min`..`max` fields.
bool number_list(const std::string& text, size_t min, size_t max, std::vector<std::vector<uint64_t>>& entries)
{
    // Each pass takes one comma-separated entry. The `<=` lets the pass at the very end happen, so
    // empty text or a trailing comma yields an empty last field for parse_number to judge rather
    // than being skipped. For "3:1,7:2" the starts are 0 and 4, then 8 is past the size of 7 and
    // the loop ends.
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        std::vector<uint64_t> fields;
        size_t at = start;
        while (at <= comma) {
            // The colon is capped at the comma, so the last field of an entry ends there and `at`
            // then steps past the comma, which ends the inner loop.
            const size_t colon = std::min(text.find(':', at), comma);
            uint64_t v = 0;
            if (!parse_number(text.substr(at, colon - at), v))
                return false;
            fields.push_back(v);
            at = colon + 1;
        }
        // Every entry pushed has at least `min` fields, even when a later entry makes the call
        // fail; the caller indexes the entries on that promise.
        if (fields.size() < min || fields.size() > max)
            return false;
        entries.push_back(fields);
        start = comma + 1;
    }
    return true;
}

// Sizes past these are no chip's; they keep a bench's array addressable.
constexpr uint64_t MAX_BLOCKS = 1u << 16;
constexpr uint64_t MAX_PAGES_PER_BLOCK = 1024;
constexpr uint64_t MAX_PAGE_WORDS = 1u << 15;
constexpr uint64_t MAX_SPARE_WORDS = 4096;

} // namespace

// Nothing reaches the hub until the last step: chip and node are built locally, so a statement
// refused on the way leaves the hub as it was and only sets `why`.
bool Reader::npfl_node_statement(const Line& line, std::string& why)
{
    if (!m_hub) {
        why = "npfl_node needs a hub statement on its device";
        return false;
    }
    bool never_grant = false, small_page = false, write_protect = false;
    if (!known_keys(line, "npfl_node",
                    {"id", "version", "rba_units", "grant_delay_us", "manufacturer", "device", "bus_width", "blocks",
                     "pages_per_block", "page_words", "spare_words", "marker_column", "t_read_us", "t_prog_us",
                     "t_erase_us", "file", "bad", "wear_out", "flip", "fail_read"},
                    why) ||
        !take_flags(line, "npfl_node",
                    {{"never_grant", &never_grant}, {"small_page", &small_page}, {"write_protect", &write_protect}},
                    why))
        return false;
    NandParams p;
    // The small-page geometry has to be in `p` before the locals below copy their defaults from
    // it. Explicit keys such as pages_per_block= can still override it.
    if (small_page) {
        // The 512-byte class: 32 pages of 512 + 16 bytes a block.
        p.small_page = true;
        p.pages_per_block = 32;
        p.page_words = 512;
        p.spare_words = 16;
    }
    // The values stay 64 bits wide until their ranges are checked, so that an oversized number is
    // refused instead of being cut down to a valid one by the casts below.
    uint64_t id = 12, version = 1, rba = 0, grant_delay = 0, manufacturer = p.manufacturer, device = p.device,
             bus = p.bus_width, blocks = p.blocks, ppb = p.pages_per_block, words = p.page_words,
             spare = p.spare_words, marker = p.marker_column, t_read = p.t_read_us, t_prog = p.t_prog_us,
             t_erase = p.t_erase_us;
    if (!number(line, "id", id, why, 0xFF) || !number(line, "version", version, why, 0xFF) ||
        !number(line, "rba_units", rba, why, 0x3FFF) || !number(line, "grant_delay_us", grant_delay, why, ~0ull) ||
        !number(line, "manufacturer", manufacturer, why, 0xFF) || !number(line, "device", device, why, 0xFF) ||
        !number(line, "bus_width", bus, why, 16) || !number(line, "blocks", blocks, why, MAX_BLOCKS) ||
        !number(line, "pages_per_block", ppb, why, MAX_PAGES_PER_BLOCK) ||
        !number(line, "page_words", words, why, MAX_PAGE_WORDS) ||
        !number(line, "spare_words", spare, why, MAX_SPARE_WORDS) || !number(line, "marker_column", marker, why) ||
        !number(line, "t_read_us", t_read, why, ~0ull) || !number(line, "t_prog_us", t_prog, why, ~0ull) ||
        !number(line, "t_erase_us", t_erase, why, ~0ull))
        return false;
    // The limit of 16 above still lets a width such as 12 through.
    if (bus != 8 && bus != 16) {
        why = "npfl_node needs bus_width=8 or 16";
        return false;
    }
    // pages_per_block and the page size are divisors when the contents are loaded, so neither may
    // be 0. The marker column has no limit of its own above because its bound is the spare size of
    // this same statement.
    if (blocks == 0 || ppb == 0 || words == 0 || spare == 0 || marker == 0 || marker > spare) {
        why = "npfl_node needs blocks, pages_per_block, page_words and spare_words of 1 or more, and "
              "marker_column=1..spare_words";
        return false;
    }
    p.manufacturer = uint8_t(manufacturer);
    p.device = uint8_t(device);
    p.bus_width = unsigned(bus);
    p.blocks = unsigned(blocks);
    p.pages_per_block = unsigned(ppb);
    p.page_words = unsigned(words);
    p.spare_words = unsigned(spare);
    p.marker_column = unsigned(marker);
    p.t_read_us = t_read;
    p.t_prog_us = t_prog;
    p.t_erase_us = t_erase;
    auto nand = std::make_shared<NandFlash>(p);

    // The knobs' lists: every block, page, word and bit within the chip.
    const uint64_t word_bits = bus;
    // Columns run through the main words and then the spare words: a small page has 512 + 16 =
    // 528, and column 512 is its first spare word.
    const uint64_t columns = p.page_words + uint64_t(p.spare_words);
    struct ListKey {
        const char* key;
        size_t min, max;
        const char* form;
    };
    // `min` and `max` count the fields of one entry, and `form` is the whole error text for that
    // key. An optional last field shows as a `max` one above `min`.
    static const ListKey LISTS[] = {
        {"bad", 1, 1, "npfl_node bad= needs BLOCK,... of blocks of the chip"},
        {"wear_out", 2, 2, "npfl_node wear_out= needs BLOCK:OPERATIONS,... of blocks of the chip"},
        {"flip", 4, 5, "npfl_node flip= needs BLOCK:PAGE:COLUMN:BIT[:1 for always],... within the chip"},
        {"fail_read", 2, 3, "npfl_node fail_read= needs BLOCK:PAGE[:NTH of 1 or more] within the chip"},
    };
    std::map<std::string, std::vector<std::vector<uint64_t>>> lists;
    for (const ListKey& k : LISTS) {
        auto it = line.keys.find(k.key);
        if (it == line.keys.end())
            continue;
        std::vector<std::vector<uint64_t>>& entries = lists[k.key];
        bool ok = number_list(it->second, k.min, k.max, entries);
        // This also walks the entries read before a parse failure. The indexes hold because each
        // entry has its minimum of fields, and `ok` can't turn true again.
        for (const std::vector<uint64_t>& e : entries) {
            ok = ok && e[0] < p.blocks;
            if (std::string(k.key) == "flip")
                ok = ok && e[1] < p.pages_per_block && e[2] < columns && e[3] < word_bits && (e.size() < 5 || e[4] <= 1);
            if (std::string(k.key) == "fail_read")
                ok = ok && e[1] < p.pages_per_block && (e.size() < 3 || (e[2] >= 1 && e[2] <= 0xFFFFFFFF));
            if (std::string(k.key) == "wear_out")
                ok = ok && e[1] <= 0xFFFFFFFF;
        }
        // fail_read= takes a single entry, while the other lists may have several.
        if (!ok || (std::string(k.key) == "fail_read" && entries.size() != 1)) {
            why = k.form;
            return false;
        }
    }

    // Contents first: the main areas page after page from address 0, a word
    // of the bus width (16-bit words low byte first); the rest erased.
    auto file = line.keys.find("file");
    if (file != line.keys.end()) {
        const uint64_t word_bytes = bus / 8;
        const uint64_t page_bytes = p.page_words * word_bytes;
        // The product is taken in 64 bits. At the largest sizes allowed it is 2^16 bytes a page *
        // 2^10 pages * 2^16 blocks = 2^42, too much for 32 bits.
        const uint64_t max_bytes = page_bytes * p.pages_per_block * p.blocks;
        std::string bytes;
        if (!read_bounded_file(path_of(file->second), size_t(max_bytes), "flash contents file", bytes, why))
            return false;
        for (size_t at = 0; at < bytes.size(); at += size_t(word_bytes)) {
            // Without the uint8_t cast a byte of 0x80 or more could be sign-extended and fill the
            // high half of the word with ones.
            uint16_t v = uint8_t(bytes[at]);
            // The bytes 34 12 (hex) make 0x1234. A file of odd length leaves its last word with a
            // high byte of 0xFF.
            if (word_bytes == 2)
                v |= uint16_t((at + 1 < bytes.size() ? uint8_t(bytes[at + 1]) : 0xFF) << 8);
            // With 512-byte pages, 32 to a block, byte 17000 is in page 33 overall, which is block
            // 1, page 1, column 17000 - 33 * 512 = 104.
            const uint64_t page = at / page_bytes;
            nand->set_word(unsigned(page / p.pages_per_block), unsigned(page % p.pages_per_block),
                           unsigned(at % page_bytes / word_bytes), v);
        }
    }
    // For a key that was not given, operator[] makes an empty list, so these four loops simply do
    // nothing.
    for (const auto& e : lists["bad"])
        nand->mark_factory_bad(unsigned(e[0]));
    // A block listed twice keeps its last count, whereas repeated flip= entries are all appended.
    for (const auto& e : lists["wear_out"])
        nand->wear_out[unsigned(e[0])] = unsigned(e[1]);
    for (const auto& e : lists["flip"])
        nand->flips.push_back({unsigned(e[0]), unsigned(e[1]), unsigned(e[2]), unsigned(e[3]), e.size() == 5 && e[4] == 1});
    // Without the third field, NTH is 1.
    for (const auto& e : lists["fail_read"])
        nand->fail_read(unsigned(e[0]), unsigned(e[1]), e.size() == 3 ? unsigned(e[2]) : 1);
    nand->write_protect = write_protect;

    // The chip's busy times run on the cable's time (TCK periods and waits);
    // the host waits for the loader's grant with sleeps between its polls,
    // so the grant runs on the host's clock.
    const Bench* bench = &m_bench;
    // The clock functions hold plain pointers to the bench and the cable, so both must outlive any
    // use of the chip's and the node's clocks.
    const Cable* cable = m_cable;
    nand->clock_us = [cable] { return cable->now_us(); };
    auto node = std::make_shared<NpflLoaderNode>(nand, uint8_t(id), uint8_t(version));
    node->clock_us = [bench, cable] { return bench->host_now_us(*cable); };
    node->rba_units = uint32_t(rba);
    node->grant_delay_us = grant_delay;
    node->never_grant = never_grant;
    m_hub->add_node(node);
    return true;
}

} // namespace sim::bench_file
