// Programmer Object Files (.pof) of configuration devices and flash CPLDs:
// the packet container that also carries flash images of other devices.
//
// Container. All integers little-endian.
//   offset 0   4 bytes  "POF" and a zero byte
//   offset 4   4 bytes  0 (not read)
//   offset 8   u32      number of packets
//   offset 12           the packets, one after another:
//                u16 tag, u32 body length n, then n bytes of body
//                (tag 66 has a u64 length instead; it is no packet of these
//                files and is skipped like any other).
// Packets read here (any other tag is skipped):
//   2   "Device Name"  the device's name, up to the first zero byte
//   17  "Logical Address and Data 32"  one flash region:
//          u16 at 0   region: 0 the main (configuration) data, 1 the user
//                     flash (UFM) of a flash CPLD
//          u32 at 2   first byte address of the data in the region (0)
//          u32 at 6   data length in bits
//          the data from offset 12, (bits + 7) / 8 bytes, bit 0 of each
//          byte first
//   40  "Device Options"  u32 at 0: bit 0 marks data for an automotive-grade
//          device
//   27  "CFG FLASH Device Name"  the flash behind the device's loader, text
//          up to a zero byte: the main region is then that flash's image
//          (for quad-SPI flashes the combined image of all of them)
//   45  "NAND Reserved Block Start"  u32 at 0: the byte address where the
//          reserved block area of the NAND flash named in packet 27 starts
//   46  "NAND Partition"  one partition of that flash's image: u32 at 0 its
//          first byte address, u32 at 4 its size in bytes, its name from 8
//          up to a zero byte; it must lie inside the image
//   8   "Terminator"  u16 at 0 (a check value, not checked); the last packet
// A file must hold a device name and one main region; a packet whose body
// runs past the end of the file, a region whose data runs past its packet, a
// second region of one kind or a region of another number make the file
// damaged.
#pragma once

#include "pgmio_bitfield.h"
#include "sup_fio.h"

#include <cstdint>
#include <string>
#include <vector>

class PGMIO_POF_FILE {
public:
    enum TAG : unsigned {
        TAG_DEVICE_NAME = 2,
        TAG_TERMINATOR = 8,
        TAG_REGION = 17,
        TAG_FLASH_DEVICE_NAME = 27,
        TAG_DEVICE_OPTIONS = 40,
        TAG_NAND_RBA_START = 45,
        TAG_NAND_PARTITION = 46,
        TAG_GENERIC_FLASH_DATA = 66,
    };
    enum REGION : unsigned { REGION_MAIN = 0, REGION_UFM = 1 };
    static constexpr unsigned OPTION_AUTOMOTIVE_GRADE = 0x1;

    // What a file holds.
    struct CONTENTS {
        std::string device;
        std::vector<unsigned char> main;
        unsigned main_bits = 0;
        std::vector<unsigned char> ufm;  // empty: no UFM region
        unsigned ufm_bits = 0;
        bool automotive_grade = false;
        std::string flash;  // empty: the main region is the device's own data
        // NAND flash images: the reserved block area's start and the
        // partitions of the image.
        bool has_rba = false;
        uint32_t rba_start = 0;
        struct PARTITION {
            uint32_t start, size;
            std::string name;
        };
        std::vector<PARTITION> partitions;
    };

    // Reads the file: a new bitfield named after the file (main data, UFM
    // data, the automotive-grade mark; or, in a file naming a flash, no main
    // data, the image as secondary data 0 and the flash as secondary device
    // name 0, the NAND partitions as its logical address list and the NAND
    // reserved-area start; the caller deletes it), the device
    // name in *device_name and the file's size in *file_size. Null after
    // posting the message that says what is wrong.
    static PGMIO_BITFIELD* read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size);
    // The same from bytes in memory; false with *why for a damaged file.
    static bool parse(const std::vector<unsigned char>& bytes, CONTENTS* contents, std::string* why);
    // The file's bytes for `contents` (the fixture writer's form).
    static std::vector<unsigned char> build(const CONTENTS& contents);
};
