// TALVI speed mode: engage in JTAG mode over a TALVI10 that can run its
// speed-mode design (beside a TORVIL flash CPLD); the design's programming
// core writes the flash blocks. Then what the flash holds, what the core and
// the TAP saw, and what was posted.
#include "engine_bench.h"

#include "devdb.h"
#include "pgm_chain_element.h"
#include "sim_boundary_scan.h"
#include "sim_tap.h"
#include "sim_torvil.h"
#include "sup_ini.h"
#include "talvi_speed_bench.h"

#include <cstdio>

#include <algorithm>

namespace {

using namespace farnowtest;

constexpr unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr unsigned M = 2, D = 5; // two memories of 32 words

class FarnowSpeed : public enginetest::EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
        cfg_set_value("pgm_debug_level", "2"); // the speed-mode lines
    }

    // The TALVI10 with its speed-mode image, then the flash CPLD.
    TalviSpeedDevice add_device(unsigned op_mask, const std::vector<uint8_t>& image)
    {
        TalviSpeedDevice d = add_talvi_speed(*cable, elements, chain, op_mask, image, folder.path(), M, D);
        sim::Tap& torvil = add_part("TORVIL240", 0);
        torvil.attach(std::make_shared<sim::TorvilDevice>(torvil.desc()));
        return d;
    }

    bool debug_line(const std::string& text) const
    {
        const auto lines = texts_of(MSG_RECORD::DEBUG);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // The image with its two done words as the flash holds them once done.
    static std::vector<uint8_t> done_image(std::vector<uint8_t> image)
    {
        for (uint32_t w : {DONE_WORD, DONE_WORD + WIDTH / 8})
            for (unsigned k = 0; k < 4; ++k)
                image[w + k] = uint8_t(DONE_HELD >> (8 * k));
        return image;
    }
    static unsigned differences(const sim::TalviFlash& flash, const std::vector<uint8_t>& image, uint32_t first = 0,
                                uint32_t last = FLASH_BYTES)
    {
        unsigned wrong = 0;
        for (uint32_t a = first; a < last; ++a)
            wrong += flash.byte(a) != image[a];
        return wrong;
    }
    static void expect_clean(const sim::TalviFlash& flash)
    {
        EXPECT_EQ(flash.lost_words(), 0u);
        EXPECT_EQ(flash.refused_words(), 0u);
        EXPECT_EQ(flash.abandoned_erases(), 0u);
    }

    unsigned count_debug(const std::string& start) const
    {
        unsigned n = 0;
        for (const std::string& line : texts_of(MSG_RECORD::DEBUG))
            n += line.compare(0, start.size(), start) == 0;
        return n;
    }

    // After a failed pass: the device left ISP, its DSM was cleared and
    // nothing boots from the flash.
    static void expect_restarted_cleared(const sim::TalviFlash& flash)
    {
        EXPECT_FALSE(flash.isp_mode());
        EXPECT_FALSE(flash.real_time_isp());
        EXPECT_FALSE(flash.done());
        EXPECT_FALSE(flash.running());
        EXPECT_EQ(flash.word(0x900 / 4), 0xFFFFFFFFu);
    }

    // The success lines posted (the speed-mode image's load has its own).
    long successes() const
    {
        const auto texts = posted_texts();
        return long(std::count(texts.begin(), texts.end(), "Successfully performed operation(s)"));
    }

    ImageFolder folder;
};

PGME_PROGRAMMER* stopping_programmer = nullptr;

