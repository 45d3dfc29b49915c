/*
 * Answers lookups over constant tables of orderable parts, family traits and package pin counts,
 * which are tied to the device table in devdb by numeric codes. Filtering first turns the device
 * name into a record, then scans the parts for that record's device code and the wanted texts;
 * trait tests and display names start from a code instead. Nothing is kept between calls.
 */
#include "dev_part_manager.h"

#include <string>
#include <strings.h>

namespace {

// Needs n below 32, since a wider shift is undefined; the trait tests check n first. Traits 7 and
// 8 become 0x80 and 0x100, so a part with both holds 0x180.
constexpr unsigned trait(unsigned n) { return 1u << n; }
constexpr unsigned ES = trait(DEV_PART_TRAIT_ENGINEERING_SAMPLE);
constexpr unsigned PRODUCTION = trait(DEV_PART_TRAIT_PRODUCTION);

struct FAMILY_TRAITS {
    unsigned family;  // DEV_FAMILY_ENUM
    unsigned traits;  // bit n: trait n
};

const FAMILY_TRAITS k_family_traits[] = {
    {DEV_FAMILY_FLASH_LOADER, trait(DEV_FAMILY_TRAIT_NOT_ORDERABLE)},
    {DEV_FAMILY_DUMMY, trait(DEV_FAMILY_TRAIT_NOT_ORDERABLE)},
    {DEV_FAMILY_SDMMC, trait(DEV_FAMILY_TRAIT_NOT_ORDERABLE)},
};

// The pin count of the package each sold device of the table comes in.
struct DEVICE_PACKAGE {
    unsigned device;  // DEV_DEVICE_ENUM
    unsigned pins;
};

// Keep one row per device, as the lookup returns the first hit. Device 1103 gives 484 here,
// although part code 3 sells it with 256 pins.
const DEVICE_PACKAGE k_device_packages[] = {
    {1103, 484},                 // vr2k15
    {DEV_DEVICE_QUILL, 672},     // vr3k20p
    {DEV_DEVICE_QUILL_ES, 672},  // vr3k20
    {1201, 1152},                // sx10a
    {1202, 1760},                // sx20a
    {1301, 256},                 // TALVI10
    {1302, 484},                 // TALVI40
    {1442, 144},                 // ZENTI32
    {1492, 8},                   // QSPI_1Gb
};

struct PART {
    unsigned code;  // DEV_PART_ENUM
    const char* name;
    unsigned device;  // DEV_DEVICE_ENUM
    const char* package;
    unsigned pins;
    const char* speed_grade;
    const char* temperature;
    unsigned traits;  // bit n: trait n
};

// The engineering sample of vr3k20 is sold under the production part number
// of vr3k20p too, so a device answering with their shared IDCODE finds that
// number twice.
const PART k_parts[] = {
    {1, "VR2K15F484C6", 1103, "F484", 484, "6", "C", 0},
    {2, "VR2K15F484I7", 1103, "F484", 484, "7", "I", 0},
    {3, "VR2K15U256C6", 1103, "U256", 256, "6", "C", 0},
    {4, "VR3K20F672C5", DEV_DEVICE_QUILL, "F672", 672, "5", "C", 0},
    {5, "VR3K20F672I5", DEV_DEVICE_QUILL, "F672", 672, "5", "I", 0},
    {6, "VR3K20F672C5", DEV_DEVICE_QUILL_ES, "F672", 672, "5", "C", ES | PRODUCTION},
    {7, "VR3K20F672C5ES", DEV_DEVICE_QUILL_ES, "F672", 672, "5", "C", ES},
    {8, "SX10AF1152C2", 1201, "F1152", 1152, "2", "C", 0},
    {9, "SX10AF1152I2", 1201, "F1152", 1152, "2", "I", 0},
    {10, "SX10AF1152C2ES", 1201, "F1152", 1152, "2", "C", ES},
    {11, "SX20AF1760I1", 1202, "F1760", 1760, "1", "I", 0},
    {12, "SX20AF1760E1ES", 1202, "F1760", 1760, "1", "E", ES | PRODUCTION},
    {13, "TALVI10U256C8", 1301, "U256", 256, "8", "C", 0},
    {14, "ZENTI32T144C5", 1442, "T144", 144, "5", "C", 0},
    {15, "QSPI1GW8", 1492, "W8", 8, "", "C", 0},
    {16, "TALVI40F484C7", 1302, "F484", 484, "7", "C", 0},
};

// The first match wins, so a second part given the same code could not be reached through it.
const PART* find_part(unsigned code)
{
    for (const PART& part : k_parts)
        if (part.code == code)
            return &part;
    return nullptr;
}

// A null text matches nothing, so a caller without a preference has to pass "ANY".
bool fits(const char* wanted, const std::string& value)
{
    return wanted != nullptr && (strcasecmp(wanted, "ANY") == 0 || strcasecmp(wanted, value.c_str()) == 0);
}

} // namespace

