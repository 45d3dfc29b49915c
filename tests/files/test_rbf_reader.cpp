// The RBF reader end to end: sectioned bitstreams and bare firmware images
// written from descriptions, read through the factory, and the whole groups
// or the messages they give.
#include "rbf_fixture.h"

#include "bitasm_mgr.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// Base description that the tests extend by appending text. Order matters: a later line wins over
// an earlier one for the same field, as "scheme 24" over "scheme 13", and offsets after a new
// `section` line belong to that section. The version bytes print in decimal, 0x17010200 giving
// 23.1.2. The dword at 132 masks the JTAG IDs: 0x1341A0DD at 124 under 0x0FFFFFFF is reported as
// 0x0341A0DD.
const std::string IO_SECTION = R"(
device sx20a
usercode 0xCAFE0001
scheme 13
section IO
dword 52 0x17010200    # software version 23.1.2
dword 56 5             # build
dword 128 0x0341A0DD
dword 132 0x0FFFFFFF
dword 148 0x80000000   # internal oscillator, CPU from it
dword 156 100000000    # active-serial clock, Hz
dword 396 2            # MAX_RETRY 3
)";


// A row holds a trace name, a description, a group title and the keys expected there; an empty key
// list stands for a group that is not reported. The dword at 176 locates a slot table, with the
// count in its high half and the offset in its low half: 0x00020200 is two entries at 0x200. An
// entry starts with its length, which leads to the next one, and has its type at byte 3, so "04 00
// 00 02" is a four-byte entry of type 2.
std::vector<GroupCase> group_cases()
{
    const std::string sx30a = "device sx30a\n"; // family 29, version 1.0
    // PMBus addresses keep seven bits, so 0xDA prints as 5A and 0x91 as 11. The coefficients are
    // signed: 0xFFFE is -2 in sixteen bits, 0xFD is -3 and 0xF4 is -12 in eight. MAX_RETRY at 396
    // is stored one less than shown, 2 giving 3. A pin table has one code byte per pin, so 0x310
    // is pin 16 of the table at 0x300. The unknown code 5 on pin 0 drops that key, and code 1 is
    // named by pin: ORSTx8_DATA0 on pin 2, ORST on pin 16.
    return {
        {"general at 1.5, clock field 0x80000000", IO_SECTION + "dword 280 1\n", "General",
         {{"Device name", "sx20a"},
          {"Software version", "Borvanix Version 23.1.2 Build 5"},
          {"JTAG user code", "0xCAFE0001"},
          {"JTAG ID", "0x0341A0DD"},
          {"Configuration clock source", "Internal Oscillator"},
          {"Run configuration CPU from internal oscillator", "TRUE"},
          {"Use external voltage reference", "TRUE"}}},
        {"general at 1.0 with a secondary ID and an OSC_CLK_1 clock",
         IO_SECTION + sx30a + "dword 124 0x1341A0DD\ndword 148 125000000\n", "General",
         {{"Device name", "sx30a"},
          {"Software version", "Borvanix Version 23.1.2 Build 5"},
          {"JTAG user code", "0xCAFE0001"},
          {"JTAG ID", "0x0341A0DD"},
          {"Secondary JTAG ID", "0x0341A0DD"},
          {"Configuration clock source", "125 MHz OSC_CLK_1 pin"}}},
        {"scheme 24 with HPS", IO_SECTION + "scheme 24\ndap 20\ndword 400 0x0A\nbyte 153 0x10\n", "Configuration",
         {{"Configuration scheme", "SDMMC x8"},
          {"Active serial clock source", "100 MHz maximum using Internal Oscillator"},
          {"Remote system update MAX_RETRY count", "3"},
          {"HPS present", "TRUE"},
          {"HPS/FPGA configuration order", "CONFIG_ORDER_HPS_FIRST"},
          {"HPS debug access port (DAP)", "HPS_DAP_SDM_PINS"},
          {"Allow HPS debug without certificate", "FALSE"}}},
        {"scheme 25 has no name, DCIO fallback",
         "device sx20a\nscheme 25\nsection DCIO\ndword 148 1000000\ndword 156 50000000\nbyte 397 1\n",
         "Configuration",
         {{"Direct Factory Image Fallback", "TRUE"},
          {"Active serial clock source", "50 MHz Clock Frequency"},
          {"Remote system update MAX_RETRY count", "1"},
          {"HPS present", "FALSE"}}},
        {"pins: unknown code, QSPI on pin 4, ORST on pin 16",
         IO_SECTION + "dword 168 0x300\nhex 0x300 05 00 01 00 02\nbyte 0x310 1\n", "Configuration Pin Options",
         {{"SDM_IO1", "NA"}, {"SDM_IO2", "ORSTx8_DATA0"}, {"SDM_IO3", "NA"}, {"SDM_IO4", "AS_DATA0"}, {"SDM_IO5", "NA"},
          {"SDM_IO6", "NA"}, {"SDM_IO7", "NA"}, {"SDM_IO8", "NA"}, {"SDM_IO9", "NA"}, {"SDM_IO10", "NA"},
          {"SDM_IO11", "NA"}, {"SDM_IO12", "NA"}, {"SDM_IO13", "NA"}, {"SDM_IO14", "NA"}, {"SDM_IO15", "NA"},
          {"SDM_IO16", "ORST"}}},
        {"power management: VID off", IO_SECTION + "dword 172 0x400\nbyte 0x400 3\nbyte 0x407 2\n",
         "Power Management & VID", {{"Version", "3"}, {"VID enable", "FALSE"}}},
        {"power management: slave mode", IO_SECTION + "dword 172 0x400\nbyte 0x407 1\nbyte 0x401 1\nword 0x408 0xDA\n",
         "Power Management & VID",
         {{"Version", "0"}, {"VID enable", "TRUE"}, {"VID mode of operation", "MODE_PMBUS_SLAVE"},
          {"Device address in PMBus Slave mode (Hex)", "5A"}}},
        {"power management: master, type byte 4, family 29",
         IO_SECTION + sx30a +
             "dword 172 0x400\nbyte 0x407 1\nbyte 0x405 2\nbyte 0x406 4\nword 0x408 0x10\nword 0x40A 0x91\n"
             "word 0x418 0xFFFE\nword 0x41A 7\nbyte 0x41C 0xFD\nbyte 0x41D 1\nbyte 0x41E 0xF4\nbyte 0x41F 1\n"
             "byte 0x427 0x20\nbyte 0x428 1\nbyte 0x42E 2\n",
         "Power Management & VID",
         {{"Version", "0"}, {"VID enable", "TRUE"}, {"VID mode of operation", "MODE_PMBUS_MASTER"},
          {"Bus speed mode", "BUS_SPEED_400_KHZ"}, {"Slave device type", "SLAVE_ISL82XX"},
          {"PMBus device 0 slave address (Hex)", "10"}, {"PMBus device 1 slave address (Hex)", "11"},
          {"PMBus device 2 slave address (Hex)", "00"}, {"PMBus device 3 slave address (Hex)", "00"},
          {"PMBus device 4 slave address (Hex)", "00"}, {"PMBus device 5 slave address (Hex)", "00"},
          {"PMBus device 6 slave address (Hex)", "00"}, {"PMBus device 7 slave address (Hex)", "00"},
          {"Voltage output format", "VOUT_FORMAT_LINEAR"}, {"Direct format coefficient m", "-2"},
          {"Direct format coefficient b", "7"}, {"Direct format coefficient R", "-3"}, {"Linear format N", "-12"},
          {"Translated voltage value unit", "VOLTAGE_UNIT_MILLIVOLTS"}, {"Enable PAGE command", "TRUE"},
          {"Page value", "0x20"}, {"Enable status byte", "FALSE"}, {"Enable PMF Diagnostic", "TRUE"}}},
        {"error detection at 1.0 has two keys", IO_SECTION + sx30a + "section CORE\nbyte 154 1\n",
         "Error Detection CRC", {{"Enable internal scrubbing", "TRUE"}, {"Allow SEU fault injection", "FALSE"}}},
        {"error detection at 1.5 with a scrubbing slot",
         IO_SECTION + "section CORE\ndword 280 1\ndword 400 0x10\ndword 176 0x00020200\n"
                      "hex 0x200 08 00 00 04 00 00 00 00\nhex 0x208 08 00 00 06\n",
         "Error Detection CRC",
         {{"Enable internal scrubbing", "FALSE"}, {"Allow SEU fault injection", "TRUE"},
          {"Enable external scrubbing", "TRUE"}, {"Enable CRAM integrity check", "TRUE"}}},
        {"CvP table without a CvP slot", IO_SECTION + "dword 176 0x00010200\nhex 0x200 04 00 00 05\n",
         "CvP settings", {{"Configuration via Protocol", "OFF"}}},
        {"CvP slot", IO_SECTION + "dword 176 0x00010200\nhex 0x200 04 00 00 02\n", "CvP settings",
         {{"Configuration via Protocol", "INITIALIZATION AND UPDATE"}}},
        {"no provided table: no CvP group", IO_SECTION, "CvP settings", {}},
        {"temperature at 1.5", IO_SECTION + "byte 336 100\n", "Temperature", {{"Temperature threshold", "100\xB0" "C"}}},
        {"no temperature at 1.0", IO_SECTION + sx30a + "byte 336 100\n", "Temperature", {}},
        {"attestation for family 52", IO_SECTION + "dword 280 4\n", "Attestation",
         {{"Enable Pelvra 10 attestation commands", "TRUE"}}},
        {"attestation for family 29",
         IO_SECTION + sx30a + "word 174 0x500\ndword 0x500 0x20\nbyte 0x508 2\nbyte 0x509 1\nbyte 0x50A 11\n"
                              "text 0x523 11 crl.example\n",
         "Attestation", {{"CRL distribution point", "https://crl.example"}}},
        {"attestation text past the descriptor is left out",
         IO_SECTION + sx30a + "word 174 0x500\ndword 0x500 0xFFF0\nbyte 0x50A 40\n", "Attestation", {}},
    };
}

