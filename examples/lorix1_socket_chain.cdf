# The LORIX1 of examples/lorix1_socket_bench.txt programmed and verified
# from the socket programming file the build writes.
PGMCDF mode=IN_SOCKET
LORIX1 "../build/examples/lorix1.pof" program,verify
