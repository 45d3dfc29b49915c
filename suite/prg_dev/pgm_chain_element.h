// One device position of a chain as a host describes it: the device, what to
// do with it (operation mask), where it sits (tap position), its files and
// programming data, its flash partitions (children) and the secondary
// devices behind it, and the marks that the algorithms read and set.
//
// Ownership: an element owns its programming data (set_bitfield deletes the
// data it held before, the destructor the last). It does not own its device
// or its secondary devices, which belong to PGM_DEVICE_INDEX. Elements are
// not copyable; chains are vectors of element pointers.
//
// Element kinds that depend on the file follow the extension of the primary
// file (compared without regard to case):
//   - TALVI devices (user family DEV_FAMILY_TALVI): "sof" or "rbf" (both
//     configure the device's SRAM) makes a FARNOW SRAM element, "pof" a
//     FARNOW element, "ekp" a FARNOW key element;
//   - secure-device-manager devices (user family DEV_FAMILY_SDM) with "sof" or
//     "rbf" are SRAM (KAMIR) elements;
//   - other devices with "ekp" are key-programming elements.
//
// Loader marks. The loader-kind flag byte holds the two serial-flash-loader
// marks (PGM_LOADER_KIND_SFL, set when a serial-flash-loader bridge serves
// the element, and PGM_LOADER_KIND_SFL_SDM for the device managers and TALVI
// devices). Flag bytes 1 and 2 hold the flash-loader marks, each a "flag"
// (the loader was found on the device) and a "request" (the host or an
// examine asked for that loader); the accessors below name them.
#pragma once

#include "bitasm_sof.h"
#include "pgm_bit_array.h"
#include "pgm_device.h"
#include "pgm_jtag_bsr.h"
#include "pgm_types.h"
#include "pgmio_bitfield.h"
#include "pgmio_config_scheme.h"
#include "pgmio_fuse.h"
#include "pgmio_pcf_info.h"
#include "sup_fio.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum PGM_LOADER_KIND : unsigned char {
    PGM_LOADER_KIND_SFL = 0x08,
    PGM_LOADER_KIND_SFL_SDM = 0x10,
};
// The other bits of the same flag byte: the options a Kex byte-code run
// hands to its program.
enum PGM_KEX_OPTION_FLAG : unsigned char {
    PGM_KEX_INIT_CONFIGURATION = 0x01,
    PGM_KEX_REAL_TIME_ISP = 0x02,
    PGM_KEX_HALT_ON_CHIP_CC = 0x80,
};

// Bits of flag byte 1 and flag byte 2.
enum PGM_ELEMENT_FLAG_BYTE1 : unsigned char {
    PGM_FLAG1_QPFL_REQUEST = 0x20,
    PGM_FLAG1_PFL = 0x40,
    PGM_FLAG1_NPFL = 0x80,  // NAND-loader marker
};
// Bits of flag byte 0: the revision marks of flash CPLDs whose first
// revision needs a longer user-flash erase. The device mark is set when the
// device reported that revision; the data mark says the element's data was
// made for (or read from) such a device.
enum PGM_ELEMENT_FLAG_BYTE0 : unsigned char {
    PGM_FLAG0_REV0_DEVICE = 0x01,
    PGM_FLAG0_REV0_DATA = 0x02,
    // Erase every sector of the element's flash, blank data or not.
    PGM_FLAG0_ERASE_ALL = 0x04,
};
enum PGM_ELEMENT_FLAG_BYTE2 : unsigned char {
    PGM_FLAG2_QPFL = 0x08,  // quad-SPI loader marker
    PGM_FLAG2_NPFL_REQUEST = 0x10,
    PGM_FLAG2_PFL_REQUEST = 0x20,  // CFI-flash marker
};

// Option bits of an element's programming data that algorithms change for a
// pass (PGM_CHAIN_ELEMENT::modify_option_bit). The plain bitstreams read here
// carry no option area, so the bits are kept with the element and the
// bitstream builder gives the same stream whatever they hold.
enum PGM_OPTION_BIT : unsigned {
    // Set for the second configuration pass of two-pass devices.
    NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED = 1,
};

