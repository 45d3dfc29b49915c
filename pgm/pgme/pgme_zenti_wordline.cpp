// The word-line scans of the ZENTI algorithm: the register layout, select,
// read and program encoding, the silicon-id / MSR bytes, delay.
#include "pgme_zenti_algorithm.h"

#include "devdb.h"
#include "pgme_cpld_algorithm.h"

#include <algorithm>

namespace {

constexpr PGM_INSTR_NAME INSTR_SELECT = DEVDB_INSTR_ADDRESS;
constexpr unsigned IDLE_1 = 1;
// Every select is followed by this wait, µs.
constexpr uint32_t SELECT_WAIT_US = 1000;

bool row_order_755(uint32_t device)
{
    return device == 755 || device == 762 || device == 767;
}

bool row_order_756(uint32_t device)
{
    return device == 756 || device == 763 || device == 768;
}

} // namespace

// Maps a column-word bit to its 80-bit row. For i = 0..7 the first group gives 4, 5, 6, 7, 0, 1,
// 2, 3, and the second gives 0, 8, 9, 1, 2, 10, 11, 3. The first therefore needs a half of exactly
// 8 once W is above 1, which fault() enforces.
uint32_t PGME_ZENTI_GEOMETRY::lo(uint32_t i) const
{
    if (row_order_755(device))
        return (i & 7) ^ 4;
    if (row_order_756(device))
        return ((i & 3) == 1 || (i & 3) == 2 ? 8u : 0u) | (i >> 1);
    return i;
}

// The first group uses the same row order in both halves. Elsewhere the upper half mirrors the
// lower, so with half = 8 and lo(0) = 0, bit 8 lies in row 7.
uint32_t PGME_ZENTI_GEOMETRY::hi(uint32_t i) const
{
    if (row_order_755(device))
        return (i & 7) ^ 4;
    // Callers check fault() first, so lo(i) < half here.
    return half() - 1 - lo(i);
}

PGME_ZENTI_GEOMETRY PGME_ZENTI_GEOMETRY::make(uint32_t w, uint32_t g, uint32_t n, uint32_t device,
                                              std::vector<uint32_t> masks)
{
    PGME_ZENTI_GEOMETRY geometry;
    geometry.w = w;
    geometry.g = g;
    geometry.n = n;
    geometry.device = device;
    // The cap keeps an oversized G from allocating a huge table. G itself is stored unchanged, so
    // fault() still rejects it before any loop up to g indexes the tables. Missing masks become 0.
    masks.resize(std::min<uint32_t>(g, MAX_REGISTER_BITS), 0);
    uint32_t k = 0;
    for (size_t t = 0; t < masks.size(); ++t) {
        // Numbers the words inside each run of equal masks: masks 1, 1, 2, 2 give k = 0, 1, 0, 1,
        // so bits 0 and 2 share column word 80 under different masks.
        k = (t == 0 || masks[t] != masks[t - 1]) ? 0 : k + 1;
        geometry.extra_word.push_back(k);
    }
    geometry.masks = std::move(masks);
    return geometry;
}

const char* PGME_ZENTI_GEOMETRY::fault() const
{
    if (n < 1 || n > MAX_ADDRESS_BITS)
        return "word-line address register of 1 to 320 bits";
    if (w < 1 || w > 32)
        return "column words of 1 to 32 bits";
    // Widened to 64 bits so that a huge G cannot wrap around and pass the limit.
    if (uint64_t(COLUMN_WORDS) * w + g > MAX_REGISTER_BITS)
        return "word-line register of at most 4096 bits";
    for (uint32_t k : extra_word)
        if (COLUMN_WORDS + k >= IMAGE_WORDS)
            return "extra word-line bits within the 256-word image";
    std::vector<bool> lo_seen(half(), false), hi_seen(half(), false);
    for (uint32_t i = 0; i < half(); ++i) {
        const uint32_t l = lo(i);
        // Worked out here instead of through hi(), whose subtraction would wrap for a row outside
        // the half. Such a row becomes half(), which the next test rejects.
        const uint32_t h = row_order_755(device) ? l : (l < half() ? half() - 1 - l : half());
        if (l >= half() || h >= half() || lo_seen[l] || hi_seen[h])
            return "a row order of the device's column-word width";
        lo_seen[l] = hi_seen[h] = true;
    }
    return nullptr;
}