// Erase, program and verify through the core leave the flash holding the
// image in every slot with its ICB and done words; the device boots from
// it. The core saw, per slot, the exchange start, 50 idle clocks and the
// operation; per unit the 23-bit address and the unit's 32 x 2^D bits, each
// under its node instruction, then as many idle clocks.
TEST_F(FarnowSpeed, WritesTheSameFlashAsThePagePath)
{
    const auto image = random_image(21);
    TalviSpeedDevice d = add_device(WORK, image);
    d.flash->set_word(0x900 / 4, 0);
    d.tap->set_recording(true);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(differences(*d.flash, done_image(image)), 0u);
    EXPECT_TRUE(d.flash->done());
    EXPECT_TRUE(d.flash->running());
    EXPECT_FALSE(d.flash->isp_mode());
    expect_clean(*d.flash);
    EXPECT_EQ(d.core->refusals(), 0u);
    EXPECT_EQ(d.core->exchanges(), 6u) << "one for the information read, one per slot";
    EXPECT_EQ(d.core->completed(), 0x4000u / 4 / 32) << "units of the last exchange (CFM0)";
    EXPECT_TRUE(debug_line("QX IP: Device 1: Memory Count 2, Memory Depth 32"));
    // The DSM was cleared in the background entry, so no slot erases again.
    EXPECT_TRUE(debug_line("QX IP: Device 1: Block 1 operation e0 b0 p1 v1 - retry 0"));
    EXPECT_TRUE(debug_line("QX IP: Device 1: Block 5 operation e0 b0 p1 v1 - retry 0"));
    EXPECT_EQ(count_debug("QX IP: Device 1: Block"), 5u);
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());

    // What the TAP carried of the exchange (USER1 loads the node's
    // instruction through the hub's VIR, USER0 reaches its data register).
    const unsigned user0 = opcode("TALVI10", DEVDB_INSTR_USER0);
    const std::vector<sim::TapEvent>& events = d.tap->events();
    const unsigned unit_bits = 32u << D;
    // Every data scan also passes the TORVIL's BYPASS bit.
    constexpr unsigned BYPASS = 1;
    unsigned units = 0, starts = 0;
    for (size_t k = 0; k < events.size(); ++k) {
        const sim::TapEvent& e = events[k];
        if (e.kind != sim::TapEvent::Kind::DataScan || e.instruction != user0)
            continue;
        // The operation, its VIR load 50 idle clocks after the start's.
        if (e.value == 4 + BYPASS && k >= 3 && events[k - 3].kind == sim::TapEvent::Kind::Idle &&
            events[k - 3].value == 50)
            ++starts;
        if (e.value != unit_bits + BYPASS)
            continue;
        ++units;
        ASSERT_GE(k, 4u);
        ASSERT_LT(k + 1, events.size());
        EXPECT_EQ(events[k - 4].kind, sim::TapEvent::Kind::DataScan);
        EXPECT_EQ(events[k - 4].value, 23u + BYPASS) << "the unit's address";
        EXPECT_EQ(events[k + 1].kind, sim::TapEvent::Kind::Idle);
        EXPECT_EQ(events[k + 1].value, unit_bits);
    }
    EXPECT_EQ(starts, 5u);
    EXPECT_EQ(units, (FLASH_BYTES - 0x800) / (4u << D));
}

// A TALVI40, whose CFM0 and CFM2 + CFM1 each hold a whole configuration
// image: the core writes its blocks, at their own addresses, and the device
// boots from the flash.
TEST_F(FarnowSpeed, WritesAFlashThatHoldsItsConfigurationImages)
{
    constexpr const char* PART = "TALVI40";
    constexpr unsigned MEMORIES = 4, DEPTH = 8;
    const TalviLayout layout = talvi_layout(PART);
    ASSERT_EQ(layout.blocks.size(), 6u);
    const DEVDB_PART* part = devdb_find_part(PART);
    ASSERT_NE(part, nullptr);
    EXPECT_GE(layout.blocks[5].bytes * 8, part->config_bits) << "CFM0 holds an image";
    EXPECT_GE((layout.blocks[3].bytes + layout.blocks[4].bytes) * 8, part->config_bits) << "so do CFM2 and CFM1";

    auto image = random_image(41, PART);
    TalviSpeedDevice d =
        add_talvi_speed(*cable, elements, chain, WORK, image, folder.path(), MEMORIES, DEPTH, PART);
    sim::Tap& torvil = add_part("TORVIL240", 0);
    torvil.attach(std::make_shared<sim::TorvilDevice>(torvil.desc()));
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (uint32_t w : {layout.done_word, layout.done_word + layout.width / 8})
        for (unsigned k = 0; k < 4; ++k)
            image[w + k] = uint8_t(DONE_HELD >> (8 * k));
    EXPECT_EQ(differences(*d.flash, image, 0, layout.flash_bytes), 0u);
    EXPECT_TRUE(d.flash->done());
    EXPECT_TRUE(d.flash->running());
    expect_clean(*d.flash);
    EXPECT_EQ(d.core->refusals(), 0u);
    EXPECT_EQ(d.core->completed(), layout.blocks[5].bytes / (4u << DEPTH)) << "units of the last exchange (CFM0)";
    EXPECT_EQ(count_debug("QX IP: Device 1: Block"), 5u);
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
}

