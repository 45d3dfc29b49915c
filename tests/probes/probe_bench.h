// The engine bench with what the probe tests read back: a fresh bench for
// each case of a table, and the debug lines and internal errors a call left.
#pragma once

#include "engine_bench.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace probetest {

class ProbeBench : public enginetest::EngineBench {
protected:
    // An empty bench with the fixture's cable, and no host chain.
    void start_over()
    {
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
        chain.clear();
        elements.clear();
        sink.clear();
    }



    // Needs the debug level on (INI "pgm_debug_level" 2).
    bool logged(const std::string& text) const
    {
        const std::vector<std::string> lines = texts_of(MSG_RECORD::DEBUG);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

} // namespace probetest
