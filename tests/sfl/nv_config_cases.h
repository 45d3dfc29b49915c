// What the non-volatile configuration register of a `micron_flow` flash
// holds after the set-up, by the element's active-serial mode word and
// whether the part needs 4-byte addresses: one table for both serial-flash
// algorithms, which take the same expectation.
//
// Register values are in register order, bits 15..0: the low byte is the
// first byte on the wire (bit 0 clear: 4-byte addresses after power-up),
// bits 15..12 the dummy-clock count. Mode word: bits 0..4 the mode code,
// bit 5 a flag, bits 6..8 a field, bits 9..12 the dummy-clock count.
#pragma once

#include <cstdint>
#include <string>

namespace sfltest {

constexpr unsigned nv_mode(unsigned code, unsigned dummies = 0, bool bit5 = false, unsigned field = 0)
{
    return code | (bit5 ? 0x20u : 0u) | (field << 6) | (dummies << 9);
}

struct NvCase {
    const char* name;
    const char* part; // KESTREL128Q: 3-byte addresses; KESTREL512Q: 4-byte
    unsigned mode_word;
    uint16_t nv_before;
    uint16_t nv_after;
    bool override_value; // the INI override with PGM_LORIXQ_REG_VALUE 0x1234
};

inline const NvCase k_nv_cases[] = {
    // Neither 7 nor 13: only bits 1..4 of the low byte are compared.
    {"Mode5MatchingLeftAlone", "KESTREL128Q", nv_mode(5), 0x0FEE, 0x0FEE, false},
    // 0x06 in bits 1..4 differs: the rewrite keeps bit 0 and the dummy-clock
    // count of the part.
    {"Mode5RewriteKeepsPartBits", "KESTREL128Q", nv_mode(5), 0x5F07, 0x5FEF, false},
    // A dummy-clock count: its value in bits 15..12, bit 0 by the addresses.
    {"Mode7DummyCount", "KESTREL512Q", nv_mode(7, 10), 0xFFFF, 0xAFEE, false},
    {"Mode7DummyCountThreeByte", "KESTREL128Q", nv_mode(7, 5), 0xFFFF, 0x5FEF, false},
    {"Mode13FifteenDummiesFourByte", "KESTREL512Q", nv_mode(13, 15), 0x0000, 0xFFEE, false},
    {"Mode7FifteenDummiesThreeByte", "KESTREL128Q", nv_mode(7, 15), 0x0000, 0xFFEF, false},
    // The flag: with the field set the addresses decide bit 0, without it
    // the part stays in 3-byte mode.
    {"FlagAndFieldFourByte", "KESTREL512Q", nv_mode(7, 0, true, 1), 0xFFFF, 0x8FEE, false},
    {"FlagWithoutFieldFourByte", "KESTREL512Q", nv_mode(13, 0, true, 0), 0xFFFF, 0x8FEF, false},
    // No dummy count and no flag: 3-byte parts 0xCF; 4-byte parts by mode.
    {"Mode13NoDummiesThreeByte", "KESTREL128Q", nv_mode(13), 0xFFFF, 0xCFEF, false},
    // 0xEE, 0xBF differs in the second byte's bit 4 only.
    {"Mode13FourByteNoDummies", "KESTREL512Q", nv_mode(13), 0xBFEE, 0xAFEE, false},
    {"Mode7FourByteNoDummies", "KESTREL512Q", nv_mode(7), 0xFFFF, 0x4FEE, false},
    // Bits outside the mask (0x1F, 0xF0) are not compared: nothing written.
    {"Mode7MaskedBitsLeftAlone", "KESTREL128Q", nv_mode(7), 0xC50F, 0xC50F, false},
    {"OverrideRegisterValue", "KESTREL128Q", nv_mode(5), 0xFFFF, 0x3412, true},
};

inline std::string nv_case_name(const NvCase& c) { return c.name; }

} // namespace sfltest
