#include "pgmio_pcf_info.h"

#include "devdb.h"
#include "pgmio_adapter.h"

#include <algorithm>
#include <cstring>

void SOCKET_LOCATION::resize(uint32_t words)
{
    data.assign(words, 0);
    results.assign(words, 0);
    mask.assign(words, 0);
}

uint32_t SOCKET_LOCATION::size() const
{
    return uint32_t(std::min({data.size(), results.size(), mask.size()}));
}

void PGMIO_COLUMN::resize(uint32_t words, bool with_data)
{
    expected.assign(with_data ? words : 0, 0);
    read_back.assign(words, 0);
    verify_mask.assign(words, 0);
    blank_mask.assign(words, 0);
}

uint32_t PGMIO_COLUMN::size() const
{
    size_t n = std::min({read_back.size(), verify_mask.size(), blank_mask.size()});
    if (has_data())
        n = std::min(n, expected.size());
    return uint32_t(n);
}

uint64_t SOCKET_LAYOUT::data_bits() const
{
    uint64_t bits = 0;
    for (const PGMIO_COLUMN& c : columns)
        if (c.has_data())
            bits += uint64_t(c.size()) * word_bits;
    return bits;
}

PGMIO_PCF_INFO::PGMIO_PCF_INFO(std::vector<PGMIO_PCF_FILE_INFO> file_infos, std::vector<SOCKET_LAYOUT> layouts)
    : m_file_infos(std::move(file_infos)), m_layouts(std::move(layouts))
{
    for (SOCKET_LAYOUT& l : m_layouts)
        l.word_bits = std::min<uint32_t>(std::max<uint32_t>(l.word_bits, 1), 32);
    if (get_n_variants() > 0)
        m_bit_count = m_layouts[0].data_bits();
    m_image.assign(size_t((m_bit_count + 7) / 8), 0);
}

unsigned PGMIO_PCF_INFO::get_n_variants() const
{
    return unsigned(std::min(m_file_infos.size(), m_layouts.size()));
}

PGMIO_PCF_FILE_INFO* PGMIO_PCF_INFO::get_file_info(unsigned variant)
{
    return variant < get_n_variants() ? &m_file_infos[variant] : nullptr;
}

const PGMIO_PCF_FILE_INFO* PGMIO_PCF_INFO::get_file_info(unsigned variant) const
{
    return variant < get_n_variants() ? &m_file_infos[variant] : nullptr;
}

SOCKET_LAYOUT* PGMIO_PCF_INFO::get_layout(unsigned variant)
{
    return variant < get_n_variants() ? &m_layouts[variant] : nullptr;
}

const SOCKET_LAYOUT* PGMIO_PCF_INFO::get_layout(unsigned variant) const
{
    return variant < get_n_variants() ? &m_layouts[variant] : nullptr;
}

namespace {

// Walks the data words of a layout in image order, at most `bits` bits
// (the image's size): f(word, bit offset, bits of the word).
template <typename Layout, typename F>
void for_each_image_word(Layout& layout, uint64_t bits, F f)
{
    uint64_t at = 0;
    for (auto& column : layout.columns) {
        if (!column.has_data())
            continue;
        for (uint32_t i = 0; i < column.size() && at + layout.word_bits <= bits; ++i) {
            f(column.expected[i], at, layout.word_bits);
            at += layout.word_bits;
        }
    }
}

} // namespace

bool PGMIO_PCF_INFO::svf_update_tree(unsigned variant)
{
    const SOCKET_LAYOUT* layout = get_layout(variant);
    if (!layout)
        return false;
    std::fill(m_image.begin(), m_image.end(), 0);
    for_each_image_word(*layout, m_bit_count, [this](uint32_t word, uint64_t at, uint32_t n) {
        for (uint32_t b = 0; b < n; ++b)
            if ((word >> b) & 1u)
                m_image[size_t((at + b) / 8)] |= uint8_t(1u << ((at + b) % 8));
    });
    return true;
}

bool PGMIO_PCF_INFO::load_bit_image(unsigned variant, const std::vector<uint8_t>& image)
{
    SOCKET_LAYOUT* layout = get_layout(variant);
    if (!layout || image.size() != m_image.size())
        return false;
    m_image = image;
    for_each_image_word(*layout, m_bit_count, [this](uint32_t& word, uint64_t at, uint32_t n) {
        word = 0;
        for (uint32_t b = 0; b < n; ++b)
            if ((m_image[size_t((at + b) / 8)] >> ((at + b) % 8)) & 1u)
                word |= 1u << b;
    });
    return true;
}

