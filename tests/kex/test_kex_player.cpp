// The Kex player on a simulated chain: the instruction set as a table of
// assembled programs, hostile images, and the back end's clocks as the
// simulated cable saw them.
#include "kex_bench.h"

#include "pgm_chain_element.h"
#include "sim_cable.h"
#include "test_files.h"

#include <climits>
#include <cstring>

namespace {

using kextest::KexBench;
using kextest::RUN_RESULT;

class KexPlayer : public KexBench {
protected:
    void SetUp() override
    {
        KexBench::SetUp();
        add_part("vr1k05", 0);
    }
};

struct OPCODE_CASE {
    const char* name;
    const char* program;
    int status;
    int exit_code;
};

// Version 1 programs end with EXIT of the value under test (no translation).
const OPCODE_CASE OPCODE_CASES[] = {
    {"divide", "PUSH 5\nPUSH 3\nDIV\nEXIT", 0, 1},
    {"divide by zero", "PUSH 5\nPUSH 0\nDIV\nEXIT", 8, -99},
    {"remainder by zero", "PUSH 5\nPUSH 0\nMOD\nEXIT", 8, -99},
    {"signed remainder", "PUSH -7\nPUSH 3\nMOD\nEXIT", 0, -1},
    {"min over minus one", "PUSH 0x80000000\nPUSH -1\nDIV\nEXIT", 0, INT_MIN},
    {"min mod minus one", "PUSH 0x80000000\nPUSH -1\nMOD\nEXIT", 0, 0},
    {"add wraps", "PUSH 0x7FFFFFFF\nPUSH 1\nADD\nEXIT", 0, INT_MIN},
    {"subtract wraps", "PUSH 0x80000000\nPUSH 1\nSUB\nEXIT", 0, INT_MAX},
    {"multiply wraps", "PUSH 0x10000\nPUSH 0x10001\nMUL\nEXIT", 0, 0x10000},
    {"abs", "PUSH -5\nABS\nEXIT", 0, 5},
    {"abs of min", "PUSH 0x80000000\nABS\nEXIT", 0, INT_MIN},
    {"shift left by s1 mod 32", "PUSH 1\nPUSH 33\nSHL\nEXIT", 0, 2},
    {"arithmetic shift right", "PUSH -8\nPUSH 1\nSAR\nEXIT", 0, -4},
    {"bitwise", "PUSH 0x0F\nPUSH 0x3C\nAND\nPUSH 0x40\nOR\nPUSH 0xFF\nXOR\nNOT\nEXIT", 0, ~(((0x0F & 0x3C) | 0x40) ^ 0xFF)},
    {"logical not", "PUSH 0\nLNOT\nPUSH 7\nLNOT\nADD\nEXIT", 0, 1},
    {"compares", "PUSH 3\nPUSH 2\nGT\nPUSH 3\nPUSH 2\nLT\nPUSH 4\nPUSH 4\nEQ\nADD\nADD\nEXIT", 0, 2},
    {"swap", "PUSH 1\nPUSH 2\nSWAP\nEXIT", 0, 1},
    {"dup and drop", "PUSH 9\nDUP\nDROP\nEXIT", 0, 9},
    {"push zero", "PUSH 5\nPUSH0\nEXIT", 0, 0},
    {"masked compare equal", "PUSH 32\nPUSH 0x0F\nPUSH 0x1F\nPUSH 0x2F\nCMPMASK\nEXIT", 0, 1},
    {"masked compare differs", "PUSH 32\nPUSH 0xF0\nPUSH 0x1F\nPUSH 0x2F\nCMPMASK\nEXIT", 0, 0},
    {"masked compare of 33 bits", "PUSH 33\nPUSH 1\nPUSH 1\nPUSH 1\nCMPMASK\nEXIT", 11, -99},
    {"call and return", "CALL f\nEXIT\nf: PUSH 7\nSWAP\nRET", 0, 7},
    {"return to zero", "PUSH 0\nRET", 11, -99},
    {"return with empty stack", "RET", 20, -99},
    {"jump past the code", "JMP 100000", 11, -99},
    {"jump if zero", "PUSH 0\nJZ t\nPUSH 1\nEXIT\nt: PUSH 2\nEXIT", 0, 2},
    {"loop", ".scalar i 0\n.scalar sum 0\nPUSH body\nPUSH 4\nPUSH 1\nbody: LOAD sum\nLOAD i\nADD\nSTORE sum\nLOOP i\n"
             "LOAD sum\nEXIT",
     0, 0 + 1 + 2 + 3 + 4},
    {"swap with depth", "PUSH 1\nPUSH 2\nPUSH 3\nSWAPN 2\nEXIT", 0, 1},
    {"pick", "PUSH 1\nPUSH 2\nPICK 1\nEXIT", 0, 1},
    {"swap depth that wraps", "PUSH 1\nSWAPN 0xFFFFFFFF", 11, -99},
    {"pick below the stack", "PUSH 1\nPICK 1", 20, -99},
    {"stack overflow", "l: PUSH 1\nJMP l", 20, -99},
    {"add on an empty stack", "ADD", 20, -99},
    {"exit on an empty stack", "EXIT", 20, -99},
    {"shuffle with 8 entries", "PUSH 1\nPUSH 2\nPUSH 3\nPUSH 4\nPUSH 5\nPUSH 6\nPUSH 7\nPUSH 8\nSHUFFLE9", 20, -99},
    {"opcode not in the set", ".byte 19", 21, -99},
    {"opcode above C0", ".byte C1 00000000 00000000 00000000", 21, -99},
    {"running off the code", "PUSH 1", 4, -99},
    {"32 bits of an array", ".boolrom b 64 0123456789ABCDEF\nPUSH 0\nPUSH 32\nLOADB b\nEXIT", 0, 0x67452301},
    {"33 bits of an array", ".boolrom b 64 0123456789ABCDEF\nPUSH 0\nPUSH 33\nLOADB b\nEXIT", 11, -99},
    {"bits past the array", ".boolrom b 64 0123456789ABCDEF\nPUSH 40\nPUSH 32\nLOADB b\nEXIT", 11, -99},
    {"integer element store and load", ".int a 4\nPUSH 42\nPUSH 3\nSTOREI a\nPUSH 3\nLOADI a\nEXIT", 0, 42},
    {"integer element past the end", ".int a 4\nPUSH 42\nPUSH 4\nSTOREI a", 11, -99},
    {"integer store into a Boolean array", ".bool b 8\nPUSH 1\nPUSH 0\nSTOREI b", 11, -99},
    {"data-section integers", ".introm t 5 6 7\nPUSH 2\nLOADI t\nEXIT", 0, 7},
    {"store into a data-section array", ".boolrom b 8 00\nPUSH 1\nPUSH 0\nPUSH 1\nSTOREB b", 11, -99},
    {"Boolean range store and load", ".bool b 16\nPUSH 0xA5\nPUSH 4\nPUSH 8\nSTOREB b\nPUSH 4\nPUSH 8\nLOADB b\nEXIT", 0,
     0xA5},
    {"store of no bits", ".bool b 16\nPUSH 1\nPUSH 0\nPUSH 0\nSTOREB b", 11, -99},
    {"scalar store into an array", ".bool b 16\nPUSH 1\nSTORE b", 11, -99},
    {"variable outside the table", "LOAD 99", 11, -99},
    {"copy", ".boolrom s 8 A5\n.bool d 8\nPUSH 0\nPUSH 0\nPUSH 8\nCOPYB s d\nPUSH 0\nPUSH 8\nLOADB d\nEXIT", 0, 0xA5},
    {"copy into a data-section array", ".boolrom s 8 A5\nPUSH 0\nPUSH 0\nPUSH 8\nCOPYB s s", 11, -99},
    {"reversed copy", ".boolrom s 8 01\n.bool d 8\nPUSH 0\nPUSH 0\nPUSH 8\nREVB d s\nPUSH 0\nPUSH 8\nLOADB d\nEXIT", 0,
     0x80},
    {"masked array compare, masked difference",
     ".boolrom a 8 0F\n.boolrom b 8 1F\n.boolrom m 8 EF\nPUSH 8\nPUSH 0\nPUSH 0\nPUSH 0\nCMPB a b m\nEXIT", 0, 1},
    {"masked array compare, difference",
     ".boolrom a 8 0F\n.boolrom b 8 1F\n.boolrom m 8 FF\nPUSH 8\nPUSH 0\nPUSH 0\nPUSH 0\nCMPB a b m\nEXIT", 0, 0},
    {"compressed array", ".boolz z 64 00000000000000F0\nPUSH 56\nPUSH 8\nLOADB z\nEXIT", 0, 0xF0},
    {"dynamic size", ".bool d 0\nPUSH 64\nRESIZE d\nPUSH 1\nPUSH 63\nPUSH 1\nSTOREB d\nPUSH 63\nPUSH 1\nLOADB d\nEXIT", 0,
     1},
    {"dynamic size past the run's storage", ".int d 0\nPUSH 0x7FFFFFFF\nRESIZE d", 1, -99},
    {"state outside 0-15", "STATE 16", 11, -99},
    {"stop state outside 0-15", "DRSTOP 99", 11, -99},
    {"wait in a state outside 0-15", "PUSH 0\nPUSH 1\nWAIT 16 IDLE", 11, -99},
    {"value scan of 33 bits", "PUSH 33\nPUSH 0\nDRSCAN_V", 11, -99},
    {"value scan of no bits", "PUSH 0\nPUSH 0\nDRSCAN_V", 11, -99},
    {"preamble of 33 bits from a value", "PUSH 0\nPUSH 33\nDRPRE_V", 11, -99},
    {"export", "PUSH 3\nEXPORT \"KEY\"\nPUSH 0\nEXIT", 0, 0},
    {"string outside the table", "PRINTSTR 100000", 11, -99},
};

class KexOpcodes : public KexPlayer, public ::testing::WithParamInterface<OPCODE_CASE> {};

TEST_P(KexOpcodes, ProgramEndsAsTheInstructionSetSays)
{
    open();
    const OPCODE_CASE& c = GetParam();
    const RUN_RESULT r = run_text(std::string(".version 1\n") + c.program + "\n");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, KexOpcodes, ::testing::ValuesIn(OPCODE_CASES));

// A block of nothing but the longest runs expands to as many bytes as any
// block of its size can: two runs of 129 bytes (four bytes after the length
// word) load whole, and the last of their bits reads back.
TEST_F(KexPlayer, CompressedArrayOfLongestRunsLoads)
{
    open();
    std::string hex(2 * 129, '0');
    for (int i = 0; i < 129; ++i)
        hex += "F0";
    const RUN_RESULT r =
        run_text(".version 1\n.boolz z " + std::to_string(258 * 8) + " " + hex + "\nPUSH 2056\nPUSH 8\nLOADB z\nEXIT\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.exit_code, 0xF0);
}

TEST_F(KexPlayer, ErrorAddressIsTheFailingInstruction)
{
    open();
    const RUN_RESULT r = run_text(".version 1\nPUSH 1\nPUSH 0\nDIV\n");
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.error_address, 10);
}

TEST_F(KexPlayer, PrintPostsTheBufferWithItsPrefix)
{
    open();
    const RUN_RESULT r = run_text(".version 1\nPUSH 65\nPRINTCHR\nPRINTSTR \"hi\"\nPUSH -3\nPRINTINT\nPUSH 0\n"
                                  "PRINTCHR\nPRINT\nPUSH 0\nEXIT\n");
    EXPECT_EQ(r.status, 0);
    const auto texts = posted_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Programming status: Ahi-3\x7F"), texts.end());
}

// --- Version 2 actions and procedures -----------------------------------------

const char* const TWO_PROCEDURES = ".version 2\n"
                                   ".scalar trace 0\n"
                                   ".action RUN first second\n"
                                   ".procedure first\n"
                                   "LOAD trace\nPUSH 1\nOR\nSTORE trace\nRET\n"
                                   ".procedure second optional\n"
                                   "LOAD trace\nPUSH 2\nOR\nSTORE trace\nRET\n"
                                   ".action LAST last\n"
                                   ".procedure last\n"
                                   "PUSH 11\nEXIT\n";

TEST_F(KexPlayer, VersionTwoRunsTheActionsProceduresInTurn)
{
    open();
    const char* enable[] = {"second=1", nullptr};
    RUN_RESULT r = run_text(TWO_PROCEDURES, "run", enable);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.exit_code, 0);
    // EXIT 11 of a version 2 action is the verify failure the driver knows.
    r = run_text(TWO_PROCEDURES, "LAST");
    EXPECT_EQ(r.exit_code, 6);
    r = run_text(TWO_PROCEDURES, "MISSING");
    EXPECT_EQ(r.status, 24);
    EXPECT_STREQ(KEX_STATUS_TEXT(24), "ACTION statement not found");
}

