// What the socket algorithms share: silicon-id check, read-back failures, ignored locations, MSR.
#include "pgme_socket_compare.h"

#include "pgm_debug.h"
#include "pgme_msgs.h"
#include "vordan_fmt.h"

#include <algorithm>

namespace {

// Works on words already read from a socketed device: judges its silicon id, counts read-back
// words that differ, forces ignored bits to one level and decodes programming parameters. The
// first three take their rules from the element's layout and the voltage record of its variant,
// where word 110 equal to 1 turns the sense of blank bits round. The ignore step rewrites the same
// column arrays that the failure count compares, so what it changes there shows in a later count.
// The parameter decoding stands apart and needs only the two MSR words.
constexpr uint32_t FLAG_SIID_OR_IGNORE_SET = 1u << 7;
constexpr uint32_t FLAG_SKIP_LAST_SIID_BYTE = 1u << 16;
constexpr unsigned REC_INVERTED = 110;
constexpr unsigned SIID_NAME_BYTES = 8;

// Only the exact value 1 counts as inverted; a null record reads as not inverted.
bool inverted(const HW_VOLTAGE_RECORD* record) { return record && hw_record_word(*record, REC_INVERTED) == 1; }

// The masks of the silicon-id location words in walk order, at most
// SOCKET_SIID_WORDS of them; `total` gets every word the locations cover.
std::vector<uint32_t> walk_masks(const SOCKET_LAYOUT& layout, size_t* total)
{
    // The count goes on after the list is full, so the caller can still compare the true coverage
    // with L: locations of 200 and 100 words give 256 masks and a total of 300.
    std::vector<uint32_t> masks;
    *total = 0;
    for (const SOCKET_LOCATION& location : layout.siid_locations)
        for (uint32_t j = 0; j < location.size(); ++j, ++*total)
            if (masks.size() < SOCKET_SIID_WORDS)
                masks.push_back(location.mask[j]);
    return masks;
}

} // namespace

// Alternatives are tried in index order and the first match wins. A missing record ends the whole
// check, not just that alternative.
bool pgme_socket_compare_silicon_id(const uint32_t* ids, PGM_CHAIN_ELEMENT* element,
                                    const SOCKET_COMPARE_OPTIONS& options)
{
    PGMIO_PCF_FILE_INFO* info = element ? element->get_pcf_file_info() : nullptr;
    const SOCKET_LAYOUT* layout = element ? element->get_socket_layout() : nullptr;
    if (!ids || !info || !layout || info->get_n_alternatives() == 0)
        return false;
    const uint32_t length = info->get_siid_length();
    size_t total = 0;
    const std::vector<uint32_t> masks = walk_masks(*layout, &total);
    for (unsigned a = 0; a < info->get_n_alternatives(); ++a) {
        const HW_VOLTAGE_RECORD* record =
            options.record_per_alternative ? info->get_voltage_record(a) : info->get_voltage_record();
        if (!record) {
            MSG_INTERNAL_ERROR::report("voltage record of the silicon-id alternative", "PGME", __FILE__, __LINE__);
            return false;
        }
        const bool skip_last =
            (hw_record_flags(*record) & FLAG_SKIP_LAST_SIID_BYTE) && hw_record_word(*record, REC_INVERTED) == 1;
        // Reading stops at L: words past the expected block are never read.
        bool mismatch = false;
        // Bounded by both the masks and L, so neither ids nor masks is indexed past 255. With L
        // equal to 0 the loop never runs, and length - 1 is not evaluated.
        const size_t n = std::min<size_t>(masks.size(), length);
        for (size_t k = 0; k < n && !mismatch; ++k) {
            uint32_t expected = 0;
            info->get_expected_siid(a, unsigned(k), &expected);
            // The word left out is the last of L, not the last one compared; when the locations
            // cover fewer than L words, nothing is skipped.
            if (skip_last && k == length - 1)
                continue;
            // Only differences under the mask count: expected 0x41 against 0xC1 under mask 0x7F
            // leaves 0x80 & 0x7F = 0, a match.
            mismatch = ((expected ^ ids[k]) & masks[k]) != 0;
        }
        if (mismatch)
            continue;
        // Tested after the compare, so the internal error is raised only for an alternative whose
        // words matched.
        if (total != length) {
            if (options.pass_over_length_mismatch)
                continue;
            MSG_INTERNAL_ERROR::report("silicon id error", "PGME", __FILE__, __LINE__);
            return false;
        }
        // The name is built from the expected words, not from those read, and ends at the first
        // zero byte.
        std::string text;
        for (size_t k = 0; k < std::min<size_t>(SIID_NAME_BYTES, n); ++k) {
            uint32_t expected = 0;
            info->get_expected_siid(a, unsigned(k), &expected);
            const char c = char(expected & masks[k] & 0xFF);
            if (c == 0)
                break;
            text += c;
        }
        // The ninth word is the revision. It is widened as a signed byte, so 0x12 prints as 12 but
        // 0x81 as FFFFFF81.
        if (n > SIID_NAME_BYTES) {
            uint32_t revision = 0;
            info->get_expected_siid(a, SIID_NAME_BYTES, &revision);
            text = VORDAN::fmt_sprintf("%s (%X)", text.c_str(),
                                       unsigned(int(int8_t(revision & masks[SIID_NAME_BYTES] & 0xFF))));
        }
        // Selected only once the match is certain, so a failed check leaves the record in use as
        // it was.
        if (options.record_per_alternative)
            info->select_voltage_record(a);
        pgme_post_msg(MSG_PGME::I::DISPLAY_SIID(options.device_number, text));
        return true;
    }
    return false;
}

