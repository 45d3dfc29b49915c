// Partial reconfiguration end to end: engage in JTAG mode on a bench whose
// FPGA runs a design with a PR controller on its debug hub, the host's
// element naming the PR file. The tests assert what the controller received
// and saw (instructions, status reads, idle clocks), what was posted and
// what engage returned.
#include "engine_bench.h"

#include "hub_api.h"
#include "pgme_pr_algorithm.h"
#include "sim_hub.h"
#include "sim_pr_node.h"
#include "sup_gen.h"
#include "tap_script.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using enginetest::EngineBench;
using sim::PrControllerNode;
using Words = std::vector<uint16_t>;

constexpr unsigned ID_OPERATION_SUCCEEDED = 209011;
constexpr unsigned ID_OPERATION_FAILED = 209012;
constexpr unsigned ID_OPERATION_CANCELLED = 209028;

const std::string PR = "Partial Reconfiguration status: ";
const std::string STARTED_1 = "Performing Partial Reconfiguration at device index 1";
const std::string EXTERNAL_HOST = PR + "Detected PR IP is configured as External Host";
const std::string PR_DONE_SEEN = PR + "Detected PR_DONE goes high during operation";
const std::string SUCCEEDED_1 = PR + "Successfully performed Partial Reconfiguration operation at device index 1";
const std::string FAILED_1 = PR + "Failed to perform Partial Reconfiguration operation at device index 1";
const std::string NO_PR_DONE = PR + "PR_DONE did not go high at the end of the PR operation";
const std::string DOUBLE_CYCLE = PR + "Configuring Partial Reconfiguration IP to handle double PR cycle";
const std::string TWO_PR_DONE = PR + "Found 2 PR_DONE instructions in the specified bitstream";

// A bitstream of `count` words that holds none of the marks the algorithm
// looks for.
Words plain_words(size_t count, uint32_t seed = 1)
{
    Words words(count);
    uint32_t x = seed;
    for (uint16_t& w : words) {
        x = x * 1103515245u + 12345u;
        w = uint16_t(x >> 16);
        if (w == 0xFBAE || w == 0xB43C || w == 0x0200)
            w = 0x1234;
    }
    return words;
}

void put_plain_pr_done(Words& words, size_t at)
{
    for (size_t k = 0; k < 14; ++k)
        words[at + k] = 0;
    words[at] = 0xFBAE;
    words[at + 5] = 0x4460;
}

void put_compressed_pr_done(Words& words, size_t at)
{
    const uint16_t pattern[] = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0x0000, 0x000E};
    for (size_t k = 0; k < 7; ++k)
        words[at + k] = pattern[k];
}

Words enhanced_compressed(size_t count, uint16_t double_pr)
{
    Words words = plain_words(count);
    words[0] = 0x0200;
    words[1] = double_pr;
    return words;
}

std::vector<uint8_t> bytes_of(const Words& words)
{
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
        bytes.push_back(uint8_t(w));
        bytes.push_back(uint8_t(w >> 8));
    }
    return bytes;
}

PGME_PROGRAMMER* g_programmer = nullptr;
sim::Cable* g_cable = nullptr;
unsigned g_last_percent = 0;
unsigned g_stop_at_percent = 101;
unsigned g_unplug_at_percent = 101;

// The host's progress callback, which the tests also use to act in the
// middle of a stream.
void on_progress(unsigned percent)
{
    g_last_percent = percent;
    if (percent >= g_stop_at_percent && g_programmer)
        g_programmer->set_user_stop(true);
    if (percent >= g_unplug_at_percent && g_cable)
        g_cable->set_present(false);
}