// Two TALVI devices around the flash CPLD are loaded and written one after
// the other, each with its own image.
TEST_F(FarnowSpeed, WritesTwoDevicesInTurn)
{
    const auto first_image = random_image(31), second_image = random_image(32);
    TalviSpeedDevice first = add_device(WORK, first_image);
    ImageFolder second_folder;
    TalviSpeedDevice second =
        add_talvi_speed(*cable, elements, chain, WORK, second_image, second_folder.path(), M, D);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(differences(*first.flash, done_image(first_image)), 0u);
    EXPECT_EQ(differences(*second.flash, done_image(second_image)), 0u);
    for (const TalviSpeedDevice* d : {&first, &second}) {
        EXPECT_TRUE(d->flash->running());
        EXPECT_EQ(d->fpga->configurations_started(), 1u);
        EXPECT_EQ(d->core->refusals(), 0u);
        expect_clean(*d->flash);
    }
    EXPECT_TRUE(debug_line("QX IP: Device 3: Second detection 1"));
}

// The core's status failures: a failed memory makes every status read of
// that exchange fail, and four in a row fail the attempt. A first failed
// program attempt is retried with erase (the half-written words come back
// only so) and the flash ends right; three failed attempts fail the pass,
// and the restart leaves ISP and clears the DSM, so no half-written image
// boots.
TEST_F(FarnowSpeed, FailedAttemptsAreRetriedWithEraseThenFailThePass)
{
    for (const unsigned failures : {1u, 2u, 3u}) {
        SCOPED_TRACE(failures);
        fresh_cable(6000000);
        const auto image = random_image(22);
        TalviSpeedDevice d = add_device(WORK, image);
        d.core->fail_exchanges = failures;
        d.core->fail_at_unit = 3;
        const bool ok = engage();
        EXPECT_EQ(ok, failures < 3) << ::testing::PrintToString(posted_texts());
        EXPECT_EQ(count_debug("QX IP: Device 1 status fail iteration"), 4 * failures);
        EXPECT_FALSE(debug_line("QX IP: Device 1 status fail iteration 4"));
        EXPECT_TRUE(debug_line("QX IP: Device 1: Block 1 operation e0 b0 p1 v1 - retry 0"));
        EXPECT_TRUE(debug_line("QX IP: Device 1: Block 1 operation e1 b0 p1 v1 - retry 1"));
        EXPECT_EQ(debug_line("QX IP: Device 1: Block 2 operation e0 b0 p1 v1 - retry 0"), failures < 3);
        EXPECT_EQ(d.core->refusals(), 0u);
        if (ok) {
            EXPECT_EQ(differences(*d.flash, done_image(image)), 0u);
            EXPECT_TRUE(d.flash->running());
        } else {
            expect_restarted_cleared(*d.flash);
        }
    }
}

// A core slower than the host's idle clocks fills its memories; the host
// asks it to wait (node instruction 6, three rounds of a host sleep and
// 20,000 idle clocks) until a memory is free. A core that completes no unit
// in 100 waits fails the attempt, three such attempts the pass, and the
// restart clears the DSM. Blank check rides along on the slow case.
TEST_F(FarnowSpeed, SlowCoreIsWaitedForAHundredTimesAtMost)
{
    struct Case {
        const char* what;
        unsigned slow;
        bool ok;
    };
    for (const Case& c : {Case{"four times slower", 4, true},
                          Case{"slower than 100 waits", 10000, false}}) {
        SCOPED_TRACE(c.what);
        fresh_cable(6000000);
        const auto image = random_image(29);
        TalviSpeedDevice d = add_device(WORK | PGM_OP_BLANK_CHECK, image);
        d.core->slow = c.slow;
        EXPECT_EQ(engage(), c.ok) << ::testing::PrintToString(posted_texts());
        EXPECT_EQ(d.core->refusals(), 0u);
        EXPECT_TRUE(debug_line("QX IP: Device 1: Block 1 operation e0 b1 p1 v1 - retry 0"));
        if (c.ok) {
            EXPECT_GT(d.core->wait_requests(), 0u);
            EXPECT_EQ(differences(*d.flash, done_image(image)), 0u);
            EXPECT_TRUE(d.flash->running());
            expect_clean(*d.flash);
        } else {
            EXPECT_EQ(d.core->wait_requests(), 3u * 100) << "100 waits for each of three attempts";
            EXPECT_TRUE(debug_line("QX IP: Device 1: Block 1 operation e1 b1 p1 v1 - retry 2"));
            EXPECT_EQ(count_debug("QX IP: Device 1: Block"), 3u);
            expect_restarted_cleared(*d.flash);
        }
    }
}

