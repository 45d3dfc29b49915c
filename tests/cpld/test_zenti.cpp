// ZENTI EEPROM CPLDs over JTAG: the word-line register layout against the
// simulated device's own, the word-line scans, and engage in JTAG mode over
// a chain of an FPGA, a ZENTI64 and a ZENTI32 (no IDCODE), checking what
// the simulated word lines hold, what each TAP saw and what was posted.
#include "engine_bench.h"

#include "pgm_chain_element.h"
#include "pgm_socket_image.h"
#include "pgme_zenti_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_boundary_scan.h"
#include "sim_cable.h"
#include "sim_tap.h"
#include "sim_zenti.h"
#include "sup_gen.h"
#include "sup_ini.h"

#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <functional>
#include <random>

namespace {

using enginetest::EngineBench;

constexpr unsigned ID_SIID_ERROR = 209025;
constexpr unsigned ID_BLANK_CHECK_ERROR = 209026;
constexpr unsigned ID_VERIFY_ERROR = 209027;
constexpr unsigned ID_CANCELLED = 209028;

PGM_BIT_ARRAY random_bits(unsigned n, unsigned seed)
{
    std::mt19937 gen(seed);
    PGM_BIT_ARRAY bits(n);
    for (unsigned p = 0; p < n; ++p)
        bits.set_bit(p, gen() & 1);
    return bits;
}

sim::BitVector to_sim(const PGM_BIT_ARRAY& bits)
{
    sim::BitVector v(bits.n_bits());
    for (unsigned p = 0; p < bits.n_bits(); ++p)
        v.set(p, bits.get_bit(p));
    return v;
}

struct LAYOUT_CASE {
    const char* part;
    PGME_ZENTI_GEOMETRY geometry;
};

// The three row orders of the table: 755 (W 16, masks 1, 1, 2), 756 (W 32),
// an ordinary code (W 8, masks 1, 2).
const LAYOUT_CASE LAYOUTS[] = {
    {"ZENTI64", PGME_ZENTI_GEOMETRY::make(16, 3, 40, 755, {1, 1, 2})},
    {"ZENTI128", PGME_ZENTI_GEOMETRY::make(32, 0, 24, 756, {})},
    {"ZENTI32", PGME_ZENTI_GEOMETRY::make(8, 2, 24, 1442, {1, 2})},
};

// W 8, G 0 of an ordinary code: 640 bits; bit 4 of word 0 is register bit
// 319 and bit 0 of word 0 register bit 399. Masks 1, 1, 2 name words 80, 81
// and 80 for extra bits 0, 1, 2 (register bits base-1, base-2, base-3).
TEST(ZentiWordLine, RegisterLayoutOfTheOrdinaryOrderAndTheExtraBits)
{
    const PGME_ZENTI_GEOMETRY plain = PGME_ZENTI_GEOMETRY::make(8, 0, 24, 1442, {});
    EXPECT_EQ(plain.bits(), 640u);
    struct {
        uint32_t bit;
        unsigned reg;
    } cases[] = {{1u << 4, 319}, {1u << 0, 399}};
    for (const auto& c : cases) {
        std::vector<uint32_t> words(256, 0);
        words[0] = c.bit;
        PGM_BIT_ARRAY bits;
        pgme_zenti_encode_wl(plain, words.data(), bits);
        for (unsigned p = 0; p < bits.n_bits(); ++p)
            EXPECT_EQ(bits.get_bit(p), p == c.reg) << "bit " << c.bit << " at " << p;
    }

    const PGME_ZENTI_GEOMETRY extra = PGME_ZENTI_GEOMETRY::make(8, 3, 24, 1442, {1, 1, 2});
    EXPECT_EQ(extra.extra_word, (std::vector<uint32_t>{0, 1, 0}));
    const unsigned base = extra.base();
    const struct {
        unsigned word;
        uint32_t value;
        unsigned reg;
    } extras[] = {{80, 1, base - 1}, {81, 1, base - 2}, {80, 2, base - 3}};
    for (const auto& c : extras) {
        std::vector<uint32_t> words(256, 0);
        words[c.word] = c.value;
        PGM_BIT_ARRAY bits;
        pgme_zenti_encode_wl(extra, words.data(), bits);
        for (unsigned p = 0; p < bits.n_bits(); ++p)
            EXPECT_EQ(bits.get_bit(p), p == c.reg) << "word " << c.word << " value " << c.value << " at " << p;
    }
}

// For each row order a register read and programmed back comes out bit for
// bit, and the engine's encoding of a set of column words is the register
// the simulated device builds from the same words.
TEST(ZentiWordLine, ReadThenProgramReproducesTheRegisterForEachRowOrder)
{
    unsigned seed = 1;
    for (const LAYOUT_CASE& c : LAYOUTS) {
        ASSERT_EQ(c.geometry.fault(), nullptr) << c.part;
        const PGM_BIT_ARRAY reg = random_bits(c.geometry.bits(), seed++);
        std::vector<uint32_t> words(256, 0);
        pgme_zenti_decode_wl(c.geometry, reg, words.data());
        PGM_BIT_ARRAY back;
        pgme_zenti_encode_wl(c.geometry, words.data(), back);
        EXPECT_TRUE(back == reg) << c.part;

        sim::ZentiDevice device(tapx_sim_part_desc(c.part));
        ASSERT_EQ(device.register_bits(), c.geometry.bits()) << c.part;
        device.set_line_words(3, std::vector<uint32_t>(words.begin(), words.begin() + 83));
        EXPECT_TRUE(device.line_bits(3) == to_sim(reg)) << c.part;
    }
}

// Geometries the scans cannot work are refused before the first scan.
TEST(ZentiWordLine, UnworkableGeometriesAreRefused)
{
    const struct {
        const char* name;
        PGME_ZENTI_GEOMETRY g;
        bool ok;
    } cases[] = {
        {"largest", PGME_ZENTI_GEOMETRY::make(32, 176, 320, 756, std::vector<uint32_t>(176, 0)), true},
        {"N 321", PGME_ZENTI_GEOMETRY::make(8, 0, 321, 1442, {}), false},
        {"N 0", PGME_ZENTI_GEOMETRY::make(8, 0, 0, 1442, {}), false},
        {"W 0", PGME_ZENTI_GEOMETRY::make(0, 0, 24, 1442, {}), false},
        {"W 33", PGME_ZENTI_GEOMETRY::make(33, 0, 24, 1442, {}), false},
        {"register over 4096", PGME_ZENTI_GEOMETRY::make(32, 1537, 24, 1442, std::vector<uint32_t>(1537, 1)), false},
        // One repeated mask numbers its words on: 177 bits end past word 255.
        {"extra words past 256", PGME_ZENTI_GEOMETRY::make(8, 177, 24, 1442, std::vector<uint32_t>(177, 1)), false},
        {"755 order at W 8", PGME_ZENTI_GEOMETRY::make(8, 0, 24, 755, {}), false},
        {"755 order at W 32", PGME_ZENTI_GEOMETRY::make(32, 0, 24, 755, {}), false},
        {"756 order at W 16", PGME_ZENTI_GEOMETRY::make(16, 0, 24, 756, {}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.g.fault() == nullptr, c.ok) << c.name;
}

using enginetest::g_on_progress;

class Zenti : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("JtagClock", 6000000);
    }
    void TearDown() override
    {
        programmer.set_user_stop(false);
        EngineBench::TearDown();
    }

    std::shared_ptr<sim::ZentiDevice> add_zenti(const char* part, unsigned op_mask)
    {
        sim::Tap& tap = add_part(part, op_mask);
        auto device = std::make_shared<sim::ZentiDevice>(tap.desc());
        tap.attach(device);
        taps.push_back(&tap);
        return device;
    }

    // FPGA (no work), ZENTI64 at tap 1, ZENTI32 at tap 2.
    void standard_chain(unsigned mask64, unsigned mask32)
    {
        add_part("vr1k05", 0);
        taps.push_back(nullptr);
        z64 = add_zenti("ZENTI64", mask64);
        z32 = add_zenti("ZENTI32", mask32);
    }

    // Random design data in every data column of the element (only the
    // bits that exist), as a programming file of pgm_make_pof holds it.
    static void give_data(PGM_CHAIN_ELEMENT* element, unsigned seed)
    {
        pgm_fill_socket_columns(*element->get_socket_layout(), seed);
    }

    // The element's data as the device holds it, one word line per column.
    static void load_device(sim::ZentiDevice& device, const PGM_CHAIN_ELEMENT* element)
    {
        const SOCKET_LAYOUT* layout = element->get_socket_layout();
        for (size_t wl = 2; wl < layout->columns.size(); ++wl)
            device.set_line_words(unsigned(wl), layout->columns[wl].expected);
    }

    // Whether every data line of the device holds the element's data.
    static ::testing::AssertionResult holds_data(const sim::ZentiDevice& device, const PGM_CHAIN_ELEMENT* element)
    {
        const SOCKET_LAYOUT* layout = element->get_socket_layout();
        for (size_t wl = 2; wl < layout->columns.size(); ++wl) {
            const PGMIO_COLUMN& column = layout->columns[wl];
            const std::vector<uint32_t> words = device.line_words(unsigned(wl));
            for (uint32_t i = 0; i < column.size(); ++i)
                if ((words[i] & column.blank_mask[i]) != column.expected[i])
                    return ::testing::AssertionFailure() << "line " << wl << " word " << i;
        }
        return ::testing::AssertionSuccess();
    }

    static bool done_programmed(const sim::ZentiDevice& device)
    {
        const std::vector<uint32_t> line0 = device.line_words(0);
        return line0[0] == 0 && line0[1] == 0;
    }

    std::unique_ptr<PGME_ZENTI_ALGORITHM> algorithm()
    {
        if (!shifter)
            connect();
        return std::make_unique<PGME_ZENTI_ALGORITHM>(&programmer, shifter.get(), programmer.get_chain_id());
    }

    bool posted(unsigned id) const
    {
        return std::any_of(sink.records().begin(), sink.records().end(),
                           [id](const MSG_RECORD& r) { return r.id == id; });
    }
    bool posted_text(const std::string& text) const
    {
        for (const MSG_RECORD& r : sink.records())
            if (r.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Data scans of an instruction role the TAP saw while recording.
    unsigned scans_under(unsigned tap, const char* part, PGM_INSTR_NAME role, uint64_t* bits = nullptr) const
    {
        unsigned n = 0;
        for (const sim::TapEvent& e : taps[tap]->events())
            if (e.kind == sim::TapEvent::Kind::DataScan && e.instruction == opcode(part, role)) {
                ++n;
                if (bits)
                    *bits = e.value;
            }
        return n;
    }

    std::vector<sim::Tap*> taps;
    std::shared_ptr<sim::ZentiDevice> z64, z32;
};

// A select on a chain of one active device and two inactive ones shifts the
// active device's N bits and one bypass bit for each of the others, and
// selects that word line in the device.
TEST_F(Zenti, SelectShiftsTheAddressRegisterAndOneBitPerInactiveDevice)
{
    standard_chain(PGM_OP_PROGRAM, 0);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(1));
    // The scans of a step need the device locked.
    TAPX_OPEN* open = alg->get_open_ids()[0];
    ASSERT_EQ(tapx_lock(open, 0, TAPX_PACK_QUEUE), 0u);
    taps[1]->set_recording(true);
    ASSERT_TRUE(alg->pgme_zenti_isp_select_wl(5));
    ASSERT_EQ(tapx_flush(open), 0u);
    uint64_t bits = 0;
    EXPECT_EQ(scans_under(1, "ZENTI64", DEVDB_INSTR_ADDRESS, &bits), 1u);
    EXPECT_EQ(bits, 40u + 2u);
    EXPECT_EQ(z64->selected_line(), 5);
    // A line past the address register is refused before any scan.
    taps[1]->clear_events();
    EXPECT_FALSE(alg->pgme_zenti_isp_select_wl(40));
    EXPECT_EQ(scans_under(1, "ZENTI64", DEVDB_INSTR_ADDRESS), 0u);
    tapx_unlock(open);
    alg->release_device_lock(1);
}

// Reading word lines 2 to 5: with auto-advance only line 2 is addressed, the
// device steps on by itself; without it every line is addressed. Either way
// the device delivers lines 2, 3, 4 and 5 in order.
TEST_F(Zenti, AutoAdvanceSkipsTheAddressScansOfConsecutiveLines)
{
    auto device = add_zenti("ZENTI64", PGM_OP_VERIFY);
    chain[0]->get_socket_layout()->columns.resize(6);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(0));
    ASSERT_EQ(alg->read_silicon_id(0), 1u);
    // MSR bytes 0x20 and 0xE0: 2.0 ms pulses, 20 ms erase, 13 V.
    EXPECT_EQ(alg->get_tprogram_ms(), 2u);
    EXPECT_EQ(alg->get_terase_ms(), 20u);
    EXPECT_EQ(alg->get_vpp(), 13000u);
    EXPECT_EQ(alg->get_vcc(), 5000u);
    alg->set_active_device(0, PGM_OP_VERIFY);
    taps[0]->set_recording(true);
    for (bool advance : {true, false}) {
        SCOPED_TRACE(advance ? "auto-advance" : "addressed");
        alg->set_auto_advance(advance);
        device->clear_history();
        taps[0]->clear_events();
        ASSERT_TRUE(alg->program_verify(0)) << ::testing::PrintToString(posted_texts());
        EXPECT_EQ(scans_under(0, "ZENTI64", DEVDB_INSTR_ADDRESS), advance ? 1u : 4u);
        EXPECT_EQ(device->lines_read(), (std::vector<int>{2, 3, 4, 5}));
    }
    alg->release_device_lock(0);
}

// Erase, program and verify of both parts: each device holds its data,
// carries its program-done bits and has left ISP; the silicon ids were
// shown; nothing stays open.
TEST_F(Zenti, ProgramAndVerifyBothParts)
{
    standard_chain(PGM_OP_PROGRAM | PGM_OP_VERIFY, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    give_data(chain[1], 1);
    give_data(chain[2], 2);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(holds_data(*z64, chain[1]));
    EXPECT_TRUE(holds_data(*z32, chain[2]));
    EXPECT_TRUE(done_programmed(*z64));
    EXPECT_TRUE(done_programmed(*z32));
    EXPECT_FALSE(z64->in_isp());
    EXPECT_FALSE(z32->in_isp());
    // Security untouched.
    EXPECT_EQ(z64->line_words(1), z64->erased_words());
    EXPECT_TRUE(posted_text("ZENTI64  (20)"));
    EXPECT_TRUE(posted_text("ZENTI32  (0)"));
    EXPECT_TRUE(free_for_others(1, opcode("ZENTI64", DEVDB_INSTR_READ)));
    EXPECT_TRUE(free_for_others(2, opcode("ZENTI32", DEVDB_INSTR_READ)));
    // ZENTI64 takes 2 ms pulses from its MSR bytes, ZENTI32 (no MSR bytes)
    // the code-0 pulse of 2 ms as well; every pulse took.
    for (const auto& pulse : z64->pulses())
        EXPECT_TRUE(pulse.took) << pulse.line << " " << pulse.us;
}

// A lone secure request on an element with a file becomes verify and
// secure: the device is verified, then its security line programmed.
TEST_F(Zenti, SecureWithAFileVerifiesFirst)
{
    standard_chain(PGM_OP_SECURE, 0);
    give_data(chain[1], 3);
    chain[1]->set_file_path(FIO_PATH("design.pof"));
    load_device(*z64, chain[1]);
    z64->set_line_words(0, std::vector<uint32_t>(83, 0));
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(chain[1]->get_operation_mask(), unsigned(PGM_OP_VERIFY | PGM_OP_SECURE));
    EXPECT_TRUE(posted_text("Performing verification on device"));
    const std::vector<uint32_t> security = z64->line_words(1);
    EXPECT_TRUE(std::all_of(security.begin(), security.end(), [](uint32_t w) { return w == 0; }));
    EXPECT_TRUE(holds_data(*z64, chain[1]));
}

// A blank check of a device with one programmed bit fails and names the
// word line and word.
TEST_F(Zenti, BlankCheckFailureNamesWordLineAndWord)
{
    standard_chain(0, PGM_OP_BLANK_CHECK);
    cfg_set_value("pgm_debug_level", "2");
    std::vector<uint32_t> words = z32->erased_words();
    words[7] &= ~0x4u;
    z32->set_line_words(5, words);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_BLANK_CHECK_ERROR));
    EXPECT_TRUE(posted_text("Blank-Check failed on device 3"));
    EXPECT_TRUE(posted_text("Blank-check failed at address 0005:0007"));
}

