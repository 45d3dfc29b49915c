// The parallel flash-loader bridge and its node accesses.
#include "pgme_pfl_algorithm.h"

#include "pgme_pfl_internal.h"

#include "devdb.h"
#include "pgm_debug.h"
#include "pgme_msgs.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "sup_thr.h"
#include "vordan_fmt.h"

#include <cstring>

namespace {

// Wildcard for set_active_device. As an address it skips the range test, and as a device it lets
// the whole chain take part and restarts m_n_active.
constexpr unsigned ALL = DEFAULT_STATE;

// The loader's node on the debug hub.
constexpr unsigned PFL_MANUFACTURER_ID = 110;
// discover accepts a node only when both this number and the manufacturer number match.
constexpr unsigned PFL_NODE_ID = 5;
// Node instructions go to the hub with bit 5 set: the node's address in a
// VIR of one address bit above five instruction bits.
constexpr unsigned PFL_IR_ADDRESS_BIT = 0x20;
constexpr unsigned PFL_IR_BITS = 6;
// Used for both the chain lock in fast_cable_setup and the device lock in get_lock.
constexpr unsigned DEVICE_LOCK_MS = 10000;
// The grant must come within this time; the loader is asked every 500 ms.
constexpr uint64_t ACCESS_TIMEOUT_SEC = 60;
constexpr unsigned ACCESS_POLL_MS = 500;
// The clock must be above this value, so a cable running at exactly 10 MHz is not treated as fast.
constexpr unsigned FAST_CABLE_HZ = 10000000;
// Assumed clock when the fast setting is forced by configuration. pfl_delay turns it into idle
// clocks, 25 * 24 = 600 for each step.
constexpr unsigned FORCED_FAST_MHZ = 24;
// Instruction roles of the JTAG path.
constexpr PGM_INSTR_NAME INSTR_USER0 = DEVDB_INSTR_USER0;
// USER1 routes the data shift to the node's instruction and USER0 to its data, so a node access
// over JTAG loads USER1 first and USER0 after it.
constexpr PGM_INSTR_NAME INSTR_USER1 = DEVDB_INSTR_USER1;
constexpr PGM_INSTR_NAME INSTR_RECONFIGURE = 28;
// Base families whose designs reconfigure by instruction 28 rather than by
// the loader.
constexpr unsigned RECONFIGURE_FAMILIES[] = {14, 16, 18};

using pfl_detail::debug;
using pfl_detail::debug_line;
using pfl_detail::internal_error;
using pfl_detail::put_u64;

// Whole seconds, with the fraction cut off. The difference of two readings can therefore be off by
// almost a second from the real time.
uint64_t now_sec()
{
    return gen_clock_now_us() / 1000000;
}

// Takes count bits starting at bit from, lowest bit of the lowest byte first. With bytes 0x34
// 0x12, from 4 and count 8 the result is 0x23. The buffer must cover from + count bits, and count
// must not pass 64, the width of the result.
uint64_t bits_of(const unsigned char* bytes, unsigned from, unsigned count)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i)
        if ((bytes[(from + i) / 8] >> ((from + i) % 8)) & 1)
            v |= uint64_t(1) << i;
    return v;
}

// The flag counts as well as the element's own kind, because discover sets it on a device in which
// it has found the loader.
bool is_parallel_element(const PGM_CHAIN_ELEMENT* element)
{
    return element->is_pfl() || element->get_pfl_flag();
}

} // namespace

// Static, so one value serves all objects of the class. discover overwrites it with the version of
// the loader it finds; it decides the polarity of the grant bit, the length of INFO and whether a
// flash count can be read.
unsigned PGME_PFL_ALGORITHM::PFL_IP_VERSION = 0;
// Length of an INFO shift. At 23 bits the flash index, placed from bit 27 up, is not shifted at
// all; only the 32-bit form carries it to the loader.
unsigned PGME_PFL_ALGORITHM::N_INFO_BITS = 23;
bool PGME_PFL_ALGORITHM::FLASH_DEFAULT_MODE = false;
int PGME_PFL_ALGORITHM::FLASH_WORD_PGM_PULSE_US = 0;
int PGME_PFL_ALGORITHM::FLASH_BUFF_PGM_PULSE_US = 0;
int PGME_PFL_ALGORITHM::PGM_N_RETRY = 2;
bool PGME_PFL_ALGORITHM::FLASH_USE_WORD_PGM_MODE = false;
bool PGME_PFL_ALGORITHM::PFL_DEFAULT_MODE = false;
bool PGME_PFL_ALGORITHM::OVERWRITE_PARAM_TAVIO_NSPANSION = false;
bool PGME_PFL_ALGORITHM::PARAM_TAVIO_NSPANSION = false;
bool PGME_PFL_ALGORITHM::OVERWRITE_PARAM_WORD_NBUFFER = false;
bool PGME_PFL_ALGORITHM::PARAM_WORD_NBUFFER = false;
int PGME_PFL_ALGORITHM::FIFOSM_N_RETRY = 2;
bool PGME_PFL_ALGORITHM::OVERWRITE_FIFOSM_N_READ_STATUS = false;
int PGME_PFL_ALGORITHM::FIFOSM_N_READ_STATUS = 2000;
int PGME_PFL_ALGORITHM::N_TYP_ATTEMPTS = 2;
int PGME_PFL_ALGORITHM::N_MAX_ATTEMPTS = 2;
bool PGME_PFL_ALGORITHM::OVERWRITE_CFI_DEVICE_ID = false;
int PGME_PFL_ALGORITHM::CFI_DEVICE_ID = 0;
int PGME_PFL_ALGORITHM::CFI_DEVICE_ID_SPANSION = 0;

// Tells whether the element has flash work for op_mask. Its secondary device 0 must be of the
// loader's flash family and it must have a CFI page. Then one partition from that page on, sharing
// a bit with op_mask, is enough.
bool pgme_loader_flash_requested(const PGM_CHAIN_ELEMENT* element, unsigned op_mask)
{
    const PGM_DEVICE* flash = element->get_sec_device(0);
    const int page = element->find_cfi_device_page();
    // A negative page means there is none. It must be turned away here, before the conversion to
    // unsigned below makes it a huge index.
    if (!flash || flash->get_user_family_type() != DEV_FAMILY_FLASH_LOADER || page < 0)
        return false;
    for (unsigned i = unsigned(page); i < element->get_n_children(); ++i)
        if (element->get_child_kind(i) == PGM_POF_BLOCK_PARTITION && (element->get_child_operation_mask(i) & op_mask))
            return true;
    return false;
}

