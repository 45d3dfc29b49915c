// PGME_SFL_ALGORITHM: what it sends to the serial flash through the loader:
// the frame encoders, write enable, status and block-protect polls, the id
// reads with their database lookup and file check, and 4-byte addressing.
#include "pgme_sfl_algorithm.h"

#include "devdb.h"
#include "pgm_pcf_container.h"
#include "pgme_sfl_internal.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

namespace {

constexpr unsigned ALL_DEVICES = 0xFFFFFFFF;
// Microseconds between two status polls. The legacy loop and the enhanced push step both wait this
// long after a busy answer.
constexpr unsigned POLL_DELAY_US = 100;
// Fixed wait in microseconds (15 ms) after a status-register write that clears start-up
// protection. The callers queue it because unprotect_atmel_device does not poll for the end of the
// write.
constexpr unsigned UNPROTECT_WAIT_US = 15000;
// Image sizes in bits.
constexpr uint64_t BITS_256_MBIT = 0x10000000;
// A shift right by 20 turns these sizes into Mbits: 0x1000000 >> 20 is 16. check_file compares
// with this value to let a half_size flash take an image larger than its own recorded size.
constexpr uint64_t BITS_16_MBIT = 0x1000000;
// Secondary devices whose 8-bit id must be confirmed by the JEDEC id.
constexpr unsigned JEDEC_CONFIRMED_DEVICES[] = {0x61, 0x66, 0x6A, 0x6E, 0x72};


// Reads `n` bits from `at` upwards, the first one becoming the most significant: captured bits 1,
// 0, 1 give 5. This matches the order in which the flash sends its bytes. `n` must not exceed 32,
// or the first bits are shifted out of the result.
unsigned get_msb_first(const PGM_BIT_ARRAY& frame, unsigned at, unsigned n)
{
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = (v << 1) | (frame.get_bit(at + i) ? 1 : 0);
    return v;
}

// Puts the opcode in the first 8 bits and leaves the rest of the frame as clocks for dummy bytes
// or the answer, so `bits` must be at least 8. The capturing frames here are one bit longer than
// opcode, dummy bytes and answer together, because the answer comes back one clock late.
PGM_BIT_ARRAY opcode_frame(unsigned bits, unsigned op)
{
    PGM_BIT_ARRAY f(bits);
    sfl_put_msb_first(f, 0, 8, op);
    return f;
}

bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Size in bits of the image assigned to the element's first secondary device, taken from the first
// file entry. An element without a flash, or a flash without a file entry, gives 0.
uint64_t image_bits(const PGM_CHAIN_ELEMENT* e)
{
    const PGM_DEVICE* flash = e->get_sec_device(0);
    const std::vector<PGMIO_PCF_FILE_INFO>* pcf = flash ? pgmio_find_pcf_entry(flash->get_pcf_name()) : nullptr;
    return pcf && !pcf->empty() ? (*pcf)[0].get_device_bit_count() : 0;
}

} // namespace

// --- Encoders --------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::make_asc_instruction(unsigned op, unsigned char* buffer, unsigned address_bits,
                                              unsigned address)
{
    // The address must be whole bytes, since the flash takes it bytewise after the opcode.
    if (!buffer || address_bits % 8 != 0) {
        sfl_internal_error("buffer != NULL && address_bits % 8 == 0", __LINE__);
        return false;
    }
    PGM_BIT_ARRAY f(8 + address_bits);
    sfl_put_msb_first(f, 0, 8, op);
    sfl_put_msb_first(f, 8, address_bits, address);
    // Bits are only ORed in, so the caller must pass a zeroed buffer of at least (8 +
    // address_bits) / 8 bytes, which is 4 for a 24-bit address. Opcode 0x02 sent most significant
    // bit first sets frame bit 6, so buffer[0] becomes 0x40.
    for (unsigned i = 0; i < f.n_bits(); ++i)
        if (f.get_bit(i))
            buffer[i / 8] |= (unsigned char)(1u << (i % 8));
    return true;
}

bool PGME_SFL_ALGORITHM::make_asc_instruction(unsigned op, PGM_BIT_ARRAY& frame, unsigned address_bits,
                                              unsigned address, unsigned gap, unsigned data_bytes,
                                              const unsigned char* data)
{
    // `gap` counts the bits left untouched between address and data. With a 24-bit address, no gap
    // and 256 data bytes the frame needs 8 + 24 + 2048 = 2080 bits and the data starts at bit 32.
    // A longer frame is accepted and its tail stays as the caller made it.
    if (address_bits % 8 != 0 || frame.n_bits() < 8 + address_bits + gap + 8 * data_bytes ||
        (data_bytes && !data)) {
        sfl_internal_error("array->n_bits() >= 8 + address_bits + gap + 8 * data_bytes", __LINE__);
        return false;
    }
    sfl_put_msb_first(frame, 0, 8, op);
    sfl_put_msb_first(frame, 8, address_bits, address);
    sfl_put_data(frame, 8 + address_bits + gap, data_bytes, data);
    return true;
}

