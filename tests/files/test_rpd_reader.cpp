// The flash-image reader end to end: active-serial and upgraded images
// written with tools/pgm_flash_image.h, read through the factory.
#include "pgm_flash_image.h"
#include "rbf_fixture.h"

namespace {

// The descriptions become image bytes through rbf_bytes. FIRMWARE puts 0x01020300 at byte 1056
// (0x420), and the copy keys give it back as version 1.2.3; MAIN's device name comes back as the
// "Device name" key of the sections that hold it.
const std::string MAIN = "device sx20a\nsection IO\n";
const std::string FIRMWARE = "noidentity\nfirmware CMF\ndword 1056 0x01020300\n";

// One read of an image, with lookups into its report by section title, group name and key. Titles
// can repeat: a plain active-serial image reports two sections titled "", the copies first and the
// main section second.
struct RPD_RUN {
    RBF_RUN run;

    std::vector<std::string> sections() const
    {
        std::vector<std::string> titles;
        for (const auto& section : run.report)
            titles.push_back(section.first);
        return titles;
    }
    // The keys of group `group` in the first section titled `section` that
    // has one; null when there is none.
    const PGMTCL_FILE_INFO_KEYS* group(const std::string& section, const std::string& group) const
    {
        // The search goes on past a section of the right title that lacks the group, which matters
        // because two sections share the title "". The pointer returned leads into run.report, so
        // it is good only while this RPD_RUN lives; keep the run in a variable before asking.
        for (const auto& [title, groups] : run.report)
            if (title == section)
                for (const auto& [name, keys] : groups)
                    if (name == group)
                        return &keys;
        return nullptr;
    }
    std::string value(const std::string& section, const std::string& group, const std::string& key) const
    {
        // The parameter named group hides the method, hence the this->.
        if (const PGMTCL_FILE_INFO_KEYS* keys = this->group(section, group))
            for (const auto& [k, v] : *keys)
                if (k == key)
                    return v;
        return "<none>";
    }
    std::vector<std::string> details() const
    {
        std::vector<std::string> texts;
        for (const MSG_RECORD& message : run.messages)
            texts.push_back(message.text);
        return texts;
    }
    bool said(const std::string& detail) const
    {
        // The text is looked for only in messages of id 22650 and may stand anywhere in them, case
        // counting. "Factory image information" (an address in the copies) and "Factory Image
        // information" (an upgraded chain) are therefore different answers.
        for (const MSG_RECORD& message : run.messages)
            if (message.id == 22650 && message.text.find(detail) != std::string::npos)
                return true;
        return false;
    }
};

RPD_RUN read_image(const std::vector<uint8_t>& bytes)
{
    return RPD_RUN{read_file_bytes(bytes, "image.rpd")};
}

// With the defaults the four copies start 0x40000 apart, at 0, 0x40000, 0x80000 and 0xC0000, and
// the main section follows at 0x100000. Tests that patch the main section by its address rely on
// this layout.
PGM_FLASH_IMAGE as_image(unsigned m = 1, uint32_t classifier = 16)
{
    return pgm_as_image(m, classifier, rbf_bytes(FIRMWARE), {rbf_bytes(MAIN)});
}

// Sets a dword of every copy's descriptor and reseals the copies.
void every_copy(PGM_FLASH_IMAGE& image, unsigned offset, uint32_t value, bool quad = false)
{
    // The seal comes after the write, copy by copy, so that it belongs to the changed bytes. A
    // test with several fields to set writes them all and seals once at the end of the copy's
    // turn.
    for (unsigned k = 0; k < 4; ++k) {
        // The value is 32 bits wide even for a quad, so the upper half of the eight bytes becomes
        // 0. Addresses such as 0xFFFFFFFFFFFFFFFF have to go through copy_qword directly.
        if (quad)
            image.copy_qword(k, offset, value);
        else
            image.copy_dword(k, offset, value);
        image.seal_copy(k);
    }
}

std::vector<std::string> cmf_groups(const RPD_RUN& r)
{
    std::vector<std::string> names;
    // The copies' groups are in the report's first section. A failed read may leave no section at
    // all, and then the list is empty instead of indexing past the end.
    if (!r.run.report.empty())
        for (const auto& group : r.run.report[0].second)
            names.push_back(group.first);
    return names;
}

} // namespace

