// Commands made from their definitions, and the parsing of one call's options.
#include "sup_tclbind.h"

#include <cstdint>

namespace {

const char* kind_word(int32_t kind)
{
    return kind == ZTCL_ARG_KIND_UINT ? "<unsigned>" : "<string>";
}

bool is_help(int argument)
{
    return argument == ZTCL_ARG_H || argument == ZTCL_ARG_HELP || argument == ZTCL_ARG_LONG_HELP;
}

// Decimal or 0x-prefixed hexadecimal, digits only, at most 32 bits.
bool parse_unsigned(const char* text, unsigned& value)
{
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (text[0] == '\0')
        return false;
    uint64_t parsed = 0;
    for (; *text != '\0'; ++text) {
        unsigned char c = static_cast<unsigned char>(*text);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        parsed = parsed * base + digit;
        if (parsed > 0xFFFFFFFFu)
            return false;
    }
    value = static_cast<unsigned>(parsed);
    return true;
}

int fail(const std::string& text)
{
    ztcl_error_msg_impl(nullptr, "%s", text.c_str());
    return TCL_ERROR;
}

} // namespace

ZTCL_CMD::ZTCL_CMD(const ZTCL_CMD_DEFINITION* definition) : m_definition(definition) {}

const char* ZTCL_CMD::get_name() const
{
    return m_definition && m_definition->name ? m_definition->name : "";
}

const ZTCL_ARG_DEFINITION* ZTCL_CMD::find_arg(int argument) const
{
    if (m_definition == nullptr || m_definition->args == nullptr || argument == ZTCL_ARG_NONE)
        return nullptr;
    for (const ZTCL_ARG_DEFINITION* row = m_definition->args; row->argument != 0; ++row)
        if (row->argument == argument)
            return row;
    return nullptr;
}

std::string ZTCL_CMD::get_arg_name(int argument) const
{
    if (m_definition == nullptr || m_definition->get_string_by_enum == nullptr)
        return std::string();
    const char* name = m_definition->get_string_by_enum(argument);
    return name ? name : "";
}

std::string ZTCL_CMD::get_usage() const
{
    std::string usage = std::string("Usage: ") + get_name();
    if (m_definition == nullptr || m_definition->args == nullptr)
        return usage;
    for (const ZTCL_ARG_DEFINITION* row = m_definition->args; row->argument != 0; ++row) {
        std::string option = "-" + get_arg_name(row->argument) + " " + kind_word(row->kind);
        usage += (row->flags & ZTCL_ARG_FLAG_OPTIONAL) ? " ?" + option + "?" : " " + option;
    }
    return usage;
}

std::string ZTCL_CMD::get_long_help() const
{
    std::string help = get_usage();
    if (m_definition && m_definition->package)
        help += std::string("\nPackage: ") + m_definition->package;
    help += "\nOptions:";
    auto line = [&help](const std::string& option, const char* what) {
        help += "\n  " + option + std::string(option.size() < 26 ? 26 - option.size() : 1, ' ') + what;
    };
    if (m_definition && m_definition->args)
        for (const ZTCL_ARG_DEFINITION* row = m_definition->args; row->argument != 0; ++row)
            line("-" + get_arg_name(row->argument) + " " + kind_word(row->kind),
                 (row->flags & ZTCL_ARG_FLAG_OPTIONAL) ? "optional" : "required");
    line("-h, -help", "show the usage line");
    line("-long_help", "show this description");
    return help;
}

int ZTCL_ARGS::process_tcl_command_arguments(ZTCL_CMD* command, bool* help, int argc, const char** argv)
{
    m_texts.clear();
    m_uints.clear();
    if (command == nullptr || command->get_definition() == nullptr ||
        command->get_definition()->get_enum_by_string == nullptr)
        return fail("Internal error: the command has no argument definition.");
    const std::string name = command->get_name();
    int help_asked = ZTCL_ARG_NONE;

    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i] ? argv[i] : "";
        if (word[0] != '-')
            return fail("Unexpected argument \"" + std::string(word) + "\" for " + name +
                        ". Options start with \"-\".");
        int argument = word[1] == '\0' ? ZTCL_ARG_NONE : command->get_definition()->get_enum_by_string(word + 1);
        if (is_help(argument)) {
            if (help_asked != ZTCL_ARG_LONG_HELP)
                help_asked = argument;
            continue;
        }
        const ZTCL_ARG_DEFINITION* row = command->find_arg(argument);
        if (row == nullptr)
            return fail("Unknown option \"" + std::string(word) + "\" for " + name +
                        ". Use -help for the list of options.");
        const std::string option = "-" + command->get_arg_name(argument);
        if (i + 1 >= argc || argv[i + 1] == nullptr)
            return fail("Option " + option + " of " + name + " requires a value.");
        const char* value = argv[++i];
        if (row->kind == ZTCL_ARG_KIND_UINT) {
            unsigned number = 0;
            if (!parse_unsigned(value, number))
                return fail("Invalid value \"" + std::string(value) + "\" for option " + option + " of " + name +
                            ": expected an unsigned integer.");
            m_uints[argument] = number;
        }
        m_texts[argument] = value;
    }

    if (help_asked != ZTCL_ARG_NONE) {
        std::string text = help_asked == ZTCL_ARG_LONG_HELP ? command->get_long_help() : command->get_usage();
        ztcl_print_msg_impl("%s", text.c_str());
        if (help)
            *help = true;
        return TCL_OK;
    }
    for (const ZTCL_ARG_DEFINITION* row = command->get_definition()->args; row && row->argument != 0; ++row)
        if (!(row->flags & ZTCL_ARG_FLAG_OPTIONAL) && m_texts.count(row->argument) == 0)
            return fail("Missing required option -" + command->get_arg_name(row->argument) + " for " + name + ".");
    return TCL_OK;
}

const char* ZTCL_ARGS::get_one_arg_option(int argument) const
{
    auto found = m_texts.find(argument);
    return found == m_texts.end() ? nullptr : found->second.c_str();
}

unsigned ZTCL_ARGS::get_uint_arg_option(int argument, bool* given) const
{
    auto found = m_uints.find(argument);
    if (given)
        *given = found != m_uints.end();
    return found == m_uints.end() ? 0 : found->second;
}
