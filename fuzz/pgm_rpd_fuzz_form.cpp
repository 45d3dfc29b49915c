// pgm_rpd_fuzz_form encode|decode IN OUT: writes the rpd fuzz target's
// input form of the flash image IN, or the image that the input IN
// describes (fuzz_rpd_form.h).
#include "fuzz_rpd_form.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

bool read_file(const char* path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Stream buffer iterators take the bytes unformatted, so whitespace and zero bytes are kept.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const char* path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes what is still buffered, so a late write error shows in the result. A failed
    // open also ends up there, as the stream stays in its failed state.
    out.close();
    return bool(out);
}

} // namespace

int main(int argc, char** argv)
{
    // The argument count is tested first, so argv[1] is read only when it exists.
    const bool encode = argc == 4 && std::strcmp(argv[1], "encode") == 0;
    const bool decode = argc == 4 && std::strcmp(argv[1], "decode") == 0;
    if (!encode && !decode) {
        std::fprintf(stderr, "usage: pgm_rpd_fuzz_form encode|decode IN OUT\n");
        return 2;
    }
    std::vector<uint8_t> in;
    if (!read_file(argv[2], in)) {
        std::fprintf(stderr, "pgm_rpd_fuzz_form: cannot read %s\n", argv[2]);
        return 1;
    }
    // A longer image would not survive the round trip: the parser takes the size modulo the
    // maximum plus 1, so one byte too many would decode as an empty image.
    if (encode && in.size() > pgm_fuzz::RPD_FORM_MAX_IMAGE) {
        std::fprintf(stderr, "pgm_rpd_fuzz_form: %s is larger than %zu bytes\n", argv[2], pgm_fuzz::RPD_FORM_MAX_IMAGE);
        return 1;
    }
    // Decoding has no failure case: a file shorter than the head gives an empty image, and so an
    // empty output file.
    const std::vector<uint8_t> out = encode ? pgm_fuzz::rpd_form_encode(in) : pgm_fuzz::rpd_form_decode(in.data(), in.size());
    if (!write_file(argv[3], out)) {
        std::fprintf(stderr, "pgm_rpd_fuzz_form: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
