// The parallel flash loader end to end on simulated loaders and CFI flash
// chips: the bridge, identification and naming, host-driven erase and
// programming, verify, blank check and examine. The tests assert what the
// loader and the flashes saw and hold, the records init filled, the names
// and the messages.
#include "pfl_bench.h"

#include "pgmio_bitfield.h"
#include "sup_ini.h"
#include "tapx_client.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim_fpga.h"
#include "vordan_fmt.h"

namespace pfltest {
namespace {

constexpr unsigned ID_CANT_RECOGNIZE = 18591;
constexpr unsigned ID_BCX_DUMMY = 209006;
constexpr unsigned ID_DISPLAY_SIID = 209018;
constexpr unsigned ID_DEVICE_SIID_ERROR = 209025;
constexpr unsigned ID_SFL_NOT_FOUND = 209062;
constexpr unsigned ID_FLASH_ACCESS_TIME_OUT = 209064;

class PflLoader : public PflBench {
protected:
    // The algorithm over the connected bench, as the engine builds it.
    std::unique_ptr<PGME_PFL_ALGORITHM> algorithm()
    {
        if (!shifter)
            connect();
        TAPX_HARDWARE hw;
        EXPECT_EQ(tapx_find_hardware(cable->persistent_id(), &hw, 0), 0u);
        return std::make_unique<PGME_PFL_ALGORITHM>(&programmer, shifter.get(), hw.chain, cable->persistent_id(),
                                                    false);
    }

    std::string cfi_name(unsigned index = 0)
    {
        if (!shifter)
            connect();
        return programmer.get_cfi_name(chain, index);
    }
};

// --- Naming: one table of query tables and what init makes of them.

struct NAMING_CASE {
    const char* name;
    PflLoaderNode::Bus bus;
    std::function<void(CfiParams&)> chip;
    bool pair; // two chips side by side
    const char* ini; // an INI switch turned on, or null
    std::string expected;
    const char* record;
    unsigned command_set;
    unsigned width;
    unsigned mode;
    unsigned buffer;
    // CANT_RECOGNIZE_FLASH_DEVICE is posted (an identified flash without a
    // match, quiet or not).
    bool unrecognized = false;
    // The erase-block regions init decoded, in use order (unchecked when
    // empty).
    std::vector<sim::CfiRegion> regions = {};
};

void none(CfiParams&) {}

const NAMING_CASE NAMING_CASES[] = {
    {"Tavio16BitMatched", PflLoaderNode::BUS_16, [](CfiParams& p) { p = tavio64(); }, false, nullptr, "CFI_64Mb",
     "TVF64P30B", 1, 16, 2, 64},
    {"AmdExtendedIds", PflLoaderNode::BUS_16, [](CfiParams& p) { p = amd(24); }, false, nullptr, "CFI_128Mb",
     "AMX128S", 2, 16, 2, 64},
    {"AmdByteMode", PflLoaderNode::BUS_8, [](CfiParams& p) { p = amd(24, 0x2221, CfiParams::X8); }, false, nullptr,
     "CFI_128Mb", "AMX128S", 2, 8, 2, 64},
    // An x8-only chip answers one-byte ids, which no part lists.
    {"EightBitOnlySpreadsItsAnswer", PflLoaderNode::BUS_8,
     [](CfiParams& p) {
         p = tavio64();
         p.organisation = CfiParams::X8_ONLY;
         p.interface_code = 0;
     },
     false, "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "CFI_64Mb", "unknown", 1, 8, 1, 64},
    {"AmdOneGigabitBufferHalved", PflLoaderNode::BUS_16, [](CfiParams& p) { p = amd(27, 0x2228); }, false, nullptr,
     "CFI_1Gb", "AMX01GS", 2, 16, 2, 32},
    {"TwoGigabit", PflLoaderNode::BUS_16, [](CfiParams& p) { p = amd(28, 0x2248); }, false, nullptr, "CFI_2Gb",
     "AMX02GS", 2, 16, 2, 64},
    {"PairOf512Mbit", PflLoaderNode::BUS_2X16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x8962;
         p.size_exponent = 26;
         p.buffer_exponent = 9;
     },
     true, nullptr, "2*CFI_512Mb", "TVF512G18", 1, 32, 2, 1024},
    {"UnknownOneMbitWithMismatchAllowed", PflLoaderNode::BUS_16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x1234;
         p.size_exponent = 17;
         p.buffer_exponent = 0;
         p.regions = {{2, 64 * 1024}};
     },
     false, "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "CFI_1Mb", "unknown", 1, 16, 1, 0},
    {"UnknownWithoutMismatchAllowed", PflLoaderNode::BUS_16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x1234;
     },
     false, nullptr, "", "unknown", 1, 16, 1, 64, true},
    {"PairOf4GbitIsCapped", PflLoaderNode::BUS_2X16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x8966;
         p.size_exponent = 29;
         p.regions = {{4096, 128 * 1024}};
     },
     true, nullptr, "2*CFI_2Gb", "TVF04GP", 1, 32, 2, 128},
    // An unmatched pair is no longer a pair: as one 32-bit flash it has no
    // command set.
    {"UnmatchedPairIsNotNamed", PflLoaderNode::BUS_2X16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x8965;
     },
     true, "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "", "unknown", 0, 32, 0, 0},
    {"NoQueryAnswer", PflLoaderNode::BUS_16, [](CfiParams& p) { p = tavio64(); }, false, "raw-garbage", "", "unknown",
     0, 8, 0, 0},
    {"ExtendedQueryMissing", PflLoaderNode::BUS_16, [](CfiParams& p) { p = tavio64(); }, false, "no-pri", "",
     "unknown", 1, 16, 0, 64},
    // Device 0x88B0 is on the list of pair devices whose id bits would not
    // make them acceptable as a 2 x 16 pair.
    {"PairOfAListedDevice", PflLoaderNode::BUS_2X16,
     [](CfiParams& p) {
         p = tavio64();
         p.device = 0x88B0;
         p.size_exponent = 26;
         p.buffer_exponent = 9;
     },
     true, nullptr, "2*CFI_512Mb", "TVF512B0", 1, 32, 2, 1024},
    // 32-bit parts 0x208837/0x208838 have their own region table, whatever
    // the query says; 0x208838 is top boot, so the table is then reversed.
    {"InterfaceCode3TopBootRegionsFromThePart", PflLoaderNode::BUS_32,
     [](CfiParams& p) {
         p = st32(0x8838);
         p.regions = {{2, 32768}, {2, 32768}, {126, 65536}};
     },
     false, "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "CFI_64Mb", "unknown", 1, 32, 2, 64, false,
     {{62, 65536}, {8, 8192}, {4, 16384}}},
    // 0x208839/0x20883A: two regions of their own.
    {"InterfaceCode3RegionsFromThePart", PflLoaderNode::BUS_32,
     [](CfiParams& p) {
         p = st32(0x8839);
         p.regions = {{4, 32768}, {63, 65536}};
     },
     false, "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "CFI_64Mb", "unknown", 1, 32, 2, 64, false,
     {{8, 8192}, {31, 65536}}},
    // A byte-wide 0x89/0x1D part uses a quarter of its 1024-byte buffer.
    {"ByteWideBufferQuartered", PflLoaderNode::BUS_8,
     [](CfiParams& p) {
         p = tavio64();
         p.organisation = CfiParams::X8;
         p.interface_code = 2;
         p.device = 0x891D;
         p.buffer_exponent = 10;
     },
     false, nullptr, "CFI_64Mb", "TVB64E", 1, 8, 2, 256},
};

class PflNaming : public PflLoader, public ::testing::WithParamInterface<NAMING_CASE> {};

TEST_P(PflNaming, NamesTheFlashFromItsQueryTable)
{
    const NAMING_CASE& c = GetParam();
    auto node = add_loader(8, c.bus, 23);
    CfiParams p;
    c.chip(p);
    auto low = std::make_shared<CfiFlash>(p);
    std::shared_ptr<CfiFlash> high = c.pair ? std::make_shared<CfiFlash>(p) : nullptr;
    if (c.ini && std::string(c.ini) == "raw-garbage")
        low->set_raw_query(std::vector<uint8_t>(64, 0x5A));
    else if (c.ini && std::string(c.ini) == "no-pri") {
        std::vector<uint8_t> t = low->query_table();
        t[0x40] = 'X';
        low->set_raw_query(t);
    } else if (c.ini)
        cfg_set_value(c.ini, "on");
    node->add_flash(low, high);
    add_flash_child(0);

    EXPECT_EQ(cfi_name(), c.expected);
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    // Naming is quiet: nothing reaches the user.
    EXPECT_FALSE(posted(ID_DEVICE_SIID_ERROR));
    EXPECT_FALSE(posted(ID_BCX_DUMMY));
    // The naming leaves the loader left and the flash in read-array mode.
    EXPECT_EQ(node->leaves(), 1u);
    EXPECT_FALSE(node->requested());
    if (c.command_set != 0) {
        EXPECT_TRUE(low->in_read_array());
    }
    EXPECT_EQ(posted(ID_CANT_RECOGNIZE), c.unrecognized);
    if (c.expected.empty()) {
        EXPECT_FALSE(chain[0]->get_pfl_request_flag());
    }

    // The record init filled, seen on an object of its own.
    auto pfl = algorithm();
    const std::string whole = "CFI_1Gb";
    chain[0]->setup_cfi_child_device(&whole, 1, false);
    pfl->init(0);
    ASSERT_EQ(pfl->flash_records().size(), 1u);
    const auto& r = pfl->flash_records()[0];
    EXPECT_STREQ(r.name, c.record);
    EXPECT_EQ(r.command_set, c.command_set);
    EXPECT_EQ(r.data_width, c.width);
    if (c.mode != 0) {
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.buffer_bytes, c.buffer);
    }
    EXPECT_EQ(pfl->dual_16bit(), c.pair && c.command_set != 0);
    if (!c.regions.empty()) {
        const CFI_struct* cfi = pfl->cfi(0);
        ASSERT_NE(cfi, nullptr);
        ASSERT_EQ(cfi->region_count, c.regions.size());
        for (size_t i = 0; i < c.regions.size(); ++i) {
            EXPECT_EQ(cfi->regions[i].blocks, c.regions[i].blocks) << i;
            EXPECT_EQ(cfi->regions[i].bytes, c.regions[i].block_bytes) << i;
        }
    }
    (void)none;
    pfl->end(0);
}

