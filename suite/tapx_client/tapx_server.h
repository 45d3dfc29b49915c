// The JTAG server behind the client calls: its chains, opens, locks and scan
// queues, over the simulated bench. Private to the client library.
#pragma once

#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tapx {

// What the server learnt of one device by scanning (and tapx_define_device).
struct DeviceRecord {
    uint32_t idcode = 0;
    unsigned ir_length = 0;
    unsigned features = 0;
    const char* name = "";
    // A dummy bit: a position without IDCODE whose instruction register is
    // one bit long (a level shifter or buffer on the board). It takes part in
    // every scan with its one bit but is no device: the device list, the
    // device numbers of opens and declarations leave it out.
    bool dummy_bit = false;
};

// An instruction the server last shifted into a device; -1 = not known
// (after a reset, a raw sequence or before the first load).
using KnownIr = int64_t;

// One queued operation (see tapx_scan.cpp for how each kind runs).
struct Op {
    enum Kind { IrDevices, IrRaw, DrDevices, DrRaw, Idle, Delay, Reset, Sequence };
    Kind kind = Idle;
    std::vector<TAPX_OPEN*> opens;
    // Instruction scans: one value per open (IrDevices) or the whole chain's
    // bits (IrRaw).
    std::vector<sim::BitVector> ir_values;
    unsigned* capture_words = nullptr;        // one word per open
    unsigned char* capture_bits = nullptr;     // bit-buffer form
    // Data scans: one part per open (DrDevices) or one raw part (DrRaw).
    // An operation that takes a spare's storage keeps the spare's lists of
    // the other kind: only data scans read `parts` and only instruction
    // scans read `ir_values`.
    struct Part {
        sim::BitVector write; // the register's full length
        unsigned write_length = 0; // bits of it the host's data filled
        unsigned read_offset = 0;
        unsigned read_length = 0;
        unsigned char* read = nullptr;
    };
    std::vector<Part> parts;
    unsigned flags = 0;
    // Repeated scans.
    bool repeat = false;
    unsigned max_scans = 1;
    uint16_t mask1 = 0, value1 = 0, mask2 = 0, value2 = 0;
    bool has_mask2 = false;
    unsigned match_offset = 0, match_length = 0;
    // Idle clocks, delay microseconds or sequence clocks.
    uint64_t count = 0;
    // A sequence's bits (empty: all zeros, or all ones for TMS with
    // tms_ones: a long wait in Test-Logic-Reset is kept as no bits).
    sim::BitVector tms, tdi;
    bool tms_ones = false;
    unsigned char* tdo = nullptr;
    TAPX_PACK_STYLE style = TAPX_PACK_QUEUE;
};

// One client's queue on one chain.
struct Queue {
    std::vector<Op> ops;
    // Run operations kept for their storage (vectors and bit buffers) so
    // that queuing the next round's scans allocates little.
    std::vector<Op> spare;
    // The open whose chunked data scan is still in Shift-DR as far as the
    // queue goes (null: none).
    TAPX_OPEN* open_chunk = nullptr;
};

} // namespace tapx

struct TAPX_CHAIN {
    sim::Cable* cable = nullptr;
    bool live = true;
    unsigned lock_owner = 0; // client holding the chain lock, 0 = none
    unsigned lock_depth = 0;
    bool scanned = false;
    uint64_t scanned_generation = 0;
    // The cable's loss count when the server last looked (sim::Cable::losses).
    unsigned losses_seen = 0;
    std::vector<tapx::DeviceRecord> devices;
    std::vector<tapx::KnownIr> known_ir; // per tap
    std::vector<TAPX_OPEN*> opens;
    std::map<unsigned, tapx::Queue> queues; // per client
    // A chunked data scan that the cable is still in the middle of.
    bool in_chunk = false;
    unsigned chunk_before_pad = 0;
    // Cable time already passed on to the process clock, µs.
    uint64_t reported_us = 0;
    // Device names handed out in records; never freed so that old records
    // keep valid pointers.
    std::set<std::string> names;
    // Scratch of a flush's scans (the chain stream and the layout of its
    // devices), kept from scan to scan.
    sim::BitVector scratch_stream;
    std::vector<int> scratch_part_at;
    std::vector<tapx::KnownIr> scratch_need;
};

