#include "pgmtcl_device_api_sdm.h"
#include "pgmtcl_device.h"
#include "pgmtcl_util.h"

#include "pgm_common.h"

#include "pgmalgo.h"
#include "pgme_engine.h"
#include "sup_msg.h"

namespace {
const char* const MODULE = "PGMTCL";
// Argument counts are one short of the command's word count.
const unsigned MAX_ARGUMENT_COUNT = 0xFFFFFFFEu;
} // namespace

const char* const PGMTCL_DEVICE_INFO_PARAM_NAME[PGMTCL_DEVICE_INFO_PARAM_COUNT] = {
    "Name", "JTAG ID", "CHIP ID", "Boot Status", "State", "MSEL[2:0]", "nSTATUS", "nCONFIG", "CONF_DONE",
    "INIT_DONE", "CVP_DONE", "SEU_ERROR", "HPS_COLDRESET", "HPS_WARMRESET", "POR_WAIT", "CMF_TRANSITION_DISABLED",
    "PROVISION_CMF", "Error Location", "Error Detail", "Major Error Code", "Major Error Type", "Minor Error Code",
    "Minor Error Type", "Error Message", "VID", "DEV_IN_TEST", "CLOCK_SOURCE[7:6]", "",
};

PGMTCL_DEVICE_API_SDM::~PGMTCL_DEVICE_API_SDM()
{
    if (m_programmer != nullptr)
        m_programmer->unified_custom_engine_terminate();
}

bool PGMTCL_DEVICE_API_SDM::init(PGMTCL_DEVICE* device)
{
    if (device == nullptr) {
        MSG_INTERNAL_ERROR::report("device", MODULE, __FILE__, __LINE__);
        return false;
    }
    m_interp = device->m_interp;
    m_programmer = device->m_programmer;
    m_device_chain = &device->m_device_chain;
    m_device_index = device->m_device_index;
    m_qspi_chip_select = device->m_qspi_chip_select;
    if (m_device_index == 0) {
        MSG_INTERNAL_ERROR::report("m_device_index > 0", MODULE, __FILE__, __LINE__);
        return false;
    }
    const bool simulation = device->m_simulation_value != 0;
    if (!m_programmer->unified_custom_engine_init(*m_device_chain, m_device_index - 1, PGMALGO_SDM_UTILITY,
                                                  simulation))
        return false;
    PGMALGO* object = m_programmer->m_custom_pgmalgo_object;
    if (object == nullptr)
        return false;
    if (simulation)
        object->m_simulation_handle = device->m_simulation_value;
    // Failures are posted by this object (through the pending message), not
    // by the engine as they happen.
    object->m_post_failures = false;
    return true;
}

bool PGMTCL_DEVICE_API_SDM::terminate()
{
    if (m_programmer != nullptr)
        m_programmer->unified_custom_engine_terminate();
    return true;
}

PGMALGO_DO_SDM_UTIL* PGMTCL_DEVICE_API_SDM::engine() const
{
    if (m_programmer == nullptr)
        return nullptr;
    return dynamic_cast<PGMALGO_DO_SDM_UTIL*>(m_programmer->m_custom_pgmalgo_object);
}

void PGMTCL_DEVICE_API_SDM::post_pending_message()
{
    PGMALGO* object = m_programmer != nullptr ? m_programmer->m_custom_pgmalgo_object : nullptr;
    if (object == nullptr)
        return;
    MSG_POST* message = object->m_pending_message;
    object->m_pending_message = nullptr;
    PGMTCL_UTIL::post_message(message, m_interp);
}

