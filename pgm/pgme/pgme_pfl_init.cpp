// Initialisation of a parallel-flash-loader access: settings, the loader
// node, and for every flash behind the loader its CFI identification and
// its match in the user-defined flash list and the device database; and the
// flash names the engine's naming services give.
#include "pgme_pfl_algorithm.h"

#include "pgme_pfl_internal.h"

#include "devdb.h"
#include "pgm_debug.h"
#include "pgm_device_index.h"
#include "pgm_pcf_container.h"
#include "pgm_user_flash.h"
#include "pgme_msgs.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <cstring>

namespace {

// As init's device argument this value stands for all elements of the chain; a plain tap position
// restricts the access to that one element.
constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned QUERY_COMMAND = 0x98;
constexpr unsigned QUERY_ADDRESS = 0x55;
constexpr unsigned AUTOSELECT_COMMAND = 0x90;
constexpr unsigned AMD_UNLOCK1 = 0x555;
constexpr unsigned AMD_UNLOCK2 = 0x2AA;
constexpr unsigned AMD_RESET = 0xF0;
constexpr unsigned TAVIO_CLEAR_STATUS = 0x50;
// Bytes of the query answer both halves of a 2 x 16 pair must agree in.
constexpr unsigned DUAL_AGREE_BYTES = 96;
constexpr unsigned DUAL_AGREE_EXT_BYTES = 20;
// Bytes of the query answer the extensive debug lines show.
constexpr unsigned QUERY_DUMP_BYTES = 96;
// Times in microseconds that match_database gives a flash when neither the user list nor the
// device database describes it.
constexpr unsigned DEFAULT_TYPICAL_US = 200;
constexpr unsigned DEFAULT_MAXIMUM_US = 400;
// The size exponent counts bytes as a power of two, so 40 gives 8 << 40 = 2^43 bits. Even doubled
// for a pair and again for a dual die it stays within 64 bits. Above this limit
// size_buffer_regions leaves the size at 0 and match_database refuses the flash.
constexpr unsigned LARGEST_SIZE_EXPONENT = 40;

using pfl_detail::debug;
using pfl_detail::debug_line;
using pfl_detail::internal_error;

// With the mask 0x00FF00FF used for AMD-type ids, the high byte of each 16-bit half is ignored, so
// 0x0001227E and 0x0001007E count as equal.
bool masked_equal(unsigned a, unsigned b, unsigned mask)
{
    return (a & mask) == (b & mask);
}

using ALG = PGME_PFL_ALGORITHM;

// --- Quirks of single parts, keyed by their ids, in the order
// identification meets them.

// An id (or device id) under a mask.
struct ID_BITS {
    unsigned mask;
    unsigned value;
};

// 2 x 16 pairs (by CFI device id): the devices listed keep the
// acceptability they had; any other is acceptable exactly when its id has
// one of the bit patterns.
constexpr unsigned PAIR_LISTED_DEVICES[] = {0x8900, 0x8901, 0x887E, 0x88B0, 0x8961};
// A device passes when one row fits. 0x8960 & 0xF0 is 0x60, which fits the first row; 0x8801 &
// 0xFEC0 is 0x8800, which fits the last.
constexpr ID_BITS PAIR_ACCEPTED_DEVICE_BITS[] = {{0xF0, 0x60}, {0xF0, 0x90}, {0xFEC0, 0x8800}};

// The list is searched before the bit patterns because a listed device such as 0x887E fits none of
// them (0x7E & 0xF0 is 0x70, 0x887E & 0xFEC0 is 0x8840) and would otherwise be refused.
bool pair_acceptable(unsigned device, bool acceptable)
{
    for (unsigned listed : PAIR_LISTED_DEVICES)
        if (device == listed)
            return acceptable;
    for (const ID_BITS& bits : PAIR_ACCEPTED_DEVICE_BITS)
        if ((device & bits.mask) == bits.value)
            return true;
    return false;
}

// AMD-type parts that also need their second id to agree (by the id under
// 0x00FF00FF).
constexpr unsigned EXTENDED_ID_PARTS[] = {0x0020007E, 0x0001007E};

// Tells whether a database part describes the flash just read. `buffer` is the size for the whole
// data bus, so for a 2 x 16 pair it is already doubled, while the part gives the size of a single
// chip. A part buffer of 0 means the size is not compared.
bool part_matches(const PGMIO_CFI_PART& part, unsigned command_set, unsigned id, unsigned second_id, unsigned buffer,
                  bool dual)
{
    // The full id must agree here, without a mask. The buffer may also be twice the part's in a
    // pair: 128 bytes read from two chips fits a part of 64.
    if (command_set == ALG::CMD_TAVIO)
        return part.id == id && (part.buffer_bytes == 0 || part.buffer_bytes == buffer ||
                                 (dual && buffer && buffer / 2 == part.buffer_bytes));
    if (!masked_equal(part.id, id, 0x00FF00FF))
        return false;
    // These ids are shared by several parts, so the first id alone does not settle the match; the
    // second id and the buffer size have to agree as well. For the other AMD-type parts neither is
    // looked at.
    for (unsigned extended : EXTENDED_ID_PARTS)
        if ((part.id & 0x00FF00FF) == extended)
            return masked_equal(part.second_id, second_id, 0x00FF00FF) &&
                   (part.buffer_bytes == 0 || part.buffer_bytes == buffer);
    return true;
}

// Flashes of CFI interface code 3 whose erase-block regions come from the
// part (ids `id` and `id` + 1), whatever the query answered; the region
// count stays the answer's.
struct REGION_REWRITE {
    unsigned id;
    unsigned count;
    CFI_REGION regions[3];
};
// Both tables list the small blocks first. The first adds up to 64 + 64 + 3968 KByte = 4 MByte,
// the second to 64 + 1984 KByte = 2 MByte. For the higher id of each pair, 0x8838 and 0x883A,
// decide_boot_type later turns the order round.
constexpr REGION_REWRITE REGION_REWRITES[] = {
    {0x00208837, 3, {{{0}, 4, 16384}, {{0}, 8, 8192}, {{0}, 62, 65536}}},
    {0x00208839, 2, {{{0}, 8, 8192}, {{0}, 31, 65536}}},
};

// Replaces the leading regions in place and leaves the rest of the structure alone. Calling it
// again with the same id gives the same result, which matters because match_database calls it once
// per part it tries.
void rewrite_regions(CFI_struct* cfi, unsigned id)
{
    // The subtraction is unsigned, so a single comparison covers both ids: 0x00208838 gives 1 and
    // fits, while 0x00208836 wraps round to 0xFFFFFFFF and does not.
    for (const REGION_REWRITE& r : REGION_REWRITES)
        if (id - r.id <= 1) {
            std::copy(r.regions, r.regions + r.count, cfi->regions);
            return;
        }
}

// Parts whose 1024-byte buffer is used as 256 bytes on an 8-bit bus: the id
// and the second id under their masks (a second mask of 0 takes any).
struct ID_PAIR_BITS {
    ID_BITS id;
    ID_BITS second_id;
};
// The last two rows share the first id and are told apart by the second. The mask 0x00FE00FF drops
// the lowest bit of the upper half, so both 0x0022 and 0x0023 fit there.
constexpr ID_PAIR_BITS QUARTER_BUFFER_PARTS[] = {
    {{0x00FF00FF, 0x0089001D}, {0, 0}},
    {{0x00FF00FF, 0x0089007E}, {0x00FF00FF, 0x00280001}},
    {{0x00FF00FF, 0x0089007E}, {0x00FE00FF, 0x00220001}},
};

bool quarter_buffer_part(unsigned id, unsigned second_id)
{
    for (const ID_PAIR_BITS& part : QUARTER_BUFFER_PARTS)
        if ((id & part.id.mask) == part.id.value && (second_id & part.second_id.mask) == part.second_id.value)
            return true;
    return false;
}

// Word mode wins if the setting forces it or if the flash has no usable buffer. Callers must
// therefore settle buffer_bytes, including the cases that set it to 0, before they ask for the
// mode.
unsigned programming_mode(unsigned buffer_bytes)
{
    return ALG::FLASH_USE_WORD_PGM_MODE ? ALG::MOD_WORD : buffer_bytes != 0 ? ALG::MOD_BUFF : ALG::MOD_WORD;
}

// The debug line of the device-id override, which acts in enhanced mode
// only.
void device_id_override_notice(bool enhanced, bool second_id)
{
    if (!ALG::OVERWRITE_CFI_DEVICE_ID)
        return;
    if (!enhanced)
        debug_line("Overwritting CFI device ID is only applicable in enhanced-mode");
    else if (second_id)
        debug("CFI device ID is overwritten by INI: 0x%08X 0x%08X, the manufacturer should be set accordingly",
              unsigned(ALG::CFI_DEVICE_ID), unsigned(ALG::CFI_DEVICE_ID_SPANSION));
    else
        debug("CFI device ID is overwritten by INI: 0x%08X, the manufacturer should be set accordingly",
              unsigned(ALG::CFI_DEVICE_ID));
}

} // namespace

