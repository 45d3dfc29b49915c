// pgm_make_pof: writes a Programmer Object File (.pof; format in
// suite/prg_io/pgmio_pof_file.h) for a LORIX2 configuration device or a
// TORVIL/TORVIN flash CPLD of the device table, filled with a deterministic
// pattern, for examples and test fixtures.
//
//   pgm_make_pof OUTPUT PART [SEED] [automotive]
//
// A LORIX2 file holds the whole array (its done bit, bit 30 of word 0, as
// 1); a LORIX1 file (a socket programming file) the bit image of its
// socket layout (suite/prg_dev/pgmio_pcf_info.h: the columns' 16-bit words
// in column order); a KEDRA file its whole array too (the done bit, bit 13 of word
// 0x8000, as 1); a flash CPLD file holds its CFM and its UFM, the done and
// security bits of CFM words 0 to 3 as 1, as a finished design leaves them;
// a serial configuration flash file its whole flash image; a DRAVO, SEVRIN
// or ZENTI file (a socket programming file) the bit image of its socket
// layout with a pattern in every data column (tools/pgm_socket_image.h).
// "automotive" marks the data for an automotive-grade device.
//
//   pgm_make_pof OUTPUT FPGA QSPI_FLASH BYTES [SEED]
//
// writes instead the combined image of the quad-SPI flashes behind the
// FPGA's quad-SPI loader (QSPI_FLASH: their capacity together; their bytes
// interleaved one by one): BYTES bytes of the example pattern of SEED
// (default 1) as the main region, the flash named in "CFG FLASH Device Name".
//
//   pgm_make_pof OUTPUT FPGA NAND_FLASH BYTES SEED [RBA_START [START:SIZE:NAME ...]]
//
// writes the image of the NAND flash behind the FPGA's NAND loader the same
// way, with the start byte address of the flash's reserved block area and
// partitions of the image (numbers in decimal or 0x hex).
//
//   pgm_make_pof OUTPUT FPGA VERSION FLASH:BYTES:START+LENGTH[:...] [...]
//                [ops=N] [opt=ADDRESS] [seed=N]
//
// writes the images of the parallel flashes behind the FPGA's parallel flash
// loader of version VERSION: one argument per flash in index order (FLASH a
// CFI_ flash of the device table, BYTES bytes of image, then its
// partitions, START and LENGTH in bytes, which hold the example pattern of
// the seed plus the flash index at their addresses; the other bytes are
// erased, 0xFF); each partition asks for the operations N (default 3: program and
// verify) and is named page_<flash>_<n>; ADDRESS is the option-bits byte
// address (default 0). Numbers may be given in hex (0x...).
//
//   pgm_make_pof OUTPUT TALVI_PART [SEED] [backup]
//
// writes the whole-flash image of a TALVI flash FPGA, laid out by record 1
// of its programming constants (suite/prg_dev/pgm_pcf_container.cpp): the
// pattern of SEED everywhere but the done-bit words, which stay erased as a
// design file leaves them; the flash map names the UFM blocks (type 2), CFM2
// and CFM1 (type 4) and CFM0 (type 8). "backup" adds the ICB backup record
// at the start of the CFM block the device table keeps it in: eight bytes
// of backup bits, each after its complement.
#include "devdb.h"
#include "pgm_pcf_container.h"
#include "pgm_socket_image.h"
#include "pgm_tool_parts.h"
#include "pgmio_pof_file.h"
#include "sim_fpga.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const char* const TOOL = "pgm_make_pof";

std::vector<unsigned char> pattern(size_t bytes, std::mt19937& gen)
{
    std::vector<unsigned char> data(bytes);
    for (unsigned char& b : data)
        b = static_cast<unsigned char>(gen());
    return data;
}

void set_bit(std::vector<unsigned char>& data, unsigned position)
{
    if (position / 8 < data.size())
        data[position / 8] = static_cast<unsigned char>(data[position / 8] | (1u << (position % 8)));
}

bool write_file(const char* path, const PGMIO_POF_FILE::CONTENTS& contents)
{
    const std::vector<unsigned char> file = PGMIO_POF_FILE::build(contents);
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::perror(path);
        return false;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(path);
        return false;
    }
    return true;
}

