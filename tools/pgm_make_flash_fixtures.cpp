// pgm_make_flash_fixtures DIR: writes the flash-image fixtures that seed the
// rpd fuzz target: an active-serial image with its factory image,
// remote-update tables, application image, PUF table and BOS blocks; the
// same bit-reversed; one with a spoiled copy; an upgraded chain; and the
// active-serial image cut inside its pointer area, a copy header, a main
// section header, a table, an entry and a BOS block.
#include "pgm_flash_image.h"
#include "pgm_rbf_writer.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> rbf(const std::string& description)
{
    std::vector<uint8_t> bytes;
    std::string error;
    if (!pgm_write_rbf(description, bytes, error)) {
        std::fprintf(stderr, "pgm_make_flash_fixtures: %s\n", error.c_str());
        bytes.clear();
    }
    return bytes;
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pgm_make_flash_fixtures DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<uint8_t> main = rbf("device sx20a\nsection IO\n");
    const std::vector<uint8_t> firmware = rbf("noidentity\nfirmware CMF\ndword 1056 0x01020300\n");

    PGM_FLASH_IMAGE image = pgm_as_image(1, 16, firmware, {main});
    image.put(0x150000, main); // factory image
    image.pointer_block(0x180000, {0x190000, 0xFFFFFFFFFFFFFFFFull, 0x1A0000});
    image.sub_partition_table(0x182000, {{"FACTORY", 0x150000, 0x10000, 0}, {"P1", 0x190000, 0x4000, 1}});
    image.put(0x190000, main);
    image.fill(0x1E0000, 32, 0);
    image.dword(0x1E0000 + 8, 0x100);
    image.reserve(0x1E1000);
    for (unsigned k = 0; k < 4; ++k) {
        image.copy_qword(k, 0x1F30, 0x180000);
        image.copy_qword(k, 0x1F40, 0x150000);
        image.copy_qword(k, 0x1F50, 0x182000);
        image.copy_qword(k, 0x1F90, 0x1E0000);
        image.copy_qword(k, 0x1F98, 0x1E0800);
        image.copy_dword(k, 0x1FB0, 8);
        image.seal_copy(k);
    }
    PGM_FLASH_IMAGE small = image;
    image.bos_block(0x200000, 0x10000, {{0x444949, 2, 3, 4}, {0}, {7, 1, 1, 1}});
    image.bos_block(0x210000, 0, {{0x40444949, 1, 1, 1}});

    bool ok = write(dir + "/as_image.rpd", image.bytes);
    std::vector<uint8_t> reversed = small.bytes;
    pgm_reverse_bits(reversed);
    ok = write(dir + "/as_reversed.rpd", reversed) && ok;
    PGM_FLASH_IMAGE spoiled = small;
    spoiled.spoil_copy(0);
    ok = write(dir + "/as_spoiled.rpd", spoiled.bytes) && ok;

    PGM_FLASH_IMAGE chain;
    chain.put(0, firmware);
    chain.put(8192, firmware);
    chain.put(16384, rbf("device sx20a\nsection DCIO\n"));
    chain.put(24576, main);
    ok = write(dir + "/upgraded.rpd", chain.bytes) && ok;

    const uint64_t cuts[] = {0x1800, 0x40404, 0x10000A, 0x150010, 0x180030, 0x182050, 0x200100, 0x210008};
    for (uint64_t cut : cuts) {
        char name[64];
        std::snprintf(name, sizeof name, "/as_cut_%llx.rpd", static_cast<unsigned long long>(cut));
        ok = write(dir + name, std::vector<uint8_t>(image.bytes.begin(), image.bytes.begin() + cut)) && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "pgm_make_flash_fixtures: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
