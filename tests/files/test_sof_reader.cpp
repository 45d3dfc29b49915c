// The SOF, PMSF, compact-certificate and key-file readers end to end:
// files written from descriptions and by the writers of
// tools/pgm_sof_writer.h, read through the parser factory, and the whole
// groups or the messages they give.
#include "rbf_fixture.h"

#include "pgm_sof_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

// The writer's failure is a non-fatal expectation, so the caller still gets whatever bytes were
// produced and its own checks run on them. An error in a description therefore shows up first as
// the writer's error text, then as failures in the test that used it.
std::vector<uint8_t> sof_bytes(const std::string& description)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(pgm_write_sof(description, bytes, error)) << error;
    return bytes;
}

// The name matters as much as the bytes: the PMSF tests pass the same kind of container with a
// name ending in .pmsf and get the other reader's groups. The default suits the SOF tests.
RBF_RUN read_sof(const std::string& description, const std::string& name = "design.sof")
{
    return read_file_bytes(sof_bytes(description), name);
}

// Reads the file at `path` through the factory.
RBF_RUN read_path(const std::string& path)
{
    RBF_RUN run;
    // The sink has to exist before the parser is made and outlive the report, so that messages
    // posted by either step are in the records copied below.
    MSG_CAPTURE_SINK sink;
    // The factory hands over a raw pointer and the unique_ptr deletes it when the function
    // returns.
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
    EXPECT_NE(parser, nullptr);
    // EXPECT_NE records a failure but does not leave the function, so a null parser must be kept
    // away from the call here.
    if (parser)
        run.ok = parser->get_file_info(run.report);
    run.messages = sink.records();
    return run;
}

// The fixture's bytes go through the same path as the generated ones, under the fixture's own
// name, so its extension still decides how it is read.
RBF_RUN read_fixture(const std::string& name)
{
    return read_file_bytes(test_read_file(std::string(PGM_SOF_FIXTURE_DIR) + "/" + name), name);
}

// The options text of a design whose device part holds `device`.
std::string with_device(const std::string& head, const std::string& device, const std::string& rest = "")
{
    // The head must end with a newline, and rest must be whole lines, because it lands inside the
    // options, between the device part and the closing end. With SX20A and "cvp_enable: true" the
    // text is the two head lines, then options, device { cvp_enable: true } and end. An empty
    // device string still gives a device part, with nothing in it.
    return head + "options\ndevice { " + device + " }\n" + rest + "end\n";
}

// These heads end with a newline so that options can follow directly. Tests put extra lines such
// as family or keyfile in front of them, and choose between them to read the same options at
// different format versions.
const std::string SX20A = "device sx20a\nsoftware v23\n";  // format version 1.5
const std::string SX30A = "device sx30a\nsoftware v23\n";  // format version 1.0
const std::string SX40A = "device sx40a\nsoftware v23\n";  // format version 2.0