bool PGME_SFL_ALGORITHM::make_asc_enhanced_program_instruction(PGM_BIT_ARRAY& frame, unsigned address_bits,
                                                               unsigned address, unsigned gap, unsigned data_bytes,
                                                               const unsigned char* data, bool with_write_enable)
{
    // The three leading bytes are the write-enable opcode or zero, a zero byte and the
    // page-program opcode. A 24-bit address therefore starts at bit 24 and, without a gap, the
    // data at bit 48; 256 data bytes need 2096 bits.
    if (address_bits % 8 != 0 || frame.n_bits() < 24 + address_bits + gap + 8 * data_bytes ||
        (data_bytes && !data)) {
        sfl_internal_error("array->n_bits() >= 24 + address_bits + gap + 8 * data_bytes", __LINE__);
        return false;
    }
    // Without write enable the first byte is sent as zero instead of being dropped, so address and
    // data keep the same offsets in both forms.
    sfl_put_msb_first(frame, 0, 8, with_write_enable ? unsigned(SFL_WRITE_ENABLE) : 0u);
    sfl_put_msb_first(frame, 8, 8, 0);
    sfl_put_msb_first(frame, 16, 8, SFL_PAGE_PROGRAM);
    sfl_put_msb_first(frame, 24, address_bits, address);
    sfl_put_data(frame, 24 + address_bits + gap, data_bytes, data);
    return true;
}

bool PGME_SFL_ALGORITHM::make_sst_program_instruction(PGM_BIT_ARRAY& frame, unsigned address_bits, unsigned address,
                                                      unsigned gap, unsigned data_bytes, const unsigned char* data)
{
    return make_asc_instruction(SFL_SST_WORD_PROGRAM, frame, address_bits, address, gap, data_bytes, data);
}

// --- Write enable and polls --------------------------------------------------------

bool PGME_SFL_ALGORITHM::write_enable(unsigned device, unsigned op)
{
    // Sends `op` as a bare one-byte command, so it serves any opcode without address or data.
    // Elements that are inactive or not addressed add a single 0 bit for their BYPASS register.
    // The legacy frame has 9 bits, the enhanced one 8, because the enhanced path loads the command
    // and then pushes it in separate steps.
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i) && (device == ALL_DEVICES || device == i); },
                                  [&](unsigned) { return opcode_frame(m_enhanced_sfl ? 8 : 9, op); });
    const FRAMES frames = set.frames();
    if (m_enhanced_sfl)
        return enhanced_command(SFL_IP_LOAD_COMMAND, SFL_IP_PUSH_COMMAND, frames);
    return legacy_shift(frames, nullptr);
}

bool PGME_SFL_ALGORITHM::poll_status(unsigned timeout)
{
    // In the 17-bit frame, bits 0 to 7 carry the opcode, bit 8 is the one-clock lag and bits 9 to
    // 16 return the status register, most significant bit first. Status bit b is thus captured bit
    // 16 - b, and bit 16 is the write-in-progress flag.
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); }, [&](unsigned i) { (void)i; return opcode_frame(17, SFL_READ_STATUS); });
    const FRAMES frames = set.frames();
    uint64_t start = gen_clock_now_us();
    for (;;) {
        std::vector<PGM_BIT_ARRAY> answers;
        if (!legacy_shift(frames, &answers))
            return false;
        bool busy = false;
        // One busy flash is enough to keep waiting, so the loop ends when every active device has
        // finished. All of them are sampled by the same chain-wide scan.
        for (unsigned i = 0; i < chain_size() && !busy; ++i)
            busy = is_active(i) && answers[i].get_bit(16);
        if (!busy)
            return true;
        // `timeout` is in seconds and the elapsed time is cut to whole seconds before the
        // comparison. With a timeout of 5 the poll gives up once 6 full seconds have passed. The
        // check follows the scan, so the status is read at least once even with a timeout of 0.
        if ((gen_clock_now_us() - start) / 1000000 > timeout) {
            sfl_debug("timeout");
            return false;
        }
        tapx_delay(m_open_ids[0], POLL_DELAY_US);
        tapx_flush(m_open_ids[0]);
    }
}

bool PGME_SFL_ALGORITHM::load_enhanced_poll_status(unsigned device, unsigned position, bool flag_status)
{
    (void)device;
    const PGMDEV_SFL_FLASH_INFO* r = flash_record(position);
    // A flash whose record lacks a flag-status register needs no such poll. The load step reports
    // success and the matching push step reports not busy, both without shifting anything, so
    // callers can request the flag poll for any flash.
    if (flag_status && !(r && r->flag_status))
        return true;
    // First half of the two-step status read: the loader is given opcode and register byte, 16
    // bits. push_enhanced_poll_status then runs it and collects the answer, so the two must be
    // called in this order for the same position.
    PGM_BIT_ARRAY frame = opcode_frame(16, flag_status ? SFL_READ_FLAG_STATUS : SFL_READ_STATUS);
    if (!load_enhanced_sfl_asc_instruction(SFL_IP_LOAD_REGISTER, position) ||
        !load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, position, false))
        return false;
    SFL_FRAME_SET set = single_frame(position, frame);
    const FRAMES frames = set.frames();
    write_frames(frames);
    return true;
}

