// PGME_SFL_ALGORITHM: programming and sector erase through speed-mode
// loaders (node versions 2 and 3).
//
// A page scan carries, for every device that takes part, one page-program
// frame as long as the device's loader segment: write enable, a zero byte,
// page program, the address and the page, all in one data scan under node
// instruction 0x041. The loader holds the frame and runs it when the next
// such scan arrives, so every run of pages ends with a repeated or an
// all-zero scan before the loader is reset. Flashes that need
// auto-address-increment word programming get one 2-byte word per scan.
#include "pgme_sfl_algorithm.h"

#include "devdb.h"
#include "pgme_sfl_internal.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace {

constexpr unsigned ALL_DEVICES = 0xFFFFFFFF;
constexpr unsigned OP_PROGRAM = 0x01;
constexpr unsigned OP_ERASE_STEP = 0x81;
constexpr unsigned SPEED_FLAG_FACTORY_OPTION = 0x80;
constexpr unsigned UNPROTECT_WAIT_US = 15000;
// Between two auto-address-increment words.
constexpr unsigned SST_WORD_WAIT_US = 10;
constexpr unsigned PAGE_POLL_SEC = 1;
constexpr unsigned PROTECTION_UNKNOWN = 0xFF;
// Frame bits before a page frame's address: write enable, a zero byte and
// the page-program opcode.
constexpr unsigned PAGE_FRAME_HEAD = 24;
// A 24-bit address and a 2-byte word leave 8 bits for the opcode; later words drop the address, so
// 8 + 16 = 24.
constexpr unsigned SST_FIRST_FRAME_BITS = 48;
constexpr unsigned SST_NEXT_FRAME_BITS = 24;
// Page scans are written without reading; a flush after every 256 of them
// bounds the host's queue (about 540 KB of 2100-bit scans) and finds a
// failed cable within 64 KiB of image.
constexpr unsigned PAGE_SCANS_PER_FLUSH = 256;

} // namespace

// Either the configuration switch or bit 0x80 of the ini flags limits work to the start of the
// flash: sector programming then leaves out pages at or past one device sector, and sector erase
// stops after its first sector.
bool PGME_SFL_ALGORITHM::factory_option_only() const
{
    if (cfg_is_on("PGME_SFL_FACTORY_OPTION_ONLY", false))
        return true;
    const unsigned flags = unsigned(cfg_get_user_ini_int_value(USER_INI_SPEED_FLAGS, 0));
    return flags != 0 && (flags & SPEED_FLAG_FACTORY_OPTION) != 0;
}

// Collects, per chain position, what the page loops need: frame length, image size, flash size and
// address width. Positions outside the window or inactive keep default entries. With no device
// taking part it succeeds with max_bytes and page at 0, so the callers' loops have nothing to do;
// otherwise page is that of the last device taken.
bool PGME_SFL_ALGORITHM::speed_images(unsigned device, bool sst, std::vector<SFL_SPEED_IMAGE>& images,
                                      uint64_t& max_bytes, unsigned& page)
{
    images.assign(chain_size(), SFL_SPEED_IMAGE{});
    max_bytes = 0;
    page = 0;
    bool any = false;
    for (unsigned d = 0; d < chain_size(); ++d) {
        if (!in_window(d, device) || !is_active(d))
            continue;
        SFL_SPEED_IMAGE& im = images[d];
        im.frame_bits = m_speed_mode_enhanced_sfl_data_reg_size[d];
        if (im.frame_bits == 0) {
            sfl_internal_error("m_speed_mode_enhanced_sfl_data_reg_size[k] != 0", __LINE__);
            return false;
        }
        SFL_GEOMETRY g;
        if (!geometry(d, g))
            return false;
        im.bytes = g.max_size;
        const PGMDEV_SFL_FLASH_INFO* r = flash_record(d);
        if (r && r->half_size && im.bytes * 8 == HALF_SIZE_BITS) {
            pgme_post_msg(MSG_PGME::W::PGME_SPI_SPECIAL_SUPPORT(16, 8, int(d + 1)));
            sfl_debug(VORDAN::fmt_sprintf(sst ? "This is special case at device %d (SST 8M device), the total page "
                                                "size is reduced to half"
                                              : "This is special case at device %d (ATMEL 8M device), the total "
                                                "page size is reduced to half",
                                          d + 1));
            im.bytes = HALF_SIZE_BYTES;
        }
        im.density = r ? uint64_t(r->device_bit_size) / 8 : 0;
        im.address_bits = r && r->byte4_addressing ? 32 : 24;
        max_bytes = std::max(max_bytes, im.bytes);
        page = g.page;
        any = true;
    }
    if (!any)
        return true;
    // A page of 0 bytes would never advance the page loops.
    bool fits = page > 0;
    // A second pass, because page is final only after the first. A 256-byte page needs 24 + 24 +
    // 2048 = 2096 bits with a 24-bit address and 2104 with a 32-bit one. The density test guards
    // the divisions by density in the sector form.
    for (unsigned d = 0; d < chain_size() && fits; ++d) {
        const SFL_SPEED_IMAGE& im = images[d];
        if (!in_window(d, device) || !is_active(d))
            continue;
        fits = im.density > 0 &&
               (sst || PAGE_FRAME_HEAD + im.address_bits + uint64_t(page) * 8 <= uint64_t(im.frame_bits));
    }
    if (!fits) {
        sfl_internal_error("page_size > 0 && page fits the frame", __LINE__);
        return false;
    }
    return true;
}

