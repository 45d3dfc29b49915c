// The serial-flash loader's discovery, identification and set-up on
// simulated benches: FPGAs whose designs hold a loader node on their debug
// hub, with serial flashes on the loader's chip selects. The tests drive
// init, read_jic_silicon_id, end and engage, and assert what the loader and
// the flashes saw and hold and what was posted.
#include "sfl_bench.h"

#include "flashdb_parts.h"
#include "nv_config_cases.h"
#include "sim_tap.h"
#include "sup_gen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using namespace sfltest;

// --- Discovery and identification, one loader of each generation ------------------

struct GenerationCase {
    // Also the gtest name of the case, so it may hold only letters, digits and underscores.
    const char* name;
    // Version of the simulated loader. The release check splits the cases on it: 0 ends with
    // another instruction than 1 and up.
    unsigned version;
    const char* flash;
    // The silicon id as it stands in the posted message, compared as text and not as a number.
    const char* id_text;
};

// The bench comes from SflBench and the case from gtest, which builds a new fixture for each case,
// so chain, messages and flashes do not carry over from one to the next.
class SflGenerations : public SflBench, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(SflGenerations, InitIdentifiesTheFlashAndEndReleasesTheLoader)
{
    const GenerationCase& c = GetParam();
    // The plain device takes tap 0 and pushes the loader to tap 1. Messages count devices from
    // one, which is why the expected text says device 2. A mix-up of tap and message number would
    // show here.
    add_plain("vr1k10");
    auto node = add_loader(c.version, {c.flash});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(texts_with_id(ID_DISPLAY_SIID), std::vector<std::string>{std::string("Device 2 silicon ID is ") + c.id_text});
    // Access is still held after init, because the flash operations that follow need it. Only end
    // gives it back.
    EXPECT_TRUE(node->granted());
    EXPECT_EQ(node->protocol_errors(), 0u);
    EXPECT_TRUE(sfl->end());
    EXPECT_FALSE(node->granted()) << "the loader was released";
    // The instruction log is in load order, so its last entry is what the release loaded: 0xF00
    // for versions 1 and up, 0x001 for version 0.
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
    // The simulated flash is a LORIXS16 in each case, so its 8-bit id is 0x14 throughout. What
    // varies is the part the image names and the capacity byte of the JEDEC id.
    struct Case {
        const char* name;
        const char* image;
        uint8_t capacity; // of the flash's JEDEC id, 0: the part's own
        bool identified;
        // How many times init may load the loader instruction 0x400. Zero proves that the 8-bit id
        // was enough.
        unsigned jedec_reads;
    } cases[] = {
        {"ConfirmedPart", "LORIXS16J", 0, true, 1},
        {"UnknownJedecId", "LORIXS16J", 0x7E, false, 1},
        {"PartWithoutConfirmation", "LORIXS16", 0x7E, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop stays within one fixture, so the bench has to be renewed by hand. Otherwise the
        // next loader would be appended to the chain of the case before and be device 2.
        fresh_bench();
        // fresh_bench leaves the message sink as it is. Without this the id messages of the
        // earlier cases would be counted again.
        sink.clear();
        sim::SpiFlashPart part = spi_part("LORIXS16");
        // Changes the JEDEC answer alone and leaves silicon_id untouched, so the 8-bit id is still
        // recognised while the JEDEC id no longer matches the table.
        if (c.capacity)
            part.capacity = c.capacity;
        // add_loader_of takes the part description itself. add_loader would look the part up by
        // name and lose the altered capacity.
        auto node = add_loader_of(1, std::vector<sim::SpiFlashPart>{part}, c.image);
        start();
        EXPECT_EQ(sfl->init(ALL), c.identified);
        const std::vector<uint32_t>& loaded = node->instructions();
        // Counted before end is called, so the log holds only what init loaded.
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
    // The node line looked up below is a debug record, hence the raised debug level.
    cfg_set_value("pgm_debug_level", "2");
    for (unsigned nodes : {1u, 4u, 8u}) {
        SCOPED_TRACE(nodes);
        fresh_bench();
        sink.clear();
        // The loader is added to the hub after the scratch nodes, so nodes - 1 of them put it at
        // address `nodes`. With nodes = 4 there are three scratch nodes and the loader sits at
        // address 4.
        auto node = add_loader_of(1, std::vector<sim::SpiFlashPart>{spi_part("LORIXS16")}, "LORIXS16", 0x01, nodes - 1);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        EXPECT_TRUE(node->granted());
        EXPECT_EQ(texts_with_id(ID_DISPLAY_SIID), std::vector<std::string>{"Device 1 silicon ID is 0x14"});
        // The bit length of the highest address: 1 is binary 1, 4 is 100 and 8 is 1000, giving
        // widths of 1, 3 and 4. A width taken from nodes - 1 would be one bit short for 4 and 8.
        const unsigned width = nodes == 1 ? 1 : nodes == 4 ? 3 : 4;
        const std::string line = "Device 1 has " + std::to_string(nodes) + " nodes (extra " + std::to_string(width) +
                                 " bits), which SFL active at node " + std::to_string(nodes) + ", hub ir length is 12";
        const std::vector<std::string> debug = texts_of(MSG_RECORD::DEBUG);
        // Other debug records may be posted as well, so the line is searched for and the list is
        // not compared as a whole.
        EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
        EXPECT_TRUE(sfl->end());
        EXPECT_FALSE(node->granted());
        EXPECT_EQ(node->protocol_errors(), 0u);
    }
}

// Works on the bit streams alone, without a bench or a hardware chain. It runs both builders and
// the extractor for each position of the frame in each chain length.
TEST_F(SflBench, StreamBuildersAndExtractorsPlaceTheFrame)
{
    for (unsigned n = 1; n <= 3; ++n) {
        for (unsigned p = 0; p < n; ++p) {
            SCOPED_TRACE(testing::Message() << n << " elements, frame at " << p);
            // `own` keeps the elements alive, while `elems` is the list of plain pointers that the
            // algorithm works on. Both must outlive `algo`.
            std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> own;
            std::vector<PGM_CHAIN_ELEMENT*> elems;
            for (unsigned i = 0; i < n; ++i) {
                own.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device("vr1k05", nullptr)));
                own.back()->set_tap_position(i);
                elems.push_back(own.back().get());
            }
            // The hardware chain is null and the cable id 0, so only methods that do no scan may
            // be called on this object.
            PGME_SFL_ALGORITHM algo(&programmer, &elems, nullptr, 0);
            PGM_BIT_ARRAY frame = PGM_BIT_ARRAY::from_dword(12, 0xA5C), one(1);
            // Elements without a frame share the same one-bit array, which stands for their single
            // bit in the chain. Only position p gets the 12-bit frame.
            PGME_SFL_ALGORITHM::FRAMES frames(n, &one);
            frames[p] = &frame;
            // Filled by the builders through its address. The test owns the buffer it points to at
            // the end and releases it with delete[].
            unsigned char* tdi = nullptr;
            // Reads 12 bits starting at stream bit `at`, lowest bit first within each byte. For at
            // = 2 these are bits 2..7 of byte 0 and then bits 0..5 of byte 1.
            auto bits_at = [&](unsigned at) {
                unsigned v = 0;
                for (unsigned i = 0; i < 12; ++i)
                    v |= unsigned((tdi[(at + i) / 8] >> ((at + i) % 8)) & 1) << i;
                return v;
            };
            // In this order the frame starts at bit 0 whatever p is, and the stream has n bits
            // besides the frame.
            ASSERT_EQ(algo.make_first_to_last_shift_stream(frames, &tdi), 12 + n);
            EXPECT_EQ(bits_at(0), 0xA5Cu);
            // In this order each other element adds one bit, so the length is 12 + n - 1. The n -
            // 1 - p elements after the frame's own come first: with n = 3 and p = 0 the stream has
            // 14 bits and the frame starts at bit 2, with p = 2 it starts at bit 0.
            ASSERT_EQ(algo.make_last_to_first_shift_stream(frames, &tdi), 12 + n - 1);
            EXPECT_EQ(bits_at(n - 1 - p), 0xA5Cu) << "the elements after it come first";

            // An answer one bit after the header of the elements after it.
            std::vector<unsigned char> tdo(8, 0);
            // Places 0x3C9 in the zeroed buffer, lowest bit first, from bit n - 1 - p on. At most
            // bit 2 + 11 = 13 is written, well inside the 8 bytes.
            for (unsigned i = 0; i < 12; ++i)
                if ((0x3C9u >> i) & 1)
                    tdo[(n - 1 - p + i) / 8] |= (unsigned char)(1u << ((n - 1 - p + i) % 8));
            PGM_BIT_ARRAY answer(12);
            // One entry per element, null where no answer is wanted. Only position p has an array
            // to fill.
            std::vector<PGM_BIT_ARRAY*> out(n, nullptr);
            out[p] = &answer;
            // The length passed is 12 + n, one bit more than the 12 + n - 1 that the answer and
            // the other elements take up. With the last argument false the surplus bit is
            // tolerated.
            ASSERT_TRUE(algo.extract_enhanced_tdo_data(tdo.data(), 12 + n, out, n - 1 - p, p, 0, false));
            EXPECT_EQ(answer.get_data_in_dword(0, 12), 0x3C9u);
            // The same call with the last argument true demands the exact length, so it is refused
            // and posts an internal error, which the count at the end of the test relies on.
            EXPECT_FALSE(algo.extract_enhanced_tdo_data(tdo.data(), 12 + n, out, n - 1 - p, p, 0, true))
                << "one bit too many for an exact extraction";
            delete[] tdi;
        }
    }
    // The loops run 1 + 2 + 3 = 6 combinations of length and position, each with one refused
    // extraction. A seventh error would mean that some other call had failed internally.
    EXPECT_EQ(internal_errors().size(), 6u) << "one per refused exact extraction";
}

