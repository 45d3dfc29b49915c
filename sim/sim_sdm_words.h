// Word helpers shared by the device manager's command families
// (sim_sdm.cpp, sim_sdm_qspi.cpp): how byte data and 64-bit values travel in
// mailbox words, and what marks an image in flash.
#pragma once

#include "sim_sdm.h"

#include <cstdint>
#include <vector>

namespace sim {

// Byte data in response words: the byte count, then four bytes a word, the
// first in bits 0..7.
void sdm_put_bytes(std::vector<uint32_t>& out, const std::vector<uint8_t>& bytes);

// A 64-bit address or count, sent as two words, the low word first.
inline uint64_t sdm_u64(uint32_t low, uint32_t high)
{
    return uint64_t(low) | (uint64_t(high) << 32);
}

// Whether an image begins at `address` of the flash: a blank (all 0xFF)
// first sector there holds none.
bool sdm_image_at(const SdmFlash& flash, uint64_t address);

// Error location of a start that failed (CONFIG_STATUS, RSU_STATUS).
constexpr uint32_t SDM_ERROR_LOCATION_START = 0x12;

} // namespace sim
