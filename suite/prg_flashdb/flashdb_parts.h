// The flash-device table of the suite: the serial configuration and quad-SPI
// flash parts this installation knows, one row per part, written once in
// flashdb_parts.cpp. The serial-flash list (PGMDEV_FLASH_MANAGER) and the
// generic flash programming database (GFPDB_HELPER) are both made from it.
//
// Identifiers. A flash answers its read-identifier command with three bytes:
// manufacturer, memory type, capacity, in that order. The table keeps them
// as one 24-bit JEDEC identifier, capacity in bits 16-23, memory type in
// bits 8-15 and manufacturer in bits 0-7. The parts made for this suite
// carry manufacturer 0x6E; memory type 0x20 marks serial (single I/O)
// parts, 0x21 serial parts that can protect from the bottom, 0xBA quad-SPI
// parts; the capacity byte grows by one per doubling (0x10 = 512 Kbit,
// 0x11 = 1 Mbit ... 0x19 = 256 Mbit, then 0x20 = 512 Mbit, 0x21 = 1 Gbit).
// The older serial parts also answer the one-byte silicon-id command; that
// byte is 0 for parts without one.
//
// Densities are in bits and agree with the flash parts of the device table
// (suite/devdb) of the same name; sector sizes are in bytes, erase times in
// seconds, program times in microseconds.
#pragma once

#include <cstddef>

struct FLASHDB_PART {
    const char* name;           // part name, e.g. "LORIXQ256"
    const char* manufacturer;   // vendor text
    unsigned silicon_id;        // one-byte silicon id (0: none)
    unsigned jedec_id;          // see the header comment
    unsigned density_bits;
    unsigned sector_bytes;
    unsigned die_count;
    bool byte4_addressing;      // needs 4-byte addresses above 128 Mbit
    bool sdm_support;           // usable behind a secure device manager
    // In the generic flash programming database, under this generic name
    // (null: only in the serial-flash list).
    const char* generic_name;
    unsigned bulk_erase_time;   // s
    unsigned sec_erase_time;    // s
    unsigned program_utime;     // µs per page
    unsigned protection_mask;   // block-protect bits of the status register
    // --- Serial-flash loader
    // How the serial-flash algorithms treat the part (the record fields of
    // the same names, pgmdev_flash_manager.h); all off for the rows above.
    bool micron_flow = false;       // configuration registers set up after the id read
    bool spansion_flow = false;     // status/configuration pair, bank-register 4-byte mode
    bool startup_protected = false; // unprotected (status write) after the id read
    bool aai_mode = false;          // auto-address-increment word program
    bool flag_status = false;       // answers the flag-status read
    bool half_size = false;         // stands in for a part of twice its density
    unsigned unprotect_value = 0;   // status value of the unprotect write
    unsigned bottom_value = 0;      // status bits of bottom protection
    unsigned protection_division = 0;
    // --- End of serial-flash loader
};

std::size_t flashdb_part_count();
// Null past the end.
const FLASHDB_PART* flashdb_part(std::size_t index);
