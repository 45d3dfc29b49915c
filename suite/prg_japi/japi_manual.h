// The JTAG access engine: the physical chain on a cable as the JTAG server
// reports it, one record per TAP position, with the positions that are dummy
// bits marked.
//
// The dummy bits are the positions the JTAG server leaves out of its device
// list: no IDCODE and a one-bit instruction register (a level shifter, a
// buffer, an unused TAP on the board; tapx_client.h). The server's devices
// are the positions that are not dummy bits, in the same order.
//
// Use: open_chain, get_chain_info (as often as needed), close_chain. The
// chain lock of the JTAG server is held from a successful open_chain to
// close_chain (or the destructor), so the chain cannot change in between.
#pragma once

#include "tapx_client.h"

#include <string>
#include <vector>

// One TAP position of the chain.
struct JAPI_CHAIN_INFO {
    unsigned idcode;     // 0: the device has none
    unsigned ir_length;  // instruction-register length in bits
    bool is_dummy;       // a dummy bit (see the header comment)
};

class JAPI_MANUAL {
public:
    // The engine for the named client application on a cable's chain.
    JAPI_MANUAL(const std::string& client_name, TAPX_CHAIN* chain);
    ~JAPI_MANUAL();
    JAPI_MANUAL(const JAPI_MANUAL&) = delete;
    JAPI_MANUAL& operator=(const JAPI_MANUAL&) = delete;

    // Takes the chain lock (waiting up to 10 s for another client) and reads
    // the chain, scanning it when the server has not yet. False when the
    // lock or the read fails; the lock is then not held. Opening an open
    // engine reads the chain again. The name is the application the reads
    // are made for.
    bool open_chain(const std::string& client_name);
    // A new array with one record per TAP position, in chain order (position
    // 0 next to the cable's TDI); the caller frees it with delete[]. total
    // receives the number of positions and second the number of positions
    // that are not dummy bits. Null (both counts 0) when the chain is not
    // open.
    JAPI_CHAIN_INFO* get_chain_info(unsigned& total, unsigned& second);
    // Gives the chain lock back; nothing when the chain is not open.
    void close_chain();

private:
    std::string m_client_name;
    TAPX_CHAIN* m_chain;
    bool m_open = false;
    std::vector<JAPI_CHAIN_INFO> m_positions;
};
