// ZENTI EEPROM CPLDs over JTAG ISP, worked word line by word line.
#include "pgme_zenti_algorithm.h"

#include "devdb.h"
#include "pgm_debug.h"
#include "pgme_cpld_algorithm.h"
#include "pgme_socket_compare.h"
#include "pgmio_bitfield.h"

#include <algorithm>

namespace {

// As an index this value stands for the whole chain: init then claims the opcodes of the first
// element, and exam takes every element instead of one tap position.
constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned LOCK_MS = 10000;
constexpr unsigned IDLE_1 = 1;
constexpr unsigned CLAIMED_INSTRUCTIONS = 78;
// Ten one bits, the largest value OPCODE_BITS can hold. claimed_opcodes uses it for an instruction
// the element lacks, so an instruction whose opcode is all ones is left out of the claim as well.
constexpr unsigned NO_INSTRUCTION = 1023;
constexpr unsigned OPCODE_BITS = 10;

constexpr PGM_INSTR_NAME INSTR_SAMPLE = DEVDB_INSTR_SAMPLE;
constexpr PGM_INSTR_NAME INSTR_ISP_ENABLE = DEVDB_INSTR_ISP_ENABLE;
constexpr PGM_INSTR_NAME INSTR_ISP_EXIT = DEVDB_INSTR_ISP_DISABLE;
constexpr PGM_INSTR_NAME INSTR_ERASE = DEVDB_INSTR_ERASE;
constexpr PGM_INSTR_NAME INSTR_PROGRAM = DEVDB_INSTR_PROGRAM;
constexpr PGM_INSTR_NAME INSTR_READ = DEVDB_INSTR_READ;

// Operation-mask bits of the steps' selections.
constexpr unsigned OP_ISP_CLAMP = 0x40;
constexpr unsigned OP_ERASE = 0x81;

// Programming-record flag bits and words.
constexpr uint32_t FLAG_MSR_TIMING = 0x40000;
constexpr uint32_t FLAG_ERASE_PARAM = 0x80000;
constexpr uint32_t FLAG_NO_PROGRAM_ADVANCE = 0x100000;
constexpr unsigned REC_VCC = 2;
constexpr unsigned REC_ERASE_PARAM = 114;
constexpr uint32_t DEFAULT_ERASE_PARAM = 10;
constexpr uint32_t STANDARD_ERASE = 0x10000;
// The base families whose silicon-id line carries MSR bytes.
constexpr unsigned MSR_FAMILIES[] = {DEV_FAMILY_ZENTI, DEV_FAMILY_ZENTI_48};
constexpr uint32_t MSR_TIMING_BYTE = 8;
constexpr uint32_t MSR_VPP_BYTE = 9;

// Waits, µs.
constexpr uint32_t ISP_WAIT_US = 1000;
constexpr uint32_t US_PER_MS = 1000;
// Features bit: the opens stay between the pass's elements.
constexpr unsigned FEATURE_KEEP_OPENS = 0x400;

constexpr uint32_t PROGRAM_DONE_ROW = 0;
constexpr uint32_t SECURITY_ROW = 1;
constexpr uint32_t FIRST_DATA_LINE = 2;

constexpr uint32_t IMAGE_WORDS = PGME_ZENTI_GEOMETRY::IMAGE_WORDS;

// A null element, or one without file info or a voltage record, reads as 0, so callers see every
// flag as clear rather than having to test for the record.
uint32_t record_flags(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_PCF_FILE_INFO* info = element ? element->get_pcf_file_info() : nullptr;
    const HW_VOLTAGE_RECORD* record = info ? info->get_voltage_record() : nullptr;
    return record ? hw_record_flags(*record) : 0;
}

// A missing record also reads as 0, the same as a stored zero; erase relies on this when it
// replaces a zero parameter by DEFAULT_ERASE_PARAM.
uint16_t record_word(const PGM_CHAIN_ELEMENT* element, unsigned i)
{
    const PGMIO_PCF_FILE_INFO* info = element ? element->get_pcf_file_info() : nullptr;
    const HW_VOLTAGE_RECORD* record = info ? info->get_voltage_record() : nullptr;
    return record ? hw_record_word(*record, i) : 0;
}

} // namespace

// The shifter is dereferenced for the base class before the body runs, so it must not be null. The
// bit arrays start at one bit per device and are sized later. reset_flags comes last because the
// selection it makes passes on m_jtag_chain and the family mask set just before.
PGME_ZENTI_ALGORITHM::PGME_ZENTI_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                           TAPX_CHAIN* tapx_chain)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "ZENTI",
                          "JTAG ISP multi-device ZENTI programming algorithm", "1.0", false)
{
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_ZENTI);
    set_family_mask(DEV_FAMILY_ZENTI_48);
    set_family_mask(DEV_FAMILY_ZENTI_45);
    m_write.assign(m_device_chain->size(), PGM_BIT_ARRAY(1));
    m_read.assign(m_device_chain->size(), PGM_BIT_ARRAY(1));
    reset_flags();
}