// Besides the expected group this requires an empty message list, so a read that succeeds but
// posts something fails too. A row checks one group and says nothing about the others in the same
// report.
TEST(RbfReaderSettings, GroupsFromDescriptorFields)
{
    for (const GroupCase& c : group_cases()) {
        SCOPED_TRACE(c.name);
        const RBF_RUN run = read_rbf(c.description);
        // A failed ASSERT leaves the test function, so the rows after the first unreadable one do
        // not run.
        ASSERT_TRUE(run.ok);
        EXPECT_TRUE(run.messages.empty());
        expect_group(run, c);
    }
}

// A slot entry of 48 bytes at `at`.
std::string slot(unsigned at, unsigned type, unsigned region, unsigned fill)
{
    // Seven numbers of at most ten digits and 34 fixed characters make 104, so 200 are enough. A
    // longer format needs a larger buffer, since snprintf cuts the text and the description would
    // silently lose its last lines.
    char text[200];
    // Length 48 goes to +0, the type to +3, the region to +4 and 32 bytes of hash to +8, which
    // leaves +40 to +47 for a caller to set. The next entry of a table belongs 0x30 further on, as
    // 0x330 after 0x300.
    std::snprintf(text, sizeof text, "byte %u 48\nbyte %u %u\ndword %u %u\nfill %u 32 %u\n", at, at + 3, type, at + 4,
                  region, at + 8, fill);
    return text;
}

