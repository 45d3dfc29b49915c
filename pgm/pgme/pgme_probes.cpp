// The programmer's device probes: a flash-loader node on a device's debug
// hub, the silicon-ID text of flash CPLDs, the engineering-sample variant of
// the QUILL FPGA and the secure device manager's status checks.
#include "pgme_engine.h"

#include "devdb.h"
#include "hub_api.h"
#include "japi.h"
#include "pgm_device_index.h"
#include "pgme_entry.h"
#include "pgme_flash_names.h"
#include "pgme_msgs.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

// --- Flash-loader nodes

constexpr unsigned short LOADER_MANUFACTURER = 110;

// Node types of the flash loaders: serial, parallel, quad-SPI and NAND,
// then the older parallel and NAND types that INI
// "pgm_enable_old_pfl_node_id" admits.
const unsigned char k_loader_node_types[] = {4, 5, 11, 12};
const unsigned char k_old_loader_node_types[] = {6, 7};

bool is_loader_node(unsigned char type, bool old_types)
{
    for (unsigned char t : k_loader_node_types)
        if (t == type)
            return true;
    if (old_types)
        for (unsigned char t : k_old_loader_node_types)
            if (t == type)
                return true;
    return false;
}

void clear_cache(unsigned* count, char*** names)
{
    if (count && names) {
        *count = 0;
        *names = nullptr;
    }
}

// --- Silicon-ID text

// Instruction roles the silicon-ID read and the BRELL identification use,
// in the order of their claims.
const PGM_INSTR_NAME k_siid_roles[] = {DEVDB_INSTR_BGP_ENABLE, DEVDB_INSTR_ADDRESS, DEVDB_INSTR_READ,
                                       DEVDB_INSTR_BGP_DISABLE, DEVDB_INSTR_USER1, DEVDB_INSTR_USER0};
constexpr unsigned SIID_WORDS = 5;
// The text's first word lies this many words past the user flash's end.
constexpr unsigned SIID_WORD_OFFSET = 32;
const char k_siid_maker[] = "VORDAN";

// The BRELL controller's identification: its two ROM words, then the
// virtual instruction that selects the flash device behind it and that
// device's IDCODE.
constexpr unsigned BRELL_ROM_WORD_A = 0x08086E0A;
constexpr unsigned BRELL_ROM_WORD_B = 0x03806E00;
constexpr unsigned BRELL_VIR_BITS = 11;
constexpr unsigned BRELL_KEDRA_SELECT = 0x459;
constexpr unsigned BRELL_KEDRA_IDCODE = 0x0100A0DD;

unsigned reverse16(unsigned value)
{
    unsigned out = 0;
    for (unsigned i = 0; i < 16; ++i)
        if ((value >> i) & 1)
            out |= 1u << (15 - i);
    return out;
}

unsigned opcode_of(const PGM_CHAIN_ELEMENT* element, PGM_INSTR_NAME role)
{
    const PGM_BIT_ARRAY* bits = element->instr(role);
    return bits ? bits->get_data_in_dword(0, 32) : 0xFFFFFFFF;
}

// Queues an instruction load and `clocks` Run-Test/Idle clocks.
TAPX_ERROR load(TAPX_OPEN* open, const PGM_CHAIN_ELEMENT* element, PGM_INSTR_NAME role, unsigned clocks)
{
    TAPX_ERROR error = tapx_access_ir(open, opcode_of(element, role), nullptr, 0);
    if (error == TAPX_OK && clocks)
        error = tapx_run_test_idle(open, clocks);
    return error;
}

// Reads eight nibbles of the controller's ROM into one word (nibble k at
// bits 4k).
TAPX_ERROR read_rom_word(TAPX_OPEN* open, unsigned char (&nibbles)[8])
{
    for (unsigned char& nibble : nibbles)
        if (TAPX_ERROR error = tapx_access_dr(open, 4, 0, 0, 0, nullptr, 0, 4, &nibble))
            return error;
    return TAPX_OK;
}

unsigned word_of(const unsigned char (&nibbles)[8])
{
    unsigned word = 0;
    for (unsigned k = 0; k < 8; ++k)
        word |= unsigned(nibbles[k] & 0xF) << (4 * k);
    return word;
}

