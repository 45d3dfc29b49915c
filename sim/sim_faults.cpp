#include "sim_faults.h"

namespace sim {

void FaultTable::inject(const std::string& call, uint32_t code, unsigned times, unsigned skip, unsigned cable_pid)
{
    m_faults.push_back(Fault{call, code, times, skip, cable_pid});
}

uint32_t FaultTable::take(const char* call, unsigned cable_pid)
{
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
