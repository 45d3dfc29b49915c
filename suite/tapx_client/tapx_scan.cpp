// Queued scans and their execution at tapx_flush.
//
// A device open's scans are laid out over the whole chain here: the other
// devices get BYPASS in instruction scans and one bit each in data scans.
// Positions in a chain stream count from the device nearest TDO, so device
// `tap` of n sits after the n - 1 - tap devices behind it.
#include "tapx_server.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tapx {

namespace {

using sim::BitVector;

// A data scan of an open with a progress callback reaches the cable in
// slices of at most this many bits (a multiple of 8).
constexpr size_t kProgressSliceBits = size_t(1) << 20;
// Run operations a queue keeps for their storage.
constexpr size_t kSpareOps = 4096;
// The longest sequence bits a spare operation keeps.
constexpr size_t kSpareSequenceBits = 64 * 1024;

KnownIr as_known(const BitVector& bits)
{
    return bits.size() < 63 ? KnownIr(bits.get_u64(0, unsigned(bits.size()))) : -1;
}

KnownIr bypass_of(unsigned length)
{
    return length < 63 ? KnownIr((uint64_t(1) << length) - 1) : -1;
}

Queue& queue_of(TAPX_OPEN* open)
{
    return open->chain->queues[open->client];
}

// Gives the new operation `op` (its lists still empty) the storage of one
// already run on the open's queue: the lists' arrays, and the instruction
// values and data parts with their bit buffers, which the scan calls resize
// and fill again. Only for an open that passed its checks.
void recycle_into(Op& op, TAPX_OPEN* open)
{
    Queue& q = queue_of(open);
    if (q.spare.empty())
        return;
    Op& old = q.spare.back();
    op.opens.swap(old.opens);
    op.opens.clear();
    op.ir_values.swap(old.ir_values);
    op.parts.swap(old.parts);
    std::swap(op.tms, old.tms);
    std::swap(op.tdi, old.tdi);
    q.spare.pop_back();
}

// Whether the first `bits` bits of `buffer` are all 1. Most sequences
// (scans, walks) have a TMS 0 in their first word, where this stops.
bool all_ones(const unsigned char* buffer, uint64_t bits)
{
    const uint64_t whole = bits / 8;
    uint64_t at = 0;
    for (uint64_t word; at + 8 <= whole; at += 8) {
        std::memcpy(&word, buffer + at, 8);
        if (word != ~uint64_t(0))
            return false;
    }
    for (; at < whole; ++at)
        if (buffer[at] != 0xFF)
            return false;
    const unsigned rest = unsigned(bits % 8);
    return rest == 0 || (buffer[whole] & ((1u << rest) - 1)) == (1u << rest) - 1;
}

// A sequence's `clocks` bits into the storage `bits` already has (a long
// one into storage of its own, copied whole); none (size 0) for a null
// buffer.
void copy_sequence_bits(BitVector& bits, const unsigned char* from, unsigned clocks)
{
    if (from && clocks > kSpareSequenceBits) {
        bits = BitVector(from, clocks);
        return;
    }
    bits.assign(from ? clocks : 0);
    if (from)
        sim::copy_bits(bits.data(), 0, from, 0, clocks);
}

// `count` instruction values of the operation, each reset to `length(i)`
// bits of `value(i)`, on the storage they already have.
template <class LENGTH, class VALUE> void set_ir_values(Op& op, unsigned count, LENGTH length, VALUE value)
{
    op.ir_values.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned bits = length(i);
        op.ir_values[i].assign(bits);
        op.ir_values[i].set_u64(0, bits < 64 ? bits : 64, value(i));
    }
}

// Whether the open may queue scans now.
TAPX_ERROR may_scan(TAPX_OPEN* open)
{
    if (open->type != TAPX_CHAIN_JTAG)
        return TAPX_ERR_BAD_ARGUMENT;
    TAPX_CHAIN* chain = open->chain;
    if (!open->locked && chain->lock_owner != open->client)
        return TAPX_ERR_NOT_LOCKED;
    // The layout the open was made for no longer matches the hardware.
    if (!chain->scanned || chain->scanned_generation != chain->cable->generation())
        return TAPX_ERR_REFUSED;
    return TAPX_OK;
}

