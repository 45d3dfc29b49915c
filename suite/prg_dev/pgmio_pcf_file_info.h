// Programming constants of the devices behind and inside secure-device-
// manager FPGAs: one entry per device (looked up by the device's PCF name,
// PGM_DEVICE::get_pcf_name, without regard to case), a list of records.
//
// The entries, made from the device table (suite/devdb):
//   - a flash part behind a device manager (serial configuration and quad-SPI
//     flash, family DEV_FAMILY_ASC; SD/MMC cards, DEV_FAMILY_SDMMC): one
//     record whose device bit count is the part's density; no PCF value, no
//     blocks; serial configuration flash records also describe the flash:
//     256-byte pages and 64-KB sectors (32 KB for the 1-Mbit part);
//   - a device-manager FPGA (user family DEV_FAMILY_SDM): record 0 is its
//     configuration image (bit count = the part's configuration bits) and
//     carries the PCF value 0x50CF0000 | device code, which the device
//     manager takes with a configuration; record 1 is its internal
//     configuration flash (bit count = twice the configuration bits) with the
//     block table below (addresses and sizes the same for every part).
// Other devices have no entry.
//
// Internal-flash blocks (type, name, byte address, size in bytes):
//     6 CONFIG 0x00000 0x8000   the configuration image the device starts
//     1 CFM0   0x08000 0x4000
//     3 CFM1   0x0C000 0x4000
//     4 CFM2   0x10000 0x4000
//     2 UFM    0x14000 0x4000   user data
// Block sizes are kept in bits, addresses in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum PGMIO_PCF_BLOCK_TYPE : unsigned {
    PGMIO_PCF_BLOCK_NONE = 0,
    PGMIO_PCF_BLOCK_CFM0 = 1,
    PGMIO_PCF_BLOCK_UFM = 2,
    PGMIO_PCF_BLOCK_CFM1 = 3,
    PGMIO_PCF_BLOCK_CFM2 = 4,
    PGMIO_PCF_BLOCK_CONFIG = 6,
};

struct PGMIO_PCF_BLOCK {
    unsigned type;     // PGMIO_PCF_BLOCK_TYPE
    uint64_t bits;     // size
    unsigned address;  // byte address
};

// The name of a block type ("CFM0", ...; "" for a type the table lacks).
const char* pgmio_pcf_block_name(unsigned type);

class PGMIO_PCF_FILE_INFO {
public:
    PGMIO_PCF_FILE_INFO(uint64_t bits, bool has_pcf_value, unsigned pcf_value, std::vector<PGMIO_PCF_BLOCK> blocks)
        : m_bits(bits), m_has_pcf_value(has_pcf_value), m_pcf_value(pcf_value), m_blocks(std::move(blocks))
    {
    }
    // The record's size in bits. The flag is kept for callers.
    uint64_t get_device_bit_count(bool reserved = false) const
    {
        (void)reserved;
        return m_bits;
    }
    // The descriptor that carries the PCF value: null when the record has none.
    const unsigned* get_pcf_value_descriptor() const { return m_has_pcf_value ? &m_pcf_value : nullptr; }
    unsigned get_n_blocks() const { return unsigned(m_blocks.size()); }
    // Null past the end.
    const PGMIO_PCF_BLOCK* get_block(unsigned index) const
    {
        return index < m_blocks.size() ? &m_blocks[index] : nullptr;
    }
    // --- Serial-flash loader
    // The flash-device description of a serial flash's record: its page
    // size in bytes and its sector size in KB (0 for other records).
    unsigned get_page_size() const { return m_page_bytes; }
    unsigned get_sector_size_kb() const { return m_sector_kb; }
    void set_flash_geometry(unsigned page_bytes, unsigned sector_kb)
    {
        m_page_bytes = page_bytes;
        m_sector_kb = sector_kb;
    }
    // --- End of serial-flash loader

private:
    uint64_t m_bits;
    bool m_has_pcf_value;
    unsigned m_pcf_value;
    std::vector<PGMIO_PCF_BLOCK> m_blocks;
    unsigned m_page_bytes = 0; // --- Serial-flash loader
    unsigned m_sector_kb = 0;  // --- Serial-flash loader
};

// The records of the device with that PCF name; null when it has no entry.
const std::vector<PGMIO_PCF_FILE_INFO>* pgmio_find_pcf_entry(const std::string& pcf_name);
