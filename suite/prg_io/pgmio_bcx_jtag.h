// Kex byte-code support: the helpers the byte-code player reads images with
// (big-endian words, notes, compressed arrays, plain string helpers), the
// builder that writes images, and the reader that loads .kbc/.kbx files as
// programming data.
//
// Image container (big-endian throughout; d = 8 for version 2, 0 for
// version 1):
//     0       magic "KEX" and version byte 0x00 (version 1) or 0x01 (2)
//     4, 8    action and procedure table offsets (version 2)
//     4 + d   string table offset      16 + d  symbol table offset
//     20 + d  data section offset      24 + d  code section offset
//     28 + d  end of the code section
//     40 + d  action count (v2)        44 + d  procedure count (v2)
//     44 + 2d notes field              48 + 2d symbol count
// The header is 52 bytes (version 1) or 68 bytes (version 2); fields not
// listed are zero.
//
// Notes (this project's form): the notes field is the image offset of a note
// block, 0 when the image has none. The block is a u32 count followed by
// that many pairs of u32 string-table offsets (key, value).
//
// Compressed Boolean arrays (this project's form): a block in the data
// section starting with the u32 expanded length in bytes, then tokens until
// that length is reached. A token byte t below 0x80 is followed by t + 1
// literal bytes; a token byte t of 0x80 or more is followed by one byte that
// is repeated t - 0x80 + 2 times (2 to 129).
#pragma once

#include "pgmio_bitfield.h"
#include "sup_fio.h"

#include <cstdint>
#include <string>
#include <vector>

class PGMIO_BCX_JTAG {
public:
    // Statuses of bcx_get_note.
    static constexpr int NOTE_FOUND = 0;
    static constexpr int NOTE_BAD_IMAGE = 2;
    static constexpr int NOTE_ABSENT = 4;

    // Big-endian u32 at `bytes`; and its store.
    static uint32_t bcx_get_dword(const unsigned char* bytes);
    static void bcx_make_dword(unsigned char* bytes, uint32_t value);

    // The value of the note `key` (case-insensitive) of an image of `size`
    // bytes, cut to capacity - 1 characters and NUL-terminated. 0 found, 4
    // absent (also for an image without notes), 2 for a note block or
    // string outside the image. `reserved` is not used.
    static int bcx_get_note(const char* image, long size, const char* reserved, const char* key, char* value,
                            int capacity);

    // Expands the compressed block (`block_size` bytes, length word
    // included) into `buffer` of `length` bytes; returns the bytes written,
    // which differs from `length` when the block is damaged, short or long.
    // `version` is the image's format version and changes nothing.
    static long bcx_uncompress(const unsigned char* block, long block_size, unsigned char* buffer, long length,
                               int version);
    // The most bytes a block of `block_size` bytes (length word included)
    // can expand to: 129 for each two bytes after the length word (a run
    // token and its byte); literals expand less.
    static uint64_t bcx_uncompressed_limit(uint64_t block_size);
    // The compressed block of `bytes`, length word included.
    static std::vector<unsigned char> bcx_compress(const std::vector<unsigned char>& bytes);

    // String helpers of the player: ASCII case-insensitive compare (<0, 0,
    // >0), length, bounded copy (always terminated when size > 0), decimal
    // to long (leading spaces and one sign allowed; stops at the first other
    // character), long to decimal text (returns the text's length).
    static int bcx_stricmp(const char* a, const char* b);
    static long bcx_strlen(const char* text);
    static void bcx_strncpy(char* destination, const char* source, long size);
    static long bcx_atol(const char* text);
    static int bcx_ltoa(char* buffer, long value);
};

// Writes Kex byte-code images. Code is appended as bytes with the
// instruction encoding of the player (one opcode byte, then opcode >> 6
// big-endian u32 operands).
class PGMIO_KEX_IMAGE {
public:
    explicit PGMIO_KEX_IMAGE(int version) : m_version(version == 1 ? 1 : 2) {}

    int version() const { return m_version; }

    // The string table offset of `text` (added once).
    uint32_t string(const std::string& text);

