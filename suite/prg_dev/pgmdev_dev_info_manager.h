// The device-information manager of the device model: its table of family
// records, each with the family's DEV_FAMILY_ENUM code, its name and its
// SRAM-configuration word (non-zero for a family configured as SRAM over
// JTAG). The table is the device table's family list (devdb.h) in code
// order; this installation keeps no other per-family information.
#pragma once

#include "devdb.h"

struct PGMDEV_FAMILY_RECORD {
    unsigned family;     // DEV_FAMILY_ENUM; 0 for a record without family
    const char* name;
    unsigned sram_config; // 1: configured as SRAM over JTAG, 0: not
};

// --- Key provisioning
struct PGMDEV_DEVICE_RECORD;
// --- End of key provisioning

class PGMDEV_DEV_INFO_MANAGER {
public:
    // The arguments select extra per-device information that this
    // installation does not keep (a flag and a mask); any values give the
    // same table.
    PGMDEV_DEV_INFO_MANAGER(bool reserved_flag, unsigned reserved_mask);

    unsigned get_n_family_records() const;
    // Null past the end.
    const PGMDEV_FAMILY_RECORD* get_family_record(unsigned index) const;

    // --- Key provisioning
    // A new record of the part with that device code (the caller deletes
    // it), or null when the device table has no such part.
    PGMDEV_DEVICE_RECORD* get_db_by_device(unsigned device) const;
    // --- End of key provisioning
};

// --- Key provisioning
// What the manager keeps of one part: its device code, its name and its
// device-information version (devdb.h: DEVDB_DEV_INFO), null when the part
// has none.
struct PGMDEV_DEVICE_RECORD {
    unsigned device;
    const char* name;
    const char* version;
};
// --- End of key provisioning