// The quad-SPI and NAND forms; argv[3] names a QSPI_ or NAND_ flash of the
// device table.
int make_qspi(int argc, char** argv, const DEVDB_PART* flash)
{
    const DEVDB_PART* fpga = pgm_tool_find_part(TOOL, argv[2], "FPGA", pgm_tool_is_fpga);
    if (!fpga)
        return 2;
    const unsigned long long bytes = argc >= 5 ? std::strtoull(argv[4], nullptr, 0) : 0;
    const bool nand = std::strncmp(flash->name, "NAND_", 5) == 0;
    if (argc > 6 && !nand) {
        std::fprintf(stderr, "pgm_make_pof: a quad-SPI image is OUTPUT FPGA QSPI_FLASH BYTES [SEED]\n");
        return 2;
    }
    if (bytes == 0 || bytes > flash->config_bits / 8) {
        std::fprintf(stderr, "pgm_make_pof: the image must hold 1 to %u bytes\n", flash->config_bits / 8);
        return 2;
    }
    PGMIO_POF_FILE::CONTENTS contents;
    contents.device = fpga->name;
    contents.flash = flash->name;
    const unsigned seed = argc >= 6 ? unsigned(std::strtoul(argv[5], nullptr, 0)) : 1;
    contents.main = sim::example_bitstream(size_t(bytes), seed);
    contents.main_bits = unsigned(bytes * 8);
    if (nand && argc >= 7) {
        contents.has_rba = true;
        contents.rba_start = uint32_t(std::strtoul(argv[6], nullptr, 0));
    }
    for (int i = 7; nand && i < argc; ++i) {
        char* end = nullptr;
        const uint32_t start = uint32_t(std::strtoul(argv[i], &end, 0));
        const uint32_t size = *end == ':' ? uint32_t(std::strtoul(end + 1, &end, 0)) : 0;
        if (*end != ':' || size == 0) {
            std::fprintf(stderr, "pgm_make_pof: a partition is START:SIZE:NAME, not %s\n", argv[i]);
            return 2;
        }
        contents.partitions.push_back({start, size, end + 1});
    }
    return write_file(argv[1], contents) ? 0 : 1;
}

unsigned long long number(const std::string& text, bool* ok)
{
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    *ok = *ok && !text.empty() && end && *end == 0;
    return v;
}

// The parallel-flash form; argv[3] is the loader version.
int make_pfl(int argc, char** argv)
{
    const DEVDB_PART* fpga = pgm_tool_find_part(TOOL, argv[2], "FPGA", pgm_tool_is_fpga);
    if (!fpga)
        return 2;
    bool ok = true;
    PGMIO_POF_FILE::CONTENTS contents;
    contents.device = fpga->name;
    contents.pfl_version = unsigned(number(argv[3], &ok));
    unsigned operations = 3, seed = 1;
    std::vector<std::string> flashes;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 4, "ops=") == 0)
            operations = unsigned(number(arg.substr(4), &ok));
        else if (arg.compare(0, 4, "opt=") == 0)
            contents.pfl_option_bits = uint32_t(number(arg.substr(4), &ok));
        else if (arg.compare(0, 5, "seed=") == 0)
            seed = unsigned(number(arg.substr(5), &ok));
        else
            flashes.push_back(arg);
    }
    ok = ok && !flashes.empty() && flashes.size() <= PGMIO_POF_FILE::PFL_MAX_FLASHES;
    for (unsigned k = 0; ok && k < flashes.size(); ++k) {
        std::vector<std::string> fields;
        for (size_t at = 0;;) {
            const size_t colon = flashes[k].find(':', at);
            fields.push_back(flashes[k].substr(at, colon == std::string::npos ? std::string::npos : colon - at));
            if (colon == std::string::npos)
                break;
            at = colon + 1;
        }
        const DEVDB_PART* flash = pgm_tool_find_part(TOOL, fields[0].c_str(), "CFI flash",
                                                     [](const DEVDB_PART& part) {
                                                         return pgm_tool_is_loader_flash(part, "CFI_");
                                                     });
        if (!flash)
            return 2;
        ok = fields.size() >= 3;
        if (!ok)
            break;
        const unsigned long long bytes = number(fields[1], &ok);
        ok = ok && bytes > 0 && bytes <= flash->config_bits / 8;
        PGMIO_POF_FILE::PFL_FLASH image;
        image.index = k;
        image.name = flash->name;
        // The pattern inside the partitions, erased bytes elsewhere.
        const std::vector<unsigned char> pattern =
            ok ? sim::example_bitstream(size_t(bytes), seed + k) : std::vector<unsigned char>();
        image.data.assign(pattern.size(), 0xFF);
        image.bits = unsigned(bytes * 8);
        for (size_t f = 2; ok && f < fields.size(); ++f) {
            const size_t plus = fields[f].find('+');
            PGMIO_POF_FILE::PFL_PARTITION part;
            part.flash = k;
            part.start = uint32_t(number(fields[f].substr(0, plus), &ok));
            part.length = plus == std::string::npos ? 0 : uint32_t(number(fields[f].substr(plus + 1), &ok));
            ok = ok && part.length > 0 && uint64_t(part.start) + part.length <= bytes;
            part.operations = operations;
            part.name = "page_" + std::to_string(k) + "_" + std::to_string(f - 2);
            if (ok)
                std::copy(pattern.begin() + part.start, pattern.begin() + part.start + part.length,
                          image.data.begin() + part.start);
            contents.pfl_partitions.push_back(part);
        }
        contents.pfl_flashes.push_back(image);
    }
    if (!ok) {
        std::fprintf(stderr, "pgm_make_pof: needs an FPGA of the device table, a version and per flash "
                             "CFI_<size>:BYTES:START+LENGTH..., each partition inside its flash's bytes\n");
        return 2;
    }
    return write_file(argv[1], contents) ? 0 : 1;
}

