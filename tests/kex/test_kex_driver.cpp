// The Kex driver: initialisation lists, exit codes as messages, progress of
// repeated runs, the key-programming clock, and Kex files played through
// engage on a simulated FPGA and in the programming adapter's socket.
#include "kex_bench.h"

#include "pgm_chain_element.h"
#include "sim_adapter.h"
#include "sim_cable.h"
#include "sim_fpga.h"
#include "sim_lorix2.h"
#include "sim_zenti.h"
#include "test_files.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

using enginetest::g_on_progress;
using enginetest::g_progress;
using kextest::KexBench;

class KexDriver : public KexBench {
protected:
    void SetUp() override
    {
        KexBench::SetUp();
        previous_yield_count = 0;
        kex_previous_action = 0;
    }

    // The chain's one FPGA, its element holding the Kex image.
    PGM_CHAIN_ELEMENT* add_kex_element(const std::vector<unsigned char>& image, unsigned mask = PGM_OP_PROGRAM)
    {
        sim::Tap& tap = add_part("vr1k05", mask);
        fpga = std::make_shared<sim::SramFpga>(tap.desc());
        tap.attach(fpga);
        PGM_CHAIN_ELEMENT* e = chain.back();
        e->set_file_path(FIO_PATH("design.kbc"));
        auto* data = new PGMIO_BITFIELD("design.kbc");
        data->set_data(image.data(), unsigned(image.size() * 8));
        data->set_kex_device_type(PGMIO_KEX_FILE::device_type(image.data(), image.size()));
        e->set_bitfield(data);
        return e;
    }

    std::shared_ptr<sim::SramFpga> fpga;
};

std::vector<std::string> list_of(const char** list)
{
    std::vector<std::string> v;
    for (unsigned i = 0; i < KEX_INIT_LIST_SLOTS && list[i]; ++i)
        v.push_back(list[i]);
    return v;
}

TEST_F(KexDriver, ProgramInitListFollowsTheOperationMask)
{
    PGM_CHAIN_ELEMENT* e = add_element("vr1k05", 0x17);
    PGME_BCX d{nullptr, &programmer, false};
    const char* list[KEX_INIT_LIST_SLOTS] = {};
    ASSERT_TRUE(d.make_kex_init_list(list, PGME_BCX::ACTION_PROGRAM, 0x17, e));
    const std::vector<std::string> expected = {
        "DO_ERASE=1",       "DO_BLANKCHECK=1",   "DO_PROGRAM=1",           "DO_VERIFY=1",
        "DO_SECURE=1",      "DO_SECURE_ALL=1",   "DO_CONFIGURE=0",         "DO_BLANK_CHECK=1",
        "DO_READ_USERCODE=1", "DO_READ_UES=1",   "DO_INIT_CONFIGURATION=0", "DO_EXAMINE=0",
        "DO_REAL_TIME_ISP=0", "DO_KEY_SECURE=0", "DO_HALT_ON_CHIP_CC=0",   "DO_PFL_AT_HIGH_SPEED=0"};
    EXPECT_EQ(list_of(list), expected);

    // Element flags: initial configuration (program only), real-time ISP
    // (any action) and halt on CC (configure).
    e->set_loader_kind_flags(PGM_KEX_INIT_CONFIGURATION | PGM_KEX_REAL_TIME_ISP | PGM_KEX_HALT_ON_CHIP_CC);
    ASSERT_TRUE(d.make_kex_init_list(list, PGME_BCX::ACTION_PROGRAM, 0x01, e));
    EXPECT_STREQ(list[10], "DO_INIT_CONFIGURATION=1");
    EXPECT_STREQ(list[12], "DO_REAL_TIME_ISP=1");
    EXPECT_STREQ(list[14], "DO_HALT_ON_CHIP_CC=0");
    ASSERT_TRUE(d.make_kex_init_list(list, PGME_BCX::ACTION_CONFIGURE, 0x01, e));
    EXPECT_STREQ(list[6], "DO_CONFIGURE=1");
    EXPECT_STREQ(list[10], "DO_INIT_CONFIGURATION=0");
    EXPECT_STREQ(list[14], "DO_HALT_ON_CHIP_CC=1");
    // Without the element's flag the INI switch decides.
    e->set_loader_kind_flags(0);
    ASSERT_TRUE(d.make_kex_init_list(list, PGME_BCX::ACTION_CONFIGURE, 0x01, e));
    EXPECT_STREQ(list[14], "DO_HALT_ON_CHIP_CC=0");
    cfg_set_value("HALT_ON_CHIP_CC", "on");
    ASSERT_TRUE(d.make_kex_init_list(list, PGME_BCX::ACTION_CONFIGURE, 0x01, e));
    EXPECT_STREQ(list[14], "DO_HALT_ON_CHIP_CC=1");
    // The checksum action keeps every default.
    ASSERT_TRUE(d.make_kex_init_list(list, PGME_BCX::ACTION_CHECKSUM, 0x17, e));
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_NE(std::string(list[i]).find("=0"), std::string::npos) << list[i];
    EXPECT_EQ(list[16], nullptr);

    EXPECT_FALSE(d.make_kex_init_list(list, 10, 0x01, e));
    EXPECT_FALSE(d.make_kex_init_list(list, PGME_BCX::ACTION_PROGRAM, 0x01, nullptr));
    EXPECT_EQ(internal_errors().size(), 2u);
}

