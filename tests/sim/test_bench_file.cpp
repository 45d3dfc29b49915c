// Bench files: the statements of the format, the part resolver, and clear
// failures for bad files.
#include "sim_fixture.h"
#include "sim_sfl_node.h"
#include "sim_socket_flash.h"

#include "sim_fpga.h"
#include "sim_fpga_flash.h"
#include "sim_hub.h"
#include "sim_key_fpga.h"
#include "sim_pfl_node.h"
#include "sim_pr_node.h"
#include "sim_qpfl_node.h"
#include "sim_npfl_node.h"
#include "sim_sdm.h"
#include "sim_dravo.h"
#include "sim_lorix1_socket.h"
#include "sim_zenti.h"
#include "sim_kedra.h"
#include "sim_torvil.h"
#include "tapx_client_sim.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

const char* const kBenchText = R"(# two cables
cable "Lab Cable [USB-1]" pid=5 features=4
param JtagClock 24000000
param MaxShiftLen 65536 readonly
param Q bytes=0a0B
auto_adjust 12000000
fault tapx_flush 2 times=1 skip=1
lose_packets_after 1000
device "FPGA_X" ir=10 idcode=0x0312A0C5   # trailing comment
opcode IDCODE 0x006
register 0x010 bits=100 capture=0x5
hub
node manufacturer=110 id=4 version=2 ir=5 dr=24
device part=KNOWN_PART
device "BLIND" ir=6 noidcode
stuck 1
passive_serial "PS" bits=4096
cable "Second [USB-2]"
unplugged
hold chain "Board Monitor"
hold device 0 "Other App"
)";

// KNOWN_PART, and the device table's parts.
bool resolve(const std::string& part, sim::DeviceDesc& d)
{
    if (part != "KNOWN_PART")
        return tapx_sim_part_desc(part, d);
    d.name = "KNOWN_PART";
    d.idcode = 0x0420B0C5;
    d.ir_length = 8;
    return true;
}

TEST(BenchFile, EveryStatementBuildsWhatItSays)
{
    std::string error;
    auto bench = sim::Bench::parse(kBenchText, resolve, &error);
    ASSERT_TRUE(bench) << error;
    ASSERT_EQ(bench->cable_count(), 2u);
    sim::Cable& c = bench->cable(0);
    EXPECT_EQ(c.hardware_name(), "Lab Cable [USB-1]");
    EXPECT_EQ(c.persistent_id(), 5u);
    EXPECT_EQ(c.features(), 4u);
    EXPECT_EQ(c.jtag_clock_hz(), 24000000u);
    EXPECT_EQ(c.set_parameter("MaxShiftLen", 1), sim::ParamStatus::ReadOnly);
    std::vector<uint8_t> q;
    ASSERT_EQ(c.get_parameter("Q", q), sim::ParamStatus::Ok);
    EXPECT_EQ(q, (std::vector<uint8_t>{0x0A, 0x0B}));
    ASSERT_EQ(c.device_count(), 3u);
    EXPECT_EQ(c.tap(0).desc().opcode("IDCODE"), 0x006u);
    ASSERT_NE(c.tap(0).model<sim::RegisterBank>(), nullptr);
    EXPECT_EQ(c.tap(0).model<sim::RegisterBank>()->find(0x010)->length(), 100u);
    ASSERT_NE(c.tap(0).model<sim::DebugHub>(), nullptr);
    EXPECT_EQ(c.tap(0).model<sim::DebugHub>()->node(0).info().version, 2);
    EXPECT_EQ(c.tap(1).desc().idcode, 0x0420B0C5u);
    EXPECT_FALSE(c.tap(2).desc().has_idcode);
    EXPECT_EQ(c.tap(2).stuck_tdo(), 1);
    EXPECT_EQ(c.passive_serial_device_count(), 1u);
    EXPECT_EQ(bench->faults().take("tapx_flush", 5), 0u);
    EXPECT_EQ(bench->faults().take("tapx_flush", 5), 2u);
    EXPECT_EQ(bench->faults().take("tapx_flush", 5), 0u);
    // Clocks outside the shift states do not count.
    c.run_test_idle(5000);
    c.shift_dr(nullptr, nullptr, 990);
    EXPECT_FALSE(c.take_packet_lost()) << "lost after " << c.stats().bits_shifted << " bits";
    c.shift_dr(nullptr, nullptr, 10);
    EXPECT_TRUE(c.take_packet_lost()) << "kept after " << c.stats().bits_shifted << " bits";
    EXPECT_TRUE(c.take_packet_lost()) << "every later packet is lost too";
    sim::Cable& d = bench->cable(1);
    EXPECT_EQ(d.persistent_id(), 2u);
    EXPECT_FALSE(d.present());
    EXPECT_EQ(d.chain_holder(), "Board Monitor");
    EXPECT_EQ(d.device_holder(0), "Other App");
}

// A loader with two cascaded flashes on the hub of an FPGA, and fault knobs
// of the hub's nodes (one a line, kept in their order).
TEST(BenchFile, LoaderFlashAndNodeFaultStatements)
{
    const char* text = R"(
cable "C"
device "FPGA" ir=10 idcode=0x0312A0C5
hub
node manufacturer=110 id=113 version=1
loader version=3 quad
flash size=2097152 capacity=0x15 type=0x20 manufacturer=0x6E siid=20
flash size=2097152 capacity=0x15 type=0x20 manufacturer=0x6E sector=32768
node_fault node=1 code=15 nth=2 times=3
node_fault node=0 times=0
)";
    std::string error;
    auto bench = sim::Bench::parse(text, resolve, &error);
    ASSERT_TRUE(bench) << error;
    sim::DebugHub* hub = bench->cable(0).tap(0).model<sim::DebugHub>();
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(hub->node_count(), 2u);
    auto* loader = dynamic_cast<sim::SflLoaderNode*>(&hub->node(1));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->version(), 3u);
    ASSERT_EQ(loader->flash_count(), 2u);
    EXPECT_EQ(loader->flash(0).part().silicon_id, 20);
    EXPECT_EQ(loader->flash(1).part().sector_bytes, 32768u);
    EXPECT_EQ(loader->flash(1).memory().size(), 2097152u);
    const std::vector<sim::NodeAccessFault> faults = hub->node_access_faults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].node, 1u);
    EXPECT_EQ(faults[0].code, 15);
    EXPECT_EQ(faults[0].nth, 2u);
    EXPECT_EQ(faults[0].times, 3u);
    EXPECT_EQ(faults[1].node, 0u);
    EXPECT_EQ(faults[1].code, -1) << "every access counts";
    EXPECT_EQ(faults[1].nth, 1u);
    EXPECT_EQ(faults[1].times, 0u);
}

// A flash on a cable's active-serial port, answering its commands there.
TEST(BenchFile, ActiveSerialFlashStatement)
{
    std::string error;
    auto bench = sim::Bench::parse("cable \"C\"\nas_flash size=524288 capacity=0x13 type=0x20 manufacturer=0x6E siid=18\n",
                                   resolve, &error);
    ASSERT_TRUE(bench) << error;
    auto* port = dynamic_cast<sim::ActiveSerialFlash*>(bench->cable(0).active_serial_device());
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->flash().memory().size(), 524288u);
    const uint8_t jedec = 0x9F;
    uint8_t id[3] = {};
    bench->cable(0).active_serial_command(&jedec, 8, id, 24);
    EXPECT_EQ(id[0], 0x6E);
    EXPECT_EQ(id[2], 0x13);
    EXPECT_EQ(bench->cable(0).stats().active_serial_bits, 32u);
}

// An adapter on the cable and a serial flash in its socket: the flash
// answers on the port only once the socket is powered and its chip select
// driven.
TEST(BenchFile, AdapterAndSocketFlashStatements)
{
    std::string error;
    auto bench = sim::Bench::parse("cable \"C\"\nadapter 17\n"
                                   "socket_flash size=524288 capacity=0x13 type=0x20 manufacturer=0x6E backwards\n",
                                   resolve, &error);
    ASSERT_TRUE(bench) << error;
    sim::Cable& cable = bench->cable(0);
    ASSERT_NE(cable.adapter(), nullptr);
    EXPECT_EQ(cable.adapter()->id(), 17);
    EXPECT_EQ(cable.features() & 4u, 4u);
    EXPECT_EQ(cable.adapter()->contents(), sim::SocketContents::Backwards);
    auto* flash = dynamic_cast<sim::SocketSerialFlash*>(cable.adapter()->socket_device());
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(cable.active_serial_device(), static_cast<sim::ActiveSerialDevice*>(flash));
    EXPECT_EQ(flash->flash().memory().size(), 524288u);

    cable.adapter()->set_contents(sim::SocketContents::Seated);
    const uint8_t jedec = 0x9F;
    uint8_t id[3] = {};
    ASSERT_EQ(cable.adapter()->command('u', 3300u << 8 | 3), sim::ParamStatus::Ok);
    ASSERT_EQ(cable.adapter()->command('x', 1), sim::ParamStatus::Ok);
    ASSERT_EQ(cable.adapter()->command('i', sim::SocketSerialFlash::NCS_CHANNEL << 8 | 1), sim::ParamStatus::Ok);
    cable.active_serial_command(&jedec, 8, id, 24);
    EXPECT_EQ(id[0], 0x6E);
    EXPECT_EQ(id[2], 0x13);
}

struct BadLine {
    std::string text;
    const char* says;
};

void PrintTo(const BadLine& line, std::ostream* os)
{
    *os << line.says;
}

