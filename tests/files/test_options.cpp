// The design-option messages as the file readers use them: enumerator names
// by value, default instances of absent parts, and presence through a
// serialise and parse.
#include "pgm_options.pb.h"
#include "sup_mem.h"

#include <google/protobuf/generated_enum_reflection.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using google::protobuf::EnumDescriptor;
using google::protobuf::internal::NameOfEnum;

// One lookup by number: the enum to ask, the number, and whether that number has an enumerator.
// `name` goes into the failure trace and takes no part in the check.
struct EnumCase {
    const char* name;
    const EnumDescriptor* descriptor;
    int value;
    bool defined;
};

TEST(Options, EnumeratorNamesByValue)
{
    // The rows cover the edge of a range, such as key select 3 (named) and 4 (not), and a gap:
    // slave types 17 and 18 exist while 12 does not. Slave type 0 has no name either, so zero
    // cannot be taken as a valid value of that enum.
    const EnumCase cases[] = {
        {"slave type OTHER", PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_descriptor(), 18, true},
        {"slave type 12", PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_descriptor(), 12, false},
        {"slave type 0", PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_descriptor(), 0, false},
        {"key select 3", PB::OPTIONS_SDM_KEY_SELECT_descriptor(), 3, true},
        {"key select 4", PB::OPTIONS_SDM_KEY_SELECT_descriptor(), 4, false},
        {"response level 4", PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_descriptor(), 4, true},
        {"response level 5", PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_descriptor(), 5, false},
        {"fuse value 3", PB::OPTIONS_FUSE_ENUM_VALUE_descriptor(), 3, true},
        {"fuse value -1", PB::OPTIONS_FUSE_ENUM_VALUE_descriptor(), -1, false},
        {"config order 1", PB::OPTIONS_HPS_CONFIG_ORDER_descriptor(), 1, true},
        {"DAP 2", PB::OPTIONS_HPS_HPS_DAP_descriptor(), 2, true},
        {"VID mode 0", PB::OPTIONS_POWER_MANAGEMENT_VID_MODE_descriptor(), 0, true},
    };
    for (const EnumCase& c : cases) {
        SCOPED_TRACE(c.name);
        // NameOfEnum gives an empty string for a number without an enumerator instead of failing,
        // so emptiness is what a caller has to test for.
        const std::string& name = NameOfEnum(c.descriptor, c.value);
        EXPECT_EQ(!name.empty(), c.defined);
    }
    // The name is the bare enumerator, without the message and enum prefix that the generated C++
    // constants carry.
    EXPECT_EQ(NameOfEnum(PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_descriptor(), 18), "OTHER");
    EXPECT_TRUE(PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_IsValid(17));
    EXPECT_FALSE(PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_IsValid(12));
}

TEST(Options, AnAbsentPartReadsAsItsDefaultInstance)
{
    PB::OPTIONS options;
    EXPECT_FALSE(options.has_device());
    // These are const getters: for a part that is not set, each returns the shared default
    // instance, so the chain needs no null checks and creates nothing. mutable_device() in its
    // place would make the part and break the last check of this test.
    const PB::OPTIONS_POWER_MANAGEMENT& power = options.device().sdm().power_management();
    EXPECT_EQ(power.version(), 0u);
    EXPECT_FALSE(power.has_vid_mode());
    EXPECT_EQ(power.pmbus_address_size(), 0);
    EXPECT_EQ(power.direct_format().m(), 0);
    EXPECT_FALSE(options.device().has_anti_tamper());
    EXPECT_FALSE(options.device().anti_tamper().has_response_level());
    EXPECT_EQ(options.device().attestation().crl_distribution_point(), "");
    EXPECT_FALSE(options.device().sdm().bitstream_encryption());
    EXPECT_FALSE(options.has_device()) << "reading does not make the part";
}

TEST(Options, PresenceSurvivesSerialiseAndParse)
{
    PB::OPTIONS written;
    // Calling a mutable_ getter is enough to make the part present. The pointer still belongs to
    // `written` and must not be deleted.
    PB::OPTIONS_DEVICE* device = written.mutable_device();
    device->set_use_ext_vref(false);       // present although false
    device->set_temperature_threshold(0);  // present although 0
    device->mutable_sdm()->mutable_power_management()->set_vid_mode(PB::OPTIONS_POWER_MANAGEMENT_VID_MODE_VID_MODE_DISABLED);
    device->mutable_anti_tamper()->set_frequency_tamper_range(5);
    PB::OPTIONS_IP* tile = written.add_ip();
    tile->set_name("xcvr_q4811_0");
    tile->set_kind(3);
    tile->set_tile_state(1);
    tile->set_enabled(true);
    // This entry sets its name and nothing else; read back as ip(1), it shows that presence is
    // kept per element.
    written.add_ip()->set_name("only named");

    PB::OPTIONS read;
    ASSERT_TRUE(read.ParseFromString(written.SerializeAsString()));
    ASSERT_TRUE(read.has_device());
    EXPECT_TRUE(read.device().has_use_ext_vref());
    EXPECT_FALSE(read.device().use_ext_vref());
    EXPECT_TRUE(read.device().has_temperature_threshold());
    EXPECT_FALSE(read.device().has_pr_enable());
    EXPECT_FALSE(read.device().has_attestation_commands());
    EXPECT_TRUE(read.device().sdm().has_power_management());
    EXPECT_TRUE(read.device().sdm().power_management().has_vid_mode());
    EXPECT_FALSE(read.device().sdm().has_external_scrubbing());
    EXPECT_TRUE(read.device().has_anti_tamper());
    EXPECT_FALSE(read.device().anti_tamper().has_response_level());
    EXPECT_FALSE(read.device().has_fuse());
    // Stops the test on a wrong count, because ip(0) and ip(1) below index without a fallback.
    ASSERT_EQ(read.ip_size(), 2);
    const PB::OPTIONS_IP& placed = read.ip(0);
    EXPECT_TRUE(placed.has_name() && placed.has_kind() && placed.has_tile_state() && placed.has_enabled());
    EXPECT_FALSE(placed.has_cvp());
    const PB::OPTIONS_IP& named = read.ip(1);
    EXPECT_TRUE(named.has_name());
    EXPECT_FALSE(named.has_kind() || named.has_tile_state() || named.has_enabled());
}

// The formatting helper the readers write every value with.
TEST(StlRawSprintf, ReplacesTheTextWithTheResult)
{
    // `result` is filled while the table is built, so the formatting has run before the loop
    // starts and the loop merely compares.
    struct Case {
        const char* name;
        std::string result;
        std::string expected;
    };
    // The string starts with text in it, so a helper that appended would leave "old text" in front
    // of the result and fail the comparison.
    auto format = [](auto... args) {
        std::string out = "old text";
        MEM_DETAIL::stl_raw_sprintf(&out, args...);
        return out;
    };
    const std::string long_text(1000, 'x');
    const Case cases[] = {
        {"texts only", format("%s: %s\n", "key", "value"), "key: value\n"},
        {"percent sign", format("100%% of %s", "it"), "100% of it"},
        {"no conversion", format("plain"), "plain"},
        {"numbers", format("0x%08X %d %u", 0xABu, -5, 7u), "0x000000AB -5 7"},
        {"longer than the first try", format("%s%d", long_text.c_str(), 1), long_text + "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
}

} // namespace
