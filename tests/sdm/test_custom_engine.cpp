// The programmer's custom engine: the long-lived algorithm-engine object
// other components open for one device of a chain, use through its named
// commands and utility operations, and close.
#include "sdm_bench.h"

#include "pgme_unified_algorithm.h"

#include <memory>

namespace {

using namespace sdmtest;

class CustomEngine : public SdmBench {
protected:
    PGMALGO_DO_SDM_UTIL* utility() const
    {
        return dynamic_cast<PGMALGO_DO_SDM_UTIL*>(programmer.m_custom_pgmalgo_object);
    }
};

// Open the device-manager utility for the second device, ask through a
// named command and a mailbox command, close: the object holds the device
// while open and lets it go on close.
TEST_F(CustomEngine, OpensUsesThroughANamedCommandAndCloses)
{
    add_part("LORIX2", 0);
    auto sdm = add_sdm("sx20a", 0, 0);
    connect();

    ASSERT_TRUE(programmer.unified_custom_engine_init(chain, 1, PGMALGO_SDM_UTILITY, false));
    PGMALGO_DO_SDM_UTIL* util = utility();
    ASSERT_NE(util, nullptr);
    EXPECT_FALSE(free_for_others(1));

    std::vector<PGMALGO_PARAM*> params = {
        PGMALGO_PARAM::alloc_dword(util, 0, true, ""), PGMALGO_PARAM::alloc_dword(util, 1, true, ""),
        PGMALGO_PARAM::alloc_bool(util, false, true, ""), PGMALGO_PARAM::alloc_bool(util, false, true, "")};
    // Not in user mode: the check answers false, the state still comes back.
    EXPECT_FALSE(util->command("cb_status_check", params));
    EXPECT_EQ(params[0]->get_dword(0), unsigned(sim::SDM_STATE_UNCONFIGURED));
    EXPECT_FALSE(params[2]->get_bool());

    const unsigned header = PGMALGO_DO_SDM_UTIL::build_command_header(sim::SDM_CHIP_ID, 0, 5, 0);
    unsigned* response = nullptr;
    unsigned count = 0;
    std::string text;
    ASSERT_TRUE(util->send_command(&header, 1, &response, &count, &text));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(response[0], (2u << 12) | (5u << 24));
    const uint64_t chip = sdm->config().chip_id;
    EXPECT_EQ(response[1], unsigned(chip));
    EXPECT_EQ(response[2], unsigned(chip >> 32));
    EXPECT_EQ(text, "Command CHIP_ID (0x002), 0 argument word(s). Response: success (0), 2 word(s). ");
    delete[] response;

    programmer.unified_custom_engine_terminate();
    EXPECT_EQ(programmer.m_custom_pgmalgo_object, nullptr);
    EXPECT_TRUE(free_for_others(1));
}

// A failed mailbox command leaves its message pending when the caller asked
// to post failures itself, and hands back the device's error response.
TEST_F(CustomEngine, AFailedCommandLeavesThePendingMessage)
{
    auto sdm = add_sdm("sx20a", 0, 0);
    sdm->fail_command(sim::SDM_BOOT_STATUS, sim::SDM_ERR_STATE);
    connect();
    ASSERT_TRUE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_SDM_UTILITY, false));
    PGMALGO_DO_SDM_UTIL* util = utility();
    ASSERT_NE(util, nullptr);
    util->m_post_failures = false;

    const unsigned header = PGMALGO_DO_SDM_UTIL::build_command_header(sim::SDM_BOOT_STATUS, 0, 0, 0);
    unsigned* response = nullptr;
    unsigned count = 0;
    EXPECT_FALSE(util->send_command(&header, 1, &response, &count, nullptr));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(response[0] & 0x7FF, unsigned(sim::SDM_ERR_STATE));
    delete[] response;
    ASSERT_NE(util->m_pending_message, nullptr);
    EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty());
    std::unique_ptr<MSG_POST> message(util->m_pending_message);
    util->m_pending_message = nullptr;
    message->post();
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR),
              std::vector<std::string>{"The device manager of device 1 refused BOOT_STATUS with error 3 (wrong state)"});

    // The device answers again.
    unsigned* words = nullptr;
    ASSERT_TRUE(util->get_boot_status(&words, &count));
    EXPECT_EQ(count, 1u);
    delete[] words;
    programmer.unified_custom_engine_terminate();
}

