// Secure-device-manager devices in engage's JTAG mode: the unified passes
// run each element's operation keys in key order through the algorithm
// engine, the simulated device manager ends up configured (or not), and the
// chain follows the devices that a started design adds or takes away.
#include "sdm_bench.h"

#include "pgm_rbf_writer.h"
#include "pgme_jtag.h"
#include "pgme_sram_algorithm.h"
#include "pgme_unified_algorithm.h"

#include <ostream>

namespace {

using namespace sdmtest;

// The command log with each run of CONFIG_DATA shown once.
std::vector<uint32_t> collapsed(const std::vector<uint32_t>& log)
{
    std::vector<uint32_t> out;
    for (uint32_t code : log)
        if (out.empty() || code != sim::SDM_CONFIG_DATA || out.back() != sim::SDM_CONFIG_DATA)
            out.push_back(code);
    return out;
}

std::string run(const char* key, const char* type, unsigned flags)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s (engine_type = %s, flags = 0x%08x)", key, type, flags);
    return text;
}

class SdmEngage : public SdmBench {};

// Program, verify and examine on a device manager between two JTAG devices:
// the keys run in key order with the deferred start last, the examine key
// carries the read-back bit, the device holds the file's bytes and runs
// them, and the JTAG devices are never marked.
TEST_F(SdmEngage, ConfiguresTheManagerBetweenTwoJtagDevicesInKeyOrder)
{
    cfg_set_value("pgm_debug_level", "2");
    add_part("LORIX2", 0);
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_EXAMINE, 6000);
    add_part("vr1k05", 0);

    ASSERT_TRUE(engage());

    EXPECT_TRUE(sdm->configured());
    EXPECT_EQ(sdm->configurations(), 1u);
    EXPECT_EQ(sdm->configuration(), file_bytes(chain[1]->get_file_path().fullpath()));
    using namespace sim;
    EXPECT_EQ(collapsed(sdm->command_log()),
              (std::vector<uint32_t>{SDM_CONFIG_BEGIN, SDM_CONFIG_DATA, SDM_CONFIG_CHECK, SDM_CONFIG_STATUS,
                                     SDM_CHIP_ID, SDM_CONFIG_STATUS, SDM_CONFIG_START, SDM_CONFIG_STATUS}));
    EXPECT_EQ(key_runs(), (std::vector<std::string>{
                              run("SX2:CONFIGURATION:30_PROGRAM", "CONFIGURATION", 0),
                              run("SX2:CONFIGURATION:40_VERIFY", "CONFIGURATION", 0),
                              run("SX2:CONFIGURATION:50_EXAMINE", "CONFIGURATION", 0x10),
                              run("SX2:CONFIGURATION:00_START", "CONFIGURATION", 0x80000000),
                          }));
    EXPECT_FALSE(chain[0]->get_unified_handled_flag());
    EXPECT_TRUE(chain[1]->get_unified_handled_flag());
    EXPECT_FALSE(chain[2]->get_unified_handled_flag());
    EXPECT_TRUE(posted(ID_OPERATION_SUCCEEDED));
    EXPECT_TRUE(internal_errors().empty());

    // Progress climbs through the load to 100 %.
    ASSERT_FALSE(g_host.progress.empty());
    EXPECT_TRUE(std::is_sorted(g_host.progress.begin(), g_host.progress.end()));
    EXPECT_EQ(g_host.progress.back(), 100u);
    EXPECT_TRUE(std::any_of(g_host.progress.begin(), g_host.progress.end(),
                            [](unsigned p) { return p > 0 && p < 100; }));
}

// A raw bitstream file of the part's whole image: the manager gets exactly
// the file's bytes and starts it.
TEST_F(SdmEngage, AFullSizeRawBitstreamFileConfigures)
{
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM | PGM_OP_VERIFY, 0);
    const size_t image_bytes = size_t(sdm->config().config_bytes);
    ASSERT_GT(image_bytes, 0u);
    const std::vector<uint8_t> stream = sim::example_bitstream(image_bytes, 1);
    const std::vector<uint8_t>& file = stream;
    const std::string path = gen_get_temp_path() + "/sdm_test_full_" + std::to_string(getpid()) + ".rbf";
    files.push_back(path);
    ASSERT_TRUE(test_write_file(path, file));
    chain.back()->set_file_path(FIO_PATH(path));

    ASSERT_TRUE(engage()) << testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    EXPECT_TRUE(sdm->configured());
    EXPECT_TRUE(sdm->configuration() == stream);
}

