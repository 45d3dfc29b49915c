// Verify, blank check and examine of the flashes behind a parallel flash
// loader: the method choice, the block-CRC method (the loader's CRC of every
// 2-KB block), the read-back method (every selected 8-KB block read and
// compared byte by byte), the on-chip compare (the loader compares streamed
// words with the flash) and the examine, which reads each flash into the
// element's programming data.
#include "pgme_pfl_algorithm.h"

#include "pgme_pfl_internal.h"

#include "pgme_engine.h"
#include "pgm_device_index.h"
#include "pgme_msgs.h"
#include "sup_ini.h"

#include <algorithm>
#include <cstring>

using pfl_detail::internal_error;

namespace {

// Passed in place of an address to set_active_device, so that the selection is for a flash as a
// whole and not for one block of it.
constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned MASK_VERIFY = 0x02;
constexpr unsigned MASK_BLANK_CHECK = 0x04;
// Also the size of the buffers in verify_frame, of each block in an on-chip group and of each step
// of exam. Changing it means changing the 65536 bits that exam divides by the flash width.
constexpr unsigned READ_BACK_BLOCK = 8192;
constexpr unsigned MASK_EXAMINE = 0x08;
// Bit 8 of user-INI value 97 asks for the block-CRC method.
constexpr unsigned USER_INI_VERIFY = 97;
constexpr int CRC_METHOD_BIT = 0x100;
// Counted in flash bytes. The expected image is cut into the same blocks, because the loader's CRC
// and block_crc must cover the same 2048 bytes.
constexpr unsigned CRC_BLOCK = 2048;
constexpr unsigned CRC_CLOCKS = 4106;
constexpr unsigned CRC_SLOW_CLOCKS = 6154;
// The loader answers an on-chip compare with a 16-bit status that has one bit per block, so a
// group cannot hold more than 16 blocks.
constexpr unsigned ON_CHIP_GROUP = 16;

} // namespace

// CRC-16 with polynomial 0x1021, initial value 0, no reflection and no
// final XOR: entry i is the CRC of the single byte i.
const uint16_t PGME_PFL_ALGORITHM::crctable[256] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
    0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6,
    0x9339, 0x8318, 0xB37B, 0xA35A, 0xD3BD, 0xC39C, 0xF3FF, 0xE3DE,
    0x2462, 0x3443, 0x0420, 0x1401, 0x64E6, 0x74C7, 0x44A4, 0x5485,
    0xA56A, 0xB54B, 0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D,
    0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4,
    0xB75B, 0xA77A, 0x9719, 0x8738, 0xF7DF, 0xE7FE, 0xD79D, 0xC7BC,
    0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861, 0x2802, 0x3823,
    0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B,
    0x5AF5, 0x4AD4, 0x7AB7, 0x6A96, 0x1A71, 0x0A50, 0x3A33, 0x2A12,
    0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A,
    0x6CA6, 0x7C87, 0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41,
    0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD, 0xAD2A, 0xBD0B, 0x8D68, 0x9D49,
    0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70,
    0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A, 0x9F59, 0x8F78,
    0x9188, 0x81A9, 0xB1CA, 0xA1EB, 0xD10C, 0xC12D, 0xF14E, 0xE16F,
    0x1080, 0x00A1, 0x30C2, 0x20E3, 0x5004, 0x4025, 0x7046, 0x6067,
    0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E,
    0x02B1, 0x1290, 0x22F3, 0x32D2, 0x4235, 0x5214, 0x6277, 0x7256,
    0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
    0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405,
    0xA7DB, 0xB7FA, 0x8799, 0x97B8, 0xE75F, 0xF77E, 0xC71D, 0xD73C,
    0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634,
    0xD94C, 0xC96D, 0xF90E, 0xE92F, 0x99C8, 0x89E9, 0xB98A, 0xA9AB,
    0x5844, 0x4865, 0x7806, 0x6827, 0x18C0, 0x08E1, 0x3882, 0x28A3,
    0xCB7D, 0xDB5C, 0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A,
    0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92,
    0xFD2E, 0xED0F, 0xDD6C, 0xCD4D, 0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9,
    0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83, 0x1CE0, 0x0CC1,
    0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8,
    0x6E17, 0x7E36, 0x4E55, 0x5E74, 0x2E93, 0x3EB2, 0x0ED1, 0x1EF0,
};

