// TORVIL and TORVIN flash CPLDs: the configuration and user flash sectors, step by step.
#include "pgme_brellan_algorithm.h"

#include "pgme_brellan_internal.h"

namespace {

// The operation bits a sector of the element asks for, before the element's
// own operation mask is added: child 0 is the CFM, child 1 the UFM.
unsigned sector_mask(const PGM_CHAIN_ELEMENT* element, PGME_BRELL_SECTOR sector)
{
    switch (sector) {
    case PGME_BRELL_SECTOR_CFM:
        return element->get_child_operation_mask(0);
    case PGME_BRELL_SECTOR_UFM_FIRST:
    case PGME_BRELL_SECTOR_UFM_SECOND:
        return element->get_child_operation_mask(1);
    // Any other sector, such as the whole device, takes the union of its block partition children:
    // child masks 0x1 and 0x4 give 0x5. Children of another kind are passed over, and an element
    // without partitions yields 0.
    default: {
        unsigned mask = 0;
        for (unsigned i = 0; i < element->get_n_children(); ++i)
            if (element->get_child_kind(i) == PGM_POF_BLOCK_PARTITION)
                mask |= element->get_child_operation_mask(i);
        return mask;
    }
    }
}

} // namespace

namespace pgme_torvil {

// Follows element, device and PCF name to the first record, and yields null as soon as one link is
// missing. The pointer leads into the container's own list, so the caller must not free it.
const PGMIO_PCF_FILE_INFO* constants(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element ? element->get_device() : nullptr;
    const std::vector<PGMIO_PCF_FILE_INFO>* records =
        device ? PGM_PCF_CONTAINER::instance()->get_pcf_file_info(device->get_pcf_name()) : nullptr;
    return records && !records->empty() ? &records->front() : nullptr;
}

const PGMIO_BRELL_INFO* brell(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_PCF_FILE_INFO* record = constants(element);
    return record ? record->get_brell() : nullptr;
}

// Without a record the size is 0. set_active_device asks for more words than the current count, so
// such a device is not selected for an operation.
unsigned cfm_words(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_PCF_FILE_INFO* record = constants(element);
    return record ? unsigned(record->get_device_bit_count() / WORD_BITS) : 0;
}

// Rounds down to whole words, and gives 0 when the record has no BRELL part.
unsigned ufm_words(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_BRELL_INFO* b = brell(element);
    return b ? b->ufm_bits / WORD_BITS : 0;
}

// Starts from all ones, the erased state of flash, and clears just the bits that the image holds
// as zero. Without an image, or past its end, the word therefore stays 0xFFFF. Bit 0 of the image
// lands in bit 0 of out[0]: for w = 3 and i = 5 the source is bit 53, which is bit 5 of base[6],
// and the target is bit 5 of out[0].
void data_word(const PGM_CHAIN_ELEMENT* element, bool ufm, unsigned w, unsigned char out[2])
{
    out[0] = out[1] = 0xFF;
    const PGMIO_BITFIELD* data = element->get_bitfield();
    if (!data)
        return;
    const unsigned char* base = ufm ? data->get_unvm_base_address() : data->get_base_address();
    const uint64_t bits = ufm ? data->get_n_unvm_bits() : data->get_n_bits();
    if (!base)
        return;
    for (unsigned i = 0; i < WORD_BITS; ++i) {
        const uint64_t bit = uint64_t(w) * WORD_BITS + i;
        // The bound is tested before the byte is read, so a word that straddles the end of the
        // image does not read beyond it.
        if (bit < bits && !((base[bit / 8] >> (bit % 8)) & 1))
            out[i / 8] = static_cast<unsigned char>(out[i / 8] & ~(1u << (i % 8)));
    }
}

void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

} // namespace pgme_torvil

using namespace pgme_torvil;


namespace {

// The reference parts whose CFM sizes bound the read-back chunks.
constexpr unsigned REFERENCE_DEVICES[4] = {DEV_DEVICE_TORVIL240, DEV_DEVICE_TORVIL570, DEV_DEVICE_TORVIL1270,
                                           DEV_DEVICE_BRELL4410};
// init claims the opcodes of instructions 0 to 77; 1023 marks an absent one.
constexpr unsigned CLAIMED_INSTRUCTIONS = 78;
// Equals ten one bits, the widest value init reads from an instruction, so an opcode of ten ones
// is treated as absent too.
constexpr unsigned NO_INSTRUCTION = 1023;
// The identification words of a BRELL controller's debug hub.
constexpr unsigned BRELL_ROM_WORD_0 = 0x8086E0A;
constexpr unsigned BRELL_ROM_WORD_1 = 0x3806E00;
// Waits, µs.
constexpr unsigned ISP_ENTRY_WAIT_US = 1000;
constexpr unsigned CFM_ERASE_WAIT_US = 500000;
constexpr unsigned UFM_ERASE_WAIT_US = 50000;
constexpr unsigned WORD_WAIT_US = 100;
constexpr unsigned BGP_EXIT_WAIT_US = 500000;
constexpr unsigned EXIT_WAIT_US = 1000;
// CFM programming flushes for 16 of every 1,024 words (n AND mask = 0).
constexpr unsigned PROGRAM_FLUSH_MASK = 0x3F0;

} // namespace

