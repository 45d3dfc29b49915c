// The reader of raw binary bitstreams (RBF), reached only through
// PGMTCL_FILE_PARSER; the flash-image readers build on it and hand it every
// bitstream they find.
//
// A sectioned bitstream (bitasm_mgr.h) opens each section with a 4 KB main
// descriptor whose settings become the groups of the report. D+n is byte n
// of a descriptor; tables inside it are located by descriptor fields and
// every table, entry and text is read only where it lies wholly inside the
// descriptor: what passes its end counts as absent (a table is cut at its
// last whole entry, and an entry length of 0 ends a walk).
#pragma once

#include "pgmtcl_file_parser.h"

#include <map>
#include <string>
#include <vector>

#pragma GCC visibility push(hidden)

struct RBF_BYTES;

// Pin-function codes of the configuration-pin table and their names.
extern const std::map<unsigned, std::string> PIN_VALUE_TABLE;
// SDM_IO pin functions of pins 0 to 15 in active-serial x4 ("QSPI") and
// ORST x8 ("ORST") use.
extern const char* const ASX4_PIN_FUNCTIONS[16];
extern const char* const ORSTX8_PIN_FUNCTIONS[16];
// The configuration-scheme names by scheme code.
extern const char* const PGMIO_CONFIG_SCHEME_STR[26];

class PGMTCL_FILE_PARSER_RBF : public PGMTCL_FILE_PARSER {
public:
    PGMTCL_FILE_PARSER_RBF(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;

    typedef std::vector<BITASM_DATA> DATA_LIST;

    // Section names and descriptor types.
    BITASM_DATA_TYPE get_descriptor_type(const std::string& name);
    std::string get_descriptor_type(BITASM_DATA_TYPE type);
    bool get_descriptor_types(const std::vector<std::string>& names, std::vector<BITASM_DATA_TYPE>& types);
    // The first record of the first of `names`' types that has one, if it is
    // a valid descriptor of one of `names`.
    bool get_main_descriptor(const DATA_LIST& data, const std::vector<std::string>& names, BITASM_DATA& out);
    bool get_signature_descriptor(const DATA_LIST& signatures, const std::vector<std::string>& names,
                                  BITASM_DATA& out);

    // Slot tables. `table` holds `table_size` bytes (the rest of the
    // descriptor from the table on).
    void read_provided_used_slot_table(unsigned& counter, PGMTCL_FILE_INFO_KEYS& keys, const unsigned char* table,
                                       unsigned table_size, unsigned count, unsigned slot_type);
    void get_sptab_provided_table(unsigned& counter, PGMTCL_FILE_INFO_KEYS& keys, const BITASM_DATA& descriptor,
                                  unsigned slot_type);
    void get_sutab_provided_table(unsigned& counter, PGMTCL_FILE_INFO_KEYS& keys, const BITASM_DATA& descriptor,
                                  unsigned slot_type);
    void get_slot_hash(PGMTCL_FILE_INFO_KEYS& keys, const DATA_LIST& data);

    // The settings groups, each appended at most once.
    void get_general_settings(PGMTCL_FILE_INFO_GROUPS& groups, const BITASM_BITSTREAM_INFO& info,
                              const DATA_LIST& data);
    void get_configuration_settings(PGMTCL_FILE_INFO_GROUPS& groups, const BITASM_BITSTREAM_INFO& info,
                                    const DATA_LIST& data);
    void get_configuration_pin_options(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data);
    void get_power_management_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data);
    void get_error_detection_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data);
    void get_cvp_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data);
    void get_partial_reconfig_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data);
    void get_temperature_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data);
    void get_attestation_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data);

    // The groups of one analysed bitstream, after taking the device's
    // family and format version from the device database.
    void get_rbf_info(PGMTCL_FILE_INFO_GROUPS& groups, BITASM_BITSTREAM_INFO& info, DATA_LIST& data,
                      DATA_LIST& signatures);
    // One 4096-byte signature descriptor per section (new[] copies the
    // caller frees); refills the section-offset map.
    void get_signature_vector(const unsigned char* bytes, unsigned size, DATA_LIST& signatures);
    void get_signature_vector(const std::string& path, DATA_LIST& signatures);
    void read_signature_block(PGMTCL_FILE_INFO_KEYS& keys, const std::string& name, const DATA_LIST& data,
                              const DATA_LIST& signatures);
    void get_security_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data, const DATA_LIST& signatures);
    void get_anti_tamper_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data);
    void get_security_options(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data);
    void get_cmf_section_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data,
                                  const DATA_LIST& signatures);
    // A bare firmware image; true when groups is not empty afterwards.
    bool get_settings_from_cmf(PGMTCL_FILE_INFO_GROUPS& groups, const std::string& path);
    void get_main_section_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data,
                                   const DATA_LIST& signatures);

protected:
    // get_settings_from_cmf on bytes already read (null when the file could
    // not be read).
    bool settings_from_cmf(PGMTCL_FILE_INFO_GROUPS& groups, unsigned char* bytes, unsigned size);
    // A whole main descriptor (4 KB units, the magics of its kind) whose
    // section name is one of `names`.
    bool valid_main_descriptor(const BITASM_DATA& record, const std::vector<std::string>& names);
    // Takes the family code and, where the device's format has one, the
    // format version of the device named `name`. `need_format` leaves a
    // device without a format record alone.
    void take_device(const std::string& name, bool need_format);
    // The bytes, from the table on, of the table whose offset `field` of the
    // first IO-type main descriptor holds; false when there is none.
    bool get_io_table(const DATA_LIST& data, unsigned field, RBF_BYTES& table);
    bool version_1_5() const { return m_version >= 1.5f; }
    // The fourteen groups of one bitstream, in report order.
    void get_rbf_info_groups(PGMTCL_FILE_INFO_GROUPS& groups, const BITASM_BITSTREAM_INFO& info,
                             const DATA_LIST& data, const DATA_LIST& signatures);

    unsigned m_family_code;      // DEV_FAMILY_ENUM code of the bitstream's device
    float m_version;             // device-format version
    std::map<std::string, unsigned> m_section_offsets; // section name -> byte offset in the file
};

#pragma GCC visibility pop