struct INIT_LIST_CASE {
    int action;
    unsigned mask;
    std::vector<const char*> on;  // the slots that read "=1"; every other one "=0"
};

// Every action with no extra operation, with blank check, and with
// program, verify, blank check and secure; the Kex file asks for the
// security option (device type 0x80), the element has no flags.
const INIT_LIST_CASE INIT_LIST_CASES[] = {
    {PGME_BCX::ACTION_PROGRAM, 0x00, {"DO_ERASE", "DO_PROGRAM", "DO_READ_USERCODE", "DO_READ_UES"}},
    {PGME_BCX::ACTION_PROGRAM, 0x04,
     {"DO_ERASE", "DO_BLANKCHECK", "DO_PROGRAM", "DO_BLANK_CHECK", "DO_READ_USERCODE", "DO_READ_UES"}},
    {PGME_BCX::ACTION_PROGRAM, 0x17,
     {"DO_ERASE", "DO_BLANKCHECK", "DO_PROGRAM", "DO_VERIFY", "DO_SECURE", "DO_SECURE_ALL", "DO_BLANK_CHECK",
      "DO_READ_USERCODE", "DO_READ_UES"}},
    {PGME_BCX::ACTION_VERIFY, 0x00, {"DO_VERIFY", "DO_READ_USERCODE", "DO_READ_UES"}},
    {PGME_BCX::ACTION_VERIFY, 0x04, {"DO_VERIFY", "DO_READ_USERCODE", "DO_READ_UES"}},
    {PGME_BCX::ACTION_VERIFY, 0x17, {"DO_VERIFY", "DO_READ_USERCODE", "DO_READ_UES"}},
    {PGME_BCX::ACTION_BLANK_CHECK, 0x00, {"DO_BLANKCHECK", "DO_BLANK_CHECK"}},
    {PGME_BCX::ACTION_BLANK_CHECK, 0x04, {"DO_BLANKCHECK", "DO_BLANK_CHECK"}},
    {PGME_BCX::ACTION_BLANK_CHECK, 0x17, {"DO_BLANKCHECK", "DO_BLANK_CHECK"}},
    {PGME_BCX::ACTION_CONFIGURE, 0x00, {"DO_CONFIGURE", "DO_READ_USERCODE"}},
    {PGME_BCX::ACTION_CONFIGURE, 0x04, {"DO_CONFIGURE", "DO_READ_USERCODE"}},
    {PGME_BCX::ACTION_CONFIGURE, 0x17, {"DO_CONFIGURE", "DO_READ_USERCODE"}},
    {PGME_BCX::ACTION_CHECKSUM, 0x00, {}},
    {PGME_BCX::ACTION_CHECKSUM, 0x04, {}},
    {PGME_BCX::ACTION_CHECKSUM, 0x17, {}},
    {PGME_BCX::ACTION_EXAMINE, 0x00, {"DO_EXAMINE"}},
    {PGME_BCX::ACTION_EXAMINE, 0x04, {"DO_EXAMINE"}},
    {PGME_BCX::ACTION_EXAMINE, 0x17, {"DO_EXAMINE"}},
    {PGME_BCX::ACTION_KEY_PROGRAM, 0x00, {"DO_KEY_SECURE"}},
    {PGME_BCX::ACTION_KEY_PROGRAM, 0x04, {"DO_KEY_SECURE"}},
    {PGME_BCX::ACTION_KEY_PROGRAM, 0x17, {"DO_KEY_SECURE"}},
    {PGME_BCX::ACTION_KEY_CONFIGURE, 0x00, {"DO_KEY_SECURE"}},
    {PGME_BCX::ACTION_KEY_CONFIGURE, 0x04, {"DO_KEY_SECURE"}},
    {PGME_BCX::ACTION_KEY_CONFIGURE, 0x17, {"DO_KEY_SECURE"}},
    // An erase that is to be blank-checked tells the byte code so.
    {PGME_BCX::ACTION_ERASE, 0x00, {"DO_ERASE"}},
    {PGME_BCX::ACTION_ERASE, 0x04, {"DO_ERASE", "DO_BLANKCHECK", "DO_BLANK_CHECK"}},
    {PGME_BCX::ACTION_ERASE, 0x17, {"DO_ERASE", "DO_BLANKCHECK", "DO_BLANK_CHECK"}},
};

