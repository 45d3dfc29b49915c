// The Kex byte code's instruction set: one named opcode per instruction, in
// opcode order, and the assembler's mnemonic of each. The player's dispatch,
// the chain writer and the assembler all read this one list.
//
// An opcode's top two bits are its operand count (opcode >> 6): 0 to 3
// operand words follow it, each 32 bits, most significant byte first.
// "v" is a stack value (top first where two are named); a version 2 range
// is an (end, start) pair of stack values, a version 1 one a count.
#pragma once

#include <cstdint>

enum KEX_OPCODE : uint8_t {
    // No operand.
    KEX_OP_NOP = 0x00,
    KEX_OP_DUP = 0x01,      // push a copy of the top
    KEX_OP_SWAP = 0x02,     // swap the top two
    KEX_OP_ADD = 0x03,      // a b -> a + b (wrapping, as are SUB and MUL)
    KEX_OP_SUB = 0x04,
    KEX_OP_MUL = 0x05,
    KEX_OP_DIV = 0x06,      // status 8 on a zero divisor
    KEX_OP_MOD = 0x07,
    KEX_OP_SHL = 0x08,
    KEX_OP_SAR = 0x09,      // arithmetic shift right
    KEX_OP_NOT = 0x0A,      // bitwise
    KEX_OP_AND = 0x0B,
    KEX_OP_OR = 0x0C,
    KEX_OP_XOR = 0x0D,
    KEX_OP_LNOT = 0x0E,     // 1 for 0, else 0
    KEX_OP_GT = 0x0F,
    KEX_OP_LT = 0x10,
    KEX_OP_RET = 0x11,      // to the popped address; on an empty stack (v2) the next procedure
    KEX_OP_CMPMASK = 0x12,  // count mask b a -> ((a ^ b) & mask) == 0
    KEX_OP_PRINTINT = 0x13, // the top, in decimal, to the print line
    KEX_OP_PRINT = 0x14,    // posts the print line
    KEX_OP_DRSCAN_V = 0x15, // count value: a data scan of the value's low bits
    KEX_OP_DRCAP_V = 0x16,  // the same, pushing the captured bits
    KEX_OP_IRSCAN_V = 0x17, // the instruction-register forms
    KEX_OP_IRCAP_V = 0x18,
    KEX_OP_DRPRE1 = 0x1C,   // count: padding of ones (DR preamble, DR postamble, IR ...)
    KEX_OP_DRPRE_V = 0x1D,  // count value: padding of the value's low bits
    KEX_OP_DRPOST1 = 0x1E,
    KEX_OP_DRPOST_V = 0x1F,
    KEX_OP_IRPRE1 = 0x20,
    KEX_OP_IRPRE_V = 0x21,
    KEX_OP_IRPOST1 = 0x22,
    KEX_OP_IRPOST_V = 0x23,
    KEX_OP_PRINTCHR = 0x24, // the top's low byte as a character
    KEX_OP_EXIT = 0x25,     // ends the run with the popped exit code
    KEX_OP_EQ = 0x26,
    KEX_OP_DROP = 0x27,
    KEX_OP_ABS = 0x2C,
    KEX_OP_SHUFFLE9 = 0x2D, // the nine-value reorder of the array-copy idiom
    KEX_OP_PUSH0 = 0x2F,
    // One operand.
    KEX_OP_PUSH = 0x40,     // the operand
    KEX_OP_LOAD = 0x41,     // the scalar variable o0
    KEX_OP_JMP = 0x42,
    KEX_OP_CALL = 0x43,     // pushes the return address, jumps to o0
    KEX_OP_LOOP = 0x44,     // step limit address: steps variable o0, jumps back until the limit
    KEX_OP_PRINTSTR = 0x45, // string o0 to the print line
    KEX_OP_STATE = 0x47,    // moves the TAP to state o0
    KEX_OP_STATE2 = 0x48,
    KEX_OP_IRSTOP = 0x49,   // state after instruction scans
    KEX_OP_DRSTOP = 0x4A,   // state after data scans
    KEX_OP_SWAPN = 0x4B,    // swaps the top with the value o0 + 1 down
    KEX_OP_PICK = 0x4C,     // pushes a copy of the value o0 + 1 down
    KEX_OP_STORE = 0x4D,    // pops into scalar variable o0
    KEX_OP_STOREI = 0x4E,   // index value: integer array o0
    KEX_OP_STOREB = 0x4F,   // value range: bits of Boolean array o0
    KEX_OP_JZ = 0x50,       // jumps to o0 when the popped value is 0
    KEX_OP_DRSCAN = 0x51,   // a data scan of Boolean array o0's range
    KEX_OP_IRSCAN = 0x52,
    KEX_OP_DRPRE = 0x53,    // padding from Boolean array o0 (DR pre, DR post, IR pre, IR post)
    KEX_OP_DRPOST = 0x54,
    KEX_OP_IRPRE = 0x55,
    KEX_OP_IRPOST = 0x56,
    KEX_OP_EXPORT = 0x57,   // exports the popped value under string o0
    KEX_OP_LOADI = 0x58,    // index -> element of integer array o0
    KEX_OP_LOADB = 0x59,    // range -> up to 32 bits of Boolean array o0
    KEX_OP_RESIZE = 0x5A,   // grows writable array o0 to the popped size
    KEX_OP_EXPORTA = 0x5C,  // exports a range of a Boolean array under string o0
    // Two operands.
    KEX_OP_COPYB = 0x80,    // bits of array o0 to array o1
    KEX_OP_REVB = 0x81,     // the same in reverse order
    KEX_OP_DRCAP = 0x82,    // data scan of array o0's range, captured into array o1
    KEX_OP_IRCAP = 0x83,
    KEX_OP_WAIT = 0x84,     // us clocks: waits in state o0, then moves to state o1
    // Three operands.
    KEX_OP_CMPB = 0xC0,     // 1 when arrays o0 and o1 agree under mask array o2
};

