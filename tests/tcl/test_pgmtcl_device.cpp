// The device object on a bench built in code: the chain it makes of a scan,
// the display names, device selection and the cable failures' messages.
#include "pgmtcl_device.h"
#include "tcl_fixture.h"
#include "pgmtcl_mgr.h"

#include "pgm_common.h"
#include "pgme_engine.h"
#include "sim_bench.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const BENCH = R"(
cable "Bench-A [USB-0]"
device part=vr2k15
device "anonymous" ir=10 noidcode
device part=sx10a
cable "Bench-B [USB-1]"
device part=sx10a
)";

// Installs BENCH as the server's bench.
void use_bench()
{
    std::string error;
    auto bench = sim::Bench::parse(
        BENCH, [](const std::string& part, sim::DeviceDesc& desc) { return tapx_sim_part_desc(part, desc); }, &error);
    ASSERT_TRUE(bench) << error;
    tapx_sim_use_bench(bench);
}

class DeviceObject : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(use_bench());
        device.reset(PGMTCL_MGR::get_manager().get_device(nullptr));
    }
    void TearDown() override
    {
        device.reset();
        tapx_sim_use_bench(nullptr);
    }
    std::vector<unsigned> posted_ids() const
    {
        std::vector<unsigned> ids;
        for (const MSG_RECORD& record : sink.records())
            ids.push_back(record.id);
        return ids;
    }

    MSG_CAPTURE_SINK sink;
    std::unique_ptr<PGMTCL_DEVICE> device;
};

TEST_F(DeviceObject, ScanNamesEveryDeviceByItsIdcodeAndSkipsNone)
{
    ASSERT_TRUE(device->set_device_cable("Bench-A"));
    const std::vector<std::string>& names = device->get_device_names();
    ASSERT_EQ(names.size(), 3u) << "a device without IDCODE becomes an unknown device";
    EXPECT_EQ(names[2], PGM_COMMON::convert_dword_to_hex_string(tapx_sim_part_desc("sx10a").idcode, 8, true));
    EXPECT_EQ(names[1], "00000000");
    EXPECT_TRUE(device->set_device_index(3));
    EXPECT_TRUE(posted_ids().empty());
}

TEST_F(DeviceObject, DeclaredNameWithASuffixFindsThePartBeforeTheSlash)
{
    TAPX_HARDWARE hardware{};
    ASSERT_EQ(tapx_find_hardware("Bench-A", &hardware, 0), 0u);
    ASSERT_EQ(tapx_lock_chain(hardware.chain, 0), 0u);
    TAPX_DEVICE record{};
    record.ir_length = 10;
    record.name = "sx10a/rev2";
    ASSERT_EQ(tapx_define_device(hardware.chain, 1, &record), 0u);
    tapx_unlock_chain(hardware.chain);

    ASSERT_TRUE(device->set_device_cable("Bench-A"));
    ASSERT_EQ(device->get_device_names().size(), 3u);
    EXPECT_EQ(device->get_device_names()[1], "sx10a/rev2");
    ASSERT_TRUE(device->set_device_index(2));
    EXPECT_TRUE(device->init()) << "found as the device-manager part, so the mailbox opens";
    device->terminate();
}

TEST_F(DeviceObject, IndexOutsideTheChainFailsWithItsMessage)
{
    ASSERT_TRUE(device->set_device_cable("Bench-B"));
    struct Case {
        unsigned index;
        unsigned id;
    } cases[] = {{0, 22583}, {2, 22585}, {0x80000000u, 22583}, {0xFFFFFFFFu, 22583}};
    for (const Case& c : cases) {
        sink.clear();
        EXPECT_FALSE(device->set_device_index(c.index)) << c.index;
        EXPECT_EQ(posted_ids(), std::vector<unsigned>{c.id}) << c.index;
    }
    EXPECT_TRUE(device->set_device_index(1));
}

TEST_F(DeviceObject, CableNameThatFitsSeveralKeepsTheEarlierChain)
{
    ASSERT_TRUE(device->set_device_cable("Bench-A [USB-0]"));
    ASSERT_TRUE(device->set_device_index(3));
    EXPECT_FALSE(device->set_device_cable("Bench"));
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{22587});
    EXPECT_EQ(device->get_device_names().size(), 3u);
    EXPECT_TRUE(device->init()) << "the earlier selection still opens";
    EXPECT_TRUE(device->terminate());
}

