// The chain-wide shifter: instruction and data scans of one device or of every active device.
#include "pgme_jtag.h"

#include "pgme_algorithm.h"
#include "pgme_msgs.h"

#include <cstring>

namespace {

// An instruction register as one word: bit i of a longer register is ORed
// into bit i % 32.
unsigned pack_instruction(unsigned n_bits, const unsigned char* bits)
{
    // The bits are read least significant first within each byte. For a 10-bit register held in
    // bytes 0x21 and 0x02, bits 0, 5 and 9 are set, giving 0x221. A null pointer skips the loop
    // and gives 0.
    unsigned value = 0;
    for (unsigned i = 0; bits && i < n_bits; ++i)
        if ((bits[i / 8] >> (i % 8)) & 1)
            value |= 1u << (i % 32);
    return value;
}

unsigned pack_instruction(const PGM_BIT_ARRAY* bits)
{
    return bits ? pack_instruction(bits->n_bits(), bits->get_data()) : 0;
}

// Posts the error before returning true, so a caller only has to return false; posting it again
// would show the same failure twice.
bool failed(TAPX_ERROR error)
{
    if (error == 0)
        return false;
    decode_error(error);
    return true;
}

} // namespace

// Keeps the address of the caller's vector and not a copy, so the vector must outlive this object,
// and later changes to it are seen by the next scan. No mask is set yet, so every device counts as
// inactive until set_mask is called.
PGME_JTAG_CHAIN::PGME_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
    : m_device_chain(&chain),
      m_op_mask(nullptr),
      m_after_devices(0),
      m_after_ir_bits(0),
      m_before_devices(0),
      m_before_ir_bits(0)
{
}

PGME_JTAG_CHAIN::~PGME_JTAG_CHAIN() = default;

bool PGME_JTAG_CHAIN::is_active(const PGM_CHAIN_ELEMENT* element) const
{
    // The mask is an array indexed by TAP position. The bound here is the chain's size, so the
    // array must have at least one entry for each device in the chain.
    unsigned tap = element->get_tap_position();
    return m_op_mask && tap < m_device_chain->size() && m_op_mask[tap].active();
}

bool PGME_JTAG_CHAIN::idle_after(TAPX_OPEN* handle, unsigned idle)
{
    // Zero idle clocks count as success without a call to the server.
    return idle == 0 || !failed(tapx_run_test_idle(handle, idle));
}

bool PGME_JTAG_CHAIN::load_ir(unsigned n_bits, const unsigned char* bits, unsigned, TAPX_OPEN* handle,
                              unsigned idle)
{
    if (failed(tapx_access_ir(handle, pack_instruction(n_bits, bits), nullptr, 0)))
        return false;
    return idle_after(handle, idle);
}

bool PGME_JTAG_CHAIN::load_ir(const PGM_BIT_ARRAY& bits, unsigned reserved, TAPX_OPEN* handle, unsigned idle)
{
    return load_ir(bits.n_bits(), bits.get_data(), reserved, handle, idle);
}

bool PGME_JTAG_CHAIN::load_ir(const std::vector<const PGM_BIT_ARRAY*>& bits, unsigned, TAPX_OPEN** handles,
                              unsigned idle, unsigned* captured)
{
    std::vector<unsigned> values;
    std::vector<TAPX_OPEN*> opens;
    // Two numberings meet in this loop: `bits` goes by chain index, `handles` by the count of
    // active devices so far. With devices 0 and 2 of three active, device 2 takes bits[2] but
    // handles[1]. An active device with a null or missing entry is sent the value 0.
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        if (!is_active((*m_device_chain)[i]))
            continue;
        values.push_back(pack_instruction(i < bits.size() ? bits[i] : nullptr));
        opens.push_back(handles ? handles[opens.size()] : nullptr);
    }
    // The server fills captures when it sends the queue, so a scan whose
    // capture is wanted goes out before the words are read.
    std::vector<unsigned> capture_words(captured ? m_device_chain->size() : 0);
    if (failed(tapx_access_ir_multiple(unsigned(values.size()), opens.data(), values.data(),
                                       captured ? capture_words.data() : nullptr)))
        return false;
    // A failure of the idle clocks is held back until the end: the queue may still point into the
    // local capture words, so the flush below must happen before this method returns.
    const bool idled = opens.empty() || idle_after(opens[0], idle);
    if (captured && !opens.empty()) {
        // Sent or, on an error, dropped: the queue keeps no pointer to the
        // words either way.
        if (failed(tapx_flush(opens[0])))
            return false;
        *captured = capture_words[0];
    }
    return idled;
}

