#include "pgmio_kex.h"

#include "pgmio_bcx_jtag.h"
#include "pgmio_jtag_steps.h"
#include "pgmio_msgs.h"
#include "pgmio_output_file.h"

#include <map>

namespace {

using BITS = PGMIO_JTAG_BITS;
using SLOT = PGMIO_JTAG_SLOT;

// Opcodes of the byte code written here.
enum : unsigned {
    OP_PUSH = 0x40,
    OP_JZ = 0x50,
    OP_EXIT = 0x25,
    OP_IRSCAN_VALUE = 0x17,
    OP_DRPRE_ONES = 0x1C,
    OP_DRPOST_ONES = 0x1E,
    OP_IRPRE_ONES = 0x20,
    OP_IRPOST_ONES = 0x22,
    OP_DRSCAN = 0x51,
    OP_IRSCAN = 0x52,
    OP_DRPRE = 0x53,
    OP_DRPOST = 0x54,
    OP_IRPRE = 0x55,
    OP_IRPOST = 0x56,
    OP_DRCAPTURE = 0x82,
    OP_WAIT = 0x84,
    OP_COMPARE = 0xC0,
};
constexpr uint32_t IDLE = 1;

std::vector<unsigned char> bytes_of(const BITS& bits)
{
    return std::vector<unsigned char>(bits.data(), bits.data() + (bits.size() + 7) / 8);
}

// The chain's steps as byte code.
class KEX_CODE : public PGMIO_JTAG_STEP_SINK {
public:
    KEX_CODE() : m_image(2)
    {
        m_main = m_image.procedure("configure", 0);
    }

    void comment(const std::string&) override {}

    void clocks(unsigned n) override
    {
        if (n)
            wait(n, 0);
    }

    void wait_us(unsigned us) override
    {
        if (us)
            wait(0, us);
    }

    // DR and IR preambles (the header bits, shifted first) and postambles.
    void padding(const BITS& ir_header, const BITS& ir_trailer, const BITS& dr_header,
                 const BITS& dr_trailer) override
    {
        pad(dr_header, OP_DRPRE_ONES, OP_DRPRE);
        pad(dr_trailer, OP_DRPOST_ONES, OP_DRPOST);
        pad(ir_header, OP_IRPRE_ONES, OP_IRPRE);
        pad(ir_trailer, OP_IRPOST_ONES, OP_IRPOST);
    }

    std::vector<unsigned char> finish()
    {
        push(0);
        m_image.op(OP_EXIT);
        // The failed read-backs.
        for (const auto& exit : m_exits) {
            const uint32_t at = m_image.code_address();
            for (uint32_t jump : exit.second)
                m_image.patch(jump, at);
            push(uint32_t(exit.first));
            m_image.op(OP_EXIT);
        }
        m_image.action("CONFIGURE", {m_main});
        return m_image.image();
    }

private:
    void push(uint32_t value) { m_image.op(OP_PUSH, value); }

    void wait(uint32_t clocks, uint32_t us)
    {
        push(0);
        push(0);
        push(us);
        push(clocks);
        m_image.op(OP_WAIT, IDLE, IDLE);
    }

    // A read-only array of the bits (one per distinct content).
    uint32_t rom(const BITS& bits)
    {
        const std::string key(reinterpret_cast<const char*>(bits.data()), (bits.size() + 7) / 8);
        const auto found = m_roms.find(std::make_pair(bits.size(), key));
        if (found != m_roms.end())
            return found->second;
        const uint32_t index = m_image.rom_bool_array("r" + std::to_string(m_roms.size()), bytes_of(bits),
                                                      uint32_t(bits.size()), false);
        m_roms.emplace(std::make_pair(bits.size(), key), index);
        return index;
    }

    // A writable array of at least `bits` bits for captures.
    uint32_t capture_array(size_t bits)
    {
        auto found = m_captures.find(bits);
        if (found != m_captures.end())
            return found->second;
        const uint32_t index = m_image.bool_array("c" + std::to_string(bits), uint32_t(bits));
        m_captures.emplace(bits, index);
        return index;
    }

    // Padding of `bits` from an array, or none.
    void pad(const BITS& bits, unsigned ones_opcode, unsigned array_opcode)
    {
        if (bits.size() == 0) {
            push(0);
            m_image.op(ones_opcode);
            return;
        }
        // Version 2 ranges: the end index, then the start.
        push(uint32_t(bits.size() - 1));
        push(0);
        m_image.op(array_opcode, rom(bits));
    }

    void ir_scan(const BITS& bits) override
    {
        if (bits.size() <= 32) {
            uint32_t value = 0;
            for (size_t i = 0; i < bits.size(); ++i)
                value |= uint32_t((bits.data()[i / 8] >> (i % 8)) & 1) << i;
            push(uint32_t(bits.size()));
            push(value);
            m_image.op(OP_IRSCAN_VALUE);
            return;
        }
        scan(OP_IRSCAN, bits);
    }

    void scan(unsigned opcode, const BITS& bits)
    {
        // Version 2: count, end index, start index.
        push(uint32_t(bits.size()));
        push(uint32_t(bits.size() - 1));
        push(0);
        m_image.op(opcode, rom(bits));
    }

    void dr_scan(const BITS& tdi, const BITS* expected, const BITS* mask, PGMIO_JTAG_CHECK check) override
    {
        if (tdi.size() == 0)
            return;
        if (!expected || !mask || check == PGMIO_JTAG_CHECK::NONE) {
            scan(OP_DRSCAN, tdi);
            return;
        }
        const uint32_t n = uint32_t(tdi.size());
        const uint32_t captured = capture_array(n);
        // Count; TDI end and start; TDO end and start.
        push(n);
        push(n - 1);
        push(0);
        push(n - 1);
        push(0);
        m_image.op(OP_DRCAPTURE, rom(tdi), captured);
        // Mask, expected and captured ranges, each as end and start.
        for (int k = 0; k < 3; ++k) {
            push(n - 1);
            push(0);
        }
        m_image.op(OP_COMPARE, captured, rom(*expected), rom(*mask));
        m_image.op(OP_JZ, 0);
        m_exits[check == PGMIO_JTAG_CHECK::IDCODE ? PGMIO_KEX::EXIT_WRONG_DEVICE
                                                  : PGMIO_KEX::EXIT_CONFIGURATION_FAILED]
            .push_back(m_image.code_address() - 4);
    }

    PGMIO_KEX_IMAGE m_image;
    uint32_t m_main;
    std::map<std::pair<size_t, std::string>, uint32_t> m_roms;
    std::map<size_t, uint32_t> m_captures;
    // Exit code -> the operand addresses of the jumps to it.
    std::map<int, std::vector<uint32_t>> m_exits;
};

} // namespace

bool PGMIO_KEX::build(const std::vector<PGM_CHAIN_ELEMENT*>* chain, std::vector<unsigned char>* image) const
{
    std::vector<SLOT> slots;
    if (!image ||
        !pgmio_collect_jtag_slots(chain, {PGMIO_MSG_KEX_BAD_CHAIN, PGMIO_MSG_KEX_UNSUPPORTED_OPERATION}, &slots))
        return false;
    KEX_CODE code;
    if (!pgmio_write_jtag_steps(slots, code))
        return false;
    *image = code.finish();
    return true;
}

bool PGMIO_KEX::create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, bool) const
{
    std::vector<unsigned char> image;
    return build(chain, &image) && pgmio_write_output_file(path.fullpath(), image.data(), image.size());
}
