// PGME_SFL_ALGORITHM: the configuration registers of the flashes that need a
// known set-up before they read and program reliably: a generic register
// read and write through an enhanced loader, a write clocked on the flash
// pins in dual or quad I/O, the non-volatile configuration check of
// `micron_flow` parts and the configuration check of `spansion_flow` parts.
//
// A 16-bit register travels as two bytes, each most significant bit first;
// here it is a wire word whose high byte goes first (for the non-volatile
// configuration: register bits 7..0, then bits 15..8).
#include "pgme_sfl_algorithm.h"

#include "devdb.h"
#include "pgme_sfl_internal.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

namespace {

constexpr unsigned ALL_DEVICES = 0xFFFFFFFF;
constexpr unsigned PIN_FRAME_CLOCK = 0x1F; // deselected, every data line high
constexpr unsigned PIN_OPCODE_WAIT_US = 1300;
constexpr unsigned NV_WRITE_WAIT_US = 200000;
constexpr unsigned SETUP_POLL_SEC = 1;

unsigned wire(unsigned first, unsigned second) { return (first << 8) | second; }


// Mirrors the low n bits of v and drops the rest: with n = 4, 0xC (1100) becomes 0x3 (0011). The
// pin clocks need this because the highest bit of a group sits on the lowest pin bit.
unsigned reverse_bits(unsigned v, unsigned n)
{
    unsigned r = 0;
    for (unsigned i = 0; i < n; ++i)
        if (v & (1u << i))
            r |= 1u << (n - 1 - i);
    return r;
}

} // namespace

// Yields the two register bytes a device should hold and the masks of the bits that count. With
// the override setting they come from the configuration; without it they follow from w, the
// device's m_asc_mode word, and from byte4. keep asks the caller to carry some detected bits over
// into the word it writes.
NV_EXPECTATION nv_expectation(unsigned w, bool byte4)
{
    if (cfg_is_on("PGM_LORIXQ_OVERWRITE_AUTO_SETTING", false)) {
        NV_EXPECTATION e{0xEF, 0xCF, 0x1F, 0xF0, false};
        if (byte4 && cfg_is_on("PGM_LORIXQ_ENABLE_FOUR_BYTE_ADDRESSING", false)) {
            bool single = cfg_is_on("PGM_LORIXQ_OPERATE_AT_SINGLE_MODE", false);
            e.first = 0xEE;
            e.second = single ? 0x4F : 0xAF;
        }
        // Later settings win: this pair replaces the four-byte choice above, and a non-zero
        // PGM_LORIXQ_REG_VALUE replaces both, high byte into first. The masks stay 0x1F and 0xF0
        // whichever pair is chosen.
        if (cfg_is_on("PGM_LORIXQ_COMPATIBLE_OLD_FAMILY", false)) {
            e.first = 0xEF;
            e.second = 0x8F;
        }
        unsigned value = unsigned(cfg_get_int_value("PGM_LORIXQ_REG_VALUE", 0));
        if (value) {
            e.first = (value >> 8) & 0xFF;
            e.second = value & 0xFF;
        }
        return e;
    }
    unsigned m = w & 0x1F, d = (w >> 9) & 0xF;
    bool bit5 = w & 0x20, field = (w >> 6) & 7;
    // A word of 0, which the caller passes when it has no mode for the device, lands here too.
    // Just bits 4..1 of the first byte are then compared.
    if (m != 7 && m != 13)
        return {0xEE, 0x0F, 0x1E, 0x00, true};
    unsigned first4 = byte4 ? 0xEE : 0xEF;
    if (d != 0)
        return {first4, (d << 4) | 0x0F, 0x1F, 0xF0, false};
    if (bit5)
        return {field ? first4 : 0xEFu, 0x8F, 0x1F, 0xF0, false};
    if (!byte4)
        return {0xEF, 0xCF, 0x1F, 0xF0, false};
    return {0xEE, m == 13 ? 0xAFu : 0x4Fu, 0x1F, 0xF0, false};
}

