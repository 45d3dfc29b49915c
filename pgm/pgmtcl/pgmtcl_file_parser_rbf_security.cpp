// The RBF reader's entries, security groups, signature blocks and firmware
// section.
#include "pgmtcl_file_parser_rbf.h"
#include "pgmtcl_file_parser_rbf_bytes.h"
#include "pgmtcl_file_parser_text.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "bitasm_mgr.h"
#include "dev_part_manager.h"
#include "pgm_device_index.h"
#include "pgm_options.pb.h"

#include <iterator>
#include <memory>
#include <stdexcept>

namespace {

// Turns an analysed configuration image into groups of key and text pairs for the report.
// get_file_info reads the file, hands its bytes to the analyser, walks the same bytes for
// signature blocks, and then get_rbf_info_groups runs the settings methods one after another over
// both descriptor lists. The family code and version set by take_device choose field layouts and
// rows, so they must be in place before those methods run. The signature walk also fills
// m_section_offsets, which the per-section groups look up by name. When the analyser gives no
// usable answer, the image's start is read directly as a firmware section.
const unsigned SECTION_MAGIC = 0x97566593;
const unsigned FIRMWARE_MAGIC = 0x62294895;
// Unit of the signature walk: a section's header takes one block and the signature copy is the
// block right after it.
const unsigned BLOCK = 4096;
const RBF_SECTION CMF_SECTION("CMF");

// Frees the bytes of both descriptor lists on every way out.
struct DATA_LISTS {
    std::vector<BITASM_DATA> main;
    std::vector<BITASM_DATA> signatures;
    ~DATA_LISTS()
    {
        bitasm_free_data_list(main);
        bitasm_free_data_list(signatures);
    }
};

// n must stay below 32, since a shift by the full width of the word is undefined. For example,
// bit(0x80000000, 31) is true and bit(0x80000000, 30) is false.
bool bit(unsigned word, unsigned n)
{
    return ((word >> n) & 1) != 0;
}

} // namespace

// Sets the family code and version that the settings methods branch on. An unknown device name
// leaves both as they were, so values from an earlier call carry over.
void PGMTCL_FILE_PARSER_RBF::take_device(const std::string& name, bool need_format)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name, nullptr);
    if (device == nullptr)
        return;
    const PGM_DEVICE_FORMAT* format = device->get_device_format();
    // With need_format set, a device without a format changes nothing at all. Without it the
    // family is still taken, and only the version is left alone.
    if (need_format && format == nullptr)
        return;
    m_family_code = device->get_family_type();
    if (format == nullptr || !format->has_version)
        return;
    // A version text that is no number keeps the version as it was.
    try {
        // std::stof reads the leading number and ignores the rest, so "1.5.2" gives 1.5. It throws
        // when no number leads the text or the value does not fit a float.
        m_version = std::stof(format->version);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

// Adds one report entry with an empty title on success. Both failure ways post a message before
// they return false, so a caller need not post another.
bool PGMTCL_FILE_PARSER_RBF::get_file_info(PGMTCL_FILE_INFO_REPORT& report)
{
    const std::string& path = m_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(path), m_interp);
        return false;
    }
    // The file is read once (images run to hundreds of MB): the analyser,
    // the signature walk and the firmware-image fallback share its bytes.
    // One that cannot be read goes to the analyser by name, which says why.
    unsigned size = 0;
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    DATA_LISTS lists;
    BITASM_BITSTREAM_INFO info;
    const std::string failure = bytes ? BITASM_MGR::analyze_bitstream(bytes.get(), size, lists.main, info, false, false)
                                      : BITASM_MGR::analyze_bitstream(path, lists.main, info, false);
    PGMTCL_FILE_INFO_GROUPS groups;
    // An empty failure text is not enough: the device name feeds take_device, and without at least
    // one descriptor there would be nothing to read settings from. When one of the four is
    // missing, the firmware section route is tried instead.
    if (failure.empty() && !info.device_name.empty() && !info.second_text.empty() && !lists.main.empty()) {
        // The format is not demanded here, so a device that has none still sets its family, which
        // decides how signature slots are read.
        take_device(info.device_name, false);
        // One signature block a section.
        lists.signatures.reserve(lists.main.size());
        // Must run before the groups are built, because it fills both the signature list and the
        // section offsets that they use. With null bytes it adds nothing.
        get_signature_vector(bytes.get(), size, lists.signatures);
        get_rbf_info_groups(groups, info, lists.main, lists.signatures);
    } else if (!settings_from_cmf(groups, bytes.get(), size)) {
        // failure holds the analyser's text. It is empty here when the analyser reported no error
        // but left out the name, the second text or the descriptors.
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::CORRUPTED_FILE(path, "invalid", failure), m_interp);
        return false;
    }
    report.emplace_back("", std::move(groups));
    return true;
}

