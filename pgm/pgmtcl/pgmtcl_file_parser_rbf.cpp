#include "pgmtcl_file_parser_rbf.h"

#include "sup_msg.h"

PGMTCL_FILE_PARSER_RBF::PGMTCL_FILE_PARSER_RBF(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER(std::move(path), interp), m_family_code(78), m_version(1.0f)
{
}

bool PGMTCL_FILE_PARSER_RBF::get_file_info(PGMTCL_FILE_INFO_REPORT&)
{
    MSG_INTERNAL_ERROR::report("PGMTCL_FILE_PARSER_RBF cannot read files yet", "PGMTCL", "pgm/pgmtcl/pgmtcl_file_parser_rbf", __LINE__);
    return false;
}
