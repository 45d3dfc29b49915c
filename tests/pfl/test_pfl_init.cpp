// The parallel flash loader's bridge and identification on simulated
// loaders and CFI flash chips: naming from the query tables, loader
// versions, grants, address sizes and cable speeds, engage with init and
// end, faulty query answers and the selection of flashes. The tests assert
// what the loader saw, the records init filled, the names and the messages.
#include "pfl_fixtures.h"

#include "vordan_fmt.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace pfltest {
namespace {

// --- Naming: one table of query tables and what init makes of them.

struct NAMING_CASE {
    // GoogleTest appends this to the test name, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    PflLoaderNode::Bus bus;
    // Fills a default-constructed CfiParams. The test calls it once and builds the low chip, and
    // for a pair the high chip too, from the one result.
    std::function<void(CfiParams&)> chip;
    bool pair; // two chips side by side
    // Two values are not INI switches but markers the test intercepts: "raw-garbage" replaces the
    // whole query answer, and "no-pri" spoils one byte of it. Any other non-null string is set to
    // "on" in the configuration.
    const char* ini; // an INI switch turned on, or null
    // The name the naming path returns for the flash. Empty means it could not be named, and the
    // test then also expects the element's request flag to be clear.
    std::string expected;
    // The part name in the flash record, separate from the name above: with the mismatch switch
    // on, a flash can be named CFI_64Mb by its size while its record stays "unknown".
    const char* record;
    // 0 means no command set was found. The test then skips the read-array check and expects that
    // a pair has been given up as a pair.
    unsigned command_set;
    unsigned width;
    // 0 turns off the checks of both mode and buffer, so the buffer value of such a row is not
    // compared with anything.
    unsigned mode;
    // Usable buffer in bytes over the full bus width, so a pair counts both chips: two 64-byte
    // buffers give 128.
    unsigned buffer;
    // CANT_RECOGNIZE_FLASH_DEVICE is posted (an identified flash without a
    // match, quiet or not).
    bool unrecognized = false;
    // The erase-block regions init decoded, in use order (unchecked when
    // empty).
    std::vector<sim::CfiRegion> regions = {};
};

void none(CfiParams&) {}

// Each row pairs a chip description with the name and record init must derive from it. The sizes
// follow from the exponents: 2^24 bytes is 16 MiB, hence CFI_128Mb, and 2^27 bytes is 128 MiB,
// hence CFI_1Gb. The expected name is empty wherever the flash must stay unnamed.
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
         // Each chip has 2^26 bytes, which is 64 MiB or 512 Mbit, and a buffer of 2^9 = 512 bytes.
         // Side by side they give the name 2*CFI_512Mb and a 1024-byte buffer.
         p = tavio64();
         p.device = 0x8962;
         p.size_exponent = 26;
         p.buffer_exponent = 9;
     },
     true, nullptr, "2*CFI_512Mb", "TVF512G18", 1, 32, 2, 1024},
    {"UnknownOneMbitWithMismatchAllowed", PflLoaderNode::BUS_16,
     [](CfiParams& p) {
         // 2^17 bytes is 128 KiB or 1 Mbit, and the two 64 KiB blocks add up to the same size. A
         // buffer exponent of 0 stands for no buffer, so the record must show 0 bytes and not 2^0
         // = 1.
         p = tavio64();
         p.device = 0x1234;
         p.size_exponent = 17;
         p.buffer_exponent = 0;
         p.regions = {{2, 64 * 1024}};
     },
     false, "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", "CFI_1Mb", "unknown", 1, 16, 1, 0},
    {"UnknownWithoutMismatchAllowed", PflLoaderNode::BUS_16,
     [](CfiParams& p) {
         // The same kind of unlisted id without the switch: the command set, width and buffer are
         // still decoded from the query, but the flash gets no name and
         // CANT_RECOGNIZE_FLASH_DEVICE is posted.
         p = tavio64();
         p.device = 0x1234;
     },
     false, nullptr, "", "unknown", 1, 16, 1, 64, true},
    {"PairOf4GbitIsCapped", PflLoaderNode::BUS_2X16,
     [](CfiParams& p) {
         // 2^29 bytes is 512 MiB or 4 Gbit per chip, which 4096 blocks of 128 KiB fill exactly.
         // The size in the name stops at 2 Gbit per chip, while the part is still matched as
         // TVF04GP.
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
         // The three regions given here differ from the expected ones in both count and size, so
         // the row fails if init takes them from the query instead of from the part's own table.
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

// Checks the same flash along two paths. First the name lookup runs by itself and must be quiet
// and leave the loader again; then a separate algorithm object runs init so that its record can be
// inspected. The order matters, because the count of leaves is read before the second path adds
// its own.
TEST_P(PflNaming, NamesTheFlashFromItsQueryTable)
{
    const NAMING_CASE& c = GetParam();
    auto node = add_loader(8, c.bus, 23);
    CfiParams p;
    c.chip(p);
    // Both chips share one set of parameters but are separate objects, so each keeps its own
    // command state. A null high chip makes it a single flash.
    auto low = std::make_shared<CfiFlash>(p);
    std::shared_ptr<CfiFlash> high = c.pair ? std::make_shared<CfiFlash>(p) : nullptr;
    if (c.ini && std::string(c.ini) == "raw-garbage")
        low->set_raw_query(std::vector<uint8_t>(64, 0x5A));
    else if (c.ini && std::string(c.ini) == "no-pri") {
        // Only one byte of an otherwise good table changes. The main query still decodes, so the
        // row expects command set 1 and width 16, but the extended query is not accepted and the
        // flash stays unnamed.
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
    // Without a command set the row makes no claim about the mode the chip was left in.
    if (c.command_set != 0) {
        EXPECT_TRUE(low->in_read_array());
    }
    // Compares both ways: the message must appear in the one row that sets the flag and must be
    // absent from all the others.
    EXPECT_EQ(posted(ID_CANT_RECOGNIZE), c.unrecognized);
    if (c.expected.empty()) {
        EXPECT_FALSE(chain[0]->get_pfl_request_flag());
    }

    // The record init filled, seen on an object of its own.
    auto pfl = algorithm();
    const std::string whole = "CFI_1Gb";
    chain[0]->setup_cfi_child_device(&whole, 1, false);
    // The result is not checked here because some rows describe a flash that init rejects. Even
    // then exactly one record must exist, which the assertion below needs before it takes element
    // 0.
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
    // A pair remains a pair only when it was matched. In UnmatchedPairIsNotNamed init falls back
    // to a single 32-bit flash with command set 0, so this must be false although two chips are
    // fitted.
    EXPECT_EQ(pfl->dual_16bit(), c.pair && c.command_set != 0);
    if (!c.regions.empty()) {
        const CFI_struct* cfi = pfl->cfi(0);
        ASSERT_NE(cfi, nullptr);
        // A fatal check, because the loop below indexes the decoded table by the expected count.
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
        // Each version needs a bench of its own; otherwise the second loader would join the chain
        // behind the first and chain[0] would still be the old one.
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
    // An entry that is already there shows that the list is appended to and not replaced when all
    // flashes are identified.
    std::vector<std::string> names = {"kept"};
    programmer.get_cfi_name_list(&names, chain, 0, 2);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "CFI_64Mb", "CFI_128Mb"}));
    EXPECT_EQ(node->leaves(), 1u);

    // One flash that cannot be identified empties the list.
    node->flash(1).set_raw_query(std::vector<uint8_t>(8, 0));
    // Emptied beforehand so that anything left afterwards comes from the second call. Flash 0
    // still answers properly, and its name must not remain as a partial result.
    names.clear();
    programmer.get_cfi_name_list(&names, chain, 0, 2);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(chain[0]->get_pfl_request_flag());
}

TEST_F(PflLoader, ATopBootFlashHasItsRegionsReversed)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = amd(24);
    // Given in the order of the query: 255 blocks of 64 KiB, then 8 of 8 KiB, together 16 MiB =
    // 2^24 bytes. With boot byte 3 the flash is reported as top boot, and the 8 small blocks must
    // come first in the decoded table.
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
    // One die: 4 x 32 KiB + 31 x 128 KiB = 4 MiB = 2^22 bytes, or 32 Mbit. The record counts both
    // dies, hence its size of 64.
    p.regions = {{4, 32768}, {31, 131072}};
    add_chip(*node, p);
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->init(0));
    const auto& r = pfl->flash_records()[0];
    EXPECT_EQ(r.dual_die, 1u);
    EXPECT_EQ(r.size, 64u) << "two 32-Mbit dies";
    const CFI_struct* cfi = pfl->cfi(0);
    // The second die's regions start at index 4, not directly behind the first die's two, and run
    // in reverse order: the 31 large blocks first, then the 4 small ones.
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
    // Several bus widths are tried on the way to this failure, yet the user must see one error
    // only and not one for each try.
    EXPECT_EQ(count_of(ID_DEVICE_SIID_ERROR), 1u);
    EXPECT_TRUE(internal_errors().empty());
    pfl->end(0);
}