// Sets TMPDIR for one test and restores it.
class TMPDIR_SCOPE {
public:
    // TMPDIR belongs to the whole process, so anything that looks it up while this object lives
    // sees the new path. Scopes that overlap must end in reverse order, as local variables do, or
    // an outer value is restored too early.
    explicit TMPDIR_SCOPE(const std::string& path)
    {
        const char* old = std::getenv("TMPDIR");
        // A variable that was set to an empty text is not the same as one that was not set, so
        // presence is kept apart from the value.
        m_had = old != nullptr;
        // The value is copied because the pointer from getenv may no longer be valid once setenv
        // changes the variable.
        if (old)
            m_old = old;
        setenv("TMPDIR", path.c_str(), 1);
    }
    // Running this in a destructor restores the variable even when a fatal assertion returns from
    // the test early.
    ~TMPDIR_SCOPE()
    {
        if (m_had)
            setenv("TMPDIR", m_old.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Counts the direct entries of the folder, without going into subfolders. A symbolic link counts
// as one entry whatever it points to, and the dot entries are left out. A folder that cannot be
// opened throws, which fails the test.
size_t entries(const std::string& folder)
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

} // namespace

TEST(SofReaderEntry, MissingAndRefusedFiles)
{
    // The file goes away between the factory and the report.
    expect_vanished_file_fails("gone.sof");

    // A container cut short, one whose check value fails, and plain text.
    std::vector<uint8_t> whole = sof_bytes(SX20A);
    // Taking off nine bytes needs a container of at least that length; a shorter one would make an
    // invalid iterator range.
    std::vector<uint8_t> cut(whole.begin(), whole.end() - 9);
    std::vector<uint8_t> flipped = whole;
    // One bit changes and the length stays the same, so this case differs from the cut one: the
    // size is right and only the content is wrong.
    flipped[10] ^= 1;
    for (const auto& bytes : {cut, flipped, std::vector<uint8_t>{'h', 'i'}}) {
        const RBF_RUN run = read_file_bytes(bytes, "bad.sof");
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(run.report.empty());
        // This check is fatal because the next lines index the first message. It also pins that a
        // refused file is reported once, not once per layer.
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.messages[0].id, 22650u);
        EXPECT_NE(run.messages[0].text.find(" is corrupted. "), std::string::npos) << run.messages[0].text;
    }
}

// An unsupported SOF still succeeds here, with its keys read through the chain element. The PMSF
// reader refuses the same kind of container with an internal error, as its own test shows.
TEST(SofReaderEntry, ChainElementRoadGivesSixKeys)
{
    const RBF_RUN run = read_fixture("unsupported.sof");
    ASSERT_TRUE(run.ok);
    ASSERT_EQ(run.report.size(), 1u);
    EXPECT_EQ(run.report[0].first, "");
    ASSERT_EQ(run.titles(), std::vector<std::string>{"General"});
    // The keys are a sequence of pairs, so the comparison covers their order as well as their
    // texts. A key that moves fails the test even when its value is right.
    const PGMTCL_FILE_INFO_KEYS expected = {
        {"Device name", "sx20a"},           {"Software version", "Borvanix Version 23.1"},
        {"JTAG user code", "0x12345678"},   {"Data checksum", "0x00ABCDEF"},
        {"Comment", "lab build"},           {"File CRC", "0xAB12"}};
    // The fatal title check above must come first, since the group is dereferenced here.
    EXPECT_EQ(*run.group("General"), expected);
    // A device the database does not know: the element cannot read it.
    const RBF_RUN unknown = read_sof("unsupported\ndevice nosuch\n");
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.report.empty());
}

TEST(SofReaderEntry, GroupOrderAndMissingDevicePart)
{
    // The full fixture pins the order of thirteen groups. The description below it leaves most
    // options out and shows which of those groups remain.
    const RBF_RUN full = read_fixture("full.sof");
    ASSERT_TRUE(full.ok);
    EXPECT_EQ(full.titles(), (std::vector<std::string>{
                                 "General", "Configuration", "Configuration Pin Options", "Power Management & VID",
                                 "Error Detection CRC", "CvP settings", "Partial Reconfiguration", "Security",
                                 "Anti-Tamper", "Temperature", "Attestation", "Security Options", "Tiles"}));
    // A damaged state does not make the read fail: the result is true and an Error group is put
    // before General. The device part is present but empty, which is enough for the groups listed
    // below, while Temperature, Anti-Tamper and the other optional ones drop out.
    const RBF_RUN plain = read_sof("state damaged\ndetail bad frame\n" + with_device(SX30A, ""));
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.titles(), (std::vector<std::string>{"Error", "General", "Configuration",
                                                         "Configuration Pin Options", "Power Management & VID",
                                                         "Error Detection CRC", "CvP settings", "Security"}));
    EXPECT_EQ(*plain.group("Error"), (PGMTCL_FILE_INFO_KEYS{{"Error info", "The SOF file is damaged."},
                                                            {"Error detail", "bad frame"}}));
    // A group can be listed with no keys at all. Leaving out empty groups in the reader would
    // change the titles checked above.
    EXPECT_TRUE(plain.group("Configuration Pin Options")->empty());
    // No device part, or no options at all: true and no section.
    for (const std::string& description : {SX20A + "options\nip { kind: 1 }\nend\n", SX20A}) {
        // The first description has options with an ip record but no device part, the second has
        // no options. Both count as a successful read with an empty report, so a caller cannot
        // take an empty report as a failure.
        const RBF_RUN run = read_sof(description);
        EXPECT_TRUE(run.ok);
        EXPECT_TRUE(run.report.empty());
        EXPECT_TRUE(run.messages.empty());
    }
}


