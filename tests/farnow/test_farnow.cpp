// TALVI flash FPGAs over JTAG: engage in JTAG mode over simulated TALVI
// flashes (beside a TORVIL flash CPLD), then what each flash holds, what each
// TAP lived through and what was posted.
#include "engine_bench.h"

#include "pgm_chain_element.h"
#include "pgmio_bitfield.h"
#include "pgme_farnow_algorithm.h"
#include "pgmio_ekp_file.h"
#include "pgmio_pof_file.h"
#include "sim_boundary_scan.h"
#include "sim_cable.h"
#include "sim_fpga_flash.h"
#include "sim_tap.h"
#include "sim_torvil.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "talvi_speed_bench.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <unistd.h>

namespace {

using enginetest::EngineBench;

using farnowtest::BLOCKS;
using farnowtest::DONE_HELD;
using farnowtest::DONE_WORD;
using farnowtest::FLASH_BYTES;
using farnowtest::FLASH_ID;
using farnowtest::WIDTH;

using farnowtest::random_image;
class Farnow : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
    }

    std::shared_ptr<sim::TalviFlash> add_talvi(unsigned op_mask, const std::vector<uint8_t>& image)
    {
        sim::Tap& tap = add_part("TALVI10", op_mask);
        auto flash = std::make_shared<sim::TalviFlash>(tap.desc(), BLOCKS, DONE_WORD, WIDTH, FLASH_ID, DONE_HELD);
        tap.attach(flash);
        PGM_CHAIN_ELEMENT* element = chain.back();
        element->set_file_path(FIO_PATH("design.pof"));
        auto* data = new PGMIO_BITFIELD("design.pof", 0);
        data->set_data(image.data(), unsigned(image.size() * 8));
        element->set_bitfield(data);
        return flash;
    }

    // Bytes of [first, last) where the flash differs from the image.
    static unsigned differences(const sim::TalviFlash& flash, const std::vector<uint8_t>& image, uint32_t first,
                                uint32_t last)
    {
        unsigned wrong = 0;
        for (uint32_t a = first; a < last; ++a)
            wrong += flash.byte(a) != image[a];
        return wrong;
    }

    // The flash holds the image, its two done words and boots from it.
    static void expect_holds(const sim::TalviFlash& flash, const std::vector<uint8_t>& image)
    {
        std::vector<uint8_t> expected = image;
        for (uint32_t w : {DONE_WORD, DONE_WORD + WIDTH / 8})
            for (unsigned k = 0; k < 4; ++k)
                expected[w + k] = uint8_t(DONE_HELD >> (8 * k));
        EXPECT_EQ(differences(flash, expected, 0, FLASH_BYTES), 0u);
        EXPECT_TRUE(flash.done());
        EXPECT_TRUE(flash.running());
        EXPECT_FALSE(flash.isp_mode());
        EXPECT_EQ(flash.lost_words(), 0u);
        EXPECT_EQ(flash.refused_words(), 0u);
        EXPECT_EQ(flash.abandoned_erases(), 0u);
    }
};

constexpr unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Two TALVI devices holding something else and a flash CPLD beside them:
// erase, program and verify leave each TALVI flash holding its image, done
// and running; the CPLD is in bypass throughout.
TEST_F(Farnow, ProgramsTwoDevicesSideBySideBesideAFlashCpld)
{
    const auto first_image = random_image(1);
    const auto second_image = random_image(2);
    auto first = add_talvi(WORK, first_image);
    sim::Tap& torvil_tap = add_part("TORVIL240", 0);
    torvil_tap.attach(std::make_shared<sim::TorvilDevice>(torvil_tap.desc()));
    auto second = add_talvi(WORK, second_image);
    first->set_word(0x900, 0);
    second->set_word(0x10, 0x1234);

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_holds(*first, first_image);
    expect_holds(*second, second_image);
    EXPECT_TRUE(posted("Erasing TALVI configuration device(s)")) << ::testing::PrintToString(posted_texts());
}

// What a TAP sees of one programmed page: the address, the program
// instruction, then 512 word scans each followed by the word time.
TEST_F(Farnow, ProgramsAPageAsAnAddressAnInstructionAndTimedWords)
{
    const auto image = random_image(3);
    auto flash = add_talvi(PGM_OP_PROGRAM, image);
    sim::Tap& tap = cable->tap(0);
    tap.set_recording(true);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const std::vector<sim::TapEvent>& events = tap.events();
    const unsigned program = opcode("TALVI10", PGM_INSTR_NAME(44));
    const unsigned address = opcode("TALVI10", PGM_INSTR_NAME(10));
    // The first page of UFM1: address scan, instruction, then the words.
    auto it = std::find_if(events.begin(), events.end(), [&](const sim::TapEvent& e) {
        return e.kind == sim::TapEvent::Kind::Instruction && e.value == program;
    });
    ASSERT_NE(it, events.end());
    ASSERT_GE(it - events.begin(), 2);
    EXPECT_EQ((it - 2)->kind, sim::TapEvent::Kind::Instruction);
    EXPECT_EQ((it - 2)->value, address);
    EXPECT_EQ((it - 1)->kind, sim::TapEvent::Kind::DataScan);
    EXPECT_EQ((it - 1)->value, 23u);
    unsigned words = 0;
    for (++it; it != events.end() && it->kind != sim::TapEvent::Kind::Instruction; ++it) {
        if (it->kind == sim::TapEvent::Kind::DataScan) {
            EXPECT_EQ(it->value, 32u);
            EXPECT_EQ(it->instruction, program);
            ++words;
        } else if (it->kind == sim::TapEvent::Kind::Wait) {
            EXPECT_EQ(it->value, 320u);
        }
    }
    EXPECT_EQ(words, 512u);
    expect_holds(*flash, image);
    // ISP entry: the enable instruction, then its 10,000 us.
    const unsigned isp = opcode("TALVI10", PGM_INSTR_NAME(5));
    auto entry = std::find_if(events.begin(), events.end(), [&](const sim::TapEvent& e) {
        return e.kind == sim::TapEvent::Kind::Instruction && e.value == isp;
    });
    ASSERT_NE(entry, events.end());
    ASSERT_NE(entry + 1, events.end());
    EXPECT_EQ((entry + 1)->kind, sim::TapEvent::Kind::Wait);
    EXPECT_EQ((entry + 1)->value, 10000u);
}