// With W = 16, G = 0 and the plain row order, half is 8 and base 640: bit 0 of word 0 comes from
// register bit 719, and bit 8 of word 0 from bit 639. The geometry must have passed fault(), since
// neither the register nor the table positions are checked here.
void pgme_zenti_decode_wl(const PGME_ZENTI_GEOMETRY& geometry, const PGM_BIT_ARRAY& bits, uint32_t* words)
{
    const uint32_t half = geometry.half(), base = geometry.base();
    for (uint32_t i = 0; i < half; ++i) {
        const uint32_t high_row = PGME_ZENTI_GEOMETRY::COLUMN_WORDS * geometry.hi(i);
        const uint32_t low_row = base + PGME_ZENTI_GEOMETRY::COLUMN_WORDS * geometry.lo(i);
        for (uint32_t j = 0; j < PGME_ZENTI_GEOMETRY::COLUMN_WORDS; ++j) {
            const uint32_t high = 1u << (half + i), low = 1u << i;
            words[j] = bits.get_bit(high_row + 79 - j) ? words[j] | high : words[j] & ~high;
            words[j] = bits.get_bit(low_row + 79 - j) ? words[j] | low : words[j] & ~low;
        }
    }
    for (uint32_t t = 0; t < geometry.g; ++t) {
        uint32_t& word = words[PGME_ZENTI_GEOMETRY::COLUMN_WORDS + geometry.extra_word[t]];
        // Only the masked bits change, because extra bits with other masks can share this word.
        // One register bit sets or clears its whole mask.
        word = bits.get_bit(base - 1 - t) ? word | geometry.masks[t] : word & ~geometry.masks[t];
    }
}

void pgme_zenti_encode_wl(const PGME_ZENTI_GEOMETRY& geometry, const uint32_t* words, PGM_BIT_ARRAY& bits)
{
    bits = PGM_BIT_ARRAY(geometry.bits());
    const uint32_t half = geometry.half(), base = geometry.base();
    for (uint32_t i = 0; i < half; ++i) {
        const uint32_t high_row = PGME_ZENTI_GEOMETRY::COLUMN_WORDS * geometry.hi(i);
        const uint32_t low_row = base + PGME_ZENTI_GEOMETRY::COLUMN_WORDS * geometry.lo(i);
        for (uint32_t j = 0; j < PGME_ZENTI_GEOMETRY::COLUMN_WORDS; ++j) {
            bits.set_bit(high_row + 79 - j, (words[j] >> (half + i)) & 1);
            bits.set_bit(low_row + 79 - j, (words[j] >> i) & 1);
        }
    }
    // An extra bit is sent as 1 when at least one bit of its mask is set in the word; a zero mask
    // sends 0.
    for (uint32_t t = 0; t < geometry.g; ++t)
        bits.set_bit(base - 1 - t,
                     (words[PGME_ZENTI_GEOMETRY::COLUMN_WORDS + geometry.extra_word[t]] & geometry.masks[t]) != 0);
}

// Gathers a byte from one bit position p of eight words spaced five apart, bit 0 from the highest
// word. For W = 16 outside the first row-order group, index 5 gives column 40 and p = 2, so bit 0
// comes from word 75 and bit 7 from word 40. W must not be 0, as it divides the index.
uint32_t pgme_zenti_msr_byte(const PGME_ZENTI_GEOMETRY& geometry, const uint32_t* words, uint32_t index)
{
    const uint64_t column = index / (2 * geometry.w) + (index & 1 ? 40 : 0);
    // In the first row-order group, indexes 0, 2, 4 and 6 read bit positions 4, 0, 1 and 5. An odd
    // index uses the position of the even index before it, 40 words further on.
    const uint32_t p = row_order_755(geometry.device) ? (index >> 2) | (((index >> 1) & 1) == ((index >> 2) & 1) ? 4 : 0)
                                                      : (index >> 1) % geometry.w;
    uint32_t value = 0;
    for (uint32_t k = 0; k < 8; ++k) {
        const uint64_t w = column + 35 - 5 * k;
        // Positions beyond the image or past bit 31 contribute zeros to the byte.
        if (w < PGME_ZENTI_GEOMETRY::IMAGE_WORDS && p < 32 && ((words[w] >> p) & 1))
            value |= 1u << k;
    }
    return value;
}

// W, G and N come from the element's own file info, but the masks from variant 0. `out` is already
// overwritten when the geometry turns out faulty, so use it only after a true result.
bool PGME_ZENTI_ALGORITHM::geometry(const PGM_CHAIN_ELEMENT* element, PGME_ZENTI_GEOMETRY& out) const
{
    const PGMIO_PCF_FILE_INFO* info = element ? element->get_pcf_file_info() : nullptr;
    const PGMIO_PCF_INFO* pcf = element ? element->get_pcf_info() : nullptr;
    const PGMIO_PCF_FILE_INFO* first = pcf ? pcf->get_file_info(0) : nullptr;
    if (!info || !first || !element->get_device()) {
        MSG_INTERNAL_ERROR::report("ZENTI device description", "PGME", __FILE__, __LINE__);
        return false;
    }
    const uint32_t g = info->get_geometry(5);
    std::vector<uint32_t> masks;
    for (uint32_t t = 0; t < g && t < PGME_ZENTI_GEOMETRY::MAX_REGISTER_BITS; ++t)
        masks.push_back(first->get_gia_mask(t));
    out = PGME_ZENTI_GEOMETRY::make(info->get_geometry(3), g, info->get_geometry(9),
                                    element->get_device()->get_device_code(), std::move(masks));
    if (const char* why = out.fault()) {
        MSG_INTERNAL_ERROR::report(why, "PGME", __FILE__, __LINE__);
        return false;
    }
    return true;
}

