// The quad-SPI flash loader: identification and naming through the
// engine's naming entry, on simulated loaders and SPI NOR flashes.
#include "engine_bench.h"

#include "pgme_qpfl_algorithm.h"
#include "sim_fpga.h"
#include "sim_hub.h"
#include "sim_qpfl_node.h"
#include "sup_gen.h"
#include "sup_ini.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using sim::QpflLoaderNode;
using sim::QpflNorFlash;

class QpflBench : public enginetest::EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->set_parameter("JtagClock", 8000000);
        cfg_set_value("pgm_debug_level", "2");
    }

    // An empty bench again, for a test that walks several set-ups.
    void fresh() { fresh_cable(8000000); }

    std::shared_ptr<QpflLoaderNode> add_loader(uint8_t node_id = 11)
    {
        auto node = std::make_shared<QpflLoaderNode>(node_id);
        node->clock_us = [] { return gen_clock_now_us(); };
        auto hub = std::make_shared<sim::DebugHub>();
        hub->add_node(node);
        sim::Tap& tap = add_part("vr1k05", 0);
        tap.attach(hub);
        chain.back()->set_qpfl_request_flag(true);
        return node;
    }

    static std::shared_ptr<QpflNorFlash> flash_with(std::vector<uint8_t> id, uint8_t status = 0)
    {
        auto f = std::make_shared<QpflNorFlash>();
        for (size_t i = 0; i < 5; ++i)
            f->id[i] = i < id.size() ? id[i] : 0;
        f->status = status;
        return f;
    }

    std::string name_of(unsigned index = 0)
    {
        connect();
        return programmer.get_qpfl_device_name(chain, index);
    }

    // The loader's element programs `image` (the combined image) into the
    // flash as a whole with `mask` (the device itself is left alone).
    void give_image(const std::vector<uint8_t>& image, unsigned mask)
    {
        PGM_CHAIN_ELEMENT& e = *chain.back();
        e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("QSPI_256Mb", nullptr));
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "QSPI_256Mb", mask, 0, true);
        e.set_child_range(child, 0, image.size());
        e.init_sec_bitfield(image.data(), unsigned(image.size() * 8), 0);
    }

    bool engage()
    {
        connect();
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    static std::vector<uint8_t> pattern(size_t bytes)
    {
        std::vector<uint8_t> v(bytes);
        for (size_t i = 0; i < bytes; ++i)
            v[i] = uint8_t((i * 7 + (i >> 8)) ^ 0x5A);
        return v;
    }

    // Image bytes reach the flash with their bit order reversed.
    static uint8_t rev(uint8_t b)
    {
        uint8_t r = 0;
        for (unsigned i = 0; i < 8; ++i)
            r = uint8_t(r | ((b >> i) & 1) << (7 - i));
        return r;
    }

    std::shared_ptr<QpflNorFlash> sized_flash(std::vector<uint8_t> id, size_t bytes = 1u << 20,
                                              uint32_t sector = 64 * 1024)
    {
        auto f = std::make_shared<QpflNorFlash>(bytes, sector);
        for (size_t i = 0; i < 5; ++i)
            f->id[i] = i < id.size() ? id[i] : 0;
        f->clock_us = [] { return gen_clock_now_us(); };
        return f;
    }

    // A loader with one 1-MB flash (0x20 0xBA 0x18) that holds `image` as
    // programming leaves it, blank after it.
    std::shared_ptr<QpflLoaderNode> loader_holding(const std::vector<uint8_t>& image)
    {
        auto node = add_loader();
        auto flash = sized_flash({0x20, 0xBA, 0x18});
        node->add_flash(flash);
        for (size_t i = 0; i < image.size(); ++i)
            flash->memory[i] = rev(image[i]);
        return node;
    }

    bool debug_has(const std::string& text) const
    {
        for (const std::string& t : texts_of(MSG_RECORD::DEBUG))
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// Id bytes and PGM_PFL_QSPI_MFC against the table: the first eligible row
// names the flash.
TEST_F(QpflBench, NamesFlashesFromTheTable)
{
    struct CASE {
        std::vector<uint8_t> id;
        int mfc;
        uint8_t status;
        const char* name;
        const char* vendor; // in the detection line, "" none
    };
    const CASE cases[] = {
        {{0x20, 0xBA, 0x18}, 0, 0, "QSPI_128Mb", "Numonyx"},
        {{0x20, 0xBA, 0x18}, 1, 0, "QSPI_128Mb", "VORDAN"},
        {{0x20, 0xBB, 0x22}, 0, 0, "QSPI_2Gb", "Numonyx"},
        {{0x20, 0xBA, 0x15}, 1, 0, "QSPI_16Mb", "VORDAN"},
        {{0x1F, 0x86, 0x00}, 0, 0, "", ""},
        {{0x1F, 0x86, 0x00}, 2, 0, "QSPI_16Mb", "Atmel"},
        {{0xEF, 0x40, 0x18}, 0, 0, "", ""},
        {{0xEF, 0x40, 0x18}, 4, 0, "QSPI_128Mb", "Winbond"},
        {{0xC2, 0x20, 0x18}, 0, 0x40, "QSPI_128Mb", "Macronix"},
        {{0x01, 0x20, 0x18, 0x00, 0x01}, 0, 0, "QSPI_128Mb", "each sector size is 64KB"},
        {{0x01, 0x20, 0x18, 0x00, 0x00}, 0, 0, "QSPI_128Mb", "each sector size is 256KB"},
        {{0x01, 0x02, 0x19, 0x00, 0x01}, 0, 0, "QSPI_256Mb", "each sector size is 64KB"},
        {{0x01, 0x02, 0x19, 0x00, 0x00}, 0, 0, "QSPI_256Mb", "each sector size is 256KB"},
        {{0x12, 0x34, 0x56}, 0, 0, "", ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.id[0]) << "/" << int(c.id[1]) << int(c.id[2])
                                        << " mfc " << c.mfc);
        fresh();
        cfg_set_value("PGM_PFL_QSPI_MFC", std::to_string(c.mfc).c_str());
        auto node = add_loader();
        node->add_flash(flash_with(c.id, c.status));
        EXPECT_EQ(name_of(), c.name);
        if (*c.vendor) {
            EXPECT_TRUE(debug_has(c.vendor));
        }
        EXPECT_TRUE(internal_errors().empty());
        EXPECT_EQ(node->releases(), 1u);
        EXPECT_FALSE(node->granted());
    }
}

// A loader that never grants is asked again at intervals until the
// time-out, not in a loop of scans that only the cable's clock moves on.
TEST_F(QpflBench, ALoaderThatNeverGrantsIsAskedAtIntervals)
{
    auto node = add_loader();
    node->never_grant = true;
    node->add_flash(flash_with({0x20, 0xBA, 0x18}));
    EXPECT_EQ(name_of(), "");
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("is not granted"), std::string::npos) << errors.front();
    EXPECT_LT(cable->stats().flushes, 5000u);
}

