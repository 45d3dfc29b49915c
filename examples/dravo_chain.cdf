# A checksum of each part of examples/dravo_bench.txt: one line a part, the
# sum of its 10-bit words as read back (erased: every word 0x3FF).
PGMCDF mode=JTAG
DRAVO64 "" checksum
SEVRIN64 "" checksum
