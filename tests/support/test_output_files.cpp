// Files the system writes over: the user-INI settings, a chain description,
// a quad-SPI read-back and a device's trace log. Each is written whole or
// not at all: on a full disk the call fails, the old file is byte for byte
// as it was (or there is still none) and no temporary file is left in the
// folder; a link at the name is replaced, the file it points at untouched;
// a normal write lands under the name with the permissions it replaces.
//
// A full disk is a real one as far as the writer can tell: each write runs
// in a forked child whose files may not grow past a few bytes
// (RLIMIT_FSIZE, with SIGXFSZ ignored, so a write beyond it fails with
// EFBIG). The child's changes to the bench and the settings die with it.
#include "qspi_bench.h"

#include "pgmio_cdf_text.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <set>

namespace {

using namespace qspitest;

// What the name held before each write, a valid user-INI file.
const std::string OLD_TEXT = "97 = 0x400\n# the old file\n";
const std::vector<uint8_t> OLD(OLD_TEXT.begin(), OLD_TEXT.end());
// Bytes a file may grow to on the "full disk": fewer than any writer writes.
constexpr rlim_t FULL_DISK_BYTES = 4;
constexpr unsigned FLASH_ADDRESS = 0x10000;
constexpr unsigned FLASH_WORDS = 16;
// The child's exit status: bit 0 the call's result, bit 1 an error posted.
constexpr int RETURNED_TRUE = 1;
constexpr int POSTED_ERROR = 2;

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class OutputFiles : public QspiBench {
protected:
    struct Writer {
        const char* what;
        const char* extension;
        // Whether a failed write posts an error (the settings library sits
        // below the message library and only returns false).
        bool posts;
        // Runs before the write, before any link is made at the name.
        std::function<void(const std::string& path)> prepare;
        std::function<bool(const std::string& path)> write;
        // The written file: its first bytes and its size.
        std::vector<uint8_t> head;
        size_t size;
    };

    void SetUp() override
    {
        QspiBench::SetUp();
        flash_bytes = pattern(FLASH_WORDS * 4, 9);
        ASSERT_TRUE(flash().write(FLASH_ADDRESS, flash_bytes.data(), flash_bytes.size()));
    }
    void TearDown() override
    {
        // The folders are flat: files and links only.
        for (const std::string& folder : folders) {
            for (const std::string& name : names_in(folder))
                unlink((folder + "/" + name).c_str());
            rmdir(folder.c_str());
        }
        QspiBench::TearDown();
    }

    std::vector<Writer> writers()
    {
        const std::string cdf = "PGMCDF mode=JTAG flags=0x00000000\nvr1k10 \"designs/top.rbf\" program,verify\n";
        return {
            {"user-INI settings", ".ini", false,
             [](const std::string& path) {
                 setenv("PGM_USER_INI", path.c_str(), 1);
                 cfg_reset();
                 cfg_set_user_ini_int_value(97, 0x1C00, true);
             },
             [](const std::string&) { return cfg_write_user_ini_file(); }, bytes_of("97 = 0x1c00\n"), 12},
            {"chain description", ".cdf", true, nullptr,
             [](const std::string& path) {
                 PGMIO_CDF_TEXT text;
                 PGMIO_CDF_LINE line;
                 line.device = "vr1k10";
                 line.file = "designs/top.rbf";
                 line.operation_mask = 0x03;
                 text.devices.push_back(line);
                 return text.save(FIO_PATH(path));
             },
             bytes_of(cdf), cdf.size()},
            {"quad-SPI read-back", ".rpd", true, nullptr,
             [this](const std::string& path) {
                 return device->qspi_read_memory(FLASH_ADDRESS, FLASH_WORDS, FIO_PATH(path));
             },
             flash_bytes, flash_bytes.size()},
            // Three packets of 8, 12 and 36 bytes, the first the
            // configuration state's.
            {"trace log", ".log", true, nullptr,
             [this](const std::string& path) { return device->capture_debug_trace_log(path, 0x21); }, {1, 0, 8, 0},
             56},
        };
    }

    // A new empty folder of this test's.
    std::string new_folder()
    {
        std::string pattern = gen_get_temp_path() + "/output_files_XXXXXX";
        EXPECT_NE(mkdtemp(&pattern[0]), nullptr) << pattern;
        folders.push_back(pattern);
        return pattern;
    }
    // The name a writer writes in a new folder of its own, with the old
    // file there or none.
    struct Target {
        std::string what, folder, name, path;
    };
    Target new_target(const Writer& w, bool had_file)
    {
        Target t;
        t.what = std::string(w.what) + (had_file ? " over an old file" : " with none there");
        t.folder = new_folder();
        t.name = std::string("out") + w.extension;
        t.path = t.folder + "/" + t.name;
        if (had_file) {
            EXPECT_TRUE(test_write_file(t.path, OLD)) << t.path;
        }
        return t;
    }
    static std::set<std::string> names_in(const std::string& folder)
    {
        std::set<std::string> names;
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* entry = readdir(dir))
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                    names.insert(entry->d_name);
            closedir(dir);
        }
        return names;
    }
    static mode_t mode_of(const std::string& path)
    {
        struct stat info;
        return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
    }

    // Runs the writer in a child: its prepare step, then `arrange`, then the
    // write with files limited to `limit` bytes (none for RLIM_INFINITY).
    // The child's exit status, RETURNED_TRUE and POSTED_ERROR bits.
    int run_in_child(const Writer& w, const std::string& path, rlim_t limit,
                     const std::function<void()>& arrange = nullptr)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (w.prepare)
                w.prepare(path);
            if (arrange)
                arrange();
            sink.clear();
            signal(SIGXFSZ, SIG_IGN);
            const rlimit files{limit, limit};
            if (limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &files) != 0)
                _exit(100);
            const bool result = w.write(path);
            bool posted = false;
            for (const MSG_RECORD& r : sink.records())
                posted = posted || r.kind == MSG_RECORD::ERROR;
            _exit((result ? RETURNED_TRUE : 0) | (posted ? POSTED_ERROR : 0));
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << w.what << ": the child ended by signal " << WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void expect_written(const Writer& w, const std::string& path)
    {
        const std::vector<uint8_t> written = read_file(path);
        EXPECT_EQ(written.size(), w.size) << w.what;
        EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + long(std::min(w.head.size(), written.size()))),
                  w.head)
            << w.what;
    }

    std::vector<uint8_t> flash_bytes;
    std::vector<std::string> folders;
};