// Entry for callers that have already analysed a piece, such as the flash-image reader. It demands
// a device format, so a device without one keeps the family and version of the piece before. The
// lists stay the caller's to free.
void PGMTCL_FILE_PARSER_RBF::get_rbf_info(PGMTCL_FILE_INFO_GROUPS& groups, BITASM_BITSTREAM_INFO& info,
                                          DATA_LIST& data, DATA_LIST& signatures)
{
    take_device(info.device_name, true);
    get_rbf_info_groups(groups, info, data, signatures);
}

// Appends to groups without clearing it, and the order of the calls is the order of the groups in
// the report. A method whose descriptor is not found can add no group, so the reserved number is
// an upper bound: three signatures reserve 13 + 3 = 16 places.
void PGMTCL_FILE_PARSER_RBF::get_rbf_info_groups(PGMTCL_FILE_INFO_GROUPS& groups, const BITASM_BITSTREAM_INFO& info,
                                                 const DATA_LIST& data, const DATA_LIST& signatures)
{
    // Thirteen settings groups at most, and one group per signed section.
    groups.reserve(groups.size() + 13 + signatures.size());
    get_general_settings(groups, info, data);
    get_configuration_settings(groups, info, data);
    get_configuration_pin_options(groups, data);
    get_power_management_settings(groups, data);
    get_error_detection_settings(groups, data);
    get_cvp_settings(groups, data);
    get_partial_reconfig_settings(groups, data);
    get_security_settings(groups, data, signatures);
    get_anti_tamper_settings(groups, data);
    get_temperature_settings(groups, data);
    get_attestation_settings(groups, data);
    get_security_options(groups, data);
    get_cmf_section_settings(groups, data, signatures);
    get_main_section_settings(groups, data, signatures);
}

// Hops from section to section by the length in each header, copies the block after each header
// into signatures, and notes where each named section starts. It appends, so one list can gather
// several walks, and the caller has to free the copies. Null bytes, fewer than two blocks, or a
// size that is no multiple of 4096 add nothing.
void PGMTCL_FILE_PARSER_RBF::get_signature_vector(const unsigned char* bytes, unsigned size, DATA_LIST& signatures)
{
    if (bytes == nullptr || size < 2 * BLOCK || size % BLOCK != 0)
        return;
    // Offsets belong to one walk only, so those of an earlier image are dropped here. Within a
    // walk a name that comes twice keeps its last offset.
    m_section_offsets.clear();
    const RBF_BYTES file(bytes, size);
    const unsigned char* name = nullptr; // the section's name field
    // Name and length live outside the loop because a block with neither magic reuses those of the
    // section before it.
    uint64_t length = 0;
    // The walk ends at a block whose signature copy would pass the end, at a
    // first block with neither magic, and at a length of 0; what it
    // gathered up to there is kept.
    for (uint64_t offset = 0; file.has(offset + BLOCK, BLOCK);) {
        // The loop condition has already shown that this block and the next lie inside, so the
        // header reads below, which end at byte 1040, need no checks of their own.
        const unsigned magic = file.dword(offset);
        if (magic == FIRMWARE_MAGIC) {
            // A firmware section keeps its length at 1032 and its name at 1036, an ordinary one at
            // 8 and 12. In both, the four name bytes directly follow the length.
            length = file.dword(offset + 1032);
            name = bytes + offset + 1036;
        } else if (magic == SECTION_MAGIC) {
            length = file.dword(offset + 8);
            name = bytes + offset + 12;
        }
        // This also protects the use of name below: name is null only until a magic has been met,
        // and length is still 0 then. A length of 0 would keep the walk on the same block for
        // ever.
        if (length == 0)
            break;
        // A block with neither magic stands for the section before it again.
        m_section_offsets[PGM_COMMON::get_null_termination_string(name, 4)] = unsigned(offset);
        BITASM_DATA record;
        record.size = BLOCK;
        // The copy belongs to the record, so it outlives the file's bytes. It comes from new[],
        // and whoever clears the list must release it with delete[].
        record.data = new unsigned char[BLOCK];
        std::copy(bytes + offset + BLOCK, bytes + offset + 2 * BLOCK, record.data);
        // The type comes from the name field, which lets the signature be matched later with the
        // main descriptor of the same section.
        record.type = bitasm_section_type_of_word(bitasm_field_word(name));
        signatures.push_back(record);
        // offset has 64 bits, so adding a 32-bit length cannot wrap it back to an earlier block.
        offset += length;
        if (offset + BLOCK >= size)
            break;
    }
}