// Examine replaces the programming data with a "Programmer" bitfield that is
// the part's read-back.
TEST_F(Zenti, ExamineGivesTheDeviceContentsAsProgrammerData)
{
    standard_chain(PGM_OP_EXAMINE, 0);
    give_data(chain[1], 4);
    load_device(*z64, chain[1]);
    // The element starts without that data.
    const SOCKET_LAYOUT expected = *chain[1]->get_socket_layout();
    for (PGMIO_COLUMN& column : chain[1]->get_socket_layout()->columns)
        std::fill(column.expected.begin(), column.expected.end(), 0);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const PGMIO_BITFIELD* data = chain[1]->get_bitfield();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->get_name(), "Programmer");
    PGMIO_PCF_INFO reference({*chain[1]->get_pcf_file_info()}, {expected});
    reference.svf_update_tree(0);
    ASSERT_EQ(data->get_n_bits(), reference.get_bit_count());
    EXPECT_TRUE(std::equal(reference.get_bit_image().begin(), reference.get_bit_image().end(),
                           data->get_base_address()));
}

// A programming file holding the description's bit image fills the columns:
// the device ends up with the file's data. A file of another size is
// refused before anything is programmed.
TEST_F(Zenti, ProgramsTheFileImage)
{
    standard_chain(PGM_OP_PROGRAM | PGM_OP_VERIFY, 0);
    PGM_CHAIN_ELEMENT* design = add_element("ZENTI64", 0);
    give_data(design, 11);
    PGMIO_PCF_INFO* pcf = design->get_pcf_info();
    pcf->svf_update_tree(0);
    auto give_file = [&](size_t bits) {
        auto* data = new PGMIO_BITFIELD("design.pof", 0);
        data->set_data(pcf->get_bit_image().data(), unsigned(bits));
        chain[1]->set_bitfield(data);
    };
    chain.pop_back();
    give_file(size_t(pcf->get_bit_count()) - 8);
    EXPECT_FALSE(engage());
    EXPECT_EQ(z64->line_words(2), z64->erased_words());
    give_file(size_t(pcf->get_bit_count()));
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(holds_data(*z64, design));
    EXPECT_TRUE(done_programmed(*z64));
}

