#include "sim_sfl_node.h"

#include "sim_cable.h"
#include "sim_tap.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kRequest = 0xFFF;
constexpr uint32_t kRelease = 0xF00;
constexpr uint32_t kChipSelect = 0xA00;
constexpr uint32_t kAddressMode = 0x111;
constexpr uint32_t kPinControl = 0xAAA;
constexpr uint32_t kLegacyIdle = 0x001;
constexpr uint32_t kLegacyStart = 0x002;
constexpr uint32_t kLegacyEnd = 0x004;
constexpr uint32_t kLegacyData = 0x008;
constexpr unsigned kCounterBits = 27;
// Speed-mode read streams (versions 2 and 3).
constexpr uint32_t kSpeedReadStart = 0x009;
constexpr uint32_t kSpeedRead = 0x081;
constexpr uint32_t kCrcResult = 0x089;
constexpr unsigned kCrcBatch = 512;
constexpr uint8_t kReadOpcode = 0x03;
// Speed-mode writes.
constexpr uint32_t kSpeedPages = 0x041;
constexpr uint32_t kWordLoad = 0x00B;
constexpr uint32_t kWordPush = 0x01B;
constexpr size_t kSegmentV2 = 2100;
constexpr size_t kSegmentV3 = 2108;
constexpr size_t kWordBits = 24;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kWordProgram = 0xAD;

// CRC-16 of the bytes as the flash sends them: polynomial 0x1021, initial
// 0, most significant bit first; four bytes a step, step[k] being a byte's
// table step followed by k zero bytes.
struct Crc16Table {
    uint16_t step[4][256];
    Crc16Table()
    {
        for (unsigned b = 0; b < 256; ++b) {
            unsigned crc = b << 8;
            for (unsigned i = 0; i < 8; ++i)
                crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
            step[0][b] = uint16_t(crc);
        }
        for (unsigned k = 1; k < 4; ++k)
            for (unsigned b = 0; b < 256; ++b)
                step[k][b] = uint16_t((step[k - 1][b] << 8) ^ step[0][step[k - 1][b] >> 8]);
    }
};

uint16_t crc16_msb_first(const uint8_t* bytes, size_t count)
{
    static const Crc16Table table;
    const auto& t = table.step;
    uint16_t crc = 0;
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        crc = uint16_t(t[3][(crc >> 8) ^ bytes[i]] ^ t[2][(crc & 0xFF) ^ bytes[i + 1]] ^ t[1][bytes[i + 2]] ^
                       t[0][bytes[i + 3]]);
    for (; i < count; ++i)
        crc = uint16_t((crc << 8) ^ t[0][(crc >> 8) ^ bytes[i]]);
    return crc;
}
constexpr uint8_t kResetPattern = 0xA5;

// Load instruction of a push, 0 for an instruction that is no push.
uint32_t load_of(uint32_t push)
{
    static const uint32_t pairs[][2] = {{0x010, 0x001}, {0x020, 0x002}, {0x040, 0x004}, {0x080, 0x008},
                                        {0x01A, 0x00A}, {0x01B, 0x00B}, {0x200, 0x100}, {0x800, 0x400}};
    for (auto& p : pairs)
        if (p[0] == push)
            return p[1];
    return 0;
}

bool is_load(uint32_t instruction)
{
    for (uint32_t push : {0x010u, 0x020u, 0x040u, 0x080u, 0x01Au, 0x01Bu, 0x200u, 0x800u})
        if (load_of(push) == instruction)
            return true;
    return false;
}

// Commands whose answer the host reads; they run at the push's capture.
bool is_read(uint8_t opcode)
{
    for (uint8_t op : {0x05, 0x70, 0x9F, 0xAB, 0x03, 0x0B, 0x35, 0xB5, 0x85, 0x65, 0x16})
        if (op == opcode)
            return true;
    return false;
}

