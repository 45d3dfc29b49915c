// PGME_SFL_ALGORITHM: erase, program, examine, blank check and verify of the
// flashes behind the loaders, on the legacy path (all devices in one
// chain-wide scan cut apart by the counter window) and the enhanced path
// (load and push of each command, one device at a time for reads).
//
// Page frames carry image bytes as stored, bit 0 first, so the flash holds
// every image byte with its bit order reversed; reads give them back the
// same way.
#include "pgme_sfl_algorithm.h"

#include "devdb.h"
#include "pgm_pcf_container.h"
#include "pgme_sfl_internal.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_tl.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Stands in for a chain position where an operation covers the whole chain. It is the largest
// unsigned value, so code that computes device + 1 has to handle it first, because the sum would
// wrap to 0.
constexpr unsigned ALL_DEVICES = 0xFFFFFFFF;
// These codes tell set_active_device() and n_active() which operation is meant. The read-back code
// compares them for equality, so two of them must not be combined in one call.
constexpr unsigned OP_PROGRAM = 0x01, OP_VERIFY = 0x02, OP_BLANK_CHECK = 0x04, OP_EXAMINE = 0x08;
constexpr unsigned OP_ERASE_STEP = 0x81;
constexpr unsigned UNPROTECT_WAIT_US = 15000;
// Both flush waits are in microseconds and are issued after the shift and before tapx_flush().
// They come on top of the status poll or the page-program wait, which follows the flush.
constexpr unsigned ERASE_FLUSH_WAIT_US = 500;
constexpr unsigned PAGE_FLUSH_WAIT_US = 200;
// Status-poll limits in seconds.
constexpr unsigned BULK_ERASE_POLL_ENHANCED_SEC = 400;
constexpr unsigned BULK_ERASE_POLL_LEGACY_SEC = 160;
constexpr unsigned SECTOR_ERASE_POLL_SEC = 4;
constexpr unsigned PAGE_POLL_SEC = 1;
// Where the data of a read frame starts: opcode, 24-bit address (and the
// fast read's dummy byte on the legacy path), plus the bit the loader
// answers late.
constexpr unsigned LEGACY_READ_DATA_BIT = 41;
// An opcode of 8 bits, an address of 24 and the late bit give 8 + 24 + 1 = 33. The legacy value
// has 8 dummy bits more, hence 41. The speed-mode reads compute their own offset, because their
// address can be 32 bits wide.
constexpr unsigned ENHANCED_READ_DATA_BIT = 33;
constexpr unsigned ADDRESS_BITS = 24;

// Whole seconds, rounded down: 1,999,999 microseconds count as 1.
uint64_t seconds_since(uint64_t start_us) { return (gen_clock_now_us() - start_us) / 1000000; }


const char* op_word(unsigned op)
{
    return op == OP_EXAMINE ? "examine" : op == OP_BLANK_CHECK ? "blank check" : "verify";
}

// The whole bytes [first, last) of bits [from, from + bits) that lie in the
// first n_bits bits; the bits before and after them are looked at one by one.
struct WHOLE_BYTES {
    // The order of these two members matters, since last is initialized from first. The start is
    // rounded up and the end down, and last is never below first, so a range without a whole byte
    // gives an empty span. For 2048 bits from bit 41, first is 48 / 8 = 6 and last is 2089 / 8 =
    // 261, which leaves bits 41 to 47 and bit 2088 for edges_hold().
    unsigned first, last;
    WHOLE_BYTES(unsigned from, unsigned bits, unsigned n_bits)
        : first((from + 7) / 8), last(std::max(first, std::min(from + bits, n_bits) / 8))
    {
    }
    // Calls ok for the range's bits that the byte span does not cover. A range inside a single
    // byte is handled by the first loop alone: for 3 bits from bit 41, first and last are both 6,
    // the first loop visits 41 to 43, and the second would start at 48 and does not run.
    template <class BIT_OK> bool edges_hold(unsigned from, unsigned bits, BIT_OK ok) const
    {
        for (unsigned i = from; i < std::min(from + bits, 8 * first); ++i)
            if (!ok(i))
                return false;
        for (unsigned i = std::max(from, 8 * last); i < from + bits; ++i)
            if (!ok(i))
                return false;
        return true;
    }
};

// Nothing is masked here: the bits compared are simply from .. from + bits - 1. Callers start the
// range at the data, so the opcode, the address and the late bit of the two frames may differ.
bool agree_under_mask(const PGM_BIT_ARRAY& a, const PGM_BIT_ARRAY& b, unsigned from, unsigned bits)
{
    // The shorter array sets the limit, which keeps memcmp inside both buffers.
    const WHOLE_BYTES w(from, bits, std::min(a.n_bits(), b.n_bits()));
    if (w.first < w.last && std::memcmp(a.get_data() + w.first, b.get_data() + w.first, w.last - w.first) != 0)
        return false;
    return w.edges_hold(from, bits, [&](unsigned i) { return a.get_bit(i) == b.get_bit(i); });
}

// Erased flash reads as ones, so this is the blank test for a page inside an answer. Whole bytes
// are compared with 0xFF first, and the few bits at either end only when those hold.
bool all_ones(const PGM_BIT_ARRAY& a, unsigned from, unsigned bits)
{
    const WHOLE_BYTES w(from, bits, a.n_bits());
    const unsigned char* d = a.get_data();
    if (w.first < w.last && !std::all_of(d + w.first, d + w.last, [](unsigned char b) { return b == 0xFF; }))
        return false;
    return w.edges_hold(from, bits, [&](unsigned i) { return a.get_bit(i); });
}

} // namespace

// Without a programmer attached the progress is dropped, so the operations can call this
// unconditionally.
void PGME_SFL_ALGORITHM::set_progress(unsigned percent)
{
    if (m_programmer)
        m_programmer->set_percent_complete(percent);
}

// Without a programmer nobody can ask for a stop, and the answer is false. The page loops ask
// before they start a page, so a page already begun is finished first.
bool PGME_SFL_ALGORITHM::stop_requested() const
{
    return m_programmer && m_programmer->get_user_stop();
}

// Call this after the devices have been selected, because inactive ones are skipped. The size is
// the largest among the selected devices, while page and sector size are those of the last one
// visited, so the callers' loops count on one page and sector size for the selection. If nothing
// matches, the result is true with the fields as SFL_GEOMETRY{} leaves them.
bool PGME_SFL_ALGORITHM::geometry(unsigned device, SFL_GEOMETRY& g)
{
    g = SFL_GEOMETRY{};
    for (unsigned i = 0; i < chain_size(); ++i) {
        if (!is_active(i) || (device != ALL_DEVICES && device != i))
            continue;
        const PGM_DEVICE* flash = device_chain_ref()[i]->get_sec_device(0);
        const std::vector<PGMIO_PCF_FILE_INFO>* pcf = flash ? pgmio_find_pcf_entry(flash->get_pcf_name()) : nullptr;
        if (!pcf || pcf->empty()) {
            sfl_internal_error("pcf_file_info_list != NULL", __LINE__);
            return false;
        }
        // The flash size is recorded in bits, and the loops run in bytes, so a count that does not
        // divide by 8 is refused instead of being rounded.
        const uint64_t bits = (*pcf)[0].get_device_bit_count();
        if (bits % 8 != 0) {
            sfl_internal_error("(asc_bit_count % 8) == 0", __LINE__);
            return false;
        }
        // A shared loop must reach the end of the biggest flash: sizes of 2 MB and 8 MB give 8 MB.
        g.max_size = std::max<uint64_t>(g.max_size, bits / 8);
        g.page = (*pcf)[0].get_page_size();
        g.sector = (*pcf)[0].get_sector_size_kb() * 1024;
    }
    return true;
}