// The settings are static members, shared by all objects of the class, and are read again at the
// start of each init. Each OVERWRITE_ switch decides whether its partner value counts at all; the
// partner alone has no effect.
void PGME_PFL_ALGORITHM::read_settings()
{
    // A pulse time of 0 means that apply_part takes the time from the database part instead.
    FLASH_WORD_PGM_PULSE_US = cfg_get_int_value("PGM_FLASH_WORD_PGM_PULSE_US", 0);
    FLASH_BUFF_PGM_PULSE_US = cfg_get_int_value("PGM_FLASH_BUFF_PGM_PULSE_US", 0);
    PGM_N_RETRY = cfg_get_int_value("PGM_PFL_PGM_N_RETRY", 2);
    FLASH_USE_WORD_PGM_MODE = cfg_is_on("PGM_FLASH_USE_WORD_PGM_MODE", false);
    PFL_DEFAULT_MODE = cfg_is_on("PGM_PFL_DEFAULT_MODE", false);
    OVERWRITE_PARAM_TAVIO_NSPANSION = cfg_is_on("PGM_PFL_OVERWRITE_PARAM_TAVIO_NSPANSION", false);
    PARAM_TAVIO_NSPANSION = cfg_is_on("PGM_PFL_PARAM_TAVIO_NSPANSION", false);
    OVERWRITE_PARAM_WORD_NBUFFER = cfg_is_on("PGM_PFL_OVERWRITE_PARAM_WORD_NBUFFER", false);
    PARAM_WORD_NBUFFER = cfg_is_on("PGM_PFL_PARAM_WORD_NBUFFER", false);
    FIFOSM_N_RETRY = cfg_get_int_value("PGM_PFL_FIFOSM_N_RETRY", 2);
    OVERWRITE_FIFOSM_N_READ_STATUS = cfg_is_on("PGM_PFL_OVERWRITE_FIFOSM_N_READ_STATUS", false);
    FIFOSM_N_READ_STATUS = cfg_get_int_value("PGM_PFL_FIFOSM_N_READ_STATUS", 2000);
    N_TYP_ATTEMPTS = cfg_get_int_value("PGM_PFL_FIFOSM_N_SECOND_ATTEMPTS", 2);
    N_MAX_ATTEMPTS = cfg_get_int_value("PGM_PFL_FIFOSM_N_THIRD_ATTEMPTS", 2);
    OVERWRITE_CFI_DEVICE_ID = cfg_is_on("PGM_PFL_OVERWRITE_CFI_DEVICE_ID", false);
    CFI_DEVICE_ID = cfg_get_int_value("PGM_PFL_CFI_DEVICE_ID", 0);
    CFI_DEVICE_ID_SPANSION = cfg_get_int_value("PGM_PFL_CFI_DEVICE_ID_SPANSION", 0);
}

// The per-element buffers are what the raw pointers in IDENTIFY point into, so they must not be
// cleared while a flash is being identified. The copies kept per flash in m_raw_cfi and
// m_raw_autoselect are not touched.
void PGME_PFL_ALGORITHM::free_raw_buffers()
{
    m_raw_cfi_dev.clear();
    m_raw_cfi2_dev.clear();
    m_raw_auto_dev.clear();
}

// Selects the element(s), finds the loader, collects the flash pages and then identifies the
// flashes one after another. It returns true only if every flash was identified and no server
// failure was recorded on the way.
bool PGME_PFL_ALGORITHM::init(unsigned device)
{
    m_loader_found = false;
    m_server_failed = false;
    free_raw_buffers();
    // A failed selection does not return at once: the settings are still read and the page list is
    // still built. It does keep the loader from being searched for and makes init return false
    // further down.
    const bool selected = set_active_device(ALL, ALL, device, true, false);
    read_settings();
    // Every access starts without the default programming values of an
    // earlier unmatched flash.
    FLASH_DEFAULT_MODE = false;

    const bool named = find_hardware_name();
    fast_cable_setup();
    bool found = false;
    if (named && selected)
        found = discover(false);

    // The flash pages of the element(s) served, each listed once in a row.
    m_page_indices.clear();
    // Children whose operation mask is 0 have no work to do and add no page. Only neighbouring
    // repeats are dropped, so pages 0, 0, 1, 0 are stored as 0, 1, 0.
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if ((device != ALL && tap != device) || !(element->is_pfl() || element->get_pfl_flag()))
            continue;
        for (unsigned k = 0; k < element->get_n_children(); ++k) {
            if (element->get_child_operation_mask(k) == 0)
                continue;
            const unsigned page = element->get_actual_flash_page_index(k);
            if (m_page_indices.empty() || m_page_indices.back() != page)
                m_page_indices.push_back(page);
        }
    }

    if (!found || !selected || !m_node)
        return false;
    m_n_flash = get_n_flash(m_node);
    // The count comes from the hardware and becomes the upper bound for the index into the
    // per-flash members such as m_cfi, so it is checked before the first flash is touched.
    if (m_n_flash < 1 || m_n_flash > N_FLASH || !flash_count_matches_elements())
        return false;

    // Once false, the result stays false. The loop still goes on to the later flashes unless
    // identify_flash asks it to stop.
    bool result = true;
    bool previous_identified = true;
    for (unsigned f = 0; f < m_n_flash; ++f) {
        bool stop = false;
        if (previous_identified && !set_active_flash_index(m_node, f)) {
            result = false;
            previous_identified = false;
            m_active_flash = f;
            continue;
        }
        previous_identified = identify_flash(device, f, &stop);
        // Every flash must be identified for the access to succeed.
        result = result && previous_identified;
        if (stop)
            break;
    }
    free_raw_buffers();
    // An identification that went on past a refused flush (posted) proves
    // nothing.
    return result && !m_server_failed;
}

