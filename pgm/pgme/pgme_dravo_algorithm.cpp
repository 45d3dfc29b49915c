// DRAVO and SEVRIN EEPROM CPLDs in the adapter's socket: the steps and their checks.
#include "pgme_dravo_algorithm.h"

#include "devdb.h"
#include "pgm_debug.h"
#include "pgme_algorithm_steps.h"
#include "pgme_socket_compare.h"
#include "sup_msg.h"

#include <algorithm>

namespace {

void report(const char* text) { MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, __LINE__); }

bool is_dravo_family(unsigned family) { return family == DEV_FAMILY_DRAVO || family == DEV_FAMILY_SEVRIN; }

bool is_dravo(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element ? element->get_device() : nullptr;
    return device && is_dravo_family(device->get_user_family_type());
}

// Op-mask flags of the socket steps.
enum DRAVO_FLAG : unsigned {
    FLAG_ERASE = 4,
    FLAG_BLANK_CHECK = 6,
    FLAG_PROGRAM = 7,
    FLAG_VERIFY = 11,
    FLAG_SECURE = 13,
};

// Programming-record words (u16 by index).
enum DRAVO_RECORD_WORD : unsigned {
    REC_VCC = 2,
    REC_ID_VCC = 5,
    REC_ID_MARGIN = 6,
    REC_ID_VPP = 7,
    REC_ID_AUX = 8,
    REC_VERIFY_LOW = 14,
    REC_VERIFY_HIGH = 15,
    REC_SINGLE_MARGIN = 19,
    REC_BLANK_LOW = 24,
    REC_BLANK_HIGH = 25,
};

// From this column on the read-back runs at the high margin.
constexpr unsigned HIGH_MARGIN_COLUMN = 89;
constexpr uint32_t ERASE_VCC_MAX_MV = 4750;
constexpr uint32_t ERASE_VPP_MAX_MV = 12500;
constexpr uint32_t ERASE_MARGIN_MV = 2000;
constexpr uint32_t AFTER_ERASE_US = 1000;
constexpr int ROW_READ_WORDS = 80;
// A row read is placed in a buffer of 120 words.
constexpr size_t ROW_BUFFER_WORDS = 120;
constexpr unsigned MSR_WORD_8 = 8, MSR_WORD_9 = 9;
constexpr unsigned SIID_STRIDE_COLUMNS = 35;

// The security (SBI) bit each part shows in its read-back, forced to 1
// before the read-back is judged.
struct SBI_ROW {
    unsigned device;
    unsigned column;
    unsigned word;
    uint32_t bit;
};
constexpr SBI_ROW SBI_TABLE[] = {
    {758, 151, 3, 0x200}, {774, 151, 3, 0x200}, {769, 146, 3, 0x2},
    {770, 138, 1, 0x8},   {771, 151, 3, 0x40},  {773, 151, 3, 0x100},
};

} // namespace

PGME_DRAVO_ALGORITHM::PGME_DRAVO_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                           TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "DRAVO",
                          "JTAG ISP multi-device DRAVO programming algorithm", "1.0", false)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_DRAVO);
    set_family_mask(DEV_FAMILY_SEVRIN);
    if (m_device_chain->size() == 1 && is_dravo(m_device_chain->front()))
        m_adapter = std::make_unique<PGME_HW_ALGORITHM>(nullptr, tapx_chain, m_device_chain->front());
}

PGME_DRAVO_ALGORITHM::~PGME_DRAVO_ALGORITHM()
{
    clear_queue();
    if (m_manager_begun)
        PGMIO_ADAPTER_MANAGER::get_instance()->end();
}

PGM_CHAIN_ELEMENT* PGME_DRAVO_ALGORITHM::socket_element() const
{
    return m_device_chain->empty() ? nullptr : m_device_chain->front();
}

unsigned PGME_DRAVO_ALGORITHM::device_code() const
{
    const PGM_CHAIN_ELEMENT* e = socket_element();
    return e && e->get_device() ? e->get_device()->get_device_code() : 0;
}

bool PGME_DRAVO_ALGORITHM::op_flag(unsigned flag) const
{
    const PGM_CHAIN_ELEMENT* e = socket_element();
    return e && e->get_tap_position() < m_device_chain->size() && m_op_mask[e->get_tap_position()].get_flag(flag);
}