const char* const SECURE_WARNING =
    "Operation failed on device 1. If JTAG secure mode is enabled, retry with JTAG secure mode disabled.";

// A device whose DSM check reads 0 is warned about and left out while the
// other is programmed.
TEST_F(Farnow, SecureModeLeavesOneDeviceOut)
{
    const auto image = random_image(4);
    auto first = add_talvi(WORK, image);
    auto second = add_talvi(WORK, image);
    first->secure_mode = true;
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(posted(SECURE_WARNING));
    expect_holds(*second, image);
    EXPECT_FALSE(first->done());
    EXPECT_EQ(differences(*first, std::vector<uint8_t>(FLASH_BYTES, 0xFF), 0, FLASH_BYTES), 0u) << "programmed anyway";
}

// When no device passes the DSM check the run fails and nothing is
// programmed.
TEST_F(Farnow, SecureModeOnEveryDeviceFails)
{
    const auto image = random_image(4);
    auto first = add_talvi(WORK, image);
    auto second = add_talvi(WORK, image);
    first->secure_mode = second->secure_mode = true;
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(SECURE_WARNING));
    EXPECT_FALSE(first->done());
    EXPECT_FALSE(second->done());
    EXPECT_FALSE(first->isp_mode());
}

// Real-time ISP: entry 25 with its wait, no ISP enable, exit 26; the running
// design keeps running and the flash is programmed.
TEST_F(Farnow, RealTimeIspKeepsTheDesignRunning)
{
    const auto image = random_image(5);
    auto flash = add_talvi(WORK, image);
    chain[0]->set_flag_byte(0, 0x02);
    sim::Tap& tap = cable->tap(0);
    tap.set_recording(true);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const unsigned bgp = opcode("TALVI10", PGM_INSTR_NAME(25));
    const unsigned bgp_exit = opcode("TALVI10", PGM_INSTR_NAME(26));
    const unsigned isp = opcode("TALVI10", PGM_INSTR_NAME(5));
    const auto& events = tap.events();
    auto entry = std::find_if(events.begin(), events.end(), [&](const sim::TapEvent& e) {
        return e.kind == sim::TapEvent::Kind::Instruction && e.value == bgp;
    });
    ASSERT_NE(entry, events.end());
    ASSERT_NE(entry + 1, events.end());
    EXPECT_EQ((entry + 1)->kind, sim::TapEvent::Kind::Wait);
    EXPECT_EQ((entry + 1)->value, 350000u);
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [&](const sim::TapEvent& e) {
        return e.kind == sim::TapEvent::Kind::Instruction && e.value == isp;
    }));
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const sim::TapEvent& e) {
        return e.kind == sim::TapEvent::Kind::Instruction && e.value == bgp_exit;
    }));
    EXPECT_EQ(differences(*flash, image, 0x800, FLASH_BYTES), 0u);
    EXPECT_TRUE(flash->done());
}

// A blank check of a flash holding a word, and a verify of a flash that does
// not hold the image, fail with their messages.
class FarnowMismatch : public Farnow, public ::testing::WithParamInterface<std::pair<unsigned, const char*>> {};

TEST_P(FarnowMismatch, FailsWithItsMessage)
{
    const auto image = random_image(6);
    auto flash = add_talvi(GetParam().first, image);
    flash->set_word(0x3000 / 4, 0x5A5A5A5A);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(GetParam().second)) << ::testing::PrintToString(posted_texts());
}

INSTANTIATE_TEST_SUITE_P(Farnow, FarnowMismatch,
                         ::testing::Values(std::make_pair(unsigned(PGM_OP_BLANK_CHECK),
                                                          "Blank-Check failure on device number 1"),
                                           std::make_pair(unsigned(PGM_OP_VERIFY),
                                                          "Verify failure on device number 1")));

// Zeros programming shifts zero words into every slot; the element's data
// stay as they were.
TEST_F(Farnow, ZerosProgrammingShiftsZerosAndKeepsTheData)
{
    cfg_set_value("pgm_enable_zeros_programming", "on");
    const auto image = random_image(8);
    auto flash = add_talvi(PGM_OP_PROGRAM, image);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(differences(*flash, std::vector<uint8_t>(FLASH_BYTES, 0), 0, FLASH_BYTES), 0u);
    const PGMIO_BITFIELD* data = chain[0]->get_bitfield();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), data->get_base_address()));
}

// An image shorter than the flash: the bytes it lacks are programmed and
// verified as erased, never read from beyond the data.
TEST_F(Farnow, ShortImageProgramsTheMissingBytesErased)
{
    std::vector<uint8_t> image = random_image(9);
    image.resize(0x3001);
    auto flash = add_talvi(WORK, image);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(differences(*flash, image, 0x800, 0x3001), 0u);
    image.resize(FLASH_BYTES, 0xFF);
    EXPECT_EQ(differences(*flash, image, 0x3001, FLASH_BYTES), 0u);
}

