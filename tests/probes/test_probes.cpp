// The device probes over the simulated bench: a flash-loader node on a
// device's debug hub (with the host's cache of the hub's device list), the
// silicon-ID text of flash CPLDs and the BRELL-KEDRA identification, and the
// engineering-sample probe of the QUILL FPGA.
#include "probe_bench.h"

#include "devdb.h"
#include "hub_api.h"
#include "pgme_entry.h"
#include "sim_boundary_scan.h"
#include "sim_brell_controller.h"
#include "sim_flash_cpld.h"
#include "sim_hub.h"
#include "tapx_client_sim.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using probetest::ProbeBench;

constexpr unsigned ID_UNEXPECTED_ERROR = 209053;

// --- check_for_jic_ip

class LoaderProbe : public ProbeBench {
protected:
    // Two FPGAs; the second one's design holds a debug hub.
    void SetUp() override
    {
        ProbeBench::SetUp();
        build_chain();
    }

    void build_chain()
    {
        add_part("vr2k15");
        sim::Tap& fpga = add_part("vr2k15");
        hub = std::make_shared<sim::DebugHub>();
        fpga.attach(hub);
    }

    void add_node(unsigned short manufacturer, unsigned char type)
    {
        hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{manufacturer, type, 1}, 4, 32));
    }

    unsigned probe(unsigned position, unsigned* count = nullptr, char*** names = nullptr)
    {
        return programmer.check_for_jic_ip(chain[position], programmer.get_tapx_hardware_name(), count, names);
    }

    std::vector<unsigned> error_ids() const
    {
        std::vector<unsigned> ids;
        for (const MSG_RECORD& r : sink.records())
            if (r.kind == MSG_RECORD::ERROR)
                ids.push_back(r.id);
        return ids;
    }

    std::shared_ptr<sim::DebugHub> hub;
};

struct NodeCase {
    const char* what;
    std::vector<std::pair<unsigned short, unsigned char>> nodes;
    bool old_node_ids;
    unsigned type;
};

TEST_F(LoaderProbe, FirstFlashLoaderNodeOfTheHubGivesItsType)
{
    const NodeCase cases[] = {
        {"serial loader first", {{110, 4}}, false, 4},
        {"type 0 is skipped", {{110, 0}, {110, 11}}, false, 11},
        {"a non-loader node of the maker is passed", {{110, 3}, {110, 12}}, false, 12},
        {"another maker ends the scan", {{111, 4}, {110, 4}}, false, 0},
        {"no loader at all", {{110, 3}}, false, 0},
        {"old parallel type off by default", {{110, 6}}, false, 0},
        {"old parallel type with the switch", {{110, 6}}, true, 6},
        {"old NAND type with the switch", {{110, 0}, {110, 7}}, true, 7},
        {"empty hub", {}, false, 0},
    };
    for (const NodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        start_over();
        build_chain();
        for (const auto& node : c.nodes)
            add_node(node.first, node.second);
        connect();
        cfg_set_value("pgm_enable_old_pfl_node_id", c.old_node_ids ? "on" : "off");
        EXPECT_EQ(probe(1), c.type);
        EXPECT_TRUE(sink.records().empty());
    }
}

TEST_F(LoaderProbe, DeviceWithoutHubGivesNothingAndFillsTheCache)
{
    add_node(110, 4);
    connect();
    unsigned count = 0;
    char** names = nullptr;
    EXPECT_EQ(probe(0, &count, &names), 0u);
    EXPECT_TRUE(sink.records().empty());
    ASSERT_EQ(count, 2u);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names[0], "TAP0:0x020210DD");
    EXPECT_STREQ(names[1], "TAP1:0x020210DD");

    // The cached list serves the next device, which has its loader.
    EXPECT_EQ(probe(1, &count, &names), 4u);
    EXPECT_EQ(count, 2u);
}

TEST_F(LoaderProbe, CachedListOutlivesTheHubLibrarysOwnList)
{
    add_node(110, 5);
    connect();
    unsigned count = 0;
    char** names = nullptr;
    ASSERT_EQ(probe(1, &count, &names), 5u);
    ASSERT_EQ(count, 2u);
    // A device joins the chain, and another reader of the cable makes the
    // hub API build its list again.
    cable->add_device(tapx_sim_part_desc("TORVIL240"));
    unsigned n = 0;
    char** theirs = nullptr;
    ASSERT_EQ(sld_get_device(programmer.get_tapx_hardware_name(), &n, &theirs), 0u);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(names[1], "TAP1:0x020210DD");
    EXPECT_EQ(probe(1, &count, &names), 5u);
}

