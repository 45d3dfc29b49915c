// The SRAM configuration's procedures for special devices: the done-bit check
// of flash-based (FARNOW) FPGAs configured in SRAM mode, the reload of the
// I/O configuration after start-up, and the internal-oscillator bypass
// around configuration.
#include "pgme_sram_algorithm.h"

#include "devdb.h"
#include "japi.h"
#include "pgm_pcf_container.h"
#include "pgme_msgs.h"

#include <cctype>
#include <string>

namespace {

constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned LOCK_MS = 10000;
constexpr unsigned IDLE_16 = 1;

// Flash-FPGA instructions by role.
constexpr PGM_INSTR_NAME INSTR_IDCODE = DEVDB_INSTR_IDCODE;
constexpr PGM_INSTR_NAME INSTR_ISP_ENABLE = DEVDB_INSTR_ISP_ENABLE;
constexpr PGM_INSTR_NAME INSTR_ISP_DISABLE = DEVDB_INSTR_ISP_DISABLE;
constexpr PGM_INSTR_NAME INSTR_ADDRESS = DEVDB_INSTR_ADDRESS;
constexpr PGM_INSTR_NAME INSTR_READ = DEVDB_INSTR_READ;
constexpr PGM_INSTR_NAME INSTR_DONE_PROGRAM = DEVDB_INSTR_DONE_PROGRAM;
constexpr PGM_INSTR_NAME INSTR_DONE_ERASE = DEVDB_INSTR_DONE_ERASE;
constexpr PGM_INSTR_NAME INSTR_FLASH_STATUS = DEVDB_INSTR_FLASH_STATUS;
// The IOCSR reload's instructions.
constexpr PGM_INSTR_NAME INSTR_HALT = DEVDB_INSTR_HALT;
constexpr PGM_INSTR_NAME INSTR_BYPASS = DEVDB_INSTR_BYPASS;

// Capture-IR bit of a FARNOW device whose done state is present.
constexpr unsigned DONE_STATE = 0x4;
// The flash-address register, bits.
constexpr unsigned FLASH_ADDRESS_BITS = 23;
// The flash ID sits at this address plus 4 per 64 bits of flash width.
constexpr unsigned FLASH_ID_ADDRESS = 0x80001;
// The done-bit words of the FARNOW flash layout: the first goes to done-bit
// positions 0, 2 and 3, the second to position 1.
constexpr unsigned DONE_WORD_FIRST = 0xFFFF0000u;
constexpr unsigned DONE_WORD_SECOND = 0x0000FFFFu;
// Waits of the flash steps, µs.
constexpr unsigned ISP_ENTRY_US = 10000;
constexpr unsigned DONE_ERASE_US = 350000;
constexpr unsigned DONE_WORD_PROGRAM_US = 320;
constexpr unsigned ISP_EXIT_US = 350000;

// Groups of special treatment (PGM_CHAIN_ELEMENT::sondelves_special_treat).
constexpr unsigned GROUP_IOCSR = 0;
constexpr unsigned GROUP_INTOSC = 2;
// Instruction values of the oscillator bypass: on again, and bypassed.
constexpr unsigned INTOSC_ON = 494;
constexpr unsigned INTOSC_OFF = 750;
// The IOCSR reload's waits (µs) and clocks.
constexpr unsigned IOCSR_HALT_US = 100;
constexpr unsigned IOCSR_HALT_CLOCKS = 4096;
constexpr unsigned IOCSR_END_CLOCKS = 1024;
// tapx_access_dr flags of the IOCSR reload.
constexpr unsigned IOCSR_DR_FLAGS = 16;

void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

unsigned whole_opcode(const PGM_CHAIN_ELEMENT* element, PGM_INSTR_NAME role)
{
    const PGM_BIT_ARRAY* bits = element->instr(role);
    return bits ? bits->get_data_in_dword(0, 32) : 0;
}

void word_bytes(unsigned value, unsigned char bytes[4])
{
    for (unsigned i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

} // namespace

bool PGME_JTAG_SRAM_ALGORITHM::delay_and_flush(TAPX_OPEN* open, unsigned microseconds)
{
    TAPX_ERROR error = tapx_delay(open, microseconds);
    if (error == 0)
        error = tapx_flush(open);
    if (error != 0) {
        decode_error(error);
        return false;
    }
    return true;
}

bool PGME_JTAG_SRAM_ALGORITHM::load_flash_address(unsigned value, TAPX_OPEN* open)
{
    unsigned reg = 0;
    for (unsigned b = 0; b < FLASH_ADDRESS_BITS; ++b)
        if ((value >> b) & 1)
            reg |= 1u << (FLASH_ADDRESS_BITS - 1 - b);
    unsigned char bytes[4];
    word_bytes(reg, bytes);
    return m_jtag_chain->load_dr(FLASH_ADDRESS_BITS, bytes, 0, open, 1, 0);
}

unsigned PGME_JTAG_SRAM_ALGORITHM::check_for_qx_done_bit(unsigned index, unsigned* out)
{
    if (out)
        *out &= ~1u;
    const PGM_CHAIN_ELEMENT* element = element_at(index);
    if (!element || !element->is_sram_farnow())
        return 1;
    TAPX_OPEN* open = open_of(index);

    // The flash geometry: the last done-bit region of PCF record 1.
    const PGM_DEVICE* device = element->get_device();
    const PGM_PCF_CONTAINER* container = device->get_pcf_info();
    if (!container) {
        internal_error("device->get_pcf_info() != NULL", __LINE__);
        return 0;
    }
    std::string name = device->get_name();
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const PGM_PCF_FILE_INFO* pcf = container->get_pcf_file_info(name, 1);
    if (!pcf) {
        internal_error("pcf != NULL", __LINE__);
        return 0;
    }
    unsigned width = 0, address = 0;
    for (size_t i = 0; i < pcf->region_kinds.size() && i < pcf->region_widths.size() &&
                       i < pcf->region_addresses.size();
         ++i)
        if (pcf->region_kinds[i] == PGM_PCF_REGION_DONE_BITS) {
            width = pcf->region_widths[i];
            address = pcf->region_addresses[i];
        }
    if (width != 64 && width != 128) {
        internal_error("flash_width == 64 || flash_width == 128", __LINE__);
        return 0;
    }

    // Enter flash mode and check that the flash is the device's.
    unsigned capture = 0;
    unsigned char word[4] = {0, 0, 0, 0};
    bool ok = load_instruction(INSTR_ISP_ENABLE, IDLE_16, &capture) && delay_and_flush(open, ISP_ENTRY_US) &&
              load_instruction(INSTR_ADDRESS, IDLE_16, nullptr) &&
              load_flash_address(FLASH_ID_ADDRESS + 4 * (width / 64), open) &&
              load_instruction(INSTR_READ, IDLE_16, nullptr) && read_now(32, word, open, 3) &&
              element->check_qx_fid(word, true);
    unsigned result = 0;
    bool written = false;
    if (ok && (capture & DONE_STATE)) {
        result = 1;
    } else if (ok) {
        if (out)
            *out |= 1u;
        // Erase the done bits, then write the four words while the flash
        // reports success.
        load_instruction(INSTR_ADDRESS, IDLE_16, nullptr);
        load_flash_address(0, open);
        unsigned char status = 0;
        bool going = load_instruction(INSTR_DONE_ERASE, IDLE_16, nullptr) && delay_and_flush(open, DONE_ERASE_US) &&
                     load_instruction(INSTR_FLASH_STATUS, IDLE_16, nullptr) && read_now(1, &status, open, 1) &&
                     (status & 1);
        const unsigned positions[4][2] = {
            {address / 4 - 1 - width / 32, DONE_WORD_FIRST},
            {14 * (width / 64), DONE_WORD_SECOND},
            {address / 4, DONE_WORD_FIRST},
            {address / 4 + width / 32, DONE_WORD_FIRST},
        };
        for (unsigned p = 0; going && p < 4; ++p) {
            unsigned char data[4];
            word_bytes(positions[p][1], data);
            status = 0;
            going = load_instruction(INSTR_ADDRESS, IDLE_16, nullptr) && load_flash_address(positions[p][0], open) &&
                    load_instruction(INSTR_DONE_PROGRAM, IDLE_16, nullptr) &&
                    m_jtag_chain->load_dr(32, data, 0, open, 3, 0) && delay_and_flush(open, DONE_WORD_PROGRAM_US) &&
                    load_instruction(INSTR_FLASH_STATUS, IDLE_16, nullptr) && read_now(1, &status, open, 1) &&
                    (status & 1);
        }
        written = going;
    }

    // Leave flash mode; after a complete rewrite the done state must show.
    load_instruction(INSTR_ISP_DISABLE, IDLE_16, nullptr);
    delay_and_flush(open, ISP_EXIT_US);
    if (written) {
        unsigned char id[4];
        result = load_instruction(INSTR_IDCODE, IDLE_16, &capture) && read_now(32, id, open, 1) &&
                         load_instruction(INSTR_IDCODE, IDLE_16, &capture) && (capture & DONE_STATE)
                     ? 1
                     : 0;
    }
    return result;
}

bool PGME_JTAG_SRAM_ALGORITHM::reconfigure_iocsr(unsigned)
{
    bool result = true;
    for (auto it = m_device_chain->begin(); result && it != m_device_chain->end(); ++it) {
        PGM_CHAIN_ELEMENT* element = *it;
        const unsigned position = element->get_tap_position();
        if (!set_active_device(position, ALL) || !element->sondelves_special_treat(GROUP_IOCSR))
            continue;
        const unsigned bits = element->get_iocsr_size();
        const PGMIO_BITFIELD* bitfield = element->get_bitfield();
        const unsigned char* raw = bitfield ? bitfield->get_cff_base_address() : nullptr;
        if (bits == 0) {
            internal_error("iocsr_bits > 0", __LINE__);
            result = false;
        } else if (!bitfield) {
            internal_error("bitfield != NULL", __LINE__);
            result = false;
        } else if (!raw) {
            internal_error("cff_raw_data != NULL", __LINE__);
            result = false;
        } else if (bitfield->get_n_bits() < bits) {
            // The chain's bits come from the bitstream: a shorter one cannot
            // give them.
            internal_error("iocsr_bits <= bitfield->get_n_bits()", __LINE__);
            result = false;
        }
        if (!result)
            break;

        const unsigned halt = whole_opcode(element, INSTR_HALT), idcode = whole_opcode(element, INSTR_IDCODE),
                       bypass = whole_opcode(element, INSTR_BYPASS);
        const TAPX_CLAIM claims[3] = {{TAPX_CLAIM_EXCLUSIVE, halt},
                                      {TAPX_CLAIM_EXCLUSIVE, idcode},
                                      {TAPX_CLAIM_EXCLUSIVE, bypass}};
        TAPX_OPEN* open = nullptr;
        if (!JAPI::open_tapx_device(m_chain, position, &open, claims, 3, "Borvane Programmer reconfigure IOCSR", true,
                                    true)) {
            result = false;
            break;
        }
        unsigned char readback[4];
        TAPX_ERROR error = tapx_access_ir(open, halt, nullptr, 0);
        if (!error)
            error = tapx_delay(open, IOCSR_HALT_US);
        if (!error)
            error = tapx_run_test_idle(open, IOCSR_HALT_CLOCKS);
        if (!error)
            error = tapx_access_dr(open, bits, IOCSR_DR_FLAGS, 0, bits, raw, 0, 0, nullptr);
        if (!error)
            error = tapx_access_ir(open, idcode, nullptr, 0);
        if (!error)
            error = tapx_access_dr(open, 32, IOCSR_DR_FLAGS, 0, 0, nullptr, 0, 32, readback);
        if (!error)
            error = tapx_access_ir(open, bypass, nullptr, 0);
        if (!error)
            error = tapx_run_test_idle(open, IOCSR_END_CLOCKS);
        const TAPX_ERROR unlocked = tapx_unlock(open);
        const TAPX_ERROR closed = tapx_close_device(open);
        result = error == 0 && unlocked == 0 && closed == 0;
    }
    reset_flags();
    return result;
}

bool PGME_JTAG_SRAM_ALGORITHM::intosc_bypass(bool on)
{
    const unsigned value = on ? INTOSC_ON : INTOSC_OFF;
    bool result = true;
    for (auto it = m_device_chain->begin(); result && it != m_device_chain->end(); ++it) {
        PGM_CHAIN_ELEMENT* element = *it;
        const unsigned position = element->get_tap_position();
        if (!set_active_device(position, ALL) || !element->sondelves_special_treat(GROUP_INTOSC))
            continue;
        const TAPX_CLAIM claim = {TAPX_CLAIM_EXCLUSIVE, value};
        TAPX_OPEN* open = nullptr;
        if (!JAPI::open_tapx_device(m_chain, position, &open, &claim, 1, "Borvane Programmer bypass INTOSC", true,
                                    true)) {
            result = false;
            break;
        }
        unsigned capture = 0;
        const TAPX_ERROR loaded = tapx_access_ir(open, value, &capture, 0);
        const TAPX_ERROR unlocked = tapx_unlock(open);
        const TAPX_ERROR closed = tapx_close_device(open);
        result = loaded == 0 && unlocked == 0 && closed == 0;
    }
    reset_flags();
    return result;
}

bool PGME_JTAG_SRAM_ALGORITHM::check_need_intosc_bypass()
{
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (set_active_device(element->get_tap_position(), ALL) && element->sondelves_special_treat(GROUP_INTOSC))
            return true;
    return false;
}

bool PGME_JTAG_SRAM_ALGORITHM::unlock_chain()
{
    TAPX_OPEN* first = m_open_ids && m_n_open ? m_open_ids[0] : nullptr;
    TAPX_ERROR error = tapx_lock(first, LOCK_MS, TAPX_PACK_QUEUE);
    if (error == 0)
        error = tapx_unlock(first);
    if (error != 0)
        decode_error(error);
    const bool closed = unlock(true);
    return closed && error == 0;
}