TEST_F(QpflBench, TwoFlashesNameTheirCountAndMustMatch)
{
    auto node = add_loader();
    node->add_flash(flash_with({0xC2, 0x20, 0x18}, 0x40));
    node->add_flash(flash_with({0xC2, 0x20, 0x18}, 0x40));
    EXPECT_EQ(name_of(), "QSPI_128Mb*2");
    EXPECT_TRUE(debug_has("Total of 2 Macronix Quad SPI Flash device detected (2*QSPI_128Mb ==> QSPI_256Mb)"));
    // 516 bytes a page transfer: 16 frames, 21 bytes in the last.
    EXPECT_TRUE(debug_has("Count ==> 16, Last Remaining Byte ==> 21"));

    fresh();
    node = add_loader();
    node->add_flash(flash_with({0xC2, 0x20, 0x18}, 0x40));
    node->add_flash(flash_with({0xC2, 0x20, 0x17}, 0x40));
    EXPECT_EQ(name_of(), "");
}

TEST_F(QpflBench, NoLoaderOrNoFlashGivesNoName)
{
    add_part("vr1k05", 0);
    EXPECT_EQ(name_of(), "");
    EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty()) << "no loader is no failure of the server";

    // An older core answers only under the old-id setting.
    fresh();
    auto old = add_loader(6);
    old->add_flash(flash_with({0x20, 0xBA, 0x18}));
    EXPECT_EQ(name_of(), "");
    cfg_set_value("pgm_enable_old_pfl_node_id", "1");
    EXPECT_EQ(programmer.get_qpfl_device_name(chain, 0), "QSPI_128Mb");

    // A grant that reports no flash names nothing.
    fresh();
    auto none = add_loader();
    none->add_flash(flash_with({0x20, 0xBA, 0x18}));
    none->reported_count = 0;
    EXPECT_EQ(name_of(), "");
    EXPECT_EQ(none->flash(0).id_reads, 0u);
}

