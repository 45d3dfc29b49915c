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
//   'H'  programming pulse length, microseconds (0: none, the read set-ups)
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
//
// Command batches: a buffer read whose name is the records' letters
// followed by 'M' carries the records' payloads (u32 little-endian) in, and
// the sampled ports out (from offset 0, n bytes per 'a' record in record
// order). Records:
//   'L'  u32 channel << 8 | n: n strobes (high, then low) of the channel
//   'j' 'i'  u32 channel << 8 | 0 or 1: pin data / direction
//   'N'  u32 group << 16 | set << 8 | clear: part of a group's data
//   'k' 'l'  u32 group, u32 bits: a whole group's direction / data
//   'y'  u32 microseconds: wait
//   'a'  n, then n group numbers: the port value of each group
// Channel ch lies in group (ch >> 3) + 3 below channel 40, else (ch >> 3) +
// 6, at bit ch & 7. Each record is logged with its letter and u32 (the
// first one for 'k' and 'l'; n for 'a'); the batch as a whole in
// batches(). A whole batch is refused, nothing done, when its name does not
// end in 'M' or does not match its payload, it holds more than 120 records
// or 2999 payload bytes or an unknown letter, or a pin action ('L' 'j'
// 'i') names a channel the socketed part does not use.
//
// A socketed part (SocketPart) sees the level of every channel it uses as
// the adapter drives it (a channel set to input keeps its last level) and
// answers the port reads on the channels it drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class ParamStatus;
class ProgrammingAdapter;

// A device in the adapter's socket, driven pin by pin.
class SocketPart {
public:
    virtual ~SocketPart() = default;
    virtual bool uses_channel(unsigned channel) const = 0;
    // A channel the part uses changed level; the adapter gives its time and
    // supplies.
    virtual void drive(unsigned channel, bool level, const ProgrammingAdapter& adapter) = 0;
    // Whether the part drives the channel, and its level there.
    virtual bool drives(unsigned channel) const = 0;
    virtual bool output(unsigned channel) const = 0;
};
// What sits in the adapter's socket, as the adapter sees it. A device model
// of a socketed family derives from it; the adapter holds it
// (ProgrammingAdapter::insert).
//
// The device has power only while the adapter's switch is on and DAC 3 (the
// core supply) lies within the device's supply range, and only when it sits
// the right way round (SocketContents::Seated). Commands and reads the
// adapter's own set lacks go to the device (its firmware); what the device
// refuses the adapter refuses (error 3, nothing done, nothing logged).
class SocketDevice {
public:
    virtual ~SocketDevice() = default;
    // DAC 3 range (mV, both ends included) in which the device is powered.
    virtual uint32_t min_supply_mv() const = 0;
    virtual uint32_t max_supply_mv() const = 0;
    // The adapter channels of the device's own pins.
    virtual std::vector<unsigned> pin_channels() const = 0;
    // The device's commands; the defaults refuse (ParamStatus::WrongKind).
    virtual ParamStatus command(char letter, uint32_t value);
    virtual ParamStatus command(char letter, const std::vector<uint8_t>& bytes);
    virtual ParamStatus read(char letter, uint32_t& value);
    // After every command the adapter took: power may have come or gone,
    // pins changed, or everything was reset ('E').
    virtual void adapter_changed(bool /*powered*/) {}
    // 'E' reset the adapter (and whatever firmware it runs for the device).
    virtual void adapter_reset() {}

protected:
    // The adapter that holds the device; null before insert.
    ProgrammingAdapter* adapter() const { return m_adapter; }

private:
    friend class ProgrammingAdapter;
    ProgrammingAdapter* m_adapter = nullptr;
};

// A socket device that is nothing but its supply window and pins, for a
// part whose JTAG model sits on the cable's chain as an ordinary TAP (a
// LORIX2): the adapter then cuts that chain off until the device is powered
// and connected. It has no firmware: every device command is refused.
class SupplyRangeSocketDevice : public SocketDevice {
public:
    SupplyRangeSocketDevice(uint32_t min_mv, uint32_t max_mv, std::vector<unsigned> pins)
        : m_min_mv(min_mv), m_max_mv(max_mv), m_pins(std::move(pins))
    {
    }
    uint32_t min_supply_mv() const override { return m_min_mv; }
    uint32_t max_supply_mv() const override { return m_max_mv; }
    std::vector<unsigned> pin_channels() const override { return m_pins; }

private:
    uint32_t m_min_mv, m_max_mv;
    std::vector<unsigned> m_pins;
};