// Compares the count the loader reports with the count each selected element is set up for, and
// fails at the first difference. It relies on m_n_flash, so init must have read that first.
bool PGME_PFL_ALGORITHM::flash_count_matches_elements()
{
    // Each flash is identified against the element's record of it, and each
    // flash page of the file goes to the flash of its index: an element set
    // up for another number of flashes is set up for other hardware.
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        // The tap position indexes m_op_mask, hence the range check before it is used. Elements
        // that are not active in this access are passed over, whatever count they carry.
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active() || element->get_n_sec_devices() == m_n_flash)
            continue;
        debug("Device %d PFL IP reports %d flash devices, the device is set up for %d", int(tap + 1), int(m_n_flash),
              int(element->get_n_sec_devices()));
        // While a name is only being probed for, a mismatch is an ordinary answer, so it goes to
        // the debug log and not to the user.
        if (!m_quiet_discovery)
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(int(tap + 1)));
        return false;
    }
    return true;
}

// Builds the device name from a size in Mbit: 512 gives CFI_512Mb and 2048 gives CFI_2Gb. For a
// pair the size is that of both chips together and the name shows one half, so 1024 gives
// 2*CFI_512Mb and 2048 gives 2*CFI_1Gb.
std::string PGME_PFL_ALGORITHM::size_name(uint64_t m, bool dual) const
{
    if (!dual)
        return m < 1024 ? "CFI_" + std::to_string(m) + "Mb" : "CFI_" + std::to_string(m >> 10) + "Gb";
    const uint64_t h = m / 2;
    if (m < 2048)
        return "2*CFI_" + std::to_string(h) + "Mb";
    const uint64_t k = h > 3071 ? 2 : h >> 10;
    return "2*CFI_" + std::to_string(k) + "Gb";
}

// --- Identifying one flash: the attempts at 32, 16 and 8 bits (and as a
// 2 x 16 pair), each through the steps below in this order.

// What the steps of one flash's identification share.
struct PGME_PFL_ALGORITHM::IDENTIFY {
    unsigned device = 0; // init's device (DEFAULT_STATE: every element)
    unsigned flash = 0;
    unsigned tap = 0; // the selected element's
    int dev_no = 0;   // tap + 1, as messages show it
    bool enhanced = false;
    PGME_PFL_FLASH_CONFIG* record = nullptr;
    CFI_struct* cfi = nullptr;
    // The selected element's query answer and, for a 2 x 16 pair, that of
    // the upper half; the per-element buffers by tap position.
    uint8_t* raw = nullptr;
    uint8_t* raw2 = nullptr;
    std::vector<uint8_t*> raw_ptrs, raw2_ptrs, auto_ptrs;
    // Starts true and, once cleared, is not set again for this flash. It is cleared by an
    // unsuitable command set, an unsuitable device id or a missing match, and decide_attempt looks
    // at it for pairs only.
    bool dual_acceptable = true;
    // Set when a pair attempt is given up. It keeps decide_attempt from starting a second one,
    // without which the 32-bit and the pair attempt would follow each other forever.
    bool dual_tried = false;
    // Of the attempt in hand.
    bool attempt_ok = true;
    bool matched = false;
    bool identified = false;
    uint64_t bits = 0; // flash size
    bool regions_decoded = false;
    // Stricter than regions_decoded: at most four regions and a known command set. The autoselect
    // read depends on it, while the report needs just the decoded regions.
    bool regions_valid = false;
    unsigned id = 0, second_id = 0;
};

// Runs attempts until one is accepted or none is left. The loop ends because a failed query halves
// the bus width from 32 to 16 to 8, and the pair is tried at most once. A true `stop` tells init
// that the database itself could not be used, so further flashes are pointless.
bool PGME_PFL_ALGORITHM::identify_flash(unsigned device, unsigned f, bool* stop)
{
    IDENTIFY s;
    s.device = device;
    s.flash = f;
    if (!begin_identification(s))
        return false;
    for (;;) {
        const QUERY query = query_attempt(s);
        if (query == QUERY::AGAIN)
            continue;
        if (query == QUERY::FAILED)
            break;
        convert_CFI_bytes_to_struct(s.cfi, s.raw);
        // The per-element buffer is freed at the end of init and cleared by the next attempt; this
        // copy is what remains per flash.
        std::memcpy(m_raw_cfi[f], s.raw, CFI_BYTES);
        // The order of these steps matters: the size and the region table depend on the command
        // set, the device id depends on the autoselect bytes read by identify_by_command_set, and
        // the match needs both the id and the size.
        decide_command_set(s);
        size_buffer_regions(s);
        s.attempt_ok = identify_by_command_set(s);
        m_crc_verify = cfg_user_ini_is_on(83, false) && !m_crc_flag;
        if (s.attempt_ok) {
            read_device_id(s);
            const MATCH match = match_database(s);
            if (match != MATCH::DONE) {
                *stop = match == MATCH::STOP;
                return false;
            }
            s.attempt_ok = decide_boot_type(s);
        }
        s.identified = s.attempt_ok && s.record->command_set != 0;
        report_flash(s);
        const ATTEMPT next = decide_attempt(s);
        if (next == ATTEMPT::AGAIN)
            continue;
        if (next == ATTEMPT::FAILED)
            s.identified = false;
        break;
    }

    debug("Flash device id match = %d", s.matched ? 1 : 0);
    if (!s.identified)
        return false;
    // The flash answered properly but is in no list. It is accepted with default programming
    // values only if the setting allows that; otherwise the user gets a message and init fails.
    if (s.matched || cfg_is_on("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", false))
        return true;
    pgme_post_msg(MSG_PGME::E::CANT_RECOGNIZE_FLASH_DEVICE(int(device + 1)));
    return false;
}