// Verify of a device whose data match but whose program-done bits are not
// set fails.
TEST_F(Zenti, VerifyFailsWithoutProgramDoneBits)
{
    standard_chain(PGM_OP_VERIFY, 0);
    give_data(chain[1], 5);
    load_device(*z64, chain[1]);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_VERIFY_ERROR));
    EXPECT_TRUE(posted_text("Verification failed for device number 2"));
}

// A layout of two columns programs no data line and still verifies; the
// program-done line is written at the end.
TEST_F(Zenti, TwoColumnLayoutProgramsNothing)
{
    standard_chain(PGM_OP_PROGRAM | PGM_OP_VERIFY, 0);
    chain[1]->get_socket_layout()->columns.resize(2);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    for (const auto& pulse : z64->pulses())
        EXPECT_LT(pulse.line, 2);
    EXPECT_TRUE(done_programmed(*z64));
    EXPECT_EQ(z64->line_words(2), z64->erased_words());
}

// A part whose record says its MSR timing is not valid is erased for 100 ms
// and programmed with 10 ms pulses, whatever its MSR bytes (2 ms, 20 ms);
// it needs every line addressed (flag bit 20).
TEST_F(Zenti, WithoutMsrTimingTheIspTimesAreUsed)
{
    auto device = add_zenti("ZENTI128", PGM_OP_PROGRAM);
    taps[0]->set_recording(true);
    give_data(chain[0], 6);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    ASSERT_EQ(device->erases_us().size(), 1u);
    EXPECT_GE(device->erases_us()[0], 100000u);
    EXPECT_LT(device->erases_us()[0], 101000u);
    ASSERT_FALSE(device->pulses().empty());
    for (const auto& pulse : device->pulses()) {
        EXPECT_GE(pulse.us, 10000u);
        EXPECT_LT(pulse.us, 10500u);
    }
    EXPECT_TRUE(holds_data(*device, chain[0]));
    // Ten id bytes, the MSR read, each of the 18 data lines, the read-back's
    // first line and the program-done line.
    EXPECT_EQ(scans_under(0, "ZENTI128", DEVDB_INSTR_ADDRESS), 10u + 1u + 18u + 1u + 1u);
}