// Activates the devices for page programming and takes out those with aai_mode, which
// program_sst_device handles one by one. Both page forms call it because
// program_enhanced_speed_mode has switched the active flags off by then.
void PGME_SFL_ALGORITHM::select_page_devices(unsigned device)
{
    set_progress(0);
    set_active_device(0, device, 0, OP_PROGRAM);
    for (unsigned i = 0; i < chain_size(); ++i) {
        const PGMDEV_SFL_FLASH_INFO* r = flash_record(i);
        if (is_active(i) && r && r->aai_mode)
            set_active(i, false);
    }
}

// scans belongs to the caller and counts the scans since the last flush. Up to the 255th the
// method just returns true; false means that the flush failed, and the cause may be an earlier
// scan in the queue.
bool PGME_SFL_ALGORITHM::speed_flush_now(unsigned& scans)
{
    if (++scans < PAGE_SCANS_PER_FLUSH)
        return true;
    scans = 0;
    return !sfl_posted(tapx_flush(open_handle()));
}

// Ends one page scan of the sector form. The scan itself has already run, as the argument scanned,
// so the wait or poll follows it even when it failed. The loader is left under the access request
// instruction, and the caller must load SFL_IP_SPEED_PAGES again before its next page.
bool PGME_SFL_ALGORITHM::speed_post_scan(unsigned device, bool scanned, bool poll, unsigned wait_us)
{
    bool ok = load_asc_instruction(SFL_IP_ACCESS_REQUEST) && load_jtag_instruction(DEVDB_INSTR_USER0, false);
    if (poll) {
        if (ok)
            ok = poll_status_enhanced(device, PAGE_POLL_SEC, false);
    } else {
        tapx_delay(open_handle(), wait_us);
    }
    if (!scanned)
        return false;
    return ok && poll_status_enhanced(device, PAGE_POLL_SEC, true);
}

// Counterpart of speed_post_scan for the whole-chip form. The static wait leaves the page
// instruction in place, so pages follow one another with no instruction load; polling has to
// switch to the access request and back before the next page.
bool PGME_SFL_ALGORITHM::speed_page_wait(unsigned device, bool scanned, bool poll, unsigned wait_us,
                                         uint64_t page_index)
{
    if (!poll) {
        tapx_delay(open_handle(), wait_us);
        return scanned;
    }
    bool ok = load_asc_instruction(SFL_IP_ACCESS_REQUEST) && load_jtag_instruction(DEVDB_INSTR_USER0, false) &&
              poll_status_enhanced(device, PAGE_POLL_SEC, false);
    if (!ok)
        sfl_debug(VORDAN::fmt_sprintf("Fail polling status at page %d", unsigned(page_index)));
    ok = ok && load_asc_instruction(SFL_IP_SPEED_PAGES) && load_jtag_instruction(DEVDB_INSTR_USER0, false);
    return scanned && ok;
}

