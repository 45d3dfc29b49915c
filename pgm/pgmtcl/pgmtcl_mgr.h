// The extension's process-wide manager: it owns the one programmer that all
// device objects of the process share and hands out device objects.
#pragma once

#include "pgmtcl_file_parser.h"
#include "sup_fio.h"

#include <tcl.h>

#include <list>

class PGME_PROGRAMMER;
class PGMTCL_DEVICE;
class PGMTCL_FILE_PARSER;

class PGMTCL_MGR {
public:
    PGMTCL_MGR();
    ~PGMTCL_MGR();
    PGMTCL_MGR(const PGMTCL_MGR&) = delete;
    PGMTCL_MGR& operator=(const PGMTCL_MGR&) = delete;

    // The manager, made on first call and destroyed at process exit.
    static PGMTCL_MGR& get_manager();
    // A new device object on the shared programmer whose messages go to
    // `interp` (may be null); the caller owns it.
    PGMTCL_DEVICE* get_device(Tcl_Interp* interp);

    // --- File parsers (they use nothing of the manager)
    // A new reader of the file at `path` whose messages go to `interp` (may
    // be null), or null, without a message, when no file is there or its
    // extension is of no kind that has a reader. The caller owns it.
    static PGMTCL_FILE_PARSER* get_file_parser(FIO_PATH path, Tcl_Interp* interp);
    // The file-type codes that get_file_parser has readers for, in the order
    // it tries them.
    static std::list<unsigned short> get_supported_file_ext();
    // What a flash image (the contents of an .rpd file) already in memory
    // holds, appended to `report` as the reader of such a file appends it;
    // `path` only names the image in the messages, which go to `interp`
    // (may be null). A bit-reversed image is mirrored in place. False,
    // after posting why, when the image cannot be inspected.
    static bool get_flash_image_info(const std::string& path, unsigned char* image, unsigned size,
                                     PGMTCL_FILE_INFO_REPORT& report, Tcl_Interp* interp);
    // --- End of file parsers

private:
    PGME_PROGRAMMER* m_programmer;
};
