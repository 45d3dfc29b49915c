// An SRAM FPGA behind its TAP: the configuration engine that takes a
// bitstream over JTAG, the status register with CONF_DONE, the start-up into
// user mode, and the I/O-configuration (IOCSR) and internal-oscillator
// behaviour of the devices that need them.
//
// What the model reads of its description (DeviceDesc):
//   opcodes  "CONFIG"        enters configuration: the data register becomes
//                            the configuration port
//            "STATUS"        the status register
//            "STARTUP"       start-up: user mode after the start-up clocks
//            "HALT"          in user mode, the IOCSR register (iocsr_bits)
//            "CONFIG_ABORT"  leaves configuration
//            "INTOSC_OFF", "INTOSC_ON"  bypass the internal oscillator, and
//                            run on it again
//            "PRE_CONFIG"    prepares a configuration (devices with "pre_config")
//            "POWER_UP"      powers the configuration engine up (devices with
//                            "power_up")
//            "IDCODE", "USERCODE" (the TAP's own roles)
//   facts    "config_bits"   configuration size in bits (marks an SRAM FPGA)
//            "status_bits"   length of the status register (at least 1)
//            "conf_done_bit" position of CONF_DONE in it
//            "startup_clocks" Run-Test/Idle clocks under STARTUP before the
//                            device enters user mode
//            "iocsr_bits"    length of the IOCSR register (0: none)
//            "intosc_bypass" 1: configuration data is refused while the
//                            internal oscillator runs
//            "config_delay_us"  cable time (Cable::now_us) CONFIG needs before
//                            its first data bit
//            "config_idle_clocks"  Run-Test/Idle clocks CONFIG needs before
//                            its first data bit (8192 on devices that want
//                            them, else 0)
//            "pre_config"    1: PRE_CONFIG must come before CONFIG
//            "power_up"      1: the device configures only after POWER_UP
//                            with 100000 Run-Test/Idle clocks and 100000 µs
//            "halt_max_tck_hz"  a flash FPGA halted (HALT before CONFIG)
//                            takes its data at this TCK frequency at most
//
// Clocks are counted as the device lives them: the clock that leaves
// Run-Test/Idle is one of them.
//
// A configuration whose first data bit comes before what it needs (the
// delay, the idle clocks, PRE_CONFIG, the power-up, the clock) is refused:
// CONF_DONE stays low and refusal() says why.
//
// Start-up. Under STARTUP the device counts Run-Test/Idle clocks beyond the
// 16 that follow the instruction load itself; after startup_clocks of them
// it enters user mode.
//
// IOCSR reload (members of the I/O group, in user mode): HALT, at least 4096
// Run-Test/Idle clocks, the IOCSR scan, then BYPASS with at least 1024
// clocks; only then is the reload done (iocsr_reloads).
//
// Configuration. Loading CONFIG starts a configuration: CONF_DONE drops, the
// device leaves user mode and the port forgets what it took. The port is a
// stream sink (one bit long, its TDO always 0) that keeps taking data across
// any number of scans and chunks while CONFIG stays loaded. Like the
// preamble search of real silicon, it ignores the 0 bits that come before the
// stream's first 1 bit (the BYPASS padding of the devices behind it, or
// alignment bits); from that bit on it compares what arrives with the
// expected stream, a word at a time. CONF_DONE rises when the whole expected
// stream has arrived without a difference; a wrong bit, a stream that stops
// short or one that is shifted leaves it low. Bits after the stream are
// ignored. Without an expected stream any config_bits bits count as a good
// stream. The expected stream is taken from its first 1 bit on (a stream
// without any 1 bit can never configure the device).
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// The bitstream of the example designs: `bytes` bytes of a fixed pseudo-random
// pattern of `seed` (a linear congruential generator, byte = state >> 16 after
// each step state = state * 1103515245 + 12345), the first byte replaced by
// 0xFF because bitstreams open with padding ones.
std::vector<uint8_t> example_bitstream(size_t bytes, unsigned seed);

class SramFpga : public DeviceModel {
public:
    explicit SramFpga(const DeviceDesc& desc);
    ~SramFpga() override;

    // Whether a description is an SRAM FPGA this model serves (a CONFIG
    // opcode and a configuration size).
    static bool describes(const DeviceDesc& desc);

    // The stream the device's design is, `count` bits (bit i in byte i / 8
    // at bit i % 8, the first bit shifted first).
    void expect(const uint8_t* bits, size_t count);
    void expect(const std::vector<uint8_t>& bytes) { expect(bytes.data(), bytes.size() * 8); }
    bool has_expected() const { return m_has_expected; }
    // Bits of a good stream from its first 1 bit on.
    size_t stream_bits() const;

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    void on_run_test_idle(uint64_t clocks) override;
    void on_test_logic_reset() override;

