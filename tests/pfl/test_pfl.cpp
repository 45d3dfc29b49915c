// The parallel flash loader's bridge, flash identification and naming, end to
// end on simulated loaders and CFI flash chips: what the loader and the
// flashes saw, the records init filled, the names and messages.
#include "pfl_bench.h"

#include "sup_ini.h"
#include "tapx_client.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace pfltest {
namespace {

constexpr unsigned ID_CANT_RECOGNIZE = 18591;
constexpr unsigned ID_BCX_DUMMY = 209006;
constexpr unsigned ID_OPERATION_SUCCEEDED = 209011;
constexpr unsigned ID_DISPLAY_SIID = 209018;
constexpr unsigned ID_DEVICE_SIID_ERROR = 209025;
constexpr unsigned ID_SFL_NOT_FOUND = 209062;
constexpr unsigned ID_FLASH_ACCESS_TIME_OUT = 209064;

class PflLoader : public PflBench {
protected:
    // The algorithm over the connected bench, as the engine builds it.
    std::unique_ptr<PGME_PFL_ALGORITHM> algorithm()
    {
        if (!shifter)
            connect();
        TAPX_HARDWARE hw;
        EXPECT_EQ(tapx_find_hardware(cable->persistent_id(), &hw, 0), 0u);
        return std::make_unique<PGME_PFL_ALGORITHM>(&programmer, shifter.get(), hw.chain, cable->persistent_id(),
                                                    false);
    }

    std::string cfi_name(unsigned index = 0)
    {
        if (!shifter)
            connect();
        return programmer.get_cfi_name(chain, index);
    }
};

// --- Naming: one table of query tables and what init makes of them.

struct NAMING_CASE {
    const char* name;
    PflLoaderNode::Bus bus;
    std::function<void(CfiParams&)> chip;
    bool pair; // two chips side by side
    const char* ini; // an INI switch turned on, or null
    std::string expected;
    const char* record;
    unsigned command_set;
    unsigned width;
    unsigned mode;
    unsigned buffer;
    // CANT_RECOGNIZE_FLASH_DEVICE is posted (an identified flash without a
    // match, quiet or not).
    bool unrecognized = false;
};

void none(CfiParams&) {}

const NAMING_CASE NAMING_CASES[] = {
    {"Tavio16BitMatched", PflLoaderNode::BUS_16, [](CfiParams& p) { p = tavio64(); }, false, nullptr, "CFI_64Mb",
     "TVF64P30B", 1, 16, 2, 64},
    {"AmdExtendedIds", PflLoaderNode::BUS_16, [](CfiParams& p) { p = amd(24); }, false, nullptr, "CFI_128Mb",
     "AMX128S", 2, 16, 2, 64},
    {"AmdByteMode", PflLoaderNode::BUS_8, [](CfiParams& p) { p = amd(24, 0x2221, CfiParams::X8); }, false, nullptr,
     "CFI_128Mb", "AMX128S", 2, 8, 2, 64},
    // An x8-only chip answers one-byte ids, which no part lists.
    {"EightBitOnlySpreadsItsAnswer", PflLoaderNode::BUS_8,
     [](CfiParams& p) {
         p = tavio64();
         p.organisation = CfiParams::X8_ONLY;
         p.interface_code = 0;
     },
     false, "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "CFI_64Mb", "unknown", 1, 8, 1, 64},
    {"AmdOneGigabitBufferHalved", PflLoaderNode::BUS_16, [](CfiParams& p) { p = amd(27, 0x2228); }, false, nullptr,
     "CFI_1Gb", "AMX01GS", 2, 16, 2, 32},
    {"TwoGigabit", PflLoaderNode::BUS_16, [](CfiParams& p) { p = amd(28, 0x2248); }, false, nullptr, "CFI_2Gb",
     "AMX02GS", 2, 16, 2, 64},
    {"PairOf512Mbit", PflLoaderNode::BUS_2X16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x8962;
         p.size_exponent = 26;
         p.buffer_exponent = 9;
     },
     true, nullptr, "2*CFI_512Mb", "TVF512G18", 1, 32, 2, 1024},
    {"UnknownOneMbitWithMismatchAllowed", PflLoaderNode::BUS_16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x1234;
         p.size_exponent = 17;
         p.buffer_exponent = 0;
         p.regions = {{2, 64 * 1024}};
     },
     false, "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "CFI_1Mb", "unknown", 1, 16, 1, 0},
    {"UnknownWithoutMismatchAllowed", PflLoaderNode::BUS_16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x1234;
     },
     false, nullptr, "", "unknown", 1, 16, 1, 64, true},
    {"PairOf4GbitIsCapped", PflLoaderNode::BUS_2X16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x8966;
         p.size_exponent = 29;
         p.regions = {{4096, 128 * 1024}};
     },
     true, nullptr, "2*CFI_2Gb", "TVF04GP", 1, 32, 2, 128},
    // An unmatched pair is no longer a pair: as one 32-bit flash it has no
    // command set.
    {"UnmatchedPairIsNotNamed", PflLoaderNode::BUS_2X16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x8965;
     },
     true, "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "", "unknown", 0, 32, 0, 0},
    {"NoQueryAnswer", PflLoaderNode::BUS_16, [](CfiParams& p) { p = tavio64(); }, false, "raw-garbage", "", "unknown",
     0, 8, 0, 0},
    {"ExtendedQueryMissing", PflLoaderNode::BUS_16, [](CfiParams& p) { p = tavio64(); }, false, "no-pri", "",
     "unknown", 1, 16, 0, 64},
};