    // Symbols; each returns its index. Attribute bytes are the player's.
    uint32_t scalar(const std::string& name, int32_t value);
    // A writable Boolean (bits) or integer (elements) array, zeroed.
    uint32_t bool_array(const std::string& name, uint32_t bits);
    uint32_t int_array(const std::string& name, uint32_t elements);
    // Read-only Boolean array in the data section (bit i of the bits is
    // bit i % 8 of byte i / 8), stored plain or compressed.
    uint32_t rom_bool_array(const std::string& name, const std::vector<unsigned char>& bytes, uint32_t bits,
                            bool compressed);
    // Integer array in the data section.
    uint32_t rom_int_array(const std::string& name, const std::vector<int32_t>& values);
    // A symbol entry as given (for images that test the player's checks).
    uint32_t raw_symbol(const std::string& name, unsigned attribute, uint32_t value, uint32_t size);
    // Bytes appended to the data section; returns their offset in it.
    uint32_t data(const std::vector<unsigned char>& bytes);
    bool find_symbol(const std::string& name, uint32_t* index) const;

    // Version 2: a procedure (attribute 0 always, 1 optional, 2
    // recommended) whose code starts at the current code address, and an
    // action naming its procedures in order (indices).
    uint32_t procedure(const std::string& name, unsigned attribute);
    // A procedure entry as given (next index, code address).
    uint32_t raw_procedure(const std::string& name, uint32_t next, unsigned attribute, uint32_t address);
    void action(const std::string& name, const std::vector<uint32_t>& procedures);
    bool find_procedure(const std::string& name, uint32_t* index) const;

    void note(const std::string& key, const std::string& value);

    // Code.
    uint32_t code_address() const { return uint32_t(m_code.size()); }
    void op(unsigned opcode);
    void op(unsigned opcode, uint32_t o0);
    void op(unsigned opcode, uint32_t o0, uint32_t o1);
    void op(unsigned opcode, uint32_t o0, uint32_t o1, uint32_t o2);
    // Overwrites the operand word at code address `at` (label fix-ups).
    void patch(uint32_t at, uint32_t value);
    void raw_code(const std::vector<unsigned char>& bytes);

    // The image.
    std::vector<unsigned char> image() const;

private:
    struct SYMBOL {
        std::string name;
        unsigned attribute;
        uint32_t value;
        uint32_t size;
    };
    struct PROCEDURE {
        std::string name;
        uint32_t next;
        unsigned attribute;
        uint32_t address;
        // Written as given: actions leave its next index alone.
        bool raw;
    };
    struct ACTION {
        std::string name;
        uint32_t first;
    };

    int m_version;
    std::string m_strings;
    std::vector<SYMBOL> m_symbols;
    std::vector<PROCEDURE> m_procedures;
    std::vector<ACTION> m_actions;
    std::vector<std::pair<uint32_t, uint32_t>> m_notes;
    std::vector<unsigned char> m_data;
    std::vector<unsigned char> m_code;
};

// Reads a Kex byte-code file (.kbc or .kbx) as programming data: the main
// data is the image (get_kex_buffer / get_byte_size). The file must be a
// Kex image (magic and version) of at most 256 MiB that holds every table
// and section its header places (a shorter one was cut short and is
// refused as truncated); the player checks the rest. The Kex device type comes from the image: version 2 images from
// their action names ("PROGRAM" 0x04, "CONFIGURE" 0x08, "KEY_PROGRAM" 0x20,
// "KEY_CONFIGURE" 0x40) and the note "KEY_SECURE" (any value but "0": 0x80);
// version 1 images, which run without actions, are programming files
// (0x04). The note "DEVICE" names the image's device ("" when absent).
class PGMIO_KEX_FILE {
public:
    static constexpr uint64_t MAX_BYTES = 256ull << 20;
    static PGMIO_BITFIELD* read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size);
    // The device-type bits of an image in memory (0 when it is no image).
    static unsigned device_type(const unsigned char* image, size_t size);
    // The length in bytes that the header of an image of `size` bytes says
    // the image has: its header, and the end of the furthest of its string
    // table (at least one byte), symbol, action and procedure tables and its
    // data and code sections. 0 when the image does not open with the Kex
    // magic and a known version.
    static uint64_t declared_size(const unsigned char* image, size_t size);
};
