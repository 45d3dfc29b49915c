// Key provisioning: the host opens a provisioning context for a device of a
// simulated chain, calls the test plug-in's entry point, and the plug-in
// relays packets to the device manager and pushes wrapped keys and PUF data
// that end up in the device's flash and in files.
#include "sdm_bench.h"

#include "bkp_test_plugin.h"
#include "pgmalgo.h"
#include "pgme_bkp_engine.h"
#include "sup_thr.h"

#include <filesystem>
#include <fstream>

#include <csignal>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace sdmtest;

constexpr uint64_t FLASH_BYTES = 1 << 20;
constexpr uint64_t SLOT = PGMALGO_DO_SDM_UTIL::BKP_SLOT_BYTES;
constexpr uint64_t AREA = PGMALGO_DO_SDM_UTIL::BKP_AREA_BYTES;
// Where the flash keeps each slot.
constexpr uint64_t puf_block_at(unsigned data_kind) { return FLASH_BYTES - 2 * AREA + data_kind * SLOT; }
constexpr uint64_t section_at(unsigned slot) { return FLASH_BYTES - AREA + slot * SLOT; }
constexpr unsigned MAGIC_PUF_BLOCK = 0x42465550;
constexpr unsigned MAGIC_SECTION = 0x54524150;
constexpr unsigned TAG_KIND1 = 0x00444949, TAG_KIND3 = 0x40444949, TAG_KIND4 = 0x00444850;

const char* const SECRETS[] = {"TLS-KEY-7f3a91", "PASS-PHRASE-c0ffee", "PROXY-PASSWORD-51d2"};

