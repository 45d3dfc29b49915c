// The algorithm frame: accepted families, step state, activity counts, device opens and locks, progress.
#include "pgme_algorithm.h"

#include "pgme_msgs.h"
#include "sup_ini.h"

#include <cstring>
#include <stdexcept>

namespace {

constexpr unsigned FAMILY_ASC = 10;          // serial configuration devices
constexpr unsigned FAMILY_FLASH_LOADER = 41; // flash behind a loader bridge
constexpr unsigned FAMILY_TALVI = 77;
constexpr unsigned FLASH_MAP_COUNTED[] = {2, 4, 8}; // Talvi child partitions a "Talvi" pass counts

// The unified algorithm serves these requests itself.
constexpr unsigned UNIFIED_ONLY_OPS = 0x800 | 0x1000;

void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

bool name_is(const char* name, const char* expected)
{
    return name && std::strcmp(name, expected) == 0;
}

bool is_sfl_element(const PGM_CHAIN_ELEMENT* e)
{
    return e->is_sfl() || (e->get_loader_kind_flags() & (PGM_LOADER_KIND_SFL | PGM_LOADER_KIND_SFL_SDM));
}

bool is_qpfl_element(const PGM_CHAIN_ELEMENT* e)
{
    return e->get_qpfl_flag() || e->get_qpfl_request_flag();
}

bool is_npfl_element(const PGM_CHAIN_ELEMENT* e)
{
    return e->get_npfl_flag() || e->get_npfl_request_flag();
}

bool is_pfl_element(const PGM_CHAIN_ELEMENT* e)
{
    return (e->is_pfl() || e->get_pfl_flag() || e->get_pfl_request_flag()) && !is_qpfl_element(e) &&
           !is_npfl_element(e);
}

// Children of kind 8 from `first` on whose operation masks share a bit with op_mask.
unsigned count_children(const PGM_CHAIN_ELEMENT* e, unsigned op_mask, unsigned first)
{
    unsigned count = 0;
    for (unsigned i = first; i < e->get_n_children(); ++i)
        if (e->get_child_kind(i) == PGM_POF_BLOCK_PARTITION && (e->get_child_operation_mask(i) & op_mask))
            ++count;
    return count;
}

} // namespace

PGME_FAMILY_MASK::PGME_FAMILY_MASK() : m_bits(new unsigned char[N_BYTES]())
{
}

PGME_FAMILY_MASK::~PGME_FAMILY_MASK()
{
    delete[] m_bits;
}

void PGME_FAMILY_MASK::set_family_mask(unsigned code)
{
    if (m_bits && code < N_BYTES * 8)
        m_bits[code / 8] = static_cast<unsigned char>(m_bits[code / 8] | (1u << (code % 8)));
}

bool PGME_FAMILY_MASK::is_set(unsigned code) const
{
    return m_bits && code < N_BYTES * 8 && (m_bits[code / 8] >> (code % 8)) & 1;
}

PGME_ALGORITHM::PGME_ALGORITHM(PGME_PROGRAMMER* programmer, const std::vector<PGM_CHAIN_ELEMENT*>* chain,
                               TAPX_CHAIN* tapx_chain, const char* name, const char* description,
                               const char* version, bool quiet_open)
    : m_family_mask(new PGME_FAMILY_MASK),
      m_programmer(programmer),
      m_device_chain(chain),
      m_name(name),
      m_description(description),
      m_version(version),
      m_op_mask(nullptr),
      m_current_instruction(0),
      m_active_device(DEFAULT_STATE),
      m_n_active(0),
      m_open_ids(nullptr),
      m_chain(tapx_chain),
      m_total_bits(0),
      m_n_open(0),
      m_quiet_open(quiet_open),
      m_n_slots(chain ? chain->size() : 0),
      m_errors_at_pass(msg_error_count())
{
    m_op_mask = new PGME_ALG_OP_MASK[m_n_slots]();
    m_open_ids = new TAPX_OPEN*[m_n_slots]();
}