// The legacy counter window of two loaders at taps 0 and 2 (a plain device
// between them) for one 9-bit frame each.
TEST_F(SflBench, LegacyCountersFrameEachDevicesBits)
{
    // The order of these three calls fixes the taps: loader, plain device, loader. The plain
    // device in between shifts the window of the second loader.
    auto first = add_loader(0, {"LORIXS16"});
    add_plain("vr1k10");
    auto second = add_loader(0, {"LORIXS4"});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    sfl->set_active_device(0, ALL, 0, 0xFFFFFFFF);
    ASSERT_TRUE(sfl->write_enable(ALL, SFL_WRITE_ENABLE));
    // write_enable only queues its scans. Without the flush the windows and status registers read
    // below would be those from before the command.
    flush();
    // Both ends of a window are inclusive, so 0..8 and 11..19 are nine bits each. The second one
    // starts two bits after the end of the first.
    EXPECT_EQ(first->counter_window(), (std::pair<unsigned, unsigned>(0, 8)));
    EXPECT_EQ(second->counter_window(), (std::pair<unsigned, unsigned>(11, 19)));
    // Bit 1 of a serial flash's status register is its write-enable latch, set by the write enable
    // command.
    EXPECT_EQ(first->flash(0).status() & 0x02, 0x02) << "write enable reached both flashes";
    EXPECT_EQ(second->flash(0).status() & 0x02, 0x02);
    sfl->end();
}

