// The secure device manager's status probes and the name of the quad-SPI
// flash behind it, over a simulated device manager.
#include "probe_bench.h"

#include "pgmalgo.h"
#include "pgme_unified_algorithm.h"
#include "sim_sdm.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using probetest::ProbeBench;

// Runs the programmer's device-manager probes against a simulated two-device chain and checks each
// answer three ways: the returned value, the host's messages and the commands the device received.
// SetUp builds the chain before each test; a test then connects, puts the model into the state it
// needs and calls a probe on element 1. The shared sdm pointer gives tests the model behind that
// element, so flashes can be added and its command log read directly.
class SdmProbe : public ProbeBench {
protected:
    // Sets both the size the model expects and the size configure() sends, so the two cannot drift
    // apart.
    static constexpr size_t DESIGN_BYTES = 4096;
    // An FPGA in front, then the device-manager FPGA (element 1).
    void SetUp() override
    {
        ProbeBench::SetUp();
        cfg_set_value("pgm_debug_level", "2");
        build_chain();
    }

    void build_chain()
    {
        add_part("vr2k15", 0);
        sim::Tap& tap = add_part("sx10a", 0);
        // Each call makes a new model, so flashes added for an earlier case do not carry over.
        sdm = std::make_shared<sim::SdmDevice>(sim::SdmDevice::config_of(tap.desc()));
        sdm->set_config_bytes(DESIGN_BYTES);
        tap.attach(sdm);
    }

    // Starts a design in the device manager, as the host's configuration
    // would have done.
    void configure()
    {
        // Needs a connected cable, so tests call connect() first. A failed ASSERT here leaves only
        // this helper, not the calling test.
        PGME_UNIFIED_ALGORITHM unified(&programmer, &chain, programmer.get_chain_id());
        ASSERT_TRUE(unified.init(DEFAULT_STATE));
        PGMALGO* utility = unified.get_custom_pgmalgo_object(PGMALGO_SDM_UTILITY, 1);
        ASSERT_NE(utility, nullptr);
        const std::vector<unsigned char> design(DESIGN_BYTES, 0x5A);
        EXPECT_EQ(static_cast<PGMALGO_DO_SDM_UTIL*>(utility)->send_program_data(design.data(),
                                                                                 unsigned(design.size()), 1000000),
                  "");
        // The utility object belongs to the caller and is deleted while the algorithm that made it
        // is still open.
        delete utility;
        unified.end(DEFAULT_STATE);
        ASSERT_TRUE(sdm->configured());
    }

    // Searches the model's whole log, so it shows that a command was sent at some time, not when
    // or how often. Clearing the sink does not reset it.
    bool commanded(uint32_t code) const
    {
        const std::vector<uint32_t>& log = sdm->command_log();
        return std::find(log.begin(), log.end(), code) != log.end();
    }

    std::shared_ptr<sim::SdmDevice> sdm;
};

TEST_F(SdmProbe, StatusCheckTellsWhetherTheDesignRuns)
{
    connect();
    EXPECT_FALSE(programmer.check_sdm_status(chain, 1));
    EXPECT_TRUE(logged("Check SDM status = 0"));
    // Shows that the negative answer came from asking the device and not from giving up early.
    EXPECT_TRUE(commanded(sim::SDM_CONFIG_STATUS));

    configure();
    // Drops the first probe's messages, so the checks below see only the second probe.
    sink.clear();
    EXPECT_TRUE(programmer.check_sdm_status(chain, 1));
    EXPECT_TRUE(logged("Check SDM status = 1"));
    EXPECT_TRUE(posted_texts().empty());
}

TEST_F(SdmProbe, TrampolineStatusAsksTheFlashOnChipSelectOne)
{
    connect();
    EXPECT_FALSE(programmer.check_sdm_trampoline(chain, 1));
    EXPECT_TRUE(logged("Check SDM trampoline status = 0"));

    sdm->add_qspi(1, 0x19BA6E, 33554432);
    sink.clear();
    EXPECT_TRUE(programmer.check_sdm_trampoline(chain, 1));
    EXPECT_TRUE(logged("Check SDM trampoline status = 1"));
    EXPECT_TRUE(posted_texts().empty());
}

