// The RBF reader's descriptor lookups, slot tables and settings groups.
#include "pgmtcl_file_parser_rbf.h"
#include "pgmtcl_file_parser_rbf_bytes.h"

#include "pgmtcl_file_parser_text.h"

#include "pgm_options.pb.h"
#include "sup_mem.h"

#include <cstdarg>

namespace {

// Turns the descriptor records of a bitstream into titled groups of settings. The settings methods
// find their descriptor by section, check its size and magics, then read bit fields at fixed
// offsets or follow a 16-bit offset to a table inside the same descriptor. One shared routine
// reads the provided and used slot tables, with the slot type choosing the keys. Some keys also
// depend on the family code or the version test. A missing descriptor leaves its keys out and is
// not an error. The name tables and format_text also serve the flash-container readers.
const unsigned SECTION_MAGIC = 0x97566593;
const unsigned FIRMWARE_MAGIC = 0x62294895;
const unsigned DESCRIPTOR_BYTES = 4096;

// Where a descriptor keeps the location of its other tables: low 16 bits
// offset from the descriptor's start.
const unsigned PIN_TABLE_FIELD = 168;
const unsigned POWER_BLOCK_FIELD = 172;
// Fields 172 and 174 are neighbouring 16-bit values. They are read as 32-bit words of which the
// low half is kept, so the overlap of the two reads does no harm.
const unsigned ATTESTATION_FIELD = 174;

// A power-management block: its fields run to byte 46.
const unsigned POWER_BLOCK_BYTES = 47;
// A slot entry's hash: 32 bytes from entry offset 8.
const unsigned SLOT_HASH_OFFSET = 8;
// Together with the 8 bytes before it, a hash needs 40 bytes from the start of its entry.
const unsigned SLOT_HASH_BYTES = 32;

// Slave device types by the code a bitstream stores (codes 1 to 11); other
// codes stand as they are.
const unsigned SLAVE_DEVICE_TYPE_BY_CODE[12] = {0, 1, 6, 7, 3, 10, 9, 8, 15, 16, 17, 18};

} // namespace

// Maps the function code stored for a pin to its name. A pin whose code is not listed gets no line
// in the report.
const std::map<unsigned, std::string> PIN_VALUE_TABLE = {
    {0, "NA"}, {1, "ORST"}, {2, "QSPI"}, {3, "SDMMC"}, {4, "NAND"},
    {16, "PWRMGT_SCL"}, {17, "PWRMGT_SDA"}, {18, "PWRMGT_ALERT"}, {19, "PWRMGT_PWM"}, {20, "TEMP_INTR"},
    {128, "CONF_DONE"}, {129, "nCONF_DONE"}, {130, "INIT_DONE"}, {131, "nINIT_DONE"}, {132, "CVP_DONE"},
    {133, "nCVP_DONE"}, {134, "SEU_ERROR"}, {135, "nSEU_ERROR"}, {136, "ZERO_FAIL"}, {137, "nZERO_FAIL"},
    {138, "CATTRIP"}, {139, "nCATTRIP"}, {140, "PCIE_CALIB_START"}, {141, "nPCIE_CALIB_START"},
    {142, "DATA_UNLOCK"}, {143, "nDATA_UNLOCK"}, {144, "TAMPERDETECTION"}, {145, "nTAMPERDETECTION"},
    {146, "TAMPERZEROIZATIONSTATUS"}, {147, "nTAMPERZEROIZATIONSTATUS"},
    {184, "FUNC28"}, {186, "FUNC29"}, {188, "FUNC30"}, {190, "FUNC31"}, {192, "HPSCOLDRESET"},
    {193, "nHPSCOLDRESET"}, {194, "HPSWARMRESET"}, {195, "nHPSWARMRESET"}, {196, "LOADFACTORY"},
    {197, "nLOADFACTORY"},
};

// Indexed by pin number, not by function code: pin 5 with code 2 is shown as "AS_nCSO0".
const char* const ASX4_PIN_FUNCTIONS[16] = {
    "NA", "AS_DATA1", "AS_CLK", "AS_DATA2", "AS_DATA0", "AS_nCSO0", "AS_DATA3", "AS_nCSO2",
    "AS_nCSO3", "AS_nCSO1", "NA", "NA", "NA", "NA", "NA", "AS_RESET",
};

