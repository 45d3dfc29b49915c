// A simulated download cable and the JTAG chain it drives.
//
// The narrow door. The JTAG server reaches the hardware only through these
// operations (plus the parameter, pin and serial-port calls further down):
//
//   shift_ir(tdi, tdo, bits)        Shift `bits` bits through the instruction
//                                   registers of the whole chain: from a stable
//                                   state to Shift-IR, the bits, Update-IR,
//                                   Run-Test/Idle. From Run-Test/Idle it costs
//                                   bits + 6 TCK. tdi null shifts ones.
//   shift_dr(tdi, tdo, bits, part)  The same for the data registers (bits + 5
//                                   TCK from Run-Test/Idle). `part` lets one
//                                   Shift-DR span several calls: Begin stays
//                                   in Shift-DR, Continue shifts on, End leaves
//                                   through Update-DR. tdi null shifts zeros.
//   clock_bits(tms, tdi, tdo, n[, held])
//                                   n raw TCK cycles with the given TMS and TDI
//                                   bits; TDO sampled on each (1 outside the
//                                   shift states, where TDO floats high). A
//                                   null tms holds TMS at `held` (default 0)
//                                   on every clock, a null tdi TDI at 0; a
//                                   held TMS that keeps a stable state costs
//                                   one step however many clocks.
//   run_test_idle(clocks)           Go to Run-Test/Idle and stay `clocks` TCK.
//   wait(microseconds)              Time passes with TCK stopped.
//   test_logic_reset()              Five TCK with TMS 1, then one to
//                                   Run-Test/Idle (6 TCK).
//   flush()                         End of one host packet (counted only).
//
// In every shift, tdi bit 0 is the first bit into the TDI of device 0 and tdo
// bit 0 the first bit out of the last device; tdo may be null. Whole scans
// move the bits a word at a time through each register, and give exactly the
// state and TDO that the same TMS/TDI bits given to clock_bits give.
//
// Time: each TCK lasts one period of the "JtagClock" parameter (Hz); waits
// add their microseconds. now_us() is that running total.
//
// Not thread-safe: the JTAG server calls a cable from one thread at a time.
#pragma once

#include "sim_adapter.h"
#include "sim_serial.h"
#include "sim_tap.h"
#include "sim_tap_state.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct CableStats {
    uint64_t tck = 0;            // TCK cycles of all kinds
    uint64_t ir_scans = 0;       // passes through Capture-IR into Shift-IR
    uint64_t dr_scans = 0;       // passes through Capture-DR into Shift-DR
    uint64_t flushes = 0;        // host packets (flush())
    uint64_t round_trips = 0;    // client flushes that sent something (each
                                 // may hold several packets)
    uint64_t bits_shifted = 0;   // TCK cycles spent in Shift-IR or Shift-DR
    uint64_t rti_clocks = 0;     // TCK cycles spent in Run-Test/Idle
    uint64_t wait_us = 0;        // time waited with TCK stopped
    uint64_t passive_serial_bits = 0;
    // Active-serial commands (a repeated command counts once), the bits
    // each clocked on its first try, and the further tries of repeated
    // commands (the cable's own status polls) with their bits.
    uint64_t active_serial_commands = 0;
    uint64_t active_serial_bits = 0;
    uint64_t active_serial_repeats = 0;
    uint64_t active_serial_repeat_bits = 0;
};

enum class ShiftPart { Whole, Begin, Continue, End };

enum class TraceOp { ShiftIR, ShiftDR, ClockBits, RunTestIdle, Wait, TestLogicReset, Flush, PassiveSerial, ActiveSerial, Pins };

// One narrow-door operation. count: bits for shifts, TCK for clock_bits and
// run_test_idle, microseconds for wait, bits for the serial ports, the pin
// mask for pins.
struct TraceEntry {
    TraceOp op;
    uint64_t count;
    ShiftPart part = ShiftPart::Whole;
    bool reads = false; // the scan's TDO bits were taken
    // Where the scan's TDI bytes start in the cable's trace_tdi(), when the
    // trace keeps them (kNoTdi: not kept, or the scan shifted the constant).
    static constexpr uint64_t kNoTdi = ~uint64_t(0);
    uint64_t tdi = kNoTdi;
};

