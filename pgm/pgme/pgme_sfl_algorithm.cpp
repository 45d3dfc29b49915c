// Serial configuration flash behind the serial-flash-loader bridge on the debug hub.
#include "pgme_sfl_algorithm.h"

#include "devdb.h"
#include "hub_api.h"
#include "pgm_debug.h"
#include "pgm_common.h"
#include "pgm_pcf_container.h"
#include "pgme_pfl_algorithm.h"
#include "pgme_sfl_internal.h"
#include "sup_gen.h"
#include "vordan_fmt.h"

#include <array>
#include <cstring>
#include <memory>

// The node version found last by init.
static unsigned SFL_IP_VERSION = 0;

namespace {

constexpr unsigned TAPX_LOCK_MS = 10000;
const char* const CLIENT_NAME = "Borvane Programmer";
// The loader is recognised by this manufacturer and node id, both through the hub API in init and
// in the raw hub ROM words of determine_sld_node_info, so the two searches must keep using the
// same values.
constexpr unsigned LOADER_MANUFACTURER = 110;
constexpr unsigned LOADER_NODE_ID = 4;
constexpr unsigned GRANT_TIMEOUT_SEC = 5;
// Wait between two request scans that found the access not yet granted, so
// that the time limit costs a bounded number of scans on a fast cable.
constexpr unsigned GRANT_RETRY_US = 1000;
constexpr unsigned COUNTER_BITS = 27;
constexpr unsigned HUB_WORD_NIBBLES = 8;
// Frame widths of speed-mode loaders by node version.
constexpr unsigned SPEED_FRAME_V2 = 2100;
constexpr unsigned SPEED_FRAME_V3 = 2108;
constexpr unsigned ALL_DEVICES = 0xFFFFFFFF;
// The JTAG instruction that starts the device's configuration from its flash.
constexpr PGM_INSTR_NAME INITIATE_CONFIGURATION = 28;

// Operation-mask flags of the loader's steps (bit 0 is `active`).
constexpr unsigned FLAG_BIT1 = 1, FLAG_BIT2 = 2, FLAG_BIT4 = 4, FLAG_BIT5 = 5, FLAG_BIT6 = 6, FLAG_BIT7 = 7,
                   FLAG_BIT8 = 8, FLAG_BIT9 = 9, FLAG_BIT10 = 10, FLAG_BIT11 = 11, FLAG_BIT12 = 12, FLAG_BIT13 = 13;

bool is_dummy(const PGM_CHAIN_ELEMENT* e)
{
    return e && e->get_device() && e->get_device()->get_name() == "PGM_DUMMY_PART";
}

// Number of bits needed to write v: 0 gives 0, 3 gives 2, 4 gives 3. For a hub with v nodes this
// is the width of a node address, as addresses run up to v itself and 0 is left for no node.
unsigned significant_bits(unsigned v)
{
    unsigned bits = 0;
    while (v) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

// The flash's size in bytes from the PCF record of the element's secondary
// device, 0 when it has none.
uint64_t flash_bytes(const PGM_CHAIN_ELEMENT* e)
{
    const PGM_DEVICE* flash = e->get_sec_device(0);
    if (!flash)
        return 0;
    const std::vector<PGMIO_PCF_FILE_INFO>* info = pgmio_find_pcf_entry(flash->get_pcf_name());
    if (!info || info->empty())
        return 0;
    // Rounds up to whole bytes: 9 bits give 2. The 0 of the paths above makes every address lie
    // past the end of the flash, so set_active_device deselects such an element.
    return ((*info)[0].get_device_bit_count() + 7) / 8;
}

bool is_loader_element(const PGM_CHAIN_ELEMENT* e)
{
    return e->is_sfl() || e->get_sfl_found_flag() || (e->get_loader_kind_flags() & PGM_LOADER_KIND_SFL_SDM);
}

} // namespace

void sfl_debug(const std::string& text)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text.c_str());
}

void sfl_internal_error(const char* condition, int line)
{
    MSG_INTERNAL_ERROR::report(condition, "PGME", __FILE__, line);
}

// True means that the call failed and its error has been posted, so callers can put the JTAG call
// inside the condition and leave at once. An error of 0 posts nothing.
bool sfl_posted(TAPX_ERROR error)
{
    if (error == 0)
        return false;
    decode_error(error);
    return true;
}

PGME_SFL_ALGORITHM::PGME_SFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                       TAPX_CHAIN* tapx_chain, unsigned pid)
    : PGME_ALGORITHM(programmer, chain, tapx_chain, "SFL", "SFL programming algorithm", "1.0", false),
      m_flash_manager(new PGMDEV_FLASH_MANAGER(true, unsigned(chain->size()), false, false)), m_tapx_pid(pid)
{
    // set_active_device tests the family of an element's secondary device, the flash, against this
    // mask, not the family of the chain device that carries the loader.
    set_family_mask(DEV_FAMILY_ASC);
}

PGME_SFL_ALGORITHM::~PGME_SFL_ALGORITHM()
{
    free_tables();
    delete[] m_tdi;
    delete[] m_tdo;
    delete m_flash_manager;
}

// end and the destructor both call this, so each pointer is cleared as it is freed and a second
// call does nothing. The three node tables are allocated together under m_hub_info_valid; the flag
// goes down with them, and the next determine_sld_node_info allocates them again.
void PGME_SFL_ALGORITHM::free_tables()
{
    auto drop = [](auto*& p) {
        delete[] p;
        p = nullptr;
    };
    if (m_hub_info_valid) {
        drop(m_node_address_width);
        drop(m_node_address);
        drop(m_node_ir_width);
        m_hub_info_valid = false;
    }
    drop(m_quad_capable);
    drop(m_backup_active_device);
    drop(m_sfl_ip_version);
    drop(m_speed_mode_enhanced_sfl_data_reg_size);
    drop(m_asc_mode);
    drop(m_cascaded_flash_count);
    drop(m_detected_flash_count);
    drop(m_first_flash_index);
}

// Operation masks are stored by TAP position, while position here is an index into the chain, so
// the element translates between the two. set_active does the same.
bool PGME_SFL_ALGORITHM::is_active(unsigned position) const
{
    const PGM_CHAIN_ELEMENT* e = device_chain_ref()[position];
    return m_op_mask[e->get_tap_position()].active();
}

void PGME_SFL_ALGORITHM::set_active(unsigned position, bool on)
{
    const PGM_CHAIN_ELEMENT* e = device_chain_ref()[position];
    m_op_mask[e->get_tap_position()].set_active(on);
}

const PGMDEV_SFL_FLASH_INFO* PGME_SFL_ALGORITHM::flash_record(unsigned position) const
{
    return m_flash_manager->get_flash_info(position);
}

// --- Shift streams -------------------------------------------------------------

