// Wall-clock helper of the benchmarks: they time the host's own work, which
// the simulated bench's virtual clock does not see.
#pragma once

#include <chrono>

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