// The family-44 part configures from its root file through the PCF
// configuration type, the pass right after type 0.
// A generation whose configuration data the engine takes in memory: the
// keys carry the in-memory bit, and the device gets the bitstream the
// element holds even once its file is gone.
TEST_F(SdmEngage, AnInMemoryGenerationConfiguresFromTheElementsData)
{
    cfg_set_value("pgm_debug_level", "2");
    auto sdm = add_sdm("sx60a", PGM_OP_PROGRAM | PGM_OP_VERIFY, 6000);
    const std::string file = chain[0]->get_file_path().fullpath();
    const std::vector<uint8_t> image = file_bytes(file);
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                        false, false, false));
    std::remove(file.c_str());

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(sdm->configured());
    EXPECT_EQ(sdm->configuration(), image);
    EXPECT_EQ(key_runs(), (std::vector<std::string>{
                              run("SX6:CONFIGURATION:30_PROGRAM", "CONFIGURATION", 0x40000000),
                              run("SX6:CONFIGURATION:40_VERIFY", "CONFIGURATION", 0x40000000),
                              run("SX6:CONFIGURATION:00_START", "CONFIGURATION", 0xC0000000),
                          }));
}

// The same generation reaches its flash through a serial-flash loader: the
// flash partition gets keys of the serial-flash type, and the pass of that
// type programs and verifies the flash behind the device.
TEST_F(SdmEngage, FlashBehindALoaderRunsTheSerialFlashKeys)
{
    cfg_set_value("pgm_debug_level", "2");
    constexpr unsigned FLASH_BYTES = 131072;  // LORIXS1: 1 Mbit
    auto sdm = add_sdm("sx60a", 0, 0);
    sdm->add_qspi(0, 0x11206E, FLASH_BYTES);
    PGM_CHAIN_ELEMENT& element = *chain[0];
    element.set_sfl(true);
    element.set_flash_database_flag(true);
    element.add_sec_device(PGM_DEVICE_INDEX::lookup_device("LORIXS1", nullptr));
    element.add_child(PGM_POF_BLOCK_PARTITION, "flash.rpd", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    std::vector<uint8_t> image(FLASH_BYTES);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 31 + (i >> 9));
    auto* data = new PGMIO_BITFIELD("design", 0);
    data->set_sec_data(0, image.data(), unsigned(image.size() * 8));
    element.set_bitfield(data);

    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_EQ(sdm->flash(0)->read(0, FLASH_BYTES), image) << "the loader's flash takes the data as they are";
    const std::vector<std::string> runs = key_runs();
    ASSERT_FALSE(runs.empty());
    for (const std::string& r : runs)
        EXPECT_EQ(r.rfind("GENERIC:SERIAL_FLASH:", 0), 0u) << r;
    EXPECT_TRUE(internal_errors().empty());
}

TEST_F(SdmEngage, TheFirstGenerationManagerConfiguresThroughThePcfType)
{
    cfg_set_value("pgm_debug_level", "2");
    auto sdm = add_sdm("sx10a", PGM_OP_PROGRAM, 3000, ".SOF");
    ASSERT_TRUE(engage());
    EXPECT_TRUE(sdm->configured());
    EXPECT_EQ(key_runs(), (std::vector<std::string>{
                              run("SX1:PCF_CONFIGURATION:30_PROGRAM", "PCF_CONFIGURATION", 0),
                              run("SX1:PCF_CONFIGURATION:00_START", "PCF_CONFIGURATION", 0x80000000),
                          }));
}