// Each row holds a name for the failure trace, a description, the title of one group and the keys
// expected in it, in order. An empty key list means that the options given must yield no keys for
// that group.
std::vector<GroupCase> sof_group_cases()
{
    // The two fields have opposite values, so a reader that swaps them fails. The text is read at
    // 1.0 and at 1.5, which leaves the format version as the only reason for the different keys.
    const std::string scrub = "sdm { external_scrubbing: true cram_integrity_check: false }";
    // This prefix leaves two braces open, for sdm and power_management, so each row that uses it
    // must end with two closing braces after its own fields.
    const std::string pm = "sdm { power_management { version: 3 ";
    // The numbers show the formats: user code 7 becomes 0x00000007, while PMBus addresses 1, 0x4B
    // and 255 become 01, 4B and FF, two capital hex digits with no prefix. The degree sign is the
    // single byte 0xB0; its literal is split because a C after it would be read as another hex
    // digit. In the first CvP row the later record of kind 1 is disabled, so OFF wins over the
    // earlier enabled one. The tiles row expects two keys from six records.
    return {
        {"version 1.0 leaves the 1.5 keys out", with_device(SX30A, scrub), "Error Detection CRC",
         {{"Enable error detection check", "FALSE"},
          {"Enable internal scrubbing", "FALSE"},
          {"Allow SEU fault injection", "FALSE"}}},
        {"version 1.5 writes them", with_device(SX20A, scrub), "Error Detection CRC",
         {{"Enable error detection check", "FALSE"},
          {"Enable internal scrubbing", "FALSE"},
          {"Allow SEU fault injection", "FALSE"},
          {"Enable external scrubbing", "TRUE"},
          {"Enable CRAM integrity check", "FALSE"}}},
        {"no temperature at 1.0", with_device(SX30A, "temperature_threshold: 100"), "Temperature", {}},
        {"threshold 100 at 1.5", with_device(SX20A, "temperature_threshold: 100"), "Temperature",
         {{"Temperature threshold", "100\xB0" "C"}}},
        {"clock 125 MHz", with_device(SX20A, "config_clock: 125000000 run_cpu_from_int_osc: true jtag_user_code: 7"),
         "General",
         {{"Device name", "sx20a"}, {"Software version", "v23"}, {"JTAG user code", "0x00000007"},
          {"Configuration clock source", "125 MHz OSC_CLK_1 pin"}}},
        {"clock 0", with_device(SX20A, "run_cpu_from_int_osc: true use_ext_vref: false"), "General",
         {{"Device name", "sx20a"}, {"Software version", "v23"}, {"JTAG user code", "0x00000000"},
          {"Configuration clock source", "Internal Oscillator"},
          {"Run configuration CPU from internal oscillator", "TRUE"},
          {"Use external voltage reference", "FALSE"}}},
        {"no prog_mode nor hps_present", with_device(SX20A, "as_clock: 100000000"), "Configuration",
         {{"Configuration scheme", "1-bit Passive Serial"},
          {"Active serial clock source", "100 MHz maximum using Internal Oscillator"},
          {"Remote system update MAX_RETRY count", "0"},
          {"HPS present", "FALSE"}}},
        {"prog_mode past the table, HPS, clock frequency",
         with_device("int prog_mode 26\nbool hps_present 1\n" + SX20A,
                     "config_clock: 1 as_clock: 100000000 hps { dap: HPS_DAP_HPS_PINS }"),
         "Configuration",
         {{"Active serial clock source", "100 MHz Clock Frequency"},
          {"Remote system update MAX_RETRY count", "0"},
          {"HPS present", "TRUE"},
          {"HPS/FPGA configuration order", "CONFIG_ORDER_HPS_FIRST"},
          {"HPS debug access port (DAP)", "HPS_DAP_HPS_PINS"},
          {"Allow HPS debug without certificate", "FALSE"}}},
        {"no power management", with_device(SX20A, ""), "Power Management & VID",
         {{"Error", "Cannot locate power management or vid mode or both parameters in SOF options."}}},
        {"VID mode 0", with_device(SX20A, pm + "vid_mode: VID_MODE_DISABLED mode: MODE_PMBUS_SLAVE } }"),
         "Power Management & VID", {{"Version", "3"}, {"VID enable", "FALSE (VID_MODE_DISABLED)"}}},
        {"slave mode",
         with_device(SX20A, pm + "vid_mode: VID_MODE_ENABLED mode: MODE_PMBUS_SLAVE pmbus_address { address: 0x5A } } }"),
         "Power Management & VID",
         {{"Version", "3"}, {"VID enable", "TRUE"}, {"VID mode of operation", "MODE_PMBUS_SLAVE"},
          {"Device address in PMBus Slave mode (Hex)", "5A"}}},
        {"slave mode without an address",
         with_device(SX20A, pm + "vid_mode: VID_MODE_ENABLED mode: MODE_PMBUS_SLAVE } }"), "Power Management & VID",
         {{"Version", "3"}, {"VID enable", "TRUE"}, {"VID mode of operation", "MODE_PMBUS_SLAVE"}}},
        {"three addresses",
         with_device(SX20A, pm + "vid_mode: VID_MODE_ENABLED pmbus_address { address: 1 } pmbus_address { address: 0x4B }"
                                 " pmbus_address { address: 255 } pmf_diagnostic_enable: false } }"),
         "Power Management & VID",
         {{"Version", "3"}, {"VID enable", "TRUE"}, {"VID mode of operation", "MODE_PMBUS_MASTER"},
          {"Bus speed mode", "BUS_SPEED_UNSET"}, {"Slave device type", "SLAVE_LTM4677"},
          {"PMBus device 0 slave address (Hex)", "01"}, {"PMBus device 1 slave address (Hex)", "4B"},
          {"PMBus device 2 slave address (Hex)", "FF"}, {"Voltage output format", "VOUT_FORMAT_AUTO"},
          {"Direct format coefficient m", "0"}, {"Direct format coefficient b", "0"},
          {"Direct format coefficient R", "0"}, {"Linear format N", "0"},
          {"Translated voltage value unit", "VOLTAGE_UNIT_VOLTS"}, {"Enable PAGE command", "FALSE"},
          {"Page value", "0x00"}, {"Enable PMF Diagnostic", "FALSE"}}},
        {"CvP decided by the last PCIe record, off",
         with_device(SX20A, "cvp_enable: true", "ip { kind: 1 enabled: true cvp: true }\nip { kind: 2 }\n"
                                                "ip { kind: 1 enabled: false cvp: true }\n"),
         "CvP settings", {{"Configuration via Protocol", "OFF"}}},
        {"CvP decided by the last PCIe record, on",
         with_device(SX20A, "cvp_enable: true", "ip { kind: 1 enabled: false cvp: true }\n"
                                                "ip { kind: 1 enabled: true cvp: true }\n"),
         "CvP settings", {{"Configuration via Protocol", "INITIALIZATION AND UPDATE"}}},
        {"two regions",
         with_device(SX20A, "") + "second_options\ndevice { pr_enable: true }\npr_region { region_id: 1 hash: \"\\x0a\\xff\" }\n"
                                  "pr_region { region_id: 2 hash: \"\\x01\" }\nend\n",
         "Partial Reconfiguration",
         {{"POF0 region ID", "0x00000001"}, {"POF0 hash", "0AFF"}, {"POF1 region ID", "0x00000002"},
          {"POF1 hash", "01"}}},
        {"regions without the enable", with_device(SX20A, "") + "second_options\ndevice { }\npr_region { region_id: 1 }\nend\n",
         "Partial Reconfiguration", {}},
        {"tiles",
         with_device(SX20A, "", "ip { name: \"a_q4811_q4812\" kind: 0 tile_state: 0 enabled: true }\n"
                                "ip { name: \"q4944\" kind: 0 tile_state: 1 enabled: true }\n"
                                "ip { name: \"q4944\" kind: 0 tile_state: 2 enabled: true }\n"
                                "ip { name: \"q4944\" tile_state: 1 enabled: true }\n"
                                "ip { name: \"q4857\" kind: 0 tile_state: 0 enabled: false }\n"
                                "ip { name: \"x9999\" kind: 0 tile_state: 0 enabled: true }\n"),
         "Tiles", {{"Vek-tile", "USED"}, {"Tolk-tile", "UNUSED"}}},
    };
}