bool PGME_SFL_ALGORITHM::push_enhanced_poll_status(unsigned device, unsigned position, unsigned timeout,
                                                   bool flag_status)
{
    (void)device;
    (void)timeout;
    const PGMDEV_SFL_FLASH_INFO* r = flash_record(position);
    if (flag_status && !(r && r->flag_status))
        return false;
    PGM_BIT_ARRAY frame = opcode_frame(17, SFL_READ_STATUS);
    if (!load_enhanced_sfl_asc_instruction(SFL_IP_PUSH_REGISTER, position) ||
        !load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, position, false))
        return false;
    if (flag_status) {
        SFL_FRAME_SET set = single_frame(position, frame);
        const FRAMES frames = set.frames();
        unsigned n = make_first_to_last_shift_stream(frames, &m_tdi);
        scan_dr(n, m_tdi, nullptr);
        return false;
    }
    PGM_BIT_ARRAY answer;
    if (!capture_enhanced(position, frame, answer))
        return false;
    bool busy = answer.get_bit(16);
    // The pause between polls sits here, after a busy answer, so the loop in poll_status_enhanced
    // has no delay of its own.
    if (busy) {
        tapx_delay(m_open_ids[0], POLL_DELAY_US);
        tapx_flush(m_open_ids[0]);
    }
    return busy;
}

// Polls the active devices one after the other, a load and a push for each, and repeats the whole
// round until none is busy. A user stop ends the loop with false.
bool PGME_SFL_ALGORITHM::poll_status_enhanced(unsigned device, unsigned timeout, bool flag_status)
{
    uint64_t start = gen_clock_now_us();
    while (!(m_programmer && m_programmer->get_user_stop())) {
        // The deadline is tested before the round, not after it. One more round therefore runs
        // once time is up, and a flash that finishes in that round still counts as done.
        bool timed_out = (gen_clock_now_us() - start) / 1000000 > timeout;
        if (timed_out)
            sfl_debug("timeout");
        bool loads = true;
        bool busy = false;
        for (unsigned p = 0; p < chain_size(); ++p) {
            if (!is_active(p))
                continue;
            if (loads)
                loads = load_enhanced_poll_status(device, p, flag_status);
            // Once a device has answered busy, the remaining ones are not pushed in this round,
            // because the round has to be repeated anyway. The next round loads each active device
            // again.
            if (!busy)
                busy = push_enhanced_poll_status(device, p, timeout, flag_status);
        }
        if (busy && timed_out)
            return false;
        if (!busy || timed_out)
            return loads;
    }
    return false;
}

// --- Block protection --------------------------------------------------------------

bool PGME_SFL_ALGORITHM::poll_blockprotect()
{
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); }, [&](unsigned i) { (void)i; return opcode_frame(17, SFL_READ_STATUS); });
    const FRAMES frames = set.frames();
    std::vector<PGM_BIT_ARRAY> answers;
    if (!legacy_shift(frames, &answers))
        return false;
    bool any = false;
    for (unsigned i = 0; i < chain_size(); ++i) {
        if (!is_active(i))
            continue;
        // By the 16 - b rule of the status frame, captured bits 14, 13 and 12 are status bits 2, 3
        // and 4, the block-protect bits. For the flash with id 0x10 status bit 4 is left out of
        // the test, so its value there does not count as protection.
        const PGMDEV_SFL_FLASH_INFO* r = flash_record(i);
        bool no_bp2 = r && r->vordan_id == 0x10;
        bool protected_sectors =
            answers[i].get_bit(14) || answers[i].get_bit(13) || (!no_bp2 && answers[i].get_bit(12));
        if (protected_sectors) {
            sfl_debug(VORDAN::fmt_sprintf("Legacy: Protected sector(s) detected in device %d",
                                          device_chain_ref()[i]->get_tap_position() + 1));
            any = true;
        }
    }
    return any;
}

// Loads the status read for one device. It needs push_enhanced_poll_blockprotect for the same
// position afterwards to obtain the register.
bool PGME_SFL_ALGORITHM::load_enhanced_poll_blockprotect(unsigned device, unsigned position)
{
    (void)device;
    PGM_BIT_ARRAY frame = opcode_frame(16, SFL_READ_STATUS);
    if (!load_enhanced_sfl_asc_instruction(SFL_IP_LOAD_REGISTER, position) ||
        !load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, position, false))
        return false;
    SFL_FRAME_SET set = single_frame(position, frame);
    const FRAMES frames = set.frames();
    return write_frames(frames);
}

