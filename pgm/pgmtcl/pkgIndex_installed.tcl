# Tcl package index of the installed extension: `package require
# ::borvane::pgmtcl 1.0` loads the library from the lib folder that holds
# this package folder.
package ifneeded ::borvane::pgmtcl 1.0 \
    [list load [file join [file dirname $dir] libpgm_tclapi[info sharedlibextension]] Pgmtcl]