// The CRC method needs a loader version above 5, a flash that is not KELDA, and a request through
// either the member flag or the INI bit. Everything else falls back to read-back. The on-chip
// compare is not chosen here; it has its own entry, on_chip_verify.
unsigned PGME_PFL_ALGORITHM::verify(unsigned device, bool verify)
{
    const bool crc_requested = cfg_get_user_ini_int_value(USER_INI_VERIFY, 0) & CRC_METHOD_BIT;
    if (PFL_IP_VERSION > 5 && (m_crc_verify || crc_requested) && !m_kelda)
        return verify_sld_with_crc(device, verify);
    return verify_sld(device, verify);
}

// The three wrappers differ only in the method they pass on. Each returns what verify_frame
// returns: the count of active elements, or 0 on failure.
unsigned PGME_PFL_ALGORITHM::verify_sld_with_crc(unsigned device, bool verify)
{
    return verify_frame(device, verify, VERIFY_METHOD::CRC);
}

unsigned PGME_PFL_ALGORITHM::verify_sld(unsigned device, bool verify)
{
    return verify_frame(device, verify, VERIFY_METHOD::READ_BACK);
}

unsigned PGME_PFL_ALGORITHM::on_chip_verify(unsigned device, bool verify)
{
    return verify_frame(device, verify, VERIFY_METHOD::ON_CHIP);
}

// Works from the high bit down, one table lookup per byte. For the bytes 0x01, 0x00 the first step
// gives crctable[0x01] = 0x1021; the second gives 0x2100 ^ crctable[0x10] = 0x2100 ^ 0x1231 =
// 0x3331. With n of 0 the result is 0.
uint16_t PGME_PFL_ALGORITHM::block_crc(const uint8_t* data, unsigned n)
{
    uint16_t crc = 0;
    for (unsigned i = 0; i < n; ++i)
        crc = uint16_t((crc << 8) ^ crctable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// Takes a 16-bit word address whatever the flash width, and works on the flash in m_active_flash,
// which the caller must set first. *crc is written even on failure, so it means something only
// when the function returns true.
bool PGME_PFL_ALGORITHM::get_pfl_block_crc_value(SLD_NODE* node, unsigned word_address, uint16_t* crc)
{
    set_active_flash_index(node, m_active_flash);
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const unsigned width = record.data_width;
    // The order matters: address first, then the reset command to the flash, then the loader's
    // read instruction. The && chain drops the remaining steps after the first failure.
    const bool ok = set_address(node, word_address, PFL_IP_ADDRESS) &&
                    shift_flash_instruction(node, record.command_set == CMD_TAVIO ? 0xFF : 0xF0) &&
                    shift_ip_instruction(node, PFL_IP_READ, false);
    // The loader needs longer for its CRC when the cable is fast.
    const bool slow = m_fast_cable && (width == 8 || (m_extra_clocks >= 2 && (width == 16 || width == 32)));
    // The instruction and the clock count are chosen by the same flag and belong together: the
    // slow CRC instruction goes with the longer wait.
    const unsigned code = slow ? PFL_IP_CRC_SLOW : PFL_IP_CHECK;
    const unsigned clocks = slow ? CRC_SLOW_CLOCKS : CRC_CLOCKS;
    unsigned char read[2] = {};
    bool result = false;
    // When the setup failed, no CRC is started, but the clocks, the capture and the flush below
    // still run. The result stays false.
    if (!ok) {
        sld_node_rti(node, clocks);
    } else {
        const bool started = shift_ip_instruction(node, code, false);
        sld_node_rti(node, clocks);
        result = started && shift_ip_instruction(node, PFL_IP_CRC_RESULT, false);
    }
    // The access stands before the && so that it runs even when result is already false; the same
    // holds for the flush below. The bytes in read are used only after that flush.
    result = pfl_node_access_dr(node, 16, nullptr, read, 0) == SLD_OK && result;
    result = pfl_node_flush(node) == SLD_OK && result;
    *crc = uint16_t(read[0] | (read[1] << 8));
    return result;
}

// Checks every active element of the chain against the block just read, with the buffers indexed
// by tap position. In a blank check the expected buffers are ignored and each byte must be 0xFF.
// The first mismatch posts a message and ends the check, so later elements are not looked at.
bool PGME_PFL_ALGORITHM::compare(uint8_t** read, uint8_t** expected, unsigned bytes, uint64_t address, bool verify)
{
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active() || !read[tap])
            continue;
        // n is the number of leading bytes that match, so n below bytes marks the first
        // difference. With a block at 0x2000 and n of 0x10 the message names address 0x00002010.
        const unsigned n = verify ? memcmpC(read[tap], expected[tap], bytes) : memcmpC(read[tap], uint8_t(0xFF), bytes);
        if (n < bytes) {
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE(
                VORDAN::fmt_sprintf("%s (address 0x%08X) ", verify ? "Verify" : "Blank-Check", unsigned(address + n)),
                int(tap + 1)));
            return false;
        }
    }
    return true;
}

