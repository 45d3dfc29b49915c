// The serial-flash loader's discovery, identification and set-up on
// simulated benches: FPGAs whose designs hold a loader node on their debug
// hub, with serial flashes on the loader's chip selects. The tests drive
// init, read_jic_silicon_id, end and engage, and assert what the loader and
// the flashes saw and hold and what was posted.
#include "engine_bench.h"

#include "flashdb_parts.h"
#include "nv_config_cases.h"
#include "pgme_sfl_algorithm.h"
#include "sim_cable.h"
#include "sim_fpga.h"
#include "sim_hub.h"
#include "sim_sfl_node.h"
#include "sim_spi_flash.h"
#include "spi_parts.h"
#include "sim_tap.h"
#include "sup_gen.h"
#include "sup_ini.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using enginetest::EngineBench;

constexpr unsigned ALL = 0xFFFFFFFF;
constexpr unsigned ID_SIID_ERROR = 209025;
constexpr unsigned ID_DISPLAY_SIID = 209018;
constexpr unsigned ID_SFL_NOT_FOUND = 209062;
constexpr unsigned ID_VERSION_INCONSISTENCE = 209072;
constexpr unsigned ID_GRANTED_FAILED = 209075;
constexpr unsigned ID_INCOMPATIBLE_SFL_IP = 209080;
constexpr unsigned ID_INCONSISTENT_MULTI = 16280;
constexpr unsigned ID_MISMATCH_SETUP = 16281;
constexpr unsigned ID_NO_MULTI_FLASH = 16284;

using sfltest::spi_part;

class SflBench : public EngineBench {
protected:
    // A vr1k05 whose hub holds a scratch node and then the loader, with one
    // flash per entry of `flashes` on consecutive chip selects; its host
    // element is a loader element for `image` (the part the file targets,
    // by default the first flash) with the operation mask `op`.
    std::shared_ptr<sim::SflLoaderNode> add_loader(unsigned version, std::vector<const char*> flashes,
                                                   const char* image = nullptr, unsigned op = 0x01)
    {
        std::vector<sim::SpiFlashPart> parts;
        for (const char* f : flashes)
            parts.push_back(spi_part(f));
        return add_loader_of(version, parts, image ? image : flashes.at(0), op);
    }
    // The same with flashes as given, and `scratch` scratch nodes on the hub
    // before the loader.
    std::shared_ptr<sim::SflLoaderNode> add_loader_of(unsigned version, const std::vector<sim::SpiFlashPart>& flashes,
                                                      const char* image, unsigned op = 0x01, unsigned scratch = 1)
    {
        auto node = std::make_shared<sim::SflLoaderNode>(version);
        for (const sim::SpiFlashPart& f : flashes)
            node->add_flash(std::make_shared<sim::SpiFlash>(f));
        auto hub = std::make_shared<sim::DebugHub>();
        for (unsigned i = 0; i < scratch; ++i)
            hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 113, 1}, 6, 16));
        hub->add_node(node);
        add_part("vr1k05", 0).attach(hub);
        make_loader_element(*chain.back(), image, op);
        return node;
    }

    void make_loader_element(PGM_CHAIN_ELEMENT& e, const char* image, unsigned op)
    {
        const PGM_DEVICE* flash = PGM_DEVICE_INDEX::lookup_device(image, nullptr);
        ASSERT_NE(flash, nullptr) << image;
        e.set_sfl(true);
        e.add_sec_device(flash);
        e.add_child(8, "flash.jic", op);
        auto* bits = new PGMIO_BITFIELD("Programmer", 0);
        std::vector<unsigned char> data(flash->get_config_bits() / 8, 0xFF);
        bits->set_sec_data(0, data.data(), flash->get_config_bits());
        e.set_bitfield(bits);
    }

    // A device of the table without hub in BYPASS.
    void add_plain(const char* part) { add_part(part, 0); }

    void start()
    {
        connect();
        sfl = std::make_unique<PGME_SFL_ALGORITHM>(&programmer, &chain, programmer_chain(), cable->persistent_id());
    }

    TAPX_CHAIN* programmer_chain()
    {
        TAPX_HARDWARE hw{};
        EXPECT_EQ(tapx_find_hardware(cable->persistent_id(), &hw, 0), 0u);
        return hw.chain;
    }

    // A new empty bench and chain, for tests that run several benches.
    void fresh_bench()
    {
        sfl.reset();
        chain.clear();
        elements.clear();
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
    }

    // Runs what the algorithm queued: writes reach the flashes only then.
    void flush()
    {
        if (sfl && sfl->get_open_ids() && sfl->get_open_ids()[0])
            tapx_flush(sfl->get_open_ids()[0]);
    }

    std::unique_ptr<PGME_SFL_ALGORITHM> sfl;
};

// --- Discovery and identification, one loader of each generation ------------------

struct GenerationCase {
    const char* name;
    unsigned version;
    const char* flash;
    const char* id_text;
};

class SflGenerations : public SflBench, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(SflGenerations, InitIdentifiesTheFlashAndEndReleasesTheLoader)
{
    const GenerationCase& c = GetParam();
    add_plain("vr1k10");
    auto node = add_loader(c.version, {c.flash});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(texts_with_id(ID_DISPLAY_SIID), std::vector<std::string>{std::string("Device 2 silicon ID is ") + c.id_text});
    EXPECT_TRUE(node->granted());
    EXPECT_EQ(node->protocol_errors(), 0u);
    EXPECT_TRUE(sfl->end());
    EXPECT_FALSE(node->granted()) << "the loader was released";
    EXPECT_EQ(node->instructions().back(), c.version > 0 ? 0xF00u : 0x001u);
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_TRUE(free_for_others(1, 0x00C)) << "the chain is closed again";
}

