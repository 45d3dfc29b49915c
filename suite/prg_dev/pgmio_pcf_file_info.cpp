/*
 * Builds, on the first lookup, a table of programming constants keyed by lower-cased part name,
 * and answers lookups from it. The build walks the device database, gives each recognised part one
 * or two records according to its family or device code, and skips the rest. The remaining methods
 * hold a socketed device's description: set_socket stores the lists as given, and the getters
 * derive counts and offsets from them, clamping where the lists are too short. The silicon-id
 * length is the base of that arithmetic, since it sets both the number of alternatives and the
 * place of each expected id word.
 */
#include "pgmio_pcf_file_info.h"

#include "devdb.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace {

// Sizes here are in bytes; make_table multiplies them by 8, so CONFIG's 0x8000 bytes become
// 0x40000 bits, while addresses stay in bytes.
struct BLOCK_ROW {
    PGMIO_PCF_BLOCK_TYPE type;
    const char* name;
    unsigned address;  // bytes
    unsigned bytes;
};

// The internal-flash block table (see the header), in table order.
constexpr BLOCK_ROW INTERNAL_BLOCKS[] = {
    {PGMIO_PCF_BLOCK_CONFIG, "CONFIG", 0x00000, 0x8000}, {PGMIO_PCF_BLOCK_CFM0, "CFM0", 0x08000, 0x4000},
    {PGMIO_PCF_BLOCK_CFM1, "CFM1", 0x0C000, 0x4000},     {PGMIO_PCF_BLOCK_CFM2, "CFM2", 0x10000, 0x4000},
    {PGMIO_PCF_BLOCK_UFM, "UFM", 0x14000, 0x4000},
};
// The low 16 bits are zero, so a device code below 0x10000 can be ORed in without disturbing the
// base.
constexpr unsigned PCF_VALUE_BASE = 0x50CF0000;

// The parts of the generic CFI records, by record (device code). Columns:
// id, second id, name, word times (typical, maximum), buffer times
// (typical, maximum), buffer bytes, check status, top boot.
struct CFI_PART_ROW {
    // Matched against the part's device code. Several rows may share a code, and their order here
    // is their order in the record's part list; a code without rows gets an empty list.
    unsigned record;
    PGMIO_CFI_PART part;
};
constexpr CFI_PART_ROW CFI_PARTS[] = {
    {733, {0x00898817, 0, "TVF64P30B", 40, 200, 150, 800, 64, true, false}},
    {733, {0x000122D7, 0, "AMX64B", 60, 200, 0, 0, 0, false, false}},
    {733, {0x0020227E, 0x000C0001, "SMW64G", 50, 200, 120, 700, 32, false, false}},
    {733, {0x00898881, 0, "KLD64M", 40, 200, 500, 1200, 512, true, false}},
    {733, {0x0089001D, 0, "TVB64E", 40, 200, 300, 900, 1024, true, false}},
    {734, {0x00898818, 0, "TVF128P30T", 40, 200, 150, 800, 64, true, true}},
    {734, {0x0001227E, 0x00210001, "AMX128S", 60, 200, 240, 800, 64, false, false}},
    {735, {0x0089891C, 0, "TVF256P30", 40, 200, 300, 900, 512, true, false}},
    {735, {0x0001227E, 0x00220001, "AMX256S", 60, 200, 240, 800, 64, false, false}},
    {736, {0x00898962, 0, "TVF512G18", 40, 200, 400, 1000, 512, false, false}},
    {736, {0x008988B0, 0, "TVF512B0", 40, 200, 400, 1000, 512, false, false}},
    {737, {0x0001227E, 0x00280001, "AMX01GS", 60, 200, 240, 800, 64, false, false}},
    {738, {0x0001227E, 0x00480001, "AMX02GS", 60, 200, 240, 800, 64, false, false}},
    {739, {0x00898966, 0, "TVF04GP", 40, 200, 400, 1000, 64, false, false}},
};

// Table keys and lookups both pass through here, which is what makes names match without regard to
// case. The cast matters because std::tolower is undefined for negative char values.
std::string lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Silicon-id entries are ten bytes: eight characters, 0, the revision.
constexpr unsigned SIID_ENTRY_BYTES = 10;

