// DRAVO and SEVRIN parts in the adapter's socket: the command queue as the
// simulated adapter takes it (batches, limits, result placement, CSU
// sequences), the MSR parameters, and whole engage runs that leave their
// data and security bits in the simulated cells.
#include "dravo_socket.h"
#include "engine_bench.h"

#include "pgme_dravo_algorithm.h"
#include "pgme_msgs.h"
#include "sim_adapter.h"
#include "sim_cable.h"
#include "sim_dravo.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using enginetest::EngineBench;
using COMMAND = sim::ProgrammingAdapter::COMMAND;

constexpr unsigned ID_DEVICE_SIID_ERROR = 209025;
constexpr unsigned ID_DEVICE_BLANK_CHECK_ERROR = 209026;
constexpr unsigned ID_DEVICE_VERIFY_ERROR = 209027;
constexpr unsigned ID_OPERATION_CANCELLED = 209028;
constexpr unsigned ID_DISPLAY_SIID = 209018;
constexpr uint32_t WORD_MASK = (1u << DEVDB_DRAVO_WORD_BITS) - 1;

using enginetest::g_on_progress;

// The adapter's output correction of a margin supply (DAC 2).
uint32_t margin_on_dac(uint32_t mv) { return mv > 5000 ? mv + (mv - 5000) / 12 : mv; }

class DravoSocket : public EngineBench {
protected:
    void TearDown() override
    {
        programmer.set_user_stop(false);
        EngineBench::TearDown();
    }

    // A part in the socket of adapter 9, every pin seated; `seat_part`
    // false leaves the socket's pins to the adapter alone.
    void start(const char* name, unsigned ops, bool seat_part = true)
    {
        cfg_set_value("pgm_debug_level", "2");
        cable->set_features(TAPX_FEATURE_ADAPTER);
        adapter = std::make_shared<sim::ProgrammingAdapter>(9);
        cable->attach_adapter(adapter);
        add_part(name, ops);
        connect();
        for (unsigned c = 2; c <= 13; ++c)
            adapter->set_answering_channel(c, true);
        for (unsigned c = DEVDB_DRAVO_FIRST_CHANNEL; c < DEVDB_DRAVO_FIRST_CHANNEL + DEVDB_DRAVO_PIN_COUNT; ++c)
            adapter->set_answering_channel(c, true);
        part = std::make_shared<sim::DravoPart>(dravotest::dravo_config(element()->get_device()->get_device_code()));
        if (seat_part)
            adapter->seat(part);
    }

    PGM_CHAIN_ELEMENT* element() { return chain.front(); }
    SOCKET_LAYOUT& layout() { return *element()->get_socket_layout(); }

    std::unique_ptr<PGME_DRAVO_ALGORITHM> algorithm()
    {
        return std::make_unique<PGME_DRAVO_ALGORITHM>(&programmer, shifter.get(), programmer.get_chain_id());
    }

    // An algorithm that queues on adapter 9's mapping without an init.
    std::unique_ptr<PGME_DRAVO_ALGORITHM> queue_only()
    {
        auto a = algorithm();
        PGMIO_ADAPTER_MANAGER::get_instance()->begin();
        a->set_mapping(PGMIO_ADAPTER_MANAGER::get_instance()->get_adapter_info(9));
        PGMIO_ADAPTER_MANAGER::get_instance()->end();
        return a;
    }

