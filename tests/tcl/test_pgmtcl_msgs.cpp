// The extension's message catalogue as the message library sees it: IDs,
// kinds, rendered texts, names, suppression and registration.
#include "pgmtcl_msgs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The catalogue as the .def file lists it.
struct Entry {
    char kind;
    const char* name;
    unsigned id;
};
const Entry CATALOGUE[] = {
#define PGMTCL_MSG(kind, name, id, params, args, text) {#kind[0], #name, id},
#include "pgmtcl_msgs.def"
#undef PGMTCL_MSG
};

// The catalogue as the extension defines it, ID by ID, each maker called with
// sample arguments and the text it must render.
struct Expected {
    unsigned id;
    char kind;
    const char* name;
    std::function<MSG_POST*()> make;
    const char* text;
};
const std::vector<Expected>& expected_catalogue()
{
    static const std::vector<Expected> expected = {
        {22582, 'E', "INVALID_CABLE_NAME", [] { return MSG_PGMTCL::E::INVALID_CABLE_NAME(); },
         "Invalid cable name. The cable name cannot be empty."},
        {22583, 'E', "INVALID_DEVICE_INDEX", [] { return MSG_PGMTCL::E::INVALID_DEVICE_INDEX(0); },
         "Device index 0 is invalid. The device index must start with 1."},
        {22584, 'E', "UNSUPPORTED_OPERATION_ON_DEVICE",
         [] { return MSG_PGMTCL::E::UNSUPPORTED_OPERATION_ON_DEVICE(2); },
         "Requested operation is not supported for the target device at device index 2."},
        {22585, 'E', "CHAIN_IS_SMALLER", [] { return MSG_PGMTCL::E::CHAIN_IS_SMALLER(-4); },
         "Device index -4 must be less than device index of physical JTAG chain. Check board or choose legal "
         "device index."},
        {22586, 'E', "NO_HARDWARE_CABLE", [] { return MSG_PGMTCL::E::NO_HARDWARE_CABLE(); },
         "Programming hardware cable not detected"},
        {22587, 'E', "MULTIPLE_HARDWARE_CABLES", [] { return MSG_PGMTCL::E::MULTIPLE_HARDWARE_CABLES(); },
         "More than one programming cable found in available hardware list but correct programming cable is "
         "not specified"},
        {22588, 'I', "HARDWARE_FREQUENCY_AUTO_ADJUSTED",
         [] { return MSG_PGMTCL::I::HARDWARE_FREQUENCY_AUTO_ADJUSTED("6 MHz"); },
         "Hardware frequency is auto-adjusted to 6 MHz"},
        {22589, 'E', "FAIL_TO_SCAN_CHAIN", [] { return MSG_PGMTCL::E::FAIL_TO_SCAN_CHAIN(87); },
         "Fail to scan JTAG chain. Error code 87."},
        {22600, 'E', "FILE_IO_ERROR", [] { return MSG_PGMTCL::E::FILE_IO_ERROR("/w/a.sof"); },
         "Cannot save or open file /w/a.sof"},
        {22613, 'E', "RSU_SUB_PARTITION_TABLE_MISSING",
         [] { return MSG_PGMTCL::E::RSU_SUB_PARTITION_TABLE_MISSING(); },
         "Failed to find the Remote System Update (RSU) sub-partition table (SPT) from flash. Ensure the flash "
         "device is formatted with the RSU layout."},
        {22614, 'E', "RSU_CONFIG_POINTER_BLOCK_MISSING",
         [] { return MSG_PGMTCL::E::RSU_CONFIG_POINTER_BLOCK_MISSING(); },
         "Failed to find the Remote System Update (RSU) configuration pointer block (CPB) from flash. Ensure the "
         "flash device is formatted with the RSU layout."},
        {22650, 'E', "CORRUPTED_FILE",
         [] { return MSG_PGMTCL::E::CORRUPTED_FILE("/w/b.rpd", "truncated", "The file ends at 0x10"); },
         "File /w/b.rpd is truncated. The file ends at 0x10."},
    };
    return expected;
}