// Reads a register in two scans. The first call, with phase2 false, shifts the opcode frames into
// the loader and then calls itself with phase2 true, which scans them again under the push
// instruction and picks the answer out of the captured data. value becomes 0xFFFFFFFF when an
// instruction load or the second phase fails, and stays untouched when the width is wrong or the
// first frames cannot be written.
bool PGME_SFL_ALGORITHM::get_initial_numonyx_quad_spi(unsigned opcode, unsigned read_count, unsigned& value,
                                                      bool phase2)
{
    if (read_count != 8 && read_count != 16) {
        sfl_internal_error("read_count == 8 || read_count == 16", __LINE__);
        return false;
    }
    const unsigned n_chain = unsigned(chain_size());
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); },
                                  [&](unsigned) {
                                      PGM_BIT_ARRAY f(read_count + (phase2 ? 9 : 8));
                                      sfl_put_msb_first(f, 0, 8, opcode);
                                      return f;
                                  });
    const FRAMES frames = set.frames();
    if (!phase2) {
        bool loads = load_asc_instruction(read_count == 8 ? SFL_IP_LOAD_REGISTER : SFL_IP_LOAD_DATA_FRAME);
        loads = loads && load_jtag_instruction(DEVDB_INSTR_USER0, false);
        if (!write_frames(frames))
            return false;
        if (!loads) {
            value = 0xFFFFFFFF;
            return false;
        }
        unsigned temp = 0;
        bool ok = get_initial_numonyx_quad_spi(opcode, read_count, temp, true);
        value = ok ? temp : 0xFFFFFFFF;
        return ok;
    }
    bool loads = load_asc_instruction(read_count == 8 ? SFL_IP_PUSH_REGISTER : SFL_IP_PUSH_DATA_FRAME);
    loads = loads && load_jtag_instruction(DEVDB_INSTR_USER0, false);
    unsigned n = make_first_to_last_shift_stream(frames, &m_tdi);
    std::vector<unsigned char> tdo(n / 8 + 1, 0);
    TAPX_OPEN* open = open_handle();
    if (!open || sfl_posted(tapx_access_dr(open, n, 16, 0, n, m_tdi, 0, n, tdo.data())) ||
        sfl_posted(tapx_flush(open)))
        return false;
    if (!loads) {
        value = 0xFFFFFFFF;
        return false;
    }
    unsigned result = 0;
    // The bits of several active devices are ORed into one value, so it equals a register's
    // content when a single device is active.
    for (unsigned p = 0; p < n_chain; ++p) {
        if (!is_active(p))
            continue;
        PGM_BIT_ARRAY answer(read_count + 9);
        std::vector<PGM_BIT_ARRAY*> out(n_chain, nullptr);
        out[p] = &answer;
        if (!extract_enhanced_tdo_data(tdo.data(), n, out, n_chain - 1 - p, p, 0, false))
            return false;
        // The answer starts at bit 9, highest bit first: for 16 bits, index 9 gives result bit 15
        // and index 24 gives bit 0.
        for (unsigned i = 0; i < read_count; ++i)
            if (answer.get_bit(read_count + 8 - i))
                result |= 1u << i;
    }
    value = result;
    sfl_debug(VORDAN::fmt_sprintf("Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode,
                                  read_count, value));
    return true;
}