// The common entry of the scan calls: a valid open of this client that may
// scan now.
TAPX_ERROR check_scan(TAPX_OPEN* open, const char* call)
{
    if (TAPX_ERROR e = Server::get().check_open(open, call))
        return e;
    return may_scan(open);
}

// Queues an operation; while a chunked data scan is open only its next
// chunk may follow.
TAPX_ERROR push(TAPX_OPEN* open, Op&& op, bool continues_chunk = false)
{
    Queue& q = queue_of(open);
    if (q.open_chunk && !continues_chunk)
        return TAPX_ERR_BAD_ARGUMENT;
    op.style = open->style;
    try {
        q.ops.push_back(std::move(op));
    } catch (const std::bad_alloc&) {
        return TAPX_ERR_OUT_OF_MEMORY;
    }
    return TAPX_OK;
}

// Checks a set of opens for one multi-device call.
TAPX_ERROR check_opens(unsigned count, TAPX_OPEN* const* handles, const char* call)
{
    if (!handles)
        return TAPX_ERR_BAD_ARGUMENT;
    std::set<int> taps;
    for (unsigned i = 0; i < count; ++i) {
        TAPX_OPEN* o = handles[i];
        if (TAPX_ERROR e = check_scan(o, i == 0 ? call : ""))
            return e;
        if (o->chain != handles[0]->chain || o->tap < 0 || !taps.insert(o->tap).second)
            return TAPX_ERR_BAD_ARGUMENT;
    }
    return TAPX_OK;
}

// A data-register part: `length` bits with the write window filled in.
TAPX_ERROR make_part(unsigned length, unsigned write_offset, unsigned write_length, const unsigned char* write,
                     unsigned read_offset, unsigned read_length, unsigned char* read, Op::Part& part)
{
    if (uint64_t(write_offset) + write_length > length || uint64_t(read_offset) + read_length > length)
        return TAPX_ERR_BAD_ARGUMENT;
    try {
        part.write.assign(length);
    } catch (const std::bad_alloc&) {
        return TAPX_ERR_OUT_OF_MEMORY;
    }
    part.write_length = 0;
    if (write && write_length) {
        sim::copy_bits(part.write.data(), write_offset, write, 0, write_length);
        part.write_length = write_length;
    }
    part.read_offset = read_offset;
    part.read_length = read ? read_length : 0;
    part.read = read_length ? read : nullptr;
    return TAPX_OK;
}

// The instruction each device must hold for a data scan of `targets`.
void ensure_instructions(TAPX_CHAIN* chain, const std::vector<TAPX_OPEN*>& targets)
{
    size_t n = chain->devices.size();
    std::vector<KnownIr>& need = chain->scratch_need;
    need.resize(n);
    for (size_t t = 0; t < n; ++t)
        need[t] = bypass_of(chain->devices[t].ir_length);
    for (TAPX_OPEN* o : targets) {
        KnownIr have = chain->known_ir[o->tap];
        need[o->tap] = o->wanted_ir >= 0 ? o->wanted_ir : (have >= 0 ? have : need[o->tap]);
    }
    bool same = true;
    for (size_t t = 0; t < n; ++t)
        same = same && need[t] >= 0 && chain->known_ir[t] == need[t];
    if (same)
        return;
    BitVector& stream = chain->scratch_stream;
    stream.assign(ir_total(chain), true);
    for (size_t t = 0; t < n; ++t)
        if (need[t] >= 0)
            stream.set_u64(ir_offset(chain, unsigned(t)), chain->devices[t].ir_length, uint64_t(need[t]));
    chain->cable->shift_ir(stream.data(), nullptr, stream.size());
    for (size_t t = 0; t < n; ++t)
        chain->known_ir[t] = need[t] >= 0 ? need[t] : bypass_of(chain->devices[t].ir_length);
}

void learn_ir(TAPX_CHAIN* chain, const BitVector& stream)
{
    for (size_t t = 0; t < chain->devices.size(); ++t) {
        unsigned len = chain->devices[t].ir_length;
        chain->known_ir[t] = len < 63 ? KnownIr(stream.get_u64(ir_offset(chain, unsigned(t)), len)) : -1;
    }
}

