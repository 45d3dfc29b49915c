// The device object's secure-device-manager operations on a device manager
// of the simulated bench: device information, the HPS reset with and without
// an image, and the capture of the trace log into a file.
#include "pgmtcl_device.h"
#include "pgmtcl_mgr.h"

#include "sim_bench.h"
#include "sim_cable.h"
#include "sim_sdm.h"
#include "sim_tap.h"
#include "sup_gen.h"
#include "sup_msg.h"
#include "tapx_client_sim.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const char* const BENCH = R"(
cable "Hps-A [USB-0]"
device part=vr2k15
device part=sx10a
)";

// The device manager's mailbox codes the tests drive directly.
constexpr unsigned CONFIG_START = 0x012;
constexpr unsigned HPS_RESET = 71;
constexpr unsigned TRACE_LOG = 0x050;
// Messages of the algorithm engine.
constexpr unsigned ID_COMMAND_FAILED = 293004;
constexpr unsigned ID_TRACE_LOG_UNWRITABLE = 293060;

class SdmDeviceApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        bench = sim::Bench::parse(
            BENCH, [](const std::string& part, sim::DeviceDesc& desc) { return tapx_sim_part_desc(part, desc); },
            &error);
        ASSERT_TRUE(bench) << error;
        tapx_sim_use_bench(bench);
        sdm = bench->cable(0).tap(1).model<sim::SdmDevice>();
        ASSERT_NE(sdm, nullptr);
        device.reset(PGMTCL_MGR::get_manager().get_device(nullptr));
        ASSERT_TRUE(device->set_device_cable("Hps-A"));
        ASSERT_TRUE(device->set_device_index(2));
        ASSERT_TRUE(device->init());
    }
    void TearDown() override
    {
        device.reset();
        tapx_sim_use_bench(nullptr);
        for (const std::string& path : files)
            std::remove(path.c_str());
    }

    std::string temp_path(const std::string& extension)
    {
        files.push_back(gen_get_temp_path() + "/pgmtcl_sdm_" + std::to_string(getpid()) + "_" +
                        std::to_string(files.size()) + extension);
        return files.back();
    }
    std::string write_file(const std::string& extension, const std::vector<uint8_t>& bytes)
    {
        const std::string path = temp_path(extension);
        EXPECT_TRUE(test_write_file(path, bytes)) << path;
        return path;
    }
    static std::vector<uint8_t> read_file(const std::string& path) { return test_read_file(path); }
    // An HPS image: a bitstream of the selected part, whose size the device
    // takes from now on.
    std::vector<uint8_t> image(size_t bytes)
    {
        sdm->set_config_bytes(bytes);
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i)
            data[i] = uint8_t(i * 13 + 5);
        return data;
    }
    bool sent(unsigned code) const
    {
        for (uint32_t c : sdm->command_log())
            if (c == code)
                return true;
        return false;
    }
    std::vector<unsigned> posted_ids() const
    {
        std::vector<unsigned> ids;
        for (const MSG_RECORD& record : sink.records())
            ids.push_back(record.id);
        return ids;
    }
    size_t internal_errors() const
    {
        size_t n = 0;
        for (const MSG_RECORD& record : sink.records())
            n += record.kind == MSG_RECORD::INTERNAL_ERROR;
        return n;
    }

    MSG_CAPTURE_SINK sink;
    std::shared_ptr<sim::Bench> bench;
    sim::SdmDevice* sdm = nullptr;
    std::unique_ptr<PGMTCL_DEVICE> device;
    std::vector<std::string> files;
};

