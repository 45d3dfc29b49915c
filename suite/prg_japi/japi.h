// The JTAG access engine's one-device helpers: opening a device of a chain
// for a short job with the claims it needs. Nothing here posts a message;
// callers report failures their own way.
#pragma once

#include "tapx_client.h"

class JAPI {
public:
    // Opens the device at `tap` of `chain` with `count` claims for the named
    // client application. With `lock` the open is then locked (one packet
    // per flush); `wait` lets the lock wait up to 10000 ms while another
    // client holds the device, without it only a free device is taken. True
    // with *open set when the device is open (and locked when asked); false
    // with *open null otherwise, nothing left open. The caller unlocks and
    // closes.
    static bool open_tapx_device(TAPX_CHAIN* chain, unsigned tap, TAPX_OPEN** open, const TAPX_CLAIM* claims,
                                 unsigned count, const char* client_name, bool lock, bool wait);
};