// Whether the device behind the BRELL controller answers as the KEDRA
// device: false with *ok false after a JTAG error.
bool is_brell_kedra(TAPX_OPEN* open, const PGM_CHAIN_ELEMENT* element, bool* ok)
{
    unsigned char a[8] = {}, b[8] = {};
    *ok = load(open, element, DEVDB_INSTR_USER1, 0) == TAPX_OK &&
          tapx_access_dr(open, 32, 0, 0, 0, nullptr, 0, 0, nullptr) == TAPX_OK &&
          load(open, element, DEVDB_INSTR_USER0, 0) == TAPX_OK && read_rom_word(open, a) == TAPX_OK &&
          read_rom_word(open, b) == TAPX_OK && tapx_flush(open) == TAPX_OK;
    if (!*ok || word_of(a) != BRELL_ROM_WORD_A || word_of(b) != BRELL_ROM_WORD_B)
        return false;
    const PGM_BIT_ARRAY select = PGM_BIT_ARRAY::from_dword(BRELL_VIR_BITS, BRELL_KEDRA_SELECT);
    unsigned char idcode[4] = {};
    *ok = load(open, element, DEVDB_INSTR_USER1, 0) == TAPX_OK &&
          tapx_access_dr(open, BRELL_VIR_BITS, 0, 0, BRELL_VIR_BITS, select.get_data(), 0, 0, nullptr) == TAPX_OK &&
          load(open, element, DEVDB_INSTR_USER0, 0) == TAPX_OK &&
          tapx_access_dr(open, 32, 0, 0, 0, nullptr, 0, 32, idcode) == TAPX_OK && tapx_flush(open) == TAPX_OK;
    unsigned value = 0;
    std::memcpy(&value, idcode, 4);
    return *ok && value == BRELL_KEDRA_IDCODE;
}

// --- QUILL variant probe

constexpr unsigned QUILL_CLAIM_INSTRUCTION = 5;
constexpr unsigned QUILL_LOCK_MS = 10000;
// The pattern's block of ones, and the register length beyond the chain
// part, in bits.
constexpr unsigned QUILL_ONES_FIRST = 1317;
constexpr unsigned QUILL_ONES_LAST = 2633;
constexpr unsigned QUILL_SCAN_BITS = 4790;
const char k_quill_variant_device[] = "vr3k20";
const char k_quill_variant_name[] = "VR3K20-ES";

bool bit_of(const std::vector<unsigned char>& bits, size_t i)
{
    return i / 8 < bits.size() && ((bits[i / 8] >> (i % 8)) & 1);
}

// Whether any bit from `first` to `last` is set, or all are.
bool any_set(const std::vector<unsigned char>& bits, size_t first, size_t last)
{
    for (size_t i = first; i <= last; ++i)
        if (bit_of(bits, i))
            return true;
    return false;
}

bool all_set(const std::vector<unsigned char>& bits, size_t first, size_t last)
{
    for (size_t i = first; i <= last; ++i)
        if (!bit_of(bits, i))
            return false;
    return true;
}

// Probes one QUILL element: false after a JTAG error, else true with
// *variant telling whether it is the engineering sample. n is the number of
// elements, p the element's position (below n).
bool probe_quill(TAPX_OPEN* open, unsigned n, unsigned p, bool* variant)
{
    *variant = false;
    if (tapx_lock(open, QUILL_LOCK_MS, TAPX_PACK_QUEUE) != TAPX_OK)
        return false;
    if (tapx_access_ir(open, QUILL_CLAIM_INSTRUCTION, nullptr, 0) != TAPX_OK) {
        tapx_unlock(open);
        return false;
    }
    const unsigned k = n - p;
    const unsigned length = k + QUILL_SCAN_BITS;
    std::vector<unsigned char> write((length + 7) / 8, 0), read((length + 7) / 8, 0);
    for (unsigned i = QUILL_ONES_FIRST; i <= QUILL_ONES_LAST; ++i)
        write[i / 8] |= (unsigned char)(1u << (i % 8));
    if (tapx_access_dr(open, length, 0, 0, length, write.data(), 0, length, read.data()) != TAPX_OK ||
        tapx_flush(open) != TAPX_OK) {
        tapx_unlock(open);
        return false;
    }
    // The pattern reaches TDO after the device's register and one bypass
    // bit for each of the n - 1 other devices, whatever the device's place:
    // its block of ones comes out from bit n + 2633 on exactly when the
    // register is 1317 bits long, the engineering sample's length.
    if (!any_set(read, p + QUILL_ONES_FIRST, p + QUILL_ONES_LAST)) {
        const size_t start = size_t(n) + QUILL_ONES_LAST;
        *variant = all_set(read, start, start + (QUILL_ONES_LAST - QUILL_ONES_FIRST)) &&
                   !bit_of(read, start + (QUILL_ONES_LAST - QUILL_ONES_FIRST) + 1);
    }
    tapx_unlock(open);
    return true;
}

