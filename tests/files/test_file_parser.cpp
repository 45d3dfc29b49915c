// The file-inspection frame: the factory, the text form of a report, the
// signature keys and the number texts every reader uses.
#include "files_fixture.h"
#include "pgmtcl_file_parser.h"
#include "pgmtcl_mgr.h"

#include "sup_msg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// A reader that reports a fixed tree (or fails), so that the base's text
// form and signature keys can be checked on their own.
class FIXED_PARSER : public PGMTCL_FILE_PARSER {
public:
    // The path need not exist, as these tests read nothing from it. Its extension still counts:
    // read_signature_chain treats a .zky path differently.
    explicit FIXED_PARSER(const std::string& path = "design.sof", bool detailed = false)
        : PGMTCL_FILE_PARSER(FIO_PATH(path), nullptr)
    {
        // Set through the base's member, which decides between the keys of the last chain and the
        // keys of all chains.
        m_detailed_signature = detailed;
    }
    using PGMTCL_FILE_PARSER::get_file_info;
    // Overriding this overload would hide the base's get_file_info(std::string&), which the using
    // line keeps callable. The tree is added even when the call is going to fail, so a test can
    // check that the text form drops a partly filled report.
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override
    {
        report.insert(report.end(), fixed.begin(), fixed.end());
        return succeeds;
    }

    // Set by the test before the call; it stays as it is, so repeated calls add the same tree.
    PGMTCL_FILE_INFO_REPORT fixed;
    bool succeeds = true;
};

// The 50-character rules of the text form: # lines frame a section title, = lines a group title.
const std::string HASHES(50, '#');
const std::string EQUALS(50, '=');

// ---------------------------------------------------------------- factory

struct FactoryCase {
    const char* name;
    const char* class_name; // null: no reader
};

// Besides the known kinds, the rows cover an extension in capitals, a known extension that is not
// the last one, and a name without any.
const FactoryCase FACTORY_CASES[] = {
    {"design.sof", "PGMTCL_FILE_PARSER_SOF"},
    {"region.pmsf", "PGMTCL_FILE_PARSER_PMSF"},
    {"bitstream.rbf", "PGMTCL_FILE_PARSER_RBF"},
    {"image.rpd", "PGMTCL_FILE_PARSER_RPD"},
    {"flash.jic", "PGMTCL_FILE_PARSER_JIC"},
    {"memory.pof", "PGMTCL_FILE_PARSER_POF"},
    {"owner.ccert", "PGMTCL_FILE_PARSER_CCERT"},
    {"keychain.zky", "PGMTCL_FILE_PARSER_ZKY"},
    {"UPPER.RBF", "PGMTCL_FILE_PARSER_RBF"},
    {"notes.txt", nullptr},
    {"design.sof.bak", nullptr},
    {"no_extension", nullptr},
};

TEST(FileParserFactory, GivesAReaderExactlyForAKnownKindWhoseFileExists)
{
    TEST_FOLDER folder;
    MSG_CAPTURE_SINK sink;
    for (const FactoryCase& c : FACTORY_CASES) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(c.name);
        // Asked before the file is written: even a known extension gives no reader while the file
        // is missing.
        EXPECT_EQ(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr), nullptr) << "file missing";
        folder.write(c.name, {1, 2, 3});
        std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
        if (c.class_name == nullptr) {
            EXPECT_EQ(parser, nullptr);
            continue;
        }
        ASSERT_NE(parser, nullptr);
        // The readers are hidden classes: their type is checked by name.
        const PGMTCL_FILE_PARSER& object = *parser;
        // Relies on the type names of GCC and Clang, where a class outside any namespace is its
        // length followed by its name, as in "22PGMTCL_FILE_PARSER_SOF". Moving a reader into a
        // namespace would change that text. As the base is polymorphic, typeid gives the reader's
        // own class.
        EXPECT_EQ(std::string(typeid(object).name()), std::to_string(std::string(c.class_name).size()) + c.class_name);
    }
    // The sink has been listening since before the loop, so this covers missing files and unknown
    // kinds as well: being refused a reader posts no message.
    EXPECT_TRUE(sink.records().empty());
}

TEST(FileParserFactory, ListsItsEightFileTypeCodesInOrder)
{
    // Lists compare element by element, so a changed order fails just as a missing code does.
    const std::list<unsigned short> expected = {85, 95, 92, 107, 109, 86, 258, 250};
    EXPECT_EQ(PGMTCL_MGR::get_supported_file_ext(), expected);
    // A second call would return a longer list if the codes were added to a shared one each time.
    EXPECT_EQ(PGMTCL_MGR::get_supported_file_ext(), expected) << "the same list on every call";
}

