/*
 * Writes, reads and packs Kex byte-code images: a header of big-endian offsets and counts,
 * followed by the tables, data and code it points to. PGMIO_KEX_IMAGE collects the parts in
 * separate buffers, and image() lays them out and fills in the header last, when the offsets are
 * known. PGMIO_KEX_FILE goes the other way, checking a file's header and declared size before it
 * classifies the image and wraps it in a bitfield. Both use PGMIO_BCX_JTAG for words and notes.
 * Names enter the string table as items are added, because image() can only look them up.
 */
#include "pgmio_bcx_jtag.h"

#include "pgmio_file.h"
#include "pgmio_msgs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Version 2 adds four words to the header: the action and procedure offsets at 4 and 8, and their
// counts at 48 and 52. The fields from the strings offset to the code end therefore move by 8
// bytes, and the notes offset and symbol count by 16.
constexpr unsigned V1_HEADER_BYTES = 52;
constexpr unsigned V2_HEADER_BYTES = 68;
// Three words: name, a zero word and the first procedure.
constexpr unsigned ACTION_BYTES = 12;
// Name, next procedure, one attribute byte and address: 4 + 4 + 1 + 4.
constexpr unsigned PROCEDURE_BYTES = 13;
// Attribute byte, name, value and size; the name takes 2 bytes here and 4 in version 2.
constexpr unsigned SYMBOL_BYTES_V1 = 11;
constexpr unsigned SYMBOL_BYTES_V2 = 13;
// The longest run and literal a compression token holds.
constexpr size_t MAX_RUN = 129;
// Tokens 0x00 to 0x7F announce 1 to 128 literal bytes, and 0x80 to 0xFF a run of 2 to 129, which
// gives both limits.
constexpr size_t MAX_LITERAL = 128;

// Symbol attribute bytes of the kinds the builder writes.
constexpr unsigned ATTR_SCALAR = 4;
constexpr unsigned ATTR_BOOL_ARRAY = 8;
constexpr unsigned ATTR_INT_ARRAY = 24;
constexpr unsigned ATTR_ROM_BOOL = 12;
constexpr unsigned ATTR_COMPRESSED_BOOL = 14;
constexpr unsigned ATTR_ROM_INT = 28;

// The NUL-terminated string at `offset` of the image, or null when it runs
// past the end.
const char* string_at(const unsigned char* image, size_t size, uint64_t offset)
{
    // Offsets are 64-bit so that the sum of two 32-bit words from the image cannot wrap round and
    // pass this test. It must come before the subtraction below, which would underflow. The result
    // points into the image and lives no longer than it.
    if (offset >= size)
        return nullptr;
    const void* end = std::memchr(image + offset, 0, size - size_t(offset));
    return end ? reinterpret_cast<const char*>(image + offset) : nullptr;
}

void put_u32(std::vector<unsigned char>& bytes, uint32_t value)
{
    unsigned char word[4];
    PGMIO_BCX_JTAG::bcx_make_dword(word, value);
    bytes.insert(bytes.end(), word, word + 4);
}

void set_u32(std::vector<unsigned char>& bytes, size_t at, uint32_t value)
{
    // Overwrites in place, so the four bytes from `at` must already exist.
    PGMIO_BCX_JTAG::bcx_make_dword(bytes.data() + at, value);
}

} // namespace

// --- PGMIO_BCX_JTAG --------------------------------------------------------------

