// The pass sequence of engage in the in-socket and JTAG modes: which pass a
// chain reaches, in which mode and with which INI switches. The device steps
// of the algorithms are not in this build, so the first step a run reaches
// reports its internal error and fails the run; a chain that no pass wants
// reaches none.
#include "engine_bench.h"

#include "pgm_device_index.h"
#include "pgme_msgs.h"
#include "sim_hub.h"
#include "sim_sfl_node.h"
#include "spi_parts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using enginetest::EngineBench;

constexpr unsigned ID_OPERATION_SUCCEEDED = 209011;
constexpr unsigned ID_OPERATION_FAILED = 209012;
constexpr unsigned ID_DEVICE_IS_NOT_SUPP = 24306;
constexpr unsigned ID_PRAVONII_EOL = 24415;

const PGM_DEVICE* part(const char* name)
{
    return PGM_DEVICE_INDEX::lookup_device(name, nullptr);
}

// Element set-ups beyond a part and an operation mask.
void no_setup(PGM_CHAIN_ELEMENT&) {}

void with_file(PGM_CHAIN_ELEMENT& e, const char* path)
{
    e.set_file_path(FIO_PATH(path));
}

// An FPGA whose design holds a loader bridge with the flash `flash` behind it;
// the flash page asks for programming.
void loader_flash(PGM_CHAIN_ELEMENT& e, const char* flash)
{
    e.add_sec_device(part(flash));
    e.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", PGM_OP_PROGRAM, 0, true);
}

void serial_flash_loader(PGM_CHAIN_ELEMENT& e)
{
    e.set_sfl(true);
    e.add_sec_device(part("LORIXS128"));
    e.add_child(PGM_POF_BLOCK_PARTITION, "flash.jic", PGM_OP_PROGRAM);
}

void quad_spi_loader(PGM_CHAIN_ELEMENT& e)
{
    e.set_qpfl_request_flag(true);
    loader_flash(e, "QSPI_256Mb");
}

void nand_loader(PGM_CHAIN_ELEMENT& e)
{
    e.set_npfl_flag(true);
    loader_flash(e, "NAND_1Gb");
}

void parallel_loader(PGM_CHAIN_ELEMENT& e)
{
    e.set_pfl(true);
    loader_flash(e, "CFI_1Gb");
}

void pr_file(PGM_CHAIN_ELEMENT& e)
{
    e.set_pr_file_path(FIO_PATH("region.rbf"));
    e.set_pr_operation_mask(PGM_OP_PROGRAM);
}

void pravon2(PGM_CHAIN_ELEMENT& e)
{
    e.set_pravon2_flash_flag(true);
}

struct ELEMENT_SPEC {
    const char* part;
    unsigned mask;
    void (*setup)(PGM_CHAIN_ELEMENT&);
};

struct PASS_CASE {
    const char* name;
    PGM_PROGRAMMING_MODE mode;
    std::vector<ELEMENT_SPEC> elements;
    bool revert_kedra;
    // The steps the run reached, in order.
    std::vector<std::string> reached;
    unsigned outcome;
};

