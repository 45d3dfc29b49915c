/*
 * Converts between fuzzer inputs and flash images, and keeps one image buffer current from input
 * to input. Parsing splits an input into a size, a fill byte and records; the plain decoder and
 * RPD_FORM_IMAGE both lay those records over the fill, while the encoder finds the records in a
 * finished image. RPD_FORM_IMAGE allocates the largest image once, then repairs only what the last
 * layout changed, so its clean length, fill and written ranges must stay in step with the buffer.
 * Its poison marks follow the current size.
 */
#include "fuzz_rpd_form.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature, GCC through the macro tested below.
#define PGM_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PGM_FUZZ_ASAN 1
#endif
#ifdef PGM_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace pgm_fuzz {

namespace {

uint32_t read_le32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void put_le(std::vector<uint8_t>& out, uint64_t value, unsigned bytes)
{
    for (unsigned k = 0; k < bytes; ++k)
        out.push_back(uint8_t(value >> (8 * k)));
}

// Marks [from, to) of the buffer as outside the image, or inside again.
void poison(uint8_t* bytes, size_t from, size_t to, bool outside)
{
#ifdef PGM_FUZZ_ASAN
    if (outside)
        ASAN_POISON_MEMORY_REGION(bytes + from, to - from);
    else
        ASAN_UNPOISON_MEMORY_REGION(bytes + from, to - from);
#else
    (void)bytes, (void)from, (void)to, (void)outside;
#endif
}

} // namespace

RPD_FORM rpd_form_parse(const uint8_t* input, size_t size)
{
    RPD_FORM form;
    rpd_form_parse(input, size, form);
    return form;
}

void rpd_form_parse(const uint8_t* input, size_t size, RPD_FORM& form)
{
    // Reset before the length test, so that a null or short input leaves an empty image and not
    // the previous one.
    form.size = 0;
    form.fill = 0xFF;
    form.records.clear();
    if (input == nullptr || size < RPD_FORM_HEAD)
        return;
    form.size = size_t(read_le32(input) % (RPD_FORM_MAX_IMAGE + 1));
    form.fill = input[4];
    // `given` is cut to what is left, so `at` never passes `size` and the unsigned difference
    // cannot wrap. A tail shorter than a record's head is ignored.
    for (size_t at = RPD_FORM_HEAD; size - at >= RPD_FORM_RECORD_HEAD;) {
        const size_t offset = read_le32(input + at);
        const size_t length = size_t(input[at + 4]) | size_t(input[at + 5]) << 8;
        at += RPD_FORM_RECORD_HEAD;
        const size_t given = std::min(length, size - at);
        // The test also keeps form.size - offset from wrapping. In a 10-byte image, 4 bytes at
        // offset 8 are cut to 2; the input is still stepped over by all 4.
        if (offset < form.size)
            form.records.push_back({offset, std::min(given, form.size - offset), input + at});
        at += given;
    }
}

std::vector<uint8_t> rpd_form_decode(const uint8_t* input, size_t size)
{
    const RPD_FORM form = rpd_form_parse(input, size);
    // Records are copied in input order, so where two overlap the later one wins.
    std::vector<uint8_t> image(form.size, form.fill);
    for (const RPD_FORM_RECORD& record : form.records)
        std::memcpy(image.data() + record.offset, record.bytes, record.count);
    return image;
}

std::vector<uint8_t> rpd_form_encode(const std::vector<uint8_t>& image)
{
    std::array<size_t, 256> counts{};
    for (uint8_t byte : image)
        ++counts[byte];
    const uint8_t fill = uint8_t(std::max_element(counts.begin(), counts.end()) - counts.begin());
    std::vector<uint8_t> out;
    put_le(out, image.size(), 4);
    out.push_back(fill);
    // A run of fill bytes shorter than a record's head costs less inside a
    // record than between two.
    const size_t JOIN = RPD_FORM_RECORD_HEAD;
    // The largest length the u16 field can hold; a longer run continues in a further record.
    const size_t LONGEST = 0xFFFF;
    size_t at = 0;
    while (at < image.size()) {
        if (image[at] == fill) {
            ++at;
            continue;
        }
        size_t end = at;
        size_t last = at; // one past the last byte that is not fill
        // `last` trails `end` across fill bytes: a gap of 6 is still joined, while the seventh
        // fill byte ends the record. The record stops at `last`, so trailing fill is never stored.
        while (end < image.size() && end - at < LONGEST) {
            if (image[end] != fill)
                last = end + 1;
            else if (end - last >= JOIN)
                break;
            ++end;
        }
        put_le(out, at, 4);
        put_le(out, last - at, 2);
        out.insert(out.end(), image.begin() + long(at), image.begin() + long(last));
        at = last;
    }
    return out;
}

RPD_FORM_IMAGE::RPD_FORM_IMAGE() : m_bytes(new uint8_t[RPD_FORM_MAX_IMAGE])
{
    poison(m_bytes, 0, RPD_FORM_MAX_IMAGE, true);
}

RPD_FORM_IMAGE::~RPD_FORM_IMAGE()
{
    // Lifts the marks before the allocator gets the buffer back.
    poison(m_bytes, 0, RPD_FORM_MAX_IMAGE, false);
    delete[] m_bytes;
}

void RPD_FORM_IMAGE::set_size(size_t size)
{
    if (size > m_size)
        poison(m_bytes, m_size, size, false);
    else if (size < m_size)
        poison(m_bytes, size, m_size, true);
    m_size = size;
}

void RPD_FORM_IMAGE::mirrored()
{
    uint8_t mirror = 0;
    // Bit 0 moves to bit 7 and so on: 0x01 becomes 0x80, and 0xFF stays as it is.
    for (unsigned bit = 0; bit < 8; ++bit)
        mirror = uint8_t(mirror | ((m_fill >> bit) & 1) << (7 - bit));
    // The image holds the mirrored fill but for the records; past it the
    // buffer still holds the fill, which is no longer the one kept.
    if (mirror != m_fill)
        m_clean = std::min(m_clean, m_size);
    m_fill = mirror;
}

uint8_t* RPD_FORM_IMAGE::lay_out(const uint8_t* input, size_t size)
{
    rpd_form_parse(input, size, m_form);
    const RPD_FORM& form = m_form;
    // Unpoisoned first, so that the buffer can be made clean up to the
    // larger of the two sizes; poisoned again past the new size below.
    set_size(std::max(form.size, m_size));
    // With another fill nothing counts as clean, so the loop below restores nothing and the whole
    // image is filled again.
    if (form.fill != m_fill)
        m_clean = 0;
    for (const RPD_FORM_RECORD& record : m_written)
        if (record.offset < m_clean)
            std::memset(m_bytes + record.offset, m_fill, std::min(record.count, m_clean - record.offset));
    m_written.clear();
    m_fill = form.fill;
    // Growing from 100 clean bytes to 300 fills only the last 200. For a smaller image m_clean
    // stays, since the bytes past its end still hold the fill.
    if (form.size > m_clean) {
        std::memset(m_bytes + m_clean, m_fill, form.size - m_clean);
        m_clean = form.size;
    }
    for (const RPD_FORM_RECORD& record : form.records) {
        std::memcpy(m_bytes + record.offset, record.bytes, record.count);
        // Only the range is needed to restore the fill later; the input may be gone by then.
        m_written.push_back({record.offset, record.count, nullptr});
    }
    set_size(form.size);
    return m_bytes;
}

} // namespace pgm_fuzz
