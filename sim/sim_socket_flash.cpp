/*
 * Puts a serial flash in the adapter's socket and makes its answers depend on that socket's state.
 * plug() registers one device object with both the adapter and the cable, and each command then
 * checks the adapter afresh before it passes to the port or is counted as unheard.
 */
#include "sim_socket_flash.h"

#include "sim_cable.h"

#include <cstring>

namespace sim {

SocketSerialFlash::SocketSerialFlash(std::shared_ptr<SpiFlash> flash, uint32_t min_supply_mv, uint32_t max_supply_mv)
    : m_port(std::move(flash)), m_min_mv(min_supply_mv), m_max_mv(max_supply_mv)
{
}

std::shared_ptr<SocketSerialFlash> SocketSerialFlash::plug(Cable& cable, ProgrammingAdapter& adapter,
                                                           std::shared_ptr<SpiFlash> flash, SocketContents contents,
                                                           uint32_t min_supply_mv, uint32_t max_supply_mv)
{
    Cable* c = &cable;
    flash->set_clock([c] { return c->now_us(); });
    auto device = std::make_shared<SocketSerialFlash>(std::move(flash), min_supply_mv, max_supply_mv);
    adapter.insert(device, contents);
    cable.set_active_serial_device(device);
    return device;
}

std::vector<unsigned> SocketSerialFlash::pin_channels() const
{
    std::vector<unsigned> pins;
    for (unsigned c = 16; c < 24; ++c)
        pins.push_back(c);
    return pins;
}

bool SocketSerialFlash::hears() const
{
    // The order matters: without an adapter the first test ends the expression before the null
    // pointer is used.
    return adapter() && adapter()->socket_powered() && adapter()->pin_dir(NCS_CHANNEL) == 1;
}

void SocketSerialFlash::command(const uint8_t* out, size_t out_bits, uint8_t* in, size_t in_bits)
{
    if (!hears()) {
        ++m_unheard;
        // Rounds up to whole bytes, so a 12-bit read fills 2 bytes.
        if (in && in_bits)
            std::memset(in, 0xFF, (in_bits + 7) / 8);
        return;
    }
    m_port.command(out, out_bits, in, in_bits);
}

} // namespace sim