namespace {

// With only_long set, frames of one bit are left out: they are the places of devices that take no
// part, and the first-to-last streams make room for them in another way. A null frame counts as no
// bits.
unsigned total_bits(const PGME_SFL_ALGORITHM::FRAMES& arrays, bool only_long)
{
    unsigned n = 0;
    for (const PGM_BIT_ARRAY* a : arrays) {
        unsigned bits = a ? a->n_bits() : 0;
        if (!only_long || bits > 1)
            n += bits;
    }
    return n;
}

// ORs the array's bits into the zeroed buffer from bit `at` on, eight
// bytes of the array at a time, then a byte at a time.
void copy_array(unsigned char* buffer, unsigned at, const PGM_BIT_ARRAY& a)
{
    const unsigned char* src = a.get_data();
    if (!src)
        return;
    const unsigned shift = at % 8;
    unsigned char* dst = buffer + at / 8;
    const unsigned whole = a.n_bits() / 8;
    unsigned b = 0;
    // Eight bytes are loaded as one word, which needs a little-endian host for the bit order to
    // hold. The word is ORed in because the first byte may already carry the last bits of the
    // previous array.
    for (; b + 8 <= whole; b += 8) {
        uint64_t word = 0, into = 0;
        std::memcpy(&word, src + b, sizeof word);
        std::memcpy(&into, dst + b, sizeof into);
        into |= word << shift;
        std::memcpy(dst + b, &into, sizeof into);
        // The bits pushed out of the word go into the next byte. With a shift of 3 these are the
        // word's top 3 bits, word >> 61. A shift of 0 must skip this, as shifting a 64-bit value
        // by 64 is undefined.
        if (shift)
            dst[b + 8] |= (unsigned char)(word >> (64 - shift));
    }
    for (; b < whole; ++b) {
        dst[b] |= (unsigned char)(src[b] << shift);
        if (shift)
            dst[b + 1] |= (unsigned char)(src[b] >> (8 - shift));
    }
    for (unsigned i = whole * 8; i < a.n_bits(); ++i)
        if (a.get_bit(i))
            buffer[(at + i) / 8] |= (unsigned char)(1u << ((at + i) % 8));
}

// Sets the first `count` bits of the array from the scan's bits `at`
// onwards, a byte at a time; the array's later bits keep their values.
// The scan holds at least at + count bits.
void take_bits(PGM_BIT_ARRAY& a, const unsigned char* tdo, unsigned at, unsigned count)
{
    unsigned char* dst = a.set_data();
    if (!dst)
        return;
    const unsigned char* src = tdo + at / 8;
    const unsigned shift = at % 8;
    const unsigned whole = count / 8;
    for (unsigned b = 0; b < whole; ++b)
        dst[b] = shift ? (unsigned char)((src[b] >> shift) | (src[b + 1] << (8 - shift))) : src[b];
    for (unsigned i = whole * 8; i < count; ++i)
        a.set_bit(i, (tdo[(at + i) / 8] >> ((at + i) % 8)) & 1);
}

} // namespace

unsigned char* PGME_SFL_ALGORITHM::new_buffer(unsigned char** slot, unsigned bits)
{
    // The two scan buffers only grow: a page's scans would otherwise free
    // and allocate them several times over.
    const unsigned bytes = bits / 8 + 1;
    unsigned other = 0;
    unsigned& capacity = slot == &m_tdo ? m_tdo_bytes : slot == &m_tdi ? m_tdi_bytes : other;
    if (!*slot || capacity < bytes) {
        delete[] *slot;
        *slot = new unsigned char[bytes];
        capacity = bytes;
    }
    // copy_array only ORs bits in, so the used part has to start at zero. One byte more than bits
    // / 8 covers a partial last byte and keeps the buffer non-empty for 0 bits.
    std::memset(*slot, 0, bytes);
    return *slot;
}

// Lays out one frame per chain element with the last element's frame at bit 0, since the bits
// shifted in first travel furthest along the chain. Frames of 1, 10 and 1 bits give 12 bits:
// element 2 at bit 0, element 1 at bits 1 to 10, element 0 at bit 11. Null frames take no room.
// The return value is the scan length in bits.
unsigned PGME_SFL_ALGORITHM::make_last_to_first_shift_stream(const FRAMES& tdi_arrays, unsigned char** tdi)
{
    unsigned n = total_bits(tdi_arrays, false);
    unsigned char* buffer = new_buffer(tdi, n);
    unsigned at = 0;
    for (size_t i = tdi_arrays.size(); i-- > 0;) {
        if (!tdi_arrays[i])
            continue;
        copy_array(buffer, at, *tdi_arrays[i]);
        at += tdi_arrays[i]->n_bits();
    }
    return n;
}

unsigned PGME_SFL_ALGORITHM::make_last_to_first_shift_stream(const FRAMES& tdi_arrays, const FRAMES& tdo_arrays,
                                                             unsigned char** tdi, unsigned char** tdo)
{
    if (tdi_arrays.size() != tdo_arrays.size() || total_bits(tdi_arrays, false) != total_bits(tdo_arrays, false)) {
        sfl_internal_error("tdi_arrays.size() == tdo_arrays.size() && n_tdi == n_tdo", __LINE__);
        return 0;
    }
    unsigned n = make_last_to_first_shift_stream(tdi_arrays, tdi);
    new_buffer(tdo, n);
    return n;
}

// Joins the frames longer than one bit in chain order from bit 0 on and leaves chain_size zero
// bits behind them, which push the data through the chain. A chain of 3 with one 49-bit frame
// gives 52 bits.
unsigned PGME_SFL_ALGORITHM::make_first_to_last_shift_stream(const FRAMES& tdi_arrays, unsigned char** tdi)
{
    unsigned n = total_bits(tdi_arrays, true) + unsigned(chain_size());
    unsigned char* buffer = new_buffer(tdi, n);
    unsigned at = 0;
    for (const PGM_BIT_ARRAY* a : tdi_arrays) {
        if (!a || a->n_bits() <= 1)
            continue;
        copy_array(buffer, at, *a);
        at += a->n_bits();
    }
    return n;
}

unsigned PGME_SFL_ALGORITHM::make_first_to_last_shift_stream(const FRAMES& tdi_arrays, const FRAMES& tdo_arrays,
                                                             unsigned char** tdi, unsigned char** tdo)
{
    if (tdi_arrays.size() != tdo_arrays.size() || total_bits(tdi_arrays, true) != total_bits(tdo_arrays, true)) {
        sfl_internal_error("tdi_arrays.size() == tdo_arrays.size() && n_tdi == n_tdo", __LINE__);
        return 0;
    }
    unsigned n = make_first_to_last_shift_stream(tdi_arrays, tdi);
    new_buffer(tdo, n);
    return n;
}

bool PGME_SFL_ALGORITHM::extract_tdo_data(const unsigned char* tdo, unsigned bits, std::vector<PGM_BIT_ARRAY*>& arrays)
{
    // The answers lag the written frames by chain_size - 1 bits. In a chain of 3, a 49-bit answer
    // sits at bits 2 to 50 of the 52, and one bit must remain at the end, which the check after
    // the loop enforces. The chain must have at least one element.
    unsigned at = unsigned(chain_size()) - 1;
    for (PGM_BIT_ARRAY* a : arrays) {
        if (!a || a->n_bits() <= 1)
            continue;
        if (at + a->n_bits() > bits) {
            sfl_internal_error("index + array->n_bits() <= n_bits", __LINE__);
            return false;
        }
        take_bits(*a, tdo, at, a->n_bits());
        at += a->n_bits();
    }
    if (bits - at != 1) {
        sfl_internal_error("n_bits - index == 1", __LINE__);
        return false;
    }
    return true;
}