TEST_F(PflLoader, FlashCountsFollowTheLoaderVersion)
{
    // Version 5: 23-bit INFO and one flash whatever the loader holds;
    // version 6 reads the count from 32-bit INFO.
    auto old_loader = add_loader(5, PflLoaderNode::BUS_16, 23);
    // Two chips are fitted behind the version 5 loader so that the expected count of 1 can only
    // come from the version rule, not from what is there.
    add_chip(*old_loader, tavio64());
    add_chip(*old_loader, tavio64());
    auto new_loader = add_loader(6, PflLoaderNode::BUS_16, 23, "vr1k10");
    for (int i = 0; i < 3; ++i)
        add_chip(*new_loader, tavio64());
    connect();
    EXPECT_EQ(programmer.get_n_cfi_flash(chain, 0), 1u);
    // N_INFO_BITS belongs to the class and not to an object: it shows the loader queried last, so
    // it has to be read between the two calls.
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
        // The first object serves the version 6 loader and is gone before the second one starts.
        // What can carry over is class-wide state such as the INFO width of 32 bits, which init
        // for the version 5 loader must bring back to 23.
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

// One behaviour of the loader when asked for the flash: it grants after delay_us, or not at all
// when never is set. granted is the result expected from init, given a limit of 60 seconds.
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
        // One line for each full 500 ms: 10000000 / 500000 = 20 for the ten-second case, and 0
        // when the grant comes at once.
        EXPECT_EQ(lines, unsigned(c.delay_us / 500000));
        // The two seconds on top leave room for the rest of init, which identifies the flash after
        // the grant.
        EXPECT_LT(waited, c.delay_us + 2000000);
    } else {
        EXPECT_GE(waited, 60000000u);
        EXPECT_LE(waited, 62000000u);
        // 60 seconds at one line per 500 ms make 120 lines. The upper bound allows three more for
        // the time by which the wait may overrun.
        EXPECT_GE(lines, 120u);
        EXPECT_LE(lines, 123u);
    }
    // Only the first message that mentions the silicon ID is compared. In the AtOnce case no
    // waiting line is posted, so the loop may find nothing, and that is not an error.
    for (const std::string& t : posted_texts())
        if (t.find("silicon ID") != std::string::npos) {
            EXPECT_EQ(t, "Device 1 silicon ID is not ready - waiting for pfl_flash_access_granted to be asserted");
            break;
        }
    pfl->end(0);
}