class PrBench : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        char dir[] = "/tmp/pgm_pr_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        g_programmer = &programmer;
        g_cable = cable;
        g_last_percent = 0;
        g_stop_at_percent = 101;
        g_unplug_at_percent = 101;
        programmer.set_progress_func(on_progress);
    }

    void TearDown() override
    {
        for (const std::string& f : files)
            std::remove(f.c_str());
        rmdir(folder.c_str());
        g_programmer = nullptr;
        g_cable = nullptr;
        EngineBench::TearDown();
    }

    // A vr1k05 running a design whose hub holds another node and then the PR
    // controller; its host element asks for partial reconfiguration with the
    // file `bitstream` (no other operation).
    std::shared_ptr<PrControllerNode> add_pr_fpga(const std::vector<uint8_t>& bitstream, uint8_t version = 2)
    {
        auto node = std::make_shared<PrControllerNode>(version);
        node->bitstream_words = (bitstream.size() + 1) / 2;
        auto hub = std::make_shared<sim::DebugHub>();
        hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 4, 1}, 4, 16));
        hub->add_node(node);
        add_part("vr1k05", 0).attach(hub);
        set_pr_file(*chain.back(), bitstream);
        return node;
    }

    void set_pr_file(PGM_CHAIN_ELEMENT& element, const std::vector<uint8_t>& bitstream)
    {
        const std::string path = folder + "/region" + std::to_string(files.size()) + ".rbf";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bitstream.data()), std::streamsize(bitstream.size()));
        files.push_back(path);
        element.set_pr_file_path(FIO_PATH(path));
        element.set_pr_operation_mask(PGM_OP_PROGRAM);
    }

    bool engage()
    {
        connect();
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    // The partial-reconfiguration messages, in order.
    std::vector<std::string> pr_texts() const
    {
        std::vector<std::string> out;
        for (const std::string& t : posted_texts())
            if (t.rfind(PR, 0) == 0 || t.rfind("Performing Partial", 0) == 0)
                out.push_back(t);
        return out;
    }

    bool posted(unsigned id) const
    {
        for (const MSG_RECORD& r : sink.records())
            if (r.id == id)
                return true;
        return false;
    }

    // The idle runs of at least `min` clocks as (words before, clocks rounded
    // down to whole hundreds): each scan adds a clock or two in Run-Test/Idle.
    static std::vector<std::pair<size_t, uint64_t>> runs(const PrControllerNode& node, uint64_t min)
    {
        std::vector<std::pair<size_t, uint64_t>> out;
        for (auto& r : node.idle_runs(min))
            out.emplace_back(r.first, r.second / 100 * 100);
        return out;
    }

    std::string folder;
    std::vector<std::string> files;
};

// Instruction sequences of the controller. Init reads the status; program
// takes the controller, reads it, asks for the request and waits for
// readiness, streams, waits for PR_DONE, ends the data phase and reads the
// status again; end releases the controller.
using Instr = std::vector<uint32_t>;

TEST_F(PrBench, PlainBitstreamReachesTheControllerWordForWord)
{
    cfg_set_value("pgm_debug_level", "2");
    // 3,998 bytes: 1,999 words, error checks after words 20, 219, 418, ...
    const Words words = plain_words(1999);
    auto node = add_pr_fpga(bytes_of(words));

    EXPECT_TRUE(engage());

    EXPECT_EQ(node->words(), words);
    EXPECT_EQ(node->state(), PrControllerNode::State::Idle);
    EXPECT_FALSE(node->frozen);
    EXPECT_TRUE(node->status() & (1u << PrControllerNode::PR_DONE_REG));
    EXPECT_FALSE(node->double_pr());

    Instr expected = {7, 8, 7, 1, 3, 7, 5};
    for (int check = 0; check < 10; ++check)
        expected.insert(expected.end(), {7, 5});
    expected.insert(expected.end(), {7, 6, 7, 9});
    EXPECT_EQ(node->instructions(), expected);

    // Status reads during the data phase: the ten error checks, then the
    // wait for PR_DONE (which rises 500 clocks after the last word).
    std::vector<size_t> reads;
    for (size_t w = 20; w < 1999; w += 199)
        reads.push_back(w + 1);
    reads.insert(reads.end(), {1999, 1999});
    EXPECT_EQ(node->status_reads_in_data_phase(), reads);
    // The wait for readiness, the PR_DONE poll and the clocks after the data
    // phase.
    EXPECT_EQ(runs(*node, 1000),
              (std::vector<std::pair<size_t, uint64_t>>{{0, 5000}, {1999, 1000}, {1999, 1000}}));

    EXPECT_EQ(pr_texts(), (std::vector<std::string>{EXTERNAL_HOST, STARTED_1, PR_DONE_SEEN, SUCCEEDED_1}));
    EXPECT_TRUE(posted(ID_OPERATION_SUCCEEDED));
    EXPECT_TRUE(chain[0]->get_pr_ip_flag());
    EXPECT_EQ(g_last_percent, 100u);

    bool size_line = false;
    for (const MSG_RECORD& r : sink.records())
        size_line = size_line || r.text == "PR bitstream size (word) : 1999";
    EXPECT_TRUE(size_line);
}

