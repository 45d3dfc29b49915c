#include "pgmtcl_file_parser_jic.h"

#include "sup_msg.h"

PGMTCL_FILE_PARSER_JIC::PGMTCL_FILE_PARSER_JIC(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER_RPD(std::move(path), interp)
{
}

bool PGMTCL_FILE_PARSER_JIC::get_file_info(PGMTCL_FILE_INFO_REPORT&)
{
    MSG_INTERNAL_ERROR::report("PGMTCL_FILE_PARSER_JIC cannot read files yet", "PGMTCL", "pgm/pgmtcl/pgmtcl_file_parser_jic", __LINE__);
    return false;
}