// --- The socket layouts of the device table's parts -------------------------------
//
// LORIX1 (one-time programmable, devdb.h's DEVDB_SOCKET_MEMORY): columns of
// 16-bit words, erased to all ones; first addresses words x column. The
// silicon id is 10 bytes of the id row, one alternative a revision, whose
// records differ in the programming pulse (word 69, microseconds). Word 71
// is the upload word the LORIX1 firmware checks; set-up 12 (programming)
// puts the programming supply at the row's supply.
namespace {

constexpr unsigned SIID_BYTES = 10;
constexpr unsigned SIID_NAME_BYTES = 8;
// Word indexes of the record beyond the set-ups.
constexpr unsigned REC_PULSE = 69;
constexpr unsigned REC_UPLOAD = 71;
constexpr unsigned PROGRAM_SETUP = 12;

} // namespace

// ZENTI (device table's DEVDB_ZENTI): column k is word line k, of 80 data
// words of W bits and the extra words of its G extra bits; lines 0
// (program done) and 1 (security) carry no data. The silicon id is the ten
// bytes of the id line (one area of 10 rows there), compared whole. The
// record's flag field carries the part's bits 18-20, word 114 its erase
// parameter; program done is words 0-1 of line 0 and security word 2 of
// line 1, all bits programmed to 0.
namespace {

constexpr unsigned ZENTI_COLUMN_WORDS = 80;
constexpr unsigned ZENTI_REC_ERASE_PARAM = 114;

std::unique_ptr<PGMIO_PCF_INFO> zenti_pcf_info(const DEVDB_PART& part, const DEVDB_ZENTI& z)
{
    const uint32_t siid_row = z.address_bits - 1;
    std::vector<uint32_t> extra_masks(z.extra_masks, z.extra_masks + std::min(z.extra_bits, 4u));
    // The extra words and the bits each carries, as the word-line register
    // groups them: a mask repeated names the next word.
    std::vector<uint32_t> extra_words;
    for (unsigned t = 0, k = 0; t < extra_masks.size(); ++t) {
        k = (t == 0 || extra_masks[t] != extra_masks[t - 1]) ? 0 : k + 1;
        if (k >= extra_words.size())
            extra_words.resize(k + 1, 0);
        extra_words[k] |= extra_masks[t];
    }
    const uint32_t word_mask = z.data_bits >= 32 ? ~0u : (1u << z.data_bits) - 1;
    const uint32_t words = ZENTI_COLUMN_WORDS + uint32_t(extra_words.size());
    std::vector<PGMIO_PCF_FILE_INFO> infos;
    std::vector<SOCKET_LAYOUT> layouts;
    for (unsigned v = 0; v < part.n_variants; ++v) {
        std::vector<uint16_t> ids;
        for (unsigned k = 0; k < 8; ++k)
            ids.push_back(uint8_t(z.silicon_id[k]));
        ids.push_back(uint16_t(z.msr[0]));
        ids.push_back(uint16_t(z.msr[1]));
        HW_VOLTAGE_RECORD record = pgmio_socket_voltage_record(part.variants[v]);
        record[0] = uint16_t(z.flags);
        record[1] = uint16_t(z.flags >> 16);
        record[ZENTI_REC_ERASE_PARAM] = uint16_t(z.erase_param);
        std::vector<uint32_t> geometry(10, 0);
        geometry[3] = z.data_bits;
        geometry[5] = z.extra_bits;
        geometry[9] = z.address_bits;
        PGMIO_PCF_FILE_INFO info(part.config_bits, false, 0, {});
        info.set_socket(1,
                        {SOCKET_AREA{uint16_t(siid_row), 0, 1, uint16_t(DEVDB_ZENTI_SIID_WORDS), 0xFF,
                                     SOCKET_AREA_SILICON_ID}},
                        std::move(ids), {std::move(record)}, std::move(geometry));
        info.set_gia_masks(extra_masks);
        infos.push_back(std::move(info));

        SOCKET_LAYOUT layout;
        layout.word_bits = z.data_bits;
        auto location = [](uint32_t row, uint32_t first, uint32_t count, uint32_t mask) {
            SOCKET_LOCATION l;
            l.row = row;
            l.first = first;
            l.resize(count);
            std::fill(l.mask.begin(), l.mask.end(), mask);
            return l;
        };
        layout.siid_locations.push_back(location(siid_row, 0, DEVDB_ZENTI_SIID_WORDS, 0xFF));
        layout.program_done_locations.push_back(location(0, 0, 2, 0));
        layout.security_locations.push_back(location(1, 2, 1, 0));
        layout.columns.resize(z.word_lines);
        for (unsigned c = 0; c < z.word_lines; ++c) {
            PGMIO_COLUMN& column = layout.columns[c];
            column.first_address = c * words;
            column.resize(words, c >= 2);
            for (uint32_t i = 0; i < words; ++i) {
                const uint32_t m = i < ZENTI_COLUMN_WORDS ? word_mask : extra_words[i - ZENTI_COLUMN_WORDS];
                column.verify_mask[i] = column.blank_mask[i] = m;
                if (column.has_data())
                    column.expected[i] = m;
            }
        }
        layouts.push_back(std::move(layout));
    }
    auto info = std::make_unique<PGMIO_PCF_INFO>(std::move(infos), std::move(layouts));
    info->svf_update_tree(0);
    return info;
}

} // namespace

