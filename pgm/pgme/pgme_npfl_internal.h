// What the NAND-flash-loader sources share: debug lines, status messages,
// internal errors and the clock.
#pragma once

#include "pgme_msgs.h"
#include "pgme_pfl_internal.h"
#include "sup_gen.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace npfl_detail {

using pfl_detail::debug;
using pfl_detail::debug_line;
using pfl_detail::internal_error;

inline uint64_t now_sec()
{
    return gen_clock_now_us() / 1000000;
}

inline void post_status(const std::string& text)
{
    pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(text));
}

inline std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower((unsigned char)c));
    return s;
}

} // namespace npfl_detail
