// TALVI flash FPGAs through the batched access engine: erase, program, blank-check and verify by page.
#include "pgme_farnow_algorithm.h"

#include "pgme_farnow_internal.h"

#include "devdb.h"
#include "japi_engine.h"
#include "pgm_pcf_container.h"
#include "pgme_flash_names.h"
#include "sup_ini.h"
#include "sup_msg.h"

#include <algorithm>
#include <cctype>
#include <cstring>

using namespace pgme_farnow;

namespace {

// Engine send arguments: one scan, and one scan of a word stream.
constexpr unsigned SINGLE = 1;
constexpr unsigned STREAM = 3;
// Page loops move one 32-bit word per scan, so a page takes PAGE_BYTES / 4 scans.
constexpr unsigned WORDS_PER_PAGE = PGME_FARNOW_ALGORITHM::PAGE_BYTES / 4;
// Waits, µs.
constexpr unsigned WORD_US = 320;
// 10 ms, queued behind the ISP enable instruction in enter_mode. Real-time ISP waits ERASE_US
// there instead.
constexpr unsigned ISP_ENTRY_US = 10000;
// The clamp start-up: pin B high, then pin A, then the user-mode delay.
constexpr unsigned CLAMP_PIN_B_US = 150000;
constexpr unsigned CLAMP_PIN_A_US = 1000;
constexpr unsigned CLAMP_USER_MODE_US = 20000;
// read_fid adds four words per 64 bits of done-bit region width: a 64-bit device is read at
// 0x80005, a 128-bit one at 0x80009.
constexpr unsigned FLASH_ID_ADDRESS = 0x80001;
// The record is read as four 32-bit words. Its eight odd bytes carry backup bits 0 to 63, which is
// why interpret_backup_bits refuses a field that ends past bit 64.
constexpr unsigned ICB_BACKUP_BYTES = 16;
// Block types of the programming constants, by slot.
constexpr unsigned SLOT_BLOCK_TYPES[PGME_FARNOW_ALGORITHM::N_SLOTS] = {6, 1, 2, 3, 4, 5, 8};

constexpr PGM_INSTR_NAME I_SAMPLE = DEVDB_INSTR_SAMPLE;
constexpr PGM_INSTR_NAME I_EXTEST = DEVDB_INSTR_EXTEST;
constexpr PGM_INSTR_NAME I_IDCODE = DEVDB_INSTR_IDCODE;
constexpr PGM_INSTR_NAME I_ENABLE_ISP_CLAMP = DEVDB_INSTR_ISP_ENABLE_CLAMP;
constexpr PGM_INSTR_NAME I_ADDRESS = DEVDB_INSTR_ADDRESS;
constexpr PGM_INSTR_NAME I_ERASE = DEVDB_INSTR_ERASE;
constexpr PGM_INSTR_NAME I_READ_LOW = DEVDB_INSTR_READ_LOW_MARGIN;
constexpr PGM_INSTR_NAME I_READ_HIGH = DEVDB_INSTR_READ_HIGH_MARGIN;
constexpr PGM_INSTR_NAME I_READ = DEVDB_INSTR_READ;
// The ISP status: both done words and the key ICB.
constexpr PGM_INSTR_NAME I_STATUS = DEVDB_INSTR_ISP_STATUS;
constexpr PGM_INSTR_NAME I_PROGRAM = DEVDB_INSTR_ISC_PROGRAM;
// The DSM's word program, clear and check are the flash FPGAs' done-bit
// program, done erase and flash status.
constexpr PGM_INSTR_NAME I_DSM_PROGRAM = DEVDB_INSTR_DONE_PROGRAM;
constexpr PGM_INSTR_NAME I_DSM_CLEAR = DEVDB_INSTR_DONE_ERASE;
constexpr PGM_INSTR_NAME I_DSM_CHECK = DEVDB_INSTR_FLASH_STATUS;

// Static, because its address is handed to the engine as a write pointer and must outlive the
// queued scan.
const unsigned char ZERO_WORD[4] = {0, 0, 0, 0};

// This only reports. The caller passes its own __LINE__ and must still choose its return value.
void internal_error(const char* text, int line) { MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line); }

// Bit i of value at register position length - 1 - i.
void write_msb_first(unsigned char* buffer, unsigned length, unsigned value)
{
    // A value has 32 bits, so in a longer register the first length - 32 positions are left alone.
    // With length 32, value bit 0 goes to position 31 (byte 3, bit 7) and value bit 31 to position
    // 0.
    for (unsigned i = 0; i < length && i < 32; ++i) {
        const unsigned p = length - 1 - i;
        // Bits are only ORed in and zeros are not written, so the buffer must already be zero
        // where the value has a zero.
        if ((value >> i) & 1)
            buffer[p / 8] = static_cast<unsigned char>(buffer[p / 8] | (1u << (p % 8)));
    }
}

std::string lower(std::string s)
{
    // The cast is needed because std::tolower is undefined for negative char values other than
    // EOF.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Entry 1 of the device's constants, which describes the flash regions and ICB options;
// clamp_vector uses entry 0 of the same container. The result may be null (no device, no
// constants), so callers test it.
const PGM_PCF_FILE_INFO* flash_constants(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element->get_device();
    const PGM_PCF_CONTAINER* container = device ? device->get_pcf_info() : nullptr;
    return container ? container->get_pcf_file_info(lower(device->get_name()), 1) : nullptr;
}

// Erased flash reads as 0xFF in every byte. An empty range counts as blank.
bool compare_blank_data(const unsigned char* buffer, unsigned n)
{
    return std::all_of(buffer, buffer + n, [](unsigned char b) { return b == 0xFF; });
}

} // namespace

// Key mode selects a different set of operations, not just another title: erase, program, verify,
// blank_check and exam refuse it, while program_key requires it. It also runs without the
// per-device plan in m_data.
PGME_FARNOW_ALGORITHM::PGME_FARNOW_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                             TAPX_CHAIN* tapx_chain, unsigned hardware_id, bool key_mode)
    : PGME_ALGORITHM(programmer, chain, tapx_chain, key_mode ? "Talvi EKP" : "Talvi",
                     "JTAG ISP multi-device Talvi programming algorithm", "1.0", false),
      m_hardware_id(hardware_id),
      m_is_ekp(key_mode)
{
    set_family_mask(DEV_FAMILY_TALVI);
}

// Closes devices that are still open if no one called end() before; the result of the close is
// dropped here.
PGME_FARNOW_ALGORITHM::~PGME_FARNOW_ALGORITHM() { end(ALL); }

// --- Engine access

bool PGME_FARNOW_ALGORITHM::access_japi_engine(bool instruction, bool data, unsigned instruction_argument,
                                               unsigned data_argument, bool instruction_flag)
{
    // The instruction goes out before the data, and a failed instruction suppresses the data scan.
    // With both flags false nothing is sent and the call succeeds. Scans may stay queued until
    // japi_flush, so read buffers are looked at only after a flush.
    TAPX_ERROR error = 0;
    if (instruction)
        error = m_engine->send_instruction(instruction_argument, instruction_flag);
    if (error == 0 && data)
        error = m_engine->send_dr(data_argument);
    return japi_ok(error);
}

// The one place where a queue error becomes a message. The quiet flag suppresses the text, not the
// failure: the result is still false.
bool PGME_FARNOW_ALGORITHM::japi_ok(TAPX_ERROR error)
{
    if (error == 0)
        return true;
    if (!m_quiet_queue_errors)
        decode_error(error);
    return false;
}

// Queues the wait behind the scans already sent. Where the wait must have passed before the next
// step, a flush has to follow.
bool PGME_FARNOW_ALGORITHM::japi_delay(unsigned microseconds) { return japi_ok(m_engine->delay(microseconds)); }

bool PGME_FARNOW_ALGORITHM::japi_flush() { return japi_ok(m_engine->flush()); }

// Loads an instruction without data. The wait is queued between the instruction and the flush, so
// an erase or mode change has had its time when this returns. A wait of 0 queues no delay.
bool PGME_FARNOW_ALGORITHM::send_instruction_flushed(unsigned wait_us)
{
    return access_japi_engine(true, false, INSTRUCTION_ARG, 0, false) && (wait_us == 0 || japi_delay(wait_us)) &&
           japi_flush();
}

// ALL acts as a wildcard; any other value is a 0-based chain position.
bool PGME_FARNOW_ALGORITHM::selected(unsigned index, unsigned device) const
{
    return device == ALL || device == index;
}

// The devices that may be worked on at all: selected by the caller and held by the engine. False
// for each device while there is no engine, for example after end().
bool PGME_FARNOW_ALGORITHM::is_possible_active(unsigned index, unsigned device) const
{
    return selected(index, device) && m_engine && m_engine->is_possible_active(index);
}

// The active flag decides which devices the set_japi_* helpers, address set-up and page loops
// touch. It outlives an engine reset, so a step inherits the selection of the step before unless
// it rebuilds it.
bool PGME_FARNOW_ALGORITHM::active(unsigned index) const { return m_op_mask[index].active(); }

void PGME_FARNOW_ALGORITHM::set_active(unsigned index, bool on) { m_op_mask[index].set_active(on); }

// Rebuilds the active flag of each chain position from scratch, so an earlier selection does not
// leak into this one, and returns how many are on. With an empty plan (key mode, or before init
// has filled m_data) the predicate is not asked and the engine's view alone decides.
template <class F> unsigned PGME_FARNOW_ALGORITHM::select(unsigned device, F wanted)
{
    unsigned n = 0;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        const bool on = is_possible_active(i, device) && (m_data.empty() || wanted(m_data[i]));
        set_active(i, on);
        n += on;
    }
    return n;
}

// Gives each active, selected device its own code for the instruction; the other devices keep what
// the engine has for them, which is why callers reset the engine first. A device without that
// instruction gets length 0 and value 0. The result is true in every case, so callers need not
// test it.
bool PGME_FARNOW_ALGORITHM::set_japi_instruction(PGM_INSTR_NAME instruction, unsigned device)
{
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i) || !selected(i, device))
            continue;
        const PGM_BIT_ARRAY* bits = (*m_device_chain)[i]->instr(instruction);
        m_engine->set_instruction(bits ? bits->n_bits() : 0, bits ? bits->get_data_in_dword(0, 32) : 0, i);
    }
    return true;
}