// Reads the chain's device records: 38 rescans once, 47 sizes the records.
TAPX_ERROR read_chain(TAPX_CHAIN* chain)
{
    unsigned count = 0;
    TAPX_ERROR error = tapx_read_device_chain(chain, &count, nullptr, true);
    if (error == TAPX_ERR_REFUSED) {
        error = tapx_scan_device_chain(chain);
        if (error == TAPX_OK)
            error = tapx_read_device_chain(chain, &count, nullptr, true);
    }
    if (error == TAPX_ERR_BUFFER_TOO_SMALL) {
        std::vector<TAPX_DEVICE> records(count);
        error = tapx_read_device_chain(chain, &count, records.data(), true);
    }
    return error;
}

} // namespace

unsigned PGME_PROGRAMMER::check_for_jic_ip(PGM_CHAIN_ELEMENT* element, const char* hardware, unsigned* count,
                                           char*** names)
{
    if (!hardware) {
        internal_error("Hardware cannot be empty", __LINE__);
        return 0;
    }
    if (!element) {
        internal_error("Element cannot be empty", __LINE__);
        return 0;
    }
    const unsigned position = element->get_tap_position();
    const bool cached = count && names && *names && position < *count && (*names)[position] &&
                        (*names)[position][0] != '\0';
    // The device list as this call works with it: the cache's, or a copy of
    // the hub API's, whose own list a later hub call may rebuild.
    std::vector<std::string> texts;
    if (cached) {
        for (unsigned i = 0; i < *count; ++i)
            texts.push_back((*names)[i] ? (*names)[i] : "");
    } else {
        unsigned n = 0;
        char** list = nullptr;
        if (SLD_ERROR error = sld_get_device(hardware, &n, &list)) {
            pgme_post_msg(MSG_PGME::E::UNEXPECTED_ERROR(int(error)));
            clear_cache(count, names);
            return 0;
        }
        for (unsigned i = 0; i < n; ++i)
            texts.push_back(list[i] ? list[i] : "");
    }
    if (position >= texts.size()) {
        internal_error("Element position is not on the debug-hub device list", __LINE__);
        return 0;
    }
    // Hands the list to the caller's cache: as it was when it came from
    // there, else as the programmer's copy for this cable.
    auto write_cache = [&]() {
        if (!count || !names || cached)
            return;
        HUB_DEVICE_NAMES& copy = m_hub_device_names[hardware];
        copy.texts = texts;
        copy.list.clear();
        for (std::string& text : copy.texts)
            copy.list.push_back(&text[0]);
        *count = unsigned(copy.list.size());
        *names = copy.list.data();
    };

    SLD_HUB* hub = nullptr;
    if (SLD_ERROR error = sld_hub_open(hardware, texts[position].c_str(), &hub)) {
        if (error == SLD_ERR_NO_HUB) {
            write_cache();
            return 0;
        }
        pgme_post_msg(MSG_PGME::E::UNEXPECTED_ERROR(int(error)));
        clear_cache(count, names);
        return 0;
    }
    unsigned char nodes = 0;
    if (SLD_ERROR error = sld_hub_get_number_of_nodes(hub, &nodes)) {
        pgme_post_msg(MSG_PGME::E::UNEXPECTED_ERROR(int(error)));
        sld_hub_close(hub);
        clear_cache(count, names);
        return 0;
    }
    const bool old_types = cfg_is_on("pgm_enable_old_pfl_node_id", false);
    unsigned type = 0;
    for (unsigned i = 0; i < nodes; ++i) {
        SLD_NODE_INFO info{};
        if (SLD_ERROR error = sld_hub_get_node_info(hub, (unsigned char)i, &info)) {
            pgme_post_msg(MSG_PGME::E::UNEXPECTED_ERROR(int(error)));
            sld_hub_close(hub);
            clear_cache(count, names);
            return 0;
        }
        // Nodes of the loaders' maker that are no loader (type 0 among
        // them) are passed over; another maker's node ends the scan.
        if (info.manufacturer_id != LOADER_MANUFACTURER)
            break;
        if (is_loader_node(info.node_id, old_types)) {
            type = info.node_id;
            break;
        }
    }
    if (SLD_ERROR error = sld_hub_close(hub)) {
        pgme_post_msg(MSG_PGME::E::UNEXPECTED_ERROR(int(error)));
        clear_cache(count, names);
        return type;
    }
    write_cache();
    return type;
}