// A hub access or a release of the loader the server refuses (the hub's
// discovery, the node's unlock, the node's or its hub's close) names
// nothing and posts the refusal once; every handle is closed all the same,
// so the next naming on the bench reads the flash.
TEST_F(QpflBench, ARefusedAccessOrReleaseOfTheLoaderNamesNothing)
{
    struct CASE {
        const char* call;
        unsigned skip;  // the calls of the kind that pass first
        const char* error;
    };
    // Naming's first unlock ends the hub's discovery (the server cannot
    // read the chain), its last unlock and its only closes are the loader's
    // release: node, then hub.
    const char* const REFUSED = "Unexpected error in JTAG server -- error code 13";
    const CASE cases[] = {{"tapx_unlock", 0, "Can't access JTAG chain"},
                          {"tapx_unlock", 1, REFUSED},
                          {"tapx_close_device", 0, REFUSED},
                          {"tapx_close_device", 1, REFUSED}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << c.call << " " << c.skip);
        fresh();
        auto node = add_loader();
        node->add_flash(flash_with({0x20, 0xBA, 0x18}));
        bench->faults().inject(c.call, TAPX_ERR_NOT_RESPONDING, 1, c.skip);
        EXPECT_EQ(name_of(), "");
        EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{c.error});
        sink.clear();
        bench->faults().clear();
        EXPECT_EQ(name_of(), "QSPI_128Mb") << "the loader was released";
        EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty());
    }
}