// Indexed by pin number for code 1, so pin 8 is shown as "ORSTx8_READY".
const char* const ORSTX8_PIN_FUNCTIONS[16] = {
    "NA", "ORSTx8_DATA2", "ORSTx8_DATA0", "ORSTx8_DATA3", "ORSTx8_DATA1", "NA", "ORSTx8_DATA4", "NA",
    "ORSTx8_READY", "NA", "ORSTx8_DATA7", "ORSTx8_VALID", "NA", "ORSTx8_DATA5", "ORSTx8_CLK", "ORSTx8_DATA6",
};

// The position is the scheme's code, so the order must not change: 13 is "Active Serial x4". The
// POF reader indexes this table too and takes its bound from the array's size.
const char* const PGMIO_CONFIG_SCHEME_STR[26] = {
    "1-bit Passive Serial", "2-bit Passive Serial", "4-bit Passive Serial", "8-bit Passive Serial",
    "Passive Parallel Asynchronous", "Passive Parallel Synchronous", "Fast Passive Parallel", "Active Serial",
    "Active Parallel", "Active Parallel Cascade", "Passive Parallel x8", "Passive Parallel x16",
    "Passive Parallel x32", "Active Serial x4", "Internal Configuration", "Single Internal Image",
    "Single Internal Image With ERAM", "Single Internal Compressed Image",
    "Single Internal Compressed Image with ERAM", "Dual Compressed Internal Images", "ORST x8", "ORST x16",
    "ORST x32", "SDMMC x4", "SDMMC x8", "Illegal Configuration Scheme",
};

// The arguments go through C varargs, so nothing checks them against the format. A std::string has
// to be passed as its c_str().
std::string format_text(const char* format, ...)
{
    std::string text;
    va_list args;
    va_start(args, format);
    MEM_DETAIL::stl_raw_vsprintf(&text, format, args);
    va_end(args);
    return text;
}