// How the socket holds what is in it, for the continuity test: nothing
// answers an empty socket; a seated device answers on the board's channels
// (BOARD_FIRST_CHANNEL-BOARD_LAST_CHANNEL) and its own pins; a device the
// wrong way round answers on its pins but not on the supply channels (VCC
// 12, GND 13) and gets no power; two devices add a second device's pins
// (channels 1, 16 and 17).
enum class SocketContents { Empty, Seated, Backwards, TwoDevices };

class ProgrammingAdapter {
public:
    explicit ProgrammingAdapter(int id) : m_id(id) {}

    // The board's JTAG wiring: tck 2, tdi 3, tdo 4, tms 5, the value of 'C'
    // that connects the socket's JTAG pins.
    static constexpr uint32_t BOARD_PIN_MAP = 2u << 24 | 3u << 16 | 4u << 8 | 5u;
    static constexpr unsigned BOARD_FIRST_CHANNEL = 2, BOARD_LAST_CHANNEL = 13;
    static constexpr unsigned VCC_CHANNEL = 12, GND_CHANNEL = 13;

    // --- The socket: the device put in (null: none) and how it sits; the
    // answering channels follow the contents.
    void insert(std::shared_ptr<SocketDevice> device, SocketContents contents = SocketContents::Seated);
    void set_contents(SocketContents contents);
    SocketContents contents() const { return m_contents; }
    SocketDevice* socket_device() const { return m_socket.get(); }
    // The socket's device has power now.
    bool socket_powered() const;
    // Its JTAG pins reach the cable: powered and the pin map ('C') equal to
    // the board's wiring. 'A' and 'D' are kept but not needed: the LORIX
    // set-ups send neither before their programs play JTAG.
    bool socket_jtag_connected() const;
    // The cable's (virtual) wait, for devices that take time.
    void wait_us(uint64_t microseconds)
    {
        if (m_wait)
            m_wait(microseconds);
    }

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
    // A command batch (above): `bytes` is the request in, the reply out.
    ParamStatus batch(const std::string& name, std::vector<uint8_t>& bytes);

    struct BATCH {
        std::string name;
        std::vector<uint8_t> request;
    };
    const std::vector<BATCH>& batches() const { return m_batches; }
    void clear_batches() { m_batches.clear(); }

    // The socketed part, or none.
    void seat(std::shared_ptr<SocketPart> part) { m_part = std::move(part); }
    SocketPart* seated_part() const { return m_part.get(); }
    // Time the adapter has waited, microseconds.
    uint64_t now_us() const { return m_now_us; }
    static unsigned channel_group(unsigned channel) { return channel < 40 ? (channel >> 3) + 3 : (channel >> 3) + 6; }
    static constexpr size_t MAX_BATCH_RECORDS = 120;
    static constexpr size_t MAX_BATCH_BYTES = 2999;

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
    void wait(uint64_t microseconds);
    // The level the part sees on a channel after a data or direction change.
    void update_channel(unsigned channel);
    void set_group_bits(unsigned group, bool direction, uint8_t set, uint8_t clear);
    uint8_t port(unsigned group) const;
    bool channel_level(unsigned channel) const;
    bool channel_input(unsigned channel) const;
    void run_record(char letter, const uint8_t* payload, std::vector<uint8_t>& reply);

    std::shared_ptr<SocketPart> m_part;
    std::vector<BATCH> m_batches;
    uint64_t m_now_us = 0;
    // The last level each channel showed the part.
    std::map<unsigned, bool> m_seen;
    std::map<unsigned, bool> m_chan_data, m_chan_dir;
    // The answering channels of the contents, and telling the device.
    void seat();
    void changed();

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
    std::shared_ptr<SocketDevice> m_socket;
    SocketContents m_contents = SocketContents::Empty;
    bool m_powered = false;
};

} // namespace sim
