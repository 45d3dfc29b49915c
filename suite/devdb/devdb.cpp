// The device table. All numbers here were chosen for this project (see
// devdb.h for units). IDCODEs carry the manufacturer field 0x06E (low twelve
// bits 0x0DD), the part number in bits 27..12 and the version in bits 31..28,
// which FPGA masks ignore.
#include "devdb.h"

#include <strings.h>

namespace {

// Instruction sets, shared by the parts of a class. IR-10 parts keep the
// boundary-scan and debug-hub opcodes in the low range and put their ISP
// instructions at 0x200 + role and their key instructions at 0x100 + role;
// IR-8 parts put their ISP instructions at 0x80 + role.
constexpr unsigned isp10(unsigned role) { return 0x200 + role; }
constexpr unsigned key10(unsigned role) { return 0x100 + role; }
constexpr unsigned isp8(unsigned role) { return 0x80 + role; }

#define N_OF(table) (unsigned(sizeof(table) / sizeof((table)[0])))

const DEVDB_INSTR k_fpga_instrs[] = {
    {DEVDB_INSTR_BYPASS, 0x3FF},
    {DEVDB_INSTR_SAMPLE, 0x005},
    {DEVDB_INSTR_EXTEST, 0x00F},
    {DEVDB_INSTR_IDCODE, 0x006},
    {DEVDB_INSTR_USERCODE, 0x007},
    {DEVDB_INSTR_PROGRAM, 0x002},
    {DEVDB_INSTR_STATUS, 0x004},
    {DEVDB_INSTR_STARTUP, 0x003},
    {DEVDB_INSTR_HALT, 0x00B},
    {DEVDB_INSTR_USER0, 0x00C},
    {DEVDB_INSTR_USER1, 0x00E},
    {DEVDB_INSTR_KEY_ENABLE, key10(DEVDB_INSTR_KEY_ENABLE)},
    {DEVDB_INSTR_FUSE_PROGRAM, key10(DEVDB_INSTR_FUSE_PROGRAM)},
    {DEVDB_INSTR_KEY_NV_SETUP, key10(DEVDB_INSTR_KEY_NV_SETUP)},
    {DEVDB_INSTR_KEY_NV_PROGRAM, key10(DEVDB_INSTR_KEY_NV_PROGRAM)},
    {DEVDB_INSTR_KEY_V_PROGRAM, key10(DEVDB_INSTR_KEY_V_PROGRAM)},
    {DEVDB_INSTR_KEY_STATE, key10(DEVDB_INSTR_KEY_STATE)},
    {DEVDB_INSTR_KEY_SECURE_NV, key10(DEVDB_INSTR_KEY_SECURE_NV)},
    {DEVDB_INSTR_KEY_SECURE_V, key10(DEVDB_INSTR_KEY_SECURE_V)},
    {DEVDB_INSTR_KEY_SECURE_CONFIRM, key10(DEVDB_INSTR_KEY_SECURE_CONFIRM)},
    {DEVDB_INSTR_KEY_PREPARE, key10(DEVDB_INSTR_KEY_PREPARE)},
    {DEVDB_INSTR_CONFIG_ABORT, key10(DEVDB_INSTR_CONFIG_ABORT)},
    {DEVDB_INSTR_PRE_CONFIG, key10(DEVDB_INSTR_PRE_CONFIG)},
    {DEVDB_INSTR_POWER_UP, key10(DEVDB_INSTR_POWER_UP)},
    {DEVDB_INSTR_KEY_NV_ENABLE, key10(DEVDB_INSTR_KEY_NV_ENABLE)},
    {DEVDB_INSTR_SECURE_OPTION, key10(DEVDB_INSTR_SECURE_OPTION)},
    {DEVDB_INSTR_SECURE_OPTION_CONFIRM, key10(DEVDB_INSTR_SECURE_OPTION_CONFIRM)},
};

const DEVDB_INSTR k_sdm_instrs[] = {
    {DEVDB_INSTR_BYPASS, 0x3FF},
    {DEVDB_INSTR_SAMPLE, 0x005},
    {DEVDB_INSTR_EXTEST, 0x00F},
    {DEVDB_INSTR_IDCODE, 0x006},
    {DEVDB_INSTR_USERCODE, 0x007},
    {DEVDB_INSTR_PROGRAM, 0x002},
    {DEVDB_INSTR_STATUS, 0x004},
    {DEVDB_INSTR_STARTUP, 0x003},
    {DEVDB_INSTR_USER0, 0x00C},
    {DEVDB_INSTR_USER1, 0x00E},
    {DEVDB_INSTR_SDM_COMMAND, 0x010},
    {DEVDB_INSTR_SDM_RESPONSE, 0x011},
};

// Flash FPGA: SRAM configuration (CONFIG, STATUS, STARTUP, HALT) beside the
// flash ISP instructions; PROGRAM is the SRAM CONFIG, flash words go through
// ISC_PROGRAM.
const DEVDB_INSTR k_talvi_instrs[] = {
    {DEVDB_INSTR_BYPASS, 0x3FF},
    {DEVDB_INSTR_SAMPLE, 0x005},
    {DEVDB_INSTR_EXTEST, 0x00F},
    {DEVDB_INSTR_IDCODE, 0x006},
    {DEVDB_INSTR_USERCODE, 0x007},
    {DEVDB_INSTR_ISP_ENABLE, isp10(DEVDB_INSTR_ISP_ENABLE)},
    {DEVDB_INSTR_ISP_ENABLE_CLAMP, isp10(DEVDB_INSTR_ISP_ENABLE_CLAMP)},
    {DEVDB_INSTR_ISP_DISABLE, isp10(DEVDB_INSTR_ISP_DISABLE)},
    {DEVDB_INSTR_ADDRESS, isp10(DEVDB_INSTR_ADDRESS)},
    {DEVDB_INSTR_ERASE, isp10(DEVDB_INSTR_ERASE)},
    {DEVDB_INSTR_PROGRAM, 0x002},
    {DEVDB_INSTR_READ_LOW_MARGIN, isp10(DEVDB_INSTR_READ_LOW_MARGIN)},
    {DEVDB_INSTR_READ_HIGH_MARGIN, isp10(DEVDB_INSTR_READ_HIGH_MARGIN)},
    {DEVDB_INSTR_READ, isp10(DEVDB_INSTR_READ)},
    {DEVDB_INSTR_STATUS, 0x004},
    {DEVDB_INSTR_STARTUP, 0x003},
    {DEVDB_INSTR_HALT, 0x00B},
    {DEVDB_INSTR_USER0, 0x00C},
    {DEVDB_INSTR_USER1, 0x00E},
    {DEVDB_INSTR_BGP_ENABLE, isp10(DEVDB_INSTR_BGP_ENABLE)},
    {DEVDB_INSTR_BGP_DISABLE, isp10(DEVDB_INSTR_BGP_DISABLE)},
    {DEVDB_INSTR_ISC_PROGRAM, isp10(DEVDB_INSTR_ISC_PROGRAM)},
    {DEVDB_INSTR_DONE_PROGRAM, isp10(DEVDB_INSTR_DONE_PROGRAM)},
    {DEVDB_INSTR_DONE_ERASE, isp10(DEVDB_INSTR_DONE_ERASE)},
    {DEVDB_INSTR_FLASH_STATUS, isp10(DEVDB_INSTR_FLASH_STATUS)},
    {DEVDB_INSTR_ISP_STATUS, isp10(DEVDB_INSTR_ISP_STATUS)},
};

// Flash CPLDs; the BRELL controller is one of them, and its IDCODE (6) and
// user instructions (USER1 14, USER0 12) are what the KEDRA algorithm loads
// by number.
const DEVDB_INSTR k_torvil_instrs[] = {
    {DEVDB_INSTR_BYPASS, 0x3FF},
    {DEVDB_INSTR_SAMPLE, 0x005},
    {DEVDB_INSTR_EXTEST, 0x00F},
    {DEVDB_INSTR_IDCODE, 0x006},
    {DEVDB_INSTR_USERCODE, 0x007},
    {DEVDB_INSTR_ISP_ENABLE, isp10(DEVDB_INSTR_ISP_ENABLE)},
    {DEVDB_INSTR_ISP_ENABLE_CLAMP, isp10(DEVDB_INSTR_ISP_ENABLE_CLAMP)},
    {DEVDB_INSTR_ISP_DISABLE, isp10(DEVDB_INSTR_ISP_DISABLE)},
    {DEVDB_INSTR_ADDRESS, isp10(DEVDB_INSTR_ADDRESS)},
    {DEVDB_INSTR_ERASE, isp10(DEVDB_INSTR_ERASE)},
    {DEVDB_INSTR_PROGRAM, isp10(DEVDB_INSTR_PROGRAM)},
    {DEVDB_INSTR_READ_LOW_MARGIN, isp10(DEVDB_INSTR_READ_LOW_MARGIN)},
    {DEVDB_INSTR_READ_HIGH_MARGIN, isp10(DEVDB_INSTR_READ_HIGH_MARGIN)},
    {DEVDB_INSTR_READ, isp10(DEVDB_INSTR_READ)},
    {DEVDB_INSTR_SILICON_ID, isp10(DEVDB_INSTR_SILICON_ID)},
    {DEVDB_INSTR_USER0, 0x00C},
    {DEVDB_INSTR_USER1, 0x00E},
    {DEVDB_INSTR_BGP_ENABLE, isp10(DEVDB_INSTR_BGP_ENABLE)},
    {DEVDB_INSTR_BGP_DISABLE, isp10(DEVDB_INSTR_BGP_DISABLE)},
    {DEVDB_INSTR_ISP_OVERRIDE, isp10(DEVDB_INSTR_ISP_OVERRIDE)},
};

// KEDRA flash configuration devices: the IDCODE opcode 0x059 is fixed, the
// algorithm loads it by number.
const DEVDB_INSTR k_kedra_instrs[] = {
    {DEVDB_INSTR_BYPASS, 0x3FF},
    {DEVDB_INSTR_SAMPLE, 0x005},
    {DEVDB_INSTR_EXTEST, 0x00F},
    {DEVDB_INSTR_IDCODE, 0x059},
    {DEVDB_INSTR_USERCODE, 0x079},
    {DEVDB_INSTR_ISP_ENABLE, isp10(DEVDB_INSTR_ISP_ENABLE)},
    {DEVDB_INSTR_ISP_DISABLE, isp10(DEVDB_INSTR_ISP_DISABLE)},
    {DEVDB_INSTR_ADDRESS, isp10(DEVDB_INSTR_ADDRESS)},
    {DEVDB_INSTR_ERASE, isp10(DEVDB_INSTR_ERASE)},
    {DEVDB_INSTR_PROGRAM, isp10(DEVDB_INSTR_PROGRAM)},
    {DEVDB_INSTR_READ, isp10(DEVDB_INSTR_READ)},
    {DEVDB_INSTR_START_CONFIG, isp10(DEVDB_INSTR_START_CONFIG)},
    {DEVDB_INSTR_SILICON_ID_READ, isp10(DEVDB_INSTR_SILICON_ID_READ)},
    {DEVDB_INSTR_ERASE_SETUP, isp10(DEVDB_INSTR_ERASE_SETUP)},
};

// LORIX configuration devices, IR 8.
const DEVDB_INSTR k_lorix_instrs[] = {
    {DEVDB_INSTR_BYPASS, 0xFF},
    {DEVDB_INSTR_SAMPLE, 0x05},
    {DEVDB_INSTR_EXTEST, 0x0F},
    {DEVDB_INSTR_IDCODE, 0x06},
    {DEVDB_INSTR_USERCODE, 0x07},
    {DEVDB_INSTR_ISP_ENABLE, isp8(DEVDB_INSTR_ISP_ENABLE)},
    {DEVDB_INSTR_ISP_DISABLE, isp8(DEVDB_INSTR_ISP_DISABLE)},
    {DEVDB_INSTR_DATA_LOAD, isp8(DEVDB_INSTR_DATA_LOAD)},
    {DEVDB_INSTR_PROGRAM_MODE, isp8(DEVDB_INSTR_PROGRAM_MODE)},
    {DEVDB_INSTR_ADDRESS, isp8(DEVDB_INSTR_ADDRESS)},
    {DEVDB_INSTR_ERASE, isp8(DEVDB_INSTR_ERASE)},
    {DEVDB_INSTR_PROGRAM, isp8(DEVDB_INSTR_PROGRAM)},
    {DEVDB_INSTR_READ, isp8(DEVDB_INSTR_READ)},
    {DEVDB_INSTR_STATUS, isp8(DEVDB_INSTR_STATUS)},
    {DEVDB_INSTR_SILICON_ID, isp8(DEVDB_INSTR_SILICON_ID)},
    {DEVDB_INSTR_START_CONFIG, isp8(DEVDB_INSTR_START_CONFIG)},
};

// EEPROM CPLDs (ZENTI, DRAVO, SEVRIN).
const DEVDB_INSTR k_eeprom_instrs[] = {
    {DEVDB_INSTR_BYPASS, 0x3FF},
    {DEVDB_INSTR_SAMPLE, 0x005},
    {DEVDB_INSTR_EXTEST, 0x00F},
    {DEVDB_INSTR_IDCODE, 0x006},
    {DEVDB_INSTR_USERCODE, 0x007},
    {DEVDB_INSTR_ISP_ENABLE, isp10(DEVDB_INSTR_ISP_ENABLE)},
    {DEVDB_INSTR_ISP_DISABLE, isp10(DEVDB_INSTR_ISP_DISABLE)},
    {DEVDB_INSTR_ADDRESS, isp10(DEVDB_INSTR_ADDRESS)},
    {DEVDB_INSTR_ERASE, isp10(DEVDB_INSTR_ERASE)},
    {DEVDB_INSTR_PROGRAM, isp10(DEVDB_INSTR_PROGRAM)},
    {DEVDB_INSTR_READ, isp10(DEVDB_INSTR_READ)},
    {DEVDB_INSTR_SILICON_ID, isp10(DEVDB_INSTR_SILICON_ID)},
};

// The same without IDCODE and USERCODE registers.
const DEVDB_INSTR k_eeprom_no_id_instrs[] = {
    {DEVDB_INSTR_BYPASS, 0x3FF},
    {DEVDB_INSTR_SAMPLE, 0x005},
    {DEVDB_INSTR_EXTEST, 0x00F},
    {DEVDB_INSTR_ISP_ENABLE, isp10(DEVDB_INSTR_ISP_ENABLE)},
    {DEVDB_INSTR_ISP_DISABLE, isp10(DEVDB_INSTR_ISP_DISABLE)},
    {DEVDB_INSTR_ADDRESS, isp10(DEVDB_INSTR_ADDRESS)},
    {DEVDB_INSTR_ERASE, isp10(DEVDB_INSTR_ERASE)},
    {DEVDB_INSTR_PROGRAM, isp10(DEVDB_INSTR_PROGRAM)},
    {DEVDB_INSTR_READ, isp10(DEVDB_INSTR_READ)},
    {DEVDB_INSTR_SILICON_ID, isp10(DEVDB_INSTR_SILICON_ID)},
};

// A dummy JTAG bit is a one-bit instruction register that only bypasses.
const DEVDB_INSTR k_dummy_instrs[] = {
    {DEVDB_INSTR_BYPASS, 0x1},
};

#define INSTRS(table) table, N_OF(table)
#define NO_INSTRS nullptr, 0
#define VARIANTS(table) table, N_OF(table)
#define NO_VARIANTS nullptr, 0
#define NO_ALT nullptr, 0

constexpr unsigned FPGA_MASK = 0x0FFFFFFF;  // version bits ignored
constexpr unsigned EXACT = 0xFFFFFFFF;

// Capability records. SRAM FPGAs: CONFIG delay, start-up clocks, status
// register (10 bits, CONF_DONE at bit 3 unless a family says otherwise).
struct FPGA_OPTS {
    bool status_capable = false;
    bool power_up = false;
    bool pre_config = false;
    bool idle_clocks = true;
    unsigned extra_passes = 0;
    unsigned status_bits = 10;
    unsigned conf_done_bit = 3;
};

constexpr DEVDB_CAPS fpga_caps(unsigned delay_us, unsigned startup_clocks, unsigned option,
                               FPGA_OPTS o)
{
    return DEVDB_CAPS{delay_us, o.status_capable, true, o.power_up, o.pre_config,
                      o.idle_clocks, option, startup_clocks, o.extra_passes, o.status_bits,
                      o.conf_done_bit, false, false, 0};
}

constexpr FPGA_OPTS plain() { return FPGA_OPTS{}; }
constexpr FPGA_OPTS with_status()
{
    FPGA_OPTS o;
    o.status_capable = true;
    return o;
}
constexpr FPGA_OPTS with_power_up()
{
    FPGA_OPTS o;
    o.power_up = true;
    o.status_capable = true;
    o.status_bits = 32;
    o.conf_done_bit = 9;
    return o;
}
constexpr FPGA_OPTS with_pre_config()
{
    FPGA_OPTS o;
    o.pre_config = true;
    o.status_bits = 32;
    o.conf_done_bit = 11;
    return o;
}
constexpr FPGA_OPTS no_idle_clocks()
{
    FPGA_OPTS o;
    o.idle_clocks = false;
    o.status_bits = 8;
    o.conf_done_bit = 1;
    return o;
}
constexpr FPGA_OPTS two_pass()
{
    FPGA_OPTS o;
    o.extra_passes = 1;
    return o;
}

// An SRAM FPGA of a special-treatment group.
constexpr DEVDB_CAPS special(DEVDB_CAPS caps, unsigned groups, unsigned iocsr_bits)
{
    caps.special_treat = groups;
    caps.iocsr_bits = iocsr_bits;
    return caps;
}

// Secure-device-manager FPGAs: configured through the device manager, so no
// CONFIG delay; status, mailbox and flash access through it.
constexpr DEVDB_CAPS sdm_caps(unsigned zky_files, bool extended_commands = false)
{
    return DEVDB_CAPS{0, true, true, false, false, true, 0, 0, 0, 32, 0, true, true, zky_files, extended_commands};
}

// A device-manager FPGA without flash behind its manager.
constexpr DEVDB_CAPS sdm_loader_flash_caps(unsigned zky_files)
{
    return DEVDB_CAPS{0, true, true, false, false, true, 0, 0, 0, 32, 0, true, false, zky_files, false};
}

// Flash FPGA: SRAM configuration besides the flash.
constexpr DEVDB_CAPS k_talvi_caps{2000, true, true, false, false, true, 0x77, 256, 0, 32, 7,
                                  false, false, 0};
// Every part that is not configured as SRAM and needs none of the above.
constexpr DEVDB_CAPS k_no_caps{0, false, false, false, false, false, 0, 0, 0, 0, 0,
                               false, false, 0};

// Variants. Flash CPLDs carry the user-flash memory record in variant 0; the
// user flash starts right after the CFM words.
#define TORVIL_VARIANT(idcode, cfm_bits, ufm_bits) \
    {"3.3V", idcode, FPGA_MASK, 3300, 3300, 0, (cfm_bits) / 16, ufm_bits, 23}

const DEVDB_VARIANT k_torvil240_variants[] = {TORVIL_VARIANT(0x050110DD, 49152, 8192)};
const DEVDB_VARIANT k_torvil570_variants[] = {TORVIL_VARIANT(0x050120DD, 98304, 8192)};
const DEVDB_VARIANT k_torvil1270_variants[] = {TORVIL_VARIANT(0x050130DD, 196608, 8192)};
const DEVDB_VARIANT k_brell4410_variants[] = {TORVIL_VARIANT(0x020A40DD, 393216, 8192)};
const DEVDB_VARIANT k_torvin2_variants[] = {TORVIL_VARIANT(0x050210DD, 131072, 16384)};

const DEVDB_VARIANT k_kedra1_variants[] = {
    {"3.3V", 0x0100A0DD, EXACT, 3300, 3300, 0, 0, 0, 0},
};
// Variant 1 is a second revision with its own IDCODE; an in-socket adapter
// also sets it up for the configuration-device socket.
const DEVDB_VARIANT k_lorix2_variants[] = {
    {"3.3V", 0x060110DD, FPGA_MASK, 3300, 3300, 0, 0, 0, 0},
    {"3.3V rev B", 0x060120DD, FPGA_MASK, 3300, 3300, 0, 0, 0, 0},
};
const DEVDB_IDCODE k_lorix2_alt[] = {{0x060120DD, FPGA_MASK}};
const DEVDB_VARIANT k_lorix1_variants[] = {
    {"5V", 0x060210DD, FPGA_MASK, 5000, 5000, 0, 0, 0, 0},
};
const DEVDB_VARIANT k_zenti64_variants[] = {{"5V", 0x070110DD, FPGA_MASK, 5000, 5000, 12000, 0, 0, 0}};
const DEVDB_VARIANT k_zenti128_variants[] = {{"5V", 0x070120DD, FPGA_MASK, 5000, 5000, 12000, 0, 0, 0}};
const DEVDB_VARIANT k_zenti32_variants[] = {{"5V", 0, 0, 5000, 5000, 12000, 0, 0, 0}};
const DEVDB_VARIANT k_dravo22_variants[] = {{"5V", 0x080110DD, FPGA_MASK, 5000, 5000, 12000, 0, 0, 0}};
// The adapter always takes variant 1 of SEVRIN parts.
const DEVDB_VARIANT k_sevrin20_variants[] = {
    {"5V", 0x080210DD, FPGA_MASK, 5000, 5000, 12000, 0, 0, 0},
    {"5V socket", 0x080210DD, FPGA_MASK, 5000, 5000, 12500, 0, 0, 0},
};
const DEVDB_VARIANT k_dravo64_variants[] = {{"5V", 0x080310DD, FPGA_MASK, 5000, 5000, 12000, 0, 0, 0}};
const DEVDB_VARIANT k_sevrin64_variants[] = {
    {"5V", 0x080410DD, FPGA_MASK, 5000, 5000, 12000, 0, 0, 0},
    {"5V socket", 0x080410DD, FPGA_MASK, 5000, 5000, 12000, 0, 0, 0},
};
const DEVDB_VARIANT k_asc_variants[] = {{"3.3V", 0, 0, 3300, 3300, 0, 0, 0, 0}};

#define MBIT(n) (unsigned(n) * 1048576u)

// The parts, grouped by family. Columns: name, family, user family, device
// code, IR length, has IDCODE, IDCODE, mask, flags, alternative IDCODEs,
// instructions, configuration bits, user bits, capabilities, variants.
const DEVDB_PART k_parts[] = {
    // JTAG SRAM FPGAs.
    {"vr1k05", 6, 6, 1101, 10, true, 0x020110DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     983040, 0, fpga_caps(1000, 200, 0x06, plain()), NO_VARIANTS},
    {"vr1k10", 7, 7, 1102, 10, true, 0x020120DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     1966080, 0, fpga_caps(1000, 200, 0x07, plain()), NO_VARIANTS},
    {"vr2k15", 8, 8, 1103, 10, true, 0x020210DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     2949128, 0, fpga_caps(1500, 300, 0x08, with_status()), NO_VARIANTS},
    {"vr2k25", 9, 9, 1104, 10, true, 0x020220DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     3932160, 0, fpga_caps(1500, 300, 0x09, with_status()), NO_VARIANTS},
    {"vr4k40", 15, 15, 1105, 10, true, 0x020410DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     4915200, 0, fpga_caps(2000, 400, 0x0F, plain()), NO_VARIANTS},
    {"vr2k50", 19, 19, 1106, 10, true, 0x020230DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     5898240, 0, fpga_caps(2000, 400, 0x13, with_status()), NO_VARIANTS},
    {"vr4k60", 54, 54, 1107, 10, true, 0x020420DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     2621448, 0, fpga_caps(2000, 400, 0x36, plain()), NO_VARIANTS},
    {"vr2k70", 58, 58, 1108, 10, true, 0x020240DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     1310720, 0, fpga_caps(1000, 300, 0x3A, two_pass()), NO_VARIANTS},
    {"vr0k02", 64, 64, 1109, 10, true, 0x020010DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     368648, 0, fpga_caps(500, 128, 0x40, no_idle_clocks()), NO_VARIANTS},
    {"vr0k04", 65, 65, 1110, 10, true, 0x020020DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     737280, 0, fpga_caps(500, 128, 0x41, no_idle_clocks()), NO_VARIANTS},
    {"vr5k80", 66, 66, 1111, 10, true, 0x020510DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     3276800, 0, fpga_caps(3000, 512, 0x42, with_power_up()), NO_VARIANTS},
    {"vr1k12", 69, 69, 1112, 10, true, 0x020130DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     1474560, 0, fpga_caps(1000, 200, 0x45, plain()), NO_VARIANTS},
    {"vr3k20p", 70, 70, DEV_DEVICE_QUILL, 10, true, 0x020310DD, FPGA_MASK, 0, NO_ALT,
     INSTRS(k_fpga_instrs), 2457600, 0, fpga_caps(1500, 300, 0x46, with_status()), NO_VARIANTS},
    // The engineering sample of vr3k20p: same IDCODE, told apart by the
    // length of its boundary-scan register.
    {"vr3k20", 70, 70, DEV_DEVICE_QUILL_ES, 10, true, 0x020310DD, FPGA_MASK,
     DEVDB_PART_SHARED_IDCODE, NO_ALT, INSTRS(k_fpga_instrs), 2457600, 0,
     fpga_caps(1500, 300, 0x46, with_status()), NO_VARIANTS},
    {"vr3k40", 70, 70, 1113, 10, true, 0x020320DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     3932168, 0, fpga_caps(1500, 300, 0x46, with_status()), NO_VARIANTS},
    {"vr6k90", 71, 71, 1114, 10, true, 0x020610DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     4194304, 0, fpga_caps(3000, 512, 0x47, with_pre_config()), NO_VARIANTS},
    // An FPGA that reloads its I/O configuration after start-up, and one whose
    // internal oscillator is bypassed while it is configured.
    {"vr4k45", 15, 15, 1115, 10, true, 0x020430DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     4915200, 0, special(fpga_caps(2000, 400, 0x0F, plain()), DEVDB_SPECIAL_TREAT_IOCSR, 4096), NO_VARIANTS},
    {"vr1k16", 69, 69, 1116, 10, true, 0x020140DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_fpga_instrs),
     1474560, 0, special(fpga_caps(1000, 200, 0x45, plain()), DEVDB_SPECIAL_TREAT_INTOSC, 0), NO_VARIANTS},

