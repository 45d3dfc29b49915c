// The Kex player's JTAG back end: TAP walks, padded scans and waits, all
// appended to the clock buffers and sent as raw sequences on the whole-chain
// open.
#include "pgme_bcx.h"

#include "pgme_bcx_bits.h"
#include "pgm_debug.h"
#include "vordan_fmt.h"
#include "pgme_msgs.h"
#include "pgmio_bcx_jtag.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using pgme_bcx::bit_of;
using pgme_bcx::put_bit;

// IEEE 1149.1 successor of each state for TMS 0 and 1.
constexpr unsigned next_state[16][2] = {
    {BCX_IDLE, BCX_RESET},         {BCX_IDLE, BCX_DRSELECT},     {BCX_DRCAPTURE, BCX_IRSELECT},
    {BCX_DRSHIFT, BCX_DREXIT1},    {BCX_DRSHIFT, BCX_DREXIT1},   {BCX_DRPAUSE, BCX_DRUPDATE},
    {BCX_DRPAUSE, BCX_DREXIT2},    {BCX_DRSHIFT, BCX_DRUPDATE},  {BCX_IDLE, BCX_DRSELECT},
    {BCX_IRCAPTURE, BCX_RESET},    {BCX_IRSHIFT, BCX_IREXIT1},   {BCX_IRSHIFT, BCX_IREXIT1},
    {BCX_IRPAUSE, BCX_IRUPDATE},   {BCX_IRPAUSE, BCX_IREXIT2},   {BCX_IRSHIFT, BCX_IRUPDATE},
    {BCX_IDLE, BCX_DRSELECT},
};

// For the current state (index), bit t: the TMS of the next step towards
// state t. Not always the shortest route (DREXIT2 to DRSHIFT goes round
// through DRUPDATE); the player follows it as it is.
constexpr uint16_t jstt[16] = {
    0x0001, 0xFFFD, 0xFE01, 0xFFEF, 0xFFEF, 0xFF0F, 0xFFBF, 0xFFFF,
    0xFEFD, 0x0001, 0xF7FF, 0xF7FF, 0x87FF, 0xDFFF, 0xFFFF, 0x7FFD,
};

constexpr unsigned CHAIN_LOCK_MS = 10000;
// Clocks kept free at the end of the buffers, and the margin a new buffer
// gets beyond what is asked for.
constexpr uint64_t BUFFER_MARGIN = 99;
constexpr uint64_t BUFFER_EXTRA = 107;
// Scans from this length on start a sequence of their own.
constexpr uint64_t LONG_SCAN_BITS = 65536;
// Wait clocks from this many on leave on their own too, so that a wait of
// 2^31 clocks never stands in memory as 2^31 bits: in Run-Test/Idle as
// idle counts (the same TCK; TDI is not sampled there), and in a Pause
// state or Test-Logic-Reset as clocks that hold TMS at the state's value
// (TDI is not sampled there either), which cost the server the same however
// many. A reset wait goes to the cable in pieces of WAIT_PIECE_CLOCKS
// clocks, all in one round trip.
constexpr uint64_t LONG_WAIT_CLOCKS = 65536;
constexpr uint64_t WAIT_PIECE_CLOCKS = 4 * 1024 * 1024;
// The most clocks one idle count or sequence of the server takes.
constexpr uint64_t MAX_CALL_CLOCKS = 0xFFFFFFFFu;

bool waits_in(unsigned state)
{
    return state == BCX_RESET || state == BCX_IDLE || state == BCX_DRPAUSE || state == BCX_IRPAUSE;
}

