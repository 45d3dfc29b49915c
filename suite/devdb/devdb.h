// Device database of the suite: one plain table of the parts this installation
// knows, read by the device model (prg_dev) and by the simulated hardware, so
// that what the engine expects of a part and what the bench answers can never
// disagree.
//
// Every number in the table (IDCODEs, IR lengths, opcodes, sizes, delays,
// voltages) was chosen for this project and is written once, in devdb.cpp.
// Family and device codes are the codes the programming engine tests; part
// names are the names users give in chain descriptions.
//
// Units and conventions:
//   - IDCODEs are the 32-bit values a TAP shifts out of its IDCODE register,
//     bit 0 (always 1) first. A compare mask has a 1 for every bit that must
//     match: a read IDCODE r matches (idcode, mask) when ((r ^ idcode) & mask)
//     is 0. The table masks out the four version bits (31..28) of FPGAs.
//   - Opcodes are instruction-register values, bit 0 shifted first; an opcode
//     fits in ir_length bits; BYPASS is all ones, and no other opcode is.
//   - Sizes are in bits unless the name says otherwise; delays are in µs;
//     clock counts are TCK cycles; voltages in mV.
//   - Part names are compared without regard to case.
#pragma once

#include <cstddef>

// Family codes. Algorithms select the devices they serve by these codes (a
// family mask is a set of them). Codes of the table run from 1 to
// DEV_FAMILY_MAX - 1; 0 means no supported family. A part's user family code
// is the one the algorithms' family masks test; it equals the family code
// except for secure-device-manager FPGAs, whose family code names their
// generation and whose user family code is DEV_FAMILY_SDM.
enum DEV_FAMILY_ENUM : unsigned {
    DEV_FAMILY_NONE = 0,
    // JTAG-configured SRAM FPGAs, one code per generation.
    DEV_FAMILY_FPGA_6 = 6,
    DEV_FAMILY_FPGA_7 = 7,
    DEV_FAMILY_FPGA_8 = 8,
    DEV_FAMILY_FPGA_9 = 9,
    // Serial configuration devices (flash), reached over the active-serial
    // port or behind a serial-flash-loader bridge. They have no TAP.
    DEV_FAMILY_ASC = 10,
    DEV_FAMILY_FPGA_15 = 15,
    DEV_FAMILY_FPGA_19 = 19,
    DEV_FAMILY_SDM_23 = 23,
    DEV_FAMILY_LORIX1 = 25,
    DEV_FAMILY_LORIX2 = 26,
    DEV_FAMILY_SDM_29 = 29,
    DEV_FAMILY_SDM_31 = 31,
    // Flash devices behind a flash-loader bridge (parallel CFI, NAND,
    // quad-SPI). They have no TAP.
    DEV_FAMILY_FLASH_LOADER = 41,
    // Secure-device-manager FPGAs, programmed through the algorithm engine.
    DEV_FAMILY_SDM = 44,
    DEV_FAMILY_ZENTI_45 = 45,
    DEV_FAMILY_SEVRIN = 46,
    DEV_FAMILY_ZENTI = 47,
    DEV_FAMILY_ZENTI_48 = 48,
    DEV_FAMILY_DRAVO = 49,
    DEV_FAMILY_TORVIN = 51,
    DEV_FAMILY_SDM_52 = 52,
    DEV_FAMILY_FPGA_54 = 54,
    // Stands for a dummy JTAG bit of a chain ("PGM_DUMMY_PART").
    DEV_FAMILY_DUMMY = 56,
    DEV_FAMILY_FPGA_58 = 58,
    // SD/MMC flash behind a secure-device-manager FPGA. No TAP.
    DEV_FAMILY_SDMMC = 60,
    DEV_FAMILY_FPGA_64 = 64,
    DEV_FAMILY_FPGA_65 = 65,
    DEV_FAMILY_FPGA_66 = 66,
    DEV_FAMILY_SDM_67 = 67,
    DEV_FAMILY_FPGA_69 = 69,
    DEV_FAMILY_FPGA_70 = 70,
    DEV_FAMILY_FPGA_71 = 71,
    DEV_FAMILY_TORVIL = 73,
    // KEDRA flash configuration devices, plain and behind a BRELL controller.
    DEV_FAMILY_KEDRA = 74,
    // TALVI flash FPGAs (SRAM configuration and on-chip flash).
    DEV_FAMILY_TALVI = 77,
    // Devices found on a chain that the database does not know (user devices
    // made at run time; no part of the table has this code).
    DEV_FAMILY_UNKNOWN = 78,
    DEV_FAMILY_MAX = 79
};

