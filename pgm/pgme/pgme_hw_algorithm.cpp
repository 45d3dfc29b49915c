// The programming adapter's parameter protocol: commands as chain parameters, answers read back.
#include "pgme_hw_algorithm.h"

#include "pgm_debug.h"
#include "pgme_msgs.h"
#include "sup_msg.h"
#include "vordan_fmt.h"

#include <cstring>

namespace {

// The parameter name of a command: the letter in a zeroed 10-byte buffer.
struct COMMAND_NAME {
    explicit COMMAND_NAME(unsigned code) { text[0] = char(code); }
    char text[10] = {};
};

constexpr uint32_t WAIT_BETWEEN_SUPPLIES_US = 1000;
constexpr uint32_t SPLIT_IO_SUPPLY_MV = 3300;
constexpr uint32_t SPLIT_HEADER_LEVEL = 128;
constexpr unsigned NOMINAL_SUPPLY_WORD = 2;
// Die type whose compatibility the adapter decides by die alone.
constexpr unsigned DIE_TYPE_BY_DIE = 22;

// The continuity mask covers channels 0-2047, 16 to a word.
constexpr unsigned MASK_WORDS = 128;
constexpr int MAX_CHANNEL = int(MASK_WORDS * 16) - 1;

bool is_dual_socket_device(unsigned device) { return device >= 322 && device <= 324; }
bool is_alternate_pin_device(unsigned device) { return device >= 1380 && device <= 1382; }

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
      m_element(element)
{
    if (!element || !element->get_device())
        return;
    // A device with a socket description takes the record its variant has
    // in use (a silicon-id alternative may have switched it); others the
    // record made from the variant.
    if (element->get_pcf_info()) {
        const PGMIO_PCF_FILE_INFO* file = element->get_pcf_file_info();
        const HW_VOLTAGE_RECORD* record = file ? file->get_voltage_record() : nullptr;
        if (record)
            m_record = *record;
        else
            m_bad_variant = true;
        return;
    }
    const PGM_DEVICE_VARIANT* variant = element->get_current_variant();
    if (variant)
        m_record = pgmio_socket_voltage_record(*variant);
    else
        m_bad_variant = true;
}

PGME_HW_ALGORITHM::PGME_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain)
    : PGME_HW_ALGORITHM(open, tapx_chain, element)
{
    if (!element)
        MSG_INTERNAL_ERROR::report("m_chain_element != NULL", "PGME", __FILE__, __LINE__);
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

TAPX_ERROR PGME_HW_ALGORITHM::said(unsigned code, TAPX_ERROR e)
{
    if (e == 0 || !m_names_refused_commands)
        return e;
    // One failure is said: what the object sends after it only takes the
    // socket back to a safe state (the programming supplies before a
    // set-up gives up), and a lost cable would say itself once per command.
    m_names_refused_commands = false;
    // The adapter refuses a command it cannot carry out as a bad argument;
    // any other result is the server's own (a lost cable, a held chain).
    if (e == TAPX_ERR_BAD_ARGUMENT)
        pgme_post_msg(MSG_PGME::E::PROCESSING_ERROR(
            VORDAN::fmt_sprintf("the programming adapter refused command '%c'", char(code))));
    else
        decode_error(e);
    return e;
}

TAPX_ERROR PGME_HW_ALGORITHM::send(unsigned code, uint32_t value)
{
    return said(code, set_parameter(m_chain, code, value));
}

TAPX_ERROR PGME_HW_ALGORITHM::send(unsigned code, const unsigned char* bytes, uint32_t length)
{
    return said(code, set_parameter(m_chain, code, bytes, length));
}

TAPX_ERROR PGME_HW_ALGORITHM::receive(unsigned code, uint32_t* value)
{
    return said(code, get_parameter(m_chain, code, value));
}

TAPX_ERROR PGME_HW_ALGORITHM::enable_jtag_pins() { return send(HW_ENABLE_JTAG_PINS, HW_ALL_PINS); }
TAPX_ERROR PGME_HW_ALGORITHM::reset_jtag() { return send(HW_RESET_JTAG, HW_ALL_PINS); }
TAPX_ERROR PGME_HW_ALGORITHM::setup_zenti_pins() { return send(HW_SETUP_ZENTI_PINS, HW_ALL_PINS); }

bool PGME_HW_ALGORITHM::reset_hardware()
{
    return send(HW_RESET_HARDWARE, HW_ALL_PINS) == 0;
}

TAPX_ERROR PGME_HW_ALGORITHM::set_pulse_length(int length)
{
    return send(HW_SET_PULSE_LENGTH, uint32_t(length));
}

TAPX_ERROR PGME_HW_ALGORITHM::set_header_level(uint32_t level, PGMDRV_HEADER_CONTROL control)
{
    return send(HW_SET_HEADER_LEVEL, uint32_t(control) << 8 | (level & 0xFF));
}

TAPX_ERROR PGME_HW_ALGORITHM::set_voltage(APU_DAC_CHANNEL channel, uint32_t millivolts)
{
    return send(HW_SET_VOLTAGE, millivolts << 8 | (uint32_t(channel) & 0xFF));
}

TAPX_ERROR PGME_HW_ALGORITHM::delay(uint32_t microseconds)
{
    return send(HW_DELAY, microseconds);
}

TAPX_ERROR PGME_HW_ALGORITHM::turn_switch(switch_level level)
{
    return send(HW_TURN_SWITCH, uint32_t(level));
}

TAPX_ERROR PGME_HW_ALGORITHM::mod_channel_group_dir(uint32_t group, uint32_t set, uint32_t clear)
{
    return send(HW_MOD_GROUP_DIR, group << 16 | set << 8 | clear);
}

TAPX_ERROR PGME_HW_ALGORITHM::mod_channel_group_data(uint32_t group, uint32_t set, uint32_t clear)
{
    return send(HW_MOD_GROUP_DATA, group << 16 | set << 8 | clear);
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

TAPX_ERROR PGME_HW_ALGORITHM::set_nominal_voltage()
{
    const uint32_t mv = m_record.size() > NOMINAL_SUPPLY_WORD ? m_record[NOMINAL_SUPPLY_WORD] : 0;
    return send(HW_SET_NOMINAL_VOLTAGE, mv);
}

bool PGME_HW_ALGORITHM::adjust_voltages(HW_PGM_SETUP setup)
{
    if (setup.setup >= SOCKET_SETUP_COUNT)
        return false;
    const unsigned(&w)[4] = SOCKET_SETUP_WORDS[setup.setup];
    uint32_t v[4];
    for (unsigned k = 0; k < 4; ++k) {
        if (w[k] == SOCKET_SETUP_ZERO) {
            v[k] = 0;
            continue;
        }
        if (w[k] >= m_record.size()) {
            MSG_INTERNAL_ERROR::report("voltage record word < record size", "PGME", __FILE__, __LINE__);
            return false;
        }
        v[k] = m_record[w[k]];
    }
    const bool split = setup.flags == SPLIT_SUPPLY && setup.setup != 0;
    return set_voltages(v[0], split ? v[0] : v[1], v[2], v[3]) == 0;
}

TAPX_ERROR PGME_HW_ALGORITHM::set_split_vcc_param()
{
    if (!m_mapping || m_adapter_id != SPLIT_SUPPLY_ADAPTER_ID)
        return 0;
    TAPX_ERROR e = set_voltage(APU_DAC_2, SPLIT_IO_SUPPLY_MV);
    if (e == 0)
        e = delay(WAIT_BETWEEN_SUPPLIES_US);
    if (e == 0)
        e = set_header_level(SPLIT_HEADER_LEVEL, PGMDRV_HEADER_CONTROL_3);
    return e;
}

TAPX_ERROR PGME_HW_ALGORITHM::set_pin_data(const char* pin, bool level)
{
    const int channel = m_mapping ? m_mapping->get_pin_to_channel(pin) : -1;
    if (channel < 0)
        return 0;
    return send(HW_SET_PIN_DATA, uint32_t(channel) << 8 | (level ? 1u : 0u));
}

TAPX_ERROR PGME_HW_ALGORITHM::set_pin_dir(const char* pin, bool output)
{
    // Channel 0 is no pin's; a negative channel is a pin the board lacks.
    const int channel = m_mapping ? m_mapping->get_pin_to_channel(pin) : -1;
    if (channel <= 0)
        return PIN_NOT_ON_ADAPTER;
    return send(HW_SET_PIN_DIR, uint32_t(channel) << 8 | (output ? 1u : 0u));
}

bool PGME_HW_ALGORITHM::initialize_hardware_adapter() { return reset_hardware() && identify(); }

bool PGME_HW_ALGORITHM::identify()
{
    uint32_t id = 0;
    if (receive(HW_ADAPTER_ID, &id) != 0)
        return false;
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", VORDAN::fmt_sprintf("Adapter Id %d", int(id)).c_str());

    PGMIO_ADAPTER_MANAGER* manager = PGMIO_ADAPTER_MANAGER::get_instance();
    manager->begin();
    m_mapping = manager->get_adapter_info(int(id));
    bool result = false;
    if (!m_mapping) {
        pgme_post_msg(MSG_PGME::E::UNSUPPORTED_ADAPTER());
    } else {
        m_adapter_id = int(id);
        if (check_adapter_device_compatibility()) {
            // A pin the board lacks or a channel past one byte cannot be
            // packed into the map.
            uint32_t map = 0;
            bool packed = true;
            const char* pins[4] = {"tck", "tdi", "tdo", "tms"};
            for (unsigned k = 0; k < 4; ++k) {
                const int channel = m_mapping->get_pin_to_channel(pins[k]);
                if (channel < 0 || channel > 255)
                    packed = false;
                map |= (uint32_t(channel) & 0xFF) << (24 - 8 * k);
            }
            if (!packed)
                MSG_INTERNAL_ERROR::report("JTAG pin channel within 0-255", "PGME", __FILE__, __LINE__);
            else
                result = send(HW_JTAG_PIN_MAP, map) == 0;
        }
    }
    manager->end();
    return result;
}

bool PGME_HW_ALGORITHM::check_adapter_device_compatibility()
{
    const PGM_DEVICE* device = m_element ? m_element->get_device() : nullptr;
    if (!m_mapping || !device)
        return false;
    const unsigned code = device->get_device_code();
    const bool supported = device->get_die_type() == DIE_TYPE_BY_DIE
                               ? m_mapping->is_die_type_supported(code)
                               : m_mapping->is_device_supported(code, int(device->get_package_code()));
    if (!supported)
        pgme_post_msg(MSG_PGME::E::WRONG_ADAPTER_ERROR(device->get_name()));
    return supported;
}

bool PGME_HW_ALGORITHM::pin_continuity_check()
{
    const PGM_DEVICE* device = m_element ? m_element->get_device() : nullptr;
    if (!m_mapping || !device)
        return false;
    const unsigned code = device->get_device_code();

    uint16_t expected[MASK_WORDS] = {};
    int highest = 0;
    bool in_range = true;
    auto mark = [&](int channel) {
        if (channel < 0)
            return;
        if (channel > MAX_CHANNEL) {
            in_range = false;
            return;
        }
        expected[channel >> 4] = uint16_t(expected[channel >> 4] | (1u << (channel & 15)));
        if (channel > highest)
            highest = channel;
    };
    for (const PGMIO_CHANNEL_PIN_PAIR& p : m_mapping->get_pin_list())
        mark(p.channel);
    if (const std::vector<PGMIO_CHANNEL_PIN_PAIR>* pins = m_mapping->get_p2c_list(code))
        for (const PGMIO_CHANNEL_PIN_PAIR& p : *pins)
            mark(p.channel);
    for (const std::vector<std::string>* list :
         {m_mapping->get_sdin_list(code), m_mapping->get_rdin_list(code), m_mapping->get_sco_list(code)}) {
        if (!list)
            continue;
        for (const std::string& entry : *list)
            if (!entry.empty())
                mark(static_cast<unsigned char>(entry[0]));
    }
    if (!in_range) {
        MSG_INTERNAL_ERROR::report("adapter channel < 2048", "PGME", __FILE__, __LINE__);
        return false;
    }

    // Of channels 16-31 only channel 18 must answer for the devices that
    // sit in one of two socket positions.
    uint16_t second[MASK_WORDS];
    std::memcpy(second, expected, sizeof(second));
    second[1] = uint16_t(second[1] & 0x0004);

    if (highest < 1)
        return false;
    const uint32_t n = uint32_t(highest >> 4) + 1;
    SET_PARAMETER_BUFFER pattern;
    pattern.add_int(n);
    pattern.add_raw(expected, n);
    const TAPX_ERROR e = send(HW_CONTINUITY_PATTERN, pattern.data, pattern.length);
    delete[] pattern.data;
    if (e != 0)
        return false;
    uint32_t verdict = 0;
    if (receive(HW_CONTINUITY_VERDICT, &verdict) != 0)
        return false;
    bool passed = verdict == 0;

    // Words past the n read stay 0.
    uint16_t words[MASK_WORDS] = {};
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t w = 0;
        if (receive(HW_CONTINUITY_WORD, &w) != 0)
            return false;
        words[i] = uint16_t(w);
    }

    auto recompute = [&] {
        passed = true;
        for (uint32_t i = 0; i < n; ++i) {
            words[i] = uint16_t(words[i] & second[i]);
            if (words[i] != second[i])
                passed = false;
        }
    };
    const bool ch16 = words[1] & 0x0001, ch17 = words[1] & 0x0002;
    if (is_dual_socket_device(code)) {
        if (ch16 && ch17) {
            pgme_post_msg(MSG_PGME::E::MULTIPLE_DEVICES());
            return false;
        }
        if (ch16 != ch17) {
            if (words[0] & 0x0002) {
                pgme_post_msg(MSG_PGME::E::MULTIPLE_DEVICES());
                return false;
            }
            recompute();
        }
    } else if (is_alternate_pin_device(code)) {
        const bool ch24 = words[1] & 0x0100, ch25 = words[1] & 0x0200;
        if (ch24 != ch25)
            recompute();
    }
    if (passed)
        return true;
    bool empty = true;
    for (uint32_t i = 0; i < n; ++i)
        if (words[i] != 0)
            empty = false;
    if (empty)
        pgme_post_msg(MSG_PGME::E::SOCKET_EMPTY());
    else
        pgme_post_msg(MSG_PGME::E::FAILED_CONTINUITY());
    return false;
}

void PGME_HW_ALGORITHM::report_first_failing_pin(const uint16_t* words, int count)
{
    if (!m_mapping || !words || count <= 0)
        return;
    for (const PGMIO_CHANNEL_PIN_PAIR& p : m_mapping->get_pin_list()) {
        if (p.channel < 0 || (p.channel >> 4) >= count)
            continue;
        if (!(words[p.channel >> 4] & (1u << (p.channel & 15)))) {
            pgme_post_msg(MSG_PGME::E::FAILED_PIN_CONTINUITY(m_mapping->get_channel_to_pin(p.channel)));
            return;
        }
    }
}

TAPX_ERROR PGME_HW_ALGORITHM::run_steps(const SOCKET_STEP* steps, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const SOCKET_STEP& step = steps[i];
        TAPX_ERROR e;
        switch (step.code) {
        case SOCKET_STEP_SPLIT_VCC:
            e = set_split_vcc_param();
            break;
        case SOCKET_STEP_PIN_DATA:
            e = set_pin_data(step.pin, step.value != 0);
            break;
        case SOCKET_STEP_PIN_DIR:
            e = set_pin_dir(step.pin, step.value != 0);
            break;
        default:
            // A step the sequence rides over is no failure to name.
            e = step.ignore_failure ? set_parameter(m_chain, step.code, step.value) : send(step.code, step.value);
            break;
        }
        if (e != 0 && !step.ignore_failure)
            return e;
    }
    return 0;
}

