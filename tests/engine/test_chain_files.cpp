// Chain-description files and raw bitstreams as a host hands them to the
// programmer: written and read back, and bad files refused with their
// message.
#include "engine_bench.h"

#include "pgmio_bitfield.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace enginetest {
namespace {

// Tests compare the pointers this returns with what get_device() gives, so equality means the very
// same device record, not merely an equal name.
const PGM_DEVICE* part(const char* name)
{
    return PGM_DEVICE_INDEX::lookup_device(name, nullptr);
}

// Gives each test a temporary folder of its own and helpers that fill it. Elements live in two
// places: `elements` owns them, while `chain` lists raw pointers in chain order, so dropping a
// pointer from `chain` or from a test's own vector frees nothing.
class ChainFiles : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        // mkdtemp overwrites the X characters in place, so this must be a writable array, and
        // `dir` can only be taken from it afterwards.
        char pattern[] = "/tmp/pgm_chain_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }

    void TearDown() override
    {
        // The files go first because rmdir removes only an empty folder. A listed path may be
        // missing or listed twice; the failed remove is ignored. std::remove also takes an empty
        // directory, which BadBitstreamFilesAreRefused relies on for folder.rbf. Anything created
        // in the folder without write() or path_of() would keep the folder from being removed.
        for (const std::string& file : files)
            std::remove(file.c_str());
        rmdir(dir.c_str());
        EngineBench::TearDown();
    }

    // Creates or replaces a file in the test folder and lists it for removal. Writing the same
    // name again truncates the earlier contents.
    std::string write(const std::string& name, const std::string& bytes)
    {
        std::string path = dir + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anyone is given the path. Binary mode and the string's own length keep CR, NUL
        // and other control bytes exactly as given.
        std::ofstream(path, std::ios::binary) << bytes;
        files.push_back(path);
        return path;
    }

    // Lists a path for removal without creating anything: for files the programmer is to write,
    // for names that should stay absent, and for a folder made by hand.
    std::string path_of(const std::string& name)
    {
        files.push_back(dir + "/" + name);
        return files.back();
    }

    // Returns the file byte for byte; a file that is empty or cannot be opened gives an empty
    // string.
    static std::string contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Appends a new element to both `elements` and `chain`. A null device name makes an element
    // without a device record, and the default empty file name one without a file. The returned
    // pointer stays valid as more elements are added, because each is a separate heap object.
    PGM_CHAIN_ELEMENT* element(const char* device, unsigned mask, const std::string& file = "")
    {
        elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device ? part(device) : nullptr));
        elements.back()->set_operation_mask(mask);
        elements.back()->set_file_path(FIO_PATH(file));
        chain.push_back(elements.back().get());
        return elements.back().get();
    }

    // Reads a chain-description file into a chain of its own.
    bool read(const std::string& path, std::vector<PGM_CHAIN_ELEMENT*>& into, PGM_PROGRAMMING_MODE& mode,
              unsigned& flags, PGM_UPDATE_DEVICE_CODE_FUNC update = nullptr, bool read_files = false)
    {
        bool ok = programmer.read_cdf(FIO_PATH(path), mode, into, flags, update, read_files);
        // The reader hands back raw pointers, which the fixture takes over here, whatever the
        // result, so that they are freed with the rest. The search skips elements already owned,
        // for instance when `into` still holds those of an earlier read; a second unique_ptr to
        // one of them would delete it twice.
        for (PGM_CHAIN_ELEMENT* e : into)
            if (std::find_if(elements.begin(), elements.end(), [e](const auto& p) { return p.get() == e; }) ==
                elements.end())
                elements.emplace_back(e);
        return ok;
    }

    std::string dir;
    // Paths that TearDown removes, whether or not a file was ever made there.
    std::vector<std::string> files;
};