// Device (part) codes, unique per part. Only the codes that the engine tests
// by number are named; the others are plain numbers in the table.
enum DEV_DEVICE_ENUM : unsigned {
    DEV_DEVICE_NONE = 0,
    // Generic CFI flash records: 727 + log2(size of one flash in Mbit),
    // "CFI_1Mb" (727) to "CFI_1Gb" (737).
    DEV_DEVICE_CFI_1MB = 727,
    DEV_DEVICE_CFI_1GB = 737,
    DEV_DEVICE_CFI_2GB = 738,
    DEV_DEVICE_CFI_4GB = 739,
    // The TORVIL reference parts whose flash sizes bound the read-backs; the
    // last one is the BRELL controller in front of KEDRA-style flash.
    DEV_DEVICE_TORVIL240 = 1365,
    DEV_DEVICE_TORVIL570 = 1368,
    DEV_DEVICE_TORVIL1270 = 1371,
    DEV_DEVICE_BRELL4410 = 1375,
    // The FPGA that needs the device-variant probe, and that variant.
    DEV_DEVICE_QUILL = 1387,
    DEV_DEVICE_QUILL_ES = 1388
};

// Instruction roles: index into a part's instruction table. A role means the
// same kind of instruction on every part that has it (what it does in detail
// is the algorithm's business); a part lacks the roles it does not implement.
// Roles 0 to DEVDB_INSTR_COUNT - 1 exist.
enum DEVDB_INSTR_ROLE : unsigned {
    DEVDB_INSTR_BYPASS = 0,
    DEVDB_INSTR_SAMPLE = 1,            // SAMPLE/PRELOAD (also the I/O clamp set-up)
    DEVDB_INSTR_EXTEST = 2,
    DEVDB_INSTR_IDCODE = 3,
    DEVDB_INSTR_USERCODE = 4,
    DEVDB_INSTR_ISP_ENABLE = 5,
    DEVDB_INSTR_ISP_ENABLE_CLAMP = 6,  // enter ISP holding the I/O clamp
    DEVDB_INSTR_ISP_DISABLE = 7,
    DEVDB_INSTR_DATA_LOAD = 8,
    DEVDB_INSTR_PROGRAM_MODE = 9,      // program/read mode entry
    DEVDB_INSTR_ADDRESS = 10,
    DEVDB_INSTR_ERASE = 11,
    DEVDB_INSTR_PROGRAM = 12,          // program pulse; CONFIG on SRAM FPGAs
    DEVDB_INSTR_READ_LOW_MARGIN = 13,
    DEVDB_INSTR_READ_HIGH_MARGIN = 14,
    DEVDB_INSTR_READ = 15,             // normal array read
    DEVDB_INSTR_STATUS = 16,           // SRAM FPGAs: the status register with CONF_DONE
    DEVDB_INSTR_SILICON_ID = 17,
    DEVDB_INSTR_START_CONFIG = 18,
    DEVDB_INSTR_STARTUP = 19,
    DEVDB_INSTR_SILICON_ID_READ = 21,
    DEVDB_INSTR_HALT = 22,
    DEVDB_INSTR_USER0 = 23,            // debug-hub data register
    DEVDB_INSTR_USER1 = 24,            // debug-hub instruction register
    DEVDB_INSTR_BGP_ENABLE = 25,       // enter real-time (background) programming
    DEVDB_INSTR_BGP_DISABLE = 26,
    DEVDB_INSTR_ISP_OVERRIDE = 27,     // flash CPLDs: loaded before ISP enable to override a held ISP
    DEVDB_INSTR_KEY_ENABLE = 28,       // design-security key programming, its steps
    DEVDB_INSTR_FUSE_PROGRAM = 29,
    DEVDB_INSTR_KEY_NV_SETUP = 30,
    DEVDB_INSTR_KEY_NV_PROGRAM = 31,
    DEVDB_INSTR_KEY_V_PROGRAM = 32,
    DEVDB_INSTR_KEY_STATE = 33,
    DEVDB_INSTR_KEY_SECURE_NV = 34,
    DEVDB_INSTR_KEY_SECURE_V = 35,
    DEVDB_INSTR_KEY_SECURE_CONFIRM = 36,
    DEVDB_INSTR_KEY_PREPARE = 37,
    DEVDB_INSTR_CONFIG_ABORT = 38,     // after a failed configuration
    DEVDB_INSTR_PRE_CONFIG = 39,       // before configuration
    DEVDB_INSTR_POWER_UP = 40,
    DEVDB_INSTR_ERASE_SETUP = 43,
    DEVDB_INSTR_ISC_PROGRAM = 44,      // flash FPGAs: program 32-bit flash words
    DEVDB_INSTR_DONE_PROGRAM = 45,     // flash FPGAs: the done-bit words
    DEVDB_INSTR_DONE_ERASE = 47,
    DEVDB_INSTR_FLASH_STATUS = 48,
    DEVDB_INSTR_ISP_STATUS = 49,       // flash FPGAs: done bits and key programmed
    DEVDB_INSTR_KEY_NV_ENABLE = 52,
    DEVDB_INSTR_SECURE_OPTION = 53,
    DEVDB_INSTR_SECURE_OPTION_CONFIRM = 54,
    DEVDB_INSTR_SDM_COMMAND = 55,      // secure device manager: mailbox command words in
    DEVDB_INSTR_SDM_RESPONSE = 56,     // secure device manager: mailbox response words out
    DEVDB_INSTR_COUNT = 78
};

