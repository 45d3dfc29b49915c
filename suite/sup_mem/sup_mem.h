// Memory and string helpers of the suite (libsup_mem).
#pragma once

#include <cstdarg>
#include <string>

namespace MEM_DETAIL {

// Replaces the text in `out` with the printf-style result of `format` and
// its arguments (C printf rules). A format made only of plain text, "%s"
// and "%%" is filled without the C library, so that report writers that
// format one line per key stay as fast as plain appends. A null `out` or
// `format` does nothing; a format the C library refuses leaves `out` empty.
void stl_raw_sprintf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with the arguments as a va_list.
void stl_raw_vsprintf(std::string* out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

} // namespace MEM_DETAIL
