// Bitstream and signature analysis of the suite (libprg_bitasm): the queries
// the programming engine makes of key files, and the analysis of sectioned
// bitstreams that the file readers report.
//
// ZKY key files have the layout of the design-security key files
// (pgmio_ekp_file.h); their "fuse information" is the key part: (key bits +
// 7) / 8 bytes, bit i in byte i / 8 at bit i % 8. A key file may carry its
// keychain in a signature block after the fuses (analyze_keychain); the
// key-file reader refuses such a file, so it gives no fuse information.
//
// --- File parsers
// Sectioned bitstreams. The bitstream of a secure-device-manager FPGA is a
// sequence of sections that fill the file exactly; all integers are
// little-endian, all sizes in bytes:
//   ordinary section  dword 0x97566593 at 0, its length at 8 (a multiple of
//                     4096, at least 8192), its name (4 bytes, NUL-padded)
//                     at 12. Bytes 0-4095 are its main descriptor, 4096-8191
//                     its signature block, the rest its configuration data.
//   firmware section  dword 0x62294895 at 0, dword 0x97566593 at 1024, its
//                     length at 1032, its name ("CMF") at 1036. Bytes
//                     0-8191 are its main descriptor (whose second 4 KB is
//                     also the signature block).
// The first descriptor holds the device identity at 0xE00: dword 0x44494750
// ("PGID"), the device name (32 bytes, NUL-padded), the format text (32
// bytes, NUL-padded, never empty), then dwords JTAG user code,
// configuration-scheme code and HPS debug-access-port code.
//
// Signature blocks (4096 bytes): dword 0x42474953 ("SIGB") at 0, the number
// of chains at 4, the generation word the block was made for at 8 (16
// bytes, NUL-padded: "goskin" or "ternava"), eight signature words at 64 to
// 95 (not 0 where a signature is present), then the chains from 96. Each
// text is a 16-bit length and its bytes. A chain: fuse, keychain
// permission, keychain cancellation ID, signature cancellation ID, a 16-bit
// entry count, then per entry curve, X, Y, permission, cancellation ID.
// --- End of file parsers
#pragma once

#include "bitasm_sof.h"
#include "bitasm_types.h"
#include "pgmio_bitfield.h"

#include <string>
#include <vector>

class BITASM_MGR {
public:
    // The key part of the ZKY file at `path` as a new[] array (the caller
    // frees it) and its size in bytes; null with a size of 0, after the file
    // library posted why, for a file that cannot be read or is no key file.
    // For a design's authentication key file this is the owner root key
    // hash: public data that the file reports show, not a secret key. The
    // flag is kept for callers.
    static unsigned char* get_zky_fuse_info(const std::string& path, unsigned* size, bool reserved);

    // --- File parsers
    // Splits the sectioned bitstream in the file at `path` (or in `size`
    // bytes at `bytes`) into one main-descriptor record per section, in file
    // order (appended to `data`; each record's bytes are a new[] copy that
    // the caller frees), and fills `info` from the identity record. Returns
    // "" on success, else what is wrong; nothing is appended then. The flags
    // are kept for callers and change nothing.
    static std::string analyze_bitstream(const std::string& path, std::vector<BITASM_DATA>& data,
                                         BITASM_BITSTREAM_INFO& info, bool reserved);
    static std::string analyze_bitstream(const unsigned char* bytes, unsigned size, std::vector<BITASM_DATA>& data,
                                         BITASM_BITSTREAM_INFO& info, bool reserved, bool reserved2);
    // The same for a firmware section cut from a flash image, whose first
    // descriptor need not hold the device identity: without one, the device
    // name is `device_name` and the format text "firmware".
    static std::string analyze_bitstream_with_opn(const unsigned char* bytes, unsigned size,
                                                  std::vector<BITASM_DATA>& data, BITASM_BITSTREAM_INFO& info,
                                                  std::string device_name);
    // Appends the signature chains of the 4096-byte signature block at
    // `signature` (the section's main descriptor at `main` is not needed by
    // this format and may be null). False, with nothing appended, when the
    // block holds no chains or was made for another generation than
    // `generation`; a chain cut by the block's end is left out.
    static bool analyze_signature_block(const unsigned char* main, const unsigned char* signature,
                                        const std::string& generation,
                                        std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains);
    // Compact certificates and ZKY key files may end in one 4096-byte
    // signature block of the layout above; a key file's block holds its
    // keychain. Appends the chains of a certificate's block (nothing when it
    // has none).
    static void analyze_ccert_signature(unsigned char* bytes, unsigned size,
                                        std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains);
    // Fills `chain` with the last chain of the key file's block; a file
    // without one, or that cannot be read, leaves it as it was.
    static void analyze_keychain(std::string path, BITASM_SIGNATURE_CHAIN_INFO& chain);
    // --- SOF and PMSF files (container in bitasm_sof.h)
    // A reader of the file at `path`, which delete_sof_reader_ptr destroys;
    // null, with the error state and detail of *info telling why, when the
    // file cannot be read. *info receives the file's device information.
    // The text, the flags, the lists and `extra` are kept for callers; the
    // lists are left empty.
    static IBITASM_SOF_READER* get_sof_reader_ptr(std::string path, const std::string& text,
                                                  BITASM_SOF_DEVICE_INFO* info, bool reserved1, bool reserved2,
                                                  bool reserved3, std::vector<BITASM_DATA>& first,
                                                  std::vector<BITASM_DATA>& second, std::vector<BITASM_MSG>& messages,
                                                  void* extra);
    static void delete_sof_reader_ptr(void* reader);
    // The device information and the chain element's file values of the
    // container at `path`; false when it cannot be read.
    static bool read_sof_file_info(const std::string& path, BITASM_SOF_DEVICE_INFO& info, BITASM_SOF_FILE_INFO& file);
    // --- End of file parsers
    // The sub-device id (the IDCODE of the device the design was made for)
    // of a design-information block; 0 for none.
    static unsigned get_dminfo_subdevice_id(const PGMIO_BITFIELD::DESIGN_INFO* info);
};
