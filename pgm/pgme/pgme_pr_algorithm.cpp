// Partial reconfiguration: a PR bitstream streamed into the PR controller node of a running design.
#include "pgme_pr_algorithm.h"

#include "pgm_debug.h"
#include "pgme_msgs.h"
#include "pgme_pfl_algorithm.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "vordan_fmt.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

// Given as an index, this selects the whole chain: set_active_device compares its index with
// DEFAULT_STATE, and program skips its own index filter. init passes it as the operation mask as
// well.
constexpr unsigned ALL = DEFAULT_STATE;

// The PR controller's node on the debug hub.
constexpr unsigned PR_IP_MANUFACTURER_ID = 110;
constexpr unsigned PR_IP_NODE_TYPE = 113; // 'q'
constexpr unsigned NODE_LOCK_MS = 10000;

// The controller answers within this many seconds or not at all.
constexpr uint64_t ACCESS_TIMEOUT_SEC = 10;
constexpr unsigned RETRY_IDLE_CLOCKS = 5000;
constexpr unsigned STATUS_POLL_IDLE_CLOCKS = 1000;
constexpr unsigned STATUS_POLLS = 100;
// A reset that leaves the controller busy is repeated up to this many times; a failed access
// before the last attempt ends the loop sooner.
constexpr unsigned RESET_ATTEMPTS = 8;
// Clocks between the two PR requests of a double PR cycle.
constexpr unsigned BACK_TO_BACK_IDLE_CLOCKS = 5000;
constexpr unsigned END_IDLE_CLOCKS = 1000;
// With an enhanced-compressed bitstream the decompression FIFO is drained
// before every 32nd word.
constexpr unsigned FIFO_WORDS = 32;
constexpr unsigned DEBUG_WORDS = 20;

// Bits of the status word by name, in bit order (decode_pr_info).
const char* const STATUS_BIT_NAMES[PR_IP_STATUS_N_BITS] = {
    "CRC_ERROR",
    "PR_ERROR",
    "PR_DONE",
    "PR_READY",
    "FREEZE",
    "READY_FOR_PR_DATA",
    "JTAG_STATE_IDLE",
    "JTAG_STATE_BIT0",
    "JTAG_STATE_BIT1",
    "JTAG_STATE_BIT2",
    "CRC_ERROR_REG",
    "PR_ERROR_REG",
    "PR_DONE_REG",
    "INFO_INTERNAL_HOST",
    "INFO_BITSTREAM_INCOMPATIBLE_REG",
    "INFO_ENHANCED_DECOMPRESSION_IS_ENABLED",
    "INFO_FIFO_IS_EMPTY",
};

// The final verdict on a status word: the first bit that is set decides.
struct OUTCOME_RULE {
    unsigned bit;
    bool error;
    const char* text;
};
// Order matters, because the search stops at the first match. The errors stand before PR_DONE_REG,
// so a status of 0x1800, with PR_ERROR_REG and PR_DONE_REG both set, is a failure.
const OUTCOME_RULE OUTCOME_RULES[] = {
    {PR_IP_INFO_BITSTREAM_INCOMPATIBLE_REG, true, "Detected incompatible PR bitstream during operation"},
    {PR_IP_CRC_ERROR_REG, true, "Detected CRC_ERROR goes high during operation"},
    {PR_IP_PR_ERROR_REG, true, "Detected PR_ERROR goes high during operation"},
    {PR_IP_PR_DONE_REG, false, "Detected PR_DONE goes high during operation"},
};
const char* const NO_PR_DONE_TEXT = "PR_DONE did not go high at the end of the PR operation";

// The PR_DONE instruction as it stands in a bitstream, in a window of 14
// words. A plain one is these words at offsets 0 and 5 and zeros elsewhere;
// a compressed one is these seven words, the rest of the window free.
constexpr unsigned PR_DONE_WINDOW = 14;
constexpr unsigned short PLAIN_PR_DONE_FIRST = 0xFBAE;
constexpr unsigned short PLAIN_PR_DONE_SIXTH = 0x4460;
constexpr unsigned short COMPRESSED_PR_DONE[] = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0x0000, 0x000E};
// Where the second PR request goes after the first PR_DONE's first word.
constexpr unsigned PLAIN_PR_DONE_TAIL = 15;
// Both tails are added to the position of the first match. A plain match at word 100 puts the
// pause after word 115, a compressed one after word 108.
constexpr unsigned COMPRESSED_PR_DONE_TAIL = 8;

// Enhanced-compressed bitstreams begin with this word, then 0 or 1 (1: the
// bitstream needs the double PR cycle).
constexpr unsigned short ENHANCED_COMPRESSED_MARK = 0x0200;

bool bit_set(unsigned status, unsigned bit)
{
    return (status >> bit) & 1;
}