// Classifiers 0 and 16 mean a stride of 0x40000 and the others tried here, the odd value 7 among
// them, a stride of 0x80000. The offset of the second copy shows which stride the reader took.
TEST(RpdReader, ClassificationGivesTheCopyStride)
{
    const struct {
        uint32_t classifier;
        unsigned m;
    } cases[] = {{0, 1}, {16, 1}, {32, 2}, {48, 2}, {64, 2}, {80, 2}, {7, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.classifier);
        const RPD_RUN r = read_image(as_image(c.m, c.classifier).bytes);
        ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
        EXPECT_EQ(r.sections(), (std::vector<std::string>{"", ""}));
        EXPECT_EQ(cmf_groups(r), (std::vector<std::string>{"CMF Section 1", "CMF Section 2", "CMF Section 3",
                                                           "CMF Section 4"}));
        EXPECT_EQ(r.value("", "CMF Section 2", "Offset"), c.m == 1 ? "0x00040000" : "0x00080000");
        // The top three bytes of 0x01020300 make 1.2.3; the low byte shows only in the hexadecimal
        // form.
        EXPECT_EQ(r.value("", "CMF Section 1", "Version"), "0x01020300 (1.2.3)");
        EXPECT_EQ(r.value("", "CMF Section 1", "Number of sections following"), "1");
    }
    // A multiplier-2 classifier on a multiplier-1 layout misses the copies
    // and the image is taken whole.
    const RPD_RUN wrong = read_image(as_image(1, 32).bytes);
    EXPECT_FALSE(wrong.run.ok);
    EXPECT_TRUE(wrong.said("Device information is not found"));
}

// At multiplier 1 the fourth copy would start at 3 * 0x40000 = 0xC0000, which is just where this
// file ends, so the image is refused as an active-serial one.
TEST(RpdReader, ImageOfExactlyThreeStridesIsNoAsImage)
{
    PGM_FLASH_IMAGE image = as_image();
    image.bytes.resize(0xC0000 + 4);
    // The fourth copy's magic is there, but no byte after it.
    image.bytes.resize(0xC0000);
    const RPD_RUN r = read_image(image.bytes);
    EXPECT_FALSE(r.run.ok);
    EXPECT_TRUE(r.said("Device information is not found"));
}

TEST(RpdReader, BitReversedImageReadsAsItsOriginal)
{
    PGM_FLASH_IMAGE image = as_image();
    // read_image takes the bytes by const reference, so this read leaves the image as it was, and
    // the reversal below starts from the same bytes the plain report came from.
    const RPD_RUN plain = read_image(image.bytes);
    pgm_reverse_bits(image.bytes);
    const RPD_RUN reversed = read_image(image.bytes);
    ASSERT_TRUE(reversed.run.ok);
    EXPECT_EQ(reversed.run.report, plain.run.report);
}

// The reader mirrors a bit-reversed image in place, every byte: sizes that
// leave 13 bytes after the last whole 64 reach the word and byte steps too.
TEST(RpdReader, BitReversedImageIsMirroredInPlaceToItsLastByte)
{
    // A tail of 13 leaves one 8-byte word and five single bytes; 77 adds a whole block of 64
    // before the same word and bytes; 0 leaves the image as built.
    for (size_t tail : {size_t(0), size_t(13), size_t(64 + 8 + 5)}) {
        SCOPED_TRACE(tail);
        PGM_FLASH_IMAGE image = as_image();
        image.bytes.resize(image.bytes.size() + tail);
        // Counted from the end, the tail bytes are 0x11, 0x22, 0x33 and so on, cut to 8 bits. The
        // factor is odd and there are at most 77 of them, so no two are equal and none is 0: a
        // byte skipped or put in the wrong place shows in the comparison.
        for (size_t k = 0; k < tail; ++k)
            image.bytes[image.bytes.size() - 1 - k] = uint8_t(0x11 * (k + 1));
        std::vector<uint8_t> mirrored = image.bytes;
        pgm_reverse_bits(mirrored);
        PGMTCL_FILE_INFO_REPORT report;
        MSG_CAPTURE_SINK sink;
        EXPECT_TRUE(PGMTCL_MGR::get_flash_image_info("image.rpd", mirrored.data(), unsigned(mirrored.size()), report,
                                                     nullptr));
        // The call was given the mirrored buffer itself, and it must leave that buffer turned back
        // to the original bytes. A caller that still needs the reversed form has to keep its own
        // copy.
        EXPECT_TRUE(mirrored == image.bytes);
    }
}

