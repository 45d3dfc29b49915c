// One TAP of a chain: its instruction register, BYPASS, IDCODE and USERCODE,
// and the device models that serve the other instructions.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <memory>
#include <vector>

namespace sim {

class Cable;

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

    // The instruction in force (the low 32 bits of the instruction
    // register as latched by the last Update-IR or reset).
    uint32_t instruction() const { return m_instruction; }
    bool in_bypass() const;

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
    void run_test_idle(uint64_t clocks);
    void wait(uint64_t microseconds);

private:
    DataRegister* select_dr();
    void stick(uint8_t* tdo, size_t bits) const;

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
    // Test-Logic-Reset selects IDCODE (or BYPASS) whatever the opcode table.
    bool m_reset_selection = true;
    int m_stuck_tdo = -1;
};

} // namespace sim
