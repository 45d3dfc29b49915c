// The quad-SPI flash loader of a running design, as a node on the design's
// debug hub (manufacturer 110, node type 11, or 6 as older cores report
// it), with the SPI NOR flashes it drives in parallel (1 to 31).
//
// Node instructions (8 bits; other codes reach a 1-bit bypass):
//   16  request the flash; the instruction capture is the grant word: bit 7
//       granted (grant_delay_us after the first request on `clock_us`;
//       never with `never_grant`), bits 1..5 the flash count
//       (`reported_count` when set), bit 6 `recovery_allowed`
//    1  2-bit data select: 2 the first flash answers (default), 1 the second
//    2  49-bit command word: bits 0..7 the opcode bit-reversed, bits 8.. an
//       n-bit value bit-reversed over n
//    3, 19, 4, 20, 5, 21  49 bits: on Capture-DR the loaded command runs as
//       one SPI transaction on every flash, with no phase, an 8-bit or
//       16-bit data phase (written from the value, read into captured bits
//       9.., first bit lowest), a 24- or 32-bit address, or five id bytes
//       read (byte k at bits 9+8k.., MSB lowest); answers come from the
//       selected flash
//  255  release the flash (the grant ends); 0 counts an end action
//  250  5-bit pin words, one SPI clock each, handed to every flash as they
//       are (0x1F deselects)
//    8  268-bit first frame, 24 the frames after it: 33 bytes each (frame
//       byte m at bits 8m..8m+7, LSB first, then 4 bits that are ignored);
//       together one SPI transaction of 1 + A + 256 x count bytes (A the
//       address bytes the selected flash takes for the opcode), the extra
//       bytes of the last frame and any later frame going nowhere. Opcode
//       and address go to every flash; the data bytes are the combined
//       image, interleaved byte by byte (data byte j to flash j % count).
//       Frame bytes go out least significant bit first, so opcode and
//       address come prepared bit-reversed and image bytes reach the flash
//       bit-reversed (flash byte = image byte reversed), as configuration
//       images are stored; reads come back the same way.
//       A code-24 capture holds what came back during the previous frame
//       (frame byte m at bits 8m+1..8m+8).
//    9  starts an on-chip compare batch; while it lasts, the bytes written
//       during the data phase of a read are compared with what the flashes
//       return. 25: a 1-bit register capturing 1 when all matched.
// Without a grant commands reach no flash (reads are all ones).
#pragma once

#include "sim_hub.h"
#include "sim_qpfl_flash.h"

#include <functional>
#include <memory>
#include <vector>

namespace sim {

class QpflLoaderNode : public HubNode {
public:
    static constexpr uint16_t kManufacturerId = 110;
    static constexpr unsigned kIrWidth = 8;

    explicit QpflLoaderNode(uint8_t node_id = 11);
    ~QpflLoaderNode() override;

    NodeInfo info() const override { return {kManufacturerId, m_node_id, 1}; }
    unsigned ir_width() const override { return kIrWidth; }
    uint32_t ir_capture() override;
    void on_update_ir(uint32_t instruction) override;
    DataRegister* data_register(uint32_t instruction) override;

    void add_flash(std::shared_ptr<QpflNorFlash> flash) { m_flashes.push_back(std::move(flash)); }
    QpflNorFlash& flash(unsigned index) { return *m_flashes.at(index); }

    std::function<uint64_t()> clock_us;
    uint64_t grant_delay_us = 0;
    bool never_grant = false;
    bool recovery_allowed = false;
    int reported_count = -1;

    bool granted() const;
    unsigned end_actions() const { return m_end_actions; }
    unsigned releases() const { return m_releases; }
    // Results read under 25, and the batches started under 9.
    unsigned compare_reads() const { return m_compare_reads; }
    unsigned compare_batches() const { return m_compare_batches; }

private:
    class Reg;
    void run(uint32_t code, Reg& reg);
    void pin_word(uint8_t word);
    void frame(const uint8_t* bytes, bool first);
    void end_stream();

    uint8_t m_node_id;
    std::vector<std::shared_ptr<QpflNorFlash>> m_flashes;
    uint32_t m_instruction = 0;
    bool m_requested = false;
    uint64_t m_request_at = 0;
    unsigned m_select = 2;
    uint64_t m_command = 0;
    unsigned m_end_actions = 0;
    unsigned m_releases = 0;
    std::unique_ptr<Reg> m_select_reg, m_command_reg, m_run_reg, m_pin_reg, m_frame_reg, m_result_reg;
    // The streamed transaction: bytes still to come (0: none open), bytes
    // so far, its opcode and address length, what the last frame got back.
    uint64_t m_stream_left = 0;
    uint64_t m_stream_pos = 0;
    unsigned m_stream_header = 0;
    bool m_stream_read = false;
    uint8_t m_last_miso[33] = {};
    bool m_compare = false;
    bool m_compare_ok = true;
    unsigned m_compare_reads = 0;
    unsigned m_compare_batches = 0;
    CaptureRegister m_bypass{1};
};

} // namespace sim
