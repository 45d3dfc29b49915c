// A target device: its cable, its scanned chain and the device API object that serves it.
#include "pgmtcl_device.h"
#include "pgmtcl_device_api_sdm.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "dev_part_manager.h"
#include "pgm_common.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "sup_msg.h"
#include "tapx_client.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

const char* const MODULE = "PGMTCL";
// Time-outs in milliseconds: finding a cable that is being plugged in, and
// waiting for another client of the JTAG server to release the chain.
const unsigned FIND_HARDWARE_TIMEOUT_MS = 20000;
const unsigned CHAIN_LOCK_TIMEOUT_MS = 5000;
// tapx_find_hardware: more than one cable fits the name.
const TAPX_ERROR TAPX_SEVERAL_CABLES = 1;
// tapx_read_device_chain: the record buffer is too small for the chain.
const TAPX_ERROR TAPX_BUFFER_TOO_SMALL = 47;

// The device of a scanned record: by its name, by the part name before a
// "/" of it, by its IDCODE when allowed, or as the unknown device of its
// IDCODE; null when none fits.
const PGM_DEVICE* find_record_device(const TAPX_DEVICE& record, bool lookup_by_idcode)
{
    const PGM_DEVICE* device = nullptr;
    if (record.name != nullptr) {
        device = PGM_DEVICE_INDEX::lookup_device(record.name, nullptr);
        const char* slash = std::strchr(record.name, '/');
        if (device == nullptr && slash != nullptr && slash != record.name)
            device = PGM_DEVICE_INDEX::lookup_device(std::string(record.name, slash), nullptr);
    }
    if (device == nullptr && lookup_by_idcode)
        device = PGM_DEVICE_INDEX::lookup_device(record.idcode, true);
    if (device == nullptr)
        device = PGM_DEVICE_INDEX::lookup_unknown_device(record.idcode, nullptr, true);
    return device;
}

} // namespace

PGMTCL_DEVICE::PGMTCL_DEVICE(PGME_PROGRAMMER* programmer, Tcl_Interp* interp)
    : m_interp(interp), m_hardware_id(0), m_qspi_chip_select(0), m_device_index(1), m_qspi_debug_session(false),
      m_programmer(programmer), m_selected_element(nullptr), m_simulation_value(0)
{
    if (programmer == nullptr)
        MSG_INTERNAL_ERROR::report("The pointer to the programmer cannot be null.", MODULE, __FILE__, __LINE__);
}

PGMTCL_DEVICE::~PGMTCL_DEVICE()
{
    clear();
}

bool PGMTCL_DEVICE::set_device_cable(std::string name)
{
    // Every cable's name starts with the empty text: an empty name would
    // select whichever cable comes first.
    if (name.empty()) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::INVALID_CABLE_NAME(), m_interp);
        return false;
    }
    TAPX_HARDWARE record{};
    const TAPX_ERROR found = tapx_find_hardware(name.c_str(), &record, FIND_HARDWARE_TIMEOUT_MS);
    if (found == TAPX_SEVERAL_CABLES) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::MULTIPLE_HARDWARE_CABLES(), m_interp);
        return false;
    }
    if (found != 0) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::NO_HARDWARE_CABLE(), m_interp);
        return false;
    }
    const bool selected = set_device_cable(record.persistent_id);
    if (selected)
        m_cable_name = name;
    return selected;
}

bool PGMTCL_DEVICE::set_device_cable(unsigned hardware_id)
{
    if (m_programmer == nullptr)
        return false;
    clear();
    if (!m_programmer->set_hardware(hardware_id)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::NO_HARDWARE_CABLE(), m_interp);
        return false;
    }
    m_hardware_id = hardware_id;
    return create_chain(true);
}