class BadBenchFiles : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadBenchFiles, FailWithTheLineAndTheReason)
{
    std::string error;
    EXPECT_FALSE(sim::Bench::parse(GetParam().text, resolve, &error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadBenchFiles,
    ::testing::Values(BadLine{"device \"A\" ir=4", "line 1: no cable"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=300", "line 2: bad number '300'"},
                      BadLine{"cable \"C\"\ndevice \"A\"", "at end: device 'A' needs ir=1..255"},
                      BadLine{"cable \"C\"\ndevice part=NOPE", "line 2: unknown part 'NOPE'"},
                      BadLine{"cable \"C\nparam X 1", "line 1: unterminated"},
                      BadLine{"cable \"C\"\nfrobnicate", "line 2: unknown statement 'frobnicate'"},
                      BadLine{"cable \"C\"\nnode id=1", "line 2: no device"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nnode id=1", "line 3: node needs a hub"},
                      BadLine{"cable \"C\"\nparam X bytes=abc", "line 2: bad hex bytes"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nloader version=1", "line 3: loader needs a hub"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nhub\nflash size=1", "line 4: flash needs a loader"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nhub\nloader version=0\nflash size=100",
                              "line 5: flash needs size=N, a whole number of sectors"},
                      BadLine{"cable \"C\"\nas_flash size=100", "line 2: as_flash needs size=N"},
                      BadLine{"cable \"C\"\nas_flash size=65536\nas_flash size=65536",
                              "line 3: the cable's active-serial port holds one flash"},
                      BadLine{"cable \"C\"\nparam X -1", "line 2: bad number '-1'"},
                      BadLine{"cable \"C\"\nadapter 1\nadapter 2", "line 3: the cable holds one adapter"},
                      BadLine{"cable \"C\"\nsocket_flash size=65536", "line 2: socket_flash needs an adapter"},
                      BadLine{"cable \"C\"\nadapter 1\nsocket_flash size=65536 upside_down",
                              "line 3: unknown socket_flash argument 'upside_down'"},
                      BadLine{"cable \"C\"\nadapter 1\nas_flash size=65536\nsocket_flash size=65536",
                              "line 4: the adapter's socket holds one device"},
                      BadLine{"cable \"C\" pid=3\ncable \"D\" pid=3", "line 2: two cables with pid 3"},
                      BadLine{"# nothing", "no cable in bench file"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nregister 1 bits=4294967296",
                              "line 3: register of 4294967296 bits is longer than the 16777216 bits"}));

// Each statement where what it needs is missing: a cable's statements before
// any cable, a device's statements after a cable without a device (and
// before any cable, the cable first).
INSTANTIATE_TEST_SUITE_P(
    Needs, BadBenchFiles,
    ::testing::Values(BadLine{"frobnicate", "line 1: unknown statement 'frobnicate'"},
                      BadLine{"param X 1", "line 1: no cable statement before this line"},
                      BadLine{"auto_adjust 1", "line 1: no cable statement before this line"},
                      BadLine{"unplugged", "line 1: no cable statement before this line"},
                      BadLine{"hold chain \"App\"", "line 1: no cable statement before this line"},
                      BadLine{"fault tapx_flush 1", "line 1: no cable statement before this line"},
                      BadLine{"as_flash size=65536", "line 1: no cable statement before this line"},
                      BadLine{"adapter 1", "line 1: no cable statement before this line"},
                      BadLine{"socket_flash size=65536", "line 1: no cable statement before this line"},
                      BadLine{"passive_serial \"P\" bits=8", "line 1: no cable statement before this line"},
                      BadLine{"opcode IDCODE 1", "line 1: no cable statement before this line"},
                      BadLine{"cable \"C\"\nopcode IDCODE 1", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nregister 1 bits=4", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nstuck 1", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nhub", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nloader version=1", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nflash size=65536", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nbitstream pattern=1", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nfpga", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\npr_node", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nsdm", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nqspi cs=0 jedec=1 bytes=4096", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\nrsu", "line 2: no device statement before this line"},
                      BadLine{"cable \"C\"\ndone_bits words=1:2 flash_id=3:4",
                              "line 2: no device statement before this line"}));

const std::string kDevice = "cable \"C\"\ndevice \"A\" ir=4\n";  // the next line is line 3
const std::string kHub = kDevice + "hub\n";                     // line 4
const std::string kSramFpga = "cable \"C\"\ndevice part=vr2k15\n"; // line 3

// A device whose hub holds `nodes` nodes; the next line is line 4 + nodes.
std::string hub_with_nodes(unsigned nodes)
{
    std::string text = kHub;
    for (unsigned i = 0; i < nodes; ++i)
        text += "node id=1\n";
    return text;
}

// The cable's statements, its devices and their TAPs.
INSTANTIATE_TEST_SUITE_P(
    CableLines, BadBenchFiles,
    ::testing::Values(BadLine{"cable \"C\"\nparam X bytes=\"0a", "line 2: unterminated quoted text"},
                      BadLine{"cable \"C\"\npid=3", "line 2: a line must start with a keyword"},
                      BadLine{"cable pid=3", "line 1: cable needs a name"},
                      BadLine{"cable \"\"", "line 1: cable needs a name"},
                      BadLine{"cable \"C\" pid=x", "line 1: bad number 'x' for pid"},
                      BadLine{"cable \"C\" features=0x100000000", "line 1: bad number '0x100000000' for features"},
                      BadLine{"cable \"C\"\ndevice \"A\"\ncable \"D\"", "line 3: device 'A' needs ir=1..255"},
                      BadLine{"cable \"C\"\nparam", "line 2: param needs a name"},
                      BadLine{"cable \"C\"\nparam X", "line 2: param needs a name and a value"},
                      BadLine{"cable \"C\"\nparam X 0x100000000", "line 2: bad number '0x100000000'"},
                      BadLine{"cable \"C\"\nauto_adjust", "line 2: auto_adjust needs a clock in Hz"},
                      BadLine{"cable \"C\"\nauto_adjust fast", "line 2: bad number 'fast'"},
                      BadLine{"cable \"C\"\nhold chain", "line 2: hold needs 'chain \"APP\"' or 'device POSITION \"APP\"'"},
                      BadLine{"cable \"C\"\nhold device 0", "line 2: hold needs 'chain \"APP\"'"},
                      BadLine{"cable \"C\"\nhold device 255 \"App\"", "line 2: bad number '255'"},
                      BadLine{"cable \"C\"\nfault tapx_flush", "line 2: fault needs a call name and a code"},
                      BadLine{"cable \"C\"\nfault tapx_flush x", "line 2: bad number 'x'"},
                      BadLine{"cable \"C\"\nfault tapx_flush 2 times=-1", "line 2: bad number '-1' for times"},
                      BadLine{"cable \"C\"\nfault tapx_flush 2 skip=x", "line 2: bad number 'x' for skip"},
                      BadLine{"cable \"C\"\ndevice ir=4", "line 2: device needs a name or part="},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4 frob", "line 2: unknown device argument 'frob'"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4 idcode=0x100000000",
                              "line 2: bad number '0x100000000' for idcode"},
                      BadLine{"cable \"C\"\ndevice \"A\"\ndevice \"B\" ir=4", "line 3: device 'A' needs ir=1..255"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=0", "at end: device 'A' needs ir=1..255"},
                      BadLine{kDevice + "opcode IDCODE", "line 3: opcode needs a role and a value"},
                      BadLine{kDevice + "opcode IDCODE x", "line 3: bad number 'x'"},
                      BadLine{kDevice + "register bits=4", "line 3: register needs an opcode"},
                      BadLine{kDevice + "register 1", "line 3: register needs bits=N (N > 0)"},
                      BadLine{kDevice + "register 1 bits=4 capture=x", "line 3: bad number 'x' for capture"},
                      BadLine{kDevice + "stuck", "line 3: stuck needs a level"},
                      BadLine{kDevice + "stuck 2", "line 3: bad number '2'"}));

// The hub and its nodes, the serial flashes, the adapter.
INSTANTIATE_TEST_SUITE_P(
    SerialLines, BadBenchFiles,
    ::testing::Values(BadLine{kHub + "node manufacturer=0x10000", "line 4: bad number '0x10000' for manufacturer"},
                      BadLine{hub_with_nodes(255) + "node id=1", "line 259: a hub holds at most 255 nodes"},
                      BadLine{kHub + "loader version=32", "line 4: bad number '32' for version"},
                      BadLine{kHub + "loader version=1 octal", "line 4: unknown loader argument 'octal'"},
                      BadLine{kHub + "loader version=1\nflash size=65536 capacity=0x100",
                              "line 5: bad number '0x100' for capacity"},
                      BadLine{"cable \"C\"\nadapter", "line 2: adapter needs an id"},
                      BadLine{"cable \"C\"\nadapter 0x80000000", "line 2: bad number '0x80000000'"},
                      BadLine{"cable \"C\"\nadapter 1\nsocket_flash size=100",
                              "line 3: socket_flash needs size=N, a whole number of sectors"}));

// The FPGAs.
INSTANTIATE_TEST_SUITE_P(
    FpgaLines, BadBenchFiles,
    ::testing::Values(BadLine{"cable \"C\"\npassive_serial bits=8", "line 2: passive_serial needs a name"},
                      BadLine{"cable \"C\"\npassive_serial \"P\"", "line 2: passive_serial needs a name and bits=N"},
                      BadLine{"cable \"C\"\npassive_serial \"P\" bits=0x100000000",
                              "line 2: bad number '0x100000000' for bits"},
                      BadLine{"cable \"C\"\npassive_serial \"P\" bits=8 reject_after=x",
                              "line 2: bad number 'x' for reject_after"},
                      BadLine{kDevice + "bitstream pattern=1", "line 3: bitstream needs an SRAM FPGA device"},
                      BadLine{kSramFpga + "bitstream", "line 3: bitstream needs either file=\"PATH\" or pattern=SEED"},
                      BadLine{kSramFpga + "bitstream file=\"x.rbf\" pattern=1", "line 3: bitstream needs either"},
                      BadLine{kSramFpga + "bitstream pattern=x", "line 3: bad number 'x' for pattern"},
                      BadLine{kSramFpga + "bitstream file=\"no-such.rbf\"", "line 3: cannot open bitstream file 'no-such.rbf'"},
                      BadLine{kSramFpga + "fpga frob", "line 3: unknown fpga argument 'frob'"},
                      BadLine{kSramFpga + "fpga frob=1", "line 3: unknown fpga argument 'frob='"},
                      BadLine{kSramFpga + "fpga usercode=0x100000000", "line 3: bad number '0x100000000' for usercode"},
                      BadLine{kDevice + "key family=1 key_bits=0", "line 3: key needs family=0..5 (and key_bits=N > 0)"},
                      BadLine{kDevice + "key family=1 colour=2", "line 3: unknown key argument 'colour='"},
                      BadLine{kHub + "pr_node version=0", "line 4: pr_node needs version=1..255"},
                      BadLine{kHub + "pr_node version=256", "line 4: bad number '256' for version"},
                      BadLine{kHub + "pr_node frob", "line 4: unknown pr_node argument 'frob'"},
                      BadLine{kHub + "pr_node frob=1", "line 4: unknown pr_node argument 'frob='"},
                      BadLine{kHub + "pr_node error=bogus@3",
                              "line 4: pr_node error= needs crc@WORD, pr@WORD or incompatible@WORD"},
                      BadLine{kHub + "pr_node error=crc@x", "line 4: pr_node error= needs"},
                      BadLine{hub_with_nodes(255) + "pr_node", "line 259: a hub holds at most 255 nodes"},
                      BadLine{kSramFpga + "done_bits words=1:2",
                              "line 3: done_bits needs words=ADDRESS:VALUE,... and flash_id=ADDRESS:VALUE"},
                      BadLine{kSramFpga + "done_bits words=1:2 flash_id=3:4,5:6", "line 3: done_bits needs words="},
                      BadLine{kSramFpga + "done_bits words=0x800000:1 flash_id=3:4", "line 3: done_bits needs words="},
                      BadLine{kSramFpga + "done_bits words=1:2 flash_id=3:4 fail_after=x",
                              "line 3: bad number 'x' for fail_after"},
                      BadLine{kSramFpga + "done_bits words=1:2 flash_id=3:4 frob",
                              "line 3: unknown done_bits argument 'frob'"},
                      BadLine{kSramFpga + "done_bits words=1:2 flash_id=3:4 frob=1",
                              "line 3: unknown done_bits argument 'frob='"}));

// The quad-SPI flash loader and its flashes.
std::string qpfl_flashes(size_t n)
{
    std::string text = kHub + "qpfl_loader\n";
    for (size_t i = 0; i < n; ++i)
        text += "qpfl_flash size=65536\n";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    QpflLines, BadBenchFiles,
    ::testing::Values(BadLine{"cable \"C\"\nqpfl_loader", "line 2: no device"},
                      BadLine{"qpfl_flash", "line 1: no cable statement before this line"},
                      BadLine{kDevice + "qpfl_loader", "line 3: qpfl_loader needs a hub statement"},
                      BadLine{kHub + "qpfl_loader node_id=7", "line 4: qpfl_loader needs node_id=11 or 6"},
                      BadLine{kHub + "qpfl_loader node_id=256", "line 4: bad number '256' for node_id"},
                      BadLine{kHub + "qpfl_loader reported_count=32", "line 4: bad number '32' for reported_count"},
                      BadLine{kHub + "qpfl_loader grant_delay_us=x", "line 4: bad number 'x' for grant_delay_us"},
                      BadLine{kHub + "qpfl_loader frob", "line 4: unknown qpfl_loader argument 'frob'"},
                      BadLine{kHub + "qpfl_loader frob=1", "line 4: unknown qpfl_loader argument 'frob='"},
                      BadLine{kHub + "qpfl_flash", "line 4: qpfl_flash needs a qpfl_loader statement"},
                      // A second device starts without the loader of the first.
                      BadLine{kHub + "qpfl_loader\ndevice \"B\" ir=4\nhub\nqpfl_flash",
                              "line 7: qpfl_flash needs a qpfl_loader statement"},
                      BadLine{qpfl_flashes(31) + "qpfl_flash size=65536",
                              "line 36: a quad-SPI loader drives at most 31 flashes"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash size=100",
                              "line 5: qpfl_flash needs size=N, a whole number of sectors"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash size=0", "line 5: qpfl_flash needs size=N"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash size=0x100000000", "line 5: bad number '0x100000000' for size"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash stuck_mode=3", "line 5: qpfl_flash needs stuck_mode=0, 2 or 4"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash stuck_mode=8", "line 5: bad number '8' for stuck_mode"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash status=0x100", "line 5: bad number '0x100' for status"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash id=1,2,3,4,5,6", "line 5: qpfl_flash id= needs one to five bytes"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash id=0x100", "line 5: qpfl_flash id= needs one to five bytes"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash id=1,,2", "line 5: qpfl_flash id= needs one to five bytes"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash id=", "line 5: qpfl_flash id= needs one to five bytes"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash program_us=-1", "line 5: bad number '-1' for program_us"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash file=\"no-such.bin\"",
                              "line 5: cannot open flash contents file 'no-such.bin'"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash frob", "line 5: unknown qpfl_flash argument 'frob'"},
                      BadLine{qpfl_flashes(0) + "qpfl_flash frob=1", "line 5: unknown qpfl_flash argument 'frob='"}));

// Every knob of the loader and its flashes reaches the models; the flashes
// keep the cable's time and hold a contents file's bytes as they stand.
TEST(BenchFile, QpflLoaderAndFlashStatements)
{
    const std::string folder = ::testing::TempDir() + "/";
    const std::string name = "sim_bench_qpfl.bin";
    {
        std::ofstream f(folder + name, std::ios::binary);
        f << "\x12\x34\x56";
    }
    std::string error;
    auto bench = sim::Bench::parse(
        kHub + "node id=1\n"
               "qpfl_loader node_id=6 grant_delay_us=250 never_grant recovery_allowed reported_count=3\n"
               "qpfl_flash size=131072 sector=4096 id=0xC2,0x20,0x18 status=0x1C status2=0x02 stuck_mode=4 "
               "stays_protected powered_down never_ready program_us=700 sector_erase_us=30000 "
               "bulk_erase_us=9000000 file=\"" + name + "\"\n"
               "qpfl_flash\n",
        resolve, &error, folder);
    std::remove((folder + name).c_str());
    ASSERT_NE(bench, nullptr) << error;
    sim::Cable& cable = bench->cable(0);
    auto* hub = cable.tap(0).model<sim::DebugHub>();
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(hub->node_count(), 2u);
    auto& node = dynamic_cast<sim::QpflLoaderNode&>(hub->node(1));
    EXPECT_EQ(node.info().node_id, 6u);
    EXPECT_EQ(node.grant_delay_us, 250u);
    EXPECT_TRUE(node.never_grant);
    EXPECT_TRUE(node.recovery_allowed);
    EXPECT_EQ(node.reported_count, 3);

    const sim::QpflNorFlash& f = node.flash(0);
    EXPECT_EQ(f.memory.size(), 131072u);
    EXPECT_EQ(f.sector_size, 4096u);
    EXPECT_EQ(std::vector<uint8_t>(f.id, f.id + 5), (std::vector<uint8_t>{0xC2, 0x20, 0x18, 0, 0}));
    EXPECT_EQ(f.status, 0x1C);
    EXPECT_EQ(f.status2, 0x02);
    EXPECT_EQ(f.stuck_mode, 4u);
    EXPECT_TRUE(f.stays_protected);
    EXPECT_TRUE(f.powered_down);
    EXPECT_TRUE(f.never_ready);
    EXPECT_EQ(f.program_us, 700u);
    EXPECT_EQ(f.sector_erase_us, 30000u);
    EXPECT_EQ(f.bulk_erase_us, 9000000u);
    EXPECT_EQ(std::vector<uint8_t>(f.memory.begin(), f.memory.begin() + 4),
              (std::vector<uint8_t>{0x12, 0x34, 0x56, 0xFF}));

    // The second flash as the model makes it, but on the cable's clock.
    sim::QpflNorFlash& plain = node.flash(1);
    EXPECT_EQ(plain.memory.size(), 16u << 20);
    EXPECT_EQ(plain.id[1], 0xBA);
    EXPECT_FALSE(plain.never_ready);
    cable.wait(1234);
    ASSERT_TRUE(plain.clock_us && node.clock_us);
    EXPECT_EQ(plain.clock_us(), cable.now_us());
    EXPECT_EQ(node.clock_us(), cable.now_us());
    EXPECT_GE(cable.now_us(), 1234u);
}

// Files that never end are no regular files and are refused unread; files
// far too long are refused after a bounded read: a bench file over 1 MiB,
// and a bitstream one byte longer than the device's configuration.
TEST(BenchFile, EndlessAndOverlongFilesAreRefused)
{
    std::string error;
    EXPECT_EQ(sim::Bench::load_file("/dev/zero", resolve, &error), nullptr);
    EXPECT_EQ(error, "cannot open bench file '/dev/zero'");
    const std::string bench = ::testing::TempDir() + "/sim_bench_long.txt";
    {
        std::ofstream f(bench, std::ios::binary);
        f << "cable \"C\"\n" << std::string(1 << 20, '#');
    }
    EXPECT_EQ(sim::Bench::load_file(bench, resolve, &error), nullptr);
    EXPECT_EQ(error, "bench file '" + bench + "' is larger than 1048576 bytes");
    std::remove(bench.c_str());

    const sim::PartResolver parts = [](const std::string& name, sim::DeviceDesc& d) {
        return tapx_sim_part_desc(name, d);
    };
    const std::string device = "cable \"C\"\ndevice part=vr2k15\nbitstream file=\"";
    EXPECT_EQ(sim::Bench::parse(device + "/dev/zero\"", parts, &error), nullptr);
    EXPECT_EQ(error, "line 3: cannot open bitstream file '/dev/zero'");

    const std::string path = ::testing::TempDir() + "/sim_bench_long.rbf";
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(size_t(tapx_sim_part_desc("vr2k15").fact("config_bits") / 8) + 1, '\xA5');
    }
    EXPECT_EQ(sim::Bench::parse(device + path + "\"", parts, &error), nullptr);
    EXPECT_NE(error.find("is larger than"), std::string::npos) << error;
    std::remove(path.c_str());
}

// The statements of the device models.
const char* const kSdmDevice = "cable \"C\"\ndevice \"S\" ir=10 idcode=0x00001001\nopcode SDM_COMMAND 0x10\n"
                               "opcode SDM_RESPONSE 0x11\n";
INSTANTIATE_TEST_SUITE_P(
    ModelLines, BadBenchFiles,
    ::testing::Values(BadLine{"cable \"C\"\nkey family=1", "line 2: no device"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nkey", "line 3: key needs family=0..5"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nkey family=6", "line 3: bad number '6' for family"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nkey family=1 frob", "unknown key argument 'frob'"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nkey family=1\nkey family=2",
                              "line 4: a device has one key block"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\npr_node", "line 3: pr_node needs a hub"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nhub\npr_node error=crc", "pr_node error= needs"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nhub\npr_node words=4 bitstream=\"x\"", "not both"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nhub\npr_node bitstream=\"no-such.rbf\"",
                              "cannot open bitstream file 'no-such.rbf'"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nfpga conf_done_stuck_low", "fpga needs an SRAM FPGA"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nqspi cs=0 jedec=1 bytes=4096",
                              "qspi needs a device with a manager's mailbox"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nrsu current=0", "rsu needs a device with a manager"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nsdm unresponsive", "sdm needs a device with"},
                      BadLine{"cable \"C\"\npassive_serial \"P\" bits=8 frob", "unknown passive_serial argument"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\ndone_bits words=1:2 flash_id=3:4",
                              "done_bits needs an SRAM FPGA"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nnode_fault node=0", "line 3: node_fault needs a hub"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\nhub\nnode id=1\nnode_fault node=1",
                              "line 5: node_fault needs node=K of a node above it"}));

std::string sdm_line(const std::string& line)
{
    return kSdmDevice + line;
}

class BadSdmLines : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadSdmLines, FailWithTheLineAndTheReason)
{
    std::string error;
    EXPECT_FALSE(sim::Bench::parse(sdm_line(GetParam().text), resolve, &error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadSdmLines,
    ::testing::Values(BadLine{"qspi cs=8 jedec=1 bytes=4096", "line 5: bad number '8' for cs"},
                      BadLine{"qspi cs=0 bytes=4096", "qspi needs cs=0..7, jedec=ID and bytes=N"},
                      BadLine{"qspi cs=0 jedec=1 bytes=4096\nqspi cs=0 jedec=2 bytes=4096",
                              "line 6: two flashes on chip select 0"},
                      BadLine{"qspi cs=0 jedec=1 bytes=4096 file=\"no-such.rpd\"", "cannot open flash contents file 'no-such.rpd'"},
                      BadLine{"sdm fail=0x10:nonsense", "sdm fail= needs COMMAND:ERROR"},
                      BadLine{"sdm fail=0x800:refused", "sdm fail= needs COMMAND:ERROR"},
                      BadLine{"rsu bogus=1", "unknown rsu argument 'bogus='"},
                      BadLine{"rsu source=3", "bad number '3' for source"},
                      BadLine{"sdm frob", "line 5: unknown sdm argument 'frob'"},
                      BadLine{"sdm frob=1", "line 5: unknown sdm argument 'frob='"},
                      BadLine{"qspi cs=0 jedec=1 bytes=4096 frob", "line 5: unknown qspi argument 'frob'"},
                      BadLine{"qspi cs=0 jedec=1 bytes=4096 frob=1", "line 5: unknown qspi argument 'frob='"},
                      BadLine{"qspi cs=0 jedec=1 bytes=0", "line 5: qspi needs cs=0..7, jedec=ID and bytes=N"},
                      BadLine{"qspi cs=0 jedec=0x1000000 bytes=4096", "line 5: bad number '0x1000000' for jedec"},
                      BadLine{"rsu frob", "line 5: unknown rsu argument 'frob'"}));

// --- The parallel flash loader and its CFI flashes.

const char* const kPflDevice = "cable \"C\"\ndevice \"A\" ir=10\nhub\n";

INSTANTIATE_TEST_SUITE_P(
    PflLines, BadBenchFiles,
    ::testing::Values(
        BadLine{"cable \"C\"\ndevice \"A\" ir=10\npfl", "line 3: pfl needs a hub statement"},
        BadLine{"cable \"C\"\ndevice \"A\" ir=10\nhub\ncfi", "line 4: cfi needs a pfl statement"},
        BadLine{std::string(kPflDevice) + "pfl\npfl", "line 5: a device holds one pfl"},
        BadLine{std::string(kPflDevice) + "pfl frob", "unknown pfl argument 'frob'"},
        BadLine{std::string(kPflDevice) + "pfl frob=1", "unknown pfl argument 'frob='"},
        BadLine{std::string(kPflDevice) + "pfl bus=64", "pfl bus= needs 8, 16, 32, 2x16 or 16_on_32"},
        BadLine{std::string(kPflDevice) + "pfl address_width=18", "pfl needs address_width=19..34"},
        BadLine{std::string(kPflDevice) + "pfl address_width=35", "bad number '35' for address_width"},
        BadLine{std::string(kPflDevice) + "pfl version=256", "bad number '256' for version"},
        BadLine{std::string(kPflDevice) + "pfl option_base=4096", "pfl option_base= needs a multiple of 8 KB"},
        BadLine{std::string(kPflDevice) + "pfl float_high=0x10000", "bad number '0x10000' for float_high"},
        BadLine{std::string(kPflDevice) + "pfl reported_flash_count=16", "bad number '16' for reported_flash_count"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi frob", "line 5: unknown cfi argument 'frob'"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi frob=1", "line 5: unknown cfi argument 'frob='"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi org=x64", "cfi org= needs x8, x8_only, x16 or x32"},
        BadLine{std::string(kPflDevice) + "pfl bus=8\ncfi org=x16", "cfi org=x16 does not fit the pfl's bus"},
        BadLine{std::string(kPflDevice) + "pfl bus=32\ncfi org=x16", "cfi org=x16 does not fit the pfl's bus"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi command_set=5", "cfi command_set= needs 1, 2, 3, 4 or 0x200"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi size_exponent=9", "cfi needs size_exponent=10..40"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi size_exponent=41", "bad number '41' for size_exponent"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi primary_table=0x30", "primary_table=0x31..0xFF"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi version=13", "cfi version= needs MAJOR.MINOR"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi regions=64", "cfi regions= needs COUNTxBYTES"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi regions=1x100", "cfi regions= needs COUNTxBYTES"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi regions=0x131072", "cfi regions= needs COUNTxBYTES"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi high_file=\"x\"", "cfi high_file= needs a pfl of bus=2x16"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi locked=0x1000", "cfi locked= needs ADDRESS,... of blocks"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi slow_blocks=0x800000", "cfi slow_blocks= needs ADDRESS"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi stuck_bits=0x800000:1", "cfi stuck_bits= needs ADDRESS:MASK"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi stuck_bits=0:0", "cfi stuck_bits= needs ADDRESS:MASK"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi stuck_bits=5", "cfi stuck_bits= needs ADDRESS:MASK"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi program_failures=x", "bad number 'x' for program_failures"},
        BadLine{std::string(kPflDevice) + "pfl\ncfi file=\"no-such.bin\"",
                "cannot open flash contents file 'no-such.bin'"},
        BadLine{std::string(kPflDevice) + "pfl\n" + [] {
            std::string lines;
            for (int i = 0; i < 17; ++i)
                lines += "cfi\n";
            return lines;
        }(), "line 21: a pfl drives at most 16 flashes"}));

// A contents file is no longer than its chip.
TEST(BenchFile, CfiContentsLongerThanTheChipAreRefused)
{
    const std::string path = ::testing::TempDir() + "/sim_bench_long_cfi.bin";
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(1025, '\x5A');
    }
    std::string error;
    EXPECT_EQ(sim::Bench::parse(std::string(kPflDevice) + "pfl bus=8\ncfi size_exponent=10 file=\"" + path + "\"",
                                resolve, &error),
              nullptr);
    EXPECT_EQ(error, "line 5: cfi file= holds more bytes than the chip");
    std::remove(path.c_str());
}

// Every pfl and cfi word lands on the loader and its chips.
TEST(BenchFile, PflAndCfiStatementsSetUpTheLoaderAndItsChips)
{
    const std::string low = ::testing::TempDir() + "/sim_bench_cfi_low.bin";
    const std::string high = ::testing::TempDir() + "/sim_bench_cfi_high.bin";
    {
        std::ofstream(low, std::ios::binary) << "\x12\x34";
        std::ofstream(high, std::ios::binary) << "\x56";
    }
    const std::string text = std::string(kPflDevice) +
        "pfl version=8 bus=2x16 address_width=24 grant_delay_us=5000 option_base=0x10000 crc_flag float_high=0x1234"
        " reported_flash_count=3\n"
        "cfi manufacturer=0x01 device=0x227E ext1=0x2221 ext2=0x2201 command_set=2 size_exponent=20"
        " buffer_exponent=5 regions=8x8192,15x65536 region_count=3 primary_table=0x41 version=1.1 boot=3"
        " file=\"" + low + "\" high_file=\"" + high + "\" query_any_address word_program_us=9"
        " buffer_program_us=100 erase_us=7000 word_program_max_us=200 buffer_program_max_us=900"
        " slow_blocks=0x2000,0x10000 stuck_bits=0x10:0x81,0x11:2 program_failures=2 erase_failures=1"
        " locked=0\n"
        "cfi dual_die instant_lock program_error erase_error\n";
    std::string error;
    auto bench = sim::Bench::parse(text, resolve, &error);
    std::remove(low.c_str());
    std::remove(high.c_str());
    ASSERT_TRUE(bench) << error;
    sim::DebugHub* hub = bench->cable(0).tap(0).model<sim::DebugHub>();
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(hub->node_count(), 1u);
    auto* pfl = dynamic_cast<sim::PflLoaderNode*>(&hub->node(0));
    ASSERT_NE(pfl, nullptr);
    EXPECT_EQ(pfl->info().version, 8);
    EXPECT_EQ(pfl->bus_bits(), 32u);
    EXPECT_EQ(pfl->grant_delay_us, 5000u);
    EXPECT_FALSE(pfl->never_grant);
    EXPECT_EQ(pfl->option_base, 0x10000u);
    EXPECT_TRUE(pfl->crc_flag);
    EXPECT_EQ(pfl->float_high, 0x1234u);
    EXPECT_EQ(pfl->reported_flash_count, 3);
    ASSERT_EQ(pfl->flash_count(), 2u);

    sim::CfiFlash& a = pfl->flash(0);
    sim::CfiFlash& b = pfl->flash(0, true);
    const sim::CfiParams& p = a.params();
    EXPECT_EQ(p.organisation, sim::CfiParams::X16) << "the bus's organisation by default";
    EXPECT_EQ(p.interface_code, 1);
    EXPECT_EQ(p.manufacturer, 0x01);
    EXPECT_EQ(p.device, 0x227E);
    EXPECT_EQ(p.extended_id1, 0x2221);
    EXPECT_EQ(p.extended_id2, 0x2201);
    EXPECT_EQ(p.command_set, 2);
    EXPECT_EQ(p.size_exponent, 20);
    EXPECT_EQ(p.buffer_exponent, 5);
    ASSERT_EQ(p.regions.size(), 2u);
    EXPECT_EQ(p.regions[0].blocks, 8u);
    EXPECT_EQ(p.regions[0].block_bytes, 8192u);
    EXPECT_EQ(p.regions[1].blocks, 15u);
    EXPECT_EQ(p.regions[1].block_bytes, 65536u);
    EXPECT_EQ(p.region_count_override, 3);
    EXPECT_EQ(p.primary_table, 0x41);
    EXPECT_EQ(p.version_major, '1');
    EXPECT_EQ(p.version_minor, '1');
    EXPECT_EQ(p.boot_byte, 3);
    EXPECT_EQ(b.params().device, 0x227E) << "the high chip is the same kind";
    EXPECT_EQ(a.byte_at(0), 0x12);
    EXPECT_EQ(a.byte_at(1), 0x34);
    EXPECT_EQ(a.byte_at(2), 0xFF);
    EXPECT_EQ(b.byte_at(0), 0x56);
    for (sim::CfiFlash* chip : {&a, &b}) {
        EXPECT_TRUE(chip->query_any_address);
        EXPECT_EQ(chip->word_program_us, 9u);
        EXPECT_EQ(chip->buffer_program_us, 100u);
        EXPECT_EQ(chip->erase_us, 7000u);
        EXPECT_EQ(chip->word_program_max_us, 200u);
        EXPECT_EQ(chip->buffer_program_max_us, 900u);
        EXPECT_EQ(chip->slow_blocks, (std::set<uint64_t>{0x2000, 0x10000}));
        EXPECT_EQ(chip->stuck_bits, (std::map<uint64_t, uint8_t>{{0x10, 0x81}, {0x11, 2}}));
        EXPECT_FALSE(chip->program_error);
        EXPECT_EQ(chip->program_failures, 2u);
        EXPECT_FALSE(chip->erase_error);
        EXPECT_EQ(chip->erase_failures, 1u);
        EXPECT_EQ(chip->locked_blocks, std::set<uint64_t>{0});
        EXPECT_TRUE(chip->clock_us) << "the chips run on the cable's time";
    }

    sim::CfiFlash& d = pfl->flash(1);
    EXPECT_TRUE(d.params().dual_die);
    EXPECT_TRUE(d.params().instant_lock);
    EXPECT_EQ(d.params().size_exponent, 23) << "8 MB a die by default";
    ASSERT_EQ(d.params().regions.size(), 1u);
    EXPECT_EQ(d.params().regions[0].blocks, 64u) << "128-KB blocks over the die";
    EXPECT_EQ(d.die_count(), 2u);
    EXPECT_TRUE(d.program_error);
    EXPECT_TRUE(d.erase_error);
    EXPECT_FALSE(d.query_any_address);
}

// The upper die's blocks are its regions in the opposite order, so its
// first block is one of the last region's size.
TEST(BenchFile, CfiBlockAddressesFollowEachDiesRegions)
{
    const std::string chip = std::string(kPflDevice) +
        "pfl\ncfi dual_die size_exponent=20 regions=4x8192,15x65536,4x8192 locked=";
    std::string error;
    // The lower die: 0x2000 starts its second block; the upper die (from
    // 1 MB): also 8 KB first, then 64-KB blocks from 1 MB + 32 KB.
    for (const char* ok : {"0x2000", "0x100000", "0x102000", "0x108000", "0x118000"})
        EXPECT_TRUE(sim::Bench::parse(chip + ok, resolve, &error)) << ok << ": " << error;
    for (const char* bad : {"0x1000", "0x10A000", "0x200000"})
        EXPECT_FALSE(sim::Bench::parse(chip + bad, resolve, &error)) << bad;
    error.clear();
    EXPECT_FALSE(sim::Bench::parse(std::string(kPflDevice) + "pfl\ncfi dual_die size_exponent=20 "
                                   "regions=2x8192,63x16384 locked=0x102000", resolve, &error))
        << "upper die starts with a 16-KB block";
    EXPECT_TRUE(sim::Bench::parse(std::string(kPflDevice) + "pfl\ncfi dual_die size_exponent=20 "
                                  "regions=2x8192,63x16384 locked=0x104000", resolve, &error)) << error;
}
// The TALVI flash's and speed-mode core's statements.
const std::string kTalvi = "cable \"C\"\ndevice part=TALVI10\n";
INSTANTIATE_TEST_SUITE_P(
    Talvi, BadBenchFiles,
    ::testing::Values(
        BadLine{"cable \"C\"\ndevice \"A\" ir=4\ntalvi secure", "line 3: talvi needs a TALVI device"},
        BadLine{"cable \"C\"\ndevice part=vr2k15\ntalvi_core memories=1 depth=1",
                "line 3: talvi_core needs a TALVI device"},
        BadLine{kTalvi + "talvi frob", "line 3: unknown talvi argument 'frob'"},
        BadLine{kTalvi + "talvi frob=1", "line 3: unknown talvi argument 'frob='"},
        BadLine{kTalvi + "talvi stuck_word=0x100000000", "line 3: bad number '0x100000000' for stuck_word"},
        BadLine{kTalvi + "talvi file=\"no-such.bin\"", "line 3: cannot open flash contents file 'no-such.bin'"},
        BadLine{kTalvi + "talvi file=\"/dev/zero\"", "line 3: cannot open flash contents file '/dev/zero'"},
        BadLine{kTalvi + "talvi_core depth=5", "line 3: talvi_core needs memories= and depth="},
        BadLine{kTalvi + "talvi_core memories=2", "line 3: talvi_core needs memories= and depth="},
        BadLine{kTalvi + "talvi_core memories=0 depth=5", "line 3: talvi_core needs memories= and slow= of at least 1"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5 slow=0", "talvi_core needs memories= and slow= of at least 1"},
        BadLine{kTalvi + "talvi_core memories=256 depth=5", "line 3: bad number '256' for memories"},
        BadLine{kTalvi + "talvi_core memories=1 depth=21", "line 3: bad number '21' for depth"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5 reported_depth=256", "bad number '256' for reported_depth"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5 reported_memories=-1", "bad number '-1' for reported_memories"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5 fail_exchanges=x", "bad number 'x' for fail_exchanges"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5 fail_at_unit=x", "bad number 'x' for fail_at_unit"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5 frob", "line 3: unknown talvi_core argument 'frob'"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5 frob=1", "line 3: unknown talvi_core argument 'frob='"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5\ntalvi_core memories=1 depth=5",
                "line 4: one talvi_core a device"},
        BadLine{kTalvi + "hub\ntalvi_core memories=1 depth=5", "line 4: talvi_core brings the speed-mode design's"},
        BadLine{kTalvi + "bitstream pattern=1\ntalvi_core memories=1 depth=5",
                "line 4: talvi_core brings the speed-mode design's"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5\nhub", "line 4: hub after talvi_core"},
        BadLine{kTalvi + "talvi_core memories=1 depth=5\nbitstream pattern=1", "line 4: bitstream after talvi_core"}));

// The NAND flash loader's statement.
const char* const kNpflHub = "cable \"C\"\ndevice \"A\" ir=4\nhub\n";
INSTANTIATE_TEST_SUITE_P(
    NpflLines, BadBenchFiles,
    ::testing::Values(
        BadLine{"cable \"C\"\ndevice \"A\" ir=4\nnpfl_node", "line 3: npfl_node needs a hub"},
        BadLine{std::string(kNpflHub) + "npfl_node frob", "line 4: unknown npfl_node argument 'frob'"},
        BadLine{std::string(kNpflHub) + "npfl_node frob=1", "line 4: unknown npfl_node argument 'frob='"},
        BadLine{std::string(kNpflHub) + "npfl_node bus_width=12", "line 4: npfl_node needs bus_width=8 or 16"},
        BadLine{std::string(kNpflHub) + "npfl_node bus_width=32", "bad number '32' for bus_width"},
        BadLine{std::string(kNpflHub) + "npfl_node rba_units=16384", "bad number '16384' for rba_units"},
        BadLine{std::string(kNpflHub) + "npfl_node blocks=0", "npfl_node needs blocks, pages_per_block"},
        BadLine{std::string(kNpflHub) + "npfl_node blocks=65537", "bad number '65537' for blocks"},
        BadLine{std::string(kNpflHub) + "npfl_node spare_words=16 marker_column=17", "marker_column=1..spare_words"},
        BadLine{std::string(kNpflHub) + "npfl_node bad=1024", "npfl_node bad= needs BLOCK,..."},
        BadLine{std::string(kNpflHub) + "npfl_node bad=1,,2", "npfl_node bad= needs BLOCK,..."},
        BadLine{std::string(kNpflHub) + "npfl_node wear_out=3", "npfl_node wear_out= needs BLOCK:OPERATIONS"},
        BadLine{std::string(kNpflHub) + "npfl_node flip=0:64:0:0", "npfl_node flip= needs"},
        BadLine{std::string(kNpflHub) + "npfl_node flip=0:0:2112:0", "npfl_node flip= needs"},
        BadLine{std::string(kNpflHub) + "npfl_node flip=0:0:0:8", "npfl_node flip= needs"},
        BadLine{std::string(kNpflHub) + "npfl_node flip=0:0:0:0:2", "npfl_node flip= needs"},
        BadLine{std::string(kNpflHub) + "npfl_node fail_read=0:0:0", "npfl_node fail_read= needs"},
        BadLine{std::string(kNpflHub) + "npfl_node fail_read=0:0,1:1", "npfl_node fail_read= needs"},
        BadLine{std::string(kNpflHub) + "npfl_node file=\"no-such.bin\"",
                "cannot open flash contents file 'no-such.bin'"},
        BadLine{std::string(kNpflHub) + "npfl_node small_page blocks=1 pages_per_block=1 file=\"/proc/self/exe\"",
                "is larger than 512 bytes"}));

// A NAND loader on a hub with a 16-bit small-page chip: its ids, geometry,
// contents (16-bit words low byte first, page after page) and knobs.
TEST(BenchFile, NpflNodeStatementBuildsTheLoaderAndItsNand)
{
    const std::string folder = ::testing::TempDir();
    const std::string name = "sim_bench_nand.bin";
    {
        std::ofstream f(folder + "/" + name, std::ios::binary);
        std::string bytes(1024 + 3, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 3 + 1);
        f << bytes;
    }
    std::string error;
    auto bench = sim::Bench::parse(
        std::string(kNpflHub) + "node id=1\n"
                                "npfl_node id=7 version=2 rba_units=62 grant_delay_us=500 manufacturer=0xEC device=0x46 "
                                "small_page bus_width=16 blocks=64 marker_column=6 t_read_us=10 t_prog_us=30 "
                                "t_erase_us=900 file=\"" + name + "\" bad=3,5 wear_out=4:2 write_protect "
                                "flip=1:2:3:15,1:2:4:0:1 fail_read=2:1:3\n",
        resolve, &error, folder);
    std::remove((folder + "/" + name).c_str());
    ASSERT_NE(bench, nullptr) << error;
    auto* hub = bench->cable(0).tap(0).model<sim::DebugHub>();
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(hub->node_count(), 2u);
    auto* node = dynamic_cast<sim::NpflLoaderNode*>(&hub->node(1));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->info().node_id, 7u);
    EXPECT_EQ(node->info().version, 2u);
    EXPECT_EQ(node->rba_units, 62u);
    EXPECT_EQ(node->grant_delay_us, 500u);
    EXPECT_FALSE(node->never_grant);

    sim::NandFlash& nand = node->nand();
    const sim::NandParams& p = nand.params();
    EXPECT_EQ(p.manufacturer, 0xEC);
    EXPECT_EQ(p.device, 0x46);
    EXPECT_TRUE(p.small_page);
    EXPECT_EQ(p.bus_width, 16u);
    EXPECT_EQ(p.blocks, 64u);
    EXPECT_EQ(p.pages_per_block, 32u);
    EXPECT_EQ(p.page_words, 512u);
    EXPECT_EQ(p.spare_words, 16u);
    EXPECT_EQ(p.marker_column, 6u);
    EXPECT_EQ(p.t_read_us, 10u);
    EXPECT_EQ(p.t_prog_us, 30u);
    EXPECT_EQ(p.t_erase_us, 900u);
    // 1024 bytes fill page 0 (512 words); page 1 gets the other three, the odd
    // last one in the low byte of an otherwise erased word.
    EXPECT_EQ(nand.word(0, 0, 0), 0x0401);
    EXPECT_EQ(nand.word(0, 0, 511), uint16_t((uint8_t(1022 * 3 + 1)) | (uint8_t(1023 * 3 + 1) << 8)));
    EXPECT_EQ(nand.word(0, 1, 0), 0x0401);
    EXPECT_EQ(nand.word(0, 1, 1), 0xFF00 | uint8_t(1026 * 3 + 1));
    EXPECT_EQ(nand.word(0, 1, 2), 0xFFFF);
    EXPECT_TRUE(nand.page_erased(0, 2));
    // The factory mark at spare word 6 of pages 0 and 1.
    for (unsigned block : {3u, 5u})
        for (unsigned page : {0u, 1u})
            EXPECT_EQ(nand.word(block, page, 512 + 5), 0u) << block;
    EXPECT_EQ(nand.word(4, 0, 512 + 5), 0xFFFF);
    EXPECT_EQ(nand.wear_out, (std::map<unsigned, unsigned>{{4, 2}}));
    EXPECT_TRUE(nand.write_protect);
    ASSERT_EQ(nand.flips.size(), 2u);
    EXPECT_EQ(nand.flips[0].column, 3u);
    EXPECT_EQ(nand.flips[0].bit, 15u);
    EXPECT_FALSE(nand.flips[0].always);
    EXPECT_TRUE(nand.flips[1].always);

    // Defaults: the 1-Gbit large-page chip behind node 12, version 1.
    bench = sim::Bench::parse(std::string(kNpflHub) + "npfl_node never_grant\n", resolve, &error);
    ASSERT_NE(bench, nullptr) << error;
    node = dynamic_cast<sim::NpflLoaderNode*>(&bench->cable(0).tap(0).model<sim::DebugHub>()->node(0));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->info().node_id, 12u);
    EXPECT_EQ(node->info().version, 1u);
    EXPECT_TRUE(node->never_grant);
    EXPECT_EQ(node->nand().params().blocks, 1024u);
    EXPECT_EQ(node->nand().params().page_words, 2048u);
    EXPECT_FALSE(node->nand().params().small_page);
    EXPECT_FALSE(node->nand().write_protect);
}

// A flash's contents file is no longer than the flash.
TEST(BenchFile, FlashContentsLongerThanTheFlashAreRefused)
{
    const std::string path = ::testing::TempDir() + "/sim_bench_long.rpd";
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(4097, '\x5A');
    }
    std::string error;
    EXPECT_EQ(sim::Bench::parse(sdm_line("qspi cs=0 jedec=1 bytes=4096 file=\"" + path + "\""), resolve, &error),
              nullptr);
    EXPECT_EQ(error, "line 5: flash contents file '" + path + "' is larger than 4096 bytes");
    std::remove(path.c_str());
}

// A bench with every model statement, on parts of the device table, its
// files beside the bench file.
TEST(BenchFile, ModelStatementsSetUpEachModel)
{
    const std::string folder = ::testing::TempDir();
    const std::string flash_file = folder + "/bench_test_flash.rpd";
    const std::string pr_file = folder + "/bench_test_region.rbf";
    {
        std::ofstream f(flash_file, std::ios::binary);
        f << "FLASH IMAGE";
        std::ofstream g(pr_file, std::ios::binary);
        g << std::string(1001, 'x');
    }
    const std::string text = "cable \"Models\"\n"
                             "passive_serial \"PS\" bits=64 reject_after=8 fail_reset conf_done_stuck_low\n"
                             "device part=vr2k15\n"
                             "fpga conf_done_stuck_low power_on_reset_us=500 usercode=0x1234\n"
                             "done_bits words=251:0xFFFF0000,28:0x0000FFFF flash_id=0x80009:0x0A5C3E01 present "
                             "fail_after=3\n"
                             "key family=4 state=0x11 plain_read\n"
                             "device part=vr1k05\n"
                             "hub\n"
                             "node manufacturer=110 id=4 version=1\n"
                             "pr_node version=1 words=77 frozen never_ready\n"
                             "pr_node bitstream=\"bench_test_region.rbf\"\n"
                             "device part=sx20a\n"
                             "sdm pmf_status=\"all good\" fail=0x2:refused\n"
                             "qspi cs=1 jedec=0x19BA6E bytes=0x100000 file=\"bench_test_flash.rpd\" secured\n"
                             "rsu current=0x20000 failing=0x30000 error=0x10001 retry=2 source=2\n";
    std::string error;
    auto bench = sim::Bench::parse(
        text, [](const std::string& part, sim::DeviceDesc& d) { return tapx_sim_part_desc(part, d); }, &error,
        folder + "/");
    std::remove(flash_file.c_str());
    std::remove(pr_file.c_str());
    ASSERT_TRUE(bench) << error;
    sim::Cable& c = bench->cable(0);

    auto& ps = dynamic_cast<sim::PassiveSerialFpga&>(c.passive_serial_device(0));
    EXPECT_EQ(ps.reject_after_bits, 8u);
    EXPECT_TRUE(ps.fail_reset);
    EXPECT_TRUE(ps.conf_done_stuck_low);

    const sim::SramFpga* fpga = c.tap(0).model<sim::SramFpga>();
    ASSERT_NE(fpga, nullptr);
    EXPECT_TRUE(fpga->conf_done_stuck_low);
    EXPECT_EQ(fpga->power_on_reset_us, 500u);
    EXPECT_EQ(fpga->design_usercode, 0x1234u);
    const sim::FlashFpgaDoneBits* done = c.tap(0).model<sim::FlashFpgaDoneBits>();
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->done());
    EXPECT_EQ(done->word(28), 0x0000FFFFu);
    EXPECT_EQ(done->fail_after_programs, 3u);
    const sim::KeyFpga* key = c.tap(0).model<sim::KeyFpga>();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->raw_state(), 0x11u);
    EXPECT_EQ(key->state_bits(), 9u);  // family 4

    sim::DebugHub* hub = c.tap(1).model<sim::DebugHub>();
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(hub->node_count(), 3u);
    auto& first = dynamic_cast<sim::PrControllerNode&>(hub->node(1));
    EXPECT_EQ(first.status_width(), 15u);
    EXPECT_EQ(first.bitstream_words, 77u);
    EXPECT_TRUE(first.frozen);
    EXPECT_TRUE(first.never_ready);
    auto& second = dynamic_cast<sim::PrControllerNode&>(hub->node(2));
    EXPECT_EQ(second.status_width(), 17u);
    EXPECT_EQ(second.bitstream_words, 501u);  // 1001 bytes, the last word half full
    EXPECT_FALSE(second.frozen);

    sim::SdmDevice* sdm = c.tap(2).model<sim::SdmDevice>();
    ASSERT_NE(sdm, nullptr);
    EXPECT_EQ(sdm->flash(0), nullptr);
    sim::SdmFlash* flash = sdm->flash(1);
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->jedec_id(), 0x19BA6Eu);
    EXPECT_EQ(flash->size(), 0x100000u);
    EXPECT_TRUE(flash->secured());
    const std::vector<uint8_t> start = flash->read(0, 12);
    EXPECT_EQ(std::string(start.begin(), start.begin() + 11), "FLASH IMAGE");
    EXPECT_EQ(start[11], 0xFF);
    EXPECT_EQ(sdm->rsu().current_image, 0x20000u);
    EXPECT_EQ(sdm->rsu().failing_image, 0x30000u);
    EXPECT_EQ(sdm->rsu().error_code, 0x10001u);
    EXPECT_EQ(sdm->rsu().retry_counter, 2u);
    EXPECT_EQ(sdm->rsu().error_source, 2u);
}

// What a device's statements ask for stays on that device: the next device
// of the same part starts with its description's models alone.
TEST(BenchFile, EachDeviceGetsOnlyItsOwnStatements)
{
    const std::string text = "cable \"C\"\n"
                             "device part=vr2k15\n"
                             "register 0x10 bits=8\n"
                             "hub\n"
                             "stuck 1\n"
                             "bitstream pattern=3\n"
                             "fpga conf_done_stuck_low\n"
                             "key family=1\n"
                             "done_bits words=1:2 flash_id=3:4\n"
                             "device part=vr2k15\n"
                             "device part=sx20a\n"
                             "qspi cs=0 jedec=0x19BA6E bytes=4096\n"
                             "device part=sx20a\n";
    std::string error;
    auto bench = sim::Bench::parse(text, resolve, &error);
    ASSERT_TRUE(bench) << error;
    sim::Cable& c = bench->cable(0);
    ASSERT_EQ(c.device_count(), 4u);
    ASSERT_NE(c.tap(0).model<sim::KeyFpga>(), nullptr);
    sim::SdmDevice* sdm = c.tap(2).model<sim::SdmDevice>();
    sim::SdmDevice* next_sdm = c.tap(3).model<sim::SdmDevice>();
    ASSERT_TRUE(sdm && next_sdm);
    ASSERT_NE(sdm->flash(0), nullptr);

    const sim::Tap& next = c.tap(1);
    EXPECT_EQ(next.model<sim::RegisterBank>(), nullptr);
    EXPECT_EQ(next.model<sim::DebugHub>(), nullptr);
    EXPECT_EQ(next.stuck_tdo(), -1);
    ASSERT_NE(next.model<sim::SramFpga>(), nullptr);
    EXPECT_FALSE(next.model<sim::SramFpga>()->conf_done_stuck_low);
    EXPECT_TRUE(c.tap(0).model<sim::SramFpga>()->has_expected());
    EXPECT_FALSE(next.model<sim::SramFpga>()->has_expected());
    EXPECT_EQ(next.model<sim::KeyFpga>(), nullptr);
    EXPECT_EQ(next.model<sim::FlashFpgaDoneBits>(), nullptr);
    EXPECT_EQ(next_sdm->flash(0), nullptr);
}

TEST(BenchFile, TheServerLoadsTheFileNamedByTheEnvironment)
{
    std::string path = ::testing::TempDir() + "/sim_bench_test.txt";
    {
        std::ofstream f(path);
        f << "cable \"File Cable [X-1]\" pid=3\ndevice \"ONE\" ir=4 idcode=0x00001001\n";
    }
    ::setenv("PGM_SIM_BENCH", path.c_str(), 1);
    tapx_sim_use_bench(nullptr);
    TAPX_HARDWARE hw;
    EXPECT_EQ(tapx_find_hardware("File Cable", &hw, 0), 0u);
    unsigned count = 0;
    EXPECT_EQ(tapx_read_device_chain(hw.chain, &count, nullptr, true), TAPX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);

    // A broken file leaves a bench without cables.
    {
        std::ofstream f(path);
        f << "cable \"Broken\"\ndevice \"A\" ir=oops\n";
    }
    tapx_sim_use_bench(nullptr);
    EXPECT_EQ(tapx_find_hardware(1u, &hw, 0), TAPX_ERR_UNKNOWN_HARDWARE);
    ::unsetenv("PGM_SIM_BENCH");
    tapx_sim_use_bench(nullptr);
    std::remove(path.c_str());
}

// A counted call is counted on every cable, faulted or not, from count()
// on; a call nobody counts reads 0.
TEST(FaultTable, CountsTheCallsOfACountedName)
{
    sim::FaultTable faults;
    EXPECT_EQ(faults.take("tapx_flush", 1), 0u);
    faults.count("tapx_flush");
    faults.inject("tapx_flush", 2, 1, 1);
    EXPECT_EQ(faults.take("tapx_flush", 1), 0u);
    EXPECT_EQ(faults.take("tapx_flush", 2), 2u);
    EXPECT_EQ(faults.take("tapx_lock", 1), 0u);
    EXPECT_EQ(faults.calls("tapx_flush"), 2u);
    EXPECT_EQ(faults.calls("tapx_lock"), 0u);
    faults.clear();
    EXPECT_EQ(faults.calls("tapx_flush"), 0u);
}

// --- The adapter's socket parts and the DRAVO or SEVRIN ISP port.

// A DRAVO part's description gives it its cells behind the ISP port,
// erased and with the silicon id of the device table; the slow knob
// lengthens the pulse its cells need; the adapter's knob refuses one
// command.
TEST(BenchFile, DravoAndAdapterFaultStatements)
{
    std::string error;
    auto bench = sim::Bench::parse("cable \"C\"\nadapter 9\nadapter_fault refuse_at=1\n"
                                   "device part=DRAVO64\ndevice part=SEVRIN64\ndravo slow=3\n",
                                   resolve, &error);
    ASSERT_TRUE(bench) << error;
    sim::Cable& cable = bench->cable(0);
    sim::DravoIsp* dravo = cable.tap(0).model<sim::DravoIsp>();
    sim::DravoIsp* sevrin = cable.tap(1).model<sim::DravoIsp>();
    ASSERT_NE(dravo, nullptr);
    ASSERT_NE(sevrin, nullptr);
    EXPECT_EQ(dravo->part().config().siid_text, "DRAVO64 ");
    EXPECT_EQ(dravo->part().config().columns, 160u);
    EXPECT_EQ(dravo->part().column_word(0, 0), 0x3FFu);
    EXPECT_EQ(dravo->part().config().tprogram_us, 4000u);
    EXPECT_EQ(sevrin->part().config().tprogram_us, 3 * 4000u);
    EXPECT_EQ(sevrin->part().config().terase_us, 20000u);

    ASSERT_EQ(cable.adapter()->command('x', 1), sim::ParamStatus::Ok);
    EXPECT_EQ(cable.adapter()->command('x', 0), sim::ParamStatus::WrongKind);
    EXPECT_EQ(cable.adapter()->switch_level(), 1u);
    EXPECT_EQ(cable.adapter()->command('x', 0), sim::ParamStatus::Ok);
}

INSTANTIATE_TEST_SUITE_P(
    SocketParts, BadBenchFiles,
    ::testing::Values(BadLine{"cable \"C\"\ndravo", "line 2: no device"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4\ndravo", "line 3: dravo needs a DRAVO or SEVRIN part"},
                      BadLine{"cable \"C\"\ndevice part=DRAVO64\ndravo slow=0", "line 3: dravo needs slow=1 or more"},
                      BadLine{"cable \"C\"\ndevice part=DRAVO64\ndravo slow=1001", "bad number '1001' for slow"},
                      BadLine{"cable \"C\"\ndevice part=DRAVO64\ndravo fast", "unknown dravo argument 'fast'"},
                      BadLine{"cable \"C\"\ndevice part=DRAVO64\ndravo fast=1", "unknown dravo argument 'fast='"},
                      BadLine{"adapter_fault refuse_at=1", "line 1: no cable"},
                      BadLine{"cable \"C\"\nadapter_fault refuse_at=1", "line 2: adapter_fault needs an adapter"},
                      BadLine{"cable \"C\"\nadapter 9\nadapter_fault", "line 3: adapter_fault needs refuse_at=N"},
                      BadLine{"cable \"C\"\nadapter 9\nadapter_fault refuse_at=x", "bad number 'x' for refuse_at"},
                      BadLine{"cable \"C\"\nadapter 9\nadapter_fault once", "unknown adapter_fault argument"}));

// --- LORIX1, DRAVO, SEVRIN and ZENTI parts in the adapter's socket.

// A file of the words a socket part starts with, in the test's temporary
// folder; removed at the end of the test.
class SocketPartFile : public ::testing::Test {
protected:
    void TearDown() override { std::remove(path.c_str()); }
    std::string write(const std::vector<uint8_t>& bytes)
    {
        path = ::testing::TempDir() + "socket_part_" + std::to_string(::getpid()) + ".bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        return path;
    }
    std::string path;
};

// Each kind of part gets its model in the socket from the device table's
// facts: the LORIX1 its firmware with the revision's id and pulse, the
// DRAVO its pins and cells, the ZENTI a TAP after the cable's devices. The
// file's words land in order; slow multiplies the pulse the cells need.
TEST_F(SocketPartFile, EachKindOfPartSitsInTheSocketWithItsWords)
{
    std::string error;
    write({0x34, 0x12, 0xCD, 0xAB});
    auto bench = sim::Bench::parse("cable \"L\"\nadapter 9\nsocket_part part=LORIX1 revision=2 slow=3 file=\"" + path +
                                       "\"\n"
                                       "cable \"D\"\nadapter 9\nsocket_part part=SEVRIN64 file=\"" + path +
                                       "\" two_devices\n"
                                       "cable \"Z\"\nadapter 122\ndevice part=vr1k05\nsocket_part part=ZENTI64 "
                                       "slow=2 file=\"" + path + "\" backwards\n",
                                   resolve, &error);
    ASSERT_TRUE(bench) << error;
    auto* lorix1 = dynamic_cast<sim::Lorix1Socket*>(bench->cable(0).adapter()->socket_device());
    ASSERT_NE(lorix1, nullptr);
    EXPECT_EQ(lorix1->word(0, 0), 0x1234u);
    EXPECT_EQ(lorix1->word(0, 1), 0xABCDu);
    EXPECT_EQ(lorix1->word(0, 2), 0xFFFFu);
    EXPECT_EQ(lorix1->params().id_bytes,
              (std::vector<uint32_t>{'L', 'O', 'R', 'I', 'X', '1', 0, 0, 0x02, 0x12}));
    EXPECT_EQ(lorix1->params().min_pulse_us, 3 * 200u);
    EXPECT_EQ(lorix1->params().program_mv[0], 12500u);
    EXPECT_EQ(bench->cable(0).device_count(), 0u);

    sim::ProgrammingAdapter& adapter = *bench->cable(1).adapter();
    EXPECT_EQ(adapter.contents(), sim::SocketContents::TwoDevices);
    auto* sevrin = dynamic_cast<sim::DravoPart*>(adapter.seated_part());
    ASSERT_NE(sevrin, nullptr);
    EXPECT_EQ(sevrin->config().siid_text, "SEVRIN64");
    EXPECT_EQ(sevrin->column_word(0, 0), 0x234u);
    EXPECT_EQ(sevrin->column_word(0, 1), 0x3CDu);
    EXPECT_EQ(sevrin->column_word(0, 2), 0x3FFu);
    EXPECT_EQ(sevrin->config().ntpw, 6u);
    EXPECT_EQ(sevrin->config().vpp_min_mv, 12000u - 30);
    EXPECT_EQ(sevrin->config().vpp_max_mv, 12140u + 30);
    EXPECT_EQ(sevrin->config().tprogram_us, 4000u);

    sim::Cable& z = bench->cable(2);
    ASSERT_EQ(z.device_count(), 2u);
    auto* zenti = z.tap(1).model<sim::ZentiDevice>();
    ASSERT_NE(zenti, nullptr);
    EXPECT_EQ(z.adapter()->socket_device(), static_cast<sim::SocketDevice*>(zenti));
    EXPECT_EQ(z.adapter()->contents(), sim::SocketContents::Backwards);
    EXPECT_EQ(zenti->line_words(0)[0], 0x1234u);
    EXPECT_EQ(zenti->line_words(0)[1], 0xABCDu);
    EXPECT_EQ(zenti->line_words(1), zenti->erased_words());
}

// Once the adapter powers the socket and maps the JTAG pins to it, the
// cable's JTAG signals reach the socketed ZENTI alone: the IDCODE scan and
// the instruction registers show one device, and the cable's own device
// takes no instruction meanwhile. Before that the chain reads all ones.
TEST(SocketZenti, ConnectedSocketIsTheChainAlone)
{
    std::string error;
    auto bench = sim::Bench::parse("cable \"Z\"\nadapter 122\ndevice part=vr1k05\nsocket_part part=ZENTI64\n", resolve,
                                   &error);
    ASSERT_TRUE(bench) << error;
    sim::Cable& cable = bench->cable(0);
    sim::ProgrammingAdapter& adapter = *cable.adapter();
    const sim::Tap& other = cable.tap(0);
    const sim::Tap& zenti = cable.tap(1);
    const auto ids = [&cable] {
        std::vector<uint8_t> ones(8, 0xFF), out(8);
        cable.test_logic_reset();
        cable.shift_dr(ones.data(), out.data(), 64);
        return uint64_t(out[0]) | uint64_t(out[1]) << 8 | uint64_t(out[2]) << 16 | uint64_t(out[3]) << 24 |
               uint64_t(out[4]) << 32 | uint64_t(out[5]) << 40 | uint64_t(out[6]) << 48 | uint64_t(out[7]) << 56;
    };
    EXPECT_EQ(ids(), ~uint64_t(0)) << "the socket's pins are not connected yet";

    for (const auto& [letter, value] : {std::pair<char, uint32_t>{'u', 5000u << 8 | 3}, {'x', 1},
                                        {'C', sim::ProgrammingAdapter::BOARD_PIN_MAP}})
        ASSERT_EQ(adapter.command(letter, value), sim::ParamStatus::Ok) << letter;
    ASSERT_TRUE(adapter.socket_jtag_connected());
    EXPECT_EQ(ids(), uint64_t(0xFFFFFFFF) << 32 | zenti.desc().idcode);

    // Zeros then ones through the instruction registers: the first one out
    // after the zeros is the ZENTI's length alone.
    const unsigned ir = zenti.desc().ir_length;
    std::vector<uint8_t> in(8, 0), out(8);
    for (unsigned b = 32; b < 64; ++b)
        in[b / 8] |= uint8_t(1u << (b % 8));
    const uint32_t before = other.instruction();
    cable.shift_ir(in.data(), out.data(), 64);
    unsigned first_one = 32;
    while (first_one < 64 && !(out[first_one / 8] >> (first_one % 8) & 1))
        ++first_one;
    EXPECT_EQ(first_one - 32, ir);
    EXPECT_EQ(other.instruction(), before) << "the cable's own device took an instruction";
}

// On a chain, the dravo and zenti statements give the part above its
// words (the pulse factor is met by tests/adapter/zenti_chain_slow_bench.txt
// in a pgm_host run); a part without them stays erased.
TEST_F(SocketPartFile, ChainPartsTakeTheirWordsAndKnobs)
{
    std::string error;
    write({0x34, 0x12, 0xCD, 0xAB});
    auto bench = sim::Bench::parse("cable \"C\"\ndevice part=ZENTI64\nzenti slow=3 file=\"" + path +
                                       "\"\ndevice part=DRAVO64\ndravo file=\"" + path +
                                       "\"\ndevice part=ZENTI32\n",
                                   resolve, &error);
    ASSERT_TRUE(bench) << error;
    sim::Cable& cable = bench->cable(0);
    auto* zenti = cable.tap(0).model<sim::ZentiDevice>();
    auto* dravo = cable.tap(1).model<sim::DravoIsp>();
    auto* plain = cable.tap(2).model<sim::ZentiDevice>();
    ASSERT_NE(zenti, nullptr);
    ASSERT_NE(dravo, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(zenti->line_words(0)[0], 0x1234u);
    EXPECT_EQ(zenti->line_words(0)[1], 0xABCDu);
    EXPECT_EQ(dravo->part().column_word(0, 0), 0x234u);
    EXPECT_EQ(dravo->part().column_word(0, 1), 0x3CDu);
    EXPECT_EQ(dravo->part().config().tprogram_us, 4000u);
    EXPECT_EQ(plain->line_words(0), plain->erased_words());
}

INSTANTIATE_TEST_SUITE_P(
    AdapterSocketParts, BadBenchFiles,
    ::testing::Values(
        BadLine{"socket_part part=LORIX1", "line 1: no cable"},
        BadLine{"cable \"C\"\nsocket_part part=LORIX1", "line 2: socket_part needs an adapter"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part", "line 3: socket_part needs part=PART"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=NOPE", "line 3: unknown part 'NOPE'"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=vr1k05",
                "line 3: socket_part needs a LORIX1, DRAVO, SEVRIN or ZENTI part, not 'vr1k05'"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=LORIX1\nsocket_part part=ZENTI64",
                "line 4: the adapter's socket holds one device"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_flash size=65536\nsocket_part part=DRAVO64",
                "line 4: the adapter's socket holds one device"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=DRAVO64\nsocket_flash size=65536",
                "line 4: the adapter's socket holds one device"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=LORIX1 backwards two_devices",
                "line 3: socket_part takes backwards or two_devices, not both"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=LORIX1 upside_down",
                "line 3: unknown socket_part argument 'upside_down'"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=LORIX1 fast=2", "unknown socket_part argument 'fast='"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=ZENTI64 slow=0", "line 3: socket_part needs slow=1 or more"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=ZENTI64 slow=1001", "bad number '1001' for slow"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=LORIX1 revision=3",
                "line 3: socket_part revision=3 is no revision of LORIX1"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=DRAVO64 revision=1",
                "line 3: socket_part revision= is for a LORIX1 part"},
        BadLine{"cable \"C\"\nadapter 9\nsocket_part part=DRAVO64 file=\"/no/such/file\"", "/no/such/file"},
        BadLine{"cable \"C\"\nzenti", "line 2: no device"},
        BadLine{"cable \"C\"\ndevice part=DRAVO64\nzenti", "line 3: zenti needs a ZENTI part"},
        BadLine{"cable \"C\"\ndevice part=ZENTI64\nzenti slow=0", "line 3: zenti needs slow=1 or more"},
        BadLine{"cable \"C\"\ndevice part=ZENTI64\nzenti slow=1001", "bad number '1001' for slow"},
        BadLine{"cable \"C\"\ndevice part=ZENTI64\nzenti fast", "unknown zenti argument 'fast'"},
        BadLine{"cable \"C\"\ndevice part=ZENTI64\nzenti file=\"/no/such/file\"", "/no/such/file"},
        BadLine{"cable \"C\"\ndevice part=DRAVO64\ndravo file=\"/no/such/file\"", "/no/such/file"}));

// Contents files that do not fit the part's words.
TEST_F(SocketPartFile, ContentsThatDoNotFitAreRefused)
{
    const struct {
        const char* part;
        size_t bytes;
        const char* says;
    } cases[] = {
        {"LORIX1", 3, "socket_part file holds part of a word (2 bytes a word)"},
        {"LORIX1", 2 * 256 * 64 + 2, "socket_part file holds 16385 words; the part has 16384"},
        {"DRAVO64", 2 * 160 * 16 + 2, "socket_part file holds 2561 words; the part has 2560"},
        {"ZENTI64", 2 * 39 * 82 + 2, "socket_part file holds 3199 words; the part has 3198"},
        {"ZENTI128", 4 * 23 * 80 + 4, "zenti file holds 1841 words; the part has 1840"},
        {"SEVRIN64", 2 * 160 * 16 + 2, "dravo file holds 2561 words; the part has 2560"},
        {"ZENTI128", 6, "zenti file holds part of a word (4 bytes a word)"},
    };
    for (const auto& c : cases) {
        write(std::vector<uint8_t>(c.bytes, 0));
        std::string error;
        const std::string statement(c.says, std::strchr(c.says, ' '));
        const std::string text =
            statement == "socket_part"
                ? "cable \"C\"\nadapter 9\nsocket_part part=" + std::string(c.part) + " file=\"" + path + "\""
                : "cable \"C\"\ndevice part=" + std::string(c.part) + "\n" + statement + " file=\"" + path + "\"";
        EXPECT_FALSE(sim::Bench::parse(text, resolve, &error)) << c.part;
        EXPECT_NE(error.find(std::string("line 3: ") + c.says), std::string::npos) << error;
    }
}

// Every statement of the cables, devices, hub, serial flashes and FPGAs
// refuses a word or key it does not take and an empty name.
INSTANTIATE_TEST_SUITE_P(
    UnknownWordsAndEmptyNames, BadBenchFiles,
    ::testing::Values(BadLine{"cable \"C\" speed=3", "line 1: unknown cable argument 'speed='"},
                      BadLine{"cable \"C\" extra", "line 1: unknown cable argument 'extra'"},
                      BadLine{"cable \"C\"\nparam \"\" 5", "line 2: param needs a name, not \"\""},
                      BadLine{"cable \"C\"\nparam X 5 other", "line 2: unknown param argument 'other'"},
                      BadLine{"cable \"C\"\nparam X 5 size=3", "line 2: unknown param argument 'size='"},
                      BadLine{"cable \"C\"\nparam X 5 bytes=00", "line 2: unknown param argument '5'"},
                      BadLine{"cable \"C\"\nauto_adjust 100 200", "line 2: unknown auto_adjust argument '200'"},
                      BadLine{"cable \"C\"\nunplugged now", "line 2: unknown unplugged argument 'now'"},
                      BadLine{"cable \"C\"\nunplugged at=1", "line 2: unknown unplugged argument 'at='"},
                      BadLine{"cable \"C\"\nlose_packets_after", "line 2: lose_packets_after needs a bit count"},
                      BadLine{"cable \"C\"\nlose_packets_after -5", "line 2: bad number '-5'"},
                      BadLine{"cable \"C\"\nhold chain \"\"", "line 2: hold needs an application, not \"\""},
                      BadLine{"cable \"C\"\nhold chain \"A\" now", "line 2: unknown hold argument 'now'"},
                      BadLine{"cable \"C\"\nhold device 0 \"\"", "line 2: hold needs an application, not \"\""},
                      BadLine{"cable \"C\"\nfault \"\" 2", "line 2: fault needs a call name, not \"\""},
                      BadLine{"cable \"C\"\nfault tapx_flush 2 often=3", "line 2: unknown fault argument 'often='"},
                      BadLine{"cable \"C\"\ndevice \"\" ir=4", "line 2: device needs a name, not \"\""},
                      BadLine{"cable \"C\"\ndevice \"A\" \"B\" ir=4", "line 2: unknown device argument 'B'"},
                      BadLine{"cable \"C\"\ndevice \"A\" ir_length=4", "line 2: unknown device argument 'ir_length='"},
                      BadLine{"cable \"C\"\ndevice noidcode ir=4", "line 2: device needs a name or part="},
                      BadLine{"cable \"C\"\ndevice \"A\" ir=4 idcode=1 noidcode",
                              "line 2: device takes idcode=X or noidcode, not both"},
                      BadLine{kDevice + "opcode \"\" 5", "line 3: opcode needs a role, not \"\""},
                      BadLine{kDevice + "opcode IDCODE 5 6", "line 3: unknown opcode argument '6'"},
                      BadLine{kDevice + "register 1 bits=4 width=3", "line 3: unknown register argument 'width='"},
                      BadLine{kDevice + "stuck 1 0", "line 3: unknown stuck argument '0'"},
                      BadLine{kDevice + "hub big", "line 3: unknown hub argument 'big'"},
                      BadLine{kHub + "node id=1 kind=2", "line 4: unknown node argument 'kind='"},
                      BadLine{kHub + "loader version=1 speed=2", "line 4: unknown loader argument 'speed='"},
                      BadLine{kHub + "loader\nflash size=65536 sectors=1", "line 5: unknown flash argument 'sectors='"},
                      BadLine{"cable \"C\"\nas_flash size=65536 spare", "line 2: unknown as_flash argument 'spare'"},
                      BadLine{"cable \"C\"\nadapter 1 2", "line 2: unknown adapter argument '2'"},
                      BadLine{"cable \"C\"\nadapter 1\nsocket_flash size=65536 backwards two_devices",
                              "line 3: socket_flash takes backwards or two_devices, not both"},
                      BadLine{"cable \"C\"\nadapter 1\nsocket_flash size=65536 pins=8",
                              "line 3: unknown socket_flash argument 'pins='"},
                      BadLine{"cable \"C\"\npassive_serial \"\" bits=8", "line 2: passive_serial needs a name, not \"\""},
                      BadLine{"cable \"C\"\npassive_serial \"P\" bits=8 delay=1",
                              "line 2: unknown passive_serial argument 'delay='"},
                      BadLine{kSramFpga + "bitstream pattern=1 seed=2", "line 3: unknown bitstream argument 'seed='"},
                      BadLine{kSramFpga + "bitstream pattern=1 now", "line 3: unknown bitstream argument 'now'"}));

// The knobs of the serial flashes, the serial-flash loader and the
// configuration devices and CPLDs.
INSTANTIATE_TEST_SUITE_P(
    DeviceKnobs, BadBenchFiles,
    ::testing::Values(BadLine{kHub + "loader fail_read=0x100", "line 4: bad number '0x100' for fail_read"},
                      BadLine{kHub + "loader\nflash size=65536 multi_io_only=3",
                              "line 5: flash needs multi_io_only=0, 2 or 4"},
                      BadLine{kHub + "loader\nflash size=65536 status=0x01",
                              "line 5: flash status= sets bits 2..7 only"},
                      BadLine{"cable \"C\"\nas_flash size=65536 page_program_us=x",
                              "line 2: bad number 'x' for page_program_us"},
                      BadLine{kDevice + "lorix2 stuck_busy", "line 3: lorix2 needs a LORIX2 device"},
                      BadLine{"cable \"C\"\ndevice part=LORIX2\nlorix2 failure_bits=4",
                              "line 3: bad number '4' for failure_bits"},
                      BadLine{"cable \"C\"\ndevice part=LORIX2\nlorix2 slow", "line 3: unknown lorix2 argument 'slow'"},
                      BadLine{kDevice + "torvil user_mode", "line 3: torvil needs a TORVIL or TORVIN device"},
                      BadLine{"cable \"C\"\ndevice part=TORVIL240\ntorvil weak_words=1,x",
                              "line 3: torvil weak_words= needs WORD,..."},
                      BadLine{kDevice + "kedra failure", "line 3: kedra needs a KEDRA device"},
                      BadLine{"cable \"C\"\ndevice part=KEDRA1\nkedra stuck_sector=x",
                              "line 3: bad number 'x' for stuck_sector"},
                      BadLine{"cable \"C\"\ndevice part=KEDRA1\nkedra erase_us=-1",
                              "line 3: bad number '-1' for erase_us"}));

// With part=, a flag after the keyword is no name: the device keeps the
// part's name and has no IDCODE.
TEST(BenchFile, APartDeviceTakesNoidcodeAsAFlag)
{
    std::string error;
    auto bench = sim::Bench::parse("cable \"C\"\ndevice part=vr1k05 noidcode\n", resolve, &error);
    ASSERT_TRUE(bench) << error;
    const sim::DeviceDesc& desc = bench->cable(0).tap(0).desc();
    EXPECT_EQ(desc.name, "vr1k05");
    EXPECT_FALSE(desc.has_idcode);
}

// The knobs of a serial flash and of a TORVIL reach their models; a KEDRA
// with knobs still answers on its TAP.
TEST(BenchFile, DeviceKnobsReachTheirModels)
{
    std::string error;
    auto bench = sim::Bench::parse("cable \"C\"\nas_flash size=65536 status=0x1C busy_forever\n"
                                   "device part=TORVIL240\ntorvil user_mode weak_words=3\n"
                                   "device part=KEDRA1\nkedra failure stuck_sector=0 erase_us=10\n",
                                   resolve, &error);
    ASSERT_TRUE(bench) << error;
    sim::Cable& cable = bench->cable(0);
    auto* port = dynamic_cast<sim::ActiveSerialFlash*>(cable.active_serial_device());
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->flash().status() & 0x1D, 0x1D) << "protected and busy";
    const sim::TorvilDevice* torvil = cable.tap(0).model<sim::TorvilDevice>();
    ASSERT_NE(torvil, nullptr);
    EXPECT_TRUE(torvil->user_mode());
    EXPECT_NE(cable.tap(1).model<sim::KedraDevice>(), nullptr);
}

} // namespace