// 56 is 8 + 16 + 32, so bits 3 to 5 must be set and bits 0 to 2 clear, while higher bits are
// ignored. 0x78 passes; 0x3C fails because PR_DONE is up.
bool is_ready(unsigned status)
{
    // PR_READY, FREEZE and READY_FOR_PR_DATA, no error and PR_DONE low.
    return (status & 63) == 56;
}

// Needs JTAG_STATE_IDLE (bit 6) set and FREEZE (bit 4) clear. 0x40 is idle and 0x50 is not;
// neither is 0, so a status variable that was never filled in cannot pass for an idle controller.
bool is_idle(unsigned status)
{
    return (status & 0x50) == 0x40;
}

// Looks at the _REG bits and not at the CRC_ERROR and PR_ERROR bits at positions 0 and 1. These
// are the same three bits that OUTCOME_RULES counts as errors.
bool has_stream_error(unsigned status)
{
    return bit_set(status, PR_IP_CRC_ERROR_REG) || bit_set(status, PR_IP_PR_ERROR_REG) ||
           bit_set(status, PR_IP_INFO_BITSTREAM_INCOMPATIBLE_REG);
}

void debug_line(const std::string& text)
{
    // The text goes through "%s" so that a percent sign in it is not taken for a format.
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text.c_str());
}

template <typename... Args>
void debug(const char* format, const Args&... args)
{
    debug_line(VORDAN::fmt_sprintf(format, args...));
}

void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

// Whole seconds, cut off and not rounded. A test for more than 10 seconds therefore first holds
// somewhere between 10 and 11 seconds of real time.
uint64_t now_sec()
{
    return gen_clock_now_us() / 1000000;
}

} // namespace

// The shifter must not be null, since its device chain is handed to the base class. The programmer
// may be: user_stop and percent check for it.
PGME_PR_ALGORITHM::PGME_PR_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter, TAPX_CHAIN* tapx_chain,
                                     unsigned hub_hardware_id)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "PR", "PR programming algorithm",
                          "1.0", false),
      m_hub_hardware_id(hub_hardware_id),
      m_double_cycle(false)
{
    m_jtag_chain = shifter;
    // The ini file is read before the setting is queried. When on, pgme_pr_double_cycle forces the
    // double PR cycle whatever the bitstream contains.
    cfg_read_ini_file();
    m_double_cycle = cfg_is_on("pgme_pr_double_cycle", false);
}

// The flag alone is enough. init sets it once it finds a controller on the device, so from then on
// the element counts here even without a file name.
bool PGME_PR_ALGORITHM::has_pr_file(const PGM_CHAIN_ELEMENT* element)
{
    return element->get_pr_ip_flag() || !element->get_pr_file_path().filename().empty();
}

// Searches by TAP position, which need not be the element's place in the list. Gives null when no
// element has that position, so callers must check.
PGM_CHAIN_ELEMENT* PGME_PR_ALGORITHM::element_at(unsigned tap) const
{
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (element->get_tap_position() == tap)
            return element;
    return nullptr;
}

bool PGME_PR_ALGORITHM::user_stop() const
{
    return m_programmer && m_programmer->get_user_stop();
}

void PGME_PR_ALGORITHM::percent(unsigned value) const
{
    if (m_programmer)
        m_programmer->set_percent_complete(value);
}

// Rebuilds m_pr_positions on each call and returns its size. The operation mask must equal op_mask
// exactly, whereas set_active_device accepts any shared bit: an element with mask 3 is not counted
// for op_mask 1 here, but would be selected there.
unsigned PGME_PR_ALGORITHM::n_active_pr(unsigned op_mask)
{
    m_pr_positions.clear();
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (has_pr_file(element) && !element->get_pr_exclusion_flag() &&
            element->get_pr_operation_mask() == op_mask)
            m_pr_positions.push_back(element->get_tap_position());
    return unsigned(m_pr_positions.size());
}

// Recomputes the active flag of each device in the chain, so a later call replaces the earlier
// selection. Returns false when nothing was selected.
bool PGME_PR_ALGORITHM::set_active_device(unsigned op_mask, unsigned index)
{
    m_n_active = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        // m_op_mask is indexed by TAP position, so a position beyond the chain's size must not
        // reach it.
        if (tap >= m_device_chain->size())
            continue;
        const unsigned mask = element->get_pr_operation_mask();
        const bool active = has_pr_file(element) && mask != 0 && (mask & op_mask) &&
                            (index == DEFAULT_STATE || index == tap);
        m_op_mask[tap].set_active(active);
        m_n_active += active;
    }
    // The chain gets the mask only after the loop has updated the flags; handing it over earlier
    // would pass on the previous selection.
    m_jtag_chain->set_padding(index);
    m_jtag_chain->set_mask(m_op_mask);
    m_active_device = index;
    return m_n_active != 0;
}

// --- Debug-hub access

