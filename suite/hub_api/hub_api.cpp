/*
 * Gives callers access to the debug nodes behind a hub inside a device on a JTAG chain, on top of
 * the tapx client calls. A cable record leads to a hub handle, and opening the hub reads its ROM
 * to learn the node list and the width of the virtual instruction register (VIR). Node handles
 * then queue instruction, data, idle and delay operations, which reach the hardware on a flush or
 * an unlock. One registry holds the handles, the sets that say which are still valid, and the last
 * known VIR value per device. The public functions take its mutex first, and that VIR value is
 * dropped whenever a node takes the device lock, because other users may have changed the register
 * meanwhile.
 */
#include "hub_api.h"

#include "tapx_client.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr unsigned kHubManufacturer = 110;
// Used where this code takes the device lock by itself: while opening a hub and while flushing a
// node that is not locked. A manual lock uses the caller's own timeout.
constexpr unsigned kLockTimeoutMs = 10000;
const char* const kClientName = "Debug Hub API";

// The user instructions that reach a hub, by instruction-register length of
// the device.
struct UserInstructions {
    unsigned ir_length;
    unsigned user0; // the selected node's data register
    unsigned user1; // the virtual instruction register
};
constexpr UserInstructions kUserInstructions[] = {
    {10, 0x00C, 0x00E},
};

// Returns null for an instruction-register length that is not in the table; sld_hub_open turns
// that into SLD_ERR_NO_HUB before anything is opened.
const UserInstructions* user_instructions(unsigned ir_length)
{
    for (auto& u : kUserInstructions)
        if (u.ir_length == ir_length)
            return &u;
    return nullptr;
}

// Several client errors fold into one code here, and anything not listed becomes SLD_ERR_SERVER. A
// new client error that callers must tell apart needs its own case.
SLD_ERROR from_tapx(TAPX_ERROR e)
{
    switch (e) {
    case TAPX_OK:
        return SLD_OK;
    case TAPX_ERR_UNKNOWN_HARDWARE:
    case TAPX_ERR_HARDWARE_UNAVAILABLE:
        return SLD_ERR_UNKNOWN_HARDWARE;
    case TAPX_ERR_CHAIN_IN_USE:
    case TAPX_ERR_DEVICE_IN_USE:
    case TAPX_ERR_CHAIN_HELD:
    case TAPX_ERR_REFUSED:
    case 88:
        return SLD_ERR_IN_USE;
    default:
        return SLD_ERR_SERVER;
    }
}

// One queued node access.
struct NodeOp {
    enum Kind { Ir, Dr, Idle, Delay } kind = Idle;
    unsigned value = 0; // instruction, bits, clocks or microseconds
    // The queue's own copy of the bits to send; empty means a scan without write data.
    std::vector<unsigned char> write;
    // Points into the caller's buffer, which must stay valid until the queue has been sent or the
    // node closed.
    unsigned char* read = nullptr;
    unsigned* captured = nullptr;
    // Receives the raw VIR capture, address field included. The width can be up to 64 bits, so it
    // is captured here first and only the instruction part is copied to `captured` after the
    // flush.
    unsigned char capture_bits[8] = {};
};

} // namespace

struct SLD_HARDWARE_NAME {
    unsigned pid = 0;
    TAPX_CHAIN* chain = nullptr;
    bool have_devices = false;
    // Chain positions of the listed devices. A position missing here still has its entry in
    // ir_lengths, so a device id can index that vector directly.
    std::vector<unsigned> device_ids;
    std::vector<unsigned> ir_lengths; // per chain position
    // The name form of device_ids (see hub_api.h) and its C view.
    std::vector<std::string> device_names;
    // Points into the strings of device_names, so it must be rebuilt whenever those change.
    std::vector<char*> device_name_list;
};

struct SLD_HUB {
    SLD_HARDWARE_NAME* hardware = nullptr;
    unsigned tap = 0;
    TAPX_OPEN* open = nullptr;
    UserInstructions user{};
    // Width of the address field above the instruction bits in the VIR. Address 0 selects the
    // hub's ROM, and node index i answers at address i + 1.
    unsigned address_bits = 0;
    unsigned instruction_bits = 0;
    std::vector<SLD_NODE_INFO> nodes;
    std::set<SLD_NODE*> open_nodes;
};

