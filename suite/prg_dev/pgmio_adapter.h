// The programming adapters the engine knows: for each adapter id the board's
// wiring (pin name -> adapter channel), the devices its socket takes and the
// pins each device must show in a continuity test. The adapter manager hands
// out the mappings between nested begin/end calls.
//
// Adapters (ids as the adapter answers them):
//   9    the general socket board: LORIX, ZENTI, DRAVO, SEVRIN, KEDRA and
//        serial configuration flash parts
//   122  the split-supply board: the same sockets, the core and I/O
//        supplies fed apart (DAC 2 at 3.3 V)
// Both are wired alike:
//   tck 2, tdi 3, tdo 4, tms 5, NTPW 6, NCS 7, NWP 8, NHOLD 9, NWPBBB 10,
//   NBYTESELECT 11; "VCC" and "GND" on channels 12 and 13; "NC" is not
//   wired (-1).
// A socketed device adds its own pins (the pin-to-channel list): channels
// 16 and up, one per pin of its package (devices without a list add none).
// The SDIN, RDIN and SCO lists name the serial data-in, read data-in and
// serial clock-out channels of the serial configuration sockets; only
// adapter 9 has them.
#pragma once

#include <string>
#include <vector>

struct PGMIO_CHANNEL_PIN_PAIR {
    std::string pin;
    // Negative: not wired.
    int channel;
};

class PGMIO_ADAPTER_MAPPING {
public:
    PGMIO_ADAPTER_MAPPING(int id, std::vector<PGMIO_CHANNEL_PIN_PAIR> pins, bool has_serial_lists);

    int get_id() const { return m_id; }
    // -1 for a pin the board lacks.
    int get_pin_to_channel(const std::string& pin) const;
    // "" for a channel no pin uses.
    std::string get_channel_to_pin(int channel) const;
    // The board's own wiring, in its order.
    const std::vector<PGMIO_CHANNEL_PIN_PAIR>& get_pin_list() const { return m_pins; }
    // The pins a socketed device adds; null for a device without a list.
    const std::vector<PGMIO_CHANNEL_PIN_PAIR>* get_p2c_list(unsigned device) const;
    // Entries whose first byte is a channel; null when the board has no list
    // of that kind or the device none.
    const std::vector<std::string>* get_sdin_list(unsigned device) const;
    const std::vector<std::string>* get_rdin_list(unsigned device) const;
    const std::vector<std::string>* get_sco_list(unsigned device) const;
    bool is_device_supported(unsigned device, int package) const;
    bool is_die_type_supported(unsigned device) const;

private:
    const std::vector<std::string>* serial_list(unsigned device, unsigned kind) const;

    int m_id;
    std::vector<PGMIO_CHANNEL_PIN_PAIR> m_pins;
    bool m_has_serial_lists;
};

class PGMIO_ADAPTER_MANAGER {
public:
    static PGMIO_ADAPTER_MANAGER* get_instance();

    // Pairs may nest; the mappings are valid while the count is above 0.
    void begin();
    void end();
    int get_depth() const { return m_depth; }
    // Null for an id the manager does not know or outside begin/end.
    const PGMIO_ADAPTER_MAPPING* get_adapter_info(int id) const;

private:
    PGMIO_ADAPTER_MANAGER();
    int m_depth = 0;
    std::vector<PGMIO_ADAPTER_MAPPING> m_mappings;
};

// Whether the boards have a socket for the device code.
bool pgmio_socket_device(unsigned device);

struct DEVDB_VARIANT;

// The socket's programming record of a variant: u16 words, millivolts unless
// said otherwise.
//   word 2            nominal supply (the variant's core supply)
//   set-up groups     (a, b, c, d) words of set-ups 1-15 (the engine's
//                     adjust_voltages table): a = core supply, b = I/O
//                     supply, c = programming supply, d = I/O supply
//   word 69           LORIX1 programming pulse, microseconds (0: none)
//   words 0-1         32-bit flag field (word 0 low; bit 7 and bit 16 the
//                     silicon-id and ignore-data flags, bit 13 the LORIX1
//                     no-error bit, bits 18-20 ZENTI timing)
//   word 71           LORIX1 upload word, sent with every column
//   word 110          1: the memory is read inverted (content is 0 bits)
//   word 114          ZENTI bulk-erase parameter
// Words belonging to no set-up are 0. SOCKET_RECORD_WORDS words; a device
// with several silicon-id alternatives has one record per alternative.
constexpr unsigned SOCKET_RECORD_WORDS = 118;
constexpr unsigned SOCKET_SETUP_COUNT = 16;
// Word indexes (a, b, c, d) of set-ups 0-15; SOCKET_SETUP_ZERO stands for
// the value 0 (set-up 0 powers the core supply alone).
constexpr unsigned SOCKET_SETUP_ZERO = ~0u;
extern const unsigned SOCKET_SETUP_WORDS[SOCKET_SETUP_COUNT][4];
std::vector<unsigned short> pgmio_socket_voltage_record(const DEVDB_VARIANT& variant);