// The common frame of the three methods: it walks the processed elements, the flashes of each, and
// the blocks of each flash. A failed block ends its flash, but the next flash is still tried; the
// failed flag then turns the final result into 0. An inconsistent setup returns 0 at once.
unsigned PGME_PFL_ALGORITHM::verify_frame(unsigned device, bool verify, VERIFY_METHOD method)
{
    const bool crc = method == VERIFY_METHOD::CRC;
    const unsigned block = crc ? CRC_BLOCK : READ_BACK_BLOCK;
    const unsigned mask = verify ? MASK_VERIFY : MASK_BLANK_CHECK;
    const std::vector<PGM_CHAIN_ELEMENT*> processed = processed_elements(device);
    if (!check_all_flashes(device))
        return 0;
    if (m_programmer)
        m_programmer->set_percent_complete(0);
    if (!m_node)
        return 0;

    // One read and one expected block per chain element: every element the
    // selection makes active is filled and compared.
    const size_t n = m_device_chain->size();
    // Indexed by tap position, not by order in the chain. The inner vectors must not be resized
    // after this, since read_ptrs and expected_ptrs point into them.
    std::vector<std::vector<uint8_t>> read(n, std::vector<uint8_t>(READ_BACK_BLOCK)),
        expected(n, std::vector<uint8_t>(READ_BACK_BLOCK));
    std::vector<uint8_t*> read_ptrs(n), expected_ptrs(n);
    for (size_t i = 0; i < n; ++i) {
        read_ptrs[i] = read[i].data();
        expected_ptrs[i] = expected[i].data();
    }
    bool failed = false;
    uint64_t last_a = 0, last_range = 0;
    for (PGM_CHAIN_ELEMENT* element : processed) {
        const unsigned tap = element->get_tap_position();
        // This selection for the whole element comes first; m_op_mask and m_page_indices are read
        // straight after it.
        set_active_device(ALL, mask, device, true, true);
        if (!m_op_mask[tap].active())
            continue;
        if (m_page_indices.empty()) {
            internal_error("m_active_flash_location.size() != 0", __LINE__);
            return 0;
        }
        // The set_active_device calls inside this loop pass false for both flags. They must leave
        // m_page_indices unchanged, because the loop is iterating over it.
        for (unsigned f : m_page_indices) {
            if (f >= m_flash_records->size())
                return 0;
            // Must be set before the calls below: the CRC and on-chip helpers find their flash
            // record through this member and not through a parameter.
            m_active_flash = f;
            set_active_device(ALL, mask, device, false, false);
            set_active_flash_index(m_node, f);
            const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[f];
            // Stays 0 when the element is not active for this flash. The block loop then does not
            // run, nothing is announced, and the flash does not count as failed.
            uint64_t range = 0;
            if (m_op_mask[tap].active()) {
                const uint64_t bits = record_bits(element, method != VERIFY_METHOD::ON_CHIP);
                if (bits % 8 != 0) {
                    internal_error("(cfi_bit_count % 8) == 0", __LINE__);
                    return 0;
                }
                range = bits / 8;
            }
            // A node that is already locked is as good as one locked here. Any other error skips
            // this flash and fails the whole operation, while the remaining flashes are still
            // tried.
            const SLD_ERROR lock = sld_node_lock_manual(m_node, 0);
            if (lock != SLD_OK && lock != SLD_ERR_ALREADY_LOCKED) {
                decode_sld_error(lock);
                failed = true;
                continue;
            }
            const unsigned reset = record.command_set == CMD_TAVIO ? 0xFF : 0xF0;
            const unsigned bytes_per_word = record.data_width / 8;
            // announced delays the start message until a selected block is found, so a flash
            // without one posts neither a start nor a success message. block_failed and stopped
            // both end the flash, but a stop posts no error.
            bool announced = false, block_failed = false, stopped = false;
            uint64_t a = 0;
            while (a < range && !block_failed) {
                // Polled before each block or on-chip group, so a stop takes effect only between
                // them.
                if (m_programmer && m_programmer->get_user_stop()) {
                    stopped = true;
                    break;
                }
                // More than a test: the call also leaves the elements of this block selected, and
                // the read and compare below go by that selection. Skipped blocks still move the
                // progress forward.
                if (!block_selected(a, block, mask, device)) {
                    a += block;
                    set_percent_complete_size(a, range);
                    continue;
                }
                if (!announced) {
                    pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(
                        verify ? "verify on flash device %d (%s) at device chain position %d"
                               : "blank check on flash device %d (%s) at device chain position %d",
                        int(f + 1), record.name, int(tap + 1))));
                    pgme_post_msg(verify ? MSG_PGME::I::PERFORMING_VERIFY(crc                                    ? "CRC "
                                                                          : method == VERIFY_METHOD::ON_CHIP ? "on-chip "
                                                                                                             : "")
                                         : MSG_PGME::I::PERFORMING_BLANK_CHECK());
                    announced = true;
                }
                if (method == VERIFY_METHOD::ON_CHIP) {
                    // on_chip_group moves a past the whole group itself and updates the progress.
                    // On failure it leaves a at the group's first block.
                    block_failed = !on_chip_group(element, &a, range, mask, device, verify);
                    continue;
                }
                if (crc) {
                    // Unlike read-back, this checks only the element of the outer loop, not every
                    // active element of the chain.
                    block_failed = !crc_block_check(element, a, verify);
                    if (!block_failed) {
                        a += block;
                        set_percent_complete_size(a, range);
                    }
                    continue;
                }
                if (verify) {
                    // The expected bytes of each active element; past its
                    // data the flash is blank.
                    for (const PGM_CHAIN_ELEMENT* e : *m_device_chain) {
                        const unsigned t = e->get_tap_position();
                        if (t >= n || !m_op_mask[t].active())
                            continue;
                        // With size 10000 and a = 8192, the last 1808 bytes of data are copied and
                        // the other 6384 bytes of the block stay 0xFF.
                        uint64_t size = 0;
                        const uint8_t* data = flash_data(e, &size);
                        std::fill(expected[t].begin(), expected[t].end(), 0xFF);
                        if (data && a < size)
                            std::memcpy(expected[t].data(), data + a,
                                        size_t(std::min<uint64_t>(READ_BACK_BLOCK, size - a)));
                    }
                }
                // The reset goes to the die (upper half of a dual-die
                // flash) or the block (KELDA) that is read, in the word
                // units of set_address_instruction: 16-bit words for 8- and
                // 16-bit flashes (it doubles them for an 8-bit bus), 32-bit
                // words for 32-bit flashes.
                const unsigned unit = std::max(2u, bytes_per_word);
                // For a 16-bit dual-die flash of 0x2000000 bytes, blocks from 0x1000000 on get the
                // command address 0x1000000 / 2 = 0x800000. Blocks in the lower half keep 0.
                unsigned command_address = 0;
                if (record.dual_die && a >= range / 2)
                    command_address = unsigned(range / 2 / unit);
                // Comes after the dual-die case and overrides it. The block at 0x4000 gives 0x2000
                // on a 16-bit flash and 0x1000 on a 32-bit one.
                if (m_kelda)
                    command_address = unsigned(a / unit);
                // The || skips the compare when the read failed, so stale buffer contents are
                // never reported as a mismatch.
                block_failed = !read_block(m_node, read_ptrs.data(), unsigned(a), READ_BACK_BLOCK, false, reset,
                                           command_address, nullptr) ||
                               !compare(read_ptrs.data(), expected_ptrs.data(), READ_BACK_BLOCK, a, verify);
                if (!block_failed) {
                    a += READ_BACK_BLOCK;
                    set_percent_complete_size(a, range);
                }
            }
            if (block_failed || stopped)
                failed = true;
            else if (announced)
                pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(
                    verify ? (method != VERIFY_METHOD::READ_BACK ? "verify on flash device %d  (%s) at device chain position %d is successful"
                                  : "verify on flash device %d (%s) at device chain position %d is successful")
                           : "blank check on flash device %d (%s) at device chain position %d is successful",
                    int(f + 1), record.name, int(tap + 1))));
            // Kept for the progress update after the loops. After a failure a still stands at the
            // block or group that failed, so the progress does not jump to the end.
            last_a = a;
            last_range = range;
        }
    }
    set_percent_complete_size(last_a, last_range);
    // A flush the server refused is posted: no comparison after it stands.
    return failed || m_server_failed ? 0 : n_active(mask, false, false, device);
}