TEST_F(KexPlayer, ActionOfSkippedProceduresRunsNothing)
{
    open();
    // Procedure 0 ends every chain it is not the first of, so the action's
    // procedures come after another one.
    const std::string text = ".version 2\n.procedure other\nPUSH 1\nEXIT\n.action RUN a b\n"
                             ".procedure a optional\nPUSH 3\nEXIT\n.procedure b optional\nPUSH 4\nEXIT\n";
    RUN_RESULT r = run_text(text, "RUN");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.exit_code, -99);
    // Enabling the second runs it; disabling a recommended one skips it.
    const char* enable_b[] = {"b=1", nullptr};
    r = run_text(text, "RUN", enable_b);
    EXPECT_EQ(r.exit_code, 8);
    const std::string recommended = ".version 2\n.action RUN a\n.procedure a recommended\nPUSH 3\nEXIT\n";
    const char* disable[] = {"A=0", nullptr};
    EXPECT_EQ(run_text(recommended, "RUN").exit_code, 3);
    EXPECT_EQ(run_text(recommended, "RUN", disable).exit_code, -99);
}

TEST_F(KexPlayer, VersionOneInitListSetsScalars)
{
    open();
    const char* list[] = {"DO_PROGRAM=1", "do_verify=7", nullptr};
    const RUN_RESULT r = run_text(".version 1\n.scalar DO_PROGRAM 0\n.scalar DO_VERIFY 0\nLOAD DO_PROGRAM\n"
                                  "LOAD DO_VERIFY\nADD\nEXIT\n",
                                  nullptr, list);
    EXPECT_EQ(r.exit_code, 8);
}