// One custom engine at a time: a second open is refused and leaves the first
// object working; closing when closed, or twice, does nothing.
TEST_F(CustomEngine, ASecondOpenIsRefusedAndClosingIsHarmless)
{
    programmer.unified_custom_engine_terminate();
    EXPECT_EQ(programmer.m_custom_pgmalgo_object, nullptr);

    add_sdm("sx20a", 0, 0);
    connect();
    ASSERT_TRUE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_SDM_UTILITY, false));
    PGMALGO* first = programmer.m_custom_pgmalgo_object;
    const size_t posted_before = sink.records().size();
    EXPECT_FALSE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_TRACE_LOG, false));
    EXPECT_EQ(programmer.m_custom_pgmalgo_object, first);
    EXPECT_EQ(sink.records().size(), posted_before);
    unsigned* words = nullptr;
    unsigned count = 0;
    EXPECT_TRUE(utility()->get_chip_id(&words, &count));
    delete[] words;

    programmer.unified_custom_engine_terminate();
    programmer.unified_custom_engine_terminate();
    EXPECT_EQ(programmer.m_custom_pgmalgo_object, nullptr);
    EXPECT_TRUE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_TRACE_LOG, false));
    programmer.unified_custom_engine_terminate();
}

// Simulation needs no cable: placeholder records, nothing prepared, and the
// device is never reached.
TEST_F(CustomEngine, ASimulatedOpenNeedsNoCableAndTouchesNoDevice)
{
    auto sdm = add_sdm("sx20a", 0, 0);
    tapx_sim_use_bench(bench);  // no cable selected on the programmer
    ASSERT_TRUE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_SDM_UTILITY, true));
    PGMALGO* object = programmer.m_custom_pgmalgo_object;
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->m_records->size(), 1u);
    EXPECT_TRUE((*object->m_records)[0]->is_simulated());
    EXPECT_TRUE(sdm->command_log().empty());

    object->m_post_failures = false;
    unsigned* words = nullptr;
    unsigned count = 0;
    EXPECT_FALSE(utility()->get_chip_id(&words, &count));
    EXPECT_NE(object->m_pending_message, nullptr);
    programmer.unified_custom_engine_terminate();
}

// A real open without a cable cannot prepare: nothing stays open and the
// next open can follow at once. A type the engine makes no object for still
// opens, with no object, until it is closed.
TEST_F(CustomEngine, FailedAndObjectlessOpens)
{
    add_sdm("sx20a", 0, 0);
    tapx_sim_use_bench(bench);
    EXPECT_FALSE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_SDM_UTILITY, false));
    EXPECT_EQ(programmer.m_custom_pgmalgo_object, nullptr);
    EXPECT_NE(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{});

    ASSERT_TRUE(programmer.set_hardware(cable->persistent_id()));
    EXPECT_TRUE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_NONE, false));
    EXPECT_EQ(programmer.m_custom_pgmalgo_object, nullptr);
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"Failed to create custom pgmalgo object"});
    EXPECT_FALSE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_SDM_UTILITY, false));
    programmer.unified_custom_engine_terminate();
    EXPECT_TRUE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_SDM_UTILITY, false));
    programmer.unified_custom_engine_terminate();
}

// An element without a device cannot be described: the open fails.
TEST_F(CustomEngine, AnElementWithoutADeviceFailsTheOpen)
{
    add_sdm("sx20a", 0, 0);
    connect();
    PGM_CHAIN_ELEMENT bare;
    std::vector<PGM_CHAIN_ELEMENT*> with_bare = {chain[0], &bare};
    EXPECT_FALSE(programmer.unified_custom_engine_init(with_bare, 0, PGMALGO_SDM_UTILITY, false));
    EXPECT_EQ(programmer.m_custom_pgmalgo_object, nullptr);
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"jtag_info"});
    EXPECT_TRUE(programmer.unified_custom_engine_init(chain, 0, PGMALGO_SDM_UTILITY, false));
    programmer.unified_custom_engine_terminate();
}

} // namespace
