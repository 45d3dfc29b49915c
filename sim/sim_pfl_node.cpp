#include "sim_pfl_node.h"

namespace sim {

namespace {

// The CRC-16 of polynomial 0x1021, most significant bit first as the
// loader's logic shifts it, eight bytes a step: next[k][b] is the register
// after byte b and then k zero bytes, from a register of 0. The register
// goes into the step's first two bytes (the CRC is linear).
struct CRC_TABLES {
    uint16_t next[8][256];
    constexpr CRC_TABLES() : next()
    {
        for (unsigned byte = 0; byte < 256; ++byte) {
            uint16_t crc = uint16_t(byte << 8);
            for (int k = 0; k < 8; ++k)
                crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
            next[0][byte] = crc;
        }
        for (unsigned k = 1; k < 8; ++k)
            for (unsigned byte = 0; byte < 256; ++byte)
                next[k][byte] = uint16_t(next[k - 1][byte] << 8 ^ next[0][next[k - 1][byte] >> 8]);
    }
};
constexpr CRC_TABLES kCrc;

uint16_t crc_byte(uint16_t crc, uint8_t byte)
{
    return uint16_t(crc << 8 ^ kCrc.next[0][(crc >> 8 ^ byte) & 0xFF]);
}

uint16_t crc_bytes(uint16_t crc, const uint8_t* bytes, size_t count)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint8_t* b = bytes + i;
        crc = uint16_t(kCrc.next[7][b[0] ^ (crc >> 8)] ^ kCrc.next[6][b[1] ^ (crc & 0xFF)] ^ kCrc.next[5][b[2]] ^
                       kCrc.next[4][b[3]] ^ kCrc.next[3][b[4]] ^ kCrc.next[2][b[5]] ^ kCrc.next[1][b[6]] ^
                       kCrc.next[0][b[7]]);
    }
    for (; i < count; ++i)
        crc = crc_byte(crc, bytes[i]);
    return crc;
}

} // namespace

class PflLoaderNode::InfoRegister : public ShiftRegister {
public:
    InfoRegister(PflLoaderNode& node) : ShiftRegister(node.info_bits()), m_node(node) {}
    void capture() override
    {
        m_node.latch_grant();
        load_u64(m_node.info_word());
    }
    void update() override { m_node.info_written(uint32_t(value_u64())); }

private:
    PflLoaderNode& m_node;
};

class PflLoaderNode::AddressRegister : public ShiftRegister {
public:
    AddressRegister(PflLoaderNode& node, uint64_t* target) : ShiftRegister(node.address_bits()), m_target(target) {}
    void update() override { *m_target = value_u64(); }

private:
    uint64_t* m_target;
};

class PflLoaderNode::SmRegister : public ShiftRegister {
public:
    SmRegister(unsigned bits, uint32_t* target) : ShiftRegister(bits), m_target(target) {}
    void update() override { *m_target = uint32_t(value_u64()); }

private:
    uint32_t* m_target;
};

class PflLoaderNode::FifoRegister : public ShiftRegister {
public:
    FifoRegister(PflLoaderNode& node) : ShiftRegister(node.bus_bits() + 1), m_node(node) {}
    void update() override { m_node.fifo_word(value_u64()); }

private:
    PflLoaderNode& m_node;
};

class PflLoaderNode::StatusRegister : public ShiftRegister {
public:
    StatusRegister(PflLoaderNode& node) : ShiftRegister(3), m_node(node) {}
    void capture() override { load_u64(m_node.sm_status()); }

private:
    PflLoaderNode& m_node;
};

class PflLoaderNode::CommandRegister : public ShiftRegister {
public:
    CommandRegister(PflLoaderNode& node) : ShiftRegister(node.bus_bits() + 1), m_node(node) {}
    void update() override
    {
        const uint64_t v = value_u64();
        m_node.bus_write(uint32_t(v >> 1));
        if (!(v & 1))
            ++m_node.m_address;
    }

private:
    PflLoaderNode& m_node;
};