INSTANTIATE_TEST_SUITE_P(Sfl, SflGenerations,
                         ::testing::Values(GenerationCase{"Legacy8Bit", 0, "LORIXS16", "0x14"},
                                           GenerationCase{"LegacyJedecFallback", 0, "LORIXQ128", "0x18"},
                                           GenerationCase{"Enhanced8Bit", 1, "LORIXS16", "0x14"},
                                           GenerationCase{"EnhancedJedecFallback", 1, "LORIXQ128", "0x18"},
                                           GenerationCase{"SpeedMode", 2, "LORIXS4", "0x12"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Parts whose 8-bit id must be confirmed by the JEDEC id (LORIXS16J, device
// code 0x61) get the JEDEC read after a known 8-bit id, and its answer
// decides; other parts are taken on their 8-bit id alone.
TEST_F(SflBench, SomePartsConfirmTheirEightBitIdByTheJedecId)
{
    struct Case {
        const char* name;
        const char* image;
        uint8_t capacity; // of the flash's JEDEC id, 0: the part's own
        bool identified;
        unsigned jedec_reads;
    } cases[] = {
        {"ConfirmedPart", "LORIXS16J", 0, true, 1},
        {"UnknownJedecId", "LORIXS16J", 0x7E, false, 1},
        {"PartWithoutConfirmation", "LORIXS16", 0x7E, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_bench();
        sink.clear();
        sim::SpiFlashPart part = spi_part("LORIXS16");
        if (c.capacity)
            part.capacity = c.capacity;
        auto node = add_loader_of(1, std::vector<sim::SpiFlashPart>{part}, c.image);
        start();
        EXPECT_EQ(sfl->init(ALL), c.identified);
        const std::vector<uint32_t>& loaded = node->instructions();
        EXPECT_EQ(unsigned(std::count(loaded.begin(), loaded.end(), 0x400u)), c.jedec_reads);
        EXPECT_EQ(texts_with_id(ID_DISPLAY_SIID),
                  c.identified ? std::vector<std::string>{"Device 1 silicon ID is 0x14"} : std::vector<std::string>{});
        EXPECT_EQ(count_id(ID_SIID_ERROR), c.identified ? 0u : 1u);
        sfl->end();
    }
}

// Where the stream builders put a device's frame and where the extractors
// find its answer, on chains of one to three elements (the others one bit).
// The node address takes as many bits as the node count has: the loader as
// the last node of a hub of 1, 4 or 8 nodes sits at address 1, 4 or 8 and
// is reached with 1, 3 or 4 address bits.
TEST_F(SflBench, TheLoaderIsReachedOnHubsOfEverySize)
{
    cfg_set_value("pgm_debug_level", "2");
    for (unsigned nodes : {1u, 4u, 8u}) {
        SCOPED_TRACE(nodes);
        fresh_bench();
        sink.clear();
        auto node = add_loader_of(1, std::vector<sim::SpiFlashPart>{spi_part("LORIXS16")}, "LORIXS16", 0x01, nodes - 1);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_TRUE(node->granted());
        EXPECT_EQ(texts_with_id(ID_DISPLAY_SIID), std::vector<std::string>{"Device 1 silicon ID is 0x14"});
        const unsigned width = nodes == 1 ? 1 : nodes == 4 ? 3 : 4;
        const std::string line = "Device 1 has " + std::to_string(nodes) + " nodes (extra " + std::to_string(width) +
                                 " bits), which SFL active at node " + std::to_string(nodes) + ", hub ir length is 12";
        const std::vector<std::string> debug = texts_of(MSG_RECORD::DEBUG);
        EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
        EXPECT_TRUE(sfl->end());
        EXPECT_FALSE(node->granted());
        EXPECT_EQ(node->protocol_errors(), 0u);
    }
}

TEST_F(SflBench, StreamBuildersAndExtractorsPlaceTheFrame)
{
    for (unsigned n = 1; n <= 3; ++n) {
        for (unsigned p = 0; p < n; ++p) {
            SCOPED_TRACE(testing::Message() << n << " elements, frame at " << p);
            std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> own;
            std::vector<PGM_CHAIN_ELEMENT*> elems;
            for (unsigned i = 0; i < n; ++i) {
                own.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device("vr1k05", nullptr)));
                own.back()->set_tap_position(i);
                elems.push_back(own.back().get());
            }
            PGME_SFL_ALGORITHM algo(&programmer, &elems, nullptr, 0);
            PGM_BIT_ARRAY frame = PGM_BIT_ARRAY::from_dword(12, 0xA5C), one(1);
            PGME_SFL_ALGORITHM::FRAMES frames(n, &one);
            frames[p] = &frame;
            unsigned char* tdi = nullptr;
            auto bits_at = [&](unsigned at) {
                unsigned v = 0;
                for (unsigned i = 0; i < 12; ++i)
                    v |= unsigned((tdi[(at + i) / 8] >> ((at + i) % 8)) & 1) << i;
                return v;
            };
            ASSERT_EQ(algo.make_first_to_last_shift_stream(frames, &tdi), 12 + n);
            EXPECT_EQ(bits_at(0), 0xA5Cu);
            ASSERT_EQ(algo.make_last_to_first_shift_stream(frames, &tdi), 12 + n - 1);
            EXPECT_EQ(bits_at(n - 1 - p), 0xA5Cu) << "the elements after it come first";

            // An answer one bit after the header of the elements after it.
            std::vector<unsigned char> tdo(8, 0);
            for (unsigned i = 0; i < 12; ++i)
                if ((0x3C9u >> i) & 1)
                    tdo[(n - 1 - p + i) / 8] |= (unsigned char)(1u << ((n - 1 - p + i) % 8));
            PGM_BIT_ARRAY answer(12);
            std::vector<PGM_BIT_ARRAY*> out(n, nullptr);
            out[p] = &answer;
            ASSERT_TRUE(algo.extract_enhanced_tdo_data(tdo.data(), 12 + n, out, n - 1 - p, p, 0, false));
            EXPECT_EQ(answer.get_data_in_dword(0, 12), 0x3C9u);
            EXPECT_FALSE(algo.extract_enhanced_tdo_data(tdo.data(), 12 + n, out, n - 1 - p, p, 0, true))
                << "one bit too many for an exact extraction";
            delete[] tdi;
        }
    }
    EXPECT_EQ(internal_errors().size(), 6u) << "one per refused exact extraction";
}

// The legacy counter window of two loaders at taps 0 and 2 (a plain device
// between them) for one 9-bit frame each.
TEST_F(SflBench, LegacyCountersFrameEachDevicesBits)
{
    auto first = add_loader(0, {"LORIXS16"});
    add_plain("vr1k10");
    auto second = add_loader(0, {"LORIXS4"});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    sfl->set_active_device(0, ALL, 0, 0xFFFFFFFF);
    ASSERT_TRUE(sfl->write_enable(ALL, SFL_WRITE_ENABLE));
    flush();
    EXPECT_EQ(first->counter_window(), (std::pair<unsigned, unsigned>(0, 8)));
    EXPECT_EQ(second->counter_window(), (std::pair<unsigned, unsigned>(11, 19)));
    EXPECT_EQ(first->flash(0).status() & 0x02, 0x02) << "write enable reached both flashes";
    EXPECT_EQ(second->flash(0).status() & 0x02, 0x02);
    sfl->end();
}

// Loaders behind dummy JTAG bits (one-bit positions without IDCODE): the
// algorithm gets the chain as engage hands it over, with a dummy element at
// each of those positions and every element at its physical tap.
class SflBehindDummyBits : public SflBench, public ::testing::WithParamInterface<unsigned> {
protected:
    void add_dummy_bit()
    {
        sim::DeviceDesc desc;
        desc.name = "BOARD_BUFFER";
        desc.has_idcode = false;
        desc.ir_length = 1;
        cable->add_device(desc);
    }

    void TearDown() override
    {
        sfl.reset();
        PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(physical);
    }

    std::vector<PGM_CHAIN_ELEMENT*>* physical = nullptr;
};

TEST_P(SflBehindDummyBits, WriteEnableReachesTheFlashesOfBothLoaders)
{
    add_dummy_bit();
    auto first = add_loader(GetParam(), {"LORIXS16"});
    add_dummy_bit();
    auto second = add_loader(GetParam(), {"LORIXS4"});
    connect();
    physical = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("SFL Japi Engine", &chain, programmer_chain());
    ASSERT_EQ(physical->size(), 4u);
    sfl = std::make_unique<PGME_SFL_ALGORITHM>(&programmer, physical, programmer_chain(), cable->persistent_id());
    ASSERT_TRUE(sfl->init(ALL));
    sfl->set_active_device(0, ALL, 0, 0xFFFFFFFF);
    ASSERT_TRUE(sfl->write_enable(ALL, SFL_WRITE_ENABLE));
    flush();
    EXPECT_EQ(first->flash(0).status() & 0x02, 0x02) << "write enable reached both flashes";
    EXPECT_EQ(second->flash(0).status() & 0x02, 0x02);
    EXPECT_EQ(first->protocol_errors() + second->protocol_errors(), 0u);
    EXPECT_TRUE(sfl->end());
    EXPECT_TRUE(internal_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Sfl, SflBehindDummyBits, ::testing::Values(0u, 1u),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

TEST_F(SflBench, ChipSelectThreeIsAnInternalErrorWithoutScan)
{
    auto node = add_loader(1, {"LORIXS16"});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    sfl->set_active_device(0, ALL, 0, 0xFFFFFFFF);
    uint64_t scans = cable->stats().dr_scans;
    EXPECT_FALSE(sfl->set_device_ncso(0, 3));
    EXPECT_EQ(cable->stats().dr_scans, scans);
    EXPECT_EQ(internal_errors().size(), 1u);
    ASSERT_TRUE(sfl->set_device_ncso(0, 1));
    flush();
    EXPECT_EQ(node->chip_select(), 2u);
    sfl->end();
}

// --- Discovery failures -------------------------------------------------------------

TEST_F(SflBench, VersionsTwoAndThreeAreOneClassOneAndTwoAreNot)
{
    add_loader(2, {"LORIXS16"});
    add_loader(3, {"LORIXS16"});
    start();
    EXPECT_TRUE(sfl->init(ALL));
    sfl->end();
    EXPECT_EQ(count_id(ID_VERSION_INCONSISTENCE), 0u);
}

TEST_F(SflBench, VersionOneWithTwoIsInconsistent)
{
    auto first = add_loader(1, {"LORIXS16"});
    add_loader(2, {"LORIXS16"});
    start();
    EXPECT_FALSE(sfl->init(ALL));
    EXPECT_EQ(count_id(ID_VERSION_INCONSISTENCE), 1u);
    sfl->end();
    EXPECT_FALSE(first->granted()) << "the access was never requested";
}

TEST_F(SflBench, AnFpgaWithoutLoaderIsReported)
{
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 113, 1}, 6, 16));
    add_part("vr1k05", 0).attach(hub);
    make_loader_element(*chain.back(), "LORIXS16", 0x01);
    start();
    EXPECT_FALSE(sfl->init(ALL));
    EXPECT_EQ(texts_with_id(ID_SFL_NOT_FOUND), std::vector<std::string>{"Flash Loader IP not loaded on device 1"});
    EXPECT_TRUE(sfl->end());
    EXPECT_TRUE(internal_errors().empty());
}

TEST_F(SflBench, AnUngrantedLoaderFailsAfterFiveSeconds)
{
    auto node = add_loader(1, {"LORIXS16"});
    node->set_no_grant(true);
    start();
    uint64_t start_us = gen_clock_now_us();
    EXPECT_FALSE(sfl->init(ALL));
    EXPECT_GE(gen_clock_now_us() - start_us, 5000000u);
    EXPECT_EQ(texts_with_id(ID_GRANTED_FAILED),
              std::vector<std::string>{"Serial Flash Loader Active Serial Memory Interface on device 1 is not granted ."});
    sfl->end();
}

TEST_F(SflBench, UnknownDeviceInTheChainStopsInit)
{
    add_loader(1, {"LORIXS16"});
    start();
    bool made = false;
    const PGM_DEVICE* unknown = PGM_DEVICE_INDEX::lookup_unknown_device(0x12345679, &made, true, 8);
    ASSERT_NE(unknown, nullptr);
    PGM_CHAIN_ELEMENT extra(unknown);
    extra.set_tap_position(1);
    std::vector<PGM_CHAIN_ELEMENT*> with_unknown = chain;
    with_unknown.push_back(&extra);
    PGME_SFL_ALGORITHM other(&programmer, &with_unknown, programmer_chain(), cable->persistent_id());
    EXPECT_FALSE(other.init(ALL));
    EXPECT_EQ(count_id(209076), 1u);
    unsigned id8 = 1, jedec = 1;
    EXPECT_EQ(other.read_jic_silicon_id(0, id8, jedec), "");
    EXPECT_EQ(id8, 0u);
    EXPECT_EQ(jedec, 0u);
}

// Cascaded-flash counts from the grant status: 0 and 9 read as one flash.
TEST_F(SflBench, ReportedCascadeCountsOutsideOneToEightReadAsOne)
{
    for (int reported : {0, 9}) {
        SCOPED_TRACE(reported);
        fresh_bench();
        auto node = add_loader(1, {"LORIXS16", "LORIXS16"});
        node->set_reported_flash_count(reported);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(sfl->m_cascaded_flash_count[0], 1u);
        EXPECT_EQ(sfl->m_detected_flash_count[0], 1u);
        sfl->end();
    }
}

// --- Cascaded flashes -------------------------------------------------------------------

TEST_F(SflBench, TwoEqualCascadedFlashesAreNamedWithTheirCount)
{
    add_loader(1, {"LORIXS16", "LORIXS16"});
    start();
    unsigned id8 = 0, jedec = 0;
    sfl->m_enhanced_sfl = true;
    EXPECT_EQ(sfl->read_jic_silicon_id(0, id8, jedec), "LORIXS16*2");
    EXPECT_EQ(id8, 0x14u);
    EXPECT_TRUE(free_for_others(0, 0x00C));
    EXPECT_EQ(count_id(ID_DISPLAY_SIID), 0u) << "the naming read posts nothing";
}

TEST_F(SflBench, DifferentCascadedFlashesAreInconsistent)
{
    add_loader(1, {"LORIXS16", "LORIXS4"});
    start();
    EXPECT_FALSE(sfl->init(ALL));
    EXPECT_EQ(count_id(ID_INCONSISTENT_MULTI), 1u);
    sfl->end();
}

TEST_F(SflBench, OnlyThreeOfFiveReportedFlashesAreRead)
{
    add_loader(1, {"LORIXS16", "LORIXS16", "LORIXS16", "LORIXS16", "LORIXS16"});
    start();
    unsigned id8 = 0, jedec = 0;
    EXPECT_EQ(sfl->read_jic_silicon_id(0, id8, jedec), "LORIXS16*3");
}

// --- File checks ---------------------------------------------------------------------

struct FileCase {
    const char* name;
    unsigned version;
    std::vector<const char*> flashes;
    const char* image;
    unsigned file_flashes;
    bool allow_smaller;
    bool accepted;
    std::vector<unsigned> errors;
    std::string mismatch;
};

class SflFileChecks : public SflBench, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SflFileChecks, TheImageMustFitTheFlashes)
{
    const FileCase& c = GetParam();
    if (c.allow_smaller)
        cfg_set_value("PGME_ALLOW_ALL_SMALLER_FILE", "on");
    add_loader(c.version, c.flashes, c.image);
    chain.back()->set_asc_flash_count(c.file_flashes);
    start();
    EXPECT_EQ(sfl->init(ALL), c.accepted);
    std::vector<unsigned> errors;
    for (const MSG_RECORD& r : sink.records())
        if (r.kind == MSG_RECORD::ERROR)
            errors.push_back(r.id);
    EXPECT_EQ(errors, c.errors);
    if (!c.mismatch.empty()) {
        EXPECT_EQ(texts_with_id(ID_MISMATCH_SETUP), std::vector<std::string>{c.mismatch});
    }
    sfl->end();
}

const std::string MISMATCH_TEXT =
    "Device at index 1 only supports 256 Mb and larger serial flash devices. Expected serial flash of 2 256 Mb, but "
    "found serial flash devices of 1 256 Mb. Ensure that the flash setup for the programming file and the hardware "
    "is identical.";

INSTANTIATE_TEST_SUITE_P(
    Sfl, SflFileChecks,
    ::testing::Values(FileCase{"SmallerImageOnBigFlash", 3, {"LORIXQ256"}, "LORIXQ128", 1, false, false, {ID_SIID_ERROR}, ""},
                      FileCase{"SmallerImageAllowed", 3, {"LORIXQ256"}, "LORIXQ128", 1, true, true, {}, ""},
                      FileCase{"SmallImageOnSmallFlash", 1, {"LORIXS16"}, "LORIXS4", 1, false, true, {}, ""},
                      FileCase{"HalfSizePartTakesSixteenMbit", 1, {"LORIXS8H"}, "LORIXS16", 1, false, true, {}, ""},
                      FileCase{"TooBigImage", 1, {"LORIXS4"}, "LORIXS16", 1, false, false, {ID_SIID_ERROR}, ""},
                      FileCase{"MultiFlashFileOnSingleLoader", 1, {"LORIXS16"}, "LORIXS16", 2, false, false,
                               {ID_NO_MULTI_FLASH}, ""},
                      FileCase{"TwoFlashImageOnTwoFlashes", 3, {"LORIXQ256", "LORIXQ256"}, "LORIXQ512", 2, false, true, {},
                               ""},
                      FileCase{"TwoFlashImageOnOneOfTwo", 3, {"LORIXQ256", "LORIXS16"}, "LORIXQ512", 2, false, false,
                               {ID_INCONSISTENT_MULTI}, ""},
                      FileCase{"FourByteFlashNeedsVersionThree", 2, {"LORIXQ256"}, "LORIXQ256", 1, false, false,
                               {ID_INCOMPATIBLE_SFL_IP}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SflBench, AnImageForTwoFlashesWithOneFoundIsAMismatch)
{
    auto node = add_loader(3, {"LORIXQ256", "LORIXQ256"}, "LORIXQ512");
    node->set_reported_flash_count(2);
    chain.back()->set_asc_flash_count(2);
    // The second flash does not answer.
    node->flash(1).set_multi_io_only(4);
    start();
    EXPECT_FALSE(sfl->init(ALL));
    EXPECT_EQ(count_id(ID_SIID_ERROR), 1u);
    EXPECT_EQ(texts_with_id(ID_MISMATCH_SETUP), std::vector<std::string>{MISMATCH_TEXT});
    sfl->end();
}

// --- 4-byte addressing -------------------------------------------------------------------

struct FourByteCase {
    const char* flash;
    bool four_byte_after_end;
};

class SflFourByte : public SflBench, public ::testing::WithParamInterface<FourByteCase> {};

TEST_P(SflFourByte, FourByteFlashesAreInFourByteModeAfterInit)
{
    auto node = add_loader(3, {GetParam().flash});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    flush();
    EXPECT_TRUE(node->flash(0).four_byte_mode());
    EXPECT_TRUE(node->four_byte_flag());
    sfl->end();
    EXPECT_EQ(node->flash(0).four_byte_mode(), GetParam().four_byte_after_end);
    EXPECT_EQ(node->protocol_errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sfl, SflFourByte,
                         ::testing::Values(FourByteCase{"LORIXQ256", true}, FourByteCase{"MARONA256", false},
                                           FourByteCase{"SPANDRA256", false}));

// --- Register set-up ----------------------------------------------------------------------

class SflNvCheck : public SflBench, public ::testing::WithParamInterface<sfltest::NvCase> {};

TEST_P(SflNvCheck, MicronPartsGetTheExpectedNonVolatileConfiguration)
{
    const sfltest::NvCase& c = GetParam();
    if (c.override_value) {
        cfg_set_value("PGM_LORIXQ_OVERWRITE_AUTO_SETTING", "on");
        cfg_set_value("PGM_LORIXQ_REG_VALUE", "0x1234");
    }
    auto node = add_loader(3, {c.part});
    chain.back()->set_asc_mode_info(c.mode_word);
    node->flash(0).set_nv_config(c.nv_before);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(node->flash(0).nv_config(), c.nv_after);
    EXPECT_EQ(node->flash(0).writes(0xB1), c.nv_before == c.nv_after ? 0u : 1u);
    sfl->end();
}

INSTANTIATE_TEST_SUITE_P(Sfl, SflNvCheck, ::testing::ValuesIn(sfltest::k_nv_cases),
                         [](const auto& info) { return sfltest::nv_case_name(info.param); });

// The register dump of PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG reads the five
// registers in order and stops at the first read that fails.
TEST_F(SflBench, RegisterDebugDumpStopsAtAFailedRead)
{
    struct Case {
        int failing; // opcode whose read is lost, -1 none
        std::vector<unsigned> read;
    } cases[] = {
        // The check's own read, then the dump's five.
        {-1, {0xB5, 0xB5, 0x85, 0x65, 0x05, 0x70}},
        {0x85, {0xB5, 0xB5}},
        {0x65, {0xB5, 0xB5, 0x85}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        fresh_bench();
        sink.clear();
        cfg_reset();
        cfg_set_value("pgm_debug_level", "2");
        cfg_set_value("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", "on");
        auto node = add_loader(3, {"KESTREL128Q"});
        chain.back()->set_asc_mode_info(5);
        node->flash(0).set_nv_config(0x0FEE); // as expected: the check writes nothing
        if (c.failing >= 0)
            node->fail_read_of(uint8_t(c.failing));
        start();
        EXPECT_TRUE(sfl->init(ALL)) << "the set-up's result does not decide init";
        std::vector<unsigned> read;
        for (const MSG_RECORD& r : sink.records()) {
            unsigned op = 0;
            if (r.kind == MSG_RECORD::DEBUG && std::sscanf(r.text.c_str(), "Read flash with 0x%X instruction", &op) == 1)
                read.push_back(op);
        }
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(texts_of(MSG_RECORD::ERROR).size(), c.failing < 0 ? 0u : 1u) << "the lost read is reported";
        sfl->end();
    }
}

TEST_F(SflBench, SpansionConfigurationIsRewrittenOnlyWhenWrong)
{
    for (unsigned cr : {0x82u, 0xA2u, 0x02u, 0xC2u}) {
        SCOPED_TRACE(cr);
        fresh_bench();
        auto node = add_loader(3, {"SPANDRA256"});
        node->flash(0).set_config_register(uint8_t(cr));
        start();
        ASSERT_TRUE(sfl->init(ALL));
        bool left = (cr & 0xC2) == 0x82;
        EXPECT_EQ(node->flash(0).config_register(), left ? cr : 0x82u);
        EXPECT_EQ(node->flash(0).writes(0x01), left ? 0u : 1u);
        sfl->end();
    }
}

TEST_F(SflBench, QuadAndDualOnlyPartsAreRecoveredByPinControl)
{
    for (unsigned width : {4u, 2u}) {
        SCOPED_TRACE(width);
        fresh_bench();
        sink.clear();
        auto node = add_loader(1, {"KESTREL128Q"});
        node->set_quad_capable(true);
        node->flash(0).set_multi_io_only(width);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(node->flash(0).nv_config(), 0xCFEFu);
        EXPECT_EQ(node->flash(0).volatile_config(), 0xC8u);
        EXPECT_EQ(node->flash(0).enhanced_volatile_config(), 0xCFu);
        // Each read that failed before the recovery was reported.
        EXPECT_EQ(count_id(ID_SIID_ERROR), width == 4 ? 1u : 2u);
        sfl->end();
    }
}

// The non-volatile configuration write 0xCFEF clocked on the pins: a
// framing clock, write enable, a framing clock, the opcode 0xB1, the bytes
// 0xEF and 0xCF and a framing clock; a 1300 µs wait after the register
// opcode's first clock (index 4 in quad I/O, 6 in dual).
TEST_F(SflBench, PinLevelWritesClockTheDocumentedBytes)
{
    struct Case {
        unsigned mode;
        std::vector<unsigned> clocks;
        unsigned wait_after; // pin clocks shifted before the wait
    } cases[] = {
        {4, {0x1F, 0x0, 0x6, 0x1F, 0xD, 0x8, 0x7, 0xF, 0x3, 0xF, 0x1F}, 5},
        {2, {0x1F, 0x3, 0x3, 0xB, 0x7, 0x1F, 0x7, 0xF, 0x3, 0xB, 0xF, 0x7, 0xF, 0xF, 0xF, 0x3, 0xF, 0xF, 0x1F}, 7},
    };
    auto node = add_loader(1, {"KESTREL128Q"});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    sfl->set_active_device(0, ALL, 0, 0xFFFFFFFF);
    sim::Tap& tap = cable->tap(0);
    const unsigned user0 = opcode("vr1k05", 23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const size_t before = node->pin_clocks().size();
        tap.clear_events();
        tap.set_recording(true);
        ASSERT_TRUE(sfl->set_powerful_initial_numonyx_quad_spi(0xB1, 16, 0xCFEF, c.mode));
        flush();
        tap.set_recording(false);
        EXPECT_EQ(std::vector<unsigned>(node->pin_clocks().begin() + before, node->pin_clocks().end()), c.clocks);
        // The hub's data scans are the pin clocks.
        unsigned pin_scans = 0, waits = 0, scans_before_wait = 0;
        for (const sim::TapEvent& e : tap.events()) {
            if (e.kind == sim::TapEvent::Kind::DataScan && e.instruction == user0)
                ++pin_scans;
            if (e.kind == sim::TapEvent::Kind::Wait && e.value == 1300) {
                ++waits;
                scans_before_wait = pin_scans;
            }
        }
        EXPECT_EQ(pin_scans, c.clocks.size());
        EXPECT_EQ(waits, 1u);
        EXPECT_EQ(scans_before_wait, c.wait_after);
        if (c.mode == 4) {
            EXPECT_EQ(node->flash(0).nv_config(), 0xCFEFu) << "a normal part takes the quad pin write as well";
        }
    }
    sfl->end();
}

TEST_F(SflBench, AQuadOnlyPartBehindALoaderWithoutQuadIsNotFound)
{
    auto node = add_loader(1, {"KESTREL128Q"});
    node->flash(0).set_multi_io_only(4);
    start();
    EXPECT_FALSE(sfl->init(ALL));
    EXPECT_EQ(count_id(ID_SIID_ERROR), 1u);
    sfl->end();
}

// --- End and the engine's callers ---------------------------------------------------------------

TEST_F(SflBench, EndLoadsInitiateConfigurationOnceWhenAsked)
{
    add_loader(1, {"LORIXS16"});
    chain.back()->set_initiate_configuration_option(true);
    sim::Tap& tap = cable->tap(0);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    tap.set_recording(true);
    sfl->end();
    unsigned code = opcode("vr1k05", 28);
    unsigned seen = 0;
    for (const sim::TapEvent& e : tap.events())
        if (e.kind == sim::TapEvent::Kind::Instruction && e.value == code)
            ++seen;
    EXPECT_EQ(seen, 1u);
}

TEST_F(SflBench, EndAfterAFailedInitOnlyReleases)
{
    auto first = add_loader(1, {"LORIXS16"});
    first->set_no_grant(false);
    chain.back()->set_initiate_configuration_option(true);
    auto hub = std::make_shared<sim::DebugHub>();
    add_part("vr1k05", 0).attach(hub);
    make_loader_element(*chain.back(), "LORIXS16", 0x01);
    start();
    EXPECT_FALSE(sfl->init(ALL));
    sim::Tap& tap = cable->tap(0);
    tap.set_recording(true);
    sfl->end();
    unsigned code = opcode("vr1k05", 28);
    for (const sim::TapEvent& e : tap.events())
        EXPECT_FALSE(e.kind == sim::TapEvent::Kind::Instruction && e.value == code);
}

TEST_F(SflBench, TheJicNameComesFromTheLoader)
{
    add_loader(1, {"LORIXS128"});
    connect();
    EXPECT_EQ(programmer.get_jic_device_name_from_id(chain, 0), programmer.get_generic_qspi_name("LORIXS128"));
}

// User-INI value 97 with bit 0x400 makes engage's serial-flash pass detect
// the flash of device 0 and store its index (1 for LORIXS128) in bits 11-13.
TEST_F(SflBench, DetectModeStoresTheFlashRead)
{
    char name[] = "/tmp/pgm_user_ini_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("PGM_USER_INI", name, 1);
    { std::FILE* f = std::fopen(name, "w"); std::fputs("97 = 0x400\n", f); std::fclose(f); }
    cfg_reset();
    add_loader(1, {"LORIXS128"});
    connect();
    unsigned result = 0;
    EXPECT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, &result));
    cfg_reset();
    EXPECT_EQ(cfg_get_user_ini_int_value(97, -1), 0x400 | (1 << 11));
    unsetenv("PGM_USER_INI");
    std::remove(name);
    cfg_reset();
}

// --- Erase, program, examine, blank check and verify ---------------------------------------

unsigned g_last_percent = 0;
std::vector<unsigned> g_percents;
void on_progress(unsigned percent)
{
    g_last_percent = percent;
    g_percents.push_back(percent);
}

unsigned char reversed(unsigned char b)
{
    unsigned char r = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (b & (1u << i))
            r = (unsigned char)(r | (0x80u >> i));
    return r;
}

// The loader's CRC-16: the catalogued check value, an erased page, a zero
// page, and image bytes that enter bit-reversed.
TEST(SflCrc, MatchesTheLoadersPolynomialAndBitOrder)
{
    const std::string check = "123456789";
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(reinterpret_cast<const unsigned char*>(check.data()), check.size(), false),
              0x31C3);
    const std::vector<unsigned char> zeros(256, 0x00), ones(256, 0xFF);
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(zeros.data(), zeros.size(), true), 0);
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(ones.data(), ones.size(), false), 0x1AC7);
    const unsigned char one = 0x01, flash_byte = 0x80;
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(&one, 1, true), PGME_SFL_ALGORITHM::crc16(&flash_byte, 1, false));
    EXPECT_NE(PGME_SFL_ALGORITHM::crc16(&one, 1, true), PGME_SFL_ALGORITHM::crc16(&one, 1, false));
    EXPECT_EQ(PGME_SFL_ALGORITHM::crc_table[0x80], 0x9188);
    // Bit-reversed input agrees with the CRC of the bytes reversed first,
    // over lengths around the table's byte step.
    const std::vector<unsigned char> image = sim::example_bitstream(300, 7);
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(255), size_t(256), size_t(300)}) {
        std::vector<unsigned char> turned(image.begin(), image.begin() + long(n));
        for (unsigned char& b : turned)
            b = PGME_SFL_ALGORITHM::reverse_byte(b);
        EXPECT_EQ(PGME_SFL_ALGORITHM::crc16(image.data(), n, true),
                  PGME_SFL_ALGORITHM::crc16(turned.data(), n, false))
            << n << " bytes";
    }
}

