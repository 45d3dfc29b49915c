// The POF reader: packets, configuration scheme, option-bit pages and the
// unpacking of their units.
#include "pgmtcl_file_parser_pof.h"
#include "pgmtcl_file_parser_rbf_bytes.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Turns a POF into a header group followed by the flash-image reports of its payload regions. The
// packet loop inherited from the JIC reader calls a visitor that remembers the configuration
// scheme and collects regions, and no region is walked until the whole header has been accepted.
// Without a scheme the regions are pages named by an option-bit list, and their packed units are
// unpacked into a new buffer. With a scheme the data is copied as it stands. Either way the image
// walk gets a buffer of its own.
const unsigned LIST_END = 0xFFFFFFFF;
const unsigned PAGE_MASK = 0x3FFFE000; // option-bit pages start on 8 KB boundaries
const char* const NO_SCHEME = "none";

} // namespace

PGMTCL_FILE_PARSER_POF::PGMTCL_FILE_PARSER_POF(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER_JIC(std::move(path), interp)
{
}

bool PGMTCL_FILE_PARSER_POF::get_file_info(PGMTCL_FILE_INFO_REPORT& report)
{
    const std::string& path = m_path.fullpath();
    unsigned size = 0;
    const std::unique_ptr<unsigned char[]> data(read_whole_file(path, size));
    if (!data)
        return false;
    std::string scheme = NO_SCHEME;
    std::vector<REGION> regions;
    std::string damage;
    // The regions are offsets into `data`, so the file's bytes must stay alive until the loop
    // below is done.
    bool result = read_pof_header(data.get(), size, scheme, regions, report, damage);
    if (!result) {
        if (!damage.empty())
            PGMTCL_UTIL::post_message(MSG_PGMTCL::E::CORRUPTED_FILE(path, "corrupted", damage), m_interp);
        return false;
    }
    const bool packed = scheme == NO_SCHEME;
    for (const REGION& region : regions) {
        std::unique_ptr<unsigned char[]> bytes;
        unsigned count = region.size;
        if (packed) {
            // Unpacked straight from the file's bytes: the output is the walk's own copy.
            bool whole = true;
            // depacketize_bitstream adds to its counter instead of setting it, so the count has to
            // start from zero.
            count = 0;
            bytes.reset(depacketize_bitstream(data.get() + region.offset, count, region.size, whole));
            if (!whole) {
                // Built only to word the message: packet_damage uses the number and the name, so
                // the length and body offset can be zero.
                const PACKET packet{region.packet, {"Logical Address and Data 32", 0}, 0};
                PGMTCL_UTIL::post_message(
                    MSG_PGMTCL::E::CORRUPTED_FILE(path, "corrupted",
                                                  packet_damage(packet, "has a packed unit past its page")),
                    m_interp);
                result = false;
                continue;
            }
        } else {
            bytes.reset(new unsigned char[count ? count : 1]);
            std::copy_n(data.get() + region.offset, count, bytes.get());
        }
        result = read_rpd_info(path, report, bytes.get(), count);
    }
    return result;
}

bool PGMTCL_FILE_PARSER_POF::read_pof_header(const unsigned char* data, unsigned size, std::string& scheme,
                                             std::vector<REGION>& regions, PGMTCL_FILE_INFO_REPORT& report,
                                             std::string& damage)
{
    return walk_packets(data, size, "POF", "POF Header", report, damage,
                        [&](const PACKET& packet, PGMTCL_FILE_INFO_KEYS& keys, std::string& why) {
                            const std::string& name = packet.header.first;
                            if (name == "ASC Mode") {
                                if (packet.header.second < 4) {
                                    why = packet_damage(packet, "is too short for its scheme");
                                    return false;
                                }
                                // The cast is exact, as the walk has placed the body inside a file
                                // with a 32-bit size. A later "ASC Mode" packet replaces the
                                // scheme.
                                scheme = get_asc_mode_packet_body(data, unsigned(packet.body));
                                keys.emplace_back("Config scheme", scheme);
                                return true;
                            }
                            // A fresh payload for every packet, so positions from an earlier
                            // packet cannot leak into this one's regions.
                            PAYLOAD payload(0, 0);
                            if (!get_packet_body(data, size, packet, payload, keys, why))
                                return false;
                            // The other data packets still add their keys through get_packet_body,
                            // but their payloads are dropped here: only this tag yields regions.
                            if (name != "Logical Address and Data 32")
                                return true;
                            // The scheme known so far decides, so an "ASC Mode" packet has to come
                            // before the data it applies to.
                            if (scheme != NO_SCHEME) {
                                regions.push_back({payload.first, payload.second, packet.number});
                                return true;
                            }
                            PAGE_LIST pages;
                            if (!get_option_bits(data, payload, packet, pages, why))
                                return false;
                            for (const auto& [start, end] : pages) {
                                // end × 4 is u32 arithmetic; the page's last word
                                // ends 4 bytes later.
                                const uint64_t stop = uint64_t(end) + 4;
                                // With an end field of 0x7FF the page stops at 0x1FFC + 4 =
                                // 0x2000. If its start field is 0x800, it also starts at 0x2000,
                                // so it holds nothing and is rejected.
                                if (stop <= start) {
                                    why = packet_damage(packet, "has an option-bit page that ends before it starts");
                                    return false;
                                }
                                if (stop > payload.second) {
                                    why = packet_damage(packet, "has an option-bit page past its data");
                                    return false;
                                }
                                // The page's offset is relative to the packet's data, so the
                                // data's own file offset is added. The sum stays inside the file
                                // because `stop` was tested against the payload's size.
                                regions.push_back({payload.first + start, unsigned(stop - start), packet.number});
                            }
                            return true;
                        });
}

std::string PGMTCL_FILE_PARSER_POF::get_asc_mode_packet_body(const unsigned char* data, unsigned body)
{
    // Only the low 5 bits select the scheme, giving 0 to 31. The name table has 26 entries, so 26
    // to 31 become "Unknown".
    const unsigned index = PGM_COMMON::get_dword(data + body) & 31;
    return index < sizeof PGMIO_CONFIG_SCHEME_STR / sizeof PGMIO_CONFIG_SCHEME_STR[0] ? PGMIO_CONFIG_SCHEME_STR[index]
                                                                                     : "Unknown";
}

bool PGMTCL_FILE_PARSER_POF::get_option_bits(const unsigned char* data, PAYLOAD payload, const PACKET& packet,
                                             PAGE_LIST& pages, std::string& damage)
{
    const RBF_BYTES list(data + payload.first, payload.second);
    for (uint64_t offset = 0;; offset += 8) {
        // The two words of a pair are tested separately because the end marker has no second word
        // and may be the last 4 bytes of the data.
        if (!list.has(offset, 4))
            break;
        const unsigned start = list.dword(offset);
        if (start == LIST_END)
            return true;
        if (!list.has(offset + 4, 4))
            break;
        // Both fields count 4-byte words. A start field of 0x801 gives byte 0x2004, which the mask
        // lowers to the page boundary 0x2000. The end is not rounded.
        pages.emplace_back((start * 4) & PAGE_MASK, list.dword(offset + 4) * 4);
    }
    damage = packet_damage(packet, "has an option-bit list without end");
    return false;
}

unsigned char* PGMTCL_FILE_PARSER_POF::depacketize_bitstream(const unsigned char* data, unsigned& produced,
                                                             unsigned size, bool& whole)
{
    // At least one byte is allocated, so an empty region also returns an array to free.
    unsigned char* output = new unsigned char[size ? size : 1]();
    const RBF_BYTES region(data, size);
    whole = true;
    unsigned written = 0;
    for (uint64_t position = 0; position < size;) {
        if (!region.has(position, 4)) {
            whole = false;
            break;
        }
        // The byte count is the upper half of the unit's header: 0x00100000 means 16 data bytes,
        // and the next unit starts 20 bytes on. A count of 0 still moves on by the 4 header bytes,
        // so the loop cannot stall.
        const unsigned n = region.dword(position) >> 16;
        if (!region.has(position + 4, n)) {
            whole = false;
            break;
        }
        // Each unit's 4-byte header is dropped, so the output never passes
        // the position read and stays inside its `size` bytes.
        std::memcpy(output + written, data + position + 4, n);
        written += n;
        position += 4 + uint64_t(n);
    }
    // After a damaged unit the counter still grows by the bytes unpacked before it; `whole` tells
    // the caller whether to use them.
    produced += written;
    return output;
}