// Takes one device's answer out of a scan in which the other devices are single bits: header
// counts those that come out ahead of it, trailer those behind it. The first skip bits of the
// frame are passed over, and what follows goes to the start of the array, whose last skip bits
// stay as they were. exact tells that the scan has no spare bit; a stream from
// make_first_to_last_shift_stream has one.
bool PGME_SFL_ALGORITHM::extract_enhanced_tdo_data(const unsigned char* tdo, unsigned bits,
                                                   std::vector<PGM_BIT_ARRAY*>& arrays, unsigned header,
                                                   unsigned trailer, unsigned skip, bool exact)
{
    unsigned at = header + skip;
    for (PGM_BIT_ARRAY* a : arrays) {
        if (!a || a->n_bits() <= 1 || a->n_bits() == skip)
            continue;
        unsigned take = a->n_bits() - skip;
        if (at + take > bits) {
            sfl_internal_error("index + array->n_bits() <= n_bits", __LINE__);
            return false;
        }
        take_bits(*a, tdo, at, take);
        at += take;
    }
    // In a chain of 3 at position 0, header is 2 and trailer 0: a 4-bit answer in a 6-bit scan
    // leaves 0 bits and is exact, while a 16-bit answer in 19 bits leaves the spare one.
    unsigned rest = bits >= at ? bits - at : 0;
    if (rest != (exact ? trailer : trailer + 1)) {
        sfl_internal_error(exact ? "n_bits - index == trailer" : "n_bits - index == trailer + 1", __LINE__);
        return false;
    }
    return true;
}

// --- Scans -----------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::scan_dr(unsigned bits, const unsigned char* tdi, unsigned char* tdo)
{
    TAPX_OPEN* open = open_handle();
    if (!open)
        return false;
    // Without a tdo buffer the scan is only queued, so true does not yet mean that it reached the
    // device. With one, the flush below is needed before tdo may be read.
    if (sfl_posted(tapx_access_dr(open, bits, 16, 0, bits, tdi, 0, tdo ? bits : 0, tdo)))
        return false;
    if (tdo && sfl_posted(tapx_flush(open)))
        return false;
    return true;
}

bool PGME_SFL_ALGORITHM::write_frames(const FRAMES& frames)
{
    unsigned n = make_last_to_first_shift_stream(frames, &m_tdi);
    return scan_dr(n, m_tdi, nullptr);
}

bool PGME_SFL_ALGORITHM::load_jtag_instruction(PGM_INSTR_NAME name, bool relock)
{
    return load_enhanced_sfl_jtag_instruction(name, ALL_DEVICES, relock);
}

// Loads name into the chosen active devices and instruction 0 into the rest, which then count as
// one bit each in the data scans that follow. Without an open handle there is nothing to load and
// the answer is true, so callers that need the chain have to check the handle themselves.
bool PGME_SFL_ALGORITHM::load_enhanced_sfl_jtag_instruction(PGM_INSTR_NAME name, unsigned device, bool relock)
{
    TAPX_OPEN* open = open_handle();
    if (!open)
        return true;
    FRAMES irs;
    irs.reserve(chain_size());
    for (unsigned i = 0; i < chain_size(); ++i) {
        const PGM_CHAIN_ELEMENT* e = device_chain_ref()[i];
        bool chosen = is_active(i) && (device == ALL_DEVICES || device == i);
        const PGM_BIT_ARRAY* ir = e->instr(chosen ? name : 0);
        if (!ir) {
            sfl_internal_error("element->instr(name) != NULL", __LINE__);
            return false;
        }
        irs.push_back(ir);
    }
    unsigned n = make_last_to_first_shift_stream(irs, &m_tdi);
    TAPX_ERROR error = tapx_access_ir(open, n, m_tdi, nullptr, 0);
    // A lost lock is taken back and the scan is repeated once; m_tdi still holds the stream. The
    // release path asks for this, in reset_sfl_asmi_request and end.
    if (error == TAPX_ERR_NOT_LOCKED && relock) {
        if (tapx_lock(open, TAPX_LOCK_MS, TAPX_PACK_QUEUE) == 0)
            error = tapx_access_ir(open, n, m_tdi, nullptr, 0);
    }
    return !sfl_posted(error);
}

// The code fills the low bits and the node address sits above it. With an instruction width of 10,
// an address width of 2, node address 1 and code 3 the field is 12 bits with the value 0x403. The
// widths come from determine_sld_node_info, which has to run first.
PGM_BIT_ARRAY PGME_SFL_ALGORITHM::node_instruction_field(unsigned i, unsigned code) const
{
    PGM_BIT_ARRAY f(m_node_ir_width[i] + m_node_address_width[i]);
    f.set_data_in_dword(0, m_node_ir_width[i], code);
    f.set_data_in_dword(m_node_ir_width[i], m_node_address_width[i], m_node_address[i]);
    return f;
}

bool PGME_SFL_ALGORITHM::node_instruction(unsigned code, unsigned device)
{
    // USER1 puts the hub's instruction register between TDI and TDO; the frames then written
    // select a node and give it its instruction. Payload data goes through USER0 afterwards, which
    // callers load themselves.
    if (!load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER1, device, false))
        return false;
    if (!open_handle())
        return true;
    if (!m_hub_info_valid || (device != ALL_DEVICES && device >= chain_size()))
        return false;
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i) && (device == ALL_DEVICES || device == i); },
                                  [&](unsigned i) { return node_instruction_field(i, code); });
    return write_frames(set.frames());
}

bool PGME_SFL_ALGORITHM::load_enhanced_sfl_asc_instruction(unsigned code, unsigned device)
{
    if (device == ALL_DEVICES)
        return false;
    return node_instruction(code, device);
}

bool PGME_SFL_ALGORITHM::load_asc_instruction(unsigned code)
{
    return node_instruction(code, ALL_DEVICES);
}

// --- Chip select, reset, release -------------------------------------------------

bool PGME_SFL_ALGORITHM::set_device_ncso(unsigned device, unsigned ncs)
{
    if (device >= chain_size() || !is_active(device) || ncs >= PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT) {
        sfl_internal_error("device < size && active && ncs < PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT", __LINE__);
        return false;
    }
    if (!load_enhanced_sfl_asc_instruction(SFL_IP_CHIP_SELECT, device))
        return false;
    if (!load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false))
        return false;
    // 8 bits for the chosen device and one for each other device. Chip select ncs is a single 1 in
    // the 8 bits, placed after the single bits of the devices behind it in the chain. In a chain
    // of 3, device 1 and ncs 2 give 10 bits with bit 3 set.
    unsigned n = unsigned(chain_size()) + 7;
    unsigned char* buffer = new_buffer(&m_tdi, n);
    unsigned bit = unsigned(chain_size()) - 1 - device + ncs;
    buffer[bit / 8] |= (unsigned char)(1u << (bit % 8));
    return scan_dr(n, buffer, nullptr);
}

bool PGME_SFL_ALGORITHM::set_device_ncso(bool pattern)
{
    if (!load_asc_instruction(SFL_IP_CHIP_SELECT) || !load_jtag_instruction(DEVDB_INSTR_USER0, false))
        return false;
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); },
                                  [&](unsigned) { return PGM_BIT_ARRAY::from_dword(8, pattern ? unsigned(SFL_RESET_PATTERN) : 0u); });
    return write_frames(set.frames());
}

bool PGME_SFL_ALGORITHM::reset_sfl_asmi_request()
{
    bool ok = load_jtag_instruction(DEVDB_INSTR_USER0, true);
    // The release is sent even when the USER0 load before it failed, and its result is kept apart
    // so that no short circuit skips it. Which code is sent depends on the loader kind found at
    // discovery.
    const bool released = load_asc_instruction(m_enhanced_sfl ? SFL_IP_RELEASE : SFL_IP_LEGACY_IDLE);
    return ok && released;
}