// Returns the protection level of one flash as a compact number, 0 meaning that no protection bit
// is set. A position without a flash record has an empty mask and also gives 0.
unsigned PGME_SFL_ALGORITHM::push_enhanced_poll_blockprotect(unsigned device, unsigned position, bool* direction)
{
    (void)device;
    PGM_BIT_ARRAY frame = opcode_frame(17, SFL_READ_STATUS);
    if (!load_enhanced_sfl_asc_instruction(SFL_IP_PUSH_REGISTER, position) ||
        !load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, position, false))
        return 0;
    PGM_BIT_ARRAY answer;
    if (!capture_enhanced(position, frame, answer))
        return 0;
    // Rebuilds the status byte with register bit 0 from captured bit 16 up to register bit 7 from
    // captured bit 9.
    unsigned s = 0;
    for (unsigned b = 0; b < 8; ++b)
        s |= unsigned(answer.get_bit(16 - b)) << b;
    const PGMDEV_SFL_FLASH_INFO* r = flash_record(position);
    unsigned mask = r ? r->protection_value : 0;
    unsigned level = 0, out_bit = 0;
    // Gathers the status bits selected by the mask into adjacent low bits, because the protection
    // bits of some flashes are not contiguous. With mask 0x5C and status 0x48, register bits 2, 3,
    // 4 and 6 map to level bits 0 to 3; bits 3 and 6 are set, so the level is 2 + 8 = 10.
    for (unsigned b = 0; b < 8; ++b) {
        if (!(mask & (1u << b)))
            continue;
        if (s & (1u << b))
            level |= 1u << out_bit;
        ++out_bit;
    }
    // `*direction` is set to true but not cleared here, so the caller must initialise it to false.
    // When several devices are polled, one with its bottom bit set is enough to turn it on.
    if (direction && r && r->bottom_value && (r->bottom_value & s))
        *direction = true;
    return level;
}

unsigned PGME_SFL_ALGORITHM::poll_blockprotect_enhanced(unsigned device, bool single, bool* direction)
{
    bool loads = true;
    unsigned last = 0;
    bool any = false;
    for (unsigned p = 0; p < chain_size(); ++p) {
        if (!is_active(p))
            continue;
        if (loads)
            loads = load_enhanced_poll_blockprotect(device, p);
        last = push_enhanced_poll_blockprotect(device, p, direction);
        if (last) {
            sfl_debug(VORDAN::fmt_sprintf("Enhanced: Protected sector(s) detected in device %d",
                                          device_chain_ref()[p]->get_tap_position() + 1));
            any = true;
        }
    }
    // With `single` the result is the packed level of the last active device, which is meaningful
    // when one device is active. Otherwise it is 1 if some active device showed protection, else
    // 0.
    return single ? last : (any ? 1 : 0);
}

// Writes each flash's unprotect_value to its status register. A flash accepts this write only
// after a write enable, so write_enable must come directly before, and the caller must wait for
// the write to finish afterwards.
bool PGME_SFL_ALGORITHM::unprotect_atmel_device(unsigned device)
{
    SFL_FRAME_SET set = frame_set(
        [&](unsigned i) {
            const PGMDEV_SFL_FLASH_INFO* r = flash_record(i);
            // Elements with spansion_flow set in their record are left out and add one 0 bit to
            // the scan like an inactive element.
            return is_active(i) && (device == ALL_DEVICES || device == i) && !(r && r->spansion_flow);
        },
        [&](unsigned i) {
            PGM_BIT_ARRAY f = opcode_frame(m_enhanced_sfl ? 16 : 17, SFL_WRITE_STATUS);
            sfl_put_msb_first(f, 8, 8, flash_record(i) ? flash_record(i)->unprotect_value : 0);
            return f;
        });
    const FRAMES frames = set.frames();
    if (m_enhanced_sfl)
        return enhanced_command(SFL_IP_LOAD_REGISTER, SFL_IP_PUSH_REGISTER, frames);
    return legacy_shift(frames, nullptr);
}

// --- Id reads -----------------------------------------------------------------------

namespace {

// Formats the id shown to the user. A flash matching both name prefixes is shown by its memory_id,
// every other one by its vordan_id.
std::string siid_text(const PGMDEV_SFL_FLASH_INFO& r)
{
    bool own_quad = starts_with(r.manufacturer_name, "VORDAN") && starts_with(r.device_name, "LORIXQ");
    return VORDAN::fmt_sprintf("0x%X", unsigned(own_quad ? r.memory_id : r.vordan_id));
}

} // namespace

bool PGME_SFL_ALGORITHM::read_silicon_id_active(unsigned device, unsigned position)
{
    // The 41 bits are 8 for the opcode, 24 for three dummy bytes, 1 for the lag and 8 for the id,
    // which therefore sits in bits 33 to 40.
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); }, [&](unsigned i) { (void)i; return opcode_frame(41, SFL_READ_SILICON_ID); });
    const FRAMES frames = set.frames();
    std::vector<PGM_BIT_ARRAY> answers;
    if (!legacy_shift(frames, &answers))
        return false;
    if (position >= chain_size() || !is_active(position))
        return false;
    unsigned tap = device_chain_ref()[position]->get_tap_position();
    unsigned char id = (unsigned char)get_msb_first(answers[position], 33, 8);
    m_jedec_id = id;
    bool found = m_flash_manager->flash_id_database_mapping(true, position, &id);
    // An 8-bit id missing from the database leads to the 24-bit JEDEC id read. That read replaces
    // m_jedec_id, which until then holds the one-byte id, and sets the flash mapping that
    // flash_record uses below.
    if (!found)
        found = read_silicon_id_lorixs128(device, position);
    if (!found) {
        if (!m_read_id_only)
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
        return false;
    }
    if (!m_read_id_only)
        pgme_post_msg(MSG_PGME::I::DISPLAY_SIID(int(tap + 1), siid_text(*flash_record(position))));
    return true;
}

