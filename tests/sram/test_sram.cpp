// JTAG SRAM configuration end to end: engage in JTAG mode over a simulated
// chain whose FPGAs take their bitstreams through their configuration ports,
// then what the devices hold, what was posted and what came back.
#include "engine_bench.h"

#include "devdb.h"
#include "pgm_chain_element.h"
#include "pgme_msgs.h"
#include "pgme_sram_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_fpga.h"
#include "sim_fpga_flash.h"
#include "sup_gen.h"
#include "tap_script.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <unistd.h>

namespace {

using enginetest::EngineBench;
using enginetest::g_on_progress;
using enginetest::g_progress;

constexpr unsigned ID_OPERATION_SUCCEEDED = 209011;
constexpr unsigned ID_OPERATION_FAILED = 209012;
constexpr unsigned ID_OPERATION_CANCELLED = 209028;
constexpr unsigned ID_CONDONE = 209014;
constexpr unsigned ID_IDCODE_ERROR = 209015;
// The one-scan limit of first-generation LanProbe cables, bits, and the
// padding bits every configuration shift carries after the bitstream.
constexpr size_t ONE_SCAN = 0x6000000;
constexpr size_t PAD = 32;

const char* const CONDONE_1 = "CONF_DONE pin failed to go high in device 1. Make sure all communication cables are "
                              "securely connected, select a different device, check the power on the target system, "
                              "or make sure all nCE pins are connected to GND.";

// The instructions a bystander device latched.
class InstructionLog : public sim::DeviceModel {
public:
    sim::DataRegister* data_register(uint32_t) override { return nullptr; }
    void on_update_ir(uint32_t instruction) override { loaded.push_back(instruction); }
    std::vector<uint32_t> loaded;
};

std::vector<uint8_t> stream_of(size_t bits, unsigned seed)
{
    std::vector<uint8_t> bytes = sim::example_bitstream(sim::bytes_for(bits), seed);
    if (bits % 8)
        bytes.back() &= uint8_t((1u << (bits % 8)) - 1);
    return bytes;
}

// The element's programming data: `bits` bits of `bytes`.
void give(PGM_CHAIN_ELEMENT* element, const std::vector<uint8_t>& bytes, size_t bits)
{
    auto* data = new PGMIO_BITFIELD("design", 0);
    data->set_data(bytes.data(), unsigned(bits));
    element->set_bitfield(data);
}

class Sram : public EngineBench {
protected:
    // A bench of one cable by that name (replacing the fixture's cable).
    void use_cable(const char* name)
    {
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable(name);
        cable->define_parameter("JtagClock", 24000000);
    }

    // An FPGA of the table that expects `stream` (bits of it: `bits`, all
    // when 0); its element holds the same bitstream unless `data` says
    // otherwise.
    std::shared_ptr<sim::SramFpga> add_fpga(const char* part, const std::vector<uint8_t>& stream, size_t bits = 0,
                                            const char* file = "design.rbf")
    {
        sim::Tap& tap = add_part(part, PGM_OP_PROGRAM);
        auto fpga = std::make_shared<sim::SramFpga>(tap.desc());
        bits = bits ? bits : stream.size() * 8;
        fpga->expect(stream.data(), bits);
        tap.attach(fpga);
        chain.back()->set_file_path(FIO_PATH(file));
        give(chain.back(), stream, bits);
        return fpga;
    }

    std::shared_ptr<InstructionLog> add_bystander(const char* part)
    {
        sim::Tap& tap = add_part(part, 0);
        auto log = std::make_shared<InstructionLog>();
        tap.attach(log);
        return log;
    }

    bool engage(bool two_pass = false)
    {
        connect();
        return programmer.engage(PGM_MODE_JTAG, &chain, two_pass, &result);
    }

    bool posted(unsigned id) const
    {
        return std::any_of(sink.records().begin(), sink.records().end(),
                           [id](const MSG_RECORD& r) { return r.id == id; });
    }
    unsigned count_of(const std::string& text) const
    {
        auto texts = posted_texts();
        return unsigned(std::count(texts.begin(), texts.end(), text));
    }

    // Whether another application can take the device at `tap` now (with
    // the FPGAs' CONFIG instruction): the run left nothing open or locked.
    bool free_for_others(unsigned tap) { return EngineBench::free_for_others(tap, 0x002); }

    // The data scans the cable saw (from the trace), as their lengths.
    std::vector<uint64_t> dr_scans() const
    {
        std::vector<uint64_t> scans;
        bool open = false;
        for (const sim::TraceEntry& t : cable->trace()) {
            if (t.op != sim::TraceOp::ShiftDR)
                continue;
            if (!open || t.part == sim::ShiftPart::Whole || t.part == sim::ShiftPart::Begin)
                scans.push_back(0);
            scans.back() += t.count;
            open = t.part == sim::ShiftPart::Begin || t.part == sim::ShiftPart::Continue;
        }
        return scans;
    }

