// Network-cable discovery against a responder on the loopback interface.
#include "pgme_entry.h"

#include "sup_gen.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Answers the first request it hears with the given datagrams, sent to the
// reply port the request names; counts every request.
class Responder {
public:
    explicit Responder(std::vector<std::string> replies) : m_replies(std::move(replies))
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(local.sin_port);
        timeval timeout{0, 200000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        m_thread = std::thread([this] { serve(); });
    }
    ~Responder()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }
    int requests() const { return m_requests; }

private:
    void serve()
    {
        char buffer[256];
        while (!m_stop) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(m_fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            buffer[n] = '\0';
            const char* reply_port = std::strstr(buffer, "REPLYPORT=");
            if (std::strncmp(buffer, "VORDAN\n", 7) != 0 || !reply_port)
                continue;
            if (m_requests++ > 0)
                continue;
            from.sin_port = htons(uint16_t(std::atoi(reply_port + 10)));
            for (const std::string& reply : m_replies)
                sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    std::vector<std::string> m_replies;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string announcement(const std::string& product, const std::string& host, const std::string& address, int port)
{
    return "VORDAN\nPRODUCT=" + product + "\nHOSTNAME=" + host + "\nIPADDRESS=" + address +
           "\nPORT=" + std::to_string(port) + "\n";
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override { gen_clock_set_virtual(true); }
    void TearDown() override
    {
        while (list) {
            LNP_CABLE_RECORD* next = list->next;
            delete list;
            list = next;
        }
        gen_clock_set_virtual(false);
    }
    LNP_CABLE_RECORD* list = nullptr;
};

TEST_F(Discovery, DistinctCablesNewestFirst)
{
    Responder responder({announcement("LanProbe", "lab-1", "127.0.0.1", 1309),
                         announcement("LanProbe", "lab-1", "127.0.0.1", 1309),
                         announcement("LanProbe", "lab-1", "127.0.0.1", 1310)});
    EXPECT_EQ(pgme_lnp_locate(&list, "127.0.0.1", responder.port(), 3), 2);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->port, 1310u);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->port, 1309u);
    EXPECT_STREQ(list->next->hostname, "lab-1");
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(responder.requests(), 2) << "the request goes out twice";
}

TEST_F(Discovery, LongValuesAreCutToTheirFields)
{
    const std::string long_name(100, 'h');
    Responder responder({"VORDAN\nPRODUCT=" + std::string(80, 'p') + "\nHOSTNAME=" + long_name +
                         "\nIPADDRESS=127.0.0.1\nPORT=7\nEXTRA=ignored"});
    EXPECT_EQ(pgme_lnp_locate(&list, "127.0.0.1", responder.port(), 2), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list->hostname), std::string(63, 'h'));
    EXPECT_EQ(std::string(list->product), std::string(63, 'p'));
    EXPECT_EQ(list->port, 7u);
}

TEST_F(Discovery, RepliesFromAnotherSenderOrNotOfTheProtocolAreIgnored)
{
    Responder responder({announcement("LanProbe", "spoof", "10.0.0.9", 1309), "HELLO\nPORT=1\n",
                         std::string("VORDA")});
    EXPECT_EQ(pgme_lnp_locate(&list, "127.0.0.1", responder.port(), 2), 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(Discovery, NoSecondsSendsTheRequestsAndReturnsAtOnce)
{
    Responder responder({announcement("LanProbe", "lab-1", "127.0.0.1", 1309)});
    EXPECT_EQ(pgme_lnp_locate(&list, "127.0.0.1", responder.port(), 0), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(pgme_lnp_locate(&list, "not an address", responder.port(), 1), 0);
}

TEST(CopyString, StopsAtTheStopCharacterOrTheSize)
{
    char out[8];
    pgme_copy_str(out, "abc\ndef", '\n', sizeof out);
    EXPECT_STREQ(out, "abc");
    pgme_copy_str(out, "abcdefghij", '\n', sizeof out);
    EXPECT_STREQ(out, "abcdefg");
    pgme_copy_str(out, "abc", '\n', 1);
    EXPECT_STREQ(out, "");
}

} // namespace