bool PGMTCL_DEVICE::create_chain(bool lookup_by_idcode)
{
    if (!m_device_chain.empty())
        return true;
    if (m_programmer == nullptr)
        return false;
    TAPX_CHAIN* chain = m_programmer->get_chain_id();
    const TAPX_ERROR locked = tapx_lock_chain(chain, CHAIN_LOCK_TIMEOUT_MS);
    if (locked != 0) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FAIL_TO_SCAN_CHAIN(int(locked)), m_interp);
        return false;
    }

    const bool auto_adjust = PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(chain);
    const unsigned clock_before = auto_adjust ? PGME_PROGRAMMER::get_jtagclk(chain) : 0;
    unsigned count = 0;
    std::vector<TAPX_DEVICE> records;
    TAPX_ERROR scanned = tapx_read_device_chain(chain, &count, nullptr, true);
    if (scanned == TAPX_BUFFER_TOO_SMALL && count > 0) {
        records.assign(count, TAPX_DEVICE{});
        scanned = tapx_read_device_chain(chain, &count, records.data(), true);
        // Never trust a count beyond the records handed in.
        if (count < records.size())
            records.resize(count);
    } else if (scanned == 0) {
        count = 0;
    }
    if (auto_adjust) {
        const unsigned clock_after = PGME_PROGRAMMER::get_jtagclk(chain);
        if (clock_after != clock_before) {
            const std::string text = PGME_PROGRAMMER::convert_jtagclk_to_string(clock_after, true);
            if (!text.empty())
                PGMTCL_UTIL::post_message(MSG_PGMTCL::I::HARDWARE_FREQUENCY_AUTO_ADJUSTED(text), m_interp);
        }
    }
    tapx_unlock_chain(chain);
    if (scanned != 0) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FAIL_TO_SCAN_CHAIN(int(scanned)), m_interp);
        return false;
    }

    for (const TAPX_DEVICE& record : records) {
        const PGM_DEVICE* device = find_record_device(record, lookup_by_idcode);
        if (device == nullptr)
            continue; // the later devices move one position forward
        PGM_CHAIN_ELEMENT* element = new PGM_CHAIN_ELEMENT(nullptr);
        element->set_operation_mask(0);
        element->set_device(device);
        m_device_chain.push_back(element);
        if (record.name != nullptr && record.name[0] != '\0')
            m_device_names.push_back(record.name);
        else
            m_device_names.push_back(PGM_COMMON::convert_dword_to_hex_string(record.idcode, 8, true));
    }
    return true;
}

bool PGMTCL_DEVICE::set_device_index(unsigned index)
{
    // Taken as signed: 0x80000000 and above count as negative, but the
    // message shows the index as the caller gave it.
    const int position = static_cast<int>(index);
    if (position <= 0) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::INVALID_DEVICE_INDEX(index), m_interp);
        return false;
    }
    if (unsigned(position) > m_device_chain.size()) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::CHAIN_IS_SMALLER(position), m_interp);
        return false;
    }
    m_device_index = unsigned(position);
    m_selected_element = m_device_chain[m_device_index - 1];
    return true;
}

bool PGMTCL_DEVICE::init()
{
    if (m_selected_element == nullptr) {
        MSG_INTERNAL_ERROR::report("The pointer to the chain element cannot be null.", MODULE, __FILE__, __LINE__);
        return false;
    }
    terminate();
    const PGM_DEVICE* device = m_selected_element->get_device();
    if (device == nullptr || !device->get_capability().sdm_mailbox) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::UNSUPPORTED_OPERATION_ON_DEVICE(int(m_device_index)), m_interp);
        return false;
    }
    m_api.reset(new PGMTCL_DEVICE_API_SDM());
    return m_api->init(this);
}

bool PGMTCL_DEVICE::terminate()
{
    m_api.reset();
    return true;
}

bool PGMTCL_DEVICE::clear()
{
    close_qspi_debug_session(); // --- Quad-SPI flash and remote update
    terminate();
    m_device_names.clear();
    while (!m_device_chain.empty()) {
        delete m_device_chain.back();
        m_device_chain.pop_back();
    }
    m_selected_element = nullptr;
    return true;
}

bool PGMTCL_DEVICE::get_device_info(std::map<PGMTCL_DEVICE_INFO_PARAM, std::string>& info)
{
    if (m_device_index == 0 || m_device_index > m_device_names.size()) {
        MSG_INTERNAL_ERROR::report("Invalid device index.", MODULE, __FILE__, __LINE__);
        return false;
    }
    info[PGMTCL_DEVICE_INFO_NAME] = m_device_names[m_device_index - 1];
    if (m_selected_element == nullptr || m_selected_element->get_device() == nullptr) {
        MSG_INTERNAL_ERROR::report("The pointer to the chain element cannot be null.", MODULE, __FILE__, __LINE__);
        return false;
    }
    const PGM_JTAG_INFO* jtag = m_selected_element->get_device()->get_jtag_info();
    const unsigned idcode = jtag->get_idcode(0) & jtag->get_idcode_mask(0);
    info[PGMTCL_DEVICE_INFO_JTAG_ID] = PGM_COMMON::convert_dword_to_hex_string(idcode, 8, true);
    return m_api == nullptr ? true : m_api->get_device_info(info);
}