void PGME_DRAVO_ALGORITHM::set_progress(unsigned percent)
{
    if (m_programmer)
        m_programmer->set_percent_complete(percent);
}

namespace {

// The record word of the element's variant in use (0 without one).
uint16_t record_word(const PGM_CHAIN_ELEMENT* element, unsigned i)
{
    const PGMIO_PCF_FILE_INFO* info = element ? element->get_pcf_file_info() : nullptr;
    const HW_VOLTAGE_RECORD* record = info ? info->get_voltage_record() : nullptr;
    return record ? hw_record_word(*record, i) : 0;
}

} // namespace

void PGME_DRAVO_ALGORITHM::set_active_device()
{
    PGM_CHAIN_ELEMENT* e = socket_element();
    if (!is_dravo(e) || e->get_operation_mask() == 0 || e->get_tap_position() >= m_device_chain->size())
        return;
    PGME_ALG_OP_MASK& mask = m_op_mask[e->get_tap_position()];
    const unsigned ops = e->get_operation_mask();
    for (unsigned flag : {0u, 1u, 2u})
        mask.set_flag(flag, true);
    if (ops & PGM_OP_PROGRAM) {
        mask.set_flag(FLAG_ERASE, true);
        mask.set_flag(FLAG_PROGRAM, true);
    }
    if (ops & PGM_OP_BLANK_CHECK)
        mask.set_flag(FLAG_BLANK_CHECK, true);
    if (ops & PGM_OP_VERIFY)
        mask.set_flag(FLAG_VERIFY, true);
    if (ops & PGM_OP_SECURE)
        mask.set_flag(FLAG_SECURE, true);
}

bool PGME_DRAVO_ALGORITHM::init()
{
    set_active_device();
    PGMIO_ADAPTER_MANAGER* manager = PGMIO_ADAPTER_MANAGER::get_instance();
    manager->begin();
    m_manager_begun = true;
    // Only a chain of one socketed DRAVO or SEVRIN has an adapter object.
    if (!m_adapter) {
        report("m_adapter != NULL");
        return false;
    }
    if (!request_hardware())
        return false;
    m_hardware_requested = true;
    uint32_t id = 0;
    if (pgme_posted_error(PGME_HW_ALGORITHM::get_parameter(m_chain, HW_ADAPTER_ID, &id)))
        return false;
    const PGMIO_ADAPTER_MAPPING* mapping = manager->get_adapter_info(int(id));
    if (!mapping) {
        report("m_adapter != NULL");
        return false;
    }
    if (!mapping->get_p2c_list(device_code())) {
        report("dev_p2c != NULL");
        return false;
    }
    set_mapping(mapping);
    return read_silicon_id();
}

bool PGME_DRAVO_ALGORITHM::read_silicon_id()
{
    PGM_CHAIN_ELEMENT* e = socket_element();
    const SOCKET_LAYOUT* layout = e ? e->get_socket_layout() : nullptr;
    if (!layout) {
        report("socket layout != NULL");
        return false;
    }
    bool ok = ext_program_setup(0, 0, record_word(e, REC_VCC), 0, 0, 0) && initialize_channels();
    if (ok)
        ok = ext_program_setup(1, 0, record_word(e, REC_ID_VCC), record_word(e, REC_ID_MARGIN),
                               record_word(e, REC_ID_VPP), record_word(e, REC_ID_AUX));
    uint32_t ids[SOCKET_SIID_WORDS] = {};
    // The id array and each location's words bound the walk.
    size_t t = 0;
    std::vector<SOCKET_LOCATION>& locations = e->get_socket_layout()->siid_locations;
    for (SOCKET_LOCATION& location : locations) {
        for (uint32_t j = 0; j < location.size() && ok; ++j) {
            if (t >= SOCKET_SIID_WORDS) {
                report("silicon id words <= 256");
                ok = false;
                break;
            }
            uint32_t row[ROW_BUFFER_WORDS] = {};
            ok = set_csu_ad(int(location.row)) && read_csu_row(row, ROW_READ_WORDS);
            uint32_t v = 0;
            ok = ok && map_siid(row, int(location.first + j), &v);
            ids[t++] = v;
            location.data[j] = v;
        }
    }
    if (!ok) {
        pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(1));
        return false;
    }
    if (!compare_silicon_id(ids)) {
        pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(1));
        return false;
    }
    // The programming file's image fills the columns of the variant found.
    if (!e->load_socket_columns()) {
        report("programming data bits == socket image bits");
        return false;
    }
    return pgm_get_msr_parameters();
}

