// The unified passes by engine type, through engage over a simulated device
// manager: what the element holds before the run, what the device received,
// and what the element and the files next to its key file hold afterwards.
// Input files come from the fixtures that tools/pgm_make_unified_fixture
// writes into the build tree.
#include "sdm_bench.h"

#include "pgm_device_index.h"
#include "pgmalgo.h"
#include "pgme_unified_algorithm.h"
#include "vordan_fmt.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace sdmtest;
namespace fs = std::filesystem;

constexpr unsigned ID_CORRUPTED_FILE = 21837;
constexpr unsigned ID_INVALID_INPUT_FILE = 22502;
constexpr unsigned ID_INVALID_INPUT_FLASH_EXAMINE = 23956;
constexpr unsigned ID_INVALID_OPERATION_CLAMP = 24208;
constexpr unsigned ID_PMF_DIAGNOSTIC_STATUS = 24366;
constexpr unsigned ID_CANT_WRITE_FILE = 292014;
constexpr unsigned ID_BAD_FUSE_FILE = 292201;

constexpr unsigned QSPI_BYTES = 131072;  // LORIXS1: 1 Mbit
constexpr uint32_t QSPI_JEDEC = 0x11206E;
constexpr uint64_t SDMMC_BYTES = 256ull << 20;
constexpr unsigned CONFIG_BLOCK_BYTES = 0x8000;
constexpr unsigned CFM0_ADDRESS = 0x8000, CFM0_BYTES = 0x4000;
constexpr unsigned INTERNAL_FLASH_BYTES = 2u << 20;  // sx20a: twice its 8-Mbit image

std::vector<uint8_t> pattern(size_t count, unsigned seed)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(i * 131 + seed * 17 + (i >> 8));
    return bytes;
}

