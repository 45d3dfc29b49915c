// The reader of PMSF files (partial-reconfiguration mask settings), reached
// only through PGMTCL_FILE_PARSER. A PMSF is read like a SOF
// (pgmtcl_file_parser_sof.h) but only its second options count.
#pragma once

#include "pgmtcl_file_parser.h"

#include "bitasm_sof.h"

#pragma GCC visibility push(hidden)

class PGMTCL_FILE_PARSER_PMSF : public PGMTCL_FILE_PARSER {
public:
    PGMTCL_FILE_PARSER_PMSF(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;

    void get_pmsf_error(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_general_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
    void get_security_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader);
};

#pragma GCC visibility pop
