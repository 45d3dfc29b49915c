// The argument tables of the package's three commands: the argument
// enumeration and its names, the prefixes each command accepts, the
// per-command argument definitions and the translators between names and
// values that the Tcl binding library calls while it parses a command line.
// Everything here is internal to the library.
#pragma once

#include "sup_tclbind.h"
#include "ztl_hash.h"

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)

enum PGMTCL_AUTO_ARGUMENT_ENUM : int {
    PGMTCL_AUTO_ENUM_NONE = 0, // no argument; also the answer for a name not found
    PGMTCL_AUTO_ENUM_H = 1,
    PGMTCL_AUTO_ENUM_HELP = 2,
    PGMTCL_AUTO_ENUM_LONG_HELP = 3,
    PGMTCL_AUTO_ENUM_CABLE = 4,
    PGMTCL_AUTO_ENUM_CMD_CODE = 5,
    PGMTCL_AUTO_ENUM_CMD_PARAM = 6,
    PGMTCL_AUTO_ENUM_DEVICE_INDEX = 7,
    PGMTCL_AUTO_ENUM_EMPTY_NAME = 8, // the answer for a null or empty name
};
static_assert(int(PGMTCL_AUTO_ENUM_NONE) == ZTCL_ARG_NONE && int(PGMTCL_AUTO_ENUM_H) == ZTCL_ARG_H &&
                  int(PGMTCL_AUTO_ENUM_HELP) == ZTCL_ARG_HELP && int(PGMTCL_AUTO_ENUM_LONG_HELP) == ZTCL_ARG_LONG_HELP,
              "the help values are the binding library's");

inline constexpr char PGMTCL_AUTO_ARG_CABLE[] = "cable";
inline constexpr char PGMTCL_AUTO_ARG_CMD_CODE[] = "cmd_code";
inline constexpr char PGMTCL_AUTO_ARG_CMD_PARAM[] = "cmd_param";
inline constexpr char PGMTCL_AUTO_ARG_DEVICE_INDEX[] = "device_index";

inline constexpr char PGMTCL_AUTO_SHORT_PKG_PGMTCL[] = "pgmtcl";
inline constexpr char PGMTCL_AUTO_LONG_PKG_PGMTCL[] = "::borvane::pgmtcl";

// The accepted prefixes: only these, not every unique prefix.
inline constexpr char PGMTCL_AUTO_SUBARG_C[] = "c";
inline constexpr char PGMTCL_AUTO_SUBARG_CA[] = "ca";
inline constexpr char PGMTCL_AUTO_SUBARG_CAB[] = "cab";
inline constexpr char PGMTCL_AUTO_SUBARG_CABL[] = "cabl";
inline constexpr char PGMTCL_AUTO_SUBARG_D[] = "d";
inline constexpr char PGMTCL_AUTO_SUBARG_DE[] = "de";
inline constexpr char PGMTCL_AUTO_SUBARG_DEV[] = "dev";
inline constexpr char PGMTCL_AUTO_SUBARG_DEVI[] = "devi";
inline constexpr char PGMTCL_AUTO_SUBARG_DEVIC[] = "devic";
inline constexpr char PGMTCL_AUTO_SUBARG_DEVICE[] = "device";
inline constexpr char PGMTCL_AUTO_SUBARG_DEVICE_[] = "device_";
inline constexpr char PGMTCL_AUTO_SUBARG_DEVICE_I[] = "device_i";
inline constexpr char PGMTCL_AUTO_SUBARG_DEVICE_IN[] = "device_in";
inline constexpr char PGMTCL_AUTO_SUBARG_DEVICE_IND[] = "device_ind";
inline constexpr char PGMTCL_AUTO_SUBARG_DEVICE_INDE[] = "device_inde";
inline constexpr char PGMTCL_AUTO_SUBARG_CMD_C[] = "cmd_c";
inline constexpr char PGMTCL_AUTO_SUBARG_CMD_CO[] = "cmd_co";
inline constexpr char PGMTCL_AUTO_SUBARG_CMD_COD[] = "cmd_cod";
inline constexpr char PGMTCL_AUTO_SUBARG_CMD_P[] = "cmd_p";
inline constexpr char PGMTCL_AUTO_SUBARG_CMD_PA[] = "cmd_pa";
inline constexpr char PGMTCL_AUTO_SUBARG_CMD_PAR[] = "cmd_par";
inline constexpr char PGMTCL_AUTO_SUBARG_CMD_PARA[] = "cmd_para";
inline constexpr char PGMTCL_AUTO_SUBARG_HE[] = "he";
inline constexpr char PGMTCL_AUTO_SUBARG_HEL[] = "hel";
inline constexpr char PGMTCL_AUTO_SUBARG_L[] = "l";
inline constexpr char PGMTCL_AUTO_SUBARG_LO[] = "lo";
inline constexpr char PGMTCL_AUTO_SUBARG_LON[] = "lon";
inline constexpr char PGMTCL_AUTO_SUBARG_LONG[] = "long";
inline constexpr char PGMTCL_AUTO_SUBARG_LONG_[] = "long_";
inline constexpr char PGMTCL_AUTO_SUBARG_LONG_H[] = "long_h";
inline constexpr char PGMTCL_AUTO_SUBARG_LONG_HE[] = "long_he";
inline constexpr char PGMTCL_AUTO_SUBARG_LONG_HEL[] = "long_hel";