TEST_F(ChainFiles, ChainDescriptionIsReadBackAsWritten)
{
    // The space in this file name checks that the quoted name is read as one piece.
    PGM_CHAIN_ELEMENT* fpga = element("vr1k10", 0x03, "designs/top level.rbf");
    fpga->set_halt_flag(true);
    fpga->set_named_option("skip_conf_done_check", true);
    fpga->set_named_option("fast", false);
    element("PGM_DUMMY_PART", 0);
    // The name itself is C:\boards\"odd" #name.pof. It needs both escapes the format has, for the
    // backslash and the quote, and holds a # that must not start a comment inside quotes. The mask
    // comes to 0x18C1.
    PGM_CHAIN_ELEMENT* cpld = element("TORVIL240", 0x81 | 0x40 | 0x1800, "C:\\boards\\\"odd\" #name.pof");
    cpld->set_volatile_key_flag(true);
    cpld->set_reconfigure_after_flash_flag(true);
    PGM_CHAIN_ELEMENT* lorix = element("LORIX2", 0);
    lorix->set_ufp_flag(true);
    lorix->set_pravon2_flash_flag(true);
    lorix->set_no_verify_flag(true);
    lorix->set_exclusion_flag(true);
    lorix->set_pr_exclusion_flag(true);
    PGM_CHAIN_ELEMENT* sdm = element("vr1k10", 0);
    sdm->set_pr_file_path(FIO_PATH("/regions/r1.rbf"));
    sdm->set_pr_operation_mask(0x01 | 0x02);
    sdm->add_key_file_path(FIO_PATH("/keys/a.zky"));
    sdm->add_key_file_path(FIO_PATH("/keys/b.zky"));
    // The mask is 0x409. Bits 0x01 and 0x08 are written as the words program and examine, while
    // 0x400 has no word and is written as key_op=0x00000400, as the text check at the end shows.
    sdm->set_fuse_operation_mask(0x01 | 0x08 | 0x400);

    const std::string first = path_of("chain.cdf");
    // The flags value has its top bit set and needs all eight hexadecimal digits, the longest the
    // header accepts, so a signed or shortened conversion would show.
    ASSERT_TRUE(programmer.write_cdf(FIO_PATH(first), PGM_MODE_IN_SOCKET, chain, 0xA5A50F0Fu));

    std::vector<PGM_CHAIN_ELEMENT*> back;
    // Both start at values other than those written, so the checks below fail if the reader does
    // not store them.
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned flags = 0;
    ASSERT_TRUE(read(first, back, mode, flags));
    EXPECT_EQ(mode, PGM_MODE_IN_SOCKET);
    EXPECT_EQ(flags, 0xA5A50F0Fu);
    // Fatal, since the loop indexes both vectors by the same i.
    ASSERT_EQ(back.size(), chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i]->get_device(), chain[i]->get_device());
        EXPECT_EQ(back[i]->get_file_path(), chain[i]->get_file_path());
        EXPECT_EQ(back[i]->get_operation_mask(), chain[i]->get_operation_mask());
        // A braced list in a range-for needs one common type, so a getter can join this list only
        // if its signature matches the others. On a failure the trace gives the element's index
        // but not which flag differed.
        for (auto flag : {&PGM_CHAIN_ELEMENT::get_halt_flag, &PGM_CHAIN_ELEMENT::get_volatile_key_flag,
                          &PGM_CHAIN_ELEMENT::get_pravon2_flash_flag, &PGM_CHAIN_ELEMENT::get_ufp_flag,
                          &PGM_CHAIN_ELEMENT::get_no_verify_flag, &PGM_CHAIN_ELEMENT::get_exclusion_flag,
                          &PGM_CHAIN_ELEMENT::get_pr_exclusion_flag,
                          &PGM_CHAIN_ELEMENT::get_reconfigure_after_flash_flag})
            EXPECT_EQ((back[i]->*flag)(), (chain[i]->*flag)());
        EXPECT_EQ(back[i]->get_named_options(), chain[i]->get_named_options());
        EXPECT_EQ(back[i]->get_pr_file_path(), chain[i]->get_pr_file_path());
        EXPECT_EQ(back[i]->get_pr_operation_mask(), chain[i]->get_pr_operation_mask());
        // Fatal, so that the loop below does not ask for a key file the element read back does not
        // have.
        ASSERT_EQ(back[i]->get_n_key_files(), chain[i]->get_n_key_files());
        for (unsigned k = 0; k < chain[i]->get_n_key_files(); ++k)
            EXPECT_EQ(back[i]->get_key_file_path(k), chain[i]->get_key_file_path(k));
        EXPECT_EQ(back[i]->get_fuse_operation_mask(), chain[i]->get_fuse_operation_mask());
        // Positions count from 0 in file order. The expected value is the index itself, since the
        // test gives the original elements no position.
        EXPECT_EQ(back[i]->get_tap_position(), i);
    }

    const std::string second = path_of("again.cdf");
    ASSERT_TRUE(programmer.write_cdf(FIO_PATH(second), mode, back, flags));
    // Writing what was read must give the same bytes, which also covers anything the getters above
    // do not compare.
    EXPECT_EQ(contents(second), contents(first));
    // A round trip alone would pass if writer and reader agreed on some other spelling, so one
    // line is checked as text. It shows the empty file name as "", a zero mask as none, and lists
    // as repeated pr_op, key and key_op entries.
    EXPECT_NE(contents(first).find("vr1k10 \"\" none pr=/regions/r1.rbf,pr_op=program,pr_op=verify,"
                                   "key=/keys/a.zky,key=/keys/b.zky,key_op=program,key_op=examine,key_op=0x00000400"),
              std::string::npos)
        << contents(first);
    // A successful write and read must post nothing at all.
    EXPECT_TRUE(sink.records().empty());
}

