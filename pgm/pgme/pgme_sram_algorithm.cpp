// SRAM configuration of FPGAs over JTAG, the bitstream in one data scan through the chain.
#include "pgme_sram_algorithm.h"

#include "devdb.h"
#include "pgmdev_dev_info_manager.h"
#include "pgme_algorithm_steps.h"
#include "pgme_msgs.h"
#include "pgmio_f2p.h"
#include "sup_ini.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned LOCK_MS = 10000;

// Instructions by role (the device table's roles).
constexpr PGM_INSTR_NAME INSTR_CONFIG = DEVDB_INSTR_PROGRAM;
constexpr PGM_INSTR_NAME INSTR_STATUS = DEVDB_INSTR_STATUS;
constexpr PGM_INSTR_NAME INSTR_STARTUP = DEVDB_INSTR_STARTUP;
constexpr PGM_INSTR_NAME INSTR_HALT = DEVDB_INSTR_HALT;
constexpr PGM_INSTR_NAME INSTR_CONFIG_ABORT = DEVDB_INSTR_CONFIG_ABORT;
constexpr PGM_INSTR_NAME INSTR_PRE_CONFIG = DEVDB_INSTR_PRE_CONFIG;
constexpr PGM_INSTR_NAME INSTR_POWER_UP = DEVDB_INSTR_POWER_UP;
// init_chain claims the instructions of roles 0 to 77.
constexpr unsigned CLAIMED_ROLES = 78;
// An instruction the device lacks reads as BYPASS: all ones in 10 bits.
constexpr unsigned NO_INSTRUCTION = 1023;

// Idle selectors of load_instruction: 1 adds 16 Run-Test/Idle clocks, 2 none.
constexpr unsigned IDLE_16 = 1;
constexpr unsigned NO_IDLE = 2;
// Run-Test/Idle clocks after CONFIG for devices that need them, and the waits
// of the power-up instruction (µs and clocks).
constexpr unsigned CONFIG_IDLE_CLOCKS = 8192;
constexpr unsigned POWER_UP_WAIT_US = 100000;
constexpr unsigned POWER_UP_CLOCKS = 100000;

// Family whose bitstreams are aligned by padding bits in front.
constexpr unsigned FAMILY_PADDED = DEV_FAMILY_FPGA_71;
// HALT mode caps the JTAG clock of FARNOW SRAM elements, Hz.
constexpr unsigned HALT_CLOCK_CAP_HZ = 20000000;
// The longest scan any cable takes in one piece, bits; first-generation
// LanProbe cables need their limits beyond it.
constexpr uint64_t ONE_SCAN_LIMIT = 0x6000000;
// Limits are whole 32-bit words.
constexpr unsigned WORD_MASK = ~31u;

bool names_first_gen_lanprobe(const char* name)
{
    return std::strncmp(name, "LanProbe", 8) == 0 && std::strncmp(name + 8, "II", 2) != 0;
}

// A TAPX result that is not success is posted; true when it was an error.
bool posted_error(TAPX_ERROR error)
{
    if (error == 0)
        return false;
    decode_error(error);
    return true;
}

// The option bit of the second pass of a two-pass device; false after the
// internal error when the element does not take it.
bool set_second_pass_bit(PGM_CHAIN_ELEMENT* element, unsigned char disable)
{
    unsigned nbits = 0;
    if (!element->modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED, &disable, sizeof(disable), &nbits)) {
        MSG_INTERNAL_ERROR::report("element->modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED, &disable, "
                                   "sizeof(disable), nbits)",
                                   "PGME", __FILE__, __LINE__);
        return false;
    }
    if (nbits != 1) {
        MSG_INTERNAL_ERROR::report("nbits == 1", "PGME", __FILE__, __LINE__);
        return false;
    }
    return true;
}

} // namespace