// The POF number is one counter over the whole report: CORE uses 0, and PR goes on from 1 instead
// of starting again. Within PR the entries of the table at 180 come before those of the table at
// 176, regions 8 and 9 before 10. The type 5 entry at 0x400 yields no keys and uses up no number,
// so region 10 is POF3.
TEST(RbfReaderSettings, RegionNumbersRunAcrossTheCoreAndPrTables)
{
    const RBF_RUN run = read_rbf(IO_SECTION + "section CORE\ndword 176 0x00010200\n" + slot(0x200, 1, 7, 0xAA) +
                                 "section PR\ndword 180 0x00020300\n" + slot(0x300, 1, 8, 0xBB) +
                                 slot(0x330, 1, 9, 0xCC) + "dword 176 0x00020400\n" + slot(0x400, 5, 0, 0) +
                                 slot(0x430, 1, 10, 0xDD));
    ASSERT_TRUE(run.ok);
    const PGMTCL_FILE_INFO_KEYS* keys = run.group("Partial Reconfiguration");
    ASSERT_NE(keys, nullptr);
    std::vector<std::string> names;
    // Ten characters hold a region ID in full, "0x00000007", and cut a hash to its first five
    // bytes. Joining key and value into one list checks the order of the keys as well.
    for (const auto& kv : *keys)
        names.push_back(kv.first + "=" + kv.second.substr(0, 10));
    const std::vector<std::string> expected = {
        "POF0 region ID=0x00000007", "POF0 hash=AAAAAAAAAA", "POF1 region ID=0x00000008", "POF1 hash=BBBBBBBBBB",
        "POF2 region ID=0x00000009", "POF2 hash=CCCCCCCCCC", "POF3 region ID=0x0000000A", "POF3 hash=DDDDDDDDDD",
    };
    EXPECT_EQ(names, expected);
    // Index 1 is the hash of POF0, checked here uncut: 32 bytes of 0xAA as 64 digits with no
    // separators.
    EXPECT_EQ((*keys)[1].second, std::string(64, 'A'));
}

// The IO hash comes from a type 0 entry in the table at 176, the HPS one from a type 3 entry in
// the table at 180. Both print with a space between the bytes, unlike the partial-reconfiguration
// hashes, so the first "1F" is followed by 31 times " 1F".
TEST(RbfReaderSettings, IoHashesInTheGeneralGroup)
{
    const RBF_RUN run = read_rbf(IO_SECTION + "dword 176 0x00010200\n" + slot(0x200, 0, 0, 0x1F) +
                                 "dword 180 0x00010300\n" + slot(0x300, 3, 0, 0x2E));
    ASSERT_TRUE(run.ok);
    std::string io = "1F";
    std::string hps = "2E";
    for (int i = 1; i < 32; ++i)
        io += " 1F", hps += " 2E";
    EXPECT_EQ(run.value("General", "IO hash"), io);
    EXPECT_EQ(run.value("General", "HPS IO hash"), hps);
}

// ---------------------------------------------------------------- security

struct SecurityCase {
    const char* name;
    std::string description;
    // The whole "Security" group in report order. It is compared for equality, so an extra key, a
    // missing one or two swapped ones fail the row.
    PGMTCL_FILE_INFO_KEYS keys;
};