    // --- What the device holds.
    bool configuring() const { return m_configuring; }
    bool conf_done() const { return m_conf_done && !conf_done_stuck_low; }
    bool user_mode() const { return m_user_mode; }
    // The stream bits the port took since the last CONFIG, from the first 1
    // bit on, at most stream_bits() of them (kept while keep_received is on).
    const BitVector& received() const { return m_received; }
    size_t received_bits() const { return m_got; }
    // A bit differed from the expected stream (or data came while the
    // oscillator ran on a device that needs it bypassed).
    bool stream_error() const { return m_error; }
    // The 0 bits the port skipped before the stream's first 1 bit.
    uint64_t leading_zeros() const { return m_leading; }
    // Every bit shifted into the port since the last CONFIG.
    uint64_t bits_taken() const { return m_taken; }
    // Configurations started by CONFIG, those ignored during power-on reset,
    // and good streams received.
    unsigned configurations_started() const { return m_started; }
    unsigned configurations_ignored() const { return m_ignored; }
    unsigned configurations_done() const { return m_done_count; }
    bool oscillator_bypassed() const { return m_osc_bypassed; }
    // IOCSR reloads done whose bits were the first iocsr_bits bits of the
    // stream, after the clocks they need.
    unsigned iocsr_reloads() const { return m_iocsr_good; }
    // Why the last configuration's data was refused ("" when it was not).
    const std::string& refusal() const { return m_refusal; }
    unsigned iocsr_loads() const { return m_iocsr_loads; }

    // --- Fault knobs and design data.
    // CONF_DONE never rises although a good stream arrived.
    bool conf_done_stuck_low = false;
    // Non-zero: the IDCODE the device answers with once in user mode.
    uint32_t idcode_after_startup = 0;
    // CONFIG is ignored until the cable's time (Cable::now_us) reaches this.
    uint64_t power_on_reset_us = 0;
    // The USERCODE of the configured design, answered in user mode.
    uint32_t design_usercode;
    // Keep a copy of the received stream (tests); benches of speed turn it
    // off.
    bool keep_received = true;

private:
    class Port;
    class Status;
    class Iocsr;

    uint32_t op(const char* role) const { return m_desc.opcode(role); }
    void start_configuration();
    void take(const uint8_t* tdi, size_t bits);
    void iocsr_loaded(const BitVector& value);
    // Whether the configuration may take data now; false sets m_refusal.
    bool ready_for_data();

    DeviceDesc m_desc;
    std::unique_ptr<Port> m_port;
    std::unique_ptr<Status> m_status;
    std::unique_ptr<Iocsr> m_iocsr;
    CaptureRegister m_idcode{32};
    CaptureRegister m_usercode{32};

    bool m_has_expected = false;
    BitVector m_expected; // from its first 1 bit on
    size_t m_expected_lead = 0; // the 0 bits before it
    BitVector m_received;

    uint32_t m_instruction = 0xFFFFFFFF;
    bool m_configuring = false;
    bool m_synced = false;
    bool m_complete = false;
    bool m_error = false;
    bool m_conf_done = false;
    bool m_user_mode = false;
    bool m_osc_bypassed = false;
    size_t m_got = 0;
    uint64_t m_leading = 0;
    uint64_t m_taken = 0;
    uint64_t m_startup_clocks = 0;
    unsigned m_started = 0;
    unsigned m_ignored = 0;
    unsigned m_done_count = 0;
    unsigned m_iocsr_loads = 0;
    unsigned m_iocsr_good = 0;
    // What the configuration under way was given before its data.
    bool m_checked = false;        // its first data bit came and was judged
    uint64_t m_config_at_us = 0;   // cable time of CONFIG
    uint64_t m_config_idle = 0;    // Run-Test/Idle clocks under CONFIG
    bool m_pre_configured = false; // PRE_CONFIG since the last CONFIG
    bool m_halted = false;         // HALT since the last CONFIG
    bool m_halted_config = false;  // the configuration under way was halted
    bool m_prepared = false;       // the one under way had PRE_CONFIG before it
    uint64_t m_power_up_at_us = 0;
    uint64_t m_power_up_idle = 0;
    bool m_powered_up = false;
    uint64_t m_halt_idle = 0;      // Run-Test/Idle clocks under HALT
    bool m_iocsr_pending = false;  // a good IOCSR scan waiting for its BYPASS clocks
    uint64_t m_bypass_idle = 0;
    std::string m_refusal;
};

} // namespace sim