void PrintTo(const PASS_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const PASS_CASE PASS_CASES[] = {
    {"NothingToDo", PGM_MODE_JTAG, {{"vr1k05", 0, no_setup}, {"LORIX2", 0, no_setup}}, false, {},
     ID_DEVICE_IS_NOT_SUPP},
    // The SRAM pass is built: an FPGA without a bitstream fails it without
    // an internal error (tests/sram/ covers the pass itself).
    {"Sram", PGM_MODE_JTAG, {{"vr1k05", PGM_OP_PROGRAM, no_setup}}, false, {}, ID_OPERATION_FAILED},
    // The chain's Kex file is written and played; programming alone reads
    // nothing back (tests/adapter/ covers the cells).
    {"DravoOnChain", PGM_MODE_JTAG, {{"DRAVO22", PGM_OP_PROGRAM, no_setup}}, false, {}, ID_OPERATION_SUCCEEDED},
    // A cable without a programming adapter cannot read the adapter id:
    // init fails with the JTAG server's message, and end runs.
    {"DravoInSocketEndsAfterInit", PGM_MODE_IN_SOCKET, {{"DRAVO22", PGM_OP_PROGRAM, no_setup}}, false, {},
     ID_OPERATION_FAILED},
    // A TAP without the word lines behind it fails the silicon-id check.
    {"Zenti", PGM_MODE_JTAG, {{"ZENTI64", PGM_OP_PROGRAM, no_setup}}, false, {}, ID_OPERATION_FAILED},
    // A TAP without the flash behind it fails the silicon-id check.
    {"Torvil", PGM_MODE_JTAG, {{"TORVIL240", PGM_OP_PROGRAM, no_setup}}, false, {}, ID_OPERATION_FAILED},
    // The LORIX2 pass is built: a TAP without the array behind it fails its
    // silicon-id check (tests/cpld/ covers the pass itself).
    {"Lorix2", PGM_MODE_JTAG, {{"LORIX2", PGM_OP_PROGRAM, no_setup}}, false, {}, ID_OPERATION_FAILED},
    // The LORIX1 pass is built: without an adapter on the cable its socket
    // is never prepared (tests/adapter/ covers the pass itself).
    {"Lorix1ProbesFirst", PGM_MODE_IN_SOCKET, {{"LORIX1", PGM_OP_PROGRAM, no_setup}}, false, {},
     ID_OPERATION_FAILED},
    // The BRELL-KEDRA pass is built: a TAP without the array behind it fails
    // its identification.
    {"KedraByBrellKedra", PGM_MODE_JTAG, {{"KEDRA1", PGM_OP_PROGRAM, no_setup}}, false, {}, ID_OPERATION_FAILED},
    // The plain KEDRA pass is built: a TAP without the array behind it fails
    // its checks (tests/cpld/ covers the pass itself).
    {"KedraReverted", PGM_MODE_JTAG, {{"KEDRA1", PGM_OP_PROGRAM, no_setup}}, true, {}, ID_OPERATION_FAILED},
    // The serial-flash pass is built: without a flash to answer, its id read
    // fails (tests/asc/ covers the pass itself).
    {"SerialFlashInSocket", PGM_MODE_IN_SOCKET, {{"LORIXS16", PGM_OP_PROGRAM, no_setup}}, false, {},
     ID_OPERATION_FAILED},
    // A TAP without the flash behind it fails the flash-id check.
    {"Talvi", PGM_MODE_JTAG,
     {{"TALVI10", PGM_OP_PROGRAM, [](PGM_CHAIN_ELEMENT& e) { with_file(e, "talvi.pof"); }}}, false, {},
     ID_OPERATION_FAILED},
    // The bench's FPGA runs no design with a serial-flash loader.
    {"SerialFlashLoader", PGM_MODE_JTAG, {{"vr1k05", 0, serial_flash_loader}}, false, {}, ID_OPERATION_FAILED},
    // The quad-SPI loader's own steps run: without a loader on the device
    // its init fails with a message, not an internal error.
    {"QuadSpiLoader", PGM_MODE_JTAG, {{"vr1k05", 0, quad_spi_loader}}, false, {}, ID_OPERATION_FAILED},
    // The NAND loader's own steps run: without a loader on the device its
    // init fails, not with an internal error.
    {"NandLoader", PGM_MODE_JTAG, {{"vr1k05", 0, nand_loader}}, false, {}, ID_OPERATION_FAILED},
    // Each NAND device runs on its own object.
    {"TwoNandLoaders", PGM_MODE_JTAG, {{"vr1k05", 0, nand_loader}, {"vr1k10", 0, nand_loader}}, false, {},
     ID_OPERATION_FAILED},
    // The parallel loader's own steps run: without a loader on the device
    // its init fails with a message, not an internal error.
    {"ParallelLoader", PGM_MODE_JTAG, {{"vr1k05", 0, parallel_loader}}, false, {}, ID_OPERATION_FAILED},
    // The bench's FPGA runs no design with a PR controller.
    {"PartialReconfiguration", PGM_MODE_JTAG, {{"vr1k05", 0, pr_file}}, false, {}, ID_OPERATION_FAILED},
    // The key pass runs program and end; a key file that was never read
    // holds no key, which fails the run with a message, not an internal error.
    {"KeyProgrammingHasNoInit", PGM_MODE_JTAG,
     {{"vr1k05", PGM_OP_PROGRAM, [](PGM_CHAIN_ELEMENT& e) { with_file(e, "design.ekp"); }}}, false, {},
     ID_OPERATION_FAILED},
    // The socket skips the flash, loader and partial-reconfiguration passes.
    {"SocketSkipsPartialReconfiguration", PGM_MODE_IN_SOCKET, {{"LORIX2", 0, pr_file}}, false, {},
     ID_DEVICE_IS_NOT_SUPP},
    // An earlier failure keeps the later passes from running.
    {"FirstFailureEndsTheSequence", PGM_MODE_JTAG,
     {{"LORIX2", PGM_OP_PROGRAM, no_setup}, {"vr1k05", 0, nand_loader}}, false, {}, ID_OPERATION_FAILED},
};

class PassSequence : public EngineBench, public ::testing::WithParamInterface<PASS_CASE> {
protected:
    void build(const std::vector<ELEMENT_SPEC>& specs)
    {
        for (const ELEMENT_SPEC& spec : specs) {
            // Parts without a TAP (serial flash) are not on the bench.
            if (part(spec.part)->get_jtag_info()->get_ir_length() != 0)
                add_part(spec.part, spec.mask);
            else
                add_element(spec.part, spec.mask);
            spec.setup(*chain.back());
        }
    }

    bool run(PGM_PROGRAMMING_MODE mode)
    {
        connect();
        unsigned result = 0;
        return programmer.engage(mode, &chain, false, &result);
    }


    bool posted(unsigned id) const
    {
        for (const MSG_RECORD& r : sink.records())
            if (r.id == id)
                return true;
        return false;
    }

    // The outcome of the run: the last error or information message that is
    // one of the three outcomes.
    unsigned outcome() const
    {
        unsigned last = 0;
        for (const MSG_RECORD& r : sink.records())
            if (r.id == ID_OPERATION_SUCCEEDED || r.id == ID_OPERATION_FAILED || r.id == ID_DEVICE_IS_NOT_SUPP)
                last = r.id;
        return last;
    }
};

TEST_P(PassSequence, ReachesThePassOfItsChain)
{
    const PASS_CASE& c = GetParam();
    if (c.revert_kedra)
        cfg_set_value("PGME_REVERT_KEDRA_ALGO", "on");
    build(c.elements);
    const bool ok = run(c.mode);

    EXPECT_EQ(internal_errors(), c.reached);
    EXPECT_EQ(outcome(), c.outcome);
    EXPECT_EQ(ok, c.outcome == ID_OPERATION_SUCCEEDED);
}

INSTANTIATE_TEST_SUITE_P(Chains, PassSequence, ::testing::ValuesIn(PASS_CASES),
                         [](const ::testing::TestParamInfo<PASS_CASE>& info) { return info.param.name; });

class PassSequenceRun : public PassSequence {};

// A lone secure request on an element with a file becomes verify and secure
// whatever the device; the host's element keeps the new mask. An element
// without a file keeps its mask.
TEST_F(PassSequenceRun, ZentiPassWidensLoneSecureRequests)
{
    build({{"TORVIL240", PGM_OP_SECURE, [](PGM_CHAIN_ELEMENT& e) { with_file(e, "cpld.pof"); }},
           {"TORVIL570", PGM_OP_SECURE, no_setup},
           {"ZENTI64", PGM_OP_SECURE, [](PGM_CHAIN_ELEMENT& e) { with_file(e, "eeprom.pof"); }}});
    EXPECT_FALSE(run(PGM_MODE_JTAG));

    EXPECT_EQ(chain[0]->get_operation_mask(), PGM_OP_VERIFY | PGM_OP_SECURE);
    EXPECT_EQ(chain[1]->get_operation_mask(), unsigned(PGM_OP_SECURE));
    EXPECT_EQ(chain[2]->get_operation_mask(), PGM_OP_VERIFY | PGM_OP_SECURE);
    EXPECT_TRUE(internal_errors().empty());
}

// The retired Pravon II flash step fails a JTAG run with its end-of-life
// message, also when nothing else on the chain has work; the socket never
// reaches it.
TEST_F(PassSequenceRun, PravonTwoFlashFailsJtagRunsOnly)
{
    build({{"ZENTI64", 0, pravon2}});
    EXPECT_FALSE(run(PGM_MODE_IN_SOCKET));
    EXPECT_FALSE(posted(ID_PRAVONII_EOL));

    sink.clear();
    EXPECT_FALSE(run(PGM_MODE_JTAG));
    EXPECT_TRUE(posted(ID_PRAVONII_EOL));
    EXPECT_TRUE(internal_errors().empty());
}

// Each timed loader run posts its initialization, release and overall times
// and a line for every step its device asks for, also for steps that did not
// run after a failed init. A programming request also asks for the erase
// before it.
TEST_F(PassSequenceRun, NandRunPostsItsTimingLines)
{
    cfg_set_value("pgm_debug_level", "2");
    build({{"vr1k05", 0, nand_loader}});
    EXPECT_FALSE(run(PGM_MODE_JTAG));

    std::vector<std::string> timing;
    for (const MSG_RECORD& r : sink.records())
        if (r.kind == MSG_RECORD::DEBUG && r.text.rfind("NPFL ", 0) == 0)
            timing.push_back(r.text);
    ASSERT_EQ(timing.size(), 5u);
    const char* const prefixes[] = {"NPFL initialization time    : ", "NPFL flash erasure time     : ",
                                    "NPFL flash programming time : ", "NPFL release time           : ",
                                    "NPFL overall operation time : "};
    for (size_t i = 0; i < timing.size(); ++i)
        EXPECT_EQ(timing[i].rfind(prefixes[i], 0), 0u) << timing[i];
    EXPECT_EQ(timing[3], "NPFL release time           : 0.000 sec");
}

// User-INI value 97 with bit 0x400 turns the serial-flash pass into the
// flash detection: no flash operation runs, and the detected flash goes into
// bits 11 to 13 of the value, which is written back to the user-INI file.
class SerialFlashDetect : public PassSequence {
protected:
    void SetUp() override
    {
        PassSequence::SetUp();
        char name[] = "/tmp/pgm_user_ini_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        setenv("PGM_USER_INI", path.c_str(), 1);
        cfg_reset();
    }

    void TearDown() override
    {
        PassSequence::TearDown();
        unsetenv("PGM_USER_INI");
        std::remove(path.c_str());
        cfg_reset();
    }

    void write_user_ini(const std::string& text)
    {
        std::ofstream(path) << text;
        cfg_reset();
    }

    int user_value_after_reload()
    {
        cfg_reset();
        return cfg_get_user_ini_int_value(97, -1);
    }

    std::string path;
};

// The bench's FPGA has no serial-flash loader: a detection that reads no
// flash fails the run, and the stored value and file stay whole.
TEST_F(SerialFlashDetect, DetectionThatReadsNoFlashFailsAndWritesNothing)
{
    const std::string before = "97 = 0x3C00\n";
    write_user_ini(before);
    build({{"vr1k05", 0, serial_flash_loader}});
    EXPECT_FALSE(run(PGM_MODE_JTAG));

    EXPECT_TRUE(internal_errors().empty());
    EXPECT_TRUE(std::find(posted_texts().begin(), posted_texts().end(),
                          "Cannot recognize the flash device attached to device 1. The flash device is not "
                          "supported by the Tavio Borvanix software.") != posted_texts().end())
        << ::testing::PrintToString(posted_texts());
    std::ifstream file(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), before);
    EXPECT_EQ(user_value_after_reload(), 0x3C00);
}

