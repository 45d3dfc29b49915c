#include "pgmio_svf.h"

#include "pgmio_jtag_steps.h"
#include "pgmio_f2p.h"
#include "pgmio_msgs.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr unsigned MIN_LINE_WIDTH = 16;
constexpr unsigned MAX_LINE_WIDTH = 255;
// Clock rate of the clock form of waits without a frequency.
constexpr unsigned DEFAULT_WAIT_CLOCK_HZ = 1000000;

using BITS = PGMIO_JTAG_BITS;
using SLOT = PGMIO_JTAG_SLOT;

// The chain's statements, as text.
class SVF_TEXT : public PGMIO_JTAG_STEP_SINK {
public:
    SVF_TEXT(bool clock_waits, bool check_tdo, unsigned frequency_hz,
             unsigned line_width)
        : m_clock_waits(clock_waits), m_check_tdo(check_tdo), m_frequency_hz(frequency_hz),
          m_width(line_width)
    {
    }

    std::string& text() { return m_text; }

    void comment(const std::string& text) override { m_text += "! " + text + "\n"; }
    void line(const std::string& text) { m_text += text + "\n"; }

    void frequency()
    {
        if (m_frequency_hz == 0)
            return;
        char text[64];
        std::snprintf(text, sizeof text, "FREQUENCY %.2E HZ;", double(m_frequency_hz));
        line(text);
    }

    void clocks(unsigned n) override
    {
        if (n)
            line("RUNTEST " + std::to_string(n) + " TCK;");
    }

    void wait_us(unsigned us) override
    {
        if (us == 0)
            return;
        if (m_clock_waits) {
            const uint64_t hz = m_frequency_hz ? m_frequency_hz : DEFAULT_WAIT_CLOCK_HZ;
            const uint64_t n = (uint64_t(us) * hz + 999999) / 1000000;
            line("RUNTEST " + std::to_string(n) + " TCK;");
            return;
        }
        char text[64];
        std::snprintf(text, sizeof text, "RUNTEST %.2E SEC;", double(us) / 1e6);
        line(text);
    }

    // HIR/TIR/HDR/TDR.
    void padding(const BITS& hir, const BITS& tir, const BITS& hdr, const BITS& tdr) override
    {
        scan("HIR", hir, nullptr, nullptr);
        scan("TIR", tir, nullptr, nullptr);
        scan("HDR", hdr, nullptr, nullptr);
        scan("TDR", tdr, nullptr, nullptr);
    }

    void ir_scan(const BITS& bits) override { scan("SIR", bits, nullptr, nullptr); }

    // Read-backs carry TDO and MASK only when the writer checks TDO.
    void dr_scan(const BITS& tdi, const BITS* expected, const BITS* mask, PGMIO_JTAG_CHECK) override
    {
        scan("SDR", tdi, m_check_tdo ? expected : nullptr, m_check_tdo ? mask : nullptr);
    }

private:
    // "<kind> <n> TDI (<hex>) [TDO (<hex>) MASK (<hex>)];"
    void scan(const char* kind, const BITS& tdi, const BITS* expected, const BITS* mask)
    {
        std::string head = std::string(kind) + " " + std::to_string(tdi.size());
        if (tdi.size() == 0) {
            line(head + ";");
            return;
        }
        m_text += head;
        m_column = head.size();
        field("TDI", tdi);
        if (expected && mask) {
            field("TDO", *expected);
            field("MASK", *mask);
        }
        m_text += ";\n";
    }

    // " NAME (<hex>)", breaking lines so that none exceeds the width.
    void field(const char* name, const BITS& bits)
    {
        const std::string open = std::string(" ") + name + " (";
        if (m_column + open.size() + 2 > m_width) {
            m_text += "\n";
            m_column = 0;
        }
        m_text += open;
        m_column += open.size();
        static const char DIGITS[] = "0123456789ABCDEF";
        const size_t digits = (bits.size() + 3) / 4;
        for (size_t k = digits; k-- > 0;) {
            // Room for this digit and, after the last one, the ")" and ";".
            const size_t need = k == 0 ? 3 : 1;
            if (m_column + need > m_width) {
                m_text += "\n";
                m_column = 0;
            }
            const unsigned byte = bits.data()[k / 2];
            unsigned nibble = (k % 2 ? byte >> 4 : byte) & 0xF;
            m_text += DIGITS[nibble];
            ++m_column;
        }
        m_text += ")";
        ++m_column;
    }

    bool m_clock_waits;
    bool m_check_tdo;
    unsigned m_frequency_hz;
    unsigned m_width;
    std::string m_text;
    size_t m_column = 0;
};

} // namespace

PGMIO_SVF::PGMIO_SVF(int wait_form, bool check_tdo, unsigned frequency_hz, int line_width, bool append)
    : m_clock_waits(wait_form != 0), m_check_tdo(check_tdo), m_frequency_hz(frequency_hz),
      m_line_width(line_width >= int(MIN_LINE_WIDTH) && line_width <= int(MAX_LINE_WIDTH) ? unsigned(line_width)
                                                                                         : MAX_LINE_WIDTH),
      m_append(append)
{
}

bool PGMIO_SVF::format(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const std::string& name, std::string* text) const
{
    std::vector<SLOT> slots;
    if (!text || !pgmio_collect_jtag_slots(chain, {PGMIO_MSG_SVF_BAD_CHAIN, PGMIO_MSG_SVF_UNSUPPORTED_OPERATION}, &slots))
        return false;

    SVF_TEXT svf(m_clock_waits, m_check_tdo, m_frequency_hz, m_line_width);
    if (!name.empty())
        svf.comment(name);
    svf.comment("JTAG chain of " + std::to_string(slots.size()) + " devices, first next to TDI:");
    for (size_t i = 0; i < slots.size(); ++i)
        svf.comment("  " + std::to_string(i + 1) + ": " + slots[i].element->get_device()->get_name() + ", IR " +
                    std::to_string(slots[i].jtag->get_ir_length()) + " bits" +
                    (slots[i].configure ? ", configure" : ""));
    svf.frequency();
    svf.line("ENDIR IDLE;");
    svf.line("ENDDR IDLE;");
    svf.line("STATE RESET;");
    svf.line("STATE IDLE;");
    if (!pgmio_write_jtag_steps(slots, svf))
        return false;
    text->swap(svf.text());
    return true;
}

bool PGMIO_SVF::create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const std::string& name,
                                   const FIO_PATH& path) const
{
    std::string text;
    if (!format(chain, name, &text))
        return false;
    const std::string& file_name = path.fullpath();
    std::FILE* file = file_name.empty() ? nullptr : std::fopen(file_name.c_str(), m_append ? "ab" : "wb");
    if (!file) {
        pgmio_post_error(PGMIO_MSG_CANT_WRITE_FILE, file_name);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        pgmio_post_error(PGMIO_MSG_CANT_WRITE_FILE, file_name);
        return false;
    }
    return true;
}