// Pulses shorter than the part asks program nothing: a device that needs
// 5 ms where its MSR bytes say 2 ms keeps its lines erased, and the
// read-back after programming reports the difference.
TEST_F(Zenti, ShortPulsesProgramNothing)
{
    sim::Tap& tap = add_part("ZENTI64", PGM_OP_PROGRAM);
    sim::DeviceDesc slow = tap.desc();
    slow.facts["zenti_tprogram_us"] = 5000;
    auto device = std::make_shared<sim::ZentiDevice>(slow);
    tap.attach(device);
    give_data(chain[0], 7);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_VERIFY_ERROR));
    ASSERT_FALSE(device->pulses().empty());
    for (const auto& pulse : device->pulses())
        EXPECT_FALSE(pulse.took) << pulse.line;
    EXPECT_EQ(device->line_words(2), device->erased_words());
}

// A failing wait after the ISP-enable instruction fails init.
TEST_F(Zenti, FailedDelayAfterIspEnable)
{
    standard_chain(PGM_OP_PROGRAM, 0);
    auto alg = algorithm();
    bench->faults().inject("tapx_delay", 3);
    EXPECT_FALSE(alg->init(1));
    EXPECT_TRUE(posted_text("Unable to delay"));
    EXPECT_TRUE(free_for_others(1, opcode("ZENTI64", DEVDB_INSTR_READ)));
}