TEST_F(KexDriver, InitListOfEveryActionAndMask)
{
    static const char* const SLOTS[] = {
        "DO_ERASE",         "DO_BLANKCHECK", "DO_PROGRAM",            "DO_VERIFY",
        "DO_SECURE",        "DO_SECURE_ALL", "DO_CONFIGURE",          "DO_BLANK_CHECK",
        "DO_READ_USERCODE", "DO_READ_UES",   "DO_INIT_CONFIGURATION", "DO_EXAMINE",
        "DO_REAL_TIME_ISP", "DO_KEY_SECURE", "DO_HALT_ON_CHIP_CC",    "DO_PFL_AT_HIGH_SPEED"};
    PGM_CHAIN_ELEMENT* e = add_element("vr1k05", 0);
    auto* data = new PGMIO_BITFIELD("design.kbc");
    data->set_kex_device_type(PGMIO_KEX_PROGRAM | PGMIO_KEX_SECURITY_OPTION);
    e->set_bitfield(data);
    PGME_BCX d{nullptr, &programmer, false};
    for (const INIT_LIST_CASE& c : INIT_LIST_CASES) {
        std::vector<std::string> expected;
        for (const char* slot : SLOTS) {
            const bool on =
                std::any_of(c.on.begin(), c.on.end(), [&](const char* s) { return std::strcmp(s, slot) == 0; });
            expected.push_back(std::string(slot) + (on ? "=1" : "=0"));
        }
        const char* list[KEX_INIT_LIST_SLOTS] = {};
        ASSERT_TRUE(d.make_kex_init_list(list, c.action, c.mask, e));
        EXPECT_EQ(list_of(list), expected) << "action " << c.action << " mask " << c.mask;
    }
    EXPECT_TRUE(internal_errors().empty());
}

TEST_F(KexDriver, HighSpeedFlagFromTheCableClock)
{
    for (unsigned hz : {10000000u, 10000001u}) {
        cable->define_parameter("JtagClock", hz);
        add_element("vr1k05", 0x01);
        cable->add_device(tapx_sim_part_desc("vr1k05"));
        open();
        const char* list[KEX_INIT_LIST_SLOTS] = {};
        ASSERT_TRUE(driver.make_kex_init_list(list, PGME_BCX::ACTION_VERIFY, 0x02, chain.back()));
        EXPECT_STREQ(list[15], hz > 10000000 ? "DO_PFL_AT_HIGH_SPEED=1" : "DO_PFL_AT_HIGH_SPEED=0");
        close();
    }
}

// A program of about `loops` x 10 instructions.
std::string counting_program(const char* action, int loops)
{
    return std::string(".version 2\n.scalar i 0\n.action ") + action + " main\n.procedure main\nPUSH body\nPUSH " +
           std::to_string(loops) + "\nPUSH 1\nbody: NOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nNOP\nLOOP i\nPUSH 0\nEXIT\n";
}

struct EXIT_CASE {
    int code;  // the program's own exit code
    const char* message;
};

// Version 2 exit codes, translated, and what the driver posts for them.
const EXIT_CASE EXIT_CASES[] = {
    {6, "JTAG ID code specified in JEDEC STAPL Format File does not match any valid JTAG ID codes for device. Verify "
        "that the target device's location on the circuit board matches the device's location in the device chain."},
    {10, "Operation failed"},
    {14, "Operation failed"},
    {9, "Blank-Check failed on device"},
    {11, "Can't verify device"},
    {12, "Configuration failed"},
    {3, "Can't recognize exit code 3 for Kex STAPL Byte Code 2.0 File design.kbc"},
};

TEST_F(KexDriver, ExitCodesBecomeMessages)
{
    PGM_CHAIN_ELEMENT* e = add_kex_element(assemble(counting_program("VERIFY", 1)), PGM_OP_VERIFY);
    open();
    for (const EXIT_CASE& c : EXIT_CASES) {
        const std::vector<unsigned char> image = assemble(".version 2\n.action VERIFY main\n.procedure main\nPUSH " +
                                                          std::to_string(c.code) + "\nEXIT\n");
        e->get_bitfield()->set_data(image.data(), unsigned(image.size() * 8));
        sink.clear();
        EXPECT_FALSE(driver.kex_verify_one_part(e)) << c.code;
        EXPECT_TRUE(posted(c.message)) << c.code;
        EXPECT_FALSE(posted("Successfully performed operation(s)")) << c.code;
    }
}