bool PGME_SFL_ALGORITHM::read_silicon_id_lorixs128(unsigned device, unsigned position)
{
    (void)device;
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); }, [&](unsigned i) { (void)i; return opcode_frame(33, SFL_READ_JEDEC_ID); });
    const FRAMES frames = set.frames();
    std::vector<PGM_BIT_ARRAY> answers;
    if (!legacy_shift(frames, &answers) || position >= chain_size())
        return false;
    // The bytes are stored in reverse order of arrival. After the opcode and the lag bit the first
    // byte is at bit 9, the second at 17 and the third at 25. A flash answering 0x20, 0xBA, 0x18
    // gives id {0x18, 0xBA, 0x20} and m_jedec_id 0x18BA20. The database lookup expects this order,
    // as in the enhanced push step.
    unsigned char id[3] = {(unsigned char)get_msb_first(answers[position], 25, 8),
                           (unsigned char)get_msb_first(answers[position], 17, 8),
                           (unsigned char)get_msb_first(answers[position], 9, 8)};
    m_jedec_id = unsigned(id[0]) << 16 | unsigned(id[1]) << 8 | id[2];
    return m_flash_manager->flash_id_database_mapping(false, position, id);
}

bool PGME_SFL_ALGORITHM::load_enhanced_sfl_read_siid(unsigned device, unsigned position, bool jedec)
{
    (void)device;
    sfl_debug(VORDAN::fmt_sprintf(jedec ? "Load read device ID instruction Device %d" : "Load read siid instruction Device %d",
                                  position + 1));
    // The JEDEC read takes 32 bits, opcode plus three id bytes. The 8-bit id read takes 40, opcode
    // plus three dummy bytes plus the id. Each has its own pair of load and push node
    // instructions, so `jedec` must be the same in both steps.
    PGM_BIT_ARRAY frame = opcode_frame(jedec ? 32 : 40, jedec ? SFL_READ_JEDEC_ID : SFL_READ_SILICON_ID);
    if (!load_enhanced_sfl_asc_instruction(jedec ? SFL_IP_LOAD_COMMAND_WORD : SFL_IP_LOAD_SIID, position) ||
        !load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, position, false))
        return false;
    SFL_FRAME_SET set = single_frame(position, frame);
    const FRAMES frames = set.frames();
    write_frames(frames);
    return true;
}

bool PGME_SFL_ALGORITHM::push_enhanced_sfl_read_siid(unsigned device, unsigned position, bool jedec)
{
    sfl_debug(VORDAN::fmt_sprintf(jedec ? "Push read device ID instruction Device %d" : "Push siid instruction Device %d",
                                  position + 1));
    PGM_BIT_ARRAY frame = opcode_frame(jedec ? 33 : 41, jedec ? SFL_READ_JEDEC_ID : SFL_READ_SILICON_ID);
    if (!load_enhanced_sfl_asc_instruction(jedec ? SFL_IP_PUSH_COMMAND_WORD : SFL_IP_PUSH_SIID, position) ||
        !load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, position, false))
        return false;
    PGM_BIT_ARRAY answer;
    if (!capture_enhanced(position, frame, answer))
        return false;
    // Offsets count back from the end of the frame so that both lengths share them: b0 starts at
    // bit 25 of 33 or at bit 33 of 41. In the 8-bit read b0 alone is the id, and b1 and b2 are
    // what was captured during the dummy bytes.
    unsigned l = answer.n_bits();
    unsigned b0 = get_msb_first(answer, l - 8, 8), b1 = get_msb_first(answer, l - 16, 8),
             b2 = get_msb_first(answer, l - 24, 8);
    m_jedec_id = b0 << 16 | b1 << 8 | b2;
    sfl_debug(VORDAN::fmt_sprintf("Memory info 0x%X, 0x%X, 0x%X", b2, b1, b0));
    const PGM_CHAIN_ELEMENT* e = device_chain_ref()[position];
    unsigned tap = e->get_tap_position();
    // The JEDEC form returns without posting a user message and without a further confirmation.
    // This ends the nesting when the 8-bit form below calls back into this method through
    // read_dev_id_lorixs128.
    if (jedec) {
        unsigned char id[3] = {(unsigned char)b0, (unsigned char)b1, (unsigned char)b2};
        bool found = m_flash_manager->flash_id_database_mapping(false, position, id);
        if (found) {
            const PGMDEV_SFL_FLASH_INFO* r = flash_record(position);
            sfl_debug(VORDAN::fmt_sprintf("Device %d has flash %s - %d Mbits, %d KBytes sector, %d die", tap + 1,
                                          r->device_name.c_str(), r->device_bit_size >> 20, r->device_sector_byte >> 10,
                                          unsigned(r->die_count)));
        }
        return found;
    }
    unsigned char id = (unsigned char)b0;
    bool found = m_flash_manager->flash_id_database_mapping(true, position, &id);
    // The JEDEC id is read when the 8-bit id is unknown, and also when it is known but the
    // selected flash is one whose id must be confirmed. In the second case the JEDEC result
    // replaces the first one, so a known 8-bit id alone does not suffice.
    bool confirm = !found;
    if (found) {
        const PGM_DEVICE* flash = e->get_sec_device(0);
        for (unsigned code : JEDEC_CONFIRMED_DEVICES)
            confirm = confirm || (flash && flash->get_device_code() == code);
    }
    if (confirm)
        found = read_dev_id_lorixs128(device, position);
    if (found && !m_read_id_only)
        pgme_post_msg(MSG_PGME::I::DISPLAY_SIID(int(tap + 1), siid_text(*flash_record(position))));
    // The error is posted while no flash has been counted at this position. With cascaded flashes,
    // an empty chip select after the first found flash is therefore no error here;
    // read_enhanced_sfl_siid decides what it means.
    if (!found && !m_read_id_only && m_detected_flash_count && m_detected_flash_count[position] == 0)
        pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
    return found;
}

