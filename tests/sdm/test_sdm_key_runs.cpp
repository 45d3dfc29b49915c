// Key, fuse, certificate and PR runs through engage: the data of an element's
// key files reaches the simulated device manager, and the fuse rows an
// examine reads back end up in the element's fuse data.
#include "sdm_bench.h"

#include "pgmio_rbf_file.h"

#include <ostream>

namespace {

using namespace sdmtest;

// The internal errors a case expects: its text, or none for "".
std::vector<std::string> expected_errors(const char* text)
{
    return *text ? std::vector<std::string>{text} : std::vector<std::string>();
}

// Replaces the file's contents with `bytes`.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Operation bits of a key file's fuse mask.
constexpr unsigned KEY_PROGRAM = 0x01;
constexpr unsigned KEY_VERIFY = 0x02;
constexpr unsigned KEY_EXAMINE = 0x08;

struct KEY_RUN_CASE {
    const char* name;
    const char* extension;  // of the key file
    unsigned fuse_mask;
    bool volatile_key;
    bool valid_file;        // an intact key file (else a damaged one; no file for ".cert")
    bool engaged;           // engage's result
    bool key_sent;          // the device holds the file's key (".cert": the file) afterwards
    bool rows_read;         // the element holds the device's fuse rows afterwards
    const char* internal_error;  // "" for none
};

void PrintTo(const KEY_RUN_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const KEY_RUN_CASE KEY_RUN_CASES[] = {
    {"KeyProgramAndVerify", ".zky", KEY_PROGRAM | KEY_VERIFY, false, true, true, true, false, ""},
    {"VolatileKeyProgram", ".zky", KEY_PROGRAM, true, true, true, true, false, ""},
    {"KeyExamineReadsTheRows", ".zky", KEY_EXAMINE, false, true, true, false, true, ""},
    {"VolatileFuseExamineReadsTheShadowRows", ".fuse*", KEY_EXAMINE, true, true, true, false, true, ""},
    {"FuseExamineReadsTheRows", ".fuse*", KEY_EXAMINE, false, true, true, false, true, ""},
    {"DamagedKeyFileSendsNothing", ".zky", KEY_PROGRAM, false, false, false, false, false,
     "Size must be greater than zero and ZKY fuse info cannot be null"},
    {"CertificateFileIsWrittenAsItIs", ".cert", KEY_PROGRAM, false, true, true, true, false, ""},
    {"MissingCertificateFileSendsNothing", ".cert", KEY_PROGRAM, false, false, false, false, false,
     "Failed to read input bin file"},
};

class SdmKeyRuns : public SdmBench, public ::testing::WithParamInterface<KEY_RUN_CASE> {
protected:
    // A key file holding `key` (no device name, no option fuses).
    std::string make_key_file(const std::vector<uint8_t>& key, const std::string& extension, bool valid)
    {
        const std::string path = make_file(0, extension);
        std::vector<uint8_t> bytes = {'E', 'K', 'P', '1', 0, 0, 0, 0, 0x20, 0, 0, 0};
        const uint32_t key_bits = uint32_t(key.size() * 8);
        for (unsigned k = 0; k < 4; ++k)
            bytes.push_back(uint8_t(key_bits >> (8 * k)));
        bytes.insert(bytes.end(), 4, 0);
        bytes.insert(bytes.end(), key.begin(), key.end());
        if (!valid)
            bytes.resize(bytes.size() - 3);  // shorter than its counts say
        write_bytes(path, bytes);
        return path;
    }
};

TEST_P(SdmKeyRuns, RecordDeviceAndElement)
{
    const KEY_RUN_CASE& c = GetParam();
    auto sdm = add_sdm("sx20a", 0, 0);
    const std::vector<uint8_t> key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    const bool certificate = std::string(c.extension) == ".cert";
    std::string path;
    if (!certificate)
        path = make_key_file(key, c.extension, c.valid_file);
    else if (c.valid_file)
        path = make_file(300, c.extension);
    else
        path = gen_get_temp_path() + "/sdm_test_missing_" + std::to_string(getpid()) + ".cert";
    chain[0]->add_key_file_path(FIO_PATH(path));
    chain[0]->set_fuse_operation_mask(c.fuse_mask);
    chain[0]->set_volatile_key_flag(c.volatile_key);
    const std::vector<uint32_t> rows = {0xDEADBEEF, 0, 0x80000001};
    sdm->set_fuses(2, rows, c.volatile_key);
    // Before the run the element holds no fuse rows.
    ASSERT_EQ(chain[0]->get_fuse_data().get_fuse_bank_count(), 0u);

    EXPECT_EQ(engage(), c.engaged);

    // What the device received.
    const auto& log = sdm->command_log();
    if (certificate) {
        EXPECT_EQ(sdm->object(sim::SDM_OBJECT_HPS_DEBUG_CERT),
                  c.key_sent ? file_bytes(path) : std::vector<uint8_t>());
        EXPECT_EQ(std::count(log.begin(), log.end(), uint32_t(sim::SDM_OBJECT_WRITE)), c.key_sent ? 1 : 0);
    } else {
        EXPECT_EQ(sdm->key(c.volatile_key), c.key_sent ? key : std::vector<uint8_t>());
        EXPECT_EQ(std::count(log.begin(), log.end(), uint32_t(sim::SDM_KEY_PROGRAM)), c.key_sent ? 1 : 0);
    }
    EXPECT_EQ(sdm->key(!c.volatile_key), std::vector<uint8_t>());

    // What the element holds afterwards: every bank of the device, rows as
    // the device had them.
    const PGMIO_FUSE& fuses = chain[0]->get_fuse_data();
    if (c.rows_read) {
        ASSERT_EQ(fuses.get_fuse_bank_count(), sdm->config().fuse_banks);
        for (unsigned b = 0; b < fuses.get_fuse_bank_count(); ++b) {
            unsigned first = 0, second = 0, row_count = 0;
            const unsigned char *data = nullptr, *program = nullptr, *read = nullptr;
            ASSERT_TRUE(fuses.get_fuse_bank_info(b, first, second, row_count, data, program, read));
            EXPECT_EQ(first, b);
            const std::vector<uint32_t> expected = sdm->fuses(b, c.volatile_key);
            ASSERT_EQ(row_count, expected.size());
            ASSERT_NE(data, nullptr);
            for (unsigned r = 0; r < row_count; ++r) {
                const uint32_t got = uint32_t(data[4 * r]) | uint32_t(data[4 * r + 1]) << 8 |
                                     uint32_t(data[4 * r + 2]) << 16 | uint32_t(data[4 * r + 3]) << 24;
                EXPECT_EQ(got, expected[r]) << "bank " << b << " row " << r;
            }
        }
        EXPECT_EQ(sdm->fuses(2, c.volatile_key)[0], rows[0]);
    } else {
        EXPECT_EQ(fuses.get_fuse_bank_count(), 0u);
    }
    EXPECT_EQ(internal_errors(), expected_errors(c.internal_error));
}

INSTANTIATE_TEST_SUITE_P(Types, SdmKeyRuns, ::testing::ValuesIn(KEY_RUN_CASES),
                         [](const ::testing::TestParamInfo<KEY_RUN_CASE>& info) { return info.param.name; });

// Partial reconfiguration after the root configuration: the PR file's
// bytes, as they are, are what the device receives.
struct PR_RUN_CASE {
    const char* name;
    bool file_present;
    const char* internal_error;  // "" for none
};

void PrintTo(const PR_RUN_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const PR_RUN_CASE PR_RUN_CASES[] = {
    {"TheFileIsTheBitstream", true, ""},
    {"MissingFileLoadsNothing", false, "Failed to read binary file into new bit vector"},
};

class SdmPrRuns : public SdmBench, public ::testing::WithParamInterface<PR_RUN_CASE> {};

TEST_P(SdmPrRuns, RecordDeviceAndElement)
{
    const PR_RUN_CASE& c = GetParam();
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 6000);
    std::vector<uint8_t> stream;
    for (unsigned i = 0; i < 402; ++i)
        stream.push_back(uint8_t(i * 13 + 5));
    std::string path = gen_get_temp_path() + "/sdm_test_pr_" + std::to_string(getpid()) + ".rbf";
    if (c.file_present) {
        files.push_back(path);
        write_bytes(path, stream);
    }
    chain[0]->set_pr_file_path(FIO_PATH(path));
    chain[0]->set_pr_operation_mask(PGM_OP_PROGRAM);

    // The JTAG partial-reconfiguration pass leaves the element to the
    // unified algorithm, so the run's result is the key's.
    EXPECT_EQ(engage(), c.file_present);

    EXPECT_TRUE(sdm->configured());
    EXPECT_EQ(sdm->pr_image(), c.file_present ? stream : std::vector<uint8_t>());
    EXPECT_EQ(internal_errors(), expected_errors(c.internal_error));
}

INSTANTIATE_TEST_SUITE_P(Files, SdmPrRuns, ::testing::ValuesIn(PR_RUN_CASES),
                         [](const ::testing::TestParamInfo<PR_RUN_CASE>& info) { return info.param.name; });

} // namespace