class PflLoaderNode::ReadRegister : public ShiftRegister {
public:
    ReadRegister(PflLoaderNode& node) : ShiftRegister(node.bus_bits() + 1), m_node(node) {}
    void capture() override
    {
        m_word = m_node.bus_read();
        load_u64(uint64_t(m_word) << 1);
        ++m_node.m_address;
    }
    void update() override
    {
        if (!m_node.m_cmp)
            return;
        const uint64_t v = value_u64();
        m_node.compare_word(uint32_t(v >> 1), m_word, v & 1);
    }

private:
    PflLoaderNode& m_node;
    uint32_t m_word = 0;
};

PflLoaderNode::PflLoaderNode(uint8_t version, Bus bus, unsigned address_width)
    : m_version(version), m_bus(bus), m_address_width(address_width)
{
    m_info = std::make_unique<InfoRegister>(*this);
    m_address_register = std::make_unique<AddressRegister>(*this, &m_address);
    m_sm_address_register = std::make_unique<AddressRegister>(*this, &m_sm_address_in);
    m_param_register = std::make_unique<SmRegister>(param_bits(), &m_sm_param);
    m_buffer_command_register = std::make_unique<SmRegister>(version >= 6 ? 32 : 16, &m_sm_buffer_command);
    m_fifo = std::make_unique<FifoRegister>(*this);
    m_status = std::make_unique<StatusRegister>(*this);
    m_command = std::make_unique<CommandRegister>(*this);
    m_read = std::make_unique<ReadRegister>(*this);
    m_crc_register = std::make_unique<CaptureRegister>(16);
    m_cmp_status_register = std::make_unique<CaptureRegister>(16);
}

PflLoaderNode::~PflLoaderNode() = default;

unsigned PflLoaderNode::address_bits() const
{
    switch (m_bus) {
    case BUS_8:
        return m_address_width + 1;
    case BUS_16:
        return m_address_width;
    default:
        return m_address_width - 1;
    }
}

void PflLoaderNode::add_flash(std::shared_ptr<CfiFlash> chip, std::shared_ptr<CfiFlash> high)
{
    if (chip && !chip->clock_us)
        chip->clock_us = [this] { return now(); };
    if (high && !high->clock_us)
        high->clock_us = [this] { return now(); };
    m_flashes.push_back({std::move(chip), std::move(high)});
}

CfiFlash& PflLoaderNode::flash(unsigned index, bool high)
{
    Chips& c = m_flashes.at(index);
    return high ? *c.high : *c.low;
}

bool PflLoaderNode::granted() const
{
    return m_bus_granted || (m_request && !never_grant && now() >= m_request_at + grant_delay_us);
}

void PflLoaderNode::latch_grant()
{
    m_bus_granted = granted();
}

uint32_t PflLoaderNode::info_word() const
{
    const unsigned size = m_address_width - 19;
    uint32_t w = 0;
    const bool grant = granted();
    if (m_version == 0 ? !grant : grant)
        w |= 1u << 2;
    w |= (size & 7) << 3;
    w |= ((option_base >> 13) & 0xFFFF) << 6;
    w |= ((size >> 3) & 1) << 22;
    if (m_version >= 6) {
        const unsigned count = reported_flash_count >= 0 ? unsigned(reported_flash_count) : flash_count();
        w |= (count & 0xF) << 23;
        if (crc_flag)
            w |= 1u << 31;
    }
    return w;
}

void PflLoaderNode::info_written(uint32_t word)
{
    m_info_writes.push_back(word);
    latch_grant();
    const bool request = word & 1;
    if (request && !m_request)
        m_request_at = now();
    m_request = request;
    if (info_bits() == 32)
        m_active_flash = word >> 27;
    if (request && (word & 2))
        m_gone = true;
}

