// PGME_ASC_ALGORITHM: identification, set-up, erase, program, examine,
// blank check and verify of the one serial flash on the active-serial port.
//
// Every command is one active-serial command on the whole-chain open; every
// status wait is one repeated status read that the cable runs by itself.
// Addresses are 24 bits, or 32 on `byte4_addressing` parts (word-program
// addresses always 24); values follow the opcode most significant byte
// first.
#include "pgme_asc_algorithm.h"

#include "devdb.h"
#include "pgm_common.h"
#include "pgmdev_flash_manager.h"
#include "pgme_msgs.h"
#include "pgme_sfl_internal.h"
#include "pgmio_bitfield.h"
#include "pgmio_pcf_file_info.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Stands for every device when passed as a device index and for any address when passed as an
// address, so set_active_device tests both parameters against it.
constexpr unsigned ALL = 0xFFFFFFFF;
constexpr TAPX_CHAIN_TYPE AS_CHAIN = TAPX_CHAIN_ACTIVE_SERIAL;
constexpr unsigned LOCK_MS = 10000;
// Serves as the mask argument of tapx_direct_pin_control: init passes it with PIN_TAKEN and end()
// with PIN_RELEASED, so the two calls act on the same pin.
constexpr unsigned PIN_MASK = 2;  // the one pin the port's owner drives
constexpr unsigned PIN_TAKEN = 0; // its level while the engine holds the flash
constexpr unsigned PIN_RELEASED = 2;
constexpr unsigned USER_INI_CLEAR_PROTECTION = 84;

// Status-poll limits, in the cable's repeats (one every 100 µs).
constexpr unsigned SECTOR_ERASE_POLLS = 5000;
constexpr unsigned PROGRAM_POLLS = 1000;
// At one repeat every 100 µs this allows 1000000 * 100 µs = 100 s for a status or configuration
// register write, against 0.1 s for PROGRAM_POLLS.
constexpr unsigned REGISTER_WRITE_POLLS = 1000000;
// The bulk erase wait is cut into this many polls so that the meter can move between them; the
// loop counter 0 to 99 is shown directly as the percentage.
constexpr unsigned BULK_ERASE_CALLS = 100;

constexpr unsigned READ_CHUNK = 2048;  // bytes per read command
constexpr unsigned WINDOW_BYTES = 256; // selection window outside erase
// In set_active_device this bit does two jobs: it widens the window from WINDOW_BYTES to a whole
// sector, and it is matched against the operation masks like the other bits.
constexpr unsigned OP_ERASE_WINDOW = 0x80;
constexpr unsigned SIZE_CLASS_BITS = 0x10000000; // 256 Mbit
constexpr unsigned HALF_SIZE_IMAGE_BITS = 0x1000000; // 16 Mbit
// The result of a repeated status read that used up its repeats without seeing the wanted value.
// It is kept apart from cable errors because fail_unlocked does not post it.
constexpr unsigned TAPX_NO_MATCH = 2;

const char* const ASC_FILE = "pgm/pgme/pgme_asc_algorithm";

// Bit reversal by table: the image is reversed a byte at a time, megabytes
// at once.
struct REVERSE_TABLE {
    unsigned char v[256];
    REVERSE_TABLE()
    {
        for (unsigned i = 0; i < 256; ++i)
            v[i] = PGM_COMMON::reverse_byte(static_cast<unsigned char>(i));
    }
};
const REVERSE_TABLE REVERSED;

// True for a count of 0 as well. Program uses it to skip pages whose bytes are all 0xFF, since
// erased flash already reads that way.
bool all_erased(const unsigned char* data, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        if (data[i] != 0xFF)
            return false;
    return true;
}

// The 64-bit product matters: for a 64 MB image, 67108864 * 100 would overflow 32 bits. An empty
// total counts as finished, which also avoids a division by zero.
unsigned percent(uint64_t done, uint64_t total) { return total ? unsigned(done * 100 / total) : 100; }

} // namespace

// The masks and values are single bytes on the heap that start at 0, except the busy mask of 0x01.
// The flash traits and *m_status_value are only placeholders until read_silicon_id fills them from
// the database record, so identification has to come before any poll, erase or program.
PGME_ASC_ALGORITHM::PGME_ASC_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                       TAPX_CHAIN* tapx_chain)
    : PGME_ALGORITHM(programmer, chain, tapx_chain, "ASP", "ASP programming algorithm", "1.0", false),
      m_flash_manager(nullptr),
      m_rev_data(nullptr),
      m_status_value(new unsigned char(0)),
      m_busy_mask(new unsigned char(0x01)),
      m_protect_mask(new unsigned char(0)),
      m_zero_value(new unsigned char(0)),
      m_zero_mask(new unsigned char(0)),
      m_byte4_addressing(false),
      m_startup_protected(false),
      m_aai_mode(false),
      m_half_size(false),
      m_micron_flow(false),
      m_spansion_flow(false),
      m_flag_status(false),
      m_sector_size(0)
{
    set_family_mask(DEV_FAMILY_ASC);
    m_flash_manager = new PGMDEV_FLASH_MANAGER(true, 1, false, false);
}

// Frees what this class allocated itself. The reversed image may still be null if neither program
// nor verify ran, and delete[] accepts that.
PGME_ASC_ALGORITHM::~PGME_ASC_ALGORITHM()
{
    delete[] m_rev_data;
    delete m_status_value;
    delete m_busy_mask;
    delete m_protect_mask;
    delete m_zero_value;
    delete m_zero_mask;
    delete m_flash_manager;
}

