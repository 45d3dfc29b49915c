# The 64-Mbit CFI flash behind the parallel flash loader of cable 1 of
# examples/pfl_bench.txt: its partition (128 KB from byte 0x10000) erased,
# programmed and verified from the POF the build writes.
PGMCDF mode=JTAG
vr1k05 "../build/examples/pfl_flash.pof" erase,program,verify
