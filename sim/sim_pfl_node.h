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
//   28  block CRC: starts the CRC-16 (polynomial 0x1021, initial 0, no
//       reflection, no final XOR) of the 2048 flash bytes from the address
//       register on; the result is ready kCrcClocks clocks of Run-Test/Idle
//       later
//   30  the same, ready after kSlowCrcClocks clocks (the fast-cable form)
//   29  CRC result: a 16-bit register that captures the CRC when it is
//       ready, else 0
//
// On-chip compare: code 28 loaded twice in a row (no other code between)
// starts a compare group instead of a CRC. In the group each READ scan
// compares the bits 1.. shifted in with the word it captured; bit 0 set
// closes the block (its status bit is 1 when every word of it matched) and
// the next READ scans belong to the next block. Code 28 once the group has
// compared a word selects the 16-bit status word (bit k: block k matched)
// and ends the group. At most 16 blocks: further blocks are not recorded.
//
// Programming state machine (loaders of version 5 and of 7 and later):
//   31  arms the state machine; 1 then enters it (1 again: a new pass at
//       the address of code 11; each entry clears the status)
//   13  parameter word (12 bits to version 5, 13 to 7, 15 from 8): bits
//       0..7 writes per program operation, 8..9 extra writes (the unlock
//       bypass of word programming), 11 word programming
//   12  buffer command (16 bits below version 6, else 32): bits 0..7 the
//       command, 8.. the buffer's word count - 1
//   11  state-machine address (as ADDRESS)
//   3, 4  the two unlock cycles; 14 (after them) the unlock-bypass cycle
//   6, 7  the buffer command and word count at the address
//   5   FIFO: bus width + 1 bits; bit 0 set is a command for the next data
//       word (word programming) or marks a buffer's last word (the word the
//       buffer command's count makes the last, and no other)
//   8, 9  end of a buffer: 0xD0 (command set 1) or 0x29 at its first word
//   10  status (3 bits): 0 ERROR (the flash failed an operation of the
//       pass), 1 DONE (every operation made and the flash ready), 2 FULL
//   15  leaves the state machine; operations not yet on the bus are dropped
// Each program operation's bus cycles go to the flash when it is ready
// (virtual time); the FIFO holds kFifoWords data words of operations not
// yet on the bus, and an operation that does not fit is dropped with FULL.
// An operation whose cycle count is not the parameter word's count (plus
// the extra count for the unlock bypass) is refused with ERROR, and so is a
// buffer whose words are not the buffer command's count or whose last-word
// mark is missing from its last word or set on another. Codes other than
// 31 do nothing before the state machine is armed and entered.
// Flash commands (FLASH COMMAND) while operations wait or the flash is still
// busy with the last one join the queue.
// Leaving (15) puts a ready flash back to reading its array, and a failed
// operation's status is cleared, on every die of a dual-die chip.
// The three bus registers are plain shift registers of those lengths: a
// scan of another length gets what such a register gives (its captured
// bits first, then what was shifted in) and latches its last bits.
//
// INFO, written: bit 0 flash-access request (1 asks for the flash bus; 0
// withdraws the request, but a grant once given keeps the bus with the
// loader until the leave code), bit 1 reconfiguration request (with bit 0: the design goes,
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
        INSTR_CRC = 28,
        INSTR_CRC_RESULT = 29,
        INSTR_CRC_SLOW = 30,
        SM_ENTER = 1,
        SM_UNLOCK1 = 3,
        SM_UNLOCK2 = 4,
        SM_FIFO = 5,
        SM_BUFFER_CODE = 6,
        SM_BUFFER_COUNT = 7,
        SM_END_SET1 = 8,
        SM_END_SET2 = 9,
        SM_STATUS = 10,
        SM_ADDRESS = 11,
        SM_BUFFER_COMMAND = 12,
        SM_PARAM = 13,
        SM_BYPASS = 14,
        SM_LEAVE = 15,
        SM_FIRST = 31,
    };
    static constexpr unsigned kFifoWords = 128;
    static constexpr unsigned kCrcBytes = 2048;
    static constexpr uint64_t kCrcClocks = 4106;
    static constexpr uint64_t kSlowCrcClocks = 6154;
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
    void on_run_test_idle(uint64_t clocks) override;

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
    // Block CRCs started.
    unsigned crc_runs() const { return m_crc_runs; }
    // On-chip compare groups started and blocks closed in them.
    unsigned compare_groups() const { return m_cmp_groups; }
    unsigned compare_blocks() const { return m_cmp_blocks_total; }
    // State machine: entries (code 1 while armed), the parameter word and
    // buffer command last loaded, program operations made on the bus.
    unsigned sm_entries() const { return m_sm_entries; }
    uint32_t sm_param() const { return m_sm_param; }
    uint32_t sm_buffer_command() const { return m_sm_buffer_command; }
    unsigned sm_operations() const { return m_sm_operations; }
    bool in_state_machine() const { return m_sm_in; }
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
    // The CRC of the next kCrcBytes from the address on, which it leaves past
    // them.
    uint16_t block_crc();
    uint32_t bus_read();
    uint64_t now() const { return clock_us ? clock_us() : 0; }
    void latch_grant();
    class SmRegister;
    class FifoRegister;
    class StatusRegister;
    struct Operation {
        std::vector<std::pair<uint64_t, uint32_t>> cycles;
        unsigned data_words = 0;
        // Checked against the parameter word's count.
        bool checked = false;
        // A buffer word's last-word mark was not where the count puts it.
        bool marks_wrong = false;
    };
    void sm_code(uint32_t code);
    void fifo_word(uint64_t value);
    void sm_queue(Operation op);
    void sm_drain();
    unsigned sm_status();
    bool chips_ready();
    // The last operation's result is looked at once the flash is ready.
    void sm_check();
    unsigned param_bits() const { return m_version <= 5 ? 12 : m_version <= 7 ? 13 : 15; }
    void chip_write(uint64_t address, uint32_t data);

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
    // The bus was granted and is kept until the leave code.
    bool m_bus_granted = false;
    uint64_t m_request_at = 0;
    bool m_gone = false;
    unsigned m_leaves = 0;
    unsigned m_bus_writes = 0;
    std::vector<uint32_t> m_info_writes;
    std::unique_ptr<InfoRegister> m_info;
    std::unique_ptr<AddressRegister> m_address_register;
    std::unique_ptr<CommandRegister> m_command;
    std::unique_ptr<ReadRegister> m_read;
    std::unique_ptr<CaptureRegister> m_crc_register;
    uint16_t m_crc = 0;
    uint64_t m_crc_clocks_left = 0;
    bool m_crc_pending = false;
    unsigned m_crc_runs = 0;
    void compare_word(uint32_t sent, uint32_t captured, bool last);
    std::unique_ptr<CaptureRegister> m_cmp_status_register;
    bool m_cmp = false;
    bool m_cmp_status = false;
    bool m_cmp_block_ok = true;
    bool m_cmp_seen = false;
    unsigned m_cmp_block = 0;
    uint16_t m_cmp_bits = 0;
    unsigned m_cmp_groups = 0;
    unsigned m_cmp_blocks_total = 0;

    std::unique_ptr<SmRegister> m_param_register;
    std::unique_ptr<SmRegister> m_buffer_command_register;
    std::unique_ptr<AddressRegister> m_sm_address_register;
    std::unique_ptr<FifoRegister> m_fifo;
    std::unique_ptr<StatusRegister> m_status;
    bool m_sm_armed = false;
    bool m_sm_in = false;
    unsigned m_sm_entries = 0;
    uint32_t m_sm_param = 0;
    uint32_t m_sm_buffer_command = 0;
    uint64_t m_sm_address_in = 0;
    uint64_t m_sm_address = 0;
    uint64_t m_sm_buffer_start = 0;
    bool m_sm_have_command = false;
    uint32_t m_sm_command = 0;
    Operation m_building;
    std::vector<Operation> m_queue;
    bool m_sm_error = false;
    bool m_sm_check = false;
    bool m_sm_full = false;
    unsigned m_sm_operations = 0;
};

} // namespace sim