TEST_F(SdmProbe, TrampolineStatusIsNotAskedOfADeviceThatCouldNotBePrepared)
{
    // With the flash present, a false result cannot be blamed on an empty chip select.
    sdm->add_qspi(1, 0x19BA6E, 33554432);
    connect();
    // The device manager's open is refused once: the preparation fails,
    // while a second open would have gone through.
    bench->faults().inject("tapx_open_device", TAPX_ERR_REFUSED, 1);
    EXPECT_FALSE(programmer.check_sdm_trampoline(chain, 1));
    EXPECT_TRUE(logged("Check SDM trampoline status = 0"));
    EXPECT_FALSE(commanded(sim::SDM_FLASH_OPEN));
}

TEST_F(SdmProbe, ProbesNeedACable)
{
    // No connect() here; each probe must fail with exactly one message, counted from an empty
    // sink.
    for (bool trampoline : {false, true}) {
        sink.clear();
        EXPECT_FALSE(trampoline ? programmer.check_sdm_trampoline(chain, 1) : programmer.check_sdm_status(chain, 1));
        EXPECT_EQ(posted_texts().size(), 1u);
    }
}

struct QspiNameCase {
    const char* what;
    uint32_t jedec_id;  // 0: no flash on chip select 0
    uint64_t bytes;
    const char* name;
    bool in_database;
    const char* found_line;
};

TEST_F(SdmProbe, QuadSpiFlashIsNamedFromEitherDatabaseOrItsSize)
{
    // Sizes are in bytes and the fallback names in megabits: 33554432 bytes is 256 Mbit, giving
    // QSPI256, and 268435456 is 2048 Mbit, giving QSPI02G.
    const QspiNameCase cases[] = {
        {"generic database", 0x19BA6E, 33554432, "QSPI256MB", true, "Found flash name LORIXQ256 from gfpdb"},
        {"second-source part", 0x20BA5C, 67108864, "QSPI512MB", true, "Found flash name N25Q512 from gfpdb"},
        {"serial-flash list only", 0x18206E, 16777216, "LORIXS128", false,
         "Found flash name LORIXS128 from legacy database"},
        {"list part with a quad-SPI name", 0x18BA6E, 16777216, "QSPI128MB", false,
         "Found flash name LORIXQ128 from legacy database"},
        {"unknown part, 32 MB", 0x4242C2, 33554432, "QSPI256", false, nullptr},
        {"unknown part, 256 MB", 0x4343C2, 268435456, "QSPI02G", false, nullptr},
        {"no flash", 0, 0, "", false, nullptr},
    };
    for (const QspiNameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp has already built a chain, so even the first case must start over before building
        // its own.
        start_over();
        build_chain();
        if (c.jedec_id)
            sdm->add_qspi(0, c.jedec_id, c.bytes);
        connect();
        // A mark left from before, which the query must put right.
        chain[1]->set_flash_database_flag(c.jedec_id && !c.in_database);
        EXPECT_EQ(programmer.get_sdm_qspi_flash_name(chain, 1), c.name);
        EXPECT_EQ(chain[1]->get_flash_database_flag(), c.in_database);
        if (c.jedec_id) {
            char line[64];
            std::snprintf(line, sizeof line, "Auto detect found flash ID = 0x%06x", c.jedec_id);
            EXPECT_TRUE(logged(line));
            EXPECT_TRUE(logged(std::string("Generic flash name = ") + c.name));
        }
        if (c.found_line) {
            EXPECT_TRUE(logged(c.found_line));
        }
        EXPECT_TRUE(commanded(sim::SDM_FLASH_CLOSE)) << "the flash is left closed";
    }
}

} // namespace
