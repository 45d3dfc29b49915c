// A programming adapter on a cable: the socket board that the adapter
// layer drives through one-character chain parameters (the command letter is
// the parameter's name). This model keeps the adapter's command channel: it
// checks every command's form and values, keeps what the commands set
// (supplies, header level, switch, pins, channel groups, the JTAG pin map)
// and a log of the commands it took, and answers the identification and
// continuity reads.
//
// Commands (u32 unless said otherwise):
//   'A' 'B' 'D' 'E'  value 255: JTAG pins on, JTAG reset, ZENTI pins,
//                    reset of everything the adapter holds ('E')
//   'C'  JTAG pin map: tck << 24 | tdi << 16 | tdo << 8 | tms (channels)
//   'H'  programming pulse length, 1 or more
//   'i' 'j'  pin direction / data: channel << 8 | 0 or 1 (channels 0-2047)
//   't'  header level: control << 8 | level, control 2 to 4
//   'u'  supply: millivolts << 8 | DAC channel 0-3, at most 15000 mV
//   'v' 'w'  channel-group direction / data: group << 16 | set << 8 |
//            clear, the two masks without a channel in common
//   'x'  switch level 0 or 1
//   'y'  wait, microseconds: passes the cable's (virtual) time
//   'z'  nominal supply, millivolts, at most 15000
//   'g'  buffer: continuity pattern, u32 n then n u16 channel masks (all
//        little-endian), exactly 4 + 2n bytes with 1 <= n <= 128
// Reads: 'b' the adapter id; 'c' the continuity verdict of the last
// pattern (0 when every channel of the pattern answered); 'd' the next of
// the pattern's n words of answering channels.
//
// Refused (nothing done, ParamStatus::WrongKind; the client reports error
// 3): a letter not listed, a letter in the wrong form (a buffer for a u32
// command, a read of a command), a value out of range as listed, 'c' or 'd'
// before any 'g', and more 'd' reads than the pattern has words; and the
// one command a test asked to be refused (refuse_command_at).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

enum class ParamStatus;

class ProgrammingAdapter {
public:
    explicit ProgrammingAdapter(int id) : m_id(id) {}

    // One command as the log keeps it: the letter and the u32 value, or the
    // buffer's bytes; reads are logged with their answer.
    struct COMMAND {
        char letter;
        uint32_t value;
        std::vector<uint8_t> bytes;
        bool read;
    };

    ParamStatus command(char letter, uint32_t value);
    ParamStatus command(char letter, const std::vector<uint8_t>& bytes);
    ParamStatus read(char letter, uint32_t& value);

    // The cable's wait, for 'y'.
    void set_wait(std::function<void(uint64_t microseconds)> wait) { m_wait = std::move(wait); }

    // --- Bench set-up: the channels that answer a continuity test (what
    // the socket holds sets them).
    void set_answering_channel(unsigned channel, bool answers);
    // A failing adapter: the command that would be logged at `index` (the
    // log's size when it arrives) is refused once, nothing done.
    void refuse_command_at(size_t index) { m_refuse_at = index; }

    // --- What the adapter holds.
    int id() const { return m_id; }
    const std::vector<COMMAND>& log() const { return m_log; }
    void clear_log() { m_log.clear(); }
    uint32_t dac_mv(unsigned channel) const { return channel < 4 ? m_dac_mv[channel] : 0; }
    uint32_t nominal_mv() const { return m_nominal_mv; }
    uint32_t header_level() const { return m_header_level; }
    uint32_t header_control() const { return m_header_control; }
    uint32_t switch_level() const { return m_switch; }
    bool jtag_pins_enabled() const { return m_jtag_pins; }
    bool zenti_pins() const { return m_zenti_pins; }
    uint32_t pin_map() const { return m_pin_map; }
    uint32_t pulse_length() const { return m_pulse_length; }
    // -1 when the command never set it.
    int pin_data(unsigned channel) const;
    int pin_dir(unsigned channel) const;
    uint8_t group_data(unsigned group) const;
    uint8_t group_dir(unsigned group) const;

    static constexpr unsigned MAX_CHANNELS = 2048;
    static constexpr unsigned MAX_MV = 15000;

private:
    void reset();
    bool refused_now();

    int m_id;
    std::function<void(uint64_t)> m_wait;
    std::vector<COMMAND> m_log;
    std::vector<bool> m_answering = std::vector<bool>(MAX_CHANNELS, false);

    uint32_t m_dac_mv[4] = {0, 0, 0, 0};
    uint32_t m_nominal_mv = 0;
    uint32_t m_header_level = 0;
    uint32_t m_header_control = 0;
    uint32_t m_switch = 0;
    bool m_jtag_pins = false;
    bool m_zenti_pins = false;
    uint32_t m_pin_map = 0;
    uint32_t m_pulse_length = 0;
    std::map<unsigned, int> m_pin_data, m_pin_dir;
    std::map<unsigned, uint8_t> m_group_data, m_group_dir;
    // The last continuity pattern: its words, the answering channels of
    // it, and how many 'd' words have been read.
    std::vector<uint16_t> m_pattern;
    std::vector<uint16_t> m_answered;
    size_t m_words_read = 0;
    bool m_has_pattern = false;
    size_t m_refuse_at = SIZE_MAX;
};

} // namespace sim
