// Programming files read for a device: the file kind is told by the
// extension (FIO_EXTENSION_TYPE), the programming data becomes a
// PGMIO_BITFIELD, and the device comes from the file or from the caller.
// It looks devices up, so it lives with the device model.
//
// File kinds read so far: raw binary configuration bitstreams (.rbf; format
// in pgmio_rbf_file.h), design-security key files (.ekp; format in
// pgmio_ekp_file.h), the Programmer Object Files of configuration devices
// and flash CPLDs (.pof; format in pgmio_pof_file.h), Kex byte-code files
// (.kbc, .kbx; pgmio_bcx_jtag.h) and flash images for a serial-flash loader
// (.jic; format in pgmio_jic_file.h). Every other extension is refused as a
// file of an
// unsupported kind.
#pragma once

#include "pgm_device.h"
#include "pgmio_bitfield.h"
#include "sup_fio.h"

#include <cstdint>
#include <map>
#include <string>

class PGMIO_DEVICE_FILE_READER {
public:
    // Reads the programming file at `path`.
    //   *file_value  receives the file's size in bytes (may be null);
    //   *bitfield    receives a new bitfield with the programming data (the
    //                caller deletes it);
    //   *device      in: the device the caller expects, or null; out: the
    //                file's device. A file that names its device must name
    //                that one; a file that names none keeps the one given
    //                and, with none given, is refused. A sectioned
    //                bitstream names its device in its identity record:
    //                one that names another device of the table is refused.
    // The remaining arguments are for file kinds not read here (auxiliary
    // files, passwords, option maps, partition masks, output paths, names):
    // raw bitstreams and key files read the same whatever they say, and
    // leave the outputs among them untouched. False after posting the
    // message that says why; the outputs are then untouched.
    static bool read_file(const FIO_PATH& path, uint64_t* file_value, PGMIO_BITFIELD** bitfield,
                          const PGM_DEVICE** device, const FIO_PATH& aux_path, const std::string* text,
                          bool flag1, const std::map<std::string, std::string>* options, bool flag2,
                          unsigned* mask1, bool flag3, unsigned* mask2, FIO_PATH* out_path, bool flag4,
                          const std::string& name);
};
