#include "pgmio_bytes.h"

void pgmio_put_word(std::vector<unsigned char>& out, unsigned word)
{
    for (unsigned k = 0; k < 4; ++k)
        out.push_back((unsigned char)(word >> (8 * k)));
}

unsigned pgmio_get_word(const unsigned char* data)
{
    return unsigned(data[0]) | unsigned(data[1]) << 8 | unsigned(data[2]) << 16 | unsigned(data[3]) << 24;
}
