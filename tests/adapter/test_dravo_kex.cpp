// DRAVO and SEVRIN parts on a JTAG chain: the two passes of the generated
// Kex file, the examine rule, the temporary file's life and the examine
// read-back's home.
#include "engine_bench.h"

#include "pgme_dravo_algorithm.h"
#include "pgmio_msgs.h"

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>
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

    // An FPGA, a DRAVO and a SEVRIN part on the chain.
    void build(unsigned dravo_ops, unsigned sevrin_ops)
    {
        add_part("vr1k05", 0);
        add_part("DRAVO22", dravo_ops);
        add_part("SEVRIN20", sevrin_ops);
        connect();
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

    std::string folder, old_tmpdir;
    bool had_tmpdir = false;
};

TEST_F(DravoChain, TwoExaminesEndBeforeAnyFileIsWritten)
{
    build(PGM_OP_EXAMINE, PGM_OP_EXAMINE);
    EXPECT_FALSE(engage());
    EXPECT_EQ(texts_with_id(ID_MUTLIPLE_EXAMINE).size(), 1u);
    EXPECT_TRUE(texts_with_id(PGMIO_MSG_KEX_UNSUPPORTED_OPERATION).empty());
    EXPECT_TRUE(files().empty());
}

// The blank-check pass comes first and its failure ends the run: the
// writer refuses the blank-check element, the other pass never writes.
TEST_F(DravoChain, TheBlankCheckPassRunsFirstAndNoFileOutlivesAWriterFailure)
{
    build(PGM_OP_BLANK_CHECK, PGM_OP_PROGRAM);
    EXPECT_FALSE(engage());
    const std::vector<std::string> refused = texts_with_id(PGMIO_MSG_KEX_UNSUPPORTED_OPERATION);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("DRAVO22"), std::string::npos) << refused[0];
    EXPECT_TRUE(files().empty());
}

TEST_F(DravoChain, OnlyTheOtherPassRunsWithoutABlankCheckAlone)
{
    build(PGM_OP_BLANK_CHECK | PGM_OP_VERIFY, 0);
    EXPECT_FALSE(engage());
    const std::vector<std::string> refused = texts_with_id(PGMIO_MSG_KEX_UNSUPPORTED_OPERATION);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("0x6"), std::string::npos) << refused[0];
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

} // namespace
