// Remote system update through the extension's device object: the status,
// image update and the notifications as the simulated manager sees them,
// and the sub-partition table and configuration pointer block read from a
// flash image made by the image writer, sound and damaged.
#include "qspi_bench.h"

#include <map>
#include <memory>

namespace {

using namespace qspitest;

using STATUS = std::map<PGMTCL_RSU_STATUS_PARAM, std::string>;

TEST_F(QspiBench, StatusReportsTheManagersStateAndTheErrorKeysOnlyAfterAFailure)
{
    sim::SdmRsuState state;
    state.current_image = 0x120000;
    state.dcmf_index = 2;
    state.retry_counter = 1;
    sdm->set_rsu(state);
    STATUS status;
    ASSERT_TRUE(device->rsu_get_status(status));
    EXPECT_EQ(status.size(), 6u) << "no failure recorded: no error keys";
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_CURRENT_IMAGE_ADDRESS], "0x0000000000120000");
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_FAILING_IMAGE_ADDRESS], "0x0000000000000000");
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_DCMF_INDEX], "2");
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_DCMF_VERSION], "0x00050001");
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_RETRY_COUNTER], "1");
    EXPECT_FALSE(sdm->qspi_session_open()) << "the status needs no flash session";
    EXPECT_STREQ(PGMTCL_RSU_STATUS_PARAM_NAME[PGMTCL_RSU_STATUS_ERROR_TEXT], "");

    // A failed read still sets the two message keys.
    sdm->fail_command(sim::SDM_RSU_STATUS, sim::SDM_ERR_STATE);
    STATUS failed;
    EXPECT_FALSE(device->rsu_get_status(failed));
    EXPECT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed.count(PGMTCL_RSU_STATUS_ERROR_MESSAGE), 1u);
    EXPECT_EQ(failed.count(PGMTCL_RSU_STATUS_ERROR_TEXT), 1u);
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_QSPI_REFUSED});
}

TEST_F(QspiBench, ImageUpdateAndNotificationsChangeTheManagersState)
{
    load_rsu_image("--image 0x20000 --slot 0x20000");
    ASSERT_TRUE(device->rsu_image_update(0x20000));
    EXPECT_EQ(sdm->rsu().current_image, 0x20000u);
    EXPECT_TRUE(sdm->configured()) << "the image runs";

    // Nothing at 0x30000: refused, and the manager keeps the failure.
    EXPECT_FALSE(device->rsu_image_update(0x30000));
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_QSPI_REFUSED});
    EXPECT_EQ(sdm->rsu().current_image, 0x20000u);
    EXPECT_EQ(sdm->rsu().failing_image, 0x30000u);
    EXPECT_EQ(sdm->rsu().retry_counter, 1u);
    STATUS status;
    ASSERT_TRUE(device->rsu_get_status(status));
    EXPECT_EQ(status.size(), 15u);
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_FAILING_IMAGE_ADDRESS], "0x0000000000030000");
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_ERROR_SOURCE], "application image");
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_MAJOR_ERROR_CODE], "0x0001");
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_MAJOR_ERROR_TYPE], "image load failed");
    EXPECT_EQ(status[PGMTCL_RSU_STATUS_MINOR_ERROR_TYPE], "no image at the address");
    EXPECT_NE(status[PGMTCL_RSU_STATUS_ERROR_MESSAGE].find("0x0000000000030000"), std::string::npos);

    ASSERT_TRUE(device->rsu_reset_retry_counter());
    EXPECT_EQ(sdm->rsu().retry_counter, 0u);
    EXPECT_EQ(sdm->rsu().failing_image, 0x30000u) << "only the counter";
    ASSERT_TRUE(device->rsu_clean_log());
    EXPECT_EQ(sdm->rsu().failing_image, 0u);
    EXPECT_EQ(sdm->rsu().error_code, 0u);
    EXPECT_TRUE(sdm->notified_stages().empty()) << "neither records a stage";
    STATUS clean;
    ASSERT_TRUE(device->rsu_get_status(clean));
    EXPECT_EQ(clean.size(), 6u);

    EXPECT_FALSE(device->rsu_image_update(DATABASE_FLASH_BYTES)) << "past the end of the flash";
}