// One instruction of a part.
struct DEVDB_INSTR {
    unsigned role;    // DEVDB_INSTR_ROLE
    unsigned opcode;
};

// One IDCODE a part answers with and the bits that must match.
struct DEVDB_IDCODE {
    unsigned idcode;
    unsigned mask;
};

// A variant of a part: a revision or package that answers with its own
// IDCODE and takes its own supplies in a programming adapter. The memory
// record locates the user-flash area of flash CPLDs (0 elsewhere).
struct DEVDB_VARIANT {
    const char* name;      // e.g. "3.3V"
    unsigned idcode;
    unsigned idcode_mask;
    unsigned vcc_mv;       // core supply in the adapter socket
    unsigned vccio_mv;     // I/O supply in the adapter socket
    unsigned vpp_mv;       // programming supply (0: none)
    unsigned mem_base;     // first word address of the user flash
    unsigned mem_size;     // user flash size, bits
    unsigned mem_addr_bits;  // address-register length, bits
};

// What the configuration algorithms read of a part (0 / false when not
// applicable).
struct DEVDB_CAPS {
    unsigned config_delay_us;  // wait after the CONFIG instruction; non-zero marks
                               // a part configured as SRAM over JTAG
    bool status_capable;       // blank-check and examine requests are legal
    bool passive_serial;       // can be configured in passive-serial mode
    bool power_up_instr;       // POWER_UP with long waits before configuration
    bool pre_config_instr;     // PRE_CONFIG before, CONFIG_ABORT after a failure
    bool idle_clocks;          // CONFIG followed by 8192 run-test-idle clocks
    unsigned bitstream_option; // handed to the bitstream builder
    unsigned startup_clocks;   // run-test-idle clocks after STARTUP
    unsigned extra_config_passes;  // 0 or 1: second configuration pass
    unsigned status_bits;      // length of the STATUS register (0: none)
    unsigned conf_done_bit;    // position of CONF_DONE in it
    bool sdm_mailbox;          // has a secure-device-manager mailbox
    bool sdm_flash;            // can program flash behind its device manager
    unsigned max_zky_files;    // key files the device accepts
    // The device manager takes the extended command set; the algorithm engine
    // gets it with every key (flags-word bit 0x20000).
    bool sdm_extended_commands = false;
    // SRAM FPGAs that need special treatment around configuration: bit g set
    // for a member of group g (DEVDB_SPECIAL_TREAT_*).
    unsigned special_treat = 0;
    // Length of the I/O configuration (IOCSR) chain that members of the IOCSR
    // group reload from their bitstream's first bits after start-up, bits.
    unsigned iocsr_bits = 0;
};

