// LORIX1 in the adapter's socket, through engage in socket mode: the
// simulated LORIX1 firmware holds the part's one-time-programmable columns,
// and the tests check what the part ends up holding, what was posted and
// the commands the adapter took.
#include "engine_bench.h"
#include "lorix1_socket_fixture.h"

#include "pgme_lorix1_algorithm.h"
#include "sim_adapter.h"
#include "sim_cable.h"
#include "sim_lorix1_socket.h"
#include "sim_lorix2.h"
#include "sim_tap.h"
#include "tapx_client_sim.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using enginetest::EngineBench;
using COMMAND = sim::ProgrammingAdapter::COMMAND;

constexpr unsigned LORIX1_PINS_FIRST = lorix1fixture::PINS_FIRST, LORIX1_PINS = lorix1fixture::PINS;
using lorix1fixture::socket_params;

// Every test but the last calls start() first, since the adapter, the part and the element are
// null until then. Tests that need data call fill() next, and engage() then runs the operation.
// Results are read from three sides: the words and pulses of the simulated part, the adapter's
// command log, and the messages posted.
class Lorix1Socket : public EngineBench {
protected:
    // The order matters: the element must exist before the part, because socket_params() builds
    // the part's parameters from it, and connect() comes once the part is seated. A revision_of of
    // 0 gives the part that identifies as "LORIX1 (1)", and 1 the one that identifies as "LORIX1
    // (2)".
    void start(unsigned op_mask, unsigned revision_of = 0)
    {
        cable->set_features(TAPX_FEATURE_ADAPTER);
        adapter = std::make_shared<sim::ProgrammingAdapter>(9);
        cable->attach_adapter(adapter);
        element = add_element("LORIX1", op_mask);
        part = std::make_shared<sim::Lorix1Socket>(socket_params(*element, revision_of));
        adapter->insert(part);
        connect();
    }

    void fill() { lorix1fixture::fill_columns(*element); }

    // The result code is dropped, so tests judge a run by the returned bool and by what was
    // posted, logged or programmed.
    bool engage()
    {
        unsigned result = 0;
        return programmer.engage(PGM_MODE_IN_SOCKET, &chain, false, &result);
    }

    // Compares the element's expected words with the simulated part itself, stopping at the first
    // difference. It does not rely on the engine's own verify, so a run that reported success
    // without programming would still be caught.
    bool part_holds_the_columns() const
    {
        const SOCKET_LAYOUT& layout = *element->get_socket_layout();
        for (size_t c = 0; c < layout.columns.size(); ++c)
            for (uint32_t i = 0; i < layout.columns[c].size(); ++i)
                if (part->word(unsigned(c), i) != layout.columns[c].expected[i])
                    return false;
        return true;
    }

    // Counts over the whole log, so commands of an earlier run are included unless clear_log()
    // came between.
    size_t count(char letter) const
    {
        return size_t(std::count_if(adapter->log().begin(), adapter->log().end(),
                                    [letter](const COMMAND& c) { return c.letter == letter; }));
    }

    // The socket was given back: another application can lock the chain.
    bool chain_free()
    {
        // The lookup and the lock below are made as a second client while this scope lasts; a lock
        // still held by the engine would then make the attempt fail.
        TAPX_SIM_CLIENT_SCOPE other(tapx_sim_new_client("Signal Probe"));
        TAPX_HARDWARE hw;
        if (tapx_find_hardware(cable->persistent_id(), &hw, 0) != 0 || tapx_lock_chain(hw.chain, 0) != 0)
            return false;
        // Gives the lock back so that the check itself does not leave the chain taken.
        tapx_unlock_chain(hw.chain);
        return true;
    }

    std::shared_ptr<sim::ProgrammingAdapter> adapter;
    // A test that replaces this must also insert the new part into the adapter, or its checks
    // would look at a part that is not in the socket.
    std::shared_ptr<sim::Lorix1Socket> part;
    PGM_CHAIN_ELEMENT* element = nullptr;
};

