// The device-manager utility's quad-SPI flash sessions and remote update.
//
// Mailbox commands (the device's protocol, sim_sdm.h):
//   0x070 QSPI_OPEN, 0x071 QSPI_CLOSE, 0x072 QSPI_SET_CS, 0x073 QSPI_READ,
//   0x074 QSPI_WRITE, 0x075 QSPI_ERASE, 0x076 QSPI_READ_REGISTER,
//   0x077 QSPI_READ_CONFIG, 0x078 QSPI_WRITE_CONFIG, 0x079 QSPI_RESET,
//   0x080 RSU_STATUS, 0x081 RSU_IMAGE_UPDATE, 0x082 RSU_NOTIFY.
// Data moves at most 256 words a command; longer reads, writes and verifies
// go in pieces of that size.
#include "pgmalgo_internal.h"

#include <algorithm>
#include <cstdio>

namespace {

struct COMMAND_NAME {
    unsigned code;
    const char* name;
};

constexpr unsigned MAX_WORDS = 256;
// Upper limit for one register read, checked in qspi_read_register_advance.
constexpr unsigned MAX_REGISTER_BYTES = 8;
// In bytes; both the start and the length of an erase must be multiples of it.
constexpr uint64_t ERASE_SECTOR = 4096;
// The device's error code for "not possible in the present state": for
// QSPI_OPEN, another session holds the flash.
constexpr unsigned SDM_ERROR_STATE = 3;
// As the first word of the answer to QSPI_OPEN, this means that no flash is selected yet;
// qspi_open then leaves the size at 0.
constexpr unsigned NO_CHIP_SELECT = 0xFFFFFFFFu;

// RSU_STATUS words.
enum RSU_WORD {
    // The names are positions in the answer, so their order is fixed by the device. The 64-bit
    // addresses come low word first.
    RSU_CURRENT_LOW,
    RSU_CURRENT_HIGH,
    RSU_FAILING_LOW,
    RSU_FAILING_HIGH,
    RSU_ERROR_CODE,
    RSU_ERROR_LOCATION,
    RSU_ERROR_DETAILS,
    RSU_DCMF_INDEX,
    RSU_DCMF_VERSION,
    RSU_ACMF_VERSION,
    RSU_RETRY_COUNTER,
    RSU_ERROR_SOURCE,
    // The number of words above, 12, and the least an answer must have for rsu_get_status.
    RSU_WORDS
};
// The notify flags are single bits, so that one command can carry several requests.
constexpr unsigned RSU_NOTIFY_RESET_RETRY = 0x1;
constexpr unsigned RSU_NOTIFY_CLEAN_LOG = 0x2;
constexpr unsigned RSU_NOTIFY_STAGE = 0x4;

// Indexed directly by the RSU_ERROR_SOURCE word; rsu_get_status checks the index against the three
// entries.
const char* const k_error_sources[] = {"none", "decision firmware", "application image"};
const COMMAND_NAME k_major_errors[] = {
    {1, "image load failed"}, {2, "image authentication failed"}, {3, "watchdog time-out"}};
const COMMAND_NAME k_minor_errors[] = {
    {1, "no image at the address"}, {2, "bad image header"}, {3, "image checksum mismatch"}};

// Looks a code up in one of the tables above. The result is a string literal or the caller's own
// otherwise, so nobody has to free it.
const char* name_of(const COMMAND_NAME* table, size_t count, unsigned code, const char* otherwise)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].code == code)
            return table[i].name;
    return otherwise;
}

// --- Messages ---------------------------------------------------------------------

enum : unsigned {
    ID_QSPI_REFUSED = 293070,
    ID_QSPI_BUSY,
    ID_QSPI_NO_SESSION,
    ID_QSPI_OUT_OF_RANGE,
    ID_QSPI_BAD_REQUEST,
    ID_QSPI_VERIFY_FAILED,
    // Marks the end for the count in the assertion below and is not a message; new IDs go before
    // it and into k_ids.
    ID_QSPI_END
};
const unsigned k_ids[] = {ID_QSPI_REFUSED,      ID_QSPI_BUSY,        ID_QSPI_NO_SESSION,
                          ID_QSPI_OUT_OF_RANGE, ID_QSPI_BAD_REQUEST, ID_QSPI_VERIFY_FAILED};
