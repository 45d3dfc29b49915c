/*
 * Takes units of flash data through a hub node's shift registers and applies them to the flash as
 * Run-Test/Idle clocks pass. A start instruction resets the exchange, an operation write chooses
 * the work, and each data update either queues a unit at a self-advancing address or is refused.
 * Idle clocks then earn the credit that completes queued units in order, and a status capture
 * reads back failure flags and the count. A separate small model compares configuration counts to
 * tell whether the design is running.
 */
#include "sim_talvi_core.h"

#include "sim_tap.h"

namespace sim {

namespace {
constexpr uint32_t I_PROGRAM_ADDRESS = 1, I_DATA = 2, I_STATUS = 3, I_INFO = 4, I_OPERATION = 5, I_WAIT = 6,
                   I_START = 10;
constexpr unsigned OP_ERASE = 1, OP_BLANK = 2, OP_PROGRAM = 4, OP_VERIFY = 8;
constexpr unsigned START_CLOCKS = 50;
constexpr unsigned ADDRESS_BITS = 23;
constexpr unsigned COUNT_BITS_TOTAL = 20;
} // namespace

class TalviCoreNode::Info : public ShiftRegister {
public:
    explicit Info(TalviCoreNode& n) : ShiftRegister(32), m_n(n) {}
    void capture() override
    {
        // A negative knob means the real value is reported; 0 is a real override.
        const unsigned d = m_n.reported_depth >= 0 ? unsigned(m_n.reported_depth) : m_n.m_depth;
        const unsigned m = m_n.reported_memories >= 0 ? unsigned(m_n.reported_memories) : m_n.m_memories;
        load_u64((m & 0xFF) | (d & 0xFF) << 8);
    }

private:
    TalviCoreNode& m_n;
};

class TalviCoreNode::Operation : public ShiftRegister {
public:
    explicit Operation(TalviCoreNode& n) : ShiftRegister(4), m_n(n) {}
    void update() override
    {
        const unsigned op = unsigned(value_u64());
        // After a start the operation is 0, so if this write is refused, the units that follow are
        // refused in queue() too.
        if (!m_n.m_started || m_n.m_clocks_since_start < START_CLOCKS || op == 0) {
            m_n.refuse();
            return;
        }
        m_n.m_operation = op;
        // One planned failure is used up when an operation with the program bit is accepted, so an
        // exchange that only erases or verifies leaves the knob as it is.
        m_n.m_failing = (op & OP_PROGRAM) && m_n.fail_exchanges > 0;
        if (m_n.m_failing)
            --m_n.fail_exchanges;
    }

private:
    TalviCoreNode& m_n;
};

class TalviCoreNode::Status : public ShiftRegister {
public:
    Status(TalviCoreNode& n, size_t bits) : ShiftRegister(bits), m_n(n) {}
    void capture() override
    {
        BitVector v(length());
        for (unsigned m = 0; m < m_n.m_memories; ++m)
            v.set(3 * m + 2, m_n.m_failed[m]);
        // With M = 2 and D = 3 the flags sit at bits 2 and 5 and the count fills the 17 bits from
        // bit 6, 23 bits in all.
        v.set_u64(3 * m_n.m_memories, COUNT_BITS_TOTAL - m_n.m_depth, m_n.m_completed);
        load(v);
    }

private:
    TalviCoreNode& m_n;
};

class TalviCoreNode::Address : public ShiftRegister {
public:
    explicit Address(TalviCoreNode& n) : ShiftRegister(ADDRESS_BITS), m_n(n) {}
    void update() override { m_n.m_next_address = uint32_t(value_u64()); }

private:
    TalviCoreNode& m_n;
};

// The unit's data: 32 x 2^D bits under program or verify, 1 bit otherwise
// (the node picks the register by the operation). A scan that carried
// another number of bits for this register is refused, not queued.
class TalviCoreNode::Data : public ShiftRegister {
public:
    Data(TalviCoreNode& n, size_t bits) : ShiftRegister(bits), m_n(n) {}
    // A scan may arrive in several shift() calls, so the count restarts here and adds up until the
    // update.
    void capture() override { m_shifted = 0; }
    void shift(const uint8_t* tdi, uint8_t* tdo, size_t bits) override
    {
        ShiftRegister::shift(tdi, tdo, bits);
        m_shifted += bits;
    }
    void update() override
    {
        // The bits counted include those for the chain's other TAPs: with D = 3 and one bit
        // beside, a whole scan is 257 bits, not 256.
        const size_t beside = m_n.m_tap ? m_n.m_tap->dr_bits_beside() : 0;
        m_n.queue(value(), m_shifted == length() + beside);
    }

private:
    TalviCoreNode& m_n;
    size_t m_shifted = 0;
};

TalviCoreNode::TalviCoreNode(TalviFlash& flash, std::vector<TalviFlash::Block> blocks, unsigned memories,
                             unsigned depth)
    : m_flash(flash), m_blocks(std::move(blocks)), m_memories(memories), m_depth(depth), m_failed(memories),
      m_info(new Info(*this)), m_op(new Operation(*this)),
      m_status(new Status(*this, 3 * memories + COUNT_BITS_TOTAL - depth)), m_address(new Address(*this)),
      m_data_full(new Data(*this, size_t(32) << depth)), m_data_bit(new Data(*this, 1))
{
}

TalviCoreNode::~TalviCoreNode() = default;

void TalviCoreNode::on_update_ir(uint32_t instruction)
{
    m_instruction = instruction;
    // The next address and the refusal, exchange and wait totals are kept across a start; only the
    // exchange's own state is reset.
    if (instruction == I_START) {
        ++m_exchanges;
        m_started = true;
        m_clocks_since_start = 0;
        m_operation = 0;
        m_failing = false;
        m_credit = 0;
        m_queue.clear();
        m_failed.assign(m_memories, false);
        m_queued = m_completed = m_written = 0;
    } else if (instruction == I_WAIT) {
        ++m_waits;
    }
}

DataRegister* TalviCoreNode::data_register(uint32_t instruction)
{
    switch (instruction) {
    case I_INFO: return m_info.get();
    case I_OPERATION: return m_op.get();
    case I_STATUS: return m_status.get();
    case I_PROGRAM_ADDRESS: return m_address.get();
    // The length follows the operation in force, so the host must write the operation before it
    // scans data.
    case I_DATA: return (m_operation & (OP_PROGRAM | OP_VERIFY)) ? m_data_full.get() : m_data_bit.get();
    default: return nullptr;
    }
}

void TalviCoreNode::refuse()
{
    ++m_refusals;
    if (!m_failed.empty())
        m_failed[0] = true;
}

// The slots are in bytes, the address in words. The whole unit must fit in one slot: for words
// 0x2000 to 0x3FFF and D = 3, the last address accepted is 0x3FF8.
bool TalviCoreNode::in_flash(uint32_t word_address) const
{
    for (const TalviFlash::Block& b : m_blocks)
        if (b.slot >= 1 && b.slot <= 5 && word_address >= b.start / 4 &&
            word_address + unit_words() <= (b.start + b.bytes) / 4)
            return true;
    return false;
}

void TalviCoreNode::queue(const BitVector& data, bool whole)
{
    const uint32_t address = m_next_address;
    // The address moves on even when the unit is refused, so later units still land in their own
    // places.
    m_next_address += unit_words();
    if (!whole || m_operation == 0 || m_flash.isp_mode() || address % unit_words() != 0 || !in_flash(address) ||
        m_queue.size() >= m_memories) {
        refuse();
        return;
    }
    ++m_queued;
    m_queue.push_back({address, data});
}

void TalviCoreNode::on_run_test_idle(uint64_t clocks)
{
    // Counted even with nothing queued, because the wait before an operation write is measured
    // with it.
    m_clocks_since_start += clocks;
    if (m_queue.empty())
        return;
    m_credit += clocks;
    // With D = 3 a unit costs 256 clocks. Given 600 clocks, two queued units complete and the 88
    // left over are dropped; with three queued, the 88 count towards the third.
    const uint64_t unit_clocks = (uint64_t(32) << m_depth) * (slow ? slow : 1);
    while (!m_queue.empty() && m_credit >= unit_clocks) {
        m_credit -= unit_clocks;
        complete(m_queue.front());
        m_queue.pop_front();
    }
    if (m_queue.empty())
        m_credit = 0;
}

void TalviCoreNode::complete(const Unit& unit)
{
    // Units complete in the order they were queued, so the completed count alone gives the memory.
    // It rises for failed units as well.
    const unsigned memory = m_completed % m_memories;
    ++m_completed;
    if (m_flash.isp_mode()) {
        m_failed[memory] = true;
        return;
    }
    if (m_operation & OP_ERASE)
        m_flash.core_erase(unit.address, unit_words());
    // Within a word the steps run blank check, program, verify, after the unit's erase, so each
    // sees the result of the one before. A failed check only sets the flag; the remaining steps
    // still run.
    for (unsigned w = 0; w < unit_words(); ++w) {
        const uint32_t a = unit.address + w;
        if ((m_operation & OP_BLANK) && m_flash.word(a) != 0xFFFFFFFFu)
            m_failed[memory] = true;
        if (m_operation & OP_PROGRAM) {
            uint32_t data = uint32_t(unit.data.get_u64(32 * w, 32));
            // A failing unit programs only the high half of each word and
            // clears the low half, bits the data may need at 1: only an
            // erase brings the word back.
            if (m_failing && m_written >= fail_at_unit) {
                m_failed[memory] = true;
                data &= 0xFFFF0000u;
            }
            m_flash.set_word(a, m_flash.word(a) & data);
        }
        if ((m_operation & OP_VERIFY) && m_flash.word(a) != uint32_t(unit.data.get_u64(32 * w, 32)))
            m_failed[memory] = true;
    }
    // Raised after the loop, so all words of a unit compare the same number with fail_at_unit.
    if (m_operation & OP_PROGRAM)
        ++m_written;
}

} // namespace sim

namespace sim {

std::vector<uint8_t> talvi_speed_bitstream(size_t config_bytes)
{
    return example_bitstream(config_bytes, TALVI_SPEED_SEED);
}

TalviSpeedDesign::TalviSpeedDesign(const DeviceDesc& desc, std::shared_ptr<const SramFpga> fpga)
    : m_fpga(std::move(fpga)), m_isp(desc.opcode("ROLE_5")), m_isp_clamp(desc.opcode("ROLE_6"))
{
}

void TalviSpeedDesign::on_update_ir(uint32_t instruction)
{
    if (instruction == m_isp || instruction == m_isp_clamp)
        m_left_at = m_fpga->configurations_started();
}

bool TalviSpeedDesign::running() const
{
    // If an ISP entry came at count 3, this stays false until another configuration makes the
    // count 4 and user mode is reached. The initial all-ones mark stands for no ISP entry yet.
    return m_fpga->user_mode() && m_fpga->configurations_started() != m_left_at;
}

} // namespace sim
