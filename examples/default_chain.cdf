# The chain of the default bench (sim/sim_bench.cpp), in chain order from the
# cable's TDI: the FPGA is configured over JTAG from the example bitstream the
# build writes; the flash CPLD and the configuration device are left alone
# (they stay in BYPASS).
#
# Programming-file paths are used as written: a relative path is taken from
# the folder pgm_host runs in, not from this file's folder. The path below
# suits a run from the top of the tree with the build in build/:
#
#   build/bin/pgm_host --cable SimCable-1 --mode jtag --chain examples/default_chain.cdf
PGMCDF mode=JTAG
vr2k15 "build/examples/vr2k15.rbf" program
TORVIL240 "" none
LORIX2 "" none
