# A volatile design-security key into the vr2k15 of examples/key_bench.txt,
# from the key file the build writes.
PGMCDF mode=JTAG
vr2k15 "../build/examples/key.ekp" program volatile_key