bool PGME_JTAG_CHAIN::scan_one(unsigned n_bits, const unsigned char* out, unsigned char* in, TAPX_OPEN* handle,
                               unsigned idle)
{
    // One device is passed as arrays of length one. A null `out` makes the scan read only, a null
    // `in` makes it write only, and both offsets are zero. There is no flush here, so a caller
    // that captures keeps its buffer alive and flushes before using the bits.
    const unsigned zero = 0;
    const unsigned char* write[] = {out};
    unsigned char* read[] = {in};
    TAPX_ERROR error = tapx_access_dr_multiple(1, 0, &handle, &n_bits, &zero, out ? &n_bits : nullptr,
                                               out ? write : nullptr, &zero, in ? &n_bits : nullptr,
                                               in ? read : nullptr);
    if (failed(error))
        return false;
    return idle_after(handle, idle);
}

bool PGME_JTAG_CHAIN::load_dr(unsigned n_bits, const unsigned char* data, unsigned, TAPX_OPEN* handle,
                              unsigned idle, unsigned chunk_bits)
{
    if (n_bits == 0)
        return true;
    // A chunk size of zero, or one that covers the whole register, means a single scan. This also
    // ensures that the loop below runs at least twice, so no chunk is both first and last, which
    // the choice of flags relies on. The loop reads `data` directly, so it must not be null.
    if (chunk_bits == 0 || chunk_bits >= n_bits)
        return scan_one(n_bits, data, nullptr, handle, idle);

    const unsigned zero = 0;
    std::vector<unsigned char> aligned;
    for (unsigned offset = 0; offset < n_bits; offset += chunk_bits) {
        unsigned length = n_bits - offset < chunk_bits ? n_bits - offset : chunk_bits;
        bool first = offset == 0;
        bool last = offset + length >= n_bits;
        // With 20 bits in chunks of 8, the offsets 0, 8 and 16 carry 8, 8 and 4 bits, flagged
        // MORE, MORE with CONTINUE, and CONTINUE. The flags join them into one register scan, and
        // the idle clocks wait until the last chunk is out.
        unsigned flags = first ? TAPX_DR_MORE : last ? TAPX_DR_CONTINUE : (TAPX_DR_MORE | TAPX_DR_CONTINUE);
        const unsigned char* write[] = {data + offset / 8};
        if (offset % 8 != 0) {
            // A chunk that starts inside a byte is moved to a byte boundary,
            // so that it carries its own bits and not those of the last chunk.
            aligned.assign((length + 7) / 8, 0);
            // With chunks of 6 bits, the second starts at offset 6: bits 6 and 7 of byte 0 and
            // bits 0 to 3 of byte 1 become bits 0 to 5 of the aligned byte.
            for (unsigned i = 0; i < length; ++i)
                if ((data[(offset + i) / 8] >> ((offset + i) % 8)) & 1)
                    aligned[i / 8] = static_cast<unsigned char>(aligned[i / 8] | (1u << (i % 8)));
            write[0] = aligned.data();
        }
        if (failed(tapx_access_dr_multiple(1, flags, &handle, &length, &zero, &length, write, nullptr, nullptr,
                                           nullptr)))
            return false;
    }
    return idle_after(handle, idle);
}

bool PGME_JTAG_CHAIN::load_dr(const PGM_BIT_ARRAY& data, unsigned, TAPX_OPEN* handle, unsigned idle)
{
    return scan_one(data.n_bits(), data.get_data(), nullptr, handle, idle);
}

