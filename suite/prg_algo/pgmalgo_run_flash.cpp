// Flash runs: quad-SPI, serial, SD/MMC and other flash behind the device
// manager, and the device's internal configuration flash.
#include "pgmalgo_internal.h"

#include <algorithm>

namespace {

// One stretch of flash a step works on, and where its bytes are in the
// description's data (null when the description has none).
struct RANGE {
    // Byte address on the device; run_flash adds the offset of the current piece to it.
    uint64_t address;
    uint64_t size;
    // Points into the description's own buffer and is never freed here. It is not const because an
    // examine stores the bytes it reads through it.
    unsigned char* data;
};

// Tells run_flash which descriptions of a record belong to the element's type. Every type other
// than SD/MMC and internal flash counts as quad-SPI, so a new engine type lands there unless it
// gets a case.
PGMALGO_FLASH_KIND kind_of(PGMALGO_ENGINE_TYPE type)
{
    switch (type) {
    case PGMALGO_SDMMC_FLASH:
        return PGMALGO_FLASH_KIND_SDMMC;
    case PGMALGO_INTERNAL_FLASH:
        return PGMALGO_FLASH_KIND_INTERNAL_CONFIG;
    default:
        return PGMALGO_FLASH_KIND_QSPI;
    }
}

// Gives the operand of PGMALGO_CMD_FLASH_OPEN. The default branch casts without a check, so a
// further kind of description needs its own case before it can get here.
unsigned target_of(const PGMALGO_FLASH_INFO& info)
{
    switch (info.get_kind()) {
    case PGMALGO_FLASH_KIND_SDMMC:
        return PGMALGO_SDM_TARGET_SDMMC;
    case PGMALGO_FLASH_KIND_INTERNAL_CONFIG:
        return PGMALGO_SDM_TARGET_INTERNAL;
    default:
        return static_cast<const PGMALGO_FLASH_INFO_QSPI&>(info).get_chip_select();
    }
}

// Maps a step to its bit in a partition's operation_flags. The bits are independent: flags of 0x83
// ask for erase, program and verify, but not for the blank check. In run_flash the default bit
// 0x08 serves the examine step, since the release step returns before any ranges are built.
unsigned op_bit_of(unsigned step)
{
    switch (step) {
    case PGMALGO_STEP_FLASH_ERASE:
        return 0x80;
    case PGMALGO_STEP_FLASH_BLANK_CHECK:
        return 0x04;
    case PGMALGO_STEP_FLASH_PROGRAM:
        return 0x01;
    case PGMALGO_STEP_FLASH_VERIFY:
        return 0x02;
    default:
        return 0x08;
    }
}

// The stretches of a description for a step. Partitions of the internal
// flash take part when their operation flags ask for the step; their bytes
// sit at their address in the image. SD/MMC partitions lie one after another
// in the data.
std::vector<RANGE> ranges_of(PGMALGO_FLASH_INFO& info, unsigned step)
{
    std::vector<RANGE> ranges;
    // The ranges hold pointers taken from the buffer as it is at this moment. That is why
    // run_flash builds them again for the work and does not keep those it used for the total.
    unsigned char* data = info.get_data();
    switch (info.get_kind()) {
    case PGMALGO_FLASH_KIND_QSPI:
        // A quad-SPI description is one unbroken stretch, its size being that of its data.
        ranges.push_back({static_cast<PGMALGO_FLASH_INFO_QSPI&>(info).get_start_address(), info.get_data_size(), data});
        break;
    case PGMALGO_FLASH_KIND_SDMMC: {
        auto& sdmmc = static_cast<PGMALGO_FLASH_INFO_SDMMC&>(info);
        // Partitions of 0x200 and 0x400 bytes get their bytes at offsets 0 and 0x200, whatever
        // their addresses on the device are. The order of the partitions therefore matters.
        uint64_t offset = 0;
        for (unsigned i = 0; i < sdmmc.get_n_flash_partitions(); ++i) {
            const PGMALGO_FLASH_PARTITION_INFO* p = sdmmc.get_flash_partition_info(i);
            ranges.push_back({p->address, p->size, data ? data + offset : nullptr});
            offset += p->size;
        }
        break;
    }
    case PGMALGO_FLASH_KIND_INTERNAL_CONFIG:
        for (const auto& p : static_cast<PGMALGO_FLASH_INFO_INTERNAL_CONFIG&>(info).get_partitions()) {
            // A partition that does not ask for the step is left out of the total as well. If none
            // asks, the list is empty and the step erases, reads or writes nothing for this
            // description.
            if (!(p.operation_flags & op_bit_of(step)))
                continue;
            // The sum is made in 64 bits, so an address near the top of the 32-bit range cannot
            // wrap and pass for one inside the image.
            const bool inside = uint64_t(p.address) + p.size <= info.get_data_size();
            // A partition reaching beyond the image stays in the list with null data. Erase and
            // blank check can still work on it, while program, verify and examine stop in
            // run_flash with a missing-input message.
            ranges.push_back({p.address, p.size, data && inside ? data + p.address : nullptr});
        }
        break;
    }
    return ranges;
}

} // namespace

