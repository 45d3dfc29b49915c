// Programming data of a chain element as the programming-file readers leave
// it: the main data (bitstream, CFM or flash image) as a bit array, bit i in
// byte i / 8 at bit i % 8 (least significant bit first), and what the file
// says about its device besides: the names of the secondary (flash) devices
// it targets, key and fuse data of key files, the Kex device-type bits and
// the automotive-grade mark.
#pragma once

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

class PGM_DEVICE;

// Kex device-type bits (get_kex_device_type): what a Kex byte-code file can
// do with its device.
enum PGMIO_KEX_DEVICE_TYPE : unsigned {
    PGMIO_KEX_PROGRAM = 0x04,        // flash/EEPROM programming
    PGMIO_KEX_CONFIGURE = 0x08,      // SRAM configuration
    PGMIO_KEX_KEY_PROGRAM = 0x20,    // non-volatile key programming
    PGMIO_KEX_KEY_CONFIGURE = 0x40,  // volatile key programming
    PGMIO_KEX_SECURITY_OPTION = 0x80,
};

class PGMIO_BITFIELD {
public:
    // `name` is the data's own name ("Programmer" for data read back from a
    // device); the main data is `n_bits` zero bits.
    explicit PGMIO_BITFIELD(const char* name = "", unsigned n_bits = 0);

    const std::string& get_name() const { return m_name; }

    // Main data: get_n_bits() bits in (get_n_bits() + 7) / 8 bytes; bits past
    // the count in the last byte are zero after set_data. Null when empty.
    unsigned get_n_bits() const { return m_n_bits; }
    unsigned get_n_bytes() const { return unsigned(m_data.size()); }
    unsigned char* get_base_address() { return m_data.empty() ? nullptr : m_data.data(); }
    const unsigned char* get_base_address() const { return m_data.empty() ? nullptr : m_data.data(); }
    // The configuration raw data of the main data: for the bitstreams read
    // here the main data itself (the bits in the order the device takes
    // them), so the same address; null when empty.
    const unsigned char* get_cff_base_address() const { return get_base_address(); }
    // Replaces the main data by `n_bits` bits copied from `bytes` (zeros when
    // `bytes` is null).
    void set_data(const unsigned char* bytes, unsigned n_bits);

    // Names of the secondary devices the file targets (the flash behind a
    // loader bridge), in file order; "" past the end.
    const char* get_sec_device_name(unsigned index) const;
    unsigned get_n_sec_devices() const { return unsigned(m_sec_device_names.size()); }
    void add_sec_device_name(const std::string& name) { m_sec_device_names.push_back(name); }

    // The file marks its device as automotive grade.
    // --- NAND flash loader
    // The start byte address of the reserved block area a NAND flash image
    // was made for; false when the file gives none.
    bool get_nand_rba_start(uint32_t* start) const
    {
        if (start)
            *start = m_nand_rba_start;
        return m_has_nand_rba;
    }
    void set_nand_rba_start(uint32_t start)
    {
        m_has_nand_rba = true;
        m_nand_rba_start = start;
    }
    // --- End of NAND flash loader
    bool is_automotive_grade() const { return m_automotive_grade; }
    void set_automotive_grade(bool on) { m_automotive_grade = on; }

    // PGMIO_KEX_DEVICE_TYPE bits of Kex byte-code files and key files (whose
    // bit 7 asks for the security option, pgmio_ekp_file.h); 0 for other
    // files.
    unsigned get_kex_device_type() const { return m_kex_device_type; }
    void set_kex_device_type(unsigned bits) { m_kex_device_type = bits; }
    // A Kex byte-code file's image is its main data (pgmio_bcx_jtag.h).
    const char* get_kex_buffer() const { return reinterpret_cast<const char*>(get_base_address()); }
    unsigned get_byte_size() const { return get_n_bytes(); }