INSTANTIATE_TEST_SUITE_P(Loaders, PflGrant, ::testing::ValuesIn(GRANT_CASES),
                         [](const ::testing::TestParamInfo<GRANT_CASE>& info) { return info.param.name; });

// width is the address size the loader reports, in bits. The bus decides how many bits its ADDRESS
// register really has.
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
    // Replaces the whole description with a 32-bit part that keeps only the device id, since the
    // 16-bit one does not suit this bus.
    if (c.bus == PflLoaderNode::BUS_32)
        p = st32(p.device);
    add_chip(*node, p);
    auto pfl = algorithm();
    EXPECT_TRUE(pfl->init(0));
    EXPECT_EQ(pfl->ip_size(), c.width);
    // The register has one bit more than reported on a byte-wide bus and one less on a 32-bit bus:
    // a reported 27 gives 28 bits at 8-bit width, 34 gives 33 at 32-bit width, and at 16-bit width
    // 34 stays 34. ip_size() keeps the reported number in all three.
    EXPECT_EQ(node->address_bits(), c.width + (c.bus == PflLoaderNode::BUS_8 ? 1 : c.bus == PflLoaderNode::BUS_32 ? -1 : 0));
    pfl->end(0);
}

INSTANTIATE_TEST_SUITE_P(Loaders, PflAddressSize,
                         ::testing::Values(ADDRESS_CASE{19, PflLoaderNode::BUS_16}, ADDRESS_CASE{26, PflLoaderNode::BUS_16},
                                           ADDRESS_CASE{27, PflLoaderNode::BUS_8}, ADDRESS_CASE{34, PflLoaderNode::BUS_8},
                                           ADDRESS_CASE{34, PflLoaderNode::BUS_32}, ADDRESS_CASE{34, PflLoaderNode::BUS_16}),
                         [](const ::testing::TestParamInfo<ADDRESS_CASE>& info) {
                             // Builds names such as 27Bits8. Width and bus are both needed,
                             // because 34 appears with all three buses and GoogleTest rejects
                             // duplicate names.
                             return std::to_string(info.param.width) + "Bits" +
                                    std::to_string(info.param.bus == PflLoaderNode::BUS_8    ? 8
                                                   : info.param.bus == PflLoaderNode::BUS_16 ? 16
                                                                                             : 32);
                         });