// Carries out m_step for each description of the record that fits the element's type: it opens the
// target, then goes through the ranges in pieces. After a step that succeeds the flash is left
// open, and the close comes with PGMALGO_STEP_FLASH_RELEASE. A stop or a failed comparison closes
// it at once.
bool PGMALGO::run_flash()
{
    PGMALGO_ELEMENT* r = record();
    if (!r)
        return false;
    // The release is handled before the search for descriptions because it needs none.
    if (m_step == PGMALGO_STEP_FLASH_RELEASE) {
        bool ok = exchange(PGMALGO_CMD_FLASH_CLOSE, {}, nullptr);
        // The session has just been closed, so securing the internal flash takes an open and a
        // close of its own. The chain ends at the first command that fails.
        if (ok && m_type == PGMALGO_INTERNAL_FLASH && (r->get_flags() & PGMALGO_DB_SECURE))
            ok = exchange(PGMALGO_CMD_FLASH_OPEN, {PGMALGO_SDM_TARGET_INTERNAL}, nullptr) &&
                 exchange(PGMALGO_CMD_FLASH_SECURE, {}, nullptr) && exchange(PGMALGO_CMD_FLASH_CLOSE, {}, nullptr);
        // Reconfiguring comes last, once the flash is closed and secured. follow_chain_change runs
        // only if the device accepted the command.
        if (ok && (r->get_flags() & PGMALGO_FLAG_RECONFIGURE))
            ok = exchange(PGMALGO_CMD_RECONFIGURE, {}, nullptr) && follow_chain_change();
        return ok;
    }

    // A record gathers the descriptions of every key of the element; the
    // steps that write or compare data take those that carry data (an
    // earlier erase or examine key left its own without).
    const bool needs_data = m_step == PGMALGO_STEP_FLASH_PROGRAM || m_step == PGMALGO_STEP_FLASH_VERIFY;
    std::vector<PGMALGO_FLASH_INFO*> infos;
    // Separates two failures that both leave infos empty: a fitting description without data is
    // reported as missing "flash data", no fitting description at all as a missing "flash
    // description".
    bool described = false;
    for (unsigned i = 0; i < r->get_n_flash_infos(); ++i)
        if (r->get_flash_info(i)->get_kind() == kind_of(m_type)) {
            described = true;
            if (!needs_data || r->get_flash_info(i)->get_data())
                infos.push_back(r->get_flash_info(i));
        }
    if (infos.empty()) {
        fail(pgmalgo_msg::missing_input(described ? "flash data" : "flash description", device_number()));
        return false;
    }

    // The whole work in bytes, for the progress.
    uint64_t total = 0, done = 0;
    // Adds up the ranges before the first command is sent, so that progress starts with a known
    // end.
    for (PGMALGO_FLASH_INFO* info : infos)
        for (const RANGE& range : ranges_of(*info, m_step))
            total += range.size;
    progress(0, total);

    std::vector<unsigned> words;
    std::vector<unsigned char> bytes;
    for (PGMALGO_FLASH_INFO* info : infos) {
        if (!exchange(PGMALGO_CMD_FLASH_OPEN, {target_of(*info)}, nullptr))
            return false;
        // Has to come before the call of ranges_of below, which takes its pointers from get_data;
        // the bytes read are stored through those pointers.
        if (m_step == PGMALGO_STEP_FLASH_EXAMINE)
            info->read_back_buffer();
        for (const RANGE& range : ranges_of(*info, m_step)) {
            // Erase and blank check are not listed because they never touch range.data, which may
            // be null for them.
            if ((m_step == PGMALGO_STEP_FLASH_PROGRAM || m_step == PGMALGO_STEP_FLASH_VERIFY ||
                 m_step == PGMALGO_STEP_FLASH_EXAMINE) &&
                !range.data) {
                fail(pgmalgo_msg::missing_input("flash data", device_number()));
                return false;
            }
            // A range is erased with a single command, so progress moves on by the whole range,
            // and a stop is not looked at until other work follows.
            if (m_step == PGMALGO_STEP_FLASH_ERASE) {
                if (!exchange(PGMALGO_CMD_FLASH_ERASE,
                              {unsigned(range.address), unsigned(range.address >> 32), unsigned(range.size)}, nullptr))
                    return false;
                done += range.size;
                progress(done, total);
                continue;
            }
            for (uint64_t offset = 0; offset < range.size;) {
                // A stop takes effect between two pieces, never inside an exchange. The flash is
                // closed first, and no failure message is made here.
                if (stopped()) {
                    exchange(PGMALGO_CMD_FLASH_CLOSE, {}, nullptr);
                    return false;
                }
                // The minimum is taken in 64 bits and narrowed afterwards, so a remainder above 4
                // GB still gives a full piece. The last piece may be shorter.
                const unsigned n = unsigned(std::min<uint64_t>(range.size - offset, PGMALGO_SDM_MAX_FLASH_BYTES));
                const uint64_t address = range.address + offset;
                words = {unsigned(address), unsigned(address >> 32)};
                if (m_step == PGMALGO_STEP_FLASH_PROGRAM) {
                    pgmalgo_put_bytes(words, range.data + offset, n);
                    if (!exchange(PGMALGO_CMD_FLASH_WRITE, words, nullptr))
                        return false;
                } else {
                    // Blank check, verify and examine all read the piece and differ only in what
                    // they do with the bytes.
                    words.push_back(n);
                    std::vector<unsigned> answer;
                    if (!exchange(PGMALGO_CMD_FLASH_READ, words, &answer))
                        return false;
                    // An answer of another length is refused, because the loop below indexes
                    // exactly n bytes.
                    if (!pgmalgo_take_bytes(answer, 0, bytes) || bytes.size() != n) {
                        fail(pgmalgo_msg::no_answer(device_number()));
                        return false;
                    }
                    for (unsigned i = 0; i < n; ++i) {
                        // The blank check compares with 0xFF and must not look at range.data,
                        // which can be null in that step.
                        const bool blank = m_step == PGMALGO_STEP_FLASH_BLANK_CHECK;
                        if (m_step == PGMALGO_STEP_FLASH_EXAMINE) {
                            range.data[offset + i] = bytes[i];
                        } else if (blank ? bytes[i] != 0xFF : bytes[i] != range.data[offset + i]) {
                            // The session is closed before the failure is reported. The message
                            // names the first wrong byte: in a range at 0x10000, index 5 of the
                            // piece at offset 0x400 gives 0x10405.
                            exchange(PGMALGO_CMD_FLASH_CLOSE, {}, nullptr);
                            fail(blank ? pgmalgo_msg::flash_not_blank(device_number(), address + i)
                                       : pgmalgo_msg::flash_verify_failed(device_number(), address + i));
                            return false;
                        }
                    }
                }
                offset += n;
                done += n;
                progress(done, total);
            }
        }
    }
    return true;
}