INSTANTIATE_TEST_SUITE_P(Flashes, PflNaming, ::testing::ValuesIn(NAMING_CASES),
                         [](const ::testing::TestParamInfo<NAMING_CASE>& info) { return info.param.name; });

// --- Loaders: versions, INFO lengths, flash counts, grants, address sizes.

TEST_F(PflLoader, LoadersBeforeVersionThreeAreMarkedButNotOpened)
{
    for (uint8_t version : {0, 2}) {
        SCOPED_TRACE(int(version));
        fresh_bench();
        auto node = add_loader(version, PflLoaderNode::BUS_16, 23);
        add_chip(*node, tavio64());
        connect();
        EXPECT_EQ(programmer.get_n_cfi_flash(chain, 0), 0u);
        EXPECT_TRUE(chain[0]->get_pfl_flag());
        EXPECT_EQ(PGME_PFL_ALGORITHM::PFL_IP_VERSION, unsigned(version));
        EXPECT_TRUE(node->info_writes().empty()) << "the node is never opened";
        EXPECT_TRUE(internal_errors().empty());
    }
}

TEST_F(PflLoader, NameListNamesEachFlashBehindTheLoader)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    add_chip(*node, tavio64());
    add_chip(*node, amd(24));
    connect();
    std::vector<std::string> names = {"kept"};
    programmer.get_cfi_name_list(&names, chain, 0, 2);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "CFI_64Mb", "CFI_128Mb"}));
    EXPECT_EQ(node->leaves(), 1u);

    // One flash that cannot be identified empties the list.
    node->flash(1).set_raw_query(std::vector<uint8_t>(8, 0));
    names.clear();
    programmer.get_cfi_name_list(&names, chain, 0, 2);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(chain[0]->get_pfl_request_flag());
}

TEST_F(PflLoader, ATopBootFlashHasItsRegionsReversed)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = amd(24);
    p.regions = {{255, 65536}, {8, 8192}};
    p.boot_byte = 3;
    add_chip(*node, p);
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->init(0));
    EXPECT_TRUE(debug_has("Device 1 CFI Flash Boot Type = Top Boot"));
    const CFI_struct* cfi = pfl->cfi(0);
    EXPECT_EQ(cfi->regions[0].blocks, 8u);
    EXPECT_EQ(cfi->regions[0].bytes, 8192u);
    EXPECT_EQ(cfi->regions[1].blocks, 255u);
    pfl->end(0);
}

TEST_F(PflLoader, ADualDieFlashMirrorsItsRegionsForTheSecondDie)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = tavio64();
    p.dual_die = true;
    p.size_exponent = 22;
    p.regions = {{4, 32768}, {31, 131072}};
    add_chip(*node, p);
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->init(0));
    const auto& r = pfl->flash_records()[0];
    EXPECT_EQ(r.dual_die, 1u);
    EXPECT_EQ(r.size, 64u) << "two 32-Mbit dies";
    const CFI_struct* cfi = pfl->cfi(0);
    EXPECT_EQ(cfi->regions[4].blocks, 31u);
    EXPECT_EQ(cfi->regions[5].blocks, 4u);
    EXPECT_EQ(cfi->regions[5].bytes, 32768u);
    pfl->end(0);
}

TEST_F(PflLoader, ASixteenBitFlashOnHalfOfAThirtyTwoBitBusIsNotIdentified)
{
    // The 32-bit query passes but leaves the command set unknown; the 2 x 16
    // try sees a blank upper half; back at 32 bits the flash is unknown.
    auto node = add_loader(8, PflLoaderNode::BUS_16_ON_32, 23);
    add_chip(*node, tavio64());
    auto pfl = algorithm();
    EXPECT_FALSE(pfl->init(0));
    EXPECT_TRUE(debug_has("Device 1: Trying with (Virtual 32 bits) 2x16Bits flow as we can Query but device info "
                          "can't match the database"));
    EXPECT_EQ(count_of(ID_DEVICE_SIID_ERROR), 1u);
    EXPECT_TRUE(internal_errors().empty());
    pfl->end(0);
}

TEST_F(PflLoader, FlashCountsFollowTheLoaderVersion)
{
    // Version 5: 23-bit INFO and one flash whatever the loader holds;
    // version 6 reads the count from 32-bit INFO.
    auto old_loader = add_loader(5, PflLoaderNode::BUS_16, 23);
    add_chip(*old_loader, tavio64());
    add_chip(*old_loader, tavio64());
    auto new_loader = add_loader(6, PflLoaderNode::BUS_16, 23, "vr1k10");
    for (int i = 0; i < 3; ++i)
        add_chip(*new_loader, tavio64());
    connect();
    EXPECT_EQ(programmer.get_n_cfi_flash(chain, 0), 1u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::N_INFO_BITS, 23u);
    EXPECT_EQ(programmer.get_n_cfi_flash(chain, 1), 3u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::N_INFO_BITS, 32u);
}

TEST_F(PflLoader, AVersionFiveLoaderAfterAVersionSixOneKeepsItsRequestBit)
{
    auto new_loader = add_loader(6, PflLoaderNode::BUS_16, 23);
    add_chip(*new_loader, tavio64());
    auto old_loader = add_loader(5, PflLoaderNode::BUS_16, 23, "vr1k10");
    add_chip(*old_loader, tavio64());
    {
        auto pfl = algorithm();
        EXPECT_TRUE(pfl->init(0));
        pfl->end(0);
    }
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->init(1)) << "a 32-bit INFO write would lose the 23-bit loader's request bit";
    EXPECT_TRUE(old_loader->requested());
    EXPECT_FALSE(posted(ID_FLASH_ACCESS_TIME_OUT));
    pfl->end(1);
}

struct GRANT_CASE {
    const char* name;
    uint64_t delay_us;
    bool never;
    bool granted;
};
const GRANT_CASE GRANT_CASES[] = {
    {"AtOnce", 0, false, true},
    {"AfterTenSeconds", 10000000, false, true},
    {"After61Seconds", 61000000, false, false},
    {"Never", 0, true, false},
};

class PflGrant : public PflLoader, public ::testing::WithParamInterface<GRANT_CASE> {};

TEST_P(PflGrant, WaitsSixtySecondsForTheGrant)
{
    const GRANT_CASE& c = GetParam();
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    node->grant_delay_us = c.delay_us;
    node->never_grant = c.never;
    add_chip(*node, tavio64());
    auto pfl = algorithm();
    const uint64_t start = gen_clock_now_us();
    EXPECT_EQ(pfl->init(0), c.granted);
    const uint64_t waited = gen_clock_now_us() - start;
    EXPECT_EQ(posted(ID_FLASH_ACCESS_TIME_OUT), !c.granted);
    // One waiting line per 500 ms without the grant.
    const unsigned lines = count_of(ID_DISPLAY_SIID);
    if (c.granted) {
        EXPECT_EQ(lines, unsigned(c.delay_us / 500000));
        EXPECT_LT(waited, c.delay_us + 2000000);
    } else {
        EXPECT_GE(waited, 60000000u);
        EXPECT_LE(waited, 62000000u);
        EXPECT_GE(lines, 120u);
        EXPECT_LE(lines, 123u);
    }
    for (const std::string& t : posted_texts())
        if (t.find("silicon ID") != std::string::npos) {
            EXPECT_EQ(t, "Device 1 silicon ID is not ready - waiting for pfl_flash_access_granted to be asserted");
            break;
        }
    pfl->end(0);
}

INSTANTIATE_TEST_SUITE_P(Loaders, PflGrant, ::testing::ValuesIn(GRANT_CASES),
                         [](const ::testing::TestParamInfo<GRANT_CASE>& info) { return info.param.name; });

struct ADDRESS_CASE {
    unsigned width;
    PflLoaderNode::Bus bus;
};

class PflAddressSize : public PflLoader, public ::testing::WithParamInterface<ADDRESS_CASE> {};

// The loader's ADDRESS register has exactly the width the host must shift:
// with another width the query goes to the wrong address and fails.
TEST_P(PflAddressSize, ShiftsTheAddressWidthTheLoaderReports)
{
    const ADDRESS_CASE& c = GetParam();
    auto node = add_loader(8, c.bus, c.width);
    CfiParams p = tavio64();
    // Byte-wide ids and 32-bit parts are not in the part lists.
    if (c.bus != PflLoaderNode::BUS_16)
        cfg_set_value("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "on");
    if (c.bus == PflLoaderNode::BUS_8)
        p.organisation = CfiParams::X8;
    if (c.bus == PflLoaderNode::BUS_32)
        p = st32(p.device);
    add_chip(*node, p);
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->init(0));
    EXPECT_EQ(pfl->ip_size(), c.width);
    EXPECT_EQ(node->address_bits(), c.width + (c.bus == PflLoaderNode::BUS_8 ? 1 : c.bus == PflLoaderNode::BUS_32 ? -1 : 0));
    pfl->end(0);
}

INSTANTIATE_TEST_SUITE_P(Loaders, PflAddressSize,
                         ::testing::Values(ADDRESS_CASE{19, PflLoaderNode::BUS_16}, ADDRESS_CASE{26, PflLoaderNode::BUS_16},
                                           ADDRESS_CASE{27, PflLoaderNode::BUS_8}, ADDRESS_CASE{34, PflLoaderNode::BUS_8},
                                           ADDRESS_CASE{34, PflLoaderNode::BUS_32}, ADDRESS_CASE{34, PflLoaderNode::BUS_16}),
                         [](const ::testing::TestParamInfo<ADDRESS_CASE>& info) {
                             return std::to_string(info.param.width) + "Bits" +
                                    std::to_string(info.param.bus == PflLoaderNode::BUS_8    ? 8
                                                   : info.param.bus == PflLoaderNode::BUS_16 ? 16
                                                                                             : 32);
                         });