void forget_ir(TAPX_CHAIN* chain)
{
    for (auto& k : chain->known_ir)
        k = -1;
    chain->in_chunk = false;
}

TAPX_ERROR run_ir_devices(TAPX_CHAIN* chain, Op& op)
{
    BitVector& stream = chain->scratch_stream;
    stream.assign(ir_total(chain), true);
    for (size_t i = 0; i < op.opens.size(); ++i)
        sim::copy_bits(stream.data(), ir_offset(chain, op.opens[i]->tap), op.ir_values[i].data(), 0,
                       op.ir_values[i].size());
    bool capture = op.capture_words || op.capture_bits;
    BitVector out(capture ? stream.size() : 0);
    chain->cable->shift_ir(stream.data(), capture ? out.data() : nullptr, stream.size());
    for (size_t i = 0; i < op.opens.size(); ++i) {
        unsigned off = ir_offset(chain, op.opens[i]->tap);
        unsigned len = chain->devices[op.opens[i]->tap].ir_length;
        if (op.capture_words)
            op.capture_words[i] = unsigned(out.get_u64(off, len < 32 ? len : 32));
        if (op.capture_bits)
            sim::copy_bits(op.capture_bits, 0, out.data(), off, len);
        op.opens[i]->wanted_ir = as_known(op.ir_values[i]);
    }
    learn_ir(chain, stream);
    return TAPX_OK;
}

TAPX_ERROR run_ir_raw(TAPX_CHAIN* chain, Op& op)
{
    const BitVector& stream = op.ir_values[0];
    bool capture = op.capture_words || op.capture_bits;
    BitVector out(capture ? stream.size() : 0);
    chain->cable->shift_ir(stream.data(), capture ? out.data() : nullptr, stream.size());
    if (op.capture_bits)
        sim::copy_bits(op.capture_bits, 0, out.data(), 0, stream.size());
    // The word form's capture: the chain's IR, at most 32 bits.
    if (op.capture_words)
        op.capture_words[0] = unsigned(out.get_u64(0, stream.size() < 32 ? unsigned(stream.size()) : 32));
    learn_ir(chain, stream);
    return TAPX_OK;
}

sim::ShiftPart part_of(unsigned flags)
{
    bool more = flags & TAPX_DR_MORE, cont = flags & TAPX_DR_CONTINUE;
    if (more)
        return cont ? sim::ShiftPart::Continue : sim::ShiftPart::Begin;
    return cont ? sim::ShiftPart::End : sim::ShiftPart::Whole;
}