// --- Unified run
// Flash-map data types of an element's partitions (children) that lie in the
// device's internal configuration flash; convert_map_data_type_to_block_type
// gives the block of each (pgmio_pcf_file_info.h), 0 for every other type.
enum PGM_FLASH_MAP_DATA_TYPE : unsigned {
    PGM_FLASH_MAP_CFM0 = 0x11,
    PGM_FLASH_MAP_CFM1 = 0x12,
    PGM_FLASH_MAP_CFM2 = 0x13,
    PGM_FLASH_MAP_UFM = 0x20,
};
// PUF kinds of a device-manager FPGA (the device model's numbers).
enum PGM_DEVICE_PUF_TYPE_ENUM : unsigned {
    PGM_DEVICE_PUF_TYPE_NONE = 0,
    PGM_DEVICE_PUF_TYPE_USER_IID = 1,
    PGM_DEVICE_PUF_TYPE_UDS_IID = 2,
    PGM_DEVICE_PUF_TYPE_USER_INTEL = 3,
    PGM_DEVICE_PUF_TYPE_UDS_INTEL = 4,
};
// --- End of unified run

class PGM_CHAIN_ELEMENT {
public:
    PGM_CHAIN_ELEMENT();
    explicit PGM_CHAIN_ELEMENT(const PGM_DEVICE* device);
    ~PGM_CHAIN_ELEMENT();
    PGM_CHAIN_ELEMENT(const PGM_CHAIN_ELEMENT&) = delete;
    PGM_CHAIN_ELEMENT& operator=(const PGM_CHAIN_ELEMENT&) = delete;

    // Device. set_device also resets the variant index to 0 and the name to
    // the device's name.
    const PGM_DEVICE* get_device() const { return m_device; }
    void set_device(const PGM_DEVICE* device);
    // The name shown for the element (the device's name unless set).
    const std::string& get_name() const { return m_name; }
    void set_name(const std::string& name) { m_name = name; }
    // The device's opcode image of an instruction role (PGM_JTAG_INFO::instr);
    // null without a device or for a role out of range.
    const PGM_BIT_ARRAY* instr(PGM_INSTR_NAME role) const;

    // PGM_OP bits (plus 0x800 and 0x1000, the device-manager requests).
    unsigned get_operation_mask() const { return m_operation_mask; }
    void set_operation_mask(unsigned mask) { m_operation_mask = mask; }
    // 0-based position on the chain.
    unsigned get_tap_position() const { return m_tap_position; }
    void set_tap_position(unsigned position) { m_tap_position = position; }

    // Files: the primary programming file, an optional auxiliary one, the
    // partial-reconfiguration file with its own operation mask, and the key
    // files with their operation mask.
    const FIO_PATH& get_file_path() const { return m_file_path; }
    void set_file_path(const FIO_PATH& path) { m_file_path = path; }
    const FIO_PATH& get_aux_file_path() const { return m_aux_file_path; }
    void set_aux_file_path(const FIO_PATH& path) { m_aux_file_path = path; }
    const FIO_PATH& get_pr_file_path() const { return m_pr_file_path; }
    void set_pr_file_path(const FIO_PATH& path) { m_pr_file_path = path; }
    unsigned get_pr_operation_mask() const { return m_pr_operation_mask; }
    void set_pr_operation_mask(unsigned mask) { m_pr_operation_mask = mask; }
    unsigned get_n_key_files() const { return unsigned(m_key_file_paths.size()); }
    // An empty path past the end.
    const FIO_PATH& get_key_file_path(unsigned index) const;
    void add_key_file_path(const FIO_PATH& path) { m_key_file_paths.push_back(path); }
    unsigned get_fuse_operation_mask() const { return m_fuse_operation_mask; }
    void set_fuse_operation_mask(unsigned mask) { m_fuse_operation_mask = mask; }

    // Programming data (owned); null when none.
    PGMIO_BITFIELD* get_bitfield() const { return m_bitfield; }
    void set_bitfield(PGMIO_BITFIELD* bitfield);
    // Bits of configuration data this element takes in a passive-serial
    // chain: its programming data's main data (0 without data). The flag and
    // the scheme are the caller's; they do not change the count of a plain
    // bitstream.
    unsigned get_bitstream_size(bool compressed, unsigned scheme) const;
    // Whether the element's device has a socket programming record (its
    // variants) on the adapter boards; false skips the socket set-up.
    bool create_pcf_tree(bool reserved) const;
    // What the file reader left about the programming file: its size in
    // bytes (0 before a file was read).
    uint64_t get_file_value() const { return m_file_value; }
    uint64_t* get_file_value_ptr() { return &m_file_value; }

