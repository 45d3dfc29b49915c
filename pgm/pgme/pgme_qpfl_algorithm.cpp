// Quad-SPI flash behind the quad-SPI loader bridge: protocol, flash table, identification, set-up.
#include "pgme_qpfl_algorithm.h"

#include "devdb.h"
#include "japi.h"
#include "pgme_flash_names.h"
#include "pgme_msgs.h"
#include "pgme_pfl_algorithm.h"
#include "sup_gen.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "sup_thr.h"
#include "vordan_fmt.h"

#include <cstring>

namespace {

// The element's flash-data marks: the loader was found (flag byte 1) or the
// flash was examined (flag byte 2).
constexpr unsigned char FLASH_DATA_FLAGS_1 = 0x20 | 0x40;
constexpr unsigned char FLASH_DATA_FLAGS_2 = 0x04 | 0x08;

// Node types of the loader: current and older cores.
constexpr unsigned QPFL_NODE_TYPE = 11;
constexpr unsigned QPFL_OLD_NODE_TYPE = 6;
// Family code of a device the chain scan could not recognise.
constexpr unsigned UNKNOWN_DEVICE_FAMILY = 78;
// How long the loader may take to grant the flash, s, and the pause between
// two looks at its grant, ms (a loader that never grants costs a few hundred
// looks, not a scan for every microsecond of the time-out).
constexpr uint64_t GRANT_TIMEOUT_S = 5;
constexpr unsigned GRANT_POLL_MS = 10;

// The register profiles of the table's rows (bulk-erase opcode, status
// expectations, status write and quad-enable register).
#define PROFILE_M 1, 8, 0x00, 8, 0x00, 0, 0, 0, 0, 0, 0, 0
// The fields follow the mask in ROW_'s order, so this profile says: chip erase with 0x60, status
// expected to be 0x00, quad-enable bit 0x80 looked up with opcode 0x3F and, when it is clear, an
// 8-bit 0x80 written with the quad-write command (the second 1).
#define PROFILE_A 0, 8, 0x00, 8, 0x00, 1, 1, 0x3F, 8, 0x80, 8, 0x80
// The expected status is 0x40 and not 0, so with these rows' mask 0xFC bit 6 must read 1 while
// bits 2 to 5 and 7 read 0. The quad-register flag is 0, so check_sector_protection stops after
// the status check.
#define PROFILE_X 0, 8, 0x40, 8, 0x40, 0, 0, 0, 0, 0, 0, 0
// Writing 16 bits of 0x0002 sends 0x00 and then 0x02, which clears the status byte and sets the
// bit that opcode 0x35 reads back with mask 0x02. The last two fields are used just when the
// quad-write flag is 1, which it is not here.
#define PROFILE_S 0, 8, 0x00, 16, 0x0002, 1, 0, 0x35, 8, 0x02, 16, 0x0002
// A density in bits, which read_device_id turns back into megabits with >> 20. The largest row,
// MBIT(2048), is 2^31 and still fits in uint32_t; 4096 would wrap to 0.
#define MBIT(n) (uint32_t(n) << 20)
#define KB(n) (uint32_t(n) * 1024)
// One row: the profile's fields slot in around the status mask.
#define ROW_(vendor, name, select, mfc, dev, ext, density, sector, program_us, program_op, dies, fsr, bulk_s, \
             sector_s, erase_op, addr, read_op, mask, c7, rsize, expected, wsize, wvalue, hasq, q3e, cfg_op,  \
             cfg_size, qmask, wcfg_size, wcfg_value)                                                        \
    {vendor,  name,       select,   mfc,     dev,      ext,       density, sector,   program_us, program_op, \
     dies,    fsr,        c7,       bulk_s,  sector_s, erase_op,  addr,    read_op,  rsize,      expected,   \
     mask,    wsize,      wvalue,   hasq,    q3e,      cfg_op,    cfg_size, qmask,   wcfg_size,  wcfg_value}
// The extra level lets a PROFILE_ name expand into its twelve values before ROW_ counts its
// arguments. A new column needs a place in ROW_'s parameter list, in its braces (which follow the
// order of the struct) and in the profiles or rows.
#define ROW(...) ROW_(__VA_ARGS__)

// Whole seconds, so a difference of two readings can be off by almost one. Time-outs are tested
// with >, which makes a limit of 5 run out somewhere between just over 5 and 6 seconds, not before
// 5.
uint64_t now_s()
{
    return gen_clock_now_us() / 1000000;
}

template <typename... Args>
void debug(const char* format, const Args&... args)
{
    pgme_debug_line(format, args...);
}

// The caller hands in __LINE__ because the macro, used in here, would name this helper's line.
// After the report the caller picks its own way out: most checks return a failure value, while
// loops over the chain go on to the next element.
void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

// The bits of a captured buffer from `from`, `count` of them, bit `from`
// lowest.
uint32_t bits_at(const unsigned char* bytes, unsigned from, unsigned count)
{
    // Bit k of a buffer is bit k % 8 of byte k / 8, the layout of scan buffers throughout. The
    // count may not exceed 32, or the shift would leave the result's width.
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i)
        v |= uint32_t((bytes[(from + i) / 8] >> ((from + i) % 8)) & 1) << i;
    return v;
}

// The byte captured MSB first at bits [from, from + 8).
unsigned msb_first_byte(const unsigned char* bytes, unsigned from)
{
    // The opposite order to bits_at: the bit captured first ends up as bit 7. Captured bits
    // 1,0,0,0,0,0,0,0 give 0x80 here and 0x01 there. Identification bytes need this, as a flash
    // shifts its most significant bit out first.
    unsigned v = 0;
    for (unsigned i = 0; i < 8; ++i)
        v = (v << 1) | ((bytes[(from + i) / 8] >> ((from + i) % 8)) & 1);
    return v;
}

// The bytes are taken out by shifts, lowest first, so that bit 0 of the word is bit 0 of the
// buffer on a host of either byte order.
void put_u64(unsigned char* bytes, uint64_t value)
{
    for (unsigned i = 0; i < 8; ++i)
        bytes[i] = (unsigned char)(value >> (8 * i));
}

} // namespace