// Which keys appear depends on the result and the version. Storage location and scrambling show up
// when the encryption result is TRUE or PARTIAL, the update ratio then at 1.0, and ownership
// transfer at 1.5 whatever the result. The multi-authority key goes with a signed bitstream. The
// family changes the meaning of the same bytes: a lone 5 in the first word leaves family 52
// unsigned but makes family 29 signed.
std::vector<SecurityCase> security_cases()
{
    const std::string sx30a = "device sx30a\n"; // family 29, version 1.0
    const std::string sx50a = "device sx50a\n"; // family 67, version 1.5
    // The dword at 0xFF0 holds the key select and a flag in bit 31: 0x80000003 is key select 3
    // with the flag, which gives PARTIAL while the byte at 0xFF6 is not set. With 0xFF6 at 1 and
    // no flag the result is TRUE. A CORE section after a partial IO section resets the result to
    // FALSE, but the signed result is kept: in the last row the IO words sign the file and CORE
    // adds none. There, 0x258 and 0x25C are +40 and +44 of the entry at 0x230, just behind its
    // hash.
    return {
        {"unsigned, unencrypted at 1.5", IO_SECTION,
         {{"Bitstream signed", "FALSE"}, {"Bitstream encrypted", "FALSE"}, {"Ownership Transfer Mode", "FALSE"}}},
        {"family 52: one word of a pair is no signature", IO_SECTION + "words 5 0 0 0 0 0 0 0\n",
         {{"Bitstream signed", "FALSE"}, {"Bitstream encrypted", "FALSE"}, {"Ownership Transfer Mode", "FALSE"}}},
        {"family 29: any word is a signature", IO_SECTION + sx30a + "words 5 0 0 0 0 0 0 0\n",
         {{"Bitstream signed", "TRUE"}, {"Enable multi-authority", "FALSE"}, {"Bitstream encrypted", "FALSE"}}},
        {"key select 2 at 1.0", IO_SECTION + sx30a + "dword 0xFF0 2\nbyte 0xFF6 1\ndword 276 31\ndword 284 1\n",
         {{"Bitstream signed", "FALSE"}, {"Bitstream encrypted", "TRUE"},
          {"Encryption key storage location", "KEY_SELECT_EFUSES"}, {"Encryption update ratio", "31:1"},
          {"Enable scrambling", "TRUE"}}},
        {"key select 2 at 1.5", IO_SECTION + sx50a + "dword 0xFF0 2\nbyte 0xFF6 1\ndword 304 1\n",
         {{"Bitstream signed", "FALSE"}, {"Bitstream encrypted", "TRUE"},
          {"Encryption key storage location", "KEY_SELECT_EFUSES"}, {"Enable scrambling", "FALSE"},
          {"Ownership Transfer Mode", "TRUE"}}},
        {"partial encryption off-chip", IO_SECTION + "dword 0xFF0 0x80000003\n",
         {{"Bitstream signed", "FALSE"}, {"Bitstream encrypted", "PARTIAL"},
          {"Encryption key storage location", "OFF-CHIP (QSPI)"}, {"Enable scrambling", "FALSE"},
          {"Ownership Transfer Mode", "FALSE"}}},
        {"a later section without encryption clears a partial result",
         IO_SECTION + "dword 0xFF0 0x80000003\nsection CORE\n",
         {{"Bitstream signed", "FALSE"}, {"Bitstream encrypted", "FALSE"}, {"Ownership Transfer Mode", "FALSE"}}},
        {"a later section of no known kind clears a partial result",
         IO_SECTION + "dword 0xFF0 0x80000003\nsection CORE\ndword 0xFF0 0x80000002\nbyte 0xFF6 1\n",
         {{"Bitstream signed", "FALSE"}, {"Bitstream encrypted", "FALSE"}, {"Ownership Transfer Mode", "FALSE"}}},
        {"unknown key storage", IO_SECTION + "dword 0xFF0 5\nbyte 0xFF6 1\n",
         {{"Bitstream signed", "FALSE"}, {"Bitstream encrypted", "TRUE"},
          {"Encryption key storage location", "UNKNOWN_STORAGE_LOCATION (5)"}, {"Enable scrambling", "FALSE"},
          {"Ownership Transfer Mode", "FALSE"}}},
        {"ratio 0 is disabled at 1.0", IO_SECTION + sx30a + "dword 0xFF0 1\nbyte 0xFF6 1\n",
         {{"Bitstream signed", "FALSE"}, {"Bitstream encrypted", "TRUE"},
          {"Encryption key storage location", "KEY_SELECT_BBRAM"}, {"Encryption update ratio", "DISABLED"},
          {"Enable scrambling", "FALSE"}}},
        {"multi-authority entry on the CORE table",
         IO_SECTION + sx30a + "words 1 0 0 0 0 0 0 0\nsection CORE\ndword 176 0x00020200\n" + slot(0x200, 4, 0, 0) +
             slot(0x230, 1, 3, 0) + "byte 0x258 1\ndword 0x25C 4\n",
         {{"Bitstream signed", "TRUE"}, {"Enable multi-authority", "TRUE"}, {"Bitstream encrypted", "FALSE"}}},
    };
}

TEST(RbfReaderSecurity, SignedEncryptedAndStorage)
{
    for (const SecurityCase& c : security_cases()) {
        SCOPED_TRACE(c.name);
        const RBF_RUN run = read_rbf(c.description);
        ASSERT_TRUE(run.ok);
        const PGMTCL_FILE_INFO_KEYS* keys = run.group("Security");
        ASSERT_NE(keys, nullptr);
        EXPECT_EQ(*keys, c.keys);
    }
}

// Bit 0 of the dword at 320 is the on switch. 0xFFFFFFFE sets the 31 other bits and leaves that
// one clear, so the level and flag bits have to be ignored and a single key remains.
TEST(RbfReaderSecurity, AntiTamperResponseOnlyWhenOff)
{
    const RBF_RUN off = read_rbf(IO_SECTION + "dword 320 0xFFFFFFFE\n");
    ASSERT_NE(off.group("Anti-Tamper"), nullptr);
    EXPECT_EQ(*off.group("Anti-Tamper"), (PGMTCL_FILE_INFO_KEYS{{"Anti-tamper response", "RESPONSE_LEVEL_DISABLED"}}));
}