// Loaders behind dummy JTAG bits (one-bit positions without IDCODE): the
// algorithm gets the chain as engage hands it over, with a dummy element at
// each of those positions and every element at its physical tap.
class SflBehindDummyBits : public SflBench, public ::testing::WithParamInterface<unsigned> {
protected:
    // Adds the device to the cable only and makes no element in `chain`. The algorithm has to
    // learn of the position through the chain built in the test.
    void add_dummy_bit()
    {
        sim::DeviceDesc desc;
        desc.name = "BOARD_BUFFER";
        // Without an IDCODE and with a one-bit instruction register, the device shows up in the
        // scan chain as nothing but a single bit.
        desc.has_idcode = false;
        desc.ir_length = 1;
        cable->add_device(desc);
    }

    void TearDown() override
    {
        // The algorithm works on the elements of `physical`, so it goes first and the chain after
        // it. gtest calls TearDown after a failed assertion too, so the chain is also returned
        // then.
        sfl.reset();
        PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(physical);
    }

    // The chain with the dummy elements, obtained from PGME_PROGRAMMER and handed back to it in
    // TearDown. It is separate from the bench's `chain`.
    std::vector<PGM_CHAIN_ELEMENT*>* physical = nullptr;
};

// Dummy bits and loaders alternate, which puts the loaders at taps 1 and 3. An algorithm that took
// list positions in `chain` for taps would address positions 0 and 1 and miss them.
TEST_P(SflBehindDummyBits, WriteEnableReachesTheFlashesOfBothLoaders)
{
    add_dummy_bit();
    auto first = add_loader(GetParam(), {"LORIXS16"});
    add_dummy_bit();
    auto second = add_loader(GetParam(), {"LORIXS4"});
    // start() is not used here because it builds the algorithm on `chain`, which lacks the dummy
    // elements. Its steps are repeated with `physical` instead.
    connect();
    physical = PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("SFL Japi Engine", &chain, programmer_chain());
    // Two loader elements from `chain` and one dummy for each of the two extra positions.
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

// Version 0 and version 1 frame their bits in different ways, so the dummy positions are checked
// with both.
INSTANTIATE_TEST_SUITE_P(Sfl, SflBehindDummyBits, ::testing::Values(0u, 1u),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

TEST_F(SflBench, ChipSelectThreeIsAnInternalErrorWithoutScan)
{
    auto node = add_loader(1, {"LORIXS16"});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    sfl->set_active_device(0, ALL, 0, 0xFFFFFFFF);
    // Taken after init and the device selection, so that their scans do not count against the
    // refused call.
    uint64_t scans = cable->stats().dr_scans;
    EXPECT_FALSE(sfl->set_device_ncso(0, 3));
    EXPECT_EQ(cable->stats().dr_scans, scans);
    EXPECT_EQ(internal_errors().size(), 1u);
    // A valid select right after the refused one shows that the error leaves the algorithm usable.
    // The loader has one flash only, so what is checked is the loader's own select value, 2 for
    // chip select 1.
    ASSERT_TRUE(sfl->set_device_ncso(0, 1));
    flush();
    EXPECT_EQ(node->chip_select(), 2u);
    sfl->end();
}

// --- Discovery failures -------------------------------------------------------------

TEST_F(SflBench, VersionsTwoAndThreeAreOneClassOneAndTwoAreNot)
{
    // The versions differ on purpose. Both flashes are alike, so a failure could only come from
    // the version comparison.
    add_loader(2, {"LORIXS16"});
    add_loader(3, {"LORIXS16"});
    start();
    EXPECT_TRUE(sfl->init(ALL));
    sfl->end();
    EXPECT_EQ(count_id(ID_VERSION_INCONSISTENCE), 0u);
}

TEST_F(SflBench, VersionOneWithTwoIsInconsistent)
{
    // Kept so that the test can check below that this loader was never asked for access: the
    // versions are compared before that step.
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
    // The hub is built by hand because add_loader would put a loader on it. The scratch node makes
    // sure that the hub is found and has a node, just not the right one.
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(std::make_shared<sim::ScratchNode>(sim::NodeInfo{110, 113, 1}, 6, 16));
    add_part("vr1k05", 0).attach(hub);
    make_loader_element(*chain.back(), "LORIXS16", 0x01);
    start();
    EXPECT_FALSE(sfl->init(ALL));
    EXPECT_EQ(texts_with_id(ID_SFL_NOT_FOUND), std::vector<std::string>{"Flash Loader IP not loaded on device 1"});
    // end succeeds even though init failed, so a caller may call it in both cases.
    EXPECT_TRUE(sfl->end());
    EXPECT_TRUE(internal_errors().empty());
}

TEST_F(SflBench, AnUngrantedLoaderFailsAfterFiveSeconds)
{
    auto node = add_loader(1, {"LORIXS16"});
    node->set_no_grant(true);
    start();
    // Time is taken from the program's own clock in microseconds, so 5000000 is five seconds. Only
    // the lower bound is checked: init must not give up earlier.
    uint64_t start_us = gen_clock_now_us();
    EXPECT_FALSE(sfl->init(ALL));
    EXPECT_GE(gen_clock_now_us() - start_us, 5000000u);
    EXPECT_EQ(texts_with_id(ID_GRANTED_FAILED),
              std::vector<std::string>{"Serial Flash Loader Active Serial Memory Interface on device 1 is not granted ."});
    sfl->end();
}

TEST_F(SflBench, UnknownDeviceInTheChainStopsInit)
{
    // The bench has a working loader, so init would succeed on `chain`. The unknown element alone
    // makes the difference.
    add_loader(1, {"LORIXS16"});
    start();
    bool made = false;
    const PGM_DEVICE* unknown = PGM_DEVICE_INDEX::lookup_unknown_device(0x12345679, &made, true, 8);
    ASSERT_NE(unknown, nullptr);
    PGM_CHAIN_ELEMENT extra(unknown);
    extra.set_tap_position(1);
    // A copy, because `extra` lives on the stack and must not stay in the bench's own chain after
    // the test.
    std::vector<PGM_CHAIN_ELEMENT*> with_unknown = chain;
    with_unknown.push_back(&extra);
    PGME_SFL_ALGORITHM other(&programmer, &with_unknown, programmer_chain(), cable->persistent_id());
    EXPECT_FALSE(other.init(ALL));
    EXPECT_EQ(count_id(209076), 1u);
    // Preset to nonzero values, so that the zeros expected below prove that the failed read clears
    // its outputs.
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
        // Two flashes really are fitted, so a count of 1 can only come from the way the reported
        // number is read.
        auto node = add_loader(1, {"LORIXS16", "LORIXS16"});
        node->set_reported_flash_count(reported);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        // Both counts are kept per element. The loader is the only element, hence index 0.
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
    // init is not called here. read_jic_silicon_id takes the access for itself and leaves the
    // chain free for others, as checked below.
    unsigned id8 = 0, jedec = 0;
    sfl->m_enhanced_sfl = true;
    EXPECT_EQ(sfl->read_jic_silicon_id(0, id8, jedec), "LORIXS16*2");
    EXPECT_EQ(id8, 0x14u);
    EXPECT_TRUE(free_for_others(0, 0x00C));
    EXPECT_EQ(count_id(ID_DISPLAY_SIID), 0u) << "the naming read posts nothing";
}

TEST_F(SflBench, DifferentCascadedFlashesAreInconsistent)
{
    // Both parts are known to the table and each could be identified alone. It is the comparison
    // between them that fails.
    add_loader(1, {"LORIXS16", "LORIXS4"});
    start();
    EXPECT_FALSE(sfl->init(ALL));
    EXPECT_EQ(count_id(ID_INCONSISTENT_MULTI), 1u);
    sfl->end();
}

TEST_F(SflBench, OnlyThreeOfFiveReportedFlashesAreRead)
{
    // Five are fitted, but reading ends after the third, and the suffix of the name gives the
    // flashes read: *3, not *5.
    add_loader(1, {"LORIXS16", "LORIXS16", "LORIXS16", "LORIXS16", "LORIXS16"});
    start();
    unsigned id8 = 0, jedec = 0;
    EXPECT_EQ(sfl->read_jic_silicon_id(0, id8, jedec), "LORIXS16*3");
}

// --- File checks ---------------------------------------------------------------------

struct FileCase {
    // One image on one set of flashes, with the outcome of init. The test body holds no further
    // conditions by part, so a new rule needs only a new row.
    const char* name;
    unsigned version;
    // The flashes really fitted, on consecutive chip selects.
    std::vector<const char*> flashes;
    const char* image;
    // The number of flashes the file was made for, which is independent of the number fitted. The
    // two are compared during init.
    unsigned file_flashes;
    // Turns on PGME_ALLOW_ALL_SMALLER_FILE, which lets an image for a smaller part through where
    // it would otherwise be refused.
    bool allow_smaller;
    bool accepted;
    // The ids of the error messages in the order posted. The list is compared as a whole, so an
    // additional error fails the case too.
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
    // chain.back() is the element that add_loader has just added, so this must come after it, and
    // before init, which reads the count.
    chain.back()->set_asc_flash_count(c.file_flashes);
    start();
    EXPECT_EQ(sfl->init(ALL), c.accepted);
    std::vector<unsigned> errors;
    // Only errors are collected. Informative messages such as the silicon id are posted in
    // accepted cases as well and would disturb the comparison.
    for (const MSG_RECORD& r : sink.records())
        if (r.kind == MSG_RECORD::ERROR)
            errors.push_back(r.id);
    EXPECT_EQ(errors, c.errors);
    if (!c.mismatch.empty()) {
        EXPECT_EQ(texts_with_id(ID_MISMATCH_SETUP), std::vector<std::string>{c.mismatch});
    }
    sfl->end();
}

// The 512 Mbit image made for two flashes needs 512 / 2 = 256 Mbit in each, hence "2 256 Mb"
// against the one flash that answered. The index counts from one.
const std::string MISMATCH_TEXT =
    "Device at index 1 only supports 256 Mb and larger serial flash devices. Expected serial flash of 2 256 Mb, but "
    "found serial flash devices of 1 256 Mb. Ensure that the flash setup for the programming file and the hardware "
    "is identical.";

// Whether a smaller image passes depends on the flash: the LORIXS4 image is taken on a LORIXS16
// without the option, the LORIXQ128 image on a LORIXQ256 only with it. The 256 Mbit rows use
// version 3, except the one that shows version 2 being refused.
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
    // Version 3, because a lower one is refused with 256 Mbit flashes before the counts would
    // matter.
    auto node = add_loader(3, {"LORIXQ256", "LORIXQ256"}, "LORIXQ512");
    node->set_reported_flash_count(2);
    chain.back()->set_asc_flash_count(2);
    // The second flash does not answer.
    node->flash(1).set_multi_io_only(4);
    start();
    EXPECT_FALSE(sfl->init(ALL));
    // Two messages belong to this failure: the second flash's id cannot be read, and the count
    // found then differs from that of the file.
    EXPECT_EQ(count_id(ID_SIID_ERROR), 1u);
    EXPECT_EQ(texts_with_id(ID_MISMATCH_SETUP), std::vector<std::string>{MISMATCH_TEXT});
    sfl->end();
}

// --- 4-byte addressing -------------------------------------------------------------------

struct FourByteCase {
    const char* flash;
    // Whether the flash is still in 4-byte mode after end. The LORIXQ256 is left in it, the other
    // two are returned to 3-byte mode.
    bool four_byte_after_end;
};

class SflFourByte : public SflBench, public ::testing::WithParamInterface<FourByteCase> {};

TEST_P(SflFourByte, FourByteFlashesAreInFourByteModeAfterInit)
{
    auto node = add_loader(3, {GetParam().flash});
    start();
    ASSERT_TRUE(sfl->init(ALL));
    // The mode command may still be in the queue when init returns, and the flash changes its mode
    // only once the command has run.
    flush();
    EXPECT_TRUE(node->flash(0).four_byte_mode());
    // The loader keeps a flag of its own, which has to agree with the flash. Otherwise one side
    // would send three address bytes where the other expects four.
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
    // Must be set before init. The value is given in wire order, so 0x1234 sends 0x12 first. The
    // first byte is the low byte of the register, which therefore ends up as 0x3412.
    if (c.override_value) {
        cfg_set_value("PGM_LORIXQ_OVERWRITE_AUTO_SETTING", "on");
        cfg_set_value("PGM_LORIXQ_REG_VALUE", "0x1234");
    }
    auto node = add_loader(3, {c.part});
    chain.back()->set_asc_mode_info(c.mode_word);
    // Set before init, which reads the register and decides on a rewrite. For example 0x5F07 &
    // 0x1E is 0x06, which differs from the 0x0E of the expected 0xEF, so 0x5FEF is written; 0x0FEE
    // matches and is left.
    node->flash(0).set_nv_config(c.nv_before);
    start();
    ASSERT_TRUE(sfl->init(ALL));
    EXPECT_EQ(node->flash(0).nv_config(), c.nv_after);
    // Comparing values alone would not notice a rewrite with the same content, so the writes with
    // opcode 0xB1 are counted: none when the register is to stay, otherwise exactly one.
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
        // The opcodes of the reads that succeeded, in order. A lost read does not appear: with
        // 0x85 failing the list ends after the two 0xB5.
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
        // Clears the settings of the previous round, after which the two this test needs are set
        // again.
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
            // sscanf returns 1 only for a record that starts with this text and goes on with a
            // hexadecimal number, so other debug records are passed over.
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
    // Two values that may stay and two that must be rewritten. 0xA2 differs from 0x82 in bit 5
    // only, which is not compared.
    for (unsigned cr : {0x82u, 0xA2u, 0x02u, 0xC2u}) {
        SCOPED_TRACE(cr);
        fresh_bench();
        auto node = add_loader(3, {"SPANDRA256"});
        node->flash(0).set_config_register(uint8_t(cr));
        start();
        ASSERT_TRUE(sfl->init(ALL));
        // Bits 7, 6 and 1 decide, and of these 7 and 1 must be set and 6 clear. 0xA2 & 0xC2 is
        // 0x82 and stays; 0x02 and 0xC2 give 0x02 and 0xC2 and are replaced by 0x82.
        bool left = (cr & 0xC2) == 0x82;
        EXPECT_EQ(node->flash(0).config_register(), left ? cr : 0x82u);
        EXPECT_EQ(node->flash(0).writes(0x01), left ? 0u : 1u);
        sfl->end();
    }
}

TEST_F(SflBench, QuadAndDualOnlyPartsAreRecoveredByPinControl)
{
    // A part that answers on four or two lines only cannot be read in the normal way. The
    // four-line part costs one failed read before the recovery works, the two-line part two.
    for (unsigned width : {4u, 2u}) {
        SCOPED_TRACE(width);
        fresh_bench();
        sink.clear();
        auto node = add_loader(1, {"KESTREL128Q"});
        // Without this the recovery is not possible and init fails, as the test of a loader
        // without quad shows.
        node->set_quad_capable(true);
        node->flash(0).set_multi_io_only(width);
        start();
        ASSERT_TRUE(sfl->init(ALL));
        // The same value the set-up gives a 3-byte part without a dummy count, so the recovered
        // flash ends up configured like one that answered at once.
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
        // The number of data lines: 4 for quad I/O, 2 for dual.
        unsigned mode;
        // Pin values per clock. In quad each nibble goes out high one first with its bits
        // reversed: 0xB1 becomes 0xD, 0x8 and 0xEF becomes 0x7, 0xF. In dual a clock carries two
        // bits, reversed, in bits 3..2 with bits 1..0 held at one: 0xB1 is 10 11 00 01 and becomes
        // 0x7, 0xF, 0x3, 0xB.
        std::vector<unsigned> clocks;
        // A count, so one more than the index of the clock the wait follows: 4 + 1 = 5 in quad and
        // 6 + 1 = 7 in dual.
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
        // The node's list of pin clocks keeps growing over both cases, so the comparison starts
        // where this case began.
        const size_t before = node->pin_clocks().size();
        tap.clear_events();
        tap.set_recording(true);
        ASSERT_TRUE(sfl->set_powerful_initial_numonyx_quad_spi(0xB1, 16, 0xCFEF, c.mode));
        // The scans and the wait are queued until here, so the flush has to come before recording
        // is switched off.
        flush();
        tap.set_recording(false);
        EXPECT_EQ(std::vector<unsigned>(node->pin_clocks().begin() + before, node->pin_clocks().end()), c.clocks);
        // The hub's data scans are the pin clocks.
        unsigned pin_scans = 0, waits = 0, scans_before_wait = 0;
        // Events are in the order they happened. The number of pin scans seen so far is noted when
        // the wait comes by, which gives its place in the sequence.
        for (const sim::TapEvent& e : tap.events()) {
            if (e.kind == sim::TapEvent::Kind::DataScan && e.instruction == user0)
                ++pin_scans;
            if (e.kind == sim::TapEvent::Kind::Wait && e.value == 1300) {
                ++waits;
                scans_before_wait = pin_scans;
            }
        }
        // Each pin clock is a data scan of its own, so the wait can be placed between two clocks.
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
    // Apart from the missing quad capability this is the bench of the recovery test. The read
    // fails once, and no second attempt adds another message.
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
    // Recording starts after init, so only the instructions that end loads are counted.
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
    // The first loader grants access as usual. The failure comes from the second FPGA alone, whose
    // hub has no nodes.
    first->set_no_grant(false);
    chain.back()->set_initiate_configuration_option(true);
    auto hub = std::make_shared<sim::DebugHub>();
    add_part("vr1k05", 0).attach(hub);
    make_loader_element(*chain.back(), "LORIXS16", 0x01);
    start();
    EXPECT_FALSE(sfl->init(ALL));
    sim::Tap& tap = cable->tap(0);
    // The option is set on the first element, but a configuration must not be started when nothing
    // was set up. The events recorded from here on are those of end.
    tap.set_recording(true);
    sfl->end();
    unsigned code = opcode("vr1k05", 28);
    for (const sim::TapEvent& e : tap.events())
        EXPECT_FALSE(e.kind == sim::TapEvent::Kind::Instruction && e.value == code);
}

TEST_F(SflBench, TheJicNameComesFromTheLoader)
{
    add_loader(1, {"LORIXS128"});
    // Only connect is needed, since the programmer is asked for the name directly and no algorithm
    // object of the bench takes part.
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
    // mkstemp is used for a unique file name. The file is opened again by name to write the
    // setting.
    close(fd);
    // The path has to be in the environment before cfg_reset and the first use of the
    // configuration.
    setenv("PGM_USER_INI", name, 1);
    { std::FILE* f = std::fopen(name, "w"); std::fputs("97 = 0x400\n", f); std::fclose(f); }
    cfg_reset();
    add_loader(1, {"LORIXS128"});
    connect();
    unsigned result = 0;
    EXPECT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, &result));
    cfg_reset();
    // The stored index 1 sits at bit 11, which is 0x800, and the detect bit 0x400 is kept, so the
    // value is 0xC00.
    EXPECT_EQ(cfg_get_user_ini_int_value(97, -1), 0x400 | (1 << 11));
    unsetenv("PGM_USER_INI");
    std::remove(name);
    cfg_reset();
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
        // Set on the FPGA's element before the file is read. Afterwards the mask is found on the
        // flash child and the element's own is 0.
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
        // 16 Mbit are 2 MiB, the size of the whole flash and not that of the data in the file.
        ASSERT_EQ(e.get_bitfield()->get_sec_n_bytes(0), 2u << 20);
        // Each fixture file holds its own pattern: 4096 bytes of seed 5 in the generic one, 70000
        // bytes of seed 3 in the other.
        const std::vector<uint8_t> expected = sim::example_bitstream(generic ? 4096 : 70000, generic ? 5 : 3);
        const unsigned char* image = e.get_bitfield()->get_sec_base_address(0);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image));
        // Checks from the end of the pattern to the end of the flash. 0xFF is the erased state, so
        // the padding changes nothing in a blank flash.
        EXPECT_TRUE(std::all_of(image + expected.size(), image + (2u << 20), [](unsigned char b) { return b == 0xFF; }));
    }
}

