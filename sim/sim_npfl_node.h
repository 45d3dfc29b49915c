// The NAND flash loader of a running design, as a node on the design's
// debug hub (manufacturer 110, node id 12, or 7 as older cores report it),
// with the NAND chip it drives (sim_nand_flash.h). The host drives the NAND
// cycle by cycle through it.
//
// Node instructions (4 bits; other codes reach a 1-bit bypass):
//   1  17-bit INFO capture: bits 0..13 `rba_units` (the reserved block area
//      start in 128-KB units), 14 large page, 15 16-bit bus, 16 access
//      granted (`grant_delay_us` after the first INFO capture on `clock_us`;
//      never with `never_grant`)
//   2  data: each scan (8 bits, or the bus width) is one NAND data cycle
//   3  read: each capture, of any length, is one NAND read cycle; the word
//      read is captured in the low bus-width bits
//   4  command: each scan is one NAND command cycle
//   5  address: each scan is one NAND address cycle
//   6  header: 8-bit captures. The first reads the main area of the page
//      being read through the NAND (the NAND's data output then stands at
//      the spare) and sums it up in four bytes: chunk k (words 32k..32k+31
//      of every 512-word unit of the page, k = 0..15) is reported in byte
//      k / 4, bit 7 - k % 4 when all its words are equal and all zeros or
//      all ones in every unit, with bit 3 - k % 4 set for all ones. Each
//      byte needs 133 Run-Test/Idle clocks before its capture (counted from
//      the instruction load or the last byte); a byte captured sooner reads
//      0xFF.
//   0  leave: the access ends (counted).
// Without a grant cycles reach nothing (reads are all ones).
// A page read the NAND marks as failing (NandFlash::fail_read) loses the
// host's packet that carried the command or address cycle starting it.
#pragma once

#include "sim_hub.h"
#include "sim_nand_flash.h"

#include <functional>
#include <memory>

namespace sim {

class NpflLoaderNode : public HubNode {
public:
    static constexpr uint16_t kManufacturerId = 110;
    static constexpr unsigned kIrWidth = 4;
    static constexpr unsigned kHeaderIdleClocks = 133;

    NpflLoaderNode(std::shared_ptr<NandFlash> nand, uint8_t node_id = 12, uint8_t version = 1);
    ~NpflLoaderNode() override;

    NodeInfo info() const override { return {kManufacturerId, m_node_id, m_version}; }
    unsigned ir_width() const override { return kIrWidth; }
    uint32_t ir_capture() override { return m_instruction; }
    void on_update_ir(uint32_t instruction) override;
    DataRegister* data_register(uint32_t instruction) override;
    void on_run_test_idle(uint64_t clocks) override { m_idle += clocks; }
    void attach(Tap& tap) override { m_tap = &tap; }

    NandFlash& nand() { return *m_nand; }
    std::function<uint64_t()> clock_us;
    uint32_t rba_units = 0;
    uint64_t grant_delay_us = 0;
    bool never_grant = false;

    bool granted() const;
    unsigned leaves() const { return m_leaves; }
    unsigned header_reads() const { return m_header_reads; }

private:
    class Reg;
    uint32_t info_word();
    uint8_t header_byte();

    void lose_packet_of_failed_read();

    std::shared_ptr<NandFlash> m_nand;
    Tap* m_tap = nullptr;
    uint8_t m_node_id, m_version;
    uint32_t m_instruction = 0;
    bool m_requested = false;
    uint64_t m_request_at = 0;
    uint64_t m_idle = 0;
    uint32_t m_header = 0;
    unsigned m_header_pos = 0;
    unsigned m_leaves = 0;
    unsigned m_header_reads = 0;
    std::unique_ptr<Reg> m_info, m_data, m_read, m_command, m_address, m_header_reg;
    CaptureRegister m_bypass{1};
};

} // namespace sim
