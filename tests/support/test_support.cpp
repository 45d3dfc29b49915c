// The suite stand-ins the engine leans on: message rendering and debug
// output, settings files, the process clock and path parts.
#include "sup_fio.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "sup_thr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string render(const char* format, ...)
{
    MSG_I message(nullptr);
    va_list args;
    va_start(args, format);
    message.fill_args(format, args);
    va_end(args);
    return message.get_text();
}

TEST(Messages, PlaceholdersTakeArgumentsByNumber)
{
    EXPECT_EQ(render("%2!s! then %1!d!/IX_NAME", 7, "b"), "b then 7");
    EXPECT_EQ(render("%1!d!-%1!d! %2!u! %3!x!", -4, 4000000000u, 255u), "-4--4 4000000000 ff");
    EXPECT_EQ(render("100% of %1!s!, %9 and %1!q!", "it"), "100% of it, %9 and %1!q!");
}

TEST(Messages, DefaultSinkLinesNameKindAndId)
{
    MSG_RECORD r;
    r.kind = MSG_RECORD::ERROR;
    r.id = 209015;
    r.text = "text";
    EXPECT_EQ(msg_format_record(r), "Error (209015): text");
    r.kind = MSG_RECORD::WARNING;
    EXPECT_EQ(msg_format_record(r), "Warning (209015): text");
}

TEST(Messages, DebugLinesFollowTheConfiguredLevel)
{
    auto line = [](MSG_D_LEVEL level, const char* format, ...) {
        va_list args;
        va_start(args, format);
        msg_local_vdebug("PGME", level, format, args);
        va_end(args);
    };
    MSG_CAPTURE_SINK sink;
    line(MSG_D_LEVEL_2, "%s", "hidden by default");
    EXPECT_TRUE(sink.records().empty());

    cfg_set_value("pgm_debug_level", "2");
    line(MSG_D_LEVEL_2, "%s %d", "shown", 2);
    line(MSG_D_LEVEL_3, "%s", "too deep");
    cfg_reset();
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].text, "shown 2");
    EXPECT_EQ(sink.records()[0].module, "PGME");
    EXPECT_EQ(sink.records()[0].level, 2);
}

TEST(Messages, InternalErrorIsReportedAndTheProcessGoesOn)
{
    MSG_CAPTURE_SINK sink;
    MSG_INTERNAL_ERROR::report("m_element", "PGMTCL", "file.cpp", 42);
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(msg_format_record(sink.records()[0]),
              "Internal Error: Sub-system: PGMTCL, File: file.cpp, Line: 42\nm_element");
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = ::testing::TempDir();
        cfg_reset();
    }
    void TearDown() override
    {
        unsetenv("PGM_INI");
        unsetenv("PGM_USER_INI");
        cfg_reset();
    }
    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string dir;
};

TEST_F(Settings, IniFileValuesWithMemoryOverridesAndDefaults)
{
    setenv("PGM_INI", write("pgm.ini", "# comment\n[section]\nPGME_Revert = on\nsize=0x40\nname = a b\nbad=12x\n").c_str(), 1);
    EXPECT_TRUE(cfg_is_on("pgme_revert", false));
    EXPECT_EQ(cfg_get_int_value("SIZE", 0), 64);
    EXPECT_EQ(cfg_get_int_value("bad", 5), 5);
    EXPECT_EQ(cfg_get_int_value("missing", 9), 9);
    EXPECT_EQ(cfg_get_value("name"), "a b");
    EXPECT_EQ(cfg_get_value("missing"), "");

    cfg_set_value("size", "3");
    EXPECT_EQ(cfg_get_int_value("size", 0), 3);
    cfg_clear_value("size");
    EXPECT_EQ(cfg_get_int_value("size", 0), 64);

    write("pgm.ini", "size = 1\n");
    EXPECT_EQ(cfg_get_int_value("size", 0), 64) << "read once until asked again";
    EXPECT_TRUE(cfg_read_ini_file());
    EXPECT_EQ(cfg_get_int_value("size", 0), 1);
}

// A settings file that never ends is refused after a bounded read: none of
// its values count, and the user-INI file is not written over.
TEST_F(Settings, EndlessFilesAreRefusedAndNotWrittenOver)
{
    setenv("PGM_INI", "/dev/zero", 1);
    EXPECT_FALSE(cfg_read_ini_file());
    EXPECT_EQ(cfg_get_int_value("size", 7), 7);

    const std::string path = write("long_user.ini", "97 = 1\n" + std::string(2 << 20, '#'));
    setenv("PGM_USER_INI", path.c_str(), 1);
    EXPECT_EQ(cfg_get_user_ini_int_value(97, 5), 5);
    cfg_set_user_ini_int_value(97, 2, true);
    EXPECT_FALSE(cfg_write_user_ini_file());
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    EXPECT_EQ(size_t(in.tellg()), size_t(7 + (2 << 20))) << "the file is as it was";
}

TEST_F(Settings, UserIniValuesAreWrittenBack)
{
    std::string path = write("user.ini", "97 = 0x400\n12 = 1\n");
    setenv("PGM_USER_INI", path.c_str(), 1);
    EXPECT_EQ(cfg_get_user_ini_int_value(97, 0), 0x400);
    EXPECT_TRUE(cfg_user_ini_is_on(12, false));
    EXPECT_FALSE(cfg_user_ini_is_on(13, false));

    cfg_set_user_ini_int_value(97, 0x1C00, true);
    cfg_set_user_ini_int_value(50, 7, false);
    ASSERT_TRUE(cfg_write_user_ini_file());
    cfg_reset();
    EXPECT_EQ(cfg_get_user_ini_int_value(97, 0), 0x1C00);
    EXPECT_EQ(cfg_get_user_ini_int_value(12, 0), 1);
    EXPECT_EQ(cfg_get_user_ini_int_value(50, -1), -1) << "values not marked persistent stay in memory";
}

TEST(Clock, VirtualTimeMovesOnlyBySleeps)
{
    gen_clock_set_virtual(true);
    uint64_t start = gen_clock_now_us();
    GEN_STOPWATCH watch(true, 1);
    thr_msleep(60000);
    thr_usleep(250);
    EXPECT_EQ(gen_clock_now_us() - start, 60000250u);
    EXPECT_DOUBLE_EQ(watch.lap_sec(), 60.0);
    EXPECT_DOUBLE_EQ(watch.lap_sec(6), 60.00025);
    watch.stop();
    thr_msleep(1000);
    EXPECT_DOUBLE_EQ(watch.lap_sec(1), 60.0) << "a stopped watch keeps its time";
    watch.reset();
    EXPECT_DOUBLE_EQ(watch.lap_sec(1), 0.0);
    gen_clock_set_virtual(false);
    EXPECT_GE(gen_clock_now_us(), start) << "real time does not run back";
}

TEST(Paths, PartsOfAPath)
{
    FIO_PATH path("/data/design.v2.sof");
    EXPECT_EQ(path.directory(), "/data");
    EXPECT_EQ(path.filename(), "design.v2.sof");
    EXPECT_EQ(path.base(), "design.v2");
    EXPECT_EQ(path.extension(), "sof");
    EXPECT_EQ(FIO_PATH("noext").extension(), "");
    EXPECT_EQ(FIO_PATH(".hidden").base(), ".hidden");
    EXPECT_TRUE(FIO_PATH().is_empty());
    EXPECT_EQ(gen_strcmp(nullptr, ""), 0);
}

} // namespace
