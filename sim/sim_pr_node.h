// The partial-reconfiguration (PR) controller of a running design, as a node
// on the design's debug hub (manufacturer 110, node type 113, 'q').
//
// Protocol. The node's instruction register is 4 bits wide:
//    1  back to JTAG idle (acknowledges a finished PR: PR_DONE goes low)
//    2  double-PR-cycle handling on (until the next reset)
//    3  PR request: the region is frozen, and after kReadyClocks clocks of
//       Run-Test/Idle the controller is ready for data
//    4  reset: after kResetClocks clocks the controller is idle again with
//       its error and done bits cleared
//    5  data: every Update-DR of the 16-bit data register hands one
//       bitstream word to the controller
//    6  end of the data phase: a finished PR unfreezes the region; an
//       unfinished one leaves it frozen (idle but FREEZE set)
//    7  status: the data register is the status word, 15 bits for version 1
//       of the controller and 17 bits for later versions
//    8  JTAG takes the controller (first instruction of a PR operation)
//    9  JTAG releases the controller
// Other instructions reach a 1-bit bypass.
//
// Status word (bit: name): 0 CRC_ERROR, 1 PR_ERROR, 2 PR_DONE, 3 PR_READY,
// 4 FREEZE, 5 READY_FOR_PR_DATA, 6 JTAG_STATE_IDLE, 7-9 the JTAG state
// machine's state (0 idle, 1 request, 2 data, 3 done, 4 reset),
// 10 CRC_ERROR_REG, 11 PR_ERROR_REG, 12 PR_DONE_REG, 13 INFO_INTERNAL_HOST,
// 14 INFO_BITSTREAM_INCOMPATIBLE_REG, and in the 17-bit form only
// 15 INFO_ENHANCED_DECOMPRESSION_IS_ENABLED, 16 INFO_FIFO_IS_EMPTY. The *_REG
// bits stay set until a reset.
//
// The controller learns the length of its bitstream as the real IP does from
// the bitstream itself: set bitstream_words. PR_DONE (and PR_DONE_REG) rise
// kDoneClocks clocks of Run-Test/Idle after that many words arrived; without
// a length the PR never finishes. A word that arrives outside the data phase
// is a protocol error (PR_ERROR). The decompression FIFO empties
// kFifoDrainClocks clocks of Run-Test/Idle after the last word.
//
// In double-PR-cycle handling with first_pr_done_word set, the controller
// needs at least kBackToBackClocks clocks of Run-Test/Idle after that word
// before the next one (the back-to-back PR request); a word sooner is a
// PR_ERROR.
#pragma once

#include "sim_hub.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

class PrControllerNode : public HubNode {
public:
    static constexpr uint16_t kManufacturerId = 110;
    static constexpr uint8_t kNodeId = 113;
    static constexpr unsigned kIrWidth = 4;
    static constexpr uint64_t kReadyClocks = 2000;
    static constexpr uint64_t kResetClocks = 1000;
    static constexpr uint64_t kDoneClocks = 500;
    static constexpr uint64_t kFifoDrainClocks = 500;
    static constexpr uint64_t kBackToBackClocks = 5000;
    static constexpr size_t kNone = SIZE_MAX;

    enum Instruction : uint32_t {
        INSTR_IDLE = 1,
        INSTR_DOUBLE_PR = 2,
        INSTR_REQUEST = 3,
        INSTR_RESET = 4,
        INSTR_DATA = 5,
        INSTR_END_DATA = 6,
        INSTR_STATUS = 7,
        INSTR_TAKE = 8,
        INSTR_RELEASE = 9,
    };

    enum StatusBit : unsigned {
        CRC_ERROR = 0,
        PR_ERROR = 1,
        PR_DONE = 2,
        PR_READY = 3,
        FREEZE = 4,
        READY_FOR_PR_DATA = 5,
        JTAG_STATE_IDLE = 6,
        JTAG_STATE_BIT0 = 7,
        CRC_ERROR_REG = 10,
        PR_ERROR_REG = 11,
        PR_DONE_REG = 12,
        INFO_INTERNAL_HOST = 13,
        INFO_BITSTREAM_INCOMPATIBLE_REG = 14,
        INFO_ENHANCED_DECOMPRESSION_IS_ENABLED = 15,
        INFO_FIFO_IS_EMPTY = 16,
    };

