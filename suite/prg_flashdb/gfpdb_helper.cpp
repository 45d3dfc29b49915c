#include "gfpdb_helper.h"

#include "devdb.h"
#include "flashdb_parts.h"

std::string GFPDB_FLASH::get_name() const { return m_part->name; }

std::string GFPDB_FLASH::get_generic_flash_name() const { return m_part->generic_name; }

GFPDB_FLASH_MANAGER::GFPDB_FLASH_MANAGER(unsigned family) : m_family(family)
{
    for (std::size_t i = 0; i < flashdb_part_count(); ++i)
        if (flashdb_part(i)->generic_name)
            m_flashes.emplace_back(*flashdb_part(i));
}

const GFPDB_FLASH* GFPDB_FLASH_MANAGER::find_flash_by_id(unsigned id, unsigned mask, bool) const
{
    for (const GFPDB_FLASH& flash : m_flashes)
        if (((flash.m_part->jedec_id ^ id) & mask) == 0)
            return &flash;
    return nullptr;
}

const GFPDB_FLASH_MANAGER* GFPDB_HELPER::get_flash_manager(unsigned family, bool)
{
    if (family != DEV_FAMILY_ASC)
        return nullptr;
    static const GFPDB_FLASH_MANAGER serial_flash(DEV_FAMILY_ASC);
    return &serial_flash;
}
