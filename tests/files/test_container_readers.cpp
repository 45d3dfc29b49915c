// The JIC and POF readers end to end: containers written with
// tools/pgm_packet_file.h around flash images of tools/pgm_flash_image.h,
// read through the factory.
#include "pgm_container_fixtures.h"
#include "pgm_flash_image.h"
#include "pgm_packet_file.h"
#include "rbf_fixture.h"

#include <algorithm>

namespace {

// The text description of the firmware part for the image in the bit-reversal test; rbf_bytes
// turns it into bytes there.
const std::string FIRMWARE = "noidentity\nfirmware CMF\ndword 1056 0x01020300\n";

// Splits one reader run into the header group and the sections the walk adds after it, so that a
// test can compare the two separately and see which half went wrong.
struct CONTAINER_RUN {
    RBF_RUN run;

    // The header group, which comes first; "<none>" as its title when the
    // report does not start with one section holding one group.
    std::string header_title() const
    {
        // The empty check has to come first, as the other two index report[0]. A first section
        // with a title of its own, or with two groups, is not taken for a header.
        if (run.report.empty() || !run.report[0].first.empty() || run.report[0].second.size() != 1)
            return "<none>";
        return run.report[0].second[0].first;
    }
    PGMTCL_FILE_INFO_KEYS header() const
    {
        // A missing header and a header without keys both come back as an empty key list. A test
        // that expects an empty header therefore has to check header_title() too.
        return header_title() == "<none>" ? PGMTCL_FILE_INFO_KEYS() : run.report[0].second[0].second;
    }
    // What the flash-image walk appended after the header.
    PGMTCL_FILE_INFO_REPORT walked() const
    {
        // An empty report is answered separately because begin() + 1 would lie past its end.
        // Otherwise the first section is dropped whatever it holds, so the result means something
        // only when header_title() has found a header.
        return run.report.empty() ? PGMTCL_FILE_INFO_REPORT()
                                  : PGMTCL_FILE_INFO_REPORT(run.report.begin() + 1, run.report.end());
    }
    // The corrupted-file details posted, in order.
    std::vector<std::string> details() const
    {
        std::vector<std::string> texts;
        for (const MSG_RECORD& message : run.messages) {
            // A message with another id fails the calling test, but the loop goes on, so its text
            // still appears in the list.
            EXPECT_EQ(message.id, 22650u) << message.text;
            const size_t at = message.text.find(" is corrupted. ");
            // The searched text is 15 characters long, so at + 15 is where the detail starts: "...
            // is corrupted. Packet 3 is missing." becomes "Packet 3 is missing." A message without
            // that text is kept whole and then shows up in the failed comparison.
            texts.push_back(at == std::string::npos ? message.text : message.text.substr(at + 15));
        }
        return texts;
    }
};

// The extension in the name matters: it decides which reader the factory gives for the bytes.
CONTAINER_RUN read_container(const std::vector<uint8_t>& bytes, const std::string& name)
{
    return CONTAINER_RUN{read_file_bytes(bytes, name)};
}

const std::vector<uint8_t>& bitstream()
{
    // Built on the first call and shared by the tests from then on. Callers get a const reference,
    // so a test that wants to change the bytes has to take a copy.
    static const std::vector<uint8_t> bytes = pgm_container_bitstream();
    return bytes;
}

// What the flash-image walk alone reports for `payload`.
PGMTCL_FILE_INFO_REPORT rpd_report(const std::vector<uint8_t>& payload)
{
    // The .rpd name sends the payload to the reader for bare flash images. Container tests compare
    // with this report instead of a list of written-out keys, so they check that the right bytes
    // were handed on and not what the walk makes of them.
    return read_file_bytes(payload, "image.rpd").report;
}

// Bytes in which the walk finds no device. Several tests tell from the resulting NOT_FOUND message
// which payload or page was walked.
const std::vector<uint8_t> GARBAGE(64, 0x5A);
const char* const NOT_FOUND = "Device information is not found.";

typedef std::vector<std::pair<unsigned, std::vector<uint8_t>>> PACKETS; // tag, body

// Writes the packets in the order given. That order is part of what the tests check, since a later
// payload or a scheme set before or after the data changes the result.
std::vector<uint8_t> container(const char* magic, const PACKETS& packets)
{
    PGM_PACKET_FILE file(magic);
    for (const auto& [tag, body] : packets)
        file.packet(tag, body);
    return file.file();
}

std::vector<uint8_t> jic_with(const PACKETS& packets)
{
    return container("JIC", packets);
}

std::vector<uint8_t> pof_with(const PACKETS& packets)
{
    return container("POF", packets);
}

std::pair<unsigned, std::vector<uint8_t>> data32(const std::vector<uint8_t>& data)
{
    return {PGM_TAG_LOGICAL_ADDRESS_DATA_32, pgm_flash_data_body(data)};
}

std::pair<unsigned, std::vector<uint8_t>> asc_mode(unsigned code)
{
    // The code is written as a 4-byte number. The tests below use 7 and 0x27, and both are
    // expected to read as "Active Serial".
    return {PGM_TAG_ASC_MODE, pgm_number_body(code, 4)};
}

} // namespace