// Sizes the per-device tables and records the CFM word counts of the reference parts. A part
// without a record, or with a bit count that is not a whole number of words, clears m_constructed;
// construction goes on, and init then refuses to start. m_handles has at least one entry even for
// an empty chain, so m_handles[0] can be named without a size check.
PGME_TORVIL_ALGORITHM::PGME_TORVIL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                             TAPX_CHAIN* tapx_chain, bool quiet)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "TORVIL",
                          "JTAG ISP multi-device TORVIL programming algorithm", "1.0", quiet),
      m_erase_passes(shifter->get_device_chain()->size(), 1),
      m_handles(std::max<size_t>(1, shifter->get_device_chain()->size()), nullptr)
{
    // The shifter and the family masks must be in place before reset_flags below, because
    // set_active_device filters by family and passes its result to the shifter.
    m_jtag_chain = shifter;
    set_family_mask(DEV_FAMILY_TORVIL);
    set_family_mask(DEV_FAMILY_TORVIN);
    for (unsigned i = 0; i < 4; ++i) {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_ENUM(REFERENCE_DEVICES[i]));
        const PGMIO_PCF_FILE_INFO* record = nullptr;
        if (device) {
            const std::vector<PGMIO_PCF_FILE_INFO>* records =
                PGM_PCF_CONTAINER::instance()->get_pcf_file_info(device->get_pcf_name());
            record = records && !records->empty() ? &records->front() : nullptr;
        }
        if (!record) {
            internal_error("device != NULL", __LINE__);
            m_constructed = false;
            continue;
        }
        const uint64_t bits = record->get_device_bit_count();
        if (bits % WORD_BITS) {
            internal_error("(count % 16) == 0", __LINE__);
            m_constructed = false;
        }
        m_reference_words[i] = unsigned(bits / WORD_BITS);
    }
    reset_flags();
    m_background = cfg_is_on("torvil_background_programming", false);
    m_override_isp = cfg_is_on("torvil_override", false);
}

// Chooses the devices that take part in the next step and returns whether one is left. A device
// with an operation to do must have more than the given number of CFM words, so a word loop sheds
// devices as they end. With devices of 100 and 200 words, a call for word 100 drops the first,
// keeps the second and sets m_exact_size_seen. Locks are not touched: handles taken for an earlier
// selection stay as they were until the caller renews them.
bool PGME_TORVIL_ALGORITHM::set_active_device(PGME_BRELL_SECTOR sector, unsigned words, unsigned index,
                                              unsigned mask)
{
    // Only a call for the default state recounts the family's devices; a call for one device
    // leaves m_n_active alone.
    if (index == DEFAULT_STATE)
        m_n_active = 0;
    m_exact_size_seen = false;
    bool any_active = false;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        if (!pgme_in_families(element, *m_family_mask, m_device_chain->size()))
            continue;
        const unsigned tap = element->get_tap_position();
        const unsigned selection = sector_mask(element, sector) | element->get_operation_mask();
        bool selected = index == DEFAULT_STATE || index == tap;
        if (selection != 0) {
            const unsigned cfm_words = pgme_torvil::cfm_words(element);
            if (cfm_words == words)
                m_exact_size_seen = true;
            selected = selected && cfm_words > words;
        }
        // The step gets the operations that both the element and the caller ask for, so a mask of
        // PGM_OP_ERASE hides a device's other operations for this step.
        pgme_cpld_set_step_flags(m_op_mask[tap], selected, selection & mask);
        any_active = any_active || m_op_mask[tap].active();
        if (index == DEFAULT_STATE)
            ++m_n_active;
    }
    // The shifter learns of the new selection here, which is why callers make their selection
    // before they load an instruction or scan data.
    m_jtag_chain->set_padding(index);
    m_jtag_chain->set_mask(m_op_mask);
    m_active_device = index;
    return any_active;
}

// Selects by the whole device with a word count of 0, so each device with a known CFM size passes
// the size test.
bool PGME_TORVIL_ALGORITHM::set_active_device(unsigned index, unsigned op_mask)
{
    return set_active_device(PGME_BRELL_SECTOR_DEVICE, 0, index, op_mask);
}

