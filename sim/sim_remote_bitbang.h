// A cable's chain served over the remote-bitbang protocol of outside JTAG
// players (OpenOCD's "remote_bitbang" adapter driver), so that a player can
// replay a vector file on the simulated hardware.
//
// Protocol. The player connects over TCP (here 127.0.0.1, a port the system
// chooses) and sends one ASCII character per request:
//   '0'..'7'  set TCK, TMS and TDI to the bits of (c - '0'): TCK = bit 2,
//             TMS = bit 1, TDI = bit 0. A rising edge of TCK clocks the chain
//             once with the TMS and TDI given with it.
//   'R'       read TDO; the answer is one character, '0' or '1'.
//   'r'..'u'  reset: (c - 'r') gives TRST = bit 1, SRST = bit 0. An asserted
//             TRST puts every TAP in Test-Logic-Reset; SRST has nothing to
//             reset on the bench and is only counted.
//   'B', 'b'  blink the cable's light on, off.
//   'Q'       quit: the server closes the connection.
//   'Z', 'z'  (the optional remote sleep) wait 1 ms, 1 us with TCK stopped.
// Any other character is counted and ignored.
//
// TDO. As on real hardware, TDO changes on the falling edge of TCK: a read
// while TCK is high answers the bit that left the chain at the last rising
// edge, and a read while TCK is low answers the bit the next rising edge
// shifts out. Such a read is answered when that edge arrives. A player that
// waits for the answer before it sends the edge gets it as soon as its input
// stops: the server then makes the edge itself with the TMS and TDI already
// set, and the rising edge that follows completes that clock instead of
// making another one. Answers are sent in the order of the reads.
//
// Connections are served one at a time, until stop(). The server runs the
// cable from its own thread: nothing else may use the cable while a player
// is connected.
#pragma once

#include "sim_cable.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sim {

struct RemoteBitbangStats {
    uint64_t connections = 0;
    uint64_t requests = 0;      // characters received
    uint64_t clocks = 0;        // rising edges of TCK
    uint64_t reads = 0;         // 'R' answered
    uint64_t early_clocks = 0;  // edges made before the player sent them
    uint64_t trst_resets = 0;   // resets with TRST asserted
    uint64_t srst_resets = 0;   // resets with SRST asserted
    uint64_t unknown = 0;       // characters outside the protocol
    bool led = false;
    bool quit = false;          // the last connection ended with 'Q'
};

class RemoteBitbangServer {
public:
    explicit RemoteBitbangServer(Cable& cable);
    ~RemoteBitbangServer();
    RemoteBitbangServer(const RemoteBitbangServer&) = delete;
    RemoteBitbangServer& operator=(const RemoteBitbangServer&) = delete;

    // Listens on 127.0.0.1 at a free port and starts serving. False when the
    // socket cannot be set up (or the server runs already).
    bool start();
    // The port listened on (0 before start).
    uint16_t port() const { return m_port; }
    // Closes the connection and the socket and waits for the server's
    // thread. Safe to call more than once.
    void stop();

    RemoteBitbangStats stats() const;

private:
    struct Connection;
    // Waits until `fd` can be read; false when the server stops (or poll
    // fails).
    bool wait_for_input(int fd);
    void serve();
    void serve_connection(int fd);

    Cable& m_cable;
    int m_listen_fd = -1;
    int m_wake_pipe[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_stats_mutex;
    RemoteBitbangStats m_stats;
};

} // namespace sim