// Only reports; it does not end the run. Callers return their own failure value right after it.
void PGME_ASC_ALGORITHM::internal_error(const char* condition, int line)
{
    MSG_INTERNAL_ERROR::report(condition, "PGME", ASC_FILE, line);
}

// Null when the chain pointer is null or the chain is empty. The algorithm handles one flash, so
// this element supplies the device constants and the image.
PGM_CHAIN_ELEMENT* PGME_ASC_ALGORITHM::first_element() const
{
    return m_device_chain && !m_device_chain->empty() ? (*m_device_chain)[0] : nullptr;
}

// Looks the device up by its programming-constants name and uses the first record found. The
// pointer refers into the table, so callers must not delete it. Null comes back only after an
// internal error has been reported, so callers add no message of their own.
const PGMIO_PCF_FILE_INFO* PGME_ASC_ALGORITHM::constants()
{
    const PGM_CHAIN_ELEMENT* e = first_element();
    const PGM_DEVICE* device = e ? e->get_device() : nullptr;
    const std::vector<PGMIO_PCF_FILE_INFO>* records = device ? pgmio_find_pcf_entry(device->get_pcf_name()) : nullptr;
    if (records && !records->empty())
        return &(*records)[0];
    // A gap in the device table, not a user error.
    const std::string text = VORDAN::fmt_sprintf("programming constants of device %s",
                                                 device ? device->get_name().c_str() : "(none)");
    MSG_INTERNAL_ERROR::report(text.c_str(), "PGME", ASC_FILE, __LINE__);
    return nullptr;
}

// The image size comes from the constants of the configured device, not from the flash that was
// detected; read_silicon_id compares the two. A size that is not a whole number of bytes is
// refused because the callers go on to count in bytes.
bool PGME_ASC_ALGORITHM::image_bits(uint64_t& bits)
{
    const PGMIO_PCF_FILE_INFO* pcf = constants();
    if (!pcf)
        return false;
    bits = pcf->get_device_bit_count();
    if (bits % 8 != 0) {
        internal_error("(asc_bit_count % 8) == 0", __LINE__);
        return false;
    }
    return true;
}

// --- Command framing ---------------------------------------------------------------

bool PGME_ASC_ALGORITHM::load_instruction(unsigned char opcode, unsigned char* buffer, unsigned n_bits, unsigned value)
{
    return load_instruction(opcode, buffer, n_bits, value, 0, nullptr);
}

// Lays out the opcode, then n_bits / 8 value bytes, then the data. The caller must provide 1 +
// n_bits / 8 + count bytes, as the size of the buffer is not known here. With n_bits of 0 the data
// follows the opcode directly.
bool PGME_ASC_ALGORITHM::load_instruction(unsigned char opcode, unsigned char* buffer, unsigned n_bits, unsigned value,
                                          unsigned count, const unsigned char* data)
{
    if (n_bits % 8 != 0 || n_bits > 32) {
        internal_error("(n_bits_to_copy % 8) == 0", __LINE__);
        return false;
    }
    if (!buffer) {
        internal_error("write_ptr != NULL", __LINE__);
        return false;
    }
    if (count && !data) {
        internal_error("src_ptr != NULL", __LINE__);
        return false;
    }
    buffer[0] = opcode;
    const unsigned n = n_bits / 8;
    // The shift falls from the highest byte to 0: for 24 bits and the value 0x012345 the shifts
    // are 16, 8 and 0, giving 01 23 45. With 32 bits the same value becomes 00 01 23 45.
    for (unsigned i = 0; i < n; ++i)
        buffer[1 + i] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
    if (count)
        std::memcpy(buffer + 1 + n, data, count);
    return true;
}

// Continues a running word sequence: no address is sent, because the flash advances its own
// address after the word before.
bool PGME_ASC_ALGORITHM::load_instruction_aai(unsigned char opcode, unsigned char* buffer, unsigned count,
                                              const unsigned char* data)
{
    return load_instruction(opcode, buffer, 0, 0, count, data);
}

// Converts between the bit order of the image file and that of the flash. Reversing twice restores
// the byte, so the same routine prepares data for program and verify and turns the data read by
// exam back into file order.
bool PGME_ASC_ALGORITHM::align_data(const unsigned char* src, unsigned char* dst, unsigned count)
{
    if (!src) {
        internal_error("src_ptr != NULL", __LINE__);
        return false;
    }
    if (!dst) {
        internal_error("dst_ptr != NULL", __LINE__);
        return false;
    }
    for (unsigned i = 0; i < count; ++i)
        dst[i] = REVERSED.v[src[i]];
    return true;
}

// --- Commands, polls, progress ------------------------------------------------------

TAPX_ERROR PGME_ASC_ALGORITHM::raw_command(const unsigned char* out, unsigned out_bits, unsigned in_bits,
                                           unsigned char* in)
{
    return tapx_active_serial_command(as_open(), out_bits, out, in_bits, in);
}

// Posts any error and reduces it to a bool. Code that must tell TAPX_NO_MATCH from a cable error,
// or that wants to unlock before posting, uses raw_command instead.
bool PGME_ASC_ALGORITHM::command(const unsigned char* out, unsigned out_bits, unsigned in_bits, unsigned char* in)
{
    return !sfl_posted(raw_command(out, out_bits, in_bits, in));
}

// Serial flash drops its write enable once a program, erase or register write completes, so this
// has to be sent again before each such command.
bool PGME_ASC_ALGORITHM::write_enable()
{
    const unsigned char op = ASC_WRITE_ENABLE;
    return command(&op, 8);
}

