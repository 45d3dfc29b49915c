#include "pgm_chain_element.h"
#include "pgmio_adapter.h"

#include "devdb.h"
#include "pgm_pcf_container.h"
#include "pgmio_file.h"
#include "pgmio_msgs.h"
#include "sup_fio_open.h"

namespace {

// An ISP clamp file holds a line per pin; anything larger is no such file.
constexpr uint64_t IPS_FILE_MAX_BYTES = 1 << 20;

} // namespace

#include <cctype>
#include <cstdio>

PGM_CHAIN_ELEMENT::PGM_CHAIN_ELEMENT() = default;

PGM_CHAIN_ELEMENT::PGM_CHAIN_ELEMENT(const PGM_DEVICE* device) { set_device(device); }

PGM_CHAIN_ELEMENT::~PGM_CHAIN_ELEMENT() { delete m_bitfield; }

void PGM_CHAIN_ELEMENT::set_device(const PGM_DEVICE* device)
{
    m_device = device;
    m_name = device ? device->get_name() : std::string();
    m_variant_index = 0;
    const DEVDB_FLASH_CPLD* cpld = device ? devdb_find_flash_cpld(device->get_device_code()) : nullptr;
    const DEVDB_ZENTI* zenti = device ? devdb_find_zenti(device->get_device_code()) : nullptr;
    unsigned cells = cpld ? cpld->bsr_cells : zenti ? zenti->bsr_cells : 0;
    if (device && device->get_user_family_type() == DEV_FAMILY_TALVI)
        cells = devdb_talvi_bsr_cells(device->get_device_code());
    m_bsr.reset(cells ? new PGM_JTAG_BSR(cells) : nullptr);
    m_isp_clamp_bsr.clear();
    m_pcf_info = device && device->get_part() ? pgmio_create_pcf_info(*device->get_part()) : nullptr;
}

// --- Socket devices
PGMIO_PCF_FILE_INFO* PGM_CHAIN_ELEMENT::get_pcf_file_info()
{
    return m_pcf_info ? m_pcf_info->get_file_info(m_variant_index) : nullptr;
}

const PGMIO_PCF_FILE_INFO* PGM_CHAIN_ELEMENT::get_pcf_file_info() const
{
    return m_pcf_info ? m_pcf_info->get_file_info(m_variant_index) : nullptr;
}

SOCKET_LAYOUT* PGM_CHAIN_ELEMENT::get_socket_layout()
{
    return m_pcf_info ? m_pcf_info->get_layout(m_variant_index) : nullptr;
}

const SOCKET_LAYOUT* PGM_CHAIN_ELEMENT::get_socket_layout() const
{
    return m_pcf_info ? m_pcf_info->get_layout(m_variant_index) : nullptr;
}
bool PGM_CHAIN_ELEMENT::load_socket_columns()
{
    if (!m_pcf_info || !m_bitfield || m_bitfield->get_name() == "Programmer" || m_bitfield->get_n_bits() == 0)
        return true;
    if (m_bitfield->get_n_bits() != m_pcf_info->get_bit_count())
        return false;
    const unsigned char* data = m_bitfield->get_base_address();
    return m_pcf_info->load_bit_image(m_variant_index,
                                      std::vector<uint8_t>(data, data + m_bitfield->get_n_bytes()));
}
// --- End of socket devices

bool PGM_CHAIN_ELEMENT::read_ips_file(const FIO_PATH& path)
{
    std::vector<unsigned char> bytes;
    if (!pgmio_read_whole_file(path, &bytes, IPS_FILE_MAX_BYTES))
        return false;
    std::string why = "the device has no boundary-scan description";
    if (!m_bsr || !m_bsr->read_ips_text(std::string(bytes.begin(), bytes.end()), &why)) {
        pgmio_post_error(PGMIO_MSG_BAD_IPS_FILE, path.fullpath(), why);
        return false;
    }
    return true;
}

unsigned PGM_CHAIN_ELEMENT::get_icb_backup_block(const void*, const void*, const void*) const
{
    return m_device ? devdb_talvi_icb_backup_block(m_device->get_device_code()) : 0;
}