    // Completes an element from its programming file (defined with the file
    // readers, pgm_chain_element_create.cpp). With `read_file`, the file at
    // *path (null: the element's own file path) is read into the element's
    // programming data, and the element takes the file's device when it has
    // none (a file for another device than the element's is refused).
    // A SOF or PMSF container gives its device and its file values
    // (get_file_creator ...); it carries no programming data, so the element
    // gets an empty bitfield.
    // Without it the element only needs its device. False after the file
    // library posted why. The scheme and the other flags are the caller's;
    // the file kinds read so far are the same whatever they say.
    static bool create_chain_element(PGM_CHAIN_ELEMENT* element, bool reserved1, const FIO_PATH* path,
                                     bool read_file, PGMIO_CONFIG_SCHEME scheme, bool reserved2, bool reserved3,
                                     bool reserved4);
    // The parallel-flash form of create_chain_element (a POF file holding
    // the images of the flashes behind the device's parallel flash loader).
    static bool make_pfl_element(PGM_CHAIN_ELEMENT* element, const FIO_PATH& file, PGMIO_BITFIELD* bitfield,
                                 const PGM_DEVICE* device);
    // The TALVI form (a POF file of a TALVI flash FPGA's whole flash).
    static bool make_talvi_element(PGM_CHAIN_ELEMENT* element, const FIO_PATH& file, PGMIO_BITFIELD* bitfield,
                                   const PGM_DEVICE* device);

    // What a SOF container (bitasm_sof.h) says of itself; empty / 0 for
    // every other file. get_checksum's flag is kept for callers.
    const std::string& get_file_creator() const { return m_sof_file.creator; }
    uint32_t get_usercode() const { return m_sof_file.usercode; }
    uint32_t get_checksum(bool) const { return m_sof_file.checksum; }
    const std::string& get_file_comment() const { return m_sof_file.comment; }
    uint16_t get_file_crc() const { return m_sof_file.file_crc; }

    // Register images the algorithms read into: the IDCODE and the status
    // register.
    PGM_BIT_ARRAY& get_idcode_bits() { return m_idcode_bits; }
    const PGM_BIT_ARRAY& get_idcode_bits() const { return m_idcode_bits; }
    PGM_BIT_ARRAY& get_status_bits() { return m_status_bits; }
    const PGM_BIT_ARRAY& get_status_bits() const { return m_status_bits; }

    // Variants of the device and the one in use (index 0 after set_device).
    unsigned get_n_variants() const { return m_device ? m_device->get_n_variants() : 0; }
    const PGM_DEVICE_VARIANT* get_variant(unsigned index) const;
    const PGM_DEVICE_VARIANT* get_current_variant() const { return get_variant(m_variant_index); }
    unsigned get_variant_index() const { return m_variant_index; }
    void set_variant_index(unsigned index) { m_variant_index = index; }
    // --- Socket devices
    // The device description of a socketed device (pgmio_pcf_info.h): made
    // from the device table by set_device, replaced by a socket programming
    // file or a test; null for other devices. The element owns it.
    PGMIO_PCF_INFO* get_pcf_info() { return m_pcf_info.get(); }
    const PGMIO_PCF_INFO* get_pcf_info() const { return m_pcf_info.get(); }
    void set_pcf_info(std::unique_ptr<PGMIO_PCF_INFO> info) { m_pcf_info = std::move(info); }
    // The file info and the layout of the variant in use; null without a
    // description or for a variant outside its lists.
    PGMIO_PCF_FILE_INFO* get_pcf_file_info();
    const PGMIO_PCF_FILE_INFO* get_pcf_file_info() const;
    SOCKET_LAYOUT* get_socket_layout();
    const SOCKET_LAYOUT* get_socket_layout() const;
    // The programming data of a socket programming file (the main data: the
    // description's bit image) into the columns of the variant in use. True
    // when there is nothing to load (no data, or data read back from the
    // device); false, nothing changed, for data of another size.
    bool load_socket_columns();
    // --- End of socket devices

    // Children: the blocks of the programming file, indexed 0 up in file
    // order. A flash page is a child that lives in the flash behind the
    // device's loader rather than in the device itself. Accessors return 0 /
    // "" for an index past the end.
    unsigned add_child(unsigned kind, const std::string& filename, unsigned operation_mask,
                       unsigned flash_map_type = 0, bool flash_page = false);
    void clear_children() { m_children.clear(); }
    unsigned get_n_children() const { return unsigned(m_children.size()); }
    unsigned get_n_children(unsigned kind) const;
    unsigned get_child_kind(unsigned index) const;
    unsigned get_child_operation_mask(unsigned index) const;
    void set_child_operation_mask(unsigned mask, unsigned index);
    // The flash-map type of child `index` when it is of that kind, else 0.
    unsigned get_child_flash_map_type(unsigned index, unsigned kind) const;
    std::string get_child_filename(unsigned index) const;
    // Index of the first flash page; -1 when there is none.
    int find_cfi_device_page() const;