// Blank check alone: every unit's data scan is one bit; erased blocks pass,
// a programmed word fails the pass.
TEST_F(FarnowSpeed, BlankCheckSendsOneBitUnits)
{
    for (const bool programmed : {false, true}) {
        SCOPED_TRACE(programmed);
        fresh_cable(6000000);
        TalviSpeedDevice d = add_device(PGM_OP_BLANK_CHECK, random_image(30));
        // Done words in place, so that the design's load keeps the flash.
        for (uint32_t w : {DONE_WORD, DONE_WORD + WIDTH / 8})
            d.flash->set_word(w / 4, DONE_HELD);
        if (programmed)
            d.flash->set_word(0x4800 / 4 + 7, 0x12345678);
        EXPECT_EQ(engage(), !programmed) << ::testing::PrintToString(posted_texts());
        EXPECT_EQ(d.core->refusals(), 0u);
        EXPECT_TRUE(debug_line("QX IP: Device 1: Block 1 operation e0 b1 p0 v0 - retry 0"));
        EXPECT_EQ(count_debug("QX IP: Device 1: Block"), programmed ? 3u + 3u : 5u);
        EXPECT_EQ(d.flash->word(0x800 / 4), 0xFFFFFFFFu);
    }
}

// Failures from the background entry on: the restart runs (the device
// leaves ISP, its DSM cleared), and the pass fails.
TEST_F(FarnowSpeed, FailedBackgroundEntryOrCoreInformationFailsThePass)
{
    struct Case {
        const char* what;
        bool secure;
        int reported_depth, reported_memories;
    };
    for (const Case& c : {Case{"the DSM check of the background entry reads 0", true, -1, -1},
                          Case{"the core reports a depth above 20", false, 21, -1},
                          Case{"the core reports no memories", false, -1, 0}}) {
        SCOPED_TRACE(c.what);
        fresh_cable(6000000);
        TalviSpeedDevice d = add_device(WORK, random_image(23));
        d.flash->secure_mode = c.secure;
        d.core->reported_depth = c.reported_depth;
        d.core->reported_memories = c.reported_memories;
        d.flash->set_word(0x900 / 4, 0);
        EXPECT_FALSE(engage());
        EXPECT_EQ(d.core->completed(), 0u);
        EXPECT_EQ(count_debug("QX IP: Device 1: Block"), 0u);
        EXPECT_EQ(d.core->wait_requests(), 0u);
        EXPECT_FALSE(d.flash->isp_mode());
        EXPECT_FALSE(d.flash->done());
        EXPECT_FALSE(d.flash->running());
        EXPECT_TRUE(posted("Operation failed")) << ::testing::PrintToString(posted_texts());
        EXPECT_FALSE(posted("Unexpected error in JTAG server -- error code 3"));
    }
}

