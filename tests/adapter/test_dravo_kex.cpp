// DRAVO and SEVRIN parts on a JTAG chain: the two passes of the generated
// Kex file, the examine rule, the temporary file's life and the examine
// read-back's home.
#include "dravo_socket.h"
#include "engine_bench.h"

#include "pgm_socket_image.h"
#include "pgme_dravo_algorithm.h"
#include "pgmio_kex.h"
#include "pgmio_msgs.h"
#include "pgmio_pcf_info.h"
#include "sim_bench.h"
#include "sim_cable.h"
#include "sim_dravo.h"
#include "sim_tap.h"
#include "tapx_client_sim.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using enginetest::EngineBench;

constexpr unsigned ID_MUTLIPLE_EXAMINE = 209057;

class DravoChain : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        char pattern[] = "/tmp/dravo-kex-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        const char* old = std::getenv("TMPDIR");
        had_tmpdir = old != nullptr;
        if (old)
            old_tmpdir = old;
        setenv("TMPDIR", folder.c_str(), 1);
    }

    void TearDown() override
    {
        if (had_tmpdir)
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        for (const std::string& f : files())
            std::remove((folder + "/" + f).c_str());
        rmdir(folder.c_str());
        EngineBench::TearDown();
    }

    bool engage()
    {
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> v;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    v.push_back(e->d_name);
            closedir(d);
        }
        return v;
    }

    std::vector<std::string> texts_with_id(unsigned id) const
    {
        std::vector<std::string> v;
        for (const MSG_RECORD& r : sink.records())
            if (r.id == id)
                v.push_back(r.text);
        return v;
    }

    // A DRAVO or SEVRIN part whose TAP reaches its cells through the ISP.
    std::shared_ptr<sim::DravoPart> add_dravo(const char* name, unsigned ops)
    {
        sim::Tap& tap = add_part(name, ops);
        auto part = std::make_shared<sim::DravoPart>(
            dravotest::dravo_config(chain.back()->get_device()->get_device_code()));
        tap.attach(std::make_shared<sim::DravoIsp>(tap.desc(), part));
        return part;
    }

    static uint32_t pattern(size_t c, uint32_t i, unsigned seed) { return uint32_t(c * 37 + i * 101 + seed) & 0x3FF; }

    static void give_pattern(PGM_CHAIN_ELEMENT* e, unsigned seed)
    {
        SOCKET_LAYOUT& layout = *e->get_socket_layout();
        for (size_t c = 0; c < layout.columns.size(); ++c)
            for (uint32_t i = 0; i < layout.columns[c].size(); ++i)
                layout.columns[c].expected[i] = pattern(c, i, seed);
    }

    // A programming file for the element, as pgm_make_pof writes one: the
    // bit image of the part's description with the pattern of `seed` in its
    // data columns, `extra_bits` longer. The element's own columns are left
    // as they are; the file's columns come back.
    static SOCKET_LAYOUT give_file(PGM_CHAIN_ELEMENT* e, unsigned seed, unsigned extra_bits = 0)
    {
        std::unique_ptr<PGMIO_PCF_INFO> info = pgmio_create_pcf_info(*e->get_device()->get_part());
        std::vector<uint8_t> image = pgm_socket_image(*info, seed);
        const unsigned bits = unsigned(info->get_bit_count()) + extra_bits;
        image.resize((bits + 7) / 8, 0xFF);
        auto* data = new PGMIO_BITFIELD("", bits);
        data->set_data(image.data(), bits);
        e->set_bitfield(data);
        return *info->get_layout(0);
    }

    // The part holds the pattern, its security bit programmed when asked.
    static void expect_cells(const sim::DravoPart& part, unsigned seed, bool secured)
    {
        const DEVDB_DRAVO* d = devdb_find_dravo(part.config().device);
        for (unsigned c = 0; c < d->columns; ++c)
            for (unsigned i = 0; i < 16; ++i) {
                uint32_t expected = pattern(c, i, seed);
                if (secured && d->sbi_bit && c == d->sbi_column && i == d->sbi_word)
                    expected &= ~d->sbi_bit;
                ASSERT_EQ(part.column_word(c, i), expected) << c << ":" << i;
                ASSERT_EQ(part.weak(c, 5 * i), 0u);
            }
    }

    std::string folder, old_tmpdir;
    bool had_tmpdir = false;
};