// Each step narrows the chain with this before it scans, because active(), max_columns and the
// array helpers all work on the current selection. Calling it in the middle of a step changes
// which devices the following scans address.
bool PGME_ZENTI_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    return pgme_cpld_select_devices(*m_device_chain, *m_family_mask, m_op_mask, m_jtag_chain, DEFAULT_STATE, index,
                                    op_mask, m_n_active, m_active_device);
}

void PGME_ZENTI_ALGORITHM::reset_flags()
{
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

void PGME_ZENTI_ALGORITHM::release_device_lock(unsigned tap)
{
    set_active_device(tap, DEFAULT_STATE);
    unlock(true);
}

bool PGME_ZENTI_ALGORITHM::read_user_code(unsigned) { return false; }
unsigned PGME_ZENTI_ALGORITHM::status(unsigned) { return 0; }

// --- Step frame -------------------------------------------------------------

bool PGME_ZENTI_ALGORITHM::lock_step(std::vector<TAPX_OPEN*>& handles)
{
    // The list gets one slot more than the chain has devices before the opens are filled in, and
    // is then cut to the number found. With no m_open_ids the count is 0 and the step counts as
    // not locked.
    handles.assign(m_device_chain->size() + 1, nullptr);
    const unsigned count = m_open_ids ? pgme_cpld_active_opens(*this, handles.data()) : 0;
    handles.resize(count);
    // Every device of the scans is locked; the first open carries the queue.
    for (unsigned k = 0; k < count; ++k) {
        // A failure part way gives back what was already locked, in reverse: if handle 2 fails,
        // handles 1 and 0 are unlocked. The list is then emptied, so a later unlock_step on it
        // does nothing and the caller sees plain false.
        if (!handles[k] || pgme_posted_error(tapx_lock(handles[k], LOCK_MS, TAPX_PACK_QUEUE))) {
            while (k-- > 0)
                tapx_unlock(handles[k]);
            handles.clear();
            return false;
        }
    }
    return count != 0;
}

bool PGME_ZENTI_ALGORITHM::unlock_step(std::vector<TAPX_OPEN*>& handles)
{
    // A failed unlock is remembered but does not stop the loop, so the remaining handles are still
    // released. An empty list, as left by a failed lock_step, returns true.
    bool ok = true;
    // The first last: its unlock flushes the queue.
    for (size_t k = handles.size(); k-- > 0;)
        if (pgme_posted_error(tapx_unlock(handles[k])))
            ok = false;
    handles.clear();
    return ok;
}

bool PGME_ZENTI_ALGORITHM::flush()
{
    // Only the first open is flushed, since it carries the queue for the whole chain; without any
    // open the result is false, so read_arrays cannot report data that never arrived.
    TAPX_OPEN* first = m_n_open ? m_open_ids[0] : nullptr;
    return first && !pgme_posted_error(tapx_flush(first));
}

// Must follow set_active_device and precede read_arrays, because the lengths depend on which
// devices are active. If the geometry of one element cannot be found, the elements before it keep
// their new sizes and the step has to fail.
bool PGME_ZENTI_ALGORITHM::size_read_arrays()
{
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const size_t s = slot(element);
        if (s >= m_read.size())
            continue;
        PGME_ZENTI_GEOMETRY g;
        if (!active(element)) {
            // One bit matches the length of the JTAG bypass register, the least a device can add
            // to a data scan.
            m_read[s] = PGM_BIT_ARRAY(1);
            continue;
        }
        if (!geometry(element, g))
            return false;
        m_read[s] = PGM_BIT_ARRAY(g.bits());
    }
    return true;
}

// Scans the data registers of the chain into m_read. The contents may be used only after a true
// return: the scan is queued, and if queuing fails the flush is not tried. Elements without a slot
// leave a null pointer in the list.
bool PGME_ZENTI_ALGORITHM::read_arrays(unsigned idle)
{
    std::vector<PGM_BIT_ARRAY*> arrays(m_device_chain->size(), nullptr);
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const size_t s = slot(element);
        if (s < m_read.size())
            arrays[s] = &m_read[s];
    }
    std::vector<TAPX_OPEN*> handles(m_device_chain->size() + 1, nullptr);
    pgme_cpld_active_opens(*this, handles.data());
    // The captured bits arrive with the flush.
    return m_jtag_chain->read_dr(arrays, false, 0, handles.data(), idle) && flush();
}

// Sends m_write to the chain. Callers first run pgme_zenti_program_wl for the active elements;
// inactive ones are cut back to one bit here, so data from an earlier selection is not shifted
// again. Unlike read_arrays, it does not flush.
bool PGME_ZENTI_ALGORITHM::load_write_arrays(unsigned idle)
{
    std::vector<const PGM_BIT_ARRAY*> arrays(m_device_chain->size(), nullptr);
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const size_t s = slot(element);
        if (s >= m_write.size())
            continue;
        if (!active(element))
            m_write[s] = PGM_BIT_ARRAY(1);
        arrays[s] = &m_write[s];
    }
    std::vector<TAPX_OPEN*> handles(m_device_chain->size() + 1, nullptr);
    pgme_cpld_active_opens(*this, handles.data());
    return m_jtag_chain->load_dr(arrays, 0, handles.data(), idle);
}