// `bits` (at most 64) frame bits from `at` as a number, first bit most
// significant; bits past the frame's end read as zeros.
uint64_t msb_first_at(const BitVector& frame, size_t at, unsigned bits)
{
    const size_t have = frame.size() > at ? std::min<size_t>(bits, frame.size() - at) : 0;
    return reverse_bits(frame.get_u64(at, unsigned(have)), bits);
}

// The first `bits` frame bits as a number, first bit most significant.
unsigned msb_first(const BitVector& frame, unsigned bits)
{
    return unsigned(msb_first_at(frame, 0, bits));
}

// The frame's first 64 bits as a number, frame bit i = bit i.
uint64_t lsb_first(const BitVector& frame)
{
    return frame.get_u64(0, unsigned(std::min<size_t>(frame.size(), 64)));
}

// The answer a loader plays back: MISO of SPI clock k leaves in clock k + 1.
BitVector answer_of(const BitVector& miso)
{
    BitVector answer(miso.size());
    if (miso.size() > 1)
        copy_bits(answer.data(), 1, miso.data(), 0, miso.size() - 1);
    return answer;
}

// The loaders alive in the process. Never destroyed: a bench held by a
// static object may outlive every other static of the library.
std::vector<SflLoaderNode*>& live_nodes()
{
    static auto* nodes = new std::vector<SflLoaderNode*>();
    return *nodes;
}

} // namespace

class SflLoaderNode::Stream : public DataRegister {
public:
    explicit Stream(SflLoaderNode& node) : m_node(node) {}
    size_t length() const override { return 1; }
    void capture() override { m_node.begin_scan(); }
    void shift(const uint8_t* tdi, uint8_t* tdo, size_t bits) override
    {
        m_node.shift_bulk(tdi, tdo, bits);
    }
    void update() override { m_node.end_scan(); }

private:
    SflLoaderNode& m_node;
};

SflLoaderNode::SflLoaderNode(unsigned version) : m_version(version), m_stream(std::make_unique<Stream>(*this))
{
    live_nodes().push_back(this);
}

SflLoaderNode::~SflLoaderNode()
{
    auto& nodes = live_nodes();
    nodes.erase(std::remove(nodes.begin(), nodes.end(), this), nodes.end());
}

void SflLoaderNode::attach(Tap& tap)
{
    m_tap = &tap;
    for (auto& f : m_flashes)
        f->set_clock([t = m_tap] { return t->cable().now_us(); });
}

void SflLoaderNode::add_flash(std::shared_ptr<SpiFlash> flash)
{
    if (m_tap)
        flash->set_clock([t = m_tap] { return t->cable().now_us(); });
    m_flashes.push_back(std::move(flash));
}

unsigned SflLoaderNode::chain_size() const { return m_tap ? unsigned(m_tap->cable().device_count()) : 1; }
unsigned SflLoaderNode::position() const { return m_tap ? m_tap->position() : 0; }

uint32_t SflLoaderNode::ir_capture()
{
    if (!m_granted)
        return 0;
    if (m_version == 0)
        return m_instruction == kLegacyStart ? 0x8 : 0;
    if (m_instruction != kRequest)
        return 0;
    unsigned count = m_reported_count < 0 ? unsigned(m_flashes.size()) : unsigned(m_reported_count);
    return 0x800 | (m_quad ? 0x400 : 0) | ((count & 15) << 6);
}

void SflLoaderNode::on_update_ir(uint32_t instruction)
{
    m_instruction = instruction;
    m_instructions.push_back(instruction);
    if (m_version == 0) {
        if (instruction == kLegacyStart)
            m_granted = !m_no_grant;
        else if (instruction == kLegacyIdle)
            m_granted = false;
    } else if (instruction == kRequest) {
        m_granted = !m_no_grant;
    } else if (instruction == kRelease) {
        m_granted = false;
        m_have_load = false;
        drop_read_stream();
        drop_held();
    }
}

DataRegister* SflLoaderNode::data_register(uint32_t) { return m_stream.get(); }

