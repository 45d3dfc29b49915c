// Discovery of network-attached download cables: a UDP request that names
// our reply port, sent twice, and the announcements of the cables that hear
// it.
#include "pgme_entry.h"

#include "sup_gen.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int BIND_TRIES = 20;
constexpr size_t MAX_DATAGRAM = 4096;
constexpr uint64_t SECOND_US = 1000000;
// How long each second of the search listens on the socket before the rest
// of the second passes on the process clock.
constexpr long LISTEN_SLICE_US = 50000;
// Datagrams read in one second before the rest of that second is let pass,
// so that a flood of replies cannot hold the search past its deadline.
constexpr unsigned DATAGRAMS_PER_SECOND = 1024;

struct Socket {
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool same_record(const LNP_CABLE_RECORD& a, const LNP_CABLE_RECORD& b)
{
    return std::strcmp(a.product, b.product) == 0 && std::strcmp(a.hostname, b.hostname) == 0 &&
           std::strcmp(a.ipaddress, b.ipaddress) == 0 && a.port == b.port;
}

// Fills `record` from the reply's lines. False for a datagram that is not an
// announcement.
bool parse_reply(const char* text, LNP_CABLE_RECORD& record)
{
    if (std::strncmp(text, "VORDAN", 6) != 0)
        return false;
    std::memset(&record, 0, sizeof record);
    for (const char* line = text; line && *line; line = std::strchr(line, '\n'), line = line ? line + 1 : nullptr) {
        if (std::strncmp(line, "PRODUCT=", 8) == 0)
            pgme_copy_str(record.product, line + 8, '\n', sizeof record.product);
        else if (std::strncmp(line, "HOSTNAME=", 9) == 0)
            pgme_copy_str(record.hostname, line + 9, '\n', sizeof record.hostname);
        else if (std::strncmp(line, "IPADDRESS=", 10) == 0)
            pgme_copy_str(record.ipaddress, line + 10, '\n', sizeof record.ipaddress);
        else if (std::strncmp(line, "PORT=", 5) == 0)
            record.port = unsigned(std::strtoul(line + 5, nullptr, 10));
    }
    return true;
}

// A cable answers for itself: its announced address must be the one the
// datagram came from.
bool sender_is_announced(const sockaddr_in& from, const LNP_CABLE_RECORD& record)
{
    in_addr announced{};
    return inet_pton(AF_INET, record.ipaddress, &announced) == 1 && announced.s_addr == from.sin_addr.s_addr;
}

void delete_list(LNP_CABLE_RECORD* record)
{
    while (record) {
        LNP_CABLE_RECORD* next = record->next;
        delete record;
        record = next;
    }
}

} // namespace

void pgme_copy_str(char* destination, const char* source, char stop, unsigned size)
{
    if (size == 0 || !destination)
        return;
    unsigned n = 0;
    while (source && n + 1 < size && source[n] != '\0' && source[n] != stop) {
        destination[n] = source[n];
        ++n;
    }
    destination[n] = '\0';
}

int pgme_lnp_locate(LNP_CABLE_RECORD** list, const char* address, int port, int seconds)
{
    if (!list)
        return 0;
    delete_list(*list);
    *list = nullptr;

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(uint16_t(port));
    if (!address || inet_pton(AF_INET, address, &target.sin_addr) != 1)
        return 0;

    Socket sock;
    sock.fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock.fd < 0)
        return 0;
    int local_port = 0;
    for (int attempt = 0; attempt < BIND_TRIES && local_port == 0; ++attempt) {
        int candidate = int(double(std::rand()) * 60000.0 / 2147483648.0 + 4000.0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(uint16_t(candidate));
        if (bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
            local_port = candidate;
    }
    if (local_port == 0)
        return 0;

    int on = 1;
    setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    char request[64];
    int length = std::snprintf(request, sizeof request, "VORDAN\nREPLYPORT=%d\n", local_port);
    sendto(sock.fd, request, size_t(length), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    if (sendto(sock.fd, request, size_t(length), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) != length)
        return 0;
    if (seconds < 1)
        return 0;

    int count = 0;
    char buffer[MAX_DATAGRAM + 1];
    // The search ends after `seconds` seconds however many replies arrive.
    const uint64_t deadline = gen_clock_now_us() + uint64_t(seconds) * SECOND_US;
    uint64_t second_started = gen_clock_now_us();
    unsigned datagrams = 0;
    while (gen_clock_now_us() < deadline) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock.fd, &readable);
        timeval slice{0, LISTEN_SLICE_US};
        int ready = datagrams < DATAGRAMS_PER_SECOND ? select(sock.fd + 1, &readable, nullptr, nullptr, &slice) : 0;
        if (ready < 0)
            break;
        if (ready == 0) {
            // Let the rest of this second pass before listening again.
            uint64_t spent = gen_clock_now_us() - second_started;
            if (spent < SECOND_US)
                gen_clock_sleep_us(SECOND_US - spent);
            second_started = gen_clock_now_us();
            datagrams = 0;
            continue;
        }
        ++datagrams;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t received = recvfrom(sock.fd, buffer, MAX_DATAGRAM, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (received <= 0)
            continue;
        buffer[received] = '\0';
        LNP_CABLE_RECORD reply;
        if (!parse_reply(buffer, reply) || !sender_is_announced(from, reply))
            continue;
        bool known = false;
        for (const LNP_CABLE_RECORD* r = *list; r && !known; r = r->next)
            known = same_record(*r, reply);
        if (known || count >= PGME_LNP_MAX_CABLES)
            continue;
        auto* record = new LNP_CABLE_RECORD(reply);
        record->next = *list;
        *list = record;
        ++count;
    }
    return count;
}