class SflFlowBench : public SflBench {
protected:
    // The loader element's image: a pattern in the first `data` bytes, blank
    // after them.
    void set_image(PGM_CHAIN_ELEMENT& e, size_t data)
    {
        const unsigned bytes = e.get_bitfield()->get_sec_n_bytes(0);
        std::vector<unsigned char> image(bytes, 0xFF);
        const std::vector<uint8_t> pattern = sim::example_bitstream(data, 9);
        std::copy(pattern.begin(), pattern.end(), image.begin());
        e.get_bitfield()->set_sec_data(0, image.data(), bytes * 8);
        this->image = image;
    }

    bool engage()
    {
        connect();
        g_last_percent = 0;
        g_percents.clear();
        programmer.set_progress_func(on_progress);
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    void examine_returns_the_flash(unsigned version)
    {
        auto node = add_loader(version, {"LORIXS4"}, nullptr, 0x08);
        std::vector<uint8_t>& flash = node->flash(0).memory();
        const std::vector<uint8_t> pattern = sim::example_bitstream(flash.size(), 4);
        for (size_t a = 0; a < flash.size(); ++a)
            flash[a] = reversed(pattern[a]);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(sfl->exam(ALL), 1u);
        sfl->end();
        const PGMIO_BITFIELD* bits = chain.back()->get_bitfield();
        ASSERT_EQ(bits->get_sec_n_bytes(0), flash.size());
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), bits->get_sec_base_address(0)));
        EXPECT_EQ(node->protocol_errors(), 0u);
    }

    std::vector<unsigned char> image;
};