bool PGME_ASC_ALGORITHM::write_disable()
{
    const unsigned char op = ASC_WRITE_DISABLE;
    return command(&op, 8);
}

// Repeats the status read until the bits under the busy mask agree with *m_status_value, or until
// the limit is used up, which gives TAPX_NO_MATCH. The second mask and value pair is 0 and adds no
// condition. Nothing is posted here; the caller decides what a timeout means.
TAPX_ERROR PGME_ASC_ALGORITHM::busy_poll(unsigned limit, bool flag_status_read)
{
    const unsigned char op = ASC_READ_STATUS;
    unsigned char status = 0;
    TAPX_ERROR e = tapx_active_serial_command_repeat(as_open(), 8, &op, 8, &status, *m_busy_mask, *m_status_value,
                                                     *m_zero_mask, *m_zero_value, limit);
    // Parts marked flag_status get a flag register read after each finished operation. It clocks
    // out 16 bits and captures none, so only a cable error can change the result; the content of
    // the register is not examined.
    if (e == 0 && flag_status_read) {
        const unsigned char flag[2] = {ASC_READ_FLAG_STATUS, 0x00};
        e = raw_command(flag, 16, 0, nullptr);
    }
    return e;
}

// Common exit for a step that fails while the flash is locked: it posts the error, gives the lock
// back and returns false so that callers can return it directly. Pass 0 when the cause was already
// posted or needs no message, such as a user stop. TAPX_NO_MATCH is left unposted, so a caller
// that wants to explain it must do so first.
bool PGME_ASC_ALGORITHM::fail_unlocked(TAPX_ERROR error)
{
    if (error != TAPX_NO_MATCH)
        sfl_posted(error);
    if (as_open())
        tapx_unlock(as_open());
    return false;
}

bool PGME_ASC_ALGORITHM::stopped() { return m_programmer && m_programmer->get_user_stop(); }

void PGME_ASC_ALGORITHM::progress(unsigned value)
{
    if (m_programmer)
        m_programmer->set_percent_complete(value);
}

// Reads count bytes into the buffer in the bit order of the flash. Errors are returned, not
// posted, so that each caller can choose its own clean-up.
TAPX_ERROR PGME_ASC_ALGORITHM::read_block(unsigned address, unsigned char* buffer, unsigned count)
{
    // Six bytes hold the longest form: opcode, four address bytes and one dummy byte. The zero
    // initialisation supplies the dummy byte, which load_instruction does not write.
    unsigned char cmd[6] = {};
    const unsigned char op = m_micron_flow ? ASC_READ_DATA : ASC_FAST_READ;
    load_instruction(op, cmd, address_bits(), address);
    // A fast read needs eight dummy bits between address and data: 8 + 24 + 8 = 40 bits with a
    // 24-bit address, 48 with a 32-bit one. The plain read used for micron_flow parts has none;
    // sending them anyway would shift the data by a byte.
    const unsigned bits = 8 + address_bits() + (op == ASC_FAST_READ ? 8 : 0);
    return raw_command(cmd, bits, 8 * count, buffer);
}

// --- Start and end of access ---------------------------------------------------------

bool PGME_ASC_ALGORITHM::init()
{
    // Brings the flash under control in a fixed order: hardware, open, lock, pin, identification.
    // The pin must be taken before read_silicon_id, because the port's owner could otherwise still
    // be using the flash.
    if (!request_hardware())
        return false;
    // Without open ids there is no chain to open. The chain lock taken with the hardware is given
    // back before leaving.
    if (!m_open_ids) {
        tapx_unlock_chain(m_chain);
        internal_error("device_chain().size() > 0", __LINE__);
        return false;
    }
    TAPX_ERROR e = tapx_open_entire_device_chain(m_chain, &m_open_ids[0], AS_CHAIN, "Borvane Programmer");
    // The open now carries the access.
    tapx_unlock_chain(m_chain);
    if (sfl_posted(e))
        return false;
    // Once this lock is held, each return of false below gives it back first, since the caller has
    // no sign of how far init came.
    if (sfl_posted(tapx_lock(as_open(), LOCK_MS, TAPX_PACK_QUEUE)))
        return false;
    unsigned pins = 0;
    e = tapx_direct_pin_control(as_open(), PIN_MASK, PIN_TAKEN, &pins);
    // The short circuit skips identification when the pin could not be taken. If identification
    // failed instead, e is 0 here and the messages have already been posted by read_silicon_id.
    if (e != 0 || !read_silicon_id()) {
        tapx_unlock(as_open());
        sfl_posted(e);
        return false;
    }
    // These parts power up with their blocks protected. Writing the status value from the database
    // record lifts that before any erase or program.
    if (m_startup_protected) {
        if (!write_enable()) {
            tapx_unlock(as_open());
            return false;
        }
        const unsigned char cmd[2] = {ASC_WRITE_STATUS, *m_status_value};
        e = raw_command(cmd, 16, 0, nullptr);
        // The flash takes no other command until its status is written.
        if (e == 0)
            e = busy_poll(REGISTER_WRITE_POLLS, false);
        if (e != TAPX_NO_MATCH)
            sfl_posted(e);
    }
    return true;
}

