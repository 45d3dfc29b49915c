// Value texts of the file readers, written without printf: one report
// writes hundreds of numbers, and a pass through vsnprintf costs more than
// the rest of its key. Each helper gives exactly the text of the printf
// conversion named beside it.
#pragma once

#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#pragma GCC visibility push(hidden)

// A number's text in a buffer of its own, to be joined by pgmtcl_text.
struct PGMTCL_NUMBER_TEXT {
    char text[24]; // the widest: "%d" of -9223372036854775808, 20 bytes
    size_t length = 0;
    operator std::string_view() const { return std::string_view(text, length); }
};

// "%d" of a signed value, "%u" of an unsigned one (either fits).
inline PGMTCL_NUMBER_TEXT pgmtcl_decimal(long long value)
{
    PGMTCL_NUMBER_TEXT number;
    number.length = size_t(std::to_chars(number.text, number.text + sizeof number.text, value).ptr - number.text);
    return number;
}

// "%0<digits>X": upper-case hexadecimal, zero-padded to at least `digits`
// (at most 16) digits.
inline PGMTCL_NUMBER_TEXT pgmtcl_hex(unsigned long long value, unsigned digits)
{
    PGMTCL_NUMBER_TEXT number;
    unsigned needed = 1;
    while (needed < 16 && (value >> (4 * needed)) != 0)
        ++needed;
    number.length = needed > digits ? needed : digits > 16 ? 16 : digits;
    for (size_t k = 0; k < number.length; ++k)
        number.text[number.length - 1 - k] = "0123456789ABCDEF"[(value >> (4 * k)) & 0xF];
    return number;
}

// The pieces one after another, in one allocation at most.
inline std::string pgmtcl_text(std::initializer_list<std::string_view> pieces)
{
    size_t size = 0;
    for (std::string_view piece : pieces)
        size += piece.size();
    std::string text;
    text.reserve(size);
    for (std::string_view piece : pieces)
        text.append(piece.data(), piece.size());
    return text;
}

#pragma GCC visibility pop
