/*
 * Answers JTAG scans for a flash FPGA's on-chip flash at two levels of detail: FlashFpgaDoneBits
 * keeps a sparse map of words and erases at once, while TalviFlash keeps a flat word store with
 * timed erases and programs. In both, data_register() picks the register an instruction selects,
 * that register's capture and update read or change the owner's state, and on_update_ir() switches
 * ISP mode and starts erases. The address register and the flash access registers share m_address,
 * so a host loads the address before it reads or programs. TalviFlash measures its delays against
 * the cable's clock, and its registers call access() on capture to settle a pending erase first.
 */
#include "sim_fpga_flash.h"

#include <memory>

namespace sim {

namespace {

constexpr unsigned ADDRESS_BITS = 23;
constexpr uint64_t DONE_STATE_BIT = 0x4;

// Mirrors the 23 register bits: register bit 22 becomes address bit 0 and register bit 0 becomes
// address bit 22, so 0x400000 gives address 1. Higher bits of reg are ignored.
uint32_t reversed_address(uint64_t reg)
{
    uint32_t address = 0;
    for (unsigned b = 0; b < ADDRESS_BITS; ++b)
        if ((reg >> (ADDRESS_BITS - 1 - b)) & 1)
            address |= 1u << b;
    return address;
}

} // namespace

class FlashFpgaDoneBits::Address : public ShiftRegister {
public:
    explicit Address(FlashFpgaDoneBits& f) : ShiftRegister(ADDRESS_BITS), m_f(f) {}
    void update() override { m_f.m_address = reversed_address(value_u64()); }

private:
    FlashFpgaDoneBits& m_f;
};

class FlashFpgaDoneBits::Program : public ShiftRegister {
public:
    explicit Program(FlashFpgaDoneBits& f) : ShiftRegister(32), m_f(f) {}
    void update() override
    {
        // Outside ISP mode the word is dropped before it is logged, so it does not count towards
        // fail_after_programs either. Otherwise the address stays where it is, unlike in
        // TalviFlash::program(), and the next word needs its own address scan.
        if (!m_f.m_isp)
            return;
        uint32_t v = uint32_t(value_u64());
        m_f.m_programs.push_back(Word{m_f.m_address, v});
        m_f.m_flash[m_f.m_address] = m_f.word(m_f.m_address) & v;
    }

private:
    FlashFpgaDoneBits& m_f;
};

class FlashFpgaDoneBits::ReadWord : public ShiftRegister {
public:
    explicit ReadWord(FlashFpgaDoneBits& f) : ShiftRegister(32), m_f(f) {}
    void capture() override { load_u64(m_f.word(m_f.m_address)); }

private:
    FlashFpgaDoneBits& m_f;
};

class FlashFpgaDoneBits::StatusBit : public ShiftRegister {
public:
    explicit StatusBit(FlashFpgaDoneBits& f) : ShiftRegister(1), m_f(f) {}
    void capture() override { load_u64(m_f.status() ? 1 : 0); }

private:
    FlashFpgaDoneBits& m_f;
};

FlashFpgaDoneBits::FlashFpgaDoneBits(const DeviceDesc& desc, std::vector<Word> done_words, Word flash_id)
    : m_desc(desc), m_done_words(std::move(done_words)), m_flash_id(flash_id)
{
    m_registers.emplace_back(new Address(*this));
    m_registers.emplace_back(new Program(*this));
    m_registers.emplace_back(new ReadWord(*this));
    m_registers.emplace_back(new StatusBit(*this));
}

// The position in roles is also the index into m_registers, so this list and the order of the
// constructor's emplace_back calls must change together.
DataRegister* FlashFpgaDoneBits::data_register(uint32_t instruction)
{
    const char* roles[] = {"ADDRESS", "DONE_PROGRAM", "READ", "FLASH_STATUS"};
    for (size_t i = 0; i < 4; ++i)
        if (m_desc.has_opcode(roles[i]) && instruction == op(roles[i]))
            return m_registers[i].get();
    return nullptr;
}

void FlashFpgaDoneBits::on_update_ir(uint32_t instruction)
{
    // Capture-IR comes before Update-IR, so the first instruction scan after a reset still
    // captures with the flag set, and done() can show from the second scan on.
    m_after_reset = false;
    if (instruction == op("ISP_ENABLE")) {
        m_isp = true;
    } else if (instruction == op("ISP_DISABLE")) {
        m_isp = false;
    } else if (instruction == op("DONE_ERASE") && m_isp) {
        ++m_erases;
        for (const Word& w : m_done_words)
            m_flash[w.address] = 0xFFFFFFFFu;
    }
}

void FlashFpgaDoneBits::on_test_logic_reset()
{
    m_after_reset = true;
    m_isp = false;
}

uint64_t FlashFpgaDoneBits::ir_capture_status()
{
    return !m_after_reset && done() ? DONE_STATE_BIT : 0;
}

uint32_t FlashFpgaDoneBits::word(uint32_t address) const
{
    // Tested before the map, so neither set_word() nor a program at this address can change what
    // the flash id reads as.
    if (address == m_flash_id.address)
        return m_flash_id.value;
    auto it = m_flash.find(address);
    return it == m_flash.end() ? 0xFFFFFFFFu : it->second;
}

bool FlashFpgaDoneBits::done() const
{
    for (const Word& w : m_done_words)
        if (word(w.address) != w.value)
            return false;
    // With no done words the loop finds no mismatch; an empty list must still count as not done.
    return !m_done_words.empty();
}

} // namespace sim

