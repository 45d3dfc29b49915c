// TORVIL and TORVIN flash CPLDs over JTAG: engage in JTAG mode over simulated
// flash CPLDs (beside a LORIX2), then what their flashes hold, what each TAP
// lived through and what was posted.
#include "engine_bench.h"

#include "pgm_chain_element.h"
#include "pgme_brellan_algorithm.h"
#include "pgmio_bitfield.h"
#include "pgmio_pof_file.h"
#include "sup_gen.h"
#include "sim_boundary_scan.h"
#include "sim_brell_controller.h"
#include "sim_cable.h"
#include "sim_lorix2.h"
#include "sim_tap.h"
#include "sim_torvil.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <random>

namespace {

using enginetest::EngineBench;

} // namespace

namespace sim {
void PrintTo(const TorvilDevice::ErasePulse& p, std::ostream* os)
{
    static const char* const NAMES[] = {"CFM", "UFM_FIRST", "UFM_SECOND", "NONE"};
    *os << "{" << NAMES[p.sector] << ", " << p.wait_us << (p.completed ? "" : ", abandoned") << "}";
}
} // namespace sim

namespace {

// Where the device table puts the marks (host bit p % 16 of word p / 16).
constexpr unsigned DONE_BIT = 14;
constexpr unsigned SECURITY_BITS[2] = {29, 45};
constexpr unsigned UFM_BITS = 8192;

uint16_t reverse16(unsigned v)
{
    uint16_t out = 0;
    for (unsigned i = 0; i < 16; ++i)
        if ((v >> i) & 1)
            out = uint16_t(out | (1u << (15 - i)));
    return out;
}

std::vector<uint8_t> random_bytes(unsigned seed, size_t bytes)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(bytes);
    for (uint8_t& b : data)
        b = uint8_t(gen());
    return data;
}

void set_host_bit(std::vector<uint8_t>& data, unsigned position, bool value)
{
    const uint8_t mask = uint8_t(1u << (position % 8));
    data[position / 8] = value ? uint8_t(data[position / 8] | mask) : uint8_t(data[position / 8] & ~mask);
}

struct FILE_DATA {
    std::vector<uint8_t> cfm, ufm;
};

// A file's data: the done and security bits 1, as files carry them.
FILE_DATA random_file(unsigned seed, unsigned cfm_bits)
{
    FILE_DATA f{random_bytes(seed, cfm_bits / 8), random_bytes(seed + 100, UFM_BITS / 8)};
    set_host_bit(f.cfm, DONE_BIT, true);
    for (unsigned p : SECURITY_BITS)
        set_host_bit(f.cfm, p, true);
    return f;
}

uint16_t host_word(const std::vector<uint8_t>& data, unsigned w)
{
    return uint16_t(data[2 * w] | (data[2 * w + 1] << 8));
}

class Torvil : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
    }

    std::shared_ptr<sim::TorvilDevice> add_torvil(const char* part, unsigned op_mask)
    {
        sim::Tap& tap = add_part(part, op_mask);
        auto device = std::make_shared<sim::TorvilDevice>(tap.desc());
        tap.attach(device);
        return device;
    }

    void give(PGM_CHAIN_ELEMENT* element, const FILE_DATA& f)
    {
        auto* data = new PGMIO_BITFIELD("design.pof", 0);
        data->set_data(f.cfm.data(), unsigned(f.cfm.size() * 8));
        data->set_unvm_data(f.ufm.data(), unsigned(f.ufm.size() * 8));
        element->set_bitfield(data);
    }

    std::unique_ptr<PGME_TORVIL_ALGORITHM> algorithm()
    {
        if (!shifter)
            connect();
        return std::make_unique<PGME_TORVIL_ALGORITHM>(&programmer, shifter.get(), programmer.get_chain_id(), false);
    }

    // The device holds the file: every word as shifted, the done bit
    // programmed and the security bits as asked.
    static void expect_holds(const sim::TorvilDevice& device, const FILE_DATA& f, bool secured)
    {
        std::vector<uint8_t> cfm = f.cfm;
        set_host_bit(cfm, DONE_BIT, false);
        for (unsigned p : SECURITY_BITS)
            set_host_bit(cfm, p, !secured);
        unsigned wrong = 0;
        for (unsigned w = 0; w < device.cfm_words(); ++w)
            wrong += device.cfm(w) != reverse16(host_word(cfm, w));
        for (unsigned u = 0; u < device.ufm_words(); ++u)
            wrong += device.ufm(u) != reverse16(host_word(f.ufm, u));
        EXPECT_EQ(wrong, 0u);
        EXPECT_TRUE(device.done_programmed());
        EXPECT_EQ(device.secured(), secured);
    }
};