std::vector<SpiFlash*> SflLoaderNode::selected()
{
    std::vector<SpiFlash*> out;
    if (m_version == 0 || m_chip_select == kResetPattern) {
        for (auto& f : m_flashes) {
            out.push_back(f.get());
            if (m_version == 0)
                break;
        }
        return out;
    }
    for (size_t k = 0; k < m_flashes.size() && k < 8; ++k)
        if (m_chip_select & (1u << k))
            out.push_back(m_flashes[k].get());
    return out;
}

BitVector SflLoaderNode::transact(const BitVector& mosi, size_t clocks, size_t from)
{
    BitVector miso(clocks, true);
    auto flashes = selected();
    for (auto* f : flashes)
        f->select();
    // Whole bytes first (the flashes take a byte as its eight clocks), then
    // the clocks left over one at a time. Past the end of mosi the MOSI
    // bits are zeros.
    const size_t whole = clocks - clocks % 8;
    m_mosi_bytes.assign(whole / 8, 0);
    if (whole && mosi.size() > from)
        copy_bits(m_mosi_bytes.data(), 0, mosi.data(), from, std::min(whole, mosi.size() - from));
    reverse_each_byte(m_mosi_bytes.data(), whole / 8);
    for (size_t i = 0; i < flashes.size(); ++i)
        flashes[i]->clock_bytes(m_mosi_bytes.data(), i == 0 ? miso.data() : nullptr, whole / 8);
    reverse_each_byte(miso.data(), whole / 8);
    for (size_t k = whole; k < clocks; ++k) {
        bool bit = from + k < mosi.size() && mosi.get(from + k);
        for (size_t i = 0; i < flashes.size(); ++i) {
            bool m = flashes[i]->clock(bit);
            if (i == 0)
                miso.set(k, m);
        }
    }
    for (auto* f : flashes)
        f->deselect();
    return miso;
}

BitVector SflLoaderNode::write_frame() const
{
    const size_t n = chain_size(), d = position(), l = m_in.size();
    // The loaders this scan reaches, by chain position.
    std::vector<const SflLoaderNode*> loaders;
    for (SflLoaderNode* node : live_nodes())
        if (node->m_tap && m_tap && &node->m_tap->cable() == &m_tap->cable() && node->m_scan_id == m_scan_id &&
            node->m_in.size() == l)
            loaders.push_back(node);
    std::sort(loaders.begin(), loaders.end(),
              [](const SflLoaderNode* a, const SflLoaderNode* b) { return a->position() < b->position(); });
    const size_t k = loaders.size();
    if (k <= 1) {
        if (l <= n - 1)
            return {};
        return BitVector(m_in.data(), n - 1, l - (n - 1));
    }
    if (l < n - k || (l - (n - k)) % k != 0)
        return {};
    const size_t f = (l - (n - k)) / k;
    // The scan as it left TDI: the first loader took it after the bypass
    // bits of the TAPs before it.
    const SflLoaderNode* first = loaders.front();
    const size_t lead = first->position();
    size_t after = 0; // loaders after this one, nearer TDO
    for (const SflLoaderNode* node : loaders)
        after += node->position() > d ? 1 : 0;
    const size_t start = after * f + ((n - 1 - d) - after);
    // Bits past the scan's end read as zeros.
    BitVector frame(f, false);
    const size_t from = start + lead;
    if (from < l)
        copy_bits(frame.data(), 0, first->m_in.data(), from, std::min(f, l - from));
    return frame;
}

BitVector SflLoaderNode::capture_frame() const
{
    size_t n = chain_size(), d = position();
    if (m_in.size() <= n)
        return {};
    size_t f = m_in.size() - n;
    return BitVector(m_in.data(), d, f);
}