// --- Hostile images --------------------------------------------------------------

std::vector<unsigned char> v1_header(size_t size)
{
    std::vector<unsigned char> image(size, 0);
    std::memcpy(image.data(), "KEX", 3);
    return image;
}

void put(std::vector<unsigned char>& image, size_t at, uint32_t value)
{
    PGMIO_BCX_JTAG::bcx_make_dword(image.data() + at, value);
}

struct HOSTILE_CASE {
    const char* name;
    std::vector<unsigned char> (*image)();
    int status;
};

const std::string BASE_V2 = ".version 2\n.action RUN main\n.procedure main\nPUSH 0\nEXIT\n";

std::vector<unsigned char> assembled(const std::string& text)
{
    return kexasm::assemble(text).image;
}

const HOSTILE_CASE HOSTILE_CASES[] = {
    {"52 bytes", [] { return v1_header(52); }, 2},
    {"53 bytes are read", [] { return v1_header(53); }, 4},
    {"version byte 2",
     [] {
         auto i = v1_header(80);
         i[3] = 2;
         return i;
     },
     2},
    {"version 2 header cut short",
     [] {
         auto i = v1_header(60);
         i[3] = 1;
         return i;
     },
     2},
    {"string table past the end",
     [] {
         auto i = assembled(BASE_V2);
         put(i, 12, uint32_t(i.size() + 10));
         return i;
     },
     2},
    {"code end past the image",
     [] {
         auto i = assembled(BASE_V2);
         put(i, 36, uint32_t(i.size() + 1));
         return i;
     },
     2},
    {"symbol table past the end",
     [] {
         auto i = assembled(".version 2\n.scalar x 1\n" + BASE_V2.substr(11));
         put(i, 64, 0x10000000);
         return i;
     },
     2},
    {"action table past the end",
     [] {
         auto i = assembled(BASE_V2);
         put(i, 48, 0x01000000);
         return i;
     },
     2},
    {"symbol name without its end",
     [] {
         auto i = assembled(".version 2\n.scalar x 1\n" + BASE_V2.substr(11));
         const uint32_t strings = PGMIO_BCX_JTAG::bcx_get_dword(i.data() + 12);
         const uint32_t symbols = PGMIO_BCX_JTAG::bcx_get_dword(i.data() + 24);
         // The last byte of the image (EXIT) is not followed by a NUL.
         put(i, symbols + 1, uint32_t(i.size() - 1 - strings));
         return i;
     },
     2},
    {"symbol name outside the image",
     [] {
         auto i = assembled(".version 2\n.scalar x 1\n" + BASE_V2.substr(11));
         const uint32_t symbols = PGMIO_BCX_JTAG::bcx_get_dword(i.data() + 24);
         put(i, symbols + 1, 0x00FFFFFF);
         return i;
     },
     2},
    {"in-place array outside the data section",
     [] { return assembled(".version 2\n.symbol b 12 1000 64\n" + BASE_V2.substr(11)); }, 2},
    {"compressed block of the wrong length",
     [] {
         auto i = assembled(".version 2\n.boolz z 64 0011223344556677\n" + BASE_V2.substr(11));
         const uint32_t data = PGMIO_BCX_JTAG::bcx_get_dword(i.data() + 28);
         put(i, data, 9);
         return i;
     },
     2},
    {"compressed block longer than its tokens can expand to",
     [] {
         auto i = assembled(".version 2\n.boolz z 64 0011223344556677\n" + BASE_V2.substr(11));
         const uint32_t data = PGMIO_BCX_JTAG::bcx_get_dword(i.data() + 28);
         put(i, data, 200u << 20);
         return i;
     },
     2},
    {"compressed block of 4 GiB",
     [] {
         auto i = assembled(".version 2\n.boolz z 64 0011223344556677\n" + BASE_V2.substr(11));
         const uint32_t data = PGMIO_BCX_JTAG::bcx_get_dword(i.data() + 28);
         put(i, data, 0xFFFFFFFF);
         return i;
     },
     1},
    {"huge writable array", [] { return assembled(".version 2\n.int big 0xFFFFFFFF\n" + BASE_V2.substr(11)); }, 1},
    {"cyclic procedures",
     [] {
         return assembled(".version 2\n.rawproc c 0 0 0\n.rawproc a 2 1 0\n.rawproc b 2 1 0\n.byte 2F 25\n"
                          ".action RUN a\n");
     },
     11},
    {"first procedure outside the table",
     [] {
         auto i = assembled(BASE_V2);
         const uint32_t actions = PGMIO_BCX_JTAG::bcx_get_dword(i.data() + 4);
         put(i, actions + 8, 7);
         return i;
     },
     11},
    {"procedure address past the code",
     [] { return assembled(".version 2\n.rawproc p 0 0 5000\n.byte 2F 25\n.action RUN p\n"); }, 11},
};

