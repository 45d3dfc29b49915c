# A Tcl session on the default bench: select the cable's first device, try a
# mailbox command (the vr2k15 has no device manager, so the command is
# refused and the script traps the error by its errorCode), release it.
#
#   TCLLIBPATH=build/lib tclsh8.6 examples/tcl_session.tcl
package require ::borvane::pgmtcl 1.0

pgmtcl_start_pct -cable {SimCable-1 [USB-0]} -device_index 1
try {
    pgmtcl_send_command -cmd_code 0x2
} trap {PGMTCL 22584} {message} {
    puts "refused as expected: [lindex [split $message \n] 0]"
}
pgmtcl_end_pct
puts "session done"
