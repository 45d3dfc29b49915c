// Configuration schemes: how a bitstream reaches its device (passive serial,
// active serial, the parallel and JTAG schemes, ...), by scheme code. The
// file readers take the scheme a caller configures in; a plain bitstream is
// the same in every scheme.
#pragma once

enum PGMIO_CONFIG_SCHEME : unsigned {
    // One-bit passive serial, the scheme callers pass when they do not choose.
    PGMIO_CONFIG_SCHEME_PS = 0,
};
