// Programming through the loader's state machine: the engine loads a
// parameter word that describes the flash's program sequence (and the
// buffer command), sets each block's address and streams data words into
// the loader's FIFO; the loader makes the flash bus cycles. The stream is
// paced with Run-Test/Idle clocks, the status is read once per pass, and a
// block whose pass fails is erased and written again with a longer delay.
// Addresses are flash byte addresses in 64 bits; delays are microseconds.
#include "pgme_pfl_algorithm.h"

#include "pgme_pfl_internal.h"

#include "pgme_engine.h"
#include "pgme_msgs.h"
#include "sup_gen.h"

#include <algorithm>

using pfl_detail::debug;
using pfl_detail::debug_line;
using pfl_detail::internal_error;
using pfl_detail::put_u64;

namespace {

constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned MASK_PROGRAM = 0x01;
constexpr unsigned STATUS_ERROR = 1, STATUS_DONE = 2, STATUS_FULL = 4;
constexpr int POLL_SECONDS = 60;
constexpr unsigned MISALIGNED_WORD_US = 100;

} // namespace

unsigned PGME_PFL_ALGORITHM::PARAM_WRITE_COUNT = 0;
unsigned PGME_PFL_ALGORITHM::PARAM_EXTRA_WRITE_COUNT = 0;
bool PGME_PFL_ALGORITHM::PARAM_NUMONYX = false;
unsigned PGME_PFL_ALGORITHM::INST_1 = 0;
unsigned PGME_PFL_ALGORITHM::INST_2 = 0;

unsigned PGME_PFL_ALGORITHM::enhanced_program(unsigned device, bool program)
{
    if (!program) {
        debug_line("exiting state-machine-mode");
        return 0;
    }
    return fifo_program(device, false);
}

unsigned PGME_PFL_ALGORITHM::enhanced_kelda_program(unsigned device)
{
    return fifo_program(device, true);
}

bool PGME_PFL_ALGORITHM::fifo_pace(unsigned us)
{
    // Microseconds times megahertz gives the clocks to wait. A product that is a multiple of 8
    // gets 10 more, so a delay of 0 still gives 10 clocks, and 4us at 6 MHz gives 34 rather than
    // 24.
    uint64_t n = uint64_t(us) * m_cable_mhz;
    if (n % 8 == 0)
        n += 10;
    return sld_node_rti(m_node, unsigned(n)) == SLD_OK;
}

// The counters and defaults outlive the block, so blocks that needed a delay make later ones start
// with it. The rule is picked again on each call, so a counter that reaches its limit in the
// middle of a block already shifts that block's next attempt.
unsigned PGME_PFL_ALGORITHM::FIFO_DELAY::choose(unsigned attempt, unsigned typ, unsigned max)
{
    enum { PLAIN, TYPICAL, MAXIMUM } rule = PLAIN;
    // The maximum rule is tested first, so it wins when both counters are at their limits. Without
    // the !max_default tests, a typ_uses still at its limit would pull the rule back to typical.
    if (max_uses == N_MAX_ATTEMPTS && !max_default) {
        debug("%d or more previous blocks programming attempts using typical delay failed, maximum delay is used as "
              "default value",
              N_MAX_ATTEMPTS);
        rule = MAXIMUM;
    } else if (typ_uses == N_TYP_ATTEMPTS && !max_default) {
        debug("%d or more previous blocks programming attempts using no delay failed, typical delay is used as "
              "default value",
              N_TYP_ATTEMPTS);
        typ_default = true;
        rule = TYPICAL;
    } else if (max_default) {
        rule = MAXIMUM;
    } else if (typ_default) {
        rule = TYPICAL;
    }
    // The rule's delay for this attempt: the steps are none, typical, then
    // multiples of the maximum, the rule naming the first of them.
    const unsigned step = rule == PLAIN ? 0 : rule == TYPICAL ? 1 : 2;
    // The first attempt gives 0 under the plain rule, typ under the typical rule and max under the
    // maximum rule. Under the plain rule attempts 1 to 4 give 0, typ, max and 2 * max.
    const unsigned k = attempt - 1 + step;
    unsigned delay = 0;
    if (k == 1) {
        delay = typ;
        ++typ_uses;
    } else if (k >= 2) {
        delay = (k - 1) * max;
        ++max_uses;
    }
    if (rule == MAXIMUM)
        max_default = true;
    else if (rule == TYPICAL)
        max_default = false;
    else
        typ_default = max_default = false;
    return delay;
}

