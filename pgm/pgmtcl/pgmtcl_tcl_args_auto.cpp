// The argument tables of the package's commands and their name translators.
#include "pgmtcl_tcl_args_auto.h"

#include "sup_msg.h"

namespace {

const char* const MODULE = "PGMTCL";

// Every accepted prefix, by command. A prefix that two arguments of one
// command share is absent ("cm", "cmd", "cmd_" of pgmtcl_send_command), and
// "h" is only the exact name of argument 1.
const unsigned ALL_THREE = PGMTCL_AUTO_START_PCT_BIT | PGMTCL_AUTO_END_PCT_BIT | PGMTCL_AUTO_SEND_COMMAND_BIT;
const PGMTCL_AUTO_SUBARG PREFIX_TABLE[] = {
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_C, PGMTCL_AUTO_ENUM_CABLE},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_CA, PGMTCL_AUTO_ENUM_CABLE},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_CAB, PGMTCL_AUTO_ENUM_CABLE},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_CABL, PGMTCL_AUTO_ENUM_CABLE},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_D, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DE, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DEV, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DEVI, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DEVIC, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DEVICE, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DEVICE_, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DEVICE_I, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DEVICE_IN, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DEVICE_IND, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_START_PCT_BIT, PGMTCL_AUTO_SUBARG_DEVICE_INDE, PGMTCL_AUTO_ENUM_DEVICE_INDEX},
    {PGMTCL_AUTO_SEND_COMMAND_BIT, PGMTCL_AUTO_SUBARG_CMD_C, PGMTCL_AUTO_ENUM_CMD_CODE},
    {PGMTCL_AUTO_SEND_COMMAND_BIT, PGMTCL_AUTO_SUBARG_CMD_CO, PGMTCL_AUTO_ENUM_CMD_CODE},
    {PGMTCL_AUTO_SEND_COMMAND_BIT, PGMTCL_AUTO_SUBARG_CMD_COD, PGMTCL_AUTO_ENUM_CMD_CODE},
    {PGMTCL_AUTO_SEND_COMMAND_BIT, PGMTCL_AUTO_SUBARG_CMD_P, PGMTCL_AUTO_ENUM_CMD_PARAM},
    {PGMTCL_AUTO_SEND_COMMAND_BIT, PGMTCL_AUTO_SUBARG_CMD_PA, PGMTCL_AUTO_ENUM_CMD_PARAM},
    {PGMTCL_AUTO_SEND_COMMAND_BIT, PGMTCL_AUTO_SUBARG_CMD_PAR, PGMTCL_AUTO_ENUM_CMD_PARAM},
    {PGMTCL_AUTO_SEND_COMMAND_BIT, PGMTCL_AUTO_SUBARG_CMD_PARA, PGMTCL_AUTO_ENUM_CMD_PARAM},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_HE, PGMTCL_AUTO_ENUM_HELP},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_HEL, PGMTCL_AUTO_ENUM_HELP},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_L, PGMTCL_AUTO_ENUM_LONG_HELP},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_LO, PGMTCL_AUTO_ENUM_LONG_HELP},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_LON, PGMTCL_AUTO_ENUM_LONG_HELP},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_LONG, PGMTCL_AUTO_ENUM_LONG_HELP},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_LONG_, PGMTCL_AUTO_ENUM_LONG_HELP},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_LONG_H, PGMTCL_AUTO_ENUM_LONG_HELP},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_LONG_HE, PGMTCL_AUTO_ENUM_LONG_HELP},
    {ALL_THREE, PGMTCL_AUTO_SUBARG_LONG_HEL, PGMTCL_AUTO_ENUM_LONG_HELP},
};

bool is_null_or_empty(const char* name)
{
    return name == nullptr || name[0] == '\0';
}

// 8 for a null or empty name, the name's value, 0 when absent: the answer of
// the exact-name and of the prefix lookups alike.
int look_up(const PGMTCL_AUTO_HASH& hash, const char* name)
{
    if (is_null_or_empty(name))
        return PGMTCL_AUTO_ENUM_EMPTY_NAME;
    const int* value = hash.find(name);
    return value ? *value : PGMTCL_AUTO_ENUM_NONE;
}

// The values a command takes: the help values and the rows of its table.
bool belongs_to(int value, const ZTCL_ARG_DEFINITION* args)
{
    if (value == PGMTCL_AUTO_ENUM_H || value == PGMTCL_AUTO_ENUM_HELP || value == PGMTCL_AUTO_ENUM_LONG_HELP)
        return true;
    for (const ZTCL_ARG_DEFINITION* row = args; row->argument != 0; ++row)
        if (row->argument == value)
            return true;
    return false;
}

// An exact name of the command, otherwise the command's prefix lookup.
int translate(const char* name, const ZTCL_ARG_DEFINITION* args, const PGMTCL_AUTO_SUBSTRING_TRANSLATOR& prefixes)
{
    if (!is_null_or_empty(name) && pgmtcl_auto_exists_argument_enum_by_string(name)) {
        int value = pgmtcl_auto_get_argument_enum_by_string(name);
        if (belongs_to(value, args))
            return value;
    }
    return prefixes.get_argument_enum_by_substring(name);
}

