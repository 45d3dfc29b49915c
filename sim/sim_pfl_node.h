// The parallel flash loader of a running design, as a node on the design's
// debug hub (manufacturer 110, node type 5), with the parallel NOR flash
// chips it drives (sim_cfi_flash.h).
//
// The loader is meant to be the only node of its hub: its instruction
// register is 5 bits wide, so the hub's VIR is 6 bits with bit 5 the node's
// address, and a 6-bit USER1 scan of code | 0x20 reaches it without the hub
// API.
//
// Instructions (other codes reach a 1-bit bypass):
//    0  leave: the flash access is released and the loader counts a leave
//   17  INFO (info_bits() long; 23 bits below version 6, else 32)
//   18  READ: bus width + 1 bits; each Capture-DR reads the word at the
//       address register into bits 1.. (bit 0 reads 0), then the address
//       advances by one
//   20  ADDRESS: address_bits() bits, the bus-word address (bytes for an
//       8-bit bus, 16-bit words for 16, 32-bit words for the 32-bit buses)
//   24  FLASH COMMAND: bus width + 1 bits; every Update-DR is one bus write
//       of bits 1.. at the address register; with bit 0 clear the address
//       advances afterwards
// The three bus registers are plain shift registers of those lengths: a
// scan of another length gets what such a register gives (its captured
// bits first, then what was shifted in) and latches its last bits.
//
// INFO, written: bit 0 flash-access request (1 asks and keeps, 0
// releases), bit 1 reconfiguration request (with bit 0: the design goes,
// the hub and this node with it: every later scan reaches bypass), bits
// 27..31 the active flash index (32-bit register only; an index without a
// flash selects none: reads 0xFF.., writes go nowhere).
// INFO, read: bit 2 the grant (for version 0 a grant reads 0), bits 3..5 and
// 22 the word-address width - 19 (low three bits, bit 3), bits 6..21 the
// option-bits base in 8-KB units, bits 23..26 the flash count (version 6
// and later), bit 31 the CRC flag.
// The grant comes grant_delay_us after the request on `clock_us` (at once
// without a clock); never with `never_grant`. Bus access without a grant
// goes nowhere (writes lost, reads 0).
//
// Buses (each flash index has its own chips, the same arrangement):
//   BUS_8        one chip, 8-bit data (X8 or X8_ONLY)
//   BUS_16       one X16 chip
//   BUS_32       one X32 chip
//   BUS_2X16     two X16 chips side by side: bits 0..15 and 16..31
//   BUS_16_ON_32 one X16 chip on bits 0..15 of a 32-bit bus; bits 16..31
//                read back `float_high` (pull-ups: 0xFFFF)
//
// The device's reconfiguration instruction (the part's instruction role 28)
// is seen on the TAP (its recorder), not by this node.
#pragma once

#include "sim_cfi_flash.h"
#include "sim_hub.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

class PflLoaderNode : public HubNode {
public:
    static constexpr uint16_t kManufacturerId = 110;
    static constexpr uint8_t kNodeId = 5;
    static constexpr unsigned kIrWidth = 5;

    enum Instruction : uint32_t {
        INSTR_LEAVE = 0,
        INSTR_INFO = 17,
        INSTR_READ = 18,
        INSTR_ADDRESS = 20,
        INSTR_FLASH_COMMAND = 24,
    };
    enum Bus { BUS_8, BUS_16, BUS_32, BUS_2X16, BUS_16_ON_32 };

    // `address_width` is the 16-bit word-address width the loader reports
    // (19 to 34).
    PflLoaderNode(uint8_t version, Bus bus, unsigned address_width);
    ~PflLoaderNode() override;

    NodeInfo info() const override { return {kManufacturerId, kNodeId, m_version}; }
    unsigned ir_width() const override { return kIrWidth; }
    uint32_t ir_capture() override { return m_instruction; }
    void on_update_ir(uint32_t instruction) override;
    DataRegister* data_register(uint32_t instruction) override;

    // Adds the chips of the next flash index: one, or two for BUS_2X16
    // (`high` the chip on bits 16..31).
    void add_flash(std::shared_ptr<CfiFlash> chip, std::shared_ptr<CfiFlash> high = nullptr);
    CfiFlash& flash(unsigned index, bool high = false);
    unsigned flash_count() const { return unsigned(m_flashes.size()); }

    unsigned info_bits() const { return m_version >= 6 ? 32 : 23; }
    unsigned bus_bits() const { return m_bus == BUS_8 ? 8 : m_bus == BUS_16 ? 16 : 32; }
    unsigned address_bits() const;

    // Set-up and knobs.
    std::function<uint64_t()> clock_us;
    uint64_t grant_delay_us = 0;
    bool never_grant = false;
    uint32_t option_base = 0;   // bytes, a multiple of 8 KB
    bool crc_flag = false;
    uint32_t float_high = 0xFFFF;
    // Reported flash count when not the number added (version 6 and later).
    int reported_flash_count = -1;

    // What the loader saw and holds.
    bool requested() const { return m_request; }
    bool granted() const;
    bool gone() const { return m_gone; }
    unsigned leaves() const { return m_leaves; }
    unsigned active_flash() const { return m_active_flash; }
    uint64_t address() const { return m_address; }
    // Bus writes (FLASH COMMAND updates), all flashes.
    unsigned bus_writes() const { return m_bus_writes; }
    // INFO words written, in order.
    const std::vector<uint32_t>& info_writes() const { return m_info_writes; }

private:
    class InfoRegister;
    class AddressRegister;
    class CommandRegister;
    class ReadRegister;
    uint32_t info_word() const;
    void info_written(uint32_t word);
    void bus_write(uint32_t data);
    uint32_t bus_read();
    uint64_t now() const { return clock_us ? clock_us() : 0; }

    uint8_t m_version;
    Bus m_bus;
    unsigned m_address_width;
    uint32_t m_instruction = 0;
    struct Chips {
        std::shared_ptr<CfiFlash> low;
        std::shared_ptr<CfiFlash> high;
    };
    std::vector<Chips> m_flashes;
    unsigned m_active_flash = 0;
    uint64_t m_address = 0;
    bool m_request = false;
    uint64_t m_request_at = 0;
    bool m_gone = false;
    unsigned m_leaves = 0;
    unsigned m_bus_writes = 0;
    std::vector<uint32_t> m_info_writes;
    std::unique_ptr<InfoRegister> m_info;
    std::unique_ptr<AddressRegister> m_address_register;
    std::unique_ptr<CommandRegister> m_command;
    std::unique_ptr<ReadRegister> m_read;
};

} // namespace sim