// ---------------------------------------------------------------- text form

struct RenderCase {
    const char* name;
    PGMTCL_FILE_INFO_REPORT report;
    std::string text;
};

std::vector<RenderCase> render_cases()
{
    // An empty section title leaves out the # frame, while an empty group title keeps its = frame
    // around an empty line. Each key is written as "key: value" on its own line, and a blank line
    // closes each group, even one without keys.
    return {
        {"untitled section, one group of two keys",
         {{"", {{"G", {{"a", "1"}, {"b", "2"}}}}}},
         EQUALS + "\nG\n" + EQUALS + "\na: 1\nb: 2\n\n"},
        {"titled section without groups", {{"Title", {}}}, HASHES + "\nTitle\n" + HASHES + "\n"},
        {"group without keys", {{"", {{"Empty", {}}}}}, EQUALS + "\nEmpty\n" + EQUALS + "\n\n"},
        {"empty group title", {{"", {{"", {{"k", "v"}}}}}}, EQUALS + "\n\n" + EQUALS + "\nk: v\n\n"},
        {"conversions in keys and values stay as they are",
         {{"%s", {{"%d", {{"%s %d %n", "100%"}, {"%%", "%s%s%s"}}}}}},
         HASHES + "\n%s\n" + HASHES + "\n" + EQUALS + "\n%d\n" + EQUALS + "\n%s %d %n: 100%\n%%: %s%s%s\n\n"},
        {"sections and repeated titles in order",
         {{"One", {{"G", {{"k", "1"}}}}}, {"", {{"G", {{"k", "2"}, {"k", "3"}}}}}},
         HASHES + "\nOne\n" + HASHES + "\n" + EQUALS + "\nG\n" + EQUALS + "\nk: 1\n\n" + EQUALS + "\nG\n" + EQUALS +
             "\nk: 2\nk: 3\n\n"},
        {"empty report", {}, ""},
    };
}

TEST(FileParserText, RendersEachSectionGroupAndKey)
{
    for (const RenderCase& c : render_cases()) {
        SCOPED_TRACE(c.name);
        FIXED_PARSER parser;
        parser.fixed = c.report;
        // Text from before the call must be gone afterwards: a successful call replaces it and
        // does not append.
        std::string text = "previous text";
        ASSERT_TRUE(parser.get_file_info(text));
        EXPECT_EQ(text, c.text);
    }
}

TEST(FileParserText, AFailedReportLeavesTheTextAsItWas)
{
    FIXED_PARSER parser;
    parser.fixed = {{"", {{"G", {{"a", "1"}}}}}};
    parser.succeeds = false;
    std::string text = "kept";
    EXPECT_FALSE(parser.get_file_info(text));
    EXPECT_EQ(text, "kept");
}

// ---------------------------------------------------------------- signature keys

BITASM_SIGNATURE_CHAIN_INFO chain(const std::string& tag, const std::string& keychain_cancel,
                                  const std::string& signature_cancel,
                                  std::vector<BITASM_SIGNATURE_ENTRY_INFO> entries = {})
{
    BITASM_SIGNATURE_CHAIN_INFO c;
    // A value that none of the expected keys contain, so printing this field would fail the
    // comparison.
    c.reserved = 0x1234;
    // The tag goes into the texts, so a key taken from the wrong chain can be told by its number.
    c.fuse = "fuse " + tag;
    c.keychain_permission = "perm " + tag;
    c.keychain_cancellation_id = keychain_cancel;
    c.signature_cancellation_id = signature_cancel;
    c.entries = std::move(entries);
    return c;
}

struct SignatureCase {
    const char* name;
    // Only the extension matters: with .rbf the keys start with "Signed", with .zky that key is
    // left out.
    const char* path;
    bool detailed;
    std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains;
    PGMTCL_FILE_INFO_KEYS keys;
};