// One data scan over the chain for the op's devices; `out` gets TDO when
// anything is read. Each part's offset in the stream goes to `offsets`.
void shift_devices(TAPX_CHAIN* chain, const Op& op, BitVector* out, std::vector<size_t>& offsets)
{
    size_t n = chain->devices.size();
    std::vector<int>& part_at = chain->scratch_part_at;
    part_at.assign(n, -1);
    for (size_t i = 0; i < op.opens.size(); ++i)
        part_at[op.opens[i]->tap] = int(i);
    sim::ShiftPart part = part_of(op.flags);
    bool starts = part == sim::ShiftPart::Whole || part == sim::ShiftPart::Begin;
    bool ends = part == sim::ShiftPart::Whole || part == sim::ShiftPart::End;
    // Chunks continue one device's register: only the first carries the
    // devices behind it, only the last those in front of it.
    size_t total = 0;
    offsets.assign(op.opens.size(), 0);
    for (size_t k = n; k-- > 0;) {
        if (part_at[k] >= 0) {
            offsets[part_at[k]] = total;
            total += op.parts[part_at[k]].write.size();
        } else if (op.opens.size() == 1 ? (k > size_t(op.opens[0]->tap) ? starts : ends) : true) {
            total += 1;
        }
    }
    if (out)
        out->resize(total);
    TAPX_OPEN* watched = op.opens.size() == 1 && op.opens[0]->progress ? op.opens[0] : nullptr;
    if (!watched) {
        BitVector& stream = chain->scratch_stream;
        stream.assign(total);
        for (size_t i = 0; i < op.parts.size(); ++i)
            sim::copy_bits(stream.data(), offsets[i], op.parts[i].write.data(), 0, op.parts[i].write.size());
        chain->cable->shift_dr(stream.data(), out ? out->data() : nullptr, total, part);
        return;
    }
    // The cable takes the scan in slices, so that the open's progress
    // callback hears of its data while the one Shift-DR goes on: the BYPASS
    // bits of the devices behind the open, its register in slices, the BYPASS
    // bits of the devices in front. Without a read the register's slices go
    // to the cable straight from the queued data.
    const size_t first = offsets[0], length = op.parts[0].write.size(), written = op.parts[0].write_length;
    const uint64_t base = watched->progress_done;
    BitVector zeros(first > total - first - length ? first : total - first - length);
    BitVector buffer(out ? (total < kProgressSliceBits ? total : kProgressSliceBits) : 0);
    for (size_t at = 0; at < total;) {
        size_t n;
        const uint8_t* bits;
        if (out) {
            // A read fills `out` by whole bytes: slices of the stream as laid
            // out from bit 0.
            n = total - at < kProgressSliceBits ? total - at : kProgressSliceBits;
            const size_t from = at > first ? at : first, to = at + n < first + length ? at + n : first + length;
            if (at < first || at + n > first + length)
                sim::fill_bits(buffer.data(), 0, n, false);
            if (from < to)
                sim::copy_bits(buffer.data(), from - at, op.parts[0].write.data(), from - first, to - from);
            bits = buffer.data();
        } else if (at < first) {
            n = first - at;
            bits = zeros.data();
        } else if (at < first + length) {
            n = first + length - at < kProgressSliceBits ? first + length - at : kProgressSliceBits;
            bits = op.parts[0].write.data() + (at - first) / 8;
        } else {
            n = total - at;
            bits = zeros.data();
        }
        sim::ShiftPart slice = sim::ShiftPart::Continue;
        if (at == 0 && at + n == total)
            slice = part;
        else if (at == 0)
            slice = starts ? sim::ShiftPart::Begin : sim::ShiftPart::Continue;
        else if (at + n == total)
            slice = ends ? sim::ShiftPart::End : sim::ShiftPart::Continue;
        chain->cable->shift_dr(bits, out ? out->data() + at / 8 : nullptr, n, slice);
        at += n;
        const size_t done = at <= first ? 0 : at - first < written ? at - first : written;
        watched->progress_done = base + done;
        if (done)
            watched->progress(watched->progress_context, unsigned(watched->progress_done));
    }
}

bool matches(const Op& op, const BitVector& out, const std::vector<size_t>& offsets)
{
    for (size_t i = 0; i < op.opens.size(); ++i) {
        uint16_t v = uint16_t(out.get_u64(offsets[i] + op.match_offset, op.match_length));
        if ((v & op.mask1) != op.value1 || (op.has_mask2 && (v & op.mask2) != op.value2))
            return false;
    }
    return true;
}

TAPX_ERROR run_dr_devices(TAPX_CHAIN* chain, Op& op)
{
    sim::ShiftPart part = part_of(op.flags);
    if (part == sim::ShiftPart::Continue || part == sim::ShiftPart::End) {
        if (!chain->in_chunk)
            return TAPX_ERR_BAD_ARGUMENT;
    } else {
        ensure_instructions(chain, op.opens);
    }
    bool reads = op.repeat;
    for (auto& p : op.parts)
        reads = reads || p.read;
    BitVector out;
    std::vector<size_t> offsets;
    unsigned scans = op.repeat ? (op.max_scans ? op.max_scans : 1) : 1;
    bool matched = !op.repeat;
    for (unsigned s = 0; s < scans; ++s) {
        shift_devices(chain, op, reads ? &out : nullptr, offsets);
        if (!op.repeat || matches(op, out, offsets)) {
            matched = true;
            break;
        }
    }
    for (size_t i = 0; i < op.parts.size(); ++i)
        if (op.parts[i].read)
            sim::copy_bits(op.parts[i].read, 0, out.data(), offsets[i] + op.parts[i].read_offset,
                           op.parts[i].read_length);
    chain->in_chunk = part == sim::ShiftPart::Begin || part == sim::ShiftPart::Continue;
    return matched ? TAPX_OK : TAPX_ERR_NOT_RESPONDING;
}

