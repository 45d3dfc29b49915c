// The programming core of the TALVI speed-mode design: a debug-hub node
// (node id 24) that writes the TALVI flash from inside the running device,
// M memories of 2^D 32-bit words at a time.
//
// Node instructions and registers (bits least significant first):
//    10  none            starts an exchange: the unit queue, the completed
//                        count and the failure flags are cleared
//     4  32 bits read    bits 0-7 M, bits 8-15 D
//     5  4 bits written  operation: bit 0 erase, 1 blank check, 2 program,
//                        3 verify
//     3  3M + 20-D read  3 bits per memory (bit 2 failure), then the count of
//                        units completed in this exchange
//     1  23 bits written word address of the next unit
//     2  32 x 2^D bits   the unit's data (program or verify), else 1 bit;
//                        Update-DR queues the unit in memory (queued % M)
//     6  none            wait request
//
// What the core refuses (each refusal sets the failure flag of memory 0 and
// is counted in refusals()):
//   - an operation written less than 50 Run-Test/Idle clocks after 10, or
//     with no bit set;
//   - a unit while the ISP port holds the flash (ISP or real-time ISP
//     entered and not left: the host prepares the DSM in real-time ISP and
//     leaves it, and the core then writes the flash while the design keeps
//     running), a unit address that is not
//     a multiple of 2^D or outside the slots 1 to 5, a unit whose data scan
//     has the wrong length (other than 32 x 2^D bits under program or
//     verify, 1 bit otherwise, once the bits of the chain's other TAPs are
//     taken off), and a unit arriving while M units are in flight.
// Units complete in order, one per 32 x 2^D x `slow` Run-Test/Idle clocks.
// A completed unit is erased (erase), checked all ones (blank check),
// ANDed into the flash (program) and compared (verify); a blank or verify
// difference fails its memory.
#pragma once

#include "sim_fpga.h"
#include "sim_fpga_flash.h"
#include "sim_hub.h"

#include <deque>
#include <memory>

namespace sim {

// The seed of the speed-mode design's bitstream (example_bitstream).
constexpr unsigned TALVI_SPEED_SEED = 24;

// The speed-mode design's bitstream for a part of `config_bytes`
// configuration bytes: what its SramFpga expects and what the image file
// beside a POF holds (tools/pgm_make_rbf --speedmode).
std::vector<uint8_t> talvi_speed_bitstream(size_t config_bytes);

// Whether the speed-mode design runs on a TALVI device, for the gate of the
// debug hub that carries the core (DebugHub::set_presence). The design runs
// from a good SRAM configuration (the SramFpga on the same TAP expects the
// speed-mode stream, so its user mode is that design) until the device
// leaves it: a new configuration or an ISP entry, plain (5) or with the I/O
// clamp (6). Test-Logic-Reset and real-time ISP (25, left by 26) keep it
// running; the ISP exit that boots the flash's design (7) always follows a
// 5 or 6, so it ends nothing more. The model serves no register.
class TalviSpeedDesign : public DeviceModel {
public:
    TalviSpeedDesign(const DeviceDesc& desc, std::shared_ptr<const SramFpga> fpga);
    DataRegister* data_register(uint32_t) override { return nullptr; }
    void on_update_ir(uint32_t instruction) override;
    bool running() const;

private:
    std::shared_ptr<const SramFpga> m_fpga;
    uint32_t m_isp, m_isp_clamp;
    // The SramFpga's configurations started when an ISP entry ended the
    // design; a later configuration may start it again.
    unsigned m_left_at = ~0u;
};

class TalviCoreNode : public HubNode {
public:
    // `blocks`: the flash's slots (those of the TalviFlash); M memories of
    // 2^D words.
    TalviCoreNode(TalviFlash& flash, std::vector<TalviFlash::Block> blocks, unsigned memories, unsigned depth);
    ~TalviCoreNode() override;

    static constexpr uint8_t NODE_ID = 24;
    NodeInfo info() const override { return {110, NODE_ID, 1}; }
    unsigned ir_width() const override { return 4; }
    uint32_t ir_capture() override { return m_instruction; }
    void on_update_ir(uint32_t instruction) override;
    DataRegister* data_register(uint32_t instruction) override;
    void on_run_test_idle(uint64_t clocks) override;
    void attach(Tap& tap) override { m_tap = &tap; }

    unsigned completed() const { return m_completed; }
    unsigned refusals() const { return m_refusals; }
    unsigned exchanges() const { return m_exchanges; }
    unsigned wait_requests() const { return m_waits; }

    // Knob: the next `fail_exchanges` exchanges that program fail memory 0
    // once `fail_at_unit` units have been written (the flash keeps them).
    // Each unit from then on is half-programmed: the high half of every word
    // is ANDed in, the low half cleared, so that only an erase undoes it and
    // programming again without one leaves the words wrong.
    unsigned fail_exchanges = 0;
    unsigned fail_at_unit = 0;
    // Knob: a unit takes this many times its 32 x 2^D clocks.
    unsigned slow = 1;
    // Knob: the information register reports this depth exponent instead of
    // the real one (a core that answers wrongly).
    int reported_depth = -1;
    // Knob: the same for the memory count.
    int reported_memories = -1;

private:
    class Info;
    class Operation;
    class Status;
    class Address;
    class Data;
    struct Unit {
        uint32_t address;
        BitVector data;
    };

    void refuse();
    // `whole`: the data scan carried exactly the register's bits.
    void queue(const BitVector& data, bool whole);
    void complete(const Unit& unit);
    bool in_flash(uint32_t word_address) const;
    unsigned unit_words() const { return 1u << m_depth; }

    TalviFlash& m_flash;
    Tap* m_tap = nullptr; // the hub's TAP, for the length of a data scan
    std::vector<TalviFlash::Block> m_blocks;
    unsigned m_memories, m_depth;
    uint32_t m_instruction = 0;
    unsigned m_operation = 0;
    uint64_t m_clocks_since_start = 0;
    bool m_started = false;
    bool m_failing = false;
    uint64_t m_credit = 0;
    uint32_t m_next_address = 0;
    std::deque<Unit> m_queue;
    std::vector<bool> m_failed;
    unsigned m_queued = 0, m_completed = 0, m_written = 0;
    unsigned m_refusals = 0, m_exchanges = 0, m_waits = 0;
    std::unique_ptr<ShiftRegister> m_info, m_op, m_status, m_address, m_data_full, m_data_bit;
};

} // namespace sim