void PGME_PR_ALGORITHM::decode_sld_error(SLD_ERROR code)
{
    pgme_decode_hub_error(code, false);
}

// Remembers the last instruction and skips the scan when the same one is asked for again. Any code
// that loads another instruction must go through here, or the memory no longer matches the
// controller and a needed shift is left out.
bool PGME_PR_ALGORITHM::shift_ip_instruction(SLD_NODE* node, PGME_PR_IP_INSTRUCTION instruction)
{
    if (instruction == m_last_ip_instruction)
        return true;
    const SLD_ERROR error = sld_node_access_ir(node, instruction, nullptr, 0);
    m_last_ip_instruction = instruction;
    return error == SLD_OK;
}

// Leaves the STATUS instruction loaded, so a caller in the data phase must shift DATA again before
// sending words. Without wait it makes one read; with wait it polls until is_ready or the timeout.
// On a failed access status keeps the caller's value, which is why callers start it at 0.
bool PGME_PR_ALGORITHM::get_pr_info(SLD_NODE* node, unsigned& status, bool wait)
{
    const uint64_t start = now_sec();
    for (;;) {
        // The hub library queues the instruction and the scan; a failure of
        // either shows at the flush, and a status read that did not reach
        // the controller is no status.
        unsigned char read[4] = {};
        bool accessed = shift_ip_instruction(node, PR_IP_INSTR_STATUS);
        if (accessed) {
            sld_node_access_dr(node, status_width(), nullptr, read, 0);
            const SLD_ERROR flushed = sld_node_flush(node);
            accessed = flushed == SLD_OK;
            // What the controller holds after a failed flush is unknown.
            if (!accessed) {
                m_last_ip_instruction = PR_IP_INSTR_NONE;
                // Keeps the first failure, so later ones that follow from it do not replace the
                // cause say_lost_access reports.
                if (m_lost_access == SLD_OK)
                    m_lost_access = flushed;
            }
        }
        if (!accessed) {
            if (now_sec() - start > ACCESS_TIMEOUT_SEC)
                pgme_post_msg(MSG_PGME::E::PR_ACCESS_TIMEOUT());
            else
                sld_node_rti(node, RETRY_IDLE_CLOCKS);
            return false;
        }
        // The bytes arrive lowest first. 0x40, 0x00, 0x01 make 0x010040: JTAG_STATE_IDLE and
        // INFO_FIFO_IS_EMPTY. Bits the scan did not fill stay zero because the buffer starts
        // cleared.
        status = unsigned(read[0]) | unsigned(read[1]) << 8 | unsigned(read[2]) << 16;
        decode_pr_info(status);
        // Error bits do not end the wait early: a controller that reports one is simply not ready
        // and is polled until the timeout.
        if (!wait || is_ready(status))
            return true;
        if (now_sec() - start > ACCESS_TIMEOUT_SEC) {
            pgme_post_msg(MSG_PGME::E::PR_ACCESS_TIMEOUT());
            return false;
        }
        if (sld_node_rti(node, RETRY_IDLE_CLOCKS) != SLD_OK)
            return false;
    }
}

// Clears the stored error after posting it, so a second call says nothing until another access is
// lost.
void PGME_PR_ALGORITHM::say_lost_access()
{
    if (m_lost_access != SLD_OK)
        decode_sld_error(m_lost_access);
    m_lost_access = SLD_OK;
}

void PGME_PR_ALGORITHM::decode_pr_info(unsigned status) const
{
    // Eighteen lines per read: skip making them when nobody shows them.
    if (msg_debug_level() < MSG_D_LEVEL_2)
        return;
    debug("---- PR IP INFO is 0x%08X ----", status);
    for (unsigned bit = 0; bit < PR_IP_STATUS_N_BITS; ++bit)
        debug_line(std::string("PR IP INFO - ") + STATUS_BIT_NAMES[bit] + " : " +
                   std::to_string(bit_set(status, bit)));
}

// Shifts RESET, idles, then reads the status, and repeats while the controller answers but is not
// idle. The status read loads STATUS, so the next RESET is a new instruction and is not dropped as
// a repeat.
bool PGME_PR_ALGORITHM::reset_pr_ip(SLD_NODE* node)
{
    unsigned status = 0;
    for (unsigned attempt = 1; attempt <= RESET_ATTEMPTS; ++attempt) {
        if (user_stop())
            return false;
        const bool shifted = shift_ip_instruction(node, PR_IP_INSTR_RESET);
        debug_line("Resetting PR IP : Issue 5000 RTI");
        bool result = false;
        if (shifted)
            result = sld_node_rti(node, RETRY_IDLE_CLOCKS) == SLD_OK && get_pr_info(node, status, false);
        // An idle status here comes from this attempt's read: status starts at 0, which is not
        // idle, and an idle value from an earlier attempt would already have returned.
        if (is_idle(status))
            return result;
        // A lost access is not retried, and the message below is not posted for it before the last
        // attempt.
        if (!result && attempt < RESET_ATTEMPTS)
            return false;
    }
    pgme_post_msg(MSG_PGME::E::PR_ERROR_MESSAGE(
        "Can't reset the PR IP. This issue occured because the design was corrupted by an incompatible PR "
        "bitstream in the previous PR operation. You must reconfigure the device with a good design."));
    return false;
}