// A failed load still gets the deferred start, which drops the partial
// image: the device stays unconfigured and the run fails with the
// manager's refusal.
TEST_F(SdmEngage, TheDeferredStartRunsAfterAFailedLoadAndLeavesTheDeviceUnconfigured)
{
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 6000);
    sdm->fail_command(sim::SDM_CONFIG_DATA, sim::SDM_ERR_DATA);

    EXPECT_FALSE(engage());

    EXPECT_FALSE(sdm->configured());
    EXPECT_EQ(sdm->state(), sim::SDM_STATE_UNCONFIGURED);
    using namespace sim;
    EXPECT_EQ(collapsed(sdm->command_log()),
              (std::vector<uint32_t>{SDM_CONFIG_BEGIN, SDM_CONFIG_DATA, SDM_CONFIG_STATUS, SDM_CONFIG_CANCEL}));
    auto errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "The device manager of device 1 refused CONFIG_DATA with error 9 (data rejected)"),
              errors.end());
    EXPECT_TRUE(posted(ID_OPERATION_FAILED));
}

// What stops a load is said once: the deferred start that still runs after
// it keeps its own failures quiet, though a held chain, a held device, a
// lost cable or a silent manager fails its open or its first command the
// same way, and a refused image leaves it nothing loaded to start.
struct SAID_ONCE_CASE {
    const char* name;
    void (*knob)(sim::Bench&, sim::Cable&, sim::SdmDevice&);
    const char* error;
};

void PrintTo(const SAID_ONCE_CASE& c, std::ostream* os) { *os << c.name; }

const SAID_ONCE_CASE SAID_ONCE_CASES[] = {
    {"HeldChain", [](sim::Bench&, sim::Cable& c, sim::SdmDevice&) { c.hold_chain("OtherProgrammer"); },
     "Device chain in use"},
    {"HeldDevice", [](sim::Bench&, sim::Cable& c, sim::SdmDevice&) { c.hold_device(0, "OtherProgrammer"); },
     "Application OtherProgrammer is using the target device"},
    {"LostCable", [](sim::Bench& b, sim::Cable&, sim::SdmDevice&) { b.faults().inject("tapx_flush", 86, 0, 1); },
     "JTAG Server can't access selected programming hardware"},
    {"SilentManager", [](sim::Bench&, sim::Cable&, sim::SdmDevice& d) { d.set_unresponsive(true); },
     "The device manager of device 1 did not answer"},
    {"RefusedData",
     [](sim::Bench&, sim::Cable&, sim::SdmDevice& d) { d.fail_command(sim::SDM_CONFIG_DATA, sim::SDM_ERR_DATA); },
     "The device manager of device 1 refused CONFIG_DATA with error 9 (data rejected)"},
    // After a load that went through, the deferred start's own refusal is
    // the one failure, and it is said.
    {"RefusedStart",
     [](sim::Bench&, sim::Cable&, sim::SdmDevice& d) { d.fail_command(sim::SDM_CONFIG_START, sim::SDM_ERR_REFUSED); },
     "The device manager of device 1 refused CONFIG_START with error 6 (refused)"},
};

class SdmSaidOnce : public SdmBench, public ::testing::WithParamInterface<SAID_ONCE_CASE> {};

TEST_P(SdmSaidOnce, TheFailureIsPostedOnceAndTheRunFails)
{
    const SAID_ONCE_CASE& c = GetParam();
    cfg_set_value("pgm_debug_level", "2");
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 6000);
    c.knob(*bench, *cable, *sdm);

    EXPECT_FALSE(engage());

    EXPECT_FALSE(sdm->configured());
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), (std::vector<std::string>{c.error, "Operation failed"}));
    EXPECT_EQ(key_runs().size(), 2u) << "the deferred start runs after the failed load";
}

INSTANTIATE_TEST_SUITE_P(EveryStop, SdmSaidOnce, ::testing::ValuesIn(SAID_ONCE_CASES),
                         [](const ::testing::TestParamInfo<SAID_ONCE_CASE>& info) { return info.param.name; });

// A stop request during the load cancels it: nothing is started, and the
// run ends cancelled.
TEST_F(SdmEngage, AStopRequestDuringTheLoadCancelsIt)
{
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 20000);
    g_host.on_progress = [this](unsigned percent) {
        if (percent >= 40)
            programmer.set_user_stop(true);
    };

    EXPECT_FALSE(engage());

    EXPECT_FALSE(sdm->configured());
    EXPECT_LT(sdm->configuration().size(), 20000u);
    const auto& log = sdm->command_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), sim::SDM_CONFIG_START), 0);
    EXPECT_EQ(log.back(), sim::SDM_CONFIG_CANCEL);
    EXPECT_TRUE(posted(ID_OPERATION_CANCELLED));
    EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty());
}

