// pgm_kex_asm: assembles Kex byte-code text into an image, or dumps an image.
//   pgm_kex_asm SOURCE.kasm IMAGE.kbc
//   pgm_kex_asm --dump IMAGE.kbc
#include "kex_asm.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

int main(int argc, char** argv)
{
    // Tested before the argument count, because a dump also has three arguments; a source file
    // named --dump therefore cannot be assembled.
    if (argc == 3 && std::string(argv[1]) == "--dump") {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            std::cerr << "pgm_kex_asm: cannot read " << argv[2] << "\n";
            return 1;
        }
        // The parentheses around the first iterator keep this from being parsed as a function
        // declaration.
        const std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::cout << kexasm::dump(image);
        return 0;
    }
    if (argc != 3) {
        std::cerr << "usage: pgm_kex_asm SOURCE IMAGE | pgm_kex_asm --dump IMAGE\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "pgm_kex_asm: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Assembly finishes before the output is opened, so a source error leaves an existing image
    // file untouched.
    const kexasm::RESULT result = kexasm::assemble(text.str());
    if (!result.ok) {
        std::cerr << argv[1] << ": " << result.error << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(result.image.data()), std::streamsize(result.image.size()));
    // Catches a failed open as well, since writing to an unopened stream leaves it in a failed
    // state.
    if (!out) {
        std::cerr << "pgm_kex_asm: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