// Compares the loader's CRC with block_crc over the bytes that the element should hold. A blank
// check leaves the expected block at 0xFF. If the element is not active for this block, only the
// success of the read decides.
bool PGME_PFL_ALGORITHM::crc_block_check(const PGM_CHAIN_ELEMENT* element, uint64_t a, bool verify)
{
    uint16_t crc = 0;
    // Converts the byte address to the 16-bit word address the loader takes: block 0x1800 is asked
    // for as 0xC00.
    const bool read_ok = get_pfl_block_crc_value(m_node, unsigned(a >> 1), &crc);
    bool passed = read_ok;
    if (m_op_mask[element->get_tap_position()].active()) {
        // The element's expected bytes of the block; past its data blank.
        uint8_t expected[CRC_BLOCK];
        std::fill(expected, expected + CRC_BLOCK, 0xFF);
        uint64_t size = 0;
        const uint8_t* data = flash_data(element, &size);
        if (verify && data && a < size)
            std::memcpy(expected, data + a, size_t(std::min<uint64_t>(CRC_BLOCK, size - a)));
        pfl_node_flush(m_node);
        // A failed read fails the block whatever the CRC holds.
        passed = read_ok && crc == block_crc(expected, CRC_BLOCK);
    }
    if (!passed)
        pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE(
            VORDAN::fmt_sprintf(verify ? "Verify (Block 0x%08X-0x%08X)" : "Blank-Check (Block 0x%08X-0x%08X)",
                                unsigned(a), unsigned(a + CRC_BLOCK)),
            int(element->get_tap_position() + 1)));
    return passed;
}

