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
//   - With address 0 selected, USER0 reaches the hub's ROM through a 4-bit
//     register: each Capture-DR loads the next nibble of the ROM, low nibble
//     of a word first, and every VIR update starts the ROM again at its first
//     nibble. So a reader takes a word as eight 4-bit scans. The words, in
//     order:
//       hub word:    bits 0-7 I, 8-18 manufacturer 110, 19-26 node count N
//       node word k: node k: bits 8-18 manufacturer id, 19-26 node id,
//                    27-31 node version (bits 0-7 are 0)
//     A device that reads a hub word without manufacturer 110 has no hub.
//     Test-Logic-Reset selects address 0, so a reader that does not know W
//     yet can write VIR = 0 by shifting 64 zero bits under USER1 and then
//     read the ROM.
//   - A = the bits needed for addresses 0..N (at least 1), which is also the
//     number of significant bits of N; I = the widest node instruction
//     register (at least 1).
//
// A hub inside a design that comes and goes (set_presence) refuses
// everything while its design is not there: USER1 and USER0 reach BYPASS, as
// on a device without a hub (so a reader takes a hub word of 0, without
// manufacturer 110), the nodes hear no idle clocks, waits or resets, and the
// hub forgets its VIR selection and ROM position (a design that comes back
// starts at address 0).
//
// Fault knob: failing node accesses (fail_node_access). A node access is
// what the hub sees of a node on the wire: an instruction load (a VIR update
// addressed to the node; the hub API also reloads a node's instruction this
// way when the VIR moved since) or one data scan under USER0 while the node
// is selected. A knob names the node by its index (0-based, in the order
// add_node added it) and either counts every access of the node or, with an
// instruction code, only the loads of that code. Counting from 1, the
// accesses it counts from the nth on fail, `times` of them in a row (0 =
// every one from then on). A failing access does not reach the node: a load
// leaves the node's instruction as it was, a data scan shifts past the
// node's register (which is neither captured nor updated; the scan reads
// zeros). The host packet that carries it is lost (Cable::lose_packet): the
// JTAG server's flush of that packet fails with "not responding", which the
// hub API gives its caller as a JTAG-server error (13) from sld_node_flush.
// The packet's other scans still reach the device, so after a failed flush
// a host knows nothing of the node's state.
#pragma once

#include "sim_device.h"
#include "sim_register.h"

#include <cstdint>
#include <functional>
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
    // Width of the node's instruction register in bits (1 to 32), fixed for
    // the node's life (the hub reads it once, when the node is added).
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
    // The TAP the node's hub sits behind (called when the hub is attached, or
    // when the node is added to an attached hub).
    virtual void attach(Tap& tap) { (void)tap; }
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

// One fault knob of the hub (see the header comment).
struct NodeAccessFault {
    size_t node = 0;     // node index, 0-based
    int64_t code = -1;   // -1: every access of the node counts; else only
                         // loads of this instruction code
    unsigned nth = 1;    // the first counted access that fails (1-based)
    unsigned times = 1;  // accesses failing from there on (0 = all of them)
};

class DebugHub : public DeviceModel {
public:
    static constexpr uint32_t kHubManufacturer = 110;

    DebugHub();
    ~DebugHub() override;
    void add_node(std::shared_ptr<HubNode> node);
    size_t node_count() const { return m_nodes.size(); }
    HubNode& node(size_t index) { return *m_nodes.at(index); }
    unsigned address_bits() const { return m_address_bits; }
    unsigned instruction_bits() const { return m_instruction_bits; }
    // The address the VIR selects now (0 = the hub's ROM).
    unsigned selected_address() const { return m_address; }
    // The hub exists only while `present` returns true (asked at every
    // access); without one it always exists.
    void set_presence(std::function<bool()> present) { m_present = std::move(present); }
    // Whether the hub exists now; an absent hub forgets its selection.
    bool present();
    // Adds a fault knob; knobs count on their own, each from its addition.
    void fail_node_access(const NodeAccessFault& fault) { m_faults.push_back({fault, 0}); }
    // The knobs as they were added.
    std::vector<NodeAccessFault> node_access_faults() const;
    // Accesses that failed so far, all knobs.
    unsigned failed_node_accesses() const { return m_failed_accesses; }

    void attach(Tap& tap) override;
    DataRegister* data_register(uint32_t instruction) override;
    void on_run_test_idle(uint64_t clocks) override;
    void on_wait(uint64_t microseconds) override;
    void on_test_logic_reset() override;

private:
    class VirRegister;
    class RomRegister;
    class NodeGate;
    // Counts an access of node `index` (an instruction load of `code`, or a
    // data scan with `code` -1) on every knob; true when one fails it, and
    // then the host packet is lost.
    bool access_fails(size_t index, int64_t code);
    void latch_vir(uint64_t vir);
    uint64_t vir_capture();
    // ROM word `index` (0 the hub word, 1 + k node k; 0 past the end).
    uint32_t rom_word(size_t index) const;
    uint32_t next_rom_nibble();

    std::function<bool()> m_present;
    std::vector<std::shared_ptr<HubNode>> m_nodes;
    // Each node's instruction as its last VIR update gave it.
    std::vector<uint32_t> m_node_instructions;
    // The VIR's fields (see the header comment), kept as nodes are added.
    unsigned m_address_bits = 1;
    unsigned m_instruction_bits = 1;
    uint32_t m_user0 = 0;
    uint32_t m_user1 = 0;
    unsigned m_address = 0;
    std::unique_ptr<VirRegister> m_vir;
    std::unique_ptr<RomRegister> m_rom;
    CaptureRegister m_bypass{1};
    unsigned m_vir_width = 0;
    size_t m_rom_nibble = 0; // the next nibble the ROM register captures
    struct Knob {
        NodeAccessFault fault;
        unsigned counted = 0;
    };
    std::vector<Knob> m_faults;
    unsigned m_failed_accesses = 0;
    // Stands between USER0 and a node's register while a knob counts the
    // node's data scans.
    std::unique_ptr<NodeGate> m_gate;
};

} // namespace sim
