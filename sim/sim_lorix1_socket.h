// A LORIX1 configuration device in the programming adapter's socket, with
// the adapter's LORIX1 firmware in front of it. The memory is
// one-time programmable: `columns` columns of `words` words, erased to all
// ones; programming only clears bits (1 -> 0).
//
// Firmware commands (u32 unless said otherwise; buffers are little-endian
// u32 words):
//   'F'  0: firmware reset (the uploads and the read queue emptied)
//   'm'  buffer {row, byte}: the silicon-id byte `byte` of id row `row`
//        goes to the read queue
//   'G'  the column of the next 'n'
//   'n'  buffer {first address, word count, count mask words}: the words of
//        that column, each ANDed with its mask, go to the read queue; the
//        address and the count must be the column's own
//   'I'  the number of columns of the programming run (the column count)
//   'o'  buffer {word count, upload word, count data words}: the next
//        column's upload; the count must be the column's and the upload
//        word the part's
//   'K'  255: the next column has no data
//   'J'  program column i from its upload: one pulse of the adapter's pulse
//        length ('H'), which passes that much virtual time
// Reads: 'e' the next word of the read queue; 'f' 1 when the last 'J'
// left its column holding the upload, else 0.
//
// Refused (nothing done): other values and forms, reads of an empty queue,
// 'f' before any 'J', 'J' of a column with no upload, more uploads than
// 'I' announced, and every device command ('m' 'n' 'J') while the device has
// no power. A 'J' programs only while the adapter feeds the part's
// programming supplies (DAC 0-3 as `program_mv` says) and with a pulse of
// at least `min_pulse_us`; otherwise nothing is programmed and 'f' reads 0.
//
// Fault knob (set_slow): the cells need a given factor times the pulse
// their revision's record promises.
//
// From a description (the part resolver's facts, "lorix1_" + name):
// "columns", "words", "word_bits"; "id_row"; "name" (eight characters, byte
// k in bits 8k..8k+7) and per revision a (0 up to "revisions") its id bytes
// 8 and 9 "revision_<a>" and "code_<a>" and the pulse it takes
// "pulse_us_<a>", microseconds; "upload_word"; "vcc_mv" and "vccio_mv" the
// part's supplies and "program_vpp_mv" the programming supply: the
// programming set-up feeds DAC 3 and DAC 2 the core supply, DAC 0 the
// programming supply and DAC 1 the I/O supply. The part is powered within
// 10 % of its core supply and has eight pins on channels 16-23.
#pragma once

#include "sim_adapter.h"
#include "sim_device.h"

#include <cstdint>
#include <vector>

namespace sim {

class Lorix1Socket : public SocketDevice {
public:
    struct Params {
        unsigned columns = 256;
        unsigned words = 64;
        uint32_t word_mask = 0xFFFF;
        // The silicon-id row: its number and its bytes.
        uint32_t id_row = 0;
        std::vector<uint32_t> id_bytes;
        uint32_t min_supply_mv = 4500, max_supply_mv = 5500;
        uint32_t program_mv[4] = {0, 0, 0, 0};  // DAC 0-3 while programming
        uint32_t min_pulse_us = 100;
        uint32_t upload_word = 0;
        std::vector<unsigned> pins;  // adapter channels of its pins
    };

    explicit Lorix1Socket(Params params);

    // Whether the description is such a part (has "lorix1_columns").
    static bool describes(const DeviceDesc& desc);
    // Its parameters as revision `revision` (0-based, below the
    // description's "lorix1_revisions").
    static Params params_of(const DeviceDesc& desc, unsigned revision);
    // The number of revisions the description lists.
    static unsigned revisions(const DeviceDesc& desc);

    uint32_t min_supply_mv() const override { return m_p.min_supply_mv; }
    uint32_t max_supply_mv() const override { return m_p.max_supply_mv; }
    std::vector<unsigned> pin_channels() const override { return m_p.pins; }
    ParamStatus command(char letter, uint32_t value) override;
    ParamStatus command(char letter, const std::vector<uint8_t>& bytes) override;
    ParamStatus read(char letter, uint32_t& value) override;
    void adapter_changed(bool powered) override { m_powered = powered; }
    void adapter_reset() override { reset_firmware(); }

    // --- What the part holds.
    uint32_t word(unsigned column, unsigned index) const;
    void set_word(unsigned column, unsigned index, uint32_t value);
    const Params& params() const { return m_p; }
    // Programming pulses the part took.
    uint64_t pulses() const { return m_pulses; }

    // --- Bench set-up. Fault knob: the cells need `factor` times the
    // pulse (min_pulse_us) the record promises.
    void set_slow(unsigned factor) { m_p.min_pulse_us *= factor; }

private:
    bool powered() const { return m_powered; }
    void reset_firmware();

    Params m_p;
    std::vector<uint32_t> m_cells;
    bool m_powered = false;
    // Firmware state.
    std::vector<uint32_t> m_queue;
    size_t m_queue_at = 0;
    uint32_t m_read_column = 0;
    bool m_has_read_column = false;
    uint32_t m_announced = 0;
    // One upload per column in order: empty = no data.
    std::vector<std::vector<uint32_t>> m_uploads;
    int m_status = -1;
    uint64_t m_pulses = 0;
};

} // namespace sim
