// Data registers: what a TAP connects between TDI and TDO while it is in
// Shift-DR (and its instruction register in Shift-IR).
//
// A device model plugs a DataRegister in per instruction. The contract:
//   - capture() is called on the Capture-DR clock, update() on entering
//     Update-DR; shift() moves bits while the TAP is in Shift-DR.
//   - shift(tdi, tdo, n) clocks n bits: tdi bit i enters on clock i and
//     tdo bit i is the bit that left towards TDO on clock i. One call of n
//     bits must give exactly what n calls of one bit give, because the same
//     scan may arrive bit by bit (raw TMS/TDI sequences) or whole.
//   - tdo may be null when nobody looks at the bits that leave.
// length() is the number of bits between TDI and TDO; a stream sink (for
// example a configuration engine that swallows a bitstream) may answer any
// fixed length and handle shift() itself.
#pragma once

#include "sim_bits.h"

#include <cstddef>
#include <cstdint>

namespace sim {

class DataRegister {
public:
    virtual ~DataRegister() = default;
    virtual size_t length() const = 0;
    virtual void capture() {}
    virtual void shift(const uint8_t* tdi, uint8_t* tdo, size_t bits) = 0;
    virtual void update() {}
};

// A plain shift register of fixed length. It shifts in constant time per
// word: its bits sit in a ring, so a scan of n bits moves n bits whatever the
// register's length. Bit 0 of value() is the bit next to TDO.
class ShiftRegister : public DataRegister {
public:
    explicit ShiftRegister(size_t length);

    size_t length() const override { return m_length; }
    void shift(const uint8_t* tdi, uint8_t* tdo, size_t bits) override;

    // The register's bits in order, bit 0 next to TDO.
    BitVector value() const;
    // The same into `out`, which holds length() bits.
    void copy_value(uint8_t* out) const;
    // Loads the register (a parallel load, as on Capture-DR).
    void load(const BitVector& bits);
    void load_u64(uint64_t bits);
    uint64_t value_u64() const;

private:
    size_t m_length;
    size_t m_head = 0; // ring position of bit 0
    BitVector m_ring;
};

// A shift register that reloads a fixed value on capture and keeps the value
// it held at each update: IDCODE, USERCODE, and the scratch registers of
// benches and tests.
class CaptureRegister : public ShiftRegister {
public:
    // `capture_value` is loaded on every Capture-DR (zeros when empty).
    CaptureRegister(size_t length, BitVector capture_value = {});
    void capture() override;
    void update() override;

    void set_capture_value(const BitVector& bits) { m_capture = bits; }
    const BitVector& capture_value() const { return m_capture; }
    // The bits latched at the last Update-DR (zeros before the first).
    const BitVector& updated() const { return m_updated; }
    unsigned update_count() const { return m_updates; }

private:
    BitVector m_capture;
    BitVector m_updated;
    unsigned m_updates = 0;
};

} // namespace sim
