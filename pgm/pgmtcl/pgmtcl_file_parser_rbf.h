// The reader of raw binary bitstreams, reached only through PGMTCL_FILE_PARSER.
#pragma once

#include "pgmtcl_file_parser.h"

#include <map>
#include <string>

#pragma GCC visibility push(hidden)

class PGMTCL_FILE_PARSER_RBF : public PGMTCL_FILE_PARSER {
public:
    PGMTCL_FILE_PARSER_RBF(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;

protected:
    unsigned m_family_code;      // DEV_FAMILY_ENUM code of the bitstream's device
    float m_version;             // device-format version
    std::map<std::string, unsigned> m_section_offsets; // section name -> byte offset
};

#pragma GCC visibility pop
