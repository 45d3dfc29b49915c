# The dual 16-bit pair behind the parallel flash loader of cable 2 of
# examples/pfl_bench.txt, one 128-Mbit flash to the host: its partition
# (256 KB from byte 0) erased, programmed and verified from the POF the
# build writes.
PGMCDF mode=JTAG
vr1k05 "../build/examples/pfl_pair.pof" erase,program,verify