    unsigned result = 0;
};

// The default bench's chain: the FPGA takes exactly the file's bitstream
// from a real file, the other two devices never leave BYPASS, and the run
// posts the configuration and the outcome with progress up to 100 %.
TEST_F(Sram, ConfiguresTheFpgaOfAThreeDeviceChainFromItsFile)
{
    const std::vector<uint8_t> stream = sim::example_bitstream(2949128 / 8, 1);
    std::string path = gen_get_temp_path() + "/sram_test_" + std::to_string(getpid()) + ".rbf";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(stream.data(), 1, stream.size(), f);
        std::fclose(f);
    }
    sim::Tap& tap = add_part("vr2k15", PGM_OP_PROGRAM);
    auto fpga = std::make_shared<sim::SramFpga>(tap.desc());
    fpga->expect(stream);
    tap.attach(fpga);
    chain.back()->set_file_path(FIO_PATH(path));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain.back(), true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                        false, false, false));
    std::remove(path.c_str());
    auto cpld = add_bystander("TORVIL240");
    auto lorix = add_bystander("LORIX2");
    result = 0xF0;

    EXPECT_TRUE(engage());

    EXPECT_EQ(fpga->received(), sim::BitVector(stream.data(), stream.size() * 8));
    EXPECT_TRUE(fpga->conf_done());
    EXPECT_TRUE(fpga->user_mode());
    EXPECT_EQ(fpga->configurations_done(), 1u);
    // The padding bits of the two devices behind it come first.
    EXPECT_EQ(fpga->leading_zeros(), 2u);
    for (auto* log : {cpld.get(), lorix.get()}) {
        ASSERT_FALSE(log->loaded.empty());
        const uint32_t bypass = log == cpld.get() ? 0x3FF : 0xFF;
        EXPECT_TRUE(std::all_of(log->loaded.begin(), log->loaded.end(), [&](uint32_t i) { return i == bypass; }));
    }
    const std::vector<std::string> texts = posted_texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end() - 1),
              (std::vector<std::string>{"Configuring device index 1", "Device 1 contains JTAG ID code 0x020210DD",
                                        "Configuration succeeded -- 1 device(s) configured",
                                        "Successfully performed operation(s)"}));
    EXPECT_TRUE(internal_errors().empty());
    ASSERT_FALSE(g_progress.empty());
    EXPECT_TRUE(std::is_sorted(g_progress.begin(), g_progress.end()));
    EXPECT_GT(g_progress.size(), 2u); // during the scan, not only at its end
    EXPECT_EQ(g_progress.back(), 100u);
    // No flash was rewritten: bit 0 of the result is cleared, the rest kept.
    EXPECT_EQ(result, 0xF0u);
    EXPECT_TRUE(free_for_others(0));
}

// Every device of the chain is configured in chain order and started up
// together with the largest start-up clock count of the chain.
TEST_F(Sram, StartsEveryConfiguredDeviceUpTogether)
{
    auto a = add_fpga("vr2k15", stream_of(4096, 2));  // 300 start-up clocks
    add_bystander("TORVIL240");
    auto b = add_fpga("vr4k40", stream_of(8192, 3));  // 400
    cable->set_trace(true);
    EXPECT_TRUE(engage());

    EXPECT_TRUE(a->user_mode());
    EXPECT_TRUE(b->user_mode());
    EXPECT_EQ(count_of("Configuration succeeded -- 2 device(s) configured"), 1u);
    const auto& trace = cable->trace();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const sim::TraceEntry& t) { return t.op == sim::TraceOp::RunTestIdle && t.count == 400; }),
              1);
    // One data scan per bitstream, with the bitstream and its padding.
    const auto scans = dr_scans();
    EXPECT_EQ(std::count(scans.begin(), scans.end(), 4096 + PAD + 2), 1);
    EXPECT_EQ(std::count(scans.begin(), scans.end(), 8192 + PAD + 2), 1);
}

struct FAULT_CASE {
    const char* name;
    std::function<void(Sram&, sim::SramFpga&, PGM_CHAIN_ELEMENT&)> setup;
    bool succeeds;
    unsigned message;     // an ID the run must post (0: none)
    bool user_mode;
};

void PrintTo(const FAULT_CASE& c, std::ostream* os)
{
    *os << c.name;
}

class SramFault : public Sram, public ::testing::WithParamInterface<FAULT_CASE> {};

// What a device that answers wrongly, or a stream that is not the device's,
// makes of the run.
const FAULT_CASE FAULT_CASES[] = {
    {"Good", [](Sram&, sim::SramFpga&, PGM_CHAIN_ELEMENT&) {}, true, ID_OPERATION_SUCCEEDED, true},
    {"ConfDoneStuckLow", [](Sram&, sim::SramFpga& f, PGM_CHAIN_ELEMENT&) { f.conf_done_stuck_low = true; }, false,
     ID_CONDONE, false},
    // The setting trusts the design's clock: CONF_DONE is not read.
    {"ConfDoneLowWithClkusr",
     [](Sram&, sim::SramFpga& f, PGM_CHAIN_ELEMENT&) {
         f.conf_done_stuck_low = true;
         cfg_set_value("use_clkusr_during_programming", "on");
     },
     true, ID_OPERATION_SUCCEEDED, false},
    {"WrongStream", [](Sram&, sim::SramFpga& f, PGM_CHAIN_ELEMENT&) { f.expect(stream_of(20000, 99)); }, false,
     ID_CONDONE, false},
    {"ShortStream",
     [](Sram&, sim::SramFpga&, PGM_CHAIN_ELEMENT& e) { give(&e, stream_of(20000, 5), 20000 - 64); }, false,
     ID_CONDONE, false},
    // One bit missing at the start: every later bit is one place early.
    {"ShiftedStream",
     [](Sram&, sim::SramFpga&, PGM_CHAIN_ELEMENT& e) {
         std::vector<uint8_t> s = stream_of(20000, 5), shifted(s.size());
         sim::copy_bits(shifted.data(), 0, s.data(), 1, 20000 - 1);
         give(&e, shifted, 20000 - 1);
     },
     false, ID_CONDONE, false},
    // The design answers with another IDCODE after start-up.
    {"IdcodeChangesAfterStartup",
     [](Sram&, sim::SramFpga& f, PGM_CHAIN_ELEMENT&) { f.idcode_after_startup = 0x0BADC0DD; }, false,
     ID_IDCODE_ERROR, true},
    // Still in power-on reset at the first CONFIG: only the repeated one
    // after the power-on delay reaches it.
    {"PowerOnResetMissesConfig",
     [](Sram&, sim::SramFpga& f, PGM_CHAIN_ELEMENT&) { f.power_on_reset_us = 2000000; }, false, ID_CONDONE,
     false},
    {"PowerOnDelayRepeatsConfig",
     [](Sram&, sim::SramFpga& f, PGM_CHAIN_ELEMENT&) {
         f.power_on_reset_us = 2000000;
         cfg_set_value("PGME_JTAG_PGM_POR_DELAY", "3000000");
     },
     true, ID_OPERATION_SUCCEEDED, true},
};

