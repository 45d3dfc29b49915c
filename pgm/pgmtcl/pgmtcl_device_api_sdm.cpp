// The device-management API, for devices with a secure device manager.
#include "pgmtcl_device_api_sdm.h"
#include "pgmtcl_device.h"
#include "pgmtcl_util.h"

#include "pgm_chain_element.h"
#include "pgm_common.h"
#include "pgmio_f2p.h"
#include "vordan_fmt.h"

#include "pgmalgo.h"
#include "pgme_engine.h"
#include "sup_msg.h"

#include <memory>

namespace {
const char* const MODULE = "PGMTCL";
// Argument counts are one short of the command's word count.
const unsigned MAX_ARGUMENT_COUNT = 0xFFFFFFFEu;
// --- HPS reset and trace log
// The device manager's HPS reset command; its one argument word 1 asks for
// a warm reset, no argument for a cold one.
const unsigned HPS_RESET_COMMAND = 71;
// A named object rather than a bare number because hps_reset passes its address as the one-word
// argument array.
const unsigned HPS_RESET_WARM = 1;
// Time the engine may take to stream an HPS image (its own units).
const unsigned HPS_IMAGE_TIMEOUT = 6000000;
// --- End of HPS reset and trace log
} // namespace

// Indexed by PGMTCL_DEVICE_INFO_PARAM, so the order must follow the enum: entry 6 is nSTATUS,
// entry 27 the empty name of the error text. A key added to the enum without a name here would
// leave a null pointer at the end of the table.
const char* const PGMTCL_DEVICE_INFO_PARAM_NAME[PGMTCL_DEVICE_INFO_PARAM_COUNT] = {
    "Name", "JTAG ID", "CHIP ID", "Boot Status", "State", "MSEL[2:0]", "nSTATUS", "nCONFIG", "CONF_DONE",
    "INIT_DONE", "CVP_DONE", "SEU_ERROR", "HPS_COLDRESET", "HPS_WARMRESET", "POR_WAIT", "CMF_TRANSITION_DISABLED",
    "PROVISION_CMF", "Error Location", "Error Detail", "Major Error Code", "Major Error Type", "Minor Error Code",
    "Minor Error Type", "Error Message", "VID", "DEV_IN_TEST", "CLOCK_SOURCE[7:6]", "",
};

// Harmless after an explicit terminate, since m_engine_open is then already false and the shared
// programmer is left alone.
PGMTCL_DEVICE_API_SDM::~PGMTCL_DEVICE_API_SDM()
{
    terminate();
}

// Copies what it needs from the device, then opens the engine. The device index counts from 1 and
// 0 means none, while the engine counts from 0: device 3 is opened as 2. The programmer and the
// chain are borrowed pointers that must outlive this object.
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
    if (m_programmer == nullptr || !m_programmer->unified_custom_engine_init(*m_device_chain, m_device_index - 1,
                                                                             PGMALGO_SDM_UTILITY, simulation))
        return false;
    // Set before the object is checked, so that even when init returns false below, terminate or
    // the destructor still closes the engine that was opened.
    m_engine_open = true;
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

// Can be called repeatedly and after a failed init. The engine is closed only when this object
// holds it, and the result is true in each case.
bool PGMTCL_DEVICE_API_SDM::terminate()
{
    if (m_programmer != nullptr && m_engine_open)
        m_programmer->unified_custom_engine_terminate();
    m_engine_open = false;
    return true;
}

PGMALGO_DO_SDM_UTIL* PGMTCL_DEVICE_API_SDM::engine() const
{
    // The cast also yields null when the programmer's current object is of another engine type, so
    // callers need only one null test.
    PGMALGO_DO_SDM_UTIL* sdm = m_programmer == nullptr || !m_engine_open
                                   ? nullptr
                                   : dynamic_cast<PGMALGO_DO_SDM_UTIL*>(m_programmer->m_custom_pgmalgo_object);
    // Reached after terminate, a failed init or a trace-log capture: this
    // object then holds no engine (what the programmer holds may be another
    // object's).
    if (sdm == nullptr)
        MSG_INTERNAL_ERROR::report("The pointer to the device-manager engine object cannot be null.", MODULE,
                                   __FILE__, __LINE__);
    return sdm;
}

void PGMTCL_DEVICE_API_SDM::post_pending_message()
{
    // Reads the programmer's object directly instead of through engine(), because
    // capture_debug_trace_log also posts from here while m_engine_open is false and the object is
    // not a device-manager utility.
    PGMALGO* object = m_programmer != nullptr ? m_programmer->m_custom_pgmalgo_object : nullptr;
    if (object == nullptr)
        return;
    MSG_POST* message = object->m_pending_message;
    // Detached before posting, so a second call cannot post the same message again.
    object->m_pending_message = nullptr;
    PGMTCL_UTIL::post_message(message, m_interp);
}