// A loader with one flash of the flash table on the bench's FPGA: a flash
// the detection knows goes into bits 11 to 13 of value 97 (the other bits
// kept) and the file is written; one it does not know is an internal error
// that fails the run and leaves the value and the file as they were.
TEST_F(SerialFlashDetect, WritesTheIndexOfAKnownFlashOnly)
{
    const struct {
        const char* flash;
        unsigned before, after;
        bool known;
    } cases[] = {
        {"LORIXQ256", 0x400, 0x1C00, true},
        {"LORIXQ1024", 0x3C01, 0x2C01, true},
        {"LORIXS64", 0x400, 0x400, false},
        {"KESTREL128Q", 0x1C00, 0x1C00, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flash);
        fresh_cable(6000000);
        char before[32];
        std::snprintf(before, sizeof before, "97 = 0x%X\n", c.before);
        write_user_ini(before);
        auto node = std::make_shared<sim::SflLoaderNode>(1);
        node->add_flash(std::make_shared<sim::SpiFlash>(sfltest::spi_part(c.flash)));
        auto hub = std::make_shared<sim::DebugHub>();
        hub->add_node(node);
        add_part("vr1k05", 0).attach(hub);
        serial_flash_loader(*chain.back());
        EXPECT_EQ(run(PGM_MODE_JTAG), c.known) << ::testing::PrintToString(posted_texts());
        EXPECT_EQ(internal_errors(),
                  c.known ? std::vector<std::string>{}
                          : std::vector<std::string>{"Unsupported LORIXS/LORIXQ device for Glimmerbug"});
        EXPECT_EQ(user_value_after_reload(), int(c.after));
        if (!c.known) {
            std::ifstream file(path);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), before);
        }
    }
}

TEST_F(SerialFlashDetect, OtherValuesProgramTheFlash)
{
    for (const char* value : {"0", "0x1800"}) {
        SCOPED_TRACE(value);
        write_user_ini(std::string("97 = ") + value + "\n");
        sink.clear();
        if (chain.empty())
            build({{"vr1k05", 0, serial_flash_loader}});
        EXPECT_FALSE(run(PGM_MODE_JTAG)) << "no loader on the bench's FPGA";
        EXPECT_TRUE(internal_errors().empty());
        EXPECT_EQ(user_value_after_reload(), int(std::strtoul(value, nullptr, 0)));
    }
}

} // namespace