// The longest layout among the active elements sets the loop length, so devices of different sizes
// can share a pass; the loops have to cope with lines a shorter device does not have. With no
// active layout the result is 0 and the loops do not run.
uint32_t PGME_ZENTI_ALGORITHM::max_columns() const
{
    uint32_t n = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (active(element) && element->get_socket_layout())
            n = std::max(n, uint32_t(element->get_socket_layout()->columns.size()));
    return n;
}

void PGME_ZENTI_ALGORITHM::progress(uint32_t wl, uint32_t n)
{
    if (m_programmer && n)
        m_programmer->set_percent_complete(unsigned(uint64_t(wl) * 100 / n));
}

bool PGME_ZENTI_ALGORITHM::user_stop()
{
    return m_programmer && m_programmer->get_user_stop();
}

std::vector<unsigned> PGME_ZENTI_ALGORITHM::claimed_opcodes(const PGM_CHAIN_ELEMENT* element) const
{
    std::vector<unsigned> opcodes;
    for (unsigned i = 0; element && i < CLAIMED_INSTRUCTIONS; ++i) {
        const PGM_BIT_ARRAY* bits = element->instr(i);
        // At most ten bits are taken, and fewer when the instruction is shorter, so the read stays
        // inside the bit array.
        const unsigned opcode =
            bits ? bits->get_data_in_dword(0, std::min(OPCODE_BITS, bits->n_bits())) : NO_INSTRUCTION;
        if (opcode != NO_INSTRUCTION)
            opcodes.push_back(opcode);
    }
    return opcodes;
}

// Lays the words of the chosen locations out as one word line, with a mask of the bits that count,
// and gives the number of words in total. A false return may leave the image partly filled, so the
// buffers must not be used then.
bool PGME_ZENTI_ALGORITHM::location_image(const PGM_CHAIN_ELEMENT* element, bool security, uint32_t* image,
                                          uint32_t* mask, uint32_t* total)
{
    const SOCKET_LAYOUT* layout = element->get_socket_layout();
    const char* error = security ? "wrong security word line" : "wrong program done column";
    const uint32_t row = security ? SECURITY_ROW : PROGRAM_DONE_ROW;
    std::fill(image, image + IMAGE_WORDS, 0);
    std::fill(mask, mask + IMAGE_WORDS, 0);
    *total = 0;
    if (!layout) {
        MSG_INTERNAL_ERROR::report(error, "PGME", __FILE__, __LINE__);
        return false;
    }
    for (const SOCKET_LOCATION& location : security ? layout->security_locations : layout->program_done_locations) {
        *total += location.size();
        // Every word must land inside the image, not only the total fit.
        if (location.row != row || *total > IMAGE_WORDS) {
            MSG_INTERNAL_ERROR::report(error, "PGME", __FILE__, __LINE__);
            return false;
        }
        for (uint32_t i = 0; i < location.size(); ++i) {
            // The sum is 64 bits wide: a first word of 0xFFFFFFFF plus 1 stays out of range
            // instead of wrapping to 0 and overwriting the start of the image.
            const uint64_t at = uint64_t(location.first) + i;
            if (at >= IMAGE_WORDS) {
                MSG_INTERNAL_ERROR::report(error, "PGME", __FILE__, __LINE__);
                return false;
            }
            image[at] = location.data[i];
            // The location's mask marks the bits to ignore, so it is inverted: 0xFFFFFFFE becomes
            // 1 and only bit 0 is compared. Words that no location covers keep the mask 0 from the
            // fill above and are not compared at all.
            mask[at] = ~location.mask[i];
        }
    }
    return true;
}

// --- Steps ----------------------------------------------------------------