struct CABLE_CASE {
    const char* name;
    unsigned clock_hz;
    const char* force;
    const char* extra;
    bool fast;
    unsigned mhz;
    unsigned extra_clocks;
};
const CABLE_CASE CABLE_CASES[] = {
    {"TenMegahertzIsNotFast", 10000000, nullptr, nullptr, false, 8, 0},
    {"JustAboveIsFast", 10000001, nullptr, nullptr, true, 10, 2},
    {"ZeroExtraBecomesOne", 24000000, nullptr, "0", true, 24, 1},
    {"SevenExtraBecomesThree", 24000000, nullptr, "7", true, 24, 3},
    {"NegativeExtraBecomesThree", 24000000, nullptr, "-1", true, 24, 3},
    {"ForcedFast", 6000000, "on", nullptr, true, 24, 2},
};

class PflCable : public PflLoader, public ::testing::WithParamInterface<CABLE_CASE> {};

TEST_P(PflCable, AdaptsToTheCableSpeed)
{
    const CABLE_CASE& c = GetParam();
    cable->set_parameter("JtagClock", c.clock_hz);
    if (c.force)
        cfg_set_value("PGM_IP_FORCE_USE_FAST_VEXLINK", c.force);
    if (c.extra)
        cfg_set_value("PGM_IP_FAST_CABLE_EXTRA_CLK", c.extra);
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    add_chip(*node, tavio64());
    auto pfl = algorithm();
    taps[0]->set_recording(true);
    EXPECT_TRUE(pfl->init(0));
    taps[0]->set_recording(false);
    EXPECT_EQ(pfl->fast_cable(), c.fast);
    EXPECT_EQ(pfl->cable_mhz(), c.mhz);
    EXPECT_EQ(pfl->extra_idle_clocks(), c.extra_clocks);
    // Every node data shift is followed by 2 idle clocks, and preceded by the
    // extra ones on a fast cable.
    const auto& events = taps[0]->events();
    const uint32_t user0 = opcode("vr1k05", DEVDB_INSTR_USER0);
    bool checked = false;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        if (events[i].kind != sim::TapEvent::Kind::DataScan || events[i].instruction != user0 ||
            events[i].value != 17 || events[i - 1].kind != sim::TapEvent::Kind::Idle)
            continue;
        EXPECT_EQ(events[i + 1].kind, sim::TapEvent::Kind::Idle);
        EXPECT_GE(events[i + 1].value, 2u);
        if (c.fast) {
            EXPECT_GE(events[i - 1].value, c.extra_clocks);
        }
        checked = true;
        break;
    }
    EXPECT_TRUE(checked) << sim::format_events(events);
    pfl->end(0);
}

INSTANTIATE_TEST_SUITE_P(Loaders, PflCable, ::testing::ValuesIn(CABLE_CASES),
                         [](const ::testing::TestParamInfo<CABLE_CASE>& info) { return info.param.name; });

// --- Engage with a loader element: init's messages and end on the bench.

TEST_F(PflLoader, EngageIdentifiesTheFlashAndEndLeavesTheLoader)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    auto chip = add_chip(*node, tavio64());
    // The element asks for no step this loader runs yet: engage runs init and
    // end only and reports the request as unsupported.
    engage();
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_TRUE(debug_has("PFL release time           : 0.000"));
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Device 1 CFI Flash 1 is TVF64P30B (16 bits data bus)"),
              infos.end());
    EXPECT_TRUE(chip->in_read_array()) << "end resets the flash";
    EXPECT_FALSE(node->requested()) << "and releases the access";
    EXPECT_EQ(node->leaves(), 1u);
    EXPECT_FALSE(node->gone());
    EXPECT_TRUE(debug_has("Device 1 CFI Flash erase block region: 64 blocks of size 128KByte"));
    EXPECT_TRUE(free_for_others(0, opcode("vr1k05", DEVDB_INSTR_USER1)));
}

TEST_F(PflLoader, EndAsksTheLoaderToReconfigureWithTheOption)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    add_chip(*node, amd(24));
    chain[0]->set_initiate_configuration_option(true);
    engage();
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_TRUE(node->gone());
    ASSERT_FALSE(node->info_writes().empty());
    EXPECT_EQ(node->info_writes().back() & 3u, 3u);
}

TEST_F(PflLoader, EndReconfiguresByInstructionOnItsBaseFamilies)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23, "vr2k15");
    add_chip(*node, tavio64());
    chain[0]->set_initiate_configuration_option(true);
    taps[0]->set_recording(true);
    engage();
    EXPECT_TRUE(internal_errors().empty());
    const uint32_t reconfigure = opcode("vr2k15", 28);
    bool seen = false;
    for (const sim::TapEvent& e : taps[0]->events())
        seen = seen || (e.kind == sim::TapEvent::Kind::Instruction && e.value == reconfigure);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(node->gone()) << "not through the loader";
}

TEST_F(PflLoader, EngageWithoutALoaderFails)
{
    add_part("vr1k05", 0).attach(std::make_shared<sim::DebugHub>());
    chain.back()->set_pfl(true);
    add_flash_child(0);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_SFL_NOT_FOUND));
    EXPECT_TRUE(internal_errors().empty());
}

// --- Faulty inputs: a clear failure or the sound reading, never an overread.

TEST_F(PflLoader, AFiveRegionFlashIsWalkedOverAllItsRegions)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = tavio64();
    p.primary_table = 0x50;
    p.regions = {{8, 8192}, {8, 16384}, {8, 32768}, {8, 65536}, {60, 131072}};
    add_chip(*node, p);
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->init(0));
    const CFI_struct* cfi = pfl->cfi(0);
    ASSERT_NE(cfi, nullptr);
    EXPECT_EQ(cfi->region_count, 5u);
    EXPECT_EQ(cfi->regions[4].blocks, 60u);
    EXPECT_EQ(cfi->regions[4].bytes, 131072u);
    pfl->end(0);
}

TEST_F(PflLoader, AnAmdFlashWithFiveRegionsIsNotIdentified)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = amd(24);
    p.primary_table = 0x50;
    p.regions = {{8, 8192}, {8, 16384}, {8, 32768}, {8, 65536}, {60, 131072}};
    add_chip(*node, p);
    auto pfl = algorithm();
    EXPECT_FALSE(pfl->init(0));
    pfl->end(0);
}

TEST_F(PflLoader, MoreRegionsThanTheTableHoldsStayInsideIt)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = tavio64();
    p.region_count_override = 255;
    add_chip(*node, p);
    auto pfl = algorithm();
    // Not a reason to fail a status-register flash by itself.
    EXPECT_TRUE(pfl->init(0));
    EXPECT_TRUE(internal_errors().empty());
    pfl->end(0);
}

TEST_F(PflLoader, AFlashBeyondTheLargestRecordIsNotRecognised)
{
    for (uint8_t exponent : {30, 31, 60, 255}) {
        SCOPED_TRACE(int(exponent));
        fresh_bench();
        auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
        CfiParams p = tavio64();
        p.size_exponent = exponent;
        p.buffer_exponent = 40;
        add_chip(*node, p);
        auto pfl = algorithm();
        EXPECT_FALSE(pfl->init(0));
        EXPECT_TRUE(posted(ID_CANT_RECOGNIZE));
        EXPECT_TRUE(internal_errors().empty());
        ASSERT_EQ(pfl->flash_records().size(), 1u);
        EXPECT_EQ(pfl->flash_records()[0].buffer_bytes, 0u) << "a buffer exponent of 31 or more is no buffer";
        pfl->end(0);
    }
}

// The 576-byte answer holds the extended query only as far as its start
// (2P, in bytes) allows: from 539 on, the signature, major and minor version
// are taken while they lie inside the answer, and what is left out stays
// unset. A status-register flash without its signature is not identified.
struct EXT_QUERY_CASE {
    unsigned start; // 2P
    bool partial;   // the debug line that says so
    char signature, major, minor;
    bool identified;
};
const EXT_QUERY_CASE EXT_QUERY_CASES[] = {
    {536, false, 'P', '1', '3', true},
    {540, true, 'P', '1', '3', true},
    {566, true, 'P', '1', '3', true},
    {568, true, 'P', '1', 0, true},
    {570, true, 'P', 0, 0, true},
    {572, true, 0, 0, 0, false},
};

class PflExtendedQuery : public PflLoader, public ::testing::WithParamInterface<EXT_QUERY_CASE> {};

TEST_P(PflExtendedQuery, IsCopiedAsFarAsItFitsTheAnswer)
{
    const EXT_QUERY_CASE& c = GetParam();
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = tavio64();
    p.primary_table = uint16_t(c.start / 2);
    add_chip(*node, p);
    auto pfl = algorithm();
    EXPECT_EQ(pfl->init(0), c.identified);
    EXPECT_EQ(debug_has(VORDAN::fmt_sprintf(
                  "ExtQuery will not unpack completely,  starting offset %d will exceed CFI Query byte size",
                  int(c.start))),
              c.partial);
    const CFI_struct* cfi = pfl->cfi(0);
    ASSERT_NE(cfi, nullptr);
    EXPECT_EQ(cfi->ext_pri[0], c.signature);
    EXPECT_EQ(cfi->ext_version[0], c.major);
    EXPECT_EQ(cfi->ext_version[1], c.minor);
    EXPECT_TRUE(internal_errors().empty());
    pfl->end(0);
}

INSTANTIATE_TEST_SUITE_P(Starts, PflExtendedQuery, ::testing::ValuesIn(EXT_QUERY_CASES),
                         [](const ::testing::TestParamInfo<EXT_QUERY_CASE>& info) {
                             return "At" + std::to_string(info.param.start);
                         });

TEST_F(PflLoader, APairThatFailsTheQueryCheckGoesBackToOneFlash)
{
    // The high chip answers another primary table: the halves disagree.
    auto node = add_loader(8, PflLoaderNode::BUS_2X16, 23);
    CfiParams p = tavio64();
    p.device = 0x8962;
    p.size_exponent = 26;
    CfiParams q = p;
    q.primary_table = 0x60;
    node->add_flash(std::make_shared<CfiFlash>(p), std::make_shared<CfiFlash>(q));
    add_flash_child(0);
    auto pfl = algorithm();
    EXPECT_FALSE(pfl->init(0));
    EXPECT_FALSE(pfl->dual_16bit());
    EXPECT_TRUE(debug_has("Device 1: Revert back to 32 bits flow as Virtual 32 bits doesn't match the database -- so "
                          "this device might be UNKNOWN 32 bits"));
    EXPECT_TRUE(internal_errors().empty());
    pfl->end(0);
}

