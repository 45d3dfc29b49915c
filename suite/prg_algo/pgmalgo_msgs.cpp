// The engine's messages and the names of the mailbox's commands and errors.
#include "pgmalgo_internal.h"

namespace {

// Numbered without gaps from 293001 to 293014, with ID_END one past the last. A new ID belongs
// just before ID_END: placed earlier, it would renumber the messages after it.
enum : unsigned {
    ID_DEVICE_NOT_FOUND = 293001,
    ID_SERVER_ERROR,
    ID_NO_ANSWER,
    ID_COMMAND_FAILED,
    ID_FILE_UNREADABLE,
    ID_MISSING_INPUT,
    ID_CONFIG_MISMATCH,
    ID_FLASH_VERIFY_FAILED,
    ID_FLASH_NOT_BLANK,
    ID_KEY_VERIFY_FAILED,
    ID_FUSE_VERIFY_FAILED,
    ID_SIMULATED_DEVICE,
    ID_NOT_IN_USER_MODE,
    ID_NOTHING_TO_RUN,
    ID_END
};

// Every ID has to be listed by hand as well as in the enum, because the registrar works from this
// array.
const unsigned k_ids[] = {
    ID_DEVICE_NOT_FOUND, ID_SERVER_ERROR,     ID_NO_ANSWER,          ID_COMMAND_FAILED,     ID_FILE_UNREADABLE,
    ID_MISSING_INPUT,    ID_CONFIG_MISMATCH,  ID_FLASH_VERIFY_FAILED, ID_FLASH_NOT_BLANK,   ID_KEY_VERIFY_FAILED,
    ID_FUSE_VERIFY_FAILED, ID_SIMULATED_DEVICE, ID_NOT_IN_USER_MODE, ID_NOTHING_TO_RUN,
};
// Compares counts only: 293015 - 293001 = 14 entries. It catches a forgotten ID, but not one
// listed twice in place of another.
static_assert(sizeof k_ids / sizeof k_ids[0] == ID_END - ID_DEVICE_NOT_FOUND, "every ID is registered");
const MSG_POST_TYPE k_types[sizeof k_ids / sizeof k_ids[0]] = {};  // all errors
// Registers during static initialization. Both arrays stand above it in the same file, so they are
// ready by then, and its length comes from k_ids, which also gives k_types its size.
const MSG_ID_REGISTRAR k_registrar(k_ids, k_types, sizeof k_ids / sizeof k_ids[0]);


struct NAME {
    unsigned code;
    const char* name;
};

// The order does not matter, since find scans the table. A command without an entry still works,
// but is reported as UNKNOWN in the text of command_failed.
const NAME k_commands[] = {
    {PGMALGO_CMD_BOOT_STATUS, "BOOT_STATUS"},     {PGMALGO_CMD_CHIP_ID, "CHIP_ID"},
    {PGMALGO_CMD_CONFIG_STATUS, "CONFIG_STATUS"}, {PGMALGO_CMD_PMF_DIAG_STATUS, "PMF_DIAG_STATUS"},
    {PGMALGO_CMD_CONFIG_BEGIN, "CONFIG_BEGIN"},   {PGMALGO_CMD_CONFIG_DATA, "CONFIG_DATA"},
    {PGMALGO_CMD_CONFIG_START, "CONFIG_START"},   {PGMALGO_CMD_CONFIG_CANCEL, "CONFIG_CANCEL"},
    {PGMALGO_CMD_CONFIG_CHECK, "CONFIG_CHECK"},   {PGMALGO_CMD_PR_BEGIN, "PR_BEGIN"},
    {PGMALGO_CMD_PR_DATA, "PR_DATA"},             {PGMALGO_CMD_PR_END, "PR_END"},
    {PGMALGO_CMD_FLASH_OPEN, "FLASH_OPEN"},       {PGMALGO_CMD_FLASH_ERASE, "FLASH_ERASE"},
    {PGMALGO_CMD_FLASH_WRITE, "FLASH_WRITE"},     {PGMALGO_CMD_FLASH_READ, "FLASH_READ"},
    {PGMALGO_CMD_FLASH_CLOSE, "FLASH_CLOSE"},     {PGMALGO_CMD_FLASH_SECURE, "FLASH_SECURE"},
    {PGMALGO_CMD_RECONFIGURE, "RECONFIGURE"},     {PGMALGO_CMD_FUSE_READ, "FUSE_READ"},
    {PGMALGO_CMD_FUSE_PROGRAM, "FUSE_PROGRAM"},   {PGMALGO_CMD_KEY_PROGRAM, "KEY_PROGRAM"},
    {PGMALGO_CMD_KEY_STATUS, "KEY_STATUS"},       {PGMALGO_CMD_OBJECT_WRITE, "OBJECT_WRITE"},
    {PGMALGO_CMD_OBJECT_READ, "OBJECT_READ"},     {PGMALGO_CMD_TRACE_LOG, "TRACE_LOG"},
    {PGMALGO_CMD_ATTEST_CERT, "ATTEST_CERT"},     {PGMALGO_CMD_ATTEST_CREATE, "ATTEST_CREATE"},
    {PGMALGO_CMD_HPS_RESET, "HPS_RESET"},
    {PGMALGO_CMD_QSPI_OPEN, "QSPI_OPEN"},
    {PGMALGO_CMD_QSPI_CLOSE, "QSPI_CLOSE"},
    {PGMALGO_CMD_QSPI_SET_CS, "QSPI_SET_CS"},
    {PGMALGO_CMD_QSPI_READ, "QSPI_READ"},
    {PGMALGO_CMD_QSPI_WRITE, "QSPI_WRITE"},
    {PGMALGO_CMD_QSPI_ERASE, "QSPI_ERASE"},
    {PGMALGO_CMD_QSPI_READ_REGISTER, "QSPI_READ_REGISTER"},
    {PGMALGO_CMD_QSPI_READ_CONFIG, "QSPI_READ_CONFIG"},
    {PGMALGO_CMD_QSPI_WRITE_CONFIG, "QSPI_WRITE_CONFIG"},
    {PGMALGO_CMD_QSPI_RESET, "QSPI_RESET"},
    {PGMALGO_CMD_RSU_STATUS, "RSU_STATUS"},
    {PGMALGO_CMD_RSU_IMAGE_UPDATE, "RSU_IMAGE_UPDATE"},
    {PGMALGO_CMD_RSU_NOTIFY, "RSU_NOTIFY"},
};

// The codes have a gap at 7, so the table is searched by code and cannot be indexed with it.
const NAME k_errors[] = {
    {0, "success"},         {1, "unknown command"}, {2, "wrong argument count"},
    {3, "wrong state"},     {4, "bad argument"},    {5, "device not configured"},
    {6, "refused"},         {8, "no flash"},        {9, "data rejected"},
};

// The first entry with the code wins, and otherwise is handed back when there is none. Both
// callers pass a literal for it, so their result is not null and needs no freeing.
const char* find(const NAME* table, size_t count, unsigned code, const char* otherwise)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].code == code)
            return table[i].name;
    return otherwise;
}

} // namespace

