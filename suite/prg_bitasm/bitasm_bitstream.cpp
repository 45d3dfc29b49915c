/*
 * Splits a configuration bitstream into its sections, reads the device identity from its first
 * block and takes signature chains out of signature blocks. The analyze_bitstream variants all end
 * in analyze_sections, which checks the whole chain of sections before it copies any descriptor.
 * Section names are compared as 32-bit words, and one table serves the lookups in both directions.
 * Signature blocks are read in two passes by TEXT_READER: a probe counts the whole chains, then a
 * second reader builds their texts. The certificate and keychain entries look for such a block in
 * the last 4096 bytes of their input.
 */
#include "bitasm_mgr.h"

#include "pgm_common.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

const unsigned SECTION_MAGIC = 0x97566593;
const unsigned FIRMWARE_MAGIC = 0x62294895;
const unsigned IDENTITY_MAGIC = 0x44494750;
// Lies inside the first block: the last identity field read ends 80 bytes further on, at 0xE50,
// below 0x1000.
const unsigned IDENTITY_OFFSET = 0xE00;
const unsigned SIGNATURE_MAGIC = 0x42474953;
// Both the unit that section offsets and lengths are multiples of and the size of a signature
// block.
const unsigned BLOCK = 4096;

// The word of a table name, made when the table is.
constexpr uint32_t literal_word(const char* name)
{
    uint32_t word = 0;
    // The first character goes into the lowest byte, and unused bytes stay zero: "IO" gives
    // 0x00004F49. bitasm_field_word and bitasm_name_word have to pack the same way, or the lookups
    // no longer match.
    for (unsigned i = 0; i < 4 && name[i] != 0; ++i)
        word |= uint32_t(static_cast<unsigned char>(name[i])) << (8 * i);
    return word;
}

struct SECTION_NAME {
    constexpr SECTION_NAME(BITASM_DATA_TYPE t, const char* n) : type(t), name(n), word(literal_word(n)) {}
    BITASM_DATA_TYPE type;
    const char* name;
    uint32_t word;
};

// A name must fit in four characters, since literal_word ignores the rest. Type numbers without an
// entry, such as 10 and 11, have an empty name.
constexpr SECTION_NAME SECTION_NAMES[] = {
    {BITASM_DATA_TYPE(2), "CMF"},  {BITASM_DATA_TYPE(3), "IO"},   {BITASM_DATA_TYPE(4), "CORE"},
    {BITASM_DATA_TYPE(5), "PR"},   {BITASM_DATA_TYPE(6), "ASIC"}, {BITASM_DATA_TYPE(7), "HPIO"},
    {BITASM_DATA_TYPE(8), "DCIO"}, {BITASM_DATA_TYPE(9), "HPS"},  {BITASM_DATA_TYPE(12), "FBRC"},
    {BITASM_DATA_TYPE(13), "DPB"}, {BITASM_DATA_TYPE(14), "VALA"}, {BITASM_DATA_TYPE(15), "ACR"},
    {BITASM_DATA_TYPE(16), "IMC"}, {BITASM_DATA_TYPE(17), "SCRB"},
};

std::string at(const char* what, unsigned offset)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s at offset 0x%X", what, offset);
    return text;
}

// Reads the texts of a signature block: a 16-bit length, then the bytes.
class TEXT_READER {
public:
    TEXT_READER(const unsigned char* bytes, unsigned size, unsigned offset)
        : m_bytes(bytes), m_size(size), m_offset(offset)
    {
    }
    bool word(unsigned& value)
    {
        // The offset must not pass the size, because this unsigned difference would wrap around.
        // Each step forward is checked against the remaining bytes first, which keeps that true.
        if (m_size - m_offset < 2)
            return false;
        value = PGM_COMMON::get_word(m_bytes + m_offset);
        m_offset += 2;
        return true;
    }
    bool text(std::string& value)
    {
        unsigned length = 0;
        // When the length was read but the bytes do not fit, the value is unchanged and the reader
        // already stands behind the length. It cannot be used to try the same text again.
        if (!word(length) || m_size - m_offset < length)
            return false;
        value.assign(reinterpret_cast<const char*>(m_bytes + m_offset), length);
        m_offset += length;
        return true;
    }
    // Passes over `count` texts; false when one passes the end.
    bool skip_texts(unsigned count)
    {
        for (unsigned k = 0; k < count; ++k) {
            unsigned length = 0;
            if (!word(length) || m_size - m_offset < length)
                return false;
            m_offset += length;
        }
        return true;
    }

private:
    const unsigned char* m_bytes;
    unsigned m_size;
    unsigned m_offset;
};