TEST(RpdReader, SpoiledFirstCopy)
{
    PGM_FLASH_IMAGE image = as_image();
    image.spoil_copy(0);
    const RPD_RUN r = read_image(image.bytes);
    ASSERT_TRUE(r.run.ok);
    // Losing one copy is a message and not a failure. The text and the group names count copies
    // from 1, so spoil_copy(0) is "CMF/DCMF 1", and the copies left keep their own numbers.
    ASSERT_EQ(r.run.messages.size(), 1u);
    EXPECT_NE(r.run.messages[0].text.find(" is corrupted. CMF/DCMF 1 is corrupted."), std::string::npos);
    EXPECT_EQ(cmf_groups(r), (std::vector<std::string>{"CMF Section 2", "CMF Section 3", "CMF Section 4"}));
    EXPECT_EQ(r.value("", "CMF Section 2", "Offset"), "0x00040000");
}

TEST(RpdReader, CountFromLastIntactCopyAddressesFromFirstListing)
{
    // Copy 0 lists the section at 0x100000, copy 1 lists a bogus one (not
    // used), copy 3 counts 0 sections: the addresses rule, the count is kept.
    PGM_FLASH_IMAGE image = as_image();
    // In a copy the dword at 0x1F00 is the number of sections and the qword at 0x1F08 the address
    // of the first one. Had copy 1's 0x7FFFF0 been followed, the read would not have found the
    // main section that lies at 0x100000.
    image.copy_qword(0, 0x1F08, 0x100000);
    image.seal_copy(0);
    image.copy_qword(1, 0x1F08, 0x7FFFF0);
    image.seal_copy(1);
    image.copy_dword(3, 0x1F00, 0);
    image.seal_copy(3);
    const RPD_RUN r = read_image(image.bytes);
    ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
    EXPECT_EQ(r.value("", "CMF Section 1", "Address of first main section"), "0x0000000000100000");
    EXPECT_EQ(r.value("", "CMF Section 4", "Number of sections following"), "0");

    // No address anywhere and a count of 0: nothing to analyse.
    PGM_FLASH_IMAGE empty = as_image();
    every_copy(empty, 0x1F00, 0);
    const RPD_RUN none = read_image(empty.bytes);
    EXPECT_FALSE(none.run.ok);
    EXPECT_TRUE(none.said("DCIO/Main section data information is not found"));
    EXPECT_EQ(none.run.messages.size(), 2u);
    EXPECT_TRUE(none.run.report.empty());
}

TEST(RpdReader, EmptyMainSectionIsAnalysedOnce)
{
    // A count of 2^32 - 1 over a section of length 0 ends after one piece.
    PGM_FLASH_IMAGE image = as_image();
    // The dword 8 bytes into a section is its length. With a length of 0 the next piece would
    // start at the same address, so a reader going by the count alone would look at this one 2^32
    // - 1 times.
    image.dword(0x100000 + 8, 0);
    every_copy(image, 0x1F00, 0xFFFFFFFF);
    const RPD_RUN r = read_image(image.bytes);
    EXPECT_FALSE(r.run.ok);
    EXPECT_TRUE(r.said("DCIO/Main section data information is not found"));
    EXPECT_EQ(r.run.messages.size(), 2u);
}