struct SLD_NODE {
    SLD_HUB* hub = nullptr;
    unsigned index = 0;
    // Each node has its own open on the device, separate from the hub's, so locks and loaded
    // instructions are tracked per handle.
    TAPX_OPEN* open = nullptr;
    bool locked = false;
    // Kept across flushes so that a later data scan can restore the VIR without a new instruction
    // from the caller.
    unsigned instruction = 0;       // the node's instruction as this handle set it
    // ~0u matches neither user instruction, so it forces the next scan to load the instruction
    // register.
    unsigned tap_instruction = ~0u;  // what this handle's open last loaded
    std::vector<NodeOp> queue;
};

namespace {

// Handles are never freed, so a stale one is recognised and not followed.
struct Registry {
    // Recursive because public functions call each other while holding it: opening a hub by name
    // goes through sld_get_hardware_name and the other sld_hub_open.
    std::recursive_mutex mutex;
    std::map<unsigned, std::unique_ptr<SLD_HARDWARE_NAME>> names;
    std::deque<std::unique_ptr<SLD_HUB>> hubs;
    std::deque<std::unique_ptr<SLD_NODE>> nodes;
    // A handle is accepted only while it is in its live set. Objects whose opening failed stay in
    // the deques but never get into these sets.
    std::set<SLD_HUB*> live_hubs;
    std::set<SLD_NODE*> live_nodes;
    // The VIR value last written per device (chain, position); absent =
    // not known.
    std::map<std::pair<TAPX_CHAIN*, unsigned>, uint64_t> vir;
};

Registry& registry()
{
    static Registry r;
    return r;
}

using Guard = std::lock_guard<std::recursive_mutex>;

// Compares the pointer with the known records and does not dereference it, so a stray pointer from
// a caller is refused without being read.
bool live_name(SLD_HARDWARE_NAME* name)
{
    if (!name)
        return false;
    for (auto& n : registry().names)
        if (n.second.get() == name)
            return true;
    return false;
}

// Re-reads the cable's chain and rebuilds the id, length and name lists together. The old lists
// are cleared only after the read has succeeded. Success invalidates the arrays that
// sld_get_device handed out earlier.
SLD_ERROR refresh(SLD_HARDWARE_NAME* name)
{
    // A new bench gives new chain handles: look the cable up again.
    TAPX_HARDWARE hw;
    if (TAPX_ERROR e = tapx_find_hardware(name->pid, &hw, 0))
        return from_tapx(e);
    name->chain = hw.chain;
    unsigned count = 0;
    // The first call has no buffer and only learns the count. An empty chain succeeds at once with
    // count 0; otherwise the too-small error leads to a second call with room for the records.
    TAPX_ERROR e = tapx_read_device_chain(name->chain, &count, nullptr, true);
    std::vector<TAPX_DEVICE> records(count);
    if (e == TAPX_ERR_BUFFER_TOO_SMALL)
        e = tapx_read_device_chain(name->chain, &count, records.data(), true);
    if (e)
        return from_tapx(e);
    name->device_ids.clear();
    name->ir_lengths.clear();
    name->device_names.clear();
    for (unsigned t = 0; t < count; ++t) {
        name->ir_lengths.push_back(records[t].ir_length);
        // A device without an ID code is listed only if it is marked as defined. Its IR length is
        // stored either way, which keeps ir_lengths aligned with chain positions.
        if (records[t].idcode != 0 || (records[t].features & TAPX_DEVICE_DEFINED)) {
            name->device_ids.push_back(t);
            char text[32];
            // Position 1 with ID code 0x1234567 gives "TAP1:0x01234567". Since the code is part of
            // the name, a different device at the same position does not match an old name.
            std::snprintf(text, sizeof text, "TAP%u:0x%08X", t, records[t].idcode);
            name->device_names.push_back(text);
        }
    }
    // Done after all names are in place, because growing device_names can move the strings and
    // leave earlier pointers dangling.
    name->device_name_list.clear();
    for (std::string& text : name->device_names)
        name->device_name_list.push_back(&text[0]);
    name->have_devices = true;
    // What was known about the VIRs on this chain may no longer hold after a re-read, so the next
    // data scan has to write the register again.
    for (auto it = registry().vir.begin(); it != registry().vir.end();)
        it = it->first.first == name->chain ? registry().vir.erase(it) : std::next(it);
    return SLD_OK;
}


// Claims both user instructions as shared, since the hub and each of its nodes hold separate opens
// on the same device.
TAPX_ERROR open_device(SLD_HUB* hub, TAPX_OPEN** open)
{
    TAPX_CLAIM claims[2] = {{TAPX_CLAIM_SHARED, hub->user.user0}, {TAPX_CLAIM_SHARED, hub->user.user1}};
    return tapx_open_device(hub->hardware->chain, hub->tap, open, claims, 2, kClientName);
}

// The address sits above the instruction. With 4 instruction bits, address 2 and instruction 3
// give 0x23. The instruction must already fit its width, or it would spill into the address.
uint64_t vir_of(const SLD_HUB* hub, unsigned address, unsigned instruction)
{
    return (uint64_t(address) << hub->instruction_bits) | instruction;
}

// Queues a VIR write on the open (and the capture of what it held).
TAPX_ERROR queue_vir(SLD_HUB* hub, TAPX_OPEN* open, unsigned& tap_instruction, uint64_t vir,
                     unsigned char* capture)
{
    unsigned width = hub->address_bits + hub->instruction_bits;
    unsigned char bits[8];
    // The scan takes its bits from the lowest byte up, so this copy relies on a little-endian
    // host.
    std::memcpy(bits, &vir, 8);
    // Skips the instruction scan if this open already has the VIR selected. `tap_instruction` is
    // the caller's variable and is updated for the scans that follow.
    if (tap_instruction != hub->user.user1) {
        if (TAPX_ERROR e = tapx_access_ir(open, hub->user.user1, nullptr, 0))
            return e;
        tap_instruction = hub->user.user1;
    }
    TAPX_ERROR e = tapx_access_dr(open, width, 0, 0, width, bits, 0, capture ? width : 0, capture);
    // Recorded when the write is queued, not when it has been sent. Later operations in the same
    // queue can rely on it, and send_queue erases the entry if anything fails.
    if (!e)
        registry().vir[{hub->hardware->chain, hub->tap}] = vir;
    return e;
}

// Reads ROM words `first` .. `first + count - 1` into `words`. The ROM shows
// one nibble per 4-bit capture, from its first nibble after a VIR update, so
// the words must be read in order, starting with word 0 after the VIR write.
// A word's eight scans share one flush.
TAPX_ERROR read_rom(SLD_HUB* hub, unsigned& tap_instruction, unsigned count, std::vector<unsigned>& words)
{
    if (tap_instruction != hub->user.user0) {
        if (TAPX_ERROR e = tapx_access_ir(hub->open, hub->user.user0, nullptr, 0))
            return e;
        tap_instruction = hub->user.user0;
    }
    // Sized in full before queuing, because the scans keep pointers to its elements until the
    // flush; growing it in the loop would invalidate them.
    std::vector<unsigned char> nibbles(count * 8, 0);
    for (unsigned i = 0; i < count * 8; ++i)
        if (TAPX_ERROR e = tapx_access_dr(hub->open, 4, 0, 0, 0, nullptr, 0, 4, &nibbles[i]))
            return e;
    if (TAPX_ERROR e = tapx_flush(hub->open))
        return e;
    for (unsigned w = 0; w < count; ++w) {
        unsigned word = 0;
        // The lowest nibble arrives first: nibbles 5, A and then six zeros make the word
        // 0x000000A5.
        for (unsigned n = 0; n < 8; ++n)
            word |= unsigned(nibbles[w * 8 + n] & 0xF) << (4 * n);
        words.push_back(word);
    }
    return TAPX_OK;
}

// Bits of the node-address field for `count` nodes: the significant bits of
// the count (at least 1).
unsigned address_bits_for(unsigned count)
{
    unsigned bits = 1;
    while ((count >> bits) != 0)
        ++bits;
    return bits;
}

// Learns the hub's layout from its ROM and fills the node list. The caller must hold the device
// lock throughout, because the ROM position carries over from one read to the next.
SLD_ERROR discover(SLD_HUB* hub)
{
    unsigned tap_instruction = ~0u;
    // The VIR's width is not known yet: 64 zero bits clear any VIR, which
    // selects the hub's ROM from its first nibble.
    unsigned char zeros[8] = {};
    if (TAPX_ERROR e = tapx_access_ir(hub->open, hub->user.user1, nullptr, 0))
        return from_tapx(e);
    if (TAPX_ERROR e = tapx_access_dr(hub->open, 64, 0, 0, 64, zeros, 0, 0, nullptr))
        return from_tapx(e);
    tap_instruction = hub->user.user1;
    std::vector<unsigned> rom;
    if (TAPX_ERROR e = read_rom(hub, tap_instruction, 1, rom))
        return from_tapx(e);
    // Word 0 holds the instruction width in bits 0-7, the manufacturer in bits 8-18 and the node
    // count in bits 19-26. For example 0x00106E04 gives width 4, manufacturer 110 and 2 nodes,
    // hence 2 address bits and a 6-bit VIR.
    unsigned word0 = rom[0];
    if (((word0 >> 8) & 0x7FF) != kHubManufacturer)
        return SLD_ERR_NO_HUB;
    unsigned count = (word0 >> 19) & 0xFF;
    hub->address_bits = address_bits_for(count);
    hub->instruction_bits = word0 & 0xFF;
    // The VIR is kept in a uint64_t and in 8-byte buffers, so a layout wider than 64 bits is
    // refused, as is an empty instruction field.
    if (hub->instruction_bits == 0 || hub->address_bits + hub->instruction_bits > 64)
        return SLD_ERR_NO_HUB;
    if (count) {
        // Continues where the read of word 0 stopped. No VIR write may come in between, as that
        // would restart the ROM at its first nibble. The words are appended, so node k is rom[k +
        // 1].
        if (TAPX_ERROR e = read_rom(hub, tap_instruction, count, rom))
            return from_tapx(e);
    }
    for (unsigned k = 0; k < count; ++k) {
        unsigned w = rom[k + 1];
        SLD_NODE_INFO info;
        info.word = w;
        info.manufacturer_id = (unsigned short)((w >> 8) & 0x7FF);
        info.node_id = (unsigned char)(w >> 19);
        info.version = (unsigned char)((w >> 27) & 0x1F);
        hub->nodes.push_back(info);
    }
    // The VIR still holds the zeros written at the start.
    registry().vir[{hub->hardware->chain, hub->tap}] = 0;
    return SLD_OK;
}

// Sends a node's queue; the device must be locked by the caller.
SLD_ERROR send_queue(SLD_NODE* node)
{
    SLD_HUB* hub = node->hub;
    std::vector<NodeOp> ops;
    // Takes the operations out first, so the node's queue is empty whatever the outcome and a
    // failed batch is not sent again. `ops` does not grow afterwards, which keeps the capture_bits
    // addresses valid until the flush.
    ops.swap(node->queue);
    auto key = std::make_pair(hub->hardware->chain, hub->tap);
    TAPX_ERROR e = TAPX_OK;
    for (NodeOp& op : ops) {
        switch (op.kind) {
        case NodeOp::Ir:
            e = queue_vir(hub, node->open, node->tap_instruction, vir_of(hub, node->index + 1, op.value),
                          op.captured ? op.capture_bits : nullptr);
            break;
        case NodeOp::Dr: {
            // A data scan reaches whichever node the VIR selects. If the register is unknown or
            // holds another value, for instance after a fresh lock or another node's access, this
            // node's address and last instruction are written first.
            uint64_t want = vir_of(hub, node->index + 1, node->instruction);
            auto it = registry().vir.find(key);
            if (it == registry().vir.end() || it->second != want)
                e = queue_vir(hub, node->open, node->tap_instruction, want, nullptr);
            // Writing the VIR leaves its own user instruction loaded, so the data register has to
            // be selected again before the scan.
            if (!e && node->tap_instruction != hub->user.user0) {
                e = tapx_access_ir(node->open, hub->user.user0, nullptr, 0);
                node->tap_instruction = hub->user.user0;
            }
            if (!e)
                e = tapx_access_dr(node->open, op.value, 0, 0, op.write.empty() ? 0 : op.value,
                                   op.write.empty() ? nullptr : op.write.data(), 0, op.read ? op.value : 0,
                                   op.read);
            break;
        }
        case NodeOp::Idle:
            e = tapx_run_test_idle(node->open, op.value);
            break;
        case NodeOp::Delay:
            e = tapx_delay(node->open, op.value);
            break;
        }
        if (op.kind == NodeOp::Ir)
            node->instruction = op.value;
        if (e)
            break;
    }
    // The accesses above are only queued on the open. Captures and read buffers are used after
    // this flush has succeeded, not before.
    if (!e)
        e = tapx_flush(node->open);
    if (e) {
        // After a failure it is unclear which writes took effect, so the VIR counts as unknown and
        // no captured instruction is handed back.
        registry().vir.erase(key);
        return from_tapx(e);
    }
    // Cuts the address off a capture: with 4 instruction bits the mask is 0xF and 0x23 yields 3.
    // Widths of 32 and more are handled apart because shifting by them is undefined; the caller
    // then gets the low 32 bits.
    unsigned mask = hub->instruction_bits >= 32 ? ~0u : (1u << hub->instruction_bits) - 1;
    for (NodeOp& op : ops)
        if (op.kind == NodeOp::Ir && op.captured) {
            unsigned v;
            std::memcpy(&v, op.capture_bits, 4);
            *op.captured = v & mask;
        }
    return SLD_OK;
}

// The node is gone whatever the server says; its first refusal (of the
// unlock, else of the close) is the result.
SLD_ERROR close_node(SLD_NODE* node)
{
    const TAPX_ERROR unlocked = node->locked ? tapx_unlock(node->open) : TAPX_OK;
    const TAPX_ERROR closed = tapx_close_device(node->open);
    node->locked = false;
    // Operations not yet flushed are discarded, not sent.
    node->queue.clear();
    node->hub->open_nodes.erase(node);
    registry().live_nodes.erase(node);
    return from_tapx(unlocked ? unlocked : closed);
}

bool live_node(SLD_NODE* node)
{
    return node && registry().live_nodes.count(node);
}

bool live_hub(SLD_HUB* hub)
{
    return hub && registry().live_hubs.count(hub);
}

// The shared end of the four queuing calls. It checks the handle and stores the operation without
// touching the hardware, so scan errors show up only at the flush or unlock.
SLD_ERROR queue_op(SLD_NODE* node, NodeOp&& op)
{
    if (!live_node(node))
        return SLD_ERR_BAD_ARGUMENT;
    node->queue.push_back(std::move(op));
    return SLD_OK;
}

SLD_ERROR queue_op(SLD_NODE* node, NodeOp::Kind kind, unsigned value)
{
    NodeOp op;
    op.kind = kind;
    op.value = value;
    return queue_op(node, std::move(op));
}

} // namespace

