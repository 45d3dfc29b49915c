// The active-serial algorithm on simulated benches: one serial flash on the
// cable's active-serial port (or in the programming adapter's socket), the
// host element of its device with an image. The tests run engage as a host
// would, or the algorithm's steps in the driver's order, and assert what the
// flash holds, the commands it was sent, the messages and the progress.
#include "engine_bench.h"

#include "pgm_common.h"
#include "pgmdev_flash_manager.h"
#include "pgme_asc_algorithm.h"
#include "pgmio_bitfield.h"
#include "sim_adapter.h"
#include "sim_cable.h"
#include "sim_socket_flash.h"
#include "sim_spi_flash.h"
#include "spi_parts.h"
#include "nv_config_cases.h"
#include "sup_ini.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using enginetest::EngineBench;
using sfltest::spi_part;
using COMMAND = sim::ActiveSerialFlash::COMMAND;

// Passed as the device index it means no particular device, and get_active_device() returns it
// unchanged.
constexpr unsigned ALL = 0xFFFFFFFF;
// The tests find messages by these numbers, so a reworded text breaks only the cases that compare
// the text as well.
constexpr unsigned ID_DISPLAY_SIID = 209018;
constexpr unsigned ID_SIID_ERROR = 209025;
constexpr unsigned ID_BLANK_CHECK_ERROR = 209026;
constexpr unsigned ID_VERIFY_ERROR = 209027;
constexpr unsigned ID_SPECIAL_SUPPORT = 209074;
constexpr unsigned ID_SECTOR_PROTECT = 209077;
constexpr unsigned ID_CANCELLED = 209028;

// Global because the progress callback is a plain function without a context argument. SetUp and
// fresh() empty it through restart_progress().
std::vector<unsigned> g_progress;
// A stop request once `g_stop_when` holds.
PGME_PROGRAMMER* g_stop_at = nullptr;
// Evaluated inside the progress callback, so a condition that becomes true between two reports
// takes effect at the next one.
std::function<bool()> g_stop_when;

// Runs in the middle of the engine's work. Setting the stop flag here is how a test cancels an
// operation without a second thread.
void on_progress(unsigned percent)
{
    g_progress.push_back(percent);
    if (g_stop_at && g_stop_when && g_stop_when())
        g_stop_at->set_user_stop(true);
}

// Image and flash hold the bits of a byte in opposite order, so each comparison between the two
// goes through this.
unsigned char reversed(unsigned char b) { return PGM_COMMON::reverse_byte(b); }

// A pattern image of `bytes` bytes: random-looking bytes in the first
// `data_bytes`, erased after.
std::vector<unsigned char> pattern(size_t bytes, size_t data_bytes, unsigned seed = 7)
{
    std::vector<unsigned char> v(bytes, 0xFF);
    // The arithmetic wraps in unsigned, which is well defined, so the same seed gives the same
    // bytes on each run.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < std::min(bytes, data_bytes); ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
        // steps.
        v[i] = static_cast<unsigned char>(x >> 16);
    }
    return v;
}

