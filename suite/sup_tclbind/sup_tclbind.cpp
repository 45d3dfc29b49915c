// Package set-up, command registration, the current interpreter and the
// texts commands hand back.
#include "sup_tclbind.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

// The key of the per-interpreter record in Tcl's associated data.
const char* const STATE_KEY = "sup_tclbind";

struct CommandRecord;

// What this library created in one interpreter, by package.
struct InterpState {
    std::map<std::string, std::vector<CommandRecord*>> packages;
};

// One created command; owned by the command (freed by its delete procedure).
struct CommandRecord {
    Tcl_Interp* interp;
    std::string package;
    ZTCL_CMD_PROC proc;
    ClientData client_data;
    Tcl_Command token;
};

struct Setup {
    bool open = false;
    bool removal = false;
    std::string package;
    std::string version;
    std::string library_name;
    std::string module_name;
    std::vector<const ZTCL_CALLBACK*> tables;
    int removal_result = TCL_ERROR;
};

Tcl_Interp* g_current = nullptr;
Setup g_setup;

std::string vformat(const char* format, va_list args)
{
    if (format == nullptr)
        return std::string();
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0)
        return std::string();
    std::string text(size_t(size) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(size_t(size));
    return text;
}

// Runs one command made of literal words, at global level.
int eval_words(Tcl_Interp* interp, std::initializer_list<const char*> texts)
{
    std::vector<Tcl_Obj*> words;
    for (const char* text : texts) {
        words.push_back(Tcl_NewStringObj(text, -1));
        Tcl_IncrRefCount(words.back());
    }
    int result = Tcl_EvalObjv(interp, int(words.size()), words.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj* word : words)
        Tcl_DecrRefCount(word);
    return result;
}

void forget_state(ClientData data, Tcl_Interp* interp)
{
    delete static_cast<InterpState*>(data);
    if (g_current == interp)
        g_current = nullptr;
}

InterpState* find_state(Tcl_Interp* interp)
{
    return static_cast<InterpState*>(Tcl_GetAssocData(interp, STATE_KEY, nullptr));
}

// The record also tells this library when the interpreter goes away.
InterpState* get_state(Tcl_Interp* interp)
{
    InterpState* state = find_state(interp);
    if (state == nullptr) {
        state = new InterpState;
        Tcl_SetAssocData(interp, STATE_KEY, forget_state, state);
    }
    return state;
}

// Drops the record of an interpreter that holds nothing of this library any
// more, so that no callback into this library stays behind in it when the
// library is unloaded.
void drop_state_if_empty(Tcl_Interp* interp)
{
    InterpState* state = find_state(interp);
    if (state == nullptr || !state->packages.empty())
        return;
    if (g_current == interp)
        g_current = nullptr;
    Tcl_DeleteAssocData(interp, STATE_KEY);
}

int run_command(ClientData data, Tcl_Interp* interp, int argc, const char** argv)
{
    const CommandRecord* record = static_cast<const CommandRecord*>(data);
    ZTCL_CMD_PROC proc = record->proc;
    ClientData client_data = record->client_data;
    Tcl_Interp* previous = g_current;
    g_current = interp;
    int result = proc(client_data, interp, argc, argv);
    g_current = previous;
    return result;
}

void delete_command(ClientData data)
{
    CommandRecord* record = static_cast<CommandRecord*>(data);
    if (InterpState* state = find_state(record->interp)) {
        auto package = state->packages.find(record->package);
        if (package != state->packages.end()) {
            auto& records = package->second;
            records.erase(std::remove(records.begin(), records.end(), record), records.end());
            if (records.empty())
                state->packages.erase(package);
        }
    }
    delete record;
}

int create_commands(Tcl_Interp* interp)
{
    for (const ZTCL_CALLBACK* table : g_setup.tables) {
        for (const ZTCL_CALLBACK* row = table; row->proc != nullptr || row->name != nullptr; ++row) {
            if (row->proc == nullptr || row->name == nullptr || row->name[0] == '\0') {
                ztcl_error_msg_impl(interp, "Package %s has a command without a name or a procedure.",
                                    g_setup.package.c_str());
                return TCL_ERROR;
            }
            auto record = std::make_unique<CommandRecord>();
            record->interp = interp;
            record->package = g_setup.package;
            record->proc = row->proc;
            record->client_data = row->client_data;
            CommandRecord* raw = record.get();
            // A command of the same name is replaced; its own delete procedure
            // takes its record out of the package first.
            raw->token = Tcl_CreateCommand(interp, row->name, run_command, raw, delete_command);
            get_state(interp)->packages[g_setup.package].push_back(record.release());
        }
    }
    return TCL_OK;
}