bool PGME_SFL_ALGORITHM::enhanced_sfl_ip_reset(unsigned device)
{
    bool ok = false;
    // Two rounds, the reset pattern and then zeros. Each round loads the instructions anew, and a
    // first round that fails does not keep the second from being tried.
    for (unsigned byte : {unsigned(SFL_RESET_PATTERN), 0u}) {
        bool loads = device == ALL_DEVICES ? load_asc_instruction(SFL_IP_LOAD_COMMAND) &&
                                                  load_jtag_instruction(DEVDB_INSTR_USER0, false)
                                            : load_enhanced_sfl_asc_instruction(SFL_IP_LOAD_COMMAND, device) &&
                                                  load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, device, false);
        ok = loads;
        if (!loads)
            continue;
        SFL_FRAME_SET set =
            frame_set([&](unsigned i) { return is_active(i) && (device == ALL_DEVICES || device == i); },
                      [&](unsigned) { return PGM_BIT_ARRAY::from_dword(8, byte); });
        write_frames(set.frames());
    }
    return ok;
}

// --- Legacy counter window ---------------------------------------------------------

bool PGME_SFL_ALGORITHM::load_counter_value(const FRAMES& frames, bool start)
{
    // A legacy loader picks its bits out of one long stream by a start and an end count. Two
    // active devices at TAP positions 0 and 1 with frames of 16 and 8 bits get the starts 0 and 17
    // and the ends 15 and 24. The TAP position added to each count moves a window one bit further
    // per place in the chain.
    bool loads = load_asc_instruction(start ? SFL_IP_LEGACY_START_COUNTER : SFL_IP_LEGACY_END_COUNTER);
    // Sized once up front, since fields keeps pointers to these elements and a growing vector
    // would move them.
    std::vector<PGM_BIT_ARRAY> own(chain_size());
    FRAMES fields;
    fields.reserve(chain_size());
    unsigned count = 0;
    for (unsigned i = 0; i < chain_size(); ++i) {
        const PGM_CHAIN_ELEMENT* e = device_chain_ref()[i];
        if (!is_active(i)) {
            own[i] = PGM_BIT_ARRAY(1);
        } else {
            unsigned f = i < frames.size() && frames[i] ? frames[i]->n_bits() : 0;
            unsigned t = e->get_tap_position();
            unsigned value;
            if (start) {
                value = count + t;
                count += f;
            } else {
                count += f - 1;
                value = count + t;
                count += 1;
            }
            own[i] = PGM_BIT_ARRAY::from_dword(COUNTER_BITS, value);
        }
        fields.push_back(&own[i]);
    }
    if (!load_jtag_instruction(DEVDB_INSTR_USER0, false))
        return false;
    return write_frames(fields) && loads;
}

bool PGME_SFL_ALGORITHM::load_data_shift_instruction(const FRAMES& frames)
{
    // Both counts go in before the data instruction, as they frame the bits that the next USER0
    // scan carries.
    return load_counter_value(frames, true) && load_counter_value(frames, false) &&
           load_asc_instruction(SFL_IP_LEGACY_DATA);
}

bool PGME_SFL_ALGORITHM::legacy_shift(const FRAMES& frames, std::vector<PGM_BIT_ARRAY>* answers)
{
    if (!load_data_shift_instruction(frames) || !load_jtag_instruction(DEVDB_INSTR_USER0, false))
        return false;
    // Built only now, because the instruction loads above use m_tdi for their own streams.
    unsigned n = make_first_to_last_shift_stream(frames, &m_tdi);
    if (!answers)
        return scan_dr(n, m_tdi, nullptr);
    new_buffer(&m_tdo, n);
    if (!scan_dr(n, m_tdi, m_tdo))
        return false;
    // The list is brought to full size before pointers into it are taken. Each answer is as long
    // as the frame sent, so an element without a frame gets an empty one, which extract_tdo_data
    // passes over.
    answers->assign(chain_size(), PGM_BIT_ARRAY());
    std::vector<PGM_BIT_ARRAY*> out;
    out.reserve(chain_size());
    for (unsigned i = 0; i < chain_size(); ++i) {
        (*answers)[i] = PGM_BIT_ARRAY(i < frames.size() && frames[i] ? frames[i]->n_bits() : 0);
        out.push_back(&(*answers)[i]);
    }
    return extract_tdo_data(m_tdo, n, out);
}

bool PGME_SFL_ALGORITHM::enhanced_command(unsigned load, unsigned push, const FRAMES& frames)
{
    // The same frames go out twice, first under the load instruction and then under the push
    // instruction. The push is tried even when the load failed, and the result is that of the
    // push.
    bool first = load_asc_instruction(load) && load_jtag_instruction(DEVDB_INSTR_USER0, false);
    if (first)
        write_frames(frames);
    bool second = load_asc_instruction(push) && load_jtag_instruction(DEVDB_INSTR_USER0, false);
    if (!second)
        return false;
    return write_frames(frames);
}

bool PGME_SFL_ALGORITHM::capture_enhanced(unsigned position, const PGM_BIT_ARRAY& frame, PGM_BIT_ARRAY& answer)
{
    SFL_FRAME_SET set = single_frame(position, frame);
    unsigned n = make_first_to_last_shift_stream(set.frames(), &m_tdi);
    new_buffer(&m_tdo, n);
    if (!scan_dr(n, m_tdi, m_tdo))
        return false;
    answer = PGM_BIT_ARRAY(frame.n_bits());
    std::vector<PGM_BIT_ARRAY*> out(chain_size(), nullptr);
    out[position] = &answer;
    // The devices after position come out ahead of the answer. In a chain of 3 at position 1, a
    // 16-bit frame makes 19 bits: header 1, the answer at bits 1 to 16, and 2 left, which is the
    // trailer plus the spare bit.
    unsigned header = unsigned(chain_size()) - 1 - position;
    return extract_enhanced_tdo_data(m_tdo, n, out, header, position, 0, false);
}

// --- Discovery and grant -------------------------------------------------------------

