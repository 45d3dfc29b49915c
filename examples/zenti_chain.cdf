# The ZENTIs of examples/zenti_bench.txt programmed and verified from the
# programming files the build writes; the FPGA is left alone.
PGMCDF mode=JTAG
vr1k05 "" none
ZENTI64 "../build/examples/zenti64.pof" program,verify
ZENTI32 "../build/examples/zenti32.pof" program,verify
