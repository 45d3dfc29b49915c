// Quad-SPI flash behind a device manager through the extension's device
// object: files written, read back, verified and erased; the flash's
// description; registers and configuration; flash sessions; and requests
// the flash cannot hold.
#include "qspi_bench.h"

#include "pgmalgo_types.h"

#include <map>

namespace {

using namespace qspitest;

// The read count is in 4-byte words while the erase size is in KB, so the same 8204 bytes are
// asked for as 2051 words in one call and only partly covered by an erase of 8 in another. Each
// step builds on the flash contents the one before it left, so the order matters.
TEST_F(QspiBench, FileWrittenReadBackVerifiedErasedAndBlank)
{
    // 8204 bytes fill two 4 KB sectors and put three more words into a third, so the erase below
    // has neighbouring data that it must leave alone.
    const std::vector<uint8_t> data = pattern(8192 + 12, 5);
    const std::string source = write_file(data);
    const unsigned address = 0x10000;

    ASSERT_TRUE(device->qspi_write_memory(address, FIO_PATH(source)));
    EXPECT_EQ(flash().read(address, data.size()), data);
    EXPECT_FALSE(sdm->qspi_session_open()) << "each operation closes the session it opened";

    const std::string copy = temp_path(".rpd");
    ASSERT_TRUE(device->qspi_read_memory(address, unsigned(data.size() / 4), FIO_PATH(copy)));
    EXPECT_EQ(read_file(copy), data);
    EXPECT_TRUE(device->qspi_verify_memory(address, FIO_PATH(source)));
    EXPECT_FALSE(sdm->qspi_session_open());
    EXPECT_TRUE(posted_ids().empty());

    // The erase covers 0x10000 to 0x11FFF; the 12 bytes from 0x12000 on must still match the end
    // of the source.
    ASSERT_TRUE(device->qspi_erase_memory(address, 8)) << "8 KB: two whole sectors";
    EXPECT_EQ(flash().read(address, 8192), std::vector<uint8_t>(8192, 0xFF));
    EXPECT_EQ(flash().read(address + 8192, 12), std::vector<uint8_t>(data.end() - 12, data.end()))
        << "the erase stops at its last KB";
    EXPECT_FALSE(device->qspi_verify_memory(address, FIO_PATH(source)));
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_QSPI_VERIFY_FAILED});
}

TEST_F(QspiBench, FilesThatAreNoWholeWordsOrNoFlashBytesAreRefusedBeforeTheFlash)
{
    // The cases are a length of two and a half words, an empty file, and a good length of two
    // words under an extension that is not taken as flash bytes.
    struct Case {
        std::vector<uint8_t> bytes;
        const char* extension;
    } cases[] = {{pattern(10, 1), ".rpd"}, {{}, ".rpd"}, {pattern(8, 1), ".rbf"}};
    for (const Case& c : cases) {
        // Clearing per case lets the exact list below show one message from the write and one from
        // the verify.
        sink.clear();
        const std::string path = write_file(c.bytes, c.extension);
        EXPECT_FALSE(device->qspi_write_memory(0, FIO_PATH(path))) << path;
        EXPECT_FALSE(device->qspi_verify_memory(0, FIO_PATH(path))) << path;
        EXPECT_EQ(posted_ids(), (std::vector<unsigned>{ID_FILE_IO_ERROR, ID_FILE_IO_ERROR})) << path;
    }
    EXPECT_FALSE(device->qspi_write_memory(0, FIO_PATH(temp_path(".rpd")))) << "a file that does not exist";
    // This looks at every command since SetUp, so it covers all the refusals above and has to come
    // before the successful write that follows, which does open a session.
    EXPECT_FALSE(sent(sim::SDM_QSPI_OPEN)) << "nothing reached the flash";

    ASSERT_TRUE(device->qspi_write_memory(0, FIO_PATH(write_file(pattern(8, 2)))));
    EXPECT_EQ(flash().read(0, 8), pattern(8, 2)) << "an 8-byte file is two words";

    sink.clear();
    const std::string unwritable = "/nonexistent-folder/out.rpd";
    EXPECT_FALSE(device->qspi_read_memory(0, 2, FIO_PATH(unwritable)));
    EXPECT_TRUE(sent(sim::SDM_QSPI_READ)) << "the flash was read before the file failed";
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_FILE_IO_ERROR});
}

