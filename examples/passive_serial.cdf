# Passive serial on the default bench: the FPGA on the cable's passive-serial
# port takes the example bitstream the build writes.
#
#   build/bin/pgm_host --cable 1 --chain examples/passive_serial.cdf
PGMCDF mode=PASSIVE_SERIAL
vr2k15 "../build/examples/vr2k15.rbf" program