SLD_ERROR sld_get_hardware_name(unsigned cable_id, SLD_HARDWARE_NAME** name)
{
    Guard g(registry().mutex);
    if (!name)
        return SLD_ERR_BAD_ARGUMENT;
    TAPX_HARDWARE hw;
    if (TAPX_ERROR e = tapx_find_hardware(cable_id, &hw, 0))
        return from_tapx(e);
    // Records are keyed by the persistent id, so asking for the same cable again returns the same
    // pointer with its chain handle updated.
    auto& slot = registry().names[hw.persistent_id];
    if (!slot) {
        slot = std::make_unique<SLD_HARDWARE_NAME>();
        slot->pid = hw.persistent_id;
    }
    slot->chain = hw.chain;
    *name = slot.get();
    return SLD_OK;
}

SLD_ERROR sld_refresh_device(SLD_HARDWARE_NAME* name)
{
    Guard g(registry().mutex);
    if (!live_name(name))
        return SLD_ERR_BAD_ARGUMENT;
    return refresh(name);
}

// The device list is read on first use and cached; sld_refresh_device reads it again. The returned
// array belongs to the record and holds until the next refresh.
SLD_ERROR sld_get_device(SLD_HARDWARE_NAME* name, unsigned* count, const unsigned** ids)
{
    Guard g(registry().mutex);
    if (!live_name(name) || !count || !ids)
        return SLD_ERR_BAD_ARGUMENT;
    if (!name->have_devices)
        if (SLD_ERROR e = refresh(name))
            return e;
    *count = unsigned(name->device_ids.size());
    *ids = name->device_ids.data();
    return SLD_OK;
}