// Family code 78 matches none of the family tests below (29, 52 and 67), so the keys tied to a
// family stay out until another code is set.
PGMTCL_FILE_PARSER_RBF::PGMTCL_FILE_PARSER_RBF(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER(std::move(path), interp), m_family_code(78), m_version(1.0f)
{
}

BITASM_DATA_TYPE PGMTCL_FILE_PARSER_RBF::get_descriptor_type(const std::string& name)
{
    return bitasm_section_type(name);
}

std::string PGMTCL_FILE_PARSER_RBF::get_descriptor_type(BITASM_DATA_TYPE type)
{
    return bitasm_section_name(type);
}

// Gives one type per name, in the same order, replacing what `types` held. The result is false
// only for an empty list of names.
bool PGMTCL_FILE_PARSER_RBF::get_descriptor_types(const std::vector<std::string>& names,
                                                  std::vector<BITASM_DATA_TYPE>& types)
{
    types.clear();
    types.reserve(names.size());
    for (const std::string& name : names)
        types.push_back(get_descriptor_type(name));
    return !types.empty();
}

// Works out both forms of a section name once: the type is used to find a record in a list, the
// word to compare with the name inside the descriptor. A name that has no word keeps the unknown
// type.
RBF_SECTION::RBF_SECTION(std::string_view name) : type(BITASM_DATA_TYPE_UNKNOWN), word(0), has_word(false)
{
    has_word = bitasm_name_word(name.data(), name.size(), word);
    if (has_word)
        type = bitasm_section_type_of_word(word);
}

// The order is the order of preference: a DCIO record is taken only when there is no IO record,
// and so on.
const RBF_SECTION RBF_IO_SECTIONS[4] = {RBF_SECTION("IO"), RBF_SECTION("DCIO"), RBF_SECTION("HPIO"),
                                        RBF_SECTION("FBRC")};
const RBF_SECTION RBF_SECURITY_SECTIONS[9] = {
    RBF_SECTION("IO"), RBF_SECTION("DCIO"), RBF_SECTION("HPIO"), RBF_SECTION("FBRC"), RBF_SECTION("CORE"),
    RBF_SECTION("PR"), RBF_SECTION("HPS"),  RBF_SECTION("ASIC"), RBF_SECTION("DPB"),
};

namespace {

// The sections of this file's other lookups.
const RBF_SECTION IO_SECTION("IO");
const RBF_SECTION DCIO_SECTION("DCIO");
const RBF_SECTION HPIO_SECTION("HPIO");
const RBF_SECTION CORE_SECTION("CORE");
const RBF_SECTION PR_SECTION("PR");
// CORE is preferred, and SCRB is used only when the list has no CORE record.
const RBF_SECTION SCRUBBING_SECTIONS[] = {RBF_SECTION("CORE"), RBF_SECTION("SCRB")};
// The IO sections without the fabric's.
const RBF_SECTION DEVICE_IO_SECTIONS[] = {RBF_SECTION("IO"), RBF_SECTION("DCIO"), RBF_SECTION("HPIO")};

// Sections at [first, last), walked like a list.
struct SECTION_RANGE {
    const RBF_SECTION* first;
    const RBF_SECTION* last;
    const RBF_SECTION* begin() const { return first; }
    const RBF_SECTION* end() const { return last; }
};

// The first record of the first of the descriptor `names` (sections, or
// section names worked out one by one) that has one.
template <typename NAMES>
const BITASM_DATA* first_of_names(const std::vector<BITASM_DATA>& list, const NAMES& names)
{
    // The names form the outer loop, so their order beats the order of the records. With names IO,
    // DCIO and a list holding DCIO first, the IO record is still the one returned.
    for (const auto& name : names) {
        const RBF_SECTION section(name);
        for (const BITASM_DATA& record : list)
            if (record.type == section.type)
                return &record;
    }
    return nullptr;
}

// A whole main descriptor (4 KB units, the magics of its kind) whose
// section name is one of `names`, compared as words.
template <typename NAMES>
bool valid_descriptor(const BITASM_DATA& record, const NAMES& names)
{
    // A size of 8192 passes and 6000 does not. The minimum of 4096 bytes also covers the fixed
    // offsets, 400 at the highest, which the settings methods read without a test of their own.
    if (record.data == nullptr || record.size < DESCRIPTOR_BYTES || record.size % DESCRIPTOR_BYTES != 0)
        return false;
    const RBF_BYTES d(record);
    const unsigned char* field;
    // Type 2 has its own magic at 0 and carries the section header 1024 bytes in, so the name is
    // at 1024 + 12 = 1036. Other types start with the section header and have the name at 12.
    if (record.type == 2) {
        if (d.dword(0) != FIRMWARE_MAGIC || d.dword(1024) != SECTION_MAGIC)
            return false;
        field = d.data + 1036;
    } else {
        if (d.dword(0) != SECTION_MAGIC)
            return false;
        field = d.data + 12;
    }
    // Comparing the name as one 32-bit word avoids building a string from the descriptor's bytes
    // for each candidate.
    const uint32_t found = bitasm_field_word(field);
    for (const auto& name : names) {
        const RBF_SECTION section(name);
        if (section.has_word && section.word == found)
            return true;
    }
    return false;
}

// Only the first record found is checked. If it fails the check the result is null, with no second
// try on a later record or name.
template <typename NAMES>
const BITASM_DATA* main_descriptor(const std::vector<BITASM_DATA>& data, const NAMES& names)
{
    const BITASM_DATA* record = first_of_names(data, names);
    return record != nullptr && valid_descriptor(*record, names) ? record : nullptr;
}

} // namespace

// The returned pointer refers to an element of `data`, so it is good only while that vector is
// unchanged.
const BITASM_DATA* rbf_main_descriptor(const std::vector<BITASM_DATA>& data, const RBF_SECTION* sections,
                                       size_t count)
{
    return main_descriptor(data, SECTION_RANGE{sections, sections + count});
}

// Picks the record by type alone: the size and magics that a main descriptor must have are not
// tested for a signature record.
const BITASM_DATA* rbf_signature_descriptor(const std::vector<BITASM_DATA>& signatures, const RBF_SECTION* sections,
                                            size_t count)
{
    return first_of_names(signatures, SECTION_RANGE{sections, sections + count});
}

bool PGMTCL_FILE_PARSER_RBF::valid_main_descriptor(const BITASM_DATA& record, const std::vector<std::string>& names)
{
    return valid_descriptor(record, names);
}

// Offers the same lookup by section names, copying the record out. `out` is left untouched when
// nothing is found.
bool PGMTCL_FILE_PARSER_RBF::get_main_descriptor(const DATA_LIST& data, const std::vector<std::string>& names,
                                                 BITASM_DATA& out)
{
    const BITASM_DATA* record = main_descriptor(data, names);
    if (record == nullptr)
        return false;
    out = *record;
    return true;
}

bool PGMTCL_FILE_PARSER_RBF::get_signature_descriptor(const DATA_LIST& signatures,
                                                      const std::vector<std::string>& names, BITASM_DATA& out)
{
    const BITASM_DATA* record = first_of_names(signatures, names);
    if (record == nullptr)
        return false;
    out = *record;
    return true;
}

// Walks up to `count` entries of varying length. Byte 0 of an entry is its length, byte 3 its slot
// type, the u32 at 4 a region ID and bytes 8 to 39 a hash. Types 0, 1 and 3 add keys for each
// match, while types 2 and 6 only look for one match and then add a single yes/no key. `counter`
// grows with each match and is kept by the caller, so numbering can run on over several tables.
void PGMTCL_FILE_PARSER_RBF::read_provided_used_slot_table(unsigned& counter, PGMTCL_FILE_INFO_KEYS& keys,
                                                           const unsigned char* table, unsigned table_size,
                                                           unsigned count, unsigned slot_type)
{
    const char* flag_key = slot_type == 2 ? "Configuration via Protocol"
                           : slot_type == 6 ? "Enable external scrubbing"
                                            : nullptr;
    const char* found_text = slot_type == 2 ? "INITIALIZATION AND UPDATE" : "TRUE";
    const char* missing_text = slot_type == 2 ? "OFF" : "FALSE";
    bool found = false;
    const RBF_BYTES t(table, table_size);
    uint64_t at = 0;
    for (unsigned visited = 0; visited < count && !found; ++visited) {
        // An entry is used only when it lies wholly inside the table's bytes.
        if (!t.has(at, 4))
            break;
        const unsigned length = t.byte(at);
        // A length of 0 would leave `at` where it is and make the loop read the same entry again,
        // so it ends the walk. The length is a single byte, so an entry takes at most 255 bytes.
        if (length == 0 || !t.has(at, length))
            break;
        if (t.byte(at + 3) == slot_type) {
            if (slot_type == 0 || slot_type == 3) {
                if (!t.has(at + SLOT_HASH_OFFSET, SLOT_HASH_BYTES))
                    break;
                keys.emplace_back(slot_type == 0 ? "IO hash" : "HPS IO hash",
                                  PGM_COMMON::convert_byte_array_to_standard_hex_string(
                                      t.data + at + SLOT_HASH_OFFSET, SLOT_HASH_BYTES, true, false));
            } else if (slot_type == 1) {
                if (!t.has(at + SLOT_HASH_OFFSET, SLOT_HASH_BYTES))
                    break;
                // The number is taken before the counter grows, so a caller that starts from 0
                // gets "POF0 region ID" and "POF0 hash" for its first entry.
                const PGMTCL_NUMBER_TEXT number = pgmtcl_decimal(int(counter));
                keys.emplace_back(pgmtcl_text({"POF", number, " region ID"}), dword_to_hex_string(t.dword(at + 4)));
                keys.emplace_back(pgmtcl_text({"POF", number, " hash"}),
                                  PGM_COMMON::convert_byte_array_to_hex_string(
                                      t.data + at + SLOT_HASH_OFFSET, SLOT_HASH_BYTES, true, false));
            } else if (flag_key != nullptr) {
                // One match settles a flag, and the loop condition then ends the walk.
                found = true;
            }
            ++counter;
        }
        at += length;
    }
    // Added after the walk, also when it broke off early or the table was empty, so a flag type
    // always leaves exactly one key.
    if (flag_key != nullptr)
        keys.emplace_back(flag_key, found ? found_text : missing_text);
}

// When the descriptor has no such table nothing is added, not even the "FALSE" or "OFF" of a flag
// type. The size handed on is what remains of the descriptor after the table's offset, not the
// table's own length.
void PGMTCL_FILE_PARSER_RBF::get_sptab_provided_table(unsigned& counter, PGMTCL_FILE_INFO_KEYS& keys,
                                                      const BITASM_DATA& descriptor, unsigned slot_type)
{
    unsigned offset = 0, count = 0;
    if (rbf_slot_table(descriptor, RBF_PROVIDED_SLOTS_FIELD, offset, count))
        read_provided_used_slot_table(counter, keys, descriptor.data + offset, descriptor.size - offset, count,
                                      slot_type);
}

// Differs from the provided-slot method only in the field that locates the table; the entries have
// the same form.
void PGMTCL_FILE_PARSER_RBF::get_sutab_provided_table(unsigned& counter, PGMTCL_FILE_INFO_KEYS& keys,
                                                      const BITASM_DATA& descriptor, unsigned slot_type)
{
    unsigned offset = 0, count = 0;
    if (rbf_slot_table(descriptor, RBF_USED_SLOTS_FIELD, offset, count))
        read_provided_used_slot_table(counter, keys, descriptor.data + offset, descriptor.size - offset, count,
                                      slot_type);
}

// An IO descriptor gives its own hash from the provided slots (type 0) and the HPS IO hash from
// the used slots (type 3). An HPIO descriptor gives the HPS IO hash from its provided slots, so
// that key may appear twice. The counter is needed only by the call, as these keys carry no
// number.
void PGMTCL_FILE_PARSER_RBF::get_slot_hash(PGMTCL_FILE_INFO_KEYS& keys, const DATA_LIST& data)
{
    unsigned counter = 0;
    if (const BITASM_DATA* d = rbf_main_descriptor(data, IO_SECTION)) {
        get_sptab_provided_table(counter, keys, *d, 0);
        get_sutab_provided_table(counter, keys, *d, 3);
    }
    if (const BITASM_DATA* h = rbf_main_descriptor(data, HPIO_SECTION))
        get_sptab_provided_table(counter, keys, *h, 3);
}

// The device name and user code come from `info`, the rest from the descriptor. Without a valid
// IO-type descriptor the group is still appended, holding only the device name.
void PGMTCL_FILE_PARSER_RBF::get_general_settings(PGMTCL_FILE_INFO_GROUPS& groups, const BITASM_BITSTREAM_INFO& info,
                                                  const DATA_LIST& data)
{
    PGMTCL_FILE_INFO_KEYS keys;
    keys.reserve(10);
    keys.emplace_back("Device name", info.device_name);
    if (const BITASM_DATA* descriptor = rbf_main_descriptor(data, RBF_IO_SECTIONS)) {
        const RBF_BYTES d(*descriptor);
        // Holds three version parts, one per byte from the top: 0x17040100 reads as 23.4.1. The
        // lowest byte is not shown, and the build number is the next word.
        const unsigned v = d.dword(52);
        keys.emplace_back("Software version",
                          pgmtcl_text({"Borvanix Version ", pgmtcl_decimal(int(v >> 24)), ".",
                                       pgmtcl_decimal(int((v >> 16) & 0xFF)), ".", pgmtcl_decimal(int((v >> 8) & 0xFF)),
                                       " Build ", pgmtcl_decimal(int(d.dword(56)))}));
        keys.emplace_back("JTAG user code", dword_to_hex_string(info.jtag_user_code));
        // The word at 132 masks out ID bits that do not count, and the same mask is applied to the
        // secondary ID.
        keys.emplace_back("JTAG ID", dword_to_hex_string(d.dword(128) & d.dword(132)));
        if (d.dword(124) != 0)
            keys.emplace_back("Secondary JTAG ID", dword_to_hex_string(d.dword(124) & d.dword(132)));
        // The low 28 bits are a frequency in Hz and the top bit is a separate flag, so the mask
        // must come before the test for zero. A value of 125000000 is shown as "125 MHz OSC_CLK_1
        // pin"; zero means the internal oscillator, and only then is the flag reported.
        const unsigned clock = d.dword(148) & 0x0FFFFFFF;
        if (clock != 0) {
            keys.emplace_back("Configuration clock source",
                              pgmtcl_text({pgmtcl_decimal(int(clock / 1000000)), " MHz OSC_CLK_1 pin"}));
        } else {
            keys.emplace_back("Configuration clock source", "Internal Oscillator");
            keys.emplace_back("Run configuration CPU from internal oscillator",
                              bool_to_string((d.dword(148) >> 31) != 0));
        }
        get_slot_hash(keys, data);
        if (version_1_5())
            keys.emplace_back("Use external voltage reference", bool_to_string((d.dword(280) & 3) != 0));
    }
    groups.emplace_back("General", std::move(keys));
}

void PGMTCL_FILE_PARSER_RBF::get_configuration_settings(PGMTCL_FILE_INFO_GROUPS& groups,
                                                        const BITASM_BITSTREAM_INFO& info, const DATA_LIST& data)
{
    PGMTCL_FILE_INFO_KEYS keys;
    keys.reserve(9);
    // Code 25 names no scheme a bitstream can have.
    if (info.config_scheme <= 24)
        keys.emplace_back("Configuration scheme", PGMIO_CONFIG_SCHEME_STR[info.config_scheme]);
    if (const BITASM_DATA* descriptor = rbf_main_descriptor(data, RBF_IO_SECTIONS)) {
        const RBF_BYTES d(*descriptor);
        const unsigned frequency = d.dword(156); // Hz
        const unsigned clock = d.dword(148) & 0x0FFFFFFF;
        // This flag is read from the DCIO descriptor, even when the other values here come from an
        // IO one. The key is left out when there is no valid DCIO descriptor.
        if (const BITASM_DATA* dcio = rbf_main_descriptor(data, DCIO_SECTION))
            keys.emplace_back("Direct Factory Image Fallback", bool_to_string((RBF_BYTES(*dcio).byte(397) & 1) != 0));
        keys.emplace_back("Active serial clock source",
                          pgmtcl_text({pgmtcl_decimal(int(frequency / 1000000)),
                                       clock != 0 ? " MHz Clock Frequency" : " MHz maximum using Internal Oscillator"}));
        // The low byte stores the count less one: 0 is shown as 1, and 255 as 256.
        keys.emplace_back("Remote system update MAX_RETRY count", uint_to_string((d.dword(396) & 0xFF) + 1));
        const unsigned w = d.dword(400);
        keys.emplace_back("HPS present", bool_to_string((w & 2) != 0));
        if ((w & 2) != 0) {
            // The bit is inverted on its way to the enum: clear selects value 1, set selects value
            // 0.
            keys.emplace_back("HPS/FPGA configuration order",
                              rbf_enum_name(PB::OPTIONS_HPS_CONFIG_ORDER_descriptor(), (w & 8) == 0 ? 1 : 0));
            // Maps the stored codes 19 and 20 to enum values 1 and 2; any other code falls back to
            // 0.
            const int dap = info.hps_dap == 19 ? 1 : info.hps_dap == 20 ? 2 : 0;
            keys.emplace_back("HPS debug access port (DAP)", rbf_enum_name(PB::OPTIONS_HPS_HPS_DAP_descriptor(), dap));
            // The bit forbids the access, so it is "TRUE" when the bit is clear.
            keys.emplace_back("Allow HPS debug without certificate", bool_to_string((d.byte(153) & 0x10) == 0));
        }
    }
    if (!keys.empty())
        groups.emplace_back("Configuration", std::move(keys));
}

// Finds a table whose 16-bit offset is kept in the IO-type descriptor at `field`. An offset of 0
// means there is no such table. The length of the table is not known here, so callers test it with
// `has` before they read.
bool PGMTCL_FILE_PARSER_RBF::get_io_table(const DATA_LIST& data, unsigned field, RBF_BYTES& table)
{
    const BITASM_DATA* descriptor = rbf_main_descriptor(data, RBF_IO_SECTIONS);
    if (descriptor == nullptr)
        return false;
    const RBF_BYTES d(*descriptor);
    const unsigned offset = d.dword(field) & 0xFFFF;
    if (offset == 0)
        return false;
    table = d.from(offset);
    return true;
}

void PGMTCL_FILE_PARSER_RBF::get_configuration_pin_options(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data)
{
    RBF_BYTES pins(nullptr, 0);
    if (!get_io_table(data, PIN_TABLE_FIELD, pins))
        return;
    PGMTCL_FILE_INFO_KEYS keys;
    keys.reserve(17);
    // One byte per pin for SDM_IO0 to SDM_IO16. A table cut short by the end of the descriptor
    // gives the pins that are there.
    for (unsigned pin = 0; pin < 17 && pins.has(pin, 1); ++pin) {
        const auto function = PIN_VALUE_TABLE.find(pins.byte(pin));
        if (function == PIN_VALUE_TABLE.end())
            continue;
        // Codes 1 ("ORST") and 2 ("QSPI") name a pin by its use in that scheme.
        const char* value = function->second.c_str();
        // Both function tables have 16 entries, so pin 16 keeps the plain name "ORST" or "QSPI"
        // instead of reading past them.
        if (function->first == 1 && pin < 16)
            value = ORSTX8_PIN_FUNCTIONS[pin];
        else if (function->first == 2 && pin < 16)
            value = ASX4_PIN_FUNCTIONS[pin];
        keys.emplace_back(pgmtcl_text({"SDM_IO", pgmtcl_decimal(int(pin))}), value);
    }
    if (!keys.empty())
        groups.emplace_back("Configuration Pin Options", std::move(keys));
}

// The whole block must be present, since the fields below are read without further tests. Byte 7
// decides whether anything but the version and the enable flag is listed, and byte 1 then chooses
// between one slave address and the full set of bus, device and voltage keys.
void PGMTCL_FILE_PARSER_RBF::get_power_management_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data)
{
    RBF_BYTES p(nullptr, 0);
    if (!get_io_table(data, POWER_BLOCK_FIELD, p) || !p.has(0, POWER_BLOCK_BYTES))
        return;
    PGMTCL_FILE_INFO_KEYS keys;
    keys.reserve(24);
    keys.emplace_back("Version", uint_to_string(p.byte(0)));
    keys.emplace_back("VID enable", bool_to_string(p.byte(7) == 1));
    if (p.byte(7) == 1) {
        keys.emplace_back("VID mode of operation",
                          rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_MODE_descriptor(), int(p.byte(1))));
        if (p.byte(1) == 1) {
            // Bus addresses have 7 bits, so the mask drops the rest of the word: 0x00C7 gives 47.
            keys.emplace_back("Device address in PMBus Slave mode (Hex)", std::string(pgmtcl_hex(p.word(8) & 0x7F, 2)));
        } else {
            keys.emplace_back("Bus speed mode",
                              rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_BUS_SPEED_descriptor(), int(p.byte(5))));
            // Codes 1 to 11 are translated to the enum's own numbers, for example 5 to 10. Code 0
            // and codes from 12 up are used unchanged, which also keeps the index inside the
            // 12-entry table.
            const unsigned code = p.byte(6);
            const int type = int(code >= 1 && code <= 11 ? SLAVE_DEVICE_TYPE_BY_CODE[code] : code);
            const std::string& type_name = rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_descriptor(), type);
            // A number that the enum does not have is still shown, as "UNKNOWN (n)", so the stored
            // code is not lost from the report.
            keys.emplace_back("Slave device type", PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_IsValid(type)
                                                       ? type_name
                                                       : pgmtcl_text({"UNKNOWN (", pgmtcl_decimal(type), ")"}));
            // Eight u16 addresses fill bytes 8 to 23, directly before the coefficients. Unused
            // ones are listed as well, whatever they hold.
            for (unsigned i = 0; i < 8; ++i)
                keys.emplace_back(pgmtcl_text({"PMBus device ", pgmtcl_decimal(int(i)), " slave address (Hex)"}),
                                  std::string(pgmtcl_hex(p.word(8 + 2 * i) & 0x7F, 2)));
            keys.emplace_back("Voltage output format",
                              rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_VOUT_FORMAT_descriptor(), int(p.byte(29))));
            // The coefficients are signed, so the raw words are narrowed before printing: 0xFFFE
            // is shown as -2, not 65534. The single-byte values below get the same treatment with
            // int8_t.
            keys.emplace_back("Direct format coefficient m", int_to_string(int16_t(p.word(24))));
            keys.emplace_back("Direct format coefficient b", int_to_string(int16_t(p.word(26))));
            keys.emplace_back("Direct format coefficient R", int_to_string(int8_t(p.byte(28))));
            keys.emplace_back("Linear format N", int_to_string(int8_t(p.byte(30))));
            keys.emplace_back("Translated voltage value unit",
                              rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_VOLTAGE_UNIT_descriptor(), int(p.byte(31))));
            keys.emplace_back("Enable PAGE command", bool_to_string(p.byte(40) == 1));
            keys.emplace_back("Page value", pgmtcl_text({"0x", pgmtcl_hex(p.byte(39), 2)}));
            if (m_family_code == 29 || m_family_code == 67) {
                const bool other = type_name == "OTHER";
                keys.emplace_back("Enable status byte", bool_to_string(p.byte(46) == (other ? 1u : 0u)));
                keys.emplace_back("Enable PMF Diagnostic", bool_to_string((p.byte(46) & 2) != 0));
            }
        }
    }
    groups.emplace_back("Power Management & VID", std::move(keys));
}

