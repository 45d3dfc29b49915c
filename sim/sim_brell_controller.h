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

    DataRegister* data_register(uint32_t instruction) override;

private:
    class VirRegister;
    class RomRegister;

    uint32_t m_user1;
    uint32_t m_user0;
    std::vector<uint32_t> m_rom;
    uint32_t m_vir = 0;
    size_t m_nibble = 0;
    std::unique_ptr<VirRegister> m_vir_register;
    std::unique_ptr<RomRegister> m_rom_register;
    std::map<uint32_t, std::unique_ptr<CaptureRegister>> m_registers;
    CaptureRegister m_bypass{1};
};

} // namespace sim
