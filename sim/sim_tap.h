// One TAP of a chain: its instruction register, BYPASS, IDCODE and USERCODE,
// and the device models that serve the other instructions.
//
// What it enforces: Capture-IR loads the part's capture value (ORed with the
// status bits its models add) and Update-IR latches the instruction, which
// takes effect for the next Capture-DR only; Test-Logic-Reset selects IDCODE
// (BYPASS on parts without one) whatever was latched. Every bit of a data
// scan passes through the register chosen at Capture-DR, whatever the
// instruction latched during the scan; what a shift or an update does to a
// model is that register's own rule (sim_register.h and each model).
// How it answers what it refuses: an instruction no model and no built-in
// register serves selects the 1-bit BYPASS register, as silicon does; the
// all-ones instruction is BYPASS whatever a model offers. A device whose TDO
// is stuck (the fault knob below) drives that level on every bit it shifts.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Cable;

// What one TAP saw, in order, while its recording is on. Consecutive idle
// clocks and consecutive waits merge into one event, so that a test compares
// the sequence a device lived through, not how the host split it.
struct TapEvent {
    enum class Kind { Reset, Instruction, DataScan, Idle, Wait };
    Kind kind;
    // Instruction: the opcode latched at Update-IR. DataScan: the shift
    // clocks between Capture-DR and Update-DR (every bit of the scan passes
    // through each TAP, so this is the whole scan's length). Idle: TCK in
    // Run-Test/Idle. Wait: microseconds with TCK stopped. Reset: 0.
    uint64_t value = 0;
    // The instruction in force during a DataScan.
    uint32_t instruction = 0;
    bool operator==(const TapEvent& o) const
    {
        return kind == o.kind && value == o.value && instruction == o.instruction;
    }
};

// One line per event ("RESET", "IR 2", "DR 1024 @2", "IDLE 8192",
// "WAIT 500"), joined by "; ", for readable test failures.
std::string format_events(const std::vector<TapEvent>& events);

class Tap {
public:
    Tap(Cable& cable, unsigned position, DeviceDesc desc);

    const DeviceDesc& desc() const { return m_desc; }
    // 0-based place in the chain; 0 is the device next to the cable's TDI.
    unsigned position() const { return m_position; }
    // The cable renumbers its TAPs when the chain changes.
    void set_position(unsigned position) { m_position = position; }
    Cable& cable() const { return m_cable; }

    // Plugs a model in. Models are asked for a data register in the order they
    // were attached; the first that answers serves the instruction.
    void attach(std::shared_ptr<DeviceModel> model);
    // The first attached model of type M, or null.
    template <class M>
    M* model() const
    {
        for (auto& m : m_models)
            if (auto* p = dynamic_cast<M*>(m.get()))
                return p;
        return nullptr;
    }
    // Whether `object` is one of the attached models (seen through any of
    // its bases).
    template <class M>
    bool holds(const M* object) const
    {
        for (auto& m : m_models)
            if (dynamic_cast<const M*>(m.get()) == object)
                return true;
        return false;
    }

    // The instruction in force (the low 32 bits of the instruction
    // register as latched by the last Update-IR or reset).
    uint32_t instruction() const { return m_instruction; }
    bool in_bypass() const;
    // The length of the data register selected at the last Capture-DR
    // (BYPASS's 1 before any).
    size_t dr_length() const;
    // What a whole-chain data scan carries for the other TAPs: the sum of
    // their selected registers' lengths. Every bit of a scan passes through
    // every register, so a register that checks its own length takes these
    // off the bits it saw.
    size_t dr_bits_beside() const;

    // The recorder (off by default; turning it on starts a new record, turning
    // it off keeps what was recorded).
    void set_recording(bool on);
    bool recording() const { return m_recording; }
    const std::vector<TapEvent>& events() const { return m_events; }
    void clear_events() { m_events.clear(); }

    // Fault knob: -1 = normal; 0 or 1 = the device stopped answering and its
    // TDO stays at that level.
    void set_stuck_tdo(int level) { m_stuck_tdo = level; }
    int stuck_tdo() const { return m_stuck_tdo; }

    // Events from the cable's state machine.
    void test_logic_reset();
    void capture_ir();
    void update_ir();
    void capture_dr();
    void update_dr();
    void shift_ir(const uint8_t* tdi, uint8_t* tdo, size_t bits);
    void shift_dr(const uint8_t* tdi, uint8_t* tdo, size_t bits);
    // leaving: the one clock that takes the TAP out of Run-Test/Idle (TMS
    // 1); models see it, the recorder does not count it as idle.
    void run_test_idle(uint64_t clocks, bool leaving = false);
    void wait(uint64_t microseconds);

private:
    DataRegister* select_dr();
    void stick(uint8_t* tdo, size_t bits) const;
    void note(TapEvent::Kind kind, uint64_t value, uint32_t instruction = 0);

    Cable& m_cable;
    unsigned m_position;
    DeviceDesc m_desc;
    std::vector<std::shared_ptr<DeviceModel>> m_models;
    ShiftRegister m_ir;
    CaptureRegister m_bypass{1};
    CaptureRegister m_idcode{32};
    CaptureRegister m_usercode{32};
    DataRegister* m_dr = nullptr; // selected at the last Capture-DR
    uint32_t m_instruction = 0;
    // The description's IDCODE and USERCODE opcodes, looked up once for the
    // Capture-DR of every scan; -1: the description has none.
    int64_t m_idcode_opcode = -1;
    int64_t m_usercode_opcode = -1;
    // Test-Logic-Reset selects IDCODE (or BYPASS) whatever the opcode table.
    bool m_reset_selection = true;
    int m_stuck_tdo = -1;
    bool m_recording = false;
    bool m_scan_open = false; // between Capture-DR and Update-DR
    uint64_t m_scan_bits = 0;
    std::vector<TapEvent> m_events;
};

} // namespace sim
