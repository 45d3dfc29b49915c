// Writer of sectioned bitstreams and bare firmware images (the layout in
// suite/prg_bitasm/bitasm_mgr.h) from a small text description, for the
// file-reader fixtures. One command a line; '#' starts a comment; numbers
// are decimal or 0x-hex; "-" stands for an empty text.
//
//   device NAME            the identity record's device name (first section)
//   format TEXT            the identity record's format text (default "sectioned")
//   usercode N | scheme N | dap N    the identity record's numbers
//   noidentity             leave the identity record out
//   section NAME [LENGTH]  start an ordinary section (LENGTH default 8192)
//   firmware NAME [LENGTH] start a firmware section (LENGTH default 8192)
//   image SIZE             start a bare block of SIZE bytes (no header)
//   byte|word|dword|qword OFFSET VALUE   set a field of the current block
//   text OFFSET WIDTH TEXT set a NUL-padded text field
//   hex OFFSET BYTES...    set bytes (two hex digits each)
//   fill OFFSET COUNT VALUE  set COUNT bytes to VALUE
//   signature GENERATION   give the current section a signature block made
//                          for GENERATION ("goskin" or "ternava")
//   chain FUSE PERM KCANCEL SCANCEL  add a signature chain to that block
//   entry CURVE X Y PERM CANCEL      add an entry to the last chain
//   words W0 ... W7        the block's eight signature words (S+64 to S+95)
// Offsets count from the start of the current block; the signature block of
// a section starts at 4096.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The file the description makes; false with `error` naming the line.
bool pgm_write_rbf(const std::string& description, std::vector<uint8_t>& bytes, std::string& error);
