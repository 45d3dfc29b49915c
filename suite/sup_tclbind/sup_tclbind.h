// Tcl binding library of the suite, on the Tcl 8.6 C API: package set-up and
// removal, command registration, the current interpreter, command-argument
// parsing from table definitions, and the texts and lists commands hand back.
//
// Current interpreter: the one the last ztcl_set_interpreter named, replaced
// for the length of every command registered here by the interpreter that
// runs it, and cleared when that interpreter is deleted or the last package
// of this library is removed from it. Tcl runs one thread per interpreter and
// the suite drives Tcl from one thread, so it is one process-wide value.
//
// Package set-up: ztcl_begin_package_setup opens a set-up; in registration
// mode ztcl_register_callbacks adds command tables and ztcl_end_package_setup
// creates their commands in the current interpreter (TCL_ERROR, and nothing
// created, without one). In removal mode ztcl_unregister_package deletes the
// commands the package created in that interpreter and, when the package is
// provided there at the set-up's version, forgets it (`package forget`), so
// that a later `package require` loads it again; ztcl_end_package_setup
// answers the removal's result.
//
// Command-line syntax: `command ?-option value ...?`. Every option starts
// with "-", followed by its name or an accepted prefix as the command
// definition's name-to-value function answers it. In every command's
// enumeration 0 means "no such option" and 1, 2 and 3 are the help options h,
// help and long_help, which take no value: h and help print the usage line,
// long_help the usage and one line per option; asking for help skips the
// required-option check, while an unknown option or a bad value is still an
// error. The empty name "-" is no option. A value option takes the next
// word as it is; a later repeat of an option replaces the earlier value.
// Unsigned values are decimal or 0x-prefixed hexadecimal, 0 to 4294967295.
// Argument errors become the current interpreter's error text.
//
// Printed lines go through the interpreter's own `puts` (so that a script
// that redirects `puts` sees them), or to standard output without an
// interpreter. Error texts become the interpreter's result; a second error
// text in the same command is added on a new line after the first.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <map>
#include <string>

// Tcl's string command procedure: client data, interpreter, argument count,
// argument words (argv[0] is the command name). Answers TCL_OK or TCL_ERROR.
typedef int (*ZTCL_CMD_PROC)(ClientData client_data, Tcl_Interp* interp, int argc, const char** argv);

// One row of a command table; a table ends with an all-null row.
struct ZTCL_CALLBACK {
    ZTCL_CMD_PROC proc;
    const char* name;
    ClientData client_data;
};

// What an argument's value is.
enum ZTCL_ARG_KIND : int32_t {
    ZTCL_ARG_KIND_STRING = 1,
    ZTCL_ARG_KIND_UINT = 4,
};

// Flag of an argument that may be left out; without it the argument is required.
const uint32_t ZTCL_ARG_FLAG_OPTIONAL = 0x100;

// The values every command enumeration shares.
constexpr int ZTCL_ARG_NONE = 0;
constexpr int ZTCL_ARG_H = 1;
constexpr int ZTCL_ARG_HELP = 2;
constexpr int ZTCL_ARG_LONG_HELP = 3;

// One row of a command's argument table; a table ends with an all-zero row.
// The help options are in no table.
struct ZTCL_ARG_DEFINITION {
    int32_t argument;  // the command enumeration's value
    int32_t kind;      // ZTCL_ARG_KIND
    uint32_t flags;    // ZTCL_ARG_FLAG_OPTIONAL or 0
    uint32_t reserved[4];
};

typedef const char* (*ZTCL_STRING_BY_ENUM)(int argument);
typedef int (*ZTCL_ENUM_BY_STRING)(const char* name);

// Everything the parser knows of one command.
struct ZTCL_CMD_DEFINITION {
    const char* package;                   // short package name, shown in the long help
    const char* name;                      // the command's name
    ZTCL_STRING_BY_ENUM get_string_by_enum; // value -> exact option name
    ZTCL_ENUM_BY_STRING get_enum_by_string; // option name or accepted prefix -> value
    const void* reserved_1;
    const void* reserved_2;
    const ZTCL_ARG_DEFINITION* args;
    const void* reserved_3;
    const void* reserved_4;
};

// A command made from its definition; the definition must outlive it.
class ZTCL_CMD {
public:
    explicit ZTCL_CMD(const ZTCL_CMD_DEFINITION* definition);
    const ZTCL_CMD_DEFINITION* get_definition() const { return m_definition; }
    const char* get_name() const;
    // The row of an argument value, or null when the command has none.
    const ZTCL_ARG_DEFINITION* find_arg(int argument) const;
    // The exact name of an argument value ("" when the definition has none).
    std::string get_arg_name(int argument) const;
    // "Usage: name -required <kind> ?-optional <kind>?"
    std::string get_usage() const;
    // The usage, the package and one line per option.
    std::string get_long_help() const;

private:
    const ZTCL_CMD_DEFINITION* m_definition;
};

// The options one call of a command was given.
class ZTCL_ARGS {
public:
    // Parses argv[1..argc-1] against the command. Answers TCL_OK when the
    // arguments were accepted (with *help set when a help option was given and
    // the help printed), TCL_ERROR with the interpreter's error text otherwise.
    int process_tcl_command_arguments(ZTCL_CMD* command, bool* help, int argc, const char** argv);
    // The text given to an option, or null when it was not given.
    const char* get_one_arg_option(int argument) const;
    // An unsigned option's value; *given (if not null) tells whether it was
    // given. 0 when it was not.
    unsigned get_uint_arg_option(int argument, bool* given) const;

private:
    std::map<int, std::string> m_texts;
    std::map<int, unsigned> m_uints;
};

void ztcl_begin_package_setup(const char* package, const char* version, const char* library_name,
                              const char* module_name, bool removal);
// Adds a command table (ended by an all-null row) to the open registration.
void ztcl_register_callbacks(const ZTCL_CALLBACK* callbacks);
// Removes the package being set up from `interp`; answers TCL_OK or TCL_ERROR.
int ztcl_unregister_package(Tcl_Interp* interp);
// Closes the set-up: TCL_OK when its work was done, TCL_ERROR otherwise.
int ztcl_end_package_setup();

Tcl_Interp* ztcl_get_interpreter();
// Names the interpreter that the next package set-up works on.
void ztcl_set_interpreter(Tcl_Interp* interp);
// Whether the library that calls this is being loaded into a running process
// by Tcl's `load` (true) rather than linked into the program (false): the
// calling library counts as linked when the program's own symbol scope
// resolves the calling function to it.
bool ztcl_is_dynamically_loading();

// Shows one line (printf format) to the user.
void ztcl_print_msg_impl(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Makes the text (printf format) the error text of `interp`, or of the current
// interpreter when `interp` is null; standard error when there is none.
void ztcl_error_msg_impl(Tcl_Interp* interp, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends `element` to `list`; answers Tcl_ListObjAppendElement's result.
int ztcl_add_obj_to_tcl_list(Tcl_Interp* interp, Tcl_Obj* list, Tcl_Obj* element);