    // Secondary devices: the flash devices behind the element's loader
    // bridge, in order; null past the end.
    const PGM_DEVICE* get_sec_device(unsigned index) const;
    unsigned get_n_sec_devices() const { return unsigned(m_sec_devices.size()); }
    void add_sec_device(const PGM_DEVICE* device) { m_sec_devices.push_back(device); }
    void clear_sec_devices() { m_sec_devices.clear(); }

    // Element kinds (see the header comment). The arguments of is_farnow,
    // is_ekp and is_sram_farnow are kept for callers and change nothing.
    bool is_sfl() const { return m_sfl; }
    void set_sfl(bool on) { m_sfl = on; }
    bool is_pfl() const { return m_pfl; }
    void set_pfl(bool on) { m_pfl = on; }
    bool is_sram_farnow(const char* reserved = nullptr) const;
    bool is_farnow(bool reserved = false) const;
    bool is_ekp_farnow() const;
    bool is_ekp(bool reserved = false) const;
    bool is_sram_kamir() const;

    // Loader marks (see the header comment).
    unsigned char get_loader_kind_flags() const { return m_loader_kind; }
    void set_loader_kind_flags(unsigned char flags) { m_loader_kind = flags; }
    // Flag byte 1 or 2; 0 (and no change) for any other number.
    unsigned char get_flag_byte(unsigned n) const;
    bool get_erase_all_flag() const { return m_flag0 & PGM_FLAG0_ERASE_ALL; }
    void set_erase_all_flag(bool on) { set_bit(m_flag0, PGM_FLAG0_ERASE_ALL, on); }
    void set_flag_byte(unsigned n, unsigned char value);
    bool get_pfl_flag() const { return m_flag1 & PGM_FLAG1_PFL; }
    void set_pfl_flag(bool on) { set_bit(m_flag1, PGM_FLAG1_PFL, on); }
    bool get_pfl_request_flag() const { return m_flag2 & PGM_FLAG2_PFL_REQUEST; }
    void set_pfl_request_flag(bool on) { set_bit(m_flag2, PGM_FLAG2_PFL_REQUEST, on); }
    bool get_qpfl_flag() const { return m_flag2 & PGM_FLAG2_QPFL; }
    void set_qpfl_flag(bool on) { set_bit(m_flag2, PGM_FLAG2_QPFL, on); }
    bool get_qpfl_request_flag() const { return m_flag1 & PGM_FLAG1_QPFL_REQUEST; }
    void set_qpfl_request_flag(bool on) { set_bit(m_flag1, PGM_FLAG1_QPFL_REQUEST, on); }
    bool get_npfl_flag() const { return m_flag1 & PGM_FLAG1_NPFL; }
    void set_npfl_flag(bool on) { set_bit(m_flag1, PGM_FLAG1_NPFL, on); }
    bool get_npfl_request_flag() const { return m_flag2 & PGM_FLAG2_NPFL_REQUEST; }
    void set_npfl_request_flag(bool on) { set_bit(m_flag2, PGM_FLAG2_NPFL_REQUEST, on); }

    // --- Serial-flash loader
    // The active-serial mode word of the element's flash set-up: bits 0-4
    // the mode code (7 and 13 are the quad-I/O modes with their own
    // configuration), bit 5 the fast-read flag, bits 6-8 the address-hold
    // field, bits 9-12 the dummy-clock count (0: none given). 0 unless set.
    unsigned get_asc_mode_info() const { return m_asc_mode_info; }
    void set_asc_mode_info(unsigned word) { m_asc_mode_info = word; }
    // The number of flashes the element's programming file was made for
    // (cascaded on consecutive chip selects; 1 unless set), and through
    // *device the secondary device the file targets (null without one).
    unsigned get_asc_dev_info(const PGM_DEVICE** device = nullptr) const
    {
        if (device)
            *device = get_sec_device(0);
        return m_asc_flash_count;
    }
    void set_asc_flash_count(unsigned count) { m_asc_flash_count = count; }
    // The serial-flash loader was found on the device (set by the loader
    // algorithm's init).
    bool get_sfl_found_flag() const { return m_sfl_found; }
    void set_sfl_found_flag(bool on) { m_sfl_found = on; }
    // --- End of serial-flash loader