TAPX_ERROR run_dr_raw(TAPX_CHAIN* chain, Op& op)
{
    sim::ShiftPart part = part_of(op.flags);
    if ((part == sim::ShiftPart::Continue || part == sim::ShiftPart::End) && !chain->in_chunk)
        return TAPX_ERR_BAD_ARGUMENT;
    Op::Part& p = op.parts[0];
    BitVector out(p.read ? p.write.size() : 0);
    chain->cable->shift_dr(p.write.data(), p.read ? out.data() : nullptr, p.write.size(), part);
    if (p.read)
        sim::copy_bits(p.read, 0, out.data(), p.read_offset, p.read_length);
    chain->in_chunk = part == sim::ShiftPart::Begin || part == sim::ShiftPart::Continue;
    return TAPX_OK;
}

TAPX_ERROR run(TAPX_CHAIN* chain, Op& op)
{
    sim::Cable& cable = *chain->cable;
    switch (op.kind) {
    case Op::IrDevices:
        return run_ir_devices(chain, op);
    case Op::IrRaw:
        return run_ir_raw(chain, op);
    case Op::DrDevices:
        return run_dr_devices(chain, op);
    case Op::DrRaw:
        return run_dr_raw(chain, op);
    case Op::Idle:
        cable.run_test_idle(op.count);
        return TAPX_OK;
    case Op::Delay:
        cable.wait(op.count);
        return TAPX_OK;
    case Op::Reset:
        cable.test_logic_reset();
        forget_ir(chain);
        return TAPX_OK;
    case Op::Sequence:
        // TMS of all ones reaches the cable as a held TMS, which costs it
        // one step for a whole wait in Test-Logic-Reset.
        cable.clock_bits(op.tms.size() ? op.tms.data() : nullptr, op.tdi.size() ? op.tdi.data() : nullptr, op.tdo,
                         op.count, op.tms_ones);
        forget_ir(chain);
        return TAPX_OK;
    }
    return TAPX_ERR_BAD_ARGUMENT;
}

} // namespace

void drop_queue(TAPX_CHAIN* chain, unsigned client)
{
    Queue& q = chain->queues[client];
    q.ops.clear();
    q.open_chunk = nullptr;
}

TAPX_ERROR drop_round_on_error(unsigned count, TAPX_OPEN* const* handles, TAPX_ERROR e)
{
    if (!e || !handles)
        return e;
    Server& s = Server::get();
    for (unsigned i = 0; i < count; ++i) {
        TAPX_OPEN* o = handles[i];
        if (s.valid_open(o) && o->client == current_client())
            drop_queue(o->chain, o->client);
    }
    return e;
}

TAPX_ERROR run_queue(TAPX_OPEN* open)
{
    TAPX_CHAIN* chain = open->chain;
    Queue& q = queue_of(open);
    std::vector<Op> ops;
    ops.swap(q.ops);
    if (ops.empty())
        return TAPX_OK;
    sim::Cable& cable = *chain->cable;
    cable.note_round_trip();
    TAPX_ERROR e = TAPX_OK;
    try {
        for (Op& op : ops) {
            e = run(chain, op);
            if (op.style == TAPX_PACK_NONE)
                cable.flush();
            if (e)
                break;
        }
    } catch (const std::bad_alloc&) {
        e = TAPX_ERR_OUT_OF_MEMORY;
    }
    if (ops.back().style != TAPX_PACK_NONE)
        cable.flush();
    if (cable.take_packet_lost() && !e)
        e = TAPX_ERR_NOT_RESPONDING;
    if (e) {
        // What failed leaves the cable anywhere; the rest is not sent.
        q.open_chunk = nullptr;
        chain->in_chunk = false;
    }
    // The queue keeps the storage for the next round: a flush of many
    // pages would otherwise regrow (and re-map) it every time. Run
    // operations go to the spares, up to kSpareOps of them.
    for (Op& op : ops) {
        if (q.spare.size() >= kSpareOps)
            break;
        // A long sequence's bits are not kept for the next one.
        for (BitVector* bits : {&op.tms, &op.tdi})
            if (bits->size() > kSpareSequenceBits)
                *bits = BitVector();
        q.spare.push_back(std::move(op));
    }
    ops.clear();
    if (q.ops.empty())
        q.ops.swap(ops);
    Server::get().pass_time(chain);
    return e;
}

} // namespace tapx

