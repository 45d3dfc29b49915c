# Partial reconfiguration of the running vr1k05 of examples/pr_bench.txt: no
# full configuration, the region's bitstream through the controller.
PGMCDF mode=JTAG
vr1k05 "" none pr=../build/examples/pr_region.rbf,pr_op=program
