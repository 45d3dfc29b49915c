// One LORIX1 configuration device in the adapter's socket, worked by the adapter's firmware.
#include "pgme_lorix1_algorithm.h"

#include "pgm_debug.h"
#include "pgm_device_index.h"
#include "pgme_algorithm_steps.h"
#include "pgme_cpld_hw_algorithm.h"
#include "pgme_engine.h"
#include "pgme_msgs.h"
#include "pgme_socket_compare.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <memory>

namespace {

constexpr unsigned CHAIN_LOCK_MS = 10000;
constexpr uint32_t FLAG_NO_ERROR_BIT = 1u << 13;
constexpr unsigned REC_PULSE = 69;
constexpr unsigned REC_UPLOAD = 71;
constexpr uint32_t NO_DATA = 255;
// The no-error bit: bit 11 of word 1 of column 0, enabled by bit 0 of word
// 0 of column 1024; the first 64 words of column 0 tell an erased column.
constexpr unsigned NO_ERROR_COLUMN = 0, NO_ERROR_WORD = 1, ENABLE_COLUMN = 1024;
constexpr uint32_t NO_ERROR_BIT = 0x800;
constexpr unsigned ERASED_CHECK_WORDS = 64;
constexpr uint32_t ERASED_WORD = 0xFFFF;

// The voltage set-ups of the steps.
constexpr HW_PGM_SETUP EXAM_SETUP = {2, 2, 0};
constexpr HW_PGM_SETUP PROGRAM_READBACK_SETUP = {3, 2, 0};
constexpr HW_PGM_SETUP AFTER_PROGRAM_SETUP = {11, 1, 0};
constexpr unsigned PROGRAM_SETUP = 12;
constexpr HW_PGM_SETUP BLANK_CHECK_SETUP = {13, 2, 0};
constexpr HW_PGM_SETUP VERIFY_SETUP = {15, 2, 0};

enum : unsigned char {
    A_ACTIVE = 0x01,
    A_SELECTED = 0x06,
    A_PROGRAM_STEP = 0x10,
    A_BLANK_AFTER_PROGRAM = 0x20,
    A_BLANK = 0x40,
    A_PROGRAM_PLANNED = 0x80,
    B_READBACK_AFTER_PROGRAM = 0x01,
    B_VERIFY_WITH_PROGRAM_SETUP = 0x04,
    B_VERIFY_PLANNED = 0x05,
    B_VERIFY_UNPLANNED = 0x0A,
    B_EXAMINE = 0x10,
    B_SECURE = 0x20,
};

// A TAPX error is posted; true for success.
bool sent(TAPX_ERROR error) { return !pgme_posted_error(error); }

bool send_words(TAPX_CHAIN* chain, unsigned code, const std::vector<uint32_t>& head, const std::vector<uint32_t>& words,
                size_t n)
{
    SET_PARAMETER_BUFFER buffer;
    buffer.add_raw(head.data(), uint32_t(head.size()));
    if (n)
        buffer.add_raw(words.data(), uint32_t(n));
    const TAPX_ERROR e = PGME_HW_ALGORITHM::set_parameter(chain, code, buffer.data, buffer.length);
    delete[] buffer.data;
    return sent(e);
}

} // namespace

PGME_LORIX1_ALGORITHM::PGME_LORIX1_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                             TAPX_CHAIN* tapx_chain)
    : PGME_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "LORIX1",
                     "single-device LORIX1 programming algorithm", "1.0", false),
      m_element(shifter->get_device_chain()->empty() ? nullptr : shifter->get_device_chain()->front())
{
    set_family_mask(DEV_FAMILY_LORIX1);
    reset_flags();
}

