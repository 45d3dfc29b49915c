// The algorithm engine's runs that take their inputs from the record, over a
// simulated device manager: flash behind the device, the internal flash,
// keys and fuses, certificates and the trace log. The records are filled
// here the way a caller hands inputs over.
#include "sdm_bench.h"

#include "pgme_unified_algorithm.h"

#include <cstring>

namespace {

using namespace sdmtest;

constexpr uint32_t JEDEC_ID = 0x0020BA19;
constexpr uint64_t FLASH_BYTES = 1u << 20;

std::vector<unsigned char> pattern(size_t bytes, unsigned seed)
{
    std::vector<unsigned char> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = (unsigned char)((i * 13 + seed * 101 + (i >> 8)) & 0xFF);
    return data;
}

// A whole compact certificate of that type and subtype around `payload`.
std::vector<unsigned char> compact_cert(unsigned type, unsigned subtype, const std::vector<unsigned char>& payload)
{
    std::vector<unsigned char> cert = {'C', 'C', 'R', 'T'};
    auto word = [&cert](unsigned v) {
        for (int k = 0; k < 4; ++k)
            cert.push_back((unsigned char)(v >> (8 * k)));
    };
    word(type);
    word(subtype);
    word(0);
    word(unsigned(payload.size()));
    cert.insert(cert.end(), payload.begin(), payload.end());
    word(gen_crc32(cert.data(), cert.size()));
    return cert;
}

class Pgmalgo : public SdmBench {
protected:
    void SetUp() override
    {
        SdmBench::SetUp();
        sdm = add_sdm("sx20a", 0, 0);
        sdm->add_qspi(0, JEDEC_ID, FLASH_BYTES);
        connect();
        const PGM_DEVICE& device = *chain[0]->get_device();
        records.push_back(new PGMALGO_ELEMENT(device.get_family_type(), device.get_device_code(),
                                              PGME_UNIFIED_ALGORITHM::make_jtag_info(device), 0, 0, nullptr));
    }

    void TearDown() override
    {
        for (PGMALGO_ELEMENT* r : records)
            delete r;
        SdmBench::TearDown();
    }

    PGMALGO_ELEMENT& record() { return *records[0]; }

    // One key of the type with the given step, through prepare, run and
    // finish, with the key's database flags and `flags` in the record.
    bool run(PGMALGO_ENGINE_TYPE type, const char* step, unsigned flags = 0)
    {
        const std::string key = std::string("SX2:") + PGMALGO_STRING::get_engine_type_name(type) + ":" + step;
        std::unique_ptr<PGMALGO> object(PGMALGO::create_algo_object(key, &records, 0, programmer.get_chain_id(), type, 0,
                                                                    record_progress, nullptr, 0, nullptr));
        EXPECT_NE(object, nullptr) << key;
        if (!object)
            return false;
        record().set_flags(PGMALGO::get_algo_db_info(key) | flags);
        bool ok = object->prepare() && object->run();
        object->finish(ok);
        return ok;
    }

    std::vector<std::string> errors() const { return texts_of(MSG_RECORD::ERROR); }