bool PGME_SFL_ALGORITHM::read_dev_id_lorixs128(unsigned device, unsigned position)
{
    return load_enhanced_sfl_read_siid(device, position, true) && push_enhanced_sfl_read_siid(device, position, true);
}

// Compares the programming file with the detected flashes: `f` is the number of flashes the file
// is made for, `b` its total bits, `g` the number the loader can select, `n` the number found and
// `d` the bits of one found flash. It relies on the counts and the mapping left by the id loop.
bool PGME_SFL_ALGORITHM::check_file(unsigned k)
{
    const PGM_CHAIN_ELEMENT* e = device_chain_ref()[k];
    unsigned t = e->get_tap_position();
    const PGM_DEVICE* flash = nullptr;
    unsigned f = e->get_asc_dev_info(&flash);
    if (!flash || f < 1 || f > PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT) {
        sfl_internal_error("device != NULL && n_flash >= 1 && n_flash <= 3", __LINE__);
        return false;
    }
    uint64_t b = image_bits(e);
    unsigned g = m_cascaded_flash_count[k], n = m_detected_flash_count[k];
    const PGMDEV_SFL_FLASH_INFO* r = flash_record(k);
    uint64_t d = r ? r->device_bit_size : 0;
    if (g == 1 && f > 1) {
        pgme_post_msg(MSG_PGME::E::DOES_NOT_SUPPORT_MULTI_FLASH(int(t + 1)));
        return false;
    }
    if (g <= 1) {
        bool accepted;
        // A flash at least as large as the image is accepted, except that a flash of 256 Mbit or
        // more refuses an image below 256 Mbit unless the user setting allows it. A 128 Mbit image
        // is accepted on a 128 Mbit flash but refused on a 256 Mbit one. A flash smaller than the
        // image passes if its record is half_size and the image is exactly 16 Mbit.
        if (d >= b)
            accepted = cfg_is_on("PGME_ALLOW_ALL_SMALLER_FILE", false) || d < BITS_256_MBIT || b >= BITS_256_MBIT;
        else
            accepted = r && r->half_size && b == BITS_16_MBIT;
        if (!accepted)
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(t + 1)));
        return accepted;
    }
    // For cascaded flashes each one must match its share of the image exactly, and spare flashes
    // are allowed. A 1024 Mbit image for two flashes needs 512 Mbit parts and at least two of them
    // detected.
    if (b >= BITS_256_MBIT && b / f == d && n >= f)
        return true;
    pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(t + 1)));
    pgme_post_msg(MSG_PGME::E::MISMATCH_SFL_FLASH_SETUP(int(t + 1), int(f), int((b / f) >> 20), int(n), int(d >> 20)));
    return false;
}