// An action's success line waits for the release of the chain: it is
// posted once end has unlocked and closed the player's open, and not at all
// when the server refuses that, or when a later action failed.
struct SUCCESS_CASE {
    const char* name;
    const char* second_exit; // exit code of a second action, or null: none
    const char* refused;     // the release call the server refuses, or null
    unsigned lines;          // success lines in the end
};

class KexSuccessLine : public KexDriver, public ::testing::WithParamInterface<SUCCESS_CASE> {};

TEST_P(KexSuccessLine, WaitsForTheRelease)
{
    const SUCCESS_CASE& c = GetParam();
    auto program = [](const char* exit_code) {
        return ".version 2\n.action VERIFY main\n.procedure main\nPUSH " + std::string(exit_code) + "\nEXIT\n";
    };
    PGM_CHAIN_ELEMENT* e = add_kex_element(assemble(program("0")), PGM_OP_VERIFY);
    open();
    ASSERT_TRUE(driver.kex_verify_one_part(e));
    if (c.second_exit) {
        const std::vector<unsigned char> image = assemble(program(c.second_exit));
        e->get_bitfield()->set_data(image.data(), unsigned(image.size() * 8));
        EXPECT_FALSE(driver.kex_verify_one_part(e));
    }
    EXPECT_EQ(count_id(209011), 0u) << "not before the release";
    if (c.refused)
        bench->faults().inject(c.refused, TAPX_ERR_NOT_RESPONDING);
    EXPECT_EQ(driver.end(), c.refused == nullptr);
    player.reset();
    EXPECT_EQ(count_id(209011), c.lines) << ::testing::PrintToString(posted_texts());
}

