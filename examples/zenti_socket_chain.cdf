# The ZENTI64 of examples/zenti_socket_bench.txt erased, programmed and
# verified from the programming file the build writes.
PGMCDF mode=IN_SOCKET
ZENTI64 "../build/examples/zenti64.pof" program,verify
