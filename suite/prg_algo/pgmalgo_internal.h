// What the engine's sources share: the steps keys run, the key table, the
// mailbox client and the messages.
#pragma once

#include "pgmalgo.h"
#include "sup_gen.h"

#include <cstdint>
#include <string>
#include <vector>

// Database flags of keys (see pgmalgo.h).
enum : unsigned {
    PGMALGO_DB_DEFERRED = 0x80000000u,
    PGMALGO_DB_IN_MEMORY = 0x40000000u,
    PGMALGO_DB_SECURE = 0x00000100u,
    PGMALGO_DB_READ_BACK = 0x00000010u,
};

// Flags of the record's flags word that the caller sets.
enum : unsigned {
    PGMALGO_FLAG_SKIP_CONF_DONE = 0x01000000u,
    PGMALGO_FLAG_RECONFIGURE = 0x02000000u,
};

// What a key does.
enum PGMALGO_STEP : unsigned {
    PGMALGO_STEP_NONE,
    PGMALGO_STEP_CONFIG_LOAD,
    PGMALGO_STEP_CONFIG_VERIFY,
    PGMALGO_STEP_CONFIG_EXAMINE,
    PGMALGO_STEP_CONFIG_START,
    PGMALGO_STEP_PR_LOAD,
    PGMALGO_STEP_FLASH_ERASE,
    PGMALGO_STEP_FLASH_BLANK_CHECK,
    PGMALGO_STEP_FLASH_PROGRAM,
    PGMALGO_STEP_FLASH_VERIFY,
    PGMALGO_STEP_FLASH_EXAMINE,
    PGMALGO_STEP_FLASH_RELEASE,
    PGMALGO_STEP_KEY_PROGRAM,
    PGMALGO_STEP_KEY_VERIFY,
    PGMALGO_STEP_FUSE_PROGRAM,
    PGMALGO_STEP_FUSE_VERIFY,
    PGMALGO_STEP_FUSE_EXAMINE,
    PGMALGO_STEP_OBJECT_WRITE,
    PGMALGO_STEP_OBJECT_READ,
    PGMALGO_STEP_PACKETS,
    PGMALGO_STEP_ATTEST_CREATE,
    PGMALGO_STEP_ATTEST_EXAMINE,
    PGMALGO_STEP_ATTEST_URL,
    PGMALGO_STEP_USER_REQUEST,
    PGMALGO_STEP_TRACE_LOG,
    PGMALGO_STEP_STATUS,
    PGMALGO_STEP_TEST,
};

// One key of the table: the engine type, the operation bits that ask for it
// (0: the caller makes the key itself), the step name, its database flags
// and what it does.
struct PGMALGO_KEY_ROW {
    PGMALGO_ENGINE_TYPE type;
    unsigned op_bits;
    const char* step_name;
    unsigned db_flags;
    PGMALGO_STEP step;
};

// The row of a key of that type (its step name is what follows the last
// ':'), or null.
const PGMALGO_KEY_ROW* pgmalgo_find_key(PGMALGO_ENGINE_TYPE type, const std::string& key);

// Command codes and answers of the device manager's mailbox.
enum PGMALGO_SDM_COMMAND : unsigned {
    PGMALGO_CMD_BOOT_STATUS = 0x001,
    PGMALGO_CMD_CHIP_ID = 0x002,
    PGMALGO_CMD_CONFIG_STATUS = 0x003,
    PGMALGO_CMD_PMF_DIAG_STATUS = 0x004,
    PGMALGO_CMD_CONFIG_BEGIN = 0x010,
    PGMALGO_CMD_CONFIG_DATA = 0x011,
    PGMALGO_CMD_CONFIG_START = 0x012,
    PGMALGO_CMD_CONFIG_CANCEL = 0x013,
    PGMALGO_CMD_CONFIG_CHECK = 0x014,
    PGMALGO_CMD_PR_BEGIN = 0x018,
    PGMALGO_CMD_PR_DATA = 0x019,
    PGMALGO_CMD_PR_END = 0x01A,
    PGMALGO_CMD_FLASH_OPEN = 0x020,
    PGMALGO_CMD_FLASH_ERASE = 0x021,
    PGMALGO_CMD_FLASH_WRITE = 0x022,
    PGMALGO_CMD_FLASH_READ = 0x023,
    PGMALGO_CMD_FLASH_CLOSE = 0x024,
    PGMALGO_CMD_FLASH_SECURE = 0x025,
    PGMALGO_CMD_RECONFIGURE = 0x026,
    PGMALGO_CMD_FUSE_READ = 0x030,
    PGMALGO_CMD_FUSE_PROGRAM = 0x031,
    PGMALGO_CMD_KEY_PROGRAM = 0x032,
    PGMALGO_CMD_KEY_STATUS = 0x033,
    PGMALGO_CMD_OBJECT_WRITE = 0x040,
    PGMALGO_CMD_OBJECT_READ = 0x041,
    PGMALGO_CMD_TRACE_LOG = 0x050,
    PGMALGO_CMD_ATTEST_CERT = 0x051,
    PGMALGO_CMD_ATTEST_CREATE = 0x052,
    PGMALGO_CMD_HPS_RESET = 0x047,
    PGMALGO_CMD_QSPI_OPEN = 0x070,
    PGMALGO_CMD_QSPI_CLOSE = 0x071,
    PGMALGO_CMD_QSPI_SET_CS = 0x072,
    PGMALGO_CMD_QSPI_READ = 0x073,
    PGMALGO_CMD_QSPI_WRITE = 0x074,
    PGMALGO_CMD_QSPI_ERASE = 0x075,
    PGMALGO_CMD_QSPI_READ_REGISTER = 0x076,
    PGMALGO_CMD_QSPI_READ_CONFIG = 0x077,
    PGMALGO_CMD_QSPI_WRITE_CONFIG = 0x078,
    PGMALGO_CMD_QSPI_RESET = 0x079,
    PGMALGO_CMD_RSU_STATUS = 0x080,
    PGMALGO_CMD_RSU_IMAGE_UPDATE = 0x081,
    PGMALGO_CMD_RSU_NOTIFY = 0x082,
};