    // Option flags.
    // Sends the element to the retired Pravon II flash step.
    bool get_ufp_flag() const { return m_ufp; }
    void set_ufp_flag(bool on) { m_ufp = on; }
    // Set by the unified algorithm while it handles the element; the other
    // algorithms then leave it alone.
    bool get_unified_handled_flag() const { return m_unified_handled; }
    void set_unified_handled_flag(bool on) { m_unified_handled = on; }
    // Program a volatile rather than a non-volatile design-security key.
    bool get_volatile_key_flag() const { return m_volatile_key; }
    void set_volatile_key_flag(bool on) { m_volatile_key = on; }
    // The element's flash is a Pravon II flash.
    bool get_pravon2_flash_flag() const { return m_pravon2_flash; }
    void set_pravon2_flash_flag(bool on) { m_pravon2_flash = on; }
    // Configure the device in HALT mode.
    bool get_halt_flag() const { return m_halt; }
    void set_halt_flag(bool on) { m_halt = on; }
    // The partial-reconfiguration controller was found on the device.
    bool get_pr_ip_flag() const { return m_pr_ip; }
    void set_pr_ip_flag(bool on) { m_pr_ip = on; }
    // Keep the element out of partial reconfiguration.
    // An element the unified algorithm handles is reconfigured by it and is
    // excluded from the JTAG partial-reconfiguration pass as well.
    bool get_pr_exclusion_flag() const { return m_pr_exclusion || m_unified_handled; }
    void set_pr_exclusion_flag(bool on) { m_pr_exclusion = on; }
    // Skip the verifying read of the key state.
    bool get_no_verify_flag() const { return m_no_verify; }
    void set_no_verify_flag(bool on) { m_no_verify = on; }
    // Keep the element out of every algorithm's activity count.
    bool get_exclusion_flag() const { return m_exclusion; }
    void set_exclusion_flag(bool on) { m_exclusion = on; }
    // The element's flash was found in the flash database.
    bool get_flash_database_flag() const { return m_flash_database; }
    void set_flash_database_flag(bool on) { m_flash_database = on; }
    // Reconfigure the device after its flash was programmed.
    bool get_reconfigure_after_flash_flag() const { return m_reconfigure_after_flash; }
    void set_reconfigure_after_flash_flag(bool on) { m_reconfigure_after_flash = on; }
    // Writes option bit `bit` from the first byte of `value` (`size` bytes,
    // at least 1; its bit 0 is the option's value) and sets *nbits to the
    // number of option bits written (1). False, with *nbits 0, for an
    // unknown option or no value. get_option_bit reads it back (0 unless
    // written).
    bool modify_option_bit(PGM_OPTION_BIT bit, const void* value, unsigned size, unsigned* nbits);
    unsigned get_option_bit(PGM_OPTION_BIT bit) const;

    // SRAM configuration of special devices (the device table's
    // special-treatment groups, devdb.h): whether the device belongs to
    // group `group` (0: IOCSR reload after start-up, 2: internal oscillator
    // bypassed around configuration), and the length of its IOCSR chain in
    // bits (0 when it has none).
    bool sondelves_special_treat(unsigned group) const;
    unsigned get_iocsr_size() const;
    // Whether the 32 bits at `data` are the flash ID of the device's
    // on-chip flash (its PCF record 1, pgm_pcf_container.h); false for a
    // device without one. The flag is kept for callers.
    bool check_qx_fid(const unsigned char* data, bool reserved) const;

    // Secure-device-manager requests that the unified algorithm serves: the
    // user request (engine type 17) with its text, a device-information
    // read, attestation (mode 0 create and reload, 1 examine, 2 generate a
    // URL) and the compact certificate to make or program.
    bool get_user_request_flag() const { return m_user_request; }
    void set_user_request_flag(bool on) { m_user_request = on; }
    const std::string& get_user_request_text() const { return m_user_request_text; }
    void set_user_request_text(const std::string& text) { m_user_request_text = text; }
    bool get_device_info_flag() const { return m_device_info; }
    void set_device_info_flag(bool on) { m_device_info = on; }
    bool get_attestation_flag() const { return m_attestation; }
    void set_attestation_flag(bool on) { m_attestation = on; }
    unsigned get_attestation_mode() const { return m_attestation_mode; }
    void set_attestation_mode(unsigned mode) { m_attestation_mode = mode; }
    const PGM_COMPACT_CERT::INFO& get_compact_cert_info() const { return m_compact_cert; }
    void set_compact_cert_info(const PGM_COMPACT_CERT::INFO& info) { m_compact_cert = info; }
    // The flash chip select the element's flash data goes to, and whether the
    // user chose it.
    unsigned get_chip_select() const { return m_chip_select; }
    void set_chip_select(unsigned cs) { m_chip_select = cs; }
    bool get_chip_select_given() const { return m_chip_select_given; }
    void set_chip_select_given(bool on) { m_chip_select_given = on; }
    // The device's manager verifies authentication (VAB) for this element.
    bool is_support_vab() const { return m_support_vab; }
    void set_support_vab(bool on) { m_support_vab = on; }
    // The element's fuse data (its key or fuse file's banks).
    PGMIO_FUSE& get_fuse_data() { return m_fuse_data; }
    const PGMIO_FUSE& get_fuse_data() const { return m_fuse_data; }