// --- Program -----------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::program_enhanced_speed_mode(unsigned device)
{
    // Flashes with aai_mode are programmed first, one at a time, then the rest together. The
    // active set is saved and the chain switched off, because program_sst_device works on the
    // first active device in the window and must find just the one meant for it.
    set_active_device(0, device, 0, OP_PROGRAM);
    std::vector<bool> saved(chain_size(), false);
    for (unsigned i = 0; i < chain_size(); ++i) {
        saved[i] = is_active(i);
        set_active(i, false);
    }
    bool page_devices = false;
    for (unsigned i = 0; i < chain_size(); ++i) {
        if (!saved[i])
            continue;
        const PGMDEV_SFL_FLASH_INFO* r = flash_record(i);
        if (!(r && r->aai_mode)) {
            page_devices = true;
            continue;
        }
        set_active(i, true);
        const bool ok = program_sst_device(device);
        set_active(i, false);
        if (!ok)
            return false;
    }
    if (!page_devices)
        return true;
    // Without the bulk erase switch the sector form runs, which splits image offsets into a chip
    // select and an address within one flash.
    if (!cfg_is_on("perform_enhanced_asc_bulk_erase", false))
        return sector_program_enhanced_speed_mode(device);

    // Whole-chip form: every device's pages at full image addresses.
    sfl_debug("Program in Speed Mode");
    unsigned wait_us = m_flash_manager->sfl_get_chain_longest_program_utime();
    // The ini value is added to the chain's longest program time, not put in its place: 700 and
    // 300 give 1000.
    if (cfg_user_ini_is_on(USER_INI_EXTRA_WAIT, false)) {
        sfl_debug("Overwrite the static wait time");
        wait_us += unsigned(cfg_get_user_ini_int_value(USER_INI_EXTRA_WAIT_US, 0));
    }
    const bool poll = cfg_is_on("PGM_ENHANCED_SFL_POLL_STATUS", false);
    sfl_debug(poll ? std::string("Polling Status after program")
                   : VORDAN::fmt_sprintf("Program Static Time: %d", wait_us));
    // Refused even when polling is on, unlike in the sector form, which turns to polling for a
    // time of 0.
    if (wait_us == 0) {
        sfl_internal_error("program_time > 0", __LINE__);
        return failure_exit();
    }
    select_page_devices(device);
    std::vector<SFL_SPEED_IMAGE> im;
    uint64_t max = 0;
    unsigned page = 0;
    if (!speed_images(device, false, im, max, page))
        return failure_exit();
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM());
    // The page instruction is loaded once, ahead of the loop; with static waits it stays in place
    // until a device's image ends.
    if (!enhanced_sfl_ip_reset(ALL_DEVICES) || !load_asc_instruction(SFL_IP_SPEED_PAGES) ||
        !load_jtag_instruction(DEVDB_INSTR_USER0, false))
        return failure_exit();

    std::vector<bool> done(chain_size(), false);
    unsigned scans = 0;
    std::vector<unsigned char> last;
    unsigned last_bits = 0;
    bool pending = false;
    uint64_t offset = 0;
    while (offset < max) {
        if (stop_requested())
            return failure_exit();
        // A page is skipped when it is blank in each active device whose image still reaches this
        // offset. Devices past their end have no say. A skip sends no scan, so a held page simply
        // waits for the next one.
        bool blank = true;
        for (unsigned d = 0; d < chain_size() && blank; ++d)
            if (in_window(d, device) && is_active(d) && offset < im[d].bytes)
                blank = page_is_blank(image_page(d, offset, page));
        if (blank) {
            offset += page;
            set_progress(percent_of(offset, max));
            continue;
        }
        bool change = false;
        SFL_FRAME_SET set = frame_set([&](unsigned i) { return in_window(i, device) && is_active(i); },
                                      [&](unsigned i) {
                                          if (offset == 0)
                                              sfl_debug(VORDAN::fmt_sprintf(
                                                  "Performing enhanced program operation at device %d", i + 1));
                                          PGM_BIT_ARRAY f(im[i].frame_bits);
                                          if (offset < im[i].bytes) {
                                              const std::vector<unsigned char> data = image_page(i, offset, page);
                                              make_asc_enhanced_program_instruction(f, im[i].address_bits,
                                                                                    unsigned(offset), 0, page,
                                                                                    data.data(), true);
                                          } else {
                                              // Its image has ended: the empty
                                              // frame runs its last page.
                                              done[i] = true;
                                              change = true;
                                          }
                                          return f;
                                      });
        last_bits = make_last_to_first_shift_stream(set.frames(), &m_tdi);
        last.assign(m_tdi, m_tdi + (last_bits + 7) / 8);
        // scan_dr is evaluated as an argument, so the scan goes out before the wait. The wait
        // covers the page that this scan set off, which is the one from the scan before.
        if (!speed_page_wait(device, scan_dr(last_bits, last.data(), nullptr), poll, wait_us, offset / page) ||
            !speed_flush_now(scans)) {
            set_progress(percent_of(offset, max));
            return failure_exit();
        }
        if (change) {
            // The reset drops the page just held by the devices that go on:
            // the same offset is sent again without the ended ones.
            sfl_debug(VORDAN::fmt_sprintf("Changing Page at page %d", unsigned(offset / page)));
            enhanced_sfl_ip_reset(ALL_DEVICES);
            // Ended devices leave the active set, so on the second pass over this offset no frame
            // is empty and the loop moves on. With images of 64 and 128 KiB, the scan at 0x10000
            // runs the first device's last page, then 0x10000 is sent again for the second device
            // alone.
            for (unsigned i = 0; i < chain_size(); ++i)
                if (done[i]) {
                    set_active(i, false);
                    done[i] = false;
                }
            if (!load_asc_instruction(SFL_IP_SPEED_PAGES) || !load_jtag_instruction(DEVDB_INSTR_USER0, false)) {
                set_progress(percent_of(offset, max));
                return failure_exit();
            }
            pending = false;
        } else {
            offset += page;
            pending = true;
        }
        set_progress(percent_of(offset, max));
    }
    // The repeat runs the last page and leaves a copy of it held, which the reset below drops.
    if (pending && !speed_page_wait(device, scan_dr(last_bits, last.data(), nullptr), poll, wait_us, offset / page))
        return failure_exit();
    return enhanced_sfl_ip_reset(ALL_DEVICES);
}

