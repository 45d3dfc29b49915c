// The device-manager utility's writers of key-provisioning data (wrapped
// keys, PUF data) into the flash on chip select 0. The layout is in
// pgmalgo.h.
#include "pgmalgo_internal.h"

#include <algorithm>

namespace {

// The IDs must stay consecutive, because ID_BKP_END minus the first one is taken as their number:
// 293093 - 293090 = 3. ID_BKP_END itself is not a message.
enum : unsigned {
    ID_BKP_NO_PLACE = 293090,
    ID_BKP_TOO_LARGE,
    ID_BKP_FLASH_TOO_SMALL,
    ID_BKP_END
};
// A new ID has to be added here too. The assertion below compares only the counts, so it would not
// notice one ID listed twice in place of another.
const unsigned k_bkp_ids[] = {ID_BKP_NO_PLACE, ID_BKP_TOO_LARGE, ID_BKP_FLASH_TOO_SMALL};
static_assert(sizeof k_bkp_ids / sizeof k_bkp_ids[0] == ID_BKP_END - ID_BKP_NO_PLACE, "every ID is registered");
const MSG_POST_TYPE k_bkp_types[sizeof k_bkp_ids / sizeof k_bkp_ids[0]] = {};  // all errors
const MSG_ID_REGISTRAR k_bkp_registrar(k_bkp_ids, k_bkp_types, sizeof k_bkp_ids / sizeof k_bkp_ids[0]);

// Words are stored low byte first, so this one appears in flash as 50 55 46 42, which reads
// "PUFB".
constexpr unsigned MAGIC_PUF_BLOCK = 0x42465550;  // "PUFB"
constexpr unsigned MAGIC_SECTION = 0x54524150;    // "PART"
// Magic, kind or tag, number of data words, and CRC of the data, in that order.
constexpr unsigned HEADER_WORDS = 4;
// Slots in one area; a PUF data kind must be below this number.
constexpr unsigned SLOTS = PGMALGO_DO_SDM_UTIL::BKP_AREA_BYTES / PGMALGO_DO_SDM_UTIL::BKP_SLOT_BYTES;

// Section tags of the boot partition, in slot order.
const unsigned k_section_tags[] = {0x00444949, 0x40444949, 0x00444850};

} // namespace

// Writes a PUF data block into the slot that data_kind numbers. The kind is checked first, because
// a larger one would reach into the boot partition's area.
bool PGMALGO_DO_SDM_UTIL::qspi_write_puf_data_block(const unsigned* words, unsigned word_count, unsigned data_kind,
                                                    bool puf)
{
    if (data_kind >= SLOTS) {
        fail(pgmalgo_make_error(ID_BKP_NO_PLACE,
                                "Device %1!d! keeps no PUF data block of data kind %2!u! in its flash",
                                device_number(), data_kind));
        return false;
    }
    // The PUF data blocks lie below the boot partition.
    const uint64_t from_end = 2 * uint64_t(BKP_AREA_BYTES) - uint64_t(data_kind) * BKP_SLOT_BYTES;
    // Kind 0 starts two areas before the end of the flash, and each further kind lies one slot
    // nearer to it. The header word holds the kind plus 0x100 when puf is set, so kind 2 gives
    // 0x102.
    return bkp_write_slot(from_end, MAGIC_PUF_BLOCK, data_kind | (puf ? 0x100u : 0u), words, word_count);
}

bool PGMALGO_DO_SDM_UTIL::qspi_write_bos_partition(const unsigned* words, unsigned word_count, unsigned section_tag)
{
    // The slot follows from the tag's position in the table, not from its value, so reordering the
    // table would move the sections.
    const unsigned* tag = std::find(std::begin(k_section_tags), std::end(k_section_tags), section_tag);
    if (tag == std::end(k_section_tags)) {
        fail(pgmalgo_make_error(ID_BKP_NO_PLACE,
                                "Device %1!d! keeps no boot-partition section with the tag 0x%2!x!",
                                device_number(), section_tag));
        return false;
    }
    // The first tag's slot starts one area before the end of the flash, the third tag's slot two
    // slots further on.
    const uint64_t from_end = uint64_t(BKP_AREA_BYTES) - uint64_t(tag - k_section_tags) * BKP_SLOT_BYTES;
    return bkp_write_slot(from_end, MAGIC_SECTION, section_tag, words, word_count);
}