// A wait that cannot be queued (the select's, the pulse's) fails program:
// no line is programmed without its waits.
TEST_F(Zenti, FailedWaitFailsProgram)
{
    standard_chain(PGM_OP_PROGRAM, 0);
    give_data(chain[1], 10);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(1));
    ASSERT_EQ(alg->read_silicon_id(1), 1u);
    bench->faults().inject("tapx_delay", 3, 0);
    EXPECT_EQ(alg->program(1), 0u);
    bench->faults().clear();
    EXPECT_FALSE(alg->is_programmed());
    for (const auto& pulse : z64->pulses())
        EXPECT_FALSE(pulse.took);
    EXPECT_TRUE(free_for_others(1, opcode("ZENTI64", DEVDB_INSTR_READ)));
}

// A security location on another line than 1 is an inconsistent
// description: secure fails before programming anything.
TEST_F(Zenti, SecurityLocationOffItsLineIsRefused)
{
    standard_chain(PGM_OP_SECURE, 0);
    chain[1]->get_socket_layout()->security_locations[0].row = 2;
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = internal_errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& e) { return e.find("wrong security word line") != std::string::npos; }))
        << ::testing::PrintToString(errors);
    EXPECT_EQ(z64->line_words(1), z64->erased_words());
}

// Program-done and security words must land inside the 256-word image.
TEST_F(Zenti, LocationsPastTheImageAreRefused)
{
    standard_chain(PGM_OP_SECURE, 0);
    chain[1]->get_socket_layout()->security_locations[0].first = 255;
    chain[1]->get_socket_layout()->security_locations[0].resize(2);
    EXPECT_FALSE(engage());
    EXPECT_FALSE(internal_errors().empty());
    EXPECT_EQ(z64->line_words(1), z64->erased_words());
}

