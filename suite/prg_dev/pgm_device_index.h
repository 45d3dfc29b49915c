// The process-wide index of devices: every part of the device database, made
// into a PGM_DEVICE on first use and kept for the life of the process, and
// the user devices added at run time (for devices found on a chain that the
// database does not know). Names compare without regard to case; a user
// device cannot take the name of another device.
//
// Returned pointers stay valid for the life of the process, except that
// remove_user_device deletes the user device: callers remove one only when
// no chain element uses it any more. The index is safe to use from several
// threads.
#pragma once

#include "pgm_device.h"

#include <string>
#include <vector>

class PGM_DEVICE_INDEX {
public:
    // By name; null when unknown. With `is_user_device` given, it receives
    // whether the device found is a user device.
    static const PGM_DEVICE* lookup_device(const char* name, bool* is_user_device);
    static const PGM_DEVICE* lookup_device(const std::string& name, bool* is_user_device);
    // By IDCODE: the first device in index order (database parts, then user
    // devices) whose JTAG information accepts it (compare_idcode(idcode,
    // exact)). Parts that share another part's IDCODE and parts without
    // IDCODE register are never found this way.
    static const PGM_DEVICE* lookup_device(unsigned idcode, bool exact);
    // By device code; null when no part has it.
    static const PGM_DEVICE* lookup_device(DEV_DEVICE_ENUM device);

    // The user device "UNKNOWN_%08X" of that IDCODE. When it does not exist
    // and `create` is set it is made (family DEV_FAMILY_UNKNOWN, the IDCODE
    // compared exactly, `ir_length` bits of instruction register, only BYPASS
    // known) and *made is set; otherwise null. *made is false when nothing
    // was made. `made` may be null.
    static const PGM_DEVICE* lookup_unknown_device(unsigned idcode, bool* made, bool create,
                                                   unsigned ir_length = 0);
    // Adds a user device of family DEV_FAMILY_UNKNOWN; false (nothing added)
    // for an empty name or one that a device has already.
    static bool add_user_device(const char* name, const PGM_JTAG_INFO& jtag_info);
    // Deletes the user device of that name; false when there is none
    // (database parts cannot be removed).
    static bool remove_user_device(const char* name);
    static bool remove_user_device(const PGM_DEVICE* device);

    // Every device, database parts in table order, then user devices in the
    // order they were added.
    static std::vector<const PGM_DEVICE*> get_device_list();

    // A KEDRA-family device reached through the BRELL controller.
    static bool is_brell_kedra_device(const PGM_DEVICE* device);
};