PGME_PROGRAMMER* stopping_programmer = nullptr;

// A user stop while the second slot is programmed ends the run in the middle
// of a page: the run fails and the device leaves programming mode unfinished.
TEST_F(Farnow, UserStopMidPageFailsAndLeavesIsp)
{
    const auto image = random_image(10);
    auto flash = add_talvi(PGM_OP_PROGRAM, image);
    stopping_programmer = &programmer;
    programmer.set_progress_func([](unsigned percent) {
        if (percent > 12)
            stopping_programmer->set_user_stop(true);
    });
    EXPECT_FALSE(engage());
    programmer.set_progress_func(nullptr);
    EXPECT_FALSE(flash->isp_mode());
    EXPECT_FALSE(flash->done());
    EXPECT_NE(differences(*flash, image, 0x1800, 0x2800), 0u);
}

// An intact ICB backup record (each even byte the complement of the next).
void put_backup_record(std::vector<uint8_t>& image, uint32_t at, uint8_t seed)
{
    for (unsigned k = 0; k < 16; k += 2) {
        image[at + k + 1] = uint8_t(seed + k);
        image[at + k] = uint8_t(~image[at + k + 1]);
    }
}
constexpr uint32_t BACKUP_AT = 0x6800; // CFM0, where TALVI10 keeps it

// A partition covering UFM1 and UFM0 (and part of CFM2) asks for a program
// on an element that asks for nothing itself. When the device holds the ICB
// backup record of the new data, the two UFM blocks are erased block by
// block and programmed and the DSM, the CFM blocks and the done words are
// left alone; a differing record (all 16 bytes count), or data without one,
// make it a full-chip erase and program with its warning.
struct ICB_CASE {
    int flash_record;   // the seed of the record the device holds; -1: the data carry no record
    int differing_byte; // a byte of the held record changed (-1: none)
    bool kept;
};

class FarnowPartition : public Farnow, public ::testing::WithParamInterface<ICB_CASE> {};

TEST_P(FarnowPartition, KeepsTheIcbOnlyWhenTheBackupMatches)
{
    const int flash_record = GetParam().flash_record;
    const bool kept = GetParam().kept;
    auto image = random_image(11);
    put_backup_record(image, BACKUP_AT, 0x30);
    auto flash = add_talvi(0, image);
    chain[0]->set_icb_backup_flag(flash_record >= 0);
    chain[0]->add_child(8, "ufm.hex", PGM_OP_PROGRAM, 2);
    chain[0]->set_child_range(0, 0x800, 0x2800);
    std::vector<uint8_t> held(FLASH_BYTES, 0xFF);
    put_backup_record(held, BACKUP_AT, uint8_t(flash_record < 0 ? 0x30 : flash_record));
    if (GetParam().differing_byte >= 0)
        held[BACKUP_AT + GetParam().differing_byte] ^= 0x10;
    for (uint32_t k = 0; k < 16; k += 4)
        flash->set_word((BACKUP_AT + k) / 4, uint32_t(held[BACKUP_AT + k]) | uint32_t(held[BACKUP_AT + k + 1]) << 8 |
                                                 uint32_t(held[BACKUP_AT + k + 2]) << 16 |
                                                 uint32_t(held[BACKUP_AT + k + 3]) << 24);
    flash->set_word(0x900 / 4, 0);
    flash->set_word(0x100 / 4, 0x11111111);
    flash->set_word(0x3000 / 4, 0x22222222);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(posted("Perform full chip erase and program at device index 1"), !kept)
        << ::testing::PrintToString(posted_texts());
    if (!kept) {
        expect_holds(*flash, image);
        return;
    }
    EXPECT_EQ(differences(*flash, image, 0x800, 0x2800), 0u);
    EXPECT_EQ(flash->word(0x100 / 4), 0x11111111u);
    EXPECT_EQ(flash->word(0x3000 / 4), 0x22222222u);
    EXPECT_EQ(flash->word(0x2C00 / 4), 0xFFFFFFFFu);
    EXPECT_EQ(differences(*flash, held, BACKUP_AT, BACKUP_AT + 16), 0u);
    EXPECT_FALSE(flash->done());
    EXPECT_EQ(flash->completed_erases(), 2u);
    EXPECT_EQ(flash->abandoned_erases(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Farnow, FarnowPartition,
                         ::testing::Values(ICB_CASE{0x30, -1, true}, ICB_CASE{0x31, -1, false},
                                           ICB_CASE{-1, -1, false}, ICB_CASE{0x30, 13, false},
                                           ICB_CASE{0x30, 15, false}));

// A full-chip erase that fails in real-time ISP (no device passes the DSM
// check) warns that the devices must be in user mode.
TEST_F(Farnow, FailedFullChipEraseInRealTimeIspWarns)
{
    auto flash = add_talvi(WORK, random_image(12));
    chain[0]->set_flag_byte(0, 0x02);
    flash->secure_mode = true;
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted("The real-time ISP option for Talvi is selected. Ensure all Talvi devices being programmed "
                       "are in user mode when requesting this programming option"))
        << ::testing::PrintToString(posted_texts());
}

// A key file: its backup record at the key address (word 0x1A00, in CFM0)
// and its ICB data at the start of the DSM.
struct KEY_FILE {
    unsigned char address[3];
    std::vector<uint8_t> backup, icb;
};

KEY_FILE key_file(uint32_t word_address)
{
    KEY_FILE k{{0, 0, 0}, random_image(13), random_image(14)};
    k.backup.resize(16);
    k.icb.resize(128);
    for (unsigned b = 0; b < 23; ++b)
        if ((word_address >> b) & 1)
            k.address[(22 - b) / 8] = uint8_t(k.address[(22 - b) / 8] | (1u << ((22 - b) % 8)));
    return k;
}

class FarnowKey : public Farnow {
protected:
    std::shared_ptr<sim::TalviFlash> add_key_device(const KEY_FILE& k)
    {
        auto flash = add_talvi(PGM_OP_PROGRAM, {});
        chain.back()->set_file_path(FIO_PATH("key.ekp"));
        auto* data = new PGMIO_BITFIELD("key.ekp", 0);
        data->set_talvi_key(k.address, k.backup.data(), k.icb.data());
        chain.back()->set_bitfield(data);
        return flash;
    }
};

constexpr uint32_t KEY_WORD = 0x1A00;

// The key file leaves its backup record and its ICB data in the flash; the
// device leaves programming mode.
TEST_F(FarnowKey, KeyFileLeavesItsRecordAndIcbInTheFlash)
{
    const KEY_FILE k = key_file(KEY_WORD);
    auto flash = add_key_device(k);
    flash->set_word(KEY_WORD + 8, 0);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (unsigned b = 0; b < 16; ++b)
        EXPECT_EQ(flash->byte(KEY_WORD * 4 + b), k.backup[b]) << b;
    for (unsigned b = 0; b < 128; ++b)
        EXPECT_EQ(flash->byte(b), k.icb[b]) << b;
    EXPECT_EQ(flash->word(KEY_WORD + 8), 0xFFFFFFFFu) << "not erased";
    EXPECT_FALSE(flash->isp_mode());
    EXPECT_EQ(flash->lost_words() + flash->refused_words(), 0u);
}

// A key backup that reads back wrong fails the run; the ICB data are still
// written and the device leaves programming mode.
TEST_F(FarnowKey, FailedBackupVerifyFailsButTheIcbIsWritten)
{
    const KEY_FILE k = key_file(KEY_WORD);
    auto flash = add_key_device(k);
    flash->stuck_word = KEY_WORD + 1;
    EXPECT_FALSE(engage());
    for (unsigned b = 0; b < 128; ++b)
        EXPECT_EQ(flash->byte(b), k.icb[b]) << b;
    EXPECT_FALSE(flash->isp_mode());
}

// A key file without its areas is an internal error, not a read of nothing.
TEST_F(FarnowKey, MissingKeyAreasAreAnInternalError)
{
    add_talvi(PGM_OP_PROGRAM, {});
    chain.back()->set_file_path(FIO_PATH("key.ekp"));
    chain.back()->set_bitfield(new PGMIO_BITFIELD("key.ekp", 0));
    EXPECT_FALSE(engage());
    const auto errors = internal_errors();
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [](const std::string& e) { return e.find("addr != NULL") != std::string::npos; }),
              errors.end())
        << ::testing::PrintToString(errors);
}