// Builds header and data in memory, then opens the flash, erases the slot, writes and closes. The
// place is given as a distance from the end because the size of the flash is known only from the
// answer to the open.
bool PGMALGO_DO_SDM_UTIL::bkp_write_slot(uint64_t from_end, unsigned magic, unsigned what, const unsigned* words,
                                         unsigned word_count)
{
    if (!words || word_count == 0) {
        fail(pgmalgo_msg::missing_input("key-provisioning data", device_number()));
        return false;
    }
    // Both checks on the input come before the first command, so a refused request leaves the
    // flash as it was.
    if (word_count > BKP_SLOT_WORDS) {
        fail(pgmalgo_make_error(ID_BKP_TOO_LARGE,
                                "The key-provisioning data for device %1!d! (%2!u! words) do not fit their flash slot",
                                device_number(), word_count));
        return false;
    }
    // Header and data as flash bytes; the CRC covers the data bytes only.
    std::vector<unsigned char> bytes(size_t(HEADER_WORDS) * 4);
    // Stores a word low byte first whatever the byte order of the host, so the flash contents and
    // the CRC do not depend on it.
    auto put_word = [&bytes](size_t at, unsigned word) {
        for (unsigned i = 0; i < 4; ++i)
            bytes[at + i] = (unsigned char)(word >> (8 * i));
    };
    bytes.resize(bytes.size() + size_t(word_count) * 4);
    // The data is laid down before the header, since the header holds a CRC over these bytes.
    for (unsigned i = 0; i < word_count; ++i)
        put_word((size_t(HEADER_WORDS) + i) * 4, words[i]);
    const unsigned header[HEADER_WORDS] = {
        magic, what, word_count, gen_crc32(bytes.data() + HEADER_WORDS * 4, size_t(word_count) * 4)};
    for (unsigned i = 0; i < HEADER_WORDS; ++i)
        put_word(size_t(i) * 4, header[i]);

    std::vector<unsigned> answer;
    // The operand 0 is the chip select.
    if (!exchange(PGMALGO_CMD_FLASH_OPEN, {0}, &answer))
        return false;
    // An answer too short to hold a size counts as size 0 and ends in the too-small message below.
    const uint64_t size = answer.size() >= 3 ? pgmalgo_u64(answer[1], answer[2]) : 0;
    // From here on a failure clears ok and does not return, so that the close at the end is still
    // sent.
    bool ok = true;
    // No caller asks for more than two areas from the end, so this bound also keeps size -
    // from_end from wrapping.
    if (size < 2 * uint64_t(BKP_AREA_BYTES)) {
        fail(pgmalgo_make_error(ID_BKP_FLASH_TOO_SMALL,
                                "The flash of device %1!d! (%2!u! KB) is too small to keep key-provisioning data",
                                device_number(), unsigned(std::min<uint64_t>(size / 1024, 0xFFFFFFFFu))));
        ok = false;
    }
    // For a flash that is too small this may wrap, but the value is then not used, as ok is
    // already false.
    const uint64_t address = size - from_end;
    // The whole slot is erased even for short data, so nothing of a longer earlier block stays
    // behind the new one.
    ok = ok && exchange(PGMALGO_CMD_FLASH_ERASE, {unsigned(address), unsigned(address >> 32), BKP_SLOT_BYTES}, nullptr);
    std::vector<unsigned> args;
    // The header goes out with the first piece. The loop ends at the first write that fails.
    for (size_t offset = 0; ok && offset < bytes.size(); offset += PGMALGO_SDM_MAX_FLASH_BYTES) {
        const unsigned n = unsigned(std::min<size_t>(bytes.size() - offset, PGMALGO_SDM_MAX_FLASH_BYTES));
        const uint64_t at = address + offset;
        args = {unsigned(at), unsigned(at >> 32)};
        pgmalgo_put_bytes(args, bytes.data() + offset, n);
        ok = exchange(PGMALGO_CMD_FLASH_WRITE, args, nullptr);
    }
    // The close answers even after a refusal; a failed close fails the write.
    const bool closed = exchange(PGMALGO_CMD_FLASH_CLOSE, {}, nullptr);
    // The close has its own variable because writing it behind ok && would skip it after a
    // failure.
    return ok && closed;
}