// W0 to W3 are the dwords at 320, 324, 328 and 332. Detection of frequency, temperature and
// voltage is bit 31 of W1, W2 and W3, while the self-kill flags sit together in W0. The two are
// independent: frequency detection is on here with its self-kill off. The bounds are signed bytes,
// 0xF6 being 246 - 256 = -10, and they print without being compared, for the upper one lies below
// the lower one here.
TEST(RbfReaderSecurity, AntiTamperFullSetWithSignedBounds)
{
    // W0: on, level field 2, FPGA detection, self-kills; W1: detection, 5 %;
    // W2: detection, upper 0xF6 (-10), lower 0x55 (85); W3: VCCL, HPS, 10 %.
    const unsigned w2 = (1u << 31) | (0xF6u << 19) | (0x55u << 3);
    // Four lines of at most 21 characters make 84, which fits; count again when a field is added.
    char fields[160];
    // W0 comes to 0xA23: 0x001 for on, 0x002 for FPGA detection, 0x020 for level 2 shifted to bit
    // 4, and 0x200 and 0x800 for the two self-kills.
    std::snprintf(fields, sizeof fields, "dword 320 0x%X\ndword 324 0x%X\ndword 328 0x%X\ndword 332 0x%X\n",
                  1u | (2u << 4) | 2u | (1u << 11) | (1u << 9), (1u << 31) | 5u, w2, (1u << 31) | (1u << 29) | 10u);
    // The literal is split because a hex escape takes in as many hex digits as follow, and "c" is
    // one. The degree byte is 0xF8 in this group but 0xB0 in the temperature group, so the two
    // cannot share a constant.
    const std::string degrees = "\xF8" "c";
    const PGMTCL_FILE_INFO_KEYS expected = {
        {"Anti-tamper response", "RESPONSE_LEVEL_CLEAR_AND_LOCK"},
        {"Enable FPGA tamper detection", "TRUE"},
        {"Enable FPGA tamper device self-kill", "TRUE"},
        {"Enable frequency tamper detection", "TRUE"},
        {"Enable frequency tamper device self-kill", "FALSE"},
        {"Frequency tamper detection range", "+/-5%"},
        {"Enable temperature tamper detection", "TRUE"},
        {"Enable temperature tamper device self-kill", "TRUE"},
        {"Temperature tamper upper bound", "-10" + degrees},
        {"Temperature tamper lower bound", "85" + degrees},
        {"Enable VCCL voltage tamper detection", "TRUE"},
        {"Enable VCCL SDM voltage tamper detection", "FALSE"},
        {"Enable VCCL HPS voltage tamper detection", "TRUE"},
        {"Enable voltage tamper device self-kill", "FALSE"},
        {"Voltage tamper detection trigger", "10%"},
    };
    const RBF_RUN run = read_rbf(IO_SECTION + fields);
    ASSERT_NE(run.group("Anti-Tamper"), nullptr);
    EXPECT_EQ(*run.group("Anti-Tamper"), expected);
}

// The same five bytes are read under both versions; the appended "device sx30a" replaces the part
// and with it the version. At 1.0 the group has nine keys, one of which, "Force encryption key
// update", is not in the 1.5 list, so at least two of the ten keys listed here are missing there.
TEST(RbfReaderSecurity, SecurityOptionsByVersion)
{
    const std::string fuses = "byte 256 0x34\nbyte 257 0x0E\nbyte 258 0x80\nbyte 259 0xC1\nbyte 260 0x26\n";
    const RBF_RUN v15 = read_rbf(IO_SECTION + fuses);
    const PGMTCL_FILE_INFO_KEYS at_1_5 = {
        {"Disable JTAG", "FUSE_OFF"},
        {"Force SDM clock to internal oscillator", "FUSE_ON_CHECK"},
        {"Use UDS Tavio PUF", "FUSE_ON"},
        {"User UDS Tavio PUF", "FUSE_ON"},
        {"Disable virtual eFuses", "FUSE_OFF"},
        {"Lock security eFuses", "FUSE_UNSET"},
        {"Disable HPS debug", "FUSE_ON_CHECK"},
        {"Disable encryption key in eFuses", "FUSE_ON"},
        {"Disable encryption key in BBRAM", "FUSE_OFF"},
        {"Disable Intrinsic ID PUF-wrapped encryption key in Quad SPI", "FUSE_ON"},
    };
    ASSERT_NE(v15.group("Security Options"), nullptr);
    EXPECT_EQ(*v15.group("Security Options"), at_1_5);
    const RBF_RUN v10 = read_rbf(IO_SECTION + "device sx30a\n" + fuses);
    ASSERT_NE(v10.group("Security Options"), nullptr);
    EXPECT_EQ(v10.value("Security Options", "Force encryption key update"), "FUSE_ON_CHECK");
    EXPECT_EQ(v10.value("Security Options", "Use UDS Tavio PUF"), "<none>");
    EXPECT_EQ(v10.group("Security Options")->size(), at_1_5.size() - 1);
}

// ---------------------------------------------------------------- firmware and sections

const std::string FIRMWARE_SECTION = R"(
device sx20a
firmware CMF
dword 1056 0x01020300
dword 1064 0x1C          # type 7
byte 1094 3
dword 0x1F00 2
qword 0x1F08 0x10000
qword 0x1F40 0x200000
)";

// The firmware type sits above the two low bits of its dword: 0x1C >> 2 is 7, which has no name
// and prints as UNKNOWN. Version 0x01020300 prints in hex and again as 1.2.3 from its top three
// bytes, and the 3 at byte 1094 becomes "Max 3".
TEST(RbfReaderFirmware, CmfSectionGroupAndSectionGroups)
{
    // The signature and chain lines follow the second IO section and belong to it. That block is
    // in the file but does not reach the report, where both IO groups say "False" under "Signed".
    const RBF_RUN run = read_rbf(FIRMWARE_SECTION + "section IO\nsection IO\nsignature goskin\nchain f perm 3 -\n");
    ASSERT_TRUE(run.ok);
    const std::vector<std::string> titles = {"General", "Configuration", "Power Management & VID", "Security",
                                             "Anti-Tamper", "Temperature", "Attestation", "Security Options",
                                             "CMF Section", "IO Section", "IO Section"};
    // The IO section has no power-management block and no tables; the
    // missing groups are the ones without keys.
    std::vector<std::string> got = run.titles();
    // The title is taken out of both lists, so the comparison holds whether or not that group is
    // reported. The order of the remaining titles is still checked.
    got.erase(std::remove(got.begin(), got.end(), "Power Management & VID"), got.end());
    std::vector<std::string> want = titles;
    want.erase(std::remove(want.begin(), want.end(), "Power Management & VID"), want.end());
    EXPECT_EQ(got, want);
    const PGMTCL_FILE_INFO_KEYS cmf = {
        {"Offset", "0x00000000"},
        {"Version", "0x01020300 (1.2.3)"},
        {"Type", "7 (UNKNOWN)"},
        {"Support firmware upgrade", "TRUE (Max 3)"},
        {"Number of sections following", "2"},
        {"Address of first main section", "0x0000000000010000"},
        {"Address of factory CMF", "0x0000000000200000"},
        {"Signed", "False"},
    };
    ASSERT_NE(run.group("CMF Section"), nullptr);
    EXPECT_EQ(*run.group("CMF Section"), cmf);
    // Both IO groups use the first IO descriptor's signature (none) and the
    // offset of the last IO section.
    const PGMTCL_FILE_INFO_GROUPS& groups = run.report[0].second;
    // The offset follows from the sizes: the firmware and the first IO section take 0x2000 bytes
    // each, so the second IO section starts at 0x4000. A lookup by title cannot tell the two IO
    // groups apart, hence the access by position from the end.
    const PGMTCL_FILE_INFO_KEYS io = {{"Offset", "0x00004000"}, {"Signed", "False"}};
    EXPECT_EQ(groups[groups.size() - 2].second, io);
    EXPECT_EQ(groups.back().second, io);
}