// Programs page by page and brings the loader back to the access request after each scan. Unlike
// the whole-chip form it chooses the devices anew for every page, addresses each flash of a
// cascade from 0 and switches chip selects on the way. The active flags change with the pages, so
// was_active keeps the starting set and restore puts it back before the method returns.
bool PGME_SFL_ALGORITHM::sector_program_enhanced_speed_mode(unsigned device)
{
    sfl_debug("Sector Program in Speed Mode");
    const unsigned longest = m_flash_manager->sfl_get_chain_longest_program_utime();
    // Without a page-program time the pages are polled instead of sent
    // back to back.
    const bool poll = cfg_is_on("PGM_ENHANCED_SFL_POLL_STATUS", false) || longest == 0;
    unsigned wait_us = longest;
    if (poll) {
        sfl_debug("Polling Status after program");
    } else {
        wait_us += unsigned(cfg_get_user_ini_int_value(USER_INI_EXTRA_WAIT_US, 0));
        sfl_debug(VORDAN::fmt_sprintf("Program Static Time: %d", wait_us));
    }
    select_page_devices(device);
    write_enable(device, SFL_WRITE_ENABLE);
    std::vector<bool> was_active(chain_size(), false);
    for (unsigned i = 0; i < chain_size(); ++i)
        was_active[i] = in_window(i, device) && is_active(i);
    auto restore = [&]() {
        for (unsigned i = 0; i < chain_size(); ++i)
            if (in_window(i, device))
                set_active(i, was_active[i]);
    };

    std::vector<SFL_SPEED_IMAGE> im;
    uint64_t max = 0;
    unsigned page = 0;
    if (!speed_images(device, false, im, max, page)) {
        restore();
        return failure_exit();
    }
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM());
    enhanced_sfl_ip_reset(ALL_DEVICES);
    const bool factory = factory_option_only();
    // A value that stands for no chip select yet, so each device's first page counts as a change
    // and gets its chip select set.
    std::vector<uint64_t> cur_ncs(chain_size(), ~uint64_t(0));
    bool ok = true, shifted = false;
    unsigned scans = 0;
    uint64_t offset = 0;
    while (ok && offset < max) {
        if (stop_requested()) {
            ok = false;
            break;
        }
        // A blank page is left out up to the first device with a frame in
        // this scan; after it every device's page goes along.
        bool any = false;
        std::vector<std::vector<unsigned char>> pages(chain_size());
        // The first callback chooses the devices and, as a side effect, sets their active flags
        // and stores their page. The second builds frames from the stored pages, and the chip
        // select loop further down relies on the flags.
        SFL_FRAME_SET set = frame_set(
            [&](unsigned i) {
                if (!in_window(i, device))
                    return false;
                bool take = was_active[i] && offset < im[i].bytes;
                if (take) {
                    pages[i] = image_page(i, offset, page);
                    take = any || !page_is_blank(pages[i]);
                }
                const PGMDEV_SFL_FLASH_INFO* r = flash_record(i);
                if (take && factory && r && offset >= r->device_sector_byte)
                    take = false;
                set_active(i, take);
                any = any || take;
                return take;
            },
            [&](unsigned i) {
                if (offset == 0)
                    sfl_debug(VORDAN::fmt_sprintf("Performing enhanced program operation at device %d", i + 1));
                PGM_BIT_ARRAY f(im[i].frame_bits);
                // With a 16 MiB flash, image offset 0x1000100 becomes address 0x100 here and chip
                // select 1 below.
                make_asc_enhanced_program_instruction(f, im[i].address_bits, unsigned(offset % im[i].density), 0,
                                                      page, pages[i].data(), true);
                return f;
            });
        if (!any) {
            offset += page;
            set_progress(percent_of(offset, max));
            continue;
        }
        // speed_post_scan leaves the loader under the access request, so the page instruction is
        // loaded again for each scan.
        if (load_asc_instruction(SFL_IP_SPEED_PAGES))
            load_jtag_instruction(DEVDB_INSTR_USER0, false);
        const unsigned bits = make_last_to_first_shift_stream(set.frames(), &m_tdi);
        ok = speed_post_scan(device, scan_dr(bits, m_tdi, nullptr), poll, wait_us) && speed_flush_now(scans);
        // The page just sent runs at the next scan, under the chip select
        // of its flash.
        for (unsigned i = 0; i < chain_size() && ok; ++i) {
            if (!in_window(i, device) || !is_active(i))
                continue;
            const uint64_t ncs = offset / im[i].density;
            // Must come after the scan: that scan ran the page before, which may belong to the
            // previous flash, and an earlier change of the select would send that page to the new
            // one.
            if (cur_ncs[i] != ncs) {
                cur_ncs[i] = ncs;
                ok = set_device_ncso(i, unsigned(std::min<uint64_t>(ncs, UINT_MAX)));
            }
        }
        shifted = true;
        offset += page;
        set_progress(percent_of(offset, max));
    }
    bool result;
    if (!ok) {
        result = failure_exit();
    } else if (!shifted) {
        result = enhanced_sfl_ip_reset(ALL_DEVICES);
    } else {
        // The all-zero scan runs the last pages held.
        SFL_FRAME_SET set = frame_set(
            [&](unsigned i) {
                if (in_window(i, device))
                    set_active(i, was_active[i]);
                return in_window(i, device) && was_active[i];
            },
            [&](unsigned i) { return PGM_BIT_ARRAY(im[i].frame_bits); });
        if (load_asc_instruction(SFL_IP_SPEED_PAGES))
            load_jtag_instruction(DEVDB_INSTR_USER0, false);
        const unsigned bits = make_last_to_first_shift_stream(set.frames(), &m_tdi);
        result = speed_post_scan(device, scan_dr(bits, m_tdi, nullptr), poll, wait_us)
                     ? enhanced_sfl_ip_reset(ALL_DEVICES)
                     : failure_exit();
    }
    restore();
    return result;
}