bool PGME_ZENTI_ALGORITHM::init(unsigned index)
{
    // The opcodes have to be known before lock() is called. They come from a single element: the
    // one at the tap position asked for, or the first in the chain when the index is ALL.
    std::vector<unsigned> opcodes;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (element->get_tap_position() == index || index == ALL) {
            opcodes = claimed_opcodes(element);
            break;
        }
    set_active_device(index, DEFAULT_STATE);
    bool ok = lock(opcodes.data(), unsigned(opcodes.size()), TAPX_PACK_QUEUE);
    std::vector<TAPX_OPEN*> handles;
    const bool locked = ok;
    // lock() has already succeeded here, so a failed lock_step must give that outer lock back
    // before leaving. If lock() itself failed, the handles stay empty and finish_step does the
    // release.
    if (locked && !lock_step(handles)) {
        unlock(true);
        return false;
    }
    set_active_device(index, OP_ISP_CLAMP);
    bool clamp = false;
    std::vector<PGM_BIT_ARRAY> registers(m_device_chain->size(), PGM_BIT_ARRAY(1));
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const size_t s = slot(element);
        if (s >= registers.size() || !active(element))
            continue;
        if (!element->get_ips_file_path().fullpath().empty() && !element->read_ips_file(element->get_ips_file_path()))
            ok = false;
        if (const PGM_JTAG_BSR* bsr = element->get_jtag_bsr()) {
            // With ISP clamp the register has three bits per boundary-scan cell, so 100 cells need
            // 300 bits; without it three bits are enough. Elements that are inactive or have no
            // boundary description keep one bit.
            registers[s] = PGM_BIT_ARRAY(bsr->use_isp_clamp() ? 3 * bsr->n_bsr_cells() : 3);
            clamp = clamp || bsr->use_isp_clamp();
        }
    }
    // The pin states are sampled, turned into a clamp vector and loaded back, all before the ISP
    // enable instruction. One clamping device is enough to run the scan for the whole selection.
    if (clamp && ok) {
        std::vector<PGM_BIT_ARRAY*> capture(registers.size(), nullptr);
        std::vector<const PGM_BIT_ARRAY*> scan(registers.size(), nullptr);
        for (size_t i = 0; i < registers.size(); ++i) {
            // Capture and scan point at the same arrays, so what make_bsr_vector changes in place
            // is exactly what the later load shifts out.
            capture[i] = &registers[i];
            scan[i] = &registers[i];
        }
        std::vector<TAPX_OPEN*> opens(m_device_chain->size() + 1, nullptr);
        pgme_cpld_active_opens(*this, opens.data());
        // The flush has to come before make_bsr_vector, which works on the sampled bits; until
        // then they are only queued.
        ok = load_instruction(INSTR_SAMPLE, IDLE_1, nullptr) && m_jtag_chain->read_dr(capture, false, 0, opens.data(), 1) &&
             flush();
        for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const PGM_JTAG_BSR* bsr = element->get_jtag_bsr();
            if (ok && active(element) && bsr && bsr->use_isp_clamp())
                ok = bsr->make_bsr_vector(registers[slot(element)], false);
        }
        ok = ok && m_jtag_chain->load_dr(scan, 0, opens.data(), 1);
    }
    set_active_device(index, DEFAULT_STATE);
    if (ok && load_instruction(INSTR_ISP_ENABLE, IDLE_1, nullptr)) {
        if (!delay(ISP_WAIT_US)) {
            pgme_post_msg(MSG_PGME::E::PROCESSING_ERROR("Unable to delay"));
            ok = false;
        }
    } else {
        ok = false;
    }
    // Forgets the line of any earlier pass, so the next read loads its instruction again rather
    // than taking it to be in force.
    m_last_wl = 0;
    return finish_step(locked, handles, ok);
}

// Finds which variant of the programming file matches the device, then reads its timing and fills
// its columns. Success frees only the step's handles and keeps the outer lock for the following
// steps; failure frees both and returns 0.
unsigned PGME_ZENTI_ALGORITHM::read_silicon_id(unsigned index)
{
    std::vector<TAPX_OPEN*> handles;
    const bool locked = lock_step(handles);
    set_active_device(index, DEFAULT_STATE);
    PGM_CHAIN_ELEMENT* element = nullptr;
    for (PGM_CHAIN_ELEMENT* e : *m_device_chain)
        if (e->get_tap_position() == index && active(e))
            element = e;
    PGMIO_PCF_INFO* pcf = element ? element->get_pcf_info() : nullptr;
    bool ok = locked && pcf && size_read_arrays();
    bool matched = false;
    // Variants are tried from the last to the first, so three variants go 2, 1, 0. A mismatch
    // moves on to the next one, while a failed scan clears ok and ends the search.
    for (unsigned v = pcf ? pcf->get_n_variants() : 0; ok && !matched && v-- > 0;) {
        // Set before the comparison because the compare and pgm_get_msr_parameters get only the
        // element, not the variant number. After a match the index stays on the variant found.
        element->set_variant_index(v);
        const SOCKET_LAYOUT* layout = pcf->get_layout(v);
        uint32_t ids[SOCKET_SIID_WORDS] = {};
        uint32_t t = 0;
        // Each variant walks its own locations; the id array never overflows.
        for (const SOCKET_LOCATION& location : layout->siid_locations)
            for (uint32_t j = 0; ok && j < location.size() && t < SOCKET_SIID_WORDS; ++j) {
                ok = pgme_zenti_isp_select_wl(location.row);
                if (ok && m_last_wl < 3)
                    ok = load_instruction(m_read_instruction, IDLE_1, nullptr);
                ok = ok && read_arrays(1);
                // The words of the locations are packed one after another into ids, whatever line
                // they came from, and the bits outside the location's mask are cleared before the
                // comparison.
                if (ok)
                    ids[t++] = pgme_zenti_isp_read_msrwl(location.first + j, element) & location.mask[j];
            }
        if (ok && compare_silicon_id(ids, element)) {
            ok = pgm_get_msr_parameters(element);
            matched = ok;
        }
    }
    // The programming file's image fills the columns of the variant found.
    if (matched && !element->load_socket_columns()) {
        MSG_INTERNAL_ERROR::report("programming data bits == socket image bits", "PGME", __FILE__, __LINE__);
        matched = false;
    }
    if (!matched) {
        pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(index + 1)));
        if (locked)
            unlock_step(handles);
        unlock(true);
        return 0;
    }
    if (!unlock_step(handles)) {
        unlock(true);
        return 0;
    }
    return 1;
}

