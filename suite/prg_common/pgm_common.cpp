#include "pgm_common.h"

#include <cctype>
#include <cstdint>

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
