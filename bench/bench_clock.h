// Wall-clock helper of the benchmarks: they time the host's own work, which
// the simulated bench's virtual clock does not see.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