// Reads the file itself and releases the bytes on return, which works because the walk copies each
// signature block. A file that cannot be read gives null bytes, and the list stays as it was.
void PGMTCL_FILE_PARSER_RBF::get_signature_vector(const std::string& path, DATA_LIST& signatures)
{
    unsigned size = 0;
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    get_signature_vector(bytes.get(), size, signatures);
}

// Pairs the section's main descriptor with its signature block by name and appends the chain's
// keys. If either is missing, keys is left unchanged.
void PGMTCL_FILE_PARSER_RBF::read_signature_block(PGMTCL_FILE_INFO_KEYS& keys, const std::string& name,
                                                  const DATA_LIST& data, const DATA_LIST& signatures)
{
    const RBF_SECTION section(name);
    const BITASM_DATA* main = rbf_main_descriptor(data, section);
    const BITASM_DATA* signature = main != nullptr ? rbf_signature_descriptor(signatures, section) : nullptr;
    if (signature == nullptr)
        return;
    // The analyser is told which signature layout to read. Family 52 differs from the others here
    // just as it does in the slot test of get_security_settings.
    const char* generation = m_family_code == 52 ? "goskin" : "ternava";
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    // The analyser reads a whole 4 KB block.
    if (signature->data != nullptr && signature->size >= BLOCK)
        BITASM_MGR::analyze_signature_block(main->data, signature->data, generation, chains);
    read_signature_chain(std::move(chains), keys);
}

