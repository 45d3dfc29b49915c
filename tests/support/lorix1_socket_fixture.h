// The simulated LORIX1 socket of a chain element's own description: the id
// of one silicon-id alternative, the supply window, the programming set-up
// (set-up 12, fed split) and pulse of alternative 0's record, the upload
// word. Shared by the LORIX1 tests and the adapter benchmark.
#pragma once

#include "pgm_chain_element.h"
#include "pgmio_adapter.h"
#include "sim_lorix1_socket.h"

namespace lorix1fixture {

constexpr unsigned PINS_FIRST = 16, PINS = 8;

inline sim::Lorix1Socket::Params socket_params(const PGM_CHAIN_ELEMENT& element, unsigned revision_of)
{
    const PGMIO_PCF_FILE_INFO& info = *element.get_pcf_file_info();
    const SOCKET_LAYOUT& layout = *element.get_socket_layout();
    const HW_VOLTAGE_RECORD& record = *info.get_voltage_record(0);
    sim::Lorix1Socket::Params p;
    p.columns = unsigned(layout.columns.size());
    p.words = layout.columns[0].size();
    p.id_row = layout.siid_locations[0].row;
    for (unsigned k = 0; k < info.get_siid_length(); ++k) {
        uint32_t v = 0;
        info.get_expected_siid(revision_of, k, &v);
        p.id_bytes.push_back(v);
    }
    const unsigned* g = SOCKET_SETUP_WORDS[12];
    p.program_mv[3] = record[g[0]];
    p.program_mv[2] = record[g[0]];
    p.program_mv[0] = record[g[2]];
    p.program_mv[1] = record[g[3]];
    p.min_pulse_us = record[69];
    p.upload_word = record[71];
    for (unsigned c = 0; c < PINS; ++c)
        p.pins.push_back(PINS_FIRST + c);
    return p;
}

// A pattern of programming data in every column.
inline void fill_columns(PGM_CHAIN_ELEMENT& element)
{
    SOCKET_LAYOUT& layout = *element.get_socket_layout();
    for (size_t c = 0; c < layout.columns.size(); ++c)
        for (uint32_t i = 0; i < layout.columns[c].size(); ++i)
            layout.columns[c].expected[i] = uint32_t((c * 131 + i * 7) & 0xFFFF);
}

} // namespace lorix1fixture