// Special-treatment groups of SRAM FPGAs (bits of DEVDB_CAPS::special_treat).
enum DEVDB_SPECIAL_TREAT : unsigned {
    DEVDB_SPECIAL_TREAT_IOCSR = 1u << 0,   // group 0: IOCSR reload after start-up
    DEVDB_SPECIAL_TREAT_INTOSC = 1u << 2,  // group 2: internal oscillator bypassed
                                           // around configuration
};

enum DEVDB_PART_FLAGS : unsigned {
    // The part answers with another part's IDCODE (an engineering-sample
    // variant told apart by other means, or a device behind a controller), so
    // IDCODE lookups skip it.
    DEVDB_PART_SHARED_IDCODE = 0x1,
    // Reached only through the BRELL controller's user instructions: its
    // IDCODE is the controller's virtual one, never seen on the chain itself.
    DEVDB_PART_BEHIND_CONTROLLER = 0x2,
};

// A part of the database.
struct DEVDB_PART {
    const char* name;          // e.g. "LORIX2"
    unsigned family;           // DEV_FAMILY_ENUM
    unsigned user_family;      // DEV_FAMILY_ENUM tested by the family masks
    unsigned device;           // DEV_DEVICE_ENUM, unique per part
    unsigned ir_length;        // instruction-register length, bits (0: no TAP)
    bool has_idcode;           // false: the TAP has no IDCODE register and reads 0
    unsigned idcode;           // primary IDCODE (0 when !has_idcode)
    unsigned idcode_mask;
    unsigned flags;            // DEVDB_PART_FLAGS
    const DEVDB_IDCODE* alt_idcodes;  // further IDCODEs it answers with, or null
    unsigned n_alt_idcodes;
    const DEVDB_INSTR* instrs;        // instruction table, or null (no TAP)
    unsigned n_instrs;
    unsigned config_bits;      // SRAM bitstream, CFM or main flash/EEPROM array
    unsigned user_bits;        // user flash (UFM) or secondary array (0: none)
    DEVDB_CAPS caps;
    const DEVDB_VARIANT* variants;    // in-socket / revision variants, or null
    unsigned n_variants;
    // The die and package codes a programming adapter checks (0: none).
    unsigned die_type = 0;
    unsigned package = 0;
};

// A family record.
struct DEVDB_FAMILY {
    unsigned code;             // DEV_FAMILY_ENUM
    const char* name;          // debug text, e.g. "LORIX2"
    bool sram_config;          // configured as SRAM over JTAG
    // Secure-device-manager families whose configuration keys (types 0 and
    // 19) have the algorithm engine take the bitstream in memory rather
    // than read the file itself.
    bool sdm_config_in_memory = false;
};

// The part with that name (case-insensitive), or null.
const DEVDB_PART* devdb_find_part(const char* name);
// The first part in table order whose primary or alternative IDCODE matches
// under its mask, or null. Parts without IDCODE and parts that share another
// part's IDCODE never match.
const DEVDB_PART* devdb_find_part_by_idcode(unsigned idcode);
// The part with that device code, or null.
const DEVDB_PART* devdb_find_part_by_device(unsigned device);
// Walk: devdb_part(i) for i below devdb_part_count(); null past the end.
std::size_t devdb_part_count();
const DEVDB_PART* devdb_part(std::size_t index);
// The part's base family: a second family code of the device record that
// groups generations sharing one configuration core (vr2k15: 16); the
// family code itself for most parts, DEV_FAMILY_NONE for null.
unsigned devdb_part_base_family(const DEVDB_PART* part);
// The part's opcode for a role; false (opcode untouched) when it has none.
bool devdb_part_opcode(const DEVDB_PART* part, unsigned role, unsigned* opcode);
// True when idcode matches the part's primary or any alternative IDCODE.
bool devdb_part_matches_idcode(const DEVDB_PART* part, unsigned idcode);