    // Named options of the host (for instance "skip_conf_done_check"); false
    // when not set.
    bool get_named_option(const std::string& name) const;
    void set_named_option(const std::string& name, bool value) { m_named_options[name] = value; }
    const std::map<std::string, bool>& get_named_options() const { return m_named_options; }

    // --- Unified run
    // Check the device's power-management firmware after a configuration.
    bool get_pmf_diag_flag() const { return m_pmf_diag; }
    void set_pmf_diag_flag(bool on) { m_pmf_diag = on; }
    // The four key-programming options, in order; false past the end.
    bool get_key_option(unsigned index) const { return index < 4 && m_key_options[index]; }
    void set_key_option(unsigned index, bool on)
    {
        if (index < 4)
            m_key_options[index] = on;
    }
    // PUF request: the kind and the PUF flag (its meaning is the algorithm
    // engine's).
    PGM_DEVICE_PUF_TYPE_ENUM get_puf_type() const { return m_puf_type; }
    void set_puf_type(PGM_DEVICE_PUF_TYPE_ENUM type) { m_puf_type = type; }
    bool get_puf_flag() const { return m_puf_flag; }
    void set_puf_flag(bool on) { m_puf_flag = on; }
    // The attestation certificates to read, by type.
    const std::list<unsigned>& get_attestation_cert_types() const { return m_attestation_cert_types; }
    void add_attestation_cert_type(unsigned type) { m_attestation_cert_types.push_back(type); }
    // The trace-log option of a trace request.
    unsigned get_trace_option() const { return m_trace_option; }
    void set_trace_option(unsigned option) { m_trace_option = option; }
    // The element that carries the data of the PR file when it is a PMSF
    // file (owned); null when none.
    PGM_CHAIN_ELEMENT* get_pr_chain_element() const { return m_pr_element.get(); }
    void set_pr_chain_element(PGM_CHAIN_ELEMENT* element) { m_pr_element.reset(element); }
    // Where child `index` lies in its flash: start byte address and size
    // (0 for an index past the end or a child without a range).
    void set_child_range(unsigned index, uint64_t start_address, uint64_t size_bytes);
    uint64_t get_child_start_address(unsigned index) const;
    uint64_t get_child_qword_bitstream_size(unsigned index) const;
    uint64_t get_child_bitstream_size(unsigned index) const { return get_child_qword_bitstream_size(index) * 8; }
    static unsigned convert_map_data_type_to_block_type(unsigned map_data_type);
    // Appends a partition's place to a logical address list.
    static void add_logical_addr_data_to_list(std::vector<PGMIO_BITFIELD::LOGICAL_ADDR_DATA>& list,
                                              const std::string& flash_name, uint64_t address, uint64_t bits);
    // Stores `n_bits` bits of `bytes` (copied) as secondary data `index` of
    // the programming data, with the partition list when given (replacing
    // the data's list); an element without programming data gets empty
    // programming data "Programmer" first.
    void init_sec_bitfield(const unsigned char* bytes, unsigned n_bits, unsigned index);
    void init_sec_bitfield(const unsigned char* bytes, unsigned n_bits,
                           const std::vector<PGMIO_BITFIELD::LOGICAL_ADDR_DATA>& list, unsigned index);
    // --- End of unified run

    // --- Flash-loader children
    // The flash pages of an element served by a parallel flash loader belong
    // to the flashes behind it: flash f is secondary device f. A child's
    // flash is 0 unless set. The first child of a flash stands for the
    // whole flash; the children after it are address ranges of the image
    // (set_child_range) with their own operation masks.
    void set_child_flash_index(unsigned child, unsigned flash);
    // The flash a child belongs to (0 for an index past the end).
    unsigned get_actual_flash_page_index(unsigned child) const;
    // More than one flash behind the loader.
    bool is_multiple_flash() const { return m_sec_devices.size() > 1; }
    // The index of flash f's first child (the number of children before
    // it); the child count when the flash has none.
    unsigned get_n_page_before_flash_index(unsigned flash) const;
    unsigned get_n_children_in_one_flash(unsigned flash) const;
    // Gives the element one flash of the generic record named *name (its
    // secondary device, null when the name is unknown) with `n_children`
    // flash-page partitions (every operation bit set, no range); an earlier
    // set-up is replaced. `keep` is kept for callers.
    void setup_cfi_child_device(const std::string* name, unsigned n_children, bool keep);
    // The same for `n_flashes` flashes of that record, `n_children` each.
    void setup_cfi_child_devices(const std::string& name, unsigned n_children, unsigned n_flashes);
    // A child's user display name: the name it was added with.
    std::string get_child_user_display_name(unsigned child) const { return get_child_filename(child); }
    // The option-bits address of a flash child (bytes) and the flag that it
    // is set; `keep` is kept for callers, `flash` names the child's flash.
    void set_child_option_address(unsigned child, uint64_t address, bool keep, unsigned flash);
    uint64_t get_child_option_address(unsigned child) const;
    void set_child_option_address_flag(unsigned child, bool on);
    bool get_child_option_address_flag(unsigned child) const;
    // --- End of flash-loader children