// A cable clock with two optional INI values, null leaving a switch unset, and what init must make
// of them: whether the cable counts as fast, the MHz it calculates with, and the extra idle
// clocks.
struct CABLE_CASE {
    const char* name;
    unsigned clock_hz;
    const char* force;
    const char* extra;
    bool fast;
    // Not simply the clock in MHz. A slow cable counts as 8 whatever its clock, a fast one is
    // rounded down (10000001 Hz gives 10), and a cable forced to be fast counts as 24 even at 6
    // MHz.
    unsigned mhz;
    // 0 on a slow cable and 2 by default on a fast one. A configured value is brought into the
    // range 1 to 3, so 0 gives 1, while 7 and -1 both give 3.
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
    // Records only what init does, so the scans examined below belong to it.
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
    // Starts at 1 and stops one short of the end because the body reads the events on both sides
    // of i. With fewer than three events it does not run at all.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        // Looks for the first 17-bit data scan under USER0 that has idle clocks directly before
        // it. Scans of another length, or under another instruction, are passed over.
        if (events[i].kind != sim::TapEvent::Kind::DataScan || events[i].instruction != user0 ||
            events[i].value != 17 || events[i - 1].kind != sim::TapEvent::Kind::Idle)
            continue;
        EXPECT_EQ(events[i + 1].kind, sim::TapEvent::Kind::Idle);
        // A lower bound and not an exact count, because idle clocks that follow one another show
        // up as a single event: the 2 after this scan can be merged with those that precede the
        // next one.
        EXPECT_GE(events[i + 1].value, 2u);
        if (c.fast) {
            EXPECT_GE(events[i - 1].value, c.extra_clocks);
        }
        checked = true;
        break;
    }
    // Without this the test would pass when no matching scan was found and nothing had been
    // compared.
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
    // 64 blocks of 128 KByte are 8 MByte, which is the 64 Mbit of this part.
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
    // Stops the test before back() is called on an empty vector, which would be undefined
    // behaviour.
    ASSERT_FALSE(node->info_writes().empty());
    // The last INFO write must carry both of its low bits together. The other bits are masked out
    // and not checked.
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
    // Goes through all recorded events, since the instruction may be followed by others before
    // engage returns.
    for (const sim::TapEvent& e : taps[0]->events())
        seen = seen || (e.kind == sim::TapEvent::Kind::Instruction && e.value == reconfigure);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(node->gone()) << "not through the loader";
}