// read_device_id takes the first row that fits, so order matters where identifiers repeat. A row
// whose select value is not 0xFFFFFFFF counts just when it shares a bit with the setting
// PGM_PFL_QSPI_MFC: identifier 0x20/0xBA18 yields row 32 with the default 0 and row 3 with 1. Rows
// 44 to 47 come in pairs told apart by the extended identifier alone. The zero row ends the search
// and must stay last.
const QSPI_FLASH_INFO QSPI_LIST[] = {
    ROW("VORDAN", "QSPI_16Mb", 1, 0x20, 0xBA15, 0, MBIT(16), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0x9C, PROFILE_M), // 0
    ROW("VORDAN", "QSPI_32Mb", 1, 0x20, 0xBA16, 0, MBIT(32), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0x9C, PROFILE_M), // 1
    ROW("VORDAN", "QSPI_64Mb", 1, 0x20, 0xBA17, 0, MBIT(64), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0xDC, PROFILE_M), // 2
    ROW("VORDAN", "QSPI_128Mb", 1, 0x20, 0xBA18, 0, MBIT(128), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0xDC, PROFILE_M), // 3
    ROW("VORDAN", "QSPI_128Mb", 1, 0x20, 0xBB18, 0, MBIT(128), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0xDC, PROFILE_M), // 4
    ROW("VORDAN", "QSPI_256Mb", 1, 0x20, 0xBA19, 0, MBIT(256), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 5
    ROW("VORDAN", "QSPI_256Mb", 1, 0x20, 0xBB19, 0, MBIT(256), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 6
    ROW("VORDAN", "QSPI_512Mb", 1, 0x20, 0xBA20, 0, MBIT(512), KB(64), 5000, 0x02, 1, 0, 460, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 7
    ROW("VORDAN", "QSPI_512Mb", 1, 0x20, 0xBB20, 0, MBIT(512), KB(64), 5000, 0x02, 2, 1, 480, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 8
    ROW("VORDAN", "QSPI_1024Mb", 1, 0x20, 0xBB21, 0, MBIT(1024), KB(64), 5000, 0x02, 4, 1, 480, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 9
    ROW("Atmel", "QSPI_16Mb", 2, 0x1F, 0x8600, 0, MBIT(16), KB(4), 3000, 0x02, 1, 0, 28, 1, 0x20, 24, 0x03, 0x8C, PROFILE_A), // 10
    ROW("Macronix", "QSPI_8Mb", 0xFFFFFFFF, 0xC2, 0x2014, 0, MBIT(8), KB(4), 3000, 0x02, 1, 0, 15, 1, 0x20, 24, 0x03, 0xFC, PROFILE_X), // 11
    ROW("Macronix", "QSPI_16Mb", 0xFFFFFFFF, 0xC2, 0x2015, 0, MBIT(16), KB(4), 3000, 0x02, 1, 0, 30, 1, 0x20, 24, 0x03, 0xFC, PROFILE_X), // 12
    ROW("Macronix", "QSPI_16Mb", 0xFFFFFFFF, 0xC2, 0x2415, 0, MBIT(16), KB(4), 3000, 0x02, 1, 0, 30, 1, 0x20, 24, 0x03, 0xFC, PROFILE_X), // 13
    ROW("Macronix", "QSPI_16Mb", 0xFFFFFFFF, 0xC2, 0x2515, 0, MBIT(16), KB(4), 3000, 0x02, 1, 0, 30, 1, 0x20, 24, 0x03, 0xFC, PROFILE_X), // 14
    ROW("Macronix", "QSPI_32Mb", 0xFFFFFFFF, 0xC2, 0x5E16, 0, MBIT(32), KB(4), 3000, 0x02, 1, 0, 50, 1, 0x20, 24, 0x03, 0xFC, PROFILE_X), // 15
    ROW("Macronix", "QSPI_64Mb", 0xFFFFFFFF, 0xC2, 0x2017, 0, MBIT(64), KB(4), 3000, 0x02, 1, 0, 80, 1, 0x20, 24, 0x03, 0xFC, PROFILE_X), // 16
    ROW("Macronix", "QSPI_128Mb", 0xFFFFFFFF, 0xC2, 0x2018, 0, MBIT(128), KB(4), 3000, 0x02, 1, 0, 200, 1, 0x20, 24, 0x03, 0xFC, PROFILE_X), // 17
    ROW("Macronix", "QSPI_128Mb", 0xFFFFFFFF, 0xC2, 0x2538, 0, MBIT(128), KB(4), 3000, 0x02, 1, 0, 150, 1, 0x20, 24, 0x03, 0xFC, PROFILE_X), // 18
    ROW("Macronix", "QSPI_256Mb", 0xFFFFFFFF, 0xC2, 0x2019, 0, MBIT(256), KB(4), 3000, 0x02, 1, 0, 400, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 19
    ROW("Macronix", "QSPI_256Mb", 0xFFFFFFFF, 0xC2, 0x2539, 0, MBIT(256), KB(4), 3000, 0x02, 1, 0, 260, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 20
    ROW("Macronix", "QSPI_256Mb", 0xFFFFFFFF, 0xC2, 0x9539, 0, MBIT(256), KB(4), 3000, 0x02, 1, 0, 260, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 21
    ROW("Macronix", "QSPI_512Mb", 0xFFFFFFFF, 0xC2, 0x201A, 0, MBIT(512), KB(4), 1000, 0x02, 1, 0, 200, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 22
    ROW("Macronix", "QSPI_512Mb", 0xFFFFFFFF, 0xC2, 0x253A, 0, MBIT(512), KB(4), 3000, 0x02, 1, 0, 320, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 23
    ROW("Macronix", "QSPI_512Mb", 0xFFFFFFFF, 0xC2, 0x953A, 0, MBIT(512), KB(4), 1000, 0x02, 1, 0, 300, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 24
    ROW("Macronix", "QSPI_1024Mb", 0xFFFFFFFF, 0xC2, 0x253B, 0, MBIT(1024), KB(4), 1000, 0x02, 1, 0, 300, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 25
    ROW("Macronix", "QSPI_1024Mb", 0xFFFFFFFF, 0xC2, 0x953B, 0, MBIT(1024), KB(4), 1000, 0x02, 1, 0, 300, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 26
    ROW("Macronix", "QSPI_2Gb", 0xFFFFFFFF, 0xC2, 0x253C, 0, MBIT(2048), KB(4), 1500, 0x02, 1, 0, 300, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 27
    ROW("Macronix", "QSPI_2Gb", 0xFFFFFFFF, 0xC2, 0x953C, 0, MBIT(2048), KB(4), 1500, 0x02, 1, 0, 300, 1, 0x20, 32, 0x03, 0xFC, PROFILE_X), // 28
    ROW("Numonyx", "QSPI_16Mb", 0xFFFFFFFF, 0x20, 0xBA15, 0, MBIT(16), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0x9C, PROFILE_M), // 29
    ROW("Numonyx", "QSPI_32Mb", 0xFFFFFFFF, 0x20, 0xBA16, 0, MBIT(32), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0x9C, PROFILE_M), // 30
    ROW("Numonyx", "QSPI_64Mb", 0xFFFFFFFF, 0x20, 0xBA17, 0, MBIT(64), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0xDC, PROFILE_M), // 31
    ROW("Numonyx", "QSPI_128Mb", 0xFFFFFFFF, 0x20, 0xBA18, 0, MBIT(128), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0xDC, PROFILE_M), // 32
    ROW("Numonyx", "QSPI_128Mb", 0xFFFFFFFF, 0x20, 0xBB18, 0, MBIT(128), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 24, 0x03, 0xDC, PROFILE_M), // 33
    ROW("Numonyx", "QSPI_256Mb", 0xFFFFFFFF, 0x20, 0xBA19, 0, MBIT(256), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 34
    ROW("Numonyx", "QSPI_256Mb", 0xFFFFFFFF, 0x20, 0xBB19, 0, MBIT(256), KB(64), 5000, 0x02, 1, 0, 250, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 35
    ROW("Numonyx", "QSPI_512Mb", 0xFFFFFFFF, 0x20, 0xBA20, 0, MBIT(512), KB(64), 5000, 0x02, 2, 1, 480, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 36
    ROW("Numonyx", "QSPI_512Mb", 0xFFFFFFFF, 0x20, 0xBB20, 0, MBIT(512), KB(64), 5000, 0x02, 2, 1, 480, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 37
    ROW("Numonyx", "QSPI_1024Mb", 0xFFFFFFFF, 0x20, 0xBA21, 0, MBIT(1024), KB(64), 5000, 0x02, 4, 1, 480, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 38
    ROW("Numonyx", "QSPI_1024Mb", 0xFFFFFFFF, 0x20, 0xBB21, 0, MBIT(1024), KB(64), 5000, 0x02, 4, 1, 480, 3, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 39
    ROW("Numonyx", "QSPI_2Gb", 0xFFFFFFFF, 0x20, 0xBA22, 0, MBIT(2048), KB(64), 1800, 0x02, 4, 1, 460, 1, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 40
    ROW("Numonyx", "QSPI_2Gb", 0xFFFFFFFF, 0x20, 0xBB22, 0, MBIT(2048), KB(64), 1800, 0x02, 4, 1, 460, 1, 0xD8, 32, 0x03, 0xDC, PROFILE_M), // 41
    ROW("Spansion", "QSPI_32Mb", 0xFFFFFFFF, 0x01, 0x0215, 0, MBIT(32), KB(64), 3000, 0x02, 1, 0, 64, 2, 0xD8, 24, 0x03, 0x9C, PROFILE_S), // 42
    ROW("Spansion", "QSPI_64Mb", 0xFFFFFFFF, 0x01, 0x0216, 0, MBIT(64), KB(64), 3000, 0x02, 1, 0, 128, 2, 0xD8, 24, 0x03, 0x9C, PROFILE_S), // 43
    ROW("Spansion", "QSPI_128Mb", 0xFFFFFFFF, 0x01, 0x2018, 1, MBIT(128), KB(64), 3000, 0x02, 1, 0, 256, 2, 0xD8, 24, 0x03, 0x9C, PROFILE_S), // 44
    ROW("Spansion", "QSPI_128Mb", 0xFFFFFFFF, 0x01, 0x2018, 0, MBIT(128), KB(256), 3000, 0x02, 1, 0, 256, 8, 0xD8, 24, 0x03, 0x9C, PROFILE_S), // 45
    ROW("Spansion", "QSPI_256Mb", 0xFFFFFFFF, 0x01, 0x0219, 1, MBIT(256), KB(64), 750, 0x12, 1, 0, 330, 11, 0xDC, 32, 0x13, 0x9C, PROFILE_S), // 46
    ROW("Spansion", "QSPI_256Mb", 0xFFFFFFFF, 0x01, 0x0219, 0, MBIT(256), KB(256), 750, 0x12, 1, 0, 330, 11, 0xDC, 32, 0x13, 0x9C, PROFILE_S), // 47
    ROW("Spansion", "QSPI_512Mb", 0xFFFFFFFF, 0x01, 0x0220, 0, MBIT(512), KB(256), 750, 0x12, 1, 0, 460, 3, 0xDC, 32, 0x13, 0x9C, PROFILE_S), // 48
    ROW("Winbond", "QSPI_4Mb", 4, 0xEF, 0x4013, 0, MBIT(4), KB(4), 3000, 0x02, 1, 0, 4, 1, 0x20, 24, 0x03, 0x9C, PROFILE_S), // 49
    ROW("Winbond", "QSPI_8Mb", 4, 0xEF, 0x4014, 0, MBIT(8), KB(4), 3000, 0x02, 1, 0, 6, 1, 0x20, 24, 0x03, 0x9C, PROFILE_S), // 50
    ROW("Winbond", "QSPI_16Mb", 4, 0xEF, 0x4015, 0, MBIT(16), KB(4), 3000, 0x02, 1, 0, 10, 1, 0x20, 24, 0x03, 0x9C, PROFILE_S), // 51
    ROW("Winbond", "QSPI_32Mb", 4, 0xEF, 0x4016, 0, MBIT(32), KB(4), 3000, 0x02, 1, 0, 15, 1, 0x20, 24, 0x03, 0x9C, PROFILE_S), // 52
    ROW("Winbond", "QSPI_64Mb", 4, 0xEF, 0x4017, 0, MBIT(64), KB(4), 3000, 0x02, 1, 0, 30, 1, 0x20, 24, 0x03, 0x9C, PROFILE_S), // 53
    ROW("Winbond", "QSPI_128Mb", 4, 0xEF, 0x4018, 0, MBIT(128), KB(4), 3000, 0x02, 1, 0, 40, 1, 0x20, 24, 0x03, 0x9C, PROFILE_S), // 54
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

PGME_QPFL_ALGORITHM::PGME_QPFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                         TAPX_CHAIN* tapx_chain)
    : PGME_ALGORITHM(programmer, chain, tapx_chain, "QPFL", "QPFL programming algorithm", "1.0", false)
{
    // set_active_range tests the element's first device against this mask, and an element of a
    // different family stays inactive.
    set_family_mask(DEV_FAMILY_FLASH_LOADER);
}

// A run that broke off before end() still holds the node. close_node does nothing when it was
// already given back.
PGME_QPFL_ALGORITHM::~PGME_QPFL_ALGORITHM()
{
    close_node();
    delete_child_mask_info();
}

// Replacing the whole record also puts the recovery step back to its start, so a new
// identification has its full set of attempts. read_device_id calls itself without coming through
// here, which is how the step survives from one attempt to the next.
void PGME_QPFL_ALGORITHM::reset_device_info()
{
    m_device_info = DEVICE_INFO();
    delete_child_mask_info();
}

void PGME_QPFL_ALGORITHM::delete_child_mask_info()
{
    m_child_info.clear();
}

bool PGME_QPFL_ALGORITHM::check_index(unsigned index, const char* text) const
{
    // DEFAULT_STATE stands for "no device chosen" and is refused along with positions past the end
    // of the chain. The text is the condition as the caller words it, for the report.
    if (index == DEFAULT_STATE || index >= m_device_chain->size()) {
        internal_error(text, __LINE__);
        return false;
    }
    return true;
}

// --- Command word helpers

uint32_t PGME_QPFL_ALGORITHM::swap_data(uint32_t value, unsigned n)
{
    // Reverses the lowest n bits, since scans go out lowest bit first while the flash wants the
    // highest first: 0x9F over 8 bits becomes 0xF9. Bits above n are dropped, and n = 0 gives 0,
    // which is how a command without an operand is built.
    if (n > 32 || n % 8 != 0) {
        internal_error("count <= 32 && (count % 8) == 0", __LINE__);
        return 0;
    }
    uint32_t out = 0;
    for (unsigned i = 0; i < n; ++i)
        if ((value >> i) & 1)
            out |= 1u << (n - 1 - i);
    return out;
}

// The opcode takes the lowest byte and the operand sits above it, both reversed. Opcode 0xD8 with
// the 24-bit address 0x010000 gives 0x1B | (0x80 << 8) = 0x801B, which on the wire is 0xD8, 0x01,
// 0x00, 0x00. The longest operand, 32 bits, uses 40 of the 64 bits.
uint64_t PGME_QPFL_ALGORITHM::make_opcode_qword(unsigned opcode, uint32_t value, unsigned n)
{
    return uint64_t(swap_data(opcode, 8)) | (uint64_t(swap_data(value, n)) << 8);
}

// Writes 4 bytes for a 24-bit address and 5 for a 32-bit one, at the start of a frame buffer; page
// data go in right behind them. With another size the buffer is left as it was.
void PGME_QPFL_ALGORITHM::make_opcode_data(unsigned char* buffer, unsigned opcode, uint32_t address,
                                           unsigned addr_size)
{
    if (addr_size != 24 && addr_size != 32) {
        internal_error("addr_size == 24 || addr_size == 32", __LINE__);
        return;
    }
    const uint64_t word = make_opcode_qword(opcode, address, addr_size);
    for (unsigned i = 0; i <= addr_size / 8; ++i)
        buffer[i] = (unsigned char)(word >> (8 * i));
}

// Reverses the order of the lowest count bytes and keeps the bits inside them: two bytes 0xF7FF
// become 0xFFF7. Bytes above count are dropped.
uint32_t PGME_QPFL_ALGORITHM::swap_byte(uint32_t value, unsigned count)
{
    if (count == 0 || count > 4) {
        internal_error("count > 0 && count <= 4", __LINE__);
        return 0;
    }
    uint32_t out = 0;
    for (unsigned i = 0; i < count; ++i)
        out |= ((value >> (8 * i)) & 0xFF) << (8 * (count - 1 - i));
    return out;
}

// --- Bridge primitives

bool PGME_QPFL_ALGORITHM::load_qpfl_instruction(unsigned code, unsigned* captured)
{
    // A null node yields false, so a sequence started after close_node fails at its first step.
    // Methods in this file look at captured bits only once flush() has succeeded.
    return m_node && sld_node_access_ir(m_node, code, captured, 0) == SLD_OK;
}

bool PGME_QPFL_ALGORITHM::scan(unsigned bits, const unsigned char* write, unsigned char* read)
{
    return m_node && sld_node_access_dr(m_node, bits, write, read, 0) == SLD_OK;
}

bool PGME_QPFL_ALGORITHM::scan_command(uint64_t word)
{
    // Loading the command register does not start the command. The caller follows with one of the
    // run instructions, whose kind has to match the number of bits behind the opcode.
    unsigned char bytes[8];
    put_u64(bytes, word);
    return load_qpfl_instruction(QPFL_IP_COMMAND) && scan(COMMAND_BITS, bytes, nullptr);
}

// The result is kept for give_up_on_lost_access and replaced by the next flush, so the member
// tells about the latest flush and not about an earlier one.
bool PGME_QPFL_ALGORITHM::flush()
{
    if (!m_node)
        return false;
    m_flush_error = sld_node_flush(m_node);
    return m_flush_error == SLD_OK;
}

// Tells a lost connection from an ordinary failure. A verify mismatch leaves the last flush at
// SLD_OK and nothing is posted; a failed flush is posted once until init clears the mark. The
// result is passed through unchanged, so callers can wrap their return value in it.
bool PGME_QPFL_ALGORITHM::give_up_on_lost_access(bool ok)
{
    if (!ok && m_flush_error != SLD_OK && !m_lost_access_said) {
        pgme_decode_hub_error(m_flush_error, false);
        m_lost_access_said = true;
    }
    return ok;
}

// Identification and the status checks use 2 for the first flash and 1 for the second. erase and
// program set 2 before their first command and so do not depend on what an earlier step left.
bool PGME_QPFL_ALGORITHM::set_io1_operation(unsigned mode)
{
    const unsigned char bits = (unsigned char)(mode & 3);
    return load_qpfl_instruction(QPFL_IP_DATA_SELECT) && scan(2, &bits, nullptr);
}

// Runs one whole command: load the word, load the run instruction, clock an empty scan through to
// carry it out, flush. The value's width and the run code belong together, such as 8 bits with
// QPFL_IP_RUN_DATA8, 24 with QPFL_IP_RUN_ADDR24 and 0 with QPFL_IP_RUN.
bool PGME_QPFL_ALGORITHM::run_command(unsigned opcode, uint32_t value, unsigned n, unsigned run_code)
{
    return scan_command(make_opcode_qword(opcode, value, n)) && load_qpfl_instruction(run_code) &&
           scan(COMMAND_BITS, nullptr, nullptr) && flush();
}

// A serial flash drops its write-enable latch when a write or erase finishes, so this goes out
// again before each such command; without it the flash ignores the command and does not turn busy.
bool PGME_QPFL_ALGORITHM::write_enable()
{
    return run_command(QPFL_WRITE_ENABLE, 0, 0, QPFL_IP_RUN);
}

// Needed for rows with 32 address bits, whose usual opcodes would otherwise be followed by three
// address bytes. read_device_id sends a write enable just before it.
bool PGME_QPFL_ALGORITHM::enable_upper_addr()
{
    return run_command(QPFL_ENTER_4BYTE, 0, 0, QPFL_IP_RUN);
}

// One half of the cycle: false sends the flash to deep power-down, true wakes it. Both end with a
// wait of 10 ms, so the next command does not meet a flash in the middle of the change.
bool PGME_QPFL_ALGORITHM::power_cycle_flash(bool wake)
{
    return run_command(wake ? QPFL_RELEASE_POWER_DOWN : QPFL_DEEP_POWER_DOWN, 0, 0, QPFL_IP_RUN) &&
           sld_node_delay(m_node, 10000) == SLD_OK;
}

// The value goes out highest bit first, so 0xEEAF is sent as 0xEE and then 0xAF. The method
// returns as soon as the command is sent; the caller waits with poll_status for the register write
// to end.
bool PGME_QPFL_ALGORITHM::set_initial_numonyx(unsigned opcode, unsigned count, uint32_t value)
{
    if (count != 8 && count != 16) {
        internal_error("count == 8 || count == 16", __LINE__);
        return false;
    }
    if (value & 0xFFFF0000) {
        internal_error("(value & 0xFFFF0000) == 0", __LINE__);
        return false;
    }
    return write_enable() && run_command(opcode, value, count, count == 8 ? QPFL_IP_RUN_DATA8 : QPFL_IP_RUN_DATA16);
}

bool PGME_QPFL_ALGORITHM::get_initial_numonyx(unsigned opcode, unsigned count, uint32_t& value)
{
    // A caller that looks at the value after a failure finds a pattern that a 16-bit register
    // cannot hold.
    value = 0xFFFFFFFF;
    if (count != 8 && count != 16) {
        internal_error("count == 8 || count == 16", __LINE__);
        return false;
    }
    unsigned char read[8] = {};
    const bool ok = scan_command(make_opcode_qword(opcode, 0, 0)) &&
                    load_qpfl_instruction(count == 8 ? QPFL_IP_RUN_DATA8 : QPFL_IP_RUN_DATA16) &&
                    scan(COMMAND_BITS, nullptr, read) && flush();
    if (!ok)
        return false;
    // Value bit i sits at captured bit count + 8 - i.
    value = 0;
    // Eight opcode clocks and one more bit come before the data, so the first data bit is captured
    // bit 9. With 16 bits, value bit 15 is at 9 and bit 0 at 24; with 8 bits, bit 0 is at 16.
    for (unsigned i = 0; i < count; ++i)
        value |= bits_at(read, count + 8 - i, 1) << i;
    debug("Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode, count, value);
    return true;
}

// Uses the capture layout of get_initial_numonyx with a count of 8: register bit 7 is at captured
// bit 9 and bit 0 at 16. The value means something only when true is returned.
bool PGME_QPFL_ALGORITHM::read_register8(unsigned opcode, uint32_t& value)
{
    unsigned char read[8] = {};
    const bool ok = scan_command(make_opcode_qword(opcode, 0, 0)) && load_qpfl_instruction(QPFL_IP_RUN_DATA8) &&
                    scan(COMMAND_BITS, nullptr, read) && flush();
    value = 0;
    for (unsigned i = 0; i < 8; ++i)
        value |= bits_at(read, 16 - i, 1) << i;
    return ok;
}

// Reaches a flash that listens on two or four lines and so does not understand the ordinary
// commands. It drives the pins directly, one word a clock, to send a write enable and then the
// opcode with its data.
bool PGME_QPFL_ALGORITHM::set_powerful_initial_numonyx(unsigned opcode, unsigned count, uint32_t value,
                                                       unsigned mode)
{
    if (mode != 2 && mode != 4) {
        internal_error("mode == 2 || mode == 4", __LINE__);
        return false;
    }
    if (get_total_active(true) != 1) {
        internal_error("this->get_total_active(true) == 1", __LINE__);
        return false;
    }
    // With 16 data bits in quad mode a byte takes 2 clocks and the data 4, so total is 4 + 2 * 3 =
    // 10. In dual mode the same write takes 8 + 2 * 5 = 18.
    const unsigned per_byte = 8 / mode;
    const unsigned data_clocks = count / mode;
    const unsigned total = data_clocks + 2 * (per_byte + 1);
    // The word buffer (total + 1 entries) holds at least the two
    // deselects and one byte of each of the two commands.
    if (total + 1 < 9) {
        internal_error("total_clock >= 9", __LINE__);
        return false;
    }
    // The quad layout for 16 bits: word 0 deselected, 1 and 2 write enable, 3 deselected, 4 and 5
    // the opcode, 6 to 9 data, 10 deselected. 0x1F puts all five lines high. Command words stay
    // below 16, which keeps the fifth line low while a command runs.
    std::vector<unsigned char> words(total + 1, 0);
    words[0] = words[per_byte + 1] = words[total] = 0x1F;
    const unsigned mask = (1u << mode) - 1;
    // In quad mode a word is the next four bits; in dual mode the next two
    // bits sit above two high lines.
    auto word_of = [&](uint32_t reversed, unsigned k) {
        // The input is already bit-reversed, so clock k takes the k-th group from the bottom. An
        // opcode byte 0x06 is reversed to 0x60 and gives the quad words 0x0 and 0x6.
        const unsigned bits = (reversed >> (mode * k)) & mask;
        return (unsigned char)(mode == 4 ? bits : bits * 4 + 3);
    };
    const uint32_t we = swap_data(QPFL_WRITE_ENABLE, 8);
    const uint32_t op = swap_data(opcode, 8);
    // Reversing 16 bits alone would send the high byte first. The byte swap after it makes the low
    // byte lead: 0xFFEF becomes 0xF7FF and then 0xFFF7, sent as 0xEF and 0xFF. This differs from
    // set_initial_numonyx, so a value cannot be moved from one to the other as it stands.
    uint32_t data = swap_data(value, count);
    if (count > 8)
        data = swap_byte(data, count / 8);
    for (unsigned k = 0; k < per_byte; ++k) {
        words[1 + k] = word_of(we, k);
        words[per_byte + 2 + k] = word_of(op, k);
    }
    unsigned data_opcode_start = 2 * per_byte + 2;
    for (unsigned k = 0; k < data_clocks; ++k)
        words[data_opcode_start++] = word_of(data, k);
    // After the data the index must stand on the closing deselect. A mismatch here or below means
    // the count is not a multiple of the line count or the layout sums no longer agree, and
    // nothing has been sent yet.
    if (words[data_opcode_start] != 0x1F) {
        internal_error("data[data_opcode_start] == 0x1F", __LINE__);
        return false;
    }
    if (total != data_opcode_start) {
        internal_error("total_clock == data_opcode_start", __LINE__);
        return false;
    }
    if (!load_qpfl_instruction(QPFL_IP_PIN_LEVEL))
        return false;
    // The bound is inclusive because the word at total is the closing deselect. Without it the
    // flash would not see the end of the command and would not carry out the write.
    for (unsigned i = 0; i <= total; ++i) {
        if (!scan(PIN_WORD_BITS, &words[i], nullptr))
            return false;
        if (i == per_byte + 2 && sld_node_delay(m_node, 1300) != SLD_OK)
            return false;
    }
    // Loading another instruction ends the direct drive of the pins, and the flush sends what was
    // queued.
    return load_qpfl_instruction(QPFL_IP_GRANT) && flush();
}

// With flag_status false this reads the status register until the busy bit clears. With
// flag_status true it makes a single read of the flag status register for rows that ask for it.
// False means a user stop, a failed read or a time-out; the time-out is in seconds.
bool PGME_QPFL_ALGORITHM::poll_status(unsigned timeout_s, bool show_progress, bool flag_status)
{
    if (get_total_active(false) != 1) {
        internal_error("this->get_total_active() == 1", __LINE__);
        return false;
    }
    if (show_progress)
        m_programmer->set_percent_complete(0);
    // Rows that need no flag status read are complete at once, so callers can ask for it after any
    // erase or page without looking at the row. The row pointer was checked by
    // get_total_active(false) above.
    bool complete = flag_status && !M_FLASH->poll_flag_status;
    const unsigned opcode = flag_status ? QPFL_READ_FLAG_STATUS : QPFL_READ_STATUS;
    const uint64_t start = now_s();
    bool first = true;
    while (true) {
        if (m_programmer->get_user_stop())
            return false;
        if (complete) {
            if (show_progress && !first)
                m_programmer->set_percent_complete(100);
            return true;
        }
        unsigned char read[8] = {};
        // A status that cannot be read is no sign of a ready flash.
        const bool ok = scan_command(make_opcode_qword(opcode, 0, 0)) && load_qpfl_instruction(QPFL_IP_RUN_DATA8) &&
                        scan(COMMAND_BITS, nullptr, flag_status ? nullptr : read) && flush();
        if (!ok)
            return false;
        // The captured bits are not looked at: the read itself is what is wanted, and one that got
        // through is enough. The next pass leaves through the complete branch.
        if (flag_status) {
            complete = true;
            first = false;
            continue;
        }
        // Captured bit 16 is bit 0 of the status register (8 + 8 - 0), the write-in-progress bit
        // of serial flashes.
        const bool busy = bits_at(read, 16, 1) != 0;
        if (!busy) {
            // Not busy at the very first look means that the command finished before the read or
            // was not taken up. Clearing m_bulk_erase tells erase() of the second case, so it can
            // go on sector by sector. The result is still true, as the flash is ready.
            if (first) {
                m_bulk_erase = false;
                return true;
            }
            complete = true;
            continue;
        }
        first = false;
        const uint64_t elapsed = now_s() - start;
        // The sum for the percentage below relies on this exit: elapsed cannot exceed the time-out
        // there, so the figure stays within 100. A time-out of 0 is kept out of the division.
        if (elapsed > timeout_s)
            return false;
        if (show_progress && timeout_s)
            m_programmer->set_percent_complete(unsigned(elapsed * 100 / timeout_s));
    }
}

// Helpers work on one device at a time and compare this with 1. A missing flash row (unless the
// caller waives it) and more than one active device both give 0, so that single comparison catches
// them too. Callers waive the row while the flash is still being identified.
unsigned PGME_QPFL_ALGORITHM::get_total_active(bool no_flash_check) const
{
    if (!no_flash_check && !M_FLASH) {
        internal_error("no_flash_check || M_FLASH != NULL", __LINE__);
        return 0;
    }
    unsigned result = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap < m_device_chain->size() && m_op_mask[tap].active())
            ++result;
    }
    if (result > 1) {
        internal_error("result == 0 || result == 1", __LINE__);
        return 0;
    }
    return result;
}

// The loop goes on after a mismatch so that the reports show every position that is wrong: the
// wanted device inactive, or another one active.
bool PGME_QPFL_ALGORITHM::check_chain_active(unsigned index) const
{
    bool ok = true;
    for (unsigned i = 0; i < m_device_chain->size(); ++i) {
        if (i == index && !m_op_mask[i].active()) {
            internal_error("m_op_mask[i].active", __LINE__);
            ok = false;
        } else if (i != index && m_op_mask[i].active()) {
            internal_error("!m_op_mask[i].active", __LINE__);
            ok = false;
        }
    }
    return ok;
}

bool PGME_QPFL_ALGORITHM::delay(unsigned us)
{
    if (!m_sld_node_locked) {
        internal_error("m_sld_node_locked", __LINE__);
        return false;
    }
    return sld_node_delay(m_node, us) == SLD_OK;
}

// --- Node, grant and identification

bool PGME_QPFL_ALGORITHM::check_for_unknown_device_chain() const
{
    // False means the chain holds an unknown device. Both signs are required, the family code and
    // "UNKNOWN" in the name; elements without a device are passed over.
    for (const PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const PGM_DEVICE* device = element->get_device();
        if (device && device->get_family_type() == UNKNOWN_DEVICE_FAMILY &&
            device->get_name().find("UNKNOWN") != std::string::npos) {
            debug("Unknown device chain");
            return false;
        }
    }
    return true;
}

// Returns 0 for success. The older node type is tried only after the current one was not found and
// only when the setting allows it. Failures other than a missing node are posted here, so init has
// a message of its own just for the missing node.
unsigned PGME_QPFL_ALGORITHM::open_node(unsigned index, bool wait)
{
    const unsigned size = unsigned(m_device_chain->size());
    unsigned result = JAPI::open_sld_node(m_chain, m_hub, m_node, index, size, QPFL_NODE_TYPE, true, wait, nullptr,
                                          nullptr);
    if (result == JAPI::OPEN_SLD_NO_NODE && cfg_is_on("pgm_enable_old_pfl_node_id", false))
        result = JAPI::open_sld_node(m_chain, m_hub, m_node, index, size, QPFL_OLD_NODE_TYPE, true, wait, nullptr,
                                     nullptr);
    // The chain or the device in use, the cable gone: the server's error.
    if (result != 0 && result != JAPI::OPEN_SLD_NO_NODE)
        pgme_decode_hub_error(result, true);
    return result;
}

bool PGME_QPFL_ALGORITHM::close_node()
{
    if (!m_sld_node_locked)
        return true;
    // Cleared before the handles are closed, so a second call, from the destructor for instance,
    // returns at once even if this one ends in an error.
    m_sld_node_locked = false;
    // The first refusal is posted; the node and hub are closed all the same.
    const SLD_ERROR e = pgme_close_sld_handles(m_node, true, &m_hub, 1);
    m_node = nullptr;
    m_hub = nullptr;
    pgme_decode_sld_error(e);
    return e == SLD_OK;
}

// Loading the grant instruction asks the loader for the flash. Loading it again captures the
// loader's answer, which is looked at until bit 7 is set or the time-out passes.
bool PGME_QPFL_ALGORITHM::determine_qpfl_granted(unsigned index)
{
    if (get_total_active(true) != 1) {
        internal_error("this->get_total_active(true) == 1", __LINE__);
        return false;
    }
    const uint64_t start = now_s();
    if (!load_qpfl_instruction(QPFL_IP_GRANT) || !flush())
        return false;
    while (true) {
        unsigned captured = 0;
        if (!load_qpfl_instruction(QPFL_IP_GRANT, &captured) || !flush())
            return false;
        // Besides the grant bit the answer carries the number of flashes in bits 1 to 5 and in bit
        // 6 whether recovery may be tried. A captured 0xC4 means granted, recovery allowed and
        // (0xC4 >> 1) & 31 = 2 flashes.
        if (captured & 0x80) {
            m_device_info.device_count = uint8_t((captured >> 1) & 31);
            m_device_info.recovery_allowed = (captured >> 6) & 1;
            return true;
        }
        if (now_s() - start > GRANT_TIMEOUT_S) {
            pgme_post_msg(MSG_PGME::E::SFL_GRANTED_FAILED(int(index + 1)));
            return false;
        }
        thr_msleep(GRANT_POLL_MS);
    }
}

bool PGME_QPFL_ALGORITHM::read_device_id_with_operation(unsigned io, bool compare)
{
    // With compare false the identifiers are stored; with compare true they must equal the stored
    // ones. read_device_id uses the second form to make sure a second flash is of the same type,
    // because one table row has to serve both.
    unsigned char read[8] = {};
    bool ok = set_io1_operation(io) && scan_command(make_opcode_qword(QPFL_READ_ID, 0, 0)) &&
              load_qpfl_instruction(QPFL_IP_RUN_ID) && scan(COMMAND_BITS, nullptr, read) && flush();
    if (!ok)
        return false;
    if (cfg_is_on("PGM_QPFL_READ_EXTRA_ID", false)) {
        unsigned char frame[34] = {};
        unsigned char captured[34] = {};
        // 0x9F, the usual read-identification opcode, with its bits reversed as frames need it.
        // This longer read feeds the debug output and does not change the identifiers, but if it
        // fails the identification fails with it.
        frame[0] = 0xF9;
        ok = load_qpfl_instruction(QPFL_IP_FRAME_FIRST) && scan(FRAME_BITS, frame, nullptr) &&
             load_qpfl_instruction(QPFL_IP_FRAME_NEXT) && scan(FRAME_BITS, nullptr, captured) && flush();
        if (!ok)
            return false;
        for (unsigned k = 1; k <= 6; ++k)
            debug("Device ID index %d: 0x%02X", k, msb_first_byte(captured, 8 * k + 1));
    }
    // The five bytes start at captured bits 9, 17, 25, 33 and 41, after the opcode clocks and one
    // bit. The second and third form the device identifier, so 0xBA and 0x18 give 0xBA18.
    unsigned id[5];
    for (unsigned k = 0; k < 5; ++k)
        id[k] = msb_first_byte(read, 9 + 8 * k);
    const unsigned manufacturer = id[0];
    const unsigned device = (id[1] << 8) | id[2];
    if (!compare) {
        m_manufacturer_id = manufacturer;
        m_device_id = device;
    } else if (manufacturer != m_manufacturer_id || device != m_device_id) {
        return false;
    }
    // These two identifiers are shared by parts with 64 KB and 256 KB sectors, and the fifth byte
    // decides: 1 picks the small sectors, 0 the large ones. For other parts the extended
    // identifier is neither stored nor consulted.
    if (manufacturer == 0x01 && (device == 0x2018 || device == 0x0219)) {
        if (!compare) {
            m_extended_id = id[4];
            return true;
        }
        return id[4] == m_extended_id;
    }
    return true;
}

// Returns the name, or an empty string when no usable flash was found. A failed attempt doubles
// the recovery step and calls the method again: step 1 power-cycles the flash, step 2 follows a
// reset sent on two lines, step 4 one sent on four. After step 4 it gives up, so there are at most
// three reads.
std::string PGME_QPFL_ALGORITHM::read_device_id(unsigned index)
{
    debug("Reading Device ID of Device %d", index);
    bool ok = load_qpfl_instruction(QPFL_IP_GRANT);
    // Cleared before each attempt so that the outcome of an earlier one cannot be taken for this
    // one's. It also makes helpers that need the row refuse to run until a row has been chosen.
    M_FLASH = nullptr;
    m_manufacturer_id = 0;
    m_device_id = 0;
    if (ok && m_device_info.recovery_step == 1)
        ok = power_cycle_flash(false) && power_cycle_flash(true);
    if (ok) {
        ok = read_device_id_with_operation(2, false);
        if (ok && m_device_info.device_count >= 2)
            ok = read_device_id_with_operation(1, true);
    }
    const unsigned mfc_mask = unsigned(cfg_get_int_value("PGM_PFL_QSPI_MFC", 0));
    std::string name;
    bool retry = false;
    if (!ok) {
        if (!m_device_info.recovery_allowed)
            return "";
        retry = true;
    } else {
        for (const QSPI_FLASH_INFO* row = QSPI_LIST; row->manufacturer_id || row->device_id || row->sector_size;
             ++row) {
            if (row->manufacturer_id != m_manufacturer_id || row->device_id != m_device_id)
                continue;
            if (row->vendor_select != 0xFFFFFFFF && !(row->vendor_select & mfc_mask))
                continue;
            if (m_manufacturer_id == 0x01 && (m_device_id == 0x2018 || m_device_id == 0x0219) &&
                row->extended_id != m_extended_id)
                continue;
            M_FLASH = row;
            break;
        }
        if (M_FLASH) {
            const unsigned count = m_device_info.device_count;
            const unsigned density_mb = M_FLASH->density >> 20;
            name = count == 1 ? std::string(M_FLASH->device_name)
                              : VORDAN::fmt_sprintf("%s*%d", M_FLASH->device_name, count);
            debug("Total of %d %s Quad SPI Flash device detected (%d*%s ==> QSPI_%dMb) - each density is %dMb and "
                  "each sector size is %dKB",
                  count, M_FLASH->vendor_name, count, M_FLASH->device_name, density_mb * count, density_mb,
                  M_FLASH->sector_size / 1024);
            // A page travels as the opcode, 3 or 4 address bytes and the page data of all flashes,
            // cut into frames. The count is rounded up and the last frame holds 1 to FRAME_BYTES
            // bytes: 260 bytes in frames of 33 make 8 frames with 29 bytes in the last.
            // page_program and read_back_page_data both rely on these two figures.
            const unsigned bytes =
                QPFL_PROGRAM_PAGE_SIZE * count + 4 + (M_FLASH->addessing_bit == 32 ? 1 : 0);
            m_device_info.frame_count = (bytes + FRAME_BYTES - 1) / FRAME_BYTES;
            m_device_info.last_frame_bytes = bytes - FRAME_BYTES * (m_device_info.frame_count - 1);
            debug("Device %d data shift info - Count ==> %d, Last Remaining Byte ==> %d, Last Valid Bit ==> %d "
                  "(used by IP)",
                  index + 1, m_device_info.frame_count, m_device_info.last_frame_bytes,
                  m_device_info.frame_count * FRAME_BITS + m_device_info.last_frame_bytes * 8 - FRAME_BITS);
            // Protection and quad mode are settled before 4-byte addressing is switched on. If
            // either step fails the name is withheld, so the caller treats the flash as not
            // recognised.
            ok = check_sector_protection();
            if (ok && M_FLASH->addessing_bit == 32)
                ok = write_enable() && enable_upper_addr();
            if (m_manufacturer_id == 0x20)
                initial_numonyx(true);
            return ok ? name : "";
        }
        if (!m_device_info.recovery_allowed)
            return "";
        retry = true;
    }
    // Step 4 was the last way to reach the flash, and this test is what ends the recursion.
    if (!retry || m_device_info.recovery_step == 4)
        return "";
    m_device_info.recovery_step = uint8_t(m_device_info.recovery_step * 2);
    initial_numonyx(false);
    return read_device_id(index);
}

bool PGME_QPFL_ALGORITHM::read_protection_checking(bool& need)
{
    // read_register8 delivers 8 bits, so a row that expects another size cannot be compared.
    if (M_FLASH->read_status_size != 8) {
        internal_error("M_FLASH->read_status_size == 8", __LINE__);
        return false;
    }
    uint32_t status = 0;
    if (!read_register8(QPFL_READ_STATUS, status))
        return false;
    debug("Flash status register is 0x%04X", status);
    // The mask leaves out bits that do not count, such as busy and write enable. For a row with
    // mask 0xFC and expected value 0x40, a status of 0x43 is fine, while 0x00 lacks bit 6 and 0x5C
    // has protection bits set, so both call for a rewrite.
    need = (status & M_FLASH->status_mask) != M_FLASH->status_expected;
    if (need)
        debug("Flash status register is 0x%04X and need to be re-written 0x%04X", status & M_FLASH->status_mask,
              M_FLASH->status_expected);
    return true;
}

bool PGME_QPFL_ALGORITHM::check_protection_value(bool& need)
{
    need = false;
    if (!set_io1_operation(2) || !read_protection_checking(need))
        return false;
    // When the first flash already needs a rewrite the second is not looked at. It gets its turn
    // when check_sector_protection calls this again after the write.
    if (need || m_device_info.device_count < 2)
        return true;
    return set_io1_operation(1) && read_protection_checking(need);
}

// Writes the row's whole status value and not just the protection bits, so the value has to carry
// a quad-enable bit that lives in the same register, such as the 0x40 of PROFILE_X. The caller
// polls for the end of the write.
bool PGME_QPFL_ALGORITHM::unprotect_sector()
{
    const unsigned size = M_FLASH->write_status_size;
    if (size != 8 && size != 16) {
        internal_error("M_FLASH->write_status_size == 8 || M_FLASH->write_status_size == 16", __LINE__);
        return false;
    }
    debug("Unprotect device writing to status register with value 0x%04X", M_FLASH->write_status_value);
    return write_enable() && run_command(QPFL_WRITE_STATUS, M_FLASH->write_status_value, size,
                                         size == 8 ? QPFL_IP_RUN_DATA8 : QPFL_IP_RUN_DATA16);
}

bool PGME_QPFL_ALGORITHM::check_device_quad_enable()
{
    if (M_FLASH->read_cfg_size != 8) {
        internal_error("M_FLASH->read_cfg_size == 8", __LINE__);
        return false;
    }
    uint32_t value = 0;
    if (!read_register8(M_FLASH->read_cfg_opcode, value))
        return false;
    // The bit is non-volatile on many parts, so a flash that was set up before leaves here without
    // another write.
    if (value & M_FLASH->quad_enable_mask)
        return true;
    // Two ways to set the bit. PROFILE_A rows write 8 bits of 0x80 with the separate quad-write
    // command; PROFILE_S rows have no such command and reach the bit as the second byte of the
    // 16-bit status write 0x0002.
    const bool by_3e = M_FLASH->quad_write_3e != 0;
    const unsigned opcode = by_3e ? unsigned(QPFL_WRITE_QUAD_3E) : unsigned(QPFL_WRITE_STATUS);
    const uint32_t write_value = by_3e ? M_FLASH->write_cfg_value : M_FLASH->write_status_value;
    const unsigned write_count = by_3e ? M_FLASH->write_cfg_size : M_FLASH->write_status_size;
    if (write_count != 8 && write_count != 16) {
        internal_error("write_count == 8 || write_count == 16", __LINE__);
        return false;
    }
    return write_enable() &&
           run_command(opcode, write_value, write_count, write_count == 8 ? QPFL_IP_RUN_DATA8 : QPFL_IP_RUN_DATA16) &&
           poll_status(1, false, false);
}

bool PGME_QPFL_ALGORITHM::check_sector_protection()
{
    bool need = false;
    if (!check_protection_value(need))
        return false;
    // Up to two rounds of write, wait and read again. With two flashes the first round can serve
    // one and the second round the other. A status that still differs afterwards counts as a
    // failure.
    for (unsigned attempt = 0; need && attempt < 2; ++attempt)
        if (!unprotect_sector() || !poll_status(1, false, false) || !check_protection_value(need))
            return false;
    if (need)
        return false;
    return M_FLASH->has_quad_register ? check_device_quad_enable() : true;
}

// The values read are dropped: get_initial_numonyx writes them to the debug output, which is the
// purpose. The return value still matters, because initial_numonyx passes it on.
bool PGME_QPFL_ALGORITHM::numonyx_register_debug()
{
    if (!cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", true))
        return true;
    static const struct {
        unsigned opcode, count;
    } READS[] = {{QPFL_READ_NVCR, 16}, {QPFL_READ_VCR, 8}, {QPFL_READ_EVCR, 8}, {QPFL_READ_STATUS, 8},
                 {QPFL_READ_FLAG_STATUS, 8}};
    bool ok = true;
    // There are two flash selections, so at most two flashes are read, however many the loader
    // reports.
    const unsigned flashes = m_device_info.device_count >= 2 ? 2 : 1;
    for (unsigned f = 0; f < flashes && ok; ++f) {
        ok = set_io1_operation(f == 0 ? 2 : 1);
        for (const auto& r : READS) {
            uint32_t value = 0;
            if (!ok || !(ok = get_initial_numonyx(r.opcode, r.count, value)))
                break;
        }
    }
    // Goes back to the first flash even after a failed read, so that later commands start from the
    // usual selection.
    set_io1_operation(2);
    flush();
    return ok;
}

// With configure true it brings the non-volatile register of an identified flash to the expected
// value. With false it tries to bring a flash that did not answer back to single-line commands,
// for which no table row is known yet.
bool PGME_QPFL_ALGORITHM::initial_numonyx(bool configure)
{
    if (configure) {
        if (!set_io1_operation(2))
            return false;
        // The expected values differ in bit 8, and only the 32-bit case compares that bit. A
        // register that reads 0xEFAF on a 32-bit part differs by 0x0100, which 0x1DF0 keeps, so it
        // is rewritten; on a 24-bit part it matches. Bits outside the mask may differ without
        // causing a write.
        const bool byte4 = M_FLASH && M_FLASH->addessing_bit == 32;
        const uint32_t expected = byte4 ? 0xEEAF : 0xEFAF;
        const uint32_t compared = byte4 ? 0x1DF0 : 0x1CF0;
        uint32_t value = 0;
        if (!get_initial_numonyx(QPFL_READ_NVCR, 16, value))
            return false;
        if ((expected ^ value) & compared) {
            if (!set_initial_numonyx(QPFL_WRITE_NVCR, 16, expected) || !poll_status(1, false, false))
                return false;
        } else if (m_device_info.device_count > 1) {
            if (!set_io1_operation(1) || !get_initial_numonyx(QPFL_READ_NVCR, 16, value))
                return false;
            if (((expected ^ value) & compared) &&
                (!set_initial_numonyx(QPFL_WRITE_NVCR, 16, expected) || !poll_status(1, false, false)))
                return false;
        }
        return numonyx_register_debug();
    }
    // read_device_id has doubled the step just before the call, so 2 and 4 are the values met here
    // and equal the number of lines to be tried.
    const unsigned mode = m_device_info.recovery_step == 2 ? 2 : 4;
    debug(mode == 2 ? "Trying Nymonyx Dual Mode" : "Trying Nymonyx Quad Mode");
    // Fixed waits are used because poll_status needs a table row and M_FLASH is null at this
    // point. The non-volatile register gets 200 ms; the volatile pair that follows needs just a
    // moment.
    const bool ok = set_powerful_initial_numonyx(QPFL_WRITE_NVCR, 16, 0xFFEF, mode) &&
                    sld_node_delay(m_node, 200000) == SLD_OK &&
                    set_powerful_initial_numonyx(QPFL_WRITE_VCR, 8, 0xFB, mode) &&
                    sld_node_delay(m_node, 1) == SLD_OK &&
                    set_powerful_initial_numonyx(QPFL_WRITE_EVCR, 8, 0xCF, mode) &&
                    sld_node_delay(m_node, 1) == SLD_OK && flush();
    return ok && numonyx_register_debug();
}

// Returns 1 when the flash is known and large enough, 0 when the image does not fit and 0xFFFFFFFF
// when the flash could not be reached or recognised. init takes the last two alike as failure, the
// message being posted here or by the grant.
unsigned PGME_QPFL_ALGORITHM::read_silicon_id(unsigned index)
{
    if (!check_chain_active(index))
        return 0xFFFFFFFF;
    if (get_total_active(true) != 1) {
        internal_error("this->get_total_active(true) == 1", __LINE__);
        return 0xFFFFFFFF;
    }
    // Has to come before the grant, which fills in the number of flashes and the recovery
    // permission that read_device_id uses.
    reset_device_info();
    if (!give_up_on_lost_access(determine_qpfl_granted(index)))
        return 0xFFFFFFFF;
    // A grant without flashes would make every page and sector step 0.
    const std::string name = m_device_info.device_count == 0 ? std::string() : read_device_id(index);
    if (name.empty()) {
        pgme_post_msg(MSG_PGME::E::CANT_RECOGNIZE_FLASH_DEVICE(int(index + 1)));
        return 0xFFFFFFFF;
    }
    const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[index];
    // Sizes are compared in megabits, with 64-bit sums because 512 MB is already 2^32 bits. A 32
    // MB image is 256 Mb: two 128 Mb flashes hold it, a single one is refused.
    const uint64_t image_bits = uint64_t(element->get_bitfield()->get_sec_n_bytes(0)) * 8;
    const uint64_t image_mb = image_bits >> 20;
    const uint64_t flash_mb = uint64_t(M_FLASH->density >> 20) * m_device_info.device_count;
    if (flash_mb < image_mb) {
        pgme_post_msg(MSG_PGME::E::QPFL_POF_SIZE_MISMATCH(int(image_mb), int(flash_mb)));
        return 0;
    }
    return 1;
}

// The caller must have marked this device, and no other, active before the call, or
// read_silicon_id refuses. After a failure the node may still be open; end() or the destructor
// closes it.
bool PGME_QPFL_ALGORITHM::init(unsigned index)
{
    if (!check_index(index, "device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())"))
        return false;
    if (!check_for_unknown_device_chain()) {
        pgme_post_msg(MSG_PGME::O::SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN());
        return false;
    }
    m_sld_node_locked = false;
    m_flush_error = SLD_OK;
    m_lost_access_said = false;
    if (const unsigned opened = open_node(index, true)) {
        if (opened == JAPI::OPEN_SLD_NO_NODE)
            pgme_post_msg(MSG_PGME::E::SFL_NOT_FOUND(int(index + 1)));
        return false;
    }
    // Set right after the node was opened, ahead of the checks that may return early, because
    // close_node does nothing without it.
    m_sld_node_locked = true;
    PGM_CHAIN_ELEMENT* element = (*m_device_chain)[index];
    if (!element) {
        internal_error("element != NULL", __LINE__);
        return false;
    }
    if (!element->get_bitfield() || !element->get_bitfield()->get_sec_base_address(0)) {
        internal_error("element->get_bitfield()->get_sec_base_address() != NULL", __LINE__);
        return false;
    }
    if (!element->get_sec_device(0)) {
        internal_error("device != NULL", __LINE__);
        return false;
    }
    // manipulate_child_operation_mask below and set_active_range later pass over an element that
    // carries neither mark, so without this no sector or page would be selected.
    element->set_flag_byte(1, element->get_flag_byte(1) | FLASH_DATA_FLAGS_1);
    const unsigned result = read_silicon_id(index);
    if (result == 0 || result == 0xFFFFFFFF)
        return false;
    manipulate_child_operation_mask(index, false);
    return true;
}

// Gives the flash back to the loader's design. Bit 0 of the element's flag byte 0 adds the closing
// instruction after the release.
bool PGME_QPFL_ALGORITHM::reset_qpfl_asmi_request()
{
    if (get_total_active(true) != 1) {
        internal_error("this->get_total_active(true) == 1", __LINE__);
        return false;
    }
    bool ok = load_qpfl_instruction(QPFL_IP_RELEASE);
    unsigned active = 0;
    for (unsigned i = 0; i < m_device_chain->size(); ++i)
        if (m_op_mask[i].active())
            active = i;
    if (ok && ((*m_device_chain)[active]->get_flag_byte(0) & 1))
        ok = load_qpfl_instruction(QPFL_IP_END);
    // flush() stands first so that it runs even when an instruction failed; what was queued before
    // the failure still goes out.
    return flush() && ok;
}

bool PGME_QPFL_ALGORITHM::end(unsigned)
{
    if (!m_sld_node_locked) {
        delete_child_mask_info();
        return true;
    }
    // The run does not fail on a release that did not reach the loader:
    // nothing is said for it.
    const bool ok = reset_qpfl_asmi_request();
    // Closed whatever became of the release, so a failed release does not leave the node held.
    const bool closed = close_node();
    delete_child_mask_info();
    return ok && closed;
}

// Reads an identifier on its own, outside the init to end sequence. It opens the node, takes the
// grant, reads, releases and closes, and it needs no programming image. An empty string covers
// every kind of failure.
std::string PGME_QPFL_ALGORITHM::read_jic_device_id(unsigned index)
{
    if (!check_index(index, "tap != DEFAULT_STATE && tap < UINT(this->device_chain().size())"))
        return "";
    std::string result;
    if (check_for_unknown_device_chain() && open_node(index, false) == 0) {
        // The grant and identification helpers insist on exactly one active device, and no
        // operation has been set up here, so the marks are made by hand.
        for (unsigned i = 0; i < m_device_chain->size(); ++i)
            m_op_mask[i].set_active(i == index);
        m_sld_node_locked = true;
        reset_device_info();
        if (determine_qpfl_granted(index)) {
            if (m_device_info.device_count != 0)
                result = read_device_id(index);
            reset_qpfl_asmi_request();
        }
        // An id read through a server that then refused the release is not
        // given out: the refusal is posted.
        if (!close_node())
            result.clear();
    }
    // Cleared on every path, including the one where the node could not be opened.
    m_op_mask[index].set_active(false);
    return result;
}

// --- Child records and device selection

void PGME_QPFL_ALGORITHM::manipulate_child_operation_mask(unsigned device, bool)
{
    // Rebuilt from nothing, which also forgets the accidentally erased ranges noted for an earlier
    // run.
    delete_child_mask_info();
    const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[device];
    if (!(element->get_flag_byte(1) & FLASH_DATA_FLAGS_1) && !(element->get_flag_byte(2) & FLASH_DATA_FLAGS_2))
        return;
    for (unsigned child = 0; child < element->get_n_children(); ++child) {
        if (element->get_child_kind(child) != PGM_POF_BLOCK_PARTITION)
            continue;
        // Partitions with these names get no record. Since they are left out, positions in
        // m_child_info are not the element's child numbers.
        const std::string name = element->get_child_filename(child);
        if (name.find("UFM") != std::string::npos || name.find("CFM") != std::string::npos)
            continue;
        // The first record kept gets position 0, which select_range reads as the entry for the
        // whole flash; the records from 1 on are its parts. The end is exclusive and a size in
        // bits is rounded up, so 12 bits from 0x1000 end at 0x1002.
        QPFL_CHILD_MASK_INFO info;
        info.op_mask = element->get_child_operation_mask(child);
        info.start = element->get_child_start_address(child);
        info.end = info.start + (element->get_child_bitstream_size(child) + 7) / 8;
        m_child_info.push_back(info);
    }
}

bool PGME_QPFL_ALGORITHM::check_region_overlap(uint64_t a1, uint64_t a2, uint64_t b1, uint64_t b2)
{
    // The ranges are half-open and must not be empty, because 1 is taken from an end. 0 to 0x100
    // and 0x100 to 0x200 do not overlap, as 0xFF is below 0x100.
    if (a1 < b1)
        return a2 - 1 >= b1;
    return b2 - 1 >= a1;
}

bool PGME_QPFL_ALGORITHM::check_operation_mask(unsigned, unsigned op, unsigned mask)
{
    // A child that is to be programmed is also erased.
    if (op == PGM_OP_ERASE)
        return (mask & (PGM_OP_ERASE | PGM_OP_PROGRAM)) != 0;
    return ((mask & op) & 0x1F) != 0;
}

// Decides whether the operation has work at this address and leaves the answer in the device's
// active mark, on which get_total_active and thus the polling depend. erase, program and
// read_back_data call it again for each step. A length of 0 means one sector for an erase and one
// page otherwise.
bool PGME_QPFL_ALGORITHM::set_active_range(uint64_t address, unsigned device, unsigned op, uint64_t length)
{
    if (!check_index(device, "device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())"))
        return false;
    if (op == DEFAULT_STATE) {
        internal_error("current_op_mask != DEFAULT_STATE", __LINE__);
        return false;
    }
    // This full combination is accepted before the flash has been identified; a single operation
    // needs M_FLASH.
    constexpr unsigned ANY = PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_EXAMINE;
    bool active = false;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const unsigned tap = element->get_tap_position();
        if (tap >= m_device_chain->size())
            continue;
        // Done ahead of the tests that skip an element, so a skipped one ends up inactive and not
        // with the mark of the previous step.
        m_op_mask[tap].set_active(false);
        const bool marked =
            (element->get_flag_byte(1) & FLASH_DATA_FLAGS_1) || (element->get_flag_byte(2) & FLASH_DATA_FLAGS_2);
        if (!marked || tap != device)
            continue;
        if (element->get_n_children() < 1) {
            internal_error("element->get_n_children() >= 1", __LINE__);
            continue;
        }
        const PGM_DEVICE* flash = element->get_sec_device(0);
        if (!flash) {
            internal_error("device != NULL", __LINE__);
            continue;
        }
        if (!m_family_mask->is_set(flash->get_user_family_type()))
            continue;
        if (op != ANY && !M_FLASH) {
            internal_error("(current_op_mask == (PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | "
                           "PGM_OP_VERIFY | PGM_OP_EXAMINE)) || (M_FLASH != NULL)",
                           __LINE__);
            continue;
        }
        if (length == 0)
            length = op == PGM_OP_ERASE && M_FLASH ? sector_bytes() : page_bytes();
        if (address == ALL_ADDRESSES) {
            // For the question about the whole device it is enough that one child, from the
            // flash's own page on, asks for the operation. A negative page starts the loop at its
            // end, so the device stays inactive.
            const int page = element->find_cfi_device_page();
            for (unsigned i = page < 0 ? element->get_n_children() : unsigned(page); i < element->get_n_children();
                 ++i)
                active = active || (element->get_child_operation_mask(i) & op);
        } else {
            uint64_t bytes = 0;
            const unsigned char* data = image(device, bytes);
            if (address < bytes && !m_child_info.empty())
                active = select_range(address, device, op, length, data, bytes);
        }
        m_op_mask[tap].set_active(active);
    }
    m_n_active = active ? 1 : 0;
    m_active_device = device;
    return active;
}

bool PGME_QPFL_ALGORITHM::select_range(uint64_t address, unsigned device, unsigned op, uint64_t length,
                                       const unsigned char* data, uint64_t bytes)
{
    // The last byte itself, not the one after it; the overlap checks below take address + length
    // instead.
    const uint64_t last = address + length - 1;
    // Record 0 asks for the operation, so the whole image is covered and the single parts need not
    // be looked at.
    if (check_operation_mask(device, op, m_child_info[0].op_mask)) {
        if (op == PGM_OP_ERASE) {
            // Chip erase is chosen when going sector by sector would take at least as long. On one
            // flash of row 3 a 16 MB image is 256 sectors of 3 s, 768 s against 250 s, so chip
            // erase wins; a 4 MB image is 64 sectors and 192 s, so sectors do. Parts with several
            // dies stay with sectors.
            const uint64_t sectors = bytes * 8 / (uint64_t(sector_bytes()) * 8);
            if (sectors * M_FLASH->sector_erase_time >= M_FLASH->bulk_erase_time && M_FLASH->die_count == 1)
                m_bulk_erase = true;
            return true;
        }
        if (op == PGM_OP_PROGRAM) {
            // Erased flash reads 0xFF, so a page that holds nothing else needs no programming. One
            // other byte is enough to select it.
            for (uint64_t a = address; a <= last && a < bytes; ++a)
                if (data[a] != 0xFF)
                    return true;
            return false;
        }
        return true;
    }
    bool active = false;
    // Starts at 1 because record 0 has just been ruled out. One part that overlaps and asks for
    // the operation makes the step active.
    for (size_t i = 1; i < m_child_info.size() && !active; ++i)
        active = check_region_overlap(address, address + length, m_child_info[i].start, m_child_info[i].end) &&
                 check_operation_mask(device, op, m_child_info[i].op_mask);
    if (op == PGM_OP_ERASE && active) {
        // An erase takes a whole sector, so it also wipes parts that share the sector but were not
        // chosen. The wiped stretch is noted in the part's record, and programming later restores
        // it from the image.
        for (size_t i = 1; i < m_child_info.size(); ++i) {
            QPFL_CHILD_MASK_INFO& c = m_child_info[i];
            if (!check_region_overlap(address, address + length, c.start, c.end) ||
                (c.op_mask & (PGM_OP_ERASE | PGM_OP_PROGRAM)))
                continue;
            debug("Erasing address 0x%08X - 0x%08X: Child at position %d (excluded UFM/CFM) is erased accidentally "
                  "(device %d)",
                  address, last, int(i), device + 1);
            // The part ends in this sector, and the stretch runs from the sector's start to the
            // part's end. For the sector 0x10000 to 0x1FFFF and a part from 0x8000 to 0x12000 it
            // is 0x10000 to 0x12000.
            if (address >= c.start && last >= c.end) {
                c.front_erased = true;
                c.front_start = address;
                c.front_end = c.end;
            } else if (address < c.start && last >= c.end) {
                // The part lies wholly inside the sector, so all of it was wiped.
                c.middle_erased = true;
                c.middle_start = c.start;
                c.middle_end = c.end;
            } else if (address <= c.start && last < c.end) {
                // The part begins in this sector and runs on past it: the stretch goes from the
                // part's start to the sector's end.
                c.end_erased = true;
                c.end_start = c.start;
                c.end_end = address + length;
            } else {
                internal_error("Impossible logic", __LINE__);
            }
        }
    }
    if (op == PGM_OP_PROGRAM && !active) {
        // No chosen part covers this page, but it may touch a stretch noted during the erase. Such
        // a page becomes active too, which puts the neighbour's content back.
        for (size_t i = 1; i < m_child_info.size(); ++i) {
            const QPFL_CHILD_MASK_INFO& c = m_child_info[i];
            static const char* const WHERE[] = {"Front", "Middle", "End"};
            const bool erased[] = {c.front_erased, c.middle_erased, c.end_erased};
            const uint64_t starts[] = {c.front_start, c.middle_start, c.end_start};
            const uint64_t ends[] = {c.front_end, c.middle_end, c.end_end};
            for (unsigned k = 0; k < 3; ++k) {
                if (!erased[k] || !check_region_overlap(address, address + length, starts[k], ends[k]))
                    continue;
                debug("Programming address 0x%08X - 0x%08X: Child at position %d (excluded UFM/CFM) because it had "
                      "been accidentally erased (%s)",
                      address, last, int(i), WHERE[k]);
                active = true;
            }
        }
    }
    return active;
}

const unsigned char* PGME_QPFL_ALGORITHM::image(unsigned device, uint64_t& bytes) const
{
    const PGM_CHAIN_ELEMENT* element = (*m_device_chain)[device];
    const PGMIO_BITFIELD* bits = element->get_bitfield();
    // Without a bit field the size is 0 and the pointer null. Loops over the image then do not
    // run, and the percentages inside them do not divide by 0.
    bytes = bits ? bits->get_sec_n_bytes(0) : 0;
    return bits ? bits->get_sec_base_address(0) : nullptr;
}

// After this succeeds M_FLASH is not null, because get_total_active(false) reports 0 without a
// row. The steps use the row without checking it again.
bool PGME_QPFL_ALGORITHM::check_step(unsigned device)
{
    if (!check_index(device, "device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())"))
        return false;
    if (get_total_active(false) != 1) {
        internal_error("this->get_total_active() == 1", __LINE__);
        return false;
    }
    return true;
}

bool PGME_QPFL_ALGORITHM::flash_address(uint64_t address, uint64_t& single)
{
    if (M_FLASH->addessing_bit != 24 && M_FLASH->addessing_bit != 32) {
        internal_error("M_FLASH->addessing_bit == 24 || M_FLASH->addessing_bit == 32", __LINE__);
        return false;
    }
    // The image is spread evenly over the flashes, so an address must split without remainder:
    // 0x20000 on two flashes is 0x10000 in each. read_silicon_id has already refused a count of 0.
    if (address % m_device_info.device_count != 0) {
        internal_error("(wl % m_device_info.device_count) == 0", __LINE__);
        return false;
    }
    single = address / m_device_info.device_count;
    // Three address bytes reach 16 MB; a higher address would lose its top bits and hit the wrong
    // place.
    if (M_FLASH->addessing_bit == 24 && single >= 0x1000000) {
        internal_error("byte4 || single_flash_wl < 0x1000000", __LINE__);
        return false;
    }
    return true;
}

// --- Erase

bool PGME_QPFL_ALGORITHM::sector_erase(uint64_t address)
{
    uint64_t single = 0;
    if (!flash_address(address, single))
        return false;
    // The run instruction has to clock as many address bits as the command word holds. The wait is
    // bounded by the row's sector time in seconds.
    const bool byte4 = M_FLASH->addessing_bit == 32;
    return write_enable() &&
           run_command(M_FLASH->sector_erase_opcode, uint32_t(single), M_FLASH->addessing_bit,
                       byte4 ? QPFL_IP_RUN_ADDR32 : QPFL_IP_RUN_ADDR24) &&
           poll_status(M_FLASH->sector_erase_time, false, false);
}

bool PGME_QPFL_ALGORITHM::bulk_erase()
{
    // 0xC7 and 0x60 are the two common opcodes for chip erase, and the row says which one the part
    // takes. True alone does not prove that anything was erased: if the flash was not busy at the
    // first look, poll_status clears m_bulk_erase, and the caller has to look at that.
    return write_enable() && run_command(M_FLASH->bulk_erase_c7 ? 0xC7 : 0x60, 0, 0, QPFL_IP_RUN) &&
           poll_status(M_FLASH->bulk_erase_time, true, false);
}

bool PGME_QPFL_ALGORITHM::erase(unsigned device)
{
    if (!check_step(device) || !check_chain_active(device))
        return false;
    pgme_post_msg(MSG_PGME::I::PERFORMING_ERASE_ON_DEVICE(int(device + 1)));
    const uint64_t start = now_s();
    uint64_t bytes = 0;
    image(device, bytes);
    bool ok = set_io1_operation(2);
    m_programmer->set_percent_complete(0);
    // One try at chip erase for each run. It is needed because select_range may set m_bulk_erase
    // again for the next sector even after the flash has turned the command down.
    bool bulk_tried = false;
    const bool bulk_setting = cfg_is_on("PGM_QPFL_BULK_ERASE", false);
    bool stopped = false;
    // Sectors that no chosen part touches are passed over, as set_active_range returns false for
    // them.
    for (uint64_t address = 0; address < bytes && ok; address += sector_bytes()) {
        if (m_programmer->get_user_stop()) {
            ok = false;
            stopped = true;
            break;
        }
        if (set_active_range(address, device, PGM_OP_ERASE, 0)) {
            bool whole = false;
            if (!bulk_tried && (m_bulk_erase || bulk_setting)) {
                debug("Bulk erase");
                // Set by hand as well, since the setting can ask for chip erase when the times did
                // not. The flag has to be true before the call for its clearing to mean something.
                m_bulk_erase = true;
                ok = bulk_erase();
                // The flash was not seen busy, so the command was not taken; this sector is erased
                // on its own and the following ones too.
                if (!m_bulk_erase) {
                    debug("Revert to sector erase");
                    bulk_tried = true;
                    if (ok)
                        ok = sector_erase(address);
                } else {
                    whole = true;
                }
            } else {
                ok = sector_erase(address);
            }
            if (ok)
                ok = poll_status(0, false, true);
            // Chip erase has covered the remaining sectors as well. This is also the way out when
            // it ran into its time-out, with ok already false.
            if (whole)
                break;
        }
        m_programmer->set_percent_complete(unsigned(address * 100 / bytes));
    }
    if (ok && !stopped)
        m_programmer->set_percent_complete(100);
    debug("Complete QPFL erase in %d seconds at device %d", int(now_s() - start), device + 1);
    return give_up_on_lost_access(ok);
}

// --- Program

bool PGME_QPFL_ALGORITHM::page_program(unsigned device, uint64_t address)
{
    // Sends one page for all flashes together: a first frame with opcode, address and the start of
    // the data, full middle frames, and a last one that may be partly filled. The caller waits for
    // the flash to finish.
    uint64_t single = 0;
    if (!flash_address(address, single))
        return false;
    uint64_t bytes = 0;
    const unsigned char* data = image(device, bytes);
    const unsigned a = M_FLASH->addessing_bit / 8;
    uint64_t at = address;
    // Bytes beyond the image go out erased.
    auto next = [&]() -> unsigned char { return at < bytes ? data[at++] : (++at, 0xFF); };
    unsigned char frame[34] = {};
    if (!write_enable())
        return false;
    // Opcode and address are bit-reversed here while the data bytes go in as they are in the
    // image. read_back_page_data takes them out in the same order, so the two must change
    // together.
    make_opcode_data(frame, M_FLASH->page_program_opcode, uint32_t(single), M_FLASH->addessing_bit);
    for (unsigned i = a + 1; i < 33; ++i)
        frame[i] = next();
    bool ok = load_qpfl_instruction(QPFL_IP_FRAME_FIRST) && scan(FRAME_BITS, frame, nullptr) &&
              load_qpfl_instruction(QPFL_IP_FRAME_NEXT);
    // The first and the last frame are handled apart, which leaves frame_count - 2 for this loop:
    // 6 of 8.
    for (unsigned f = 0; ok && f + 2 < m_device_info.frame_count; ++f) {
        for (unsigned i = 0; i < FRAME_BYTES; ++i)
            frame[i] = next();
        ok = scan(FRAME_BITS, frame, nullptr);
    }
    std::memset(frame, 0, sizeof frame);
    for (unsigned i = 0; i < m_device_info.last_frame_bytes; ++i)
        frame[i] = next();
    // The three parts must add up to exactly one page, counting the filler beyond the image. A
    // difference means that the frame figures from read_device_id do not fit this layout.
    if (at - address != page_bytes()) {
        internal_error("(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)", __LINE__);
        return false;
    }
    // An empty frame follows the last one to carry it through, as replies to a frame also arrive
    // one scan later in read_back_page_data.
    return ok && scan(FRAME_BITS, frame, nullptr) && scan(FRAME_BITS, nullptr, nullptr) && flush();
}

// At the start of a sector it asks about the whole sector first. If nothing there is wanted, the
// address moves to the sector's last page, and the caller's own step then lands on the next
// sector: with 0x10000 and 0x100 bytes, 0x20000 becomes 0x2FF00 and then 0x30000. The caller must
// therefore advance by exactly one page.
bool PGME_QPFL_ALGORITHM::select_page(uint64_t& address, unsigned device, unsigned op)
{
    if (address % sector_bytes() == 0 && !set_active_range(address, device, op, sector_bytes())) {
        address += sector_bytes() - page_bytes();
        return false;
    }
    return set_active_range(address, device, op, 0);
}

// Expects the chosen ranges to be erased already, since programming a flash can clear bits but not
// set them. erase also has to come first in the same run for the noted neighbour stretches to be
// known here.
unsigned PGME_QPFL_ALGORITHM::program(unsigned device)
{
    if (!check_step(device) || !check_chain_active(device))
        return 0;
    pgme_post_msg(MSG_PGME::I::PERFORMING_PROGRAM_ON_DEVICE(int(device + 1)));
    const uint64_t start = now_s();
    uint64_t bytes = 0;
    image(device, bytes);
    bool ok = set_io1_operation(2);
    m_programmer->set_percent_complete(0);
    // In microseconds, and used only when the status is not polled. A user setting can lengthen
    // it.
    unsigned wait = M_FLASH->page_program_time;
    if (cfg_user_ini_is_on(86, false))
        wait += unsigned(cfg_get_user_ini_int_value(87, 0));
    const bool poll = cfg_is_on("PGM_QPFL_POLL_STATUS", false);
    bool stopped = false;
    for (uint64_t address = 0; address < bytes && ok; address += page_bytes()) {
        if (m_programmer->get_user_stop()) {
            ok = false;
            stopped = true;
            break;
        }
        if (select_page(address, device, PGM_OP_PROGRAM)) {
            // By default a fixed wait follows the page, which saves the round trip of a status
            // read; polling is the choice of the setting. The flag status read comes afterwards in
            // both cases, for the rows that ask for it.
            ok = page_program(device, address) &&
                 (poll ? poll_status(1, false, false) : sld_node_delay(m_node, wait) == SLD_OK) &&
                 poll_status(1, false, true);
            if (!ok) {
                m_programmer->set_percent_complete(unsigned(address * 100 / bytes));
                break;
            }
        }
        // select_page may have moved the address past the end of an image that stops inside a
        // sector, so it is capped to keep the figure within 100.
        m_programmer->set_percent_complete(unsigned(std::min(address, bytes) * 100 / bytes));
    }
    if (ok && !stopped)
        m_programmer->set_percent_complete(100);
    debug("Complete QPFL program in %d seconds at device %d", int(now_s() - start), device + 1);
    return give_up_on_lost_access(ok) ? 1 : 0;
}

// --- Verify, blank-check and examine

bool PGME_QPFL_ALGORITHM::read_back_page_data(unsigned device, uint64_t address, unsigned op, unsigned char* exam)
{
    // The buffer and the operation go together: examine needs one to fill, while verify and blank
    // check must not be given one.
    if (op == PGM_OP_EXAMINE && !exam) {
        internal_error("exam_byte_array != NULL", __LINE__);
        return false;
    }
    if (op != PGM_OP_EXAMINE && exam) {
        internal_error("exam_byte_array == NULL", __LINE__);
        return false;
    }
    uint64_t single = 0;
    if (!flash_address(address, single))
        return false;
    uint64_t bytes = 0;
    const unsigned char* data = image(device, bytes);
    // Decides where the page is compared: the loader gets the expected bytes and keeps the
    // verdict, or the data come back and are compared here.
    const bool on_chip = compares_on_chip(address, op, bytes);
    const unsigned a = M_FLASH->addessing_bit / 8;
    const unsigned fc = m_device_info.frame_count;
    // What the flash should hold; beyond the image nothing is compared.
    auto expected = [&](uint64_t at) -> unsigned char {
        return op == PGM_OP_VERIFY && at < bytes ? data[at] : 0xFF;
    };
    unsigned char frame[34] = {};
    make_opcode_data(frame, M_FLASH->read_opcode, uint32_t(single), M_FLASH->addessing_bit);
    uint64_t at = address;
    // The expected bytes take the place the page data have in page_program. Without on-chip
    // comparison the rest of the frame stays 0, and the read results arrive in the capture.
    if (on_chip)
        for (unsigned i = a + 1; i < 33; ++i)
            frame[i] = expected(at++);
    bool ok = load_qpfl_instruction(QPFL_IP_FRAME_FIRST) && scan(FRAME_BITS, frame, nullptr) &&
              load_qpfl_instruction(QPFL_IP_FRAME_NEXT);
    if (on_chip) {
        // There is one pass more than frames left to fill. With 8 frames, passes 0 to 5 send full
        // ones, 6 the last one, and 7 shifts the same buffer again without taking new bytes. The
        // verdict is fetched later by enhanced_verify_status.
        for (unsigned i = 0; ok && i < fc; ++i) {
            if (i + 2 < fc) {
                for (unsigned k = 0; k < FRAME_BYTES; ++k)
                    frame[k] = expected(at++);
            } else if (i + 2 == fc) {
                std::memset(frame, 0, sizeof frame);
                for (unsigned k = 0; k < m_device_info.last_frame_bytes; ++k)
                    frame[k] = expected(at++);
            }
            ok = scan(FRAME_BITS, frame, nullptr);
        }
        // The pages of a compare batch go out in one packet with its
        // result read.
    } else {
        // Each reply is one bit late, so 33 bytes of data reach into a 34th byte, and hence the 34
        // bytes kept for a frame.
        std::vector<unsigned char> captured(size_t(fc) * 34, 0);
        for (unsigned i = 0; ok && i < fc; ++i)
            ok = scan(FRAME_BITS, nullptr, &captured[size_t(i) * 34]);
        ok = ok && flush();
        bool match = true;
        for (unsigned i = 0; ok && i < fc; ++i) {
            const unsigned char* c = &captured[size_t(i) * 34];
            // The first reply belongs to the frame with opcode and address, so its data begin
            // after them: with 3 address bytes that is byte 4 and 29 bytes in all. The last reply
            // holds just the bytes of the last frame.
            const unsigned from = i == 0 ? a + 1 : 0;
            const unsigned n = i == 0 ? 32 - a : i + 1 < fc ? FRAME_BYTES : m_device_info.last_frame_bytes;
            for (unsigned m = from; m < from + n; ++m, ++at) {
                const unsigned value = bits_at(c, 8 * m + 1, 8);
                // The buffer covers the whole image and is indexed by the flash address, not by
                // the position in the page. The tail of a page beyond the image has no room in it
                // and is dropped.
                if (op == PGM_OP_EXAMINE) {
                    if (at < bytes)
                        exam[at] = (unsigned char)value;
                } else if (match && at < bytes) {
                    // After the first difference no more bytes are compared, but the loop keeps
                    // counting so that the length check below still holds.
                    match = value == expected(at);
                }
            }
        }
        ok = ok && match;
    }
    if (at - address != page_bytes()) {
        internal_error("(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)", __LINE__);
        return false;
    }
    return ok;
}

bool PGME_QPFL_ALGORITHM::compares_on_chip(uint64_t address, unsigned op, uint64_t image_bytes) const
{
    // A verify page that reaches past the image is compared here, because the loader would compare
    // the tail as well. With 1000 bytes of image and pages of 256, the page at 768 ends at 1024
    // and is such a page. A blank check expects 0xFF throughout and can stay with the loader.
    return op != PGM_OP_EXAMINE && m_on_chip_compare && !(op == PGM_OP_VERIFY && address + page_bytes() > image_bytes);
}

bool PGME_QPFL_ALGORITHM::enhanced_verify_status()
{
    if (get_total_active(false) != 1) {
        internal_error("this->get_total_active() == 1", __LINE__);
        return false;
    }
    unsigned char bit = 0;
    // One bit answers for the pages sent since the last QPFL_IP_COMPARE_START, and the flush here
    // sends them out. False stands for a difference and for a failed scan alike;
    // give_up_on_lost_access tells them apart later.
    return load_qpfl_instruction(QPFL_IP_COMPARE_RESULT) && scan(1, nullptr, &bit) && flush() && (bit & 1);
}

// Marks the first partition whose name contains "QSPI" as examined and leaves the others as they
// are.
void PGME_QPFL_ALGORITHM::set_child_operation_mask(PGM_CHAIN_ELEMENT* element)
{
    for (unsigned child = 0; child < element->get_n_children(); ++child) {
        if (element->get_child_kind(child) == PGM_POF_BLOCK_PARTITION &&
            element->get_child_filename(child).find("QSPI") != std::string::npos) {
            element->set_child_operation_mask(PGM_OP_EXAMINE, child);
            return;
        }
    }
}

// Common loop of verify, blank check and examine. The caller sets m_on_chip_compare beforehand. It
// stops at the first page that fails.
bool PGME_QPFL_ALGORITHM::read_back_data(unsigned device, unsigned op)
{
    if (op != PGM_OP_VERIFY && op != PGM_OP_BLANK_CHECK && op != PGM_OP_EXAMINE) {
        internal_error("operation == PGM_OP_VERIFY || operation == PGM_OP_BLANK_CHECK || operation == PGM_OP_EXAMINE",
                       __LINE__);
        return false;
    }
    const bool on_chip = op != PGM_OP_EXAMINE && m_on_chip_compare;
    uint64_t bytes = 0;
    image(device, bytes);
    std::vector<unsigned char> exam;
    if (op == PGM_OP_EXAMINE)
        exam.assign(size_t(bytes), 0);
    m_programmer->set_percent_complete(0);
    unsigned batch = 0;
    bool page = true;
    bool result = true;
    for (uint64_t address = 0; address < bytes && page; address += page_bytes()) {
        if (m_programmer->get_user_stop()) {
            result = page = false;
            break;
        }
        // Examine reads every page.
        const bool active = op == PGM_OP_EXAMINE || select_page(address, device, op);
        if (!active)
            continue;
        const bool page_on_chip = compares_on_chip(address, op, bytes);
        // A page compared here closes the batch before it.
        if (on_chip && !page_on_chip && batch > 0) {
            batch = 0;
            if (!(page = enhanced_verify_status()))
                break;
        }
        // Opens a batch: the loader starts a fresh verdict with its first page.
        if (page_on_chip && batch == 0 && !(page = load_qpfl_instruction(QPFL_IP_COMPARE_START)))
            break;
        page = read_back_page_data(device, address, op, op == PGM_OP_EXAMINE ? exam.data() : nullptr);
        // The verdict is fetched after 64 pages, so a difference is noticed within that many pages
        // without a round trip for each one.
        if (page_on_chip && ++batch == 64) {
            if (page)
                page = enhanced_verify_status();
            batch = 0;
        }
        m_programmer->set_percent_complete(unsigned(address * 100 / bytes));
    }
    result = result && page;
    // If the last page looked at was not selected, the device is inactive now, and
    // enhanced_verify_status would refuse to run for the batch still open.
    m_op_mask[device].set_active(true);
    // Fetches the verdict of a batch that did not fill up: of 100 pages, 64 were settled in the
    // loop and 36 are settled here. Without it their differences would go unnoticed.
    if (on_chip && batch > 0 && result)
        result = enhanced_verify_status();
    if (on_chip && result)
        m_programmer->set_percent_complete(100);
    // The element takes over the data only after a complete read; a stop or a failure leaves its
    // former content. The examined mark then lets set_active_range accept it even if the loader
    // mark is missing.
    if (op == PGM_OP_EXAMINE && result) {
        PGM_CHAIN_ELEMENT* element = (*m_device_chain)[device];
        element->set_sfl(false);
        element->set_flag_byte(2, element->get_flag_byte(2) | FLASH_DATA_FLAGS_2);
        element->init_sec_bitfield(exam.data(), unsigned(bytes * 8), 0);
        set_child_operation_mask(element);
        debug("New Examine");
        return true;
    }
    debug("%s status is 0x%x", on_chip ? "On-Chip" : "Standard", result ? 1 : 0);
    return result;
}

unsigned PGME_QPFL_ALGORITHM::verify(unsigned device)
{
    if (!check_step(device))
        return 0;
    // Read anew for each run, because blank_check and exam set the same member.
    m_on_chip_compare = cfg_user_ini_is_on(83, false);
    pgme_post_msg(
        MSG_PGME::I::PERFORMING_VERIFY_ON_DEVICE(m_on_chip_compare ? "on-chip " : "standard ", int(device + 1)));
    const uint64_t start = now_s();
    const bool ok = read_back_data(device, PGM_OP_VERIFY);
    debug("Complete QPFL verify in %d seconds at device %d", int(now_s() - start), device + 1);
    return give_up_on_lost_access(ok) ? 1 : 0;
}

unsigned PGME_QPFL_ALGORITHM::blank_check(unsigned device)
{
    if (!check_step(device))
        return 0;
    m_on_chip_compare = cfg_user_ini_is_on(83, false);
    pgme_post_msg(MSG_PGME::I::PERFORMING_BLANK_CHECK_ON_DEVICE(int(device + 1)));
    const uint64_t start = now_s();
    const bool ok = read_back_data(device, PGM_OP_BLANK_CHECK);
    debug("Complete QPFL blank-check in %d seconds at device %d", int(now_s() - start), device + 1);
    return give_up_on_lost_access(ok) ? 1 : 0;
}

unsigned PGME_QPFL_ALGORITHM::exam(unsigned device)
{
    if (!check_step(device))
        return 0;
    // Examine needs the bytes themselves, so the loader's comparison, which yields one bit for
    // many pages, is switched off.
    m_on_chip_compare = false;
    pgme_post_msg(MSG_PGME::I::PERFORMING_EXAMINE_ON_DEVICE(int(device + 1)));
    const uint64_t start = now_s();
    const bool ok = read_back_data(device, PGM_OP_EXAMINE);
    debug("Complete QPFL exam in %d seconds at device %d", int(now_s() - start), device + 1);
    return give_up_on_lost_access(ok) ? 1 : 0;
}