SLD_ERROR sld_hub_open(SLD_HARDWARE_NAME* name, unsigned device_id, SLD_HUB** hub)
{
    Guard g(registry().mutex);
    if (!live_name(name) || !hub)
        return SLD_ERR_BAD_ARGUMENT;
    if (!name->have_devices)
        if (SLD_ERROR e = refresh(name))
            return e;
    bool listed = false;
    for (unsigned id : name->device_ids)
        listed = listed || id == device_id;
    // Besides refusing unknown ids, this guarantees that device_id is a valid index into
    // ir_lengths below.
    if (!listed)
        return SLD_ERR_BAD_ARGUMENT;
    const UserInstructions* user = user_instructions(name->ir_lengths[device_id]);
    if (!user)
        return SLD_ERR_NO_HUB;
    registry().hubs.push_back(std::make_unique<SLD_HUB>());
    SLD_HUB* h = registry().hubs.back().get();
    h->hardware = name;
    h->tap = device_id;
    h->user = *user;
    if (TAPX_ERROR e = open_device(h, &h->open))
        return from_tapx(e);
    SLD_ERROR result = from_tapx(tapx_lock(h->open, kLockTimeoutMs, TAPX_PACK_QUEUE));
    if (!result) {
        // Unlocks even if discovery failed, and a discovery error takes precedence over an unlock
        // error.
        result = discover(h);
        TAPX_ERROR u = tapx_unlock(h->open);
        if (!result && u)
            result = from_tapx(u);
    }
    if (result) {
        tapx_close_device(h->open);
        return result;
    }
    // From here on the handle is accepted by the other calls; a hub that failed above never gets
    // this far.
    registry().live_hubs.insert(h);
    *hub = h;
    return SLD_OK;
}