// Declared ahead because the members below call it before its body, which needs SECTION and
// section_header, appears.
std::string analyze_sections(const unsigned char* bytes, unsigned size, std::vector<BITASM_DATA>& data,
                             BITASM_BITSTREAM_INFO& info, const std::string* fallback_name);

} // namespace

BITASM_DATA_TYPE bitasm_section_type(const std::string& name)
{
    uint32_t word = 0;
    // A name that is too long is unknown and is not cut to fit: "COREX" does not pass for CORE.
    return bitasm_name_word(name.data(), name.size(), word) ? bitasm_section_type_of_word(word)
                                                            : BITASM_DATA_TYPE_UNKNOWN;
}

uint32_t bitasm_field_word(const unsigned char* field)
{
    uint32_t word = 0;
    // A name of four characters fills the field without a terminating zero; a shorter one ends at
    // its first zero, and the bytes behind that are ignored.
    for (unsigned i = 0; i < 4 && field[i] != 0; ++i)
        word |= uint32_t(field[i]) << (8 * i);
    return word;
}

bool bitasm_name_word(const char* name, size_t length, uint32_t& word)
{
    if (length > 4)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        // A zero inside the name is refused, because otherwise "IO" followed by a zero would give
        // the same word as "IO". The output word is written only on success. An empty name
        // succeeds with 0, which matches no table entry.
        if (name[i] == 0)
            return false;
        value |= uint32_t(static_cast<unsigned char>(name[i])) << (8 * i);
    }
    word = value;
    return true;
}

BITASM_DATA_TYPE bitasm_section_type_of_word(uint32_t word)
{
    for (const SECTION_NAME& entry : SECTION_NAMES)
        if (word == entry.word)
            return entry.type;
    return BITASM_DATA_TYPE_UNKNOWN;
}

std::string bitasm_section_name(BITASM_DATA_TYPE type)
{
    for (const SECTION_NAME& entry : SECTION_NAMES)
        if (type == entry.type)
            return entry.name;
    return std::string();
}

std::string BITASM_MGR::analyze_bitstream(const std::string& path, std::vector<BITASM_DATA>& data,
                                          BITASM_BITSTREAM_INFO& info, bool reserved)
{
    unsigned size = 0;
    // The buffer lives only for this call. That is enough, since the analysis copies the
    // descriptors out of it.
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    if (!bytes)
        return "The file cannot be read or is empty";
    return analyze_bitstream(bytes.get(), size, data, info, reserved, false);
}

std::string BITASM_MGR::analyze_bitstream(const unsigned char* bytes, unsigned size, std::vector<BITASM_DATA>& data,
                                          BITASM_BITSTREAM_INFO& info, bool, bool)
{
    // With no fallback name, a bitstream without an identity record is refused.
    return analyze_sections(bytes, size, data, info, nullptr);
}

std::string BITASM_MGR::analyze_bitstream_with_opn(const unsigned char* bytes, unsigned size,
                                                   std::vector<BITASM_DATA>& data, BITASM_BITSTREAM_INFO& info,
                                                   std::string device_name)
{
    // The given name is used only when the identity record is missing; a record that is present
    // wins over it.
    return analyze_sections(bytes, size, data, info, &device_name);
}

