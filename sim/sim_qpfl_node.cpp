#include "sim_qpfl_node.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim {

// A plain register of one instruction whose capture and update call back
// into the node.
class QpflLoaderNode::Reg : public ShiftRegister {
public:
    Reg(QpflLoaderNode& node, size_t length) : ShiftRegister(length), m_node(node), m_bits(length) {}
    void capture() override
    {
        const uint32_t code = m_node.m_instruction;
        if (code == 24) {
            // What came back during the previous frame, one bit up (bits
            // 0 and 265..267 stay 0): the 33 bytes shifted left by one, a
            // word at a time, the top bit of each word carried into the next.
            const uint8_t* in = m_node.m_last_miso;
            const size_t n = sizeof m_node.m_last_miso;
            uint8_t* out = m_bits.data();
            uint64_t carry = 0;
            size_t w = 0;
            for (; w + 8 <= n; w += 8) {
                uint64_t v;
                std::memcpy(&v, in + w, 8);
                const uint64_t shifted = v << 1 | carry;
                carry = v >> 63;
                std::memcpy(out + w, &shifted, 8);
            }
            for (; w < n; ++w) {
                out[w] = uint8_t(in[w] << 1 | carry);
                carry = in[w] >> 7;
            }
            out[n] = uint8_t(carry);
            load(m_bits);
        } else if (code == 25) {
            load_u64(m_node.m_compare_ok ? 1 : 0);
            ++m_node.m_compare_reads;
            m_node.m_compare = false;
        } else {
            m_node.run(code, *this);
        }
    }
    void update() override
    {
        const uint32_t code = m_node.m_instruction;
        if (code == 1)
            m_node.m_select = unsigned(value_u64() & 3);
        else if (code == 2)
            m_node.m_command = value_u64();
        else if (code == 250)
            m_node.pin_word(uint8_t(value_u64() & 0x1F));
        else if (code == 8 || code == 24) {
            // Frame byte m is bits 8m..8m+7, as the register holds them.
            uint8_t bytes[bytes_for(268) + 8] = {};
            copy_value(bytes);
            m_node.frame(bytes, code == 8);
        }
    }

private:
    QpflLoaderNode& m_node;
    BitVector m_bits; // the frame register's capture
};

QpflLoaderNode::QpflLoaderNode(uint8_t node_id)
    : m_node_id(node_id), m_select_reg(new Reg(*this, 2)), m_command_reg(new Reg(*this, 49)),
      m_run_reg(new Reg(*this, 49)), m_pin_reg(new Reg(*this, 5)), m_frame_reg(new Reg(*this, 268)),
      m_result_reg(new Reg(*this, 1))
{
}

QpflLoaderNode::~QpflLoaderNode() = default;

bool QpflLoaderNode::granted() const
{
    if (!m_requested || never_grant)
        return false;
    return !clock_us || clock_us() >= m_request_at + grant_delay_us;
}

uint32_t QpflLoaderNode::ir_capture()
{
    const unsigned count = reported_count >= 0 ? unsigned(reported_count) : unsigned(m_flashes.size());
    return (granted() ? 0x80u : 0u) | ((count & 31) << 1) | (recovery_allowed ? 0x40u : 0u);
}

void QpflLoaderNode::on_update_ir(uint32_t instruction)
{
    m_instruction = instruction;
    if (instruction == 16 && !m_requested) {
        m_requested = true;
        m_request_at = clock_us ? clock_us() : 0;
    } else if (instruction == 255) {
        m_requested = false;
        ++m_releases;
    } else if (instruction == 0) {
        ++m_end_actions;
    } else if (instruction == 9) {
        m_compare = true;
        m_compare_ok = true;
        ++m_compare_batches;
    }
}

DataRegister* QpflLoaderNode::data_register(uint32_t instruction)
{
    switch (instruction) {
    case 1: return m_select_reg.get();
    case 2: return m_command_reg.get();
    case 3:
    case 4:
    case 5:
    case 19:
    case 20:
    case 21: return m_run_reg.get();
    case 250: return m_pin_reg.get();
    case 8:
    case 24: return m_frame_reg.get();
    case 25: return m_result_reg.get();
    default: return &m_bypass;
    }
}

namespace {

// Every byte bit-reversed, by value: frame bytes and flash bytes differ by
// exactly this, and a look-up is cheaper than reversing each byte anew.
struct ReversedBytes {
    uint8_t of[256];
    ReversedBytes()
    {
        for (unsigned b = 0; b < 256; ++b)
            of[b] = reverse_byte(uint8_t(b));
    }
};
const ReversedBytes kReversed;

uint32_t reverse(uint64_t value, unsigned n)
{
    uint32_t out = 0;
    for (unsigned i = 0; i < n; ++i)
        if ((value >> i) & 1)
            out |= 1u << (n - 1 - i);
    return out;
}

} // namespace

