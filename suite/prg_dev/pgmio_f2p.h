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
};