// Goes through the security sections in their fixed order and merges what they say. A signature
// found once stays found and full encryption is final, but a partial result can still be replaced
// by a later section. The search ends as soon as both signed and fully encrypted are known.
void PGMTCL_FILE_PARSER_RBF::get_security_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data,
                                                   const DATA_LIST& signatures)
{
    bool is_signed = false, encrypted = false, partial = false;
    std::string storage, ratio, scrambling, ownership;
    for (const RBF_SECTION& section : RBF_SECURITY_SECTIONS) {
        if (is_signed && encrypted)
            break;
        const BITASM_DATA* signature = is_signed ? nullptr : rbf_signature_descriptor(signatures, section);
        if (signature != nullptr) {
            const RBF_BYTES s(*signature);
            if (s.has(64, 32)) {
                // Both layouts fill the same 32 bytes from offset 64. Family 52 has four pairs of
                // words (4 x 8 bytes), and a pair counts only if both words are non-zero. The
                // others have eight single words (8 x 4 bytes), of which one non-zero word is
                // enough.
                for (unsigned i = 0; i < (m_family_code == 52 ? 4u : 8u) && !is_signed; ++i)
                    is_signed = m_family_code == 52 ? s.dword(64 + 8 * i) != 0 && s.dword(68 + 8 * i) != 0
                                                    : s.dword(64 + 4 * i) != 0;
            }
        }
        // Once full encryption is known, later sections are looked at for a signature only, so
        // they cannot overwrite the storage, ratio or scrambling texts.
        const BITASM_DATA* main = encrypted ? nullptr : rbf_main_descriptor(data, section);
        if (main == nullptr)
            continue;
        const RBF_BYTES d(*main);
        // The low byte of this word selects the key, and bit 31 must agree with the byte at 0xFF6.
        // A word of 2 with a non-zero byte means full encryption with key 2, while 0x80000002 with
        // a zero byte means partial encryption with the same key.
        const unsigned select = d.dword(0xFF0);
        const unsigned v = select & 0xFF;
        const bool full = d.byte(0xFF6) != 0;
        bool just_set = false;
        // A selector of 0 or 0xFF means no key, and this also takes back a partial result from an
        // earlier section.
        if (v == 0 || v == 0xFF) {
            encrypted = partial = false;
        } else if (full && !bit(select, 31)) {
            encrypted = just_set = true;
            partial = false;
        } else if (!full && bit(select, 31)) {
            // encrypted is already false here, since a main descriptor is only fetched while it
            // is. The two flags are therefore never true together.
            partial = just_set = true;
        } else {
            // The flag byte and bit 31 contradict each other, which counts as not encrypted.
            encrypted = partial = false;
        }
        // The key texts are taken only from a section that has just set a flag, so they describe
        // the section the final answer came from.
        if (just_set) {
            // The selector is read differently from 1.5 on: 3 gives the fixed off-chip text and 4
            // is unknown, while below 1.5 the values 1 to 4 map to the enum values 0 to 3. A
            // selector of 5 reads as UNKNOWN_STORAGE_LOCATION (5) in both.
            if (version_1_5())
                storage = v == 1   ? rbf_enum_name(PB::OPTIONS_SDM_KEY_SELECT_descriptor(), 0)
                          : v == 2 ? rbf_enum_name(PB::OPTIONS_SDM_KEY_SELECT_descriptor(), 1)
                          : v == 3 ? std::string("OFF-CHIP (QSPI)")
                                   : pgmtcl_text({"UNKNOWN_STORAGE_LOCATION (", pgmtcl_decimal(int(v)), ")"});
            else
                storage = v <= 4 ? rbf_enum_name(PB::OPTIONS_SDM_KEY_SELECT_descriptor(), int(v) - 1)
                                 : pgmtcl_text({"UNKNOWN_STORAGE_LOCATION (", pgmtcl_decimal(int(v)), ")"});
            // Zero turns the key update off; another value is shown as a ratio, so 31 gives
            // "31:1".
            ratio = d.dword(276) == 0 ? std::string("DISABLED") : pgmtcl_text({pgmtcl_decimal(int(d.dword(276))), ":1"});
            scrambling = bool_to_string(d.dword(284) != 0);
        }
        // Set for every main descriptor read, encrypted or not, so the last one read decides.
        ownership = bool_to_string(bit(d.dword(304), 0));
    }
    bool multi_authority = false;
    // Multi-authority is looked for only in a signed image of a family other than 52. For an image
    // of family 52 that is signed, the key is still shown, with the value false.
    if (is_signed && m_family_code != 52) {
        // Records of the CORE and PR sections as the analyser gave them.
        for (const BITASM_DATA& record : data) {
            if ((record.type != 4 && record.type != 5) || multi_authority)
                continue;
            const RBF_BYTES d(record);
            unsigned offset = 0, count = 0;
            if (!rbf_slot_table(record, RBF_PROVIDED_SLOTS_FIELD, offset, count))
                continue;
            const RBF_BYTES t = d.from(offset);
            // Entries vary in size and each begins with its own length byte, so at moves by that
            // byte: lengths of 48 and 60 put the third entry at 108.
            uint64_t at = 0;
            for (unsigned visited = 0; visited < count && !multi_authority; ++visited) {
                // A length of 0 would never move on, and an entry that passes the end cannot be
                // read, so either one ends the table early whatever count says.
                if (!t.has(at, 4) || t.byte(at) == 0 || !t.has(at, t.byte(at)))
                    break;
                // The marker and kind lie at entry offsets 40 and 44.
                multi_authority = t.byte(at + 3) == 1 && t.has(at + 40, 8) && t.byte(at + 40) == 1 &&
                                  (t.dword(at + 44) == 2 || t.dword(at + 44) == 4);
                at += t.byte(at);
            }
        }
    }
    PGMTCL_FILE_INFO_KEYS keys;
    keys.reserve(7);
    keys.emplace_back("Bitstream signed", bool_to_string(is_signed));
    if (is_signed)
        keys.emplace_back("Enable multi-authority", bool_to_string(multi_authority));
    // Partial wins over the plain yes or no because encrypted is false in that case and would hide
    // it.
    keys.emplace_back("Bitstream encrypted", partial ? std::string("PARTIAL") : bool_to_string(encrypted));
    if (encrypted || partial) {
        keys.emplace_back("Encryption key storage location", std::move(storage));
        if (!version_1_5())
            keys.emplace_back("Encryption update ratio", std::move(ratio));
        keys.emplace_back("Enable scrambling", std::move(scrambling));
    }
    if (version_1_5())
        keys.emplace_back("Ownership Transfer Mode", std::move(ownership));
    groups.emplace_back("Security", std::move(keys));
}

