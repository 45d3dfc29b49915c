// pgm_make_talvi_key: writes a TALVI key file (.ekp, the "EKT1" form of
// suite/prg_io/pgmio_ekp_file.h) for test fixtures and examples.
//
//   pgm_make_talvi_key OUTPUT PART WORD_ADDRESS [SEED]
//
// PART a TALVI part of the device table; WORD_ADDRESS the flash word (32-bit
// words, decimal or 0x hex, below 2^23) where the key record goes, stored as
// the address register takes it: the 23 address bits most significant first,
// bit 0 of byte 0 shifted first. The backup record is an intact one (each
// even byte the complement of the next) and the ICB data the pattern of SEED
// (default 1).
#include "devdb.h"
#include "pgm_tool_parts.h"
#include "pgmio_ekp_file.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    char* end = nullptr;
    const unsigned long word = argc >= 4 ? std::strtoul(argv[3], &end, 0) : 0;
    if (argc < 4 || argc > 5 || !end || *end || word >= (1ul << 23)) {
        std::fprintf(stderr, "usage: pgm_make_talvi_key OUTPUT TALVI_PART WORD_ADDRESS [SEED]\n");
        return 2;
    }
    const DEVDB_PART* part = pgm_tool_find_part("pgm_make_talvi_key", argv[2], "TALVI part",
                                                [](const DEVDB_PART& p) { return p.family == DEV_FAMILY_TALVI; });
    if (!part)
        return 2;
    std::mt19937 gen(argc == 5 ? unsigned(std::strtoul(argv[4], nullptr, 0)) : 1);
    unsigned char address[PGMIO_BITFIELD::TALVI_KEY_ADDRESS_BYTES] = {};
    for (unsigned b = 0; b < 23; ++b)
        if ((word >> b) & 1)
            address[(22 - b) / 8] = static_cast<unsigned char>(address[(22 - b) / 8] | (1u << ((22 - b) % 8)));
    std::vector<unsigned char> backup(PGMIO_BITFIELD::TALVI_KEY_BACKUP_BYTES);
    for (size_t k = 0; k < backup.size(); k += 2) {
        backup[k + 1] = static_cast<unsigned char>(gen());
        backup[k] = static_cast<unsigned char>(~backup[k + 1]);
    }
    std::vector<unsigned char> icb(PGMIO_BITFIELD::TALVI_KEY_ICB_BYTES);
    for (unsigned char& b : icb)
        b = static_cast<unsigned char>(gen());
    const std::vector<unsigned char> file =
        PGMIO_EKP_FILE::build_talvi_key(part->name, address, backup.data(), icb.data());
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
