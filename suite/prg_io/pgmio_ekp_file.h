// Design-security key files (.ekp): the key that the key-programming
// algorithm writes into an FPGA, its option fuses, the TCK frequency the
// programming needs and the security-option request.
//
// Format. A binary file, every number little-endian:
//
//     offset  size  field
//      0      4     magic: the four characters "EKP1"
//      4      4     TCK frequency the programming needs, Hz (0: none)
//      8      1     device-type byte: PGMIO_KEX_DEVICE_TYPE bits; bit 7
//                   (PGMIO_KEX_SECURITY_OPTION) asks for the security option
//                   that restricts the device to secured bitstreams
//      9      1     length of the device name in bytes, 0 to 64 (0: the file
//                   names no device)
//     10      2     reserved, zero
//     12      4     number of key bits, 1 to 65536
//     16      4     number of option-fuse bits, 0 to 65536
//     20      -     the device name: printable ASCII, no spaces
//      -      -     the key: (key bits + 7) / 8 bytes, bit i in byte i / 8
//                   at bit i % 8, bit 0 shifted first
//      -      -     the option fuses, laid out like the key
//
// and nothing after the fuses. Bits past the count in the last byte of the
// key or of the fuses are ignored. A file that does not keep to this layout
// (wrong magic, counts out of range, reserved bytes not zero, a name with
// other characters, a file shorter or longer than its counts say) is
// refused.
//
// TALVI key files, the second form, start with "EKT1" instead:
//
//     offset  size  field
//      0      4     magic: the four characters "EKT1"
//      4      1     length of the device name, 0 to 64
//      5      3     reserved, zero
//      8      3     the flash address of the key record, as the address
//                   register takes it (bit 0 of byte 0 shifted first)
//     11      1     reserved, zero
//     12     16     the ICB backup record
//     28    128     the ICB data
//    156      -     the device name, as above
//
// and nothing after the name.
//
// Keys are secrets: the reader never puts a key or fuse bit into a message;
// what it reports names the file and the field that is wrong.
#pragma once

#include "pgmio_bitfield.h"
#include "sup_fio.h"

#include <cstdint>
#include <string>
#include <vector>

class PGMIO_EKP_FILE {
public:
    // Reads the file: a new bitfield named after the file (the caller
    // deletes it) with no main data and the key, fuse, TCK and device-type
    // fields set; the file's device name in *device_name ("" when it names
    // none) and its size in bytes in *file_size. Null after posting the
    // message that says what is wrong. device_name and file_size may be null.
    static PGMIO_BITFIELD* read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size);

    // The bytes of a TALVI key file (the fixture writer's form).
    static std::vector<unsigned char> build_talvi_key(const std::string& device, const unsigned char* address,
                                                      const unsigned char* backup, const unsigned char* icb);

    static constexpr const char* MAGIC = "EKP1";
    static constexpr const char* TALVI_MAGIC = "EKT1";
    static constexpr unsigned TALVI_HEADER_BYTES = 156;
    static constexpr unsigned HEADER_BYTES = 20;
    static constexpr unsigned MAX_DEVICE_NAME = 64;
    static constexpr unsigned MAX_KEY_BITS = 65536;
    static constexpr unsigned MAX_FUSE_BITS = 65536;
};