namespace {

// The length covers the whole section from its first header byte, descriptor included, so adding
// it to the offset leads to the next section.
struct SECTION {
    unsigned descriptor_size;
    BITASM_DATA_TYPE type;
    unsigned length;
};

// The header of the section at `offset` (a multiple of 4096 below `size`,
// so that its first block lies inside); false when none starts there.
bool section_header(const unsigned char* bytes, unsigned offset, SECTION& section)
{
    const unsigned char* header = bytes + offset;
    const unsigned magic = PGM_COMMON::get_dword(header);
    if (magic == SECTION_MAGIC) {
        section = {BLOCK, bitasm_section_type_of_word(bitasm_field_word(header + 12)), PGM_COMMON::get_dword(header + 8)};
        return true;
    }
    // A firmware section has a block of its own in front, with the section header 1024 bytes in.
    // Hence the length at 1032 and the name at 1036, in place of 8 and 12, and a descriptor of two
    // blocks.
    if (magic == FIRMWARE_MAGIC && PGM_COMMON::get_dword(header + 1024) == SECTION_MAGIC) {
        section = {2 * BLOCK, bitasm_section_type_of_word(bitasm_field_word(header + 1036)),
                   PGM_COMMON::get_dword(header + 1032)};
        return true;
    }
    return false;
}

// Splits the sections; `fallback_name`, when given, stands for a missing
// identity record. The sections are walked twice, once to check them and
// once to copy their descriptors, so that nothing is appended for a
// bitstream that fails and nothing else is allocated for one that passes.
std::string analyze_sections(const unsigned char* bytes, unsigned size, std::vector<BITASM_DATA>& data,
                             BITASM_BITSTREAM_INFO& info, const std::string* fallback_name)
{
    // A size in whole blocks, together with the length check below, keeps each offset a multiple
    // of 4096 with a full block behind it, as section_header requires.
    if (bytes == nullptr || size < 2 * BLOCK || size % BLOCK != 0)
        return "The bitstream is no whole number of 4096-byte blocks of at least two blocks";
    size_t count = 0;
    SECTION section{};
    for (unsigned offset = 0; offset < size; offset += section.length) {
        if (!section_header(bytes, offset, section))
            return at("No section header", offset);
        // The minimum of two blocks keeps the walk moving forward and leaves room for the larger
        // descriptor, which is copied later. In a bitstream of 0x6000 bytes, a section at 0x2000
        // may be at most 0x4000 long.
        if (section.length < 2 * BLOCK || section.length % BLOCK != 0 || section.length > size - offset)
            return at("A section length does not fit the bitstream", offset);
        ++count;
    }
    const unsigned char* identity = bytes + IDENTITY_OFFSET;
    // Reached only when all sections have passed, so a bitstream with a bad section leaves info as
    // it was.
    if (PGM_COMMON::get_dword(identity) == IDENTITY_MAGIC) {
        info.device_name = PGM_COMMON::get_null_termination_string(identity + 4, 32);
        info.second_text = PGM_COMMON::get_null_termination_string(identity + 36, 32);
        info.jtag_user_code = PGM_COMMON::get_dword(identity + 68);
        info.config_scheme = PGM_COMMON::get_dword(identity + 72);
        info.hps_dap = PGM_COMMON::get_dword(identity + 76);
    } else if (fallback_name != nullptr) {
        info.device_name = *fallback_name;
        info.second_text = "firmware";
    } else {
        return "The first descriptor holds no device identity";
    }
    data.reserve(data.size() + count);
    for (unsigned offset = 0; offset < size; offset += section.length) {
        // The result needs no check, as the first walk accepted a header at this same offset.
        section_header(bytes, offset, section);
        BITASM_DATA record;
        record.size = section.descriptor_size;
        // Just the descriptor is copied, 4096 or 8192 bytes, and not the rest of the section. The
        // array comes from new[].
        record.data = new unsigned char[section.descriptor_size];
        std::copy(bytes + offset, bytes + offset + section.descriptor_size, record.data);
        record.type = section.type;
        data.push_back(record);
    }
    return std::string();
}

} // namespace

