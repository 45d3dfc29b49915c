// pgm_make_rbf: writes a raw configuration bitstream (.rbf) for a part of the
// device table, for examples and test fixtures: the bytes the device takes
// and nothing else, as long as the part's configuration. A
// secure-device-manager part whose configuration is whole 4 KB blocks (at
// least four) gets a sectioned bitstream: a firmware section of 8 KB, then
// an IO section for the rest, the device identity in the first descriptor.
// Any other part gets the deterministic pattern its simulated FPGA expects.
//
//   pgm_make_rbf OUTPUT PART [SEED]
#include "devdb.h"
#include "pgm_rbf_writer.h"
#include "sim_fpga.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: pgm_make_rbf OUTPUT PART [SEED]\n");
        return 2;
    }
    const DEVDB_PART* part = devdb_find_part(argv[2]);
    if (!part || part->config_bits == 0 || part->config_bits % 8 != 0) {
        std::fprintf(stderr, "pgm_make_rbf: '%s' is no part with a whole-byte configuration\n", argv[2]);
        return 2;
    }
    unsigned seed = argc == 4 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 1;
    std::vector<unsigned char> bytes;
    const unsigned long long config_bytes = part->config_bits / 8;
    if (part->caps.sdm_mailbox && config_bytes % 4096 == 0 && config_bytes >= 16384) {
        const std::string description = std::string("device ") + part->name + "\nusercode " + std::to_string(seed) +
                                        "\nfirmware CMF 8192\nsection IO " + std::to_string(config_bytes - 8192) +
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
