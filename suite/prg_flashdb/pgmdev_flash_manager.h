// The serial-flash list: one PGMDEV_SFL_FLASH_INFO record per part of the
// flash table (flashdb_parts.h), in table order.
//
// Record fields carry the column names of the flash-information database.
// Meanings chosen here:
//   - silicon_id: 1 when the three identifier bytes are valid (every part of
//     the table has them);
//   - memory_id, memory_type, mfc_id: the capacity, memory-type and
//     manufacturer bytes of the JEDEC identifier; the *_index fields give
//     each byte's place in the flash's read-identifier answer (0 first);
//   - vordan_id: the one-byte silicon id of the older parts (0: none);
//   - ini: the INI switch a record depends on; "NONE" for a record that
//     depends on none, which is every record of this table;
//   - die_count, device_bit_size (bits), device_sector_byte (bytes),
//     byte4_addressing, sdm_support and the times (bulk_erase_time and
//     sec_erase_time in seconds, program_utime in microseconds) as the table
//     gives them; the other flags 0.
#pragma once

#include <string>
#include <vector>

struct PGMDEV_SFL_FLASH_INFO {
    std::string manufacturer_name;
    std::string device_name;
    unsigned char silicon_id = 0;
    unsigned char memory_id = 0;
    unsigned char memory_id_index = 0;
    unsigned char memory_type = 0;
    unsigned char memory_type_index = 0;
    unsigned char mfc_id = 0;
    unsigned char mfc_id_index = 0;
    unsigned char vordan_id = 0;
    unsigned char default_dev = 0;
    std::string ini;
    unsigned char extended_mode = 0;
    unsigned char micron_flow = 0;
    unsigned char spansion_flow = 0;
    unsigned char startup_protected = 0;
    unsigned char aai_mode = 0;
    unsigned char flag_status = 0;
    unsigned char die_count = 0;
    unsigned device_bit_size = 0;
    unsigned device_sector_byte = 0;
    unsigned char half_size = 0;
    unsigned char byte4_addressing = 0;
    unsigned bulk_erase_time = 0;
    unsigned sec_erase_time = 0;
    unsigned program_utime = 0;
    unsigned char protection_mask = 0;
    unsigned char protection_value = 0;
    unsigned char unprotect_value = 0;
    unsigned char protection_division = 0;
    unsigned char bottom_value = 0;
    unsigned char sdm_support = 0;
    std::string asc_voltage;
};

class PGMDEV_FLASH_MANAGER {
public:
    // `load` false leaves the list empty; `device_count` is the number of
    // devices the manager serves. The two last flags are kept for callers
    // and change nothing.
    PGMDEV_FLASH_MANAGER(bool load, unsigned device_count, bool reserved1, bool reserved2);

    const std::vector<PGMDEV_SFL_FLASH_INFO>& get_flash_info_list() const { return m_list; }
    unsigned get_device_count() const { return m_device_count; }

private:
    std::vector<PGMDEV_SFL_FLASH_INFO> m_list;
    unsigned m_device_count;
};
