#include "pgmtcl_mgr.h"
#include "pgmtcl_device.h"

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