// An address with no image data behind it reads as 0xFF, the erased value, whether the bitfield is
// missing, has no base address or is simply shorter.
unsigned char PGME_SFL_ALGORITHM::image_byte(unsigned position, uint64_t address) const
{
    const PGMIO_BITFIELD* bits = device_chain_ref()[position]->get_bitfield();
    if (!bits || !bits->get_sec_base_address(0) || address >= bits->get_sec_n_bytes(0))
        return 0xFF;
    return bits->get_sec_base_address(0)[address];
}

// The result has exactly page bytes, whatever the image holds. It starts out erased and only the
// part the image covers is copied over it, so callers can compare or program a full page without
// checking the image's length.
std::vector<unsigned char> PGME_SFL_ALGORITHM::image_page(unsigned position, uint64_t offset, unsigned page) const
{
    std::vector<unsigned char> bytes(page, 0xFF);
    const PGMIO_BITFIELD* bits = device_chain_ref()[position]->get_bitfield();
    const unsigned char* base = bits ? bits->get_sec_base_address(0) : nullptr;
    const uint64_t n = base ? bits->get_sec_n_bytes(0) : 0;
    // The copy length is cut at the image's end. With 1000 image bytes, offset 768 and a 256-byte
    // page, 232 bytes are copied and the last 24 stay 0xFF. The test on offset also keeps n -
    // offset from wrapping below zero.
    if (offset < n)
        std::copy(base + offset, base + offset + std::min<uint64_t>(page, n - offset), bytes.begin());
    return bytes;
}

// Releases the lock on the open handle, if there is one, and returns false so that callers can
// write "return failure_exit()". Once it has run, the caller must not start further accesses that
// rely on the lock.
bool PGME_SFL_ALGORITHM::failure_exit()
{
    if (open_handle())
        tapx_unlock(open_handle());
    return false;
}

// --- Erase -------------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::erase(unsigned device)
{
    ZTL_PROFILER profile("PGME", "\"PGME_SFL_ALGORITHM::erase\"", 0xFFFFFFFF, true);
    // In speed mode the sector-wise erase is the default, and the configuration switch brings the
    // chip-wide erase back. The read-back code looks at the same switch to decide which pages are
    // worth checking.
    if (m_speed_mode && !cfg_is_on("perform_enhanced_asc_bulk_erase", false))
        return sector_erase_enhanced_speed_mode(device);
    // Speed mode gets past the return above only with its bulk switch on, so it is bulk here. In
    // the other modes bulk is the default and perform_asc_sector_erase turns it off.
    const bool bulk = m_speed_mode || !cfg_is_on("perform_asc_sector_erase", false);
    pgme_post_msg(MSG_PGME::I::PERFORMING_ERASE("ASP"));
    // The selection has to be made before anything else, since the frames below are built for the
    // active devices and geometry() skips the rest.
    set_active_device(0, device, 0, OP_ERASE_STEP);

    // The outcome of the unprotect step is kept and acted on only after the geometry is known.
    // Both erase forms test it before they send an erase command.
    bool protect_ok = true;
    if (cfg_user_ini_is_on(USER_INI_UNPROTECT, false)) {
        protect_ok = write_enable(device, SFL_WRITE_ENABLE) && unprotect_atmel_device(device);
        tapx_delay(open_handle(), UNPROTECT_WAIT_US);
    } else {
        // With the unprotect switch off, protection is only detected, not lifted, and the erase is
        // refused with a message. On the enhanced path only a poll result of 1 counts as
        // protected.
        bool protected_sectors =
            m_enhanced_sfl ? poll_blockprotect_enhanced(device, false, nullptr) == 1 : poll_blockprotect();
        if (protected_sectors) {
            pgme_post_msg(MSG_PGME::E::SECTOR_PROTECT_ERROR());
            return false;
        }
    }
    SFL_GEOMETRY g;
    if (!geometry(device, g))
        return failure_exit();

    if (bulk) {
        // A serial flash accepts an erase only while its write-enable latch is set and clears the
        // latch when a write or erase ends. The enable sent for the unprotect step therefore does
        // not serve for this erase.
        if (!protect_ok || !write_enable(ALL_DEVICES, SFL_WRITE_ENABLE))
            return failure_exit();
        SFL_FRAME_SET set = frame_set(
            [&](unsigned i) { return is_active(i); },
            [&](unsigned i) {
                sfl_debug(VORDAN::fmt_sprintf("Performing erase operation at device %d",
                                              device_chain_ref()[i]->get_tap_position() + 1));
                // A bulk erase has no address, so the frame is just the opcode. The legacy frame
                // has one bit more than the enhanced one, 9 against 8, as the page-program frames
                // do with 33 against 32 bits beside the data.
                PGM_BIT_ARRAY f(m_enhanced_sfl ? 8 : 9);
                sfl_put_msb_first(f, 0, 8, SFL_BULK_ERASE);
                return f;
            });
        bool shifted;
        if (m_enhanced_sfl) {
            sfl_debug("Erasing in Enhance SFL IP");
            shifted = enhanced_command(SFL_IP_LOAD_COMMAND, SFL_IP_PUSH_COMMAND, set.frames());
        } else {
            sfl_debug("Erasing in Default SFL IP");
            shifted = legacy_shift(set.frames(), nullptr);
        }
        // The order is shift, delay, flush, and only then the status poll. The flush is skipped if
        // the shift has already failed, and sfl_posted() returning true means that the flush
        // failed.
        tapx_delay(open_handle(), ERASE_FLUSH_WAIT_US);
        if (!shifted || sfl_posted(tapx_flush(open_handle())))
            return failure_exit();
        // A chip-wide erase is by far the longest command, so its limits are 400 and 160 seconds,
        // where a sector gets 4 and a page 1. Running into the limit counts as a failed erase.
        bool ready = m_enhanced_sfl ? poll_status_enhanced(device, BULK_ERASE_POLL_ENHANCED_SEC, false)
                                    : poll_status(BULK_ERASE_POLL_LEGACY_SEC);
        return ready ? true : failure_exit();
    }

    // The size is the divisor below, so zero has to be caught before the sector count is computed.
    if (g.sector == 0) {
        sfl_internal_error("Expected value for sector_size not null.", __LINE__);
        return false;
    }
    if (!protect_ok)
        return failure_exit();
    // Every sector of the largest selected flash is erased, whether or not the image has data
    // there. With 8 MB and 64 KB sectors this makes 128 rounds.
    const uint64_t count = g.max_size / g.sector;
    for (uint64_t s = 0; s < count; ++s) {
        // Belongs inside the loop, because the flash drops its write-enable latch after each
        // sector erase and would ignore the next one.
        if (!write_enable(ALL_DEVICES, SFL_WRITE_ENABLE))
            return failure_exit();
        // The command takes the byte address of the sector's start, not its number: sector 3 of 64
        // KB is 0x30000.
        const unsigned address = unsigned(s * g.sector);
        SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); },
                                      [&](unsigned) {
                                          PGM_BIT_ARRAY f(33);
                                          make_asc_instruction(SFL_SECTOR_ERASE, f, ADDRESS_BITS, address, 0, 0,
                                                               nullptr);
                                          return f;
                                      });
        // An enhanced loader runs commands only after their load and push:
        // the sector erase goes the way its bulk erase does.
        bool ok = m_enhanced_sfl ? enhanced_command(SFL_IP_LOAD_COMMAND, SFL_IP_PUSH_COMMAND, set.frames()) &&
                                       poll_status_enhanced(device, SECTOR_ERASE_POLL_SEC, false)
                                 : legacy_shift(set.frames(), nullptr) && poll_status(SECTOR_ERASE_POLL_SEC);
        // The first sector that fails ends the erase. Sectors before it are already blank by then,
        // so a failed call can leave the flash partly erased.
        if (!ok)
            return failure_exit();
    }
    return true;
}

// --- Program -----------------------------------------------------------------------

