// The quad-SPI flash operations of the device-manager API: sessions, the
// chip select, the flash's identity and its description from the flash
// database, registers, and reading, writing, erasing and verifying words.
#include "pgmtcl_device_api_sdm.h"
#include "pgmtcl_util.h"

#include "pgm_common.h"
#include "pgm_debug.h"
#include "vordan_fmt.h"

#include "devdb.h"
#include "gfpdb_helper.h"
#include "pgmalgo.h"
#include "pgmdev_flash_manager.h"
#include "sup_msg.h"

#include <cctype>

namespace {

// Most of the work is handed to the SDM engine: qspi_open, then register or memory calls, then
// qspi_close. The member m_qspi_chip_select ties sessions together, because qspi_set_chip_select
// stores it and a later qspi_open(true) sends it again. Identification reads an identifier
// register, packs the bytes into one number and looks that up, first in the flash database and
// then in a built-in list. Calls returning bool report plain success, while those returning
// unsigned hand back an engine status, with PGMALGO_QSPI_STATUS_BAD_REQUEST as the fallback.
const char* const MODULE = "PGMTCL";
// Flash commands that identify the flash: read identification (four bytes
// answered) and multiple-I/O read identification (three).
const unsigned READ_ID = 0x9F;
const unsigned READ_ID_BYTES = 4;
const unsigned READ_ID_MULTI_IO = 0xAF;
// With three bytes the top byte of the packed identifier stays zero.
const unsigned READ_ID_MULTI_IO_BYTES = 3;
const unsigned MAX_REGISTER_BYTES = 8;
// Flash-database text properties.
const unsigned PROPERTY_DENSITY = 3;
const unsigned PROPERTY_MANUFACTURER = 7;
const unsigned long long BITS_1G = 0x40000000ull;
const unsigned long long BITS_128M = 0x8000000ull;

// The identifier that `count` bytes make, the first byte lowest.
unsigned identifier_of(const unsigned char* bytes, unsigned count)
{
    // Bytes 0x20, 0xBA, 0x19 give 0x19BA20. The cast to unsigned comes before the shift, so a
    // fourth byte of 0x80 or more is not shifted into the sign bit of an int.
    unsigned id = 0;
    for (unsigned i = 0; i < count; ++i)
        id |= unsigned(bytes[i]) << (8 * i);
    return id;
}

std::string byte_text(unsigned value)
{
    // The mask lets callers pass an identifier that is only shifted: 0x19BA20 >> 8 is 0x19BA and
    // prints as "0xBA".
    return VORDAN::fmt_sprintf("0x%02X", value & 0xFF);
}

std::string upper(std::string text)
{
    // toupper is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be, hence the cast to unsigned char.
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool byte_count_ok(unsigned count)
{
    if (count >= 1 && count <= MAX_REGISTER_BYTES)
        return true;
    MSG_INTERNAL_ERROR::report("Number of bytes must be within 1 to 8 bytes", MODULE, __FILE__, __LINE__);
    return false;
}

} // namespace

const char* const PGMTCL_QSPI_FLASH_INFO_PARAM_NAME[PGMTCL_QSPI_FLASH_INFO_PARAM_COUNT] = {
    "Manufacturer", "Type", "Density", "Density in Bytes"};

// On success the session stays open and the caller must close it. With set_chip_select false no
// chip select is sent, and the session is left as the engine opened it.
bool PGMTCL_DEVICE_API_SDM::qspi_open(bool set_chip_select)
{
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    if (sdm == nullptr)
        return false;
    const bool opened_first_time = sdm->qspi_open();
    if (!opened_first_time) {
        // A session left open (by an earlier client or a debug session) is
        // closed and the open tried once more.
        if (!sdm->qspi_close() || !sdm->qspi_open()) {
            // Reached when the close fails, in which case the second open is not tried, or when
            // the second open fails.
            post_pending_message();
            return false;
        }
        // The first failure's message is no longer news.
        delete sdm->m_pending_message;
        // The message has just been freed, so the engine must not keep a pointer to it.
        sdm->m_pending_message = nullptr;
    }
    if (!set_chip_select)
        return true;
    // Sends the value last accepted by qspi_set_chip_select, so a selection carries over from one
    // session to the next.
    const bool selected = sdm->qspi_init(m_qspi_chip_select);
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s",
                    VORDAN::fmt_sprintf("QPSI_OPEN with QSPI_SET_CS = %u", m_qspi_chip_select).c_str());
    if (selected)
        return true;
    // Whichever attempt opened the session, it is closed again: a session
    // left open would make the next open fail once before its retry.
    MSG_POST* reason = sdm->m_pending_message;
    // The message is detached before the session is closed, so the reason posted is that of the
    // failed chip select and not one left by the close.
    sdm->m_pending_message = nullptr;
    qspi_close();
    PGMTCL_UTIL::post_message(reason, m_interp);
    return false;
}