// Declares a data scan for the active, selected devices and optionally fills in one common value.
// Callers whose devices need different data pass value 0 and write to the engine's write buffer
// afterwards; the buffer is fetched after the length is set.
bool PGME_FARNOW_ALGORITHM::set_japi_dr_access(unsigned length, unsigned write_bits, unsigned read_bits,
                                               unsigned value, unsigned device)
{
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i) || !selected(i, device))
            continue;
        m_engine->set_dr_access(length, write_bits, read_bits, i, 0);
        // The value is placed by the register length, not by write_bits. Nothing is written for 0
        // or for scans over 32 bits, such as boundary scan, whose data clamp_vector copies in.
        if (write_bits >= 1 && write_bits <= 32 && value != 0)
            write_msb_first(m_engine->get_element_write_dr_data(i), length, value);
    }
    return true;
}

// Asks whether some device has one of these operations planned in slots first to last. It looks at
// the plan and the engine's view, not at the active flags, and changes neither, so it can be used
// before a selection is made.
bool PGME_FARNOW_ALGORITHM::check_active(unsigned mask, unsigned device, unsigned first, unsigned last)
{
    if (!m_engine || m_data.empty())
        return false;
    for (unsigned i = 0; i < m_data.size(); ++i)
        if (m_engine->is_possible_active(i) && selected(i, device))
            for (unsigned s = first; s <= last && s < N_SLOTS; ++s)
                if (m_data[i].block_op_mask[s] & mask)
                    return true;
    return false;
}

// Moves each record, active or not, to the start of its own slot. These are byte addresses;
// setup_address turns them into word addresses.
void PGME_FARNOW_ALGORITHM::set_current_block(unsigned slot)
{
    for (BLOCK_RECORD& r : m_data)
        r.current_addr = r.block_start_addr[slot];
}

// Gives each active device a zeroed read buffer. The buffers must be empty on entry: reset_data
// has to run after each use, or the next page stops here with an internal error.
bool PGME_FARNOW_ALGORITHM::prepare_data(unsigned n)
{
    for (unsigned i = 0; i < m_data.size(); ++i) {
        if (!active(i))
            continue;
        if (!m_data[i].data.empty()) {
            internal_error("m_data[position].data == NULL", __LINE__);
            return false;
        }
        m_data[i].data.assign(n, 0);
    }
    return true;
}

// Swapping with an empty vector releases the memory and not just the contents. It covers the whole
// plan because the active flags may have changed since prepare_data.
void PGME_FARNOW_ALGORITHM::reset_data()
{
    for (BLOCK_RECORD& r : m_data)
        std::vector<unsigned char>().swap(r.data);
}

void PGME_FARNOW_ALGORITHM::set_progress(unsigned percent) { m_programmer->set_percent_complete(percent); }

// Polled between blocks and between words, so a stop takes effect within a page instead of after
// the whole slot.
bool PGME_FARNOW_ALGORITHM::user_stop() { return m_programmer->get_user_stop(); }

// The four image bytes at `address`; bytes beyond the element's data read as
// erased (0xFF), through `spare`.
const unsigned char* PGME_FARNOW_ALGORITHM::image_at(unsigned index, unsigned address, unsigned char* spare) const
{
    // The common case returns a pointer straight into the image. At its end the word is assembled
    // in `spare`, which must then live as long as the returned pointer is used. For a 10-byte
    // image, address 6 is returned in place, while address 8 yields bytes 8 and 9 followed by two
    // 0xFF.
    const PGMIO_BITFIELD* bits = (*m_device_chain)[index]->get_bitfield();
    const unsigned size = bits ? bits->get_n_bytes() : 0;
    const unsigned char* base = bits ? bits->get_base_address() : nullptr;
    // size >= 4 is tested first because size - 4 is unsigned and would wrap for a smaller image.
    if (base && size >= 4 && address <= size - 4)
        return base + address;
    for (unsigned k = 0; k < 4; ++k)
        spare[k] = base && address + k < size ? base[address + k] : 0xFF;
    return spare;
}

// --- Set-up

bool PGME_FARNOW_ALGORITHM::init(unsigned device)
{
    // A repeated init starts from nothing: the former engine is closed and the former plan dropped
    // before the new engine is built.
    end(ALL);
    m_engine = std::make_unique<JAPI_ENGINE>(get_description(), m_chain, unsigned(m_device_chain->size()),
                                             TAPX_PACK_MERGE);
    unsigned count = 0;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        // Only selected devices with some operation planned are set up in the engine. `count`
        // remembers how many, for the IDCODE comparison below.
        if (!selected(i, device) || n_active(ALL, false, false, i) == 0)
            continue;
        const PGM_DEVICE* dev = (*m_device_chain)[i]->get_device();
        m_engine->setup_element(i, dev ? dev->get_user_family_type() : FAMILY_TALVI, 0);
        ++count;
    }
    if (count == 0) {
        internal_error("active_count > 0", __LINE__);
        return false;
    }
    if (pgme_posted_error(m_engine->open_tapx_devices(ALL)))
        return false;
    // Each device that was set up must have answered with a matching IDCODE. A single mismatch
    // ends init here, before any device is put into ISP mode.
    if (read_id_code(device, true, true) != count)
        return false;
    if (!enter_mode(device))
        return false;
    // The flash id is read through the flash address and read instructions, so this comes after
    // ISP entry.
    if (!read_fid(device))
        return false;
    // Key mode stops here with m_data empty. select() and verify_dsm() take that as "no plan" and
    // work from the active flags alone.
    if (m_is_ekp)
        return true;
    // One record per chain position, including devices that are not worked on, so that the same
    // index serves the plan, the chain and the engine.
    m_data.assign(m_device_chain->size(), BLOCK_RECORD());
    return get_pcf_block_info();
}

// Returns how many devices matched, counted in chain order up to the first mismatch; 0 when the
// scan itself fails. init compares the count with the number it set up.
unsigned PGME_FARNOW_ALGORITHM::read_id_code(unsigned device, bool, bool)
{
    m_engine->reset(ALL);
    for (unsigned i = 0; i < m_device_chain->size(); ++i)
        set_active(i, is_possible_active(i, device));
    set_japi_instruction(I_IDCODE, device);
    set_japi_dr_access(32, 0, 32, 0, device);
    if (!access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false) || !japi_flush())
        return 0;
    unsigned count = 0;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i))
            continue;
        const unsigned char* c = m_engine->get_element_read_dr_data(i);
        // The register arrives least significant byte first: 78 56 34 12 becomes 12345678. A
        // missing read buffer gives 0, which then goes through the same comparison.
        const unsigned id = c ? unsigned(c[0]) | unsigned(c[1]) << 8 | unsigned(c[2]) << 16 | unsigned(c[3]) << 24 : 0;
        const std::string text = VORDAN::fmt_sprintf("%08X", id);
        const PGM_JTAG_INFO* info = (*m_device_chain)[i]->get_device()->get_jtag_info();
        if (!info->compare_idcode(id, false)) {
            pgme_post_msg(MSG_PGME::E::DEVICE_IDCODE_ERROR(int(i + 1),
                                                           VORDAN::fmt_sprintf("%08X", unsigned(info->idcode(0))), text));
            // Stopping here keeps the count below the number of devices set up, which is what
            // makes init fail.
            break;
        }
        pgme_post_msg(MSG_PGME::I::DISPLAY_IDCODE(int(i + 1), text));
        ++count;
    }
    return count;
}

// Every selected device the engine holds answers with its flash id.
bool PGME_FARNOW_ALGORITHM::read_fid(unsigned device)
{
    // Devices are asked one at a time, because the address of the id depends on each device's
    // done-bit width. A device that fails does not stop the loop; the others are still read, and
    // the two counts decide at the end.
    unsigned wanted = 0, passed = 0;
    // The later calls act on active devices only, so all flags are cleared before a single one is
    // raised.
    for (unsigned i = 0; i < m_device_chain->size(); ++i)
        set_active(i, false);
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (!is_possible_active(i, device))
            continue;
        ++wanted;
        const PGM_PCF_FILE_INFO* pcf = flash_constants((*m_device_chain)[i]);
        unsigned width = 0;
        for (size_t k = 0; pcf && k < pcf->region_kinds.size() && k < pcf->region_widths.size(); ++k)
            if (pcf->region_kinds[k] == PGM_PCF_REGION_DONE_BITS)
                width = pcf->region_widths[k];
        // The address formula below is meant for these two widths only. A device without constants
        // or without a done-bit region arrives here with width 0 and is refused too.
        if (width != 64 && width != 128) {
            internal_error("flash_width == 64 || flash_width == 128", __LINE__);
            return false;
        }
        m_engine->reset(ALL);
        set_active(i, true);
        set_japi_instruction(I_ADDRESS, i);
        // The address is in words: 1 * 4 + 0x80001 = 0x80005 for 64 bits, 2 * 4 + 0x80001 =
        // 0x80009 for 128 bits.
        set_japi_dr_access(ADDRESS_BITS, ADDRESS_BITS, 0, (width / 64) * 4 + FLASH_ID_ADDRESS, i);
        if (access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false))
            japi_flush();
        m_engine->reset(ALL);
        set_japi_instruction(I_READ, i);
        set_japi_dr_access(32, 0, 32, 0, i);
        // The id counts only if instruction, scan and flush all worked; otherwise the read buffer
        // is not looked at.
        const bool ok = access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false) && japi_flush() &&
                        (*m_device_chain)[i]->check_qx_fid(m_engine->get_element_read_dr_data(i), true);
        m_engine->reset(ALL);
        set_active(i, false);
        passed += ok;
    }
    return passed == wanted;
}

// Real-time ISP when some device asks for it. Otherwise the devices with an
// I/O clamp have their pins captured and the clamp values preloaded (the two
// pins the start-up drives released) before they enter ISP holding them.
bool PGME_FARNOW_ALGORITHM::enter_mode(unsigned device)
{
    // Rebuilds the selection, and on the way finds out whether a device asks for real-time ISP.
    m_engine->reset(ALL);
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        const bool on = is_possible_active(i, device);
        set_active(i, on);
        // One device with this flag switches the whole run: m_real_time_isp belongs to the
        // algorithm, not to a device, and exit_mode later uses it to choose the matching exit
        // instruction.
        if (on && !m_is_ekp && ((*m_device_chain)[i]->get_flag_byte(0) & 0x02))
            m_real_time_isp = true;
    }
    if (m_real_time_isp) {
        // Set before the instruction is sent, so that special_end attempts the exit even when the
        // entry failed halfway.
        m_mode_entered = true;
        set_japi_instruction(I_BGP_ENABLE, device);
        return send_instruction_flushed(ERASE_US);
    }
    if (!m_is_ekp && !set_up_io_clamp(device))
        return false;

    // set_up_io_clamp leaves only the clamped devices active, so the selection is built again here
    // for all devices that are to enter ISP.
    m_engine->reset(ALL);
    m_mode_entered = true;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        set_active(i, is_possible_active(i, device));
        if (!active(i))
            continue;
        const PGM_JTAG_BSR* bsr = (*m_device_chain)[i]->get_jtag_bsr();
        const bool clamp = !m_is_ekp && bsr && bsr->use_isp_clamp();
        // The choice is made per device: clamped and unclamped devices enter ISP in the same scan,
        // each with its own instruction.
        set_japi_instruction(clamp ? I_ENABLE_ISP_CLAMP : I_ENABLE_ISP, i);
    }
    return send_instruction_flushed(ISP_ENTRY_US);
}