unsigned PGME_SFL_ALGORITHM::program(unsigned device)
{
    // Returns the number n_active() gives for the programmed devices, and 0 on any failure or user
    // stop. Pages are sent to all active devices in one go, and pages that are blank in every
    // image are left out, so the flash must have been erased beforehand.
    ZTL_PROFILER profile("PGME", "\"PGME_SFL_ALGORITHM::program\"", 0xFFFFFFFF, true);
    const uint64_t start = gen_clock_now_us();
    // Speed mode has a programming routine of its own. With PGM_ENHANCED_SFL_SWITCH_VERSION on, it
    // is passed over and the page loop below does the work.
    if (m_speed_mode && !cfg_is_on("PGM_ENHANCED_SFL_SWITCH_VERSION", false)) {
        const bool ok = program_enhanced_speed_mode(device);
        sfl_debug(VORDAN::fmt_sprintf("Complete enhanced speed mode program in %d seconds",
                                      unsigned(seconds_since(start))));
        return ok ? n_active(OP_PROGRAM, false, false, ALL_DEVICES) : 0;
    }
    set_progress(0);
    set_active_device(0, device, 0, OP_PROGRAM);
    SFL_GEOMETRY g;
    if (!geometry(device, g)) {
        failure_exit();
        return 0;
    }
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM());
    // A page size of zero would keep offset where it is, and the loop would never end. With a
    // maximum size of zero the loop does not run at all, so that case is let through.
    if (g.max_size && g.page == 0) {
        sfl_internal_error("page_size > 0", __LINE__);
        failure_exit();
        return 0;
    }
    // One shift serves all active devices, so the wait after it has to suit the slowest flash in
    // the chain.
    unsigned wait_us = m_flash_manager->sfl_get_chain_longest_program_utime();
    // Without a page-program time the pages are polled instead of waited for.
    const bool poll = cfg_is_on("PGM_SFL_POLL_STATUS", false) || wait_us == 0;
    if (wait_us == 0)
        sfl_internal_error("program_time > 0", __LINE__);
    // The INI value is added to the device's time, not put in its place: 1400 plus 600 makes 2000
    // microseconds. The choice between polling and waiting was made above, so an extra wait does
    // not turn polling off.
    if (cfg_user_ini_is_on(USER_INI_EXTRA_WAIT, false)) {
        sfl_debug("Overwrite the static wait time");
        wait_us += unsigned(cfg_get_user_ini_int_value(USER_INI_EXTRA_WAIT_US, 0));
    }
    const std::vector<unsigned char> blank(g.page, 0xFF);
    bool ok = true;
    uint64_t offset = 0;
    for (; offset < g.max_size; offset += g.page) {
        // A stop is treated like a failure: the lock is released and 0 is returned. Pages written
        // so far stay in the flash.
        if (stop_requested()) {
            ok = false;
            break;
        }
        // The selection is made afresh for each offset. When the call returns false, this page is
        // the last one: the loop ends after it without an error, and no command is sent for it.
        const bool covered = set_active_device(unsigned(offset), device, 0, OP_PROGRAM);
        // One device with data is enough to send the page to all active ones. The others then
        // receive 0xFF bytes, which change nothing, because programming can only turn ones into
        // zeros.
        bool needed = false;
        for (unsigned i = 0; i < chain_size() && !needed; ++i)
            needed = is_active(i) && image_page(i, offset, g.page) != blank;
        if (needed && covered) {
            // Like an erase, each page program uses up the write-enable latch, so it is set again
            // for every page that is sent. Skipped pages need none.
            if (!write_enable(ALL_DEVICES, SFL_WRITE_ENABLE)) {
                ok = false;
                set_progress(percent_of(offset + g.page, g.max_size));
                break;
            }
            SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); },
                                          [&](unsigned i) {
                                              if (offset == 0)
                                                  sfl_debug(VORDAN::fmt_sprintf(
                                                      "Performing program operation at device %d",
                                                      device_chain_ref()[i]->get_tap_position() + 1));
                                              // The frame has the opcode and address in 32 bits,
                                              // one bit more on the legacy path, and then the
                                              // page: 2080 or 2081 bits for 256 bytes.
                                              PGM_BIT_ARRAY f(g.page * 8 + (m_enhanced_sfl ? 32 : 33));
                                              std::vector<unsigned char> data = image_page(i, offset, g.page);
                                              make_asc_instruction(SFL_PAGE_PROGRAM, f, ADDRESS_BITS,
                                                                   unsigned(offset), 0, g.page, data.data());
                                              return f;
                                          });
            bool shifted = m_enhanced_sfl ? enhanced_command(SFL_IP_LOAD_PAGE, SFL_IP_PUSH_PAGE, set.frames())
                                          : legacy_shift(set.frames(), nullptr);
            tapx_delay(open_handle(), PAGE_FLUSH_WAIT_US);
            shifted = shifted && !sfl_posted(tapx_flush(open_handle()));
            // The next command must not reach a flash that is still busy, as it would be ignored.
            // Either the status is polled until the page is done, or the chain's longest program
            // time is waited out without asking the flash.
            if (shifted) {
                if (poll)
                    shifted = m_enhanced_sfl ? poll_status_enhanced(device, PAGE_POLL_SEC, false)
                                             : poll_status(PAGE_POLL_SEC);
                else
                    tapx_delay(open_handle(), wait_us);
            }
            if (!shifted) {
                ok = false;
                break;
            }
        }
        // Skipped pages count as done too, so the progress runs evenly over the address range.
        // percent_of() caps the value when the last page reaches beyond the size.
        set_progress(percent_of(offset + g.page, g.max_size));
        if (!covered)
            break;
    }
    sfl_debug(VORDAN::fmt_sprintf(m_enhanced_sfl ? "Complete enhanced program in %d seconds"
                                                 : "Complete legacy program in %d seconds",
                                  unsigned(seconds_since(start))));
    if (!ok) {
        failure_exit();
        return 0;
    }
    return n_active(OP_PROGRAM, false, false, ALL_DEVICES);
}

// --- Examine, blank check, verify -------------------------------------------------------

unsigned PGME_SFL_ALGORITHM::exam(unsigned device)
{
    ZTL_PROFILER profile("PGME", "\"PGME_SFL_ALGORITHM::exam\"", 0xFFFFFFFF, true);
    return read_back(device, OP_EXAMINE);
}

unsigned PGME_SFL_ALGORITHM::blank_check(unsigned device)
{
    ZTL_PROFILER profile("PGME", "\"PGME_SFL_ALGORITHM::blank_check\"", 0xFFFFFFFF, true);
    return read_back(device, OP_BLANK_CHECK);
}

unsigned PGME_SFL_ALGORITHM::verify(unsigned device)
{
    ZTL_PROFILER profile("PGME", "\"PGME_SFL_ALGORITHM::verify\"", 0xFFFFFFFF, true);
    return read_back(device, OP_VERIFY);
}

// The kind goes into the verify message only and brings its own trailing space, as in "standard ",
// so an empty string leaves no gap.
void PGME_SFL_ALGORITHM::post_read_back_start(unsigned op, const char* kind)
{
    if (op == OP_EXAMINE)
        pgme_post_msg(MSG_PGME::I::PERFORMING_EXAMINE());
    else if (op == OP_BLANK_CHECK)
        pgme_post_msg(MSG_PGME::I::PERFORMING_BLANK_CHECK());
    else
        pgme_post_msg(MSG_PGME::I::PERFORMING_VERIFY(kind));
}

// Examine, blank check and verify share their read paths and differ only in what is done with each
// page. Speed mode has its own path; otherwise the loader's type decides between one scan for the
// whole chain and a load and push per device. The result is the n_active() value, or 0 if the read
// failed.
unsigned PGME_SFL_ALGORITHM::read_back(unsigned device, unsigned op)
{
    const uint64_t start = gen_clock_now_us();
    if (m_speed_mode)
        return verify_enhanced_speed_mode(device, op) ? n_active(op, false, false, ALL_DEVICES) : 0;
    bool ok;
    if (m_enhanced_sfl) {
        ok = verify_enhanced(device, op);
        sfl_debug(VORDAN::fmt_sprintf("Complete enhanced %s in %d seconds", op_word(op), unsigned(seconds_since(start))));
    } else {
        ok = read_back_legacy(device, op);
        sfl_debug(VORDAN::fmt_sprintf("Complete legacy %s in %d seconds", op_word(op), unsigned(seconds_since(start))));
    }
    return ok ? n_active(op, false, false, ALL_DEVICES) : 0;
}