bool PGME_DRAVO_ALGORITHM::map_siid(const uint32_t* row, int index, uint32_t* out)
{
    *out = 0;
    const PGM_CHAIN_ELEMENT* e = socket_element();
    if (!is_dravo(e)) {
        report("((*iter)->get_device()->get_user_family_type() == DEV_FAMILY_DRAVO)|| "
               "((*iter)->get_device()->get_user_family_type() == DEV_FAMILY_SEVRIN)");
        return false;
    }
    const PGMIO_PCF_FILE_INFO* info = e->get_pcf_file_info();
    const uint32_t spread = info ? info->get_siid_spread() : 0;
    if (spread == 0 || index < 0) {
        report("silicon id bit spread > 0");
        return false;
    }
    const uint32_t column = uint32_t(index) / (2 * spread) + ((index & 1) ? 40 : 0);
    if (column + SIID_STRIDE_COLUMNS >= uint32_t(ROW_READ_WORDS)) {
        report("silicon id column + 35 < 80");
        return false;
    }
    const unsigned code = device_code();
    uint32_t p;
    if (code == 758 || code == 774)
        p = (uint32_t(index) >> 2) | ((((index >> 1) & 1) == ((index >> 2) & 1)) ? 4 : 0);
    else
        p = (uint32_t(index) >> 1) % spread;
    for (unsigned j = 0; j < 8; ++j)
        if ((row[column + SIID_STRIDE_COLUMNS - 5 * j] >> p) & 1)
            *out |= 1u << j;
    return true;
}

uint32_t PGME_DRAVO_ALGORITHM::map_csu_siid_data(const uint32_t* row, int index)
{
    uint32_t v = 0;
    map_siid(row, index, &v);
    return v;
}

bool PGME_DRAVO_ALGORITHM::compare_silicon_id(uint32_t* ids)
{
    PGM_CHAIN_ELEMENT* e = socket_element();
    SOCKET_COMPARE_OPTIONS options;
    options.device_number = e ? int(e->get_tap_position()) + 1 : 1;
    return pgme_socket_compare_silicon_id(ids, e, options);
}

bool PGME_DRAVO_ALGORITHM::pgm_get_msr_parameters()
{
    PGM_CHAIN_ELEMENT* e = socket_element();
    const SOCKET_LAYOUT* layout = e ? e->get_socket_layout() : nullptr;
    if (!layout || layout->siid_locations.empty()) {
        report("silicon id location");
        return false;
    }
    const int row = int(layout->siid_locations.front().row);
    m_vcc = record_word(e, REC_VCC);
    uint32_t buffer[ROW_BUFFER_WORDS] = {};
    uint32_t w8 = 0, w9 = 0;
    bool ok = set_csu_ad(row) && read_csu_row(buffer, ROW_READ_WORDS) && map_siid(buffer, MSR_WORD_8, &w8);
    std::fill(std::begin(buffer), std::end(buffer), 0);
    ok = ok && set_csu_ad(row) && read_csu_row(buffer, ROW_READ_WORDS) && map_siid(buffer, MSR_WORD_9, &w9);
    if (!ok)
        return false;
    const MSR_PARAMETERS p = pgme_msr_parameters(w8, w9);
    m_vpp = p.vpp_mv;
    m_tprogram = p.tprogram_ms;
    m_terase = p.terase_ms;
    return true;
}