using namespace tapx;

TAPX_ERROR tapx_flush(TAPX_OPEN* handle)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_open(handle, "tapx_flush"))
        return drop_round_on_error(1, &handle, e);
    return run_queue(handle);
}

namespace {

// A queuing call's body, run under the server's lock. When it fails, the
// calling client's whole round on the chain goes: the caller has its error
// and may free the buffers of what it queued before, so no later flush,
// unlock or close may run any of it.
template <class BODY> TAPX_ERROR queuing(unsigned count, TAPX_OPEN* const* handles, const BODY& body)
{
    Guard g(Server::get().mutex());
    return drop_round_on_error(count, handles, body());
}

} // namespace

TAPX_ERROR tapx_access_ir(TAPX_OPEN* handle, unsigned value, unsigned* captured, unsigned /*flags*/)
{
    return queuing(1, &handle, [&]() -> TAPX_ERROR {
        if (TAPX_ERROR e = check_scan(handle, "tapx_access_ir"))
            return e;
        Op op;
        if (handle->tap < 0 && ir_total(handle->chain) > 32)
            return TAPX_ERR_BAD_ARGUMENT;
        recycle_into(op, handle);
        const unsigned length =
            handle->tap < 0 ? ir_total(handle->chain) : handle->chain->devices[handle->tap].ir_length;
        op.kind = handle->tap < 0 ? Op::IrRaw : Op::IrDevices;
        set_ir_values(op, 1, [&](unsigned) { return length; }, [&](unsigned) { return value; });
        op.capture_words = captured;
        op.opens.push_back(handle);
        return push(handle, std::move(op));
    });
}

TAPX_ERROR tapx_access_ir(TAPX_OPEN* handle, unsigned length, const unsigned char* bits, unsigned char* captured,
                          unsigned /*flags*/)
{
    return queuing(1, &handle, [&]() -> TAPX_ERROR {
        if (TAPX_ERROR e = check_scan(handle, "tapx_access_ir"))
            return e;
        unsigned expected =
            handle->tap < 0 ? ir_total(handle->chain) : handle->chain->devices[handle->tap].ir_length;
        if (!bits || length != expected)
            return TAPX_ERR_BAD_ARGUMENT;
        Op op;
        recycle_into(op, handle);
        op.kind = handle->tap < 0 ? Op::IrRaw : Op::IrDevices;
        op.ir_values.resize(1);
        op.ir_values[0].assign(length);
        sim::copy_bits(op.ir_values[0].data(), 0, bits, 0, length);
        op.capture_bits = captured;
        op.opens.push_back(handle);
        return push(handle, std::move(op));
    });
}

namespace {
unsigned g_ir_multiple_requests = 0;  // under the server's mutex
} // namespace

unsigned tapx_sim_ir_multiple_requests()
{
    Guard g(Server::get().mutex());
    return g_ir_multiple_requests;
}

TAPX_ERROR tapx_access_ir_multiple(unsigned count, TAPX_OPEN* const* handles, const unsigned* values,
                                   unsigned* captured)
{
    return queuing(count, handles, [&]() -> TAPX_ERROR {
        ++g_ir_multiple_requests;
        if (count == 0)
            return TAPX_OK;
        if (!values)
            return TAPX_ERR_BAD_ARGUMENT;
        if (TAPX_ERROR e = check_opens(count, handles, "tapx_access_ir_multiple"))
            return e;
        Op op;
        recycle_into(op, handles[0]);
        op.kind = Op::IrDevices;
        for (unsigned i = 0; i < count; ++i)
            op.opens.push_back(handles[i]);
        set_ir_values(
            op, count, [&](unsigned i) { return handles[i]->chain->devices[handles[i]->tap].ir_length; },
            [&](unsigned i) { return values[i]; });
        op.capture_words = captured;
        return push(handles[0], std::move(op));
    });
}