size_t PGME_ZENTI_ALGORITHM::slot(const PGM_CHAIN_ELEMENT* element) const
{
    const size_t tap = element ? element->get_tap_position() : m_device_chain->size();
    // A null element or a position past the end yields the chain size, which callers test before
    // indexing a per-device array.
    return std::min(tap, m_device_chain->size());
}

bool PGME_ZENTI_ALGORITHM::active(const PGM_CHAIN_ELEMENT* element) const
{
    const size_t s = slot(element);
    return s < m_device_chain->size() && m_op_mask[s].active();
}

// Without an open device this returns false, which also makes a line select that sends its scan
// fail.
bool PGME_ZENTI_ALGORITHM::delay(uint32_t us)
{
    TAPX_OPEN* first = m_n_open ? m_open_ids[0] : nullptr;
    return first && !pgme_posted_error(tapx_delay(first, us));
}

void PGME_ZENTI_ALGORITHM::set_voltages(int, uint32_t program_ms, uint32_t, uint32_t)
{
    m_program_pulse = program_ms;
}

// Overwrites m_write, the same arrays pgme_zenti_program_wl fills, so select the line before
// encoding its data. m_last_wl is read but not updated here.
bool PGME_ZENTI_ALGORITHM::pgme_zenti_isp_select_wl(uint32_t wl)
{
    // The device steps on to the next line by itself after a read or pulse.
    m_select_sent = false;
    if (m_last_wl >= 2 && int64_t(wl) == int64_t(m_last_wl) + 1 && m_auto_advance)
        return true;
    // Every active device's address must fit before anything is sent.
    std::vector<PGME_ZENTI_GEOMETRY> geometries(m_device_chain->size());
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        if (!active(element))
            continue;
        PGME_ZENTI_GEOMETRY& g = geometries[slot(element)];
        if (!geometry(element, g))
            return false;
        if (wl >= g.n) {
            MSG_INTERNAL_ERROR::report("word line within the address register", "PGME", __FILE__, __LINE__);
            return false;
        }
    }
    bool ok = load_instruction(INSTR_SELECT, IDLE_1, nullptr);
    m_select_sent = true;
    if (ok) {
        std::vector<const PGM_BIT_ARRAY*> scan(m_device_chain->size(), nullptr);
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const size_t s = slot(element);
            if (s >= m_device_chain->size())
                continue;
            scan[s] = &m_write[s];
            if (!active(element)) {
                // An inactive device takes one bit in the scan, the length of a JTAG bypass
                // register.
                m_write[s] = PGM_BIT_ARRAY(1);
                continue;
            }
            m_write[s] = PGM_BIT_ARRAY(geometries[s].n);
            m_write[s].set_bit(geometries[s].n - 1 - wl, true);
        }
        std::vector<TAPX_OPEN*> handles(m_device_chain->size() + 1, nullptr);
        pgme_cpld_active_opens(*this, handles.data());
        ok = m_jtag_chain->load_dr(scan, 0, handles.data(), IDLE_1);
    }
    // delay() comes first so that the wait is queued even when the scan failed.
    return delay(SELECT_WAIT_US) && ok;
}

// Runs no scan itself: it decodes what the last read left in m_read. `words` must hold the full
// 256-word image.
bool PGME_ZENTI_ALGORITHM::pgme_zenti_isp_read_wl(uint32_t* words, PGM_CHAIN_ELEMENT* element)
{
    PGME_ZENTI_GEOMETRY g;
    const size_t s = slot(element);
    if (!words || s >= m_read.size() || !geometry(element, g))
        return false;
    // An inactive device's one-bit array stops here, before decoding could index past its end.
    if (m_read[s].n_bits() < g.bits()) {
        MSG_INTERNAL_ERROR::report("word-line read array", "PGME", __FILE__, __LINE__);
        return false;
    }
    pgme_zenti_decode_wl(g, m_read[s], words);
    return true;
}

// Only fills the device's write array; shifting and pulsing are left to the caller. The count is
// ignored, so `words` must reach through the last extra word, whatever count is passed.
bool PGME_ZENTI_ALGORITHM::pgme_zenti_program_wl(const uint32_t* words, uint32_t, PGM_CHAIN_ELEMENT* element)
{
    PGME_ZENTI_GEOMETRY g;
    const size_t s = slot(element);
    if (!words || s >= m_write.size() || !geometry(element, g))
        return false;
    pgme_zenti_encode_wl(g, words, m_write[s]);
    return true;
}

// Decodes the whole line again on each call. A failure returns 0, which the caller cannot tell
// from a byte that reads 0.
uint32_t PGME_ZENTI_ALGORITHM::pgme_zenti_isp_read_msrwl(uint32_t index, PGM_CHAIN_ELEMENT* element)
{
    std::vector<uint32_t> words(PGME_ZENTI_GEOMETRY::IMAGE_WORDS, 0);
    PGME_ZENTI_GEOMETRY g;
    if (!geometry(element, g) || !pgme_zenti_isp_read_wl(words.data(), element))
        return 0;
    return pgme_zenti_msr_byte(g, words.data(), index);
}
