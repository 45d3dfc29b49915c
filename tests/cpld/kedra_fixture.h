// What the KEDRA tests share: a file's data and what a simulated array holds.
#pragma once

#include "pgm_chain_element.h"
#include "pgmio_bitfield.h"
#include "sim_bench.h"
#include "sim_cable.h"
#include "sim_kedra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace kedratest {

constexpr unsigned DONE_BYTE = 0x10001;
constexpr uint8_t DONE_MASK = 0x20;

// A file's data: random words, every fourth block all 0xFF, the done bit 1.
inline std::vector<uint8_t> kedra_file(unsigned seed, size_t bytes)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(bytes);
    for (uint8_t& b : data)
        b = uint8_t(gen());
    for (size_t block = 3; block * 4096 < bytes; block += 4)
        std::fill(data.begin() + long(block * 4096), data.begin() + long(std::min(bytes, block * 4096 + 4096)), 0xFF);
    data[DONE_BYTE] |= DONE_MASK;
    return data;
}

// The element's programming data.
inline void give(PGM_CHAIN_ELEMENT* element, const std::vector<uint8_t>& bytes)
{
    auto* data = new PGMIO_BITFIELD("design.pof", 0);
    data->set_data(bytes.data(), unsigned(bytes.size() * 8));
    element->set_bitfield(data);
}

// The array's words as the bytes of a file.
inline std::vector<uint8_t> held(const sim::KedraDevice& d)
{
    std::vector<uint8_t> out(d.n_words() * 2);
    for (size_t w = 0; w < d.n_words(); ++w) {
        out[2 * w] = uint8_t(d.word(w));
        out[2 * w + 1] = uint8_t(d.word(w) >> 8);
    }
    return out;
}

// A cable of the fixed-wait tables: the name and feature bits it gets, and
// whether it asks for fixed waits (bit 0x400 or a name beginning
// "USB-Vexlink").
struct WaitCase {
    const char* cable;
    unsigned features;
    bool fixed;
};

inline auto wait_cases()
{
    return ::testing::Values(WaitCase{"Bench Cable", 0, false}, WaitCase{"Bench Cable", 0x400, true},
                             WaitCase{"USB-Vexlink II", 0, true});
}

// The case's cable, added to the bench at 6 MHz.
inline sim::Cable* wait_case_cable(sim::Bench& bench, const WaitCase& c)
{
    sim::Cable* cable = &bench.add_cable(c.cable);
    cable->define_parameter("JtagClock", 6000000);
    cable->set_features(cable->features() | c.features);
    return cable;
}

} // namespace kedratest