bool PGME_SFL_ALGORITHM::determine_sld_node_info()
{
    if (!m_hub_info_valid) {
        m_node_address_width = new unsigned[chain_size()]();
        m_node_address = new unsigned[chain_size()]();
        m_node_ir_width = new unsigned[chain_size()]();
        m_hub_info_valid = true;
    }
    const unsigned n_chain = unsigned(chain_size());
    // Reads `count` 32-bit words of device d's hub ROM, a nibble per scan;
    // all their scans go out in one flush.
    auto read_words = [&](unsigned d, unsigned count, std::vector<unsigned>& words) {
        unsigned n = 4 + n_chain - 1;
        unsigned scans = count * HUB_WORD_NIBBLES;
        // One buffer per scan, since the answers arrive with the flush and all buffers must stay
        // alive until then.
        std::vector<std::vector<unsigned char>> tdo(scans, std::vector<unsigned char>(n / 8 + 1, 0));
        std::vector<unsigned char> tdi(n / 8 + 1, 0);
        TAPX_OPEN* open = open_handle();
        for (unsigned k = 0; k < scans; ++k)
            if (sfl_posted(tapx_access_dr(open, n, 16, 0, n, tdi.data(), 0, n, tdo[k].data())))
                return false;
        if (sfl_posted(tapx_flush(open)))
            return false;
        words.assign(count, 0);
        for (unsigned k = 0; k < scans; ++k) {
            PGM_BIT_ARRAY nibble(4);
            std::vector<PGM_BIT_ARRAY*> out(n_chain, nullptr);
            out[d] = &nibble;
            if (!extract_enhanced_tdo_data(tdo[k].data(), n, out, n_chain - 1 - d, d, 0, true))
                return false;
            // Nibbles come lowest first: scan 0 gives bits 0 to 3 of word 0, and scan 9 gives bits
            // 4 to 7 of word 1.
            words[k / HUB_WORD_NIBBLES] |= nibble.get_data_in_dword(0, 4) << (4 * (k % HUB_WORD_NIBBLES));
        }
        return true;
    };
    for (unsigned d = 0; d < n_chain; ++d) {
        if (!is_active(d))
            continue;
        m_node_address_width[d] = m_node_address[d] = m_node_ir_width[d] = 0;
        if (!load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER1, d, false))
            return false;
        // 64 zero bits select the hub's ROM whatever the width of its
        // instruction register.
        unsigned n = 64 + n_chain - 1;
        unsigned char* zeros = new_buffer(&m_tdi, n);
        if (!scan_dr(n, zeros, nullptr))
            return false;
        if (!load_enhanced_sfl_jtag_instruction(DEVDB_INSTR_USER0, d, false))
            return false;
        std::vector<unsigned> hub;
        if (!read_words(d, 1, hub))
            return false;
        // The first ROM word describes the hub: bits 0 to 7 hold the width of its instruction
        // field, bits 19 to 26 the number of nodes, and bits 8 to 17 are compared with the
        // manufacturer below. One further word is read per node.
        m_node_ir_width[d] = hub[0] & 0xFF;
        unsigned count = (hub[0] >> 19) & 0xFF;
        m_node_address_width[d] = significant_bits(count);
        std::vector<unsigned> nodes;
        if (count && !read_words(d, count, nodes))
            return false;
        for (unsigned node = 0; node < count; ++node) {
            unsigned word = nodes[node];
            if ((hub[0] & 0x3FF00) == (LOADER_MANUFACTURER << 8) && (word & 0x7F80000) == (LOADER_NODE_ID << 19) &&
                m_node_address[d] == 0) {
                // Node addresses start at 1, so 0 means not found and the first match is kept. The
                // method returns true without a loader too, with the address left at 0.
                m_node_address[d] = node + 1;
                if (m_jic_mode) {
                    // A node word holds its id in bits 19 to 26 and its version in the top 5 bits:
                    // 0x18206E00 is node id 4, version 3. Outside JIC mode the version comes from
                    // the hub API in init.
                    unsigned version = word >> 27;
                    m_speed_mode = version == 2 || version == 3;
                    m_enhanced_sfl = version >= 1 && version <= 3;
                }
            }
        }
        sfl_debug(VORDAN::fmt_sprintf("Device %d has %d nodes (extra %d bits), which SFL active at node %d, hub ir "
                                      "length is %d",
                                      d + 1, count, m_node_address_width[d], m_node_address[d], m_node_ir_width[d]));
    }
    return true;
}

// The request is scanned as a node instruction over and over, and what each scan captures is the
// loader's status. Discovery must have filled the node tables, and an enhanced loader also needs
// m_quad_capable and m_cascaded_flash_count allocated.
bool PGME_SFL_ALGORITHM::determine_sfl_granted()
{
    if (!load_jtag_instruction(DEVDB_INSTR_USER1, false))
        return false;
    const unsigned n_chain = unsigned(chain_size());
    const unsigned request = m_enhanced_sfl ? SFL_IP_ACCESS_REQUEST : SFL_IP_LEGACY_START_COUNTER;
    SFL_FRAME_SET set = frame_set([&](unsigned i) { return is_active(i); },
                                  [&](unsigned i) { return node_instruction_field(i, request); });
    const FRAMES frames = set.frames();
    unsigned n = make_last_to_first_shift_stream(frames, frames, &m_tdi, &m_tdo);
    std::vector<unsigned char> granted(n_chain, 0);
    uint64_t start = gen_clock_now_us();
    for (unsigned scan = 0;; ++scan) {
        // The first scan only primes the capture: it is queued with the
        // second.
        if (!scan_dr(n, m_tdi, scan > 0 ? m_tdo : nullptr))
            return false;
        if (scan > 0) {
            // The last element's bits come out first.
            unsigned at = 0;
            for (unsigned k = n_chain; k-- > 0;) {
                unsigned width = is_active(k) ? m_node_ir_width[k] + m_node_address_width[k] : 1;
                if (at + width > n) {
                    sfl_internal_error("index + width <= n_bits", __LINE__);
                    return false;
                }
                if (is_active(k)) {
                    unsigned status = 0;
                    for (unsigned b = 0; b < m_node_ir_width[k] && b < 32; ++b)
                        status |= unsigned((m_tdo[(at + b) / 8] >> ((at + b) % 8)) & 1) << b;
                    if (m_enhanced_sfl) {
                        // For an enhanced loader bit 11 is the grant, bit 10 the quad capability
                        // and bits 6 to 9 the number of flashes, taken from the first answer.
                        // Status 0xC80 means granted, quad and 2 flashes. A count outside 1 to 8
                        // is taken as 1.
                        granted[k] = (status & 0x800) != 0;
                        m_quad_capable[k] = (status & 0x400) != 0;
                        if (scan == 1) {
                            unsigned count = (status >> 6) & 15;
                            m_cascaded_flash_count[k] = count >= 1 && count <= 8 ? count : 1;
                        }
                    } else {
                        granted[k] = (status & 0x8) != 0;
                    }
                } else {
                    // A device that takes no part must not hold up the test for all granted.
                    granted[k] = 1;
                }
                at += width;
            }
            if (at != n) {
                sfl_internal_error("index == n_bits", __LINE__);
                return false;
            }
            bool all = true;
            for (unsigned char g : granted)
                all = all && g;
            if (all)
                return true;
        }
        // The division drops fractions, so the loop gives up once 6 whole seconds have passed. A
        // device still without a grant in the latest answer gets its own message.
        if ((gen_clock_now_us() - start) / 1000000 > GRANT_TIMEOUT_SEC) {
            for (unsigned d = 0; d < n_chain; ++d)
                if (!granted[d])
                    pgme_post_msg(MSG_PGME::E::SFL_GRANTED_FAILED(int(d + 1)));
            return false;
        }
        if (scan > 0)
            tapx_delay(open_handle(), GRANT_RETRY_US);
    }
}

// --- Helpers ---------------------------------------------------------------------

void PGME_SFL_ALGORITHM::backup_device_active_bool()
{
    if (!m_backup_active_device) {
        sfl_internal_error("m_backup_active_device != NULL", __LINE__);
        return;
    }
    // Besides saving the selection this clears it, so a caller can pick single devices afterwards.
    // There is one saved copy: a second backup before restore_device_active_bool would replace it
    // with the cleared state.
    for (unsigned i = 0; i < chain_size(); ++i) {
        m_backup_active_device[i] = is_active(i) ? 1 : 0;
        set_active(i, false);
    }
}

void PGME_SFL_ALGORITHM::restore_device_active_bool()
{
    if (!m_backup_active_device) {
        sfl_internal_error("m_backup_active_device != NULL", __LINE__);
        return;
    }
    for (unsigned i = 0; i < chain_size(); ++i)
        set_active(i, m_backup_active_device[i] != 0);
}

unsigned PGME_SFL_ALGORITHM::get_total_active() const
{
    unsigned n = 0;
    for (unsigned i = 0; i < chain_size(); ++i)
        n += is_active(i) ? 1 : 0;
    return n;
}