class PflNaming : public PflLoader, public ::testing::WithParamInterface<NAMING_CASE> {};

TEST_P(PflNaming, NamesTheFlashFromItsQueryTable)
{
    const NAMING_CASE& c = GetParam();
    auto node = add_loader(8, c.bus, 23);
    CfiParams p;
    c.chip(p);
    auto low = std::make_shared<CfiFlash>(p);
    std::shared_ptr<CfiFlash> high = c.pair ? std::make_shared<CfiFlash>(p) : nullptr;
    if (c.ini && std::string(c.ini) == "raw-garbage")
        low->set_raw_query(std::vector<uint8_t>(64, 0x5A));
    else if (c.ini && std::string(c.ini) == "no-pri") {
        std::vector<uint8_t> t = low->query_table();
        t[0x40] = 'X';
        low->set_raw_query(t);
    } else if (c.ini)
        cfg_set_value(c.ini, "on");
    node->add_flash(low, high);
    add_flash_child(0);

    cfg_set_value("pgm_debug_level", "2");
    EXPECT_EQ(cfi_name(), c.expected);
    if (getenv("PFL_DUMP"))
        for (auto& t : texts_of(MSG_RECORD::DEBUG))
            printf("%s\n", t.c_str());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    // Naming is quiet: nothing reaches the user.
    EXPECT_FALSE(posted(ID_DEVICE_SIID_ERROR));
    EXPECT_FALSE(posted(ID_BCX_DUMMY));
    // The naming leaves the loader left and the flash in read-array mode.
    EXPECT_EQ(node->leaves(), 1u);
    EXPECT_FALSE(node->requested());
    if (c.command_set != 0)
        EXPECT_TRUE(low->in_read_array());
    EXPECT_EQ(posted(ID_CANT_RECOGNIZE), c.unrecognized);
    if (c.expected.empty())
        EXPECT_FALSE(chain[0]->get_pfl_request_flag());

    // The record init filled, seen on an object of its own.
    auto pfl = algorithm();
    const std::string whole = "CFI_1Gb";
    chain[0]->setup_cfi_child_device(&whole, 1, false);
    pfl->init(0);
    ASSERT_EQ(pfl->flash_records().size(), 1u);
    const auto& r = pfl->flash_records()[0];
    EXPECT_STREQ(r.name, c.record);
    EXPECT_EQ(r.command_set, c.command_set);
    EXPECT_EQ(r.data_width, c.width);
    if (c.mode != 0) {
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.buffer_bytes, c.buffer);
    }
    EXPECT_EQ(pfl->dual_16bit(), c.pair && c.command_set != 0);
    (void)none;
    pfl->end(0);
}

INSTANTIATE_TEST_SUITE_P(Flashes, PflNaming, ::testing::ValuesIn(NAMING_CASES),
                         [](const ::testing::TestParamInfo<NAMING_CASE>& info) { return info.param.name; });

} // namespace
} // namespace pfltest