class SflFlows : public SflFlowBench, public ::testing::WithParamInterface<unsigned> {};

// Erase, program and verify through engage: the flash holds every image
// byte bit-reversed, blank pages were never programmed, progress reaches 100.
TEST_P(SflFlows, EraseProgramAndVerifyLeaveTheImageInTheFlash)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x83);
    set_image(*chain.back(), 0x1000);
    std::fill_n(node->flash(0).memory().begin() + 0x20000, 0x100, 0x00);
    ASSERT_TRUE(engage());
    const std::vector<uint8_t>& flash = node->flash(0).memory();
    ASSERT_EQ(flash.size(), image.size());
    size_t wrong = 0;
    for (size_t a = 0; a < flash.size(); ++a)
        wrong += flash[a] != reversed(image[a]);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(node->flash(0).writes(0x02), 0x1000u / 256) << "blank pages are skipped";
    EXPECT_EQ(node->flash(0).writes(0xC7), 1u);
    EXPECT_EQ(g_last_percent, 100u);
    // Each operation starts again from 0 and then only rises.
    for (size_t i = 1; i < g_percents.size(); ++i)
        EXPECT_TRUE(g_percents[i] >= g_percents[i - 1] || g_percents[i] == 0) << i;
    EXPECT_EQ(node->protocol_errors(), 0u);
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{});
}

// A byte planted in the flash after programming is found by verify, and a
// blank check of a programmed flash fails, each with its message.
TEST_P(SflFlows, WrongBytesAreFoundByVerifyAndBlankCheck)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x06);
    set_image(*chain.back(), 0x800);
    {
        std::vector<uint8_t>& flash = node->flash(0).memory();
        for (size_t a = 0; a < flash.size(); ++a)
            flash[a] = reversed(image[a]);
        flash[0x321] ^= 0x10;
    }
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->verify(ALL), 0u);
    EXPECT_EQ(texts_with_id(209027), std::vector<std::string>{"Verification failed for device number 1"});
    sfl->end();

    sink.clear();
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->blank_check(ALL), 0u);
    EXPECT_EQ(texts_with_id(209026), std::vector<std::string>{"Blank-Check failed on device 1"});
    sfl->end();
}