// The description of each chip select's flash: from the flash database, from
// the serial-flash list, of a flash that answers the four-byte
// identification with nothing but the multiple-I/O one with its id, and of
// an unknown flash.
TEST_F(QspiBench, FlashInformationKeysByChipSelect)
{
    // With the 0x9F answer overwritten by 0xFF bytes, the id can only come from the other
    // identification command; the expected texts are therefore the same as for chip select 0.
    sdm->add_qspi(2, DATABASE_FLASH_ID, DATABASE_FLASH_BYTES).set_register(0x9F, {0xFF, 0xFF, 0xFF, 0xFF});
    sdm->add_qspi(3, 0x1744AB, 8u << 20);
    sdm->add_qspi(4, 0x17206E, 8u << 20);
    // An id splits from its low byte up: 0x17206E gives manufacturer 0x6E, type 0x20 and density
    // 0x17. The size in bytes is hexadecimal text for a database part (02000000 is 32 MiB) and
    // decimal for a list part (16777216 is 16 MiB), and it is empty for the unknown manufacturer
    // 0xAB. Chip select 3 must stay last, because the end of the test expects its type 0x44 to be
    // still selected after a refused change.
    struct Case {
        unsigned chip_select;
        const char* manufacturer;
        const char* type;
        const char* density;
        const char* bytes;
    } cases[] = {
        {0, "0x6E (VORDAN)", "0xBA", "0x19 (256 Mbit)", "02000000"},
        {1, "0x6E (VORDAN)", "0xBA", "0x18 (128 MB)", "16777216"},
        {2, "0x6E (VORDAN)", "0xBA", "0x19 (256 Mbit)", "02000000"},
        {4, "0x6E (VORDAN)", "0x20", "0x17", "8388608"},  // 64 Mbit: below the smallest density text
        {3, "0xAB", "0x44", "0x17", ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(device->qspi_set_chip_select(c.chip_select)) << c.chip_select;
        std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string> info;
        ASSERT_TRUE(device->qspi_read_flash_info(info)) << c.chip_select;
        EXPECT_EQ(info[PGMTCL_QSPI_FLASH_INFO_MANUFACTURER], c.manufacturer) << c.chip_select;
        EXPECT_EQ(info[PGMTCL_QSPI_FLASH_INFO_TYPE], c.type) << c.chip_select;
        EXPECT_EQ(info[PGMTCL_QSPI_FLASH_INFO_DENSITY], c.density) << c.chip_select;
        EXPECT_EQ(info[PGMTCL_QSPI_FLASH_INFO_DENSITY_IN_BYTES], c.bytes) << c.chip_select;
        EXPECT_EQ(info.size(), 4u);
    }
    EXPECT_TRUE(posted_ids().empty());
    EXPECT_STREQ(PGMTCL_QSPI_FLASH_INFO_PARAM_NAME[PGMTCL_QSPI_FLASH_INFO_DENSITY_IN_BYTES], "Density in Bytes");

    EXPECT_FALSE(device->qspi_set_chip_select(5)) << "nothing on chip select 5";
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_QSPI_REFUSED});
    std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string> info;
    ASSERT_TRUE(device->qspi_read_flash_info(info));
    EXPECT_EQ(info[PGMTCL_QSPI_FLASH_INFO_TYPE], "0x44") << "the last good chip select stays";
}