TEST_F(DeviceObject, ClearDropsTheSelection)
{
    ASSERT_TRUE(device->set_device_cable("Bench-B"));
    ASSERT_TRUE(device->set_device_index(1));
    EXPECT_TRUE(device->clear());
    EXPECT_TRUE(device->get_device_names().empty());
    EXPECT_FALSE(device->init());
    EXPECT_FALSE(device->set_device_index(1));
}

TEST_F(DeviceObject, DeviceInfoAddsTheDeviceManagersKeysWhileOpen)
{
    ASSERT_TRUE(device->set_device_cable("Bench-B"));
    ASSERT_TRUE(device->set_device_index(1));
    const std::string jtag_id =
        PGM_COMMON::convert_dword_to_hex_string(tapx_sim_part_desc("sx10a").idcode, 8, true);

    std::map<PGMTCL_DEVICE_INFO_PARAM, std::string> closed;
    ASSERT_TRUE(device->get_device_info(closed));
    EXPECT_EQ(closed.size(), 2u) << "without an open API only name and JTAG ID";
    EXPECT_EQ(closed[PGMTCL_DEVICE_INFO_NAME], jtag_id);
    EXPECT_EQ(closed[PGMTCL_DEVICE_INFO_JTAG_ID], jtag_id);

    ASSERT_TRUE(device->init());
    std::map<PGMTCL_DEVICE_INFO_PARAM, std::string> info;
    info[PGMTCL_DEVICE_INFO_ERROR_LOCATION] = "kept";
    ASSERT_TRUE(device->get_device_info(info));
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_BOOT_STATUS], "00000001");
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_CHIP_ID], "030110DD5D4E0001") << "the chip id words as one number";
    EXPECT_FALSE(info[PGMTCL_DEVICE_INFO_STATE].empty());
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_CONF_DONE], "0") << "an unconfigured device";
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_ERROR_LOCATION], "kept") << "no error: the error keys are not touched";
    EXPECT_TRUE(posted_ids().empty());
    device->terminate();
    EXPECT_STREQ(PGMTCL_DEVICE_INFO_PARAM_NAME[PGMTCL_DEVICE_INFO_CLOCK_SOURCE], "CLOCK_SOURCE[7:6]");
}

TEST_F(DeviceObject, OnlyOneDeviceApiOpensOnTheSharedProgrammer)
{
    std::unique_ptr<PGMTCL_DEVICE> other(PGMTCL_MGR::get_manager().get_device(nullptr));
    ASSERT_TRUE(device->set_device_cable("Bench-B"));
    ASSERT_TRUE(device->set_device_index(1));
    ASSERT_TRUE(other->set_device_cable("Bench-B"));
    ASSERT_TRUE(other->set_device_index(1));
    ASSERT_TRUE(device->init());
    EXPECT_FALSE(other->init());
    std::string text;
    EXPECT_TRUE(other->terminate());
    EXPECT_TRUE(device->send_command(1, nullptr, 0, text)) << "the refused one's close leaves the first open";
    device->terminate();
    EXPECT_TRUE(other->init()) << "free again once the first is closed";
    other->terminate();

    // A trace-log capture gives the engine up; whoever opens it next keeps it
    // against the capturing device's later operations and close.
    ASSERT_TRUE(device->init());
    ASSERT_TRUE(device->capture_debug_trace_log("", 0));
    ASSERT_TRUE(other->init());
    sink.clear();
    EXPECT_FALSE(device->send_command(1, nullptr, 0, text)) << "not through the other device's engine";
    EXPECT_EQ(sink.records().size(), 1u) << "reported as an internal error";
    EXPECT_FALSE(device->capture_debug_trace_log("", 0)) << "the engine is the other device's";
    device->terminate();
    EXPECT_TRUE(other->send_command(1, nullptr, 0, text));
    other->terminate();
}

TEST_F(DeviceObject, TextFormDecodesTheExchangeAndNeedsAnOpenApi)
{
    ASSERT_TRUE(device->set_device_cable("Bench-B"));
    ASSERT_TRUE(device->set_device_index(1));
    std::string text = "untouched";
    EXPECT_FALSE(device->send_command(1, nullptr, 0, text)) << "no API open yet";
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(sink.records().size(), 1u) << "reported as an internal error";

    ASSERT_TRUE(device->init());
    EXPECT_TRUE(device->send_command(1, nullptr, 0, text));
    EXPECT_NE(text, "untouched");
    EXPECT_FALSE(text.empty());
    std::string refused;
    sink.clear();
    EXPECT_FALSE(device->send_command(0x7FF, nullptr, 0, refused));
    EXPECT_FALSE(refused.empty()) << "the decoded error code of the refusal";
    EXPECT_TRUE(sink.records().empty()) << "the text carries the refusal";
    EXPECT_EQ(device->decode_response(nullptr, 0), "");
    device->terminate();
}

