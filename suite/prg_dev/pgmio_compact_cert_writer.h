// Compact certificates and PUF helper-data files of secure-device-manager
// FPGAs: reading their kind, checking them against a device, and writing
// them from what a device gave.
//
// Compact certificate (".ccert"): a binary file, numbers 32-bit
// little-endian:
//     offset  size  field
//      0      4     magic "CCRT"
//      4      4     certificate type, 1 to 0x42444350 (10: decommission)
//      8      4     subtype, 1 to 43 (a decommission certificate is 26)
//     12      4     key chain: 0 (any device) or the family code
//                   (DEV_FAMILY_ENUM) of the devices whose key chain signed it
//     16      4     payload byte count n (at most 1 MiB)
//     20      n     payload
//     20 + n  4     CRC-32 (as zlib computes it) of bytes 0 to 19 + n
// and nothing after it.
//
// A certificate made from a device's trace log (create_compact_cert) has the
// request's type (2 when the request gives none), subtype 1, key chain 0, and
// as payload the bodies (the bytes after the four-byte packet header) of the
// CHIPID packet and then of the SECURITY_CHALLENGE packet.
//
// PUF helper-data file (create_puf): "PUFH", then the format version (2 for
// the devices of family 52, otherwise 1), the data's byte count, the data.
#pragma once

#include "pgm_chain_element.h"

#include <string>
#include <vector>

struct PGMALGO_TRACE_LOG_PACKET;

class PGMIO_COMPACT_CERT_WRITER {
public:
    static constexpr unsigned HEADER_BYTES = 20;
    static constexpr unsigned MAX_PAYLOAD_BYTES = 1u << 20;
    // The largest type and subtype a certificate may carry (both from 1).
    static constexpr unsigned MAX_TYPE = 0x42444350;
    static constexpr unsigned MAX_SUBTYPE = 43;
    static constexpr unsigned TYPE_DECOMMISSION = 10;
    static constexpr unsigned SUBTYPE_DECOMMISSION = 26;

    // The type / subtype a certificate's bytes give; 0 for bytes that are no
    // compact certificate (too short, wrong magic).
    static unsigned get_compact_cert_type(const unsigned char* data, unsigned count);
    static unsigned get_compact_cert_subtype(const unsigned char* data, unsigned count);
    // Whether the bytes are a whole compact certificate (counts and CRC
    // agree) signed for `device`'s key chain.
    static bool verify_compact_cert_keychain(const PGM_DEVICE* device, const unsigned char* data, unsigned count);
    // Whether the certificate file can be programmed into the element's
    // device: a readable, whole certificate for its key chain, not a
    // decommission certificate (which has its own request), for a device
    // with a device manager. False after posting why.
    static bool is_programmable(const std::string& path, const PGM_CHAIN_ELEMENT* element);
    // Writes the certificate made from the packets (see the header) to
    // `path`. False after posting why (no CHIPID or SECURITY_CHALLENGE
    // packet, the file cannot be written).
    static bool create_compact_cert(const std::string& path, const PGM_COMPACT_CERT::INFO& request,
                                    const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets);
    // A certificate of the request's type (2 when none) as a new[] array and
    // its byte count; with packets, their payload as create_compact_cert
    // makes it, else an empty payload. Null with a count of 0 when the
    // packets lack one of the two.
    static unsigned char* generate_compact_cert_data(unsigned& count, const PGM_COMPACT_CERT::INFO& request,
                                                     const std::vector<PGMALGO_TRACE_LOG_PACKET>* packets);
    // Writes a PUF helper-data file (see the header).
    static bool create_puf(const std::string& path, const unsigned char* data, unsigned count, bool family_52);
};