void PGME_SFL_ALGORITHM::deactive_all_device()
{
    for (unsigned i = 0; i < chain_size(); ++i)
        set_active(i, false);
}

namespace {

struct SFL_CRC_TABLE {
    unsigned short entry[256];
};

constexpr SFL_CRC_TABLE make_crc_table()
{
    SFL_CRC_TABLE t{};
    for (unsigned i = 0; i < 256; ++i) {
        // The byte starts at the top of the 16 bits. Entry 1 starts as 0x0100, reaches 0x8000
        // after 7 shifts, and the eighth step shifts the 1 out and leaves 0x1021. Bits above bit
        // 15 do not affect the 0x8000 test and are masked off at the end.
        unsigned crc = i << 8;
        for (unsigned b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        t.entry[i] = (unsigned short)(crc & 0xFFFF);
    }
    return t;
}

constexpr SFL_CRC_TABLE SFL_CRC = make_crc_table();
static_assert(SFL_CRC.entry[1] == 0x1021 && SFL_CRC.entry[255] == 0x1EF0, "CRC-16 table of 0x1021");

// The same CRC with every bit order turned around (polynomial 0x8408, bytes
// taken least significant bit first): over the bytes as stored it gives,
// bit-reversed, the CRC of the bit-reversed bytes, with no byte reversal.
constexpr SFL_CRC_TABLE make_reflected_crc_table()
{
    SFL_CRC_TABLE t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (unsigned b = 0; b < 8; ++b)
            crc = (crc & 1) ? ((crc >> 1) ^ 0x8408) : (crc >> 1);
        t.entry[i] = (unsigned short)crc;
    }
    return t;
}

// Four bytes a step: table k is the reflected step of a byte followed by k
// zero bytes.
struct SFL_CRC_SLICES {
    SFL_CRC_TABLE table[4];
};

constexpr SFL_CRC_SLICES make_reflected_crc_slices()
{
    SFL_CRC_SLICES s{};
    s.table[0] = make_reflected_crc_table();
    for (unsigned k = 1; k < 4; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned prev = s.table[k - 1].entry[i];
            // Feeds one zero byte through table 0, starting from the entry of the table before, so
            // that a byte's share of the CRC can be looked up while later bytes are still to come.
            s.table[k].entry[i] = (unsigned short)((prev >> 8) ^ s.table[0].entry[prev & 0xFF]);
        }
    return s;
}

constexpr SFL_CRC_SLICES SFL_CRC_REFLECTED = make_reflected_crc_slices();

} // namespace

// The macros spell out the 256 entries of SFL_CRC, 8 to a row and 32 to a group, because an array
// member cannot be initialised from another array.
const unsigned short PGME_SFL_ALGORITHM::crc_table[256] = {
#define SFL_CRC_ROW(r)                                                                                                 \
    SFL_CRC.entry[r], SFL_CRC.entry[r + 1], SFL_CRC.entry[r + 2], SFL_CRC.entry[r + 3], SFL_CRC.entry[r + 4],          \
        SFL_CRC.entry[r + 5], SFL_CRC.entry[r + 6], SFL_CRC.entry[r + 7]
#define SFL_CRC_ROWS(r)                                                                                                \
    SFL_CRC_ROW(r), SFL_CRC_ROW(r + 8), SFL_CRC_ROW(r + 16), SFL_CRC_ROW(r + 24)
    SFL_CRC_ROWS(0),   SFL_CRC_ROWS(32),  SFL_CRC_ROWS(64),  SFL_CRC_ROWS(96),
    SFL_CRC_ROWS(128), SFL_CRC_ROWS(160), SFL_CRC_ROWS(192), SFL_CRC_ROWS(224),
#undef SFL_CRC_ROWS
#undef SFL_CRC_ROW
};

unsigned short PGME_SFL_ALGORITHM::crc16(const unsigned char* bytes, size_t n, bool reversed)
{
    unsigned crc = 0;
    if (reversed) {
        const SFL_CRC_TABLE* t = SFL_CRC_REFLECTED.table;
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            // The 16-bit CRC overlaps the first two bytes only. The first byte has three bytes
            // behind it and uses table 3, the second uses table 2, and the last two index tables 1
            // and 0 directly.
            const unsigned x = crc ^ (unsigned(bytes[i]) | unsigned(bytes[i + 1]) << 8);
            crc = unsigned(t[3].entry[x & 0xFF] ^ t[2].entry[x >> 8] ^ t[1].entry[bytes[i + 2]] ^
                           t[0].entry[bytes[i + 3]]);
        }
        for (; i < n; ++i)
            crc = (crc >> 8) ^ t[0].entry[(crc ^ bytes[i]) & 0xFF];
        // Turns all 16 bits around: each byte is reversed and the two change places. The single
        // byte 0x80 gives 0x8408 here and so 0x1021, the same as the plain path gives for 0x01.
        return (unsigned short)((reverse_byte((unsigned char)(crc & 0xFF)) << 8) | reverse_byte((unsigned char)(crc >> 8)));
    }
    for (size_t i = 0; i < n; ++i)
        crc = ((crc << 8) & 0xFFFF) ^ crc_table[((crc >> 8) ^ bytes[i]) & 0xFF];
    return (unsigned short)crc;
}

unsigned char PGME_SFL_ALGORITHM::reverse_byte(unsigned char b)
{
    // By table: whole images are reversed a byte at a time.
    static const auto table = [] {
        std::array<unsigned char, 256> t{};
        for (unsigned i = 0; i < 256; ++i)
            t[i] = PGM_COMMON::reverse_byte(static_cast<unsigned char>(i));
        return t;
    }();
    return table[b];
}

// True means that the chain can be used. An element spoils it only when its family is unknown and
// its name also contains UNKNOWN.
bool PGME_SFL_ALGORITHM::check_for_unknown_device_chain()
{
    for (const PGM_CHAIN_ELEMENT* e : device_chain_ref()) {
        const PGM_DEVICE* d = e->get_device();
        if (d && d->get_family_type() == DEV_FAMILY_UNKNOWN && d->get_name().find("UNKNOWN") != std::string::npos) {
            sfl_debug("Unknown device chain");
            return false;
        }
    }
    return true;
}

// --- Selection and life cycle ----------------------------------------------------------