static_assert(sizeof k_ids / sizeof k_ids[0] == ID_QSPI_END - ID_QSPI_REFUSED, "every ID is registered");
const MSG_POST_TYPE k_types[sizeof k_ids / sizeof k_ids[0]] = {};  // all errors
const MSG_ID_REGISTRAR k_registrar(k_ids, k_types, sizeof k_ids / sizeof k_ids[0]);


// The format must take an unsigned long long, which is why 32-bit values use %08llX as well. The
// longest text made here, 0x and 16 digits, needs 19 characters with its null.
std::string hex_text(const char* format, unsigned long long value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

// Every quad-SPI and remote-update command of this utility passes through here. The caller gets a
// bool and, if it asks, a status; the failure message has already been dealt with when this
// returns false.
bool PGMALGO_DO_SDM_UTIL::qspi_exchange(unsigned code, const std::vector<unsigned>& args,
                                        std::vector<unsigned>* response, unsigned* status)
{
    // Quad-SPI and remote-update refusals have their own message: take the
    // generic one back and make that.
    const bool post_at_once = m_post_failures;
    // While this is false, the message of a failed exchange waits in m_pending_message. The old
    // value is put back straight after the call, before the fail below, so that the final message
    // is handled as the caller had set it.
    m_post_failures = false;
    unsigned error = 0;
    const bool ok = exchange(code, args, response, &error);
    m_post_failures = post_at_once;
    // The status is 0 on success and the device's own code on a refusal. A failure without a
    // device code becomes PGMALGO_QSPI_STATUS_NO_ANSWER, so a failed command never gives 0.
    if (status)
        *status = ok ? 0 : error ? error : PGMALGO_QSPI_STATUS_NO_ANSWER;
    if (ok)
        return true;
    // Takes the message over. The member is cleared so that it does not go on pointing at a
    // message that is deleted or handed to fail below.
    MSG_POST* message = m_pending_message;
    m_pending_message = nullptr;
    // Only a refusal with a device code gets a new text. If the exchange failed in another way,
    // its own message is passed on unchanged.
    if (error != 0) {
        delete message;
        const char* name = pgmalgo_command_name(code);
        // Error 3 means a busy flash only for the open. For every other command it gets the
        // general refusal text.
        message =
            code == PGMALGO_CMD_QSPI_OPEN && error == SDM_ERROR_STATE
                ? pgmalgo_make_error(ID_QSPI_BUSY, "The quad-SPI flash of device %1!d! is in use by another session",
                                     device_number())
                : pgmalgo_make_error(ID_QSPI_REFUSED,
                                     "The device manager of device %1!d! refused %2!s! with error %3!u! (%4!s!)",
                                     device_number(), name, error, pgmalgo_error_name(error));
    }
    fail(message);
    return false;
}

// Checks that a session is open and that the range lies in the flash. Comparing with size minus
// count avoids a sum that could overflow: in a flash of 0x1000 bytes, 0x100 bytes may start at
// 0xF00 at the latest. The count is compared first so that the subtraction cannot wrap. A call
// with (0, 0) tests just the session.
bool PGMALGO_DO_SDM_UTIL::qspi_ready(uint64_t address, uint64_t byte_count)
{
    if (!m_qspi_session) {
        fail(pgmalgo_make_error(ID_QSPI_NO_SESSION, "No quad-SPI session is open on device %1!d!", device_number()));
        return false;
    }
    // Without a selected flash the device itself refuses.
    if (m_qspi_flash_size != 0 && (byte_count > m_qspi_flash_size || address > m_qspi_flash_size - byte_count)) {
        fail(pgmalgo_make_error(ID_QSPI_OUT_OF_RANGE,
                  "The quad-SPI range of %2!s! bytes at address %3!s! does not fit the flash of device %1!d! "
                  "(%4!s! bytes)",
                  device_number(), std::to_string(byte_count).c_str(), hex_text("0x%llX", address).c_str(),
                  std::to_string(m_qspi_flash_size).c_str()));
        return false;
    }
    return true;
}

// Shared path of the register, configuration and reset commands, whose callers want a status and
// not a bool. Without a session nothing is sent and the result is PGMALGO_QSPI_STATUS_BAD_REQUEST.
// The bool of qspi_exchange is not needed, since the status already tells success from failure.
unsigned PGMALGO_DO_SDM_UTIL::qspi_status_command(unsigned code, const std::vector<unsigned>& args,
                                                  std::vector<unsigned>* response)
{
    if (!qspi_ready(0, 0))
        return PGMALGO_QSPI_STATUS_BAD_REQUEST;
    unsigned status = 0;
    qspi_exchange(code, args, response, &status);
    return status;
}

namespace {

MSG_POST* bad_request(int device, const char* what)
{
    return pgmalgo_make_error(ID_QSPI_BAD_REQUEST, "Invalid quad-SPI request for device %1!d!: %2!s!", device, what);
}

} // namespace

// --- Sessions ---------------------------------------------------------------------

bool PGMALGO_DO_SDM_UTIL::qspi_open()
{
    std::vector<unsigned> answer;
    if (!qspi_exchange(PGMALGO_CMD_QSPI_OPEN, {}, &answer))
        return false;
    // Set only after the device has accepted the open, because qspi_ready lets commands through on
    // the strength of this flag.
    m_qspi_session = true;
    // Words 2 and 3 are the size of the flash if word 0 names a selected one. A size of 0 stands
    // for unknown and switches off the range check in qspi_ready.
    m_qspi_flash_size = answer.size() >= 4 && answer[0] != NO_CHIP_SELECT ? pgmalgo_u64(answer[2], answer[3]) : 0;
    return true;
}

// Selects a flash in a session that must already be open. If the device refuses, the size from
// before is kept.
bool PGMALGO_DO_SDM_UTIL::qspi_init(unsigned chip_select)
{
    if (!qspi_ready(0, 0))
        return false;
    std::vector<unsigned> answer;
    if (!qspi_exchange(PGMALGO_CMD_QSPI_SET_CS, {chip_select}, &answer))
        return false;
    // This answer has the size in words 1 and 2, one place earlier than the answer to the open.
    m_qspi_flash_size = answer.size() >= 3 ? pgmalgo_u64(answer[1], answer[2]) : 0;
    return true;
}

bool PGMALGO_DO_SDM_UTIL::qspi_close()
{
    // The session is forgotten before the command is sent, so even after a failed close a new
    // qspi_open is needed. The command goes out whether or not a session was noted here.
    m_qspi_session = false;
    m_qspi_flash_size = 0;
    return qspi_exchange(PGMALGO_CMD_QSPI_CLOSE, {}, nullptr);
}

// --- Data -------------------------------------------------------------------------

bool PGMALGO_DO_SDM_UTIL::qspi_read(uint64_t address, unsigned word_count, unsigned** words)
{
    if (!words || word_count == 0) {
        fail(bad_request(device_number(), "no words to read"));
        return false;
    }
    *words = nullptr;
    // The count is widened before it is multiplied: 0x40000000 words would give 0 bytes in 32 bits
    // and pass the range check.
    if (!qspi_ready(address, uint64_t(word_count) * 4))
        return false;
    // Without a selected flash nothing bounds the count before the device
    // refuses the first piece: grow with what arrives.
    std::vector<unsigned> all;
    // With a known size the count has passed the range check, so the room can be set aside in one
    // go.
    if (m_qspi_flash_size != 0)
        all.reserve(word_count);
    for (unsigned done = 0; done < word_count;) {
        // A read of 600 words goes out as pieces of 256, 256 and 88.
        const unsigned n = std::min(MAX_WORDS, word_count - done);
        // Addresses count bytes and done counts words, so the second piece starts 1024 bytes after
        // the first.
        const uint64_t at = address + uint64_t(done) * 4;
        std::vector<unsigned> piece;
        if (!qspi_exchange(PGMALGO_CMD_QSPI_READ, {unsigned(at), unsigned(at >> 32), n}, &piece))
            return false;
        // A piece of the wrong length would shift all later words, so the read ends here.
        if (piece.size() != n) {
            fail(pgmalgo_msg::no_answer(device_number()));
            return false;
        }
        all.insert(all.end(), piece.begin(), piece.end());
        done += n;
    }
    *words = new unsigned[word_count];
    // The caller's array is made only once all pieces are in, so after a failure *words is null
    // and there is nothing to free. After success the caller releases it with delete[], as
    // qspi_verify does.
    std::copy(all.begin(), all.end(), *words);
    return true;
}

// Writes in the same pieces as qspi_read, without erasing first. If a piece is refused, the pieces
// before it have already been written.
bool PGMALGO_DO_SDM_UTIL::qspi_write(uint64_t address, unsigned word_count, const unsigned* words)
{
    if (!words || word_count == 0) {
        fail(bad_request(device_number(), "no words to write"));
        return false;
    }
    if (!qspi_ready(address, uint64_t(word_count) * 4))
        return false;
    for (unsigned done = 0; done < word_count;) {
        const unsigned n = std::min(MAX_WORDS, word_count - done);
        const uint64_t at = address + uint64_t(done) * 4;
        std::vector<unsigned> args = {unsigned(at), unsigned(at >> 32)};
        args.insert(args.end(), words + done, words + done + n);
        // The range was checked as a whole above, so a request that runs past a known flash size
        // fails before its first piece is sent.
        if (!qspi_exchange(PGMALGO_CMD_QSPI_WRITE, args, nullptr))
            return false;
        done += n;
    }
    return true;
}

bool PGMALGO_DO_SDM_UTIL::qspi_erase(uint64_t address, uint64_t byte_count)
{
    if (byte_count == 0) {
        fail(bad_request(device_number(), "no bytes to erase"));
        return false;
    }
    if (!qspi_ready(address, byte_count))
        return false;
    // Both values must fit the sector: 8192 bytes at address 4096 pass, 6000 bytes at the same
    // address do not.
    if (address % ERASE_SECTOR || byte_count % ERASE_SECTOR) {
        fail(bad_request(device_number(), "erases cover whole 4 KB sectors"));
        return false;
    }
    // Address and length each go as two words, low word first. The range is not cut into pieces.
    return qspi_exchange(PGMALGO_CMD_QSPI_ERASE,
                         {unsigned(address), unsigned(address >> 32), unsigned(byte_count), unsigned(byte_count >> 32)},
                         nullptr);
}

// Reads the whole range back through qspi_read and compares it in memory. A read that fails
// returns false with its own message, and a difference gives ID_QSPI_VERIFY_FAILED.
bool PGMALGO_DO_SDM_UTIL::qspi_verify(uint64_t address, unsigned word_count, const unsigned* words)
{
    if (!words || word_count == 0) {
        fail(bad_request(device_number(), "no words to verify"));
        return false;
    }
    unsigned* read = nullptr;
    if (!qspi_read(address, word_count, &read))
        return false;
    // mismatch stops at the first differing word, or at the end of words if all are equal.
    const unsigned* differs = std::mismatch(words, words + word_count, read).first;
    bool ok = differs == words + word_count;
    if (!ok) {
        const size_t i = size_t(differs - words);
        unsigned byte = 0;
        // Finds the lowest differing byte of the word. For 0x11223344 against 0x11229944 the XOR
        // is 0xAA00, so byte is 1, and at word index 2 the message names address + 9. Byte 3 needs
        // no test, since the words are known to differ.
        while (byte < 3 && ((words[i] ^ read[i]) & (0xFFu << (8 * byte))) == 0)
            ++byte;
        fail(pgmalgo_make_error(ID_QSPI_VERIFY_FAILED,
                                "The quad-SPI flash of device %1!d! failed to verify at address %2!s!", device_number(),
                                hex_text("0x%llX", address + 4 * uint64_t(i) + byte).c_str()));
    }
    // Freed on both outcomes, and only after the message has been made, because the search above
    // still reads the array.
    delete[] read;
    return ok;
}

// --- Registers and configuration ----------------------------------------------------

bool PGMALGO_DO_SDM_UTIL::qspi_read_register(unsigned command, unsigned byte_count, unsigned char** bytes)
{
    // The plain form sends no address and no dummy cycles, and turns the status into a bool.
    return qspi_read_register_advance(command, byte_count, 0, 0, 0, bytes) == 0;
}

// Returns 0 on success, otherwise the device's code or one of the PGMALGO_QSPI_STATUS values. On
// success *bytes is a new[] array of byte_count bytes that the caller has to free.
unsigned PGMALGO_DO_SDM_UTIL::qspi_read_register_advance(unsigned command, unsigned byte_count, unsigned address_bytes,
                                                         unsigned address, unsigned dummy_cycles, unsigned char** bytes)
{
    // The address may be absent or take 3 or 4 bytes. These checks come before *bytes is cleared,
    // so after a bad request the caller's pointer is unchanged.
    if (!bytes || byte_count == 0 || byte_count > MAX_REGISTER_BYTES || command > 0xFF ||
        (address_bytes != 0 && address_bytes != 3 && address_bytes != 4)) {
        fail(bad_request(device_number(), "a register read takes 1 to 8 bytes of a one-byte command"));
        return PGMALGO_QSPI_STATUS_BAD_REQUEST;
    }
    *bytes = nullptr;
    std::vector<unsigned> answer;
    const unsigned status = qspi_status_command(PGMALGO_CMD_QSPI_READ_REGISTER,
                                                {command, byte_count, address_bytes, address, dummy_cycles}, &answer);
    if (status != 0)
        return status;
    std::vector<unsigned char> data;
    // The length must match exactly, as the caller knows only the count it asked for and would not
    // learn of a shorter answer.
    if (!pgmalgo_take_bytes(answer, 0, data) || data.size() != byte_count) {
        fail(pgmalgo_msg::no_answer(device_number()));
        return PGMALGO_QSPI_STATUS_NO_ANSWER;
    }
    *bytes = new unsigned char[byte_count];
    std::copy(data.begin(), data.end(), *bytes);
    return 0;
}

// Hands the caller a new[] array of exactly PGMALGO_QSPI_CONFIG_WORDS words, or leaves *words null
// if the command or its answer fails.
unsigned PGMALGO_DO_SDM_UTIL::qspi_read_config_sfdp(unsigned** words)
{
    if (!words) {
        fail(bad_request(device_number(), "no place for the configuration"));
        return PGMALGO_QSPI_STATUS_BAD_REQUEST;
    }
    *words = nullptr;
    std::vector<unsigned> answer;
    const unsigned status = qspi_status_command(PGMALGO_CMD_QSPI_READ_CONFIG, {}, &answer);
    if (status != 0)
        return status;
    // A longer answer would overrun the fixed-size array below and a shorter one would leave part
    // of it unset.
    if (answer.size() != PGMALGO_QSPI_CONFIG_WORDS) {
        fail(pgmalgo_msg::no_answer(device_number()));
        return PGMALGO_QSPI_STATUS_NO_ANSWER;
    }
    *words = new unsigned[PGMALGO_QSPI_CONFIG_WORDS];
    std::copy(answer.begin(), answer.end(), *words);
    return 0;
}

// The caller must supply PGMALGO_QSPI_CONFIG_WORDS words. That number is copied from the pointer,
// and a shorter array cannot be noticed here.
unsigned PGMALGO_DO_SDM_UTIL::qspi_write_config(const unsigned* words)
{
    if (!words) {
        fail(bad_request(device_number(), "no configuration to write"));
        return PGMALGO_QSPI_STATUS_BAD_REQUEST;
    }
    return qspi_status_command(PGMALGO_CMD_QSPI_WRITE_CONFIG,
                               std::vector<unsigned>(words, words + PGMALGO_QSPI_CONFIG_WORDS), nullptr);
}

// Needs an open session. The session flag and the flash size kept here stay as they are after the
// reset.
unsigned PGMALGO_DO_SDM_UTIL::qspi_reset(bool hard)
{
    return qspi_status_command(PGMALGO_CMD_QSPI_RESET, {hard ? 1u : 0u}, nullptr);
}

// --- Remote update ---------------------------------------------------------------------

bool PGMALGO_DO_SDM_UTIL::rsu_get_status(PGMALGO_RSU_STATUS& status)
{
    // The remote-update commands go straight to qspi_exchange, so they need no quad-SPI session.
    std::vector<unsigned> w;
    if (!qspi_exchange(PGMALGO_CMD_RSU_STATUS, {}, &w))
        return false;
    // More words than the 12 known ones are accepted; word_count tells the caller how many came.
    if (w.size() < RSU_WORDS) {
        fail(pgmalgo_msg::no_answer(device_number()));
        return false;
    }
    // Starts from an empty status, so that error texts of an earlier call do not remain when there
    // is no error now.
    status = PGMALGO_RSU_STATUS();
    status.word_count = unsigned(w.size());
    const uint64_t failing = pgmalgo_u64(w[RSU_FAILING_LOW], w[RSU_FAILING_HIGH]);
    status.current_image = hex_text("0x%016llX", pgmalgo_u64(w[RSU_CURRENT_LOW], w[RSU_CURRENT_HIGH]));
    status.failing_image = hex_text("0x%016llX", failing);
    status.dcmf_index = std::to_string(w[RSU_DCMF_INDEX]);
    status.dcmf_version = hex_text("0x%08llX", w[RSU_DCMF_VERSION]);
    status.acmf_version = hex_text("0x%08llX", w[RSU_ACMF_VERSION]);
    status.retry_counter = std::to_string(w[RSU_RETRY_COUNTER]);
    status.error = w[RSU_ERROR_CODE] != 0;
    // Without an error the texts below keep their initial values, and the call still counts as a
    // success.
    if (!status.error)
        return true;
    // The upper half is the major code and the lower half the minor one: 0x00020003 gives major 2,
    // "image authentication failed", and minor 3, "image checksum mismatch".
    const unsigned major = w[RSU_ERROR_CODE] >> 16;
    const unsigned minor = w[RSU_ERROR_CODE] & 0xFFFF;
    const unsigned source = w[RSU_ERROR_SOURCE];
    // A source beyond the table is shown as "unknown", just as unlisted error codes are.
    status.error_source = source < 3 ? k_error_sources[source] : "unknown";
    status.error_location = hex_text("0x%08llX", w[RSU_ERROR_LOCATION]);
    status.error_details = hex_text("0x%08llX", w[RSU_ERROR_DETAILS]);
    status.major_error_code = hex_text("0x%04llX", major);
    status.major_error_type =
        name_of(k_major_errors, sizeof k_major_errors / sizeof k_major_errors[0], major, "unknown");
    status.minor_error_code = hex_text("0x%04llX", minor);
    status.minor_error_type =
        name_of(k_minor_errors, sizeof k_minor_errors / sizeof k_minor_errors[0], minor, "unknown");
    // Put together from fields filled in above, so it has to come after them. With source 2 and
    // major code 1 it reads "The application image at 0x... failed: image load failed."
    status.error_message =
        "The " + status.error_source + " at " + status.failing_image + " failed: " + status.major_error_type + ".";
    status.error_text = "Cause: " + status.minor_error_type + ".";
    return true;
}

// Sends the address low word first. True means that the device accepted the command.
bool PGMALGO_DO_SDM_UTIL::rsu_image_update(unsigned long long address)
{
    return qspi_exchange(PGMALGO_CMD_RSU_IMAGE_UPDATE, {unsigned(address), unsigned(address >> 32)}, nullptr);
}

// Joins the requests into one flags word: resetting the retry counter and giving a stage make 0x1
// | 0x4 = 0x5. The stage word is sent even if its bit is not set.
bool PGMALGO_DO_SDM_UTIL::rsu_stage_notify(bool reset_retry_counter, bool clean_log, bool notify_stage, unsigned stage)
{
    const unsigned flags = (reset_retry_counter ? RSU_NOTIFY_RESET_RETRY : 0) | (clean_log ? RSU_NOTIFY_CLEAN_LOG : 0) |
                           (notify_stage ? RSU_NOTIFY_STAGE : 0);
    return qspi_exchange(PGMALGO_CMD_RSU_NOTIFY, {flags, stage}, nullptr);
}
