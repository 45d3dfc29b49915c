// The debug hub inside a configured FPGA and the nodes that plug into it.
//
// Protocol (what the hub API drives through the JTAG server):
//   - Two TAP instructions reach the hub: USER1 selects the virtual
//     instruction register (VIR), USER0 the selected node's data register.
//     Their opcodes are the device's "USER1" and "USER0" roles.
//   - The VIR is W = A + I bits: the node's instruction in bits 0..I-1 and the
//     node address in bits I..W-1. Address 0 is the hub itself; node k
//     (0-based) has address k + 1. Update-DR under USER1 latches the VIR and
//     hands the instruction to the addressed node. On Capture-DR under USER1
//     the VIR loads the addressed node's IR capture value (low I bits) and
//     the address.
//   - With address 0 selected, USER0 reads the hub's ROM, 32 bits per word,
//     word 0 first:
//       word 0:      bits 0-7 node count N, 8-15 A, 16-23 I, 24-31 0x5A
//       word 1 + k:  node k: bits 0-15 manufacturer id, 16-23 node id,
//                    24-31 node version
//     Test-Logic-Reset selects address 0, so a reader that does not know W
//     yet can write VIR = 0 by shifting 64 zero bits under USER1 and then
//     read the ROM.
//   - A = the bits needed for addresses 0..N (at least 1); I = the widest
//     node instruction register (at least 1).
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace sim {

struct NodeInfo {
    uint16_t manufacturer_id = 0;
    uint8_t node_id = 0;
    uint8_t version = 0;
};

// A node on a debug hub. Like a device model it owns the data registers of
// its instructions and hears the TAP's events; it never sees the hub API.
class HubNode {
public:
    virtual ~HubNode() = default;
    virtual NodeInfo info() const = 0;
    // Width of the node's instruction register in bits (1 to 32).
    virtual unsigned ir_width() const = 0;
    // What the VIR captures for this node (low ir_width() bits are used).
    virtual uint32_t ir_capture() { return 0; }
    // The node's instruction register now holds `instruction`.
    virtual void on_update_ir(uint32_t instruction) { (void)instruction; }
    // The data register USER0 reaches under `instruction`; null = a 1-bit
    // bypass.
    virtual DataRegister* data_register(uint32_t instruction) = 0;
    // TCK cycles in Run-Test/Idle and waits with TCK stopped, as the device
    // sees them (microseconds for waits).
    virtual void on_run_test_idle(uint64_t clocks) { (void)clocks; }
    virtual void on_wait(uint64_t microseconds) { (void)microseconds; }
    virtual void on_test_logic_reset() {}
};

// A node whose every instruction reaches its own plain register of a set
// width: enough for hub tests and for benches that only need nodes to be
// found and answer.
class ScratchNode : public HubNode {
public:
    ScratchNode(NodeInfo info, unsigned ir_width, unsigned dr_width);
    NodeInfo info() const override { return m_info; }
    unsigned ir_width() const override { return m_ir_width; }
    uint32_t ir_capture() override { return m_instruction; }
    void on_update_ir(uint32_t instruction) override { m_instruction = instruction; }
    DataRegister* data_register(uint32_t instruction) override;

    uint32_t instruction() const { return m_instruction; }
    // The register of an instruction (made on first use).
    CaptureRegister& reg(uint32_t instruction);

private:
    NodeInfo m_info;
    unsigned m_ir_width;
    unsigned m_dr_width;
    uint32_t m_instruction = 0;
    std::map<uint32_t, std::unique_ptr<CaptureRegister>> m_registers;
};

class DebugHub : public DeviceModel {
public:
    static constexpr uint32_t kRomMagic = 0x5A;

    DebugHub();
    ~DebugHub() override;
    void add_node(std::shared_ptr<HubNode> node);
    size_t node_count() const { return m_nodes.size(); }
    HubNode& node(size_t index) { return *m_nodes.at(index); }
    unsigned address_bits() const;
    unsigned instruction_bits() const;
    // The address the VIR selects now (0 = the hub's ROM).
    unsigned selected_address() const { return m_address; }

    void attach(Tap& tap) override;
    DataRegister* data_register(uint32_t instruction) override;
    void on_run_test_idle(uint64_t clocks) override;
    void on_wait(uint64_t microseconds) override;
    void on_test_logic_reset() override;

private:
    class VirRegister;
    class RomRegister;
    void latch_vir(uint64_t vir);
    uint64_t vir_capture();
    BitVector rom() const;

    std::vector<std::shared_ptr<HubNode>> m_nodes;
    // Each node's instruction as its last VIR update gave it.
    std::vector<uint32_t> m_node_instructions;
    uint32_t m_user0 = 0;
    uint32_t m_user1 = 0;
    unsigned m_address = 0;
    std::unique_ptr<VirRegister> m_vir;
    std::unique_ptr<RomRegister> m_rom;
    CaptureRegister m_bypass{1};
    unsigned m_vir_width = 0;
};

} // namespace sim