struct PassiveSerialResult {
    // 0: CONF_DONE went high; 1: a device rejected its data or CONF_DONE
    // stayed low; 2: no device came out of reset (nothing sent).
    int status = 0;
    size_t sent = 0; // bits accepted by the devices
};

enum class ParamStatus { Ok, Unknown, ReadOnly, WrongKind };

class Cable {
public:
    Cable(std::string hardware_name, unsigned persistent_id, unsigned features);
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

    const std::string& hardware_name() const { return m_name; }
    unsigned persistent_id() const { return m_pid; }
    // Feature bits of the cable record; 4 = a programming adapter is attached.
    unsigned features() const { return m_features; }
    void set_features(unsigned features) { m_features = features; }

    // --- The chain, device 0 next to TDI.
    Tap& add_device(DeviceDesc desc);
    size_t device_count() const { return m_taps.size(); }
    Tap& tap(size_t position) { return *m_taps.at(position); }
    const Tap& tap(size_t position) const { return *m_taps.at(position); }
    // Grows whenever the chain changes, so that a server knows to rescan.
    uint64_t generation() const { return m_generation; }
    // A TAP put in at `position` (0 to device_count()); the TAPs from there
    // on move one place towards TDO.
    Tap& insert_device(size_t position, DeviceDesc desc);
    // Takes the TAP at `position` out of the chain (its models go with it);
    // nothing for a position past the end.
    void remove_device(size_t position);
    // For device models whose device changes the chain (a started design
    // that opens a TAP of its own or closes one): `edit` runs at the end of
    // the host packet in flight (flush()), so that no scan ever sees the
    // chain change under it.
    void after_packet(std::function<void(Cable&)> edit) { m_after_packet.push_back(std::move(edit)); }
    TapState state() const { return m_state; }

    // --- The narrow door (see the header comment).
    void shift_ir(const uint8_t* tdi, uint8_t* tdo, size_t bits);
    void shift_dr(const uint8_t* tdi, uint8_t* tdo, size_t bits, ShiftPart part = ShiftPart::Whole);
    void clock_bits(const uint8_t* tms, const uint8_t* tdi, uint8_t* tdo, size_t clocks, bool held = false);
    void run_test_idle(uint64_t clocks);
    void wait(uint64_t microseconds);
    void test_logic_reset();
    void flush();
    // A client's flush reached the cable (counted in round_trips).
    void note_round_trip() { ++m_stats.round_trips; }

    // --- Cable parameters. Values are u32 or byte strings; a cable answers
    // only the parameters its bench gave it. Setting "Set_TCK_Frequency_Control"
    // to 1 makes "JtagClock" the value of "Set_TCK_Frequency_KHz" x 1000;
    // setting it back to 0 restores the clock it replaced.
    void define_parameter(const std::string& name, uint32_t value, bool writable = true);
    void define_parameter(const std::string& name, const std::vector<uint8_t>& bytes, bool writable = true);
    bool has_parameter(const std::string& name) const { return m_params.count(name) != 0; }
    ParamStatus get_parameter(const std::string& name, uint32_t& value) const;
    ParamStatus get_parameter(const std::string& name, std::vector<uint8_t>& bytes) const;
    ParamStatus set_parameter(const std::string& name, uint32_t value);
    ParamStatus set_parameter(const std::string& name, const std::vector<uint8_t>& bytes);
    // TCK frequency in Hz ("JtagClock", 6 MHz when the cable has none).
    uint32_t jtag_clock_hz() const;
    // With "JtagClockAutoAdjust" on, a chain scan calls this: the clock
    // settles at the auto-adjust target when the bench set one.
    void auto_adjust_clock();
    void set_auto_adjust_target(uint32_t hz) { m_auto_adjust_hz = hz; }