// Prepares what all attempts share: the record, the buffers and the selected element. On false,
// nothing has been queried, and the record added here stays in the list.
bool PGME_PFL_ALGORITHM::begin_identification(IDENTIFY& s)
{
    const unsigned f = s.flash;
    m_active_flash = f;
    m_flash_records->push_back(PGME_PFL_FLASH_CONFIG());
    m_flash_sizes.push_back(0);
    // This points into the list and is good until the next record is added, so it must not be kept
    // beyond this flash's identification.
    s.record = &m_flash_records->back();
    // The INI overrides of command set, device id and programming mode take effect only when this
    // is true; otherwise they are mentioned in the debug log and ignored.
    s.enhanced = PFL_IP_VERSION >= 5 && !PFL_DEFAULT_MODE;

    if (!get_pfl_info(m_node, false, false, false) || !get_pfl_info(m_node, false, false, true) ||
        sld_node_delay(m_node, 50) != SLD_OK || !get_pfl_info(m_node, false, false, false) ||
        sld_node_delay(m_node, 50) != SLD_OK)
        return false;
    if (!get_flash_access(m_node))
        return false;

    const size_t n = m_device_chain->size();
    // There is one buffer per element of the chain, selected or not, because read_block is handed
    // an array of pointers indexed by tap position.
    m_raw_cfi_dev.assign(n, std::vector<uint8_t>(CFI_BYTES, 0));
    m_raw_cfi2_dev.assign(n, std::vector<uint8_t>(CFI_BYTES, 0));
    m_raw_auto_dev.assign(n, std::vector<uint8_t>(AUTOSELECT_BYTES, 0));
    // The per-flash structures are allocated on first use and kept, so a later init reuses them.
    if (!m_cfi[f])
        m_cfi[f] = new CFI_struct();
    if (!m_raw_cfi[f])
        m_raw_cfi[f] = new uint8_t[CFI_BYTES]();
    if (!m_autoselect[f])
        m_autoselect[f] = new autoselect_struct();
    if (!m_autoselect_320e[f])
        m_autoselect_320e[f] = new autoselect_struct_stmicro_M29W320E();
    if (!m_autoselect_640g[f])
        m_autoselect_640g[f] = new autoselect_struct_stmicro_M29W640G();
    if (!m_raw_autoselect[f])
        m_raw_autoselect[f] = new uint8_t[AUTOSELECT_BYTES]();

    if (!set_active_device(ALL, ALL, s.device, false, false))
        return false;
    // With several elements selected, all of them are read, but only the answer of the first is
    // decoded and reported.
    const PGM_CHAIN_ELEMENT* element = first_selected();
    if (!element)
        return false;
    s.tap = element->get_tap_position();
    s.dev_no = int(s.tap + 1);
    // The addresses are collected after the buffers have been sized, since assign may move their
    // storage.
    for (size_t i = 0; i < n; ++i) {
        s.raw_ptrs.push_back(m_raw_cfi_dev[i].data());
        s.raw2_ptrs.push_back(m_raw_cfi2_dev[i].data());
        s.auto_ptrs.push_back(m_raw_auto_dev[i].data());
    }
    s.raw = m_raw_cfi_dev[s.tap].data();
    s.raw2 = m_raw_cfi2_dev[s.tap].data();
    s.cfi = m_cfi[f];
    // The widest bus is tried first; query_attempt narrows it when no valid answer comes back.
    s.record->data_width = 32;
    m_dual_16bit = false;
    return true;
}

// The data width is still 32 here, as a pair is started only at that width, so the next attempt
// reads the same bus as a single flash.
void PGME_PFL_ALGORITHM::revert_to_32_bits(IDENTIFY& s)
{
    m_dual_16bit = false;
    s.dual_tried = true;
    debug("Device %d: Revert back to 32 bits flow as Virtual 32 bits doesn't match the database -- so this device "
          "might be UNKNOWN 32 bits",
          s.dev_no);
}

// Reads and checks the CFI answer for the current width. AGAIN means the width or the pair setting
// has been changed and the caller should simply call once more; FAILED is final.
PGME_PFL_ALGORITHM::QUERY PGME_PFL_ALGORITHM::query_attempt(IDENTIFY& s)
{
    PGME_PFL_FLASH_CONFIG& record = *s.record;
    // Everything the previous attempt found is dropped except the data width, which carries the
    // progress from one attempt to the next.
    record = PGME_PFL_FLASH_CONFIG{"unknown", 0, 0, 0, record.data_width, 0, 0, 0, 0, 0};
    m_st_cmd_set3 = m_st_cmd_set2 = m_kelda = m_device_227e = m_instant_block_lock = false;
    s.identified = s.matched = false;
    uint8_t* raw = s.raw;
    const uint8_t* raw2 = s.raw2;
    std::fill(s.raw, s.raw + CFI_BYTES, 0);
    std::fill(s.raw2, s.raw2 + CFI_BYTES, 0);
    // The buffers for the upper half are passed only for a pair; otherwise they stay zero and
    // query_ok does not look at them.
    if (!read_block(m_node, s.raw_ptrs.data(), 0, CFI_BYTES, true, QUERY_COMMAND, QUERY_ADDRESS,
                    m_dual_16bit ? s.raw2_ptrs.data() : nullptr))
        return QUERY::FAILED;
    if (cfg_is_on("PGME_PFL_EXTENSIVE_DEBUG_MSG", false)) {
        for (unsigned i = 0; i < QUERY_DUMP_BYTES; ++i)
            debug("Device %d CFI byte 0x%04X: 0x%02X", s.dev_no, i, unsigned(raw[i]));
        if (m_dual_16bit)
            for (unsigned i = 0; i < QUERY_DUMP_BYTES; ++i)
                debug("Device (Virtual) %d CFI byte 0x%04X: 0x%02X", s.dev_no, i, unsigned(raw2[i]));
    }
    // The CFI signature starts at word address 0x10, and each word takes two bytes, so 'Q' is
    // expected at byte 32 and 'R' at byte 34.
    auto query_ok = [&]() {
        if (raw[32] != 'Q' || raw[34] != 'R')
            return false;
        if (!m_dual_16bit)
            return true;
        if (std::memcmp(raw, raw2, DUAL_AGREE_BYTES) != 0)
            return false;
        // The extended query of the pair, at 2P with P from the flash:
        // compared only inside the answer.
        const unsigned P = unsigned(raw[2 * 0x16] << 8 | raw[2 * 0x15]);
        // P comes from the flash and can be as large as 0xFFFF, so the end of the range is tested
        // before the comparison reads it. With P = 0x40 the bytes 128 to 147 are compared.
        return 2 * P + DUAL_AGREE_EXT_BYTES <= CFI_BYTES &&
               std::memcmp(raw + 2 * P, raw2 + 2 * P, DUAL_AGREE_EXT_BYTES) == 0;
    };
    bool check = query_ok();
    // The spreading loop runs downwards because source and target share the buffer. Going upwards,
    // raw[2] would be overwritten before it was moved to raw[4]. Afterwards a 'Q' received at byte
    // 16 sits at byte 32, where query_ok looks for it.
    if (record.data_width == 8) {
        // An 8-bit-only flash answers at consecutive bytes: spread to the
        // even bytes of the 16-bit layout, the odd ones cleared.
        if (!check)
            for (int k = 127; k >= 0; --k)
                raw[2 * k] = raw[k];
        // This is done even if the signature was already in place, so that the odd bytes cannot
        // disturb the decoding of 16-bit fields.
        for (unsigned i = 1; i < CFI_BYTES; i += 2)
            raw[i] = 0;
        if (!check)
            check = query_ok();
    }
    if (check)
        return QUERY::PASSED;
    if (m_dual_16bit) {
        // A pair that fails the query goes back to one 32-bit flash.
        revert_to_32_bits(s);
        return QUERY::AGAIN;
    }
    // 8 bits is the narrowest width, so there is nothing left to try.
    if (record.data_width == 8) {
        debug("Device %d PFL CFI query not successful", s.dev_no);
        if (!m_quiet_discovery)
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(s.dev_no));
        return QUERY::FAILED;
    }
    record.data_width /= 2;
    return QUERY::AGAIN;
}

