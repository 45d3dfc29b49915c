#include "pgmtcl_file_parser_pof.h"

#include "sup_msg.h"

PGMTCL_FILE_PARSER_POF::PGMTCL_FILE_PARSER_POF(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER_JIC(std::move(path), interp)
{
}

bool PGMTCL_FILE_PARSER_POF::get_file_info(PGMTCL_FILE_INFO_REPORT&)
{
    MSG_INTERNAL_ERROR::report("PGMTCL_FILE_PARSER_POF cannot read files yet", "PGMTCL", "pgm/pgmtcl/pgmtcl_file_parser_pof", __LINE__);
    return false;
}
