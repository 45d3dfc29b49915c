// The read side of the TORVIL algorithm: the silicon-id check and the
// examine, blank-check and verify read-backs of the CFM (in chunks) and the
// UFM (in one batch).
#include "pgme_brellan_internal.h"

using namespace pgme_torvil;

namespace {

// The silicon ids are read as five words (80 bits) from the silicon-id area.
constexpr unsigned SIID_WORDS = 5;
// Five words of two bytes make ten bytes, the shortest table entry that read_silicon_id accepts.
constexpr unsigned SIID_BYTES = SIID_WORDS * WORD_BYTES;
// The last of the ten bytes; the revision is taken from the matching table entry, not from the
// bytes read.
constexpr unsigned SIID_REVISION_BYTE = 9;
// The parts whose first revision erases its UFM in ten passes.
constexpr unsigned REV0_DEVICES[] = {DEV_DEVICE_TORVIL1270, 1372};
// Stored per tap position in m_erase_passes, where get_erase_passes finds it; it is set only when
// the id shows revision 0.
constexpr unsigned REV0_ERASE_PASSES = 10;

// An element's own mask or its CFM partition's asks for programming.
bool programs_cfm(const PGM_CHAIN_ELEMENT* element)
{
    // Child 0 is the CFM partition. The verify uses the answer to choose which state of the done
    // bit to expect.
    return (element->get_operation_mask() | element->get_child_operation_mask(0)) & PGM_OP_PROGRAM;
}

} // namespace

// Cutting the chunk puts the next w exactly on a device's CFM end, where that device can be
// dropped. With an end at word 3000 and w = 2560, 2560 < 3000 < 3072 gives 440 words, or 880
// bytes, and the next chunk starts at 3000.
unsigned PGME_TORVIL_ALGORITHM::get_bytes_to_cmp(unsigned w) const
{
    // Both comparisons are strict: an end equal to w would give a chunk of 0 bytes and the read
    // loop would not advance, and an end at w + 512 needs no cut. Entries of 0 do not match for
    // any w.
    for (unsigned r : m_reference_words)
        if (w < r && r < w + CHUNK_WORDS)
            return (r - w) * WORD_BYTES;
    return CHUNK_BYTES;
}