// A stop request part way through programming cancels the run; the
// program-done bits stay unwritten.
TEST_F(Zenti, StopDuringProgramCancels)
{
    standard_chain(PGM_OP_PROGRAM, 0);
    give_data(chain[1], 8);
    g_on_progress = [this](unsigned percent) {
        if (percent >= 20)
            programmer.set_user_stop(true);
    };
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_CANCELLED));
    EXPECT_FALSE(done_programmed(*z64));
}

// A device that answers with another silicon id is refused.
TEST_F(Zenti, WrongSiliconIdIsRefused)
{
    standard_chain(PGM_OP_PROGRAM, 0);
    z64->set_id_byte(3, 'X');
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_SIID_ERROR));
    EXPECT_TRUE(posted_text("Can't recognize silicon ID for device 2"));
}

} // namespace

namespace {

// The ISP clamp: init captures the pins through SAMPLE/PRELOAD, loads the
// clamp file's settings back as the preload, then enters ISP.
TEST_F(Zenti, ClampIsLoadedBeforeIspEnable)
{
    sim::Tap& tap = add_part("ZENTI64", PGM_OP_PROGRAM | PGM_OP_CLAMP);
    tap.attach(std::make_shared<sim::ZentiDevice>(tap.desc()));
    const unsigned cells = chain.back()->get_jtag_bsr()->n_bsr_cells();
    auto bsr = std::make_shared<sim::BoundaryScan>(std::vector<uint32_t>{opcode("ZENTI64", DEVDB_INSTR_SAMPLE)},
                                                   3 * cells);
    sim::BitVector pins(3 * cells);
    for (unsigned c = 0; c < cells; ++c)
        pins.set(3 * c, c % 2);
    bsr->set_pins(pins);
    tap.attach(bsr);
    const std::string path = gen_get_temp_path() + "/zenti_clamp_" + std::to_string(getpid()) + ".ips";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("PIN 3 LOW\nPIN 6 HIGH\nPIN 7 TRI\n", f);
        std::fclose(f);
    }
    chain.back()->set_ips_file_path(FIO_PATH(path));
    tap.set_recording(true);
    auto alg = algorithm();
    ASSERT_TRUE(alg->init(0)) << ::testing::PrintToString(posted_texts());
    std::remove(path.c_str());
    const std::string sample = std::to_string(opcode("ZENTI64", DEVDB_INSTR_SAMPLE));
    const std::string bits = std::to_string(3 * cells);
    const std::string clamp = "IR " + sample + "; IDLE 16; DR " + bits + " @" + sample + "; IDLE 1; DR " + bits +
                              " @" + sample + "; IDLE 1; IR " + std::to_string(opcode("ZENTI64", DEVDB_INSTR_ISP_ENABLE)) +
                              "; IDLE 16; WAIT 1000";
    const std::string events = sim::format_events(tap.events());
    EXPECT_NE(events.find(clamp), std::string::npos) << events;
    PGM_BIT_ARRAY expected(3 * cells);
    for (unsigned p = 0; p < 3 * cells; ++p)
        expected.set_bit(p, pins.get(p));
    ASSERT_TRUE(chain.back()->get_jtag_bsr()->make_bsr_vector(expected, false));
    EXPECT_TRUE(bsr->preload() == to_sim(expected));
    alg->release_device_lock(0);
}

} // namespace

