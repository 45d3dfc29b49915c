// A fresh Tcl interpreter per test, whose `puts` records what it is given.
#pragma once

#include "sup_tclbind.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <string>

class TclInterpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Tcl_FindExecutable(nullptr); }
    void SetUp() override
    {
        interp = Tcl_CreateInterp();
        ASSERT_EQ(Tcl_Eval(interp, "set ::printed {}; rename puts ::real_puts;"
                                   "proc puts {args} {lappend ::printed [lindex $args end]}"),
                  TCL_OK);
    }
    void TearDown() override { Tcl_DeleteInterp(interp); }

    std::string eval(const char* script)
    {
        int code = Tcl_Eval(interp, script);
        return std::to_string(code) + ":" + Tcl_GetStringResult(interp);
    }
    std::string printed() { return Tcl_GetVar(interp, "printed", TCL_GLOBAL_ONLY); }
    std::string result() { return Tcl_GetStringResult(interp); }

    Tcl_Interp* interp = nullptr;
};
