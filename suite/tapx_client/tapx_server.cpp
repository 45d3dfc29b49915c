/*
 * Keeps the state shared by the client calls in one process-wide object: the bench, the chain and
 * open records and the client names. A handle goes through check_open and on to check_chain, where
 * faults are taken and lost cables noticed, before the cable is used; pass_time then moves the
 * process clock on. Members leave locking to their caller, and only wait_for lets go of the lock
 * for a while. The calling client is a per-thread value, so it needs no lock.
 */
#include "tapx_server.h"

#include "sup_gen.h"
#include "tapx_client_internal.h"
#include "tapx_client_sim.h"

#include <cstdio>

namespace tapx {

namespace {

// Starts at 1, the client the Server constructor names and use_bench keeps.
thread_local unsigned t_client = 1;

} // namespace

Server& Server::get()
{
    static Server instance;
    return instance;
}

Server::Server()
{
    m_clients[1] = "this application";
    m_resolver = [](const std::string& part, sim::DeviceDesc& desc) { return tapx_sim_part_desc(part, desc); };
}

unsigned current_client()
{
    return t_client;
}

const std::shared_ptr<sim::Bench>& Server::bench()
{
    if (!m_bench) {
        // The simulated hardware keeps its own time; the process follows it.
        gen_clock_set_virtual(true);
        std::string error;
        m_bench = sim::Bench::from_environment(m_resolver, &error);
        m_bench_error.clear();
        if (!m_bench) {
            m_bench_error = error;
            std::fprintf(stderr, "JTAG server: bench not loaded: %s\n", error.c_str());
            // A default bench stands in, so later calls find m_bench set and do not repeat the
            // failed load.
            m_bench = std::make_shared<sim::Bench>();
        }
        m_bench->set_host_clock(gen_clock_now_us);
    }
    return m_bench;
}

void Server::use_bench(std::shared_ptr<sim::Bench> bench)
{
    // Clients may still hold these records, so they are marked dead, not erased; check_chain then
    // answers TAPX_ERR_UNKNOWN_HARDWARE. The map by cable address must be emptied, as a new cable
    // could reuse an old address.
    for (auto& c : m_chains)
        c->live = false;
    m_chain_of.clear();
    m_live_opens.clear();
    // upper_bound(1) is the first id above 1: of clients 1, 2 and 3 only 1 stays, and numbering
    // restarts at 2.
    m_clients.erase(m_clients.upper_bound(1), m_clients.end());
    m_next_client = 2;
    // With a null bench, the next bench() call loads one from the environment.
    m_bench = std::move(bench);
    if (m_bench) {
        gen_clock_set_virtual(true);
        // The bench's loaders grant on the process clock, through the
        // engine's sleeps between its polls.
        m_bench->set_host_clock(gen_clock_now_us);
    }
}

TAPX_CHAIN* Server::chain_for(sim::Cable& cable)
{
    auto it = m_chain_of.find(&cable);
    if (it != m_chain_of.end())
        return it->second;
    m_chains.push_back(std::make_unique<TAPX_CHAIN>());
    TAPX_CHAIN* chain = m_chains.back().get();
    chain->cable = &cable;
    // Loss count and time start at the cable's present values, so what happened before this record
    // existed is not charged to it.
    chain->losses_seen = cable.losses();
    chain->reported_us = cable.now_us();
    m_chain_of[&cable] = chain;
    return chain;
}

TAPX_ERROR Server::fault(const char* call, unsigned cable_pid)
{
    TAPX_ERROR e = bench()->faults().take(call ? call : "", cable_pid);
    // Callers of a device-in-use result ask who holds the device.
    if (e == TAPX_ERR_DEVICE_IN_USE || e == TAPX_ERR_CHAIN_HELD)
        tapx_set_error_info("another application");
    return e;
}

TAPX_ERROR Server::check_chain(TAPX_CHAIN* chain, const char* call)
{
    if (!chain)
        return TAPX_ERR_BAD_ARGUMENT;
    bool known = false;
    // The pointer is only compared with the server's own records here; it is not followed until it
    // is known.
    for (auto& c : m_chains)
        known = known || c.get() == chain;
    if (!known || !chain->live)
        return TAPX_ERR_UNKNOWN_HARDWARE;
    // A fault returns before the loss check, so a lost cable is then left for a later call to
    // release.
    if (TAPX_ERROR e = fault(call, chain->cable->persistent_id()))
        return e;
    // The count catches a cable that went and came back between calls: 2 seen and 3 now means a
    // loss although present() is true.
    if (!chain->cable->present() || chain->losses_seen != chain->cable->losses())
        release_lost_cable(chain);
    if (!chain->cable->present())
        return TAPX_ERR_HARDWARE_UNAVAILABLE;
    return TAPX_OK;
}

void Server::release_lost_cable(TAPX_CHAIN* chain)
{
    // Taking over the count first keeps the same loss from being released again on the next check.
    chain->losses_seen = chain->cable->losses();
    for (TAPX_OPEN* open : chain->opens)
        m_live_opens.erase(open);
    chain->opens.clear();
    chain->queues.clear();
    chain->lock_owner = 0;
    chain->lock_depth = 0;
    chain->in_chunk = false;
    chain->scanned = false;
}

TAPX_ERROR Server::check_open(TAPX_OPEN* open, const char* call)
{
    if (!open)
        return TAPX_ERR_BAD_ARGUMENT;
    // Looks the pointer up without following it, so `client` is read only from a live record.
    if (!valid_open(open))
        return TAPX_ERR_UNKNOWN_HARDWARE;
    if (open->client != current_client())
        return TAPX_ERR_BAD_ARGUMENT;
    return check_chain(open->chain, call);
}

// The record comes back live but without a chain; the caller must set one before forget_open,
// which follows it.
TAPX_OPEN* Server::new_open()
{
    m_opens.push_back(std::make_unique<TAPX_OPEN>());
    TAPX_OPEN* open = m_opens.back().get();
    m_live_opens.insert(open);
    return open;
}

void Server::forget_open(TAPX_OPEN* open)
{
    m_live_opens.erase(open);
    auto& list = open->chain->opens;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == open) {
            list.erase(it);
            break;
        }
}

