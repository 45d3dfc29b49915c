# The device manager of examples/sdm_bench.txt configured from the image the
# build writes, and its key programmed from the key file: one run.
PGMCDF mode=JTAG
vr2k15 "" none
sx20a "../build/examples/sdm_config.rbf" program key=../build/examples/sdm_key.zky,key_op=program