TEST(SofReaderGroups, GroupsFromTheOptions)
{
    // The vector returned by the call lives for the whole loop, so the reference to each row stays
    // valid.
    for (const GroupCase& c : sof_group_cases()) {
        SCOPED_TRACE(c.name);
        const RBF_RUN run = read_sof(c.description);
        // A failed read ends the whole test, not just this row, so later rows are not run until it
        // is repaired. The trace above names the row.
        ASSERT_TRUE(run.ok);
        // None of the rows may post a message. This includes the one without power management,
        // whose problem is shown as a key named Error inside the report.
        EXPECT_TRUE(run.messages.empty());
        expect_group(run, c);
    }
}

std::vector<GroupCase> security_cases()
{
    // The sdm brace is left open so that each row can add its update ratio and further fields
    // before closing it.
    const std::string enc = "sdm { bitstream_encryption: true key_select: KEY_SELECT_PUF_WRAPPED scrambling: true ";
    // All four fuses are given, and the version picks which are shown. At 1.0 the list is Disable
    // JTAG and the key update; at 2.0 the key update gives way to the two UDS entries.
    const std::string fuses = "fuse { disable_jtag: FUSE_ON force_encryption_key_update: FUSE_OFF use_uds_puf: FUSE_ON"
                              " user_uds_puf: FUSE_ON_CHECK }";
    // The presence of the key block alone turns authentication to TRUE, even when the block is
    // empty or is no key file. Eight bytes of fuse information give two groups of eight hex
    // digits, each followed by a blank, so the trailing blank belongs to the value; six bytes give
    // NA. A ratio of 31 is shown as 31:1 and 0 as DISABLED at 1.0, and the key is absent at 1.5.
    // The anti-tamper degree sign is byte 0xF8 with a small c, unlike the Temperature group's 0xB0
    // and capital C.
    return {
        {"no key block, encryption off", with_device(SX20A, "sdm { bitstream_encryption: false }"), "Security",
         {{"Enable configuration bitstream authentication", "FALSE"},
          {"Enable configuration bitstream encryption", "FALSE"}}},
        {"an empty key block", with_device("block device_design_zky\n" + SX30A, "multi_authority: true"), "Security",
         {{"Enable configuration bitstream authentication", "TRUE"},
          {"Enable multi-authority", "TRUE"},
          {"Enable configuration bitstream encryption", "FALSE"}}},
        {"fuse information of 8 bytes", with_device("keyfile device_design_zky 8\n" + SX30A, ""), "Security",
         {{"Enable configuration bitstream authentication", "TRUE"},
          {"Owner root key hash", "44332211 88776655 "},
          {"Enable multi-authority", "FALSE"},
          {"Enable configuration bitstream encryption", "FALSE"}}},
        {"fuse information of 6 bytes", with_device("keyfile device_design_zky 6\n" + SX30A, ""), "Security",
         {{"Enable configuration bitstream authentication", "TRUE"},
          {"Owner root key hash", "NA"},
          {"Enable multi-authority", "FALSE"},
          {"Enable configuration bitstream encryption", "FALSE"}}},
        {"a block that is no key file", with_device("block device_design_zky 01 02\n" + SX30A, ""), "Security",
         {{"Enable configuration bitstream authentication", "TRUE"},
          {"Owner root key hash", "NA"},
          {"Enable multi-authority", "FALSE"},
          {"Enable configuration bitstream encryption", "FALSE"}}},
        {"encryption at 1.0, ratio 0", with_device(SX30A, enc + "encryption_update_ratio: 0 }"), "Security",
         {{"Enable configuration bitstream authentication", "FALSE"},
          {"Enable configuration bitstream encryption", "TRUE"},
          {"Encryption key storage location", "KEY_SELECT_PUF_WRAPPED"},
          {"Encryption update ratio", "DISABLED"},
          {"Enable scrambling", "TRUE"}}},
        {"encryption at 1.0, ratio 31", with_device(SX30A, enc + "encryption_update_ratio: 31 }"), "Security",
         {{"Enable configuration bitstream authentication", "FALSE"},
          {"Enable configuration bitstream encryption", "TRUE"},
          {"Encryption key storage location", "KEY_SELECT_PUF_WRAPPED"},
          {"Encryption update ratio", "31:1"},
          {"Enable scrambling", "TRUE"}}},
        {"encryption at 1.5 with ownership and routing",
         with_device(SX20A, enc + "encryption_update_ratio: 31 ownership_transfer_mode: true"
                                  " spdm_secure_message_routing: false }"),
         "Security",
         {{"Enable configuration bitstream authentication", "FALSE"},
          {"Enable configuration bitstream encryption", "TRUE"},
          {"Encryption key storage location", "KEY_SELECT_PUF_WRAPPED"},
          {"Enable scrambling", "TRUE"},
          {"Ownership Transfer Mode", "TRUE"},
          {"SPDM Secure Message Routing", "FALSE"}}},
        {"anti-tamper level 0",
         with_device(SX20A, "anti_tamper { response_level: RESPONSE_LEVEL_DISABLED fpga_tamper_detection: true }"),
         "Anti-Tamper", {{"Anti-tamper response", "RESPONSE_LEVEL_DISABLED"}}},
        {"anti-tamper without a level", with_device(SX20A, "anti_tamper { fpga_tamper_detection: true }"),
         "Anti-Tamper", {}},
        {"anti-tamper bounds and frequency",
         with_device(SX20A, "anti_tamper { response_level: RESPONSE_LEVEL_NOTIFY frequency_tamper_range: 5"
                            " temperature_tamper_upper_bound: 85 temperature_tamper_lower_bound: -40"
                            " voltage_tamper_trigger: 10 fpga_tamper_self_kill: false }"),
         "Anti-Tamper",
         {{"Anti-tamper response", "RESPONSE_LEVEL_NOTIFY"},
          {"Enable FPGA tamper device self-kill", "FALSE"},
          {"Frequency tamper detection range", "+/-5%"},
          {"Temperature tamper upper bound", "85\xF8" "c"},
          {"Temperature tamper lower bound", "-40\xF8" "c"},
          {"Voltage tamper detection trigger", "10%"}}},
        {"goskin attestation", with_device("family goskin\n" + SX20A, "attestation_commands: false"), "Attestation",
         {{"Enable Pelvra 10 attestation commands", "FALSE"}}},
        {"Goskin in another case", with_device("family Goskin\n" + SX20A, "attestation_commands: false"),
         "Attestation", {}},
        {"ternava CRL point",
         with_device("family ternava\n" + SX20A, "attestation { crl_distribution_point: \"http://crl\" }"),
         "Attestation", {{"CRL distribution point", "http://crl"}}},
        {"fuses at 1.0", with_device(SX30A, fuses), "Security Options",
         {{"Disable JTAG", "FUSE_ON"}, {"Force encryption key update", "FUSE_OFF"}}},
        {"fuses at 2.0", with_device(SX40A, fuses), "Security Options",
         {{"Disable JTAG", "FUSE_ON"}, {"Use UDS Tavio PUF", "FUSE_ON"}, {"User UDS Tavio PUF", "FUSE_ON_CHECK"}}},
        {"an empty fuse part", with_device(SX30A, "fuse { }"), "Security Options", {}},
    };
}