// Offset 280 is read here from a CORE or SCRB descriptor. The general settings read the same
// offset of an IO-type descriptor with another mask, so what a bit means depends on the section it
// comes from.
void PGMTCL_FILE_PARSER_RBF::get_error_detection_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data)
{
    const BITASM_DATA* descriptor = rbf_main_descriptor(data, SCRUBBING_SECTIONS);
    if (descriptor == nullptr)
        return;
    const RBF_BYTES d(*descriptor);
    PGMTCL_FILE_INFO_KEYS keys;
    keys.reserve(4);
    keys.emplace_back("Enable internal scrubbing", bool_to_string((d.byte(154) & 1) != 0));
    keys.emplace_back("Allow SEU fault injection", bool_to_string((d.dword(280) & 1) != 0));
    if (version_1_5()) {
        unsigned counter = 0;
        // Slot type 6 is a flag, so this adds "TRUE" or "FALSE" for external scrubbing, or no key
        // at all when the descriptor has no provided-slot table.
        get_sptab_provided_table(counter, keys, *descriptor, 6);
        keys.emplace_back("Enable CRAM integrity check", bool_to_string((d.dword(400) & 0x10) != 0));
    }
    groups.emplace_back("Error Detection CRC", std::move(keys));
}

// Slot type 2 is a flag type, which leaves a key whenever the table is there. The group is
// therefore missing only when the descriptor or its provided-slot table is.
void PGMTCL_FILE_PARSER_RBF::get_cvp_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data)
{
    const BITASM_DATA* descriptor = rbf_main_descriptor(data, RBF_IO_SECTIONS);
    if (descriptor == nullptr)
        return;
    PGMTCL_FILE_INFO_KEYS keys;
    unsigned counter = 0;
    get_sptab_provided_table(counter, keys, *descriptor, 2);
    if (!keys.empty())
        groups.emplace_back("CvP settings", std::move(keys));
}

