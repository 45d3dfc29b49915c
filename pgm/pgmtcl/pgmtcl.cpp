// The Tcl package's registration, its three commands and its unload.
#include "pgmtcl.h"
#include "pgmtcl_device.h"
#include "pgmtcl_mgr.h"
#include "pgmtcl_tcl_args_auto.h"
#include "pgmtcl_util.h"

#include "pgm_common.h"

#include "sup_gen.h"
#include "sup_msg.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The suite's general library answers whether the process is its GUI host;
// until that library offers the answer, the extension is never unloaded at exit.
bool gen_get_is_qt() __attribute__((weak));

namespace {

const char* const MODULE = "PGMTCL";
const char* const PACKAGE_VERSION = "1.0";

// Each interpreter keeps one device object, made by its first command and
// deleted with the interpreter (or when the package is unloaded from it).
const char* const DEVICE_ASSOC_KEY = "::borvane::pgmtcl::device";

void delete_interp_device(ClientData data, Tcl_Interp*)
{
    delete static_cast<PGMTCL_DEVICE*>(data);
}

PGMTCL_DEVICE* interp_device(Tcl_Interp* interp)
{
    void* data = Tcl_GetAssocData(interp, DEVICE_ASSOC_KEY, nullptr);
    if (data != nullptr)
        return static_cast<PGMTCL_DEVICE*>(data);
    PGMTCL_DEVICE* device = PGMTCL_MGR::get_manager().get_device(interp);
    Tcl_SetAssocData(interp, DEVICE_ASSOC_KEY, delete_interp_device, device);
    return device;
}

// The errorCode words of the commands' own failures: an argument the
// command cannot use, and a device operation that failed without a message
// of its own.
const char* const ARGUMENT_ERROR = "ARGS";
const char* const OPERATION_FAILED = "FAILED";

// The answer of an argument parser; a refusal is an argument error.
int parsed(Tcl_Interp* interp, int result)
{
    if (result != TCL_OK)
        Tcl_SetErrorCode(interp, "PGMTCL", ARGUMENT_ERROR, static_cast<char*>(nullptr));
    return result;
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
    ZTCL_ARGS args;
    bool help = false;
    int result = parsed(interp, pgmtcl_init_start_pct(&args, &help, argc, argv));
    if (result != TCL_OK || help)
        return result;
    const char* cable = args.get_one_arg_option(PGMTCL_AUTO_ENUM_CABLE);
    bool given = false;
    unsigned index = args.get_uint_arg_option(PGMTCL_AUTO_ENUM_DEVICE_INDEX, &given);
    if (!given)
        index = 1;
    PGMTCL_DEVICE* device = interp_device(interp);
    if (!device->set_device_cable(std::string(cable != nullptr ? cable : "")))
        return TCL_ERROR;
    return device->set_device_index(index) ? TCL_OK : TCL_ERROR;
}

int pgmtcl_end_pct(ClientData, Tcl_Interp* interp, int argc, const char** argv)
{
    ZTCL_ARGS args;
    bool help = false;
    int result = parsed(interp, pgmtcl_init_end_pct(&args, &help, argc, argv));
    if (result != TCL_OK || help)
        return result;
    return interp_device(interp)->clear() ? TCL_OK : TCL_ERROR;
}

int pgmtcl_send_command(ClientData, Tcl_Interp* interp, int argc, const char** argv)
{
    ZTCL_ARGS args;
    bool help = false;
    int result = parsed(interp, pgmtcl_init_send_command(&args, &help, argc, argv));
    if (result != TCL_OK || help)
        return result;
    const char* code_option = args.get_one_arg_option(PGMTCL_AUTO_ENUM_CMD_CODE);
    const char* param_option = args.get_one_arg_option(PGMTCL_AUTO_ENUM_CMD_PARAM);
    const std::string code_text = code_option != nullptr ? code_option : "";
    const std::string param_text = param_option != nullptr ? param_option : "";
    if (code_text.empty()) {
        PGMTCL_UTIL::set_error(interp, ARGUMENT_ERROR, "Invalid cmd_code value. The value cannot be empty.");
        return TCL_ERROR;
    }
    bool ok = false;
    const unsigned code = PGM_COMMON::convert_string_to_dword(code_text, false, &ok, nullptr, false);
    // The mailbox header carries the command in its low 11 bits: a larger
    // code would reach the device as another command.
    constexpr unsigned MAILBOX_COMMAND_FIELD = 0x7FF;
    if (!ok || code > MAILBOX_COMMAND_FIELD) {
        PGMTCL_UTIL::set_error(interp, ARGUMENT_ERROR, "Invalid cmd_code value " + code_text + ".");
        return TCL_ERROR;
    }
    std::unique_ptr<unsigned[]> arguments;
    unsigned count = 0;
    if (!param_text.empty()) {
        arguments.reset(PGM_COMMON::convert_string_to_dword_array(param_text, count, &ok));
        if (!ok || arguments == nullptr || count == 0) {
            PGMTCL_UTIL::set_error(interp, ARGUMENT_ERROR, "Invalid cmd_param value " + param_text);
            return TCL_ERROR;
        }
    }
    PGMTCL_DEVICE* device = interp_device(interp);
    if (!device->init()) {
        PGMTCL_UTIL::set_error(interp, OPERATION_FAILED, "Operation failed.");
        device->terminate();
        return TCL_ERROR;
    }
    unsigned* response_words = nullptr;
    unsigned response_count = 0;
    unsigned* sent_words = nullptr;
    unsigned sent_count = 0;
    const bool sent = device->send_command(code, arguments.get(), count, &response_words, &response_count,
                                           &sent_words, &sent_count);
    std::unique_ptr<unsigned[]> response(response_words);
    std::unique_ptr<unsigned[]> command(sent_words);
    if (!sent) {
        PGMTCL_UTIL::set_error(interp, OPERATION_FAILED, "Operation failed.");
        device->terminate();
        return TCL_ERROR;
    }
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"COMMAND", PGMTCL_UTIL::convert_dword_array_to_string(command.get(), sent_count)},
        {"RESPONSE", PGMTCL_UTIL::convert_dword_array_to_string(response.get(), response_count)},
    };
    Tcl_SetObjResult(interp, PGMTCL_UTIL::add_vector_to_tcl_list(interp, pairs));
    device->terminate();
    return TCL_OK;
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
    if (interp != nullptr) {
        // The device's delete procedure lives in this library.
        Tcl_DeleteAssocData(interp, DEVICE_ASSOC_KEY);
        ztcl_set_interpreter(interp);
    }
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