bool PGME_ZENTI_ALGORITHM::compare_silicon_id(const uint32_t* ids, PGM_CHAIN_ELEMENT* element)
{
    SOCKET_COMPARE_OPTIONS options;
    options.device_number = int(element->get_tap_position() + 1);
    options.pass_over_length_mismatch = true;
    return pgme_socket_compare_silicon_id(ids, element, options);
}

uint32_t PGME_ZENTI_ALGORITHM::count_fails(bool use_verify_mask, PGM_CHAIN_ELEMENT* element)
{
    return pgme_socket_count_fails(element, use_verify_mask);
}

void PGME_ZENTI_ALGORITHM::process_ignore_data_locations(bool to_expected, PGM_CHAIN_ELEMENT* element)
{
    pgme_socket_process_ignore_data_locations(element, to_expected);
}

bool PGME_ZENTI_ALGORITHM::pgm_get_msr_parameters(PGM_CHAIN_ELEMENT* element)
{
    size_read_arrays();
    m_vcc = record_word(element, REC_VCC);
    const SOCKET_LAYOUT* layout = element->get_socket_layout();
    const unsigned base = element->get_device() ? element->get_device()->get_base_family_type() : 0;
    // Both bytes stay 0 for other base families and for layouts without silicon-id locations; the
    // parameters are then worked out from zeros and the record's flag alone.
    uint32_t w8 = 0, w9 = 0;
    if (std::find(std::begin(MSR_FAMILIES), std::end(MSR_FAMILIES), base) != std::end(MSR_FAMILIES) && layout &&
        !layout->siid_locations.empty()) {
        // The select leaves its own instruction in force: the bytes are read
        // under the read instruction.
        if (!pgme_zenti_isp_select_wl(layout->siid_locations[0].row) ||
            !load_instruction(m_read_instruction, IDLE_1, nullptr) || !read_arrays(0))
            return false;
        w8 = pgme_zenti_isp_read_msrwl(MSR_TIMING_BYTE, element);
        w9 = pgme_zenti_isp_read_msrwl(MSR_VPP_BYTE, element);
    }
    const MSR_PARAMETERS p = pgme_msr_parameters(w8, w9, (record_flags(element) & FLAG_MSR_TIMING) != 0);
    // These values are held once for the algorithm, not per element, and a new call replaces them.
    // Erase waits for m_terase, and program, secure and end take their pulse from m_tprogram, so
    // the silicon id has to be read first.
    m_vpp = p.vpp_mv;
    m_tprogram = p.tprogram_ms;
    m_terase = p.terase_ms;
    return true;
}

bool PGME_ZENTI_ALGORITHM::erase(unsigned index)
{
    std::vector<TAPX_OPEN*> handles;
    if (!lock_step(handles)) {
        unlock(true);
        return false;
    }
    // The index is first tried as a place in the chain, but an element whose tap position equals
    // it takes precedence. If neither exists the element is null and the record helpers answer 0.
    PGM_CHAIN_ELEMENT* element = index < m_device_chain->size() ? (*m_device_chain)[index] : nullptr;
    for (PGM_CHAIN_ELEMENT* e : *m_device_chain)
        if (e->get_tap_position() == index)
            element = e;
    uint32_t p = record_word(element, REC_ERASE_PARAM);
    if (p == 0)
        p = DEFAULT_ERASE_PARAM;
    if (!(record_flags(element) & FLAG_ERASE_PARAM))
        p |= STANDARD_ERASE;
    msg_vdebug_impl(MSG_D_LEVEL_2, "bulk_erase_params = %u", p);
    m_program_pulse = m_tprogram;
    msg_vdebug_impl(MSG_D_LEVEL_2, "Standard Bulk Erase...");
    set_active_device(index, OP_ERASE);
    bool ok = load_instruction(INSTR_ERASE, IDLE_1, nullptr);
    // An erase that was not waited out is a failed erase.
    ok = delay(m_terase * US_PER_MS) && ok;
    return finish_step(true, handles, ok);
}

// Reads each data line of the active devices and hands it to the check with its column. A false
// from the check, a failed scan or a user stop all end the loop with false. Callers size the read
// arrays and set m_last_wl to 0 beforehand.
bool PGME_ZENTI_ALGORITHM::read_lines(const LINE_CHECK& check)
{
    const uint32_t n = max_columns();
    std::vector<uint32_t> words(IMAGE_WORDS, 0);
    for (uint32_t wl = FIRST_DATA_LINE; wl < n; ++wl) {
        // With m_last_wl at 0, 1 or 2 the read instruction is always loaded after the select; from
        // 3 on it is loaded only if m_select_sent says that a select instruction went out.
        bool ok = pgme_zenti_isp_select_wl(wl);
        // An address scan leaves the select instruction in force.
        if (ok && (m_last_wl <= int(FIRST_DATA_LINE) || m_select_sent))
            ok = load_instruction(m_read_instruction, IDLE_1, nullptr);
        if (ok)
            m_last_wl = int(wl);
        ok = ok && read_arrays(1);
        for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            // Testing ok here skips the remaining elements after a failure, and a device shorter
            // than the longest one simply has no column for the line.
            SOCKET_LAYOUT* layout = ok && active(element) ? element->get_socket_layout() : nullptr;
            PGMIO_COLUMN* column = layout ? layout->column(wl) : nullptr;
            if (!column)
                continue;
            // Bits the register does not carry keep the read-back's value.
            std::copy_n(column->read_back.begin(), std::min<uint32_t>(column->size(), IMAGE_WORDS), words.begin());
            ok = pgme_zenti_isp_read_wl(words.data(), element) && check(element, wl, *column, words);
        }
        progress(wl, n);
        if (!ok || user_stop())
            return false;
    }
    return true;
}

