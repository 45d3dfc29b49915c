// The serial-flash loader's erase, program, examine, blank check and verify
// through loaders of every generation, and the speed-mode read-back by page
// and by the loader's CRCs: what the flashes end up holding, what the loader
// was sent and what was posted.
#include "sfl_bench.h"

#include "sim_tap.h"

#include <cstring>

namespace {

using namespace sfltest;

// The loader's CRC-16: the catalogued check value, an erased page, a zero
// page, and image bytes that enter bit-reversed.
TEST(SflCrc, MatchesTheLoadersPolynomialAndBitOrder)
{
    const std::string check = "123456789";
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(reinterpret_cast<const unsigned char*>(check.data()), check.size(), false),
              0x31C3);
    const std::vector<unsigned char> zeros(256, 0x00), ones(256, 0xFF);
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(zeros.data(), zeros.size(), true), 0);
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(ones.data(), ones.size(), false), 0x1AC7);
    const unsigned char one = 0x01, flash_byte = 0x80;
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(&one, 1, true), PGME_SFL_ALGORITHM::crc16(&flash_byte, 1, false));
    EXPECT_NE(PGME_SFL_ALGORITHM::crc16(&one, 1, true), PGME_SFL_ALGORITHM::crc16(&one, 1, false));
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc_table[0x80], 0x9188);
    // Bit-reversed input agrees with the CRC of the bytes reversed first,
    // over lengths around the table's byte step.
    const std::vector<unsigned char> image = sim::example_bitstream(300, 7);
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(255), size_t(256), size_t(300)}) {
        std::vector<unsigned char> turned(image.begin(), image.begin() + long(n));
        for (unsigned char& b : turned)
            b = PGME_SFL_ALGORITHM::reverse_byte(b);
        EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(image.data(), n, true),
                  PGME_SFL_ALGORITHM::crc16(turned.data(), n, false))
            << n << " bytes";
    }
}

class SflFlows : public SflFlowBench, public ::testing::WithParamInterface<unsigned> {};

// Erase, program and verify through engage: the flash holds every image
// byte bit-reversed, blank pages were never programmed, progress reaches 100.
TEST_P(SflFlows, EraseProgramAndVerifyLeaveTheImageInTheFlash)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x83);
    set_image(*chain.back(), 0x1000);
    std::fill_n(node->flash(0).memory().begin() + 0x20000, 0x100, 0x00);
    ASSERT_TRUE(engage());
    const std::vector<uint8_t>& flash = node->flash(0).memory();
    ASSERT_EQ(flash.size(), image.size());
    size_t wrong = 0;
    for (size_t a = 0; a < flash.size(); ++a)
        wrong += flash[a] != reversed(image[a]);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(node->flash(0).writes(0x02), 0x1000u / 256) << "blank pages are skipped";
    EXPECT_EQ(node->flash(0).writes(0xC7), 1u);
    EXPECT_EQ(g_last_percent, 100u);
    // Each operation starts again from 0 and then only rises.
    for (size_t i = 1; i < g_percents.size(); ++i)
        EXPECT_TRUE(g_percents[i] >= g_percents[i - 1] || g_percents[i] == 0) << i;
    EXPECT_EQ(node->protocol_errors(), 0u);
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{});
}

// A byte planted in the flash after programming is found by verify, and a
// blank check of a programmed flash fails, each with its message.
TEST_P(SflFlows, WrongBytesAreFoundByVerifyAndBlankCheck)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x06);
    set_image(*chain.back(), 0x800);
    {
        std::vector<uint8_t>& flash = node->flash(0).memory();
        for (size_t a = 0; a < flash.size(); ++a)
            flash[a] = reversed(image[a]);
        flash[0x321] ^= 0x10;
    }
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->verify(ALL), 0u);
    EXPECT_EQ(texts_with_id(209027), std::vector<std::string>{"Verification failed for device number 1"});
    sfl->end();

    sink.clear();
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->blank_check(ALL), 0u);
    EXPECT_EQ(texts_with_id(209026), std::vector<std::string>{"Blank-Check failed on device 1"});
    sfl->end();
}

