// The SOF reader's security groups.
#include "pgmtcl_file_parser_sof.h"
#include "pgmtcl_file_parser_rbf_bytes.h"

#include "pgm_options.pb.h"

namespace {

// Builds the groups on authentication and encryption, tamper response, attestation and fuse
// settings. Each method reads the device options through this helper, which supplies protobuf's
// default instance when there are none, so that only field presence needs testing. Some keys
// depend on the parser's format version, which get_file_info settles before it calls these
// methods; called earlier, they would work with the starting version. Apart from the Security
// group, which is always added, a group is left out when its settings are missing.
const PB::OPTIONS_DEVICE& device_of(const PB::OPTIONS* options)
{
    return options ? options->device() : PB::OPTIONS_DEVICE::default_instance();
}

} // namespace

// The presence of the design key block alone decides whether authentication is shown as enabled.
// Without a block neither the hash nor the multi-authority key follows.
void pgmtcl_sof_authentication_keys(const BITASM_SOF_DEVICE_INFO* info, const PB::OPTIONS_DEVICE& device,
                                    PGMTCL_FILE_INFO_KEYS& keys, PGMTCL_FILE_PARSER& parser, const char* source_file,
                                    int line)
{
    const std::vector<unsigned char>* block = nullptr;
    if (info != nullptr) {
        // The pointer refers into the map of info, so no copy of the block is made; it stays valid
        // while info is unchanged.
        const auto found = info->features.blocks.find("device_design_zky");
        if (found != info->features.blocks.end())
            block = &found->second;
    }
    keys.emplace_back("Enable configuration bitstream authentication", parser.bool_to_string(block != nullptr));
    if (block == nullptr)
        return;
    // An empty block still counts as authentication enabled but gives no hash key, since the hash
    // function expects at least one byte.
    if (!block->empty())
        pgmtcl_owner_root_key_hash(*block, keys, source_file, line);
    keys.emplace_back("Enable multi-authority", parser.bool_to_string(device.multi_authority()));
}

// The authentication keys come first, then encryption with its details, then the keys of newer
// formats. The file name and line passed on are the source position that an internal error
// reports.
void PGMTCL_FILE_PARSER_SOF::get_security_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    const BITASM_SOF_DEVICE_INFO* info = reader->get_device_info();
    const PB::OPTIONS_DEVICE& d = device_of(reader->get_options());
    const PB::OPTIONS_SDM& s = d.sdm();
    PGMTCL_FILE_INFO_KEYS keys;
    pgmtcl_sof_authentication_keys(info, d, keys, *this, "pgm/pgmtcl/pgmtcl_file_parser_sof", __LINE__);
    const bool encrypted = s.has_bitstream_encryption() && s.bitstream_encryption();
    keys.emplace_back("Enable configuration bitstream encryption", bool_to_string(encrypted));
    // Key storage, ratio and scrambling are shown only for an encrypted bitstream.
    if (encrypted) {
        keys.emplace_back("Encryption key storage location",
                          rbf_enum_name(PB::OPTIONS_SDM_KEY_SELECT_descriptor(), s.key_select()));
        // Only formats below 1.5 show the ratio. A stored 0 reads "DISABLED", and 31 reads "31:1".
        if (!version_1_5() && s.has_encryption_update_ratio())
            keys.emplace_back("Encryption update ratio", s.encryption_update_ratio() == 0
                                                             ? std::string("DISABLED")
                                                             : format_text("%d:1", s.encryption_update_ratio()));
        keys.emplace_back("Enable scrambling", bool_to_string(s.scrambling()));
    }
    // These keys do not depend on encryption, only on the version and on the field being set.
    if (version_1_5()) {
        if (s.has_ownership_transfer_mode())
            keys.emplace_back("Ownership Transfer Mode", bool_to_string(s.ownership_transfer_mode()));
        if (s.has_spdm_secure_message_routing())
            keys.emplace_back("SPDM Secure Message Routing", bool_to_string(s.spdm_secure_message_routing()));
    }
    groups.emplace_back("Security", std::move(keys));
}