// Programs one flash with aai_mode in 2-byte words, whose address the flash counts up by itself
// after the first. Such a sequence cannot skip pages, so the data is sent as one unbroken run. The
// caller must have left a single device active; for an all-blank image no word is sent.
bool PGME_SFL_ALGORITHM::program_sst_device(unsigned device)
{
    sfl_debug("Program in SST Genius Algorithm");
    sfl_debug(VORDAN::fmt_sprintf("Static Wait after program (Forced) - %d", SST_WORD_WAIT_US));
    set_progress(0);
    std::vector<SFL_SPEED_IMAGE> im;
    uint64_t max = 0;
    unsigned page = 0;
    if (!speed_images(device, true, im, max, page))
        return failure_exit();
    // Runs of non-blank pages of the active device: start offset and page
    // count.
    unsigned position = ALL_DEVICES;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (unsigned d = 0; d < chain_size() && position == ALL_DEVICES; ++d) {
        if (!in_window(d, device) || !is_active(d))
            continue;
        position = d;
        bool in_run = false;
        for (uint64_t off = 0; off < im[d].bytes; off += page) {
            if (page_is_blank(image_page(d, off, page))) {
                in_run = false;
                continue;
            }
            if (!in_run)
                runs.push_back({off, 0});
            in_run = true;
            ++runs.back().second;
        }
    }
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM());
    // One sequence is sent, from runs[0]. With 256-byte pages in a 1 MiB image, runs {0, 2} and
    // {1024, 1} become {0, 4096}: the whole image, blank pages included. A single run keeps its
    // own start.
    if (runs.size() > 1)
        runs.assign(1, {0, im[position].bytes / page});
    if (!runs.empty()) {
        const uint64_t start = runs[0].first, length = runs[0].second * page;
        auto active = [&](unsigned i) { return in_window(i, device) && is_active(i); };
        auto word = [&](unsigned bits, uint64_t at) {
            return frame_set(active, [&, bits, at](unsigned i) {
                const unsigned char data[2] = {image_byte(i, at), image_byte(i, at + 1)};
                PGM_BIT_ARRAY f(bits);
                make_sst_program_instruction(f, bits == SST_FIRST_FRAME_BITS ? 24 : 0, unsigned(at), 0, 2, data);
                return f;
            });
        };
        enhanced_sfl_ip_reset(ALL_DEVICES);
        write_enable(device, SFL_WRITE_ENABLE);
        sfl_debug(VORDAN::fmt_sprintf("Performing SST programming operation at device %d at address 0x%08X of size of "
                                      "0x%08X",
                                      position + 1, unsigned(start), unsigned(length)));
        SFL_FRAME_SET first = word(SST_FIRST_FRAME_BITS, start);
        unsigned bits = make_last_to_first_shift_stream(first.frames(), &m_tdi);
        std::vector<unsigned char> stream(m_tdi, m_tdi + (bits + 7) / 8);
        // The first word carries the address: loaded, then pushed.
        bool ok = load_asc_instruction(SFL_IP_SST_LOAD_ADDRESS) && load_jtag_instruction(DEVDB_INSTR_USER0, false) &&
                  scan_dr(bits, stream.data(), nullptr);
        ok = ok && load_asc_instruction(SFL_IP_SST_PUSH_ADDRESS) && load_jtag_instruction(DEVDB_INSTR_USER0, false);
        ok = scan_dr(bits, stream.data(), nullptr) && ok;
        tapx_delay(open_handle(), SST_WORD_WAIT_US);
        if (!ok)
            return failure_exit();
        bool sent = false;
        // Starts at 2 because the first frame carried bytes 0 and 1; a 256-byte run leaves 127
        // words for this loop.
        for (uint64_t pos = 2; pos < length; pos += 2) {
            if (stop_requested())
                return failure_exit();
            SFL_FRAME_SET next = word(SST_NEXT_FRAME_BITS, start + pos);
            bits = make_last_to_first_shift_stream(next.frames(), &m_tdi);
            stream.assign(m_tdi, m_tdi + (bits + 7) / 8);
            if (!sent) {
                // The first word without an address is just loaded, so no wait follows. From then
                // on the push instruction stays in place, and each scan runs the word before it
                // and holds its own.
                ok = load_asc_instruction(SFL_IP_LOAD_DATA_FRAME) &&
                     load_jtag_instruction(DEVDB_INSTR_USER0, false) && scan_dr(bits, stream.data(), nullptr) &&
                     load_asc_instruction(SFL_IP_PUSH_DATA_FRAME) && load_jtag_instruction(DEVDB_INSTR_USER0, false);
            } else {
                ok = scan_dr(bits, stream.data(), nullptr);
                tapx_delay(open_handle(), SST_WORD_WAIT_US);
            }
            if (!ok)
                return failure_exit();
            sent = true;
            set_progress(percent_of(start + pos, im[position].bytes));
        }
        // The repeated last word runs the one held.
        if (sent) {
            ok = scan_dr(bits, stream.data(), nullptr);
            tapx_delay(open_handle(), SST_WORD_WAIT_US);
        }
        // Write disable ends the auto-increment sequence; without it the flash would go on
        // expecting words and ignore ordinary commands.
        if (!ok || !write_enable(device, SFL_WRITE_DISABLE))
            return failure_exit();
    }
    set_progress(100);
    return enhanced_sfl_ip_reset(ALL_DEVICES);
}