bool PGMTCL_DEVICE_API_SDM::qspi_close()
{
    return engine_call(false, [](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->qspi_close(); });
}

// Opens no session itself; the device object wraps the call in one. The member changes only after
// the engine has accepted the value, so a refused chip select leaves the earlier one in force for
// later opens.
bool PGMTCL_DEVICE_API_SDM::qspi_set_chip_select(unsigned chip_select)
{
    if (!engine_call(false, [&](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->qspi_init(chip_select); }))
        return false;
    m_qspi_chip_select = chip_select;
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", VORDAN::fmt_sprintf("QSPI_SET_CS = %u", chip_select).c_str());
    return true;
}

// True means that the registers could be read, not that the flash is known. For an unknown flash,
// info still gets the raw identifier bytes, taken from the second read if that returned any.
bool PGMTCL_DEVICE_API_SDM::qspi_read_flash_info(std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string>& info)
{
    unsigned char* bytes = nullptr;
    if (!qspi_read_register(READ_ID, READ_ID_BYTES, &bytes))
        return false;
    // A successful read without data leaves info untouched.
    if (bytes == nullptr)
        return true;
    const bool found = get_qspi_flash_info(identifier_of(bytes, READ_ID_BYTES), info);
    delete[] bytes;
    if (found)
        return true;
    // The first buffer is already freed. Without this reset, a second read that leaves the pointer
    // alone would lead to a double delete below.
    bytes = nullptr;
    if (!qspi_read_register(READ_ID_MULTI_IO, READ_ID_MULTI_IO_BYTES, &bytes))
        return false;
    if (bytes != nullptr)
        get_qspi_flash_info(identifier_of(bytes, READ_ID_MULTI_IO_BYTES), info);
    delete[] bytes;
    return true;
}

// Fills info even when neither source knows the identifier; then only the raw bytes appear and the
// size is empty. The two internal errors return earlier and leave info as it was.
bool PGMTCL_DEVICE_API_SDM::get_qspi_flash_info(unsigned identifier,
                                                std::map<PGMTCL_QSPI_FLASH_INFO_PARAM, std::string>& info)
{
    std::string manufacturer;
    std::string density;
    std::string size;
    bool found = false;
    const GFPDB_FLASH_MANAGER* database = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_ASC, false);
    if (database == nullptr) {
        MSG_INTERNAL_ERROR::report("mgr", MODULE, __FILE__, __LINE__);
        return false;
    }
    if (const GFPDB_FLASH* record = database->find_flash_by_id(identifier, 0xFFFFFFFFu, false)) {
        manufacturer = record->get_text_property(PROPERTY_MANUFACTURER);
        density = record->get_text_property(PROPERTY_DENSITY);
        // All eight digits: four would keep only the low 16 bits of the size.
        size = PGM_COMMON::convert_dword_to_hex_string(record->get_size_in_bytes(), 8, true);
        found = true;
    } else {
        const PGMDEV_FLASH_MANAGER list(true, 1, false, false);
        if (list.get_flash_info_list().empty()) {
            MSG_INTERNAL_ERROR::report("flash_count > 0", MODULE, __FILE__, __LINE__);
            return false;
        }
        for (const PGMDEV_SFL_FLASH_INFO& flash : list.get_flash_info_list()) {
            // Compares the low three bytes only: 0x1019BA20 needs mfc_id 0x20, memory_type 0xBA
            // and memory_id 0x19, while the top byte 0x10 is ignored.
            if (!flash.silicon_id || flash.memory_id != ((identifier >> 16) & 0xFF) ||
                flash.memory_type != ((identifier >> 8) & 0xFF) || flash.mfc_id != (identifier & 0xFF))
                continue;
            const unsigned bits = flash.device_bit_size;
            size = VORDAN::fmt_sprintf("%d", int(bits / 8));
            // A device name containing "MT25Q" overrides the manufacturer name stored in the list.
            manufacturer = flash.device_name.find("MT25Q") != std::string::npos ? "Micron" : flash.manufacturer_name;
            if (bits >= BITS_1G)
                density = VORDAN::fmt_sprintf("%d GB", int(bits / BITS_1G));
            else if (bits >= BITS_128M)
                density = VORDAN::fmt_sprintf("%d MB", int(bits >> 20));
            found = true;
            // An entry whose ini is "NONE" ends the search at once. Otherwise the loop goes on,
            // and a later match replaces the manufacturer and size of an earlier one.
            if (flash.ini == "NONE")
                break;
        }
    }
    // Identifier 0x19BA20 with manufacturer "Micron" gives "0x20 (MICRON)"; without a name the
    // parentheses are dropped and "0x20" remains.
    info[PGMTCL_QSPI_FLASH_INFO_MANUFACTURER] =
        byte_text(identifier) + (manufacturer.empty() ? "" : " (" + upper(manufacturer) + ")");
    info[PGMTCL_QSPI_FLASH_INFO_TYPE] = byte_text(identifier >> 8);
    info[PGMTCL_QSPI_FLASH_INFO_DENSITY] = byte_text(identifier >> 16) + (density.empty() ? "" : " (" + density + ")");
    info[PGMTCL_QSPI_FLASH_INFO_DENSITY_IN_BYTES] = size;
    return found;
}