std::vector<SignatureCase> signature_cases()
{
    // The chains differ in all their texts, and the middle one lacks a signature ID, so mixing
    // values from several chains would show.
    const std::vector<BITASM_SIGNATURE_CHAIN_INFO> three = {chain("0", "9", "8"), chain("1", "7", ""),
                                                            chain("2", "5", "6")};
    // One entry has all its fields and the other has an empty permission and cancellation, whose
    // keys must then be missing.
    const BITASM_SIGNATURE_ENTRY_INFO full{"secp384r1", "X0", "Y0", "0x7", "3"};
    const BITASM_SIGNATURE_ENTRY_INFO bare{"secp256r1", "X1", "Y1", "", ""};
    return {
        {"no chain", "design.rbf", false, {}, {{"Signed", "False"}}},
        {"no chain, detailed", "design.rbf", true, {}, {{"Signed", "False"}}},
        {"three chains: the last one only",
         "design.rbf",
         false,
         three,
         {{"Signed", "True"},
          {"Keychain permission", "perm 2"},
          {"Keychain can be cancelled by ID", "5"},
          {"Signature can be cancelled by ID", "6"}}},
        {"empty cancellation texts are left out", "design.rbf", false, {chain("0", "", "")},
         {{"Signed", "True"}, {"Keychain permission", "perm 0"}}},
        {"a key file is not signed", "owner.zky", false, three,
         {{"Keychain permission", "perm 2"},
          {"Keychain can be cancelled by ID", "5"},
          {"Signature can be cancelled by ID", "6"}}},
        {"detailed: every chain and entry under its prefix",
         "owner.zky",
         true,
         {chain("0", "", "4", {full, bare}), chain("1", "2", "")},
         {{"Signature chain #0 Fuse", "fuse 0"},
          {"Signature chain #0 Keychain permission", "perm 0"},
          {"Signature chain #0 Signature can be cancelled by ID", "4"},
          {"Signature chain #0 Entry#0 Curve", "secp384r1"},
          {"Signature chain #0 Entry#0 X", "X0"},
          {"Signature chain #0 Entry#0 Y", "Y0"},
          {"Signature chain #0 Entry#0 Permission", "0x7"},
          {"Signature chain #0 Entry#0 Cancellation", "3"},
          {"Signature chain #0 Entry#1 Curve", "secp256r1"},
          {"Signature chain #0 Entry#1 X", "X1"},
          {"Signature chain #0 Entry#1 Y", "Y1"},
          {"Signature chain #1 Fuse", "fuse 1"},
          {"Signature chain #1 Keychain permission", "perm 1"},
          {"Signature chain #1 Keychain can be cancelled by ID", "2"}}},
    };
}

TEST(FileParserSignature, WritesTheChainKeys)
{
    for (const SignatureCase& c : signature_cases()) {
        SCOPED_TRACE(c.name);
        FIXED_PARSER parser(c.path, c.detailed);
        // Starts with a key already in the list to show that the chain keys are added behind it
        // and nothing is cleared.
        PGMTCL_FILE_INFO_KEYS keys = {{"Earlier", "key"}};
        parser.read_signature_chain(c.chains, keys);
        PGMTCL_FILE_INFO_KEYS expected = {{"Earlier", "key"}};
        expected.insert(expected.end(), c.keys.begin(), c.keys.end());
        EXPECT_EQ(keys, expected);
    }
}

// ---------------------------------------------------------------- number texts

TEST(FileParserNumbers, FormatsAtTheLimits)
{
    // The number texts do not depend on the path or the report, so a default parser will do.
    FIXED_PARSER p;
    EXPECT_EQ(p.bool_to_string(true), "TRUE");
    EXPECT_EQ(p.bool_to_string(false), "FALSE");
    EXPECT_EQ(p.uint_to_string(4294967295u), "4294967295");
    EXPECT_EQ(p.uint_to_string(0), "0");
    EXPECT_EQ(p.int_to_string(-1), "-1");
    // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
    // would not give an int constant.
    EXPECT_EQ(p.int_to_string(-2147483647 - 1), "-2147483648");
    // 171 is 0xAB and is padded to four digits; the double word below gets eight digits and the
    // quad word sixteen.
    EXPECT_EQ(p.word_to_hex_string(171), "0x00AB");
    EXPECT_EQ(p.word_to_hex_string(0xFFFF), "0xFFFF");
    EXPECT_EQ(p.dword_to_hex_string(0xDEADBEEF), "0xDEADBEEF");
    EXPECT_EQ(p.dword_to_hex_string(1), "0x00000001");
    EXPECT_EQ(p.qword_to_hex_string(1), "0x" + std::string(15, '0') + "1");
    EXPECT_EQ(p.qword_to_hex_string(~0ull), "0xFFFFFFFFFFFFFFFF");
}

} // namespace