PGMIO_BRELL_INFO brell_record(const DEVDB_PART& part, const DEVDB_FLASH_CPLD& cpld)
{
    PGMIO_BRELL_INFO brell;
    // Without a variant the three UFM fields keep their zero defaults.
    if (part.n_variants) {
        brell.ufm_bits = part.variants[0].mem_size;
        brell.ufm_start = part.variants[0].mem_base;
        brell.address_bits = part.variants[0].mem_addr_bits;
    }
    brell.done_bit = cpld.done_bit;
    brell.security_bits[0] = cpld.security_bits[0];
    brell.security_bits[1] = cpld.security_bits[1];
    brell.siid_count = cpld.n_siids;
    // Must agree with the bytes pushed below: two ids give 2 * 10 * 8 = 160 bits, that is 20 table
    // bytes.
    brell.siid_bits = cpld.n_siids * SIID_ENTRY_BYTES * 8;
    for (unsigned i = 0; i < cpld.n_siids; ++i) {
        const std::string text(cpld.siids[i].text);
        // Shorter texts are padded with zeros and longer ones cut at eight characters, so every
        // entry keeps the same length and entry i starts at byte 10 * i.
        for (unsigned b = 0; b < 8; ++b)
            brell.siid_table.push_back(b < text.size() ? static_cast<unsigned char>(text[b]) : 0);
        brell.siid_table.push_back(0);
        brell.siid_table.push_back(static_cast<unsigned char>(cpld.siids[i].revision));
    }
    return brell;
}

std::map<std::string, std::vector<PGMIO_PCF_FILE_INFO>> make_table()
{
    std::map<std::string, std::vector<PGMIO_PCF_FILE_INFO>> table;
    std::vector<PGMIO_PCF_BLOCK> blocks;
    for (const BLOCK_ROW& row : INTERNAL_BLOCKS)
        blocks.push_back(PGMIO_PCF_BLOCK{row.type, uint64_t(row.bytes) * 8, row.address});
    for (std::size_t i = 0; i < devdb_part_count(); ++i) {
        const DEVDB_PART& part = *devdb_part(i);
        // The first matching branch wins, so the family tests take precedence over the lookups by
        // device code further down. Assignment replaces an entry, so of two parts whose names
        // differ only in case the later one stays.
        if (part.family == DEV_FAMILY_ASC || part.family == DEV_FAMILY_SDMMC) {
            table[lower(part.name)] = {PGMIO_PCF_FILE_INFO(part.config_bits, false, 0, {})};
            if (part.family == DEV_FAMILY_ASC)
                table[lower(part.name)][0].set_flash_geometry(256, part.config_bits <= (1u << 20) ? 32 : 64);
        } else if (part.user_family == DEV_FAMILY_FLASH_LOADER && part.device >= DEV_DEVICE_CFI_1MB &&
                   part.device <= DEV_DEVICE_CFI_4GB) {
            std::vector<PGMIO_CFI_PART> parts;
            for (const CFI_PART_ROW& row : CFI_PARTS)
                if (row.record == part.device)
                    parts.push_back(row.part);
            table[lower(part.name)] = {PGMIO_PCF_FILE_INFO(part.config_bits, false, 0, {}, std::move(parts))};
        } else if (part.user_family == DEV_FAMILY_SDM) {
            // The order is fixed: index 0 is the configuration image with the PCF value, index 1
            // the internal flash with the blocks. Widening before the doubling keeps the product
            // in 64 bits.
            table[lower(part.name)] = {PGMIO_PCF_FILE_INFO(part.config_bits, true, PCF_VALUE_BASE | part.device, {}),
                                       PGMIO_PCF_FILE_INFO(uint64_t(part.config_bits) * 2, false, 0, blocks)};
        } else if (const DEVDB_FLASH_CPLD* cpld = devdb_find_flash_cpld(part.device)) {
            PGMIO_PCF_FILE_INFO record(part.config_bits, false, 0, {});
            record.set_brell(brell_record(part, *cpld));
            table[lower(part.name)] = {record};
        } else if (const DEVDB_KEDRA* kedra = devdb_find_kedra(part.device)) {
            PGMIO_PCF_FILE_INFO record(part.config_bits, false, 0, {});
            PGMIO_KEDRA_CONSTANTS constants;
            constants.boot_limit = kedra->boot_limit;
            // Steps through the array in 16-bit words, so sector_words must not be zero. For
            // example, 0x10000 words in sectors of 0x4000 give starts 0, 0x4000, 0x8000 and
            // 0xC000.
            for (unsigned w = 0; w < part.config_bits / 16; w += kedra->sector_words)
                constants.sectors.push_back(w);
            // The count is narrowed to 16 signed bits, so it equals the list's size only up to
            // 32767 sectors.
            constants.sector_count = int16_t(constants.sectors.size());
            record.add_kedra_variant(kedra->silicon_id, constants);
            table[lower(part.name)] = {record};
        } else if (part.family == DEV_FAMILY_LORIX2) {
            table[lower(part.name)] = {PGMIO_PCF_FILE_INFO(uint64_t(DEVDB_LORIX2_IMAGE_BYTES) * 8, false, 0, {})};
        }
    }
    return table;
}

} // namespace

