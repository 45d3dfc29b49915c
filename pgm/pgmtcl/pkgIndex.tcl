# Tcl package index of the extension: `package require ::borvane::pgmtcl 1.0`
# loads the library that sits next to this file.
package ifneeded ::borvane::pgmtcl 1.0 \
    [list load [file join $dir libpgm_tclapi[info sharedlibextension]] Pgmtcl]