// Decodes four consecutive words: the first holds the main switch, the response level and the
// self-kill bits 8 to 11, and the next three hold the frequency, temperature and voltage limits
// with their enable bits at the top.
void PGMTCL_FILE_PARSER_RBF::get_anti_tamper_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data)
{
    const BITASM_DATA* descriptor = rbf_main_descriptor(data, RBF_IO_SECTIONS);
    if (descriptor == nullptr)
        return;
    const RBF_BYTES d(*descriptor);
    const unsigned w0 = d.dword(320);
    const google::protobuf::EnumDescriptor* levels = PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_descriptor();
    PGMTCL_FILE_INFO_KEYS keys;
    // With the main switch off, the other words are not shown, and the group has just the one key
    // with level 0.
    if (!bit(w0, 0)) {
        keys.emplace_back("Anti-tamper response", rbf_enum_name(levels, 0));
        groups.emplace_back("Anti-Tamper", std::move(keys));
        return;
    }
    const unsigned w1 = d.dword(324), w2 = d.dword(328), w3 = d.dword(332);
    keys.reserve(16);
    // Temperatures are signed bytes in degrees, shown with the code-page-437
    // degree sign 0xF8 and "c".
    const char* degrees = "\xF8" "c";
    // Bits 4 and 5 hold the level less one, because level 0 stands for the switch being off. A
    // word of 0x21 has the switch on and 2 in these bits, which gives level 3.
    keys.emplace_back("Anti-tamper response", rbf_enum_name(levels, int((w0 >> 4) & 3) + 1));
    keys.emplace_back("Enable FPGA tamper detection", bool_to_string(bit(w0, 1)));
    keys.emplace_back("Enable FPGA tamper device self-kill", bool_to_string(bit(w0, 11)));
    keys.emplace_back("Enable frequency tamper detection", bool_to_string(bit(w1, 31)));
    keys.emplace_back("Enable frequency tamper device self-kill", bool_to_string(bit(w0, 8)));
    keys.emplace_back("Frequency tamper detection range", pgmtcl_text({"+/-", pgmtcl_decimal(int(w1 & 0xFF)), "%"}));
    keys.emplace_back("Enable temperature tamper detection", bool_to_string(bit(w2, 31)));
    keys.emplace_back("Enable temperature tamper device self-kill", bool_to_string(bit(w0, 9)));
    // The cast to int8_t brings back the sign: 0xD8 is shown as -40 rather than 216. The upper
    // bound sits in bits 19 to 26 and the lower in bits 3 to 10.
    keys.emplace_back("Temperature tamper upper bound", pgmtcl_text({pgmtcl_decimal(int8_t((w2 >> 19) & 0xFF)), degrees}));
    keys.emplace_back("Temperature tamper lower bound", pgmtcl_text({pgmtcl_decimal(int8_t((w2 >> 3) & 0xFF)), degrees}));
    keys.emplace_back("Enable VCCL voltage tamper detection", bool_to_string(bit(w3, 31)));
    keys.emplace_back("Enable VCCL SDM voltage tamper detection", bool_to_string(bit(w3, 30)));
    if (version_1_5())
        keys.emplace_back("Enable VCCL HPS voltage tamper detection", bool_to_string(bit(w3, 29)));
    keys.emplace_back("Enable voltage tamper device self-kill", bool_to_string(bit(w0, 10)));
    keys.emplace_back("Voltage tamper detection trigger", pgmtcl_text({pgmtcl_decimal(int(w3 & 0xFF)), "%"}));
    groups.emplace_back("Anti-Tamper", std::move(keys));
}