    // --- The programming adapter (sim_adapter.h), or none. While one is
    // attached, one-character parameter names are its commands. While its
    // socket holds a device whose JTAG pins are not connected
    // (ProgrammingAdapter::socket_jtag_connected), the chain sees no clock
    // and TDO reads 1. While it connects them and the socket's device is the
    // model of one of the chain's TAPs (a part with a TAP of its own), the
    // adapter routes the cable's JTAG signals to the socket: that TAP is the
    // chain, the cable's other TAPs see no clock and keep their state. A
    // socket device that is not one of the TAPs (its pins and supplies only)
    // leaves the whole chain on the socket's JTAG pins.
    void attach_adapter(std::shared_ptr<ProgrammingAdapter> adapter);
    ProgrammingAdapter* adapter() const { return m_adapter.get(); }

    // --- Other ports.
    void add_passive_serial_device(std::shared_ptr<PassiveSerialDevice> device);
    size_t passive_serial_device_count() const { return m_ps_devices.size(); }
    PassiveSerialDevice& passive_serial_device(size_t i) { return *m_ps_devices.at(i); }
    // Pulses nCONFIG, then clocks `bits` bits of data into the daisy chain.
    // progress(bits accepted so far) is called at least every 64 Kbit and at
    // the end.
    PassiveSerialResult passive_serial_download(const uint8_t* data, size_t bits,
                                                const std::function<void(uint64_t)>& progress);
    void set_active_serial_device(std::shared_ptr<ActiveSerialDevice> device) { m_as_device = std::move(device); }
    ActiveSerialDevice* active_serial_device() const { return m_as_device.get(); }
    // One active-serial command; without a device the input floats high
    // (all ones).
    void active_serial_command(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits);
    // The cable's own poll: the command, then again every
    // kActiveSerialRepeatUs microseconds, until the first up to 32 bits read
    // (little-endian bytes) v match ((v ^ value1) & mask1) == 0 and
    // ((v ^ value2) & mask2) == 0, at most `limit` times after the first try.
    // True when a try matched; `in` holds the last answer.
    static constexpr uint64_t kActiveSerialRepeatUs = 100;
    bool active_serial_repeat(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits, uint32_t mask1,
                              uint32_t value1, uint32_t mask2, uint32_t value2, uint64_t limit);
    // Drives the pins of `mask` to `values`; returns the state of all pins.
    uint32_t drive_pins(uint32_t mask, uint32_t values);
    uint32_t pins() const { return m_pins; }

    // --- Statistics and trace.
    const CableStats& stats() const { return m_stats; }
    void reset_stats() { m_stats = CableStats{}; }
    // With `keep_tdi` the trace also keeps each scan's TDI bits, so that
    // the same scans can be shifted again elsewhere.
    void set_trace(bool on, bool keep_tdi = false)
    {
        m_trace_on = on;
        m_trace_keeps_tdi = on && keep_tdi;
    }
    const std::vector<TraceEntry>& trace() const { return m_trace; }
    const std::vector<uint8_t>& trace_tdi() const { return m_trace_tdi; }
    void clear_trace()
    {
        m_trace.clear();
        m_trace_tdi.clear();
    }

    // --- Fault knobs of the cable itself.
    // A device model loses the host packet in flight (its answer never
    // reaches the host): the server's flush of that packet fails.
    void lose_packet() { m_packet_lost = true; }
    // Every host packet that ends once the cable has shifted `bits` bits in
    // all (TCK in Shift-IR or Shift-DR, the statistics' count) is lost;
    // UINT64_MAX, the default, never.
    void lose_packets_after_bits(uint64_t bits) { m_lose_packets_after_bits = bits; }
    bool take_packet_lost()
    {
        const bool lost = m_packet_lost || m_stats.bits_shifted >= m_lose_packets_after_bits;
        m_packet_lost = false;
        return lost;
    }
    // An unplugged cable is not found and its chain cannot be reached.
    void set_present(bool present)
    {
        m_losses += m_present && !present;
        m_present = present;
    }
    bool present() const { return m_present; }
    // How many times the cable was unplugged: a server that sees the count
    // move knows the cable went away, even when it is back by then.
    unsigned losses() const { return m_losses; }
    // Another application (by name) holds the chain lock, or a device;
    // empty = nobody.
    void hold_chain(const std::string& application) { m_chain_holder = application; }
    const std::string& chain_holder() const { return m_chain_holder; }
    void hold_device(unsigned position, const std::string& application);
    const std::string& device_holder(unsigned position) const;