// A count outside 1 to 8 is refused before the engine is asked, and *bytes is then left alone.
// After a successful read the caller frees the buffer with delete[], as qspi_read_flash_info does.
bool PGMTCL_DEVICE_API_SDM::qspi_read_register(unsigned command, unsigned count, unsigned char** bytes)
{
    return byte_count_ok(count) &&
           engine_call(false, [&](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->qspi_read_register(command, count, bytes); });
}

unsigned PGMTCL_DEVICE_API_SDM::qspi_read_register_advance(unsigned command, unsigned count, unsigned param1,
                                                           unsigned param2, unsigned param3, unsigned char** bytes)
{
    // A bad count yields the same status as the fallback given to engine_call, so the status alone
    // does not tell the two apart.
    if (!byte_count_ok(count))
        return PGMALGO_QSPI_STATUS_BAD_REQUEST;
    return engine_call(unsigned(PGMALGO_QSPI_STATUS_BAD_REQUEST), [&](PGMALGO_DO_SDM_UTIL* sdm) {
        return sdm->qspi_read_register_advance(command, count, param1, param2, param3, bytes);
    });
}

// The length counts 32-bit words, not bytes. The caller releases the buffer with delete[].
bool PGMTCL_DEVICE_API_SDM::qspi_read_memory(unsigned address, unsigned word_count, unsigned** words)
{
    return engine_call(false, [&](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->qspi_read(address, word_count, words); });
}

bool PGMTCL_DEVICE_API_SDM::qspi_write_memory(unsigned address, unsigned word_count, const unsigned* words)
{
    return engine_call(false, [&](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->qspi_write(address, word_count, words); });
}

bool PGMTCL_DEVICE_API_SDM::qspi_erase_memory(unsigned address, unsigned size_kb)
{
    // In 64 bits: 4 GiB and more in KB would wrap in 32 and erase the wrong
    // range; the engine refuses what does not fit the flash.
    return engine_call(false, [&](PGMALGO_DO_SDM_UTIL* sdm) {
        // Widening comes before the multiplication: 4194304 KB times 1024 is 4294967296, which
        // would be 0 in 32 bits.
        return sdm->qspi_erase(address, static_cast<uint64_t>(size_kb) * 1024);
    });
}

bool PGMTCL_DEVICE_API_SDM::qspi_verify_memory(unsigned address, unsigned word_count, const unsigned* words)
{
    return engine_call(false, [&](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->qspi_verify(address, word_count, words); });
}

unsigned PGMTCL_DEVICE_API_SDM::qspi_read_config_sfdp(unsigned** words)
{
    return engine_call(unsigned(PGMALGO_QSPI_STATUS_BAD_REQUEST),
                       [&](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->qspi_read_config_sfdp(words); });
}

unsigned PGMTCL_DEVICE_API_SDM::qspi_write_config(const unsigned* words)
{
    return engine_call(unsigned(PGMALGO_QSPI_STATUS_BAD_REQUEST),
                       [&](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->qspi_write_config(words); });
}

unsigned PGMTCL_DEVICE_API_SDM::qspi_reset(bool hard)
{
    return engine_call(unsigned(PGMALGO_QSPI_STATUS_BAD_REQUEST),
                       [&](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->qspi_reset(hard); });
}