PGME_JTAG_SRAM_ALGORITHM::PGME_JTAG_SRAM_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                                   TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "SRAM",
                          "JTAG ISP/PASSIVE SERIAL multi-device SRAM programming algorithm", "1.0", false)
{
    m_jtag_chain = shifter;
    // Every family the device model configures as SRAM over JTAG.
    PGMDEV_DEV_INFO_MANAGER manager(false, 0);
    for (unsigned i = 0; i < manager.get_n_family_records(); ++i) {
        const PGMDEV_FAMILY_RECORD* record = manager.get_family_record(i);
        if (record->family == DEV_FAMILY_NONE || record->sram_config == 0)
            continue;
        if (record->family >= DEV_FAMILY_MAX) {
            MSG_INTERNAL_ERROR::report("family < DEV_FAMILY_MAX", "PGME", __FILE__, __LINE__);
            continue;
        }
        set_family_mask(record->family);
    }
    reset_flags();
}

PGM_CHAIN_ELEMENT* PGME_JTAG_SRAM_ALGORITHM::element_at(unsigned tap) const
{
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (element->get_tap_position() == tap)
            return element;
    return nullptr;
}

TAPX_OPEN* PGME_JTAG_SRAM_ALGORITHM::open_of(unsigned tap)
{
    const unsigned slot = get_id_index(tap);
    return m_open_ids && slot < m_n_open && slot < m_device_chain->size() ? m_open_ids[slot] : nullptr;
}

bool PGME_JTAG_SRAM_ALGORITHM::read_now(unsigned n_bits, unsigned char* bytes, TAPX_OPEN* open, unsigned idle)
{
    if (!m_jtag_chain->read_dr(n_bits, bytes, false, 1, open, idle))
        return false;
    return !posted_error(tapx_flush(open));
}

bool PGME_JTAG_SRAM_ALGORITHM::set_active_device(unsigned index, unsigned)
{
    if (index == DEFAULT_STATE)
        m_n_active = 0;
    bool ok = true;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned mask = element->get_operation_mask();
        if (mask == 0 || !pgme_in_families(element, *m_family_mask, m_device_chain->size()) ||
            element->is_farnow(false) || element->is_ekp(false))
            continue;
        const unsigned tap = element->get_tap_position();
        const bool selected = index == DEFAULT_STATE || index == tap;
        if (mask & PGM_OP_PROGRAM) {
            m_op_mask[tap].set_active(selected);
            if (index == DEFAULT_STATE)
                ++m_n_active;
        } else if ((mask & (PGM_OP_BLANK_CHECK | PGM_OP_EXAMINE)) && element->get_device()->get_capability().status_capable) {
            m_op_mask[tap].set_active(selected);
        } else {
            MSG_INTERNAL_ERROR::report("Invalid operation", "PGME", __FILE__, __LINE__);
            ok = false;
        }
    }
    m_jtag_chain->set_padding(index);
    m_jtag_chain->set_mask(m_op_mask);
    m_active_device = index;
    if (!ok)
        return false;
    return index == DEFAULT_STATE || (index < m_device_chain->size() && m_op_mask[index].active());
}

void PGME_JTAG_SRAM_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_JTAG_SRAM_ALGORITHM::read_user_code(unsigned)
{
    return false;
}

bool PGME_JTAG_SRAM_ALGORITHM::init_chain()
{
    std::vector<unsigned> codes;
    bool first = true;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        if (first) {
            for (PGM_INSTR_NAME name = 0; name < CLAIMED_ROLES; ++name) {
                const PGM_BIT_ARRAY* bits = element->instr(name);
                const unsigned code = bits ? bits->get_data_in_dword(0, 10) : NO_INSTRUCTION;
                if (code != NO_INSTRUCTION)
                    codes.push_back(code);
            }
            first = false;
        }
        if (element->get_halt_flag() || cfg_is_on("HALT_ON_CHIP_CC", false))
            m_halt_mode = true;
    }
    if (!lock(codes.data(), unsigned(codes.size()), TAPX_PACK_QUEUE)) {
        unlock(true);
        return false;
    }
    return true;
}

