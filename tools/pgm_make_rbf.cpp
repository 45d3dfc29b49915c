// pgm_make_rbf: writes a raw configuration bitstream (.rbf) for a part of the
// device table, the size of the part's configuration, with the device header
// and a deterministic pattern, for examples and test fixtures.
//
//   pgm_make_rbf OUTPUT PART [SEED]
#include "devdb.h"
#include "sim_fpga.h"

#include <cstdio>
#include <cstdlib>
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
    // The simulated FPGA of a bench expects the same bytes (bitstream pattern=SEED).
    std::vector<unsigned char> bytes = sim::example_bitstream(part->config_bits / 8, seed);
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    bool ok = std::fprintf(out, "#RBF device=%s\n", part->name) > 0 &&
              std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "pgm_make_rbf: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