// Posts nothing for SLD_OK, so a caller can hand over a result without testing it first.
void pgme_decode_sld_error(SLD_ERROR code)
{
    if (code == SLD_OK)
        return;
    if (code == SLD_ERR_UNKNOWN_HARDWARE)
        pgme_post_msg(MSG_PGME::E::UNKNOWN_HARDWARE());
    else if (code == SLD_ERR_IN_USE)
        pgme_post_msg(MSG_PGME::E::CHAIN_IN_USE());
    else
        pgme_post_msg(MSG_PGME::E::UNEXPECTED_ERROR(int(code)));
}

// Releases in the order unlock, close node, close hubs, and goes on after a failure so that later
// handles are still closed. The first error is the one returned: if the unlock fails and a hub
// close fails too, the caller sees the unlock's error. A null node and null hub entries are
// skipped.
SLD_ERROR pgme_close_sld_handles(SLD_NODE* node, bool unlock, SLD_HUB* const* hubs, size_t n_hubs)
{
    SLD_ERROR first = node && unlock ? sld_node_unlock(node) : SLD_OK;
    // A node can be open without a lock, for instance when discover was refused the lock. That is
    // no failure of the close.
    if (first == SLD_ERR_NOT_LOCKED)
        first = SLD_OK;
    if (node) {
        const SLD_ERROR e = sld_node_close(node);
        // Works because SLD_OK is zero: an earlier error stays, otherwise this step's result is
        // taken.
        first = first ? first : e;
    }
    for (size_t i = 0; i < n_hubs; ++i)
        if (hubs[i]) {
            const SLD_ERROR e = sld_hub_close(hubs[i]);
            first = first ? first : e;
        }
    return first;
}

// The table of flash addresses gets one zero entry for each device in the chain as it is now.
// set_address skips a tap beyond that size. The record list is allocated here and belongs to this
// object.
PGME_PFL_ALGORITHM::PGME_PFL_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter,
                                       TAPX_CHAIN* tapx_chain, unsigned pid, bool quiet)
    : PGME_JTAG_ALGORITHM(programmer, shifter->get_device_chain(), tapx_chain, "PFL", "PFL programming algorithm",
                          "1.0", quiet),
      m_tapx_pid(pid), m_shifter(shifter), m_flash_address(shifter->get_device_chain()->size(), 0),
      m_flash_records(new std::vector<PGME_PFL_FLASH_CONFIG>())
{
    m_jtag_chain = shifter;
    // set_active_device passes over flash devices outside this family mask, and n_active_pfl
    // returns 0 unless the mask holds this family.
    set_family_mask(DEV_FAMILY_FLASH_LOADER);
}

// Frees the tables held for each flash and the record list. Entries that were never filled may be
// null, which delete accepts. The raw buffers are arrays and need the array form. The shifter is
// not deleted here.
PGME_PFL_ALGORITHM::~PGME_PFL_ALGORITHM()
{
    for (unsigned f = 0; f < N_FLASH; ++f) {
        delete m_cfi[f];
        delete m_autoselect[f];
        delete m_autoselect_320e[f];
        delete m_autoselect_640g[f];
        delete[] m_raw_cfi[f];
        delete[] m_raw_autoselect[f];
    }
    delete m_flash_records;
}

unsigned PGME_PFL_ALGORITHM::secure(unsigned)
{
    return false;
}

// --- Node access

SLD_ERROR PGME_PFL_ALGORITHM::pfl_node_access_ir(SLD_NODE* node, unsigned value, unsigned* captured, unsigned flags)
{
    SLD_ERROR e = sld_node_access_ir(node, value, captured, flags);
    // The idle clock follows only a successful shift, and its own failure is reported as the
    // failure of the access.
    if (e == SLD_OK)
        e = sld_node_rti(node, 1);
    return e;
}

// One data shift to the node with idle clocks around it. A fast cable gets m_extra_clocks of them
// before the shift, and two follow each successful shift. Either buffer may be null when that
// direction is not wanted. The first error ends the access.
SLD_ERROR PGME_PFL_ALGORITHM::pfl_node_access_dr(SLD_NODE* node, unsigned bits, const unsigned char* write,
                                                 unsigned char* read, unsigned flags)
{
    if (m_fast_cable)
        if (SLD_ERROR e = sld_node_rti(node, m_extra_clocks))
            return e;
    SLD_ERROR e = sld_node_access_dr(node, bits, write, read, flags);
    if (e == SLD_OK)
        e = sld_node_rti(node, 2);
    return e;
}

// Keeps the last instruction in m_last_ip_instruction and skips the shift when the node already
// holds it, unless force is set. After a failure the node's state is unknown, so the cache is
// cleared and the next call shifts again. Code that changes the node's instruction by another way
// must update the cache too.
bool PGME_PFL_ALGORITHM::shift_ip_instruction(SLD_NODE* node, unsigned code, bool force)
{
    if (code == m_last_ip_instruction && !force)
        return true;
    const SLD_ERROR e = pfl_node_access_ir(node, code | PFL_IR_ADDRESS_BIT, nullptr, 0);
    m_last_ip_instruction = e == SLD_OK ? code : NO_IP_INSTRUCTION;
    return e == SLD_OK;
}

void PGME_PFL_ALGORITHM::decode_sld_error(SLD_ERROR code)
{
    pgme_decode_hub_error(code, false);
}

// A failed flush means that earlier shifts, though accepted, may not have reached the node. The
// cached instruction is therefore dropped and the server marked as failed. The error is posted
// here, so callers need only pass the failure on.
SLD_ERROR PGME_PFL_ALGORITHM::pfl_node_flush(SLD_NODE* node)
{
    const SLD_ERROR e = sld_node_flush(node);
    if (e != SLD_OK) {
        m_last_ip_instruction = NO_IP_INSTRUCTION;
        m_server_failed = true;
        decode_sld_error(e);
    }
    return e;
}

