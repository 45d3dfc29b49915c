// The programming adapter's parameter protocol: every adapter command is a
// chain parameter of the cable whose name is the command letter and whose
// value is one u32 or a byte buffer; answers are read the same way. The
// adapter layer of one socketed element sends them.
#pragma once

#include "pgm_chain_element.h"
#include "pgmio_adapter.h"
#include "tapx_client.h"

#include <cstdint>
#include <vector>

// The command letters and what each carries (u32 unless said otherwise).
enum HW_PARAMETER_CODE : unsigned {
    HW_ENABLE_JTAG_PINS = 'A',     // 255
    HW_RESET_JTAG = 'B',           // 255
    HW_JTAG_PIN_MAP = 'C',         // tck << 24 | tdi << 16 | tdo << 8 | tms (channels)
    HW_SETUP_ZENTI_PINS = 'D',     // 255
    HW_RESET_HARDWARE = 'E',       // 255
    HW_SET_PULSE_LENGTH = 'H',     // the LORIX1 programming pulse
    HW_SET_PIN_DIR = 'i',          // channel << 8 | direction (0 or 1)
    HW_SET_PIN_DATA = 'j',         // channel << 8 | level (0 or 1)
    HW_SET_HEADER_LEVEL = 't',     // control << 8 | (level & 0xFF)
    HW_SET_VOLTAGE = 'u',          // millivolts << 8 | (DAC channel & 0xFF)
    HW_MOD_GROUP_DIR = 'v',        // group << 16 | set mask << 8 | clear mask
    HW_MOD_GROUP_DATA = 'w',       // the same for the data
    HW_TURN_SWITCH = 'x',          // switch level
    HW_DELAY = 'y',                // microseconds the adapter waits
    HW_SET_NOMINAL_VOLTAGE = 'z',  // millivolts
    HW_CONTINUITY_PATTERN = 'g',   // buffer: u32 n, then n u16 channel masks (little-endian)
    HW_ADAPTER_ID = 'b',           // read
    HW_CONTINUITY_VERDICT = 'c',   // read: 0 = every expected pin answered
    HW_CONTINUITY_WORD = 'd',      // read: the next 16-channel word of the result
    // The LORIX1 firmware (buffers of little-endian u32 words).
    HW_LORIX1_INIT = 'F',          // 0
    HW_LORIX1_READ_COLUMN = 'G',   // column index of the next read
    HW_LORIX1_COLUMN_COUNT = 'I',  // number of columns to be programmed
    HW_LORIX1_PROGRAM = 'J',       // program column i (0-based)
    HW_LORIX1_NO_DATA = 'K',       // 255: the next uploaded column has no data
    HW_LORIX1_SIID_ADDRESS = 'm',  // buffer: row, column
    HW_LORIX1_READ = 'n',          // buffer: first address, word count, the mask words
    HW_LORIX1_UPLOAD = 'o',        // buffer: word count, record word 71, the data words
    HW_LORIX1_DATA = 'e',          // read: the next data word
    HW_LORIX1_STATUS = 'f',        // read: 1 when the last 'J' programmed its column
};

// The value sent with 'A', 'B', 'D' and 'E'.
constexpr unsigned HW_ALL_PINS = 255;

enum APU_DAC_CHANNEL : unsigned { APU_DAC_0 = 0, APU_DAC_1 = 1, APU_DAC_2 = 2, APU_DAC_3 = 3 };
enum PGMDRV_HEADER_CONTROL : unsigned {
    PGMDRV_HEADER_CONTROL_2 = 2,
    PGMDRV_HEADER_CONTROL_3 = 3,
    PGMDRV_HEADER_CONTROL_4 = 4,
};
enum switch_level : unsigned { SWITCH_OFF = 0, SWITCH_ON = 1 };

// The bytes of a buffer-form command. Each append makes a new array of the
// new length (no spare capacity); the data array is freed with array
// delete by whoever owns the structure.
struct SET_PARAMETER_BUFFER {
    unsigned char* data = nullptr;
    uint32_t length = 0;
    // The letter the buffer is sent under.
    char command = 0;

