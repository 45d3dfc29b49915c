// The device-manager utility: raw mailbox exchanges, the device's status
// and the texts that explain them.
#include "pgmalgo_internal.h"

#include "sup_fio_atomic.h"

#include <cstdio>

namespace {

// CONFIG_STATUS words and the names of their values.
enum STATUS_WORD { STATE, VERSION, PINS, FLAGS, ERROR_LOCATION, ERROR_DETAIL, STATUS_WORDS };
// Indexed by the STATE word, so the order is the device's numbering: 0 is "unconfigured", 3 is
// "user mode". get_config_status checks for a value below 4 before it indexes, and that limit has
// to grow with the table.
const char* const k_state_names[] = {"unconfigured", "loading", "loaded", "user mode"};
// Status flags of PGMALGO_CONFIG_STATUS in its order, as the CONFIG_STATUS
// flags word holds them (bit per entry; 0: the device does not report it):
// nSTATUS, CONF_DONE and INIT_DONE only.
const unsigned k_status_flag_bits[11] = {0x4, 0, 0x1, 0x2, 0, 0, 0, 0, 0, 0, 0};
// Tested in the same flags word as the bits above, but reported as status.error instead of a
// status_flags entry. Only when it is set are the two ERROR words turned into text.
constexpr unsigned FLAG_ERROR = 0x80;

std::string hex_words(const unsigned* words, unsigned count)
{
    std::string text;
    // The longest piece is a blank, eight digits and the terminating zero, ten bytes in all. The
    // first word has no blank, so the text starts with a digit.
    char word[12];
    for (unsigned i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, i ? " %08X" : "%08X", words[i]);
        text += word;
    }
    return text;
}

unsigned* new_array(const std::vector<unsigned>& words)
{
    // The array passes to the caller, who releases it with delete[]. An empty vector still gives a
    // non-null pointer, to one element that is not set, so readers have to go by the count and not
    // by the pointer.
    unsigned* array = new unsigned[words.empty() ? 1 : words.size()];
    for (size_t i = 0; i < words.size(); ++i)
        array[i] = words[i];
    return array;
}

} // namespace

PGMALGO_DO_SDM_UTIL::PGMALGO_DO_SDM_UTIL(std::vector<PGMALGO_ELEMENT*>* records, unsigned index, TAPX_CHAIN* chain,
                                         PGMALGO_ENGINE_TYPE type, unsigned, PGMALGO_PROGRESS_FUNC progress,
                                         bool* user_stop, unsigned, void*)
    : PGMALGO(records, index, chain, type, PGMALGO_STEP_NONE, progress, user_stop)
{
}

// Packs the code into bits 0 to 10, the argument count into bits 12 to 22, the id into bits 24 to
// 27 and the client into bits 28 to 31. Larger values are cut to their field, not refused. Code
// 0x10 with count 2, id 1 and client 3 gives 0x31002010.
unsigned PGMALGO_DO_SDM_UTIL::build_command_header(unsigned code, unsigned count, unsigned id, unsigned client)
{
    return (code & 0x7FF) | ((count & 0x7FF) << 12) | ((id & 0xF) << 24) | ((client & 0xF) << 28);
}

bool PGMALGO_DO_SDM_UTIL::send_command(const unsigned* words, unsigned count, unsigned** response,
                                       unsigned* response_count, std::string* text)
{
    // Both outputs are cleared before the first check, so an early return leaves a null pointer
    // and a zero count. The text is not touched in that case.
    if (response)
        *response = nullptr;
    if (response_count)
        *response_count = 0;
    // The header counts the arguments without itself: a command of three words must say 2. The
    // test for zero words comes first because words[0] is read here.
    if (!words || count == 0 || pgmalgo_header_count(words[0]) != count - 1) {
        fail(pgmalgo_msg::missing_input("well-formed mailbox command", device_number()));
        return false;
    }
    // The caller's header goes out as it is (its id and client included).
    unsigned error = 0;
    std::vector<unsigned> answer;
    const bool ok = exchange_words(std::vector<unsigned>(words, words + count), &answer, &error);
    // Without an error code there is nothing to build a response from. With one, the code below
    // still hands out a response although the result is false, so the caller has an array to
    // release after such a failure too.
    if (!ok && error == 0)
        return false;
    std::vector<unsigned> full;
    // Rebuilds a response header in front of the answer: the command's id, the error code in the
    // low bits and the answer's length from bit 12. The client bits are not carried over. For
    // command 0x31002010, no error and three answer words it is 0x01003000.
    full.push_back((words[0] & 0x0F000000u) | error | (unsigned(answer.size()) << 12));
    full.insert(full.end(), answer.begin(), answer.end());
    if (response)
        *response = new_array(full);
    // Counts the rebuilt header as well, so three answer words are reported as four.
    if (response_count)
        *response_count = unsigned(full.size());
    if (text)
        *text = decode_command(words[0], words, count, false) + decode_response(full.data(), unsigned(full.size()), false);
    return ok;
}

