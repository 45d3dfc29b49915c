/*
 * Formats printf-style text into a std::string by one of two routes. The format is scanned first:
 * with only %s and %% in it the pieces are appended directly, otherwise vsnprintf does the work.
 * The variadic function just passes its arguments on as a va_list.
 */
#include "sup_mem.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// True when every conversion of `format` is "%s" or "%%".
bool only_text_conversions(const char* format)
{
    // Stepping by two makes "%%d" a literal percent and a 'd'. A '%' at the very end fails on the
    // terminator, before p + 2 could pass it.
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p + 2, '%'))
        if (p[1] != 's' && p[1] != '%')
            return false;
    return true;
}

void fill_text_conversions(std::string& out, const char* format, va_list args)
{
    const char* plain = format;
    for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(plain, '%')) {
        out.append(plain, size_t(p - plain));
        if (p[1] == '%') {
            out.push_back('%');
        } else {
            const char* text = va_arg(args, const char*);
            out.append(text != nullptr ? text : "(null)");
        }
        plain = p + 2;
    }
    out.append(plain);
}

} // namespace

void MEM_DETAIL::stl_raw_sprintf(std::string* out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    stl_raw_vsprintf(out, format, args);
    va_end(args);
}

void MEM_DETAIL::stl_raw_vsprintf(std::string* out, const char* format, va_list args)
{
    if (out == nullptr || format == nullptr)
        return;
    // The old text goes before the arguments are read, so none of them may point into *out.
    out->clear();
    va_list again;
    va_copy(again, args);
    if (only_text_conversions(format)) {
        fill_text_conversions(*out, format, again);
        va_end(again);
        return;
    }
    char small[256];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length >= 0 && size_t(length) < sizeof small) {
        out->assign(small, size_t(length));
    } else if (length >= 0) {
        // From 256 characters on, text and terminator do not fit in `small`. The second pass needs
        // `again` because the first used up `args`.
        out->resize(size_t(length));
        std::vsnprintf(&(*out)[0], size_t(length) + 1, format, again);
    }
    va_end(again);
}