void QpflLoaderNode::run(uint32_t code, Reg& reg)
{
    if (&reg != m_run_reg.get())
        return;
    unsigned n = 0;
    unsigned reads = 0;
    switch (code) {
    case 4: n = 16; break;
    case 5: n = 32; break;
    case 19: n = 8; break;
    case 20: n = 24; break;
    case 21: reads = 5; break;
    default: break;
    }
    const uint8_t opcode = uint8_t(reverse(m_command & 0xFF, 8));
    const uint32_t value = reverse(m_command >> 8, n);
    std::vector<uint8_t> mosi{opcode};
    for (unsigned k = n / 8; k > 0; --k)
        mosi.push_back(uint8_t(value >> (8 * (k - 1))));
    mosi.resize(mosi.size() + reads, 0);
    std::vector<uint8_t> answer(mosi.size(), 0xFF);
    if (granted()) {
        const unsigned selected = m_select == 1 ? 1 : 0;
        for (unsigned f = 0; f < m_flashes.size(); ++f) {
            std::vector<uint8_t> miso = m_flashes[f]->transaction(mosi);
            if (f == selected)
                answer = miso;
        }
    }
    // Received bits follow the opcode, first bit at bit 9, MSB first.
    uint64_t captured = 0;
    unsigned bit = 9;
    for (size_t i = 1; i < answer.size() && bit + 8 <= 49; ++i)
        for (int b = 7; b >= 0; --b, ++bit)
            captured |= uint64_t((answer[i] >> b) & 1) << bit;
    reg.load_u64(captured);
}

void QpflLoaderNode::frame(const uint8_t* bytes, bool first)
{
    std::fill(std::begin(m_last_miso), std::end(m_last_miso), uint8_t(0xFF));
    if (first) {
        end_stream();
        if (!granted() || m_flashes.empty())
            return;
        const unsigned selected = m_select == 1 && m_flashes.size() > 1 ? 1 : 0;
        const uint8_t opcode = reverse_byte(bytes[0]);
        m_stream_header = 1 + m_flashes[selected]->address_bytes(opcode);
        m_stream_read = opcode == 0x03 || opcode == 0x13;
        m_stream_left = m_stream_header + 256ull * m_flashes.size();
        m_stream_pos = 0;
        for (auto& f : m_flashes)
            f->stream_begin();
    }
    const size_t count = m_flashes.size();
    const unsigned selected = m_select == 1 && count > 1 ? 1 : 0;
    const size_t frame_bytes = m_stream_left < 33 ? size_t(m_stream_left) : 33;
    size_t m = 0;
    // Opcode and address go to every flash; the selected one answers.
    for (; m < frame_bytes && m_stream_pos < m_stream_header; ++m, ++m_stream_pos)
        for (size_t f = 0; f < count; ++f) {
            const uint8_t r = m_flashes[f]->stream_byte(reverse_byte(bytes[m]));
            if (f == selected)
                m_last_miso[m] = reverse_byte(r);
        }
    // Data byte j goes to flash j % count: each flash takes its bytes of
    // the frame as one run (the flashes do not depend on one another).
    // Bytes are turned to the flash's order as they are gathered, and back
    // as the answers are put in place.
    const size_t run = frame_bytes - m;
    if (run > 0) {
        const uint8_t* mosi = bytes + m;
        uint8_t* back = m_last_miso + m;
        uint8_t gathered[33], miso[33];
        const size_t data_pos = size_t((m_stream_pos - m_stream_header) % count);
        for (size_t f = 0; f < count; ++f) {
            const size_t from = (f + count - data_pos) % count;
            size_t n = 0;
            for (size_t k = from; k < run; k += count)
                gathered[n++] = kReversed.of[mosi[k]];
            // A flash that drove nothing leaves its bytes of the answer
            // all ones, as they are already.
            if (!m_flashes[f]->stream_bytes(gathered, miso, n))
                continue;
            n = 0;
            for (size_t k = from; k < run; k += count)
                back[k] = kReversed.of[miso[n++]];
        }
    }
    if (m_compare && m_stream_read && run > 0 && std::memcmp(m_last_miso + m, bytes + m, run) != 0)
        m_compare_ok = false;
    m_stream_pos += run;
    m_stream_left -= frame_bytes;
    if (m_stream_left == 0)
        end_stream();
}

void QpflLoaderNode::end_stream()
{
    if (m_stream_header == 0)
        return;
    for (auto& f : m_flashes)
        f->stream_end();
    m_stream_header = 0;
    m_stream_left = 0;
}

void QpflLoaderNode::pin_word(uint8_t word)
{
    if (!granted())
        return;
    for (auto& f : m_flashes)
        f->pin_word(word);
}

} // namespace sim