    std::shared_ptr<sim::SdmDevice> sdm;
    std::vector<PGMALGO_ELEMENT*> records;
};

// Erase, blank check, program, verify and examine of a stretch of the
// quad-SPI flash that starts and ends inside sectors; a corrupted byte fails
// the verify at its address and programmed flash fails the blank check.
TEST_F(Pgmalgo, QuadSpiFlashRoundTrip)
{
    std::vector<unsigned char> data = pattern(5000, 1);
    auto* info = new PGMALGO_FLASH_INFO_QSPI("QSPI8", FLASH_BYTES, data.data(), data.size(), 0x2100, 1);
    record().add_flash_info(info);

    ASSERT_TRUE(run(PGMALGO_QSPI_FLASH, "10_ERASE"));
    ASSERT_TRUE(run(PGMALGO_QSPI_FLASH, "20_BLANK_CHECK"));
    ASSERT_TRUE(run(PGMALGO_QSPI_FLASH, "30_PROGRAM"));
    EXPECT_EQ(sdm->flash(0)->read(0x2100, data.size()), std::vector<uint8_t>(data.begin(), data.end()));
    EXPECT_EQ(g_host.progress.back(), 100u);
    ASSERT_TRUE(run(PGMALGO_QSPI_FLASH, "40_VERIFY"));

    // A second description without data: the examine fills its own buffer.
    auto* back = new PGMALGO_FLASH_INFO_QSPI("QSPI8", FLASH_BYTES, nullptr, data.size(), 0x2100, 1);
    record().add_flash_info(back);
    ASSERT_TRUE(run(PGMALGO_QSPI_FLASH, "50_EXAMINE"));
    EXPECT_EQ(std::memcmp(back->get_data(), data.data(), data.size()), 0);
    EXPECT_TRUE(errors().empty());

    EXPECT_FALSE(run(PGMALGO_QSPI_FLASH, "20_BLANK_CHECK"));
    const uint8_t zero = 0;
    sdm->flash(0)->write(0x2100 + 4321, &zero, 1);
    EXPECT_FALSE(run(PGMALGO_QSPI_FLASH, "40_VERIFY"));
    EXPECT_EQ(errors(), (std::vector<std::string>{"The flash of device 1 is not blank at address 0x2100",
                                                  "The flash of device 1 failed to verify at address 0x31e1"}));
}

// The SD/MMC flash name is made from the size the card reports, whatever
// sits on quad-SPI chip select 0; without a card there is no name.
TEST_F(SdmBench, TheSdmmcNameComesFromTheCard)
{
    struct CASE {
        uint64_t qspi_bytes;   // 0: no flash on chip select 0
        uint64_t card_bytes;   // 0: no card
        const char* name;
    };
    const CASE cases[] = {
        {32u << 20, 256u << 20, "SDMMC_2Gb"},
        {0, 256u << 20, "SDMMC_2Gb"},
        {32u << 20, 0, ""},
    };
    cfg_set_value("pgm_debug_level", "2");
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_cable(24000000);
        std::shared_ptr<sim::SdmDevice> sdm = add_sdm("sx20a", 0, 0);
        if (c.qspi_bytes)
            sdm->add_qspi(0, JEDEC_ID, c.qspi_bytes);
        if (c.card_bytes)
            sdm->add_sdmmc(c.card_bytes);
        connect();
        EXPECT_EQ(programmer.get_sdm_sdmmc_flash_name(chain, 0), c.name);
        const std::vector<std::string> debug = texts_of(MSG_RECORD::DEBUG);
        EXPECT_EQ(std::count(debug.begin(), debug.end(), std::string("Generic flash name = ") + c.name),
                  *c.name ? 1 : 0);
        EXPECT_TRUE(internal_errors().empty());
    }
}

// A flash key without a description, or without data to program, fails
// with its message and does nothing.
TEST_F(Pgmalgo, FlashKeysNeedTheirDescriptionAndData)
{
    EXPECT_FALSE(run(PGMALGO_QSPI_FLASH, "10_ERASE"));
    record().add_flash_info(new PGMALGO_FLASH_INFO_QSPI("QSPI8", FLASH_BYTES, nullptr, 64, 0, 1));
    EXPECT_FALSE(run(PGMALGO_QSPI_FLASH, "30_PROGRAM"));
    EXPECT_EQ(errors(), (std::vector<std::string>{"No flash description was given for device 1",
                                                  "No flash data was given for device 1"}));
    EXPECT_EQ(sdm->flash(0)->erase_count(), 0u);
}

