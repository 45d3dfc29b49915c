#include "pgmalgo_element.h"

#include <cstring>

// --- Small types -------------------------------------------------------------

bool PGMALGO_JTAG_INFO::matches(unsigned idcode) const
{
    for (const IDCODE& entry : m_idcodes) {
        if (entry.from_design)
            continue;
        const unsigned mask = entry.high ? entry.high : 0xFFFFFFFFu;
        if (((idcode ^ entry.idcode) & mask) == 0)
            return true;
    }
    return false;
}

PGMALGO_FUSE_BANK_INFO::PGMALGO_FUSE_BANK_INFO(unsigned first, unsigned second, unsigned row_count,
                                               const unsigned char* array1, const unsigned char* array2,
                                               const unsigned char* array3)
    : m_first(first), m_second(second), m_row_count(row_count)
{
    const unsigned char* arrays[3] = {array1, array2, array3};
    for (unsigned i = 0; i < 3; ++i)
        if (arrays[i])
            m_arrays[i].assign(arrays[i], arrays[i] + size_t(row_count) * 4);
}

unsigned char* PGMALGO_FUSE_BANK_INFO::get_array(unsigned which)
{
    return which < 3 && !m_arrays[which].empty() ? m_arrays[which].data() : nullptr;
}

const unsigned char* PGMALGO_FUSE_BANK_INFO::get_array(unsigned which) const
{
    return which < 3 && !m_arrays[which].empty() ? m_arrays[which].data() : nullptr;
}

// Rows are little-endian words of the first array.
unsigned PGMALGO_FUSE_BANK_INFO::get_row(unsigned row) const
{
    if (row >= m_row_count || m_arrays[0].empty())
        return 0;
    unsigned value = 0;
    for (unsigned k = 0; k < 4; ++k)
        value |= unsigned(m_arrays[0][row * 4 + k]) << (8 * k);
    return value;
}

void PGMALGO_FUSE_BANK_INFO::set_row(unsigned row, unsigned value)
{
    if (row >= m_row_count)
        return;
    if (m_arrays[0].empty())
        m_arrays[0].assign(size_t(m_row_count) * 4, 0);
    for (unsigned k = 0; k < 4; ++k)
        m_arrays[0][row * 4 + k] = (unsigned char)(value >> (8 * k));
}

PGMALGO_FUSE_DETAILS::PGMALGO_FUSE_DETAILS()
    : security_options(0xFFFFFFFFu), gdr_sp0_access(false), full_seu(false), basic_count(0)
{
    for (unsigned& v : user_fuses)
        v = 0xFFFFFFFFu;
    for (unsigned& v : vab_counters)
        v = 0xFFFFFFFFu;
    for (unsigned& v : fp_counters)
        v = 0xFFFFFFFFu;
    for (unsigned& v : basic_words)
        v = 0;
}

void PGMALGO_FUSE_DETAILS::set_vab_counters(const unsigned* values, unsigned count)
{
    for (unsigned i = 0; values && i < count && i < 6; ++i)
        vab_counters[i] = values[i];
}

void PGMALGO_FUSE_DETAILS::set_fp_counters(const unsigned* values, unsigned count)
{
    for (unsigned i = 0; values && i < count && i < 6; ++i)
        fp_counters[i] = values[i];
}

void PGMALGO_FUSE_DETAILS::set_basic_fuse_info(unsigned count, unsigned word1, unsigned word2, unsigned word3,
                                               const std::string& name)
{
    basic_count = count;
    basic_words[0] = word1;
    basic_words[1] = word2;
    basic_words[2] = word3;
    basic_name = name;
}

unsigned char* PGMALGO_FLASH_INFO::read_back_buffer()
{
    if (m_data)
        return m_data;
    m_own.assign(size_t(m_data_size), 0xFF);
    m_data = m_own.data();
    return m_data;
}

void PGMALGO_FLASH_INFO_SDMMC::add_flash_partition_info(const PGMALGO_FLASH_PARTITION_INFO& partition)
{
    m_partitions.push_back(partition);
    set_data_size(get_data_size() + partition.size);
}

const PGMALGO_FLASH_PARTITION_INFO* PGMALGO_FLASH_INFO_SDMMC::get_flash_partition_info(unsigned index) const
{
    return index < m_partitions.size() ? &m_partitions[index] : nullptr;
}

namespace {

bool begins_with(const unsigned char* data, const char* magic)
{
    return data && std::memcmp(data, magic, 4) == 0;
}

} // namespace

bool PGMALGO_PUF_INFO::check_puf_content(const unsigned char* data)
{
    return begins_with(data, "PUFH");
}

bool PGMALGO_PUF_INFO::check_wkey_content(const unsigned char* data)
{
    return begins_with(data, "WKEY");
}

