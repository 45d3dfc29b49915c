// Bench files: the statements of the format, the part resolver, and clear
// failures for bad files.
#include "sim_fixture.h"
#include "sim_sfl_node.h"

#include <cstdlib>
#include <fstream>

namespace {

const char* const kBenchText = R"(# two cables
cable "Lab Cable [USB-1]" pid=5 features=4
param JtagClock 24000000
param MaxShiftLen 65536 readonly
param Q bytes=0a0B
auto_adjust 12000000
fault tapx_flush 2 times=1 skip=1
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

bool resolve(const std::string& part, sim::DeviceDesc& d)
{
    if (part != "KNOWN_PART")
        return false;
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
    sim::Cable& d = bench->cable(1);
    EXPECT_EQ(d.persistent_id(), 2u);
    EXPECT_FALSE(d.present());
    EXPECT_EQ(d.chain_holder(), "Board Monitor");
    EXPECT_EQ(d.device_holder(0), "Other App");
}

// A loader with two cascaded flashes on the hub of an FPGA.
TEST(BenchFile, LoaderAndFlashStatements)
{
    const char* text = R"(
cable "C"
device "FPGA" ir=10 idcode=0x0312A0C5
hub
node manufacturer=110 id=113 version=1
loader version=3 quad
flash size=2097152 capacity=0x15 type=0x20 manufacturer=0x6E siid=20
flash size=2097152 capacity=0x15 type=0x20 manufacturer=0x6E sector=32768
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
}

struct BadLine {
    const char* text;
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
                      BadLine{"cable \"C\"\nparam X -1", "line 2: bad number '-1'"},
                      BadLine{"cable \"C\" pid=3\ncable \"D\" pid=3", "line 2: two cables with pid 3"},
                      BadLine{"# nothing", "no cable in bench file"}));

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

} // namespace