// A fixture file (tools/pgm_make_pof) made the element's programming data;
// what the file holds.
FILE_DATA read_fixture(PGM_CHAIN_ELEMENT* element, const char* name)
{
    const std::string path = std::string(PGM_CPLD_FIXTURE_DIR) + "/" + name;
    element->set_file_path(FIO_PATH(path));
    EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element, true, nullptr, true, PGMIO_CONFIG_SCHEME_PS, false,
                                                        false, false));
    std::vector<unsigned char> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    PGMIO_POF_FILE::CONTENTS contents;
    std::string why;
    EXPECT_TRUE(PGMIO_POF_FILE::parse(bytes, &contents, &why)) << why;
    return FILE_DATA{contents.main, contents.ufm};
}

// Two flash CPLDs of different sizes and a LORIX2, all from their files:
// erase, program and verify leave each holding its file, the second secured
// and every one finished; a second run examines the unsecured one back to
// its file.
TEST_F(Torvil, ProgramsTwoSizesBesideALorix2AndExaminesTheResult)
{
    const unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
    auto small = add_torvil("TORVIL240", WORK);
    const FILE_DATA small_file = read_fixture(chain.back(), "torvil240.pof");
    EXPECT_EQ(chain.back()->get_n_children(), 2u);
    auto large = add_torvil("TORVIL570", WORK | PGM_OP_SECURE);
    const FILE_DATA large_file = read_fixture(chain.back(), "torvil570.pof");
    ASSERT_NE(chain.back()->get_bitfield(), nullptr);
    EXPECT_TRUE(chain.back()->get_bitfield()->is_automotive_grade());
    sim::Tap& lorix_tap = add_part("LORIX2", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    auto lorix2 = std::make_shared<sim::Lorix2Device>(lorix_tap.desc());
    lorix_tap.attach(lorix2);
    const FILE_DATA lorix_file = read_fixture(chain.back(), "lorix2.pof");
    chain.back()->set_initiate_configuration_option(true);
    // Nothing held before: the flashes start programmed with something else.
    small->set_cfm(100, 0);
    large->set_ufm(3, 0);

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_holds(*small, small_file, false);
    expect_holds(*large, large_file, true);
    EXPECT_TRUE(small->user_mode());
    EXPECT_FALSE(small->in_isp());
    EXPECT_EQ(small->words_lost() + large->words_lost(), 0u);
    EXPECT_EQ(small->erases_abandoned() + large->erases_abandoned(), 0u);
    std::vector<uint8_t> lorix_image = lorix_file.cfm;
    lorix_image[3] &= 0xBF;
    EXPECT_TRUE(lorix2->image() == lorix_image);
    EXPECT_TRUE(lorix2->configuring());
    EXPECT_TRUE(posted("Device 1 silicon ID is TORV0240-1"));
    EXPECT_TRUE(posted("Erasing TORVIL/TORVIN configuration device(s)"));

    for (PGM_CHAIN_ELEMENT* e : chain)
        e->set_operation_mask(0);
    chain[0]->set_operation_mask(PGM_OP_EXAMINE);
    chain[2]->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const PGMIO_BITFIELD* read = chain[0]->get_bitfield();
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->get_n_bytes(), small_file.cfm.size());
    EXPECT_TRUE(std::equal(small_file.cfm.begin(), small_file.cfm.end(), read->get_base_address()));
    ASSERT_EQ(read->get_n_unvm_bytes(), small_file.ufm.size());
    EXPECT_TRUE(std::equal(small_file.ufm.begin(), small_file.ufm.end(), read->get_unvm_base_address()));
    const PGMIO_BITFIELD* lorix_read = chain[2]->get_bitfield();
    ASSERT_NE(lorix_read, nullptr);
    EXPECT_TRUE(std::equal(lorix_file.cfm.begin(), lorix_file.cfm.end(), lorix_read->get_base_address()));
}

// The verify step under the stringent setting: only a part whose file is
// for an automotive-grade device is verified, at the high and then the low
// margin. A TORVIL240 (its file not automotive grade) and a TORVIL570 (its
// file automotive grade) on one chain, one of them with a weak word.
struct STRINGENT_CASE {
    const char* name;
    bool stringent;
    unsigned weak_tap;  // the part with a weak CFM word
    bool passes;
};

