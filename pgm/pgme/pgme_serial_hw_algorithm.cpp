// Socket preparation of serial configuration flash and KEDRA devices in the adapter.
#include "pgme_serial_hw_algorithm.h"

#include "devdb.h"
#include "pgme_cpld_hw_algorithm.h"
#include "pgme_dravo_hw_algorithm.h"
#include "pgme_zenti_hw_algorithm.h"

namespace {

// Data, then direction (1 = driven by the adapter).
// The serial port's pins come up after the JTAG pins.
const SOCKET_STEP k_asc_pins[] = {
    {HW_ENABLE_JTAG_PINS, HW_ALL_PINS},
    {SOCKET_STEP_PIN_DATA, 1, "NWP"},   {SOCKET_STEP_PIN_DIR, 0, "NWP"},   {SOCKET_STEP_PIN_DATA, 1, "NHOLD"},
    {SOCKET_STEP_PIN_DIR, 0, "NHOLD"},  {SOCKET_STEP_PIN_DATA, 1, "NCS"},  {SOCKET_STEP_PIN_DIR, 1, "NCS"},
    {HW_DELAY, 10000},
};

// Pin steps of the KEDRA socket, shared by the programming set-up and the power-on. Unlike the
// serial flash table, this one drives its two pins and waits before it enables the JTAG pins, then
// waits once more. The data step of a pin comes before its direction step, so the pin already
// holds a 1 when the adapter starts to drive it.
const SOCKET_STEP k_kedra_pins[] = {
    {SOCKET_STEP_PIN_DATA, 1, "NWPBBB"}, {SOCKET_STEP_PIN_DIR, 1, "NWPBBB"},
    {SOCKET_STEP_PIN_DATA, 1, "NBYTESELECT"}, {SOCKET_STEP_PIN_DIR, 1, "NBYTESELECT"},
    {HW_DELAY, 10000}, {HW_ENABLE_JTAG_PINS, HW_ALL_PINS}, {HW_DELAY, 10000},
};

} // namespace

PGME_ASC_HW_ALGORITHM::PGME_ASC_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open,
                                             TAPX_CHAIN* tapx_chain)
    : PGME_HW_ALGORITHM(element, open, tapx_chain)
{
}

bool PGME_ASC_HW_ALGORITHM::prepare_hardware_for_programming()
{
    // A null element gives false before a single step runs. The step count comes from the array
    // itself, so steps can be added to the table without a change here.
    return m_element && prepare_serial_socket(k_asc_pins, sizeof(k_asc_pins) / sizeof(k_asc_pins[0]));
}

PGME_KEDRA_HW_ALGORITHM::PGME_KEDRA_HW_ALGORITHM(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open,
                                                 TAPX_CHAIN* tapx_chain)
    : PGME_HW_ALGORITHM(element, open, tapx_chain)
{
}

bool PGME_KEDRA_HW_ALGORITHM::prepare_hardware_for_programming()
{
    return m_element && prepare_serial_socket(k_kedra_pins, sizeof(k_kedra_pins) / sizeof(k_kedra_pins[0]));
}

// A member of the base class, defined here because k_kedra_pins is visible in this file alone. It
// runs the same steps through serial_power_on and, unlike the preparation above, does not test
// m_element.
bool PGME_HW_ALGORITHM::kedra_power_on()
{
    return serial_power_on(k_kedra_pins, sizeof(k_kedra_pins) / sizeof(k_kedra_pins[0]));
}

namespace {

template <class PREPARATION>
bool prepare(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain)
{
    // Lives on the stack for this one call with its concrete type, so the family's own
    // prepare_hardware_for_programming runs.
    PREPARATION preparation(element, open, tapx_chain);
    // A refused command would otherwise fail the claim without a word.
    preparation.name_refused_commands();
    return preparation.prepare_hardware_for_programming();
}

} // namespace

bool pgme_prepare_socket(const PGM_CHAIN_ELEMENT* element, TAPX_OPEN* open, TAPX_CHAIN* tapx_chain)
{
    // A null element or device is replaced by 0 before the switch, so neither pointer is followed
    // when null.
    const PGM_DEVICE* device = element ? element->get_device() : nullptr;
    switch (device ? device->get_user_family_type() : 0) {
    case DEV_FAMILY_ASC:
        return prepare<PGME_ASC_HW_ALGORITHM>(element, open, tapx_chain);
    case DEV_FAMILY_LORIX1:
    case DEV_FAMILY_LORIX2:
        return prepare<PGME_CPLD_HW_ALGORITHM>(element, open, tapx_chain);
    case DEV_FAMILY_ZENTI_45:
    case DEV_FAMILY_ZENTI:
    case DEV_FAMILY_ZENTI_48:
        return prepare<PGME_ZENTI_HW_ALGORITHM>(element, open, tapx_chain);
    case DEV_FAMILY_SEVRIN:
    case DEV_FAMILY_DRAVO:
        return prepare<PGME_DRAVO_HW_ALGORITHM>(element, open, tapx_chain);
    case DEV_FAMILY_KEDRA:
        return prepare<PGME_KEDRA_HW_ALGORITHM>(element, open, tapx_chain);
    default:
        return false;
    }
}
