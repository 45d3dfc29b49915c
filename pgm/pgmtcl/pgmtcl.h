// The Tcl package ::borvane::pgmtcl 1.0 and its three commands. Tcl finds
// Pgmtcl_Init and Pgmtcl_Unload by the package's static name "Pgmtcl".
#pragma once

#include "sup_tclbind.h"

#include <tcl.h>

extern "C" {
// Registers the package and its commands in `interp`; answers the result.
int Pgmtcl_Init(Tcl_Interp* interp);
// Removes them from `interp` again (Tcl's unload procedure); answers the result.
int Pgmtcl_Unload(Tcl_Interp* interp, int flags);
// Register in, or remove from, the binding library's current interpreter.
int pgmtcl_pgmtcl_register_tcl();
int pgmtcl_pgmtcl_unregister_tcl();
}

// Made once when the library is loaded: registers the package for static
// linking when the library is linked into the program rather than loaded by
// Tcl, and unloads it at exit inside the suite's GUI host.
class PGMTCL_AUTO_PGMTCL_TCL_INIT {
public:
    PGMTCL_AUTO_PGMTCL_TCL_INIT();
    ~PGMTCL_AUTO_PGMTCL_TCL_INIT();
    PGMTCL_AUTO_PGMTCL_TCL_INIT(const PGMTCL_AUTO_PGMTCL_TCL_INIT&) = delete;
    PGMTCL_AUTO_PGMTCL_TCL_INIT& operator=(const PGMTCL_AUTO_PGMTCL_TCL_INIT&) = delete;
};

#pragma GCC visibility push(hidden)

// The command table, ended by an all-null row.
extern const ZTCL_CALLBACK pgmtcl_pgmtcl_tcl_callbacks[];

int pgmtcl_start_pct(ClientData client_data, Tcl_Interp* interp, int argc, const char** argv);
int pgmtcl_end_pct(ClientData client_data, Tcl_Interp* interp, int argc, const char** argv);
int pgmtcl_send_command(ClientData client_data, Tcl_Interp* interp, int argc, const char** argv);

#pragma GCC visibility pop