void PflLoaderNode::compare_word(uint32_t sent, uint32_t captured, bool last)
{
    const uint32_t mask = bus_bits() == 32 ? 0xFFFFFFFFu : (1u << bus_bits()) - 1;
    m_cmp_seen = true;
    if ((sent & mask) != (captured & mask))
        m_cmp_block_ok = false;
    if (!last)
        return;
    if (m_cmp_block < 16 && m_cmp_block_ok)
        m_cmp_bits = uint16_t(m_cmp_bits | (1u << m_cmp_block));
    ++m_cmp_block;
    ++m_cmp_blocks_total;
    m_cmp_block_ok = true;
}

void PflLoaderNode::on_update_ir(uint32_t instruction)
{
    const uint32_t previous = m_instruction;
    m_instruction = instruction;
    sm_drain();
    if (!m_gone && m_version != 6 && m_version >= 5)
        sm_code(instruction);
    m_cmp_status = false;
    if (instruction == INSTR_CRC && !m_gone && m_cmp && m_cmp_seen) {
        BitVector value(16);
        value.set_u64(0, 16, m_cmp_bits);
        m_cmp_status_register->set_capture_value(value);
        m_cmp_status = true;
        m_cmp = false;
        return;
    }
    if (instruction == INSTR_CRC && previous == INSTR_CRC && !m_gone) {
        // The second load of 28: a compare group, not a CRC.
        m_crc_pending = false;
        --m_crc_runs;
        m_cmp = true;
        m_cmp_seen = false;
        m_cmp_block_ok = true;
        m_cmp_block = 0;
        m_cmp_bits = 0;
        ++m_cmp_groups;
        return;
    }
    if ((instruction == INSTR_CRC || instruction == INSTR_CRC_SLOW) && !m_gone) {
        m_crc = block_crc();
        m_crc_pending = true;
        m_crc_clocks_left = instruction == INSTR_CRC ? kCrcClocks : kSlowCrcClocks;
        m_crc_register->set_capture_value(BitVector(16));
        ++m_crc_runs;
    }
    if (instruction == INSTR_LEAVE && !m_gone) {
        m_sm_armed = m_sm_in = false;
        m_queue.clear();
        m_building = {};
        ++m_leaves;
        m_request = false;
        m_bus_granted = false;
    }
}

DataRegister* PflLoaderNode::data_register(uint32_t instruction)
{
    if (m_gone)
        return nullptr;
    switch (instruction) {
    case INSTR_INFO:
        return m_info.get();
    case INSTR_READ:
        return m_read.get();
    case INSTR_ADDRESS:
        return m_address_register.get();
    case INSTR_FLASH_COMMAND:
        return m_command.get();
    case INSTR_CRC_RESULT:
        return m_crc_register.get();
    case INSTR_CRC:
        if (m_cmp_status)
            return m_cmp_status_register.get();
        break;
    default:
        break;
    }
    if (!m_sm_in)
        return nullptr;
    switch (instruction) {
    case SM_PARAM:
        return m_param_register.get();
    case SM_BUFFER_COMMAND:
        return m_buffer_command_register.get();
    case SM_ADDRESS:
        return m_sm_address_register.get();
    case SM_FIFO:
        return m_fifo.get();
    case SM_STATUS:
        return m_status.get();
    default:
        return nullptr;
    }
}

void PflLoaderNode::on_run_test_idle(uint64_t clocks)
{
    sm_drain();
    if (!m_crc_pending)
        return;
    if (clocks < m_crc_clocks_left) {
        m_crc_clocks_left -= clocks;
        return;
    }
    m_crc_pending = false;
    BitVector value(16);
    value.set_u64(0, 16, m_crc);
    m_crc_register->set_capture_value(value);
}

void PflLoaderNode::bus_write(uint32_t data)
{
    ++m_bus_writes;
    sm_drain();
    if (!m_queue.empty() || m_sm_check) {
        Operation op;
        op.cycles.emplace_back(m_address, data);
        m_queue.push_back(std::move(op));
        return;
    }
    chip_write(m_address, data);
}