// The release of the internal flash secures it when a secure key was
// deferred into it, and starts the design from the flash when asked: a
// secured flash refuses a later erase.
TEST_F(Pgmalgo, TheInternalFlashReleaseSecuresAndReconfigures)
{
    std::vector<unsigned char> image = pattern(8192, 3);
    auto* info = new PGMALGO_FLASH_INFO_INTERNAL_CONFIG("INTERNAL_CONFIG", image.size(), image.data(), image.size());
    info->add_internal_config_partition_info({6, PGMALGO::get_operation_flags(0x81), 0, 8192});
    record().add_flash_info(info);
    ASSERT_TRUE(run(PGMALGO_INTERNAL_FLASH, "10_ERASE"));
    ASSERT_TRUE(run(PGMALGO_INTERNAL_FLASH, "30_PROGRAM"));
    EXPECT_EQ(sdm->flash(sim::SDM_TARGET_INTERNAL)->read(0, image.size()),
              std::vector<uint8_t>(image.begin(), image.end()));

    const unsigned deferred = PGMALGO::get_algo_db_info("SX2:INTERNAL_FLASH:01_SECURE");
    ASSERT_TRUE(run(PGMALGO_INTERNAL_FLASH, "02_RELEASE", deferred | 0x2000000));
    EXPECT_TRUE(sdm->flash(sim::SDM_TARGET_INTERNAL)->secured());
    EXPECT_EQ(sdm->reconfigurations(), 1u);
    EXPECT_TRUE(sdm->configured());
    EXPECT_FALSE(run(PGMALGO_INTERNAL_FLASH, "10_ERASE"));
    EXPECT_EQ(errors(), std::vector<std::string>{"The device manager of device 1 refused FLASH_ERASE with error 6 (refused)"});
}

// Keys: a volatile and a non-volatile key are programmed and verified;
// a different non-volatile key is refused once one is fused.
TEST_F(Pgmalgo, KeysAreProgrammedAndVerified)
{
    auto key_of = [](unsigned seed) {
        std::vector<unsigned char> k = pattern(48, seed);
        unsigned char* bytes = new unsigned char[k.size()];
        std::memcpy(bytes, k.data(), k.size());
        return bytes;
    };
    record().set_key_bv_and_size(key_of(5), 48);
    ASSERT_TRUE(run(PGMALGO_KEY, "30_PROGRAM"));
    ASSERT_TRUE(run(PGMALGO_KEY, "40_VERIFY"));
    const std::vector<unsigned char> fused = pattern(48, 5);
    EXPECT_EQ(sdm->key(false), std::vector<uint8_t>(fused.begin(), fused.end()));
    EXPECT_FALSE(run(PGMALGO_VOLATILE_KEY, "40_VERIFY"));
    ASSERT_TRUE(run(PGMALGO_VOLATILE_KEY, "30_PROGRAM"));
    ASSERT_TRUE(run(PGMALGO_VOLATILE_KEY, "40_VERIFY"));

    record().set_key_bv_and_size(key_of(6), 48);
    EXPECT_FALSE(run(PGMALGO_KEY, "30_PROGRAM"));
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "The key of device 1 failed to verify",
                            "The device manager of device 1 refused KEY_PROGRAM with error 6 (refused)"}));
}

// Fuses only ever gain bits: programming ORs the rows in, verify checks that
// every wanted bit is set, and an examine reads the rows back into banks.
TEST_F(Pgmalgo, FuseRowsAreProgrammedVerifiedAndReadBack)
{
    unsigned char rows[8 * 4] = {};
    rows[0] = 0x0F;
    rows[5] = 0xA0;
    record().add_fuse_bank_info(0x11, 0x22, 8, rows, nullptr, nullptr);
    ASSERT_TRUE(run(PGMALGO_FUSE, "30_PROGRAM"));
    ASSERT_TRUE(run(PGMALGO_FUSE, "40_VERIFY"));
    EXPECT_EQ(sdm->fuses(0)[0], 0x0Fu);
    EXPECT_EQ(sdm->fuses(0)[1], 0xA000u);
    EXPECT_EQ(sdm->fuses(0, true)[0], 0u);

    record().clear_fuse_banks();
    ASSERT_TRUE(run(PGMALGO_FUSE, "50_EXAMINE"));
    ASSERT_EQ(record().get_n_fuse_banks(), 4u);
    EXPECT_EQ(record().get_fuse_bank_info(0)->get_row(1), 0xA000u);
    EXPECT_EQ(record().get_fuse_bank_info(3)->get_row(0), 0u);
}

