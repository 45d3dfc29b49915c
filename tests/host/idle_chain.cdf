# The default bench's chain with no work for any device.
PGMCDF mode=JTAG
vr2k15 "" none
TORVIL240 "" none
LORIX2 "" none
