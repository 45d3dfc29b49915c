// pgm_make_unified_fixture: writes the input files of secure-device-manager
// runs for tests and examples, in the formats of the suite's readers:
//
//   pgm_make_unified_fixture fuse OUTPUT [short]
//       a fuse file (pgmio_fuse.h) with two banks of four rows, fuse details
//       and the named fuse "Decommission FIPS"; "short" leaves the last row
//       of the second bank out
//   pgm_make_unified_fixture ccert OUTPUT TYPE SUBTYPE [KEYCHAIN [bad-crc]]
//       a compact certificate (pgmio_compact_cert_writer.h) with a 24-byte
//       payload; "bad-crc" spoils its check value
//   pgm_make_unified_fixture puf OUTPUT
//   pgm_make_unified_fixture wkey OUTPUT
//       a PUF helper-data file ("PUFH", version 1, 40 bytes of data) or a
//       wrapped-key file ("WKEY", then 36 bytes)
//
// The data bytes are a fixed pattern, so that tests can rebuild what they
// expect.
#include "pgmio_bytes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> pattern(size_t count, unsigned seed)
{
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = (unsigned char)(i * 29 + seed * 7 + 1);
    return bytes;
}

bool write(const char* path, const void* data, size_t count)
{
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::perror(path);
        return false;
    }
    bool ok = std::fwrite(data, 1, count, out) == count;
    ok = std::fclose(out) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "pgm_make_unified_fixture: cannot write %s\n", path);
    return ok;
}

unsigned number(const char* text)
{
    return unsigned(std::strtoul(text, nullptr, 0));
}

bool fuse_file(const char* path, bool short_bank)
{
    std::string text = "# fuse file written by pgm_make_unified_fixture\n"
                       "FUSE_FILE 1\n"
                       "SECURITY_OPTIONS 0x00000013\n"
                       "USER_FUSES 0x11111111 0x22222222 0x33333333\n"
                       "VAB_COUNTERS 1 2 3 4 5 6\n"
                       "FP_COUNTERS 0 0 1 1 2 2\n"
                       "GDR_SP0_ACCESS 1\n"
                       "FULL_SEU 0\n"
                       "BANK 0 0 4\n"
                       "ROWS 0x00000001 0x00000100 0x00010000 0x01000000\n"
                       "FUSE 0x10 0x20 0x30 1 Decommission FIPS\n"
                       "BANK 1 0 4\n";
    text += short_bank ? "ROWS 0x80000000 0x40000000 0x20000000\n"
                       : "ROWS 0x80000000 0x40000000 0x20000000 0x10000000\n";
    return write(path, text.data(), text.size());
}

bool compact_cert(const char* path, unsigned type, unsigned subtype, unsigned keychain, bool bad_crc)
{
    const std::vector<unsigned char> payload = pattern(24, type);
    std::vector<unsigned char> bytes = {'C', 'C', 'R', 'T'};
    pgmio_put_word(bytes, type);
    pgmio_put_word(bytes, subtype);
    pgmio_put_word(bytes, keychain);
    pgmio_put_word(bytes, unsigned(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    pgmio_put_word(bytes, gen_crc32(bytes.data(), bytes.size()) ^ (bad_crc ? 1u : 0u));
    return write(path, bytes.data(), bytes.size());
}

bool puf_file(const char* path)
{
    const std::vector<unsigned char> data = pattern(40, 12);
    std::vector<unsigned char> bytes = {'P', 'U', 'F', 'H'};
    pgmio_put_word(bytes, 1);
    pgmio_put_word(bytes, unsigned(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return write(path, bytes.data(), bytes.size());
}

bool wkey_file(const char* path)
{
    const std::vector<unsigned char> data = pattern(36, 13);
    std::vector<unsigned char> bytes = {'W', 'K', 'E', 'Y'};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return write(path, bytes.data(), bytes.size());
}

int usage()
{
    std::fprintf(stderr, "usage: pgm_make_unified_fixture fuse OUTPUT [short]\n"
                         "       pgm_make_unified_fixture ccert OUTPUT TYPE SUBTYPE [KEYCHAIN [bad-crc]]\n"
                         "       pgm_make_unified_fixture puf|wkey OUTPUT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string kind = argv[1];
    const char* out = argv[2];
    bool ok = false;
    if (kind == "fuse" && argc <= 4)
        ok = fuse_file(out, argc == 4 && std::strcmp(argv[3], "short") == 0);
    else if (kind == "ccert" && argc >= 5 && argc <= 7)
        ok = compact_cert(out, number(argv[3]), number(argv[4]), argc >= 6 ? number(argv[5]) : 0,
                          argc == 7 && std::strcmp(argv[6], "bad-crc") == 0);
    else if (kind == "puf" && argc == 3)
        ok = puf_file(out);
    else if (kind == "wkey" && argc == 3)
        ok = wkey_file(out);
    else
        return usage();
    return ok ? 0 : 1;
}