// Capture of the boundary-scan registers of the devices whose clamp file was
// read, then the preload of their clamp values.
bool PGME_FARNOW_ALGORITHM::set_up_io_clamp(unsigned device)
{
    // Runs in two rounds. The first scan captures the pins of all clamped devices together; the
    // second shifts their clamp vectors in. Devices without a clamp stay inactive throughout.
    // Without any clamped device this succeeds without a scan.
    m_engine->reset(ALL);
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        set_active(i, false);
        if (!is_possible_active(i, device))
            continue;
        PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        // A clamp file that is named but cannot be read ends the run before ISP entry, so no
        // device enters with its pins in an undefined state.
        if (!element->get_ips_file_path().is_empty() && !element->read_ips_file(element->get_ips_file_path()))
            return false;
        const PGM_JTAG_BSR* bsr = element->get_jtag_bsr();
        if (!bsr || !bsr->use_isp_clamp())
            continue;
        set_active(i, true);
        set_japi_instruction(I_SAMPLE, i);
        // Each boundary-scan cell takes three bits (100 cells make 300 bits). The register is read
        // and written over its full length, because the write buffer set up here is filled by
        // clamp_vector later.
        set_japi_dr_access(3 * bsr->n_bsr_cells(), 3 * bsr->n_bsr_cells(), 3 * bsr->n_bsr_cells(), 0, i);
        // Remembered for special_end, which must bring the clamped devices into user mode by the
        // pin sequence after leaving ISP.
        m_clamp_in_use = true;
    }
    if (!m_clamp_in_use)
        return true;
    if (!access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false) || !japi_flush())
        return false;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i))
            continue;
        PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const PGM_JTAG_BSR* bsr = element->get_jtag_bsr();
        if (!bsr) {
            internal_error("jtag_bsr != NULL", __LINE__);
            return false;
        }
        const unsigned length = 3 * bsr->n_bsr_cells();
        const unsigned char* captured = m_engine->get_element_read_dr_data(i);
        if (!captured)
            return false;
        // The captured pins become the starting point of the clamp vector, so this has to happen
        // before clamp_vector reads them back from the element. The byte count is rounded up: 300
        // bits take 38 bytes.
        element->set_isp_clamp_bsr_data(captured, (length + 7) / 8);
        if (!clamp_vector(i, false, false))
            return false;
    }
    // Data only: the SAMPLE instruction is still loaded from the capture, and this scan shifts in
    // the clamp values prepared above.
    return access_japi_engine(false, true, 0, SINGLE, false) && japi_flush();
}

// The element's clamp values with the two start-up pins overridden (pin A
// from word 2 of the device's constants, pin B from word 3), copied into its
// engine write buffer and kept as its clamp bytes. A pin's output enable
// and output are both `on`.
bool PGME_FARNOW_ALGORITHM::clamp_vector(unsigned index, bool pin_a, bool pin_b)
{
    // Precondition: set_japi_dr_access has already given this device a write scan of the full
    // boundary-scan length, because the result is copied into that buffer at the end.
    PGM_CHAIN_ELEMENT* element = (*m_device_chain)[index];
    const PGM_JTAG_BSR* bsr = element->get_jtag_bsr();
    if (!bsr) {
        internal_error("jtag_bsr != NULL", __LINE__);
        return false;
    }
    const PGM_DEVICE* dev = element->get_device();
    const PGM_PCF_CONTAINER* container = dev ? dev->get_pcf_info() : nullptr;
    const PGM_PCF_FILE_INFO* constants = container ? container->get_pcf_file_info(lower(dev->get_name()), 0) : nullptr;
    // Words 2 and 3 are used below, so fewer than four words cannot serve. This is entry 0 of the
    // constants, not the flash entry.
    if (!constants || constants->words.size() < 4) {
        internal_error("pcf_file_list.size() > 0", __LINE__);
        return false;
    }
    const unsigned length = 3 * bsr->n_bsr_cells();
    // Starts from the bytes stored in the element: the captured pins on the first call, the
    // previous clamp vector on later ones.
    PGM_BIT_ARRAY bits(length, element->get_isp_clamp_bsr_data());
    // The clamp values are laid in first and the two start-up pins last, so that the pins win over
    // whatever the clamp settings say for them.
    if (!bsr->make_bsr_vector(bits, false) ||
        !overwrite_io_clamp_bit(bsr, bits, constants->words[2], pin_a, pin_a) ||
        !overwrite_io_clamp_bit(bsr, bits, constants->words[3], pin_b, pin_b))
        return false;
    // Stored back so that the next stage builds on this vector, and so that start_up_with_io_clamp
    // can compare its length with the scan.
    element->set_isp_clamp_bsr_data(bits.get_data(), bits.n_bytes());
    std::memcpy(m_engine->get_element_write_dr_data(index), bits.get_data(), bits.n_bytes());
    return true;
}

// Changes the two bits that steer one pin and leaves the rest of the vector as it is. With both
// false the pin is released, with both true it is driven high.
bool PGME_FARNOW_ALGORITHM::overwrite_io_clamp_bit(const PGM_JTAG_BSR* bsr, PGM_BIT_ARRAY& bits, unsigned index,
                                                   bool oe, bool output)
{
    if (!bsr) {
        internal_error("jtag_bsr != NULL", __LINE__);
        return false;
    }
    if (index >= bsr->n_bsr_cells()) {
        internal_error("index < jtag_bsr->n_bsr_cells()", __LINE__);
        return false;
    }
    // Three consecutive indexes belong to one cell: index 100 gives cell 33, whose bits start at
    // 99. The register description supplies the offsets of output enable and output within those
    // three.
    const unsigned cell = index / 3;
    bits.set_bit(3 * cell + bsr->get_oe_offset(0), oe);
    bits.set_bit(3 * cell + bsr->get_output_offset(0), output);
    pgme_debug_line("overwrite_io_clamp_bit index=%d bsr_index=%d pin_name=%s oe=%d output=%d", int(index), int(cell),
                    bsr->get_pin_name(cell).c_str(), int(oe), int(output));
    return true;
}

// Selects its devices itself and leaves them active afterwards. start_up_with_io_clamp relies on
// that selection, so no other step may come between the two.
bool PGME_FARNOW_ALGORITHM::exit_mode(unsigned device)
{
    m_engine->reset(ALL);
    unsigned n = 0;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        set_active(i, is_possible_active(i, device));
        n += active(i);
    }
    // Nothing to take out of ISP counts as success, and no scan is sent.
    if (n == 0)
        return true;
    // The exit has to match the entry: real-time ISP was entered with another instruction than
    // normal ISP.
    set_japi_instruction(m_real_time_isp ? I_BGP_EXIT : I_EXIT_ISP, device);
    return send_instruction_flushed();
}

// Builds the plan that every later step works from: for each device, where its slots lie, how
// large they are and what is to be done with each. It also derives the weights for the progress
// display.
bool PGME_FARNOW_ALGORITHM::get_pcf_block_info()
{
    std::fill(std::begin(m_largest_block_bytes), std::end(m_largest_block_bytes), 0u);
    for (unsigned i = 0; i < m_data.size(); ++i) {
        BLOCK_RECORD& r = m_data[i];
        for (unsigned s = 0; s < N_SLOTS; ++s)
            r.block_start_addr[s] = 0xFFFFFFFFu;
        // Devices the engine does not hold keep start addresses of 0xFFFFFFFF, the mark for a slot
        // that has no place.
        if (!m_engine->is_possible_active(i))
            continue;
        const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
        const PGM_PCF_FILE_INFO* pcf = flash_constants(element);
        if (!pcf) {
            internal_error("pcf != NULL", __LINE__);
            return false;
        }
        // The three lists are read in parallel, so only the part that all of them cover is used.
        const size_t n = std::min({pcf->region_kinds.size(), pcf->region_widths.size(), pcf->region_addresses.size()});
        for (unsigned s = 0; s < N_SLOTS; ++s)
            for (size_t k = 0; k < n; ++k)
                if (pcf->region_kinds[k] == SLOT_BLOCK_TYPES[s]) {
                    r.block_start_addr[s] = pcf->region_addresses[k];
                    // Widths come in bits and are kept in bytes, except for the done-bit slot,
                    // which stays in bits; program_done_bit divides that one by 8 itself.
                    r.block_byte_size[s] = s == DONE_BITS_BLOCK ? pcf->region_widths[k] : pcf->region_widths[k] / 8;
                }
        const unsigned mask = element->get_operation_mask();
        // Slot 0 carries the operations of the device as a whole. The flash slots that exist
        // inherit them and may gain more from the partitions below.
        r.block_op_mask[0] = mask;
        for (unsigned s = 1; s <= LAST_FLASH_BLOCK; ++s)
            r.block_op_mask[s] = r.block_byte_size[s] ? mask : 0;
        for (unsigned c = 0; c < element->get_n_children(8); ++c) {
            const unsigned type = element->get_child_flash_map_type(c, 8);
            if (type != 2 && type != 4 && type != 8)
                continue;
            // 64-bit sums, so that a start address near the top of the 32-bit range cannot wrap
            // when a size is added.
            const uint64_t start = element->get_child_start_address(c);
            const uint64_t stop = start + element->get_child_bitstream_size(c) / 8;
            // A partition passes its operations to a slot only if it covers the slot completely. A
            // partition from 0x1000 to 0x3000 covers a slot at 0x2000 of 0x1000 bytes, but not one
            // of 0x2000 bytes, which would end at 0x4000.
            for (unsigned s = 1; s <= LAST_FLASH_BLOCK; ++s)
                if (r.block_byte_size[s] && start <= r.block_start_addr[s] &&
                    uint64_t(r.block_start_addr[s]) + r.block_byte_size[s] <= stop)
                    r.block_op_mask[s] |= element->get_child_operation_mask(c);
        }
        // Devices are worked on in parallel, so the largest one determines how long a slot takes
        // and how much progress it stands for.
        for (unsigned s = 0; s <= LAST_FLASH_BLOCK; ++s)
            m_largest_block_bytes[s] = std::max(m_largest_block_bytes[s], r.block_byte_size[s]);
    }
    m_total_bytes = 0;
    for (unsigned s = 1; s <= LAST_FLASH_BLOCK; ++s)
        m_total_bytes += m_largest_block_bytes[s];
    // No bytes in the flash blocks: every slot starts at 0 % (nothing to
    // divide by).
    uint64_t before = 0;
    // Each slot starts at the share of the bytes before it. With largest sizes of 100, 300 and 600
    // bytes the slots start at 0, 10 and 40 percent.
    for (unsigned s = 1; s <= LAST_FLASH_BLOCK; ++s) {
        m_start_percent[s] = m_total_bytes ? unsigned(before * 100 / m_total_bytes) : 0;
        before += m_largest_block_bytes[s];
    }
    return true;
}