// Exchanges one INFO word with the loader and takes the address size and the access grant from the
// answer. On failure m_pfl_ip_size and m_granted keep their earlier values.
bool PGME_PFL_ALGORITHM::get_pfl_info(SLD_NODE* node, bool request, bool reconfigure, bool probe)
{
    if (!shift_ip_instruction(node, PFL_IP_INFO, false))
        return false;
    // Bit 0 requests the flash, bit 1 asks for reconfiguration, bit 22 is the probe and the flash
    // index starts at bit 27. A request for flash 1 gives 0x08000001.
    const uint32_t in = (request ? 1u : 0u) | (reconfigure ? 2u : 0u) | (probe ? 1u << 22 : 0u) |
                        (uint32_t(m_active_flash) << 27);
    unsigned char write[8], read[8] = {};
    put_u64(write, in);
    bool ok = pfl_node_access_dr(node, N_INFO_BITS, write, read, 0) == SLD_OK;
    // The flush stands on the left so that it runs even when the access failed. The captured bits
    // are looked at only after it.
    ok = pfl_node_flush(node) == SLD_OK && ok;
    if (!ok)
        return false;
    const uint64_t out = bits_of(read, 0, N_INFO_BITS);
    // Bits 3 to 5 add 0 to 7 to a base of 19, and bit 22 adds 8 more. A field of 5 with bit 22 set
    // gives 19 + 5 + 8 = 32 address bits.
    m_pfl_ip_size = 19 + unsigned((out >> 3) & 7) + 8 * unsigned((out >> 22) & 1);
    const bool bit2 = (out >> 2) & 1;
    // Version 0 reports the grant inverted: there a clear bit 2 means granted.
    m_granted = PFL_IP_VERSION != 0 ? bit2 : !bit2;
    return true;
}

// Returns 0 when the loader could not be asked, so 0 is a failure and not a count. Loaders below
// version 6 have no count to read and are taken to serve one flash.
unsigned PGME_PFL_ALGORITHM::get_n_flash(SLD_NODE* node)
{
    if (!shift_ip_instruction(node, PFL_IP_INFO, false))
        return 0;
    if (PFL_IP_VERSION < 6)
        return 1;
    unsigned char write[8], read[8] = {};
    put_u64(write, uint64_t(m_active_flash) << 27);
    bool ok = pfl_node_access_dr(node, N_INFO_BITS, write, read, 0) == SLD_OK;
    ok = pfl_node_flush(node) == SLD_OK && ok;
    if (!ok)
        return 0;
    const uint64_t out = bits_of(read, 0, N_INFO_BITS);
    // Read along with the count, so this flag changes only for loaders of version 6 and up.
    m_crc_flag = (out >> 31) & 1;
    // The count sits in bits 23 to 26 and so cannot exceed 15.
    return unsigned((out >> 23) & 0xF);
}

// Tells the loader which flash to use but leaves m_active_flash alone; the caller keeps the two in
// step. The write also has the request bit clear.
bool PGME_PFL_ALGORITHM::set_active_flash_index(SLD_NODE* node, unsigned index)
{
    if (!shift_ip_instruction(node, PFL_IP_INFO, false))
        return false;
    unsigned char write[8];
    put_u64(write, uint64_t(index) << 27);
    bool ok = pfl_node_access_dr(node, N_INFO_BITS, write, nullptr, 0) == SLD_OK;
    return pfl_node_flush(node) == SLD_OK && ok;
}

// Uses the record of the active flash when the list reaches that far, otherwise the record being
// worked on at the moment. The same fallback picks the command set elsewhere.
unsigned PGME_PFL_ALGORITHM::active_data_width() const
{
    if (m_active_flash < m_flash_records->size())
        return (*m_flash_records)[m_active_flash].data_width;
    return m_current_record.data_width;
}

// m_pfl_ip_size counts address bits for 16-bit words. Bytes need one bit more and 32-bit words one
// less, so a size of 24 gives 25, 24 or 23 bits. get_pfl_info must have filled in the size before.
unsigned PGME_PFL_ALGORITHM::get_n_address_bits() const
{
    const unsigned width = active_data_width();
    if (width == 8)
        return m_pfl_ip_size + 1;
    if (width == 32)
        return m_pfl_ip_size - 1;
    return m_pfl_ip_size;
}

// Takes the address in 16-bit words, loads the given instruction and then shifts the address once
// for each selected device. 0xFFFFFFFF means no new address: the one last stored for that device
// is sent again. A failure part way leaves the stored addresses already updated.
bool PGME_PFL_ALGORITHM::set_address(SLD_NODE* node, unsigned address, unsigned code)
{
    if (!shift_ip_instruction(node, code, false))
        return false;
    const unsigned width = active_data_width();
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_flash_address.size() || !m_op_mask[tap].active())
            continue;
        if (address != 0xFFFFFFFF)
            m_flash_address[tap] = address;
        // Turns the 16-bit word address into the flash's own unit: 0x1000 becomes 0x2000 on an
        // 8-bit bus and 0x800 on a 32-bit one. The 64-bit type keeps the top bit when shifting
        // left.
        uint64_t scaled = m_flash_address[tap];
        if (width == 8)
            scaled <<= 1;
        else if (width == 32)
            scaled >>= 1;
        unsigned char write[8];
        put_u64(write, scaled);
        if (pfl_node_access_dr(node, get_n_address_bits(), write, nullptr, 0) != SLD_OK)
            return false;
    }
    return true;
}

// Puts an address in the loader and then issues a flash command at it, in that order because the
// command takes the address already in place. The address is not stored in m_flash_address, so a
// later set_address with 0xFFFFFFFF still repeats the earlier one.
bool PGME_PFL_ALGORITHM::set_address_instruction(SLD_NODE* node, unsigned address, unsigned command)
{
    if (!shift_ip_instruction(node, PFL_IP_ADDRESS, false))
        return false;
    uint64_t scaled = address;
    if (active_data_width() == 8) {
        scaled <<= 1;
        // The AMD-type unlock address 0x2AA is byte address 0x555 on an
        // 8-bit bus, not 0x554.
        const unsigned set = m_active_flash < m_flash_records->size()
                                 ? (*m_flash_records)[m_active_flash].command_set
                                 : m_current_record.command_set;
        // 0x2AA shifted left gives 0x554, which is corrected to 0x555. The reset command 0xF0 is
        // left out, since it may come with an ordinary address that happens to be 0x554.
        if (set == CMD_AMD && scaled == 0x554 && command != 0xF0)
            scaled = 0x555;
    }
    unsigned char write[8];
    put_u64(write, scaled);
    if (pfl_node_access_dr(node, get_n_address_bits(), write, nullptr, 0) != SLD_OK)
        return false;
    return shift_flash_instruction(node, command);
}

// The low 8 bits of the command go to bits 1 to 8, above a set bit 0. Two 16-bit chips side by
// side each need the command, so a copy goes to bits 17 to 24. Command 0x90 gives 0x121, or
// 0x1200121 for the pair.
uint64_t PGME_PFL_ALGORITHM::flash_command_word(unsigned command) const
{
    uint64_t value = (uint64_t(command & 0xFF) << 1) | 1;
    if (m_dual_16bit)
        value |= uint64_t(command & 0xFF) << 17;
    return value;
}