namespace {

// The hub API's record of a cable named by its hardware name, with its
// device list read: read again with `reread`, and whenever the cable's chain
// handle is not the one the list was read from (a new bench).
SLD_ERROR named_hardware(const char* hardware_name, bool reread, SLD_HARDWARE_NAME** name)
{
    if (!hardware_name)
        return SLD_ERR_BAD_ARGUMENT;
    TAPX_HARDWARE hw;
    if (TAPX_ERROR e = tapx_find_hardware(hardware_name, &hw, 0))
        return e == TAPX_ERR_SEVERAL_MATCH ? SLD_ERR_BAD_ARGUMENT : from_tapx(e);
    auto known = registry().names.find(hw.persistent_id);
    // Must be worked out before sld_get_hardware_name, which overwrites the stored chain handle
    // and would make the comparison always true.
    const bool same_chain = known != registry().names.end() && known->second->chain == hw.chain;
    if (SLD_ERROR e = sld_get_hardware_name(hw.persistent_id, name))
        return e;
    return (*name)->have_devices && same_chain && !reread ? SLD_OK : refresh(*name);
}

} // namespace

// Reads the chain again on every call, so the names are current, but the array from an earlier
// call for this cable is no longer valid.
SLD_ERROR sld_get_device(const char* hardware_name, unsigned* count, char*** names)
{
    Guard g(registry().mutex);
    SLD_HARDWARE_NAME* name = nullptr;
    if (!count || !names)
        return SLD_ERR_BAD_ARGUMENT;
    if (SLD_ERROR e = named_hardware(hardware_name, true, &name))
        return e;
    *count = unsigned(name->device_name_list.size());
    *names = name->device_name_list.data();
    return SLD_OK;
}

