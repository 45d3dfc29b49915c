// The JTAG work that the chain writers express, walked once for all of them:
// the SVF writer (pgmio_svf.h) and the Kex byte-code writer (pgmio_kex.h)
// receive the same steps through a sink and write them in their own form.
// What is expressed and in what order is described in pgmio_svf.h.
#pragma once

#include "pgm_chain_element.h"

#include <cstdint>
#include <string>
#include <vector>

// Bits in shift order: bit i is the i-th bit shifted (byte i / 8, bit i % 8).
class PGMIO_JTAG_BITS {
public:
    size_t size() const { return m_n; }
    const unsigned char* data() const { return m_bytes.data(); }
    void push(bool bit)
    {
        if (m_n % 8 == 0)
            m_bytes.push_back(0);
        if (bit)
            m_bytes.back() = static_cast<unsigned char>(m_bytes.back() | (1u << (m_n % 8)));
        ++m_n;
    }
    void push(const unsigned char* bytes, size_t n)
    {
        if (m_n % 8 == 0 && bytes) {
            m_bytes.insert(m_bytes.end(), bytes, bytes + (n + 7) / 8);
            m_n += n;
            m_bytes.resize((m_n + 7) / 8);
            if (m_n % 8)
                m_bytes.back() = static_cast<unsigned char>(m_bytes.back() & ((1u << (m_n % 8)) - 1));
            return;
        }
        for (size_t i = 0; i < n; ++i)
            push(bytes && ((bytes[i / 8] >> (i % 8)) & 1));
    }
    void push(const PGM_BIT_ARRAY& bits) { push(bits.get_data(), bits.n_bits()); }
    void repeat(bool bit, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            push(bit);
    }
    void push_word(unsigned value, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            push((value >> i) & 1);
    }
    bool operator==(const PGMIO_JTAG_BITS& other) const { return m_n == other.m_n && m_bytes == other.m_bytes; }

private:
    size_t m_n = 0;
    std::vector<unsigned char> m_bytes;
};

// One position of the chain and what it gets.
struct PGMIO_JTAG_SLOT {
    PGM_CHAIN_ELEMENT* element;
    const PGM_JTAG_INFO* jtag;
    bool configure;
};

// What a read-back checks, for writers that act on a mismatch.
enum class PGMIO_JTAG_CHECK { NONE, IDCODE, CONF_DONE, BLANK_CHECK, VERIFY };

// Receives the steps as the bits to shift. Bit vectors hold the whole
// scan (the device nearest TDO first); padding gives the bits that go
// before (header: the devices between the addressed one and TDO) and after
// (trailer: those between TDI and it) every following scan, and comes only
// when it changes.
class PGMIO_JTAG_STEP_SINK {
public:
    virtual ~PGMIO_JTAG_STEP_SINK() = default;
    virtual void comment(const std::string& text) = 0;
    // Run-Test/Idle clocks (n may be 0: nothing).
    virtual void clocks(unsigned n) = 0;
    // A wait in Run-Test/Idle, microseconds (0: nothing).
    virtual void wait_us(unsigned us) = 0;
    virtual void padding(const PGMIO_JTAG_BITS& ir_header, const PGMIO_JTAG_BITS& ir_trailer,
                         const PGMIO_JTAG_BITS& dr_header, const PGMIO_JTAG_BITS& dr_trailer) = 0;
    virtual void ir_scan(const PGMIO_JTAG_BITS& bits) = 0;
    // expected and mask are null or both given.
    virtual void dr_scan(const PGMIO_JTAG_BITS& tdi, const PGMIO_JTAG_BITS* expected, const PGMIO_JTAG_BITS* mask,
                         PGMIO_JTAG_CHECK check) = 0;
};

// The message IDs a writer posts its refusals with.
struct PGMIO_JTAG_WRITER_MSGS {
    unsigned bad_chain;
    unsigned unsupported_operation;
};

// The positions of the chain, checked. False after posting why.
bool pgmio_collect_jtag_slots(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const PGMIO_JTAG_WRITER_MSGS& msgs,
                              std::vector<PGMIO_JTAG_SLOT>* slots);
// Every step of the chain's work, in order. False after the bitstream
// builder posted why.
bool pgmio_write_jtag_steps(const std::vector<PGMIO_JTAG_SLOT>& slots, PGMIO_JTAG_STEP_SINK& sink);

// The idle clocks, waits and padding the walk uses.
constexpr unsigned PGMIO_JTAG_IDCODE_BITS = 32;
constexpr unsigned PGMIO_JTAG_POWER_UP_WAIT_US = 100000;
constexpr unsigned PGMIO_JTAG_POWER_UP_CLOCKS = 100000;
constexpr unsigned PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS = 16;
constexpr unsigned PGMIO_JTAG_CONFIG_IDLE_CLOCKS = 8192;

// The scans of single devices and of the whole chain over the slots, with
// the padding each needs given to the sink when it changes.
class PGMIO_JTAG_WALKER {
public:
    PGMIO_JTAG_WALKER(const std::vector<PGMIO_JTAG_SLOT>& slots, PGMIO_JTAG_STEP_SINK& sink)
        : m_slots(slots), m_sink(sink)
    {
    }

    void comment(const std::string& text) { m_sink.comment(text); }
    void clocks(unsigned n) { m_sink.clocks(n); }
    void wait_us(unsigned us) { m_sink.wait_us(us); }
    // An instruction scan of one device.
    void instruction(size_t target, PGM_INSTR_NAME role);
    // A data scan of one device; expected and mask may be null.
    void data(size_t target, const PGMIO_JTAG_BITS& tdi, const PGMIO_JTAG_BITS* expected,
              const PGMIO_JTAG_BITS* mask, PGMIO_JTAG_CHECK check);
    // The same over the whole chain, the selected devices taking `role`
    // and every other one BYPASS.
    void chain_instruction(PGM_INSTR_NAME role);
    // The IDCODE registers of the selected devices, one BYPASS bit for the
    // others.
    void chain_idcode_check();
    // The next scan gives its padding whether it changed or not: code that
    // may run on its own (a procedure of its own) starts so.
    void forget_padding() { m_aimed = false; }

private:
    // The padding for scans of the device at `target` alone, or none for
    // scans of the whole chain (target past the end).
    void aim(size_t target);

    const std::vector<PGMIO_JTAG_SLOT>& m_slots;
    PGMIO_JTAG_STEP_SINK& m_sink;
    bool m_aimed = false;
    PGMIO_JTAG_BITS m_hir, m_tir, m_hdr, m_tdr;
};
