// Writer of SOF and PMSF containers (suite/prg_bitasm/bitasm_sof.h) from a
// small text description, for the file-reader fixtures. One command a line;
// '#' at the start of a line is a comment; numbers are decimal or 0x-hex;
// a text runs to the end of its line.
//
//   family TEXT | device TEXT | software TEXT   basic and metadata texts
//   unsupported             the reader leaves the file to the chain element
//   bool NAME 0|1 | int NAME N   a feature value
//   block NAME HEX...       a feature byte block (two hex digits a byte;
//                           no bytes: an empty block)
//   keyfile NAME BYTES      a byte block holding a key file whose key is
//                           BYTES bytes (0x11, 0x22, ...)
//   state TEXT | detail TEXT    the error state and detail
//   creator TEXT | comment TEXT | usercode N | checksum N | crc N
//   options | second_options    start an options message in protobuf text
//                           format, ended by a line "end"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The container the description makes; false with `error` naming the line.
bool pgm_write_sof(const std::string& description, std::vector<uint8_t>& bytes, std::string& error);
// A key file of the design-security layout whose key is `key_bytes` bytes.
std::vector<uint8_t> pgm_key_file_bytes(unsigned key_bytes);