typedef ZTL_HASH<const char*, int, ZTL_CSTR_OPS> PGMTCL_AUTO_HASH;

// The exact names 1 to 7.
class PGMTCL_AUTO_TRANSLATOR {
public:
    static const char* const m_argument_enum_string_table[8];

    static PGMTCL_AUTO_TRANSLATOR& get_translator();
    // The name of values 1 to 7; any other value is an internal error (null).
    const char* get_string_by_argument_enum(int value) const;
    // 8 for a null or empty name, the value of an exact name, else 0.
    int get_argument_enum_by_string(const char* name) const;
    bool exists_argument_enum_by_string(const char* name) const;
    // Enters names 1 to `count` of `names` with their index as value.
    static void init_hash_from_table(PGMTCL_AUTO_HASH& hash, const char* const* names, int count);

private:
    PGMTCL_AUTO_TRANSLATOR();
    PGMTCL_AUTO_HASH m_hash;
};

// The commands, as bits of a prefix row's command set.
enum PGMTCL_AUTO_COMMAND_BIT : unsigned {
    PGMTCL_AUTO_START_PCT_BIT = 1,
    PGMTCL_AUTO_END_PCT_BIT = 2,
    PGMTCL_AUTO_SEND_COMMAND_BIT = 4,
};

// One accepted prefix, the commands that accept it and the value it stands for.
struct PGMTCL_AUTO_SUBARG {
    unsigned commands;
    const char* prefix;
    int value;
};

// The prefix lookup the three command translators share.
class PGMTCL_AUTO_SUBSTRING_TRANSLATOR {
public:
    // 8 for a null or empty name, the prefix's value, 0 when absent.
    int get_argument_enum_by_substring(const char* name) const;

protected:
    // Enters the prefixes of one command, after sizing the table for `expected`.
    PGMTCL_AUTO_SUBSTRING_TRANSLATOR(PGMTCL_AUTO_COMMAND_BIT command, uint32_t expected);

private:
    PGMTCL_AUTO_HASH m_hash;
};

class PGMTCL_AUTO_START_PCT_TRANSLATOR : public PGMTCL_AUTO_SUBSTRING_TRANSLATOR {
public:
    static PGMTCL_AUTO_START_PCT_TRANSLATOR& get_translator();

private:
    PGMTCL_AUTO_START_PCT_TRANSLATOR();
};

class PGMTCL_AUTO_END_PCT_TRANSLATOR : public PGMTCL_AUTO_SUBSTRING_TRANSLATOR {
public:
    static PGMTCL_AUTO_END_PCT_TRANSLATOR& get_translator();

private:
    PGMTCL_AUTO_END_PCT_TRANSLATOR();
};

class PGMTCL_AUTO_SEND_COMMAND_TRANSLATOR : public PGMTCL_AUTO_SUBSTRING_TRANSLATOR {
public:
    static PGMTCL_AUTO_SEND_COMMAND_TRANSLATOR& get_translator();

private:
    PGMTCL_AUTO_SEND_COMMAND_TRANSLATOR();
};

// The three commands, made from their definitions on first use:
// 0 pgmtcl_start_pct, 1 pgmtcl_end_pct, 2 pgmtcl_send_command.
class PGMTCL_AUTO_MANAGER {
public:
    static PGMTCL_AUTO_MANAGER& get_manager();
    ~PGMTCL_AUTO_MANAGER();
    PGMTCL_AUTO_MANAGER(const PGMTCL_AUTO_MANAGER&) = delete;
    PGMTCL_AUTO_MANAGER& operator=(const PGMTCL_AUTO_MANAGER&) = delete;
    ZTCL_CMD* register_command(int index, const ZTCL_CMD_DEFINITION* definition);

private:
    PGMTCL_AUTO_MANAGER() = default;
    ZTCL_CMD* m_commands[3] = {};
};

const char* pgmtcl_auto_get_string_by_argument_enum(int value);
int pgmtcl_auto_get_argument_enum_by_string(const char* name);
bool pgmtcl_auto_exists_argument_enum_by_string(const char* name);
int pgmtcl_auto_get_start_pct_argument_enum_by_string(const char* name);
int pgmtcl_auto_get_end_pct_argument_enum_by_string(const char* name);
int pgmtcl_auto_get_send_command_argument_enum_by_string(const char* name);

extern const ZTCL_ARG_DEFINITION pgmtcl_auto_start_pct_args_def[];
extern const ZTCL_ARG_DEFINITION pgmtcl_auto_end_pct_args_def[];
extern const ZTCL_ARG_DEFINITION pgmtcl_auto_send_command_args_def[];
extern const ZTCL_CMD_DEFINITION pgmtcl_auto_start_pct_cmd_def;
extern const ZTCL_CMD_DEFINITION pgmtcl_auto_end_pct_cmd_def;
extern const ZTCL_CMD_DEFINITION pgmtcl_auto_send_command_cmd_def;

// Parse one call of a command: TCL_OK when the arguments were accepted (with
// *help set when the user asked for help), otherwise the parser's answer.
int pgmtcl_init_start_pct(ZTCL_ARGS* args, bool* help, int argc, const char** argv);
int pgmtcl_init_end_pct(ZTCL_ARGS* args, bool* help, int argc, const char** argv);
int pgmtcl_init_send_command(ZTCL_ARGS* args, bool* help, int argc, const char** argv);

#pragma GCC visibility pop