INSTANTIATE_TEST_SUITE_P(Cases, KexSuccessLine,
                         ::testing::Values(SUCCESS_CASE{"Released", nullptr, nullptr, 1},
                                           SUCCESS_CASE{"UnlockRefused", nullptr, "tapx_unlock", 0},
                                           SUCCESS_CASE{"CloseRefused", nullptr, "tapx_close_device", 0},
                                           SUCCESS_CASE{"LaterActionFailed", "11", nullptr, 0}),
                         [](const ::testing::TestParamInfo<SUCCESS_CASE>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(KexDriver, PlayerFailureIsAProgrammingError)
{
    PGM_CHAIN_ELEMENT* e =
        add_kex_element(assemble(".version 2\n.action VERIFY main\n.procedure main\nPUSH 1\nPUSH 0\nDIV\n"));
    open();
    EXPECT_FALSE(driver.kex_verify_one_part(e));
    EXPECT_TRUE(posted("Programming error: Division by zero"));
    // An element without Kex data.
    e->set_bitfield(nullptr);
    sink.clear();
    EXPECT_FALSE(driver.kex_verify_one_part(e));
    EXPECT_TRUE(posted("Programming error: File I/O error"));
}

TEST_F(KexDriver, ProgressOfRepeatedChangedAndCancelledActions)
{
    PGM_CHAIN_ELEMENT* e = add_kex_element(assemble(counting_program("VERIFY", 200)), PGM_OP_VERIFY);
    open();
    // First run: counts up by yields, never past 99 before the end.
    ASSERT_TRUE(driver.kex_verify_one_part(e));
    const int yields = player->get_yield_count();
    EXPECT_EQ(previous_yield_count, yields);
    ASSERT_GE(g_progress.size(), 2u);
    EXPECT_LT(*(g_progress.end() - 2), 99u);
    EXPECT_EQ(g_progress.back(), 100u);
    // The same action again: a fraction of the first run, reaching 99.
    g_progress.clear();
    ASSERT_TRUE(driver.kex_verify_one_part(e));
    EXPECT_GE(*(g_progress.end() - 2), 99u);
    EXPECT_TRUE(std::is_sorted(g_progress.begin(), g_progress.end()));
    // A stop on the way: cancelled, and the next run counts up again.
    g_progress.clear();
    g_on_progress = [&](unsigned percent) {
        if (percent == 50)
            programmer.set_user_stop(true);
    };
    EXPECT_FALSE(driver.kex_verify_one_part(e));
    EXPECT_TRUE(posted("Operation canceled"));
    EXPECT_EQ(previous_yield_count, 0);
    g_on_progress = nullptr;
    programmer.set_user_stop(false);
    ASSERT_TRUE(driver.kex_verify_one_part(e));
    EXPECT_EQ(previous_yield_count, yields);
    // Another action starts from zero.
    kex_previous_action = PGME_BCX::ACTION_PROGRAM;
    g_progress.clear();
    ASSERT_TRUE(driver.kex_verify_one_part(e));
    EXPECT_LT(*(g_progress.end() - 2), 99u);
}

TEST_F(KexDriver, YieldsShowPercentByDecades)
{
    add_kex_element(assemble(counting_program("VERIFY", 1)));
    open();
    previous_yield_count = 0;
    for (int i = 0; i < 10; ++i)
        player->bcx_yield();
    EXPECT_EQ(g_progress, std::vector<unsigned>{1});
    previous_yield_count = 200;
    g_progress.clear();
    // A new run against 200 yields of the last one.
    const std::vector<unsigned char> image = assemble(counting_program("VERIFY", 50));
    ASSERT_EQ(player->bcx_execute(reinterpret_cast<const char*>(image.data()), long(image.size()), nullptr, 0,
                                  "VERIFY", nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_NE(std::find(g_progress.begin(), g_progress.end(), 25u), g_progress.end());
}

// Key programming: the clock notes of the file.
std::string key_program(const std::vector<std::pair<std::string, std::string>>& notes)
{
    std::string text = ".version 2\n";
    for (const auto& n : notes)
        text += ".note " + n.first + " \"" + n.second + "\"\n";
    return text + ".action KEY_PROGRAM main\n.procedure main\nPUSH 0\nEXIT\n";
}

TEST_F(KexDriver, KeyProgramSetsTheClockFromTheNotes)
{
    cable->define_parameter("JtagClock", 24000000);
    cable->define_parameter("Set_TCK_Frequency_KHz", 0);
    cable->define_parameter("Set_TCK_Frequency_Control", 0);
    add_kex_element(assemble(key_program({})));
    open();
    const std::vector<std::pair<std::string, std::string>> nominal = {
        {"MAX_FREQUENCY", "8000000"}, {"MIN_FREQUENCY", "1000000"}, {"NOM_FREQUENCY", "6000000"}};

    // No frequency control asked for: the parameters stay.
    auto notes = nominal;
    notes.push_back({"NEED_FREQUENCY_CONTROL", "0"});
    EXPECT_EQ(run_image(assemble(key_program(notes)), "KEY_PROGRAM").status, 0);
    uint32_t khz = 1;
    cable->get_parameter("Set_TCK_Frequency_KHz", khz);
    EXPECT_EQ(khz, 0u);

    // Control: 6000 kHz, control 1 during the run and 0 after it.
    std::string counting = counting_program("KEY_PROGRAM", 300);
    for (const auto& n : nominal)
        counting.insert(counting.find(".action"), ".note " + n.first + " \"" + n.second + "\"\n");
    std::vector<uint32_t> controls;
    g_on_progress = [&](unsigned) {
        uint32_t c = 99;
        cable->get_parameter("Set_TCK_Frequency_Control", c);
        controls.push_back(c);
    };
    const std::vector<unsigned char> image = assemble(counting);
    EXPECT_EQ(run_image(image, "KEY_PROGRAM").status, 0);
    g_on_progress = nullptr;
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.front(), 1u);
    cable->get_parameter("Set_TCK_Frequency_KHz", khz);
    EXPECT_EQ(khz, 6000u);
    uint32_t control = 1;
    cable->get_parameter("Set_TCK_Frequency_Control", control);
    EXPECT_EQ(control, 0u);
    uint32_t hz = 0;
    cable->get_parameter("JtagClock", hz);
    EXPECT_EQ(hz, 24000000u);

    // A nominal frequency below 1 kHz is refused.
    notes = nominal;
    notes[2].second = "500";
    sink.clear();
    EXPECT_EQ(run_image(assemble(key_program(notes)), "KEY_PROGRAM").status, 25);
    EXPECT_TRUE(posted("Current hardware doesn't support security key programming"));

    // Another action never reads the notes.
    EXPECT_EQ(run_image(assemble(".version 2\n.note NOM_FREQUENCY \"x\"\n.action VERIFY main\n.procedure main\n"
                                 "PUSH 0\nEXIT\n"),
                        "VERIFY")
                  .status,
              0);
}

TEST_F(KexDriver, FailedClockRestoreFailsTheRun)
{
    cable->define_parameter("Set_TCK_Frequency_KHz", 0);
    cable->define_parameter("Set_TCK_Frequency_Control", 0);
    std::string text = counting_program("KEY_PROGRAM", 300);
    text.insert(text.find(".action"), ".note MAX_FREQUENCY \"8000000\"\n.note MIN_FREQUENCY \"1000000\"\n"
                                      ".note NOM_FREQUENCY \"6000000\"\n");
    add_kex_element(assemble(text));
    open();
    // Another application takes the chain while the program runs: the
    // program itself succeeds, the clock cannot be put back.
    g_on_progress = [&](unsigned percent) {
        if (percent == 5)
            cable->hold_chain("Signal Probe");
    };
    EXPECT_EQ(run_image(assemble(text), "KEY_PROGRAM").status, 25);
    cable->hold_chain("");
}

// --- Through engage ------------------------------------------------------------

std::vector<unsigned char> fixture(const char* name)
{
    return test_read_file(std::string(PGM_KEX_FIXTURE_DIR) + "/" + name);
}

std::vector<uint8_t> fixture_design()
{
    std::ifstream in(std::string(PGM_KEX_FIXTURE_SOURCE_DIR) + "/design.hex");
    std::string hex;
    in >> hex;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST_F(KexDriver, EngageConfiguresTheFpgaWithAnAssembledProgram)
{
    const std::vector<unsigned char> image = fixture("configure.kbc");
    ASSERT_FALSE(image.empty());
    add_kex_element(image);
    fpga->expect(fixture_design());
    connect();
    EXPECT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
    EXPECT_TRUE(fpga->conf_done());
    EXPECT_TRUE(fpga->user_mode());
    EXPECT_TRUE(posted("Successfully performed operation(s)"));
    EXPECT_TRUE(free_for_others(0, 0x002));
}

TEST_F(KexDriver, EngageWithAnotherDesignFailsConfiguration)
{
    add_kex_element(fixture("configure.kbc"));
    // The device expects another design: CONF_DONE stays low, and the
    // program's status check is not part of this fixture, so the run ends
    // with the device unconfigured.
    std::vector<uint8_t> other = fixture_design();
    other[5] ^= 0x10;
    fpga->expect(other);
    connect();
    programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr);
    EXPECT_FALSE(fpga->conf_done());
}

TEST_F(KexDriver, EngageStopGivesCancelled)
{
    add_kex_element(assemble(counting_program("CONFIGURE", 100000)));
    g_on_progress = [&](unsigned percent) {
        if (percent == 3)
            programmer.set_user_stop(true);
    };
    connect();
    EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
    EXPECT_TRUE(posted("Operation canceled"));
}

} // namespace

namespace {

// Configuration by engage, and by the Kex file generate_kex_files writes
// for the same chain, played back through engage.
class KexExport : public KexDriver {
protected:
    // FPGA, an FPGA left alone, FPGA with a status register; bitstreams of
    // `bytes` bytes.
    void build(size_t bytes = 96)
    {
        chain.clear();
        elements.clear();
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
        cable->define_parameter("JtagClock", 24000000);
        fpgas.clear();
        const char* parts[] = {"vr1k05", "vr1k10", "vr2k15"};
        for (int i = 0; i < 3; ++i) {
            sim::Tap& tap = add_part(parts[i], i != 1 ? unsigned(PGM_OP_PROGRAM) : 0u);
            auto model = std::make_shared<sim::SramFpga>(tap.desc());
            std::vector<uint8_t> stream = sim::example_bitstream(bytes, 3 + i);
            model->expect(stream);
            tap.attach(model);
            fpgas.push_back(model);
            auto* data = new PGMIO_BITFIELD("design");
            data->set_data(stream.data(), unsigned(stream.size() * 8));
            chain.back()->set_bitfield(data);
            chain.back()->set_file_path(FIO_PATH("design.rbf"));
        }
    }

    // The host's chain: the first element with the Kex file at `path`.
    std::vector<PGM_CHAIN_ELEMENT*> kex_host(const std::string& path)
    {
        chain.front()->set_file_path(FIO_PATH(path));
        const std::vector<unsigned char> image = test_read_file(path);
        auto* data = new PGMIO_BITFIELD("chain.kbc");
        data->set_data(image.data(), unsigned(image.size() * 8));
        data->set_kex_device_type(PGMIO_KEX_FILE::device_type(image.data(), image.size()));
        chain.front()->set_bitfield(data);
        return {chain.front()};
    }

    std::vector<std::shared_ptr<sim::SramFpga>> fpgas;
};

TEST_F(KexExport, PlayedBackExportConfiguresLikeEngage)
{
    build();
    connect();
    ASSERT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
    std::vector<bool> engaged;
    for (auto& f : fpgas)
        engaged.push_back(f->conf_done() && f->user_mode());
    EXPECT_EQ(engaged, (std::vector<bool>{true, false, true}));

    const std::string path = ::testing::TempDir() + "kex_export_chain.kbc";
    ASSERT_TRUE(programmer.generate_kex_files(&chain, FIO_PATH(path)));

    // A fresh bench; the host's chain is the one Kex file.
    build();
    std::vector<PGM_CHAIN_ELEMENT*> host = kex_host(path);
    connect();
    sink.clear();
    EXPECT_TRUE(programmer.engage(PGM_MODE_JTAG, &host, false, nullptr));
    std::vector<bool> played;
    for (auto& f : fpgas)
        played.push_back(f->conf_done() && f->user_mode());
    EXPECT_EQ(played, engaged);
    EXPECT_TRUE(posted("Successfully performed operation(s)"));
    std::remove(path.c_str());
}

// Bitstreams of 2^17 bits: each goes out as one long scan straight from the
// image (without TMS bits, its last clock leaving Shift-DR from the clock
// buffer); every FPGA ends as engage leaves it, having taken as many bits.
TEST_F(KexExport, PlayedBackLongBitstreamsConfigureLikeEngage)
{
    const std::string path = ::testing::TempDir() + "kex_export_long.kbc";
    build(16384);
    connect();
    ASSERT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr));
    std::vector<uint64_t> engaged;
    for (auto& f : fpgas)
        engaged.push_back(f->conf_done() && f->user_mode() ? f->bits_taken() : 0);
    EXPECT_EQ(engaged[1], 0u);
    ASSERT_TRUE(programmer.generate_kex_files(&chain, FIO_PATH(path)));
    build(16384);
    std::vector<PGM_CHAIN_ELEMENT*> host = kex_host(path);
    connect();
    cable->set_trace(true);
    EXPECT_TRUE(programmer.engage(PGM_MODE_JTAG, &host, false, nullptr));
    std::vector<uint64_t> played;
    for (auto& f : fpgas)
        played.push_back(f->conf_done() && f->user_mode() ? f->bits_taken() : 0);
    EXPECT_EQ(played, engaged);
    uint64_t long_sequences = 0;
    for (const sim::TraceEntry& t : cable->trace())
        long_sequences += t.op == sim::TraceOp::ClockBits && t.count >= 16384 * 8 - 1;
    EXPECT_EQ(long_sequences, 2u);
    std::remove(path.c_str());
}

TEST_F(KexExport, PlayedBackExportOfAnotherDesignFailsConfiguration)
{
    build();
    const std::string path = ::testing::TempDir() + "kex_export_other.kbc";
    ASSERT_TRUE(programmer.generate_kex_files(&chain, FIO_PATH(path)));
    build();
    // The third device now expects another design: its CONF_DONE check fails.
    fpgas[2]->expect(sim::example_bitstream(96, 40));
    std::vector<PGM_CHAIN_ELEMENT*> host = kex_host(path);
    connect();
    EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, &host, false, nullptr));
    EXPECT_TRUE(posted("Configuration failed"));
    std::remove(path.c_str());
}

} // namespace

