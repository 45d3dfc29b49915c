// Wall-clock helper of the benchmarks: they time the host's own work, which
// the simulated bench's virtual clock does not see.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The CPU time of the calling thread, seconds: what a step costs however
// often a loaded machine takes the processor away from it (the steps the
// benchmarks time never sleep; the simulated bench's clock is virtual).
inline double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The middle value (0 when there is none): the benchmarks' ratios over a
// few iterations, where one disturbed by the machine must not move them.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}