bool PGME_PFL_ALGORITHM::shift_flash_instruction(SLD_NODE* node, unsigned command)
{
    if (!shift_ip_instruction(node, PFL_IP_FLASH_COMMAND, false))
        return false;
    unsigned char write[8];
    put_u64(write, flash_command_word(command));
    // One bit more than the bus width, for bit 0 of the command word; a 16-bit flash takes 17
    // bits.
    return pfl_node_access_dr(node, active_data_width() + 1, write, nullptr, 0) == SLD_OK;
}

// Reads bytes from the flash into the buffers of the selected devices, found in out by tap
// position. With a command it first issues that command at command_address, otherwise it puts the
// flash back to reading its array. With out2 two buffers are filled, each with the given number of
// bytes. address is a byte address. The node lock taken here stays held until close_node.
bool PGME_PFL_ALGORITHM::read_block(SLD_NODE* node, uint8_t** out, unsigned address, unsigned bytes, bool wide,
                                    unsigned command, unsigned command_address, uint8_t** out2)
{
    const unsigned width = active_data_width();
    // For 512 bytes on a 16-bit bus this is 256 words, and 512 when a second buffer is filled.
    unsigned words = bytes * 8 / width;
    if (out2)
        words *= 2;
    // One 64-bit entry for each word, enough for the widest shift of 33 bits. Zero filling keeps
    // the bits above the shifted ones clear.
    std::vector<uint64_t> captured(size_t(bytes) + 1, 0);
    if (words > captured.size())
        words = unsigned(captured.size());

    const SLD_ERROR lock = sld_node_lock_manual(node, 0);
    // An earlier lock by this object, such as the one from discover, is as good as a new one.
    if (lock != SLD_OK && lock != SLD_ERR_ALREADY_LOCKED) {
        decode_sld_error(lock);
        return false;
    }
    const unsigned set = m_active_flash < m_flash_records->size() ? (*m_flash_records)[m_active_flash].command_set
                                                                   : m_current_record.command_set;
    if (command != 0) {
        // The command must go out before the read address, since both use the loader's one address
        // register. The shift right turns the byte address into 16-bit words.
        if (!set_address_instruction(node, command_address, command) ||
            !set_address(node, address >> 1, PFL_IP_ADDRESS) || !shift_ip_instruction(node, PFL_IP_READ, false))
            return false;
    } else {
        // The reset command differs by command set: 0xFF for CMD_TAVIO and 0xF0 for the rest. It
        // is issued at the read address, so the address needs no second shift.
        if (!set_address_instruction(node, address >> 1, set == CMD_TAVIO ? 0xFF : 0xF0) ||
            !shift_ip_instruction(node, PFL_IP_READ, false))
            return false;
    }
    bool ok = true;
    // No address is sent between the words; the loop counts on the loader to step it after each
    // access.
    for (unsigned i = 0; i < words && ok; ++i)
        ok = pfl_node_access_dr(node, width + 1, nullptr, reinterpret_cast<unsigned char*>(&captured[i]), 0) ==
             SLD_OK;
    // The captured words are used only after this flush has succeeded, and the vector must not be
    // resized before it.
    ok = pfl_node_flush(node) == SLD_OK && ok;
    if (!ok)
        return false;

    // Bit 0 of a captured word is not data; data byte k is bits 1 + 8k ..
    // 8 + 8k. Never more than `bytes` per buffer.
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        // A device without a buffer is passed over.
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active() || !out[tap])
            continue;
        uint8_t* o = out[tap];
        uint8_t* o2 = out2 ? out2[tap] : nullptr;
        unsigned j = 0;
        // Checks the buffer and the limit for each byte, so a last word that reaches past the
        // requested length is cut off.
        auto put = [&](uint8_t* buffer, unsigned at, uint64_t w, unsigned from) {
            if (buffer && at < bytes)
                buffer[at] = uint8_t(w >> from);
        };
        for (unsigned i = 0; i < words && j < bytes; ++i) {
            const uint64_t w = captured[i];
            put(o, j, w, 1);
            put(o2, j, w, 17);
            // Two bytes for each buffer from one word. On a 16-bit bus, 0x2469 gives 0x34 and then
            // 0x12. On a wide 32-bit bus the upper half goes to the second buffer, one half for
            // each chip.
            if (width == 16 || (width == 32 && wide)) {
                put(o, j + 1, w, 9);
                put(o2, j + 1, w, 25);
                j += 2;
            } else {
                j += 1;
                // One 32-bit flash: its four bytes go to the first buffer in order, lowest first.
                if (width == 32) {
                    put(o, j, w, 9);
                    put(o, j + 1, w, 17);
                    put(o, j + 2, w, 25);
                    j += 3;
                }
            }
        }
    }
    return true;
}

// Requests the flash and polls until the loader grants it. The loop asks again before it looks at
// m_granted, so the answer acted on is never the first one. A grant is followed by one more poll
// interval of waiting before the caller may go on.
bool PGME_PFL_ALGORITHM::get_flash_access(SLD_NODE* node)
{
    bool ok = get_pfl_info(node, true, false, false);
    const uint64_t t0 = now_sec();
    for (;;) {
        if (ok)
            ok = get_pfl_info(node, true, false, false);
        if (m_granted) {
            // A grant that comes after the limit counts as a timeout like none at all.
            if (now_sec() - t0 < ACCESS_TIMEOUT_SEC + 1) {
                thr_msleep(ACCESS_POLL_MS);
                return ok;
            }
            break;
        }
        // Quiet discovery holds back the waiting message, but the timeout is still posted.
        if (!m_quiet_discovery)
            pgme_post_msg(
                MSG_PGME::I::DISPLAY_SIID(1, "not ready - waiting for pfl_flash_access_granted to be asserted"));
        if (now_sec() - t0 > ACCESS_TIMEOUT_SEC)
            break;
        thr_msleep(ACCESS_POLL_MS);
    }
    pgme_post_msg(MSG_PGME::E::FLASH_ACCESS_TIME_OUT());
    return false;
}

// Waits at least us microseconds in steps counted as 26: one from the delay call and 25 from idle
// clocks at the cable's rate. For 100 it makes four rounds, 104 in all; for 0 it does nothing. The
// steps are not flushed here.
bool PGME_PFL_ALGORITHM::pfl_delay(SLD_NODE* node, unsigned us)
{
    bool ok = true;
    for (unsigned waited = 0; waited < us && ok; waited += 26) {
        SLD_ERROR e = sld_node_delay(node, 1);
        if (e == SLD_OK)
            e = sld_node_rti(node, 25 * m_cable_mhz);
        if (e != SLD_OK) {
            decode_sld_error(e);
            ok = false;
        }
    }
    return ok;
}