// The chain's Kex file leaves both parts as a socket run would: erased,
// programmed, verified, the DRAVO part secured; the FPGA stays in BYPASS.
TEST_F(DravoChain, TheGeneratedFileProgramsEveryPartOfTheChain)
{
    add_part("vr1k05", 0);
    auto dravo = add_dravo("DRAVO64", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE);
    auto sevrin = add_dravo("SEVRIN64", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    connect();
    dravo->set_column_word(5, 5, 0);
    give_pattern(chain[1], 1);
    give_pattern(chain[2], 2);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    expect_cells(*dravo, 1, true);
    expect_cells(*sevrin, 2, false);
    // One erase and one pulse per column (and the security bit), each at
    // the part's own time.
    EXPECT_EQ(dravo->pulses().size(), 1u + 160u + 1u);
    for (const sim::DravoPart::PULSE& p : dravo->pulses())
        EXPECT_TRUE(p.took);
    EXPECT_TRUE(files().empty());
}

// The same chain's Kex file written by generate_kex_files and played as a
// programming file leaves the same cells.
TEST_F(DravoChain, AGeneratedKexFilePlaysLikeThePass)
{
    add_part("vr1k05", 0);
    auto dravo = add_dravo("DRAVO64", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE);
    auto sevrin = add_dravo("SEVRIN64", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    connect();
    give_pattern(chain[1], 5);
    give_pattern(chain[2], 6);
    const std::string path = folder + "/chain.kbc";
    ASSERT_TRUE(programmer.generate_kex_files(&chain, FIO_PATH(path)));
    PGM_CHAIN_ELEMENT played;
    played.set_file_path(FIO_PATH(path));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&played, true, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                        false, false));
    played.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE);
    std::vector<PGM_CHAIN_ELEMENT*> kex_chain{&played};
    unsigned result = 0;
    ASSERT_TRUE(programmer.engage(PGM_MODE_JTAG, &kex_chain, false, &result))
        << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    expect_cells(*dravo, 5, true);
    expect_cells(*sevrin, 6, false);
}

// A part on the chain takes the data of its programming file: the cells
// hold the file's words, every pulse at the part's own time.
TEST_F(DravoChain, TheProgrammingFilesDataReachesTheCells)
{
    add_part("vr1k05", 0);
    auto dravo = add_dravo("DRAVO64", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    connect();
    const SOCKET_LAYOUT file = give_file(chain[1], 6);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    unsigned programmed = 0;
    for (size_t c = 0; c < file.columns.size(); ++c)
        for (unsigned i = 0; i < 16; ++i) {
            ASSERT_EQ(dravo->column_word(unsigned(c), i), file.columns[c].expected[i]) << c << ":" << i;
            ASSERT_EQ(dravo->weak(unsigned(c), 5 * i), 0u);
            programmed += dravo->column_word(unsigned(c), i) != 0x3FF;
        }
    EXPECT_GT(programmed, 0u);
    EXPECT_EQ(dravo->pulses().size(), 1u + file.columns.size());
    for (const sim::DravoPart::PULSE& p : dravo->pulses())
        EXPECT_TRUE(p.took);
}

// A file whose image is not the part's size is refused before anything is
// played: no pulse, no temporary file.
TEST_F(DravoChain, AFileOfAnotherSizeIsRefused)
{
    add_part("vr1k05", 0);
    auto dravo = add_dravo("DRAVO64", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    connect();
    give_file(chain[1], 6, 8);
    EXPECT_FALSE(engage());
    const std::vector<std::string> refused = texts_with_id(PGMIO_MSG_KEX_BAD_CHAIN);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("position 2 does not fit its columns"), std::string::npos) << refused[0];
    EXPECT_TRUE(dravo->pulses().empty());
    EXPECT_TRUE(files().empty());
}

TEST_F(DravoChain, AVerifyFailureOnTheChainIsReported)
{
    add_part("vr1k05", 0);
    add_dravo("DRAVO22", PGM_OP_VERIFY);
    connect();
    give_pattern(chain[1], 3);
    EXPECT_FALSE(engage());
    EXPECT_FALSE(texts_with_id(209000).empty());  // KEX_DEVICE_VERIFY_ERROR
    EXPECT_TRUE(files().empty());
}

// A blank check alone runs in the first pass only; a mask of 0x06 gets the
// blank check of the second pass and no verify.
TEST_F(DravoChain, BlankChecksRunOnePassEach)
{
    add_part("vr1k05", 0);
    auto blank = add_dravo("DRAVO22", PGM_OP_BLANK_CHECK);
    auto both = add_dravo("SEVRIN20", PGM_OP_BLANK_CHECK | PGM_OP_VERIFY);
    connect();
    give_pattern(chain[2], 4);
    EXPECT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    // An erased part passes its blank check; a verify of the pattern would
    // have failed.
    both->set_column_word(0, 0, 0);
    sink.clear();
    EXPECT_FALSE(engage());
    EXPECT_FALSE(texts_with_id(209002).empty());  // KEX_DEVICE_BLANK_CHECK_ERROR
    EXPECT_TRUE(blank->pulses().empty());
    EXPECT_TRUE(files().empty());
}

TEST_F(DravoChain, AnExamineKeepsTheReadBackInTheElement)
{
    add_part("vr1k05", 0);
    auto part = add_dravo("DRAVO22", PGM_OP_EXAMINE);
    connect();
    part->set_column_word(2, 3, 0x155);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    const PGMIO_BITFIELD* kept = chain[1]->get_bitfield();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->get_name(), "Programmer");
    ASSERT_EQ(kept->get_n_bits(), 160u * 160u);
    // Word 3 of column 2: bits 2 x 160 + 30 to + 39.
    uint32_t w = 0;
    for (unsigned b = 0; b < 10; ++b)
        w |= uint32_t((kept->get_base_address()[(320 + 30 + b) / 8] >> ((320 + 30 + b) % 8)) & 1) << b;
    EXPECT_EQ(w, 0x155u);
}

