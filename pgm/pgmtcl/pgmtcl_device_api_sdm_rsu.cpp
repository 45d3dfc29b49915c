// The remote-system-update operations of the device-manager API: the
// status report, image update and the two notifications, and the readers of
// the sub-partition table and the configuration pointer block in the flash.
//
// Flash layout (little-endian, byte addresses from the start of the flash):
// the pointer area at 0x1F00 holds the addresses of the two copies of each
// structure (configuration pointer block at +0x30 and +0x38, sub-partition
// table at +0x50 and +0x58; the low 32 bits are used, 0 and 0xFFFFFFFF mean
// none); each structure is read as one 4096-byte block.
#include "pgmtcl_device_api_sdm.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "pgm_debug.h"
#include "vordan_fmt.h"

#include "pgmalgo.h"
#include "sup_msg.h"

namespace {

// Status, image update and the notifications go straight to the engine. The two structure readers
// share read_rsu_structure, which runs a flash session of its own, follows the pointer area to the
// chosen copy, checks its magic number and returns the raw block. Each reader then checks the
// counts in that block before using them as indexes, decodes it into a new record and frees the
// block. The record belongs to the caller, and a null result means failure.
const unsigned POINTER_AREA = 0x1F00;
// 64 words cover 0x1F00 to 0x1FFF; the highest word used is 22, the second sub-partition table
// address.
const unsigned POINTER_AREA_WORDS = 64;
const unsigned CPB_POINTER_OFFSET = 0x30; // copy 1 follows 8 bytes on
const unsigned SPT_POINTER_OFFSET = 0x50;
const unsigned BLOCK_WORDS = 1024;
const unsigned SPT_MAGIC = 0x57713427;
const unsigned CPB_MAGIC = 0x57789609;
// Table: a 32-byte header, then 32-byte entries; 127 fit the block.
const unsigned SPT_HEADER_WORDS = 8;
const unsigned SPT_ENTRY_WORDS = 8;
const unsigned SPT_MAX_ENTRIES = (BLOCK_WORDS - SPT_HEADER_WORDS) / SPT_ENTRY_WORDS;
const unsigned SPT_NAME_BYTES = 16;
// Erased flash reads as all ones, so an unused slot has this value.
const unsigned long long EMPTY_SLOT = 0xFFFFFFFFFFFFFFFFull;

bool valid_address(unsigned address)
{
    return address != 0 && address != 0xFFFFFFFFu;
}

// The low word comes first: words 0x00100000 and 0x00000001 make 0x100100000. It reads index + 1
// too, so the caller must keep both inside the buffer.
unsigned long long u64_at(const unsigned* words, unsigned index)
{
    return static_cast<unsigned long long>(words[index]) | (static_cast<unsigned long long>(words[index + 1]) << 32);
}

// The name field: the text up to its first NUL, all 16 bytes without one.
std::string name_at(const unsigned* words)
{
    std::string name;
    for (unsigned i = 0; i < SPT_NAME_BYTES; ++i) {
        // Four characters share a word, lowest byte first: i = 5 takes bits 8 to 15 of word 1.
        const char c = char((words[i / 4] >> (8 * (i % 4))) & 0xFF);
        if (c == '\0')
            break;
        name += c;
    }
    return name;
}

template <typename... Args>
void debug(const char* format, const Args&... args)
{
    // The finished text is passed as an argument to "%s", so a '%' in it is not read as a format
    // again.
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", VORDAN::fmt_sprintf(format, args...).c_str());
}

} // namespace

// The order matches the texts array in rsu_get_status; a change to one needs the same change in
// the other. The last name, for the error text, is empty.
const char* const PGMTCL_RSU_STATUS_PARAM_NAME[PGMTCL_RSU_STATUS_PARAM_COUNT] = {
    "Current Image Address", "Failing Image Address", "DCMF Index",       "DCMF Version",
    "ACMF Version",          "Retry Counter",         "Error Source",     "Error Location",
    "Error Details",         "Major Error Code",      "Major Error Type", "Minor Error Code",
    "Minor Error Type",      "Error Message",         "",
};

