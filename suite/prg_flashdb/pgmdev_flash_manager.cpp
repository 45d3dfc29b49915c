#include "pgmdev_flash_manager.h"

#include "flashdb_parts.h"

namespace {

PGMDEV_SFL_FLASH_INFO make_record(const FLASHDB_PART& part)
{
    PGMDEV_SFL_FLASH_INFO r;
    r.manufacturer_name = part.manufacturer;
    r.device_name = part.name;
    r.silicon_id = 1;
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
    return r;
}

} // namespace

PGMDEV_FLASH_MANAGER::PGMDEV_FLASH_MANAGER(bool load, unsigned device_count, bool, bool)
    : m_device_count(device_count)
{
    if (!load)
        return;
    for (std::size_t i = 0; i < flashdb_part_count(); ++i)
        m_list.push_back(make_record(*flashdb_part(i)));
}