// Gives each chain element the image read from its flash. An empty vector marks a device that was
// not read, and its element is left alone. The size is passed as a 32-bit count of bits, which
// holds images below 512 MB.
void PGME_SFL_ALGORITHM::hand_over_images(std::vector<std::vector<unsigned char>>& images)
{
    for (unsigned i = 0; i < chain_size(); ++i) {
        if (images[i].empty())
            continue;
        PGM_CHAIN_ELEMENT* e = device_chain_ref()[i];
        e->init_sec_bitfield(images[i].data(), unsigned(images[i].size() * 8), 0);
        e->set_sfl(true);
    }
}

// Reads one page from all active devices in a single scan and judges each device's part of the
// answer. The first device that fails ends the run, and later devices are not looked at for that
// page. Images are handed over only after the whole range was read.
bool PGME_SFL_ALGORITHM::read_back_legacy(unsigned device, unsigned op)
{
    set_active_device(0, device, 0, op);
    SFL_GEOMETRY g;
    if (!geometry(device, g))
        return failure_exit();
    if (g.max_size && g.page == 0) {
        sfl_internal_error("page_size > 0", __LINE__);
        return failure_exit();
    }
    // The buffers are allocated by the selection made for offset 0, before the loop selects again
    // for each page. Other operations leave them empty.
    std::vector<std::vector<unsigned char>> images(chain_size());
    if (op == OP_EXAMINE)
        for (unsigned i = 0; i < chain_size(); ++i)
            if (is_active(i))
                images[i].assign(size_t(g.max_size), 0);
    set_progress(0);
    post_read_back_start(op, "");
    bool ok = true;
    for (uint64_t offset = 0; offset < g.max_size && ok; offset += g.page) {
        if (stop_requested()) {
            ok = false;
            break;
        }
        const bool covered = set_active_device(unsigned(offset), device, 0, op);
        if (!covered)
            break;
        SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); },
                                      [&](unsigned i) {
                                          if (offset == 0)
                                              sfl_debug(VORDAN::fmt_sprintf(
                                                  "Performing legacy %s operation at device %d", op_word(op),
                                                  device_chain_ref()[i]->get_tap_position() + 1));
                                          // The frame must be long enough to clock the page out
                                          // behind the header: 2048 + 41 = 2089 bits for 256
                                          // bytes.
                                          PGM_BIT_ARRAY f(g.page * 8 + LEGACY_READ_DATA_BIT);
                                          make_asc_instruction(SFL_FAST_READ, f, ADDRESS_BITS, unsigned(offset), 0, 0,
                                                               nullptr);
                                          // The expected bytes are placed where the flash's answer
                                          // will appear. The device's own frame then serves as the
                                          // reference in the comparison below, bit for bit at the
                                          // same positions.
                                          if (op == OP_VERIFY) {
                                              std::vector<unsigned char> data = image_page(i, offset, g.page);
                                              sfl_put_data(f, LEGACY_READ_DATA_BIT, g.page, data.data());
                                          }
                                          return f;
                                      });
        std::vector<PGM_BIT_ARRAY> answers;
        if (!legacy_shift(set.frames(), &answers)) {
            ok = false;
            break;
        }
        for (unsigned i = 0; i < chain_size() && ok; ++i) {
            if (!is_active(i))
                continue;
            const unsigned tap = device_chain_ref()[i]->get_tap_position();
            const PGM_BIT_ARRAY& got = answers[i];
            // Byte b of the page starts at bit 41 + 8 * b, which is not on a byte boundary, so
            // each one is pulled out as an 8-bit field. The size test keeps a last page that
            // reaches past the end from writing outside the image.
            if (op == OP_EXAMINE) {
                for (unsigned b = 0; b < g.page && offset + b < images[i].size(); ++b)
                    images[i][size_t(offset + b)] = (unsigned char)got.get_data_in_dword(LEGACY_READ_DATA_BIT + 8 * b, 8);
            } else if (op == OP_BLANK_CHECK) {
                if (!all_ones(got, LEGACY_READ_DATA_BIT, g.page * 8)) {
                    pgme_post_msg(MSG_PGME::E::DEVICE_BLANK_CHECK_ERROR(int(tap + 1)));
                    ok = false;
                }
            } else if (!agree_under_mask(got, set.own[i], LEGACY_READ_DATA_BIT, g.page * 8)) {
                pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(tap + 1)));
                ok = false;
            }
        }
        set_progress(percent_of(offset + g.page, g.max_size));
    }
    if (!ok)
        return failure_exit();
    if (op == OP_EXAMINE)
        hand_over_images(images);
    return true;
}

// Works through the flash page by page and, within a page, device by device. Each device first
// gets load_enhanced_verify(), which sends the read command, and then push_enhanced_verify(),
// which fetches the page and judges it. The two must stay paired and in this order.
bool PGME_SFL_ALGORITHM::verify_enhanced(unsigned device, unsigned op)
{
    if (op != OP_BLANK_CHECK && op != OP_VERIFY && op != OP_EXAMINE)
        return false;
    set_progress(0);
    post_read_back_start(op, "standard ");
    set_active_device(0, device, 0, op);
    SFL_GEOMETRY g;
    if (!geometry(device, g))
        return false;
    if (g.max_size && g.page == 0) {
        sfl_internal_error("page_size > 0", __LINE__);
        return false;
    }
    std::vector<std::vector<unsigned char>> images(chain_size());
    for (unsigned i = 0; i < chain_size(); ++i)
        if (is_active(i))
            images[i].assign(size_t(g.max_size), 0);
    bool result = true;
    bool stopped = false;
    // The offset is advanced in the body and not in the loop header, so the progress can be set
    // from the end of the page just handled.
    for (uint64_t offset = 0; offset < g.max_size && result;) {
        if (stop_requested()) {
            stopped = true;
            break;
        }
        const bool covered = set_active_device(unsigned(offset), device, 0, op);
        for (unsigned p = 0; p < chain_size() && result; ++p) {
            if (!is_active(p) || (device != ALL_DEVICES && device != p))
                continue;
            if (offset == 0)
                sfl_debug(VORDAN::fmt_sprintf("Performing enhanced verify / blank check / exam operation at device %d",
                                              device_chain_ref()[p]->get_tap_position() + 1));
            if (!load_enhanced_verify(device, p, g.page, unsigned(offset))) {
                result = false;
                break;
            }
            result = push_enhanced_verify(device, p, g.page, op, unsigned(offset), images[p].data());
        }
        offset += g.page;
        set_progress(percent_of(offset, g.max_size));
        if (!covered)
            break;
    }
    // A stop does not clear result inside the loop, so it is turned into a failure here, before an
    // incomplete examine image could be handed over.
    if (stopped)
        result = false;
    if (op == OP_EXAMINE && result) {
        hand_over_images(images);
        sfl_debug(VORDAN::fmt_sprintf("New Examine status is 0x%x", 1u));
        return true;
    }
    sfl_debug(VORDAN::fmt_sprintf("New Verify status is 0x%x", unsigned(result)));
    return result;
}

// Sends the read command for one page through the loader of one device. The frame has 32 header
// bits and then room for the page, because the flash delivers a bit only while it is clocked.
bool PGME_SFL_ALGORITHM::load_enhanced_verify(unsigned device, unsigned position, unsigned page, unsigned offset)
{
    (void)device;
    PGM_BIT_ARRAY frame(32 + page * 8);
    make_asc_instruction(SFL_READ_DATA, frame, ADDRESS_BITS, offset, 0, 0, nullptr);
    // The loader's own instruction is loaded first and USER0 after it; only then may the frame be
    // shifted. If either load fails, no frame goes out.
    bool loads = load_enhanced_sfl_asc_instruction(SFL_IP_LOAD_READ, position) &&
                 load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, position, false);
    if (loads)
        write_frames(single_frame(position, frame).frames());
    return loads;
}