TEST(SofReaderSecurity, SecurityGroupsFromTheOptions)
{
    // The folder is declared before the scope so that TMPDIR is restored before the folder object
    // is destroyed.
    TEST_FOLDER temp;
    TMPDIR_SCOPE scope(temp.path());
    for (const GroupCase& c : security_cases()) {
        SCOPED_TRACE(c.name);
        const RBF_RUN run = read_sof(c.description);
        ASSERT_TRUE(run.ok);
        // Messages are not checked in this loop, unlike in the options test. What it adds is the
        // count of leftovers, taken after each row so that the trace names the row that left a
        // file behind.
        expect_group(run, c);
        // The temporary key file is gone after every run.
        EXPECT_EQ(entries(temp.path()), 0u);
    }
}

TEST(SofReaderSecurity, TemporaryKeyFiles)
{
    // The eight-byte key file is used because its hash is a known text. A run that could not write
    // or read back its temporary file would show NA instead.
    const std::string description = with_device("keyfile device_design_zky 8\n" + SX30A, "");
    TEST_FOLDER temp;
    // A link planted where a guessed name would point is never followed.
    const std::string victim = temp.file("victim");
    ASSERT_TRUE(test_write_file(victim, {1, 2, 3}));
    // Each link leads to the victim file, so a reader that opened one of these names for writing
    // would change the three bytes checked later.
    for (const char* name : {"ZKY.zky", "ZKY", "ZKYXXXXXX.zky"})
        ASSERT_EQ(symlink(victim.c_str(), temp.file(name).c_str()), 0);
    {
        // The inner block ends this scope before the second one starts, so the second one saves
        // the original TMPDIR, not this folder.
        TMPDIR_SCOPE scope(temp.path());
        const RBF_RUN run = read_sof(description);
        // The right hash shows that the key file was still written and read with those names
        // already taken; the reader did not simply give up.
        EXPECT_EQ(run.value("Security", "Owner root key hash"), "44332211 88776655 ");
    }
    EXPECT_EQ(test_read_file(victim), (std::vector<uint8_t>{1, 2, 3}));
    // Four entries are the victim and its three links. A fifth would be a temporary key file left
    // behind, and fewer would mean that a planted link was removed.
    EXPECT_EQ(entries(temp.path()), 4u);

    // A temporary folder that cannot take a file.
    TEST_FOLDER design;
    // The SOF is written to its own folder before TMPDIR is changed, so the missing folder affects
    // the reader's temporary key file and not the input.
    const std::string path = design.write("design.sof", sof_bytes(description));
    TMPDIR_SCOPE scope(temp.file("no-such-folder"));
    const RBF_RUN run = read_path(path);
    // Failing to write the key file is not fatal to the read. The report still comes out true,
    // with NA for the hash and one internal error telling why.
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.value("Security", "Owner root key hash"), "NA");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].kind, MSG_RECORD::INTERNAL_ERROR);
    EXPECT_NE(run.messages[0].text.find("to write out temp ZKY"), std::string::npos) << run.messages[0].text;
    EXPECT_EQ(run.messages[0].file, "pgm/pgmtcl/pgmtcl_file_parser_sof");
}

