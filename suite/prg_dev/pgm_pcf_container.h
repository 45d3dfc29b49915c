// PCF information: what the device model knows of the on-chip flash of the
// flash-based FPGAs (user family DEV_FAMILY_TALVI), by device.
//
// A device has a list of records. Record 1 describes the configuration
// flash: its flash-region table, three lists side by side (entry i is one
// region: its kind, its width in bits and its byte address), and the 32-bit
// flash ID the flash identifies itself with. Region kind 8 marks the
// regions that hold the done-bit words; the last one of that kind is the
// one the SRAM configuration checks. Record 0 describes the SRAM image and
// carries no flash ID (0).
//
// The generic flash records of 8 Mbit to 1 Gbit (device codes 730 to 737,
// "cfi_8mb" ... "cfi_1gb") have one record listing the NAND parts of that
// density the NAND flash loader knows (nand_parts).
#pragma once

#include "pgmio_pcf_file_info.h"

#include <string>
#include <vector>

// --- NAND flash loader
// A NAND part as the NAND loader identifies it (manufacturer and device code
// of its id), with its geometry: blocks, pages per block, data bus width in
// bits, the 1-based spare word that carries the factory bad-block mark, the
// spare words per page and whether it is a small-page (512-byte class) part.
struct PGM_NAND_PART {
    unsigned manufacturer;
    unsigned device_code;
    unsigned blocks;
    unsigned pages_per_block;
    unsigned bus_width;
    unsigned marker_column;
    unsigned spare;
    bool small_page;
};
// --- End of NAND flash loader

struct PGM_PCF_FILE_INFO {
    std::vector<unsigned> region_kinds;
    std::vector<unsigned> region_widths;
    std::vector<unsigned> region_addresses;
    unsigned flash_id;
    // The NAND parts of a generic flash record's density (record 0 of the
    // records "cfi_8mb" to "cfi_1gb"); empty elsewhere.
    std::vector<PGM_NAND_PART> nand_parts = {};
};

// Kind of the flash regions that hold the done-bit words.
constexpr unsigned PGM_PCF_REGION_DONE_BITS = 8;
// The value of a done-bit word that marks a finished flash configuration, as
// the flash-word register takes it most significant bit first; the flash then
// holds 0xFFFF0000 as shifted (the word the SRAM-mode done check writes).
constexpr unsigned PGM_PCF_DONE_PATTERN = 0x0000FFFFu;

class PGM_PCF_CONTAINER {
public:
    // The one container of the process.
    static const PGM_PCF_CONTAINER* instance();
    // Record `index` of the device named `device_name` (in lower case, as the
    // device table spells it lowered); null when there is none.
    const PGM_PCF_FILE_INFO* get_pcf_file_info(const std::string& device_name, unsigned index) const;
    // --- Unified run
    // The programming-constant records of the device with that PCF name
    // (pgmio_pcf_file_info.h); null when it has none.
    const std::vector<PGMIO_PCF_FILE_INFO>* get_pcf_file_info(const std::string& pcf_name) const;
    // --- End of unified run
};