// A flash stuck in dual or quad I/O answers all ones until the pin-level
// recovery of its width; without recovery allowed it is read once.
TEST_F(QpflBench, RecoversAFlashStuckInDualOrQuadIo)
{
    struct CASE {
        unsigned stuck;
        bool allowed;
        const char* name;
        bool dual_tried, quad_tried;
    };
    const CASE cases[] = {
        {2, true, "QSPI_128Mb", true, false},
        {4, true, "QSPI_128Mb", true, true},
        {4, false, "", false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.stuck);
        fresh();
        auto node = add_loader();
        node->recovery_allowed = c.allowed;
        auto f = flash_with({0x20, 0xBA, 0x18});
        f->stuck_mode = c.stuck;
        node->add_flash(f);
        EXPECT_EQ(name_of(), c.name);
        EXPECT_EQ(debug_has("Trying Nymonyx Dual Mode"), c.dual_tried);
        EXPECT_EQ(debug_has("Trying Nymonyx Quad Mode"), c.quad_tried);
        if (*c.name) {
            EXPECT_EQ(f->nvcr, 0xEFAF); // the set-up after the match
            EXPECT_EQ(f->vcr, 0xFB);
            EXPECT_EQ(f->evcr, 0xCF);
        }
    }
    // A flash that never answers is tried three times in all.
    fresh();
    auto node = add_loader();
    node->recovery_allowed = true;
    node->add_flash(flash_with({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(name_of(), "");
    EXPECT_EQ(node->flash(0).id_reads, 3u);
}

// The status register is rewritten until the protection is off, and the
// quad-enable bit set where the row keeps it apart.
TEST_F(QpflBench, ClearsProtectionAndSetsQuadEnable)
{
    // Macronix: masked status 0x00 is not the expected 0x40.
    auto node = add_loader();
    node->add_flash(flash_with({0xC2, 0x20, 0x18}, 0x00));
    EXPECT_EQ(name_of(), "QSPI_128Mb");
    EXPECT_EQ(node->flash(0).status, 0x40);

    // Spansion: quad bit clear in 0x35 gets the 16-bit status write 0x0002.
    fresh();
    node = add_loader();
    node->add_flash(flash_with({0x01, 0x02, 0x16}, 0x1C));
    EXPECT_EQ(name_of(), "QSPI_64Mb");
    EXPECT_EQ(node->flash(0).status, 0x00);
    EXPECT_EQ(node->flash(0).status2, 0x02);

    // Atmel: the quad register is written with 0x3E.
    fresh();
    cfg_set_value("PGM_PFL_QSPI_MFC", "2");
    node = add_loader();
    node->add_flash(flash_with({0x1F, 0x86, 0x00}, 0x0C));
    EXPECT_EQ(name_of(), "QSPI_16Mb");
    EXPECT_EQ(node->flash(0).quad_3f, 0x80);
    cfg_set_value("PGM_PFL_QSPI_MFC", "0");

    // A flash that stays protected is not identified.
    fresh();
    node = add_loader();
    auto f = flash_with({0x20, 0xBA, 0x18}, 0x1C);
    f->stays_protected = true;
    node->add_flash(f);
    EXPECT_EQ(name_of(), "");

    // A 4-byte row enters 4-byte mode after the check; its non-volatile
    // configuration is set for 4-byte addressing.
    fresh();
    node = add_loader();
    node->add_flash(flash_with({0x20, 0xBA, 0x19}));
    EXPECT_EQ(name_of(), "QSPI_256Mb");
    EXPECT_TRUE(node->flash(0).four_byte);
    EXPECT_EQ(node->flash(0).nvcr, 0xEEAF);
}

// Erase, program and verify end to end: each flash ends up holding its
// share of the combined image (byte j on flash j % count), 0xFF past it.
TEST_F(QpflBench, ProgramsAndVerifiesOneOrTwoFlashes)
{
    struct CASE {
        std::vector<uint8_t> id;
        unsigned flashes;
        bool on_chip;
        uint32_t sector;
    };
    const CASE cases[] = {
        {{0x20, 0xBA, 0x18}, 1, false, 64 * 1024},
        {{0x20, 0xBA, 0x18}, 1, true, 64 * 1024},
        {{0x20, 0xBA, 0x18}, 2, false, 64 * 1024},
        {{0x20, 0xBA, 0x19}, 1, false, 64 * 1024}, // 32-bit addresses
        {{0xC2, 0x20, 0x18}, 2, true, 4 * 1024},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.id[2]) << " x" << c.flashes << " on-chip " << c.on_chip);
        fresh();
        cfg_set_user_ini_int_value(83, c.on_chip ? 1 : 0, false);
        auto node = add_loader();
        for (unsigned f = 0; f < c.flashes; ++f) {
            auto flash = sized_flash(c.id, 1u << 20, c.sector);
            flash->status = c.id[0] == 0xC2 ? 0x40 : 0;
            node->add_flash(flash);
        }
        // Some pages and a partial one of each flash: one sector of the
        // 64-KB rows, three of the 4-KB row.
        const size_t per_flash = c.sector == 4096 ? 2 * 4096 + 300 : 4096 + 300;
        const std::vector<uint8_t> image = pattern(per_flash * c.flashes);
        give_image(image, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        EXPECT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
        EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
        for (unsigned f = 0; f < c.flashes; ++f) {
            const QpflNorFlash& flash = node->flash(f);
            size_t wrong = 0;
            for (size_t j = f; j < image.size(); j += c.flashes)
                wrong += flash.memory[j / c.flashes] != rev(image[j]);
            EXPECT_EQ(wrong, 0u) << "flash " << f;
            EXPECT_EQ(flash.memory[image.size() / c.flashes + 1], 0xFF);
            EXPECT_EQ(flash.sector_erases, (per_flash + c.sector - 1) / c.sector);
        }
        EXPECT_EQ(node->flash(0).four_byte, c.id[2] == 0x19);
        EXPECT_EQ(debug_has(c.on_chip ? "On-Chip status is 0x1" : "Standard status is 0x1"), true);
        EXPECT_EQ(node->releases(), 1u);
    }
}

TEST_F(QpflBench, VerifyFailsOnAMismatchAndBlankCheckOnData)
{
    for (bool on_chip : {false, true}) {
        SCOPED_TRACE(on_chip);
        fresh();
        cfg_set_user_ini_int_value(83, on_chip ? 1 : 0, false);
        const std::vector<uint8_t> image = pattern(4096);
        loader_holding(image)->flash(0).memory[3000] ^= 0x10;
        give_image(image, PGM_OP_VERIFY);
        EXPECT_FALSE(engage());
        EXPECT_TRUE(debug_has(on_chip ? "On-Chip status is 0x0" : "Standard status is 0x0"));

        fresh();
        auto node = add_loader();
        auto flash = sized_flash({0x20, 0xBA, 0x18});
        node->add_flash(flash);
        flash->memory[100] = 0x00;
        give_image(image, PGM_OP_BLANK_CHECK);
        EXPECT_FALSE(engage());
        flash->memory[100] = 0xFF;
        sink.clear();
        EXPECT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
        EXPECT_TRUE(internal_errors().empty());
    }
}

// An image that ends inside its last page: verify compares the image's
// bytes only, on chip as by read-back, and still finds a wrong one in that
// page.
TEST_F(QpflBench, VerifyOfAPartialLastPageComparesOnlyTheImage)
{
    for (bool on_chip : {false, true})
        for (size_t wrong : {size_t(0), size_t(990)}) {
            SCOPED_TRACE(testing::Message() << "on-chip " << on_chip << " wrong byte " << wrong);
            fresh();
            cfg_set_user_ini_int_value(83, on_chip ? 1 : 0, false);
            const std::vector<uint8_t> image = pattern(1000);
            QpflNorFlash& flash = loader_holding(image)->flash(0);
            flash.memory[1010] = 0x00;
            if (wrong)
                flash.memory[wrong] ^= 0x04;
            give_image(image, PGM_OP_VERIFY);
            EXPECT_EQ(engage(), wrong == 0) << ::testing::PrintToString(posted_texts());
            EXPECT_TRUE(debug_has(std::string(on_chip ? "On-Chip" : "Standard") + " status is 0x" +
                                  (wrong ? "0" : "1")));
            EXPECT_TRUE(internal_errors().empty());
        }
    cfg_set_user_ini_int_value(83, 0, false);
}

// With on-chip compare the result of 130 pages is read after pages 64 and
// 128 and at the end.
TEST_F(QpflBench, OnChipCompareReadsOncePer64Pages)
{
    cfg_set_user_ini_int_value(83, 1, false);
    const std::vector<uint8_t> image = pattern(130 * 256);
    auto node = loader_holding(image);
    give_image(image, PGM_OP_VERIFY);
    EXPECT_TRUE(engage());
    EXPECT_EQ(node->compare_reads(), 3u);
    EXPECT_EQ(node->compare_batches(), 3u);
}

TEST_F(QpflBench, ExamineReadsTheFlashIntoTheElement)
{
    auto node = add_loader();
    auto flash = sized_flash({0x20, 0xBA, 0x18});
    node->add_flash(flash);
    const std::vector<uint8_t> content = pattern(1000);
    for (size_t i = 0; i < content.size(); ++i)
        flash->memory[i] = rev(content[i]);
    give_image(std::vector<uint8_t>(1000, 0), PGM_OP_EXAMINE);
    EXPECT_TRUE(engage());
    const PGM_CHAIN_ELEMENT& e = *chain.back();
    ASSERT_EQ(e.get_bitfield()->get_sec_n_bytes(0), 1000u);
    EXPECT_EQ(std::vector<uint8_t>(e.get_bitfield()->get_sec_base_address(0),
                                   e.get_bitfield()->get_sec_base_address(0) + 1000),
              content);
    EXPECT_TRUE(debug_has("New Examine"));
}

// The bulk-erase estimate: a whole 128-Mb image of a one-die flash erases
// in bulk; one sector stays with sector erase; a flash ready at once falls
// back to sector erase; a flash of two dies never erases in bulk.
TEST_F(QpflBench, BulkEraseWhenTheEstimateSaysSo)
{
    struct CASE {
        std::vector<uint8_t> id;
        size_t image;
        uint64_t bulk_us;
        unsigned bulks, sectors;
        bool reverted;
    };
    const CASE cases[] = {
        {{0x20, 0xBA, 0x18}, 16u << 20, 1000, 1, 0, false},
        {{0x20, 0xBA, 0x18}, 64 * 1024, 1000, 0, 1, false},
        {{0x20, 0xBA, 0x18}, 16u << 20, 0, 1, 256, true},
        {{0x20, 0xBB, 0x20}, 16u << 20, 1000, 0, 256, false}, // two dies
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.image);
        fresh();
        auto node = add_loader();
        auto flash = sized_flash(c.id, 16u << 20);
        flash->bulk_erase_us = c.bulk_us;
        flash->memory[5] = 0;
        node->add_flash(flash);
        give_image(std::vector<uint8_t>(c.image, 0xFF), PGM_OP_ERASE);
        EXPECT_TRUE(engage());
        EXPECT_EQ(flash->bulk_erases, c.bulks);
        EXPECT_EQ(flash->sector_erases, c.sectors);
        EXPECT_EQ(flash->memory[5], 0xFF);
        EXPECT_EQ(debug_has("Revert to sector erase"), c.reverted);
    }
}

// A sector shared by a selected child and one that is not: the erase wipes
// the unselected child's bytes, and program writes them back from the
// image, a blank page among them too. The erased part is the child's front
// (the sector starts inside it), its middle (it lies inside the sector) or
// its end (the sector ends inside it); sectors without a selected byte are
// neither erased nor programmed.
struct ACCIDENT_CASE {
    const char* where;
    size_t image_bytes;
    uint32_t selected_start, selected_bytes, kept_start, kept_bytes;
    unsigned page_programs;
};

void PrintTo(const ACCIDENT_CASE& c, std::ostream* os)
{
    *os << c.where;
}

class QpflAccidentalErase : public QpflBench, public ::testing::WithParamInterface<ACCIDENT_CASE> {};

TEST_P(QpflAccidentalErase, WritesBackAnUnselectedChildOfAnErasedSector)
{
    const ACCIDENT_CASE& c = GetParam();
    auto node = add_loader();
    auto flash = sized_flash({0x20, 0xBA, 0x18});
    node->add_flash(flash);
    std::vector<uint8_t> image = pattern(c.image_bytes);
    std::fill(image.begin() + 4096, image.begin() + 4352, 0xFF);
    for (size_t i = 0; i < image.size(); ++i)
        flash->memory[i] = rev(image[i]);
    PGM_CHAIN_ELEMENT& e = *chain.back();
    e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("QSPI_256Mb", nullptr));
    e.add_child(PGM_POF_BLOCK_PARTITION, "QSPI_256Mb", 0, 0, true);
    const unsigned selected = e.add_child(PGM_POF_BLOCK_PARTITION, "page_0", PGM_OP_PROGRAM, 0, true);
    e.set_child_range(selected, c.selected_start, c.selected_bytes);
    const unsigned kept = e.add_child(PGM_POF_BLOCK_PARTITION, "page_1", 0, 0, true);
    e.set_child_range(kept, c.kept_start, c.kept_bytes);
    // The selected child changes: its image bytes differ from the flash.
    for (size_t i = c.selected_start; i < c.selected_start + c.selected_bytes; ++i)
        image[i] = uint8_t(~image[i]);
    e.init_sec_bitfield(image.data(), unsigned(image.size() * 8), 0);
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
    size_t wrong = 0;
    for (size_t i = 0; i < image.size(); ++i)
        wrong += flash->memory[i] != rev(image[i]);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(flash->sector_erases, 1u);
    EXPECT_TRUE(debug_has("is erased accidentally"));
    EXPECT_TRUE(debug_has(std::string("because it had been accidentally erased (") + c.where + ")"));
    EXPECT_EQ(flash->page_programs, c.page_programs);
}