TEST(PmsfReader, RegionsInGeneralAndSecurity)
{
    TEST_FOLDER temp;
    TMPDIR_SCOPE scope(temp.path());
    const RBF_RUN run = read_fixture("regions.pmsf");
    ASSERT_TRUE(run.ok);
    // A PMSF gives just these two groups here. Its regions have no Partial Reconfiguration group
    // of their own, as they have in a SOF, but follow the device texts in General.
    EXPECT_EQ(run.titles(), (std::vector<std::string>{"General", "Security"}));
    EXPECT_EQ(*run.group("General"),
              (PGMTCL_FILE_INFO_KEYS{{"Device name", "sx20a"},
                                     {"Software version", "Borvanix Version 23.1.2 Build 5"},
                                     {"POF0 region ID", "0x00000001"},
                                     {"POF0 hash", "0102"},
                                     {"POF1 region ID", "0x00000002"},
                                     {"POF1 hash", "03"}}));
    // The ratio is the bare 31, where a SOF at 1.0 shows 31:1 for the same number.
    EXPECT_EQ(*run.group("Security"), (PGMTCL_FILE_INFO_KEYS{{"Enable configuration bitstream authentication", "TRUE"},
                                                             {"Enable multi-authority", "TRUE"},
                                                             {"Enable configuration bitstream encryption", "TRUE"},
                                                             {"Encryption key storage location", "KEY_SELECT_BBRAM"},
                                                             {"Encryption update ratio", "31"},
                                                             {"Enable scrambling", "FALSE"}}));
}