const STRINGENT_CASE STRINGENT_CASES[] = {
    // The normal read passes a weak word.
    {"normal_read_passes_a_weak_word", false, 1, true},
    // The high margin finds it; the failed verify erases what it programmed.
    {"margin_read_finds_the_weak_word", true, 1, false},
    // The part whose file is not automotive grade is not verified at all.
    {"other_parts_are_left_out", true, 0, true},
};

void PrintTo(const STRINGENT_CASE& c, std::ostream* os) { *os << c.name; }

class TorvilStringent : public Torvil, public ::testing::WithParamInterface<STRINGENT_CASE> {
protected:
    void TearDown() override
    {
        cfg_clear_value("pgme_torvil_es_stringent_verify");
        Torvil::TearDown();
    }

    // How many times the TAP latched the instruction of that role.
    static size_t latched(const sim::Tap& tap, const char* part, PGM_INSTR_NAME role)
    {
        size_t n = 0;
        for (const sim::TapEvent& e : tap.events())
            n += e.kind == sim::TapEvent::Kind::Instruction && e.value == opcode(part, role);
        return n;
    }
};

TEST_P(TorvilStringent, VerifiesTheAutomotiveGradePartAtBothMargins)
{
    const STRINGENT_CASE& c = GetParam();
    const unsigned WORK = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
    std::shared_ptr<sim::TorvilDevice> parts[2] = {add_torvil("TORVIL240", WORK), nullptr};
    read_fixture(chain.back(), "torvil240.pof");
    parts[1] = add_torvil("TORVIL570", WORK);
    read_fixture(chain.back(), "torvil570.pof");
    ASSERT_FALSE(chain[0]->get_bitfield()->is_automotive_grade());
    ASSERT_TRUE(chain[1]->get_bitfield()->is_automotive_grade());
    if (c.stringent)
        cfg_set_value("pgme_torvil_es_stringent_verify", "on");
    parts[c.weak_tap]->set_weak_word(300);
    for (unsigned t = 0; t < 2; ++t)
        cable->tap(t).set_recording(true);

    EXPECT_EQ(engage(), c.passes) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(posted("Verify failure on device number 2"), !c.passes);
    EXPECT_FALSE(posted("Verify failure on device number 1"));
    EXPECT_EQ(posted("Performing verification on device(s)"), !c.stringent);
    EXPECT_EQ(posted("Performing high-margin verification on device 2"), c.stringent);
    EXPECT_EQ(posted("Performing low-margin verification on device 2"), c.stringent && c.passes);
    const char* names[2] = {"TORVIL240", "TORVIL570"};
    for (unsigned t = 0; t < 2; ++t) {
        const bool margins = c.stringent && t == 1;
        EXPECT_EQ(latched(cable->tap(t), names[t], DEVDB_INSTR_READ_HIGH_MARGIN) != 0, margins) << names[t];
        EXPECT_EQ(latched(cable->tap(t), names[t], DEVDB_INSTR_READ_LOW_MARGIN) != 0, margins && c.passes)
            << names[t];
    }
    unsigned programmed = 0;
    for (unsigned w = 0; w < parts[1]->cfm_words(); ++w)
        programmed += parts[1]->cfm(w) != 0xFFFF;
    EXPECT_EQ(programmed == 0, !c.passes) << programmed;
    EXPECT_FALSE(parts[1]->in_isp());
}

INSTANTIATE_TEST_SUITE_P(Cases, TorvilStringent, ::testing::ValuesIn(STRINGENT_CASES),
                         [](const ::testing::TestParamInfo<STRINGENT_CASE>& info) { return info.param.name; });

} // namespace

namespace {

class TorvilSteps : public Torvil {
protected:
    // A programmed device of the chain, its data given, ISP entered.
    std::unique_ptr<PGME_TORVIL_ALGORITHM> programmed(unsigned count = 1)
    {
        for (unsigned i = 0; i < count; ++i) {
            devices.push_back(add_torvil("TORVIL240", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY));
            files.push_back(random_file(10 + i, 49152));
            give(chain.back(), files.back());
        }
        auto alg = algorithm();
        EXPECT_TRUE(alg->init(DEFAULT_STATE));
        EXPECT_TRUE(alg->erase(DEFAULT_STATE));
        EXPECT_EQ(alg->program(DEFAULT_STATE), count);
        return alg;
    }

