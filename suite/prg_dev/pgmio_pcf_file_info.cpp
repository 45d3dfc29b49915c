#include "pgmio_pcf_file_info.h"

#include "devdb.h"

#include <cctype>
#include <map>

namespace {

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
constexpr unsigned PCF_VALUE_BASE = 0x50CF0000;

std::string lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::map<std::string, std::vector<PGMIO_PCF_FILE_INFO>> make_table()
{
    std::map<std::string, std::vector<PGMIO_PCF_FILE_INFO>> table;
    std::vector<PGMIO_PCF_BLOCK> blocks;
    for (const BLOCK_ROW& row : INTERNAL_BLOCKS)
        blocks.push_back(PGMIO_PCF_BLOCK{row.type, uint64_t(row.bytes) * 8, row.address});
    for (std::size_t i = 0; i < devdb_part_count(); ++i) {
        const DEVDB_PART& part = *devdb_part(i);
        if (part.family == DEV_FAMILY_ASC || part.family == DEV_FAMILY_SDMMC) {
            table[lower(part.name)] = {PGMIO_PCF_FILE_INFO(part.config_bits, false, 0, {})};
            if (part.family == DEV_FAMILY_ASC)
                table[lower(part.name)][0].set_flash_geometry(256, part.config_bits <= (1u << 20) ? 32 : 64);
        } else if (part.user_family == DEV_FAMILY_SDM) {
            table[lower(part.name)] = {PGMIO_PCF_FILE_INFO(part.config_bits, true, PCF_VALUE_BASE | part.device, {}),
                                       PGMIO_PCF_FILE_INFO(uint64_t(part.config_bits) * 2, false, 0, blocks)};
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
    static const std::map<std::string, std::vector<PGMIO_PCF_FILE_INFO>> table = make_table();
    const auto it = table.find(lower(pcf_name));
    return it == table.end() ? nullptr : &it->second;
}
