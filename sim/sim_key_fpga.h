// The design-security key block of an FPGA: its key-state register, the key
// and option-fuse registers, and the instructions that program a volatile or
// a non-volatile key and the security option.
//
// Key families. Six generations of key block exist; they differ in the
// length of the key-state register, the state bits a programming step sets
// and the programming rules:
//
//   family  state bits  volatile  non-volatile  secure (v / nv)  rules
//   0       4           1         8             - / 6            VPP pins, fuse register, confirm step
//   1       4           1         10            - / 4            NV setup first
//   2       6           1         10            16 / 4           NV setup first
//   3       4           1         -             - / -            volatile keys only
//   4       9           1         10            16 / 4           NV setup first, verified state read
//   5       21          1         10            16 / 16          NV enable first, pulsed NV programming
//
// A programming step "sets" its bits in the raw key state (bit 0 of the
// register is the bit next to TDO). The raw state starts at 0 (no key) or at
// what a bench gives it, so that a device can come already keyed or secured.
//
// Programming rules (what real silicon needs to take a key):
//   - Key and fuse registers keep the last bits shifted in and shift zeros
//     out: a key can never be read back. A key scan must carry at least the
//     device's key length; the key takes after the program instruction has
//     stayed loaded for its programming clocks in Run-Test/Idle (family 0:
//     256, families 1 to 4: 1024, family 5: 1000 volatile and 10000 non-
//     volatile), counted from the key scan's Update-DR.
//   - Non-volatile keys need the family's set-up instruction first (families
//     1, 2, 4: KEY_NV_SETUP; family 5: KEY_NV_ENABLE), loaded since the last
//     Test-Logic-Reset.
//   - Family 5 programs a non-volatile key in 264 scans under KEY_NV_PROGRAM,
//     numbered 0 to 263: scan 1 carries the key, every other scan is a short
//     one (a single 0 bit). The key takes after the programming clocks that
//     follow scan 263.
//   - Fuses (a non-volatile key, the option fuses, the security option) are
//     timed by TCK: with a required TCK frequency set, they take only while
//     the cable's "JtagClock" is exactly that frequency.
//   - Family 0 programs fuses only with VPP applied: cable pins 3 and 4 at
//     0 and 1 ((pins & 0x18) == 0x10, "pins low") when the programming clocks
//     complete. Its option fuses come through FUSE_PROGRAM like a key.
//   - Security option, families 1 to 4: KEY_SECURE_V (volatile key) or
//     KEY_SECURE_NV with 100 clocks in Run-Test/Idle. Family 0: KEY_SECURE_NV
//     with 100 clocks and VPP, then KEY_SECURE_CONFIRM with 100 clocks and
//     VPP. Family 5: SECURE_OPTION with 100000 clocks, then
//     SECURE_OPTION_CONFIRM, one scan and 10000 clocks.
//   - Family 4 verifies the security option: after KEY_SECURE_V or
//     KEY_SECURE_NV was loaded, the next key-state capture is the verified
//     read, one bit longer: bit 0 is 1 when the option did not take, bits 1
//     and up the raw state. Devices made without that read (a bench can turn
//     it off) always answer the plain state.
//
// Secrets: the model keeps the keys and fuses it was given (a bench can ask
// whether it holds a given key) but never writes them anywhere; the cable's
// trace sees only operation kinds and bit counts.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <memory>

namespace sim {

// Opcodes of the key instructions; all ones (the default) for an
// instruction the device lacks.
struct KeyFpgaOpcodes {
    uint32_t key_enable = 0xFFFFFFFF;
    uint32_t fuse_program = 0xFFFFFFFF;
    uint32_t key_nv_setup = 0xFFFFFFFF;
    uint32_t key_nv_program = 0xFFFFFFFF;
    uint32_t key_v_program = 0xFFFFFFFF;
    uint32_t key_state = 0xFFFFFFFF;
    uint32_t key_secure_nv = 0xFFFFFFFF;
    uint32_t key_secure_v = 0xFFFFFFFF;
    uint32_t key_secure_confirm = 0xFFFFFFFF;
    uint32_t key_nv_enable = 0xFFFFFFFF;
    uint32_t secure_option = 0xFFFFFFFF;
    uint32_t secure_option_confirm = 0xFFFFFFFF;
};

struct KeyFpgaConfig {
    unsigned family = 0;  // 0 to 5 (see the header comment)
    KeyFpgaOpcodes opcodes;
    unsigned key_bits = 256;  // length of the key register
    unsigned fuse_bits = 0;   // length of the option-fuse register (family 0)
    uint32_t initial_state = 0;
    // Fuses take only at this TCK frequency, Hz (0: at any).
    uint32_t required_tck_hz = 0;
    // Family 4: the verified read of the security option (see above).
    bool verified_read = true;
};

class KeyFpga : public DeviceModel {
public:
    explicit KeyFpga(const KeyFpgaConfig& config);
    ~KeyFpga() override;

    DataRegister* data_register(uint32_t instruction) override;
    void on_update_ir(uint32_t instruction) override;
    void on_run_test_idle(uint64_t clocks) override;
    void on_test_logic_reset() override;

    // Length of the key-state register in bits.
    unsigned state_bits() const;
    uint32_t raw_state() const { return m_raw_state; }
    void set_raw_state(uint32_t raw) { m_raw_state = raw; }

    // Whether the device holds exactly this volatile key, non-volatile key or
    // option-fuse pattern (`bits` bits, LSB first).
    bool holds_volatile_key(const uint8_t* bits, size_t n_bits) const;
    bool holds_nonvolatile_key(const uint8_t* bits, size_t n_bits) const;
    bool holds_fuses(const uint8_t* bits, size_t n_bits) const;
    // Number of programming steps that took (keys, fuses, security options).
    unsigned programs_taken() const { return m_programs_taken; }

    // Fault knobs: a key (or the security option) that never takes, as with
    // a worn fuse block or a device that refuses the operation.
    void set_refuse_key(bool on) { m_refuse_key = on; }
    void set_refuse_security_option(bool on) { m_refuse_security = on; }

private:
    class Recorder;
    class StateRegister;
    enum class Pending { None, VolatileKey, NvKey, Fuses, Secure, SecureArm, SecureConfirm, OptionArm, OptionConfirm };

    void on_scan(uint32_t instruction, const BitVector& bits, size_t count);
    void start(Pending pending, uint64_t clocks);
    void commit();
    bool fuses_may_take() const;
    uint64_t verified_value();

    KeyFpgaConfig m_config;
    uint32_t m_raw_state;
    uint32_t m_instruction = 0xFFFFFFFF;
    std::unique_ptr<Recorder> m_key_register;
    std::unique_ptr<Recorder> m_fuse_register;
    std::unique_ptr<Recorder> m_confirm_register;
    std::unique_ptr<StateRegister> m_state_register;
    std::unique_ptr<StateRegister> m_verified_register;

    Pending m_pending = Pending::None;
    uint64_t m_clocks_needed = 0;
    uint64_t m_clocks = 0;
    BitVector m_candidate;  // key or fuses waiting for their clocks
    bool m_secure_volatile = false;
    bool m_nv_armed = false;
    bool m_secure_armed = false;
    bool m_option_armed = false;
    bool m_verify_next = false;
    bool m_secure_failed = false;
    unsigned m_pulses = 0;
    bool m_pulses_good = true;

    BitVector m_volatile_key;
    BitVector m_nonvolatile_key;
    BitVector m_fuses;
    unsigned m_programs_taken = 0;
    bool m_refuse_key = false;
    bool m_refuse_security = false;
};

} // namespace sim
