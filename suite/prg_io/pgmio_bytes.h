// Byte helpers of the binary files the library writes: numbers are 32-bit
// little-endian words; check values are CRC-32 as zlib computes it (IEEE
// 802.3 polynomial, reflected, initial value and final XOR all ones: gen_crc32).
#pragma once

#include "sup_gen.h"

#include <cstddef>
#include <vector>

void pgmio_put_word(std::vector<unsigned char>& out, unsigned word);
unsigned pgmio_get_word(const unsigned char* data);