// Shared by the load, read and swap forms that take one array per device. Either vector may be
// null. The arrays go by chain index and the handles by order among the active devices, as in the
// instruction scan.
bool PGME_JTAG_CHAIN::scan_active(const std::vector<const PGM_BIT_ARRAY*>* out,
                                  const std::vector<PGM_BIT_ARRAY*>* in, TAPX_OPEN** handles, unsigned idle)
{
    std::vector<TAPX_OPEN*> opens;
    std::vector<unsigned> lengths, offsets;
    std::vector<const unsigned char*> write;
    std::vector<unsigned char*> read;
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        if (!is_active((*m_device_chain)[i]))
            continue;
        const PGM_BIT_ARRAY* o = out && i < out->size() ? (*out)[i] : nullptr;
        PGM_BIT_ARRAY* r = in && i < in->size() ? (*in)[i] : nullptr;
        // A swap captures as many bits as it writes; a read its array's size.
        unsigned length = o ? o->n_bits() : r ? r->n_bits() : 0;
        // Growing must come before set_data is taken below, since a resize may move the storage. A
        // longer capture array keeps its size, and only the first `length` bits are captured.
        if (o && r && r->n_bits() < length)
            r->resize(length);
        // Each active device adds one entry to every list, even one without arrays, which gets
        // length 0 and null pointers. Skipping it would shift the later devices onto the wrong
        // handles.
        opens.push_back(handles ? handles[opens.size()] : nullptr);
        lengths.push_back(length);
        offsets.push_back(0);
        write.push_back(o ? o->get_data() : nullptr);
        read.push_back(r ? r->set_data() : nullptr);
    }
    // No active device is success, and the return also protects the use of opens[0] below.
    if (opens.empty())
        return true;
    TAPX_ERROR error = tapx_access_dr_multiple(unsigned(opens.size()), 0, opens.data(), lengths.data(),
                                               offsets.data(), out ? lengths.data() : nullptr,
                                               out ? write.data() : nullptr, offsets.data(),
                                               in ? lengths.data() : nullptr, in ? read.data() : nullptr);
    if (failed(error))
        return false;
    return idle_after(opens[0], idle);
}

bool PGME_JTAG_CHAIN::load_dr(const std::vector<const PGM_BIT_ARRAY*>& data, unsigned, TAPX_OPEN** handles,
                              unsigned idle)
{
    return scan_active(&data, nullptr, handles, idle);
}

bool PGME_JTAG_CHAIN::read_dr(unsigned n_bits, unsigned char* buffer, bool, unsigned, TAPX_OPEN* handle,
                              unsigned idle)
{
    return scan_one(n_bits, nullptr, buffer, handle, idle);
}

bool PGME_JTAG_CHAIN::read_dr(PGM_BIT_ARRAY& data, bool, unsigned, TAPX_OPEN* handle, unsigned idle)
{
    return scan_one(data.n_bits(), nullptr, data.set_data(), handle, idle);
}

bool PGME_JTAG_CHAIN::read_dr(const std::vector<PGM_BIT_ARRAY*>& data, bool, unsigned, TAPX_OPEN** handles,
                              unsigned idle)
{
    return scan_active(nullptr, &data, handles, idle);
}

bool PGME_JTAG_CHAIN::swap_dr(unsigned n_bits, const unsigned char* out, unsigned char* in, unsigned,
                              TAPX_OPEN* handle, unsigned idle)
{
    return scan_one(n_bits, out, in, handle, idle);
}

bool PGME_JTAG_CHAIN::swap_dr(const PGM_BIT_ARRAY& out, PGM_BIT_ARRAY& in, unsigned, TAPX_OPEN* handle,
                              unsigned idle)
{
    // The lengths must match here because one bit count serves both directions; the form with
    // vectors grows the capture array instead.
    if (out.n_bits() != in.n_bits()) {
        MSG_INTERNAL_ERROR::report("tdi_ba.n_bits() == tdo_ba.n_bits()", "PGME", __FILE__, __LINE__);
        return false;
    }
    return scan_one(out.n_bits(), out.get_data(), in.set_data(), handle, idle);
}