    bool engage()
    {
        unsigned result = 0;
        return programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, &result);
    }

    // Every column word a pattern of its column and index.
    void give_pattern()
    {
        for (size_t c = 0; c < layout().columns.size(); ++c)
            for (uint32_t i = 0; i < layout().columns[c].size(); ++i)
                layout().columns[c].expected[i] = pattern(c, i);
    }
    static uint32_t pattern(size_t c, uint32_t i) { return uint32_t(c * 37 + i * 101 + 5) & WORD_MASK; }

    // The element expects the silicon ids of `texts` (alternatives in
    // order) with the part's MSR bytes.
    void expect_siids(const std::vector<std::string>& texts)
    {
        std::vector<uint16_t> ids;
        for (const std::string& t : texts) {
            for (unsigned k = 0; k < 8; ++k)
                ids.push_back(k < t.size() ? uint8_t(t[k]) : 0);
            ids.push_back(part->config().msr8);
            ids.push_back(part->config().msr9);
        }
        PGMIO_PCF_INFO* pcf = element()->get_pcf_info();
        for (unsigned v = 0; v < pcf->get_n_variants(); ++v) {
            PGMIO_PCF_FILE_INFO* info = pcf->get_file_info(v);
            const HW_VOLTAGE_RECORD record = *info->get_voltage_record();
            const std::vector<SOCKET_AREA> areas = info->get_areas();
            info->set_socket(info->get_area_count(), areas, ids, {record}, {0, 0, 0, part->config().spread});
        }
    }

    bool posted(unsigned id) const
    {
        for (const MSG_RECORD& r : sink.records())
            if (r.id == id)
                return true;
        return false;
    }

    std::vector<std::string> debug_lines_with(const std::string& text) const
    {
        std::vector<std::string> v;
        for (const std::string& t : texts_of(MSG_RECORD::DEBUG))
            if (t.find(text) != std::string::npos)
                v.push_back(t);
        return v;
    }

    // The letters of the records and commands the adapter took.
    std::string letters() const
    {
        std::string s;
        for (const COMMAND& c : adapter->log())
            s += c.letter;
        return s;
    }

    std::vector<uint32_t> values(char letter) const
    {
        std::vector<uint32_t> v;
        for (const COMMAND& c : adapter->log())
            if (c.letter == letter)
                v.push_back(c.value);
        return v;
    }

    std::shared_ptr<sim::ProgrammingAdapter> adapter;
    std::shared_ptr<sim::DravoPart> part;
};

// --- The queue ---------------------------------------------------------------------------------

struct BATCH_CASE {
    const char* name;
    std::function<void(PGME_DRAVO_ALGORITHM&)> queue;
    uint32_t count;
    // Name and payload size of each batch sent.
    std::vector<std::pair<std::string, size_t>> batches;
};

void PrintTo(const BATCH_CASE& c, std::ostream* os) { *os << c.name; }

void reads(PGME_DRAVO_ALGORITHM& a, unsigned n)
{
    for (unsigned k = 0; k < n; ++k)
        a.read_csu_sco(nullptr);
}

// Sampled-output records of 1 + n bytes, n group numbers each.
void wide_reads(PGME_DRAVO_ALGORITHM& a, unsigned count, unsigned n, unsigned last_n)
{
    for (unsigned k = 0; k < count; ++k)
        a.queue_bytes('a', [&] {
            const unsigned w = k + 1 < count ? n : last_n;
            std::vector<unsigned char> b(1 + w, 11);
            b[0] = static_cast<unsigned char>(w);
            return b;
        }());
}

const BATCH_CASE BATCH_CASES[] = {
    {"121 delays are two batches",
     [](PGME_DRAVO_ALGORITHM& a) {
         for (int k = 0; k < 121; ++k)
             a.delay(7);
     },
     0,
     {{std::string(120, 'y') + "M", 480}, {"yM", 4}}},
    {"an empty queue sends nothing", [](PGME_DRAVO_ALGORITHM&) {}, 16, {}},
    {"reads share one batch", [](PGME_DRAVO_ALGORITHM& a) { reads(a, 16); }, 16, {{std::string(16, 'a') + "M", 176}}},
    // 15 x 187 + 194 = 2999 bytes.
    {"exactly 2999 bytes fit",
     [](PGME_DRAVO_ALGORITHM& a) {
         wide_reads(a, 16, 186, 193);
         a.delay(1);
     },
     16,
     {{std::string(16, 'a') + "M", 2999}, {"yM", 4}}},
    {"the record that reaches 3000 bytes opens the next batch",
     [](PGME_DRAVO_ALGORITHM& a) {
         wide_reads(a, 16, 186, 194);
         a.delay(1);
     },
     16,
     {{std::string(15, 'a') + "M", 2805}, {"ayM", 199}}},
};