// The I/O clamp: a device with a clamp file has its pins captured and the
// clamp values preloaded (the start-up pins A, cell 12, and B, cell 13,
// released) before it enters ISP holding them; after the exit the start-up
// drives B high, waits, drives A high and gives the design its user-mode
// delay.
class FarnowClamp : public Farnow, public ::testing::WithParamInterface<std::pair<int, unsigned>> {
protected:
    static constexpr unsigned CELLS = 64;
    static constexpr unsigned PIN_A = 12, PIN_B = 13;

    std::shared_ptr<sim::BoundaryScan> add_clamp(sim::Tap& tap, const char* settings)
    {
        auto bsr = std::make_shared<sim::BoundaryScan>(
            std::vector<uint32_t>{opcode("TALVI10", PGM_INSTR_NAME(1)), opcode("TALVI10", PGM_INSTR_NAME(2))},
            3 * CELLS);
        sim::BitVector pins(3 * CELLS);
        for (unsigned c = 0; c < CELLS; ++c)
            pins.set(3 * c, c % 2);
        bsr->set_pins(pins);
        tap.attach(bsr);
        m_path = gen_get_temp_path() + "/talvi_clamp_" + std::to_string(getpid()) + ".ips";
        std::FILE* f = std::fopen(m_path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fputs(settings, f);
            std::fclose(f);
        }
        chain.back()->set_ips_file_path(FIO_PATH(m_path));
        return bsr;
    }
    void TearDown() override
    {
        if (!m_path.empty())
            std::remove(m_path.c_str());
        Farnow::TearDown();
    }

    // A pin as a latched register drives it: -1 undriven, else its level.
    static int driven(const sim::BitVector& bits, unsigned cell)
    {
        if (bits.size() < 3 * CELLS || !bits.get(3 * cell + 2))
            return -1;
        return bits.get(3 * cell + 1) ? 1 : 0;
    }

    // The tap's events without the idle clocks between them.
    static std::string sequence(const std::vector<sim::TapEvent>& events)
    {
        std::vector<sim::TapEvent> kept;
        for (const sim::TapEvent& e : events)
            if (e.kind != sim::TapEvent::Kind::Idle)
                kept.push_back(e);
        return sim::format_events(kept);
    }

    std::string m_path;
};

