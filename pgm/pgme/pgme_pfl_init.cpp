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

#include <cstring>

namespace {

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
constexpr unsigned DEFAULT_TYPICAL_US = 200;
constexpr unsigned DEFAULT_MAXIMUM_US = 400;
constexpr unsigned LARGEST_SIZE_EXPONENT = 40;

using pfl_detail::debug;
using pfl_detail::debug_line;
using pfl_detail::internal_error;

bool masked_equal(unsigned a, unsigned b, unsigned mask)
{
    return (a & mask) == (b & mask);
}

} // namespace

void PGME_PFL_ALGORITHM::read_settings()
{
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

void PGME_PFL_ALGORITHM::free_raw_buffers()
{
    m_raw_cfi_dev.clear();
    m_raw_cfi2_dev.clear();
    m_raw_auto_dev.clear();
}

bool PGME_PFL_ALGORITHM::init(unsigned device)
{
    m_loader_found = false;
    free_raw_buffers();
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
    if (m_n_flash < 1 || m_n_flash > N_FLASH)
        return false;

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
    return result;
}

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

bool PGME_PFL_ALGORITHM::identify_flash(unsigned device, unsigned f, bool* stop)
{
    m_active_flash = f;
    m_flash_records->push_back(PGME_PFL_FLASH_CONFIG());
    m_flash_sizes.push_back(0);
    PGME_PFL_FLASH_CONFIG& record = m_flash_records->back();
    const bool enhanced = PFL_IP_VERSION >= 5 && !PFL_DEFAULT_MODE;

    if (!get_pfl_info(m_node, false, false, false) || !get_pfl_info(m_node, false, false, true) ||
        sld_node_delay(m_node, 50) != SLD_OK || !get_pfl_info(m_node, false, false, false) ||
        sld_node_delay(m_node, 50) != SLD_OK)
        return false;
    if (!get_flash_access(m_node))
        return false;

    const size_t n = m_device_chain->size();
    m_raw_cfi_dev.assign(n, std::vector<uint8_t>(CFI_BYTES, 0));
    m_raw_cfi2_dev.assign(n, std::vector<uint8_t>(CFI_BYTES, 0));
    m_raw_auto_dev.assign(n, std::vector<uint8_t>(AUTOSELECT_BYTES, 0));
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

    if (!set_active_device(ALL, ALL, device, false, false))
        return false;
    PGM_CHAIN_ELEMENT* element = first_selected();
    if (!element)
        return false;
    const unsigned tap = element->get_tap_position();
    const int dev_no = int(tap + 1);
    std::vector<uint8_t*> raw_ptrs(n, nullptr), raw2_ptrs(n, nullptr), auto_ptrs(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        raw_ptrs[i] = m_raw_cfi_dev[i].data();
        raw2_ptrs[i] = m_raw_cfi2_dev[i].data();
        auto_ptrs[i] = m_raw_auto_dev[i].data();
    }
    uint8_t* raw = m_raw_cfi_dev[tap].data();
    uint8_t* raw2 = m_raw_cfi2_dev[tap].data();
    CFI_struct& cfi = *m_cfi[f];

    record.data_width = 32;
    m_dual_16bit = false;
    bool dual_acceptable = true;
    bool dual_tried = false;
    bool matched = false;
    bool identified = false;
    const bool extensive = cfg_is_on("PGME_PFL_EXTENSIVE_DEBUG_MSG", false);
    const bool allow_mismatch = cfg_is_on("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", false);

    for (;;) {
        record = PGME_PFL_FLASH_CONFIG{"unknown", 0, 0, 0, record.data_width, 0, 0, 0, 0, 0};
        m_st_cmd_set3 = m_st_cmd_set2 = m_kelda = m_device_227e = m_instant_block_lock = false;
        identified = false;
        matched = false;
        std::fill(raw, raw + CFI_BYTES, 0);
        std::fill(raw2, raw2 + CFI_BYTES, 0);
        if (!read_block(m_node, raw_ptrs.data(), 0, CFI_BYTES, true, QUERY_COMMAND, QUERY_ADDRESS,
                        m_dual_16bit ? raw2_ptrs.data() : nullptr))
            break;
        if (extensive) {
            for (unsigned i = 0; i < 96; ++i)
                debug("Device %d CFI byte 0x%04X: 0x%02X", dev_no, i, unsigned(raw[i]));
            if (m_dual_16bit)
                for (unsigned i = 0; i < 96; ++i)
                    debug("Device (Virtual) %d CFI byte 0x%04X: 0x%02X", dev_no, i, unsigned(raw2[i]));
        }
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
            return 2 * P + DUAL_AGREE_EXT_BYTES <= CFI_BYTES &&
                   std::memcmp(raw + 2 * P, raw2 + 2 * P, DUAL_AGREE_EXT_BYTES) == 0;
        };
        bool check = query_ok();
        if (record.data_width == 8) {
            if (!check) {
                for (int k = 127; k >= 0; --k)
                    raw[2 * k] = raw[k];
            }
            for (unsigned i = 1; i < CFI_BYTES; i += 2)
                raw[i] = 0;
            if (!check)
                check = query_ok();
        }
        if (!check) {
            if (m_dual_16bit) {
                // A pair that fails the query goes back to one 32-bit flash.
                m_dual_16bit = false;
                dual_tried = true;
                debug("Device %d: Revert back to 32 bits flow as Virtual 32 bits doesn't match the database -- so "
                      "this device might be UNKNOWN 32 bits",
                      dev_no);
                continue;
            }
            if (record.data_width == 8) {
                debug("Device %d PFL CFI query not successful", dev_no);
                if (!m_quiet_discovery)
                    pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(dev_no));
                break;
            }
            record.data_width /= 2;
            continue;
        }

        convert_CFI_bytes_to_struct(&cfi, raw);
        std::memcpy(m_raw_cfi[f], raw, CFI_BYTES);
        const unsigned lo = cfi.primary_cmd_set[0] & 0xFF;
        const unsigned hi = cfi.primary_cmd_set[1] & 0xFF;
        const unsigned manufacturer = cfi.id[0];
        const bool id_227e = cfi.id[0] == 0x0089 && cfi.id[1] == 0x227E;
        bool attempt_ok = true;

        // Command set.
        if (record.data_width == 16 || record.data_width == 8) {
            if (lo == 1) {
                record.command_set = CMD_TAVIO;
            } else if (lo == 3) {
                record.command_set = CMD_TAVIO;
                m_st_cmd_set3 = manufacturer == 0x20;
            } else if (lo == 2) {
                record.command_set = CMD_AMD;
                if (manufacturer == 0x20)
                    m_st_cmd_set2 = true;
                else
                    m_device_227e = id_227e;
            } else if (lo == 4) {
                record.command_set = CMD_AMD;
            } else if (lo == 0 && hi == 2) {
                record.command_set = CMD_TAVIO;
                m_kelda = true;
            }
        } else {
            if (lo == 3 && (cfi.interface_code[0] & 0xFF) == 3) {
                record.command_set = CMD_TAVIO;
                m_st_cmd_set3 = true;
            }
            if (m_dual_16bit) {
                record.command_set = 0;
                m_st_cmd_set3 = false;
                if (lo == 0 && hi == 2) {
                    record.command_set = CMD_TAVIO;
                    m_kelda = true;
                } else if (lo == 1 && manufacturer == 0x89) {
                    record.command_set = CMD_TAVIO;
                } else if (lo == 2 && id_227e) {
                    record.command_set = CMD_AMD;
                    m_device_227e = true;
                }
                if (record.command_set != CMD_TAVIO && !m_device_227e)
                    dual_acceptable = false;
            }
        }
        if (OVERWRITE_PARAM_TAVIO_NSPANSION) {
            if (enhanced) {
                debug("Flash manufacturer is overwritten by INI: %s", PARAM_TAVIO_NSPANSION ? "Tavio" : "Spansion");
                record.command_set = PARAM_TAVIO_NSPANSION ? CMD_TAVIO : CMD_AMD;
            } else {
                debug_line("Overwritting flash manufacturer is only applicable in enhanced-mode");
            }
        }

        // Size, buffer and regions.
        const unsigned exponent = cfi.size_exponent & 0xFF;
        uint64_t bits = exponent <= LARGEST_SIZE_EXPONENT ? uint64_t(8) << exponent : 0;
        if (m_dual_16bit)
            bits *= 2;
        if (record.command_set == CMD_TAVIO && (cfi.ext_bytes[3] & 0x40))
            record.dual_die = 1;
        if (record.dual_die)
            bits *= 2;
        record.size = unsigned(bits >> 20);
        m_flash_sizes.back() = bits;
        const unsigned buffer_exponent = cfi.buffer_exponent[0] & 0xFF;
        record.buffer_bytes = buffer_exponent >= 31 ? 0 : 1u << buffer_exponent;
        if (record.buffer_bytes == 1)
            record.buffer_bytes = 0;
        if (m_dual_16bit && record.buffer_bytes)
            record.buffer_bytes *= 2;
        const bool regions_decoded = decode_regions(&cfi, raw, m_dual_16bit, record.dual_die);
        const bool regions_valid = regions_decoded && cfi.region_count <= 4 && record.command_set != 0;

        // Command-set-specific identification.
        if (record.command_set == CMD_TAVIO) {
            if (OVERWRITE_CFI_DEVICE_ID) {
                if (enhanced)
                    debug("CFI device ID is overwritten by INI: 0x%08X, the manufacturer should be set accordingly",
                          unsigned(CFI_DEVICE_ID));
                else
                    debug_line("Overwritting CFI device ID is only applicable in enhanced-mode");
            }
            if (m_dual_16bit && dual_acceptable) {
                const unsigned w = cfi.id[1];
                if (w != 0x8900 && w != 0x8901 && w != 0x887E && w != 0x88B0 && w != 0x8961)
                    dual_acceptable = (w & 0xF0) == 0x60 || (w & 0xF0) == 0x90 || (w & 0xFEC0) == 0x8800;
            }
            if (!shift_flash_instruction(m_node, TAVIO_CLEAR_STATUS))
                attempt_ok = false;
            if (cfi.ext_pri[0] != 'P' || cfi.ext_pri[1] != 'R' || cfi.ext_pri[2] != 'I')
                attempt_ok = false;
            m_instant_block_lock = (cfi.ext_bytes[0] >> 5) & 1;
        } else if (record.command_set == CMD_AMD) {
            if (OVERWRITE_CFI_DEVICE_ID) {
                if (enhanced)
                    debug("CFI device ID is overwritten by INI: 0x%08X 0x%08X, the manufacturer should be set "
                          "accordingly",
                          unsigned(CFI_DEVICE_ID), unsigned(CFI_DEVICE_ID_SPANSION));
                else
                    debug_line("Overwritting CFI device ID is only applicable in enhanced-mode");
            }
            if (!regions_valid) {
                attempt_ok = false;
            } else {
                std::vector<uint8_t>& a = m_raw_auto_dev[tap];
                std::fill(a.begin(), a.end(), 0);
                bool ok = set_address_instruction(m_node, 0, AMD_RESET) &&
                          set_address_instruction(m_node, AMD_UNLOCK1, 0xAA) &&
                          set_address_instruction(m_node, AMD_UNLOCK2, 0x55) &&
                          read_block(m_node, auto_ptrs.data(), 0, AUTOSELECT_BYTES, true, AUTOSELECT_COMMAND,
                                     AMD_UNLOCK1, nullptr);
                if (ok) {
                    if (record.data_width == 8)
                        for (unsigned i = 1; i < AUTOSELECT_BYTES; i += 2)
                            a[i] = 0;
                    std::memcpy(m_raw_autoselect[f], a.data(), AUTOSELECT_BYTES);
                    ok = set_address_instruction(m_node, 0, AMD_RESET);
                }
                attempt_ok = ok;
            }
        } else {
            attempt_ok = false;
            const bool silent = m_quiet_discovery || (record.data_width == 32 && !dual_tried && !m_dual_16bit);
            if (!silent)
                pgme_post_msg(MSG_PGME::E::DEVICE_SIID_ERROR(dev_no));
        }
        m_crc_verify = cfg_user_ini_is_on(83, false) && !m_crc_flag;

        // Device id.
        unsigned id = 0, second_id = 0;
        if (attempt_ok && record.command_set == CMD_TAVIO) {
            id = (unsigned(cfi.id[0]) << 16) | cfi.id[1];
            if (OVERWRITE_CFI_DEVICE_ID && enhanced)
                id = unsigned(CFI_DEVICE_ID);
            debug("Device %d CFI Flash device ID = 0x%08X", dev_no, id);
        } else if (attempt_ok && record.command_set == CMD_AMD) {
            const uint8_t* a = m_raw_autoselect[f];
            for (unsigned i = 0; i < AUTOSELECT_BYTES; ++i)
                debug("Device %d autoselect byte 0x%04X: 0x%02X", dev_no, i, unsigned(a[i]));
            auto four_lines = [&](const autoselect_struct& s) {
                debug("Device %d Autoselect manufacturer ID = 0x%02X", dev_no, unsigned(s.manufacturer_id));
                debug("Device %d Autoselect device ID = 0x%02X", dev_no, unsigned(s.device_id));
                debug("Device %d Autoselect extended device ID 1 = 0x%02X", dev_no, unsigned(s.extended_device_id1));
                debug("Device %d Autoselect extended device ID 2 = 0x%02X", dev_no, unsigned(s.extended_device_id2));
                id = unsigned(s.manufacturer_id) << 16 | s.device_id;
                second_id = unsigned(s.extended_device_id1) << 16 | s.extended_device_id2;
            };
            const unsigned cfi_device = cfi.id[1];
            if (m_st_cmd_set2 && (cfi_device & 0xFE) != 0x56) {
                convert_autoselect_bytes_to_struct_stmicro_M29W640G(m_autoselect_640g[f], a);
                four_lines(*m_autoselect_640g[f]);
                debug("Device %d CFI Flash device ID = 0x%08X 0X%08X", dev_no, id, second_id);
            } else if (m_st_cmd_set2) {
                convert_autoselect_bytes_to_struct_stmicro_M29W320E(m_autoselect_320e[f], a);
                const autoselect_struct_stmicro_M29W320E& s = *m_autoselect_320e[f];
                debug("Device %d Autoselect manufacturer ID = 0x%02X", dev_no, unsigned(s.manufacturer_id));
                debug("Device %d Autoselect device ID = 0x%02X", dev_no, unsigned(s.device_id));
                id = unsigned(s.manufacturer_id) << 16 | s.device_id;
                debug("Device %d CFI Flash device ID = 0x%08X", dev_no, id);
            } else {
                convert_autoselect_bytes_to_struct(m_autoselect[f], a);
                four_lines(*m_autoselect[f]);
                if ((id & 0xFF00FF) == 0x1007E)
                    debug("Device %d CFI Flash device ID = 0x%08X 0X%08X", dev_no, id, second_id);
                else
                    debug("Device %d CFI Flash device ID = 0x%08X", dev_no, id);
            }
            if (OVERWRITE_CFI_DEVICE_ID && enhanced) {
                id = unsigned(CFI_DEVICE_ID);
                second_id = unsigned(CFI_DEVICE_ID_SPANSION);
            }
        }

        // Database match.
        if (attempt_ok) {
            uint64_t mbit = bits >> 20;
            if (m_dual_16bit)
                mbit /= 2;
            unsigned log2 = 0;
            while (log2 < 63 && (uint64_t(2) << log2) <= mbit)
                ++log2;
            const unsigned code = mbit < 2 ? unsigned(DEV_DEVICE_CFI_1MB) : unsigned(DEV_DEVICE_CFI_1MB) + log2;
            if (exponent > LARGEST_SIZE_EXPONENT || code > DEV_DEVICE_CFI_4GB) {
                // Larger than any generic record: an unknown flash, not a
                // fault of the database.
                pgme_post_msg(MSG_PGME::E::CANT_RECOGNIZE_FLASH_DEVICE(int(device + 1)));
                return false;
            }
            const PGM_DEVICE* generic = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_ENUM(code));
            if (!generic) {
                internal_error("device != NULL", __LINE__);
                *stop = true;
                return false;
            }
            const std::vector<PGMIO_PCF_FILE_INFO>* infos =
                PGM_PCF_CONTAINER::instance()->get_pcf_file_info(generic->get_pcf_name());
            if (!infos || infos->empty()) {
                *stop = true;
                return false;
            }
            const std::vector<PGMIO_CFI_PART>& parts = infos->front().get_cfi_parts();
            auto pick_mode = [&](unsigned buffer) {
                return FLASH_USE_WORD_PGM_MODE ? MOD_WORD : buffer != 0 ? MOD_BUFF : MOD_WORD;
            };
            for (const FLASH_DEVICE& user : PGM_USER_FLASH::get_user_defined_flash()) {
                const unsigned uid = user.manufacturer_id << 16 | (user.device_id & 0xFFFF);
                const bool hit = record.command_set == CMD_TAVIO
                                     ? user.tavio_command_set && uid == id
                                     : !user.tavio_command_set && masked_equal(uid, id, 0x00FF00FF) &&
                                           masked_equal(user.second_id, second_id, 0x00FF00FF);
                if (!hit)
                    continue;
                if (user.typ_buffer_us == 0 && user.max_buffer_us == 0)
                    record.buffer_bytes = 0;
                std::strncpy(m_user_flash_name, user.name.c_str(), sizeof m_user_flash_name - 1);
                m_user_flash_name[sizeof m_user_flash_name - 1] = '\0';
                m_record_names.push_back(m_user_flash_name);
                record.name = m_record_names.back().c_str();
                record.mode = pick_mode(record.buffer_bytes);
                record.typical_time = record.mode == MOD_WORD ? user.typ_word_us : user.typ_buffer_us;
                record.maximum_time = record.mode == MOD_WORD ? user.max_word_us : user.max_buffer_us;
                matched = true;
                break;
            }
            const bool interface3 = (cfi.interface_code[0] & 0xFF) == 3;
            for (size_t p = 0; p < parts.size() && !matched; ++p) {
                const PGMIO_CFI_PART& part = parts[p];
                if (interface3) {
                    if (id - 0x00208837u <= 1) {
                        const CFI_REGION r[3] = {{{0}, 4, 16384}, {{0}, 8, 8192}, {{0}, 62, 65536}};
                        std::copy(r, r + 3, cfi.regions);
                    } else if (id - 0x00208839u <= 1) {
                        const CFI_REGION r[2] = {{{0}, 8, 8192}, {{0}, 31, 65536}};
                        std::copy(r, r + 2, cfi.regions);
                    }
                }
                bool hit;
                if (record.command_set == CMD_TAVIO) {
                    hit = part.id == id && (part.buffer_bytes == 0 || part.buffer_bytes == record.buffer_bytes ||
                                            (m_dual_16bit && record.buffer_bytes &&
                                             record.buffer_bytes / 2 == part.buffer_bytes));
                } else {
                    hit = masked_equal(part.id, id, 0x00FF00FF);
                    const unsigned masked = part.id & 0x00FF00FF;
                    if (hit && (masked == 0x0020007E || masked == 0x0001007E))
                        hit = masked_equal(part.second_id, second_id, 0x00FF00FF) &&
                              (part.buffer_bytes == 0 || part.buffer_bytes == record.buffer_bytes);
                }
                if (!hit)
                    continue;
                matched = true;
                if (record.buffer_bytes == 64 && record.size == 1024 && record.command_set == CMD_AMD &&
                    !m_st_cmd_set2)
                    record.buffer_bytes = 32;
                if (((id & 0x00FF00FF) == 0x0089001D ||
                     ((id & 0x00FF00FF) == 0x0089007E && ((second_id & 0x00FF00FF) == 0x00280001 ||
                                                           (second_id & 0x00FE00FF) == 0x00220001))) &&
                    record.buffer_bytes == 1024 && record.data_width == 8)
                    record.buffer_bytes = 256;
                if (part.typ_buffer_us == 0 && part.max_buffer_us == 0)
                    record.buffer_bytes = 0;
                debug("VESKAR device %d CFI Flash Boot Type = %s", dev_no,
                      part.top_boot ? "Top Boot" : "Bottom Boot");
                record.name = part.name;
                record.check_status = part.check_status;
                record.mode = pick_mode(record.buffer_bytes);
                if (enhanced && OVERWRITE_PARAM_WORD_NBUFFER) {
                    record.mode = PARAM_WORD_NBUFFER ? MOD_WORD : MOD_BUFF;
                    debug("Flash programming mode is overwritten by INI: %s mode",
                          PARAM_WORD_NBUFFER ? "word" : "buffer");
                } else if (!enhanced && OVERWRITE_PARAM_WORD_NBUFFER) {
                    debug_line("Overwritting flash programming mode is only applicable in enhanced-mode");
                }
                if (record.mode == MOD_BUFF) {
                    record.typical_time = FLASH_BUFF_PGM_PULSE_US ? unsigned(FLASH_BUFF_PGM_PULSE_US)
                                                                  : part.typ_buffer_us;
                    record.maximum_time = part.max_buffer_us;
                    if (!enhanced && record.command_set == CMD_TAVIO && !m_st_cmd_set3)
                        record.typical_time = part.max_buffer_us;
                } else if (record.check_status || enhanced) {
                    record.typical_time = FLASH_WORD_PGM_PULSE_US ? unsigned(FLASH_WORD_PGM_PULSE_US)
                                                                  : part.typ_word_us;
                    record.maximum_time = part.max_word_us;
                } else {
                    record.typical_time = FLASH_WORD_PGM_PULSE_US ? unsigned(FLASH_WORD_PGM_PULSE_US)
                                          : part.max_word_us   ? part.max_word_us
                                                               : part.typ_word_us;
                    record.maximum_time = part.max_word_us;
                }
            }
            if (!matched || FLASH_DEFAULT_MODE) {
                if (!matched) {
                    FLASH_DEFAULT_MODE = true;
                    dual_acceptable = false;
                }
                record.mode = m_st_cmd_set3 && record.data_width == 32 ? MOD_BUFF : MOD_WORD;
                record.typical_time = DEFAULT_TYPICAL_US;
                record.maximum_time = DEFAULT_MAXIMUM_US;
                record.check_status = 0;
                if (!m_quiet_discovery)
                    pgme_post_msg(MSG_PGME::I::BCX_DUMMY_MESSAGE("Using default flash programming values"));
            }
        }

        // Boot type.
        bool top_boot = false;
        if (attempt_ok && (record.command_set == CMD_AMD || m_st_cmd_set3)) {
            const unsigned P = unsigned((cfi.primary_table_addr[1] & 0xFF) << 8 | (cfi.primary_table_addr[0] & 0xFF));
            const bool pri = cfi.ext_pri[0] == 'P' && cfi.ext_pri[1] == 'R' && cfi.ext_pri[2] == 'I';
            bool decided = false;
            if (P == 0x40 && pri) {
                const unsigned version = unsigned(cfi.ext_version[0] & 0xFF) << 8 | (cfi.ext_version[1] & 0xFF);
                if (version <= 0x3130) {
                    if (record.command_set == CMD_AMD && !m_st_cmd_set2) {
                        top_boot = (m_autoselect[f]->device_id >> 7) & 1;
                        debug("Device %d CFI Flash Boot Type = %s", dev_no, top_boot ? "Top Boot" : "Bottom Boot");
                        decided = true;
                    }
                } else {
                    top_boot = (cfi.ext_bytes[10] & 0xFF) == 3;
                    debug("Device %d CFI Flash Boot Type = %s", dev_no, top_boot ? "Top Boot" : "Bottom Boot");
                    decided = true;
                }
            } else if ((P & 0xFF) == 0x40 && !m_st_cmd_set3) {
                attempt_ok = false;
            }
            if (attempt_ok && (m_st_cmd_set3 || (record.command_set == CMD_AMD && (P & 0xFF) != 0x40)) &&
                (!decided || m_st_cmd_set3)) {
                top_boot = (cfi.id[1] & 0xFFFD) == 0x8838;
                debug("Device %d CFI Flash Boot Type = %s", dev_no, top_boot ? "Top Boot" : "Bottom Boot");
            }
            if (attempt_ok && top_boot) {
                if (cfi.region_count > 4)
                    attempt_ok = false;
                else
                    reverse_regions(&cfi);
            }
        }
        identified = attempt_ok && record.command_set != 0;

        // Report of the flash.
        if (!m_quiet_discovery) {
            if (record.command_set == 0)
                pgme_post_msg(MSG_PGME::I::BCX_DUMMY_MESSAGE(VORDAN::fmt_sprintf(
                    "Device %d CFI Flash %d is an unknown device (%d bits data bus)", dev_no, int(f + 1),
                    int(record.data_width))));
            else
                pgme_post_msg(MSG_PGME::I::BCX_DUMMY_MESSAGE(VORDAN::fmt_sprintf(
                    "Device %d CFI Flash %d is %s (%d bits data bus)", dev_no, int(f + 1),
                    matched ? record.name
                    : record.command_set == CMD_TAVIO ? "Generic TAVIO device"
                                                      : "Generic AMD device",
                    int(record.data_width))));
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
        if (regions_decoded) {
            const unsigned regions = cfi.region_count;
            for (unsigned r = 0; r < regions; ++r) {
                if (regions == 1)
                    debug("Device %d CFI Flash erase block region: %d blocks of size %dKByte", dev_no,
                          int(cfi.regions[r].blocks), int(cfi.regions[r].bytes / 1024));
                else
                    debug("Device %d CFI Flash erase block region %d: %d blocks of size %dKByte", dev_no, int(r + 1),
                          int(cfi.regions[r].blocks), int(cfi.regions[r].bytes / 1024));
            }
        }

        // Attempt decision.
        if (identified && (!m_dual_16bit || dual_acceptable))
            break;
        if (!identified && record.data_width == 32 && m_n_flash == 1 && !dual_tried && !m_dual_16bit) {
            m_dual_16bit = true;
            debug("Device %d: Trying with (Virtual 32 bits) 2x16Bits flow as we can Query but device info can't "
                  "match the database",
                  dev_no);
            continue;
        }
        if (m_dual_16bit) {
            m_dual_16bit = false;
            dual_tried = true;
            debug("Device %d: Revert back to 32 bits flow as Virtual 32 bits doesn't match the database -- so this "
                  "device might be UNKNOWN 32 bits",
                  dev_no);
            continue;
        }
        identified = false;
        break;
    }

    debug("Flash device id match = %d", matched ? 1 : 0);
    if (!identified)
        return false;
    if (matched || allow_mismatch)
        return true;
    pgme_post_msg(MSG_PGME::E::CANT_RECOGNIZE_FLASH_DEVICE(int(device + 1)));
    return false;
}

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
    const uint64_t m = m_flash_records->empty() ? 0 : (*m_flash_records)[0].size;
    if (ok && m != 0) {
        result = size_name(m, m_dual_16bit);
    } else {
        result = "";
        element->set_pfl_request_flag(false);
    }
    PGME_PFL_ALGORITHM::end(device);
    element->set_bitfield(nullptr);
    element->set_child_operation_mask(0, device);
    return result;
}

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