// Checks that the loader answers by reading two known patterns. The instruction shifted just
// before PFL_IP_CHECK picks the pattern, so the order of the pairs must stay. Since the patterns
// differ, a line stuck at one value cannot pass both.
bool PGME_PFL_ALGORITHM::check_is_on_chip()
{
    if (!m_node)
        return false;
    const unsigned expected[2] = {0xA5A5, 0xC3C3};
    const unsigned first[2] = {PFL_IP_INFO, PFL_IP_CHECK_SECOND};
    bool ok = true;
    for (unsigned k = 0; k < 2 && ok; ++k) {
        unsigned char read[8] = {};
        ok = shift_ip_instruction(m_node, first[k], false) && shift_ip_instruction(m_node, PFL_IP_CHECK, false) &&
             pfl_node_access_dr(m_node, 16, nullptr, read, 0) == SLD_OK && pfl_node_flush(m_node) == SLD_OK &&
             bits_of(read, 0, 16) == expected[k];
    }
    return ok;
}

// --- Device selection and counting

void PGME_PFL_ALGORITHM::reset_flags()
{
    set_active_device(ALL, ALL, ALL, false, false);
}

// Selects the devices that have a child matching address, op_mask and device, and returns whether
// there was one. The result goes to m_op_mask, which the node and JTAG accesses consult, and to
// the shifter. With advance_flash the search may move m_active_flash on to a later flash of the
// same element.
bool PGME_PFL_ALGORITHM::set_active_device(unsigned address, unsigned op_mask, unsigned device, bool advance_flash,
                                           bool reset_flash)
{
    if (device == ALL)
        m_n_active = 0;
    bool any = false;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size())
            continue;
        // Cleared before the tests, so a device that is passed over does not keep an earlier
        // selection.
        m_op_mask[tap].set_active(false);
        if (!is_parallel_element(element) || (device != ALL && device != tap))
            continue;
        if (element->get_n_children(PGM_POF_BLOCK_PARTITION) < 1) {
            internal_error("element->get_n_children() >= 1", __LINE__);
            return false;
        }
        if (reset_flash)
            m_active_flash = 0;
        // One flash index serves the whole chain, so each element looked at must have a secondary
        // device at that index.
        const PGM_DEVICE* flash = element->get_sec_device(m_active_flash);
        if (!flash) {
            internal_error("device != NULL", __LINE__);
            return false;
        }
        if (!m_family_mask->is_set(flash->get_user_family_type()))
            continue;
        auto test_children = [&](unsigned first, unsigned count) {
            bool active = false;
            for (unsigned k = first; k < first + count && !active; ++k) {
                const unsigned mask = element->get_child_operation_mask(k);
                if (mask == 0)
                    continue;
                // The child's range in bytes.
                const uint64_t start = element->get_child_start_address(k);
                const uint64_t size = element->get_child_qword_bitstream_size(k);
                // The end is not part of the range: a child at 0x20000 of size 0x10000 holds
                // 0x2FFFF but not 0x30000.
                const bool inside = address == ALL || (start <= address && address < start + size);
                active = inside && (op_mask & mask) != 0;
                m_op_mask[tap].set_active(active);
                if (device == ALL)
                    ++m_n_active;
            }
            return active;
        };
        bool active = false;
        if (!element->is_multiple_flash()) {
            active = test_children(0, element->get_n_children());
        } else {
            // Advance only as far as the element's last flash; without a
            // match the index stays where it was.
            const unsigned start_flash = m_active_flash;
            const unsigned last_flash = element->get_n_sec_devices() - 1;
            for (unsigned f = start_flash; f <= last_flash; ++f) {
                // Children are numbered across the flashes of an element, so those of flash f
                // begin after the pages of the ones before it.
                const unsigned first = f != 0 ? element->get_n_page_before_flash_index(f) : 0;
                active = test_children(first, element->get_n_children_in_one_flash(f));
                if (active) {
                    m_active_flash = f;
                    break;
                }
                if (!advance_flash)
                    break;
            }
        }
        any = any || active;
    }
    // The shifter must follow the new selection, because it lays out the chain's bits for the JTAG
    // path by this mask.
    m_shifter->set_padding(device);
    m_shifter->set_mask(m_op_mask);
    m_active_device = device;
    return any;
}

// Collects in m_active_indices the tap positions of devices with work for this loader and returns
// their number. The list is emptied first, so it is also empty when the call returns 0 early for
// another loader's pass.
unsigned PGME_PFL_ALGORITHM::n_active_pfl(unsigned op_mask, bool qpfl_pass, bool npfl_pass)
{
    m_active_indices.clear();
    if (std::strcmp(m_name, "PFL") != 0 || qpfl_pass || npfl_pass || !m_family_mask->is_set(DEV_FAMILY_FLASH_LOADER))
        return 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const bool parallel = element->is_pfl() || element->get_pfl_flag() || element->get_pfl_request_flag();
        // A device flagged for another kind of loader is left to that one, even if it is flagged
        // for the parallel loader too.
        const bool other_loader = element->get_qpfl_flag() || element->get_qpfl_request_flag() ||
                                  element->get_npfl_flag() || element->get_npfl_request_flag();
        if (parallel && !other_loader && !element->get_exclusion_flag() &&
            pgme_loader_flash_requested(element, op_mask))
            m_active_indices.push_back(element->get_tap_position());
    }
    return unsigned(m_active_indices.size());
}

// Returns null when nothing is selected; pgme_lock_defined_instructions accepts that and locks
// with an empty list.
PGM_CHAIN_ELEMENT* PGME_PFL_ALGORITHM::first_selected() const
{
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap < m_device_chain->size() && m_op_mask[tap].active())
            return element;
    }
    return nullptr;
}

// Locks the device with the instruction codes defined for it. A code whose low ten bits are all
// ones is left out, as all ones is the JTAG BYPASS instruction. Without an element, or with no
// codes left, the lock is asked for with a null list and a count of 0.
bool pgme_lock_defined_instructions(PGME_ALGORITHM& algorithm, const PGM_CHAIN_ELEMENT* element)
{
    std::vector<unsigned> codes;
    if (element)
        for (PGM_INSTR_NAME name = 0; name < DEVDB_INSTR_COUNT; ++name)
            if (const PGM_BIT_ARRAY* bits = element->instr(name))
                if (bits->get_data_in_dword(0, 10) != 0x3FF)
                    codes.push_back(bits->get_data_in_dword(0, 32));
    return algorithm.lock(codes.empty() ? nullptr : codes.data(), unsigned(codes.size()), TAPX_PACK_QUEUE);
}

