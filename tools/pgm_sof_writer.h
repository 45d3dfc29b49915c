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

// One signature chain of a signature block: fuse, keychain permission,
// keychain and signature cancellation IDs, and entries of curve, X, Y,
// permission and cancellation ID.
struct PGM_SIGNATURE_CHAIN_TEXTS {
    std::string fuse, permission, keychain_cancel, signature_cancel;
    std::vector<std::vector<std::string>> entries; // five texts each
};
// A 4096-byte signature block (suite/prg_bitasm/bitasm_mgr.h) made for
// `generation` holding `chains`.
std::vector<uint8_t> pgm_signature_block_bytes(const std::string& generation,
                                               const std::vector<PGM_SIGNATURE_CHAIN_TEXTS>& chains);
// A compact certificate (suite/prg_dev/pgmio_compact_cert_writer.h), its CRC
// right.
std::vector<uint8_t> pgm_compact_cert_bytes(unsigned type, unsigned subtype, unsigned key_chain,
                                            const std::vector<uint8_t>& payload);