std::vector<uint8_t> reversed(std::vector<uint8_t> bytes)
{
    PGMALGO::reverse_data_bytes(bytes.data(), bytes.data(), unsigned(bytes.size()));
    return bytes;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t first, size_t count)
{
    return std::vector<uint8_t>(bytes.begin() + first, bytes.begin() + first + count);
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> text_bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> word_bytes(uint32_t word)
{
    return {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
}

std::vector<uint8_t> chip_id_bytes(uint64_t chip_id)
{
    std::vector<uint8_t> bytes;
    for (unsigned k = 0; k < 8; ++k)
        bytes.push_back(uint8_t(chip_id >> (8 * k)));
    return bytes;
}

// The security challenge the simulated manager logs for a trace option of 0.
std::vector<uint8_t> challenge_bytes(uint64_t chip_id)
{
    const std::vector<uint8_t> chip = chip_id_bytes(chip_id);
    std::vector<uint8_t> bytes(32);
    for (unsigned k = 0; k < bytes.size(); ++k)
        bytes[k] = uint8_t(chip[k % 8] ^ (0x5A + k));
    return bytes;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

class UnifiedRuns;

struct UNIFIED_CASE {
    const char* name;
    // Builds the element (and the device's state before the run).
    void (*arrange)(UnifiedRuns&);
    bool engaged;
    // What the device, the element and the files hold afterwards.
    void (*check)(UnifiedRuns&);
    // A request that engage does not take in JTAG mode runs its pass alone:
    // the engine type of that pass (-1: the case runs through engage).
    int pass = -1;
};

void PrintTo(const UNIFIED_CASE& c, std::ostream* os)
{
    *os << c.name;
}

class UnifiedRuns : public SdmBench, public ::testing::WithParamInterface<UNIFIED_CASE> {
public:
    void SetUp() override
    {
        SdmBench::SetUp();
        char name[] = "/tmp/pgm_unified_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        sdm = add_sdm("sx20a", 0, 0);
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder, ignored);
        SdmBench::TearDown();
    }

    // --- What the cases use.
    PGM_CHAIN_ELEMENT& element() { return *chain[0]; }
    sim::SdmDevice& device() { return *sdm; }
    std::string path(const std::string& name) const { return folder + "/" + name; }
    // A copy of a fixture of the build tree in the test's folder.
    std::string fixture(const std::string& name, const std::string& as = "")
    {
        const std::string to = path(as.empty() ? name : as);
        fs::copy_file(std::string(PGM_UNIFIED_FIXTURE_DIR) + "/" + name, to, fs::copy_options::overwrite_existing);
        return to;
    }
    std::vector<uint8_t> fixture_bytes(const std::string& name)
    {
        return file_bytes(std::string(PGM_UNIFIED_FIXTURE_DIR) + "/" + name);
    }
    static std::vector<uint8_t> bytes_of(const std::string& file) { return file_bytes(file); }
    bool has_posted(unsigned id) const { return posted(id); }
    std::vector<std::string> errors() const { return internal_errors(); }
    unsigned commands(uint32_t code) const
    {
        const auto& log = sdm->command_log();
        return unsigned(std::count(log.begin(), log.end(), code));
    }
    // The names in the test's folder.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A configuration file, whose size the device takes from now on.
    std::string rbf_file(size_t bytes)
    {
        device().set_config_bytes(bytes);
        return make_file(bytes, ".rbf");
    }
    void key_file(const std::string& file, unsigned fuse_mask)
    {
        element().add_key_file_path(FIO_PATH(file));
        element().set_fuse_operation_mask(fuse_mask);
    }
    // Programming data with `bytes` as secondary data 0.
    PGMIO_BITFIELD& data_with_secondary(const std::vector<uint8_t>& bytes)
    {
        auto* data = new PGMIO_BITFIELD("design", 0);
        data->set_sec_data(0, bytes.data(), unsigned(bytes.size() * 8));
        element().set_bitfield(data);
        return *data;
    }
    // A quad-SPI flash behind the device and a flash partition asking for `mask`.
    void qspi_element(unsigned mask, const std::vector<uint8_t>& data)
    {
        device().add_qspi(0, QSPI_JEDEC, QSPI_BYTES);
        element().add_sec_device(PGM_DEVICE_INDEX::lookup_device("LORIXS1", nullptr));
        element().add_child(PGM_POF_BLOCK_PARTITION, path("flash.rpd"), mask);
        data_with_secondary(data);
    }
    // The two-device array "QSPI2X4KB" on chip selects 0 and 2.
    void array_element(unsigned mask, const std::vector<uint8_t>& data)
    {
        device().add_qspi(0, QSPI_JEDEC, 65536);
        device().add_qspi(2, QSPI_JEDEC, 65536);
        element().add_child(PGM_POF_BLOCK_PARTITION, path("flash.rpd"), mask);
        PGMIO_BITFIELD& bits = data_with_secondary(data);
        bits.add_sec_device_name("QSPI2X4KB");
        bits.set_chip_select_mask(0x5);
    }
    // An SD/MMC card with partitions of 4096 bytes at 0x10000 and 2048 bytes
    // at 0x400000.
    void sdmmc_element(unsigned mask, const std::vector<uint8_t>& data)
    {
        device().add_sdmmc(SDMMC_BYTES);
        element().add_sec_device(PGM_DEVICE_INDEX::lookup_device("SDMMC_2Gb", nullptr));
        element().set_child_range(element().add_child(PGM_POF_BLOCK_PARTITION, path("boot.rpd"), mask), 0x10000, 4096);
        element().set_child_range(element().add_child(PGM_POF_BLOCK_PARTITION, path("root.rpd"), mask), 0x400000, 2048);
        data_with_secondary(data);
    }
    // The internal flash from a POF: the configuration block and a CFM0
    // partition; main data `image`.
    void internal_element(unsigned mask, const std::vector<uint8_t>& image)
    {
        element().set_file_path(FIO_PATH(path("design.pof")));
        element().set_operation_mask(mask);
        const unsigned child =
            element().add_child(PGM_POF_BLOCK_PARTITION, path("cfm0.rpd"), mask & ~PGM_OP_CLAMP, PGM_FLASH_MAP_CFM0);
        element().set_child_range(child, CFM0_ADDRESS, CFM0_BYTES);
        auto* data = new PGMIO_BITFIELD("design", 0);
        data->set_data(image.data(), unsigned(image.size() * 8));
        element().set_bitfield(data);
    }
    void attestation(unsigned mode, std::vector<unsigned> types, const std::string& file)
    {
        element().set_attestation_flag(true);
        element().set_attestation_mode(mode);
        for (unsigned t : types)
            element().add_attestation_cert_type(t);
        key_file(file, 0);
    }
    void compact_request(unsigned type)
    {
        PGM_COMPACT_CERT::INFO request;
        request.cert_type = type;
        element().set_compact_cert_info(request);
    }

    std::string folder;
    std::shared_ptr<sim::SdmDevice> sdm;
};

const UNIFIED_CASE UNIFIED_CASES[] = {
    // --- Quad-SPI flash (type 2): the flash holds the data bit-reversed.
    {"QspiProgramAndVerify",
     [](UnifiedRuns& t) { t.qspi_element(PGM_OP_PROGRAM | PGM_OP_VERIFY, pattern(QSPI_BYTES, 1)); }, true,
     [](UnifiedRuns& t) {
         EXPECT_EQ(t.device().flash(0)->read(0, QSPI_BYTES), reversed(pattern(QSPI_BYTES, 1)));
         EXPECT_GT(t.commands(sim::SDM_FLASH_READ), 0u);
     }},
    {"QspiDataShorterThanTheFlashLeavesTheRestErased",
     [](UnifiedRuns& t) { t.qspi_element(PGM_OP_PROGRAM | PGM_OP_VERIFY, pattern(1000, 2)); }, true,
     [](UnifiedRuns& t) {
         const std::vector<uint8_t> held = t.device().flash(0)->read(0, QSPI_BYTES);
         EXPECT_EQ(slice(held, 0, 1000), reversed(pattern(1000, 2)));
         EXPECT_EQ(slice(held, 1000, QSPI_BYTES - 1000), std::vector<uint8_t>(QSPI_BYTES - 1000, 0xFF));
     }},
    {"QspiExamineKeepsTheFlashInTheElement",
     [](UnifiedRuns& t) {
         t.qspi_element(PGM_OP_EXAMINE, {});
         const std::vector<uint8_t> held = pattern(QSPI_BYTES, 3);
         t.device().flash(0)->write(0, held.data(), held.size());
         EXPECT_FALSE(t.element().is_sfl());
     },
     true,
     [](UnifiedRuns& t) {
         const PGMIO_BITFIELD* data = t.element().get_bitfield();
         ASSERT_NE(data, nullptr);
         ASSERT_EQ(data->get_sec_n_bytes(0), QSPI_BYTES);
         EXPECT_EQ(std::vector<uint8_t>(data->get_sec_base_address(0), data->get_sec_base_address(0) + QSPI_BYTES),
                   reversed(pattern(QSPI_BYTES, 3)));
         EXPECT_TRUE(t.element().is_sfl());
         EXPECT_EQ(t.commands(sim::SDM_FLASH_WRITE), 0u);
     }},
    {"MultipleFlashSplitsTheDataOverItsChipSelects",
     [](UnifiedRuns& t) { t.array_element(PGM_OP_PROGRAM, pattern(8192, 4)); }, true,
     [](UnifiedRuns& t) {
         EXPECT_EQ(t.device().flash(0)->read(0, 4096), reversed(slice(pattern(8192, 4), 0, 4096)));
         EXPECT_EQ(t.device().flash(2)->read(0, 4096), reversed(slice(pattern(8192, 4), 4096, 4096)));
         EXPECT_EQ(t.device().flash(0)->read(4096, 16), std::vector<uint8_t>(16, 0xFF));
     }},
    {"MultipleFlashRefusesAnExamine", [](UnifiedRuns& t) { t.array_element(PGM_OP_EXAMINE, pattern(8192, 4)); },
     false,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.has_posted(ID_INVALID_INPUT_FLASH_EXAMINE));
         EXPECT_EQ(t.commands(sim::SDM_FLASH_OPEN), 0u);
     }},
    // --- SD/MMC (type 10): each partition at its address, bit-reversed.
    {"SdmmcPartitionsAtTheirAddresses", [](UnifiedRuns& t) { t.sdmmc_element(PGM_OP_PROGRAM, pattern(6144, 5)); },
     true,
     [](UnifiedRuns& t) {
         sim::SdmFlash* card = t.device().flash(sim::SDM_TARGET_SDMMC);
         EXPECT_EQ(card->read(0x10000, 4096), reversed(slice(pattern(6144, 5), 0, 4096)));
         EXPECT_EQ(card->read(0x400000, 2048), reversed(slice(pattern(6144, 5), 4096, 2048)));
     }},
    {"SdmmcPartitionPastTheDataIsWrittenErased",
     [](UnifiedRuns& t) { t.sdmmc_element(PGM_OP_PROGRAM, pattern(4100, 6)); }, true,
     [](UnifiedRuns& t) {
         sim::SdmFlash* card = t.device().flash(sim::SDM_TARGET_SDMMC);
         EXPECT_EQ(card->read(0x10000, 4096), reversed(slice(pattern(4100, 6), 0, 4096)));
         EXPECT_EQ(slice(card->read(0x400000, 2048), 0, 4), reversed(slice(pattern(4100, 6), 4096, 4)));
         EXPECT_EQ(slice(card->read(0x400000, 2048), 4, 2044), std::vector<uint8_t>(2044, 0xFF));
     }},
    {"SdmmcExamineKeepsThePartitionsAndWhereTheyLie",
     [](UnifiedRuns& t) {
         t.sdmmc_element(PGM_OP_EXAMINE, {});
         t.element().set_bitfield(nullptr);
         const std::vector<uint8_t> boot = pattern(4096, 7), root = pattern(2048, 8);
         t.device().add_sdmmc(SDMMC_BYTES);
         t.device().flash(sim::SDM_TARGET_SDMMC)->write(0x10000, boot.data(), boot.size());
         t.device().flash(sim::SDM_TARGET_SDMMC)->write(0x400000, root.data(), root.size());
     },
     true,
     [](UnifiedRuns& t) {
         const PGMIO_BITFIELD* data = t.element().get_bitfield();
         ASSERT_NE(data, nullptr);
         ASSERT_EQ(data->get_sec_n_bytes(0), 6144u);
         EXPECT_EQ(std::vector<uint8_t>(data->get_sec_base_address(0), data->get_sec_base_address(0) + 6144),
                   reversed(concat(pattern(4096, 7), pattern(2048, 8))));
         const auto& list = data->get_logical_addr_data_list();
         ASSERT_EQ(list.size(), 2u);
         EXPECT_EQ(list[0].flash_name, "SDMMC_2Gb");
         EXPECT_EQ(list[0].address, 0x10000u);
         EXPECT_EQ(list[0].bits, 4096u * 8);
         EXPECT_EQ(list[1].address, 0x400000u);
         EXPECT_EQ(list[1].bits, 2048u * 8);
     }},
    // --- Internal configuration flash (type 20): the image as it is.
    {"InternalFlashBlocksOfThePof",
     [](UnifiedRuns& t) { t.internal_element(PGM_OP_PROGRAM | PGM_OP_VERIFY, pattern(0xC000, 9)); }, true,
     [](UnifiedRuns& t) {
         sim::SdmFlash* flash = t.device().flash(sim::SDM_TARGET_INTERNAL);
         EXPECT_EQ(flash->read(0, 0xC000), pattern(0xC000, 9));
         EXPECT_EQ(flash->read(0xC000, 0x4000), std::vector<uint8_t>(0x4000, 0xFF));
     }},
    {"InternalFlashByteCountBeyondTheDataReadsErased",
     [](UnifiedRuns& t) {
         cfg_set_value("PGM_CB_BYTE_COUNT", "131072");
         t.internal_element(PGM_OP_PROGRAM | PGM_OP_VERIFY, pattern(0x9000, 10));
     },
     true,
     [](UnifiedRuns& t) {
         sim::SdmFlash* flash = t.device().flash(sim::SDM_TARGET_INTERNAL);
         EXPECT_EQ(flash->read(0, 0x9000), pattern(0x9000, 10));
         EXPECT_EQ(flash->read(0x9000, 0x3000), std::vector<uint8_t>(0x3000, 0xFF));
     }},
    {"InternalFlashExamineBecomesTheProgrammingData",
     [](UnifiedRuns& t) {
         t.element().set_file_path(FIO_PATH(t.path("design.pof")));
         t.element().set_operation_mask(PGM_OP_EXAMINE);
         const std::vector<uint8_t> image = pattern(CONFIG_BLOCK_BYTES, 11);
         t.device().flash(sim::SDM_TARGET_INTERNAL)->write(0, image.data(), image.size());
         EXPECT_EQ(t.element().get_bitfield(), nullptr);
     },
     true,
     [](UnifiedRuns& t) {
         const PGMIO_BITFIELD* data = t.element().get_bitfield();
         ASSERT_NE(data, nullptr);
         EXPECT_EQ(data->get_name(), "Programmer");
         ASSERT_EQ(data->get_n_bytes(), INTERNAL_FLASH_BYTES);
         EXPECT_EQ(std::vector<uint8_t>(data->get_base_address(), data->get_base_address() + CONFIG_BLOCK_BYTES),
                   pattern(CONFIG_BLOCK_BYTES, 11));
         const std::string& map = data->get_flash_mapping_text();
         EXPECT_EQ(map.substr(0, map.find('\n')),
                   VORDAN::fmt_sprintf("CONFIG 0x00000000 0x00007FFF CRC 0x%08X",
                                       sim::sdm_crc32(data->get_base_address(), CONFIG_BLOCK_BYTES)));
         EXPECT_NE(map.find("UFM 0x00014000 0x00017FFF"), std::string::npos);
     }},
    {"InternalFlashClampWithoutProgramIsRefused",
     [](UnifiedRuns& t) { t.internal_element(PGM_OP_CLAMP | PGM_OP_EXAMINE, pattern(0xC000, 9)); }, false,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.has_posted(ID_INVALID_OPERATION_CLAMP));
         EXPECT_EQ(t.commands(sim::SDM_FLASH_OPEN), 0u);
     }},
    // --- Fuse files (type 7) in memory.
    {"FuseFileRowsReachTheDevice", [](UnifiedRuns& t) { t.key_file(t.fixture("fuse.fuse"), PGM_OP_PROGRAM); }, true,
     [](UnifiedRuns& t) {
         EXPECT_EQ(t.device().fuses(0), (std::vector<uint32_t>{1, 0x100, 0x10000, 0x1000000, 0, 0, 0, 0}));
         EXPECT_EQ(t.device().fuses(1),
                   (std::vector<uint32_t>{0x80000000, 0x40000000, 0x20000000, 0x10000000, 0, 0, 0, 0}));
         PGMIO_FUSE_INFO fuse{};
         unsigned rows = 0;
         ASSERT_TRUE(t.element().get_fuse_data().get_fuse_info_based_on_user_name(fuse, rows, "Decommission FIPS"));
         EXPECT_EQ(fuse.word3, 0x30u);
         EXPECT_EQ(t.element().get_fuse_data().get_fuse_vab_counters()[5], 6u);
     }},
    {"ShortFuseFileSendsNothing", [](UnifiedRuns& t) { t.key_file(t.fixture("fuse_short.fuse"), PGM_OP_PROGRAM); },
     false,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.has_posted(ID_BAD_FUSE_FILE));
         EXPECT_EQ(t.commands(sim::SDM_FUSE_PROGRAM), 0u);
         EXPECT_TRUE(t.errors().empty());
     }},
    // --- Compact and decommission certificates (types 11 and 16).
    {"CompactCertificateIsProgrammedAsItIs",
     [](UnifiedRuns& t) {
         t.compact_request(2);
         t.key_file(t.fixture("compact.ccert"), PGM_OP_PROGRAM);
     },
     true,
     [](UnifiedRuns& t) {
         EXPECT_EQ(t.device().object(sim::SDM_OBJECT_COMPACT_CERT), t.fixture_bytes("compact.ccert"));
     }},
    {"DamagedCompactCertificateIsRefused",
     [](UnifiedRuns& t) {
         t.compact_request(2);
         t.key_file(t.fixture("compact_bad_crc.ccert"), PGM_OP_PROGRAM);
     },
     false,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.has_posted(ID_CORRUPTED_FILE));
         EXPECT_EQ(t.commands(sim::SDM_OBJECT_WRITE), 0u);
     }},
    {"CompactCertificateOfAnotherKeyChainIsRefused",
     [](UnifiedRuns& t) {
         t.compact_request(2);
         t.key_file(t.fixture("compact_other_chain.ccert"), PGM_OP_PROGRAM);
     },
     false, [](UnifiedRuns& t) { EXPECT_TRUE(t.has_posted(ID_CORRUPTED_FILE)); }},
    {"CompactCertificateExamineWritesTheKeyFile",
     [](UnifiedRuns& t) {
         t.compact_request(2);
         t.key_file(t.path("made.ccert"), PGM_OP_EXAMINE);
     },
     true,
     [](UnifiedRuns& t) {
         const uint64_t chip = t.device().config().chip_id;
         const std::vector<uint8_t> payload = concat(chip_id_bytes(chip), challenge_bytes(chip));
         const std::vector<uint8_t> file = UnifiedRuns::bytes_of(t.path("made.ccert"));
         ASSERT_EQ(file.size(), 20 + payload.size() + 4);
         EXPECT_EQ(slice(file, 0, 20), concat(concat(text_bytes("CCRT"), word_bytes(2)),
                                              concat(concat(word_bytes(1), word_bytes(0)),
                                                     word_bytes(uint32_t(payload.size())))));
         EXPECT_EQ(slice(file, 20, payload.size()), payload);
     }},
    {"DecommissionCertificateDecommissions",
     [](UnifiedRuns& t) {
         t.compact_request(10);
         t.key_file(t.fixture("decommission.ccert"), PGM_OP_PROGRAM);
     },
     true, [](UnifiedRuns& t) { EXPECT_TRUE(t.device().decommissioned()); }},
    {"RequestWithoutTypeTakesTheCertificatesType",
     [](UnifiedRuns& t) {
         t.compact_request(0);
         t.key_file(t.fixture("decommission.ccert"), PGM_OP_PROGRAM);
     },
     true, [](UnifiedRuns& t) { EXPECT_TRUE(t.device().decommissioned()); }},
    {"DecommissionCertificateOfAnotherSubtypeIsRefused",
     [](UnifiedRuns& t) {
         t.compact_request(10);
         t.key_file(t.fixture("decommission_25.ccert"), PGM_OP_PROGRAM);
     },
     false,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.has_posted(ID_INVALID_INPUT_FILE));
         EXPECT_FALSE(t.device().decommissioned());
     }},
    // --- PUF and wrapped keys (types 12 and 13).
    {"PufIsProgrammedAndReadBackIntoAHelperFile",
     [](UnifiedRuns& t) { t.key_file(t.fixture("helper.puf"), PGM_OP_PROGRAM | PGM_OP_EXAMINE); }, true,
     [](UnifiedRuns& t) {
         const std::vector<uint8_t> sent = t.fixture_bytes("helper.puf");
         EXPECT_EQ(t.device().object(sim::SDM_OBJECT_PUF), sent);
         // sx20a is of family 52: version 2.
         EXPECT_EQ(UnifiedRuns::bytes_of(t.path("helper.puf")),
                   concat(concat(text_bytes("PUFH"), word_bytes(2)), concat(word_bytes(uint32_t(sent.size())), sent)));
     }},
    {"PufFlagWritesTheRawReadBack",
     [](UnifiedRuns& t) {
         t.element().set_puf_flag(true);
         t.key_file(t.fixture("helper.puf"), PGM_OP_PROGRAM | PGM_OP_EXAMINE);
     },
     true,
     [](UnifiedRuns& t) { EXPECT_EQ(UnifiedRuns::bytes_of(t.path("helper.puf")), t.fixture_bytes("helper.puf")); }},
    {"WrappedKeyIsProgrammedAsItIs", [](UnifiedRuns& t) { t.key_file(t.fixture("key.wkey"), PGM_OP_PROGRAM); }, true,
     [](UnifiedRuns& t) {
         EXPECT_EQ(t.device().object(sim::SDM_OBJECT_WRAPPED_KEY), t.fixture_bytes("key.wkey"));
     }},
    {"PufFileOfAnotherKindIsRefused",
     [](UnifiedRuns& t) { t.key_file(t.fixture("key.wkey", "not_a_helper.puf"), PGM_OP_PROGRAM); }, false,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.has_posted(ID_CORRUPTED_FILE));
         EXPECT_EQ(t.commands(sim::SDM_OBJECT_WRITE), 0u);
     }},
    // A wrapped-key examine sends the request's compact certificate, which
    // must be one for wrapped keys (type 2).
    {"WrappedKeyExamineRefusesACertificateOfAnotherType",
     [](UnifiedRuns& t) {
         PGM_COMPACT_CERT::INFO request;
         request.source_file = t.fixture("decommission.ccert");
         t.element().set_compact_cert_info(request);
         t.key_file(t.path("read.wkey"), PGM_OP_EXAMINE);
     },
     false,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.has_posted(ID_CORRUPTED_FILE));
         EXPECT_EQ(t.commands(sim::SDM_OBJECT_READ), 0u);
         EXPECT_EQ(t.listing(), std::vector<std::string>{"decommission.ccert"});
     }},
    {"WrappedKeyExamineWritesWhatTheDeviceHolds",
     [](UnifiedRuns& t) {
         PGM_COMPACT_CERT::INFO request;
         request.source_file = t.fixture("compact.ccert");
         t.element().set_compact_cert_info(request);
         t.key_file(t.fixture("key.wkey"), PGM_OP_PROGRAM | PGM_OP_EXAMINE);
     },
     true,
     [](UnifiedRuns& t) {
         EXPECT_EQ(t.commands(sim::SDM_OBJECT_READ), 1u);
         EXPECT_EQ(UnifiedRuns::bytes_of(t.path("key.wkey")), t.device().object(sim::SDM_OBJECT_WRAPPED_KEY));
         EXPECT_EQ(t.listing(), (std::vector<std::string>{"compact.ccert", "key.wkey"}));
     }},
    // --- Attestation (type 15).
    {"AttestationExamineWritesACertificateEach",
     [](UnifiedRuns& t) { t.attestation(1, {0x10, 0x2}, t.path("att.der")); }, true,
     [](UnifiedRuns& t) {
         EXPECT_EQ(t.listing(), (std::vector<std::string>{"att_alias.der", "att_deviceid_self.der"}));
         const std::string chip = VORDAN::fmt_sprintf("%016llX", (unsigned long long)t.device().config().chip_id);
         EXPECT_EQ(UnifiedRuns::bytes_of(t.path("att_deviceid_self.der")), text_bytes("CERT 00000002 " + chip + " 0"));
         EXPECT_EQ(UnifiedRuns::bytes_of(t.path("att_alias.der")), text_bytes("CERT 00000010 " + chip + " 0"));
     }},
    {"AttestationWithoutCertificatesIsAnError", [](UnifiedRuns& t) { t.attestation(1, {}, t.path("att.der")); },
     false,
     [](UnifiedRuns& t) {
         EXPECT_EQ(t.errors(), std::vector<std::string>{"Attestation certificate is empty"});
         EXPECT_TRUE(t.listing().empty());
     }},
    {"AttestationUrlLinesIntoTheKeyFile", [](UnifiedRuns& t) { t.attestation(2, {}, t.path("url.txt")); }, true,
     [](UnifiedRuns& t) {
         const std::string chip = VORDAN::fmt_sprintf("%016llX", (unsigned long long)t.device().config().chip_id);
         EXPECT_EQ(UnifiedRuns::bytes_of(t.path("url.txt")), text_bytes("dorq:chip=" + chip + "\n"));
     }},
    // --- Trace-log results (types 9 and 14) and the trace request (18).
    {"HpsDebugCertificateFromTheTraceLog",
     [](UnifiedRuns& t) { t.key_file(t.path("debug.cert"), PGM_OP_EXAMINE); }, true,
     [](UnifiedRuns& t) {
         const uint64_t chip = t.device().config().chip_id;
         const std::string title = "unsigned HPS debug certificate";
         std::vector<uint8_t> expected = concat(text_bytes("UHDC"), word_bytes(1));
         expected = concat(concat(expected, word_bytes(0x1000000)), concat(word_bytes(8), chip_id_bytes(chip)));
         expected = concat(concat(expected, word_bytes(32)), challenge_bytes(chip));
         expected = concat(concat(expected, word_bytes(uint32_t(title.size()))), text_bytes(title));
         EXPECT_EQ(UnifiedRuns::bytes_of(t.path("debug.cert")), expected);
     }},
    {"DeviceInformationFileFromTheTraceLog",
     [](UnifiedRuns& t) {
         t.element().set_device_info_flag(true);
         t.key_file(t.path("board.info"), PGM_OP_EXAMINE);
     },
     true,
     [](UnifiedRuns& t) {
         const std::vector<uint8_t> file = UnifiedRuns::bytes_of(t.path("board.info"));
         const std::string text(file.begin(), file.end());
         EXPECT_EQ(text.substr(0, text.find("PACKET")),
                   "DEVICE_INFORMATION 1\nCHIP_ID " + hex(chip_id_bytes(t.device().config().chip_id)) + "\n");
         EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
     }},
    {"TraceRequestTakesTheTraceOption",
     [](UnifiedRuns& t) {
         t.element().set_operation_mask(0x1000);
         t.element().set_trace_option(7);
     },
     true, [](UnifiedRuns& t) { EXPECT_EQ(t.device().last_trace_option(), 7u); }, PGMALGO_TRACE_LOG},
    // --- The power-management firmware after a configuration (type 0).
    {"PmfStatusIsToldAfterTheConfiguration",
     [](UnifiedRuns& t) {
         t.element().set_file_path(FIO_PATH(t.rbf_file(6000)));
         t.element().set_operation_mask(PGM_OP_PROGRAM);
         t.element().set_pmf_diag_flag(true);
         t.device().set_pmf_status("rails nominal");
     },
     true,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.device().configured());
         EXPECT_TRUE(t.has_posted(ID_PMF_DIAGNOSTIC_STATUS));
         EXPECT_GT(t.commands(sim::SDM_PMF_DIAG_STATUS), 0u);
     }},
    {"PmfWithoutStatusSaysNothing",
     [](UnifiedRuns& t) {
         t.element().set_file_path(FIO_PATH(t.rbf_file(6000)));
         t.element().set_operation_mask(PGM_OP_PROGRAM);
         t.element().set_pmf_diag_flag(true);
     },
     true,
     [](UnifiedRuns& t) {
         EXPECT_FALSE(t.has_posted(ID_PMF_DIAGNOSTIC_STATUS));
         EXPECT_GT(t.commands(sim::SDM_PMF_DIAG_STATUS), 0u);
     }},
    // --- Partial reconfiguration (type 1) from a PMSF file's element.
    {"PmsfRegionComesFromThePrElement",
     [](UnifiedRuns& t) {
         t.element().set_file_path(FIO_PATH(t.rbf_file(6000)));
         t.element().set_operation_mask(PGM_OP_PROGRAM);
         t.element().set_pr_file_path(FIO_PATH(t.path("region.pmsf")));
         t.element().set_pr_operation_mask(PGM_OP_PROGRAM);
         auto* region = new PGM_CHAIN_ELEMENT(t.element().get_device());
         auto* data = new PGMIO_BITFIELD("region", 0);
         data->set_data(pattern(400, 12).data(), 400 * 8);
         region->set_bitfield(data);
         t.element().set_pr_chain_element(region);
     },
     true, [](UnifiedRuns& t) { EXPECT_EQ(t.device().pr_image(), pattern(400, 12)); }},
    {"PmsfWithoutItsElementIsAnError",
     [](UnifiedRuns& t) {
         t.element().set_file_path(FIO_PATH(t.rbf_file(6000)));
         t.element().set_operation_mask(PGM_OP_PROGRAM);
         t.element().set_pr_file_path(FIO_PATH(t.path("region.pmsf")));
         t.element().set_pr_operation_mask(PGM_OP_PROGRAM);
     },
     false,
     [](UnifiedRuns& t) {
         EXPECT_EQ(t.errors(), std::vector<std::string>{"Failed to get PR element"});
         EXPECT_TRUE(t.device().pr_image().empty());
     }},
    // --- Files that cannot be written fail the run; nothing is left behind.
    // A folder under a regular file cannot be made by any user, root too.
    {"UnwritableCertificateFolderFailsTheRun",
     [](UnifiedRuns& t) {
         std::ofstream(t.path("plain")) << "x";
         t.attestation(1, {0x2}, t.path("plain/att.der"));
     },
     false,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.has_posted(ID_CANT_WRITE_FILE));
         EXPECT_EQ(t.listing(), std::vector<std::string>{"plain"});
     }},
    {"UnwritableCompactCertificateFailsTheRun",
     [](UnifiedRuns& t) {
         std::ofstream(t.path("plain")) << "x";
         t.compact_request(2);
         t.key_file(t.path("plain/made.ccert"), PGM_OP_EXAMINE);
     },
     false,
     [](UnifiedRuns& t) {
         EXPECT_TRUE(t.has_posted(ID_CANT_WRITE_FILE));
         EXPECT_EQ(t.listing(), std::vector<std::string>{"plain"});
     }},
};