// A checksum request plays READ_CHECKSUM: the player sums each asking
// part's words as read back and prints the sum, posted plain. The FPGA's
// part of the chain asks for nothing and prints nothing.
TEST_F(DravoChain, AChecksumIsTheSumOfThePartsCellsPostedPlain)
{
    add_part("vr1k05", 0);
    auto dravo = add_dravo("DRAVO22", PGM_OP_CHECKSUM);
    auto sevrin = add_dravo("SEVRIN20", PGM_OP_CHECKSUM);
    connect();
    dravo->set_column_word(0, 0, 0x155);
    dravo->set_column_word(7, 15, 0);
    sevrin->set_column_word(3, 2, 0x2AA);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));

    auto expected = [&](const sim::DravoPart& part, size_t position) {
        uint32_t sum = 0;
        for (size_t c = 0; c < chain[position]->get_socket_layout()->columns.size(); ++c)
            for (unsigned i = 0; i < 16; ++i)
                sum += part.isp_read(int(c), i);
        char text[96];
        std::snprintf(text, sizeof text, "Checksum of %s at position %zu: 0x%08X",
                      chain[position]->get_device()->get_name().c_str(), position + 1, sum);
        return std::string(text);
    };
    const std::vector<std::string> printed = texts_with_id(209006);  // BCX_DUMMY_MESSAGE
    EXPECT_EQ(printed, (std::vector<std::string>{expected(*dravo, 1), expected(*sevrin, 2)}));
    EXPECT_TRUE(texts_with_id(209005).empty());  // BCX_MESSAGE, the prefixed form
    EXPECT_TRUE(dravo->pulses().empty());
    EXPECT_TRUE(files().empty());
}

TEST_F(DravoChain, TwoExaminesEndBeforeAnyFileIsWritten)
{
    add_part("vr1k05", 0);
    auto first = add_dravo("DRAVO22", PGM_OP_EXAMINE);
    add_dravo("SEVRIN20", PGM_OP_EXAMINE);
    connect();
    EXPECT_FALSE(engage());
    EXPECT_EQ(texts_with_id(ID_MUTLIPLE_EXAMINE).size(), 1u);
    EXPECT_EQ(chain[1]->get_bitfield(), nullptr);
    EXPECT_TRUE(files().empty());
}

// The blank-check pass comes first and its failure ends the run: the
// writer refuses the blank-check part's layout, the other pass never runs,
// and no temporary file is left.
TEST_F(DravoChain, TheBlankCheckPassRunsFirstAndNoFileOutlivesAWriterFailure)
{
    add_part("vr1k05", 0);
    add_dravo("DRAVO22", PGM_OP_BLANK_CHECK);
    auto other = add_dravo("SEVRIN20", PGM_OP_PROGRAM);
    connect();
    chain[1]->get_socket_layout()->columns[0].resize(8, true);
    EXPECT_FALSE(engage());
    const std::vector<std::string> refused = texts_with_id(PGMIO_MSG_KEX_BAD_CHAIN);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("position 2"), std::string::npos) << refused[0];
    EXPECT_TRUE(other->pulses().empty());
    EXPECT_TRUE(files().empty());
}