// Without a response level there is no group. A level of 0 gives a group with just the response
// key, even if detection fields are set.
void PGMTCL_FILE_PARSER_SOF::get_anti_tamper_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    const PB::OPTIONS_DEVICE& d = device_of(reader->get_options());
    if (!d.has_anti_tamper() || !d.anti_tamper().has_response_level())
        return;
    const PB::OPTIONS_ANTI_TAMPER& a = d.anti_tamper();
    PGMTCL_FILE_INFO_KEYS keys;
    keys.emplace_back("Anti-tamper response",
                      rbf_enum_name(PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_descriptor(), a.response_level()));
    if (a.response_level() != 0) {
        // Temperatures carry the code-page-437 degree sign 0xF8 and "c".
        const char* degrees = "\xF8" "c";
        // Adds a flag only when the options set it, so an explicit false is shown and an unset
        // field is not. The value is read in either case, which is harmless because protobuf
        // returns the default for an unset field.
        auto flag = [&](bool present, const char* key, bool value) {
            if (present)
                keys.emplace_back(key, bool_to_string(value));
        };
        flag(a.has_fpga_tamper_detection(), "Enable FPGA tamper detection", a.fpga_tamper_detection());
        flag(a.has_fpga_tamper_self_kill(), "Enable FPGA tamper device self-kill", a.fpga_tamper_self_kill());
        flag(a.has_frequency_tamper_detection(), "Enable frequency tamper detection", a.frequency_tamper_detection());
        flag(a.has_frequency_tamper_self_kill(), "Enable frequency tamper device self-kill",
             a.frequency_tamper_self_kill());
        // The doubled percent sign prints one, so a range of 5 reads "+/-5%".
        if (a.has_frequency_tamper_range())
            keys.emplace_back("Frequency tamper detection range", format_text("+/-%d%%", a.frequency_tamper_range()));
        flag(a.has_temperature_tamper_detection(), "Enable temperature tamper detection",
             a.temperature_tamper_detection());
        flag(a.has_temperature_tamper_self_kill(), "Enable temperature tamper device self-kill",
             a.temperature_tamper_self_kill());
        // An upper bound of 85 prints as 85, the byte 0xF8 and "c". The literal for the sign is
        // split because c is a hex digit and would otherwise join the escape.
        if (a.has_temperature_tamper_upper_bound())
            keys.emplace_back("Temperature tamper upper bound",
                              format_text("%d%s", a.temperature_tamper_upper_bound(), degrees));
        if (a.has_temperature_tamper_lower_bound())
            keys.emplace_back("Temperature tamper lower bound",
                              format_text("%d%s", a.temperature_tamper_lower_bound(), degrees));
        flag(a.has_vccl_voltage_tamper_detection(), "Enable VCCL voltage tamper detection",
             a.vccl_voltage_tamper_detection());
        flag(a.has_vccl_sdm_voltage_tamper_detection(), "Enable VCCL SDM voltage tamper detection",
             a.vccl_sdm_voltage_tamper_detection());
        flag(a.has_vccl_hps_voltage_tamper_detection(), "Enable VCCL HPS voltage tamper detection",
             a.vccl_hps_voltage_tamper_detection());
        flag(a.has_voltage_tamper_self_kill(), "Enable voltage tamper device self-kill", a.voltage_tamper_self_kill());
        if (a.has_voltage_tamper_trigger())
            keys.emplace_back("Voltage tamper detection trigger", format_text("%d%%", a.voltage_tamper_trigger()));
    }
    groups.emplace_back("Anti-Tamper", std::move(keys));
}

// The family code name must match exactly. As it can equal only one of the two names, the group
// holds at most one key; other families get no group.
void PGMTCL_FILE_PARSER_SOF::get_attestation_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    const BITASM_SOF_DEVICE_INFO* info = reader->get_device_info();
    if (info == nullptr)
        return;
    const PB::OPTIONS_DEVICE& d = device_of(reader->get_options());
    const std::string& family = info->basic_info.family_code_name;
    PGMTCL_FILE_INFO_KEYS keys;
    if (family == "goskin" && d.has_attestation_commands())
        keys.emplace_back("Enable Pelvra 10 attestation commands", bool_to_string(d.attestation_commands()));
    if (family == "ternava" && d.has_attestation() && d.attestation().has_crl_distribution_point())
        keys.emplace_back("CRL distribution point", d.attestation().crl_distribution_point());
    if (!keys.empty())
        groups.emplace_back("Attestation", std::move(keys));
}

// Lists the fuse settings from a table, so a new setting needs only a new row. The group is left
// out when the options have no fuse part or no row passes the checks.
void PGMTCL_FILE_PARSER_SOF::get_security_options(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    const PB::OPTIONS_DEVICE& d = device_of(reader->get_options());
    if (!d.has_fuse())
        return;
    const PB::OPTIONS_FUSE& f = d.fuse();
    struct FUSE_ROW {
        const char* key;
        // Separates an unset field from one set to its default, as the value alone cannot show the
        // difference.
        bool present;
        // The number of the enum value; its name is looked up only when the key is added.
        int value;
        int version; // 0 every version, 1 only 1.5 or later, -1 only below 1.5
    };
    // Row order is the order of the keys in the report. All rows are filled at once, including
    // those for unset fields, whose values are then ignored.
    const FUSE_ROW rows[] = {
        {"Disable JTAG", f.has_disable_jtag(), f.disable_jtag(), 0},
        {"Force SDM clock to internal oscillator", f.has_force_sdm_clock_internal_osc(),
         f.force_sdm_clock_internal_osc(), 0},
        {"Force encryption key update", f.has_force_encryption_key_update(), f.force_encryption_key_update(), -1},
        {"Use UDS Tavio PUF", f.has_use_uds_puf(), f.use_uds_puf(), 1},
        {"User UDS Tavio PUF", f.has_user_uds_puf(), f.user_uds_puf(), 1},
        {"Disable virtual eFuses", f.has_disable_virtual_efuses(), f.disable_virtual_efuses(), 0},
        {"Lock security eFuses", f.has_lock_security_efuses(), f.lock_security_efuses(), 0},
        {"Disable HPS debug", f.has_disable_hps_debug(), f.disable_hps_debug(), 0},
        {"Disable encryption key in eFuses", f.has_disable_key_in_efuses(), f.disable_key_in_efuses(), 0},
        {"Disable encryption key in BBRAM", f.has_disable_key_in_bbram(), f.disable_key_in_bbram(), 0},
        {"Disable Intrinsic ID PUF-wrapped encryption key in Quad SPI", f.has_disable_puf_wrapped_key_in_qspi(),
         f.disable_puf_wrapped_key_in_qspi(), 0},
    };
    PGMTCL_FILE_INFO_KEYS keys;
    for (const FUSE_ROW& row : rows) {
        // At version 1.0 the rows marked 1 are skipped and the row marked -1 is kept; at 1.5 it is
        // the other way round. That leaves at most nine keys below 1.5 and ten from 1.5 on.
        if ((row.version == 1 && !version_1_5()) || (row.version == -1 && version_1_5()) || !row.present)
            continue;
        keys.emplace_back(row.key, rbf_enum_name(PB::OPTIONS_FUSE_ENUM_VALUE_descriptor(), row.value));
    }
    if (!keys.empty())
        groups.emplace_back("Security Options", std::move(keys));
}
