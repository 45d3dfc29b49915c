// Socket preparation through the simulated adapter: identification, the
// continuity test, the supplies of the programming record and the sequence
// each socket kind runs, with a refused command at every step.
#include "engine_bench.h"

#include "pgme_bcx.h"
#include "pgme_hw_algorithm.h"
#include "pgme_serial_hw_algorithm.h"
#include "sim_adapter.h"
#include "sim_cable.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using enginetest::EngineBench;
using COMMAND = sim::ProgrammingAdapter::COMMAND;

// The board channels every socket shows (tck ... GND) and the first channel
// of a socketed device's own pins.
constexpr unsigned BOARD_FIRST = 2, BOARD_LAST = 13, DEVICE_FIRST = 16;

class Socket : public EngineBench {
protected:
    void start(int adapter_id, const char* part)
    {
        adapter = std::make_shared<sim::ProgrammingAdapter>(adapter_id);
        cable->attach_adapter(adapter);
        add_element(part, PGM_OP_PROGRAM);
        connect();
    }

    // Every pin of the board and `device_pins` of the device answer.
    void seat(unsigned device_pins)
    {
        for (unsigned c = BOARD_FIRST; c <= BOARD_LAST; ++c)
            adapter->set_answering_channel(c, true);
        for (unsigned c = DEVICE_FIRST; c < DEVICE_FIRST + device_pins; ++c)
            adapter->set_answering_channel(c, true);
    }

    bool prepare() { return pgme_prepare_socket(chain.front(), nullptr, programmer.get_chain_id()); }

    std::string letters() const
    {
        std::string s;
        for (const COMMAND& c : adapter->log())
            s += c.letter;
        return s;
    }

    const COMMAND* find(char letter, uint32_t value) const
    {
        for (const COMMAND& c : adapter->log())
            if (c.letter == letter && c.value == value)
                return &c;
        return nullptr;
    }

    std::shared_ptr<sim::ProgrammingAdapter> adapter;
};

struct PREPARATION {
    const char* part;
    int adapter_id;
    unsigned device_pins;
    // Every command the adapter takes, in order.
    const char* log;
    // Positions whose refusal the sequence rides over.
    std::set<size_t> ignorable;
    // The core supply and header level (control << 8 | level) it leaves.
    uint32_t vcc_mv;
    uint32_t header;
};

const PREPARATION PREPARATIONS[] = {
    {"LORIX1", 122, 8, "EbCzgcdd" "uyuuuy" "txywwwvvvywywy" "uyuuuy" "xywwwvvvty", {}, 5000, 0x301},
    {"LORIX2", 122, 8, "EbCzgcdd" "uyuuuy" "txywwwvvvywywy" "uyuuuy" "wwwvvvywytty", {}, 3300, 0x302},
    // ZENTI64's pins reach channel 37: three words. The split supply (u y t
    // after the first header level) only on adapter 122.
    {"ZENTI64", 122, 22, "EbCzgcddd" "uyuuuy" "tuytxyDy" "uyuuuy" "uytxyjyty", {20, 22, 33}, 5000, 0x301},
    {"ZENTI64", 9, 22, "EbCzgcddd" "uyuuuy" "txyDy" "uyuuuy" "xyjyty", {17, 19, 27}, 5000, 0x301},
    {"DRAVO22", 9, 38, "EbCzgcdddd", {}, 0, 0},
    {"SEVRIN20", 9, 38, "EbCzgcdddd", {}, 0, 0},
    {"KEDRA1", 9, 8, "EbCzgcdd" "uyuuuy" "txy" "jijiyAy", {}, 3300, 0x4FF},
    {"LORIXS1", 9, 8, "EbCzgcdd" "uyuuuy" "txy" "Ajijijiy", {}, 3300, 0x4FF},
};

class Preparation : public Socket, public ::testing::WithParamInterface<PREPARATION> {};

TEST_P(Preparation, SendsItsSequenceAndLeavesTheSocketInProgrammingMode)
{
    const PREPARATION& p = GetParam();
    start(p.adapter_id, p.part);
    seat(p.device_pins);
    ASSERT_TRUE(prepare()) << p.part;
    EXPECT_EQ(letters(), p.log) << p.part;
    EXPECT_TRUE(posted_texts().empty()) << p.part;
    EXPECT_EQ(adapter->dac_mv(3), p.vcc_mv) << p.part;
    if (p.header) {
        EXPECT_EQ(adapter->header_control() << 8 | adapter->header_level(), p.header) << p.part;
    }
    // The JTAG pins go to tck 2, tdi 3, tdo 4, tms 5.
    EXPECT_EQ(adapter->pin_map(), 0x02030405u);
}

