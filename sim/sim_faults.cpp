#include "sim_faults.h"

namespace sim {

void FaultTable::inject(const std::string& call, uint32_t code, unsigned times, unsigned skip, unsigned cable_pid)
{
    m_faults.push_back(Fault{call, code, times, skip, cable_pid});
}

void FaultTable::count(const std::string& call)
{
    for (const auto& c : m_counts)
        if (c.first == call)
            return;
    m_counts.emplace_back(call, 0);
}

unsigned FaultTable::calls(const std::string& call) const
{
    for (const auto& c : m_counts)
        if (c.first == call)
            return c.second;
    return 0;
}

uint32_t FaultTable::take(const char* call, unsigned cable_pid)
{
    for (auto& c : m_counts)
        c.second += c.first == call;
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->call != call || (it->cable_pid && cable_pid && it->cable_pid != cable_pid))
            continue;
        if (it->skip) {
            --it->skip;
            return 0;
        }
        uint32_t code = it->code;
        ++it->fired;
        if (it->times && it->fired >= it->times)
            m_faults.erase(it);
        return code;
    }
    return 0;
}

} // namespace sim