// Common end of a step. The handles are released even when the step has failed, because
// unlock_step stands before the && operator. The outer lock is dropped only on failure, so after a
// success the next step can go on under it.
bool PGME_ZENTI_ALGORITHM::finish_step(bool locked, std::vector<TAPX_OPEN*>& handles, bool ok)
{
    if (locked)
        ok = unlock_step(handles) && ok;
    if (!ok)
        unlock(true);
    return ok;
}

// Writes the data lines one by one, reads them all back and compares. For each line the data of
// every active device is loaded together, so one pulse programs them in parallel.
unsigned PGME_ZENTI_ALGORITHM::program(unsigned index)
{
    progress(0, 1);
    std::vector<TAPX_OPEN*> handles;
    const bool locked = lock_step(handles);
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(int(index + 1)));
    set_active_device(index, PGM_OP_PROGRAM);
    m_program_pulse = m_tprogram;
    const uint32_t n = max_columns();
    bool ok = locked && load_instruction(m_read_instruction, IDLE_1, nullptr);
    // A column without data is written as all ones, which programs nothing.
    std::vector<uint32_t> erased(IMAGE_WORDS, ~0u);
    for (uint32_t wl = FIRST_DATA_LINE; ok && wl < n; ++wl) {
        for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            if (!ok || !active(element))
                continue;
            // A single device with this flag turns auto-advance off for all of them for the rest
            // of the pass; it is turned on again after the loop, including when the loop broke
            // off.
            if (record_flags(element) & FLAG_NO_PROGRAM_ADVANCE)
                m_auto_advance = false;
            const SOCKET_LAYOUT* layout = element->get_socket_layout();
            const PGMIO_COLUMN* column = layout ? layout->column(wl) : nullptr;
            if (column && column->has_data() && column->size() > 0) {
                std::vector<uint32_t> words(IMAGE_WORDS, ~0u);
                // Words past the end of the column stay all ones. A column of 10 words thus fills
                // words 0 to 9 of the line and programs nothing in the others.
                std::copy_n(column->expected.begin(), std::min<size_t>(column->size(), IMAGE_WORDS), words.begin());
                m_last_wl = int(wl);
                ok = pgme_zenti_program_wl(words.data(), column->size(), element);
            } else {
                ok = pgme_zenti_program_wl(erased.data(), IMAGE_WORDS, element);
            }
        }
        // The order matters: data into the registers, then the word line, then the program
        // instruction, then the pulse. Selecting the line changes the instruction in force, so the
        // program instruction has to come after it.
        ok = ok && load_write_arrays(IDLE_1);
        const bool selected = ok && pgme_zenti_isp_select_wl(wl);
        ok = ok && selected && load_instruction(INSTR_PROGRAM, IDLE_1, nullptr);
        // A pulse that was not waited out is a failed pulse.
        ok = delay(m_program_pulse * US_PER_MS) && ok;
        progress(wl, n);
        if (!ok)
            break;
        // The stop is looked at only after the pulse has ended, so no line is cut short. It counts
        // as a failure, and the read-back and compare are skipped.
        if (user_stop())
            ok = false;
    }
    m_auto_advance = true;
    if (ok) {
        ok = program_exam(index);
        for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
            if (ok && active(element) && count_fails(true, element) != 0) {
                pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(element->get_tap_position() + 1)));
                ok = false;
            }
    }
    // Remembered for end(), which writes the program-done line only when this is true. A failed or
    // stopped run therefore leaves the device without that mark.
    m_programmed = finish_step(locked, handles, ok);
    return m_programmed ? 1 : 0;
}

// Fills the columns' read-back data but judges nothing: the callback returns true for each line,
// and only a scan error or a user stop gives false. Callers compare afterwards with count_fails.
bool PGME_ZENTI_ALGORITHM::program_exam(unsigned index)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "initial verify for device %d", int(index + 1));
    m_last_wl = 0;
    bool ok = size_read_arrays() && read_lines([](PGM_CHAIN_ELEMENT*, uint32_t, PGMIO_COLUMN& column,
                                                   const std::vector<uint32_t>& words) {
        // Only bits set in blank_mask are kept; the others are stored as 0. blank_check, by
        // contrast, stores the words as read.
        for (uint32_t i = 0; i < column.size() && i < IMAGE_WORDS; ++i)
            column.read_back[i] = words[i] & column.blank_mask[i];
        return true;
    });
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (active(element))
            process_ignore_data_locations(false, element);
    return ok;
}