bool PGME_HW_ALGORITHM::open_socket()
{
    if (m_bad_variant) {
        MSG_INTERNAL_ERROR::report("variant index < variant count", "PGME", __FILE__, __LINE__);
        return false;
    }
    return initialize_hardware_adapter() && set_nominal_voltage() == 0 && pin_continuity_check();
}

namespace {

constexpr uint32_t header(uint32_t level, uint32_t control) { return control << 8 | level; }

const SOCKET_STEP k_eeprom_normop[] = {
    {HW_SET_HEADER_LEVEL, header(255, 4)},
    {SOCKET_STEP_SPLIT_VCC, 0},
    {HW_TURN_SWITCH, SWITCH_ON},
    {HW_DELAY, 10000, nullptr, true},
    {HW_SETUP_ZENTI_PINS, HW_ALL_PINS},
    {HW_DELAY, 150000, nullptr, true},
};
constexpr size_t ZENTI_PINS_STEP = 4;

const SOCKET_STEP k_eeprom_prog_verf[] = {
    {SOCKET_STEP_SPLIT_VCC, 0},
    {HW_TURN_SWITCH, SWITCH_ON},
    {HW_DELAY, 10000, nullptr, true},
    {SOCKET_STEP_PIN_DATA, 1, "NTPW"},
    {HW_DELAY, 10000},
    {HW_SET_HEADER_LEVEL, header(1, 3)},
    {HW_DELAY, 1000},
};

const SOCKET_STEP k_serial_power_on[] = {
    {HW_SET_HEADER_LEVEL, header(255, 4)},
    {HW_TURN_SWITCH, SWITCH_ON},
    {HW_DELAY, 100000},
};

} // namespace