    // Microseconds of cable time so far (TCK periods plus waits).
    uint64_t now_us() const { return m_time_ps / 1000000; }

private:
    bool m_packet_lost = false;
    uint64_t m_lose_packets_after_bits = UINT64_MAX;
    // One active-serial command on the wire, without counting it.
    void active_serial_transfer(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits);
    struct Parameter {
        bool is_bytes = false;
        uint32_t value = 0;
        std::vector<uint8_t> bytes;
        bool writable = true;
    };

    void clock_one(bool tms, bool tdi, bool* tdo);
    bool chain_cut() const;
    // Calls f(tap) for each TAP the JTAG port reaches, in chain order (see
    // attach_adapter); none while the chain is cut.
    template <class F>
    void each_reached(F&& f);
    // The positions [first, last) of the TAPs the port reaches while the
    // chain is not cut.
    std::pair<size_t, size_t> reached() const;
    // `count` clocks of a raw sequence from clock `first` on, all in the
    // shift state: TDI and TDO bits at the same positions of the sequence.
    void shift_run(bool ir, const uint8_t* tdi, uint8_t* tdo, size_t first, size_t count);
    void enter(TapState next);
    void move_to(TapState target);
    void chain_shift(bool ir, const uint8_t* tdi, uint8_t* tdo, size_t bits);
    void tick(uint64_t clocks);
    void record(TraceOp op, uint64_t count, ShiftPart part = ShiftPart::Whole, bool reads = false,
                const uint8_t* tdi = nullptr);
    const uint8_t* constant_bits(size_t bits, bool value);

    std::string m_name;
    unsigned m_pid;
    unsigned m_features;
    std::vector<std::unique_ptr<Tap>> m_taps;
    uint64_t m_generation = 0;
    TapState m_state = TapState::TestLogicReset;
    std::map<std::string, Parameter> m_params;
    // The "JtagClock" entry once it exists (read on every clock; map
    // entries are never removed, so the pointer stays good).
    mutable const Parameter* m_clock_param = nullptr;
    // The TCK period in picoseconds at m_period_hz.
    uint32_t m_period_hz = 0;
    uint64_t m_period_ps = 0;
    uint32_t m_auto_adjust_hz = 0;
    // "JtagClock" before "Set_TCK_Frequency_Control" took over (0: it has not).
    uint32_t m_clock_before_tck_control = 0;
    std::vector<std::shared_ptr<PassiveSerialDevice>> m_ps_devices;
    std::shared_ptr<ActiveSerialDevice> m_as_device;
    uint32_t m_pins = 0;
    CableStats m_stats;
    bool m_trace_on = false;
    bool m_trace_keeps_tdi = false;
    std::vector<TraceEntry> m_trace;
    std::vector<uint8_t> m_trace_tdi;
    bool m_present = true;
    unsigned m_losses = 0;
    std::string m_chain_holder;
    std::map<unsigned, std::string> m_device_holders;
    uint64_t m_time_ps = 0;
    std::vector<std::function<void(Cable&)>> m_after_packet;
    // Scratch for the stream between two TAPs and for constant TDI.
    std::vector<uint8_t> m_scratch[2];
    std::vector<uint8_t> m_run_in, m_run_out;
    std::shared_ptr<ProgrammingAdapter> m_adapter;
    std::vector<uint8_t> m_constant;
    int m_constant_value = -1;
};

} // namespace sim