bool PGMTCL_DEVICE_API_SDM::get_device_info(std::map<PGMTCL_DEVICE_INFO_PARAM, std::string>& info)
{
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    if (sdm == nullptr)
        return false;
    unsigned* words = nullptr;
    unsigned count = 0;
    if (!sdm->get_boot_status(&words, &count)) {
        delete[] words;
        post_pending_message();
        return false;
    }
    info[PGMTCL_DEVICE_INFO_BOOT_STATUS] = PGMTCL_UTIL::convert_dword_array_to_string(words, count);
    delete[] words;

    PGMALGO_CONFIG_STATUS status;
    if (!sdm->get_config_status(status)) {
        post_pending_message();
        return false;
    }
    info[PGMTCL_DEVICE_INFO_STATE] = status.state;
    if (status.state_only) {
        if (status.error) {
            info[PGMTCL_DEVICE_INFO_ERROR_MESSAGE] = status.error_message;
            info[PGMTCL_DEVICE_INFO_ERROR_TEXT] = status.error_text;
        }
        return true;
    }
    info[PGMTCL_DEVICE_INFO_MSEL] = status.msel;
    for (int i = 0; i < 11; ++i)
        info[PGMTCL_DEVICE_INFO_PARAM(PGMTCL_DEVICE_INFO_NSTATUS + i)] = status.status_flags[i] ? "1" : "0";
    info[PGMTCL_DEVICE_INFO_VID] = status.vid ? "1" : "0";
    info[PGMTCL_DEVICE_INFO_DEV_IN_TEST] = status.dev_in_test ? "1" : "0";
    info[PGMTCL_DEVICE_INFO_CLOCK_SOURCE] = status.clock_source;
    if (status.error) {
        const std::string* texts[] = {&status.error_location,   &status.error_detail,     &status.major_error_code,
                                      &status.major_error_type, &status.minor_error_code, &status.minor_error_type,
                                      &status.error_message};
        for (int i = 0; i < 7; ++i)
            info[PGMTCL_DEVICE_INFO_PARAM(PGMTCL_DEVICE_INFO_ERROR_LOCATION + i)] = *texts[i];
        info[PGMTCL_DEVICE_INFO_ERROR_TEXT] = status.error_text;
    }

    // The result does not matter: the words are what the device gave.
    words = nullptr;
    count = 0;
    sdm->get_chip_id(&words, &count);
    if (words != nullptr && count > 0)
        info[PGMTCL_DEVICE_INFO_CHIP_ID] = PGM_COMMON::convert_byte_array_to_hex_string(
            reinterpret_cast<const unsigned char*>(words), count * 4, true, true);
    delete[] words;
    return true;
}

bool PGMTCL_DEVICE_API_SDM::exchange(unsigned code, const unsigned* arguments, unsigned count,
                                     const char* size_check, unsigned** response, unsigned* response_count,
                                     unsigned** words)
{
    *words = nullptr;
    if (count > MAX_ARGUMENT_COUNT || (count > 0 && arguments == nullptr) || response == nullptr ||
        response_count == nullptr) {
        MSG_INTERNAL_ERROR::report(size_check, MODULE, __FILE__, __LINE__);
        return false;
    }
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    if (sdm == nullptr)
        return false;
    *words = new unsigned[count + 1];
    (*words)[0] = PGMALGO_DO_SDM_UTIL::build_command_header(code, count, 0, 0);
    for (unsigned i = 0; i < count; ++i)
        (*words)[i + 1] = arguments[i];
    return sdm->send_command(*words, count + 1, response, response_count, nullptr);
}

bool PGMTCL_DEVICE_API_SDM::send_command(unsigned code, const unsigned* arguments, unsigned count,
                                         std::string& text)
{
    unsigned* words = nullptr;
    unsigned* response = nullptr;
    unsigned response_count = 0;
    const bool ok = exchange(code, arguments, count, "cmd_buf_size", &response, &response_count, &words);
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    if (ok && sdm != nullptr)
        text = sdm->decode_command(words[0], words, count + 1, false) +
               sdm->decode_response(response, response_count, false);
    else if (sdm != nullptr && response != nullptr && response_count > 0)
        text = sdm->decode_response_error_code(response[0] & 0x7FF);
    delete[] words;
    delete[] response;
    return ok;
}

bool PGMTCL_DEVICE_API_SDM::send_command(unsigned code, const unsigned* arguments, unsigned count,
                                         unsigned** response, unsigned* response_count, unsigned** command,
                                         unsigned* command_count)
{
    unsigned* words = nullptr;
    const bool ok = exchange(code, arguments, count, "cmdBufSize", response, response_count, &words);
    if (words != nullptr && command_count != nullptr)
        *command_count = count + 1;
    if (command != nullptr)
        *command = words;
    else
        delete[] words;
    return ok;
}

std::string PGMTCL_DEVICE_API_SDM::decode_command(unsigned value, const unsigned* words, unsigned count)
{
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    return sdm == nullptr ? std::string() : sdm->decode_command(value, words, count, true);
}

std::string PGMTCL_DEVICE_API_SDM::decode_response(const unsigned* words, unsigned count)
{
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    return sdm == nullptr ? std::string() : sdm->decode_response(words, count, true);
}

std::string PGMTCL_DEVICE_API_SDM::decode_response_error_code(unsigned code)
{
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    return sdm == nullptr ? std::string() : sdm->decode_response_error_code(code);
}