const unsigned char* PGMALGO_TRACE_LOG_MGR::get_packet(PGMALGO_TRACE_LOG_PACKET_TYPE type, unsigned& length,
                                                       bool) const
{
    for (const PGMALGO_TRACE_LOG_PACKET& packet : m_packets)
        if (packet.type == type && !packet.bytes.empty()) {
            length = unsigned(packet.bytes.size());
            return packet.bytes.data();
        }
    length = 0;
    return nullptr;
}

// --- The record ------------------------------------------------------------------

PGMALGO_ELEMENT::PGMALGO_ELEMENT(unsigned family, unsigned part, const PGMALGO_JTAG_INFO& jtag_info,
                                 unsigned position, unsigned, void*)
    : m_family(family), m_part(part), m_jtag_info(jtag_info), m_position(position), m_simulated(false)
{
}

PGMALGO_ELEMENT::PGMALGO_ELEMENT(const std::string& name, unsigned family, unsigned part, unsigned simulated)
    : m_family(family), m_part(part), m_position(0), m_simulated(simulated != 0), m_name(name)
{
}

PGMALGO_ELEMENT::~PGMALGO_ELEMENT()
{
    free_owned();
}

void PGMALGO_ELEMENT::free_owned()
{
    clear_fuse_banks();
    for (PGMALGO_FLASH_INFO* info : m_flash_infos)
        delete info;
    m_flash_infos.clear();
    delete[] m_key_data;
    m_key_data = nullptr;
    delete[] m_puf.input_data;
    delete[] m_puf.read_back_data;
    m_puf = PGMALGO_PUF_INFO();
    for (auto& cert : m_attestation_certs)
        delete[] cert.second.data;
    m_attestation_certs.clear();
}

void PGMALGO_ELEMENT::build(unsigned family, unsigned part, const PGMALGO_JTAG_INFO& jtag_info)
{
    m_family = family;
    m_part = part;
    m_jtag_info = jtag_info;
    m_partial_init = false;
}

void PGMALGO_ELEMENT::set_partial_init(const std::string& device_name, unsigned idcode, unsigned ir_length)
{
    m_partial_init = true;
    m_device_name = device_name;
    m_idcode = idcode;
    m_ir_length = ir_length;
}

PGMALGO_FUSE_BANK_INFO* PGMALGO_ELEMENT::add_fuse_bank_info(unsigned first, unsigned second, unsigned row_count,
                                                            const unsigned char* array1, const unsigned char* array2,
                                                            const unsigned char* array3)
{
    m_fuse_banks.push_back(new PGMALGO_FUSE_BANK_INFO(first, second, row_count, array1, array2, array3));
    return m_fuse_banks.back();
}

PGMALGO_FUSE_BANK_INFO* PGMALGO_ELEMENT::get_fuse_bank_info(unsigned index)
{
    return index < m_fuse_banks.size() ? m_fuse_banks[index] : nullptr;
}

void PGMALGO_ELEMENT::clear_fuse_banks()
{
    for (PGMALGO_FUSE_BANK_INFO* bank : m_fuse_banks)
        delete bank;
    m_fuse_banks.clear();
}

void PGMALGO_ELEMENT::set_key_bv_and_size(unsigned char* bytes, unsigned count)
{
    if (bytes != m_key_data)
        delete[] m_key_data;
    m_key_data = bytes;
    m_key_bytes = bytes ? count : 0;
}

void PGMALGO_ELEMENT::add_flash_info(PGMALGO_FLASH_INFO* info)
{
    if (info)
        m_flash_infos.push_back(info);
}

PGMALGO_FLASH_INFO* PGMALGO_ELEMENT::get_flash_info(unsigned index) const
{
    return index < m_flash_infos.size() ? m_flash_infos[index] : nullptr;
}

void PGMALGO_ELEMENT::set_puf_info(const PGMALGO_PUF_INFO& info)
{
    if (info.input_data != m_puf.input_data)
        delete[] m_puf.input_data;
    if (info.read_back_data != m_puf.read_back_data)
        delete[] m_puf.read_back_data;
    m_puf = info;
}

void PGMALGO_ELEMENT::set_puf_read_back(unsigned char* data, unsigned length)
{
    if (data != m_puf.read_back_data)
        delete[] m_puf.read_back_data;
    m_puf.read_back_data = data;
    m_puf.read_back_length = data ? length : 0;
}

void PGMALGO_ELEMENT::set_attestation_cert(unsigned type, unsigned char* data, unsigned length)
{
    auto& cert = m_attestation_certs[type];
    if (cert.data != data)
        delete[] cert.data;
    cert.data = data;
    cert.length = data ? length : 0;
}