SLD_ERROR sld_hub_open(const char* hardware_name, const char* device_name, SLD_HUB** hub)
{
    Guard g(registry().mutex);
    SLD_HARDWARE_NAME* name = nullptr;
    if (!device_name || !hub)
        return SLD_ERR_BAD_ARGUMENT;
    // The name may be one of the list's own texts, which a re-read replaces.
    const std::string wanted(device_name);
    if (SLD_ERROR e = named_hardware(hardware_name, false, &name))
        return e;
    // device_names and device_ids are filled in step, so the matching index gives the chain
    // position.
    for (size_t i = 0; i < name->device_names.size(); ++i)
        if (name->device_names[i] == wanted)
            return sld_hub_open(name, name->device_ids[i], hub);
    return SLD_ERR_BAD_ARGUMENT;
}

SLD_ERROR sld_hub_get_number_of_nodes(SLD_HUB* hub, unsigned char* count)
{
    Guard g(registry().mutex);
    if (!live_hub(hub) || !count)
        return SLD_ERR_BAD_ARGUMENT;
    *count = (unsigned char)hub->nodes.size();
    return SLD_OK;
}

SLD_ERROR sld_hub_get_node_info(SLD_HUB* hub, unsigned char index, SLD_NODE_INFO* info)
{
    Guard g(registry().mutex);
    if (!live_hub(hub) || !info || index >= hub->nodes.size())
        return SLD_ERR_BAD_ARGUMENT;
    *info = hub->nodes[index];
    return SLD_OK;
}