// --- Addresses and erases

bool PGME_FARNOW_ALGORITHM::setup_address()
{
    // Sends each active device its own current address in a common scan. The value passed to
    // set_japi_dr_access is 0, so the buffers stay free for the addresses written below; byte
    // address 0x1000 goes out as word address 0x400.
    m_engine->reset(ALL);
    set_japi_instruction(I_ADDRESS, ALL);
    set_japi_dr_access(ADDRESS_BITS, ADDRESS_BITS, 0, 0, ALL);
    for (unsigned i = 0; i < m_data.size(); ++i)
        if (active(i))
            write_msb_first(m_engine->get_element_write_dr_data(i), ADDRESS_BITS, m_data[i].current_addr / 4);
    return access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false) && japi_flush();
}

// Addresses a whole block for the sector-wide erase, independent of current_addr: slot 1 gives
// 0x17FFFF, slot 5 gives 0x57FFFF. Slot 0 is not accepted, since the full-chip erase covers it.
bool PGME_FARNOW_ALGORITHM::setup_block_address(unsigned slot)
{
    if (slot < 1 || slot > 5) {
        internal_error("block_addr > 0 && block_addr < 6", __LINE__);
        return false;
    }
    m_engine->reset(ALL);
    set_japi_instruction(I_ADDRESS, ALL);
    set_japi_dr_access(ADDRESS_BITS, ADDRESS_BITS, 0, (slot << 20) | 0x7FFFF, ALL);
    return access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false) && japi_flush();
}

// Address 0, then the clear instruction with its erase time. With `force` the remaining steps are
// tried even after one has failed, and the result is that of the last step.
bool PGME_FARNOW_ALGORITHM::fullchip_erase(bool force, bool no_check, unsigned device)
{
    m_engine->reset(ALL);
    set_japi_instruction(I_ADDRESS, device);
    set_japi_dr_access(ADDRESS_BITS, ADDRESS_BITS, 0, 0, device);
    bool ok = access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false);
    ok = (ok || force) && japi_flush();
    if (ok || force) {
        m_engine->reset(ALL);
        set_japi_instruction(I_DSM_CLEAR, device);
        ok = access_japi_engine(true, false, INSTRUCTION_ARG, 0, false);
        ok = (ok || force) && japi_delay(ERASE_US);
        ok = (ok || force) && japi_flush();
    }
    // The check runs with retry off, and the retry in verify_dsm calls back with the check off.
    // Together these keep the two functions from calling each other without end.
    if (ok && !no_check)
        return verify_dsm(false);
    return ok;
}

// Reads one status bit from each active device. The call succeeds if at least one device answers
// 1; a device that answers 0, or has no read data, is warned about and loses its plan for slots 0
// to 5, so later passes skip it. The caller must have set the active flags.
bool PGME_FARNOW_ALGORITHM::verify_dsm(bool retry)
{
    m_engine->reset(ALL);
    set_japi_instruction(I_DSM_CHECK, ALL);
    set_japi_dr_access(1, 0, 1, 0, ALL);
    if (!access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false) || !japi_flush())
        return false;
    bool any = false;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i))
            continue;
        const unsigned char* c = m_engine->get_element_read_dr_data(i);
        if (c && (c[0] & 1)) {
            any = true;
            continue;
        }
        // Key mode keeps no plan.
        if (i < m_data.size())
            std::fill(m_data[i].block_op_mask, m_data[i].block_op_mask + 6, 0u);
        pgme_post_msg(MSG_PGME::W::WARN_JTAG_SECURE_MODE_ENABLED(int(i + 1)));
    }
    // When no device passes, the retry erases the active devices again. The result stays false:
    // the erase cleans up after the failure and does not turn it into success.
    if (!any && retry)
        fullchip_erase(true, true, ALL);
    return any;
}

// Devices with a whole-device operation get one full-chip erase. The others are erased slot by
// slot, and only where their plan asks for it.
bool PGME_FARNOW_ALGORITHM::erase(unsigned device)
{
    if (m_is_ekp) {
        internal_error("!m_is_ekp", __LINE__);
        return false;
    }
    m_engine->reset(ALL);
    pgme_announce(device, [] { return MSG_PGME::I::PERFORMING_ERASE("TALVI"); },
                  [](int n) { return MSG_PGME::I::PERFORMING_ERASE_ON_DEVICE(n); });
    // Programming implies erasing first, so a device planned only for programming is erased here
    // too.
    const unsigned full = select(device, [](const BLOCK_RECORD& r) { return r.block_op_mask[0] & OP_PROGRAM_OR_ERASE; });
    for (unsigned i = 0; i < m_data.size(); ++i)
        if (active(i))
            pgme_debug_line("QX: DSM_CLEAR device %d", int(i + 1));
    if (full) {
        if (!fullchip_erase(false, false, device)) {
            // In real-time ISP the failure is followed by a warning about background programming
            // in user mode.
            if (m_real_time_isp)
                pgme_post_msg(MSG_PGME::W::USERMODE_BACKGROUND_PROG());
            return false;
        }
        // The full-chip erase counts as the first of six steps: 100 / 6 gives 16. Slot s ends at
        // (s + 1) * 100 / 6, so slot 1 ends at 33 and slot 5 at 100.
        set_progress(16);
    }
    if (user_stop())
        return false;
    const bool page_erase = cfg_is_on("PGME_TALVI_USE_PAGE_ERASE", false);
    for (unsigned slot = FIRST_FLASH_BLOCK; slot <= LAST_FLASH_BLOCK; ++slot) {
        // Devices already erased as a whole are left out here. The selection is rebuilt per slot
        // because the page loop switches devices off as they finish.
        const unsigned n = select(device, [slot](const BLOCK_RECORD& r) {
            return !(r.block_op_mask[0] & OP_PROGRAM_OR_ERASE) && (r.block_op_mask[slot] & OP_PROGRAM_OR_ERASE);
        });
        for (unsigned i = 0; i < m_data.size(); ++i)
            if (active(i))
                pgme_debug_line("QX: ISC_ERASE device %d at block %d", int(i + 1), int(slot));
        if (n) {
            bool ok;
            if (page_erase) {
                // Page erase runs through the common page loop, which sends an address and an
                // erase for each page. It is off unless the ini setting turns it on.
                ok = access_flash(slot, I_ERASE, false, nullptr);
            } else {
                // One address and one erase instruction for the complete block, followed by a
                // single erase wait.
                ok = setup_block_address(slot);
                m_engine->reset(ALL);
                set_japi_instruction(I_ERASE, device);
                ok = ok && send_instruction_flushed(ERASE_US);
            }
            if (!ok)
                return false;
        }
        set_progress((slot + 1) * 100 / 6);
        if (user_stop())
            return false;
    }
    set_progress(100);
    return true;
}

// --- Pages

bool PGME_FARNOW_ALGORITHM::access_flash(unsigned slot, PGM_INSTR_NAME instruction, bool blank,
                                         unsigned char* exam_data)
{
    // The page loop shared by program, erase, verify, blank check and examine. The caller selects
    // the devices; each drops out once the offset passes the end of its slot, and the loop ends
    // when none is left. After success no device is active, so every caller must select again
    // before its next step.
    set_progress(m_start_percent[slot < 6 ? slot : 0]);
    set_current_block(slot);
    const unsigned start = m_start_percent[slot < 6 ? slot : 0];
    for (unsigned offset = 0;; offset += PAGE_BYTES) {
        unsigned n = 0;
        for (unsigned i = 0; i < m_data.size(); ++i) {
            // Combined with the present flag, so a device that has dropped out does not come back
            // within the slot.
            const bool on = active(i) && offset < m_data[i].block_byte_size[slot];
            set_active(i, on);
            n += on;
        }
        if (n == 0)
            break;
        bool ok;
        if (instruction == I_PROGRAM || instruction == I_DSM_PROGRAM || instruction == I_ERASE) {
            // An output buffer makes sense only when reading; together with a writing instruction
            // it is a mistake by the caller.
            if (exam_data) {
                internal_error("exam_data == NULL", __LINE__);
                return false;
            }
            if (instruction == I_ERASE) {
                ok = setup_address();
                m_engine->reset(ALL);
                set_japi_instruction(I_ERASE, ALL);
                ok = ok && send_instruction_flushed(ERASE_US);
                // Erasing advances the address here, while program_flash_block and
                // read_flash_block advance it themselves.
                for (unsigned i = 0; i < m_data.size(); ++i)
                    if (active(i) && m_data[i].block_byte_size[slot] > offset)
                        m_data[i].current_addr += PAGE_BYTES;
            } else {
                ok = program_flash_block(instruction);
            }
        } else {
            // The slot's destination pointer is moved on by the page offset, so page n lands n *
            // PAGE_BYTES after the slot's start.
            ok = read_flash_block(instruction, blank, exam_data ? exam_data + offset : nullptr);
        }
        if (!ok)
            return false;
        // The product is formed in 64 bits because offset * 100 can exceed 32 bits.
        if (m_total_bytes)
            set_progress(start + unsigned(uint64_t(offset + PAGE_BYTES) * 100 / m_total_bytes));
    }
    // The page loop counts whole pages and may go past the end of a slot, so the exact end value
    // is set once more at the close.
    if (m_total_bytes && slot < 6)
        set_progress(start + unsigned(uint64_t(m_largest_block_bytes[slot]) * 100 / m_total_bytes));
    return true;
}

