// pgm_make_jic: writes a JTAG indirect-configuration file (.jic) holding a
// flash image for the serial flash behind an FPGA's serial-flash loader, or
// the combined image of the quad-SPI flashes behind its quad-SPI loader
// (FLASH a QSPI_ flash of the device table: the flashes' capacity together,
// their bytes interleaved one by one), for examples and test fixtures.
//
//   pgm_make_jic OUTPUT FPGA FLASH BYTES [SEED] [generic]
//
// FPGA is an FPGA of the device table (pgm_tool_parts.h); a name the tool
// does not take is refused with the names it takes.
// The image is BYTES bytes of the deterministic example pattern of SEED
// (default 1). The container: the magic "JIC" and a zero byte, four zero
// bytes, the u32 packet count, then the packets (u16 tag, body length, body;
// little-endian): "Creator ID" (1), "Device Name" (2, the FPGA), "CFG FLASH
// Device Name" (27, the flash), the image as "CFG FLASH Data" (28: u16
// version 0, u32 chip-select mask 1, u32 length in bits, u16 0, the bytes)
// or, with "generic", as "CFG Generic Flash Data" (66: u64 body length; u16
// version 1, u32 chip-select mask 1, u32 minimum erase size 65536, the
// bytes), and the "Terminator" (8) with a u16 of 0.
#include "devdb.h"
#include "pgm_packet_file.h"
#include "pgm_tool_parts.h"
#include "sim_fpga.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: pgm_make_jic OUTPUT FPGA FLASH BYTES [SEED] [generic]\n");
        return 2;
    }
    const DEVDB_PART* fpga = pgm_tool_find_part("pgm_make_jic", argv[2], "FPGA", pgm_tool_is_fpga);
    if (!fpga)
        return 2;
    const DEVDB_PART* flash =
        pgm_tool_find_part("pgm_make_jic", argv[3], "serial or quad-SPI flash", [](const DEVDB_PART& part) {
            return part.user_family == DEV_FAMILY_ASC || pgm_tool_is_loader_flash(part, "QSPI_");
        });
    if (!flash)
        return 2;
    const unsigned long long bytes = std::strtoull(argv[4], nullptr, 0);
    if (bytes == 0 || bytes > flash->config_bits / 8) {
        std::fprintf(stderr, "pgm_make_jic: the image must hold 1 to %u bytes\n", flash->config_bits / 8);
        return 2;
    }
    const unsigned seed = argc >= 6 ? unsigned(std::strtoul(argv[5], nullptr, 0)) : 1;
    const bool generic = argc == 7 && std::string(argv[6]) == "generic";
    const std::vector<unsigned char> image = sim::example_bitstream(size_t(bytes), seed);

    PGM_PACKET_FILE file("JIC");
    file.packet(PGM_TAG_CREATOR_ID, pgm_text_body("pgm_make_jic"));
    file.packet(PGM_TAG_DEVICE_NAME, pgm_text_body(fpga->name));
    file.packet(PGM_TAG_FLASH_DEVICE_NAME, pgm_text_body(flash->name));
    if (generic)
        file.packet(PGM_TAG_GENERIC_FLASH_DATA, pgm_generic_flash_body(1, 1, 65536, image));
    else
        file.packet(PGM_TAG_FLASH_DATA, pgm_flash_data_body(image, 0, 1));
    file.packet(PGM_TAG_TERMINATOR, pgm_number_body(0, 2));
    const std::vector<uint8_t> out = file.file();

    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "pgm_make_jic: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
