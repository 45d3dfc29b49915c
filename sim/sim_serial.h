// The cable's serial ports beside JTAG: the passive-serial configuration port
// (DCLK/DATA0 into a daisy chain of FPGAs, nCONFIG, nSTATUS, CONF_DONE) and
// the active-serial port (a serial configuration flash wired to the cable).
//
// What a passive-serial device enforces: data is taken only after an nCONFIG
// pulse that it answered with nSTATUS high, and never more bits than its
// configuration holds; CONF_DONE rises only when exactly that many bits
// arrived without error. How it refuses: a failed reset takes no data at all
// (bits_wanted() is 0), a rejected stream keeps the bits before the error,
// pulls nSTATUS low (accept() returns fewer bits than offered) and takes
// nothing more until the next nCONFIG; CONF_DONE then stays low. The
// active-serial device's own rules are the flash's (sim_spi_flash.h).
#pragma once

#include "sim_bits.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// One device on the passive-serial port. The cable pulses nCONFIG (reset),
// then clocks the stream into the first device that is not yet done; a done
// device passes the rest on to the next.
class PassiveSerialDevice {
public:
    virtual ~PassiveSerialDevice() = default;
    // nCONFIG pulse. False: nSTATUS stays low (the device is not ready to
    // take data).
    virtual bool reset() = 0;
    // How many more bits the device takes before it is done.
    virtual size_t bits_wanted() const = 0;
    // Takes `count` (at most bits_wanted()) bits from data, starting at bit
    // `first`. Returns how many it accepted before it pulled nSTATUS low;
    // fewer than `count` means an error.
    virtual size_t accept(const uint8_t* data, size_t first, size_t count) = 0;
    // The device's CONF_DONE (open drain: the port sees the AND of all).
    virtual bool conf_done() const = 0;
};

// A passive-serial FPGA that takes a configuration stream of a set length.
// CONF_DONE goes high once exactly that many bits have arrived without error.
class PassiveSerialFpga : public PassiveSerialDevice {
public:
    PassiveSerialFpga(std::string name, size_t configuration_bits);

    bool reset() override;
    size_t bits_wanted() const override;
    size_t accept(const uint8_t* data, size_t first, size_t count) override;
    bool conf_done() const override;

    const std::string& name() const { return m_name; }
    // What the device received since the last reset.
    const BitVector& received() const { return m_received; }
    size_t configuration_bits() const { return m_length; }

    // Fault knobs.
    // nSTATUS stays low after nCONFIG: nothing can be sent.
    bool fail_reset = false;
    // The device rejects its data after this many of its own bits
    // (SIZE_MAX = never).
    size_t reject_after_bits = SIZE_MAX;
    // CONF_DONE never goes high although all data arrived.
    bool conf_done_stuck_low = false;

private:
    std::string m_name;
    size_t m_length;
    BitVector m_received;
    bool m_error = false;
};

// A device on the active-serial port (a serial configuration flash). Commands
// are byte streams as the cable sends them: `out_bits` bits from `out`, then
// `in_bits` bits read into `in` (each byte as the flash sends it).
class ActiveSerialDevice {
public:
    virtual ~ActiveSerialDevice() = default;
    virtual void command(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits) = 0;
};

} // namespace sim