bool PGME_LORIX1_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    m_active_device = index;
    const unsigned mask = m_element ? m_element->get_operation_mask() : 0;
    if (mask != 0) {
        const unsigned m = mask & op_mask;
        m_flags_a = static_cast<unsigned char>((m_flags_a & ~A_ACTIVE) | (m != 0 ? A_ACTIVE : 0) | A_SELECTED);
        const bool program = m & PGM_OP_PROGRAM;
        const bool blank = m & PGM_OP_BLANK_CHECK;
        if (program)
            m_flags_a |= A_PROGRAM_STEP | A_PROGRAM_PLANNED | (blank ? A_BLANK_AFTER_PROGRAM : 0);
        else if (blank)
            m_flags_a |= (m_flags_a & A_PROGRAM_STEP) ? A_BLANK_AFTER_PROGRAM : A_BLANK;
        if (m & PGM_OP_VERIFY) {
            const bool planned = (program && !blank) || (m_flags_a & A_PROGRAM_PLANNED);
            m_flags_b |= planned ? B_VERIFY_PLANNED : B_VERIFY_UNPLANNED;
        }
        if (m & PGM_OP_EXAMINE)
            m_flags_b |= B_EXAMINE;
        if (m & PGM_OP_SECURE)
            m_flags_b |= B_SECURE;
    }
    m_n_active = (m_flags_a & A_ACTIVE) ? 1 : 0;
    return index == DEFAULT_STATE || (m_flags_a & A_ACTIVE);
}

void PGME_LORIX1_ALGORITHM::reset_flags() { set_active_device(DEFAULT_STATE, DEFAULT_STATE); }

const HW_VOLTAGE_RECORD* PGME_LORIX1_ALGORITHM::record() const
{
    const PGMIO_PCF_FILE_INFO* info = m_element ? m_element->get_pcf_file_info() : nullptr;
    return info ? info->get_voltage_record() : nullptr;
}

void PGME_LORIX1_ALGORITHM::progress(size_t done, size_t total)
{
    if (m_programmer)
        m_programmer->set_percent_complete(total ? unsigned(done * 100 / total) : 0);
}

void PGME_LORIX1_ALGORITHM::store_init_param_block()
{
    const PGMIO_PCF_FILE_INFO* info = m_element ? m_element->get_pcf_file_info() : nullptr;
    m_record_saved = info != nullptr;
    m_saved_record = info ? info->get_voltage_record_index() : 0;
}

void PGME_LORIX1_ALGORITHM::restore_init_param_block()
{
    PGMIO_PCF_FILE_INFO* info = m_element ? m_element->get_pcf_file_info() : nullptr;
    if (info && m_record_saved)
        info->select_voltage_record(m_saved_record);
}

bool PGME_LORIX1_ALGORITHM::finalize()
{
    restore_init_param_block();
    // A refused release is posted: the run must not end in success.
    return release_hardware();
}

bool PGME_LORIX1_ALGORITHM::fail()
{
    finalize();
    return false;
}

bool PGME_LORIX1_ALGORITHM::end(unsigned) { return finalize(); }

bool PGME_LORIX1_ALGORITHM::lock() { return (m_flags_a & A_ACTIVE) && request_hardware(); }

bool PGME_LORIX1_ALGORITHM::request_hardware()
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "request_hardware(%d): Requesting hardware", 904);
    if (!sent(tapx_lock_chain(m_chain, CHAIN_LOCK_MS)))
        return false;
    if (hardware_setup())
        return true;
    tapx_unlock_chain(m_chain);
    return false;
}

bool PGME_LORIX1_ALGORITHM::hardware_setup()
{
    if (!m_element)
        return false;
    m_element->set_variant_index(0);
    PGME_CPLD_HW_ALGORITHM hw(m_element, nullptr, m_chain);
    return hw.prepare_hardware_for_programming();
}

bool PGME_LORIX1_ALGORITHM::init(unsigned index)
{
    set_active_device(index, DEFAULT_STATE);
    store_init_param_block();
    if (m_element && m_element->get_socket_layout())
        m_element->set_variant_index(0);
    // The programming file's image fills the columns.
    if (m_element && !m_element->load_socket_columns()) {
        MSG_INTERNAL_ERROR::report("programming data bits == socket image bits", "PGME", __FILE__, __LINE__);
        return false;
    }
    if (!lock()) {
        restore_init_param_block();
        return false;
    }
    // The hardware is held from here: a failure gives it back.
    if (!sent(PGME_HW_ALGORITHM::set_parameter(m_chain, HW_LORIX1_INIT, 0)))
        return fail();
    return read_silicon_id(index) != 0;
}