void PGME_TORVIL_ALGORITHM::reset_flags()
{
    set_active_device(PGME_BRELL_SECTOR_DEVICE, 0, DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_TORVIL_ALGORITHM::read_user_code(unsigned) { return false; }
unsigned PGME_TORVIL_ALGORITHM::status(unsigned) { return 0; }

// Fills and locks an array that belongs to the caller. m_n_locked is not changed, so release_lock
// will not give these handles back.
bool PGME_TORVIL_ALGORITHM::get_lock(TAPX_OPEN** handles)
{
    return pgme_cpld_lock_opens(handles, pgme_cpld_active_opens(*this, handles));
}

// Collects the handles of the devices active now and locks them. It returns false both when
// locking fails and when no device is active, and m_n_locked is then 0. It does not release an
// earlier lock, so a held one must go through release_lock or renew_lock first.
bool PGME_TORVIL_ALGORITHM::take_lock()
{
    std::fill(m_handles.begin(), m_handles.end(), nullptr);
    const unsigned count = pgme_cpld_active_opens(*this, m_handles.data());
    m_n_locked = pgme_cpld_lock_opens(m_handles.data(), count) ? count : 0;
    return m_n_locked != 0;
}

// Holding nothing counts as success, so error paths may call this again without harm.
bool PGME_TORVIL_ALGORITHM::release_lock()
{
    if (m_n_locked == 0)
        return true;
    // Unlocks the handles and the count saved by take_lock, not those of the present selection,
    // which may have changed since.
    const bool ok = pgme_cpld_unlock_opens(m_handles.data(), m_n_locked);
    m_n_locked = 0;
    return ok;
}

// Needed after the active set shrinks, so that m_handles matches it again. The new lock is tried
// even when the release failed, but the result is true only if both went well.
bool PGME_TORVIL_ALGORITHM::renew_lock()
{
    const bool released = release_lock();
    return take_lock() && released;
}

// Common ending of a step. The lock is released whether or not the step succeeded, and a failure
// also leaves ISP and gives up the chain. Flush errors stay unreported during that exit if the
// pass has already reported one, so the first message is not followed by its consequences.
bool PGME_TORVIL_ALGORITHM::finish_step(bool ok)
{
    ok = release_lock() && ok;
    if (!ok) {
        m_quiet_flush = error_said_in_pass();
        special_end(ALL);
        m_quiet_flush = false;
        unlock(true);
    }
    return ok;
}

bool PGME_TORVIL_ALGORITHM::unlock_device(TAPX_OPEN* handle)
{
    return handle && !pgme_posted_error(tapx_unlock(handle));
}

// The caller owns the array and must free it with delete[]. It starts out as null pointers and has
// at least one entry, even with nothing open.
TAPX_OPEN** PGME_TORVIL_ALGORITHM::get_open_ids()
{
    TAPX_OPEN** ids = new TAPX_OPEN*[std::max(1u, get_n_open())]();
    pgme_cpld_active_opens(*this, ids);
    return ids;
}

bool PGME_TORVIL_ALGORITHM::delay(unsigned us, TAPX_OPEN* handle)
{
    return m_jtag_chain->jtag_delay(us, handle);
}

// m_quiet_flush silences only the message; the failure is still returned.
bool PGME_TORVIL_ALGORITHM::flush(TAPX_OPEN* handle)
{
    const TAPX_ERROR error = tapx_flush(handle);
    if (error != 0 && !m_quiet_flush)
        decode_error(error);
    return error == 0;
}

// The product is formed in 64 bits, since done * 100 would overflow 32 bits from 42,949,673 words
// on. The result is cut to a whole percent: 3,000 of 8,000 gives 37.
void PGME_TORVIL_ALGORITHM::set_progress(unsigned done, unsigned total)
{
    // With nothing to do the progress is left alone.
    if (m_programmer && total)
        m_programmer->set_percent_complete(unsigned(uint64_t(done) * 100 / total));
}

// Sends one address to the selected devices. ALL as the address means the start of the sector,
// worked out for each device; another value goes to them unchanged. Devices that are not addressed
// get a one-bit register, the length of the JTAG bypass register. Null handles mean m_open_ids.
// Afterwards the address instruction is still loaded, so the caller must load its erase, program
// or read instruction next.
bool PGME_TORVIL_ALGORITHM::set_address(PGME_BRELL_SECTOR sector, TAPX_OPEN** handles, unsigned index,
                                        unsigned address)
{
    if (!handles)
        handles = m_open_ids;
    const size_t n = m_device_chain->size();
    std::vector<PGM_BIT_ARRAY> registers(n, PGM_BIT_ARRAY(1));
    std::vector<const PGM_BIT_ARRAY*> scan(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        scan[i] = &registers[i];
        if (tap >= n || (index != ALL && tap != index) || !m_op_mask[tap].active())
            continue;
        const PGMIO_BRELL_INFO* b = brell(element);
        if (!b)
            continue;
        if (b->ufm_bits % WORD_BITS) {
            internal_error("(size % 16) == 0", __LINE__);
            return false;
        }
        const unsigned ufm = b->ufm_bits / WORD_BITS;
        static_assert(PGME_BRELL_SECTOR_SILICON_ID == 3, "sector numbers");
        // Start words of the CFM, the two UFM halves and the silicon ID. With ufm_start 4096 and
        // 512 UFM words they are 0, 4096, 4352 and 4640. An odd word count gives the extra word to
        // the first half. The order must follow the sector numbers, since the sector is the index.
        const unsigned start[] = {0, b->ufm_start, b->ufm_start + (ufm + 1) / 2, b->ufm_start + ufm + 32};
        const unsigned value = address != ALL ? address : sector <= PGME_BRELL_SECTOR_SILICON_ID ? start[sector] : 0;
        // With 13 address bits, address 5 sets register bits 12 and 10. The loop stops at 32
        // because shifting a 32-bit value further is undefined.
        registers[i] = PGM_BIT_ARRAY(b->address_bits);
        // Most significant bit first: register bit width - 1 - i holds address bit i.
        for (unsigned bit = 0; bit < b->address_bits && bit < 32; ++bit)
            registers[i].set_bit(b->address_bits - 1 - bit, (value >> bit) & 1);
    }
    return load_instruction(INSTR_ADDRESS, IDLE_16, nullptr) && m_jtag_chain->load_dr(scan, 0, handles, 1);
}

// Sets the done and security marks in word k of the CFM and writes the word in the bit order that
// shift_data_word uses. A mark asked for becomes 0, one not asked for becomes 1, whatever the
// source held. The callers pass k from 0 to 3, so only marks at positions below 64 are reached.
bool PGME_TORVIL_ALGORITHM::make_first_four_words(const PGM_CHAIN_ELEMENT* element, const unsigned char* source,
                                                  unsigned char* target, unsigned k, bool done, bool secure,
                                                  bool reversed)
{
    const PGMIO_BRELL_INFO* b = brell(element);
    if (!b) {
        internal_error("brell != NULL", __LINE__);
        return false;
    }
    if (!target) {
        internal_error("dst_ptr != NULL", __LINE__);
        return false;
    }
    // Low byte first, the layout data_word produces, so bit i of the number is bit i of the flash
    // word.
    unsigned word = source[0] | (source[1] << 8);
    const struct {
        unsigned position;
        bool clear;
    } marks[] = {{b->done_bit, done}, {b->security_bits[0], secure}, {b->security_bits[1], secure}};
    for (const auto& mark : marks) {
        if (mark.position / WORD_BITS != k)
            continue;
        // Position 37 belongs to word 2 and is bit 5 there, or bit 10 when reversed.
        const unsigned bit = reversed ? WORD_BITS - 1 - mark.position % WORD_BITS : mark.position % WORD_BITS;
        word = mark.clear ? word & ~(1u << bit) : word | (1u << bit);
    }
    const unsigned char bytes[2] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8)};
    PGMIO_BIT_VECTOR::reverse_bit_copy(bytes, 0, target, 0, WORD_BITS, true);
    return true;
}

