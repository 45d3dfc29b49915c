// The Kex byte-code assembler behind tools/pgm_kex_asm: program text to a
// version 1 or version 2 image, and a readable dump of an image.
//
// Text, one statement a line; ';' starts a comment:
//   .version 1|2                  image format (default 2)
//   .note KEY "value"
//   .scalar NAME value            integer variable
//   .bool NAME bits               writable Boolean array (zeroed)
//   .int NAME elements            writable integer array (zeroed)
//   .boolrom NAME bits HEX        read-only Boolean array in the data section;
//   .boolz NAME bits HEX          the same, compressed; HEX gives the bytes,
//                                 byte 0 first (bit i = bit i % 8 of byte i / 8)
//   .introm NAME v0 v1 ...        integer array in the data section
//   .symbol NAME attr value size  a symbol entry as given
//   .procedure NAME [optional|recommended]
//                                 a procedure starting at the next instruction
//   .rawproc NAME next attr address
//                                 a procedure entry as given
//   .action NAME PROC ...         an action and its procedures, in order
//   .byte XX ...                  raw code bytes
//   LABEL:                        a code address
//   MNEMONIC operand ...          an instruction (table in kex_asm.cpp)
// Operands: numbers (decimal, 0x hex, negative), "strings" (string-table
// offsets), TAP state names (RESET IDLE DRSELECT DRCAPTURE DRSHIFT DREXIT1
// DRPAUSE DREXIT2 DRUPDATE IRSELECT IRCAPTURE IRSHIFT IREXIT1 IRPAUSE
// IREXIT2 IRUPDATE), labels and symbol names (their indices), resolved
// once the whole text is read.
#pragma once

#include <string>
#include <vector>

namespace kexasm {

struct RESULT {
    bool ok = false;
    // "line N: why" when not ok.
    std::string error;
    std::vector<unsigned char> image;
};

RESULT assemble(const std::string& text);

// Header, tables, notes and disassembled code of an image; a damaged image
// is dumped as far as it can be read, with a line saying where it stops.
std::string dump(const std::vector<unsigned char>& image);

} // namespace kexasm
