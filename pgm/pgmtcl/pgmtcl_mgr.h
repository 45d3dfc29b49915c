// The extension's process-wide manager: it owns the one programmer that all
// device objects of the process share and hands out device objects.
#pragma once

#include <tcl.h>

class PGME_PROGRAMMER;
class PGMTCL_DEVICE;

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

private:
    PGME_PROGRAMMER* m_programmer;
};
