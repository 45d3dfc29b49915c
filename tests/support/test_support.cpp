// The suite stand-ins the engine leans on: message rendering and debug
// output, settings files, the process clock, path parts and the
// programming helpers' file reads and checksums.
#include "pgm_common.h"
#include "sup_fio.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "sup_thr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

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

// The checksum of the flash pointer areas: whole bytes go by table, the bits
// before and after them one by one; every split gives the register that
// shifting the bits in one at a time gives.
TEST(ProgrammingCommon, Crc32IsTheBitSerialRegister)
{
    // CRC-32/MPEG-2 of "123456789": polynomial 0x04C11DB7, register
    // 0xFFFFFFFF, bits MSB first, no final inversion.
    const unsigned char check[] = "123456789";
    EXPECT_EQ(PGM_COMMON::msb_calculate_crc32(check, 0, 72, 0xFFFFFFFF, 0x04C11DB7, true), 0x0376E6E7u);

    std::vector<unsigned char> bytes(48);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    const auto serial = [&](unsigned first, unsigned count, unsigned polynomial, bool msb_first) {
        unsigned crc = 0xFFFFFFFF;
        for (unsigned n = first; n < first + count; ++n) {
            const unsigned bit = (bytes[n / 8] >> (msb_first ? 7 - n % 8 : n % 8)) & 1u;
            crc = ((crc >> 31) != bit) ? (crc << 1) ^ polynomial : crc << 1;
        }
        return crc;
    };
    struct SPLIT {
        unsigned first_bit, bit_count;
        bool msb_first;
    };
    const SPLIT splits[] = {
        {0, 384, true}, {3, 61, true}, {5, 3, true}, {0, 7, true}, {8, 0, true},
        {0, 384, false}, {9, 300, false}, {1, 14, false},
    };
    // Two polynomials in turn on one thread: a table kept from the last call
    // must not answer for another polynomial.
    for (unsigned polynomial : {0x04C11DB7u, 0x1EDC6F41u, 0x04C11DB7u})
        for (const SPLIT& split : splits)
            EXPECT_EQ(PGM_COMMON::msb_calculate_crc32(bytes.data(), split.first_bit, split.bit_count, 0xFFFFFFFF,
                                                      polynomial, split.msb_first),
                      serial(split.first_bit, split.bit_count, polynomial, split.msb_first))
                << std::hex << polynomial << std::dec << " from bit " << split.first_bit << ", " << split.bit_count
                << " bits, " << (split.msb_first ? "MSB" : "LSB") << " first";
}

// A binary file is read to its end, whatever size it had when it was
// opened: a process-table file says 0 bytes and holds more. An empty file
// and a folder give no bytes.
// Byte arrays as hexadecimal text: two digits a byte, in either case,
// first or last byte first, with or without a space between bytes.
TEST(ProgrammingCommon, ByteArraysAsHexText)
{
    const unsigned char bytes[] = {0x1F, 0x00, 0xAB};
    EXPECT_EQ(PGM_COMMON::convert_byte_array_to_hex_string(bytes, 3, true, false), "1F00AB");
    EXPECT_EQ(PGM_COMMON::convert_byte_array_to_hex_string(bytes, 3, false, true), "ab001f");
    EXPECT_EQ(PGM_COMMON::convert_byte_array_to_standard_hex_string(bytes, 3, true, false), "1F 00 AB");
    EXPECT_EQ(PGM_COMMON::convert_byte_array_to_standard_hex_string(bytes, 3, false, true), "ab 00 1f");
    EXPECT_EQ(PGM_COMMON::convert_byte_array_to_standard_hex_string(bytes, 1, true, false), "1F");
    EXPECT_EQ(PGM_COMMON::convert_byte_array_to_standard_hex_string(bytes, 0, true, false), "");
    EXPECT_EQ(PGM_COMMON::convert_byte_array_to_hex_string(nullptr, 3, true, false), "");
}

TEST(ProgrammingCommon, BinaryFilesAreReadWhole)
{
    const std::string path = testing::TempDir() + "pgm_common_read.bin";
    std::vector<unsigned char> written(300001);
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<unsigned char>(i * 7 + i / 256);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(written.data()), std::streamsize(written.size()));
    unsigned count = 1;
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &count));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(count, written.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes.get()));

    std::ifstream stream("/proc/self/cmdline", std::ios::binary);
    const std::string command((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(command.empty());
    bytes.reset(PGM_COMMON::pgm_open_input_bin_file("/proc/self/cmdline", &count));
    ASSERT_TRUE(bytes) << "a file whose size says 0 is read all the same";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), count), command);

    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    count = 1;
    EXPECT_EQ(PGM_COMMON::pgm_open_input_bin_file(path, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(PGM_COMMON::pgm_open_input_bin_file(testing::TempDir(), &count), nullptr);
    std::remove(path.c_str());
}

} // namespace