// The examine read-back the player exports is kept as the element's
// "Programmer" data.
TEST(DravoExamine, TheReadBackBecomesTheElementsProgrammerData)
{
    PGM_CHAIN_ELEMENT element;
    const unsigned char data[] = {0xF0, 0x5A, 0x01};
    PGME_DRAVO_ALGORITHM::pgme_dravo_callback("EXAMINE", data, 4, 12, &element);
    const PGMIO_BITFIELD* kept = element.get_bitfield();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->get_name(), "Programmer");
    ASSERT_EQ(kept->get_n_bits(), 12u);
    // Bits 4-15 of the export: 0xF, then 0x5A.
    EXPECT_EQ(kept->get_base_address()[0], 0xAF);
    EXPECT_EQ(kept->get_base_address()[1] & 0x0F, 0x05);
    PGME_DRAVO_ALGORITHM::pgme_dravo_callback("EXAMINE", nullptr, 0, 12, &element);
    EXPECT_EQ(element.get_bitfield(), kept);
}

// --- The same chain described by a bench file: the reader gives each
// DRAVO or SEVRIN part its cells behind the ISP port.

class DravoBenchFile : public DravoChain {
protected:
    // The bench of `text` in place of the fixture's, with a host element
    // for each part it names.
    void use_bench_file(const std::string& text, std::initializer_list<std::pair<const char*, unsigned>> parts)
    {
        std::string error;
        bench = sim::Bench::parse(
            text, [](const std::string& part, sim::DeviceDesc& d) { return tapx_sim_part_desc(part, d); }, &error);
        ASSERT_NE(bench, nullptr) << error;
        cable = &bench->cable(0);
        for (const auto& p : parts)
            add_element(p.first, p.second);
        connect();
    }

    sim::DravoPart& cells(size_t position)
    {
        sim::DravoIsp* isp = cable->tap(position).model<sim::DravoIsp>();
        EXPECT_NE(isp, nullptr) << position;
        return isp->part();
    }
};

const char* const kDravoBench = "cable \"Engine Cable [SIM-1]\"\n"
                                "param JtagClock 24000000\n"
                                "device part=vr1k05\n"
                                "device part=DRAVO64\n"
                                "device part=SEVRIN64\n";

TEST_F(DravoBenchFile, APartOfTheFileIsProgrammedAndHoldsItsData)
{
    use_bench_file(kDravoBench, {{"vr1k05", 0},
                                 {"DRAVO64", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE},
                                 {"SEVRIN64", PGM_OP_PROGRAM | PGM_OP_VERIFY}});
    EXPECT_EQ(cable->tap(0).model<sim::DravoIsp>(), nullptr);
    give_pattern(chain[1], 7);
    give_pattern(chain[2], 8);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    expect_cells(cells(1), 7, true);
    expect_cells(cells(2), 8, false);
}

// A checksum of an erased part sums its all-ones words, not zeros: the
// file's part answers the ISP reads.
TEST_F(DravoBenchFile, AChecksumReadsTheErasedCells)
{
    use_bench_file(kDravoBench, {{"vr1k05", 0}, {"DRAVO64", PGM_OP_CHECKSUM}, {"SEVRIN64", 0}});
    ASSERT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    const size_t columns = chain[1]->get_socket_layout()->columns.size();
    char text[96];
    std::snprintf(text, sizeof text, "Checksum of DRAVO64 at position 2: 0x%08X", unsigned(columns * 16 * 0x3FF));
    EXPECT_EQ(texts_with_id(209006), std::vector<std::string>{text});  // BCX_DUMMY_MESSAGE
}

// The slow knob: the run's program pulses fall short, its bits stay weak
// and the margin read of the verify fails the run with an Error.
TEST_F(DravoBenchFile, SlowCellsFromTheFileFailTheVerify)
{
    use_bench_file(std::string(kDravoBench) + "dravo slow=2\n",
                   {{"vr1k05", 0}, {"DRAVO64", 0}, {"SEVRIN64", PGM_OP_PROGRAM | PGM_OP_VERIFY}});
    give_pattern(chain[2], 9);
    EXPECT_FALSE(engage());
    EXPECT_FALSE(texts_of(MSG_RECORD::ERROR).empty());
    EXPECT_FALSE(texts_with_id(209000).empty());  // KEX_DEVICE_VERIFY_ERROR
    bool weak = false;
    for (unsigned c = 0; c < 160 && !weak; ++c)
        weak = cells(2).weak(c, 0) != 0;
    EXPECT_TRUE(weak);
}

} // namespace