void SflLoaderNode::begin_scan()
{
    m_scan_instruction = m_instruction;
    m_scan_id = m_tap ? m_tap->cable().stats().dr_scans : 0;
    m_in.resize(0);
    m_answer.resize(0);
    m_legacy_reg = false;
    if (!m_granted || m_version == 0)
        return;
    if (m_version >= 2 && m_scan_instruction == kSpeedRead && m_have_request) {
        read_requested_page();
        return;
    }
    if (m_version >= 2 && m_scan_instruction == kCrcResult) {
        // The batch is good only when it holds a whole batch of page reads.
        const bool valid = m_crcs.size() == kCrcBatch;
        m_answer = BitVector(kCrcBatch * 16, true);
        for (size_t k = 0; valid && k < kCrcBatch; ++k)
            m_answer.set_u64(16 * k, 16, m_crcs[k]);
        ++m_crc_fetches;
        if (!valid)
            ++m_invalid_fetches;
        m_crcs.clear();
        return;
    }
    uint32_t load = load_of(m_scan_instruction);
    if (load && m_have_load && m_load.instruction == load && is_read(uint8_t(msb_first(m_load.frame, 8)))) {
        if (m_tap && int(msb_first(m_load.frame, 8)) == m_fail_read) {
            m_fail_read = -1;
            m_tap->cable().lose_packet();
        }
        // The answer to SPI clock k leaves in clock k + 1.
        m_answer = answer_of(transact(m_load.frame, m_load.frame.size() + 1));
    }
}

void SflLoaderNode::shift_bulk(const uint8_t* tdi, uint8_t* tdo, size_t bits)
{
    const size_t c = m_in.size();
    m_in.resize(c + bits);
    copy_bits(m_in.data(), c, tdi, 0, bits);
    // Only the legacy SPI shift clocks the flash during the scan; every
    // other scan just collects its bits and plays back the answer.
    if (m_version == 0 && m_granted && m_scan_instruction == kLegacyData && m_answer.size() == 0) {
        legacy_spi_shift(c, tdi, tdo, bits);
        return;
    }
    if (!tdo)
        return;
    // Past the answer (or with none) the loader drives zeros.
    const size_t answered = m_answer.size() > c ? std::min(bits, m_answer.size() - c) : 0;
    copy_bits(tdo, 0, m_answer.data(), c, answered);
    fill_bits(tdo, answered, bits - answered, false);
}

void SflLoaderNode::legacy_spi_shift(size_t c0, const uint8_t* tdi, uint8_t* tdo, size_t bits)
{
    const auto flashes = selected();
    // The block moves below need TDI and TDO apart; a scan shifted in place
    // goes clock by clock.
    const bool apart = tdi != tdo;
    size_t i = 0;
    while (i < bits) {
        const size_t c = c0 + i;
        const bool in = get_bit(tdi, i);
        if (c < m_start || c > m_end) {
            // Outside the window the loader is a one-bit register: the bits
            // leave one clock late.
            const size_t run = apart ? (c < m_start ? std::min(bits - i, m_start - c) : bits - i) : 1;
            if (tdo) {
                set_bit(tdo, i, m_legacy_reg);
                if (run > 1)
                    copy_bits(tdo, i + 1, tdi, i, run - 1);
            }
            m_legacy_reg = get_bit(tdi, i + run - 1);
            i += run;
            continue;
        }
        // Whole bytes on byte boundaries of the transaction that do not
        // close it go to the flashes as one block (the same as single
        // clocks).
        if (apart && (c - m_start) % 8 == 0 && c + 8 <= m_end && i + 8 <= bits) {
            const size_t n = std::min((m_end - c) / 8, (bits - i) / 8);
            m_mosi_bytes.resize(n);
            copy_bits(m_mosi_bytes.data(), 0, tdi, i, 8 * n);
            reverse_each_byte(m_mosi_bytes.data(), n);
            m_miso_bytes.assign(n, 0xFF);
            for (size_t f = 0; f < flashes.size(); ++f) {
                if (c == m_start)
                    flashes[f]->select();
                flashes[f]->clock_bytes(m_mosi_bytes.data(), f == 0 ? m_miso_bytes.data() : nullptr, n);
            }
            // The answer to clock k leaves in clock k + 1.
            reverse_each_byte(m_miso_bytes.data(), n);
            if (tdo) {
                set_bit(tdo, i, m_legacy_reg);
                copy_bits(tdo, i + 1, m_miso_bytes.data(), 0, 8 * n - 1);
            }
            m_legacy_reg = get_bit(m_miso_bytes.data(), 8 * n - 1);
            i += 8 * n;
            continue;
        }
        bool miso = true;
        for (size_t f = 0; f < flashes.size(); ++f) {
            if (c == m_start)
                flashes[f]->select();
            const bool m = flashes[f]->clock(in);
            if (f == 0)
                miso = m;
            if (c == m_end)
                flashes[f]->deselect();
        }
        if (tdo)
            set_bit(tdo, i, m_legacy_reg);
        m_legacy_reg = miso;
        ++i;
    }
}

