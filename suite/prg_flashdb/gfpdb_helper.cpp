/*
 * Builds the generic flash database from the rows of the flash table that carry a generic name,
 * plus a small local table of arrays, and looks records up by identifier or name. The static
 * helpers choose the manager, which exists for DEV_FAMILY_ASC alone, and hand names on to it. A
 * record holds just a pointer to its table row and a type, so its properties are worked out from
 * the row on each call.
 */
#include "gfpdb_helper.h"

#include "devdb.h"
#include "flashdb_parts.h"

#include <strings.h>

// --- Unified run
namespace {

#define MBIT(n) (unsigned(n) * 1048576u)
// The database's "Multiple" records (gfpdb_helper.h). Same columns as the
// flash table; the JEDEC id is that of each device of the array.
const FLASHDB_PART k_arrays[] = {
    {"LORIXQ256X2", "VORDAN", 0, 0x19BA6E, MBIT(512), 65536, 2, true, true, "QSPI2X256MB", 960, 3, 700, 0x5C},
    {"LORIXQ4KX2", "VORDAN", 0, 0x0FBA6E, 65536, 4096, 2, false, true, "QSPI2X4KB", 1, 1, 700, 0x5C},
};
#undef MBIT

bool same_name(const std::string& a, const char* b)
{
    // A null `b` matches nothing; rows without a generic name pass null here.
    return b && strcasecmp(a.c_str(), b) == 0;
}

} // namespace

const char* const GFPDB_FLASH_TYPE_STR[4] = {"Default", "Generic", "Custom", "Multiple"};

const GFPDB_FLASH* GFPDB_FLASH_MANAGER::find_flash_by_name(const std::string& name, bool) const
{
    // Single parts are searched before arrays and the first hit wins: "qspi512mb" gives LORIXQ512,
    // not N25Q512, because both share that generic name and LORIXQ512 comes earlier in the table.
    for (const std::vector<GFPDB_FLASH>* list : {&m_flashes, &m_arrays})
        for (const GFPDB_FLASH& flash : *list)
            if (same_name(name, flash.m_part->name) || same_name(name, flash.m_part->generic_name))
                return &flash;
    return nullptr;
}

bool GFPDB_FLASH_MANAGER::is_legacy_device(const std::string& name, bool) const
{
    // Compares part names only; an array's name is not in the flash table, so it gives false.
    for (std::size_t i = 0; i < flashdb_part_count(); ++i)
        if (same_name(name, flashdb_part(i)->name))
            return !flashdb_part(i)->generic_name;
    return false;
}

const GFPDB_FLASH_MANAGER* GFPDB_HELPER::get_flash_manager(const std::string& flash_name, bool, bool)
{
    const GFPDB_FLASH_MANAGER* manager = get_flash_manager(DEV_FAMILY_ASC, false);
    return manager && manager->find_flash_by_name(flash_name, false) ? manager : nullptr;
}

bool GFPDB_HELPER::is_gfpdb_flash(const std::string& flash_name, unsigned family, bool, bool)
{
    const GFPDB_FLASH_MANAGER* manager = get_flash_manager(family, false);
    return manager && manager->find_flash_by_name(flash_name, false);
}
// --- End of unified run

std::string GFPDB_FLASH::get_name() const { return m_part->name; }

// Needs a row with a generic name, since a std::string cannot be made from null; the manager's
// constructor takes only such rows.
std::string GFPDB_FLASH::get_generic_flash_name() const { return m_part->generic_name; }

// --- Quad-SPI flash and remote update
std::string GFPDB_FLASH::get_text_property(unsigned number) const
{
    const unsigned mbit = m_part->density_bits / 1048576u;
    switch (number) {
    case 3:
        return mbit >= 1024 ? std::to_string(mbit / 1024) + " Gbit" : std::to_string(mbit) + " Mbit";
    case 7:
        return m_part->manufacturer;
    case GFPDB_PROPERTY_FLASH_TYPE:  // --- Unified run
        return GFPDB_FLASH_TYPE_STR[m_type];
    default:
        return "";
    }
}

unsigned GFPDB_FLASH::get_size_in_bytes() const { return m_part->density_bits / 8; }
// --- End of quad-SPI flash and remote update

GFPDB_FLASH_MANAGER::GFPDB_FLASH_MANAGER(unsigned family) : m_family(family)
{
    // Lookups return pointers into these vectors, so nothing may be added to them after
    // construction.
    for (std::size_t i = 0; i < flashdb_part_count(); ++i)
        if (flashdb_part(i)->generic_name)
            m_flashes.emplace_back(*flashdb_part(i));
    // --- Unified run
    for (const FLASHDB_PART& array : k_arrays)
        m_arrays.emplace_back(array, GFPDB_FLASH_MULTIPLE);
    // --- End of unified run
}

const GFPDB_FLASH* GFPDB_FLASH_MANAGER::find_flash_by_id(unsigned id, unsigned mask, bool) const
{
    // The XOR leaves a 1 at each differing bit and the mask drops those that don't matter:
    // 0x20BA5C with mask 0xFFFF00 finds LORIXQ512 (0x20BA6E). Arrays stay out because they repeat
    // the identifier of a single device.
    for (const GFPDB_FLASH& flash : m_flashes)
        if (((flash.m_part->jedec_id ^ id) & mask) == 0)
            return &flash;
    return nullptr;
}

const GFPDB_FLASH_MANAGER* GFPDB_HELPER::get_flash_manager(unsigned family, bool)
{
    if (family != DEV_FAMILY_ASC)
        return nullptr;
    // Built on the first request and kept until the process ends, so returned pointers stay valid.
    static const GFPDB_FLASH_MANAGER serial_flash(DEV_FAMILY_ASC);
    return &serial_flash;
}