// One wrong bit in the first or the last byte of a page (the bytes a read
// frame's data start and end in, off the frame's byte grid) fails verify
// and blank check alike.
TEST_P(SflFlows, ASingleWrongBitAtAPagesEdgeIsFound)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x06);
    set_image(*chain.back(), 0x800);
    std::vector<uint8_t>& flash = node->flash(0).memory();
    for (size_t at : {size_t(0x300), size_t(0x3FF)})
        for (unsigned bit = 0; bit < 8; ++bit) {
            for (size_t a = 0; a < flash.size(); ++a)
                flash[a] = reversed(image[a]);
            flash[at] ^= uint8_t(1u << bit);
            start();
            ASSERT_TRUE(sfl->init(ALL));
            EXPECT_EQ(sfl->verify(ALL), 0u) << "verify, byte " << at << " bit " << bit;
            sfl->end();

            std::fill(flash.begin(), flash.end(), 0xFF);
            flash[at] ^= uint8_t(1u << bit);
            start();
            ASSERT_TRUE(sfl->init(ALL));
            EXPECT_EQ(sfl->blank_check(ALL), 0u) << "blank check, byte " << at << " bit " << bit;
            sfl->end();
        }
    EXPECT_TRUE(internal_errors().empty());
}

// Examine reads the flash back into the element as its image.
TEST_P(SflFlows, ExamineReturnsTheFlashContents) { examine_returns_the_flash(GetParam()); }

TEST_P(SflFlows, ProtectedSectorsRefuseTheErase)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x81);
    node->flash(0).set_status_bits(0x04);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_FALSE(sfl->erase(ALL));
    EXPECT_EQ(count_id(209077), 1u);
    EXPECT_EQ(node->flash(0).writes(0xC7), 0u);
    sfl->end();
}

// User INI 84 unprotects the flash instead of refusing the erase.
TEST_P(SflFlows, UserIni84UnprotectsBeforeTheErase)
{
    cfg_set_user_ini_int_value(84, 1, false);
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x81);
    node->flash(0).set_status_bits(0x1C);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_TRUE(sfl->erase(ALL));
    flush();
    EXPECT_EQ(count_id(209077), 0u);
    EXPECT_EQ(node->flash(0).writes(0x01), 1u) << "the status write of the unprotect";
    EXPECT_EQ(node->flash(0).writes(0xC7), 1u);
    sfl->end();
    cfg_set_user_ini_int_value(84, 0, false);
}

// A stop request before verify's first page fails the verify.
TEST_P(SflFlows, AStopRequestFailsTheVerify)
{
    add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x02);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    programmer.set_user_stop(true);
    EXPECT_EQ(sfl->verify(ALL), 0u);
    programmer.set_user_stop(false);
    sfl->end();
}

// Each operation times itself in a profiling scope of module "PGME".
TEST_P(SflFlows, OperationsAreProfiled)
{
    cfg_set_value("pgm_debug_level", "2");
    add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x04);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->blank_check(ALL), 1u);
    sfl->end();
    bool seen = false;
    for (const MSG_RECORD& r : sink.records())
        seen = seen || (r.kind == MSG_RECORD::DEBUG && r.module == "PGME" &&
                        r.text.find("\"PGME_SFL_ALGORITHM::blank_check\" took") == 0);
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Sfl, SflFlows, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param == 0 ? "Legacy" : "Enhanced"; });

// Speed-mode loaders read back through their read streams: one request
// frame per page, the page coming back one scan later.
class SflSpeedReadBack : public SflFlows {
protected:
    struct PLANTED {
        size_t at;
        const char* located; // the debug line naming page and word
    };
    // Verify (or blank check) with the flash byte at p.at made `wrong`
    // fails with the error `error` and names where; the byte is put back.
    void expect_found(sim::SpiFlash& flash, const PLANTED& p, uint8_t wrong, bool verify, const std::string& error)
    {
        const uint8_t kept = flash.memory()[p.at];
        flash.memory()[p.at] = wrong;
        sink.clear();
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(verify ? sfl->verify(ALL) : sfl->blank_check(ALL), 0u) << p.located;
        EXPECT_EQ(texts_with_id(verify ? 209027 : 209026), std::vector<std::string>{error});
        bool located = false;
        for (const MSG_RECORD& r : sink.records())
            located = located || r.text == p.located;
        EXPECT_TRUE(located) << p.located;
        sfl->end();
        flash.memory()[p.at] = kept;
    }
};