class Bkp : public SdmBench {
protected:
    void SetUp() override
    {
        SdmBench::SetUp();
        char* temp = realpath(gen_get_temp_path().c_str(), nullptr);
        ASSERT_NE(temp, nullptr);
        dir = std::string(temp) + "/bkp_test_" + std::to_string(getpid());
        std::free(temp);
        std::filesystem::remove_all(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        plugin = copy_plugin("plugin.so", 0700);
        cfg_set_value("pgm_debug_level", "2");
    }

    void TearDown() override
    {
        programmer.bkp_programmer_terminate();
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
        SdmBench::TearDown();
    }

    // A copy of the project's test plug-in in the test's folder.
    std::string copy_plugin(const std::string& name, mode_t mode)
    {
        const std::string path = dir + "/" + name;
        std::filesystem::copy_file(BKP_TEST_PLUGIN, path, std::filesystem::copy_options::overwrite_existing);
        chmod(path.c_str(), mode);
        return path;
    }

    // An SDM device with a 1 MB quad-SPI flash on chip select 0.
    std::shared_ptr<sim::SdmDevice> add_device(const char* part)
    {
        auto sdm = add_sdm(part, 0, 0);
        sdm->add_qspi(0, 0x0020BA19, FLASH_BYTES);
        return sdm;
    }

    PGMBKP_OPTIONS options(const std::string& script) const
    {
        PGMBKP_OPTIONS o;
        o.cfg_id = script;
        o.plugin_path = plugin;
        o.bkpsvc_ip = "10.0.0.7";
        o.bkpsvc_port = "5001";
        o.tls_ca_cert = "ca.pem";
        o.tls_prog_cert = "prog.pem";
        o.tls_prog_key = SECRETS[0];
        o.tls_prog_key_pass = SECRETS[1];
        o.proxy_address = "proxy:3128";
        o.proxy_user = "provisioner";
        o.proxy_pass = SECRETS[2];
        return o;
    }

    bool open(unsigned device, PGMBKP_OPERATION operation, const std::string& script = "")
    {
        return programmer.bkp_programmer_init(chain, device, options(script), operation);
    }

    // Calls an entry point as a host does; what the plug-in saw goes to
    // `seen`.
    int call(PGME_BKP_PLUGIN_FUNC entry)
    {
        EXPECT_NE(entry, nullptr);
        if (!entry)
            return -1;
        const int rc = entry(static_cast<BorvaneContext*>(programmer.get_bkp_engine()));
        // The report of the library the entry belongs to, under the name the
        // engine loaded it by.
        Dl_info where{};
        if (dladdr(reinterpret_cast<void*>(entry), &where) == 0)
            return -1;
        THR_DRL_HANDLE* library = thr_drl_load(where.dli_fname);
        auto report = reinterpret_cast<const char* (*)()>(thr_drl_find_function(library, "bkp_test_report"));
        seen = report ? report() : "";
        return rc;
    }

    BorvaneContext* context() { return programmer.get_bkp_engine(); }

    // "" leaves the setting unset.
    static void setting(const char* name, const char* value)
    {
        if (*value)
            cfg_set_value(name, value);
        else
            cfg_clear_value(name);
    }

    static std::vector<unsigned> words_of(const std::vector<uint8_t>& bytes)
    {
        std::vector<unsigned> words(bytes.size() / 4);
        for (size_t i = 0; i < words.size(); ++i)
            for (unsigned b = 0; b < 4; ++b)
                words[i] |= unsigned(bytes[i * 4 + b]) << (8 * b);
        return words;
    }

    static std::vector<unsigned> pushed(unsigned kind)
    {
        std::vector<unsigned> words;
        for (unsigned i = 0; i < BKP_TEST_WORDS; ++i)
            words.push_back(bkp_test_word(kind, i));
        return words;
    }

    // A slot of the flash holds the header and the data of message kind
    // `kind`.
    static void expect_slot(sim::SdmDevice& sdm, uint64_t address, unsigned magic, unsigned what, unsigned kind)
    {
        const std::vector<uint8_t> bytes = sdm.flash(0)->read(address, 16 + BKP_TEST_WORDS * 4);
        const std::vector<unsigned> words = words_of(bytes);
        ASSERT_EQ(words.size(), 4 + BKP_TEST_WORDS);
        EXPECT_EQ(words[0], magic);
        EXPECT_EQ(words[1], what);
        EXPECT_EQ(words[2], BKP_TEST_WORDS);
        EXPECT_EQ(words[3], sim::sdm_crc32(bytes.data() + 16, BKP_TEST_WORDS * 4));
        EXPECT_EQ(std::vector<unsigned>(words.begin() + 4, words.end()), pushed(kind));
    }

    static bool blank(sim::SdmDevice& sdm, uint64_t address, uint64_t bytes)
    {
        const std::vector<uint8_t> data = sdm.flash(0)->read(address, bytes);
        return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xFF; });
    }

    static bool used_flash(const sim::SdmDevice& sdm)
    {
        const auto& log = sdm.command_log();
        return std::find(log.begin(), log.end(), uint32_t(sim::SDM_FLASH_OPEN)) != log.end();
    }

    std::string file_text(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static mode_t mode_of(const std::string& path)
    {
        struct stat info;
        return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    bool posted(MSG_RECORD::Kind kind, const std::string& text) const
    {
        const auto texts = texts_of(kind);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    std::string dir;
    std::filesystem::path old_cwd;
    std::string plugin;
    std::string seen;
};

// The whole exchange on a device whose information version is 1.5: the
// plug-in reads its configuration, logs at every level, relays a mailbox
// packet and pushes every kind; the partition sections hold the data, the
// named file the last push, and the secrets go nowhere but to the plug-in.
TEST_F(Bkp, ProvisionsAVersion15DeviceThroughThePlugin)
{
    auto sdm = add_device("sx20a");
    connect();
    const std::string saved = dir + "/pushed.bin";
    cfg_set_value("PGM_BKP_SAVE_PUF_DATA_AS", saved);

    ASSERT_TRUE(open(0, PGMBKP_PROVISION));
    EXPECT_EQ(programmer.get_bkp_puf_activate_func(), nullptr);
    // The library in the process is the file that was checked: the loader
    // took it through the open descriptor, not by its name again.
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(programmer.get_bkp_provision_func()), &where), 0);
    EXPECT_EQ(std::string(where.dli_fname).rfind("/proc/self/fd/", 0), 0u) << where.dli_fname;
    EXPECT_EQ(call(programmer.get_bkp_provision_func()), 0) << seen;

    const std::string config = "bkp_cfg_id=;bkp_ip=10.0.0.7;bkp_port=5001;bkp_tls_ca_cert=ca.pem;"
                               "bkp_tls_prog_cert=prog.pem;bkp_tls_prog_key=TLS-KEY-7f3a91;"
                               "bkp_tls_prog_key_pass=PASS-PHRASE-c0ffee;bkp_proxy_address=proxy:3128;"
                               "bkp_proxy_user=provisioner;bkp_proxy_password=PROXY-PASSWORD-51d2;"
                               "bkp_plugin_path=;no_such_name=;";
    const uint64_t chip = sdm->config().chip_id;
    const std::string packet = "packet=0," + std::to_string((2u << 12) | (7u << 24)) + "," +
                               std::to_string(unsigned(chip)) + "," + std::to_string(unsigned(chip >> 32)) + ";";
    EXPECT_EQ(seen, config + "supported=63;" + packet + "k1=0;k2=0;k3=0;k4=0;k5=0;k6=1;");

    // Kinds 2 to 5 went to the sections of their tags (kind 4 replaced kind
    // 3's data under the same tag); no PUF data block was written.
    expect_slot(*sdm, section_at(0), MAGIC_SECTION, TAG_KIND1, 2);
    expect_slot(*sdm, section_at(1), MAGIC_SECTION, TAG_KIND3, 4);
    expect_slot(*sdm, section_at(2), MAGIC_SECTION, TAG_KIND4, 5);
    EXPECT_TRUE(blank(*sdm, FLASH_BYTES - 2 * AREA, AREA));
    EXPECT_TRUE(blank(*sdm, 0, FLASH_BYTES - 2 * AREA));

    // The file holds the last push, least significant byte first.
    const std::string bytes = file_text(saved);
    EXPECT_EQ(words_of(std::vector<uint8_t>(bytes.begin(), bytes.end())), pushed(5));
    EXPECT_EQ(mode_of(saved), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/bkp_auto.wkey"));

    EXPECT_TRUE(posted(MSG_RECORD::DEBUG, "BKP PLUGIN: debug text"));
    EXPECT_TRUE(posted(MSG_RECORD::INFO, "BKP PLUGIN: info text"));
    EXPECT_TRUE(posted(MSG_RECORD::WARNING, "BKP PLUGIN: warning text"));
    EXPECT_TRUE(posted(MSG_RECORD::ERROR, "BKP PLUGIN: error text"));
    for (const MSG_RECORD& r : sink.records()) {
        EXPECT_EQ(r.text.find("level4"), std::string::npos) << r.text;
        for (const char* secret : SECRETS)
            EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
    }
    EXPECT_TRUE(internal_errors().empty());

    // The context held the device until the host closed it.
    EXPECT_FALSE(free_for_others(0));
    programmer.bkp_programmer_terminate();
    EXPECT_EQ(programmer.get_bkp_engine(), nullptr);
    EXPECT_NE(programmer.get_bkp_provision_func(), nullptr);
    EXPECT_TRUE(free_for_others(0));
}

// Which flash writer a device gets follows its information version,
// compared as two integers; PUF activation pushes kinds 4 and 5.
struct VERSION_CASE {
    const char* part;
    bool partition;
};

class BkpVersions : public Bkp, public testing::WithParamInterface<VERSION_CASE> {};

TEST_P(BkpVersions, TheDeviceVersionChoosesPartitionOrPufDataBlock)
{
    auto sdm = add_device(GetParam().part);
    connect();
    ASSERT_TRUE(open(0, PGMBKP_PUF_ACTIVATE));
    EXPECT_EQ(programmer.get_bkp_provision_func(), nullptr);
    EXPECT_EQ(call(programmer.get_bkp_puf_activate_func()), 0) << seen;
    EXPECT_EQ(seen, "k4=0;k5=0;");
    if (GetParam().partition) {
        expect_slot(*sdm, section_at(1), MAGIC_SECTION, TAG_KIND3, 4);
        expect_slot(*sdm, section_at(2), MAGIC_SECTION, TAG_KIND4, 5);
        EXPECT_TRUE(blank(*sdm, FLASH_BYTES - 2 * AREA, AREA));
    } else {
        expect_slot(*sdm, puf_block_at(3), MAGIC_PUF_BLOCK, 3 | 0x100, 4);
        expect_slot(*sdm, puf_block_at(4), MAGIC_PUF_BLOCK, 4 | 0x100, 5);
        EXPECT_TRUE(blank(*sdm, FLASH_BYTES - AREA, AREA));
    }
    // PUF data go to a file only when one is named.
    EXPECT_FALSE(std::filesystem::exists(dir + "/bkp_auto.wkey"));
}

INSTANTIATE_TEST_SUITE_P(Versions, BkpVersions,
                         testing::Values(VERSION_CASE{"sx10a", false},   // "1.4"
                                         VERSION_CASE{"sx30a", false},   // no version
                                         VERSION_CASE{"sx20a", true},    // "1.5"
                                         VERSION_CASE{"sx40a", true}),   // "1.10"
                         [](const testing::TestParamInfo<VERSION_CASE>& info) { return std::string(info.param.part); });

// The settings decide which pushes reach a file; a wrapped key never
// reaches the flash.
TEST_F(Bkp, SettingsChooseTheFileOfEachPush)
{
    struct CASE {
        unsigned kind;
        const char* save_as;    // PGM_BKP_SAVE_PUF_DATA_AS
        const char* to_machine; // BKP_SAVE_WKEY_TO_MACHINE
        const char* file;       // where the data went, "" none
        bool flash;
    };
    const CASE cases[] = {
        {1, "", "", "bkp_auto.wkey", false},     {1, "named.bin", "off", "named.bin", false},
        {2, "", "", "bkp_auto.wkey", true},      {3, "", "off", "", true},
        {3, "named.bin", "off", "", true},       {2, "named.bin", "on", "named.bin", true},
        {4, "", "on", "", true},                 {5, "named.bin", "off", "named.bin", true},
    };
    auto sdm = add_device("sx10a");
    connect();
    ASSERT_TRUE(open(0, PGMBKP_PREFETCH));
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " save_as '" << c.save_as << "' to_machine '"
                                        << c.to_machine << "'");
        std::filesystem::remove(dir + "/bkp_auto.wkey");
        std::filesystem::remove(dir + "/named.bin");
        setting("PGM_BKP_SAVE_PUF_DATA_AS", c.save_as);
        setting("BKP_SAVE_WKEY_TO_MACHINE", c.to_machine);
        const size_t commands = sdm->command_log().size();

        const std::vector<unsigned> data = pushed(c.kind);
        unsigned* response = nullptr;
        unsigned long count = 0;
        EXPECT_EQ(context()->send_message(Message_t(c.kind), data.data(), data.size(), &response, count), 0);
        EXPECT_EQ(response, nullptr);

        EXPECT_EQ(std::filesystem::exists(dir + "/bkp_auto.wkey"), std::string(c.file) == "bkp_auto.wkey");
        EXPECT_EQ(std::filesystem::exists(dir + "/named.bin"), std::string(c.file) == "named.bin");
        if (*c.file) {
            const std::string bytes = file_text(dir + "/" + c.file);
            EXPECT_EQ(words_of(std::vector<uint8_t>(bytes.begin(), bytes.end())), data);
            EXPECT_EQ(mode_of(dir + "/" + c.file), 0600u);
        }
        EXPECT_EQ(sdm->command_log().size() > commands, c.flash);
    }
}