// Returns the number of active devices whose debug hub was read and did not match, or 0 on a
// failed scan, a user stop or a match. init compares the result with its own count, so 0 stops a
// pass that has devices.
unsigned PGME_TORVIL_ALGORITHM::check_brell_kedra(unsigned)
{
    if (!set_active_device(PGME_BRELL_SECTOR_SILICON_ID, 0, ALL, ALL))
        return 0;
    const size_t n = m_device_chain->size();
    std::vector<PGM_BIT_ARRAY> zeros(n, PGM_BIT_ARRAY(32));
    std::vector<const PGM_BIT_ARRAY*> scan(n, nullptr);
    for (size_t i = 0; i < n; ++i)
        scan[i] = &zeros[i];
    if (!load_instruction(INSTR_USER1, IDLE_16, nullptr) || !m_jtag_chain->load_dr(scan, 0, m_open_ids, 1) ||
        !load_instruction(INSTR_USER0, IDLE_16, nullptr))
        return 0;
    std::vector<std::vector<unsigned char>> words(n, std::vector<unsigned char>(8, 0));
    std::vector<unsigned char*> buffers(n, nullptr);
    for (size_t i = 0; i < n; ++i)
        buffers[i] = words[i].data();
    // Sixteen reads of 4 bits give 64 bits, which fill the eight bytes of each buffer: two 32-bit
    // words.
    if (!m_jtag_chain->read_dr_loop(buffers.data(), 4, m_open_ids, 16, 0))
        return 0;
    if (m_programmer && m_programmer->get_user_stop())
        return 0;
    unsigned count = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= n || !m_op_mask[tap].active())
            continue;
        const unsigned char* w = words[tap].data();
        // The bytes are little-endian: 0A 6E 08 08 gives 0x08086E0A. The top byte is made unsigned
        // before its shift, because a value of 0x80 or more would otherwise run into the sign bit
        // of an int.
        const unsigned sld0 = unsigned(w[0] | w[1] << 8 | w[2] << 16) | unsigned(w[3]) << 24;
        const unsigned sld1 = unsigned(w[4] | w[5] << 8 | w[6] << 16) | unsigned(w[7]) << 24;
        debug_line(VORDAN::fmt_sprintf("SLD 0 0x%08X SLD 1 0x%08X", sld0, sld1));
        // One matching word is enough to reject the device, and the first such device ends the
        // check for the whole chain.
        if (sld0 == BRELL_ROM_WORD_0 || sld1 == BRELL_ROM_WORD_1) {
            pgme_post_msg(MSG_PGME::E::BRELLAN_KEDRA_ERROR(int(tap + 1)));
            return 0;
        }
        ++count;
    }
    return count;
}

// Gathers sizes, progress total and opcodes, claims the chain, prepares the pins, enters ISP and
// then checks the identity of the devices. The order matters: the pins must have their values
// before the instruction that enters ISP, and the silicon ID is read only after the entry wait. A
// failure skips the remaining work and ends in finish_step, which leaves ISP if it was entered.
bool PGME_TORVIL_ALGORITHM::init(unsigned index)
{
    set_active_device(PGME_BRELL_SECTOR_DEVICE, 0, index, ALL);
    std::vector<unsigned> opcodes;
    bool first = true;
    unsigned cfm_ops = 0, ufm_ops = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        // One device that asks for real-time ISP switches the whole pass to background mode, since
        // a single choice of entry and exit instruction serves the chain.
        m_background = m_background || element->get_real_time_isp_option();
        m_max_cfm_words = std::max(m_max_cfm_words, cfm_words(element));
        m_max_ufm_words = std::max(m_max_ufm_words, ufm_words(element));
        // An operation mask on the element itself replaces the masks of its children for both
        // flashes.
        const unsigned own = element->get_operation_mask();
        cfm_ops |= own ? own : element->get_child_operation_mask(0);
        ufm_ops |= own ? own : element->get_child_operation_mask(1);
        // The opcodes come from the first active device alone. Instructions shorter than ten bits
        // are read at their own length.
        for (unsigned i = 0; first && i < CLAIMED_INSTRUCTIONS; ++i) {
            const PGM_BIT_ARRAY* bits = element->instr(i);
            const unsigned opcode = bits ? bits->get_data_in_dword(0, std::min(10u, bits->n_bits())) : NO_INSTRUCTION;
            if (opcode != NO_INSTRUCTION)
                opcodes.push_back(opcode);
        }
        first = false;
    }
    // Blank check counts each word once, programming twice, and verify once if nothing is
    // programmed. A CFM of 8,000 words with blank check and program adds 24,000; asking for verify
    // as well does not change that.
    for (const auto& flash : {std::make_pair(cfm_ops, m_max_cfm_words), std::make_pair(ufm_ops, m_max_ufm_words)}) {
        if (flash.first & PGM_OP_BLANK_CHECK)
            m_progress_total += flash.second;
        if (flash.first & PGM_OP_PROGRAM)
            m_progress_total += 2 * flash.second;
        else if (flash.first & PGM_OP_VERIFY)
            m_progress_total += flash.second;
    }

    bool ok = m_constructed && lock(opcodes.data(), unsigned(opcodes.size()), TAPX_PACK_QUEUE) && take_lock();
    // The number of devices that each check below must report; a smaller result means one of them
    // failed or did not answer as expected.
    const unsigned n = n_active(ALL, false, false, ALL);
    if (ok && cfg_is_on("PGM_PREVENT_BRELL_KEDRA_ON_BRELL", true))
        ok = check_brell_kedra(ALL) == n;
    if (ok && !m_background && cfg_is_on("PGM_ENABLE_TORVIL_IO_SAG_WORKAROUND", true))
        ok = preload_pins(index);
    // set_up_clamp works on the active devices, so the selection is narrowed to the clamp
    // operation for it and widened again before ISP is entered.
    set_active_device(index, PGM_OP_CLAMP);
    if (ok && !m_background)
        ok = set_up_clamp();
    set_active_device(index, ALL);
    if (ok) {
        if (m_override_isp)
            ok = load_instruction(INSTR_OVERRIDE, IDLE_16, nullptr);
        ok = ok && load_instruction(m_background ? INSTR_BGP_ENABLE : INSTR_ISP_ENABLE, IDLE_16, nullptr);
        // From here on special_end has something to undo. The flag stays false if the entry
        // instruction could not be loaded.
        m_isp_entered = ok;
    }
    set_active_device(PGME_BRELL_SECTOR_DEVICE, 0, index, ALL);
    // The lock is given back and taken anew for the selection just made, so m_handles[0] used by
    // the wait belongs to an active device.
    ok = release_lock() && ok;
    ok = ok && take_lock() && delay(ISP_ENTRY_WAIT_US, m_handles[0]);
    ok = ok && read_id_code(ALL, true, true) == n;
    ok = ok && read_silicon_id(ALL) == n;
    return finish_step(ok);
}

