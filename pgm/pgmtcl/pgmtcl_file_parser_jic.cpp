// The JIC reader and the packet walk it shares with the POF reader.
#include "pgmtcl_file_parser_jic.h"
#include "pgmtcl_file_parser_rbf_bytes.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "sup_fio.h"

#include <algorithm>
#include <memory>

// Reads tagged-packet containers: one loop checks and steps through the packets, and a visitor
// turns each into report keys and payload positions. The tag names in this table drive the
// decoding, so renaming an entry changes which branch a packet takes. For a JIC the header is read
// first, then the payload it named is copied and given to the flash-image walk of the base class.
// Damage travels up as text, and get_file_info turns it into a posted message.
const std::map<int, std::string> M_PGMTCL_PTAG_MAP = {
    {1, "Creator ID"},
    {2, "Device Name"},
    {3, "Comment Text"},
    {8, "Terminator"},
    {17, "Logical Address and Data 32"},
    {26, "CFG FLASH Option Register"},
    {27, "CFG FLASH Device Name"},
    {28, "CFG FLASH Data"},
    {30, "JIC Scheme"},
    {35, "ASC Mode"},
    {66, "CFG Generic Flash Data"},
};

const std::string& pgmtcl_ptag_name(unsigned tag)
{
    // Both fallback names are statics because the function returns a reference, which has to
    // outlive the call.
    static const std::string none;
    static const std::string unknown = "Unknown";
    if (tag == 0)
        return none;
    const auto found = M_PGMTCL_PTAG_MAP.find(int(tag));
    return found == M_PGMTCL_PTAG_MAP.end() ? unknown : found->second;
}

namespace {

const unsigned FIRST_PACKET = 12;
const char* const GENERIC_FLASH_DATA = "CFG Generic Flash Data";

// The text of a body: up to its first zero byte, or the whole body.
std::string body_text(const RBF_BYTES& file, const PGMTCL_FILE_PARSER_JIC::PACKET& packet)
{
    // The cast loses nothing: the walk passes on only bodies that lie inside a file whose size is
    // itself an unsigned.
    return PGM_COMMON::get_null_termination_string(file.data + packet.body, unsigned(packet.header.second));
}

} // namespace

PGMTCL_FILE_PARSER_JIC::PGMTCL_FILE_PARSER_JIC(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER_RPD(std::move(path), interp)
{
}

unsigned char* PGMTCL_FILE_PARSER_JIC::read_whole_file(const std::string& path, unsigned& size)
{
    size = 0;
    // A missing file and one that cannot be read both end as a null pointer and share one message.
    unsigned char* data = FIO_FILE_SYSTEM::exists(path) ? PGM_COMMON::pgm_open_input_bin_file(path, &size) : nullptr;
    if (data == nullptr)
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(path), m_interp);
    return data;
}

bool PGMTCL_FILE_PARSER_JIC::get_file_info(PGMTCL_FILE_INFO_REPORT& report)
{
    const std::string& path = m_path.fullpath();
    unsigned size = 0;
    const std::unique_ptr<unsigned char[]> data(read_whole_file(path, size));
    if (!data)
        return false;
    // Stays (0, 0) when no packet names data, and the image walk then gets zero bytes. When
    // several packets name data, the last one wins.
    PAYLOAD payload(0, 0);
    std::string damage;
    if (!read_jic_header(data.get(), size, payload, report, damage)) {
        // A wrong magic leaves `damage` empty, so that case returns false with no message posted
        // here.
        if (!damage.empty())
            PGMTCL_UTIL::post_message(MSG_PGMTCL::E::CORRUPTED_FILE(path, "corrupted", damage), m_interp);
        return false;
    }
    // The walk may reverse the bits of its copy; the file's bytes stay.
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[payload.second ? payload.second : 1]);
    std::copy_n(data.get() + payload.first, payload.second, copy.get());
    return read_rpd_info(path, report, copy.get(), payload.second);
}

std::string PGMTCL_FILE_PARSER_JIC::packet_damage(const PACKET& packet, const char* what)
{
    return format_text("Packet %u (\"%s\") %s", packet.number, packet.header.first.c_str(), what);
}

bool PGMTCL_FILE_PARSER_JIC::walk_packets(const unsigned char* data, unsigned size, const char* magic,
                                          const char* group, PGMTCL_FILE_INFO_REPORT& report, std::string& damage,
                                          const PACKET_VISITOR& visit)
{
    damage.clear();
    const RBF_BYTES file(data, size);
    if (!file.has(0, 4) || PGM_COMMON::get_null_termination_string(file.data, 4) != magic)
        return false;
    PGMTCL_FILE_INFO_KEYS keys;
    // A missing count does not return at once. The count becomes 0, the loop is skipped and the
    // empty group is still appended below.
    if (!file.has(8, 4))
        damage = "The packet count is missing";
    const unsigned count = damage.empty() ? file.dword(8) : 0;
    // Every packet takes at least 6 bytes, so a count larger than the file
    // can hold ends at the first packet that is not there.
    uint64_t offset = FIRST_PACKET;
    for (unsigned n = 0; n < count; ++n) {
        PACKET packet{n + 1, {}, 0};
        if (!file.has(offset, 2)) {
            damage = format_text("Packet %u is missing", packet.number);
            break;
        }
        if (!get_packet_header(data, size, offset, packet.header)) {
            // Only the length field can be missing here, since the two tag bytes were tested
            // above. The name is needed for the message, such as: Packet 3 ("Device Name") is cut
            // short.
            packet.header.first = pgmtcl_ptag_name(file.word(offset));
            damage = packet_damage(packet, "is cut short");
            break;
        }
        // Skips tag and length: 2 + 8 bytes for the wide form, 2 + 4 otherwise. These must agree
        // with the widths in get_packet_header. A "Device Name" packet at offset 12 with length 8
        // has its body at 18, and the next packet starts at 26.
        packet.body = offset + (packet.header.first == GENERIC_FLASH_DATA ? 10 : 6);
        if (!file.has(packet.body, packet.header.second)) {
            damage = packet_damage(packet, "runs past the end of the file");
            break;
        }
        // The visitor stops the walk by returning false. It has to fill `damage` as well, because
        // the final result is taken from that text alone.
        if (!visit(packet, keys, damage))
            break;
        offset = packet.body + packet.header.second;
    }
    // Reached after a break too, so the keys gathered before a damaged packet still show in the
    // report.
    report.emplace_back("", PGMTCL_FILE_INFO_GROUPS{{group, std::move(keys)}});
    return damage.empty();
}