// Works on whatever devices the last set_active_device call left selected, as it makes no
// selection itself; the index goes only into the debug message.
bool PGME_ZENTI_ALGORITHM::program_verify(unsigned index)
{
    pgme_post_msg(MSG_PGME::I::PERFORMING_VERIFY(""));
    std::vector<TAPX_OPEN*> handles;
    if (!lock_step(handles)) {
        unlock(true);
        return false;
    }
    bool ok = program_exam(index);
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (ok && active(element) && count_fails(true, element) != 0) {
            pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(element->get_tap_position() + 1)));
            ok = false;
        }
    return finish_step(true, handles, ok);
}

unsigned PGME_ZENTI_ALGORITHM::verify(unsigned index)
{
    progress(0, 1);
    std::vector<TAPX_OPEN*> handles;
    const bool locked = lock_step(handles);
    set_active_device(index, PGM_OP_VERIFY);
    pgme_post_msg(MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE("", int(index + 1)));
    bool ok = locked && program_exam(index);
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (ok && active(element) && count_fails(true, element) != 0) {
            pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(element->get_tap_position() + 1)));
            ok = false;
        }
    const bool selected = pgme_zenti_isp_select_wl(PROGRAM_DONE_ROW);
    if (ok) {
        // The program-done words are compared where the locations place them.
        ok = selected && load_instruction(m_read_instruction, IDLE_1, nullptr) && read_arrays(1);
        std::vector<uint32_t> expected(IMAGE_WORDS), mask(IMAGE_WORDS), read(IMAGE_WORDS);
        for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            if (!ok || !active(element))
                continue;
            uint32_t total = 0;
            // Cleared for each element, so that bits its register does not carry read as 0 and not
            // as the previous device's value.
            std::fill(read.begin(), read.end(), 0);
            ok = location_image(element, false, expected.data(), mask.data(), &total) &&
                 pgme_zenti_isp_read_wl(read.data(), element);
            for (uint32_t i = 0; ok && i < IMAGE_WORDS; ++i)
                if ((expected[i] ^ read[i]) & mask[i]) {
                    pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(element->get_tap_position() + 1)));
                    ok = false;
                }
        }
    }
    return finish_step(locked, handles, ok) ? 1 : 0;
}

unsigned PGME_ZENTI_ALGORITHM::blank_check(unsigned index)
{
    progress(0, 1);
    std::vector<TAPX_OPEN*> handles;
    const bool locked = lock_step(handles);
    pgme_post_msg(MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(int(index + 1)));
    set_active_device(index, PGM_OP_BLANK_CHECK);
    // The read loop starts afresh, so the read instruction is loaded again.
    m_last_wl = 0;
    const bool ok = locked && size_read_arrays() &&
              read_lines([](PGM_CHAIN_ELEMENT* element, uint32_t wl, PGMIO_COLUMN& column,
                            const std::vector<uint32_t>& words) {
                  for (uint32_t i = 0; i < column.size() && i < IMAGE_WORDS; ++i) {
                      column.read_back[i] = words[i];
                      // Each bit in the blank mask has to read as one. With a mask of 0x0F, the
                      // word 0x0E fails because bit 0 is programmed, while 0xFF passes. The first
                      // failure ends the check.
                      if ((column.blank_mask[i] & words[i]) != column.blank_mask[i]) {
                          pgme_post_msg(
                              MSG_PGME::E::DEVICE_BLANK_CHECK_ERROR(int(element->get_tap_position() + 1)));
                          msg_vdebug_impl(MSG_D_LEVEL_2, "Blank-check failed at address %04X:%04X", wl, i);
                          return false;
                      }
                  }
                  return true;
              });
    return finish_step(locked, handles, ok) ? 1 : 0;
}

// After this the expected data equals what was read from the device. Columns without data are left
// as they are, and a variant with no layout changes nothing.
void PGME_ZENTI_ALGORITHM::pgme_zenti_copy_buffer(PGM_CHAIN_ELEMENT* element, unsigned variant)
{
    PGMIO_PCF_INFO* pcf = element ? element->get_pcf_info() : nullptr;
    SOCKET_LAYOUT* layout = pcf ? pcf->get_layout(variant) : nullptr;
    if (!layout)
        return;
    for (PGMIO_COLUMN& column : layout->columns)
        if (column.has_data())
            std::copy_n(column.read_back.begin(), column.size(), column.expected.begin());
}