// The page's address, then its instruction, flushed; the engine is left
// reset for the word scans.
bool PGME_FARNOW_ALGORITHM::start_page(PGM_INSTR_NAME instruction)
{
    // The address must reach the device before the instruction that uses it. Afterwards single
    // words can be scanned without sending either again.
    if (!setup_address())
        return false;
    m_engine->reset(ALL);
    set_japi_instruction(instruction, ALL);
    const bool ok = send_instruction_flushed();
    m_engine->reset(ALL);
    return ok;
}

// Writes one page to all active devices at once, each from its own image and address. Only a
// complete page is flushed at the end; an error or a user stop leaves the loop early and fails the
// page.
bool PGME_FARNOW_ALGORITHM::program_flash_block(PGM_INSTR_NAME instruction)
{
    bool ok = start_page(instruction);
    // Zeros programming shifts zero words; the element's data stay as they are.
    const bool zeros = enable_zeros_programming();
    // Four bytes per device, allocated once before the loop so that pointers into it stay valid
    // while the engine holds them.
    std::vector<unsigned char> spare(4 * m_data.size());
    for (unsigned w = 0; ok && w < WORDS_PER_PAGE; ++w) {
        for (unsigned i = 0; i < m_data.size(); ++i) {
            if (!active(i))
                continue;
            const unsigned char* word = zeros ? ZERO_WORD : image_at(i, m_data[i].current_addr, &spare[4 * i]);
            m_engine->set_dr_write_access_ptr(32, word, i);
            m_data[i].current_addr += 4;
        }
        // Each word needs its programming time before the next one follows, so the wait is queued
        // between the scans.
        ok = access_japi_engine(false, true, 0, STREAM, false) && japi_delay(WORD_US) && !user_stop();
    }
    if (ok)
        ok = japi_flush();
    // Detached on failure too, because the pointers may lead into `spare`, which ends with this
    // function.
    for (unsigned i = 0; i < m_data.size(); ++i)
        m_engine->set_dr_write_access_ptr(0, nullptr, i);
    return ok;
}

// Reads one page and then does one of three things with it: blank check, copy for examine, or
// compare with the image. The evaluation starts only after the flush, when the buffers are filled.
bool PGME_FARNOW_ALGORITHM::read_flash_block(PGM_INSTR_NAME instruction, bool blank, unsigned char* exam_data)
{
    bool ok = start_page(instruction);
    ok = ok && prepare_data(PAGE_BYTES);
    // Only the comparison cares about zeros programming; blank check and examine take the flash as
    // it is.
    const bool zeros = !blank && !exam_data && enable_zeros_programming();
    for (unsigned w = 0; ok && w < WORDS_PER_PAGE; ++w) {
        // Each word is read directly into its place in the page buffer, so the buffers must not
        // change size until the flush is done.
        for (unsigned i = 0; i < m_data.size(); ++i)
            if (active(i))
                m_engine->set_dr_read_access_ptr(32, m_data[i].data.data() + 4 * w, i);
        ok = access_japi_engine(false, true, 0, STREAM, false) && !user_stop();
    }
    ok = ok && japi_flush();
    for (unsigned i = 0; i < m_data.size(); ++i)
        m_engine->set_dr_read_access_ptr(0, nullptr, i);
    // Stops at the first device that fails, so one page produces at most one message.
    for (unsigned i = 0; ok && i < m_data.size(); ++i) {
        if (!active(i))
            continue;
        if (user_stop()) {
            ok = false;
            break;
        }
        BLOCK_RECORD& r = m_data[i];
        if (blank) {
            if (exam_data) {
                internal_error("exam_data == NULL", __LINE__);
                ok = false;
                break;
            }
            // Advanced before the comparison, so the address has moved on whatever the outcome.
            r.current_addr += PAGE_BYTES;
            if (!compare_blank_data(r.data.data(), PAGE_BYTES)) {
                pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE("Blank-Check", int(i + 1)));
                ok = false;
            }
        } else if (exam_data) {
            // A slot's last page lands only up to the slot's end.
            const unsigned n = r.current_addr < m_exam_end ? std::min(PAGE_BYTES, m_exam_end - r.current_addr) : 0;
            std::memcpy(exam_data, r.data.data(), n);
            r.current_addr += PAGE_BYTES;
        } else {
            // With zeros programming the flash is to hold zeros, whatever
            // the image says.
            unsigned char spare[4];
            // Compared word by word because image_at may have to assemble words at the end of the
            // image. The loop ends at the first difference.
            for (unsigned k = 0; ok && k < PAGE_BYTES; k += 4) {
                const unsigned char* expected = zeros ? ZERO_WORD : image_at(i, r.current_addr + k, spare);
                ok = std::memcmp(r.data.data() + k, expected, 4) == 0;
            }
            r.current_addr += PAGE_BYTES;
            if (!ok)
                pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE("Verify", int(i + 1)));
        }
    }
    // Runs on the failure path as well; buffers left behind would make the next prepare_data fail.
    reset_data();
    return ok;
}

// --- Steps

// The page loop of one slot over the selected devices whose slot-0 or slot
// plan has a bit of `mask`; nothing to do is success.
bool PGME_FARNOW_ALGORITHM::slot_pass(unsigned device, unsigned slot, unsigned mask, const char* debug_format,
                                      PGM_INSTR_NAME instruction, bool blank)
{
    // Slot 0 stands for the whole device, so an operation planned there applies to each flash slot
    // as well.
    const unsigned n = select(device, [slot, mask](const BLOCK_RECORD& r) {
        return ((r.block_op_mask[0] | r.block_op_mask[slot]) & mask) != 0;
    });
    for (unsigned i = 0; i < m_data.size(); ++i)
        if (active(i))
            pgme_debug_line(debug_format, int(i + 1), int(slot));
    return n == 0 || access_flash(slot, instruction, blank, nullptr);
}

// Programs slots first to last in ascending order and returns 1 or 0. Slot 0 holds the ICB and
// takes the DSM word program; the flash slots take the normal program instruction.
unsigned PGME_FARNOW_ALGORITHM::program(unsigned device, unsigned first, unsigned last)
{
    if (m_is_ekp) {
        internal_error("!m_is_ekp", __LINE__);
        return 0;
    }
    pgme_announce(device, [] { return MSG_PGME::I::PERFORMING_PROGRAM(); },
                  [](int n) { return MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(n); });
    for (unsigned slot = first; slot <= last; ++slot) {
        if (!slot_pass(device, slot, OP_PROGRAM,
                       slot ? "QX: ISC_PROGRAM device %d at block %d" : "QX: DSM_ICB_PROGRAM device %d at block %d",
                       slot ? I_PROGRAM : I_DSM_PROGRAM, false))
            return 0;
        // The page loop has left no device active, so the selection is rebuilt before the status
        // is read. If the check fails for all of them, its retry erases the chips and programming
        // ends before the flash slots.
        if (slot == ICB_BLOCK) {
            select(device, [](const BLOCK_RECORD& r) { return (r.block_op_mask[0] & OP_PROGRAM) != 0; });
            if (!verify_dsm(true))
                return 0;
        }
    }
    return 1;
}

unsigned PGME_FARNOW_ALGORITHM::blank_check(unsigned device)
{
    if (m_is_ekp) {
        internal_error("!m_is_ekp", __LINE__);
        return 0;
    }
    pgme_announce(device, [] { return MSG_PGME::I::PERFORMING_BLANK_CHECK(); },
                  [](int n) { return MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(n); });
    // Only the flash slots are checked; slot 0 is left out. A slot without a planned blank check
    // passes without a scan.
    for (unsigned slot = FIRST_FLASH_BLOCK; slot <= LAST_FLASH_BLOCK; ++slot)
        if (!slot_pass(device, slot, OP_BLANK_CHECK, "QX: BlankCheck device %d at block %d", I_READ, true))
            return 0;
    return 1;
}

// The read instruction decides the margin, and the message text is derived from it. Slots planned
// for programming are verified too, even if no verify was asked for.
unsigned PGME_FARNOW_ALGORITHM::verify(unsigned device, PGM_INSTR_NAME instruction)
{
    if (m_is_ekp) {
        internal_error("!m_is_ekp", __LINE__);
        return 0;
    }
    const std::string margin = instruction == I_READ_LOW ? "low-margin " : instruction == I_READ_HIGH ? "high-margin " : "";
    pgme_announce(device, [&] { return MSG_PGME::I::PERFORMING_VERIFY(margin); },
                  [&](int n) { return MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE(margin, n); });
    for (unsigned slot = FIRST_FLASH_BLOCK; slot <= LAST_FLASH_BLOCK; ++slot)
        if (!slot_pass(device, slot, OP_PROGRAM_OR_VERIFY, "QX: Verify device %d at block %d", instruction, false))
            return 0;
    return 1;
}

// Programs one of two done words per device. Mode 0 starts at the done-bit region and leaves the
// address behind the first word; mode 1 continues from that address, so it only works directly
// after mode 0 with the same devices active.
bool PGME_FARNOW_ALGORITHM::program_done_bit(unsigned mode)
{
    if (mode > 1) {
        internal_error("mode == 0 || mode == 1", __LINE__);
        return false;
    }
    if (mode == 0)
        set_current_block(DONE_BITS_BLOCK);
    if (!setup_address())
        return false;
    m_engine->reset(ALL);
    set_japi_instruction(I_DSM_PROGRAM, ALL);
    set_japi_dr_access(32, 32, 0, PGM_PCF_DONE_PATTERN, ALL);
    if (!access_japi_engine(true, true, INSTRUCTION_ARG, STREAM, false) || !japi_delay(WORD_US) || !japi_flush())
        return false;
    // If no device confirms its status, the retry erases the chips again and this step fails.
    if (!verify_dsm(true))
        return false;
    // The size of this slot is in bits: a 64-bit region moves the address on by 8 bytes, a 128-bit
    // one by 16.
    if (mode == 0)
        for (unsigned i = 0; i < m_data.size(); ++i)
            if (active(i))
                m_data[i].current_addr += m_data[i].block_byte_size[DONE_BITS_BLOCK] / 8;
    return true;
}

