// pgm_host, run as a process, given files that are not regular files in
// every place it takes a file: a named pipe without a writer and a folder.
// Each reader refuses them at once with its own cannot-open message. A run
// still going after a guard time is killed and fails its case, so that a
// reader that waits on the pipe cannot hang the test. Also a Kex file cut
// short, refused by name before anything is played.
#include "host_run.h"
#include "pgmio_bcx_jtag.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// How long a run may take before it counts as hanging. Runs that pass end
// at once; the guard only bounds a failing one.
constexpr int GUARD_MS = 10000;

using RUN = testsupport::HOST_RUN;

RUN run_host(const std::vector<std::string>& args, const std::vector<std::string>& environment)
{
    return testsupport::run_program(PGM_HOST_PROGRAM, args, environment, GUARD_MS);
}

// Puts `path` where "@" stands in `text`.
std::string with_path(std::string text, const std::string& path)
{
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, path);
    return text;
}

class HostFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pgm_host_odd_XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder;
};

enum class ODD { PIPE, FOLDER };

struct ODD_FILE_CASE {
    const char* name;
    const char* file_name;  // its extension picks the reader
    std::vector<std::string> args;  // "@" stands for the odd file's path
    std::vector<std::string> environment;
    int status;
    const char* message;  // printed by the reader; "@" for the path
};

// pgm_host's arguments for programming `device` in `mode` from the file at
// "@".
std::vector<std::string> program_from(const char* mode, const char* device, const char* file = "@")
{
    return {"--cable", "1", "--mode", mode, "--device", device, "--file", file, "--op", "program"};
}

// A settings file that cannot be used leaves the run to go on without it,
// as a missing one does: those runs succeed.
const ODD_FILE_CASE ODD_FILE_CASES[] = {
    {"raw_bitstream", "design.rbf", program_from("ps", "vr2k15"), {}, 1, "Can't open file @"},
    {"flash_image", "flash.jic", program_from("jtag", "vr2k15"), {}, 1, "Can't open file @"},
    {"object_file", "device.pof", program_from("jtag", "TORVIL240"), {}, 1, "Can't open file @"},
    {"kex_file", "player.kbc", program_from("jtag", "vr2k15"), {}, 1, "Can't open file @"},
    {"key_file", "key.ekp", program_from("jtag", "vr2k15"), {}, 1, "Can't open file @"},
    {"sram_object_file", "design.sof", program_from("jtag", "vr2k15"), {}, 1, "Error while reading file @"},
    {"bench_file", "bench.txt", {"--list", "--bench", "@"}, {}, 1, "cannot open bench file '@'"},
    {"chain_file", "board.cdf", {"--cable", "1", "--chain", "@"}, {}, 1, "Can't open file @"},
    {"settings_file", "pgm.ini", program_from("ps", "vr2k15", PGM_EXAMPLE_RBF), {"PGM_INI=@"}, 0,
     "Warning (18001): Cannot read the settings file @ named by PGM_INI; its settings are not used"},
    {"user_settings_file", "user.ini", {"--cable", "1", "--chain", PGM_EXAMPLE_CHAIN}, {"PGM_USER_INI=@"}, 0,
     "Warning (18001): Cannot read the settings file @ named by PGM_USER_INI; its settings are not used"},
};

class OddFiles : public HostFolder, public ::testing::WithParamInterface<std::tuple<ODD_FILE_CASE, ODD>> {};

TEST_P(OddFiles, AreRefusedAtOnceWithTheReadersOwnMessage)
{
    const ODD_FILE_CASE& c = std::get<0>(GetParam());
    const ODD odd = std::get<1>(GetParam());
    const std::string path = folder + "/" + c.file_name;
    ASSERT_EQ(odd == ODD::PIPE ? mkfifo(path.c_str(), 0600) : mkdir(path.c_str(), 0700), 0) << path;
    std::vector<std::string> args, environment;
    for (const std::string& a : c.args)
        args.push_back(with_path(a, path));
    for (const std::string& e : c.environment)
        environment.push_back(with_path(e, path));

    const RUN run = run_host(args, environment);
    ASSERT_FALSE(run.hung) << "pgm_host waits on the file:\n" << run.output;
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(with_path(c.message, path)), std::string::npos) << run.output;
    // A pipe is still a pipe, a folder still a folder: nothing was written
    // in their place.
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(odd == ODD::PIPE ? S_ISFIFO(info.st_mode) : S_ISDIR(info.st_mode));
}

INSTANTIATE_TEST_SUITE_P(EveryFileKind, OddFiles,
                         ::testing::Combine(::testing::ValuesIn(ODD_FILE_CASES),
                                            ::testing::Values(ODD::PIPE, ODD::FOLDER)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == ODD::PIPE ? "_pipe" : "_folder");
                         });

// A Kex file cut short is refused when the host reads it, by its name and as
// truncated, before the player runs; the whole file plays.
TEST_F(HostFolder, AKexFileCutShortIsNamedAsTruncated)
{
    PGMIO_KEX_IMAGE image(2);
    image.scalar("COUNT", 3);
    image.rom_int_array("TABLE", std::vector<int32_t>(64, 7));
    image.procedure("DO_PROGRAM", 0);
    image.op(0x11);  // return from the action's only procedure: done
    image.action("PROGRAM", {0});
    const std::vector<unsigned char> bytes = image.image();
    ASSERT_GT(bytes.size(), 200u);
    for (size_t keep : {bytes.size(), bytes.size() - 1, size_t(120)}) {
        const std::string path = folder + "/cut" + std::to_string(keep) + ".kbc";
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(bytes.data(), 1, keep, f), keep);
            std::fclose(f);
        }
        const RUN run = run_host(program_from("jtag", "vr2k15", path.c_str()), {});
        ASSERT_FALSE(run.hung) << run.output;
        const std::string truncated = "File " + path + " is not a valid Kex byte-code file: it is truncated";
        if (keep == bytes.size()) {
            EXPECT_EQ(run.status, 0) << run.output;
        } else {
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find(truncated), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("File I/O error"), std::string::npos) << run.output;
        }
    }
}

} // namespace
