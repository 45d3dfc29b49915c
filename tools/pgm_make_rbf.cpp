// pgm_make_rbf: writes a raw configuration bitstream (.rbf) for an FPGA of the
// device table, for examples and test fixtures: the bytes the device takes
// and nothing else. A secure-device-manager part gets a sectioned bitstream
// (a firmware section, then an IO section, together as long as the part's
// configuration, the device identity in the first descriptor); any other
// part the deterministic pattern its simulated FPGA expects, as long as its
// configuration. With --speedmode, a TALVI part's speed-mode image: the
// bitstream of the design that carries the flash-programming core, which the
// device model takes from "<part in lower case>_speedmode.rbf" beside a POF.
//
//   pgm_make_rbf OUTPUT PART [SEED]
//   pgm_make_rbf --speedmode OUTPUT PART
#include "devdb.h"
#include "pgm_rbf_writer.h"
#include "pgm_tool_parts.h"
#include "sim_fpga.h"
#include "sim_talvi_core.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const bool speedmode = argc > 1 && std::string(argv[1]) == "--speedmode";
    if (speedmode) {
        --argc;
        ++argv;
    }
    if (argc < 3 || argc > 4 || (speedmode && argc != 3)) {
        std::fprintf(stderr, "usage: pgm_make_rbf OUTPUT PART [SEED]\n       pgm_make_rbf --speedmode OUTPUT PART\n");
        return 2;
    }
    // An FPGA whose configuration is whole bytes; with --speedmode a TALVI.
    const DEVDB_PART* part = pgm_tool_find_part(
        "pgm_make_rbf", argv[2], speedmode ? "TALVI part" : "FPGA",
        [speedmode](const DEVDB_PART& p) {
            return pgm_tool_is_fpga(p) && p.config_bits != 0 && p.config_bits % 8 == 0 &&
                   (!speedmode || p.family == DEV_FAMILY_TALVI);
        });
    if (!part)
        return 2;
    unsigned seed = argc == 4 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 1;
    std::vector<unsigned char> bytes;
    if (speedmode) {
        bytes = sim::talvi_speed_bitstream(part->config_bits / 8);
    } else if (part->caps.sdm_mailbox) {
        // The whole image is as long as the part's configuration (which the
        // simulated manager insists on): the firmware section and the rest.
        const unsigned long long config = part->config_bits / 8;
        const unsigned long long io = config > 8192 ? (config - 8192 + 4095) / 4096 * 4096 : 0;
        const std::string description = std::string("device ") + part->name + "\nusercode " + std::to_string(seed) +
                                        "\nfirmware CMF 8192\nsection IO " + std::to_string(io < 8192 ? 8192 : io) +
                                        "\n";
        std::string error;
        if (!pgm_write_rbf(description, bytes, error)) {
            std::fprintf(stderr, "pgm_make_rbf: %s\n", error.c_str());
            return 2;
        }
    } else {
        // The simulated FPGA of a bench expects the same bytes (bitstream pattern=SEED).
        bytes = sim::example_bitstream(part->config_bits / 8, seed);
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "pgm_make_rbf: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