// A hung manager: the key gives up after the engine's time-out (virtual
// time) and leaves the device free for others.
TEST_F(SdmEngage, AManagerThatNeverAnswersFailsTheRun)
{
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 1000);
    sdm->set_unresponsive(true);
    EXPECT_FALSE(engage());
    auto errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "The device manager of device 1 did not answer"), errors.end());

    EXPECT_TRUE(free_for_others(0));
}

// What the flags word of an element carries into every key.
struct FLAGS_CASE {
    const char* name;
    const char* part;
    void (*setup)(PGM_CHAIN_ELEMENT&);
    unsigned flags;
};

void PrintTo(const FLAGS_CASE& c, std::ostream* os)
{
    *os << c.name;
}

const FLAGS_CASE FLAGS_CASES[] = {
    {"Plain", "sx20a", [](PGM_CHAIN_ELEMENT&) {}, 0},
    {"SdmOnlyAuxiliaryFile", "sx20a", [](PGM_CHAIN_ELEMENT& e) { e.set_aux_file_path(FIO_PATH("/x/sdm_only.sof")); },
     0x5000000},
    {"AuxiliaryFileOfAnotherName", "sx20a",
     [](PGM_CHAIN_ELEMENT& e) { e.set_aux_file_path(FIO_PATH("/x/SDM_ONLY.SOF")); }, 0x1000000},
    {"SkipConfDoneOption", "sx20a", [](PGM_CHAIN_ELEMENT& e) { e.set_named_option("skip_conf_done_check", true); },
     0x1000000},
    {"Vab", "sx20a", [](PGM_CHAIN_ELEMENT& e) { e.set_support_vab(true); }, 0x40000},
    {"Clamp", "sx20a", [](PGM_CHAIN_ELEMENT& e) { e.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_CLAMP); }, 0x40},
    {"ExtendedCommandSet", "sx50a", [](PGM_CHAIN_ELEMENT&) {}, 0x20000},
};

class SdmFlagsTest : public SdmBench, public ::testing::WithParamInterface<FLAGS_CASE> {};

TEST_P(SdmFlagsTest, TheFlagsWordGoesWithEveryKey)
{
    const FLAGS_CASE& c = GetParam();
    cfg_set_value("pgm_debug_level", "2");
    auto sdm = add_sdm(c.part, PGM_OP_PROGRAM, 1000);
    c.setup(*chain[0]);
    ASSERT_TRUE(engage());
    EXPECT_TRUE(sdm->configured());
    const std::vector<std::string> runs = key_runs();
    ASSERT_EQ(runs.size(), 2u);
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%08x)", c.flags);
    EXPECT_NE(runs[0].find(flags), std::string::npos) << runs[0];
    std::snprintf(flags, sizeof flags, "0x%08x)", c.flags | 0x80000000u);
    EXPECT_NE(runs[1].find(flags), std::string::npos) << runs[1];
}

INSTANTIATE_TEST_SUITE_P(Elements, SdmFlagsTest, ::testing::ValuesIn(FLAGS_CASES),
                         [](const ::testing::TestParamInfo<FLAGS_CASE>& info) { return info.param.name; });

// The elements a key ran on are marked, and an algorithm of the family then
// counts them no more; init clears the marks again.
TEST_F(SdmEngage, AHandledDeviceLeavesTheSramPass)
{
    add_sram_fpga("vr1k05");
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 1000);
    connect();
    PGME_UNIFIED_ALGORITHM unified(&programmer, &chain, programmer.get_chain_id());
    PGME_JTAG_SRAM_ALGORITHM sram(&programmer, shifter.get(), programmer.get_chain_id());
    sram.set_family_mask(DEV_FAMILY_SDM);

    ASSERT_TRUE(unified.init(DEFAULT_STATE));
    EXPECT_EQ(sram.n_active(PGM_OP_PROGRAM, false, false, DEFAULT_STATE), 2u);
    ASSERT_TRUE(unified.program(PGMALGO_CONFIGURATION, nullptr, DEFAULT_STATE));
    EXPECT_TRUE(sdm->configured());
    EXPECT_EQ(sram.n_active(PGM_OP_PROGRAM, false, false, DEFAULT_STATE), 1u);
    EXPECT_EQ(sram.n_active(PGM_OP_PROGRAM, false, false, 1), 0u);
    ASSERT_TRUE(unified.init(DEFAULT_STATE));
    EXPECT_EQ(sram.n_active(PGM_OP_PROGRAM, false, false, DEFAULT_STATE), 2u);
}

