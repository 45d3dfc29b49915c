// File inspection: picking a reader for a path and the report tree it fills.
#include "pgmtcl_file_parser.h"

#include "pgmtcl_file_parser_text.h"
#include "sup_mem.h"

namespace {

// Turns a file's report into text and supplies helpers for filling one. A report nests sections,
// groups and key-value pairs; the text form of get_file_info first has the other overload fill it,
// then sizes the string with rendered_size and writes the lines. Those two walk the report in the
// same way and must change together. read_signature_chain adds signature keys in a short or a
// detailed form, depending on m_detailed_signature.
const std::string SECTION_RULE(50, '#');
const std::string GROUP_RULE(50, '=');

void append_line(std::string& text, const std::string& line)
{
    text += line;
    text += '\n';
}

// The bytes get_file_info(std::string&) writes for `report`, so that the
// text is allocated once however large the report grows.
size_t rendered_size(const PGMTCL_FILE_INFO_REPORT& report)
{
    size_t size = 0;
    for (const auto& [section_title, groups] : report) {
        // A titled section costs two rules of 50 characters and the title, each with its newline.
        if (!section_title.empty())
            size += 2 * (SECTION_RULE.size() + 1) + section_title.size() + 1;
        for (const auto& [group_title, keys] : groups) {
            // The two extra bytes are the newline after the title and the blank line that closes
            // the group.
            size += 2 * (GROUP_RULE.size() + 1) + group_title.size() + 1 + 1;
            // The 3 stands for ": " and the newline: "Signed" with "True" takes 6 + 4 + 3 = 13
            // bytes.
            for (const auto& [key, value] : keys)
                size += key.size() + value.size() + 3;
        }
    }
    return size;
}

// The two cancellation keys of a chain, each only when its text is not empty.
void append_cancellation_keys(PGMTCL_FILE_INFO_KEYS& keys, const std::string& prefix,
                              const BITASM_SIGNATURE_CHAIN_INFO& chain)
{
    if (!chain.keychain_cancellation_id.empty())
        keys.emplace_back(prefix + "Keychain can be cancelled by ID", chain.keychain_cancellation_id);
    if (!chain.signature_cancellation_id.empty())
        keys.emplace_back(prefix + "Signature can be cancelled by ID", chain.signature_cancellation_id);
}

} // namespace

// Signature output starts in the short form, which describes just the last chain.
PGMTCL_FILE_PARSER::PGMTCL_FILE_PARSER(FIO_PATH path, Tcl_Interp* interp)
    : m_path(std::move(path)), m_interp(interp), m_detailed_signature(false)
{
}

PGMTCL_FILE_PARSER::~PGMTCL_FILE_PARSER() = default;

bool PGMTCL_FILE_PARSER::get_file_info(std::string& text)
{
    PGMTCL_FILE_INFO_REPORT report;
    // The report is built before text is touched, so on failure the caller's string keeps its old
    // content.
    if (!get_file_info(report))
        return false;
    text.clear();
    text.reserve(rendered_size(report));
    for (const auto& [section_title, groups] : report) {
        // A section without a title gets no banner, but its groups are still written.
        if (!section_title.empty()) {
            append_line(text, SECTION_RULE);
            append_line(text, section_title);
            append_line(text, SECTION_RULE);
        }
        for (const auto& [group_title, keys] : groups) {
            append_line(text, GROUP_RULE);
            append_line(text, group_title);
            append_line(text, GROUP_RULE);
            // The line "%s: %s\n" of key and value, written as data: a '%' in
            // either stays as it is. Appended in place, since a report can
            // hold millions of keys.
            for (const auto& [key, value] : keys) {
                text += key;
                text += ": ";
                text += value;
                text += '\n';
            }
            text += '\n';
        }
    }
    return true;
}

// An empty list is handled first, so even a key file reports "Signed: False" when it has no
// chains. The short form then reads chains.back(), which relies on that check.
void PGMTCL_FILE_PARSER::read_signature_chain(std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains,
                                              PGMTCL_FILE_INFO_KEYS& keys)
{
    if (chains.empty()) {
        keys.emplace_back("Signed", "False");
        return;
    }
    if (!m_detailed_signature) {
        const BITASM_SIGNATURE_CHAIN_INFO& chain = chains.back();
        // A key file holds a keychain, not a signed design.
        if (fio_get_extension_type(m_path.extension()) != FIO_EXTENSION_TYPE_ZKY)
            keys.emplace_back("Signed", "True");
        keys.emplace_back("Keychain permission", chain.keychain_permission);
        append_cancellation_keys(keys, "", chain);
        return;
    }
    std::string chain_prefix;
    std::string entry_prefix;
    for (size_t i = 0; i < chains.size(); ++i) {
        const BITASM_SIGNATURE_CHAIN_INFO& chain = chains[i];
        // Numbering starts at 0, and the trailing space lets the key name follow directly, as in
        // "Signature chain #0 Fuse".
        MEM_DETAIL::stl_raw_sprintf(&chain_prefix, "Signature chain #%d ", int(i));
        keys.emplace_back(chain_prefix + "Fuse", chain.fuse);
        keys.emplace_back(chain_prefix + "Keychain permission", chain.keychain_permission);
        append_cancellation_keys(keys, chain_prefix, chain);
        for (size_t j = 0; j < chain.entries.size(); ++j) {
            const BITASM_SIGNATURE_ENTRY_INFO& entry = chain.entries[j];
            // Entries carry both numbers, such as "Signature chain #0 Entry#1 Curve", which keeps
            // keys of different chains and entries apart.
            MEM_DETAIL::stl_raw_sprintf(&entry_prefix, "Signature chain #%d Entry#%d ", int(i), int(j));
            keys.emplace_back(entry_prefix + "Curve", entry.curve);
            keys.emplace_back(entry_prefix + "X", entry.x);
            keys.emplace_back(entry_prefix + "Y", entry.y);
            if (!entry.permission.empty())
                keys.emplace_back(entry_prefix + "Permission", entry.permission);
            if (!entry.cancellation_id.empty())
                keys.emplace_back(entry_prefix + "Cancellation", entry.cancellation_id);
        }
    }
}

std::string PGMTCL_FILE_PARSER::bool_to_string(bool value)
{
    // Upper case, unlike the "True" and "False" that read_signature_chain writes for its "Signed"
    // key.
    return value ? "TRUE" : "FALSE";
}

std::string PGMTCL_FILE_PARSER::uint_to_string(unsigned int value)
{
    return std::string(pgmtcl_decimal(value));
}

std::string PGMTCL_FILE_PARSER::int_to_string(int value)
{
    return std::string(pgmtcl_decimal(value));
}

std::string PGMTCL_FILE_PARSER::word_to_hex_string(unsigned short value)
{
    // The digit count follows the width of the type: 4 for 16 bits here, 8 and 16 in the two
    // functions below.
    return pgmtcl_text({"0x", pgmtcl_hex(value, 4)});
}

std::string PGMTCL_FILE_PARSER::dword_to_hex_string(unsigned int value)
{
    return pgmtcl_text({"0x", pgmtcl_hex(value, 8)});
}

std::string PGMTCL_FILE_PARSER::qword_to_hex_string(unsigned long long value)
{
    return pgmtcl_text({"0x", pgmtcl_hex(value, 16)});
}
