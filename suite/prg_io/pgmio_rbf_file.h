// Raw binary configuration bitstreams (.rbf files).
//
// Format. The file is the configuration bitstream, byte for byte in the order
// the device takes it, bit 0 of each byte first; the data becomes a
// PGMIO_BITFIELD of eight bits per byte. A file may start with a device
// header naming the device the bitstream was made for:
//
//     #RBF device=NAME<LF>
//
// that is the 12 characters "#RBF device=", the device name (1 to 64
// printable ASCII characters, no spaces) and one line feed (0x0A); the
// bitstream is every byte after that line feed. A file that does not begin
// with the 5 characters "#RBF " has no header and is all bitstream (real
// bitstreams begin with 0xFF padding, never with '#'). A file that begins
// with "#RBF " but does not continue as above is damaged.
//
// A file without any bitstream byte is refused, and so is one whose bits
// would not fit the bit count of a PGMIO_BITFIELD (at most 2^32 - 1 bits).
//
// Partial-reconfiguration (PR) bitstreams are .rbf files of the same format.
// Their reader has no device to offer, so a PR file carries the device
// header. Its bitstream is a sequence of 16-bit words, LSB first: word w is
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
    // bitstream (the caller deletes it), the header's device name in
    // *device_name ("" without header) and the file's size in bytes in
    // *file_size. Null after posting the message that says what is wrong.
    // device_name and file_size may be null.
    static PGMIO_BITFIELD* read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size);

    static constexpr const char* HEADER_START = "#RBF ";
    static constexpr const char* HEADER_DEVICE = "#RBF device=";
    static constexpr unsigned MAX_DEVICE_NAME = 64;
};