    // 4 bytes, little-endian.
    void add_int(uint32_t value);
    // n x 4 and n x 2 bytes, little-endian.
    void add_raw(const uint32_t* values, uint32_t n);
    void add_raw(const uint16_t* values, uint32_t n);

private:
    void append(const unsigned char* bytes, uint32_t n);
};

// HW_VOLTAGE_RECORD, the socket's programming record of the selected
// variant (u16 words), comes with the device description
// (pgmio_pcf_file_info.h; pgmio_adapter.h gives the layout).

// A programming set-up: index 0-15 of the voltage record's set-ups, flags
// (16: split supply, DAC 2 takes the DAC 3 value) and the LORIX1 pulse.
struct HW_PGM_SETUP {
    uint32_t setup;
    uint32_t flags;
    uint32_t pulse_length;
};

// One step of a socket sequence: a command letter and its u32 value, or one
// of the steps below that take a pin name (value = the level or direction).
enum SOCKET_STEP_KIND : unsigned {
    SOCKET_STEP_SPLIT_VCC = 1,  // set_split_vcc_param
    SOCKET_STEP_PIN_DATA = 2,
    SOCKET_STEP_PIN_DIR = 3,
};
struct SOCKET_STEP {
    unsigned code;          // HW_PARAMETER_CODE or SOCKET_STEP_KIND
    uint32_t value;
    const char* pin = nullptr;
    bool ignore_failure = false;
};

// The adapter layer of one element: every command goes out on the cable's
// chain as a parameter. Command operations return the TAPX error code (0 =
// success) unless they say bool.
class PGME_HW_ALGORITHM {
public:
    // The element's variant index must be set before construction: its
    // supply-voltage record is taken now.
    PGME_HW_ALGORITHM(TAPX_OPEN* open, TAPX_CHAIN* tapx_chain, const PGM_CHAIN_ELEMENT* element);

    static constexpr int DEFAULT_ADAPTER_ID = 9;

    TAPX_OPEN* get_open() const { return m_open; }
    TAPX_CHAIN* get_chain() const { return m_chain; }
    const PGM_CHAIN_ELEMENT* get_element() const { return m_element; }
    int get_adapter_id() const { return m_adapter_id; }
    const HW_VOLTAGE_RECORD& get_voltage_record() const { return m_record; }
    // Null until identification found the adapter's mapping.
    const PGMIO_ADAPTER_MAPPING* get_mapping() const { return m_mapping; }

    static constexpr uint32_t SPLIT_SUPPLY = 16;
    static constexpr int SPLIT_SUPPLY_ADAPTER_ID = 122;
    // The result of a pin the adapter does not have.
    static constexpr TAPX_ERROR PIN_NOT_ON_ADAPTER = 126;

    // The letter of `code` is the parameter's name. Nothing is posted: the
    // caller says a failure its own way.
    static TAPX_ERROR set_parameter(TAPX_CHAIN* chain, unsigned code, uint32_t value);
    static TAPX_ERROR set_parameter(TAPX_CHAIN* chain, unsigned code, const unsigned char* bytes, uint32_t length);
    static TAPX_ERROR get_parameter(TAPX_CHAIN* chain, unsigned code, uint32_t* value);

    // From now on the first command of this object that fails, other than
    // one its sequence rides over, is posted where it fails: the command the
    // adapter refused ("Programming error: the programming adapter refused
    // command 'z'"), or the server's own error. For a preparation or set-up
    // whose failure would otherwise go unsaid; users that post a failed
    // command's error themselves leave it off.
    void name_refused_commands() { m_names_refused_commands = true; }

