// The reader of authentication key files, reached only through PGMTCL_FILE_PARSER.
#pragma once

#include "pgmtcl_file_parser.h"

#pragma GCC visibility push(hidden)

class PGMTCL_FILE_PARSER_ZKY : public PGMTCL_FILE_PARSER {
public:
    PGMTCL_FILE_PARSER_ZKY(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;
};

#pragma GCC visibility pop
