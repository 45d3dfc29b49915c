// Configuration data for a passive-serial chain: the bitstreams of the
// chain's elements, in chain order, as one stream. It walks chain elements,
// so it lives with the device model.
#pragma once

#include "pgm_chain_element.h"
#include "pgmio_bit_vector.h"

#include <vector>

class PGMIO_F2P {
public:
    // The elements' programming data concatenated, first element first. *ok
    // is false (and the result null) when an element has no programming
    // data. The flags, the scheme and the last pointer are accepted for the
    // other file kinds; plain bitstreams do not use them. The caller deletes
    // the result.
    static PGMIO_BIT_VECTOR* create_concatenated_bitstream(const std::vector<PGM_CHAIN_ELEMENT*>* chain, bool* ok,
                                                           bool compressed, bool reverse_chain, unsigned scheme,
                                                           bool include_dummy, const void* options);
    // The bitstream of one element for a JTAG configuration: its programming
    // data followed, in the buffer beyond the vector's length, by
    // PAD_BITS bits of ones (the padding a configuration shift carries after
    // the data; get_padding() tells how many bits the buffer holds beyond
    // the length). *ok is false (and the result null) after posting a
    // message when the element has no programming data. The option word,
    // the flags, the scheme and the last pointer are accepted for the other
    // file kinds; plain bitstreams do not use them. The caller deletes the
    // result.
    static PGMIO_BIT_VECTOR* create_concatenated_bitstream(PGM_CHAIN_ELEMENT* element, bool* ok, bool compressed,
                                                           bool reserved_flag, unsigned option_word, unsigned scheme,
                                                           bool include_dummy, const void* reserved);
    static constexpr unsigned PAD_BITS = 32;
};