// A context without an open device still answers: packets fail, files are
// written as the settings say, and data that would be stored nowhere fail.
TEST_F(Bkp, AContextWithoutADeviceStoresOnlyInFiles)
{
    add_device("sx20a");
    connect();
    PGME_BKP_ENGINE engine(&chain, programmer.get_chain_id());
    EXPECT_EQ(engine.get_device_index(), DEFAULT_STATE);
    EXPECT_EQ(engine.get_supported_commands(), 63u);
    EXPECT_EQ(engine.get_config("bkp_proxy_password"), "");

    const std::vector<unsigned> data = pushed(2);
    unsigned* response = nullptr;
    unsigned long count = 7;
    EXPECT_EQ(engine.send_message(MESSAGE_SEND_PACKET, data.data(), data.size(), &response, count), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(engine.send_message(Message_t(6), data.data(), data.size(), &response, count), 1);
    EXPECT_EQ(engine.send_message(MESSAGE_PUSH_DATA_KIND1, data.data(), data.size(), &response, count), 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/bkp_auto.wkey"));
    EXPECT_EQ(engine.send_message(MESSAGE_PUSH_PUF_DATA_KIND4, data.data(), data.size(), &response, count), 1);

    // Without a chain the context is reported and never opens a device.
    sink.clear();
    PGME_BKP_ENGINE chainless(nullptr, programmer.get_chain_id());
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"Device chain cannot be null"});
    EXPECT_FALSE(chainless.init(options(""), 0));
    EXPECT_EQ(chainless.get_pgmalgo_object(), nullptr);
}