    // The instructions a TAP latched, in order, BYPASS left out.
    static std::vector<uint64_t> instructions(const sim::Tap& tap)
    {
        std::vector<uint64_t> out;
        for (const sim::TapEvent& e : tap.events())
            if (e.kind == sim::TapEvent::Kind::Instruction && e.value != op(DEVDB_INSTR_BYPASS))
                out.push_back(e.value);
        return out;
    }
    static unsigned op(PGM_INSTR_NAME role) { return opcode("TORVIL240", role); }

    // The erase pulses a device should log: per sector, its passes, the
    // first waiting `first_us` and the repeats 50,000 µs, all completed.
    struct SECTOR_PASSES {
        sim::TorvilDevice::Sector sector;
        unsigned passes;
        uint64_t first_us;
    };
    static std::vector<sim::TorvilDevice::ErasePulse> pulses(std::vector<SECTOR_PASSES> sectors)
    {
        std::vector<sim::TorvilDevice::ErasePulse> out;
        for (const SECTOR_PASSES& s : sectors)
            for (unsigned p = 0; p < s.passes; ++p)
                out.push_back({s.sector, p == 0 ? s.first_us : 50000, true});
        return out;
    }

    std::vector<std::shared_ptr<sim::TorvilDevice>> devices;
    std::vector<FILE_DATA> files;
};

// Init with the override: the BRELL-KEDRA look through the debug-hub
// registers, the override, ISP entry, then the IDCODE and the silicon id.
// Real-time ISP enters with 25 only and leaves with 26 and 500,000 µs.
TEST_F(TorvilSteps, InitAndExitSequences)
{
    add_torvil("TORVIL240", PGM_OP_VERIFY);
    give(chain.back(), random_file(4, 49152));
    sim::Tap& tap = cable->tap(0);
    cfg_set_value("torvil_override", "on");
    tap.set_recording(true);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    // The I/O-sag preload (SAMPLE/PRELOAD, then BYPASS) comes before ISP.
    const std::vector<uint64_t> expected = {op(DEVDB_INSTR_USER1),        op(DEVDB_INSTR_USER0),
                                            op(DEVDB_INSTR_SAMPLE),       op(DEVDB_INSTR_ISP_OVERRIDE),
                                            op(DEVDB_INSTR_ISP_ENABLE),   op(DEVDB_INSTR_IDCODE),
                                            op(DEVDB_INSTR_ADDRESS),      op(DEVDB_INSTR_READ)};
    EXPECT_EQ(instructions(tap), expected);
    EXPECT_NE(sim::format_events(tap.events()).find("DR 240 @5; IDLE 1; IR 1023"), std::string::npos);
    ASSERT_TRUE(alg->end(DEFAULT_STATE));
    cfg_clear_value("torvil_override");

    chain.back()->set_real_time_isp_option(true);
    tap.clear_events();
    auto background = algorithm();
    ASSERT_TRUE(background->init(DEFAULT_STATE));
    EXPECT_TRUE(background->is_background());
    std::vector<uint64_t> seen = instructions(tap);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), op(DEVDB_INSTR_BGP_ENABLE)), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), op(DEVDB_INSTR_ISP_ENABLE)), 0);
    tap.clear_events();
    ASSERT_TRUE(background->end(DEFAULT_STATE));
    const std::string events = sim::format_events(tap.events());
    // The exit's 500,000 µs and the closing 1,000 µs, one wait for the device.
    EXPECT_NE(events.find("IR " + std::to_string(op(DEVDB_INSTR_BGP_DISABLE)) + "; IDLE 16; WAIT 501000"),
              std::string::npos)
        << events;
}

// Margin reads find the weak word that the normal read passes; a failed
// verify after programming erases what was programmed.
TEST_F(TorvilSteps, MarginVerifyFindsAWeakWordAndErasesTheDevice)
{
    auto alg = programmed();
    devices[0]->set_weak_word(2000);
    EXPECT_EQ(alg->verify(0, 15), 1u);
    EXPECT_TRUE(alg->is_programmed());
    EXPECT_EQ(alg->verify(0, 14), 0u);
    EXPECT_TRUE(posted("Performing high-margin verification on device 1"));
    EXPECT_TRUE(posted("Verify failure on device number 1"));
    EXPECT_EQ(devices[0]->cfm(2000), 0xFFFF);
    EXPECT_EQ(devices[0]->cfm(5), 0xFFFF);
    EXPECT_FALSE(devices[0]->in_isp());
}

