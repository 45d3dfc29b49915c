// The suite's template containers and profiling scopes, as far as the
// engine uses them: ZTL_PROFILER, a scope that times itself on the process
// clock (sup_gen.h) and, when enabled, writes one debug line of its module
// at level 2 when it ends: "<name> took <microseconds> us".
#pragma once

#include <cstdint>
#include <string>

class ZTL_PROFILER {
public:
    // `id` is kept for callers (0xFFFFFFFF: none); `enabled` false makes the
    // scope silent.
    ZTL_PROFILER(const char* module, const char* name, unsigned id, bool enabled);
    ~ZTL_PROFILER();
    ZTL_PROFILER(const ZTL_PROFILER&) = delete;
    ZTL_PROFILER& operator=(const ZTL_PROFILER&) = delete;

    // Microseconds since the scope began.
    uint64_t elapsed_us() const;

private:
    std::string m_module;
    std::string m_name;
    bool m_enabled;
    uint64_t m_start_us;
};