// Two results in one call: the return value tells whether the controller could be reached, and
// error whether it reported a fault. error is left alone when the read fails.
bool PGME_PR_ALGORITHM::error_detection_during_pr(SLD_NODE* node, bool& error)
{
    unsigned status = 0;
    if (!get_pr_info(node, status, false))
        return false;
    error = has_stream_error(status);
    // The status read replaced the DATA instruction; without this shift the following stream words
    // would be scanned into the STATUS register.
    return shift_ip_instruction(node, PR_IP_INSTR_DATA);
}

// Polls up to 100 times with 1000 idle clocks after each miss, so it gives up after 100,000 idle
// clocks. Only the timeout posts a message here; a lost access just returns false. STATUS stays
// loaded on return.
bool PGME_PR_ALGORITHM::wait_for_status_bit(unsigned bit, const char* timeout_text)
{
    for (unsigned poll = 0; poll < STATUS_POLLS; ++poll) {
        unsigned status = 0;
        if (!get_pr_info(m_node, status, false))
            return false;
        if (bit_set(status, bit))
            return true;
        if (sld_node_rti(m_node, STATUS_POLL_IDLE_CLOCKS) != SLD_OK)
            return false;
    }
    pgme_post_msg(MSG_PGME::E::PR_ERROR_MESSAGE(timeout_text));
    return false;
}

bool PGME_PR_ALGORITHM::wait_until_fifo_is_empty()
{
    return wait_for_status_bit(PR_IP_INFO_FIFO_IS_EMPTY, "Timed out waiting for fifo to be empty.");
}

bool PGME_PR_ALGORITHM::wait_until_pr_is_done()
{
    return wait_for_status_bit(PR_IP_PR_DONE_REG, "Timed out waiting for PR_DONE.");
}

// Posts the verdict as well as returning it, so call it once per operation. A status of 0, as
// after a failed read, matches no rule and ends in the NO_PR_DONE_TEXT error.
bool PGME_PR_ALGORITHM::pr_is_successful(unsigned status) const
{
    for (const OUTCOME_RULE& rule : OUTCOME_RULES) {
        if (!bit_set(status, rule.bit))
            continue;
        if (rule.error)
            pgme_post_msg(MSG_PGME::E::PR_ERROR_MESSAGE(rule.text));
        else
            pgme_post_msg(MSG_PGME::I::PR_MESSAGE(rule.text));
        return !rule.error;
    }
    pgme_post_msg(MSG_PGME::E::PR_ERROR_MESSAGE(NO_PR_DONE_TEXT));
    return false;
}

bool PGME_PR_ALGORITHM::enhanced_decompression_is_enabled(unsigned status) const
{
    // On a version 1 controller the bit is not consulted and the answer is no.
    return m_ip_version != 1 && bit_set(status, PR_IP_INFO_ENHANCED_DECOMPRESSION_IS_ENABLED);
}

// --- Bitstream

unsigned PGME_PR_ALGORITHM::extract_bit_info(unsigned first_bit, const unsigned char* data, unsigned data_bits,
                                             unsigned n_bits)
{
    // Bits are numbered from the lowest bit of the first byte. Bytes 0x34, 0x12 read as 16 bits
    // give 0x1234; with data_bits of 12 they give 0x0234, since bits past the end read as zero.
    // Null data gives 0, and bits beyond the 32nd are ignored.
    unsigned value = 0;
    for (unsigned i = 0; i < n_bits && i < 32; ++i) {
        const uint64_t bit = uint64_t(first_bit) + i;
        if (data && bit < data_bits && (data[bit / 8] >> (bit % 8)) & 1)
            value |= 1u << i;
    }
    return value;
}

// Fewer than two words, or a second word above 1, means not enhanced compressed, even when the
// first word matches.
bool PGME_PR_ALGORITHM::bitstream_is_enhanced_compressed(const unsigned short* words, unsigned count)
{
    return words && count >= 2 && words[0] == ENHANCED_COMPRESSED_MARK && words[1] <= 1;
}

bool PGME_PR_ALGORITHM::enhanced_compressed_bitstream_requires_double_pr(const unsigned short* words,
                                                                         unsigned count)
{
    return bitstream_is_enhanced_compressed(words, count) && words[1] == 1;
}