// The records carry, besides the device's own IDCODEs, the IDCODE the
// programming data's design was made for: whole (mask 0xFFFFFFFF) and
// marked as the design's: the device a sectioned bitstream's identity
// names. A plain bitstream names none.
TEST_F(SdmEngage, TheDesignIdcodeReachesTheRecords)
{
    add_sdm("sx20a", PGM_OP_PROGRAM, 0);
    add_sdm("sx20a", PGM_OP_PROGRAM, 64);
    const std::string sectioned = make_file(0, ".rbf");
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(pgm_write_rbf("device sx20a\nsection CFG0\n", bytes, error)) << error;
    ASSERT_TRUE(test_write_file(sectioned, bytes));
    chain[0]->set_file_path(FIO_PATH(sectioned));
    for (PGM_CHAIN_ELEMENT* element : chain)
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element, true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                            false, false, false))
            << ::testing::PrintToString(posted_texts());
    connect();

    PGME_UNIFIED_ALGORITHM unified(&programmer, &chain, programmer.get_chain_id());
    ASSERT_TRUE(unified.init(DEFAULT_STATE));
    std::unique_ptr<PGMALGO> object(
        unified.get_pgmalgo_object("SX2:CONFIGURATION:30_PROGRAM", PGMALGO_CONFIGURATION, 0));
    ASSERT_NE(object, nullptr);
    const std::vector<PGMALGO_ELEMENT*>& records = *object->m_records;
    ASSERT_EQ(records.size(), 2u);
    const unsigned part_idcode = PGM_DEVICE_INDEX::lookup_device("sx20a", nullptr)->get_jtag_info()->get_idcode(0);
    const auto& designed = records[0]->get_jtag_info().get_idcodes();
    ASSERT_FALSE(designed.empty());
    EXPECT_EQ(designed.back().idcode, part_idcode);
    EXPECT_EQ(designed.back().high, 0xFFFFFFFFu);
    EXPECT_TRUE(designed.back().from_design);
    for (const auto& entry : records[1]->get_jtag_info().get_idcodes())
        EXPECT_FALSE(entry.from_design) << "a plain bitstream names no design";
}

// Passes without work: an empty chain, and a type no element has keys for.
TEST_F(SdmEngage, APassWithoutKeysTouchesNothing)
{
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 1000);
    connect();
    std::vector<PGM_CHAIN_ELEMENT*> empty;
    PGME_UNIFIED_ALGORITHM none(&programmer, &empty, programmer.get_chain_id());
    bool changed = true;
    ASSERT_TRUE(none.init(DEFAULT_STATE));
    EXPECT_TRUE(none.program(PGMALGO_CONFIGURATION, &changed, DEFAULT_STATE));
    EXPECT_FALSE(changed);

    PGME_UNIFIED_ALGORITHM unified(&programmer, &chain, programmer.get_chain_id());
    ASSERT_TRUE(unified.init(DEFAULT_STATE));
    EXPECT_TRUE(unified.program(PGMALGO_QSPI_FLASH, &changed, DEFAULT_STATE));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(sdm->command_log().empty());
    EXPECT_FALSE(chain[0]->get_unified_handled_flag());
}

// --- Chain changes after a configuration ---------------------------------------------

struct APPEAR_CASE {
    const char* name;
    sim::DeviceDesc (*desc)();
    const char* device;  // the name the new element's device gets
};

void PrintTo(const APPEAR_CASE& c, std::ostream* os)
{
    *os << c.name;
}