int parse(ZTCL_ARGS* args, bool* help, int argc, const char** argv, int index, const ZTCL_CMD_DEFINITION* definition)
{
    if (args == nullptr) {
        MSG_INTERNAL_ERROR::report("args != 0", MODULE, __FILE__, __LINE__);
        return TCL_ERROR;
    }
    ZTCL_CMD* command = PGMTCL_AUTO_MANAGER::get_manager().register_command(index, definition);
    return args->process_tcl_command_arguments(command, help, argc, argv);
}

} // namespace

const char* const PGMTCL_AUTO_TRANSLATOR::m_argument_enum_string_table[8] = {
    "", "h", "help", "long_help", PGMTCL_AUTO_ARG_CABLE, PGMTCL_AUTO_ARG_CMD_CODE, PGMTCL_AUTO_ARG_CMD_PARAM,
    PGMTCL_AUTO_ARG_DEVICE_INDEX,
};

PGMTCL_AUTO_TRANSLATOR::PGMTCL_AUTO_TRANSLATOR()
{
    m_hash.resize(0);
    init_hash_from_table(m_hash, m_argument_enum_string_table, PGMTCL_AUTO_ENUM_DEVICE_INDEX);
}

PGMTCL_AUTO_TRANSLATOR& PGMTCL_AUTO_TRANSLATOR::get_translator()
{
    static PGMTCL_AUTO_TRANSLATOR translator;
    return translator;
}

void PGMTCL_AUTO_TRANSLATOR::init_hash_from_table(PGMTCL_AUTO_HASH& hash, const char* const* names, int count)
{
    for (int i = 1; i <= count; ++i)
        hash[names[i]] = i;
}

const char* PGMTCL_AUTO_TRANSLATOR::get_string_by_argument_enum(int value) const
{
    if (value < PGMTCL_AUTO_ENUM_H || value > PGMTCL_AUTO_ENUM_DEVICE_INDEX) {
        MSG_INTERNAL_ERROR::report("The calling function has passed an illegal PGMTCL_AUTO_ARGUMENT_ENUM", MODULE,
                                   __FILE__, __LINE__);
        return nullptr;
    }
    return m_argument_enum_string_table[value];
}

int PGMTCL_AUTO_TRANSLATOR::get_argument_enum_by_string(const char* name) const
{
    return look_up(m_hash, name);
}

bool PGMTCL_AUTO_TRANSLATOR::exists_argument_enum_by_string(const char* name) const
{
    return name != nullptr && m_hash.find(name) != nullptr;
}

PGMTCL_AUTO_SUBSTRING_TRANSLATOR::PGMTCL_AUTO_SUBSTRING_TRANSLATOR(PGMTCL_AUTO_COMMAND_BIT command,
                                                                   uint32_t expected)
{
    m_hash.resize(expected);
    for (const PGMTCL_AUTO_SUBARG& row : PREFIX_TABLE)
        if (row.commands & command)
            m_hash[row.prefix] = row.value;
}

int PGMTCL_AUTO_SUBSTRING_TRANSLATOR::get_argument_enum_by_substring(const char* name) const
{
    return look_up(m_hash, name);
}

PGMTCL_AUTO_START_PCT_TRANSLATOR::PGMTCL_AUTO_START_PCT_TRANSLATOR()
    : PGMTCL_AUTO_SUBSTRING_TRANSLATOR(PGMTCL_AUTO_START_PCT_BIT, 50) {}
PGMTCL_AUTO_END_PCT_TRANSLATOR::PGMTCL_AUTO_END_PCT_TRANSLATOR()
    : PGMTCL_AUTO_SUBSTRING_TRANSLATOR(PGMTCL_AUTO_END_PCT_BIT, 20) {}
PGMTCL_AUTO_SEND_COMMAND_TRANSLATOR::PGMTCL_AUTO_SEND_COMMAND_TRANSLATOR()
    : PGMTCL_AUTO_SUBSTRING_TRANSLATOR(PGMTCL_AUTO_SEND_COMMAND_BIT, 34) {}

PGMTCL_AUTO_START_PCT_TRANSLATOR& PGMTCL_AUTO_START_PCT_TRANSLATOR::get_translator()
{
    static PGMTCL_AUTO_START_PCT_TRANSLATOR translator;
    return translator;
}

PGMTCL_AUTO_END_PCT_TRANSLATOR& PGMTCL_AUTO_END_PCT_TRANSLATOR::get_translator()
{
    static PGMTCL_AUTO_END_PCT_TRANSLATOR translator;
    return translator;
}

PGMTCL_AUTO_SEND_COMMAND_TRANSLATOR& PGMTCL_AUTO_SEND_COMMAND_TRANSLATOR::get_translator()
{
    static PGMTCL_AUTO_SEND_COMMAND_TRANSLATOR translator;
    return translator;
}

PGMTCL_AUTO_MANAGER& PGMTCL_AUTO_MANAGER::get_manager()
{
    static PGMTCL_AUTO_MANAGER manager;
    return manager;
}