unsigned PGME_ZENTI_ALGORITHM::exam(unsigned index)
{
    progress(0, 1);
    std::vector<TAPX_OPEN*> handles;
    const bool locked = lock_step(handles);
    set_active_device(index, PGM_OP_EXAMINE);
    pgme_post_msg(MSG_PGME::I::PERFORMING_EXAMINE_ON_DEVICE(int(index + 1)));
    bool ok = locked && program_exam(index);
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        if (!ok || (index != ALL && element->get_tap_position() != index))
            continue;
        PGMIO_PCF_INFO* pcf = element->get_pcf_info();
        // An element that was asked for has to be active and have file data; otherwise the examine
        // fails instead of leaving the element with old contents unnoticed.
        if (!active(element) || !pcf) {
            MSG_INTERNAL_ERROR::report("not a active device", "PGME", __FILE__, __LINE__);
            ok = false;
            continue;
        }
        const unsigned variant = element->get_variant_index();
        // The steps build on each other: the read-back becomes the expected data, svf_update_tree
        // is run for that variant, and only then is the bit image taken.
        pgme_zenti_copy_buffer(element, variant);
        pcf->svf_update_tree(variant);
        const unsigned bits = unsigned(pcf->get_bit_count());
        auto* data = new PGMIO_BITFIELD("Programmer", bits);
        const std::vector<uint8_t>& image = pcf->get_bit_image();
        // The bit count is rounded up to whole bytes, so 17 bits take 3 bytes. The smaller of that
        // and the image's size is copied, which keeps both buffers within bounds.
        if (data->get_base_address())
            std::copy_n(image.begin(), std::min<size_t>(image.size(), (size_t(bits) + 7) / 8),
                        data->get_base_address());
        element->set_bitfield(data);
    }
    return finish_step(locked, handles, ok) ? 1 : 0;
}

// Writes the security line or the program-done line with the same order of scans as a data line.
// The caller has to set m_program_pulse and select the devices first.
bool PGME_ZENTI_ALGORITHM::program_location_line(bool security)
{
    std::vector<uint32_t> image(IMAGE_WORDS), mask(IMAGE_WORDS);
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        if (!ok || !active(element))
            continue;
        uint32_t total = 0;
        ok = location_image(element, security, image.data(), mask.data(), &total) &&
             pgme_zenti_program_wl(image.data(), total, element);
    }
    if (!ok)
        return false;
    ok = load_write_arrays(IDLE_1);
    const bool selected = pgme_zenti_isp_select_wl(security ? SECURITY_ROW : PROGRAM_DONE_ROW);
    if (security)
        m_last_wl = int(SECURITY_ROW);
    ok = ok && selected && load_instruction(INSTR_PROGRAM, IDLE_1, nullptr);
    // The wait comes first in the expression, so it is held even when a scan before it has failed.
    return delay(m_program_pulse * US_PER_MS) && ok;
}

// Writes only the security words and reads nothing back, so a return of 1 means that the scans,
// the wait and the unlock went through.
unsigned PGME_ZENTI_ALGORITHM::secure(unsigned index)
{
    set_active_device(index, PGM_OP_SECURE);
    msg_vdebug_impl(MSG_D_LEVEL_2, "secure for device %d", int(index + 1));
    std::vector<TAPX_OPEN*> handles;
    const bool locked = lock_step(handles);
    m_program_pulse = m_tprogram;
    bool ok = locked && load_instruction(INSTR_READ, IDLE_1, nullptr);
    ok = ok && program_location_line(true);
    return finish_step(locked, handles, ok) ? 1 : 0;
}

// Finishes the session: writes the program-done line if program succeeded, leaves ISP mode and
// gives up the outer lock whatever the outcome.
bool PGME_ZENTI_ALGORITHM::end(unsigned index)
{
    set_active_device(index, DEFAULT_STATE);
    std::vector<unsigned> opcodes;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (active(element)) {
            opcodes = claimed_opcodes(element);
            break;
        }
    const bool keep = m_programmer && (m_programmer->get_tapx_feautures() & FEATURE_KEEP_OPENS);
    std::vector<TAPX_OPEN*> handles;
    // When the opens are kept between elements, lock() is not called again and only the step's
    // handles are taken. Otherwise both have to succeed, and any failure waits once and releases
    // everything.
    if ((!keep && !lock(opcodes.data(), unsigned(opcodes.size()), TAPX_PACK_QUEUE)) || !lock_step(handles)) {
        set_active_device(index, DEFAULT_STATE);
        delay(ISP_WAIT_US);
        unlock(true);
        return false;
    }
    bool ok = true;
    // In the adapter's socket a new open prepares the socket again, which
    // powers the device afresh and so ends its ISP mode: it is entered again
    // before the program-done line is written.
    if (m_programmed && !keep && (m_programmer->get_tapx_feautures() & TAPX_FEATURE_ADAPTER))
        ok = load_instruction(INSTR_ISP_ENABLE, IDLE_1, nullptr) && delay(ISP_WAIT_US);
    if (m_programmed) {
        ok = ok && load_instruction(INSTR_READ, IDLE_1, nullptr);
        m_program_pulse = m_tprogram;
        ok = ok && program_location_line(false);
        set_active_device(index, DEFAULT_STATE);
        if (!ok)
            delay(ISP_WAIT_US);
    } else {
        set_active_device(index, DEFAULT_STATE);
    }
    // The exit instruction is sent only if everything before it worked. Its wait is made even when
    // loading it failed.
    if (ok) {
        ok = load_instruction(INSTR_ISP_EXIT, IDLE_1, nullptr);
        ok = delay(ISP_WAIT_US) && ok;
    }
    const bool unlocked = unlock_step(handles);
    // unlock(true) stands first so that an earlier failure cannot skip it; the result is true only
    // if both unlocks and the work itself succeeded.
    return unlock(true) && unlocked && ok;
}