SLD_ERROR sld_hub_close(SLD_HUB* hub)
{
    Guard g(registry().mutex);
    if (!live_hub(hub))
        return SLD_ERR_BAD_ARGUMENT;
    // Works on a copy because close_node erases each node from hub->open_nodes, which would break
    // a loop over the set itself.
    std::set<SLD_NODE*> nodes = hub->open_nodes;
    SLD_ERROR result = SLD_OK;
    for (SLD_NODE* n : nodes)
        if (SLD_ERROR e = close_node(n))
            result = result ? result : e;
    TAPX_ERROR e = tapx_close_device(hub->open);
    registry().live_hubs.erase(hub);
    return result ? result : from_tapx(e);
}

// Several handles may be open on the same index, each with its own queue and remembered
// instruction.
SLD_ERROR sld_node_open(SLD_HUB* hub, unsigned index, SLD_NODE** node)
{
    Guard g(registry().mutex);
    if (!live_hub(hub) || !node || index >= hub->nodes.size())
        return SLD_ERR_BAD_ARGUMENT;
    registry().nodes.push_back(std::make_unique<SLD_NODE>());
    SLD_NODE* n = registry().nodes.back().get();
    n->hub = hub;
    n->index = index;
    if (TAPX_ERROR e = open_device(hub, &n->open))
        return from_tapx(e);
    hub->open_nodes.insert(n);
    registry().live_nodes.insert(n);
    *node = n;
    return SLD_OK;
}

// Holds the device across flushes until sld_node_unlock or a close, so that a sequence of
// operations is not interrupted. Locking the same handle twice is refused.
SLD_ERROR sld_node_lock_manual(SLD_NODE* node, unsigned timeout_ms)
{
    Guard g(registry().mutex);
    if (!live_node(node))
        return SLD_ERR_BAD_ARGUMENT;
    if (node->locked)
        return SLD_ERR_ALREADY_LOCKED;
    if (TAPX_ERROR e = tapx_lock(node->open, timeout_ms, TAPX_PACK_QUEUE))
        return from_tapx(e);
    node->locked = true;
    // Someone else may have moved the VIR while we did not hold the device.
    registry().vir.erase({node->hub->hardware->chain, node->hub->tap});
    // Another open may have loaded a different instruction as well, so the first scan under this
    // lock must load its own.
    node->tap_instruction = ~0u;
    return SLD_OK;
}