bool PGMALGO_DO_SDM_UTIL::send_packet(const unsigned* words, unsigned count, unsigned** response,
                                      unsigned* response_count, std::string* text)
{
    return send_command(words, count, response, response_count, text);
}

std::string PGMALGO_DO_SDM_UTIL::send_program_data(const unsigned char* data, unsigned count, unsigned timeout_us)
{
    // Every answer of the load waits at most the engine's own time-out.
    // Each reason is a sentence that ends in a blank, so that callers can
    // append theirs.
    (void)timeout_us;
    if (!data || !count)
        return "No configuration data was given. ";
    // The order matters: the data is loaded, then the start command goes out, then the chain
    // change is followed. The first step that fails keeps the later ones from running.
    if (!load_configuration(PGMALGO_CMD_CONFIG_BEGIN, PGMALGO_CMD_CONFIG_DATA, 0, data, count, 0) ||
        !exchange(PGMALGO_CMD_CONFIG_START, {}, nullptr) || !follow_chain_change())
        return "The device failed to take the configuration data. ";
    std::vector<unsigned> status;
    // The length is checked before the STATE word is read, so a short answer counts as not being
    // in user mode. An empty return text means success.
    if (!exchange(PGMALGO_CMD_CONFIG_STATUS, {}, &status) || status.size() < STATUS_WORDS ||
        status[STATE] != PGMALGO_SDM_STATE_USER_MODE)
        return "The device did not enter user mode. ";
    return "";
}

bool PGMALGO_DO_SDM_UTIL::get_config_status(PGMALGO_CONFIG_STATUS& status)
{
    std::vector<unsigned> words;
    if (!exchange(PGMALGO_CMD_CONFIG_STATUS, {}, &words))
        return false;
    // A short answer is a failure of its own, since the words up to ERROR_DETAIL are read below.
    // Until this check has passed, the caller's status stays as it was.
    if (words.size() < STATUS_WORDS) {
        fail(pgmalgo_msg::no_answer(device_number()));
        return false;
    }
    // Resets each field first, so that error texts from an earlier call do not survive into a
    // status without an error.
    status = PGMALGO_CONFIG_STATUS();
    status.state = words[STATE] < 4 ? k_state_names[words[STATE]] : "unknown";
    // States 1 (loading) and 2 (loaded) count as in configuration; unconfigured, user mode and
    // unknown numbers do not.
    status.in_configuration = words[STATE] == 1 || words[STATE] == 2;
    char text[32];
    std::snprintf(text, sizeof text, "0x%X", words[PINS] & 0x7);
    status.msel = text;
    status.clock_source = "internal oscillator";
    // An entry whose mask is 0 comes out false whatever the device sent. Flags 0x5 set nSTATUS
    // (0x4) and CONF_DONE (0x1) and leave INIT_DONE (0x2) false.
    for (unsigned i = 0; i < 11; ++i)
        status.status_flags[i] = k_status_flag_bits[i] && (words[FLAGS] & k_status_flag_bits[i]);
    status.error = words[FLAGS] & FLAG_ERROR;
    if (status.error) {
        std::snprintf(text, sizeof text, "0x%08X", words[ERROR_LOCATION]);
        status.error_location = text;
        std::snprintf(text, sizeof text, "0x%08X", words[ERROR_DETAIL]);
        status.error_detail = text;
        status.error_message = "The last configuration failed.";
    }
    return true;
}

bool PGMALGO_DO_SDM_UTIL::get_boot_status(unsigned** words, unsigned* count)
{
    std::vector<unsigned> answer;
    // Null outputs are refused before the exchange, so no command is sent for them. On failure
    // neither output is written; on success the caller owns the array.
    if (!words || !count || !exchange(PGMALGO_CMD_BOOT_STATUS, {}, &answer))
        return false;
    *words = new_array(answer);
    *count = unsigned(answer.size());
    return true;
}

bool PGMALGO_DO_SDM_UTIL::get_chip_id(unsigned** words, unsigned* count)
{
    std::vector<unsigned> answer;
    if (!words || !count || !exchange(PGMALGO_CMD_CHIP_ID, {}, &answer))
        return false;
    *words = new_array(answer);
    *count = unsigned(answer.size());
    return true;
}