unsigned PGME_LORIX1_ALGORITHM::read_silicon_id(unsigned)
{
    std::vector<uint32_t> ids(SOCKET_SIID_WORDS, 0);
    if (m_element)
        m_element->set_variant_index(0);
    SOCKET_LAYOUT* layout = m_element ? m_element->get_socket_layout() : nullptr;
    bool ok = layout != nullptr;
    size_t t = 0;
    for (size_t l = 0; ok && l < layout->siid_locations.size(); ++l) {
        SOCKET_LOCATION& location = layout->siid_locations[l];
        for (uint32_t j = 0; ok && j < location.size(); ++j, ++t) {
            // The id array holds 256 words: a longer walk cannot be an id.
            ok = t < ids.size() &&
                 send_words(m_chain, HW_LORIX1_SIID_ADDRESS, {location.row, location.first + j}, {}, 0);
            uint32_t value = 0;
            ok = ok && sent(PGME_HW_ALGORITHM::get_parameter(m_chain, HW_LORIX1_DATA, &value));
            if (ok) {
                ids[t] = value;
                location.data[j] = value;
            }
        }
    }
    if (ok && compare_silicon_id(ids.data(), m_element)) {
        m_element->set_variant_index(0);
        return 1;
    }
    pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(1));
    finalize();
    return 0;
}

bool PGME_LORIX1_ALGORITHM::compare_silicon_id(const uint32_t* ids, PGM_CHAIN_ELEMENT* element)
{
    SOCKET_COMPARE_OPTIONS options;
    options.device_number = 1;
    options.record_per_alternative = true;
    options.pass_over_length_mismatch = true;
    return pgme_socket_compare_silicon_id(ids, element, options);
}

uint32_t PGME_LORIX1_ALGORITHM::count_fails(bool use_verify_mask)
{
    return pgme_socket_count_fails(m_element, use_verify_mask);
}

void PGME_LORIX1_ALGORITHM::process_ignore_data_locations(bool to_expected)
{
    pgme_socket_process_ignore_data_locations(m_element, to_expected);
}

bool PGME_LORIX1_ALGORITHM::read_column(unsigned c, const PGMIO_COLUMN& column, const std::vector<uint32_t>& mask,
                                        std::vector<uint32_t>& into)
{
    const uint32_t n = column.size();
    if (!sent(PGME_HW_ALGORITHM::set_parameter(m_chain, HW_LORIX1_READ_COLUMN, c)) ||
        !send_words(m_chain, HW_LORIX1_READ, {column.first_address, n}, mask, n))
        return false;
    for (uint32_t i = 0; i < n; ++i)
        if (!sent(PGME_HW_ALGORITHM::get_parameter(m_chain, HW_LORIX1_DATA, &into[i])))
            return false;
    return true;
}

bool PGME_LORIX1_ALGORITHM::program_exam(HW_PGM_SETUP setup)
{
    bool ok;
    {
        PGME_CPLD_HW_ALGORITHM hw(m_element, nullptr, m_chain);
        ok = hw.lorix1_program_setup(setup);
    }
    msg_vdebug_impl(MSG_D_LEVEL_2, "initial verify for device %d", 1);
    SOCKET_LAYOUT* layout = m_element ? m_element->get_socket_layout() : nullptr;
    if (ok && layout) {
        const size_t count = layout->columns.size();
        for (size_t c = 0; c < count && ok; ++c) {
            PGMIO_COLUMN& column = layout->columns[c];
            if ((m_flags_a & A_ACTIVE) && column.has_data()) {
                ok = read_column(unsigned(c), column, column.verify_mask, column.read_back);
                for (uint32_t i = 0; ok && i < column.size(); ++i)
                    column.read_back[i] &= column.blank_mask[i];
            }
            progress(c, count);
            if (ok && m_programmer && m_programmer->get_user_stop())
                ok = false;
        }
    }
    process_ignore_data_locations(false);
    return ok;
}

bool PGME_LORIX1_ALGORITHM::program_verify(unsigned) { return program_exam(PROGRAM_READBACK_SETUP); }