INSTANTIATE_TEST_SUITE_P(Ranges, QpflAccidentalErase,
                         ::testing::Values(ACCIDENT_CASE{"Middle", 8192, 0, 1000, 1000, 7192, 32},
                                           ACCIDENT_CASE{"End", 73728, 0, 1000, 1000, 72728, 256},
                                           ACCIDENT_CASE{"Front", 67000, 66000, 1000, 1000, 65000, 6}),
                         [](const ::testing::TestParamInfo<ACCIDENT_CASE>& info) {
                             return std::string(info.param.where);
                         });

// Programming the flash as a whole skips blank pages.
TEST_F(QpflBench, SkipsBlankPagesOfAWholeFlash)
{
    auto node = add_loader();
    auto flash = sized_flash({0x20, 0xBA, 0x18});
    node->add_flash(flash);
    std::vector<uint8_t> image = pattern(1024);
    std::fill(image.begin() + 256, image.begin() + 512, 0xFF);
    give_image(image, PGM_OP_PROGRAM);
    EXPECT_TRUE(engage());
    EXPECT_EQ(flash->page_programs, 3u);
}

// Once the first sector erase has started: a flash that stays busy fails
// the erase when its time runs out; a status read that fails is no sign of
// a ready flash (the erase fails rather than going on unpolled); a stop
// ends the erase. Nothing is programmed.
TEST_F(QpflBench, ABusyFlashAFailedStatusReadOrAStopEndsTheErase)
{
    enum Event { STAYS_BUSY, FAILED_READ, STOP };
    for (Event event : {STAYS_BUSY, FAILED_READ, STOP}) {
        SCOPED_TRACE(int(event));
        fresh();
        cable->set_parameter("JtagClock", 100000);
        auto node = add_loader();
        auto flash = sized_flash({0x20, 0xBA, 0x18});
        node->add_flash(flash);
        give_image(pattern(3 * 64 * 1024), PGM_OP_PROGRAM);
        connect();
        auto* f = flash.get();
        bool fired = false;
        sim::Bench* b = bench.get();
        PGME_PROGRAMMER* p = &programmer;
        flash->clock_us = [f, &fired, b, p, event] {
            if (f->sector_erases == 1 && !fired) {
                fired = true;
                if (event == STAYS_BUSY)
                    f->never_ready = true;
                else if (event == STOP)
                    p->set_user_stop(true);
                else
                    b->faults().inject("tapx_flush", 13);
            }
            return gen_clock_now_us();
        };
        unsigned result = 0;
        EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, &chain, false, &result));
        EXPECT_EQ(flash->sector_erases, 1u);
        EXPECT_EQ(flash->page_programs, 0u);
        EXPECT_TRUE(internal_errors().empty());
        programmer.set_user_stop(false);
    }
}