TEST_F(LoaderProbe, CachedListIsUsedWhenItNamesThePositionAndReadAgainOtherwise)
{
    add_node(110, 4);
    connect();
    // A cache that names a device the hub API does not know: used as it is,
    // the open fails, and the cache is cleared.
    char stale0[] = "TAP0:0x020210DD";
    char stale1[] = "TAP7:0x00000000";
    char* stale[] = {stale0, stale1};
    unsigned count = 2;
    char** names = stale;
    EXPECT_EQ(probe(1, &count, &names), 0u);
    EXPECT_EQ(error_ids(), std::vector<unsigned>{ID_UNEXPECTED_ERROR});
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(names, nullptr);

    // A cache whose entry at the position is empty is read again.
    sink.clear();
    char empty[] = "";
    char* partial[] = {stale0, empty};
    count = 2;
    names = partial;
    EXPECT_EQ(probe(1, &count, &names), 4u);
    EXPECT_TRUE(sink.records().empty());
    ASSERT_EQ(count, 2u);
    ASSERT_NE(names, partial);
    EXPECT_STREQ(names[1], "TAP1:0x020210DD");
}

TEST_F(LoaderProbe, HalfACacheIsNeitherUsedNorWritten)
{
    add_node(110, 4);
    connect();
    unsigned count = 77;
    char** names = reinterpret_cast<char**>(this);
    EXPECT_EQ(probe(1, &count, nullptr), 4u);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(probe(1, nullptr, &names), 4u);
    EXPECT_EQ(names, reinterpret_cast<char**>(this));
}