TEST_F(PflLoader, ALaterUnidentifiedFlashFailsInit)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    add_chip(*node, tavio64());
    auto bad = add_chip(*node, tavio64());
    bad->set_raw_query(std::vector<uint8_t>(32, 0));
    auto pfl = algorithm();
    EXPECT_FALSE(pfl->init(0));
    EXPECT_EQ(pfl->flash_records().size(), 2u);
    EXPECT_STREQ(pfl->flash_records()[0].name, "TVF64P30B");
    EXPECT_TRUE(posted(ID_DEVICE_SIID_ERROR));
    pfl->end(0);
}

TEST_F(PflLoader, DefaultValuesOfAnUnmatchedFlashDoNotOutliveItsInit)
{
    cfg_set_value("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "on");
    auto unknown = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = tavio64();
    p.device = 0x1111;
    add_chip(*unknown, p);
    auto known = add_loader(8, PflLoaderNode::BUS_16, 23, "vr1k10");
    add_chip(*known, tavio64());
    {
        auto pfl = algorithm();
        EXPECT_TRUE(pfl->init(0));
        EXPECT_EQ(pfl->flash_records()[0].typical_time, 200u);
        EXPECT_TRUE(PGME_PFL_ALGORITHM::FLASH_DEFAULT_MODE);
        pfl->end(0);
    }
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->init(1));
    EXPECT_EQ(pfl->flash_records()[0].typical_time, 150u) << "the part's buffer time, not the default 200 us";
    EXPECT_EQ(pfl->flash_records()[0].check_status, 1u);
    pfl->end(1);
}

TEST_F(PflLoader, UserDefinedFlashesMatchFirst)
{
    char path[] = "/tmp/pgm_pfl_userXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream f(path);
        f << "# name manufacturer device second typ_word max_word typ_buf max_buf tavio\n";
        f << "too few fields\n";
        f << std::string(300, 'U') << " 0x89 0x8817 0 11 22 0 0 1\n";
    }
    cfg_set_value("PGM_USER_FLASH_FILE", path);
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    add_chip(*node, tavio64());
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->init(0));
    const auto& r = pfl->flash_records()[0];
    EXPECT_EQ(std::string(r.name), std::string(255, 'U')) << "bounded to 255 characters";
    EXPECT_EQ(r.mode, unsigned(PGME_PFL_ALGORITHM::MOD_WORD)) << "no buffer times: word programming";
    EXPECT_EQ(r.buffer_bytes, 0u);
    EXPECT_EQ(r.typical_time, 11u);
    EXPECT_EQ(r.maximum_time, 22u);
    pfl->end(0);
    std::remove(path);
}

TEST_F(PflLoader, OverridesActOnlyInEnhancedMode)
{
    cfg_set_value("PGM_PFL_OVERWRITE_PARAM_WORD_NBUFFER", "on");
    cfg_set_value("PGM_PFL_PARAM_WORD_NBUFFER", "on");
    for (uint8_t version : {8, 4}) {
        SCOPED_TRACE(int(version));
        fresh_bench();
        auto node = add_loader(version, PflLoaderNode::BUS_16, 23);
        add_chip(*node, tavio64());
        auto pfl = algorithm();
        EXPECT_TRUE(pfl->init(0));
        if (version >= 5) {
            EXPECT_EQ(pfl->flash_records()[0].mode, unsigned(PGME_PFL_ALGORITHM::MOD_WORD));
            EXPECT_TRUE(debug_has("Flash programming mode is overwritten by INI: word mode"));
        } else {
            EXPECT_EQ(pfl->flash_records()[0].mode, unsigned(PGME_PFL_ALGORITHM::MOD_BUFF));
            EXPECT_TRUE(debug_has("Overwritting flash programming mode is only applicable in enhanced-mode"));
        }
        pfl->end(0);
    }
}

// --- Device selection over several flashes.

TEST_F(PflLoader, SelectionAdvancesToTheFirstFlashWithAMatchingChildAndNoFurther)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    for (int i = 0; i < 3; ++i)
        add_chip(*node, tavio64());
    PGM_CHAIN_ELEMENT& e = *chain[0];
    e.set_child_operation_mask(0, 0);
    e.set_child_operation_mask(PGM_OP_PROGRAM, 2);
    e.set_child_operation_mask(0, 1);
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->set_active_device(DEFAULT_STATE, PGM_OP_PROGRAM, 0, true, true));
    EXPECT_EQ(pfl->active_flash_index(), 2u);
    e.set_child_operation_mask(0, 2);
    EXPECT_FALSE(pfl->set_active_device(DEFAULT_STATE, PGM_OP_PROGRAM, 0, true, true));
    EXPECT_EQ(pfl->active_flash_index(), 0u) << "no match keeps the index";
    EXPECT_TRUE(internal_errors().empty());
}

TEST_F(PflLoader, ThePageListHoldsOnlyTheServedElementsFlashes)
{
    auto first = add_loader(8, PflLoaderNode::BUS_16, 23);
    add_chip(*first, tavio64());
    add_chip(*first, tavio64());
    auto other = add_loader(8, PflLoaderNode::BUS_16, 23, "vr1k10");
    add_chip(*other, tavio64());
    chain[1]->set_child_flash_index(0, 7);
    auto pfl = algorithm();
    pfl->init(0);
    EXPECT_EQ(pfl->page_indices(), (std::vector<unsigned>{0, 1}));
    pfl->end(0);
}

// Query answers of random bytes (with the 'Q', 'R' marks, so decoding goes
// on): init fails or succeeds with a message, never reads outside its
// buffers (the sanitizer build checks) and never reports an internal error.
TEST_F(PflLoader, RandomQueryAnswersNeverBreakTheDecoding)
{
    uint32_t x = 12345;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return uint8_t(x >> 16);
    };
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    auto chip = add_chip(*node, amd(24));
    for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> table(0x120);
        for (uint8_t& b : table)
            b = next();
        table[0x10] = 'Q';
        table[0x11] = 'R';
        table[0x13] = uint8_t(round % 5);
        chip->set_raw_query(table);
        auto pfl = algorithm();
        pfl->init(0);
        pfl->end(0);
    }
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
}

// --- Host-driven erase and programming, end to end through engage.

class PflProgramming : public PflLoader {
protected:
    static constexpr uint64_t kPartStart = 0x21000;
    static constexpr uint64_t kPartBytes = 0x3000;

    // The element's file: random data in one partition of flash 0, 0xFF
    // elsewhere; the flash chip holds older data inside and outside it.
    void give_file(uint64_t flash_bytes, unsigned mask = PGM_OP_PROGRAM)
    {
        image.assign(flash_bytes, 0xFF);
        uint32_t x = 99;
        for (uint64_t a = kPartStart; a < kPartStart + kPartBytes; ++a) {
            x = x * 1103515245u + 12345u;
            image[a] = uint8_t(x >> 16);
        }
        PGM_CHAIN_ELEMENT& e = *chain.back();
        auto* bits = new PGMIO_BITFIELD("flash.pof", 0);
        bits->set_sec_data(0, image.data(), unsigned(flash_bytes * 8));
        e.set_bitfield(bits);
        e.set_child_operation_mask(0, 0);
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", mask, 0, true);
        e.set_child_range(child, kPartStart, kPartBytes);
    }

    void expect_image(const CfiFlash& chip)
    {
        for (uint64_t a = kPartStart; a < kPartStart + kPartBytes; ++a)
            ASSERT_EQ(chip.byte_at(a), image[a]) << std::hex << a;
        // The rest of the partition's erase block is erased, other blocks
        // keep their data.
        EXPECT_EQ(chip.byte_at(0x20000), 0xFF);
        EXPECT_EQ(chip.byte_at(0x3FFFF), 0xFF);
        EXPECT_EQ(chip.byte_at(0x50000), 0x12);
        EXPECT_EQ(chip.byte_at(0x1FFFF), 0x34);
    }

    std::shared_ptr<CfiFlash> bench_with(const CfiParams& p, const char* record, uint64_t bytes,
                                         unsigned mask = PGM_OP_PROGRAM, uint8_t version = 8)
    {
        cfg_set_value("PGM_PFL_DEFAULT_MODE", "on");
        auto node = add_loader(version, PflLoaderNode::BUS_16, 23);
        loader = node;
        auto chip = add_chip(*node, p, nullptr, record);
        chip->set_bytes(0x20000, std::vector<uint8_t>(0x20000, 0x00));
        chip->set_bytes(0x50000, {0x12});
        chip->set_bytes(0x1FFFF, {0x34});
        give_file(bytes, mask);
        return chip;
    }

    // The chip holds the file's bytes of the partition's 8-KB block but for
    // one bit at `address`.
    void load_with_one_wrong_bit(CfiFlash& chip, uint64_t address)
    {
        chip.set_bytes(0x20000, std::vector<uint8_t>(image.begin() + 0x20000, image.begin() + 0x22000));
        chip.set_bytes(address, {uint8_t(image[address] ^ 0x40)});
    }

    // A version-8 loader in default mode with a 64-Mbit status-register
    // flash (index 0) and a 128-Mbit AMD-type flash (index 1).
    void two_flash_loader(std::shared_ptr<CfiFlash>* first, std::shared_ptr<CfiFlash>* second)
    {
        cfg_set_value("PGM_PFL_DEFAULT_MODE", "on");
        loader = add_loader(8, PflLoaderNode::BUS_16, 23);
        *first = std::make_shared<CfiFlash>(tavio64());
        *second = std::make_shared<CfiFlash>(amd(24));
        loader->add_flash(*first);
        loader->add_flash(*second);
    }

    std::vector<uint8_t> image;
    std::shared_ptr<PflLoaderNode> loader;
};