TEST_F(QpflBench, AnImageLargerThanTheFlashIsRefused)
{
    auto node = add_loader();
    node->add_flash(sized_flash({0x20, 0xBA, 0x18}));
    give_image(std::vector<uint8_t>((129u << 20) / 8, 0xFF), PGM_OP_PROGRAM);
    EXPECT_FALSE(engage());
    bool refused = false;
    for (const std::string& t : posted_texts())
        refused = refused || t.find("(129Mb) is larger than the Quad SPI Flash device QSPI_128Mb") != std::string::npos;
    EXPECT_TRUE(refused) << ::testing::PrintToString(posted_texts());
}

// A grant that reports no flash is no flash at all.
TEST_F(QpflBench, AGrantOfNoFlashFailsIdentification)
{
    auto node = add_loader();
    node->add_flash(sized_flash({0x20, 0xBA, 0x18}));
    node->reported_count = 0;
    give_image(pattern(512), PGM_OP_PROGRAM);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(internal_errors().empty());
    bool cant = false;
    for (const MSG_RECORD& r : sink.records())
        cant = cant || r.id == 18591; // CANT_RECOGNIZE_FLASH_DEVICE
    EXPECT_TRUE(cant);
}

// A JIC or POF file from tools/ naming a quad-SPI flash becomes a quad-SPI
// loader element; engage erases, programs and verifies both flashes from
// it, each flash holding every second byte of the combined image and erased
// past it.
TEST_F(QpflBench, ProgramsTwoFlashesFromAJicOrPofFile)
{
    for (const char* file : {"qspi256.jic", "qspi256.pof"}) {
        SCOPED_TRACE(file);
        fresh();
        auto node = add_loader();
        for (unsigned f = 0; f < 2; ++f)
            node->add_flash(sized_flash({0x20, 0xBA, 0x18}));
        PGM_CHAIN_ELEMENT& e = *chain.back();
        e.set_operation_mask(PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        e.set_file_path(FIO_PATH(std::string(PGM_QPFL_FIXTURE_DIR) + "/" + file));
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&e, false, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                            false, false))
            << ::testing::PrintToString(posted_texts());
        EXPECT_TRUE(e.get_qpfl_flag());
        ASSERT_EQ(e.get_n_sec_devices(), 1u);
        EXPECT_EQ(e.get_sec_device(0)->get_name(), "QSPI_256Mb");
        EXPECT_EQ(e.get_operation_mask(), 0u) << "the FPGA itself is left alone";
        const std::vector<uint8_t> image = sim::example_bitstream(8492, 9);
        ASSERT_EQ(e.get_bitfield()->get_sec_n_bytes(0), image.size());

        EXPECT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
        EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
        for (unsigned f = 0; f < 2; ++f) {
            const QpflNorFlash& flash = node->flash(f);
            size_t wrong = 0;
            for (size_t j = f; j < image.size(); j += 2)
                wrong += flash.memory[j / 2] != rev(image[j]);
            EXPECT_EQ(wrong, 0u) << "flash " << f;
            EXPECT_EQ(flash.memory[image.size() / 2], 0xFF) << "flash " << f;
            EXPECT_EQ(flash.sector_erases, 1u) << "flash " << f;
        }
        EXPECT_TRUE(debug_has("Standard status is 0x1"));
    }
}