// Chooses the command set from the low and high byte of the CFI code, with different rules per
// width. If no rule fits it stays 0, which makes the attempt fail. The m_ flags set here steer the
// later choice of id layout, boot type and programming times.
void PGME_PFL_ALGORITHM::decide_command_set(IDENTIFY& s)
{
    PGME_PFL_FLASH_CONFIG& record = *s.record;
    const CFI_struct& cfi = *s.cfi;
    // A code stored as bytes 2, 0 gives lo = 2 and leads to the AMD set; stored as 0, 2 it gives
    // lo = 0, hi = 2 and counts as kelda, which uses the TAVIO set.
    const unsigned lo = cfi.primary_cmd_set[0] & 0xFF;
    const unsigned hi = cfi.primary_cmd_set[1] & 0xFF;
    const unsigned manufacturer = cfi.id[0];
    const bool id_227e = cfi.id[0] == 0x0089 && cfi.id[1] == 0x227E;
    const bool kelda = lo == 0 && hi == 2;
    if (record.data_width == 16 || record.data_width == 8) {
        if (lo == 1 || lo == 3 || kelda)
            record.command_set = CMD_TAVIO;
        else if (lo == 2 || lo == 4)
            record.command_set = CMD_AMD;
        m_st_cmd_set3 = lo == 3 && manufacturer == 0x20;
        m_st_cmd_set2 = lo == 2 && manufacturer == 0x20;
        m_device_227e = lo == 2 && manufacturer != 0x20 && id_227e;
        m_kelda = kelda;
    } else if (!m_dual_16bit) {
        // A single 32-bit flash is accepted in this one combination. Any other answer leaves the
        // command set at 0, and with one flash behind the loader decide_attempt then tries the 2 x
        // 16 pair.
        if (lo == 3 && (cfi.interface_code[0] & 0xFF) == 3) {
            record.command_set = CMD_TAVIO;
            m_st_cmd_set3 = true;
        }
    } else {
        // The halves of a pair are 16-bit flashes.
        if (kelda || (lo == 1 && manufacturer == 0x89))
            record.command_set = CMD_TAVIO;
        else if (lo == 2 && id_227e)
            record.command_set = CMD_AMD;
        m_kelda = kelda;
        m_device_227e = lo == 2 && id_227e;
        if (record.command_set != CMD_TAVIO && !m_device_227e)
            s.dual_acceptable = false;
    }
    // The override comes last so that it replaces whatever was detected. It changes the command
    // set alone; the flags above keep what the flash reported.
    if (OVERWRITE_PARAM_TAVIO_NSPANSION) {
        if (s.enhanced) {
            debug("Flash manufacturer is overwritten by INI: %s", PARAM_TAVIO_NSPANSION ? "Tavio" : "Spansion");
            record.command_set = PARAM_TAVIO_NSPANSION ? CMD_TAVIO : CMD_AMD;
        } else {
            debug_line("Overwritting flash manufacturer is only applicable in enhanced-mode");
        }
    }
}

void PGME_PFL_ALGORITHM::size_buffer_regions(IDENTIFY& s)
{
    PGME_PFL_FLASH_CONFIG& record = *s.record;
    CFI_struct& cfi = *s.cfi;
    const unsigned exponent = cfi.size_exponent & 0xFF;
    // An exponent of 24 gives 8 << 24 bits, which is 128 Mbit. A pair doubles that to 256, and a
    // dual die doubles it once more.
    s.bits = exponent <= LARGEST_SIZE_EXPONENT ? uint64_t(8) << exponent : 0;
    if (m_dual_16bit)
        s.bits *= 2;
    if (record.command_set == CMD_TAVIO && (cfi.ext_bytes[3] & 0x40))
        record.dual_die = 1;
    if (record.dual_die)
        s.bits *= 2;
    record.size = unsigned(s.bits >> 20);
    m_flash_sizes.back() = s.bits;
    const unsigned buffer_exponent = cfi.buffer_exponent[0] & 0xFF;
    // An exponent of 5 gives 32 bytes. Exponents from 31 up count as no buffer, which keeps both
    // the shift and the doubling for a pair within 32 bits. An exponent of 0 would mean a one-byte
    // buffer and is treated as none.
    record.buffer_bytes = buffer_exponent >= 31 ? 0 : 1u << buffer_exponent;
    if (record.buffer_bytes == 1)
        record.buffer_bytes = 0;
    if (m_dual_16bit && record.buffer_bytes)
        record.buffer_bytes *= 2;
    s.regions_decoded = decode_regions(&cfi, s.raw, m_dual_16bit, record.dual_die);
    s.regions_valid = s.regions_decoded && cfi.region_count <= 4 && record.command_set != 0;
}

// Checks that the flash really behaves like its command set: the TAVIO branch looks for the 'PRI'
// signature, the AMD branch reads the autoselect bytes that read_device_id decodes afterwards.
bool PGME_PFL_ALGORITHM::identify_by_command_set(IDENTIFY& s)
{
    const PGME_PFL_FLASH_CONFIG& record = *s.record;
    const CFI_struct& cfi = *s.cfi;
    if (record.command_set == CMD_TAVIO) {
        device_id_override_notice(s.enhanced, false);
        if (m_dual_16bit && s.dual_acceptable)
            s.dual_acceptable = pair_acceptable(cfi.id[1], s.dual_acceptable);
        bool ok = shift_flash_instruction(m_node, TAVIO_CLEAR_STATUS);
        if (cfi.ext_pri[0] != 'P' || cfi.ext_pri[1] != 'R' || cfi.ext_pri[2] != 'I')
            ok = false;
        m_instant_block_lock = (cfi.ext_bytes[0] >> 5) & 1;
        return ok;
    }
    if (record.command_set == CMD_AMD) {
        device_id_override_notice(s.enhanced, true);
        // The autoselect read needs a valid region table.
        if (!s.regions_valid)
            return false;
        std::vector<uint8_t>& a = m_raw_auto_dev[s.tap];
        std::fill(a.begin(), a.end(), 0);
        // The first reset brings the flash out of query mode. The two unlock cycles must come
        // directly before the autoselect command, which read_block sends to the first unlock
        // address. The && chain stops the sequence at the first failure.
        bool ok = set_address_instruction(m_node, 0, AMD_RESET) && set_address_instruction(m_node, AMD_UNLOCK1, 0xAA) &&
                  set_address_instruction(m_node, AMD_UNLOCK2, 0x55) &&
                  read_block(m_node, s.auto_ptrs.data(), 0, AUTOSELECT_BYTES, true, AUTOSELECT_COMMAND, AMD_UNLOCK1,
                             nullptr);
        if (ok) {
            if (record.data_width == 8)
                for (unsigned i = 1; i < AUTOSELECT_BYTES; i += 2)
                    a[i] = 0;
            std::memcpy(m_raw_autoselect[s.flash], a.data(), AUTOSELECT_BYTES);
            // Without this reset the flash would keep answering with its ids instead of its
            // contents.
            ok = set_address_instruction(m_node, 0, AMD_RESET);
        }
        return ok;
    }
    // No command set: quiet, or silent before the 2 x 16 try.
    const bool silent = m_quiet_discovery || (record.data_width == 32 && !s.dual_tried && !m_dual_16bit);
    if (!silent)
        pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(s.dev_no));
    return false;
}