// One wrong bit in the first or the last byte of a page (the bytes a read
// frame's data start and end in, off the frame's byte grid) fails verify
// and blank check alike.
TEST_P(SflFlows, ASingleWrongBitAtAPagesEdgeIsFound)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x06);
    set_image(*chain.back(), 0x800);
    std::vector<uint8_t>& flash = node->flash(0).memory();
    for (size_t at : {size_t(0x300), size_t(0x3FF)})
        for (unsigned bit = 0; bit < 8; ++bit) {
            for (size_t a = 0; a < flash.size(); ++a)
                flash[a] = reversed(image[a]);
            flash[at] ^= uint8_t(1u << bit);
            start();
            ASSERT_TRUE(sfl->init(ALL));
            EXPECT_EQ(sfl->verify(ALL), 0u) << "verify, byte " << at << " bit " << bit;
            sfl->end();

            std::fill(flash.begin(), flash.end(), 0xFF);
            flash[at] ^= uint8_t(1u << bit);
            start();
            ASSERT_TRUE(sfl->init(ALL));
            EXPECT_EQ(sfl->blank_check(ALL), 0u) << "blank check, byte " << at << " bit " << bit;
            sfl->end();
        }
    EXPECT_TRUE(internal_errors().empty());
}

// Examine reads the flash back into the element as its image.
TEST_P(SflFlows, ExamineReturnsTheFlashContents) { examine_returns_the_flash(GetParam()); }

TEST_P(SflFlows, ProtectedSectorsRefuseTheErase)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x81);
    node->flash(0).set_status_bits(0x04);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_FALSE(sfl->erase(ALL));
    EXPECT_EQ(count_id(209077), 1u);
    EXPECT_EQ(node->flash(0).writes(0xC7), 0u);
    sfl->end();
}

// User INI 84 unprotects the flash instead of refusing the erase.
TEST_P(SflFlows, UserIni84UnprotectsBeforeTheErase)
{
    cfg_set_user_ini_int_value(84, 1, false);
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x81);
    node->flash(0).set_status_bits(0x1C);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_TRUE(sfl->erase(ALL));
    flush();
    EXPECT_EQ(count_id(209077), 0u);
    EXPECT_EQ(node->flash(0).writes(0x01), 1u) << "the status write of the unprotect";
    EXPECT_EQ(node->flash(0).writes(0xC7), 1u);
    sfl->end();
    cfg_set_user_ini_int_value(84, 0, false);
}

// A stop request before verify's first page fails the verify.
TEST_P(SflFlows, AStopRequestFailsTheVerify)
{
    add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x02);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    programmer.set_user_stop(true);
    EXPECT_EQ(sfl->verify(ALL), 0u);
    programmer.set_user_stop(false);
    sfl->end();
}

// Each operation times itself in a profiling scope of module "PGME".
TEST_P(SflFlows, OperationsAreProfiled)
{
    cfg_set_value("pgm_debug_level", "2");
    add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x04);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->blank_check(ALL), 1u);
    sfl->end();
    bool seen = false;
    for (const MSG_RECORD& r : sink.records())
        seen = seen || (r.kind == MSG_RECORD::DEBUG && r.module == "PGME" &&
                        r.text.find("\"PGME_SFL_ALGORITHM::blank_check\" took") == 0);
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Sfl, SflFlows, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param == 0 ? "Legacy" : "Enhanced"; });

// Speed-mode loaders read back through their read streams: one request
// frame per page, the page coming back one scan later.
class SflSpeedReadBack : public SflFlows {
protected:
    struct PLANTED {
        size_t at;
        const char* located; // the debug line naming page and word
    };
    // Verify (or blank check) with the flash byte at p.at made `wrong`
    // fails with the error `error` and names where; the byte is put back.
    void expect_found(sim::SpiFlash& flash, const PLANTED& p, uint8_t wrong, bool verify, const std::string& error)
    {
        const uint8_t kept = flash.memory()[p.at];
        flash.memory()[p.at] = wrong;
        sink.clear();
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(verify ? sfl->verify(ALL) : sfl->blank_check(ALL), 0u) << p.located;
        EXPECT_EQ(texts_with_id(verify ? 209027 : 209026), std::vector<std::string>{error});
        bool located = false;
        for (const MSG_RECORD& r : sink.records())
            located = located || r.text == p.located;
        EXPECT_TRUE(located) << p.located;
        sfl->end();
        flash.memory()[p.at] = kept;
    }
};

TEST_P(SflSpeedReadBack, ByteVerifyPassesAndFindsAPlantedByte)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x02);
    set_image(*chain.back(), 0x800);
    std::vector<uint8_t>& flash = node->flash(0).memory();
    for (size_t a = 0; a < flash.size(); ++a)
        flash[a] = reversed(image[a]);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->verify(ALL), 1u);
    EXPECT_EQ(texts_with_id(209021), std::vector<std::string>{"Performing standard verification on device(s)"});
    sfl->end();
    EXPECT_EQ(node->page_reads(), flash.size() / 256) << "every page is read for the pipeline";

    // Inside a page and in its last byte (a whole-page compare that stops
    // short of the page's end misses the second).
    cfg_set_value("pgm_debug_level", "2");
    const PLANTED planted[] = {
        {0x321, "Fail verification at device 0, at location page of 3, DWORD of 8"},
        {0x3FF, "Fail verification at device 0, at location page of 3, DWORD of 63"},
    };
    for (const PLANTED& p : planted)
        expect_found(node->flash(0), p, flash[p.at] ^ 0x10, true, "Verification failed for device number 1");
    EXPECT_EQ(node->protocol_errors(), 0u);
    EXPECT_TRUE(internal_errors().empty());
}

// A byte 0x7F in word 3 of page 5 fails the blank check with its location;
// pages without programming data are not compared.
TEST_P(SflSpeedReadBack, ByteBlankCheckNamesPageAndWord)
{
    cfg_set_value("pgm_debug_level", "2");
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x04);
    set_image(*chain.back(), 0x1000);
    node->flash(0).memory()[0x3000] = 0x00; // past the data: not compared
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->blank_check(ALL), 1u);
    sfl->end();

    // A page's last byte is looked at as well as its inside.
    const PLANTED planted[] = {
        {5 * 256 + 12, "Fail blank check at device 0, at location page of 5, DWORD of 3"},
        {0x3FF, "Fail blank check at device 0, at location page of 3, DWORD of 63"},
    };
    for (const PLANTED& p : planted)
        expect_found(node->flash(0), p, 0x7F, false, "Blank-Check failed on device 1");
}

TEST_P(SflSpeedReadBack, ExamineReturnsTheFlashContents) { examine_returns_the_flash(GetParam()); }

// An operation other than verify, blank check or examine scans nothing.
TEST_P(SflSpeedReadBack, AnUnknownOperationFailsWithoutScan)
{
    auto node = add_loader(GetParam(), {"LORIXS4"}, nullptr, 0x02);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    const size_t before = node->instructions().size();
    EXPECT_FALSE(sfl->verify_enhanced_speed_mode(ALL, 0x10));
    EXPECT_EQ(node->instructions().size(), before);
    sfl->end();
}

// CRC verification: the loader's CRC of each page read against the CRC
// of the expected page; a byte planted in the flash is found in either form.
struct SflCrcCase {
    const char* name;
    const char* flash;
    bool whole_chip;
    unsigned op;
    size_t data;          // image bytes holding data
    size_t planted;       // flash offset of a wrong byte
    unsigned page_reads;  // by the loader in the passing run
};

class SflCrcVerify : public SflFlows {};

TEST_P(SflCrcVerify, FindsAPlantedByteInEveryForm)
{
    static const SflCrcCase cases[] = {
        // 10 data pages: one batch of 10 frames padded to 513 scans.
        {"SectorVerify", "LORIXS4", false, 0x02, 0xA00, 0x905, 512},
        {"SectorBlankCheck", "LORIXS4", false, 0x04, 0xA00, 0x105, 512},
        // Every page of the 2048 in four batches.
        {"WholeChipVerify", "LORIXS4", true, 0x02, 0x800, 0x7FF00, 2048},
        {"WholeChipBlankCheck", "LORIXS4", true, 0x04, 0x800, 0x40000, 2048},
        // 256 pages, short of a batch: the last frame is repeated up to 512
        // page reads, and the CRCs of the pages sent are compared.
        {"WholeChipVerifyShortBatch", "LORIXS512K", true, 0x02, 0x10000, 0xFF80, 512},
        {"WholeChipBlankCheckShortBatch", "LORIXS512K", true, 0x04, 0x800, 0xFFFF, 512},
    };
    for (const SflCrcCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_bench();
        sink.clear();
        cfg_set_user_ini_int_value(97, 0x100, false);
        cfg_set_value("perform_enhanced_asc_bulk_erase", c.whole_chip ? "on" : "off");
        auto node = add_loader(GetParam(), {c.flash}, nullptr, c.op);
        set_image(*chain.back(), c.data);
        std::vector<uint8_t>& flash = node->flash(0).memory();
        if (c.op == 0x02)
            for (size_t a = 0; a < flash.size(); ++a)
                flash[a] = reversed(image[a]);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(c.op == 0x02 ? sfl->verify(ALL) : sfl->blank_check(ALL), 1u);
        sfl->end();
        EXPECT_EQ(node->page_reads(), c.page_reads);
        EXPECT_EQ(node->invalid_fetches(), 0u);
        EXPECT_EQ(texts_with_id(209021), c.op == 0x02 ? std::vector<std::string>{"Performing CRC verification on device(s)"}
                                                      : std::vector<std::string>{});

        flash[c.planted] ^= 0x01;
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(c.op == 0x02 ? sfl->verify(ALL) : sfl->blank_check(ALL), 0u);
        sfl->end();
        EXPECT_EQ(count_id(c.op == 0x02 ? 209027u : 209026u), 1u);
        EXPECT_EQ(node->protocol_errors(), 0u);
        EXPECT_TRUE(internal_errors().empty());
    }
    cfg_set_user_ini_int_value(97, 0, false);
    cfg_set_value("perform_enhanced_asc_bulk_erase", "off");
}