TEST_F(Lorix1Socket, ProgramAndVerifyLeaveTheColumnsInThePart)
{
    start(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    fill();
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(part_holds_the_columns());
    EXPECT_TRUE(internal_errors().empty()) << ::testing::PrintToString(internal_errors());
    // The LORIX2 probe before it found no JTAG device and said nothing.
    EXPECT_TRUE(texts_of(MSG_RECORD::ERROR).empty()) << ::testing::PrintToString(texts_of(MSG_RECORD::ERROR));
    EXPECT_TRUE(posted("Device 1 silicon ID is LORIX1 (1)"));
    const size_t columns = element->get_socket_layout()->columns.size();
    // One 'o' and one 'J' go out per column. The part's own pulse count must agree with the 'J'
    // count, which ties the logged commands to what reached the part.
    EXPECT_EQ(count('o'), columns);
    EXPECT_EQ(count('J'), columns);
    EXPECT_EQ(part->pulses(), columns);
    // Read back after programming and once more to verify.
    EXPECT_EQ(count('n'), 2 * columns);
    EXPECT_TRUE(chain_free());
}

// A socket programming file (tools/pgm_make_pof) fills the columns: the
// part ends up holding the file's image, 16-bit words in column order.
TEST_F(Lorix1Socket, ProgramsFromItsFile)
{
    start(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    element->set_file_path(FIO_PATH(std::string(PGM_CPLD_FIXTURE_DIR) + "/lorix1.pof"));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element, true, nullptr, true, PGMIO_CONFIG_SCHEME_PS, false,
                                                        false, false))
        << ::testing::PrintToString(posted_texts());
    const PGMIO_BITFIELD* data = element->get_bitfield();
    // 256 columns x 64 words x 16 bits = 262144. This also keeps the loop below in bounds: its
    // last word is at bytes 32766 and 32767.
    ASSERT_EQ(data->get_n_bits(), 262144u);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const unsigned char* bytes = data->get_base_address();
    bool holds = true;
    for (unsigned c = 0; c < 256 && holds; ++c)
        for (unsigned i = 0; i < 64 && holds; ++i) {
            // Byte offset of the word: column 1, word 2 gives (64 + 2) x 2 = 132, with the low
            // byte at 132 and the high byte at 133.
            const size_t at = (size_t(c) * 64 + i) * 2;
            holds = part->word(c, i) == uint32_t(bytes[at] | bytes[at + 1] << 8);
        }
    EXPECT_TRUE(holds);
}

TEST_F(Lorix1Socket, AWrongWordInThePartFailsTheVerify)
{
    // Only a verify is asked for, so nothing programs the part and the test has to load its words
    // by hand.
    start(PGM_OP_VERIFY);
    fill();
    // The part holds the data but for one bit of column 9.
    const SOCKET_LAYOUT& layout = *element->get_socket_layout();
    for (size_t c = 0; c < layout.columns.size(); ++c)
        for (uint32_t i = 0; i < layout.columns[c].size(); ++i)
            part->set_word(unsigned(c), i, layout.columns[c].expected[i]);
    // The XOR flips bit 4 whatever value the fill put there, so the word is sure to differ from
    // the expected one.
    part->set_word(9, 3, layout.columns[9].expected[3] ^ 0x10);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted("Verification failed for device number 1"));
    EXPECT_EQ(count('J'), 0u);
}

TEST_F(Lorix1Socket, ABlankCheckNamesTheFirstFailingAddressOnly)
{
    cfg_set_value("pgm_debug_level", "2");
    start(PGM_OP_BLANK_CHECK);
    // Three words in two columns are not blank, the first by a single cleared bit. Only column 5,
    // word 2 may be named.
    part->set_word(5, 2, 0xFFFE);
    part->set_word(5, 9, 0x0000);
    part->set_word(7, 0, 0x0000);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted("Blank-Check failed on device 1"));
    std::vector<std::string> lines;
    for (const std::string& t : texts_of(MSG_RECORD::DEBUG))
        if (t.find("Blank-check failed at address") != std::string::npos)
            lines.push_back(t);
    // Column 5 starts at word address 5 x 64 = 0x140.
    EXPECT_EQ(lines, std::vector<std::string>{"Blank-check failed at address 0005:0142"});
}

TEST_F(Lorix1Socket, AnErasedPartPassesTheBlankCheck)
{
    start(PGM_OP_BLANK_CHECK);
    EXPECT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
}

TEST_F(Lorix1Socket, ExamineGivesAProgrammerBitfieldEqualToThePart)
{
    start(PGM_OP_EXAMINE);
    // The first and last words of the part are set, to pin both ends of the read-back and its byte
    // order: 0x1234 comes back as 0x34, 0x12. Byte 2 belongs to the untouched word 1 and so reads
    // erased.
    part->set_word(0, 0, 0x1234);
    part->set_word(255, 63, 0x8001);
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    const PGMIO_BITFIELD* read = element->get_bitfield();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->get_name(), "Programmer");
    ASSERT_EQ(read->get_n_bits(), 262144u);
    const unsigned char* bytes = read->get_base_address();
    EXPECT_EQ(bytes[0], 0x34);
    EXPECT_EQ(bytes[1], 0x12);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[32766], 0x01);
    EXPECT_EQ(bytes[32767], 0x80);
}