class DravoBatches : public DravoSocket, public ::testing::WithParamInterface<BATCH_CASE> {};

TEST_P(DravoBatches, SplitsTheQueueIntoBatches)
{
    const BATCH_CASE& c = GetParam();
    start("DRAVO64", PGM_OP_PROGRAM);
    auto a = queue_only();
    c.queue(*a);
    uint32_t data[80] = {};
    EXPECT_TRUE(a->flush(c.count ? data : nullptr, c.count));
    EXPECT_EQ(a->get_queue_size(), 0u);
    std::vector<std::pair<std::string, size_t>> sent;
    for (const auto& b : adapter->batches())
        sent.emplace_back(b.name, b.request.size());
    EXPECT_EQ(sent, c.batches);
}

INSTANTIATE_TEST_SUITE_P(Table, DravoBatches, ::testing::ValuesIn(BATCH_CASES));

// What the simulated adapter refuses of a batch, whatever the queue does.
TEST_F(DravoSocket, AdapterRefusesMalformedBatches)
{
    start("DRAVO64", PGM_OP_PROGRAM);
    auto le = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    auto repeat = [](const std::vector<uint8_t>& b, size_t n) {
        std::vector<uint8_t> v;
        for (size_t k = 0; k < n; ++k)
            v.insert(v.end(), b.begin(), b.end());
        return v;
    };
    struct {
        const char* what;
        std::string name;
        std::vector<uint8_t> request;
    } refused[] = {
        {"121 records", std::string(121, 'y') + "M", repeat(le(1), 121)},
        {"3000 bytes", "aM", [] {
             std::vector<uint8_t> b(3000, 11);
             b[0] = 255;
             return b;
         }()},
        {"unknown letter", "QM", le(1)},
        {"no M", "y", le(1)},
        {"payload longer than the name says", "yM", repeat(le(1), 2)},
        {"a channel the part does not use", "jM", le(60u << 8 | 1)},
    };
    for (auto& c : refused) {
        unsigned length = unsigned(c.request.size());
        EXPECT_NE(tapx_get_parameter(programmer.get_chain_id(), c.name.c_str(), c.request.data(), &length, length), 0u)
            << c.what;
    }
    EXPECT_TRUE(adapter->batches().empty());
}

// Reads come back where flush places them: count 16 from the end, count
// 80 as five groups of sixteen filling a 16-line by 5-word frame.
TEST_F(DravoSocket, FlushPlacesTheReadsOfCounts16And80)
{
    start("DRAVO64", PGM_OP_PROGRAM, false);
    auto a = queue_only();
    for (uint32_t count : {16u, 80u}) {
        // Group 11 carries SCO bits 0-7: its data register is read back.
        for (uint32_t k = 0; k < count; ++k) {
            a->set_apu_dr(11, k + 1);
            a->read_csu_sco(nullptr);
        }
        std::vector<uint32_t> data(count, 0);
        ASSERT_TRUE(a->flush(data.data(), count));
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t at = count == 16 ? 15 - k : 5 * (15 - (k & 15)) + (k >> 4);
            EXPECT_EQ(data[at], k + 1) << count << " read " << k;
        }
        if (count == 80) {
            EXPECT_EQ(data[75], 1u);
            EXPECT_EQ(data[0], 16u);
            EXPECT_EQ(data[76], 17u);
            EXPECT_EQ(data[4], 80u);
        }
    }
    // The 80 reads and their 80 group writes took two batches of 120 and 40.
    ASSERT_EQ(adapter->batches().size(), 3u);
    EXPECT_EQ(adapter->batches()[1].name.size(), 121u);
    EXPECT_EQ(adapter->batches()[2].name.size(), 41u);
}