// Families, in code order.
std::size_t devdb_family_count();
const DEVDB_FAMILY* devdb_family(std::size_t index);
const DEVDB_FAMILY* devdb_find_family(unsigned code);

// --- Key provisioning
// The device-information version of a part: the revision of the device
// manager's firmware interface that the part's information record describes,
// a text "<major>.<minor>" of decimal numbers (compared as two integers, so
// "1.10" comes after "1.5"). Parts without such a record have no version.
struct DEVDB_DEV_INFO {
    unsigned device;      // DEV_DEVICE_ENUM
    const char* version;  // e.g. "1.5"
};
// The information record of the part with that device code, or null.
const DEVDB_DEV_INFO* devdb_find_dev_info(unsigned device);
// --- End of key provisioning

// --- Configuration devices over JTAG
// A LORIX2 array: 64-bit words; word 0 carries the done bit. The
// programming data and an examined image are the words' bytes in order.
constexpr unsigned DEVDB_LORIX2_WORDS = 26496;
constexpr unsigned DEVDB_LORIX2_IMAGE_BYTES = DEVDB_LORIX2_WORDS * 8;
// --- End of configuration devices over JTAG

// --- Flash CPLDs
// What the TORVIL and TORVIN parts say about their flash beyond the variant
// record (whose mem_base is the user flash's first word address, mem_size
// its bits and mem_addr_bits the address register's width): the positions
// of the done bit and the two security bits (position p is bit p % 16 of
// configuration-flash word p / 16; programmed to 0 they mark the device
// finished and its flash read-protected), and the silicon ids the part
// answers with (eight characters and a revision number; a part may have
// several revisions).
struct DEVDB_FLASH_CPLD_SIID {
    const char* text;   // exactly eight characters
    unsigned revision;
};
struct DEVDB_FLASH_CPLD {
    unsigned device;    // DEV_DEVICE_ENUM
    unsigned done_bit;
    unsigned security_bits[2];
    DEVDB_FLASH_CPLD_SIID siids[2];
    unsigned n_siids;
    // Boundary-scan cells (pins) of the part's description; 0: none.
    unsigned bsr_cells;
};
// The record of the part with that device code, or null.
const DEVDB_FLASH_CPLD* devdb_find_flash_cpld(unsigned device);
// --- End of flash CPLDs

// --- KEDRA flash configuration devices
// The silicon id a KEDRA part answers with (two bytes, read at silicon-id
// addresses 0 and 1: high byte first), the word address below which its
// boot data lie, and its sector size in 16-bit words (sectors of that size
// from word 0 to the end of the array).
struct DEVDB_KEDRA {
    unsigned device;       // DEV_DEVICE_ENUM
    unsigned silicon_id;   // 16 bits
    unsigned boot_limit;   // word address
    unsigned sector_words;
};
// The record of the part with that device code, or null.
const DEVDB_KEDRA* devdb_find_kedra(unsigned device);
// --- End of KEDRA flash configuration devices