// Three bytes are 24 bits, not whole words: the second word is the last
// byte padded with zeros, and nothing is read past the file's data.
TEST_F(PrBench, OddLengthFileEndsWithAZeroPaddedWord)
{
    auto node = add_pr_fpga({0x11, 0x22, 0x33});
    EXPECT_TRUE(engage());
    EXPECT_EQ(node->words(), (Words{0x2211, 0x0033}));
    EXPECT_EQ(pr_texts(), (std::vector<std::string>{EXTERNAL_HOST, STARTED_1, PR_DONE_SEEN, SUCCEEDED_1}));
}

// An internal-host design and a region left frozen by an earlier PR: the
// controller is reset before the request.
TEST_F(PrBench, FrozenRegionIsResetBeforeTheRequest)
{
    auto node = add_pr_fpga(bytes_of(plain_words(40)));
    node->internal_host = true;
    node->frozen = true;
    EXPECT_TRUE(engage());
    EXPECT_EQ(node->words(), plain_words(40));
    const Instr got = node->instructions();
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(Instr(got.begin(), got.begin() + 8), (Instr{7, 8, 7, 1, 4, 7, 1, 3}));
    EXPECT_EQ(pr_texts().front(), PR + "Detected PR IP is configured as Internal Host");
}

// Enhanced-compressed bitstreams wait for the decompression FIFO before
// words 0, 32, 64 and 96; the FIFO empties 500 clocks after the last word,
// so each wait after the first polls twice with 1000 clocks between.
TEST_F(PrBench, EnhancedCompressedBitstreamDrainsTheFifoEvery32Words)
{
    const Words words = enhanced_compressed(100, 0);
    auto node = add_pr_fpga(bytes_of(words));
    node->enhanced_decompression = true;

    EXPECT_TRUE(engage());

    EXPECT_EQ(node->words(), words);
    EXPECT_FALSE(node->double_pr());
    // 200 bytes: error checks after words 2, 12, ..., 92.
    EXPECT_EQ(node->status_reads_in_data_phase(),
              (std::vector<size_t>{0, 3, 13, 23, 32, 32, 33, 43, 53, 63, 64, 64, 73, 83, 93, 96, 96, 100, 100}));
    EXPECT_EQ(runs(*node, 1000), (std::vector<std::pair<size_t, uint64_t>>{
                                     {0, 5000}, {32, 1000}, {64, 1000}, {96, 1000}, {100, 1000}, {100, 1000}}));
    EXPECT_EQ(pr_texts(), (std::vector<std::string>{EXTERNAL_HOST, STARTED_1, PR_DONE_SEEN, SUCCEEDED_1}));
}

// Double PR cycle: instruction 2 before the request, and 5000 idle clocks
// right after the word where the second PR request may start. The
// controller refuses the word after that point when the clocks are missing.
struct DOUBLE_CASE {
    const char* name;
    Words words;
    bool setting;
    bool enhanced;
    size_t back_to_back_word; // PrControllerNode::kNone: no idle run in the stream
    std::vector<std::string> messages;
};