// Each row changes one field in all four copies of an otherwise good image and checks one key of
// the first copy. The run must succeed in each case, so an unusual value changes or drops a key
// but does not reject the image.
TEST(RpdReader, CopyKeys)
{
    const struct {
        const char* name;
        unsigned offset;
        // The type sits above the two lowest bits, hence the shifts by 2, and the upgrade limit in
        // the upper half of its dword. The file system's size counts units of 512 bytes: 8 gives
        // 4096, and 0x800000 gives 2^32, which a 32-bit product would turn into 0.
        uint64_t value;
        bool quad;
        const char* key;
        const char* expected;
    } cases[] = {
        {"type 1", 0x428, 1 << 2, false, "Type", "<none>"},
        {"type 5", 0x428, 5 << 2, false, "Type", "5 (UNKNOWN)"},
        {"type 2", 0x428, 2 << 2, false, "Type", "2 (TEST)"},
        {"three upgrades", 0x444, 3u << 16, false, "Support firmware upgrade", "TRUE (Max 3)"},
        {"no upgrades", 0x444, 0, false, "Support firmware upgrade", "FALSE"},
        {"flashes 1 and 3", 0x1F04, 0xA, false, "Flash connected", "nCS0 nCS1 nCS3 "},
        {"one flash", 0x1F04, 0x1, false, "Flash connected", "<none>"},
        {"file system of 8 units", 0x1FB0, 8, false, "Size of file system", "4096"},
        {"file system of 0 units", 0x1FB0, 0, false, "Size of file system", "<none>"},
        {"file system past 32 bits", 0x1FB0, 0x800000, false, "Size of file system", "4294967296"},
        {"factory CMF", 0x1F48, 0x300000, true, "Address of upgrade CMF", "0x0000000000300000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PGM_FLASH_IMAGE image = as_image();
        every_copy(image, c.offset, uint32_t(c.value), c.quad);
        const RPD_RUN r = read_image(image.bytes);
        ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
        EXPECT_EQ(r.value("", "CMF Section 1", c.key), c.expected);
    }
}

TEST(RpdReader, FactoryImage)
{
    PGM_FLASH_IMAGE image = as_image();
    image.put(0x200000, rbf_bytes(MAIN));
    // This writes the low four bytes of the factory image's address at 0x1F40, enough for
    // 0x200000.
    every_copy(image, 0x1F40, 0x200000);
    const RPD_RUN r = read_image(image.bytes);
    ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
    EXPECT_EQ(r.sections(), (std::vector<std::string>{"", "", "Factory Image"}));
    EXPECT_EQ(r.value("Factory Image", "General", "Device name"), "sx20a");

    // The copies still list the address, so the missing section fails the whole run. An
    // application image that cannot be read gives a message and leaves the run successful. No copy
    // is changed here, so none needs a new seal.
    image.dword(0x200000, 0x12345678); // no section there
    const RPD_RUN bad = read_image(image.bytes);
    EXPECT_FALSE(bad.run.ok);
    EXPECT_TRUE(bad.said("Factory image information is not found"));
}

namespace {

// An image with the remote-update tables: pointer blocks at 0x180000 and
// 0x181000, table 0 at 0x182000 whose second entry holds an application
// image at 0x190000.
PGM_FLASH_IMAGE rsu_image(bool multiple_flash, uint64_t application = 0x190000)
{
    PGM_FLASH_IMAGE image = as_image();
    // The second slot is erased, all ones. The report leaves it out but does not renumber the
    // slots after it, so the next key is "Image Pointer #2".
    image.pointer_block(0x180000, {application, 0xFFFFFFFFFFFFFFFFull, 0x1A0000, 0x1B0000});
    image.pointer_block(0x181000, {0x1C0000});
    // Each entry gives name, start, length and flags. The last name is 16 characters long and must
    // come back whole.
    image.sub_partition_table(0x182000, {{"FACTORY", 0x150000, 0x10000, 0},
                                         {"P1", application, 0x4000, 1},
                                         {"SIXTEEN-CHARS-NM", 0x1D0000, 0x1000, 0}});
    // The section is put at 0x190000 whatever the application parameter says. Another address,
    // such as 0x7F0000, changes the pointer and the table entry alone, and nothing lies where they
    // point.
    image.put(0x190000, rbf_bytes(MAIN));
    image.reserve(0x1A0000);
    for (unsigned k = 0; k < 4; ++k) {
        image.copy_qword(k, 0x1F30, 0x180000);
        image.copy_qword(k, 0x1F38, 0x181000);
        image.copy_qword(k, 0x1F50, 0x182000);
        // The second table's address is 0xFFFFFFFF, which the reader takes for no table, so the
        // report has no "Sub-partition table 1".
        image.copy_qword(k, 0x1F58, 0xFFFFFFFF);
        // Bit 1 of the flash mask stands for a second flash, which changes how an application
        // image outside the file is reported.
        if (multiple_flash)
            image.copy_dword(k, 0x1F04, 0x2);
        image.seal_copy(k);
    }
    return image;
}

} // namespace

TEST(RpdReader, RemoteUpdateTablesAndApplicationImage)
{
    const RPD_RUN r = read_image(rsu_image(false).bytes);
    ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
    EXPECT_EQ(r.sections(), (std::vector<std::string>{"", "", "Sub Partition Table and Configuration Pointer Block",
                                                      "Application Image #0"}));
    const std::string rsu = "Sub Partition Table and Configuration Pointer Block";
    const PGMTCL_FILE_INFO_KEYS block0 = {
        {"Header size", "0x00000018"},
        {"Block size", "0x00001000"},
        {"Image pointer offset", "0x00000018"},
        {"Number of image pointer slots", "0x00000004"},
        {"Image Pointer #0", "0x0000000000190000"},
        {"Image Pointer #2", "0x00000000001A0000"},
        {"Image Pointer #3", "0x00000000001B0000"},
    };
    ASSERT_NE(r.group(rsu, "Configuration pointer block 0"), nullptr);
    // The whole list is compared, so the order of the keys and the absence of "Image Pointer #1"
    // are checked too. Slots are numbered from 0, sub-partitions from 1.
    EXPECT_EQ(*r.group(rsu, "Configuration pointer block 0"), block0);
    EXPECT_EQ(r.value(rsu, "Configuration pointer block 1", "Image Pointer #0"), "0x00000000001C0000");
    EXPECT_EQ(r.value(rsu, "Sub-partition table 0", "Number of entries"), "0x00000003");
    EXPECT_EQ(r.value(rsu, "Sub-partition table 0", "Sub-partition #2 name"), "P1");
    EXPECT_EQ(r.value(rsu, "Sub-partition table 0", "Sub-partition #2 length"), "0x00004000");
    EXPECT_EQ(r.value(rsu, "Sub-partition table 0", "Sub-partition #3 name"), "SIXTEEN-CHARS-NM");
    EXPECT_EQ(r.group(rsu, "Sub-partition table 1"), nullptr);
    EXPECT_EQ(r.value("Application Image #0", "General", "Device name"), "sx20a");
}

// A pointer block and a sub-partition table end with their 4096-byte
// block: a header count past it does not read the next block's bytes as
// slots or entries.
TEST(RpdReader, RemoteUpdateTablesEndWithTheirBlock)
{
    PGM_FLASH_IMAGE image = rsu_image(false);
    PGM_FLASH_IMAGE::POINTER_BLOCK block;
    block.slots = 1000;
    image.pointer_block(0x180000, {0x190000}, block);
    // Slot 0 takes the first 8 bytes after the 0x18-byte header; the fill covers the other 508
    // slots. An erased slot would be left out of the report, and the last key would then not show
    // where the reader stopped.
    image.fill(0x180000 + 0x18 + 8, 4096 - 0x18 - 8, 0x11); // every slot in the block in use
    PGM_FLASH_IMAGE::PARTITION_TABLE table;
    table.entries = 0xFFFFFFFF;
    table.erased = 0x22;
    image.sub_partition_table(0x182000, {{"FACTORY", 0x150000, 0x10000, 0}, {"P1", 0x190000, 0x4000, 1}}, table);
    // The table's own unused entries hold 0x22 and the bytes after its block 0x33, so the flags of
    // the last entry tell the two apart: 0x22222222 is still inside the block.
    image.fill(0x183000, 0x2000, 0x33); // what follows the table's block
    for (unsigned k = 0; k < 4; ++k)
        image.seal_copy(k);
    const RPD_RUN r = read_image(image.bytes);
    const std::string rsu = "Sub Partition Table and Configuration Pointer Block";
    const PGMTCL_FILE_INFO_KEYS* pointers = r.group(rsu, "Configuration pointer block 0");
    ASSERT_NE(pointers, nullptr) << ::testing::PrintToString(r.details());
    EXPECT_EQ(pointers->back().first, "Image Pointer #508"); // (4096 - 0x18) / 8 slots
    EXPECT_EQ(pointers->size(), 4u + 509u);
    const PGMTCL_FILE_INFO_KEYS* entries = r.group(rsu, "Sub-partition table 0");
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->back().first, "Sub-partition #127 flags");
    EXPECT_EQ(entries->back().second, "0x22222222");
    // Three keys describe the table and four each entry. The 127 entries fill the block: 127 * 32
    // = 4064 bytes after a header of 32.
    EXPECT_EQ(entries->size(), 3u + 4u * 127u);
}