bool PGME_DRAVO_ALGORITHM::erase()
{
    if (!op_flag(FLAG_ERASE))
        return true;
    if (!ext_program_setup(1, int(m_tprogram), int(std::min(m_vcc, ERASE_VCC_MAX_MV)), int(ERASE_MARGIN_MV),
                           int(std::min(m_vpp, ERASE_VPP_MAX_MV)), 0))
        return false;
    msg_vdebug_impl(MSG_D_LEVEL_2, "Standard Bulk Erase...");
    if (!dravo_bulk_erase(int(m_terase), 0) || !flush(nullptr, 0))
        return false;
    // Sent with the next flush.
    delay(AFTER_ERASE_US);
    return true;
}

bool PGME_DRAVO_ALGORITHM::program()
{
    if (!op_flag(FLAG_PROGRAM)) {
        set_progress(0);
        return true;
    }
    PGM_CHAIN_ELEMENT* e = socket_element();
    SOCKET_LAYOUT* layout = e->get_socket_layout();
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(1));
    bool ok = layout && ext_program_setup(1, int(m_tprogram), int(m_vcc), 0, int(m_vpp), 0);
    const size_t n_columns = layout ? layout->columns.size() : 0;
    for (size_t col = 0; col < n_columns && ok; ++col) {
        PGMIO_COLUMN& column = layout->columns[col];
        if (column.has_data()) {
            // The element's programming data stays as the file gave it.
            std::vector<uint32_t> words(column.expected.begin(), column.expected.begin() + column.size());
            m_last_column = uint32_t(col);
            ok = set_csu_ad(int(col)) && program_bytes_on_column(column.size(), column.verify_mask.data(), words.data()) &&
                 flush(nullptr, 0);
            set_progress(unsigned(col * 100 / n_columns));
        }
        if (ok && m_programmer && m_programmer->get_user_stop())
            ok = false;
    }
    set_progress(0);
    return ok;
}

bool PGME_DRAVO_ALGORITHM::program_exam(bool verify)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "exam for device %d", 1);
    m_last_column = 0;
    PGM_CHAIN_ELEMENT* e = socket_element();
    SOCKET_LAYOUT* layout = e ? e->get_socket_layout() : nullptr;
    if (!layout) {
        report("socket layout != NULL");
        return false;
    }
    const unsigned ops = e->get_operation_mask();
    uint32_t low, high;
    if (verify ? ops == PGM_OP_VERIFY : ops == PGM_OP_BLANK_CHECK)
        low = high = record_word(e, REC_SINGLE_MARGIN);
    else if (verify) {
        low = record_word(e, REC_VERIFY_LOW);
        high = record_word(e, REC_VERIFY_HIGH);
    } else {
        low = record_word(e, REC_BLANK_LOW);
        high = record_word(e, REC_BLANK_HIGH);
    }
    const int vcc = record_word(e, REC_VCC);
    bool ok = ext_program_setup(1, 0, vcc, int(low), int(m_vpp), 0);
    std::vector<PGMIO_COLUMN*> columns;
    for (PGMIO_COLUMN& c : layout->columns)
        columns.push_back(&c);
    for (size_t col = 0; col < columns.size() && ok; ++col) {
        if (col == HIGH_MARGIN_COLUMN && high != 0)
            ok = ext_program_setup(1, 0, vcc, int(high), int(m_vpp), 0);
        PGMIO_COLUMN& column = *columns[col];
        if (ok && column.has_data()) {
            const std::vector<uint32_t>& mask = verify ? column.verify_mask : column.blank_mask;
            m_last_column = uint32_t(col);
            ok = set_csu_ad(int(col)) && read_bytes_on_column(column.size(), mask.data(), column.read_back.data());
            if (!verify && ok) {
                check_sbi(e, columns);
                for (uint32_t i = 0; i < column.size(); ++i)
                    if (column.read_back[i] != mask[i]) {
                        msg_vdebug_impl(MSG_D_LEVEL_2, "Blank-check failed at address %04X:%04X", unsigned(col),
                                        column.first_address + i);
                        ok = false;
                    }
            }
        }
        set_progress(unsigned(col * 100 / columns.size()));
        if (ok && m_programmer && m_programmer->get_user_stop())
            ok = false;
    }
    if (verify && ok) {
        check_sbi(e, columns);
        process_ignore_data_locations(false, e);
    }
    set_progress(0);
    return ok;
}