// Reads need a result array that holds them: no array, a count other than
// 16 or 80, or more reads than the count fail before anything is sent;
// fewer reads fail the count check.
TEST_F(DravoSocket, FlushRefusesReadsWithoutRoomForThem)
{
    start("DRAVO64", PGM_OP_PROGRAM, false);
    auto a = queue_only();
    uint32_t data[80] = {};
    struct {
        unsigned reads;
        bool with_data;
        uint32_t count;
        const char* error;
        size_t batches;
    } cases[] = {
        {1, false, 0, "data != NULL", 0},
        {3, true, 3, "data_index == count", 0},
        {17, true, 16, "data_index == count", 0},
        {15, true, 16, "data_index == count", 1},
    };
    for (const auto& c : cases) {
        sink.clear();
        adapter->clear_batches();
        reads(*a, c.reads);
        EXPECT_FALSE(a->flush(c.with_data ? data : nullptr, c.count)) << c.reads;
        EXPECT_EQ(internal_errors(), std::vector<std::string>{c.error}) << c.reads;
        EXPECT_EQ(adapter->batches().size(), c.batches) << c.reads;
        EXPECT_EQ(a->get_queue_size(), 0u);
    }
}

// Row 200: the 110-strobe reset with code 0, one marker strobe with code 16
// (the upper bank), 72 row strobes. Rows past 255 queue nothing.
TEST_F(DravoSocket, RowSelectSendsTheResetMarkerAndRowStrobes)
{
    start("DRAVO64", PGM_OP_PROGRAM);
    auto a = queue_only();
    ASSERT_TRUE(a->set_csu_ad(200));
    ASSERT_TRUE(a->flush(nullptr, 0));
    const uint32_t rck = DEVDB_DRAVO_FIRST_CHANNEL;
    EXPECT_EQ(values('L'), (std::vector<uint32_t>{rck << 8 | 110, rck << 8 | 1, rck << 8 | 72}));
    // The marker's code: only RDIN bit 4 high.
    const std::vector<uint32_t> pins = values('j');
    ASSERT_EQ(pins.size(), 15u);
    for (unsigned i = 0; i < DEVDB_DRAVO_RDIN_BITS; ++i)
        EXPECT_EQ(pins[5 + i], DEVDB_DRAVO_RDIN[i] << 8 | (i == 4 ? 1u : 0u));

    EXPECT_FALSE(a->set_csu_ad(256));
    EXPECT_EQ(a->get_queue_size(), 0u);
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"row < 256"});
}

// A 16-word row is shifted as an 80-word frame, last word first, with the
// real words at every fifth position from the frame's start; NTPW is
// asserted by driving it low.
TEST_F(DravoSocket, RowProgramShiftsTheEightyWordFrame)
{
    start("DRAVO64", PGM_OP_PROGRAM, false);
    auto a = queue_only();
    uint32_t words[16];
    for (uint32_t i = 0; i < 16; ++i)
        words[i] = 0x300 + i;
    ASSERT_TRUE(a->program_csu_row(words, 16));
    ASSERT_TRUE(a->flush(nullptr, 0));
    // Replay the log: the SDIN word at every SCK strobe.
    std::map<unsigned, uint32_t> level;
    std::vector<uint32_t> shifted;
    std::vector<uint32_t> ntpw;
    for (const COMMAND& c : adapter->log()) {
        if (c.letter == 'j') {
            level[c.value >> 8] = c.value & 1;
            if ((c.value >> 8) == DEVDB_DRAVO_NTPW)
                ntpw.push_back(c.value & 1);
        }
        if (c.letter == 'L' && (c.value >> 8) == DEVDB_DRAVO_FIRST_CHANNEL + 1) {
            uint32_t w = 0;
            for (unsigned i = 0; i < DEVDB_DRAVO_WORD_BITS; ++i)
                w |= level[DEVDB_DRAVO_SDIN_FIRST + i] << i;
            shifted.push_back(w);
        }
    }
    ASSERT_EQ(shifted.size(), 81u);  // the frame, then the strobe after the pulse
    for (unsigned p = 0; p < 80; ++p)
        EXPECT_EQ(shifted[79 - p], p % 5 == 0 ? words[p / 5] : WORD_MASK) << p;
    EXPECT_EQ(ntpw, (std::vector<uint32_t>{0, 1}));
}