namespace {

// The data-scan entry shared by the single, multiple and repeated forms.
template <class MAKE>
TAPX_ERROR queue_dr(unsigned count, unsigned flags, TAPX_OPEN* const* handles, const char* call, const MAKE& make,
                    Op&& op)
{
    if (count == 0)
        return TAPX_OK;
    if (!handles)
        return TAPX_ERR_BAD_ARGUMENT;
    TAPX_OPEN* first = handles[0];
    bool raw = false;
    if (count == 1) {
        if (TAPX_ERROR e = check_scan(first, call))
            return e;
        raw = first->tap < 0;
    } else if (TAPX_ERROR e = check_opens(count, handles, call)) {
        return e;
    }
    bool chunked = flags & (TAPX_DR_MORE | TAPX_DR_CONTINUE);
    if (chunked && (count != 1 || op.repeat))
        return TAPX_ERR_BAD_ARGUMENT;
    Queue& q = queue_of(first);
    bool continues = flags & TAPX_DR_CONTINUE;
    if (continues && q.open_chunk != first)
        return TAPX_ERR_BAD_ARGUMENT;
    recycle_into(op, first);
    op.kind = raw ? Op::DrRaw : Op::DrDevices;
    op.flags = flags;
    // Parts left in a recycled operation lend their buffers.
    op.parts.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        if (TAPX_ERROR e = make(i, op.parts[i]))
            return e;
        op.opens.push_back(handles[i]);
    }
    if (TAPX_ERROR e = push(first, std::move(op), continues))
        return e;
    q.open_chunk = (flags & TAPX_DR_MORE) ? first : nullptr;
    return TAPX_OK;
}

} // namespace

TAPX_ERROR tapx_access_dr(TAPX_OPEN* handle, unsigned length, unsigned flags, unsigned write_offset,
                          unsigned write_length, const unsigned char* write_bits, unsigned read_offset,
                          unsigned read_length, unsigned char* read_bits)
{
    return queuing(1, &handle, [&] {
        return queue_dr(
            1, flags, &handle, "tapx_access_dr",
            [&](unsigned, Op::Part& part) {
                return make_part(length, write_offset, write_length, write_bits, read_offset, read_length,
                                 read_bits, part);
            },
            Op{});
    });
}

TAPX_ERROR tapx_access_dr_multiple(unsigned count, unsigned flags, TAPX_OPEN* const* handles,
                                   const unsigned* lengths, const unsigned* write_offsets,
                                   const unsigned* write_lengths, const unsigned char* const* write_data,
                                   const unsigned* read_offsets, const unsigned* read_lengths,
                                   unsigned char* const* read_data)
{
    return queuing(count, handles, [&]() -> TAPX_ERROR {
        if (count && !lengths)
            return TAPX_ERR_BAD_ARGUMENT;
        return queue_dr(
            count, flags, handles, "tapx_access_dr_multiple",
            [&](unsigned i, Op::Part& part) {
                const unsigned char* w = write_data ? write_data[i] : nullptr;
                unsigned char* r = read_data ? read_data[i] : nullptr;
                unsigned wl = write_lengths ? write_lengths[i] : (w ? lengths[i] : 0);
                unsigned rl = read_lengths ? read_lengths[i] : (r ? lengths[i] : 0);
                return make_part(lengths[i], write_offsets ? write_offsets[i] : 0, wl, w,
                                 read_offsets ? read_offsets[i] : 0, rl, r, part);
            },
            Op{});
    });
}