TEST_F(PflLoader, EngageWithoutALoaderFails)
{
    // A hub without any node on it. The element has to be marked as a loader and given its flash
    // by hand, because add_loader would also put a node on the hub.
    add_part("vr1k05", 0).attach(std::make_shared<sim::DebugHub>());
    chain.back()->set_pfl(true);
    add_flash_child(0);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(ID_SFL_NOT_FOUND));
    EXPECT_TRUE(internal_errors().empty());
}

// Another application's hold on the loader's device is the JTAG server's to
// say, not a loader that is missing.
TEST_F(PflLoader, ADeviceAnotherApplicationHoldsIsSaidAsTheChainInUse)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    add_chip(*node, tavio64());
    // The hold is placed after the loader and chip are set up, so what engage meets is a complete
    // bench whose device belongs to someone else.
    cable->hold_device(0, "OtherProgrammer");
    EXPECT_FALSE(engage());
    const std::vector<std::string> errors = texts_of(MSG_RECORD::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Device chain in use"), errors.end())
        << ::testing::PrintToString(errors);
    EXPECT_FALSE(posted(ID_SFL_NOT_FOUND));
    EXPECT_FALSE(node->requested());
    EXPECT_TRUE(internal_errors().empty());
}

// --- Faulty inputs: a clear failure or the sound reading, never an overread.

TEST_F(PflLoader, AFiveRegionFlashIsWalkedOverAllItsRegions)
{
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    CfiParams p = tavio64();
    // In the CFI layout the regions take 4 bytes each from 0x2D on, so five of them reach up to
    // 0x40. The extended query is placed at 0x50 to stay clear of them.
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
    // The same geometry as in the test before, so the different outcome comes from the AMD
    // description alone.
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
    // The table claims 255 regions, far more than the decoded structure has room for, so the count
    // must be limited before it drives a loop.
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
    // 2^30 bytes is the first size beyond the 4 Gbit that can still be matched. The larger
    // exponents also catch a size computed before it is checked: a shift by 60 does not fit 32
    // bits, and one by 255 does not fit 64 bits either.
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
// On this bus each table byte takes two bytes of the 576-byte answer, so the signature lies at
// start, +2 and +4, the major version at +6 and the minor at +8. At 566 the minor sits at 574 and
// still fits; at 568 it would be at 576 and is left out; at 570 the major falls out as well; at
// 572 the third signature letter does.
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
    // The chip's table address counts table bytes, half of the offset in the answer. All starts
    // are even, so the division loses nothing.
    p.primary_table = uint16_t(c.start / 2);
    add_chip(*node, p);
    auto pfl = algorithm();
    EXPECT_EQ(pfl->init(0), c.identified);
    // Checked both ways, so the row at 536 also proves that no such line is written when
    // everything fits.
    EXPECT_EQ(debug_has(VORDAN::fmt_sprintf(
                  "ExtQuery will not unpack completely,  starting offset %d will exceed CFI Query byte size",
                  int(c.start))),
              c.partial);
    const CFI_struct* cfi = pfl->cfi(0);
    ASSERT_NE(cfi, nullptr);
    // At 572 the first letter alone would still fit, but 0 is expected: the signature is taken as
    // a whole or not at all.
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
    // Added directly to the node because the two halves differ. The flash child must then be added
    // separately.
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
    // The record of the first flash stays complete although init as a whole fails on the second.
    EXPECT_STREQ(pfl->flash_records()[0].name, "TVF64P30B");
    EXPECT_TRUE(posted(ID_DEVICE_SIID_ERROR));
    pfl->end(0);
}

// The loader's flash count against the flashes the element is set up for:
// each flash is identified against its record and programmed from its page,
// so any difference fails before a flash is touched, with an error that
// names the device.
struct FLASH_COUNT_CASE {
    const char* name;
    unsigned chips;
    int reported; // the count the loader reports, -1: its chips
    unsigned element_flashes;
};

