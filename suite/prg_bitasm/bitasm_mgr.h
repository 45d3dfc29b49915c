// Bitstream and signature analysis of the suite (libprg_bitasm): the queries
// the programming engine makes of key files.
//
// ZKY key files have the layout of the design-security key files
// (pgmio_ekp_file.h); their "fuse information" is the key part: (key bits +
// 7) / 8 bytes, bit i in byte i / 8 at bit i % 8.
#pragma once

#include "pgmio_bitfield.h"

#include <string>

class BITASM_MGR {
public:
    // The key part of the ZKY file at `path` as a new[] array (the caller
    // frees it) and its size in bytes; null with a size of 0, after the file
    // library posted why, for a file that cannot be read or is no key file.
    // The flag is kept for callers.
    static unsigned char* get_zky_fuse_info(const std::string& path, unsigned* size, bool reserved);
    // The sub-device id (the IDCODE of the device the design was made for)
    // of a design-information block; 0 for none.
    static unsigned get_dminfo_subdevice_id(const PGMIO_BITFIELD::DESIGN_INFO* info);
};