// Two flashes behind one loader: the batch of the first flash is fetched
// before chip select 1, and the second flash's pages are read in-flash.
TEST_F(SflBench, CrcSectorVerifyFetchesAtTheCascadesSecondFlash)
{
    cfg_set_user_ini_int_value(83, 1, false);
    auto node = add_loader(3, {"LORIXQ256", "LORIXQ256"}, "LORIXQ512", 0x02);
    node->set_reported_flash_count(2);
    chain.back()->set_asc_flash_count(2);
    PGM_CHAIN_ELEMENT& e = *chain.back();
    const unsigned bytes = e.get_bitfield()->get_sec_n_bytes(0);
    std::vector<unsigned char> image(bytes, 0xFF);
    const size_t second = node->flash(0).memory().size();
    for (size_t a : {size_t(0), second}) {
        const std::vector<uint8_t> pattern = sim::example_bitstream(0x300, unsigned(a % 7 + 3));
        std::copy(pattern.begin(), pattern.end(), image.begin() + a);
        for (size_t i = 0; i < pattern.size(); ++i)
            node->flash(a ? 1 : 0).memory()[i] = reversed(pattern[i]);
    }
    e.get_bitfield()->set_sec_data(0, image.data(), bytes * 8);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->verify(ALL), 1u);
    EXPECT_EQ(node->crc_fetches(), 2u);
    EXPECT_EQ(node->invalid_fetches(), 0u);
    sfl->end();

    node->flash(1).memory()[0x2FF] ^= 0x80;
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->verify(ALL), 0u);
    EXPECT_EQ(texts_with_id(209027), std::vector<std::string>{"Verification failed for device number 1"});
    sfl->end();
    EXPECT_TRUE(internal_errors().empty());
    cfg_set_user_ini_int_value(83, 0, false);
}

// The sector CRC form streams one device while every other element is
// inactive. The read-back step keeps to that, so the guards are reached
// only by calling the form with two loaders active (or none).
TEST_F(SflFlowBench, CrcSectorFormRefusesAnyOtherActiveElement)
{
    std::vector<std::shared_ptr<sim::SflLoaderNode>> nodes;
    for (int i = 0; i < 2; ++i) {
        nodes.push_back(add_loader(3, {"LORIXS4"}, nullptr, 0x02));
        set_image(*chain.back(), 0x400);
        std::vector<uint8_t>& flash = nodes.back()->flash(0).memory();
        for (size_t a = 0; a < image.size(); ++a)
            flash[a] = reversed(image[a]);
    }
    start();
    ASSERT_TRUE(sfl->init(ALL));
    const unsigned total = 0x1000;
    std::vector<unsigned short> expected(512, 0), mask(512, 0);
    const unsigned char stream[1] = {0};
    unsigned count = 1;

    // Both loaders active: the stream of device 1 would also drive device 2.
    sfl->set_active_device(0, ALL, 0, 0x02);
    EXPECT_FALSE(sfl->sector_verify_enhanced_ip_calculate_crc(0, 0x02, 256, total));
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"active_device == i"});
    EXPECT_EQ(texts_with_id(209027), std::vector<std::string>{"Verification failed for device number 1"});
    EXPECT_EQ(nodes[0]->page_reads() + nodes[1]->page_reads(), 0u);

    // The fetch of a batch: two active elements, then none. Nothing is
    // shifted and the batch is cleared.
    auto fetch = [&](unsigned device) {
        sink.clear();
        flush();
        cable->reset_stats();
        count = 1;
        expected[0] = mask[0] = 0xFFFF;
        EXPECT_FALSE(sfl->sector_verify_enhanced_ip_readback_crc(device, count, 1, stream, expected.data(),
                                                                 mask.data()));
        flush();
        EXPECT_EQ(cable->stats().dr_scans, 0u);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(mask[0], 0u);
    };
    fetch(0);
    EXPECT_EQ(internal_errors(),
              std::vector<std::string>{"this->device_chain().size() - active_device - 1 == n_header"});
    sfl->deactive_all_device();
    fetch(1);
    EXPECT_EQ(internal_errors(), std::vector<std::string>{"active_device == n_trailer"});

    // Device 1 alone: its flash holds the image.
    sink.clear();
    sfl->set_active_device(0, 0, 0, 0x02);
    EXPECT_TRUE(sfl->sector_verify_enhanced_ip_calculate_crc(0, 0x02, 256, total));
    EXPECT_EQ(nodes[0]->crc_fetches(), 1u);
    EXPECT_TRUE(internal_errors().empty());
    sfl->end();
}

