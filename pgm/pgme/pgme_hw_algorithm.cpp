#include "pgme_hw_algorithm.h"

#include "pgme_msgs.h"
#include "sup_msg.h"

#include <cstring>

namespace {

// The parameter name of a command: the letter in a zeroed 10-byte buffer.
struct COMMAND_NAME {
    explicit COMMAND_NAME(unsigned code) { text[0] = char(code); }
    char text[10] = {};
};

constexpr uint32_t WAIT_BETWEEN_SUPPLIES_US = 1000;

} // namespace

// --- SET_PARAMETER_BUFFER ---------------------------------------------------------

void SET_PARAMETER_BUFFER::append(const unsigned char* bytes, uint32_t n)
{
    unsigned char* grown = new unsigned char[length + n]();
    if (length)
        std::memcpy(grown, data, length);
    std::memcpy(grown + length, bytes, n);
    delete[] data;
    data = grown;
    length += n;
}

void SET_PARAMETER_BUFFER::add_int(uint32_t value)
{
    add_raw(&value, 1);
}

void SET_PARAMETER_BUFFER::add_raw(const uint32_t* values, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(values[i]), static_cast<unsigned char>(values[i] >> 8),
                                        static_cast<unsigned char>(values[i] >> 16),
                                        static_cast<unsigned char>(values[i] >> 24)};
        append(bytes, 4);
    }
}

void SET_PARAMETER_BUFFER::add_raw(const uint16_t* values, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(values[i]),
                                        static_cast<unsigned char>(values[i] >> 8)};
        append(bytes, 2);
    }
}

// --- PGME_HW_ALGORITHM ---------------------------------------------------------------

PGME_HW_ALGORITHM::PGME_HW_ALGORITHM(TAPX_OPEN* open, TAPX_CHAIN* tapx_chain, const PGM_CHAIN_ELEMENT* element)
    : m_open(open),
      m_chain(tapx_chain),
      m_element(element),
      m_voltage(element ? element->get_current_variant() : nullptr)
{
}

PGME_HW_ALGORITHM::PGME_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain)
    : PGME_HW_ALGORITHM(open, tapx_chain, element)
{
    if (!element)
        MSG_INTERNAL_ERROR::report("element != NULL", "PGME", __FILE__, __LINE__);
}

TAPX_ERROR PGME_HW_ALGORITHM::set_parameter(TAPX_CHAIN* chain, unsigned code, uint32_t value)
{
    const COMMAND_NAME name(code);
    return tapx_set_parameter(chain, name.text, value);
}

TAPX_ERROR PGME_HW_ALGORITHM::set_parameter(TAPX_CHAIN* chain, unsigned code, const unsigned char* bytes,
                                            uint32_t length)
{
    const COMMAND_NAME name(code);
    return tapx_set_parameter(chain, name.text, bytes, length);
}

TAPX_ERROR PGME_HW_ALGORITHM::get_parameter(TAPX_CHAIN* chain, unsigned code, uint32_t* value)
{
    const COMMAND_NAME name(code);
    unsigned v = 0;
    const TAPX_ERROR e = tapx_get_parameter(chain, name.text, &v);
    if (e == 0 && value)
        *value = v;
    return e;
}

TAPX_ERROR PGME_HW_ALGORITHM::enable_jtag_pins() { return set_parameter(m_chain, HW_ENABLE_JTAG_PINS, HW_ALL_PINS); }
TAPX_ERROR PGME_HW_ALGORITHM::reset_jtag() { return set_parameter(m_chain, HW_RESET_JTAG, HW_ALL_PINS); }
TAPX_ERROR PGME_HW_ALGORITHM::setup_zenti_pins() { return set_parameter(m_chain, HW_SETUP_ZENTI_PINS, HW_ALL_PINS); }

bool PGME_HW_ALGORITHM::reset_hardware()
{
    return set_parameter(m_chain, HW_RESET_HARDWARE, HW_ALL_PINS) == 0;
}

TAPX_ERROR PGME_HW_ALGORITHM::set_pulse_length(int length)
{
    return set_parameter(m_chain, HW_SET_PULSE_LENGTH, uint32_t(length));
}

TAPX_ERROR PGME_HW_ALGORITHM::set_header_level(uint32_t level, PGMDRV_HEADER_CONTROL control)
{
    return set_parameter(m_chain, HW_SET_HEADER_LEVEL, uint32_t(control) << 8 | (level & 0xFF));
}

TAPX_ERROR PGME_HW_ALGORITHM::set_voltage(APU_DAC_CHANNEL channel, uint32_t millivolts)
{
    return set_parameter(m_chain, HW_SET_VOLTAGE, millivolts << 8 | (uint32_t(channel) & 0xFF));
}

TAPX_ERROR PGME_HW_ALGORITHM::delay(uint32_t microseconds)
{
    return set_parameter(m_chain, HW_DELAY, microseconds);
}

TAPX_ERROR PGME_HW_ALGORITHM::turn_switch(switch_level level)
{
    return set_parameter(m_chain, HW_TURN_SWITCH, uint32_t(level));
}

TAPX_ERROR PGME_HW_ALGORITHM::mod_channel_group_dir(uint32_t group, uint32_t set, uint32_t clear)
{
    return set_parameter(m_chain, HW_MOD_GROUP_DIR, group << 16 | set << 8 | clear);
}

TAPX_ERROR PGME_HW_ALGORITHM::mod_channel_group_data(uint32_t group, uint32_t set, uint32_t clear)
{
    return set_parameter(m_chain, HW_MOD_GROUP_DATA, group << 16 | set << 8 | clear);
}

TAPX_ERROR PGME_HW_ALGORITHM::set_voltages(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    TAPX_ERROR e = set_voltage(APU_DAC_3, a);
    if (e == 0)
        e = delay(WAIT_BETWEEN_SUPPLIES_US);
    if (e == 0)
        e = set_voltage(APU_DAC_0, c);
    if (e == 0)
        e = set_voltage(APU_DAC_1, d);
    if (e == 0)
        e = set_voltage(APU_DAC_2, b);
    if (e == 0)
        e = delay(WAIT_BETWEEN_SUPPLIES_US);
    return e;
}
