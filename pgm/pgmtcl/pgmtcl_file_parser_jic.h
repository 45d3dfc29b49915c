// The reader of JTAG indirect-configuration files, reached only through
// PGMTCL_FILE_PARSER. JIC and POF files wrap a configuration-flash image in
// a list of tagged packets; the readers report the header packets as one
// group and hand each flash payload to the flash-image walk of the RPD
// reader.
//
// Container (little-endian): the magic at 0 (text up to a zero byte, at
// most 4 characters), 4 bytes not read, the u32 packet count at 8, the
// packets from 12. A packet: u16 tag, the body length (u64 for "CFG
// Generic Flash Data", u32 otherwise), the body. The readers decide by the
// tag's name (M_PGMTCL_PTAG_MAP), never by its number.
//
// Every header, body field, text and payload is tested against the file's
// bytes in 64-bit arithmetic before it is read: the walk stops at the first
// packet that does not fit, the file counts as corrupted and its payload is
// not walked. A field must lie inside its own packet's body; a text with no
// zero byte ends at its body's end.
#pragma once

#include "pgmtcl_file_parser_rpd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#pragma GCC visibility push(hidden)

// Packet-tag names by tag; tag 0 has the empty name, any tag not listed
// the name "Unknown" (pgmtcl_ptag_name).
extern const std::map<int, std::string> M_PGMTCL_PTAG_MAP;
const std::string& pgmtcl_ptag_name(unsigned tag);

class PGMTCL_FILE_PARSER_JIC : public PGMTCL_FILE_PARSER_RPD {
public:
    PGMTCL_FILE_PARSER_JIC(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER_RPD::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;

    typedef std::pair<unsigned, unsigned> PAYLOAD; // offset in the file, size in bytes
    typedef std::pair<std::string, uint64_t> PACKET_HEADER; // tag name, body length in bytes

    // One packet of the walk: its number (from 1), header and body offset.
    struct PACKET {
        unsigned number;
        PACKET_HEADER header;
        uint64_t body;
    };

    // Appends the "JIC Header" group and sets the payload from the last
    // data packet. False for a wrong magic (nothing appended, `damage`
    // empty) and for a corrupted file (the group with the keys read so far
    // appended, `damage` saying which packet does not fit).
    bool read_jic_header(const unsigned char* data, unsigned size, PAYLOAD& payload, PGMTCL_FILE_INFO_REPORT& report,
                         std::string& damage);
    // The header of the packet at `offset`; false when it does not lie
    // wholly inside the `size` bytes.
    bool get_packet_header(const unsigned char* data, unsigned size, uint64_t offset, PACKET_HEADER& header);
    // The keys and payload of one packet, by its name; false, with `damage`,
    // when a field or the payload it names is not there.
    bool get_packet_body(const unsigned char* data, unsigned size, const PACKET& packet, PAYLOAD& payload,
                         PGMTCL_FILE_INFO_KEYS& keys, std::string& damage);

protected:
    // Walks the packets of a container whose magic must be `magic`, handing
    // each whole packet to `visit`, then appends one section with the empty
    // title holding the group `group` with the keys (also when empty, and
    // after a corrupted packet with those read so far). False for a wrong
    // magic (nothing appended) or when a packet or `visit` found damage.
    typedef std::function<bool(const PACKET&, PGMTCL_FILE_INFO_KEYS&, std::string&)> PACKET_VISITOR;
    bool walk_packets(const unsigned char* data, unsigned size, const char* magic, const char* group,
                      PGMTCL_FILE_INFO_REPORT& report, std::string& damage, const PACKET_VISITOR& visit);
    // The detail of a corrupted-file message about `packet`.
    static std::string packet_damage(const PACKET& packet, const char* what);
    // The file's bytes (a new[] array the caller frees) after the existence
    // check; null after posting the file-I/O error.
    unsigned char* read_whole_file(const std::string& path, unsigned& size);
};

#pragma GCC visibility pop