bool PGME_JTAG_SRAM_ALGORITHM::init(unsigned index)
{
    set_active_device(index, ALL);
    bool result = true;
    const PGM_CHAIN_ELEMENT* element = element_at(index);

    char hardware[128] = {0};
    if (tapx_print_hardware_name(m_chain, hardware, sizeof hardware) != 0)
        hardware[0] = '\0';
    if (names_first_gen_lanprobe(hardware)) {
        m_first_gen_lanprobe = true;
        if (posted_error(tapx_lock_chain(m_chain, LOCK_MS))) {
            result = false;
        } else {
            unsigned limit = 0;
            if (tapx_get_parameter(m_chain, "MaxShiftLen", &limit) == 0) {
                m_cable_piece_limit = limit & WORD_MASK;
            } else if (m_device_chain->size() == 1) {
                // A negative setting means no chunk size.
                const int chunk = cfg_get_int_value("pgme_sram_max_shift_size", 0);
                m_configured_chunk_size = chunk > 0 ? unsigned(chunk) & WORD_MASK : 0;
            }
            tapx_unlock_chain(m_chain);
        }
    }

    // HALT mode runs FARNOW SRAM elements at no more than the cap. Once the
    // clock was lowered, the saved value is the cable's own and stays.
    if (m_halt_mode && element && element->is_sram_farnow() && !m_clock_changed &&
        tapx_lock_chain(m_chain, LOCK_MS) == 0) {
        unsigned clock = 0;
        if (tapx_get_parameter(m_chain, "JtagClock", &clock) == 0) {
            m_saved_jtag_clock = clock;
            if (clock > HALT_CLOCK_CAP_HZ) {
                if (posted_error(tapx_set_parameter(m_chain, "JtagClock", HALT_CLOCK_CAP_HZ)))
                    result = false;
                else
                    m_clock_changed = true;
            }
        }
        tapx_unlock_chain(m_chain);
    }

    TAPX_OPEN* open = open_of(index);
    if (m_lock_at_init) {
        if (posted_error(tapx_lock(open, LOCK_MS, TAPX_PACK_QUEUE)))
            return false;
        m_locked_open = open;
    }
    if (!result || !element)
        return false;

    if (element->get_device()->get_capability().power_up_instr) {
        load_instruction(INSTR_POWER_UP, IDLE_16, nullptr);
        posted_error(tapx_delay(open, POWER_UP_WAIT_US));
        posted_error(tapx_run_test_idle(open, POWER_UP_CLOCKS));
    }
    return read_id_code(index, true, true) == 1;
}

unsigned PGME_JTAG_SRAM_ALGORITHM::program(unsigned, unsigned* out)
{
    bool ok = true;
    unsigned count = 0;
    for (auto it = m_device_chain->begin(); ok && it != m_device_chain->end(); ++it) {
        PGM_CHAIN_ELEMENT* element = *it;
        const unsigned p = element->get_tap_position();
        if (!set_active_device(p, ALL))
            continue;
        const PGM_DEVICE_CAPABILITY& caps = element->get_device()->get_capability();
        const unsigned passes = 1 + (m_two_pass ? caps.extra_config_passes : 0);

        // A failed pass ends the device: its second pass would count it as
        // configured.
        for (unsigned pass = 0; pass < 2 && pass < passes && ok; ++pass) {
            if (pass == 1) {
                ok = set_second_pass_bit(element, 1);
                if (!ok)
                    break;
            }
            std::unique_ptr<PGMIO_BIT_VECTOR> bits(PGMIO_F2P::create_concatenated_bitstream(
                element, &ok, true, true, caps.bitstream_option, 0, false, nullptr));
            pgme_post_msg(MSG_PGME::I::JTAG_CONFIG_STARTED(int(p + 1)));
            m_lock_at_init = pass == 0 || passes == 1;
            m_unlock_at_end = pass == 1 || passes == 1;

            if (ok && bits && jtag_program(bits.get(), out, p)) {
                if (m_unlock_at_end) {
                    ++count;
                    reset_flags();
                }
            } else {
                ok = false;
                if (m_unlock_at_end)
                    reset_flags();
            }
            bits.reset();

            if (pass == 1) {
                ok = set_second_pass_bit(element, 0) && ok;
            } else if (passes > 1 && ok) {
                end_startup(p);
            }
        }
    }
    return ok ? count : 0;
}