bool PGMTCL_DEVICE_API_SDM::rsu_get_status(std::map<PGMTCL_RSU_STATUS_PARAM, std::string>& status)
{
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    if (sdm == nullptr)
        return false;
    PGMALGO_RSU_STATUS record;
    if (!sdm->rsu_get_status(record)) {
        post_pending_message();
        // On failure only these two keys are written; other keys already in the caller's map keep
        // their values.
        status[PGMTCL_RSU_STATUS_ERROR_MESSAGE] = record.error_message;
        status[PGMTCL_RSU_STATUS_ERROR_TEXT] = record.error_text;
        return false;
    }
    // Indexed by the numeric value of PGMTCL_RSU_STATUS_PARAM, so the order must follow that
    // enumeration. The pointers refer to the local record, and the strings are copied out before
    // it goes.
    const std::string* texts[PGMTCL_RSU_STATUS_PARAM_COUNT] = {
        &record.current_image,    &record.failing_image,  &record.dcmf_index,       &record.dcmf_version,
        &record.acmf_version,     &record.retry_counter,  &record.error_source,     &record.error_location,
        &record.error_details,    &record.major_error_code, &record.major_error_type, &record.minor_error_code,
        &record.minor_error_type, &record.error_message,  &record.error_text};
    // Without an error the loop stops before the error source, so the map gets the two image
    // addresses, the DCMF and ACMF fields and the retry counter, but no error keys.
    const int last = record.error ? PGMTCL_RSU_STATUS_PARAM_COUNT : PGMTCL_RSU_STATUS_ERROR_SOURCE;
    for (int key = 0; key < last; ++key)
        status[PGMTCL_RSU_STATUS_PARAM(key)] = *texts[key];
    return true;
}

bool PGMTCL_DEVICE_API_SDM::rsu_image_update(unsigned long long address)
{
    return engine_call(false, [&](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->rsu_image_update(address); });
}

bool PGMTCL_DEVICE_API_SDM::rsu_reset_retry_counter()
{
    // Shares rsu_stage_notify with rsu_clean_log; the flags alone choose the action, the first
    // here and the second there.
    return engine_call(false, [](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->rsu_stage_notify(true, false, false, 0); });
}

bool PGMTCL_DEVICE_API_SDM::rsu_clean_log()
{
    return engine_call(false, [](PGMALGO_DO_SDM_UTIL* sdm) { return sdm->rsu_stage_notify(false, true, false, 0); });
}

// Returns a block of BLOCK_WORDS words that the caller frees with delete[], or null. It opens the
// session on the engine directly, without the close and retry of qspi_open, and every exit after a
// successful open closes it again.
unsigned* PGMTCL_DEVICE_API_SDM::read_rsu_structure(bool table, bool first)
{
    PGMALGO_DO_SDM_UTIL* sdm = engine();
    if (sdm == nullptr)
        return nullptr;
    auto missing = [&] {
        PGMTCL_UTIL::post_message(table ? MSG_PGMTCL::E::RSU_SUB_PARTITION_TABLE_MISSING()
                                        : MSG_PGMTCL::E::RSU_CONFIG_POINTER_BLOCK_MISSING(),
                                  m_interp);
    };
    // Common exit once the session is open. Buffer may be null, as delete[] accepts that. Where
    // missing() applies it is called first, so its message precedes the engine's pending one.
    auto give_up = [&](unsigned* buffer) -> unsigned* {
        delete[] buffer;
        sdm->qspi_close();
        post_pending_message();
        return nullptr;
    };
    if (!sdm->qspi_open()) {
        post_pending_message();
        return nullptr;
    }
    if (!sdm->qspi_init(m_qspi_chip_select))
        return give_up(nullptr);
    debug(table ? "Read Sub-Partition Table addresses from offset 0x%08x"
                : "Read CMF Pointer Block addresses from offset 0x%08x",
          POINTER_AREA);
    unsigned* area = nullptr;
    if (!sdm->qspi_read(POINTER_AREA, POINTER_AREA_WORDS, &area)) {
        missing();
        return give_up(area);
    }
    // Byte offsets become word indexes: 0x50 / 4 is 20, so the table addresses are words 20 and
    // 22; 0x30 / 4 gives 12 and 14 for the pointer block. The words between are the unused high
    // halves.
    const unsigned field = (table ? SPT_POINTER_OFFSET : CPB_POINTER_OFFSET) / 4;
    const unsigned address0 = area[field];
    const unsigned address1 = area[field + 2];
    if (table) {
        debug("Sub-Partition Table0 address = 0x%08llx", static_cast<unsigned long long>(address0));
        debug("Sub-Partition Table1 address = 0x%08llx", static_cast<unsigned long long>(address1));
    } else {
        debug("CMF Pointer Block0 address = 0x%08x", address0);
        debug("CMF Pointer Block1 address = 0x%08x", address1);
    }
    delete[] area;
    // Both addresses must be valid although only one copy is read, so a flash with a single copy
    // counts as having none.
    if (!valid_address(address0) || !valid_address(address1)) {
        missing();
        return give_up(nullptr);
    }
    const unsigned address = first ? address0 : address1;
    if (!table)
        debug("Read CMF Pointer Block%d content at address 0x%08x", first ? 0 : 1, address);
    unsigned* block = nullptr;
    if (!sdm->qspi_read(address, BLOCK_WORDS, &block))
        return give_up(block);
    // The first word tells a real structure from erased or unrelated flash content.
    if (block[0] != (table ? SPT_MAGIC : CPB_MAGIC)) {
        missing();
        return give_up(block);
    }
    sdm->qspi_close();
    return block;
}