bool PGMALGO_DO_SDM_UTIL::get_pmf_diag_status(std::string& text)
{
    std::vector<unsigned> answer;
    std::vector<unsigned char> bytes;
    if (!exchange(PGMALGO_CMD_PMF_DIAG_STATUS, {}, &answer))
        return false;
    // The answer words are unpacked into bytes first, and the caller's text is replaced only once
    // that has worked.
    if (!pgmalgo_take_bytes(answer, 0, bytes)) {
        fail(pgmalgo_msg::no_answer(device_number()));
        return false;
    }
    text.assign(bytes.begin(), bytes.end());
    return true;
}

std::string PGMALGO_DO_SDM_UTIL::decode_command(unsigned header, const unsigned* words, unsigned count, bool verbose)
{
    char text[96];
    std::snprintf(text, sizeof text, "Command %s (0x%03X), %u argument word(s). ",
                  pgmalgo_command_name(pgmalgo_header_code(header)), pgmalgo_header_code(header),
                  pgmalgo_header_count(header));
    std::string result = text;
    // The count in the sentence above comes from the header, while this dump shows the words as
    // passed, a header among them included. The words may be null when only the header is known.
    if (verbose && words && count)
        result += "Words: " + hex_words(words, count) + ". ";
    return result;
}

std::string PGMALGO_DO_SDM_UTIL::decode_response(const unsigned* words, unsigned count, bool verbose)
{
    if (!words || count == 0)
        return "";
    char text[96];
    // The temporary string from decode_response_error_code lives until the end of this statement,
    // so its c_str() is valid for the call. Storing that pointer for later use would not be.
    std::snprintf(text, sizeof text, "Response: %s, %u word(s). ",
                  decode_response_error_code(pgmalgo_header_code(words[0])).c_str(), pgmalgo_header_count(words[0]));
    std::string result = text;
    if (verbose)
        result += "Words: " + hex_words(words, count) + ". ";
    return result;
}

std::string PGMALGO_DO_SDM_UTIL::decode_response_error_code(unsigned code)
{
    return std::string(pgmalgo_error_name(code)) + " (" + std::to_string(code) + ")";
}

// --- HPS reset and trace log

namespace {

// The trace-log capture's own message.
constexpr unsigned ID_TRACE_LOG_UNWRITABLE = 293060;
// The two arrays run in parallel and the registrar takes their length by hand: a further message
// needs an entry in both and a larger count.
const unsigned k_trace_log_ids[] = {ID_TRACE_LOG_UNWRITABLE};
const MSG_POST_TYPE k_trace_log_types[] = {MSG_POST_ERROR};
const MSG_ID_REGISTRAR k_trace_log_registrar(k_trace_log_ids, k_trace_log_types, 1);

// The packets' bytes one after another, replacing the file whole or not at
// all: a failed write leaves no partial log under the name.
bool write_packets(const std::string& path, const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets)
{
    // The packets are joined in memory so that the file is replaced by a single call.
    std::vector<unsigned char> bytes;
    for (const PGMALGO_TRACE_LOG_PACKET& packet : packets)
        bytes.insert(bytes.end(), packet.bytes.begin(), packet.bytes.end());
    return fio_replace_file(path, bytes.data(), bytes.size(), FIO_FILE_ACCESS_KEEP);
}

} // namespace

PGMALGO_TRACE_LOG_CAPTURE::PGMALGO_TRACE_LOG_CAPTURE(std::vector<PGMALGO_ELEMENT*>* records, unsigned index,
                                                     TAPX_CHAIN* chain)
    : PGMALGO(records, index, chain, PGMALGO_TRACE_LOG, PGMALGO_STEP_TRACE_LOG, nullptr, nullptr)
{
}

bool PGMALGO_TRACE_LOG_CAPTURE::run()
{
    // The base run comes first, and its failure ends the capture before the file is touched.
    if (!PGMALGO::run())
        return false;
    PGMALGO_ELEMENT* mine = record();
    // Without a record or a file path the capture still succeeds; it just writes no file.
    if (!mine || mine->get_file_path().empty())
        return true;
    if (!write_packets(mine->get_file_path(), mine->get_trace_log_packets())) {
        fail(pgmalgo_make_error(ID_TRACE_LOG_UNWRITABLE, "Cannot write the trace log of device %1!d! to the file %2!s!",
                                device_number(), mine->get_file_path().c_str()));
        return false;
    }
    return true;
}