// Reads the id words of the active devices in one shift, then looks each device up in the id table
// of its own BRELL record. One device without a match makes the result 0 for the whole chain,
// whatever was counted before it. On the way it leaves the erase passes and the revision flag for
// later steps.
unsigned PGME_TORVIL_ALGORITHM::read_silicon_id(unsigned index)
{
    const size_t n = m_device_chain->size();
    if (set_active_device(PGME_BRELL_SECTOR_SILICON_ID, 0, ALL, ALL) &&
        set_address(PGME_BRELL_SECTOR_SILICON_ID, nullptr, index, ALL))
        load_instruction(INSTR_READ, IDLE_16, nullptr);
    // The buffers are far larger than the ten bytes shifted, because the memcmp below spans a
    // whole table entry, which may be up to CHUNK_BYTES long.
    PGME_CPLD_BUFFERS read(*m_device_chain, m_op_mask, CHUNK_BYTES);
    PGME_CPLD_BUFFERS expected(*m_device_chain, m_op_mask, CHUNK_BYTES);
    if (!m_jtag_chain->read_dr_loop(read.ptr.data(), WORD_BITS, m_open_ids, SIID_WORDS, 0) ||
        (m_programmer && m_programmer->get_user_stop()))
        return 0;
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= n || !m_op_mask[tap].active())
            continue;
        const PGMIO_BRELL_INFO* b = brell(element);
        const unsigned entries = b ? b->siid_count : 0;
        const unsigned total = b ? b->siid_bits : 0;
        // The table is one run of bits shared equally by its entries: 160 bits for 2 entries give
        // 80 bits, or 10 bytes, each. Testing entries first keeps the remainder from dividing by
        // zero.
        if (entries && total % entries) {
            internal_error("(n_total_siid_bits % n_siid) == 0", __LINE__);
            return 0;
        }
        const unsigned bits = entries ? total / entries : 0;
        if (bits % 8) {
            internal_error("(n_total_siid_bits/n_siid) % 8 == 0", __LINE__);
            return 0;
        }
        // An entry must cover the ten bytes read and fit the buffers, and the
        // table must hold all its entries.
        const bool usable = entries && bits / 8 >= SIID_BYTES && bits / 8 <= CHUNK_BYTES &&
                            b->siid_table.size() * 8 >= size_t(total);
        // Stays -1 when the table is missing or not usable, so such a device ends in the same
        // error as an unknown id.
        int match = -1;
        for (unsigned e = 0; usable && e < entries && match < 0; ++e) {
            // Brings the entry into the device's bit order, one 16-bit word at a time, so that
            // bits are mirrored within a word while the words keep their order. For entry 1 of 80
            // bits, word 2 comes from bit 80 + 32 = 112.
            for (unsigned i = 0; i < bits / WORD_BITS; ++i)
                PGMIO_BIT_VECTOR::reverse_bit_copy(b->siid_table.data(), uint64_t(e) * bits + WORD_BITS * i,
                                                   expected.ptr[tap], WORD_BITS * i, WORD_BITS, true);
            if (std::memcmp(read.ptr[tap], expected.ptr[tap], bits / 8) == 0)
                match = int(e);
        }
        if (match < 0) {
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
            return 0;
        }
        // The table's own copy is used because its bytes are in readable order, unlike the two
        // buffers. The product is formed before the division: entry 1 of 80 bits starts at byte
        // 10. The usable test above guarantees that bytes 0 to 9 exist.
        const unsigned char* entry = b->siid_table.data() + size_t(match) * bits / 8;
        const unsigned revision = entry[SIID_REVISION_BYTE];
        const std::string text = std::string(reinterpret_cast<const char*>(entry), 8) + "-" + std::to_string(revision);
        pgme_post_msg(MSG_PGME::I::DISPLAY_SIID(int(tap + 1), text));
        ++count;
        // The mark of an earlier read is dropped first, so it stays only if this id shows revision
        // 0 again.
        unsigned char flags = static_cast<unsigned char>(element->get_flag_byte(0) & ~PGM_FLAG0_REV0_DEVICE);
        const unsigned code = element->get_device()->get_device_code();
        const bool rev0_part = std::find(std::begin(REV0_DEVICES), std::end(REV0_DEVICES), code) != std::end(REV0_DEVICES);
        // A revision 0 part goes on only with data that carry the REV0_DATA mark. The flag byte is
        // stored before that test, so the device stays marked even when the method returns 0.
        if (revision == 0 && rev0_part) {
            m_erase_passes[tap] = REV0_ERASE_PASSES;
            flags |= PGM_FLAG0_REV0_DEVICE;
            element->set_flag_byte(0, flags);
            if (!(flags & PGM_FLAG0_REV0_DATA))
                return 0;
        }
        element->set_flag_byte(0, flags);
    }
    return count;
}

