# The chain of the default bench (sim/sim_bench.cpp), in chain order from the
# cable's TDI: the FPGA is configured over JTAG from the example bitstream the
# build writes; the flash CPLD and the configuration device are left alone
# (they stay in BYPASS).
#
# A relative programming-file path is taken from the folder pgm_host runs in
# when the file is there, else from this file's folder. The path below is
# written from this folder to the build in build/, so the run works from the
# top of the tree and from anywhere else:
#
#   build/bin/pgm_host --cable SimCable-1 --chain examples/default_chain.cdf
PGMCDF mode=JTAG
vr2k15 "../build/examples/vr2k15.rbf" program
TORVIL240 "" none
LORIX2 "" none