// The PMSF's update ratio is shown as the unsigned number it is read as,
// with no ":1" and no "DISABLED".
TEST(PmsfReader, UpdateRatioIsUnsigned)
{
    // The first element names its type so that the second can be plain braces. The value -1 wraps
    // to 2^32 - 1, which is 4294967295.
    for (auto [ratio, shown] : {std::pair{"-1", "4294967295"}, {"0", "0"}}) {
        SCOPED_TRACE(ratio);
        // The first options have an empty device part and the encryption settings stand in the
        // second, because those are the ones this reader takes its values from.
        const RBF_RUN run = read_sof(with_device(SX20A, "") + "second_options\ndevice { sdm { bitstream_encryption: true "
                                                              "key_select: KEY_SELECT_BBRAM encryption_update_ratio: " +
                                         ratio + " } }\nend\n",
                                     "ratio.pmsf");
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.value("Security", "Encryption update ratio"), shown);
    }
}

TEST(PmsfReader, SparseAndUnsupportedFiles)
{
    // Only the second options count; without a device part only the
    // authentication key is written.
    const RBF_RUN sparse = read_sof(with_device(SX20A, "pr_enable: true", "pr_region { region_id: 1 }\n") +
                                        "second_options\nip { kind: 1 }\nend\n",
                                    "mask.pmsf");
    ASSERT_TRUE(sparse.ok);
    // The region and its enable stand in the first options, so their absence here shows that the
    // reader does not fall back to them.
    EXPECT_EQ(*sparse.group("General"), (PGMTCL_FILE_INFO_KEYS{{"Device name", "sx20a"}, {"Software version", "v23"}}));
    EXPECT_EQ(*sparse.group("Security"),
              (PGMTCL_FILE_INFO_KEYS{{"Enable configuration bitstream authentication", "FALSE"}}));

    // A container with nothing in it still gives one section, whose only
    // group holds the empty device texts.
    const RBF_RUN empty = read_sof("", "empty.pmsf");
    // An empty PMSF is a successful read with a General group, whereas a SOF without options gives
    // no section at all.
    ASSERT_TRUE(empty.ok);
    ASSERT_EQ(empty.report.size(), 1u);
    EXPECT_EQ(empty.titles(), std::vector<std::string>{"General"});

    // The same keyword that sends a SOF through the chain element ends a PMSF read with false, an
    // empty report and one internal error.
    const RBF_RUN unsupported = read_sof("unsupported\n" + SX20A, "mask.pmsf");
    EXPECT_FALSE(unsupported.ok);
    EXPECT_TRUE(unsupported.report.empty());
    ASSERT_EQ(unsupported.messages.size(), 1u);
    EXPECT_EQ(unsupported.messages[0].kind, MSG_RECORD::INTERNAL_ERROR);
    EXPECT_EQ(unsupported.messages[0].file, "pgm/pgmtcl/pgmtcl_file_parser_pmsf");
}

