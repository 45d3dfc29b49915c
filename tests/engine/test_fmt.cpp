// printf-style formatting and its diagnostic for formats that do not fit.
#include "vordan_fmt.h"

#include <gtest/gtest.h>

namespace {

const char* const DIAGNOSTIC_HEAD = "ERROR: args not compatible with format string\n";

TEST(FmtSprintf, FormatsLikePrintf)
{
    const char* format = "%d";
    EXPECT_EQ(VORDAN::fmt_sprintf(format, 5u), "5");
    const char* hex = "0x%08X";
    EXPECT_EQ(VORDAN::fmt_sprintf(hex, 0x1234u), "0x00001234");
    const char* mixed = "%u: %s (%hu) %.2f";
    EXPECT_EQ(VORDAN::fmt_sprintf(mixed, 7u, "dev", (unsigned short)9, 1.5), "7: dev (9) 1.50");
    const char* empty = "";
    EXPECT_EQ(VORDAN::fmt_sprintf(empty), "");
}

TEST(FmtSprintf, SurplusArgumentsAreIgnored)
{
    const char* format = "no conversions";
    EXPECT_EQ(VORDAN::fmt_sprintf(format, 1u, "two"), "no conversions");
}

TEST(FmtSprintf, TextForNumberGivesTheDiagnostic)
{
    const char* format = "%d";
    EXPECT_EQ(VORDAN::fmt_sprintf(format, "abc"),
              std::string(DIAGNOSTIC_HEAD) + "format: %d\narg[0]: abc\n");
}

TEST(FmtSprintf, TooFewArgumentsShowEveryArgumentPassed)
{
    const char* format = "%u %u %s";
    EXPECT_EQ(VORDAN::fmt_sprintf(format, 1u, 2u),
              std::string(DIAGNOSTIC_HEAD) + "format: %u %u %s\narg[0]: 1\narg[1]: 2\n");
    const char* none = "%s";
    EXPECT_EQ(VORDAN::fmt_sprintf(none), std::string(DIAGNOSTIC_HEAD) + "format: %s\n");
}

TEST(FmtSprintf, MalformedFormatGivesTheDiagnostic)
{
    const char* format = "%";
    EXPECT_EQ(VORDAN::fmt_sprintf(format, 3.25), std::string(DIAGNOSTIC_HEAD) + "format: %\narg[0]: 3.25\n");
}

TEST(FmtSprintf, HelperLeavesUnprintableOnFailure)
{
    std::string out = "old";
    unsigned value = 1;
    EXPECT_FALSE(VORDAN::fmt_sprintf_helper(out, "%s %s", fmt::make_printf_args(value)));
    EXPECT_EQ(out, "(unprintable)");
}

} // namespace
