// The programming adapter's parameter protocol: every adapter command is a
// chain parameter of the cable whose name is the command letter and whose
// value is one u32 or a byte buffer; answers are read the same way. The
// adapter layer of one socketed element sends them.
#pragma once

#include "pgm_chain_element.h"
#include "tapx_client.h"

#include <cstdint>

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

// A programming set-up: index 0-15 of the voltage record's set-ups, flags
// (16: split supply, DAC 2 takes the DAC 3 value) and the LORIX1 pulse.
struct HW_PGM_SETUP {
    uint32_t setup;
    uint32_t flags;
    uint32_t pulse_length;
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
    const PGM_DEVICE_VARIANT* get_voltage_record() const { return m_voltage; }

    // The letter of `code` is the parameter's name.
    static TAPX_ERROR set_parameter(TAPX_CHAIN* chain, unsigned code, uint32_t value);
    static TAPX_ERROR set_parameter(TAPX_CHAIN* chain, unsigned code, const unsigned char* bytes, uint32_t length);
    static TAPX_ERROR get_parameter(TAPX_CHAIN* chain, unsigned code, uint32_t* value);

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

protected:
    // For the preparation objects, which need an element: a null one is
    // reported.
    PGME_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain);

    TAPX_OPEN* m_open;
    TAPX_CHAIN* m_chain;
    const PGM_CHAIN_ELEMENT* m_element;
    int m_adapter_id = DEFAULT_ADAPTER_ID;
    // Channel assignment of the adapter, read when the adapter is identified.
    bool m_has_adapter_mapping = false;
    const PGM_DEVICE_VARIANT* m_voltage;
};