// The plug-in path must name a loadable regular file that nobody else can
// have replaced; everything else is refused before anything is loaded.
TEST_F(Bkp, UnsafeOrUnusablePluginsAreRefused)
{
    add_device("sx20a");
    connect();
    ASSERT_EQ(symlink(plugin.c_str(), (dir + "/link.so").c_str()), 0);
    mkdir((dir + "/sub").c_str(), 0700);
    {
        std::ofstream text(dir + "/text.so");
        text << "not a library\n";
    }
    chmod((dir + "/text.so").c_str(), 0600);
    const std::string group_writable = copy_plugin("group.so", 0770);
    const std::string other_writable = copy_plugin("other.so", 0702);
    // A safe file in a folder where others could swap it.
    mkdir((dir + "/team").c_str(), 0700);
    mkdir((dir + "/public").c_str(), 0700);
    const std::string in_team_folder = copy_plugin("team/plugin.so", 0700);
    const std::string in_public_folder = copy_plugin("public/plugin.so", 0700);
    chmod((dir + "/team").c_str(), 0770);
    chmod((dir + "/public").c_str(), 0703);
    const std::string unsafe =
        ". A plugin object must be a regular file named by its full path without links or relative parts, "
        "and neither it nor its folder may be writable by group or others.";

    struct CASE {
        std::string path;
        std::string message;
    };
    const CASE cases[] = {
        {dir + "/missing.so", "Cannot find " + dir + "/missing.so. Make sure the file is located at the expected location."},
        {"", "Cannot find . Make sure the file is located at the expected location."},
        {dir + "/sub", "Cannot load " + dir + "/sub plugin object" + unsafe},
        {dir + "/link.so", "Cannot load " + dir + "/link.so plugin object" + unsafe},
        {dir + "/sub/../plugin.so", "Cannot load " + dir + "/sub/../plugin.so plugin object" + unsafe},
        {"plugin.so", "Cannot load plugin.so plugin object" + unsafe},
        {group_writable, "Cannot load " + group_writable + " plugin object" + unsafe},
        {other_writable, "Cannot load " + other_writable + " plugin object" + unsafe},
        {in_team_folder, "Cannot load " + in_team_folder + " plugin object" + unsafe},
        {in_public_folder, "Cannot load " + in_public_folder + " plugin object" + unsafe},
        {dir + "/text.so", "Cannot load " + dir + "/text.so plugin object. The specific plugin object is not loadable."},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.path);
        sink.clear();
        PGMBKP_OPTIONS o = options("");
        o.plugin_path = c.path;
        EXPECT_FALSE(programmer.bkp_programmer_init(chain, 0, o, PGMBKP_PROVISION));
        EXPECT_EQ(programmer.get_bkp_engine(), nullptr);
        EXPECT_EQ(programmer.get_bkp_provision_func(), nullptr);
        EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{c.message});
    }

    // A library that looks loadable but is cut short fails in the loader,
    // whose text is reported.
    const std::string cut = dir + "/cut.so";
    {
        const std::string whole = file_text(plugin);
        std::ofstream out(cut, std::ios::binary);
        out << whole.substr(0, 256);
    }
    chmod(cut.c_str(), 0700);
    ASSERT_EQ(thr_drl_is_loadable(cut.c_str()), 1);
    sink.clear();
    PGMBKP_OPTIONS o = options("");
    o.plugin_path = cut;
    EXPECT_FALSE(programmer.bkp_programmer_init(chain, 0, o, PGMBKP_PROVISION));
    EXPECT_EQ(programmer.get_bkp_engine(), nullptr);
    ASSERT_EQ(internal_errors().size(), 1u);
    EXPECT_NE(internal_errors()[0].find("cut.so"), std::string::npos) << internal_errors()[0];
}