TEST_F(OutputFiles, AFullDiskFailsTheCallAndKeepsWhatTheNameHeld)
{
    for (const Writer& w : writers()) {
        for (const bool had_file : {true, false}) {
            const Target t = new_target(w, had_file);
            EXPECT_EQ(run_in_child(w, t.path, FULL_DISK_BYTES), w.posts ? POSTED_ERROR : 0) << t.what;
            if (had_file) {
                EXPECT_EQ(read_file(t.path), OLD) << t.what << ": the old file byte for byte";
                EXPECT_EQ(names_in(t.folder), std::set<std::string>{t.name}) << t.what << ": no temporary file left";
            } else {
                EXPECT_TRUE(names_in(t.folder).empty()) << t.what << ": neither a file nor a temporary one";
            }
        }
    }
}

// A link at the name, and one planted at the name a fixed temporary file
// would have: the write replaces the first and ignores the second, and the
// files they point at (in another folder) stay as they were.
TEST_F(OutputFiles, LinksAtTheNameAreReplacedNeverWrittenThrough)
{
    for (const Writer& w : writers()) {
        const Target t = new_target(w, false);
        const std::string& path = t.path;
        const std::string elsewhere = new_folder();
        ASSERT_TRUE(test_write_file(elsewhere + "/target", OLD));
        ASSERT_TRUE(test_write_file(elsewhere + "/temporary", OLD));
        EXPECT_EQ(run_in_child(w, path, RLIM_INFINITY,
                               [&] {
                                   if (symlink((elsewhere + "/target").c_str(), path.c_str()) != 0 ||
                                       symlink((elsewhere + "/temporary").c_str(), (path + ".tmp").c_str()) != 0)
                                       _exit(101);
                               }) &
                      RETURNED_TRUE,
                  RETURNED_TRUE)
            << w.what;
        EXPECT_TRUE(S_ISREG(mode_of(path))) << w.what << ": the link at the name is replaced by the file";
        expect_written(w, path);
        EXPECT_EQ(read_file(elsewhere + "/target"), OLD) << w.what << ": the linked file is untouched";
        EXPECT_EQ(read_file(elsewhere + "/temporary"), OLD) << w.what << ": the planted link is not followed";
        EXPECT_TRUE(S_ISLNK(mode_of(path + ".tmp"))) << w.what;
        EXPECT_EQ(names_in(t.folder), (std::set<std::string>{t.name, t.name + ".tmp"})) << w.what;
    }
}

// The write lands under the name with nothing beside it; a rewrite keeps the
// old file's permissions, a new file has the usual ones.
TEST_F(OutputFiles, ANormalWriteLandsWithThePermissionsItReplaces)
{
    const mode_t umask_bits = umask(0);
    umask(umask_bits);
    for (const Writer& w : writers()) {
        for (const bool had_file : {true, false}) {
            const Target t = new_target(w, had_file);
            if (had_file) {
                ASSERT_EQ(chmod(t.path.c_str(), 0660), 0);
            }
            EXPECT_EQ(run_in_child(w, t.path, RLIM_INFINITY), RETURNED_TRUE) << t.what;
            expect_written(w, t.path);
            EXPECT_EQ(names_in(t.folder), std::set<std::string>{t.name}) << t.what;
            EXPECT_EQ(mode_of(t.path) & 0777, had_file ? 0660u : 0666u & ~umask_bits) << t.what;
        }
    }
}

} // namespace