// Fetches the page that the preceding load asked for. For verify and blank check, true means the
// page was right; for examine, its bytes are stored at offset in image, which points to the start
// of the whole image and not to this page.
bool PGME_SFL_ALGORITHM::push_enhanced_verify(unsigned device, unsigned position, unsigned page, unsigned op,
                                              unsigned offset, unsigned char* image)
{
    (void)device;
    PGM_BIT_ARRAY frame(page * 8 + ENHANCED_READ_DATA_BIT);
    // For a verify the frame also holds the image page from bit 33 on, so it can be compared
    // directly with the answer. The comparison starts at that bit, so the header in front of it
    // plays no part.
    if (op == OP_VERIFY) {
        make_asc_instruction(SFL_READ_DATA, frame, ADDRESS_BITS, offset, 0, 0, nullptr);
        std::vector<unsigned char> data = image_page(position, offset, page);
        sfl_put_data(frame, ENHANCED_READ_DATA_BIT, page, data.data());
    } else {
        make_asc_instruction(SFL_FAST_READ, frame, ADDRESS_BITS, offset, 0, 0, nullptr);
    }
    if (!load_enhanced_sfl_asc_instruction(SFL_IP_PUSH_READ, position) ||
        !load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, position, false))
        return false;
    SFL_FRAME_SET set = single_frame(position, frame);
    // The stream covers the whole chain, not only this device, so n is larger than the frame when
    // there are other elements. The answer buffer is sized from n for that reason and is read only
    // after the flush has succeeded.
    unsigned n = make_first_to_last_shift_stream(set.frames(), &m_tdi);
    unsigned char* tdo = new_buffer(&m_tdo, n);
    TAPX_OPEN* open = open_handle();
    if (!open || sfl_posted(tapx_access_dr(open, n, 16, 0, n, m_tdi, 0, n, tdo)) ||
        sfl_posted(tapx_flush(open)))
        return false;
    // Examine drops the 33 leading bits, so its data starts at bit 0 of the answer. The other two
    // operations keep them, because their checks count positions as in the frame that was sent.
    const unsigned skip = op == OP_EXAMINE ? ENHANCED_READ_DATA_BIT : 0;
    PGM_BIT_ARRAY answer(frame.n_bits());
    std::vector<PGM_BIT_ARRAY*> out(chain_size(), nullptr);
    out[position] = &answer;
    // The number of elements after this one, each of which adds one bit to the scan. In a chain of
    // 4 with position 1 there are 2 after it and 1 before it.
    const unsigned header = unsigned(chain_size()) - 1 - position;
    if (!extract_enhanced_tdo_data(tdo, n, out, header, position, skip, false))
        return false;
    const unsigned tap = device_chain_ref()[position]->get_tap_position();
    if (offset == 0)
        sfl_debug(VORDAN::fmt_sprintf("Push verify / blank_check / examine operation at devive %d", tap + 1));
    if (op == OP_BLANK_CHECK) {
        if (!all_ones(answer, ENHANCED_READ_DATA_BIT, page * 8)) {
            pgme_post_msg(MSG_PGME::E::DEVICE_BLANK_CHECK_ERROR(int(tap + 1)));
            return false;
        }
    } else if (op == OP_VERIFY) {
        if (!agree_under_mask(answer, frame, ENHANCED_READ_DATA_BIT, page * 8)) {
            pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(tap + 1)));
            return false;
        }
    } else {
        // The answer is read in 32-bit words and stored low byte first: the word 0x44332211
        // becomes 0x11, 0x22, 0x33, 0x44. This keeps the byte order of the image.
        for (unsigned w = 0; w < page / 4; ++w) {
            unsigned word = answer.get_data_in_dword(32 * w, 32);
            for (unsigned b = 0; b < 4; ++b)
                image[offset + 4 * w + b] = (unsigned char)(word >> (8 * b));
        }
    }
    return true;
}

// --- Speed-mode read-back ---------------------------------------------------------------

namespace {

constexpr unsigned USER_INI_CRC_VERIFY = 83;
constexpr unsigned SPEED_FLAG_CRC = 0x100;
// The loader hands out its CRCs 512 at a time, 16 bits each, so one result scan is 8192 bits long.
// The CRC routines must always fill a batch to this size before they fetch.
constexpr unsigned CRC_BATCH = 512;
constexpr unsigned CRC_RESULT_BITS = CRC_BATCH * 16;


} // namespace

// Reads the selected devices strictly one after another. All of them are switched off first, and
// each is switched on only for its own turn, since the routines below work with a single active
// device.
bool PGME_SFL_ALGORITHM::verify_enhanced_speed_mode(unsigned device, unsigned op)
{
    const unsigned flags = unsigned(cfg_get_user_ini_int_value(USER_INI_SPEED_FLAGS, 0));
    // Only the 0x100 flag matters here: a setting of 0x80 gives no CRC mode, 0x180 does. User-INI
    // switch 83 turns CRC checking on as well.
    const bool crc_mode = flags != 0 && (flags & SPEED_FLAG_CRC) != 0;
    set_progress(0);
    if (op == OP_BLANK_CHECK)
        pgme_post_msg(MSG_PGME::I::PERFORMING_BLANK_CHECK());
    else if (op == OP_VERIFY)
        pgme_post_msg(MSG_PGME::I::PERFORMING_VERIFY(
            crc_mode || cfg_user_ini_is_on(USER_INI_CRC_VERIFY, false) ? "CRC " : "standard "));
    else if (op == OP_EXAMINE)
        pgme_post_msg(MSG_PGME::I::PERFORMING_EXAMINE());
    else
        return false;
    set_active_device(0, device, 0, op);

    // The range is half open. The whole-chain value needs its own case, as adding 1 to it would
    // give 0 and an empty range. A device index beyond the chain also ends in an empty range.
    const unsigned first = device == ALL_DEVICES ? 0 : device;
    const unsigned last = device == ALL_DEVICES ? unsigned(chain_size()) : std::min(device + 1, unsigned(chain_size()));
    std::vector<bool> saved(chain_size(), false);
    for (unsigned i = first; i < last; ++i) {
        saved[i] = is_active(i);
        set_active(i, false);
    }
    std::vector<std::vector<unsigned char>> images(chain_size());
    bool ok = true;
    for (unsigned d = first; d < last && ok; ++d) {
        if (!saved[d])
            continue;
        if (m_speed_mode_enhanced_sfl_data_reg_size[d] == 0) {
            sfl_internal_error("m_speed_mode_enhanced_sfl_data_reg_size[k] != 0", __LINE__);
            ok = false;
            break;
        }
        // This has to come before geometry(), which skips inactive devices and would otherwise not
        // find this one.
        set_active(d, true);
        SFL_GEOMETRY g;
        ok = geometry(d, g);
        if (ok && g.max_size && g.page == 0) {
            sfl_internal_error("page_size > 0", __LINE__);
            ok = false;
        }
        if (ok) {
            uint64_t total = g.max_size;
            images[d].assign(size_t(total), 0);
            const PGMDEV_SFL_FLASH_INFO* r = flash_record(d);
            // The image size says 16 Mbit, or 2 MB, but only the first 1 MB exists in such a part.
            // Reading is therefore stopped at 0x100000 bytes, while the image buffer keeps its
            // full 2 MB.
            if (r && r->half_size && total * 8 == HALF_SIZE_BITS) {
                sfl_debug(VORDAN::fmt_sprintf("This is special case at device %d (ATMEL 8M device), the total page "
                                              "size is reduced to half",
                                              d + 1));
                total = HALF_SIZE_BYTES;
            }
            // A CRC can confirm a page but cannot give its bytes back, so examine reads the data
            // whatever the CRC settings are.
            const bool crc = op != OP_EXAMINE && (crc_mode || cfg_user_ini_is_on(USER_INI_CRC_VERIFY, false));
            ok = crc ? verify_enhanced_ip_calculate_crc(d, op, g.page, unsigned(total))
                     : verify_enhanced_read_data(d, op, g.page, unsigned(total), images[d].data());
            if (op == OP_EXAMINE)
                std::fill(images[d].begin() + std::min<size_t>(size_t(total), images[d].size()), images[d].end(),
                          (unsigned char)0xFF);
        }
        set_active(d, false);
    }
    if (!ok) {
        sfl_debug(VORDAN::fmt_sprintf("New Verify status is 0x%x", 0u));
        return false;
    }
    // Puts back the flags that were cleared before the loop, so the caller finds its selection as
    // it was.
    for (unsigned i = first; i < last; ++i)
        set_active(i, saved[i]);
    if (op == OP_EXAMINE) {
        hand_over_images(images);
        sfl_debug(VORDAN::fmt_sprintf("New Examine status is 0x%x", 1u));
    } else {
        sfl_debug(VORDAN::fmt_sprintf("New Verify status is 0x%x", 1u));
    }
    return true;
}