// Copies `count` bits: bit by bit up to a destination byte boundary, then
// whole bytes (from a source at any bit offset, seven bytes per 64-bit
// read), then the last bits.
void copy_bits(unsigned char* dst, uint64_t dst_pos, const unsigned char* src, uint64_t src_pos, uint64_t count)
{
    if (count == 0)
        return;
    while (count && (dst_pos & 7)) {
        put_bit(dst, dst_pos++, bit_of(src, src_pos++));
        --count;
    }
    unsigned char* d = dst + dst_pos / 8;
    const unsigned char* s = src + src_pos / 8;
    uint64_t bytes = count / 8;
    const unsigned shift = unsigned(src_pos & 7);
    if (shift == 0) {
        std::memcpy(d, s, size_t(bytes));
    } else {
        // Each step reads 8 source bytes and writes the 7 whole bytes they
        // hold at this shift; the last source byte a step needs is inside
        // the bits being copied.
        // Bytes in memory order are the word's bytes in value order on the
        // little-endian hosts this builds for.
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host");
        uint64_t k = 0;
        for (; k + 8 <= bytes; k += 7) {
            uint64_t word;
            std::memcpy(&word, s + k, 8);
            word >>= shift;
            // The eighth byte written is rewritten by the next step.
            std::memcpy(d + k, &word, 8);
        }
        for (; k < bytes; ++k)
            d[k] = static_cast<unsigned char>((s[k] >> shift) | (s[k + 1] << (8 - shift)));
    }
    dst_pos += bytes * 8;
    src_pos += bytes * 8;
    count -= bytes * 8;
    while (count--)
        put_bit(dst, dst_pos++, bit_of(src, src_pos++));
}

void fill_bits(unsigned char* dst, uint64_t pos, uint64_t count, bool value)
{
    if (count == 0)
        return;
    while (count && (pos & 7)) {
        put_bit(dst, pos++, value);
        --count;
    }
    std::memset(dst + pos / 8, value ? 0xFF : 0x00, size_t(count / 8));
    pos += count / 8 * 8;
    count %= 8;
    while (count--)
        put_bit(dst, pos++, value);
}

} // namespace

bool PGME_BCX_ALGORITHM::charge(uint64_t bytes)
{
    if (bytes > MAX_RUN_STORAGE || m_run_storage + bytes > MAX_RUN_STORAGE)
        return false;
    m_run_storage += bytes;
    return true;
}

int PGME_BCX_ALGORITHM::bcx_init_jtag()
{
    m_drstop_state = BCX_IDLE;
    m_irstop_state = BCX_IDLE;
    m_dr_pre = m_dr_post = m_ir_pre = m_ir_post = 0;
    m_dr_buffer_bits = m_ir_buffer_bits = 0;
    bcx_free_jtag_padding_buffers();
    return bcx_jtag_reset_idle();
}

int PGME_BCX_ALGORITHM::bcx_jtag_reset_idle()
{
    TAPX_ERROR e = tapx_test_logic_reset(m_open);
    if (e == 0)
        e = tapx_run_test_idle(m_open, 16);
    if (e != 0) {
        decode_error(e);
        return KEX_HARDWARE_FAILURE;
    }
    m_state = BCX_IDLE;
    return KEX_SUCCESS;
}

void PGME_BCX_ALGORITHM::bcx_free_jtag_padding_buffers()
{
    for (unsigned char** b : {&m_dr_pre_data, &m_dr_post_data, &m_ir_pre_data, &m_ir_post_data, &m_dr_buffer,
                              &m_ir_buffer}) {
        delete[] *b;
        *b = nullptr;
    }
    m_dr_buffer_bytes = m_ir_buffer_bytes = 0;
    m_piece_tdo = std::vector<unsigned char>();
    m_ones_pending = 0;
    m_padding_held = 0;
}

bool PGME_BCX_ALGORITHM::check_memory(uint64_t extra)
{
    if (!m_tms || !m_tdi)
        return false;
    if (m_buffered_clocks + extra + BUFFER_MARGIN < m_capacity_bits)
        return true;
    const uint64_t bytes = 2 * ((m_buffered_clocks + extra + BUFFER_EXTRA) / 8);
    // Not cleared: every clock appended writes both of its bits.
    unsigned char* tms = new (std::nothrow) unsigned char[bytes];
    unsigned char* tdi = new (std::nothrow) unsigned char[bytes];
    if (!tms || !tdi) {
        delete[] tms;
        delete[] tdi;
        return false;
    }
    const size_t used = size_t((m_buffered_clocks + 7) / 8);
    std::memcpy(tms, m_tms, used);
    std::memcpy(tdi, m_tdi, used);
    delete[] m_tms;
    delete[] m_tdi;
    m_tms = tms;
    m_tdi = tdi;
    m_capacity_bits = bytes * 8;
    return true;
}