struct TAPX_OPEN {
    TAPX_CHAIN* chain = nullptr;
    unsigned client = 0;
    int tap = -1; // -1: the whole chain
    TAPX_CHAIN_TYPE type = TAPX_CHAIN_JTAG;
    std::vector<TAPX_CLAIM> claims;
    std::string client_name;
    bool locked = false;
    TAPX_PACK_STYLE style = TAPX_PACK_QUEUE;
    TAPX_PROGRESS_CALLBACK progress = nullptr;
    void* progress_context = nullptr;
    // Data bits this open's scans wrote since the callback was registered.
    uint64_t progress_done = 0;
    tapx::KnownIr wanted_ir = -1; // what this open last loaded
};

namespace tapx {

using Guard = std::unique_lock<std::recursive_mutex>;

class Server {
public:
    static Server& get();
    std::recursive_mutex& mutex() { return m_mutex; }

    // The bench in use, loaded on first need.
    const std::shared_ptr<sim::Bench>& bench();
    void use_bench(std::shared_ptr<sim::Bench> bench);
    void set_part_resolver(sim::PartResolver resolver) { m_resolver = std::move(resolver); }
    // Why the bench file could not be loaded ("" when it was, or none was
    // loaded yet).
    const std::string& bench_error() const { return m_bench_error; }
    // The chain record of a cable of the current bench.
    TAPX_CHAIN* chain_for(sim::Cable& cable);

    // Checks a chain handle, takes an injected fault for `call` and checks
    // that the cable is reachable. A cable found gone, or back after it had
    // gone, is first released (release_lost_cable).
    TAPX_ERROR check_chain(TAPX_CHAIN* chain, const char* call);
    // A cable that went away takes everything of its chain with it: every
    // open (their handles give 32 from then on), the chain lock, queued
    // scans and the scan of the chain.
    void release_lost_cable(TAPX_CHAIN* chain);
    // The same for an open, which must also belong to the calling client.
    TAPX_ERROR check_open(TAPX_OPEN* open, const char* call);
    bool valid_open(TAPX_OPEN* open) const { return m_live_opens.count(open) != 0; }
    // An injected fault for a call that has no chain yet.
    TAPX_ERROR fault(const char* call, unsigned cable_pid);

    TAPX_OPEN* new_open();
    void forget_open(TAPX_OPEN* open);

    // Retries `blocked` (0 = free, else the error to give up with) every
    // millisecond of process time until it answers 0 or timeout_ms passed.
    // The server lock is released while waiting.
    TAPX_ERROR wait_for(Guard& guard, unsigned timeout_ms, const std::function<TAPX_ERROR()>& blocked);

    unsigned new_client(const char* name);
    const std::string& client_name(unsigned client) const;

    // Moves the process clock on by the cable time spent since last time.
    void pass_time(TAPX_CHAIN* chain);

private:
    Server();
    std::recursive_mutex m_mutex;
    std::shared_ptr<sim::Bench> m_bench;
    std::string m_bench_error;
    sim::PartResolver m_resolver;
    // Chain and open records are never freed, so a stale handle can be told
    // from a live one and never points into freed memory.
    std::deque<std::unique_ptr<TAPX_CHAIN>> m_chains;
    std::map<sim::Cable*, TAPX_CHAIN*> m_chain_of;
    std::deque<std::unique_ptr<TAPX_OPEN>> m_opens;
    std::set<TAPX_OPEN*> m_live_opens;
    std::map<unsigned, std::string> m_clients;
    unsigned m_next_client = 2;
};

// The calling thread's client.
unsigned current_client();

// Instruction-register lengths of the chain's devices and where each sits
// in a whole-chain IR stream.
unsigned ir_total(const TAPX_CHAIN* chain);
unsigned ir_offset(const TAPX_CHAIN* chain, unsigned tap);

// Scans the chain (tapx_hardware.cpp); used by read and open on demand.
TAPX_ERROR scan_chain(TAPX_CHAIN* chain);
// The chain position (index of TAPX_CHAIN::devices) of device number
// `device`, counted without the dummy bits; -1 past the last device.
int device_position(const TAPX_CHAIN* chain, unsigned device);
// Makes sure the chain was scanned for its present generation.
TAPX_ERROR ensure_scanned(TAPX_CHAIN* chain);

// Runs the calling client's queue on the open's chain (tapx_scan.cpp).
TAPX_ERROR run_queue(TAPX_OPEN* open);
// Drops the queue of a client on a chain.
void drop_queue(TAPX_CHAIN* chain, unsigned client);
// Returns e; when it is an error, first drops the round of the calling
// client on the chain of each valid open of that client among `handles`.
TAPX_ERROR drop_round_on_error(unsigned count, TAPX_OPEN* const* handles, TAPX_ERROR e);

// Sets the error info to the holder's name and returns code.
TAPX_ERROR held_by(TAPX_ERROR code, const std::string& holder);

} // namespace tapx
