// The flash-loader children of a chain element.
#include "pgm_chain_element.h"

#include "pgm_device_index.h"

void PGM_CHAIN_ELEMENT::set_child_flash_index(unsigned child, unsigned flash)
{
    if (child < m_children.size())
        m_children[child].flash_index = flash;
}

unsigned PGM_CHAIN_ELEMENT::get_actual_flash_page_index(unsigned child) const
{
    return child < m_children.size() ? m_children[child].flash_index : 0;
}

unsigned PGM_CHAIN_ELEMENT::get_n_page_before_flash_index(unsigned flash) const
{
    for (unsigned i = 0; i < m_children.size(); ++i)
        if (m_children[i].flash_page && m_children[i].flash_index == flash)
            return i;
    return unsigned(m_children.size());
}

unsigned PGM_CHAIN_ELEMENT::get_n_children_in_one_flash(unsigned flash) const
{
    unsigned n = 0;
    for (const CHILD& child : m_children)
        n += child.flash_page && child.flash_index == flash;
    return n;
}

void PGM_CHAIN_ELEMENT::setup_cfi_child_devices(const std::string& name, unsigned n_children, unsigned n_flashes)
{
    constexpr unsigned EVERY_STEP = 0xFFFF;
    const PGM_DEVICE* flash = PGM_DEVICE_INDEX::lookup_device(name, nullptr);
    m_sec_devices.clear();
    std::vector<CHILD> kept;
    for (const CHILD& child : m_children)
        if (!child.flash_page)
            kept.push_back(child);
    m_children = kept;
    for (unsigned f = 0; f < n_flashes; ++f) {
        m_sec_devices.push_back(flash);
        for (unsigned k = 0; k < n_children; ++k) {
            const unsigned index = add_child(PGM_POF_BLOCK_PARTITION, name, EVERY_STEP, 0, true);
            m_children[index].flash_index = f;
        }
    }
}

void PGM_CHAIN_ELEMENT::setup_cfi_child_device(const std::string* name, unsigned n_children, bool)
{
    setup_cfi_child_devices(name ? *name : std::string(), n_children, 1);
}