// Walks the CFM chunk by chunk with w as the common word position, and devices drop out once w
// reaches their end. True also means that no device had anything to do. On failure only the lock
// is released here: the caller must still call special_end and unlock.
unsigned PGME_TORVIL_ALGORITHM::cfm_read_back(unsigned index, READ_KIND kind, PGM_INSTR_NAME instr,
                                              std::vector<std::vector<unsigned char>>& images)
{
    // Indexed by READ_KIND, so the order must follow that enum. Devices that were programmed are
    // verified too, even if no verify was asked for.
    static const unsigned MASKS[] = {PGM_OP_EXAMINE, PGM_OP_BLANK_CHECK, PGM_OP_PROGRAM | PGM_OP_VERIFY};
    const unsigned mask = MASKS[kind];
    if (!set_active_device(PGME_BRELL_SECTOR_CFM, 0, index, mask))
        return true;
    // With this setting on, the verify counts as passed without reading anything.
    if (kind == READ_VERIFY && cfg_is_on("pgme_ignore_verify_after_programming", false))
        return true;
    const size_t n = m_device_chain->size();
    if (kind == READ_EXAMINE) {
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const unsigned tap = element->get_tap_position();
            const PGMIO_PCF_FILE_INFO* record = constants(element);
            // The image has the full size of the device data, since the chunks are later written
            // at their absolute word positions.
            if (tap < n && m_op_mask[tap].active() && record)
                images[tap].assign(size_t(record->get_device_bit_count() / 8), 0);
        }
    }
    PGME_CPLD_BUFFERS read(*m_device_chain, m_op_mask, CHUNK_BYTES);
    // Erased flash reads as ones, hence the 0xFF fill for the blank check. The loop refills this
    // buffer only for a verify, so the fill serves for each chunk.
    PGME_CPLD_BUFFERS expected(*m_device_chain, m_op_mask, CHUNK_BYTES, kind == READ_BLANK_CHECK ? 0xFF : 0);
    const bool zeros = enable_zeros_programming();
    // The order matters: take_lock fills m_handles, which set_address is given, and the read
    // instruction has to follow the loading of the address.
    bool ok = take_lock() && set_address(PGME_BRELL_SECTOR_CFM, m_handles.data(), index, ALL) &&
              load_instruction(instr, IDLE_16, nullptr);
    unsigned w = 0;
    while (ok && w < m_max_cfm_words) {
        if (m_programmer && m_programmer->get_user_stop()) {
            ok = false;
            break;
        }
        // Selecting again with w keeps only the devices whose CFM goes beyond w.
        const bool any = set_active_device(PGME_BRELL_SECTOR_CFM, w, index, mask);
        // A failed renewal counts only while some device is still active; with none left the loop
        // ends as a success.
        ok = renew_lock() || !any;
        if (!ok || !any)
            break;
        // A device ended exactly at w and has left the selection, so the remaining ones get
        // address w and the read instruction anew. Between other chunks no address is loaded: the
        // read simply continues where the last one stopped.
        if (m_exact_size_seen) {
            const bool readdressed = set_address(PGME_BRELL_SECTOR_CFM, m_handles.data(), index, w) &&
                                     load_instruction(instr, IDLE_16, nullptr);
            if (!readdressed && kind == READ_EXAMINE) {
                ok = false;
                break;
            }
        }
        const unsigned bytes = get_bytes_to_cmp(w);
        if (bytes % 2) {
            internal_error("(bytes_to_cmp % 2) == 0", __LINE__);
            ok = false;
            break;
        }
        const unsigned words = bytes / WORD_BYTES;
        if (kind == READ_VERIFY) {
            expected.clear(*m_device_chain, m_op_mask);
            for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
                const unsigned tap = element->get_tap_position();
                // With zeros programming the expected data stay at the cleared state instead of
                // coming from the element.
                if (tap >= n || !m_op_mask[tap].active() || zeros)
                    continue;
                // A device programmed in this pass gets its done bit only in end(), so here it
                // must still read as set. A device that is only verified should have it cleared
                // already.
                const bool done = !programs_cfm(element);
                // Words 0 to 3 hold the done and security bits and need make_first_four_words;
                // from word 4 on, a plain bit reversal into the device's order is enough.
                for (unsigned j = 0; j < words && ok; ++j) {
                    unsigned char word[2];
                    data_word(element, false, w + j, word);
                    if (w + j < 4)
                        ok = make_first_four_words(element, word, expected.ptr[tap] + WORD_BYTES * j, w + j, done,
                                                   false, false);
                    else
                        PGMIO_BIT_VECTOR::reverse_bit_copy(word, 0, expected.ptr[tap], WORD_BITS * j, WORD_BITS,
                                                           true);
                }
            }
        }
        read.clear(*m_device_chain, m_op_mask);
        ok = ok && m_jtag_chain->read_dr_loop(read.ptr.data(), WORD_BITS, m_handles.data(), words, 0);
        if (ok && kind == READ_EXAMINE) {
            for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
                const unsigned tap = element->get_tap_position();
                if (tap >= n || !m_op_mask[tap].active())
                    continue;
                std::vector<unsigned char>& image = images[tap];
                // The chunk can run past this device's image. For an image of 6,000 bytes, k =
                // 2999 still fits, while k = 3000 would need 6,002 bytes and stops the copy.
                for (unsigned j = 0; j < words && ok; ++j) {
                    const unsigned k = w + j;
                    if (size_t(k + 1) * WORD_BYTES > image.size())
                        break;
                    // The source is in the device's order here, so the last argument is true.
                    // Passing false for done and secure stores those bits as set, whatever the
                    // device returned.
                    if (k < 4)
                        ok = make_first_four_words(element, read.ptr[tap] + WORD_BYTES * j,
                                                   image.data() + WORD_BYTES * k, k, false, false, true);
                    else
                        PGMIO_BIT_VECTOR::reverse_bit_copy(read.ptr[tap], uint64_t(WORD_BITS) * j, image.data(),
                                                           uint64_t(WORD_BITS) * k, WORD_BITS, true);
                }
            }
        } else if (ok) {
            // A mismatch ends the loop before the next chunk.
            ok = compare(read.ptr.data(), expected.ptr.data(), bytes, kind == READ_BLANK_CHECK);
        }
        w += words;
        if (kind == READ_EXAMINE)
            set_progress(w, m_max_cfm_words + m_max_ufm_words);
        else
            set_progress(m_progress_done + w, m_progress_total);
    }
    // Added only now, because the loop reports m_progress_done + w with w already counting from
    // the start of the CFM.
    if (kind != READ_EXAMINE)
        m_progress_done += w;
    // release_lock stands first so that it runs after a failure as well.
    ok = release_lock() && ok;
    return ok;
}

