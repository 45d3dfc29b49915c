# The DRAVO64 of examples/dravo_socket_bench.txt erased, programmed and
# verified from the programming file the build writes.
PGMCDF mode=IN_SOCKET
DRAVO64 "../build/examples/dravo64.pof" program,verify
