// The reader of flash images (raw programming data), reached only through PGMTCL_FILE_PARSER.
#pragma once

#include "pgmtcl_file_parser_rbf.h"

#pragma GCC visibility push(hidden)

class PGMTCL_FILE_PARSER_RPD : public PGMTCL_FILE_PARSER_RBF {
public:
    PGMTCL_FILE_PARSER_RPD(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER_RBF::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;

protected:
    unsigned m_image_multiplier; // flash-image size unit multiplier, 0 until classified
    unsigned m_rpd_family_code;  // DEV_FAMILY_ENUM code of the image's device
};

#pragma GCC visibility pop
