// The chain-element data that the unified algorithm reads and writes:
// flash partitions, secondary data read back from a device's flash.
#include "pgm_chain_element.h"

#include "pgmio_pcf_file_info.h"

namespace {

struct MAP_TYPE_ROW {
    unsigned map_data_type;
    unsigned block_type;
};

constexpr MAP_TYPE_ROW MAP_TYPES[] = {
    {PGM_FLASH_MAP_CFM0, PGMIO_PCF_BLOCK_CFM0},
    {PGM_FLASH_MAP_CFM1, PGMIO_PCF_BLOCK_CFM1},
    {PGM_FLASH_MAP_CFM2, PGMIO_PCF_BLOCK_CFM2},
    {PGM_FLASH_MAP_UFM, PGMIO_PCF_BLOCK_UFM},
};

} // namespace

void PGM_CHAIN_ELEMENT::set_child_range(unsigned index, uint64_t start_address, uint64_t size_bytes)
{
    m_child_ranges[index] = {start_address, size_bytes};
}

uint64_t PGM_CHAIN_ELEMENT::get_child_start_address(unsigned index) const
{
    const auto it = m_child_ranges.find(index);
    return it == m_child_ranges.end() || index >= get_n_children() ? 0 : it->second.first;
}

uint64_t PGM_CHAIN_ELEMENT::get_child_qword_bitstream_size(unsigned index) const
{
    const auto it = m_child_ranges.find(index);
    return it == m_child_ranges.end() || index >= get_n_children() ? 0 : it->second.second;
}

unsigned PGM_CHAIN_ELEMENT::convert_map_data_type_to_block_type(unsigned map_data_type)
{
    for (const MAP_TYPE_ROW& row : MAP_TYPES)
        if (row.map_data_type == map_data_type)
            return row.block_type;
    return PGMIO_PCF_BLOCK_NONE;
}

void PGM_CHAIN_ELEMENT::add_logical_addr_data_to_list(std::vector<PGMIO_BITFIELD::LOGICAL_ADDR_DATA>& list,
                                                      const std::string& flash_name, uint64_t address, uint64_t bits)
{
    list.push_back(PGMIO_BITFIELD::LOGICAL_ADDR_DATA{flash_name, address, bits});
}

void PGM_CHAIN_ELEMENT::init_sec_bitfield(const unsigned char* bytes, unsigned n_bits, unsigned index)
{
    if (!m_bitfield)
        m_bitfield = new PGMIO_BITFIELD("Programmer", 0);
    m_bitfield->set_sec_data(index, bytes, n_bits);
}

void PGM_CHAIN_ELEMENT::init_sec_bitfield(const unsigned char* bytes, unsigned n_bits,
                                          const std::vector<PGMIO_BITFIELD::LOGICAL_ADDR_DATA>& list, unsigned index)
{
    init_sec_bitfield(bytes, n_bits, index);
    m_bitfield->set_logical_addr_data_list(list);
}