class KexHostile : public KexPlayer, public ::testing::WithParamInterface<HOSTILE_CASE> {};

TEST_P(KexHostile, ImageIsRefusedBeforeItRuns)
{
    open();
    const HOSTILE_CASE& c = GetParam();
    const RUN_RESULT r = run_image(c.image(), "RUN");
    EXPECT_EQ(r.status, c.status) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, KexHostile, ::testing::ValuesIn(HOSTILE_CASES));

// --- Back end ---------------------------------------------------------------------

std::string bits_of(const unsigned char* bytes, uint64_t first, uint64_t count)
{
    std::string s;
    for (uint64_t i = first; i < first + count; ++i)
        s += ((bytes[i / 8] >> (i % 8)) & 1) ? '1' : '0';
    return s;
}

TEST_F(KexPlayer, StateWalksFollowTheRouteTable)
{
    open();
    ASSERT_EQ(player->bcx_init_jtag(), 0);
    // Five wait clocks in IDLE, TMS 0 and TDI 1.
    ASSERT_EQ(player->state(BCX_IDLE, 5), 0);
    EXPECT_EQ(player->get_buffered_clocks(), 5u);
    EXPECT_EQ(bits_of(player->get_tms_buffer(), 0, 5), "00000");
    EXPECT_EQ(bits_of(player->get_tdi_buffer(), 0, 5), "11111");
    // IRSHIFT takes no wait clocks: only the route's four.
    ASSERT_EQ(player->state(BCX_IRSHIFT, 5), 0);
    EXPECT_EQ(bits_of(player->get_tms_buffer(), 5, 4), "1100");
    ASSERT_EQ(player->state(BCX_DREXIT2, 0), 0);
    const uint64_t at = player->get_buffered_clocks();
    // From DREXIT2 the table goes round through DRUPDATE and DRSELECT.
    ASSERT_EQ(player->state(BCX_DRSHIFT, 0), 0);
    EXPECT_EQ(player->get_buffered_clocks() - at, 4u);
    EXPECT_EQ(bits_of(player->get_tms_buffer(), at, 4), "1100");
    EXPECT_EQ(player->get_state(), unsigned(BCX_DRSHIFT));
    EXPECT_EQ(player->state(16, 0), 11);
}

