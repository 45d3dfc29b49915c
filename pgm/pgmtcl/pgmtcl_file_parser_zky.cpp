#include "pgmtcl_file_parser_zky.h"

#include "sup_msg.h"

PGMTCL_FILE_PARSER_ZKY::PGMTCL_FILE_PARSER_ZKY(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER(std::move(path), interp)
{
}

bool PGMTCL_FILE_PARSER_ZKY::get_file_info(PGMTCL_FILE_INFO_REPORT&)
{
    MSG_INTERNAL_ERROR::report("PGMTCL_FILE_PARSER_ZKY cannot read files yet", "PGMTCL", "pgm/pgmtcl/pgmtcl_file_parser_zky", __LINE__);
    return false;
}
