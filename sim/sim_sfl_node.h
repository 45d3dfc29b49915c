// The serial-flash loader: a debug-hub node (manufacturer 110, node id 4,
// 12-bit instruction register) inside an FPGA that drives the flashes on the
// FPGA's active-serial pins (up to three cascaded, by chip select).
//
// Geometry. The hub's data scans pass through every TAP of the chain; the
// loader reads its frames out of a scan by where its TAP sits: with N TAPs
// and the loader's TAP at position d (0 next to TDI), a write scan built
// last-to-first (one bit for every other TAP) leaves the loader's frame in
// the last F = L - (N - 1) bits the loader received; a capturing scan built
// first-to-last carries the frame from the loader's clock d on, F = L - N
// bits. The loader's answer leaves it from the first clock of the scan, so
// it reaches TDO after the N - 1 - d TAPs on its TDO side. A write scan that
// reaches k > 1 loaders at once gives each the same width,
// F = (L - (N - k)) / k, and each takes its own field of the scan as the
// host built it, last element first.
//
// Versions (the node version in the hub ROM):
//   0 (legacy): instruction 0x002 is the access request (granted: its IR
//     capture shows 0x8) and loads the next data scan's 27-bit start
//     counter, 0x004 the 27-bit end counter, 0x008 makes the next data scan
//     the SPI shift, 0x001 ends the access. During the SPI shift the loader
//     is a one-bit register in the chain; at each of its clocks c in
//     [start, end] (counted from the scan's first clock) it clocks the flash
//     with that clock's TDI bit and latches the flash's answer in place of
//     the TDI bit, so the answer to the SPI clock k leaves one clock later,
//     where the host reads bit k + 1 of its frame. Chip select is low from
//     clock start to clock end.
//   1 to 3 (enhanced): 0xFFF requests access (the IR capture shows, from the
//     second request scan on, 0x800 granted, 0x400 quad capable and the
//     cascaded-flash count in bits 6-9), 0xF00 gives it back. A command runs
//     only after its load and the matching push: loads 0x001, 0x002, 0x004,
//     0x008, 0x00A, 0x00B, 0x100, 0x400 are answered by the pushes 0x010,
//     0x020, 0x040, 0x080, 0x01A, 0x01B, 0x200, 0x800. A write runs at the
//     push's update when the push carries the same frame as the load; a
//     read runs the loaded frame at the push's capture, one clock longer,
//     and its answer bit k is the flash's bit of SPI clock k - 1 (the push
//     frame of a read carries what the host compares with). A push without
//     its load, or a write push whose frame differs, runs nothing and is
//     counted (protocol_errors). A load of the frame 0xA5 under 0x001
//     resets the loader (the load held is dropped).
//     0xA00: the next data scan is the 8-bit chip-select register (bit k
//     selects flash k; 0xA5 selects every flash at once; 0 none).
//     0x111: the next data scan's one bit is the 4-byte addressing flag.
//     0xAAA: each data scan is one pin clock (5 bits: bit 4 deselect, bits
//     3..0 data lines 0..3) for the selected flashes.
//   2 and 3 (speed mode): as enhanced, plus read streams. A data scan under
//     0x009 starts a stream: its frame (the read opcode 0x03 and address)
//     is the pending request and the CRC batch is emptied. Each data scan
//     under 0x081 returns the page the pending request asked for (the
//     frame, one clock late, data from bit 33 or 41), adds that page's
//     CRC-16 (0x1021, initial 0, over the bytes as the flash sent them) to
//     the batch, and its own frame becomes the pending request (a frame
//     without the opcode leaves none). A data scan under 0x089 returns 512
//     CRCs, CRC k in bits 16k .. 16k + 15 least significant first, valid
//     only when the batch holds exactly 512 page reads (otherwise all ones),
//     and empties the batch; the pending request survives it. A reset or
//     the release drops the stream.
//     Speed-mode writes. A data scan under 0x041 carries one page frame in
//     the loader's segment (2100 bits on version 2, 2108 on version 3):
//     write enable 0x06 in bits 0-7, zeros in 8-15, page program 0x02 in
//     16-23, the address (24 bits, 32 with the 4-byte flag) and the page's
//     bytes (the page size of the first flash), all most significant
//     bit first. A data scan under 0x00B or 0x01B whose frame is one 24-bit
//     auto-address-increment word (0xAD and two bytes) is a word scan; any
//     other frame under them is a register load or push. The frame is held;
//     it runs (write enable, then the program; or the word) when this
//     loader's next scan of the same kind arrives, whatever that scan
//     carries (a repeated frame and an all-zero frame count), under the chip
//     select current then. An all-zero frame holds nothing.
//     Refused and counted (protocol_errors): a page frame wider than the
//     segment, one too short for its address and page, one whose opcodes
//     differ, and a scan of one kind
//     while a frame of the other kind is held (that frame is dropped). A
//     reset or the release drops a held frame (dropped_frames).
// Every instruction is accepted only while the access is granted, except
// the request itself.
//
// Knobs: no grant (the request is never granted), the reported
// cascaded-flash count, quad capability, and a register read that fails: the
// answer to the first enhanced read of that opcode is lost with its host
// packet (the server's flush fails), once.
#pragma once

#include "sim_bits.h"
#include "sim_hub.h"
#include "sim_spi_flash.h"

#include <memory>
#include <utility>
#include <vector>

namespace sim {

class SflLoaderNode : public HubNode {
public:
    static constexpr uint16_t kManufacturer = 110;
    static constexpr uint8_t kNodeId = 4;

    explicit SflLoaderNode(unsigned version);
    ~SflLoaderNode() override;

