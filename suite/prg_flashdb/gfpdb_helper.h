// The generic flash programming database: the flash parts of the flash table
// (flashdb_parts.h) that have a generic name, by family of the devices that
// hold them. Only the serial configuration-device family (DEV_FAMILY_ASC,
// which also covers quad-SPI flash behind a secure device manager) has a
// database.
//
// Managers and records live for the life of the process; callers never
// delete them.
#pragma once

#include <string>
#include <vector>

struct FLASHDB_PART;

// One flash part of the database.
// --- Unified run
// Flash-type texts of a record (its text property 9), by number. A "Multiple"
// record stands for several equal flash devices on consecutive chip selects
// whose data is split evenly over them; every part of the flash table is a
// "Default" record. The database also holds these "Multiple" records:
//   LORIXQ256X2  generic "QSPI2X256MB"  two LORIXQ256, 512 Mbit in all
//   LORIXQ4KX2   generic "QSPI2X4KB"    two 32-Kbit parts, 64 Kbit in all
//                                       (the bench's small flash array)
extern const char* const GFPDB_FLASH_TYPE_STR[4];
enum GFPDB_FLASH_TYPE : unsigned { GFPDB_FLASH_DEFAULT, GFPDB_FLASH_GENERIC, GFPDB_FLASH_CUSTOM, GFPDB_FLASH_MULTIPLE };
constexpr unsigned GFPDB_PROPERTY_FLASH_TYPE = 9;
// --- End of unified run

class GFPDB_FLASH {
public:
    explicit GFPDB_FLASH(const FLASHDB_PART& part) : m_part(&part) {}
    // --- Unified run
    // A record of that flash type (the size and text properties below cover
    // the whole array of a "Multiple" record; its text property 9 is the
    // flash-type text, GFPDB_FLASH_TYPE_STR).
    GFPDB_FLASH(const FLASHDB_PART& part, GFPDB_FLASH_TYPE type) : m_part(&part), m_type(type) {}
    // --- End of unified run
    // The part name, e.g. "LORIXQ256".
    std::string get_name() const;
    // The name hosts and the algorithm engine know the flash by, made from
    // its density, e.g. "QSPI256MB".
    std::string get_generic_flash_name() const;
    // --- Quad-SPI flash and remote update
    // A text property by number: 3 the density ("256 Mbit", "1 Gbit"), 7
    // the manufacturer name; "" for any other number.
    std::string get_text_property(unsigned number) const;
    // The flash's size in bytes.
    unsigned get_size_in_bytes() const;
    // --- End of quad-SPI flash and remote update

private:
    friend class GFPDB_FLASH_MANAGER;
    const FLASHDB_PART* m_part;
    GFPDB_FLASH_TYPE m_type = GFPDB_FLASH_DEFAULT;  // --- Unified run
};

class GFPDB_FLASH_MANAGER {
public:
    explicit GFPDB_FLASH_MANAGER(unsigned family);
    // The record whose identifier agrees with `id` on every bit of `mask`,
    // or null. The flag is kept for callers and changes nothing.
    const GFPDB_FLASH* find_flash_by_id(unsigned id, unsigned mask, bool reserved) const;
    unsigned get_family() const { return m_family; }
    // --- Unified run
    // The record of that part or generic name (without regard to case), or
    // null. The flag is kept for callers.
    const GFPDB_FLASH* find_flash_by_name(const std::string& name, bool reserved) const;
    // Whether the name is a part of the flash table that the database does
    // not hold (an older part known only to the serial-flash list).
    bool is_legacy_device(const std::string& name, bool reserved) const;
    // --- End of unified run

private:
    unsigned m_family;
    std::vector<GFPDB_FLASH> m_flashes;
    // --- Unified run: the "Multiple" records, found by name only.
    std::vector<GFPDB_FLASH> m_arrays;
};

class GFPDB_HELPER {
public:
    // The database of a family (DEV_FAMILY_ENUM), or null when the family
    // has none. The flag is kept for callers and changes nothing.
    static const GFPDB_FLASH_MANAGER* get_flash_manager(unsigned family, bool reserved);
    // --- Unified run
    // The database that holds a flash of that name, or null. The flags are
    // kept for callers.
    static const GFPDB_FLASH_MANAGER* get_flash_manager(const std::string& flash_name, bool reserved1,
                                                        bool reserved2);
    // Whether the database of `family` holds a flash of that name.
    static bool is_gfpdb_flash(const std::string& flash_name, unsigned family, bool reserved1, bool reserved2);
    // --- End of unified run
};