std::vector<MSG_RECORD> post_and_capture(MSG_POST* message)
{
    MSG_CAPTURE_SINK sink;
    std::unique_ptr<MSG_POST> owned(message);
    owned->post();
    return sink.records();
}

TEST(ExtensionMessages, EveryMakerRendersItsTextWithItsIdKindAndName)
{
    const auto& expected = expected_catalogue();
    ASSERT_EQ(std::size(CATALOGUE), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(CATALOGUE[i].id, expected[i].id);
        EXPECT_EQ(CATALOGUE[i].kind, expected[i].kind);
        EXPECT_STREQ(CATALOGUE[i].name, expected[i].name);

        auto records = post_and_capture(expected[i].make());
        ASSERT_EQ(records.size(), 1u);
        const MSG_RECORD& r = records[0];
        EXPECT_EQ(r.id, expected[i].id);
        EXPECT_EQ(r.kind, expected[i].kind == 'E' ? MSG_RECORD::ERROR : MSG_RECORD::INFO);
        EXPECT_EQ(r.name, std::string(1, expected[i].kind) + "PGMTCL_" + expected[i].name);
        EXPECT_EQ(r.text, expected[i].text);
    }
}

TEST(ExtensionMessages, ArgumentsAreTakenAsTextNotAsFormat)
{
    auto records = post_and_capture(MSG_PGMTCL::E::CORRUPTED_FILE("/x/%1!d!%s.rpd", "truncated", "100% read"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "File /x/%1!d!%s.rpd is truncated. 100% read.");
}

TEST(ExtensionMessages, OnlyTheInformationMessageCanBeSuppressed)
{
    MSG_INDEX* index = MSG_INDEX::get_default_index();
    for (const Expected& maker : expected_catalogue()) {
        SCOPED_TRACE(maker.name);
        index->set_suppressed(maker.id, true);
        std::unique_ptr<MSG_POST> message(maker.make());
        index->set_suppressed(maker.id, false);
        if (maker.kind == 'I')
            EXPECT_NE(dynamic_cast<MSG_I_NULL*>(message.get()), nullptr);
        else
            EXPECT_NE(dynamic_cast<MSG_E*>(message.get()), nullptr);
        auto records = post_and_capture(message.release());
        EXPECT_EQ(records.size(), maker.kind == 'I' ? 0u : 1u);
    }
}

TEST(ExtensionMessages, TheTwelveIdsAreRegisteredInOrderWithTheirKinds)
{
    ASSERT_EQ(pgmtcl_msg_id_count, 12u);
    MSG_INDEX* index = MSG_INDEX::get_default_index();
    const auto& expected = expected_catalogue();
    for (size_t i = 0; i < pgmtcl_msg_id_count; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(pgmtcl_msg_ids[i], expected[i].id);
        MSG_POST_TYPE want = expected[i].kind == 'E' ? MSG_POST_ERROR : MSG_POST_INFO;
        EXPECT_EQ(pgmtcl_msg_id_types[i], want);
        MSG_POST_TYPE type;
        ASSERT_TRUE(index->get_type(expected[i].id, type));
        EXPECT_EQ(type, want);
    }
}

TEST(ExtensionMessages, DebugMessagesCarryTheExtensionTagAndLevel)
{
    std::unique_ptr<MSG_D> line(MSG_PGMTCL::DEBUG_MSG("device %1!d! on %2!s!", 3, "USB-1"));
    EXPECT_EQ(line->get_module(), "PGMTCL");
    EXPECT_EQ(line->get_level(), MSG_D_LEVEL_2);
    EXPECT_EQ(line->get_text(), "device 3 on USB-1");
    std::unique_ptr<MSG_D> deep(MSG_PGMTCL::DEBUG_MSG(MSG_D_LEVEL_4, "x"));
    EXPECT_EQ(deep->get_module(), "PGMTCL");
    EXPECT_EQ(deep->get_level(), MSG_D_LEVEL_4);
}

} // namespace