bool DEV_FAMILY_MANAGER::test_trait_of(DEV_FAMILY_ENUM family, unsigned n)
{
    // A family without a row has no traits, so only exceptions need an entry.
    for (const FAMILY_TRAITS& entry : k_family_traits)
        if (entry.family == family)
            return n < 32 && (entry.traits & trait(n));
    return false;
}

bool DEV_PART_MANAGER::test_part_trait_of(DEV_PART_ENUM code, unsigned n)
{
    const PART* part = find_part(code);
    return part != nullptr && n < 32 && (part->traits & trait(n));
}

bool DEV_PART_MANAGER::filter_part_list(std::vector<DEV_PART_ENUM>& parts, const char* family, const char* device,
                                        const char* package, const char* pin_count, const char* speed_grade, bool,
                                        bool, bool, const char* temperature)
{
    // An unknown or null device leaves both records null, and the check below returns before
    // record is used. The family comes from the device's own record, so a valid family name paired
    // with another family's device fails too.
    const DEVDB_PART* record = device != nullptr ? devdb_find_part(device) : nullptr;
    const DEVDB_FAMILY* record_family = record != nullptr ? devdb_find_family(record->family) : nullptr;
    if (family == nullptr || record_family == nullptr || strcasecmp(family, record_family->name) != 0)
        return false;
    // Parts already in the vector stay in front. For vr2k15, pin count "484" with "ANY" for the
    // other texts appends codes 1 and 2; code 3 has 256 pins and is passed over.
    for (const PART& part : k_parts)
        if (part.device == record->device && fits(package, part.package) &&
            fits(pin_count, std::to_string(part.pins)) && fits(speed_grade, part.speed_grade) &&
            fits(temperature, part.temperature))
            parts.push_back(DEV_PART_ENUM(part.code));
    // True means the names were recognised, not that a part matched: an unmatched package gives
    // true with nothing appended.
    return true;
}

unsigned dev_get_device_pin_count(DEV_DEVICE_ENUM device)
{
    for (const DEVICE_PACKAGE& entry : k_device_packages)
        if (entry.device == device)
            return entry.pins;
    return 0;
}

const char* dstr_get_user_string(DEV_FAMILY_ENUM family)
{
    const DEVDB_FAMILY* record = devdb_find_family(family);
    return record != nullptr ? record->name : "";
}

const char* dstr_get_user_string(DEV_DEVICE_ENUM device)
{
    const DEVDB_PART* record = devdb_find_part_by_device(device);
    return record != nullptr ? record->name : "";
}

// The text does not identify a part: codes 4 and 6 both give VR3K20F672C5, so keep the code where
// the two must stay distinct.
const char* dstr_get_user_string(DEV_PART_ENUM code)
{
    const PART* part = find_part(code);
    return part != nullptr ? part->name : "";
}