    // Key file contents (pgmio_ekp_file.h): the key bits and the option-fuse
    // bits (same layout as the main data), and the TCK frequency the file
    // asks for in Hz (0: none). Addresses are null when the part is empty.
    // Keys are secrets: nothing here prints them.
    const unsigned char* get_key_data_base_address() const { return m_key.empty() ? nullptr : m_key.data(); }
    unsigned get_n_key_bits() const { return m_n_key_bits; }
    void set_key_data(const unsigned char* bytes, unsigned n_bits);
    const unsigned char* get_fuse_data_base_address() const { return m_fuse.empty() ? nullptr : m_fuse.data(); }
    unsigned get_n_fuse_bits() const { return m_n_fuse_bits; }
    void set_fuse_data(const unsigned char* bytes, unsigned n_bits);
    unsigned get_tck_freq() const { return m_tck_freq; }
    void set_tck_freq(unsigned hz) { m_tck_freq = hz; }

    // --- TALVI key files
    // The three areas of a TALVI key file: the key address (3 bytes, the raw
    // write data of the 23-bit flash-address register), the key backup
    // record (16 bytes) and the key ICB data (128 bytes). Null when absent.
    // Key data are secrets: nothing here prints them.
    static constexpr unsigned TALVI_KEY_ADDRESS_BYTES = 3;
    static constexpr unsigned TALVI_KEY_BACKUP_BYTES = 16;
    static constexpr unsigned TALVI_KEY_ICB_BYTES = 128;
    void set_talvi_key(const unsigned char* address, const unsigned char* backup, const unsigned char* icb)
    {
        m_talvi_key_address.assign(address, address + (address ? TALVI_KEY_ADDRESS_BYTES : 0));
        m_talvi_key_backup.assign(backup, backup + (backup ? TALVI_KEY_BACKUP_BYTES : 0));
        m_talvi_key_icb.assign(icb, icb + (icb ? TALVI_KEY_ICB_BYTES : 0));
    }
    const unsigned char* get_talvi_key_address() const { return area(m_talvi_key_address); }
    const unsigned char* get_talvi_key_backup() const { return area(m_talvi_key_backup); }
    const unsigned char* get_talvi_key_icb() const { return area(m_talvi_key_icb); }
    // --- End of TALVI key files
    // --- Flash CPLDs
    // User-flash (UFM) data of a flash CPLD, laid out like the main data.
    // Null / 0 when none.
    unsigned char* get_unvm_base_address() { return m_unvm.empty() ? nullptr : m_unvm.data(); }
    const unsigned char* get_unvm_base_address() const { return m_unvm.empty() ? nullptr : m_unvm.data(); }
    unsigned get_n_unvm_bits() const { return m_n_unvm_bits; }
    unsigned get_n_unvm_bytes() const { return unsigned(m_unvm.size()); }
    // Replaces the user-flash data by `n_bits` bits of `bytes` (zeros when null).
    void set_unvm_data(const unsigned char* bytes, unsigned n_bits)
    {
        m_n_unvm_bits = n_bits;
        m_unvm.assign((size_t(n_bits) + 7) / 8, 0);
        if (bytes && !m_unvm.empty())
            std::copy(bytes, bytes + m_unvm.size(), m_unvm.begin());
    }
    // --- End of flash CPLDs
    // --- Design information
    // What the programming file says of the design it holds: the IDCODE of
    // the device the design was made for (its sub-device id). Null when the
    // file says nothing of it (a bitstream without a device header).
    struct DESIGN_INFO {
        uint32_t subdevice_id;
    };
    const DESIGN_INFO* get_design_info() const { return m_has_design_info ? &m_design_info : nullptr; }
    void set_design_info(const DESIGN_INFO& info)
    {
        m_design_info = info;
        m_has_design_info = true;
    }
    // --- End of design information