namespace {

// A Kex file for a LORIX2 in the programming adapter's socket.
class KexInSocket : public kextest::KexBench {
protected:
    void start(bool seated)
    {
        adapter = std::make_shared<sim::ProgrammingAdapter>(9);
        cable->attach_adapter(adapter);
        add_part("LORIX2", PGM_OP_PROGRAM);
        PGM_CHAIN_ELEMENT* e = chain.back();
        const std::vector<unsigned char> image = assemble(counting_program("PROGRAM", 1));
        e->set_file_path(FIO_PATH("design.kbc"));
        auto* data = new PGMIO_BITFIELD("design.kbc");
        data->set_data(image.data(), unsigned(image.size() * 8));
        data->set_kex_device_type(PGMIO_KEX_FILE::device_type(image.data(), image.size()));
        e->set_bitfield(data);
        for (unsigned c = 2; c <= 13; ++c)
            adapter->set_answering_channel(c, true);
        if (seated)
            for (unsigned c = 16; c < 24; ++c)
                adapter->set_answering_channel(c, true);
        connect();
    }

    std::shared_ptr<sim::ProgrammingAdapter> adapter;
};

TEST_F(KexInSocket, TheSocketIsSetUpBeforeTheProgramRuns)
{
    start(true);
    EXPECT_TRUE(programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, nullptr));
    ASSERT_FALSE(adapter->log().empty());
    EXPECT_EQ(adapter->log().front().letter, 'b');
    // Left in the LORIX2 programming mode: header 2 on control 3.
    EXPECT_EQ(adapter->header_control(), 3u);
    EXPECT_EQ(adapter->header_level(), 2u);
}