// Loads ones into the boundary registers of the selected TORVIL and TORVIN devices that have a
// boundary description but no ISP clamp; set_up_clamp deals with those that have one. It leaves
// only the devices it preloaded active, so the caller must select again, as init does.
bool PGME_TORVIL_ALGORITHM::preload_pins(unsigned index)
{
    // The pins of the devices without a clamp are preloaded high, so that
    // they do not sag while ISP begins.
    const size_t n = m_device_chain->size();
    std::vector<PGM_BIT_ARRAY> registers(n, PGM_BIT_ARRAY(1));
    std::vector<const PGM_BIT_ARRAY*> scan(n, nullptr);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        scan[i] = &registers[i];
        if (tap >= n)
            continue;
        // Only the devices this pass opened can be reached.
        const bool opened = m_op_mask[tap].active();
        // Cleared for each device first and set again below only for those that are preloaded, so
        // the scan does not reach the others.
        m_op_mask[tap].set_active(false);
        const unsigned family = element->get_device() ? element->get_device()->get_user_family_type() : 0;
        const PGM_JTAG_BSR* bsr = element->get_jtag_bsr();
        if (!opened || (index != ALL && tap != index) ||
            (family != DEV_FAMILY_TORVIL && family != DEV_FAMILY_TORVIN) || !bsr || bsr->use_isp_clamp())
            continue;
        m_op_mask[tap].set_active(true);
        registers[i] = PGM_BIT_ARRAY(3 * bsr->n_bsr_cells());
        registers[i].fill(true);
        any = true;
    }
    if (!any)
        return true;
    TAPX_OPEN** handles = get_open_ids();
    if (!handles) {
        internal_error("temp_open_ids != NULL", __LINE__);
        return false;
    }
    // SAMPLE lets the boundary register be shifted while the core still drives the pins. BYPASS
    // then takes the devices off that register.
    const bool ok = load_instruction(INSTR_SAMPLE, IDLE_16, nullptr) && m_jtag_chain->load_dr(scan, 0, handles, 1) &&
                    load_instruction(INSTR_BYPASS, IDLE_16, nullptr);
    delete[] handles;
    return ok;
}

// Captures the present pin states, lets each clamped device's boundary description turn them into
// its clamp vector, and shifts the result back. Without a clamped device it succeeds and scans
// nothing.
bool PGME_TORVIL_ALGORITHM::set_up_clamp()
{
    const size_t n = m_device_chain->size();
    std::vector<PGM_BIT_ARRAY> registers(n, PGM_BIT_ARRAY(1));
    std::vector<PGM_BIT_ARRAY*> capture(n, nullptr);
    std::vector<const PGM_BIT_ARRAY*> scan(n, nullptr);
    bool needed = false;
    for (size_t i = 0; i < n; ++i) {
        PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        // Capture and scan share one array, so the vector made from the captured bits is the one
        // shifted out later.
        capture[i] = &registers[i];
        scan[i] = &registers[i];
        if (tap >= n || !m_op_mask[tap].active())
            continue;
        // The IPS file is read before the clamp setting is queried, so that the query sees what
        // the file brought in. A file that cannot be read fails the step.
        if (!element->get_ips_file_path().fullpath().empty() && !element->read_ips_file(element->get_ips_file_path()))
            return false;
        const PGM_JTAG_BSR* bsr = element->get_jtag_bsr();
        if (bsr && bsr->use_isp_clamp()) {
            registers[i] = PGM_BIT_ARRAY(3 * bsr->n_bsr_cells());
            needed = true;
        } else if (bsr) {
            registers[i] = PGM_BIT_ARRAY(3);
        }
    }
    if (!needed)
        return true;
    // The flush makes the queued capture run before make_bsr_vector uses its bits.
    bool ok = load_instruction(INSTR_SAMPLE, IDLE_16, nullptr) &&
              m_jtag_chain->read_dr(capture, false, 0, m_handles.data(), 1) && flush(m_handles[0]);
    for (size_t i = 0; ok && i < n; ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const unsigned tap = element->get_tap_position();
        const PGM_JTAG_BSR* bsr = element->get_jtag_bsr();
        if (tap < n && m_op_mask[tap].active() && bsr && bsr->use_isp_clamp())
            ok = bsr->make_bsr_vector(registers[i], false);
    }
    return ok && m_jtag_chain->load_dr(scan, 0, m_handles.data(), 1);
}

