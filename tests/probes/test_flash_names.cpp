// Flash names: the generic quad-SPI names, the older serial-flash names by
// silicon id, the serial-flash list's look-up, and the flash table against
// the device table.
#include "devdb.h"
#include "flashdb_parts.h"
#include "gfpdb_helper.h"
#include "pgmdev_flash_manager.h"
#include "pgme_engine.h"
#include "pgme_flash_names.h"
#include "sup_msg.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct DensityCase {
    unsigned bytes;
    const char* name;
};

TEST(GenericQspiName, FromDensityInBytes)
{
    const DensityCase cases[] = {
        {16777216, "QSPI128"},   {33554432, "QSPI256"}, {0x7FFFFFF, "QSPI1023"},
        {134217728, "QSPI01G"},  {268435456, "QSPI02G"}, {0, "QSPI0"},
    };
    for (const DensityCase& c : cases)
        EXPECT_EQ(PGME_PROGRAMMER::get_generic_qspi_name_from_density(c.bytes), c.name) << c.bytes;
}

struct NameCase {
    const char* part;
    const char* name;
};

TEST(GenericQspiName, FromVendorPartName)
{
    const NameCase cases[] = {
        {"LORIXQ256", "QSPI256MB"},
        {"LORIXQ128*2", "QSPI256MB"},
        {"LORIXQ512 * 3", "QSPI1GB"},
        {"LORIXQL1024", "QSPI1GB"},
        {"MT25QU01G", "QSPI1GB"},
        {"MT25QU512", "QSPI512MB"},
        {"S25FL512S", "QSPI512MB"},
        {"MX66L1G45G", "QSPI1GB"},
        {"EPX_LORIXQ256", "QSPI256MB"},
        // Below 128 Mbit, the "A" rule of the LORIXQ names, and no known
        // prefix: unchanged.
        {"LORIXQ64", "LORIXQ64"},
        {"LORIXQ16A", "LORIXQ16A"},
        {"N25Q512", "N25Q512"},
        {"LORIXS128", "LORIXS128"},
        {"", ""},
        // Names that end before their density, or whose "*" comes first.
        {"MX66", "MX66"},
        {"LORIXQL", "LORIXQL"},
        {"MT25Q", "MT25Q"},
        {"MT25Q*2", "MT25Q*2"},
    };
    MSG_CAPTURE_SINK sink;
    for (const NameCase& c : cases)
        EXPECT_EQ(PGME_PROGRAMMER::get_generic_qspi_name(c.part), c.name) << c.part;
    EXPECT_TRUE(sink.records().empty());
}

TEST(GenericQspiName, CountOutsideOneToThreeIsAnInternalErrorAndNoName)
{
    for (const char* part : {"LORIXQ256*4", "LORIXQ256*0", "LORIXQ256*x"}) {
        MSG_CAPTURE_SINK sink;
        EXPECT_EQ(PGME_PROGRAMMER::get_generic_qspi_name(part), "") << part;
        ASSERT_EQ(sink.records().size(), 1u) << part;
        EXPECT_EQ(sink.records()[0].kind, MSG_RECORD::INTERNAL_ERROR);
        EXPECT_EQ(sink.records()[0].text, "Invalid count");
        EXPECT_EQ(sink.records()[0].module, "PGME");
    }
}