TEST_F(ChainFiles, RelativePathsAreTakenFromTheChainFilesFolderWhenNotFoundHere)
{
    // The test runs in another folder: the names exist only beside the file.
    write("beside.rbf", "x");
    write("key.zky", "k");
    const std::string path = write("relative.cdf", "PGMCDF mode=JTAG\n"
                                                   "vr1k10 \"beside.rbf\" program key=key.zky\n"
                                                   "vr1k10 \"nowhere.rbf\" program pr=absent.rbf\n");
    std::vector<PGM_CHAIN_ELEMENT*> back;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned flags = 0;
    // The bitstreams are not asked for here (read_files is false), so names that exist nowhere do
    // not make the read fail.
    ASSERT_TRUE(read(path, back, mode, flags));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->get_file_path().fullpath(), dir + "/beside.rbf");
    EXPECT_EQ(back[0]->get_key_file_path(0).fullpath(), dir + "/key.zky");
    // Found nowhere: kept as written, so that the error names what the file says.
    EXPECT_EQ(back[1]->get_file_path().fullpath(), "nowhere.rbf");
    EXPECT_EQ(back[1]->get_pr_file_path().fullpath(), "absent.rbf");
}

TEST_F(ChainFiles, HandWrittenDescriptionWithCommentsAndIdcodes)
{
    // Covers what a person may type and the writer need not produce: CRLF line ends, a blank line,
    // comments on their own and after text, a tab as separator, an IDCODE in place of the device
    // name, and a device name in lower case.
    const std::string path = write("hand.cdf",
                                   "# board A\r\n"
                                   "\r\n"
                                   "PGMCDF mode=JTAG   # no flags\r\n"
                                   "0x020120DD\t\"top.rbf\"  program,verify   # the FPGA\r\n"
                                   "lorix2 \"\" none\r\n");
    std::vector<PGM_CHAIN_ELEMENT*> back;
    // Neither start value is the expected one: the mode must be replaced, and a header without
    // flags must set them to 0 rather than leave the 7.
    PGM_PROGRAMMING_MODE mode = PGM_MODE_PASSIVE_SERIAL;
    unsigned flags = 7;
    ASSERT_TRUE(read(path, back, mode, flags)) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(mode, PGM_MODE_JTAG);
    EXPECT_EQ(flags, 0u);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->get_device(), part("vr1k10"));
    EXPECT_EQ(back[0]->get_file_path().fullpath(), "top.rbf");
    // program is 0x01 and verify 0x02, so the comma list gives 0x03.
    EXPECT_EQ(back[0]->get_operation_mask(), 0x03u);
    EXPECT_EQ(back[1]->get_device(), part("LORIX2"));
    EXPECT_EQ(back[1]->get_operation_mask(), 0u);
    EXPECT_EQ(back[1]->get_tap_position(), 1u);
}

