# The Kex program of examples/kex_configure.kasm, as the build assembles it,
# played on the vr1k05 of examples/kex_bench.txt.
PGMCDF mode=JTAG
vr1k05 "../build/examples/kex_configure.kbc" program
