// The device object's quad-SPI flash and remote-update operations: each is
// forwarded to the open device API, the flash ones inside a flash session
// of their own unless the client holds a debug session open; and the flash
// operations on files of raw flash bytes.
#include "pgmtcl_device.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "pgm_common.h"
#include "sup_fio_atomic.h"

#include <cstring>
#include <vector>

namespace {

// Status of a u32 flash operation whose flash session could not be opened.
const unsigned NO_QSPI_SESSION = 1301;
// The second file kind that holds raw flash bytes, next to RPD (the suite's
// extension table holds no extension for it yet).
const unsigned RAW_FLASH_FILE_TYPE = 64;

bool raw_flash_file(const FIO_PATH& path)
{
    const unsigned type = fio_get_extension_type(path.extension());
    return type == FIO_EXTENSION_TYPE_RPD || type == RAW_FLASH_FILE_TYPE;
}

// The words of a raw flash file, its bytes four at a time in the host's
// byte order; false for a file of another kind, one that does not exist or
// cannot be read, is empty, or is no whole number of words.
bool read_words(const FIO_PATH& path, std::vector<unsigned>& words)
{
    if (!raw_flash_file(path))
        return false;
    unsigned size = 0;
    unsigned char* bytes = PGM_COMMON::pgm_open_input_bin_file(path.fullpath(), &size);
    const bool whole = bytes != nullptr && size != 0 && size % 4 == 0;
    if (whole) {
        words.resize(size / 4);
        std::memcpy(words.data(), bytes, size);
    }
    delete[] bytes;
    return whole;
}

} // namespace

template <typename Result, typename Call>
Result PGMTCL_DEVICE::in_qspi_session(Result failure, Result no_session, Call call)
{
    PGMTCL_DEVICE_API* open = api();
    if (open == nullptr)
        return failure;
    if (m_qspi_debug_session)
        return call(open);
    if (!open->qspi_open(true))
        return no_session;
    const Result result = call(open);
    open->qspi_close();
    return result;
}

void PGMTCL_DEVICE::close_qspi_debug_session()
{
    if (!m_qspi_debug_session)
        return;
    if (m_api == nullptr && !init())
        return;
    if (m_api != nullptr) {
        m_api->qspi_close();
        m_qspi_debug_session = false;
    }
}

void PGMTCL_DEVICE::set_qspi_debug_session(bool open)
{
    PGMTCL_DEVICE_API* device_api = api();
    if (device_api == nullptr)
        return;
    if (open) {
        if (device_api->qspi_open(false))
            m_qspi_debug_session = true;
    } else if (m_qspi_debug_session && device_api->qspi_close()) {
        m_qspi_debug_session = false;
    }
}

bool PGMTCL_DEVICE::qspi_set_chip_select(unsigned chip_select)
{
    const bool ok = in_qspi_session(false, false, [&](PGMTCL_DEVICE_API* a) { return a->qspi_set_chip_select(chip_select); });
    if (ok)
        m_qspi_chip_select = chip_select;
    return ok;
}

bool PGMTCL_DEVICE::qspi_read_flash_info(std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string>& info)
{
    return in_qspi_session(false, false, [&](PGMTCL_DEVICE_API* a) { return a->qspi_read_flash_info(info); });
}

bool PGMTCL_DEVICE::qspi_read_register(unsigned command, unsigned count, unsigned char** bytes)
{
    return in_qspi_session(false, false,
                           [&](PGMTCL_DEVICE_API* a) { return a->qspi_read_register(command, count, bytes); });
}

unsigned PGMTCL_DEVICE::qspi_read_register_advance(unsigned command, unsigned count, unsigned param1,
                                                   unsigned param2, unsigned param3, unsigned char** bytes)
{
    return in_qspi_session(NO_QSPI_SESSION, NO_QSPI_SESSION, [&](PGMTCL_DEVICE_API* a) {
        return a->qspi_read_register_advance(command, count, param1, param2, param3, bytes);
    });
}

bool PGMTCL_DEVICE::qspi_read_memory(unsigned address, unsigned word_count, unsigned** words)
{
    return in_qspi_session(false, false,
                           [&](PGMTCL_DEVICE_API* a) { return a->qspi_read_memory(address, word_count, words); });
}