// Ranges past the end of the flash fail with a message before anything
// reaches the flash; sizes in KB are counted in 64 bits, so a size that
// would wrap to a small one in 32 bits erases nothing.
TEST_F(QspiBench, RequestsPastTheFlashsEndAreRefusedAndChangeNothing)
{
    // One word at 0x1FFFFFC ends exactly at 32 MiB; a second word would run four bytes past the
    // end.
    const unsigned last_word = unsigned(DATABASE_FLASH_BYTES - 4);
    // The pattern goes straight into the simulated flash, not through the device object, so it
    // leaves no write command in the log that is checked below.
    flash().write(0, pattern(4096, 3).data(), 4096);
    unsigned* words = nullptr;
    EXPECT_TRUE(device->qspi_read_memory(last_word, 1, &words));
    delete[] words;
    words = nullptr;

    EXPECT_FALSE(device->qspi_read_memory(last_word, 2, &words));
    EXPECT_EQ(words, nullptr);
    // 4194368 KB is 4295032832 bytes, which cut to 32 bits leaves 65536. That would pass as a
    // valid erase at address 0 and wipe the pattern, which is why the pattern and the erase count
    // are both checked.
    const unsigned wraps_to_64k = 4u * 1024 * 1024 + 64;  // KB: 4 GiB + 64 KB
    EXPECT_FALSE(device->qspi_erase_memory(0, wraps_to_64k));
    const std::vector<uint32_t> two = {1, 2};
    EXPECT_FALSE(device->qspi_write_memory(last_word, 2, two.data()));
    EXPECT_EQ(posted_ids(), std::vector<unsigned>(3, ID_QSPI_OUT_OF_RANGE));
    EXPECT_FALSE(sent(sim::SDM_QSPI_ERASE) || sent(sim::SDM_QSPI_WRITE));
    EXPECT_EQ(flash().read(0, 4096), pattern(4096, 3));
    EXPECT_EQ(flash().erase_count(), 0u);
    EXPECT_FALSE(sdm->qspi_session_open());

    sink.clear();
    EXPECT_FALSE(device->qspi_erase_memory(0, 1)) << "1 KB is no whole sector";
    EXPECT_EQ(posted_ids().size(), 1u);
    // The range starts at 0x1FF0000 and ends on the last byte of the flash. The erase count rises
    // by one for the whole 64 KB, not once for each 4 KB sector.
    EXPECT_TRUE(device->qspi_erase_memory(unsigned(DATABASE_FLASH_BYTES - 65536), 64));
    EXPECT_EQ(flash().erase_count(), 1u) << "64 KB at the very end fits";
}