TEST_P(SflSpeedReadBack, ByteVerifyPassesAndFindsAPlantedByte)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x02);
    set_image(*chain.back(), 0x800);
    std::vector<uint8_t>& flash = node->flash(0).memory();
    for (size_t a = 0; a < flash.size(); ++a)
        flash[a] = reversed(image[a]);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->verify(ALL), 1u);
    EXPECT_EQ(texts_with_id(209021), std::vector<std::string>{"Performing standard verification on device(s)"});
    sfl->end();
    EXPECT_EQ(node->page_reads(), flash.size() / 256) << "every page is read for the pipeline";

    // Inside a page and in its last byte (a whole-page compare that stops
    // short of the page's end misses the second).
    cfg_set_value("pgm_debug_level", "2");
    const PLANTED planted[] = {
        {0x321, "Fail verification at device 0, at location page of 3, DWORD of 8"},
        {0x3FF, "Fail verification at device 0, at location page of 3, DWORD of 63"},
    };
    for (const PLANTED& p : planted)
        expect_found(node->flash(0), p, flash[p.at] ^ 0x10, true, "Verification failed for device number 1");
    EXPECT_EQ(node->protocol_errors(), 0u);
    EXPECT_TRUE(internal_errors().empty());
}

// A byte 0x7F in word 3 of page 5 fails the blank check with its location;
// pages without programming data are not compared.
TEST_P(SflSpeedReadBack, ByteBlankCheckNamesPageAndWord)
{
    cfg_set_value("pgm_debug_level", "2");
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x04);
    set_image(*chain.back(), 0x1000);
    node->flash(0).memory()[0x3000] = 0x00; // past the data: not compared
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->blank_check(ALL), 1u);
    sfl->end();

    // A page's last byte is looked at as well as its inside.
    const PLANTED planted[] = {
        {5 * 256 + 12, "Fail blank check at device 0, at location page of 5, DWORD of 3"},
        {0x3FF, "Fail blank check at device 0, at location page of 3, DWORD of 63"},
    };
    for (const PLANTED& p : planted)
        expect_found(node->flash(0), p, 0x7F, false, "Blank-Check failed on device 1");
}

TEST_P(SflSpeedReadBack, ExamineReturnsTheFlashContents) { examine_returns_the_flash(GetParam()); }

// An operation other than verify, blank check or examine scans nothing.
TEST_P(SflSpeedReadBack, AnUnknownOperationFailsWithoutScan)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x02);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    const size_t before = node->instructions().size();
    EXPECT_FALSE(sfl->verify_enhanced_speed_mode(ALL, 0x10));
    EXPECT_EQ(node->instructions().size(), before);
    sfl->end();
}

// CRC verification: the loader's CRC of each page read against the CRC
// of the expected page; a byte planted in the flash is found in either form.
struct SflCrcCase {
    const char* name;
    const char* flash;
    bool whole_chip;
    unsigned op;
    size_t data;          // image bytes holding data
    size_t planted;       // flash offset of a wrong byte
    unsigned page_reads;  // by the loader in the passing run
};

class SflCrcVerify : public SflFlows {};