// Joins consecutive selected blocks into one on-chip compare. *a is the start on entry and moves
// to the end of the group only on success.
bool PGME_PFL_ALGORITHM::on_chip_group(const PGM_CHAIN_ELEMENT* element, uint64_t* a, uint64_t range,
                                       unsigned mask, unsigned device, bool verify)
{
    const uint64_t start = *a;
    unsigned blocks = 1;
    // Stops at 16 blocks, at the end of the flash or at the first unselected block. From 0x4000 in
    // a range of 0x10000 with everything selected, the group is 6 blocks and *a ends at 0x10000.
    while (blocks < ON_CHIP_GROUP && start + uint64_t(blocks) * READ_BACK_BLOCK < range &&
           block_selected(start + uint64_t(blocks) * READ_BACK_BLOCK, READ_BACK_BLOCK, mask, device))
        ++blocks;
    // The look past the group's end may have left the element unselected;
    // the group's addresses go to the elements of its first block.
    block_selected(start, READ_BACK_BLOCK, mask, device);
    // The element's expected bytes of the group; past its data blank.
    std::vector<uint8_t> expected;
    // In a blank check the vector stays empty and a null pointer is passed on, which makes
    // on_chip_block_verify stream all ones.
    if (verify) {
        expected.assign(size_t(blocks) * READ_BACK_BLOCK, 0xFF);
        uint64_t size = 0;
        const uint8_t* data = flash_data(element, &size);
        if (data && start < size)
            std::memcpy(expected.data(), data + start, size_t(std::min<uint64_t>(expected.size(), size - start)));
    }
    // Passed by reference: on a mismatch it comes back as the start of the first failing block,
    // which the message then names.
    unsigned failed_at = unsigned(start);
    if (!on_chip_block_verify(m_node, failed_at, blocks, READ_BACK_BLOCK, verify ? expected.data() : nullptr)) {
        // A stop ends the group early; the frame fails the flash quietly.
        if (!(m_programmer && m_programmer->get_user_stop()))
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE(
                VORDAN::fmt_sprintf(verify ? "Verify (Block 0x%08X-0x%08X)" : "Blank-Check (Block 0x%08X-0x%08X)",
                                    failed_at, unsigned(failed_at + READ_BACK_BLOCK)),
                int(element->get_tap_position() + 1)));
        return false;
    }
    *a = start + uint64_t(blocks) * READ_BACK_BLOCK;
    set_percent_complete_size(*a, range);
    return true;
}