// --- Erase -------------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::sector_erase_enhanced_speed_mode(unsigned device)
{
    // Erases flash by flash, sector by sector. The protection check runs before the first erase,
    // so a protected sector that the image needs fails the whole step while the old contents are
    // still in place.
    pgme_post_msg(MSG_PGME::I::PERFORMING_ERASE("ASP"));
    set_active_device(0, device, 0, OP_ERASE_STEP);
    bool r = check_lorixs_erasable_sectors_enhanced(device);
    std::vector<bool> saved(chain_size(), false);
    bool any = false;
    for (unsigned i = 0; i < chain_size(); ++i) {
        saved[i] = in_window(i, device) && is_active(i);
        any = any || saved[i];
    }
    auto restore = [&]() {
        for (unsigned i = 0; i < chain_size(); ++i)
            if (in_window(i, device))
                set_active(i, saved[i]);
    };
    const bool factory = factory_option_only();
    if (!any || !r) {
        restore();
        return r;
    }
    for (unsigned d = 0; d < chain_size() && r; ++d) {
        if (!in_window(d, device))
            continue;
        deactive_all_device();
        if (!saved[d])
            continue;
        set_active(d, true);
        SFL_GEOMETRY g;
        const PGMDEV_SFL_FLASH_INFO* rec = flash_record(d);
        if (!geometry(d, g) || !rec) {
            r = false;
            break;
        }
        const uint64_t sector = rec->device_sector_byte, density = uint64_t(rec->device_bit_size) / 8;
        if (sector == 0 || density == 0) {
            sfl_internal_error("sector_byte_size > 0", __LINE__);
            r = false;
            break;
        }
        const uint64_t n = g.max_size / sector;
        set_progress(0);
        // Matches cur = 0, so the loop switches the select just when a sector lies in another
        // flash than the one before.
        r = set_device_ncso(d, 0);
        uint64_t cur = 0;
        // single_sector_erase_enhanced_speed_mode uses this as its wait or poll limit in seconds,
        // so it must be set before the sector loop.
        m_sector_erase_time = rec->sec_erase_time;
        const bool erase_all = device_chain_ref()[d]->get_erase_all_flag();
        for (uint64_t k = 0; g.max_size >= sector && k < n && r; ++k) {
            const uint64_t a = k * sector;
            // Sectors with a blank image keep their old contents unless the device asks for a full
            // erase. With 64 KiB sectors and a 16 MiB flash, k = 256 gives a = 0x1000000, which is
            // chip select 1 and address 0.
            if (erase_all || !page_is_blank(image_page(d, a, unsigned(sector)))) {
                const uint64_t ncs = a / density;
                if (ncs != cur) {
                    cur = ncs;
                    r = set_device_ncso(d, unsigned(std::min<uint64_t>(ncs, UINT_MAX)));
                }
                if (r)
                    r = single_sector_erase_enhanced_speed_mode(unsigned(a % density), device);
            }
            set_progress(percent_of(k, n));
            if (factory)
                break;
        }
    }
    restore();
    return r;
}