void PrintTo(const DOUBLE_CASE& c, std::ostream* os)
{
    *os << c.name;
}

Words with_plain_pr_done(size_t count, size_t first, size_t second)
{
    Words w = plain_words(count);
    put_plain_pr_done(w, first);
    put_plain_pr_done(w, second);
    return w;
}

Words with_compressed_pr_done(size_t count, size_t first, size_t second)
{
    Words w = plain_words(count);
    put_compressed_pr_done(w, first);
    put_compressed_pr_done(w, second);
    return w;
}

const DOUBLE_CASE DOUBLE_CASES[] = {
    {"TwoPlainPrDone", with_plain_pr_done(1000, 100, 900), false, false, 115,
     {EXTERNAL_HOST, STARTED_1, TWO_PR_DONE, DOUBLE_CYCLE, PR_DONE_SEEN, SUCCEEDED_1}},
    {"TwoCompressedPrDone", with_compressed_pr_done(1000, 10, 500), false, false, 18,
     {EXTERNAL_HOST, STARTED_1, TWO_PR_DONE, DOUBLE_CYCLE, PR_DONE_SEEN, SUCCEEDED_1}},
    {"SettingOnWithoutPattern", plain_words(300), true, false, 0,
     {EXTERNAL_HOST, STARTED_1, DOUBLE_CYCLE, PR_DONE_SEEN, SUCCEEDED_1}},
    // The bitstream asks for the cycle itself; there is no second request
    // to make room for.
    {"EnhancedCompressedAsksForIt", enhanced_compressed(300, 1), false, true, PrControllerNode::kNone,
     {EXTERNAL_HOST, STARTED_1, DOUBLE_CYCLE, PR_DONE_SEEN, SUCCEEDED_1}},
    // One PR_DONE is no double cycle.
    {"OnePlainPrDone", with_plain_pr_done(1000, 100, 100), false, false, PrControllerNode::kNone,
     {EXTERNAL_HOST, STARTED_1, PR_DONE_SEEN, SUCCEEDED_1}},
};

class DoubleCycle : public PrBench, public ::testing::WithParamInterface<DOUBLE_CASE> {};

TEST_P(DoubleCycle, ControllerGetsTheBackToBackClocks)
{
    const DOUBLE_CASE& c = GetParam();
    if (c.setting)
        cfg_set_value("pgme_pr_double_cycle", "on");
    auto node = add_pr_fpga(bytes_of(c.words));
    node->enhanced_decompression = c.enhanced;
    node->first_pr_done_word = c.back_to_back_word;

    EXPECT_TRUE(engage());

    EXPECT_EQ(node->words(), c.words);
    EXPECT_EQ(pr_texts(), c.messages);
    const Instr got = node->instructions();
    ASSERT_GE(got.size(), 5u);
    const bool wants_double = c.messages.size() > 4;
    EXPECT_EQ(Instr(got.begin() + 3, got.begin() + 5), wants_double ? (Instr{1, 2}) : (Instr{1, 3}));
    // Idle runs of 5000 clocks after the data phase began.
    std::vector<size_t> back_to_back;
    for (auto& r : runs(*node, 5000))
        if (r.first > 0)
            back_to_back.push_back(r.first - 1);
    if (c.back_to_back_word == PrControllerNode::kNone)
        EXPECT_TRUE(back_to_back.empty());
    else if (c.back_to_back_word == 0)
        EXPECT_EQ(runs(*node, 5000), (std::vector<std::pair<size_t, uint64_t>>{{0, 5000}, {1, 5000}}));
    else
        EXPECT_EQ(back_to_back, std::vector<size_t>{c.back_to_back_word});
}