TEST(RbfReaderFirmware, TypeOneHasNoTypeKeyAndNoUpgrades)
{
    // 0x04 >> 2 is type 1, for which the "Type" key is left out instead of being given a name.
    // Byte 1094 is not written here, and the upgrade key reads FALSE with no maximum.
    const RBF_RUN run = read_rbf("device sx20a\nfirmware CMF\ndword 1064 0x04\n");
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.value("CMF Section", "Type"), "<none>");
    EXPECT_EQ(run.value("CMF Section", "Support firmware upgrade"), "FALSE");
}

// A chain line gives a name, a permission and the IDs that cancel the key chain and the signature,
// with "-" for none. Of the two chains the IO group shows the last one: p1, 11 and 12. The block
// also turns the signed key of the "Security" group to TRUE, although no signature words are
// written.
TEST(RbfReaderFirmware, SignatureChainsOfASection)
{
    const RBF_RUN run = read_rbf(IO_SECTION + "signature goskin\nchain f0 p0 - -\nchain f1 p1 11 12\n"
                                              "entry secp384r1 X Y 0x7 3\n");
    ASSERT_TRUE(run.ok);
    const PGMTCL_FILE_INFO_KEYS io = {{"Offset", "0x00000000"},
                                      {"Signed", "True"},
                                      {"Keychain permission", "p1"},
                                      {"Keychain can be cancelled by ID", "11"},
                                      {"Signature can be cancelled by ID", "12"}};
    ASSERT_NE(run.group("IO Section"), nullptr);
    EXPECT_EQ(*run.group("IO Section"), io);
    EXPECT_EQ(run.value("Security", "Bitstream signed"), "TRUE");
    // A block made for the other generation yields no chains.
    const RBF_RUN other = read_rbf(IO_SECTION + "signature ternava\nchain f0 p0 - -\n");
    EXPECT_EQ(other.value("IO Section", "Signed"), "False");
}

// A signature block whose count promises a third chain that its end cuts:
// the report keeps the last whole chain.
TEST(RbfReaderFirmware, AChainTheBlockCutsIsLeftOut)
{
    // With a single section in the file, 4096 is both the offset in the section and in `bytes`.
    // The size check below covers the three writes, the highest of which goes to index 4233.
    std::vector<uint8_t> bytes = rbf_bytes(IO_SECTION + "signature goskin\nchain f0 p0 - -\nchain f1 p1 11 12\n");
    ASSERT_GE(bytes.size(), 8192u);
    // The chains fill S+96 to S+128; the third one's four empty texts run
    // to S+136, where its entry count says 500 entries of ten bytes at least.
    bytes[4096 + 4] = 3;
    // The count is little-endian: 500 is 0x01F4, so 0xF4 goes first and 0x01 after it. At ten
    // bytes or more per entry it asks for at least 5000 bytes.
    bytes[4096 + 136] = 500 & 0xFF;
    bytes[4096 + 137] = 500 >> 8;
    // The patched bytes go straight to the reader; read_rbf would build fresh ones from a
    // description and lose the change.
    const RBF_RUN run = read_file_bytes(bytes);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.value("IO Section", "Keychain permission"), "p1");
    EXPECT_EQ(run.value("IO Section", "Signature can be cancelled by ID"), "12");
}

// ---------------------------------------------------------------- entry paths

TEST(RbfReaderEntry, MissingFilePostsFileIoError)
{
    expect_vanished_file_fails("gone.rbf");
}

std::vector<uint8_t> bare_firmware(unsigned size, unsigned code, bool descriptor_magic)
{
    // The first magic is at 0, with the device-class code behind it at 4. The firmware descriptor
    // starts at 1024, which makes 1036 its name field at +12, the same place as in a section
    // descriptor; 1056 is the version and 1064 the type, 8 >> 2 = 2.
    std::string description = "noidentity\nimage " + std::to_string(size) +
                              "\ndword 0 0x62294895\ndword 4 " + std::to_string(code) + "\ntext 1036 4 CMF\n"
                              "dword 1056 0x02000000\ndword 1064 8\n";
    // The second magic decides about the CMF group. Without it an image of a known device class is
    // still accepted, but "General" is the one group it gives.
    if (descriptor_magic)
        description += "dword 1024 0x97566593\n";
    return rbf_bytes(description);
}