TEST(RpdReader, ApplicationImageBeyondTheFile)
{
    for (bool multiple : {true, false}) {
        SCOPED_TRACE(multiple);
        PGM_FLASH_IMAGE image = rsu_image(multiple, 0x7F0000);
        const RPD_RUN r = read_image(image.bytes);
        ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
        // With more than one flash the image may lie on another one, so a section title says it is
        // not in this file and no message is given. With a single flash there is a message and no
        // section. The run succeeds both ways.
        if (multiple) {
            EXPECT_EQ(r.sections().back(), "Application Image #0 is not located within this file.");
            EXPECT_TRUE(r.run.messages.empty());
        } else {
            EXPECT_EQ(r.sections().back(), "Sub Partition Table and Configuration Pointer Block");
            ASSERT_EQ(r.run.messages.size(), 1u);
            EXPECT_TRUE(r.said("Application Image #0 information is not found"));
        }
    }
}

TEST(RpdReader, PufAndBosTables)
{
    PGM_FLASH_IMAGE image = as_image();
    image.fill(0x1E0000, 32, 0);
    // Of the table's eight dwords only the fourth, at byte 12, is not 0. Offsets of 0 are left
    // out, so the group has a single key.
    image.dword(0x1E0000 + 12, 0x400);
    for (unsigned k = 0; k < 4; ++k) {
        image.copy_qword(k, 0x1F90, 0x1E0000);
        image.copy_qword(k, 0x1F98, 0x1E1000);
        image.seal_copy(k);
    }
    image.reserve(0x1E2000);
    // Objects whose type is 0 or all ones are passed over and do not use up a number, so the
    // second and fourth given here are reported as #1 and #2. The size, 0x10000, also places block
    // 1: 0x200000 + 0x10000 = 0x210000.
    image.bos_block(0x200000, 0x10000, {{0}, {0x444949, 2, 3, 4}, {0xFFFFFFFF}, {7, 5, 6, 8}});
    const RPD_RUN r = read_image(image.bytes);
    ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
    const PGMTCL_FILE_INFO_KEYS puf = {{"Offset of USER IID PUF Wrapped User AES Root Key", "0x00000400"}};
    ASSERT_NE(r.group("PUF Data Block Allocation Table", "PUF Data Block Allocation Table"), nullptr);
    EXPECT_EQ(*r.group("PUF Data Block Allocation Table", "PUF Data Block Allocation Table"), puf);
    const std::string bos = "BOS Partition Block";
    EXPECT_EQ(r.value(bos, "BOS Partition block 0", "Size"), "0x00010000");
    EXPECT_EQ(r.value(bos, "BOS Partition block 0", "BOS Object #1 type"), "USER IID PUF");
    EXPECT_EQ(r.value(bos, "BOS Partition block 0", "BOS Object #2 type"), "UNKNOWN (0x00000007)");
    EXPECT_EQ(r.value(bos, "BOS Partition block 0", "BOS Object #2 checksum"), "0x00000008");
    EXPECT_EQ(r.value(bos, "BOS Partition block 0", "BOS Object #3 type"), "<none>");
    // Block 1 belongs at 0x210000 and is not there.
    EXPECT_EQ(r.value(bos, "BOS Partition block 1", "Offset"), "Block 1 is not found or invalid");

    // No block 0, block 1 found by the search at 0x300000.
    PGM_FLASH_IMAGE searched = as_image();
    searched.bos_block(0x300000, 0, {{0x40444949, 1, 1, 1}});
    const RPD_RUN s = read_image(searched.bytes);
    // A missing block 0 is reported in that block's group and does not fail the run.
    ASSERT_TRUE(s.run.ok);
    EXPECT_EQ(s.value(bos, "BOS Partition block 0", "Offset"), "Block 0 is not found or invalid");
    EXPECT_EQ(s.value(bos, "BOS Partition block 1", "Offset"), "0x00300000");
    EXPECT_EQ(s.value(bos, "BOS Partition block 1", "BOS Object #1 type"), "UDS IID PUF");
}

