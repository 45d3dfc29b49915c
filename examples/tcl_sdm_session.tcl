# A Tcl session with a device manager (examples/sdm_bench.txt): the chip ID
# and the configuration status through raw mailbox commands.
#
#   PGM_SIM_BENCH=examples/sdm_bench.txt TCLLIBPATH=build/lib tclsh8.6 examples/tcl_sdm_session.tcl
package require ::borvane::pgmtcl 1.0

pgmtcl_start_pct -cable {SimCable-1 [USB-0]} -device_index 2
foreach {name code} {CHIP_ID 0x2 CONFIG_STATUS 0x3} {
    set answer [pgmtcl_send_command -cmd_code $code]
    puts "$name: sent [lindex $answer 0 1], received [lindex $answer 1 1]"
}
pgmtcl_end_pct