    // --- NAND flash loader
    // The reserved block area of the NAND behind the element's loader: its
    // start byte address as the programming file gives it (get_nrb_info is
    // false when the file carries none), and the start, end and last flash
    // byte address an examine read from the flash.
    bool get_nrb_info(unsigned* rba_start, unsigned* other, unsigned reserved) const
    {
        (void)reserved;
        if (rba_start)
            *rba_start = m_nrb_start;
        if (other)
            *other = m_nrb_end;
        return m_nrb_set;
    }
    void set_nrb_info(unsigned rba_start, unsigned rba_end, unsigned last_address)
    {
        m_nrb_set = true;
        m_nrb_start = rba_start;
        m_nrb_end = rba_end;
        m_nrb_last = last_address;
    }
    unsigned get_nrb_last_address() const { return m_nrb_last; }
    // --- End of NAND flash loader

    // --- Configuration devices over JTAG
    // The silicon-id register image the ISP algorithms read into.
    PGM_BIT_ARRAY& get_silicon_id_bits() { return m_silicon_id_bits; }
    const PGM_BIT_ARRAY& get_silicon_id_bits() const { return m_silicon_id_bits; }
    // The option to start the configuration of the FPGA the device feeds
    // (or of the device itself, when a flash loader's access ends) once it
    // has been programmed; the Kex driver turns it into
    // "DO_INIT_CONFIGURATION=1".
    bool get_initiate_configuration_option() const { return m_initiate_configuration; }
    void set_initiate_configuration_option(bool on) { m_initiate_configuration = on; }
    // The option to program a flash CPLD in real-time ISP: the device keeps
    // running its design while its flash is programmed.
    bool get_real_time_isp_option() const { return m_real_time_isp; }
    void set_real_time_isp_option(bool on) { m_real_time_isp = on; }
    // The device's boundary-scan description (its own copy, which keeps the
    // clamp settings read for the element); null for a device without one.
    const PGM_JTAG_BSR* get_jtag_bsr() const { return m_bsr.get(); }
    // The ISP clamp file of the element ("" for none), and its reading into
    // the boundary-scan description; false, with the message posted, for a
    // file that cannot be read or is bad, or a device without description.
    const FIO_PATH& get_ips_file_path() const { return m_ips_path; }
    void set_ips_file_path(const FIO_PATH& path) { m_ips_path = path; }
    bool read_ips_file(const FIO_PATH& path);
    // The boundary-scan register captured at the I/O-clamp ISP entry and
    // turned into the clamp values (3 bits per cell, cell 0 in bit 0 of
    // byte 0), kept for the start-up that leaves the clamp.
    void set_isp_clamp_bsr_data(const unsigned char* bytes, unsigned n_bytes)
    {
        m_isp_clamp_bsr.assign(bytes, bytes + n_bytes);
    }
    unsigned char* get_isp_clamp_bsr_data() { return m_isp_clamp_bsr.data(); }
    unsigned get_isp_clamp_bsr_n_bytes() const { return unsigned(m_isp_clamp_bsr.size()); }
    // TALVI: the programming data carry an ICB backup record (set by the
    // file reader), the flash slot that holds it (0: none; the arguments are
    // kept for callers), and whether 16 bytes are an intact record: each
    // even byte is the complement of the odd byte after it, which carries
    // eight backup bits (so an erased record is never intact).
    bool get_icb_backup_flag() const { return m_icb_backup; }
    void set_icb_backup_flag(bool on) { m_icb_backup = on; }
    unsigned get_icb_backup_block(const void*, const void*, const void*) const;
    static bool check_icb_backup_integrity(const unsigned char* record);
    // TALVI speed mode: the image of the design with the flash-programming
    // core for `device`, as a path in `path`. The image is the RBF named
    // "<device name in lower case>_speedmode.rbf" in the folder of the
    // element's programming file, never "<file stem>.rbf": a user's own
    // bitstream of the design often lies beside its POF and must not be taken
    // for the core's design. True only when the element's file is a POF,
    // `device` is a TALVI part whose name is a plain file name (letters,
    // digits, '_' and '-') and the image can be opened for reading; `path`
    // is left alone otherwise.
    bool get_pof_speedmode_image(const PGM_DEVICE* device, std::string& path) const;
    // --- End of configuration devices over JTAG

private:
    // --- Configuration devices over JTAG
    PGM_BIT_ARRAY m_silicon_id_bits;
    bool m_initiate_configuration = false;
    bool m_real_time_isp = false;
    unsigned char m_flag0 = 0;
    std::unique_ptr<PGM_JTAG_BSR> m_bsr;
    FIO_PATH m_ips_path;
    std::vector<unsigned char> m_isp_clamp_bsr;
    bool m_icb_backup = false;
    // --- End of configuration devices over JTAG
    std::map<unsigned, uint64_t> m_child_option_addresses;
    std::map<unsigned, bool> m_child_option_flags;
    // --- Unified run
    bool m_pmf_diag = false;
    bool m_key_options[4] = {};
    PGM_DEVICE_PUF_TYPE_ENUM m_puf_type = PGM_DEVICE_PUF_TYPE_NONE;
    bool m_puf_flag = false;
    std::list<unsigned> m_attestation_cert_types;
    unsigned m_trace_option = 0;
    std::unique_ptr<PGM_CHAIN_ELEMENT> m_pr_element;
    std::map<unsigned, std::pair<uint64_t, uint64_t>> m_child_ranges;
    // --- End of unified run
    static void set_bit(unsigned char& byte, unsigned char bit, bool on)
    {
        byte = static_cast<unsigned char>(on ? (byte | bit) : (byte & ~bit));
    }
    // The primary file's extension in lower case.
    std::string extension() const;

