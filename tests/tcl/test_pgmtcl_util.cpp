// Message delivery to the message system or to an interpreter, and the word
// text and pair list that the commands return.
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"
#include "tcl_fixture.h"

#include <memory>
#include <vector>

namespace {

TEST(DwordText, WordsAsEightUpperCaseDigitsBetweenSingleBlanks)
{
    const unsigned words[] = {0x1A, 0xFFFFFFFF, 0, 0xabcdef};
    struct Case {
        const unsigned* words;
        unsigned count;
        const char* text;
    } cases[] = {
        {words, 2, "0000001A FFFFFFFF"},
        {words, 1, "0000001A"},
        {words, 4, "0000001A FFFFFFFF 00000000 00ABCDEF"},
        {words + 2, 1, "00000000"},
        {words, 0, ""},
        {nullptr, 0, ""},
        {nullptr, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PGMTCL_UTIL::convert_dword_array_to_string(c.words, c.count), c.text);
    }
}

using PairList = TclInterpTest;

TEST_F(PairList, OneTwoElementListPerPairInOrder)
{
    Tcl_Obj* empty = PGMTCL_UTIL::add_vector_to_tcl_list(interp, {});
    Tcl_IncrRefCount(empty);
    int length = -1;
    ASSERT_EQ(Tcl_ListObjLength(interp, empty, &length), TCL_OK);
    EXPECT_EQ(length, 0);
    Tcl_DecrRefCount(empty);

    // A new list without a reference, as a command hands it to Tcl_SetObjResult.
    Tcl_SetObjResult(interp, PGMTCL_UTIL::add_vector_to_tcl_list(
                                 interp, {{"COMMAND", "00000001"}, {"RESPONSE", ""}, {"A B", "{x"}}));
    Tcl_SetVar2Ex(interp, "r", nullptr, Tcl_GetObjResult(interp), TCL_GLOBAL_ONLY);
    EXPECT_EQ(eval("llength $r"), "0:3");
    EXPECT_EQ(eval("lmap pair $r {llength $pair}"), "0:2 2 2");
    EXPECT_EQ(eval("lindex $r 0 0"), "0:COMMAND");
    EXPECT_EQ(eval("lindex $r 0 1"), "0:00000001");
    EXPECT_EQ(eval("lindex $r 1 1"), "0:");
    EXPECT_EQ(eval("lindex $r 2 0"), "0:A B");
    EXPECT_EQ(eval("lindex $r 2 1"), "0:{x");
}

class PostMessage : public TclInterpTest {
protected:
    void SetUp() override
    {
        TclInterpTest::SetUp();
        // Printed lines go to the interpreter whose command runs; here, this one.
        ztcl_set_interpreter(interp);
        Tcl_SetResult(interp, const_cast<char*>("kept"), TCL_STATIC);
    }
    MSG_CAPTURE_SINK sink;
};

TEST_F(PostMessage, NullMessageDoesNothing)
{
    PGMTCL_UTIL::post_message(nullptr, interp);
    PGMTCL_UTIL::post_message(nullptr, nullptr);
    EXPECT_EQ(result(), "kept");
    EXPECT_EQ(printed(), "");
    EXPECT_TRUE(sink.records().empty());
}

TEST_F(PostMessage, WithoutInterpreterTheMessageSystemGetsIt)
{
    PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FAIL_TO_SCAN_CHAIN(87), nullptr);
    PGMTCL_UTIL::post_message(MSG_PGMTCL::I::HARDWARE_FREQUENCY_AUTO_ADJUSTED("6 MHz"), nullptr);
    ASSERT_EQ(sink.records().size(), 2u);
    EXPECT_EQ(sink.records()[0].id, 22589u);
    EXPECT_EQ(sink.records()[0].text, "Fail to scan JTAG chain. Error code 87.");
    EXPECT_EQ(sink.records()[1].kind, MSG_RECORD::INFO);
    EXPECT_EQ(result(), "kept");
    EXPECT_EQ(printed(), "");
}

TEST_F(PostMessage, AnErrorBecomesTheErrorTextWithItsPercentSignsUnchanged)
{
    Tcl_ResetResult(interp);
    PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR("/tmp/a%d%s%n.sof"), interp);
    EXPECT_EQ(result(), "Cannot save or open file /tmp/a%d%s%n.sof");
    PGMTCL_UTIL::post_message(MSG_PGMTCL::E::NO_HARDWARE_CABLE(), interp);
    EXPECT_EQ(result(), "Cannot save or open file /tmp/a%d%s%n.sof\nProgramming hardware cable not detected")
        << "a second error of the same command is added";
    EXPECT_TRUE(sink.records().empty()) << "nothing goes to the message system";
    EXPECT_EQ(printed(), "");
}

TEST_F(PostMessage, InformationIsPrintedAndLeavesTheResult)
{
    PGMTCL_UTIL::post_message(MSG_PGMTCL::I::HARDWARE_FREQUENCY_AUTO_ADJUSTED("6%d MHz"), interp);
    EXPECT_EQ(printed(), "{Hardware frequency is auto-adjusted to 6%d MHz}");
    EXPECT_EQ(result(), "kept");
    EXPECT_TRUE(sink.records().empty());
}

TEST_F(PostMessage, SuppressedInformationShowsNothing)
{
    MSG_INDEX::get_default_index()->set_suppressed(22588, true);
    MSG_POST* quiet = MSG_PGMTCL::I::HARDWARE_FREQUENCY_AUTO_ADJUSTED("6 MHz");
    MSG_POST* quiet_too = MSG_PGMTCL::I::HARDWARE_FREQUENCY_AUTO_ADJUSTED("6 MHz");
    MSG_INDEX::get_default_index()->set_suppressed(22588, false);
    PGMTCL_UTIL::post_message(quiet, interp);
    PGMTCL_UTIL::post_message(quiet_too, nullptr);
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(result(), "kept");
    EXPECT_TRUE(sink.records().empty());
}

} // namespace
