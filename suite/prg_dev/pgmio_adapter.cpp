#include "pgmio_adapter.h"

#include "devdb.h"

#include <cstdint>

namespace {

enum SERIAL_LIST : unsigned { LIST_SDIN = 0, LIST_RDIN = 1, LIST_SCO = 2, LIST_RDO_SDO = 3 };

constexpr int FIRST_DEVICE_CHANNEL = 16;

std::vector<PGMIO_CHANNEL_PIN_PAIR> board_wiring()
{
    return {{"tck", 2},     {"tdi", 3},     {"tdo", 4},     {"tms", 5},     {"NTPW", 6},   {"NCS", 7},
            {"NWP", 8},     {"NHOLD", 9},   {"NWPBBB", 10}, {"NBYTESELECT", 11},
            {"VCC", 12},    {"GND", 13},    {"NC", -1}};
}

// The part of a device code when its family has a socket on the boards.
const DEVDB_PART* socket_part(unsigned device)
{
    const DEVDB_PART* part = devdb_find_part_by_device(device);
    if (!part)
        return nullptr;
    switch (part->family) {
    case DEV_FAMILY_ASC:
    case DEV_FAMILY_LORIX1:
    case DEV_FAMILY_LORIX2:
    case DEV_FAMILY_ZENTI_45:
    case DEV_FAMILY_SEVRIN:
    case DEV_FAMILY_ZENTI:
    case DEV_FAMILY_ZENTI_48:
    case DEV_FAMILY_DRAVO:
    case DEV_FAMILY_KEDRA:
        return part;
    default:
        return nullptr;
    }
}

// Pins a socketed device shows: the package's pin count less the board's
// own supply pins.
int device_pin_count(const DEVDB_PART& part)
{
    switch (part.family) {
    case DEV_FAMILY_ZENTI_45:
    case DEV_FAMILY_ZENTI:
    case DEV_FAMILY_ZENTI_48:
        return 22;  // channels 16-37
    case DEV_FAMILY_SEVRIN:
    case DEV_FAMILY_DRAVO:
        return int(DEVDB_DRAVO_PIN_COUNT);
    default:
        return 8;   // channels 16-23
    }
}

bool is_csu_part(const DEVDB_PART& part)
{
    return part.family == DEV_FAMILY_DRAVO || part.family == DEV_FAMILY_SEVRIN;
}

// The CSU pins of a DRAVO or SEVRIN socket, then plain names for its data
// and output pins.
const std::vector<PGMIO_CHANNEL_PIN_PAIR>& csu_pin_list()
{
    static const std::vector<PGMIO_CHANNEL_PIN_PAIR> pins = [] {
        std::vector<PGMIO_CHANNEL_PIN_PAIR> v;
        int channel = int(DEVDB_DRAVO_FIRST_CHANNEL);
        for (const char* name : DEVDB_DRAVO_PINS)
            v.push_back({name, channel++});
        for (; channel < int(DEVDB_DRAVO_FIRST_CHANNEL + DEVDB_DRAVO_PIN_COUNT); ++channel)
            v.push_back({"PIN" + std::to_string(channel - int(DEVDB_DRAVO_FIRST_CHANNEL) + 1), channel});
        return v;
    }();
    return pins;
}

std::string csu_entry(unsigned channel, uint32_t mask)
{
    std::string e(1, char(channel));
    for (unsigned k = 0; k < 4; ++k)
        e += char((mask >> (8 * k)) & 0xFF);
    return e;
}

const std::vector<std::string>* csu_lists()
{
    static const std::vector<std::vector<std::string>> lists = [] {
        std::vector<std::string> sdin, rdin, sco, rdo_sdo;
        for (unsigned i = 0; i < DEVDB_DRAVO_WORD_BITS; ++i) {
            sdin.push_back(csu_entry(DEVDB_DRAVO_SDIN_FIRST + i, 1u << i));
            sco.push_back(csu_entry(DEVDB_DRAVO_SCO_FIRST + i, 1u << ((DEVDB_DRAVO_SCO_FIRST + i) & 7)));
        }
        for (unsigned i = 0; i < DEVDB_DRAVO_RDIN_BITS; ++i)
            rdin.push_back(csu_entry(DEVDB_DRAVO_RDIN[i], 1u << i));
        rdo_sdo.push_back(csu_entry(DEVDB_DRAVO_SDO, 1u << (DEVDB_DRAVO_SDO & 7)));
        return std::vector<std::vector<std::string>>{sdin, rdin, sco, rdo_sdo};
    }();
    return lists.data();
}

} // namespace

bool pgmio_socket_device(unsigned device) { return socket_part(device) != nullptr; }

PGMIO_ADAPTER_MAPPING::PGMIO_ADAPTER_MAPPING(int id, std::vector<PGMIO_CHANNEL_PIN_PAIR> pins, bool has_serial_lists)
    : m_id(id), m_pins(std::move(pins)), m_has_serial_lists(has_serial_lists)
{
}

int PGMIO_ADAPTER_MAPPING::get_pin_to_channel(const std::string& pin) const
{
    for (const PGMIO_CHANNEL_PIN_PAIR& p : m_pins)
        if (p.pin == pin)
            return p.channel;
    return -1;
}

std::string PGMIO_ADAPTER_MAPPING::get_channel_to_pin(int channel) const
{
    for (const PGMIO_CHANNEL_PIN_PAIR& p : m_pins)
        if (p.channel == channel)
            return p.pin;
    if (channel >= FIRST_DEVICE_CHANNEL)
        return "PIN" + std::to_string(channel - FIRST_DEVICE_CHANNEL + 1);
    return "";
}