PGMTCL_RSU_SUB_PARTITION_TABLE* PGMTCL_DEVICE_API_SDM::rsu_get_sub_partition_table(bool first)
{
    unsigned* block = read_rsu_structure(true, first);
    if (block == nullptr)
        return nullptr;
    // More entries than the block holds: the count is damaged, and so is
    // the table.
    const unsigned count = block[2];
    // 127 entries are the limit: entry 126 starts at word 8 + 8 * 126 = 1016 and ends at 1023, the
    // last word of the block.
    if (count > SPT_MAX_ENTRIES) {
        delete[] block;
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::RSU_SUB_PARTITION_TABLE_MISSING(), m_interp);
        return nullptr;
    }
    PGMTCL_RSU_SUB_PARTITION_TABLE* record = new PGMTCL_RSU_SUB_PARTITION_TABLE;
    record->version = block[1];
    record->checksum = block[3];
    for (unsigned i = 0; i < count; ++i) {
        // Within an entry, words 0 to 3 hold the name, 4 and 5 the start offset, 6 the length and
        // 7 the flags.
        const unsigned* entry = block + SPT_HEADER_WORDS + SPT_ENTRY_WORDS * i;
        PGMTCL_RSU_SUB_PARTITION_ENTRY e;
        e.name = name_at(entry);
        e.start_offset = u64_at(entry, 4);
        e.length = entry[6];
        e.flags = entry[7];
        record->entries.push_back(e);
    }
    delete[] block;
    return record;
}

PGMTCL_RSU_CONFIG_POINTER_BLOCK* PGMTCL_DEVICE_API_SDM::rsu_get_configuration_pointer_block(bool first)
{
    unsigned* block = read_rsu_structure(false, first);
    if (block == nullptr)
        return nullptr;
    // The slots are whole words from the start of the block; slots that
    // reach past the block read make the block damaged.
    const unsigned slot_word = block[4] / 4;
    const unsigned slot_count = block[5];
    // The sum is done in 64 bits, as a count of 0x80000000 doubled would wrap to 0 and pass. An
    // offset of 32 bytes gives word 8, so 508 slots end exactly at 1024 and are accepted, while
    // 509 are refused.
    if (static_cast<unsigned long long>(slot_word) + 2ull * slot_count > BLOCK_WORDS) {
        delete[] block;
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::RSU_CONFIG_POINTER_BLOCK_MISSING(), m_interp);
        return nullptr;
    }
    PGMTCL_RSU_CONFIG_POINTER_BLOCK* record = new PGMTCL_RSU_CONFIG_POINTER_BLOCK;
    record->header_size = block[1];
    record->block_size = block[2];
    record->image_pointer_offset = block[4];
    record->slot_count = slot_count;
    for (unsigned i = 0; i < slot_count; ++i) {
        const unsigned long long pointer = u64_at(block, slot_word + 2 * i);
        // Empty slots are skipped but still counted in slot_count, so image_pointers can be
        // shorter and an index into it is not a slot number.
        if (pointer != EMPTY_SLOT)
            record->image_pointers.push_back(pointer);
    }
    delete[] block;
    return record;
}