void PflLoaderNode::chip_write(uint64_t address, uint32_t data)
{
    latch_grant();
    if (!granted() || m_active_flash >= m_flashes.size())
        return;
    Chips& c = m_flashes[m_active_flash];
    if (c.low)
        c.low->write(address, m_bus == BUS_2X16 || m_bus == BUS_16_ON_32 ? data & 0xFFFF : data);
    if (c.high && m_bus == BUS_2X16)
        c.high->write(address, data >> 16);
}

// --- State machine

void PflLoaderNode::sm_code(uint32_t code)
{
    if (code == SM_FIRST) {
        m_sm_armed = true;
        return;
    }
    if (code == SM_ENTER) {
        if (!m_sm_armed)
            return;
        m_sm_in = true;
        ++m_sm_entries;
        m_sm_address = m_sm_address_in;
        m_sm_error = m_sm_full = false;
        m_sm_have_command = false;
        m_building = {};
        return;
    }
    if (!m_sm_in)
        return;
    const bool byte_bus = bus_bits() == 8;
    const uint64_t u1 = byte_bus ? 0xAAA : 0x555, u2 = byte_bus ? 0x555 : 0x2AA;
    switch (code) {
    case SM_LEAVE:
        m_sm_in = false;
        m_queue.clear();
        m_building = {};
        // The flash is handed back reading its array.
        if (m_active_flash < m_flashes.size())
            for (CfiFlash* chip : {m_flashes[m_active_flash].low.get(), m_flashes[m_active_flash].high.get()})
                if (chip && chip->ready())
                    for (unsigned die = 0; die < chip->die_count(); ++die)
                        chip->write(chip->die_base(die),
                                    chip->params().command_set == 2 || chip->params().command_set == 4 ? 0xF0 : 0xFF);
        break;
    case SM_UNLOCK1:
        m_building.cycles.emplace_back(u1, 0xAA);
        break;
    case SM_UNLOCK2:
        m_building.cycles.emplace_back(u2, 0x55);
        break;
    case SM_BYPASS: {
        m_building.cycles.emplace_back(u1, 0x20);
        Operation op = std::move(m_building);
        m_building = {};
        if (op.cycles.size() != ((m_sm_param >> 8) & 3))
            m_sm_error = true;
        else
            sm_queue(std::move(op));
        break;
    }
    case SM_BUFFER_CODE:
        m_sm_buffer_start = m_sm_address;
        m_building.checked = true;
        m_building.cycles.emplace_back(m_sm_address, m_sm_buffer_command & 0xFF);
        break;
    case SM_BUFFER_COUNT:
        m_building.cycles.emplace_back(m_sm_address, m_sm_buffer_command >> 8);
        break;
    case SM_END_SET1:
    case SM_END_SET2: {
        m_building.cycles.emplace_back(m_sm_buffer_start, code == SM_END_SET1 ? 0xD0 : 0x29);
        Operation op = std::move(m_building);
        m_building = {};
        const bool counted = op.cycles.size() == (m_sm_param & 0xFF) &&
                             op.data_words == (m_sm_buffer_command >> 8) + 1 && !op.marks_wrong;
        if (!counted)
            m_sm_error = true;
        else
            sm_queue(std::move(op));
        break;
    }
    default:
        break;
    }
}

void PflLoaderNode::fifo_word(uint64_t value)
{
    const uint32_t data = uint32_t(value >> 1);
    if (m_building.checked) {
        m_building.cycles.emplace_back(m_sm_address++, data);
        ++m_building.data_words;
        // The mark closes the buffer: on the word the buffer command counts
        // as the last, and on no other.
        const bool last = m_building.data_words == (m_sm_buffer_command >> 8) + 1;
        if (bool(value & 1) != last)
            m_building.marks_wrong = true;
        return;
    }
    if (value & 1) {
        m_sm_command = data;
        m_sm_have_command = true;
        return;
    }
    if (!m_sm_have_command) {
        m_sm_error = true;
        return;
    }
    Operation op;
    op.cycles.emplace_back(m_sm_address, m_sm_command);
    op.cycles.emplace_back(m_sm_address, data);
    op.data_words = 1;
    ++m_sm_address;
    m_sm_have_command = false;
    sm_queue(std::move(op));
}