// The refused command is named, once, where it was refused; one the
// sequence rides over is not.
TEST_P(Preparation, ARefusedCommandEndsTheSequenceThere)
{
    const PREPARATION& p = GetParam();
    start(p.adapter_id, p.part);
    seat(p.device_pins);
    const size_t n = std::string(p.log).size();
    for (size_t k = 0; k < n; ++k) {
        adapter->clear_log();
        sink.clear();
        adapter->refuse_command_at(k);
        const bool ok = prepare();
        if (p.ignorable.count(k)) {
            EXPECT_TRUE(ok) << p.part << " step " << k;
            EXPECT_EQ(adapter->log().size(), n - 1) << p.part << " step " << k;
            EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty()) << p.part << " step " << k;
        } else {
            EXPECT_FALSE(ok) << p.part << " step " << k;
            EXPECT_EQ(letters(), std::string(p.log, k)) << p.part << " step " << k;
            EXPECT_EQ(texts_of(MSG_RECORD::ERROR),
                      std::vector<std::string>{std::string("Programming error: the programming adapter refused "
                                                           "command '") + p.log[k] + "'"})
                << p.part << " step " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Preparation, ::testing::ValuesIn(PREPARATIONS));

TEST_F(Socket, SplitSupplyFeedsTheIoRailAtThreeVoltsThree)
{
    start(122, "ZENTI64");
    seat(22);
    ASSERT_TRUE(prepare());
    EXPECT_NE(find('u', 3300u << 8 | 2), nullptr);
    EXPECT_NE(find('t', 3u << 8 | 128), nullptr);
}

struct CONTINUITY {
    const char* name;
    int adapter_id;
    const char* part;
    // Device pins answering; the channels that stay silent, and channels
    // outside the pattern that answer too.
    unsigned device_pins;
    std::vector<unsigned> silent;
    bool passes;
    const char* message;
    std::vector<unsigned> extra = {};
};

const char* const FAILED = "Device has pin continuity failure";
const char* const MULTIPLE = "Multiple devices in adapter";

const CONTINUITY CONTINUITIES[] = {
    {"seated", 9, "LORIX1", 8, {}, true, nullptr},
    {"empty socket", 9, "LORIX1", 0, {}, false, "Socket must contain device"},
    {"one pin open", 9, "LORIX1", 8, {20}, false, FAILED},
    {"a board pin open", 9, "LORIX1", 8, {4}, false, FAILED},
    {"unknown adapter", 77, "LORIX1", 8, {}, false, "Adapter not recognized"},
    {"device without a socket", 9, "TORVIL240", 8, {}, false, "Current adapter cannot be used with device TORVIL240"},
    // The two-position socket (LORIXS4D, code 322): a device in one
    // position shows on channel 16 or 17, and then only channel 18 of its
    // own pins counts; both, or one with channel 1 (the other position's
    // device), is two devices.
    {"two-position socket, first position", 9, "LORIXS4D", 8, {17}, true, nullptr},
    {"two-position socket, second position", 9, "LORIXS4D", 8, {16}, true, nullptr},
    {"two-position socket, only channel 18 of its pins counts", 9, "LORIXS4D", 8, {17, 19, 23}, true, nullptr},
    {"two-position socket, channel 18 open", 9, "LORIXS4D", 8, {17, 18}, false, FAILED},
    {"two-position socket, a board pin open", 9, "LORIXS4D", 8, {17, 4}, false, FAILED},
    {"two-position socket, both positions", 9, "LORIXS4D", 8, {}, false, MULTIPLE},
    {"two-position socket, one position and channel 1", 9, "LORIXS4D", 8, {17}, false, MULTIPLE, {1}},
    {"two-position socket, neither position", 9, "LORIXS4D", 8, {16, 17}, false, FAILED},
    // The alternate-pin socket (LORIXS4A, code 1380): one of channels 24
    // and 25 answering makes channel 18 the only pin of its own that
    // counts; both or neither leave the verdict; it has no two-device test.
    {"alternate-pin socket, pin on 24", 9, "LORIXS4A", 8, {19, 23}, true, nullptr, {24}},
    {"alternate-pin socket, pin on 25", 9, "LORIXS4A", 8, {19}, true, nullptr, {25}},
    {"alternate-pin socket, channel 18 open", 9, "LORIXS4A", 8, {18}, false, FAILED, {24}},
    {"alternate-pin socket, pins on 24 and 25", 9, "LORIXS4A", 8, {19}, false, FAILED, {24, 25}},
    {"alternate-pin socket, neither, seated", 9, "LORIXS4A", 8, {}, true, nullptr},
    {"alternate-pin socket, neither, a pin open", 9, "LORIXS4A", 8, {19}, false, FAILED},
    {"alternate-pin socket, channel 1 is no second device", 9, "LORIXS4A", 8, {17}, false, FAILED, {1}},
};

class Continuity : public Socket, public ::testing::WithParamInterface<CONTINUITY> {};

TEST_P(Continuity, IdentificationAndContinuityDecideThePreparation)
{
    const CONTINUITY& c = GetParam();
    start(c.adapter_id, c.part);
    if (c.device_pins) {
        seat(c.device_pins);
        for (unsigned channel : c.silent)
            adapter->set_answering_channel(channel, false);
        for (unsigned channel : c.extra)
            adapter->set_answering_channel(channel, true);
    }
    PGME_HW_ALGORITHM hw(nullptr, programmer.get_chain_id(), chain.front());
    PGMIO_ADAPTER_MANAGER::get_instance()->begin();
    const bool ok = hw.initialize_hardware_adapter() && hw.pin_continuity_check();
    PGMIO_ADAPTER_MANAGER::get_instance()->end();
    EXPECT_EQ(ok, c.passes) << c.name;
    if (c.message)
        EXPECT_EQ(posted_texts(), std::vector<std::string>{c.message}) << c.name;
    else
        EXPECT_TRUE(posted_texts().empty()) << c.name;
    // Every begin of the run had its end.
    EXPECT_EQ(PGMIO_ADAPTER_MANAGER::get_instance()->get_depth(), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Continuity, ::testing::ValuesIn(CONTINUITIES));

TEST_F(Socket, FailingPinIsTheFirstOfTheBoardWhoseChannelIsClear)
{
    start(9, "LORIX1");
    PGME_HW_ALGORITHM hw(nullptr, programmer.get_chain_id(), chain.front());
    PGMIO_ADAPTER_MANAGER::get_instance()->begin();
    ASSERT_TRUE(hw.initialize_hardware_adapter());
    // tck (2) and tdi (3) answer, tdo (4) does not.
    const uint16_t words[] = {0x000C, 0xFFFF};
    hw.report_first_failing_pin(words, 2);
    // Everything answers: nothing to name.
    const uint16_t all[] = {0xFFFF, 0xFFFF};
    hw.report_first_failing_pin(all, 2);
    PGMIO_ADAPTER_MANAGER::get_instance()->end();
    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Pin continuity failure on pin tdo"});
}

TEST_F(Socket, PinsTheBoardLacksSendNothing)
{
    start(9, "LORIX1");
    PGME_HW_ALGORITHM hw(nullptr, programmer.get_chain_id(), chain.front());
    PGMIO_ADAPTER_MANAGER::get_instance()->begin();
    ASSERT_TRUE(hw.initialize_hardware_adapter());
    adapter->clear_log();
    EXPECT_EQ(hw.set_pin_data("NC", true), 0u);
    EXPECT_EQ(hw.set_pin_dir("NC", true), PGME_HW_ALGORITHM::PIN_NOT_ON_ADAPTER);
    EXPECT_EQ(hw.set_pin_dir("NOSUCHPIN", false), PGME_HW_ALGORITHM::PIN_NOT_ON_ADAPTER);
    EXPECT_TRUE(adapter->log().empty());
    EXPECT_EQ(hw.set_pin_dir("NCS", true), 0u);
    EXPECT_EQ(adapter->pin_dir(7), 1);
    // Not the split-supply board: nothing to feed apart.
    EXPECT_EQ(hw.set_split_vcc_param(), 0u);
    EXPECT_EQ(adapter->log().size(), 1u);
    PGMIO_ADAPTER_MANAGER::get_instance()->end();
}

// A programming record whose word i holds 10 * i.
class NumberedRecord : public PGME_HW_ALGORITHM {
public:
    NumberedRecord(TAPX_CHAIN* chain, const PGM_CHAIN_ELEMENT* element, size_t words)
        : PGME_HW_ALGORITHM(nullptr, chain, element)
    {
        m_record.clear();
        for (size_t i = 0; i < words; ++i)
            m_record.push_back(uint16_t(10 * i));
    }
};

TEST_F(Socket, SetUpsTakeTheirRecordWords)
{
    start(9, "LORIX1");
    NumberedRecord hw(programmer.get_chain_id(), chain.front(), SOCKET_RECORD_WORDS);
    // Every set-up with the record words it feeds DAC 3, DAC 2, DAC 0 and
    // DAC 1 (word i holds 10 * i mV); words 15, 20, 25 and 66 feed none.
    struct {
        HW_PGM_SETUP setup;
        uint32_t dac3, dac2, dac0, dac1;
    } const cases[] = {
        {{0, 0, 0}, 20, 0, 0, 0},         // nominal power-on: word 2 alone
        {{0, 16, 0}, 20, 0, 0, 0},        // ... the split flag changes nothing
        {{1, 0, 0}, 50, 60, 70, 80},
        {{1, 16, 0}, 50, 50, 70, 80},     // split: DAC 2 takes the core supply
        {{2, 0, 0}, 90, 100, 110, 120},
        {{3, 0, 0}, 640, 650, 670, 680},
        {{4, 0, 0}, 600, 610, 620, 630},
        {{5, 0, 0}, 560, 570, 580, 590},
        {{6, 0, 0}, 520, 530, 540, 550},
        {{7, 0, 0}, 480, 490, 500, 510},
        {{8, 0, 0}, 440, 450, 460, 470},
        {{9, 0, 0}, 400, 410, 420, 430},
        {{10, 0, 0}, 360, 370, 380, 390},
        {{11, 0, 0}, 320, 330, 340, 350},
        {{12, 0, 0}, 280, 290, 300, 310},
        {{12, 16, 0}, 280, 280, 300, 310},
        {{13, 0, 0}, 230, 240, 260, 270},
        {{14, 0, 0}, 130, 140, 160, 170},
        {{15, 0, 0}, 180, 190, 210, 220},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(hw.adjust_voltages(c.setup)) << c.setup.setup;
        EXPECT_EQ(adapter->dac_mv(3), c.dac3) << c.setup.setup;
        EXPECT_EQ(adapter->dac_mv(2), c.dac2) << c.setup.setup;
        EXPECT_EQ(adapter->dac_mv(0), c.dac0) << c.setup.setup;
        EXPECT_EQ(adapter->dac_mv(1), c.dac1) << c.setup.setup;
    }
    adapter->clear_log();
    EXPECT_FALSE(hw.adjust_voltages({16, 0, 0}));
    EXPECT_TRUE(adapter->log().empty());
    EXPECT_TRUE(internal_errors().empty());
}

TEST_F(Socket, ARecordTooShortForItsSetUpIsAnInternalError)
{
    start(9, "LORIX1");
    NumberedRecord hw(programmer.get_chain_id(), chain.front(), 10);
    EXPECT_FALSE(hw.adjust_voltages({3, 0, 0}));
    EXPECT_TRUE(adapter->log().empty());
    EXPECT_EQ(internal_errors().size(), 1u);
}

TEST_F(Socket, AVariantOutsideTheListFailsThePreparation)
{
    start(9, "LORIX1");
    seat(8);
    chain.front()->set_variant_index(5);
    EXPECT_FALSE(prepare());
    EXPECT_TRUE(adapter->log().empty());
    EXPECT_EQ(internal_errors().size(), 1u);
    EXPECT_EQ(PGMIO_ADAPTER_MANAGER::get_instance()->get_depth(), 0);
}

} // namespace

namespace {

struct KEX_SETUP {
    const char* part;
    int adapter_id;
    unsigned device_pins;
    const char* log;
    std::set<size_t> ignorable;
    // A refusal within [from, to) sends the programming supplies before
    // the set-up gives up.
    size_t fallback_from, fallback_to;
};

const KEX_SETUP KEX_SETUPS[] = {
    // Both LORIX kinds end in the LORIX2 programming mode.
    {"LORIX1", 9, 8, "bCgcdd" "uyuuuy" "txywwwvvvywyw" "y" "uyuuuy" "wwwvvvywytty", {}, 12, 26},
    {"LORIX2", 9, 8, "bCgcdd" "uyuuuy" "txywwwvvvywyw" "y" "uyuuuy" "wwwvvvywytty", {}, 12, 26},
    {"KEDRA1", 9, 8, "bCgcdd" "uyuuuy" "txy" "jijiyAy", {}, 0, 0},
    {"ZENTI64", 122, 22, "bCgcddd" "uyuuuy" "tuytxyD" "y" "uyuuuy" "jyty", {18}, 13, 20},
};

class KexSetup : public Socket, public ::testing::WithParamInterface<KEX_SETUP> {
protected:
    bool run()
    {
        PGME_HW_ALGORITHM hw(nullptr, programmer.get_chain_id(), chain.front());
        return PGME_BCX_SINGLE_DEVICE::kex_program_setup(&hw);
    }
};

TEST_P(KexSetup, SendsItsSequenceWithoutAResetFirst)
{
    const KEX_SETUP& k = GetParam();
    start(k.adapter_id, k.part);
    seat(k.device_pins);
    ASSERT_TRUE(run()) << k.part;
    EXPECT_EQ(letters(), k.log) << k.part;
    EXPECT_TRUE(posted_texts().empty()) << k.part;
    EXPECT_EQ(PGMIO_ADAPTER_MANAGER::get_instance()->get_depth(), 0);
    // The chain is free again for the player.
    EXPECT_EQ(tapx_lock_chain(programmer.get_chain_id(), 0), 0u);
    tapx_unlock_chain(programmer.get_chain_id());
}

TEST_P(KexSetup, ARefusedCommandFailsTheSetUp)
{
    const KEX_SETUP& k = GetParam();
    start(k.adapter_id, k.part);
    seat(k.device_pins);
    const std::string log = k.log;
    for (size_t i = 0; i < log.size(); ++i) {
        adapter->clear_log();
        sink.clear();
        adapter->refuse_command_at(i);
        const bool ok = run();
        const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
        if (k.ignorable.count(i)) {
            EXPECT_TRUE(ok) << k.part << " step " << i;
            EXPECT_TRUE(errors.empty()) << k.part << " step " << i;
            continue;
        }
        EXPECT_FALSE(ok) << k.part << " step " << i;
        // Named first and once (a refused continuity command of a LORIX is
        // then said as a backwards device too).
        const std::string refused = std::string("Programming error: the programming adapter refused command '") +
                                    log[i] + "'";
        EXPECT_TRUE(!errors.empty() && errors.front() == refused) << k.part << " step " << i << ": "
                                                                  << ::testing::PrintToString(errors);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), refused), 1) << k.part << " step " << i;
        const bool fallback = i >= k.fallback_from && i < k.fallback_to;
        EXPECT_EQ(letters(), log.substr(0, i) + (fallback ? "uyuuuy" : "")) << k.part << " step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KexSetup, ::testing::ValuesIn(KEX_SETUPS));

TEST_F(Socket, KexSetUpOfABackwardsLorixNamesTheOrientation)
{
    start(9, "LORIX2");
    // Turned round: only the board's own pins answer.
    seat(0);
    PGME_HW_ALGORITHM hw(nullptr, programmer.get_chain_id(), chain.front());
    EXPECT_FALSE(PGME_BCX_SINGLE_DEVICE::kex_program_setup(&hw));
    EXPECT_EQ(posted_texts(), (std::vector<std::string>{"Device has pin continuity failure",
                                                        "Orientation of device in socket is backwards"}));
    EXPECT_EQ(letters(), "bCgcdd");
}

TEST_F(Socket, KexSetUpOfAKindWithoutOneFailsQuietly)
{
    start(9, "ZENTI32");
    seat(22);
    PGME_HW_ALGORITHM hw(nullptr, programmer.get_chain_id(), chain.front());
    EXPECT_FALSE(PGME_BCX_SINGLE_DEVICE::kex_program_setup(&hw));
    EXPECT_TRUE(posted_texts().empty());
    EXPECT_EQ(letters(), "bC");
}

} // namespace