void PGME_LORIX1_ALGORITHM::pgme_lorix1_copy_buffer(unsigned variant)
{
    SOCKET_LAYOUT* layout = m_element && m_element->get_pcf_info() ? m_element->get_pcf_info()->get_layout(variant)
                                                                   : nullptr;
    if (!layout)
        return;
    for (PGMIO_COLUMN& column : layout->columns)
        if (column.has_data())
            std::copy_n(column.read_back.begin(), column.size(), column.expected.begin());
}

unsigned PGME_LORIX1_ALGORITHM::exam(unsigned index)
{
    progress(0, 0);
    set_active_device(index, PGM_OP_EXAMINE);
    pgme_post_msg(MSG_PGME::I::PERFORMING_EXAMINE_ON_DEVICE(1));
    PGMIO_PCF_INFO* info = m_element ? m_element->get_pcf_info() : nullptr;
    if (!info || !program_exam(EXAM_SETUP))
        return fail();
    const unsigned variant = m_element->get_variant_index();
    pgme_lorix1_copy_buffer(variant);
    info->svf_update_tree(variant);
    const unsigned bits = unsigned(info->get_bit_count());
    PGMIO_BITFIELD* read = new PGMIO_BITFIELD("Programmer", bits);
    read->set_data(info->get_bit_image().data(), bits);
    m_element->set_bitfield(read);
    return 1;
}

unsigned PGME_LORIX1_ALGORITHM::blank_check(unsigned index)
{
    progress(0, 0);
    pgme_post_msg(MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(1));
    set_active_device(index, PGM_OP_BLANK_CHECK);
    bool ok;
    {
        PGME_CPLD_HW_ALGORITHM hw(m_element, nullptr, m_chain);
        ok = hw.lorix1_program_setup(BLANK_CHECK_SETUP);
    }
    SOCKET_LAYOUT* layout = m_element ? m_element->get_socket_layout() : nullptr;
    if (!ok || !layout)
        return fail();
    const size_t count = layout->columns.size();
    for (size_t c = 0; c < count && ok; ++c) {
        PGMIO_COLUMN& column = layout->columns[c];
        if (column.has_data()) {
            ok = read_column(unsigned(c), column, column.blank_mask, column.read_back);
            for (uint32_t i = 0; ok && i < column.size(); ++i) {
                if ((column.read_back[i] & column.blank_mask[i]) == column.blank_mask[i])
                    continue;
                pgme_post_msg(MSG_PGME::E::DEVICE_BLANK_CHECK_ERROR(1));
                msg_vdebug_impl(MSG_D_LEVEL_2, "Blank-check failed at address %04X:%04X", unsigned(c),
                                column.first_address + i);
                ok = false;
            }
        }
        progress(c, count);
        if (ok && m_programmer && m_programmer->get_user_stop())
            ok = false;
    }
    return ok ? 1 : fail();
}

bool PGME_LORIX1_ALGORITHM::force_lorix1_no_error_bit()
{
    SOCKET_LAYOUT* layout = m_element ? m_element->get_socket_layout() : nullptr;
    PGMIO_COLUMN* column = layout ? layout->column(NO_ERROR_COLUMN) : nullptr;
    const PGMIO_COLUMN* enable = layout ? layout->column(ENABLE_COLUMN) : nullptr;
    if (!column || !enable || !column->has_data() || !enable->has_data() || column->size() < ERASED_CHECK_WORDS ||
        enable->size() < 1)
        return false;
    bool erased = true;
    for (unsigned i = 0; i < ERASED_CHECK_WORDS && erased; ++i)
        erased = column->expected[i] == ERASED_WORD;
    if (erased || !(column->expected[NO_ERROR_WORD] & NO_ERROR_BIT) || !(enable->expected[0] & 1))
        return false;
    column->expected[NO_ERROR_WORD] &= ~NO_ERROR_BIT;
    return true;
}