// Identifies the flashes behind each selected loader, one chain element at a time and, within it,
// one chip select at a time. The original selection is kept in the backup and restored on every
// way out, and the file check runs after all ids are known.
bool PGME_SFL_ALGORITHM::read_enhanced_sfl_siid(unsigned device)
{
    backup_device_active_bool();
    bool ok = true;
    auto read8 = [&](unsigned t) {
        return load_enhanced_sfl_read_siid(device, t, false) && push_enhanced_sfl_read_siid(device, t, false);
    };
    for (unsigned k = 0; k < chain_size() && ok; ++k) {
        if (!m_backup_active_device[k])
            continue;
        set_active(k, true);
        sfl_debug(VORDAN::fmt_sprintf("Reading ID of Device %d", k + 1));
        unsigned t = k;
        bool stopped_unidentified = false;
        // The loop stops at the loader's own flash count or at the supported maximum, whichever is
        // smaller, so at most chip selects 0 to 2 are tried.
        for (unsigned ncs = 0; ncs < m_cascaded_flash_count[k] && ncs < PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT;
             ++ncs) {
            if (!set_device_ncso(t, ncs)) {
                ok = false;
                break;
            }
            bool identified = read8(t);
            if (identified) {
                // An identified flash gets the register set-up of its family right away, while its
                // chip select is still active. When ids alone are wanted, this set-up is skipped.
                const PGMDEV_SFL_FLASH_INFO* r = flash_record(t);
                if (!m_read_id_only && r->micron_flow)
                    initial_numonyx_quad_spi(t, true);
                else if (!m_read_id_only && r->spansion_flow)
                    initial_spansion_flow(t);
            } else if (!m_quad_capable[k]) {
                stopped_unidentified = true;
                break;
            } else {
                // On a loader marked quad capable a failed id read is tried again after the
                // register set-up in mode 4, and then once more in mode 2. If one of them
                // succeeds, the set-up is repeated with its check turned on, as for a flash that
                // answered at once.
                m_quad_read_mode = 4;
                initial_numonyx_quad_spi(t, false);
                identified = read8(t);
                if (!identified) {
                    m_quad_read_mode = 2;
                    initial_numonyx_quad_spi(t, false);
                    identified = read8(t);
                }
                if (!identified) {
                    stopped_unidentified = true;
                    break;
                }
                initial_numonyx_quad_spi(t, true);
            }
            const PGMDEV_SFL_FLASH_INFO* r = flash_record(t);
            // The order matters: write enable, status write, then the wait. Without the wait, the
            // next command could reach a flash that is still busy with its register write and
            // ignores it.
            if (r->startup_protected) {
                write_enable(device, SFL_WRITE_ENABLE);
                unprotect_atmel_device(device);
                tapx_delay(m_open_ids[0], UNPROTECT_WAIT_US);
            }
            unsigned index = m_flash_manager->get_flash_mapping_index(t, false);
            // The flash at chip select 0 sets the reference. Any further one must map to the same
            // database entry, since one record describes all flashes of the element.
            if (ncs == 0) {
                m_first_flash_index[k] = index;
            } else if (index != m_first_flash_index[k]) {
                if (!m_read_id_only)
                    pgme_post_msg(MSG_PGME::E::INCONSISTENT_MULTI_SPI_FLASH(int(t + 1)));
                ok = false;
                break;
            }
            ++m_detected_flash_count[k];
        }
        // An unanswered chip select ends the search but is a failure only if nothing was found
        // before it. With three chip selects and two flashes fitted, the count ends at 2 and the
        // mapping is set back to the first flash's entry, so later lookups describe the flashes
        // that exist.
        if (ok && stopped_unidentified) {
            if (m_detected_flash_count[k] > 0)
                m_flash_manager->set_flash_mapping_index(t, m_first_flash_index[k]);
            else
                ok = false;
        }
        sfl_debug(VORDAN::fmt_sprintf("Detected %d flash at device %d", m_detected_flash_count[k], k + 1));
        set_active(k, false);
    }
    if (!ok || m_read_id_only) {
        restore_device_active_bool();
        return ok;
    }
    // The backup array tells which elements take part, because the loop above has switched each of
    // them off again.
    for (unsigned k = 0; k < chain_size() && ok; ++k)
        if (m_backup_active_device[k])
            ok = check_file(k);
    restore_device_active_bool();
    return ok;
}

unsigned PGME_SFL_ALGORITHM::read_silicon_id(unsigned device)
{
    const unsigned n = unsigned(chain_size());
    // The tables are sized by the chain and rebuilt on each call, so results of an earlier read do
    // not leak into this one. The trailing parentheses zero them, which the detected-flash counter
    // depends on.
    delete[] m_quad_capable;
    delete[] m_backup_active_device;
    delete[] m_asc_mode;
    delete[] m_cascaded_flash_count;
    delete[] m_detected_flash_count;
    delete[] m_first_flash_index;
    m_quad_capable = new unsigned char[n]();
    m_backup_active_device = new unsigned char[n]();
    m_asc_mode = new unsigned[n]();
    m_cascaded_flash_count = new unsigned[n]();
    m_detected_flash_count = new unsigned[n]();
    m_first_flash_index = new unsigned[n]();
    for (unsigned i = 0; i < n; ++i) {
        const PGM_CHAIN_ELEMENT* e = device_chain_ref()[i];
        m_asc_mode[i] = e->get_asc_mode_info();
        // All ones marks an element for which no flash at chip select 0 has been identified yet.
        m_first_flash_index[i] = 0xFFFFFFFF;
        if (e->get_device() && e->get_device()->get_name() == "PGM_DUMMY_PART")
            pgme_post_msg(MSG_PGME::I::DUMMY_PART(int(i + 1)));
    }
    // The node information must come first, since it tells which loader generation answers, and
    // the access grant must be settled before any command goes to a flash.
    if (!determine_sld_node_info() || !determine_sfl_granted())
        return 0xFFFFFFFF;
    set_active_device(0, ALL_DEVICES, 0, 0xFFFFFFFF);
    // Starts with every loader in 3-byte address mode. Which flashes need 4 bytes is known only
    // after the ids have been read, and the mode is switched on further down.
    if (!enable_4byte_addressing(device, false))
        return 0;

    if (m_enhanced_sfl) {
        if (!read_enhanced_sfl_siid(device))
            return 0;
        if (m_read_id_only)
            return 1;
        unsigned result = 1;
        bool four_byte = false;
        for (unsigned d = 0; d < n; ++d) {
            // The backup array still holds the selection saved by read_enhanced_sfl_siid.
            if (!m_backup_active_device[d])
                continue;
            const PGMDEV_SFL_FLASH_INFO* r = flash_record(d);
            if (!r || !r->byte4_addressing)
                continue;
            // The loop goes on after a mismatch, so each unsuitable device gets its own message
            // before the result is returned as failed.
            if (m_sfl_ip_version && m_sfl_ip_version[d] != 3) {
                sfl_debug(VORDAN::fmt_sprintf("Device %d must be loaded with SFL version 3", d + 1));
                pgme_post_msg(MSG_PGME::E::INCOMPATIBLE_SFL_IP(256, int(d + 1)));
                result = 0;
            }
            four_byte = true;
        }
        // The loaders are switched to 4-byte addresses before the flashes are told to enter that
        // mode. If one device has failed the version check, neither step is done for the others.
        if (result && four_byte) {
            set_active_device(0, ALL_DEVICES, 0, 0xFFFFFFFF);
            const bool enabled = enable_4byte_addressing(device, true);
            set_active_device(0, ALL_DEVICES, 0, 0xFFFFFFFF);
            if (!enabled || !write_4byte_addressing(true, device, false))
                result = 0;
        }
        return result;
    }

    // The legacy path also reads one element at a time, by activating it alone, and stops at the
    // first failure. The saved selection is restored in either case.
    backup_device_active_bool();
    bool r = true;
    for (unsigned i = 0; i < n && r; ++i) {
        if (!m_backup_active_device[i])
            continue;
        unsigned tap = device_chain_ref()[i]->get_tap_position();
        sfl_debug(VORDAN::fmt_sprintf("Reading ID of Device %d", tap));
        set_active(i, true);
        r = read_silicon_id_active(device, tap);
        if (r) {
            const PGMDEV_SFL_FLASH_INFO* rec = flash_record(i);
            if (rec && rec->startup_protected) {
                write_enable(device, SFL_WRITE_ENABLE);
                unprotect_atmel_device(device);
                tapx_delay(m_open_ids[0], UNPROTECT_WAIT_US);
            }
        }
        set_active(i, false);
    }
    restore_device_active_bool();
    return r ? 1 : 0;
}

