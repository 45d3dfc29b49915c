#include "pgm_device.h"

#include "pgm_pcf_container.h"

PGM_DEVICE::PGM_DEVICE(const DEVDB_PART& part)
    : m_part(&part), m_name(part.name), m_family(part.family), m_user_family(part.user_family),
      m_device(part.device), m_jtag_info(part), m_caps(part.caps)
{
}

PGM_DEVICE::PGM_DEVICE(const std::string& name, const PGM_JTAG_INFO& jtag_info, unsigned family)
    : m_part(nullptr), m_name(name), m_family(family), m_user_family(family),
      m_device(DEV_DEVICE_NONE), m_jtag_info(jtag_info), m_caps()
{
}

const PGM_DEVICE_VARIANT* PGM_DEVICE::get_variant(unsigned index) const
{
    return m_part && index < m_part->n_variants ? &m_part->variants[index] : nullptr;
}

const PGM_PCF_CONTAINER* PGM_DEVICE::get_pcf_info() const
{
    // --- Unified run: devices with programming constants have the container too.
    if (pgmio_find_pcf_entry(get_pcf_name()))
        return PGM_PCF_CONTAINER::instance();
    // --- End of unified run
    // --- NAND flash loader: the generic flash records list NAND parts.
    if (m_user_family == DEV_FAMILY_FLASH_LOADER && m_device >= 730 && m_device <= 737)
        return PGM_PCF_CONTAINER::instance();
    // --- End of NAND flash loader
    return m_user_family == DEV_FAMILY_TALVI ? PGM_PCF_CONTAINER::instance() : nullptr;
}