// Puts the manufacturer in the upper and the device in the lower 16 bits: 0x0089 and 0x8901 give
// 0x00898901. The TAVIO id comes from the CFI structure, the AMD-type ids from the autoselect
// copy. second_id stays 0 where the layout has none.
void PGME_PFL_ALGORITHM::read_device_id(IDENTIFY& s)
{
    const CFI_struct& cfi = *s.cfi;
    const int dev_no = s.dev_no;
    const bool overridden = OVERWRITE_CFI_DEVICE_ID && s.enhanced;
    s.id = s.second_id = 0;
    if (s.record->command_set == CMD_TAVIO) {
        s.id = overridden ? unsigned(CFI_DEVICE_ID) : (unsigned(cfi.id[0]) << 16) | cfi.id[1];
        debug("Device %d CFI Flash device ID = 0x%08X", dev_no, s.id);
        return;
    }
    const uint8_t* a = m_raw_autoselect[s.flash];
    for (unsigned i = 0; i < AUTOSELECT_BYTES; ++i)
        debug("Device %d autoselect byte 0x%04X: 0x%02X", dev_no, i, unsigned(a[i]));
    auto four_lines = [&](const autoselect_struct& r) {
        debug("Device %d Autoselect manufacturer ID = 0x%02X", dev_no, unsigned(r.manufacturer_id));
        debug("Device %d Autoselect device ID = 0x%02X", dev_no, unsigned(r.device_id));
        debug("Device %d Autoselect extended device ID 1 = 0x%02X", dev_no, unsigned(r.extended_device_id1));
        debug("Device %d Autoselect extended device ID 2 = 0x%02X", dev_no, unsigned(r.extended_device_id2));
        s.id = unsigned(r.manufacturer_id) << 16 | r.device_id;
        s.second_id = unsigned(r.extended_device_id1) << 16 | r.extended_device_id2;
    };
    // Masking with 0xFE lets the low bytes 0x56 and 0x57 through to the other layout, which has no
    // extended ids.
    if (m_st_cmd_set2 && (cfi.id[1] & 0xFE) != 0x56) {
        convert_autoselect_bytes_to_struct_stmicro_M29W640G(m_autoselect_640g[s.flash], a);
        four_lines(*m_autoselect_640g[s.flash]);
        debug("Device %d CFI Flash device ID = 0x%08X 0X%08X", dev_no, s.id, s.second_id);
    } else if (m_st_cmd_set2) {
        convert_autoselect_bytes_to_struct_stmicro_M29W320E(m_autoselect_320e[s.flash], a);
        const autoselect_struct_stmicro_M29W320E& r = *m_autoselect_320e[s.flash];
        debug("Device %d Autoselect manufacturer ID = 0x%02X", dev_no, unsigned(r.manufacturer_id));
        debug("Device %d Autoselect device ID = 0x%02X", dev_no, unsigned(r.device_id));
        s.id = unsigned(r.manufacturer_id) << 16 | r.device_id;
        debug("Device %d CFI Flash device ID = 0x%08X", dev_no, s.id);
    } else {
        convert_autoselect_bytes_to_struct(m_autoselect[s.flash], a);
        four_lines(*m_autoselect[s.flash]);
        if ((s.id & 0xFF00FF) == 0x1007E)
            debug("Device %d CFI Flash device ID = 0x%08X 0X%08X", dev_no, s.id, s.second_id);
        else
            debug("Device %d CFI Flash device ID = 0x%08X", dev_no, s.id);
    }
    // The override is applied after decoding, so the debug log above still shows what the flash
    // itself reported.
    if (overridden) {
        s.id = unsigned(CFI_DEVICE_ID);
        s.second_id = unsigned(CFI_DEVICE_ID_SPANSION);
    }
}

// Finds the generic record for the flash's size, then searches the user list and that record's
// parts for the id. FAILED gives up on this flash, STOP also ends init's loop, and DONE means
// programming values are set, whether or not a match was found.
PGME_PFL_ALGORITHM::MATCH PGME_PFL_ALGORITHM::match_database(IDENTIFY& s)
{
    PGME_PFL_FLASH_CONFIG& record = *s.record;
    // The generic record of one flash's size: 727 + log2(Mbit), 1 Mbit and
    // below at 727.
    uint64_t mbit = s.bits >> 20;
    if (m_dual_16bit)
        mbit /= 2;
    unsigned log2 = 0;
    // Rounds down to a power of two. For 128 Mbit the loop stops at log2 = 7, which gives code
    // 734; 200 Mbit gives the same.
    while (log2 < 63 && (uint64_t(2) << log2) <= mbit)
        ++log2;
    const unsigned code = mbit < 2 ? unsigned(DEV_DEVICE_CFI_1MB) : unsigned(DEV_DEVICE_CFI_1MB) + log2;
    // The exponent is tested as well as the code, because an oversized exponent leaves the size at
    // 0, which would otherwise pass for the smallest record.
    if ((s.cfi->size_exponent & 0xFF) > LARGEST_SIZE_EXPONENT || code > DEV_DEVICE_CFI_4GB) {
        // Larger than any generic record: an unknown flash, not a fault of
        // the database.
        pgme_post_msg(MSG_PGME::E::CANT_RECOGNIZE_FLASH_DEVICE(int(s.device + 1)));
        return MATCH::FAILED;
    }
    const PGM_DEVICE* generic = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_ENUM(code));
    if (!generic) {
        internal_error("device != NULL", __LINE__);
        return MATCH::STOP;
    }
    const std::vector<PGMIO_PCF_FILE_INFO>* infos =
        PGM_PCF_CONTAINER::instance()->get_pcf_file_info(generic->get_pcf_name());
    if (!infos || infos->empty())
        return MATCH::STOP;

    // User-defined flashes go first and win over the database; after a hit there the loop below
    // ends before it looks at a part.
    s.matched = match_user_flash(s);
    const bool interface3 = (s.cfi->interface_code[0] & 0xFF) == 3;
    for (const PGMIO_CFI_PART& part : infos->front().get_cfi_parts()) {
        if (s.matched)
            break;
        if (interface3)
            rewrite_regions(s.cfi, s.id);
        if (!part_matches(part, record.command_set, s.id, s.second_id, record.buffer_bytes, m_dual_16bit))
            continue;
        apply_part(s, part);
        s.matched = true;
    }
    // FLASH_DEFAULT_MODE stays set until the next init, so after one miss the later attempts and
    // flashes get the default values too, even if they are matched.
    if (!s.matched || FLASH_DEFAULT_MODE) {
        if (!s.matched) {
            FLASH_DEFAULT_MODE = true;
            s.dual_acceptable = false;
        }
        record.mode = m_st_cmd_set3 && record.data_width == 32 ? MOD_BUFF : MOD_WORD;
        record.typical_time = DEFAULT_TYPICAL_US;
        record.maximum_time = DEFAULT_MAXIMUM_US;
        record.check_status = 0;
        if (!m_quiet_discovery)
            pgme_post_msg(MSG_PGME::I::BCX_DUMMY_MESSAGE("Using default flash programming values"));
    }
    return MATCH::DONE;
}