TEST_F(DravoSocket, Device769StrobesSkThroughItsDirection)
{
    start("DRAVO64", PGM_OP_PROGRAM, false);
    auto a = queue_only();
    ASSERT_TRUE(a->strobe_sk(5));
    EXPECT_EQ(a->get_queue_size(), 10u);
    ASSERT_TRUE(a->flush(nullptr, 0));
    EXPECT_EQ(letters(), "NijiNNijiN");
}

// --- MSR parameters ---------------------------------------------------------------------------

struct MSR_CASE {
    uint8_t msr8, msr9;
    uint32_t tprogram_ms, terase_ms, vpp_mv;
    // What the erase sets: Vpp on DAC 0 (after the adapter correction)
    // and Vcc on DAC 3.
    uint32_t erase_vpp_dac, erase_vcc;
    const char* debug[3];
};

const MSR_CASE MSR_CASES[] = {
    {0x3F, 0xE0, 200, 20, 13000, 12500 + 150, 4750, {"Vpp = 13.00v (7)", "Tprogram = 200.0ms (31)", "Terase = 20.0ms (1)"}},
    {0x0F, 0x60, 34, 10, 12000, 12000 + 140, 4750, {"Vpp = 12.00v (3)", "Tprogram = 34.0ms (15)", "Terase = 10.0ms (0)"}},
    {0x05, 0x00, 12, 10, 11250, 11250 + 125, 4750, {"Vpp = 11.25v (0)", "Tprogram = 12.0ms (5)", "Terase = 10.0ms (0)"}},
};

class DravoMsr : public DravoSocket, public ::testing::WithParamInterface<MSR_CASE> {};

TEST_P(DravoMsr, SetsThePulsesAndSuppliesFromTheSiliconId)
{
    const MSR_CASE& c = GetParam();
    start("DRAVO64", PGM_OP_PROGRAM);
    part->write_silicon_id(part->config().siid_text, c.msr8, c.msr9);
    expect_siids({part->config().siid_text});
    auto a = algorithm();
    ASSERT_TRUE(a->init());
    EXPECT_EQ(a->get_tprogram(), c.tprogram_ms);
    EXPECT_EQ(a->get_terase(), c.terase_ms);
    EXPECT_EQ(a->get_vpp(), c.vpp_mv);
    EXPECT_EQ(debug_lines_with("tables"), std::vector<std::string>{"Using NORBEL tables"});
    for (const char* line : c.debug)
        EXPECT_EQ(debug_lines_with(line).size(), 1u) << line;
    ASSERT_TRUE(a->erase());
    // Vcc 5000 mV goes to the erase as 4750.
    EXPECT_EQ(adapter->dac_mv(0), c.erase_vpp_dac);
    EXPECT_EQ(adapter->dac_mv(3), c.erase_vcc);
    ASSERT_FALSE(part->pulses().empty());
    EXPECT_TRUE(part->pulses().back().erase);
    EXPECT_EQ(part->pulses().back().us, 100ull * c.terase_ms * 1000);
    a->end();
}

INSTANTIATE_TEST_SUITE_P(Table, DravoMsr, ::testing::ValuesIn(MSR_CASES));

// --- Whole runs in the socket -------------------------------------------------------------------