TEST_F(QspiBench, TableAndPointerBlockOfAnImageFromTheWriter)
{
    load_rsu_image("--partition BOOT_INFO,0,0x10000 --partition FACTORY_IMAGE,0x10000,0x100000,1 "
                   "--partition SIXTEEN_CHARS_XY,0x100000000,0x8000,0x80 "
                   "--slot 0x1000000 --slot 0xFFFFFFFFFFFFFFFF --slot 0 --pointer-offset 0x1A");
    for (bool first : {true, false}) {
        std::unique_ptr<PGMTCL_RSU_SUB_PARTITION_TABLE> table(device->rsu_get_sub_partition_table(first));
        ASSERT_NE(table, nullptr) << first;
        EXPECT_EQ(table->version, 1u);
        EXPECT_NE(table->checksum, 0u) << "carried as the writer made it";
        ASSERT_EQ(table->entries.size(), 3u);
        EXPECT_EQ(table->entries[0].name, "BOOT_INFO");
        EXPECT_EQ(table->entries[0].length, 0x10000u);
        EXPECT_EQ(table->entries[1].name, "FACTORY_IMAGE");
        EXPECT_EQ(table->entries[1].start_offset, 0x10000u);
        EXPECT_EQ(table->entries[1].flags, 1u);
        EXPECT_EQ(table->entries[2].name, "SIXTEEN_CHARS_XY") << "16 characters and no NUL: all of them";
        EXPECT_EQ(table->entries[2].start_offset, 0x100000000ull);
        EXPECT_EQ(table->entries[2].flags, 0x80u);

        std::unique_ptr<PGMTCL_RSU_CONFIG_POINTER_BLOCK> block(device->rsu_get_configuration_pointer_block(first));
        ASSERT_NE(block, nullptr) << first;
        EXPECT_EQ(block->header_size, 24u);
        EXPECT_EQ(block->block_size, 4096u);
        EXPECT_EQ(block->image_pointer_offset, 0x1Au) << "read from 0x18, its word";
        EXPECT_EQ(block->slot_count, 3u);
        EXPECT_EQ(block->image_pointers, (std::vector<unsigned long long>{0x1000000, 0}))
            << "empty slots drop out, zero ones stay";
    }
    EXPECT_TRUE(posted_ids().empty());
    EXPECT_FALSE(sdm->qspi_session_open());
}

TEST_F(QspiBench, ReadersTellWhereTheyRead)
{
    load_rsu_image("--slot 0x20000");
    cfg_set_value("pgm_debug_level", "2");
    std::unique_ptr<PGMTCL_RSU_SUB_PARTITION_TABLE> table(device->rsu_get_sub_partition_table(true));
    ASSERT_NE(table, nullptr);
    std::unique_ptr<PGMTCL_RSU_CONFIG_POINTER_BLOCK> block(device->rsu_get_configuration_pointer_block(false));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(debug_lines(), (std::vector<std::string>{
                                 "Read Sub-Partition Table addresses from offset 0x00001f00",
                                 "Sub-Partition Table0 address = 0x00002000",
                                 "Sub-Partition Table1 address = 0x00003000",
                                 "Read CMF Pointer Block addresses from offset 0x00001f00",
                                 "CMF Pointer Block0 address = 0x00004000",
                                 "CMF Pointer Block1 address = 0x00005000",
                                 "Read CMF Pointer Block1 content at address 0x00005000",
                             }));
}

TEST_F(QspiBench, TableWithoutEntriesIsAnEmptyRecord)
{
    load_rsu_image("--version 7");
    std::unique_ptr<PGMTCL_RSU_SUB_PARTITION_TABLE> table(device->rsu_get_sub_partition_table(true));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->version, 7u);
    EXPECT_TRUE(table->entries.empty());
}

// Damaged layouts: every reader answers null with its MISSING message (and
// the engine's own message when the flash refused), and leaves no session
// open.
TEST_F(QspiBench, DamagedLayoutsAreReportedAsMissing)
{
    struct Case {
        const char* options;
        bool table;
        bool first;
        std::vector<unsigned> ids;
    } cases[] = {
        {"--erased-pointers", true, true, {ID_SPT_MISSING}},
        {"--erased-pointers", false, true, {ID_CPB_MISSING}},
        {"--spt-magic 0x12345678", true, true, {ID_SPT_MISSING}},
        {"--cpb-magic 0", false, false, {ID_CPB_MISSING}},
        {"--spt 0x2000,0", true, true, {ID_SPT_MISSING}},
        {"--spt 0x2000,0", true, false, {ID_SPT_MISSING}},
        {"--cpb 0xFFFFFFFF,0x5000", false, false, {ID_CPB_MISSING}},
        {"--partition A,0,1 --entries 128", true, true, {ID_SPT_MISSING}},
        {"--entries 0xFFFFFFFF", true, false, {ID_SPT_MISSING}},
        {"--slot 1 --slots 510", false, true, {ID_CPB_MISSING}},
        {"--slot 1 --pointer-offset 4096", false, true, {ID_CPB_MISSING}},
        {"--slot 1 --slots 0xFFFFFFFF", false, true, {ID_CPB_MISSING}},
    };
    for (const Case& c : cases) {
        load_rsu_image(c.options);
        sink.clear();
        void* record = c.table ? static_cast<void*>(device->rsu_get_sub_partition_table(c.first))
                               : static_cast<void*>(device->rsu_get_configuration_pointer_block(c.first));
        EXPECT_EQ(record, nullptr) << c.options;
        EXPECT_EQ(posted_ids(), c.ids) << c.options;
        EXPECT_FALSE(sdm->qspi_session_open()) << c.options;
    }

    // 509 slots from 0x18 end exactly at the end of the block.
    load_rsu_image("--slot 1 --slots 509");
    std::unique_ptr<PGMTCL_RSU_CONFIG_POINTER_BLOCK> block(device->rsu_get_configuration_pointer_block(true));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->image_pointers, std::vector<unsigned long long>{1});

    // The pointer area cannot be read: MISSING, then the engine's message.
    sink.clear();
    sdm->fail_command(sim::SDM_QSPI_READ, sim::SDM_ERR_ARGUMENT);
    EXPECT_EQ(device->rsu_get_sub_partition_table(true), nullptr);
    EXPECT_EQ(posted_ids(), (std::vector<unsigned>{ID_SPT_MISSING, ID_QSPI_REFUSED}));
    EXPECT_FALSE(sdm->qspi_session_open());
}

} // namespace
