#include "pgmio_f2p.h"

#include "pgmio_bitfield.h"

PGMIO_BIT_VECTOR* PGMIO_F2P::create_concatenated_bitstream(const std::vector<PGM_CHAIN_ELEMENT*>* chain, bool* ok,
                                                           bool, bool, unsigned, bool, const void*)
{
    if (ok)
        *ok = false;
    if (!chain || chain->empty())
        return nullptr;
    auto* stream = new PGMIO_BIT_VECTOR();
    for (const PGM_CHAIN_ELEMENT* element : *chain) {
        const PGMIO_BITFIELD* data = element ? element->get_bitfield() : nullptr;
        if (!data || data->get_n_bits() == 0) {
            delete stream;
            return nullptr;
        }
        stream->append(data->get_base_address(), data->get_n_bits());
    }
    if (ok)
        *ok = true;
    return stream;
}
