// Partial reconfiguration: streams a PR bitstream into the PR controller IP
// of a running design, reached as a node of the design's debug hub. Its
// devices are found by their PR files, not by family.
//
// Per PR device the driver builds one object and runs init (hub opened,
// controller node found, opened and locked), program (the data phase) and
// end (controller released, node and hub closed).
#pragma once

#include "hub_api.h"
#include "pgme_jtag_algorithm.h"

#include <vector>

// The controller's instructions, loaded into the node's instruction register.
enum PGME_PR_IP_INSTRUCTION : unsigned {
    PR_IP_INSTR_IDLE = 1,         // before a reset of an idle controller; begins the request
    PR_IP_INSTR_DOUBLE_PR = 2,    // double-PR-cycle handling
    PR_IP_INSTR_REQUEST = 3,      // PR request; then wait for readiness
    PR_IP_INSTR_RESET = 4,
    PR_IP_INSTR_DATA = 5,         // every 16-bit data access writes one bitstream word
    PR_IP_INSTR_END_DATA = 6,     // ends the data phase (also on every failure)
    PR_IP_INSTR_STATUS = 7,       // the data register is the status word
    PR_IP_INSTR_TAKE = 8,         // first instruction of program
    PR_IP_INSTR_RELEASE = 9,      // in end
    PR_IP_INSTR_NONE = 15,        // nothing loaded yet
};

// Bits of the controller's status word (15 bits for IP version 1, 17 for
// later versions; bits 15 and 16 exist only in the 17-bit form).
enum PR_IP_STATUS_WORD : unsigned {
    PR_IP_CRC_ERROR = 0,
    PR_IP_PR_ERROR = 1,
    PR_IP_PR_DONE = 2,
    PR_IP_PR_READY = 3,
    PR_IP_FREEZE = 4,
    PR_IP_READY_FOR_PR_DATA = 5,
    PR_IP_JTAG_STATE_IDLE = 6,
    PR_IP_JTAG_STATE_BIT0 = 7,
    PR_IP_JTAG_STATE_BIT1 = 8,
    PR_IP_JTAG_STATE_BIT2 = 9,
    PR_IP_CRC_ERROR_REG = 10,
    PR_IP_PR_ERROR_REG = 11,
    PR_IP_PR_DONE_REG = 12,
    PR_IP_INFO_INTERNAL_HOST = 13,
    PR_IP_INFO_BITSTREAM_INCOMPATIBLE_REG = 14,
    PR_IP_INFO_ENHANCED_DECOMPRESSION_IS_ENABLED = 15,
    PR_IP_INFO_FIFO_IS_EMPTY = 16,
    PR_IP_STATUS_N_BITS = 17,
};

class PGME_PR_ALGORITHM : public PGME_JTAG_ALGORITHM {
public:
    // `hub_hardware_id` names the cable to the debug-hub library (the cable's
    // persistent id).
    PGME_PR_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain,
                      unsigned hub_hardware_id);

    // Counts the elements with a PR file (or a PR controller found) that are
    // not excluded and whose PR operation mask is exactly `op_mask`, and
    // records their tap positions.
    unsigned n_active_pr(unsigned op_mask);
    std::vector<unsigned> get_active_pr_indices() const { return m_pr_positions; }

    // The first argument is the operation mask, the second the device index.
    bool set_active_device(unsigned op_mask, unsigned index) override;

    // `index` is one PR position (the tap position of the device).
    bool init(unsigned index) override;
    unsigned program(unsigned index) override;
    bool end(unsigned index) override;

    unsigned get_hub_hardware_id() const { return m_hub_hardware_id; }
    bool get_double_cycle() const { return m_double_cycle; }

    // Posts the message of a debug-hub error (nothing for 0).
    static void decode_sld_error(SLD_ERROR code);

    // Bitstream helpers. Words are the PR file's 16-bit words, LSB first.
    // `n_bits` bits from bit `first_bit` of `data` (LSB first, at most 32);
    // bits at or past `data_bits` read as 0.
    static unsigned extract_bit_info(unsigned first_bit, const unsigned char* data, unsigned data_bits,
                                     unsigned n_bits = 16);
    // Word 0 is 0x0200 and word 1 is 0 or 1.
    static bool bitstream_is_enhanced_compressed(const unsigned short* words, unsigned count);
    static bool enhanced_compressed_bitstream_requires_double_pr(const unsigned short* words, unsigned count);
    // True when the bitstream carries exactly two PR_DONE instructions;
    // `position` is the first one's word, `compressed` whether a compressed
    // one was found.
    static bool check_bitstream_for_double_pr_cycle(const unsigned short* words, unsigned count,
                                                    unsigned& position, bool& compressed);

private:
    static bool has_pr_file(const PGM_CHAIN_ELEMENT* element);
    PGM_CHAIN_ELEMENT* element_at(unsigned tap) const;
    unsigned status_width() const { return m_ip_version == 1 ? 15 : 17; }
    bool user_stop() const;
    void percent(unsigned value) const;

    // The steps of program for one element.
    bool program_element(PGM_CHAIN_ELEMENT* element);

    bool shift_ip_instruction(SLD_NODE* node, PGME_PR_IP_INSTRUCTION instruction);
    // Reads the status word; with `wait`, until the controller is ready or
    // 10 s passed.
    bool get_pr_info(SLD_NODE* node, unsigned& status, bool wait);
    // A step that gives up after a status read the hub failed says the hub's
    // error, once (nothing when every read went through).
    void say_lost_access();
    void decode_pr_info(unsigned status) const;
    bool reset_pr_ip(SLD_NODE* node);
    bool error_detection_during_pr(SLD_NODE* node, bool& error);
    bool wait_until_fifo_is_empty();
    bool wait_until_pr_is_done();
    bool wait_for_status_bit(unsigned bit, const char* timeout_text);
    bool pr_is_successful(unsigned status) const;
    bool enhanced_decompression_is_enabled(unsigned status) const;

    unsigned m_hub_hardware_id;
    bool m_node_found = false;
    // INI "pgme_pr_double_cycle": the controller's double-PR-cycle handling.
    bool m_double_cycle;
    std::vector<unsigned> m_pr_positions;
    SLD_NODE* m_node = nullptr;
    bool m_node_locked = false;
    // The hub opened for a device, at the device's position.
    std::vector<SLD_HUB*> m_hubs;
    PGME_PR_IP_INSTRUCTION m_last_ip_instruction = PR_IP_INSTR_NONE;
    // The hub result of the first status read that did not reach the
    // controller since it was last said (SLD_OK: none).
    SLD_ERROR m_lost_access = SLD_OK;
    unsigned m_ip_version = 0;
};