uint32_t PGMIO_BCX_JTAG::bcx_get_dword(const unsigned char* bytes)
{
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

void PGMIO_BCX_JTAG::bcx_make_dword(unsigned char* bytes, uint32_t value)
{
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

int PGMIO_BCX_JTAG::bcx_get_note(const char* image_text, long size_value, const char*, const char* key, char* value,
                                 int capacity)
{
    const auto* image = reinterpret_cast<const unsigned char*>(image_text);
    if (!image || !key || size_value < long(V1_HEADER_BYTES) + 1)
        return NOTE_BAD_IMAGE;
    const size_t size = size_t(size_value);
    // Byte 3 is 1 for version 2, and `d` is the shift of the header fields: the notes offset sits
    // at 44 in version 1 and at 60 in version 2.
    const unsigned d = image[3] == 1 ? 8 : 0;
    if (size < (d ? V2_HEADER_BYTES : V1_HEADER_BYTES))
        return NOTE_BAD_IMAGE;
    const uint64_t notes = bcx_get_dword(image + 44 + 2 * d);
    if (notes == 0)
        return NOTE_ABSENT;
    const uint64_t strings = bcx_get_dword(image + 4 + d);
    // The count word must lie inside the image before it is read, and the whole table before any
    // entry is. In 64 bits, count * 8 cannot overflow.
    if (notes + 4 > size)
        return NOTE_BAD_IMAGE;
    const uint64_t count = bcx_get_dword(image + notes);
    if (notes + 4 + count * 8 > size)
        return NOTE_BAD_IMAGE;
    // An entry is a pair of offsets, key and text, relative to the string table. A broken entry
    // ahead of the wanted one ends the search with NOTE_BAD_IMAGE; with duplicate keys the first
    // one counts.
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned char* entry = image + notes + 4 + i * 8;
        const char* name = string_at(image, size, strings + bcx_get_dword(entry));
        const char* text = string_at(image, size, strings + bcx_get_dword(entry + 4));
        if (!name || !text)
            return NOTE_BAD_IMAGE;
        if (bcx_stricmp(name, key) == 0) {
            // With a null `value` or no capacity the call only tests whether the note exists. A
            // text that is too long is cut and still reported as found.
            if (value && capacity > 0)
                bcx_strncpy(value, text, capacity);
            return NOTE_FOUND;
        }
    }
    return NOTE_ABSENT;
}

long PGMIO_BCX_JTAG::bcx_uncompress(const unsigned char* block, long block_size, unsigned char* buffer, long length,
                                    int)
{
    if (!block || block_size < 4 || length < 0 || (length > 0 && !buffer))
        return 0;
    // The block starts with its uncompressed length, which must equal the length the caller
    // expects. The result is the number of bytes written, so anything below `length` means
    // failure.
    if (bcx_get_dword(block) != uint64_t(length))
        return 0;
    size_t in = 4, out = 0;
    const size_t end = size_t(block_size), want = size_t(length);
    // Example: after the length word 6, the bytes 01 41 42 82 43 give the literal "AB" and then a
    // run of four "C", since 0x82 - 0x80 + 2 is 4. A token that would overrun the block or the
    // buffer is not carried out even in part.
    while (out < want && in < end) {
        const unsigned token = block[in++];
        if (token < 0x80) {
            const size_t n = token + 1u;
            if (in + n > end || out + n > want)
                return long(out);
            std::memcpy(buffer + out, block + in, n);
            in += n;
            out += n;
        } else {
            const size_t n = token - 0x80u + 2u;
            if (in >= end || out + n > want)
                return long(out);
            std::memset(buffer + out, block[in++], n);
            out += n;
        }
    }
    return long(out);
}

uint64_t PGMIO_BCX_JTAG::bcx_uncompressed_limit(uint64_t block_size)
{
    // An upper bound for sizing a buffer: the densest token is a run, two bytes for 129. A block
    // of 10 bytes can give at most 6 / 2 * 129 = 387. The first test also keeps the unsigned
    // subtraction from wrapping.
    return block_size < 4 ? 0 : (block_size - 4) / 2 * MAX_RUN;
}

std::vector<unsigned char> PGMIO_BCX_JTAG::bcx_compress(const std::vector<unsigned char>& bytes)
{
    std::vector<unsigned char> block;
    put_u32(block, uint32_t(bytes.size()));
    size_t i = 0;
    std::vector<unsigned char> literal;
    // Writes the collected literals in pieces of at most 128: 300 bytes become pieces of 128, 128
    // and 44, with tokens 0x7F, 0x7F and 0x2B.
    auto flush_literal = [&]() {
        for (size_t k = 0; k < literal.size(); k += MAX_LITERAL) {
            const size_t n = std::min(MAX_LITERAL, literal.size() - k);
            block.push_back(static_cast<unsigned char>(n - 1));
            block.insert(block.end(), literal.begin() + long(k), literal.begin() + long(k + n));
        }
        literal.clear();
    };
    while (i < bytes.size()) {
        size_t run = 1;
        while (i + run < bytes.size() && run < MAX_RUN && bytes[i + run] == bytes[i])
            ++run;
        // A pair stays literal, because a run token also takes two bytes and would break up the
        // surrounding literal. Pending literals must go out before the run to keep the byte order.
        if (run >= 3) {
            flush_literal();
            // A run of 3 gives 0x81 and one of 129 gives 0xFF. Longer runs are split by the
            // MAX_RUN limit in the scan above.
            block.push_back(static_cast<unsigned char>(0x80 + run - 2));
            block.push_back(bytes[i]);
            i += run;
        } else {
            literal.push_back(bytes[i++]);
        }
    }
    // Input that ends in literals still has them pending here.
    flush_literal();
    return block;
}

int PGMIO_BCX_JTAG::bcx_stricmp(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        // The casts are needed because tolower is undefined for negative values other than EOF,
        // which a signed char can hold.
        const int ca = std::tolower(static_cast<unsigned char>(*a));
        const int cb = std::tolower(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

long PGMIO_BCX_JTAG::bcx_strlen(const char* text)
{
    return long(std::strlen(text));
}

void PGMIO_BCX_JTAG::bcx_strncpy(char* destination, const char* source, long size)
{
    // `size` counts the terminator: 4 turns "DEVICE" into "DEV". Unlike strncpy, this ends the
    // text for every positive size and does not pad the rest.
    if (size <= 0)
        return;
    long i = 0;
    for (; i + 1 < size && source[i]; ++i)
        destination[i] = source[i];
    destination[i] = '\0';
}

long PGMIO_BCX_JTAG::bcx_atol(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    // Summed as unsigned so that too many digits wrap instead of overflowing a signed value.
    // Reading stops at the first non-digit: "-12x" gives -12, and text without digits gives 0.
    unsigned long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + unsigned(*text - '0');
    return negative ? -long(value) : long(value);
}

int PGMIO_BCX_JTAG::bcx_ltoa(char* buffer, long value)
{
    // The buffer must hold the sign, the digits and the terminator, up to 21 bytes for a 64-bit
    // long. The result is the length without the terminator.
    return std::sprintf(buffer, "%ld", value);
}

// --- PGMIO_KEX_IMAGE -----------------------------------------------------------

uint32_t PGMIO_KEX_IMAGE::string(const std::string& text)
{
    // The terminator takes part in the comparison, so "KEY" does not match the start of
    // "KEY_SECURE". Equal texts share one entry, and offsets already given out stay valid because
    // the table only grows at its end.
    const std::string entry = text + '\0';
    for (size_t at = 0; at < m_strings.size();) {
        if (m_strings.compare(at, entry.size(), entry) == 0)
            return uint32_t(at);
        // Jumps to the start of the next entry; the table always ends in a NUL, so the search
        // finds one.
        at = m_strings.find('\0', at) + 1;
    }
    const uint32_t at = uint32_t(m_strings.size());
    m_strings += entry;
    return at;
}

uint32_t PGMIO_KEX_IMAGE::raw_symbol(const std::string& name, unsigned attribute, uint32_t value, uint32_t size)
{
    m_symbols.push_back(SYMBOL{name, attribute, value, size});
    // Enters the name now because image() is const and cannot add it later.
    string(name);
    return uint32_t(m_symbols.size() - 1);
}

uint32_t PGMIO_KEX_IMAGE::scalar(const std::string& name, int32_t value)
{
    return raw_symbol(name, ATTR_SCALAR, uint32_t(value), 0);
}

uint32_t PGMIO_KEX_IMAGE::bool_array(const std::string& name, uint32_t bits)
{
    return raw_symbol(name, ATTR_BOOL_ARRAY, 0, bits);
}

uint32_t PGMIO_KEX_IMAGE::int_array(const std::string& name, uint32_t elements)
{
    return raw_symbol(name, ATTR_INT_ARRAY, 0, elements);
}

uint32_t PGMIO_KEX_IMAGE::data(const std::vector<unsigned char>& bytes)
{
    const uint32_t at = uint32_t(m_data.size());
    m_data.insert(m_data.end(), bytes.begin(), bytes.end());
    return at;
}

uint32_t PGMIO_KEX_IMAGE::rom_bool_array(const std::string& name, const std::vector<unsigned char>& bytes,
                                         uint32_t bits, bool compressed)
{
    if (compressed) {
        const std::vector<unsigned char> block = PGMIO_BCX_JTAG::bcx_compress(bytes);
        // The size field of a compressed array is the byte count of its block, while a plain one
        // gives its bits. The uncompressed length is in the block's first word.
        return raw_symbol(name, ATTR_COMPRESSED_BOOL, data(block), uint32_t(block.size()));
    }
    return raw_symbol(name, ATTR_ROM_BOOL, data(bytes), bits);
}

uint32_t PGMIO_KEX_IMAGE::rom_int_array(const std::string& name, const std::vector<int32_t>& values)
{
    std::vector<unsigned char> bytes;
    for (int32_t v : values)
        put_u32(bytes, uint32_t(v));
    // The data holds four big-endian bytes per element, but the size field counts elements.
    return raw_symbol(name, ATTR_ROM_INT, data(bytes), uint32_t(values.size()));
}

bool PGMIO_KEX_IMAGE::find_symbol(const std::string& name, uint32_t* index) const
{
    // Compares with regard to case and takes the first match; `*index` is left alone when there is
    // none.
    for (size_t i = 0; i < m_symbols.size(); ++i)
        if (m_symbols[i].name == name) {
            *index = uint32_t(i);
            return true;
        }
    return false;
}

uint32_t PGMIO_KEX_IMAGE::raw_procedure(const std::string& name, uint32_t next, unsigned attribute, uint32_t address)
{
    string(name);
    // The raw mark keeps action() from overwriting the caller's `next`.
    m_procedures.push_back(PROCEDURE{name, next, attribute, address, true});
    return uint32_t(m_procedures.size() - 1);
}

uint32_t PGMIO_KEX_IMAGE::procedure(const std::string& name, unsigned attribute)
{
    // The address is what code_address() returns at this moment. Clearing the raw mark lets
    // action() link the procedure.
    const uint32_t index = raw_procedure(name, 0, attribute, code_address());
    m_procedures[index].raw = false;
    return index;
}

bool PGMIO_KEX_IMAGE::find_procedure(const std::string& name, uint32_t* index) const
{
    for (size_t i = 0; i < m_procedures.size(); ++i)
        if (m_procedures[i].name == name) {
            *index = uint32_t(i);
            return true;
        }
    return false;
}

// Procedures must be added before the action that lists them, as unknown indices are passed over
// when linking. The list {3, 5, 7} sets next to 5, 7 and 0 in turn and makes 3 the action's first
// procedure.
void PGMIO_KEX_IMAGE::action(const std::string& name, const std::vector<uint32_t>& procedures)
{
    string(name);
    // The chain of the action's procedures; a procedure keeps the next
    // index of the last action that listed it.
    for (size_t i = 0; i < procedures.size(); ++i)
        if (procedures[i] < m_procedures.size() && !m_procedures[procedures[i]].raw)
            m_procedures[procedures[i]].next = i + 1 < procedures.size() ? procedures[i + 1] : 0;
    m_actions.push_back(ACTION{name, procedures.empty() ? 0 : procedures.front()});
}

void PGMIO_KEX_IMAGE::note(const std::string& key, const std::string& value)
{
    // A statement of its own puts the key ahead of the value in the string table; C++ does not fix
    // the order in which call arguments are evaluated.
    const uint32_t k = string(key);
    m_notes.emplace_back(k, string(value));
}

void PGMIO_KEX_IMAGE::op(unsigned opcode)
{
    m_code.push_back(static_cast<unsigned char>(opcode));
}

void PGMIO_KEX_IMAGE::op(unsigned opcode, uint32_t o0)
{
    // Each overload builds on the shorter one and appends one big-endian word, so instructions
    // take 1, 5, 9 or 13 bytes.
    op(opcode);
    put_u32(m_code, o0);
}

void PGMIO_KEX_IMAGE::op(unsigned opcode, uint32_t o0, uint32_t o1)
{
    op(opcode, o0);
    put_u32(m_code, o1);
}

void PGMIO_KEX_IMAGE::op(unsigned opcode, uint32_t o0, uint32_t o1, uint32_t o2)
{
    op(opcode, o0, o1);
    put_u32(m_code, o2);
}

void PGMIO_KEX_IMAGE::patch(uint32_t at, uint32_t value)
{
    // `at` is an offset into the code, not the image: an instruction at 10 has its first operand
    // at 11. A word that would reach past the end of the code is ignored.
    if (size_t(at) + 4 <= m_code.size())
        set_u32(m_code, at, value);
}

void PGMIO_KEX_IMAGE::raw_code(const std::vector<unsigned char>& bytes)
{
    m_code.insert(m_code.end(), bytes.begin(), bytes.end());
}

std::vector<unsigned char> PGMIO_KEX_IMAGE::image() const
{
    const bool v2 = m_version == 2;
    const unsigned d = v2 ? 8 : 0;
    std::vector<unsigned char> out(v2 ? V2_HEADER_BYTES : V1_HEADER_BYTES, 0);
    out[0] = 'K';
    out[1] = 'E';
    out[2] = 'X';
    out[3] = v2 ? 1 : 0;

    // Section offsets count from the start of the image, so each is taken from the output size
    // just before its section is appended.
    const uint32_t strings = uint32_t(out.size());
    out.insert(out.end(), m_strings.begin(), m_strings.end());
    // Version 1 names are 16-bit offsets: a larger string table is the
    // caller's mistake and keeps the low bits.
    auto name_of = [&](const std::string& n) {
        // The same search as string(), without adding; a name that was never entered yields offset
        // 0.
        const std::string entry = n + '\0';
        for (size_t at = 0; at < m_strings.size();) {
            if (m_strings.compare(at, entry.size(), entry) == 0)
                return uint32_t(at);
            at = m_strings.find('\0', at) + 1;
        }
        return uint32_t(0);
    };

    const uint32_t symbols = uint32_t(out.size());
    for (const SYMBOL& s : m_symbols) {
        out.push_back(static_cast<unsigned char>(s.attribute));
        if (v2) {
            put_u32(out, name_of(s.name));
        } else {
            const uint32_t n = name_of(s.name);
            out.push_back(static_cast<unsigned char>(n >> 8));
            out.push_back(static_cast<unsigned char>(n));
        }
        put_u32(out, s.value);
        put_u32(out, s.size);
    }

    const uint32_t actions = uint32_t(out.size());
    // Version 1 has no action or procedure table, so anything collected for them is left out of
    // the image.
    if (v2)
        for (const ACTION& a : m_actions) {
            put_u32(out, name_of(a.name));
            put_u32(out, 0);
            put_u32(out, a.first);
        }
    const uint32_t procedures = uint32_t(out.size());
    if (v2)
        for (const PROCEDURE& p : m_procedures) {
            put_u32(out, name_of(p.name));
            put_u32(out, p.next);
            out.push_back(static_cast<unsigned char>(p.attribute));
            put_u32(out, p.address);
        }

    // Stays 0 without notes, which bcx_get_note reads as "absent".
    uint32_t notes = 0;
    if (!m_notes.empty()) {
        notes = uint32_t(out.size());
        put_u32(out, uint32_t(m_notes.size()));
        for (const auto& n : m_notes) {
            // Key and value are already string-table offsets and need no lookup.
            put_u32(out, n.first);
            put_u32(out, n.second);
        }
    }

    const uint32_t data = uint32_t(out.size());
    out.insert(out.end(), m_data.begin(), m_data.end());
    const uint32_t code = uint32_t(out.size());
    out.insert(out.end(), m_code.begin(), m_code.end());
    // Taken before the padding below, so that a filler byte does not count as code.
    const uint32_t code_end = uint32_t(out.size());
    // An image is longer than its version 1 header.
    if (out.size() <= V1_HEADER_BYTES)
        out.resize(V1_HEADER_BYTES + 1, 0);

    if (v2) {
        set_u32(out, 4, actions);
        set_u32(out, 8, procedures);
        set_u32(out, 40 + d, uint32_t(m_actions.size()));
        set_u32(out, 44 + d, uint32_t(m_procedures.size()));
    }
    set_u32(out, 4 + d, strings);
    set_u32(out, 16 + d, symbols);
    set_u32(out, 20 + d, data);
    set_u32(out, 24 + d, code);
    set_u32(out, 28 + d, code_end);
    set_u32(out, 44 + 2 * d, notes);
    set_u32(out, 48 + 2 * d, uint32_t(m_symbols.size()));
    return out;
}

// --- PGMIO_KEX_FILE --------------------------------------------------------------

unsigned PGMIO_KEX_FILE::device_type(const unsigned char* image, size_t size)
{
    // Returns a set of PGMIO_KEX bits, 0 for an image that is not recognised. Version 1 has no
    // action table to inspect and counts as programming only.
    if (!image || size <= V1_HEADER_BYTES || std::memcmp(image, "KEX", 3) != 0 || image[3] > 1)
        return 0;
    if (image[3] == 0)
        return PGMIO_KEX_PROGRAM;
    if (size < V2_HEADER_BYTES)
        return 0;
    struct ACTION_BIT {
        const char* name;
        unsigned bit;
    };
    static constexpr ACTION_BIT ACTION_BITS[] = {
        {"PROGRAM", PGMIO_KEX_PROGRAM},
        {"CONFIGURE", PGMIO_KEX_CONFIGURE},
        {"KEY_PROGRAM", PGMIO_KEX_KEY_PROGRAM},
        {"KEY_CONFIGURE", PGMIO_KEX_KEY_CONFIGURE},
    };
    // Fixed version 2 places; version 1 has already returned.
    const uint64_t strings = PGMIO_BCX_JTAG::bcx_get_dword(image + 12);
    const uint64_t actions = PGMIO_BCX_JTAG::bcx_get_dword(image + 4);
    const uint64_t count = PGMIO_BCX_JTAG::bcx_get_dword(image + 48);
    unsigned type = 0;
    // A table that does not fit in the image adds no bits. Names are matched without regard to
    // case, and an unreadable name is skipped.
    if (actions + count * ACTION_BYTES <= size)
        for (uint64_t i = 0; i < count; ++i) {
            const char* name =
                string_at(image, size, strings + PGMIO_BCX_JTAG::bcx_get_dword(image + actions + i * ACTION_BYTES));
            for (const ACTION_BIT& a : ACTION_BITS)
                if (name && PGMIO_BCX_JTAG::bcx_stricmp(name, a.name) == 0)
                    type |= a.bit;
        }
    // Room for seven characters is enough, since the text is only compared with "0" and cutting a
    // longer one cannot turn it into that.
    char value[8];
    if (PGMIO_BCX_JTAG::bcx_get_note(reinterpret_cast<const char*>(image), long(size), nullptr, "KEY_SECURE", value,
                                     sizeof value) == PGMIO_BCX_JTAG::NOTE_FOUND &&
        std::strcmp(value, "0") != 0)
        type |= PGMIO_KEX_SECURITY_OPTION;
    return type;
}

uint64_t PGMIO_KEX_FILE::declared_size(const unsigned char* image, size_t size)
{
    if (!image || size < 4 || std::memcmp(image, "KEX", 3) != 0 || image[3] > 1)
        return 0;
    const bool v2 = image[3] == 1;
    const unsigned header = v2 ? V2_HEADER_BYTES : V1_HEADER_BYTES;
    // Returning the header size makes the result larger than `size`, so a caller that compares the
    // two sees a truncated file.
    if (size < header)
        return header;
    const unsigned d = v2 ? 8 : 0;
    auto word = [image](unsigned at) { return uint64_t(PGMIO_BCX_JTAG::bcx_get_dword(image + at)); };
    const uint64_t symbol_bytes = v2 ? SYMBOL_BYTES_V2 : SYMBOL_BYTES_V1;
    // The farthest end among the sections: with symbols at 200 and a count of 3, version 1 needs
    // 200 + 3 * 11 = 233 bytes. The header gives no length for the strings, so one byte is asked
    // for.
    uint64_t end = std::max({uint64_t(header), word(4 + d) + 1, word(16 + d) + word(48 + 2 * d) * symbol_bytes,
                             word(20 + d), word(24 + d), word(28 + d)});
    if (v2)
        end = std::max({end, word(4) + word(40 + d) * ACTION_BYTES, word(8) + word(44 + d) * PROCEDURE_BYTES});
    return end;
}

PGMIO_BITFIELD* PGMIO_KEX_FILE::read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size)
{
    std::vector<unsigned char> bytes;
    if (!pgmio_read_whole_file(path, &bytes, MAX_BYTES))
        return nullptr;
    if (bytes.size() <= V1_HEADER_BYTES || std::memcmp(bytes.data(), "KEX", 3) != 0 || bytes[3] > 1) {
        pgmio_post_error(PGMIO_MSG_BAD_KEX_FILE, path.fullpath(), "it does not start with a Kex byte-code header");
        return nullptr;
    }
    const uint64_t declared = declared_size(bytes.data(), bytes.size());
    // Only a shortfall is an error; bytes beyond the declared size are accepted and passed on with
    // the rest.
    if (declared > bytes.size()) {
        pgmio_post_error(PGMIO_MSG_BAD_KEX_FILE, path.fullpath(),
                         "it is truncated: its header places " + std::to_string(declared) + " bytes, the file holds " +
                             std::to_string(bytes.size()));
        return nullptr;
    }
    // Created only after the checks have passed, so the failing returns above have nothing to free
    // and leave both output arguments untouched. The caller receives the new object.
    auto* bitfield = new PGMIO_BITFIELD(path.filename().c_str());
    bitfield->set_data(bytes.data(), unsigned(bytes.size() * 8));
    bitfield->set_kex_device_type(device_type(bytes.data(), bytes.size()));
    // Without a usable DEVICE note the name is cleared, so no earlier text remains; a name longer
    // than 255 characters is cut.
    if (device_name) {
        char name[256];
        if (PGMIO_BCX_JTAG::bcx_get_note(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()), nullptr,
                                         "DEVICE", name, sizeof name) == PGMIO_BCX_JTAG::NOTE_FOUND)
            device_name->assign(name);
        else
            device_name->clear();
    }
    if (file_size)
        *file_size = bytes.size();
    return bitfield;
}
