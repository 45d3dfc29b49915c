// The extension's process-wide manager and the one programmer it owns.
#include "pgmtcl_mgr.h"
#include "pgmtcl_device.h"
// --- File parsers
#include "pgmtcl_file_parser_ccert.h"
#include "pgmtcl_file_parser_pmsf.h"
#include "pgmtcl_file_parser_pof.h"
#include "pgmtcl_file_parser_rpd.h"
#include "pgmtcl_file_parser_sof.h"
#include "pgmtcl_file_parser_zky.h"
// --- End of file parsers

#include "pgme_engine.h"

PGMTCL_MGR::PGMTCL_MGR() : m_programmer(new PGME_PROGRAMMER()) {}

PGMTCL_MGR::~PGMTCL_MGR()
{
    delete m_programmer;
}

PGMTCL_MGR& PGMTCL_MGR::get_manager()
{
    static PGMTCL_MGR manager;
    return manager;
}

PGMTCL_DEVICE* PGMTCL_MGR::get_device(Tcl_Interp* interp)
{
    return new PGMTCL_DEVICE(m_programmer, interp);
}

// --- File parsers
namespace {

template <typename PARSER>
PGMTCL_FILE_PARSER* make_parser(FIO_PATH path, Tcl_Interp* interp)
{
    return new PARSER(std::move(path), interp);
}

struct PARSER_KIND {
    FIO_EXTENSION_TYPE type;
    PGMTCL_FILE_PARSER* (*make)(FIO_PATH, Tcl_Interp*);
};

// The file kinds that have a reader, in the order they are tried.
const PARSER_KIND PARSER_KINDS[] = {
    {FIO_EXTENSION_TYPE_SOF, make_parser<PGMTCL_FILE_PARSER_SOF>},
    {FIO_EXTENSION_TYPE_PMSF, make_parser<PGMTCL_FILE_PARSER_PMSF>},
    {FIO_EXTENSION_TYPE_RBF, make_parser<PGMTCL_FILE_PARSER_RBF>},
    {FIO_EXTENSION_TYPE_RPD, make_parser<PGMTCL_FILE_PARSER_RPD>},
    {FIO_EXTENSION_TYPE_JIC, make_parser<PGMTCL_FILE_PARSER_JIC>},
    {FIO_EXTENSION_TYPE_POF, make_parser<PGMTCL_FILE_PARSER_POF>},
    {FIO_EXTENSION_TYPE_CCERT, make_parser<PGMTCL_FILE_PARSER_CCERT>},
    {FIO_EXTENSION_TYPE_ZKY, make_parser<PGMTCL_FILE_PARSER_ZKY>},
};

} // namespace

PGMTCL_FILE_PARSER* PGMTCL_MGR::get_file_parser(FIO_PATH path, Tcl_Interp* interp)
{
    if (!FIO_FILE_SYSTEM::exists(path.fullpath()))
        return nullptr;
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(path.extension());
    for (const PARSER_KIND& kind : PARSER_KINDS)
        if (kind.type == type)
            return kind.make(std::move(path), interp);
    return nullptr;
}

std::list<unsigned short> PGMTCL_MGR::get_supported_file_ext()
{
    std::list<unsigned short> codes;
    for (const PARSER_KIND& kind : PARSER_KINDS)
        codes.push_back(static_cast<unsigned short>(kind.type));
    return codes;
}

bool PGMTCL_MGR::get_flash_image_info(const std::string& path, unsigned char* image, unsigned size,
                                      PGMTCL_FILE_INFO_REPORT& report, Tcl_Interp* interp)
{
    PGMTCL_FILE_PARSER_RPD reader{FIO_PATH(path), interp};
    return reader.read_rpd_info(path, report, image, size);
}
// --- End of file parsers