bool PGME_PFL_ALGORITHM::lock_defined_instructions()
{
    return pgme_lock_defined_instructions(*this, first_selected());
}

// --- Debug-hub discovery, open, lock and close

void PGME_PFL_ALGORITHM::fast_cable_setup()
{
    // Measures the cable's clock under a short chain lock and sets how accesses are spaced. If the
    // lock or the clock cannot be had, the cable counts as slow unless the configuration forces
    // the fast setting.
    m_fast_cable = false;
    unsigned clock = 0;
    if (tapx_lock_chain(m_chain, DEVICE_LOCK_MS) == TAPX_OK) {
        if (tapx_get_parameter(m_chain, "JtagClock", &clock) == TAPX_OK && clock > FAST_CABLE_HZ) {
            m_fast_cable = true;
            // Whole megahertz with the fraction dropped, so 16500000 gives 16.
            m_cable_mhz = clock / 1000000;
        }
        tapx_unlock_chain(m_chain);
    }
    if (!m_fast_cable && cfg_is_on("PGM_IP_FORCE_USE_FAST_VEXLINK", false)) {
        m_fast_cable = true;
        m_cable_mhz = FORCED_FAST_MHZ;
    }
    m_extra_clocks = 0;
    if (m_fast_cable) {
        // Held between 1 and 3: 0 becomes 1 and 7 becomes 3. A negative setting turns into a huge
        // unsigned number and so also ends as 3.
        m_extra_clocks = unsigned(cfg_get_int_value("PGM_IP_FAST_CABLE_EXTRA_CLK", 2));
        if (m_extra_clocks == 0)
            m_extra_clocks = 1;
        else if (m_extra_clocks > 3)
            m_extra_clocks = 3;
    }
    debug("USB-Vexlink II extra clock cycle: %d", m_extra_clocks);
}

// Opens the hubs of the selected devices and looks for the loader's node. The caller must have
// made the selection and run find_hardware_name before. Whatever was opened stays in m_hubs and
// m_node, also when the result is false, so close_node must follow.
bool PGME_PFL_ALGORITHM::discover(bool store_flash_count)
{
    m_loader_found = false;
    // Overwrites the old handles without closing them, so close_node has to come before a second
    // discovery.
    m_hubs.assign(m_device_chain->size(), nullptr);
    if (!m_hardware_name)
        return false;
    unsigned count = 0;
    const unsigned* ids = nullptr;
    // The server's list is matched to the chain by position, which makes sense only when both have
    // the same number of devices.
    if (sld_refresh_device(m_hardware_name) != SLD_OK || sld_get_device(m_hardware_name, &count, &ids) != SLD_OK ||
        count != m_device_chain->size()) {
        if (!m_quiet_discovery)
            pgme_post_msg(MSG_PGME::E::SFL_NOT_FOUND(0));
        return false;
    }
    SLD_ERROR last = SLD_OK;
    for (unsigned k = 0; k < count && last == SLD_OK; ++k) {
        if (k >= m_device_chain->size() || !m_op_mask[k].active())
            continue;
        unsigned char n_nodes = 0;
        last = sld_hub_open(m_hardware_name, ids[k], &m_hubs[k]);
        if (last == SLD_OK) {
            last = sld_hub_get_number_of_nodes(m_hubs[k], &n_nodes);
            debug("Detected hardware: %s node count->%d", m_cable_name, int(n_nodes));
        }
        if (last != SLD_OK) {
            // A hub the JTAG server keeps from us (the device in use, the
            // cable gone) is said as the server's error, not as no loader.
            if (!m_loader_found && !m_quiet_discovery) {
                if (last != SLD_ERR_NO_HUB)
                    decode_sld_error(last);
                else
                    pgme_post_msg(MSG_PGME::E::SFL_NOT_FOUND(int(k + 1)));
            }
            return m_loader_found;
        }
        // Stops at the first loader found. Hubs of later selected devices are still opened, but
        // their nodes are not searched.
        for (unsigned n = 0; n < n_nodes && !m_loader_found; ++n) {
            SLD_NODE_INFO info;
            last = sld_hub_get_node_info(m_hubs[k], (unsigned char)n, &info);
            if (last != SLD_OK || info.manufacturer_id != PFL_MANUFACTURER_ID || info.node_id != PFL_NODE_ID)
                continue;
            m_loader_found = true;
            m_loader_hub = m_hubs[k];
            (*m_device_chain)[k]->set_pfl_flag(true);
            PFL_IP_VERSION = info.version;
            debug("Device %d PFL IP is version %d", int(k + 1), int(info.version));
            // Each loader sets its own INFO length: an older loader after a
            // newer one keeps its 23 bits.
            N_INFO_BITS = PFL_IP_VERSION > 5 ? 32 : 23;
            // Below version 3 the loader counts as found, but its node is not opened.
            if (PFL_IP_VERSION < 3)
                break;
            last = sld_node_open(m_hubs[k], n, &m_node);
            if (last != SLD_OK) {
                m_node = nullptr;
                break;
            }
            last = sld_node_lock_manual(m_node, 0);
            if (last != SLD_OK) {
                // Without the lock the access cannot go on: the error is
                // the run's.
                decode_sld_error(last);
                // The node stays open without a lock; close_node accepts that state.
                return false;
            }
            unsigned captured = 0;
            unsigned char read[8] = {};
            bool shifted = pfl_node_access_ir(m_node, PFL_IP_INFO, &captured, 0) == SLD_OK &&
                           pfl_node_access_dr(m_node, N_INFO_BITS, nullptr, read, 0) == SLD_OK;
            if (pfl_node_flush(m_node) != SLD_OK)
                return false;
            // The node holds INFO now, whatever the cache said before.
            m_last_ip_instruction = shifted ? PFL_IP_INFO : NO_IP_INSTRUCTION;
            // Moves bits 6 to 21 of the answer to bits 13 to 28 and drops the rest. Bit 6 alone
            // gives 0x2000, so the result is a multiple of 0x2000.
            m_option_base = unsigned((bits_of(read, 0, N_INFO_BITS) << 7) & 0x1FFFE000);
            // Must come after the lock and the cache update: get_n_flash then finds INFO already
            // in place and shifts just the data.
            if (shifted && store_flash_count)
                m_n_flash = get_n_flash(m_node);
        }
        if (!m_loader_found) {
            if (!m_quiet_discovery)
                pgme_post_msg(MSG_PGME::E::SFL_NOT_FOUND(int(k + 1)));
            return false;
        }
    }
    return m_loader_found;
}

