#include "pgme_brell_kedra_algorithm.h"

#include "devdb.h"
#include "pgme_cpld_algorithm.h"
#include "sup_msg.h"
#include "tapx_client.h"

PGME_BRELL_KEDRA_ALGORITHM::PGME_BRELL_KEDRA_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                                       TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "BRELLAN KEDRA",
                          "JTAG ISP multi-device KEDRA/BRELLAN KEDRA programming algorithm", "1.0", false),
      m_brell_kedra(shifter->get_device_chain()->size(), 0)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_KEDRA);
    reset_flags();
}

void PGME_BRELL_KEDRA_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE, true);
}

bool PGME_BRELL_KEDRA_ALGORITHM::set_active_device(unsigned index, unsigned mask, bool all_kinds)
{
    const size_t size = m_device_chain->size();
    unsigned count = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= size)
            continue;
        if (!pgme_in_families(element, *m_family_mask, size)) {
            m_op_mask[tap].clear();
            continue;
        }
        if (element->get_operation_mask() == 0)
            continue;
        pgme_cpld_set_step_flags(m_op_mask[tap], index == DEFAULT_STATE || index == tap,
                                 element->get_operation_mask() & mask);
        count += m_op_mask[tap].active();
    }
    m_active_device = index;
    if (count >= 1 && !all_kinds) {
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const unsigned tap = element->get_tap_position();
            if (tap >= size || !m_op_mask[tap].active())
                continue;
            const bool behind_controller = m_brell_kedra[tap] != 0;
            if (behind_controller != m_brell_pass) {
                m_op_mask[tap].set_active(false);
                --count;
            }
        }
    }
    m_n_active = count;
    return m_n_active != 0;
}

void PGME_BRELL_KEDRA_ALGORITHM::unlock_chain()
{
    pgme_release_open(m_chain_open);
}

namespace {

// Waits of the whole-chain open (ms): for the chain lock while opening, then
// for the lock of the open itself.
constexpr unsigned CHAIN_LOCK_WAIT_MS = 10000;
constexpr unsigned OPEN_LOCK_WAIT_MS = 1000;
constexpr unsigned RESET_CLOCKS = 5;
// Clocks of a raw data scan besides its shifts: Select-DR, Capture-DR,
// Update-DR, Run-Test/Idle and the entry into Shift-DR.
constexpr unsigned SCAN_OVERHEAD_CLOCKS = 5;

void set_clock_bit(std::vector<unsigned char>& bits, size_t clock)
{
    bits[clock / 8] |= static_cast<unsigned char>(1u << (clock % 8));
}

bool clock_bit(const std::vector<unsigned char>& bits, size_t clock)
{
    return (bits[clock / 8] >> (clock % 8)) & 1;
}

} // namespace

bool PGME_BRELL_KEDRA_ALGORITHM::open_chain()
{
    if (m_chain_open)
        return true;
    TAPX_ERROR error = tapx_lock_chain(m_chain, CHAIN_LOCK_WAIT_MS);
    if (error == 0) {
        error = tapx_open_entire_device_chain(m_chain, &m_chain_open, TAPX_CHAIN_JTAG, "Chainlens");
        const TAPX_ERROR unlocked = tapx_unlock_chain(m_chain);
        if (error == 0)
            error = unlocked;
    }
    if (error == 0)
        error = tapx_lock(m_chain_open, OPEN_LOCK_WAIT_MS, TAPX_PACK_QUEUE);
    if (error == 0) {
        std::vector<unsigned char> tms(1, static_cast<unsigned char>((1u << RESET_CLOCKS) - 1));
        error = tapx_any_sequence(m_chain_open, RESET_CLOCKS, nullptr, tms.data(), nullptr);
    }
    if (error != 0) {
        decode_error(error);
        pgme_release_open(m_chain_open);
        return false;
    }
    return true;
}

bool PGME_BRELL_KEDRA_ALGORITHM::run_test_idle(unsigned clocks)
{
    const TAPX_ERROR error = m_chain_open ? tapx_run_test_idle(m_chain_open, clocks) : TAPX_ERROR(0);
    if (!m_chain_open)
        MSG_INTERNAL_ERROR::report("m_chain_open", "PGME", __FILE__, __LINE__);
    else if (error != 0)
        decode_error(error);
    return m_chain_open && error == 0;
}

bool PGME_BRELL_KEDRA_ALGORITHM::send_repeated_jtag_data(unsigned bits, unsigned count,
                                                         std::vector<PGM_BIT_ARRAY>& captures)
{
    captures.clear();
    if (!m_chain_open || bits == 0 || count == 0) {
        MSG_INTERNAL_ERROR::report("m_chain_open && bits > 0 && count > 0", "PGME", __FILE__, __LINE__);
        return false;
    }
    const size_t group = size_t(bits) + SCAN_OVERHEAD_CLOCKS;
    const size_t clocks = group * count;
    std::vector<unsigned char> tms((clocks + 7) / 8, 0);
    std::vector<unsigned char> tdo(tms.size(), 0);
    for (size_t k = 0; k < count; ++k) {
        set_clock_bit(tms, k * group);
        set_clock_bit(tms, k * group + bits + 2);
        set_clock_bit(tms, k * group + bits + 3);
    }
    TAPX_ERROR error = tapx_any_sequence(m_chain_open, unsigned(clocks), nullptr, tms.data(), tdo.data());
    if (error == 0)
        error = tapx_flush(m_chain_open);
    if (error != 0) {
        decode_error(error);
        return false;
    }
    captures.assign(count, PGM_BIT_ARRAY(bits));
    for (size_t k = 0; k < count; ++k)
        for (unsigned i = 0; i < bits; ++i)
            captures[k].set_bit(i, clock_bit(tdo, k * group + 3 + i));
    return true;
}

bool PGME_BRELL_KEDRA_ALGORITHM::init(unsigned)
{
    if (!open_chain())
        return false;
    return PGME_STEP_NOT_AVAILABLE();
}
bool PGME_BRELL_KEDRA_ALGORITHM::erase(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::blank_check(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::program(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::exam(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
unsigned PGME_BRELL_KEDRA_ALGORITHM::verify(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BRELL_KEDRA_ALGORITHM::end(unsigned) { return PGME_STEP_NOT_AVAILABLE(); }