// Sends write enable, then one frame of opcode and value, scanned once under the load instruction
// and again, unchanged, under the push instruction. value goes out highest bit first, so its high
// byte leads. The method does not wait for the flash to finish; callers poll the status
// afterwards.
bool PGME_SFL_ALGORITHM::set_initial_numonyx_quad_spi(unsigned opcode, unsigned write_count, unsigned value)
{
    bool enabled = write_enable(ALL_DEVICES, SFL_WRITE_ENABLE);
    if (write_count != 8 && write_count != 16) {
        sfl_internal_error("write_count == 8 || write_count == 16", __LINE__);
        return false;
    }
    const unsigned n_chain = unsigned(chain_size());
    // A failed write enable leaves no frames, which the length check below
    // catches.
    SFL_FRAME_SET set;
    if (enabled)
        set = frame_set([&](unsigned i) { return is_active(i); },
                        [&](unsigned) {
                            PGM_BIT_ARRAY f(write_count + 8);
                            sfl_put_msb_first(f, 0, 8, opcode);
                            sfl_put_msb_first(f, 8, write_count, value);
                            return f;
                        });
    const FRAMES frames = set.frames();
    bool loads = load_asc_instruction(write_count == 8 ? SFL_IP_LOAD_REGISTER : SFL_IP_LOAD_DATA_FRAME);
    loads = loads && load_jtag_instruction(DEVDB_INSTR_USER0, false);
    unsigned n = make_last_to_first_shift_stream(frames, &m_tdi);
    if (n <= n_chain) {
        sfl_internal_error("n_tdi > this->device_chain().size()", __LINE__);
        return false;
    }
    sfl_debug(VORDAN::fmt_sprintf("Initiate flash with 0x%02X instruction and with %d bits and value is 0x%04X",
                                  opcode, write_count, value));
    std::vector<unsigned char> stream(m_tdi, m_tdi + n / 8 + 1);
    if (!scan_dr(n, stream.data(), nullptr))
        return false;
    if (loads) {
        loads = load_asc_instruction(write_count == 8 ? SFL_IP_PUSH_REGISTER : SFL_IP_PUSH_DATA_FRAME);
        loads = loads && load_jtag_instruction(DEVDB_INSTR_USER0, false);
    }
    if (!scan_dr(n, stream.data(), nullptr))
        return false;
    return loads;
}

