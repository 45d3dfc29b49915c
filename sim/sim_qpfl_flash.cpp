#include "sim_qpfl_flash.h"

#include <algorithm>
#include <cstring>

namespace sim {

using std::size_t;

namespace {

// cells[j] &= in[j] for n bytes, a word at a time (programming only clears
// bits).
void and_into(uint8_t* cells, const uint8_t* in, size_t n)
{
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        uint64_t a, b;
        std::memcpy(&a, cells + j, 8);
        std::memcpy(&b, in + j, 8);
        a &= b;
        std::memcpy(cells + j, &a, 8);
    }
    for (; j < n; ++j)
        cells[j] &= in[j];
}

} // namespace

QpflNorFlash::QpflNorFlash(uint64_t size_bytes, uint32_t sector_bytes)
    : memory(size_bytes, 0xFF), sector_size(sector_bytes)
{
}

unsigned QpflNorFlash::address_bytes(uint8_t opcode) const
{
    return opcode == 0x12 || opcode == 0x13 || opcode == 0xDC ? 4 : four_byte ? 4 : 3;
}

bool QpflNorFlash::busy() const
{
    return never_ready || (clock_us && clock_us() < m_busy_until);
}

void QpflNorFlash::stream_begin()
{
    m_stream.clear();
}

uint8_t QpflNorFlash::stream_byte(uint8_t mosi)
{
    m_stream.push_back(mosi);
    const size_t n = m_stream.size();
    // The opcode sets how long the header is; once the address is in, a
    // read goes on from it, one byte per byte clocked (wrapping at the end
    // of the array).
    // A flash that is busy (or not listening in single I/O) when the opcode
    // comes hears nothing of the transaction.
    if (n == 1) {
        m_stream_header = 1 + address_bytes(mosi);
        m_stream_deaf = stuck_mode || powered_down || busy();
    }
    if (n == m_stream_header) {
        uint64_t address = 0;
        for (size_t i = 1; i < n; ++i)
            address = address << 8 | m_stream[i];
        m_stream_at = memory.empty() ? 0 : address % memory.size();
        return 0xFF;
    }
    const uint8_t op = m_stream[0];
    if (n < m_stream_header || memory.empty() || (op != 0x03 && op != 0x13))
        return 0xFF;
    const uint8_t out = memory[m_stream_at];
    if (++m_stream_at == memory.size())
        m_stream_at = 0;
    return m_stream_deaf ? 0xFF : out;
}

bool QpflNorFlash::stream_bytes(const uint8_t* mosi, uint8_t* miso, size_t n)
{
    // Opcode and address bytes answer all ones.
    size_t i = 0;
    while (i < n && (m_stream.empty() || m_stream.size() < m_stream_header)) {
        miso[i] = stream_byte(mosi[i]);
        ++i;
    }
    if (i == n)
        return false;
    m_stream.insert(m_stream.end(), mosi + i, mosi + n);
    const uint8_t op = m_stream[0];
    if (memory.empty() || (op != 0x03 && op != 0x13) || m_stream_deaf) {
        std::fill(miso + i, miso + n, uint8_t(0xFF));
        // A read still moves on through the array.
        if (!memory.empty())
            m_stream_at = (m_stream_at + (n - i)) % memory.size();
        return false;
    }
    while (i < n) {
        const size_t take = std::min(n - i, size_t(memory.size() - m_stream_at));
        std::memcpy(miso + i, memory.data() + m_stream_at, take);
        i += take;
        m_stream_at += take;
        if (m_stream_at == memory.size())
            m_stream_at = 0;
    }
    return true;
}

void QpflNorFlash::stream_end()
{
    if (!m_stream.empty() && !m_stream_deaf)
        finish(m_stream);
    m_stream.clear();
}

void QpflNorFlash::finish(const std::vector<uint8_t>& mosi)
{
    const uint8_t op = mosi[0];
    const bool program = op == 0x02 || op == 0x12;
    const bool sector = op == 0xD8 || op == 0x20 || op == 0xDC;
    const bool bulk = op == 0xC7 || op == 0x60;
    if (!program && !sector && !bulk)
        return;
    const bool allowed = m_wel && !(status & 0x3C) && !stuck_mode && !powered_down && !busy();
    m_wel = false;
    if (!allowed)
        return;
    opcodes.push_back(op);
    const unsigned a = address_bytes(op);
    uint64_t address = 0;
    for (unsigned i = 0; i < a && 1 + i < mosi.size(); ++i)
        address = address << 8 | mosi[1 + i];
    if (!memory.empty())
        address %= memory.size();
    const uint64_t now = clock_us ? clock_us() : 0;
    if (program) {
        ++page_programs;
        // The data wraps within the page; programming only clears bits.
        const uint64_t page = address & ~uint64_t(255);
        const uint8_t* data = mosi.data() + 1 + a;
        const size_t bytes = mosi.size() > 1 + a ? mosi.size() - 1 - a : 0;
        uint64_t offset = address & 255;
        for (size_t k = 0; k < bytes;) {
            const size_t take = std::min(bytes - k, size_t(256 - offset));
            const uint64_t at = page + offset;
            const size_t inside = at < memory.size() ? std::min(take, size_t(memory.size() - at)) : 0;
            and_into(memory.data() + at, data + k, inside);
            k += take;
            offset = (offset + take) & 255;
        }
        m_busy_until = now + program_us;
    } else if (sector) {
        ++sector_erases;
        const uint64_t start = address - address % sector_size;
        if (start < memory.size())
            std::fill_n(memory.begin() + long(start), size_t(std::min<uint64_t>(sector_size, memory.size() - start)),
                        uint8_t(0xFF));
        m_busy_until = now + sector_erase_us;
    } else {
        ++bulk_erases;
        std::fill(memory.begin(), memory.end(), 0xFF);
        m_busy_until = now + bulk_erase_us;
    }
}

