// The client's own bookkeeping, shared by its sources (and by tests that
// stand in for the server's answers).
#pragma once

// Sets the text tapx_get_error_info returns; null clears it.
void tapx_set_error_info(const char* text);

#include "tapx_client.h"

// Bit of TAPX_DEVICE::features in the records of tapx_read_chain_positions:
// the position is a dummy bit (tapx_client.h says which positions are).
enum : unsigned { TAPX_DEVICE_DUMMY_BIT = 0x100 };

// Every position of the chain, dummy bits included, in chain order, for the
// suite's JTAG access engine; results as tapx_read_device_chain with
// auto-scan.
TAPX_ERROR tapx_read_chain_positions(TAPX_CHAIN* chain, unsigned* count, TAPX_DEVICE* records);