// Erases sector by sector for devices that are to be erased or programmed, since programming needs
// erased flash. A sector nobody asks for is skipped. The first failure ends the loop, and
// finish_step cleans up.
bool PGME_TORVIL_ALGORITHM::erase(unsigned index)
{
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_ERASE("TORVIL/TORVIN"); },
                  [](int device) { return MSG_PGME::I::PERFORMING_ERASE_ON_DEVICE(device); });
    bool ok = true;
    // The UFM halves first, the CFM last.
    static const PGME_BRELL_SECTOR ORDER[] = {PGME_BRELL_SECTOR_UFM_SECOND, PGME_BRELL_SECTOR_UFM_FIRST,
                                              PGME_BRELL_SECTOR_CFM};
    for (PGME_BRELL_SECTOR sector : ORDER) {
        if (!set_active_device(sector, 0, index, PGM_OP_ERASE | PGM_OP_PROGRAM))
            continue;
        // The CFM takes one pass with the long wait. A UFM half takes as many passes as its most
        // demanding device, with the short wait from the start only if every active device has at
        // least two. With pass counts 1 and 3, the first pass waits 500,000 µs for both devices,
        // and two further passes wait 50,000 µs for the second alone.
        unsigned passes = 1, wait = CFM_ERASE_WAIT_US;
        if (sector != PGME_BRELL_SECTOR_CFM) {
            bool all_repeat = true;
            passes = 0;
            for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
                const unsigned tap = element->get_tap_position();
                if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
                    continue;
                passes = std::max(passes, m_erase_passes[tap]);
                all_repeat = all_repeat && m_erase_passes[tap] >= 2;
            }
            wait = all_repeat ? UFM_ERASE_WAIT_US : CFM_ERASE_WAIT_US;
        }
        // The previous sector's lock may still be held and may cover other devices, so it is
        // renewed rather than just taken.
        ok = renew_lock();
        for (unsigned pass = 1; ok && pass <= passes; ++pass) {
            if (pass >= 2) {
                wait = UFM_ERASE_WAIT_US;
                // Devices whose passes are done leave; the lock follows the rest.
                bool dropped = false;
                for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
                    const unsigned tap = element->get_tap_position();
                    if (tap < m_device_chain->size() && m_op_mask[tap].active() && m_erase_passes[tap] < pass) {
                        m_op_mask[tap].set_active(false);
                        dropped = true;
                    }
                }
                if (dropped)
                    ok = renew_lock();
            }
            // The address selects the sector to erase, and it is sent again on each pass because
            // the erase instruction has replaced the address instruction.
            ok = ok && set_address(sector, m_handles.data(), index, ALL);
            ok = ok && load_instruction(INSTR_ERASE, IDLE_16, nullptr);
            ok = ok && delay(wait, m_handles[0]) && flush(m_handles[0]);
        }
        if (!ok)
            break;
    }
    return finish_step(ok);
}

// Writes the CFM word by word to all selected devices at once, then the UFM. Returns the count of
// devices with a program operation, or 0 after an error or a user stop, when ISP has also been
// left and the chain given up.
unsigned PGME_TORVIL_ALGORITHM::program(unsigned index)
{
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_PROGRAM(); },
                  [](int device) { return MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(device); });
    const bool zeros = enable_zeros_programming();
    bool ok = true;
    if (set_active_device(PGME_BRELL_SECTOR_CFM, 0, index, PGM_OP_PROGRAM)) {
        ok = take_lock() && set_address(PGME_BRELL_SECTOR_CFM, m_handles.data(), index, ALL) &&
             load_instruction(INSTR_PROGRAM, IDLE_16, nullptr);
        std::vector<PGM_BIT_ARRAY> words(m_device_chain->size(), PGM_BIT_ARRAY(WORD_BITS));
        unsigned w = 0;
        for (; ok && w < m_max_cfm_words; ++w) {
            if (m_programmer && m_programmer->get_user_stop()) {
                ok = false;
                break;
            }
            // No device has a word w left, which is the normal early end and leaves ok true.
            if (!set_active_device(PGME_BRELL_SECTOR_CFM, w, index, PGM_OP_PROGRAM))
                break;
            if (m_exact_size_seen) {
                // A device has just ended: the lock follows the rest, which are
                // addressed at this word again.
                ok = renew_lock() && set_address(PGME_BRELL_SECTOR_CFM, m_handles.data(), index, w) &&
                     load_instruction(INSTR_PROGRAM, IDLE_16, nullptr);
                if (!ok)
                    break;
            }
            ok = shift_data_word(words, false, w, zeros);
            // Tells end that the CFM was written and that the done bit must follow.
            m_programmed = ok;
            const unsigned count = w + 1;
            // Counts 1 to 15 flush, 16 to 1,023 do not, and 1,024 to 1,039 flush again.
            if ((count & PROGRAM_FLUSH_MASK) == 0) {
                ok = flush(m_handles[0]) && ok;
                set_progress(m_progress_done + count, m_progress_total);
            }
        }
        // m_handles[0] is only used while a lock is held; a failed take_lock or renew_lock leaves
        // the count at 0.
        if (m_n_locked)
            ok = flush(m_handles[0]) && ok;
        m_progress_done += w;
        ok = release_lock() && ok;
        if (!ok) {
            m_programmed = false;
            special_end(ALL);
            unlock(true);
            return 0;
        }
    }
    // program_unvm does its own cleanup on failure, so nothing is left to undo here. It returns
    // true when there is no UFM to program.
    if (!program_unvm(ALL))
        return 0;
    return n_active(PGM_OP_PROGRAM, false, false, ALL);
}

