// Decoding of the CFI query and autoselect answers of the flashes behind a
// parallel flash loader. The raw buffers hold 16-bit little-endian words,
// word a at raw bytes 2a and 2a + 1.
#include "pgme_pfl_algorithm.h"

#include "pgm_debug.h"
#include "vordan_fmt.h"

#include <algorithm>

namespace {

constexpr unsigned RAW_WORDS = PGME_PFL_ALGORITHM::CFI_BYTES / 2;
constexpr unsigned MAX_REGIONS = 8;
constexpr unsigned CONVERTED_REGIONS = 4;
// This is word 45, the same place from which convert_CFI_bytes_to_struct() copies its four
// regions, so the two must stay equal.
constexpr unsigned REGION_TABLE_OFFSET = 0x2D;

// Raw bytes 0x51, 0x00 give 0x0051. A word past the buffer reads as 0, which matters because the
// extended table's offset comes from the flash's own answer.
uint16_t word_at(const uint8_t* raw, unsigned word)
{
    return word < RAW_WORDS ? uint16_t(raw[2 * word] | (raw[2 * word + 1] << 8)) : 0;
}

void copy_words(uint16_t* out, const uint8_t* raw, unsigned first, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        out[i] = word_at(raw, first + i);
}

} // namespace

void PGME_PFL_ALGORITHM::convert_CFI_bytes_to_struct(CFI_struct* out, const uint8_t* raw)
{
    copy_words(out->id, raw, 0, 16);
    copy_words(out->query, raw, 16, 3);
    copy_words(out->primary_cmd_set, raw, 19, 2);
    copy_words(out->primary_table_addr, raw, 21, 2);
    copy_words(out->alternate_cmd_set, raw, 23, 2);
    copy_words(out->alternate_table_addr, raw, 25, 2);
    copy_words(out->voltages_times, raw, 27, 12);
    out->size_exponent = word_at(raw, 39);
    copy_words(out->interface_code, raw, 40, 2);
    copy_words(out->buffer_exponent, raw, 42, 2);
    out->region_count = word_at(raw, 44);
    for (unsigned i = 0; i < CONVERTED_REGIONS; ++i)
        copy_words(out->regions[i].raw, raw, 45 + 4 * i, 4);

    // The extended table's word address sits in the low bytes of two words, low half first: 0x40
    // and 0x00 give P = 0x40. start is the same place as a byte offset, 0x80.
    const unsigned P = unsigned((out->primary_table_addr[1] & 0xFF) << 8 | (out->primary_table_addr[0] & 0xFF));
    const unsigned start = 2 * P;
    // The table takes 19 words, P to P + 18. The largest P let through is 269 (start 538), whose
    // last word is 287.
    if (start < 539) {
        copy_words(out->ext_pri, raw, P, 3);
        copy_words(out->ext_version, raw, P + 3, 2);
        copy_words(out->ext_bytes, raw, P + 5, 14);
        return;
    }
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s",
                    VORDAN::fmt_sprintf("ExtQuery will not unpack completely,  starting offset %d will exceed CFI "
                                        "Query byte size",
                                        int(start))
                        .c_str());
    // Each limit lets a field through only while its last word is at most 287: P + 2 for P = 285,
    // P + 3 for 284, P + 4 for 283. ext_bytes is not written on this path, and a field that fails
    // its test keeps what it held before.
    if (start < 571)
        copy_words(out->ext_pri, raw, P, 3);
    if (start < 569)
        out->ext_version[0] = word_at(raw, P + 3);
    if (start < 567)
        out->ext_version[1] = word_at(raw, P + 4);
}

void PGME_PFL_ALGORITHM::convert_autoselect_bytes_to_struct(autoselect_struct* out, const uint8_t* raw)
{
    out->manufacturer_id = word_at(raw, 0);
    out->device_id = word_at(raw, 1);
    copy_words(out->words_2_3, raw, 2, 2);
    copy_words(out->words_4_13, raw, 4, 10);
    out->extended_device_id1 = word_at(raw, 0x0E);
    out->extended_device_id2 = word_at(raw, 0x0F);
}

void PGME_PFL_ALGORITHM::convert_autoselect_bytes_to_struct_stmicro_M29W320E(autoselect_struct_stmicro_M29W320E* out,
                                                                             const uint8_t* raw)
{
    out->manufacturer_id = word_at(raw, 0);
    out->device_id = word_at(raw, 1);
    copy_words(out->words_2_3, raw, 2, 2);
}

void PGME_PFL_ALGORITHM::convert_autoselect_bytes_to_struct_stmicro_M29W640G(autoselect_struct_stmicro_M29W640G* out,
                                                                             const uint8_t* raw)
{
    convert_autoselect_bytes_to_struct(out, raw);
}

// Needs region_count and the first four raw regions from convert_CFI_bytes_to_struct() on the same
// answer. More than eight regions return false before cfi is changed.
bool PGME_PFL_ALGORITHM::decode_regions(CFI_struct* cfi, const uint8_t* raw, bool dual_16bit, bool dual_die)
{
    const unsigned n = cfi->region_count;
    if (n > MAX_REGIONS)
        return false;
    // Regions past the fourth are not in the converted record: take them
    // from the raw answer, so a flash with more regions is walked right.
    for (unsigned i = CONVERTED_REGIONS; i < n; ++i)
        copy_words(cfi->regions[i].raw, raw, REGION_TABLE_OFFSET + 4 * i, 4);
    for (unsigned i = 0; i < n; ++i) {
        CFI_REGION& r = cfi->regions[i];
        // The flash gives the block count less one and the size in units of 256 bytes: low bytes
        // 0x7F, 0x00, 0x00, 0x01 mean 128 blocks of 65536 bytes. A size of 0 stands for 128 bytes
        // and is replaced before the doubling.
        r.blocks = (unsigned(r.raw[1] & 0xFF) << 8 | (r.raw[0] & 0xFF)) + 1;
        r.bytes = (unsigned(r.raw[3] & 0xFF) << 8 | (r.raw[2] & 0xFF)) * 256;
        if (r.bytes == 0)
            r.bytes = 128;
        if (dual_16bit)
            r.bytes *= 2;
    }
    // The mirrored copy starts at entry 4: with two regions, entry 5 gets region 0 and entry 4
    // gets region 1. Whole records are copied, so the sizes must be worked out first.
    if (dual_die && n <= CONVERTED_REGIONS)
        for (unsigned i = 0; i < n; ++i)
            cfi->regions[CONVERTED_REGIONS + n - 1 - i] = cfi->regions[i];
    return true;
}

void PGME_PFL_ALGORITHM::reverse_regions(CFI_struct* cfi)
{
    const unsigned n = std::min<unsigned>(cfi->region_count, CONVERTED_REGIONS);
    std::reverse(cfi->regions, cfi->regions + n);
}