PGME_ALGORITHM::~PGME_ALGORITHM()
{
    delete[] m_open_ids;
    delete[] m_op_mask;
    delete m_family_mask;
    m_tap_to_open_index.clear();
}

bool PGME_ALGORITHM::error_said_in_pass() const
{
    return msg_error_count() != m_errors_at_pass;
}

void PGME_ALGORITHM::report_undefined(int line) const
{
    internal_error("virtual function not defined", line);
}

unsigned PGME_ALGORITHM::n_active(unsigned op_mask, bool qpfl_pass, bool npfl_pass, unsigned index)
{
    unsigned count = 0;
    if (index == DEFAULT_STATE) {
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
            count += n_active_per_element(element, op_mask, qpfl_pass, npfl_pass);
    } else {
        count = n_active_per_element(m_device_chain->at(index), op_mask, qpfl_pass, npfl_pass);
    }
    if (count != 0 && m_programmer)
        m_programmer->set_device_processed();
    return count;
}

unsigned PGME_ALGORITHM::n_active_per_element(const PGM_CHAIN_ELEMENT* e, unsigned op_mask, bool qpfl_pass,
                                              bool npfl_pass)
{
    if (e == nullptr) {
        internal_error("element != NULL", __LINE__);
        return 0;
    }
    if (e->get_unified_handled_flag())
        return 0;

    const PGM_DEVICE* device = e->get_device();
    const unsigned user_family = device ? device->get_user_family_type() : 0;
    const bool accepted = device && m_family_mask->is_set(user_family);
    const bool masked = (e->get_operation_mask() & op_mask) != 0;

    if (user_family == FAMILY_TALVI &&
        (name_is(m_name, "SRAM") || name_is(m_name, "Talvi") || name_is(m_name, "Talvi EKP"))) {
        if (!accepted)
            return 0;
        if (e->is_sram_farnow() && name_is(m_name, "SRAM"))
            return masked ? 1 : 0;
        if (e->is_farnow() && name_is(m_name, "Talvi")) {
            if (masked)
                return 1;
            unsigned count = 0;
            for (unsigned i = 0; i < e->get_n_children(); ++i) {
                unsigned type = e->get_child_flash_map_type(i, PGM_POF_BLOCK_PARTITION);
                bool counted = false;
                for (unsigned t : FLASH_MAP_COUNTED)
                    counted = counted || type == t;
                if (counted && e->get_child_kind(i) == PGM_POF_BLOCK_PARTITION &&
                    (e->get_child_operation_mask(i) & op_mask))
                    ++count;
            }
            return count;
        }
        if (e->is_ekp_farnow() && name_is(m_name, "Talvi EKP"))
            return masked ? 1 : 0;
        return 0;
    }

    if (is_sfl_element(e)) {
        if (m_family_mask->is_set(FAMILY_ASC)) {
            if (e->get_n_children() == 1) {
                const PGM_DEVICE* flash = e->get_sec_device(0);
                if (!flash || flash->get_user_family_type() != FAMILY_ASC)
                    return 0;
                return (op_mask & e->get_child_operation_mask(0)) ? 1 : 0;
            }
            internal_error("element->get_n_children() == 1", __LINE__);
        }
        if (!accepted || name_is(m_name, "EKP"))
            return 0;
        return masked ? 1 : 0;
    }

    const bool loader_pass = (name_is(m_name, "PFL") && !qpfl_pass && !npfl_pass && is_pfl_element(e)) ||
                             (name_is(m_name, "QPFL") && qpfl_pass && is_qpfl_element(e)) ||
                             (name_is(m_name, "NPFL") && npfl_pass && is_npfl_element(e));
    if (loader_pass) {
        if (m_family_mask->is_set(FAMILY_FLASH_LOADER)) {
            const PGM_DEVICE* flash = e->get_sec_device(0);
            if (!flash || flash->get_user_family_type() != FAMILY_FLASH_LOADER)
                return 0;
            int page = e->find_cfi_device_page();
            return page < 0 ? 0 : count_children(e, op_mask, unsigned(page));
        }
        if (!accepted || name_is(m_name, "EKP") || name_is(m_name, "PFL"))
            return 0;
        return masked ? 1 : 0;
    }

    if (!accepted)
        return 0;
    unsigned m = e->get_operation_mask() & ~UNIFIED_ONLY_OPS;
    if (e->is_ekp())
        return name_is(m_name, "EKP") && (m & op_mask) ? 1 : 0;
    if (name_is(m_name, "EKP") || name_is(m_name, "PFL"))
        return 0;
    if (!e->get_ufp_flag()) {
        // Partitions below the flash pages belong to the device itself.
        int page = e->find_cfi_device_page();
        unsigned limit = page < 0 ? e->get_n_children() : unsigned(page);
        for (unsigned i = 0; i < limit && i < e->get_n_children(); ++i)
            m |= e->get_child_operation_mask(i);
    }
    return (m & op_mask) ? 1 : 0;
}

