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
//     gives them; micron_flow, spansion_flow, startup_protected, aai_mode,
//     flag_status, half_size, unprotect_value, bottom_value and
//     protection_division as the table's serial-flash-loader columns give
//     them; protection_value is the block-protect mask; the other flags 0.
#pragma once

#include <string>
#include <vector>

constexpr unsigned PGMDEV_NO_FLASH = 0xFFFFFFFF;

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

    // --- Serial-flash loader
    // Device-to-record mapping (devices 0 .. device_count - 1, by chain
    // position). flash_id_database_mapping looks an id up and, when found,
    // maps the device to the first record that has it: the 8-bit form
    // compares id[0] with vordan_id (0 never matches), the JEDEC form takes
    // id[0..2] = capacity, memory type, manufacturer.
    bool flash_id_database_mapping(bool eight_bit_id, unsigned device, const unsigned char* id);
    // The device's record index; PGMDEV_NO_FLASH when none is mapped (both
    // forms; the flag is kept for callers).
    unsigned get_flash_mapping_index(unsigned device, bool reserved) const;
    // An index past the list unmaps the device.
    void set_flash_mapping_index(unsigned device, unsigned index);
    // The record mapped to the device, or null.
    const PGMDEV_SFL_FLASH_INFO* get_flash_info(unsigned device) const;
    // The longest page-program time (µs) of the mapped records; 0 when none.
    unsigned sfl_get_chain_longest_program_utime() const;
    // --- End of serial-flash loader

private:
    std::vector<PGMDEV_SFL_FLASH_INFO> m_list;
    unsigned m_device_count;
    std::vector<unsigned> m_mapping; // --- Serial-flash loader
};