// Closes a run: done bits, exit from ISP, then the clamp start-up. The done bits are written only
// after success, so a failed run does not mark a device as complete.
bool PGME_FARNOW_ALGORITHM::special_end(bool ok, unsigned device)
{
    bool result = ok;
    if (ok && check_active(OP_PROGRAM, ALL, 0, 5)) {
        const unsigned n =
            select(ALL, [](const BLOCK_RECORD& r) { return (r.block_op_mask[0] & OP_PROGRAM) != 0; });
        // The order of the two calls matters, since the second takes over the address the first
        // one leaves.
        if (n)
            result = program_done_bit(0) && program_done_bit(1);
    }
    // A refused exit from ISP mode (posted) leaves the device there: the
    // end fails with it.
    // After a failure that was said, a lost cable or a held chain fails
    // the exit too: its queue errors are kept quiet then.
    if (m_mode_entered && m_engine) {
        m_quiet_queue_errors = !ok && error_said_in_pass();
        // The exit stands before `result` in the expression so that it runs even when the run has
        // already failed. The same holds for the start-up below.
        result = exit_mode(device) && result;
        if (m_clamp_in_use)
            result = start_up_with_io_clamp(device) && result;
        m_quiet_queue_errors = false;
    }
    return result;
}

// Out of the clamped ISP state into user mode: pin B driven high first, then
// pin A, then the user-mode delay, all carried out before the engine is
// reset.
bool PGME_FARNOW_ALGORITHM::start_up_with_io_clamp(unsigned)
{
    // The active flags are those exit_mode has just left. Resetting the engine does not touch
    // them.
    m_engine->reset(ALL);
    // Collected once because both stages need the same devices.
    std::vector<unsigned> clamped;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        const PGM_JTAG_BSR* bsr = (*m_device_chain)[i]->get_jtag_bsr();
        if (active(i) && bsr && bsr->use_isp_clamp())
            clamped.push_back(i);
        else
            set_active(i, false);
    }
    // One step of the pin sequence. Pin B is high in both stages; pin A and the instruction vary.
    // EXTEST is loaded in the first stage only and stays in force for the second, which shifts
    // just new data.
    auto stage = [&](bool pin_a, bool instruction, unsigned wait_us) {
        for (unsigned i : clamped) {
            const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[i];
            const unsigned length = 3 * element->get_jtag_bsr()->n_bsr_cells();
            if (instruction)
                set_japi_instruction(I_EXTEST, i);
            // Must come before clamp_vector, which copies its result into the write buffer set up
            // here.
            set_japi_dr_access(length, length, length, 0, i);
            if ((length + 7) / 8 != element->get_isp_clamp_bsr_n_bytes()) {
                internal_error("((length + 7)/8) == element->get_isp_clamp_bsr_n_bytes()", __LINE__);
                return false;
            }
            if (!clamp_vector(i, pin_a, true))
                return false;
        }
        // The wait is queued after the flush and carried out by the next one: that of the second
        // stage, or the final flush below.
        return access_japi_engine(instruction, true, INSTRUCTION_ARG, SINGLE, false) && japi_flush() &&
               japi_delay(wait_us);
    };
    // Pin B is driven and given 150 ms, then pin A is driven as well and given 1 ms. An empty list
    // makes the start-up fail.
    bool ok = !clamped.empty() && stage(false, true, CLAMP_PIN_B_US) && stage(true, false, CLAMP_PIN_A_US);
    // User ini entry 88 switches to the delay in entry 89, which is 0 if not set; otherwise the
    // delay is 20 ms.
    const unsigned delay = cfg_user_ini_is_on(88, false) ? unsigned(cfg_get_user_ini_int_value(89, 0))
                                                         : CLAMP_USER_MODE_US;
    pgme_debug_line("QX ISP Clamp enter user mode delay %d us in PGM", int(delay));
    // The device needs the delay before its next access: flushed here, not
    // left queued behind the reset.
    ok = ok && japi_delay(delay) && japi_flush();
    m_engine->reset(ALL);
    return ok;
}

// Bit 0 of the status register: the ICB done bits are programmed; bit 1:
// the key is. Kept per device as flags 2 and 1 of its slot-6 mask word. No
// device is left active after ISP entry, so the status is read of every
// selected device the engine holds.
bool PGME_FARNOW_ALGORITHM::read_status()
{
    // Fails without an engine, without a plan or with no device to ask. The selection made here
    // stays in force, and check_status depends on it.
    if (!m_engine || m_data.empty() || select(ALL, [](const BLOCK_RECORD&) { return true; }) == 0)
        return false;
    m_engine->reset(ALL);
    set_japi_instruction(I_STATUS, ALL);
    set_japi_dr_access(16, 0, 16, 0, ALL);
    if (!access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false) || !japi_flush())
        return false;
    for (unsigned i = 0; i < m_data.size(); ++i) {
        if (!active(i))
            continue;
        const unsigned char* c = m_engine->get_element_read_dr_data(i);
        unsigned& flags = m_data[i].block_op_mask[DONE_BITS_BLOCK];
        // Both flags are cleared first, so a second reading does not keep results of the first.
        // The order is swapped on the way: register value 1 gives flag 2, value 2 gives flag 1,
        // and 3 gives both. Missing read data leaves both clear.
        flags &= ~3u;
        if (c && (c[0] & 1))
            flags |= 2;
        if (c && (c[0] & 2))
            flags |= 1;
    }
    return true;
}

// Evaluates what read_status stored and does no scan of its own, so read_status must run first.
// Mode 0 asks for the key, mode 1 for the ICB done bits. It stops at the first active device that
// lacks the flag.
bool PGME_FARNOW_ALGORITHM::check_status(unsigned mode, bool report)
{
    if (mode > 1) {
        internal_error("mode == 0 || mode == 1", __LINE__);
        return false;
    }
    const unsigned flag = mode == 0 ? 1 : 2;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i) || (i < m_data.size() && (m_data[i].block_op_mask[DONE_BITS_BLOCK] & flag)))
            continue;
        // The key and ICB texts are the interface's own spellings.
        if (report)
            pgme_post_msg(MSG_PGME::E::OPERATION_FAILED_FOR_DEVICE(
                mode == 0 ? "Key programing" : "ICB done bit programing", int(i + 1)));
        return false;
    }
    return true;
}

// --- Key mode

// Each active element's key area (null: internal error with `what`).
const unsigned char* PGME_FARNOW_ALGORITHM::key_area(unsigned index, unsigned which) const
{
    // `which` selects the area: 0 the address, 1 the key backup, anything else the key ICB. A null
    // result has already been reported, so callers just stop.
    const PGMIO_BITFIELD* bits = (*m_device_chain)[index]->get_bitfield();
    const unsigned char* area = !bits ? nullptr
                                : which == 0 ? bits->get_talvi_key_address()
                                : which == 1 ? bits->get_talvi_key_backup()
                                             : bits->get_talvi_key_icb();
    if (!area)
        internal_error(which == 0 ? "addr != NULL" : "data != NULL", __LINE__);
    return area;
}

// Like setup_address, but the address comes from the programming file. Its bytes are copied as
// they stand, without the bit reversal of write_msb_first.
bool PGME_FARNOW_ALGORITHM::setup_ekp_address()
{
    m_engine->reset(ALL);
    set_japi_instruction(I_ADDRESS, ALL);
    set_japi_dr_access(ADDRESS_BITS, ADDRESS_BITS, 0, 0, ALL);
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (!active(i))
            continue;
        const unsigned char* address = key_area(i, 0);
        if (!address)
            return false;
        std::memcpy(m_engine->get_element_write_dr_data(i), address, PGMIO_BITFIELD::TALVI_KEY_ADDRESS_BYTES);
    }
    return access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false) && japi_flush();
}

// The words of one key area, `n` of them, each scanned and flushed: written
// (followed by the word time), or read and compared.
bool PGME_FARNOW_ALGORITHM::ekp_words(PGM_INSTR_NAME instruction, unsigned which, unsigned n, bool write)
{
    m_engine->reset(ALL);
    set_japi_instruction(instruction, ALL);
    set_japi_dr_access(32, write ? 32 : 0, write ? 0 : 32, 0, ALL);
    // The instruction is loaded once; the words then follow as plain data scans, each going on
    // where the last one ended. The caller sets the address beforehand.
    if (!send_instruction_flushed())
        return false;
    for (unsigned w = 0; w < n; ++w) {
        for (unsigned i = 0; write && i < m_device_chain->size(); ++i) {
            if (!active(i))
                continue;
            const unsigned char* area = key_area(i, which);
            if (!area)
                return false;
            // The area must hold at least 4 * n bytes, since word w is taken from offset 4 * w.
            std::memcpy(m_engine->get_element_write_dr_data(i), area + 4 * w, 4);
        }
        // Flushed word by word, because the same engine buffer is refilled, or compared, for each
        // word.
        if (!access_japi_engine(false, true, 0, STREAM, false) || !japi_flush())
            return false;
        if (write && (!japi_delay(WORD_US) || !japi_flush()))
            return false;
        for (unsigned i = 0; !write && i < m_device_chain->size(); ++i) {
            if (!active(i))
                continue;
            const unsigned char* area = key_area(i, which);
            const unsigned char* read = m_engine->get_element_read_dr_data(i);
            // A difference ends the comparison at once and without a message of its own.
            if (!area || !read || std::memcmp(read, area + 4 * w, 4) != 0)
                return false;
        }
    }
    return true;
}