#include "sim_boundary_scan.h"
#include "sim_cable.h"
#include "sim_tap.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {

constexpr uint64_t ERASE_US = 350000;
constexpr uint64_t WORD_US = 320;
constexpr uint32_t PAGE_WORDS = 512;
constexpr uint32_t BLOCK_ADDRESS_LOW = 0x7FFFF;

// The values index m_ops, which the constructor fills only up to R_STATUS. A role added above it
// reads as 0xFFFFFFFF from op() until that loop's bound is raised.
enum : unsigned {
    R_ISP = 5, R_ISP_CLAMP = 6, R_EXIT = 7, R_ADDRESS = 10, R_ERASE = 11, R_READ_LOW = 13, R_READ_HIGH = 14,
    R_READ = 15, R_BGP = 25, R_BGP_EXIT = 26, R_PROGRAM = 44, R_DSM_PROGRAM = 45, R_DSM_CLEAR = 47,
    R_DSM_CHECK = 48, R_STATUS = 49,
};
constexpr uint32_t KEY_ICB_WORDS = 32;

} // namespace

class TalviFlash::Address : public ShiftRegister {
public:
    explicit Address(TalviFlash& f) : ShiftRegister(ADDRESS_BITS), m_f(f) {}
    void capture() override { m_f.access(); }
    void update() override { m_f.m_address = reversed_address(value_u64()); }

private:
    TalviFlash& m_f;
};

// One register serves the read and the program instructions, so update() asks the TAP which is
// loaded. A read captures the word first and moves the address on at Update-DR, so repeated scans
// walk through the flash. stuck_word changes only what is captured here; done() and byte() still
// see the stored value.
class TalviFlash::Word : public ShiftRegister {
public:
    explicit Word(TalviFlash& f) : ShiftRegister(32), m_f(f) {}
    void capture() override
    {
        m_f.access();
        load_u64(m_f.m_address == m_f.stuck_word ? 0 : m_f.word(m_f.m_address));
    }
    void update() override
    {
        const uint32_t instruction = m_f.tap()->instruction();
        if (instruction == m_f.op(R_PROGRAM) || instruction == m_f.op(R_DSM_PROGRAM))
            m_f.program(uint32_t(value_u64()));
        else
            ++m_f.m_address;
    }

private:
    TalviFlash& m_f;
};

class TalviFlash::Check : public ShiftRegister {
public:
    explicit Check(TalviFlash& f) : ShiftRegister(1), m_f(f) {}
    void capture() override
    {
        m_f.access();
        load_u64(m_f.secure_mode ? 0 : 1);
    }

private:
    TalviFlash& m_f;
};

class TalviFlash::Status : public ShiftRegister {
public:
    explicit Status(TalviFlash& f) : ShiftRegister(16), m_f(f) {}
    void capture() override
    {
        // Settling the erase first lets both bits show the flash after it; with both done words in
        // place and a key word programmed the capture is 3.
        m_f.access();
        bool key = false;
        for (uint32_t w = 0; w < KEY_ICB_WORDS; ++w)
            key = key || m_f.word(w) != 0xFFFFFFFFu;
        load_u64((m_f.done() ? 1u : 0u) | (key ? 2u : 0u));
    }

private:
    TalviFlash& m_f;
};