// Fills the map in stages: boot status, configuration status, then chip ID. A failure part way
// returns false but leaves the keys already written, so a caller may see a boot status without a
// state.
bool PGMTCL_DEVICE_API_SDM::get_device_info(std::map<PGMTCL_DEVICE_INFO_PARAM, std::string>& info)
{
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    if (sdm == nullptr)
        return false;
    unsigned* words = nullptr;
    unsigned count = 0;
    if (!sdm->get_boot_status(&words, &count)) {
        // Freed on failure too, in case the call had already allocated the array; deleting null
        // does nothing.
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
    // Here the status carries no more than a state and perhaps an error, so MSEL, the flags and
    // the chip ID are left out of the map instead of being given made-up values.
    if (status.state_only) {
        if (status.error) {
            info[PGMTCL_DEVICE_INFO_ERROR_MESSAGE] = status.error_message;
            info[PGMTCL_DEVICE_INFO_ERROR_TEXT] = status.error_text;
        }
        return true;
    }
    info[PGMTCL_DEVICE_INFO_MSEL] = status.msel;
    // Relies on the enum order matching status_flags: flag 0 goes to key 6 (NSTATUS) and flag 10
    // to key 16 (PROVISION_CMF).
    for (int i = 0; i < 11; ++i)
        info[PGMTCL_DEVICE_INFO_PARAM(PGMTCL_DEVICE_INFO_NSTATUS + i)] = status.status_flags[i] ? "1" : "0";
    info[PGMTCL_DEVICE_INFO_VID] = status.vid ? "1" : "0";
    info[PGMTCL_DEVICE_INFO_DEV_IN_TEST] = status.dev_in_test ? "1" : "0";
    info[PGMTCL_DEVICE_INFO_CLOCK_SOURCE] = status.clock_source;
    if (status.error) {
        const std::string* texts[] = {&status.error_location,   &status.error_detail,     &status.major_error_code,
                                      &status.major_error_type, &status.minor_error_code, &status.minor_error_type,
                                      &status.error_message};
        // The order of texts must match the enum from ERROR_LOCATION on: text 0 goes to key 17 and
        // text 6 to key 23 (ERROR_MESSAGE).
        for (int i = 0; i < 7; ++i)
            info[PGMTCL_DEVICE_INFO_PARAM(PGMTCL_DEVICE_INFO_ERROR_LOCATION + i)] = *texts[i];
        info[PGMTCL_DEVICE_INFO_ERROR_TEXT] = status.error_text;
    }

    // The result does not matter: the words are what the device gave.
    words = nullptr;
    count = 0;
    // A device that gives no words simply has no CHIP ID key, and the report still succeeds. Two
    // words would be converted as 8 bytes.
    sdm->get_chip_id(&words, &count);
    if (words != nullptr && count > 0)
        info[PGMTCL_DEVICE_INFO_CHIP_ID] = PGM_COMMON::convert_byte_array_to_hex_string(
            reinterpret_cast<const unsigned char*>(words), count * 4, true, true);
    delete[] words;
    return true;
}

// Shared by both send_command forms. Once the words are built they belong to the caller, even when
// the send fails, so both forms must free them or hand them on.
bool PGMTCL_DEVICE_API_SDM::exchange(unsigned code, const unsigned* arguments, unsigned count,
                                     const char* size_check, unsigned** response, unsigned* response_count,
                                     unsigned** words)
{
    *words = nullptr;
    // The upper limit keeps count + 1 from wrapping: 0xFFFFFFFF would become 0, and the header
    // would be written into an empty array. Null arguments are fine with a count of 0, as for a
    // cold reset.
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

// On failure without a response, `text` keeps what the caller had in it. Both arrays are freed
// here on each path.
bool PGMTCL_DEVICE_API_SDM::send_command(unsigned code, const unsigned* arguments, unsigned count,
                                         std::string& text)
{
    unsigned* words = nullptr;
    unsigned* response = nullptr;
    unsigned response_count = 0;
    const bool ok = exchange(code, arguments, count, "cmd_buf_size", &response, &response_count, &words);
    // Words were built only when the engine was there.
    PGMALGO_DO_SDM_UTIL* sdm = words != nullptr ? engine() : nullptr;
    // Testing `words` above avoids a second internal error report when exchange found no engine.
    // On failure only the low 11 bits of the first response word are decoded: 0x1002 gives code 2.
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
    // When a check fails or no engine is open, the response outputs are not written, so callers
    // should set them to null and 0 beforehand.
    unsigned* words = nullptr;
    const bool ok = exchange(code, arguments, count, "cmdBufSize", response, response_count, &words);
    if (words != nullptr && command_count != nullptr)
        *command_count = count + 1;
    // Ownership of the words passes to the caller here, on failure as well; without `command` they
    // are dropped.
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

// --- HPS reset and trace log

std::string PGMTCL_DEVICE_API_SDM::hps_reset_refusal(bool warm)
{
    return VORDAN::fmt_sprintf("Failed to instruct device to perform %s on HPS.\n", warm ? "warm reset" : "cold reset");
}

// The image is loaded only after the device has accepted the reset. The decoded text of an
// accepted reset is discarded, while that of a refused one follows the refusal line.
std::string PGMTCL_DEVICE_API_SDM::hps_reset(std::string file_name, bool warm)
{
    std::string response;
    // Through the interface, as a client sends any command.
    PGMTCL_DEVICE_API& api = *this;
    if (!api.send_command(HPS_RESET_COMMAND, warm ? &HPS_RESET_WARM : nullptr, warm ? 1 : 0, response))
        return hps_reset_refusal(warm) + response;
    std::string report;
    if (!file_name.empty() && !load_hps_image(file_name, report))
        report += "The device failed to configure hps image.";
    return report;
}

bool PGMTCL_DEVICE_API_SDM::load_hps_image(const std::string& file_name, std::string& report)
{
    // The index must lie between 1 and the chain's size, because the element is fetched at index -
    // 1.
    if (m_device_chain == nullptr || m_device_index == 0 || m_device_index > m_device_chain->size()) {
        MSG_INTERNAL_ERROR::report("Invalid device index.", MODULE, __FILE__, __LINE__);
        return false;
    }
    // This is the chain's own element, so the new file path stays on it after the call.
    PGM_CHAIN_ELEMENT* element = (*m_device_chain)[m_device_index - 1];
    element->set_file_path(FIO_PATH(file_name));
    if (!PGM_CHAIN_ELEMENT::create_chain_element(element, true, nullptr, true, PGMIO_CONFIG_SCHEME(0), false, false,
                                                 false)) {
        report += "Failed to read programming file. ";
        return false;
    }
    bool ok = false;
    const unsigned option = element->get_device() ? element->get_device()->get_capability().bitstream_option : 0;
    std::unique_ptr<PGMIO_BIT_VECTOR> bits(
        PGMIO_F2P::create_concatenated_bitstream(element, &ok, true, true, option, 0, false, nullptr));
    // Doubles as the success mark: it stays null when the bitstream could not be made, is not
    // whole bytes (12 bits, say) or no engine is open. The clean-up below thus runs for each case
    // before the single test.
    PGMALGO_DO_SDM_UTIL* sdm = nullptr;
    if (!ok || bits == nullptr) {
        report += "Failed to read_programming file. ";
    } else if (bits->get_length() % 8 != 0) {
        MSG_INTERNAL_ERROR::report("!(bit_vector->get_bit_size() % 8)", MODULE, __FILE__, __LINE__);
    } else if ((sdm = engine()) != nullptr) {
        // Replaces the report instead of appending. The text does not decide the outcome; the
        // configuration status read afterwards does.
        report = sdm->send_program_data(bits->get_data(), bits->get_length() / 8, HPS_IMAGE_TIMEOUT);
    }
    // The image is sent (or cannot be): the element keeps only the file's
    // name.
    bits.reset();
    element->set_bitfield(nullptr);
    if (sdm == nullptr)
        return false;

    PGMALGO_CONFIG_STATUS status;
    if (!sdm->get_config_status(status)) {
        report += "The device is not responding or returned invalid response. ";
        return false;
    }
    // Tested before the error flag, so a device still in configuration is reported as that even if
    // it also shows an error.
    if (status.in_configuration) {
        report += "The device is in configuration state. ";
        return false;
    }
    if (status.error) {
        report += status.error_message + status.error_text;
        return false;
    }
    return true;
}

// Swaps the device-manager engine for a trace-log one, runs it and closes it. When the first check
// fails, the current engine stays open.
bool PGMTCL_DEVICE_API_SDM::capture_debug_trace_log(std::string file_name, unsigned trace_option)
{
    if (m_programmer == nullptr || m_device_chain == nullptr || m_device_index == 0)
        return false;
    // One custom engine at a time: the trace log needs an object of its own.
    terminate();
    bool captured = false;
    if (m_programmer->unified_custom_engine_init(*m_device_chain, m_device_index - 1, PGMALGO_TRACE_LOG, false)) {
        PGMALGO* object = m_programmer->m_custom_pgmalgo_object;
        std::vector<PGMALGO_ELEMENT*>* records = object != nullptr ? object->m_records : nullptr;
        // Records are matched to the chain by position, so the index must be within them before
        // index - 1 is used.
        if (records == nullptr || m_device_index > records->size()) {
            if (object != nullptr)
                MSG_INTERNAL_ERROR::report("Invalid device index.", MODULE, __FILE__, __LINE__);
        } else {
            PGMALGO_ELEMENT* record = (*records)[m_device_index - 1];
            record->set_file_path(file_name);
            record->set_trace_option(trace_option);
            // Its failure is this call's: posted here, to the interpreter.
            object->m_post_failures = false;
            captured = object->run();
            // The message hangs on the engine object, so it has to be posted before that engine is
            // terminated below.
            if (!captured)
                post_pending_message();
        }
        // Called on the programmer directly: m_engine_open was never set for this engine, so this
        // object's own terminate would skip it.
        m_programmer->unified_custom_engine_terminate();
    }
    return captured;
}
