// The operation keys the unified algorithm derives from an element's files
// and masks, and what the key database says of them.
#include "sdm_bench.h"

#include "pgme_unified_algorithm.h"

#include <map>
#include <ostream>

namespace {

using namespace sdmtest;
using KEYS = std::map<std::string, PGMALGO_ENGINE_TYPE>;

struct KEY_CASE {
    const char* name;
    const char* part;
    unsigned mask;
    void (*setup)(PGM_CHAIN_ELEMENT&);
    KEYS keys;
    const char* internal_error;  // "" for none
};

void PrintTo(const KEY_CASE& c, std::ostream* os)
{
    *os << c.name;
}

void root(PGM_CHAIN_ELEMENT& e, const char* file)
{
    e.set_file_path(FIO_PATH(file));
}

void key_file(PGM_CHAIN_ELEMENT& e, const char* file, unsigned mask)
{
    e.add_key_file_path(FIO_PATH(file));
    e.set_fuse_operation_mask(mask);
}

const KEY_CASE KEY_CASES[] = {
    {"RbfRootConfigures", "sx20a", 0x01, [](PGM_CHAIN_ELEMENT& e) { root(e, "/d/top.rbf"); },
     {{"SX2:CONFIGURATION:30_PROGRAM", PGMALGO_CONFIGURATION}, {"SX2:CONFIGURATION:00_START", PGMALGO_CONFIGURATION}},
     ""},
    {"UpperCaseSofOfTheFirstGenerationTakesThePcfType", "sx10a", 0x03, [](PGM_CHAIN_ELEMENT& e) { root(e, "/d/TOP.SOF"); },
     {{"SX1:PCF_CONFIGURATION:30_PROGRAM", PGMALGO_PCF_CONFIGURATION},
      {"SX1:PCF_CONFIGURATION:40_VERIFY", PGMALGO_PCF_CONFIGURATION},
      {"SX1:PCF_CONFIGURATION:00_START", PGMALGO_PCF_CONFIGURATION}},
     ""},
    {"StatusRequest", "sx20a", 0x800, [](PGM_CHAIN_ELEMENT& e) { root(e, "/d/top.rbf"); },
     {{"SX2:DEVICE_STATUS:30_STATUS", PGMALGO_DEVICE_STATUS}}, ""},
    {"TraceRequest", "sx20a", 0x1000, [](PGM_CHAIN_ELEMENT&) {}, {{"SX2:TRACE_LOG:30_TRACE_LOG", PGMALGO_TRACE_LOG}}, ""},
    {"UserRequestAfterTheRoot", "sx20a", 0x01,
     [](PGM_CHAIN_ELEMENT& e) {
         root(e, "/d/top.rbf");
         e.set_user_request_flag(true);
     },
     {{"SX2:CONFIGURATION:30_PROGRAM", PGMALGO_CONFIGURATION},
      {"SX2:CONFIGURATION:00_START", PGMALGO_CONFIGURATION},
      {"SX2:USER_REQUEST:30_PROGRAM", PGMALGO_USER_REQUEST}},
     ""},
    {"UnknownRootExtensionGivesNoKey", "sx20a", 0x01, [](PGM_CHAIN_ELEMENT& e) { root(e, "/d/top.bin"); }, {}, ""},
    {"NonVolatileZky", "sx20a", 0, [](PGM_CHAIN_ELEMENT& e) { key_file(e, "/k/a.zky", 0x03); },
     {{"SX2:KEY:30_PROGRAM", PGMALGO_KEY}, {"SX2:KEY:40_VERIFY", PGMALGO_KEY}}, ""},
    {"VolatileZky", "sx20a", 0,
     [](PGM_CHAIN_ELEMENT& e) {
         key_file(e, "/k/a.zky", 0x01);
         e.set_volatile_key_flag(true);
     },
     {{"SX2:VOLATILE_KEY:30_PROGRAM", PGMALGO_VOLATILE_KEY}}, ""},
    {"FuseStarExtension", "sx20a", 0, [](PGM_CHAIN_ELEMENT& e) { key_file(e, "/k/a.fuse*", 0x08); },
     {{"SX2:FUSE:50_EXAMINE", PGMALGO_FUSE}}, ""},
    {"DecommissionCertificate", "sx20a", 0,
     [](PGM_CHAIN_ELEMENT& e) {
         key_file(e, "/k/d.ccert", 0x01);
         PGM_COMPACT_CERT::INFO info;
         info.cert_type = 10;
         e.set_compact_cert_info(info);
     },
     {{"SX2:DECOMMISSION:30_PROGRAM", PGMALGO_DECOMMISSION}}, ""},
    {"UpperCaseZkyIsDeviceInformationWithTheFlag", "sx20a", 0,
     [](PGM_CHAIN_ELEMENT& e) {
         key_file(e, "/k/a.ZKY", 0x08);
         e.set_device_info_flag(true);
     },
     {{"SX2:DEVICE_INFORMATION:50_EXAMINE", PGMALGO_DEVICE_INFORMATION}}, ""},
    {"UpperCaseZkyWithoutTheFlagIsInvalid", "sx20a", 0, [](PGM_CHAIN_ELEMENT& e) { key_file(e, "/k/a.ZKY", 0x08); }, {},
     "Invalid fuse file extension"},
    {"AttestationExamine", "sx20a", 0,
     [](PGM_CHAIN_ELEMENT& e) {
         key_file(e, "/k/certs.der", 0);
         e.set_attestation_flag(true);
         e.set_attestation_mode(1);
     },
     {{"SX2:ATTESTATION:EXAMINE", PGMALGO_ATTESTATION}}, ""},
    {"QuadSpiFlashBehindTheManager", "sx20a", 0,
     [](PGM_CHAIN_ELEMENT& e) {
         e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("LORIXQ256", nullptr));
         e.add_child(PGM_POF_BLOCK_PARTITION, "/d/flash.jic", 0x81);
     },
     {{"SX2:QSPI_FLASH:10_ERASE", PGMALGO_QSPI_FLASH},
      {"SX2:QSPI_FLASH:30_PROGRAM", PGMALGO_QSPI_FLASH},
      {"SX2:QSPI_FLASH:02_RELEASE", PGMALGO_QSPI_FLASH}},
     ""},
};