// Clocks a register write straight onto the flash pins, one 5-bit frame per clock: deselect, write
// enable, deselect, opcode and data, deselect. The gap between the two commands is needed because
// a flash takes write enable into effect when it is deselected.
bool PGME_SFL_ALGORITHM::set_powerful_initial_numonyx_quad_spi(unsigned opcode, unsigned bit_count, unsigned value,
                                                               unsigned mode)
{
    if (mode != 2 && mode != 4) {
        sfl_internal_error("mode == 2 || mode == 4", __LINE__);
        return false;
    }
    if (bit_count > 32) {
        sfl_internal_error("count <= 32", __LINE__);
        return false;
    }
    const unsigned opc = 8 / mode, n = bit_count / mode;
    // Three deselected clocks, two opcodes and the data: a 16-bit write takes 2 * 3 + 4 + 1 = 11
    // clocks in quad and 2 * 5 + 8 + 1 = 19 in dual. Eight bits in quad give exactly 9.
    const unsigned total_clock = 2 * (opc + 1) + n + 1;
    if (total_clock < 9) {
        sfl_internal_error("total_clock >= 9", __LINE__);
        return false;
    }
    // Bytes into clocks, high bits first; quad: a nibble per clock (pin bit
    // 0 = nibble bit 3); dual: a bit pair per clock on lines 1 and 0, lines 2
    // and 3 high.
    auto clocks_of = [mode](unsigned byte, std::vector<unsigned>& out) {
        // Both forms stay at or below 0x0F, so bit 4 is low and the flash remains selected. 0xC8
        // becomes 0x03, 0x01 in quad and 0x0F, 0x03, 0x07, 0x03 in dual.
        if (mode == 4) {
            out.push_back(reverse_bits(byte >> 4, 4));
            out.push_back(reverse_bits(byte & 0xF, 4));
        } else {
            for (int shift = 6; shift >= 0; shift -= 2)
                out.push_back((reverse_bits((byte >> shift) & 3, 2) << 2) | 3);
        }
    };
    std::vector<unsigned> data;
    data.push_back(PIN_FRAME_CLOCK);
    clocks_of(SFL_WRITE_ENABLE, data);
    const unsigned data_opcode_start = unsigned(data.size());
    data.push_back(PIN_FRAME_CLOCK);
    if (data[data_opcode_start] != PIN_FRAME_CLOCK) {
        sfl_internal_error("data[data_opcode_start] == 0x1F", __LINE__);
        return false;
    }
    clocks_of(opcode, data);
    // Low byte first, the reverse of set_initial_numonyx_quad_spi: 0xCFEF here puts 0xEF and then
    // 0xCF on the wire, the same order that 0xEFCF gives there.
    if (bit_count > 8) {
        for (unsigned b = 0; b < bit_count / 8; ++b)
            clocks_of((value >> (8 * b)) & 0xFF, data);
    } else {
        clocks_of(value & 0xFF, data);
        data.resize(data.size() - (8 - bit_count) / mode);
    }
    // Catches widths above 8 that are not a multiple of 8: 12 bits in quad need 3 data clocks, but
    // the loop above adds 2 for the one whole byte.
    if (data.size() != total_clock - 1) {
        sfl_internal_error("total_clock == data_opcode_start", __LINE__);
        return false;
    }
    data.push_back(PIN_FRAME_CLOCK);

    const unsigned n_chain = unsigned(chain_size());
    bool loads = true;
    for (unsigned k = 0; k < total_clock; ++k) {
        if (k == 0) {
            loads = load_asc_instruction(SFL_IP_PIN_CONTROL);
            loads = loads && load_jtag_instruction(DEVDB_INSTR_USER0, false);
        }
        SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); },
                                      [&](unsigned) { return PGM_BIT_ARRAY::from_dword(5, data[k] & 0x1F); });
        unsigned bits = make_last_to_first_shift_stream(set.frames(), &m_tdi);
        if (bits <= n_chain) {
            sfl_internal_error("n_tdi > this->device_chain().size()", __LINE__);
            return false;
        }
        if (!scan_dr(bits, m_tdi, nullptr))
            return false;
        if (!loads)
            return false;
        // Clock opc + 2 is the first clock of the opcode, 4 in quad and 6 in dual, so the wait
        // comes once per command, after write enable has been closed.
        if (k == opc + 2)
            tapx_delay(m_open_ids[0], PIN_OPCODE_WAIT_US);
    }
    return load_asc_instruction(SFL_IP_ACCESS_REQUEST);
}

