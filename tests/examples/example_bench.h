// The README's examples as pgm_host runs them, for the tests that check
// what the simulated devices hold afterwards: an example's bench file and
// chain file (both under the example tree's examples/) through engage on
// the bench's first cable, in the chain file's mode.
#pragma once

#include "message_log.h"
#include "pgm_chain_element.h"
#include "pgme_engine.h"
#include "pgmio_cdf.h"
#include "sim_bench.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace examplebench {

// The example tree the build lays out: examples/ beside this build as build/.
inline const std::string TREE = PGM_EXAMPLE_TREE;

class ExampleBench : public ::testing::Test, public testsupport::MessageLog {
protected:
    void TearDown() override
    {
        tapx_sim_use_bench(nullptr);
        cfg_reset();
    }

    // Loads the example's bench ("" the default bench) and runs its chain
    // file on cable `cable_index` (0-based) in the file's mode; `before` may
    // change the bench's devices first.
    bool run(const std::string& bench_file, const std::string& chain_file,
             const std::function<void(sim::Bench&)>& before = nullptr, size_t cable_index = 0)
    {
        std::string error;
        auto resolve = [](const std::string& part, sim::DeviceDesc& d) { return tapx_sim_part_desc(part, d); };
        bench = bench_file.empty() ? sim::Bench::make_default(resolve)
                                   : sim::Bench::load_file(TREE + "/examples/" + bench_file, resolve, &error);
        EXPECT_TRUE(bench) << error;
        if (!bench)
            return false;
        if (before)
            before(*bench);
        tapx_sim_use_bench(bench);
        PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
        unsigned flags = 0;
        std::vector<PGM_CHAIN_ELEMENT*> made;
        const bool read = PGMIO_CDF::read(FIO_PATH(TREE + "/examples/" + chain_file), mode, made, flags, nullptr, true);
        for (PGM_CHAIN_ELEMENT* e : made)
            owned.emplace_back(e);
        EXPECT_TRUE(read);
        if (!read)
            return false;
        used = cable_index;
        programmer.set_hardware(bench->cable(cable_index).persistent_id());
        return programmer.engage(mode, &made, false, nullptr);
    }

    std::shared_ptr<sim::Bench> bench;
    size_t used = 0; // the cable of the run
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    PGME_PROGRAMMER programmer;
};

} // namespace examplebench