// The run does not end without a word: the first failed adapter command is
// the run's Error, said once (the programming supplies the set-up sends
// before it gives up fail the same way on a lost cable).
TEST_F(KexInSocket, AFailedAdapterCommandFailsTheRunWithItsError)
{
    start(true);
    adapter->refuse_command_at(0);
    EXPECT_FALSE(programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, nullptr));
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR),
              std::vector<std::string>{"Programming error: the programming adapter refused command 'b'"});

    sink.clear();
    // From the power-on's header level ('t', the ninth command sent) on.
    bench->faults().inject("tapx_set_parameter", TAPX_ERR_HARDWARE_UNAVAILABLE, 0, 8);
    EXPECT_FALSE(programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, nullptr));
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR),
              std::vector<std::string>{"JTAG Server can't access selected programming hardware"});
}

TEST_F(KexInSocket, ABackwardsDeviceStopsTheRun)
{
    start(false);
    EXPECT_FALSE(programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, nullptr));
    const std::vector<std::string> texts = posted_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Orientation of device in socket is backwards"), texts.end());
}

} // namespace

namespace {

// Reads the IDCODE of the one device on the chain (IDCODE instruction 0x06
// in an IR of `ir_bits`) and exits 0 when it is `expected`, else with the
// IDCODE-mismatch code 6.
std::string idcode_program(uint32_t expected, unsigned ir_bits = 8)
{
    return ".version 2\n.action PROGRAM main\n.procedure main\nPUSH " + std::to_string(ir_bits) +
           "\nPUSH 0x06\nIRSCAN_V\nPUSH 32\nPUSH 0\n"
           "DRCAP_V\nPUSH " +
           std::to_string(expected) + "\nEQ\nJZ wrong\nPUSH 0\nEXIT\nwrong: PUSH 6\nEXIT\n";
}

// A LORIX2 in the socket whose TAP is on the cable's chain: it answers only
// once the set-up has powered it and connected the socket's JTAG pins.
class KexSocketedLorix2 : public kextest::KexBench {
protected:
    void start(uint32_t expected, sim::SocketContents contents)
    {
        adapter = std::make_shared<sim::ProgrammingAdapter>(9);
        cable->attach_adapter(adapter);
        sim::Tap& tap = add_part("LORIX2", PGM_OP_PROGRAM);
        tap.attach(std::make_shared<sim::Lorix2Device>(tap.desc()));
        std::vector<unsigned> pins;
        for (unsigned c = 16; c < 24; ++c)
            pins.push_back(c);
        adapter->insert(std::make_shared<sim::SupplyRangeSocketDevice>(3000, 3600, pins), contents);
        give_program(idcode_program(expected));
        connect();
    }