// A first-four-words check that reads back wrong erases every device and
// fails end.
TEST_F(TorvilSteps, FailedFirstFourWordsCheckErasesAllDevices)
{
    auto alg = programmed(2);
    ASSERT_EQ(alg->verify(DEFAULT_STATE, 15), 2u);
    devices[1]->set_cfm(1, 0);
    EXPECT_FALSE(alg->end(DEFAULT_STATE));
    EXPECT_TRUE(posted("Verify failure on device number 2"));
    EXPECT_FALSE(posted("Verify failure on device number 1"));
    for (auto& d : devices) {
        EXPECT_EQ(d->cfm(1), 0xFFFF);
        EXPECT_EQ(d->cfm(100), 0xFFFF);
        EXPECT_FALSE(d->done_programmed());
        EXPECT_FALSE(d->in_isp());
    }
}

PGME_PROGRAMMER* g_stopped = nullptr;
void stop_at_ten_percent(unsigned percent)
{
    if (percent >= 10 && g_stopped)
        g_stopped->set_user_stop(true);
}

// A stop request part way through the CFM fails program and leaves ISP.
TEST_F(TorvilSteps, StopMidProgramLeavesIsp)
{
    devices.push_back(add_torvil("TORVIL240", PGM_OP_PROGRAM));
    const FILE_DATA file = random_file(5, 49152);
    give(chain.back(), file);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE));
    g_stopped = &programmer;
    programmer.set_progress_func(stop_at_ten_percent);
    EXPECT_EQ(alg->program(DEFAULT_STATE), 0u);
    programmer.set_progress_func(nullptr);
    programmer.set_user_stop(false);
    g_stopped = nullptr;
    EXPECT_EQ(devices[0]->cfm(1000), reverse16(host_word(file.cfm, 1000)));
    EXPECT_EQ(devices[0]->cfm(2000), 0xFFFF);
    EXPECT_FALSE(alg->is_programmed());
    EXPECT_FALSE(devices[0]->in_isp());
    EXPECT_TRUE(free_for_others(0, op(DEVDB_INSTR_READ)));
}

// The first revision of the large part takes ten UFM erase passes (the
// other device of the erase one), and init refuses it unless its data are
// marked for it.
TEST_F(TorvilSteps, FirstRevisionTakesTenUfmErasePasses)
{
    auto old = add_torvil("TORVIL1270", PGM_OP_ERASE | PGM_OP_PROGRAM);
    old->set_silicon_id("TORV1270", 0);
    give(chain.back(), random_file(6, 196608));
    chain.back()->set_flag_byte(0, PGM_FLAG0_REV0_DATA);
    auto current = add_torvil("TORVIL240", PGM_OP_ERASE | PGM_OP_PROGRAM);
    give(chain.back(), random_file(7, 49152));
    old->set_ufm(0, 0);
    current->set_ufm(0, 0);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE)) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(posted("Device 1 silicon ID is TORV1270-0"));
    EXPECT_EQ(alg->get_erase_passes(0), 10u);
    EXPECT_EQ(alg->get_erase_passes(1), 1u);
    cable->tap(0).set_recording(true);
    cable->tap(1).set_recording(true);
    ASSERT_TRUE(alg->erase(DEFAULT_STATE));
    auto erases = [this](unsigned tap) {
        const std::vector<uint64_t> seen = instructions(cable->tap(tap));
        return std::count(seen.begin(), seen.end(), op(DEVDB_INSTR_ERASE));
    };
    EXPECT_EQ(erases(0), 21);
    EXPECT_EQ(erases(1), 3);
    EXPECT_EQ(old->ufm(0), 0xFFFF);
    EXPECT_EQ(current->ufm(0), 0xFFFF);
    ASSERT_TRUE(alg->end(DEFAULT_STATE));
    EXPECT_EQ(old->erases_abandoned() + current->erases_abandoned(), 0u);
    // The second UFM half, the first, then the CFM; a UFM sector's first
    // pass waits 500,000 µs as the current device needs, the repeats 50,000.
    // (The last pulse is settled by end's first access.)
    using S = sim::TorvilDevice;
    EXPECT_EQ(old->erase_log(), pulses({{S::UFM_SECOND, 10, 500000}, {S::UFM_FIRST, 10, 500000}, {S::CFM, 1, 500000}}));
    EXPECT_EQ(current->erase_log(), pulses({{S::UFM_SECOND, 1, 500000}, {S::UFM_FIRST, 1, 500000}, {S::CFM, 1, 500000}}));

    chain[0]->set_flag_byte(0, 0);
    auto refused = algorithm();
    EXPECT_FALSE(refused->init(DEFAULT_STATE));
    EXPECT_EQ(internal_errors().size(), 0u);
    EXPECT_FALSE(old->in_isp());
}