bool PGMTCL_DEVICE::qspi_write_memory(unsigned address, unsigned word_count, const unsigned* words)
{
    return in_qspi_session(false, false,
                           [&](PGMTCL_DEVICE_API* a) { return a->qspi_write_memory(address, word_count, words); });
}

bool PGMTCL_DEVICE::qspi_erase_memory(unsigned address, unsigned size_kb)
{
    return in_qspi_session(false, false, [&](PGMTCL_DEVICE_API* a) { return a->qspi_erase_memory(address, size_kb); });
}

unsigned PGMTCL_DEVICE::qspi_read_config_sfdp(unsigned** words)
{
    return in_qspi_session(NO_QSPI_SESSION, NO_QSPI_SESSION,
                           [&](PGMTCL_DEVICE_API* a) { return a->qspi_read_config_sfdp(words); });
}

unsigned PGMTCL_DEVICE::qspi_write_config(const unsigned* words)
{
    return in_qspi_session(NO_QSPI_SESSION, NO_QSPI_SESSION,
                           [&](PGMTCL_DEVICE_API* a) { return a->qspi_write_config(words); });
}

unsigned PGMTCL_DEVICE::qspi_reset(bool hard)
{
    return in_qspi_session(NO_QSPI_SESSION, NO_QSPI_SESSION, [&](PGMTCL_DEVICE_API* a) { return a->qspi_reset(hard); });
}

bool PGMTCL_DEVICE::qspi_write_memory(unsigned address, FIO_PATH file)
{
    std::vector<unsigned> words;
    if (!read_words(file, words)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(file.fullpath()), m_interp);
        return false;
    }
    return qspi_write_memory(address, unsigned(words.size()), words.data());
}

bool PGMTCL_DEVICE::qspi_verify_memory(unsigned address, FIO_PATH file)
{
    if (api() == nullptr)
        return false;
    std::vector<unsigned> words;
    if (!read_words(file, words)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(file.fullpath()), m_interp);
        return false;
    }
    // Like every other flash operation it needs a flash session: one of its
    // own unless a debug session is open.
    return in_qspi_session(false, false, [&](PGMTCL_DEVICE_API* a) {
        return a->qspi_verify_memory(address, unsigned(words.size()), words.data());
    });
}

bool PGMTCL_DEVICE::qspi_read_memory(unsigned address, unsigned word_count, FIO_PATH file)
{
    if (!raw_flash_file(file)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(file.fullpath()), m_interp);
        return false;
    }
    unsigned* words = nullptr;
    if (!qspi_read_memory(address, word_count, &words)) {
        delete[] words;
        return false;
    }
    // Written beside the file and renamed over it: a failed write leaves
    // what the name held before, never a part of the flash.
    const bool ok = fio_replace_file(file.fullpath(), words, size_t(word_count) * 4, FIO_FILE_ACCESS_KEEP);
    delete[] words;
    if (!ok)
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(file.fullpath()), m_interp);
    return ok;
}

bool PGMTCL_DEVICE::rsu_get_status(std::map<PGMTCL_RSU_STATUS_PARAM, std::string>& status)
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr && open->rsu_get_status(status);
}

bool PGMTCL_DEVICE::rsu_image_update(unsigned long long address)
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr && open->rsu_image_update(address);
}

bool PGMTCL_DEVICE::rsu_reset_retry_counter()
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr && open->rsu_reset_retry_counter();
}

bool PGMTCL_DEVICE::rsu_clean_log()
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr && open->rsu_clean_log();
}

PGMTCL_RSU_SUB_PARTITION_TABLE* PGMTCL_DEVICE::rsu_get_sub_partition_table(bool first)
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr ? open->rsu_get_sub_partition_table(first) : nullptr;
}

PGMTCL_RSU_CONFIG_POINTER_BLOCK* PGMTCL_DEVICE::rsu_get_configuration_pointer_block(bool first)
{
    PGMTCL_DEVICE_API* open = api();
    return open != nullptr ? open->rsu_get_configuration_pointer_block(first) : nullptr;
}