const char* pgmio_pcf_block_name(unsigned type)
{
    for (const BLOCK_ROW& row : INTERNAL_BLOCKS)
        if (row.type == type)
            return row.name;
    return "";
}

const std::vector<PGMIO_PCF_FILE_INFO>* pgmio_find_pcf_entry(const std::string& pcf_name)
{
    // Built once, on the first call, and constant afterwards, so returned pointers stay valid
    // between calls. A caller that wants to change a record, for instance with set_socket, needs
    // its own copy.
    static const std::map<std::string, std::vector<PGMIO_PCF_FILE_INFO>> table = make_table();
    const auto it = table.find(lower(pcf_name));
    return it == table.end() ? nullptr : &it->second;
}

// --- Socket devices
void PGMIO_PCF_FILE_INFO::set_socket(uint16_t area_count, std::vector<SOCKET_AREA> areas,
                                     std::vector<uint16_t> expected_siids, std::vector<HW_VOLTAGE_RECORD> records,
                                     std::vector<uint32_t> geometry)
{
    m_area_count = area_count;
    m_areas = std::move(areas);
    m_expected_siids = std::move(expected_siids);
    m_records = std::move(records);
    // Back to the first record, since an index selected earlier could lie past the end of the new
    // list. Masks given to set_gia_masks are left as they were.
    m_record_index = 0;
    m_geometry = std::move(geometry);
}

uint16_t PGMIO_PCF_FILE_INFO::get_area_count() const
{
    return m_area_count < m_areas.size() ? m_area_count : uint16_t(m_areas.size());
}

uint32_t PGMIO_PCF_FILE_INFO::get_siid_length() const
{
    uint32_t length = 0;
    // A bit test, so an area with further kind bits still counts. Areas of 2 x 1 and 1 x 1 give a
    // length of 3.
    for (unsigned a = 0; a < get_area_count(); ++a)
        if (m_areas[a].kind & SOCKET_AREA_SILICON_ID)
            length += uint32_t(m_areas[a].row_count) * m_areas[a].column_count;
    return length;
}

uint16_t PGMIO_PCF_FILE_INFO::get_n_alternatives() const
{
    const uint32_t length = get_siid_length();
    // The zero check prevents a division by zero when no area holds a silicon id. An incomplete
    // last block is dropped: 7 words at length 3 make 2 alternatives.
    return length ? uint16_t(std::min<size_t>(m_expected_siids.size() / length, 0xFFFF)) : 0;
}

bool PGMIO_PCF_FILE_INFO::get_expected_siid(unsigned alternative, unsigned k, uint32_t* value) const
{
    const uint32_t length = get_siid_length();
    // Together the two bounds keep the index below inside the list: with length 3, word 2 of
    // alternative 1 is entry 5. On refusal *value is not written.
    if (alternative >= get_n_alternatives() || k >= length)
        return false;
    *value = m_expected_siids[size_t(alternative) * length + k];
    return true;
}

bool PGMIO_PCF_FILE_INFO::select_voltage_record(unsigned alternative)
{
    // Bounded by the stored records, not by get_n_alternatives(), which counts blocks of expected
    // ids; set_socket does not compare the two. With no records every choice is refused.
    if (alternative >= m_records.size())
        return false;
    m_record_index = alternative;
    return true;
}
// --- End of socket devices
