// The authentication-key-file reader.
#include "pgmtcl_file_parser_zky.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "bitasm_mgr.h"

PGMTCL_FILE_PARSER_ZKY::PGMTCL_FILE_PARSER_ZKY(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER(std::move(path), interp)
{
}

bool PGMTCL_FILE_PARSER_ZKY::get_file_info(PGMTCL_FILE_INFO_REPORT& report)
{
    const std::string& path = m_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(path), m_interp);
        return false;
    }
    // A key file the analyser cannot read gives the keys of an empty chain.
    BITASM_SIGNATURE_CHAIN_INFO chain;
    BITASM_MGR::analyze_keychain(path, chain);
    PGMTCL_FILE_INFO_KEYS keys;
    read_signature_chain({chain}, keys);
    report.emplace_back("", PGMTCL_FILE_INFO_GROUPS{{"General", std::move(keys)}});
    return true;
}