// Joins a simulated flash, a chain element with an image and the programmer. A test adds the flash
// first, then calls engage() for the whole flow or algorithm() for single steps, and afterwards
// reads the flash, the command log, the messages and the progress.
class AscBench : public EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        // The stop pointer is global and must not carry over from another test.
        g_stop_at = nullptr;
        programmer.set_progress_func(on_progress);
        restart_progress();
    }

    // The meter forwards only changes: a value out of range first makes the
    // next 0 show.
    void restart_progress()
    {
        programmer.set_percent_complete(101);
        // Cleared after the call, so that a report of the 101 itself does not end up in the
        // record.
        g_progress.clear();
    }

    // A new empty bench, settings and messages, for tests that run several.
    void fresh()
    {
        // The algorithm goes first, since it was built on the address of the chain that is emptied
        // below, and the port goes before the bench it is plugged into.
        asc.reset();
        port.reset();
        tapx_sim_use_bench(nullptr);
        chain.clear();
        elements.clear();
        cfg_reset();
        sink.clear();
        bench = std::make_shared<sim::Bench>();
        cable = &bench->add_cable("Engine Cable [SIM-1]");
        // A fixed clock without automatic adjustment keeps the simulated time of a command the
        // same from run to run. Tests that depend on timing set their own rate after this.
        cable->define_parameter("JtagClock", 24000000);
        cable->define_parameter("JtagClockAutoAdjust", 0);
        // Makes the next engage() or algorithm() connect again, now to the new bench.
        connected = false;
        restart_progress();
    }
    void TearDown() override
    {
        // Callback and stop pointer are taken away before the base class tears down, so that
        // nothing reports into or stops a programmer that is going away.
        programmer.set_progress_func(nullptr);
        g_stop_at = nullptr;
        EngineBench::TearDown();
    }

    // The flash of `part` on the port and the element of `device` (by
    // default the same part) with `image` (erased when empty).
    sim::SpiFlash& add_flash(sim::SpiFlashPart part, const char* device, unsigned op,
                             std::vector<unsigned char> image = {})
    {
        // The flash part and the device of the element are separate, so a test can pair an image
        // with a flash of another size or id. The returned reference is good as long as port holds
        // the model.
        port = sim::ActiveSerialFlash::plug(*cable, std::make_shared<sim::SpiFlash>(part));
        add_image_element(device, op, std::move(image));
        return port->flash();
    }
    sim::SpiFlash& add_flash(const char* part, unsigned op, std::vector<unsigned char> image = {})
    {
        return add_flash(spi_part(part), part, op, std::move(image));
    }
    // The flash of `part` in the socket of an adapter on the cable, sitting
    // as `contents` says.
    sim::SpiFlash& add_socket_flash(const char* part, unsigned op, std::vector<unsigned char> image,
                                    sim::SocketContents contents = sim::SocketContents::Seated)
    {
        // The order matters here: the cable must have the adapter before the flash can be plugged
        // into the adapter's socket.
        cable->set_features(TAPX_FEATURE_ADAPTER);
        adapter = std::make_shared<sim::ProgrammingAdapter>(9);
        cable->attach_adapter(adapter);
        socket = sim::SocketSerialFlash::plug(*cable, *adapter, std::make_shared<sim::SpiFlash>(spi_part(part)),
                                              contents);
        // An aliasing pointer: it points at the port inside the socket model and shares ownership
        // of the socket. The helpers that read port therefore work the same for a flash on the
        // cable and one in the socket.
        port = std::shared_ptr<sim::ActiveSerialFlash>(socket, &socket->port());
        add_image_element(part, op, std::move(image));
        return port->flash();
    }
    void add_image_element(const char* device, unsigned op, std::vector<unsigned char> image)
    {
        PGM_CHAIN_ELEMENT* e = add_element(device, op);
        const unsigned bits = e->get_device()->get_config_bits();
        // An empty image stands for an erased one of the device's full size, with a byte for every
        // 8 configuration bits.
        if (image.empty())
            image.assign(bits / 8, 0xFF);
        auto* data = new PGMIO_BITFIELD("image", 0);
        data->set_data(image.data(), unsigned(image.size() * 8));
        e->set_bitfield(data);
        // The fixture keeps its own copy in the image's bit order. Examine attaches other data to
        // the element, so the element is no lasting source for comparisons.
        this->image = image;
    }

    // Connects on the first call and reuses the connection later, so a test can change the
    // operation mask and engage again on the same flash contents.
    bool engage(PGM_PROGRAMMING_MODE mode = PGM_MODE_ACTIVE_SERIAL)
    {
        if (!connected) {
            connect();
            connected = true;
        }
        unsigned result = 0;
        return programmer.engage(mode, &chain, false, &result);
    }

    // The algorithm on its own, for the driver's steps one by one.
    PGME_ASC_ALGORITHM& algorithm()
    {
        if (!connected) {
            connect();
            connected = true;
        }
        // The assignment destroys an earlier algorithm after the new one has been built. A test
        // that needs several in a row resets asc between them.
        asc = std::make_unique<PGME_ASC_ALGORITHM>(&programmer, &chain, programmer.get_chain_id());
        return *asc;
    }

    std::vector<std::string> errors() const { return texts_of(MSG_RECORD::ERROR); }

    // Copies the logged commands with this opcode in the order they were sent. The log covers the
    // whole life of the port unless a test clears it.
    std::vector<COMMAND> commands(uint8_t opcode) const
    {
        std::vector<COMMAND> out;
        for (const COMMAND& c : port->log())
            if (c.opcode == opcode)
                out.push_back(c);
        return out;
    }

    // The flash holds the image, bit-reversed, over `bytes` bytes.
    ::testing::AssertionResult holds_image(size_t bytes) const
    {
        // Reading with at() turns a length beyond the flash or the image into an exception instead
        // of a read past the end.
        const std::vector<uint8_t>& m = port->flash().memory();
        for (size_t i = 0; i < bytes; ++i)
            if (m.at(i) != reversed(image.at(i)))
                return ::testing::AssertionFailure() << "byte " << i << " holds " << unsigned(m[i]);
        return ::testing::AssertionSuccess();
    }

    // Another client can open and lock the active-serial port now.
    bool port_free()
    {
        // The checks below run as a second client for the rest of the function, so a lock still
        // held by the programmer makes them fail.
        TAPX_SIM_CLIENT_SCOPE other(tapx_sim_new_client("Other"));
        TAPX_HARDWARE hw;
        if (tapx_find_hardware(cable->persistent_id(), &hw, 0) != 0)
            return false;
        TAPX_OPEN* open = nullptr;
        bool ok = tapx_lock_chain(hw.chain, 0) == 0;
        ok = ok && tapx_open_entire_device_chain(hw.chain, &open, TAPX_CHAIN_ACTIVE_SERIAL, "Other") == 0;
        // The chain lock is needed for the open alone and is given back before the port itself is
        // locked. Each later step is skipped once one has failed.
        tapx_unlock_chain(hw.chain);
        ok = ok && tapx_lock(open, 0, TAPX_PACK_QUEUE) == 0;
        // Closed whether or not the lock was obtained, so that the probe does not occupy the port
        // for the rest of the test.
        if (open)
            tapx_close_device(open);
        return ok;
    }

    // Equal neighbours are allowed. An empty record fails, so an operation that reports nothing
    // does not pass.
    static bool monotonic_to_100(const std::vector<unsigned>& p)
    {
        return !p.empty() && std::is_sorted(p.begin(), p.end()) && p.back() == 100;
    }

    std::shared_ptr<sim::ActiveSerialFlash> port;
    std::shared_ptr<sim::ProgrammingAdapter> adapter;
    std::shared_ptr<sim::SocketSerialFlash> socket;
    std::vector<unsigned char> image;
    std::unique_ptr<PGME_ASC_ALGORITHM> asc;
    // Whether connect() has run for the present bench; fresh() sets it back.
    bool connected = false;
};

// --- Program, verify, examine ---------------------------------------------------------

TEST_F(AscBench, ProgramAndVerifyLeaveTheImageBitReversedInTheFlash)
{
    add_flash("LORIXS4", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, pattern(512 * 1024, 70000));
    // This address lies past the 70000 bytes of data, where the image is blank and programming
    // sends nothing. Only the erase can bring the byte back to 0xFF.
    port->flash().memory()[300000] = 0x00; // erase must clear it
    ASSERT_TRUE(engage());
    EXPECT_TRUE(holds_image(512 * 1024));
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(internal_errors().empty());
    EXPECT_EQ(texts_with_id(ID_DISPLAY_SIID), (std::vector<std::string>{"Device 1 silicon ID is 0x12",
                                                                        "Device 1 silicon ID is 0x12"}));
    // Whole pages of 256 bytes, only where the image is not blank.
    const auto pages = commands(0x02);
    // 70000 bytes need 274 pages, the last one partly filled. A page command has 8 opcode bits, 24
    // address bits and 2048 data bits, 2080 in all.
    EXPECT_EQ(pages.size(), (70000u + 255) / 256);
    for (const COMMAND& c : pages)
        EXPECT_EQ(c.out_bits, 8u + 24 + 8 * 256);
    // Pages are sent one command each: write enable, page, one repeated poll.
    EXPECT_EQ(commands(0x06).size(), pages.size() + 8 /* sectors */);
    EXPECT_EQ(g_progress.back(), 100u);
    EXPECT_EQ(cable->pins() & 2, 2u) << "the pin is released at the end";
    EXPECT_TRUE(port_free());
}