// Streams the expected words of each block to the loader, closes each block with the CRC-result
// instruction, and then reads one status word in which a set bit means that block matched. The
// caller must keep blocks at 16 or fewer. On a mismatch address moves to the first failing block;
// on a transfer error it stays at the start of the group.
bool PGME_PFL_ALGORITHM::on_chip_block_verify(SLD_NODE* node, unsigned& address, unsigned blocks,
                                              unsigned block_size, const uint8_t* data)
{
    const bool trace = cfg_is_on("PGME_PFL_ON_CHIP_DEBUG", false);
    const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[m_active_flash];
    const unsigned width = record.data_width;
    const unsigned n_byte = width / 8;
    // A word of up to 4 bytes plus its flag bit fits the 64-bit values and the 8-byte buffers used
    // below.
    if (n_byte < 1 || n_byte > 4) {
        internal_error("N_BYTE>0 && N_BYTE<5", __LINE__);
        return false;
    }
    const unsigned words = block_size / n_byte;
    const unsigned reset = record.command_set == CMD_TAVIO ? 0xFF : 0xF0;
    // The shift is done in 64 bits because a 32-bit shift by a width of 32 would be undefined. For
    // width 32 the mask is 0xFFFFFFFF.
    const uint64_t data_mask = (uint64_t(1) << width) - 1;
    bool ok = shift_ip_instruction(node, PFL_IP_CHECK, true) && shift_ip_instruction(node, PFL_IP_CHECK, true);
    for (unsigned k = 0; k < blocks && ok; ++k) {
        // Leaves the loop with ok still true, so the status is still read and judged against the
        // full group. on_chip_group looks at the stop flag again to keep a resulting failure
        // quiet.
        if (m_programmer && m_programmer->get_user_stop())
            break;
        // Byte address to 16-bit word address, whatever the flash width: address 0x4000 with k = 1
        // is byte 0x6000, word 0x3000.
        const unsigned w = unsigned((uint64_t(address) + uint64_t(k) * block_size) >> 1);
        ok = set_address(node, w, PFL_IP_ADDRESS) && shift_flash_instruction(node, reset) &&
             set_address(node, w, PFL_IP_ADDRESS) && shift_ip_instruction(node, PFL_IP_READ, false);
        const uint8_t* bytes = data ? data + size_t(k) * block_size : nullptr;
        for (unsigned j = 0; j < words && ok; ++j) {
            // Without data every word is sent as all ones, the value of a blank flash word.
            uint64_t sent = data_mask;
            if (bytes) {
                sent = 0;
                // The lowest address goes into the lowest byte: on a 16-bit flash the bytes 0x34,
                // 0x12 become 0x1234.
                for (unsigned b = 0; b < n_byte; ++b)
                    sent |= uint64_t(bytes[size_t(j) * n_byte + b]) << (8 * b);
            }
            unsigned char write[8], read[8] = {};
            // Bit 0 is set only on the last word of a block and the data sits above it, hence the
            // width + 1 bits of the scan. 0x1234 goes out as 0x2468, or as 0x2469 when it is the
            // last word.
            pfl_detail::put_u64(write, (sent << 1) | (j + 1 == words ? 1 : 0));
            ok = pfl_node_access_dr(node, width + 1, write, trace ? read : nullptr, 0) == SLD_OK;
            if (ok && trace) {
                // The captured word is needed at once, so tracing flushes after every word. A
                // difference found here is only logged; the verdict still comes from the loader's
                // status.
                ok = pfl_node_flush(node) == SLD_OK;
                uint64_t captured = 0;
                for (unsigned b = 0; b < 8; ++b)
                    captured |= uint64_t(read[b]) << (8 * b);
                captured = (captured >> 1) & data_mask;
                if (captured != sent)
                    pfl_detail::debug("On chip debug: %d : %d: 0x%08llX vs 0x%08llX", int(k), int(j),
                                      (unsigned long long)sent, (unsigned long long)captured);
            }
        }
        ok = ok && shift_ip_instruction(node, PFL_IP_CRC_RESULT, false);
    }
    // Flushes what is still pending before giving up, and ignores the outcome because the call has
    // already failed.
    if (!ok) {
        pfl_node_flush(node);
        return false;
    }
    unsigned char status_bytes[2] = {};
    // The first flush completes the streamed words before the status is asked for; the second,
    // below, must run before status_bytes is read.
    ok = pfl_node_flush(node) == SLD_OK && shift_ip_instruction(node, PFL_IP_CHECK, false) &&
         pfl_node_access_dr(node, 16, nullptr, status_bytes, 0) == SLD_OK;
    ok = pfl_node_flush(node) == SLD_OK && ok;
    if (!ok)
        return false;
    const unsigned status = status_bytes[0] | (status_bytes[1] << 8);
    // One bit for each block of the group: 3 blocks want 0x0007, 16 blocks want 0xFFFF. Status
    // bits above the group are ignored.
    const unsigned want = blocks >= 16 ? 0xFFFF : (1u << blocks) - 1;
    if ((status & want) == want)
        return true;
    pfl_detail::debug("On chip verification fail: %d blocks, status is 0x%04llX", int(blocks),
                      (unsigned long long)status);
    // With bit 0 clear the first block failed and address is already right. Otherwise the run of
    // set low bits is counted: status 0x0007 for 5 blocks gives k = 3 and moves address by 0x6000.
    // The loop ends because at least one wanted bit is known to be clear.
    if (status & 1) {
        unsigned k = 0;
        while (status & (1u << k))
            ++k;
        address += k * block_size;
    }
    return false;
}