// --- 4-byte addressing ------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::enable_4byte_addressing(unsigned device, bool on)
{
    (void)device;
    // The array has its final size before pointers to its elements are collected. Growing it
    // inside the loop would move the elements and leave `frames` dangling.
    std::vector<PGM_BIT_ARRAY> own(chain_size());
    FRAMES frames;
    for (unsigned i = 0; i < chain_size(); ++i) {
        const PGMDEV_SFL_FLASH_INFO* r = flash_record(i);
        own[i] = PGM_BIT_ARRAY(1);
        // Each element contributes one bit, 1 when its active flash uses 4-byte addresses. In a
        // chain of three with such a flash on the middle device the bits are 0, 1, 0. With `on`
        // false all bits are 0, whatever the flash records say.
        own[i].set_bit(0, on && is_active(i) && r && r->byte4_addressing);
        frames.push_back(&own[i]);
    }
    if (!load_asc_instruction(SFL_IP_ADDRESS_MODE) || !load_jtag_instruction(DEVDB_INSTR_USER0, false))
        return false;
    if (!write_frames(frames))
        return false;
    // Selects the devices again and puts the access request back as the node instruction, so the
    // address-mode register is no longer the target of later data scans.
    set_active_device(0, ALL_DEVICES, 0, 0xFFFFFFFF);
    return load_asc_instruction(SFL_IP_ACCESS_REQUEST);
}

// Makes the flashes enter or leave 4-byte mode. Elements that take no part are switched inactive
// and are not switched back here, so the caller has to select its devices again before further
// work.
bool PGME_SFL_ALGORITHM::write_4byte_addressing(bool enter, unsigned device, bool explicit_exit)
{
    bool ok = set_device_ncso(true);
    // Some serial flashes accept a change of address mode only after a write enable, so one is
    // sent to all active devices first.
    if (ok)
        ok = write_enable(ALL_DEVICES, SFL_WRITE_ENABLE);
    std::vector<PGM_BIT_ARRAY> own(chain_size());
    FRAMES frames;
    for (unsigned i = 0; i < chain_size(); ++i) {
        const PGMDEV_SFL_FLASH_INFO* r = flash_record(i);
        bool in_scope = device == ALL_DEVICES || device == i;
        bool takes_part = in_scope && is_active(i) && r && r->byte4_addressing;
        // `explicit_exit` narrows the exit to flashes that have a database mapping and belong to
        // one of the two named families. It has no effect on entering.
        if (takes_part && !enter && explicit_exit)
            takes_part = m_flash_manager->get_flash_mapping_index(i, true) < 0xFFFFFFFF &&
                         (starts_with(r->manufacturer_name, "MACRONIX") || r->spansion_flow);
        if (takes_part) {
            if (r->spansion_flow) {
                // These flashes change mode through their bank register, 0x80 to enter and 0x00 to
                // leave, instead of by an opcode. The register is written at once, and their part
                // of the common command scan below is 8 zero bits.
                set_initial_numonyx_quad_spi(SFL_WRITE_BANK_REGISTER, 8, enter ? 0x80 : 0x00);
                own[i] = PGM_BIT_ARRAY(8);
            } else {
                own[i] = opcode_frame(8, enter ? SFL_ENTER_4BYTE_MODE : SFL_EXIT_4BYTE_MODE);
            }
        } else {
            set_active(i, false);
            own[i] = PGM_BIT_ARRAY(1);
        }
        frames.push_back(&own[i]);
    }
    if (!enhanced_command(SFL_IP_LOAD_COMMAND, SFL_IP_PUSH_COMMAND, frames))
        return false;
    // The chip-select pattern is reset before `ok` is looked at, so it is also reset when an
    // earlier step failed.
    return set_device_ncso(false) && ok;
}