TEST(CompactCertReader, CertificatesWithAndWithoutChains)
{
    // The first two arguments of the writer come back as type and subtype, and the four payload
    // bytes as the size. These keys come first whether or not the certificate has a chain, so both
    // halves of the test start from them.
    const PGMTCL_FILE_INFO_KEYS cert_keys = {
        {"Certificate type", "2"}, {"Certificate subtype", "1"}, {"Key chain", "Any device"}, {"Payload size", "4"}};
    const RBF_RUN plain = read_file_bytes(pgm_compact_cert_bytes(2, 1, 0, {1, 2, 3, 4}), "c.ccert");
    ASSERT_TRUE(plain.ok);
    // A copy is extended so that the signed half can start again from the common keys.
    PGMTCL_FILE_INFO_KEYS expected = cert_keys;
    expected.emplace_back("Signed", "False");
    EXPECT_EQ(*plain.group("General"), expected);

    const RBF_RUN signed_cert = read_fixture("signed.ccert");
    ASSERT_TRUE(signed_cert.ok);
    expected = cert_keys;
    // A chain adds two more keys after Signed. Without one the list stops at Signed, with no empty
    // permission entry.
    expected.insert(expected.end(), {{"Signed", "True"}, {"Keychain permission", "0x7"},
                                     {"Keychain can be cancelled by ID", "3"}});
    EXPECT_EQ(*signed_cert.group("General"), expected);
    EXPECT_EQ(signed_cert.report[0].first, "");
}

TEST(CompactCertReader, EmptyAndRejectedCertificates)
{
    // Empty input is the one certificate failure here that posts a message. It uses the same
    // number as a corrupted SOF but gives its own reason.
    const RBF_RUN empty = read_file_bytes({}, "c.ccert");
    EXPECT_FALSE(empty.ok);
    ASSERT_EQ(empty.messages.size(), 1u);
    EXPECT_EQ(empty.messages[0].id, 22650u);
    EXPECT_NE(empty.messages[0].text.find("is corrupted. The file is empty or cannot be opened."), std::string::npos)
        << empty.messages[0].text;

    std::vector<uint8_t> bad_crc = pgm_compact_cert_bytes(2, 1, 0, {1, 2});
    // Changing the last byte keeps the length right, so the certificate has to be refused for its
    // content.
    bad_crc.back() ^= 1;
    std::vector<uint8_t> extra = pgm_compact_cert_bytes(2, 1, 0, {1, 2});
    // One byte too many is enough for a refusal: the certificate must fill the file exactly, and
    // trailing data is not ignored.
    extra.push_back(0);
    for (const auto& bytes : {bad_crc, extra, std::vector<uint8_t>{'C', 'C', 'R', 'T'}}) {
        const RBF_RUN run = read_file_bytes(bytes, "c.ccert");
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(run.report.empty());
        // These three fail silently, with false and no message, so a caller that relies on
        // messages alone would not notice the failure.
        EXPECT_TRUE(run.messages.empty());
    }
}

TEST(KeyFileReader, KeychainKeysWithoutSigned)
{
    // The chain's two values match those of the signed certificate fixture, but a key file has no
    // Signed key and none of the certificate's own keys.
    const RBF_RUN chain = read_fixture("signed.zky");
    ASSERT_TRUE(chain.ok);
    EXPECT_EQ(*chain.group("General"), (PGMTCL_FILE_INFO_KEYS{{"Keychain permission", "0x7"},
                                                              {"Keychain can be cancelled by ID", "3"}}));
    // A file the analyser cannot read: the keys of an empty chain.
    const RBF_RUN unreadable = read_file_bytes({'n', 'o'}, "k.zky");
    // Unlike a bad certificate, an unreadable key file counts as a successful read. The permission
    // is then an empty text, not 0x0, and the cancel key is missing, so callers have to look at
    // the value and not just at the result.
    ASSERT_TRUE(unreadable.ok);
    EXPECT_EQ(*unreadable.group("General"), (PGMTCL_FILE_INFO_KEYS{{"Keychain permission", ""}}));
}