TEST_F(KexPlayer, CaptureSendsBufferedClocksFirst)
{
    open();
    cable->set_trace(true);
    // 40 clocks of movement and waiting, then a 32-bit capture.
    const RUN_RESULT r = run_text(".version 1\nPUSH 0\nPUSH 0\nPUSH 0\nPUSH 40\nWAIT IDLE IDLE\nPUSH 32\nPUSH 0\n"
                                  "DRCAP_V\nEXIT\n");
    EXPECT_EQ(r.status, 0);
    std::vector<uint64_t> sequences;
    for (const sim::TraceEntry& t : cable->trace())
        if (t.op == sim::TraceOp::ClockBits)
            sequences.push_back(t.count);
    // The 40 clocks with the route to DRSHIFT (3), then the scan alone, whose
    // TDO is waited for; the route back to IDLE (2) goes at the end.
    ASSERT_EQ(sequences.size(), 3u);
    EXPECT_EQ(sequences[0], 40u + 3u);
    EXPECT_EQ(sequences[1], 32u);
    EXPECT_EQ(sequences[2], 2u);
    // The captured value is vr1k05's IDCODE, its own bits least
    // significant first.
    EXPECT_EQ(uint32_t(r.exit_code), 0x020110DDu);
}

// An instruction scan longer than the chain's instruction registers leaves
// in them its last bits: after BYPASS, 32 bits whose last ten are USERCODE
// (0x007) select the USERCODE register, whose capture is the device's.
TEST_F(KexPlayer, LongInstructionScanLeavesItsLastBits)
{
    open();
    const RUN_RESULT r = run_text(".version 1\nPUSH 10\nPUSH 0x3FF\nIRSCAN_V\nPUSH 32\nPUSH 0x01FFFFFF\nIRSCAN_V\n"
                                  "PUSH 32\nPUSH 0\nDRCAP_V\nEXIT\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(uint32_t(r.exit_code), uint32_t(cable->tap(0).desc().usercode));
    EXPECT_NE(uint32_t(r.exit_code), 0x020110DDu);
}

// Long waits leave as sequences of their own (or idle counts), each clock
// still one TCK in the wait's state: a wait of n clocks adds exactly n TCK
// to the same program waiting only microseconds, and the TAP ends in the
// wait's state. Rows past the threshold cut the clocks into several pieces
// and a remainder; the row below it stays in the buffers.
struct LONG_WAIT_CASE {
    const char* state;
    uint64_t clocks;
    bool idle; // the clocks are Run-Test/Idle clocks
    sim::TapState end;
};

const LONG_WAIT_CASE LONG_WAIT_CASES[] = {
    {"RESET", 600000, false, sim::TapState::TestLogicReset},
    {"IDLE", (uint64_t(1) << 30) + 8, true, sim::TapState::RunTestIdle},
    {"IDLE", 65535, true, sim::TapState::RunTestIdle},
    {"DRPAUSE", 3 * 512 * 1024 + 5, false, sim::TapState::PauseDR},
    {"IRPAUSE", 65536, false, sim::TapState::PauseIR},
};

class KexLongWaits : public KexPlayer, public ::testing::WithParamInterface<LONG_WAIT_CASE> {};

TEST_P(KexLongWaits, EveryClockIsOneTckInTheWaitsState)
{
    const LONG_WAIT_CASE& c = GetParam();
    open();
    auto program = [&](uint64_t clocks) {
        return ".version 1\nPUSH 100\nPUSH " + std::to_string(clocks) + "\nWAIT " + c.state + " " + c.state +
               "\nPUSH 0\nEXIT\n";
    };
    // Each run starts from Test-Logic-Reset, so that the player's reset
    // clocks are the same in both.
    cable->test_logic_reset();
    cable->reset_stats();
    ASSERT_EQ(run_text(program(0)).status, 0);
    const sim::CableStats without = cable->stats();
    cable->test_logic_reset();
    cable->reset_stats();
    cable->tap(0).set_recording(true);
    ASSERT_EQ(run_text(program(c.clocks)).status, 0);
    const sim::CableStats& with = cable->stats();
    EXPECT_EQ(with.tck, without.tck + c.clocks);
    EXPECT_EQ(with.rti_clocks, without.rti_clocks + (c.idle ? c.clocks : 0));
    EXPECT_EQ(with.wait_us, 100u);
    EXPECT_EQ(cable->state(), c.end);
    // The device lived through the idle clocks as one stretch after the
    // player's 16 at the start.
    if (c.idle) {
        const std::string events = sim::format_events(cable->tap(0).events());
        EXPECT_NE(events.find("IDLE " + std::to_string(16 + c.clocks)), std::string::npos) << events;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KexLongWaits, ::testing::ValuesIn(LONG_WAIT_CASES));

// The kept fuzz input of a wait of 2^30 + 8 clocks in Test-Logic-Reset:
// its action plays every clock (the reset, the 16 idle clocks, the walk of
// three to Test-Logic-Reset, then the wait's) and its 100 us.
TEST_F(KexPlayer, KeptLongResetWaitPlaysEveryClock)
{
    open();
    const std::vector<unsigned char> image = test_read_file(std::string(PGM_KEX_FIXTURE_DIR) + "/long_reset_wait.kbc");
    cable->reset_stats();
    const RUN_RESULT r = run_image(image, "PROGRAM");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cable->stats().tck, 6u + 16u + 3u + 1073741832u);
    EXPECT_EQ(cable->stats().wait_us, 100u);
    EXPECT_EQ(cable->state(), sim::TapState::TestLogicReset);
}

// A long wait in a Pause state needs neither TMS nor TDI bits, so it
// reaches the cable as one sequence of all its clocks, and one in
// Test-Logic-Reset as pieces that all hold TMS at 1: the TAP never leaves
// either state.
TEST_F(KexPlayer, LongHoldsReachTheCableAsFewSequences)
{
    open();
    struct HOLD {
        const char* state;
        uint64_t clocks;
        size_t sequences; // of the wait's clocks
        sim::TapState end;
    };
    for (const HOLD& h : {HOLD{"DRPAUSE", (uint64_t(1) << 30) + 3, 1, sim::TapState::PauseDR},
                          HOLD{"RESET", 2 * 4096 * 1024 + 100, 3, sim::TapState::TestLogicReset}}) {
        SCOPED_TRACE(h.state);
        cable->set_trace(true);
        cable->clear_trace();
        cable->reset_stats();
        const RUN_RESULT r = run_text(std::string(".version 1\nPUSH 0\nPUSH ") + std::to_string(h.clocks) + "\nWAIT " +
                                      h.state + " " + h.state + "\nPUSH 0\nEXIT\n");
        ASSERT_EQ(r.status, 0);
        size_t sequences = 0;
        uint64_t clocks = 0;
        for (const sim::TraceEntry& t : cable->trace())
            if (t.op == sim::TraceOp::ClockBits && t.count > 16) {
                ++sequences;
                clocks += t.count;
            }
        EXPECT_EQ(sequences, h.sequences);
        EXPECT_EQ(clocks, h.clocks);
        EXPECT_EQ(cable->state(), h.end);
    }
}

// The reset and idle clocks that open every run reach the chain by its end,
// even when the program sends nothing else.
TEST_F(KexPlayer, RunThatSendsNothingElseStillPlaysItsOpeningReset)
{
    open();
    cable->reset_stats();
    EXPECT_EQ(run_text(".version 1\nPUSH 7\nEXIT\n").exit_code, 7);
    // The reset's 6 TCK and the 16 idle clocks.
    EXPECT_EQ(cable->stats().tck, 6u + 16u);
    EXPECT_EQ(cable->state(), sim::TapState::RunTestIdle);
    // A cable gone before the run ends fails it: its clocks never arrived.
    cable->set_present(false);
    EXPECT_EQ(run_text(".version 1\nPUSH 7\nEXIT\n").status, 25);
}

TEST_F(KexPlayer, PaddedScansReachTheMiddleOfThreeDevices)
{
    add_part("vr2k15", 0);
    add_part("vr1k10", 0);
    open();
    // Device 1 (vr2k15) sits between device 2 (nearer TDO) and device 0.
    // Its IDCODE: IR padding of 10 BYPASS ones each side, DR one bit each.
    const RUN_RESULT r = run_text(".version 1\nPUSH 10\nIRPRE1\nPUSH 10\nIRPOST1\nPUSH 1\nDRPRE1\nPUSH 1\nDRPOST1\n"
                                  "PUSH 10\nPUSH 0x006\nIRSCAN_V\nPUSH 32\nPUSH 0\nDRCAP_V\nEXIT\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(uint32_t(r.exit_code), 0x020210DDu);
}

// A padding of ones is charged to the run's storage when it is set, though
// its bits are written only for a scan: two of 2^30 bits each exceed the
// 256 MiB a run may hold, one does not, and a shorter one set after a long
// one still pads the scan with ones.
TEST_F(KexPlayer, PaddingsOfOnesAreChargedWhenSet)
{
    open();
    EXPECT_EQ(run_text(".version 1\nPUSH 1073741824\nIRPRE1\nPUSH 0\nEXIT\n").status, 0);
    EXPECT_EQ(run_text(".version 1\nPUSH 1073741824\nIRPRE1\nPUSH 1073741824\nDRPOST1\nPUSH 0\nEXIT\n").status, 1);
    const RUN_RESULT r = run_text(".version 1\nPUSH 1073741824\nIRPRE1\nPUSH 10\nIRPRE1\n"
                                  "PUSH 10\nPUSH 0x006\nIRSCAN_V\nPUSH 1\nDRPOST1\nPUSH 32\nPUSH 0\nDRCAP_V\nEXIT\n");
    EXPECT_EQ(r.status, 0);
    // vr1k05 (device 0, next to TDI) reads its IDCODE behind vr2k15's
    // BYPASS bit.
    EXPECT_EQ(uint32_t(r.exit_code), 0x020110DDu);
}

// The client keeps a copy of every bit queued with it, so a scan that is
// not captured goes out each 2^26 clocks rather than piling up until the
// run's end: a cable that loses its packets once the first scan has begun
// stops the run at that scan.
TEST_F(KexPlayer, LongScansGoOutBeforeTheirCopiesPileUp)
{
    open();
    cable->reset_stats();
    cable->lose_packets_after_bits(1000);
    const uint64_t LONG = (uint64_t(1) << 26) + 1000;
    const RUN_RESULT r = run_text(".version 1\nPUSH " + std::to_string(LONG) +
                                  "\nIRPRE1\nPUSH 10\nPUSH 6\nIRSCAN_V\nPUSH 10\nPUSH 6\nIRSCAN_V\nPUSH 0\nEXIT\n");
    cable->lose_packets_after_bits(UINT64_MAX);
    EXPECT_EQ(r.status, 25);
    EXPECT_EQ(cable->stats().ir_scans, 1u) << "the run ends with the scan whose packet was lost";
}

TEST_F(KexPlayer, FlushFailureOfTheLastClocksFailsTheRun)
{
    open();
    // The cable goes away while the last clocks are still buffered.
    const std::vector<unsigned char> image = assemble(".version 1\nPUSH 0\nPUSH 0\nPUSH 0\nPUSH 40\n"
                                                      "WAIT IDLE IDLE\nPUSH 0\nEXIT\n");
    cable->set_present(false);
    const RUN_RESULT r = run_image(image);
    EXPECT_EQ(r.status, 25);
}

} // namespace

namespace {

TEST_F(KexPlayer, ExportOfSetNcsDrivesTheCablePin)
{
    open();
    EXPECT_EQ(run_text(".version 1\nPUSH 1\nEXPORT \"set_ncs\"\nPUSH 0\nEXIT\n").status, 0);
    EXPECT_EQ(cable->pins() & 8u, 8u);
    EXPECT_EQ(run_text(".version 1\nPUSH 0\nEXPORT \"SET_NCS\"\nPUSH 0\nEXIT\n").status, 0);
    EXPECT_EQ(cable->pins() & 8u, 0u);
}

} // namespace

namespace {

struct EXPORTED {
    std::string key;
    std::vector<int> bits;
    PGM_CHAIN_ELEMENT* element;
};
std::vector<EXPORTED> g_exported;

void take_export(const char* key, const unsigned char* data, int start, int count, PGM_CHAIN_ELEMENT* element)
{
    EXPORTED e{key, {}, element};
    for (int i = start; i < start + count; ++i)
        e.bits.push_back((data[i / 8] >> (i % 8)) & 1);
    g_exported.push_back(e);
}

TEST_F(KexPlayer, ArrayExportReachesTheCallbackWithTheElement)
{
    open();
    g_exported.clear();
    player->set_export_array_callback(take_export);
    // Variable 0 is the Boolean array; start 1, 4 bits.
    const std::vector<unsigned char> image =
        assemble(".version 1\n.boolrom b 8 A5\n.int n 1\nPUSH 4\nPUSH 1\nPUSH 0\nEXPORTA \"DATA\"\n"
                 "PUSH 4\nPUSH 1\nPUSH 1\nEXPORTA \"DATA\"\n");
    const RUN_RESULT r = run_image(image, nullptr, nullptr, chain.front());
    // The second export names the integer array: a bounds error.
    EXPECT_EQ(r.status, 11);
    ASSERT_EQ(g_exported.size(), 1u);
    EXPECT_EQ(g_exported[0].key, "DATA");
    EXPECT_EQ(g_exported[0].bits, (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(g_exported[0].element, chain.front());
}

} // namespace
