// The PMSF reader (partial-reconfiguration mask settings).
#include "pgmtcl_file_parser_pmsf.h"
#include "pgmtcl_file_parser_rbf_bytes.h"
#include "pgmtcl_file_parser_sof.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "bitasm_mgr.h"
#include "pgm_options.pb.h"
#include "sup_msg.h"

#include <memory>

// Reports a PMSF as one untitled section built from a SOF reader that stays open while the groups
// are collected. Errors come first, then general and security settings, and the section is
// appended only after all three have run. The settings come from the reader's second options, with
// the key-building helpers shared with the SOF code.
PGMTCL_FILE_PARSER_PMSF::PGMTCL_FILE_PARSER_PMSF(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER(std::move(path), interp)
{
}

bool PGMTCL_FILE_PARSER_PMSF::get_file_info(PGMTCL_FILE_INFO_REPORT& report)
{
    const std::string& path = m_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(path), m_interp);
        return false;
    }
    BITASM_SOF_DEVICE_INFO info;
    // Opening the reader also fills `info`, which is why the support flag can be tested only after
    // this call.
    const PGMTCL_SOF_READER reader = pgmtcl_open_sof_reader(path, info, m_interp);
    if (!reader)
        return false;
    // A PMSF has no chain-element road.
    if (!info.basic_info.support_bitasm) {
        MSG_INTERNAL_ERROR::report("info.basic_info.support_bitasm", "PGMTCL", "pgm/pgmtcl/pgmtcl_file_parser_pmsf",
                                   __LINE__);
        return false;
    }
    PGMTCL_FILE_INFO_GROUPS groups;
    get_pmsf_error(groups, reader.get());
    get_general_settings(groups, reader.get());
    get_security_settings(groups, reader.get());
    report.emplace_back("", std::move(groups));
    return true;
}

void PGMTCL_FILE_PARSER_PMSF::get_pmsf_error(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    pgmtcl_sof_error_group(groups, reader, "PMSF");
}

void PGMTCL_FILE_PARSER_PMSF::get_general_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    PGMTCL_FILE_INFO_KEYS keys;
    pgmtcl_sof_device_keys(keys, reader);
    // Passes the parser itself along so that the shared helper can use its value-to-text methods.
    pgmtcl_sof_region_keys(reader->get_second_options(), keys, *this);
    if (!keys.empty())
        groups.emplace_back("General", std::move(keys));
}

void PGMTCL_FILE_PARSER_PMSF::get_security_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    const BITASM_SOF_DEVICE_INFO* info = reader->get_device_info();
    const PB::OPTIONS* options = reader->get_second_options();
    // Without device info or second options the whole "Security" group is left out. Past this
    // point it is appended even if no key was added, unlike "General", which is dropped when
    // empty.
    if (info == nullptr || options == nullptr)
        return;
    // Protobuf getters return a default message for a field that is not set, so both references
    // are valid even when the options hold no device.
    const PB::OPTIONS_DEVICE& d = options->device();
    const PB::OPTIONS_SDM& s = d.sdm();
    PGMTCL_FILE_INFO_KEYS keys;
    pgmtcl_sof_authentication_keys(info, d, keys, *this, "pgm/pgmtcl/pgmtcl_file_parser_pmsf", __LINE__);
    if (options->has_device()) {
        // An unset field counts as not encrypted and is reported as "FALSE". The key location,
        // update ratio and scrambling keys are listed only when encryption is on.
        const bool encrypted = s.has_bitstream_encryption() && s.bitstream_encryption();
        keys.emplace_back("Enable configuration bitstream encryption", bool_to_string(encrypted));
        if (encrypted) {
            keys.emplace_back("Encryption key storage location",
                              rbf_enum_name(PB::OPTIONS_SDM_KEY_SELECT_descriptor(), s.key_select()));
            keys.emplace_back("Encryption update ratio", uint_to_string(unsigned(s.encryption_update_ratio())));
            keys.emplace_back("Enable scrambling", bool_to_string(s.scrambling()));
        }
    }
    groups.emplace_back("Security", std::move(keys));
}
