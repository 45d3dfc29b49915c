// The reader of SOF files (FPGA configuration designs), reached only through PGMTCL_FILE_PARSER.
#pragma once

#include "pgmtcl_file_parser.h"

#pragma GCC visibility push(hidden)

class PGMTCL_FILE_PARSER_SOF : public PGMTCL_FILE_PARSER {
public:
    PGMTCL_FILE_PARSER_SOF(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;

protected:
    // Steers the keys of newer devices; the device database may replace it.
    float m_version;
};

#pragma GCC visibility pop