// Shifts word w of each active device in one scan and waits for it to be written. The caller must
// hold the lock and have sent the address and the program instruction. No address goes out between
// words, so the caller must go through them in order. The wait is queued even if the scan failed,
// but the failure is returned.
bool PGME_TORVIL_ALGORITHM::shift_data_word(std::vector<PGM_BIT_ARRAY>& words, bool ufm, unsigned w, bool zeros)
{
    std::vector<const PGM_BIT_ARRAY*> scan(words.size(), nullptr);
    for (size_t i = 0; i < words.size(); ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        scan[i] = &words[i];
        if (!m_op_mask[element->get_tap_position()].active())
            continue;
        // Zeros programming shifts zeros; the element's data stay as they are.
        unsigned char word[2] = {0, 0};
        if (!zeros)
            data_word(element, ufm, w, word);
        PGMIO_BIT_VECTOR::reverse_bit_copy(word, 0, words[i].set_data(), 0, WORD_BITS, true);
    }
    const bool ok = m_jtag_chain->load_dr(scan, 0, m_handles.data(), 1);
    return delay(WORD_WAIT_US, m_handles[0]) && ok;
}

// Both UFM halves are written in one run from the start of the first, because the second begins
// where the first ends. Devices are not dropped as they end; past a shorter image data_word
// supplies ones, which leave erased flash as it is.
bool PGME_TORVIL_ALGORITHM::program_unvm(unsigned index)
{
    if (!set_active_device(PGME_BRELL_SECTOR_UFM_FIRST, 0, index, PGM_OP_PROGRAM))
        return true;
    const bool zeros = enable_zeros_programming();
    bool ok = take_lock() && set_address(PGME_BRELL_SECTOR_UFM_FIRST, m_handles.data(), index, ALL) &&
              load_instruction(INSTR_PROGRAM, IDLE_16, nullptr);
    std::vector<PGM_BIT_ARRAY> words(m_device_chain->size(), PGM_BIT_ARRAY(WORD_BITS));
    unsigned u = 0;
    for (; ok && u < m_max_ufm_words; ++u) {
        if (m_programmer && m_programmer->get_user_stop()) {
            ok = false;
            break;
        }
        ok = shift_data_word(words, true, u, zeros);
        // One flush shortly before the middle: with 512 words it comes after word 254, when u + 1
        // is 255.
        if (u + 1 == m_max_ufm_words / 2 - 1) {
            ok = flush(m_handles[0]) && ok;
            set_progress(m_progress_done + u + 1, m_progress_total);
        }
    }
    if (m_n_locked)
        ok = flush(m_handles[0]) && ok;
    set_progress(m_progress_done + u, m_progress_total);
    ok = release_lock() && ok;
    m_progress_done += u;
    if (!ok) {
        special_end(ALL);
        unlock(true);
    }
    return ok;
}

// Rewrites the first four CFM words with the security bits at 0 and the done bit at 1. Rewriting
// is possible because programming turns ones into zeros and leaves existing zeros alone. With no
// device to secure, only the progress is completed.
unsigned PGME_TORVIL_ALGORITHM::secure(unsigned index)
{
    if (!set_active_device(PGME_BRELL_SECTOR_CFM, 0, index, PGM_OP_SECURE)) {
        set_progress(1, 1);
        return n_active(PGM_OP_SECURE, false, false, ALL);
    }
    bool ok = take_lock() && set_address(PGME_BRELL_SECTOR_CFM, m_handles.data(), index, ALL) &&
              load_instruction(INSTR_PROGRAM, IDLE_16, nullptr);
    for (unsigned k = 0; ok && k < 4; ++k) {
        if (m_programmer && m_programmer->get_user_stop()) {
            ok = false;
            break;
        }
        ok = shift_first_four_word(index, k, false, true);
    }
    ok = release_lock() && ok;
    if (!ok) {
        special_end(ALL);
        unlock(true);
        return 0;
    }
    set_progress(1, 1);
    return n_active(PGM_OP_SECURE, false, false, ALL);
}

// Like shift_data_word for word k of the CFM, but with the marks set. All words are built before
// the scan, so a device without BRELL data fails the step before anything is shifted.
bool PGME_TORVIL_ALGORITHM::shift_first_four_word(unsigned, unsigned k, bool done, bool secure)
{
    const size_t n = m_device_chain->size();
    std::vector<PGM_BIT_ARRAY> words(n, PGM_BIT_ARRAY(WORD_BITS));
    std::vector<const PGM_BIT_ARRAY*> scan(n, nullptr);
    const bool zeros = enable_zeros_programming();
    for (size_t i = 0; i < n; ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        scan[i] = &words[i];
        if (!m_op_mask[element->get_tap_position()].active())
            continue;
        unsigned char word[2] = {0, 0};
        if (!zeros)
            data_word(element, false, k, word);
        if (!make_first_four_words(element, word, words[i].set_data(), k, done, secure, false))
            return false;
    }
    const bool ok = m_jtag_chain->load_dr(scan, 0, m_handles.data(), 1);
    return delay(WORD_WAIT_US, m_handles[0]) && ok;
}