    // --- Unified run
    // The full form of the constructor; the flags and numbers after the bit
    // count are kept for callers and change nothing.
    PGMIO_BITFIELD(const char* name, unsigned n_bits, bool, unsigned, bool, unsigned, bool, unsigned, bool)
        : PGMIO_BITFIELD(name, n_bits)
    {
    }
    // Secondary data: the image of secondary device `index` (the flash
    // behind the device), laid out like the main data. Null / 0 when none.
    const unsigned char* get_sec_base_address(unsigned index) const;
    unsigned get_sec_n_bytes(unsigned index) const;
    void set_sec_data(unsigned index, const unsigned char* bytes, unsigned n_bits);
    // The size of secondary data `index` in bits (0 when none).
    uint64_t get_qword_sec_bit_size(unsigned index) const { return uint64_t(get_sec_n_bytes(index)) * 8; }
    // The parallel-flash-loader version the file's data for flash `index`
    // was made for (0 unless set).
    unsigned get_sec_pfl_ip_version(unsigned index) const
    {
        return index < m_sec_pfl_versions.size() ? m_sec_pfl_versions[index] : 0;
    }
    void set_sec_pfl_ip_version(unsigned index, unsigned version)
    {
        if (index >= m_sec_pfl_versions.size())
            m_sec_pfl_versions.resize(index + 1, 0);
        m_sec_pfl_versions[index] = version & 0xFFFF;
    }
    // Bit c set: a flash on chip select c (1 unless set).
    unsigned get_chip_select_mask() const { return m_chip_select_mask; }
    void set_chip_select_mask(unsigned mask) { m_chip_select_mask = mask; }
    // The flash parameter word handed to the algorithm engine (0x1000 unless
    // set; its meaning is the engine's).
    unsigned get_flash_parameter() const { return m_flash_parameter; }
    void set_flash_parameter(unsigned word) { m_flash_parameter = word; }
    // Where the partitions of secondary data lie in their flash: the flash's
    // name, the partition's byte address and its size in bits.
    struct LOGICAL_ADDR_DATA {
        std::string flash_name;
        uint64_t address;
        uint64_t bits;
    };
    const std::vector<LOGICAL_ADDR_DATA>& get_logical_addr_data_list() const { return m_logical_addr_data; }
    void set_logical_addr_data_list(const std::vector<LOGICAL_ADDR_DATA>& list) { m_logical_addr_data = list; }
    // The flash-mapping text of the main data as an image of `device`'s
    // internal configuration flash: one line per block of the device's
    // internal-flash record (pgmio_pcf_file_info.h) that the data covers,
    //   "<block name> 0x<first byte> 0x<last byte> CRC 0x<CRC-32 of the block>"
    // (eight upper-case hexadecimal digits each, CRC-32 as zlib computes it),
    // "" for a device without that record. Defined with the device model
    // (pgmio_flash_mapping.cpp).
    std::string get_flash_mapping_text(const PGM_DEVICE* device) const;
    const std::string& get_flash_mapping_text() const { return m_flash_mapping_text; }
    void set_flash_mapping_text(const std::string& text) { m_flash_mapping_text = text; }
    // --- End of unified run

private:
    // --- TALVI key files
    static const unsigned char* area(const std::vector<unsigned char>& v) { return v.empty() ? nullptr : v.data(); }
    std::vector<unsigned char> m_talvi_key_address, m_talvi_key_backup, m_talvi_key_icb;
    // --- End of TALVI key files

    // --- Flash CPLDs
    std::vector<unsigned char> m_unvm;
    unsigned m_n_unvm_bits = 0;
    // --- End of flash CPLDs
    // --- Unified run
    std::vector<std::vector<unsigned char>> m_sec_data;
    std::vector<unsigned> m_sec_pfl_versions;
    unsigned m_chip_select_mask = 1;
    unsigned m_flash_parameter = 0x1000;
    std::vector<LOGICAL_ADDR_DATA> m_logical_addr_data;
    std::string m_flash_mapping_text;
    // --- End of unified run
    std::string m_name;
    unsigned m_n_bits = 0;
    std::vector<unsigned char> m_data;
    std::vector<std::string> m_sec_device_names;
    bool m_automotive_grade = false;
    bool m_has_nand_rba = false;
    uint32_t m_nand_rba_start = 0;
    unsigned m_kex_device_type = 0;
    unsigned m_n_key_bits = 0;
    std::vector<unsigned char> m_key;
    unsigned m_n_fuse_bits = 0;
    std::vector<unsigned char> m_fuse;
    unsigned m_tck_freq = 0;
    DESIGN_INFO m_design_info{};
    bool m_has_design_info = false;
};