TEST_F(Lorix1Socket, ASecondRevisionIsProgrammedWithItsOwnRecordUntilTheEnd)
{
    start(PGM_OP_PROGRAM, 1);
    // The second revision's record asks for a longer pulse.
    const PGMIO_PCF_FILE_INFO& info = *element->get_pcf_file_info();
    const uint16_t pulse = (*info.get_voltage_record(1))[69];
    // If both records held the same value, finding it in an 'H' command would not show which
    // record was used.
    ASSERT_NE(pulse, (*info.get_voltage_record(0))[69]);
    fill();
    ASSERT_TRUE(engage()) << ::testing::PrintToString(posted_texts());
    EXPECT_TRUE(posted("Device 1 silicon ID is LORIX1 (2)"));
    bool pulse_sent = false;
    // Any 'H' with the second record's value will do, wherever it stands in the log.
    for (const COMMAND& c : adapter->log())
        pulse_sent = pulse_sent || (c.letter == 'H' && c.value == pulse);
    EXPECT_TRUE(pulse_sent);
    EXPECT_TRUE(part_holds_the_columns());
    // end put the first record back.
    EXPECT_EQ(info.get_voltage_record_index(), 0u);
}

TEST_F(Lorix1Socket, AnUnknownIdIsRefusedAndTheSocketGivenBack)
{
    start(PGM_OP_PROGRAM);
    fill();
    // The parameters are copied, changed and given to a new part, which takes the place of the one
    // start() inserted.
    sim::Lorix1Socket::Params p = part->params();
    p.id_bytes[8] = 0x07;
    part = std::make_shared<sim::Lorix1Socket>(p);
    adapter->insert(part);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(
        "Can't recognize silicon ID for device 1. A device's silicon ID is different from its JTAG ID. Verify that all "
        "cables are securely connected, select a different device, or check the power on the target system. Make sure "
        "the device pins are connected and configured correctly."));
    EXPECT_EQ(count('J'), 0u);
    EXPECT_TRUE(chain_free());
}

TEST_F(Lorix1Socket, AProgrammingPulseTooShortFailsTheProgram)
{
    start(PGM_OP_PROGRAM);
    fill();
    sim::Lorix1Socket::Params p = part->params();
    // One microsecond more than the part's parameters asked for is enough to make the pulse the
    // engine sends too short.
    p.min_pulse_us += 1;
    part = std::make_shared<sim::Lorix1Socket>(p);
    adapter->insert(part);
    EXPECT_FALSE(engage());
    // The first column failed its status: no second 'J'.
    EXPECT_EQ(count('J'), 1u);
    EXPECT_EQ(part->word(0, 1), 0xFFFFu);
}

TEST_F(Lorix1Socket, AFailedProgrammingSetUpFailsTheProgramBeforeAnyUpload)
{
    start(PGM_OP_PROGRAM);
    fill();
    // This first run must succeed, as it serves to find the position of the command that the
    // second run will have refused.
    ASSERT_TRUE(engage());
    // Where the programming set-up's pulse ('H' after the firmware reset)
    // came in that run.
    size_t pulse_at = 0;
    bool after_reset = false;
    // Zero stands for "not found yet" and ends the search once replaced. It cannot be a real hit,
    // because an 'H' counts only after an 'F' has been seen.
    for (size_t i = 0; i < adapter->log().size() && !pulse_at; ++i) {
        after_reset = after_reset || adapter->log()[i].letter == 'F';
        if (after_reset && adapter->log()[i].letter == 'H')
            pulse_at = i;
    }
    ASSERT_NE(pulse_at, 0u);
    // The first run programmed the old part, so a fresh one with the same parameters takes its
    // place and its pulse count starts anew.
    part = std::make_shared<sim::Lorix1Socket>(part->params());
    adapter->insert(part);
    // Without this the 'I' and 'o' commands of the successful run would spoil the zero counts
    // below.
    adapter->clear_log();
    adapter->refuse_command_at(pulse_at);
    EXPECT_FALSE(engage());
    EXPECT_EQ(count('I'), 0u);
    EXPECT_EQ(count('o'), 0u);
    EXPECT_EQ(part->pulses(), 0u);
    EXPECT_TRUE(chain_free());
}