bool PGME_PROGRAMMER::get_torvil_siid(TAPX_HARDWARE* hardware, std::string name, char** text, TAPX_DEVICE*, unsigned,
                                      unsigned tap, bool& brell_kedra)
{
    brell_kedra = false;
    if (name.empty()) {
        internal_error("Name cannot be empty", __LINE__);
        return false;
    }
    if (!hardware)
        return false;
    if (!text || !*text) {
        internal_error("Text cannot be empty", __LINE__);
        return false;
    }
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name, nullptr);
    if (!device) {
        internal_error(VORDAN::fmt_sprintf("Unable to find device with device name \"%s\"", name.c_str()).c_str(),
                       __LINE__);
        return false;
    }
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(device);
    const bool filled = lookup_device(element.get(), PGMIO_CONFIG_SCHEME_PS, false, true, false);

    std::vector<TAPX_CLAIM> claims;
    for (PGM_INSTR_NAME role : k_siid_roles)
        claims.push_back(TAPX_CLAIM{TAPX_CLAIM_EXCLUSIVE, element->instr(role)->get_data_in_dword(0, 10)});
    TAPX_OPEN* open = nullptr;
    if (!JAPI::open_tapx_device(hardware->chain, tap, &open, claims.data(), unsigned(claims.size()),
                                "Programmer Auto-Detect TORVIL/TORVIN and LORIXE", true, true))
        return false;
    auto release = [&open]() {
        tapx_unlock(open);
        tapx_close_device(open);
    };

    const PGM_DEVICE_VARIANT* variant = element->get_variant(0);
    if (!variant || variant->mem_addr_bits == 0) {
        internal_error(VORDAN::fmt_sprintf("Device \"%s\" has no user-flash record", name.c_str()).c_str(), __LINE__);
        release();
        return false;
    }
    if (variant->mem_size % 16 != 0) {
        internal_error("Size must be multiple of 16", __LINE__);
        release();
        return false;
    }
    // The device takes the address most significant bit first.
    const unsigned address = variant->mem_base + variant->mem_size / 16 + SIID_WORD_OFFSET;
    const unsigned address_bits = variant->mem_addr_bits;
    PGM_BIT_ARRAY address_scan(address_bits);
    for (unsigned i = 0; i < address_bits && i < 32; ++i)
        address_scan.set_bit(address_bits - 1 - i, (address >> i) & 1);
    if (!filled) {
        release();
        return false;
    }

    unsigned char words[SIID_WORDS][2] = {};
    bool ok = load(open, element.get(), DEVDB_INSTR_BGP_ENABLE, 16) == TAPX_OK && tapx_delay(open, 1) == TAPX_OK &&
              load(open, element.get(), DEVDB_INSTR_ADDRESS, 16) == TAPX_OK &&
              tapx_access_dr(open, address_bits, 16, 0, address_bits, address_scan.get_data(), 0, 0, nullptr) ==
                  TAPX_OK &&
              tapx_run_test_idle(open, 1) == TAPX_OK && load(open, element.get(), DEVDB_INSTR_READ, 16) == TAPX_OK;
    for (unsigned k = 0; ok && k < SIID_WORDS; ++k)
        ok = tapx_access_dr(open, 16, 16, 0, 0, nullptr, 0, 16, words[k]) == TAPX_OK &&
             tapx_run_test_idle(open, 1) == TAPX_OK;
    ok = ok && load(open, element.get(), DEVDB_INSTR_BGP_DISABLE, 16) == TAPX_OK && tapx_delay(open, 500) == TAPX_OK &&
         tapx_flush(open) == TAPX_OK;
    if (!ok) {
        release();
        return false;
    }
    // Each word comes most significant bit first and holds two characters,
    // the first in its low byte.
    char* out = *text;
    for (unsigned k = 0; k < SIID_WORDS; ++k) {
        const unsigned word = reverse16(unsigned(words[k][0]) | unsigned(words[k][1]) << 8);
        out[2 * k] = char(word & 0xFF);
        out[2 * k + 1] = char(word >> 8);
    }
    bool result = false;
    if (std::memcmp(out, k_siid_maker, 6) != 0) {
        result = false;
    } else if (out[6] != '0' || out[7] != '4') {
        result = true;
    } else {
        bool reads_ok = false;
        brell_kedra = is_brell_kedra(open, element.get(), &reads_ok);
        result = reads_ok;
    }
    release();
    return result;
}

