// The hardware claim of every algorithm: the chain lock, the check that the
// chain on the cable is the chain the algorithm was given, and the
// definition of devices without IDCODE.
#include "pgme_algorithm.h"

#include "pgm_debug.h"
#include "pgm_device_index.h"
#include "pgme_msgs.h"
#include "pgme_serial_hw_algorithm.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned FAMILY_ASC = 10;
constexpr unsigned FAMILY_LORIX2 = 26;
constexpr unsigned FAMILY_SEVRIN = 46;
constexpr unsigned FAMILY_DRAVO = 49;
constexpr unsigned FAMILY_KEDRA = 74;

constexpr unsigned CHAIN_LOCK_MS = 10000;

bool idcode_matches(unsigned read, unsigned expected, unsigned mask)
{
    return ((read ^ expected) & mask) == 0;
}

bool matches_any_idcode(unsigned read, const PGM_JTAG_INFO& info)
{
    for (unsigned i = 0; i < info.get_n_idcodes(); ++i)
        if (idcode_matches(read, info.get_idcode(i), info.get_idcode_mask(i)))
            return true;
    return false;
}

std::string hex8(unsigned value)
{
    const char* format = "%08X";
    return VORDAN::fmt_sprintf(format, value);
}

// A KEDRA part may sit behind the BRELL controller and answer with the
// controller's IDCODE.
bool matches_brell_controller(unsigned read)
{
    const PGM_DEVICE* brell4410 = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_BRELL4410);
    if (brell4410 == nullptr) {
        MSG_INTERNAL_ERROR::report("brell4410 != NULL", "PGME", __FILE__, __LINE__);
        return false;
    }
    const PGM_JTAG_INFO* info = brell4410->get_jtag_info();
    if (info == nullptr) {
        MSG_INTERNAL_ERROR::report("brell4410m_jtag_info != NULL", "PGME", __FILE__, __LINE__);
        return false;
    }
    return matches_any_idcode(read, *info);
}

// Installed on the claiming thread while the socket is prepared for one
// variant after another: passes everything on, except an Error that an
// earlier attempt already posted with the same ID and text, so a cause that
// every variant meets is said once. Other threads (other runs) are not
// filtered. Restores the thread's previous filter on destruction.
class ATTEMPT_ERROR_FILTER : public MSG_THREAD_FILTER {
public:
    ATTEMPT_ERROR_FILTER() : m_previous(msg_set_thread_filter(this)) {}
    ~ATTEMPT_ERROR_FILTER() override { msg_set_thread_filter(m_previous); }
    ATTEMPT_ERROR_FILTER(const ATTEMPT_ERROR_FILTER&) = delete;
    ATTEMPT_ERROR_FILTER& operator=(const ATTEMPT_ERROR_FILTER&) = delete;

    bool pass(const MSG_RECORD& record) override
    {
        if (record.kind == MSG_RECORD::ERROR) {
            for (const std::pair<unsigned, std::string>& e : m_said)
                if (e.first == record.id && e.second == record.text)
                    return false;
            m_this_attempt.emplace_back(record.id, record.text);
        }
        return !m_previous || m_previous->pass(record);
    }
    // Starts the next attempt: what this one said counts as said.
    void next_attempt()
    {
        m_said.insert(m_said.end(), m_this_attempt.begin(), m_this_attempt.end());
        m_this_attempt.clear();
    }

private:
    MSG_THREAD_FILTER* m_previous;
    std::vector<std::pair<unsigned, std::string>> m_said;
    std::vector<std::pair<unsigned, std::string>> m_this_attempt;
};

} // namespace

bool PGME_ALGORITHM::request_hardware()
{
    const char* format = "request_hardware(%d): Requesting hardware";
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", VORDAN::fmt_sprintf(format, 843).c_str());

    TAPX_ERROR error = tapx_lock_chain(m_chain, CHAIN_LOCK_MS);
    if (error != 0) {
        decode_error(error);
        return false;
    }
    bool ok;
    if (m_programmer && (m_programmer->get_tapx_feautures() & TAPX_FEATURE_ADAPTER)) {
        ok = set_hardware_param_and_read_chain();
    } else {
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const PGM_DEVICE* device = element->get_device();
            // Serial configuration devices sit on the active-serial port, not on the chain.
            if (device && device->get_user_family_type() == FAMILY_ASC)
                return true;
        }
        ok = read_device_chain(true);
    }
    if (!ok)
        tapx_unlock_chain(m_chain);
    return ok;
}

bool PGME_ALGORITHM::release_hardware()
{
    // The error is posted, so the open it ends must fail with it.
    TAPX_ERROR error = tapx_unlock_chain(m_chain);
    if (error != 0) {
        decode_error(error);
        return false;
    }
    return true;
}

bool PGME_ALGORITHM::set_hardware_param_and_read_chain()
{
    if (m_device_chain->empty())
        return false;
    PGM_CHAIN_ELEMENT* element = (*m_device_chain)[0];
    const unsigned n = element->get_n_variants();
    unsigned saved = element->get_variant_index();
    if (n == 0)
        return false;
    const PGM_DEVICE* device = element->get_device();
    const unsigned family = device ? device->get_user_family_type() : 0;

    bool result = false;
    ATTEMPT_ERROR_FILTER filter;
    for (unsigned k = 0; k < n; ++k) {
        filter.next_attempt();
        unsigned variant = n - 1 - k; // the last variant first
        if (family == FAMILY_SEVRIN) {
            variant = 1;
        } else if (family == FAMILY_DRAVO) {
            variant = 0;
            saved = 0;
        }
        element->set_variant_index(variant);
        result = pgme_prepare_socket(element, m_open_ids ? m_open_ids[0] : nullptr, m_chain);
        if (!result)
            continue;
        if (saved != 0)
            element->set_variant_index(saved);
        if (family == FAMILY_DRAVO || family == FAMILY_SEVRIN || family == FAMILY_ASC)
            return true;
        if (read_device_chain(variant == 0))
            return true;
        result = allow_read_chain_failure();
        if (result)
            return true;
    }
    return result;
}