INSTANTIATE_TEST_SUITE_P(Bitstreams, DoubleCycle, ::testing::ValuesIn(DOUBLE_CASES),
                         [](const ::testing::TestParamInfo<DOUBLE_CASE>& info) { return info.param.name; });

// Error bits of the status word. An error in the middle of the stream is
// found at the next check (after word 219), ends the stream there and
// leaves PR_DONE low; one that rises with the last word is reported before
// PR_DONE. The failed controller is reset afterwards.
struct STATUS_ERROR_CASE {
    const char* name;
    PrControllerNode::StatusBit bit;
    size_t at_word;
    size_t words_sent;
    std::vector<std::string> messages;
};

void PrintTo(const STATUS_ERROR_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const std::string PR_DONE_TIMEOUT = PR + "Timed out waiting for PR_DONE.";
const std::string CRC_TEXT = PR + "Detected CRC_ERROR goes high during operation";

const STATUS_ERROR_CASE STATUS_ERROR_CASES[] = {
    {"CrcError", PrControllerNode::CRC_ERROR, 100, 220,
     {EXTERNAL_HOST, STARTED_1, PR_DONE_TIMEOUT, CRC_TEXT, FAILED_1}},
    {"PrError", PrControllerNode::PR_ERROR, 100, 220,
     {EXTERNAL_HOST, STARTED_1, PR_DONE_TIMEOUT, PR + "Detected PR_ERROR goes high during operation", FAILED_1}},
    {"IncompatibleBitstream", PrControllerNode::INFO_BITSTREAM_INCOMPATIBLE_REG, 100, 220,
     {EXTERNAL_HOST, STARTED_1, PR_DONE_TIMEOUT, PR + "Detected incompatible PR bitstream during operation",
      FAILED_1}},
    {"CrcErrorWithPrDone", PrControllerNode::CRC_ERROR, 1998, 1999,
     {EXTERNAL_HOST, STARTED_1, CRC_TEXT, FAILED_1}},
};

class StatusError : public PrBench, public ::testing::WithParamInterface<STATUS_ERROR_CASE> {};

TEST_P(StatusError, FailsWithItsMessage)
{
    const STATUS_ERROR_CASE& c = GetParam();
    const Words words = plain_words(1999);
    auto node = add_pr_fpga(bytes_of(words));
    node->inject_error(c.bit, c.at_word);

    EXPECT_FALSE(engage());

    EXPECT_EQ(node->words(), Words(words.begin(), words.begin() + long(c.words_sent)));
    EXPECT_EQ(pr_texts(), c.messages);
    EXPECT_TRUE(posted(ID_OPERATION_FAILED));
    const Instr got = node->instructions();
    ASSERT_GE(got.size(), 4u);
    // End of data, final status, the idle acknowledge and reset, release.
    EXPECT_EQ(Instr(got.end() - 4, got.end()), (Instr{1, 4, 7, 9}));
    EXPECT_EQ(node->state(), PrControllerNode::State::Idle);
    EXPECT_FALSE(node->frozen);
}

INSTANTIATE_TEST_SUITE_P(Bits, StatusError, ::testing::ValuesIn(STATUS_ERROR_CASES),
                         [](const ::testing::TestParamInfo<STATUS_ERROR_CASE>& info) { return info.param.name; });

// Controllers that cannot do the PR.
struct CONTROLLER_FAULT_CASE {
    const char* name;
    uint8_t version;
    Words words;
    void (*setup)(PrControllerNode&);
    size_t words_sent;
    std::vector<std::string> messages;
};

void PrintTo(const CONTROLLER_FAULT_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const CONTROLLER_FAULT_CASE CONTROLLER_FAULT_CASES[] = {
    {"NeverIdleAfterReset", 2, plain_words(100),
     [](PrControllerNode& n) {
         n.frozen = true;
         n.never_idle = true;
     },
     0,
     {EXTERNAL_HOST, STARTED_1,
      PR + "Can't reset the PR IP. This issue occured because the design was corrupted by an incompatible PR "
           "bitstream in the previous PR operation. You must reconfigure the device with a good design.",
      NO_PR_DONE, FAILED_1}},
    {"EnhancedCompressedOnVersion1", 1, enhanced_compressed(100, 1), [](PrControllerNode&) {}, 0,
     {EXTERNAL_HOST, STARTED_1,
      PR + "This bitstream is enhanced compressed, but enhanced decompression isn't enabled in the PR IP.",
      NO_PR_DONE, FAILED_1}},
    // The FIFO is empty before the first word only; the word after the
    // failed wait is still sent.
    {"FifoNeverEmpties", 2, enhanced_compressed(100, 0),
     [](PrControllerNode& n) {
         n.enhanced_decompression = true;
         n.fifo_stuck = true;
     },
     33, {EXTERNAL_HOST, STARTED_1, PR + "Timed out waiting for fifo to be empty.", NO_PR_DONE, FAILED_1}},
};

class ControllerFault : public PrBench, public ::testing::WithParamInterface<CONTROLLER_FAULT_CASE> {};

TEST_P(ControllerFault, FailsWithItsMessage)
{
    const CONTROLLER_FAULT_CASE& c = GetParam();
    auto node = add_pr_fpga(bytes_of(c.words), c.version);
    c.setup(*node);

    EXPECT_FALSE(engage());

    EXPECT_EQ(node->words(), Words(c.words.begin(), c.words.begin() + long(c.words_sent)));
    EXPECT_EQ(pr_texts(), c.messages);
    EXPECT_TRUE(posted(ID_OPERATION_FAILED));
    EXPECT_EQ(node->instructions().back(), 9u) << "released all the same";
}

INSTANTIATE_TEST_SUITE_P(Controllers, ControllerFault, ::testing::ValuesIn(CONTROLLER_FAULT_CASES),
                         [](const ::testing::TestParamInfo<CONTROLLER_FAULT_CASE>& info) {
                             return info.param.name;
                         });

// A controller that never answers the request: the wait gives up after 10 s
// of the bench's time, and nothing is streamed.
TEST_F(PrBench, ControllerThatNeverGetsReadyTimesOut)
{
    auto node = add_pr_fpga(bytes_of(plain_words(100)));
    node->never_ready = true;
    const uint64_t start = gen_clock_now_us();

    EXPECT_FALSE(engage());

    const uint64_t elapsed = gen_clock_now_us() - start;
    EXPECT_GE(elapsed, 10000000u);
    EXPECT_LT(elapsed, 13000000u);
    EXPECT_TRUE(node->words().empty());
    EXPECT_EQ(pr_texts(),
              (std::vector<std::string>{
                  EXTERNAL_HOST, STARTED_1,
                  "Partial Reconfiguration status: Cannot access the Partial Reconfiguration IP in JTAG debug mode.",
                  NO_PR_DONE, FAILED_1}));
    // Never reached, so not reset: end of data, final status, release.
    const Instr got = node->instructions();
    EXPECT_EQ(Instr(got.end() - 3, got.end()), (Instr{6, 7, 9}));
}

// A stop request during a stream lets the running PR finish (a region left
// half written stays frozen); the next device does not start and the run
// ends cancelled.
TEST_F(PrBench, StopDuringTheStreamEndsTheRunBeforeTheNextDevice)
{
    const Words words = plain_words(1000);
    auto first = add_pr_fpga(bytes_of(words));
    auto second = add_pr_fpga(bytes_of(words));
    g_stop_at_percent = 50;

    EXPECT_FALSE(engage());

    EXPECT_EQ(first->words(), words);
    EXPECT_EQ(first->state(), PrControllerNode::State::Idle);
    EXPECT_FALSE(first->frozen);
    EXPECT_TRUE(second->words().empty());
    EXPECT_EQ(second->instructions(), (Instr{7, 9})) << "opened, read and released, never taken";
    EXPECT_EQ(pr_texts(), (std::vector<std::string>{EXTERNAL_HOST, STARTED_1, PR_DONE_SEEN, SUCCEEDED_1,
                                                    EXTERNAL_HOST}));
    EXPECT_TRUE(posted(ID_OPERATION_CANCELLED));
}

// A status read that does not reach the controller is no status: the cable
// lost in the middle of the stream fails the run at the next error check
// instead of streaming on and waiting for a PR_DONE that cannot come.
TEST_F(PrBench, LostCableFailsTheStreamAtTheNextCheck)
{
    const Words words = plain_words(1999);
    auto node = add_pr_fpga(bytes_of(words));
    g_unplug_at_percent = 50;

    EXPECT_FALSE(engage());

    EXPECT_LT(node->words().size(), words.size());
    EXPECT_EQ(pr_texts(), (std::vector<std::string>{EXTERNAL_HOST, STARTED_1, NO_PR_DONE, FAILED_1}));
    EXPECT_TRUE(posted(ID_OPERATION_FAILED));
}

// Devices where init cannot take a controller: the run fails before any
// instruction reaches it.
TEST_F(PrBench, HubWithoutTheControllerIsReported)
{
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 4, 1}, 4, 16));
    // The PR controller's node type from another manufacturer.
    hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{111, 113, 1}, 4, 16));
    add_part("vr1k05", 0).attach(hub);
    set_pr_file(*chain.back(), {1, 2});
    // An FPGA whose design has no hub at all.
    add_part("vr1k10", 0);

    EXPECT_FALSE(engage());
    EXPECT_EQ(pr_texts(),
              (std::vector<std::string>{
                  "Partial Reconfiguration status: Cannot recognize Partial Reconfiguration IP in the device chain."}));
    EXPECT_FALSE(chain[0]->get_pr_ip_flag());
    EXPECT_TRUE(posted(ID_OPERATION_FAILED));

    sink.clear();
    chain[0]->set_pr_file_path(FIO_PATH());
    set_pr_file(*chain[1], {1, 2});
    EXPECT_FALSE(engage());
    EXPECT_EQ(pr_texts(),
              (std::vector<std::string>{
                  "Partial Reconfiguration status: Cannot recognize Partial Reconfiguration IP in the device chain."}));
}

