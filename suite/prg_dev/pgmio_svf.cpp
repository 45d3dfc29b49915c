#include "pgmio_svf.h"

#include "pgmio_f2p.h"
#include "pgmio_msgs.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr unsigned MIN_LINE_WIDTH = 16;
constexpr unsigned MAX_LINE_WIDTH = 255;
constexpr unsigned IDCODE_BITS = 32;
// Clock rate of the clock form of waits without a frequency.
constexpr unsigned DEFAULT_WAIT_CLOCK_HZ = 1000000;
// The family whose bitstream must end on a byte boundary of the chain.
constexpr unsigned BYTE_ALIGNED_FAMILY = DEV_FAMILY_FPGA_71;

// Bits in shift order: bit i is the i-th bit shifted (byte i / 8, bit i % 8).
class BITS {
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
    bool operator==(const BITS& other) const { return m_n == other.m_n && m_bytes == other.m_bytes; }

private:
    size_t m_n = 0;
    std::vector<unsigned char> m_bytes;
};

// One position of the chain and what it gets.
struct SLOT {
    PGM_CHAIN_ELEMENT* element;
    const PGM_JTAG_INFO* jtag;
    bool configure;
};

// The chain's statements, as text.
class SVF_TEXT {
public:
    SVF_TEXT(const std::vector<SLOT>& slots, bool clock_waits, bool check_tdo, unsigned frequency_hz,
             unsigned line_width)
        : m_slots(slots), m_clock_waits(clock_waits), m_check_tdo(check_tdo), m_frequency_hz(frequency_hz),
          m_width(line_width)
    {
    }

    std::string& text() { return m_text; }

    void comment(const std::string& text) { m_text += "! " + text + "\n"; }
    void line(const std::string& text) { m_text += text + "\n"; }

    void frequency()
    {
        if (m_frequency_hz == 0)
            return;
        char text[64];
        std::snprintf(text, sizeof text, "FREQUENCY %.2E HZ;", double(m_frequency_hz));
        line(text);
    }

    void clocks(unsigned n)
    {
        if (n)
            line("RUNTEST " + std::to_string(n) + " TCK;");
    }

    void wait_us(unsigned us)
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

    // HIR/TIR/HDR/TDR for scans of the device at `target` alone, or none for
    // scans of the whole chain (target past the end). Written only when they
    // change.
    void aim(size_t target)
    {
        BITS hir, tir, hdr, tdr;
        if (target < m_slots.size()) {
            for (size_t i = m_slots.size(); i-- > target + 1;) {
                hir.push(*m_slots[i].jtag->instr(DEVDB_INSTR_BYPASS));
                hdr.push(false);
            }
            for (size_t i = target; i-- > 0;) {
                tir.push(*m_slots[i].jtag->instr(DEVDB_INSTR_BYPASS));
                tdr.push(false);
            }
        }
        if (m_aimed && hir == m_hir && tir == m_tir && hdr == m_hdr && tdr == m_tdr)
            return;
        scan("HIR", hir, nullptr, nullptr);
        scan("TIR", tir, nullptr, nullptr);
        scan("HDR", hdr, nullptr, nullptr);
        scan("TDR", tdr, nullptr, nullptr);
        m_hir = hir;
        m_tir = tir;
        m_hdr = hdr;
        m_tdr = tdr;
        m_aimed = true;
    }

    // An instruction scan of one device.
    void instruction(size_t target, PGM_INSTR_NAME role)
    {
        aim(target);
        BITS bits;
        bits.push(*m_slots[target].jtag->instr(role));
        scan("SIR", bits, nullptr, nullptr);
    }

    // A data scan of one device; expected and mask may be null.
    void data(size_t target, const BITS& tdi, const BITS* expected, const BITS* mask)
    {
        aim(target);
        scan("SDR", tdi, m_check_tdo ? expected : nullptr, m_check_tdo ? mask : nullptr);
    }

    // The same over the whole chain, the selected devices taking `role`
    // and every other one BYPASS.
    void chain_instruction(PGM_INSTR_NAME role)
    {
        aim(m_slots.size());
        BITS bits;
        for (size_t i = m_slots.size(); i-- > 0;)
            bits.push(*m_slots[i].jtag->instr(m_slots[i].configure ? role : DEVDB_INSTR_BYPASS));
        scan("SIR", bits, nullptr, nullptr);
    }