// Reads run one page ahead: every scan brings in the page asked for by the scan before it and
// carries the address of the next one. A page therefore costs one scan instead of two. Only
// examine writes to out, which must have room for total bytes.
bool PGME_SFL_ALGORITHM::verify_enhanced_read_data(unsigned device, unsigned op, unsigned chunk, unsigned total,
                                                   unsigned char* out)
{
    const char* what = op == OP_BLANK_CHECK ? "blank checking" : op == OP_VERIFY ? "verifying" : "examining";
    sfl_debug(VORDAN::fmt_sprintf("Performing BYTE %s at device %d", what, device + 1));
    enhanced_sfl_ip_reset(device);
    if (op != OP_BLANK_CHECK && op != OP_VERIFY && op != OP_EXAMINE)
        return false;
    SFL_READ_LAYOUT layout;
    if (!speed_read_layout(device, chunk, layout))
        return false;
    const unsigned frame_bits = layout.frame_bits;
    // The page starts behind the opcode, the address and one late bit: bit 33 with a 24-bit
    // address, bit 41 with a 32-bit one.
    const unsigned data_bit = 8 + layout.address_bits + 1;
    const uint64_t density = layout.density;
    auto read_frame = [&](uint64_t address) { return layout.frame(address); };
    bool ok = set_device_ncso(device, 0);
    if (ok) {
        // Starts the read-ahead. The first frame, sent under the start instruction, asks for page
        // 0, and nothing is collected yet. The loader is then switched to the running read
        // instruction for the loop.
        ok = load_enhanced_sfl_asc_instruction(SFL_IP_SPEED_READ_START, device) &&
             load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false) &&
             write_frames(single_frame(device, read_frame(0)).frames()) &&
             load_enhanced_sfl_asc_instruction(SFL_IP_SPEED_READ, device) &&
             load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false);
    }
    set_progress(0);
    // Examine needs every page. The other operations check pages that are blank in the image only
    // when bulk erase is configured; after a sector-wise erase those areas are not claimed to be
    // blank.
    const bool every_page = cfg_is_on("perform_enhanced_asc_bulk_erase", false) || op == OP_EXAMINE;
    const unsigned tap = device_chain_ref()[device]->get_tap_position();
    uint64_t cur_ncs = 0;
    bool stopped = false;
    for (uint64_t pos = 0; ok && pos < total; pos += chunk) {
        if (stop_requested()) {
            stopped = true;
            break;
        }
        const uint64_t next = pos + chunk;
        const std::vector<unsigned char> expected = image_page(device, pos, chunk);
        const bool compare = every_page || !page_is_blank(expected);
        // The address belongs to the next page, so the flash is switched one page before pos
        // itself crosses the border. With flashes of 0x1000000 bytes and 256-byte pages, the
        // switch comes at pos 0xFFFF00. The read instruction is loaded again afterwards, before
        // the scan.
        if (next < total && next / density != cur_ncs) {
            cur_ncs = next / density;
            ok = set_device_ncso(device, unsigned(cur_ncs)) &&
                 load_enhanced_sfl_asc_instruction(SFL_IP_SPEED_READ, device) &&
                 load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false);
            if (!ok)
                break;
        }
        // The last scan only collects the last page.
        SFL_FRAME_SET set = single_frame(device, next < total ? read_frame(next) : PGM_BIT_ARRAY(frame_bits));
        // A page that need not be checked still has to be scanned, because the same frame carries
        // the address of the page after it. Only the answer is not collected.
        if (!compare) {
            ok = write_frames(set.frames());
        } else {
            PGM_BIT_ARRAY answer(frame_bits);
            unsigned n = make_last_to_first_shift_stream(set.frames(), &m_tdi);
            unsigned char* tdo = new_buffer(&m_tdo, n);
            std::vector<PGM_BIT_ARRAY*> arrays(chain_size(), nullptr);
            arrays[device] = &answer;
            // The leading bits up to data_bit are cut off, so the page starts at bit 0 of the
            // answer and can be compared as plain bytes.
            ok = scan_dr(n, m_tdi, tdo) &&
                 extract_enhanced_tdo_data(tdo, n, arrays, unsigned(chain_size()) - 1 - device, device,
                                           data_bit, true);
            if (ok && pos == 0)
                sfl_debug(VORDAN::fmt_sprintf("Push verify / blank_check / examine operation at devive %d", tap + 1));
            // A page read back whole and right needs no look at each word;
            // the word loop below finds and reports the first wrong one.
            const unsigned bytes = chunk / 4 * 4;
            const unsigned char* read = answer.get_data();
            bool settled = false;
            // This quick comparison is taken only when both buffers hold all the bytes. If they do
            // not, or if a byte differs, settled stays false and the word loop does the work.
            if (ok && read && answer.n_bits() >= 8 * bytes && expected.size() >= bytes) {
                if (op == OP_VERIFY)
                    settled = std::memcmp(read, expected.data(), bytes) == 0;
                else if (op == OP_BLANK_CHECK)
                    settled = all_ones(answer, 0, 8 * bytes);
                else if (op == OP_EXAMINE) {
                    std::memcpy(out + pos, read, bytes);
                    settled = true;
                }
            }
            for (unsigned k = 0; ok && !settled && k < chunk / 4; ++k) {
                const unsigned word = answer.get_data_in_dword(32 * k, 32);
                for (unsigned b = 0; b < 4 && ok; ++b) {
                    const unsigned char got = (unsigned char)(word >> (8 * b));
                    if (op == OP_BLANK_CHECK && got != 0xFF) {
                        pgme_post_msg(MSG_PGME::E::DEVICE_BLANK_CHECK_ERROR(int(device + 1)));
                        // The page number in this line counts in units of 256 bytes, whatever the
                        // chunk size is, and k is the index of the 32-bit word inside the chunk.
                        sfl_debug(VORDAN::fmt_sprintf(
                            "Fail blank check at device %d, at location page of %d, DWORD of %d", device,
                            unsigned(pos / 256), k));
                        ok = false;
                    } else if (op == OP_VERIFY && got != expected[4 * k + b]) {
                        pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(device + 1)));
                        sfl_debug(VORDAN::fmt_sprintf(
                            "Fail verification at device %d, at location page of %d, DWORD of %d", device,
                            unsigned(pos / 256), k));
                        ok = false;
                    } else if (op == OP_EXAMINE) {
                        out[pos + 4 * k + b] = got;
                    }
                }
            }
        }
        set_progress(percent_of(next, total));
    }
    // A user stop leaves ok true, so it has to be tested separately for an incomplete run not to
    // pass as a good one.
    return ok && !stopped;
}

PGM_BIT_ARRAY PGME_SFL_ALGORITHM::SFL_READ_LAYOUT::frame(uint64_t address) const
{
    // The read opcode 0x03 and the in-flash address, most significant bit
    // first; the rest of the frame carries the page back.
    PGM_BIT_ARRAY f(frame_bits);
    sfl_put_msb_first(f, 0, 8, SFL_READ_DATA);
    // The address is taken relative to the selected flash: with a density of 0x1000000, address
    // 0x1000100 is sent as 0x100. Choosing that flash is the caller's task.
    sfl_put_msb_first(f, 8, address_bits, unsigned(address % density));
    return f;
}