// Stands in for the host's callback. For the one name it knows it fills in the replacement and
// returns UPDATED; for other names it returns NONE and leaves the replacement alone.
PGM_UPDATE_DEVICE_CODE rename_old_part(const std::string* device, const std::string*, std::string* replacement)
{
    if (*device != "old_vr1k10")
        return PGM_UPDATE_DEVICE_CODE_NONE;
    *replacement = "vr1k10";
    return PGM_UPDATE_DEVICE_CODE_UPDATED;
}

TEST_F(ChainFiles, UnknownDeviceIsOfferedToTheHost)
{
    const std::string path = write("old.cdf", "PGMCDF mode=JTAG\nold_vr1k10 \"top.rbf\" program\n");
    std::vector<PGM_CHAIN_ELEMENT*> back;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned flags = 0;
    ASSERT_TRUE(read(path, back, mode, flags, rename_old_part));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->get_device(), part("vr1k10"));

    // Drops only the pointers, as read() has already given the elements to the fixture. Without
    // this the emptiness check below would see the first read's element.
    back.clear();
    EXPECT_FALSE(read(path, back, mode, flags));
    EXPECT_TRUE(back.empty());
    // The sink is not cleared between the two reads, so this single text also shows that the first
    // read, with the callback, posted nothing.
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Chain description file " + path +
                                                 ", line 2: unknown device \"old_vr1k10\""});
}

TEST_F(ChainFiles, BadDescriptionsAreRefusedWithTheirLine)
{
    using namespace std::string_literals;
    struct Case {
        // A std::string because one text contains a NUL; its literal's s suffix keeps the full
        // length. The literal with \x01 is split before "10" because a hexadecimal escape takes in
        // every hex digit that follows it.
        std::string text;
        const char* message;  // after "Chain description file PATH"
    } cases[] = {
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf\" program\nno_such_part \"b.rbf\" program\n",
         ", line 3: unknown device \"no_such_part\""},
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf\" program,flash\n", ", line 2: unknown operation \"flash\""},
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf\" program,\n", ", line 2: unknown operation \"\""},
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf\"\n",
         ", line 2: a device line needs the device, its file and its operations"},
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf", ", line 2: file name without its closing quote"},
        {"PGMCDF mode=JTAG\nvr1k10 a.rbf program\n", ", line 2: the file must be given in double quotes"},
        {"PGMCDF mode=JTAG\nvr1k10 \"a\\q.rbf\" program\n",
         ", line 2: bad escape in a file name (only \\\" and \\\\ are allowed)"},
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf\" program halt extra\n", ", line 2: unexpected text after the options"},
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf\" program turbo\n", ", line 2: unknown option \"turbo\""},
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf\" program fast=maybe\n", ", line 2: unknown option \"fast=maybe\""},
        {"PGMCDF mode=JTAG\nvr1k10 \"\" none pr=\n", ", line 2: unknown option \"pr=\""},
        {"PGMCDF mode=JTAG\nvr1k10 \"\" none pr=a.rbf,pr=b.rbf\n", ", line 2: unknown option \"pr=b.rbf\""},
        {"PGMCDF mode=JTAG\nvr1k10 \"\" none key_op=flash\n", ", line 2: unknown option \"key_op=flash\""},
        {"PGMCDF mode=JTAG\nvr1k10 \"\" none pr_op=none\n", ", line 2: unknown option \"pr_op=none\""},
        {"PGMCDF mode=SPI\n", ", line 1: unknown programming mode \"SPI\""},
        {"PGMCDF flags=0x1\n", ", line 1: the header does not give the programming mode"},
        {"PGMCDF mode=JTAG flags=12\n", ", line 1: flags must be 0x and 1 to 8 hexadecimal digits"},
        {"PGMCDF mode=JTAG\nPGMCDF mode=JTAG\n", ", line 2: a second header line"},
        {"# no header\nvr1k10 \"a.rbf\" program\n", ", line 2: the file must begin with its PGMCDF header line"},
        {"", ": no PGMCDF header line"},
        // What the writer refuses to write: control characters, NUL and DEL
        // in device names and option words.
        {"PGMCDF mode=JTAG\nvr1k\x01" "10 \"a.rbf\" program\n"s,
         ", line 2: the device name is not a single word of printable characters"},
        {"PGMCDF mode=JTAG\nvr1k10\0 \"a.rbf\" program\n"s,
         ", line 2: the device name is not a single word of printable characters"},
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf\" program halt\x7F\n"s,
         ", line 2: an option is not a single word of printable characters"},
        {"PGMCDF mode=JTAG\nvr1k10 \"a.rbf\" program halt,\x1B\n"s,
         ", line 2: an option is not a single word of printable characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write("bad.cdf", c.text);
        // Keeps the previous case's message out of this one's comparison.
        sink.clear();
        std::vector<PGM_CHAIN_ELEMENT*> back;
        // Values that no case's text gives. Most cases have a valid header ahead of the bad line,
        // so these checks show that a failed read leaves the caller's mode and flags untouched
        // even when the header was understood.
        PGM_PROGRAMMING_MODE mode = PGM_MODE_ACTIVE_SERIAL;
        unsigned flags = 42;
        EXPECT_FALSE(read(path, back, mode, flags));
        // The first case has a good device line before the bad one, so elements already parsed
        // must not be handed out either.
        EXPECT_TRUE(back.empty());
        EXPECT_EQ(mode, PGM_MODE_ACTIVE_SERIAL);
        EXPECT_EQ(flags, 42u);
        EXPECT_EQ(posted_texts(), std::vector<std::string>{"Chain description file " + path + c.message});
    }
}

