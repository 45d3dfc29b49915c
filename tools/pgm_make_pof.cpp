// pgm_make_pof: writes a Programmer Object File (.pof; format in
// suite/prg_io/pgmio_pof_file.h) for a LORIX2 configuration device or a
// TORVIL/TORVIN flash CPLD of the device table, filled with a deterministic
// pattern, for examples and test fixtures.
//
//   pgm_make_pof OUTPUT PART [SEED] [automotive]
//
// A LORIX2 file holds the whole array (its done bit, bit 30 of word 0, as
// 1); a KEDRA file its whole array too (the done bit, bit 13 of word
// 0x8000, as 1); a flash CPLD file holds its CFM and its UFM, the done and
// security bits of CFM words 0 to 3 as 1, as a finished design leaves them.
// "automotive" marks the data for an automotive-grade device.
#include "devdb.h"
#include "pgmio_pof_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "automotive") != 0)) {
        std::fprintf(stderr, "usage: pgm_make_pof OUTPUT PART [SEED] [automotive]\n");
        return 2;
    }
    const DEVDB_PART* part = devdb_find_part(argv[2]);
    const DEVDB_FLASH_CPLD* cpld = part ? devdb_find_flash_cpld(part->device) : nullptr;
    const bool kedra = part && devdb_find_kedra(part->device);
    if (!part || (part->family != DEV_FAMILY_LORIX2 && !cpld && !kedra)) {
        std::fprintf(stderr, "pgm_make_pof: '%s' is no LORIX2, KEDRA or flash CPLD of the device table\n", argv[2]);
        return 2;
    }
    std::mt19937 gen(argc >= 4 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 1);
    PGMIO_POF_FILE::CONTENTS contents;
    contents.device = part->name;
    contents.automotive_grade = argc == 5;
    if (cpld) {
        contents.main_bits = part->config_bits;
        contents.main = pattern(part->config_bits / 8, gen);
        set_bit(contents.main, cpld->done_bit);
        set_bit(contents.main, cpld->security_bits[0]);
        set_bit(contents.main, cpld->security_bits[1]);
        contents.ufm_bits = part->n_variants ? part->variants[0].mem_size : 0;
        contents.ufm = pattern(contents.ufm_bits / 8, gen);
    } else if (kedra) {
        contents.main_bits = part->config_bits;
        contents.main = pattern(part->config_bits / 8, gen);
        set_bit(contents.main, 0x8000 * 16 + 13);
    } else {
        contents.main_bits = DEVDB_LORIX2_IMAGE_BYTES * 8;
        contents.main = pattern(DEVDB_LORIX2_IMAGE_BYTES, gen);
        set_bit(contents.main, 30);
    }
    const std::vector<unsigned char> file = PGMIO_POF_FILE::build(contents);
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
