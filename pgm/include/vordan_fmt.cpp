// printf-style formatting through fmt, with the diagnostic for a format that does not fit.
#include "vordan_fmt.h"

namespace VORDAN {

bool fmt_sprintf_helper(std::string& out, fmt::string_view format, fmt::printf_args args)
{
    try {
        out = fmt::vsprintf(format, args);
        return true;
    } catch (...) {
        out = "(unprintable)";
        return false;
    }
}

void fmt_args_error(std::string& out, fmt::string_view format, size_t argument_count, fmt::format_args args)
{
    out = fmt::format("ERROR: args not compatible with format string\nformat: {}\n", format);
    for (size_t i = 0; i < argument_count; ++i) {
        out += fmt::format("arg[{}]: ", i);
        try {
            // "{i}\n": the i-th argument alone, in its default presentation.
            std::string position = fmt::sprintf("{%d}\n", i);
            out += fmt::vformat(position, args);
        } catch (...) {
            out += "(unprintable)\n";
        }
    }
}

template std::string fmt_sprintf(const char* const&, const char* const&);
template std::string fmt_sprintf(const char* const&, const unsigned&);
template std::string fmt_sprintf(const char* const&, const unsigned&, const unsigned&);
template std::string fmt_sprintf(const char* const&, const unsigned&, const unsigned&, const unsigned&);
template std::string fmt_sprintf(const char* const&, const unsigned&, const unsigned short&);
template std::string fmt_sprintf(const char* const&, const unsigned&, const char* const&);
template std::string fmt_sprintf(const char* const&, const double&);

} // namespace VORDAN
