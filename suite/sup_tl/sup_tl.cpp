#include "sup_tl.h"

#include "sup_gen.h"
#include "sup_msg.h"

#include <cstdarg>

namespace {

void debug_line(const char* module, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    msg_local_vdebug(module, MSG_D_LEVEL_2, format, args);
    va_end(args);
}

} // namespace

ZTL_PROFILER::ZTL_PROFILER(const char* module, const char* name, unsigned, bool enabled)
    : m_module(module ? module : ""), m_name(name ? name : ""), m_enabled(enabled), m_start_us(gen_clock_now_us())
{
}

ZTL_PROFILER::~ZTL_PROFILER()
{
    if (m_enabled)
        debug_line(m_module.c_str(), "%s took %llu us", m_name.c_str(), (unsigned long long)elapsed_us());
}

uint64_t ZTL_PROFILER::elapsed_us() const
{
    return gen_clock_now_us() - m_start_us;
}
