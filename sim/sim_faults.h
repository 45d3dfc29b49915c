// Injected results: make a client call return a chosen code, once or always.
//
// Calls are named as the client names them ("tapx_flush", "tapx_lock", ...).
// The JTAG server asks take() at the start of every call; a non-zero answer
// is returned at once and the call does nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class FaultTable {
public:
    // From now on `call` returns `code`: after letting `skip` calls pass,
    // `times` calls in a row (0 = every call from then on). cable_pid limits
    // it to one cable's calls (0 = any cable).
    void inject(const std::string& call, uint32_t code, unsigned times = 1, unsigned skip = 0, unsigned cable_pid = 0);
    // Also forgets what count() counts.
    void clear()
    {
        m_faults.clear();
        m_counts.clear();
    }
    // From now on counts the calls named `call` on every cable (faulted or
    // not), for a test that places a fault at the n-th call of a run.
    void count(const std::string& call);
    // The calls named `call` since count(call); 0 when it is not counted.
    unsigned calls(const std::string& call) const;
    // The code the named call must return now (0 = none); counts the call.
    // Asked on every scan call: the name is not copied.
    uint32_t take(const char* call, unsigned cable_pid);

private:
    struct Fault {
        std::string call;
        uint32_t code;
        unsigned times;  // 0 = always
        unsigned skip;
        unsigned cable_pid;
        unsigned fired = 0;
    };
    std::vector<Fault> m_faults;
    std::vector<std::pair<std::string, unsigned>> m_counts;
};

} // namespace sim
