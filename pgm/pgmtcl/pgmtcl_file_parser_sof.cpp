#include "pgmtcl_file_parser_sof.h"

#include "sup_msg.h"

PGMTCL_FILE_PARSER_SOF::PGMTCL_FILE_PARSER_SOF(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER(std::move(path), interp), m_version(1.0f)
{
}

bool PGMTCL_FILE_PARSER_SOF::get_file_info(PGMTCL_FILE_INFO_REPORT&)
{
    MSG_INTERNAL_ERROR::report("PGMTCL_FILE_PARSER_SOF cannot read files yet", "PGMTCL", "pgm/pgmtcl/pgmtcl_file_parser_sof", __LINE__);
    return false;
}
