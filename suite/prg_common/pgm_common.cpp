#include "pgm_common.h"

#include "sup_fio_open.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

unsigned PGM_COMMON::convert_string_to_dword(const std::string& text, bool hex, bool* ok, unsigned* end, bool)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    unsigned base = hex ? 16 : 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    const size_t first = i;
    uint64_t value = 0;
    bool fits = true;
    for (; i < text.size(); ++i) {
        const int c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        if (std::isdigit(c))
            digit = unsigned(c - '0');
        else if (base == 16 && std::isxdigit(c))
            digit = unsigned(std::tolower(c) - 'a' + 10);
        else
            break;
        value = value * base + digit;
        fits = fits && value <= 0xFFFFFFFFu;
    }
    const size_t last = i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const bool good = last > first && i == text.size() && fits;
    if (end)
        *end = unsigned(last);
    if (ok)
        *ok = good;
    return good ? unsigned(value) : 0;
}

unsigned* PGM_COMMON::convert_string_to_dword_array(const std::string& text, unsigned& count, bool* ok)
{
    count = 0;
    if (ok)
        *ok = false;
    std::vector<unsigned> words;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isspace(c) || c == ',') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != ',')
            ++j;
        bool good = false;
        const unsigned word = convert_string_to_dword(text.substr(i, j - i), false, &good);
        if (!good)
            return nullptr;
        words.push_back(word);
        i = j;
    }
    if (words.empty())
        return nullptr;
    unsigned* array = new unsigned[words.size()];
    for (size_t k = 0; k < words.size(); ++k)
        array[k] = words[k];
    count = unsigned(words.size());
    if (ok)
        *ok = true;
    return array;
}

std::string PGM_COMMON::convert_dword_to_hex_string(unsigned value, unsigned digits, bool upper_case)
{
    const char* const letters = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    if (digits == 0 || digits > 8)
        digits = 8;
    std::string text(digits, '0');
    for (unsigned k = 0; k < digits; ++k)
        text[digits - 1 - k] = letters[(value >> (4 * k)) & 0xF];
    return text;
}

namespace {

// The bytes' hexadecimal text, two digits a byte, with `separator` (when
// not 0) between bytes; built in place, in one allocation.
std::string hex_bytes(const unsigned char* bytes, unsigned count, bool upper_case, bool last_first, char separator)
{
    std::string text;
    if (bytes == nullptr || count == 0)
        return text;
    const char* const letters = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    const size_t step = separator ? 3 : 2;
    text.resize(step * count - (separator ? 1 : 0));
    for (unsigned k = 0; k < count; ++k) {
        const unsigned char byte = bytes[last_first ? count - 1 - k : k];
        char* at = &text[step * k];
        at[0] = letters[byte >> 4];
        at[1] = letters[byte & 0xF];
        if (separator && k + 1 < count)
            at[2] = separator;
    }
    return text;
}

} // namespace

std::string PGM_COMMON::convert_byte_array_to_hex_string(const unsigned char* bytes, unsigned count, bool upper_case,
                                                         bool last_first)
{
    return hex_bytes(bytes, count, upper_case, last_first, 0);
}

// --- Unified run

unsigned char* PGM_COMMON::pgm_open_input_bin_file(const std::string& path, unsigned* count)
{
    if (count)
        *count = 0;
    // Only a regular file is read: a pipe would block the open, a folder or
    // a device reads as an error or without end.
    uint64_t length = 0;
    std::FILE* file = fio_fopen_regular_file(path, &length);
    if (!file)
        return nullptr;
    if (length > 0xFFFFFFFEu) {
        std::fclose(file);
        return nullptr;
    }
    // The bytes go straight into the buffer handed back, sized by the
    // length the file had when it was opened: one allocation and one pass.
    // A file that grew meanwhile is read on to its end; one that shrank
    // gets a buffer of the bytes it still held.
    const size_t LIMIT = 0xFFFFFFFEu;
    size_t capacity = size_t(length);
    std::unique_ptr<unsigned char[]> data(new unsigned char[capacity == 0 ? 1 : capacity]);
    size_t size = 0;
    while (size <= LIMIT) {
        if (size == capacity) {
            const int next = std::fgetc(file);
            if (next == EOF)
                break;
            capacity = std::min<size_t>(LIMIT + 1, std::max<size_t>(2 * capacity, 65536));
            std::unique_ptr<unsigned char[]> larger(new unsigned char[capacity]);
            std::copy_n(data.get(), size, larger.get());
            data = std::move(larger);
            data[size++] = static_cast<unsigned char>(next);
            continue;
        }
        const size_t n = std::fread(data.get() + size, 1, capacity - size, file);
        if (n == 0)
            break;
        size += n;
    }
    const bool read_ok = !std::ferror(file);
    std::fclose(file);
    if (!read_ok || size == 0 || size > LIMIT)
        return nullptr;
    if (size != capacity) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[size]);
        std::copy_n(data.get(), size, exact.get());
        data = std::move(exact);
    }
    if (count)
        *count = unsigned(size);
    return data.release();
}

// --- End of unified run

// --- File parsers

unsigned short PGM_COMMON::get_word(const unsigned char* bytes)
{
    return static_cast<unsigned short>(bytes[0] | (bytes[1] << 8));
}

unsigned PGM_COMMON::get_dword(const unsigned char* bytes)
{
    return unsigned(bytes[0]) | (unsigned(bytes[1]) << 8) | (unsigned(bytes[2]) << 16) | (unsigned(bytes[3]) << 24);
}