void SflLoaderNode::end_scan()
{
    if (!m_granted)
        return;
    uint32_t instruction = m_scan_instruction;
    if (m_version == 0) {
        if (instruction == kLegacyStart || instruction == kLegacyEnd) {
            BitVector f = write_frame();
            if (f.size() == kCounterBits)
                (instruction == kLegacyStart ? m_start : m_end) = uint32_t(lsb_first(f));
        } else if (instruction == kLegacyData) {
            for (auto* fl : selected())
                fl->deselect();
        }
        return;
    }
    if (instruction == kChipSelect) {
        BitVector f = write_frame();
        if (f.size() == 8)
            m_chip_select = unsigned(lsb_first(f));
        return;
    }
    if (instruction == kAddressMode) {
        BitVector f = write_frame();
        if (f.size() == 1)
            m_four_byte = f.get(0);
        return;
    }
    if (instruction == kPinControl) {
        BitVector f = write_frame();
        if (f.size() != 5)
            return;
        unsigned v = unsigned(lsb_first(f));
        m_pin_clocks.push_back(v);
        unsigned lines = 0;
        for (unsigned k = 0; k < 4; ++k)
            lines |= ((v >> (3 - k)) & 1) << k;
        for (auto* fl : selected())
            fl->pin_clock(v & 0x10, lines);
        return;
    }
    if (m_version >= 2 && (instruction == kSpeedReadStart || instruction == kSpeedRead)) {
        if (instruction == kSpeedReadStart)
            m_crcs.clear();
        BitVector f = write_frame();
        // A frame without the read opcode carries no request.
        m_have_request = f.size() >= 8 && msb_first(f, 8) == kReadOpcode;
        if (m_have_request)
            m_request = std::move(f);
        return;
    }
    if (m_version >= 2 && instruction == kSpeedPages) {
        take_speed_frame(write_frame(), Held::Page);
        return;
    }
    if (m_version >= 2 && (instruction == kWordLoad || instruction == kWordPush)) {
        // The same instructions load and push the 16-bit register frames.
        BitVector f = write_frame();
        if (f.size() == kWordBits && msb_first(f, 8) == kWordProgram) {
            take_speed_frame(std::move(f), Held::Word);
            return;
        }
    }
    if (is_load(instruction)) {
        m_load.instruction = instruction;
        m_load.frame = write_frame();
        m_load.scan_bits = m_in.size();
        m_have_load = true;
        if (instruction == 0x001 && m_load.frame.size() == 8 && msb_first(m_load.frame, 8) == kResetPattern) {
            m_have_load = false;
            drop_read_stream();
            drop_held();
            ++m_resets;
        }
        return;
    }
    uint32_t load = load_of(instruction);
    if (!load)
        return;
    if (!m_have_load || m_load.instruction != load) {
        ++m_protocol_errors;
        return;
    }
    m_have_load = false;
    // A read ran at the push's capture; the push frame of a read carries
    // what the host compares with, not the command.
    if (is_read(uint8_t(msb_first(m_load.frame, 8))))
        return;
    BitVector f = m_in.size() == m_load.scan_bits ? write_frame() : capture_frame();
    if (f.size() < m_load.frame.size() || !equal_bits(f.data(), m_load.frame.data(), m_load.frame.size())) {
        ++m_protocol_errors;
        return;
    }
    transact(m_load.frame, m_load.frame.size());
}