// Reads two-bit fuse fields by table from the first matching security section. A new option needs
// only a new row, and the row order is the order in the report.
void PGMTCL_FILE_PARSER_RBF::get_security_options(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data)
{
    const BITASM_DATA* descriptor = rbf_main_descriptor(data, RBF_SECURITY_SECTIONS);
    if (descriptor == nullptr)
        return;
    const RBF_BYTES d(*descriptor);
    struct FUSE_ROW {
        const char* key;
        unsigned byte;   // descriptor offset
        unsigned shift;  // of the 2-bit field
        int version;     // 0 every version, 1 only 1.5 or later, -1 only below 1.5
    };
    static const FUSE_ROW ROWS[] = {
        {"Disable JTAG", 256, 2, 0},
        {"Force SDM clock to internal oscillator", 256, 4, 0},
        {"Use UDS Tavio PUF", 257, 0, 1},
        {"User UDS Tavio PUF", 258, 6, 1},
        {"Force encryption key update", 257, 2, -1},
        {"Disable virtual eFuses", 259, 0, 0},
        {"Lock security eFuses", 259, 2, 0},
        {"Disable HPS debug", 259, 6, 0},
        {"Disable encryption key in eFuses", 260, 0, 0},
        {"Disable encryption key in BBRAM", 260, 2, 0},
        {"Disable Intrinsic ID PUF-wrapped encryption key in Quad SPI", 260, 4, 0},
    };
    const google::protobuf::EnumDescriptor* fuse_values = PB::OPTIONS_FUSE_ENUM_VALUE_descriptor();
    PGMTCL_FILE_INFO_KEYS keys;
    keys.reserve(std::size(ROWS));
    for (const FUSE_ROW& row : ROWS) {
        // Rows tied to one side of version 1.5 are left out on the other side, so the number of
        // keys depends on the version set by take_device.
        if ((row.version == 1 && !version_1_5()) || (row.version == -1 && version_1_5()))
            continue;
        // The mask leaves 0 to 3, which is used directly as the enum number. If byte 256 is 0x24,
        // the row with shift 2 gives 1 and the row with shift 4 gives 2.
        keys.emplace_back(row.key, rbf_enum_name(fuse_values, int((d.byte(row.byte) >> row.shift) & 3)));
    }
    groups.emplace_back("Security Options", std::move(keys));
}

// Reports the firmware section from its main descriptor, with the signature chain keys last.
// Without such a descriptor it adds no group, and settings_from_cmf relies on that to tell failure
// from success.
void PGMTCL_FILE_PARSER_RBF::get_cmf_section_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data,
                                                      const DATA_LIST& signatures)
{
    const BITASM_DATA* descriptor = rbf_main_descriptor(data, CMF_SECTION);
    if (descriptor == nullptr)
        return;
    const RBF_BYTES cd(*descriptor);
    PGMTCL_FILE_INFO_KEYS keys;
    keys.reserve(20);
    keys.emplace_back("Offset", dword_to_hex_string(0));
    // The top three bytes are shown as major, minor and patch, and the lowest appears only in the
    // hex form: 0x17030200 reads "0x17030200 (23.3.2)".
    const unsigned v = cd.dword(1056);
    keys.emplace_back("Version", pgmtcl_text({"0x", pgmtcl_hex(v, 8), " (", pgmtcl_decimal(int(v >> 24)), ".",
                                              pgmtcl_decimal(int((v >> 16) & 0xFF)), ".",
                                              pgmtcl_decimal(int((v >> 8) & 0xFF)), ")"}));
    // The type lies in bits 2 to 5, so a word of 8 gives 2, TEST. Type 1 is passed over without a
    // key.
    const unsigned type = (cd.dword(1064) >> 2) & 0xF;
    if (type != 1) {
        const char* type_name = type == 0 ? "UNSIGNED" : type == 2 ? "TEST" : type == 3 ? "PRODUCTION_DEBUG" : "UNKNOWN";
        keys.emplace_back("Type", pgmtcl_text({pgmtcl_decimal(int(type)), " (", type_name, ")"}));
    }
    const unsigned upgrades = cd.byte(1094);
    keys.emplace_back("Support firmware upgrade",
                      upgrades != 0 ? pgmtcl_text({bool_to_string(true), " (Max ", pgmtcl_decimal(int(upgrades)), ")"})
                                    : bool_to_string(false));
    // The fields from 0x1F00 on exist only in a descriptor of 8 KB.
    if (cd.has(0x1F00, 4))
        keys.emplace_back("Number of sections following", uint_to_string(cd.dword(0x1F00)));
    static const std::pair<unsigned, const char*> ADDRESSES[] = {
        {0x1F08, "Address of first main section"},  {0x1F10, "Address of second main section"},
        {0x1F18, "Address of third main section"},  {0x1F20, "Address of fourth main section"},
        {0x1F30, "Address of CMF pointer block 0"}, {0x1F38, "Address of CMF pointer block 1"},
        {0x1F40, "Address of factory CMF"},         {0x1F48, "Address of upgrade CMF"},
        {0x1F50, "Address of sub-partition table"},
    };
    // Each address is a 64-bit field, and a zero one is taken as not set and left out.
    for (const auto& [offset, key] : ADDRESSES)
        if (cd.has(offset, 8) && cd.qword(offset) != 0)
            keys.emplace_back(key, qword_to_hex_string(cd.qword(offset)));
    read_signature_block(keys, "CMF", data, signatures);
    groups.emplace_back("CMF Section", std::move(keys));
}