bool BITASM_MGR::analyze_signature_block(const unsigned char*, const unsigned char* signature,
                                         const std::string& generation,
                                         std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    // The caller must provide 4096 readable bytes from here on, since the reader below is bounded
    // by the block size and not by a length passed in.
    if (signature == nullptr || PGM_COMMON::get_dword(signature) != SIGNATURE_MAGIC)
        return false;
    if (PGM_COMMON::get_null_termination_string(signature + 8, 16) != generation)
        return false;
    const unsigned count = PGM_COMMON::get_dword(signature + 4);
    // The texts begin 96 bytes into the block, which leaves 4000 bytes for the chains.
    TEXT_READER reader(signature, BLOCK, 96);
    // Only whole chains are appended, so a block that holds none leaves
    // `chains` as it was. The chains are measured first without building
    // a text: a count or an entry count from the block reserves nothing,
    // and the texts of a chain that the block's end cuts are never made.
    TEXT_READER probe = reader;
    unsigned whole = 0;
    // Follows the layout of a chain: four texts, the number of entries, then five texts for each
    // entry. A chain cut by the end breaks out before it is counted. Since even an empty chain
    // takes ten bytes, at most 400 can be whole, however large the count in the block is.
    for (unsigned entries = 0; whole < count; ++whole)
        if (!probe.skip_texts(4) || !probe.word(entries) || !probe.skip_texts(5 * entries))
            break;
    const size_t first = chains.size();
    chains.reserve(first + whole);
    for (unsigned c = 0; c < whole; ++c) {
        // Every read below lies inside the bytes the probe passed.
        BITASM_SIGNATURE_CHAIN_INFO& chain = chains.emplace_back();
        // The position within this block, which differs from the index in `chains` when the vector
        // already held some.
        chain.reserved = c;
        unsigned entries = 0;
        // The results of these reads are not checked, so their order and number have to match what
        // the probe skipped. A field added here must be added there too.
        reader.text(chain.fuse);
        reader.text(chain.keychain_permission);
        reader.text(chain.keychain_cancellation_id);
        reader.text(chain.signature_cancellation_id);
        reader.word(entries);
        chain.entries.resize(entries);
        for (BITASM_SIGNATURE_ENTRY_INFO& entry : chain.entries) {
            reader.text(entry.curve);
            reader.text(entry.x);
            reader.text(entry.y);
            reader.text(entry.permission);
            reader.text(entry.cancellation_id);
        }
    }
    // False as well when the block names no chain or its first chain is cut, not only when the
    // magic or the generation differs.
    return chains.size() > first;
}

namespace {

// The chains of a signature block that ends `size` bytes at `bytes`, made
// for the generation the block names.
void trailing_chains(const unsigned char* bytes, size_t size, std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    // Also covers a file that could not be read, for which analyze_keychain passes a null pointer.
    if (bytes == nullptr || size < BLOCK)
        return;
    // For 0x3000 bytes the block is taken from 0x2000. What lies before it is not looked at.
    const unsigned char* block = bytes + size - BLOCK;
    if (PGM_COMMON::get_dword(block) != SIGNATURE_MAGIC)
        return;
    // The generation passed is the one read from the block itself, so the comparison in
    // analyze_signature_block holds and any generation is accepted.
    BITASM_MGR::analyze_signature_block(nullptr, block, PGM_COMMON::get_null_termination_string(block + 8, 16), chains);
}

} // namespace

void BITASM_MGR::analyze_ccert_signature(unsigned char* bytes, unsigned size,
                                         std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    // Chains are appended to what the vector holds; input without a signature block at its end
    // adds nothing and is not reported.
    trailing_chains(bytes, size, chains);
}

void BITASM_MGR::analyze_keychain(std::string path, BITASM_SIGNATURE_CHAIN_INFO& chain)
{
    unsigned size = 0;
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    trailing_chains(bytes.get(), size, chains);
    // Of several chains in the block the last one is taken. If the file cannot be read or holds no
    // whole chain, the caller's chain stays unchanged, and that is the only sign of failure.
    if (!chains.empty())
        chain = std::move(chains.back());
}
