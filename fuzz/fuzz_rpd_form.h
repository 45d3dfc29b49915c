// The rpd fuzz target's input form. An active-serial flash image is at
// least 786,436 bytes, nearly all of them erased; fed whole, the fuzzer
// would spend its time copying, hashing and mutating padding. An input
// instead describes an image:
//   size     u32, little-endian: the image's length, modulo 4 MiB + 1
//   fill     u8: the byte at every position no record writes (0xFF, erased)
//   records, to the input's end, each
//     offset u32 and length u16 (little-endian), then `length` bytes, fewer
//     where the input ends; bytes that fall past the image's end are dropped.
// An input shorter than the 5 bytes of size and fill describes an empty
// image. `pgm_rpd_fuzz_form` turns images into this form (the seeds) and
// back (to open a crashing input with the tools).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pgm_fuzz {

const size_t RPD_FORM_MAX_IMAGE = size_t(4) << 20;
const size_t RPD_FORM_HEAD = 5;
const size_t RPD_FORM_RECORD_HEAD = 6;

// One record of an input: `count` bytes from `bytes` at `offset` (cut to
// the image's end).
struct RPD_FORM_RECORD {
    size_t offset;
    size_t count;
    const uint8_t* bytes;
};

// An input taken apart; the records point into the input.
struct RPD_FORM {
    size_t size = 0;
    uint8_t fill = 0xFF;
    std::vector<RPD_FORM_RECORD> records;
};

RPD_FORM rpd_form_parse(const uint8_t* input, size_t size);
// The same into `form`, whose record list keeps its storage.
void rpd_form_parse(const uint8_t* input, size_t size, RPD_FORM& form);

// The whole image an input describes.
std::vector<uint8_t> rpd_form_decode(const uint8_t* input, size_t size);

// The form of `image` (at most RPD_FORM_MAX_IMAGE bytes): the most common
// byte as fill, every other run as a record (runs a few fill bytes apart
// joined), so that decoding gives the image back.
std::vector<uint8_t> rpd_form_encode(const std::vector<uint8_t>& image);

// The image of the fuzz target's inputs, laid out in one buffer kept for
// the process: an input costs the bytes its records write and the bytes
// the previous input's records left, not the image's length. Bytes past
// the image's end are poisoned for the address sanitizer, so a read past
// it is caught as in a buffer of the image's own length.
class RPD_FORM_IMAGE {
public:
    RPD_FORM_IMAGE();
    ~RPD_FORM_IMAGE();
    RPD_FORM_IMAGE(const RPD_FORM_IMAGE&) = delete;
    RPD_FORM_IMAGE& operator=(const RPD_FORM_IMAGE&) = delete;

    // Lays out the image of `input`; its bytes are valid, and may be
    // rewritten, until the next call.
    uint8_t* lay_out(const uint8_t* input, size_t size);
    size_t size() const { return m_size; }
    // To call when the image's user may have rewritten bytes other than
    // those the records wrote: the next layout starts from scratch.
    void touched_all() { m_clean = 0; }
    // To call when the image's user has reversed the bits of every byte of
    // the image and changed nothing else.
    void mirrored();

private:
    void set_size(size_t size);

    uint8_t* m_bytes;
    size_t m_size = 0;
    // [0, m_clean) holds m_fill but for the ranges in m_written.
    size_t m_clean = 0;
    uint8_t m_fill = 0xFF;
    std::vector<RPD_FORM_RECORD> m_written;
    RPD_FORM m_form; // the last input, taken apart
};

} // namespace pgm_fuzz
