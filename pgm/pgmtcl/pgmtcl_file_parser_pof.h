// The reader of programmer object files that carry a configuration-flash
// image, reached only through PGMTCL_FILE_PARSER. The container and packets
// are those of the JIC reader. Each "Logical Address and Data 32" packet
// adds payload regions: while no "ASC Mode" packet has set a configuration
// scheme (the scheme is "none"), its data begins with an option-bit list of
// (start, end) u32 pairs ended by a start of 0xFFFFFFFF, each pair naming a
// page of packed units (a u32 whose upper 16 bits count the data bytes that
// follow, then those bytes) that is unpacked before its walk; otherwise the
// whole data is one raw region.
//
// An option-bit list must end inside its data and every page must lie
// inside it; a packed unit must lie inside its page. Anything else makes
// the file corrupted, as a packet that does not fit does.
#pragma once

#include "pgmtcl_file_parser_jic.h"

#include <string>
#include <utility>
#include <vector>

#pragma GCC visibility push(hidden)

class PGMTCL_FILE_PARSER_POF : public PGMTCL_FILE_PARSER_JIC {
public:
    PGMTCL_FILE_PARSER_POF(FIO_PATH path, Tcl_Interp* interp);
    using PGMTCL_FILE_PARSER_JIC::get_file_info;
    bool get_file_info(PGMTCL_FILE_INFO_REPORT& report) override;

    // One region of the payload: its offset in the file, its size in bytes
    // and the number of the packet that named it.
    struct REGION {
        unsigned offset;
        unsigned size;
        unsigned packet;
    };
    typedef std::vector<std::pair<unsigned, unsigned>> PAGE_LIST; // page start from the data's start, end × 4

    // Appends the "POF Header" group, sets the scheme from the last "ASC
    // Mode" packet and lists the regions. False as read_jic_header is.
    bool read_pof_header(const unsigned char* data, unsigned size, std::string& scheme, std::vector<REGION>& regions,
                         PGMTCL_FILE_INFO_REPORT& report, std::string& damage);
    // The configuration-scheme name of an "ASC Mode" body at `body` (4
    // bytes there); "Unknown" for an index past the 26 names.
    std::string get_asc_mode_packet_body(const unsigned char* data, unsigned body);
    // The pages of the option-bit list at the start of `payload`; false,
    // with `damage`, when the list does not end inside the payload.
    bool get_option_bits(const unsigned char* data, PAYLOAD payload, const PACKET& packet, PAGE_LIST& pages,
                         std::string& damage);
    // The data bytes of the packed units of `size` bytes at `data`, in a
    // new[] zero-filled array of `size` bytes that the caller frees;
    // `produced` grows by their count. `whole` is false when a unit's header
    // or bytes pass the end, which ends the unpacking there.
    unsigned char* depacketize_bitstream(const unsigned char* data, unsigned& produced, unsigned size, bool& whole);
};

#pragma GCC visibility pop