TEST_F(SdmDeviceApi, DeviceInformationOfAConfiguredDevice)
{
    const std::vector<uint8_t> design = image(4000);
    ASSERT_EQ(device->hps_reset(write_file(".rbf", design), false), "");

    std::map<PGMTCL_DEVICE_INFO_PARAM, std::string> info;
    ASSERT_TRUE(device->get_device_info(info));
    const std::map<PGMTCL_DEVICE_INFO_PARAM, std::string> expected = {
        {PGMTCL_DEVICE_INFO_BOOT_STATUS, "00000003"},
        {PGMTCL_DEVICE_INFO_STATE, "user mode"},
        {PGMTCL_DEVICE_INFO_MSEL, "0x7"},
        {PGMTCL_DEVICE_INFO_NSTATUS, "1"},
        {PGMTCL_DEVICE_INFO_NCONFIG, "0"},  // the simulated manager does not report it
        {PGMTCL_DEVICE_INFO_CONF_DONE, "1"},
        {PGMTCL_DEVICE_INFO_INIT_DONE, "1"},
        {PGMTCL_DEVICE_INFO_CVP_DONE, "0"},
        {PGMTCL_DEVICE_INFO_HPS_COLDRESET, "0"},
        {PGMTCL_DEVICE_INFO_PROVISION_CMF, "0"},
        {PGMTCL_DEVICE_INFO_VID, "0"},
        {PGMTCL_DEVICE_INFO_DEV_IN_TEST, "0"},
        {PGMTCL_DEVICE_INFO_CLOCK_SOURCE, "internal oscillator"},
        {PGMTCL_DEVICE_INFO_CHIP_ID, "030110DD5D4E0001"},
    };
    for (const auto& key : expected)
        EXPECT_EQ(info[key.first], key.second) << PGMTCL_DEVICE_INFO_PARAM_NAME[key.first];
    EXPECT_EQ(info.count(PGMTCL_DEVICE_INFO_ERROR_LOCATION), 0u) << "no error, no error keys";
    EXPECT_EQ(info.size(), size_t(PGMTCL_DEVICE_INFO_PARAM_COUNT) - 8u) << "every key but the eight error texts";
    EXPECT_TRUE(sink.records().empty());
}

TEST_F(SdmDeviceApi, DeviceInformationOfAFailedStartCarriesTheErrorTexts)
{
    std::string text;
    ASSERT_FALSE(device->send_command(CONFIG_START, nullptr, 0, text)) << "nothing loaded to start";
    std::map<PGMTCL_DEVICE_INFO_PARAM, std::string> info;
    ASSERT_TRUE(device->get_device_info(info));
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_STATE], "unconfigured");
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_CONF_DONE], "0");
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_ERROR_LOCATION], "0x00000012");
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_ERROR_DETAIL], "0x00000001");
    EXPECT_EQ(info[PGMTCL_DEVICE_INFO_ERROR_MESSAGE], "The last configuration failed.");
    EXPECT_EQ(info.count(PGMTCL_DEVICE_INFO_ERROR_TEXT), 1u);
}

// A status read the device refuses ends the report there: the engine's
// message is posted and the keys after it stay as they were.
TEST_F(SdmDeviceApi, DeviceInformationStopsAtARefusedStatusRead)
{
    struct Case {
        const char* what;
        unsigned refused;
        bool boot_status_set;
    } cases[] = {
        {"boot status", 0x001, false},
        {"configuration status", 0x003, true},
    };
    for (const Case& c : cases) {
        sink.clear();
        sdm->fail_command(c.refused, sim::SDM_ERR_REFUSED);
        std::map<PGMTCL_DEVICE_INFO_PARAM, std::string> info = {{PGMTCL_DEVICE_INFO_STATE, "kept"}};
        EXPECT_FALSE(device->get_device_info(info)) << c.what;
        EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_COMMAND_FAILED}) << c.what;
        EXPECT_EQ(info.count(PGMTCL_DEVICE_INFO_BOOT_STATUS), c.boot_status_set ? 1u : 0u) << c.what;
        EXPECT_EQ(info[PGMTCL_DEVICE_INFO_STATE], "kept") << c.what;
        EXPECT_EQ(info.count(PGMTCL_DEVICE_INFO_CHIP_ID), 0u) << c.what;
    }
}