    void give_program(const std::string& text)
    {
        PGM_CHAIN_ELEMENT* e = chain.back();
        const std::vector<unsigned char> image = assemble(text);
        e->set_file_path(FIO_PATH("design.kbc"));
        auto* data = new PGMIO_BITFIELD("design.kbc");
        data->set_data(image.data(), unsigned(image.size() * 8));
        data->set_kex_device_type(PGMIO_KEX_FILE::device_type(image.data(), image.size()));
        e->set_bitfield(data);
    }

    std::shared_ptr<sim::ProgrammingAdapter> adapter;
};

TEST_F(KexSocketedLorix2, TheProgramReadsTheIdcodeOnceTheSocketIsSetUp)
{
    start(0x060110DD, sim::SocketContents::Seated);
    EXPECT_FALSE(adapter->socket_jtag_connected());
    EXPECT_TRUE(programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, nullptr))
        << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(adapter->socket_jtag_connected());
}

TEST_F(KexSocketedLorix2, AnotherIdcodeFailsTheProgram)
{
    // The same set-up: only the IDCODE the program expects differs, so the
    // success above came from the device's own answer.
    start(0x060210DD, sim::SocketContents::Seated);
    EXPECT_FALSE(programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, nullptr));
    EXPECT_TRUE(posted_texts().size() > 0);
    const std::vector<std::string> texts = posted_texts();
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.rfind("JTAG ID code specified", 0) == 0; }),
              texts.end())
        << ::testing::PrintToString(texts);
}

TEST_F(KexSocketedLorix2, ABackwardsDeviceNamesTheOrientation)
{
    start(0x060110DD, sim::SocketContents::Backwards);
    EXPECT_FALSE(programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, nullptr));
    const std::vector<std::string> texts = posted_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Orientation of device in socket is backwards"), texts.end());
}

// A family-47 ZENTI in the socket of adapter 122: its chain answers only
// after the ZENTI set-up, and the player's open reads it then.
TEST_F(KexSocketedLorix2, AZentiFileRunsAfterTheZentiSetUp)
{
    adapter = std::make_shared<sim::ProgrammingAdapter>(122);
    cable->attach_adapter(adapter);
    sim::Tap& tap = add_part("ZENTI64", PGM_OP_PROGRAM);
    auto device = std::make_shared<sim::ZentiDevice>(tap.desc());
    tap.attach(device);
    adapter->insert(device);
    give_program(idcode_program(0x070110DD, 10));
    connect();
    EXPECT_TRUE(programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, nullptr))
        << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(adapter->socket_jtag_connected());
}

} // namespace
