// Orderable parts of the device database: the part numbers under which the
// devices of the device table (devdb.h) are sold, with the traits of parts
// and families that decide which of them a tool offers, and the user strings
// (display names) of families, devices and parts.
//
// An orderable part is one device of the table in one package, speed grade
// and temperature range. Its record holds its device code, the package's
// name and pin count, the speed grade, the temperature range ("C"
// commercial, "I" industrial, "E" extended) and its traits. Every device of
// the table comes in one package: the device's pin count is that package's
// (dev_get_device_pin_count); a part in another package of the same die is
// kept with its own pin count and is not the device's.
//
// Traits. Family trait 4 (DEV_FAMILY_TRAIT_NOT_ORDERABLE): the family's
// records stand for nothing sold on its own (flash reached through a loader,
// SD/MMC cards, dummy JTAG bits). Part trait 7 (DEV_PART_TRAIT_ENGINEERING
// _SAMPLE): an engineering sample; part trait 8 (DEV_PART_TRAIT_PRODUCTION):
// released for production use (an engineering sample with it is still sold).
// No family or part has any other trait.
//
// User strings: a family's is its name in the family list (devdb_family), a
// device's is its part name in the device table, a part's is its part number;
// "" for a code that has none. Texts compare without regard to case.
#pragma once

#include "devdb.h"

#include <vector>

// Part codes, unique per orderable part; 0 is none.
enum DEV_PART_ENUM : unsigned { DEV_PART_NONE = 0 };

enum DEV_FAMILY_TRAIT : unsigned { DEV_FAMILY_TRAIT_NOT_ORDERABLE = 4 };
enum DEV_PART_TRAIT : unsigned { DEV_PART_TRAIT_ENGINEERING_SAMPLE = 7, DEV_PART_TRAIT_PRODUCTION = 8 };

class DEV_FAMILY_MANAGER {
public:
    // Whether the family has that trait; false for an unknown family.
    static bool test_trait_of(DEV_FAMILY_ENUM family, unsigned trait);
};

class DEV_PART_MANAGER {
public:
    // The parts, in table order, of the device named `device` of the family
    // named `family` whose package, pin count (decimal text), speed grade and
    // temperature range equal the texts given; "ANY" (any case) takes every
    // value. The three flags are accepted for callers and change nothing.
    // The parts are appended to `parts`. False (nothing appended) when no
    // family or no device of the family has those names.
    static bool filter_part_list(std::vector<DEV_PART_ENUM>& parts, const char* family, const char* device,
                                 const char* package, const char* pin_count, const char* speed_grade,
                                 bool reserved1, bool reserved2, bool reserved3, const char* temperature);
    // Whether the part has that trait; false for an unknown part.
    static bool test_part_trait_of(DEV_PART_ENUM part, unsigned trait);
};

// The pin count of a device's package; 0 for a device the table does not
// sell.
unsigned dev_get_device_pin_count(DEV_DEVICE_ENUM device);

const char* dstr_get_user_string(DEV_FAMILY_ENUM family);
const char* dstr_get_user_string(DEV_DEVICE_ENUM device);
const char* dstr_get_user_string(DEV_PART_ENUM part);
