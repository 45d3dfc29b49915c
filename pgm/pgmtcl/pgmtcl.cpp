#include "pgmtcl.h"
#include "pgmtcl_tcl_args_auto.h"

#include "sup_gen.h"
#include "sup_msg.h"

// The suite's general library answers whether the process is its GUI host;
// until that library offers the answer, the extension is never unloaded at exit.
bool gen_get_is_qt() __attribute__((weak));

namespace {

const char* const MODULE = "PGMTCL";
const char* const PACKAGE_VERSION = "1.0";

// The command handlers' shared start: parse the arguments and stop at an
// error or after the help was shown.
typedef int (*PGMTCL_PARSE)(ZTCL_ARGS* args, bool* help, int argc, const char** argv);

int not_available_yet(PGMTCL_PARSE parse, const char* command, Tcl_Interp* interp, int argc, const char** argv)
{
    ZTCL_ARGS args;
    bool help = false;
    int result = parse(&args, &help, argc, argv);
    if (result != TCL_OK || help)
        return result;
    ztcl_error_msg_impl(interp, "%s: not available yet", command);
    return TCL_ERROR;
}

} // namespace

const ZTCL_CALLBACK pgmtcl_pgmtcl_tcl_callbacks[] = {
    {pgmtcl_start_pct, "pgmtcl_start_pct", 0},
    {pgmtcl_end_pct, "pgmtcl_end_pct", 0},
    {pgmtcl_send_command, "pgmtcl_send_command", 0},
    {nullptr, nullptr, 0},
};

int pgmtcl_start_pct(ClientData, Tcl_Interp* interp, int argc, const char** argv)
{
    return not_available_yet(pgmtcl_init_start_pct, "pgmtcl_start_pct", interp, argc, argv);
}

int pgmtcl_end_pct(ClientData, Tcl_Interp* interp, int argc, const char** argv)
{
    return not_available_yet(pgmtcl_init_end_pct, "pgmtcl_end_pct", interp, argc, argv);
}

int pgmtcl_send_command(ClientData, Tcl_Interp* interp, int argc, const char** argv)
{
    return not_available_yet(pgmtcl_init_send_command, "pgmtcl_send_command", interp, argc, argv);
}

int pgmtcl_pgmtcl_register_tcl()
{
    ztcl_begin_package_setup(PGMTCL_AUTO_LONG_PKG_PGMTCL, PACKAGE_VERSION, nullptr, nullptr, false);
    ztcl_register_callbacks(pgmtcl_pgmtcl_tcl_callbacks);
    ztcl_end_package_setup();
    Tcl_Interp* interp = ztcl_get_interpreter();
    if (interp == nullptr) {
        MSG_INTERNAL_ERROR::report("A Tcl interpreter must exist before registering ::borvane::pgmtcl!", MODULE,
                                   __FILE__, __LINE__);
        return TCL_ERROR;
    }
    return Tcl_PkgProvideEx(interp, PGMTCL_AUTO_LONG_PKG_PGMTCL, PACKAGE_VERSION, nullptr);
}

int pgmtcl_pgmtcl_unregister_tcl()
{
    Tcl_Interp* interp = ztcl_get_interpreter();
    if (interp == nullptr) {
        MSG_INTERNAL_ERROR::report("A Tcl interpreter must exist before unregistering ::borvane::pgmtcl!", MODULE,
                                   __FILE__, __LINE__);
        return TCL_ERROR;
    }
    ztcl_begin_package_setup(PGMTCL_AUTO_LONG_PKG_PGMTCL, PACKAGE_VERSION, "pgm_tclapi", "pgmtcl_pgmtcl", true);
    ztcl_unregister_package(interp);
    return ztcl_end_package_setup();
}

// Tcl hands over the interpreter that loads or unloads the package; the
// binding library works on its current interpreter, so it is told first.
// A failed registration is Tcl's failed load: the commands it made are taken
// back, since Tcl will not unload a package that never loaded.
int Pgmtcl_Init(Tcl_Interp* interp)
{
    if (interp != nullptr)
        ztcl_set_interpreter(interp);
    int result = pgmtcl_pgmtcl_register_tcl();
    if (result != TCL_OK && ztcl_get_interpreter() != nullptr)
        pgmtcl_pgmtcl_unregister_tcl();
    return result;
}

int Pgmtcl_Unload(Tcl_Interp* interp, int)
{
    if (interp != nullptr)
        ztcl_set_interpreter(interp);
    return pgmtcl_pgmtcl_unregister_tcl();
}

// Not inlined: the binding library tells a linked library from a loaded one by
// the exported name of the function that asks.
__attribute__((noinline)) PGMTCL_AUTO_PGMTCL_TCL_INIT::PGMTCL_AUTO_PGMTCL_TCL_INIT()
{
    // While Tcl's `load` opens the library it must not be registered as
    // static: Tcl calls Pgmtcl_Init itself (and holds its package lock).
    if (!ztcl_is_dynamically_loading())
        Tcl_StaticPackage(nullptr, "Pgmtcl", Pgmtcl_Init, nullptr);
}

PGMTCL_AUTO_PGMTCL_TCL_INIT::~PGMTCL_AUTO_PGMTCL_TCL_INIT()
{
    if (gen_get_is_qt != nullptr && gen_get_is_qt())
        Pgmtcl_Unload(nullptr, 0);
}

static PGMTCL_AUTO_PGMTCL_TCL_INIT pgmtcl_auto_pgmtcl_tcl_init;
