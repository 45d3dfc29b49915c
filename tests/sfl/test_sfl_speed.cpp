// Speed-mode programming and erase through loaders of node versions 2 and
// 3: page frames, the sector and whole-chip forms, word-programmed flashes,
// the block-protect check and the waits, as the flashes and loaders see
// them.
#include "sfl_bench.h"

#include "sim_tap.h"
#include "sup_gen.h"

#include <cstring>

namespace {

using namespace sfltest;

// --- Speed-mode programming and erase -------------------------------------------------

// Speed-mode loaders program one page frame per device and data scan and
// erase sector by sector, only where the image holds data.
class SflSpeedProgram : public SflFlowBench {
protected:
    typedef std::vector<std::pair<size_t, size_t>> REGIONS; // offset, bytes

    // The element's image: a pattern over each region, blank elsewhere.
    std::vector<unsigned char> set_regions(PGM_CHAIN_ELEMENT& e, const REGIONS& regions, unsigned seed = 5)
    {
        const unsigned bytes = e.get_bitfield()->get_sec_n_bytes(0);
        std::vector<unsigned char> img(bytes, 0xFF);
        for (const auto& r : regions) {
            const std::vector<uint8_t> pattern = sim::example_bitstream(r.second, seed++);
            std::copy(pattern.begin(), pattern.end(), img.begin() + r.first);
        }
        e.get_bitfield()->set_sec_data(0, img.data(), bytes * 8);
        return img;
    }

    // Flash bytes (over the cascade) that differ from the image reversed.
    static size_t wrong_bytes(sim::SflLoaderNode& node, const std::vector<unsigned char>& img)
    {
        unsigned char reverse[256];
        for (unsigned b = 0; b < 256; ++b)
            reverse[b] = reversed((unsigned char)b);
        size_t wrong = 0, at = 0;
        for (size_t cs = 0; cs < node.flash_count(); ++cs) {
            const std::vector<uint8_t>& flash = node.flash(cs).memory();
            for (size_t a = 0; a < flash.size() && at + a < img.size(); ++a)
                wrong += flash[a] != reverse[img[at + a]];
            at += flash.size();
        }
        return wrong;
    }

    static unsigned writes(sim::SflLoaderNode& node, uint8_t opcode)
    {
        unsigned n = 0;
        for (size_t cs = 0; cs < node.flash_count(); ++cs)
            n += node.flash(cs).writes(opcode);
        return n;
    }

    bool debug_seen(const std::string& text) const
    {
        for (const MSG_RECORD& r : sink.records())
            if (r.kind == MSG_RECORD::DEBUG && r.text == text)
                return true;
        return false;
    }

    std::vector<uint64_t> run_addresses(const sim::SflLoaderNode& node) const
    {
        std::vector<uint64_t> out;
        for (const auto& run : node.page_runs())
            out.push_back(run.address);
        return out;
    }
};

struct SpeedFlowCase {
    const char* name;
    unsigned version;
    std::vector<const char*> flashes;
    const char* image;
    std::vector<std::pair<size_t, size_t>> regions;
    bool crc_verify;
};

class SflSpeedFlows : public SflSpeedProgram, public ::testing::WithParamInterface<SpeedFlowCase> {};

// Erase, program and verify through engage: the flash holds every image
// byte bit-reversed, only pages with data were programmed, only sectors
// with data were erased, progress reaches 100.
TEST_P(SflSpeedFlows, EngageLeavesTheImageInTheFlash)
{
    const SpeedFlowCase& c = GetParam();
    if (c.crc_verify)
        cfg_set_user_ini_int_value(97, 0x100, false);
    auto node = add_loader(c.version, c.flashes, c.image, 0x83);
    if (c.flashes.size() > 1) {
        node->set_reported_flash_count(int(c.flashes.size()));
        chain.back()->set_asc_flash_count(unsigned(c.flashes.size()));
    }
    const std::vector<unsigned char> img = set_regions(*chain.back(), c.regions);
    // Stale bytes: one in a sector with data (erased), one in a sector
    // without (left alone).
    const size_t flash_bytes = node->flash(0).memory().size();
    const size_t erased = (c.regions[0].first & ~size_t(0xFFFF)) + 0x2000;
    node->flash(erased / flash_bytes).memory()[erased % flash_bytes] = 0x00;
    const size_t kept = (c.regions[0].first & ~size_t(0xFFFF)) + 0x40000 + 0x10;
    node->flash(kept / flash_bytes).memory()[kept % flash_bytes] = 0x00;
    std::vector<unsigned char> expected = img;
    expected[kept] = reversed(0x00);

    ASSERT_TRUE(engage());
    EXPECT_EQ(wrong_bytes(*node, expected), 0u);
    size_t pages = 0, sectors = 0;
    for (size_t a = 0; a < img.size(); a += 256)
        pages += !std::all_of(img.begin() + a, img.begin() + a + 256, [](unsigned char b) { return b == 0xFF; });
    for (size_t a = 0; a < img.size(); a += 0x10000)
        sectors += !std::all_of(img.begin() + a, img.begin() + a + 0x10000, [](unsigned char b) { return b == 0xFF; });
    EXPECT_EQ(writes(*node, 0x02), pages) << "blank pages are never programmed";
    EXPECT_EQ(writes(*node, 0xD8), sectors);
    EXPECT_EQ(writes(*node, 0xC7), 0u);
    EXPECT_EQ(g_last_percent, 100u);
    EXPECT_EQ(node->protocol_errors(), 0u);
    EXPECT_EQ(node->empty_page_frames(), 1u) << "one closing all-zero scan";
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{});
    cfg_set_user_ini_int_value(97, 0, false);
}