TEST_F(PflProgramming, EraseAndProgramAStatusRegisterFlash)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    for (const char* line : {"Programming status: erasing flash device 1 (TVF64P30B) at device chain position 1",
                             "Programming status: block at address 0x00021000 is not aligned on flash block boundary",
                             "Programming status: erasing flash memory at byte address 0x00021000",
                             "Programming status: programming flash device 1 (TVF64P30B) at device chain position 1",
                             "Erasing CFI Flash configuration device(s)", "Programming device(s)"})
        EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << line;
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000}));
}

TEST_F(PflProgramming, EraseAndProgramAnAmdFlash)
{
    auto chip = bench_with(amd(24), "CFI_128Mb", 16u << 20);
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000}));
}

TEST_F(PflProgramming, AnEraseThatFailsOnceIsRepeated)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    chip->erase_failures = 1;
    EXPECT_TRUE(engage());
    EXPECT_TRUE(debug_has("erased twice"));
    expect_image(*chip);
}

TEST_F(PflProgramming, AProgramErrorIsReportedOnTheLastAttempt)
{
    cfg_set_value("PGM_PFL_PGM_N_RETRY", "3");
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    chip->program_error = true;
    EXPECT_FALSE(engage());
    EXPECT_EQ(count_of(209048), 1u) << "Program failure, once";
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Program failure on device number 1"), errors.end());
    // Pulses: typical, maximum, then twice the maximum.
    EXPECT_TRUE(debug_has("programming block again with 800us pulse"));
    EXPECT_TRUE(debug_has("programming block again with 1600us pulse"));
}

TEST_F(PflProgramming, AFileLargerThanTheFlashIsRefusedBeforeAnyErase)
{
    cfg_set_value("PGM_PFL_DEFAULT_MODE", "on");
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = tavio64();
    auto chip = add_chip(*node, p, nullptr, "CFI_128Mb");
    give_file(16u << 20);
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "The attached Programmer Object File, CFI_128Mb, is larger than the CFI Flash device, CFI_64Mb"),
              errors.end());
    EXPECT_TRUE(chip->erased_blocks().empty());
}

TEST_F(PflProgramming, AFileForANewerLoaderIsRefused)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    chain.back()->get_bitfield()->set_sec_pfl_ip_version(0, 9);
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "continue - POF created for PFL version 9 but PFL IP is version 8 - failure on device number 1"),
              errors.end());
    EXPECT_TRUE(chip->erased_blocks().empty());
}

TEST_F(PflProgramming, ByteHelpers)
{
    const uint8_t data[] = {1, 2, 0xFF, 3, 0xFF, 0xFF};
    EXPECT_EQ(PGME_PFL_ALGORITHM::BytesNotOnes(data, 6), 4u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::BytesNotOnes(data + 4, 2), 0u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::BytesNotOnes(data, 0), 0u);
    const uint8_t other[] = {1, 2, 0xFF, 4};
    EXPECT_EQ(PGME_PFL_ALGORITHM::memcmpC(data, other, 4), 3u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::memcmpC(data + 4, uint8_t(0xFF), 2), 2u);
    EXPECT_EQ(PGME_PFL_ALGORITHM::memcmpC(data, uint8_t(1), 6), 1u);
}

TEST_F(PflProgramming, EraseProgramAndVerifyReadBack)
{
    for (int set : {1, 2}) {
        SCOPED_TRACE(set);
        fresh_bench();
        auto chip = set == 1 ? bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY)
                             : bench_with(amd(24), "CFI_128Mb", 16u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        EXPECT_TRUE(engage());
        EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
        expect_image(*chip);
        const std::string name = set == 1 ? "TVF64P30B" : "AMX128S";
        const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
        EXPECT_NE(std::find(infos.begin(), infos.end(),
                            "Programming status: verify on flash device 1 (" + name +
                                ") at device chain position 1 is successful"),
                  infos.end());
        EXPECT_NE(std::find(infos.begin(), infos.end(), "Performing verification on device(s)"), infos.end());
    }
}

TEST_F(PflProgramming, AReadBackMismatchNamesTheFirstDifferingByte)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_VERIFY);
    load_with_one_wrong_bit(*chip, 0x21010);
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Verify (address 0x00021010)  failure on device number 1"),
              errors.end());
}

TEST_F(PflProgramming, BlankCheck)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_BLANK_CHECK);
    chip->set_bytes(0x20000, std::vector<uint8_t>(0x20000, 0xFF));
    EXPECT_TRUE(engage());
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Programming status: blank check on flash device 1 (TVF64P30B) at device chain position 1 is "
                        "successful"),
              infos.end());

    sink.clear();
    chip->set_bytes(0x21100, {0x00});
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Blank-Check (address 0x00021100)  failure on device number 1"),
              errors.end());
}

TEST_F(PflProgramming, TheBlockCrcOfKnownBytes)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(PGME_PFL_ALGORITHM::block_crc(digits, 9), 0x31C3);
    const std::vector<uint8_t> blank(2048, 0xFF);
    EXPECT_EQ(PGME_PFL_ALGORITHM::block_crc(blank.data(), 2048), 0xF653);
}

TEST_F(PflProgramming, VerifyByBlockCrc)
{
    cfg_set_user_ini_int_value(97, 0x100, false);
    for (unsigned clock : {8000000u, 24000000u}) {
        SCOPED_TRACE(clock);
        fresh_bench();
        cable->set_parameter("JtagClock", clock);
        auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        EXPECT_TRUE(engage());
        const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
        EXPECT_NE(std::find(infos.begin(), infos.end(), "Performing CRC verification on device(s)"), infos.end());
        EXPECT_NE(std::find(infos.begin(), infos.end(),
                            "Programming status: verify on flash device 1  (TVF64P30B) at device chain position 1 is "
                            "successful"),
                  infos.end());
    }
    cfg_set_user_ini_int_value(97, 0, false);
}

TEST_F(PflProgramming, ABlockCrcMismatchNamesTheBlock)
{
    cfg_set_user_ini_int_value(97, 0x100, false);
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_VERIFY);
    load_with_one_wrong_bit(*chip, 0x21010);
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Verify (Block 0x00021000-0x00021800) failure on device number 1"),
              errors.end());
    cfg_set_user_ini_int_value(97, 0, false);
}

TEST_F(PflProgramming, AKeldaFlashIsProgrammedByItsOwnSequence)
{
    CfiParams p = tavio64();
    p.command_set = 0x0200;
    p.device = 0x8881;
    p.buffer_exponent = 9;
    auto chip = bench_with(p, "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    // 0x3000 bytes in 512-byte buffers of the KELDA program command.
    EXPECT_EQ(chip->program_cycles(), 0x3000u / 2);
    EXPECT_EQ(chip->command_count(0xE9), 0x3000u / 512);
    EXPECT_EQ(chip->command_count(0xE8), 0u);
}

TEST_F(PflProgramming, ExamineStoresTheFlashImage)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    node->option_base = 0x7E0000;
    auto chip = std::make_shared<CfiFlash>(tavio64());
    node->add_flash(chip);
    PGM_CHAIN_ELEMENT& e = *chain.back();
    e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("CFI_64Mb", nullptr));
    e.add_child(PGM_POF_BLOCK_PARTITION, "CFI_64Mb", 0, 0, true);
    const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "page_0", PGM_OP_EXAMINE, 0, true);
    e.set_child_range(child, kPartStart, kPartBytes);
    std::vector<uint8_t> content(0x4000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = uint8_t(i * 7 + 1);
    chip->set_bytes(0x20000, content);
    chip->set_bytes(0x60000, {0x55});

    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    const PGMIO_BITFIELD* bits = e.get_bitfield();
    ASSERT_NE(bits, nullptr);
    ASSERT_EQ(bits->get_sec_n_bytes(0), 8u << 20);
    const uint8_t* stored = bits->get_sec_base_address(0);
    // Blocks 0x20000 (holding the partition's start) and 0x22000 are read
    // whole; blocks no partition covers stay 0.
    for (size_t i = 0; i < content.size(); ++i)
        ASSERT_EQ(stored[0x20000 + i], content[i]) << i;
    EXPECT_EQ(stored[0x60000], 0);
    EXPECT_TRUE(e.get_pfl_request_flag());
    EXPECT_FALSE(e.get_qpfl_flag());
    EXPECT_EQ(e.get_child_operation_mask(0), unsigned(PGM_OP_EXAMINE)) << "the CFI child of flash 0";
    EXPECT_TRUE(e.get_child_option_address_flag(0));
    EXPECT_EQ(e.get_child_option_address(0), 0x7E0000u);
}

// The waits before the polls of the two attempts (the recorder merges the
// five 10-ms waits of a set-1 poll into one).
struct POLL_CASE {
    const char* name;
    int set;
    uint64_t first_wait_us;
    uint64_t second_wait_us;
    unsigned polls;
    bool message;
};
const POLL_CASE POLL_CASES[] = {
    // 99 polls 10 ms apart, then 99 polls 50 ms apart; command set 1 posts
    // nothing for a time-out.
    {"StatusRegisterFlash", 1, 10000, 50000, 99, false},
    // 10 polls 150 ms apart, then 10 polls 500 ms apart; the second attempt
    // reports.
    {"AmdFlash", 2, 150000, 500000, 10, true},
};

class PflPollBudget : public PflProgramming, public ::testing::WithParamInterface<POLL_CASE> {};