TEST_F(SflBench, ALoaderElementFromAJicFileIsInitialised)
{
    // The bench is put together by hand because add_loader would also make the element, and here
    // the element has to come from the file.
    auto node = std::make_shared<sim::SflLoaderNode>(1);
    node->add_flash(std::make_shared<sim::SpiFlash>(spi_part("LORIXS16")));
    auto hub = std::make_shared<sim::DebugHub>();
    hub->add_node(node);
    cable->add_device(tapx_sim_part_desc("vr1k05")).attach(hub);
    // Starts without a device, which creation from the file fills in. `elements` owns it and
    // `chain` only points to it.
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
        // `c` is an int so that a data byte of 0xFF can be told from EOF. As a char the loop could
        // stop at the first padding byte.
        while ((c = std::fgetc(f)) != EOF)
            good.push_back((unsigned char)c);
        std::fclose(f);
    }
    struct Damage {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    // Each damaged copy departs from the good file in a single respect, so a refusal can be put
    // down to that.
    std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<unsigned char> bad_magic = good;
    bad_magic[0] = 'X';
    std::vector<unsigned char> many_packets = good;
    // Bytes 8 and 9 set to 0xFF give a packet count far above what the file holds. A reader that
    // trusted it would run past the end.
    many_packets[8] = 0xFF;
    many_packets[9] = 0xFF;
    const Damage cases[] = {{"truncated", truncated}, {"magic", bad_magic}, {"count", many_packets}, {"empty", {}}};
    const std::string path = "/tmp/pgm_sfl_damaged.jic";
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        sink.clear();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // For the empty case nothing is written. Opening with "wb" has already cut the file left
        // by the previous case to zero length.
        if (!d.bytes.empty())
            std::fwrite(d.bytes.data(), 1, d.bytes.size(), f);
        std::fclose(f);
        PGM_CHAIN_ELEMENT e;
        e.set_file_path(FIO_PATH(path));
        EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(&e, false, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                             false, false));
        // A refused file must leave no partly filled image behind on the element.
        EXPECT_FALSE(e.get_bitfield());
        EXPECT_EQ(texts_of(MSG_RECORD::ERROR).size(), 1u);
    }
    std::remove(path.c_str());
}

} // namespace
