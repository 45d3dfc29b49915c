// pgm_make_example_file: writes the input files of the examples (examples/)
// that cannot be kept as text, with fixed patterns so that a run's result
// can be checked:
//
//   pgm_make_example_file key OUTPUT [--key-bits N] [--tck HZ] [--security] [--seed N]
//       a key file (pgmio_ekp_file.h: "EKP1", no device name, no option
//       fuses): .ekp for key programming over JTAG, .zky for a device
//       manager's key run
//   pgm_make_example_file pr OUTPUT PART WORDS [--seed N]
//       a partial-reconfiguration bitstream for PART of WORDS 16-bit words
//       (no word that the algorithm treats as a mark); the file is the
//       bitstream alone and names no device
//   pgm_make_example_file bytes OUTPUT COUNT [--seed N]
//       COUNT bytes of a counting pattern (a device manager's configuration)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: pgm_make_example_file key OUTPUT [--key-bits N] [--tck HZ] [--security] [--seed N]\n"
                 "       pgm_make_example_file pr OUTPUT PART WORDS [--seed N]\n"
                 "       pgm_make_example_file bytes OUTPUT COUNT [--seed N]\n");
    return 2;
}

bool number(const char* text, unsigned long& value)
{
    char* end = nullptr;
    value = std::strtoul(text, &end, 0);
    return text[0] != '-' && end && *end == '\0' && end != text;
}

bool write(const char* path, const std::vector<uint8_t>& bytes)
{
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::perror(path);
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "pgm_make_example_file: cannot write %s\n", path);
    return ok;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// A key no one mistakes for a count: every byte's high nibble is 0xA.
std::vector<uint8_t> key_file(unsigned key_bits, uint32_t tck_hz, bool security, unsigned seed)
{
    std::vector<uint8_t> out = {'E', 'K', 'P', '1'};
    put_u32(out, tck_hz);
    out.push_back(security ? 0x80 : 0x00);
    out.push_back(0);  // no device name
    out.push_back(0);
    out.push_back(0);
    put_u32(out, key_bits);
    put_u32(out, 0);  // no option fuses
    uint32_t x = 0x9E3779B9u ^ seed;
    for (unsigned i = 0; i < (key_bits + 7) / 8; ++i) {
        x = x * 1664525u + 1013904223u;
        out.push_back(uint8_t(0xA0 | ((x >> 24) & 0x0F)));
    }
    return out;
}

// The words the partial-reconfiguration algorithm looks for (PR_DONE and
// compression marks) never appear.
std::vector<uint8_t> pr_bitstream(unsigned long words, unsigned seed)
{
    std::vector<uint8_t> out;
    uint32_t x = seed;
    for (unsigned long i = 0; i < words; ++i) {
        x = x * 1103515245u + 12345u;
        uint16_t w = uint16_t(x >> 16);
        if (w == 0xFBAE || w == 0xB43C || w == 0x0200)
            w = 0x1234;
        out.push_back(uint8_t(w));
        out.push_back(uint8_t(w >> 8));
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string kind = argv[1];
    const char* output = argv[2];
    std::vector<const char*> positional;
    unsigned long key_bits = 256, tck = 0, seed = 1;
    bool security = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        unsigned long* value = arg == "--key-bits" ? &key_bits : arg == "--tck" ? &tck : arg == "--seed" ? &seed
                                                                                                          : nullptr;
        if (value) {
            if (i + 1 >= argc || !number(argv[++i], *value))
                return usage();
        } else if (arg == "--security") {
            security = true;
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            positional.push_back(argv[i]);
        }
    }
    std::vector<uint8_t> bytes;
    unsigned long count = 0;
    if (kind == "key" && positional.empty() && key_bits >= 1 && key_bits <= 65536 && tck <= 0xFFFFFFFFul) {
        bytes = key_file(unsigned(key_bits), uint32_t(tck), security, unsigned(seed));
    } else if (kind == "pr" && positional.size() == 2 && number(positional[1], count) && count > 0) {
        bytes = pr_bitstream(count, unsigned(seed));
    } else if (kind == "bytes" && positional.size() == 1 && number(positional[0], count) && count <= (1ul << 30)) {
        for (unsigned long i = 0; i < count; ++i)
            bytes.push_back(uint8_t(i * 7 + 3 + seed));
    } else {
        return usage();
    }
    return write(output, bytes) ? 0 : 1;
}