TEST_F(DravoSocket, ProgramVerifySecureLeaveDataAndSecurityBitInTheCells)
{
    start("DRAVO64", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE);
    // Old content the erase must clear.
    part->set_column_word(3, 2, 0);
    part->set_column_word(150, 9, 0x0F0);
    give_pattern();
    ASSERT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    EXPECT_TRUE(internal_errors().empty());
    const DEVDB_DRAVO* d = devdb_find_dravo(769);
    for (unsigned c = 0; c < d->columns; ++c)
        for (unsigned i = 0; i < 16; ++i) {
            uint32_t expected = pattern(c, i);
            if (c == d->sbi_column && i == d->sbi_word)
                expected &= ~d->sbi_bit;
            ASSERT_EQ(part->column_word(c, i), expected) << c << ":" << i;
            ASSERT_EQ(part->weak(c, 5 * i), 0u);
        }
    // The programming data stayed as given.
    EXPECT_EQ(layout().columns[7].expected[3], pattern(7, 3));
    EXPECT_TRUE(posted(ID_DISPLAY_SIID));
    // One erase, then one program pulse per column and one for the
    // security bit, every one long enough.
    ASSERT_EQ(part->pulses().size(), 1 + d->columns + 1);
    EXPECT_TRUE(part->pulses().front().erase);
    for (const sim::DravoPart::PULSE& p : part->pulses())
        EXPECT_TRUE(p.took);
    EXPECT_EQ(part->pulses().back().row, int(d->sbi_column));
    // End resets the adapter.
    EXPECT_EQ(adapter->switch_level(), 0u);
}

TEST_F(DravoSocket, BlankCheckLogsEveryFailingWord)
{
    start("DRAVO64", PGM_OP_BLANK_CHECK);
    part->set_column_word(3, 2, 0x3FE);
    part->set_column_word(3, 7, 0);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_DEVICE_BLANK_CHECK_ERROR));
    EXPECT_EQ(debug_lines_with("Blank-check failed"),
              (std::vector<std::string>{"Blank-check failed at address 0003:0032",
                                        "Blank-check failed at address 0003:0037"}));
    // The check stopped at the failing column, after the twelve reads of
    // the silicon-id row.
    ASSERT_EQ(part->reads().size(), 12u + 4u);
    EXPECT_EQ(part->reads().back().row, 3);
}

// A verify alone reads every column at word 19's margin; after programming
// the margin goes from word 14 to word 15 at column 89.
class DravoMargins : public DravoSocket, public ::testing::WithParamInterface<unsigned> {};

TEST_P(DravoMargins, FollowTheOperation)
{
    const unsigned ops = GetParam();
    start("DRAVO64", ops);
    give_pattern();
    if (ops == PGM_OP_VERIFY)
        for (unsigned c = 0; c < part->config().columns; ++c)
            for (unsigned i = 0; i < 16; ++i)
                part->set_column_word(c, i, pattern(c, i));
    ASSERT_TRUE(engage());
    unsigned data_reads = 0;
    for (const sim::DravoPart::READ& r : part->reads()) {
        if (r.row < 0 || unsigned(r.row) >= part->config().columns)
            continue;
        ++data_reads;
        const uint32_t expected = ops == PGM_OP_VERIFY ? margin_on_dac(5750) : margin_on_dac(r.row < 89 ? 5500 : 6000);
        ASSERT_EQ(r.margin_mv, expected) << r.row;
    }
    EXPECT_EQ(data_reads, part->config().columns);
}

INSTANTIATE_TEST_SUITE_P(Runs, DravoMargins,
                         ::testing::Values(unsigned(PGM_OP_VERIFY), unsigned(PGM_OP_PROGRAM | PGM_OP_VERIFY)));

TEST_F(DravoSocket, APartSlowerThanItsMsrBytesFailsVerify)
{
    start("DRAVO64", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    part->set_slow(2);
    give_pattern();
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_DEVICE_VERIFY_ERROR));
    // The cells read programmed at a normal supply, erased at the margin.
    EXPECT_NE(part->weak(0, 0) | part->weak(0, 5), 0u);
}

