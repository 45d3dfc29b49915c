// The engage frame: the cable claim, the chain check, the roads by mode, the
// outcome messages, the done callback, progress and the cable release; and
// passive-serial configuration end to end on the simulated bench.
#include "engine_bench.h"

#include "pgmio_bitfield.h"
#include "sim_serial.h"

namespace enginetest {
namespace {

int g_done_calls = 0;
size_t g_done_size = 0;
void record_done(std::vector<PGM_CHAIN_ELEMENT*> chain)
{
    ++g_done_calls;
    g_done_size = chain.size();
}

class Engage : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        g_done_calls = 0;
        programmer.set_programming_done_device_chain_callback(record_done);
        cfg_set_value("pgm_debug_level", "2"); // the claim and release lines
    }

    // Messages and the frame's debug lines, in order.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const MSG_RECORD& r : sink.records())
            if (r.kind != MSG_RECORD::DEBUG || r.text == "Request Hardware" || r.text == "Release Hardware")
                out.push_back(r.text);
        return out;
    }

    static bool starts_with(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

    void expect_frame(const std::vector<std::string>& middle)
    {
        std::vector<std::string> got = lines();
        ASSERT_GE(got.size(), 2u) << ::testing::PrintToString(got);
        EXPECT_TRUE(starts_with(got.front(), "Started Programmer operation at "));
        EXPECT_TRUE(starts_with(got.back(), "Ended Programmer operation at "));
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end() - 1), middle);
    }
};

TEST_F(Engage, WithoutACableNothingRunsAndNothingIsReleased)
{
    add_element("vr1k10", 0x01);
    EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
    expect_frame({"Request Hardware", "Can't access programming hardware Unknown"});
    EXPECT_EQ(g_done_calls, 0);
}

TEST_F(Engage, RefusedChainIsReleasedWithoutOutcome)
{
    add_part("vr1k10", 0x01);
    connect();
    // An SRAM FPGA cannot be programmed over the active-serial port.
    EXPECT_FALSE(programmer.engage(PGM_MODE_ACTIVE_SERIAL, &chain, false, nullptr));
    // Refused aloud: the user learns why nothing ran.
    expect_frame({"Request Hardware",
                  "The selected device is not supported in the selected programming mode or for the requested "
                  "operation. Select a device that supports the selected operation or select an operation the "
                  "device supports.",
                  "Release Hardware"});
    EXPECT_EQ(g_done_calls, 0);
    EXPECT_TRUE(g_progress.empty());
}

TEST_F(Engage, RunWithoutWorkIsNotSupportedUntilSomeDeviceWasProcessed)
{
    add_part("vr1k10", 0); // on the chain, nothing asked of it
    connect();
    EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
    expect_frame({"Request Hardware",
                  "The selected device is not supported in the selected programming mode or for the requested "
                  "operation. Select a device that supports the selected operation or select an operation the "
                  "device supports.",
                  "Release Hardware"});
    EXPECT_EQ(g_done_calls, 1);
    EXPECT_EQ(g_done_size, 1u);
    EXPECT_TRUE(g_progress.empty());

    // A programmer that processed a device before reports the same run as a
    // success; a stop asked before the call is forgotten.
    programmer.set_device_processed();
    programmer.set_user_stop(true);
    sink.clear();
    EXPECT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
    expect_frame({"Request Hardware", "Successfully performed operation(s)", "Release Hardware"});
    EXPECT_FALSE(programmer.get_user_stop());
    EXPECT_EQ(g_progress, std::vector<unsigned>{100});
}

TEST_F(Engage, UnknownModeIsAnInternalError)
{
    add_part("MULTIPLE", 0);
    cable->add_device(tapx_sim_part_desc("vr1k10"));
    connect();
    EXPECT_FALSE(programmer.engage(PGM_PROGRAMMING_MODE(7), &chain, false, nullptr));
    expect_frame({"Request Hardware", "Unknown programming mode", "Release Hardware"});
}