TEST_P(SramFault, EndsAsTheDeviceAnswers)
{
    const FAULT_CASE& c = GetParam();
    auto fpga = add_fpga("vr2k15", stream_of(20000, 5));
    c.setup(*this, *fpga, *chain[0]);
    add_bystander("LORIX2");

    EXPECT_EQ(engage(), c.succeeds);
    EXPECT_TRUE(posted(c.message));
    EXPECT_EQ(fpga->user_mode(), c.user_mode);
    EXPECT_EQ(posted(ID_OPERATION_FAILED), !c.succeeds);
    if (c.message == ID_CONDONE) {
        EXPECT_EQ(count_of(CONDONE_1), 1u);
        EXPECT_FALSE(fpga->conf_done());
    }
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_TRUE(free_for_others(0));
}

INSTANTIATE_TEST_SUITE_P(Devices, SramFault, ::testing::ValuesIn(FAULT_CASES),
                         [](const ::testing::TestParamInfo<FAULT_CASE>& info) { return info.param.name; });

TEST_F(Sram, PowerOnDelayWaitsAndLoadsConfigAgain)
{
    auto fpga = add_fpga("vr2k15", stream_of(20000, 5));
    fpga->power_on_reset_us = 2000000;
    cfg_set_value("PGME_JTAG_PGM_POR_DELAY", "3000000");
    cable->set_trace(true);
    ASSERT_TRUE(engage());
    EXPECT_EQ(fpga->configurations_ignored(), 1u);
    EXPECT_EQ(fpga->configurations_started(), 1u);
    const auto& trace = cable->trace();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const sim::TraceEntry& t) { return t.op == sim::TraceOp::Wait && t.count == 3000000; }),
              1);
    // Both CONFIG loads carry the configuration delay and the idle clocks.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const sim::TraceEntry& t) { return t.op == sim::TraceOp::Wait && t.count == 1500; }),
              2);
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const sim::TraceEntry& t) { return t.op == sim::TraceOp::RunTestIdle && t.count == 8192; }),
              2);
}

// A stop asked while the bitstream is being shifted: the run is cancelled,
// the device is not started up, and nothing stays claimed.
TEST_F(Sram, StopDuringTheShiftCancelsAndReleasesTheCable)
{
    auto fpga = add_fpga("vr2k15", stream_of(4u << 20, 6));
    add_bystander("TORVIL240");
    g_on_progress = [this](unsigned percent) {
        if (percent > 0 && percent < 100)
            programmer.set_user_stop(true);
    };
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_OPERATION_CANCELLED));
    EXPECT_FALSE(posted(ID_OPERATION_FAILED));
    EXPECT_FALSE(posted(ID_CONDONE));
    EXPECT_FALSE(fpga->user_mode());
    EXPECT_EQ(count_of("Configuration succeeded -- 1 device(s) configured"), 0u);
    EXPECT_TRUE(free_for_others(0));
    EXPECT_TRUE(free_for_others(1));
}

// A two-pass device with the two-pass flag: configured twice (started up in
// between), announced twice, counted once, its option bit back to 0.
TEST_F(Sram, TwoPassDeviceIsConfiguredTwiceAndCountedOnce)
{
    for (bool two_pass : {false, true}) {
        SCOPED_TRACE(two_pass);
        sink.clear();
        elements.clear();
        chain.clear();
        use_cable("Engine Cable [SIM-1]");
        auto fpga = add_fpga("vr2k70", stream_of(30000, 7));
        EXPECT_TRUE(engage(two_pass));
        EXPECT_EQ(fpga->configurations_done(), two_pass ? 2u : 1u);
        EXPECT_TRUE(fpga->user_mode());
        EXPECT_EQ(count_of("Configuring device index 1"), two_pass ? 2u : 1u);
        EXPECT_EQ(count_of("Configuration succeeded -- 1 device(s) configured"), 1u);
        EXPECT_EQ(chain[0]->get_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED), 0u);
        EXPECT_TRUE(internal_errors().empty());
        tapx_sim_use_bench(nullptr);
    }
}