uint32_t pgme_socket_count_fails(const PGM_CHAIN_ELEMENT* element, bool use_verify_mask)
{
    const SOCKET_LAYOUT* layout = element ? element->get_socket_layout() : nullptr;
    const PGMIO_PCF_FILE_INFO* info = element ? element->get_pcf_file_info() : nullptr;
    if (!layout)
        return 0;
    const bool inv = inverted(info ? info->get_voltage_record() : nullptr);
    uint32_t fails = 0;
    bool content = false;
    for (const PGMIO_COLUMN& column : layout->columns) {
        if (!column.has_data())
            continue;
        const std::vector<uint32_t>& mask = use_verify_mask ? column.verify_mask : column.blank_mask;
        for (uint32_t i = 0; i < column.size(); ++i) {
            if ((column.read_back[i] ^ column.expected[i]) & mask[i])
                ++fails;
            // Content is judged under the blank mask even when failures are counted under the
            // verify mask.
            const uint32_t m = column.blank_mask[i];
            if (!content)
                content = inv ? ((~column.expected[i] & m) | (~column.read_back[i] & m)) != 0
                              : ((column.expected[i] & m) | (column.read_back[i] & m)) != 0;
        }
    }
    // This matters only with the verify mask, since a difference under the blank mask is itself
    // content. Not inverted, with verify mask 0xFF, blank mask 0x0F, expected 0x10 and read-back
    // 0x00, one word fails but there is no content, so the result is 0.
    return content ? fails : 0;
}

void pgme_socket_process_ignore_data_locations(PGM_CHAIN_ELEMENT* element, bool to_expected)
{
    SOCKET_LAYOUT* layout = element ? element->get_socket_layout() : nullptr;
    const PGMIO_PCF_FILE_INFO* info = element ? element->get_pcf_file_info() : nullptr;
    if (!layout || !info)
        return;
    const HW_VOLTAGE_RECORD* record = info->get_voltage_record();
    // Without a record the bits are cleared.
    const bool set = record && ((hw_record_flags(*record) & FLAG_SIID_OR_IGNORE_SET) || inverted(record));
    for (const SOCKET_AREA& area : info->get_areas()) {
        if (area.kind != SOCKET_AREA_IGNORE_DATA)
            continue;
        for (uint32_t c = area.first_column; c < uint32_t(area.first_column) + area.column_count; ++c) {
            PGMIO_COLUMN* column = layout->column(c);
            if (!column)
                continue;
            std::vector<uint32_t>& target = to_expected ? column->expected : column->read_back;
            // Signed 64-bit, so an area starting below the column gives negative rows that are
            // skipped instead of wrapping. First row 10, column address 16 and 8 rows run from -6
            // to 1, and only rows 0 and 1 change.
            const int64_t first = int64_t(area.first_row) - int64_t(column->first_address);
            for (int64_t r = first; r < first + area.row_count; ++r) {
                if (r < 0 || r >= int64_t(column->size()) || size_t(r) >= target.size())
                    continue;
                if (set)
                    target[size_t(r)] |= area.mask;
                else
                    target[size_t(r)] &= ~area.mask;
            }
        }
    }
}

// Indexed by a 5-bit code, so every code has an entry.
const uint32_t MSR_TPROGRAM_TABLE[32] = {20,  40,  60,  80,  100, 120, 140, 160, 180,  200,  220,
                                         240, 260, 280, 300, 340, 360, 380, 400, 440,  480,  520,
                                         560, 600, 660, 720, 800, 900, 1000, 1300, 1600, 2000};
const uint32_t MSR_TERASE_TABLE[8] = {10, 20, 30, 40, 60, 100, 200, 500};

MSR_PARAMETERS pgme_msr_parameters(uint32_t w8, uint32_t w9, bool msr_timing)
{
    const uint32_t vpp_code = (w9 >> 5) & 7;
    const uint32_t tprogram_code = w8 & 31;
    const uint32_t terase_code = (w8 >> 5) & 7;
    // Until the final division tprogram_ms holds tenths of a millisecond, while terase_ms is in
    // whole ones. A w8 of 0x65 has pulse code 5 and erase code 3, giving 120 (12.0 ms) and 40 ms.
    MSR_PARAMETERS p{msr_vpp_mv(w9), MSR_TPROGRAM_TABLE[tprogram_code], MSR_TERASE_TABLE[terase_code]};
    msg_vdebug_impl(MSG_D_LEVEL_2, "Using %s tables", "NORBEL");
    msg_vdebug_impl(MSG_D_LEVEL_2, "Vpp = %u.%u%uv (%u)", p.vpp_mv / 1000, p.vpp_mv / 100 % 10, p.vpp_mv / 10 % 10,
                    vpp_code);
    msg_vdebug_impl(MSG_D_LEVEL_2, "Tprogram = %u.%ums (%u)", p.tprogram_ms / 10, p.tprogram_ms % 10, tprogram_code);
    msg_vdebug_impl(MSG_D_LEVEL_2, "Terase = %u.0ms (%u)", p.terase_ms, terase_code);
    // The table values are logged before this override, and Vpp keeps its decoded value. The two
    // 100s differ in unit: 10.0 ms for the pulse, 100 ms for the erase.
    if (!msr_timing) {
        p.tprogram_ms = 100;
        msg_vdebug_impl(MSG_D_LEVEL_2, "Using ISP Tprogram of 10.0ms");
        p.terase_ms = 100;
        msg_vdebug_impl(MSG_D_LEVEL_2, "Using ISP Terase of 100.0ms");
    }
    if (p.tprogram_ms < 10) {
        p.tprogram_ms = 10;
        msg_vdebug_impl(MSG_D_LEVEL_2, "Forcing Tprogram to 1.0ms");
    }
    // Converts to the whole milliseconds callers get; the table entries are all multiples of 10,
    // so nothing is lost.
    p.tprogram_ms /= 10;
    return p;
}