// The order of the three lookups fixes the numbers in the keys. If CORE has two type 1 slots they
// are POF0 and POF1, and the first match in the PR tables becomes POF2, so moving a call renumbers
// the report.
void PGMTCL_FILE_PARSER_RBF::get_partial_reconfig_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data)
{
    PGMTCL_FILE_INFO_KEYS keys;
    // One numbering across the CORE table and the PR used and provided tables.
    unsigned counter = 0;
    if (const BITASM_DATA* core = rbf_main_descriptor(data, CORE_SECTION))
        get_sptab_provided_table(counter, keys, *core, 1);
    if (const BITASM_DATA* pr = rbf_main_descriptor(data, PR_SECTION)) {
        get_sutab_provided_table(counter, keys, *pr, 1);
        get_sptab_provided_table(counter, keys, *pr, 1);
    }
    if (!keys.empty())
        groups.emplace_back("Partial Reconfiguration", std::move(keys));
}

void PGMTCL_FILE_PARSER_RBF::get_temperature_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data)
{
    // The version is tested first, so for other versions no descriptor is looked up and no group
    // is added. FBRC is not searched here.
    const BITASM_DATA* descriptor = version_1_5() ? rbf_main_descriptor(data, DEVICE_IO_SECTIONS) : nullptr;
    if (descriptor == nullptr)
        return;
    // The degree sign is the single byte 0xB0 (ISO 8859-1).
    PGMTCL_FILE_INFO_KEYS keys;
    // The literal is split on purpose: C is a hex digit, so in one piece it would be read as part
    // of the escape. A stored byte of 100 is shown as 100 degrees. The text is not valid UTF-8,
    // which matters to code that passes it on.
    keys.emplace_back("Temperature threshold", pgmtcl_text({pgmtcl_decimal(int(RBF_BYTES(*descriptor).byte(336))), "\xB0" "C"}));
    groups.emplace_back("Temperature", std::move(keys));
}