bool PGME_DRAVO_ALGORITHM::blank_check()
{
    if (!op_flag(FLAG_BLANK_CHECK))
        return true;
    set_progress(0);
    pgme_post_msg(MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(1));
    if (program_exam(false))
        return true;
    pgme_post_msg(MSG_PGME::E::DEVICE_BLANK_CHECK_ERROR(1));
    return false;
}

bool PGME_DRAVO_ALGORITHM::verify()
{
    if (!op_flag(FLAG_VERIFY))
        return true;
    set_progress(0);
    pgme_post_msg(MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE("", 1));
    if (!program_exam(true))
        return false;
    if (count_fails(true, socket_element()) != 0) {
        pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(1));
        return false;
    }
    return true;
}

uint32_t PGME_DRAVO_ALGORITHM::count_fails(bool use_verify_mask, PGM_CHAIN_ELEMENT* element)
{
    return pgme_socket_count_fails(element, use_verify_mask);
}

void PGME_DRAVO_ALGORITHM::check_sbi(PGM_CHAIN_ELEMENT* element, std::vector<PGMIO_COLUMN*>& columns)
{
    const unsigned code = element && element->get_device() ? element->get_device()->get_device_code() : 0;
    for (const SBI_ROW& r : SBI_TABLE) {
        if (r.device != code)
            continue;
        // A column or word the layout lacks has no SBI bit to force.
        if (r.column >= columns.size() || !columns[r.column] || r.word >= columns[r.column]->read_back.size())
            return;
        uint32_t& word = columns[r.column]->read_back[r.word];
        if (!(word & r.bit))
            msg_vdebug_impl(MSG_D_LEVEL_2, "SBI bit changed");
        word |= r.bit;
        return;
    }
}

void PGME_DRAVO_ALGORITHM::process_ignore_data_locations(bool to_expected, PGM_CHAIN_ELEMENT* element)
{
    pgme_socket_process_ignore_data_locations(element, to_expected);
}

bool PGME_DRAVO_ALGORITHM::secure()
{
    if (!op_flag(FLAG_SECURE))
        return true;
    msg_vdebug_impl(MSG_D_LEVEL_2, "secure device 1");
    PGM_CHAIN_ELEMENT* e = socket_element();
    const SOCKET_LAYOUT* layout = e->get_socket_layout();
    if (!layout || !set_voltages(false, m_tprogram, m_vcc, 0, m_vpp, 0))
        return false;
    bool ok = true;
    for (const SOCKET_LOCATION& location : layout->security_locations) {
        if (location.size() > SOCKET_SIID_WORDS) {
            report("security words <= 256");
            ok = false;
            continue;
        }
        // Each location programs only its own bits: a buffer of its own.
        uint32_t buffer[SOCKET_SIID_WORDS] = {};
        const bool done = set_csu_ad(int(location.row)) &&
                          program_bytes_on_column(location.size(), location.mask.data(), buffer) && flush(nullptr, 0);
        ok = done && ok;
    }
    return ok;
}

bool PGME_DRAVO_ALGORITHM::end()
{
    if (m_manager_begun) {
        PGMIO_ADAPTER_MANAGER::get_instance()->end();
        m_manager_begun = false;
    }
    clear_queue();
    if (m_adapter)
        m_adapter->reset_hardware();
    // A refused release is posted: end fails with it.
    bool released = true;
    if (m_hardware_requested) {
        released = release_hardware();
        m_hardware_requested = false;
    }
    return released;
}

void PGME_DRAVO_ALGORITHM::pgme_dravo_callback(const char*, const unsigned char* data, int start, int count,
                                               PGM_CHAIN_ELEMENT* element)
{
    if (!element || !data || start < 0 || count <= 0)
        return;
    std::vector<unsigned char> bits((size_t(count) + 7) / 8, 0);
    for (int i = 0; i < count; ++i)
        if ((data[size_t(start + i) / 8] >> ((start + i) % 8)) & 1)
            bits[size_t(i) / 8] = static_cast<unsigned char>(bits[size_t(i) / 8] | (1u << (i % 8)));
    auto* readback = new PGMIO_BITFIELD("Programmer", 0);
    readback->set_data(bits.data(), unsigned(count));
    element->set_bitfield(readback);
}