// Each row breaks a different pair of the three counts. In the first, one chip and one element
// flash agree but the loader claims 2; in the other two the loader reports its chips correctly and
// the element is set up for one too few or one too many.
const FLASH_COUNT_CASE FLASH_COUNT_CASES[] = {
    {"LoaderReportsAFlashItLacks", 1, 2, 1},
    {"ElementSetUpForOneOfTwo", 2, -1, 1},
    {"ElementSetUpForAFlashTheLoaderLacks", 1, -1, 2},
};

class PflFlashCount : public PflLoader, public ::testing::WithParamInterface<FLASH_COUNT_CASE> {};

TEST_P(PflFlashCount, FailsBeforeAnyFlashIsTouched)
{
    const FLASH_COUNT_CASE& c = GetParam();
    auto node = add_loader(8, PflLoaderNode::BUS_16, 23);
    for (unsigned i = 0; i < c.chips; ++i) {
        // The chips are built by hand and the children added in a loop of their own, so that the
        // number of chips and the number of element flashes can differ.
        auto chip = std::make_shared<CfiFlash>(tavio64());
        sim::Tap* at = taps.back();
        // Gives the chip the cable's time. The lambda keeps a plain pointer to the tap, so the tap
        // must exist for as long as the chip asks for the time.
        chip->clock_us = [at] { return at->cable().now_us(); };
        node->add_flash(chip);
    }
    for (unsigned f = 0; f < c.element_flashes; ++f)
        add_flash_child(f, "CFI_64Mb", PGM_OP_PROGRAM);
    node->reported_flash_count = c.reported;
    EXPECT_FALSE(engage());
    EXPECT_EQ(count_of(ID_DEVICE_SIID_ERROR), 1u);
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
    EXPECT_EQ(node->bus_writes(), 1u) << "no flash is queried: the one write is end's reset";
    EXPECT_EQ(node->leaves(), 1u) << "end leaves the loader";
    EXPECT_FALSE(posted(ID_OPERATION_SUCCEEDED));
}

INSTANTIATE_TEST_SUITE_P(Counts, PflFlashCount, ::testing::ValuesIn(FLASH_COUNT_CASES),
                         [](const ::testing::TestParamInfo<FLASH_COUNT_CASE>& info) { return info.param.name; });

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
        // A scope of its own ends the first object before the second begins, so only class-wide
        // state, such as FLASH_DEFAULT_MODE, could still carry the defaults of 200 us over to the
        // known part.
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
    // mkstemp writes the final name into this array, so it cannot be a string literal, and the six
    // X must stay at its end.
    char path[] = "/tmp/pgm_pfl_userXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The scope closes the stream and so flushes the file before init reads it.
        std::ofstream f(path);
        f << "# name manufacturer device second typ_word max_word typ_buf max_buf tavio\n";
        f << "too few fields\n";
        // The only line with all nine fields: word times 11 and 22, no buffer times. The other
        // tests get the name TVF64P30B for this flash, so a record with the long name shows that
        // the user's entry wins over the built-in one. The comment line and the short line must be
        // skipped without spoiling it.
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
    // The first switch allows overriding and the second is the value to apply. Both are set once
    // and must hold for the two passes, since the version 4 pass expects the message saying that
    // the override was not applied.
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
    // The mask comes first and the child second. After the three calls only child 2 asks for
    // programming, so the selection must step over flashes 0 and 1.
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
    // Page 7 occurs only on the other element, so it would stand out in the list if that element's
    // children were collected too.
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
    // A fixed start value makes every run produce the same tables, so a failing round can be
    // repeated.
    uint32_t x = 12345;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after very short
        // periods.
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
        // Runs the low byte of the command set through 0 to 4, each of them in 12 of the 60
        // rounds, so that decoding reaches the branches of the different command sets more often
        // than random values would. The high byte stays random.
        table[0x13] = uint8_t(round % 5);
        chip->set_raw_query(table);
        auto pfl = algorithm();
        pfl->init(0);
        // Called whether or not init succeeded, since the same loader and chip serve the next
        // round.
        pfl->end(0);
    }
    EXPECT_TRUE(internal_errors().empty()) << internal_errors().front();
}

} // namespace
} // namespace pfltest