TEST_P(FarnowClamp, EntersIspHoldingThePinsAndStartsUpThroughThem)
{
    const int user_delay = GetParam().first;
    if (user_delay >= 0) {
        cfg_set_user_ini_int_value(88, 1, false);
        cfg_set_user_ini_int_value(89, user_delay, false);
    }
    const auto image = random_image(20);
    auto flash = add_talvi(WORK, image);
    sim::Tap& tap = cable->tap(0);
    auto bsr = add_clamp(tap, "PIN 3 LOW\nPIN 6 HIGH\nPIN 7 TRI\n");
    tap.set_recording(true);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_holds(*flash, image);

    const std::string events = sequence(tap.events());
    const std::string sample = std::to_string(opcode("TALVI10", PGM_INSTR_NAME(1)));
    const std::string entry = "IR " + sample + "; DR 192 @" + sample + "; DR 192 @" + sample + "; IR " +
                              std::to_string(opcode("TALVI10", PGM_INSTR_NAME(6))) + "; WAIT 10000";
    EXPECT_NE(events.find(entry), std::string::npos) << events.substr(0, 300);
    const std::string extest = std::to_string(opcode("TALVI10", PGM_INSTR_NAME(2)));
    const std::string start_up = "IR " + std::to_string(opcode("TALVI10", PGM_INSTR_NAME(7))) + "; IR " + extest +
                                 "; DR 192 @" + extest + "; WAIT 150000; DR 192 @" + extest + "; WAIT " +
                                 std::to_string(1000 + GetParam().second);
    // The recorder joins the pin-A wait and the user-mode delay; both come
    // last, carried out before the run ends.
    const std::string tail = events.substr(events.size() - std::min(events.size(), start_up.size()));
    EXPECT_EQ(tail, start_up);

    // In ISP the clamp held the file's settings, the sampled levels elsewhere
    // and left the two start-up pins undriven.
    const sim::BitVector& held = flash->clamp_held();
    EXPECT_EQ(driven(held, 3), 0);
    EXPECT_EQ(driven(held, 6), 1);
    EXPECT_EQ(driven(held, 7), -1);
    EXPECT_EQ(driven(held, 4), 0);
    EXPECT_EQ(driven(held, 5), 1);
    EXPECT_EQ(driven(held, PIN_A), -1);
    EXPECT_EQ(driven(held, PIN_B), -1);
    // The start-up: B high with A still released, 150 ms later A high too;
    // the other pins stay as the clamp held them.
    // Updates: the capture scan, the preload, then the two start-up scans.
    const auto& updates = bsr->updates();
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[1].bits, held);
    EXPECT_EQ(driven(updates[2].bits, PIN_A), -1);
    EXPECT_EQ(driven(updates[2].bits, PIN_B), 1);
    EXPECT_EQ(driven(updates[3].bits, PIN_A), 1);
    EXPECT_EQ(driven(updates[3].bits, PIN_B), 1);
    EXPECT_EQ(driven(updates[3].bits, 6), 1);
    EXPECT_EQ(driven(updates[3].bits, 3), 0);
    EXPECT_GE(updates[3].us - updates[2].us, 150000u);
    EXPECT_GE(updates[2].us, flash->clamp_entry_us());
}

// User-INI 88 off: 20,000 us; on: the value of setting 89.
INSTANTIATE_TEST_SUITE_P(Farnow, FarnowClamp,
                         ::testing::Values(std::make_pair(-1, 20000u), std::make_pair(5000, 5000u)));

// A clamp file that cannot be used fails the ISP entry before any device
// enters ISP.
TEST_F(FarnowClamp, BadClampFileFailsBeforeIsp)
{
    auto flash = add_talvi(WORK, random_image(21));
    add_clamp(cable->tap(0), "PIN 300 LOW\n");
    EXPECT_FALSE(engage());
    EXPECT_FALSE(flash->isp_mode());
    EXPECT_TRUE(flash->clamp_held().size() == 0);
    EXPECT_EQ(differences(*flash, std::vector<uint8_t>(FLASH_BYTES, 0xFF), 0, FLASH_BYTES), 0u);
}

// The status register: flags for the ICB done bits (mode 1) and the key
// (mode 0) of every device, the first device without one reported.
TEST_F(Farnow, StatusTellsTheDoneBitsAndTheKeyPerDevice)
{
    const auto image = random_image(22);
    auto programmed = add_talvi(WORK, image);
    auto blank = add_talvi(0, image);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    ASSERT_TRUE(programmed->done());

    PGME_FARNOW_ALGORITHM alg(&programmer, &chain, programmer.get_chain_id(), cable->persistent_id(), false);
    chain[0]->set_operation_mask(PGM_OP_VERIFY);
    chain[1]->set_operation_mask(PGM_OP_VERIFY);
    ASSERT_TRUE(alg.init(DEFAULT_STATE)) << ::testing::PrintToString(posted_texts());
    ASSERT_TRUE(alg.read_status());
    EXPECT_FALSE(alg.check_status(1, true));
    EXPECT_TRUE(posted("ICB done bit programing failure on device number 2")) << ::testing::PrintToString(posted_texts());
    EXPECT_FALSE(alg.check_status(0, false));
    EXPECT_FALSE(alg.check_status(2, false));
    EXPECT_FALSE(internal_errors().empty());
    EXPECT_TRUE(alg.special_end(true, DEFAULT_STATE));

    PGME_FARNOW_ALGORITHM only_first(&programmer, &chain, programmer.get_chain_id(), cable->persistent_id(), false);
    chain[1]->set_operation_mask(0);
    ASSERT_TRUE(only_first.init(DEFAULT_STATE));
    ASSERT_TRUE(only_first.read_status());
    EXPECT_TRUE(only_first.check_status(1, true));
    EXPECT_TRUE(only_first.check_status(0, true));
    EXPECT_TRUE(only_first.special_end(true, DEFAULT_STATE));
    EXPECT_FALSE(blank->isp_mode());
}