// Fills in the frame length, address width and flash size for one device and checks that they fit
// together. Callers must not use the layout when this returns false, as frame() divides by the
// density.
bool PGME_SFL_ALGORITHM::speed_read_layout(unsigned device, unsigned chunk, SFL_READ_LAYOUT& layout)
{
    layout.frame_bits = m_speed_mode_enhanced_sfl_data_reg_size[device];
    const PGMDEV_SFL_FLASH_INFO* r = flash_record(device);
    layout.address_bits = r && r->byte4_addressing ? 32 : ADDRESS_BITS;
    // The flash record gives the size in bits and the layout needs bytes. A missing record gives
    // 0, which the check below rejects.
    layout.density = r ? uint64_t(r->device_bit_size) / 8 : 0;
    if (layout.frame_bits == 0) {
        sfl_internal_error("m_speed_mode_enhanced_sfl_data_reg_size[i] != 0", __LINE__);
        return false;
    }
    // A 256-byte page with a 24-bit address needs 8 + 24 + 1 + 2048 = 2081 bits, and a shorter
    // register is refused. The sum is done in 64 bits, so a large chunk cannot wrap around and
    // pass.
    if (chunk == 0 || layout.density == 0 || 8 + layout.address_bits + 1 + uint64_t(chunk) * 8 > layout.frame_bits) {
        sfl_internal_error("page_size > 0 && page fits the frame", __LINE__);
        return false;
    }
    return true;
}

// Collects the CRCs the loader has computed for the last 512 pages asked for. The caller must have
// completed the batch first, and has to load the read instruction again if it goes on reading.
bool PGME_SFL_ALGORITHM::fetch_crc_batch(unsigned device, std::vector<unsigned short>& crcs)
{
    if (!load_enhanced_sfl_asc_instruction(SFL_IP_CRC_RESULT, device) ||
        !load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false))
        return false;
    // The frame sent is only a placeholder of the right length that clocks the results out.
    SFL_FRAME_SET set = single_frame(device, PGM_BIT_ARRAY(CRC_RESULT_BITS));
    unsigned n = make_last_to_first_shift_stream(set.frames(), &m_tdi);
    unsigned char* tdo = new_buffer(&m_tdo, n);
    PGM_BIT_ARRAY answer(CRC_RESULT_BITS);
    std::vector<PGM_BIT_ARRAY*> arrays(chain_size(), nullptr);
    arrays[device] = &answer;
    if (!scan_dr(n, m_tdi, tdo) ||
        !extract_enhanced_tdo_data(tdo, n, arrays, unsigned(chain_size()) - 1 - device, device, 0, true))
        return false;
    // There are always 512 entries, where entry k comes from bits 16 * k to 16 * k + 15. Entries
    // of padding frames are included, and the callers have to leave them out.
    crcs.assign(CRC_BATCH, 0);
    for (unsigned k = 0; k < CRC_BATCH; ++k)
        crcs[k] = (unsigned short)answer.get_data_in_dword(16 * k, 16);
    return true;
}

namespace {

// The CRC the loader must find for the page at `pos`: the flash holds the
// image bit-reversed; an erased page reads 0xFF.
unsigned short expected_crc(unsigned op, const std::vector<unsigned char>& page)
{
    if (op == OP_VERIFY)
        return PGME_SFL_ALGORITHM::crc16(page.data(), page.size(), true);
    // For a blank check the image's contents do not matter, only its page length. A byte of 0xFF
    // is the same in either bit order, so no reversal is needed.
    const std::vector<unsigned char> blank(page.size(), 0xFF);
    return PGME_SFL_ALGORITHM::crc16(blank.data(), blank.size(), false);
}

} // namespace

bool PGME_SFL_ALGORITHM::verify_enhanced_ip_calculate_crc(unsigned device, unsigned op, unsigned chunk,
                                                          unsigned total)
{
    // Without the bulk-erase setting only pages with image data are checked, and that is done by
    // the sector form. From here on every page up to total is covered.
    if (!cfg_is_on("perform_enhanced_asc_bulk_erase", false))
        return sector_verify_enhanced_ip_calculate_crc(device, op, chunk, total);
    sfl_debug(VORDAN::fmt_sprintf(op == OP_BLANK_CHECK ? "Performing CRC blank checking at device %d"
                                                       : "Performing CRC verifying at device %d",
                                  device + 1));
    SFL_READ_LAYOUT layout;
    if (!speed_read_layout(device, chunk, layout))
        return false;
    const unsigned frame_bits = layout.frame_bits;
    // One address space over the cascade: the whole-chip form selects no
    // flash of its own.
    layout.density = ~uint64_t(0);
    auto read_frame = [&](uint64_t address) { return layout.frame(address); };
    bool loads = load_enhanced_sfl_asc_instruction(SFL_IP_SPEED_READ_START, device) &&
                 load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false);
    // The first frame asks for page 0 ahead of the loop, so every frame sent in the loop collects
    // one page. This is what makes frame k of a batch match the page at start + k * chunk.
    bool ok = write_frames(single_frame(device, read_frame(0)).frames()) && loads;
    ok = ok && load_enhanced_sfl_asc_instruction(SFL_IP_SPEED_READ, device) &&
         load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false);
    set_progress(0);
    uint64_t pos = 0, start = 0;
    unsigned count = 0;
    bool stopped = false;
    PGM_BIT_ARRAY last(frame_bits);
    while (ok && pos < total) {
        if (stop_requested()) {
            stopped = true;
            break;
        }
        // The address of a batch's first page is kept, because pos has moved on by 512 pages when
        // the CRCs are compared.
        if (count == 0)
            start = pos;
        // Each frame asks for the page after the one it collects; the last
        // repeats the last page.
        last = read_frame(pos + chunk < total ? pos + chunk : pos);
        ok = write_frames(single_frame(device, last).frames());
        ++count;
        pos += chunk;
        // A batch short of 512 pages at the end is padded with the last
        // frame so that the loader gives its CRCs too.
        while (ok && pos >= total && count < CRC_BATCH) {
            ok = write_frames(single_frame(device, last).frames());
            ++count;
        }
        // Reading out the CRCs loads another instruction, so the running read has to be loaded
        // again before the next batch. With 256-byte pages a batch covers 128 KB.
        if (ok && count == CRC_BATCH) {
            ok = push_enhanced_verify_crc(device, unsigned(start), chunk, op, total) &&
                 load_enhanced_sfl_asc_instruction(SFL_IP_SPEED_READ, device) &&
                 load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false);
            count = 0;
        }
        set_progress(percent_of(pos, total));
    }
    return ok && !stopped;
}

// Compares one batch with CRCs computed from the image, and reports and returns at the first
// difference. The batch must start at start and its pages must follow one another without gaps.
bool PGME_SFL_ALGORITHM::push_enhanced_verify_crc(unsigned device, unsigned start, unsigned chunk, unsigned op,
                                                  unsigned total)
{
    std::vector<unsigned short> crcs;
    if (!fetch_crc_batch(device, crcs))
        return false;
    if (start == 0)
        sfl_debug(VORDAN::fmt_sprintf("Push CRC verifying operation at devive %d", device + 1));
    // The second condition leaves out the padding of the last batch. If 256 pages of 256 bytes are
    // all there is, the loop ends at k = 256 although 512 CRCs were fetched.
    for (unsigned k = 0; k < CRC_BATCH && uint64_t(start) + uint64_t(k) * chunk < total; ++k) {
        const uint64_t at = uint64_t(start) + uint64_t(k) * chunk;
        const unsigned short computed = expected_crc(op, image_page(device, at, chunk));
        if (crcs[k] != computed) {
            if (op == OP_VERIFY)
                pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(device + 1)));
            else
                pgme_post_msg(MSG_PGME::E::DEVICE_BLANK_CHECK_ERROR(int(device + 1)));
            sfl_debug(VORDAN::fmt_sprintf("Fail CRC verify/blank check (IP VS Programmer) at location %d is %.4X VS %.4X",
                                          unsigned(at / 256), unsigned(crcs[k]), unsigned(computed)));
            return false;
        }
    }
    return true;
}