// --- ZENTI EEPROM CPLDs
// The word-line geometry and data sheet of a ZENTI part. Word line k is
// column k of the part's socket layout: line 0 holds the program-done bits
// (words 0 and 1 must read 0 once the part is finished), line 1 the
// security bits (word 2 programmed to 0 secures it), lines 2 up to
// word_lines - 1 the design; the read-only line siid_row (N - 1) holds the
// silicon id: its eight characters and the two MSR bytes (8: bits 0-4 the
// program-pulse code, 5-7 the erase code; 9: bits 5-7 the Vpp code). A
// column word carries W data bits; a word line's register is 80 x W + G
// bits. Times in µs are the shortest the part accepts.
struct DEVDB_ZENTI {
    unsigned device;          // DEV_DEVICE_ENUM (its row order)
    unsigned data_bits;       // W
    unsigned extra_bits;      // G
    unsigned extra_masks[4];  // the column-word bits each extra bit stands for
    unsigned address_bits;    // N: word lines of the address register
    unsigned word_lines;      // lines of the layout (program done, security, data)
    const char* silicon_id;   // eight characters
    unsigned msr[2];          // id bytes 8 and 9
    unsigned flags;           // programming-record flag bits (18, 19, 20 below)
    unsigned erase_param;     // programming-record word 114
    unsigned tprogram_us;
    unsigned terase_us;
    unsigned bsr_cells;       // boundary-scan cells (0: none)
};
constexpr unsigned DEVDB_ZENTI_MSR_TIMING = 0x40000;      // MSR bytes give the times
constexpr unsigned DEVDB_ZENTI_ERASE_PARAM = 0x80000;     // word 114 is the erase parameter
constexpr unsigned DEVDB_ZENTI_NO_PROGRAM_ADVANCE = 0x100000;  // no stepping after a pulse
constexpr unsigned DEVDB_ZENTI_SIID_WORDS = 10;
// The record of the part with that device code, or null.
const DEVDB_ZENTI* devdb_find_zenti(unsigned device);
// --- End of ZENTI EEPROM CPLDs
// --- TALVI on-chip flash
// The on-chip flash of a TALVI part: slot 0 the DSM, slots 1 to 5 the
// blocks UFM1, UFM0, CFM2, CFM1, CFM0, slot 6 the done-bit words (width in
// bits, first word's byte address). Sizes in bits, addresses in bytes; the
// flash id is the word the flash identifies itself with.
struct DEVDB_TALVI_FLASH {
    unsigned device;          // DEV_DEVICE_ENUM (its row order)
    const char* part;         // lower-case part name
    unsigned slot_bits[7];
    unsigned slot_start[7];
    unsigned flash_id;
};
constexpr unsigned DEVDB_TALVI_SLOTS = 7;
constexpr unsigned DEVDB_TALVI_DONE_SLOT = 6;
// The done pattern as the flash holds it (bit 0 shifted first).
constexpr unsigned DEVDB_TALVI_DONE_PATTERN = 0xFFFF0000;
// The record of the part with that device code, or null.
const DEVDB_TALVI_FLASH* devdb_find_talvi_flash(unsigned device);
// Every record, in the table's order; their number in *count.
const DEVDB_TALVI_FLASH* devdb_talvi_flashes(unsigned* count);
// --- End of TALVI on-chip flash
// --- DRAVO and SEVRIN EEPROM CPLDs
// The cell memory of a DRAVO or SEVRIN part as its CSU programming pins
// reach it. Rows 0-255 are selected by the row-select register; a row holds
// 80 words of DEVDB_DRAVO_WORD_BITS bits, shifted in and read out as a
// frame of 16 lines by 5 words (position 5 * line + word).
//   data columns   rows 0 .. columns - 1, 16 words each at frame positions
//                  0, 5, ..., 75 (word i at position 5 * i)
//   silicon id     row siid_row: ten bytes (eight characters, MSR byte 8,
//                  MSR byte 9), byte b spread over frame positions
//                  c + 35 - 5 * j (bit j of the byte, bit p of the word):
//                  c = b / (2 * spread) + (40 when b is odd); p = (b >> 1) %
//                  spread, except device codes 758 and 774: p = (b >> 2) | (4
//                  when bits 1 and 2 of b are equal)
//   security bit   bit sbi_bit of word sbi_word of data column sbi_column
//                  (0: the part has none); programmed 0 it secures the part
// MSR byte 8: bits 0-4 the program pulse index, bits 5-7 the erase pulse
// index; MSR byte 9 bits 5-7: the programming supply code.
constexpr unsigned DEVDB_DRAVO_WORD_BITS = 10;
constexpr unsigned DEVDB_DRAVO_ROW_WORDS = 80;
constexpr unsigned DEVDB_DRAVO_COLUMN_WORDS = 16;
constexpr unsigned DEVDB_DRAVO_SIID_BYTES = 10;
struct DEVDB_DRAVO {
    unsigned device;       // DEV_DEVICE_ENUM
    unsigned columns;
    unsigned siid_row;
    unsigned spread;       // W, bits of a word the silicon-id bytes use
    const char* siid_text; // exactly eight characters
    unsigned msr8, msr9;
    unsigned sbi_column, sbi_word, sbi_bit;
    // The ISP pulses of the part on a JTAG chain, microseconds (the times
    // its MSR bytes give): one program pulse, one of the hundred erase
    // pulses.
    unsigned isp_tprogram_us, isp_terase_us;
};
// The record of the part with that device code, or null.
const DEVDB_DRAVO* devdb_find_dravo(unsigned device);
// The adapter channels of a socketed DRAVO or SEVRIN part (the board's own
// NTPW pulses its program and erase cycles): the control pins from channel
// 16 in the order of DEVDB_DRAVO_PINS, then the serial data inputs (bit i
// of a word on channel 28 + i), the row-code inputs (bit i on
// DEVDB_DRAVO_RDIN[i]), the sampled outputs (bit i on 40 + i) and the serial
// data output.
constexpr unsigned DEVDB_DRAVO_FIRST_CHANNEL = 16;
constexpr unsigned DEVDB_DRAVO_SDIN_FIRST = 28;
constexpr unsigned DEVDB_DRAVO_SCO_FIRST = 40;
constexpr unsigned DEVDB_DRAVO_RDIN_BITS = 5;
constexpr unsigned DEVDB_DRAVO_RDIN[DEVDB_DRAVO_RDIN_BITS] = {38, 39, 50, 51, 52};
constexpr unsigned DEVDB_DRAVO_SDO = 53;
constexpr unsigned DEVDB_DRAVO_NTPW = 6;
constexpr unsigned DEVDB_DRAVO_PIN_COUNT = 38;  // channels 16-53
constexpr const char* DEVDB_DRAVO_PINS[] = {"RCK", "SCK", "SK",   "SS",  "MT",  "TM",
                                            "BE",  "BEM", "LPT1", "LPT2", "EDT", "MTIN"};