void PflLoaderNode::sm_queue(Operation op)
{
    sm_drain();
    unsigned held = 0;
    for (const Operation& o : m_queue)
        held += o.data_words;
    if (held + op.data_words > kFifoWords) {
        m_sm_full = true;
        return;
    }
    m_queue.push_back(std::move(op));
    sm_drain();
}

bool PflLoaderNode::chips_ready()
{
    if (m_active_flash >= m_flashes.size())
        return true;
    Chips& c = m_flashes[m_active_flash];
    return (!c.low || c.low->ready()) && (!c.high || c.high->ready());
}

void PflLoaderNode::sm_check()
{
    if (!m_sm_check || m_active_flash >= m_flashes.size())
        return;
    m_sm_check = false;
    Chips& c = m_flashes[m_active_flash];
    for (CfiFlash* chip : {c.low.get(), c.high.get()}) {
        if (!chip || !chip->failed())
            continue;
        m_sm_error = true;
        const bool set2 = chip->params().command_set == 2 || chip->params().command_set == 4;
        for (unsigned die = 0; die < chip->die_count(); ++die)
            chip->write(chip->die_base(die), set2 ? 0xF0 : 0x50);
    }
}

void PflLoaderNode::sm_drain()
{
    while (chips_ready()) {
        sm_check();
        if (m_queue.empty())
            return;
        Operation op = std::move(m_queue.front());
        m_queue.erase(m_queue.begin());
        for (const auto& cycle : op.cycles)
            chip_write(cycle.first, cycle.second);
        if (op.data_words)
            ++m_sm_operations;
        m_sm_check = true;
    }
}

unsigned PflLoaderNode::sm_status()
{
    sm_drain();
    const bool done = m_queue.empty() && m_building.cycles.empty() && chips_ready() && !m_sm_check;
    return (m_sm_error ? 1u : 0u) | (done ? 2u : 0u) | (m_sm_full ? 4u : 0u);
}

uint16_t PflLoaderNode::block_crc()
{
    const unsigned bytes_per_word = bus_bits() / 8;
    const unsigned words = kCrcBytes / bytes_per_word;
    uint16_t crc = 0;
    // One flash of the bus's width answering from its array gives the
    // block's bytes at once; anything else is read word by word.
    sm_drain();
    latch_grant();
    uint8_t block[kCrcBytes];
    if (granted() && m_active_flash < m_flashes.size() && (m_bus == BUS_8 || m_bus == BUS_16)) {
        Chips& c = m_flashes[m_active_flash];
        if (c.low && c.low->data_bits() == bus_bits() && c.low->read_array_run(m_address, words, block)) {
            m_address += words;
            return crc_bytes(crc, block, kCrcBytes);
        }
    }
    for (unsigned w = 0; w < words; ++w) {
        const uint32_t word = bus_read();
        ++m_address;
        for (unsigned b = 0; b < bytes_per_word; ++b)
            crc = crc_byte(crc, uint8_t(word >> (8 * b)));
    }
    return crc;
}

uint32_t PflLoaderNode::bus_read()
{
    sm_drain();
    latch_grant();
    if (!granted() || m_active_flash >= m_flashes.size())
        return 0;
    Chips& c = m_flashes[m_active_flash];
    uint32_t v = c.low ? c.low->read(m_address) : 0;
    if (m_bus == BUS_2X16)
        v = (v & 0xFFFF) | (c.high ? c.high->read(m_address) << 16 : 0);
    else if (m_bus == BUS_16_ON_32)
        v = (v & 0xFFFF) | (float_high << 16);
    return v;
}

} // namespace sim