// The exit from ISP mode is the special end's last flush: refused, it is
// posted, the device stays in ISP mode and the special end fails.
TEST_F(Farnow, ARefusedExitFromIspModeFailsTheSpecialEnd)
{
    auto flash = add_talvi(PGM_OP_VERIFY, random_image(23));
    connect();
    PGME_FARNOW_ALGORITHM alg(&programmer, &chain, programmer.get_chain_id(), cable->persistent_id(), false);
    ASSERT_TRUE(alg.init(DEFAULT_STATE)) << ::testing::PrintToString(posted_texts());
    ASSERT_TRUE(flash->isp_mode());
    bench->faults().inject("tapx_flush", TAPX_ERR_NOT_RESPONDING);
    EXPECT_FALSE(alg.special_end(true, DEFAULT_STATE));
    EXPECT_TRUE(flash->isp_mode());
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{"Device not responding"});
    alg.end(DEFAULT_STATE);
}

} // namespace

namespace {

// Examine: the flash blocks read into a new image named "Programmer", its
// ICB region rebuilt from the backup record (never read from the DSM) and
// its layout in the flash-mapping text. Record byte 1 carries CFM_ADD (bits
// 0, 1), CFM_X2 (bit 2) and JTAG_SECURITY (bit 3), byte 3 FALLBACK_ADDR.
struct EXAM_CASE {
    int flags;          // record byte 1; -1: no record anywhere
    uint32_t record_at; // the CFM block start that holds it
    const char* mapping;
};

class FarnowExamine : public Farnow, public ::testing::WithParamInterface<EXAM_CASE> {};

TEST_P(FarnowExamine, RebuildsTheIcbAndDescribesTheLayout)
{
    const EXAM_CASE c = GetParam();
    auto contents = random_image(30);
    for (uint32_t at : {0x2800u, 0x4800u, 0x6800u})
        contents[at] = contents[at + 1]; // no intact record by chance
    if (c.flags >= 0) {
        put_backup_record(contents, c.record_at, 0);
        contents[c.record_at + 1] = uint8_t(c.flags);
        contents[c.record_at] = uint8_t(~c.flags);
        contents[c.record_at + 3] = 0x12;
        contents[c.record_at + 2] = uint8_t(~0x12);
        if (c.record_at != 0x6800) { // a record in a later-searched block loses
            put_backup_record(contents, 0x2800, 0);
            contents[0x2801] = 0x04;
            contents[0x2800] = uint8_t(~0x04);
        }
    }
    auto flash = add_talvi(PGM_OP_EXAMINE, {});
    for (uint32_t a = 0; a < FLASH_BYTES; a += 4)
        flash->set_word(a / 4, a < 0x800 ? 0 : uint32_t(contents[a]) | uint32_t(contents[a + 1]) << 8 |
                                                   uint32_t(contents[a + 2]) << 16 | uint32_t(contents[a + 3]) << 24);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const PGMIO_BITFIELD* examined = chain[0]->get_bitfield();
    ASSERT_NE(examined, nullptr);
    EXPECT_EQ(examined->get_name(), "Programmer");
    EXPECT_EQ(examined->get_flash_mapping_text(), c.mapping);
    ASSERT_EQ(examined->get_n_bytes(), FLASH_BYTES);
    const uint8_t* d = examined->get_base_address();
    EXPECT_TRUE(std::equal(contents.begin() + 0x800, contents.end(), d + 0x800));
    std::vector<uint8_t> icb(0x800, 0xFF);
    if (c.flags >= 0) {
        // Word 0: CFM_ADD and CFM_X2 bits where their backup bits are 0, each
        // word bit-reversed; word 1: FALLBACK_ADDR 0x12 reversed; word 2:
        // the done pattern when JTAG_SECURITY is set; word 3: PROGRAM_DONE
        // cleared; word 4 (RESERVED1) kept erased.
        uint8_t w0 = 0xFF;
        for (unsigned k = 0; k < 3; ++k)
            if (!((c.flags >> k) & 1))
                w0 = uint8_t(w0 & ~(0x80u >> k));
        icb[3] = w0;
        icb[7] = 0x48;
        if (c.flags & 8)
            icb[8] = icb[9] = 0;
        std::fill(icb.begin() + 12, icb.begin() + 16, 0);
    }
    EXPECT_TRUE(std::equal(icb.begin(), icb.end(), d)) << ::testing::PrintToString(std::vector<uint8_t>(d, d + 20));
    EXPECT_FALSE(flash->isp_mode());
}

INSTANTIATE_TEST_SUITE_P(
    Farnow, FarnowExamine,
    ::testing::Values(
        EXAM_CASE{0x08, 0x6800, "bICB 00000000 00004000;mCFM0 00004800 00030000;tUFM 00000800 00020000;"},
        EXAM_CASE{0x09, 0x4800, "bICB 00000000 00004000;mCFM0 00006800 00020000;tUFM 00000800 00030000;"},
        EXAM_CASE{0x02, 0x6800, "bICB 00000000 00004000;mCFM0 00002800 00040000;tUFM 00000800 00010000;"},
        EXAM_CASE{0x0C, 0x6800,
                  "bICB 00000000 00004000;mCFM0 00006800 00020000;mCFM1 00002800 00020000;tUFM 00000800 00010000;"},
        EXAM_CASE{-1, 0, "bICB 00000000 00004000;mCFM0 00002800 00040000;tUFM 00000800 00010000;"}));

// Two examined devices at once are refused before anything is read.
TEST_F(Farnow, ExamineOfTwoDevicesIsRefused)
{
    auto first = add_talvi(PGM_OP_EXAMINE, {});
    add_talvi(PGM_OP_EXAMINE, {});
    sim::Tap& tap = cable->tap(0);
    tap.set_recording(true);
    EXPECT_FALSE(engage());
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"count == 1 && device_size > 0"});
    const unsigned read = opcode("TALVI10", PGM_INSTR_NAME(15));
    // Only the flash-id word of the set-up is read.
    EXPECT_EQ(std::count_if(tap.events().begin(), tap.events().end(),
                            [&](const sim::TapEvent& e) {
                                return e.kind == sim::TapEvent::Kind::DataScan && e.instruction == read;
                            }),
              1);
    EXPECT_FALSE(first->isp_mode());
}

