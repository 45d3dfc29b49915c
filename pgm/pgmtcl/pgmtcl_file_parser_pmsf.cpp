#include "pgmtcl_file_parser_pmsf.h"

#include "sup_msg.h"

PGMTCL_FILE_PARSER_PMSF::PGMTCL_FILE_PARSER_PMSF(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER(std::move(path), interp)
{
}

bool PGMTCL_FILE_PARSER_PMSF::get_file_info(PGMTCL_FILE_INFO_REPORT&)
{
    MSG_INTERNAL_ERROR::report("PGMTCL_FILE_PARSER_PMSF cannot read files yet", "PGMTCL", "pgm/pgmtcl/pgmtcl_file_parser_pmsf", __LINE__);
    return false;
}