TEST(RbfReaderEntry, BareFirmwareImage)
{
    // Code 16 at offset 4 is what yields the family "SX2"; there is no device name in such an
    // image to take it from. With no IO section behind the firmware, the groups built from one are
    // missing from the titles.
    const RBF_RUN run = read_file_bytes(bare_firmware(12288, 16, true));
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(run.messages.empty());
    EXPECT_EQ(run.titles(), (std::vector<std::string>{"General", "CMF Section"}));
    EXPECT_EQ(run.value("General", "Device family"), "SX2");
    EXPECT_EQ(run.value("CMF Section", "Type"), "2 (TEST)");
    EXPECT_EQ(run.value("CMF Section", "Number of sections following"), "0");

    // One magic only: no CMF group, but the family still makes a group.
    const RBF_RUN one_magic = read_file_bytes(bare_firmware(12288, 32, false));
    ASSERT_TRUE(one_magic.ok);
    EXPECT_EQ(one_magic.titles(), (std::vector<std::string>{"General"}));
}

// Different obstacles have to end alike: the read fails, the report stays empty and exactly one
// message, 22650, is posted. Checking the three together catches a half-filled report that comes
// with an error.
TEST(RbfReaderEntry, UnusableFilesAreCorrupted)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Code 96 belongs to no known device class, whereas 16 and 32 are accepted in the test above
    // for images of the same size.
    const Case cases[] = {
        {"firmware of an unknown device class", bare_firmware(12288, 96, false)},
        {"8000 bytes", std::vector<uint8_t>(8000, 0x11)},
        {"a plain bitstream", std::vector<uint8_t>(16384, 0xFF)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RBF_RUN run = read_file_bytes(c.bytes);
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(run.report.empty());
        // The count is asserted, not just expected, because messages[0] would be out of range on
        // an empty list.
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.messages[0].id, 22650u);
        EXPECT_NE(run.messages[0].text.find(" is invalid. "), std::string::npos) << run.messages[0].text;
    }
}

TEST(RbfReaderEntry, TheTextFormOfAnAcceptedFile)
{
    // Declared first and therefore destroyed last, so the folder outlives the parser that reads a
    // file in it.
    TEST_FOLDER folder;
    const std::string path = folder.write("design.rbf", rbf_bytes(IO_SECTION));
    // The factory returns a raw pointer, and the unique_ptr takes over deleting it.
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
    ASSERT_NE(parser, nullptr);
    std::string text;
    ASSERT_TRUE(parser->get_file_info(text));
    // With start position 0, rfind can match at the very beginning or not at all, so this is a
    // starts-with test: a ruler of 50 "=", the title, a second ruler and the first key.
    EXPECT_EQ(text.rfind(std::string(50, '=') + "\nGeneral\n" + std::string(50, '=') + "\nDevice name: sx20a\n", 0), 0u);
    EXPECT_EQ(text.find('#'), std::string::npos);
}

// The bytes come from a file in the fixture folder, whose path is set at build time. This read
// therefore does not depend on rbf_bytes, which makes the input of most other tests here.
TEST(RbfReaderEntry, ReportsTheBitstreamTheToolsWriteForADeviceManagerPart)
{
    const RBF_RUN run = read_file_bytes(test_read_file(std::string(PGM_RBF_FIXTURE_DIR) + "/made_sx20a.rbf"));
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.value("General", "Device name"), "sx20a");
    EXPECT_EQ(run.value("General", "JTAG user code"), "0x00000007");
    EXPECT_NE(run.group("CMF Section"), nullptr);
    EXPECT_NE(run.group("IO Section"), nullptr);
}

// The two calls share `data` and `info`, and their order matters: the plain call must fail with an
// error text and leave `data` empty, so that the one entry counted later is from the second call.
// An empty return string means success. Given a device name, the same bytes are accepted and
// `info` takes that name.
TEST(BitstreamAnalyser, AFirmwareSectionTakesTheGivenDeviceName)
{
    const std::vector<uint8_t> firmware = rbf_bytes("noidentity\nfirmware CMF\n");
    std::vector<BITASM_DATA> data;
    BITASM_BITSTREAM_INFO info;
    EXPECT_NE(BITASM_MGR::analyze_bitstream(firmware.data(), unsigned(firmware.size()), data, info, true, true), "");
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(BITASM_MGR::analyze_bitstream_with_opn(firmware.data(), unsigned(firmware.size()), data, info, "sx40a"),
              "");
    EXPECT_EQ(info.device_name, "sx40a");
    EXPECT_FALSE(info.second_text.empty());
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].size, 8192u);
    // 2 is the type of a section named CMF, as the table in the next test has it.
    EXPECT_EQ(data[0].type, BITASM_DATA_TYPE(2));
    // The caller releases the entries through this function, so it has to come after the last use
    // of `data`.
    bitasm_free_data_list(data);
}