    enum class State { Idle, Request, Data, Done, Reset };

    // What the controller saw, in order. `words` is the number of data words
    // received before the event. Idle runs are the Run-Test/Idle clocks
    // between two other events; single clocks that the TAP spends in
    // Run-Test/Idle between scans start no run of their own.
    struct Event {
        enum Kind { Instruction, StatusRead, Idle } kind;
        uint64_t value; // the instruction, the status word read, or the clocks
        size_t words;
    };

    // `version` 1 has the 15-bit status word.
    explicit PrControllerNode(uint8_t version = 2);
    ~PrControllerNode() override;

    NodeInfo info() const override { return {kManufacturerId, kNodeId, m_version}; }
    unsigned ir_width() const override { return kIrWidth; }
    uint32_t ir_capture() override { return m_instruction; }
    void on_update_ir(uint32_t instruction) override;
    DataRegister* data_register(uint32_t instruction) override;
    void on_run_test_idle(uint64_t clocks) override;

    // Set-up of the design and of the bitstream it expects.
    size_t bitstream_words = 0;
    bool internal_host = false;
    bool enhanced_decompression = false;
    size_t first_pr_done_word = kNone;
    // The region was left frozen by an earlier PR that did not finish.
    bool frozen = false;

    // Fault knobs.
    // The controller never gets ready after a PR request.
    bool never_ready = false;
    // A reset never unfreezes the region.
    bool never_idle = false;
    // The decompression FIFO never empties.
    bool fifo_stuck = false;
    // An error bit (CRC_ERROR, PR_ERROR or INFO_BITSTREAM_INCOMPATIBLE_REG)
    // rises when word `at_word` (0-based) arrives.
    void inject_error(StatusBit bit, size_t at_word);

    // What the controller holds.
    uint32_t status() const;
    unsigned status_width() const { return m_version == 1 ? 15 : 17; }
    State state() const { return m_state; }
    bool double_pr() const { return m_double_pr; }
    const std::vector<uint16_t>& words() const { return m_words; }
    const std::vector<Event>& events() const { return m_events; }
    // The instructions loaded, in order.
    std::vector<uint32_t> instructions() const;
    // The Idle runs of at least `min_clocks` clocks: (words received before
    // the run, clocks).
    std::vector<std::pair<size_t, uint64_t>> idle_runs(uint64_t min_clocks) const;
    // The number of words received before each status read while the data
    // phase was on.
    std::vector<size_t> status_reads_in_data_phase() const;

private:
    class StatusRegister;
    class WordRegister;
    void take_word(uint16_t word);
    void record(Event::Kind kind, uint64_t value);
    void set_flag(unsigned bit, bool on);
    bool flag(unsigned bit) const { return (m_flags >> bit) & 1; }

    uint8_t m_version;
    uint32_t m_instruction = 0;
    State m_state = State::Idle;
    bool m_double_pr = false;
    // The sticky and live bits that are not derived from the state.
    uint32_t m_flags = 0;
    uint64_t m_countdown = 0; // clocks left until the state's next step
    bool m_done_pending = false;
    uint64_t m_fifo_idle_clocks = 0;
    bool m_fifo_empty = true;
    uint64_t m_clocks_since_word = 0;
    size_t m_pr_words = 0; // words of the current PR request
    struct InjectedError {
        StatusBit bit;
        size_t at_word;
    };
    std::vector<InjectedError> m_errors;
    std::vector<uint16_t> m_words;
    std::vector<Event> m_events;
    bool m_idle_run_open = false;
    std::unique_ptr<StatusRegister> m_status;
    std::unique_ptr<WordRegister> m_data;
};

} // namespace sim
