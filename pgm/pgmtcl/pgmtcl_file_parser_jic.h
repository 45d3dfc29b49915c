// The reader of JTAG indirect-configuration files, reached only through PGMTCL_FILE_PARSER.
#pragma once

#include "pgmtcl_file_parser_rpd.h"

#pragma GCC visibility push(hidden)

class PGMTCL_FILE_PARSER_JIC : public PGMTCL_FILE_PARSER_RPD {
public:
    PGMTCL_FILE_PARSER_JIC(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER_RPD::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;
};

#pragma GCC visibility pop
