// The programmer object: progress, the stop flag and the JTAG-clock texts.
#include "pgme_engine.h"
#include "sup_gen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<unsigned> g_sent;
void record_progress(unsigned percent)
{
    g_sent.push_back(percent);
}

// The previous value is the process's, so the test starts it at 0 as a new
// process has it, whatever ran before.
TEST(Progress, EqualValuesAreSentOnceAndTheFirstZeroNotAtAll)
{
    PGME_PROGRAMMER().set_percent_complete(0);
    g_sent.clear();
    PGME_PROGRAMMER programmer;
    unsigned meter = 77;
    programmer.set_progress_func(record_progress);
    programmer.set_external_progress_meter(&meter);
    programmer.set_percent_complete(0); // the process starts at 0
    programmer.set_percent_complete(5);
    programmer.set_percent_complete(5);
    programmer.set_percent_complete(100);
    programmer.set_percent_complete(0);
    EXPECT_EQ(g_sent, (std::vector<unsigned>{5, 100, 0}));
    EXPECT_EQ(meter, 0u);
}

TEST(Progress, TwoProgrammersShareThePreviousValue)
{
    g_sent.clear();
    PGME_PROGRAMMER first, second;
    first.set_percent_complete(40); // no sink: the previous value still advances
    second.set_progress_func(record_progress);
    second.set_percent_complete(40);
    second.set_percent_complete(41);
    EXPECT_EQ(g_sent, (std::vector<unsigned>{41}));
}

TEST(Progress, DownloadCallbackScalesToPercent)
{
    g_sent.clear();
    PGME_PROGRAMMER programmer;
    programmer.set_progress_func(record_progress);
    PGME_PROGRESS_CONTEXT context{&programmer, 3000000000u};
    PGME_PROGRAMMER::progress_callback(&context, 1500000000u); // 64-bit product
    PGME_PROGRESS_CONTEXT empty{&programmer, 0};
    PGME_PROGRAMMER::progress_callback(&empty, 10); // nothing to scale against
    EXPECT_EQ(g_sent, (std::vector<unsigned>{50}));
}

TEST(StopFlag, SetFromAnotherThreadIsSeenByARunningLoop)
{
    PGME_PROGRAMMER programmer;
    std::atomic<bool> polling{false};
    std::thread host([&] {
        while (!polling)
            std::this_thread::yield();
        programmer.set_user_stop(true);
    });
    // On real time: a stop that never shows fails after the deadline
    // instead of hanging the test.
    const bool was_virtual = gen_clock_is_virtual();
    gen_clock_set_virtual(false);
    const uint64_t deadline = gen_clock_now_us() + 10000000;
    bool seen = false;
    polling = true;
    while (!(seen = programmer.get_user_stop()) && gen_clock_now_us() < deadline)
        std::this_thread::yield();
    host.join();
    gen_clock_set_virtual(was_virtual);
    EXPECT_TRUE(seen) << "the stop request never reached the loop";
    EXPECT_TRUE(*programmer.get_user_stop_ptr());
    programmer.set_user_stop(false);
    EXPECT_FALSE(programmer.get_user_stop());
}

TEST(JtagClock, FrequencyTexts)
{
    const struct {
        unsigned hz;
        const char* text;
    } cases[] = {
        {0, ""},           {25000000, "25 MHz"}, {6000000, "6 MHz"}, {24000, "24 kHz"},
        {1000, "1 kHz"},   {999, "999 Hz"},      {1500, "1500 Hz"},  {1001000, "1001 kHz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PGME_PROGRAMMER::convert_jtagclk_to_string(c.hz, true), c.text) << c.hz;
}

} // namespace
