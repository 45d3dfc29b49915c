// Verify and blank check of the flashes behind a parallel flash loader: the
// method choice and the read-back method, which reads every selected 8-KB
// block through the loader and compares it byte by byte.
#include "pgme_pfl_algorithm.h"

#include "pgme_pfl_internal.h"

#include "pgme_engine.h"
#include "pgme_msgs.h"
#include "sup_ini.h"

#include <algorithm>
#include <cstring>

using pfl_detail::internal_error;

namespace {

constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned MASK_VERIFY = 0x02;
constexpr unsigned MASK_BLANK_CHECK = 0x04;
constexpr unsigned READ_BACK_BLOCK = 8192;
// Bit 8 of user-INI value 97 asks for the block-CRC method.
constexpr unsigned USER_INI_VERIFY = 97;
constexpr int CRC_METHOD_BIT = 0x100;

} // namespace

unsigned PGME_PFL_ALGORITHM::verify(unsigned device, bool verify)
{
    const bool crc_requested = cfg_get_user_ini_int_value(USER_INI_VERIFY, 0) & CRC_METHOD_BIT;
    if (PFL_IP_VERSION > 5 && (m_crc_verify || crc_requested) && !m_kelda)
        return verify_sld_with_crc(device, verify);
    return verify_sld(device, verify);
}

unsigned PGME_PFL_ALGORITHM::verify_sld_with_crc(unsigned, bool)
{
    return PGME_STEP_NOT_AVAILABLE();
}

bool PGME_PFL_ALGORITHM::compare(uint8_t** read, uint8_t** expected, unsigned bytes, uint64_t address, bool verify)
{
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active() || !read[tap])
            continue;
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

unsigned PGME_PFL_ALGORITHM::verify_sld(unsigned device, bool verify)
{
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
        set_active_device(ALL, mask, device, true, true);
        if (!m_op_mask[tap].active())
            continue;
        if (m_page_indices.empty()) {
            internal_error("m_active_flash_location.size() != 0", __LINE__);
            return 0;
        }
        for (unsigned f : m_page_indices) {
            if (f >= m_flash_records->size())
                return 0;
            m_active_flash = f;
            set_active_device(ALL, mask, device, false, false);
            set_active_flash_index(m_node, f);
            const PGME_PFL_FLASH_CONFIG& record = (*m_flash_records)[f];
            uint64_t range = 0;
            if (m_op_mask[tap].active()) {
                const uint64_t bits = record_bits(element);
                if (bits % 8 != 0) {
                    internal_error("(cfi_bit_count % 8) == 0", __LINE__);
                    return 0;
                }
                range = bits / 8;
            }
            const SLD_ERROR lock = sld_node_lock_manual(m_node, 0);
            if (lock != SLD_OK && lock != SLD_ERR_ALREADY_LOCKED) {
                decode_sld_error(lock);
                failed = true;
                continue;
            }
            const unsigned reset = record.command_set == CMD_TAVIO ? 0xFF : 0xF0;
            const unsigned bytes_per_word = record.data_width / 8;
            bool announced = false, block_failed = false, stopped = false;
            uint64_t a = 0;
            while (a < range && !block_failed) {
                if (m_programmer && m_programmer->get_user_stop()) {
                    stopped = true;
                    break;
                }
                if (!set_active_device(unsigned(a), mask, device, false, false)) {
                    const uint64_t offset = get_active_child_offset(a, READ_BACK_BLOCK, mask, device);
                    if (offset == 0 || !set_active_device(unsigned(a + offset), mask, device, false, false)) {
                        a += READ_BACK_BLOCK;
                        set_percent_complete_size(a, range);
                        continue;
                    }
                }
                if (!announced) {
                    pgme_post_msg(MSG_PGME::I::BCX_MESSAGE(VORDAN::fmt_sprintf(
                        verify ? "verify on flash device %d (%s) at device chain position %d"
                               : "blank check on flash device %d (%s) at device chain position %d",
                        int(f + 1), record.name, int(tap + 1))));
                    pgme_post_msg(verify ? MSG_PGME::I::PERFORMING_VERIFY("")
                                         : MSG_PGME::I::PERFORMING_BLANK_CHECK());
                    announced = true;
                }
                if (verify) {
                    // The expected bytes of each active element; past its
                    // data the flash is blank.
                    for (const PGM_CHAIN_ELEMENT* e : *m_device_chain) {
                        const unsigned t = e->get_tap_position();
                        if (t >= n || !m_op_mask[t].active())
                            continue;
                        uint64_t size = 0;
                        const uint8_t* data = flash_data(e, &size);
                        std::fill(expected[t].begin(), expected[t].end(), 0xFF);
                        if (data && a < size)
                            std::memcpy(expected[t].data(), data + a,
                                        size_t(std::min<uint64_t>(READ_BACK_BLOCK, size - a)));
                    }
                }
                unsigned command_address = 0;
                if (record.dual_die && a >= range / 2 && bytes_per_word >= 2)
                    command_address = unsigned(range / 2 / bytes_per_word);
                if (m_kelda && bytes_per_word >= 2)
                    command_address = unsigned(a / bytes_per_word);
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
                    verify ? "verify on flash device %d (%s) at device chain position %d is successful"
                           : "blank check on flash device %d (%s) at device chain position %d is successful",
                    int(f + 1), record.name, int(tap + 1))));
            last_a = a;
            last_range = range;
        }
    }
    set_percent_complete_size(last_a, last_range);
    return failed ? 0 : n_active(mask, false, false, device);
}