TEST_F(SdmDeviceApi, ColdResetLoadsTheImageAndAWarmResetFollows)
{
    EXPECT_EQ(device->hps_reset("", false), "") << "a cold reset needs no design";
    EXPECT_EQ(sdm->hps_resets(false), 1u);
    EXPECT_FALSE(sent(0x010)) << "no file, no image";

    const std::vector<uint8_t> design = image(6000);
    EXPECT_EQ(device->hps_reset(write_file(".rbf", design), false), "");
    EXPECT_EQ(sdm->hps_resets(false), 2u);
    EXPECT_TRUE(sdm->configured());
    EXPECT_EQ(sdm->configuration(), design);

    EXPECT_EQ(device->hps_reset("", true), "");
    EXPECT_EQ(sdm->hps_resets(true), 1u);
    EXPECT_EQ(sdm->hps_resets(false), 2u);
    EXPECT_TRUE(sink.records().empty());
}

// An HPS image file is the bitstream alone: the device gets the file's
// bytes, exactly the size it takes.
TEST_F(SdmDeviceApi, TheImageIsTheWholeFile)
{
    const std::vector<uint8_t> design = image(5000);
    EXPECT_EQ(device->hps_reset(write_file(".rbf", design), false), "");
    EXPECT_TRUE(sdm->configured());
    EXPECT_TRUE(sdm->configuration() == design);
}