// A file far too large is named a chain description in its message, and is
// refused by its length; one that never ends is no regular file and cannot
// be opened.
TEST_F(ChainFiles, OversizedDescriptionIsNamedAChainDescription)
{
    std::vector<PGM_CHAIN_ELEMENT*> back;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned flags = 0;
    const std::string huge = write("huge.cdf", "PGMCDF mode=JTAG\n");
    // Extends the file to 67,108,865 bytes, one more than 64 MB, without writing them. The start
    // remains a valid header, so the length is the fault that gets reported.
    ASSERT_EQ(truncate(huge.c_str(), off_t(64u << 20) + 1), 0);
    EXPECT_FALSE(read(huge, back, mode, flags));
    EXPECT_EQ(posted_texts(),
              std::vector<std::string>{"Chain description file " + huge +
                                       ": the file is larger than a chain description can be (64 MB)"});
    sink.clear();
    // Given directly rather than through path_of(), so TearDown does not try to remove it.
    EXPECT_FALSE(read("/dev/zero", back, mode, flags));
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Can't open file /dev/zero"});
}

TEST_F(ChainFiles, ChainThatCannotBeWrittenIsRefused)
{
    // A line break in the name would split the device line in two, so the writer must refuse it.
    // Its message counts devices from 1, unlike tap positions.
    element("vr1k10", 0x01, "line\nbreak.rbf");
    const std::string path = path_of("never.cdf");
    EXPECT_FALSE(programmer.write_cdf(FIO_PATH(path), PGM_MODE_JTAG, chain, 0));
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Chain description file " + path +
                                                 ": device 1: control character in the file name"});

    sink.clear();
    // The first element is repaired so that the one added next, which has no device record, is the
    // only fault left.
    chain[0]->set_file_path(FIO_PATH("top.rbf"));
    element(nullptr, 0x01);
    EXPECT_FALSE(programmer.write_cdf(FIO_PATH(path), PGM_MODE_JTAG, chain, 0));
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Chain description file " + path +
                                                 ": device 2 of the chain has no device record"});

    sink.clear();
    // Takes the element without a device off the chain, though `elements` still owns it. The chain
    // can be written again, which leaves the missing folder as the reason for the failure.
    chain.pop_back();
    const std::string nowhere = dir + "/missing/chain.cdf";
    EXPECT_FALSE(programmer.write_cdf(FIO_PATH(nowhere), PGM_MODE_JTAG, chain, 0));
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Can't write file " + nowhere});

    sink.clear();
    std::vector<PGM_CHAIN_ELEMENT*> back;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned flags = 0;
    EXPECT_FALSE(read(nowhere, back, mode, flags));
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Can't open file " + nowhere});
}