bool PGME_JTAG_SRAM_ALGORITHM::jtag_program(PGMIO_BIT_VECTOR* bits, unsigned* out, unsigned index)
{
    const PGM_CHAIN_ELEMENT* element = element_at(index);
    if (!bits || !element) {
        MSG_INTERNAL_ERROR::report("bits != NULL && element != NULL", "PGME", __FILE__, __LINE__);
        return false;
    }
    const PGM_DEVICE* device = element->get_device();
    const PGM_DEVICE_CAPABILITY& caps = device->get_capability();

    // The shift always covers the padding bits the builder puts after the
    // bitstream, so the vector's buffer must hold them.
    if (bits->get_padding() < PGMIO_F2P::PAD_BITS) {
        MSG_INTERNAL_ERROR::report("bits->get_padding() >= PGMIO_F2P::PAD_BITS", "PGME", __FILE__, __LINE__);
        return false;
    }
    const unsigned char* data = bits->get_data();
    uint64_t n = uint64_t(bits->get_length()) + PGMIO_F2P::PAD_BITS;
    std::vector<unsigned char> padded;
    if (device->get_family_type() == FAMILY_PADDED) {
        const unsigned r = (unsigned(cfg_get_int_value("PGME_JTAG_PGM_EXTRA_TCK_CYCLES", 0)) + index) % 8;
        if (r != 0) {
            // The first `pad` bits shifted are zeros; the bitstream (and as
            // many of the builder's padding bits) follows moved up by `pad`,
            // then ones to the end of the buffer.
            const unsigned pad = 8 - r;
            n += pad;
            padded.assign(size_t((n + 7) / 8), 0);
            const uint64_t moved = n - PGMIO_F2P::PAD_BITS;
            const size_t in_bytes = size_t((moved + 7) / 8);
            for (size_t j = 0; j < padded.size(); ++j) {
                const unsigned here = j < in_bytes ? data[j] : 0;
                const unsigned before = j > 0 && j - 1 < in_bytes ? data[j - 1] : 0;
                padded[j] = static_cast<unsigned char>((here << pad) | (before >> (8 - pad)));
            }
            // Bits of the source byte beyond `moved` came along: the ones
            // from bit moved + pad on replace them.
            const uint64_t ones_from = moved + pad;
            padded[ones_from / 8] = static_cast<unsigned char>(padded[ones_from / 8] | (0xFFu << (ones_from % 8)));
            for (size_t j = size_t(ones_from / 8) + 1; j < padded.size(); ++j)
                padded[j] = 0xFF;
            data = padded.data();
        }
    }
    if (n > 0xFFFFFFFFull) {
        MSG_INTERNAL_ERROR::report("n_bits <= 0xFFFFFFFF", "PGME", __FILE__, __LINE__);
        return false;
    }
    const unsigned total = unsigned(n);

    m_total_bits = total;
    if (m_programmer)
        m_programmer->set_percent_complete(0);
    std::unique_ptr<PGME_SRAM_PROGRESS_CONTEXT> context(new PGME_SRAM_PROGRESS_CONTEXT{this, total});

    TAPX_OPEN* open = nullptr;
    bool registered = false;
    bool ok = init(index) && check_for_qx_done_bit(index, out) != 0;
    if (ok) {
        open = open_of(index);
        m_total_bits = total;
        progress_indicator(context.get(), 0);
        registered = !posted_error(tapx_register_progress_callback(open, &progress_indicator, context.get()));
        ok = registered;
    }

    // Instructions before configuration.
    if (ok && caps.pre_config_instr) {
        ok = load_instruction(INSTR_PRE_CONFIG, IDLE_16, nullptr);
        posted_error(tapx_flush(open));
        if (ok && m_halt_mode) {
            ok = load_instruction(INSTR_HALT, IDLE_16, nullptr);
            posted_error(tapx_flush(open));
        }
    } else if (ok && m_halt_mode) {
        ok = load_instruction(INSTR_HALT, IDLE_16, nullptr);
        posted_error(tapx_flush(open));
    }

    const unsigned selector = caps.idle_clocks ? IDLE_16 : NO_IDLE;
    auto enter_configuration = [&] {
        if (!load_instruction(INSTR_CONFIG, selector, nullptr))
            return false;
        if (posted_error(tapx_delay(open, caps.config_delay_us)))
            return false;
        return !(caps.idle_clocks && posted_error(tapx_run_test_idle(open, CONFIG_IDLE_CLOCKS)));
    };
    if (ok)
        ok = enter_configuration();
    // A device that may still be in power-on reset hears CONFIG again (a
    // negative setting is no delay).
    const int por_delay = cfg_get_int_value("PGME_JTAG_PGM_POR_DELAY", 0);
    if (ok && por_delay > 0)
        ok = !posted_error(tapx_delay(open, unsigned(por_delay))) && enter_configuration();

    // Scan size: one scan of the whole shift, except on first-generation
    // LanProbe cables beyond the one-scan limit.
    uint64_t scan_size = n, piece_size = n;
    if (n > ONE_SCAN_LIMIT && m_first_gen_lanprobe) {
        if (m_cable_piece_limit != 0 && m_cable_piece_limit < n) {
            piece_size = m_cable_piece_limit;
        } else if (m_configured_chunk_size != 0) {
            scan_size = std::min<uint64_t>(m_configured_chunk_size, n);
        } else {
            pgme_post_msg(MSG_PGME::E::PGME_SRAM_DEVICE_TOO_LARGE(device->get_name(), int(index + 1)));
            ok = false;
        }
    }

    if (ok) {
        for (uint64_t offset = 0; ok && offset < n;) {
            const uint64_t k = std::min(n - offset, scan_size);
            ok = m_jtag_chain->load_dr(unsigned(k), data + offset / 8, 4, open, 0, unsigned(piece_size));
            offset += k;
        }
        // The queue goes to the cable now, so that a stop asked during the
        // shift is seen right after it and a failed shift fails the device.
        ok = !posted_error(tapx_flush(open)) && ok;
        ok = ok && !(m_programmer && m_programmer->get_user_stop());
    }

    if (ok && !cfg_is_on("use_clkusr_during_programming", false))
        ok = status(index) != 0;
    if (!ok && caps.pre_config_instr && open)
        load_instruction(INSTR_CONFIG_ABORT, IDLE_16, nullptr);

    // Clean-up.
    if (!open)
        open = open_of(index);
    if (registered)
        tapx_register_progress_callback(open, nullptr, nullptr);
    if (m_unlock_at_end) {
        // A device whose lock was never taken has none to give back.
        const bool unlocked = m_locked_open != open || !posted_error(tapx_unlock(open));
        m_locked_open = nullptr;
        if (!unlocked || !ok) {
            unlock(true);
            ok = false;
        }
    }
    return ok;
}