#define PGME_STUB(result)          \
    {                              \
        report_undefined(__LINE__); \
        return result;             \
    }

bool PGME_ALGORITHM::init(unsigned) PGME_STUB(false)
unsigned PGME_ALGORITHM::read_silicon_id(unsigned) PGME_STUB(0)
unsigned PGME_ALGORITHM::read_id_code(unsigned, bool, bool) PGME_STUB(0)
bool PGME_ALGORITHM::read_user_code(unsigned) PGME_STUB(false)
bool PGME_ALGORITHM::erase(unsigned) PGME_STUB(false)
unsigned PGME_ALGORITHM::program(unsigned) PGME_STUB(0)
bool PGME_ALGORITHM::configure(unsigned) PGME_STUB(false)
unsigned PGME_ALGORITHM::blank_check(unsigned) PGME_STUB(0)
unsigned PGME_ALGORITHM::verify(unsigned) PGME_STUB(0)
unsigned PGME_ALGORITHM::exam(unsigned) PGME_STUB(0)
unsigned PGME_ALGORITHM::secure(unsigned) PGME_STUB(0)
unsigned PGME_ALGORITHM::status(unsigned) PGME_STUB(0)
bool PGME_ALGORITHM::end(unsigned) PGME_STUB(false)
bool PGME_ALGORITHM::read_jic_silicon_id(unsigned) PGME_STUB(false)
std::string PGME_ALGORITHM::get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*>, unsigned)
    PGME_STUB(std::string())
std::string PGME_ALGORITHM::get_cfi_string(unsigned) PGME_STUB(std::string())
bool PGME_ALGORITHM::set_active_device(unsigned, unsigned) PGME_STUB(false)
void PGME_ALGORITHM::reset_flags() PGME_STUB()
#undef PGME_STUB

void PGME_ALGORITHM::reserved_slot()
{
}

const std::vector<PGM_CHAIN_ELEMENT*>* PGME_ALGORITHM::device_chain()
{
    return m_device_chain;
}

void PGME_ALGORITHM::set_family_mask(unsigned code)
{
    if (!m_family_mask) {
        internal_error("family mask is not set", __LINE__);
        return;
    }
    m_family_mask->set_family_mask(code);
}

unsigned PGME_ALGORITHM::get_id_index(unsigned tap)
{
    // After unlock no tap has an open: a slot past every table, which the
    // callers' bounds checks turn into no handle.
    if (!m_open_ids)
        return unsigned(m_n_slots);
    auto found = m_tap_to_open_index.find(tap);
    if (found == m_tap_to_open_index.end()) {
        internal_error("Illegal tap position", __LINE__);
        return 0;
    }
    return found->second;
}

bool PGME_ALGORITHM::enable_zeros_programming()
{
    return cfg_is_on("pgm_enable_zeros_programming", false);
}