// Identifies the flash and loads its traits from the database. It tries the one-byte silicon id
// first and falls back to the three-byte JEDEC id only if the first is unknown. end() calls it
// again, so it must remain repeatable: it only reads the flash and overwrites the fields.
bool PGME_ASC_ALGORITHM::read_silicon_id()
{
    // The result is held back until the end so that the flash is still identified and its id still
    // displayed; a failed command then makes the function return false.
    const bool disabled = write_disable();

    const unsigned char siid_cmd[4] = {ASC_READ_SILICON_ID, 0, 0, 0};
    unsigned char id8 = 0;
    if (sfl_posted(raw_command(siid_cmd, 32, 8, &id8))) {
        pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(1));
        return false;
    }
    sfl_debug(VORDAN::fmt_sprintf("Memory info 0x%X", unsigned(id8)));
    if (!m_flash_manager->flash_id_database_mapping(true, 0, &id8)) {
        const unsigned char jedec_cmd = ASC_READ_JEDEC_ID;
        unsigned char b[3] = {};
        if (sfl_posted(raw_command(&jedec_cmd, 8, 24, b))) {
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(1));
            return false;
        }
        sfl_debug(VORDAN::fmt_sprintf("Memory info 0x%X, 0x%X, 0x%X", unsigned(b[0]), unsigned(b[1]), unsigned(b[2])));
        // The bytes arrive in the order b[0], b[1], b[2], but the database is searched with the
        // last one first: 20 BA 18 is looked up as 18 BA 20.
        const unsigned char reversed[3] = {b[2], b[1], b[0]};
        if (!m_flash_manager->flash_id_database_mapping(false, 0, reversed)) {
            pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(1));
            return false;
        }
    }
    const PGMDEV_SFL_FLASH_INFO* r = m_flash_manager->get_flash_info(0);
    uint64_t image = 0;
    if (!r || !image_bits(image))
        return false;
    const uint64_t size = r->device_bit_size;
    // A half-size part stands where a 16-Mbit image is expected.
    const bool half_size_image = r->half_size && image == HALF_SIZE_IMAGE_BITS;
    // Rejects a flash smaller than the image, and one of 256 Mbit or more when the image is below
    // that class. So a 64-Mbit flash is accepted for a 16-Mbit image, but a 256-Mbit flash is
    // refused for a 128-Mbit image. The one smaller flash let through is a half_size part with an
    // image of exactly 16 Mbit.
    if ((size < image && !half_size_image) || (size >= SIZE_CLASS_BITS && image < SIZE_CLASS_BITS)) {
        pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(1));
        return false;
    }
    // Decides which id the user sees: the record's memory_id for these parts, its vordan_id for
    // all others.
    const bool own_quad =
        r->manufacturer_name.compare(0, 4, "VORDAN", 4) == 0 && r->device_name.compare(0, 6, "LORIXQ") == 0;
    pgme_post_msg(MSG_PGME::I::DISPLAY_SIID(1, VORDAN::fmt_sprintf("0x%X", unsigned(own_quad ? r->memory_id
                                                                                           : r->vordan_id))));
    sfl_debug(VORDAN::fmt_sprintf("ASC detected deviice: Manufacturer name: %s, Device name: %s, Bit size : %d Mbits, "
                                  "Sector size : %d KBytes, Protection Mask 0x%X",
                                  r->manufacturer_name.c_str(), r->device_name.c_str(), r->device_bit_size >> 20,
                                  r->device_sector_byte >> 10, unsigned(r->protection_mask)));
    // From here the traits steer the later steps: address width, read opcode, page or word
    // programming, and the extra flag status read.
    m_byte4_addressing = r->byte4_addressing;
    m_startup_protected = r->startup_protected;
    m_aai_mode = r->aai_mode;
    m_sector_size = r->device_sector_byte;
    m_half_size = r->half_size;
    m_micron_flow = r->micron_flow;
    m_spansion_flow = r->spansion_flow;
    m_flag_status = r->flag_status;
    *m_status_value = r->unprotect_value;
    if (!disabled)
        return false;
    // erase divides the image size by this value and uses it as its step, so 0 must not get past
    // this point.
    if (m_sector_size == 0) {
        internal_error("this->m_sector_size != 0", __LINE__);
        return false;
    }
    if (m_sector_size % 0x400 != 0) {
        internal_error("this->m_sector_size % 0x400 == 0", __LINE__);
        return false;
    }
    return true;
}

// Identifies the flash once more, hands the pin back and releases the access. The releases are
// written ahead of "&& ok" so that they run even after an earlier failure; swapping the operands
// would leave the flash locked.
bool PGME_ASC_ALGORITHM::end()
{
    bool ok = read_silicon_id();
    if (ok) {
        unsigned pins = 0;
        ok = !sfl_posted(tapx_direct_pin_control(as_open(), PIN_MASK, PIN_RELEASED, &pins));
    }
    // A release that failed fails the run.
    if (as_open())
        ok = !sfl_posted(tapx_unlock(as_open())) && ok;
    return unlock(true) && ok;
}

bool PGME_ASC_ALGORITHM::secure() { return false; }

// --- Set-up --------------------------------------------------------------------------

bool PGME_ASC_ALGORITHM::enable_4byte_addressing() { return four_byte_mode(true); }

bool PGME_ASC_ALGORITHM::disable_4byte_addressing() { return four_byte_mode(false); }

// Parts without byte4_addressing succeed at once and receive no command. For the others the mode
// has to agree with the address width that read, program and erase send, or the flash would take
// address bytes for data.
bool PGME_ASC_ALGORITHM::four_byte_mode(bool enter)
{
    if (!m_byte4_addressing)
        return true;
    if (!write_enable())
        return false;
    // `spansion_flow` parts keep the mode in bit 7 of their bank register.
    const unsigned char bank[2] = {ASC_WRITE_BANK_REGISTER, static_cast<unsigned char>(enter ? 0x80 : 0x00)};
    const unsigned char op = enter ? ASC_ENTER_4BYTE_MODE : ASC_EXIT_4BYTE_MODE;
    return m_spansion_flow ? command(bank, 16) : command(&op, 8);
}