    struct CHILD {
        unsigned kind;
        std::string filename;
        unsigned operation_mask;
        unsigned flash_map_type;
        bool flash_page;
        unsigned flash_index = 0;
    };

    const PGM_DEVICE* m_device = nullptr;
    std::string m_name;
    unsigned m_operation_mask = 0;
    unsigned m_tap_position = 0;
    FIO_PATH m_file_path;
    FIO_PATH m_aux_file_path;
    FIO_PATH m_pr_file_path;
    unsigned m_pr_operation_mask = 0;
    std::vector<FIO_PATH> m_key_file_paths;
    unsigned m_fuse_operation_mask = 0;
    PGMIO_BITFIELD* m_bitfield = nullptr;
    uint64_t m_file_value = 0;
    BITASM_SOF_FILE_INFO m_sof_file;
    PGM_BIT_ARRAY m_idcode_bits;
    PGM_BIT_ARRAY m_status_bits;
    unsigned m_variant_index = 0;
    std::unique_ptr<PGMIO_PCF_INFO> m_pcf_info;  // --- Socket devices
    std::vector<CHILD> m_children;
    std::vector<const PGM_DEVICE*> m_sec_devices;
    bool m_sfl = false;
    bool m_pfl = false;
    unsigned char m_loader_kind = 0;
    unsigned char m_flag1 = 0;
    unsigned char m_flag2 = 0;
    bool m_ufp = false;
    bool m_unified_handled = false;
    bool m_volatile_key = false;
    bool m_pravon2_flash = false;
    bool m_halt = false;
    bool m_pr_ip = false;
    bool m_pr_exclusion = false;
    bool m_no_verify = false;
    bool m_exclusion = false;
    bool m_flash_database = false;
    bool m_reconfigure_after_flash = false;
    std::map<std::string, bool> m_named_options;
    bool m_user_request = false;
    std::string m_user_request_text;
    bool m_device_info = false;
    bool m_attestation = false;
    unsigned m_attestation_mode = 0;
    PGM_COMPACT_CERT::INFO m_compact_cert;
    bool m_support_vab = false;
    unsigned m_chip_select = 0;
    bool m_chip_select_given = false;
    PGMIO_FUSE m_fuse_data;
    std::map<unsigned, unsigned> m_option_bits;
    // --- Serial-flash loader
    unsigned m_asc_mode_info = 0;
    unsigned m_asc_flash_count = 1;
    bool m_sfl_found = false;
    // --- NAND flash loader
    bool m_nrb_set = false;
    unsigned m_nrb_start = 0, m_nrb_end = 0, m_nrb_last = 0;
    // --- End of NAND flash loader
    // --- End of serial-flash loader
};