    // Secure-device-manager FPGAs: the family code names the generation.
    {"sx10a", 44, 44, 1201, 10, true, 0x030110DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_sdm_instrs),
     4194304, 0, sdm_caps(1), NO_VARIANTS},
    {"sx20a", 52, 44, 1202, 10, true, 0x030210DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_sdm_instrs),
     8388608, 0, sdm_caps(1), NO_VARIANTS},
    {"sx30a", 29, 44, 1203, 10, true, 0x030310DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_sdm_instrs),
     8388608, 0, sdm_caps(2), NO_VARIANTS},
    {"sx40a", 23, 44, 1204, 10, true, 0x030410DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_sdm_instrs),
     16777216, 0, sdm_caps(2), NO_VARIANTS},
    {"sx50a", 67, 44, 1205, 10, true, 0x030510DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_sdm_instrs),
     16777216, 0, sdm_caps(4, true), NO_VARIANTS},
    // A generation whose configuration data the engine takes in memory, and
    // whose flash is reached through a serial-flash loader, not through its
    // device manager.
    {"sx60a", 31, 44, 1206, 10, true, 0x030610DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_sdm_instrs),
     8388608, 0, sdm_loader_flash_caps(1), NO_VARIANTS},

    // Flash FPGA: SRAM bitstream bits, then the flash (five blocks) bits.
    {"TALVI10", 77, 77, 1301, 10, true, 0x040110DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_talvi_instrs),
     1638400, 3276800, k_talvi_caps, NO_VARIANTS},
    // A four times larger flash FPGA whose flash holds its configuration
    // images: 6,553,600 bits (800 KiB) of SRAM bitstream, four times the
    // TALVI10's for four times its logic, and 13,631,488 bits of flash blocks
    // (two 32-KiB UFM blocks, CFM2 + CFM1 for one image, CFM0 for another).
    {"TALVI40", 77, 77, 1302, 10, true, 0x040140DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_talvi_instrs),
     6553600, 13631488, k_talvi_caps, NO_VARIANTS},

    // Flash CPLDs: CFM bits, UFM bits.
    {"TORVIL240", 73, 73, DEV_DEVICE_TORVIL240, 10, true, 0x050110DD, FPGA_MASK, 0, NO_ALT,
     INSTRS(k_torvil_instrs), 49152, 8192, k_no_caps, VARIANTS(k_torvil240_variants)},
    {"TORVIL570", 73, 73, DEV_DEVICE_TORVIL570, 10, true, 0x050120DD, FPGA_MASK, 0, NO_ALT,
     INSTRS(k_torvil_instrs), 98304, 8192, k_no_caps, VARIANTS(k_torvil570_variants)},
    {"TORVIL1270", 73, 73, DEV_DEVICE_TORVIL1270, 10, true, 0x050130DD, FPGA_MASK, 0, NO_ALT,
     INSTRS(k_torvil_instrs), 196608, 8192, k_no_caps, VARIANTS(k_torvil1270_variants)},
    {"brell4410", 73, 73, DEV_DEVICE_BRELL4410, 10, true, 0x020A40DD, EXACT, 0, NO_ALT,
     INSTRS(k_torvil_instrs), 393216, 8192, k_no_caps, VARIANTS(k_brell4410_variants)},
    {"TORVIN2", 51, 51, 1401, 10, true, 0x050210DD, FPGA_MASK, 0, NO_ALT,
     INSTRS(k_torvil_instrs), 131072, 16384, k_no_caps, VARIANTS(k_torvin2_variants)},

    // KEDRA flash configuration devices: every plain KEDRA answers 0x0100A0DD;
    // the one behind the BRELL controller answers it only through the
    // controller's virtual register.
    {"KEDRA1", 74, 74, 1420, 10, true, 0x0100A0DD, EXACT, 0, NO_ALT, INSTRS(k_kedra_instrs),
     MBIT(1), 0, k_no_caps, VARIANTS(k_kedra1_variants)},
    {"LORIXE1", 74, 74, 1421, 10, true, 0x0100A0DD, EXACT,
     DEVDB_PART_SHARED_IDCODE | DEVDB_PART_BEHIND_CONTROLLER, NO_ALT, INSTRS(k_kedra_instrs),
     MBIT(1), 0, k_no_caps, VARIANTS(k_kedra1_variants)},
    // Larger plain KEDRA parts; they share the IDCODE and differ by silicon id.
    {"KEDRA4", 74, 74, 1422, 10, true, 0x0100A0DD, EXACT, DEVDB_PART_SHARED_IDCODE, NO_ALT,
     INSTRS(k_kedra_instrs), MBIT(4), 0, k_no_caps, VARIANTS(k_kedra1_variants)},
    {"KEDRA16", 74, 74, 1423, 10, true, 0x0100A0DD, EXACT, DEVDB_PART_SHARED_IDCODE, NO_ALT,
     INSTRS(k_kedra_instrs), MBIT(16), 0, k_no_caps, VARIANTS(k_kedra1_variants)},
    // A 4-Mbit KEDRA behind the BRELL controller.
    {"LORIXE4", 74, 74, 1424, 10, true, 0x0100A0DD, EXACT,
     DEVDB_PART_SHARED_IDCODE | DEVDB_PART_BEHIND_CONTROLLER, NO_ALT, INSTRS(k_kedra_instrs),
     MBIT(4), 0, k_no_caps, VARIANTS(k_kedra1_variants)},

    // Configuration devices.
    {"LORIX2", 26, 26, 1430, 8, true, 0x060110DD, FPGA_MASK, 0, k_lorix2_alt, N_OF(k_lorix2_alt),
     INSTRS(k_lorix_instrs), MBIT(1), 0, k_no_caps, VARIANTS(k_lorix2_variants)},
    {"LORIX1", 25, 25, 1431, 8, true, 0x060210DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_lorix_instrs),
     262144, 0, k_no_caps, VARIANTS(k_lorix1_variants)},

    // EEPROM CPLDs; ZENTI32 has no IDCODE register.
    {"ZENTI64", 47, 47, 755, 10, true, 0x070110DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_eeprom_instrs),
     40960, 0, k_no_caps, VARIANTS(k_zenti64_variants)},
    {"ZENTI128", 48, 48, 756, 10, true, 0x070120DD, FPGA_MASK, 0, NO_ALT,
     INSTRS(k_eeprom_instrs), 46080, 0, k_no_caps, VARIANTS(k_zenti128_variants)},
    {"ZENTI32", 45, 45, 1442, 10, false, 0, 0, 0, NO_ALT, INSTRS(k_eeprom_no_id_instrs), 10240, 0,
     k_no_caps, VARIANTS(k_zenti32_variants)},
    {"DRAVO22", 49, 49, 1450, 10, true, 0x080110DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_eeprom_instrs),
     5808, 0, k_no_caps, VARIANTS(k_dravo22_variants)},
    {"SEVRIN20", 46, 46, 1451, 10, true, 0x080210DD, FPGA_MASK, 0, NO_ALT,
     INSTRS(k_eeprom_instrs), 5280, 0, k_no_caps, VARIANTS(k_sevrin20_variants)},
    // DRAVO and SEVRIN parts with their own CSU bit layouts (devdb_find_dravo).
    {"DRAVO64", 49, 49, 769, 10, true, 0x080310DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_eeprom_instrs),
     25600, 0, k_no_caps, VARIANTS(k_dravo64_variants)},
    {"SEVRIN64", 46, 46, 758, 10, true, 0x080410DD, FPGA_MASK, 0, NO_ALT, INSTRS(k_eeprom_instrs),
     25600, 0, k_no_caps, VARIANTS(k_sevrin64_variants)},

    // Serial configuration devices (no TAP); sizes are the flash density.
    {"LORIXS1", 10, 10, 1460, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(1), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS4", 10, 10, 1461, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(4), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS16", 10, 10, 1462, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(16), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS32", 10, 10, 1463, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(32), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS64", 10, 10, 1464, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(64), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS128", 10, 10, 1465, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(128), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXQ128", 10, 10, 1466, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(128), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXQ256", 10, 10, 1467, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(256), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXQ512", 10, 10, 1468, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(512), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXQ1024", 10, 10, 1469, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(1024), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    // --- Serial-flash loader: the further serial flash parts of the flash
    // table (suite/prg_flashdb), and a 16-Mbit part whose 8-bit id must be
    // confirmed by its JEDEC id (device code 0x61).
    {"KESTREL128Q", 10, 10, 1470, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(128), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"KESTREL512Q", 10, 10, 1471, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(512), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"SPANDRA256", 10, 10, 1472, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(256), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"MARONA256", 10, 10, 1473, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(256), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"ATRAL4", 10, 10, 1474, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(4), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"SESTRA4", 10, 10, 1475, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(4), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS8H", 10, 10, 1476, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(8), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS16J", 10, 10, 0x61, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(16), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS32B", 10, 10, 1477, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(32), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS512K", 10, 10, 1478, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, 524288, 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    // --- End of serial-flash loader
    // --- Programming adapter: serial configuration devices of two socket
    // kinds with their own continuity rules: the two-position socket
    // (device codes 322 to 324; a device shows on channel 16 in one
    // position, on 17 in the other) and the alternate-pin socket (1380 to
    // 1382; one pin on channel 24 or 25).
    {"LORIXS4D", 10, 10, 322, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(4), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    {"LORIXS4A", 10, 10, 1380, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(4), 0, k_no_caps,
     VARIANTS(k_asc_variants)},
    // --- End of programming adapter

    // Flash behind a flash-loader bridge (no TAP). Generic CFI records are
    // numbered 727 + log2(Mbit).
    {"CFI_1Mb", 41, 41, 727, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(1), 0, k_no_caps, NO_VARIANTS},
    {"CFI_2Mb", 41, 41, 728, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(2), 0, k_no_caps, NO_VARIANTS},
    {"CFI_4Mb", 41, 41, 729, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(4), 0, k_no_caps, NO_VARIANTS},
    {"CFI_8Mb", 41, 41, 730, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(8), 0, k_no_caps, NO_VARIANTS},
    {"CFI_16Mb", 41, 41, 731, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(16), 0, k_no_caps, NO_VARIANTS},
    {"CFI_32Mb", 41, 41, 732, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(32), 0, k_no_caps, NO_VARIANTS},
    {"CFI_64Mb", 41, 41, 733, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(64), 0, k_no_caps, NO_VARIANTS},
    {"CFI_128Mb", 41, 41, 734, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(128), 0, k_no_caps, NO_VARIANTS},
    {"CFI_256Mb", 41, 41, 735, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(256), 0, k_no_caps, NO_VARIANTS},
    {"CFI_512Mb", 41, 41, 736, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(512), 0, k_no_caps, NO_VARIANTS},
    {"CFI_1Gb", 41, 41, 737, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(1024), 0, k_no_caps, NO_VARIANTS},
    // Larger flashes named by the parallel loader; 4 Gbit does not fit the
    // 32-bit size column, which then holds 0.
    {"CFI_2Gb", 41, 41, 738, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(2048), 0, k_no_caps, NO_VARIANTS},
    {"CFI_4Gb", 41, 41, 739, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, 0, 0, k_no_caps, NO_VARIANTS},
    {"NAND_512Mb", 41, 41, 1480, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(512), 0, k_no_caps, NO_VARIANTS},
    {"NAND_1Gb", 41, 41, 1481, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(1024), 0, k_no_caps, NO_VARIANTS},
    {"NAND_2Gb", 41, 41, 1482, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(2048), 0, k_no_caps, NO_VARIANTS},
    {"QSPI_256Mb", 41, 41, 1490, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(256), 0, k_no_caps, NO_VARIANTS},
    {"QSPI_512Mb", 41, 41, 1491, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(512), 0, k_no_caps, NO_VARIANTS},
    {"QSPI_1Gb", 41, 41, 1492, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(1024), 0, k_no_caps, NO_VARIANTS},
    {"QSPI_2Gb", 41, 41, 1493, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(2048), 0, k_no_caps, NO_VARIANTS},
    {"SDMMC_2Gb", 60, 60, 1499, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, MBIT(2048), 0, k_no_caps, NO_VARIANTS},

    // Chain-description stand-ins: a dummy JTAG bit, and the placeholder for
    // a position that holds several devices.
    {"PGM_DUMMY_PART", 56, 56, 1500, 1, false, 0, 0, 0, NO_ALT, INSTRS(k_dummy_instrs), 0, 0,
     k_no_caps, NO_VARIANTS},
    {"MULTIPLE", 0, 0, 1501, 0, false, 0, 0, 0, NO_ALT, NO_INSTRS, 0, 0, k_no_caps, NO_VARIANTS},
};

// Family records, in code order.
const DEVDB_FAMILY k_families[] = {
    {DEV_FAMILY_FPGA_6, "VR1A", true},
    {DEV_FAMILY_FPGA_7, "VR1B", true},
    {DEV_FAMILY_FPGA_8, "VR2A", true},
    {DEV_FAMILY_FPGA_9, "VR2B", true},
    {DEV_FAMILY_ASC, "LORIXS", false},
    {DEV_FAMILY_FPGA_15, "VR4A", true},
    {DEV_FAMILY_FPGA_19, "VR2C", true},
    {DEV_FAMILY_SDM_23, "SX4", false},
    {DEV_FAMILY_LORIX1, "LORIX1", false},
    {DEV_FAMILY_LORIX2, "LORIX2", false},
    {DEV_FAMILY_SDM_29, "SX3", false},
    {DEV_FAMILY_SDM_31, "SX6", false, true},
    {DEV_FAMILY_FLASH_LOADER, "FLASH", false},
    {DEV_FAMILY_SDM, "SX1", false},
    {DEV_FAMILY_ZENTI_45, "ZENTI45", false},
    {DEV_FAMILY_SEVRIN, "SEVRIN", false},
    {DEV_FAMILY_ZENTI, "ZENTI", false},
    {DEV_FAMILY_ZENTI_48, "ZENTI48", false},
    {DEV_FAMILY_DRAVO, "DRAVO", false},
    {DEV_FAMILY_TORVIN, "TORVIN", false},
    {DEV_FAMILY_SDM_52, "SX2", false},
    {DEV_FAMILY_FPGA_54, "VR4B", true},
    {DEV_FAMILY_DUMMY, "DUMMY", false},
    {DEV_FAMILY_FPGA_58, "VR2D", true},
    {DEV_FAMILY_SDMMC, "SDMMC", false},
    {DEV_FAMILY_FPGA_64, "VR0A", true},
    {DEV_FAMILY_FPGA_65, "VR0B", true},
    {DEV_FAMILY_FPGA_66, "VR5A", true},
    {DEV_FAMILY_SDM_67, "SX5", false},
    {DEV_FAMILY_FPGA_69, "VR1C", true},
    {DEV_FAMILY_FPGA_70, "VR3A", true},
    {DEV_FAMILY_FPGA_71, "VR6A", true},
    {DEV_FAMILY_TORVIL, "TORVIL", false},
    {DEV_FAMILY_KEDRA, "KEDRA", false},
    {DEV_FAMILY_TALVI, "TALVI", true},
    {DEV_FAMILY_UNKNOWN, "UNKNOWN", false},
};

bool matches(unsigned read, unsigned idcode, unsigned mask) { return ((read ^ idcode) & mask) == 0; }

}  // namespace

std::size_t devdb_part_count() { return N_OF(k_parts); }

const DEVDB_PART* devdb_part(std::size_t index)
{
    return index < devdb_part_count() ? &k_parts[index] : nullptr;
}

const DEVDB_PART* devdb_find_part(const char* name)
{
    if (!name)
        return nullptr;
    for (const DEVDB_PART& part : k_parts)
        if (strcasecmp(part.name, name) == 0)
            return &part;
    return nullptr;
}

bool devdb_part_matches_idcode(const DEVDB_PART* part, unsigned idcode)
{
    if (!part || !part->has_idcode)
        return false;
    if (matches(idcode, part->idcode, part->idcode_mask))
        return true;
    for (unsigned i = 0; i < part->n_alt_idcodes; ++i)
        if (matches(idcode, part->alt_idcodes[i].idcode, part->alt_idcodes[i].mask))
            return true;
    return false;
}

const DEVDB_PART* devdb_find_part_by_idcode(unsigned idcode)
{
    for (const DEVDB_PART& part : k_parts)
        if (!(part.flags & DEVDB_PART_SHARED_IDCODE) && devdb_part_matches_idcode(&part, idcode))
            return &part;
    return nullptr;
}

const DEVDB_PART* devdb_find_part_by_device(unsigned device)
{
    for (const DEVDB_PART& part : k_parts)
        if (part.device == device)
            return &part;
    return nullptr;
}

// Parts whose base family differs from their family: device code, base
// family code.
struct BASE_FAMILY_ROW {
    unsigned device;
    unsigned base_family;
};
const BASE_FAMILY_ROW k_base_families[] = {
    {1103, 16}, // vr2k15
};

unsigned devdb_part_base_family(const DEVDB_PART* part)
{
    if (!part)
        return DEV_FAMILY_NONE;
    for (const BASE_FAMILY_ROW& row : k_base_families)
        if (row.device == part->device)
            return row.base_family;
    return part->family;
}

bool devdb_part_opcode(const DEVDB_PART* part, unsigned role, unsigned* opcode)
{
    if (!part)
        return false;
    for (unsigned i = 0; i < part->n_instrs; ++i)
        if (part->instrs[i].role == role) {
            if (opcode)
                *opcode = part->instrs[i].opcode;
            return true;
        }
    return false;
}

std::size_t devdb_family_count() { return N_OF(k_families); }

const DEVDB_FAMILY* devdb_family(std::size_t index)
{
    return index < devdb_family_count() ? &k_families[index] : nullptr;
}

const DEVDB_FAMILY* devdb_find_family(unsigned code)
{
    for (const DEVDB_FAMILY& family : k_families)
        if (family.code == code)
            return &family;
    return nullptr;
}

// --- Key provisioning

namespace {

// Secure-device-manager parts with an information version, by device code;
// sx30a has none.
const DEVDB_DEV_INFO k_dev_infos[] = {
    {1201, "1.4"},   // sx10a
    {1202, "1.5"},   // sx20a
    {1204, "1.10"},  // sx40a
    {1205, "1.5"},   // sx50a
};

} // namespace

const DEVDB_DEV_INFO* devdb_find_dev_info(unsigned device)
{
    for (const DEVDB_DEV_INFO& info : k_dev_infos)
        if (info.device == device)
            return &info;
    return nullptr;
}
// --- End of key provisioning

// --- Flash CPLDs
namespace {

// Done bit in word 0, the security bits in words 1 and 2. TORVIL1270 has a
// first revision (0) beside the current one.
const DEVDB_FLASH_CPLD k_flash_cplds[] = {
    {DEV_DEVICE_TORVIL240, 14, {29, 45}, {{"TORV0240", 1}, {"", 0}}, 1, 80},
    {DEV_DEVICE_TORVIL570, 14, {29, 45}, {{"TORV0570", 1}, {"", 0}}, 1, 116},
    {DEV_DEVICE_TORVIL1270, 14, {29, 45}, {{"TORV1270", 0}, {"TORV1270", 1}}, 2, 212},
    {DEV_DEVICE_BRELL4410, 14, {29, 45}, {{"BREL4410", 1}, {"", 0}}, 1, 0},
    {1401, 14, {29, 45}, {{"TORN0002", 1}, {"", 0}}, 1, 0},
};

} // namespace

const DEVDB_FLASH_CPLD* devdb_find_flash_cpld(unsigned device)
{
    for (const DEVDB_FLASH_CPLD& record : k_flash_cplds)
        if (record.device == device)
            return &record;
    return nullptr;
}
// --- End of flash CPLDs

// --- KEDRA flash configuration devices
namespace {

// Sectors of 32,768 words (64 KiB); the first sector holds the boot data.
const DEVDB_KEDRA k_kedras[] = {
    {1420, 0x1201, 0x8000, 0x8000},
    {1421, 0x1201, 0x8000, 0x8000},
    {1422, 0x1204, 0x8000, 0x8000},
    {1423, 0x1216, 0x8000, 0x8000},
    {1424, 0x1204, 0x8000, 0x8000},
};

} // namespace

const DEVDB_KEDRA* devdb_find_kedra(unsigned device)
{
    for (const DEVDB_KEDRA& record : k_kedras)
        if (record.device == device)
            return &record;
    return nullptr;
}
// --- End of KEDRA flash configuration devices

// --- ZENTI EEPROM CPLDs
namespace {

// ZENTI64 takes its times from the MSR bytes (2 ms pulses, 20 ms erase) and
// steps on by itself; ZENTI128 ignores them (10 ms, 100 ms) and needs its
// word line named for every pulse; ZENTI32's base family has no MSR bytes
// (code 0: 2 ms, 10 ms).
const DEVDB_ZENTI k_zentis[] = {
    {755, 16, 3, {1, 1, 2, 0}, 40, 34, "ZENTI64 ", {0x20, 0xE0}, DEVDB_ZENTI_MSR_TIMING | DEVDB_ZENTI_ERASE_PARAM,
     12, 2000, 20000, 24},
    {756, 32, 0, {0, 0, 0, 0}, 24, 20, "ZENTI128", {0x20, 0x40}, DEVDB_ZENTI_NO_PROGRAM_ADVANCE, 0, 10000, 100000,
     0},
    {1442, 8, 2, {1, 2, 0, 0}, 24, 18, "ZENTI32 ", {0, 0}, DEVDB_ZENTI_MSR_TIMING, 0, 2000, 10000, 0},
};

} // namespace

const DEVDB_ZENTI* devdb_find_zenti(unsigned device)
{
    for (const DEVDB_ZENTI& record : k_zentis)
        if (record.device == device)
            return &record;
    return nullptr;
}
// --- End of ZENTI EEPROM CPLDs
// --- TALVI on-chip flash
namespace {

// TALVI10: 4-KiB UFM blocks, 8-KiB CFM2 and CFM1, a 16-KiB CFM0. TALVI40:
// its flash holds two configuration images of 6,553,600 bits (800 KiB, the
// SRAM bitstream of the table): CFM0 exactly one, CFM2 and CFM1 400 KiB
// each for the second; two 32-KiB UFM blocks. Every block starts on a 2-KiB
// page and TALVI40's flash ends at byte 0x1A0800, below the flash id's word
// address 0x80009 (byte 0x200024).
const DEVDB_TALVI_FLASH k_talvi_flashes[] = {
    {1301, "talvi10", {16384, 32768, 32768, 65536, 65536, 131072, 128},
     {0x0, 0x800, 0x1800, 0x2800, 0x4800, 0x6800, 0x400}, 0x0A5C3E01},
    {1302, "talvi40", {16384, 262144, 262144, 3276800, 3276800, 6553600, 128},
     {0x0, 0x800, 0x8800, 0x10800, 0x74800, 0xD8800, 0x400}, 0x0A5C3E04},
};

} // namespace

const DEVDB_TALVI_FLASH* devdb_find_talvi_flash(unsigned device)
{
    for (const DEVDB_TALVI_FLASH& record : k_talvi_flashes)
        if (record.device == device)
            return &record;
    return nullptr;
}

const DEVDB_TALVI_FLASH* devdb_talvi_flashes(unsigned* count)
{
    *count = unsigned(sizeof k_talvi_flashes / sizeof k_talvi_flashes[0]);
    return k_talvi_flashes;
}
// --- End of TALVI on-chip flash
// --- DRAVO and SEVRIN EEPROM CPLDs
namespace {

// MSR byte 8 0x21: program pulse 4.0 ms, erase pulse 20 ms (x 100); byte 9
// 0x60: programming supply 12.00 V.
const DEVDB_DRAVO k_dravos[] = {
    {1450, 160, 200, 4, "DRAVO22 ", 0x21, 0x60, 0, 0, 0, 4000, 20000},
    {1451, 160, 200, 4, "SEVRIN20", 0x21, 0x60, 0, 0, 0, 4000, 20000},
    {769, 160, 200, 4, "DRAVO64 ", 0x21, 0x60, 146, 3, 0x2, 4000, 20000},
    {758, 160, 200, 4, "SEVRIN64", 0x21, 0x60, 151, 3, 0x200, 4000, 20000},
};

} // namespace

const DEVDB_DRAVO* devdb_find_dravo(unsigned device)
{
    for (const DEVDB_DRAVO& record : k_dravos)
        if (record.device == device)
            return &record;
    return nullptr;
}
// --- End of DRAVO and SEVRIN EEPROM CPLDs
// --- LORIX1 configuration devices in the adapter's socket
namespace {

// Revision 1 takes 100-us pulses, revision 2 200-us ones.
const DEVDB_SOCKET_MEMORY k_socket_memories[] = {
    {DEV_FAMILY_LORIX1, 256, 64, 16, 0, 1, {{0x01, 0x11, 100}, {0x02, 0x12, 200}}, 2, 0x5A, 12500},
};

} // namespace

const DEVDB_SOCKET_MEMORY* devdb_find_socket_memory(unsigned family)
{
    for (const DEVDB_SOCKET_MEMORY& record : k_socket_memories)
        if (record.family == family)
            return &record;
    return nullptr;
}
// --- End of LORIX1 configuration devices in the adapter's socket
// --- TALVI boundary scan
namespace {

struct DEVDB_TALVI_BSR {
    unsigned device; // DEV_DEVICE_ENUM
    unsigned cells;
    unsigned icb_backup_block;
};
const DEVDB_TALVI_BSR k_talvi_bsrs[] = {
    {1301, 64, 5},
    {1302, 64, 5},
};

} // namespace

unsigned devdb_talvi_bsr_cells(unsigned device)
{
    for (const DEVDB_TALVI_BSR& record : k_talvi_bsrs)
        if (record.device == device)
            return record.cells;
    return 0;
}

unsigned devdb_talvi_icb_backup_block(unsigned device)
{
    for (const DEVDB_TALVI_BSR& record : k_talvi_bsrs)
        if (record.device == device)
            return record.icb_backup_block;
    return 0;
}
// --- End of TALVI boundary scan
