// The programmer's text helpers shared by the engine and the extension.
//
// Number texts: decimal digits, or hexadecimal digits after "0x"/"0X" (or
// without prefix when the caller asks for hexadecimal). Leading and trailing
// white space is allowed; nothing else is.
#pragma once

#include <string>

class PGM_COMMON {
public:
    // The number of `text`. *ok (when given) is true when the whole text is
    // one number that fits 32 bits; the result is then that number, else 0.
    // `hex` reads the digits as hexadecimal even without a prefix. *end
    // (when given) receives how many characters of the text the number used.
    // The last flag is kept for callers and changes nothing.
    static unsigned convert_string_to_dword(const std::string& text, bool hex = false, bool* ok = nullptr,
                                            unsigned* end = nullptr, bool reserved = false);
};
