#include "pgm_pcf_container.h"

#include "devdb.h"

namespace {

struct DEVICE_PCF {
    const char* device; // lower case
    std::vector<PGM_PCF_FILE_INFO> records;
};

// The table, one entry per flash-based FPGA of the device table. Record 0:
// the clamp pins, cells 12 and 13. Record 1: the DSM (kind 6) in the first
// 2,048 bytes with the 128-bit-wide done-bit words at byte address 0x400,
// then the blocks UFM1, UFM0, CFM2, CFM1, CFM0 (kinds 1 to 5, sizes in bits,
// addresses in bytes), the flash id and the option list that places the ICB
// fields the examine rebuilds from the backup record.
// The layout itself is the device table's (devdb_find_talvi_flash).
DEVICE_PCF talvi_entry(const DEVDB_TALVI_FLASH& flash)
{
    return DEVICE_PCF{
        flash.part,
        {
            PGM_PCF_FILE_INFO{{1}, {32}, {0x0}, 0, {0, 0, 3 * 12, 3 * 13}, {}},
            PGM_PCF_FILE_INFO{{6, 1, 2, 3, 4, 5, 8},
                              std::vector<unsigned>(flash.slot_bits, flash.slot_bits + DEVDB_TALVI_SLOTS),
                              std::vector<unsigned>(flash.slot_start, flash.slot_start + DEVDB_TALVI_SLOTS),
                              flash.flash_id,
                              {},
                              {
                                  // CFM_ADD, CFM_X2, FALLBACK_ADDR, JTAG_SECURITY,
                                  // PROGRAM_DONE, RESERVED1 (kept erased).
                                  {36, 0, 2, 2, 0, 0},
                                  {37, 2, 1, 1, 2, 0},
                                  {22, 32, 8, 8, 8, 0},
                                  {25, 64, 32, 1, 3, 0},
                                  {27, 96, 32, 0, 0, 0},
                                  {1, 128, 32, 0, 0, 1},
                              }},
        },
    };
}

// The device table's flash-based FPGAs, in its order.
const std::vector<DEVICE_PCF>& talvi_records()
{
    static const std::vector<DEVICE_PCF> table = [] {
        unsigned count = 0;
        const DEVDB_TALVI_FLASH* flashes = devdb_talvi_flashes(&count);
        std::vector<DEVICE_PCF> records;
        for (unsigned i = 0; i < count; ++i)
            records.push_back(talvi_entry(flashes[i]));
        return records;
    }();
    return table;
}

// --- NAND flash loader
// The NAND parts by density. Small-page parts: 512 + 16 bytes per page on
// an 8-bit bus (mark in spare byte 6), 256 + 8 words on a 16-bit bus (mark
// in spare word 1), 32 pages per block; large-page parts: 2048 + 64 bytes
// or 1024 + 32 words, 64 pages per block, mark in spare word 1.
const std::vector<DEVICE_PCF>& nand_records()
{
    auto rec = [](const char* name, std::vector<PGM_NAND_PART> parts) {
        return DEVICE_PCF{name, {PGM_PCF_FILE_INFO{{}, {}, {}, 0, {}, {}, std::move(parts)}}};
    };
    static const std::vector<DEVICE_PCF> table = {
        rec("cfi_8mb", {}),
        rec("cfi_16mb", {}),
        rec("cfi_32mb", {}),
        rec("cfi_64mb", {{0xEC, 0xE6, 512, 32, 8, 6, 16, true}, {0xEC, 0x56, 512, 32, 16, 1, 8, true}}),
        rec("cfi_128mb", {{0xEC, 0x73, 1024, 32, 8, 6, 16, true}, {0xEC, 0x53, 1024, 32, 16, 1, 8, true}}),
        rec("cfi_256mb", {{0xEC, 0x75, 2048, 32, 8, 6, 16, true}}),
        rec("cfi_512mb", {{0xEC, 0x76, 4096, 32, 8, 6, 16, true}, {0x2C, 0xF0, 512, 64, 8, 1, 64, false}}),
        rec("cfi_1gb", {{0x2C, 0xF1, 1024, 64, 8, 1, 64, false}, {0x2C, 0xC1, 1024, 64, 16, 1, 32, false}}),
    };
    return table;
}
// --- End of NAND flash loader

} // namespace

const PGM_PCF_CONTAINER* PGM_PCF_CONTAINER::instance()
{
    static const PGM_PCF_CONTAINER container;
    return &container;
}

const PGM_PCF_FILE_INFO* PGM_PCF_CONTAINER::get_pcf_file_info(const std::string& device_name, unsigned index) const
{
    for (const DEVICE_PCF& entry : talvi_records())
        if (device_name == entry.device)
            return index < entry.records.size() ? &entry.records[index] : nullptr;
    for (const DEVICE_PCF& entry : nand_records())
        if (device_name == entry.device)
            return index < entry.records.size() ? &entry.records[index] : nullptr;
    return nullptr;
}

// --- Unified run

const std::vector<PGMIO_PCF_FILE_INFO>* PGM_PCF_CONTAINER::get_pcf_file_info(const std::string& pcf_name) const
{
    return pgmio_find_pcf_entry(pcf_name);
}

// --- End of unified run