// --- DRAVO and SEVRIN EEPROM CPLDs
// The description of a DRAVO or SEVRIN part (devdb.h, DEVDB_DRAVO, gives
// its cells): columns of 16 words of DEVDB_DRAVO_WORD_BITS bits, first
// addresses 16 x column, erased to all ones; the silicon id of ten bytes
// (the name, MSR bytes 8 and 9) in the silicon-id row with the part's bit
// spread, one alternative; its security bit (when it has one) as a
// security location of 16 words on its column, only that bit in the mask.
// Programming-record words beyond the variant's supplies (mV):
//   14, 15   verify margins, columns below 89 and from 89 on
//   19       the margin of a verify-only or blank-check-only run
//   24, 25   blank-check margins, columns below 89 and from 89 on
namespace {

// Columns of `words` words each, first addresses `words` x column, erased
// (every word `word_mask`) and checked in every bit.
void add_erased_columns(SOCKET_LAYOUT& layout, unsigned columns, unsigned words, uint32_t word_mask)
{
    layout.columns.resize(columns);
    for (unsigned c = 0; c < columns; ++c) {
        PGMIO_COLUMN& column = layout.columns[c];
        column.first_address = c * words;
        column.resize(words, true);
        std::fill(column.expected.begin(), column.expected.end(), word_mask);
        std::fill(column.verify_mask.begin(), column.verify_mask.end(), word_mask);
        std::fill(column.blank_mask.begin(), column.blank_mask.end(), word_mask);
    }
}

constexpr uint16_t DRAVO_VERIFY_LOW_MV = 5500, DRAVO_VERIFY_HIGH_MV = 6000, DRAVO_SINGLE_MV = 5750;
constexpr uint16_t DRAVO_BLANK_LOW_MV = 4200, DRAVO_BLANK_HIGH_MV = 4400;

std::unique_ptr<PGMIO_PCF_INFO> dravo_pcf_info(const DEVDB_PART& part, const DEVDB_DRAVO& d)
{
    std::vector<PGMIO_PCF_FILE_INFO> infos;
    std::vector<SOCKET_LAYOUT> layouts;
    const uint32_t word_mask = (1u << DEVDB_DRAVO_WORD_BITS) - 1;
    for (unsigned v = 0; v < part.n_variants; ++v) {
        std::vector<uint16_t> ids;
        for (unsigned k = 0; k < SIID_NAME_BYTES; ++k)
            ids.push_back(k < std::strlen(d.siid_text) ? uint8_t(d.siid_text[k]) : 0);
        ids.push_back(uint16_t(d.msr8));
        ids.push_back(uint16_t(d.msr9));
        HW_VOLTAGE_RECORD record = pgmio_socket_voltage_record(part.variants[v]);
        record[14] = DRAVO_VERIFY_LOW_MV;
        record[15] = DRAVO_VERIFY_HIGH_MV;
        record[19] = DRAVO_SINGLE_MV;
        record[24] = DRAVO_BLANK_LOW_MV;
        record[25] = DRAVO_BLANK_HIGH_MV;
        PGMIO_PCF_FILE_INFO info(uint64_t(d.columns) * DEVDB_DRAVO_COLUMN_WORDS * DEVDB_DRAVO_WORD_BITS, false, 0, {});
        info.set_socket(1, {SOCKET_AREA{0, uint16_t(d.siid_row), SIID_BYTES, 1, 0xFF, SOCKET_AREA_SILICON_ID}},
                        std::move(ids), {std::move(record)}, {0, 0, 0, d.spread});
        infos.push_back(std::move(info));

        SOCKET_LAYOUT layout;
        layout.word_bits = DEVDB_DRAVO_WORD_BITS;
        SOCKET_LOCATION id;
        id.row = d.siid_row;
        id.resize(SIID_BYTES);
        std::fill(id.mask.begin(), id.mask.end(), 0xFF);
        layout.siid_locations.push_back(std::move(id));
        if (d.sbi_bit) {
            SOCKET_LOCATION sbi;
            sbi.row = d.sbi_column;
            sbi.resize(DEVDB_DRAVO_COLUMN_WORDS);
            sbi.mask[d.sbi_word] = d.sbi_bit;
            layout.security_locations.push_back(std::move(sbi));
        }
        add_erased_columns(layout, d.columns, DEVDB_DRAVO_COLUMN_WORDS, word_mask);
        layouts.push_back(std::move(layout));
    }
    auto info = std::make_unique<PGMIO_PCF_INFO>(std::move(infos), std::move(layouts));
    info->svf_update_tree(0);
    return info;
}

} // namespace
// --- End of DRAVO and SEVRIN EEPROM CPLDs

