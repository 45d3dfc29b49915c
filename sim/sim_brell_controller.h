// The BRELL controller's user-instruction port: the way to the flash
// configuration device that sits behind the controller.
//
// Protocol:
//   - USER1 reaches the controller's virtual instruction register (VIR) of
//     `vir_bits` bits; Update-DR latches it. A longer scan leaves its last
//     `vir_bits` bits in the register.
//   - USER0 with VIR 0 reads the controller's identification ROM four bits
//     at a time: each Capture-DR of the 4-bit register loads the next nibble,
//     word 0 first and in each word bits 0-3 first. Writing the VIR starts
//     the ROM over; past its end the register captures 0.
//   - USER0 with another VIR value reaches the register a bench added for
//     that value (add_register), or a one-bit bypass.
//   - A device placed behind the controller (place_behind) takes every VIR
//     value with the select bit set as its instruction: latching such a
//     value is its Update-IR of the low bits, and USER0 then reaches that
//     instruction's register of the device. The device sees the TAP's idle
//     clocks, waits and Test-Logic-Reset as if it were a TAP of its own.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace sim {

class BrellController : public DeviceModel {
public:
    BrellController(uint32_t user1, uint32_t user0, unsigned vir_bits, std::vector<uint32_t> rom);
    ~BrellController() override;

    // The register USER0 reaches while the VIR holds `vir`: `length` bits
    // that load `capture` on Capture-DR.
    CaptureRegister& add_register(uint32_t vir, size_t length, uint64_t capture);
    uint32_t vir() const { return m_vir; }
    // Every value latched into the VIR, in order.
    const std::vector<uint32_t>& vir_log() const { return m_vir_log; }
    void clear_vir_log() { m_vir_log.clear(); }
    // The device behind the controller, reached through VIR values with
    // `select_bit` set.
    void place_behind(std::shared_ptr<DeviceModel> device, uint32_t select_bit);

    void attach(Tap& tap) override;
    void on_idle_clocks(uint64_t clocks, bool leaving) override;
    void on_wait(uint64_t microseconds) override;
    void on_test_logic_reset() override;

    DataRegister* data_register(uint32_t instruction) override;

private:
    class VirRegister;
    class RomRegister;

    uint32_t m_user1;
    uint32_t m_user0;
    std::vector<uint32_t> m_rom;
    uint32_t m_vir = 0;
    std::vector<uint32_t> m_vir_log;
    size_t m_nibble = 0;
    std::unique_ptr<VirRegister> m_vir_register;
    std::unique_ptr<RomRegister> m_rom_register;
    std::map<uint32_t, std::unique_ptr<CaptureRegister>> m_registers;
    CaptureRegister m_bypass{1};
    std::shared_ptr<DeviceModel> m_behind;
    uint32_t m_select_bit = 0;
};

} // namespace sim
