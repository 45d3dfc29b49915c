/*
 * Copies the flash table into a list of records and keeps, for each device of a chain, the index
 * of the record that describes it. An identifier read from a device goes through
 * flash_id_database_mapping, which stores the index; get_flash_info and the program-time query
 * then work from that index. The mapping holds indices into the list, so the order of the list
 * must not change once devices are mapped.
 */
#include "pgmdev_flash_manager.h"

#include "flashdb_parts.h"

namespace {

PGMDEV_SFL_FLASH_INFO make_record(const FLASHDB_PART& part)
{
    PGMDEV_SFL_FLASH_INFO r;
    r.manufacturer_name = part.manufacturer;
    r.device_name = part.name;
    r.silicon_id = 1;
    // The identifier is split from the top byte down: LORIXQ256's 0x19BA6E gives memory_id 0x19,
    // memory_type 0xBA and mfc_id 0x6E. The index fields run 2, 1, 0 because the flash sends the
    // manufacturer first.
    r.memory_id = (unsigned char)(part.jedec_id >> 16);
    r.memory_id_index = 2;
    r.memory_type = (unsigned char)(part.jedec_id >> 8);
    r.memory_type_index = 1;
    r.mfc_id = (unsigned char)part.jedec_id;
    r.mfc_id_index = 0;
    r.vordan_id = (unsigned char)part.silicon_id;
    r.ini = "NONE";
    r.die_count = (unsigned char)part.die_count;
    r.device_bit_size = part.density_bits;
    r.device_sector_byte = part.sector_bytes;
    r.byte4_addressing = part.byte4_addressing ? 1 : 0;
    r.bulk_erase_time = part.bulk_erase_time;
    r.sec_erase_time = part.sec_erase_time;
    r.program_utime = part.program_utime;
    r.protection_mask = (unsigned char)part.protection_mask;
    r.sdm_support = part.sdm_support ? 1 : 0;
    r.asc_voltage = "3.3V";
    r.micron_flow = part.micron_flow ? 1 : 0;
    r.spansion_flow = part.spansion_flow ? 1 : 0;
    r.startup_protected = part.startup_protected ? 1 : 0;
    r.aai_mode = part.aai_mode ? 1 : 0;
    r.flag_status = part.flag_status ? 1 : 0;
    r.half_size = part.half_size ? 1 : 0;
    r.protection_value = (unsigned char)part.protection_mask;
    r.unprotect_value = (unsigned char)part.unprotect_value;
    r.bottom_value = (unsigned char)part.bottom_value;
    r.protection_division = (unsigned char)part.protection_division;
    return r;
}

} // namespace

PGMDEV_FLASH_MANAGER::PGMDEV_FLASH_MANAGER(bool load, unsigned device_count, bool, bool)
    : m_device_count(device_count), m_mapping(device_count, PGMDEV_NO_FLASH)
{
    // Without loading, the mapping still has its full size, but lookups find nothing and no index
    // can be set.
    if (!load)
        return;
    for (std::size_t i = 0; i < flashdb_part_count(); ++i)
        m_list.push_back(make_record(*flashdb_part(i)));
}

// --- Serial-flash loader
bool PGMDEV_FLASH_MANAGER::flash_id_database_mapping(bool eight_bit_id, unsigned device, const unsigned char* id)
{
    if (!id || device >= m_mapping.size())
        return false;
    for (unsigned i = 0; i < m_list.size(); ++i) {
        const PGMDEV_SFL_FLASH_INFO& r = m_list[i];
        // All three bytes must agree: LORIXS128 and LORIXQ128 differ only in memory type. If
        // nothing matches, the device keeps the mapping it had before.
        bool match = eight_bit_id ? (r.vordan_id != 0 && r.vordan_id == id[0])
                                  : (r.memory_id == id[0] && r.memory_type == id[1] && r.mfc_id == id[2]);
        if (match) {
            m_mapping[device] = i;
            return true;
        }
    }
    return false;
}

unsigned PGMDEV_FLASH_MANAGER::get_flash_mapping_index(unsigned device, bool) const
{
    return device < m_mapping.size() ? m_mapping[device] : PGMDEV_NO_FLASH;
}

void PGMDEV_FLASH_MANAGER::set_flash_mapping_index(unsigned device, unsigned index)
{
    if (device < m_mapping.size())
        m_mapping[device] = index < m_list.size() ? index : PGMDEV_NO_FLASH;
}

const PGMDEV_SFL_FLASH_INFO* PGMDEV_FLASH_MANAGER::get_flash_info(unsigned device) const
{
    unsigned i = get_flash_mapping_index(device, false);
    // PGMDEV_NO_FLASH lies past the end of the list, so this one test covers both an unmapped
    // device and a device number out of range.
    return i < m_list.size() ? &m_list[i] : nullptr;
}

unsigned PGMDEV_FLASH_MANAGER::sfl_get_chain_longest_program_utime() const
{
    unsigned longest = 0;
    // Unmapped devices are skipped. A chain of LORIXS16 (1500) and LORIXQ256 (700) gives 1500.
    for (unsigned i : m_mapping)
        if (i < m_list.size() && m_list[i].program_utime > longest)
            longest = m_list[i].program_utime;
    return longest;
}
// --- End of serial-flash loader