enum : unsigned {
    PGMALGO_SDM_MAX_DATA_WORDS = 256,
    PGMALGO_SDM_MAX_FLASH_BYTES = 1024,
    PGMALGO_SDM_STATE_LOADED = 2,
    PGMALGO_SDM_STATE_USER_MODE = 3,
    PGMALGO_SDM_FLAG_CONF_DONE = 0x1,
    PGMALGO_SDM_TARGET_SDMMC = 0x10,
    PGMALGO_SDM_TARGET_INTERNAL = 0x20,
    PGMALGO_SDM_OBJECT_HPS_DEBUG_CERT = 1,
    PGMALGO_SDM_OBJECT_COMPACT_CERT = 2,
    PGMALGO_SDM_OBJECT_DECOMMISSION_CERT = 3,
    PGMALGO_SDM_OBJECT_PUF = 4,
    PGMALGO_SDM_OBJECT_WRAPPED_KEY = 5,
    PGMALGO_SDM_OBJECT_USER_REQUEST = 6,
};

// Header fields (both directions).
inline unsigned pgmalgo_header_code(unsigned header) { return header & 0x7FF; }
inline unsigned pgmalgo_header_count(unsigned header) { return (header >> 12) & 0x7FF; }

// A 64-bit address or size sent as two words, the low word first.
inline uint64_t pgmalgo_u64(unsigned low, unsigned high) { return uint64_t(low) | (uint64_t(high) << 32); }

// Byte data in mailbox words: a byte count, then four bytes a word, the
// first in bits 0..7.
void pgmalgo_put_bytes(std::vector<unsigned>& words, const unsigned char* bytes, unsigned count);
// From words[first] on; false when the words do not hold the count.
bool pgmalgo_take_bytes(const std::vector<unsigned>& words, size_t first, std::vector<unsigned char>& bytes);

// A new error message of the engine: `id` with printf-style arguments
// (the caller posts it or keeps it as the pending message).
MSG_POST* pgmalgo_make_error(unsigned id, const char* format, ...);

// The mailbox of one device: its open on the JTAG server, locked while it is
// open, and the exchange of one command and its response.
class PGMALGO_MAILBOX {
public:
    PGMALGO_MAILBOX(TAPX_CHAIN* chain, unsigned command_opcode, unsigned response_opcode);
    ~PGMALGO_MAILBOX();
    PGMALGO_MAILBOX(const PGMALGO_MAILBOX&) = delete;
    PGMALGO_MAILBOX& operator=(const PGMALGO_MAILBOX&) = delete;

    // Opens and locks the device at `tap`.
    TAPX_ERROR open(unsigned tap);
    void close();
    bool is_open() const { return m_open != nullptr; }

    enum RESULT { DONE, TIMED_OUT, SERVER_ERROR };
    // Sends the words (header first) and waits for the response, header
    // first, for at most `timeout_us` of process time.
    RESULT exchange(const std::vector<unsigned>& words, std::vector<unsigned>& response, uint64_t timeout_us,
                    TAPX_ERROR& server_error);

    // The devices of the chain as the server reads them now (rescanning when
    // the chain changed), under the chain lock.
    static TAPX_ERROR read_chain(TAPX_CHAIN* chain, std::vector<TAPX_DEVICE>& devices);

private:
    TAPX_ERROR read_word(unsigned& word, bool& ready);

    TAPX_CHAIN* m_chain;
    unsigned m_command_opcode;
    unsigned m_response_opcode;
    TAPX_OPEN* m_open = nullptr;
};

// Messages of the engine (IDs 293001 up; the programming-file library has
// 292001 to 292999).
namespace pgmalgo_msg {
MSG_POST* device_not_found(int device);
MSG_POST* server_error(unsigned code, int device);
MSG_POST* no_answer(int device);
MSG_POST* command_failed(int device, unsigned command, unsigned error, const char* error_text);
MSG_POST* file_unreadable(const std::string& path);
MSG_POST* missing_input(const char* what, int device);
MSG_POST* config_mismatch(int device, unsigned bytes, unsigned crc);
MSG_POST* flash_verify_failed(int device, unsigned long long address);
MSG_POST* flash_not_blank(int device, unsigned long long address);
MSG_POST* key_verify_failed(int device);
MSG_POST* fuse_verify_failed(int device, unsigned bank);
MSG_POST* simulated_device(int device);
MSG_POST* not_in_user_mode(int device, unsigned state);
MSG_POST* nothing_to_run(int device);
} // namespace pgmalgo_msg

// The readable name of a mailbox command code and of an error code.
const char* pgmalgo_command_name(unsigned code);
const char* pgmalgo_error_name(unsigned code);
