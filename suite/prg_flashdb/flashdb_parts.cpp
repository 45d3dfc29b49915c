// The flash parts. Every number here was chosen for this suite (see
// flashdb_parts.h for the layout of the identifiers and the units).
#include "flashdb_parts.h"

namespace {

#define MBIT(n) (unsigned(n) * 1048576u)

// Our own parts' manufacturer byte, and the maker of the second-source part.
constexpr unsigned OWN = 0x6E;
constexpr unsigned SECOND_SOURCE = 0x5C;
constexpr unsigned SERIAL = 0x20;
constexpr unsigned SERIAL_BOTTOM = 0x21;
constexpr unsigned QUAD = 0xBA;

constexpr unsigned jedec(unsigned capacity, unsigned type, unsigned maker)
{
    return (capacity << 16) | (type << 8) | maker;
}

// Columns: name, manufacturer, silicon id, JEDEC id, density, sector bytes,
// dies, 4-byte addressing, SDM support, generic name, bulk erase s, sector
// erase s, page program µs, block-protect mask.
const FLASHDB_PART k_parts[] = {
    {"LORIXS1", "VORDAN", 16, jedec(0x11, SERIAL, OWN), MBIT(1), 32768, 1, false, false, nullptr, 6, 2, 1500, 0x0C},
    {"LORIXS4", "VORDAN", 18, jedec(0x13, SERIAL, OWN), MBIT(4), 65536, 1, false, false, nullptr, 10, 2, 1500, 0x1C},
    {"LORIXS16", "VORDAN", 20, jedec(0x15, SERIAL, OWN), MBIT(16), 65536, 1, false, false, nullptr, 40, 3, 1500, 0x1C},
    {"LORIXS32", "VORDAN", 21, jedec(0x16, SERIAL, OWN), MBIT(32), 65536, 1, false, false, nullptr, 80, 3, 1500, 0x1C,
     false, false, false, false, false, false, 0, 0, 4},
    {"LORIXS64", "VORDAN", 22, jedec(0x17, SERIAL, OWN), MBIT(64), 65536, 1, false, false, nullptr, 160, 3, 1500, 0x1C,
     false, false, false, false, false, false, 0, 0, 0xFF},
    {"LORIXS128", "VORDAN", 24, jedec(0x18, SERIAL, OWN), MBIT(128), 65536, 1, false, false, nullptr, 250, 3, 1500, 0x3C},
    {"LORIXQ128", "VORDAN", 0, jedec(0x18, QUAD, OWN), MBIT(128), 65536, 1, false, false, nullptr, 250, 3, 700, 0x5C},
    {"LORIXQ256", "VORDAN", 25, jedec(0x19, QUAD, OWN), MBIT(256), 65536, 1, true, true, "QSPI256MB", 480, 3, 700, 0x5C},
    {"LORIXQ512", "VORDAN", 32, jedec(0x20, QUAD, OWN), MBIT(512), 65536, 1, true, true, "QSPI512MB", 960, 3, 700, 0x5C},
    {"LORIXQ1024", "VORDAN", 33, jedec(0x21, QUAD, OWN), MBIT(1024), 65536, 2, true, true, "QSPI1GB", 1920, 3, 700, 0x5C},
    {"N25Q512", "KESTREL", 0, jedec(0x20, QUAD, SECOND_SOURCE), MBIT(512), 65536, 1, true, true, "QSPI512MB", 960, 3, 700, 0x5C},
    // --- Serial-flash loader: parts for each set-up path of the loader
    // algorithms. Further columns: micron flow, spansion flow, startup
    // protected, AAI, flag status, half size, unprotect value, bottom value,
    // protection division.
    {"KESTREL128Q", "KESTREL", 0, jedec(0x18, 0xBB, SECOND_SOURCE), MBIT(128), 65536, 1, false, false, nullptr, 250, 3, 700, 0x5C,
     true, false, false, false, true, false, 0, 0x20, 0},
    {"KESTREL512Q", "KESTREL", 0, jedec(0x20, 0xBB, SECOND_SOURCE), MBIT(512), 65536, 2, true, false, nullptr, 960, 3, 700, 0x5C,
     true, false, false, false, true, false, 0, 0x20, 0},
    {"SPANDRA256", "SPANDRA", 0, jedec(0x19, 0x02, 0x01), MBIT(256), 65536, 1, true, false, nullptr, 480, 3, 700, 0x1C,
     false, true, false, false, false, false, 0, 0x20, 0},
    {"MARONA256", "MACRONIX", 0, jedec(0x19, 0x20, 0x3C), MBIT(256), 65536, 1, true, false, nullptr, 480, 3, 700, 0x3C,
     false, false, false, false, false, false, 0, 0, 0},
    {"ATRAL4", "ATRAL", 0x30, jedec(0x13, 0x44, 0x1F), MBIT(4), 65536, 1, false, false, nullptr, 10, 2, 1500, 0x1C,
     false, false, true, false, false, false, 0x00, 0, 0},
    {"SESTRA4", "SESTRA", 0x31, jedec(0x13, 0x25, 0xBF), MBIT(4), 65536, 1, false, false, nullptr, 10, 2, 20, 0x1C,
     false, false, false, true, false, false, 0, 0, 0},
    {"LORIXS8H", "VORDAN", 0x14, jedec(0x14, SERIAL, OWN), MBIT(8), 65536, 1, false, false, nullptr, 20, 2, 1500, 0x1C,
     false, false, false, false, false, true, 0, 0, 0},
    // Protection counted from address 0 when status bit 5 is set, in four
    // levels of halving; and a part smaller than one batch of the loader's
    // CRCs (256 pages).
    {"LORIXS32B", "VORDAN", 23, jedec(0x16, SERIAL_BOTTOM, OWN), MBIT(32), 65536, 1, false, false, nullptr, 80, 3, 1500,
     0x1C, false, false, false, false, false, false, 0, 0x20, 4},
    {"LORIXS512K", "VORDAN", 0, jedec(0x10, SERIAL, OWN), 524288, 32768, 1, false, false, nullptr, 3, 1, 1500, 0x0C},
    // --- End of serial-flash loader
};

} // namespace

std::size_t flashdb_part_count() { return sizeof(k_parts) / sizeof(k_parts[0]); }

const FLASHDB_PART* flashdb_part(std::size_t index)
{
    return index < flashdb_part_count() ? &k_parts[index] : nullptr;
}
