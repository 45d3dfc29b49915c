// What the two halves of the TORVIL algorithm (set-up and programming,
// read-back) share: the device constants, the word layout and the
// instruction roles.
#pragma once

#include "devdb.h"
#include "pgm_debug.h"
#include "pgm_device_index.h"
#include "pgm_pcf_container.h"
#include "pgme_algorithm_steps.h"
#include "pgme_brellan_algorithm.h"
#include "pgme_cpld_algorithm.h"
#include "pgmio_bit_vector.h"
#include "pgmio_bitfield.h"
#include "sup_ini.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace pgme_torvil {

constexpr unsigned ALL = DEFAULT_STATE;
constexpr unsigned IDLE_16 = 1;
constexpr unsigned WORD_BITS = 16;
constexpr unsigned WORD_BYTES = 2;
// A CFM chunk of the read-backs: at most 512 words.
constexpr unsigned CHUNK_BYTES = 1024;
constexpr unsigned CHUNK_WORDS = CHUNK_BYTES / WORD_BYTES;

constexpr PGM_INSTR_NAME INSTR_BYPASS = DEVDB_INSTR_BYPASS;
constexpr PGM_INSTR_NAME INSTR_SAMPLE = DEVDB_INSTR_SAMPLE;
constexpr PGM_INSTR_NAME INSTR_ISP_ENABLE = DEVDB_INSTR_ISP_ENABLE;
constexpr PGM_INSTR_NAME INSTR_ISP_EXIT = DEVDB_INSTR_ISP_DISABLE;
constexpr PGM_INSTR_NAME INSTR_ADDRESS = DEVDB_INSTR_ADDRESS;
constexpr PGM_INSTR_NAME INSTR_ERASE = DEVDB_INSTR_ERASE;
constexpr PGM_INSTR_NAME INSTR_PROGRAM = DEVDB_INSTR_PROGRAM;
constexpr PGM_INSTR_NAME INSTR_READ = DEVDB_INSTR_READ;
constexpr PGM_INSTR_NAME INSTR_USER0 = DEVDB_INSTR_USER0;
constexpr PGM_INSTR_NAME INSTR_USER1 = DEVDB_INSTR_USER1;
constexpr PGM_INSTR_NAME INSTR_BGP_ENABLE = DEVDB_INSTR_BGP_ENABLE;
constexpr PGM_INSTR_NAME INSTR_BGP_EXIT = DEVDB_INSTR_BGP_DISABLE;
constexpr PGM_INSTR_NAME INSTR_OVERRIDE = DEVDB_INSTR_ISP_OVERRIDE;
constexpr PGM_INSTR_NAME INSTR_HIGH_MARGIN = DEVDB_INSTR_READ_HIGH_MARGIN;
constexpr PGM_INSTR_NAME INSTR_LOW_MARGIN = DEVDB_INSTR_READ_LOW_MARGIN;

// The first programming-constants record of the element's device, its BRELL
// record, and the word counts they give (0 without them).
const PGMIO_PCF_FILE_INFO* constants(const PGM_CHAIN_ELEMENT* element);
const PGMIO_BRELL_INFO* brell(const PGM_CHAIN_ELEMENT* element);
unsigned cfm_words(const PGM_CHAIN_ELEMENT* element);
unsigned ufm_words(const PGM_CHAIN_ELEMENT* element);
// Word w of the element's CFM (or UFM) data in the data's own layout (bit i
// of the word in out[i / 8]); bits past the data read as 1 (erased).
void data_word(const PGM_CHAIN_ELEMENT* element, bool ufm, unsigned w, unsigned char out[2]);
void internal_error(const char* text, int line);

inline void debug_line(const std::string& text)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text.c_str());
}

} // namespace pgme_torvil