// Erases the sector at address on the active devices and waits for it. The command frame is
// scanned twice, first under the load instruction and then under the push instruction.
// m_sector_erase_time must have been set for the device, and address is relative to the flash
// under the current chip select.
bool PGME_SFL_ALGORITHM::single_sector_erase_enhanced_speed_mode(unsigned address, unsigned device)
{
    if (!write_enable(device, SFL_WRITE_ENABLE))
        return false;
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); },
                                  [&](unsigned i) {
                                      const PGMDEV_SFL_FLASH_INFO* r = flash_record(i);
                                      const unsigned a = r && r->byte4_addressing ? 32 : 24;
                                      PGM_BIT_ARRAY f(8 + a);
                                      make_asc_instruction(SFL_SECTOR_ERASE, f, a, address, 0, 0, nullptr);
                                      return f;
                                  });
    const unsigned bits = make_last_to_first_shift_stream(set.frames(), &m_tdi);
    const std::vector<unsigned char> stream(m_tdi, m_tdi + (bits + 7) / 8);
    bool ok = load_asc_instruction(SFL_IP_LOAD_COMMAND_WORD) && load_jtag_instruction(DEVDB_INSTR_USER0, false);
    if (!scan_dr(bits, stream.data(), nullptr))
        ok = false;
    else if (ok)
        ok = load_asc_instruction(SFL_IP_PUSH_COMMAND_WORD) && load_jtag_instruction(DEVDB_INSTR_USER0, false);
    if (!scan_dr(bits, stream.data(), nullptr) || !ok)
        return false;
    bool result;
    if (cfg_is_on("PGM_ENHANCED_SFL_SECTOR_ERASE_STATIC_WAIT", false)) {
        sfl_debug("Static Wait after sector erase");
        // Computed in 64 bits and capped: 5000 s would be 5,000,000,000 us, beyond the 32-bit
        // limit of 4,294,967,295.
        tapx_delay(open_handle(), unsigned(std::min<uint64_t>(uint64_t(m_sector_erase_time) * 1000000, UINT_MAX)));
        result = true;
    } else {
        result = poll_status_enhanced(device, m_sector_erase_time, false);
    }
    if (result)
        poll_status_enhanced(device, m_sector_erase_time, true);
    return result;
}