// The first fitting entry wins. TAVIO ids must agree in full; for AMD-type flashes both ids are
// compared under the mask, so a user device id of 0x7E also fits a flash that reports 0x227E.
bool PGME_PFL_ALGORITHM::match_user_flash(IDENTIFY& s)
{
    PGME_PFL_FLASH_CONFIG& record = *s.record;
    for (const FLASH_DEVICE& user : PGM_USER_FLASH::get_user_defined_flash()) {
        const unsigned uid = user.manufacturer_id << 16 | (user.device_id & 0xFFFF);
        const bool hit = record.command_set == CMD_TAVIO
                             ? user.tavio_command_set && uid == s.id
                             : !user.tavio_command_set && masked_equal(uid, s.id, 0x00FF00FF) &&
                                   masked_equal(user.second_id, s.second_id, 0x00FF00FF);
        if (!hit)
            continue;
        // An entry without buffer times describes a flash to be programmed word by word. Clearing
        // the size here makes programming_mode choose that.
        if (user.typ_buffer_us == 0 && user.max_buffer_us == 0)
            record.buffer_bytes = 0;
        std::strncpy(m_user_flash_name, user.name.c_str(), sizeof m_user_flash_name - 1);
        m_user_flash_name[sizeof m_user_flash_name - 1] = '\0';
        // The record holds a bare pointer to its name. It refers to this list entry because
        // m_user_flash_name is overwritten by the next user flash that matches.
        m_record_names.push_back(m_user_flash_name);
        record.name = m_record_names.back().c_str();
        record.mode = programming_mode(record.buffer_bytes);
        record.typical_time = record.mode == MOD_WORD ? user.typ_word_us : user.typ_buffer_us;
        record.maximum_time = record.mode == MOD_WORD ? user.max_word_us : user.max_buffer_us;
        return true;
    }
    return false;
}

// Fills the record from the matched part. The buffer size is corrected first, then the mode
// follows from it, and the times follow from the mode. The corrections must come after
// part_matches, which compares the size the flash reported.
void PGME_PFL_ALGORITHM::apply_part(IDENTIFY& s, const PGMIO_CFI_PART& part)
{
    PGME_PFL_FLASH_CONFIG& record = *s.record;
    if (record.buffer_bytes == 64 && record.size == 1024 && record.command_set == CMD_AMD && !m_st_cmd_set2)
        record.buffer_bytes = 32;
    if (record.buffer_bytes == 1024 && record.data_width == 8 && quarter_buffer_part(s.id, s.second_id))
        record.buffer_bytes = 256;
    if (part.typ_buffer_us == 0 && part.max_buffer_us == 0)
        record.buffer_bytes = 0;
    debug("VESKAR device %d CFI Flash Boot Type = %s", s.dev_no, part.top_boot ? "Top Boot" : "Bottom Boot");
    record.name = part.name;
    record.check_status = part.check_status;
    record.mode = programming_mode(record.buffer_bytes);
    if (OVERWRITE_PARAM_WORD_NBUFFER) {
        if (s.enhanced) {
            record.mode = PARAM_WORD_NBUFFER ? MOD_WORD : MOD_BUFF;
            debug("Flash programming mode is overwritten by INI: %s mode", PARAM_WORD_NBUFFER ? "word" : "buffer");
        } else {
            debug_line("Overwritting flash programming mode is only applicable in enhanced-mode");
        }
    }
    if (record.mode == MOD_BUFF) {
        record.typical_time = FLASH_BUFF_PGM_PULSE_US ? unsigned(FLASH_BUFF_PGM_PULSE_US) : part.typ_buffer_us;
        record.maximum_time = part.max_buffer_us;
        // Outside enhanced mode these flashes get the part's maximum as their typical time, and
        // this also replaces a pulse time taken from the settings.
        if (!s.enhanced && record.command_set == CMD_TAVIO && !m_st_cmd_set3)
            record.typical_time = part.max_buffer_us;
    } else if (record.check_status || s.enhanced) {
        record.typical_time = FLASH_WORD_PGM_PULSE_US ? unsigned(FLASH_WORD_PGM_PULSE_US) : part.typ_word_us;
        record.maximum_time = part.max_word_us;
    } else {
        // With neither a status check nor enhanced mode, the longer maximum time serves as the
        // typical one; a part with typ 60 and max 200 gets 200. If the part gives no maximum, its
        // typical time is used.
        record.typical_time = FLASH_WORD_PGM_PULSE_US ? unsigned(FLASH_WORD_PGM_PULSE_US)
                              : part.max_word_us   ? part.max_word_us
                                                   : part.typ_word_us;
        record.maximum_time = part.max_word_us;
    }
}

// Finds out whether the small blocks lie at the top and, if so, reverses the region table.
// Returning false fails the attempt, which happens when the extended table is not usable or there
// are too many regions.
bool PGME_PFL_ALGORITHM::decide_boot_type(IDENTIFY& s)
{
    const PGME_PFL_FLASH_CONFIG& record = *s.record;
    CFI_struct& cfi = *s.cfi;
    // Only AMD-type flashes and command-set-3 flashes of manufacturer 0x20
    // have a boot type.
    if (record.command_set != CMD_AMD && !m_st_cmd_set3)
        return true;
    auto boot_line = [&](bool top) {
        debug("Device %d CFI Flash Boot Type = %s", s.dev_no, top ? "Top Boot" : "Bottom Boot");
    };
    const unsigned P = unsigned((cfi.primary_table_addr[1] & 0xFF) << 8 | (cfi.primary_table_addr[0] & 0xFF));
    const bool pri = cfi.ext_pri[0] == 'P' && cfi.ext_pri[1] == 'R' && cfi.ext_pri[2] == 'I';
    bool top_boot = false;
    bool decided = false;
    if (P == 0x40 && pri) {
        // The version is two ASCII digits, so "10" is 0x3130 and "11" is 0x3131. Only versions
        // after 1.0 have their boot type read from the extended table.
        const unsigned version = unsigned(cfi.ext_version[0] & 0xFF) << 8 | (cfi.ext_version[1] & 0xFF);
        if (version > 0x3130) {
            top_boot = (cfi.ext_bytes[10] & 0xFF) == 3;
            boot_line(top_boot);
            decided = true;
        } else if (record.command_set == CMD_AMD && !m_st_cmd_set2) {
            // m_autoselect is filled by read_device_id just for flashes without m_st_cmd_set2,
            // which is why the condition above excludes the others.
            top_boot = (m_autoselect[s.flash]->device_id >> 7) & 1;
            boot_line(top_boot);
            decided = true;
        }
    } else if ((P & 0xFF) == 0x40 && !m_st_cmd_set3) {
        return false;
    }
    // Flashes with m_st_cmd_set3 take their boot type from the device id in any case, replacing an
    // earlier decision; AMD-type ones do so only if their table lies elsewhere. The mask drops bit
    // 1, so 0x8838 and 0x883A both count as top boot.
    if ((m_st_cmd_set3 || (record.command_set == CMD_AMD && (P & 0xFF) != 0x40)) && (!decided || m_st_cmd_set3)) {
        top_boot = (cfi.id[1] & 0xFFFD) == 0x8838;
        boot_line(top_boot);
    }
    if (!top_boot)
        return true;
    if (cfi.region_count > 4)
        return false;
    reverse_regions(&cfi);
    return true;
}