void SflLoaderNode::drop_read_stream()
{
    m_have_request = false;
    m_request.resize(0);
    m_crcs.clear();
}

void SflLoaderNode::read_requested_page()
{
    // The read runs over the whole request frame; the data of the page
    // leave from bit 33 (41 with 4-byte addresses) on, one clock after the
    // flash drove them.
    const BitVector miso = transact(m_request, m_request.size() + 1);
    m_answer = answer_of(miso);
    const size_t first = (m_four_byte ? 40 : 32) + 1;
    auto flashes = selected();
    const size_t page = flashes.empty() ? 256 : flashes.front()->part().page_bytes;
    std::vector<uint8_t> bytes(page, 0xFF);
    // The flash drove each byte a clock before it leaves, on a byte
    // boundary of the transaction, most significant bit first: the bytes
    // whole inside the answer come from there as one block.
    const size_t whole = m_answer.size() >= first + 8 ? std::min(page, (m_answer.size() - first) / 8) : 0;
    std::memcpy(bytes.data(), miso.data() + (first - 1) / 8, whole);
    reverse_each_byte(bytes.data(), whole);
    // Past the end of the answer the bits read as zeros.
    for (size_t j = whole; j < page; ++j)
        bytes[j] = uint8_t(msb_first_at(m_answer, first + 8 * j, 8));
    m_crcs.push_back(crc16_msb_first(bytes.data(), bytes.size()));
    ++m_page_reads;
}

void SflLoaderNode::take_speed_frame(BitVector frame, Held kind)
{
    // The frame of the other kind is dropped unrun.
    if (m_held_kind == kind)
        run_held();
    else if (m_held_kind != Held::None)
        ++m_protocol_errors;
    m_held_kind = Held::None;
    m_held.resize(0);
    if (frame.none()) {
        if (kind == Held::Page)
            ++m_empty_page_frames;
        return;
    }
    const size_t bits = kind == Held::Page ? page_frame_bits(frame) : kWordBits;
    if (bits == 0) {
        ++m_protocol_errors;
        return;
    }
    frame.resize(bits);
    m_held = std::move(frame);
    m_held_kind = kind;
}

size_t SflLoaderNode::page_frame_bits(const BitVector& frame)
{
    // The chip select may change before the frame runs; the flashes of a
    // cascade share one page size.
    const size_t segment = m_version == 2 ? kSegmentV2 : kSegmentV3;
    if (m_flashes.empty() || frame.size() > segment)
        return 0;
    const size_t need = 24 + (m_four_byte ? 32 : 24) + 8 * size_t(m_flashes.front()->part().page_bytes);
    if (frame.size() < need || msb_first(frame, 8) != kWriteEnable || msb_first_at(frame, 8, 8) != 0 ||
        msb_first_at(frame, 16, 8) != kPageProgram)
        return 0;
    return need;
}

void SflLoaderNode::run_held()
{
    if (m_held_kind == Held::Word) {
        transact(m_held, m_held.size());
        ++m_word_runs;
        return;
    }
    if (m_held_kind != Held::Page)
        return;
    transact(m_held, 8);
    transact(m_held, m_held.size() - 16, 16);
    m_page_runs.push_back({msb_first_at(m_held, 24, m_four_byte ? 32 : 24), m_chip_select});
}

void SflLoaderNode::drop_held()
{
    if (m_held_kind != Held::None)
        ++m_dropped_frames;
    m_held_kind = Held::None;
    m_held.resize(0);
}

} // namespace sim
