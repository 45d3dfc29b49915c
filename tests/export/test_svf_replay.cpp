// An outside SVF player (Debian's openocd, through its remote_bitbang adapter
// driver) replays the exported file on a fresh bench: the FPGAs end up
// configured with the same bitstreams as when the engine drove them itself.
#include "export_bench.h"

#include "pgme_engine.h"
#include "sim_remote_bitbang.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

extern char** environ;

namespace exporttest {
namespace {

// The player gets this long before `timeout` ends it, s.
constexpr const char* PLAYER_LIMIT_S = "120";

// Runs a program (searched on PATH) with its output in `log`; the exit
// status, or -1 when it could not be started or did not exit normally.
int run(const std::vector<std::string>& args, const std::string& log)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

struct Part {
    const char* name;
    size_t stream_bytes;  // 0: stays in BYPASS
};

// FPGAs at both ends, so that each one's scans have a header (TDO side) and
// a trailer (TDI side) of different lengths, for instructions and for data.
const Part CHAIN[] = {{"vr1k05", 6144}, {"LORIX2", 0}, {"vr0k02", 3072}};

class SvfReplay : public ExportBench {
protected:
    // The chain of CHAIN on the cable, with elements that read the FPGAs'
    // files.
    void build()
    {
        unsigned seed = 21;
        for (const Part& p : CHAIN) {
            streams.push_back(p.stream_bytes ? bitstream(p.stream_bytes, seed++) : std::vector<uint8_t>());
            add_part(p.name, streams.back());
        }
    }

    std::vector<std::vector<uint8_t>> streams;
};

TEST_F(SvfReplay, OpenocdConfiguresTheChainLikeEngage)
{
    ScratchFolder work;
    const std::string log = work.file("openocd.log");
    if (run({"openocd", "--version"}, log) != 0)
        GTEST_SKIP() << "openocd cannot be run here (install Debian's openocd package): " << read_text(log);

    // The engine configures the chain itself...
    build();
    for (const Part& p : CHAIN)
        add_element(p.name, p.stream_bytes ? unsigned(PGM_OP_PROGRAM) : 0u);
    tapx_sim_use_bench(bench);
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(cable->persistent_id()));
    ASSERT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, nullptr)) << ::testing::PrintToString(posted_texts());
    // The FPGAs of the chain and their streams, in chain order.
    std::vector<const std::vector<uint8_t>*> fpga_streams;
    for (const auto& stream : streams)
        if (!stream.empty())
            fpga_streams.push_back(&stream);
    ASSERT_EQ(fpgas.size(), fpga_streams.size());
    for (size_t i = 0; i < fpgas.size(); ++i)
        expect_configured(fpgas[i], *fpga_streams[i]);

    // ... and writes the same work as SVF.
    const std::string svf = work.file("chain.svf");
    ASSERT_TRUE(programmer.generate_svf_files(&chain, FIO_PATH(svf), 0, true, "replay", 0));

    // A fresh bench, served to the player.
    auto replay = std::make_shared<sim::Bench>();
    sim::Cable& replay_cable = replay->add_cable("Replay Cable [SIM-2]");
    std::vector<std::shared_ptr<sim::SramFpga>> replay_fpgas;
    for (size_t i = 0; i < std::size(CHAIN); ++i) {
        sim::DeviceDesc desc = tapx_sim_part_desc(CHAIN[i].name);
        // The player keeps no wait given in seconds alone ("RUNTEST t SEC":
        // openocd cannot turn it into clocks for this adapter and sends no
        // sleep), so the replayed devices are not held to their
        // configuration delay; the engine's own run above is.
        desc.facts["config_delay_us"] = 0;
        sim::Tap& tap = replay_cable.add_device(desc);
        if (sim::SramFpga::describes(desc)) {
            replay_fpgas.push_back(std::make_shared<sim::SramFpga>(desc));
            replay_fpgas.back()->expect(streams[i]);
            tap.attach(replay_fpgas.back());
        }
    }
    sim::RemoteBitbangServer server(replay_cable);
    ASSERT_TRUE(server.start());

    std::vector<std::string> args = {"timeout", PLAYER_LIMIT_S, "openocd",
                                     "-c", "adapter driver remote_bitbang",
                                     "-c", "remote_bitbang host 127.0.0.1",
                                     "-c", "remote_bitbang port " + std::to_string(server.port()),
                                     "-c", "transport select jtag",
                                     "-c", "gdb_port disabled",
                                     "-c", "tcl_port disabled",
                                     "-c", "telnet_port disabled"};
    // The player declares the TAPs from TDO towards TDI.
    for (size_t i = std::size(CHAIN); i-- > 0;) {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(CHAIN[i].name, nullptr);
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", device->get_jtag_info()->get_idcode(0));
        args.push_back("-c");
        args.push_back("jtag newtap dev" + std::to_string(i) + " tap -irlen " +
                       std::to_string(device->get_jtag_info()->get_ir_length()) + " -expected-id " + id);
    }
    for (const char* c : {"init", "", "shutdown"}) {
        args.push_back("-c");
        args.push_back(*c ? c : "svf -quiet " + svf);
    }
    const int status = run(args, log);
    server.stop();
    ASSERT_EQ(status, 0) << read_text(log);

    ASSERT_EQ(replay_fpgas.size(), fpgas.size());
    for (size_t i = 0; i < fpgas.size(); ++i) {
        expect_configured(replay_fpgas[i].get(), *fpga_streams[i]);
        // Bit for bit what engage left.
        EXPECT_EQ(replay_fpgas[i]->received(), fpgas[i]->received());
    }
    EXPECT_GT(server.stats().clocks, 6144u * 8);
}

} // namespace
} // namespace exporttest