namespace {

class SocketClaim : public Socket {
protected:
    void start_claim(const char* part, unsigned device_pins)
    {
        cable->set_features(TAPX_FEATURE_ADAPTER);
        adapter = std::make_shared<sim::ProgrammingAdapter>(9);
        cable->attach_adapter(adapter);
        add_part(part, PGM_OP_PROGRAM);
        connect();
        seat(device_pins);
    }

    bool claim()
    {
        enginetest::TestJtagAlgorithm algorithm(&programmer, shifter.get(), programmer.get_chain_id());
        const bool ok = algorithm.request_hardware();
        if (ok)
            algorithm.release_hardware();
        return ok;
    }
};

TEST_F(SocketClaim, TheLastVariantIsPreparedFirst)
{
    start_claim("LORIX2", 8);
    ASSERT_TRUE(claim());
    EXPECT_EQ(letters(), "EbCzgcdd" "uyuuuy" "txywwwvvvywywy" "uyuuuy" "wwwvvvywytty");
    EXPECT_EQ(chain.front()->get_variant_index(), 1u);
}

TEST_F(SocketClaim, AFailedPreparationTriesTheNextVariant)
{
    start_claim("LORIX2", 8);
    // The first attempt's reset is refused.
    adapter->refuse_command_at(0);
    ASSERT_TRUE(claim());
    EXPECT_EQ(letters(), "EbCzgcdd" "uyuuuy" "txywwwvvvywywy" "uyuuuy" "wwwvvvywytty");
    EXPECT_EQ(chain.front()->get_variant_index(), 0u);
}

TEST_F(SocketClaim, ACauseEveryVariantMeetsIsSaidOnceAndCountedEachTime)
{
    // Turned round: both variants fail the continuity test.
    start_claim("LORIX2", 0);
    const unsigned long errors_before = msg_error_count();
    EXPECT_FALSE(claim());
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{"Device has pin continuity failure"});
    // The repeat is kept back, not unsaid: it still fails the run.
    EXPECT_EQ(msg_error_count() - errors_before, 2u);
}