const std::vector<PGMIO_CHANNEL_PIN_PAIR>* PGMIO_ADAPTER_MAPPING::get_p2c_list(unsigned device) const
{
    static const std::vector<PGMIO_CHANNEL_PIN_PAIR> lists[2] = {
        [] {
            std::vector<PGMIO_CHANNEL_PIN_PAIR> v;
            for (int i = 0; i < 8; ++i)
                v.push_back({"PIN" + std::to_string(i + 1), FIRST_DEVICE_CHANNEL + i});
            return v;
        }(),
        [] {
            std::vector<PGMIO_CHANNEL_PIN_PAIR> v;
            for (int i = 0; i < 22; ++i)
                v.push_back({"PIN" + std::to_string(i + 1), FIRST_DEVICE_CHANNEL + i});
            return v;
        }(),
    };
    const DEVDB_PART* part = socket_part(device);
    if (!part)
        return nullptr;
    if (is_csu_part(*part))
        return &csu_pin_list();
    return &lists[device_pin_count(*part) == 8 ? 0 : 1];
}

const std::vector<std::string>* PGMIO_ADAPTER_MAPPING::serial_list(unsigned device, unsigned kind) const
{
    // One entry each: the channel byte, then the signal's name.
    static const std::vector<std::string> lists[3] = {
        {std::string(1, char(FIRST_DEVICE_CHANNEL + 1)) + "DATA"},
        {std::string(1, char(FIRST_DEVICE_CHANNEL + 4)) + "ASDI"},
        {std::string(1, char(FIRST_DEVICE_CHANNEL + 5)) + "DCLK"},
    };
    const DEVDB_PART* part = socket_part(device);
    if (part && is_csu_part(*part))
        return &csu_lists()[kind];
    if (!m_has_serial_lists || kind == LIST_RDO_SDO)
        return nullptr;
    if (!part || part->family != DEV_FAMILY_ASC)
        return nullptr;
    return &lists[kind];
}

const std::vector<std::string>* PGMIO_ADAPTER_MAPPING::get_sdin_list(unsigned device) const
{
    return serial_list(device, LIST_SDIN);
}

const std::vector<std::string>* PGMIO_ADAPTER_MAPPING::get_rdin_list(unsigned device) const
{
    return serial_list(device, LIST_RDIN);
}

const std::vector<std::string>* PGMIO_ADAPTER_MAPPING::get_sco_list(unsigned device) const
{
    return serial_list(device, LIST_SCO);
}

const std::vector<std::string>* PGMIO_ADAPTER_MAPPING::get_rdo_sdo_list(unsigned device) const
{
    return serial_list(device, LIST_RDO_SDO);
}

bool PGMIO_ADAPTER_MAPPING::is_device_supported(unsigned device, int) const { return socket_part(device) != nullptr; }

bool PGMIO_ADAPTER_MAPPING::is_die_type_supported(unsigned device) const { return socket_part(device) != nullptr; }

// --- PGMIO_ADAPTER_MANAGER ---------------------------------------------------------

PGMIO_ADAPTER_MANAGER::PGMIO_ADAPTER_MANAGER()
{
    m_mappings.emplace_back(9, board_wiring(), true);
    m_mappings.emplace_back(122, board_wiring(), false);
}

PGMIO_ADAPTER_MANAGER* PGMIO_ADAPTER_MANAGER::get_instance()
{
    static PGMIO_ADAPTER_MANAGER manager;
    return &manager;
}

void PGMIO_ADAPTER_MANAGER::begin() { ++m_depth; }

void PGMIO_ADAPTER_MANAGER::end()
{
    if (m_depth > 0)
        --m_depth;
}

const PGMIO_ADAPTER_MAPPING* PGMIO_ADAPTER_MANAGER::get_adapter_info(int id) const
{
    if (m_depth <= 0)
        return nullptr;
    for (const PGMIO_ADAPTER_MAPPING& m : m_mappings)
        if (m.get_id() == id)
            return &m;
    return nullptr;
}

const unsigned SOCKET_SETUP_WORDS[SOCKET_SETUP_COUNT][4] = {
    {2, SOCKET_SETUP_ZERO, SOCKET_SETUP_ZERO, SOCKET_SETUP_ZERO},
    {5, 6, 7, 8},     {9, 10, 11, 12},  {64, 65, 67, 68}, {60, 61, 62, 63}, {56, 57, 58, 59},
    {52, 53, 54, 55}, {48, 49, 50, 51}, {44, 45, 46, 47}, {40, 41, 42, 43}, {36, 37, 38, 39},
    {32, 33, 34, 35}, {28, 29, 30, 31}, {23, 24, 26, 27}, {13, 14, 16, 17}, {18, 19, 21, 22},
};

std::vector<unsigned short> pgmio_socket_voltage_record(const DEVDB_VARIANT& variant)
{
    std::vector<unsigned short> record(SOCKET_RECORD_WORDS, 0);
    record[2] = static_cast<unsigned short>(variant.vcc_mv);
    for (unsigned s = 1; s < SOCKET_SETUP_COUNT; ++s) {
        const unsigned(&g)[4] = SOCKET_SETUP_WORDS[s];
        record[g[0]] = static_cast<unsigned short>(variant.vcc_mv);
        record[g[1]] = static_cast<unsigned short>(variant.vccio_mv);
        record[g[2]] = static_cast<unsigned short>(variant.vpp_mv);
        record[g[3]] = static_cast<unsigned short>(variant.vccio_mv);
    }
    return record;
}