PGMTCL_DEVICE_API* PGMTCL_DEVICE::api() const
{
    if (m_api == nullptr)
        MSG_INTERNAL_ERROR::report("The pointer to the algorithm API cannot be null.", MODULE, __FILE__, __LINE__);
    return m_api.get();
}

bool PGMTCL_DEVICE::send_command(unsigned code, const unsigned* arguments, unsigned count, unsigned** response,
                                 unsigned* response_count, unsigned** command, unsigned* command_count)
{
    PGMTCL_DEVICE_API* open = api();
    if (open == nullptr)
        return false;
    if (open->send_command(code, arguments, count, response, response_count, command, command_count))
        return true;
    // The words give the caller the device's error code but not its meaning:
    // the engine's message for the refusal says it.
    if (auto* sdm = dynamic_cast<PGMTCL_DEVICE_API_SDM*>(open))
        sdm->post_pending_message();
    return false;
}

bool PGMTCL_DEVICE::send_command(unsigned code, const unsigned* arguments, unsigned count, std::string& text)
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr && open->send_command(code, arguments, count, text);
}

std::string PGMTCL_DEVICE::decode_command(unsigned code, const unsigned* arguments, unsigned count)
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr ? open->decode_command(code, arguments, count) : std::string();
}

std::string PGMTCL_DEVICE::decode_response(const unsigned* words, unsigned count)
{
    if (words == nullptr || count == 0)
        return std::string();
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr ? open->decode_response(words, count) : std::string();
}

std::string PGMTCL_DEVICE::decode_response_error_code(unsigned code)
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr ? open->decode_response_error_code(code) : std::string();
}

// --- HPS reset and trace log

bool PGMTCL_DEVICE::capture_debug_trace_log(std::string file_name, unsigned trace_option)
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr && open->capture_debug_trace_log(file_name, trace_option);
}

std::string PGMTCL_DEVICE::hps_reset(std::string file_name, bool warm)
{
    PGMTCL_DEVICE_API* open = api();
    // An empty report would read as a reset that went well.
    return open != nullptr ? open->hps_reset(file_name, warm) : PGMTCL_DEVICE_API_SDM::hps_reset_refusal(warm);
}

std::vector<std::string> PGMTCL_DEVICE::get_possible_opns()
{
    std::vector<std::string> names;
    const PGM_DEVICE* selected = m_selected_element != nullptr ? m_selected_element->get_device() : nullptr;
    if (selected == nullptr) {
        MSG_INTERNAL_ERROR::report("The pointer to the chain element cannot be null.", MODULE, __FILE__, __LINE__);
        return names;
    }
    const unsigned idcode = selected->get_jtag_info()->get_idcode(0);
    std::set<unsigned> devices_done;
    for (const PGM_DEVICE* device : PGM_DEVICE_INDEX::get_device_list()) {
        if (!device->get_jtag_info()->compare_idcode(idcode, false))
            continue;
        if (!devices_done.insert(device->get_device_code()).second)
            continue;
        const unsigned family = device->get_family_type();
        if (family < 1 || family > 77 || DEV_FAMILY_MANAGER::test_trait_of(DEV_FAMILY_ENUM(family), 4))
            continue;
        const DEV_DEVICE_ENUM code = DEV_DEVICE_ENUM(device->get_device_code());
        std::vector<DEV_PART_ENUM> parts;
        if (!DEV_PART_MANAGER::filter_part_list(parts, dstr_get_user_string(DEV_FAMILY_ENUM(family)),
                                                dstr_get_user_string(code), "ANY",
                                                std::to_string(dev_get_device_pin_count(code)).c_str(), "ANY",
                                                false, false, false, "any"))
            continue;
        for (DEV_PART_ENUM part : parts) {
            // Engineering samples only once released for production.
            if (DEV_PART_MANAGER::test_part_trait_of(part, 7) && !DEV_PART_MANAGER::test_part_trait_of(part, 8))
                continue;
            const std::string name = dstr_get_user_string(part);
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    }
    return names;
}