// Lookups: a missing entry point is reported and empties only its own slot;
// an unknown operation fails with a message; a held context refuses a
// second one without a word.
TEST_F(Bkp, EntryPointLookupsAndASecondContext)
{
    add_device("sx20a");
    connect();
    ASSERT_TRUE(open(0, PGMBKP_PREFETCH));
    BorvaneContext* first = context();
    sink.clear();
    EXPECT_FALSE(open(0, PGMBKP_PUF_ACTIVATE));
    EXPECT_EQ(context(), first);
    EXPECT_EQ(programmer.get_bkp_puf_activate_func(), nullptr);
    EXPECT_TRUE(sink.records().empty());
    EXPECT_EQ(call(programmer.get_bkp_provision_func()), 0);
    EXPECT_EQ(seen.rfind("packet=0,", 0), 0u) << seen;
    const PGME_BKP_PLUGIN_FUNC prefetch = programmer.get_bkp_provision_func();
    programmer.bkp_programmer_terminate();

    // Provision and prefetch share the first slot.
    ASSERT_TRUE(open(0, PGMBKP_PROVISION));
    PGME_BKP_PLUGIN_FUNC provision = programmer.get_bkp_provision_func();
    EXPECT_NE(provision, prefetch);
    programmer.bkp_programmer_terminate();

    sink.clear();
    EXPECT_FALSE(open(0, PGMBKP_SET_AUTHORITY));
    EXPECT_EQ(programmer.get_bkp_engine(), nullptr);
    EXPECT_EQ(programmer.get_bkp_set_authority_func(), nullptr);
    EXPECT_EQ(programmer.get_bkp_provision_func(), provision);
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR),
              std::vector<std::string>{"Cannot find bkp_set_authority function in " + plugin + " plugin object."});

    sink.clear();
    EXPECT_FALSE(open(0, PGMBKP_OPERATION(4)));
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{"Key provisioning operation 4 is unknown."});
    EXPECT_EQ(programmer.get_bkp_engine(), nullptr);
}