namespace {

// An upgraded chain: CMF, DCMF, DCIO, then optionally a factory image.
std::vector<uint8_t> upgraded(bool factory, bool good_factory = true)
{
    // The pieces lie 8192 bytes apart, at 0, 8192, 16384 and 24576, and tests that damage one of
    // them count from these starts.
    PGM_FLASH_IMAGE image;
    image.put(0, rbf_bytes("noidentity\nfirmware CMF\n"));
    image.put(8192, rbf_bytes("noidentity\nfirmware CMF\n"));
    image.put(16384, rbf_bytes("device sx20a\nsection DCIO\n"));
    if (factory) {
        std::vector<uint8_t> main = rbf_bytes(MAIN);
        if (!good_factory)
            main[0xE00] = 0; // no identity record
        image.put(24576, main);
    }
    return image.bytes;
}

} // namespace

TEST(RpdReader, UpgradedImage)
{
    const RPD_RUN chain = read_image(upgraded(false));
    EXPECT_TRUE(chain.run.ok) << ::testing::PrintToString(chain.details());
    EXPECT_EQ(chain.sections(), (std::vector<std::string>{"Upgraded CMF", "DCMF", "DCIO"}));

    const RPD_RUN with_factory = read_image(upgraded(true));
    EXPECT_TRUE(with_factory.run.ok);
    EXPECT_EQ(with_factory.sections(), (std::vector<std::string>{"Upgraded CMF", "DCMF", "DCIO", "Factory Image"}));

    const RPD_RUN bad_factory = read_image(upgraded(true, false));
    EXPECT_FALSE(bad_factory.run.ok);
    EXPECT_TRUE(bad_factory.said("Factory Image information is not found"));
}

