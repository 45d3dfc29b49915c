// The programmer's flash-name queries: generic quad-SPI names, the older
// serial-flash names, and the names of flashes behind the FPGA's loaders and
// secure device manager.
#include "pgme_flash_names.h"

#include "devdb.h"
#include "gfpdb_helper.h"
#include "pgm_common.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "pgme_msgs.h"
#include "pgme_npfl_algorithm.h"
#include "pgme_pfl_algorithm.h"
#include "pgme_qpfl_algorithm.h"
#include "pgme_sfl_algorithm.h"
#include "pgme_unified_algorithm.h"
#include "sup_ini.h"

#include <cctype>
#include <cstdint>
#include <memory>

namespace {

void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

// Vendor prefixes of quad-SPI part names, in search order.
const char* const k_qspi_prefixes[] = {"LORIXQ", "MT25Q", "MX66", "MX25", "S25FL"};

// The older detection flow's names by silicon-id byte.
struct LEGACY_SFL_NAME {
    unsigned silicon_id;
    const char* name;
};
const LEGACY_SFL_NAME k_legacy_sfl_names[] = {
    {16, "LORIXS1"},  {18, "LORIXS4"},   {68, "LORIXS4"},   {102, "LORIXS4"},   {141, "LORIXS4"},
    {20, "LORIXS16"}, {65, "LORIXS16"},  {69, "LORIXS16"},  {70, "LORIXS16"},   {142, "LORIXS16"},
    {21, "LORIXS32"}, {71, "LORIXS32"},  {74, "LORIXS32"},  {22, "LORIXS64"},   {72, "LORIXS64"},
    {24, "LORIXS128"}, {25, "LORIXQ256"}, {32, "LORIXQ512"}, {33, "LORIXQ1024"},
};

// Megabits from which a total is named in gigabytes, and below which a name
// stays as it is.
constexpr uint64_t QSPI_GB_ABOVE = 1023;
constexpr uint64_t QSPI_MB_FROM = 128;

std::string trim(const std::string& text)
{
    size_t first = 0, last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])))
        --last;
    return text.substr(first, last - first);
}

// Where the density text of `name` starts, counted from the prefix found at
// `at`; false when the name is to stay as it is.
bool density_start(const std::string& name, size_t at, size_t& start)
{
    if (name.find("MT25Q") != std::string::npos) {
        start = at + 6;
        return true;
    }
    if (name.find("LORIXQ") != std::string::npos) {
        if (name.find("LORIXQL") != std::string::npos) {
            start = at + 7;
            return true;
        }
        if (name.find('A') != std::string::npos)
            return false;
        start = at + 6;
        return true;
    }
    start = at + 5;
    return true;
}

// Megabits from a density text: its leading decimal digits, times 1024 when
// a "G" follows them.
uint64_t density_mbit(const std::string& text)
{
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    if (digits == 0)
        return 0;
    const uint64_t value = PGM_COMMON::convert_string_to_dword(text.substr(0, digits));
    return digits < text.size() && text[digits] == 'G' ? value * 1024 : value;
}

} // namespace

bool PGME_PROGRAMMER::require_cable() const
{
    if (m_hardware)
        return true;
    pgme_post_msg(MSG_PGME::E::HARDWARE_UNAVAILABLE("Unknown"));
    return false;
}

std::string pgme_legacy_sfl_flash_name(unsigned silicon_id)
{
    for (const LEGACY_SFL_NAME& entry : k_legacy_sfl_names)
        if (entry.silicon_id == silicon_id)
            return entry.name;
    return "";
}

std::string pgme_sfl_list_flash_name(const std::vector<PGMDEV_SFL_FLASH_INFO>& list, unsigned id, bool* found)
{
    std::string name;
    bool matched = false;
    for (const PGMDEV_SFL_FLASH_INFO& record : list) {
        if (!record.silicon_id || record.memory_id != ((id >> 16) & 0xFF) || record.memory_type != ((id >> 8) & 0xFF) ||
            record.mfc_id != (id & 0xFF))
            continue;
        name = record.device_name;
        matched = true;
        if (record.ini == "NONE")
            break;
    }
    if (found)
        *found = matched;
    return name;
}

std::string PGME_PROGRAMMER::get_generic_qspi_name_from_density(unsigned density)
{
    if (density > 0x7FFFFFF)
        return VORDAN::fmt_sprintf("QSPI0%dG", density >> 27);
    return VORDAN::fmt_sprintf("QSPI%d", density >> 17);
}

