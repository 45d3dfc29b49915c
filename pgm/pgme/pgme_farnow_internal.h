// What the TALVI algorithm's source files share: the operation bits of the
// plan, the engine's send arguments, the waits and the instructions by role.
#pragma once

#include "pgme_farnow_algorithm.h"

namespace pgme_farnow {

constexpr unsigned ALL = DEFAULT_STATE;
// The family code of the TALVI devices.
constexpr unsigned FAMILY_TALVI = 77;
constexpr unsigned OP_PROGRAM = 0x01;
constexpr unsigned OP_PROGRAM_OR_VERIFY = 0x03;
constexpr unsigned OP_BLANK_CHECK = 0x04;
constexpr unsigned OP_PROGRAM_OR_ERASE = 0x81;
// Engine send arguments: one scan, one scan of a word stream, and the
// instruction flag.
constexpr unsigned SINGLE = 1;
constexpr unsigned STREAM = 3;
constexpr unsigned INSTRUCTION_ARG = 16;
constexpr unsigned ADDRESS_BITS = 23;
constexpr unsigned WORDS_PER_PAGE = PGME_FARNOW_ALGORITHM::PAGE_BYTES / 4;
// Waits, µs.
constexpr unsigned ERASE_US = 350000;
constexpr unsigned WORD_US = 320;
constexpr unsigned ISP_ENTRY_US = 10000;
// The clamp start-up: pin B high, then pin A, then the user-mode delay.
constexpr unsigned CLAMP_PIN_B_US = 150000;
constexpr unsigned CLAMP_PIN_A_US = 1000;
constexpr unsigned CLAMP_USER_MODE_US = 20000;
constexpr unsigned FLASH_ID_ADDRESS = 0x80001;
constexpr unsigned ICB_BACKUP_BYTES = 16;
// Block types of the programming constants, by slot.
constexpr unsigned SLOT_BLOCK_TYPES[PGME_FARNOW_ALGORITHM::N_SLOTS] = {6, 1, 2, 3, 4, 5, 8};

constexpr PGM_INSTR_NAME I_SAMPLE = PGM_INSTR_NAME(1);
constexpr PGM_INSTR_NAME I_EXTEST = PGM_INSTR_NAME(2);
constexpr PGM_INSTR_NAME I_IDCODE = PGM_INSTR_NAME(3);
constexpr PGM_INSTR_NAME I_ENABLE_ISP = PGM_INSTR_NAME(5);
constexpr PGM_INSTR_NAME I_ENABLE_ISP_CLAMP = PGM_INSTR_NAME(6);
constexpr PGM_INSTR_NAME I_EXIT_ISP = PGM_INSTR_NAME(7);
constexpr PGM_INSTR_NAME I_ADDRESS = PGM_INSTR_NAME(10);
constexpr PGM_INSTR_NAME I_ERASE = PGM_INSTR_NAME(11);
constexpr PGM_INSTR_NAME I_READ_LOW = PGM_INSTR_NAME(13);
constexpr PGM_INSTR_NAME I_READ_HIGH = PGM_INSTR_NAME(14);
constexpr PGM_INSTR_NAME I_READ = PGM_INSTR_NAME(15);
constexpr PGM_INSTR_NAME I_BGP_ENABLE = PGM_INSTR_NAME(25);
constexpr PGM_INSTR_NAME I_STATUS = PGM_INSTR_NAME(49);
constexpr PGM_INSTR_NAME I_BGP_EXIT = PGM_INSTR_NAME(26);
constexpr PGM_INSTR_NAME I_PROGRAM = PGM_INSTR_NAME(44);
constexpr PGM_INSTR_NAME I_DSM_PROGRAM = PGM_INSTR_NAME(45);
constexpr PGM_INSTR_NAME I_DSM_CLEAR = PGM_INSTR_NAME(47);
constexpr PGM_INSTR_NAME I_DSM_CHECK = PGM_INSTR_NAME(48);

} // namespace pgme_farnow