bool PGME_PFL_ALGORITHM::shift_fifo_data(uint64_t address, bool last, const std::vector<PGM_CHAIN_ELEMENT*>& processed)
{
    return shift_data_word(address, last, processed, PFL_IP_SM_FIFO);
}

bool PGME_PFL_ALGORITHM::shift_fifo_command(unsigned command)
{
    unsigned char write[8];
    put_u64(write, flash_command_word(command));
    return shift_ip_instruction(m_node, PFL_IP_SM_FIFO, false) &&
           pfl_node_access_dr(m_node, active_data_width() + 1, write, nullptr, 0) == SLD_OK;
}

bool PGME_PFL_ALGORITHM::fifo_leave()
{
    // The erase that may follow must not reach the flash while the loader
    // still runs its state machine, and a call must not end in success with
    // the loader left in it.
    return shift_ip_instruction(m_node, PFL_IP_SM_LEAVE, false) && pfl_node_flush(m_node) == SLD_OK;
}

// DONE lets fifo_program() move on, REPROGRAM makes it erase and rewrite the block, and FAILED,
// for a failed node access or a user stop, ends the whole run. count is the number of buffers or
// single words sent in the pass.
PGME_PFL_ALGORITHM::FIFO_POLL PGME_PFL_ALGORITHM::fifo_poll(unsigned count, bool wrote)
{
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    debug_line("synchronizing and checking status");
    if (!shift_ip_instruction(m_node, PFL_IP_SM_STATUS, false))
        return FIFO_POLL::FAILED;
    // The read limit grows with the amount sent: a maximum time of 200us, 6 MHz and a count of 32
    // give 38400 >> 3 = 4800 reads. With the overwrite flag set, the value already in
    // FIFOSM_N_READ_STATUS is used.
    if (!OVERWRITE_FIFOSM_N_READ_STATUS)
        FIFOSM_N_READ_STATUS =
            int((uint32_t(record.maximum_time ? record.maximum_time : 1) * uint32_t(m_cable_mhz) * uint32_t(count)) >>
                3);
    // A pass that wrote data has its status read at least once.
    const unsigned limit = std::max<int>(FIFOSM_N_READ_STATUS, wrote ? 1 : 0);
    GEN_STOPWATCH watch(false, 7);
    watch.reset();
    watch.start();
    // An exit that sets no other result, such as a full FIFO, an error or a timeout, asks for the
    // block again.
    FIFO_POLL result = FIFO_POLL::REPROGRAM;
    unsigned reads = 0;
    for (unsigned i = 1;; ++i) {
        // This holds only in the first round with a limit of 0, which needs a pass that wrote
        // nothing: such a pass is done without a status read.
        if (limit < i && reads == 0) {
            result = FIFO_POLL::DONE;
            break;
        }
        unsigned char zero[8] = {}, read[8] = {};
        if (pfl_node_access_dr(m_node, 3, zero, read, 0) != SLD_OK || pfl_node_flush(m_node) != SLD_OK) {
            result = FIFO_POLL::FAILED;
            break;
        }
        ++reads;
        const unsigned status = read[0] & 7;
        if (status & STATUS_FULL)
            debug_line("FULL_BIT == 1");
        if (status & STATUS_DONE)
            debug_line("DONE_BIT == 1");
        if (status & STATUS_ERROR)
            debug_line("ERROR_BIT == 1");
        // The full bit is tested before the done bit, so a pass that reports both is still written
        // again.
        if (status & STATUS_FULL) {
            debug_line("error: PGME_PFL_FIFOSM_FULL, scfifo is overloaded, operation aborted");
            break;
        }
        // The error bit counts only together with the done bit; on its own it is logged and
        // polling goes on.
        if (status & STATUS_DONE) {
            if (!(status & STATUS_ERROR)) {
                debug_line("programming operation is successful");
                result = FIFO_POLL::DONE;
            } else {
                debug_line("error: PGME_PFL_FIFOSM_ERROR, programming operation failed with error");
            }
            break;
        }
        if (watch.lap_sec(6) > POLL_SECONDS || i >= limit) {
            watch.stop();
            debug("error: PGME_PFL_TIMEOUT, programming operation time out (%ds)", POLL_SECONDS);
            break;
        }
        // A user stop returns FAILED rather than REPROGRAM, so the block is not erased and written
        // again.
        if (m_programmer && m_programmer->get_user_stop()) {
            result = FIFO_POLL::FAILED;
            break;
        }
    }
    debug("status register is polled %d times (maximum is %d times)", int(reads), FIFOSM_N_READ_STATUS);
    return result;
}

