// Records of the bitstream-analysis library (libprg_bitasm) that its
// analysers fill and the file readers read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a descriptor record holds.
enum BITASM_DATA_TYPE : unsigned {
    BITASM_DATA_TYPE_UNKNOWN = 0,
    BITASM_DATA_TYPE_MAIN_DESCRIPTOR = 1,      // the main descriptor of a section
    BITASM_DATA_TYPE_SIGNATURE_DESCRIPTOR = 2, // the signature block of a section
};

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