// The claim keeps back only its own thread's repeats: another run posting
// the same Error meanwhile is said.
TEST_F(SocketClaim, AnotherThreadsErrorDuringTheClaimIsSaidEvenWhenAnAttemptSaidIt)
{
    start_claim("LORIX2", 8);
    // The first attempt's reset is refused; while the next attempt waits
    // for its first supply, another run meets the same refusal.
    adapter->refuse_command_at(0);
    bool other_posted = false;
    adapter->set_wait([&](uint64_t us) {
        cable->wait(us);
        if (other_posted)
            return;
        other_posted = true;
        const std::vector<MSG_RECORD>& said = sink.records();
        const auto refused = std::find_if(said.begin(), said.end(),
                                          [](const MSG_RECORD& r) { return r.kind == MSG_RECORD::ERROR; });
        ASSERT_NE(refused, said.end());
        const MSG_RECORD same = *refused;
        std::thread([&same] {
            MSG_E error(nullptr);
            error.set_id(same.id);
            error.fill_args("%1!s!", same.text.c_str());
            error.post();
        }).join();
    });
    ASSERT_TRUE(claim());
    ASSERT_TRUE(other_posted);
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0], "Programming error: the programming adapter refused command 'E'");
    EXPECT_EQ(errors[1], errors[0]);
}

TEST_F(SocketClaim, SevrinTakesItsSocketVariantAndEverySocketFailingFailsTheClaim)
{
    start_claim("SEVRIN20", 38);
    ASSERT_TRUE(claim());
    EXPECT_EQ(letters(), "EbCzgcdddd");
    EXPECT_EQ(chain.front()->get_variant_index(), 1u);

    adapter->clear_log();
    for (unsigned c = 16; c < 54; ++c)
        adapter->set_answering_channel(c, false);
    EXPECT_FALSE(claim());
    // Both attempts on variant 1, each ending at the continuity verdict.
    EXPECT_EQ(letters(), "EbCzgcdddd" "EbCzgcdddd");
}

} // namespace
