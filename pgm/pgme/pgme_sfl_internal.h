// What the serial-flash-loader files share inside the engine.
#pragma once

#include "pgm_bit_array.h"
#include "tapx_client.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// User-INI switches of the loader operations.
constexpr unsigned USER_INI_UNPROTECT = 84;
constexpr unsigned USER_INI_EXTRA_WAIT = 86;
constexpr unsigned USER_INI_EXTRA_WAIT_US = 87;
// Speed-mode flags: 0x80 factory option only, 0x100 CRC verification.
constexpr unsigned USER_INI_SPEED_FLAGS = 97;
// A 16-Mbit image on a half-size flash: only its first 8 Mbit exist.
constexpr uint64_t HALF_SIZE_BITS = 0x1000000;
constexpr unsigned HALF_SIZE_BYTES = 0x100000;

// Percent of `done` out of `total`, in 64 bits and never above 100.
inline unsigned percent_of(uint64_t done, uint64_t total)
{
    if (total == 0)
        return 100;
    return unsigned(std::min<uint64_t>(done * 100 / total, 100));
}

// A page is blank when every byte is erased (0xFF).
inline bool page_is_blank(const std::vector<unsigned char>& page)
{
    return std::all_of(page.begin(), page.end(), [](unsigned char b) { return b == 0xFF; });
}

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
// The bytes that lie wholly inside the frame go in a byte at a time (split
// over two frame bytes when `at` is not on a byte boundary); the rest bit by
// bit, so that nothing is written past the frame's end.
inline void sfl_put_data(PGM_BIT_ARRAY& frame, unsigned at, unsigned count, const unsigned char* data)
{
    const unsigned fit = frame.n_bits() > at ? (frame.n_bits() - at) / 8 : 0;
    const unsigned whole = count < fit ? count : fit;
    if (whole) {
        unsigned char* out = frame.set_data() + at / 8;
        const unsigned shift = at % 8;
        if (shift == 0) {
            std::memcpy(out, data, whole);
        } else {
            const unsigned char low = (unsigned char)((1u << shift) - 1);
            for (unsigned b = 0; b < whole; ++b) {
                out[b] = (unsigned char)((out[b] & low) | (data[b] << shift));
                out[b + 1] = (unsigned char)((out[b + 1] & ~low) | (data[b] >> (8 - shift)));
            }
        }
    }
    for (unsigned b = whole; b < count; ++b)
        for (unsigned i = 0; i < 8; ++i)
            frame.set_bit(at + 8 * b + i, (data[b] >> i) & 1);
}