// --- TALVI flash FPGAs
// The flash-map partitions: type, name and the block kinds each spans.
struct TALVI_MAP_ENTRY {
    unsigned type;
    const char* name;
    unsigned first_kind, last_kind;
};
constexpr TALVI_MAP_ENTRY TALVI_MAP[] = {{2, "UFM", 1, 2}, {4, "CFM2_CFM1", 3, 4}, {8, "CFM0", 5, 5}};
// Flash slot s of the TALVI algorithm is the block of this kind.
constexpr unsigned TALVI_SLOT_KINDS[] = {6, 1, 2, 3, 4, 5, 8};

int make_talvi(int argc, char** argv, const DEVDB_PART* part)
{
    std::string lower = part->name;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const PGM_PCF_FILE_INFO* layout = PGM_PCF_CONTAINER::instance()->get_pcf_file_info(lower, 1);
    const bool backup = argc == 5 && std::strcmp(argv[4], "backup") == 0;
    if (!layout || argc > 5 || (argc == 5 && !backup)) {
        std::fprintf(stderr, "pgm_make_pof: a TALVI image is OUTPUT PART [SEED] [backup] of a part with "
                             "programming constants\n");
        return 2;
    }
    const size_t n = std::min({layout->region_kinds.size(), layout->region_widths.size(),
                               layout->region_addresses.size()});
    uint32_t flash_bytes = 0;
    for (size_t k = 0; k < n; ++k)
        if (layout->region_kinds[k] != PGM_PCF_REGION_DONE_BITS)
            flash_bytes = std::max(flash_bytes, layout->region_addresses[k] + layout->region_widths[k] / 8);
    std::mt19937 gen(argc >= 4 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 1);
    PGMIO_POF_FILE::CONTENTS contents;
    contents.device = part->name;
    contents.main = pattern(flash_bytes, gen);
    contents.main_bits = flash_bytes * 8;
    for (size_t k = 0; k < n; ++k)
        if (layout->region_kinds[k] == PGM_PCF_REGION_DONE_BITS)
            std::fill_n(contents.main.begin() + layout->region_addresses[k],
                        std::min<size_t>(2 * layout->region_widths[k] / 8, flash_bytes - layout->region_addresses[k]),
                        0xFF);
    for (const TALVI_MAP_ENTRY& entry : TALVI_MAP) {
        uint32_t start = flash_bytes, stop = 0;
        for (size_t k = 0; k < n; ++k)
            if (layout->region_kinds[k] >= entry.first_kind && layout->region_kinds[k] <= entry.last_kind) {
                start = std::min(start, layout->region_addresses[k]);
                stop = std::max(stop, layout->region_addresses[k] + layout->region_widths[k] / 8);
            }
        if (start < stop)
            contents.flash_map.push_back({entry.type, start, stop - start, entry.name});
    }
    const unsigned slot = devdb_talvi_icb_backup_block(part->device);
    for (size_t k = 0; backup && slot < std::size(TALVI_SLOT_KINDS) && k < n; ++k)
        if (layout->region_kinds[k] == TALVI_SLOT_KINDS[slot]) {
            contents.has_icb_backup = true;
            contents.icb_backup_address = layout->region_addresses[k];
            for (unsigned b = 0; b < PGMIO_POF_FILE::ICB_BACKUP_BYTES; b += 2) {
                const unsigned char bits = static_cast<unsigned char>(gen());
                contents.main[contents.icb_backup_address + b] = static_cast<unsigned char>(~bits);
                contents.main[contents.icb_backup_address + b + 1] = bits;
            }
        }
    if (backup && !contents.has_icb_backup) {
        std::fprintf(stderr, "pgm_make_pof: the device table keeps no ICB backup block for %s\n", part->name);
        return 2;
    }
    return write_file(argv[1], contents) ? 0 : 1;
}
// --- End of TALVI flash FPGAs

// The socketed parts with their own cell layouts: DRAVO, SEVRIN and ZENTI.
bool is_socket_cpld(const DEVDB_PART& part)
{
    return devdb_find_dravo(part.device) || devdb_find_zenti(part.device);
}