// The hub library counts the devices with an IDCODE; a chain where that
// count differs from the host's elements is not one init can map.
TEST_F(PrBench, HubDeviceCountOtherThanTheChainFailsQuietly)
{
    auto node = add_pr_fpga({1, 2, 3, 4});
    cable->add_device(tapx_sim_part_desc("vr1k10")); // on the cable, not in the host's chain

    EXPECT_FALSE(engage());
    EXPECT_TRUE(pr_texts().empty());
    EXPECT_TRUE(node->instructions().empty());
    EXPECT_TRUE(posted(ID_OPERATION_FAILED));
}

// Another client holds the device when init locks the controller's node:
// init reports the chain in use and fails, and the controller is neither
// driven nor released.
TEST_F(PrBench, RefusedNodeLockFailsInit)
{
    auto node = add_pr_fpga({1, 2, 3, 4});
    connect();
    TAPX_HARDWARE hw;
    ASSERT_EQ(tapx_find_hardware(cable->persistent_id(), &hw, 0), 0u);
    // The hub's opening takes the first lock, the node's lock is the second.
    bench->faults().inject("tapx_lock", TAPX_ERR_DEVICE_IN_USE, 1, 1);

    PGME_PR_ALGORITHM pr(&programmer, shifter.get(), hw.chain, cable->persistent_id());
    EXPECT_FALSE(pr.init(0));
    EXPECT_FALSE(pr.end(0));

    EXPECT_EQ(posted_texts(), std::vector<std::string>{"Device chain in use"});
    EXPECT_TRUE(chain[0]->get_pr_ip_flag()) << "the controller was found";
    EXPECT_TRUE(node->instructions().empty());

    // The device is free again afterwards: a new object takes it.
    sink.clear();
    PGME_PR_ALGORITHM again(&programmer, shifter.get(), hw.chain, cable->persistent_id());
    EXPECT_TRUE(again.init(0));
    EXPECT_TRUE(again.end(0));
    EXPECT_EQ(node->instructions(), (Instr{7, 9}));
}