// Works on the current selection, which must be the one the buffers were filled for.
bool PGME_TORVIL_ALGORITHM::compare(unsigned char** read, unsigned char** expected, unsigned bytes, bool blank_check)
{
    return pgme_cpld_compare(*m_device_chain, m_op_mask, read, expected, bytes, blank_check);
}

// Sets the address once, at the start of the first half, and reads the words of the largest UFM
// from there. Unlike cfm_read_back it ends in finish_step, so after a failed read the callers have
// no clean-up left to do.
bool PGME_TORVIL_ALGORITHM::ufm_read_back(unsigned index, READ_KIND kind, PGM_INSTR_NAME instr,
                                          std::vector<std::vector<unsigned char>>& images)
{
    static const unsigned MASKS[] = {PGM_OP_EXAMINE, PGM_OP_BLANK_CHECK, PGM_OP_PROGRAM | PGM_OP_VERIFY};
    if (!set_active_device(PGME_BRELL_SECTOR_UFM_FIRST, 0, index, MASKS[kind]))
        return true;
    if (kind == READ_VERIFY && cfg_is_on("pgme_ignore_verify_after_programming", false))
        return true;
    const size_t n = m_device_chain->size();
    // Two bytes for every word of the largest UFM, read in one batch.
    const unsigned bytes = std::max(1u, m_max_ufm_words * WORD_BYTES);
    PGME_CPLD_BUFFERS read(*m_device_chain, m_op_mask, bytes);
    PGME_CPLD_BUFFERS expected(*m_device_chain, m_op_mask, bytes, kind == READ_BLANK_CHECK ? 0xFF : 0);
    bool ok = take_lock() && set_address(PGME_BRELL_SECTOR_UFM_FIRST, m_handles.data(), index, ALL) &&
              load_instruction(instr, IDLE_16, nullptr);
    // The only point where a stop is noticed, as the read is a single batch. It is handled as a
    // failure, so the code still runs through to finish_step.
    if (m_programmer && m_programmer->get_user_stop())
        ok = false;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (!ok || tap >= n || !m_op_mask[tap].active())
            continue;
        const PGMIO_BRELL_INFO* b = brell(element);
        if (kind == READ_EXAMINE) {
            if (!b || b->ufm_bits % WORD_BITS) {
                internal_error("(bit_count % 16) == 0", __LINE__);
                ok = false;
                break;
            }
            images[tap].assign(b->ufm_bits / 8, 0);
        } else if (kind == READ_VERIFY && !enable_zeros_programming()) {
            // Runs to the largest UFM for each device; past the end of a smaller one data_word
            // supplies ones, so erased words are expected there.
            for (unsigned k = 0; k < m_max_ufm_words; ++k) {
                unsigned char word[2];
                data_word(element, true, k, word);
                PGMIO_BIT_VECTOR::reverse_bit_copy(word, 0, expected.ptr[tap], uint64_t(WORD_BITS) * k, WORD_BITS,
                                                   true);
            }
        }
    }
    ok = ok && m_jtag_chain->read_dr_loop(read.ptr.data(), WORD_BITS, m_handles.data(), m_max_ufm_words, 0);
    if (ok && kind == READ_EXAMINE) {
        for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
            const unsigned tap = element->get_tap_position();
            if (tap >= n || !m_op_mask[tap].active())
                continue;
            // A device keeps only its own share of the batch: with 512 words beside a device of
            // 1,024, the first 512 are copied.
            const unsigned words = std::min<unsigned>(m_max_ufm_words, unsigned(images[tap].size() / WORD_BYTES));
            for (unsigned k = 0; k < words; ++k)
                PGMIO_BIT_VECTOR::reverse_bit_copy(read.ptr[tap], uint64_t(WORD_BITS) * k, images[tap].data(),
                                                   uint64_t(WORD_BITS) * k, WORD_BITS, true);
        }
    } else if (ok) {
        ok = compare(read.ptr.data(), expected.ptr.data(), bytes, kind == READ_BLANK_CHECK);
    }
    // A failed read adds nothing to the progress.
    const unsigned words = ok ? m_max_ufm_words : 0;
    if (kind == READ_EXAMINE) {
        set_progress(m_max_cfm_words + words, m_max_cfm_words + m_max_ufm_words);
    } else {
        m_progress_done += words;
        set_progress(m_progress_done, m_progress_total);
    }
    return finish_step(ok);
}