bool PGME_ALGORITHM::allow_read_chain_failure()
{
    if (m_device_chain->size() != 1)
        return false;
    const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[0];
    const PGM_DEVICE* device = element->get_device();
    return device && device->get_family_type() == FAMILY_LORIX2 && element->get_variant_index() == 1;
}

bool PGME_ALGORITHM::read_device_chain(bool report)
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    const unsigned dummies = PGME_PROGRAMMER::get_device_chain_dummy_bits(chain);

    unsigned count = 0;
    std::unique_ptr<TAPX_DEVICE[]> records;
    TAPX_ERROR error = tapx_read_device_chain(m_chain, &count, nullptr, true);
    if (error == TAPX_ERR_BUFFER_TOO_SMALL) {
        records.reset(new TAPX_DEVICE[count]());
        error = tapx_read_device_chain(m_chain, &count, records.get(), true);
    }
    if (error == TAPX_ERR_BAD_CHAIN) {
        if (!allow_read_chain_failure())
            decode_error(error);
        return false;
    }
    if (error != 0) {
        decode_error(error);
        return false;
    }
    if (count == 0 || count + dummies != chain.size() || !records) {
        // A quiet probe expects chains that do not answer.
        if (!m_quiet_open)
            pgme_post_msg(MSG_PGME::E::CHAIN_LENGTH_MISMATCH(int(chain.size()), int(count)));
        return false;
    }
    if (!define_no_idcode_devices(records.get(), count))
        return false;

    const bool revert_kedra = cfg_is_on("PGME_REVERT_KEDRA_ALGO", false);
    unsigned dummies_passed = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        if (PGME_PROGRAMMER::is_dummy_element(element)) {
            ++dummies_passed;
            continue;
        }
        const unsigned p = element->get_tap_position() - dummies_passed;
        if (element->get_operation_mask() == 0)
            continue;
        const PGM_DEVICE* device = element->get_device();
        if (p >= count || device == nullptr) {
            pgme_post_msg(MSG_PGME::E::CHAIN_LENGTH_MISMATCH(int(chain.size()), int(count)));
            return false;
        }
        const TAPX_DEVICE& r = records[p];
        const PGM_JTAG_INFO& info = *device->get_jtag_info();

        bool match = false, try_last_rule = false;
        if (r.ir_length == 0) {
            match = false;
        } else if (r.idcode == 0 && info.has_no_idcode()) {
            match = true;
        } else if (element->get_n_variants() >= 2 && element->get_variant_index() != 0) {
            const PGM_DEVICE_VARIANT* variant = element->get_current_variant();
            match = variant && idcode_matches(r.idcode, variant->idcode, variant->idcode_mask);
            try_last_rule = !match;
        } else {
            match = matches_any_idcode(r.idcode, info);
            try_last_rule = !match;
        }
        if (try_last_rule && device->get_user_family_type() == FAMILY_KEDRA)
            match = !revert_kedra && matches_brell_controller(r.idcode);

        if (!match) {
            if (report) {
                if (r.ir_length == 0)
                    pgme_post_msg(MSG_PGME::E::UNKNOWN_JTAG_IR_LENGTH(device->get_name(), int(p + 1)));
                else
                    pgme_post_msg(MSG_PGME::E::DEVICE_IDCODE_ERROR(int(p + 1), hex8(info.get_idcode(0)),
                                                                   hex8(r.idcode)));
            }
            return false;
        }
    }
    return true;
}

bool PGME_ALGORITHM::define_no_idcode_devices(TAPX_DEVICE* records, unsigned count)
{
    // The server's records and device numbers leave the dummy bits out, so
    // an element after dummy elements is server device (tap position less
    // the dummies passed), as in the chain check.
    unsigned dummies_passed = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        if (PGME_PROGRAMMER::is_dummy_element(element)) {
            ++dummies_passed;
            continue;
        }
        const unsigned tap = element->get_tap_position() - dummies_passed;
        if (tap >= count)
            continue;
        const PGM_DEVICE* device = element->get_device();
        if (records[tap].idcode != 0 || device == nullptr)
            continue;
        const unsigned ir_length = device->get_jtag_info()->get_ir_length();
        if (ir_length < 2 || ir_length > 255)
            continue;
        TAPX_DEVICE record{};
        record.ir_length = static_cast<unsigned char>(ir_length);
        record.name = device->get_name().c_str();
        TAPX_ERROR error = tapx_define_device(m_chain, tap, &record);
        if (error != 0 && error != TAPX_ERR_CHAIN_IN_USE) {
            pgme_post_msg(MSG_PGME::E::UNABLE_TO_DEFINE_NO_IDCODE_DEVICE(device->get_name(), int(tap + 1),
                                                                        int(ir_length)));
            return false;
        }
    }
    return tapx_read_device_chain(m_chain, &count, records, false) == 0;
}