// The loader's parameters are loaded once; then each pass sets the address, streams the data and
// polls the status. Returns the count from n_active() on success and 0 on failure.
unsigned PGME_PFL_ALGORITHM::fifo_program(unsigned device, bool kelda)
{
    const std::vector<PGM_CHAIN_ELEMENT*> processed = processed_elements(device);
    if (!m_node || m_active_flash >= m_flash_records->size() || !m_cfi[m_active_flash])
        return 0;
    PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const CFI_struct* cfi = m_cfi[m_active_flash];
    // record is a reference, so the doubled typical time stays in the flash record, where
    // fifo_poll() reads it for its limit.
    if (record.maximum_time == 0)
        record.maximum_time = 2 * record.typical_time;
    if (m_programmer)
        m_programmer->set_percent_complete(0);
    set_active_device(ALL, MASK_PROGRAM, device, false, false);

    uint64_t end = 0;
    for (const PGM_CHAIN_ELEMENT* element : processed) {
        const unsigned tap = element->get_tap_position();
        if (!m_op_mask[tap].active())
            continue;
        pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(
            VORDAN::fmt_sprintf("programming flash device %d (%s) at device chain position %d",
                                int(m_active_flash + 1), record.name, int(tap + 1))));
        const uint64_t bits = record_bits(element);
        if (bits % 8 != 0) {
            internal_error("(sec_device_size_bit % 8) == 0", __LINE__);
            return 0;
        }
        end = std::max(end, bits / 8);
    }

    const bool set2 = !kelda && record.command_set == CMD_AMD;
    const bool buffered = kelda || record.mode == MOD_BUFF;
    const unsigned bytes_per_word = record.data_width / 8;
    const unsigned buffer_bytes = buffered ? record.buffer_bytes : bytes_per_word;
    const unsigned buffer_words = bytes_per_word ? buffer_bytes / bytes_per_word : 0;
    // The buffer must be a power of two because address & (buffer_bytes - 1) serves as the offset
    // within a buffer. A 16-bit flash with 64 buffer bytes gives 32 words; a width below 8 gives
    // no bytes per word and is refused.
    if (bytes_per_word == 0 || buffer_words == 0 || (buffer_bytes & (buffer_bytes - 1)) != 0) {
        internal_error("buffer words > 0", __LINE__);
        return 0;
    }
    if (kelda) {
        PARAM_WRITE_COUNT = buffer_words + 3;
        PARAM_EXTRA_WRITE_COUNT = 0;
        PARAM_TAVIO_NSPANSION = true;
        PARAM_WORD_NBUFFER = false;
        PARAM_NUMONYX = true;
        INST_1 = 0xE9;
    } else {
        // The count matches the steps streamed below. A buffered write has the code, the count,
        // the words and the end, so 32 words give 35; set2 puts two unlock steps before them, so
        // 37. A single word is a command and its data, 2. The extra 3 are the two unlock steps and
        // the bypass sent once before a run of single words.
        PARAM_WRITE_COUNT = !buffered ? 2 : buffer_words + (set2 ? 5 : 3);
        PARAM_EXTRA_WRITE_COUNT = !buffered && set2 ? 3 : 0;
        PARAM_TAVIO_NSPANSION = set2 ? false : (m_st_cmd_set3 ? m_instant_block_lock : true);
        PARAM_WORD_NBUFFER = !buffered;
        PARAM_NUMONYX = !set2 && m_st_cmd_set3 && !m_instant_block_lock;
        INST_1 = set2 ? 0x25 : 0xE8;
    }
    // The count is given less one, so a buffer of 32 words is announced as 31.
    INST_2 = buffer_words - 1;
    // From bit 0 up: the write count in 8 bits, the extra count in 2, three one-bit flags, then
    // the extra clocks in 2. The kelda path with 32 words and no extra clocks gives 35 | 1 << 10 |
    // 1 << 12 = 0x1423.
    const uint64_t param = (PARAM_WRITE_COUNT & 0xFF) | uint64_t(PARAM_EXTRA_WRITE_COUNT & 3) << 8 |
                           uint64_t(PARAM_TAVIO_NSPANSION) << 10 | uint64_t(PARAM_WORD_NBUFFER) << 11 |
                           uint64_t(PARAM_NUMONYX) << 12 | uint64_t(m_fast_cable ? m_extra_clocks & 3 : 0) << 13;
    const unsigned v = PFL_IP_VERSION;
    // Lower loader versions take a shorter parameter word: 12 bits end after PARAM_WORD_NBUFFER,
    // 13 add PARAM_NUMONYX and 15 add the extra clocks.
    const unsigned param_bits = v <= 5 ? 12 : v <= 7 ? 13 : 15;

    debug_line("entering state-machine-mode");
    unsigned char write[8];
    put_u64(write, param);
    bool ok = shift_ip_instruction(m_node, PFL_IP_SM_FIRST, true) && shift_ip_instruction(m_node, PFL_IP_SM_ENTER, false) &&
              shift_ip_instruction(m_node, PFL_IP_SM_PARAM, false) &&
              pfl_node_access_dr(m_node, param_bits, write, nullptr, 0) == SLD_OK;
    if (ok && buffered) {
        put_u64(write, INST_1 | uint64_t(INST_2) << 8);
        ok = shift_ip_instruction(m_node, PFL_IP_SM_BUFFER_COMMAND, false) &&
             pfl_node_access_dr(m_node, v < 6 ? 16 : 32, write, nullptr, 0) == SLD_OK;
    }
    if (!ok) {
        set_active_device(ALL, MASK_PROGRAM, device, false, false);
        debug_line("exiting state-machine-mode");
        return 0;
    }

    const unsigned program_command = set2 ? 0xA0 : !kelda && m_st_cmd_set3 && !m_instant_block_lock ? 0xA0 : 0x40;
    // These waits apply only to a fast cable: 64 buffer bytes and one extra clock give 64 * 96 * 2
    // = 12288 clocks per buffer, and 2400 per single word.
    const unsigned buffer_wait = m_fast_cable ? buffer_bytes * 96 * (m_extra_clocks + 1) : 0;
    const unsigned word_wait = m_fast_cable ? 1200 * (m_extra_clocks + 1) : 0;
    FIFO_DELAY delays;
    // block_start is the block being written, address the place in it where the next pass begins;
    // they differ after a misaligned pass or an offset from get_active_child_offset().
    uint64_t address = 0, block_start = 0;
    // The attempt counts the block's passes from its start: the pass that
    // goes on from a buffer boundary after a misaligned start belongs to
    // the same attempt, so a block whose buffers keep failing ends after the
    // retries. `restart`: the attempt starts the block again, after an erase.
    unsigned attempt = 1;
    bool restart = false;
    while (ok && block_start < end) {
        // The flash addresses set below are address / 2, so the low bit of an odd byte address
        // would be lost.
        if (address % 2 != 0) {
            internal_error("(wl % 2) == 0", __LINE__);
            return 0;
        }
        set_active_device(ALL, MASK_PROGRAM, device, false, false);
        uint64_t next = 0, block_size = 0, data_length = 0;
        bool misaligned = false, any = false;
        for (const PGM_CHAIN_ELEMENT* element : processed) {
            const unsigned tap = element->get_tap_position();
            if (!m_op_mask[tap].active()) {
                m_flash_address[tap] = 0xFFFFFFFF;
                continue;
            }
            if (!any && (!get_flash_next_block_address(cfi, block_start, &next) ||
                         !get_flash_block_size(cfi, block_start, &block_size)))
                return 0;
            any = true;
            // Only the element's own data count; past them the flash stays
            // erased.
            uint64_t size = 0;
            const uint8_t* data = flash_data(element, &size);
            const uint64_t inside = block_start < size ? std::min(block_size, size - block_start) : 0;
            uint64_t length = data ? BytesNotOnes(data + block_start, unsigned(inside)) : 0;
            // The length is made even, then shortened by what lies before address: 301 bytes
            // become 302, and a pass that begins 64 bytes into the block has 238 left. The longest
            // element sets data_length for all.
            length += length % 2;
            length = length > address - block_start ? length - (address - block_start) : 0;
            data_length = std::max(data_length, length);
            m_flash_address[tap] = unsigned(address / 2);
            misaligned = buffered && (address & (buffer_bytes - 1)) != 0;
        }
        if (!any)
            break;
        if (!set_active_device(unsigned(address), MASK_PROGRAM, device, false, false)) {
            // A nonzero offset moves address forward but keeps block_start, so that the data
            // length is still counted from the start of the block. With an offset of 0 the block
            // is passed over.
            const uint64_t offset = get_active_child_offset(
                address, address == block_start ? block_size : next - address, MASK_PROGRAM, device);
            if (offset != 0) {
                address += offset;
                pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(
                    "block at byte address 0x%08X is not aligned on flash block boundary", unsigned(address))));
            } else {
                address = block_start = next;
            }
        } else {
            const unsigned delay = delays.choose(attempt, record.typical_time, record.maximum_time);
            if (attempt == 1) {
                debug("programming block 0x%08X: block size 0x%X, using delay of %dus", unsigned(block_start),
                      unsigned(block_size), int(delay));
                pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(
                    "%s flash memory at byte address 0x%08X", "programming", unsigned(address))));
            } else {
                if (restart) {
                    debug_line("exiting state-machine-mode");
                    // The order is fixed: leave the state machine, erase, enter it again. address
                    // is back at block_start here, so the rewrite covers the whole erased block.
                    if (!fifo_leave()) {
                        ok = false;
                        break;
                    }
                    pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(
                        VORDAN::fmt_sprintf("erasing flash memory at byte address 0x%08X", unsigned(block_start))));
                    if (single_block_erase(m_node) != 0) {
                        ok = false;
                        break;
                    }
                    debug_line("entering state-machine-mode");
                    if (!shift_ip_instruction(m_node, PFL_IP_SM_ENTER, false)) {
                        ok = false;
                        break;
                    }
                    debug("reprogramming block 0x%08X: block size 0x%X", unsigned(block_start), unsigned(block_size));
                    debug("reprogramming attempt %d, using delay of %dus (typical delay attempts=%d, maximum delay "
                          "attempts=%d)",
                          int(attempt - 1), int(delay), delays.typ_uses, delays.max_uses);
                    restart = false;
                }
                pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(
                    "%s flash memory at byte address 0x%08X", "reprogramming", unsigned(address))));
            }
            ok = set_address(m_node, 0xFFFFFFFF, PFL_IP_SM_ADDRESS) && shift_ip_instruction(m_node, PFL_IP_SM_ENTER, false);
            uint64_t a = address;
            // remaining is signed because the last buffer may run past the data: 100 bytes with
            // 64-byte buffers go 100, 36, -28, so two buffers are sent.
            int64_t remaining = int64_t(data_length);
            unsigned count = 0;
            if (ok && buffered && !misaligned) {
                while (ok && remaining > 0 && a < next) {
                    // The steps go out in the number that PARAM_WRITE_COUNT announced, so a step
                    // added or dropped here needs that count changed too.
                    bool sent = (!set2 || (shift_ip_instruction(m_node, PFL_IP_SM_UNLOCK1, false) &&
                                           shift_ip_instruction(m_node, PFL_IP_SM_UNLOCK2, false))) &&
                                shift_ip_instruction(m_node, PFL_IP_SM_BUFFER_CODE, false) &&
                                shift_ip_instruction(m_node, PFL_IP_SM_BUFFER_COUNT, false);
                    for (unsigned w = 0; sent && w < buffer_words; ++w)
                        sent = shift_fifo_data(a + uint64_t(w) * bytes_per_word, w + 1 == buffer_words, processed);
                    sent = sent && shift_ip_instruction(m_node, set2 ? PFL_IP_SM_END_SET2 : PFL_IP_SM_END_SET1, false);
                    unsigned char one[8] = {1};
                    const bool closed = pfl_node_access_dr(m_node, 1, one, nullptr, 0) == SLD_OK;
                    ok = sent && closed && (buffer_wait == 0 || sld_node_rti(m_node, buffer_wait) == SLD_OK);
                    fifo_pace(delay);
                    remaining -= buffer_bytes;
                    a += buffer_bytes;
                    ++count;
                }
            } else if (ok) {
                ok = (!set2 || (shift_ip_instruction(m_node, PFL_IP_SM_UNLOCK1, false) &&
                                shift_ip_instruction(m_node, PFL_IP_SM_UNLOCK2, false) &&
                                shift_ip_instruction(m_node, PFL_IP_SM_BYPASS, false))) &&
                     shift_ip_instruction(m_node, PFL_IP_SM_FIFO, false);
                // A misaligned pass writes single words only up to the next buffer boundary: from
                // 0x1010 with 64-byte buffers, stop is 0x1010 + 64 - 16 = 0x1040.
                const uint64_t stop = misaligned ? address + buffer_bytes - (address & (buffer_bytes - 1)) : next;
                while (ok && remaining > 0 && a < stop) {
                    ok = shift_fifo_command(program_command) && shift_fifo_data(a, false, processed);
                    fifo_pace(delay);
                    if (misaligned)
                        fifo_pace(MISALIGNED_WORD_US);
                    ok = ok && (word_wait == 0 || sld_node_rti(m_node, word_wait) == SLD_OK);
                    remaining -= bytes_per_word;
                    a += bytes_per_word;
                    ++count;
                }
                // This ends the bypass mode entered before the words, so that the flash takes full
                // command sequences again.
                if (set2) {
                    debug_line("issuing unlock bypass reset command");
                    ok = ok && shift_flash_instruction(m_node, 0x90) && shift_flash_instruction(m_node, 0x00);
                }
            }
            if (!ok)
                break;
            const FIFO_POLL poll = fifo_poll(count, a != address);
            if (poll == FIFO_POLL::FAILED) {
                ok = false;
                break;
            }
            if (poll == FIFO_POLL::REPROGRAM) {
                // The erase clears the whole block, so the rewrite starts at block_start even when
                // the failed pass began further in.
                address = block_start;
                // With FIFOSM_N_RETRY at 3, attempts 1 to 4 are made, and a failure in the fourth
                // ends the run.
                if (attempt >= unsigned(FIFOSM_N_RETRY) + 1) {
                    debug_line("reprogramming attempt(s) failed");
                    ok = false;
                    break;
                }
                ++attempt;
                restart = true;
                continue;
            }
            if (misaligned && a < next) {
                address = a;
            } else {
                address = block_start = next;
                attempt = 1;
            }
        }
        if (m_programmer && m_programmer->get_user_stop()) {
            ok = false;
            break;
        }
        set_percent_complete_size(address, end);
    }
    set_active_device(ALL, MASK_PROGRAM, device, false, false);
    debug_line("exiting state-machine-mode");
    // Leaving the state machine is part of success: if fifo_leave() fails, the call returns 0 even
    // though the passes went through.
    if (!ok || !fifo_leave())
        return 0;
    return n_active(MASK_PROGRAM, false, false, device);
}