// ufm_images is indexed by tap position and needs an entry for each element of the chain; null
// entries are skipped. A buffer must hold the device's UFM bits / 8 bytes, and nothing is written
// unless the whole read succeeded.
bool PGME_TORVIL_ALGORITHM::exam_unvm(unsigned char** ufm_images, unsigned index)
{
    std::vector<std::vector<unsigned char>> images(m_device_chain->size());
    const bool ok = ufm_read_back(index, READ_EXAMINE, m_read_instruction, images);
    for (size_t tap = 0; ok && ufm_images && tap < images.size(); ++tap)
        if (ufm_images[tap] && !images[tap].empty())
            std::memcpy(ufm_images[tap], images[tap].data(), images[tap].size());
    return ok;
}

bool PGME_TORVIL_ALGORITHM::blank_check_unvm(unsigned index)
{
    // Only an examine fills images, so this just satisfies the parameter.
    std::vector<std::vector<unsigned char>> unused(m_device_chain->size());
    return ufm_read_back(index, READ_BLANK_CHECK, INSTR_READ, unused);
}

bool PGME_TORVIL_ALGORITHM::verify_unvm(unsigned index, PGM_INSTR_NAME read_instruction)
{
    std::vector<std::vector<unsigned char>> unused(m_device_chain->size());
    return ufm_read_back(index, READ_VERIFY, read_instruction, unused);
}