TEST(LegacySerialFlashName, BySiliconIdByte)
{
    const std::pair<unsigned, const char*> cases[] = {
        {16, "LORIXS1"},    {18, "LORIXS4"},    {68, "LORIXS4"},    {102, "LORIXS4"},    {141, "LORIXS4"},
        {20, "LORIXS16"},   {65, "LORIXS16"},   {69, "LORIXS16"},   {70, "LORIXS16"},    {142, "LORIXS16"},
        {21, "LORIXS32"},   {71, "LORIXS32"},   {74, "LORIXS32"},   {22, "LORIXS64"},    {72, "LORIXS64"},
        {24, "LORIXS128"},  {25, "LORIXQ256"},  {32, "LORIXQ512"},  {33, "LORIXQ1024"},  {0, ""},
        {15, ""},           {17, ""},           {23, ""},           {143, ""},           {200, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pgme_legacy_sfl_flash_name(c.first), c.second) << c.first;
}

PGMDEV_SFL_FLASH_INFO record(const char* name, unsigned id, const char* ini, bool valid = true)
{
    PGMDEV_SFL_FLASH_INFO r;
    r.device_name = name;
    r.silicon_id = valid ? 1 : 0;
    r.memory_id = (unsigned char)(id >> 16);
    r.memory_type = (unsigned char)(id >> 8);
    r.mfc_id = (unsigned char)id;
    r.ini = ini;
    return r;
}

TEST(SerialFlashList, LaterMatchReplacesEarlierUnlessNoneEndsTheScan)
{
    const unsigned id = 0x19BA6E;
    struct Case {
        std::vector<PGMDEV_SFL_FLASH_INFO> list;
        bool found;
        const char* name;
    };
    const Case cases[] = {
        {{record("FIRST", id, "PGM_A"), record("OTHER", 0x18BA6E, "NONE"), record("SECOND", id, "PGM_B")}, true,
         "SECOND"},
        {{record("FIRST", id, "NONE"), record("SECOND", id, "PGM_B")}, true, "FIRST"},
        {{record("FIRST", id, "PGM_A"), record("SECOND", id, "NONE"), record("THIRD", id, "PGM_C")}, true, "SECOND"},
        {{record("INVALID", id, "NONE", false)}, false, ""},
        // Each byte counts: capacity, memory type, manufacturer.
        {{record("A", 0x1ABA6E, "NONE"), record("B", 0x19BB6E, "NONE"), record("C", 0x19BA6F, "NONE")}, false, ""},
        {{}, false, ""},
    };
    for (const Case& c : cases) {
        bool found = !c.found;
        EXPECT_EQ(pgme_sfl_list_flash_name(c.list, id, &found), c.name);
        EXPECT_EQ(found, c.found) << c.name;
    }
}

TEST(SerialFlashList, TheSuiteListNamesItsPartsByIdentifier)
{
    const PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
    ASSERT_FALSE(manager.get_flash_info_list().empty());
    for (std::size_t i = 0; i < flashdb_part_count(); ++i) {
        const FLASHDB_PART* part = flashdb_part(i);
        bool found = false;
        EXPECT_EQ(pgme_sfl_list_flash_name(manager.get_flash_info_list(), part->jedec_id, &found), part->name);
        EXPECT_TRUE(found);
    }
    EXPECT_TRUE(PGMDEV_FLASH_MANAGER(false, 1, false, false).get_flash_info_list().empty());
}

// The flash table and the device table describe the same parts: what the
// host finds by a flash name must be the flash the database identified.
TEST(FlashTable, AgreesWithTheDeviceTable)
{
    std::set<unsigned> ids;
    std::set<std::string> names;
    for (std::size_t i = 0; i < flashdb_part_count(); ++i) {
        const FLASHDB_PART* part = flashdb_part(i);
        EXPECT_TRUE(ids.insert(part->jedec_id).second) << part->name << ": identifier used twice";
        EXPECT_TRUE(names.insert(part->name).second) << part->name;
        EXPECT_LE(part->jedec_id, 0xFFFFFFu) << part->name;
        if (const DEVDB_PART* device = devdb_find_part(part->name)) {
            EXPECT_EQ(device->user_family, unsigned(DEV_FAMILY_ASC)) << part->name;
            EXPECT_EQ(device->config_bits, part->density_bits) << part->name;
        } else {
            EXPECT_STREQ(part->name, "N25Q512") << "only the second-source part is not in the device table";
        }
        // The database's generic name is the one the vendor name gives.
        if (part->generic_name && std::string(part->name).rfind("LORIXQ", 0) == 0) {
            EXPECT_EQ(PGME_PROGRAMMER::get_generic_qspi_name(part->name), part->generic_name) << part->name;
        }
    }
}

TEST(FlashDatabase, SerialFamilyFindsItsGenericPartsByFullIdentifier)
{
    const GFPDB_FLASH_MANAGER* database = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_ASC, true);
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(GFPDB_HELPER::get_flash_manager(DEV_FAMILY_FLASH_LOADER, true), nullptr);
    const GFPDB_FLASH* flash = database->find_flash_by_id(0x19BA6E, 0xFFFFFFFF, false);
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->get_name(), "LORIXQ256");
    EXPECT_EQ(flash->get_generic_flash_name(), "QSPI256MB");
    EXPECT_EQ(database->find_flash_by_id(0x01000000 | 0x19BA6E, 0xFFFFFFFF, false), nullptr);
    EXPECT_NE(database->find_flash_by_id(0x01000000 | 0x19BA6E, 0x00FFFFFF, false), nullptr);
    // Parts only the serial-flash list knows.
    EXPECT_EQ(database->find_flash_by_id(0x18206E, 0xFFFFFFFF, false), nullptr);
}

} // namespace