TEST_F(QspiBench, RegistersSfdpConfigurationAndReset)
{
    unsigned char* bytes = nullptr;
    ASSERT_TRUE(device->qspi_read_register(0x9F, 4, &bytes));
    // The id 0x19BA6E arrives low byte first, followed by a zero byte. The call allocates the
    // buffer and the caller frees it with delete[].
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x6E, 0xBA, 0x19, 0x00}));
    delete[] bytes;

    // SFDP through the command's address phase: the signature at 0.
    bytes = nullptr;
    // This asks for four bytes with a three-byte address of 0 and eight dummy clocks, the usual
    // form of an SFDP read. Unlike the plain register read, which returns true on success, this
    // one returns a status where 0 is success.
    ASSERT_EQ(device->qspi_read_register_advance(0x5A, 4, 3, 0, 8, &bytes), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "SFDP");
    delete[] bytes;

    // The log already holds commands from the successful reads above, so the refusals are measured
    // against this baseline and not against zero.
    const size_t register_reads = sent_count(sim::SDM_QSPI_READ_REGISTER);
    // Both counts lie outside the accepted range, one at each end. Two counts through two calls
    // give the four internal errors expected below, and the null pointer shows that a refused call
    // hands out no buffer.
    for (unsigned count : {0u, 9u}) {
        bytes = nullptr;
        EXPECT_FALSE(device->qspi_read_register(0x05, count, &bytes)) << count;
        EXPECT_NE(device->qspi_read_register_advance(0x05, count, 0, 0, 0, &bytes), 0u) << count;
        EXPECT_EQ(bytes, nullptr);
    }
    EXPECT_EQ(internal_errors().size(), 4u);
    EXPECT_EQ(sent_count(sim::SDM_QSPI_READ_REGISTER), register_reads) << "refused before the flash";

    unsigned* config = nullptr;
    ASSERT_EQ(device->qspi_read_config_sfdp(&config), 0u);
    // SFDP stores the density as the number of bits less one: 32 MiB is 268435456 bits, so the
    // word reads 0x0FFFFFFF.
    EXPECT_EQ(config[1], unsigned(DATABASE_FLASH_BYTES * 8 - 1)) << "the density word of the SFDP table";
    // The table is copied before its buffer is freed, and is written back whole with only word 0
    // changed, so that word tells the written configuration from the flash's own.
    std::vector<unsigned> changed(config, config + PGMALGO_QSPI_CONFIG_WORDS);
    delete[] config;
    changed[0] = 0x12345678;
    ASSERT_EQ(device->qspi_write_config(changed.data()), 0u);
    ASSERT_EQ(device->qspi_read_config_sfdp(&config), 0u);
    EXPECT_EQ(config[0], 0x12345678u);
    delete[] config;

    // The soft reset has to come first: a hard reset drops the written word, and nothing would be
    // left to show that a soft one keeps it.
    ASSERT_EQ(device->qspi_reset(false), 0u);
    ASSERT_EQ(device->qspi_read_config_sfdp(&config), 0u);
    EXPECT_EQ(config[0], 0x12345678u) << "a soft reset keeps the written configuration";
    delete[] config;
    ASSERT_EQ(device->qspi_reset(true), 0u);
    ASSERT_EQ(device->qspi_read_config_sfdp(&config), 0u);
    EXPECT_EQ(config[0], flash().sfdp()[0]) << "a hard reset goes back to the SFDP table";
    delete[] config;
    EXPECT_EQ(sdm->qspi_resets(false), 1u);
    EXPECT_EQ(sdm->qspi_resets(true), 1u);
}

// The flash session: a stale one is closed and the open tried again; when
// no session can be had, the status operations answer 1301 without asking
// the flash; a debug session holds one session across calls.
TEST_F(QspiBench, SessionsRetryReport1301AndStayOpenForADebugSession)
{
    // The armed failure hits one open only, so the second attempt, made after the close, gets
    // through.
    sdm->fail_command(sim::SDM_QSPI_OPEN, sim::SDM_ERR_STATE);
    unsigned char* bytes = nullptr;
    ASSERT_TRUE(device->qspi_read_register(0x05, 1, &bytes));
    delete[] bytes;
    EXPECT_TRUE(posted_ids().empty()) << "the retry's success posts nothing";

    // Here the close fails as well as the open, so the recovery that worked above cannot succeed
    // and the caller gets the status with no buffer.
    sdm->fail_command(sim::SDM_QSPI_OPEN, sim::SDM_ERR_STATE);
    sdm->fail_command(sim::SDM_QSPI_CLOSE, sim::SDM_ERR_STATE);
    unsigned* config = nullptr;
    EXPECT_EQ(device->qspi_read_config_sfdp(&config), 1301u);
    EXPECT_EQ(config, nullptr);
    EXPECT_FALSE(sent(sim::SDM_QSPI_READ_CONFIG));
    EXPECT_EQ(posted_ids().size(), 1u);

    // A chip select that cannot be set up: the session opened for the call
    // is closed again, and the set-up's debug line is written all the same.
    sink.clear();
    cfg_set_value("pgm_debug_level", "2");
    // The open itself succeeds and the chip select step after it fails, which leaves a session
    // that the failing call has to close on its own.
    sdm->fail_command(sim::SDM_QSPI_SET_CS, sim::SDM_ERR_NO_FLASH);
    bytes = nullptr;
    EXPECT_FALSE(device->qspi_read_register(0x05, 1, &bytes));
    EXPECT_FALSE(sdm->qspi_session_open());
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_QSPI_REFUSED});
    EXPECT_EQ(debug_lines(), std::vector<std::string>{"QPSI_OPEN with QSPI_SET_CS = 0"});
    cfg_reset();

    sink.clear();
    // Switching the debug session on opens the flash at once, before any operation asks for it.
    device->set_qspi_debug_session(true);
    EXPECT_TRUE(sdm->qspi_session_open());
    const std::vector<uint8_t> data = pattern(64, 9);
    const std::string file = write_file(data);
    ASSERT_TRUE(device->qspi_write_memory(0x2000, FIO_PATH(file)));
    ASSERT_TRUE(device->qspi_verify_memory(0x2000, FIO_PATH(file)));
    EXPECT_TRUE(sdm->qspi_session_open()) << "the debug session stays open";
    // The partition table read cannot share the held session. It fails as busy and must not close
    // the session on its way out.
    EXPECT_EQ(device->rsu_get_sub_partition_table(true), nullptr) << "the flash is in the debug session's hands";
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_QSPI_BUSY});
    EXPECT_TRUE(sdm->qspi_session_open());

    device->set_qspi_debug_session(false);
    EXPECT_FALSE(sdm->qspi_session_open());
    // A second debug session is started so that clear() has an open one to end.
    device->set_qspi_debug_session(true);
    device->clear();
    EXPECT_FALSE(sdm->qspi_session_open()) << "clear ends the debug session";
}

