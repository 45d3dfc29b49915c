// The reader of SOF files (FPGA configuration designs), reached only through
// PGMTCL_FILE_PARSER. The suite's SOF reader (bitasm_sof.h) gives the
// device information and the design options; files it leaves to the chain
// element give a short General group.
#pragma once

#include "pgmtcl_file_parser.h"

#include "bitasm_sof.h"

namespace PB {
class OPTIONS_DEVICE;
}

#include <memory>
#include <string>
#include <vector>

#pragma GCC visibility push(hidden)

// A reader that is deleted with its holder.
typedef std::unique_ptr<IBITASM_SOF_READER, void (*)(IBITASM_SOF_READER*)> PGMTCL_SOF_READER;

// The suite's reader of the SOF or PMSF container at `path`, filling
// `info`; null after posting CORRUPTED_FILE (with the reader's error state
// and detail) to `interp` when the file cannot be read.
PGMTCL_SOF_READER pgmtcl_open_sof_reader(const std::string& path, BITASM_SOF_DEVICE_INFO& info, Tcl_Interp* interp);
// The group "Error" when the device information holds an error detail;
// `kind` names the file kind in its text ("The SOF file is ...").
void pgmtcl_sof_error_group(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader, const char* kind);
// "Device name" and "Software version" of the device information, if any.
void pgmtcl_sof_device_keys(PGMTCL_FILE_INFO_KEYS& keys, IBITASM_SOF_READER* reader);

// Tile-state names by state: 0 "USED", 1 "UNUSED".
extern const std::vector<std::string> SECTOR_MORVA_STATE;

// Adds "Owner root key hash" for the design key file `block` (at least one
// byte): the file is written to a private temporary file, its fuse
// information read back and the file removed on every path. "NA" when there
// is no whole fuse information; a temporary file that cannot be made is
// also reported as an internal error from `source_file` at `line`.
void pgmtcl_owner_root_key_hash(const std::vector<unsigned char>& block, PGMTCL_FILE_INFO_KEYS& keys,
                                const char* source_file, int line);

// "Enable configuration bitstream authentication" from the design key
// block of `info` and, when there is one, its owner root key hash and
// "Enable multi-authority" from `device`; internal errors name
// `source_file` and `line`.
void pgmtcl_sof_authentication_keys(const BITASM_SOF_DEVICE_INFO* info, const PB::OPTIONS_DEVICE& device,
                                    PGMTCL_FILE_INFO_KEYS& keys, PGMTCL_FILE_PARSER& parser, const char* source_file,
                                    int line);

// The keys "POF<i> region ID" and "POF<i> hash" of every region of
// `options` when its device part enables partial reconfiguration.
void pgmtcl_sof_region_keys(const PB::OPTIONS* options, PGMTCL_FILE_INFO_KEYS& keys, PGMTCL_FILE_PARSER& parser);

class PGMTCL_FILE_PARSER_SOF : public PGMTCL_FILE_PARSER {
public:
    PGMTCL_FILE_PARSER_SOF(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;

    // The groups, in report order; each appends at most one group.
    void get_sof_error(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_general_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_configuration_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_configuration_pin_options(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_power_management_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_error_detection_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_cvp_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_partial_reconfig_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_security_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_anti_tamper_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_temperature_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_attestation_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_security_options(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_tiles_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);

protected:
    // The General group of a file the chain element reads.
    bool get_chain_element_info(PGMTCL_FILE_INFO_REPORT& report);
    bool version_1_5() const { return m_version >= 1.5f; }

    // Steers the keys of newer devices; the device database may replace it.
    float m_version;
};

#pragma GCC visibility pop
