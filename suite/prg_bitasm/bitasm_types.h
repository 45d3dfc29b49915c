// Records of the bitstream-analysis library (libprg_bitasm) that its
// analysers fill and the file readers read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The kind of section a descriptor record belongs to, by section name:
// 2 "CMF" (firmware), 3 "IO", 4 "CORE", 5 "PR", 6 "ASIC", 7 "HPIO",
// 8 "DCIO", 9 "HPS", 12 "FBRC", 13 "DPB", 14 "VALA", 15 "ACR", 16 "IMC",
// 17 "SCRB"; 0 for a name not in that list (1, 10 and 11 have no name).
enum BITASM_DATA_TYPE : unsigned {
    BITASM_DATA_TYPE_UNKNOWN = 0,
};

// The type of a section name (exact compare) and the name of a type ("" for
// a type without one).
BITASM_DATA_TYPE bitasm_section_type(const std::string& name);
std::string bitasm_section_name(BITASM_DATA_TYPE type);

// Section names as words, so that a lookup compares integers and builds no
// text. A name's word is what its 4-byte, NUL-padded name field reads as a
// little-endian dword: byte i of the name at bits 8i to 8i+7, 0 after its
// end.
// The word of the name in the field at `field` (4 bytes): its bytes up to
// the first NUL, as PGM_COMMON::get_null_termination_string(field, 4) takes
// the text.
uint32_t bitasm_field_word(const unsigned char* field);
// The word of the `length` bytes at `name`; false for a name that no field
// holds (more than four bytes, or a NUL inside).
bool bitasm_name_word(const char* name, size_t length, uint32_t& word);
// The type of the section name whose word is `word` (0 for none).
BITASM_DATA_TYPE bitasm_section_type_of_word(uint32_t word);

// One descriptor of a bitstream: `size` bytes at `data`, a new[] array that
// whoever fills a list of these records frees (bitasm_free_data_list).
struct BITASM_DATA {
    uint32_t size = 0;
    unsigned char* data = nullptr;
    BITASM_DATA_TYPE type = BITASM_DATA_TYPE_UNKNOWN;
};

// Frees the bytes of every record and empties the list.
inline void bitasm_free_data_list(std::vector<BITASM_DATA>& list)
{
    for (BITASM_DATA& record : list)
        delete[] record.data;
    list.clear();
}

// The bitstream analyser's summary of a bitstream.
struct BITASM_BITSTREAM_INFO {
    std::string device_name;
    std::string second_text;      // never empty for a bitstream the analyser accepts
    uint32_t jtag_user_code = 0;
    uint32_t config_scheme = 0;   // configuration-scheme code
    uint32_t hps_dap = 0;         // HPS debug-access-port code
};

// One signature entry of a chain; every field is the analyser's text.
struct BITASM_SIGNATURE_ENTRY_INFO {
    std::string curve;
    std::string x;
    std::string y;
    std::string permission;
    std::string cancellation_id;
};

// One signature chain. `reserved` is the analyser's own word (the offset of
// the chain in what it analysed); readers do not use it.
struct BITASM_SIGNATURE_CHAIN_INFO {
    uint64_t reserved = 0;
    std::string fuse;
    std::string keychain_permission;
    std::string keychain_cancellation_id;
    std::string signature_cancellation_id;
    std::vector<BITASM_SIGNATURE_ENTRY_INFO> entries;
};
