// What a TAP is (its description) and how device models plug into it.
#pragma once

#include "sim_register.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace sim {

class Tap;

// The fixed facts of one device on a chain, as its data sheet gives them.
struct DeviceDesc {
    std::string name;
    // The value of the IDCODE register (bit 0 is 1 for a valid IDCODE).
    uint32_t idcode = 0;
    // False for a device without an IDCODE register: after Test-Logic-Reset
    // it selects BYPASS, so a chain scan reads it as one 0 bit.
    bool has_idcode = true;
    // Instruction-register length in bits (1 to 255).
    unsigned ir_length = 0;
    // The bits loaded into the instruction register on Capture-IR. IEEE 1149.1
    // fixes the two low bits at 01; the rest are the device's own. The
    // server's chain scan splits the captured IR stream at each device's
    // 01, so models keep the higher bits 0 unless they mean to test that.
    uint64_t ir_capture = 1;
    // Value of the USERCODE register, when the device has the role below.
    uint32_t usercode = 0xFFFFFFFF;
    // Instruction opcodes by role. The TAP itself understands "IDCODE",
    // "BYPASS" and "USERCODE"; the debug hub "USER0" and "USER1"; other
    // roles are for device models (for example "CONFIG"). An opcode of all
    // ones is BYPASS whatever the table says; an opcode nobody serves selects
    // BYPASS too.
    std::map<std::string, uint32_t> opcodes;
    // Further numbers of the data sheet that device models read by name
    // (for example an SRAM FPGA's "config_bits"; sim_fpga.h lists its own).
    std::map<std::string, uint64_t> facts;

    // The opcode of a role, or `fallback` when the device has none.
    uint32_t opcode(const std::string& role, uint32_t fallback = 0xFFFFFFFF) const;
    bool has_opcode(const std::string& role) const { return opcodes.count(role) != 0; }
    // A fact, or `fallback` when the description has none.
    uint64_t fact(const std::string& name, uint64_t fallback = 0) const;
};

// A device model: the behaviour of a device behind its TAP. It owns the data
// registers of the instructions it serves and is told of the TAP events that
// real silicon reacts to. It never sees the JTAG-server client: everything it
// learns comes through these calls.
//
// Times: clocks are TCK cycles spent in Run-Test/Idle; waits are microseconds
// with TCK stopped. Tap::cable().now_us() gives the cable's time (TCK cycles
// at the cable's JTAG clock plus waits) for models that track busy times.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    // Called once when the model is attached to its TAP.
    virtual void attach(Tap& tap) { m_tap = &tap; }
    // The data register this model puts between TDI and TDO for
    // `instruction` (looked up at each Capture-DR), or null when the model
    // does not serve that instruction.
    virtual DataRegister* data_register(uint32_t instruction) = 0;
    // Update-IR has made `instruction` the current instruction.
    virtual void on_update_ir(uint32_t instruction) { (void)instruction; }
    // `clocks` TCK cycles were spent in Run-Test/Idle (a run may arrive in
    // several calls; the counts add up).
    virtual void on_run_test_idle(uint64_t clocks) { (void)clocks; }
    // The same with the clock that leaves Run-Test/Idle told apart
    // (`leaving`: TMS was 1); by default both count as idle clocks.
    virtual void on_idle_clocks(uint64_t clocks, bool leaving)
    {
        (void)leaving;
        on_run_test_idle(clocks);
    }
    // The cable waited `microseconds` with TCK stopped.
    virtual void on_wait(uint64_t microseconds) { (void)microseconds; }
    // The TAP went through Test-Logic-Reset.
    virtual void on_test_logic_reset() {}
    // Status bits the device shows above the IEEE 1149.1 01 on Capture-IR;
    // the TAP ORs them into the description's ir_capture.
    virtual uint64_t ir_capture_status() { return 0; }

protected:
    Tap* tap() const { return m_tap; }

private:
    Tap* m_tap = nullptr;
};

// The simplest model: a fixed set of plain registers, one per instruction,
// each with a capture value, remembering what was last updated into it.
class RegisterBank : public DeviceModel {
public:
    // Adds (or replaces) the register of `instruction`: `length` bits that
    // load `capture_value` on Capture-DR.
    CaptureRegister& add(uint32_t instruction, size_t length, const BitVector& capture_value = {});
    CaptureRegister* find(uint32_t instruction);
    DataRegister* data_register(uint32_t instruction) override { return find(instruction); }

private:
    std::map<uint32_t, std::unique_ptr<CaptureRegister>> m_registers;
};

} // namespace sim
