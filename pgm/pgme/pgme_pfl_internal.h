// What the parallel-flash-loader sources share: the debug lines, the bytes of
// a node data shift and the internal-error report.
#pragma once

#include "pgm_debug.h"
#include "sup_msg.h"
#include "vordan_fmt.h"

#include <cstdint>
#include <string>

namespace pfl_detail {

inline void debug_line(const std::string& text)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text.c_str());
}

template <typename... Args>
void debug(const char* format, const Args&... args)
{
    debug_line(VORDAN::fmt_sprintf(format, args...));
}

// The eight bytes of a node data shift, least significant first.
inline void put_u64(unsigned char bytes[8], uint64_t value)
{
    for (unsigned i = 0; i < 8; ++i)
        bytes[i] = (unsigned char)(value >> (8 * i));
}

inline void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

} // namespace pfl_detail