TEST_F(Engage, KexFileOnAChainOfSeveralDevicesIsRefused)
{
    add_part("vr1k10", 0x01);
    add_part("LORIX2", 0);
    chain[0]->set_file_path(FIO_PATH("design.KBC"));
    connect();
    EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
    expect_frame({"Request Hardware", "Multiple files specified in Programmer", "Release Hardware"});
    EXPECT_EQ(g_done_calls, 1);
}

class PassiveSerial : public Engage {
protected:
    // FPGAs on the cable's passive-serial port, one element each with a
    // bitstream of `bits`.
    void add_fpgas(std::initializer_list<size_t> sizes)
    {
        for (size_t bits : sizes) {
            auto fpga = std::make_shared<sim::PassiveSerialFpga>("ps", bits);
            cable->add_passive_serial_device(fpga);
            fpgas.push_back(fpga);
            PGM_CHAIN_ELEMENT* element = add_element("vr1k10", 0x01);
            std::vector<unsigned char> data((bits + 7) / 8, 0xA5);
            auto* bitfield = new PGMIO_BITFIELD("test", 0);
            bitfield->set_data(data.data(), unsigned(bits));
            element->set_bitfield(bitfield);
        }
        connect();
    }
    void fresh_bench()
    {
        tapx_sim_use_bench(nullptr);
        chain.clear();
        elements.clear();
        fpgas.clear();
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
    }
    std::vector<std::shared_ptr<sim::PassiveSerialFpga>> fpgas;
};

TEST_F(PassiveSerial, ConfiguresEveryDeviceWithProgressTo100)
{
    add_fpgas({300000, 200000});
    EXPECT_TRUE(programmer.engage(PGM_MODE_PASSIVE_SERIAL, &chain, false, nullptr));
    expect_frame({"Request Hardware", "Configuration succeeded -- 2 device(s) configured", "Release Hardware"});
    EXPECT_TRUE(fpgas[0]->conf_done());
    EXPECT_TRUE(fpgas[1]->conf_done());
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back(), 100u);
    EXPECT_GT(g_progress.size(), 2u) << "progress during the download";
    EXPECT_EQ(g_done_calls, 0) << "no done callback in passive serial";
}

TEST_F(PassiveSerial, FailuresNameWhatWentWrong)
{
    struct Case {
        const char* what;
        std::function<void(std::vector<std::shared_ptr<sim::PassiveSerialFpga>>&)> knob;
        std::vector<std::string> messages;
    } cases[] = {
        {"no device out of reset", [](auto& fpga) { fpga[0]->fail_reset = true; },
         {"Unable to reset device before configuration", "Configuration failed"}},
        {"second device rejects its data",
         [](auto& fpga) { fpga[1]->reject_after_bits = 500; },
         {"Device did not accept configuration data (after 1500 bits sent)",
          "Device number 2 failed to configure in passive serial chain", "Configuration failed"}},
        {"CONF_DONE stays low", [](auto& fpga) { fpga[2]->conf_done_stuck_low = true; },
         {"CONF_DONE pin failed to go high", "Configuration failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_bench();
        add_fpgas({1000, 1000, 1000});
        c.knob(fpgas);
        sink.clear();
        EXPECT_FALSE(programmer.engage(PGM_MODE_PASSIVE_SERIAL, &chain, false, nullptr));
        std::vector<std::string> middle{"Request Hardware"};
        middle.insert(middle.end(), c.messages.begin(), c.messages.end());
        middle.push_back("Release Hardware");
        expect_frame(middle);
    }
}

TEST_F(PassiveSerial, ElementWithoutBitstreamFailsBeforeTheDownload)
{
    add_part("vr1k10", 0x01);
    connect();
    EXPECT_FALSE(programmer.engage(PGM_MODE_PASSIVE_SERIAL, &chain, false, nullptr));
    expect_frame({"Request Hardware", "Configuration failed", "Release Hardware"});
    EXPECT_EQ(cable->stats().passive_serial_bits, 0u);
}

} // namespace
} // namespace enginetest