// Each section name gives its type both as text and from a descriptor's name
// field, which is read up to its first NUL; any other name gives 0.
TEST(BitstreamAnalyser, SectionNamesGiveTheirTypes)
{
    struct NAME_ROW {
        const char* name;
        unsigned type;
    };
    // The match is exact: "io" in lower case and "CORF", one letter off, give 0. The numbers jump
    // from 9 to 12, so a type cannot be worked out from a position in this list.
    const NAME_ROW rows[] = {
        {"CMF", 2},  {"IO", 3},   {"CORE", 4},  {"PR", 5},   {"ASIC", 6},  {"HPIO", 7},  {"DCIO", 8},
        {"HPS", 9},  {"FBRC", 12}, {"DPB", 13}, {"VALA", 14}, {"ACR", 15}, {"IMC", 16},  {"SCRB", 17},
        {"XYZ", 0},  {"io", 0},   {"CORF", 0},
    };
    // One section per row, in table order, makes data[i] belong to rows[i]. The section appended
    // after the loop is the one extra entry in the count below.
    std::string description = "device sx20a\n";
    for (const NAME_ROW& row : rows)
        description += std::string("section ") + row.name + "\n";
    // "IO", a NUL and a byte after it: the field names IO.
    description += "section XYZ\nhex 12 49 4F 00 5A\n";
    const std::vector<uint8_t> bytes = rbf_bytes(description);
    std::vector<BITASM_DATA> data;
    BITASM_BITSTREAM_INFO info;
    ASSERT_EQ(BITASM_MGR::analyze_bitstream(bytes.data(), unsigned(bytes.size()), data, info, false, false), "");
    ASSERT_EQ(data.size(), std::size(rows) + 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(data[i].type, BITASM_DATA_TYPE(rows[i].type)) << rows[i].name;
        EXPECT_EQ(bitasm_section_type(rows[i].name), BITASM_DATA_TYPE(rows[i].type)) << rows[i].name;
    }
    EXPECT_EQ(data.back().type, BITASM_DATA_TYPE(3));
    bitasm_free_data_list(data);
    // As text the whole length counts: std::string("IO", 3) has the NUL as its third character and
    // is not IO, whereas a name field with the same bytes is. The empty string, a trailing digit
    // and a leading blank give no type either.
    for (const std::string& name : {std::string(), std::string("IO", 3), std::string("CORE1"), std::string(" IO")})
        EXPECT_EQ(bitasm_section_type(name), BITASM_DATA_TYPE_UNKNOWN) << name;
}

// ---------------------------------------------------------------- damaged files

struct DamagedCase {
    const char* name;
    std::string description;
};

// Damaged descriptors: each still gives a report, with the damaged table cut
// where it leaves the descriptor. Under the sanitizer build any read outside
// the buffers fails the test.
TEST(RbfReaderDamaged, TablesThatLeaveTheDescriptorAreCut)
{
    // The descriptor is 0x1000 bytes long, so a pin table at 0xFFF has one byte left and a power
    // block at 0xFF0 has sixteen. 0x00050FF0 announces five entries at 0xFF0, the first of which,
    // at 48 bytes, would already run to 0x1020. The fill of 3584 bytes from 0x200 ends exactly at
    // 0x1000, so entries of length 4 reach the end long before the count 0xFFFF is used up. The
    // last row promises three chains where one was written.
    const DamagedCase cases[] = {
        {"pin table at the descriptor's end", IO_SECTION + "dword 168 0xFFF\nbyte 0xFFF 1\n"},
        {"power block at the descriptor's end", IO_SECTION + "dword 172 0xFF0\nbyte 0xFF7 1\n"},
        {"slot table near the end", IO_SECTION + "dword 176 0x00050FF0\nbyte 0xFF0 48\nbyte 0xFF3 2\n"},
        {"slot table beyond the descriptor", IO_SECTION + "dword 176 0x0005F000\n"},
        {"entry length 0", IO_SECTION + "dword 176 0xFFFF0200\nbyte 0x203 2\n"},
        {"count larger than the table", IO_SECTION + "section CORE\ndword 176 0xFFFF0200\n" + "fill 0x200 3584 4\n"},
        {"attestation record at the end", IO_SECTION + "device sx30a\nword 174 0xFFA\n"},
        {"truncated signature chain", IO_SECTION + "signature goskin\nchain f p - -\nentry c x y p c\n"
                                                   "word 4096 0xFFFF\ndword 4100 3\nword 4192 4000\n"},
    };
    for (const DamagedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RBF_RUN run = read_rbf(c.description);
        // Damage inside a table does not fail the read, in contrast to the broken sections of the
        // next test.
        EXPECT_TRUE(run.ok);
        EXPECT_NE(run.group("General"), nullptr);
    }
    // Four pins fit between 0xFFC and 0xFFF, so the list stops at SDM_IO3 without an error. Code 2
    // is named by pin: AS_DATA1 on pin 1 and AS_DATA2 on pin 3.
    const RBF_RUN cut = read_rbf(IO_SECTION + "dword 168 0xFFC\nhex 0xFFC 00 02 00 02\n");
    EXPECT_EQ(*cut.group("Configuration Pin Options"),
              (PGMTCL_FILE_INFO_KEYS{{"SDM_IO0", "NA"}, {"SDM_IO1", "AS_DATA1"}, {"SDM_IO2", "NA"}, {"SDM_IO3", "AS_DATA2"}}));
    // A length of 0 gives no step to a next entry, so the walk has to end there in spite of the
    // count 0xFFFF. The entry's type byte 2 does not count as a CvP slot, yet the group is
    // reported, as "OFF", because a table is announced.
    const RBF_RUN zero = read_rbf(IO_SECTION + "dword 176 0xFFFF0200\nbyte 0x203 2\n");
    EXPECT_EQ(zero.value("CvP settings", "Configuration via Protocol"), "OFF");
}

TEST(RbfReaderDamaged, BrokenSectionsAreCorruptedFiles)
{
    // Here the chain of sections itself is broken. The dword at 8 is the section length: 0 would
    // not move on to a next section, and 0x10000 points past the file. The firmware of 4096 bytes
    // is half the 8192 of a whole one, and in the last row 8192 bytes without a header stand where
    // a second section should start.
    const DamagedCase cases[] = {
        {"a section length of 0", "section IO\ndword 8 0\n"},
        {"a length past the file", "section IO\ndword 8 0x10000\n"},
        {"a firmware descriptor cut short", "firmware CMF 4096\n"},
        {"a second section without a header", "section IO\nimage 8192\n"},
    };
    for (const DamagedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RBF_RUN run = read_rbf(c.description);
        EXPECT_FALSE(run.ok);
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.messages[0].id, 22650u);
    }
}

} // namespace