// The load had to clear the device's done bits (the flash held none) while
// only the UFM partition was to be programmed, keeping the ICB: the device
// is made a full-chip erase and program, with its warning.
TEST_F(FarnowSpeed, LoadThatClearedTheDoneBitsEnforcesAFullChipRun)
{
    auto image = random_image(24);
    // An intact ICB backup record in CFM0 (each even byte the complement of
    // the next), held by the flash as well, so that the plan keeps the ICB.
    constexpr uint32_t BACKUP_AT = 0x6800;
    for (unsigned k = 0; k < 16; k += 2) {
        image[BACKUP_AT + k + 1] = uint8_t(0x40 + k);
        image[BACKUP_AT + k] = uint8_t(~image[BACKUP_AT + k + 1]);
    }
    TalviSpeedDevice d = add_device(0, image);
    d.element->set_icb_backup_flag(true);
    d.element->add_child(8, "ufm.hex", PGM_OP_PROGRAM, 2);
    d.element->set_child_range(0, 0x800, 0x2800);
    for (uint32_t a = BACKUP_AT; a < BACKUP_AT + 16; a += 4)
        d.flash->set_word(a / 4, uint32_t(image[a]) | uint32_t(image[a + 1]) << 8 | uint32_t(image[a + 2]) << 16 |
                                     uint32_t(image[a + 3]) << 24);
    ASSERT_FALSE(d.flash->done());
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const auto texts = posted_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Perform full chip erase and program at device index 1"), 1)
        << ::testing::PrintToString(texts);
    EXPECT_EQ(differences(*d.flash, done_image(image)), 0u);
    EXPECT_TRUE(d.flash->running());
    EXPECT_EQ(count_debug("QX IP: Device 1: Block"), 5u);
}

// Speed mode is not chosen: the page path programs the flash, and the
// speed-mode design is never loaded nor its core reached.
TEST_F(FarnowSpeed, PagePathRunsWhereSpeedModeDoesNotApply)
{
    struct Case {
        const char* what;
        unsigned op_mask;
        bool real_time_isp, clamp, image_missing, setting_off;
    };
    const Case cases[] = {
        {"real-time ISP", WORK, true, false, false, false},
        {"I/O clamp", WORK, false, true, false, false},
        {"examine", PGM_OP_EXAMINE, false, false, false, false},
        {"erase only", PGM_OP_ERASE, false, false, false, false},
        {"no speed-mode image", WORK, false, false, true, false},
        {"PGM_TALVI_POF_SPEEDMODE off", WORK, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_cable(6000000);
        cfg_reset();
        const auto image = random_image(25);
        TalviSpeedDevice d = add_device(c.op_mask, image);
        if (c.real_time_isp)
            d.element->set_flag_byte(0, uint8_t(d.element->get_flag_byte(0) | 0x02));
        if (c.clamp) {
            auto bsr = std::make_shared<sim::BoundaryScan>(
                std::vector<uint32_t>{opcode("TALVI10", PGM_INSTR_NAME(1)), opcode("TALVI10", PGM_INSTR_NAME(2))},
                3 * 64);
            d.tap->attach(bsr);
            const std::string ips = folder.path() + "/clamp.ips";
            std::FILE* f = std::fopen(ips.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("PIN 3 LOW\n", f);
            std::fclose(f);
            d.element->set_ips_file_path(FIO_PATH(ips));
        }
        if (c.image_missing) {
            ASSERT_EQ(std::remove(d.image_path.c_str()), 0);
        }
        if (c.setting_off)
            cfg_set_value("PGM_TALVI_POF_SPEEDMODE", "off");
        const bool ok = engage();
        EXPECT_EQ(d.fpga->configurations_started(), 0u);
        EXPECT_EQ(d.core->exchanges(), 0u);
        EXPECT_EQ(count_debug("QX IP:"), 0u);
        if (c.op_mask == WORK) {
            EXPECT_TRUE(ok) << ::testing::PrintToString(posted_texts());
            EXPECT_EQ(differences(*d.flash, done_image(image)), 0u);
        } else if (c.op_mask == PGM_OP_ERASE) {
            EXPECT_TRUE(ok) << ::testing::PrintToString(posted_texts());
            EXPECT_EQ(d.flash->word(0x800 / 4), 0xFFFFFFFFu);
            EXPECT_GE(d.flash->completed_erases(), 1u);
        }
    }
}

// A user stop while the core writes fails the pass; the restart still
// takes the device out of ISP with its DSM cleared.
TEST_F(FarnowSpeed, UserStopWhileTheCoreWritesFailsThePass)
{
    TalviSpeedDevice d = add_device(WORK, random_image(26));
    stopping_programmer = &programmer;
    programmer.set_progress_func([](unsigned percent) {
        if (percent > 40)
            stopping_programmer->set_user_stop(true);
    });
    EXPECT_FALSE(engage());
    programmer.set_progress_func(nullptr);
    EXPECT_TRUE(posted("Operation canceled")) << ::testing::PrintToString(posted_texts());
    EXPECT_GT(d.core->completed(), 0u);
    EXPECT_FALSE(debug_line("QX IP: Device 1: Block 5 operation e0 b0 p1 v1 - retry 0"));
    expect_restarted_cleared(*d.flash);
}

// Zeros programming sends zero units (program and verify) and leaves the
// element's data alone; bytes past a short image are sent erased.
TEST_F(FarnowSpeed, ZerosProgrammingAndShortImages)
{
    {
        SCOPED_TRACE("zeros programming");
        cfg_set_value("pgm_enable_zeros_programming", "on");
        const auto image = random_image(27);
        TalviSpeedDevice d = add_device(WORK, image);
        ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
        for (uint32_t a = 0x800; a < FLASH_BYTES; a += 0x400)
            EXPECT_EQ(d.flash->word(a / 4), 0u) << a;
        const PGMIO_BITFIELD* data = d.element->get_bitfield();
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), data->get_base_address()));
        cfg_reset();
    }
    {
        SCOPED_TRACE("short image");
        fresh_cable(6000000);
        cfg_set_value("pgm_debug_level", "2");
        auto image = random_image(28);
        image.resize(0x3000);
        TalviSpeedDevice d = add_device(WORK, image);
        ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
        image.resize(FLASH_BYTES, 0xFF);
        EXPECT_EQ(differences(*d.flash, done_image(image)), 0u);
        EXPECT_EQ(count_debug("QX IP: Device 1: Block"), 5u);
    }
}

