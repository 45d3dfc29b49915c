#include "sim_npfl_node.h"

#include "sim_cable.h"
#include "sim_tap.h"

#include <algorithm>

namespace sim {

// A register of one node instruction: it captures what the node gives it
// and hands the bits shifted in since the capture to the node at the update,
// so a scan of fewer bits than its length is one cycle all the same. The
// scan's bits for the other TAPs of the chain pass through it as well: its
// own are the last ones it saw, after as many as those TAPs' registers
// hold (of a scan of more than 64 own bits, the last 64 count).
class NpflLoaderNode::Reg : public DataRegister {
public:
    Reg(NpflLoaderNode& node, unsigned code, size_t length) : m_node(node), m_code(code), m_length(length) {}
    size_t length() const override { return m_length; }
    void capture() override
    {
        m_seen = 0;
        m_count = 0;
        m_out = 0;
        NandFlash& nand = *m_node.m_nand;
        const bool live = m_node.granted();
        if (m_code == 1)
            m_out = m_node.info_word();
        else if (m_code == 3)
            m_out = live ? nand.read() : 0xFFFF;
        else if (m_code == 6)
            m_out = live ? m_node.header_byte() : 0xFF;
    }
    void shift(const uint8_t* tdi, uint8_t* tdo, size_t bits) override
    {
        for (size_t i = 0; i < bits; ++i) {
            if (tdo) {
                const bool b = m_out & 1;
                tdo[i / 8] = uint8_t((tdo[i / 8] & ~(1u << (i % 8))) | (b ? 1u : 0u) << (i % 8));
            }
            m_out >>= 1;
            const bool in = tdi && ((tdi[i / 8] >> (i % 8)) & 1);
            m_seen = m_seen >> 1 | uint64_t(in) << 63;
            ++m_count;
        }
    }
    void update() override
    {
        const size_t beside = m_node.m_tap ? m_node.m_tap->dr_bits_beside() : 0;
        if (!m_node.granted() || m_count <= beside)
            return;
        const size_t own = std::min<size_t>(m_count - beside, 64);
        NandFlash& nand = *m_node.m_nand;
        const uint16_t v = uint16_t(m_seen >> (64 - own));
        if (m_code == 2)
            nand.write(v);
        else if (m_code == 4)
            nand.command(v);
        else if (m_code == 5)
            nand.address(v);
        m_node.lose_packet_of_failed_read();
    }

private:
    NpflLoaderNode& m_node;
    unsigned m_code;
    size_t m_length;
    uint64_t m_out = 0;
    // The last 64 bits shifted in, the latest at bit 63.
    uint64_t m_seen = 0;
    size_t m_count = 0;
};

NpflLoaderNode::NpflLoaderNode(std::shared_ptr<NandFlash> nand, uint8_t node_id, uint8_t version)
    : m_nand(std::move(nand)), m_node_id(node_id), m_version(version)
{
    const unsigned w = m_nand->params().bus_width;
    m_info.reset(new Reg(*this, 1, 17));
    m_data.reset(new Reg(*this, 2, 8));
    m_read.reset(new Reg(*this, 3, w));
    m_command.reset(new Reg(*this, 4, w));
    m_address.reset(new Reg(*this, 5, w));
    m_header_reg.reset(new Reg(*this, 6, 8));
}

NpflLoaderNode::~NpflLoaderNode() = default;

void NpflLoaderNode::lose_packet_of_failed_read()
{
    if (m_nand->take_failed_read() && m_tap)
        m_tap->cable().lose_packet();
}

bool NpflLoaderNode::granted() const
{
    if (!m_requested || never_grant)
        return false;
    return !clock_us || clock_us() >= m_request_at + grant_delay_us;
}

uint32_t NpflLoaderNode::info_word()
{
    if (!m_requested) {
        m_requested = true;
        m_request_at = clock_us ? clock_us() : 0;
    }
    const NandParams& p = m_nand->params();
    return (rba_units & 0x3FFF) | (p.small_page ? 0 : 1u << 14) | (p.bus_width == 16 ? 1u << 15 : 0) |
           (granted() ? 1u << 16 : 0);
}

void NpflLoaderNode::on_update_ir(uint32_t instruction)
{
    m_instruction = instruction & 0xF;
    m_idle = 0;
    m_header_pos = 0;
    if (m_instruction == 0) {
        ++m_leaves;
        m_requested = false;
    }
}

uint8_t NpflLoaderNode::header_byte()
{
    const bool early = m_idle < kHeaderIdleClocks;
    m_idle = 0;
    if (m_header_pos == 0) {
        ++m_header_reads;
        NandFlash& nand = *m_nand;
        const unsigned words = nand.params().page_words;
        const uint16_t ones = nand.params().bus_width == 16 ? 0xFFFF : 0xFF;
        std::vector<uint16_t> page(words);
        for (unsigned i = 0; i < words; ++i)
            page[i] = nand.read();
        m_header = 0;
        for (unsigned k = 0; k < 16; ++k) {
            bool all0 = words >= 512, all1 = words >= 512;
            for (unsigned u = 0; u + 512 <= words; u += 512)
                for (unsigned i = 0; i < 32; ++i) {
                    const uint16_t w = page[u + 32 * k + i];
                    all0 = all0 && w == 0;
                    all1 = all1 && w == ones;
                }
            if (all0 || all1)
                m_header |= (1u << (7 - k % 4) | (all1 ? 1u << (3 - k % 4) : 0)) << (8 * (k / 4));
        }
    }
    const uint8_t b = uint8_t(m_header >> (8 * (m_header_pos % 4)));
    ++m_header_pos;
    return early ? 0xFF : b;
}

DataRegister* NpflLoaderNode::data_register(uint32_t instruction)
{
    switch (instruction & 0xF) {
    case 1: return m_info.get();
    case 2: return m_data.get();
    case 3: return m_read.get();
    case 4: return m_command.get();
    case 5: return m_address.get();
    case 6: return m_header_reg.get();
    default: return &m_bypass;
    }
}

} // namespace sim