TEST_P(PflPollBudget, ABusyEraseUsesTheWholeBudgetTwice)
{
    const POLL_CASE& c = GetParam();
    auto chip = c.set == 1 ? bench_with(tavio64(), "CFI_64Mb", 8u << 20)
                           : bench_with(amd(24), "CFI_128Mb", 16u << 20);
    chip->erase_us = 100000000;
    taps[0]->set_recording(true);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(debug_has("erased twice"));
    unsigned first = 0, second = 0;
    for (const sim::TapEvent& e : taps[0]->events()) {
        first += e.kind == sim::TapEvent::Kind::Wait && e.value == c.first_wait_us;
        second += e.kind == sim::TapEvent::Kind::Wait && e.value == c.second_wait_us;
    }
    EXPECT_EQ(first, c.polls);
    EXPECT_EQ(second, c.polls);
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_EQ(std::find(errors.begin(), errors.end(), "Erase failure on device number 1") != errors.end(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Erase, PflPollBudget, ::testing::ValuesIn(POLL_CASES),
                         [](const ::testing::TestParamInfo<POLL_CASE>& info) { return info.param.name; });

TEST_F(PflProgramming, TwoFlashesBehindOneLoaderEachGetTheirImage)
{
    std::shared_ptr<CfiFlash> first, second;
    two_flash_loader(&first, &second);
    PGM_CHAIN_ELEMENT& e = *chain.back();
    e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("CFI_64Mb", nullptr));
    e.add_sec_device(PGM_DEVICE_INDEX::lookup_device("CFI_128Mb", nullptr));
    std::vector<uint8_t> one(8u << 20, 0xFF), two(16u << 20, 0xFF);
    for (unsigned i = 0; i < 0x800; ++i) {
        one[0x10000 + i] = uint8_t(i);
        two[0x40000 + i] = uint8_t(~i);
    }
    auto* bits = new PGMIO_BITFIELD("flash.pof", 0);
    bits->set_sec_data(0, one.data(), unsigned(one.size() * 8));
    bits->set_sec_data(1, two.data(), unsigned(two.size() * 8));
    e.set_bitfield(bits);
    const uint64_t starts[2] = {0x10000, 0x40000};
    for (unsigned f = 0; f < 2; ++f) {
        e.set_child_flash_index(e.add_child(PGM_POF_BLOCK_PARTITION, "CFI", 0, 0, true), f);
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "page", PGM_OP_PROGRAM | PGM_OP_VERIFY, 0, true);
        e.set_child_flash_index(child, f);
        e.set_child_range(child, starts[f], 0x800);
    }
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    for (unsigned i = 0; i < 0x800; ++i) {
        ASSERT_EQ(first->byte_at(0x10000 + i), uint8_t(i));
        ASSERT_EQ(second->byte_at(0x40000 + i), uint8_t(~i));
    }
    EXPECT_EQ(first->byte_at(0x40000), 0xFF);
    EXPECT_EQ(second->byte_at(0x10000), 0xFF);
}

// --- Programming through the loader's state machine.

struct PathCase {
    const char* name;
    uint8_t version;
    unsigned set;
    uint8_t buffer_exponent;
    bool default_mode;
    bool state_machine;
    uint32_t param;
    uint32_t buffer_command;
};

// 16-bit flash, 64-byte buffers: 32 words, 35 (set 1) or 37 (set 2)
// writes per buffer, bit 10 for set 1; version 5 loads 12 bits and a 16-bit
// buffer command.
const PathCase PATH_CASES[] = {
    {"V8Set1", 8, 1, 6, false, true, 35 | 1 << 10, 0xE8 | 31 << 8},
    {"V8Set2", 8, 2, 6, false, true, 37, 0x25 | 31 << 8},
    {"V7Set1", 7, 1, 6, false, true, 35 | 1 << 10, 0xE8 | 31 << 8},
    {"V5Set1", 5, 1, 6, false, true, 35 | 1 << 10, 0xE8 | 31 << 8},
    {"V6HostDriven", 6, 1, 6, false, false, 0, 0},
    {"V4HostDriven", 4, 1, 6, false, false, 0, 0},
    {"DefaultModeHostDriven", 8, 1, 6, true, false, 0, 0},
};

class PflPath : public PflProgramming, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PflPath, ChoosesTheRoutineAndProgramsTheImage)
{
    const PathCase& c = GetParam();
    CfiParams p = c.set == 1 ? tavio64() : amd(24);
    p.buffer_exponent = c.buffer_exponent;
    auto chip = bench_with(p, c.set == 1 ? "CFI_64Mb" : "CFI_128Mb", c.set == 1 ? 8u << 20 : 16u << 20,
                           PGM_OP_PROGRAM, c.version);
    if (!c.default_mode)
        cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    EXPECT_EQ(loader->sm_entries() > 0, c.state_machine);
    EXPECT_FALSE(loader->in_state_machine());
    if (c.state_machine) {
        EXPECT_EQ(loader->sm_param(), c.param);
        EXPECT_EQ(loader->sm_buffer_command(), c.buffer_command);
        // 0x3000 bytes in 64-byte buffers, no erase block written twice.
        EXPECT_EQ(loader->sm_operations(), 0x3000u / 64);
        EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000}));
        EXPECT_TRUE(debug_has("programming operation is successful"));
    }
}

INSTANTIATE_TEST_SUITE_P(Programming, PflPath, ::testing::ValuesIn(PATH_CASES),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return i.param.name; });

// The stream is paced after each buffer with d x (cable MHz) Run-Test/Idle
// clocks for a delay of d us, 10 more when that is a multiple of 8 (every
// delay on a slow cable, which counts 8 MHz). The cable sees them after the
// buffer's 1-bit close with its 2 clocks, and on a fast cable with 2 extra
// idle clocks after the buffer wait of 288 clocks per buffer byte.
struct PACE_CASE {
    const char* name;
    unsigned clock_hz;
    unsigned typical_us; // the first-pass delay (0: the plain rule's none)
    uint64_t pace;
    uint64_t buffer_wait;
};
const PACE_CASE PACE_CASES[] = {
    {"NoDelay", 8000000, 0, 10, 0},
    {"OneMicrosecondSlowCable", 8000000, 1, 18, 0},
    {"OneMicrosecondAt12MHz", 12000000, 1, 12, 64 * 288},
    {"TwoMicrosecondsAt12MHz", 12000000, 2, 34, 64 * 288},
};

class PflPacing : public PflProgramming, public ::testing::WithParamInterface<PACE_CASE> {};

TEST_P(PflPacing, EachBufferIsFollowedByItsPacingClocks)
{
    const PACE_CASE& c = GetParam();
    cable->set_parameter("JtagClock", c.clock_hz);
    if (c.typical_us) {
        // The typical delay from the first pass on, and the typical time set.
        cfg_set_value("PGM_PFL_FIFOSM_N_SECOND_ATTEMPTS", "0");
        cfg_set_value("PGM_FLASH_BUFF_PGM_PULSE_US", std::to_string(c.typical_us));
    }
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    taps[0]->set_recording(true);
    EXPECT_TRUE(engage());
    taps[0]->set_recording(false);
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    const uint32_t user0 = opcode("vr1k05", DEVDB_INSTR_USER0);
    const auto& events = taps[0]->events();
    unsigned closes = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        if (events[i].kind != sim::TapEvent::Kind::DataScan || events[i].instruction != user0 ||
            events[i].value != 1)
            continue;
        ++closes;
        ASSERT_EQ(events[i + 1].kind, sim::TapEvent::Kind::Idle) << i;
        ASSERT_EQ(events[i + 1].value, 2 + c.buffer_wait + c.pace) << i;
    }
    EXPECT_EQ(closes, 0x3000u / 64) << "one close per 64-byte buffer";
}

INSTANTIATE_TEST_SUITE_P(StateMachine, PflPacing, ::testing::ValuesIn(PACE_CASES),
                         [](const ::testing::TestParamInfo<PACE_CASE>& i) { return i.param.name; });

TEST_F(PflProgramming, WordProgrammingThroughTheStateMachine)
{
    for (unsigned set : {1u, 2u}) {
        SCOPED_TRACE(set);
        fresh_bench();
        cfg_set_value("PGM_FLASH_USE_WORD_PGM_MODE", "on");
        auto chip = bench_with(set == 1 ? tavio64() : amd(24), set == 1 ? "CFI_64Mb" : "CFI_128Mb",
                               set == 1 ? 8u << 20 : 16u << 20);
        cfg_clear_value("PGM_PFL_DEFAULT_MODE");
        EXPECT_TRUE(engage());
        cfg_clear_value("PGM_FLASH_USE_WORD_PGM_MODE");
        expect_image(*chip);
        // Two writes per word; set 2 adds the three of the unlock bypass.
        EXPECT_EQ(loader->sm_param(), set == 1 ? (2u | 1 << 10 | 1 << 11) : (2u | 3 << 8 | 1 << 11));
        EXPECT_EQ(loader->sm_operations(), 0x3000u / 2);
        EXPECT_EQ(debug_has("issuing unlock bypass reset command"), set == 2);
    }
}

TEST_F(PflProgramming, AnOverflowingFifoIsRewrittenWithTheTypicalDelay)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    // Far slower than the unpaced stream, fast enough for the typical delay.
    chip->buffer_program_us = 200;
    EXPECT_TRUE(engage());

    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    EXPECT_TRUE(debug_has("FULL_BIT == 1"));
    EXPECT_TRUE(debug_has("error: PGME_PFL_FIFOSM_FULL, scfifo is overloaded, operation aborted"));
    EXPECT_TRUE(debug_has("reprogramming block 0x00020000: block size 0x20000"));
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Programming status: reprogramming flash memory at byte address 0x00021000"),
              infos.end());
    // Erased before the first pass and again before the second.
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000, 0x20000}));
}

TEST_F(PflProgramming, AFlashErrorOnEveryPassEndsAfterTheRetries)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    chip->program_error = true;
    EXPECT_FALSE(engage());
    EXPECT_TRUE(debug_has("error: PGME_PFL_FIFOSM_ERROR, programming operation failed with error"));
    EXPECT_TRUE(debug_has("reprogramming attempt(s) failed"));
    EXPECT_TRUE(debug_has("programming block 0x00020000: block size 0x20000, using delay of 0us"));
    // Three passes: delays none, typical, maximum; erase before each repeat.
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000, 0x20000, 0x20000}));
    EXPECT_FALSE(loader->in_state_machine());
}

TEST_F(PflProgramming, APartitionStartingInsideABufferIsWrittenWordByWordUpToItsBoundary)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    chain.back()->set_child_range(1, kPartStart + 0x10, kPartBytes - 0x10);
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    for (uint64_t a = kPartStart; a < kPartStart + 0x10; ++a)
        ASSERT_EQ(chip->byte_at(a), 0xFF) << std::hex << a;
    for (uint64_t a = kPartStart + 0x10; a < kPartStart + kPartBytes; ++a)
        ASSERT_EQ(chip->byte_at(a), image[a]) << std::hex << a;
    // 0x30 bytes as 24 single words to the buffer boundary, then whole
    // 64-byte buffers.
    EXPECT_EQ(loader->sm_operations(), 24u + (kPartBytes - 0x40) / 64);
    EXPECT_EQ(chip->command_count(0x40), 24u);
}