// A release the server refuses fails the pass: the engine's opens before
// the load, the load's own (a run of its own inside the pass), or the
// core's node or hub after either detection. The refusal and the failure
// line are posted once each and there is no success line; a flash the core
// had written keeps its image (only a half-written ICB is cleared), and
// every handle was closed all the same, so the next run on the bench writes
// it.
TEST_F(FarnowSpeed, ARefusedReleaseFailsThePassAndTheNextRunWrites)
{
    struct Case {
        const char* what;
        unsigned close;  // the run's tapx_close_device calls that pass first
        const char* error;
        bool loaded;     // the load of the speed-mode image succeeded
        bool written;
    };
    // The run's other closes (the engine's opens around the background
    // entry and the restart) failed the pass before.
    const char* const REFUSED = "Unexpected error in JTAG server -- error code 13";
    for (const Case& c : {Case{"the engine's opens", 0, "Device not responding", false, false},
                          Case{"the load's own", 1, "Device not responding", false, false},
                          Case{"the node after the first detection", 2, REFUSED, true, false},
                          Case{"the hub after the first detection", 3, REFUSED, true, false},
                          Case{"the node after the writes", 5, REFUSED, true, true},
                          Case{"the hub after the writes", 6, REFUSED, true, true}}) {
        SCOPED_TRACE(c.what);
        fresh_cable(6000000);
        const auto image = random_image(24);
        TalviSpeedDevice d = add_device(WORK, image);
        d.flash->set_word(0x900 / 4, 0);
        bench->faults().inject("tapx_close_device", TAPX_ERR_NOT_RESPONDING, 1, c.close);
        EXPECT_FALSE(engage());
        const auto errors = texts_of(MSG_RECORD::ERROR);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), c.error), 1) << ::testing::PrintToString(errors);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), "Operation failed"), 1) << ::testing::PrintToString(errors);
        // The load of the speed-mode image is a run of its own, with its own
        // success line; the pass's is not posted.
        EXPECT_EQ(successes(), c.loaded ? 1 : 0) << ::testing::PrintToString(posted_texts());
        EXPECT_EQ(differences(*d.flash, done_image(image)) == 0, c.written);

        bench->faults().clear();
        sink.clear();
        EXPECT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
        EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty());
        EXPECT_EQ(successes(), 2);
        EXPECT_EQ(differences(*d.flash, done_image(image)), 0u);
        EXPECT_TRUE(d.flash->running());
    }
}

} // namespace