bool PGMTCL_FILE_PARSER_JIC::read_jic_header(const unsigned char* data, unsigned size, PAYLOAD& payload,
                                             PGMTCL_FILE_INFO_REPORT& report, std::string& damage)
{
    return walk_packets(data, size, "JIC", "JIC Header", report, damage,
                        [&](const PACKET& packet, PGMTCL_FILE_INFO_KEYS& keys, std::string& why) {
                            return get_packet_body(data, size, packet, payload, keys, why);
                        });
}

bool PGMTCL_FILE_PARSER_JIC::get_packet_header(const unsigned char* data, unsigned size, uint64_t offset,
                                               PACKET_HEADER& header)
{
    const RBF_BYTES file(data, size);
    if (!file.has(offset, 2))
        return false;
    header.first = pgmtcl_ptag_name(file.word(offset));
    // The width of the length field follows from the tag's name, so the name has to be looked up
    // before the rest of the header can be tested or read.
    const bool wide = header.first == GENERIC_FLASH_DATA;
    if (!file.has(offset + 2, wide ? 8 : 4))
        return false;
    header.second = wide ? file.qword(offset + 2) : file.dword(offset + 2);
    return true;
}

bool PGMTCL_FILE_PARSER_JIC::get_packet_body(const unsigned char* data, unsigned size, const PACKET& packet,
                                             PAYLOAD& payload, PGMTCL_FILE_INFO_KEYS& keys, std::string& damage)
{
    const RBF_BYTES file(data, size);
    const std::string& name = packet.header.first;
    const uint64_t length = packet.header.second; // the walk has tested that the body lies inside
    const uint64_t body = packet.body;
    if (name == "Creator ID") {
        keys.emplace_back("Creator", body_text(file, packet));
    } else if (name == "Device Name") {
        keys.emplace_back("Device name", body_text(file, packet));
    } else if (name == "CFG FLASH Device Name") {
        keys.emplace_back("Flash device", body_text(file, packet));
    } else if (name == "Terminator") {
        // The check value is a u16 at the start of the body, so a shorter body would make the read
        // run into the next packet.
        if (length < 2) {
            damage = packet_damage(packet, "is too short for its check value");
            return false;
        }
        keys.emplace_back("CRC", word_to_hex_string(static_cast<unsigned short>(file.word(body))));
    } else if (name == "CFG FLASH Data" || name == "Logical Address and Data 32") {
        if (length < 10) {
            damage = packet_damage(packet, "is too short for its data length");
            return false;
        }
        const uint64_t start = body + 12;
        // The u32 at body offset 6 counts bits, and the shift turns it into bytes: 0x8000 bits are
        // 0x1000 bytes. Its last byte is at body offset 9, hence the test for a length of at least
        // 10.
        const unsigned bytes = file.dword(body + 6) >> 3;
        if (!file.has(start, bytes)) {
            damage = packet_damage(packet, "holds data past the end of the file");
            return false;
        }
        payload = PAYLOAD(unsigned(start), bytes);
    } else if (name == GENERIC_FLASH_DATA) {
        // The fixed fields are a u16 version, a u32 chip-select mask and a u32 erase size, 10
        // bytes in all. A body of exactly 10 bytes is accepted and gives an empty payload.
        if (length < 10) {
            damage = packet_damage(packet, "is too short for its flash fields");
            return false;
        }
        keys.emplace_back("Version", uint_to_string(file.word(body)));
        // Each of the low four bits stands for one chip select: a mask of 5 gives "nCS0 nCS2 ",
        // with the trailing space kept. Higher bits are ignored.
        const unsigned mask = file.dword(body + 2);
        std::string connected;
        for (unsigned bit = 0; bit < 4; ++bit)
            if (mask & (1u << bit))
                connected += format_text("nCS%u ", bit);
        keys.emplace_back("Flash connected", connected);
        // The erase size is stored in bytes and shown in units of 1024, so 65536 becomes "64KB".
        keys.emplace_back("Minimum erase size", format_text("%dKB", int(file.dword(body + 6) >> 10)));
        // The body lies inside a file of less than 4 GiB, so its length fits 32 bits.
        payload = PAYLOAD(unsigned(body + 10), unsigned(length - 10));
    }
    // A packet whose name matches no branch adds nothing and still counts as read, so the walk
    // moves on past it.
    return true;
}