// The manager takes a configuration of its own image size only, and fails
// the end of a partial reconfiguration that brought more than it announced.
TEST_F(SdmDeviceApi, TheManagerHoldsLoadsToTheirAnnouncedSizes)
{
    std::string text;
    sdm->set_config_bytes(8);
    const unsigned too_short[] = {6, 0};
    EXPECT_FALSE(device->send_command(0x010, too_short, 2, text)) << "a 6-byte image for an 8-byte device";
    EXPECT_NE(sdm->state(), sim::SDM_STATE_LOADING);
    const unsigned begin[] = {8, 0}, data[] = {0x11223344, 0x55667788};
    ASSERT_TRUE(device->send_command(0x010, begin, 2, text));
    ASSERT_TRUE(device->send_command(0x011, data, 2, text));
    ASSERT_TRUE(device->send_command(CONFIG_START, nullptr, 0, text));
    ASSERT_TRUE(sdm->configured());

    const unsigned four[] = {4};
    ASSERT_TRUE(device->send_command(0x018, four, 1, text));
    ASSERT_TRUE(device->send_command(0x019, data, 2, text)) << "the data is taken";
    EXPECT_FALSE(device->send_command(0x01A, nullptr, 0, text)) << "eight bytes where four were announced";
    ASSERT_TRUE(device->send_command(0x018, four, 1, text));
    ASSERT_TRUE(device->send_command(0x019, data, 1, text));
    EXPECT_TRUE(device->send_command(0x01A, nullptr, 0, text)) << text;
    EXPECT_TRUE(sdm->pr_image() == (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
}

TEST_F(SdmDeviceApi, FailedResetsAndImagesAreReportedInTheirWords)
{
    const std::string key_file = write_file(".ekp", {'E', 'K', 'P', '1', 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0,
                                                     0, 0, 0, 0xA5});
    const std::string design = write_file(".rbf", image(3000));
    const std::string closing = "The device failed to configure hps image.";
    struct Case {
        const char* what;
        std::string file;
        bool warm;
        unsigned fail_code;  // a mailbox command the device refuses, 0: none
        std::string report;
        bool image_sent;
    } cases[] = {
        {"warm reset without a design", "", true, 0,
         "Failed to instruct device to perform warm reset on HPS.\n" + device->decode_response_error_code(5), false},
        {"cold reset refused", design, false, HPS_RESET,
         "Failed to instruct device to perform cold reset on HPS.\n" + device->decode_response_error_code(6), false},
        {"file that cannot be read", gen_get_temp_path() + "/no_such_hps_image.rbf", false, 0,
         "Failed to read programming file. " + closing, false},
        {"file without a bitstream", key_file, false, 0, "Failed to read_programming file. " + closing, false},
        {"image the device does not start", design, false, CONFIG_START,
         "The device failed to take the configuration data. The device is in configuration state. " + closing,
         true},
    };
    for (const Case& c : cases) {
        if (c.fail_code)
            sdm->fail_command(c.fail_code, sim::SDM_ERR_REFUSED);
        const size_t commands = sdm->command_log().size();
        EXPECT_EQ(device->hps_reset(c.file, c.warm), c.report) << c.what;
        const std::vector<uint32_t> log(sdm->command_log().begin() + long(commands), sdm->command_log().end());
        EXPECT_EQ(log.empty() ? 0u : log.front(), HPS_RESET) << c.what << ": the reset goes first";
        bool image = false;
        for (uint32_t code : log)
            image = image || code == 0x010;
        EXPECT_EQ(image, c.image_sent) << c.what;
        EXPECT_FALSE(sdm->configured()) << c.what;
    }
    EXPECT_EQ(internal_errors(), 0u);
    std::string text;
    EXPECT_TRUE(device->send_command(1, nullptr, 0, text)) << "the device API is still open and working";
}

TEST_F(SdmDeviceApi, ResetWithoutAnOpenApiIsAFailureReport)
{
    device->terminate();
    EXPECT_EQ(device->hps_reset("", true), "Failed to instruct device to perform warm reset on HPS.\n");
    EXPECT_EQ(internal_errors(), 1u);
    EXPECT_EQ(sdm->hps_resets(true) + sdm->hps_resets(false), 0u);
}

TEST_F(SdmDeviceApi, TraceLogGoesIntoTheFileAsTheDeviceGaveIt)
{
    const std::string path = temp_path(".log");
    ASSERT_TRUE(device->capture_debug_trace_log(path, 0x21));
    EXPECT_EQ(sdm->last_trace_option(), 0x21u);
    const std::vector<uint8_t> log = read_file(path);
    // Three packets, each with its four-byte header (type, 0, length with
    // the header): the configuration state, the chip id, the challenge.
    ASSERT_EQ(log.size(), 8u + 12u + 36u);
    EXPECT_EQ(std::vector<uint8_t>(log.begin(), log.begin() + 4), (std::vector<uint8_t>{1, 0, 8, 0}));
    EXPECT_EQ(std::vector<uint8_t>(log.begin() + 8, log.begin() + 12), (std::vector<uint8_t>{11, 0, 12, 0}));
    const uint64_t chip_id = sdm->config().chip_id;
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_EQ(log[12 + k], uint8_t(chip_id >> (8 * k))) << k;
    EXPECT_EQ(std::vector<uint8_t>(log.begin() + 20, log.begin() + 24), (std::vector<uint8_t>{12, 0, 36, 0}));
    EXPECT_TRUE(sink.records().empty());
}

TEST_F(SdmDeviceApi, AfterATraceLogTheEngineMustBeOpenedAgain)
{
    ASSERT_TRUE(device->capture_debug_trace_log(temp_path(".log"), 0));
    std::string text = "untouched";
    EXPECT_FALSE(device->send_command(1, nullptr, 0, text)) << "the capture closed the device-manager engine";
    EXPECT_EQ(text, "untouched");
    std::map<PGMTCL_DEVICE_INFO_PARAM, std::string> info;
    EXPECT_FALSE(device->get_device_info(info));
    EXPECT_EQ(internal_errors(), 2u);

    ASSERT_TRUE(device->init());
    EXPECT_TRUE(device->send_command(1, nullptr, 0, text));
}

TEST_F(SdmDeviceApi, AFailedTraceLogIsAFailure)
{
    struct Case {
        const char* what;
        std::string path;
        bool refused;
        unsigned id;
    } cases[] = {
        {"the device refuses the log", temp_path(".log"), true, ID_COMMAND_FAILED},
        {"the file cannot be written", gen_get_temp_path() + "/no_such_folder_" + std::to_string(getpid()) + "/t.log",
         false, ID_TRACE_LOG_UNWRITABLE},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(device->init());
        sink.clear();
        if (c.refused)
            sdm->fail_command(TRACE_LOG, sim::SDM_ERR_REFUSED);
        EXPECT_FALSE(device->capture_debug_trace_log(c.path, 0)) << c.what;
        EXPECT_EQ(posted_ids(), std::vector<unsigned>{c.id}) << c.what;
        EXPECT_TRUE(read_file(c.path).empty()) << c.what;
    }
    ASSERT_TRUE(device->init());
    EXPECT_TRUE(device->capture_debug_trace_log(temp_path(".log"), 0)) << "a later capture works";
}

} // namespace
