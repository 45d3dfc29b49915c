// Raw binary configuration bitstreams (.rbf files).
//
// Format. The file is the configuration bitstream, byte for byte in the order
// the device takes it, bit 0 of each byte first, and nothing else; the data
// becomes a PGMIO_BITFIELD of eight bits per byte. The file names no device:
// the device is the chain element's. The bitstreams of secure-device-manager
// FPGAs are sectioned (suite/prg_bitasm/bitasm_mgr.h), with the device
// identity in their first descriptor; those of the other families are plain.
//
// A file without any bitstream byte is refused, and so is one whose bits
// would not fit the bit count of a PGMIO_BITFIELD (at most 2^32 - 1 bits).
//
// Partial-reconfiguration (PR) bitstreams are .rbf files of the same format,
// for the device of the element that names them. Their bitstream is a
// sequence of 16-bit words, LSB first: word w is
// byte 2w (low half) and byte 2w + 1 (high half); a file of an odd number of
// bytes ends with a half word whose high half is zero. The marks a PR
// bitstream can carry for the controller's double-PR-cycle handling:
//   - enhanced-compressed bitstream: word 0 is 0x0200 and word 1 is 0 or 1;
//     word 1 = 1 marks a bitstream that needs the double PR cycle;
//   - PR_DONE instruction, plain: a window of 14 words, 0xFBAE, four 0x0000,
//     0x4460, eight 0x0000;
//   - PR_DONE instruction, compressed: the 7 words 0xB43C, 0xBAEF, 0x000F,
//     0x46E0, 0x0004, 0x0000, 0x000E;
//   a bitstream with exactly two PR_DONE instructions needs the double PR
//   cycle.
#pragma once

#include "pgmio_bitfield.h"
#include "sup_fio.h"

#include <cstdint>
#include <string>

class PGMIO_RBF_FILE {
public:
    // Reads the file: a new bitfield named after the file holding its
    // bitstream (the caller deletes it), "" in *device_name (the file names
    // no device) and the file's size in bytes in *file_size. Null after
    // posting the message that says what is wrong. device_name and
    // file_size may be null.
    static PGMIO_BITFIELD* read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size);
};