std::string PGME_PROGRAMMER::get_generic_qspi_name(std::string name)
{
    size_t at = std::string::npos, prefix_length = 0;
    for (const char* prefix : k_qspi_prefixes) {
        at = name.find(prefix);
        if (at != std::string::npos) {
            prefix_length = std::char_traits<char>::length(prefix);
            break;
        }
    }
    size_t start = 0;
    // A name that ends before its density would start has no density.
    if (at == std::string::npos || !density_start(name, at, start) || start > name.size())
        return name;
    std::string density_text, count_text = "1";
    const size_t star = name.find('*', at + prefix_length);
    if (star != std::string::npos) {
        density_text = star > start ? trim(name.substr(start, star - start)) : "";
        count_text = trim(name.substr(star + 1));
    } else {
        density_text = trim(name.substr(start));
    }
    const uint64_t density = density_mbit(density_text);
    const unsigned count = PGM_COMMON::convert_string_to_dword(count_text);
    if (count < 1 || count > 3) {
        internal_error("Invalid count", __LINE__);
        return "";
    }
    const uint64_t total = density * count;
    if (total > QSPI_GB_ABOVE)
        return VORDAN::fmt_sprintf("QSPI%dGB", unsigned(total / 1024));
    if (total >= QSPI_MB_FROM)
        return VORDAN::fmt_sprintf("QSPI%dMB", unsigned(total));
    return name;
}

std::string PGME_PROGRAMMER::get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index)
{
    if (!require_cable())
        return "";
    if (index >= chain.size() || !chain[index]) {
        internal_error("index < chain.size()", __LINE__);
        return "";
    }
    std::vector<PGM_CHAIN_ELEMENT*>* physical =
        get_device_chain_with_dummy_jtag_bit("SFL Japi Engine", &chain, m_hardware->chain);
    auto loader = std::make_unique<PGME_SFL_ALGORITHM>(this, physical, m_hardware->chain, m_hardware->persistent_id);
    loader->m_enhanced_sfl = true;
    unsigned silicon_id = 0, jedec_id = 0;
    std::string name =
        loader->read_jic_silicon_id(get_tap_position_in_chain_with_dummy_jtag_bit(physical, index), silicon_id, jedec_id);
    if (cfg_is_on("pgme_sfl_legacy_auto_detect_flow", false))
        name = pgme_legacy_sfl_flash_name(silicon_id);
    loader.reset();
    delete_device_chain_with_dummy_jtag_bit(physical);

    PGM_CHAIN_ELEMENT* element = chain[index];
    element->set_flash_database_flag(false);
    const GFPDB_FLASH_MANAGER* database = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_ASC, true);
    if (!database) {
        internal_error("Failed to get flash manager", __LINE__);
        return "";
    }
    std::string result;
    if (const GFPDB_FLASH* flash = database->find_flash_by_id(jedec_id, 0xFFFFFFFF, false)) {
        pgme_debug_line("Found flash name %s from gfdb", flash->get_name().c_str());
        element->set_flash_database_flag(true);
        result = flash->get_generic_flash_name();
    } else {
        if (name.empty())
            return "";
        pgme_debug_line("Found flash name %s from legacy database", name.c_str());
        result = get_generic_qspi_name(name);
    }
    if (!result.empty())
        pgme_debug_line("Generic flash name = %s", result.c_str());
    return result;
}

std::string PGME_PROGRAMMER::get_npfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index)
{
    if (!require_cable())
        return "";
    PGME_JTAG_CHAIN shifter(chain);
    PGME_NPFL_ALGORITHM loader(this, &shifter, m_hardware->chain, m_hardware->persistent_id);
    return loader.get_nand_string(index);
}

std::string PGME_PROGRAMMER::get_cfi_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index)
{
    if (!require_cable())
        return "";
    PGME_JTAG_CHAIN shifter(chain);
    PGME_PFL_ALGORITHM loader(this, &shifter, m_hardware->chain, m_hardware->persistent_id, false);
    return loader.get_cfi_string(index);
}

void PGME_PROGRAMMER::get_cfi_name_list(std::vector<std::string>* names, std::vector<PGM_CHAIN_ELEMENT*> chain,
                                        unsigned index, unsigned count)
{
    if (!require_cable())
        return;
    if (!names) {
        internal_error("names != NULL", __LINE__);
        return;
    }
    PGME_JTAG_CHAIN shifter(chain);
    PGME_PFL_ALGORITHM loader(this, &shifter, m_hardware->chain, m_hardware->persistent_id, false);
    loader.get_cfi_string_list(names, index, count);
}

unsigned PGME_PROGRAMMER::get_n_cfi_flash(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index)
{
    if (!require_cable())
        return 0;
    PGME_JTAG_CHAIN shifter(chain);
    PGME_PFL_ALGORITHM loader(this, &shifter, m_hardware->chain, m_hardware->persistent_id, false);
    return loader.get_n_cfi_flash(index);
}

