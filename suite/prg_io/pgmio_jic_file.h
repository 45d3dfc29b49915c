// JTAG indirect-configuration files (.jic): a flash image for the serial
// flash behind an FPGA's serial-flash loader, in a container of tagged
// packets.
//
// Container (integers little-endian): bytes 0-3 the magic "JIC" and a zero
// byte, 4-7 not read, 8-11 the packet count, then the packets one after
// another. A packet is a u16 tag, a length of its body in bytes (u64 for
// tag 66, u32 otherwise) and the body. Packets read here:
//   2   "Device Name"            the FPGA's device name, text up to a zero
//   27  "CFG FLASH Device Name"  the flash's device name, the same way
//   28  "CFG FLASH Data"         u32 at 6: data length in bits; data from 12
//   66  "CFG Generic Flash Data" data from offset 10 to the end of the body
// Every other packet is skipped by its length. The last data packet wins.
//
// The result is a bitfield without main data whose secondary data 0 is the
// flash image (bit 0 of each byte first) and whose secondary device name 0
// is the flash's name; the device name it returns is the FPGA's. Refused,
// with a message: a wrong magic, a packet or data length that runs past the
// end of the file, a file without device name, flash name or data, and an
// image that does not fit the bit count of a bitfield. The magic and the
// file's length are judged before the file is read: a file longer than the
// largest flash of the device table (serial configuration devices and
// flashes behind a loader) can take, with 1 MiB of room for the other
// packets, is refused unread. Bytes after the last packet are ignored with
// a warning that counts them.
#pragma once

#include "pgmio_bitfield.h"
#include "sup_fio.h"

#include <cstdint>
#include <string>

class PGMIO_JIC_FILE {
public:
    // Packet tags of the container.
    static constexpr unsigned TAG_DEVICE_NAME = 2;
    static constexpr unsigned TAG_FLASH_DEVICE_NAME = 27;
    static constexpr unsigned TAG_FLASH_DATA = 28;
    static constexpr unsigned TAG_GENERIC_FLASH_DATA = 66;

    // A new bitfield (the caller deletes it), or null after posting why.
    static PGMIO_BITFIELD* read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size);
};
