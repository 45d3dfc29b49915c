// The SOF reader of the suite (libprg_bitasm): device information and design
// options of an SRAM object file (.sof). A PMSF file (.pmsf) is the same
// container.
//
// Container. A binary file, every number little-endian; a text is a u32
// byte count and its bytes, a block the same:
//
//     magic "PSOF", u32 container version (1)
//     family code name (text), support flag (u8: 1 the reader reports the
//     file, 0 it leaves the file to the chain element)
//     device name (text), software version (text)
//     booleans:    u32 count, then per entry name (text), value (u8)
//     integers:    u32 count, then per entry name (text), value (u32)
//     byte blocks: u32 count, then per entry name (text), bytes (block)
//     error state (text), error detail (text; empty: no error)
//     option presence (u8: bit 0 options, bit 1 second options), then each
//     present one as a block holding a serialized PB::OPTIONS
//     creator (text), user code (u32), checksum (u32), comment (text),
//     file CRC (u16)
//     CRC-32 (gen_crc32) of every byte before it
//
// and nothing after. A file that does not keep to this layout (wrong magic
// or version, a count or length that passes the end, a check value that
// does not match, an options block protobuf cannot parse) is refused: no
// reader, with the error state "corrupted" and a detail saying what is
// wrong.
#pragma once

#include "bitasm_types.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace PB {
class OPTIONS;
}

struct BITASM_SOF_BASIC_INFO {
    std::string family_code_name;
    bool support_bitasm = false;
};

struct BITASM_SOF_METADATA_INFO {
    std::string device_name;
    std::string software_version;
};

// Values by name; a name a map does not hold reads as false, 0 or absent.
struct BITASM_SOF_FEATURE_INFO {
    std::map<std::string, bool> booleans;
    std::map<std::string, uint32_t> integers;
    std::map<std::string, std::vector<unsigned char>> blocks;
};

struct BITASM_SOF_DEVICE_INFO {
    BITASM_SOF_BASIC_INFO basic_info;
    BITASM_SOF_METADATA_INFO metadata;
    BITASM_SOF_FEATURE_INFO features;
    std::string error_state;
    std::string error_detail;
};

// What the chain element takes from the container.
struct BITASM_SOF_FILE_INFO {
    std::string creator;
    uint32_t usercode = 0;
    uint32_t checksum = 0;
    std::string comment;
    uint16_t file_crc = 0;
};

// A message of the reader; the file readers do not read them.
struct BITASM_MSG {
    unsigned id = 0;
    std::string text;
};

// The reader of one file. What it returns lives as long as the reader.
class IBITASM_SOF_READER {
public:
    virtual ~IBITASM_SOF_READER() = default;
    virtual const BITASM_SOF_DEVICE_INFO* get_device_info() const = 0;
    virtual const PB::OPTIONS* get_options() const = 0;
    virtual const PB::OPTIONS* get_second_options() const = 0;
};

// The parts of a container, in container order, for writers and readers.
struct BITASM_SOF_CONTENT {
    BITASM_SOF_DEVICE_INFO info;
    bool has_options = false;
    std::string options;          // serialized PB::OPTIONS
    bool has_second_options = false;
    std::string second_options;
    BITASM_SOF_FILE_INFO file;
};

// The container of `content`.
std::vector<unsigned char> bitasm_write_sof(const BITASM_SOF_CONTENT& content);
// Reads a container; "" on success, else what is wrong (content untouched
// in part).
std::string bitasm_read_sof(const unsigned char* bytes, size_t size, BITASM_SOF_CONTENT& content);