void PGME_LORIX1_ALGORITHM::restore_lorix1_no_error_bit()
{
    SOCKET_LAYOUT* layout = m_element ? m_element->get_socket_layout() : nullptr;
    PGMIO_COLUMN* column = layout ? layout->column(NO_ERROR_COLUMN) : nullptr;
    if (column && column->has_data() && column->size() > NO_ERROR_WORD)
        column->expected[NO_ERROR_WORD] |= NO_ERROR_BIT;
}

unsigned PGME_LORIX1_ALGORITHM::program(unsigned index)
{
    progress(0, 0);
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(1));
    set_active_device(index, PGM_OP_PROGRAM);
    const HW_VOLTAGE_RECORD* rec = record();
    SOCKET_LAYOUT* layout = m_element ? m_element->get_socket_layout() : nullptr;
    if (!rec || !layout)
        return fail();
    bool ok;
    {
        PGME_CPLD_HW_ALGORITHM hw(m_element, nullptr, m_chain);
        ok = hw.lorix1_program_setup({PROGRAM_SETUP, 1, hw_record_word(*rec, REC_PULSE)});
    }
    const bool no_error_bit = hw_record_flags(*rec) & FLAG_NO_ERROR_BIT;
    const bool forced = ok && no_error_bit && force_lorix1_no_error_bit();
    const size_t count = layout->columns.size();
    ok = ok && sent(PGME_HW_ALGORITHM::set_parameter(m_chain, HW_LORIX1_COLUMN_COUNT, uint32_t(count)));
    const uint32_t upload_word = hw_record_word(*rec, REC_UPLOAD);
    for (size_t c = 0; ok && (m_flags_a & A_ACTIVE) && c < count; ++c) {
        const PGMIO_COLUMN& column = layout->columns[c];
        ok = column.has_data()
                 ? send_words(m_chain, HW_LORIX1_UPLOAD, {column.size(), upload_word}, column.expected, column.size())
                 : sent(PGME_HW_ALGORITHM::set_parameter(m_chain, HW_LORIX1_NO_DATA, NO_DATA));
    }
    for (size_t i = 0; ok && i < count; ++i) {
        uint32_t status = 0;
        ok = sent(PGME_HW_ALGORITHM::set_parameter(m_chain, HW_LORIX1_PROGRAM, uint32_t(i))) &&
             sent(PGME_HW_ALGORITHM::get_parameter(m_chain, HW_LORIX1_STATUS, &status)) && status == 1;
        progress(i, count);
        if (ok && m_programmer && m_programmer->get_user_stop())
            ok = false;
    }
    if (ok && (m_flags_b & B_READBACK_AFTER_PROGRAM))
        ok = program_exam(AFTER_PROGRAM_SETUP);
    if (forced)
        restore_lorix1_no_error_bit();
    return ok ? 1 : fail();
}

unsigned PGME_LORIX1_ALGORITHM::verify(unsigned index)
{
    progress(0, 0);
    set_active_device(index, PGM_OP_VERIFY);
    pgme_post_msg(MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE("", 1));
    bool ok;
    bool forced = false;
    if (m_flags_b & B_VERIFY_WITH_PROGRAM_SETUP) {
        ok = program_verify(index);
    } else {
        const HW_VOLTAGE_RECORD* rec = record();
        forced = rec && (hw_record_flags(*rec) & FLAG_NO_ERROR_BIT) && force_lorix1_no_error_bit();
        ok = program_exam(VERIFY_SETUP);
    }
    ok = ok && count_fails(false) == 0;
    if (forced)
        restore_lorix1_no_error_bit();
    if (ok)
        return 1;
    pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(1));
    return fail();
}

std::vector<PGM_CHAIN_ELEMENT*>* PGME_LORIX1_ALGORITHM::create_cpld_device_chain()
{
    const PGM_DEVICE* lorix2 = PGM_DEVICE_INDEX::lookup_device("LORIX2", nullptr);
    if (!m_element || !lorix2 || !m_programmer)
        return nullptr;
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(lorix2);
    element->set_operation_mask(m_element->get_operation_mask());
    if (!m_programmer->lookup_device(element.get(), PGMIO_CONFIG_SCHEME(0), false, true, false))
        return nullptr;
    element->set_variant_index(1);
    return new std::vector<PGM_CHAIN_ELEMENT*>{element.release()};
}