// The parts of the single-part forms: LORIX1, LORIX2, KEDRA, flash CPLDs,
// serial flashes, TALVI, DRAVO, SEVRIN and ZENTI.
bool is_single_part(const DEVDB_PART& part)
{
    return part.family == DEV_FAMILY_LORIX2 || part.family == DEV_FAMILY_LORIX1 || part.family == DEV_FAMILY_ASC ||
           part.family == DEV_FAMILY_TALVI || devdb_find_flash_cpld(part.device) || devdb_find_kedra(part.device) ||
           is_socket_cpld(part);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strncmp(argv[4], "CFI_", 4) == 0)
        return make_pfl(argc, argv);
    // The quad-SPI and NAND forms, by the kind the flash's name starts with.
    for (const char* kind : {"QSPI_", "NAND_"})
        if (argc >= 4 && strncasecmp(argv[3], kind, std::strlen(kind)) == 0) {
            const DEVDB_PART* flash = pgm_tool_find_part(TOOL, argv[3], *kind == 'Q' ? "quad-SPI flash" : "NAND flash",
                                                         [kind](const DEVDB_PART& part) {
                                                             return pgm_tool_is_loader_flash(part, kind);
                                                         });
            return flash ? make_qspi(argc, argv, flash) : 2;
        }
    const DEVDB_PART* talvi = argc >= 3 ? devdb_find_part(argv[2]) : nullptr;
    if (argc >= 3 && argc <= 5 && talvi && talvi->family == DEV_FAMILY_TALVI)
        return make_talvi(argc, argv, talvi);
    if (argc < 3 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "automotive") != 0)) {
        std::fprintf(stderr, "usage: pgm_make_pof OUTPUT PART [SEED] [automotive]\n"
                             "       pgm_make_pof OUTPUT FPGA QSPI_FLASH BYTES [SEED]\n"
                             "       pgm_make_pof OUTPUT FPGA NAND_FLASH BYTES SEED [RBA_START [START:SIZE:NAME ...]]\n"
                             "       pgm_make_pof OUTPUT TALVI_PART [SEED] [backup]\n"
                             "       pgm_make_pof OUTPUT FPGA VERSION FLASH:BYTES:START+LENGTH[:...] [...] "
                             "[ops=N] [opt=ADDRESS] [seed=N]\n");
        return 2;
    }
    const DEVDB_PART* part =
        pgm_tool_find_part(TOOL, argv[2],
                           "LORIX1, LORIX2, KEDRA, flash CPLD, serial flash, TALVI, DRAVO, SEVRIN or ZENTI part",
                           is_single_part);
    if (!part)
        return 2;
    const DEVDB_FLASH_CPLD* cpld = devdb_find_flash_cpld(part->device);
    const bool kedra = devdb_find_kedra(part->device) != nullptr;
    const bool serial_flash = part->family == DEV_FAMILY_ASC;
    const bool lorix1 = part->family == DEV_FAMILY_LORIX1;
    std::mt19937 gen(argc >= 4 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 1);
    PGMIO_POF_FILE::CONTENTS contents;
    contents.device = part->name;
    contents.automotive_grade = argc == 5;
    if (is_socket_cpld(*part)) {
        std::unique_ptr<PGMIO_PCF_INFO> info = pgmio_create_pcf_info(*part);
        if (!info) {
            std::fprintf(stderr, "pgm_make_pof: the device table gives %s no socket layout\n", part->name);
            return 2;
        }
        contents.main = pgm_socket_image(*info, argc >= 4 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 1);
        contents.main_bits = unsigned(info->get_bit_count());
    } else if (cpld) {
        contents.main_bits = part->config_bits;
        contents.main = pattern(part->config_bits / 8, gen);
        set_bit(contents.main, cpld->done_bit);
        set_bit(contents.main, cpld->security_bits[0]);
        set_bit(contents.main, cpld->security_bits[1]);
        contents.ufm_bits = part->n_variants ? part->variants[0].mem_size : 0;
        contents.ufm = pattern(contents.ufm_bits / 8, gen);
    } else if (serial_flash || lorix1) {
        contents.main_bits = part->config_bits;
        contents.main = pattern(part->config_bits / 8, gen);
    } else if (kedra) {
        contents.main_bits = part->config_bits;
        contents.main = pattern(part->config_bits / 8, gen);
        set_bit(contents.main, 0x8000 * 16 + 13);
    } else {
        contents.main_bits = DEVDB_LORIX2_IMAGE_BYTES * 8;
        contents.main = pattern(DEVDB_LORIX2_IMAGE_BYTES, gen);
        set_bit(contents.main, 30);
    }
    return write_file(argv[1], contents) ? 0 : 1;
}