class SdmKeysTest : public SdmBench, public ::testing::WithParamInterface<KEY_CASE> {};

TEST_P(SdmKeysTest, KeysOfAnElement)
{
    const KEY_CASE& c = GetParam();
    add_part(c.part, c.mask);
    c.setup(*chain[0]);
    PGME_UNIFIED_ALGORITHM unified(&programmer, &chain, nullptr);
    KEYS keys = {{"stale", PGMALGO_NONE}};
    unified.get_operation_keys(chain[0], &keys);
    EXPECT_EQ(keys, c.keys);
    const std::string expected = c.internal_error;
    EXPECT_EQ(internal_errors(), expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(Elements, SdmKeysTest, ::testing::ValuesIn(KEY_CASES),
                         [](const ::testing::TestParamInfo<KEY_CASE>& info) { return info.param.name; });

class SdmKeys : public SdmBench {};

// The test-device setting gives its element one generic key and nothing
// else; no pass runs it, yet the run counts the device as processed.
TEST_F(SdmKeys, TheTestDeviceGetsOneKeyThatNoPassRuns)
{
    add_part("LORIX2", 0);
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 1000);
    cfg_set_value("pgm_uni_engine_test_device_pos", "1");
    KEYS keys;
    PGME_UNIFIED_ALGORITHM probe(&programmer, &chain, nullptr);
    chain[1]->set_tap_position(1);
    probe.get_operation_keys(chain[1], &keys);
    EXPECT_EQ(keys, (KEYS{{"GENERIC:TEST_DEVICE:30_PROGRAM", PGMALGO_TEST_DEVICE}}));

    EXPECT_FALSE(programmer.get_device_processed());
    ASSERT_TRUE(engage());
    EXPECT_TRUE(programmer.get_device_processed());
    EXPECT_TRUE(sdm->command_log().empty());
    EXPECT_TRUE(posted(ID_OPERATION_SUCCEEDED));
}

// The key database: step order by name, deferral and the read-back and
// in-memory bits; keys of other engines have no flags.
TEST_F(SdmKeys, TheKeyDatabaseFlags)
{
    EXPECT_EQ(PGMALGO::get_algo_db_info("SX2:CONFIGURATION:30_PROGRAM"), 0u);
    EXPECT_EQ(PGMALGO::get_algo_db_info("SX2:CONFIGURATION:50_EXAMINE"), 0x10u);
    EXPECT_EQ(PGMALGO::get_algo_db_info("SX2:CONFIGURATION:00_START"), 0x80000000u);
    EXPECT_EQ(PGMALGO::get_algo_db_info("GENERIC:SERIAL_FLASH:30_PROGRAM"), 0x40000000u);
    EXPECT_EQ(PGMALGO::get_algo_db_info("SX5:INTERNAL_FLASH:01_SECURE"), 0x80000100u);
    EXPECT_EQ(PGMALGO::get_algo_db_info("SX2:CONFIGURATION:99_UNKNOWN"), 0u);
    EXPECT_EQ(PGMALGO::get_algo_db_info("no key"), 0u);
    EXPECT_STREQ(PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_TYPE(99)), "UNKNOWN");
}

} // namespace