bool PGME_JTAG_CHAIN::swap_dr(const std::vector<const PGM_BIT_ARRAY*>& out, const std::vector<PGM_BIT_ARRAY*>& in,
                              unsigned, TAPX_OPEN** handles, unsigned idle)
{
    return scan_active(&out, &in, handles, idle);
}

bool PGME_JTAG_CHAIN::read_dr_loop(unsigned char** buffers, unsigned char bits_per_scan, TAPX_OPEN** handles,
                                   unsigned scans, unsigned skip_bits)
{
    // Each scan gets whole bytes of scratch, but only the bits after the skipped ones are kept.
    // With 12 bits per scan and 2 skipped, a block is 2 bytes and 10 bits are kept. Skipping the
    // whole scan or more keeps 0, which avoids an unsigned wrap.
    const unsigned block = (bits_per_scan + 7u) / 8u;
    const unsigned kept = skip_bits < bits_per_scan ? bits_per_scan - skip_bits : 0;
    std::vector<size_t> taps;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (is_active(element))
            taps.push_back(element->get_tap_position());
    if (taps.empty())
        return true;

    const unsigned count = unsigned(taps.size());
    // Sized in full before the first scan, because the queued scans hold pointers into it until
    // the flush.
    std::vector<std::vector<unsigned char>> scratch(count, std::vector<unsigned char>(size_t(block) * scans));
    std::vector<unsigned> lengths(count, bits_per_scan), read_offsets(count, skip_bits), read_lengths(count, kept);
    std::vector<unsigned char*> read(count);
    for (unsigned s = 0; s < scans; ++s) {
        for (unsigned d = 0; d < count; ++d)
            read[d] = scratch[d].data() + size_t(block) * s;
        TAPX_ERROR error = tapx_access_dr_multiple(count, 1, handles, lengths.data(), nullptr, nullptr, nullptr,
                                                   read_offsets.data(), read_lengths.data(), read.data());
        if (error == 0)
            error = tapx_run_test_idle(handles[0], 1);
        if (error != 0) {
            decode_error(error);
            // The earlier scans may still be queued with pointers into the scratch, which is freed
            // on return, so the queue is emptied first.
            failed(tapx_flush(handles[0]));
            return false;
        }
    }
    // The captures are complete only after this flush, so the copying has to follow it. If it
    // fails, the copy still runs but the result is false.
    bool ok = !failed(tapx_flush(handles[0]));

    for (unsigned d = 0; d < count; ++d) {
        // Buffers go by TAP position, unlike the handles. A device with a null buffer is scanned
        // all the same and its bits are dropped.
        unsigned char* target = buffers[taps[d]];
        if (!target)
            continue;
        size_t bit = 0;
        for (unsigned s = 0; s < scans; ++s) {
            const unsigned char* source = scratch[d].data() + size_t(block) * s;
            // `bit` runs on across scans, so the kept bits are packed without gaps: with 10 kept,
            // scan 1 fills target bits 10 to 19. Each bit is set or cleared on its own, which
            // leaves the bits past the end of the last byte as they were.
            for (unsigned i = 0; i < kept; ++i, ++bit) {
                unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
                if ((source[i / 8] >> (i % 8)) & 1)
                    target[bit / 8] |= mask;
                else
                    target[bit / 8] = static_cast<unsigned char>(target[bit / 8] & ~mask);
            }
        }
    }
    return ok;
}

