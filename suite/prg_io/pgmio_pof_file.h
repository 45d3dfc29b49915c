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
// Parallel-flash images (the flashes behind the FPGA's parallel flash
// loader) use packets of their own instead of the main region:
//   81  "PFL Flash Data"  one flash: u16 at 0 the flash index (0 to 15,
//          each at most once), 32 bytes at 2 the flash's device name
//          (CFI_<n>Mb or CFI_<n>Gb, zero padded), u32 at 34 the data length
//          in bits, the data from offset 38, bit 0 of each byte first
//   82  "PFL Partition"  one partition of a flash: u16 at 0 the flash
//          index, u32 at 2 its first byte, u32 at 6 its length in bytes, u32
//          at 10 the operations its data is meant for (1 program, 2 verify,
//          4 blank check, 8 examine), its name from 14 up to a zero byte
//   83  "PFL Loader"  u32 at 0 the loader version the image was made for,
//          u32 at 4 the option-bits byte address
// Images of a TALVI flash FPGA (the main region is its whole flash image)
// add:
//   84  "Flash Map"  one partition of the image: u32 at 0 its flash-map
//          type (2, 4 and 8 are the ones the flash algorithm works by), u32
//          at 4 its first byte address, u32 at 8 its size in bytes, its name
//          from 12 up to a zero byte; it must lie inside the image
//   85  "ICB Backup"  u32 at 0: the byte address in the image of the
//          16-byte backup record of the ICB; the record must lie inside the
//          image (the element reader also wants it in a CFM block)
// A file must hold a device name and one main region or at least one
// parallel-flash image; a packet whose body runs past the end of the file, a
// region whose data runs past its packet, a second region of one kind or a
// region of another number, flash indices that are not 0, 1, ... (each
// once), and a partition of a flash without data or outside its data make
// the file damaged. The reader judges the magic before it reads the rest of
// the file, and ignores bytes after the last packet with a warning that
// counts them.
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
        TAG_PFL_FLASH_DATA = 81,
        TAG_PFL_PARTITION = 82,
        TAG_PFL_LOADER = 83,
        TAG_FLASH_MAP = 84,
        TAG_ICB_BACKUP = 85,
    };
    static constexpr unsigned PFL_MAX_FLASHES = 16;
    static constexpr unsigned PFL_NAME_BYTES = 32;
    struct PFL_FLASH {
        unsigned index = 0;
        std::string name;
        std::vector<unsigned char> data;
        unsigned bits = 0;
    };
    struct PFL_PARTITION {
        unsigned flash = 0;
        uint32_t start = 0;
        uint32_t length = 0;
        unsigned operations = 0;
        std::string name;
    };
    enum REGION : unsigned { REGION_MAIN = 0, REGION_UFM = 1 };
    static constexpr unsigned OPTION_AUTOMOTIVE_GRADE = 0x1;
    static constexpr unsigned ICB_BACKUP_BYTES = 16;
    struct FLASH_MAP {
        unsigned type = 0;
        uint32_t start = 0;
        uint32_t size = 0;
        std::string name;
    };

    // What a file holds.
    struct CONTENTS {
        std::string device;
        std::vector<unsigned char> main;
        unsigned main_bits = 0;
        std::vector<unsigned char> ufm;  // empty: no UFM region
        unsigned ufm_bits = 0;
        bool automotive_grade = false;
        std::string flash;  // empty: the main region is the device's own data
        // Parallel-flash images, in flash-index order, and their partitions.
        std::vector<PFL_FLASH> pfl_flashes;
        std::vector<PFL_PARTITION> pfl_partitions;
        unsigned pfl_version = 0;
        uint32_t pfl_option_bits = 0;
        // NAND flash images: the reserved block area's start and the
        // partitions of the image.
        bool has_rba = false;
        uint32_t rba_start = 0;
        struct PARTITION {
            uint32_t start, size;
            std::string name;
        };
        std::vector<PARTITION> partitions;
        // TALVI images: the partitions of the flash map and where the ICB
        // backup record lies.
        std::vector<FLASH_MAP> flash_map;
        bool has_icb_backup = false;
        uint32_t icb_backup_address = 0;
    };

    // Reads the file: a new bitfield named after the file (main data, UFM
    // data, the automotive-grade mark; or, in a file naming a flash, no main
    // data, the image as secondary data 0 and the flash as secondary device
    // name 0, the NAND partitions as its logical address list and the NAND
    // reserved-area start; in a parallel-flash file each flash's image as
    // the secondary data of its index, its name and loader version; the
    // caller deletes it), the device
    // name in *device_name and the file's size in *file_size. Null after
    // posting the message that says what is wrong.
    static PGMIO_BITFIELD* read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size);
    // The same from bytes in memory; false with *why for a damaged file.
    // *packets_end (when given) receives the offset just past the last
    // packet read: the end of the Terminator, or of the last counted packet.
    static bool parse(const std::vector<unsigned char>& bytes, CONTENTS* contents, std::string* why,
                      uint64_t* packets_end = nullptr);
    // The parallel-flash contents of the file at `path` (partitions, loader
    // version, option bits); false, with the message posted, for a file that
    // does not read. *trailing_bytes (when given) receives the count of bytes
    // after the last packet, of which read() warns.
    static bool read_contents(const FIO_PATH& path, CONTENTS* contents, uint64_t* file_size = nullptr,
                              uint64_t* trailing_bytes = nullptr);
    // The file's bytes for `contents` (the fixture writer's form).
    static std::vector<unsigned char> build(const CONTENTS& contents);
};