bool PGME_SFL_ALGORITHM::set_active_device(unsigned address, unsigned device, unsigned child, unsigned op_mask)
{
    // Both special values select all loader elements. ALL_DEVICES also restarts m_n_active from 0,
    // while 0xFFFFFFFE goes on counting from what is there.
    bool all = device == ALL_DEVICES || device == 0xFFFFFFFE;
    if (device == ALL_DEVICES)
        m_n_active = 0;
    bool any = false;
    bool idle_sent = false;
    for (PGM_CHAIN_ELEMENT* e : device_chain_ref()) {
        if (!is_loader_element(e))
            continue;
        if (e->get_n_children(8) != 1) {
            sfl_internal_error("element->get_n_children(8) == 1", __LINE__);
            break;
        }
        // An element whose child has no operation, or whose flash is missing or of another family,
        // is skipped, and its mask keeps what an earlier call left there.
        unsigned m = e->get_child_operation_mask(child);
        const PGM_DEVICE* flash = e->get_sec_device(0);
        if (m == 0 || !flash || !m_family_mask->is_set(flash->get_user_family_type()))
            continue;
        unsigned tap = e->get_tap_position();
        bool a;
        // Past the end of this flash the element is deselected, so flashes of different size can
        // be walked with one address. SFL_IP_LOAD_COMMAND goes out once per call, and before this
        // element's mask is changed, so that an element active until now still gets it.
        if (address >= flash_bytes(e)) {
            a = false;
            if (!idle_sent) {
                idle_sent = true;
                load_asc_instruction(SFL_IP_LOAD_COMMAND);
            }
        } else {
            // device is compared with the TAP position, not with the chain index. The return value
            // turns true for an address inside the flash even when another device is meant: it
            // tells that some flash reaches this address.
            a = all || device == tap;
            any = true;
        }
        PGME_ALG_OP_MASK& mask = m_op_mask[tap];
        // The operations that the child has and the caller asks for. With 0x07 and a true, ACTIVE
        // and the flags 1, 2, 4, 7, 5, 8 and 10 are set. Bit 0x01 has to be handled first, as 0x04
        // and 0x02 choose their flags by flags 4 and 7.
        unsigned b = m & op_mask;
        if (b) {
            mask.set_flag(PGME_ALG_OP_MASK::ACTIVE, a);
            mask.set_flag(FLAG_BIT1, a);
            mask.set_flag(FLAG_BIT2, a);
            if (b & 0x01) {
                mask.set_flag(FLAG_BIT4, a);
                mask.set_flag(FLAG_BIT7, a);
            }
            if (b & 0x04)
                mask.set_flag(mask.get_flag(FLAG_BIT4) ? FLAG_BIT5 : FLAG_BIT6, a);
        } else {
            mask.set_flag(PGME_ALG_OP_MASK::ACTIVE, false);
            mask.set_flag(FLAG_BIT1, a);
            mask.set_flag(FLAG_BIT2, a);
        }
        if (b & 0x02) {
            bool seven = mask.get_flag(FLAG_BIT7);
            mask.set_flag(seven ? FLAG_BIT8 : FLAG_BIT9, a);
            mask.set_flag(seven ? FLAG_BIT10 : FLAG_BIT11, a);
        }
        if (b & 0x08)
            mask.set_flag(FLAG_BIT12, a);
        if (b & 0x10)
            mask.set_flag(FLAG_BIT13, a);
        if (all && a)
            ++m_n_active;
    }
    m_active_device = device;
    return any;
}

bool PGME_SFL_ALGORITHM::init(unsigned device)
{
    if (!check_for_unknown_device_chain()) {
        MSG_POST* message = MSG_PGME::O::SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN();
        message->post();
        delete message;
        return false;
    }
    // Selects for the discovery below: with address 0 and a full mask, elements with an operation
    // on child 0 can become active.
    set_active_device(0, device, 0, 0xFFFFFFFF);

    const unsigned n_chain = unsigned(chain_size());
    SLD_HARDWARE_NAME* name = nullptr;
    unsigned count = 0;
    const unsigned* ids = nullptr;
    // A hub call the JTAG server fails (the chain or the device in use, the
    // cable gone) is said as the server's error, not as a loader not found.
    SLD_ERROR hub_error = sld_get_hardware_name(m_tapx_pid, &name);
    if (hub_error == SLD_OK)
        hub_error = sld_get_device(name, &count, &ids);
    // The server's list may be out of step with the chain, so a count that differs is refreshed
    // and read again once. Dummy parts are not in that list and are added back in the test below.
    if (hub_error == SLD_OK && count != n_chain) {
        hub_error = sld_refresh_device(name);
        if (hub_error == SLD_OK)
            hub_error = sld_get_device(name, &count, &ids);
    }
    if (hub_error != SLD_OK) {
        pgme_decode_hub_error(hub_error, true);
        return false;
    }
    bool ok = count + PGME_PROGRAMMER::get_device_chain_dummy_bits(device_chain_ref()) == n_chain;
    if (!ok)
        return false;

    m_sfl_ip_version = new unsigned[n_chain]();
    m_speed_mode_enhanced_sfl_data_reg_size = new unsigned[n_chain]();
    // Only the hubs opened here are closed again.
    std::vector<SLD_HUB*> hubs;
    bool first_seen = false;
    unsigned first_version = 0;
    unsigned k = 0;
    for (unsigned i = 0; i < n_chain && ok; ++i) {
        PGM_CHAIN_ELEMENT* e = device_chain_ref()[i];
        // Index into the server's list, which has no dummies. With a dummy at position 1 of 3,
        // position 2 uses ids[1].
        unsigned hub_device = k;
        if (!is_dummy(e))
            ++k;
        m_speed_mode_enhanced_sfl_data_reg_size[i] = 0;
        if (!is_active(i))
            continue;
        SLD_HUB* hub = nullptr;
        unsigned char nodes = 0;
        bool found = false;
        SLD_NODE_INFO info{};
        // The node search stops at the first match, so info still describes that node afterwards.
        // A device without a hub goes on to the loader-not-found message, while other hub errors
        // are posted as the server's.
        hub_error = hub_device < count ? sld_hub_open(name, ids[hub_device], &hub) : SLD_ERR_NO_HUB;
        if (hub_error == SLD_OK) {
            hubs.push_back(hub);
            hub_error = sld_hub_get_number_of_nodes(hub, &nodes);
            if (hub_error == SLD_OK) {
                for (unsigned char node = 0; node < nodes && !found; ++node)
                    found = sld_hub_get_node_info(hub, node, &info) == SLD_OK &&
                            info.manufacturer_id == LOADER_MANUFACTURER && info.node_id == LOADER_NODE_ID;
            }
        }
        if (hub_error != SLD_OK && hub_error != SLD_ERR_NO_HUB) {
            pgme_decode_hub_error(hub_error, false);
            // end reads this flag and then skips both the exit from 4-byte addressing and the
            // start of the configuration.
            m_discovery_failed = true;
            ok = false;
            break;
        }
        if (!found) {
            pgme_post_msg(MSG_PGME::E::SFL_NOT_FOUND(int(i + 1)));
            m_discovery_failed = true;
            ok = false;
            break;
        }
        e->set_sfl_found_flag(true);
        unsigned version = info.version;
        SFL_IP_VERSION = version;
        m_sfl_ip_version[i] = version;
        m_speed_mode_enhanced_sfl_data_reg_size[i] = version == 2 ? SPEED_FRAME_V2 : version == 3 ? SPEED_FRAME_V3 : 0;
        // Versions 2 and 3 may share a chain; otherwise all loaders need the same version.
        // Versions 1 and 2 together are refused, since m_speed_mode and m_enhanced_sfl hold for
        // the whole chain.
        auto version_class = [](unsigned v) { return v == 2 || v == 3 ? 2u : v; };
        if (!first_seen) {
            first_seen = true;
            first_version = version;
        } else if (version_class(version) != version_class(first_version)) {
            pgme_post_msg(MSG_PGME::E::SFL_VERSION_INCONSISTENCE());
            m_discovery_failed = true;
            ok = false;
            break;
        }
        sfl_debug(VORDAN::fmt_sprintf("Device %d SFL IP is version %d", i + 1, version));
        m_speed_mode = version == 2 || version == 3;
        m_enhanced_sfl = version >= 1 && version <= 3;
    }
    // A hub whose close the server refuses fails init (posted); the others
    // are closed all the same.
    if (const SLD_ERROR closed = pgme_close_sld_handles(nullptr, false, hubs.data(), hubs.size())) {
        pgme_decode_sld_error(closed);
        ok = false;
    }

    for (unsigned i = 0; i < n_chain && ok; ++i) {
        if (!is_active(i))
            continue;
        const PGM_CHAIN_ELEMENT* e = device_chain_ref()[i];
        const PGMIO_BITFIELD* bits = e->get_bitfield();
        const PGM_DEVICE* flash = e->get_sec_device(0);
        const std::vector<PGMIO_PCF_FILE_INFO>* pcf = flash ? pgmio_find_pcf_entry(flash->get_pcf_name()) : nullptr;
        if (!bits || !bits->get_sec_base_address(0)) {
            sfl_internal_error("bitfield->get_sec_base_address(0) != NULL", __LINE__);
            ok = false;
        } else if (e->get_n_children() != 1) {
            sfl_internal_error("element->get_n_children() == 1", __LINE__);
            ok = false;
        } else if (!flash || !flash->get_pcf_info() || !pcf || pcf->empty()) {
            sfl_internal_error("pcf_info != NULL && pcf_file_info_list != NULL", __LINE__);
            ok = false;
        } else if ((*pcf)[0].get_device_bit_count() != uint64_t(bits->get_sec_n_bytes(0)) * 8) {
            // The file's flash data has to be exactly as large as the flash. The byte count is
            // widened to 64 bits before the multiplication, since 0x20000000 bytes times 8 would
            // wrap to 0 in 32 bits.
            sfl_internal_error("pcf_device_bit_count == bitfield->get_sec_bit_size(0)", __LINE__);
            ok = false;
        }
    }
    if (!ok)
        return false;

    if (!request_hardware())
        return false;
    TAPX_ERROR error = tapx_open_entire_device_chain(m_chain, &m_open_ids[0], TAPX_CHAIN_JTAG, CLIENT_NAME);
    // The chain is unlocked whether or not the open worked; from here on the lock is taken on the
    // opened handle.
    tapx_unlock_chain(m_chain);
    if (sfl_posted(error)) {
        m_open_ids[0] = nullptr;
        return false;
    }
    error = tapx_lock(m_open_ids[0], TAPX_LOCK_MS, TAPX_PACK_QUEUE);
    if (error != 0) {
        tapx_unlock(m_open_ids[0]);
        decode_error(error);
        return false;
    }
    // Both 0 and 0xFFFFFFFF are failures. The lock is dropped then, but the handle stays in
    // m_open_ids[0] for end to close.
    unsigned r = read_silicon_id(ALL_DEVICES);
    if (r == 0 || r == 0xFFFFFFFF) {
        tapx_unlock(m_open_ids[0]);
        return false;
    }
    return true;
}