// Runs for each attempt that got as far as a programming decision or failed its command set, so
// one flash can be reported more than once, for example as unknown at 32 bits and then again as a
// pair.
void PGME_PFL_ALGORITHM::report_flash(const IDENTIFY& s)
{
    const PGME_PFL_FLASH_CONFIG& record = *s.record;
    const int dev_no = s.dev_no;
    if (!m_quiet_discovery) {
        const int f = int(s.flash + 1), width = int(record.data_width);
        if (record.command_set == 0)
            pgme_post_msg(MSG_PGME::I::BCX_DUMMY_MESSAGE(VORDAN::fmt_sprintf(
                "Device %d CFI Flash %d is an unknown device (%d bits data bus)", dev_no, f, width)));
        else
            pgme_post_msg(MSG_PGME::I::BCX_DUMMY_MESSAGE(VORDAN::fmt_sprintf(
                "Device %d CFI Flash %d is %s (%d bits data bus)", dev_no, f,
                s.matched                         ? record.name
                : record.command_set == CMD_TAVIO ? "Generic TAVIO device"
                                                  : "Generic AMD device",
                width)));
    }
    debug("Device %d CFI Flash device name = %s", dev_no, record.name);
    debug("Device %d CFI Flash programming mode = %s", dev_no,
          record.mode == MOD_BUFF ? "buffered programming" : "word programming");
    debug("Device %d CFI Flash density = %dMbit", dev_no, int(record.size));
    debug("Device %d CFI Flash data width = %d", dev_no, int(record.data_width));
    debug("Device %d CFI Flash typical programming time = %dus", dev_no, int(record.typical_time));
    debug("Device %d CFI Flash maximum programming time = %dus", dev_no, int(record.maximum_time));
    debug("Device %d CFI Flash buffer size = %d bytes", dev_no, int(record.buffer_bytes));
    debug("Device %d CFI Flash check program status = %s", dev_no, record.check_status ? "on" : "off");
    debug("Device %d CFI Flash dual-die = %s", dev_no, record.dual_die ? "true" : "false");
    if (!s.regions_decoded)
        return;
    const unsigned regions = s.cfi->region_count;
    for (unsigned r = 0; r < regions; ++r) {
        const CFI_REGION& region = s.cfi->regions[r];
        if (regions == 1)
            debug("Device %d CFI Flash erase block region: %d blocks of size %dKByte", dev_no, int(region.blocks),
                  int(region.bytes / 1024));
        else
            debug("Device %d CFI Flash erase block region %d: %d blocks of size %dKByte", dev_no, int(r + 1),
                  int(region.blocks), int(region.bytes / 1024));
    }
}

// Accepts the attempt, asks for another or gives up. A pair is tried only if the loader has a
// single flash and the 32-bit attempt failed after a valid query. A pair that fails or is not
// acceptable goes back to 32 bits once.
PGME_PFL_ALGORITHM::ATTEMPT PGME_PFL_ALGORITHM::decide_attempt(IDENTIFY& s)
{
    if (s.identified && (!m_dual_16bit || s.dual_acceptable))
        return ATTEMPT::DONE;
    if (!s.identified && s.record->data_width == 32 && m_n_flash == 1 && !s.dual_tried && !m_dual_16bit) {
        m_dual_16bit = true;
        debug("Device %d: Trying with (Virtual 32 bits) 2x16Bits flow as we can Query but device info can't match "
              "the database",
              s.dev_no);
        return ATTEMPT::AGAIN;
    }
    if (m_dual_16bit) {
        revert_to_32_bits(s);
        return ATTEMPT::AGAIN;
    }
    return ATTEMPT::FAILED;
}

// Probes one element and returns the name of its first flash, or an empty string. A provisional
// child device is set up so that init has something to work on, and it is taken down again on
// success and failure alike.
std::string PGME_PFL_ALGORITHM::get_cfi_string(unsigned device)
{
    if (device >= m_device_chain->size())
        return "";
    PGM_CHAIN_ELEMENT* element = (*m_device_chain)[device];
    std::string result = "CFI_1Gb";
    element->setup_cfi_child_device(&result, 1, false);
    m_quiet_discovery = true;
    const bool ok = init(device);
    m_quiet_discovery = false;
    // The size is fetched before end is called, and an empty list, left when init failed early,
    // counts as size 0.
    const uint64_t m = m_flash_records->empty() ? 0 : (*m_flash_records)[0].size;
    if (ok && m != 0) {
        result = size_name(m, m_dual_16bit);
    } else {
        result = "";
        element->set_pfl_request_flag(false);
    }
    // The qualified call runs this class's end even if a derived class overrides it.
    PGME_PFL_ALGORITHM::end(device);
    element->set_bitfield(nullptr);
    element->set_child_operation_mask(0, device);
    return result;
}

// Appends one name per flash, all or nothing: if init fails or a single flash has no size, the
// list comes back empty. With a count of 0 the probe still runs but no names are written.
void PGME_PFL_ALGORITHM::get_cfi_string_list(std::vector<std::string>* out, unsigned device, unsigned count)
{
    if (!out || device >= m_device_chain->size())
        return;
    PGM_CHAIN_ELEMENT* element = (*m_device_chain)[device];
    const size_t first = out->size();
    out->resize(first + count);
    element->setup_cfi_child_devices("CFI_1GB", 1, count);
    m_quiet_discovery = true;
    const bool ok = init(device);
    m_quiet_discovery = false;
    if (count != 0) {
        bool all = true;
        for (unsigned i = 0; i < count; ++i)
            all = all && ok && i < m_flash_records->size() && (*m_flash_records)[i].size != 0;
        if (all) {
            for (unsigned i = 0; i < count; ++i)
                (*out)[first + i] = size_name((*m_flash_records)[i].size, false);
        } else {
            element->set_pfl_request_flag(false);
            out->clear();
        }
    }
    PGME_PFL_ALGORITHM::end(device);
    element->set_bitfield(nullptr);
    element->set_child_operation_mask(0, device);
}