// `captured` is filled in by a successful flush, so it must stay valid until then.
SLD_ERROR sld_node_access_ir(SLD_NODE* node, unsigned instruction, unsigned* captured, unsigned /*flags*/)
{
    Guard g(registry().mutex);
    // Bits above the hub's instruction width may only name this node's own
    // address (a caller that writes the whole VIR value); they are dropped.
    if (live_node(node) && node->hub->instruction_bits < 32 && instruction >> node->hub->instruction_bits) {
        // With 4 instruction bits, node index 1 accepts 0x23, since 2 is its address, and queues
        // instruction 3; 0x33 names another node and is refused.
        if ((instruction >> node->hub->instruction_bits) != node->index + 1)
            return SLD_ERR_BAD_ARGUMENT;
        instruction &= (1u << node->hub->instruction_bits) - 1;
    }
    NodeOp op;
    op.kind = NodeOp::Ir;
    op.value = instruction;
    op.captured = captured;
    return queue_op(node, std::move(op));
}

SLD_ERROR sld_node_access_dr(SLD_NODE* node, unsigned bits, const unsigned char* write, unsigned char* read,
                             unsigned /*flags*/)
{
    Guard g(registry().mutex);
    if (bits == 0)
        return SLD_ERR_BAD_ARGUMENT;
    NodeOp op;
    op.kind = NodeOp::Dr;
    op.value = bits;
    // Copied with the bit count rounded up to whole bytes (10 bits take 2), so the caller may
    // reuse the buffer at once.
    if (write)
        op.write.assign(write, write + (bits + 7) / 8);
    op.read = read;
    return queue_op(node, std::move(op));
}

SLD_ERROR sld_node_rti(SLD_NODE* node, unsigned clocks)
{
    Guard g(registry().mutex);
    return queue_op(node, NodeOp::Idle, clocks);
}

SLD_ERROR sld_node_delay(SLD_NODE* node, unsigned microseconds)
{
    Guard g(registry().mutex);
    return queue_op(node, NodeOp::Delay, microseconds);
}

// Sends the queue under the lock the node already holds, or under one taken just for this call. An
// empty queue succeeds without locking.
SLD_ERROR sld_node_flush(SLD_NODE* node)
{
    Guard g(registry().mutex);
    if (!live_node(node))
        return SLD_ERR_BAD_ARGUMENT;
    if (node->queue.empty())
        return SLD_OK;
    if (node->locked)
        return send_queue(node);
    if (TAPX_ERROR e = tapx_lock(node->open, kLockTimeoutMs, TAPX_PACK_QUEUE)) {
        // Without the lock nothing can be sent, and the queued operations are dropped rather than
        // kept for the next flush.
        node->queue.clear();
        return from_tapx(e);
    }
    // The same reset as after a manual lock: other users may have moved both registers since this
    // node last held the device.
    registry().vir.erase({node->hub->hardware->chain, node->hub->tap});
    node->tap_instruction = ~0u;
    SLD_ERROR result = send_queue(node);
    TAPX_ERROR u = tapx_unlock(node->open);
    return result ? result : from_tapx(u);
}

SLD_ERROR sld_node_unlock(SLD_NODE* node)
{
    Guard g(registry().mutex);
    if (!live_node(node))
        return SLD_ERR_BAD_ARGUMENT;
    if (!node->locked)
        return SLD_ERR_NOT_LOCKED;
    // Whatever is still queued goes out while the device is held. The lock is given up even if
    // that fails, and the send error is then the one reported.
    SLD_ERROR result = node->queue.empty() ? SLD_OK : send_queue(node);
    TAPX_ERROR u = tapx_unlock(node->open);
    node->locked = false;
    return result ? result : from_tapx(u);
}

SLD_ERROR sld_node_close(SLD_NODE* node)
{
    Guard g(registry().mutex);
    if (!live_node(node))
        return SLD_ERR_BAD_ARGUMENT;
    return close_node(node);
}
