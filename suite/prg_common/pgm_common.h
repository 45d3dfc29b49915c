// The programmer's text helpers shared by the engine and the extension.
//
// Number texts: decimal digits, or hexadecimal digits after "0x"/"0X" (or
// without prefix when the caller asks for hexadecimal). Leading and trailing
// white space is allowed; nothing else is.
#pragma once

#include <string>
#include <vector>

class PGM_COMMON {
public:
    // The number of `text`. *ok (when given) is true when the whole text is
    // one number that fits 32 bits; the result is then that number, else 0.
    // `hex` reads the digits as hexadecimal even without a prefix. *end
    // (when given) receives how many characters of the text the number used.
    // The last flag is kept for callers and changes nothing.
    static unsigned convert_string_to_dword(const std::string& text, bool hex = false, bool* ok = nullptr,
                                            unsigned* end = nullptr, bool reserved = false);
    // The numbers of a text of numbers separated by white space or commas,
    // each read as convert_string_to_dword reads one: a new[] array (the
    // caller frees it) and its count. *ok is false, and the result null with
    // a count of 0, when any piece is no 32-bit number or there is none.
    static unsigned* convert_string_to_dword_array(const std::string& text, unsigned& count, bool* ok);
    // `value` as exactly `digits` hexadecimal digits (1 to 8; the low ones),
    // upper case when `upper_case`; no prefix.
    static std::string convert_dword_to_hex_string(unsigned value, unsigned digits, bool upper_case);
    // Two hexadecimal digits per byte, no prefix and no separator: upper case
    // when `upper_case`; the last byte first when `last_first` (a
    // little-endian number read as one), else in array order.
    static std::string convert_byte_array_to_hex_string(const unsigned char* bytes, unsigned count, bool upper_case,
                                                        bool last_first);
    // --- Unified run
    // The whole file as a new[] array (the caller frees it) and its size in
    // bytes in `count`; null with a count of 0 when the file cannot be read,
    // is no regular file (a pipe, a folder, a device), is empty or holds
    // 4 GiB or more.
    static unsigned char* pgm_open_input_bin_file(const std::string& path, unsigned* count);
    // --- End of unified run
    // --- File parsers
    // Little-endian 16-, 32- and 64-bit values at `bytes`; the caller makes
    // sure that 2, 4 or 8 bytes are there.
    static unsigned short get_word(const unsigned char* bytes);
    static unsigned get_dword(const unsigned char* bytes);
    static unsigned long long get_qword(const unsigned char* bytes);
    // The text of at most `max_length` bytes at `bytes`, ending at the first
    // NUL byte if one comes before; "" for null bytes.
    static std::string get_null_termination_string(const unsigned char* bytes, unsigned max_length);
    // True when `name` is one of `names`: exactly, or without regard to ASCII
    // case when `ignore_case`.
    static bool compare_strings(const std::string& name, const std::vector<std::string>& names, bool ignore_case);
    // The bytes as two hexadecimal digits each (upper case when `upper_case`;
    // the last byte first when `last_first`) with one blank between bytes,
    // the form hash values are shown in: "0A 1B 2C".
    static std::string convert_byte_array_to_standard_hex_string(const unsigned char* bytes, unsigned count,
                                                                 bool upper_case, bool last_first);
    // The byte with its bit order reversed (bit 0 becomes bit 7).
    static unsigned char reverse_byte(unsigned char value);
    // CRC-32 of `bit_count` bits from bit `first_bit` of `bytes`, shifted in
    // most significant bit first with `polynomial` from `initial`, no final
    // complement. `msb_first_in_byte` selects the bit order within a byte:
    // true takes bit 7 of each byte first, false bit 0.
    static unsigned msb_calculate_crc32(const unsigned char* bytes, unsigned first_bit, unsigned bit_count,
                                        unsigned initial, unsigned polynomial, bool msb_first_in_byte);
    // --- End of file parsers
};