TalviFlash::TalviFlash(const DeviceDesc& desc, std::vector<Block> blocks, uint32_t done_word, unsigned width,
                       uint32_t flash_id, uint32_t done_pattern)
    : m_desc(desc), m_blocks(std::move(blocks)), m_done_word(done_word), m_width(width), m_flash_id(flash_id),
      m_done_pattern(done_pattern), m_address_reg(new Address(*this)), m_word_reg(new Word(*this)),
      m_check_reg(new Check(*this)), m_status_reg(new Status(*this))
{
    // Sizes the store to the highest block end in words: a block at byte 0x2000 of 0x1000 bytes
    // needs 0xC00 words.
    uint32_t end = 0;
    for (const Block& b : m_blocks)
        end = std::max(end, (b.start + b.bytes) / 4);
    m_flash.assign(end, 0xFFFFFFFFu);
    for (unsigned role = 0; role <= R_STATUS; ++role)
        m_ops.push_back(m_desc.opcode("ROLE_" + std::to_string(role)));
}

TalviFlash::TalviFlash(const DeviceDesc& desc)
    : TalviFlash(desc, described_blocks(desc), uint32_t(desc.fact("talvi_done_word")),
                 unsigned(desc.fact("talvi_width")), uint32_t(desc.fact("talvi_flash_id")),
                 uint32_t(desc.fact("talvi_done_pattern")))
{
}

std::vector<TalviFlash::Block> TalviFlash::described_blocks(const DeviceDesc& desc)
{
    std::vector<Block> blocks;
    for (unsigned slot = 0; slot <= 5; ++slot) {
        const std::string name = "talvi_slot" + std::to_string(slot);
        const uint64_t bytes = desc.fact(name + "_bytes");
        if (bytes)
            blocks.push_back({slot, uint32_t(desc.fact(name + "_start")), uint32_t(bytes)});
    }
    return blocks;
}

TalviFlash::~TalviFlash() = default;

// Growing fills the gap with all ones, so skipped words read as erased. A resize can move the
// store, so the returned reference must not be kept across another call.
uint32_t& TalviFlash::slot(uint32_t word_address)
{
    if (word_address >= m_flash.size())
        m_flash.resize(size_t(word_address) + 1, 0xFFFFFFFFu);
    return m_flash[word_address];
}

DataRegister* TalviFlash::data_register(uint32_t instruction)
{
    if (instruction == op(R_ADDRESS))
        return m_address_reg.get();
    for (unsigned role : {R_PROGRAM, R_DSM_PROGRAM, R_READ, R_READ_LOW, R_READ_HIGH})
        if (instruction == op(role))
            return m_word_reg.get();
    if (instruction == op(R_DSM_CHECK))
        return m_check_reg.get();
    if (instruction == op(R_STATUS))
        return m_status_reg.get();
    return nullptr;
}

// Both ends are clamped to the store, which may leave an empty range. Words past its end already
// read as all ones and need no erasing.
void TalviFlash::erase_range(uint32_t first_word, uint32_t words)
{
    const size_t first = std::min<size_t>(first_word, m_flash.size());
    const size_t last = std::min<size_t>(size_t(first_word) + words, m_flash.size());
    std::fill(m_flash.begin() + first, m_flash.begin() + last, 0xFFFFFFFFu);
}

// Any access ends a pending erase: carried out when its time has passed.
void TalviFlash::access()
{
    if (!m_pending_erase)
        return;
    const int kind = m_pending_erase;
    // Cleared before the time check, so an erase is settled once, whether it completes or is
    // abandoned: an access after 349,999 µs abandons it, one after 350,000 µs carries it out.
    m_pending_erase = 0;
    if (tap()->cable().now_us() - m_erase_started < ERASE_US) {
        ++m_abandoned_erases;
        return;
    }
    ++m_completed_erases;
    if (kind == 2) {
        std::fill(m_flash.begin(), m_flash.end(), 0xFFFFFFFFu);
        return;
    }
    // Address 0x17FFFF has its low 19 bits set and gives slot 1, so block 1 is erased. If the
    // description has no such block, nothing is erased, and the address is not treated as a page.
    const unsigned slot = m_erase_address >> 20;
    if ((m_erase_address & BLOCK_ADDRESS_LOW) == BLOCK_ADDRESS_LOW && slot >= 1 && slot <= 5) {
        for (const Block& b : m_blocks)
            if (b.slot == slot)
                erase_range(b.start / 4, b.bytes / 4);
        return;
    }
    // Rounds down to the page start: word address 1000 erases words 512 to 1023.
    erase_range(m_erase_address / PAGE_WORDS * PAGE_WORDS, PAGE_WORDS);
}