// Returns true for exactly two matches; one, or three and more, gives false. position is the first
// word of the first match and may be set even on a false return. compressed is set if any match
// was of the compressed form.
bool PGME_PR_ALGORITHM::check_bitstream_for_double_pr_cycle(const unsigned short* words, unsigned count,
                                                            unsigned& position, bool& compressed)
{
    position = 0;
    compressed = false;
    if (!words)
        return false;
    // Words past the end read as 0xFFFF, which matches neither pattern.
    auto word = [&](uint64_t i) -> unsigned short { return i < count ? words[i] : 0xFFFF; };
    unsigned found = 0;
    for (unsigned p = 0; p < count; ++p) {
        // The index is widened to 64 bits so that adding an offset near the end cannot wrap round
        // to the start of the stream.
        bool plain = word(p) == PLAIN_PR_DONE_FIRST && word(uint64_t(p) + 5) == PLAIN_PR_DONE_SIXTH;
        // Offset 5 was compared above, so it is skipped here; offsets 1 to 4 and 6 to 13 must be
        // zero. A plain match therefore needs all 14 words to lie inside the stream.
        for (unsigned k = 1; plain && k < PR_DONE_WINDOW; ++k)
            plain = k == 5 || word(uint64_t(p) + k) == 0;
        bool packed = true;
        for (unsigned k = 0; packed && k < sizeof COMPRESSED_PR_DONE / sizeof COMPRESSED_PR_DONE[0]; ++k)
            packed = word(uint64_t(p) + k) == COMPRESSED_PR_DONE[k];
        if (!plain && !packed)
            continue;
        if (packed)
            compressed = true;
        debug(plain ? "Plain PR: Found PR_DONE instruction at word addressing 0x%08X or %d"
                    : "Compressed PR: Found PR_DONE instruction at word addressing 0x%08X or %d",
              p, p);
        // Only the first match sets the position, as the pause belongs after the first PR_DONE.
        if (found == 0)
            position = p;
        ++found;
    }
    debug("Found %d PR_DONE instruction in this PR bitstream (checking available for plain and compressed "
          "bitstream)",
          found);
    if (found != 2)
        return false;
    pgme_post_msg(MSG_PGME::I::PR_MESSAGE("Found 2 PR_DONE instructions in the specified bitstream"));
    return true;
}

// --- Steps

bool PGME_PR_ALGORITHM::init(unsigned index)
{
    // Cleared before anything can fail, so an early return does not leave the result of an earlier
    // init standing.
    m_node_found = false;
    const bool selected = set_active_device(ALL, index);
    // One slot per device, null while no hub is open there. end looks its hub up in this table.
    m_hubs.assign(m_device_chain->size(), nullptr);

    SLD_HARDWARE_NAME* name = nullptr;
    unsigned count = 0;
    const unsigned* ids = nullptr;
    // A hub call the JTAG server fails (the chain or the device in use, the
    // cable gone) is said as the server's error, not as a controller not found.
    SLD_ERROR error = sld_get_hardware_name(m_hub_hardware_id, &name);
    if (error == SLD_OK)
        error = sld_refresh_device(name);
    if (error == SLD_OK)
        error = sld_get_device(name, &count, &ids);
    if (error != SLD_OK) {
        pgme_decode_hub_error(error, true);
        return false;
    }
    // ids is indexed by the same number as m_op_mask, so the hub server and the chain must agree
    // on the device count. A mismatch, like an empty selection, returns false without a message.
    if (count != m_device_chain->size() || !selected)
        return false;

    char hardware[128] = {};
    if (m_chain)
        tapx_print_hardware_name(m_chain, hardware, sizeof hardware);

    bool result = true;
    for (unsigned i = 0; i < m_device_chain->size() && result; ++i) {
        if (!m_op_mask[i].active())
            continue;
        error = sld_hub_open(name, ids[i], &m_hubs[i]);
        if (error != SLD_OK) {
            // A slot must not keep a handle from a failed open, because end passes the slot's
            // content to the close.
            m_hubs[i] = nullptr;
            if (error == SLD_ERR_NO_HUB)
                pgme_post_msg(MSG_PGME::E::PR_IP_NOT_IN_CHAIN());
            else
                pgme_decode_hub_error(error, false);
            return false;
        }
        unsigned char n_nodes = 0;
        const SLD_ERROR nodes_error = sld_hub_get_number_of_nodes(m_hubs[i], &n_nodes);
        debug("Detected hardware: %s node count->%d", static_cast<const char*>(hardware), unsigned(n_nodes));
        if (nodes_error != SLD_OK) {
            if (nodes_error == SLD_ERR_NO_HUB)
                pgme_post_msg(MSG_PGME::E::PR_IP_NOT_IN_CHAIN());
            else
                pgme_decode_hub_error(nodes_error, false);
            return false;
        }
        // n_nodes is no valid index, so it stands for "not found" after the loop.
        unsigned node_index = n_nodes;
        SLD_NODE_INFO info{};
        for (unsigned n = 0; n < n_nodes; ++n) {
            // The first node with both ids wins, and a node whose info cannot be read is passed
            // over. The break also leaves info holding the matching node, whose version is used
            // below.
            if (sld_hub_get_node_info(m_hubs[i], (unsigned char)n, &info) == SLD_OK &&
                info.manufacturer_id == PR_IP_MANUFACTURER_ID && info.node_id == PR_IP_NODE_TYPE) {
                node_index = n;
                break;
            }
        }
        if (node_index == n_nodes) {
            pgme_post_msg(MSG_PGME::E::PR_IP_NOT_IN_CHAIN());
            return false;
        }

        m_node_found = true;
        // From here on has_pr_file is true for this element.
        if (PGM_CHAIN_ELEMENT* element = element_at(i))
            element->set_pr_ip_flag(true);
        m_ip_version = info.version;
        debug("Device %d PR IP is version %d", i + 1, m_ip_version);
        // A controller this client could not open or hold is not driven.
        SLD_ERROR error = sld_node_open(m_hubs[i], node_index, &m_node);
        if (error == SLD_OK) {
            // The lock is held until end releases it. If it is refused, m_node stays open with
            // m_node_locked false, so end closes the node without sending RELEASE.
            error = sld_node_lock_manual(m_node, NODE_LOCK_MS);
            m_node_locked = error == SLD_OK;
        } else {
            m_node = nullptr;
        }
        if (error != SLD_OK) {
            decode_sld_error(error);
            return false;
        }

        unsigned status = 0;
        // The first real exchange with the controller: a node that opens and locks but does not
        // answer makes init fail here.
        result = get_pr_info(m_node, status, false);
        if (!result)
            say_lost_access();
        if (result)
            pgme_post_msg(MSG_PGME::I::PR_MESSAGE(bit_set(status, PR_IP_INFO_INTERNAL_HOST)
                                                      ? "Detected PR IP is configured as Internal Host"
                                                      : "Detected PR IP is configured as External Host"));
    }
    return result;
}