bool PGME_JTAG_CHAIN::load_dr_loop(const unsigned char** data, unsigned char bits_per_scan, TAPX_OPEN** handles,
                                   unsigned scans, unsigned idle)
{
    const unsigned block = (bits_per_scan + 7u) / 8u;
    std::vector<const unsigned char*> blocks;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (is_active(element))
            blocks.push_back(data[element->get_tap_position()]);
    if (blocks.empty())
        return true;

    // The controller answers a programmed block with 10b in its first two bits.
    static const unsigned short ready_mask = 3, ready_value = 2;
    const unsigned count = unsigned(blocks.size());
    // Captures `blocks` by reference, so each call sends whatever blocks the pointers have
    // reached. The answer is right when its low two bits, masked with 3, equal 2.
    auto scan = [&] {
        return tapx_access_dr_repeat_multiple(count, 15, handles, bits_per_scan, 0, bits_per_scan, blocks.data(),
                                              0, 2, nullptr, &ready_mask, &ready_value, nullptr, nullptr, 30);
    };

    bool ok = true;
    TAPX_ERROR error = scan();
    if (error != 0) {
        decode_error(error);
        ok = false;
    } else {
        tapx_run_test_idle(handles[0], idle); // its result does not matter here
        // With 3 scans of 12 bits, the pointers move by 2 bytes twice, so blocks 0, 1, 2 and then
        // 2 again go out. Comparing i + 1 with `scans` avoids the wrap that `scans - 1` would have
        // at zero.
        for (unsigned i = 0; ok && i + 1 < scans; ++i) {
            for (const unsigned char*& p : blocks)
                p += block;
            error = scan();
            if (error == 0)
                error = tapx_run_test_idle(handles[0], idle);
            if (error != 0) {
                decode_error(error);
                ok = false;
            }
        }
        // The last block goes out once more, without idle clocks.
        if (ok && scans > 0 && (error = scan()) != 0) {
            decode_error(error);
            ok = false;
        }
    }
    // Runs after a failure too, so nothing stays queued; an earlier failure keeps the result
    // false.
    if (failed(tapx_flush(handles[0])))
        ok = false;
    return ok;
}

void PGME_JTAG_CHAIN::set_padding(unsigned index)
{
    unsigned after = 0, after_bits = 0, before = 0, before_bits = 0;
    // DEFAULT_STATE stores four zeros. Otherwise, for instruction lengths 4, 6, 8 and 5 and index
    // 2, there are 2 devices with 10 bits before and 1 device with 5 bits after.
    if (index != DEFAULT_STATE) {
        for (size_t i = 0; i < m_device_chain->size(); ++i) {
            if (i == index)
                continue;
            const PGM_DEVICE* device = (*m_device_chain)[i]->get_device();
            // An element without a device still counts as a device but adds no instruction bits,
            // so the bit total is then incomplete.
            unsigned ir = device ? device->get_jtag_info()->get_ir_length() : 0;
            if (i < index) {
                ++before;
                before_bits += ir;
            } else {
                ++after;
                after_bits += ir;
            }
        }
    }
    set_padding(after, after_bits, before, before_bits);
}

void PGME_JTAG_CHAIN::set_padding(unsigned after_devices, unsigned after_ir_bits, unsigned before_devices,
                                  unsigned before_ir_bits)
{
    m_after_devices = after_devices;
    m_after_ir_bits = after_ir_bits;
    m_before_devices = before_devices;
    m_before_ir_bits = before_ir_bits;
}

void PGME_JTAG_CHAIN::get_padding(unsigned& after_devices, unsigned& after_ir_bits, unsigned& before_devices,
                                  unsigned& before_ir_bits)
{
    after_devices = m_after_devices;
    after_ir_bits = m_after_ir_bits;
    before_devices = m_before_devices;
    before_ir_bits = m_before_ir_bits;
}

void PGME_JTAG_CHAIN::set_mask(PGME_ALG_OP_MASK* mask)
{
    // Only the pointer is kept, so the mask array must stay alive while scans use it, and changes
    // to its entries take effect at the next scan. Null makes every device inactive again.
    m_op_mask = mask;
}

bool PGME_JTAG_CHAIN::jtag_delay(unsigned microseconds, TAPX_OPEN* handle)
{
    return !failed(tapx_delay(handle, microseconds));
}
