/*
 * Clocks a simulated JTAG chain through the TAP state machine and keeps its time, statistics and
 * trace. Scans, idle clocks and raw TMS/TDI sequences share a few steps: chain_shift moves bits
 * through the taps, tick charges the clocks, and enter changes the state and tells the taps of
 * captures, updates and resets. Clocks are charged before the state changes, so a tap's update
 * sees the time after the clock that caused it. An attached adapter can narrow the chain to one
 * tap or cut it off. Serial configuration ports and a table of named parameters share the same
 * clock and trace.
 */
#include "sim_cable.h"

#include <cstring>
#include <vector>

namespace sim {

namespace {

constexpr uint32_t kDefaultJtagClockHz = 6000000;
// Progress reports of a passive-serial download come at least this often.
constexpr size_t kProgressStepBits = 64 * 1024;
// Bytes of one compare while a held state's clocks are counted.
constexpr size_t kHeldBlockBytes = 512;

// The first bit of `bits` in [from, limit) that is not `value`, or limit; a
// null buffer holds `fill` throughout. Runs of `value` are skipped a block or a word at
// a time, so a long hold costs little even in an instrumented build.
size_t next_other(const uint8_t* bits, size_t from, size_t limit, bool value, bool fill = false)
{
    // A constant buffer needs no scan: either no bit differs or the very first one does.
    if (!bits)
        return value == fill ? limit : from;
    size_t i = from;
    while (i < limit && (i & 7))
        if (get_bit(bits, i) != value)
            return i;
        else
            ++i;
    // i is on a byte boundary now: whole blocks of `value` go by in one
    // library compare each, then whole words.
    static const std::vector<uint8_t> blocks[2] = {std::vector<uint8_t>(kHeldBlockBytes, 0x00),
                                                   std::vector<uint8_t>(kHeldBlockBytes, 0xFF)};
    const uint8_t* block = blocks[value].data();
    // One step passes 512 bytes, or 4096 bits. It is taken only with that many bits left below
    // limit, which keeps the compare inside the buffer.
    while (i + 8 * kHeldBlockBytes <= limit && std::memcmp(bits + i / 8, block, kHeldBlockBytes) == 0)
        i += 8 * kHeldBlockBytes;
    const uint64_t held = value ? ~uint64_t(0) : 0;
    for (uint64_t word = 0; i + 64 <= limit; i += 64) {
        std::memcpy(&word, bits + i / 8, sizeof word);
        if (word != held)
            break;
    }
    // Fewer than 64 bits are left here, or the next word holds the bit that differs, so this loop
    // is short.
    while (i < limit && get_bit(bits, i) == value)
        ++i;
    return i;
}

// The TMS that keeps a stable state where it is (Test-Logic-Reset 1;
// Run-Test/Idle and the two Pause states 0); -1 for the other states.
int holding_tms(TapState state)
{
    switch (state) {
    case TapState::TestLogicReset:
        return 1;
    case TapState::RunTestIdle:
    case TapState::PauseDR:
    case TapState::PauseIR:
        return 0;
    // The shift states also stay put with TMS 0, but each of their clocks moves a bit, so
    // clock_bits treats them as shift runs.
    default:
        return -1;
    }
}

} // namespace

Cable::Cable(std::string hardware_name, unsigned persistent_id, unsigned features)
    : m_name(std::move(hardware_name)), m_pid(persistent_id), m_features(features)
{
}

Tap& Cable::add_device(DeviceDesc desc)
{
    // The position is the list's size before the append, so the first tap gets 0.
    m_taps.push_back(std::make_unique<Tap>(*this, unsigned(m_taps.size()), std::move(desc)));
    ++m_generation;
    return *m_taps.back();
}

Tap& Cable::insert_device(size_t position, DeviceDesc desc)
{
    // A position past the end appends.
    if (position > m_taps.size())
        position = m_taps.size();
    auto at = m_taps.insert(m_taps.begin() + long(position),
                            std::make_unique<Tap>(*this, unsigned(position), std::move(desc)));
    // The taps after the new one have moved up and need their new index: inserting at 1 in a chain
    // of three turns the old 1 and 2 into 2 and 3.
    for (size_t i = position + 1; i < m_taps.size(); ++i)
        m_taps[i]->set_position(unsigned(i));
    ++m_generation;
    return **at;
}

void Cable::remove_device(size_t position)
{
    if (position >= m_taps.size())
        return;
    m_taps.erase(m_taps.begin() + long(position));
    for (size_t i = position; i < m_taps.size(); ++i)
        m_taps[i]->set_position(unsigned(i));
    ++m_generation;
}

// --- State machine -------------------------------------------------------

inline void Cable::tick(uint64_t clocks)
{
    m_stats.tck += clocks;
    // The period is worked out again only when the clock changed; the
    // clock's entry, once found, is read in place.
    const Parameter* clock = m_clock_param;
    // jtag_clock_hz() covers a clock that is not found yet, holds bytes or is zero. It never
    // returns 0, so the division below is defined.
    const uint32_t hz = clock && !clock->is_bytes && clock->value ? clock->value : jtag_clock_hz();
    if (hz != m_period_hz) {
        m_period_hz = hz;
        // Whole picoseconds, rounded down: 6000000 Hz gives 166666 ps, so six clocks add 999996
        // ps.
        m_period_ps = 1000000000000ull / hz;
    }
    m_time_ps += clocks * m_period_ps;
}

void Cable::record(TraceOp op, uint64_t count, ShiftPart part, bool reads, const uint8_t* tdi)
{
    if (!m_trace_on)
        return;
    m_trace.push_back(TraceEntry{op, count, part, reads});
    if (m_trace_keeps_tdi && tdi) {
        // The entry keeps an offset into the shared TDI buffer, which stays right when that buffer
        // grows and moves.
        m_trace.back().tdi = m_trace_tdi.size();
        m_trace_tdi.insert(m_trace_tdi.end(), tdi, tdi + bytes_for(count));
    }
}

inline bool Cable::chain_cut() const
{
    // A device in the adapter's socket without a JTAG connection cuts the chain: shifts read ones
    // and the taps see no state changes.
    return m_adapter && m_adapter->socket_device() && !m_adapter->socket_jtag_connected();
}

std::pair<size_t, size_t> Cable::reached() const
{
    // With the socket's JTAG connected, only the tap holding the socket device is reached. If no
    // tap holds it, the whole chain is. The range is half open: tap 2 alone is {2, 3}.
    if (m_adapter && m_adapter->socket_jtag_connected())
        for (size_t i = 0; i < m_taps.size(); ++i)
            if (m_taps[i]->holds(m_adapter->socket_device()))
                return {i, i + 1};
    return {0, m_taps.size()};
}

template <class F>
void Cable::each_reached(F&& f)
{
    if (chain_cut())
        return;
    const std::pair<size_t, size_t> range = reached();
    for (size_t i = range.first; i < range.second; ++i)
        f(*m_taps[i]);
}

inline void Cable::enter(TapState next)
{
    TapState prev = m_state;
    m_state = next;
    // The state has already moved on, so the state machine keeps following TMS while the chain is
    // cut. The taps and the scan counters see nothing of it.
    if (chain_cut())
        return;
    switch (next) {
    case TapState::TestLogicReset:
        // Only the entry resets the taps; further clocks with TMS 1 in this state do not repeat
        // it.
        if (prev != TapState::TestLogicReset)
            each_reached([](Tap& t) { t.test_logic_reset(); });
        break;
    case TapState::CaptureDR:
        each_reached([](Tap& t) { t.capture_dr(); });
        break;
    case TapState::CaptureIR:
        each_reached([](Tap& t) { t.capture_ir(); });
        break;
    case TapState::ShiftDR:
        // A scan resumed from Pause-DR comes back through Exit2-DR, so it is not counted a second
        // time.
        if (prev == TapState::CaptureDR)
            ++m_stats.dr_scans;
        break;
    case TapState::ShiftIR:
        if (prev == TapState::CaptureIR)
            ++m_stats.ir_scans;
        break;
    case TapState::UpdateDR:
        each_reached([](Tap& t) { t.update_dr(); });
        break;
    case TapState::UpdateIR:
        each_reached([](Tap& t) { t.update_ir(); });
        break;
    default:
        break;
    }
}

void Cable::clock_one(bool tms, bool tdi, bool* tdo)
{
    bool out = true;
    // A clock acts in the state it starts in, and the state changes last. The clock that leaves
    // Shift-DR therefore still shifts a bit, while the one that enters it shifts none.
    if (m_state == TapState::ShiftDR || m_state == TapState::ShiftIR) {
        uint8_t in = tdi ? 1 : 0, got = 0;
        chain_shift(m_state == TapState::ShiftIR, &in, &got, 1);
        out = got & 1;
        ++m_stats.bits_shifted;
    } else if (m_state == TapState::RunTestIdle) {
        // Passing tms marks the clock that leaves Run-Test/Idle.
        each_reached([tms](Tap& t) { t.run_test_idle(1, tms); });
        ++m_stats.rti_clocks;
    }
    if (tdo)
        *tdo = out;
    tick(1);
    enter(next_state(m_state, tms));
}

void Cable::move_to(TapState target)
{
    const TmsPath path = tms_path(m_state, target);
    // Bit 0 of path.tms goes out first. These are full clocks with TDI 0: leaving Run-Test/Idle
    // gives the taps one more idle clock, and leaving Shift-DR shifts in a zero bit.
    for (unsigned i = 0; i < path.length; ++i)
        clock_one((path.tms >> i) & 1, false, nullptr);
}

// Passes the bits through the reached taps in turn: the first takes tdi, each output is the next
// tap's input, and the last writes tdo. tdi must not be null, while a null tdo drops the output.
// Time, state and statistics are left to the caller.
void Cable::chain_shift(bool ir, const uint8_t* tdi, uint8_t* tdo, size_t bits)
{
    if (chain_cut()) {
        if (tdo)
            fill_bits(tdo, 0, bits, true);
        return;
    }
    const std::pair<size_t, size_t> range = reached();
    // With no taps, TDI runs straight through to TDO.
    if (range.first == range.second) {
        if (tdo)
            copy_bits(tdo, 0, tdi, 0, bits);
        return;
    }
    size_t bytes = bytes_for(bits) + 8;
    for (auto& s : m_scratch)
        if (s.size() < bytes)
            s.resize(bytes);
    const uint8_t* in = tdi;
    for (size_t i = range.first; i < range.second; ++i) {
        bool last = i + 1 == range.second;
        // Two scratch buffers do for a chain of any length, because a tap needs only its
        // predecessor's output: tap 1 reads buffer 0 and writes buffer 1, then tap 2 reads 1 and
        // writes 0.
        uint8_t* out = last ? tdo : m_scratch[i & 1].data();
        if (ir)
            m_taps[i]->shift_ir(in, out, bits);
        else
            m_taps[i]->shift_dr(in, out, bits);
        in = out;
    }
}

const uint8_t* Cable::constant_bits(size_t bits, bool value)
{
    size_t bytes = bytes_for(bits) + 8;
    // The buffer is kept between calls and refilled only for a longer request or the other value.
    // Such a call changes or moves what an earlier returned pointer refers to.
    if (m_constant.size() < bytes || m_constant_value != int(value)) {
        m_constant.assign(bytes > m_constant.size() ? bytes : m_constant.size(), value ? 0xFF : 0x00);
        m_constant_value = value;
    }
    return m_constant.data();
}

// --- Narrow door ---------------------------------------------------------

void Cable::shift_ir(const uint8_t* tdi, uint8_t* tdo, size_t bits)
{
    record(TraceOp::ShiftIR, bits, ShiftPart::Whole, tdo != nullptr, tdi);
    if (bits == 0)
        return;
    // Without TDI the registers fill with ones, which is the BYPASS instruction in JTAG.
    if (!tdi)
        tdi = constant_bits(bits, true);
    move_to(TapState::ShiftIR);
    // All bits are shifted in Shift-IR; the last one leaves with TMS 1.
    chain_shift(true, tdi, tdo, bits);
    m_stats.bits_shifted += bits;
    tick(bits);
    // The last bit's clock is already charged by tick, so the state is set directly; going through
    // clock_one would shift one bit too many.
    enter(TapState::Exit1IR);
    move_to(TapState::RunTestIdle);
}

void Cable::shift_dr(const uint8_t* tdi, uint8_t* tdo, size_t bits, ShiftPart part)
{
    record(TraceOp::ShiftDR, bits, part, tdo != nullptr, tdi);
    bool starts = part == ShiftPart::Whole || part == ShiftPart::Begin;
    bool ends = part == ShiftPart::Whole || part == ShiftPart::End;
    if (bits == 0) {
        // An empty end still has to leave Shift-DR, which costs one clock and
        // so one (zero) bit; an empty whole scan does nothing.
        if (ends && m_state == TapState::ShiftDR) {
            // This clock shifts its one bit and reaches Exit1-DR; the move then passes Update-DR,
            // which latches the scan.
            clock_one(true, false, nullptr);
            move_to(TapState::RunTestIdle);
        }
        return;
    }
    if (!tdi)
        tdi = constant_bits(bits, false);
    // A continuing part moves only if the state is elsewhere; the way back in from most states
    // would pass Capture-DR and load the registers anew.
    if (starts || m_state != TapState::ShiftDR)
        move_to(TapState::ShiftDR);
    chain_shift(false, tdi, tdo, bits);
    m_stats.bits_shifted += bits;
    tick(bits);
    // Without an end the state remains Shift-DR, and the next part joins on without a gap.
    if (ends) {
        enter(TapState::Exit1DR);
        move_to(TapState::RunTestIdle);
    }
}

void Cable::clock_bits(const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo, size_t clocks, bool held)
{
    record(TraceOp::ClockBits, clocks, ShiftPart::Whole, tdo != nullptr);
    // Each pass takes the longest run it can do in one step, or a single clock through clock_one.
    // i grows by at least one each time, so the loop ends.
    for (size_t i = 0; i < clocks;) {
        const bool shifting = m_state == TapState::ShiftDR || m_state == TapState::ShiftIR;
        if (shifting) {
            // A run of shift clocks (TMS 0, and the TMS 1 clock that leaves
            // the shift state) moves through the chain as one shift.
            const size_t end = next_other(tms, i, clocks, false, held);
            const bool leaves = end < clocks;
            // With TMS 0, 0, 0, 1 from i on, end is i + 3 and run is 4, as the leaving clock
            // shifts a bit too. If the sequence stops after the three zeros, run is 3 and the
            // state stays.
            const size_t run = end - i + (leaves ? 1 : 0);
            if (run > 1) {
                shift_run(m_state == TapState::ShiftIR, tdi, tdo, i, run);
                if (leaves)
                    enter(next_state(m_state, true));
                i += run;
                continue;
            }
        }
        if (const int hold = holding_tms(m_state); hold >= 0) {
            // Clocks that keep a stable state cost one step however many:
            // idle clocks go to the devices as one count, and in
            // Test-Logic-Reset or a Pause state the devices see nothing.
            const size_t end = next_other(tms, i, clocks, hold != 0, held);
            // The clock that leaves the state is not part of this run. It goes through clock_one,
            // which tells the taps that Run-Test/Idle ends.
            if (end - i > 1) {
                if (m_state == TapState::RunTestIdle) {
                    each_reached([n = end - i](Tap& t) { t.run_test_idle(n); });
                    m_stats.rti_clocks += end - i;
                }
                tick(end - i);
                if (tdo)
                    fill_bits(tdo, i, end - i, true);
                i = end;
                continue;
            }
        }
        bool out = true;
        // A null tms reads as `held` for every clock, and a null tdi as 0.
        clock_one(tms ? get_bit(tms, i) : held, tdi && get_bit(tdi, i), &out);
        if (tdo)
            set_bit(tdo, i, out);
        ++i;
    }
}

void Cable::shift_run(bool ir, const uint8_t* tdi, uint8_t* tdo, size_t first, size_t count)
{
    // An instruction run whose TDO is not taken leaves in the instruction
    // registers only its last bits, as many as they hold together: the bits
    // before those would only pass through them, and are not shifted.
    size_t skip = 0;
    if (ir && !tdo) {
        size_t held = 0;
        const std::pair<size_t, size_t> range = reached();
        for (size_t i = range.first; i < range.second; ++i)
            held += m_taps[i]->desc().ir_length ? m_taps[i]->desc().ir_length : 1;
        // Two taps with 10-bit instruction registers hold 20 bits together, so the first 30 bits
        // of a run of 50 are skipped. Time and statistics below still count all 50.
        skip = count > held ? count - held : 0;
    }
    const size_t shifted = count - skip, from = first + skip;
    const size_t bytes = bytes_for(shifted) + 8;
    // Both buffers grow together, so testing one size covers both.
    if (m_run_in.size() < bytes) {
        m_run_in.resize(bytes);
        m_run_out.resize(bytes);
    }
    // A run that starts on a byte boundary shifts from the sequence itself.
    const uint8_t* in = m_run_in.data();
    if (tdi && (from & 7) == 0)
        in = tdi + from / 8;
    else if (tdi)
        copy_bits(m_run_in.data(), 0, tdi, from, shifted);
    else
        fill_bits(m_run_in.data(), 0, shifted, false);
    chain_shift(ir, in, tdo ? m_run_out.data() : nullptr, shifted);
    // Taking TDO rules out skipping, so m_run_out holds all `count` bits here.
    if (tdo)
        copy_bits(tdo, first, m_run_out.data(), 0, count);
    m_stats.bits_shifted += count;
    tick(count);
}

void Cable::run_test_idle(uint64_t clocks)
{
    record(TraceOp::RunTestIdle, clocks);
    // The move happens even for 0 clocks, so such a call simply goes to Run-Test/Idle. The clocks
    // of the move come on top of `clocks`.
    move_to(TapState::RunTestIdle);
    if (clocks == 0)
        return;
    each_reached([clocks](Tap& t) { t.run_test_idle(clocks); });
    m_stats.rti_clocks += clocks;
    tick(clocks);
}

void Cable::wait(uint64_t microseconds)
{
    record(TraceOp::Wait, microseconds);
    m_stats.wait_us += microseconds;
    m_time_ps += microseconds * 1000000ull;
    // Waiting passes time without TCK and leaves the state alone. It goes to the whole chain,
    // including taps the adapter has cut off.
    for (auto& t : m_taps)
        t->wait(microseconds);
}

void Cable::test_logic_reset()
{
    record(TraceOp::TestLogicReset, 6);
    // Five clocks with TMS 1 reach Test-Logic-Reset from any state. From Shift-DR the way is
    // Exit1-DR, Update-DR, Select-DR, Select-IR, reset, so an open scan is latched on the way.
    for (int i = 0; i < 5; ++i)
        clock_one(true, false, nullptr);
    clock_one(false, false, nullptr);
}

void Cable::flush()
{
    record(TraceOp::Flush, 0);
    ++m_stats.flushes;
    // An edit may ask for another one; each runs once.
    while (!m_after_packet.empty()) {
        // The edit is taken off the list before it runs, because it may add to the list and so
        // move the entries. Edits added meanwhile run in this same flush.
        std::function<void(Cable&)> edit = std::move(m_after_packet.front());
        m_after_packet.erase(m_after_packet.begin());
        edit(*this);
    }
}

// --- Parameters ----------------------------------------------------------

void Cable::define_parameter(const std::string& name, uint32_t value, bool writable)
{
    Parameter p;
    p.value = value;
    p.writable = writable;
    // Defining a name again overwrites its entry in place, so the clock entry remembered by
    // jtag_clock_hz stays usable.
    m_params[name] = p;
}

void Cable::define_parameter(const std::string& name, const std::vector<uint8_t>& bytes, bool writable)
{
    Parameter p;
    p.is_bytes = true;
    p.bytes = bytes;
    p.writable = writable;
    m_params[name] = p;
}

void Cable::attach_adapter(std::shared_ptr<ProgrammingAdapter> adapter)
{
    m_adapter = std::move(adapter);
    // The adapter's waits pass through wait(), so they advance cable time, reach the taps and
    // appear in the trace. The callback holds this cable's address.
    if (m_adapter)
        m_adapter->set_wait([this](uint64_t us) { wait(us); });
}

ParamStatus Cable::get_parameter(const std::string& name, uint32_t& value) const
{
    // With an adapter attached, one-character names are its commands and never reach the table,
    // even if the table has such a name.
    if (m_adapter && name.size() == 1)
        return m_adapter->read(name[0], value);
    auto it = m_params.find(name);
    if (it == m_params.end())
        return ParamStatus::Unknown;
    if (it->second.is_bytes)
        return ParamStatus::WrongKind;
    value = it->second.value;
    return ParamStatus::Ok;
}

ParamStatus Cable::get_parameter(const std::string& name, std::vector<uint8_t>& bytes) const
{
    auto it = m_params.find(name);
    // Here the table comes first, unlike the u32 reader: the adapter is asked only for names the
    // table lacks.
    if (it == m_params.end() && m_adapter)
        return m_adapter->batch(name, bytes);
    if (it == m_params.end())
        return ParamStatus::Unknown;
    if (it->second.is_bytes) {
        bytes = it->second.bytes;
    } else {
        // A u32 parameter read as bytes: little-endian.
        uint32_t v = it->second.value;
        // A value of 6000000 (0x5B8D80) gives the bytes 80 8D 5B 00.
        bytes = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    }
    return ParamStatus::Ok;
}

ParamStatus Cable::set_parameter(const std::string& name, uint32_t value)
{
    if (m_adapter && name.size() == 1)
        return m_adapter->command(name[0], value);
    auto it = m_params.find(name);
    if (it == m_params.end())
        return ParamStatus::Unknown;
    if (!it->second.writable)
        return ParamStatus::ReadOnly;
    if (it->second.is_bytes)
        return ParamStatus::WrongKind;
    // A zero clock is refused before anything is stored, so the previous rate stays.
    if (name == "JtagClock" && value == 0)
        return ParamStatus::WrongKind;
    it->second.value = value;
    if (name == "Set_TCK_Frequency_Control" && value == 1) {
        uint32_t khz = 0;
        if (get_parameter("Set_TCK_Frequency_KHz", khz) == ParamStatus::Ok && khz != 0 && has_parameter("JtagClock")) {
            // Zero means nothing is saved. Setting the control twice keeps the first saved clock,
            // so releasing it does not bring back a rate the control itself had set. With 10000
            // kHz the clock becomes 10000000 Hz.
            if (m_clock_before_tck_control == 0)
                m_clock_before_tck_control = m_params["JtagClock"].value;
            m_params["JtagClock"].value = khz * 1000;
        }
    } else if (name == "Set_TCK_Frequency_Control" && value == 0 && m_clock_before_tck_control != 0) {
        // Releasing the control gives the cable its own clock back.
        m_params["JtagClock"].value = m_clock_before_tck_control;
        m_clock_before_tck_control = 0;
    }
    return ParamStatus::Ok;
}

ParamStatus Cable::set_parameter(const std::string& name, const std::vector<uint8_t>& bytes)
{
    if (m_adapter && name.size() == 1)
        return m_adapter->command(name[0], bytes);
    auto it = m_params.find(name);
    if (it == m_params.end())
        return ParamStatus::Unknown;
    if (!it->second.writable)
        return ParamStatus::ReadOnly;
    if (!it->second.is_bytes)
        return ParamStatus::WrongKind;
    it->second.bytes = bytes;
    return ParamStatus::Ok;
}

uint32_t Cable::jtag_clock_hz() const
{
    if (!m_clock_param) {
        // The entry is looked up until it is found once; after that, tick reads it directly on
        // each call.
        auto it = m_params.find("JtagClock");
        if (it != m_params.end())
            m_clock_param = &it->second;
    }
    if (!m_clock_param || m_clock_param->is_bytes || m_clock_param->value == 0)
        return kDefaultJtagClockHz;
    return m_clock_param->value;
}

void Cable::auto_adjust_clock()
{
    uint32_t on = 0;
    // All three must hold: a rate to adjust to, the parameter switched on, and a clock parameter
    // to change. Otherwise the clock stays as it is.
    if (m_auto_adjust_hz && get_parameter("JtagClockAutoAdjust", on) == ParamStatus::Ok && on &&
        has_parameter("JtagClock"))
        m_params["JtagClock"].value = m_auto_adjust_hz;
}

// --- Other ports ---------------------------------------------------------

void Cable::add_passive_serial_device(std::shared_ptr<PassiveSerialDevice> device)
{
    if (device)
        m_ps_devices.push_back(std::move(device));
}

PassiveSerialResult Cable::passive_serial_download(const uint8_t* data, size_t bits,
                                                   const std::function<void(uint64_t)>& progress)
{
    record(TraceOp::PassiveSerial, bits);
    PassiveSerialResult result;
    bool ready = !m_ps_devices.empty();
    // reset() stands before `ready` so that it runs on every device, even after an earlier one has
    // failed.
    for (auto& d : m_ps_devices)
        ready = d->reset() && ready;
    if (!ready) {
        result.status = 2;
        return result;
    }
    size_t pos = 0;
    size_t next_report = kProgressStepBits;
    for (auto& d : m_ps_devices) {
        // pos runs on across the devices: each takes its share where the one before stopped. take
        // is at least 1, so a pass either advances or returns below.
        while (pos < bits && d->bits_wanted() > 0) {
            size_t take = d->bits_wanted();
            if (take > bits - pos)
                take = bits - pos;
            // The cap makes a large share come in steps: 100000 wanted bits start with a step of
            // 65536, which lets progress be reported in between.
            if (take > kProgressStepBits)
                take = kProgressStepBits;
            size_t got = d->accept(data, pos, take);
            pos += got;
            m_stats.passive_serial_bits += got;
            tick(got); // one DCLK per bit
            if (progress && (pos >= next_report || got < take)) {
                progress(pos);
                next_report = pos + kProgressStepBits;
            }
            // A device that takes fewer bits than offered ends the download; sent then includes
            // the part it did take.
            if (got < take) {
                result.status = 1;
                result.sent = pos;
                return result;
            }
        }
    }
    // Bits past the last device's share are clocked out but go nowhere.
    if (progress)
        progress(pos);
    // sent counts the bits the devices accepted, so it can be less than `bits` even with status 0.
    result.sent = pos;
    bool done = true;
    for (auto& d : m_ps_devices)
        done = done && d->conf_done();
    result.status = done ? 0 : 1;
    return result;
}

void Cable::active_serial_command(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits)
{
    ++m_stats.active_serial_commands;
    m_stats.active_serial_bits += out_bits + in_bits;
    active_serial_transfer(out, out_bits, in, in_bits);
}

void Cable::active_serial_transfer(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits)
{
    record(TraceOp::ActiveSerial, out_bits + in_bits);
    // The clocks are charged first, so the device handles the command at the time its last bit has
    // passed.
    tick(out_bits + in_bits);
    if (m_as_device) {
        m_as_device->command(out, out_bits, in, in_bits);
    } else if (in) {
        // Without a device the input reads as all ones.
        fill_bits(in, 0, in_bits, true);
    }
}

bool Cable::active_serial_repeat(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits, uint32_t mask1,
                                 uint32_t value1, uint32_t mask2, uint32_t value2, uint64_t limit)
{
    // The whole poll counts as one command with one transfer's bits; later transfers go to the
    // repeat counters.
    ++m_stats.active_serial_commands;
    m_stats.active_serial_bits += out_bits + in_bits;
    // limit counts the repeats, not the transfers: 0 still does one transfer, and 3 does up to
    // four.
    for (uint64_t tries = 0;; ++tries) {
        if (tries > 0) {
            wait(kActiveSerialRepeatUs);
            ++m_stats.active_serial_repeats;
            m_stats.active_serial_repeat_bits += out_bits + in_bits;
        }
        active_serial_transfer(out, out_bits, in, in_bits);
        uint32_t v = 0;
        // At most the first 32 input bits are compared, first byte lowest. `in` must be a real
        // buffer if in_bits is not 0.
        for (size_t b = 0; b < 4 && 8 * b < in_bits; ++b)
            v |= uint32_t(in[b]) << (8 * b);
        // Clears what lies past the input in its last byte: 12 bits read two bytes and keep the
        // low 12 bits. The test for 32 also avoids a shift by the full width.
        if (in_bits < 32)
            v &= (uint32_t(1) << in_bits) - 1;
        // XOR leaves the bits that differ, and the mask picks those that matter. Mask 1 with value
        // 0 waits for bit 0 to clear; a zero mask is always met.
        if (((v ^ value1) & mask1) == 0 && ((v ^ value2) & mask2) == 0)
            return true;
        if (tries >= limit)
            return false;
    }
}

uint32_t Cable::drive_pins(uint32_t mask, uint32_t values)
{
    record(TraceOp::Pins, mask);
    // Pins outside the mask keep their level: pins 0101 with mask 0011 and values 0010 become
    // 0110.
    m_pins = (m_pins & ~mask) | (values & mask);
    return m_pins;
}

void Cable::hold_device(unsigned position, const std::string& application)
{
    // An empty name releases the position, so no empty holder is stored.
    if (application.empty())
        m_device_holders.erase(position);
    else
        m_device_holders[position] = application;
}

const std::string& Cable::device_holder(unsigned position) const
{
    static const std::string nobody;
    auto it = m_device_holders.find(position);
    // The reference points at the stored name or at the static empty string, so it must not be
    // kept past a hold_device call for that position.
    return it == m_device_holders.end() ? nobody : it->second;
}

} // namespace sim