bool PGME_SFL_ALGORITHM::end()
{
    // Selects all again, as the run may have left single devices or none active, and the release
    // below goes to active devices only.
    set_active_device(0, ALL_DEVICES, 0, 0xFFFFFFFF);
    bool result = true;
    TAPX_OPEN* open = open_handle();
    // In JIC mode read_jic_silicon_id has already sent the release.
    if (!m_jic_mode && open) {
        if (m_discovery_failed) {
            result = reset_sfl_asmi_request();
        } else {
            // One flash that meets the tests is enough to send the exit to the whole chain: a
            // version 3 loader, 4-byte addressing, and either spansion_flow or a maker name that
            // starts with MACRONIX.
            bool exit_needed = false;
            for (unsigned d = 0; d < chain_size() && m_sfl_ip_version; ++d) {
                if (!is_active(d) || m_sfl_ip_version[d] != 3)
                    continue;
                unsigned index = m_flash_manager->get_flash_mapping_index(d, true);
                const PGMDEV_SFL_FLASH_INFO* r = flash_record(d);
                if (index == 0xFFFFFFFF || index == 0xFFFFFFFE || !r)
                    continue;
                if (r->byte4_addressing && (r->spansion_flow || r->manufacturer_name.compare(0, 8, "MACRONIX") == 0))
                    exit_needed = true;
            }
            if (exit_needed) {
                result = write_4byte_addressing(false, ALL_DEVICES, true);
                set_active_device(0, ALL_DEVICES, 0, 0xFFFFFFFF);
            }
            // The call stands left of &&, so the release is sent even after an earlier failure.
            // The steps below keep the same order.
            result = reset_sfl_asmi_request() && result;
        }
    }
    if (!m_discovery_failed) {
        bool configure = false;
        // A single active element that asks for configuration is enough, and the instruction then
        // goes to all active devices.
        for (unsigned i = 0; i < chain_size(); ++i) {
            const PGM_CHAIN_ELEMENT* e = device_chain_ref()[i];
            configure = configure ||
                        (is_active(i) && e->get_sfl_found_flag() && e->get_initiate_configuration_option());
        }
        if (configure)
            result = load_jtag_instruction(INITIATE_CONFIGURATION, true) && result;
    }
    // Every step of the release counts: a failure of any one fails end.
    if (open) {
        result = load_jtag_instruction(DEVDB_INSTR_USER0, true) && result;
        // A release that failed fails the run.
        result = !sfl_posted(tapx_unlock(open)) && result;
        result = !sfl_posted(tapx_close_device(open)) && result;
        m_open_ids[0] = nullptr;
    }
    free_tables();
    return result;
}

std::string PGME_SFL_ALGORITHM::read_jic_silicon_id(unsigned device, unsigned& silicon_id, unsigned& jedec_id)
{
    if (!check_for_unknown_device_chain()) {
        silicon_id = 0;
        jedec_id = 0;
        return "";
    }
    // Undoes the selection and the mode on the early exits. The two id references are not written
    // on this path and keep the caller's values.
    auto fail = [&]() {
        if (device < chain_size())
            set_active(device, false);
        m_jic_mode = false;
        return std::string();
    };
    if (device >= chain_size() || !request_hardware())
        return fail();
    TAPX_ERROR error = tapx_open_entire_device_chain(m_chain, &m_open_ids[0], TAPX_CHAIN_JTAG, CLIENT_NAME);
    tapx_unlock_chain(m_chain);
    if (error != 0) {
        m_open_ids[0] = nullptr;
        return fail();
    }
    if (tapx_lock(m_open_ids[0], TAPX_LOCK_MS, TAPX_PACK_QUEUE) != 0) {
        tapx_close_device(m_open_ids[0]);
        m_open_ids[0] = nullptr;
        return fail();
    }
    // The position is activated directly, without the operation masks of a programming file. JIC
    // mode makes determine_sld_node_info take the loader version from the hub ROM, since init has
    // not asked the hub API here.
    set_active(device, true);
    m_read_id_only = true;
    m_jic_mode = true;
    unsigned r = read_silicon_id(ALL_DEVICES);
    std::string name;
    const PGMDEV_SFL_FLASH_INFO* record = flash_record(device);
    if (r != 0 && r != 0xFFFFFFFF && record) {
        silicon_id = record->vordan_id;
        jedec_id = m_jedec_id;
        name = record->device_name;
        if (m_detected_flash_count && m_detected_flash_count[device] > 1)
            name = VORDAN::fmt_sprintf("%s*%d", record->device_name.c_str(), int(m_detected_flash_count[device]));
    } else {
        silicon_id = 0;
        jedec_id = m_jedec_id;
    }
    m_read_id_only = false;
    reset_sfl_asmi_request();
    bool unlocked = tapx_unlock(m_open_ids[0]) == 0;
    set_active(device, false);
    if (!unlocked) {
        m_jic_mode = false;
        return name;
    }
    // m_jic_mode is still set, so end does not send the release a second time. It closes the
    // handle and frees the tables, and only then is the mode reset.
    end();
    m_jic_mode = false;
    return name;
}