TEST_F(ChainFiles, ElementsReadTheirBitstreamsWithTheDescription)
{
    // The explicit length is needed because of the zero byte; without it the string would end
    // after three bytes. Five bytes make the 40 bits expected below.
    const std::string rbf = write("top.rbf", std::string("\xFF\xFF\x6A\x00\x01", 5));
    const std::string path = write("with_files.cdf", "PGMCDF mode=JTAG\nvr1k10 \"" + rbf +
                                                         "\" program\nLORIX2 \"\" none\n");
    std::vector<PGM_CHAIN_ELEMENT*> back;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned flags = 0;
    ASSERT_TRUE(read(path, back, mode, flags, nullptr, true)) << ::testing::PrintToString(posted_texts());
    ASSERT_NE(back[0]->get_bitfield(), nullptr);
    EXPECT_EQ(back[0]->get_bitfield()->get_n_bits(), 40u);
    // An element with an empty file name is no error when files are read; it just gets no data.
    EXPECT_EQ(back[1]->get_bitfield(), nullptr);

    // One bitstream that cannot be opened fails the whole read, and no elements are returned. The
    // message names the bitstream rather than the chain description and its line.
    const std::string broken = write("broken.cdf", "PGMCDF mode=JTAG\nvr1k10 \"" + dir + "/gone.rbf\" program\n");
    back.clear();
    EXPECT_FALSE(read(broken, back, mode, flags, nullptr, true));
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Can't open file " + dir + "/gone.rbf"});
}

TEST_F(ChainFiles, RawBitstreamBecomesTheElementsData)
{
    // Contains a zero byte, hence the explicit length; six bytes give the 48 bits and the file
    // value of 6 checked below.
    const std::string bytes("\xFF\xFF\x6A\xC3\x00\x80", 6);
    PGM_CHAIN_ELEMENT* fpga = element("vr1k10", 0x01, write("plain.rbf", bytes));
    ASSERT_TRUE(programmer.lookup_device(fpga, PGMIO_CONFIG_SCHEME_PS, true, true, false));
    const PGMIO_BITFIELD* data = fpga->get_bitfield();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->get_n_bits(), 48u);
    // Compares in file order over the full byte count, so reversed bits, a skipped leading FF or a
    // stop at the zero byte would show.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->get_base_address()), data->get_n_bytes()), bytes);
    EXPECT_EQ(fpga->get_file_value(), 6u);
    EXPECT_EQ(fpga->get_device(), part("vr1k10"));

    // The file names no device: a first line that looks like a header is
    // bitstream like the rest, for the element's device.
    const std::string text_first = "#RBF device=vr9k99\n" + bytes;
    PGM_CHAIN_ELEMENT* named = element("LORIX2", 0x01, write("named.rbf", text_first));
    ASSERT_TRUE(PGME_PROGRAMMER::old_lookup_device(named));
    EXPECT_EQ(named->get_device(), part("LORIX2"));
    EXPECT_EQ(named->get_bitfield()->get_n_bits(), 8u * text_first.size());
    EXPECT_EQ(named->get_bitfield()->get_base_address()[0], '#');
    EXPECT_EQ(named->get_file_value(), unsigned(text_first.size()));
    EXPECT_TRUE(sink.records().empty());

    // Without a file read the element only needs its device.
    PGM_CHAIN_ELEMENT* probe = element("LORIX2", 0x01);
    // The first of the three flags asks for the file to be read. It is false here, so an element
    // with a device but no file is accepted; with true the same kind of element is refused in
    // ElementWithoutFileOrDeviceIsRefused.
    EXPECT_TRUE(programmer.lookup_device(probe, PGMIO_CONFIG_SCHEME_PS, false, true, false));
    EXPECT_EQ(probe->get_bitfield(), nullptr);
}

