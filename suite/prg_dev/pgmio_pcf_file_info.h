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
//   - a generic CFI flash record (user family DEV_FAMILY_FLASH_LOADER,
//     device codes 727 to 739): one record whose device bit count is the
//     record's size and which carries the part list of that size
//     (PGMIO_CFI_PART, the table in pgmio_pcf_file_info.cpp); no blocks.
//   - a flash CPLD (TORVIL, TORVIN): one record whose bit count is its
//     CFM, with its BRELL record (below);
//   - a KEDRA flash configuration device: one record whose bit count is
//     its array, with the KEDRA constants of its silicon id (sectors of
//     the part's sector size from word 0, its boot limit);
//   - a LORIX2 configuration device: one record whose bit count is its
//     whole array (DEVDB_LORIX2_WORDS 64-bit words).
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

// One part of a generic CFI record's part list. Times in microseconds.
struct PGMIO_CFI_PART {
    unsigned id;            // (manufacturer << 16) + device
    unsigned second_id;     // (extended id 1 << 16) + extended id 2; 0 when none
    const char* name;
    unsigned typ_word_us;
    unsigned max_word_us;
    unsigned typ_buffer_us; // both buffer times 0: the part has no write buffer
    unsigned max_buffer_us;
    unsigned buffer_bytes;  // 0: any buffer size matches
    bool check_status;      // check the program status after programming
    bool top_boot;
};

// The BRELL record of a flash CPLD (TORVIL, TORVIN): its user flash (UFM)
// and the marks in its configuration flash (CFM). Made from the device table
// (devdb's variant 0 and DEVDB_FLASH_CPLD):
//   ufm_bits       UFM size in bits (a multiple of 16)
//   ufm_start      word address of UFM word 0 (the CFM's word count)
//   address_bits   width of the address register
//   done_bit, security_bits
//                  positions in the CFM (bit p % 16 of word p / 16)
//   siid_count, siid_bits, siid_table
//                  the accepted silicon ids: siid_count entries of
//                  siid_bits / siid_count bits end to end; in an entry bytes
//                  0 to 7 are the id's characters, byte 8 is 0 and byte 9 the
//                  revision
struct PGMIO_BRELL_INFO {
    unsigned ufm_bits = 0;
    unsigned ufm_start = 0;
    unsigned address_bits = 0;
    unsigned done_bit = 0;
    unsigned security_bits[2] = {0, 0};
    unsigned siid_count = 0;
    unsigned siid_bits = 0;
    std::vector<unsigned char> siid_table;
};

// The constants of a KEDRA flash configuration device of one silicon id:
// the boot limit (word address), the sector count and each sector's first
// word address.
struct PGMIO_KEDRA_CONSTANTS {
    unsigned boot_limit = 0;
    int16_t sector_count = 0;
    std::vector<unsigned> sectors;
};

// --- Socket devices
// The programming record of a socketed device (one per expected silicon id):
// u16 words by index; words 0 and 1 read together (word 0 low) are a 32-bit
// flag field. The words are laid out in pgmio_adapter.h.
typedef std::vector<uint16_t> HW_VOLTAGE_RECORD;

// A rectangle of the device's memory with a meaning: the silicon id (kind
// bit SOCKET_AREA_SILICON_ID, one id byte per row and column), or data
// locations whose bits under `mask` are ignored (kind exactly
// SOCKET_AREA_IGNORE_DATA). Columns and rows as the socket layout numbers
// them; a row is a word address within a column.
struct SOCKET_AREA {
    uint16_t first_column;
    uint16_t first_row;
    uint16_t column_count;
    uint16_t row_count;
    uint32_t mask;
    uint32_t kind;
};
constexpr uint32_t SOCKET_AREA_SILICON_ID = 0x10;
constexpr uint32_t SOCKET_AREA_IGNORE_DATA = 1024;
// --- End of socket devices

class PGMIO_PCF_FILE_INFO {
public:
    PGMIO_PCF_FILE_INFO(uint64_t bits, bool has_pcf_value, unsigned pcf_value, std::vector<PGMIO_PCF_BLOCK> blocks,
                        std::vector<PGMIO_CFI_PART> cfi_parts = {})
        : m_bits(bits), m_has_pcf_value(has_pcf_value), m_pcf_value(pcf_value), m_blocks(std::move(blocks)),
          m_cfi_parts(std::move(cfi_parts))
    {
    }
    // The part list of a generic CFI record (empty for other records).
    const std::vector<PGMIO_CFI_PART>& get_cfi_parts() const { return m_cfi_parts; }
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