INSTANTIATE_TEST_SUITE_P(Sfl, SflCrcVerify, ::testing::Values(2u, 3u),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(Sfl, SflSpeedReadBack, ::testing::Values(2u, 3u),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

// --- Speed-mode programming and erase -------------------------------------------------

// Speed-mode loaders program one page frame per device and data scan and
// erase sector by sector, only where the image holds data.
class SflSpeedProgram : public SflFlowBench {
protected:
    typedef std::vector<std::pair<size_t, size_t>> REGIONS; // offset, bytes

    // The element's image: a pattern over each region, blank elsewhere.
    std::vector<unsigned char> set_regions(PGM_CHAIN_ELEMENT& e, const REGIONS& regions, unsigned seed = 5)
    {
        const unsigned bytes = e.get_bitfield()->get_sec_n_bytes(0);
        std::vector<unsigned char> img(bytes, 0xFF);
        for (const auto& r : regions) {
            const std::vector<uint8_t> pattern = sim::example_bitstream(r.second, seed++);
            std::copy(pattern.begin(), pattern.end(), img.begin() + r.first);
        }
        e.get_bitfield()->set_sec_data(0, img.data(), bytes * 8);
        return img;
    }

    // Flash bytes (over the cascade) that differ from the image reversed.
    static size_t wrong_bytes(sim::SflLoaderNode& node, const std::vector<unsigned char>& img)
    {
        unsigned char reverse[256];
        for (unsigned b = 0; b < 256; ++b)
            reverse[b] = reversed((unsigned char)b);
        size_t wrong = 0, at = 0;
        for (size_t cs = 0; cs < node.flash_count(); ++cs) {
            const std::vector<uint8_t>& flash = node.flash(cs).memory();
            for (size_t a = 0; a < flash.size() && at + a < img.size(); ++a)
                wrong += flash[a] != reverse[img[at + a]];
            at += flash.size();
        }
        return wrong;
    }

    static unsigned writes(sim::SflLoaderNode& node, uint8_t opcode)
    {
        unsigned n = 0;
        for (size_t cs = 0; cs < node.flash_count(); ++cs)
            n += node.flash(cs).writes(opcode);
        return n;
    }

    bool debug_seen(const std::string& text) const
    {
        for (const MSG_RECORD& r : sink.records())
            if (r.kind == MSG_RECORD::DEBUG && r.text == text)
                return true;
        return false;
    }

    std::vector<uint64_t> run_addresses(const sim::SflLoaderNode& node) const
    {
        std::vector<uint64_t> out;
        for (const auto& run : node.page_runs())
            out.push_back(run.address);
        return out;
    }
};

struct SpeedFlowCase {
    const char* name;
    unsigned version;
    std::vector<const char*> flashes;
    const char* image;
    std::vector<std::pair<size_t, size_t>> regions;
    bool crc_verify;
};

class SflSpeedFlows : public SflSpeedProgram, public ::testing::WithParamInterface<SpeedFlowCase> {};

// Erase, program and verify through engage: the flash holds every image
// byte bit-reversed, only pages with data were programmed, only sectors
// with data were erased, progress reaches 100.
TEST_P(SflSpeedFlows, EngageLeavesTheImageInTheFlash)
{
    const SpeedFlowCase& c = GetParam();
    if (c.crc_verify)
        cfg_set_user_ini_int_value(97, 0x100, false);
    auto node = add_loader(c.version, c.flashes, c.image, 0x83);
    if (c.flashes.size() > 1) {
        node->set_reported_flash_count(int(c.flashes.size()));
        chain.back()->set_asc_flash_count(unsigned(c.flashes.size()));
    }
    const std::vector<unsigned char> img = set_regions(*chain.back(), c.regions);
    // Stale bytes: one in a sector with data (erased), one in a sector
    // without (left alone).
    const size_t flash_bytes = node->flash(0).memory().size();
    const size_t erased = (c.regions[0].first & ~size_t(0xFFFF)) + 0x2000;
    node->flash(erased / flash_bytes).memory()[erased % flash_bytes] = 0x00;
    const size_t kept = (c.regions[0].first & ~size_t(0xFFFF)) + 0x40000 + 0x10;
    node->flash(kept / flash_bytes).memory()[kept % flash_bytes] = 0x00;
    std::vector<unsigned char> expected = img;
    expected[kept] = reversed(0x00);

    ASSERT_TRUE(engage());
    EXPECT_EQ(wrong_bytes(*node, expected), 0u);
    size_t pages = 0, sectors = 0;
    for (size_t a = 0; a < img.size(); a += 256)
        pages += !std::all_of(img.begin() + a, img.begin() + a + 256, [](unsigned char b) { return b == 0xFF; });
    for (size_t a = 0; a < img.size(); a += 0x10000)
        sectors += !std::all_of(img.begin() + a, img.begin() + a + 0x10000, [](unsigned char b) { return b == 0xFF; });
    EXPECT_EQ(writes(*node, 0x02), pages) << "blank pages are never programmed";
    EXPECT_EQ(writes(*node, 0xD8), sectors);
    EXPECT_EQ(writes(*node, 0xC7), 0u);
    EXPECT_EQ(g_last_percent, 100u);
    EXPECT_EQ(node->protocol_errors(), 0u);
    EXPECT_EQ(node->empty_page_frames(), 1u) << "one closing all-zero scan";
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_EQ(texts_of(MSG_RECORD::ERROR), std::vector<std::string>{});
    cfg_set_user_ini_int_value(97, 0, false);
}

INSTANTIATE_TEST_SUITE_P(
    Sfl, SflSpeedFlows,
    ::testing::Values(SpeedFlowCase{"Version2", 2, {"LORIXS4"}, nullptr, {{0, 0x1000}, {0x10100, 0x200}}, false},
                      SpeedFlowCase{"Version3", 3, {"LORIXS4"}, nullptr, {{0, 0x1000}, {0x10100, 0x200}}, false},
                      // Data above 16 MB needs the 4-byte address.
                      SpeedFlowCase{"FourByte", 3, {"LORIXQ256"}, nullptr, {{0, 0x800}, {0x1000000, 0x100}}, true},
                      // Across the two flashes of a cascade.
                      SpeedFlowCase{"Cascade", 3, {"LORIXQ256", "LORIXQ256"}, "LORIXQ512", {{0x1FFFE00, 0x400}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Whole-chip form, images of 2 MB and 1 MB: at 1 MB the smaller device gets
// the empty frame, the bridge is reset, and the page at 1 MB goes again to
// the larger device alone; the last page is shifted twice.
TEST_F(SflSpeedProgram, WholeChipFormChangesPageWhereTheSmallerImageEnds)
{
    cfg_set_value("perform_enhanced_asc_bulk_erase", "on");
    cfg_set_value("pgm_debug_level", "2");
    const size_t mb = 0x100000;
    auto big = add_loader(2, {"LORIXS16"}, nullptr, 0x01);
    auto small = add_loader(2, {"LORIXS8H"}, nullptr, 0x01);
    const std::vector<unsigned char> big_img = set_regions(*chain[0], {{mb - 256, 0x300}});
    const std::vector<unsigned char> small_img = set_regions(*chain[1], {{mb - 256, 256}}, 11);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->program(ALL), 2u);
    sfl->end();
    EXPECT_EQ(run_addresses(*small), (std::vector<uint64_t>{mb - 256}));
    EXPECT_EQ(run_addresses(*big), (std::vector<uint64_t>{mb - 256, mb, mb + 256}));
    EXPECT_EQ(small->empty_page_frames(), 1u);
    EXPECT_EQ(big->dropped_frames(), 2u) << "the page held at the change and the repeated last page";
    EXPECT_TRUE(debug_seen("Changing Page at page 4096"));
    EXPECT_EQ(wrong_bytes(*big, big_img), 0u);
    EXPECT_EQ(wrong_bytes(*small, small_img), 0u);
    EXPECT_EQ(big->protocol_errors() + small->protocol_errors(), 0u);
    EXPECT_TRUE(internal_errors().empty());
    cfg_set_value("perform_enhanced_asc_bulk_erase", "off");
}

// Sector form over a cascade: the page at the second flash's start runs
// under chip select 1, every frame with its in-flash address.
TEST_F(SflSpeedProgram, SectorFormSelectsTheFlashOfEachPage)
{
    auto node = add_loader(3, {"LORIXQ256", "LORIXQ256"}, "LORIXQ512", 0x01);
    node->set_reported_flash_count(2);
    chain.back()->set_asc_flash_count(2);
    const size_t flash = node->flash(0).memory().size();
    const std::vector<unsigned char> img = set_regions(*chain.back(), {{flash - 256, 512}});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->program(ALL), 1u);
    sfl->end();
    ASSERT_EQ(node->page_runs().size(), 2u);
    EXPECT_EQ(node->page_runs()[0].address, flash - 256);
    EXPECT_EQ(node->page_runs()[0].chip_select, 0x01u);
    EXPECT_EQ(node->page_runs()[1].address, 0u);
    EXPECT_EQ(node->page_runs()[1].chip_select, 0x02u);
    EXPECT_EQ(wrong_bytes(*node, img), 0u);
    EXPECT_EQ(node->empty_page_frames(), 1u);
    EXPECT_EQ(node->dropped_frames(), 0u);
    EXPECT_EQ(node->protocol_errors(), 0u);
}

// Factory option only, from the INI switch or the user-INI bit: only the
// first sector is erased and programmed.
TEST_F(SflSpeedProgram, FactoryOptionOnlyKeepsToTheFirstSector)
{
    for (bool by_user_ini : {false, true}) {
        SCOPED_TRACE(by_user_ini);
        fresh_bench();
        if (by_user_ini)
            cfg_set_user_ini_int_value(97, 0x80, false);
        else
            cfg_set_value("PGME_SFL_FACTORY_OPTION_ONLY", "on");
        auto node = add_loader(2, {"LORIXS4"}, nullptr, 0x81);
        std::fill(node->flash(0).memory().begin(), node->flash(0).memory().end(), 0x00);
        const std::vector<unsigned char> img = set_regions(*chain.back(), {{0, 0x200}, {0x10000, 0x200}});
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_TRUE(sfl->erase(ALL));
        EXPECT_EQ(sfl->program(ALL), 1u);
        sfl->end();
        EXPECT_EQ(node->flash(0).writes(0xD8), 1u);
        EXPECT_EQ(run_addresses(*node), (std::vector<uint64_t>{0, 256}));
        EXPECT_EQ(node->flash(0).memory()[0x100], reversed(img[0x100]));
        EXPECT_EQ(node->flash(0).memory()[0x10000], 0x00) << "the second sector is neither erased nor programmed";
        cfg_set_user_ini_int_value(97, 0, false);
        cfg_set_value("PGME_SFL_FACTORY_OPTION_ONLY", "off");
    }
}

// A flash programmed by auto-address-increment words: one region is one
// run of words; two regions make one run over the whole image.
TEST_F(SflSpeedProgram, WordProgrammedFlashesTakeOneRun)
{
    struct Case {
        const char* name;
        REGIONS regions;
        unsigned words;
    };
    const unsigned image_words = 0x80000 / 2;
    for (const Case& c : {Case{"OneRegion", {{0x200, 0x200}}, 0x200 / 2},
                          Case{"TwoRegions", {{0, 0x100}, {0x500, 0x100}}, image_words}}) {
        SCOPED_TRACE(c.name);
        fresh_bench();
        auto node = add_loader(2, {"SESTRA4"}, nullptr, 0x01);
        const std::vector<unsigned char> img = set_regions(*chain.back(), c.regions);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(sfl->program(ALL), 1u);
        sfl->end();
        EXPECT_EQ(wrong_bytes(*node, img), 0u);
        // The first word carries the address; the others run one scan late.
        EXPECT_EQ(node->word_runs(), c.words - 1);
        EXPECT_EQ(node->flash(0).writes(0xAD), 1u) << "one sequence, ended by write disable";
        EXPECT_TRUE(node->page_runs().empty());
        EXPECT_EQ(node->empty_page_frames(), 0u) << "no page loop";
        EXPECT_EQ(node->protocol_errors(), 0u);
    }
}

// The block-protect check before a speed-mode erase, by the flash's
// protection division (LORIXS4 0: any level protects all; LORIXS32 4;
// LORIXS64 0xFF: unknown) and, on LORIXS32B, its bottom flag (status bit
// 5), which counts the protected sectors from address 0.
TEST_F(SflSpeedProgram, ProtectedSectorsAreCheckedBeforeTheErase)
{
    cfg_set_value("pgm_debug_level", "2");
    struct Case {
        const char* name;
        const char* flash;
        uint8_t status;
        size_t data_at;
        bool erases;
        const char* debug;
    };
    const size_t sector = 0x10000;
    const Case cases[] = {
        {"AllProtected", "LORIXS4", 0x04, 0, false, "Device 1 is all protected"},
        // Level 2 of 4 on 64 sectors: sectors 48 to 63.
        {"BelowTheProtectedRange", "LORIXS32", 0x08, 47 * sector, true, nullptr},
        {"InTheProtectedRange", "LORIXS32", 0x08, 48 * sector, false, nullptr},
        {"UnknownPattern", "LORIXS64", 0x04, 0, true, "Device 1 is protected in a unknown manner -- unprotect all!"},
        // Level 2 of 4 from the bottom: sectors 0 to 15.
        {"InTheBottomRange", "LORIXS32B", 0x28, 15 * sector, false, nullptr},
        {"AboveTheBottomRange", "LORIXS32B", 0x28, 16 * sector, true, nullptr},
        {"TopRangeOfABottomPart", "LORIXS32B", 0x08, 48 * sector, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_bench();
        sink.clear();
        auto node = add_loader(2, {c.flash}, nullptr, 0x81);
        set_regions(*chain.back(), {{c.data_at, 0x100}});
        node->flash(0).set_status_bits(c.status);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_EQ(sfl->erase(ALL), c.erases);
        sfl->end();
        EXPECT_EQ(count_id(209077), c.erases ? 0u : 1u);
        EXPECT_EQ(node->flash(0).writes(0xD8), c.erases ? 1u : 0u);
        if (c.debug) {
            EXPECT_TRUE(debug_seen(c.debug));
        }
        EXPECT_TRUE(internal_errors().empty());
    }
}

// Polled pages, a flash that stays busy, and a stop request: the busy
// flash and the stop fail the program and release the chain lock.
TEST_F(SflSpeedProgram, PolledPagesBusyFlashesAndStopRequests)
{
    struct Case {
        const char* name;
        bool whole_chip;
        bool busy;
        bool stop;
    };
    for (const Case& c : {Case{"SectorFormPolled", false, false, false}, Case{"WholeChipPolled", true, false, false},
                          Case{"SectorFormBusy", false, true, false}, Case{"WholeChipBusy", true, true, false},
                          Case{"SectorFormStop", false, false, true}, Case{"WholeChipStop", true, false, true}}) {
        SCOPED_TRACE(c.name);
        fresh_bench();
        cfg_set_value("PGM_ENHANCED_SFL_POLL_STATUS", "on");
        cfg_set_value("perform_enhanced_asc_bulk_erase", c.whole_chip ? "on" : "off");
        auto node = add_loader(2, {"LORIXS4"}, nullptr, 0x01);
        const std::vector<unsigned char> img = set_regions(*chain.back(), {{0, 0x400}});
        start();
        ASSERT_TRUE(sfl->init(ALL));
        node->flash(0).set_busy_forever(c.busy);
        programmer.set_user_stop(c.stop);
        const bool fails = c.busy || c.stop;
        EXPECT_EQ(sfl->program(ALL), fails ? 0u : 1u);
        programmer.set_user_stop(false);
        if (!fails) {
            EXPECT_EQ(wrong_bytes(*node, img), 0u);
            EXPECT_EQ(node->page_runs().size(), 4u);
        }
        const unsigned char bypass[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(tapx_access_ir(sfl->get_open_ids()[0], 10, bypass, nullptr, 0) == TAPX_ERR_NOT_LOCKED, fails)
            << "a failure releases the chain lock";
        sfl->end();
        node->flash(0).set_busy_forever(false);
        EXPECT_EQ(node->protocol_errors(), 0u);
    }
    cfg_set_value("PGM_ENHANCED_SFL_POLL_STATUS", "off");
    cfg_set_value("perform_enhanced_asc_bulk_erase", "off");
}

// User INI 84 unprotects the flash instead of checking it; the static-wait
// switch waits the part's sector-erase time (2 s) after each sector instead
// of polling. Sectors without data are left alone.
TEST_F(SflSpeedProgram, EraseUnprotectsAndWaitsAsSet)
{
    cfg_set_value("pgm_debug_level", "2");
    cfg_set_user_ini_int_value(84, 1, false);
    for (bool static_wait : {false, true}) {
        SCOPED_TRACE(static_wait);
        fresh_bench();
        sink.clear();
        cfg_set_value("PGM_ENHANCED_SFL_SECTOR_ERASE_STATIC_WAIT", static_wait ? "on" : "off");
        auto node = add_loader(2, {"LORIXS4"}, nullptr, 0x81);
        node->flash(0).set_status_bits(0x1C);
        std::vector<uint8_t>& flash = node->flash(0).memory();
        std::fill(flash.begin(), flash.end(), 0x00);
        set_regions(*chain.back(), {{0x10000, 0x100}, {0x30000, 0x100}});
        start();
        ASSERT_TRUE(sfl->init(ALL));
        const uint64_t t0 = gen_clock_now_us();
        EXPECT_TRUE(sfl->erase(ALL));
        sfl->end();
        const uint64_t elapsed = gen_clock_now_us() - t0;
        EXPECT_EQ(node->flash(0).writes(0x01), 1u) << "the unprotect";
        EXPECT_EQ(node->flash(0).writes(0xD8), 2u);
        EXPECT_EQ(flash[0x10000], 0xFF);
        EXPECT_EQ(flash[0x3FFFF], 0xFF);
        EXPECT_EQ(flash[0x20000], 0x00);
        EXPECT_EQ(debug_seen("Static Wait after sector erase"), static_wait);
        if (static_wait)
            EXPECT_GE(elapsed, 2u * 2000000u);
        else
            EXPECT_LT(elapsed, 2000000u) << "polled: the simulated erase takes 5 ms";
        EXPECT_EQ(count_id(209077), 0u);
    }
    cfg_set_user_ini_int_value(84, 0, false);
    cfg_set_value("PGM_ENHANCED_SFL_SECTOR_ERASE_STATIC_WAIT", "off");
}

// Two legacy loaders with flashes of 1 MB and 2 MB programmed in the same
// scans: past 1 MB only the second one takes part.
TEST_F(SflBench, LegacyLoadersOfTwoSizesAreProgrammedTogether)
{
    auto small = add_loader(0, {"LORIXS8H"}, nullptr, 0x03);
    auto big = add_loader(0, {"LORIXS16"}, nullptr, 0x03);
    std::vector<std::vector<unsigned char>> images;
    for (PGM_CHAIN_ELEMENT* e : chain) {
        std::vector<unsigned char> image(e->get_bitfield()->get_sec_n_bytes(0), 0xFF);
        const std::vector<uint8_t> head = sim::example_bitstream(0x300, unsigned(images.size() + 1));
        std::copy(head.begin(), head.end(), image.begin());
        if (image.size() > 0x180200)
            std::copy(head.begin(), head.begin() + 0x200, image.begin() + 0x180000);
        e->get_bitfield()->set_sec_data(0, image.data(), unsigned(image.size() * 8));
        images.push_back(image);
    }
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(sfl->program(ALL), 2u);
    sfl->end();
    for (size_t k = 0; k < 2; ++k) {
        const std::vector<uint8_t>& flash = (k == 0 ? small : big)->flash(0).memory();
        size_t wrong = 0;
        for (size_t a = 0; a < flash.size(); ++a)
            wrong += flash[a] != reversed(images[k][a]);
        EXPECT_EQ(wrong, 0u) << k;
    }
    EXPECT_EQ(small->flash(0).writes(0x02), 3u);
    EXPECT_EQ(big->flash(0).writes(0x02), 5u);
}

// Sector erase on both generations: every sector of the flash, each with its
// own write enable.
TEST_F(SflBench, SectorEraseErasesEverySector)
{
    cfg_set_value("perform_asc_sector_erase", "on");
    for (unsigned version : {0u, 1u}) {
        SCOPED_TRACE(version);
        fresh_bench();
        auto node = add_loader(version, {"LORIXS4"}, nullptr, 0x81);
        std::fill(node->flash(0).memory().begin(), node->flash(0).memory().end(), 0x00);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_TRUE(sfl->erase(ALL));
        flush();
        EXPECT_EQ(node->flash(0).writes(0xD8), 8u) << "4 Mbit in 64-KB sectors";
        EXPECT_TRUE(std::all_of(node->flash(0).memory().begin(), node->flash(0).memory().end(),
                                [](uint8_t b) { return b == 0xFF; }));
        sfl->end();
    }
}

// --- JIC files ------------------------------------------------------------------------------

// A JIC file makes its element a loader element: the FPGA, the flash as
// secondary device, one flash partition, the image padded with 0xFF.
TEST_F(SflBench, AJicFileBecomesALoaderElement)
{
    for (const char* name : {"lorixs16.jic", "lorixs16_generic.jic"}) {
        SCOPED_TRACE(name);
        const bool generic = std::string(name).find("generic") != std::string::npos;
        PGM_CHAIN_ELEMENT e;
        e.set_operation_mask(0x03);
        e.set_file_path(FIO_PATH(std::string(PGM_SFL_FIXTURE_DIR) + "/" + name));
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&e, false, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                            false, false));
        ASSERT_NE(e.get_device(), nullptr);
        EXPECT_EQ(e.get_device()->get_name(), "vr1k05");
        EXPECT_TRUE(e.is_sfl());
        ASSERT_EQ(e.get_n_sec_devices(), 1u);
        EXPECT_EQ(e.get_sec_device(0)->get_name(), "LORIXS16");
        ASSERT_EQ(e.get_n_children(8), 1u);
        EXPECT_EQ(e.get_child_operation_mask(0), 0x03u);
        EXPECT_EQ(e.get_operation_mask(), 0u) << "the FPGA itself is left alone";
        ASSERT_EQ(e.get_bitfield()->get_sec_n_bytes(0), 2u << 20);
        const std::vector<uint8_t> expected = sim::example_bitstream(generic ? 4096 : 70000, generic ? 5 : 3);
        const unsigned char* image = e.get_bitfield()->get_sec_base_address(0);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image));
        EXPECT_TRUE(std::all_of(image + expected.size(), image + (2u << 20), [](unsigned char b) { return b == 0xFF; }));
    }
}

TEST_F(SflBench, ALoaderElementFromAJicFileIsInitialised)
{
    auto node = std::make_shared<sim::SflLoaderNode>(1);
    node->add_flash(std::make_shared<sim::SpiFlash>(spi_part("LORIXS16")));
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(node);
    cable->add_device(tapx_sim_part_desc("vr1k05")).attach(hub);
    elements.push_back(std::make_unique<PGM_CHAIN_ELEMENT>());
    chain.push_back(elements.back().get());
    chain.back()->set_operation_mask(0x01);
    chain.back()->set_file_path(FIO_PATH(std::string(PGM_SFL_FIXTURE_DIR) + "/lorixs16.jic"));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain.back(), false, nullptr, true, PGMIO_CONFIG_SCHEME(0),
                                                        false, false, false));
    start();
    EXPECT_TRUE(sfl->init(ALL));
    EXPECT_EQ(texts_with_id(ID_DISPLAY_SIID), std::vector<std::string>{"Device 1 silicon ID is 0x14"});
    sfl->end();
}

