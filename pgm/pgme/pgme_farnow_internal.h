// What the TALVI algorithm's source files share: the operation bits of the
// plan, the engine's instruction flag, the erase wait and the mode entries
// and exits by role.
#pragma once

#include "pgme_farnow_algorithm.h"

#include "devdb.h"

namespace pgme_farnow {

constexpr unsigned ALL = DEFAULT_STATE;
// The family code of the TALVI devices.
constexpr unsigned FAMILY_TALVI = 77;
constexpr unsigned OP_PROGRAM = 0x01;
constexpr unsigned OP_PROGRAM_OR_VERIFY = 0x03;
constexpr unsigned OP_BLANK_CHECK = 0x04;
constexpr unsigned OP_PROGRAM_OR_ERASE = 0x81;
// The engine's instruction flag of a send.
constexpr unsigned INSTRUCTION_ARG = 16;
// Flash word address, bits (also the programming core's unit address).
constexpr unsigned ADDRESS_BITS = 23;
// An erase and a DSM clear complete in this time, µs.
constexpr unsigned ERASE_US = 350000;

constexpr PGM_INSTR_NAME I_ENABLE_ISP = DEVDB_INSTR_ISP_ENABLE;
constexpr PGM_INSTR_NAME I_EXIT_ISP = DEVDB_INSTR_ISP_DISABLE;
constexpr PGM_INSTR_NAME I_BGP_ENABLE = DEVDB_INSTR_BGP_ENABLE;
constexpr PGM_INSTR_NAME I_BGP_EXIT = DEVDB_INSTR_BGP_DISABLE;

} // namespace pgme_farnow
