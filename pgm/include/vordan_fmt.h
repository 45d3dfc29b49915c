// printf-style formatting into a string through fmt. A format that does not
// fit its arguments never throws: the result is a diagnostic that names the
// format and shows every argument.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstddef>
#include <string>

namespace VORDAN {

// Formats with fmt's printf rules. On success moves the text into `out` and
// returns true; on any formatting error `out` becomes "(unprintable)".
bool fmt_sprintf_helper(std::string& out, fmt::string_view format, fmt::printf_args args);

// Replaces `out` with the diagnostic for a format that does not fit its
// `argument_count` arguments: a fixed first line, the format, then one
// "arg[i]: " line per argument in fmt's default presentation.
void fmt_args_error(std::string& out, fmt::string_view format, size_t argument_count, fmt::format_args args);

template <typename Format, typename... Args>
std::string fmt_sprintf(const Format& format, const Args&... args)
{
    std::string result;
    if (fmt_sprintf_helper(result, format, fmt::make_printf_args(args...)))
        return result;
    fmt_args_error(result, format, sizeof...(Args), fmt::make_format_args(args...));
    return result;
}

// The instances most call sites use are compiled once, in each library.
extern template std::string fmt_sprintf(const char* const&, const char* const&);
extern template std::string fmt_sprintf(const char* const&, const unsigned&);
extern template std::string fmt_sprintf(const char* const&, const unsigned&, const unsigned&);
extern template std::string fmt_sprintf(const char* const&, const unsigned&, const unsigned&, const unsigned&);
extern template std::string fmt_sprintf(const char* const&, const unsigned&, const unsigned short&);
extern template std::string fmt_sprintf(const char* const&, const unsigned&, const char* const&);
extern template std::string fmt_sprintf(const char* const&, const double&);

} // namespace VORDAN