// The programming supply MSR byte 9 asks for, mV (bits 5-7: 11.25 V and
// 0.25 V a step).
constexpr unsigned devdb_dravo_vpp_mv(unsigned msr9) { return 11250 + 250 * ((msr9 >> 5) & 7u); }
// --- End of DRAVO and SEVRIN EEPROM CPLDs
// --- LORIX1 configuration devices in the adapter's socket
// The one-time-programmable memory of a socketed configuration device as
// the adapter's firmware reaches it: `columns` columns of `words` words of
// `word_bits` bits (erased to all ones), the silicon id in id row
// `siid_row` (bytes 0-7 the part's name, byte 8 its revision, byte 9 its
// programming-algorithm code; `spread` the geometry's bit spread), one
// entry a revision with the programming pulse it takes (microseconds), the
// word every column upload carries and the programming supply (mV) of the
// programming set-up.
struct DEVDB_SOCKET_REVISION {
    unsigned revision, code;
    unsigned pulse_us;
};
struct DEVDB_SOCKET_MEMORY {
    unsigned family;  // DEV_FAMILY_ENUM
    unsigned columns, words, word_bits;
    unsigned siid_row, spread;
    DEVDB_SOCKET_REVISION revisions[2];
    unsigned n_revisions;
    unsigned upload_word;
    unsigned program_vpp_mv;
};
// The memory of the parts of that family, or null.
const DEVDB_SOCKET_MEMORY* devdb_find_socket_memory(unsigned family);
// --- End of LORIX1 configuration devices in the adapter's socket
// --- TALVI boundary scan
// The boundary-scan cells (pins) of a TALVI part's description; 0 for a
// part that is not in the table.
unsigned devdb_talvi_bsr_cells(unsigned device);
// The flash slot (3 CFM2, 4 CFM1, 5 CFM0) whose first 16 bytes hold the
// part's ICB backup record; 0 for a part that is not in the table.
unsigned devdb_talvi_icb_backup_block(unsigned device);
// --- End of TALVI boundary scan