TEST(RpdReader, TruncatedImagesStayInside)
{
    PGM_FLASH_IMAGE image = rsu_image(false);
    image.bos_block(0x200000, 0x10000, {{0x444949, 2, 3, 4}});
    image.bos_block(0x210000, 0, {{0x444949, 2, 3, 4}});
    // The cuts fall inside or at the edge of the structures the reader walks. For example 0x10000A
    // splits the main section's length at 0x100008, 0x180010 ends in the pointer block's header,
    // and 0x182050 is halfway through the second table entry (0x182040 to 0x182060).
    const std::vector<uint64_t> cuts = {
        2, 7, 0x408, 0x1800, 0x1FFE, 0x40404, 0xC0002, 0xC1F10, 0x100006, 0x10000A, 0x101000,
        0x180010, 0x180030, 0x182010, 0x182050, 0x190004, 0x190100, 0x200008, 0x200100, 0x210004,
    };
    for (uint64_t cut : cuts) {
        SCOPED_TRACE(cut);
        // The shortened image gets a vector of its own, so a read past the cut leaves the vector
        // instead of landing on the rest of the full image.
        std::vector<uint8_t> bytes(image.bytes.begin(), image.bytes.begin() + cut);
        const RPD_RUN r = read_image(bytes);
        // Some cuts may still leave a readable image, so success is not ruled out; a failure
        // without a message is.
        if (!r.run.ok) {
            EXPECT_FALSE(r.run.messages.empty());
        }
    }
}

TEST(RpdReader, SeedImageWalksEveryPart)
{
    const RPD_RUN r{read_file_bytes(test_read_file(std::string(PGM_RPD_FIXTURE_DIR) + "/as_image.rpd"), "image.rpd")};
    ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
    // The list is in the order of the report: copies, main section, factory image, PUF table, BOS
    // blocks, remote-update tables and last the application image.
    EXPECT_EQ(r.sections(), (std::vector<std::string>{"", "", "Factory Image", "PUF Data Block Allocation Table",
                                                      "BOS Partition Block",
                                                      "Sub Partition Table and Configuration Pointer Block",
                                                      "Application Image #0"}));
    EXPECT_EQ(r.value("BOS Partition Block", "BOS Partition block 1", "BOS Object #1 type"), "UDS IID PUF");
}

TEST(RpdReader, UpgradedImageResultFollowsTheLastPiece)
{
    // A broken upgraded CMF and DCIO are reported (the DCMF, lacking the
    // device name the DCIO gives, with them), but the accepted factory image
    // decides.
    std::vector<uint8_t> bytes = upgraded(true);
    bytes[1024] = 0;             // the CMF's descriptor magic
    bytes[16384 + 0xE00] = 0;    // the DCIO's identity record
    const RPD_RUN r = read_image(bytes);
    EXPECT_TRUE(r.run.ok);
    EXPECT_TRUE(r.said("Upgraded CMF information is not found"));
    EXPECT_TRUE(r.said("DCIO information is not found"));
    EXPECT_TRUE(r.said("DCMF information is not found"));
    // Pieces that were refused give messages and no section, so the factory image stands alone in
    // the report.
    EXPECT_EQ(r.sections(), (std::vector<std::string>{"Factory Image"}));

    // A CMF length of 0 still makes an upgraded image.
    std::vector<uint8_t> empty = rbf_bytes("noidentity\nfirmware CMF\n");
    // The four bytes at 0x408 are the CMF's length. With them cleared the read still fails, but
    // over the DCIO: the image was taken for an upgraded one and not read whole, which would have
    // given the "Device information" message.
    for (int n = 0; n < 4; ++n)
        empty[0x408 + n] = 0;
    const RPD_RUN zero = read_image(empty);
    EXPECT_FALSE(zero.run.ok);
    EXPECT_TRUE(zero.said("DCIO information is not found"));
    EXPECT_FALSE(zero.said("Device information is not found"));
}