unsigned long long PGM_COMMON::get_qword(const unsigned char* bytes)
{
    return (static_cast<unsigned long long>(get_dword(bytes + 4)) << 32) | get_dword(bytes);
}

std::string PGM_COMMON::get_null_termination_string(const unsigned char* bytes, unsigned max_length)
{
    if (bytes == nullptr)
        return std::string();
    unsigned length = 0;
    while (length < max_length && bytes[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

bool PGM_COMMON::compare_strings(const std::string& name, const std::vector<std::string>& names, bool ignore_case)
{
    auto lower = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return text;
    };
    for (const std::string& candidate : names)
        if (ignore_case ? lower(candidate) == lower(name) : candidate == name)
            return true;
    return false;
}

std::string PGM_COMMON::convert_byte_array_to_standard_hex_string(const unsigned char* bytes, unsigned count,
                                                                  bool upper_case, bool last_first)
{
    return hex_bytes(bytes, count, upper_case, last_first, ' ');
}

unsigned char PGM_COMMON::reverse_byte(unsigned char value)
{
    unsigned char out = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (value & (1u << bit))
            out |= static_cast<unsigned char>(0x80u >> bit);
    return out;
}

namespace {

// Byte tables of an MSB-first CRC-32: slice k holds, for each byte value,
// the register after shifting that byte and then k zero bytes in from a
// register holding only the byte. Slice 0 alone steps one byte; the eight
// together step eight bytes with independent lookups.
struct CRC32_TABLES {
    unsigned slice[8][256];
};

// The register after shifting `value` in, MSB first, from a register
// holding only that byte.
constexpr unsigned crc32_of_byte(unsigned value, unsigned polynomial)
{
    unsigned crc = value << 24;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ polynomial : crc << 1;
    return crc;
}

constexpr CRC32_TABLES make_crc32_tables(unsigned polynomial)
{
    CRC32_TABLES tables{};
    for (unsigned value = 0; value < 256; ++value)
        tables.slice[0][value] = crc32_of_byte(value, polynomial);
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned value = 0; value < 256; ++value) {
            const unsigned previous = tables.slice[k - 1][value];
            tables.slice[k][value] = (previous << 8) ^ tables.slice[0][previous >> 24];
        }
    return tables;
}

// The flash pointer areas' polynomial, made when the library is built.
constexpr unsigned CRC32_COMMON_POLYNOMIAL = 0x04C11DB7;
constexpr CRC32_TABLES CRC32_COMMON_TABLES = make_crc32_tables(CRC32_COMMON_POLYNOMIAL);

unsigned read_be32(const unsigned char* bytes)
{
    return unsigned(bytes[0]) << 24 | unsigned(bytes[1]) << 16 | unsigned(bytes[2]) << 8 | unsigned(bytes[3]);
}

// `count` whole bytes, MSB first in each, eight at a time.
unsigned crc32_sliced(const CRC32_TABLES& t, unsigned crc, const unsigned char* bytes, size_t count)
{
    for (; count >= 8; bytes += 8, count -= 8) {
        const unsigned high = crc ^ read_be32(bytes);
        const unsigned low = read_be32(bytes + 4);
        crc = t.slice[7][high >> 24] ^ t.slice[6][(high >> 16) & 0xFF] ^ t.slice[5][(high >> 8) & 0xFF] ^
              t.slice[4][high & 0xFF] ^ t.slice[3][low >> 24] ^ t.slice[2][(low >> 16) & 0xFF] ^
              t.slice[1][(low >> 8) & 0xFF] ^ t.slice[0][low & 0xFF];
    }
    for (; count != 0; ++bytes, --count)
        crc = (crc << 8) ^ t.slice[0][((crc >> 24) ^ *bytes) & 0xFF];
    return crc;
}

} // namespace

unsigned PGM_COMMON::msb_calculate_crc32(const unsigned char* bytes, unsigned first_bit, unsigned bit_count,
                                         unsigned initial, unsigned polynomial, bool msb_first_in_byte)
{
    unsigned crc = initial;
    unsigned long long n = first_bit;
    const unsigned long long end = static_cast<unsigned long long>(first_bit) + bit_count;
    // Whole bytes by table (areas run to tens of KB); the bits before the
    // first whole byte and after the last one one by one.
    const auto shift_bit_in = [&]() {
        const unsigned shift = msb_first_in_byte ? 7 - unsigned(n % 8) : unsigned(n % 8);
        const unsigned bit = (bytes[n / 8] >> shift) & 1u;
        crc = ((crc >> 31) & 1u) != bit ? (crc << 1) ^ polynomial : crc << 1;
    };
    for (; n < end && n % 8 != 0; ++n)
        shift_bit_in();
    const size_t whole = size_t((end - n) / 8);
    if (whole != 0) {
        const unsigned char* first = bytes + n / 8;
        if (msb_first_in_byte && polynomial == CRC32_COMMON_POLYNOMIAL) {
            crc = crc32_sliced(CRC32_COMMON_TABLES, crc, first, whole);
        } else {
            // Another polynomial or bit order: its byte table, made here.
            unsigned table[256];
            for (unsigned value = 0; value < 256; ++value)
                table[value] = crc32_of_byte(value, polynomial);
            for (size_t k = 0; k < whole; ++k) {
                const unsigned char byte = msb_first_in_byte ? first[k] : reverse_byte(first[k]);
                crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFFu];
            }
        }
        n += 8ull * whole;
    }
    for (; n < end; ++n)
        shift_bit_in();
    return crc;
}
// --- End of file parsers