// Family 71 aligns its bitstream with zero bits in front: (extra cycles +
// position) mod 8 decides how many.
TEST_F(Sram, PaddedFamilyGetsItsAlignmentZerosFirst)
{
    struct {
        unsigned position;
        uint64_t pad;
    } cases[] = {{3, 0}, {4, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        elements.clear();
        chain.clear();
        use_cable("Engine Cable [SIM-1]");
        cfg_set_value("PGME_JTAG_PGM_EXTRA_TCK_CYCLES", "5");
        for (unsigned i = 0; i < c.position; ++i)
            add_bystander("LORIX2");
        auto fpga = add_fpga("vr6k90", stream_of(10000, 8));
        add_bystander("TORVIL240");
        EXPECT_TRUE(engage());
        EXPECT_TRUE(fpga->user_mode());
        // The captured BYPASS bits of the devices in front and the padding
        // bit of the one behind come before the pad bits.
        EXPECT_EQ(fpga->leading_zeros(), c.position + 1 + c.pad);
        tapx_sim_use_bench(nullptr);
    }
}

// --- Cables that limit a shift.

struct LIMIT_CASE {
    const char* name;
    const char* cable;
    bool has_max_shift;
    uint32_t max_shift;
    const char* chunk_setting; // "pgme_sram_max_shift_size", or null
    bool second_element;
    bool first_gen;
    unsigned piece_limit;
    unsigned chunk_size;
};

void PrintTo(const LIMIT_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const LIMIT_CASE LIMIT_CASES[] = {
    {"MaxShiftLenInWords", "LanProbe [10.0.0.7]", true, 1000, nullptr, false, true, 992, 0},
    {"ChunkSettingInWords", "LanProbe [10.0.0.7]", false, 0, "100", false, true, 0, 96},
    {"ChunkSettingNeedsALoneDevice", "LanProbe [10.0.0.7]", false, 0, "100", true, true, 0, 0},
    {"MaxShiftLenWinsOverTheSetting", "LanProbe [10.0.0.7]", true, 64, "100", false, true, 64, 0},
    {"SecondGenerationReadsNothing", "LanProbeII [10.0.0.7]", true, 1000, "100", false, false, 0, 0},
    {"OtherCablesReadNothing", "Engine Cable [SIM-1]", true, 1000, "100", false, false, 0, 0},
};

class SramLimits : public Sram, public ::testing::WithParamInterface<LIMIT_CASE> {};

// init reads the cable's limits: first-generation LanProbe cables only,
// rounded down to whole words.
TEST_P(SramLimits, InitReadsTheCableLimits)
{
    const LIMIT_CASE& c = GetParam();
    use_cable(c.cable);
    if (c.has_max_shift)
        cable->define_parameter("MaxShiftLen", c.max_shift);
    if (c.chunk_setting)
        cfg_set_value("pgme_sram_max_shift_size", c.chunk_setting);
    add_fpga("vr2k15", stream_of(1000, 1));
    if (c.second_element)
        add_bystander("LORIX2");
    connect();

    PGME_JTAG_SRAM_ALGORITHM sram(&programmer, shifter.get(), programmer.get_chain_id());
    ASSERT_TRUE(sram.init_chain());
    EXPECT_TRUE(sram.init(0));
    EXPECT_EQ(sram.is_first_gen_lanprobe(), c.first_gen);
    EXPECT_EQ(sram.get_cable_piece_limit(), c.piece_limit);
    EXPECT_EQ(sram.get_configured_chunk_size(), c.chunk_size);
    sram.unlock(true);
    EXPECT_TRUE(internal_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cables, SramLimits, ::testing::ValuesIn(LIMIT_CASES),
                         [](const ::testing::TestParamInfo<LIMIT_CASE>& info) { return info.param.name; });

struct LONG_CASE {
    const char* name;
    const char* cable;
    size_t bitstream_bits;
    bool has_max_shift;
    uint32_t max_shift;
    const char* chunk_setting;
    bool succeeds;
    // The configuration's data scans, as counts of (length, scans), and
    // the longest piece handed over (0: not checked).
    std::vector<std::pair<uint64_t, size_t>> scans;
    uint64_t largest_piece;
};

void PrintTo(const LONG_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const LONG_CASE LONG_CASES[] = {
    // Exactly the one-scan limit goes whole on any cable.
    {"AtTheLimitInOneScan", "LanProbe [10.0.0.7]", ONE_SCAN - PAD, false, 0, nullptr, true, {{ONE_SCAN, 1}}, 0},
    {"BeyondTheLimitWithoutLimits", "LanProbe [10.0.0.7]", ONE_SCAN - PAD + 1, false, 0, nullptr, false, {}, 0},
    {"SecondGenerationTakesItWhole", "LanProbeII [10.0.0.7]", ONE_SCAN - PAD + 1, false, 0, nullptr, true,
     {{ONE_SCAN + 1, 1}}, 0},
    // One scan handed to the server in pieces of the cable's limit.
    {"PiecesOfMaxShiftLen", "LanProbe [10.0.0.7]", ONE_SCAN - PAD + 1, true, 1u << 19, nullptr, true,
     {{ONE_SCAN + 1, 1}}, 1u << 19},
    // Separate scans of the configured size, the last one shorter.
    {"ScansOfTheChunkSetting", "LanProbe [10.0.0.7]", ONE_SCAN - PAD + 1, false, 0, "16777230", true,
     {{16777216, 6}, {1, 1}}, 0},
};

class SramLong : public Sram, public ::testing::WithParamInterface<LONG_CASE> {};

TEST_P(SramLong, ShiftsAsTheCableAllows)
{
    const LONG_CASE& c = GetParam();
    use_cable(c.cable);
    if (c.has_max_shift)
        cable->define_parameter("MaxShiftLen", c.max_shift);
    if (c.chunk_setting)
        cfg_set_value("pgme_sram_max_shift_size", c.chunk_setting);
    auto fpga = add_fpga("vr2k15", stream_of(c.bitstream_bits, 4), c.bitstream_bits);
    fpga->keep_received = false;
    cable->set_trace(true);

    EXPECT_EQ(engage(), c.succeeds);
    EXPECT_EQ(fpga->conf_done(), c.succeeds);
    EXPECT_EQ(fpga->user_mode(), c.succeeds);
    if (!c.succeeds) {
        EXPECT_EQ(count_of("The firmware of the connected LanProbe download cable does not support configuration "
                           "of the vr2k15 device at position 1.  Upgrade the LanProbe firmware to the latest "
                           "available version to configure this device."),
                  1u);
        EXPECT_EQ(fpga->bits_taken(), 0u);
        return;
    }
    std::vector<std::pair<uint64_t, size_t>> long_scans;
    for (uint64_t length : dr_scans()) {
        if (length < 1000000 && c.scans.back().first != length)
            continue;
        if (long_scans.empty() || long_scans.back().first != length)
            long_scans.push_back({length, 0});
        ++long_scans.back().second;
    }
    EXPECT_EQ(long_scans, c.scans);
    if (c.largest_piece) {
        uint64_t largest = 0;
        for (const sim::TraceEntry& t : cable->trace())
            if (t.op == sim::TraceOp::ShiftDR)
                largest = std::max(largest, t.count);
        EXPECT_EQ(largest, c.largest_piece);
    }
}

INSTANTIATE_TEST_SUITE_P(Cables, SramLong, ::testing::ValuesIn(LONG_CASES),
                         [](const ::testing::TestParamInfo<LONG_CASE>& info) { return info.param.name; });

// --- Devices with special treatment.

// HALT mode on a FARNOW SRAM element lowers a fast JTAG clock to 20 MHz for
// the configuration and puts it back in end.
TEST_F(Sram, HaltModeCapsTheClockUntilEnd)
{
    sim::Tap& tap = add_part("TALVI10", PGM_OP_PROGRAM);
    const std::vector<uint8_t> stream = stream_of(20000, 9);
    auto fpga = std::make_shared<sim::SramFpga>(tap.desc());
    fpga->expect(stream);
    tap.attach(fpga);
    // The done bits are present already.
    auto flash = std::make_shared<sim::FlashFpgaDoneBits>(
        tap.desc(),
        std::vector<sim::FlashFpgaDoneBits::Word>{{251, 0xFFFF0000}, {28, 0x0000FFFF}, {256, 0xFFFF0000},
                                                  {260, 0xFFFF0000}},
        sim::FlashFpgaDoneBits::Word{0x80009, 0x0A5C3E01});
    for (const auto& w : {std::make_pair(251u, 0xFFFF0000u), std::make_pair(28u, 0x0000FFFFu),
                          std::make_pair(256u, 0xFFFF0000u), std::make_pair(260u, 0xFFFF0000u)})
        flash->set_word(w.first, w.second);
    tap.attach(flash);
    chain[0]->set_file_path(FIO_PATH("design.sof"));
    chain[0]->set_halt_flag(true);
    give(chain[0], stream, 20000);

    std::vector<uint32_t> clocks;
    g_on_progress = [&](unsigned percent) {
        if (percent > 0) // during the shift
            clocks.push_back(cable->jtag_clock_hz());
    };
    EXPECT_TRUE(engage());
    EXPECT_TRUE(fpga->user_mode());
    ASSERT_FALSE(clocks.empty());
    EXPECT_TRUE(std::all_of(clocks.begin(), clocks.end(), [](uint32_t hz) { return hz == 20000000; }));
    EXPECT_EQ(cable->jtag_clock_hz(), 24000000u);
    EXPECT_TRUE(flash->programs().empty());
}

struct DONE_BIT_CASE {
    const char* name;
    bool done_present;
    size_t fail_after_programs;
    bool succeeds;
    std::vector<sim::FlashFpgaDoneBits::Word> programs;
    unsigned result_bit;
};

void PrintTo(const DONE_BIT_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<sim::FlashFpgaDoneBits::Word> DONE_WORDS = {
    {251, 0xFFFF0000}, {28, 0x0000FFFF}, {256, 0xFFFF0000}, {260, 0xFFFF0000}};

const DONE_BIT_CASE DONE_BIT_CASES[] = {
    {"PresentDoneBitsAreLeftAlone", true, SIZE_MAX, true, {}, 0},
    // The flash width 128 at region 0x400 puts the words at 251, 28, 256, 260.
    {"MissingDoneBitsAreRewritten", false, SIZE_MAX, true, DONE_WORDS, 1},
    // The flash fails after the second word: the others are not written,
    // and the device is not configured.
    {"FailedWriteStopsTheRewrite", false, 2, false, {DONE_WORDS[0], DONE_WORDS[1]}, 1},
};

class SramDoneBits : public Sram, public ::testing::WithParamInterface<DONE_BIT_CASE> {};

TEST_P(SramDoneBits, FlashFpgaShowsItsDoneStateBeforeConfiguration)
{
    const DONE_BIT_CASE& c = GetParam();
    sim::Tap& tap = add_part("TALVI10", PGM_OP_PROGRAM);
    const std::vector<uint8_t> stream = stream_of(20000, 9);
    auto fpga = std::make_shared<sim::SramFpga>(tap.desc());
    fpga->expect(stream);
    tap.attach(fpga);
    auto flash = std::make_shared<sim::FlashFpgaDoneBits>(tap.desc(), DONE_WORDS,
                                                          sim::FlashFpgaDoneBits::Word{0x80009, 0x0A5C3E01});
    if (c.done_present)
        for (const auto& w : DONE_WORDS)
            flash->set_word(w.address, w.value);
    flash->fail_after_programs = c.fail_after_programs;
    tap.attach(flash);
    add_bystander("LORIX2");
    chain[0]->set_file_path(FIO_PATH("design.sof"));
    give(chain[0], stream, 20000);

    EXPECT_EQ(engage(), c.succeeds);
    EXPECT_EQ(flash->programs(), c.programs);
    EXPECT_EQ(flash->erases(), c.done_present ? 0u : 1u);
    EXPECT_EQ(result & 1u, c.result_bit);
    EXPECT_EQ(fpga->user_mode(), c.succeeds);
    EXPECT_EQ(flash->done(), c.succeeds);
    EXPECT_FALSE(flash->isp_mode());
    EXPECT_TRUE(internal_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Flash, SramDoneBits, ::testing::ValuesIn(DONE_BIT_CASES),
                         [](const ::testing::TestParamInfo<DONE_BIT_CASE>& info) { return info.param.name; });

// A device of the IOCSR group gets its I/O configuration again from its
// bitstream's first bits after start-up.
TEST_F(Sram, IocsrGroupReloadsItsIoConfigurationAfterStartup)
{
    auto fpga = add_fpga("vr4k45", stream_of(40000, 10));
    auto other = add_fpga("vr2k15", stream_of(20000, 11));
    EXPECT_TRUE(engage());
    EXPECT_TRUE(fpga->user_mode());
    EXPECT_EQ(fpga->iocsr_loads(), 1u);
    EXPECT_EQ(fpga->iocsr_reloads(), 1u);
    EXPECT_EQ(other->iocsr_loads(), 0u);
    EXPECT_TRUE(free_for_others(0));
}

// A device of the oscillator group is configured with its internal
// oscillator bypassed, which is switched on again at the end.
TEST_F(Sram, OscillatorGroupIsConfiguredWithItsOscillatorBypassed)
{
    add_bystander("TORVIL240");
    auto fpga = add_fpga("vr1k16", stream_of(20000, 12));
    EXPECT_TRUE(engage());
    EXPECT_FALSE(fpga->stream_error());
    EXPECT_TRUE(fpga->user_mode());
    EXPECT_FALSE(fpga->oscillator_bypassed());
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_TRUE(free_for_others(1));
}

TEST_F(Sram, ReadUserCodeDoesNothing)
{
    add_fpga("vr2k15", stream_of(1000, 1));
    connect();
    cable->set_trace(true);
    PGME_JTAG_SRAM_ALGORITHM sram(&programmer, shifter.get(), programmer.get_chain_id());
    EXPECT_FALSE(sram.read_user_code(0));
    EXPECT_TRUE(cable->trace().empty());
}

// --- The simulated FPGA on benches described in text.

std::shared_ptr<sim::Bench> parse_bench(const std::string& text, std::string* error,
                                        const std::string& folder = std::string())
{
    return sim::Bench::parse(text, [](const std::string& part, sim::DeviceDesc& d) { return tapx_sim_part_desc(part, d); },
                             error, folder);
}

TEST(SramBenchFile, DefaultBenchFpgaExpectsTheExampleBitstream)
{
    auto bench = sim::Bench::make_default([](const std::string& part, sim::DeviceDesc& d) {
        return tapx_sim_part_desc(part, d);
    });
    ASSERT_EQ(bench->cable_count(), 1u);
    auto* fpga = bench->cable(0).tap(0).model<sim::SramFpga>();
    ASSERT_NE(fpga, nullptr);
    EXPECT_TRUE(fpga->has_expected());
    // The bytes tools/pgm_make_rbf writes for vr2k15 with seed 1.
    EXPECT_EQ(fpga->stream_bits(), 2949128u);
    EXPECT_EQ(bench->cable(0).tap(1).model<sim::SramFpga>(), nullptr); // the flash CPLD
}

TEST(SramBenchFile, BitstreamStatementNamesTheExpectedStream)
{
    const std::vector<uint8_t> stream = stream_of(4096, 21);
    const std::string folder = gen_get_temp_path() + "/";
    const std::string name = "sram_bench_" + std::to_string(getpid()) + ".rbf";
    {
        std::FILE* f = std::fopen((folder + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(stream.data(), 1, stream.size(), f);
        std::fclose(f);
    }
    std::string error;
    // A relative file is taken from the bench file's folder.
    auto bench = parse_bench("cable \"C\"\ndevice part=vr2k15\nbitstream file=\"" + name + "\"\n", &error, folder);
    std::remove((folder + name).c_str());
    ASSERT_NE(bench, nullptr) << error;
    auto* fpga = bench->cable(0).tap(0).model<sim::SramFpga>();
    ASSERT_NE(fpga, nullptr);
    EXPECT_EQ(fpga->stream_bits(), 4096u);

    // Without a statement the FPGA takes any stream of its size.
    bench = parse_bench("cable \"C\"\ndevice part=vr1k10\n", &error);
    ASSERT_NE(bench, nullptr) << error;
    fpga = bench->cable(0).tap(0).model<sim::SramFpga>();
    ASSERT_NE(fpga, nullptr);
    EXPECT_FALSE(fpga->has_expected());
    EXPECT_EQ(fpga->stream_bits(), 1966080u);
}

TEST(SramBenchFile, BadBitstreamStatementsNameTheirLine)
{
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"cable \"C\"\ndevice part=LORIX2\nbitstream pattern=1\n", "line 3: bitstream needs an SRAM FPGA device"},
        {"cable \"C\"\ndevice part=vr2k15\nbitstream\n", "line 3: bitstream needs either"},
        {"cable \"C\"\ndevice part=vr2k15\nbitstream pattern=1 file=\"x.rbf\"\n", "line 3: bitstream needs either"},
        {"cable \"C\"\ndevice part=vr2k15\nbitstream file=\"/no/such/file.rbf\"\n",
         "line 3: cannot open bitstream file '/no/such/file.rbf'"},
        {"cable \"C\"\ndevice part=vr2k15\nbitstream pattern=x\n", "line 3: bad number 'x' for pattern"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(parse_bench(c.text, &error), nullptr) << c.text;
        EXPECT_EQ(error.rfind(c.why, 0), 0u) << error;
    }
}

// The simulated SRAM FPGA driven scan by scan, as a host that skips a step
// would drive it: each device takes its data only after what it needs
// (the configuration delay, the idle clocks, PRE_CONFIG, the power-up, a
// TCK within the halted limit), counts its start-up clocks after the
// instruction's own 16, and reloads its I/O chain only after its clocks. The
// clock that leaves Run-Test/Idle is one of them: a "short" case gives one
// clock fewer than needed in all.
class SramFpgaModel : public ::testing::Test {
public:
    sim::SramFpga& device(const char* part, uint32_t jtag_clock_hz = 6000000)
    {
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Model Cable [SIM-1]");
        cable->define_parameter("JtagClock", jtag_clock_hz);
        desc = tapx_sim_part_desc(part);
        sim::Tap& tap = cable->add_device(desc);
        fpga = std::make_shared<sim::SramFpga>(desc);
        stream = sim::example_bitstream(size_t(desc.fact("config_bits") / 8), 3);
        fpga->expect(stream);
        tap.attach(fpga);
        cable->test_logic_reset();
        return *fpga;
    }
    void ir(const char* role)
    {
        const uint32_t opcode = desc.opcode(role);
        uint8_t bits[4] = {uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(opcode >> 16), uint8_t(opcode >> 24)};
        cable->shift_ir(bits, nullptr, desc.ir_length);
    }
    void data() { cable->shift_dr(stream.data(), nullptr, stream.size() * 8); }
    // CONFIG with its delay and idle clocks, as the device asks.
    void config()
    {
        ir("CONFIG");
        cable->wait(desc.fact("config_delay_us"));
        cable->run_test_idle(desc.fact("config_idle_clocks"));
    }
    void power_up()
    {
        ir("POWER_UP");
        cable->wait(100000);
        cable->run_test_idle(100000);
    }

    std::shared_ptr<sim::Bench> bench;
    sim::Cable* cable = nullptr;
    sim::DeviceDesc desc;
    std::shared_ptr<sim::SramFpga> fpga;
    std::vector<uint8_t> stream;
};

TEST_F(SramFpgaModel, DataComesOnlyAfterWhatTheDeviceNeeds)
{
    const struct {
        const char* what;
        const char* part;
        uint32_t jtag_clock_hz;
        std::function<void(SramFpgaModel&)> before;  // up to the data
        const char* refusal;                         // "" = configures
    } cases[] = {
        {"delay and idle clocks", "vr2k15", 6000000, [](SramFpgaModel& t) { t.config(); }, ""},
        {"no delay", "vr2k15", 6000000,
         [](SramFpgaModel& t) {
             t.ir("CONFIG");
             t.cable->run_test_idle(8192);
         },
         "data before the configuration delay"},
        {"idle clocks short", "vr2k15", 6000000,
         [](SramFpgaModel& t) {
             t.ir("CONFIG");
             t.cable->wait(t.desc.fact("config_delay_us"));
             t.cable->run_test_idle(8190);
         },
         "data before the configuration's idle clocks"},
        {"no idle clocks wanted", "vr0k02", 6000000,
         [](SramFpgaModel& t) {
             t.ir("CONFIG");
             t.cable->wait(t.desc.fact("config_delay_us"));
         },
         ""},
        {"PRE_CONFIG first", "vr6k90", 6000000,
         [](SramFpgaModel& t) {
             t.ir("PRE_CONFIG");
             t.config();
         },
         ""},
        {"no PRE_CONFIG", "vr6k90", 6000000, [](SramFpgaModel& t) { t.config(); },
         "CONFIG without PRE_CONFIG before it"},
        {"powered up", "vr5k80", 6000000,
         [](SramFpgaModel& t) {
             t.power_up();
             t.config();
         },
         ""},
        {"power-up clocks short", "vr5k80", 6000000,
         [](SramFpgaModel& t) {
             t.ir("POWER_UP");
             t.cable->wait(100000);
             t.cable->run_test_idle(99998);
             t.config();
         },
         "CONFIG before the power-up"},
        {"halted within the clock limit", "TALVI10", 20000000,
         [](SramFpgaModel& t) {
             t.ir("HALT");
             t.config();
         },
         ""},
        {"halted above the clock limit", "TALVI10", 24000000,
         [](SramFpgaModel& t) {
             t.ir("HALT");
             t.config();
         },
         "halted configuration at a TCK above the device's limit"},
        {"not halted above the limit", "TALVI10", 24000000, [](SramFpgaModel& t) { t.config(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SramFpga& f = device(c.part, c.jtag_clock_hz);
        c.before(*this);
        data();
        EXPECT_EQ(f.refusal(), c.refusal);
        EXPECT_EQ(f.conf_done(), *c.refusal == '\0');
    }
}

TEST_F(SramFpgaModel, StartUpCountsTheClocksAfterTheInstructionsOwn)
{
    sim::SramFpga& f = device("vr2k15");
    config();
    data();
    ASSERT_TRUE(f.conf_done());
    ir("STARTUP");
    cable->run_test_idle(desc.fact("startup_clocks"));
    EXPECT_FALSE(f.user_mode()) << "16 of them were the instruction's own";
    cable->run_test_idle(16);
    EXPECT_TRUE(f.user_mode());
}

TEST_F(SramFpgaModel, TheIoChainReloadsAfterItsClocks)
{
    const struct {
        const char* what;
        uint64_t halt_clocks, bypass_clocks;
        unsigned reloads;
    } cases[] = {
        {"as the device asks", 4096, 1024, 1},
        {"HALT clocks short", 4094, 1024, 0},
        {"BYPASS clocks short", 4096, 1022, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SramFpga& f = device("vr4k45");
        config();
        data();
        ir("STARTUP");
        cable->run_test_idle(desc.fact("startup_clocks") + 16);
        ASSERT_TRUE(f.user_mode());
        ir("HALT");
        cable->run_test_idle(c.halt_clocks);
        cable->shift_dr(stream.data(), nullptr, size_t(desc.fact("iocsr_bits")));
        ir("BYPASS");
        cable->run_test_idle(c.bypass_clocks);
        EXPECT_EQ(f.iocsr_loads(), 1u);
        EXPECT_EQ(f.iocsr_reloads(), c.reloads);
    }
}

// What every TAP of a three-device chain lives through while two FPGAs are
// configured, one with the 8192 idle clocks after CONFIG and one without,
// behind a device left in BYPASS: for each FPGA in chain order its IDCODE
// check, CONFIG with its delay (and idle clocks), the whole bitstream and 32
// bits more in one scan, the status read; then one start-up of both with the
// largest start-up clock count and the IDCODE check of both. A device that
// is not the one worked on holds BYPASS and sees every scan whole.
TEST_F(Sram, EveryTapLivesThePrescribedSequence)
{
    add_bystander("LORIX2");
    add_fpga("vr1k05", sim::example_bitstream(983040 / 8, 4));
    add_fpga("vr0k02", sim::example_bitstream(368648 / 8, 5));
    const unsigned fpgas[] = {1, 2};
    for (unsigned t = 0; t < 3; ++t)
        cable->tap(t).set_recording(true);
    ASSERT_TRUE(engage());

    uint64_t startup = 0;
    for (unsigned p : fpgas)
        startup = std::max(startup, cable->tap(p).desc().fact("startup_clocks"));
    for (unsigned t = 0; t < 3; ++t) {
        SCOPED_TRACE("tap " + std::to_string(t));
        const sim::DeviceDesc& me = cable->tap(t).desc();
        const uint32_t bypass = (1u << me.ir_length) - 1;
        // The instruction this TAP latches when `active` gets `role`.
        auto op = [&](unsigned active, const char* role) { return t == active ? me.opcode(role) : bypass; };
        auto op_all = [&](const char* role) {
            return std::find(std::begin(fpgas), std::end(fpgas), t) != std::end(fpgas) ? me.opcode(role) : bypass;
        };
        // A scan of `bits` bits from each device in `active`, one BYPASS bit
        // from each of the others.
        auto scan = [&](std::initializer_list<unsigned> active, uint64_t bits) {
            return bits * active.size() + (3 - active.size());
        };
        taptest::TapScript s;
        // The server's chain scan: every IDCODE after reset, then all ones.
        s.dr_under(me.opcode("IDCODE"), 8192).ir(bypass);
        for (unsigned p : fpgas) {
            const sim::DeviceDesc& fpga = cable->tap(p).desc();
            const bool idle = fpga.fact("config_idle_clocks") != 0;
            s.ir(op(p, "IDCODE"), 16).dr(scan({p}, 32), 1);
            s.ir(op(p, "CONFIG"), idle ? 16 : 0).wait(fpga.fact("config_delay_us")).idle(idle ? 8192 : 0);
            s.dr(scan({p}, fpga.fact("config_bits") + 32));
            s.ir(op(p, "STATUS"), 16).dr(scan({p}, fpga.fact("status_bits")), 1);
        }
        s.ir(op_all("STARTUP"), 16).idle(startup);
        s.ir(op_all("IDCODE"), 16).dr(scan({1, 2}, 32), 1);
        EXPECT_EQ(sim::format_events(cable->tap(t).events()), s.text());
    }
}

// The special-device procedures on a chain of four FPGAs, one of each kind:
// the oscillator of the bypass group switched off before anything else and
// on again at the very end; the power-up of its device before its IDCODE
// check; PRE_CONFIG before CONFIG; and after the common start-up the IOCSR
// reload of the I/O group (HALT, its delay and clocks, the IOCSR bits from
// the bitstream, a 32-bit read under IDCODE, BYPASS with its clocks).
TEST_F(Sram, SpecialDevicesLiveTheirProceduresInTheSequence)
{
    const char* const parts[] = {"vr5k80", "vr4k45", "vr1k16", "vr6k90"};
    const unsigned power_up = 0, iocsr = 1, intosc = 2, pre_config = 3;
    unsigned seed = 4;
    for (const char* part : parts)
        add_fpga(part, sim::example_bitstream(size_t(tapx_sim_part_desc(part).fact("config_bits") / 8), seed++));
    const unsigned n = 4;
    for (unsigned t = 0; t < n; ++t)
        cable->tap(t).set_recording(true);
    ASSERT_TRUE(engage());

    uint64_t startup = 0;
    for (unsigned p = 0; p < n; ++p)
        startup = std::max(startup, cable->tap(p).desc().fact("startup_clocks"));
    for (unsigned t = 0; t < n; ++t) {
        SCOPED_TRACE(parts[t]);
        const sim::DeviceDesc& me = cable->tap(t).desc();
        const uint32_t bypass = (1u << me.ir_length) - 1;
        auto op = [&](unsigned active, const char* role) { return t == active ? me.opcode(role) : bypass; };
        auto one = [&](uint64_t bits) { return bits + n - 1; };  // one device's bits, a BYPASS bit of each other
        taptest::TapScript s;
        s.dr_under(me.opcode("IDCODE"), 8192).ir(bypass);
        s.ir(op(intosc, "INTOSC_OFF"));
        for (unsigned p = 0; p < n; ++p) {
            const sim::DeviceDesc& fpga = cable->tap(p).desc();
            const bool idle = fpga.fact("config_idle_clocks") != 0;
            if (p == power_up)
                s.ir(op(p, "POWER_UP"), 16).wait(100000).idle(100000);
            s.ir(op(p, "IDCODE"), 16).dr(one(32), 1);
            if (p == pre_config)
                s.ir(op(p, "PRE_CONFIG"), 16);
            s.ir(op(p, "CONFIG"), idle ? 16 : 0).wait(fpga.fact("config_delay_us")).idle(idle ? 8192 : 0);
            // Family 71 pads its shift to a whole byte counted from
            // (extra clocks, 0 here, + position) mod 8.
            const uint64_t pad = devdb_find_part(parts[p])->family == 71 ? (8 - p % 8) % 8 : 0;
            s.dr(one(fpga.fact("config_bits") + 32 + pad));
            s.ir(op(p, "STATUS"), 16).dr(one(fpga.fact("status_bits")), 1);
        }
        s.ir(me.opcode("STARTUP"), 16).idle(startup);
        s.ir(me.opcode("IDCODE"), 16).dr(32 * n, 1);
        s.ir(op(iocsr, "HALT")).wait(100).idle(4096).dr(one(cable->tap(iocsr).desc().fact("iocsr_bits")));
        s.ir(op(iocsr, "IDCODE")).dr(one(32)).ir(bypass).idle(1024);
        s.ir(op(intosc, "INTOSC_ON"));
        EXPECT_EQ(sim::format_events(cable->tap(t).events()), s.text());
    }
}

} // namespace