// Compares the configuration register with what this device needs and writes it only if it
// differs, which spares the non-volatile cells. Parts with neither flow have nothing to set and
// succeed.
bool PGME_ASC_ALGORITHM::lorixq_initialize()
{
    if (m_micron_flow) {
        const PGM_CHAIN_ELEMENT* e = first_element();
        // The result holds a wanted value and a mask for each of the two register bytes; the read
        // and write below transfer the low byte first.
        NV_EXPECTATION x = nv_expectation(e ? e->get_asc_mode_info() : 0, m_byte4_addressing);
        unsigned l = x.first, h = x.second;
        const unsigned ml = x.mask_first, mh = x.mask_second;
        const unsigned char read_cmd = ASC_READ_NV_CONFIG;
        unsigned char r[2] = {};
        if (!command(&read_cmd, 8, 16, r))
            return false;
        // XOR marks the differing bits and the masks drop those that do not matter. With l = 0xEE,
        // a mask of 0xF0 and 0xEF read back, the difference 0x01 is masked away and no write takes
        // place.
        if ((((r[0] ^ l) & ml) | ((r[1] ^ h) & mh)) == 0)
            return true;
        // Carries bit 0 of the low byte and the upper four bits of the high byte over from the
        // flash. With h = 0x0F and 0xA3 read back, 0xAF is written.
        if (x.keep) {
            l = (l & 0xFE) | (r[0] & 0x01);
            h = (h & 0x0F) | (r[1] & 0xF0);
        }
        sfl_debug(VORDAN::fmt_sprintf("Expected NV Config Reg: 0x%02X, 0x%02X -- but detected 0x%02X, 0x%02X", h & mh,
                                      l & ml, r[1] & mh, r[0] & ml));
        if (!write_enable())
            return false;
        const unsigned char write_cmd[3] = {ASC_WRITE_NV_CONFIG, static_cast<unsigned char>(l),
                                            static_cast<unsigned char>(h)};
        return command(write_cmd, 24) && !sfl_posted(busy_poll(REGISTER_WRITE_POLLS, false));
    }
    if (m_spansion_flow) {
        const unsigned char read_cmd = ASC_READ_CONFIG;
        unsigned char cr = 0;
        const TAPX_ERROR e = raw_command(&read_cmd, 8, 8, &cr);
        sfl_debug(VORDAN::fmt_sprintf("Spansion Quad SPI - Configuration Register is 0x%02X", unsigned(cr)));
        // Only bits 7, 6 and 1 count, and they must read 1, 0, 1. So 0x92 is accepted, because bit
        // 4 is ignored, while 0xC2 leads to a write.
        if (e != 0 || (cr & 0xC2) == 0x82)
            return true;
        sfl_debug(VORDAN::fmt_sprintf("Expected NV Config Reg: 0x82 -- but detected 0x%02X", unsigned(cr & 0xC2)));
        // One command writes two registers: 0x00 goes to the status register and 0x82 to the
        // configuration register, so configuration bits outside the tested three become 0.
        const unsigned char write_cmd[3] = {ASC_WRITE_STATUS, 0x00, 0x82};
        // The poll is needed because the flash accepts no new command until the register write is
        // finished.
        const bool ok = write_enable() && command(write_cmd, 24) && !sfl_posted(busy_poll(REGISTER_WRITE_POLLS, false));
        sfl_debug(ok ? "Spansion Quad SPI - Successfully overwrite Status/Configuration Register with 0x0082"
                     : "Spansion Quad SPI - Fail to overwrite Status/Configuration Register with 0x0082");
        return ok;
    }
    return true;
}

// Works in one of two ways. Normally it reads the status and requires the protection bits to match
// the unprotected value. With the user setting on, and not on spansion_flow parts, it writes that
// value itself and waits for it to finish.
bool PGME_ASC_ALGORITHM::check_block_protection()
{
    const PGMDEV_SFL_FLASH_INFO* r = m_flash_manager->get_flash_info(0);
    *m_protect_mask = r ? r->protection_mask : 0;
    const bool clear = cfg_user_ini_is_on(USER_INI_CLEAR_PROTECTION, false);
    TAPX_ERROR e;
    if (!clear || m_spansion_flow) {
        const unsigned char op = ASC_READ_STATUS;
        unsigned char status = 0;
        e = tapx_active_serial_command_repeat(as_open(), 8, &op, 8, &status, *m_protect_mask, *m_status_value,
                                              *m_zero_mask, *m_zero_value, 0);
    } else {
        if (!write_enable())
            return fail_unlocked(0);
        const unsigned char cmd[2] = {ASC_WRITE_STATUS, *m_status_value};
        e = raw_command(cmd, 16, 0, nullptr);
        // The erase that follows is refused while the status is written.
        if (e == 0)
            e = busy_poll(REGISTER_WRITE_POLLS, false);
    }
    // Posted here because fail_unlocked stays silent on TAPX_NO_MATCH. In the clearing branch the
    // same message also covers a status write that did not finish in time.
    if (e == TAPX_NO_MATCH)
        pgme_post_msg(MSG_PGME::E::SECTOR_PROTECT_ERROR());
    return e == 0 || fail_unlocked(e);
}

// --- Window selection -----------------------------------------------------------------