// Reads both flash parts into local images first and attaches them to the elements only when both
// reads succeeded, so a failed read leaves the elements' old data in place.
unsigned PGME_TORVIL_ALGORITHM::exam(unsigned index)
{
    set_progress(0, 1);
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_EXAMINE(); },
                  [](int device) { return MSG_PGME::I::PERFORMING_EXAMINE_ON_DEVICE(device); });
    const size_t n = m_device_chain->size();
    std::vector<std::vector<unsigned char>> cfm(n), ufm(n);
    if (!cfm_read_back(index, READ_EXAMINE, m_read_instruction, cfm)) {
        special_end(ALL);
        unlock(true);
        return 0;
    }
    // Returns without special_end, since finish_step has already done that work for the UFM part.
    if (!ufm_read_back(index, READ_EXAMINE, m_read_instruction, ufm))
        return 0;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        // The CFM loop narrowed the selection as devices ended; ufm_read_back selected afresh with
        // 0 words, which brought the shorter devices back.
        if (tap >= n || !m_op_mask[tap].active())
            continue;
        const PGMIO_PCF_FILE_INFO* record = constants(element);
        const PGMIO_BRELL_INFO* b = brell(element);
        // The image is also empty when cfm_read_back found no constants record for the device.
        if (!record || cfm[tap].empty()) {
            internal_error("data_ptr != NULL", __LINE__);
            return 0;
        }
        if (!b || b->ufm_bits % 8) {
            internal_error("(unvm_bit_count % 8) == 0", __LINE__);
            return 0;
        }
        auto* data = new PGMIO_BITFIELD("Programmer", 0);
        data->set_data(cfm[tap].data(), unsigned(record->get_device_bit_count()));
        // Makes sure that the buffer covers the bit count passed on the next line, padding with
        // zeros if needed.
        ufm[tap].resize(b->ufm_bits / 8, 0);
        data->set_unvm_data(ufm[tap].data(), b->ufm_bits);
        element->set_bitfield(data);
        // The data read carry the revision mark of the device they came from.
        const unsigned char flags = element->get_flag_byte(0);
        // read_silicon_id asks for this mark before it lets a revision 0 part go on, so data
        // examined from such a part can be used on one again.
        const unsigned char data_mark = (flags & PGM_FLAG0_REV0_DEVICE) ? PGM_FLAG0_REV0_DATA : 0;
        element->set_flag_byte(0, static_cast<unsigned char>((flags & ~PGM_FLAG0_REV0_DATA) | data_mark));
    }
    return n_active(PGM_OP_EXAMINE, false, false, ALL);
}

// The UFM is checked only once the CFM proved blank. The clean-up differs as in exam: it is done
// here for the CFM, and in finish_step for the UFM.
unsigned PGME_TORVIL_ALGORITHM::blank_check(unsigned index)
{
    pgme_announce(index, [] { return MSG_PGME::I::PERFORMING_BLANK_CHECK(); },
                  [](int device) { return MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(device); });
    std::vector<std::vector<unsigned char>> unused(m_device_chain->size());
    if (!cfm_read_back(index, READ_BLANK_CHECK, INSTR_READ, unused)) {
        special_end(ALL);
        unlock(true);
        return 0;
    }
    if (!blank_check_unvm(index))
        return 0;
    return n_active(PGM_OP_BLANK_CHECK, false, false, ALL);
}

// Checks the CFM with the requested read and then the UFM; a failure in either gives 0.
unsigned PGME_TORVIL_ALGORITHM::verify(unsigned index, PGM_INSTR_NAME instr)
{
    const std::string label = instr == INSTR_HIGH_MARGIN  ? "high-margin "
                              : instr == INSTR_LOW_MARGIN ? "low-margin "
                                                          : "";
    pgme_announce(index, [&label] { return MSG_PGME::I::PERFORMING_VERIFY(label); },
                  [&label](int device) { return MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE(label, device); });
    std::vector<std::vector<unsigned char>> unused(m_device_chain->size());
    bool ok = cfm_read_back(index, READ_VERIFY, instr, unused);
    if (!ok) {
        // What this pass programmed does not read back: erase it rather than
        // leave a device that may start from it.
        if (m_programmed)
            erase(ALL);
        // Has to come after the erase, because it takes the devices out of ISP and closes them.
        special_end(ALL);
        unlock(true);
    } else {
        // The margin reads apply to the CFM alone; the UFM is verified with the normal read.
        ok = verify_unvm(index, INSTR_READ);
    }
    // The mark survives only if both parts verified, and a verify without programming does not set
    // it.
    if (m_programmed)
        m_programmed = ok;
    if (!ok)
        return 0;
    // A single device asked for by index counts as that one device.
    return index == ALL ? n_active(PGM_OP_PROGRAM | PGM_OP_VERIFY, false, false, ALL)
                        : unsigned(n_active(PGM_OP_PROGRAM | PGM_OP_VERIFY, false, false, index) != 0);
}