// What every TAP of a three-device chain lives through while the middle
// FPGA's controller takes a four-word bitstream through its debug hub: the
// hub's discovery, then each controller instruction as a scan of the hub's
// instruction register (USER1: the node's address and the instruction) and
// each status read or data word as a scan of the node's data register
// (USER0: 17 status bits, 16 data bits), an IP instruction that is already
// loaded not sent again, with the clocks of the wait for readiness, of the
// PR_DONE poll and after the data phase. The other two devices hold BYPASS
// and see every scan whole.
TEST_F(PrBench, EveryTapLivesThePrescribedSequence)
{
    add_part("LORIX2", 0);
    auto node = add_pr_fpga(bytes_of(plain_words(4)));
    add_part("TORVIL240", 0);
    const unsigned fpga = 1, others = 2;
    for (unsigned t = 0; t < 3; ++t)
        cable->tap(t).set_recording(true);
    ASSERT_TRUE(engage());
    ASSERT_EQ(node->words(), plain_words(4));

    // The hub: two nodes (addresses 1 and 2) of 4-bit instructions.
    const uint64_t vir_bits = 2 + 4, status_bits = 17, word_bits = 16;
    for (unsigned t = 0; t < 3; ++t) {
        SCOPED_TRACE("tap " + std::to_string(t));
        const sim::DeviceDesc& me = cable->tap(t).desc();
        const uint32_t bypass = (1u << me.ir_length) - 1;
        taptest::TapScript s;
        uint32_t hub_ir = 0;  // what the FPGA holds
        auto tap_ir = [&](const char* role) {
            const uint32_t opcode = cable->tap(fpga).desc().opcode(role);
            if (hub_ir != opcode)
                s.ir(t == fpga ? me.opcode(role) : bypass);
            hub_ir = opcode;
        };
        auto scan = [&](const char* role, uint64_t bits) {
            tap_ir(role);
            s.dr(bits + others);
        };
        uint32_t ip = 0;  // the controller's instruction
        auto ip_instruction = [&](uint32_t v) {
            if (ip != v)
                scan("USER1", vir_bits);
            ip = v;
        };
        auto status = [&] {
            ip_instruction(7);
            scan("USER0", status_bits);
        };
        s.dr_under(me.opcode("IDCODE"), 8192).ir(bypass);
        // The hub API finds the hub: the address register cleared with 64
        // zeros, then the ROM a nibble a scan: the hub's word and the two
        // nodes' words, eight nibbles each.
        scan("USER1", 64);
        for (unsigned nibble = 0; nibble < 3 * 8; ++nibble)
            scan("USER0", 4);
        status();                      // init: the controller's host
        ip_instruction(8);             // JTAG takes the controller
        status();                      // idle: no reset
        ip_instruction(1);
        ip_instruction(3);             // the request, then ready after 5000 clocks
        status();
        s.idle(5000);
        status();
        ip_instruction(5);             // the data phase
        scan("USER0", word_bits);
        scan("USER0", word_bits);
        status();                      // the error check after word 1
        ip_instruction(5);
        scan("USER0", word_bits);
        scan("USER0", word_bits);
        status();                      // PR_DONE, 1000 clocks later
        s.idle(1000);
        status();
        ip_instruction(6);             // end of data, its clocks
        s.idle(1000);
        status();                      // the final status
        ip_instruction(9);             // JTAG releases the controller
        EXPECT_EQ(sim::format_events(cable->tap(t).events()), s.text());
    }
}

} // namespace