bool PGME_ASC_ALGORITHM::set_active_device(unsigned address, unsigned operation_bits, unsigned device_index)
{
    // Decides whether the window starting at the address belongs to the operation, and marks each
    // device in m_op_mask accordingly. The return value tells the caller whether to touch the
    // window at all.
    if (device_index == ALL)
        m_n_active = 0;
    bool result = false;
    const uint64_t window = (operation_bits & OP_ERASE_WINDOW) ? m_sector_size : WINDOW_BYTES;
    const bool by_children =
        cfg_is_on("perform_asc_sector_erase", false) || cfg_is_on("pgme_asc_sector_mode", true);
    for (PGM_CHAIN_ELEMENT* e : *m_device_chain) {
        const unsigned tap = e->get_tap_position();
        // The tap position indexes m_op_mask, so positions outside the chain are skipped. Clearing
        // the flag first keeps a mark from the previous window from surviving into this one.
        if (tap < m_device_chain->size())
            m_op_mask[tap].set_active(false);
        const PGM_DEVICE* device = e->get_device();
        if (!device || !m_family_mask->is_set(device->get_user_family_type()))
            continue;
        const bool sel = device_index == ALL || device_index == tap;
        unsigned ops = e->get_operation_mask();
        bool active = sel && (operation_bits & ops) != 0;
        const unsigned n = e->get_n_children(8);
        // When a device has regions and sector mode is on, the regions decide and the answer for
        // the whole device is dropped. Otherwise the device's own operation mask selects every
        // address alike.
        if (n > 0 && by_children) {
            active = false;
            for (unsigned i = 0; i < n; ++i) {
                // An earlier region has already selected the window. Leaving now matters, since a
                // later region that does not touch the window would set active back to false.
                if (active) {
                    result = true;
                    break;
                }
                // The operation bits of a region are those of every region
                // up to it.
                ops |= e->get_child_operation_mask(i);
                if (ops == 0)
                    continue;
                const uint64_t start = e->get_child_start_address(i);
                // Region sizes are in bits while addresses are in bytes; rounding up keeps a
                // partly filled last byte inside the region, so 9 bits count as 2 bytes.
                const uint64_t size = (e->get_child_bitstream_size(i) + 7) / 8;
                // Traced for address 0x1000 and a window of 256: a region at 0x0F00 with 0x200
                // bytes contains the address and counts; one at 0x1080 begins inside the window
                // and counts; one at 0x1100 begins past it and does not; one that ended at 0x1000
                // or earlier does not either.
                if ((start <= address && address < start + size) || address == ALL)
                    active = sel && (operation_bits & ops) != 0;
                else if (start < address || start >= uint64_t(address) + window)
                    active = false;
                else // the region begins inside the window
                    active = sel && (operation_bits & ops) != 0;
                // Counts the regions examined in this call, whether or not they were selected.
                // Regions without operation bits, and those after the first hit, are not included.
                if (device_index == ALL)
                    ++m_n_active;
            }
        }
        if (active) {
            if (tap < m_device_chain->size())
                m_op_mask[tap].set_active(true);
            result = true;
        }
    }
    m_active_device = device_index;
    return result;
}

// --- Erase -------------------------------------------------------------------------------

bool PGME_ASC_ALGORITHM::erase()
{
    // A whole-chip erase is used only when both sector settings are off, because it would also
    // wipe regions the user did not select.
    const bool bulk = !cfg_is_on("perform_asc_sector_erase", false) && !cfg_is_on("pgme_asc_sector_mode", true);
    pgme_post_msg(MSG_PGME::I::PERFORMING_ERASE("ASP"));
    progress(0);
    uint64_t bits = 0;
    if (!image_bits(bits))
        return fail_unlocked(0);
    const uint64_t total = bits / 8;

    // Parts with a flag status register take the sector loop even in bulk mode.
    if (bulk && !m_flag_status) {
        if (!write_enable())
            return fail_unlocked(0);
        const unsigned char op = ASC_BULK_ERASE;
        TAPX_ERROR e = raw_command(&op, 8, 0, nullptr);
        if (e != 0)
            return fail_unlocked(e);
        const PGMDEV_SFL_FLASH_INFO* r = m_flash_manager->get_flash_info(0);
        // This is the limit of one poll; with up to 100 polls the wait can reach 1000 times
        // bulk_erase_time in repeats. Without a record the limit is 0.
        const unsigned limit = 10 * (r ? r->bulk_erase_time : 0);
        // Starting from "no match" lets the loop run at all. It goes on only while the flash is
        // still busy; success or a cable error ends it at once.
        e = TAPX_NO_MATCH;
        for (unsigned k = 0; k < BULK_ERASE_CALLS && e == TAPX_NO_MATCH; ++k) {
            e = busy_poll(limit, false);
            progress(k);
        }
        return e == 0 || fail_unlocked(e);
    }

    const uint64_t n = total / m_sector_size;
    for (uint64_t i = 0; i < n; ++i) {
        // A stop is honoured only between sectors, after the previous erase has been waited for.
        if (stopped())
            return fail_unlocked(0);
        const unsigned address = unsigned(i * m_sector_size);
        // 0x81 selects a sector if a region in it is marked with bit 0x80 or 0x01, so regions to
        // be programmed are erased as well. Bit 0x80 also makes the window one sector long.
        if (set_active_device(address, 0x81, ALL)) {
            sfl_debug(VORDAN::fmt_sprintf("Sector erase at sector #%d with total of %d sector", unsigned(i),
                                          unsigned(n)));
            if (!write_enable())
                return fail_unlocked(0);
            unsigned char cmd[5] = {};
            load_instruction(ASC_SECTOR_ERASE, cmd, address_bits(), address);
            TAPX_ERROR e = raw_command(cmd, 8 + address_bits(), 0, nullptr);
            if (e == 0)
                e = busy_poll(SECTOR_ERASE_POLLS, m_flag_status);
            if (e != 0)
                return fail_unlocked(e);
        }
        // Shows the sector just handled, counted from 0: with 32 sectors the last value is 3100 /
        // 32 = 96.
        progress(unsigned(100 * i / n));
    }
    return true;
}