// Tries the start of the block first, then the offset at which a selected child begins inside it.
// For the block at 0x2000 an offset of 0x800 selects address 0x2800. An offset of 0 means there is
// none. The selection made by the last try stays in force for the caller.
bool PGME_PFL_ALGORITHM::block_selected(uint64_t a, unsigned block, unsigned mask, unsigned device)
{
    if (set_active_device(unsigned(a), mask, device, false, false))
        return true;
    const uint64_t offset = get_active_child_offset(a, block, mask, device);
    return offset != 0 && set_active_device(unsigned(a + offset), mask, device, false, false);
}

// Stores the option base for the flash in m_active_flash on each block partition child whose
// device belongs to the flash loader family. Loader versions below 3 are left alone; above that,
// finding no such child is an internal error.
void PGME_PFL_ALGORITHM::set_element_opt_base_addr(PGM_CHAIN_ELEMENT* element)
{
    if (PFL_IP_VERSION < 3)
        return;
    bool found = false;
    for (unsigned i = 0; i < element->get_n_children(); ++i) {
        if (element->get_child_kind(i) != PGM_POF_BLOCK_PARTITION)
            continue;
        const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(element->get_child_user_display_name(i), nullptr);
        if (!d || d->get_family_type() != DEV_FAMILY_FLASH_LOADER)
            continue;
        element->set_child_option_address_flag(i, true);
        element->set_child_option_address(i, m_option_base, false, m_active_flash);
        found = true;
    }
    if (!found)
        internal_error("found_cfi_dev", __LINE__);
}

// Counts only the children with CFI in their name. For children A, CFI_1, B, CFI_2 and active
// flash 1, the mask goes to child index 3. The order of these children must therefore match the
// numbering of the flashes; if there is no match, nothing is set.
void PGME_PFL_ALGORITHM::set_child_operation_mask(PGM_CHAIN_ELEMENT* element)
{
    if (!element)
        return;
    unsigned count = 0;
    for (unsigned i = 0; i < element->get_n_children(); ++i) {
        if (element->get_child_user_display_name(i).find("CFI") == std::string::npos)
            continue;
        if (count++ == m_active_flash) {
            element->set_child_operation_mask(MASK_EXAMINE, i);
            return;
        }
    }
}

