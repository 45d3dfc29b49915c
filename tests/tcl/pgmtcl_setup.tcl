# Shared start of the extension's tcltest files: where the build put the
# libraries (PGM_TCL_LIB_DIR), and an exit code that tells CTest whether any
# test failed (tcltest itself always exits 0).
package require tcltest 2.5
namespace import ::tcltest::*
tcltest::configure -verbose {body error skip}

if {![info exists ::env(PGM_TCL_LIB_DIR)]} {
    puts stderr "PGM_TCL_LIB_DIR must name the build's lib folder"
    exit 2
}
set ::pgm_lib_dir [file normalize $::env(PGM_TCL_LIB_DIR)]
set ::pgm_library [file join $::pgm_lib_dir libpgm_tclapi[info sharedlibextension]]
lappend ::auto_path $::pgm_lib_dir

proc pgm_finish {} {
    set failed $::tcltest::numTests(Failed)
    set total $::tcltest::numTests(Total)
    tcltest::cleanupTests
    exit [expr {$failed > 0 || $total == 0}]
}