INSTANTIATE_TEST_SUITE_P(
    Sfl, SflSpeedFlows,
    ::testing::Values(SpeedFlowCase{"Version2", 2, {"LORIXS4"}, nullptr, {{0, 0x1000}, {0x10100, 0x200}}, false},
                      SpeedFlowCase{"Version3", 3, {"LORIXS4"}, nullptr, {{0, 0x1000}, {0x10100, 0x200}}, false},
                      // Data above 16 MB needs the 4-byte address.
                      SpeedFlowCase{"FourByte", 3, {"LORIXQ256"}, nullptr, {{0, 0x800}, {0x1000000, 0x100}}, true},
                      // Across the two flashes of a cascade.
                      SpeedFlowCase{"Cascade", 3, {"LORIXQ256", "LORIXQ256"}, "LORIXQ512", {{0x1FFFE00, 0x400}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Whole-chip form, images of 2 MB and 1 MB: at 1 MB the smaller device gets
// the empty frame, the bridge is reset, and the page at 1 MB goes again to
// the larger device alone; the last page is shifted twice.
TEST_F(SflSpeedProgram, WholeChipFormChangesPageWhereTheSmallerImageEnds)
{
    cfg_set_value("perform_enhanced_asc_bulk_erase", "on");
    cfg_set_value("pgm_debug_level", "2");
    const size_t mb = 0x100000;
    auto big = add_loader(2, {"LORIXS16"}, nullptr, 0x01);
    auto small = add_loader(2, {"LORIXS8H"}, nullptr, 0x01);
    const std::vector<unsigned char> big_img = set_regions(*chain[0], {{mb - 256, 0x300}});
    const std::vector<unsigned char> small_img = set_regions(*chain[1], {{mb - 256, 256}}, 11);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->program(ALL), 2u);
    sfl->end();
    EXPECT_EQ(run_addresses(*small), (std::vector<uint64_t>{mb - 256}));
    EXPECT_EQ(run_addresses(*big), (std::vector<uint64_t>{mb - 256, mb, mb + 256}));
    EXPECT_EQ(small->empty_page_frames(), 1u);
    EXPECT_EQ(big->dropped_frames(), 2u) << "the page held at the change and the repeated last page";
    EXPECT_TRUE(debug_seen("Changing Page at page 4096"));
    EXPECT_EQ(wrong_bytes(*big, big_img), 0u);
    EXPECT_EQ(wrong_bytes(*small, small_img), 0u);
    EXPECT_EQ(big->protocol_errors() + small->protocol_errors(), 0u);
    EXPECT_TRUE(internal_errors().empty());
    cfg_set_value("perform_enhanced_asc_bulk_erase", "off");
}

// Sector form over a cascade: the page at the second flash's start runs
// under chip select 1, every frame with its in-flash address.
TEST_F(SflSpeedProgram, SectorFormSelectsTheFlashOfEachPage)
{
    auto node = add_loader(3, {"LORIXQ256", "LORIXQ256"}, "LORIXQ512", 0x01);
    node->set_reported_flash_count(2);
    chain.back()->set_asc_flash_count(2);
    const size_t flash = node->flash(0).memory().size();
    const std::vector<unsigned char> img = set_regions(*chain.back(), {{flash - 256, 512}});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->program(ALL), 1u);
    sfl->end();
    ASSERT_EQ(node->page_runs().size(), 2u);
    EXPECT_EQ(node->page_runs()[0].address, flash - 256);
    EXPECT_EQ(node->page_runs()[0].chip_select, 0x01u);
    EXPECT_EQ(node->page_runs()[1].address, 0u);
    EXPECT_EQ(node->page_runs()[1].chip_select, 0x02u);
    EXPECT_EQ(wrong_bytes(*node, img), 0u);
    EXPECT_EQ(node->empty_page_frames(), 1u);
    EXPECT_EQ(node->dropped_frames(), 0u);
    EXPECT_EQ(node->protocol_errors(), 0u);
}

// Factory option only, from the INI switch or the user-INI bit: only the
// first sector is erased and programmed.
TEST_F(SflSpeedProgram, FactoryOptionOnlyKeepsToTheFirstSector)
{
    for (bool by_user_ini : {false, true}) {
        SCOPED_TRACE(by_user_ini);
        fresh_bench();
        if (by_user_ini)
            cfg_set_user_ini_int_value(97, 0x80, false);
        else
            cfg_set_value("PGME_SFL_FACTORY_OPTION_ONLY", "on");
        auto node = add_loader(2, {"LORIXS4"}, nullptr, 0x81);
        std::fill(node->flash(0).memory().begin(), node->flash(0).memory().end(), 0x00);
        const std::vector<unsigned char> img = set_regions(*chain.back(), {{0, 0x200}, {0x10000, 0x200}});
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_TRUE(sfl->erase(ALL));
        EXPECT_EQ(sfl->program(ALL), 1u);
        sfl->end();
        EXPECT_EQ(node->flash(0).writes(0xD8), 1u);
        EXPECT_EQ(run_addresses(*node), (std::vector<uint64_t>{0, 256}));
        EXPECT_EQ(node->flash(0).memory()[0x100], reversed(img[0x100]));
        EXPECT_EQ(node->flash(0).memory()[0x10000], 0x00) << "the second sector is neither erased nor programmed";
        cfg_set_user_ini_int_value(97, 0, false);
        cfg_set_value("PGME_SFL_FACTORY_OPTION_ONLY", "off");
    }
}

// A flash programmed by auto-address-increment words: one region is one
// run of words; two regions make one run over the whole image.
TEST_F(SflSpeedProgram, WordProgrammedFlashesTakeOneRun)
{
    struct Case {
        const char* name;
        REGIONS regions;
        unsigned words;
    };
    const unsigned image_words = 0x80000 / 2;
    for (const Case& c : {Case{"OneRegion", {{0x200, 0x200}}, 0x200 / 2},
                          Case{"TwoRegions", {{0, 0x100}, {0x500, 0x100}}, image_words}}) {
        SCOPED_TRACE(c.name);
        fresh_bench();
        auto node = add_loader(2, {"SESTRA4"}, nullptr, 0x01);
        const std::vector<unsigned char> img = set_regions(*chain.back(), c.regions);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(sfl->program(ALL), 1u);
        sfl->end();
        EXPECT_EQ(wrong_bytes(*node, img), 0u);
        // The first word carries the address; the others run one scan late.
        EXPECT_EQ(node->word_runs(), c.words - 1);
        EXPECT_EQ(node->flash(0).writes(0xAD), 1u) << "one sequence, ended by write disable";
        EXPECT_TRUE(node->page_runs().empty());
        EXPECT_EQ(node->empty_page_frames(), 0u) << "no page loop";
        EXPECT_EQ(node->protocol_errors(), 0u);
    }
}

// The block-protect check before a speed-mode erase, by the flash's
// protection division (LORIXS4 0: any level protects all; LORIXS32 4;
// LORIXS64 0xFF: unknown) and, on LORIXS32B, its bottom flag (status bit
// 5), which counts the protected sectors from address 0.
TEST_F(SflSpeedProgram, ProtectedSectorsAreCheckedBeforeTheErase)
{
    cfg_set_value("pgm_debug_level", "2");
    struct Case {
        const char* name;
        const char* flash;
        uint8_t status;
        size_t data_at;
        bool erases;
        const char* debug;
    };
    const size_t sector = 0x10000;
    const Case cases[] = {
        {"AllProtected", "LORIXS4", 0x04, 0, false, "Device 1 is all protected"},
        // Level 2 of 4 on 64 sectors: sectors 48 to 63.
        {"BelowTheProtectedRange", "LORIXS32", 0x08, 47 * sector, true, nullptr},
        {"InTheProtectedRange", "LORIXS32", 0x08, 48 * sector, false, nullptr},
        {"UnknownPattern", "LORIXS64", 0x04, 0, true, "Device 1 is protected in a unknown manner -- unprotect all!"},
        // Level 2 of 4 from the bottom: sectors 0 to 15.
        {"InTheBottomRange", "LORIXS32B", 0x28, 15 * sector, false, nullptr},
        {"AboveTheBottomRange", "LORIXS32B", 0x28, 16 * sector, true, nullptr},
        {"TopRangeOfABottomPart", "LORIXS32B", 0x08, 48 * sector, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_bench();
        sink.clear();
        auto node = add_loader(2, {c.flash}, nullptr, 0x81);
        set_regions(*chain.back(), {{c.data_at, 0x100}});
        node->flash(0).set_status_bits(c.status);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(sfl->erase(ALL), c.erases);
        sfl->end();
        EXPECT_EQ(count_id(209077), c.erases ? 0u : 1u);
        EXPECT_EQ(node->flash(0).writes(0xD8), c.erases ? 1u : 0u);
        if (c.debug) {
            EXPECT_TRUE(debug_seen(c.debug));
        }
        EXPECT_TRUE(internal_errors().empty());
    }
}

// Polled pages, a flash that stays busy, and a stop request: the busy
// flash and the stop fail the program and release the chain lock.
TEST_F(SflSpeedProgram, PolledPagesBusyFlashesAndStopRequests)
{
    struct Case {
        const char* name;
        bool whole_chip;
        bool busy;
        bool stop;
    };
    for (const Case& c : {Case{"SectorFormPolled", false, false, false}, Case{"WholeChipPolled", true, false, false},
                          Case{"SectorFormBusy", false, true, false}, Case{"WholeChipBusy", true, true, false},
                          Case{"SectorFormStop", false, false, true}, Case{"WholeChipStop", true, false, true}}) {
        SCOPED_TRACE(c.name);
        fresh_bench();
        cfg_set_value("PGM_ENHANCED_SFL_POLL_STATUS", "on");
        cfg_set_value("perform_enhanced_asc_bulk_erase", c.whole_chip ? "on" : "off");
        auto node = add_loader(2, {"LORIXS4"}, nullptr, 0x01);
        const std::vector<unsigned char> img = set_regions(*chain.back(), {{0, 0x400}});
        start();
        ASSERT_TRUE(sfl->init(ALL));
        node->flash(0).set_busy_forever(c.busy);
        programmer.set_user_stop(c.stop);
        const bool fails = c.busy || c.stop;
        EXPECT_EQ(sfl->program(ALL), fails ? 0u : 1u);
        programmer.set_user_stop(false);
        if (!fails) {
            EXPECT_EQ(wrong_bytes(*node, img), 0u);
            EXPECT_EQ(node->page_runs().size(), 4u);
        }
        const unsigned char bypass[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(tapx_access_ir(sfl->get_open_ids()[0], 10, bypass, nullptr, 0) == TAPX_ERR_NOT_LOCKED, fails)
            << "a failure releases the chain lock";
        sfl->end();
        node->flash(0).set_busy_forever(false);
        EXPECT_EQ(node->protocol_errors(), 0u);
    }
    cfg_set_value("PGM_ENHANCED_SFL_POLL_STATUS", "off");
    cfg_set_value("perform_enhanced_asc_bulk_erase", "off");
}

// User INI 84 unprotects the flash instead of checking it; the static-wait
// switch waits the part's sector-erase time (2 s) after each sector instead
// of polling. Sectors without data are left alone.
TEST_F(SflSpeedProgram, EraseUnprotectsAndWaitsAsSet)
{
    cfg_set_value("pgm_debug_level", "2");
    cfg_set_user_ini_int_value(84, 1, false);
    for (bool static_wait : {false, true}) {
        SCOPED_TRACE(static_wait);
        fresh_bench();
        sink.clear();
        cfg_set_value("PGM_ENHANCED_SFL_SECTOR_ERASE_STATIC_WAIT", static_wait ? "on" : "off");
        auto node = add_loader(2, {"LORIXS4"}, nullptr, 0x81);
        node->flash(0).set_status_bits(0x1C);
        std::vector<uint8_t>& flash = node->flash(0).memory();
        std::fill(flash.begin(), flash.end(), 0x00);
        set_regions(*chain.back(), {{0x10000, 0x100}, {0x30000, 0x100}});
        start();
        ASSERT_TRUE(sfl->init(ALL));
        const uint64_t t0 = gen_clock_now_us();
        EXPECT_TRUE(sfl->erase(ALL));
        sfl->end();
        const uint64_t elapsed = gen_clock_now_us() - t0;
        EXPECT_EQ(node->flash(0).writes(0x01), 1u) << "the unprotect";
        EXPECT_EQ(node->flash(0).writes(0xD8), 2u);
        EXPECT_EQ(flash[0x10000], 0xFF);
        EXPECT_EQ(flash[0x3FFFF], 0xFF);
        EXPECT_EQ(flash[0x20000], 0x00);
        EXPECT_EQ(debug_seen("Static Wait after sector erase"), static_wait);
        if (static_wait)
            EXPECT_GE(elapsed, 2u * 2000000u);
        else
            EXPECT_LT(elapsed, 2000000u) << "polled: the simulated erase takes 5 ms";
        EXPECT_EQ(count_id(209077), 0u);
    }
    cfg_set_user_ini_int_value(84, 0, false);
    cfg_set_value("PGM_ENHANCED_SFL_SECTOR_ERASE_STATIC_WAIT", "off");
}

} // namespace
