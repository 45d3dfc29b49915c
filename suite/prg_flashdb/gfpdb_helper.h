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
class GFPDB_FLASH {
public:
    explicit GFPDB_FLASH(const FLASHDB_PART& part) : m_part(&part) {}
    // The part name, e.g. "LORIXQ256".
    std::string get_name() const;
    // The name hosts and the algorithm engine know the flash by, made from
    // its density, e.g. "QSPI256MB".
    std::string get_generic_flash_name() const;

private:
    friend class GFPDB_FLASH_MANAGER;
    const FLASHDB_PART* m_part;
};

class GFPDB_FLASH_MANAGER {
public:
    explicit GFPDB_FLASH_MANAGER(unsigned family);
    // The record whose identifier agrees with `id` on every bit of `mask`,
    // or null. The flag is kept for callers and changes nothing.
    const GFPDB_FLASH* find_flash_by_id(unsigned id, unsigned mask, bool reserved) const;
    unsigned get_family() const { return m_family; }

private:
    unsigned m_family;
    std::vector<GFPDB_FLASH> m_flashes;
};

class GFPDB_HELPER {
public:
    // The database of a family (DEV_FAMILY_ENUM), or null when the family
    // has none. The flag is kept for callers and changes nothing.
    static const GFPDB_FLASH_MANAGER* get_flash_manager(unsigned family, bool reserved);
};