TEST_F(AscBench, AnErasedImageProgramsNothingAndStillReachesOneHundred)
{
    add_flash("LORIXS4", PGM_OP_PROGRAM);
    PGME_ASC_ALGORITHM& a = algorithm();
    ASSERT_TRUE(a.init());
    // Drops what init() reported, so that the sequence checked below is that of program() alone.
    g_progress.clear();
    ASSERT_TRUE(a.program());
    EXPECT_TRUE(commands(0x02).empty());
    EXPECT_TRUE(monotonic_to_100(g_progress));
    EXPECT_TRUE(a.end());
}

// The contents are written straight into the model's memory, so the test does not depend on
// programming having worked.
TEST_F(AscBench, ExamineAttachesTheReversedFlashContents)
{
    sim::SpiFlash& flash = add_flash("LORIXS4", PGM_OP_EXAMINE);
    // i * 7 repeats every 256 bytes, and the second term moves on by one every 512. A read that
    // took its data from a neighbouring 2048-byte block would therefore show.
    for (size_t i = 0; i < flash.memory().size(); ++i)
        flash.memory()[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    ASSERT_TRUE(engage());
    const PGMIO_BITFIELD* got = chain[0]->get_bitfield();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->get_name(), "Programmer");
    ASSERT_EQ(got->get_n_bytes(), flash.memory().size());
    // The step of 997 is odd, so the samples fall on changing offsets within the blocks instead of
    // the same one each time.
    for (size_t i = 0; i < flash.memory().size(); i += 997)
        ASSERT_EQ(got->get_base_address()[i], reversed(flash.memory()[i])) << i;
    // 2048-byte fast reads with their dummy byte.
    for (const COMMAND& c : commands(0x0B))
        EXPECT_EQ(c.out_bits, 40u);
    EXPECT_EQ(commands(0x0B).size(), 512u * 1024 / 2048);
}

TEST_F(AscBench, BlankCheckAndVerifyStopAtTheFirstDifference)
{
    sim::SpiFlash& flash = add_flash("LORIXS4", PGM_OP_BLANK_CHECK);
    // Byte 5000 lies in the third read of 2048 bytes, 4096 to 6143, so exactly three reads show
    // that the check went no further.
    flash.memory()[5000] = 0x7F;
    EXPECT_FALSE(engage());
    EXPECT_EQ(count_id(ID_BLANK_CHECK_ERROR), 1u);
    EXPECT_EQ(commands(0x0B).size(), 3u);
    EXPECT_TRUE(port_free());

    sink.clear();
    // The image is erased, so the same 0x7F is a difference for verify too. The messages were
    // cleared first to count this run by itself.
    chain[0]->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_FALSE(engage());
    EXPECT_EQ(count_id(ID_VERIFY_ERROR), 1u);
}

// --- Identification -----------------------------------------------------------------------

struct IdCase {
    const char* name;
    const char* flash;
    const char* device;
    bool silicon_id; // the flash answers its 8-bit silicon id
    const char* id_text; // null: DEVICE_SIID_ERROR
};

// Takes the bench helpers from AscBench and one row of the table from the parameter interface.
class AscIdentification : public AscBench, public ::testing::WithParamInterface<IdCase> {};

TEST_P(AscIdentification, IdentifiesOrRefusesTheFlash)
{
    const IdCase& c = GetParam();
    sim::SpiFlashPart part = spi_part(c.flash);
    // A zero here keeps the flash from answering the 8-bit id, which leaves its JEDEC id to
    // identify it.
    if (!c.silicon_id)
        part.silicon_id = 0;
    add_flash(part, c.device, PGM_OP_BLANK_CHECK);
    const bool ok = engage();
    if (c.id_text) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(texts_with_id(ID_DISPLAY_SIID),
                  std::vector<std::string>(2, std::string("Device 1 silicon ID is ") + c.id_text))
            << "at init and again at end";
        EXPECT_EQ(count_id(ID_SIID_ERROR), 0u);
    } else {
        // A refused flash gives one error and no id message, and the port must still be released
        // on this way out.
        EXPECT_FALSE(ok);
        EXPECT_EQ(count_id(ID_SIID_ERROR), 1u);
        EXPECT_EQ(count_id(ID_DISPLAY_SIID), 0u);
        EXPECT_TRUE(port_free());
    }
    EXPECT_TRUE(internal_errors().empty());
}