bool PGM_CHAIN_ELEMENT::check_icb_backup_integrity(const unsigned char* record)
{
    if (!record)
        return false;
    for (unsigned k = 0; k < 16; k += 2)
        if (record[k] != static_cast<unsigned char>(~record[k + 1]))
            return false;
    return true;
}

bool PGM_CHAIN_ELEMENT::get_pof_speedmode_image(const PGM_DEVICE* device, std::string& path) const
{
    if (!device || device->get_user_family_type() != DEV_FAMILY_TALVI || extension() != "pof")
        return false;
    std::string name = device->get_name();
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-')
            return false;
        c = char(std::tolower(u));
    }
    if (name.empty())
        return false;
    const FIO_PATH image = m_file_path.sibling(name + "_speedmode.rbf");
    // Reading a byte, not only opening, tells a folder or an empty file apart.
    std::FILE* file = image.is_empty() ? nullptr : fio_fopen_regular_file(image.fullpath());
    const bool readable = file && std::fgetc(file) != EOF;
    if (file)
        std::fclose(file);
    if (readable)
        path = image.fullpath();
    return readable;
}

const PGM_BIT_ARRAY* PGM_CHAIN_ELEMENT::instr(PGM_INSTR_NAME role) const
{
    return m_device ? m_device->get_jtag_info()->instr(role) : nullptr;
}

const FIO_PATH& PGM_CHAIN_ELEMENT::get_key_file_path(unsigned index) const
{
    static const FIO_PATH none;
    return index < m_key_file_paths.size() ? m_key_file_paths[index] : none;
}

void PGM_CHAIN_ELEMENT::set_bitfield(PGMIO_BITFIELD* bitfield)
{
    if (bitfield != m_bitfield)
        delete m_bitfield;
    m_bitfield = bitfield;
}

const PGM_DEVICE_VARIANT* PGM_CHAIN_ELEMENT::get_variant(unsigned index) const
{
    return m_device ? m_device->get_variant(index) : nullptr;
}

unsigned PGM_CHAIN_ELEMENT::add_child(unsigned kind, const std::string& filename,
                                      unsigned operation_mask, unsigned flash_map_type,
                                      bool flash_page)
{
    m_children.push_back(CHILD{kind, filename, operation_mask, flash_map_type, flash_page});
    return unsigned(m_children.size() - 1);
}

unsigned PGM_CHAIN_ELEMENT::get_n_children(unsigned kind) const
{
    unsigned n = 0;
    for (const CHILD& child : m_children)
        n += child.kind == kind;
    return n;
}

unsigned PGM_CHAIN_ELEMENT::get_child_kind(unsigned index) const
{
    return index < m_children.size() ? m_children[index].kind : 0;
}

unsigned PGM_CHAIN_ELEMENT::get_child_operation_mask(unsigned index) const
{
    return index < m_children.size() ? m_children[index].operation_mask : 0;
}

void PGM_CHAIN_ELEMENT::set_child_operation_mask(unsigned mask, unsigned index)
{
    if (index < m_children.size())
        m_children[index].operation_mask = mask;
}

unsigned PGM_CHAIN_ELEMENT::get_child_flash_map_type(unsigned index, unsigned kind) const
{
    return index < m_children.size() && m_children[index].kind == kind
               ? m_children[index].flash_map_type
               : 0;
}

std::string PGM_CHAIN_ELEMENT::get_child_filename(unsigned index) const
{
    return index < m_children.size() ? m_children[index].filename : std::string();
}

int PGM_CHAIN_ELEMENT::find_cfi_device_page() const
{
    for (std::size_t i = 0; i < m_children.size(); ++i)
        if (m_children[i].flash_page)
            return int(i);
    return -1;
}

const PGM_DEVICE* PGM_CHAIN_ELEMENT::get_sec_device(unsigned index) const
{
    return index < m_sec_devices.size() ? m_sec_devices[index] : nullptr;
}

