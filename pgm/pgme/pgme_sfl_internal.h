// What the serial-flash-loader files share inside the engine.
#pragma once

#include "pgm_bit_array.h"
#include "tapx_client.h"

#include <string>

// A level-2 debug line of module "PGME".
void sfl_debug(const std::string& text);
// The internal-error report of a broken invariant (module "PGME").
void sfl_internal_error(const char* condition, int line);
// Posts a failed server call's message; true when `error` is a failure.
bool sfl_posted(TAPX_ERROR error);

// The non-volatile configuration a `micron_flow` part must hold, from the
// element's active-serial mode word w, the part's 4-byte addressing and the
// PGM_LORIXQ_* settings; both serial-flash algorithms check it.
struct NV_EXPECTATION {
    unsigned first, second;           // wire bytes: register bits 7..0, then 15..8
    unsigned mask_first, mask_second; // bits compared
    bool keep;                        // keep the part's 4-byte and dummy-clock bits
};
NV_EXPECTATION nv_expectation(unsigned w, bool byte4);

// Frame bits at .. at + n - 1 = `value`, most significant bit first (SPI
// opcodes, addresses and register values).
inline void sfl_put_msb_first(PGM_BIT_ARRAY& frame, unsigned at, unsigned n, unsigned value)
{
    for (unsigned i = 0; i < n; ++i)
        frame.set_bit(at + i, (value >> (n - 1 - i)) & 1);
}

// Image bytes from frame bit `at` on, each byte as stored (bit 0 first).
inline void sfl_put_data(PGM_BIT_ARRAY& frame, unsigned at, unsigned count, const unsigned char* data)
{
    for (unsigned b = 0; b < count; ++b)
        for (unsigned i = 0; i < 8; ++i)
            frame.set_bit(at + 8 * b + i, (data[b] >> i) & 1);
}