// Returns true or false as 1 or 0, not a count as verify_frame does. The first error or stop ends
// the whole examine, but flashes finished before it have already been stored in their elements.
unsigned PGME_PFL_ALGORITHM::exam(unsigned device)
{
    if (!m_node)
        return false;
    const SLD_ERROR lock = sld_node_lock_manual(m_node, 0);
    if (lock != SLD_OK && lock != SLD_ERR_ALREADY_LOCKED) {
        decode_sld_error(lock);
        return false;
    }
    if (m_programmer)
        m_programmer->set_percent_complete(0);
    for (PGM_CHAIN_ELEMENT* element : processed_elements(device)) {
        const unsigned tap = element->get_tap_position();
        set_active_device(ALL, MASK_EXAMINE, device, true, true);
        if (!m_op_mask[tap].active())
            continue;
        if (m_page_indices.empty()) {
            internal_error("m_active_flash_location.size() != 0", __LINE__);
            return false;
        }
        for (unsigned f : m_page_indices) {
            if (f >= m_flash_records->size())
                return false;
            m_active_flash = f;
            set_active_device(ALL, MASK_EXAMINE, device, false, false);
            if (!set_active_flash_index(m_node, f))
                return false;
            const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[f];
            const bool active = m_op_mask[tap].active();
            uint64_t range = 0;
            if (active) {
                const uint64_t bits = record_bits(element);
                if (bits % 8 != 0) {
                    internal_error("(cfi_bit_count % 8) == 0", __LINE__);
                    return false;
                }
                range = bits / 8;
            }
            // Posted before the active test, so a flash that is not active is announced as well
            // and then skipped.
            pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(
                "examine on flash device %d (%s) at device chain position %d", int(f + 1), record.name,
                int(tap + 1))));
            pgme_post_msg(MSG_PGME::I::PERFORMING_EXAMINE());
            if (!active)
                continue;
            std::vector<uint8_t> image(range, 0);
            const unsigned width = record.data_width;
            // The number of flash words in one 8192-byte block: 8192 for 8 bits, 4096 for 16 bits
            // and 2048 for 32 bits.
            const unsigned words = 65536 / width;
            const unsigned reset = record.command_set == CMD_TAVIO ? 0xFF : 0xF0;
            // Each scan writes width + 1 bits into the bytes of one entry, and the shifts below
            // take them out of the integer, which relies on a little-endian host. The vector must
            // not be resized before the flush, which comes ahead of any use of the entries.
            std::vector<uint64_t> captured(words);
            bool failed = false, stopped = false;
            for (uint64_t a = 0; a < range && !failed;) {
                if (m_programmer && m_programmer->get_user_stop()) {
                    stopped = true;
                    break;
                }
                // A block that an examine partition covers in part is read
                // whole, as verify reads it; one that none covers is passed
                // over and stays 0 in the image.
                if (block_selected(a, READ_BACK_BLOCK, MASK_EXAMINE, device)) {
                    set_address(m_node, unsigned(a >> 1), PFL_IP_ADDRESS);
                    failed = !shift_flash_instruction(m_node, reset) ||
                             !shift_ip_instruction(m_node, PFL_IP_READ, false);
                    std::fill(captured.begin(), captured.end(), 0);
                    for (unsigned j = 0; j < words && !failed; ++j)
                        failed = pfl_node_access_dr(m_node, width + 1, nullptr,
                                                    reinterpret_cast<unsigned char*>(&captured[j]), 0) != SLD_OK;
                    // The flush stands first so that it runs even after a failed scan.
                    failed = pfl_node_flush(m_node) != SLD_OK || failed;
                    uint64_t at = a;
                    // Bit 0 of each capture is not data, so the bytes start at bit 1: 0x2469
                    // yields 0x34 and then 0x12. The test against range keeps a last block that is
                    // cut short from writing past the image.
                    for (unsigned j = 0; j < words && !failed; ++j)
                        for (unsigned b = 0; b < width / 8 && at < range; ++b)
                            image[at++] = uint8_t(captured[j] >> (1 + 8 * b));
                }
                a += READ_BACK_BLOCK;
                set_percent_complete_size(a, range);
            }
            // Runs even when the read failed or was stopped, before the return below.
            set_element_opt_base_addr(element);
            if (failed || stopped)
                return false;
            element->set_sfl(false);
            element->set_pfl_request_flag(true);
            element->set_qpfl_flag(false);
            // The length is given in bits, and f tells the element which flash the image belongs
            // to.
            element->init_sec_bitfield(image.data(), unsigned(range * 8), f);
            // Uses m_active_flash, still f here, to mark the matching child as examined.
            set_child_operation_mask(element);
            m_examine = true;
        }
    }
    return true;
}