const char* pgmalgo_command_name(unsigned code)
{
    return find(k_commands, sizeof k_commands / sizeof k_commands[0], code, "UNKNOWN");
}

const char* pgmalgo_error_name(unsigned code)
{
    return find(k_errors, sizeof k_errors / sizeof k_errors[0], code, "unknown error");
}

// Creates the message with new and hands the bare pointer to the caller. The inserts are numbered
// and typed, %1!d! being the first argument after the format as an int, and nothing checks them at
// compile time: the order and types of the arguments must agree with the text at each call. An
// object such as std::string must not go through the variable arguments.
MSG_POST* pgmalgo_make_error(unsigned id, const char* format, ...)
{
    MSG_E* message = new MSG_E(nullptr);
    va_list args;
    va_start(args, format);
    message->fill_args(format, args);
    va_end(args);
    message->set_id(id);
    return message;
}

namespace pgmalgo_msg {

MSG_POST* device_not_found(int device)
{
    return pgmalgo_make_error(ID_DEVICE_NOT_FOUND, "Device %1!d! was not found on the JTAG chain", device);
}

// The server's code is the first insert and the device the second, so the arguments follow the
// wording of the message rather than the order in which other messages name the device.
MSG_POST* server_error(unsigned code, int device)
{
    return pgmalgo_make_error(
        ID_SERVER_ERROR, "JTAG server error %1!u! while reaching the device manager of device %2!d!", code, device);
}

MSG_POST* no_answer(int device)
{
    return pgmalgo_make_error(ID_NO_ANSWER, "The device manager of device %1!d! did not answer", device);
}

// The command's name is looked up here from its code, while the text for the error is the caller's
// to supply, so the number and its text have to be passed as a pair.
MSG_POST* command_failed(int device, unsigned command, unsigned error, const char* error_text)
{
    return pgmalgo_make_error(ID_COMMAND_FAILED,
                              "The device manager of device %1!d! refused %2!s! with error %3!u! (%4!s!)", device,
                              pgmalgo_command_name(command), error, error_text);
}

MSG_POST* file_unreadable(const std::string& path)
{
    // c_str() is needed because the %1!s! insert takes a plain character pointer.
    return pgmalgo_make_error(ID_FILE_UNREADABLE, "Cannot read the file %1!s!", path.c_str());
}

// The text in what becomes part of the sentence, so it should be a noun phrase without an article:
// "configuration data" gives "No configuration data was given for device 1".
MSG_POST* missing_input(const char* what, int device)
{
    return pgmalgo_make_error(ID_MISSING_INPUT, "No %1!s! was given for device %2!d!", what, device);
}

// Both values are the ones the device reported in answer to CONFIG_CHECK. The count and CRC
// expected from the image are not part of the message.
MSG_POST* config_mismatch(int device, unsigned bytes, unsigned crc)
{
    return pgmalgo_make_error(ID_CONFIG_MISMATCH,
                "The configuration data of device %1!d! does not match: the device holds %2!u! bytes with CRC %3!x!",
                device, bytes, crc);
}

MSG_POST* flash_verify_failed(int device, unsigned long long address)
{
    // The x insert takes an unsigned, so the 64-bit address must be narrowed before it enters the
    // variable arguments. The text shows its low 32 bits: 0x100000010 appears as 0x10.
    return pgmalgo_make_error(ID_FLASH_VERIFY_FAILED, "The flash of device %1!d! failed to verify at address 0x%2!x!",
                              device, unsigned(address));
}

MSG_POST* flash_not_blank(int device, unsigned long long address)
{
    // Narrowed for the x insert in the same way as in flash_verify_failed.
    return pgmalgo_make_error(ID_FLASH_NOT_BLANK, "The flash of device %1!d! is not blank at address 0x%2!x!", device,
                unsigned(address));
}

MSG_POST* key_verify_failed(int device)
{
    return pgmalgo_make_error(ID_KEY_VERIFY_FAILED, "The key of device %1!d! failed to verify", device);
}

MSG_POST* fuse_verify_failed(int device, unsigned bank)
{
    return pgmalgo_make_error(ID_FUSE_VERIFY_FAILED, "The fuses of device %1!d! failed to verify in bank %2!u!", device,
                              bank);
}

MSG_POST* simulated_device(int device)
{
    return pgmalgo_make_error(ID_SIMULATED_DEVICE, "Device %1!d! is simulated and has no JTAG chain behind it", device);
}

// Raised on both sides of the start: before it when the device does not hold a fully loaded image,
// and after it when the design did not come up. The state number is what tells the two cases
// apart.
MSG_POST* not_in_user_mode(int device, unsigned state)
{
    return pgmalgo_make_error(ID_NOT_IN_USER_MODE, "Device %1!d! did not enter user mode (configuration state %2!u!)",
                              device, state);
}

MSG_POST* nothing_to_run(int device)
{
    return pgmalgo_make_error(ID_NOTHING_TO_RUN, "This device-manager object of device %1!d! has no operation to run",
                              device);
}

} // namespace pgmalgo_msg