void PGME_JTAG_SRAM_ALGORITHM::progress_indicator(void* context, unsigned done_bits)
{
    static unsigned previous = 0;
    auto* progress = static_cast<PGME_SRAM_PROGRESS_CONTEXT*>(context);
    if (!progress || !progress->algorithm)
        return;
    if (done_bits < previous)
        previous = 0;
    const unsigned increase = done_bits - previous;
    previous = done_bits;
    // The base restarts its count on 0; a repeated count is no progress.
    if (increase == 0 && done_bits != 0)
        return;
    progress->algorithm->PGME_ALGORITHM::progress_indicator(increase);
}

unsigned PGME_JTAG_SRAM_ALGORITHM::status(unsigned index)
{
    set_active_device(index, ALL);
    PGM_CHAIN_ELEMENT* element = element_at(index);
    if (!element)
        return 0;
    const PGM_DEVICE_CAPABILITY& caps = element->get_device()->get_capability();
    const bool active = index < m_device_chain->size() && m_op_mask[index].active();
    PGM_BIT_ARRAY& bits = element->get_status_bits();
    bits.resize(active ? caps.status_bits : 1);

    if (!load_instruction(INSTR_STATUS, IDLE_16, nullptr))
        return 0;
    if (!read_now(bits.n_bits(), bits.set_data(), open_of(index), 1))
        return 0;
    if (!active)
        return 0;
    if (!bits.get_bit(caps.conf_done_bit)) {
        pgme_post_msg(MSG_PGME::E::DEVICE_CONDONE_ERROR(int(index + 1)));
        return 0;
    }
    return 1;
}