// With only first-revision devices in the erase, every UFM pass waits
// 50,000 µs, the first too; the CFM keeps its 500,000 µs.
TEST_F(TorvilSteps, FirstRevisionAloneStartsItsUfmPassesShort)
{
    auto old = add_torvil("TORVIL1270", PGM_OP_ERASE | PGM_OP_PROGRAM);
    old->set_silicon_id("TORV1270", 0);
    give(chain.back(), random_file(6, 196608));
    chain.back()->set_flag_byte(0, PGM_FLAG0_REV0_DATA);
    old->set_ufm(0, 0);
    old->set_ufm(old->ufm_words() - 1, 0);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE)) << ::testing::PrintToString(posted_texts());
    ASSERT_TRUE(alg->erase(DEFAULT_STATE));
    ASSERT_TRUE(alg->end(DEFAULT_STATE));
    using S = sim::TorvilDevice;
    EXPECT_EQ(old->erase_log(), pulses({{S::UFM_SECOND, 10, 50000}, {S::UFM_FIRST, 10, 50000}, {S::CFM, 1, 500000}}));
    EXPECT_EQ(old->ufm(0), 0xFFFF);
    EXPECT_EQ(old->ufm(old->ufm_words() - 1), 0xFFFF);
}

// A flash configuration device behind a BRELL controller answers the
// debug-hub look: init refuses it, unless the check is switched off.
TEST_F(TorvilSteps, BrellKedraDeviceIsRefused)
{
    sim::Tap& tap = add_part("TORVIL240", PGM_OP_VERIFY);
    tap.attach(std::make_shared<sim::TorvilDevice>(tap.desc()));
    tap.attach(std::make_shared<sim::BrellController>(op(DEVDB_INSTR_USER1), op(DEVDB_INSTR_USER0), 11,
                                                      std::vector<uint32_t>{0x08086E0A, 0x03806E00}));
    auto alg = algorithm();
    EXPECT_FALSE(alg->init(DEFAULT_STATE));
    EXPECT_TRUE(posted("Device 1 is detected as LORIX device instead of TORVIL/TORVIN."));

    cfg_set_value("PGM_PREVENT_BRELL_KEDRA_ON_BRELL", "off");
    auto unchecked = algorithm();
    EXPECT_TRUE(unchecked->init(DEFAULT_STATE));
    EXPECT_TRUE(unchecked->end(DEFAULT_STATE));
    cfg_clear_value("PGM_PREVENT_BRELL_KEDRA_ON_BRELL");
}

} // namespace

