// The compact-certificate reader.
#include "pgmtcl_file_parser_ccert.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "bitasm_mgr.h"
#include "pgm_common.h"
#include "pgmio_compact_cert_reader.h"

#include <memory>

// Reports a compact certificate as one untitled section with a single "General" group, filled from
// the file's bytes only after the path, the size and the certificate itself have been accepted.
PGMTCL_FILE_PARSER_CCERT::PGMTCL_FILE_PARSER_CCERT(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER(std::move(path), interp)
{
}

bool PGMTCL_FILE_PARSER_CCERT::get_file_info(PGMTCL_FILE_INFO_REPORT& report)
{
    const std::string& path = m_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(path), m_interp);
        return false;
    }
    unsigned size = 0;
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    if (!bytes || size == 0) {
        PGMTCL_UTIL::post_message(
            MSG_PGMTCL::E::CORRUPTED_FILE(path, "corrupted", "The file is empty or cannot be opened."), m_interp);
        return false;
    }
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    BITASM_MGR::analyze_ccert_signature(bytes.get(), size, chains);
    // The certificate's own keys go in first and the signature keys after them, in one list.
    // Nothing reaches `report` before both are read, so a failure leaves the caller's report as it
    // was.
    PGMTCL_FILE_INFO_KEYS keys;
    if (!PGMIO_COMPACT_CERT_READER::read_compact_cert(bytes.get(), size, keys))
        return false;
    read_signature_chain(std::move(chains), keys);
    report.emplace_back("", PGMTCL_FILE_INFO_GROUPS{{"General", std::move(keys)}});
    return true;
}
