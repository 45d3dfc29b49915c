// A device of the device model: a part of the device database, or a user
// device made at run time for a device the database does not know (named
// after its IDCODE, family DEV_FAMILY_UNKNOWN, no capabilities).
#pragma once

#include "devdb.h"
#include "pgm_jtag_info.h"

#include <string>

// What the configuration algorithms read of a device (devdb.h gives the
// fields and their units).
typedef DEVDB_CAPS PGM_DEVICE_CAPABILITY;
// A revision or package of a device with its own IDCODE and adapter supplies.
typedef DEVDB_VARIANT PGM_DEVICE_VARIANT;

class PGM_PCF_CONTAINER;

// --- File parsers
// What the device database says of the settings descriptors in a device's
// bitstreams: whether their format carries a version and the version text
// ("1.0", "1.5", ...: a decimal number whose float and major.minor
// readings agree).
struct PGM_DEVICE_FORMAT {
    bool has_version;
    const char* version;
};
// --- End of file parsers

class PGM_DEVICE {
public:
    explicit PGM_DEVICE(const DEVDB_PART& part);
    // A user device.
    PGM_DEVICE(const std::string& name, const PGM_JTAG_INFO& jtag_info,
               unsigned family = DEV_FAMILY_UNKNOWN);

    const std::string& get_name() const { return m_name; }
    // The family code (DEV_FAMILY_ENUM) and the user family code, which is
    // the one algorithm family masks test.
    unsigned get_family_type() const { return m_family; }
    unsigned get_user_family_type() const { return m_user_family; }
    // The base family (devdb_part_base_family); the family for user devices.
    unsigned get_base_family_type() const { return m_part ? devdb_part_base_family(m_part) : m_family; }
    // DEV_DEVICE_ENUM; DEV_DEVICE_NONE for user devices.
    unsigned get_device_code() const { return m_device; }
    // Never null; a device without TAP has IR length 0 and no IDCODE.
    const PGM_JTAG_INFO* get_jtag_info() const { return &m_jtag_info; }
    const PGM_DEVICE_CAPABILITY& get_capability() const { return m_caps; }
    // Bits of the configuration image (SRAM bitstream, CFM, main array) and
    // of the user flash or secondary array.
    unsigned get_config_bits() const { return m_part ? m_part->config_bits : 0; }
    unsigned get_user_bits() const { return m_part ? m_part->user_bits : 0; }
    unsigned get_max_supported_zky_files() const { return m_caps.max_zky_files; }
    unsigned get_n_variants() const { return m_part ? m_part->n_variants : 0; }
    unsigned get_die_type() const { return m_part ? m_part->die_type : 0; }
    unsigned get_package_code() const { return m_part ? m_part->package : 0; }
    // Null past the end.
    const PGM_DEVICE_VARIANT* get_variant(unsigned index) const;

    // The PCF information of a flash-based FPGA's on-chip flash
    // (pgm_pcf_container.h); null for every other device.
    // --- Unified run
    // Also the container of the devices with programming constants
    // (pgmio_pcf_file_info.h), looked up by get_pcf_name().
    // --- End of unified run
    const PGM_PCF_CONTAINER* get_pcf_info() const;
    // --- Unified run
    // The name of the device's programming-constants entry: its part name.
    const std::string& get_pcf_name() const { return m_name; }
    // --- End of unified run

    // --- File parsers
    // The device-format record of a device whose bitstreams carry settings
    // descriptors; null for every other device and for user devices.
    const PGM_DEVICE_FORMAT* get_device_format() const;
    // --- End of file parsers

    bool is_user_device() const { return m_part == nullptr; }
    // The database record; null for user devices.
    const DEVDB_PART* get_part() const { return m_part; }

private:
    const DEVDB_PART* m_part;
    std::string m_name;
    unsigned m_family;
    unsigned m_user_family;
    unsigned m_device;
    PGM_JTAG_INFO m_jtag_info;
    PGM_DEVICE_CAPABILITY m_caps;
};
