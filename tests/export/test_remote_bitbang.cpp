// The remote-bitbang server over a raw socket: a player reads the chain's
// IDCODEs one TCK edge at a time, whether it sends its edges ahead of the
// answers or waits for each answer first, and resets, blinks and quits.
#include "sim_bench.h"
#include "sim_remote_bitbang.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace exporttest {
namespace {

constexpr uint32_t ID_A = 0x12345679, ID_B = 0x0ABCDEF1;

// A player's end of the connection.
class Player {
public:
    explicit Player(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        // A server that never answers fails the test instead of hanging it.
        timeval limit{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Each small request goes out at once, as a player's would.
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Player() { close(m_fd); }

    void send_text(const std::string& text) { ASSERT_EQ(send(m_fd, text.data(), text.size(), 0), ssize_t(text.size())); }
    // Exactly n answer characters ("" when the connection ends first).
    std::string receive(size_t n)
    {
        std::string got;
        char buffer[256];
        while (got.size() < n) {
            const ssize_t r = recv(m_fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
            if (r <= 0)
                return got;
            got.append(buffer, size_t(r));
        }
        return got;
    }
    bool closed_by_server()
    {
        char c;
        return recv(m_fd, &c, 1, 0) == 0;
    }

    bool connected = false;

private:
    int m_fd = -1;
};

// One TCK cycle as a bit-banging player makes it: the levels with TCK low,
// then TCK high.
std::string cycle(bool tms, bool tdi)
{
    const char low = char('0' + (tms << 1) + tdi);
    return std::string{low, char(low + 4)};
}

std::string tms_path(const std::string& bits)
{
    std::string out;
    for (char b : bits)
        out += cycle(b == '1', false);
    return out;
}

uint32_t word(const std::string& bits, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 32; ++i)
        v |= uint32_t(bits.at(at + i) == '1') << i;
    return v;
}

class RemoteBitbang : public ::testing::Test {
protected:
    void SetUp() override
    {
        cable = &bench.add_cable("Bitbang Cable [SIM-1]");
        for (auto [idcode, ir] : {std::pair<uint32_t, unsigned>{ID_A, 4}, {ID_B, 6}}) {
            sim::DeviceDesc desc;
            desc.name = "T";
            desc.idcode = idcode;
            desc.ir_length = ir;
            desc.opcodes["IDCODE"] = 1;
            cable->add_device(desc);
        }
        server = std::make_unique<sim::RemoteBitbangServer>(*cable);
        ASSERT_TRUE(server->start());
        ASSERT_NE(server->port(), 0);
    }
    void TearDown() override { server->stop(); }

    // Reads the 64 bits of the two IDCODE registers from Test-Logic-Reset:
    // batched sends the whole scan at once; otherwise the player waits for
    // each answer before it raises TCK.
    std::string read_idcodes(Player& player, bool batched)
    {
        player.send_text(tms_path("11111") + tms_path("0100"));
        std::string answers;
        std::string scan;
        for (int i = 0; i < 64; ++i) {
            const bool last = i == 63;
            const char low = char('0' + (last ? 2 : 0));
            if (batched) {
                scan += std::string{low, 'R', char(low + 4)};
            } else {
                player.send_text(std::string{low, 'R'});
                answers += player.receive(1);
                player.send_text(std::string{char(low + 4)});
            }
        }
        if (batched) {
            player.send_text(scan);
            answers = player.receive(64);
        }
        player.send_text(tms_path("10"));  // Update-DR, Run-Test/Idle
        return answers;
    }

    sim::Bench bench;
    sim::Cable* cable = nullptr;
    std::unique_ptr<sim::RemoteBitbangServer> server;
};

TEST_F(RemoteBitbang, PlayerReadsTheIdcodesWhetherItWaitsForAnswersOrNot)
{
    for (bool batched : {true, false}) {
        Player player(server->port());
        ASSERT_TRUE(player.connected);
        const std::string bits = read_idcodes(player, batched);
        ASSERT_EQ(bits.size(), 64u) << batched;
        // The device nearest TDO comes out first.
        EXPECT_EQ(word(bits, 0), ID_B) << batched;
        EXPECT_EQ(word(bits, 32), ID_A) << batched;
        player.send_text("Q");
        EXPECT_TRUE(player.closed_by_server());
        EXPECT_EQ(cable->state(), sim::TapState::RunTestIdle);
    }
    const sim::RemoteBitbangStats stats = server->stats();
    EXPECT_EQ(stats.connections, 2u);
    EXPECT_EQ(stats.reads, 128u);
    EXPECT_TRUE(stats.quit);
    // Every bit the waiting player asked for was clocked early, and its own
    // rising edge then made no second clock: 9 + 64 + 2 clocks per player.
    EXPECT_GE(stats.early_clocks, 64u);
    EXPECT_EQ(stats.clocks, 2u * (9 + 64 + 2));
    EXPECT_EQ(cable->stats().bits_shifted, 128u);
}

TEST_F(RemoteBitbang, ReadWhileTckIsHighAnswersTheBitJustShifted)
{
    Player player(server->port());
    player.send_text(tms_path("11111") + tms_path("0100"));
    // First bit: raise TCK, then read (TDO still shows the bit that left).
    player.send_text("04R");
    EXPECT_EQ(player.receive(1), "1") << "bit 0 of an IDCODE is 1";
    // Second bit: the read with TCK low waits for the edge.
    player.send_text("0R4");
    EXPECT_EQ(player.receive(1), std::string(1, char('0' + ((ID_B >> 1) & 1))));
}

TEST_F(RemoteBitbang, TrstResetsTheTapsAndOtherRequestsAreHarmless)
{
    Player player(server->port());
    // Wander into Shift-IR, then reset with TRST alone.
    player.send_text(tms_path("01100") + "t" + "r" + "B" + "x\n");
    player.send_text(tms_path("0100"));
    std::string scan;
    for (int i = 0; i < 32; ++i)
        scan += std::string{'0', 'R', '4'};
    player.send_text(scan);
    EXPECT_EQ(word(player.receive(32), 0), ID_B) << "Test-Logic-Reset selects IDCODE";
    player.send_text("sz");
    player.send_text("Q");
    EXPECT_TRUE(player.closed_by_server());
    const sim::RemoteBitbangStats stats = server->stats();
    EXPECT_EQ(stats.trst_resets, 1u);
    EXPECT_EQ(stats.srst_resets, 1u);
    EXPECT_TRUE(stats.led);
    EXPECT_EQ(stats.unknown, 2u);
    EXPECT_EQ(cable->stats().wait_us, 1u);
}

} // namespace
} // namespace exporttest