// --- Programming files
// The TALVI10 fixtures of tools/pgm_make_pof: talvi10.pof without and
// talvi10_backup.pof with the ICB backup record in CFM0.
std::vector<unsigned char> file_bytes(const std::string& path)
{
    std::vector<unsigned char> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

std::string fixture(const char* name)
{
    return std::string(PGM_FARNOW_FIXTURE_DIR) + "/" + name;
}

class FarnowFile : public Farnow {
protected:
    // A TALVI10 whose element is made from the file at `path`; the file's
    // image in *image.
    std::shared_ptr<sim::TalviFlash> add_talvi_file(unsigned op_mask, const std::string& path,
                                                    std::vector<uint8_t>* image)
    {
        sim::Tap& tap = add_part("TALVI10", op_mask);
        auto flash = std::make_shared<sim::TalviFlash>(tap.desc(), BLOCKS, DONE_WORD, WIDTH, FLASH_ID, DONE_HELD);
        tap.attach(flash);
        chain.back()->set_file_path(FIO_PATH(path));
        EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain.back(), true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                            false, false, false))
            << ::testing::PrintToString(posted_texts());
        PGMIO_POF_FILE::CONTENTS contents;
        std::string why;
        PGMIO_POF_FILE::parse(file_bytes(path), &contents, &why);
        *image = contents.main;
        return flash;
    }

    // Element 0 refuses the file of `bytes` (written to `path`) and a posted
    // text names the file and `reason` (any reason when null).
    void expect_refused(const std::string& path, const std::vector<unsigned char>& bytes, const char* reason)
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        chain[0]->set_file_path(FIO_PATH(path));
        EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(chain[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                             false, false, false));
        const auto texts = posted_texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.find(path) != std::string::npos && (!reason || t.find(reason) != std::string::npos);
        })) << ::testing::PrintToString(texts);
        std::remove(path.c_str());
    }
};

// A file written by the tool makes an element holding the whole flash, its
// three flash-map partitions as children and no ICB-backup flag; engage
// erases, programs and verifies the flash to hold it, done and running.
TEST_F(FarnowFile, EngageProgramsTheWholeFlashOfAFile)
{
    std::vector<uint8_t> image;
    auto flash = add_talvi_file(WORK, fixture("talvi10.pof"), &image);
    ASSERT_EQ(image.size(), FLASH_BYTES);
    PGM_CHAIN_ELEMENT* element = chain[0];
    ASSERT_EQ(element->get_n_children(8), 3u);
    const struct {
        unsigned type;
        uint64_t start, bytes;
    } expected[] = {{2, 0x800, 0x2000}, {4, 0x2800, 0x4000}, {8, 0x6800, 0x4000}};
    for (unsigned c = 0; c < 3; ++c) {
        EXPECT_EQ(element->get_child_flash_map_type(c, 8), expected[c].type);
        EXPECT_EQ(element->get_child_start_address(c), expected[c].start);
        EXPECT_EQ(element->get_child_bitstream_size(c) / 8, expected[c].bytes);
        EXPECT_EQ(element->get_child_operation_mask(c), 0u);
    }
    EXPECT_FALSE(element->get_icb_backup_flag());
    flash->set_word(0x900 / 4, 0);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_holds(*flash, image);
}

// A file with the backup record sets the flag; the host asks for the UFM
// partition alone. With the same record in the device the UFM blocks are
// programmed and the rest is left; with another one the run becomes a
// full-chip erase and program of the whole file.
class FarnowFileBackup : public FarnowFile, public ::testing::WithParamInterface<bool> {};

TEST_P(FarnowFileBackup, UfmPartitionOfAFileKeepsTheIcbOnlyWhenTheBackupMatches)
{
    const bool same = GetParam();
    std::vector<uint8_t> image;
    auto flash = add_talvi_file(0, fixture("talvi10_backup.pof"), &image);
    ASSERT_EQ(image.size(), FLASH_BYTES);
    EXPECT_TRUE(chain[0]->get_icb_backup_flag());
    EXPECT_TRUE(PGM_CHAIN_ELEMENT::check_icb_backup_integrity(image.data() + BACKUP_AT));
    chain[0]->set_child_operation_mask(PGM_OP_PROGRAM, 0);
    for (uint32_t k = 0; k < 16; k += 4) {
        uint32_t word = 0;
        for (unsigned b = 0; b < 4; ++b)
            word |= uint32_t(image[BACKUP_AT + k + b]) << (8 * b);
        flash->set_word((BACKUP_AT + k) / 4, same ? word : word ^ 0x0101);
    }
    flash->set_word(0x3000 / 4, 0x22222222);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(posted("Perform full chip erase and program at device index 1"), !same)
        << ::testing::PrintToString(posted_texts());
    if (!same) {
        expect_holds(*flash, image);
        return;
    }
    EXPECT_EQ(differences(*flash, image, 0x800, 0x2800), 0u);
    EXPECT_EQ(flash->word(0x3000 / 4), 0x22222222u);
    EXPECT_FALSE(flash->done());
}