int PGME_BCX_ALGORITHM::send(unsigned char* tdo, bool wait)
{
    if (m_buffered_clocks == 0) {
        if (!wait)
            return KEX_SUCCESS;
    } else {
        // Every clock appended writes its TMS and TDI bits, so the buffers
        // need no clearing once sent.
        TAPX_ERROR e = tapx_any_sequence(m_open, unsigned(m_buffered_clocks), m_tdi, m_tms, tdo);
        const uint64_t sent = m_buffered_clocks;
        m_buffered_clocks = 0;
        if (e != 0) {
            decode_error(e);
            return KEX_HARDWARE_FAILURE;
        }
        if (!wait)
            return queued(sent);
    }
    if (wait) {
        m_unflushed_clocks = 0;
        if (TAPX_ERROR e = tapx_flush(m_open)) {
            decode_error(e);
            return KEX_HARDWARE_FAILURE;
        }
    }
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::queued(uint64_t clocks)
{
    m_unflushed_clocks += clocks;
    if (m_unflushed_clocks < MAX_BUFFERED_CLOCKS)
        return KEX_SUCCESS;
    return send(nullptr, true);
}

int PGME_BCX_ALGORITHM::bcx_flush(unsigned char* tdo)
{
    if (m_buffered_clocks == 0)
        return KEX_SUCCESS;
    return send(tdo, tdo != nullptr);
}

int PGME_BCX_ALGORITHM::append_clocks(uint64_t count, bool tms, bool tdi)
{
    if (count >= LONG_WAIT_CLOCKS) {
        // The clocks keep the TAP in the state reached, after what is
        // buffered.
        if (int s = send(nullptr, false))
            return s;
        if (m_state == BCX_IDLE) {
            for (uint64_t piece; count; count -= piece) {
                piece = std::min(count, MAX_CALL_CLOCKS);
                if (TAPX_ERROR e = tapx_run_test_idle(m_open, unsigned(piece))) {
                    decode_error(e);
                    return KEX_HARDWARE_FAILURE;
                }
            }
            return KEX_SUCCESS;
        }
        // Test-Logic-Reset and the Pause states do not sample TDI, so the
        // held clocks carry none.
        (void)tdi;
        const uint64_t piece = tms ? WAIT_PIECE_CLOCKS : MAX_CALL_CLOCKS;
        while (count) {
            const uint64_t n = std::min(count, piece);
            count -= n;
            if (TAPX_ERROR e = tapx_hold_tms(m_open, unsigned(n), tms)) {
                decode_error(e);
                return KEX_HARDWARE_FAILURE;
            }
        }
        // The wait's pieces go now, so that a loop of long waits never
        // piles up in the server's queue.
        return send(nullptr, true);
    }
    while (count) {
        if (m_buffered_clocks >= MAX_BUFFERED_CLOCKS)
            if (int s = send(nullptr, false))
                return s;
        const uint64_t n = std::min(count, MAX_BUFFERED_CLOCKS - m_buffered_clocks);
        if (!check_memory(n))
            return KEX_OUT_OF_MEMORY;
        fill_bits(m_tms, m_buffered_clocks, n, tms);
        fill_bits(m_tdi, m_buffered_clocks, n, tdi);
        m_buffered_clocks += n;
        count -= n;
    }
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::state(unsigned target, uint64_t wait_clocks)
{
    if (target > BCX_IRUPDATE || m_state > BCX_IRUPDATE)
        return KEX_BOUNDS_ERROR;
    if (!waits_in(target))
        wait_clocks = 0;
    // A walk is at most a handful of clocks.
    if (!check_memory(16))
        return KEX_OUT_OF_MEMORY;
    while (m_state != target) {
        const bool tms = (jstt[m_state] >> target) & 1;
        put_bit(m_tms, m_buffered_clocks, tms);
        put_bit(m_tdi, m_buffered_clocks, true);
        ++m_buffered_clocks;
        m_state = next_state[m_state][tms];
    }
    return append_clocks(wait_clocks, target == BCX_RESET, true);
}

int PGME_BCX_ALGORITHM::bcx_do_wait_microseconds(uint64_t us, unsigned wait_state)
{
    if (wait_state > BCX_IRUPDATE)
        return KEX_BOUNDS_ERROR;
    if (m_state != wait_state)
        if (int s = state(wait_state, 0))
            return s;
    if (int s = send(nullptr, false))
        return s;
    // The server takes waits of up to 2^32 - 1 us at a time.
    while (us) {
        const unsigned piece = unsigned(std::min<uint64_t>(us, 0xFFFFFFFFu));
        if (TAPX_ERROR e = tapx_delay(m_open, piece)) {
            decode_error(e);
            return KEX_HARDWARE_FAILURE;
        }
        us -= piece;
    }
    return send(nullptr, true);
}

namespace {

// Storage for a padding of `count` bits, with the bytes past its last whole
// one zero; null when it cannot be had.
unsigned char* padding_storage(int64_t count)
{
    const uint64_t bytes = (uint64_t(count) + 7) / 8 + 1;
    // Not cleared: the bits are written at once.
    unsigned char* fresh = new (std::nothrow) unsigned char[bytes];
    if (fresh)
        std::memset(fresh + count / 8, 0, size_t(bytes - uint64_t(count) / 8));
    return fresh;
}

} // namespace

int PGME_BCX_ALGORITHM::set_padding(int64_t count, int64_t start, const unsigned char* data, int64_t* size,
                                    unsigned char** buffer, unsigned which)
{
    if (count < 0)
        return KEX_SUCCESS;
    // A padding holds storage for as many bits as it was last set to (it is
    // charged when it needs more); the storage itself is taken when bits are
    // written: at once for data, at the first scan for a padding of ones
    // (BYPASS), so that a long one set and never scanned costs nothing.
    if (count > *size || !(m_padding_held & which)) {
        const uint64_t bytes = (uint64_t(count) + 7) / 8 + 1;
        if (!charge(bytes))
            return KEX_OUT_OF_MEMORY;
        unsigned char* fresh = nullptr;
        if (data && !(fresh = padding_storage(count)))
            return KEX_OUT_OF_MEMORY;
        delete[] *buffer;
        *buffer = fresh;
        m_padding_held |= which;
    } else if (data && !*buffer) {
        if (!(*buffer = padding_storage(count)))
            return KEX_OUT_OF_MEMORY;
    }
    *size = count;
    if (data) {
        copy_bits(*buffer, 0, data, uint64_t(start), uint64_t(count));
        m_ones_pending &= ~which;
    } else {
        m_ones_pending |= which;
    }
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::fill_pending_padding(bool ir)
{
    struct PENDING {
        unsigned which;
        int64_t count;
        unsigned char** buffer;
    };
    const PENDING paddings[2] = {
        {ir ? PAD_IR_PRE : PAD_DR_PRE, ir ? m_ir_pre : m_dr_pre, ir ? &m_ir_pre_data : &m_dr_pre_data},
        {ir ? PAD_IR_POST : PAD_DR_POST, ir ? m_ir_post : m_dr_post, ir ? &m_ir_post_data : &m_dr_post_data}};
    for (const PENDING& p : paddings) {
        if (!(m_ones_pending & p.which))
            continue;
        if (!*p.buffer && !(*p.buffer = padding_storage(p.count)))
            return KEX_OUT_OF_MEMORY;
        fill_bits(*p.buffer, 0, uint64_t(p.count), true);
        m_ones_pending &= ~p.which;
    }
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::bcx_set_dr_preamble(int64_t count, int64_t start, const unsigned char* data)
{
    return set_padding(count, start, data, &m_dr_pre, &m_dr_pre_data, PAD_DR_PRE);
}

int PGME_BCX_ALGORITHM::bcx_set_ir_preamble(int64_t count, int64_t start, const unsigned char* data)
{
    return set_padding(count, start, data, &m_ir_pre, &m_ir_pre_data, PAD_IR_PRE);
}

int PGME_BCX_ALGORITHM::bcx_set_dr_postamble(int64_t count, int64_t start, const unsigned char* data)
{
    return set_padding(count, start, data, &m_dr_post, &m_dr_post_data, PAD_DR_POST);
}

int PGME_BCX_ALGORITHM::bcx_set_ir_postamble(int64_t count, int64_t start, const unsigned char* data)
{
    return set_padding(count, start, data, &m_ir_post, &m_ir_post_data, PAD_IR_POST);
}

int PGME_BCX_ALGORITHM::bcx_set_drstop_state(unsigned s)
{
    if (s > BCX_IRUPDATE)
        return KEX_BOUNDS_ERROR;
    m_drstop_state = s;
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::bcx_set_irstop_state(unsigned s)
{
    if (s > BCX_IRUPDATE)
        return KEX_BOUNDS_ERROR;
    m_irstop_state = s;
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::append_bits(const unsigned char* tdi, uint64_t first, uint64_t count, bool last_tms)
{
    if (!check_memory(count))
        return KEX_OUT_OF_MEMORY;
    copy_bits(m_tdi, m_buffered_clocks, tdi, first, count);
    fill_bits(m_tms, m_buffered_clocks, count, false);
    m_buffered_clocks += count;
    if (last_tms && count)
        put_bit(m_tms, m_buffered_clocks - 1, true);
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::jtag_xrscan(unsigned shift_state, uint64_t count, const unsigned char* tdi,
                                    unsigned char* tdo)
{
    const SEGMENT whole{tdi, 0, count};
    return shift_segments(shift_state, &whole, 1, tdo);
}

int PGME_BCX_ALGORITHM::shift_segments(unsigned shift_state, const SEGMENT* segments, int n_segments,
                                       unsigned char* tdo)
{
    uint64_t count = 0;
    for (int k = 0; k < n_segments; ++k)
        count += segments[k].count;
    if (count == 0)
        return KEX_BOUNDS_ERROR;
    if (int s = state(shift_state, 0))
        return s;
    // A capture sends what is buffered first; so does a long scan, which
    // then starts on a byte boundary of its own sequence and is copied
    // whole.
    if (tdo || count >= LONG_SCAN_BITS)
        if (int s = send(nullptr, false))
            return s;
    // Scans longer than the buffer limit go out in pieces, all in the shift
    // state; TDO of a piece lands at its place in `tdo`.
    uint64_t done = 0;
    for (int k = 0; k < n_segments; ++k) {
        const SEGMENT& seg = segments[k];
        const bool last_segment = done + seg.count == count;
        if (!tdo && seg.count >= LONG_SCAN_BITS && seg.count <= MAX_BUFFERED_CLOCKS && seg.start % 8 == 0) {
            // Long data on a byte boundary goes out from where it is, with TMS
            // 0 on every clock (a sequence without TMS bits); the clock that
            // leaves the shift state, when this segment ends the scan, goes
            // to the buffer with its TMS 1.
            if (int s = send(nullptr, false))
                return s;
            const uint64_t direct = last_segment ? seg.count - 1 : seg.count;
            if (TAPX_ERROR e = tapx_any_sequence(m_open, unsigned(direct), seg.data + seg.start / 8, nullptr,
                                                 nullptr)) {
                decode_error(e);
                return KEX_HARDWARE_FAILURE;
            }
            if (int s = queued(direct))
                return s;
            if (direct < seg.count)
                if (int s = append_bits(seg.data, seg.start + direct, 1, true))
                    return s;
            done += seg.count;
            continue;
        }
        for (uint64_t in_segment = 0; in_segment < seg.count;) {
            if (m_buffered_clocks >= MAX_BUFFERED_CLOCKS)
                if (int s = send(nullptr, false))
                    return s;
            const uint64_t first_clock = m_buffered_clocks;
            const uint64_t n = std::min(seg.count - in_segment, MAX_BUFFERED_CLOCKS - m_buffered_clocks);
            if (int s = append_bits(seg.data, seg.start + in_segment, n, last_segment && in_segment + n == seg.count))
                return s;
            if (tdo) {
                m_piece_tdo.assign(size_t((m_buffered_clocks + 7) / 8), 0);
                if (int s = send(m_piece_tdo.data(), true))
                    return s;
                copy_bits(tdo, done, m_piece_tdo.data(), first_clock, n);
            }
            in_segment += n;
            done += n;
        }
    }
    m_state = shift_state == BCX_IRSHIFT ? BCX_IREXIT1 : BCX_DREXIT1;
    return state(shift_state == BCX_IRSHIFT ? m_irstop_state : m_drstop_state, 0);
}

int PGME_BCX_ALGORITHM::jtag_drscan(uint64_t count, const unsigned char* tdi, unsigned char* tdo)
{
    return jtag_xrscan(BCX_DRSHIFT, count, tdi, tdo);
}

int PGME_BCX_ALGORITHM::jtag_irscan(uint64_t count, const unsigned char* tdi, unsigned char* tdo)
{
    return jtag_xrscan(BCX_IRSHIFT, count, tdi, tdo);
}

int PGME_BCX_ALGORITHM::do_scan(bool ir, int64_t count, const unsigned char* in, int64_t in_start, unsigned char* out,
                                int64_t out_start)
{
    const int64_t pre = ir ? m_ir_pre : m_dr_pre;
    const int64_t post = ir ? m_ir_post : m_dr_post;
    const int64_t total = pre + count + post;
    if (count < 0 || total <= 0)
        return KEX_BOUNDS_ERROR;
    const unsigned shift = ir ? BCX_IRSHIFT : BCX_DRSHIFT;
    if (int s = fill_pending_padding(ir))
        return s;
    if (!out) {
        // Without a capture the parts go straight to the clock buffer.
        const SEGMENT parts[3] = {{ir ? m_ir_pre_data : m_dr_pre_data, 0, uint64_t(pre)},
                                  {in, uint64_t(in_start), in ? uint64_t(count) : 0},
                                  {ir ? m_ir_post_data : m_dr_post_data, 0, uint64_t(post)}};
        if (!in && count > 0)
            return KEX_BOUNDS_ERROR;
        return shift_segments(shift, parts, 3, nullptr);
    }
    unsigned char*& buffer = ir ? m_ir_buffer : m_dr_buffer;
    uint64_t& buffer_bytes = ir ? m_ir_buffer_bytes : m_dr_buffer_bytes;
    int64_t& buffer_bits = ir ? m_ir_buffer_bits : m_dr_buffer_bits;
    const uint64_t bytes = (uint64_t(total) + 7) / 8 + 1;
    // Every scan starts from a cleared buffer, a larger one when it does not
    // fit; its storage is charged once at its largest.
    if (uint64_t(total) > uint64_t(buffer_bits) && !charge(bytes - (uint64_t(buffer_bits) + 7) / 8))
        return KEX_OUT_OF_MEMORY;
    if (bytes > buffer_bytes) {
        unsigned char* fresh = new (std::nothrow) unsigned char[bytes]();
        if (!fresh)
            return KEX_OUT_OF_MEMORY;
        delete[] buffer;
        buffer = fresh;
        buffer_bytes = bytes;
    } else {
        std::memset(buffer, 0, size_t(bytes));
    }
    buffer_bits = std::max<int64_t>(buffer_bits, (total + 7) / 8 * 8);
    copy_bits(buffer, 0, ir ? m_ir_pre_data : m_dr_pre_data, 0, uint64_t(pre));
    if (in && count)
        copy_bits(buffer, uint64_t(pre), in, uint64_t(in_start), uint64_t(count));
    copy_bits(buffer, uint64_t(pre + count), ir ? m_ir_post_data : m_dr_post_data, 0, uint64_t(post));
    if (int s = jtag_xrscan(shift, uint64_t(total), buffer, buffer))
        return s;
    copy_bits(out, uint64_t(out_start), buffer, uint64_t(pre), uint64_t(count));
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::bcx_do_drscan(int64_t count, const unsigned char* data, int64_t start)
{
    return do_scan(false, count, data, start, nullptr, 0);
}

int PGME_BCX_ALGORITHM::bcx_do_irscan(int64_t count, const unsigned char* data, int64_t start)
{
    return do_scan(true, count, data, start, nullptr, 0);
}

int PGME_BCX_ALGORITHM::bcx_swap_dr(int64_t count, const unsigned char* in, int64_t in_start, unsigned char* out,
                                    int64_t out_start)
{
    return do_scan(false, count, in, in_start, out, out_start);
}

int PGME_BCX_ALGORITHM::bcx_swap_ir(int64_t count, const unsigned char* in, int64_t in_start, unsigned char* out,
                                    int64_t out_start)
{
    return do_scan(true, count, in, in_start, out, out_start);
}

// --- Callbacks -------------------------------------------------------------------

void PGME_BCX_ALGORITHM::bcx_message(const char* text)
{
    if (m_plain_messages)
        pgme_post_msg(MSG_PGME::I::BCX_DUMMY_MESSAGE(text));
    else
        pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(text));
}

int PGME_BCX_ALGORITHM::bcx_export(const char* key, long value)
{
    if (PGMIO_BCX_JTAG::bcx_stricmp(key, "SET_NCS") == 0) {
        unsigned read = 0;
        return tapx_direct_pin_control(m_open, 8, value != 0 ? 8 : 0, &read) == 0 ? KEX_SUCCESS
                                                                                   : KEX_HARDWARE_FAILURE;
    }
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s",
                    VORDAN::fmt_sprintf("Export: key = \"%s\", value = %ld\n", key, value).c_str());
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::bcx_export_array(const char* key, const unsigned char* data, int start, int count,
                                         PGM_CHAIN_ELEMENT* element)
{
    if (m_export_array)
        m_export_array(key, data, start, count, element);
    return KEX_SUCCESS;
}

bool PGME_BCX_ALGORITHM::bcx_yield()
{
    // Called every tenth instruction, so the arithmetic here is kept to
    // counters: the tenth yields are counted apart, and the percent against
    // the last run's yields is recomputed only once its next step is due.
    ++m_yield_count;
    const bool tenth = --m_yields_to_tenth == 0;
    if (tenth) {
        m_yields_to_tenth = 10;
        ++m_tenths;
    }
    if (previous_yield_count > m_yield_count) {
        if (previous_yield_count != m_step_base || m_percent != m_step_percent) {
            m_step_base = previous_yield_count;
            m_step_percent = m_percent;
            m_next_step = (int64_t(m_percent + 1) * previous_yield_count + 99) / 100;
        }
        if (m_yield_count >= m_next_step) {
            const int percent = int(int64_t(m_yield_count) * 100 / previous_yield_count);
            if (percent > m_percent) {
                m_percent = percent;
                if (m_programmer)
                    m_programmer->set_percent_complete(unsigned(percent));
            }
        }
    } else {
        ++previous_yield_count;
        // A multiple of 10 << decade: a tenth yield whose count of tenths
        // is a multiple of 1 << decade.
        const int decade = m_percent / 10;
        if (m_percent < 99 && tenth && (m_tenths & ((int64_t(1) << decade) - 1)) == 0) {
            ++m_percent;
            if (m_programmer)
                m_programmer->set_percent_complete(unsigned(m_percent));
        }
    }
    if (tenth)
        return !(m_programmer && m_programmer->get_user_stop());
    return true;
}

// --- Key-programming clock -------------------------------------------------------

int PGME_BCX_ALGORITHM::key_setup(const char* image, long size, bool* restore)
{
    static const char* const FREQUENCY_NOTES[] = {"MAX_FREQUENCY", "MIN_FREQUENCY", "NOM_FREQUENCY"};
    const char* const UNSUPPORTED = "Current hardware doesn't support security key programming";
    char value[1024];
    for (const char* key : FREQUENCY_NOTES) {
        const int s = PGMIO_BCX_JTAG::bcx_get_note(image, size, nullptr, key, value, sizeof value);
        if (s == PGMIO_BCX_JTAG::NOTE_ABSENT)
            return KEX_SUCCESS;
        if (s != PGMIO_BCX_JTAG::NOTE_FOUND) {
            bcx_message(UNSUPPORTED);
            return s;
        }
    }
    char control[8];
    const int s = PGMIO_BCX_JTAG::bcx_get_note(image, size, nullptr, "NEED_FREQUENCY_CONTROL", control, sizeof control);
    if (s == PGMIO_BCX_JTAG::NOTE_FOUND && std::strcmp(control, "0") == 0)
        return KEX_SUCCESS;
    if (s != PGMIO_BCX_JTAG::NOTE_FOUND && s != PGMIO_BCX_JTAG::NOTE_ABSENT) {
        *restore = true;
        bcx_message(UNSUPPORTED);
        return s;
    }
    // A nominal frequency below 1 kHz would set the clock to 0 kHz: such a
    // note is refused as the hardware's lack of support.
    const long hz = PGMIO_BCX_JTAG::bcx_atol(value);
    bool decimal = value[0] != '\0';
    for (const char* c = value; *c; ++c)
        decimal = decimal && *c >= '0' && *c <= '9';
    m_plain_messages = true;
    *restore = true;
    TAPX_CHAIN* chain = m_tapx_chain ? m_tapx_chain : (m_programmer ? m_programmer->get_chain_id() : nullptr);
    bool ok = decimal && hz >= 1000 && chain;
    ok = ok && tapx_unlock(m_open) == 0;
    if (ok && tapx_lock_chain(chain, CHAIN_LOCK_MS) == 0) {
        ok = tapx_set_parameter(chain, "Set_TCK_Frequency_KHz", unsigned(hz / 1000)) == 0;
        ok = ok && tapx_set_parameter(chain, "Set_TCK_Frequency_Control", 1) == 0;
        ok = tapx_unlock_chain(chain) == 0 && ok;
    } else {
        ok = false;
    }
    ok = tapx_lock(m_open, CHAIN_LOCK_MS, TAPX_PACK_STYLE(0)) == 0 && ok;
    if (!ok) {
        bcx_message(UNSUPPORTED);
        return KEX_HARDWARE_FAILURE;
    }
    return KEX_SUCCESS;
}

int PGME_BCX_ALGORITHM::key_restore()
{
    TAPX_CHAIN* chain = m_tapx_chain ? m_tapx_chain : (m_programmer ? m_programmer->get_chain_id() : nullptr);
    bool ok = chain && tapx_unlock(m_open) == 0;
    if (ok && tapx_lock_chain(chain, CHAIN_LOCK_MS) == 0) {
        ok = tapx_set_parameter(chain, "Set_TCK_Frequency_Control", 0) == 0;
        ok = tapx_unlock_chain(chain) == 0 && ok;
    } else {
        ok = false;
    }
    ok = tapx_lock(m_open, CHAIN_LOCK_MS, TAPX_PACK_STYLE(0)) == 0 && ok;
    return ok ? KEX_SUCCESS : KEX_HARDWARE_FAILURE;
}