struct KEX_MNEMONIC {
    const char* name;
    KEX_OPCODE opcode;
};

// The assembler's names, in opcode order.
inline constexpr KEX_MNEMONIC KEX_MNEMONICS[] = {
    {"NOP", KEX_OP_NOP},           {"DUP", KEX_OP_DUP},           {"SWAP", KEX_OP_SWAP},
    {"ADD", KEX_OP_ADD},           {"SUB", KEX_OP_SUB},           {"MUL", KEX_OP_MUL},
    {"DIV", KEX_OP_DIV},           {"MOD", KEX_OP_MOD},           {"SHL", KEX_OP_SHL},
    {"SAR", KEX_OP_SAR},           {"NOT", KEX_OP_NOT},           {"AND", KEX_OP_AND},
    {"OR", KEX_OP_OR},             {"XOR", KEX_OP_XOR},           {"LNOT", KEX_OP_LNOT},
    {"GT", KEX_OP_GT},             {"LT", KEX_OP_LT},             {"RET", KEX_OP_RET},
    {"CMPMASK", KEX_OP_CMPMASK},   {"PRINTINT", KEX_OP_PRINTINT}, {"PRINT", KEX_OP_PRINT},
    {"DRSCAN_V", KEX_OP_DRSCAN_V}, {"DRCAP_V", KEX_OP_DRCAP_V},   {"IRSCAN_V", KEX_OP_IRSCAN_V},
    {"IRCAP_V", KEX_OP_IRCAP_V},   {"DRPRE1", KEX_OP_DRPRE1},     {"DRPRE_V", KEX_OP_DRPRE_V},
    {"DRPOST1", KEX_OP_DRPOST1},   {"DRPOST_V", KEX_OP_DRPOST_V}, {"IRPRE1", KEX_OP_IRPRE1},
    {"IRPRE_V", KEX_OP_IRPRE_V},   {"IRPOST1", KEX_OP_IRPOST1},   {"IRPOST_V", KEX_OP_IRPOST_V},
    {"PRINTCHR", KEX_OP_PRINTCHR}, {"EXIT", KEX_OP_EXIT},         {"EQ", KEX_OP_EQ},
    {"DROP", KEX_OP_DROP},         {"ABS", KEX_OP_ABS},           {"SHUFFLE9", KEX_OP_SHUFFLE9},
    {"PUSH0", KEX_OP_PUSH0},       {"PUSH", KEX_OP_PUSH},         {"LOAD", KEX_OP_LOAD},
    {"JMP", KEX_OP_JMP},           {"CALL", KEX_OP_CALL},         {"LOOP", KEX_OP_LOOP},
    {"PRINTSTR", KEX_OP_PRINTSTR}, {"STATE", KEX_OP_STATE},       {"STATE2", KEX_OP_STATE2},
    {"IRSTOP", KEX_OP_IRSTOP},     {"DRSTOP", KEX_OP_DRSTOP},     {"SWAPN", KEX_OP_SWAPN},
    {"PICK", KEX_OP_PICK},         {"STORE", KEX_OP_STORE},       {"STOREI", KEX_OP_STOREI},
    {"STOREB", KEX_OP_STOREB},     {"JZ", KEX_OP_JZ},             {"DRSCAN", KEX_OP_DRSCAN},
    {"IRSCAN", KEX_OP_IRSCAN},     {"DRPRE", KEX_OP_DRPRE},       {"DRPOST", KEX_OP_DRPOST},
    {"IRPRE", KEX_OP_IRPRE},       {"IRPOST", KEX_OP_IRPOST},     {"EXPORT", KEX_OP_EXPORT},
    {"LOADI", KEX_OP_LOADI},       {"LOADB", KEX_OP_LOADB},       {"RESIZE", KEX_OP_RESIZE},
    {"EXPORTA", KEX_OP_EXPORTA},   {"COPYB", KEX_OP_COPYB},       {"REVB", KEX_OP_REVB},
    {"DRCAP", KEX_OP_DRCAP},       {"IRCAP", KEX_OP_IRCAP},       {"WAIT", KEX_OP_WAIT},
    {"CMPB", KEX_OP_CMPB},
};

// The number of operand words after `opcode`.
constexpr unsigned kex_operand_count(unsigned opcode) { return opcode >> 6; }