// --- The loader and its flashes described in a bench file.

class QpflBenchFile : public QpflBench {
protected:
    // The bench of `text` in place of the fixture's, with the loader's
    // device as the one element, asking for the flash.
    void use_bench_file(const std::string& text, size_t cable_index = 0)
    {
        fresh();
        std::string error;
        bench = sim::Bench::parse(
            text, [](const std::string& part, sim::DeviceDesc& d) { return tapx_sim_part_desc(part, d); }, &error);
        ASSERT_NE(bench, nullptr) << error;
        cable = &bench->cable(cable_index);
        add_element("vr1k05", 0);
        chain.back()->set_qpfl_request_flag(true);
    }

    // The bytes of flash f of `count` that do not hold its share of the
    // combined image (byte j on flash j % count, bit-reversed).
    static size_t wrong_share(const QpflNorFlash& flash, const std::vector<uint8_t>& image, unsigned f,
                              unsigned count)
    {
        size_t wrong = 0;
        for (size_t j = f; j < image.size(); j += count)
            wrong += flash.memory[j / count] != rev(image[j]);
        return wrong;
    }

    QpflLoaderNode& loader()
    {
        auto* hub = cable->tap(0).model<sim::DebugHub>();
        EXPECT_NE(hub, nullptr);
        return dynamic_cast<QpflLoaderNode&>(hub->node(0));
    }
};

