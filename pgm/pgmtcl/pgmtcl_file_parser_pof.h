// The reader of programmer object files, reached only through PGMTCL_FILE_PARSER.
#pragma once

#include "pgmtcl_file_parser_jic.h"

#pragma GCC visibility push(hidden)

class PGMTCL_FILE_PARSER_POF : public PGMTCL_FILE_PARSER_JIC {
public:
    PGMTCL_FILE_PARSER_POF(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER_JIC::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;
};

#pragma GCC visibility pop