TAPX_OPEN* PGME_ALGORITHM::open(const TAPX_CLAIM* claims, unsigned count, unsigned tap)
{
    TAPX_OPEN* handle = nullptr;
    bool ok = request_hardware();
    if (ok) {
        TAPX_ERROR error = tapx_open_device(m_chain, tap, &handle, claims, count, "Borvane Programmer");
        if (error != 0) {
            if (!m_quiet_open)
                decode_error(error);
            ok = false;
        }
        if (!release_hardware())
            ok = false;
    }
    if (m_open_ids && m_n_open < m_n_slots)
        m_open_ids[m_n_open] = handle;
    m_tap_to_open_index.emplace(tap, m_n_open);
    ++m_n_open;
    return ok ? handle : nullptr;
}

bool PGME_ALGORITHM::lock(const unsigned* instructions, unsigned count, TAPX_PACK_STYLE)
{
    std::vector<TAPX_CLAIM> claims(count);
    for (unsigned i = 0; i < count; ++i)
        claims[i] = TAPX_CLAIM{TAPX_CLAIM_EXCLUSIVE, instructions[i]};

    m_n_open = 0;
    delete[] m_open_ids;
    m_open_ids = new TAPX_OPEN*[m_n_slots]();
    m_tap_to_open_index.clear();

    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        unsigned tap = element->get_tap_position();
        if (tap >= m_n_slots || !m_op_mask[tap].active())
            continue;
        if (open(claims.data(), count, tap) == nullptr)
            return false;
    }
    return true;
}

bool PGME_ALGORITHM::unlock(bool all)
{
    bool ok = true;
    if (!m_open_ids)
        return ok;
    unsigned slot = 0;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        unsigned tap = element->get_tap_position();
        bool active = tap < m_n_slots && m_op_mask[tap].active();
        if (!(active || all) || slot >= m_n_slots || m_open_ids[slot] == nullptr)
            continue;
        TAPX_ERROR error = tapx_close_device(m_open_ids[slot]);
        if (error != 0) {
            decode_error(error);
            ok = false;
        }
        m_open_ids[slot] = nullptr;
        ++slot;
        if (element->get_n_variants() > 0)
            element->set_variant_index(0);
    }
    // The handles are gone with the table: nothing is open any more, and no
    // later step may find a slot for a tap.
    delete[] m_open_ids;
    m_open_ids = nullptr;
    m_n_open = 0;
    m_tap_to_open_index.clear();
    return ok;
}

namespace {
// Bits shifted so far in the current transfer, shared by every algorithm.
uint64_t g_progress_bits = 0;
} // namespace

void PGME_ALGORITHM::progress_indicator(unsigned bits)
{
    if (bits == 0) {
        g_progress_bits = 0;
        return;
    }
    g_progress_bits += bits;
    // A transfer of unknown size has no percentage to report.
    if (m_programmer && m_total_bits != 0)
        m_programmer->set_percent_complete(unsigned(g_progress_bits * 100 / m_total_bits));
}

bool PGME_ALGORITHM::shift_element_setting_by_index(unsigned position, bool removed)
{
    if (!m_op_mask) {
        internal_error("m_op_mask", __LINE__);
        return false;
    }
    if (!m_open_ids) {
        internal_error("m_open_ids", __LINE__);
        return false;
    }
    const size_t n = m_device_chain->size();
    if (removed ? !(position >= 1 && position <= n) : !(n >= 1 && position < n - 1))
        return false;

    auto* op_mask = new PGME_ALG_OP_MASK[n]();
    auto* open_ids = new TAPX_OPEN*[n]();
    auto take = [&](size_t to, size_t from) {
        if (from < m_n_slots) {
            op_mask[to] = m_op_mask[from];
            open_ids[to] = m_open_ids[from];
        }
    };
    if (!removed) {
        for (size_t i = 0; i < position; ++i)
            take(i, i);
        for (size_t i = position + 1; i < n; ++i)
            take(i, i - 1);
    } else {
        for (size_t i = 0; i + 1 < position; ++i)
            take(i, i);
        for (size_t i = position - 1; i < n; ++i)
            take(i, i + 1);
    }
    delete[] m_op_mask;
    delete[] m_open_ids;
    m_op_mask = op_mask;
    m_open_ids = open_ids;
    m_n_slots = n;
    return true;
}