// --- Program -----------------------------------------------------------------------------

bool PGME_ASC_ALGORITHM::build_reversed_image(uint64_t total)
{
    // The image is built once and kept until the destructor, so program and verify share it. A
    // later change to the element's bitfield does not reach this copy.
    if (m_rev_data)
        return true;
    const PGM_CHAIN_ELEMENT* e = first_element();
    const PGMIO_BITFIELD* data = e ? e->get_bitfield() : nullptr;
    if (data && data->get_base_address()) {
        m_rev_data = new unsigned char[total];
        // An image shorter than the device reads as erased past its end.
        const uint64_t have = std::min<uint64_t>(total, data->get_n_bytes());
        align_data(data->get_base_address(), m_rev_data, unsigned(have));
        std::memset(m_rev_data + have, 0xFF, total - have);
    }
    if (!m_rev_data) {
        internal_error("m_rev_data != NULL", __LINE__);
        return false;
    }
    return true;
}

// Writes the image page by page, or word by word on aai_mode parts, and waits for the flash after
// each write. It skips blank data and unselected windows, so it relies on those places having been
// erased beforehand.
bool PGME_ASC_ALGORITHM::program()
{
    progress(0);
    uint64_t bits = 0;
    const PGMIO_PCF_FILE_INFO* pcf = constants();
    if (!pcf || !image_bits(bits))
        return fail_unlocked(0);
    uint64_t total = bits / 8;
    const unsigned page = pcf->get_page_size();
    if (page == 0) {
        // A page of 0 bytes would never move the program on.
        internal_error("page_size != 0", __LINE__);
        return fail_unlocked(0);
    }
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(1));
    if (!build_reversed_image(total))
        return fail_unlocked(0);
    // A 16-Mbit image is 2097152 bytes; on a half_size part only the first 1048576 are written,
    // with a warning to the user. The reversed image above was built at full length before the
    // total shrinks.
    if (m_half_size && total == HALF_SIZE_IMAGE_BITS / 8) {
        pgme_post_msg(MSG_PGME::W::PGME_SPI_SPECIAL_SUPPORT(16, 8, 1));
        sfl_debug("This is special case for ATMEL 8M device, the total page size is reduced to half");
        total = bits / 16;
    }
    // Room for the opcode, up to four address bytes and one full page; the same buffer serves the
    // shorter word commands.
    std::vector<unsigned char> cmd(page + 5);

    if (!m_aai_mode) {
        for (uint64_t offset = 0; offset < total;) {
            // The last page may be shorter, for example when the total is not a multiple of the
            // page size.
            const unsigned len = unsigned(std::min<uint64_t>(page, total - offset));
            if (stopped())
                return fail_unlocked(0);
            const unsigned char* data = m_rev_data + offset;
            if (!all_erased(data, len) && set_active_device(unsigned(offset), 0x01, ALL)) {
                if (!write_enable())
                    return fail_unlocked(0);
                load_instruction(ASC_PAGE_PROGRAM, cmd.data(), address_bits(), unsigned(offset), len, data);
                TAPX_ERROR e = raw_command(cmd.data(), 8 + address_bits() + 8 * len, 0, nullptr);
                if (e == 0)
                    e = busy_poll(PROGRAM_POLLS, m_flag_status);
                if (e != 0)
                    return fail_unlocked(e);
            }
            offset += len;
            progress(percent(offset, total));
        }
        return true;
    }

    // Word mode: a sequence starts with its address and runs while the
    // words follow each other; a blank or unselected word ends it, so that
    // the next word starts a sequence at its own address.
    const bool poll = !cfg_is_on("PGM_ASC_SST_NO_POLL", false);
    bool in_sequence = false;
    for (uint64_t offset = 0; offset < total; offset += 2) {
        if (stopped())
            return fail_unlocked(0);
        // An odd total leaves half a word at the end; it is filled with 0xFF, which leaves erased
        // cells unchanged.
        unsigned char word[2] = {m_rev_data[offset], offset + 1 < total ? m_rev_data[offset + 1]
                                                                        : static_cast<unsigned char>(0xFF)};
        const bool blank = word[0] == 0xFF && word[1] == 0xFF;
        if (blank || !set_active_device(unsigned(offset), 0x01, ALL)) {
            // Write disable is what ends a sequence in the flash. Without it the flash would take
            // the next addressed command as a continuation.
            if (in_sequence && !write_disable())
                return fail_unlocked(0);
            in_sequence = false;
            progress(percent(std::min(offset + 2, total), total));
            continue;
        }
        bool enabled = true;
        unsigned n_bits;
        if (!in_sequence) {
            enabled = write_enable();
            load_instruction(ASC_SST_WORD_PROGRAM, cmd.data(), 24, unsigned(offset), 2, word);
            // 8 opcode bits + 24 address bits + 16 data bits = 48. The words that follow carry no
            // address and need 8 + 16 = 24.
            n_bits = 48;
            in_sequence = true;
        } else {
            load_instruction_aai(ASC_SST_WORD_PROGRAM, cmd.data(), 2, word);
            n_bits = 24;
        }
        TAPX_ERROR e = raw_command(cmd.data(), n_bits, 0, nullptr);
        if (e != 0)
            return fail_unlocked(e);
        if (!enabled)
            return fail_unlocked(0);
        if (poll) {
            e = busy_poll(PROGRAM_POLLS, m_flag_status);
            if (e != 0)
                return fail_unlocked(e);
        }
        progress(percent(std::min(offset + 2, total), total));
    }
    // Ends the sequence that may still be running after the last word, so that the flash accepts
    // ordinary commands again.
    return write_disable() || fail_unlocked(0);
}