// Both size mismatches are refused: a flash too small for the image and one larger than it. The
// last argument makes the case name the test name, so names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Asc, AscIdentification,
    ::testing::Values(IdCase{"EightBitIdShowsTheVordanId", "LORIXS16", "LORIXS16", true, "0x14"},
                      // The JEDEC answer 0x6E, 0xBA, 0x18 is looked up as 0x18, 0xBA, 0x6E.
                      IdCase{"JedecIdLooksUpInReverseOrder", "LORIXQ128", "LORIXQ128", false, "0x18"},
                      IdCase{"OtherMakersPartShowsItsVordanId", "ATRAL4", "ATRAL4", true, "0x30"},
                      IdCase{"FlashSmallerThanTheImage", "LORIXS4", "LORIXS16", true, nullptr},
                      IdCase{"LargeFlashForASmallImage", "LORIXQ256", "LORIXQ128", true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Erase ------------------------------------------------------------------------------------

TEST_F(AscBench, BulkEraseProgressIsThePollCountSectorEraseStepsBySectors)
{
    struct Case {
        const char* part;
        bool sector_mode;
        // The expected numbers of bulk erase (0xC7), sector erase (0xD8) and flag status (0x70)
        // commands.
        size_t bulk, sectors, flag_reads;
    } cases[] = {
        {"LORIXS4", false, 1, 0, 0},
        {"LORIXS4", true, 0, 8, 0},
        // A flag-status part is always erased by sectors.
        {"KESTREL128Q", false, 0, 256, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + (c.sector_mode ? " sector mode" : " bulk"));
        fresh();
        // Must come after fresh(), which resets the settings, and before the engage that reads it.
        cfg_set_value("pgme_asc_sector_mode", c.sector_mode ? "on" : "off");
        sim::SpiFlash& flash = add_flash(c.part, PGM_OP_ERASE);
        // A flash full of zeros makes a sector left out by the erase visible in the check below.
        std::fill(flash.memory().begin(), flash.memory().end(), 0x00);
        ASSERT_TRUE(engage());
        EXPECT_TRUE(std::all_of(flash.memory().begin(), flash.memory().end(), [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(commands(0xC7).size(), c.bulk);
        EXPECT_EQ(commands(0xD8).size(), c.sectors);
        EXPECT_EQ(commands(0x70).size(), c.flag_reads);
        std::vector<unsigned> expected{0};
        if (c.bulk) {
            // 20 ms of erase, calls of 100 polls 100 µs apart: calls 0 and 1.
            expected.push_back(1);
        } else {
            // Rebuilds the reported percentages, leaving out repeats as the meter does. With 8
            // sectors these are 0, 12, 25, 37, 50, 62, 75 and 87; with 256 sectors they run from 0
            // to 99.
            for (size_t i = 0; i < c.sectors; ++i) {
                unsigned p = unsigned(100 * i / c.sectors);
                if (p != expected.back())
                    expected.push_back(p);
            }
        }
        expected.push_back(100);
        EXPECT_EQ(g_progress, expected);
    }
}

TEST_F(AscBench, AFlashStuckBusyFailsTheEraseWithoutAMessageOfItsOwn)
{
    sim::SpiFlash& flash = add_flash("LORIXS4", PGM_OP_ERASE);
    PGME_ASC_ALGORITHM& a = algorithm();
    ASSERT_TRUE(a.init());
    ASSERT_TRUE(a.check_block_protection());
    // Set after init() and the protection check, because both talk to the flash and the test wants
    // the erase to be the step that fails.
    flash.set_busy_forever(true);
    sink.clear();
    EXPECT_FALSE(a.erase());
    EXPECT_TRUE(errors().empty());
    // The steps run without the driver here, so the test has to give up the port itself before it
    // can be found free.
    EXPECT_TRUE(a.unlock(true));
    EXPECT_TRUE(port_free());
}

// Covers three outcomes for a protected flash: refused when the setting is off, cleared when it is
// on, and refused in spite of the setting for SPANDRA256.
TEST_F(AscBench, BlockProtectionIsRefusedOrClearedByUserIni84)
{
    struct Case {
        const char* part;
        bool clear;
        bool ok;
    } cases[] = {{"LORIXS4", false, false},
                 {"LORIXS4", true, true},
                 {"SPANDRA256", true, false},
                 // A part that starts protected is unprotected by init.
                 {"ATRAL4", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + (c.clear ? " with 84" : ""));
        fresh();
        cfg_set_user_ini_int_value(84, c.clear ? 1 : 0, false);
        // The image has to fit the device: 32 MB for the part whose name starts with S, 512 KB for
        // the others.
        sim::SpiFlash& flash = add_flash(c.part, PGM_OP_ERASE | PGM_OP_PROGRAM, pattern(c.part[0] == 'S' ? 32u << 20 : 512u << 10, 4096));
        // Sets status bits 2 to 4 after the flash is plugged in and before engage, which is when
        // the algorithm first reads them.
        flash.set_status_bits(0x1C);
        flash.set_config_register(0x82); // no configuration write, which would clear the bits
        // Old contents the erase must clear: it follows the status write.
        std::fill(flash.memory().begin(), flash.memory().end(), 0x00);
        EXPECT_EQ(engage(), c.ok);
        EXPECT_EQ(count_id(ID_SECTOR_PROTECT), c.ok ? 0u : 1u);
        // Looks at the last sector, whose index is the sector count minus one. It must still be
        // protected exactly when the run was refused.
        EXPECT_EQ(flash.sector_protected(flash.part().size_bytes / flash.part().sector_bytes - 1), !c.ok);
        if (c.ok) {
            EXPECT_TRUE(holds_image(4096));
        }
        EXPECT_TRUE(port_free());
    }
}

// --- Word mode ---------------------------------------------------------------------------------

TEST_F(AscBench, WordModeRunsOneSequencePerRunOfWords)
{
    std::vector<unsigned char> img(512 * 1024, 0xFF);
    // The addresses come in even and odd pairs, so they make the three words 0x10, 0x12 and 0x20,
    // with a blank gap between the second and the third.
    for (unsigned a : {0x10u, 0x11u, 0x12u, 0x13u, 0x20u, 0x21u})
        img[a] = static_cast<unsigned char>(a);
    sim::SpiFlash& flash = add_flash("SESTRA4", PGM_OP_PROGRAM | PGM_OP_VERIFY, img);
    (void)flash;
    ASSERT_TRUE(engage());
    EXPECT_TRUE(holds_image(img.size()));
    // Words 0x10 and 0x12, then word 0x20: two sequences, each opened with
    // its address and closed by write disable.
    std::vector<size_t> lengths;
    for (const COMMAND& c : port->log())
        if (c.opcode == 0xAD)
            lengths.push_back(c.out_bits);
    // The first word of a sequence carries its address: 8 + 24 + 16 = 48 bits. A following word
    // has just opcode and data, 8 + 16 = 24 bits.
    EXPECT_EQ(lengths, (std::vector<size_t>{48, 24, 48}));
    EXPECT_EQ(commands(0x04).size(), 2u /* sequences */ + 2 /* id reads */ + 1 /* end of program */);
    // Verify reads two bytes a command on these parts.
    EXPECT_EQ(commands(0x0B).size(), img.size() / 2);
}

TEST_F(AscBench, AnUnselectedWordEndsTheSequenceAndTheNextStartsAtItsAddress)
{
    std::vector<unsigned char> img(512 * 1024, 0xFF);
    // This run crosses the end of the first region at 0x100, so its first half is to be programmed
    // and its second half skipped. The byte at 0xFF is itself 0xFF, but the word it shares with
    // 0xFE is not blank and is still sent.
    for (unsigned a = 0xF8; a < 0x108; ++a)
        img[a] = static_cast<unsigned char>(a);
    // These bytes lie before the second region, yet the 256-byte window from 0x280 reaches 0x380
    // and so overlaps the region's start at 0x300.
    for (unsigned a = 0x280; a < 0x284; ++a)
        img[a] = static_cast<unsigned char>(a);
    sim::SpiFlash& flash = add_flash("SESTRA4", PGM_OP_PROGRAM, img);
    // Regions [0, 0x100) and [0x300, ...): a 256-byte window at 0x100 meets
    // neither, one at 0x280 meets the second.
    chain[0]->add_child(8, "a.pof", PGM_OP_PROGRAM);
    // The arguments are the child's index, the start and the length, and the index follows the
    // order in which the children were added.
    chain[0]->set_child_range(0, 0, 0x100);
    chain[0]->add_child(8, "b.pof", PGM_OP_PROGRAM);
    chain[0]->set_child_range(1, 0x300, 0x1000);
    ASSERT_TRUE(engage());
    for (unsigned a = 0xF8; a < 0x100; ++a)
        EXPECT_EQ(flash.memory()[a], reversed(img[a])) << a;
    for (unsigned a = 0x100; a < 0x108; ++a)
        EXPECT_EQ(flash.memory()[a], 0xFF) << a;
    for (unsigned a = 0x280; a < 0x284; ++a)
        EXPECT_EQ(flash.memory()[a], reversed(img[a])) << a;
    std::vector<size_t> lengths;
    for (const COMMAND& c : port->log())
        if (c.opcode == 0xAD || c.opcode == 0x04)
            lengths.push_back(c.opcode == 0x04 ? 0 : c.out_bits);
    // id read; 4 words; write disable before the skipped word; 2 words and
    // the blank word after them; end of program; id read of end.
    EXPECT_EQ(lengths, (std::vector<size_t>{0, 48, 24, 24, 24, 0, 48, 24, 0, 0, 0}));
}

TEST_F(AscBench, NoPollSettingSkipsTheWordPolls)
{
    std::vector<unsigned char> img(512 * 1024, 0xFF);
    // Four equal bytes make two words, enough for a sequence with a first and a following word.
    img[0] = img[1] = img[2] = img[3] = 0x12;
    for (bool no_poll : {false, true}) {
        SCOPED_TRACE(no_poll);
        fresh();
        cfg_set_value("PGM_ASC_SST_NO_POLL", no_poll ? "on" : "off");
        // At 1 MHz a word command outlasts the word's 20 µs program time.
        cable->define_parameter("JtagClock", 1000000);
        add_flash("SESTRA4", PGM_OP_PROGRAM, img);
        PGME_ASC_ALGORITHM& a = algorithm();
        ASSERT_TRUE(a.init());
        // The status reads of init() are removed, so that the count below belongs to program().
        port->clear_log();
        ASSERT_TRUE(a.program());
        // Demands polls when the setting is off and none when it is on.
        EXPECT_EQ(commands(0x05).size() == 0, no_poll);
        EXPECT_TRUE(holds_image(8));
        EXPECT_TRUE(a.end());
    }
}

// --- Half-size parts --------------------------------------------------------------------------

TEST_F(AscBench, AHalfSizePartTakesTheFirstHalfOfASixteenMbitImage)
{
    sim::SpiFlashPart part = spi_part("LORIXS8H");
    part.silicon_id = 0; // identified by its JEDEC id
    // The pattern fills both megabytes, so data from the second half would show if it reached the
    // flash.
    const std::vector<unsigned char> img = pattern(2u << 20, 2u << 20);
    sim::SpiFlash& flash = add_flash(part, "LORIXS16", PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY, img);
    // Erase, blank check, program and verify of the first MB.
    ASSERT_TRUE(engage());
    EXPECT_EQ(texts_with_id(ID_SPECIAL_SUPPORT),
              std::vector<std::string>{"The attached JTAG Indirect Configuration File (.jic) or Programming Object File "
                                       "(.pof), 16Mb, is larger than the Serial Flash device, 8Mb at device 1 -- Only "
                                       "the first 8Mb JTAG Indirect Configuration File or Programming Object File data "
                                       "will be programmed to the device"});
    EXPECT_TRUE(holds_image(1u << 20));
    // The flash has 4096 pages of 256 bytes. A run over the whole image would have sent 8192.
    EXPECT_EQ(commands(0x02).size(), (1u << 20) / 256);

    sink.clear();
    // The second run reads the flash programmed by the first. The result must have the full 2 MB
    // of the device, with the flash's data in front and erased bytes behind.
    chain[0]->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage());
    const PGMIO_BITFIELD* got = chain[0]->get_bitfield();
    ASSERT_EQ(got->get_n_bytes(), 2u << 20);
    EXPECT_EQ(0, std::memcmp(got->get_base_address(), img.data(), 1u << 20));
    EXPECT_TRUE(std::all_of(got->get_base_address() + (1u << 20), got->get_base_address() + (2u << 20),
                            [](unsigned char b) { return b == 0xFF; }));
    (void)flash;
}

// --- Window selection --------------------------------------------------------------------------

TEST_F(AscBench, WindowSelectionFollowsTheRegionsAndTheirGrowingMasks)
{
    // The element's own operation is 0, so any selection in the table comes from the regions added
    // below.
    add_flash("LORIXS4", 0);
    PGM_CHAIN_ELEMENT& e = *chain[0];
    // Region 0 [0x1000, 0x2000) takes verify only, region 1 [0x4000, 0x5000)
    // adds program: its accumulated mask is program | verify.
    e.add_child(8, "a", PGM_OP_VERIFY);
    e.set_child_range(0, 0x1000, 0x1000);
    e.add_child(8, "b", PGM_OP_PROGRAM);
    e.set_child_range(1, 0x4000, 0x1000);
    PGME_ASC_ALGORITHM& a = algorithm();
    // A window is 256 bytes long. From 0x3F80 it reaches past 0x4000 and meets region 1; from
    // 0x3F00 its last byte is 0x3FFF, just short of it. 0x6000 lies behind the last region, which
    // ends at 0x5000.
    struct Case {
        unsigned address, op;
        bool selected;
    } cases[] = {
        {0xFFFFFFFF, PGM_OP_PROGRAM, true}, // some region has program
        {0x1800, PGM_OP_PROGRAM, false},    // region 0 lacks it
        {0x1800, PGM_OP_VERIFY, true},
        {0x4800, PGM_OP_PROGRAM, true},
        {0x4800, PGM_OP_VERIFY, true},      // the grown mask keeps verify
        {0x3F80, PGM_OP_PROGRAM, true},     // region 1 begins inside the window
        {0x3F00, PGM_OP_PROGRAM, false},    // ... but not inside this one
        {0x6000, PGM_OP_PROGRAM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " op " << c.op);
        // The return value and the stored mask must agree, since both are results of the same
        // call. The active device stays the one passed in.
        EXPECT_EQ(a.set_active_device(c.address, c.op, ALL), c.selected);
        EXPECT_EQ(a.get_op_mask()[0].active(), c.selected);
        EXPECT_EQ(a.get_active_device(), ALL);
    }
    EXPECT_LE(a.get_n_active(), 2u);
    // With the sector mode off the element's own mask decides.
    cfg_set_value("pgme_asc_sector_mode", "off");
    // The same window at 0x6000 was refused in the table. With sector mode off the regions no
    // longer count, and the element's program bit selects it.
    e.set_operation_mask(PGM_OP_PROGRAM);
    EXPECT_TRUE(a.set_active_device(0x6000, PGM_OP_PROGRAM, ALL));
    EXPECT_FALSE(a.set_active_device(0x6000, PGM_OP_PROGRAM, 5)) << "another device index";
}

// --- Register set-up -----------------------------------------------------------------------------

// The register set-up in the driver's order, for every row of the
// expectation table the serial-flash loader also takes.
TEST_F(AscBench, MicronPartsGetTheirNonVolatileConfiguration)
{
    for (const sfltest::NvCase& c : sfltest::k_nv_cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // The override needs both settings: the switch and the value to write in place of the
        // computed one.
        if (c.override_value) {
            cfg_set_value("PGM_LORIXQ_OVERWRITE_AUTO_SETTING", "on");
            cfg_set_value("PGM_LORIXQ_REG_VALUE", "0x1234");
        }
        sim::SpiFlash& flash = add_flash(c.part, PGM_OP_BLANK_CHECK);
        // Contents and mode word are set before init(), since the steps below decide from them
        // whether the register has to be written.
        flash.set_nv_config(c.nv_before);
        chain[0]->set_asc_mode_info(c.mode_word);
        PGME_ASC_ALGORITHM& a = algorithm();
        // Register set-up comes after 4-byte addressing is on, and the mode is left again before
        // end().
        ASSERT_TRUE(a.init());
        ASSERT_TRUE(a.enable_4byte_addressing());
        EXPECT_TRUE(a.lorixq_initialize());
        EXPECT_EQ(flash.nv_config(), c.nv_after);
        // An expected value equal to the old one must cause no write at all, not a rewrite of the
        // same value.
        EXPECT_EQ(flash.writes(0xB1), c.nv_before == c.nv_after ? 0u : 1u);
        EXPECT_TRUE(a.disable_4byte_addressing());
        EXPECT_TRUE(a.end());
    }
    fresh();
    add_flash("KESTREL128Q", PGM_OP_BLANK_CHECK);
    ASSERT_TRUE(engage());
    // Without this the loop below would pass on an empty list. A read is 8 opcode bits and 24
    // address bits, with no dummy byte, hence 32.
    ASSERT_FALSE(commands(0x03).empty());
    for (const COMMAND& r : commands(0x03))
        EXPECT_EQ(r.out_bits, 32u) << "micron parts read with 0x03";
    EXPECT_TRUE(commands(0x0B).empty());
}

TEST_F(AscBench, SpansionPartsGetConfiguration0x82)
{
    // One part already has the wanted value and one lacks bit 7. Both must end with 0x82, and just
    // the second may be sent a register write.
    for (uint8_t cr : {uint8_t(0x82), uint8_t(0x02)}) {
        SCOPED_TRACE(unsigned(cr));
        fresh();
        sim::SpiFlash& flash = add_flash("SPANDRA256", PGM_OP_EXAMINE);
        flash.set_config_register(cr);
        ASSERT_TRUE(engage());
        EXPECT_EQ(flash.config_register(), 0x82);
        EXPECT_EQ(flash.writes(0x01), cr == 0x82 ? 0u : 1u);
        // Bank-register 4-byte mode: 40-bit addresses (plus the dummy byte).
        EXPECT_EQ(commands(0x17).size(), 2u);
        EXPECT_EQ(commands(0x0B).front().out_bits, 48u);
        EXPECT_FALSE(flash.four_byte_mode());
    }
}

TEST_F(AscBench, AFourBytePartIsInFourByteModeBetweenInitAndEnd)
{
    // 600 bytes of data need three pages, which keeps the run short although the device holds 32
    // MB.
    sim::SpiFlash& flash = add_flash("LORIXQ256", PGM_OP_PROGRAM, pattern(32u << 20, 600));
    PGME_ASC_ALGORITHM& a = algorithm();
    ASSERT_TRUE(a.init());
    ASSERT_TRUE(a.enable_4byte_addressing());
    EXPECT_TRUE(flash.four_byte_mode());
    ASSERT_TRUE(a.lorixq_initialize());
    ASSERT_TRUE(a.program());
    EXPECT_TRUE(holds_image(600));
    for (const COMMAND& c : commands(0x02))
        EXPECT_EQ(c.out_bits, 8u + 32 + 8 * 256);
    ASSERT_TRUE(a.disable_4byte_addressing());
    EXPECT_FALSE(flash.four_byte_mode());
    EXPECT_TRUE(a.end());
}

// --- Progress, stop and failure -----------------------------------------------------------------

TEST_F(AscBench, ProgressRisesToOneHundredForEveryOperationOnAOneGbitPart)
{
    // 1 Gbit is 134217728 bytes, and a hundred times that does not fit in 32 bits. A percentage
    // computed by such a product would wrap and show as a falling value.
    sim::SpiFlash& flash = add_flash("LORIXQ1024", PGM_OP_ERASE, pattern(1u << 20, 1u << 20));
    (void)flash;
    // The order matters, as the operations share one flash: blank check has to come before the
    // program step that puts the pattern in.
    for (unsigned op : {unsigned(PGM_OP_ERASE), unsigned(PGM_OP_BLANK_CHECK),
                        unsigned(PGM_OP_PROGRAM | PGM_OP_VERIFY), unsigned(PGM_OP_EXAMINE)}) {
        SCOPED_TRACE(op);
        chain[0]->set_operation_mask(op);
        PGME_ASC_ALGORITHM& a = algorithm();
        ASSERT_TRUE(a.init());
        ASSERT_TRUE(a.enable_4byte_addressing());
        // Runs one step through a member pointer with its own record, so that each has to go from
        // the start to 100 by itself.
        auto step = [&](bool (PGME_ASC_ALGORITHM::*f)()) {
            restart_progress();
            EXPECT_TRUE((a.*f)());
            EXPECT_TRUE(monotonic_to_100(g_progress));
        };
        if (op & PGM_OP_ERASE) {
            // Sector erase reports the sectors begun: 0 up to 99.
            restart_progress();
            EXPECT_TRUE(a.erase());
            EXPECT_TRUE(std::is_sorted(g_progress.begin(), g_progress.end()));
            // The last sector begun gives 99. The 100 that ends the list under engage() is not
            // reported by erase() itself.
            EXPECT_EQ(g_progress.back(), 99u);
        }
        if (op & PGM_OP_BLANK_CHECK)
            step(&PGME_ASC_ALGORITHM::blank_check);
        if (op & PGM_OP_PROGRAM) {
            step(&PGME_ASC_ALGORITHM::program);
            step(&PGME_ASC_ALGORITHM::verify);
        }
        if (op & PGM_OP_EXAMINE)
            step(&PGME_ASC_ALGORITHM::exam);
        ASSERT_TRUE(a.disable_4byte_addressing());
        ASSERT_TRUE(a.end());
        // Destroys this algorithm before the next round builds one, as algorithm() alone would
        // have both alive for a moment.
        asc.reset();
    }
}

TEST_F(AscBench, AStopDuringProgramCancelsWithTheLockReleased)
{
    add_flash("LORIXS4", PGM_OP_PROGRAM, pattern(512 * 1024, 512 * 1024));
    g_stop_at = &programmer;
    // The condition is looked at when progress is reported, so a few more pages can follow the
    // hundredth. The bounds below allow for that, against 2048 pages for the full image.
    g_stop_when = [this] { return commands(0x02).size() >= 100; };
    EXPECT_FALSE(engage());
    // The function captured this test object and lives in a global, so it is dropped before the
    // object goes.
    g_stop_when = nullptr;
    EXPECT_EQ(count_id(ID_CANCELLED), 1u);
    // A cancellation has its own message and is not counted as an error.
    EXPECT_TRUE(errors().empty());
    const size_t pages = commands(0x02).size();
    EXPECT_GE(pages, 100u);
    EXPECT_LT(pages, 110u);
    EXPECT_TRUE(port_free());
}

TEST_F(AscBench, AFailedStepOnlyClosesTheOpen)
{
    sim::SpiFlash& flash = add_flash("LORIXQ256", PGM_OP_ERASE);
    // One protection bit makes the run fail at the protection check, after init() and 4-byte
    // addressing have already changed the state of the part.
    flash.set_status_bits(0x04);
    EXPECT_FALSE(engage());
    EXPECT_EQ(count_id(ID_SECTOR_PROTECT), 1u);
    EXPECT_TRUE(flash.four_byte_mode()) << "no disable_4byte_addressing";
    EXPECT_EQ(count_id(ID_DISPLAY_SIID), 1u) << "no end";
    // The complete run in the first test leaves this bit at 1. Here it is 0, because the step that
    // would release the pin is not reached.
    EXPECT_EQ(cable->pins() & 2, 0u) << "the pin stays as init took it";
    EXPECT_TRUE(port_free());
}

// A device-table gap is an internal error naming the device, before any
// flash access: no programming constants, or constants without a page size.
TEST_F(AscBench, DeviceTableGapsAreInternalErrors)
{
    struct Case {
        const char* device;
        const char* says;
    } cases[] = {{"vr1k05", "vr1k05"}, {"CFI_16Mb", "page_size != 0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        fresh();
        add_flash(spi_part("LORIXS4"), "LORIXS4", PGM_OP_PROGRAM);
        // The element is made with a normal device and then switched to the incomplete one, so the
        // flash and the image are valid and the table gap is the single thing wrong.
        chain[0]->set_device(PGM_DEVICE_INDEX::lookup_device(c.device, nullptr));
        // Built without connect() and without a chain id: the call has to fail before it would
        // need either.
        PGME_ASC_ALGORITHM a(&programmer, &chain, nullptr);
        EXPECT_FALSE(a.program());
        ASSERT_EQ(internal_errors().size(), 1u);
        EXPECT_NE(internal_errors()[0].find(c.says), std::string::npos) << internal_errors()[0];
        EXPECT_TRUE(port->log().empty());
    }
}

TEST_F(AscBench, CommandFramingAndItsArgumentChecks)
{
    add_flash("LORIXS4", 0);
    PGME_ASC_ALGORITHM a(&programmer, &chain, nullptr);
    unsigned char buf[8] = {};
    const unsigned char data[2] = {0xD0, 0xD1};
    // The address goes out most significant byte first and the data follow as they are: 0x012345
    // becomes 01 23 45. The form without an address puts the data right behind the opcode.
    ASSERT_TRUE(a.load_instruction(0x02, buf, 24, 0x012345, 2, data));
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 6), (std::vector<unsigned char>{0x02, 0x01, 0x23, 0x45, 0xD0, 0xD1}));
    ASSERT_TRUE(a.load_instruction_aai(0xAD, buf, 2, data));
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 3), (std::vector<unsigned char>{0xAD, 0xD0, 0xD1}));
    unsigned char out[2] = {};
    // Reverses the bits of each byte: 0xD0 is 11010000 and becomes 00001011, 0x0B.
    ASSERT_TRUE(a.align_data(data, out, 2));
    EXPECT_EQ(out[0], 0x0B);
    EXPECT_EQ(out[1], 0x8B);
    EXPECT_TRUE(internal_errors().empty());

    // Each refused call posts the condition it broke, and the list below expects them in call
    // order: 12 is no whole number of bytes, then three null pointers.
    EXPECT_FALSE(a.load_instruction(0x03, buf, 12, 0));
    EXPECT_FALSE(a.load_instruction(0x03, nullptr, 24, 0));
    EXPECT_FALSE(a.align_data(nullptr, out, 2));
    EXPECT_FALSE(a.align_data(data, nullptr, 2));
    EXPECT_EQ(internal_errors(), (std::vector<std::string>{"(n_bits_to_copy % 8) == 0", "write_ptr != NULL",
                                                           "src_ptr != NULL", "dst_ptr != NULL"}));
    EXPECT_FALSE(a.secure());
}

// The busy polls compare the status with the part's unprotect value under
// the write-in-progress mask: every part must keep that bit clear.
TEST(AscFlashTable, EveryUnprotectValueKeepsWriteInProgressClear)
{
    PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
    // An empty list would let the loop pass without checking anything.
    ASSERT_FALSE(manager.get_flash_info_list().empty());
    // With bit 0 set in such a value, a poll that masks the status with 0x01 would wait for a busy
    // flash instead of an idle one.
    for (const PGMDEV_SFL_FLASH_INFO& r : manager.get_flash_info_list())
        EXPECT_EQ(r.unprotect_value & 0x01, 0) << r.device_name;
}

// --- In the adapter's socket ------------------------------------------------------------------

TEST_F(AscBench, InSocketModeProgramsAndVerifiesTheSocketsFlash)
{
    sim::SpiFlash& flash =
        add_socket_flash("KESTREL128Q", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, pattern(16u << 20, 3000));
    // On the cable, a part of this kind goes through the register set-up. In the socket the
    // register has to keep this value and not even be read.
    flash.set_nv_config(0xFFFF);
    ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_TRUE(holds_image(3000));
    EXPECT_EQ(count_id(ID_DISPLAY_SIID), 2u);
    EXPECT_EQ(socket->unheard(), 0u) << "every command came after the socket was prepared";
    EXPECT_EQ(adapter->pin_dir(sim::SocketSerialFlash::NCS_CHANNEL), 1);
    EXPECT_TRUE(commands(0xB5).empty()) << "no register set-up";
    EXPECT_EQ(flash.nv_config(), 0xFFFF);
    EXPECT_TRUE(port_free());
}

// A socket that cannot be prepared leaves the flash unpowered: nothing
// reaches it and nothing it holds changes.
TEST_F(AscBench, InSocketModeAFlashTheWrongWayRoundIsNotTouched)
{
    add_socket_flash("KESTREL128Q", PGM_OP_ERASE | PGM_OP_PROGRAM, pattern(16u << 20, 3000),
                     sim::SocketContents::Backwards);
    // A value other than 0xFF at the first address, which an erase or a programmed page would
    // change.
    port->flash().memory()[0] = 0x5A;
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_TRUE(port->log().empty());
    EXPECT_EQ(port->flash().memory()[0], 0x5A);
}

// The model's own rule: the flash hears the port only powered and with
// its chip select driven by the adapter.
TEST(SocketSerialFlash, HearsOnlyPoweredWithChipSelectAnOutput)
{
    sim::Bench bench;
    sim::Cable& cable = bench.add_cable("Engine Cable [SIM-1]");
    auto adapter = std::make_shared<sim::ProgrammingAdapter>(9);
    cable.attach_adapter(adapter);
    auto socket = sim::SocketSerialFlash::plug(cable, *adapter, std::make_shared<sim::SpiFlash>(spi_part("KESTREL128Q")));
    const uint8_t read_id = 0x9F;
    // Sends the read-id opcode and packs the three answer bytes into one number. Lines that nobody
    // drives read as ones, which gives 0xFFFFFF.
    auto id = [&] {
        uint8_t in[3] = {};
        socket->command(&read_id, 8, in, 24);
        return unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
    };
    const unsigned floating = 0xFFFFFF;
    EXPECT_EQ(id(), floating) << "no power";
    // The two conditions are added one at a time: supply first, then the chip select as an output.
    // The flash must stay silent until both hold.
    ASSERT_EQ(adapter->command('u', 3300u << 8 | 3), sim::ParamStatus::Ok);
    ASSERT_EQ(adapter->command('x', 1), sim::ParamStatus::Ok);
    EXPECT_EQ(id(), floating) << "chip select not driven";
    ASSERT_EQ(adapter->command('i', sim::SocketSerialFlash::NCS_CHANNEL << 8 | 1), sim::ParamStatus::Ok);
    EXPECT_NE(id(), floating);
    // The chip select is still driven, so the silence that follows comes from the supply value
    // alone.
    ASSERT_EQ(adapter->command('u', 5000u << 8 | 3), sim::ParamStatus::Ok);
    EXPECT_EQ(id(), floating) << "supply out of range";
    // Four id reads were sent: three went unheard, and the one in between, with both conditions
    // met, is the single entry in the log.
    EXPECT_EQ(socket->unheard(), 3u);
    EXPECT_EQ(socket->port().log().size(), 1u);
}

} // namespace