// Finds out whether the image needs sectors that are protected. For the flashes behind each active
// device it reads the protection level, works out the protected range and fails if the image has
// data there. With the unprotect setting on, it lifts the protection instead and compares nothing.
// The active flags are the same afterwards, on failure too.
bool PGME_SFL_ALGORITHM::check_lorixs_erasable_sectors_enhanced(unsigned device)
{
    (void)device;
    std::vector<bool> saved(chain_size(), false);
    for (unsigned i = 0; i < chain_size(); ++i)
        saved[i] = is_active(i);
    bool r = true;
    for (unsigned d = 0; d < chain_size() && r; ++d) {
        deactive_all_device();
        if (!saved[d])
            continue;
        set_active(d, true);
        SFL_GEOMETRY g;
        if (!geometry(d, g)) {
            r = false;
            break;
        }
        const unsigned cascade = m_cascaded_flash_count[d];
        if (cfg_user_ini_is_on(USER_INI_UNPROTECT, false)) {
            // Each flash of the cascade needs its own chip select, write enable and unprotect; the
            // wait follows whether or not they succeed.
            for (unsigned ncs = 0; ncs < cascade && r; ++ncs) {
                if (!set_device_ncso(d, ncs) || !write_enable(device, SFL_WRITE_ENABLE)) {
                    tapx_delay(open_handle(), UNPROTECT_WAIT_US);
                    r = false;
                    break;
                }
                r = unprotect_atmel_device(device);
                tapx_delay(open_handle(), UNPROTECT_WAIT_US);
            }
            continue;
        }
        const PGMDEV_SFL_FLASH_INFO* rec = flash_record(d);
        const uint64_t sector = rec ? rec->device_sector_byte : 0;
        const uint64_t density = rec ? uint64_t(rec->device_bit_size) / 8 : 0;
        // Ensures at least one sector per flash and non-zero divisors for the steps below.
        if (sector == 0 || density < sector) {
            sfl_internal_error("sector_byte_size > 0 && device_bit_size / 8 >= sector_byte_size", __LINE__);
            r = false;
            break;
        }
        const uint64_t flash_sectors = density / sector;
        const unsigned full = rec->protection_division;
        // A single flash counts as 1 even if the image is smaller than it; for a cascade, m is the
        // number of flashes that the image fills completely.
        const uint64_t m = cascade == 1 ? 1 : g.max_size / density;
        if (m == 0)
            continue; // a cascade's image smaller than one flash
        const uint64_t n = (g.max_size / sector) / m;
        // Set by the first flash of the element that shows bottom
        // protection, kept for the flashes after it.
        bool direction = false;
        for (uint64_t ncs = 0; ncs < m && r; ++ncs) {
            if (!set_device_ncso(d, unsigned(std::min<uint64_t>(ncs, UINT_MAX)))) {
                pgme_post_msg(MSG_PGME::E::SECTOR_PROTECT_ERROR());
                r = false;
                break;
            }
            const unsigned level = poll_blockprotect_enhanced(device, true, &direction);
            if (level == 0)
                continue;
            // Tested before the comparison with full, since this value is a marker and not a
            // number of steps.
            if (full == PROTECTION_UNKNOWN) {
                sfl_debug(VORDAN::fmt_sprintf("Device %d is protected in a unknown manner -- unprotect all!", d + 1));
                const bool ok = write_enable(device, SFL_WRITE_ENABLE) && unprotect_atmel_device(device);
                tapx_delay(open_handle(), UNPROTECT_WAIT_US);
                if (!ok) {
                    pgme_post_msg(MSG_PGME::E::SECTOR_PROTECT_ERROR());
                    r = false;
                }
                continue;
            }
            if (level >= full) {
                sfl_debug(VORDAN::fmt_sprintf("Device %d is all protected", d + 1));
                pgme_post_msg(MSG_PGME::E::SECTOR_PROTECT_ERROR());
                r = false;
                break;
            }
            // Each step below full halves the protected part. With 256 sectors, full = 9 and level
            // = 3, the shift is 6 and count is 4: sectors 0 to 3 for bottom protection, 252 to 255
            // otherwise. A shift of 64 or more is undefined in C++ and is taken as 0 sectors.
            const unsigned shift = full - level;
            const uint64_t count = shift >= 64 ? 0 : flash_sectors >> shift;
            const uint64_t low = direction ? 0 : flash_sectors - count;
            const uint64_t high = direction ? count : flash_sectors;
            for (uint64_t k = 0; k < n && r; ++k) {
                if (k < low || k >= high)
                    continue;
                // The image holds the flashes one after another, so with n = 256, sector 252 of
                // flash 1 is image sector 508. Blank sectors in the protected range do not fail
                // the check.
                if (!page_is_blank(image_page(d, (ncs * n + k) * sector, unsigned(sector)))) {
                    pgme_post_msg(MSG_PGME::E::SECTOR_PROTECT_ERROR());
                    r = false;
                }
            }
        }
    }
    // Failures above leave the loop instead of returning, so the active flags are put back here in
    // each case.
    for (unsigned i = 0; i < chain_size(); ++i)
        set_active(i, saved[i]);
    return r;
}