// --- Examine, blank check, verify ----------------------------------------------------------

bool PGME_ASC_ALGORITHM::exam()
{
    // Reads the whole device whatever regions are selected, and stores the result as the element's
    // new bitfield. The element is changed only after a complete read, so a stop or an error
    // leaves its data as it was.
    uint64_t bits = 0;
    if (!image_bits(bits))
        return fail_unlocked(0);
    const uint64_t total = bits / 8;
    std::vector<unsigned char> buffer(total, 0);
    progress(0);
    pgme_post_msg(MSG_PGME::I::PERFORMING_EXAMINE_ON_DEVICE(1));
    uint64_t length = total;
    // A half_size part holds only the first half of a 16-Mbit image. That half is read, and the
    // rest is filled with 0xFF below so that the result keeps the full size.
    const bool half = m_half_size && bits == HALF_SIZE_IMAGE_BITS;
    if (half) {
        sfl_debug("This is special case for ATMEL 8M device, the total page size is reduced to half");
        length = total / 2;
    }
    TAPX_ERROR e = 0;
    bool stop = false;
    for (uint64_t offset = 0; offset < length;) {
        if (stopped()) {
            stop = true;
            break;
        }
        const unsigned chunk = unsigned(std::min<uint64_t>(READ_CHUNK, length - offset));
        e = read_block(unsigned(offset), buffer.data() + offset, chunk);
        if (e != 0)
            break;
        offset += chunk;
        progress(percent(offset, length));
    }
    // Cable errors and a user stop share this exit. The error is posted here, so fail_unlocked
    // gets 0 and does not post it twice.
    if (e != 0 || stop) {
        sfl_posted(e);
        return fail_unlocked(0);
    }
    if (half)
        std::fill(buffer.begin() + length, buffer.end(), 0xFF);

    PGM_CHAIN_ELEMENT* element = first_element();
    auto* readback = new PGMIO_BITFIELD("Programmer", unsigned(bits), false, 0, false, 0, false, 0, false);
    // Turns the flash's bit order back into that of the image file, so the bitfield can serve as a
    // program source again.
    align_data(buffer.data(), readback->get_base_address(), unsigned(total));
    // The swap gives the memory back at once; clear() would keep the capacity, and the buffer is
    // as large as the device.
    std::vector<unsigned char>().swap(buffer);
    readback->set_sec_data(0, readback->get_base_address(), unsigned(bits));
    readback->add_sec_device_name(element->get_device()->get_name());
    element->set_bitfield(readback);
    return true;
}

bool PGME_ASC_ALGORITHM::blank_check() { return compare(false); }

bool PGME_ASC_ALGORITHM::verify() { return compare(true); }

// Verify compares with the reversed image, blank check with 0xFF bytes. Both sides are in the
// flash's bit order, so what is read needs no conversion. The first difference ends the run with
// one message.
bool PGME_ASC_ALGORITHM::compare(bool verify)
{
    uint64_t bits = 0;
    if (!image_bits(bits))
        return fail_unlocked(0);
    uint64_t total = bits / 8;
    if (verify && !build_reversed_image(total))
        return fail_unlocked(0);
    std::vector<unsigned char> erased(READ_CHUNK, 0xFF), read(READ_CHUNK, 0);
    progress(0);
    if (verify)
        pgme_post_msg(MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE("", 1));
    else
        pgme_post_msg(MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(1));
    if (m_half_size && total == HALF_SIZE_IMAGE_BITS / 8) {
        sfl_debug("This is special case for ATMEL 8M device, the total page size is reduced to half");
        total = bits / 16;
    }
    // On aai_mode parts verify selects and reads two bytes at a time, the same step in which
    // program chose its words.
    const unsigned chunk = verify && m_aai_mode ? 2 : READ_CHUNK;
    const unsigned op = verify ? 0x02 : 0x04;
    for (uint64_t offset = 0; offset < total;) {
        const unsigned len = unsigned(std::min<uint64_t>(chunk, total - offset));
        if (stopped())
            return fail_unlocked(0);
        if (set_active_device(unsigned(offset), op, ALL)) {
            sfl_debug(VORDAN::fmt_sprintf(verify ? "Verify at address 0x%.X with total of 0x%.X bytes data"
                                                 : "Blank-check at address 0x%.X with total of 0x%.X bytes data",
                                          unsigned(offset), unsigned(total)));
            TAPX_ERROR e = read_block(unsigned(offset), read.data(), len);
            if (sfl_posted(e))
                return fail_unlocked(0);
            // The block of 0xFF bytes is READ_CHUNK long, which len cannot exceed, so it serves
            // every chunk; the image pointer moves along with the offset.
            const unsigned char* expected = verify ? m_rev_data + offset : erased.data();
            if (std::memcmp(read.data(), expected, len) != 0) {
                pgme_post_msg(verify ? MSG_PGME::E::DEVICE_VERIFY_ERROR(1) : MSG_PGME::E::DEVICE_BLANK_CHECK_ERROR(1));
                progress(percent(offset + len, total));
                return fail_unlocked(0);
            }
        }
        offset += len;
        progress(percent(offset, total));
    }
    return true;
}