// `blocked` runs with the lock held and at least once, so a timeout of 0 means a single try.
TAPX_ERROR Server::wait_for(Guard& guard, unsigned timeout_ms, const std::function<TAPX_ERROR()>& blocked)
{
    uint64_t start = gen_clock_now_us();
    for (;;) {
        TAPX_ERROR e = blocked();
        if (!e)
            return TAPX_OK;
        // Widened before multiplying: 5,000,000 ms is 5,000,000,000 µs, too much for 32 bits.
        if (gen_clock_now_us() - start >= uint64_t(timeout_ms) * 1000)
            return e;
        // The mutex is recursive and this gives up one level only, so an outer Guard on the same
        // thread would keep others out. State may have changed once the lock is back, hence the
        // fresh `blocked` call.
        guard.unlock();
        gen_clock_sleep_us(1000);
        guard.lock();
    }
}

unsigned Server::new_client(const char* name)
{
    unsigned id = m_next_client++;
    m_clients[id] = name ? name : "";
    return id;
}

const std::string& Server::client_name(unsigned client) const
{
    static const std::string unknown = "unknown application";
    auto it = m_clients.find(client);
    return it == m_clients.end() ? unknown : it->second;
}

// With 1000 µs reported and the cable at 1250, this sleeps 250; a second call at 1250 sleeps
// nothing. The comparison also keeps the unsigned difference from wrapping.
void Server::pass_time(TAPX_CHAIN* chain)
{
    uint64_t now = chain->cable->now_us();
    if (now > chain->reported_us) {
        gen_clock_sleep_us(now - chain->reported_us);
        chain->reported_us = now;
    }
}

unsigned ir_total(const TAPX_CHAIN* chain)
{
    unsigned total = 0;
    for (auto& d : chain->devices)
        total += d.ir_length;
    return total;
}

// For lengths 10, 1 and 8, tap 2 sits at 0, tap 1 at 8 and tap 0 at 9. Dummy bits count here and
// in ir_total.
unsigned ir_offset(const TAPX_CHAIN* chain, unsigned tap)
{
    // The devices after `tap` (nearer TDO) come first in the stream.
    unsigned offset = 0;
    for (size_t t = tap + 1; t < chain->devices.size(); ++t)
        offset += chain->devices[t].ir_length;
    return offset;
}

TAPX_ERROR held_by(TAPX_ERROR code, const std::string& holder)
{
    tapx_set_error_info(holder.c_str());
    return code;
}

} // namespace tapx

using tapx::Guard;
using tapx::Server;

void tapx_sim_use_bench(std::shared_ptr<sim::Bench> bench)
{
    Guard g(Server::get().mutex());
    Server::get().use_bench(std::move(bench));
}

std::shared_ptr<sim::Bench> tapx_sim_bench()
{
    Guard g(Server::get().mutex());
    return Server::get().bench();
}

std::string tapx_sim_bench_error()
{
    Guard g(Server::get().mutex());
    // Forces the load, so that the error text reflects an attempt.
    Server::get().bench();
    return Server::get().bench_error();
}

void tapx_sim_set_part_resolver(sim::PartResolver resolver)
{
    Guard g(Server::get().mutex());
    // The resolver is used when bench() loads, so setting it does not reload a bench already in
    // use.
    Server::get().set_part_resolver(std::move(resolver));
}

unsigned tapx_sim_new_client(const char* application_name)
{
    Guard g(Server::get().mutex());
    return Server::get().new_client(application_name);
}

unsigned tapx_sim_current_client()
{
    return tapx::current_client();
}

TAPX_SIM_CLIENT_SCOPE::TAPX_SIM_CLIENT_SCOPE(unsigned client) : m_previous(tapx::t_client)
{
    tapx::t_client = client;
}

TAPX_SIM_CLIENT_SCOPE::~TAPX_SIM_CLIENT_SCOPE()
{
    // Nested scopes must end in reverse order, on the thread that opened them, for the right
    // client to return.
    tapx::t_client = m_previous;
}

sim::Cable* tapx_sim_cable(TAPX_CHAIN* chain)
{
    Guard g(Server::get().mutex());
    // Other errors, such as an absent cable, still yield the pointer.
    if (!chain || Server::get().check_chain(chain, "") == TAPX_ERR_UNKNOWN_HARDWARE || !chain->live)
        return nullptr;
    return chain->cable;
}