namespace {

// A ZENTI64 in the adapter's socket: engage in socket mode prepares the
// socket (supplies, the JTAG pins), after which the device answers on the
// cable and is erased, programmed and verified. The opens of the closing
// step prepare the socket again, powering the device afresh: its
// program-done line is still written.
TEST_F(Zenti, SocketedPartIsPreparedProgrammedAndVerified)
{
    cable->set_features(TAPX_FEATURE_ADAPTER);
    auto adapter = std::make_shared<sim::ProgrammingAdapter>(122);
    cable->attach_adapter(adapter);
    auto device = add_zenti("ZENTI64", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    adapter->insert(device);
    EXPECT_FALSE(adapter->socket_jtag_connected());
    give_data(chain[0], 9);
    connect();
    unsigned result = 0;
    ASSERT_TRUE(programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, &result))
        << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(holds_data(*device, chain[0]));
    EXPECT_TRUE(done_programmed(*device));
    EXPECT_FALSE(device->in_isp());
}

} // namespace

namespace {

// A secure-only run: init leaves no line selected for the device to step
// on from (its stepping on starts at line 2), so the security word of line
// 1 is addressed with a scan of its own (the ten id bytes and the MSR
// bytes have theirs) and programmed from a zeroed image with the security
// words in it: the whole line reads 0; nothing else is written.
TEST_F(Zenti, SecureOnlyAddressesAndProgramsTheSecurityWordOfLineOne)
{
    auto device = add_zenti("ZENTI64", PGM_OP_SECURE);
    taps[0]->set_recording(true);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(scans_under(0, "ZENTI64", DEVDB_INSTR_ADDRESS), 10u + 1u + 1u);
    EXPECT_EQ(device->line_words(1), std::vector<uint32_t>(device->erased_words().size(), 0));
    for (unsigned wl : {0u, 2u, 3u})
        EXPECT_EQ(device->line_words(wl), device->erased_words()) << wl;
    ASSERT_EQ(device->pulses().size(), 1u);
    EXPECT_EQ(device->pulses()[0].line, 1);
    EXPECT_TRUE(device->pulses()[0].took);
}

} // namespace