// Loads the exit instruction that matches the mode init entered with. The flush runs even after a
// failed load, so that queued work is not left behind. The caller must hold the lock.
bool PGME_TORVIL_ALGORITHM::leave_isp_instruction()
{
    bool ok = load_instruction(m_background ? INSTR_BGP_EXIT : INSTR_ISP_EXIT, IDLE_16, nullptr);
    if (m_background)
        ok = delay(BGP_EXIT_WAIT_US, m_handles[0]) && ok;
    return flush(m_handles[0]) && ok;
}

// Finishes a pass: if the CFM was written, it programs the done bit and reads the first four words
// back, then it leaves ISP in the regular way. Whatever fails on the way, special_end and unlock
// still run at the bottom.
bool PGME_TORVIL_ALGORITHM::end(unsigned index)
{
    bool ok = true;
    bool erased = false;
    if (m_programmed && set_active_device(PGME_BRELL_SECTOR_CFM, 0, index, PGM_OP_PROGRAM)) {
        ok = take_lock() && set_address(PGME_BRELL_SECTOR_CFM, m_handles.data(), index, ALL) &&
             load_instruction(INSTR_PROGRAM, IDLE_16, nullptr);
        for (unsigned k = 0; ok && k < 4; ++k)
            ok = shift_first_four_word(index, k, true, false);
        ok = m_n_locked && flush(m_handles[0]) && ok;

        // Check the four words as they now stand.
        ok = ok && set_address(PGME_BRELL_SECTOR_CFM, m_handles.data(), index, ALL) &&
             load_instruction(INSTR_READ, IDLE_16, nullptr);
        const size_t n = m_device_chain->size();
        std::vector<std::vector<unsigned char>> read(n, std::vector<unsigned char>(8, 0)),
            expected(n, std::vector<unsigned char>(8, 0));
        std::vector<unsigned char*> read_ptr(n), expected_ptr(n);
        const bool zeros = enable_zeros_programming();
        // The buffers are indexed by TAP position. With zeros programming the expected bytes stay
        // 0, because bits already cleared by program remain 0 whatever is shifted over them.
        for (size_t i = 0; i < n && ok; ++i) {
            const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
            const unsigned tap = element->get_tap_position();
            read_ptr[tap] = read[tap].data();
            expected_ptr[tap] = expected[tap].data();
            if (!m_op_mask[tap].active() || zeros)
                continue;
            // The security bits are expected at 0 if the device is to be secured, although the
            // words above were shifted with them at 1: a one does not undo a programmed zero.
            const bool secure = element->get_operation_mask() & PGM_OP_SECURE;
            for (unsigned k = 0; k < 4 && ok; ++k) {
                unsigned char word[2];
                data_word(element, false, k, word);
                ok = make_first_four_words(element, word, expected_ptr[tap] + WORD_BYTES * k, k, true, secure, false);
            }
        }
        ok = ok && m_jtag_chain->read_dr_loop(read_ptr.data(), WORD_BITS, m_handles.data(), 4, 0);
        const bool same = ok && compare(read_ptr.data(), expected_ptr.data(), 8, false);
        ok = release_lock() && ok;
        // Only a real mismatch erases the devices; a failed read does not. The lock has been
        // released by now because erase takes its own, and ok = false skips the regular exit
        // below.
        if (ok && !same) {
            erase(ALL);
            erased = true;
            ok = false;
        }
    }
    if (ok) {
        set_active_device(PGME_BRELL_SECTOR_DEVICE, 0, index, ALL);
        ok = take_lock() && set_address(PGME_BRELL_SECTOR_CFM, m_handles.data(), index, ALL) &&
             load_instruction(m_read_instruction, IDLE_16, nullptr);
        const size_t n = m_device_chain->size();
        std::vector<PGM_BIT_ARRAY> zero_words(n, PGM_BIT_ARRAY(WORD_BITS));
        std::vector<const PGM_BIT_ARRAY*> scan(n, nullptr);
        for (size_t i = 0; i < n; ++i)
            scan[i] = &zero_words[i];
        ok = ok && m_jtag_chain->load_dr(scan, 0, m_handles.data(), 0);
        ok = ok && leave_isp_instruction();
        // Cleared only once the exit instruction went through. Otherwise special_end below makes
        // another attempt.
        if (ok)
            m_isp_entered = false;
        if (m_n_locked)
            ok = delay(EXIT_WAIT_US, m_handles[0]) && ok;
        ok = release_lock() && ok;
    }
    (void)erased;
    special_end(ALL);
    return unlock(true) && ok;
}

// Leaves ISP after a failure, and does nothing if ISP was not entered or has already been left, so
// it may be called on each error path.
void PGME_TORVIL_ALGORITHM::special_end(unsigned index)
{
    if (!m_isp_entered)
        return;
    debug_line("Disable for last");
    // The failed step may still hold a lock for a different selection, which has to go before the
    // devices are selected anew.
    release_lock();
    set_active_device(index, ALL);
    if (take_lock())
        leave_isp_instruction();
    release_lock();
    // Cleared even if the lock or the exit instruction failed, so the exit is attempted here once
    // and not repeated by later calls.
    m_isp_entered = false;
    unlock(true);
}
