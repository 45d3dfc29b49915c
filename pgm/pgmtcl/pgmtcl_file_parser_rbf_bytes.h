// Bounded reads of descriptor bytes for the RBF reader family: every offset
// and length comes from a file, so each read is tested against the bytes
// the descriptor holds, in 64-bit arithmetic.
#pragma once

#include "bitasm_types.h"
#include "pgm_common.h"

#include <google/protobuf/generated_enum_reflection.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(hidden)

struct RBF_BYTES {
    const unsigned char* data;
    uint64_t size;

    RBF_BYTES(const unsigned char* bytes, uint64_t count) : data(bytes), size(bytes ? count : 0) {}
    explicit RBF_BYTES(const BITASM_DATA& record) : RBF_BYTES(record.data, record.size) {}

    // Whether `count` bytes from `offset` lie wholly inside.
    bool has(uint64_t offset, uint64_t count) const { return offset <= size && count <= size - offset; }
    // The values at `offset`; the caller tested has() first.
    unsigned byte(uint64_t offset) const { return data[offset]; }
    unsigned word(uint64_t offset) const { return PGM_COMMON::get_word(data + offset); }
    unsigned dword(uint64_t offset) const { return PGM_COMMON::get_dword(data + offset); }
    unsigned long long qword(uint64_t offset) const { return PGM_COMMON::get_qword(data + offset); }
    // The bytes from `offset` on.
    RBF_BYTES from(uint64_t offset) const { return has(offset, 0) ? RBF_BYTES(data + offset, size - offset) : RBF_BYTES(nullptr, 0); }
};

// The fields that locate a descriptor's slot tables: low 16 bits offset
// from the descriptor's start, high 16 bits entry count.
const unsigned RBF_PROVIDED_SLOTS_FIELD = 176;
const unsigned RBF_USED_SLOTS_FIELD = 180;

// The offset and count of the slot table whose location `field` holds;
// false when the table is absent or starts outside the descriptor.
inline bool rbf_slot_table(const BITASM_DATA& descriptor, unsigned field, unsigned& offset, unsigned& count)
{
    const RBF_BYTES d(descriptor);
    if (!d.has(field, 4))
        return false;
    const unsigned location = d.dword(field);
    offset = location & 0xFFFF;
    count = location >> 16;
    return offset != 0 && count != 0 && d.has(offset, 0);
}

// A section name worked out once, so that a descriptor lookup compares
// integers only: its type and the word of its name (bitasm_types.h).
struct RBF_SECTION {
    explicit RBF_SECTION(std::string_view name);
    BITASM_DATA_TYPE type; // 0 for a name of no section
    uint32_t word;
    bool has_word;         // false for a name that no name field holds
};

// The sections whose main descriptor holds the device's IO settings, and
// those whose descriptors may carry the security settings, in lookup order.
extern const RBF_SECTION RBF_IO_SECTIONS[4];      // IO, DCIO, HPIO, FBRC
extern const RBF_SECTION RBF_SECURITY_SECTIONS[9]; // those, CORE, PR, HPS, ASIC, DPB

// PGMTCL_FILE_PARSER_RBF::get_main_descriptor and get_signature_descriptor
// over `count` sections at `sections`, in lookup order: the record found
// (in its list), or null. The short forms take one section or an array.
const BITASM_DATA* rbf_main_descriptor(const std::vector<BITASM_DATA>& data, const RBF_SECTION* sections,
                                       size_t count);
const BITASM_DATA* rbf_signature_descriptor(const std::vector<BITASM_DATA>& signatures, const RBF_SECTION* sections,
                                            size_t count);

inline const BITASM_DATA* rbf_main_descriptor(const std::vector<BITASM_DATA>& data, const RBF_SECTION& section)
{
    return rbf_main_descriptor(data, &section, 1);
}

template <size_t N>
const BITASM_DATA* rbf_main_descriptor(const std::vector<BITASM_DATA>& data, const RBF_SECTION (&sections)[N])
{
    return rbf_main_descriptor(data, sections, N);
}

inline const BITASM_DATA* rbf_signature_descriptor(const std::vector<BITASM_DATA>& signatures,
                                                   const RBF_SECTION& section)
{
    return rbf_signature_descriptor(signatures, &section, 1);
}

// A formatted value text (MEM_DETAIL::stl_raw_sprintf's rules).
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The enumerator name of `value` in the option enumeration of `descriptor`;
// "" for a value the enumeration does not define.
inline const std::string& rbf_enum_name(const google::protobuf::EnumDescriptor* descriptor, int value)
{
    return google::protobuf::internal::NameOfEnum(descriptor, value);
}

#pragma GCC visibility pop
