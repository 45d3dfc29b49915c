// The keys a compact certificate (layout in pgmio_compact_cert_writer.h)
// shows in a file report. A certificate may be followed by one signature
// block of 4096 bytes in the layout of the bitstream signature blocks
// (bitasm_mgr.h, "SIGB"), which BITASM_MGR::analyze_ccert_signature reads;
// certificates without one are as the unified run writes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

class PGMIO_COMPACT_CERT_READER {
public:
    static constexpr unsigned SIGNATURE_BLOCK_BYTES = 4096;

    // The byte count of the certificate proper at `bytes` (header, payload
    // and CRC) when it is whole and followed by nothing or by one signature
    // block; 0 otherwise.
    static unsigned certificate_bytes(const unsigned char* bytes, unsigned size);
    // Appends "Certificate type", "Certificate subtype", "Key chain" and
    // "Payload size"; false, with nothing appended, for bytes that are no
    // whole certificate.
    static bool read_compact_cert(unsigned char* bytes, unsigned size,
                                  std::vector<std::pair<std::string, std::string>>& keys);
};
