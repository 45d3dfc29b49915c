// The families of the fault sweep: for each, a bench built afresh for every
// run, the chain and operations a host hands to engage, the JTAG-server
// calls the run makes, and what the devices hold after a run that succeeded.
//
// A family's run is a class on the family's own test fixture (the engine
// bench or one built on it), made and torn down once per run through
// FAMILY_ON, so that every run starts from an empty server, fresh settings
// and a fresh message sink.
#pragma once

#include "engine_bench.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace faultsweep {

class FAMILY_RUN {
public:
    virtual ~FAMILY_RUN() = default;
    // Builds the bench, the devices with their contents and the host's
    // chain; nothing is connected yet.
    virtual void build() = 0;
    // Installs the bench, selects its cable and runs engage as a host does
    // (the sink holds what that run posted); engage's result.
    virtual bool engage_as_host() = 0;
    // What a device holds that a successful run must not leave ("" when
    // every device holds what it should).
    virtual std::string wrong() = 0;
    virtual sim::FaultTable& faults() = 0;
    virtual const std::vector<MSG_RECORD>& records() const = 0;
    // The host's progress display for the run (none by default).
    virtual void set_progress_func(PGME_PROGRESS_FUNC func) = 0;
};

// A family run on the fixture FIXTURE (enginetest::EngineBench or a fixture
// derived from it): its SetUp and TearDown frame the run.
template <class FIXTURE>
class FAMILY_ON : public FIXTURE, public FAMILY_RUN {
public:
    FAMILY_ON() { FIXTURE::SetUp(); }
    ~FAMILY_ON() override { FIXTURE::TearDown(); }

    bool engage_as_host() override
    {
        this->connect();
        this->sink.clear();
        unsigned result = 0;
        return this->programmer.engage(mode(), &this->chain, false, &result);
    }
    sim::FaultTable& faults() override { return this->bench->faults(); }
    const std::vector<MSG_RECORD>& records() const override { return this->sink.records(); }
    void set_progress_func(PGME_PROGRESS_FUNC func) override { this->programmer.set_progress_func(func); }

protected:
    virtual PGM_PROGRAMMING_MODE mode() const { return PGM_MODE_JTAG; }

private:
    void TestBody() override {}
};

struct FAMILY_ROW {
    const char* name;
    std::function<std::unique_ptr<FAMILY_RUN>()> make;
    // The JTAG-server calls a fault-free run makes, by their client names.
    std::vector<std::string> calls;
};

// Every family of the sweep, one row each.
const std::vector<FAMILY_ROW>& family_rows();
// The row named `name` (a test failure and the first row when there is none).
const FAMILY_ROW& family_row(const std::string& name);

} // namespace faultsweep
