// The programming data of a socketed part (DRAVO, SEVRIN, ZENTI; the
// description's columns, suite/prg_dev/pgmio_pcf_info.h) as a pattern of a
// seed, for the socket programming files of tools/pgm_make_pof and for the
// tests that give an element such data: every data column's words a
// pseudo-random pattern (std::mt19937 of the seed, one draw a word, column
// by column) in the bits the column has (its blank-check mask). The bits of
// the layout's security locations stay 1, so the data does not secure the
// part by itself.
#pragma once

#include "pgmio_pcf_info.h"

#include <cstdint>
#include <random>
#include <vector>

inline void pgm_fill_socket_columns(SOCKET_LAYOUT& layout, unsigned seed)
{
    std::mt19937 gen(seed);
    for (PGMIO_COLUMN& column : layout.columns)
        if (column.has_data())
            for (uint32_t i = 0; i < column.size(); ++i)
                column.expected[i] = uint32_t(gen()) & column.blank_mask[i];
    for (const SOCKET_LOCATION& location : layout.security_locations)
        if (PGMIO_COLUMN* column = layout.column(location.row))
            for (uint32_t j = 0; j < location.size() && column->has_data(); ++j)
                if (location.first + j < column->size())
                    column->expected[location.first + j] |= location.mask[j];
}

// The bit image of variant 0 of the description with that data: what a
// socket programming file holds as its main data.
inline std::vector<uint8_t> pgm_socket_image(PGMIO_PCF_INFO& info, unsigned seed)
{
    SOCKET_LAYOUT* layout = info.get_layout(0);
    if (!layout)
        return {};
    pgm_fill_socket_columns(*layout, seed);
    info.svf_update_tree(0);
    return info.get_bit_image();
}