const char* const kQpflBench = R"(cable "QPFL Cable [SIM-1]"
param JtagClock 8000000
param JtagClockAutoAdjust 0
device part=vr1k05
hub
qpfl_loader grant_delay_us=500
qpfl_flash size=1048576 id=0x20,0xBA,0x18 program_us=300 sector_erase_us=20000
qpfl_flash size=1048576 id=0x20,0xBA,0x18 program_us=300 sector_erase_us=20000
)";

// Two flashes from the bench file take the combined image byte by byte,
// waiting out the grant and the busy times; a first flash (the one that
// answers status reads) that never becomes ready ends the run with an Error.
TEST_F(QpflBenchFile, ProgramsTheFlashesTheBenchFileDescribes)
{
    use_bench_file(kQpflBench);
    const std::vector<uint8_t> image = pattern(2 * (4096 + 300));
    give_image(image, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    EXPECT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
    for (unsigned f = 0; f < 2; ++f) {
        const QpflNorFlash& flash = loader().flash(f);
        EXPECT_EQ(wrong_share(flash, image, f, 2), 0u) << "flash " << f;
        EXPECT_EQ(flash.memory[image.size() / 2 + 1], 0xFF);
        EXPECT_EQ(flash.sector_erases, 1u);
    }

    // The first flash answers the status reads.
    std::string stuck = kQpflBench;
    stuck.replace(stuck.find("sector_erase_us=20000\n"), 22, "sector_erase_us=20000 never_ready\n");
    use_bench_file(stuck);
    give_image(pattern(3 * 512), PGM_OP_PROGRAM);
    EXPECT_FALSE(engage());
    EXPECT_FALSE(texts_of(MSG_RECORD::ERROR).empty());
    EXPECT_EQ(loader().flash(0).page_programs, 0u);
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
}

// The README's example bench: the JIC file's combined image ends up split
// over the two flashes of cable 1, and whole in the one flash of cable 2, as
// pgm_host --bench runs it.
TEST_F(QpflBenchFile, TheExampleBenchTakesTheJicFile)
{
    for (unsigned flashes : {2u, 1u}) {
        SCOPED_TRACE(flashes);
        std::string text, error;
        ASSERT_TRUE(sim::read_bounded_file(PGM_QPFL_EXAMPLE_BENCH, 1u << 20, "bench file", text, error)) << error;
        use_bench_file(text, flashes == 2 ? 0 : 1);
        PGM_CHAIN_ELEMENT& e = *chain.back();
        e.set_operation_mask(PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        e.set_file_path(FIO_PATH(std::string(PGM_QPFL_FIXTURE_DIR) + "/qspi256.jic"));
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&e, false, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                            false, false))
            << ::testing::PrintToString(posted_texts());
        EXPECT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
        EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
        const std::vector<uint8_t> image = sim::example_bitstream(8492, 9);
        for (unsigned f = 0; f < flashes; ++f) {
            const QpflNorFlash& flash = loader().flash(f);
            EXPECT_EQ(wrong_share(flash, image, f, flashes), 0u) << "flash " << f;
            EXPECT_EQ(flash.memory[image.size() / flashes], 0xFF) << "flash " << f;
        }
    }
}

} // namespace