// Two families are handled: 52 has a single flag bit in the descriptor, and 29 has a separate
// block with a distribution point. Others get no lookup and no group.
void PGMTCL_FILE_PARSER_RBF::get_attestation_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data)
{
    PGMTCL_FILE_INFO_KEYS keys;
    const BITASM_DATA* descriptor =
        m_family_code == 52 || m_family_code == 29 ? rbf_main_descriptor(data, DEVICE_IO_SECTIONS) : nullptr;
    if (descriptor != nullptr) {
        const RBF_BYTES d(*descriptor);
        if (m_family_code == 52) {
            keys.emplace_back("Enable Pelvra 10 attestation commands", bool_to_string((d.dword(280) & 4) != 0));
        } else {
            const unsigned offset = d.dword(ATTESTATION_FIELD) & 0xFFFF;
            // Bytes 0 to 10 of the block are read below, hence the test for 11 bytes from its
            // start.
            if (offset != 0 && d.has(offset, 11)) {
                const RBF_BYTES a = d.from(offset);
                // The text starts after three parts whose sizes are added up: with a u32 of 16 and
                // bytes 4 and 6 it is at 26, counted from the start of the block. The sum is made
                // in 64 bits so that a large u32 cannot wrap round to a small offset and pass the
                // test below.
                const uint64_t start = uint64_t(a.dword(0)) + a.byte(8) + a.byte(9);
                const unsigned length = a.byte(10);
                if (a.has(start, length))
                    keys.emplace_back("CRL distribution point",
                                      pgmtcl_text({"https://", std::string_view(reinterpret_cast<const char*>(a.data + start), length)}));
            }
        }
    }
    if (!keys.empty())
        groups.emplace_back("Attestation", std::move(keys));
}