    // KEDRA devices: the constants of a silicon id the device answers with
    // (null for any other), and those ids.
    const PGMIO_KEDRA_CONSTANTS* get_kedra_constants(unsigned silicon_id) const
    {
        for (size_t i = 0; i < m_kedra_ids.size(); ++i)
            if (m_kedra_ids[i] == silicon_id)
                return &m_kedra[i];
        return nullptr;
    }
    const std::vector<unsigned>& get_kedra_silicon_ids() const { return m_kedra_ids; }
    void add_kedra_variant(unsigned silicon_id, const PGMIO_KEDRA_CONSTANTS& constants)
    {
        m_kedra_ids.push_back(silicon_id);
        m_kedra.push_back(constants);
    }

    // The BRELL record; null for a device that is no flash CPLD.
    const PGMIO_BRELL_INFO* get_brell() const { return m_has_brell ? &m_brell : nullptr; }
    void set_brell(const PGMIO_BRELL_INFO& brell)
    {
        m_brell = brell;
        m_has_brell = true;
    }

    // --- Socket devices
    // The socket description of one variant: the areas (the first
    // `area_count` of them take part in the silicon id), the expected
    // silicon ids (one block of get_siid_length() words per alternative,
    // end to end), one programming record per alternative and the geometry
    // record (its fourth word is the bit spread W of the silicon-id bytes).
    void set_socket(uint16_t area_count, std::vector<SOCKET_AREA> areas, std::vector<uint16_t> expected_siids,
                    std::vector<HW_VOLTAGE_RECORD> records, std::vector<uint32_t> geometry);
    // Never more than the areas the list holds.
    uint16_t get_area_count() const;
    const std::vector<SOCKET_AREA>& get_areas() const { return m_areas; }
    // Blocks of L words the expected ids hold in full (never more).
    uint16_t get_n_alternatives() const;
    // L, the silicon id's length in bytes: the row x column sums of the
    // first area-count areas of the silicon-id kind.
    uint32_t get_siid_length() const;
    // Word k of alternative a's expected id; false past either end.
    bool get_expected_siid(unsigned alternative, unsigned k, uint32_t* value) const;
    // The record in use (null when the variant has none) and alternative a's
    // (null past the end).
    const HW_VOLTAGE_RECORD* get_voltage_record() const { return get_voltage_record(m_record_index); }
    const HW_VOLTAGE_RECORD* get_voltage_record(unsigned alternative) const
    {
        return alternative < m_records.size() ? &m_records[alternative] : nullptr;
    }
    // Which alternative's record is in use; selecting one the variant lacks
    // is refused (false, nothing changes).
    unsigned get_voltage_record_index() const { return m_record_index; }
    bool select_voltage_record(unsigned alternative);
    // Geometry word i; 0 past the end.
    uint32_t get_geometry(unsigned i) const { return i < m_geometry.size() ? m_geometry[i] : 0; }
    uint32_t get_siid_spread() const { return get_geometry(3); }
    // ZENTI: the column-word bits word-line extra bit t stands for (0 past
    // the list); the geometry's fourth, sixth and tenth words are the data
    // bits per column word W, the extra bits G and the word lines N.
    void set_gia_masks(std::vector<uint32_t> masks) { m_gia_masks = std::move(masks); }
    uint32_t get_gia_mask(unsigned t) const { return t < m_gia_masks.size() ? m_gia_masks[t] : 0; }
    // --- End of socket devices

private:
    // --- Socket devices
    uint16_t m_area_count = 0;
    std::vector<SOCKET_AREA> m_areas;
    std::vector<uint16_t> m_expected_siids;
    std::vector<HW_VOLTAGE_RECORD> m_records;
    unsigned m_record_index = 0;
    std::vector<uint32_t> m_geometry;
    std::vector<uint32_t> m_gia_masks;
    // --- End of socket devices
    std::vector<unsigned> m_kedra_ids;
    std::vector<PGMIO_KEDRA_CONSTANTS> m_kedra;
    bool m_has_brell = false;
    PGMIO_BRELL_INFO m_brell;
    uint64_t m_bits;
    bool m_has_pcf_value;
    unsigned m_pcf_value;
    std::vector<PGMIO_PCF_BLOCK> m_blocks;
    std::vector<PGMIO_CFI_PART> m_cfi_parts;
    unsigned m_page_bytes = 0; // --- Serial-flash loader
    unsigned m_sector_kb = 0;  // --- Serial-flash loader
};

// --- Socket devices
// Word i of a programming record (0 past its end) and its flag field.
inline uint16_t hw_record_word(const HW_VOLTAGE_RECORD& record, unsigned i)
{
    return i < record.size() ? record[i] : 0;
}
inline uint32_t hw_record_flags(const HW_VOLTAGE_RECORD& record)
{
    return uint32_t(hw_record_word(record, 0)) | uint32_t(hw_record_word(record, 1)) << 16;
}
// --- End of socket devices

// The records of the device with that PCF name; null when it has no entry.
const std::vector<PGMIO_PCF_FILE_INFO>* pgmio_find_pcf_entry(const std::string& pcf_name);