std::vector<uint8_t> QpflNorFlash::transaction(const std::vector<uint8_t>& mosi)
{
    std::vector<uint8_t> miso(mosi.size(), 0xFF);
    if (mosi.empty() || stuck_mode)
        return miso;
    const uint8_t op = mosi[0];
    if (powered_down) {
        if (op == 0xAB)
            powered_down = false;
        return miso;
    }
    if (busy() && op != 0x05 && op != 0x70)
        return miso;
    if (op == 0x02 || op == 0x12 || op == 0xD8 || op == 0x20 || op == 0xDC || op == 0xC7 || op == 0x60) {
        finish(mosi);
        return miso;
    }
    opcodes.push_back(op);
    auto answer = [&](const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size() && i + 1 < miso.size(); ++i)
            miso[i + 1] = bytes[i];
    };
    auto arg = [&](size_t i) { return i < mosi.size() ? mosi[i] : uint8_t(0); };
    const bool wel = m_wel;
    switch (op) {
    case 0x9F:
        ++id_reads;
        answer({id[0], id[1], id[2], id[3], id[4]});
        break;
    case 0x06: m_wel = true; break;
    case 0x05: answer({uint8_t((status & 0xFC) | (m_wel ? 2 : 0) | (busy() ? 1 : 0))}); break;
    case 0x35: answer({status2}); break;
    case 0x3F: answer({quad_3f}); break;
    case 0x70: answer({uint8_t(busy() ? 0x00 : 0x80)}); break;
    case 0xB7: four_byte = true; break;
    case 0xB9: powered_down = true; break;
    case 0xB5: answer({uint8_t(nvcr >> 8), uint8_t(nvcr)}); break;
    case 0x85: answer({vcr}); break;
    case 0x65: answer({evcr}); break;
    case 0x01:
        if (wel && !stays_protected && mosi.size() >= 2) {
            ++status_writes;
            status = arg(1) & 0xFC;
            if (mosi.size() >= 3)
                status2 = arg(2);
        }
        break;
    case 0x3E:
        if (wel && mosi.size() >= 2)
            quad_3f = arg(1);
        break;
    case 0xB1:
        if (wel && mosi.size() >= 3)
            nvcr = uint16_t(arg(1) << 8 | arg(2));
        break;
    case 0x81:
        if (wel)
            vcr = arg(1);
        break;
    case 0x61:
        if (wel)
            evcr = arg(1);
        break;
    default: break;
    }
    if (op != 0x06 && op != 0x05 && op != 0x70 && op != 0x9F && op != 0x35 && op != 0x3F && op != 0xB5 &&
        op != 0x85 && op != 0x65)
        m_wel = false;
    return miso;
}

void QpflNorFlash::pin_word(uint8_t word)
{
    if (word == 0x1F) {
        if (!m_pin_bytes.empty()) {
            const uint8_t op = m_pin_bytes[0];
            if (op == 0x06)
                m_pin_wel = true;
            else if (op == 0x61 && m_pin_wel && m_pin_bytes.size() >= 2) {
                evcr = m_pin_bytes[1];
                if ((evcr & 0xC0) == 0xC0)
                    stuck_mode = 0;
                m_pin_wel = false;
            } else if (op == 0xB1 && m_pin_wel && m_pin_bytes.size() >= 3) {
                nvcr = uint16_t(m_pin_bytes[1] << 8 | m_pin_bytes[2]);
                m_pin_wel = false;
            } else if (op == 0x81 && m_pin_wel && m_pin_bytes.size() >= 2) {
                vcr = m_pin_bytes[1];
                m_pin_wel = false;
            }
        }
        m_pin_bytes.clear();
        m_pin_bits = 0;
        m_pin_current = 0;
        return;
    }
    if (stuck_mode != 2 && stuck_mode != 4)
        return;
    const unsigned width = stuck_mode;
    for (unsigned b = 0; b < width; ++b) {
        const unsigned bit = width == 4 ? (word >> b) & 1 : (word >> (2 + b)) & 1;
        m_pin_current = uint8_t((m_pin_current << 1) | bit);
        if (++m_pin_bits == 8)
            pin_byte_done();
    }
}

void QpflNorFlash::pin_byte_done()
{
    m_pin_bytes.push_back(m_pin_current);
    m_pin_current = 0;
    m_pin_bits = 0;
}

} // namespace sim