TEST(JicReader, EmptyPacketListWalksAnEmptyPayload)
{
    const CONTAINER_RUN r = read_container(PGM_PACKET_FILE("JIC").file(), "empty.jic");
    EXPECT_EQ(r.header_title(), "JIC Header");
    EXPECT_TRUE(r.header().empty());
    // The walk of 0 bytes finds no device, and its answer is the reader's.
    EXPECT_FALSE(r.run.ok);
    EXPECT_TRUE(r.walked().empty());
    // at(0) throws when no message was posted, which fails this test cleanly, where [0] on an
    // empty vector would be undefined.
    EXPECT_EQ(r.details().at(0), NOT_FOUND);
}

TEST(JicReader, HeaderKeysAndTheLastPayloadWin)
{
    // Two payload packets with a name packet between them: the garbage comes first and the
    // bitstream second, so a reader that kept the first payload would fail the run.
    const std::vector<uint8_t> file = jic_with({{PGM_TAG_CREATOR_ID, pgm_text_body("maker 1.0")},
                                                {PGM_TAG_DEVICE_NAME, pgm_text_body("sx20a")},
                                                {PGM_TAG_FLASH_DATA, pgm_flash_data_body(GARBAGE, 0, 1)},
                                                {PGM_TAG_FLASH_DEVICE_NAME, pgm_text_body("LORIXS16")},
                                                {PGM_TAG_FLASH_DATA, pgm_flash_data_body(bitstream(), 0, 1)},
                                                {PGM_TAG_TERMINATOR, pgm_number_body(0xAB12, 2)}});
    const CONTAINER_RUN r = read_container(file, "design.jic");
    ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
    EXPECT_EQ(r.header_title(), "JIC Header");
    // The keys follow the order of their packets, and the payload packets add none. The 2-byte
    // terminator 0xAB12 is shown as four hex digits.
    EXPECT_EQ(r.header(), (PGMTCL_FILE_INFO_KEYS{{"Creator", "maker 1.0"},
                                                 {"Device name", "sx20a"},
                                                 {"Flash device", "LORIXS16"},
                                                 {"CRC", "0xAB12"}}));
    EXPECT_EQ(r.walked(), rpd_report(bitstream()));
    EXPECT_TRUE(r.run.messages.empty());

    // In the other order the garbage is the payload that is walked.
    const CONTAINER_RUN swapped = read_container(jic_with({{PGM_TAG_FLASH_DATA, pgm_flash_data_body(bitstream(), 0, 1)},
                                                           {PGM_TAG_FLASH_DATA, pgm_flash_data_body(GARBAGE, 0, 1)}}),
                                                 "swapped.jic");
    EXPECT_FALSE(swapped.run.ok);
    EXPECT_TRUE(swapped.walked().empty());
    EXPECT_EQ(swapped.details().at(0), NOT_FOUND);
}