TEST(RpdReader, AbsentTableAddresses)
{
    const struct {
        const char* name;
        uint64_t address;
    } cases[] = {{"zero", 0}, {"low ones", 0xFFFFFFFF}, {"erased", 0xFFFFFFFFFFFFFFFFull}, {"past the end", 0x7FFF000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PGM_FLASH_IMAGE image = rsu_image(false);
        every_copy(image, 0x1F30, 0, true);
        for (unsigned k = 0; k < 4; ++k) {
            // The addresses need all 64 bits, so they are written with copy_qword.
            image.copy_qword(k, 0x1F30, c.address);
            image.copy_qword(k, 0x1F38, c.address);
            image.copy_qword(k, 0x1F50, c.address);
            image.copy_qword(k, 0x1F90, c.address);
            image.seal_copy(k);
        }
        const RPD_RUN r = read_image(image.bytes);
        ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
        // The application image is still at 0x190000, but nothing leads the reader to it once the
        // tables are gone.
        EXPECT_EQ(r.sections(), (std::vector<std::string>{"", ""}));
    }
    // PUF offsets all 0: the group stands with no keys.
    PGM_FLASH_IMAGE image = as_image();
    image.fill(0x1E0000, 0x1000, 0);
    for (unsigned k = 0; k < 4; ++k) {
        image.copy_qword(k, 0x1F90, 0x1E0000);
        image.copy_qword(k, 0x1F98, 0x1E0100);
        image.seal_copy(k);
    }
    const RPD_RUN puf = read_image(image.bytes);
    ASSERT_NE(puf.group("PUF Data Block Allocation Table", "PUF Data Block Allocation Table"), nullptr);
    EXPECT_TRUE(puf.group("PUF Data Block Allocation Table", "PUF Data Block Allocation Table")->empty());
}

// The reader of an image already in memory (the fuzz target's way in)
// reports what the file's reader reports, messages included.
TEST(RpdReader, ImageInMemoryReadsAsTheFile)
{
    for (const char* name : {"as_image", "as_reversed", "as_spoiled", "upgraded", "as_cut_182050", "as_cut_1800"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = test_read_file(std::string(PGM_RPD_FIXTURE_DIR) + "/" + name + ".rpd");
        TEST_FOLDER folder;
        const std::string path = folder.write("image.rpd", bytes);
        RBF_RUN file;
        {
            // Each way of reading has its own sink in its own block, so neither run's messages get
            // into the other's list. The records are taken before the sink goes out of scope.
            MSG_CAPTURE_SINK sink;
            std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
            ASSERT_NE(parser, nullptr);
            file.ok = parser->get_file_info(file.report);
            file.messages = sink.records();
        }
        // The reader mirrors a bit-reversed image where it lies, so it needs a buffer it may write
        // to; the fixture's bytes are const.
        std::vector<uint8_t> image = bytes;
        RBF_RUN memory;
        {
            MSG_CAPTURE_SINK sink;
            // The path is the one the file was read from, so a message that names the image can
            // have the same text in both runs.
            memory.ok = PGMTCL_MGR::get_flash_image_info(path, image.data(), unsigned(image.size()), memory.report,
                                                         nullptr);
            memory.messages = sink.records();
        }
        EXPECT_EQ(memory.ok, file.ok);
        EXPECT_EQ(memory.report, file.report);
        // The sizes must agree before the loop, which indexes both lists by the file's count.
        ASSERT_EQ(memory.messages.size(), file.messages.size());
        for (size_t k = 0; k < file.messages.size(); ++k) {
            EXPECT_EQ(memory.messages[k].id, file.messages[k].id);
            EXPECT_EQ(memory.messages[k].text, file.messages[k].text);
        }
    }
}
