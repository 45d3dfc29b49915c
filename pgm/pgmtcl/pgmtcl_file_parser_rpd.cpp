#include "pgmtcl_file_parser_rpd.h"

#include "sup_msg.h"

PGMTCL_FILE_PARSER_RPD::PGMTCL_FILE_PARSER_RPD(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER_RBF(std::move(path), interp), m_image_multiplier(0), m_rpd_family_code(78)
{
}

bool PGMTCL_FILE_PARSER_RPD::get_file_info(PGMTCL_FILE_INFO_REPORT&)
{
    MSG_INTERNAL_ERROR::report("PGMTCL_FILE_PARSER_RPD cannot read files yet", "PGMTCL", "pgm/pgmtcl/pgmtcl_file_parser_rpd", __LINE__);
    return false;
}