TEST(JicReader, GenericFlashFields)
{
    const struct {
        uint16_t version;
        // Bit n stands for chip select n: 0x5 is binary 101 and gives "nCS0 nCS2 ". Each name
        // brings its own trailing space, so the expected texts end in one. 0xFA has bits 1 and 3
        // to 7 set, of which 1 and 3 are shown.
        uint32_t mask;
        // Given in bytes and shown divided by 1024, rounded down: 65536 gives 64KB, and 1500 gives
        // 1KB.
        uint32_t minimum_erase;
        PGMTCL_FILE_INFO_KEYS keys;
    } cases[] = {
        {3, 0x5, 65536, {{"Version", "3"}, {"Flash connected", "nCS0 nCS2 "}, {"Minimum erase size", "64KB"}}},
        {0, 0x0, 4096, {{"Version", "0"}, {"Flash connected", ""}, {"Minimum erase size", "4KB"}}},
        // Chip selects above 3 are not shown; sizes are whole KB.
        {65535, 0xFA, 1500, {{"Version", "65535"}, {"Flash connected", "nCS1 nCS3 "}, {"Minimum erase size", "1KB"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const CONTAINER_RUN r = read_container(
            jic_with({{PGM_TAG_GENERIC_FLASH_DATA, pgm_generic_flash_body(c.version, c.mask, c.minimum_erase, bitstream())}}),
            "generic.jic");
        ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
        EXPECT_EQ(r.header(), c.keys);
        EXPECT_EQ(r.walked(), rpd_report(bitstream()));
    }
}

TEST(JicReader, UnnamedAndUnknownTagsAreSkippedByTheirLength)
{
    // Tags 0 and 3 hold texts that must not turn into keys, and tag 99 holds 37 arbitrary bytes.
    // The payload and the terminator lie behind skipped packets, so a wrong step over one of them
    // would lose the bitstream or the CRC.
    const std::vector<uint8_t> file = jic_with({{0, pgm_text_body("not a creator")},
                                                {99, std::vector<uint8_t>(37, 0xEE)},
                                                {PGM_TAG_FLASH_DATA, pgm_flash_data_body(bitstream(), 0, 1)},
                                                {3, pgm_text_body("a comment")},
                                                {PGM_TAG_TERMINATOR, pgm_number_body(0xAB12, 2)}});
    const CONTAINER_RUN r = read_container(file, "tags.jic");
    ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
    EXPECT_EQ(r.header(), (PGMTCL_FILE_INFO_KEYS{{"CRC", "0xAB12"}}));
    EXPECT_EQ(r.walked(), rpd_report(bitstream()));
}

TEST(JicReader, BitReversedPayloadIsReversedInTheWalksCopyOnly)
{
    PGM_FLASH_IMAGE image = pgm_as_image(1, 16, rbf_bytes(FIRMWARE), {bitstream()});
    const PGMTCL_FILE_INFO_REPORT plain = rpd_report(image.bytes);
    // Makes sure that the comparison below is between two real sections and not between two empty
    // reports.
    ASSERT_EQ(plain.size(), 2u);
    // Reverses the bytes in place, so the plain report has to be taken before this line.
    pgm_reverse_bits(image.bytes);
    const std::vector<uint8_t> file = jic_with({{PGM_TAG_GENERIC_FLASH_DATA, pgm_generic_flash_body(1, 1, 65536, image.bytes)}});

    // Done by hand instead of through read_container because the path is needed after the read, to
    // compare the file on disk with the bytes written.
    TEST_FOLDER folder;
    const std::string path = folder.write("reversed.jic", file);
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
    ASSERT_NE(parser, nullptr);
    // Has to exist before get_file_info runs, or the messages of that call would be missed.
    MSG_CAPTURE_SINK sink;
    PGMTCL_FILE_INFO_REPORT report;
    ASSERT_TRUE(parser->get_file_info(report));
    // The header section plus the two sections of the plain report.
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(PGMTCL_FILE_INFO_REPORT(report.begin() + 1, report.end()), plain);
    EXPECT_EQ(test_read_file(path), file);
    EXPECT_TRUE(sink.records().empty());
}

TEST(PofReader, OptionBitPagesAreUnpackedWhileNoSchemeIsSet)
{
    // Two pages with the same bitstream, cut into units of different sizes. The 0x1234 goes into
    // the low half of the second page's unit headers, which must not count towards the length.
    const std::vector<uint8_t> data =
        pgm_option_bit_data({pgm_packed_units(bitstream(), 1000), pgm_packed_units(bitstream(), 333, 0x1234)});
    const CONTAINER_RUN r = read_container(pof_with({{PGM_TAG_DEVICE_NAME, pgm_text_body("sx20a")}, data32(data),
                                                     {PGM_TAG_TERMINATOR, pgm_number_body(0x0102, 2)}}),
                                           "pages.pof");
    ASSERT_TRUE(r.run.ok) << ::testing::PrintToString(r.details());
    EXPECT_EQ(r.header_title(), "POF Header");
    EXPECT_EQ(r.header(), (PGMTCL_FILE_INFO_KEYS{{"Device name", "sx20a"}, {"CRC", "0x0102"}}));
    // The bitstream reports a single section, so two pages that are unpacked correctly give that
    // section twice.
    PGMTCL_FILE_INFO_REPORT twice = rpd_report(bitstream());
    twice.push_back(twice[0]);
    EXPECT_EQ(r.walked(), twice);
}

TEST(PofReader, SchemeDecidesBetweenPagesAndRawData)
{
    // Set before the data: the data is one raw region.
    const CONTAINER_RUN before = read_container(pof_with({asc_mode(7), data32(bitstream())}), "before.pof");
    ASSERT_TRUE(before.run.ok) << ::testing::PrintToString(before.details());
    EXPECT_EQ(before.header(), (PGMTCL_FILE_INFO_KEYS{{"Config scheme", "Active Serial"}}));
    EXPECT_EQ(before.walked(), rpd_report(bitstream()));

    // Set after the data: the pages stay, but each is walked as it stands,
    // units and all, which is no bitstream.
    const std::vector<uint8_t> data =
        pgm_option_bit_data({pgm_packed_units(bitstream(), 1000), pgm_packed_units(bitstream(), 1000)});
    const CONTAINER_RUN after = read_container(pof_with({data32(data), asc_mode(0x27)}), "after.pof");
    EXPECT_FALSE(after.run.ok);
    EXPECT_EQ(after.header(), (PGMTCL_FILE_INFO_KEYS{{"Config scheme", "Active Serial"}}));
    EXPECT_TRUE(after.walked().empty());
    const std::vector<std::string> details = after.details();
    // One message for each page: the walk goes on to the second page after the first has failed.
    EXPECT_EQ(std::count(details.begin(), details.end(), NOT_FOUND), 2);
}

TEST(PofReader, OptionBitPairNamesItsPage)
{
    // (0x801, 0x1FFF): bytes 0x2000 to 0x7FFF of the data, 24576 of them.
    // Walked raw (the scheme comes after the data), the page must be
    // exactly the bitstream there: erased bytes follow it.
    const std::vector<uint8_t> page = rbf_bytes("device sx20a\nsection IO 24576\n");
    // 0x8000 - 0x2000 is 0x6000, or 24576, so this page fills its range to the last byte.
    ASSERT_EQ(page.size(), 24576u);
    std::vector<uint8_t> data = pgm_option_bit_list({{0x801, 0x1FFF}});
    // Pads the option-bit list with zeros up to the page's offset, so that the page inserted next
    // starts at 0x2000.
    data.resize(0x2000, 0);
    data.insert(data.end(), page.begin(), page.end());
    // Adds 0x100 erased bytes behind the page's end at 0x8000. A page end computed too far would
    // take some of them in instead of running out of data.
    data.resize(0x8100, 0xFF);
    const CONTAINER_RUN raw = read_container(pof_with({data32(data), asc_mode(7)}), "raw_page.pof");
    ASSERT_TRUE(raw.run.ok) << ::testing::PrintToString(raw.details());
    EXPECT_EQ(raw.walked(), rpd_report(page));

    // Packed in units whose header is 0x0003FFFF: 3 bytes each, the low
    // half not counted. The units end at 0x8000, so a unit cut or added at
    // the page's end would show.
    const std::vector<uint8_t> units = pgm_packed_units(bitstream(), 3, 0xFFFF);
    // The units are placed to end at 0x8000, so a length divisible by 4 also makes them start on a
    // 4-byte boundary.
    ASSERT_EQ(units.size() % 4, 0u);
    // Clears the raw page first, since the units need not fill it. The zeros left in front of them
    // are expected to add nothing to the report.
    std::fill(data.begin() + 0x2000, data.begin() + 0x8000, 0);
    // Counts back from the page's end. The units must fit into the 0x6000 bytes of the page, or
    // the copy would run into the bytes before it.
    std::copy(units.begin(), units.end(), data.begin() + 0x8000 - long(units.size()));
    // Without a scheme packet the same page range is now unpacked instead of walked raw.
    const CONTAINER_RUN packed = read_container(pof_with({data32(data)}), "packed_page.pof");
    ASSERT_TRUE(packed.run.ok) << ::testing::PrintToString(packed.details());
    EXPECT_EQ(packed.walked(), rpd_report(bitstream()));
}

TEST(PofReader, LastRegionDecidesTheResult)
{
    const std::vector<std::vector<uint8_t>> good_last = {pgm_packed_units(GARBAGE, 16),
                                                         pgm_packed_units(bitstream(), 4096)};
    const CONTAINER_RUN r = read_container(pof_with({data32(pgm_option_bit_data(good_last))}), "last.pof");
    // The garbage page has failed and its message is posted, yet the result is that of the
    // bitstream page behind it.
    EXPECT_TRUE(r.run.ok);
    EXPECT_EQ(r.details().at(0), NOT_FOUND);
    EXPECT_EQ(r.walked(), rpd_report(bitstream()));

    // The same two pages in the other order: the result turns to failure, while the section of the
    // good page stays in the report.
    const std::vector<std::vector<uint8_t>> bad_last = {good_last[1], good_last[0]};
    const CONTAINER_RUN worse = read_container(pof_with({data32(pgm_option_bit_data(bad_last))}), "worse.pof");
    EXPECT_FALSE(worse.run.ok);
    EXPECT_EQ(worse.walked(), rpd_report(bitstream()));
}

TEST(ContainerReaders, DamagedFilesEndInTheirMessage)
{
    // Each row lists what is still reported despite the damage. Keys appear where the packets
    // could be read to the end and the fault came up in the walk.
    const struct {
        const char* name;
        PGMTCL_FILE_INFO_KEYS keys; // besides the first packet's ("Creator", "fixtures")
        const char* detail;
        bool walked; // the damage is found while walking the payload
    } cases[] = {
        {"u64_length.jic", {}, "Packet 2 (\"CFG Generic Flash Data\") runs past the end of the file.", false},
        {"generic_short.jic", {}, "Packet 2 (\"CFG Generic Flash Data\") is too short for its flash fields.", false},
        {"payload_past_end.jic", {}, "Packet 2 (\"CFG FLASH Data\") holds data past the end of the file.", false},
        {"count_too_large.jic", {}, "Packet 3 is missing.", false},
        {"text_without_nul.jic", {{"Device name", "vr1k05"}, {"CRC", "0x4E4F"}}, NOT_FOUND, true},
        {"list_without_end.pof", {}, "Packet 2 (\"Logical Address and Data 32\") has an option-bit list without end.",
         false},
        {"page_below_start.pof", {},
         "Packet 2 (\"Logical Address and Data 32\") has an option-bit page that ends before it starts.", false},
        {"page_past_data.pof", {}, "Packet 2 (\"Logical Address and Data 32\") has an option-bit page past its data.",
         false},
        {"unit_too_long.pof", {{"CRC", "0x0000"}},
         "Packet 2 (\"Logical Address and Data 32\") has a packed unit past its page.", true},
        {"asc_mode_27.pof", {{"Config scheme", "Unknown"}}, NOT_FOUND, true},
    };
    const std::vector<PGM_CONTAINER_FIXTURE> fixtures = pgm_damaged_containers();
    // Together with the lookup by name below, this makes a new fixture without a row fail the test
    // instead of going unnoticed.
    ASSERT_EQ(fixtures.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fixture = std::find_if(fixtures.begin(), fixtures.end(),
                                          [&](const PGM_CONTAINER_FIXTURE& f) { return f.name == c.name; });
        ASSERT_NE(fixture, fixtures.end());
        const CONTAINER_RUN r = read_container(fixture->bytes, c.name);
        EXPECT_FALSE(r.run.ok);
        // The header group is expected for damaged files too, with the title of the kind that the
        // extension names.
        EXPECT_EQ(r.header_title(), std::string(c.name).find(".jic") != std::string::npos ? "JIC Header" : "POF Header");
        PGMTCL_FILE_INFO_KEYS keys{{"Creator", "fixtures"}};
        keys.insert(keys.end(), c.keys.begin(), c.keys.end());
        EXPECT_EQ(r.header(), keys);
        EXPECT_TRUE(r.walked().empty());
        const std::vector<std::string> details = r.details();
        ASSERT_FALSE(details.empty());
        // Only the first message is compared, because a walk may post more after it.
        EXPECT_EQ(details[0], c.detail);
        // A file damaged in its packets is not walked at all.
        if (!c.walked) {
            EXPECT_EQ(details.size(), 1u);
        }
    }
}

TEST(ContainerReaders, FileProblemsBeforeThePackets)
{
    const struct {
        const char* name;
        const char* magic;
        const char* other; // the magic of the other kind
    } kinds[] = {{"design.jic", "JIC", "POF"}, {"design.pof", "POF", "JIC"}};
    for (const auto& [name, magic, other_magic] : kinds) {
        SCOPED_TRACE(name);
        expect_vanished_file_fails(name);
        // A wrong magic is no file of the kind: nothing is said or reported.
        const CONTAINER_RUN wrong = read_container(PGM_PACKET_FILE("POX").file(), name);
        EXPECT_FALSE(wrong.run.ok);
        EXPECT_TRUE(wrong.run.report.empty());
        EXPECT_TRUE(wrong.run.messages.empty());
        const CONTAINER_RUN other = read_container(PGM_PACKET_FILE(other_magic).file(), name);
        EXPECT_FALSE(other.run.ok);
        EXPECT_TRUE(other.run.report.empty());
        // The magic alone: an empty header group and the count missing.
        std::vector<uint8_t> cut = PGM_PACKET_FILE(magic).file();
        // Ten bytes keep the magic but leave too few for the packet count.
        cut.resize(10);
        const CONTAINER_RUN short_file = read_container(cut, name);
        EXPECT_FALSE(short_file.run.ok);
        // Checked besides the empty key list, because header() is also empty when there is no
        // header group at all.
        EXPECT_NE(short_file.header_title(), "<none>");
        EXPECT_TRUE(short_file.header().empty());
        EXPECT_EQ(short_file.details(), (std::vector<std::string>{"The packet count is missing."}));

        // A folder by that name exists but cannot be read.
        TEST_FOLDER folder;
        const std::string path = folder.file(name);
        ASSERT_TRUE(std::filesystem::create_directory(path));
        std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
        // The factory asks only that the path exists, so a folder still gets a reader, and the
        // failure comes from get_file_info.
        ASSERT_NE(parser, nullptr);
        MSG_CAPTURE_SINK sink;
        PGMTCL_FILE_INFO_REPORT report;
        EXPECT_FALSE(parser->get_file_info(report));
        // Unlike a file cut short after its magic, one that cannot be read does not even get a
        // header group.
        EXPECT_TRUE(report.empty());
        ASSERT_EQ(sink.records().size(), 1u);
        EXPECT_EQ(sink.records()[0].text, "Cannot save or open file " + path);
    }
}