TEST_F(ChainFiles, BadBitstreamFilesAreRefused)
{
    // The same bytes FF FF appear under .sof, under no extension and under .rbf. The first two are
    // refused for their name, while the third gets as far as the check for a device.
    struct Case {
        const char* what;
        const char* device;   // of the element; null: none
        const char* name;     // file name in the test folder
        bool create;
        std::string bytes;
        std::string message;  // PATH stands for the file's path
    } cases[] = {
        {"missing", "vr1k10", "absent.rbf", false, "", "Can't open file PATH"},
        {"a folder", "vr1k10", "folder.rbf", false, "", "Can't open file PATH"},
        {"wrong kind", "vr1k10", "top.sof", true, "\xFF\xFF",
         "File PATH is not a programming file of a supported kind (extension \".sof\")"},
        {"no extension", "vr1k10", "top", true, "\xFF\xFF",
         "File PATH is not a programming file of a supported kind (extension \".\")"},
        {"empty", "vr1k10", "empty.rbf", true, "", "File PATH holds no configuration data"},
        {"no device anywhere", nullptr, "plain.rbf", true, "\xFF\xFF",
         "File PATH does not name its device, and no device was given for it"},
    };
    // Gives the "a folder" case a directory with a bitstream's extension, so it is refused for
    // what it is and not for its name. It must exist before the loop starts.
    ASSERT_EQ(mkdir(path_of("folder.rbf").c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.create ? write(c.name, c.bytes) : dir + "/" + c.name;
        // Elements pile up in the chain from case to case, but each lookup is given just its own
        // element.
        PGM_CHAIN_ELEMENT* e = element(c.device, 0x01, path);
        sink.clear();
        EXPECT_FALSE(PGME_PROGRAMMER::old_lookup_device(e));
        EXPECT_EQ(e->get_bitfield(), nullptr);
        // A refused file must leave the element's device as it was, including none.
        EXPECT_EQ(e->get_device(), c.device ? part(c.device) : nullptr);
        std::string expected = c.message;
        // Puts the real path in place of the four letters PATH. Every message in the table must
        // contain them, as replace throws std::out_of_range when find returns npos.
        expected.replace(expected.find("PATH"), 4, path);
        EXPECT_EQ(posted_texts(), std::vector<std::string>{expected});
    }
}

TEST_F(ChainFiles, ElementWithoutFileOrDeviceIsRefused)
{
    PGM_CHAIN_ELEMENT* fpga = element("vr1k10", 0x01);
    EXPECT_FALSE(programmer.lookup_device(fpga, PGMIO_CONFIG_SCHEME_PS, true, true, false));
    PGM_CHAIN_ELEMENT* bare = element(nullptr, 0x01);
    EXPECT_FALSE(programmer.lookup_device(bare, PGMIO_CONFIG_SCHEME_PS, false, true, false));
    // The two refusals are checked together, in the order they were posted: a known device whose
    // file is asked for but not given, then an element with nothing to identify it.
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"No programming file is given for device vr1k10",
                                                  "Chain element has neither a device nor a programming file"}));
}

TEST_F(ChainFiles, RetiredAndNullCallsAreInternalErrors)
{
    std::vector<PGM_CHAIN_ELEMENT*> back;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    // The path is valid but no such file is created, and the report must be about the function
    // itself, not about a file that cannot be opened.
    EXPECT_FALSE(programmer.old_read_cdf(FIO_PATH(path_of("any.cdf")), mode, back));
    EXPECT_FALSE(PGME_PROGRAMMER::old_lookup_device(nullptr));
    std::vector<std::string> reports;
    // Goes through the records themselves because the kind matters here as well as the text: wrong
    // calls by the host are internal errors, not messages about its files.
    for (const MSG_RECORD& r : sink.records()) {
        EXPECT_EQ(r.kind, MSG_RECORD::INTERNAL_ERROR);
        reports.push_back(r.text);
    }
    EXPECT_EQ(reports, (std::vector<std::string>{"obsolete function", "element cannot be null"}));
}

} // namespace
} // namespace enginetest