// The sector form builds its frames for every active element, so a second active one would also
// receive read commands and would shift the positions of the answer.
bool PGME_SFL_ALGORITHM::no_other_active(unsigned device) const
{
    for (unsigned i = 0; i < chain_size(); ++i)
        if (i != device && is_active(i)) {
            sfl_internal_error("active_device == i", __LINE__);
            return false;
        }
    return true;
}

// Checks only the pages that have data in the image, so neighbouring entries of a batch can come
// from distant addresses. Each entry therefore gets its expected CRC when its page is asked for. A
// batch is closed when it is full, when the flash changes and at the end.
bool PGME_SFL_ALGORITHM::sector_verify_enhanced_ip_calculate_crc(unsigned device, unsigned op, unsigned chunk,
                                                                 unsigned total)
{
    sfl_debug(VORDAN::fmt_sprintf(op == OP_BLANK_CHECK ? "Performing CRC blank checking at device %d in sector mode"
                                                       : "Performing CRC verifying at device %d in sector mode",
                                  device + 1));
    SFL_READ_LAYOUT layout;
    bool ok = (op == OP_VERIFY || op == OP_BLANK_CHECK) && speed_read_layout(device, chunk, layout);
    const uint64_t density = layout.density;
    ok = ok && load_enhanced_sfl_asc_instruction(SFL_IP_SPEED_READ, device) &&
         load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false);
    // Each expected CRC has a mask: 0xFFFF for a page that was asked for, and 0 for a slot filled
    // by padding, whose result is then ignored.
    std::vector<unsigned short> expected(CRC_BATCH, 0), mask(CRC_BATCH, 0);
    set_progress(0);
    // No real flash index has this value, so the first page always selects its flash.
    uint64_t cur_ncs = ~uint64_t(0);
    unsigned count = 0, bits = 0;
    // Holds a copy of the last frame scanned. The read-back repeats it as padding, and m_tdi
    // cannot be relied on for that, as it is used for other streams in between.
    std::vector<unsigned char> stream;
    for (uint64_t pos = 0; ok && pos < total; pos += chunk) {
        if (stop_requested()) {
            ok = false;
            break;
        }
        if (!no_other_active(device)) {
            ok = false;
            break;
        }
        if (pos / density != cur_ncs) {
            cur_ncs = pos / density;
            // The open batch has to be finished before the next flash is selected, since its last
            // page is still to be collected from the old one.
            if (count > 0)
                ok = sector_verify_enhanced_ip_readback_crc(device, count, bits, stream.data(), expected.data(),
                                                            mask.data());
            ok = ok && set_device_ncso(device, unsigned(cur_ncs));
        }
        const std::vector<unsigned char> page = image_page(device, pos, chunk);
        if (ok && !page_is_blank(page)) {
            // A blank check also goes through the pages that hold image data, but expects each of
            // them to have the CRC of an erased page.
            expected[count] = expected_crc(op, page);
            mask[count] = 0xFFFF;
            const PGM_BIT_ARRAY f = layout.frame(pos);
            // A new batch begins under the start instruction, as nothing is waiting to be
            // collected yet. After that one frame the loader is switched to the running read.
            const bool first = count == 0;
            if (first)
                ok = load_enhanced_sfl_asc_instruction(SFL_IP_SPEED_READ_START, device) &&
                     load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false);
            SFL_FRAME_SET set = frame_set([this](unsigned i) { return is_active(i); }, [&f](unsigned) { return f; });
            bits = make_last_to_first_shift_stream(set.frames(), &m_tdi);
            // The bit count is rounded up to whole bytes: 2081 bits take 261 bytes.
            stream.assign(m_tdi, m_tdi + (bits + 7) / 8);
            ok = ok && scan_dr(bits, stream.data(), nullptr);
            if (ok && first)
                ok = load_enhanced_sfl_asc_instruction(SFL_IP_SPEED_READ, device) &&
                     load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false);
            ++count;
            // The read-back sets count to 0 through its reference, so the next page with data
            // opens a new batch.
            if (ok && count == CRC_BATCH)
                ok = sector_verify_enhanced_ip_readback_crc(device, count, bits, stream.data(), expected.data(),
                                                            mask.data());
        }
        set_progress(percent_of(pos + chunk, total));
    }
    // Pages left over from the last, incomplete batch are checked here. If the image was blank
    // throughout, count is 0 and nothing is fetched.
    if (ok && count > 0)
        ok = sector_verify_enhanced_ip_readback_crc(device, count, bits, stream.data(), expected.data(), mask.data());
    if (!ok) {
        if (op == OP_VERIFY)
            pgme_post_msg(MSG_PGME::E::DEVICE_VERIFY_ERROR(int(device + 1)));
        else
            pgme_post_msg(MSG_PGME::E::DEVICE_BLANK_CHECK_ERROR(int(device + 1)));
    }
    return ok;
}

// Completes a batch, fetches its CRCs and compares those that the mask selects. The count,
// expected and mask are reset for the next batch whatever the outcome, so the caller must not use
// their old contents afterwards.
bool PGME_SFL_ALGORITHM::sector_verify_enhanced_ip_readback_crc(unsigned device, unsigned& count, unsigned bits,
                                                                const unsigned char* stream,
                                                                unsigned short* expected, unsigned short* mask)
{
    // The fetch gives the one active element, at `device`, the CRC segment
    // and every other element one bit: n_trailer one-bit segments before
    // it, n_header after it. Nothing is shifted when that does not hold.
    unsigned n_trailer = 0, n_header = 0;
    // Elements before the active one count as trailer and those after it as header. With 4
    // elements and device 1 active, this gives 1 and 2, which matches 4 - 1 - 1 = 2 in the check
    // below. A second active element would be counted in neither and make the check fail.
    bool found = false;
    for (unsigned i = 0; i < chain_size(); ++i) {
        if (is_active(i) && !found)
            found = true;
        else if (!found)
            ++n_trailer;
        else if (!is_active(i))
            ++n_header;
    }
    bool ok = true;
    if (chain_size() - device - 1 != n_header) {
        sfl_internal_error("this->device_chain().size() - active_device - 1 == n_header", __LINE__);
        ok = false;
    } else if (device != n_trailer) {
        sfl_internal_error("active_device == n_trailer", __LINE__);
        ok = false;
    }
    // Every batch is 513 frame scans: the first only asks, each later one
    // collects the page the scan before asked for.
    for (unsigned k = count; ok && k < CRC_BATCH + 1; ++k)
        ok = scan_dr(bits, stream, nullptr);
    // By now the batch is complete: after 300 real frames the loop above has added 213 repeats,
    // and after 512 it has added one. Fetching earlier would miss the CRC of the last page asked
    // for.
    std::vector<unsigned short> crcs;
    ok = ok && fetch_crc_batch(device, crcs);
    // All entries are looked at, so every wrong frame of the batch gets a debug line before false
    // is returned. A mask of 0 makes a padding entry match whatever was read.
    for (unsigned k = 0; ok && k < CRC_BATCH; ++k)
        if (((crcs[k] ^ expected[k]) & mask[k]) != 0) {
            sfl_debug(VORDAN::fmt_sprintf("Fail CRC verify/blank check (IP VS Programmer) at frame %d is %.4X VS %.4X",
                                          k, unsigned(crcs[k]), unsigned(expected[k])));
            ok = false;
        }
    count = 0;
    std::fill(expected, expected + CRC_BATCH, (unsigned short)0);
    std::fill(mask, mask + CRC_BATCH, (unsigned short)0);
    return ok;
}