// The whole key run in one call: erase, write the key backup, read it back, write the ICB, check
// the status and leave ISP. Needs a prior init in key mode.
bool PGME_FARNOW_ALGORITHM::program_key(unsigned device)
{
    if (!m_is_ekp || !m_engine) {
        internal_error("m_is_ekp", __LINE__);
        return false;
    }
    set_progress(0);
    pgme_announce(device, [] { return MSG_PGME::I::PERFORMING_PROGRAM(); },
                  [](int n) { return MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(n); });
    unsigned count = 0;
    // There is no plan in key mode, so the devices are taken directly from the engine's view.
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        set_active(i, is_possible_active(i, device));
        if (active(i)) {
            pgme_debug_line("EKP QX: activation on %d", int(i + 1));
            ++count;
        }
    }
    if (count == 0) {
        internal_error("count > 0", __LINE__);
        return false;
    }
    constexpr unsigned BACKUP_WORDS = PGMIO_BITFIELD::TALVI_KEY_BACKUP_BYTES / 4;
    constexpr unsigned ICB_WORDS = PGMIO_BITFIELD::TALVI_KEY_ICB_BYTES / 4;
    // A failed key backup fails the run, but the ICB step and the exit from
    // programming mode still run.
    bool backup = fullchip_erase(false, false, device);
    if (backup)
        set_progress(25);
    // Each && skips what follows a failure. The address is sent again before reading back, because
    // writing has moved it on.
    backup = backup && setup_ekp_address() && ekp_words(I_PROGRAM, 1, BACKUP_WORDS, true);
    if (backup)
        set_progress(50);
    backup = backup && setup_ekp_address() && ekp_words(I_READ, 1, BACKUP_WORDS, false);
    if (backup)
        set_progress(75);

    // The ICB is written from address 0, not from the address in the key file, so the address is
    // set again here.
    m_engine->reset(ALL);
    set_japi_instruction(I_ADDRESS, device);
    set_japi_dr_access(ADDRESS_BITS, ADDRESS_BITS, 0, 0, device);
    // Does not depend on `backup`, and a failed status check leads to another erase through the
    // retry.
    bool ok = access_japi_engine(true, true, INSTRUCTION_ARG, SINGLE, false) && japi_flush() &&
              ekp_words(I_DSM_PROGRAM, 2, ICB_WORDS, true) && verify_dsm(true);
    if (ok)
        set_progress(100);

    // Leaves ISP mode directly, without exit_mode, whatever the outcome of the steps before.
    m_engine->reset(ALL);
    set_japi_instruction(I_EXIT_ISP, device);
    const bool exited = send_instruction_flushed();
    return backup && ok && exited;
}

// The argument is ignored: all devices are closed. The close must come before the engine is
// dropped because it goes through the engine. Calling it without an engine succeeds, so init and
// the destructor can use it freely.
bool PGME_FARNOW_ALGORITHM::end(unsigned)
{
    const bool closed = !m_engine || !pgme_posted_error(m_engine->close_tapx_devices(ALL));
    m_engine.reset();
    m_data.clear();
    return closed;
}

// --- ICB backup

// A device that keeps its ICB while some of its blocks are programmed must
// hold the backup record its new data carry; any doubt makes it a full-chip
// erase and program.
void PGME_FARNOW_ALGORITHM::check_icb_bits()
{
    // Has to run before erase, because it may turn a partial job into a full one.
    if (m_is_ekp) {
        internal_error("!m_is_ekp", __LINE__);
        return;
    }
    for (unsigned i = 0; i < m_device_chain->size(); ++i)
        set_active(i, false);
    for (unsigned i = 0; i < m_data.size(); ++i) {
        // Devices whose ICB is programmed anyway need no comparison, nor do devices without any
        // programming planned.
        if ((m_data[i].block_op_mask[ICB_BLOCK] & OP_PROGRAM) || !check_active(OP_PROGRAM, i, 0, 5))
            continue;
        // One device at a time: the reading below addresses all active devices.
        set_active(i, true);
        check_icb_bits(i);
        set_active(i, false);
    }
}

void PGME_FARNOW_ALGORITHM::check_icb_bits(unsigned index)
{
    const PGM_CHAIN_ELEMENT* element = index < m_device_chain->size() ? (*m_device_chain)[index] : nullptr;
    if (!element) {
        internal_error("element != NULL", __LINE__);
        return;
    }
    // Starts as false, so each condition that is not met, and each read that fails, leads to the
    // full-chip operation.
    bool same = false;
    // The comparison is made only without an auxiliary file and with an element that states it has
    // a backup record.
    if (element->get_aux_file_path().is_empty() && element->get_icb_backup_flag()) {
        const unsigned slot = element->get_icb_backup_block(nullptr, nullptr, nullptr);
        if (slot == 0 || slot > LAST_FLASH_BLOCK) {
            internal_error("block != PGM_FLASH_BLOCK_INVALID", __LINE__);
        } else if (m_data[index].block_byte_size[slot] >= ICB_BACKUP_BYTES &&
                   m_data[index].block_start_addr[slot] != 0xFFFFFFFFu) {
            // A block the constants do not place is a doubt, never an address.
            const unsigned start = m_data[index].block_start_addr[slot];
            unsigned char expected[ICB_BACKUP_BYTES], read[ICB_BACKUP_BYTES], spare[4];
            // Taken in steps of four through image_at, so a record reaching past the end of the
            // image is filled with 0xFF.
            for (unsigned k = 0; k < ICB_BACKUP_BYTES; k += 4)
                std::memcpy(expected + k, image_at(index, start + k, spare), 4);
            // The file's own record is checked first, so the device is read only if there is
            // something valid to compare it with.
            same = PGM_CHAIN_ELEMENT::check_icb_backup_integrity(expected) &&
                   read_icb_backup_data(index, start, read) && std::memcmp(read, expected, ICB_BACKUP_BYTES) == 0;
        }
    }
    if (same)
        return;
    pgme_post_msg(MSG_PGME::W::ENFORCE_FULLCHIP_OPERATION(int(index + 1)));
    // Other operations already planned are kept. With slot 0 now set, erase() chooses the
    // full-chip erase and program() covers all slots.
    for (unsigned slot = 0; slot <= LAST_FLASH_BLOCK; ++slot)
        m_data[index].block_op_mask[slot] |= OP_PROGRAM_OR_ERASE;
}

// Expects exactly this device to be active. The address is sent once, then four scans fetch
// consecutive words.
bool PGME_FARNOW_ALGORITHM::read_icb_backup_data(unsigned index, unsigned address, unsigned char* backup)
{
    if (!backup) {
        internal_error("backup_data != NULL", __LINE__);
        return false;
    }
    m_data[index].current_addr = address;
    bool ok = setup_address();
    m_engine->reset(ALL);
    set_japi_instruction(I_READ, ALL);
    ok = ok && send_instruction_flushed();
    m_engine->reset(ALL);
    // Set after the reset that follows the instruction, so the following scans carry data only.
    set_japi_dr_access(32, 0, 32, 0, index);
    for (unsigned w = 0; ok && w < ICB_BACKUP_BYTES / 4; ++w) {
        // The words land directly in the caller's buffer, which is complete only after the flush.
        m_engine->set_dr_read_access_ptr(32, backup + 4 * w, index);
        ok = access_japi_engine(false, true, 0, SINGLE, false);
    }
    ok = ok && japi_flush();
    // Detached in every case, since the buffer belongs to the caller and may be gone after the
    // return.
    m_engine->set_dr_read_access_ptr(0, nullptr, index);
    return ok;
}

// --- Examine

// Reads the flash blocks of the one examined device into a new image, whose
// ICB region is rebuilt from the backup record and whose layout the
// flash-mapping text describes. The DSM itself is never read.
unsigned PGME_FARNOW_ALGORITHM::exam(unsigned device)
{
    // Returns the chain position of the examined device, or DEFAULT_STATE on any failure. The
    // element gets its new image only if all slots were read and the layout could be described.
    if (m_is_ekp) {
        internal_error("!m_is_ekp", __LINE__);
        return DEFAULT_STATE;
    }
    pgme_announce(device, [] { return MSG_PGME::I::PERFORMING_EXAMINE(); },
                  [](int n) { return MSG_PGME::I::PERFORMING_EXAMINE_ON_DEVICE(n); });
    m_engine->reset(ALL);
    unsigned count = 0, index = 0, size = 0;
    for (unsigned i = 0; i < m_data.size(); ++i) {
        set_active(i, false);
        if (!selected(i, device) || !check_active(PGM_OP_EXAMINE, i, 0, 5))
            continue;
        set_active(i, true);
        ++count;
        index = i;
        size = 0;
        // Sized to the highest slot end, so that every slot lands inside.
        for (unsigned slot = 0; slot <= LAST_FLASH_BLOCK; ++slot)
            if (m_data[i].block_byte_size[slot])
                size = std::max(size, m_data[i].block_start_addr[slot] + m_data[i].block_byte_size[slot]);
        pgme_debug_line("QX: Examine device %d of size 0x%08X", int(i + 1), size);
    }
    // Examine fills a single image, so exactly one device may have it planned, and that device
    // must have at least one slot.
    if (count != 1 || size == 0) {
        internal_error("count == 1 && device_size > 0", __LINE__);
        return DEFAULT_STATE;
    }
    // Prefilled as erased flash, so gaps between slots read 0xFF. The ICB region also keeps 0xFF
    // until interpret_backup_bits clears bits in it.
    std::vector<unsigned char> image(size, 0xFF);
    for (unsigned slot = FIRST_FLASH_BLOCK; slot <= LAST_FLASH_BLOCK; ++slot) {
        if (m_data[index].block_byte_size[slot] == 0)
            continue;
        // The page loop switches the device off at the end of each slot, so it is switched on
        // again here.
        set_active(index, true);
        // Tells read_flash_block where to stop copying: a last page longer than the rest of the
        // slot would otherwise run into the next slot or past the image.
        m_exam_end = m_data[index].block_start_addr[slot] + m_data[index].block_byte_size[slot];
        if (!access_flash(slot, I_READ, false, image.data() + m_data[index].block_start_addr[slot]))
            return DEFAULT_STATE;
    }
    // Runs before the image is handed over, because it also writes the rebuilt ICB into it.
    const std::string mapping = interpret_backup_bits(image.data(), index);
    if (mapping.empty()) {
        internal_error("flash_mapping.size() > 0", __LINE__);
        return DEFAULT_STATE;
    }
    auto* bits = new PGMIO_BITFIELD("Programmer", size * 8, false, 0, false, 0, false, 0, false);
    bits->set_data(image.data(), size * 8);
    bits->set_flash_mapping_text(mapping);
    (*m_device_chain)[index]->set_bitfield(bits);
    return index;
}

namespace {

// The ICB option types and the counts each kind requires.
enum class ICB_KIND { CLEARED, COPIED, PATTERN, SINGLE, UNSUPPORTED };
// Sorts the option types by how they use the backup record: CLEARED has no backup bit, COPIED one
// for each ICB bit, PATTERN one for a 32-bit field, SINGLE one for one bit. Types not listed are
// unsupported and end the interpretation.
ICB_KIND icb_kind(unsigned type)
{
    if ((type >= 1 && type <= 21) || type == 27 || type == 28 || type == 29)
        return ICB_KIND::CLEARED;
    if (type == 22 || type == 32 || type == 36)
        return ICB_KIND::COPIED;
    if ((type >= 23 && type <= 26) || type == 30 || type == 31)
        return ICB_KIND::PATTERN;
    if ((type >= 33 && type <= 35) || (type >= 37 && type <= 42))
        return ICB_KIND::SINGLE;
    return ICB_KIND::UNSUPPORTED;
}
// These two options also decide the flash layout: the value of the first selects where the image
// starts, and the second means two images.
constexpr unsigned ICB_CFM_ADD = 36;
constexpr unsigned ICB_CFM_X2 = 37;

// Bit 0 is the lowest bit of byte 0; bit 10 is bit 2 of byte 1.
bool get_bit(const unsigned char* bytes, unsigned bit) { return (bytes[bit / 8] >> (bit % 8)) & 1; }
void clear_bit(unsigned char* bytes, unsigned bit)
{
    bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] & ~(1u << (bit % 8)));
}
// Backup bit n of a backup record: bit n mod 8 of its odd byte 2 (n / 8) + 1.
bool backup_bit(const unsigned char* record, unsigned n) { return (record[2 * (n / 8) + 1] >> (n % 8)) & 1; }

} // namespace