// Returns 1 on success and 0 on a user stop or the first device that fails; later devices are then
// not tried. If no device qualifies, the loop does nothing and the result is 1.
unsigned PGME_PR_ALGORITHM::program(unsigned index)
{
    debug_line("Starting to configure PR bitstream...");
    percent(0);
    // Replaces the selection made by init with the elements whose operation mask includes
    // PGM_OP_PROGRAM. The index is applied in the loop instead.
    set_active_device(PGM_OP_PROGRAM, ALL);
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active() || (index != ALL && index != tap))
            continue;
        if (user_stop())
            return 0;
        if (!program_element(element))
            return 0;
    }
    percent(100);
    return 1;
}

// Loads the file, brings the controller to idle, requests PR, streams the words, then judges the
// final status. init must have opened and locked m_node. A failed controller step skips ahead but
// does not return, so that END_DATA and the clean-up still run.
bool PGME_PR_ALGORITHM::program_element(PGM_CHAIN_ELEMENT* element)
{
    // Messages count devices from 1, TAP positions from 0.
    const unsigned position = element->get_tap_position() + 1;
    pgme_post_msg(MSG_PGME::I::PARTIAL_RECONFIG_STARTED(int(position)));

    // The PR file is read into an element of its own, for the device of the
    // element that names it (the file names no device).
    auto file = std::make_unique<PGM_CHAIN_ELEMENT>();
    file->set_device(element->get_device());
    file->set_file_path(FIO_PATH(element->get_pr_file_path().fullpath()));
    file->set_operation_mask(PGM_OP_PROGRAM);
    if (!PGM_CHAIN_ELEMENT::create_chain_element(file.get(), true, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                 false, false)) {
        internal_error("Failed to create chain element for prpof", __LINE__);
        return false;
    }
    const PGMIO_BITFIELD* data = file->get_bitfield();
    const unsigned char* data_ptr = data ? data->get_base_address() : nullptr;
    if (!data_ptr) {
        internal_error("data_ptr != NULL", __LINE__);
        return false;
    }

    const unsigned bits = data->get_n_bits();
    uint64_t bytes = (uint64_t(bits) + 7) / 8;
    // With 40 bits there are 5 bytes, raised to 6, which makes 3 words; the upper byte of the last
    // word is zero. With 32 bits nothing is added and there are 2 words.
    if (bits % 16 != 0) {
        debug_line("(databuf_bit_size % 16) != 0");
        ++bytes;
    }
    const unsigned words = unsigned((bytes + 1) / 2);
    debug("PR bitstream size (bit) : %d", bits);
    debug("PR bitstream size (byte) : %d", unsigned(bytes));
    debug("PR bitstream size (word) : %d", words);
    // A bitstream that does not end on a word boundary ends with a half
    // word: the stream is a copy padded with zero bits to whole words.
    std::vector<unsigned short> stream(words);
    for (unsigned w = 0; w < words; ++w)
        stream[w] = (unsigned short)extract_bit_info(16 * w, data_ptr, bits);

    SLD_NODE* node = m_node;
    // Drops an error left from earlier work, so that say_lost_access reports only what happened to
    // this device.
    m_lost_access = SLD_OK;
    unsigned status = 0;
    bool ok = false;
    bool reached = false;
    bool stream_error = false;
    const bool compressed_stream = bitstream_is_enhanced_compressed(stream.data(), words);

    // Steps that fail go straight to the end of the data phase.
    bool prepared = shift_ip_instruction(node, PR_IP_INSTR_TAKE) && get_pr_info(node, status, false);
    // Refused before the PR request, so no word of the stream has been sent to a controller that
    // cannot unpack it.
    if (prepared && compressed_stream && !enhanced_decompression_is_enabled(status)) {
        pgme_post_msg(MSG_PGME::E::PR_ERROR_MESSAGE(
            "This bitstream is enhanced compressed, but enhanced decompression isn't enabled in the PR IP."));
        prepared = false;
    }
    if (prepared && !is_idle(status)) {
        // Not idle although JTAG_STATE_IDLE is set means FREEZE is set too, as in 0x50. Such a
        // controller gets the IDLE instruction before the reset.
        if (bit_set(status, PR_IP_JTAG_STATE_IDLE))
            prepared = shift_ip_instruction(node, PR_IP_INSTR_IDLE);
        prepared = prepared && reset_pr_ip(node);
    }
    prepared = prepared && shift_ip_instruction(node, PR_IP_INSTR_IDLE);

    unsigned double_position = 0;
    bool two_pr_done = false;
    if (prepared) {
        bool compressed_match = false;
        two_pr_done = check_bitstream_for_double_pr_cycle(stream.data(), words, double_position, compressed_match);
        // A false return can still leave a position, so the tail is added only when exactly two
        // PR_DONE instructions were found.
        if (two_pr_done)
            double_position += compressed_match ? COMPRESSED_PR_DONE_TAIL : PLAIN_PR_DONE_TAIL;
        // Any of three causes is enough: two PR_DONE found, the ini setting, or a header whose
        // second word is 1. The header case alone sends the instruction but makes no pause in the
        // stream below.
        if (two_pr_done || m_double_cycle ||
            (compressed_stream && enhanced_compressed_bitstream_requires_double_pr(stream.data(), words))) {
            pgme_post_msg(MSG_PGME::I::PR_MESSAGE("Configuring Partial Reconfiguration IP to handle double PR cycle"));
            debug_line("Issue double PR cycle instruction");
            prepared = shift_ip_instruction(node, PR_IP_INSTR_DOUBLE_PR);
        }
    }
    if (prepared) {
        prepared = shift_ip_instruction(node, PR_IP_INSTR_REQUEST);
        if (prepared) {
            // Waits until the controller is ready for data. reached records that it got that far,
            // and the clean-up after the stream depends on it.
            reached = get_pr_info(node, status, true);
            prepared = reached;
        }
    }
    const uint64_t bytes_plus_one = bytes + 1;
    // Computed from bytes but compared with a word index, so checks come about every tenth of the
    // stream. For 200,000 bytes the first is at word 1001 and the step is 10,000, giving ten
    // checks up to word 91,001. Below 19 bytes the step is 0 and at most one check is made.
    uint64_t check_point = bytes_plus_one / 200 + 1;
    const uint64_t check_step = bytes_plus_one / 20;
    prepared = prepared && shift_ip_instruction(node, PR_IP_INSTR_DATA);

    if (prepared) {
        bool failed = false;
        if (bytes_plus_one > 1) {
            unsigned countdown = 0;
            for (unsigned w = 0; w < words && !failed && !stream_error; ++w) {
                bool fifo_failed = false;
                if (compressed_stream) {
                    if (countdown == 0) {
                        // The wait leaves STATUS loaded, so DATA is shifted again in the next
                        // statement, even after a timeout.
                        const bool drained = wait_until_fifo_is_empty();
                        fifo_failed = !(shift_ip_instruction(node, PR_IP_INSTR_DATA) && drained);
                        // With 31 here the following 31 words count down to 0, so the drain comes
                        // before words 0, 32, 64 and so on.
                        countdown = FIFO_WORDS - 1;
                    } else {
                        --countdown;
                    }
                }
                // Low byte first, whatever the host's byte order: 0x1234 goes out as 0x34, 0x12.
                const unsigned char word[2] = {(unsigned char)(stream[w] & 0xFF), (unsigned char)(stream[w] >> 8)};
                if (sld_node_access_dr(node, 16, word, nullptr, 0) != SLD_OK || fifo_failed) {
                    failed = true;
                    break;
                }
                if (w == check_point) {
                    check_point += check_step;
                    // A reported fault ends the loop through stream_error, not failed. The normal
                    // ending still runs, and stream_error then makes the operation fail whatever
                    // the final status says.
                    if (!error_detection_during_pr(node, stream_error)) {
                        failed = true;
                        break;
                    }
                }
                // Tested after the word has been sent, so the idle clocks fall between this word
                // and the next.
                if (w == double_position && (two_pr_done || m_double_cycle)) {
                    debug_line("Double PR: just sent first PR_DONE instruction");
                    debug_line("Issue 5000 RTI to meet back-to-back PR_REQUEST spec");
                    if (sld_node_rti(node, BACK_TO_BACK_IDLE_CLOCKS) != SLD_OK) {
                        failed = true;
                        break;
                    }
                }
                if (w < DEBUG_WORDS)
                    debug("The FIRST 20 PR data being programmed at data_word_count %d is 0x%04X", w,
                          unsigned(stream[w]));
                // w is below words, so the subtraction cannot wrap. Of 100 words, those from 80 to
                // 99 are shown.
                if (words - w <= DEBUG_WORDS)
                    debug("The LAST 20 PR data being programmed at data_word_count %d is 0x%04X", w,
                          unsigned(stream[w]));
                // Dividing by words + 1 keeps the value below 100, which program reports once all
                // devices are done. The 64-bit product does not overflow on long streams.
                percent(unsigned(100 * uint64_t(w) / (uint64_t(words) + 1)));
            }
        }
        if (!failed) {
            const bool done = wait_until_pr_is_done();
            // Shifted even when PR_DONE did not come, so that the data phase is closed on this
            // path as on the failing ones; ok still needs both.
            const bool ended = shift_ip_instruction(node, PR_IP_INSTR_END_DATA);
            ok = done && ended && sld_node_rti(node, END_IDLE_CLOCKS) == SLD_OK;
        } else {
            shift_ip_instruction(node, PR_IP_INSTR_END_DATA);
        }
    } else {
        shift_ip_instruction(node, PR_IP_INSTR_END_DATA);
    }

    // The final status decides, and a controller left busy is reset.
    unsigned final_status = 0;
    const bool read = get_pr_info(node, final_status, false);
    // Runs even if the read failed; final_status is then 0 and the missing PR_DONE is posted.
    const bool successful = pr_is_successful(final_status);
    bool result = ok && read && successful;
    // Clean-up is for a controller that became ready for data. It also runs on an idle one if the
    // result is bad.
    if (reached && (!result || !is_idle(final_status))) {
        bool released = true;
        if (bit_set(final_status, PR_IP_JTAG_STATE_IDLE))
            released = shift_ip_instruction(node, PR_IP_INSTR_IDLE);
        // reset_pr_ip stands first in the expression so that it runs even when the IDLE shift
        // failed.
        released = reset_pr_ip(node) && released;
        result = result && released;
    }
    if (!result || !reached || stream_error) {
        say_lost_access();
        pgme_post_msg(MSG_PGME::E::PR_ERROR_MESSAGE(VORDAN::fmt_sprintf(
            "Failed to perform Partial Reconfiguration operation at device index %d", position)));
        return false;
    }
    pgme_post_msg(MSG_PGME::I::PR_MESSAGE(VORDAN::fmt_sprintf(
        "Successfully performed Partial Reconfiguration operation at device index %d", position)));
    return true;
}