sim::DeviceDesc known_part()
{
    return tapx_sim_part_desc("LORIX2");
}

sim::DeviceDesc unknown_part()
{
    sim::DeviceDesc desc;
    desc.name = "HPS_TAP";
    desc.idcode = 0x0ABCD0DD;
    desc.ir_length = 4;
    return desc;
}

const APPEAR_CASE APPEAR_CASES[] = {
    {"KnownPart", known_part, "LORIX2"},
    {"UnknownPart", unknown_part, "UNKNOWN_0ABCD0DD"},
};

class SdmAppearTest : public SdmBench, public ::testing::WithParamInterface<APPEAR_CASE> {};

// A device appears just before the configured manager: the working chain
// gains an element for it at that place, named from the device table or by
// its IDCODE, the message gives its 1-based position, the chain is numbered
// again, the manager is not run twice, and the SRAM FPGA behind it is
// configured on the renumbered chain. The host's own chain stays as it was.
TEST_P(SdmAppearTest, ADeviceThatAppearsIsInsertedBeforeTheManager)
{
    const APPEAR_CASE& c = GetParam();
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 2000);
    auto fpga = add_sram_fpga("vr1k05");
    sdm->appear_after_configuration(c.desc());

    ASSERT_TRUE(engage()) << ::testing::PrintToString(internal_errors());

    EXPECT_EQ(sdm->configurations(), 1u);
    EXPECT_TRUE(fpga->user_mode());
    EXPECT_EQ(cable->device_count(), 3u);
    const auto infos = texts_of(MSG_RECORD::INFO);
    const std::string added = std::string("Added ") + c.device + " at device index 1 after configuration succeeded.";
    EXPECT_NE(std::find(infos.begin(), infos.end(), added), infos.end());
    EXPECT_EQ(g_host.done_chain, (std::vector<std::pair<std::string, unsigned>>{
                                     {c.device, 0}, {"sx20a", 1}, {"vr1k05", 2}}));
    EXPECT_EQ(chain.size(), 2u);
    EXPECT_TRUE(internal_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Devices, SdmAppearTest, ::testing::ValuesIn(APPEAR_CASES),
                         [](const ::testing::TestParamInfo<APPEAR_CASE>& info) { return info.param.name; });

// The device just before the manager leaves with the started design. With a
// remove callback the host is handed the element (and drops it from its own
// chain); without one the engine takes it out of the host's chain itself.
// Either way the engine frees it, the message names it with its 1-based
// position, and the FPGA after the manager is configured at its new place.
class SdmLeaveTest : public SdmBench, public ::testing::WithParamInterface<bool> {};

TEST_P(SdmLeaveTest, ADeviceThatLeavesIsRemovedThroughTheHost)
{
    const bool with_callback = GetParam();
    add_part("LORIX2", 0);
    auto sdm = add_sdm("sx20a", PGM_OP_PROGRAM, 2000);
    auto fpga = add_sram_fpga("vr1k05");
    PGM_CHAIN_ELEMENT* leaving = chain[0];
    sdm->leave_after_configuration();
    if (with_callback) {
        g_host.host_chain = &chain;
        programmer.set_remove_element_callback(host_removes);
    }

    ASSERT_TRUE(engage()) << ::testing::PrintToString(internal_errors());

    EXPECT_EQ(cable->device_count(), 2u);
    EXPECT_TRUE(fpga->user_mode());
    EXPECT_EQ(g_host.removed, with_callback ? std::vector<PGM_CHAIN_ELEMENT*>{leaving}
                                            : std::vector<PGM_CHAIN_ELEMENT*>{});
    EXPECT_EQ(std::find(chain.begin(), chain.end(), leaving), chain.end());
    EXPECT_EQ(chain.size(), 2u);
    const auto infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Removed LORIX2 from device index 1 after reconfiguration."),
              infos.end());
    EXPECT_EQ(g_host.done_chain, (std::vector<std::pair<std::string, unsigned>>{{"sx20a", 0}, {"vr1k05", 1}}));
    EXPECT_TRUE(internal_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Host, SdmLeaveTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRemoveCallback" : "WithoutRemoveCallback";
                         });

} // namespace
