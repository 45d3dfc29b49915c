#include "sim_remote_bitbang.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr size_t RECEIVE_BYTES = 65536;
// TMS high for five clocks reaches Test-Logic-Reset from any state.
constexpr uint8_t RESET_TMS = 0x1F;
constexpr size_t RESET_CLOCKS = 5;
constexpr uint64_t SLEEP_LONG_US = 1000;
constexpr uint64_t SLEEP_SHORT_US = 1;

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool send_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// True when the descriptor has input waiting right now.
bool input_waiting(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

} // namespace

// The pin levels and the reads of one player.
struct RemoteBitbangServer::Connection {
    explicit Connection(Cable& c) : cable(c) {}

    // One request; false when the player quits.
    bool handle(char c)
    {
        ++stats.requests;
        if (c >= '0' && c <= '7') {
            const unsigned v = unsigned(c - '0');
            const bool rising = !tck && (v & 4);
            tck = v & 4;
            tms = v & 2;
            tdi = v & 1;
            if (rising)
                rising_edge();
            return true;
        }
        switch (c) {
        case 'R':
            ++stats.reads;
            if (tck || early)
                answer();
            else
                ++pending_reads;
            return true;
        case 'r':
        case 's':
        case 't':
        case 'u': {
            settle();
            early = false;
            const unsigned v = unsigned(c - 'r');
            if (v & 2) {
                ++stats.trst_resets;
                cable.clock_bits(&RESET_TMS, nullptr, nullptr, RESET_CLOCKS);
            }
            if (v & 1)
                ++stats.srst_resets;
            return true;
        }
        case 'B':
        case 'b':
            stats.led = c == 'B';
            return true;
        case 'Z':
        case 'z':
            settle();
            cable.wait(c == 'Z' ? SLEEP_LONG_US : SLEEP_SHORT_US);
            return true;
        case 'Q':
            settle();
            stats.quit = true;
            return false;
        default:
            ++stats.unknown;
            return true;
        }
    }

    // The reads waiting for an edge that the player holds back: the edge is
    // made now with the levels already set.
    void settle()
    {
        if (pending_reads == 0)
            return;
        clock();
        early = true;
        ++stats.early_clocks;
        answer_pending();
    }

    void rising_edge()
    {
        // An edge made early stands for this one.
        if (early)
            early = false;
        else
            clock();
        answer_pending();
    }

    void clock()
    {
        const uint8_t ms = tms, di = tdi;
        uint8_t out = 0;
        cable.clock_bits(&ms, &di, &out, 1);
        last_tdo = out & 1;
        ++stats.clocks;
    }

    void answer() { output += last_tdo ? '1' : '0'; }

    void answer_pending()
    {
        for (; pending_reads > 0; --pending_reads)
            answer();
    }

    Cable& cable;
    bool tck = false, tms = false, tdi = false;
    // TDO as the last clock left it; TDO floats high outside the shift states.
    bool last_tdo = true;
    // Reads made while TCK was low, answered by the next rising edge.
    unsigned pending_reads = 0;
    // The next rising edge was made already (settle).
    bool early = false;
    std::string output;
    RemoteBitbangStats stats;
};

RemoteBitbangServer::RemoteBitbangServer(Cable& cable) : m_cable(cable) {}

RemoteBitbangServer::~RemoteBitbangServer() { stop(); }

bool RemoteBitbangServer::start()
{
    if (m_thread.joinable() || m_listen_fd >= 0)
        return false;
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen_fd, 1) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(m_wake_pipe, O_CLOEXEC) != 0) {
        close_fd(m_listen_fd);
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_stopping = false;
    m_thread = std::thread([this] { serve(); });
    return true;
}

void RemoteBitbangServer::stop()
{
    if (m_thread.joinable()) {
        m_stopping = true;
        const char wake = 'x';
        if (::write(m_wake_pipe[1], &wake, 1) < 0) {
            // The pipe is only ever full of wake-ups; the thread sees the
            // flag at its next poll either way.
        }
        m_thread.join();
    }
    close_fd(m_listen_fd);
    close_fd(m_wake_pipe[0]);
    close_fd(m_wake_pipe[1]);
}

RemoteBitbangStats RemoteBitbangServer::stats() const
{
    std::lock_guard<std::mutex> lock(m_stats_mutex);
    return m_stats;
}

bool RemoteBitbangServer::wait_for_input(int fd)
{
    while (!m_stopping) {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (m_stopping || (p[1].revents & POLLIN))
            return false;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
            return true;
    }
    return false;
}

void RemoteBitbangServer::serve()
{
    while (wait_for_input(m_listen_fd)) {
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Answers to reads go out as soon as they are known.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve_connection(fd);
        close_fd(fd);
    }
}

void RemoteBitbangServer::serve_connection(int fd)
{
    Connection connection(m_cable);
    {
        std::lock_guard<std::mutex> lock(m_stats_mutex);
        ++m_stats.connections;
        connection.stats = m_stats;
        connection.stats.quit = false;
    }
    std::string input(RECEIVE_BYTES, '\0');
    bool open = true;
    while (open && wait_for_input(fd)) {
        const ssize_t n = ::recv(fd, &input[0], input.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n && open; ++i)
            open = connection.handle(input[size_t(i)]);
        if (open && connection.pending_reads > 0 && !input_waiting(fd))
            connection.settle();
        if (!connection.output.empty()) {
            open = send_all(fd, connection.output) && open;
            connection.output.clear();
        }
        std::lock_guard<std::mutex> lock(m_stats_mutex);
        m_stats = connection.stats;
    }
}

} // namespace sim