// The words up to the buffer boundary go through, the buffers after it
// overflow the FIFO on every pass: the block's attempts are counted across
// both parts, so the call ends after the retries (three passes, the block
// erased before each repeat) instead of starting the block afresh forever.
TEST_F(PflProgramming, ABlockWhoseBuffersFailAfterItsFirstWordsEndsAfterTheRetries)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    chain.back()->set_child_range(1, kPartStart + 0x10, kPartBytes - 0x10);
    chip->buffer_program_us = 100000;
    EXPECT_FALSE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    EXPECT_TRUE(debug_has("reprogramming attempt(s) failed"));
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000, 0x20000, 0x20000}));
    EXPECT_EQ(chip->command_count(0x40), 3 * 24u) << "the words before the boundary, once a pass";
    EXPECT_FALSE(loader->in_state_machine());
}

TEST_F(PflProgramming, AKeldaFlashGoesThroughTheStateMachineWhenAreaProgrammingIsOff)
{
    CfiParams p = tavio64();
    p.command_set = 0x0200;
    p.device = 0x8881;
    p.buffer_exponent = 9;
    auto chip = bench_with(p, "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    cfg_set_value("PGME_PFL_KELDA_AREA_PROGRAMMING", "off");
    EXPECT_TRUE(engage());
    cfg_clear_value("PGME_PFL_KELDA_AREA_PROGRAMMING");
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    // The 512-byte buffer is used as 64 bytes: 32 words, 35 writes, the
    // KELDA buffer command.
    EXPECT_EQ(loader->sm_param(), 35u | 1 << 10 | 1 << 12);
    EXPECT_EQ(loader->sm_buffer_command(), 0xE9u | 31 << 8);
    EXPECT_EQ(chip->command_count(0xE9), 0x3000u / 64);
}

// The loader's leave (code 15) lost with its host packet, before the
// re-erase of a block whose first pass overflowed the FIFO, or at the end of
// the call: the call fails there with the hub's error, the loader gets no
// erase after it, and a block left half written never passes as programmed.
struct LEAVE_CASE {
    const char* name;
    uint64_t buffer_program_us; // 200 us: the first pass overflows the FIFO
    bool written;               // the partition holds the file's bytes
};

const LEAVE_CASE LEAVE_CASES[] = {
    {"BeforeTheReErase", 200, false},
    {"AtTheEnd", 0, true},
};

class PflLostLeave : public PflProgramming, public ::testing::WithParamInterface<LEAVE_CASE> {};

TEST_P(PflLostLeave, FailsTheCallWithTheHubError)
{
    const LEAVE_CASE& c = GetParam();
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    chip->buffer_program_us = c.buffer_program_us;
    hub->fail_node_access({0, PflLoaderNode::SM_LEAVE, 1, 1});
    EXPECT_FALSE(engage());
    EXPECT_EQ(hub->failed_node_accesses(), 1u);
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Unexpected error in JTAG server -- error code 13"),
              errors.end());
    EXPECT_EQ(chip->erased_blocks(), (std::vector<uint64_t>{0x20000})) << "no erase after the lost leave";
    EXPECT_FALSE(debug_has("reprogramming block 0x00020000: block size 0x20000"));
    bool written = true;
    for (uint64_t a = kPartStart; a < kPartStart + kPartBytes; ++a)
        written = written && chip->byte_at(a) == image[a];
    EXPECT_EQ(written, c.written);
}

INSTANTIATE_TEST_SUITE_P(StateMachine, PflLostLeave, ::testing::ValuesIn(LEAVE_CASES),
                         [](const ::testing::TestParamInfo<LEAVE_CASE>& i) { return i.param.name; });

// A dual-die flash of two 32-Mbit dies, each with its own command state,
// holds the file's bytes in a partition of each die, and each die reads its
// status (as a program there leaves a status-register die). Each block's
// read-back first resets the die it reads: at the upper die's base, or for
// KELDA flash at the block itself, on a byte-wide bus as on a 16-bit one.
struct DIE_CASE {
    const char* name;
    bool byte_bus;
    bool kelda;
};

const DIE_CASE DIE_CASES[] = {
    {"EightBit", true, false},
    {"SixteenBit", false, false},
    {"EightBitKelda", true, true},
    {"SixteenBitKelda", false, true},
};

class PflDualDie : public PflProgramming, public ::testing::WithParamInterface<DIE_CASE> {};

TEST_P(PflDualDie, ReadsBackEachDieAfterResettingIt)
{
    const DIE_CASE& c = GetParam();
    // A byte-wide chip answers one-byte ids, which no part lists.
    cfg_set_value("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "on");
    CfiParams p = tavio64();
    p.dual_die = true;
    p.size_exponent = 22;
    p.regions = {{32, 128 * 1024}};
    if (c.byte_bus) {
        p.organisation = CfiParams::X8;
        p.interface_code = 2;
    }
    if (c.kelda) {
        p.command_set = 0x0200;
        p.device = 0x8881;
        p.buffer_exponent = 9;
    }
    auto node = add_loader(8, c.byte_bus ? PflLoaderNode::BUS_8 : PflLoaderNode::BUS_16, 23);
    auto chip = add_chip(*node, p, nullptr, "CFI_64Mb");
    ASSERT_EQ(chip->size_bytes(), 8u << 20);

    constexpr uint64_t kLower = 0x100000, kUpper = 0x500000, kBytes = 0x4000;
    image.assign(8u << 20, 0xFF);
    uint32_t x = 7;
    for (uint64_t start : {kLower, kUpper}) {
        for (uint64_t a = start; a < start + kBytes; ++a) {
            x = x * 1103515245u + 12345u;
            image[a] = uint8_t(x >> 16);
        }
        chip->set_bytes(start, std::vector<uint8_t>(image.begin() + start, image.begin() + start + kBytes));
        // 0x70, read status, at the partition's block (bus units).
        chip->write(start / (c.byte_bus ? 1 : 2), 0x70);
    }
    PGM_CHAIN_ELEMENT& e = *chain.back();
    auto* bits = new PGMIO_BITFIELD("flash.pof", 0);
    bits->set_sec_data(0, image.data(), unsigned(image.size() * 8));
    e.set_bitfield(bits);
    e.set_child_operation_mask(0, 0);
    for (uint64_t start : {kLower, kUpper}) {
        const unsigned child = e.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", PGM_OP_VERIFY, 0, true);
        e.set_child_range(child, start, kBytes);
    }

    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_TRUE(errors.empty()) << errors.front();
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Performing verification on device(s)"), infos.end())
        << "the read-back method";
}

INSTANTIATE_TEST_SUITE_P(Verify, PflDualDie, ::testing::ValuesIn(DIE_CASES),
                         [](const ::testing::TestParamInfo<DIE_CASE>& i) { return i.param.name; });

// The on-chip compare has no caller among the engine's steps: it is run on
// an algorithm of its own over the bench.
TEST_F(PflProgramming, OnChipCompareOfAGroupOfBlocks)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_VERIFY | PGM_OP_BLANK_CHECK);
    // The partition's two 8-KB blocks hold the file's bytes.
    chip->set_bytes(0x20000, std::vector<uint8_t>(image.begin() + 0x20000, image.begin() + 0x24000));
    auto pfl = algorithm();
    ASSERT_TRUE(pfl->init(0));
    EXPECT_EQ(pfl->on_chip_verify(0xFFFFFFFF, true), 1u);
    EXPECT_EQ(loader->compare_groups(), 1u) << "both blocks in one group";
    EXPECT_EQ(loader->compare_blocks(), 2u);
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Performing on-chip verification on device(s)"), infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Programming status: verify on flash device 1  (TVF64P30B) at device chain position 1 is "
                        "successful"),
              infos.end());

    // One wrong bit in the second block: that block is named, and with the
    // debug switch the word that differs.
    sink.clear();
    cfg_set_value("PGME_PFL_ON_CHIP_DEBUG", "on");
    chip->set_bytes(0x22010, {uint8_t(image[0x22010] ^ 0x40)});
    EXPECT_EQ(pfl->on_chip_verify(0xFFFFFFFF, true), 0u);
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Verify (Block 0x00022000-0x00024000) failure on device number 1"),
              errors.end());
    EXPECT_TRUE(debug_has("On chip verification fail: 2 blocks, status is 0x0001"));
    const unsigned sent = image[0x22010] | (image[0x22011] << 8);
    const unsigned seen = (image[0x22010] ^ 0x40) | (image[0x22011] << 8);
    EXPECT_TRUE(debug_has(VORDAN::fmt_sprintf("On chip debug: 1 : 8: 0x%08llX vs 0x%08llX", (unsigned long long)sent,
                                              (unsigned long long)seen)));
    cfg_set_value("PGME_PFL_ON_CHIP_DEBUG", "off");

    // Blank check: the written partition is not blank from its first block.
    sink.clear();
    EXPECT_EQ(pfl->on_chip_verify(0xFFFFFFFF, false), 0u);
    const std::vector<std::string> blank = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(blank.begin(), blank.end(),
                        "Blank-Check (Block 0x00020000-0x00022000) failure on device number 1"),
              blank.end());
    chip->set_bytes(0x20000, std::vector<uint8_t>(0x4000, 0xFF));
    sink.clear();
    EXPECT_EQ(pfl->on_chip_verify(0xFFFFFFFF, false), 1u);
    pfl->end(0);
}