bool PGME_HW_ALGORITHM::eeprom_normop(bool zenti_pins)
{
    if (zenti_pins)
        return run_steps(k_eeprom_normop) == 0;
    return run_steps(k_eeprom_normop, ZENTI_PINS_STEP) == 0 &&
           run_steps(k_eeprom_normop + ZENTI_PINS_STEP + 1, 1) == 0;
}

bool PGME_HW_ALGORITHM::eeprom_prog_verf() { return run_steps(k_eeprom_prog_verf) == 0; }

TAPX_ERROR PGME_HW_ALGORITHM::zenti_power_on_steps() { return run_steps(k_eeprom_normop, ZENTI_PINS_STEP + 1); }

TAPX_ERROR PGME_HW_ALGORITHM::zenti_prog_verf_pin_steps()
{
    // From the NTPW pin on.
    constexpr size_t PIN_STEP = 3;
    return run_steps(k_eeprom_prog_verf + PIN_STEP, sizeof(k_eeprom_prog_verf) / sizeof(k_eeprom_prog_verf[0]) - PIN_STEP);
}

bool PGME_HW_ALGORITHM::serial_power_on(const SOCKET_STEP* pins, size_t n)
{
    return adjust_voltages({0, 0, 0}) && run_steps(k_serial_power_on) == 0 && run_steps(pins, n) == 0;
}

bool PGME_HW_ALGORITHM::prepare_serial_socket(const SOCKET_STEP* pins, size_t n)
{
    PGMIO_ADAPTER_MANAGER::get_instance()->begin();
    const bool ok = open_socket() && serial_power_on(pins, n);
    PGMIO_ADAPTER_MANAGER::get_instance()->end();
    return ok;
}