TAPX_ERROR tapx_access_dr_repeat_multiple(unsigned count, unsigned flags, TAPX_OPEN* const* handles,
                                          unsigned length, unsigned write_offset, unsigned write_length,
                                          const unsigned char* const* write_data, unsigned read_offset,
                                          unsigned read_length, unsigned char* const* read_data,
                                          const unsigned short* mask1, const unsigned short* value1,
                                          const unsigned short* mask2, const unsigned short* value2,
                                          unsigned max_scans)
{
    return queuing(count, handles, [&]() -> TAPX_ERROR {
        if (read_length > 16 || uint64_t(read_offset) + read_length > length || (mask1 && !value1) ||
            (mask2 && !value2))
            return TAPX_ERR_BAD_ARGUMENT;
        Op op;
        op.repeat = mask1 != nullptr;
        op.max_scans = op.repeat ? (max_scans ? max_scans : 1) : 1;
        op.mask1 = mask1 ? *mask1 : 0;
        op.value1 = value1 ? *value1 : 0;
        op.has_mask2 = mask2 != nullptr;
        op.mask2 = mask2 ? *mask2 : 0;
        op.value2 = value2 ? *value2 : 0;
        op.match_offset = read_offset;
        op.match_length = read_length;
        // The repeat form's own flags (0x0F) carry no chunking.
        const unsigned plain = flags & ~unsigned(TAPX_DR_MORE | TAPX_DR_CONTINUE);
        return queue_dr(
            count, plain, handles, "tapx_access_dr_repeat_multiple",
            [&](unsigned i, Op::Part& part) {
                return make_part(length, write_offset, write_data ? write_length : 0,
                                 write_data ? write_data[i] : nullptr, read_offset, read_length,
                                 read_data ? read_data[i] : nullptr, part);
            },
            std::move(op));
    });
}

namespace {

TAPX_ERROR queue_simple(TAPX_OPEN* handle, const char* call, Op::Kind kind, uint64_t count)
{
    return queuing(1, &handle, [&]() -> TAPX_ERROR {
        if (TAPX_ERROR e = check_scan(handle, call))
            return e;
        Op op;
        recycle_into(op, handle);
        op.kind = kind;
        op.count = count;
        op.opens.push_back(handle);
        return push(handle, std::move(op));
    });
}

} // namespace

TAPX_ERROR tapx_run_test_idle(TAPX_OPEN* handle, unsigned clocks)
{
    return queue_simple(handle, "tapx_run_test_idle", Op::Idle, clocks);
}

TAPX_ERROR tapx_run_test_idle(TAPX_OPEN* handle, unsigned clocks, unsigned /*flags*/)
{
    return tapx_run_test_idle(handle, clocks);
}

TAPX_ERROR tapx_delay(TAPX_OPEN* handle, unsigned microseconds)
{
    return queue_simple(handle, "tapx_delay", Op::Delay, microseconds);
}

TAPX_ERROR tapx_test_logic_reset(TAPX_OPEN* handle)
{
    return queue_simple(handle, "tapx_test_logic_reset", Op::Reset, 0);
}

namespace {

// Queues a sequence whose TMS is `tms` or, when that is null, held at
// `held` on every clock.
TAPX_ERROR queue_sequence(TAPX_OPEN* handle, const char* call, unsigned clocks, const unsigned char* tdi,
                          const unsigned char* tms, bool held, unsigned char* tdo)
{
    return queuing(1, &handle, [&]() -> TAPX_ERROR {
        if (TAPX_ERROR e = check_scan(handle, call))
            return e;
        Op op;
        recycle_into(op, handle);
        op.kind = Op::Sequence;
        op.count = clocks;
        // A null buffer (all zeros) is kept as an empty vector and reaches
        // the cable as null, and TMS of all ones as a flag: a long shift, or
        // a long wait, copies no bits.
        op.tms_ones = tms ? all_ones(tms, clocks) : held;
        copy_sequence_bits(op.tdi, tdi, clocks);
        copy_sequence_bits(op.tms, op.tms_ones ? nullptr : tms, clocks);
        op.tdo = tdo;
        op.opens.push_back(handle);
        return push(handle, std::move(op));
    });
}

} // namespace

TAPX_ERROR tapx_any_sequence(TAPX_OPEN* handle, unsigned clocks, const unsigned char* tdi,
                             const unsigned char* tms, unsigned char* tdo)
{
    return queue_sequence(handle, "tapx_any_sequence", clocks, tdi, tms, false, tdo);
}

TAPX_ERROR tapx_hold_tms(TAPX_OPEN* handle, unsigned clocks, bool tms)
{
    return queue_sequence(handle, "tapx_hold_tms", clocks, nullptr, nullptr, tms, nullptr);
}
