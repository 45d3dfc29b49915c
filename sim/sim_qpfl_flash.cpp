#include "sim_qpfl_flash.h"

namespace sim {

using std::size_t;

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
    case 0x05: answer({uint8_t((status & 0xFC) | (m_wel ? 2 : 0))}); break;
    case 0x35: answer({status2}); break;
    case 0x3F: answer({quad_3f}); break;
    case 0x70: answer({0x80}); break;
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