namespace {

// The ISP clamp: the pins' states are captured, the clamp file's settings
// go back as the boundary-scan preload, and in ISP the pins hold them.
TEST_F(TorvilSteps, ClampHoldsThePinsDuringIsp)
{
    sim::Tap& tap = add_part("TORVIL240", PGM_OP_PROGRAM | PGM_OP_CLAMP);
    auto device = std::make_shared<sim::TorvilDevice>(tap.desc());
    tap.attach(device);
    const unsigned cells = chain.back()->get_jtag_bsr()->n_bsr_cells();
    auto bsr = std::make_shared<sim::BoundaryScan>(
        std::vector<uint32_t>{op(DEVDB_INSTR_SAMPLE), op(DEVDB_INSTR_EXTEST)}, 3 * cells);
    sim::BitVector pins(3 * cells);
    for (unsigned c = 0; c < cells; ++c)
        pins.set(3 * c, c % 2);
    bsr->set_pins(pins);
    tap.attach(bsr);
    const std::string path = gen_get_temp_path() + "/torvil_clamp_" + std::to_string(getpid()) + ".ips";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("# held during ISP\nPIN 3 LOW\nPIN 6 HIGH\nPIN 7 TRI\n", f);
        std::fclose(f);
    }
    chain.back()->set_ips_file_path(FIO_PATH(path));
    // The host read the file when the clamp was chosen, so the device is
    // no longer one for the I/O-sag preload.
    ASSERT_TRUE(chain.back()->read_ips_file(FIO_PATH(path)));
    cfg_set_value("torvil_override", "on");
    tap.set_recording(true);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(DEFAULT_STATE)) << ::testing::PrintToString(posted_texts());
    cfg_clear_value("torvil_override");
    const std::string events = sim::format_events(tap.events());
    const std::string sample = std::to_string(op(DEVDB_INSTR_SAMPLE));
    const std::string clamp = "IR " + sample + "; IDLE 16; DR 240 @" + sample + "; IDLE 1; DR 240 @" + sample +
                              "; IDLE 1; IR " + std::to_string(op(DEVDB_INSTR_ISP_OVERRIDE)) + "; IDLE 16; IR " +
                              std::to_string(op(DEVDB_INSTR_ISP_ENABLE));
    EXPECT_NE(events.find(clamp), std::string::npos) << events;
    EXPECT_EQ(device->pin(3), 0);
    EXPECT_EQ(device->pin(6), 1);
    EXPECT_EQ(device->pin(7), -1);
    EXPECT_EQ(device->pin(4), 0); // held as sampled
    EXPECT_EQ(device->pin(5), 1);
    ASSERT_TRUE(alg->end(DEFAULT_STATE));
    EXPECT_EQ(device->pin(3), 1); // the design drives it again

    // A bad clamp file fails init with its message and leaves no ISP.
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("PIN 300 LOW\n", f);
        std::fclose(f);
    }
    auto refused = algorithm();
    EXPECT_FALSE(refused->init(DEFAULT_STATE));
    EXPECT_FALSE(device->in_isp());
    std::remove(path.c_str());
    bool reported = false;
    for (const std::string& t : posted_texts())
        reported = reported || t.find("can't be used: line 1: bad clamp setting") != std::string::npos;
    EXPECT_TRUE(reported);
}

} // namespace

namespace {

// Zeros programming shifts zeros into every word and expects them back; the
// element's data stay as they were.
TEST_F(TorvilSteps, ZerosProgrammingLeavesTheDataAlone)
{
    cfg_set_value("pgm_enable_zeros_programming", "on");
    auto alg = programmed();
    EXPECT_EQ(alg->verify(DEFAULT_STATE, 15), 1u);
    EXPECT_EQ(devices[0]->cfm(10), 0);
    EXPECT_EQ(devices[0]->ufm(10), 0);
    const PGMIO_BITFIELD* data = chain[0]->get_bitfield();
    EXPECT_TRUE(std::equal(files[0].cfm.begin(), files[0].cfm.end(), data->get_base_address()));
    cfg_set_value("pgm_enable_zeros_programming", "on");
    EXPECT_TRUE(alg->end(DEFAULT_STATE));
    cfg_clear_value("pgm_enable_zeros_programming");
}

// With "pgme_ignore_verify_after_programming" verify reads nothing and
// passes.
TEST_F(TorvilSteps, IgnoredVerifyReadsNothing)
{
    auto alg = programmed();
    devices[0]->set_cfm(500, 0);
    cfg_set_value("pgme_ignore_verify_after_programming", "on");
    cable->tap(0).set_recording(true);
    EXPECT_EQ(alg->verify(DEFAULT_STATE, 15), 1u);
    cfg_clear_value("pgme_ignore_verify_after_programming");
    EXPECT_TRUE(cable->tap(0).events().empty()) << sim::format_events(cable->tap(0).events());
    EXPECT_TRUE(posted("Performing verification on device(s)"));
}

} // namespace

namespace {

// A TORVIN has twice the user flash of a TORVIL: its 1,024 UFM words are
// read back in one batch like the others.
TEST_F(Torvil, TorvinUserFlashOfAThousandWords)
{
    auto device = add_torvil("TORVIN2", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    ASSERT_EQ(device->ufm_words(), 1024u);
    FILE_DATA file{random_bytes(8, 131072 / 8), random_bytes(9, 16384 / 8)};
    set_host_bit(file.cfm, DONE_BIT, true);
    for (unsigned p : SECURITY_BITS)
        set_host_bit(file.cfm, p, true);
    give(chain.back(), file);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    expect_holds(*device, file, false);

    // A word near the end of the UFM that differs is found.
    device->set_ufm(1000, uint16_t(~device->ufm(1000)));
    chain.back()->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted("Verify failure on device number 1"));
}

} // namespace