// Damaged containers are refused with a message, and nothing is read past
// the end of the file.
TEST_F(SflBench, DamagedJicFilesAreRefused)
{
    std::vector<unsigned char> good;
    {
        std::FILE* f = std::fopen((std::string(PGM_SFL_FIXTURE_DIR) + "/lorixs16.jic").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int c;
        while ((c = std::fgetc(f)) != EOF)
            good.push_back((unsigned char)c);
        std::fclose(f);
    }
    struct Damage {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<unsigned char> bad_magic = good;
    bad_magic[0] = 'X';
    std::vector<unsigned char> many_packets = good;
    many_packets[8] = 0xFF;
    many_packets[9] = 0xFF;
    const Damage cases[] = {{"truncated", truncated}, {"magic", bad_magic}, {"count", many_packets}, {"empty", {}}};
    const std::string path = "/tmp/pgm_sfl_damaged.jic";
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        sink.clear();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!d.bytes.empty())
            std::fwrite(d.bytes.data(), 1, d.bytes.size(), f);
        std::fclose(f);
        PGM_CHAIN_ELEMENT e;
        e.set_file_path(FIO_PATH(path));
        EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(&e, false, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                             false, false));
        EXPECT_FALSE(e.get_bitfield());
        EXPECT_EQ(texts_of(MSG_RECORD::ERROR).size(), 1u);
    }
    std::remove(path.c_str());
}

} // namespace