// Reads five registers for the log. When switched on, the first failed read ends the dump and also
// fails the set-up that called it.
bool PGME_SFL_ALGORITHM::numonyx_debug_dump()
{
    if (!cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", false))
        return true;
    static const struct {
        unsigned opcode, bits;
    } reads[] = {{SFL_READ_NV_CONFIG, 16},
                 {SFL_READ_VOLATILE_CONFIG, 8},
                 {SFL_READ_ENHANCED_VOLATILE_CONFIG, 8},
                 {SFL_READ_STATUS, 8},
                 {SFL_READ_FLAG_STATUS, 8}};
    bool ok = true;
    for (auto& r : reads) {
        unsigned v = 0;
        ok = get_initial_numonyx_quad_spi(r.opcode, r.bits, v, false);
        if (!ok)
            break;
    }
    return ok;
}

// With check false, writes fixed register values through the pins in the mode given by
// m_quad_read_mode, without reading first. With check true, reads the non-volatile configuration
// and rewrites it just when the bits that count differ. Both paths finish with the debug dump if
// they succeed.
bool PGME_SFL_ALGORITHM::initial_numonyx_quad_spi(unsigned device, bool check)
{
    if (!check) {
        if (get_total_active() != 1) {
            sfl_internal_error("this->get_total_active() == 1", __LINE__);
            return false;
        }
        unsigned mode = m_quad_read_mode;
        sfl_debug(mode == 4 ? "Trying Numonyx Quad Mode" : "Trying Numonyx Dual Mode");
        bool ok = set_powerful_initial_numonyx_quad_spi(SFL_WRITE_NV_CONFIG, 16, 0xCFEF, mode);
        // A fixed wait in place of a status poll. The non-volatile register acts from the next
        // power-up; the volatile ones written next act at once.
        tapx_delay(m_open_ids[0], NV_WRITE_WAIT_US);
        if (ok) {
            ok = set_powerful_initial_numonyx_quad_spi(SFL_WRITE_VOLATILE_CONFIG, 8, 0xC8, mode);
            tapx_delay(m_open_ids[0], 1);
            if (ok)
                ok = set_powerful_initial_numonyx_quad_spi(SFL_WRITE_ENHANCED_VOLATILE_CONFIG, 8, 0xCF, mode);
        } else {
            tapx_delay(m_open_ids[0], 1);
        }
        tapx_delay(m_open_ids[0], 1);
        return ok && numonyx_debug_dump();
    }
    const PGMDEV_SFL_FLASH_INFO* r = flash_record(device);
    unsigned w = m_asc_mode && device < chain_size() ? m_asc_mode[device] : 0;
    NV_EXPECTATION e = nv_expectation(w, r && r->byte4_addressing);
    unsigned expected = wire(e.first, e.second), mask = wire(e.mask_first, e.mask_second);
    unsigned detected = 0;
    if (!get_initial_numonyx_quad_spi(SFL_READ_NV_CONFIG, 16, detected, false))
        return false;
    if (((expected ^ detected) & mask) == 0)
        return numonyx_debug_dump();
    // Bits 8..4 are taken from the flash: an expected 0xEE0F and a detected 0xFFFF give 0xEFFF.
    // They lie outside the mask of this case, so the comparison above ignored them.
    if (e.keep)
        expected = (expected & 0xFE0F) | (detected & 0x01F0);
    sfl_debug(VORDAN::fmt_sprintf("Expected NV Config Reg: 0x%02X, 0x%02X -- but detected 0x%02X, 0x%02X",
                                  (expected & mask) & 0xFF, ((expected & mask) >> 8) & 0xFF, (detected & mask) & 0xFF,
                                  ((detected & mask) >> 8) & 0xFF));
    if (!set_initial_numonyx_quad_spi(SFL_WRITE_NV_CONFIG, 16, expected))
        return false;
    if (!poll_status_enhanced(ALL_DEVICES, SETUP_POLL_SEC, false))
        return false;
    return numonyx_debug_dump();
}

bool PGME_SFL_ALGORITHM::initial_spansion_flow(unsigned device)
{
    unsigned cr = 0;
    bool read = get_initial_numonyx_quad_spi(SFL_READ_CONFIG, 8, cr, false);
    sfl_debug(VORDAN::fmt_sprintf("Device %d is Spansion Quad SPI - Configuration Register is 0x%02X", device + 1, cr));
    // Bits 7 and 1 must be set and bit 6 clear: 0x82 passes, 0xC2 does not. After a failed read cr
    // is 0 or 0xFFFFFFFF, and neither passes, so the failure is reported below.
    if ((cr & 0xC2) == 0x82)
        return read;
    // The 16 bits go out as 0x00 for the status register and 0x82 for the configuration register.
    // A failed read stops the chain before anything is written.
    bool ok = read && set_initial_numonyx_quad_spi(SFL_WRITE_STATUS, 16, 0x0082) &&
              poll_status_enhanced(ALL_DEVICES, SETUP_POLL_SEC, false);
    sfl_debug(VORDAN::fmt_sprintf(ok ? "Device %d is Spansion Quad SPI - Successfully overwrite Status/Configuration "
                                       "Register with 0x0082"
                                     : "Device %d is Spansion Quad SPI - Fail to overwrite Status/Configuration "
                                       "Register with 0x0082",
                                  device + 1));
    return ok;
}
