// pgm_make_sectioned_rbf: writes a sectioned bitstream or bare firmware
// image from a text description (pgm_rbf_writer.h).
//
//   pgm_make_sectioned_rbf DESCRIPTION OUTPUT
#include "pgm_rbf_writer.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pgm_make_sectioned_rbf DESCRIPTION OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<uint8_t> bytes;
    std::string error;
    // The output is opened only after this succeeds, so a faulty description leaves an existing
    // output file as it was. Such a description exits with 2, like wrong usage; files that cannot
    // be opened or written exit with 1.
    if (!pgm_write_rbf(text.str(), bytes, error)) {
        std::fprintf(stderr, "pgm_make_sectioned_rbf: %s: %s\n", argv[1], error.c_str());
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffered bytes, so the one test below covers a failed open, write or
    // flush.
    out.close();
    if (!out) {
        std::fprintf(stderr, "pgm_make_sectioned_rbf: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