INSTANTIATE_TEST_SUITE_P(Farnow, FarnowFileBackup, ::testing::Bool());

// Damaged TALVI files: each refused with the reason, no element made.
TEST_F(FarnowFile, DamagedFilesAreRefusedWithTheirReason)
{
    PGMIO_POF_FILE::CONTENTS good;
    std::string why;
    ASSERT_TRUE(PGMIO_POF_FILE::parse(file_bytes(fixture("talvi10_backup.pof")), &good, &why)) << why;
    const auto with = [&](auto change) {
        PGMIO_POF_FILE::CONTENTS c = good;
        change(c);
        return PGMIO_POF_FILE::build(c);
    };
    std::vector<unsigned char> truncated = PGMIO_POF_FILE::build(good);
    truncated.resize(truncated.size() / 2);
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* reason;
    } cases[] = {
        {"truncated", truncated, "packet body past the end of the file"},
        {"map past the image",
         with([](PGMIO_POF_FILE::CONTENTS& c) { c.flash_map[2].size += 1; }),
         "flash map partition outside the flash image"},
        {"empty map partition",
         with([](PGMIO_POF_FILE::CONTENTS& c) { c.flash_map[0].size = 0; }),
         "flash map partition outside the flash image"},
        {"record past the image",
         with([](PGMIO_POF_FILE::CONTENTS& c) { c.icb_backup_address = FLASH_BYTES - 8; }),
         "ICB backup record outside the flash image"},
        {"record outside the CFM blocks",
         with([](PGMIO_POF_FILE::CONTENTS& c) { c.icb_backup_address = 0x800; }),
         "ICB backup record outside the CFM blocks"},
        {"image larger than the flash",
         with([](PGMIO_POF_FILE::CONTENTS& c) {
             c.main.resize(FLASH_BYTES + 4, 0xFF);
             c.main_bits = (FLASH_BYTES + 4) * 8;
         }),
         nullptr},
    };
    char dir_template[] = "/tmp/farnow_files_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    sim::Tap& tap = add_part("TALVI10", WORK);
    tap.attach(std::make_shared<sim::TalviFlash>(tap.desc(), BLOCKS, DONE_WORD, WIDTH, FLASH_ID, DONE_HELD));
    unsigned n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(dir_template) + "/bad" + std::to_string(n++) + ".pof";
        expect_refused(path, c.bytes, c.reason);
    }
    rmdir(dir_template);
}
// A key file written by the tool leaves its backup record at the word it
// names and its ICB data at the start of the DSM.
TEST_F(FarnowFile, KeyFileOfTheToolLeavesItsRecordAndIcbInTheFlash)
{
    const std::string path = fixture("talvi10_key.ekp");
    const std::vector<unsigned char> bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), PGMIO_EKP_FILE::TALVI_HEADER_BYTES + 7);
    sim::Tap& tap = add_part("TALVI10", PGM_OP_PROGRAM);
    auto flash = std::make_shared<sim::TalviFlash>(tap.desc(), BLOCKS, DONE_WORD, WIDTH, FLASH_ID, DONE_HELD);
    tap.attach(flash);
    chain[0]->set_file_path(FIO_PATH(path));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_PS, false,
                                                        false, false))
        << ::testing::PrintToString(posted_texts());
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (unsigned b = 0; b < 16; ++b)
        EXPECT_EQ(flash->byte(0x1A00 * 4 + b), bytes[12 + b]) << b;
    for (unsigned b = 0; b < 128; ++b)
        EXPECT_EQ(flash->byte(b), bytes[28 + b]) << b;
    EXPECT_FALSE(flash->isp_mode());
}

// Damaged key files are refused with the field that is wrong.
TEST_F(FarnowFile, DamagedKeyFilesAreRefusedWithTheFieldThatIsWrong)
{
    const std::vector<unsigned char> good = file_bytes(fixture("talvi10_key.ekp"));
    ASSERT_EQ(good.size(), PGMIO_EKP_FILE::TALVI_HEADER_BYTES + 7);
    auto changed = [&](size_t at, unsigned char value) {
        std::vector<unsigned char> b = good;
        b[at] = value;
        return b;
    };
    std::vector<unsigned char> longer = good;
    longer.push_back('X');
    const struct {
        std::vector<unsigned char> bytes;
        const char* reason;
    } cases[] = {
        {std::vector<unsigned char>(good.begin(), good.begin() + 100), "it is truncated"},
        {std::vector<unsigned char>(good.begin(), good.end() - 1), "it is truncated"},
        {longer, "it has data after the device name"},
        {changed(6, 1), "the reserved header bytes are not zero"},
        {changed(4, 65), "the device name is too long"},
        {changed(good.size() - 1, ' '), "the device name has characters other than printable ASCII"},
    };
    char dir_template[] = "/tmp/farnow_keys_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    add_part("TALVI10", PGM_OP_PROGRAM);
    unsigned n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string path = std::string(dir_template) + "/bad" + std::to_string(n++) + ".ekp";
        expect_refused(path, c.bytes, c.reason);
    }
    rmdir(dir_template);
}
// --- End of programming files

} // namespace
