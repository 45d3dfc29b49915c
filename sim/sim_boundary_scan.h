// A device's boundary-scan register: one cell per pin (and per control
// cell), reached by SAMPLE/PRELOAD and EXTEST. Capture-DR loads the pins'
// states; Update-DR latches what was shifted in as the preload. Revisions
// of one device can differ in their cell count, which is how a host tells
// them apart when they share an IDCODE.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <vector>

namespace sim {

class BoundaryScan : public DeviceModel {
public:
    // `opcodes`: the instructions that select the register (SAMPLE, EXTEST).
    BoundaryScan(std::vector<uint32_t> opcodes, size_t cells);

    size_t cells() const { return m_register.length(); }
    // The pins' states the next captures load (bit i: cell i, next to TDO
    // first); zeros until set.
    void set_pins(const BitVector& states) { m_register.set_capture_value(states); }
    // What the last Update-DR latched.
    const BitVector& preload() const { return m_register.updated(); }
    // Every Update-DR with the cable time it came at (µs), in order.
    struct Update {
        uint64_t us;
        BitVector bits;
    };
    const std::vector<Update>& updates() const { return m_updates; }

    DataRegister* data_register(uint32_t instruction) override;

private:
    class Register : public CaptureRegister {
    public:
        Register(BoundaryScan& owner, size_t length) : CaptureRegister(length), m_owner(owner) {}
        void update() override;

    private:
        BoundaryScan& m_owner;
    };

    std::vector<uint32_t> m_opcodes;
    Register m_register;
    std::vector<Update> m_updates;
};

} // namespace sim
