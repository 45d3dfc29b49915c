// The engine's message catalogue as the message library sees it: IDs, kinds,
// rendered texts, names, suppression and registration; and decode_error.
#include "pgme_msgs.h"
#include "tapx_client_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sample argument N of a maker: ints 101, 102, ...; strings "s1", "s2", ...
template <typename T>
struct Sample;
template <>
struct Sample<int> {
    static int at(int n) { return 100 + n; }
};
template <>
struct Sample<const std::string&> {
    static std::string at(int n) { return "s" + std::to_string(n); }
};

template <typename... P, size_t... N>
MSG_POST* call_with_samples(MSG_POST* (*maker)(P...), std::index_sequence<N...>)
{
    return maker(Sample<P>::at(int(N) + 1)...);
}
template <typename... P>
MSG_POST* call_with_samples(MSG_POST* (*maker)(P...))
{
    return call_with_samples(maker, std::index_sequence_for<P...>{});
}

struct Maker {
    char kind;
    const char* name;
    unsigned id;
    const char* text;
    std::function<MSG_POST*()> make;
};

const std::vector<Maker>& catalogue()
{
    static const std::vector<Maker> makers = {
#define PGME_MSG(kind, name, id, params, args, text) \
    {#kind[0], #name, id, text, [] { return call_with_samples(MSG_PGME::kind::name); }},
#include "pgme_msgs.def"
#undef PGME_MSG
    };
    return makers;
}

// The catalogue text with each placeholder replaced by its sample argument.
std::string render_with_samples(std::string text)
{
    for (int n = 1; n <= 9; ++n) {
        for (const auto& [tag, value] :
             {std::pair<std::string, std::string>{"!d!", std::to_string(100 + n)},
              std::pair<std::string, std::string>{"!s!", "s" + std::to_string(n)}}) {
            std::string placeholder = "%" + std::to_string(n) + tag;
            for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
                text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

MSG_RECORD::Kind record_kind(char kind)
{
    switch (kind) {
    case 'E':
        return MSG_RECORD::ERROR;
    case 'W':
        return MSG_RECORD::WARNING;
    case 'I':
        return MSG_RECORD::INFO;
    default:
        return MSG_RECORD::OTHER;
    }
}

std::vector<MSG_RECORD> post_and_capture(MSG_POST* message)
{
    MSG_CAPTURE_SINK sink;
    pgme_post_msg(message);
    return sink.records();
}

TEST(EngineMessages, EveryMakerRendersItsTextWithItsIdKindAndName)
{
    unsigned previous_id = 0;
    for (const Maker& maker : catalogue()) {
        SCOPED_TRACE(maker.name);
        EXPECT_GT(maker.id, previous_id) << "catalogue is ordered by unique ID";
        previous_id = maker.id;

        auto records = post_and_capture(maker.make());
        ASSERT_EQ(records.size(), 1u);
        const MSG_RECORD& r = records[0];
        EXPECT_EQ(r.id, maker.id);
        EXPECT_EQ(r.kind, record_kind(maker.kind));
        EXPECT_EQ(r.name, std::string(1, maker.kind) + "PGME_" + maker.name);
        EXPECT_EQ(r.text, render_with_samples(maker.text));
        EXPECT_EQ(r.text.find('!'), std::string::npos) << "every placeholder filled";
    }
}

TEST(EngineMessages, PlaceholdersOutOfOrderAndRepeated)
{
    struct Case {
        MSG_POST* message;
        const char* text;
    } cases[] = {
        {MSG_PGME::E::DEVICE_IDCODE_ERROR(2, "020F30DD", "00000000"),
         "Can't configure device. Expected JTAG ID code 0x020F30DD for device 2, but found JTAG ID code "
         "0x00000000. Make sure the location of the target device on the circuit board matches the "
         "device's location in the device chain in the Chain Description File (.cdf)."},
        {MSG_PGME::W::PGME_SPI_SPECIAL_SUPPORT(64, 32, 2),
         "The attached JTAG Indirect Configuration File (.jic) or Programming Object File (.pof), 64Mb, is "
         "larger than the Serial Flash device, 32Mb at device 2 -- Only the first 32Mb JTAG Indirect "
         "Configuration File or Programming Object File data will be programmed to the device"},
        {MSG_PGME::W::WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE(16, 128, 3),
         "The Programmer Object File assigned to device 3 (CFI_128Mb) is for a smaller capacity device "
         "(CFI_16Mb)."},
        {MSG_PGME::E::UNSUPPORTED_COMPATIBILTY_MODE("old", "LORIX2"),
         "Can't program LORIX2 device with old Programmer Object File in current version of the Borvanix software"},
        {MSG_PGME::E::INVALID_CHIP_SELECT_PARAM(),
         "\"qspi_cs\" option is not supported for multiple flash virtual devices."},
        {MSG_PGME::E::PROCESSING_ERROR("-5%"), "Programming error: -5%"},
    };
    for (const Case& c : cases) {
        auto records = post_and_capture(c.message);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, c.text);
    }
}

TEST(EngineMessages, MisspeltMakersKeepTheirNamesInTheSuffix)
{
    auto records = post_and_capture(MSG_PGME::E::MUTLIPLE_EXAMINE());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "EPGME_MUTLIPLE_EXAMINE");
    records = post_and_capture(MSG_PGME::W::SKIP_KEY_VERIYING(1));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "WPGME_SKIP_KEY_VERIYING");
}

TEST(EngineMessages, SuppressionGivesNullObjectsForWarningsAndInformationOnly)
{
    MSG_INDEX* index = MSG_INDEX::get_default_index();
    for (const Maker& maker : catalogue()) {
        SCOPED_TRACE(maker.name);
        index->set_suppressed(maker.id, true);
        std::unique_ptr<MSG_POST> message(maker.make());
        index->set_suppressed(maker.id, false);
        switch (maker.kind) {
        case 'W':
            EXPECT_NE(dynamic_cast<MSG_W_NULL*>(message.get()), nullptr);
            break;
        case 'I':
            EXPECT_NE(dynamic_cast<MSG_I_NULL*>(message.get()), nullptr);
            break;
        default:
            EXPECT_NE(dynamic_cast<MSG_BASE*>(message.get()), nullptr);
        }
        auto records = post_and_capture(message.release());
        EXPECT_EQ(records.size(), maker.kind == 'W' || maker.kind == 'I' ? 0u : 1u);
    }
}

TEST(EngineMessages, RegisteredIdsAreExactlyTheErrorWarningAndInformationIds)
{
    MSG_INDEX* index = MSG_INDEX::get_default_index();
    std::set<unsigned> expected;
    for (const Maker& maker : catalogue()) {
        SCOPED_TRACE(maker.name);
        MSG_POST_TYPE type;
        bool registered = index->get_type(maker.id, type);
        if (maker.kind == 'O') {
            EXPECT_FALSE(registered);
            continue;
        }
        expected.insert(maker.id);
        ASSERT_TRUE(registered);
        EXPECT_EQ(type, maker.kind == 'E' ? MSG_POST_ERROR : maker.kind == 'W' ? MSG_POST_WARNING : MSG_POST_INFO);
    }
    EXPECT_EQ(std::set<unsigned>(pgme_msg_ids, pgme_msg_ids + pgme_msg_id_count), expected);
    EXPECT_FALSE(index->is_registered(209076));

    auto records = post_and_capture(MSG_PGME::O::SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, 209076u);
}

TEST(EngineMessages, RegistrationIsWithdrawnWhenTheRegistrarGoes)
{
    MSG_INDEX* index = MSG_INDEX::get_default_index();
    const unsigned ids[] = {990001, 209004};
    const MSG_POST_TYPE types[] = {MSG_POST_WARNING, MSG_POST_ERROR};
    {
        MSG_ID_REGISTRAR registrar(ids, types, 2);
        EXPECT_TRUE(index->is_registered(990001));
    }
    EXPECT_FALSE(index->is_registered(990001));
    EXPECT_TRUE(index->is_registered(209004)) << "the engine's own registration stays";
}

TEST(EngineMessages, DebugMessagesCarryTheEngineTagAndLevel)
{
    std::unique_ptr<MSG_D> line(MSG_PGME::DEBUG_MSG("device %1!d!", 3));
    EXPECT_EQ(line->get_module(), "PGME");
    EXPECT_EQ(line->get_level(), MSG_D_LEVEL_2);
    EXPECT_EQ(line->get_text(), "device 3");
    std::unique_ptr<MSG_D> deep(MSG_PGME::DEBUG_MSG(MSG_D_LEVEL_4, "x"));
    EXPECT_EQ(deep->get_level(), MSG_D_LEVEL_4);
}

struct DecodeCase {
    TAPX_ERROR code;
    MSG_RECORD::Kind kind;
    unsigned id; // 0: nothing posted
    const char* text;
};

TEST(DecodeError, EveryServerResultPostsItsMessage)
{
    tapx_set_error_info("Signal Probe");
    const DecodeCase cases[] = {
        {0, MSG_RECORD::ERROR, 0, ""},
        {80, MSG_RECORD::ERROR, 0, ""},
        {2, MSG_RECORD::ERROR, 209052, "Device not responding"},
        {32, MSG_RECORD::ERROR, 209036, "Unknown hardware detected"},
        {36, MSG_RECORD::ERROR, 209035, "Device chain in use"},
        {88, MSG_RECORD::ERROR, 209035, "Device chain in use"},
        {43, MSG_RECORD::ERROR, 209042, "Application Signal Probe is using the target device"},
        {50, MSG_RECORD::ERROR, 209042, "Application Signal Probe is using the target device"},
        {81, MSG_RECORD::ERROR, 209034, "Can't find JTAG Server"},
        {82, MSG_RECORD::INFO, 209033, "JTAG Server not running"},
        {83, MSG_RECORD::ERROR, 209032, "JTAG Server out of memory"},
        {85, MSG_RECORD::ERROR, 209041, "Selected port is busy"},
        {86, MSG_RECORD::ERROR, 209037, "JTAG Server can't access selected programming hardware"},
        {87, MSG_RECORD::ERROR, 209040, "Can't access JTAG chain"},
        {90, MSG_RECORD::ERROR, 11098, "Selected on-board programming hardware is disabled"},
        {1, MSG_RECORD::ERROR, 209053, "Unexpected error in JTAG server -- error code 1"},
        {84, MSG_RECORD::ERROR, 209053, "Unexpected error in JTAG server -- error code 84"},
        {89, MSG_RECORD::ERROR, 209053, "Unexpected error in JTAG server -- error code 89"},
        {91, MSG_RECORD::ERROR, 209053, "Unexpected error in JTAG server -- error code 91"},
        {0xFFFFFFFFu, MSG_RECORD::ERROR, 209053, "Unexpected error in JTAG server -- error code -1"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.code);
        MSG_CAPTURE_SINK sink;
        decode_error(c.code);
        if (c.id == 0) {
            EXPECT_TRUE(sink.records().empty());
            continue;
        }
        ASSERT_EQ(sink.records().size(), 1u);
        EXPECT_EQ(sink.records()[0].kind, c.kind);
        EXPECT_EQ(sink.records()[0].id, c.id);
        EXPECT_EQ(sink.records()[0].text, c.text);
    }
    tapx_set_error_info(nullptr);
}

TEST(DecodeError, DeviceInUseWithoutApplicationTextIsAnInternalError)
{
    tapx_set_error_info(nullptr);
    for (TAPX_ERROR code : {43u, 50u}) {
        MSG_CAPTURE_SINK sink;
        decode_error(code);
        ASSERT_EQ(sink.records().size(), 1u);
        EXPECT_EQ(sink.records()[0].kind, MSG_RECORD::INTERNAL_ERROR);
        EXPECT_EQ(sink.records()[0].text, "txt != NULL");
        EXPECT_EQ(sink.records()[0].module, "PGME");
    }
}

TEST(DecodeError, ServerNotRunningCanBeSuppressed)
{
    MSG_INDEX::get_default_index()->set_suppressed(209033, true);
    MSG_CAPTURE_SINK sink;
    decode_error(82);
    MSG_INDEX::get_default_index()->set_suppressed(209033, false);
    EXPECT_TRUE(sink.records().empty());
}

} // namespace