std::string PGM_CHAIN_ELEMENT::extension() const
{
    std::string ext = m_file_path.extension();
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

namespace {

bool user_family_is(const PGM_DEVICE* device, unsigned family)
{
    return device && device->get_user_family_type() == family;
}

}  // namespace

bool PGM_CHAIN_ELEMENT::is_sram_farnow(const char*) const
{
    return user_family_is(m_device, DEV_FAMILY_TALVI) && (extension() == "sof" || extension() == "rbf");
}

bool PGM_CHAIN_ELEMENT::is_farnow(bool) const
{
    return user_family_is(m_device, DEV_FAMILY_TALVI) && extension() == "pof";
}

bool PGM_CHAIN_ELEMENT::is_ekp_farnow() const
{
    return user_family_is(m_device, DEV_FAMILY_TALVI) && extension() == "ekp";
}

bool PGM_CHAIN_ELEMENT::is_ekp(bool) const
{
    return m_device && !user_family_is(m_device, DEV_FAMILY_TALVI) && extension() == "ekp";
}

bool PGM_CHAIN_ELEMENT::is_sram_kamir() const
{
    if (!user_family_is(m_device, DEV_FAMILY_SDM))
        return false;
    const std::string ext = extension();
    return ext == "sof" || ext == "rbf";
}

unsigned char PGM_CHAIN_ELEMENT::get_flag_byte(unsigned n) const
{
    return n == 0 ? m_flag0 : n == 1 ? m_flag1 : n == 2 ? m_flag2 : 0;
}

void PGM_CHAIN_ELEMENT::set_flag_byte(unsigned n, unsigned char value)
{
    if (n == 0)
        m_flag0 = value;
    else if (n == 1)
        m_flag1 = value;
    else if (n == 2)
        m_flag2 = value;
}

bool PGM_CHAIN_ELEMENT::get_named_option(const std::string& name) const
{
    auto it = m_named_options.find(name);
    return it != m_named_options.end() && it->second;
}

unsigned PGM_CHAIN_ELEMENT::get_bitstream_size(bool, unsigned) const
{
    return m_bitfield ? m_bitfield->get_n_bits() : 0;
}

bool PGM_CHAIN_ELEMENT::create_pcf_tree(bool) const
{
    return m_device && m_device->get_n_variants() > 0 && pgmio_socket_device(m_device->get_device_code());
}

bool PGM_CHAIN_ELEMENT::modify_option_bit(PGM_OPTION_BIT bit, const void* value, unsigned size, unsigned* nbits)
{
    if (nbits)
        *nbits = 0;
    if (bit != NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED || !value || size == 0)
        return false;
    m_option_bits[bit] = *static_cast<const unsigned char*>(value) & 1u;
    if (nbits)
        *nbits = 1;
    return true;
}

unsigned PGM_CHAIN_ELEMENT::get_option_bit(PGM_OPTION_BIT bit) const
{
    auto it = m_option_bits.find(bit);
    return it == m_option_bits.end() ? 0 : it->second;
}

bool PGM_CHAIN_ELEMENT::sondelves_special_treat(unsigned group) const
{
    return m_device && group < 32 && (m_device->get_capability().special_treat >> group) & 1u;
}

unsigned PGM_CHAIN_ELEMENT::get_iocsr_size() const
{
    return sondelves_special_treat(0) ? m_device->get_capability().iocsr_bits : 0;
}

bool PGM_CHAIN_ELEMENT::check_qx_fid(const unsigned char* data, bool) const
{
    const PGM_PCF_CONTAINER* container = m_device ? m_device->get_pcf_info() : nullptr;
    std::string name = m_device ? m_device->get_name() : std::string();
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const PGM_PCF_FILE_INFO* pcf = container ? container->get_pcf_file_info(name, 1) : nullptr;
    if (!pcf || !data)
        return false;
    const unsigned read = unsigned(data[0]) | unsigned(data[1]) << 8 | unsigned(data[2]) << 16 | unsigned(data[3]) << 24;
    return read == pcf->flash_id;
}
