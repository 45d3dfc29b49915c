// Programming-file images (Intel HEX) turned back into the file they hold, in
// temporary files with unique names that only their owner can read.
#include "export_bench.h"

#include "pgmio_pof_image_writer.h"
#include "sup_gen.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace exporttest {
namespace {

class ImageFiles : public ::testing::Test {
protected:
    std::string image(const std::string& name, const std::string& text)
    {
        const std::string path = folder.file(name);
        write_bytes(path, text);
        return path;
    }

    ScratchFolder folder;
    TemporaryFolderScope temporary_scope;
    const ScratchFolder& temporary = temporary_scope.folder();
    MSG_CAPTURE_SINK sink;
};

TEST_F(ImageFiles, ImageBecomesTheFileItHoldsInAPrivateTemporaryFile)
{
    // Four bytes at 0, an extended linear address of 0, two bytes at 0x10;
    // the gap between them is erased memory. CR LF and blank lines pass.
    std::string path = image("top.rbf.hex",
                             ":0400000001020304F2\n"
                             ":020000040000FA\r\n"
                             "\n"
                             ":02001000AABB89\n"
                             ":00000001FF\n");
    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::is_pof_image(path));
    const std::string original = path;
    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&path)) << sink.records().size();
    EXPECT_NE(path, original);
    EXPECT_EQ(path.rfind(temporary.path() + "/pgm_image_", 0), 0u) << path;
    EXPECT_EQ(FIO_PATH(path).extension(), "rbf");

    std::string expected = "\x01\x02\x03\x04";
    expected += std::string(12, '\xFF');
    expected += "\xAA\xBB";
    EXPECT_EQ(read_text(path), expected);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second image of the same name gets a file of its own.
    std::string again = original;
    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&again));
    EXPECT_NE(again, path);
    EXPECT_EQ(temporary.files().size(), 2u);
}

TEST_F(ImageFiles, ImageKindAndPlainImagesHoldAPof)
{
    EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::held_extension("/a/top.RBF.hex"), ".rbf");
    EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::held_extension("/a.b/top.hex"), ".pof");
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(image("top.rbf", ":00000001FF\n")));
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(image("text.hex", "0123\n")));
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(folder.file("missing.hex")));
    EXPECT_TRUE(PGMIO_POF_IMAGE_WRITER::is_pof_image(image("TOP.HEX", ":00000001FF\n")));
}

struct BadImage {
    const char* name;
    const char* text;
    const char* why;
};

class BadImages : public ImageFiles, public ::testing::WithParamInterface<BadImage> {};

TEST_P(BadImages, AreRefusedWithTheLineAndLeaveNoFile)
{
    std::string path = image("bad.rbf.hex", GetParam().text);
    const std::string original = path;
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&path));
    EXPECT_EQ(path, original);
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].text, "Programming file image " + original + ", " + GetParam().why);
    EXPECT_TRUE(temporary.files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Images, BadImages,
    ::testing::Values(BadImage{"Checksum", ":0400000001020304F3\n:00000001FF\n", "line 1: checksum error"},
                      BadImage{"NoEnd", ":0400000001020304F2\n", "line 1: no end-of-file record"},
                      BadImage{"DataAfterEnd", ":00000001FF\n\n:0400000001020304F2\n",
                               "line 3: data after the end-of-file record"},
                      BadImage{"ByteTwice", ":0400000001020304F2\n:0100030005F7\n:00000001FF\n",
                               "line 2: byte written twice"},
                      BadImage{"BeyondTheLargestImage", ":020000041000EA\n:0100000000FF\n:00000001FF\n",
                               "line 2: address beyond the largest image"},
                      BadImage{"NotHex", ":04000000010203G4F2\n:00000001FF\n", "line 1: not a hexadecimal digit"},
                      BadImage{"ShortRecord", ":0400000001F2\n:00000001FF\n",
                               "line 1: record length does not match its byte count"},
                      BadImage{"UnknownType", ":00000006FA\n:00000001FF\n", "line 1: unknown record type"},
                      BadImage{"Empty", ":00000001FF\n", "line 0: no data"}),
    [](const ::testing::TestParamInfo<BadImage>& info) { return std::string(info.param.name); });

TEST_F(ImageFiles, TemporaryFilesAreNewEachTimeAndRefuseFolderNames)
{
    std::string a, b, c;
    const int fa = gen_create_temp_file("t_", ".pof", &a);
    const int fb = gen_create_temp_file("t_", ".pof", &b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    close(fa);
    close(fb);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(temporary.path() + "/t_", 0), 0u);
    EXPECT_EQ(gen_create_temp_file("../t_", "", &c), -1);
    EXPECT_EQ(gen_create_temp_file("t_", "/x", &c), -1);
    EXPECT_TRUE(c.empty());

    setenv("TMPDIR", "", 1);
    EXPECT_EQ(gen_get_temp_path(), "/tmp");
    setenv("TMPDIR", (temporary.path() + "//").c_str(), 1);
    EXPECT_EQ(gen_get_temp_path(), temporary.path());
}

} // namespace
} // namespace exporttest