TEST_F(LoaderProbe, BadArgumentsAreInternalErrors)
{
    connect();
    PGM_CHAIN_ELEMENT outside(PGM_DEVICE_INDEX::lookup_device("vr2k15", nullptr));
    outside.set_tap_position(5);
    EXPECT_EQ(programmer.check_for_jic_ip(&outside, programmer.get_tapx_hardware_name(), nullptr, nullptr), 0u);
    EXPECT_EQ(programmer.check_for_jic_ip(nullptr, programmer.get_tapx_hardware_name(), nullptr, nullptr), 0u);
    EXPECT_EQ(programmer.check_for_jic_ip(chain[0], nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(internal_errors(), (std::vector<std::string>{"Element position is not on the debug-hub device list",
                                                 "Element cannot be empty", "Hardware cannot be empty"}));
}

TEST_F(LoaderProbe, UnknownCableIsAHubError)
{
    connect();
    unsigned count = 0;
    char** names = nullptr;
    EXPECT_EQ(programmer.check_for_jic_ip(chain[1], "No Such Cable", &count, &names), 0u);
    EXPECT_EQ(error_ids(), std::vector<unsigned>{ID_UNEXPECTED_ERROR});
    EXPECT_EQ(names, nullptr);
}

// --- get_torvil_siid

class SiliconIdProbe : public ProbeBench {
protected:
    // A flash CPLD of the table whose user flash holds `text` where its
    // silicon-ID text lives: 32 words past the end of its user flash.
    std::shared_ptr<sim::FlashCpldUserFlash> add_flash_cpld(const char* part, const std::string& text)
    {
        sim::Tap& tap = add_part(part);
        sim::FlashCpldOpcodes ops;
        ops.bgp_enable = opcode(part, DEVDB_INSTR_BGP_ENABLE);
        ops.bgp_disable = opcode(part, DEVDB_INSTR_BGP_DISABLE);
        ops.address = opcode(part, DEVDB_INSTR_ADDRESS);
        ops.read = opcode(part, DEVDB_INSTR_READ);
        const DEVDB_VARIANT& memory = devdb_find_part(part)->variants[0];
        auto flash = std::make_shared<sim::FlashCpldUserFlash>(ops, memory.mem_addr_bits);
        flash->store_text(memory.mem_base + memory.mem_size / 16 + 32, text);
        tap.attach(flash);
        return flash;
    }

    // The BRELL controller's user port, with the device behind it answering
    // `idcode` to the KEDRA selection.
    void add_controller(sim::Tap& tap, const char* part, unsigned idcode, unsigned rom_b = 0x03806E00)
    {
        auto controller = std::make_shared<sim::BrellController>(opcode(part, DEVDB_INSTR_USER1),
                                                                 opcode(part, DEVDB_INSTR_USER0), 11,
                                                                 std::vector<uint32_t>{0x08086E0A, rom_b});
        controller->add_register(0x459, 32, idcode);
        tap.attach(controller);
    }

    bool probe(const char* part, unsigned position, char* text, bool& brell_kedra)
    {
        TAPX_HARDWARE hardware{};
        EXPECT_EQ(tapx_find_hardware(cable->persistent_id(), &hardware, 0), 0u);
        return programmer.get_torvil_siid(&hardware, part, &text, nullptr, 0, position, brell_kedra);
    }
};

struct SiidCase {
    const char* what;
    const char* part;
    const char* text;
    int controller;  // 0 none, 1 the KEDRA behind it, 2 another device, 3 another ROM
    bool result;
    bool brell_kedra;
};

TEST_F(SiliconIdProbe, TextAndControllerDecideTheAnswer)
{
    const SiidCase cases[] = {
        {"another maker's text", "TORVIL240", "KESTREL-04", 0, false, false},
        {"maker's text of another kind", "TORVIL570", "VORDAN0512", 0, true, false},
        {"kind 04 without a controller", "brell4410", "VORDAN0410", 0, true, false},
        {"kind 04 with the KEDRA behind the controller", "brell4410", "VORDAN0410", 1, true, true},
        {"kind 04, the controller fronts another device", "brell4410", "VORDAN0410", 2, true, false},
        {"kind 04, another controller ROM", "brell4410", "VORDAN0410", 3, true, false},
    };
    for (const SiidCase& c : cases) {
        SCOPED_TRACE(c.what);
        start_over();
        add_part("vr2k15");
        auto flash = add_flash_cpld(c.part, c.text);
        sim::Tap& tap = cable->tap(1);
        if (c.controller)
            add_controller(tap, c.part, c.controller == 2 ? 0x0100A0DF : 0x0100A0DD,
                           c.controller == 3 ? 0x03806E01 : 0x03806E00);
        connect();
        char text[10];
        std::memset(text, '#', sizeof text);
        bool brell_kedra = !c.brell_kedra;
        EXPECT_EQ(probe(c.part, 1, text, brell_kedra), c.result);
        EXPECT_EQ(brell_kedra, c.brell_kedra);
        EXPECT_EQ(std::string(text, 10), c.text);
        EXPECT_EQ(flash->words_read(), 5u);
        EXPECT_FALSE(flash->in_background_mode()) << "the probe leaves background mode";
        EXPECT_TRUE(sink.records().empty());
    }
}

TEST_F(SiliconIdProbe, DeviceOutsideBackgroundModeReadsNoText)
{
    // A device that ignores the background-mode entry reads zeros.
    sim::Tap& tap = add_part("TORVIL240");
    sim::FlashCpldOpcodes ops;
    ops.address = opcode("TORVIL240", DEVDB_INSTR_ADDRESS);
    ops.read = opcode("TORVIL240", DEVDB_INSTR_READ);
    auto flash = std::make_shared<sim::FlashCpldUserFlash>(ops, 23);
    flash->store_text(3616, "VORDAN0512");
    tap.attach(flash);
    connect();
    char text[10];
    bool brell_kedra = true;
    EXPECT_FALSE(probe("TORVIL240", 0, text, brell_kedra));
    EXPECT_FALSE(brell_kedra);
    EXPECT_EQ(std::string(text, 10), std::string(10, '\0'));
}

TEST_F(SiliconIdProbe, DeviceHeldByAnotherApplicationFailsQuietly)
{
    add_flash_cpld("TORVIL240", "VORDAN0512");
    connect();
    const TAPX_CLAIM theirs{TAPX_CLAIM_EXCLUSIVE, opcode("TORVIL240", DEVDB_INSTR_READ)};
    TAPX_OPEN* their_open = nullptr;
    const unsigned other = tapx_sim_new_client("Flash Tool");
    {
        TAPX_SIM_CLIENT_SCOPE scope(other);
        ASSERT_EQ(tapx_open_device(programmer.get_chain_id(), 0, &their_open, &theirs, 1, "Flash Tool"), 0u);
    }
    char text[10] = {};
    bool brell_kedra = true;
    EXPECT_FALSE(probe("TORVIL240", 0, text, brell_kedra));
    EXPECT_FALSE(brell_kedra);
    EXPECT_TRUE(sink.records().empty());
    TAPX_SIM_CLIENT_SCOPE scope(other);
    tapx_close_device(their_open);
}

TEST_F(SiliconIdProbe, BadNamesAreInternalErrors)
{
    add_flash_cpld("TORVIL240", "VORDAN0512");
    connect();
    char text[10] = {};
    bool brell_kedra = true;
    EXPECT_FALSE(probe("", 0, text, brell_kedra));
    EXPECT_FALSE(brell_kedra);
    EXPECT_FALSE(probe("NO_SUCH_PART", 0, text, brell_kedra));
    // A device of the table without a user-flash record.
    EXPECT_FALSE(probe("vr2k15", 0, text, brell_kedra));
    EXPECT_EQ(internal_errors(), (std::vector<std::string>{"Name cannot be empty",
                                                 "Unable to find device with device name \"NO_SUCH_PART\"",
                                                 "Device \"vr2k15\" has no user-flash record"}));
    bool flag = true;
    char* out = text;
    EXPECT_FALSE(programmer.get_torvil_siid(nullptr, "TORVIL240", &out, nullptr, 0, 0, flag));
    EXPECT_FALSE(flag);
}

// --- pgme_check_for_quill_device

// Boundary-scan cells of the QUILL FPGA and of its engineering sample.
constexpr size_t QUILL_CELLS = 1452;
constexpr size_t QUILL_ES_CELLS = 1317;

class QuillProbe : public ProbeBench {
protected:
    PGM_CHAIN_ELEMENT* add_quill(size_t cells)
    {
        sim::Tap& tap = add_part("vr3k20p");
        tap.attach(std::make_shared<sim::BoundaryScan>(
            std::vector<uint32_t>{opcode("vr3k20p", DEVDB_INSTR_SAMPLE), opcode("vr3k20p", DEVDB_INSTR_EXTEST)},
            cells));
        return chain.back();
    }
};

struct QuillCase {
    const char* what;
    std::vector<size_t> chain;  // 0: another FPGA, else the QUILL's cells
    std::vector<bool> renamed;
};

TEST_F(QuillProbe, EngineeringSampleIsRenamedWhereverItSits)
{
    const QuillCase cases[] = {
        {"alone", {QUILL_ES_CELLS}, {true}},
        {"production part alone", {QUILL_CELLS}, {false}},
        {"first of two", {QUILL_ES_CELLS, 0}, {true, false}},
        {"last of two", {0, QUILL_ES_CELLS}, {false, true}},
        {"in the middle of three", {0, QUILL_ES_CELLS, 0}, {false, true, false}},
        {"one of each", {QUILL_CELLS, 0, 0, QUILL_ES_CELLS}, {false, false, false, true}},
        {"a register one cell longer", {QUILL_ES_CELLS + 1}, {false}},
        {"a register one cell shorter", {QUILL_ES_CELLS - 1}, {false}},
    };
    for (const QuillCase& c : cases) {
        SCOPED_TRACE(c.what);
        start_over();
        for (size_t cells : c.chain)
            if (cells)
                add_quill(cells);
            else
                add_part("vr2k15");
        connect();
        EXPECT_TRUE(pgme_check_for_quill_device(programmer.get_chain_id(), &chain));
        for (size_t i = 0; i < chain.size(); ++i) {
            const bool quill = c.chain[i] != 0;
            EXPECT_EQ(chain[i]->get_device()->get_name(), c.renamed[i] ? "vr3k20" : quill ? "vr3k20p" : "vr2k15");
            EXPECT_EQ(chain[i]->get_name(), c.renamed[i] ? "VR3K20-ES" : quill ? "vr3k20p" : "vr2k15");
        }
        EXPECT_TRUE(sink.records().empty());
    }
}

TEST_F(QuillProbe, ChainWithoutQuillIsLeftAlone)
{
    add_part("vr2k15");
    add_part("TORVIL240");
    connect();
    unsigned count = 0;
    ASSERT_EQ(tapx_read_device_chain(programmer.get_chain_id(), &count, nullptr, true), TAPX_ERR_BUFFER_TOO_SMALL);
    const uint64_t scans = cable->stats().dr_scans;
    EXPECT_TRUE(pgme_check_for_quill_device(programmer.get_chain_id(), &chain));
    EXPECT_EQ(chain[0]->get_name(), "vr2k15");
    EXPECT_EQ(chain[1]->get_name(), "TORVIL240");
    EXPECT_EQ(cable->stats().dr_scans, scans) << "no device was probed";
}

TEST_F(QuillProbe, DeviceHeldByAnotherApplicationFailsTheProbeAndReleasesTheOthers)
{
    add_part("vr2k15");
    add_quill(QUILL_ES_CELLS);
    connect();
    const TAPX_CLAIM theirs{TAPX_CLAIM_EXCLUSIVE, 5};
    TAPX_OPEN* their_open = nullptr;
    const unsigned other = tapx_sim_new_client("Signal Probe");
    {
        TAPX_SIM_CLIENT_SCOPE scope(other);
        ASSERT_EQ(tapx_open_device(programmer.get_chain_id(), 1, &their_open, &theirs, 1, "Signal Probe"), 0u);
    }
    EXPECT_FALSE(pgme_check_for_quill_device(programmer.get_chain_id(), &chain));
    EXPECT_EQ(chain[1]->get_name(), "vr3k20p");
    EXPECT_TRUE(sink.records().empty());
    {
        TAPX_SIM_CLIENT_SCOPE scope(other);
        tapx_close_device(their_open);
    }
    // Nothing of the failed probe stays open: the next one runs.
    EXPECT_TRUE(pgme_check_for_quill_device(programmer.get_chain_id(), &chain));
    EXPECT_EQ(chain[1]->get_name(), "VR3K20-ES");
}

} // namespace