TEST_P(UnifiedRuns, DeviceElementAndFiles)
{
    const UNIFIED_CASE& c = GetParam();
    c.arrange(*this);
    if (c.pass < 0) {
        EXPECT_EQ(engage(), c.engaged);
    } else {
        connect();
        PGME_UNIFIED_ALGORITHM unified(&programmer, &chain, programmer.get_chain_id());
        ASSERT_TRUE(unified.init(DEFAULT_STATE));
        EXPECT_EQ(unified.program(PGMALGO_ENGINE_TYPE(c.pass), nullptr, DEFAULT_STATE), c.engaged);
    }
    c.check(*this);
    EXPECT_TRUE(free_for_others(0));
}

INSTANTIATE_TEST_SUITE_P(EngineTypes, UnifiedRuns, ::testing::ValuesIn(UNIFIED_CASES),
                         [](const ::testing::TestParamInfo<UNIFIED_CASE>& info) { return info.param.name; });

// While it lives, the calling thread works without the power to write where
// file modes forbid it (CAP_DAC_OVERRIDE), as any user but root does; root
// gets it back at the end. Nothing changes for a thread that lacks it.
class FileModesRespected {
public:
    FileModesRespected()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        m_lowered = syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~FileModesRespected()
    {
        if (m_lowered)
            syscall(SYS_capset, &m_header, m_saved);
    }
    FileModesRespected(const FileModesRespected&) = delete;
    FileModesRespected& operator=(const FileModesRespected&) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_lowered = false;
};

// A read-only folder: the run fails with the file message and leaves the
// folder as it was. Root runs it without its power over file modes.
class UnifiedReadOnlyFolder : public UnifiedRuns {};

TEST_F(UnifiedReadOnlyFolder, FailsTheRunAndLeavesNothing)
{
    attestation(1, {0x2, 0x10}, path("att.der"));
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    {
        FileModesRespected modes;
        ASSERT_NE(faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS), 0) << "the folder must be read-only here";
        EXPECT_FALSE(engage());
    }
    chmod(folder.c_str(), 0755);
    EXPECT_TRUE(has_posted(ID_CANT_WRITE_FILE));
    EXPECT_TRUE(listing().empty());
}

// A write that stops part-way (here: the file-size limit) fails the run and
// leaves no part of the file behind. The limit holds for root too.
class UnifiedStoppedWrite : public UnifiedRuns {};

TEST_F(UnifiedStoppedWrite, FailsTheRunAndLeavesNothing)
{
    attestation(1, {0x2}, path("att.der"));
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool engaged = engage();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(engaged);
    EXPECT_TRUE(has_posted(ID_CANT_WRITE_FILE));
    EXPECT_TRUE(listing().empty());
}

} // namespace