// Gives back what init took: RELEASE, unlock, then close the node and the hub at index. Returns
// true only if all of these succeed, and so false when no node was locked.
bool PGME_PR_ALGORITHM::end(unsigned index)
{
    bool result = false;
    SLD_ERROR unlocked = SLD_OK;
    // Taken before end posts anything, so it tells of earlier errors only. If there was one,
    // failures here still change the result but add no message.
    const bool said = error_said_in_pass();
    // A controller init could not lock was never taken: there is nothing to
    // release.
    if (m_node && m_node_locked && shift_ip_instruction(m_node, PR_IP_INSTR_RELEASE)) {
        result = true;
        unlocked = sld_node_unlock(m_node);
        if (unlocked != SLD_OK) {
            if (!said)
                decode_sld_error(unlocked);
            result = false;
        }
    }
    // Cleared even when the unlock was refused, so a second end does not send RELEASE again.
    m_node_locked = false;
    // A refused close fails end and is posted, unless the unlock's refusal
    // just was; the hub is closed all the same.
    SLD_HUB* hub = index < m_hubs.size() ? m_hubs[index] : nullptr;
    // The node is closed even when RELEASE or the unlock failed. An index outside m_hubs gives a
    // null hub here.
    const SLD_ERROR closed = pgme_close_sld_handles(m_node, false, &hub, 1);
    m_node = nullptr;
    if (hub)
        m_hubs[index] = nullptr;
    if (closed != SLD_OK && unlocked == SLD_OK && !said)
        decode_sld_error(closed);
    return result && closed == SLD_OK;
}