bool PGME_JTAG_SRAM_ALGORITHM::end(unsigned index)
{
    set_active_device(index, ALL);
    // The start-up reaches every device at once, and the server scans only
    // through locked opens: every open is locked for it (the first one's
    // lock decides whether they are unlocked again).
    TAPX_OPEN* first = m_open_ids && m_n_open ? m_open_ids[0] : nullptr;
    const bool locked = !posted_error(tapx_lock(first, LOCK_MS, TAPX_PACK_QUEUE));
    for (unsigned slot = 1; locked && slot < m_n_open && slot < m_device_chain->size(); ++slot)
        if (m_open_ids[slot])
            posted_error(tapx_lock(m_open_ids[slot], LOCK_MS, TAPX_PACK_QUEUE));

    const bool started = load_instruction(INSTR_STARTUP, IDLE_16, nullptr);
    unsigned startup_clocks = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (element->get_device())
            startup_clocks = std::max(startup_clocks, element->get_device()->get_capability().startup_clocks);
    bool ids = false;
    if (started && !posted_error(tapx_run_test_idle(first, startup_clocks)))
        ids = read_id_code(index, false, true) == n_active(ALL, false, false, ALL);

    bool unlock_failed = false;
    for (unsigned slot = 1; locked && slot < m_n_open && slot < m_device_chain->size(); ++slot)
        if (m_open_ids[slot])
            unlock_failed = posted_error(tapx_unlock(m_open_ids[slot])) || unlock_failed;
    bool result;
    if (locked && (posted_error(tapx_unlock(first)) || unlock_failed)) {
        reset_flags();
        unlock(true);
        result = false;
    } else {
        reset_flags();
        const bool closed = unlock(true);
        result = ids && closed;
        if (result)
            result = reconfigure_iocsr(ALL);
        if (result)
            result = intosc_bypass(true);
    }

    if (m_clock_changed && m_saved_jtag_clock != 0) {
        if (tapx_lock_chain(m_chain, LOCK_MS) != 0)
            return result;
        if (posted_error(tapx_set_parameter(m_chain, "JtagClock", m_saved_jtag_clock)))
            result = false;
        tapx_unlock_chain(m_chain);
    }
    return result;
}

bool PGME_JTAG_SRAM_ALGORITHM::end_startup(unsigned index)
{
    if (!load_instruction(INSTR_STARTUP, IDLE_16, nullptr))
        return false;
    const PGM_CHAIN_ELEMENT* element = element_at(index);
    const unsigned clocks = element ? element->get_device()->get_capability().startup_clocks : 0;
    if (posted_error(tapx_run_test_idle(open_of(index), clocks)))
        return false;
    return read_id_code(index, false, true) == 1;
}