// Does two jobs: returns the layout text and clears bits in the ICB region of `data`. Without a
// valid backup record it assumes a single image in slots 3 to 5 and leaves the ICB alone. An empty
// result means failure, already reported.
std::string PGME_FARNOW_ALGORITHM::interpret_backup_bits(unsigned char* data, unsigned index)
{
    if (!data) {
        internal_error("data != NULL", __LINE__);
        return std::string();
    }
    if (index >= m_device_chain->size() || index >= m_data.size()) {
        internal_error("active < DWORD(this->device_chain().size())", __LINE__);
        return std::string();
    }
    const BLOCK_RECORD& r = m_data[index];
    const unsigned* start = r.block_start_addr;
    const unsigned* bytes = r.block_byte_size;
    // Addresses are in bytes and sizes in bits, both printed as hexadecimal.
    std::string text = VORDAN::fmt_sprintf("bICB %.08X %.08X;", start[ICB_BLOCK], bytes[ICB_BLOCK] * 8);
    // Appends one entry: the leading %s in the format takes the text so far. A region without
    // address or size is refused, and the text then stays as it was.
    auto entry = [&](const char* format, unsigned address, unsigned n_bytes) {
        if (address == 0 || n_bytes == 0) {
            internal_error("addr > 0 && size > 0", __LINE__);
            return false;
        }
        text = VORDAN::fmt_sprintf(format, text.c_str(), address, n_bytes * 8);
        return true;
    };
    auto user_flash = [&]() {
        // Slots 1 and 2 form one user region. It begins at slot 2 if the device has no slot 1.
        const bool ufm1 = bytes[1] > 0;
        return entry("%stUFM %.08X %.08X;", ufm1 ? start[1] : start[2], ufm1 ? bytes[1] + bytes[2] : bytes[2])
                   ? text
                   : std::string();
    };

    const unsigned char* record = nullptr;
    // Searched from the last slot down to slot 3; the first record that passes its integrity check
    // is used, and lower slots are not looked at.
    for (unsigned slot = LAST_FLASH_BLOCK; slot >= 3 && !record; --slot) {
        if (bytes[slot] && PGM_CHAIN_ELEMENT::check_icb_backup_integrity(data + start[slot])) {
            record = data + start[slot];
            pgme_debug_line("QX: Found backup ICB of device %d at block %d", int(index + 1), int(slot));
        }
    }
    if (!record) {
        // The image starts at the first of slots 3 to 5 that exists and spans all of them.
        const unsigned first = bytes[3] ? start[3] : bytes[4] ? start[4] : start[5];
        if (!entry("%smCFM0 %.08X %.08X;", first, bytes[3] + bytes[4] + bytes[5]))
            return std::string();
        return user_flash();
    }

    const PGM_DEVICE* dev = (*m_device_chain)[index]->get_device();
    if (!dev || !dev->get_pcf_info()) {
        internal_error("device->get_pcf_info() != NULL", __LINE__);
        return std::string();
    }
    const PGM_PCF_FILE_INFO* pcf = flash_constants((*m_device_chain)[index]);
    if (!pcf) {
        internal_error("pcf != NULL", __LINE__);
        return std::string();
    }
    if (pcf->option_list.empty()) {
        internal_error("option_list != NULL", __LINE__);
        return std::string();
    }
    // `icb` is built in the bit order of the option list. The copy into the image at the end
    // reverses each 32-bit word, so bit 0 lands on bit 31 and bit 33 on bit 62.
    const unsigned icb_bits = bytes[ICB_BLOCK] * 8;
    // Starts with all bits set, as erased flash; the options can only clear bits.
    std::vector<unsigned char> icb(bytes[ICB_BLOCK], 0xFF);
    unsigned cfm_add = 0;
    bool dual_image = false;
    for (const PGM_PCF_ICB_OPTION& o : pcf->option_list) {
        const ICB_KIND kind = icb_kind(o.type);
        if (kind == ICB_KIND::UNSUPPORTED) {
            internal_error("Unsupported ICB", __LINE__);
            return std::string();
        }
        if (o.backup_bit_count && o.backup_bit_address + o.backup_bit_count > 64) {
            internal_error("(backup_addr + backup_bit_count) <= 64", __LINE__);
            return std::string();
        }
        // A field reaching past the ICB image is a broken option list.
        if (o.icb_bit_address + o.icb_bit_count > icb_bits) {
            internal_error("icb_addr + icb_bit_count <= icb_size", __LINE__);
            return std::string();
        }
        switch (kind) {
        case ICB_KIND::CLEARED:
            if (o.backup_bit_count != 0) {
                internal_error("backup_bit_count == 0", __LINE__);
                return std::string();
            }
            // An option with keep equal to 1 leaves its field at ones; it is cleared otherwise.
            if (o.keep != 1)
                for (unsigned k = 0; k < o.icb_bit_count; ++k)
                    clear_bit(icb.data(), o.icb_bit_address + k);
            break;
        case ICB_KIND::COPIED:
            if (o.backup_bit_count != o.icb_bit_count) {
                internal_error("backup_bit_count == icb_bit_count", __LINE__);
                return std::string();
            }
            // A cleared backup bit clears its ICB bit, a set one leaves it at 1. For the
            // image-start option the set bits are also gathered as a number, lowest bit first:
            // bits 0, 1 give 2.
            for (unsigned k = 0; k < o.icb_bit_count; ++k) {
                const bool b = backup_bit(record, o.backup_bit_address + k);
                if (!b)
                    clear_bit(icb.data(), o.icb_bit_address + k);
                else if (o.type == ICB_CFM_ADD && k < 32)
                    cfm_add |= 1u << k;
            }
            break;
        case ICB_KIND::PATTERN:
            if (o.backup_bit_count != 1 || o.icb_bit_count != 32) {
                internal_error("backup_bit_count == 1 && icb_bit_count == 32", __LINE__);
                return std::string();
            }
            // A set backup bit stands for the whole done pattern, made by clearing the pattern's
            // zero bits. A cleared one leaves the field erased, at all ones.
            if (backup_bit(record, o.backup_bit_address))
                for (unsigned k = 0; k < 32; ++k)
                    if (!((PGM_PCF_DONE_PATTERN >> k) & 1))
                        clear_bit(icb.data(), o.icb_bit_address + k);
            break;
        case ICB_KIND::SINGLE:
            if (o.backup_bit_count != 1 || o.icb_bit_count != 1) {
                internal_error("backup_bit_count == 1 && icb_bit_count == 1", __LINE__);
                return std::string();
            }
            // The dual-image option takes effect only when its backup bit is set.
            if (!backup_bit(record, o.backup_bit_address))
                clear_bit(icb.data(), o.icb_bit_address);
            else if (o.type == ICB_CFM_X2)
                dual_image = true;
            break;
        case ICB_KIND::UNSUPPORTED:
            break;
        }
    }
    // Into the examined image, each 32-bit word bit-reversed.
    for (unsigned i = 0; i < icb_bits; ++i)
        if (!get_bit(icb.data(), i))
            clear_bit(data + start[ICB_BLOCK], 32 * (i / 32) + 31 - (i % 32));

    // With two images the first lies in slot 5 and the second spans slots 3 and 4, so all three
    // must exist. The remaining slots 1 and 2 are user flash.
    if (dual_image) {
        if (!(bytes[3] > 0 && bytes[4] > 0 && bytes[5] > 0 && start[3] && start[4] && start[5])) {
            internal_error("m_data[active].block_byte_size[DWORD(PGM_FLASH_BLOCK_CFM2)] > 0 && ...", __LINE__);
            return std::string();
        }
        if (!entry("%smCFM0 %.08X %.08X;", start[5], bytes[5]) ||
            !entry("%smCFM1 %.08X %.08X;", start[3], bytes[3] + bytes[4]))
            return std::string();
        return user_flash();
    }
    if (cfm_add > 3) {
        internal_error("CFM_ADD <= 3", __LINE__);
        return std::string();
    }
    // The first slot of the single image: value 0 gives slot 4, value 1 slot 5, values 2 and 3
    // slot 3.
    const unsigned f = (cfm_add & 2) ? 3 : cfm_add == 0 ? 4 : 5;
    // Adds up the bytes of a run of slots and reports the start of the first one that exists. A
    // start of 0 counts as not found, which entry() then refuses.
    auto span = [&](unsigned from, unsigned to, unsigned* first) {
        unsigned total = 0;
        *first = 0;
        for (unsigned s = from; s <= to; ++s) {
            if (bytes[s] && !*first)
                *first = start[s];
            total += bytes[s];
        }
        return total;
    };
    unsigned first = 0;
    const unsigned image_bytes = span(f, LAST_FLASH_BLOCK, &first);
    if (!entry("%smCFM0 %.08X %.08X;", first, image_bytes))
        return std::string();
    // What lies before the image is user flash: slots 1 to 2 when the image starts at slot 3,
    // slots 1 to 4 when it starts at slot 5. If none of them exists, entry() fails and the result
    // is empty.
    const unsigned user_bytes = span(FIRST_FLASH_BLOCK, f - 1, &first);
    return entry("%stUFM %.08X %.08X;", first, user_bytes) ? text : std::string();
}

bool PGME_FARNOW_ALGORITHM::exam_end(unsigned device)
{
    // Takes one chain position, such as the one exam returns; its DEFAULT_STATE is no position and
    // must not be passed on.
    if (device >= m_device_chain->size()) {
        internal_error("device_index < UINT(this->device_chain().size())", __LINE__);
        return false;
    }
    // A refused exit (posted) leaves the device in ISP mode.
    return exit_mode(device);
}