    NodeInfo info() const override { return {kManufacturer, kNodeId, uint8_t(m_version)}; }
    unsigned ir_width() const override { return 12; }
    uint32_t ir_capture() override;
    void on_update_ir(uint32_t instruction) override;
    DataRegister* data_register(uint32_t instruction) override;
    void attach(Tap& tap) override;

    // Cascaded flashes, chip select 0 first.
    void add_flash(std::shared_ptr<SpiFlash> flash);
    SpiFlash& flash(size_t cs) { return *m_flashes.at(cs); }
    size_t flash_count() const { return m_flashes.size(); }

    unsigned version() const { return m_version; }
    bool granted() const { return m_granted; }
    bool four_byte_flag() const { return m_four_byte; }
    unsigned chip_select() const { return m_chip_select; }
    // Legacy loaders: the start and end counters loaded last.
    std::pair<unsigned, unsigned> counter_window() const { return {m_start, m_end}; }
    unsigned protocol_errors() const { return m_protocol_errors; }
    unsigned resets() const { return m_resets; }
    // The pin-control frames (5 bits each) in the order they arrived.
    const std::vector<unsigned>& pin_clocks() const { return m_pin_clocks; }
    // Speed-mode read streams: pages read, CRC fetches, fetches of a batch
    // that was not whole.
    unsigned page_reads() const { return m_page_reads; }
    unsigned crc_fetches() const { return m_crc_fetches; }
    unsigned invalid_fetches() const { return m_invalid_fetches; }
    // Node instructions in the order they were loaded.
    const std::vector<uint32_t>& instructions() const { return m_instructions; }
    // Speed-mode writes: every page program the loader ran (in-flash
    // address and the chip-select register then), the all-zero page frames,
    // the words run and the held frames a reset or release dropped.
    struct PageRun {
        uint64_t address;
        unsigned chip_select;
    };
    const std::vector<PageRun>& page_runs() const { return m_page_runs; }
    unsigned empty_page_frames() const { return m_empty_page_frames; }
    unsigned word_runs() const { return m_word_runs; }
    unsigned dropped_frames() const { return m_dropped_frames; }

    void set_no_grant(bool on) { m_no_grant = on; }
    // -1: the number of flashes.
    void set_reported_flash_count(int count) { m_reported_count = count; }
    void set_quad_capable(bool on) { m_quad = on; }
    void fail_read_of(uint8_t opcode) { m_fail_read = opcode; }

private:
    int m_fail_read = -1;
    class Stream;
    struct Load {
        uint32_t instruction = 0;
        BitVector frame;
        size_t scan_bits = 0;
    };
    void begin_scan();
    // One shift call of the scan in progress.
    void shift_bulk(const uint8_t* tdi, uint8_t* tdo, size_t bits);
    // The legacy SPI shift of `bits` clocks from scan clock c0: the loader
    // is a one-bit register that clocks the flash inside [start, end].
    void legacy_spi_shift(size_t c0, const uint8_t* tdi, uint8_t* tdo, size_t bits);
    void end_scan();
    BitVector write_frame() const;
    BitVector capture_frame() const;
    std::vector<SpiFlash*> selected();
    // One SPI transaction over the selected flashes, `clocks` clocks of
    // `mosi` from its bit `from` on (zeros past its end); bit k of the result is the first
    // selected flash's answer in clock k (1 with none selected).
    BitVector transact(const BitVector& mosi, size_t clocks, size_t from = 0);
    unsigned chain_size() const;
    void drop_read_stream();
    void read_requested_page();
    enum class Held { None, Page, Word };
    // One speed-mode write scan of `kind` carrying `frame`.
    void take_speed_frame(BitVector frame, Held kind);
    // The bits of a page frame that run, 0 when the frame is refused.
    size_t page_frame_bits(const BitVector& frame);
    void run_held();
    void drop_held();
    unsigned position() const;

    unsigned m_version;
    Tap* m_tap = nullptr;
    std::vector<std::shared_ptr<SpiFlash>> m_flashes;
    std::unique_ptr<Stream> m_stream;
    uint32_t m_instruction = 0;
    std::vector<uint32_t> m_instructions;
    std::vector<unsigned> m_pin_clocks;
    bool m_granted = false;
    bool m_no_grant = false;
    bool m_quad = false;
    int m_reported_count = -1;
    bool m_four_byte = false;
    unsigned m_chip_select = 1;
    unsigned m_protocol_errors = 0;
    unsigned m_resets = 0;
    Load m_load;
    bool m_have_load = false;
    // The scan in progress.
    uint32_t m_scan_instruction = 0;
    BitVector m_in;
    uint64_t m_scan_id = ~uint64_t(0);
    BitVector m_answer;
    bool m_legacy_reg = false;
    uint32_t m_start = 0, m_end = 0;
    // The speed-mode read stream.
    BitVector m_request;
    bool m_have_request = false;
    std::vector<uint16_t> m_crcs;
    unsigned m_page_reads = 0;
    unsigned m_crc_fetches = 0;
    unsigned m_invalid_fetches = 0;
    // The held speed-mode write.
    Held m_held_kind = Held::None;
    BitVector m_held;
    std::vector<PageRun> m_page_runs;
    unsigned m_empty_page_frames = 0;
    unsigned m_word_runs = 0;
    unsigned m_dropped_frames = 0;
    // A transaction's MOSI and MISO bytes (kept to save an allocation per
    // run).
    std::vector<uint8_t> m_mosi_bytes;
    std::vector<uint8_t> m_miso_bytes;
};

} // namespace sim