bool pgme_check_for_quill_device(TAPX_CHAIN* chain, std::vector<PGM_CHAIN_ELEMENT*>* elements)
{
    if (!chain || !elements)
        return false;
    const TAPX_CLAIM claim{TAPX_CLAIM_EXCLUSIVE, QUILL_CLAIM_INSTRUCTION};
    std::vector<TAPX_OPEN*> opens;
    bool ok = tapx_lock_chain(chain, QUILL_LOCK_MS) == TAPX_OK;
    if (ok) {
        ok = read_chain(chain) == TAPX_OK;
        for (size_t i = 0; ok && i < elements->size(); ++i) {
            TAPX_OPEN* open = nullptr;
            const PGM_CHAIN_ELEMENT* element = (*elements)[i];
            ok = element && tapx_open_device(chain, element->get_tap_position(), &open, &claim, 1,
                                             "Borvane Programmer") == TAPX_OK;
            opens.push_back(open);
        }
        tapx_unlock_chain(chain);
    }
    const unsigned n = unsigned(elements->size());
    for (size_t i = 0; ok && i < elements->size(); ++i) {
        PGM_CHAIN_ELEMENT* element = (*elements)[i];
        const PGM_DEVICE* device = element->get_device();
        const unsigned p = element->get_tap_position();
        if (!device || device->get_device_code() != DEV_DEVICE_QUILL || p >= n)
            continue;
        bool variant = false;
        ok = probe_quill(opens[i], n, p, &variant);
        if (ok && variant) {
            element->set_device(PGM_DEVICE_INDEX::lookup_device(k_quill_variant_device, nullptr));
            element->set_name(k_quill_variant_name);
        }
    }
    for (TAPX_OPEN* open : opens)
        if (open)
            tapx_close_device(open);
    return ok;
}

bool PGME_PROGRAMMER::check_sdm_status(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index)
{
    if (!require_cable())
        return false;
    const bool result = pgme_with_custom_object(this, chain, PGMALGO_CONFIGURATION, index, [](PGMALGO& object) {
        std::vector<PGMALGO_PARAM*> params = {
            PGMALGO_PARAM::alloc_dword(&object, 0, true, ""), PGMALGO_PARAM::alloc_dword(&object, 1, true, ""),
            PGMALGO_PARAM::alloc_bool(&object, false, true, ""), PGMALGO_PARAM::alloc_bool(&object, false, true, "")};
        const bool ok = object.prepare() && object.command("cb_status_check", params);
        object.finish(false);
        return ok;
    });
    pgme_debug_line("Check SDM status = %d", result ? 1 : 0);
    return result;
}

bool PGME_PROGRAMMER::check_sdm_trampoline(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index)
{
    if (!require_cable())
        return false;
    const bool result = pgme_with_custom_object(this, chain, PGMALGO_QSPI_FLASH, index, [](PGMALGO& object) {
        std::vector<PGMALGO_PARAM*> detect = {PGMALGO_PARAM::alloc_bool(&object, true, true, "")};
        if (!object.command("set_flash_detect_mode", detect))
            return false;
        std::vector<PGMALGO_PARAM*> params = {PGMALGO_PARAM::alloc_dword(&object, 1, true, ""),
                                              PGMALGO_PARAM::alloc_bool(&object, false, true, "")};
        // A device that could not be prepared has no status to ask for.
        const bool ok = object.prepare() && object.command("write_status_check", params);
        object.finish(false);
        return ok;
    });
    pgme_debug_line("Check SDM trampoline status = %d", result ? 1 : 0);
    return result;
}