    TAPX_ERROR enable_jtag_pins();
    TAPX_ERROR reset_jtag();
    TAPX_ERROR setup_zenti_pins();
    // True when 'E' succeeded.
    bool reset_hardware();
    TAPX_ERROR set_pulse_length(int length);
    TAPX_ERROR set_header_level(uint32_t level, PGMDRV_HEADER_CONTROL control);
    TAPX_ERROR set_voltage(APU_DAC_CHANNEL channel, uint32_t millivolts);
    TAPX_ERROR delay(uint32_t microseconds);
    TAPX_ERROR turn_switch(switch_level level);
    TAPX_ERROR mod_channel_group_dir(uint32_t group, uint32_t set, uint32_t clear);
    TAPX_ERROR mod_channel_group_data(uint32_t group, uint32_t set, uint32_t clear);
    // DAC 3 <- a, 1000 us, DAC 0 <- c, DAC 1 <- d, DAC 2 <- b, 1000 us;
    // stops at the first failing command.
    TAPX_ERROR set_voltages(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
    // 'z' with the record's nominal supply.
    TAPX_ERROR set_nominal_voltage();
    // The supplies of set-up 0-15 of the record; false for another index or
    // a record too short for it (reported), without a command.
    bool adjust_voltages(HW_PGM_SETUP setup);
    // Only on the split-supply adapter: DAC 2 at 3.3 V and header level 128.
    TAPX_ERROR set_split_vcc_param();
    // A pin the adapter does not have: set_pin_data does nothing (0),
    // set_pin_dir returns PIN_NOT_ON_ADAPTER; both send nothing.
    TAPX_ERROR set_pin_data(const char* pin, bool level);
    TAPX_ERROR set_pin_dir(const char* pin, bool output);

    // Reads the adapter id, finds its mapping, checks the device against it
    // and sends the JTAG pin map.
    bool initialize_hardware_adapter();
    bool check_adapter_device_compatibility();
    // The socket test: a device present, seated, alone and the right way
    // round.
    bool pin_continuity_check();
    // Names the first pin of the board whose channel is clear in `words`.
    void report_first_failing_pin(const uint16_t* words, int count);

protected:
    // Runs the steps in order; the first failing step not marked to be
    // ignored ends it with its error.
    TAPX_ERROR run_steps(const SOCKET_STEP* steps, size_t n);
    template <size_t N>
    TAPX_ERROR run_steps(const SOCKET_STEP (&steps)[N])
    {
        return run_steps(steps, N);
    }
    // What every preparation starts with: identification, the nominal
    // supply and the continuity test. A variant outside the device's list
    // fails here (reported).
    bool open_socket();
    // The EEPROM CPLD sequences (ZENTI, DRAVO): power-on with the ZENTI
    // pins or without, and the programming mode.
    bool eeprom_normop(bool zenti_pins);
    bool eeprom_prog_verf();
    // The serial sockets (ASC, KEDRA): identification, continuity and
    // power-on decide the result; the pins after them must all pass too.
    bool prepare_serial_socket(const SOCKET_STEP* pins, size_t n);
    // Parts of the sequences the Kex socket set-up runs in its own order:
    // the LORIX power-on before its last settling wait, the LORIX2
    // programming mode, the serial power-on and KEDRA pins, the ZENTI
    // power-on up to its pins ('D'), and the ZENTI programming mode after
    // the split supply and switch.
    TAPX_ERROR cpld_power_on_steps();
    bool lorix2_prog_verf();
    bool serial_power_on(const SOCKET_STEP* pins, size_t n);
    bool kedra_power_on();
    TAPX_ERROR zenti_power_on_steps();
    TAPX_ERROR zenti_prog_verf_pin_steps();
    // Shared by both identifications: the 'b' read on, without a reset.
    bool identify();

    // For the preparation objects, which need an element: a null one is
    // reported.
    PGME_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain);

    TAPX_OPEN* m_open;
    TAPX_CHAIN* m_chain;
    const PGM_CHAIN_ELEMENT* m_element;
    int m_adapter_id = DEFAULT_ADAPTER_ID;
    // The adapter manager's, valid between its begin and end.
    const PGMIO_ADAPTER_MAPPING* m_mapping = nullptr;
    HW_VOLTAGE_RECORD m_record;
    // The variant index was outside the device's list.
    bool m_bad_variant = false;

private:
    // The commands of this object on its chain; a failure is posted when the
    // object names refused commands.
    TAPX_ERROR send(unsigned code, uint32_t value);
    TAPX_ERROR send(unsigned code, const unsigned char* bytes, uint32_t length);
    TAPX_ERROR receive(unsigned code, uint32_t* value);
    // `e` for the command `code`, posted as above.
    TAPX_ERROR said(unsigned code, TAPX_ERROR e);

    bool m_names_refused_commands = false;
};