std::string copy_text(const char* text)
{
    return text ? text : "";
}

} // namespace

void ztcl_begin_package_setup(const char* package, const char* version, const char* library_name,
                              const char* module_name, bool removal)
{
    g_setup = Setup();
    g_setup.open = true;
    g_setup.removal = removal;
    g_setup.package = copy_text(package);
    g_setup.version = copy_text(version);
    g_setup.library_name = copy_text(library_name);
    g_setup.module_name = copy_text(module_name);
}

void ztcl_register_callbacks(const ZTCL_CALLBACK* callbacks)
{
    if (g_setup.open && !g_setup.removal && callbacks != nullptr)
        g_setup.tables.push_back(callbacks);
}

int ztcl_unregister_package(Tcl_Interp* interp)
{
    if (!g_setup.open || !g_setup.removal || interp == nullptr)
        return g_setup.removal_result = TCL_ERROR;
    if (InterpState* state = find_state(interp)) {
        auto package = state->packages.find(g_setup.package);
        if (package != state->packages.end()) {
            // Deleting a command runs delete_command, which edits this list.
            std::vector<CommandRecord*> records = package->second;
            for (CommandRecord* record : records)
                Tcl_DeleteCommandFromToken(interp, record->token);
        }
    }
    // Only the package's own version is forgotten: a failed registration must
    // not take away a version that someone else provided.
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    int result = TCL_OK;
    if (Tcl_PkgPresent(interp, g_setup.package.c_str(), g_setup.version.c_str(), 1) != nullptr)
        result = eval_words(interp, {"package", "forget", g_setup.package.c_str()});
    if (result != TCL_OK) {
        // Keep the reason `package forget` gave, and name the library.
        Tcl_DiscardInterpState(saved);
        Tcl_AppendResult(interp, "\nwhile removing package ", g_setup.package.c_str(), " of ",
                         g_setup.library_name.c_str(), nullptr);
        return g_setup.removal_result = TCL_ERROR;
    }
    Tcl_RestoreInterpState(interp, saved);
    drop_state_if_empty(interp);
    return g_setup.removal_result = TCL_OK;
}

int ztcl_end_package_setup()
{
    if (!g_setup.open)
        return TCL_ERROR;
    int result;
    if (g_setup.removal)
        result = g_setup.removal_result;
    else if (g_current == nullptr)
        result = TCL_ERROR;
    else
        result = create_commands(g_current);
    g_setup = Setup();
    return result;
}

Tcl_Interp* ztcl_get_interpreter()
{
    return g_current;
}

void ztcl_set_interpreter(Tcl_Interp* interp)
{
    if (interp != nullptr)
        get_state(interp);
    g_current = interp;
}

bool ztcl_is_dynamically_loading()
{
    // The caller's function, as the dynamic symbol table names it.
    Dl_info caller;
    if (dladdr(__builtin_return_address(0), &caller) == 0 || caller.dli_sname == nullptr)
        return true;
    // The program's scope holds what was linked in; a library that Tcl's
    // `load` opened is in its own local scope only, also while its load-time
    // constructors run.
    void* program = dlopen(nullptr, RTLD_NOW);
    if (program == nullptr)
        return true;
    void* found = dlsym(program, caller.dli_sname);
    dlclose(program);
    Dl_info owner;
    if (found == nullptr || dladdr(found, &owner) == 0)
        return true;
    return owner.dli_fbase != caller.dli_fbase;
}

void ztcl_print_msg_impl(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);

    if (Tcl_Interp* interp = g_current) {
        // Printing leaves the command's result and error text as they were.
        Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
        int result = eval_words(interp, {"puts", text.c_str()});
        Tcl_RestoreInterpState(interp, saved);
        if (result == TCL_OK)
            return;
    }
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void ztcl_error_msg_impl(Tcl_Interp* interp, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);

    if (interp == nullptr)
        interp = g_current;
    if (interp == nullptr) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    const char* previous = Tcl_GetStringResult(interp);
    if (previous != nullptr && previous[0] != '\0')
        Tcl_AppendResult(interp, "\n", text.c_str(), nullptr);
    else
        Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), -1));
}

int ztcl_add_obj_to_tcl_list(Tcl_Interp* interp, Tcl_Obj* list, Tcl_Obj* element)
{
    return Tcl_ListObjAppendElement(interp, list, element);
}