TEST_F(DravoSocket, StopWhileProgrammingCancels)
{
    start("DRAVO64", PGM_OP_PROGRAM);
    give_pattern();
    g_on_progress = [this](unsigned percent) {
        if (percent >= 10)
            programmer.set_user_stop(true);
    };
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_OPERATION_CANCELLED));
    EXPECT_LT(part->pulses().size(), 40u);
}

TEST_F(DravoSocket, SiliconIdOfTheSecondAlternativePassesAndAWrongOneFails)
{
    start("SEVRIN64", PGM_OP_VERIFY);
    part->write_silicon_id("SEVRIN6B", part->config().msr8, part->config().msr9);
    expect_siids({"SEVRIN64", "SEVRIN6B"});
    for (unsigned c = 0; c < part->config().columns; ++c)
        for (unsigned i = 0; i < 16; ++i)
            part->set_column_word(c, i, WORD_MASK);
    EXPECT_TRUE(engage()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    bool shown = false;
    for (const MSG_RECORD& r : sink.records())
        if (r.id == ID_DISPLAY_SIID)
            shown = r.text.find("SEVRIN6B (21)") != std::string::npos;
    EXPECT_TRUE(shown);

    sink.clear();
    expect_siids({"SEVRIN64"});
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_DEVICE_SIID_ERROR));
}

// A silicon-id byte whose bits would lie past the 80-word row, or a
// description without a bit spread, is an internal error, never a read past
// the row.
TEST_F(DravoSocket, SiliconIdBytesOutsideTheRowAreRefused)
{
    start("DRAVO64", PGM_OP_PROGRAM, false);
    auto a = queue_only();
    uint32_t row[80];
    for (uint32_t& w : row)
        w = 0x3FF;
    EXPECT_EQ(a->map_csu_siid_data(row, 9), 0xFFu);
    EXPECT_TRUE(internal_errors().empty());
    // Byte 71: column 71 / 8 + 40 = 48, and 48 + 35 is past the row.
    EXPECT_EQ(a->map_csu_siid_data(row, 71), 0u);
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"silicon id column + 35 < 80"});
    sink.clear();
    PGMIO_PCF_FILE_INFO* info = element()->get_pcf_file_info();
    const HW_VOLTAGE_RECORD record = *info->get_voltage_record();
    const std::vector<SOCKET_AREA> areas = info->get_areas();
    std::vector<uint16_t> ids(10, 0);
    info->set_socket(info->get_area_count(), areas, ids, {record}, {0, 0, 0, 0});
    EXPECT_EQ(a->map_csu_siid_data(row, 1), 0u);
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"silicon id bit spread > 0"});
}

// The socket's release at the end is the run's last server call: refused,
// it is posted and end fails.
TEST_F(DravoSocket, ARefusedReleaseFailsEnd)
{
    start("DRAVO64", PGM_OP_PROGRAM);
    auto a = algorithm();
    ASSERT_TRUE(a->init());
    bench->faults().inject("tapx_unlock_chain", TAPX_ERR_UNKNOWN_HARDWARE);
    EXPECT_FALSE(a->end());
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{"Unknown hardware detected"});
}

// Socket mode on a chain that is not one socketed part has no adapter
// object: init fails (internal error) and end only releases.
TEST_F(DravoSocket, InitWithoutAnAdapterObjectFails)
{
    start("DRAVO64", PGM_OP_PROGRAM);
    add_part("DRAVO22", PGM_OP_PROGRAM);
    shifter = std::make_unique<PGME_JTAG_CHAIN>(chain);
    auto a = algorithm();
    EXPECT_EQ(a->get_adapter(), nullptr);
    EXPECT_FALSE(a->init());
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"m_adapter != NULL"});
    EXPECT_TRUE(a->end());
    EXPECT_TRUE(adapter->log().empty());
}

} // namespace