std::unique_ptr<PGMIO_PCF_INFO> pgmio_create_pcf_info(const DEVDB_PART& part)
{
    if (const DEVDB_ZENTI* zenti = devdb_find_zenti(part.device))
        return part.n_variants && part.variants ? zenti_pcf_info(part, *zenti) : nullptr;
    if (const DEVDB_DRAVO* dravo = devdb_find_dravo(part.device))
        return part.n_variants && part.variants ? dravo_pcf_info(part, *dravo) : nullptr;
    const DEVDB_SOCKET_MEMORY* row = devdb_find_socket_memory(part.family);
    if (!row || part.n_variants == 0 || !part.variants)
        return nullptr;
    std::vector<PGMIO_PCF_FILE_INFO> infos;
    std::vector<SOCKET_LAYOUT> layouts;
    const uint32_t word_mask = row->word_bits >= 32 ? ~0u : (1u << row->word_bits) - 1;
    for (unsigned v = 0; v < part.n_variants; ++v) {
        std::vector<uint16_t> ids;
        std::vector<HW_VOLTAGE_RECORD> records;
        for (unsigned a = 0; a < row->n_revisions && a < 2; ++a) {
            for (unsigned k = 0; k < SIID_NAME_BYTES; ++k)
                ids.push_back(k < std::strlen(part.name) ? uint8_t(part.name[k]) : 0);
            ids.push_back(uint16_t(row->revisions[a].revision));
            ids.push_back(uint16_t(row->revisions[a].code));
            HW_VOLTAGE_RECORD record = pgmio_socket_voltage_record(part.variants[v]);
            record[REC_PULSE] = uint16_t(row->revisions[a].pulse_us);
            record[REC_UPLOAD] = uint16_t(row->upload_word);
            if (row->program_vpp_mv)
                record[SOCKET_SETUP_WORDS[PROGRAM_SETUP][2]] = uint16_t(row->program_vpp_mv);
            records.push_back(std::move(record));
        }
        PGMIO_PCF_FILE_INFO info(uint64_t(row->columns) * row->words * row->word_bits, false, 0, {});
        info.set_socket(1, {SOCKET_AREA{0, uint16_t(row->siid_row), SIID_BYTES, 1, 0xFF, SOCKET_AREA_SILICON_ID}},
                        std::move(ids), std::move(records), {0, 0, 0, row->spread});
        infos.push_back(std::move(info));

        SOCKET_LAYOUT layout;
        layout.word_bits = row->word_bits;
        SOCKET_LOCATION id;
        id.row = row->siid_row;
        id.resize(SIID_BYTES);
        std::fill(id.mask.begin(), id.mask.end(), 0xFF);
        layout.siid_locations.push_back(std::move(id));
        add_erased_columns(layout, row->columns, row->words, word_mask);
        layouts.push_back(std::move(layout));
    }
    auto info = std::make_unique<PGMIO_PCF_INFO>(std::move(infos), std::move(layouts));
    info->svf_update_tree(0);
    return info;
}