TEST_P(SflCrcVerify, FindsAPlantedByteInEveryForm)
{
    static const SflCrcCase cases[] = {
        // 10 data pages: one batch of 10 frames padded to 513 scans.
        {"SectorVerify", "LORIXS4", false, 0x02, 0xA00, 0x905, 512},
        {"SectorBlankCheck", "LORIXS4", false, 0x04, 0xA00, 0x105, 512},
        // Every page of the 2048 in four batches.
        {"WholeChipVerify", "LORIXS4", true, 0x02, 0x800, 0x7FF00, 2048},
        {"WholeChipBlankCheck", "LORIXS4", true, 0x04, 0x800, 0x40000, 2048},
        // 256 pages, short of a batch: the last frame is repeated up to 512
        // page reads, and the CRCs of the pages sent are compared.
        {"WholeChipVerifyShortBatch", "LORIXS512K", true, 0x02, 0x10000, 0xFF80, 512},
        {"WholeChipBlankCheckShortBatch", "LORIXS512K", true, 0x04, 0x800, 0xFFFF, 512},
    };
    for (const SflCrcCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_bench();
        sink.clear();
        cfg_set_user_ini_int_value(97, 0x100, false);
        cfg_set_value("perform_enhanced_asc_bulk_erase", c.whole_chip ? "on" : "off");
        auto node = add_loader(GetParam(), {c.flash}, nullptr, c.op);
        set_image(*chain.back(), c.data);
        std::vector<uint8_t>& flash = node->flash(0).memory();
        if (c.op == 0x02)
            for (size_t a = 0; a < flash.size(); ++a)
                flash[a] = reversed(image[a]);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(c.op == 0x02 ? sfl->verify(ALL) : sfl->blank_check(ALL), 1u);
        sfl->end();
        EXPECT_EQ(node->page_reads(), c.page_reads);
        EXPECT_EQ(node->invalid_fetches(), 0u);
        EXPECT_EQ(texts_with_id(209021), c.op == 0x02 ? std::vector<std::string>{"Performing CRC verification on device(s)"}
                                                      : std::vector<std::string>{});

        flash[c.planted] ^= 0x01;
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(c.op == 0x02 ? sfl->verify(ALL) : sfl->blank_check(ALL), 0u);
        sfl->end();
        EXPECT_EQ(count_id(c.op == 0x02 ? 209027u : 209026u), 1u);
        EXPECT_EQ(node->protocol_errors(), 0u);
        EXPECT_TRUE(internal_errors().empty());
    }
    cfg_set_user_ini_int_value(97, 0, false);
    cfg_set_value("perform_enhanced_asc_bulk_erase", "off");
}

// Two flashes behind one loader: the batch of the first flash is fetched
// before chip select 1, and the second flash's pages are read in-flash.
TEST_F(SflBench, CrcSectorVerifyFetchesAtTheCascadesSecondFlash)
{
    cfg_set_user_ini_int_value(83, 1, false);
    auto node = add_loader(3, {"LORIXQ256", "LORIXQ256"}, "LORIXQ512", 0x02);
    node->set_reported_flash_count(2);
    chain.back()->set_asc_flash_count(2);
    PGM_CHAIN_ELEMENT& e = *chain.back();
    const unsigned bytes = e.get_bitfield()->get_sec_n_bytes(0);
    std::vector<unsigned char> image(bytes, 0xFF);
    const size_t second = node->flash(0).memory().size();
    for (size_t a : {size_t(0), second}) {
        const std::vector<uint8_t> pattern = sim::example_bitstream(0x300, unsigned(a % 7 + 3));
        std::copy(pattern.begin(), pattern.end(), image.begin() + a);
        for (size_t i = 0; i < pattern.size(); ++i)
            node->flash(a ? 1 : 0).memory()[i] = reversed(pattern[i]);
    }
    e.get_bitfield()->set_sec_data(0, image.data(), bytes * 8);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->verify(ALL), 1u);
    EXPECT_EQ(node->crc_fetches(), 2u);
    EXPECT_EQ(node->invalid_fetches(), 0u);
    sfl->end();

    node->flash(1).memory()[0x2FF] ^= 0x80;
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->verify(ALL), 0u);
    EXPECT_EQ(texts_with_id(209027), std::vector<std::string>{"Verification failed for device number 1"});
    sfl->end();
    EXPECT_TRUE(internal_errors().empty());
    cfg_set_user_ini_int_value(83, 0, false);
}