// No context is made when the device cannot be opened, here a device of the
// host's chain that is not on the cable.
TEST_F(Bkp, NoContextWhenTheDeviceCannotBeOpened)
{
    add_device("sx20a");
    add_element("sx10a", 0);
    connect();
    EXPECT_FALSE(open(1, PGMBKP_PROVISION));
    EXPECT_EQ(programmer.get_bkp_engine(), nullptr);
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR).size(), 1u);
    EXPECT_NE(programmer.get_bkp_provision_func(), nullptr);
    EXPECT_TRUE(open(0, PGMBKP_PROVISION));

    // Without a selected cable nothing is tried.
    programmer.bkp_programmer_terminate();
    PGME_PROGRAMMER other;
    EXPECT_FALSE(other.bkp_programmer_init(chain, 0, options(""), PGMBKP_PROVISION));
    EXPECT_EQ(other.get_bkp_provision_func(), nullptr);
}

// A write that fails or goes nowhere fails the push, with a message; the
// flash write still happens where it can, and a link is never followed.
TEST_F(Bkp, FailedWritesFailThePush)
{
    auto sdm = add_device("sx20a");
    connect();
    ASSERT_TRUE(open(0, PGMBKP_PROVISION));
    {
        std::ofstream regular(dir + "/regular");
        regular << "x";
    }
    const std::vector<unsigned> data = pushed(2);
    unsigned* response = nullptr;
    unsigned long count = 0;

    // Under a regular file nothing can be made, not even by root.
    const std::string unwritable = dir + "/regular/out.wkey";
    cfg_set_value("PGM_BKP_SAVE_PUF_DATA_AS", unwritable);
    for (Message_t kind : {MESSAGE_PUSH_WRAPPED_KEY, MESSAGE_PUSH_DATA_KIND1}) {
        sink.clear();
        EXPECT_EQ(context()->send_message(kind, data.data(), data.size(), &response, count), 1);
        EXPECT_EQ(texts_of(MSG_RECORD::ERROR),
                  std::vector<std::string>{"Cannot write the key provisioning data to the file " + unwritable + "."});
    }
    expect_slot(*sdm, section_at(0), MAGIC_SECTION, TAG_KIND1, 2);

    // The default file is a link: the link's target stays as it was.
    cfg_clear_value("PGM_BKP_SAVE_PUF_DATA_AS");
    ASSERT_EQ(symlink((dir + "/regular").c_str(), (dir + "/bkp_auto.wkey").c_str()), 0);
    EXPECT_EQ(context()->send_message(MESSAGE_PUSH_WRAPPED_KEY, data.data(), data.size(), &response, count), 1);
    EXPECT_EQ(file_text(dir + "/regular"), "x");
    std::filesystem::remove(dir + "/bkp_auto.wkey");

    // An existing file that others could read is left owner-only; a pipe
    // without a reader is refused at once instead of blocking the push.
    {
        std::ofstream loose(dir + "/bkp_auto.wkey");
    }
    chmod((dir + "/bkp_auto.wkey").c_str(), 0644);
    EXPECT_EQ(context()->send_message(MESSAGE_PUSH_WRAPPED_KEY, data.data(), data.size(), &response, count), 0);
    EXPECT_EQ(mode_of(dir + "/bkp_auto.wkey"), 0600u);
    std::filesystem::remove(dir + "/bkp_auto.wkey");
    ASSERT_EQ(mkfifo((dir + "/bkp_auto.wkey").c_str(), 0600), 0);
    EXPECT_EQ(context()->send_message(MESSAGE_PUSH_WRAPPED_KEY, data.data(), data.size(), &response, count), 1);
    std::filesystem::remove(dir + "/bkp_auto.wkey");

    // A write cut short (here by a file-size limit, which binds root too)
    // leaves the file it would have replaced whole, and no temporary file.
    {
        std::ofstream previous(dir + "/bkp_auto.wkey");
        previous << "the previous wrapped key";
    }
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 8;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int cut_short =
        context()->send_message(MESSAGE_PUSH_WRAPPED_KEY, data.data(), data.size(), &response, count);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(cut_short, 1);
    EXPECT_EQ(file_text(dir + "/bkp_auto.wkey"), "the previous wrapped key");
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    std::filesystem::remove(dir + "/bkp_auto.wkey");

    // Data too large for their slot, and a flash that is not there.
    cfg_set_value("BKP_SAVE_WKEY_TO_MACHINE", "off");
    sink.clear();
    const std::vector<unsigned> large(PGMALGO_DO_SDM_UTIL::BKP_SLOT_WORDS + 1, 0x5A5A5A5A);
    EXPECT_EQ(context()->send_message(MESSAGE_PUSH_DATA_KIND3, large.data(), large.size(), &response, count), 1);
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR).size(), 1u);
    EXPECT_EQ(context()->send_message(MESSAGE_PUSH_DATA_KIND3, nullptr, 4, &response, count), 1);

    // Counts whose byte count or word count would wrap in 32 bits are refused
    // before any data are read.
    cfg_set_value("PGM_BKP_SAVE_PUF_DATA_AS", dir + "/wrapped.bin");
    const size_t commands = sdm->command_log().size();
    EXPECT_EQ(context()->send_message(MESSAGE_PUSH_WRAPPED_KEY, data.data(), (1ul << 30) + 1, &response, count), 1);
    EXPECT_EQ(context()->send_message(MESSAGE_PUSH_PUF_DATA_KIND4, data.data(), (1ul << 32) + 1, &response, count), 1);
    EXPECT_EQ(context()->send_message(MESSAGE_SEND_PACKET, data.data(), (1ul << 32) + 1, &response, count), 1);
    EXPECT_EQ(sdm->command_log().size(), commands);
    EXPECT_FALSE(std::filesystem::exists(dir + "/wrapped.bin"));

    // The host emptied the chain under the open context: the device index
    // is reported, nothing is read past the chain.
    cfg_clear_value("PGM_BKP_SAVE_PUF_DATA_AS");
    const std::vector<PGM_CHAIN_ELEMENT*> kept = chain;
    chain.clear();
    sink.clear();
    EXPECT_EQ(context()->send_message(MESSAGE_PUSH_DATA_KIND1, data.data(), data.size(), &response, count), 1);
    EXPECT_EQ(internal_errors(),
              std::vector<std::string>{
                  "Device chain cannot be empty and device index \"0\" cannot be greater than chain size \"0\""});
    chain = kept;
}

TEST_F(Bkp, NoFlashOnChipSelect0FailsThePush)
{
    add_sdm("sx10a", 0, 0);
    connect();
    ASSERT_TRUE(open(0, PGMBKP_PUF_ACTIVATE));
    cfg_set_value("PGM_BKP_SAVE_PUF_DATA_AS", dir + "/named.bin");
    EXPECT_EQ(call(programmer.get_bkp_puf_activate_func()), 2);
    EXPECT_EQ(seen, "k4=1;k5=1;");
    // The file was still written.
    EXPECT_TRUE(std::filesystem::exists(dir + "/named.bin"));
}

} // namespace