// A manager whose sessions start on no flash: nothing bounds a request
// before the device refuses it, and the refusal is a clean failure.
class QspiBenchWithoutBootFlash : public QspiBench {
protected:
    // The flag must be set in the constructor because the fixture's SetUp, which reads it, runs
    // right afterwards. Chip select 1 still gets its flash.
    QspiBenchWithoutBootFlash() { flash_on_chip_select_0 = false; }
};

TEST_F(QspiBenchWithoutBootFlash, RequestsOnNoFlashFailCleanly)
{
    device->set_qspi_debug_session(true);
    ASSERT_TRUE(sdm->qspi_session_open());
    unsigned* words = nullptr;
    // The count is in words: 0xFFFFFFFF of them are 17179869180 bytes, four short of 16 GiB. The
    // message is the device's refusal and not the out-of-range one, since there is no flash size
    // to check against.
    EXPECT_FALSE(device->qspi_read_memory(0, 0xFFFFFFFFu, &words)) << "16 GiB asked of no flash";
    EXPECT_EQ(words, nullptr);
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_QSPI_REFUSED});
    device->set_qspi_debug_session(false);

    sink.clear();
    std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string> info;
    // The debug session has ended, so this call opens a session of its own and must close it even
    // though it fails.
    EXPECT_FALSE(device->qspi_read_flash_info(info)) << "the session's chip select 0 has no flash";
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(posted_ids(), std::vector<unsigned>{ID_QSPI_REFUSED});
    EXPECT_FALSE(sdm->qspi_session_open());
}

TEST_F(QspiBench, FlashOperationsNeedAnOpenApi)
{
    device->terminate();
    // Cleared after terminate(), so that only messages of the calls below are counted.
    sink.clear();
    // The file is a valid two-word one, so the verify cannot be failing because of its input.
    const std::string file = write_file(pattern(8, 1));
    unsigned* words = nullptr;
    EXPECT_FALSE(device->qspi_verify_memory(0, FIO_PATH(file)));
    EXPECT_FALSE(device->qspi_read_memory(0, 1, &words));
    EXPECT_NE(device->qspi_reset(false), 0u);
    EXPECT_EQ(device->rsu_get_configuration_pointer_block(true), nullptr);
    EXPECT_EQ(internal_errors().size(), 4u);
    // An internal error is posted with id 0, so four zeros mean that each of the four calls posted
    // just its internal error and no numbered message.
    EXPECT_EQ(posted_ids(), std::vector<unsigned>(4, 0u)) << "internal errors only";
}

} // namespace