// The buffer form gives back only words: the device posts the engine's
// message for a refused command, while the API's own send stays silent.
TEST_F(DeviceObject, RefusedCommandInTheBufferFormPostsTheEnginesMessage)
{
    ASSERT_TRUE(device->set_device_cable("Bench-B"));
    ASSERT_TRUE(device->set_device_index(1));
    ASSERT_TRUE(device->init());
    unsigned* response = nullptr;
    unsigned response_count = 0;
    sink.clear();
    EXPECT_FALSE(device->send_command(0x7FF, nullptr, 0, &response, &response_count, nullptr, nullptr));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response[0] & 0x7FF, 1u) << "the device's error code";
    delete[] response;
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].text, "The device manager of device 1 refused UNKNOWN with error 1 (unknown command)");

    PGMTCL_DEVICE_API_SDM api;
    device->terminate();
    ASSERT_TRUE(api.init(device.get()));
    sink.clear();
    response = nullptr;
    EXPECT_FALSE(api.send_command(0x7FF, nullptr, 0, &response, &response_count, nullptr, nullptr));
    delete[] response;
    EXPECT_TRUE(sink.records().empty());
    api.terminate();
}

// Orderable part numbers of the device at each position of a chain: the
// device table's parts that answer with its IDCODE, their numbers in the
// device's own package, engineering samples only once released, each once.
TEST(DevicePartNumbers, PartsOfTheDevicesThatAnswerWithTheSelectedIdcode)
{
    std::string error;
    auto bench = sim::Bench::parse(R"(
cable "Opn-A [USB-0]"
device part=vr2k15
device "anonymous" ir=10 noidcode
device part=vr3k20p
device part=sx10a
)",
                                   [](const std::string& part, sim::DeviceDesc& desc) {
                                       return tapx_sim_part_desc(part, desc);
                                   },
                                   &error);
    ASSERT_TRUE(bench) << error;
    tapx_sim_use_bench(bench);
    MSG_CAPTURE_SINK sink;
    std::unique_ptr<PGMTCL_DEVICE> device(PGMTCL_MGR::get_manager().get_device(nullptr));
    ASSERT_TRUE(device->set_device_cable("Opn-A"));
    const std::vector<std::vector<std::string>> expected = {
        {"VR2K15F484C6", "VR2K15F484I7"},
        {"ZENTI32T144C5"},  // parts without IDCODE, but no flash behind a loader
        {"VR3K20F672C5", "VR3K20F672I5"},  // its sample shares the IDCODE and one number
        {"SX10AF1152C2", "SX10AF1152I2"},
    };
    for (unsigned index = 1; index <= expected.size(); ++index) {
        ASSERT_TRUE(device->set_device_index(index));
        EXPECT_EQ(device->get_possible_opns(), expected[index - 1]) << "device " << index;
    }
    EXPECT_TRUE(sink.records().empty());
    device->clear();
    EXPECT_TRUE(device->get_possible_opns().empty());
    EXPECT_EQ(sink.records().size(), 1u) << "no selected device is an internal error";
    device.reset();
    tapx_sim_use_bench(nullptr);
}

// An interpreter's device, made by its first command, goes with the
// interpreter. The C++ tests run with the sanitizer build's leak check on
// (unlike the tclsh scripts, whose interpreter itself leaks at exit), so a
// device left behind fails this test there.
class InterpreterDevice : public TclInterpTest {
protected:
    void SetUp() override
    {
        TclInterpTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(use_bench());
    }
    void TearDown() override
    {
        TclInterpTest::TearDown();
        tapx_sim_use_bench(nullptr);
    }
};

TEST_F(InterpreterDevice, DeletingTheInterpreterDeletesItsDevice)
{
    ASSERT_EQ(eval("load {} Pgmtcl"), "0:");
    ASSERT_EQ(eval("pgmtcl_start_pct -cable Bench-B -device_index 1"), "0:");
    EXPECT_EQ(eval("lindex [pgmtcl_send_command -cmd_code 0x1] 0 0"), "0:COMMAND");
    Tcl_DeleteInterp(interp);
    interp = Tcl_CreateInterp();
}

} // namespace