PGMTCL_AUTO_MANAGER::~PGMTCL_AUTO_MANAGER()
{
    for (ZTCL_CMD* command : m_commands)
        delete command;
}

ZTCL_CMD* PGMTCL_AUTO_MANAGER::register_command(int index, const ZTCL_CMD_DEFINITION* definition)
{
    if (index < 0 || index >= int(sizeof m_commands / sizeof m_commands[0])) {
        MSG_INTERNAL_ERROR::report("index < 3", MODULE, __FILE__, __LINE__);
        return nullptr;
    }
    if (m_commands[index] == nullptr)
        m_commands[index] = new ZTCL_CMD(definition);
    return m_commands[index];
}

const char* pgmtcl_auto_get_string_by_argument_enum(int value)
{
    return PGMTCL_AUTO_TRANSLATOR::get_translator().get_string_by_argument_enum(value);
}

int pgmtcl_auto_get_argument_enum_by_string(const char* name)
{
    return PGMTCL_AUTO_TRANSLATOR::get_translator().get_argument_enum_by_string(name);
}

bool pgmtcl_auto_exists_argument_enum_by_string(const char* name)
{
    return PGMTCL_AUTO_TRANSLATOR::get_translator().exists_argument_enum_by_string(name);
}

int pgmtcl_auto_get_start_pct_argument_enum_by_string(const char* name)
{
    return translate(name, pgmtcl_auto_start_pct_args_def, PGMTCL_AUTO_START_PCT_TRANSLATOR::get_translator());
}

int pgmtcl_auto_get_end_pct_argument_enum_by_string(const char* name)
{
    return translate(name, pgmtcl_auto_end_pct_args_def, PGMTCL_AUTO_END_PCT_TRANSLATOR::get_translator());
}

int pgmtcl_auto_get_send_command_argument_enum_by_string(const char* name)
{
    return translate(name, pgmtcl_auto_send_command_args_def, PGMTCL_AUTO_SEND_COMMAND_TRANSLATOR::get_translator());
}

// Rows: argument, value kind, flags (optional or required), reserved.
const ZTCL_ARG_DEFINITION pgmtcl_auto_start_pct_args_def[] = {
    {PGMTCL_AUTO_ENUM_CABLE, ZTCL_ARG_KIND_STRING, 0, {}},
    {PGMTCL_AUTO_ENUM_DEVICE_INDEX, ZTCL_ARG_KIND_UINT, ZTCL_ARG_FLAG_OPTIONAL, {}},
    {0, 0, 0, {}},
};
const ZTCL_ARG_DEFINITION pgmtcl_auto_end_pct_args_def[] = {
    {0, 0, 0, {}},
};
const ZTCL_ARG_DEFINITION pgmtcl_auto_send_command_args_def[] = {
    {PGMTCL_AUTO_ENUM_CMD_CODE, ZTCL_ARG_KIND_STRING, 0, {}},
    {PGMTCL_AUTO_ENUM_CMD_PARAM, ZTCL_ARG_KIND_STRING, ZTCL_ARG_FLAG_OPTIONAL, {}},
    {0, 0, 0, {}},
};

const ZTCL_CMD_DEFINITION pgmtcl_auto_start_pct_cmd_def = {
    PGMTCL_AUTO_SHORT_PKG_PGMTCL, "pgmtcl_start_pct", pgmtcl_auto_get_string_by_argument_enum,
    pgmtcl_auto_get_start_pct_argument_enum_by_string, nullptr, nullptr, pgmtcl_auto_start_pct_args_def,
    nullptr, nullptr};
const ZTCL_CMD_DEFINITION pgmtcl_auto_end_pct_cmd_def = {
    PGMTCL_AUTO_SHORT_PKG_PGMTCL, "pgmtcl_end_pct", pgmtcl_auto_get_string_by_argument_enum,
    pgmtcl_auto_get_end_pct_argument_enum_by_string, nullptr, nullptr, pgmtcl_auto_end_pct_args_def,
    nullptr, nullptr};
const ZTCL_CMD_DEFINITION pgmtcl_auto_send_command_cmd_def = {
    PGMTCL_AUTO_SHORT_PKG_PGMTCL, "pgmtcl_send_command", pgmtcl_auto_get_string_by_argument_enum,
    pgmtcl_auto_get_send_command_argument_enum_by_string, nullptr, nullptr, pgmtcl_auto_send_command_args_def,
    nullptr, nullptr};

int pgmtcl_init_start_pct(ZTCL_ARGS* args, bool* help, int argc, const char** argv)
{
    return parse(args, help, argc, argv, 0, &pgmtcl_auto_start_pct_cmd_def);
}

int pgmtcl_init_end_pct(ZTCL_ARGS* args, bool* help, int argc, const char** argv)
{
    return parse(args, help, argc, argv, 1, &pgmtcl_auto_end_pct_cmd_def);
}

int pgmtcl_init_send_command(ZTCL_ARGS* args, bool* help, int argc, const char** argv)
{
    return parse(args, help, argc, argv, 2, &pgmtcl_auto_send_command_cmd_def);
}
