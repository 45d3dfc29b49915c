# The TALVI10 of examples/talvi_bench.txt erased, programmed and verified
# from the POF the build writes; its speed-mode image lies beside it, so the
# device's core writes the flash blocks.
PGMCDF mode=JTAG
TALVI10 "../build/examples/talvi10.pof" erase,program,verify