// Leaves m_hardware_name null on failure, which discover takes as a reason to give up. A failed
// cable lookup only leaves the display name empty.
bool PGME_PFL_ALGORITHM::find_hardware_name()
{
    m_hardware_name = nullptr;
    if (sld_get_hardware_name(m_tapx_pid, &m_hardware_name) != SLD_OK) {
        m_hardware_name = nullptr;
        return false;
    }
    TAPX_HARDWARE hw;
    m_cable_name = tapx_find_hardware(m_tapx_pid, &hw, 0) == TAPX_OK ? hw.hardware_name : "";
    return true;
}

// With nothing open it succeeds, and clearing the handles makes a second call harmless.
// m_loader_found is kept on purpose of its readers: end and get_n_cfi_flash look at it after the
// close.
bool PGME_PFL_ALGORITHM::close_node()
{
    // The first refusal is posted; the rest is closed all the same. The
    // loader's hub is one of the discovered hubs.
    const SLD_ERROR first = pgme_close_sld_handles(m_node, true, m_hubs.data(), m_hubs.size());
    m_node = nullptr;
    m_loader_hub = nullptr;
    m_hubs.assign(m_hubs.size(), nullptr);
    decode_sld_error(first);
    return first == SLD_OK;
}

// Counts the flashes behind one device in a complete session of its own: select, discover, close,
// then claim and release the device. It returns 0 both when no count could be had and when a
// release failed. The selection and m_n_flash are changed by the call.
unsigned PGME_PFL_ALGORITHM::get_n_cfi_flash(unsigned device)
{
    const bool selected = set_active_device(ALL, ALL, device, false, false);
    m_n_flash = 0;
    find_hardware_name();
    if (selected && m_hardware_name)
        discover(true);
    // A count read through a server that then refused a release is not
    // given out: the refusal is posted.
    bool released = close_node();
    if (!m_loader_found || PFL_IP_VERSION < 3)
        m_n_flash = 0;
    // The calls stand on the left of the conjunctions, so both run even after an earlier failure.
    released = lock_defined_instructions() && released;
    released = unlock(true) && released;
    return released ? m_n_flash : 0;
}

// --- JTAG path of end

bool PGME_PFL_ALGORITHM::load_jtag_instruction(PGM_INSTR_NAME name, unsigned)
{
    // Skips the load when the instruction is already in place. A failed load clears the cache, so
    // the next call loads again.
    if (name == m_last_jtag_instruction)
        return true;
    const bool ok = load_instruction(name, 1, nullptr);
    m_last_jtag_instruction = ok ? name : NO_JTAG_INSTRUCTION;
    return ok;
}

// Builds the data for one shift through the chain, one array for each device in chain order. A
// selected device gets value, lowest bit first; any other gets a single bit, the length of the
// JTAG bypass register. With bits 6 and value 0x25, a chain of two with the first selected gives
// arrays of 6 and 1 bits.
std::vector<PGM_BIT_ARRAY> PGME_PFL_ALGORITHM::node_arrays(unsigned bits, uint64_t value) const
{
    std::vector<PGM_BIT_ARRAY> arrays;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        const bool selected = tap < m_device_chain->size() && m_op_mask[tap].active();
        PGM_BIT_ARRAY a(selected ? bits : 1);
        if (selected)
            for (unsigned i = 0; i < bits && i < 64; ++i)
                a.set_bit(i, (value >> i) & 1);
        arrays.push_back(a);
    }
    return arrays;
}

// JTAG counterpart of the node version: loads USER1 and shifts the six instruction bits directly.
// It shares m_last_ip_instruction with the hub path, so a change from one path to the other must
// clear the cache first, as end does.
bool PGME_PFL_ALGORITHM::shift_ip_instruction(TAPX_OPEN** opens, unsigned code)
{
    if (code == m_last_ip_instruction)
        return true;
    const std::vector<PGM_BIT_ARRAY> arrays = node_arrays(PFL_IR_BITS, code | PFL_IR_ADDRESS_BIT);
    std::vector<const PGM_BIT_ARRAY*> in;
    // The shifter gets pointers into arrays, which must stay alive and unchanged in size until the
    // call returns.
    for (const PGM_BIT_ARRAY& a : arrays)
        in.push_back(&a);
    bool ok = load_jtag_instruction(INSTR_USER1, 1) && m_shifter->load_dr(in, 0, opens, 1);
    m_last_ip_instruction = ok ? code : NO_IP_INSTRUCTION;
    return ok;
}

// The loader's instruction goes first through USER1, then the command word through USER0. The
// other way round the word would reach whatever instruction was in place before.
bool PGME_PFL_ALGORITHM::shift_flash_instruction(TAPX_OPEN** opens, unsigned command)
{
    if (!shift_ip_instruction(opens, PFL_IP_FLASH_COMMAND))
        return false;
    const std::vector<PGM_BIT_ARRAY> arrays = node_arrays(active_data_width() + 1, flash_command_word(command));
    std::vector<const PGM_BIT_ARRAY*> in;
    for (const PGM_BIT_ARRAY& a : arrays)
        in.push_back(&a);
    return load_jtag_instruction(INSTR_USER0, 1) && m_shifter->load_dr(in, 0, opens, 1);
}

