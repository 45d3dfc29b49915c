// A bench for the engine's tests: one cable whose chain holds parts of the
// device table, the host's chain elements for them, and a JTAG algorithm
// that selects devices the way the real algorithms do.
#pragma once

#include "message_log.h"
#include "pgm_device_index.h"
#include "pgme_jtag_algorithm.h"
#include "sim_bench.h"
#include "sim_device.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace enginetest {

// The engine's progress function, which EngineBench gives its programmer:
// each percentage is kept in g_progress and forwarded to whatever a test puts
// in g_on_progress (nothing when empty). Every test starts with both empty.
inline std::vector<unsigned> g_progress;
inline std::function<void(unsigned)> g_on_progress;
inline void on_progress(unsigned percent)
{
    g_progress.push_back(percent);
    if (g_on_progress)
        g_on_progress(percent);
}

// Selects the elements whose operation mask shares a bit with op_mask (all
// of them, or the one at `index`), as every algorithm's set_active_device
// does, and lends its step state to the shifter.
class TestJtagAlgorithm : public PGME_JTAG_ALGORITHM {
public:
    TestJtagAlgorithm(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* chain,
                      bool quiet = false)
        : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), chain, "TEST", "test", "1.0", quiet)
    {
        m_jtag_chain = shifter;
    }

    bool set_active_device(unsigned index, unsigned op_mask) override
    {
        m_n_active = 0;
        for (size_t i = 0; i < m_device_chain->size(); ++i) {
            const PGM_CHAIN_ELEMENT* e = (*m_device_chain)[i];
            bool active = (index == DEFAULT_STATE || index == i) && (e->get_operation_mask() & op_mask);
            m_op_mask[e->get_tap_position()].set_active(active);
            m_n_active += active;
        }
        m_active_device = index;
        m_jtag_chain->set_padding(index);
        m_jtag_chain->set_mask(m_op_mask);
        return m_n_active != 0;
    }

    PGME_JTAG_CHAIN* shifter() { return m_jtag_chain; }
};

class EngineBench : public ::testing::Test, public testsupport::MessageLog {
protected:
    void SetUp() override
    {
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
        cable->define_parameter("JtagClock", 24000000);
        cable->define_parameter("JtagClockAutoAdjust", 0);
        g_progress.clear();
        g_on_progress = nullptr;
        programmer.set_progress_func(on_progress);
    }

    void TearDown() override
    {
        // A test's progress hook may hold on to the fixture.
        g_on_progress = nullptr;
        for (auto& e : elements)
            e.reset();
        tapx_sim_use_bench(nullptr);
        cfg_reset();
    }

    // A device of the table on the cable's chain, and its host element with
    // the given operation mask.
    sim::Tap& add_part(const char* part, unsigned op_mask = 0x01)
    {
        sim::Tap& tap = cable->add_device(tapx_sim_part_desc(part));
        add_element(part, op_mask);
        return tap;
    }

    PGM_CHAIN_ELEMENT* add_element(const char* part, unsigned op_mask)
    {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(part, nullptr);
        EXPECT_NE(device, nullptr) << part;
        elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
        elements.back()->set_operation_mask(op_mask);
        elements.back()->set_tap_position(unsigned(chain.size()));
        chain.push_back(elements.back().get());
        return elements.back().get();
    }

    // An empty bench again with a cable at `clock_hz`, for a test that walks
    // several set-ups.
    void fresh_cable(unsigned clock_hz)
    {
        sink.clear();
        elements.clear();
        chain.clear();
        shifter.reset();
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
        cable->define_parameter("JtagClock", clock_hz);
        cable->define_parameter("JtagClockAutoAdjust", 0);
    }

    // Installs the bench and selects its cable on the programmer.
    void connect()
    {
        tapx_sim_use_bench(bench);
        ASSERT_TRUE(programmer.set_hardware(cable->persistent_id()));
        shifter = std::make_unique<PGME_JTAG_CHAIN>(chain);
    }

    // One engine run in JTAG mode over the chain, connecting first if the
    // test has not.
    bool engage()
    {
        if (!shifter)
            connect();
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    // The opcode a part's device model sees for an instruction role.
    static unsigned opcode(const char* part, PGM_INSTR_NAME role)
    {
        const PGM_BIT_ARRAY* bits = PGM_DEVICE_INDEX::lookup_device(part, nullptr)->get_jtag_info()->instr(role);
        return bits ? bits->get_data_in_dword(0, 32) : 0;
    }

    // Whether another application can open the device at `tap` with an
    // exclusive claim of `instruction` and lock it now: a run left nothing of
    // that device open or locked.
    bool free_for_others(unsigned tap, unsigned instruction)
    {
        TAPX_SIM_CLIENT_SCOPE other(tapx_sim_new_client("Signal Probe"));
        TAPX_HARDWARE hw;
        if (tapx_find_hardware(cable->persistent_id(), &hw, 0) != 0)
            return false;
        TAPX_OPEN* open = nullptr;
        const TAPX_CLAIM claim{TAPX_CLAIM_EXCLUSIVE, instruction};
        bool ok = tapx_lock_chain(hw.chain, 0) == 0;
        ok = ok && tapx_open_device(hw.chain, tap, &open, &claim, 1, "Signal Probe") == 0;
        tapx_unlock_chain(hw.chain);
        ok = ok && tapx_lock(open, 0, TAPX_PACK_QUEUE) == 0;
        if (open)
            tapx_close_device(open);
        return ok;
    }

    // `end` after a step that failed and closed the devices: it fails, posts
    // nothing and sends not one clock to the cable.
    void expect_end_touches_nothing(PGME_ALGORITHM& algorithm)
    {
        const size_t posted_before = posted_texts().size();
        cable->reset_stats();
        EXPECT_FALSE(algorithm.end(DEFAULT_STATE));
        EXPECT_EQ(cable->stats().tck, 0u);
        EXPECT_EQ(posted_texts().size(), posted_before) << ::testing::PrintToString(posted_texts());
        EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
    }

    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    PGME_PROGRAMMER programmer;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    std::unique_ptr<PGME_JTAG_CHAIN> shifter;
};

} // namespace enginetest