// The sector CRC form streams one device while every other element is
// inactive. The read-back step keeps to that, so the guards are reached
// only by calling the form with two loaders active (or none).
TEST_F(SflFlowBench, CrcSectorFormRefusesAnyOtherActiveElement)
{
    std::vector<std::shared_ptr<sim::SflLoaderNode>> nodes;
    for (int i = 0; i < 2; ++i) {
        nodes.push_back(add_loader(3, {"LORIXS4"}, nullptr, 0x02));
        set_image(*chain.back(), 0x400);
        std::vector<uint8_t>& flash = nodes.back()->flash(0).memory();
        for (size_t a = 0; a < image.size(); ++a)
            flash[a] = reversed(image[a]);
    }
    start();
    ASSERT_TRUE(sfl->init(ALL));
    const unsigned total = 0x1000;
    std::vector<unsigned short> expected(512, 0), mask(512, 0);
    const unsigned char stream[1] = {0};
    unsigned count = 1;

    // Both loaders active: the stream of device 1 would also drive device 2.
    sfl->set_active_device(0, ALL, 0, 0x02);
    EXPECT_FALSE(sfl->sector_verify_enhanced_ip_calculate_crc(0, 0x02, 256, total));
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"active_device == i"});
    EXPECT_EQ(texts_with_id(209027), std::vector<std::string>{"Verification failed for device number 1"});
    EXPECT_EQ(nodes[0]->page_reads() + nodes[1]->page_reads(), 0u);

    // The fetch of a batch: two active elements, then none. Nothing is
    // shifted and the batch is cleared.
    auto fetch = [&](unsigned device) {
        sink.clear();
        flush();
        cable->reset_stats();
        count = 1;
        expected[0] = mask[0] = 0xFFFF;
        EXPECT_FALSE(sfl->sector_verify_enhanced_ip_readback_crc(device, count, 1, stream, expected.data(),
                                                                 mask.data()));
        flush();
        EXPECT_EQ(cable->stats().dr_scans, 0u);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(mask[0], 0u);
    };
    fetch(0);
    EXPECT_EQ(internal_errors(),
              std::vector<std::string>{"this->device_chain().size() - active_device - 1 == n_header"});
    sfl->deactive_all_device();
    fetch(1);
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"active_device == n_trailer"});

    // Device 1 alone: its flash holds the image.
    sink.clear();
    sfl->set_active_device(0, 0, 0, 0x02);
    EXPECT_TRUE(sfl->sector_verify_enhanced_ip_calculate_crc(0, 0x02, 256, total));
    EXPECT_EQ(nodes[0]->crc_fetches(), 1u);
    EXPECT_TRUE(internal_errors().empty());
    sfl->end();
}

INSTANTIATE_TEST_SUITE_P(Sfl, SflCrcVerify, ::testing::Values(2u, 3u),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(Sfl, SflSpeedReadBack, ::testing::Values(2u, 3u),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

// Two legacy loaders with flashes of 1 MB and 2 MB programmed in the same
// scans: past 1 MB only the second one takes part.
TEST_F(SflBench, LegacyLoadersOfTwoSizesAreProgrammedTogether)
{
    auto small = add_loader(0, {"LORIXS8H"}, nullptr, 0x03);
    auto big = add_loader(0, {"LORIXS16"}, nullptr, 0x03);
    std::vector<std::vector<unsigned char>> images;
    for (PGM_CHAIN_ELEMENT* e : chain) {
        std::vector<unsigned char> image(e->get_bitfield()->get_sec_n_bytes(0), 0xFF);
        const std::vector<uint8_t> head = sim::example_bitstream(0x300, unsigned(images.size() + 1));
        std::copy(head.begin(), head.end(), image.begin());
        if (image.size() > 0x180200)
            std::copy(head.begin(), head.begin() + 0x200, image.begin() + 0x180000);
        e->get_bitfield()->set_sec_data(0, image.data(), unsigned(image.size() * 8));
        images.push_back(image);
    }
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->program(ALL), 2u);
    sfl->end();
    for (size_t k = 0; k < 2; ++k) {
        const std::vector<uint8_t>& flash = (k == 0 ? small : big)->flash(0).memory();
        size_t wrong = 0;
        for (size_t a = 0; a < flash.size(); ++a)
            wrong += flash[a] != reversed(images[k][a]);
        EXPECT_EQ(wrong, 0u) << k;
    }
    EXPECT_EQ(small->flash(0).writes(0x02), 3u);
    EXPECT_EQ(big->flash(0).writes(0x02), 5u);
}

// Sector erase on both generations: every sector of the flash, each with its
// own write enable.
TEST_F(SflBench, SectorEraseErasesEverySector)
{
    cfg_set_value("perform_asc_sector_erase", "on");
    for (unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        fresh_bench();
        auto node = add_loader(version, {"LORIXS4"}, nullptr, 0x81);
        std::fill(node->flash(0).memory().begin(), node->flash(0).memory().end(), 0x00);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_TRUE(sfl->erase(ALL));
        flush();
        EXPECT_EQ(node->flash(0).writes(0xD8), 8u) << "4 Mbit in 64-KB sectors";
        EXPECT_TRUE(std::all_of(node->flash(0).memory().begin(), node->flash(0).memory().end(),
                                [](uint8_t b) { return b == 0xFF; }));
        sfl->end();
    }
}

} // namespace