std::string PGME_PROGRAMMER::get_qpfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index)
{
    if (!require_cable())
        return "";
    PGME_QPFL_ALGORITHM loader(this, &chain, m_hardware->chain);
    return loader.read_jic_device_id(index);
}

namespace {

// One flash query on a custom object: detection mode on, prepare, the query
// (its `answer_count` 32-bit answers appended to `answers`), finish. True
// when all of them succeeded.
bool run_flash_query(PGMALGO& object, const char* query, std::vector<PGMALGO_PARAM*>& answers, unsigned answer_count)
{
    std::vector<PGMALGO_PARAM*> detect = {PGMALGO_PARAM::alloc_bool(&object, true, true, "")};
    for (unsigned i = 0; i < answer_count; ++i)
        answers.push_back(PGMALGO_PARAM::alloc_dword(&object, 0, true, ""));
    const bool ok =
        object.command("set_flash_detect_mode", detect) && object.prepare() && object.command(query, answers);
    object.finish(false);
    return ok;
}

} // namespace

bool pgme_with_custom_object(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                             PGMALGO_ENGINE_TYPE type, unsigned index, const std::function<bool(PGMALGO&)>& work)
{
    PGME_UNIFIED_ALGORITHM unified(programmer, &chain, programmer->get_chain_id());
    bool result = false;
    if (unified.init(DEFAULT_STATE)) {
        if (PGMALGO* object = unified.get_custom_pgmalgo_object(type, index)) {
            result = work(*object);
            delete object;
        }
    }
    unified.end(DEFAULT_STATE);
    return result;
}

std::string PGME_PROGRAMMER::get_sdm_qspi_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index)
{
    if (!require_cable())
        return "";
    if (index >= chain.size() || !chain[index]) {
        internal_error("index < chain.size()", __LINE__);
        return "";
    }
    std::string result;
    pgme_with_custom_object(this, chain, PGMALGO_QSPI_FLASH, index, [&](PGMALGO& object) {
        std::vector<PGMALGO_PARAM*> answers;
        if (!run_flash_query(object, "get_flash_id", answers, 1))
            return false;
        const unsigned id = answers[0]->get_dword(0);
        pgme_debug_line("Auto detect found flash ID = 0x%06x", id);
        PGM_CHAIN_ELEMENT* element = chain[index];
        element->set_flash_database_flag(false);
        const GFPDB_FLASH_MANAGER* database = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_ASC, true);
        if (!database) {
            internal_error("Failed to get flash manager", __LINE__);
            return false;
        }
        if (const GFPDB_FLASH* flash = database->find_flash_by_id(id, 0xFFFFFFFF, false)) {
            pgme_debug_line("Found flash name %s from gfpdb", flash->get_name().c_str());
            element->set_flash_database_flag(true);
            result = flash->get_generic_flash_name();
            return true;
        }
        const PGMDEV_FLASH_MANAGER list(true, 1, false, false);
        if (list.get_flash_info_list().empty()) {
            internal_error("Invalid flash count", __LINE__);
            return false;
        }
        bool found = false;
        const std::string name = pgme_sfl_list_flash_name(list.get_flash_info_list(), id, &found);
        if (found) {
            pgme_debug_line("Found flash name %s from legacy database", name.c_str());
            result = get_generic_qspi_name(name);
        } else if (object.command("get_flash_size", answers) && answers[0]->get_dword(0) != 0) {
            // Neither database knows it: a name from its size in bytes.
            result = get_generic_qspi_name_from_density(answers[0]->get_dword(0));
        }
        return true;
    });
    if (!result.empty())
        pgme_debug_line("Generic flash name = %s", result.c_str());
    return result;
}

std::string PGME_PROGRAMMER::get_sdm_sdmmc_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned index)
{
    if (!require_cable())
        return "";
    std::string result;
    pgme_with_custom_object(this, chain, PGMALGO_SDMMC_FLASH, index, [&](PGMALGO& object) {
        std::vector<PGMALGO_PARAM*> answers;
        if (!run_flash_query(object, "get_flash_size_bytes", answers, 2))
            return false;
        // The size in bytes, low word first; named in the device table's
        // form for SD/MMC flash.
        const uint64_t bits = (uint64_t(answers[0]->get_dword(0)) | uint64_t(answers[1]->get_dword(0)) << 32) * 8;
        constexpr uint64_t MBIT = uint64_t(1) << 20, GBIT = uint64_t(1) << 30;
        if (bits >= GBIT)
            result = VORDAN::fmt_sprintf("SDMMC_%uGb", unsigned(bits / GBIT));
        else if (bits >= MBIT)
            result = VORDAN::fmt_sprintf("SDMMC_%uMb", unsigned(bits / MBIT));
        return true;
    });
    if (!result.empty())
        pgme_debug_line("Generic flash name = %s", result.c_str());
    return result;
}