// Blocks of the flash that need the maximum buffer time overflow the FIFO
// at no delay and at the typical delay; only the maximum delay writes them.
// A block of typical speed is written at the first pass.
TEST_F(PflProgramming, ABlockNeedingTheMaximumTimeIsWrittenAtTheMaximumDelay)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    cfg_clear_value("PGM_PFL_DEFAULT_MODE");
    for (uint64_t a = 0x60000; a < 0x61000; ++a)
        image[a] = uint8_t(a * 13);
    chain.back()->get_bitfield()->set_sec_data(0, image.data(), unsigned(image.size() * 8));
    const unsigned child = chain.back()->add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", PGM_OP_PROGRAM, 0, true);
    chain.back()->set_child_range(child, 0x60000, 0x1000);
    chip->slow_blocks = {0x20000};
    chip->buffer_program_max_us = 700; // the record's typical 150 us, maximum 800 us
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    expect_image(*chip);
    for (uint64_t a = 0x60000; a < 0x61000; ++a)
        ASSERT_EQ(chip->byte_at(a), image[a]) << std::hex << a;
    EXPECT_TRUE(debug_has("reprogramming attempt 1, using delay of 150us (typical delay attempts=1, maximum delay "
                          "attempts=0)"));
    EXPECT_TRUE(debug_has("reprogramming attempt 2, using delay of 800us (typical delay attempts=1, maximum delay "
                          "attempts=1)"));
    EXPECT_TRUE(debug_has("programming block 0x00060000: block size 0x20000, using delay of 0us"));
    const std::vector<uint64_t>& erased = chip->erased_blocks();
    EXPECT_EQ(std::count(erased.begin(), erased.end(), 0x20000), 3);
    EXPECT_EQ(std::count(erased.begin(), erased.end(), 0x60000), 1);
}

// A bit that will not program passes the program step, whose status
// reports success, and fails the verify of either method at its address.
TEST_F(PflProgramming, ABitThatWillNotProgramFailsTheVerify)
{
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc);
        fresh_bench();
        cfg_set_user_ini_int_value(97, crc ? 0x100 : 0, false);
        auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        uint64_t at = kPartStart + 0x900;
        while (image[at] & 0x40)
            ++at;
        chip->stuck_bits[at] = 0x40;
        EXPECT_FALSE(engage());
        EXPECT_EQ(chip->byte_at(at), image[at] | 0x40);
        const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
        EXPECT_EQ(std::find(errors.begin(), errors.end(), "Program failure on device number 1"), errors.end());
        const uint64_t block = at & ~uint64_t(0x7FF);
        const std::string expected =
            crc ? VORDAN::fmt_sprintf("Verify (Block 0x%08X-0x%08X) failure on device number 1", unsigned(block),
                                      unsigned(block + 0x800))
                : VORDAN::fmt_sprintf("Verify (address 0x%08X)  failure on device number 1", unsigned(at));
        EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end()) << expected;
    }
    cfg_set_user_ini_int_value(97, 0, false);
}

// A word program that fails once is written again with the longer pulse
// and the flash ends up holding the image.
TEST_F(PflProgramming, AProgramErrorOnceIsRepeatedWithALongerPulse)
{
    cfg_set_value("PGM_FLASH_USE_WORD_PGM_MODE", "on");
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    chip->program_failures = 1;
    EXPECT_TRUE(engage());
    cfg_clear_value("PGM_FLASH_USE_WORD_PGM_MODE");
    EXPECT_TRUE(debug_has("programming block again with 200us pulse"));
    EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty());
    expect_image(*chip);
}

// Buffered programming polls the status once, after the erase block's last
// buffer, and the chip's error bit holds since the last poll: a failure of
// the block's first buffer shows only there. The repeat writes every buffer
// the poll covered, so the flash holds the image without a verify.
TEST_F(PflProgramming, AFailedEarlyBufferIsWrittenAgainWithTheBlock)
{
    auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
    chip->program_failures = 1;
    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    EXPECT_TRUE(debug_has("programming block again with 800us pulse"));
    EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty());
    expect_image(*chip);
    const unsigned buffers = unsigned(kPartBytes / 64);
    EXPECT_EQ(chip->command_count(0xE8), 2 * buffers) << "each buffer of the block written twice";
}

// When a partition that is not selected follows the selected one inside
// the same erase block, the block's last data buffer is never written, so
// the poll that answers for the selected partition's buffers comes after
// the block loop. A failure once is repeated there; one that persists
// fails the pass with the program failure.
TEST_F(PflProgramming, BuffersBeforeAnUnselectedPartitionInTheirBlockAreStillPolled)
{
    constexpr uint64_t kOtherStart = kPartStart + kPartBytes, kOtherBytes = 0x1000;
    for (bool persists : {false, true}) {
        SCOPED_TRACE(persists);
        fresh_bench();
        cfg_set_value("PGM_PFL_PGM_N_RETRY", "3");
        auto chip = bench_with(tavio64(), "CFI_64Mb", 8u << 20);
        for (uint64_t a = kOtherStart; a < kOtherStart + kOtherBytes; ++a)
            image[a] = uint8_t(a * 7);
        PGM_CHAIN_ELEMENT& e = *chain.back();
        e.get_bitfield()->set_sec_data(0, image.data(), unsigned(image.size() * 8));
        const unsigned other = e.add_child(PGM_POF_BLOCK_PARTITION, "flash.pof", 0, 0, true);
        e.set_child_range(other, kOtherStart, kOtherBytes);
        if (persists)
            chip->program_error = true;
        else
            chip->program_failures = 1;

        EXPECT_EQ(engage(), !persists);
        EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
        EXPECT_TRUE(debug_has("programming block again with 800us pulse"));
        const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
        if (persists) {
            EXPECT_EQ(count_of(209048), 1u);
            EXPECT_NE(std::find(errors.begin(), errors.end(), "Program failure on device number 1"), errors.end());
            EXPECT_TRUE(debug_has("programming block again with 1600us pulse"));
            continue;
        }
        EXPECT_TRUE(errors.empty());
        expect_image(*chip);
        EXPECT_EQ(chip->command_count(0xE8), 2 * unsigned(kPartBytes / 64)) << "each buffer written twice";
        for (uint64_t a = kOtherStart; a < kOtherStart + kOtherBytes; ++a)
            ASSERT_EQ(chip->byte_at(a), 0xFF) << std::hex << a << ": the unselected partition stays erased";
    }
}

// A POF file from tools/ with the images of two flashes becomes a
// parallel-loader element: engage erases, programs and verifies each
// flash's partition, the rest of each flash untouched.
TEST_F(PflProgramming, ProgramsTwoFlashesFromAPofFile)
{
    std::shared_ptr<CfiFlash> first, second;
    two_flash_loader(&first, &second);
    first->set_bytes(0x20000, std::vector<uint8_t>(0x20000, 0x00));
    first->set_bytes(0x50000, {0x12});
    second->set_bytes(0x3000, {0x34});
    PGM_CHAIN_ELEMENT& e = *chain.back();
    e.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    e.set_file_path(FIO_PATH(std::string(PGM_PFL_FIXTURE_DIR) + "/two_flashes.pof"));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&e, false, nullptr, true, PGMIO_CONFIG_SCHEME(0), false, false,
                                                        false));
    EXPECT_TRUE(e.is_pfl());
    ASSERT_EQ(e.get_n_sec_devices(), 2u);
    EXPECT_EQ(e.get_sec_device(1)->get_name(), "CFI_128Mb");
    EXPECT_EQ(e.get_bitfield()->get_sec_pfl_ip_version(0), 8u);
    EXPECT_EQ(e.get_bitfield()->get_sec_n_bytes(1), 16u << 20) << "padded to the flash";
    EXPECT_EQ(e.get_bitfield()->get_sec_base_address(0)[0x20FFF], 0xFF) << "blank outside the partitions";
    ASSERT_EQ(e.get_n_children(), 4u);
    EXPECT_EQ(e.get_child_user_display_name(3), "page_1_0");
    EXPECT_EQ(e.get_child_option_address(3), 0x7E0000u);
    EXPECT_EQ(e.get_operation_mask(), 0u);

    EXPECT_TRUE(engage());
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
    const std::vector<uint8_t> one = sim::example_bitstream(0x30000, 5), two = sim::example_bitstream(0x2000, 6);
    for (uint64_t a = 0x21000; a < 0x24000; ++a)
        ASSERT_EQ(first->byte_at(a), one[a]) << std::hex << a;
    for (uint64_t a = 0x1000; a < 0x1800; ++a)
        ASSERT_EQ(second->byte_at(a), two[a]) << std::hex << a;
    EXPECT_EQ(first->byte_at(0x20000), 0xFF) << "the partition's erase block";
    EXPECT_EQ(first->byte_at(0x50000), 0x12);
    EXPECT_EQ(second->byte_at(0x0FFF), 0xFF);
    EXPECT_EQ(second->byte_at(0x3000), 0xFF) << "the partition's erase block";
    EXPECT_EQ(second->byte_at(0x20000), 0xFF);
    const std::vector<std::string> infos = texts_of(MSG_RECORD::INFO);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Programming status: verify on flash device 2 (AMX128S) at device chain position 1 is "
                        "successful"),
              infos.end());
}

TEST(PflFifoDelay, FollowsTheRulesAcrossBlocks)
{
    // typical 100, maximum 800; defaults of two uses each.
    PGME_PFL_ALGORITHM::N_TYP_ATTEMPTS = 2;
    PGME_PFL_ALGORITHM::N_MAX_ATTEMPTS = 2;
    struct Step {
        unsigned attempt, delay;
    };
    PGME_PFL_ALGORITHM::FIFO_DELAY d;
    // Block 1 fails twice, block 2 once: two typical and one maximum use.
    for (const Step& s : {Step{1, 0}, Step{2, 100}, Step{3, 800}, Step{1, 0}, Step{2, 100}})
        EXPECT_EQ(d.choose(s.attempt, 100, 800), s.delay) << s.attempt;
    // Typical becomes the first-attempt delay.
    EXPECT_EQ(d.choose(1, 100, 800), 100u);
    EXPECT_TRUE(d.typ_default);
    EXPECT_EQ(d.choose(2, 100, 800), 800u);
    // Two maximum uses: the maximum is the default from now on.
    EXPECT_EQ(d.choose(1, 100, 800), 800u);
    EXPECT_TRUE(d.max_default);
    EXPECT_EQ(d.choose(2, 100, 800), 1600u);
    EXPECT_EQ(d.choose(1, 100, 800), 800u);

    PGME_PFL_ALGORITHM::N_TYP_ATTEMPTS = 0;
    PGME_PFL_ALGORITHM::FIFO_DELAY fresh;
    EXPECT_EQ(fresh.choose(1, 100, 800), 100u);
    PGME_PFL_ALGORITHM::N_TYP_ATTEMPTS = 2;
}

} // namespace
} // namespace pfltest