void TalviFlash::on_update_ir(uint32_t instruction)
{
    // Must run before the new instruction is handled: it settles the previous erase, so an ISP
    // exit judges done() on the result, and an erase started below is not abandoned by its own
    // instruction.
    access();
    m_after_reset = false;
    if (instruction == op(R_ISP) || instruction == op(R_ISP_CLAMP)) {
        m_isp = true;
        m_running = false;
        const BoundaryScan* bsr = tap()->model<BoundaryScan>();
        // Replaced on every entry through these two instructions, so an unclamped entry empties
        // what an earlier clamped one held.
        m_clamp_held = instruction == op(R_ISP_CLAMP) && bsr ? bsr->preload() : BitVector();
        m_clamp_entry_us = tap()->cable().now_us();
    } else if (instruction == op(R_BGP)) {
        m_isp = m_bgp = true;
    } else if ((instruction == op(R_EXIT) && m_isp && !m_bgp) || (instruction == op(R_BGP_EXIT) && m_bgp)) {
        // Leaving real-time ISP keeps the running state, whereas a normal exit decides it afresh
        // from the done words. The plain exit is ignored while real-time ISP is on.
        m_running = m_bgp ? m_running : done();
        m_isp = m_bgp = false;
    } else if (m_isp && (instruction == op(R_ERASE) || instruction == op(R_DSM_CLEAR))) {
        m_pending_erase = instruction == op(R_ERASE) ? 1 : 2;
        m_erase_address = m_address;
        m_erase_started = tap()->cable().now_us();
    }
}

void TalviFlash::on_test_logic_reset()
{
    m_isp = m_bgp = false;
    // A reset drops the waiting erase without carrying it out, and neither erase counter moves.
    m_pending_erase = 0;
    m_after_reset = true;
}

uint64_t TalviFlash::ir_capture_status()
{
    return !m_after_reset && done() ? DONE_STATE_BIT : 0;
}

// With dsm set only slot 0 matches, otherwise only the other slots do. The end of a block is
// exclusive.
bool TalviFlash::in_block(uint32_t word_address, bool dsm) const
{
    for (const Block& b : m_blocks)
        if ((b.slot == 0) == dsm && word_address >= b.start / 4 && word_address < (b.start + b.bytes) / 4)
            return true;
    return false;
}

void TalviFlash::program(uint32_t value)
{
    // The address moves on even when the word is then ignored, lost or refused, so the following
    // words of a burst still land at their own addresses.
    const uint32_t address = m_address++;
    if (!m_isp)
        return;
    const uint64_t now = tap()->cable().now_us();
    // A word taken at 1000 µs keeps the flash busy until 1320: one at 1319 is lost, one at 1320
    // goes on. This test precedes the block test, so an early word counts as lost, not refused,
    // and a refused word starts no busy time.
    if (now < m_busy_until) {
        ++m_lost_words;
        return;
    }
    const bool dsm = tap()->instruction() == op(R_DSM_PROGRAM);
    if (!in_block(address, dsm)) {
        ++m_refused_words;
        return;
    }
    m_busy_until = now + WORD_US;
    uint32_t& word = slot(address);
    word &= value;
}

uint32_t TalviFlash::word(uint32_t word_address) const
{
    // The id hides whatever the store holds at this address: 0x80005 for a width of 64, 0x80009
    // for 128.
    if (word_address == 0x80001 + 4 * (m_width / 64))
        return m_flash_id;
    return word_address < m_flash.size() ? m_flash[word_address] : 0xFFFFFFFFu;
}

// Bytes lie in a word lowest first: byte address 6 is bits 16 to 23 of word 1.
uint8_t TalviFlash::byte(uint32_t address) const { return uint8_t(word(address / 4) >> (8 * (address % 4))); }

bool TalviFlash::done() const
{
    // The done address is in bytes and word() takes word addresses: byte 0x1000 with a width of 64
    // checks words 0x400 and 0x402.
    return word(m_done_word / 4) == m_done_pattern && word(m_done_word / 4 + m_width / 32) == m_done_pattern;
}

} // namespace sim