    // The IDCODE registers of the selected devices, one BYPASS bit for the
    // others.
    void chain_idcode_check()
    {
        aim(m_slots.size());
        BITS tdi, expected, mask;
        for (size_t i = m_slots.size(); i-- > 0;) {
            const SLOT& slot = m_slots[i];
            if (!slot.configure) {
                tdi.push(false);
                expected.push(false);
                mask.push(false);
                continue;
            }
            tdi.push_word(0, IDCODE_BITS);
            expected.push_word(slot.jtag->get_idcode(0) & slot.jtag->get_idcode_mask(0), IDCODE_BITS);
            mask.push_word(slot.jtag->get_idcode_mask(0), IDCODE_BITS);
        }
        scan("SDR", tdi, m_check_tdo ? &expected : nullptr, m_check_tdo ? &mask : nullptr);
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

    const std::vector<SLOT>& m_slots;
    bool m_clock_waits;
    bool m_check_tdo;
    unsigned m_frequency_hz;
    unsigned m_width;
    std::string m_text;
    size_t m_column = 0;
    bool m_aimed = false;
    BITS m_hir, m_tir, m_hdr, m_tdr;
};

std::string position_text(size_t index) { return std::to_string(index + 1); }

std::string hex_text(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// Whether the writer can express the element's work.
bool is_sram_configuration(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element->get_device();
    const DEVDB_FAMILY* family = devdb_find_family(device->get_user_family_type());
    const PGM_DEVICE_CAPABILITY& caps = device->get_capability();
    // The special treatments around a configuration (I/O reload, oscillator
    // bypass) are not written.
    return element->get_operation_mask() == PGM_OP_PROGRAM && family && family->sram_config &&
           caps.config_delay_us != 0 && caps.special_treat == 0 && !element->is_farnow(false) &&
           !element->is_ekp(false);
}

// The positions of the chain, checked. False after posting why.
bool collect_slots(const std::vector<PGM_CHAIN_ELEMENT*>* chain, std::vector<SLOT>* slots)
{
    if (!chain || chain->empty()) {
        pgmio_post_error(PGMIO_MSG_SVF_BAD_CHAIN, "the chain has no devices");
        return false;
    }
    bool any = false;
    for (size_t i = 0; i < chain->size(); ++i) {
        PGM_CHAIN_ELEMENT* element = (*chain)[i];
        const PGM_DEVICE* device = element ? element->get_device() : nullptr;
        if (!device) {
            pgmio_post_error(PGMIO_MSG_SVF_BAD_CHAIN, "the device at position " + position_text(i) + " is not known");
            return false;
        }
        const PGM_JTAG_INFO* jtag = device->get_jtag_info();
        if (jtag->get_ir_length() == 0) {
            pgmio_post_error(PGMIO_MSG_SVF_BAD_CHAIN,
                             "device " + device->get_name() + " at position " + position_text(i) + " has no JTAG port");
            return false;
        }
        const bool wanted = element->get_operation_mask() != 0 && !element->get_exclusion_flag();
        if (wanted && !is_sram_configuration(element)) {
            pgmio_post_error(PGMIO_MSG_SVF_UNSUPPORTED_OPERATION, hex_text(element->get_operation_mask()),
                             device->get_name(), position_text(i));
            return false;
        }
        const PGMIO_BITFIELD* data = element->get_bitfield();
        if (wanted && (!data || data->get_n_bits() == 0)) {
            pgmio_post_error(PGMIO_MSG_NO_PROGRAMMING_FILE, device->get_name());
            return false;
        }
        slots->push_back(SLOT{element, jtag, wanted});
        any = any || wanted;
    }
    if (!any) {
        pgmio_post_error(PGMIO_MSG_SVF_BAD_CHAIN, "no device of the chain has an operation to write");
        return false;
    }
    return true;
}

// The configuration data scan of the FPGA at `position`, from the bitstream
// builder the engine configures with: the alignment zeros, the bitstream
// and the trailing ones the builder puts after it. False after the builder
// posted why.
bool configuration_bits(PGM_CHAIN_ELEMENT* element, size_t position, BITS* bits)
{
    const PGM_DEVICE* device = element->get_device();
    bool ok = false;
    std::unique_ptr<PGMIO_BIT_VECTOR> stream(PGMIO_F2P::create_concatenated_bitstream(
        element, &ok, true, true, device->get_capability().bitstream_option, PGMIO_CONFIG_SCHEME_PS, false, nullptr));
    if (!ok || !stream)
        return false;
    if (device->get_family_type() == BYTE_ALIGNED_FAMILY && position % 8 != 0)
        bits->repeat(false, 8 - position % 8);
    bits->push(stream->get_data(), size_t(stream->get_length()) + PGMIO_SVF::TRAILING_BITS);
    return true;
}

void write_idcode_check(SVF_TEXT& svf, const SLOT& slot, size_t position)
{
    svf.instruction(position, DEVDB_INSTR_IDCODE);
    svf.clocks(PGMIO_SVF::INSTRUCTION_IDLE_CLOCKS);
    BITS tdi, expected, mask;
    tdi.push_word(0, IDCODE_BITS);
    expected.push_word(slot.jtag->get_idcode(0) & slot.jtag->get_idcode_mask(0), IDCODE_BITS);
    mask.push_word(slot.jtag->get_idcode_mask(0), IDCODE_BITS);
    svf.data(position, tdi, &expected, &mask);
    svf.clocks(1);
}

bool write_configuration(SVF_TEXT& svf, const SLOT& slot, size_t position)
{
    const PGM_DEVICE_CAPABILITY& caps = slot.element->get_device()->get_capability();
    svf.comment("Configure device " + position_text(position) + " (" + slot.element->get_device()->get_name() + ")");
    if (caps.power_up_instr) {
        svf.instruction(position, DEVDB_INSTR_POWER_UP);
        svf.clocks(PGMIO_SVF::INSTRUCTION_IDLE_CLOCKS);
        svf.wait_us(PGMIO_SVF::POWER_UP_WAIT_US);
        svf.clocks(PGMIO_SVF::POWER_UP_CLOCKS);
    }
    write_idcode_check(svf, slot, position);
    if (caps.pre_config_instr) {
        svf.instruction(position, DEVDB_INSTR_PRE_CONFIG);
        svf.clocks(PGMIO_SVF::INSTRUCTION_IDLE_CLOCKS);
    }
    if (slot.element->get_halt_flag()) {
        svf.instruction(position, DEVDB_INSTR_HALT);
        svf.clocks(PGMIO_SVF::INSTRUCTION_IDLE_CLOCKS);
    }

    svf.instruction(position, DEVDB_INSTR_PROGRAM);
    if (caps.idle_clocks)
        svf.clocks(PGMIO_SVF::INSTRUCTION_IDLE_CLOCKS);
    svf.wait_us(caps.config_delay_us);
    if (caps.idle_clocks)
        svf.clocks(PGMIO_SVF::CONFIG_IDLE_CLOCKS);
    BITS bitstream;
    if (!configuration_bits(slot.element, position, &bitstream))
        return false;
    svf.data(position, bitstream, nullptr, nullptr);

    if (caps.status_bits != 0 && caps.conf_done_bit < caps.status_bits) {
        svf.comment("CONF_DONE of device " + position_text(position));
        svf.instruction(position, DEVDB_INSTR_STATUS);
        svf.clocks(PGMIO_SVF::INSTRUCTION_IDLE_CLOCKS);
        BITS tdi, expected, mask;
        for (unsigned i = 0; i < caps.status_bits; ++i) {
            tdi.push(false);
            expected.push(i == caps.conf_done_bit);
            mask.push(i == caps.conf_done_bit);
        }
        svf.data(position, tdi, &expected, &mask);
        svf.clocks(1);
    }
    return true;
}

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
    if (!text || !collect_slots(chain, &slots))
        return false;

    SVF_TEXT svf(slots, m_clock_waits, m_check_tdo, m_frequency_hz, m_line_width);
    if (!name.empty())
        svf.comment(name);
    svf.comment("JTAG chain of " + std::to_string(slots.size()) + " devices, first next to TDI:");
    for (size_t i = 0; i < slots.size(); ++i)
        svf.comment("  " + position_text(i) + ": " + slots[i].element->get_device()->get_name() + ", IR " +
                    std::to_string(slots[i].jtag->get_ir_length()) + " bits" +
                    (slots[i].configure ? ", configure" : ""));
    svf.frequency();
    svf.line("ENDIR IDLE;");
    svf.line("ENDDR IDLE;");
    svf.line("STATE RESET;");
    svf.line("STATE IDLE;");

    unsigned startup_clocks = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        startup_clocks = std::max(startup_clocks, slots[i].element->get_device()->get_capability().startup_clocks);
        if (slots[i].configure && !write_configuration(svf, slots[i], i))
            return false;
    }

    svf.comment("Start-up of the configured devices");
    svf.chain_instruction(DEVDB_INSTR_STARTUP);
    svf.clocks(INSTRUCTION_IDLE_CLOCKS);
    svf.clocks(startup_clocks);
    svf.chain_instruction(DEVDB_INSTR_IDCODE);
    svf.clocks(INSTRUCTION_IDLE_CLOCKS);
    svf.chain_idcode_check();
    svf.clocks(1);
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
