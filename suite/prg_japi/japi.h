// The JTAG access engine's one-device helpers: opening a device of a chain
// for a short job with the claims it needs. Nothing here posts a message;
// callers report failures their own way.
#pragma once

#include "hub_api.h"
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

    // Result of open_sld_node when the device has no hub or no node of the
    // type.
    static constexpr unsigned OPEN_SLD_NO_NODE = 5;
    // Finds the first node of debug-hub manufacturer 110 and type
    // `node_type` on the hub of the device at `tap` (of `chain_size`
    // devices), opens hub and node and, with `lock`, locks the node (`wait`:
    // up to 10000 ms while another client holds it, else only a free one).
    // *version (when given) gets the node's version; the last argument is
    // kept for callers. 0 with hub and node set, or OPEN_SLD_NO_NODE or the
    // hub API's error with both null and nothing left open. The caller
    // unlocks and closes.
    static unsigned open_sld_node(TAPX_CHAIN* chain, SLD_HUB*& hub, SLD_NODE*& node, unsigned tap,
                                  unsigned chain_size, unsigned node_type, bool lock, bool wait, unsigned* version,
                                  void* reserved);
};
