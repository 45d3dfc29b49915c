// A serial flash in the programming adapter's socket. The board routes the
// socket's serial pins to the cable's active-serial port, so the engine
// reaches the flash through that port as it would a flash on the cable.
//
// Refused: the flash hears nothing and the port's input floats high (all
// ones) unless the flash has power (the adapter's switch on, DAC 3 within
// the part's supply range, seated the right way round) and the adapter
// drives its chip select ("NCS", channel NCS_CHANNEL) as an output, as the
// socket's preparation leaves it. The port's command log keeps only the
// commands the flash heard.
#pragma once

#include "sim_adapter.h"
#include "sim_serial.h"
#include "sim_spi_flash.h"

#include <memory>

namespace sim {

class Cable;

class SocketSerialFlash : public SocketDevice, public ActiveSerialDevice {
    // The adapter's device commands stay out of reach here: the flash has no
    // firmware, and `command` below is the serial port's.
    using SocketDevice::command;

public:
    static constexpr unsigned NCS_CHANNEL = 7;

    SocketSerialFlash(std::shared_ptr<SpiFlash> flash, uint32_t min_supply_mv, uint32_t max_supply_mv);
    // Puts the flash in the adapter's socket (the adapter goes on the cable
    // first) and its serial pins on the cable's port, on the cable's clock.
    static std::shared_ptr<SocketSerialFlash> plug(Cable& cable, ProgrammingAdapter& adapter,
                                                   std::shared_ptr<SpiFlash> flash,
                                                   SocketContents contents = SocketContents::Seated,
                                                   uint32_t min_supply_mv = 3000, uint32_t max_supply_mv = 3600);

    uint32_t min_supply_mv() const override { return m_min_mv; }
    uint32_t max_supply_mv() const override { return m_max_mv; }
    // Its eight pins on channels 16-23.
    std::vector<unsigned> pin_channels() const override;
    void command(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits) override;

    SpiFlash& flash() { return m_port.flash(); }
    ActiveSerialFlash& port() { return m_port; }
    // Commands that reached the socket while the flash could not hear them.
    uint64_t unheard() const { return m_unheard; }

private:
    bool hears() const;

    ActiveSerialFlash m_port;
    uint32_t m_min_mv, m_max_mv;
    uint64_t m_unheard = 0;
};

} // namespace sim