TEST_F(Lorix1Socket, AnEmptySocketIsReported)
{
    start(PGM_OP_PROGRAM);
    adapter->set_contents(sim::SocketContents::Empty);
    EXPECT_FALSE(engage());
    EXPECT_EQ(count('J'), 0u);
}

// The no-error bit (bit 11 of word 1 of column 0) is cleared for the run
// only when column 0 holds data and column 1024 enables it; a layout
// without column 1024 (the table's LORIX1) forces nothing.
TEST_F(Lorix1Socket, TheNoErrorBitIsForcedOnlyWhereTheLayoutHasItsColumns)
{
    start(PGM_OP_PROGRAM);
    // The algorithm object is driven directly here, with no engage(), so the layout can be
    // inspected right after each call.
    PGME_LORIX1_ALGORITHM lorix1(&programmer, shifter.get(), programmer.get_chain_id());
    SOCKET_LAYOUT* layout = element->get_socket_layout();
    layout->columns[0].expected[1] = 0x0800;
    EXPECT_FALSE(lorix1.force_lorix1_no_error_bit());
    EXPECT_EQ(layout->columns[0].expected[1], 0x0800u);

    // Columns up to 1024, column 1024 with one word.
    layout->columns.resize(1025);
    layout->columns[1024].resize(1, true);
    struct Case {
        const char* what;
        uint32_t word1, enable;
        bool erased;  // column 0 all 0xFFFF
        // The result expected of the force call. Only the first case meets all the conditions;
        // each of the others breaks one of them. In the erased case bit 11 is set and the enable
        // word is 1, so the blank column alone must prevent the change.
        bool forced;
    } const cases[] = {
        {"enabled", 0x0800, 1, false, true},
        {"not enabled", 0x0800, 0, false, false},
        {"bit already clear", 0x0000, 1, false, false},
        {"erased column 0", 0xFFFF, 1, true, false},
    };
    for (const Case& c : cases) {
        PGMIO_COLUMN& column = layout->columns[0];
        // The cases share one layout, so column 0 is refilled each time, and word 1 is written
        // after the fill so as not to be overwritten.
        std::fill(column.expected.begin(), column.expected.end(), c.erased ? 0xFFFFu : 0u);
        column.expected[1] = c.word1;
        layout->columns[1024].expected[0] = c.enable;
        EXPECT_EQ(lorix1.force_lorix1_no_error_bit(), c.forced) << c.what;
        // In the forced case bit 11 is the only bit set in word 1, so clearing it leaves 0.
        // Otherwise the word must be unchanged.
        EXPECT_EQ(column.expected[1], c.forced ? 0u : c.word1) << c.what;
        if (c.forced) {
            lorix1.restore_lorix1_no_error_bit();
            EXPECT_EQ(column.expected[1], 0x0800u) << c.what;
        }
    }
}

TEST_F(Lorix1Socket, ALorix2AnsweringInTheSocketIsNotProgrammedAsALorix1)
{
    // start() is not used, as it would seat a LORIX1; `part` stays null in this test.
    cable->set_features(TAPX_FEATURE_ADAPTER);
    adapter = std::make_shared<sim::ProgrammingAdapter>(9);
    cable->attach_adapter(adapter);
    // A LORIX2 seated in the socket, its JTAG on the cable.
    for (unsigned c = sim::ProgrammingAdapter::BOARD_FIRST_CHANNEL; c <= sim::ProgrammingAdapter::BOARD_LAST_CHANNEL;
         ++c)
        adapter->set_answering_channel(c, true);
    // The LORIX1 pin channels answer too, so the socket does not look empty although no part was
    // inserted in the adapter.
    for (unsigned c = LORIX1_PINS_FIRST; c < LORIX1_PINS_FIRST + LORIX1_PINS; ++c)
        adapter->set_answering_channel(c, true);
    sim::Tap& tap = cable->add_device(tapx_sim_part_desc("LORIX2"));
    auto lorix2 = std::make_shared<sim::Lorix2Device>(tap.desc());
    lorix2->set_silicon_id("A9801");
    tap.attach(lorix2);
    // The element says LORIX1 while the device on the cable's JTAG is a LORIX2, which is the
    // mismatch the run has to notice.
    element = add_element("LORIX1", PGM_OP_PROGRAM);
    connect();
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted("Can't program LORIX2 device with LORIX1 Programmer Object File in current version of the "
                       "Borvanix software"))
        << ::testing::PrintToString(posted_texts());
    // No firmware reset was sent, so the run ended before the LORIX1 programming set-up.
    EXPECT_EQ(count('F'), 0u);
}

} // namespace
