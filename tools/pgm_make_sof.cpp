// Writes the SOF or PMSF container a text description gives
// (pgm_sof_writer.h): pgm_make_sof DESCRIPTION OUTPUT. With --signed-ccert
// or --keychain-zky instead of a description it writes a compact
// certificate or a key file, each with a signature chain.
#include "pgm_sof_writer.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DESCRIPTION OUTPUT\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    if (what == "--signed-ccert" || what == "--keychain-zky") {
        const std::vector<PGM_SIGNATURE_CHAIN_TEXTS> chains = {
            {"owner", "0x7", "3", "", {{"secp384r1", "0A0B", "0C0D", "0x7", "3"}}}};
        std::vector<uint8_t> bytes =
            what == "--signed-ccert" ? pgm_compact_cert_bytes(2, 1, 0, {1, 2, 3, 4}) : pgm_key_file_bytes(32);
        const std::vector<uint8_t> block = pgm_signature_block_bytes("goskin", chains);
        bytes.insert(bytes.end(), block.begin(), block.end());
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return out.good() ? 0 : 1;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<uint8_t> bytes;
    std::string error;
    if (!in || !pgm_write_sof(text.str(), bytes, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], in ? error.c_str() : "cannot read");
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out.good() ? 0 : 1;
}