// The trace log: the packets of the manager's log, the chip id behind the
// CHIPID packet's header, and the option the device was given.
TEST_F(Pgmalgo, TheTraceLogBringsThePackets)
{
    record().set_trace_option(7);
    ASSERT_TRUE(run(PGMALGO_TRACE_LOG, "30_TRACE_LOG"));
    EXPECT_EQ(sdm->last_trace_option(), 7u);
    PGMALGO_TRACE_LOG_MGR packets;
    packets.set_packet_list(record().get_trace_log_packets());
    unsigned length = 0;
    const unsigned char* chip = packets.get_packet(PGMALGO_TRACE_LOG_CHIPID, length, false);
    ASSERT_NE(chip, nullptr);
    ASSERT_EQ(length, 12u);
    uint64_t id = 0;
    for (unsigned k = 0; k < 8; ++k)
        id |= uint64_t(chip[4 + k]) << (8 * k);
    EXPECT_EQ(id, sdm->config().chip_id);
    EXPECT_NE(packets.get_packet(PGMALGO_TRACE_LOG_SECURITY_CHALLENGE, length, false), nullptr);
    EXPECT_EQ(length, 36u);
}

// A decommission certificate takes the device out of service: configuration
// is refused from then on. Bytes that are no whole decommission certificate
// are refused and change nothing.
TEST_F(Pgmalgo, ADecommissionedDeviceRefusesConfiguration)
{
    for (const auto& junk : {pattern(100, 9), compact_cert(2, 1, pattern(40, 3))}) {
        unsigned char* bytes = new unsigned char[junk.size()];
        std::memcpy(bytes, junk.data(), junk.size());
        record().set_key_bv_and_size(bytes, unsigned(junk.size()));
        EXPECT_FALSE(run(PGMALGO_DECOMMISSION, "30_PROGRAM"));
        EXPECT_FALSE(sdm->decommissioned());
    }
    sink.clear();

    const std::vector<unsigned char> cert = compact_cert(10, 26, pattern(100, 9));
    unsigned char* bytes = new unsigned char[cert.size()];
    std::memcpy(bytes, cert.data(), cert.size());
    record().set_key_bv_and_size(bytes, unsigned(cert.size()));
    ASSERT_TRUE(run(PGMALGO_DECOMMISSION, "30_PROGRAM"));
    EXPECT_TRUE(sdm->decommissioned());
    EXPECT_EQ(sdm->object(sim::SDM_OBJECT_DECOMMISSION_CERT), std::vector<uint8_t>(cert.begin(), cert.end()));

    const std::vector<unsigned char> image = pattern(64, 1);
    record().set_main_data(const_cast<unsigned char*>(image.data()), unsigned(image.size()));
    EXPECT_FALSE(run(PGMALGO_CONFIGURATION, "30_PROGRAM"));
    EXPECT_EQ(errors(), std::vector<std::string>{"The device manager of device 1 refused CONFIG_BEGIN with error 6 (refused)"});
}

// The programming-file library posts IDs 292001 to 292999 without
// registering them; an engine message registered in that range would share
// an ID (and its suppression) with a file message.
TEST(PgmalgoMessages, NoEngineIdFallsInTheFileLibrarysRange)
{
    for (unsigned id = 292001; id <= 292999; ++id)
        EXPECT_FALSE(MSG_INDEX::get_default_index()->is_registered(id)) << id;
    EXPECT_TRUE(MSG_INDEX::get_default_index()->is_registered(293001)) << "the engine's first message";
}

} // namespace