// Takes a path in place of bytes already read. Its result follows settings_from_cmf: true when
// groups holds something at the end, including what the caller put there.
bool PGMTCL_FILE_PARSER_RBF::get_settings_from_cmf(PGMTCL_FILE_INFO_GROUPS& groups, const std::string& path)
{
    unsigned size = 0;
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    return settings_from_cmf(groups, bytes.get(), size);
}

// Treats the start of the image as a firmware section without help from the analyser. It needs at
// least two whole blocks, and it answers true when groups is not empty at the end.
bool PGMTCL_FILE_PARSER_RBF::settings_from_cmf(PGMTCL_FILE_INFO_GROUPS& groups, unsigned char* bytes, unsigned size)
{
    if (bytes == nullptr || size < 2 * BLOCK || size % BLOCK != 0)
        return !groups.empty();
    if (PGM_COMMON::get_dword(bytes) == FIRMWARE_MAGIC) {
        // A device code that is not in the table leaves the family at 0 and adds no General group.
        // For example, code 32 sets family 29.
        m_family_code = 0;
        struct CLASS {
            unsigned code;
            unsigned family;
        };
        static const CLASS CLASSES[] = {{0, 52}, {16, 52}, {32, 29}, {48, 29}, {64, 23}, {80, 67}};
        const unsigned code = PGM_COMMON::get_dword(bytes + 4);
        for (const CLASS& c : CLASSES)
            if (c.code == code) {
                m_family_code = c.family;
                groups.emplace_back("General", PGMTCL_FILE_INFO_KEYS{{"Device family",
                                                                      dstr_get_user_string(DEV_FAMILY_ENUM(c.family))}});
            }
    }
    // No signature walk runs on this route, so the one known offset is entered by hand.
    m_section_offsets.clear();
    m_section_offsets["CMF"] = 0;
    // The whole image is the firmware section's descriptor; its signature
    // block starts at 4096 and runs to the file's end.
    const DATA_LIST main = {BITASM_DATA{size, bytes, BITASM_DATA_TYPE(2)}};
    // Both records only borrow the caller's bytes, so these lists must never go to a function that
    // frees their data. The size test above keeps size - BLOCK from wrapping.
    const DATA_LIST signatures = {BITASM_DATA{size - BLOCK, bytes + BLOCK, BITASM_DATA_TYPE(2)}};
    get_cmf_section_settings(groups, main, signatures);
    return !groups.empty();
}

// Goes by the signature list, so a section appears here only if the walk found its signature block
// and the analyser gave a matching main descriptor.
void PGMTCL_FILE_PARSER_RBF::get_main_section_settings(PGMTCL_FILE_INFO_GROUPS& groups, const DATA_LIST& data,
                                                       const DATA_LIST& signatures)
{
    for (const BITASM_DATA& signature : signatures) {
        // Type 2 is the firmware section, which get_cmf_section_settings has already reported.
        if (signature.type == 0 || signature.type == 2)
            continue;
        const std::string name = get_descriptor_type(signature.type);
        if (rbf_main_descriptor(data, RBF_SECTION(name)) == nullptr)
            continue;
        PGMTCL_FILE_INFO_KEYS keys;
        keys.reserve(5);
        // find is used so that looking up a name without an offset does not insert one; the group
        // then simply lacks that key.
        const auto offset = m_section_offsets.find(name);
        if (offset != m_section_offsets.end())
            keys.emplace_back("Offset", dword_to_hex_string(offset->second));
        read_signature_block(keys, name, data, signatures);
        groups.emplace_back(pgmtcl_text({name, " Section"}), std::move(keys));
    }
}