// Does the INFO exchange over plain JTAG, with the same word layout as the node version. The
// answer is read only after the flush succeeded. A failed flush is posted and drops the cached
// instructions of this path.
bool PGME_PFL_ALGORITHM::get_pfl_info(TAPX_OPEN** opens, bool request, bool reconfigure, bool probe)
{
    if (!shift_ip_instruction(opens, PFL_IP_INFO))
        return false;
    const uint64_t word = (request ? 1u : 0u) | (reconfigure ? 2u : 0u) | (probe ? 1u << 22 : 0u) |
                          (uint64_t(m_active_flash) << 27);
    const std::vector<PGM_BIT_ARRAY> arrays = node_arrays(N_INFO_BITS, word);
    std::vector<PGM_BIT_ARRAY> captures = node_arrays(N_INFO_BITS, 0);
    std::vector<const PGM_BIT_ARRAY*> in;
    std::vector<PGM_BIT_ARRAY*> out;
    for (const PGM_BIT_ARRAY& a : arrays)
        in.push_back(&a);
    for (PGM_BIT_ARRAY& a : captures)
        out.push_back(&a);
    if (!load_jtag_instruction(INSTR_USER0, 1) || !m_shifter->swap_dr(in, out, 0, opens, 1))
        return false;
    const TAPX_ERROR e = tapx_flush(opens[0]);
    if (e != TAPX_OK) {
        decode_error(e);
        forget_jtag_path_instructions();
        return false;
    }
    for (size_t i = 0; i < m_device_chain->size(); ++i) {
        const unsigned tap = (*m_device_chain)[i]->get_tap_position();
        if (tap >= m_device_chain->size() || !m_op_mask[tap].active())
            continue;
        // The captures follow chain order and so are indexed by i, while the selection mask is
        // indexed by tap. With several selected devices the last one's answer stays.
        const unsigned out_word = captures[i].get_data_in_dword(0, 32);
        m_pfl_ip_size = ((out_word >> 3) & 7) + 19;
        const bool bit2 = (out_word >> 2) & 1;
        m_granted = PFL_IP_VERSION != 0 ? bit2 : !bit2;
    }
    return true;
}

// Fills opens with the handles of the selected devices, packed from index 0. The array needs room
// for the whole chain and at least one entry. The result is true only if the first handle is
// there, as that is the one locked and flushed.
bool PGME_PFL_ALGORITHM::selected_opens(TAPX_OPEN** opens)
{
    unsigned n = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap < m_device_chain->size() && m_op_mask[tap].active()) {
            const unsigned slot = get_id_index(tap);
            opens[n++] = m_open_ids && slot < m_device_chain->size() ? m_open_ids[slot] : nullptr;
        }
    }
    return n != 0 && opens[0];
}

// Locks the first selected open and waits up to DEVICE_LOCK_MS for it. A missing open fails
// silently, while a refusal by the server is posted.
bool PGME_PFL_ALGORITHM::get_lock(TAPX_OPEN** opens)
{
    if (!selected_opens(opens))
        return false;
    const TAPX_ERROR e = tapx_lock(opens[0], DEVICE_LOCK_MS, TAPX_PACK_MERGE);
    if (e != TAPX_OK) {
        decode_error(e);
        return false;
    }
    return true;
}

// Closes the hub handles, then reaches the loader over plain JTAG to start the reconfiguration if
// asked for and to let go of the flash. It returns false if a step or a release failed, but goes
// on to the final unlock either way.
bool PGME_PFL_ALGORITHM::end(unsigned device)
{
    // Every refusal of the server on the way out is posted where it happens
    // and fails the end; the steps after it still release what is held.
    bool ok = close_node();
    set_active_device(ALL, ALL, device, false, false);
    // Without the claim there is no open to reach the loader through.
    const bool claimed = lock_defined_instructions();
    ok = claimed && ok;
    // One entry more than the chain has devices, so opens[0] exists even for an empty chain.
    std::vector<TAPX_OPEN*> opens(m_device_chain->size() + 1, nullptr);
    // The JTAG path's caches start afresh: the hub API moved the hub since.
    forget_jtag_path_instructions();

    auto release = [&]() {
        const TAPX_ERROR e = tapx_unlock(opens[0]);
        if (e != TAPX_OK)
            decode_error(e);
        return e == TAPX_OK;
    };
    // Locks the first selected open: false when there is none (nothing to
    // do, not a failure) or when the server refused (posted, a failure).
    auto lock_path = [&]() {
        if (!claimed || !selected_opens(opens.data()))
            return false;
        const bool locked = get_lock(opens.data());
        ok = locked && ok;
        return locked;
    };

    bool reconfigure_family = false;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        const PGM_DEVICE* d = element->get_device();
        if (!element->get_initiate_configuration_option() || tap >= m_device_chain->size() || !m_op_mask[tap].active() ||
            !element->get_pfl_flag() || !d)
            continue;
        for (unsigned family : RECONFIGURE_FAMILIES)
            reconfigure_family = reconfigure_family || d->get_base_family_type() == family;
    }

    // The leaving sequence below makes sense only if discovery found a loader. The branches below
    // withdraw it when the reconfiguration step did not go through.
    bool leave = m_loader_found;
    if (reconfigure_family) {
        bool done = lock_path();
        if (done) {
            done = get_pfl_info(opens.data(), true, false, false) && load_jtag_instruction(INSTR_RECONFIGURE, 1);
            // release stands on the left so that the lock is given back even when a step before it
            // failed.
            done = release() && done;
            ok = done && ok;
        }
        leave = done && m_loader_found;
    } else if (m_loader_found && !m_device_chain->empty() && (*m_device_chain)[0]->get_initiate_configuration_option()) {
        // The request goes to the whole chain, which widens the selection; it is narrowed to
        // device again before the leaving sequence.
        if (set_active_device(ALL, ALL, ALL, false, false)) {
            bool done = lock_path();
            if (done) {
                // The second true sets bit 1 of the INFO word, by which the loader itself starts
                // the reconfiguration.
                done = get_pfl_info(opens.data(), true, true, false);
                done = release() && done;
                ok = done && ok;
            }
            leave = done;
        }
    }

    if (leave && set_active_device(ALL, ALL, device, false, false)) {
        // Nothing selected or no lock: no JTAG steps at all.
        if (lock_path()) {
            const unsigned set = m_active_flash < m_flash_records->size()
                                     ? (*m_flash_records)[m_active_flash].command_set
                                     : m_current_record.command_set;
            // The order matters: the flash is first put back to reading its array, while the
            // loader still has access to it, and PFL_IP_LEAVE comes last. A failed step skips the
            // ones after it.
            bool left = shift_flash_instruction(opens.data(), set == CMD_TAVIO ? 0xFF : 0xF0) &&
                        get_pfl_info(opens.data(), true, false, false) &&
                        shift_ip_instruction(opens.data(), PFL_IP_LEAVE);
            // Flushed even when a step above failed, so that nothing stays queued when the lock is
            // released.
            const TAPX_ERROR e = tapx_flush(opens[0]);
            if (e != TAPX_OK) {
                // A step before it that said why it failed (a lost cable
                // fails its read and this flush alike) has named the cause.
                if (!error_said_in_pass())
                    decode_error(e);
                forget_jtag_path_instructions();
            }
            left = release() && e == TAPX_OK && left;
            ok = left && ok;
        }
    }
    // The unlock stands first so that the claim is given up whatever happened before.
    return unlock(true) && ok;
}

