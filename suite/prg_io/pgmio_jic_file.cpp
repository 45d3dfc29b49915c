/*
 * Reads a flash image out of a container of tagged packets and hands it over as secondary data of
 * a new bitfield. The header and file length are checked on a small first read, then the whole
 * file is loaded and its packets are walked once. The walk only notes the two names and the
 * position of the image; whether all three were found is judged after it, so packets may come in
 * any order. Every refusal returns null after a message, before the bitfield is allocated.
 */
#include "pgmio_jic_file.h"

#include "devdb.h"
#include "pgmio_file.h"
#include "pgmio_msgs.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t HEADER_BYTES = 12;
// Room in a file for the packets around its flash image: names and options
// take a few hundred bytes; this leaves plenty for packets a writer adds.
constexpr uint64_t PACKET_ROOM_BYTES = uint64_t(1) << 20;
// A bitfield counts bits in 32 bits. The limit is 536870911 bytes, or 4294967288 bits, so the
// multiplication by 8 at the end of read still fits.
constexpr uint64_t MAX_IMAGE_BYTES = 0xFFFFFFFFull / 8;

// The largest flash of the device table that a JIC image can be for: serial
// configuration devices and the flashes behind a flash-loader bridge, in
// bytes.
uint64_t largest_flash_bytes()
{
    uint64_t bits = 0;
    // The table has no separate count: devdb_part returns null past its last entry, which ends the
    // loop.
    for (size_t i = 0; const DEVDB_PART* part = devdb_part(i); ++i)
        if (part->family == DEV_FAMILY_ASC || part->family == DEV_FAMILY_FLASH_LOADER)
            bits = std::max<uint64_t>(bits, part->config_bits);
    return (bits + 7) / 8;
}

bool has_header(const std::vector<unsigned char>& b)
{
    // Comparing four bytes takes in the literal's closing zero, so "JICx" does not match.
    return b.size() >= HEADER_BYTES && std::memcmp(b.data(), "JIC", 4) == 0;
}

uint64_t get_le(const std::vector<unsigned char>& b, uint64_t at, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v |= uint64_t(b[at + i]) << (8 * i);
    return v;
}

std::string text_at(const std::vector<unsigned char>& b, uint64_t at, uint64_t length)
{
    std::string s;
    // The length test stands before the read, so a text without a closing zero ends with its
    // packet.
    for (uint64_t i = 0; i < length && b[at + i] != 0; ++i)
        s.push_back(char(b[at + i]));
    return s;
}

} // namespace

PGMIO_BITFIELD* PGMIO_JIC_FILE::read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size)
{
    const std::string& name = path.fullpath();
    auto bad = [&](const std::string& why) -> PGMIO_BITFIELD* {
        pgmio_post_error(PGMIO_MSG_BAD_JIC_FILE, name, why);
        return nullptr;
    };
    // The header and the length are judged before the file is read, so that
    // a file of any size that is no JIC file, or one too long for any flash,
    // costs one small read.
    std::vector<unsigned char> bytes;
    uint64_t length = 0;
    if (!pgmio_read_file_head(path, HEADER_BYTES, &bytes, &length))
        return nullptr;
    if (!has_header(bytes))
        return bad("no JIC header");
    const uint64_t flash_bytes = largest_flash_bytes();
    if (length > flash_bytes + PACKET_ROOM_BYTES)
        return bad("it holds " + std::to_string(length) + " bytes, more than the largest flash (" +
                   std::to_string(flash_bytes) + " bytes) takes");
    bool too_large = false;
    // With too_large passed, the size refusal posts nothing and is worded here; the other failures
    // have already posted their message.
    if (!pgmio_read_whole_file(path, &bytes, flash_bytes + PACKET_ROOM_BYTES, &too_large))
        return too_large ? bad("it grew while it was read") : nullptr;
    const uint64_t size = bytes.size();
    // The file was read anew since the first check, so its header is judged again before the
    // packet count is taken from it.
    if (!has_header(bytes))
        return bad("no JIC header");
    const uint64_t count = get_le(bytes, 8, 4);
    std::string device, flash;
    uint64_t data_at = 0, data_bytes = 0;
    bool have_data = false;
    uint64_t at = 12;
    for (uint64_t p = 0; p < count; ++p) {
        if (at + 2 > size)
            return bad("a packet runs past the end of the file");
        const unsigned tag = unsigned(get_le(bytes, at, 2));
        // The width of the length field depends on the tag, so the tag must be read and checked
        // for room before the length is.
        const unsigned length_bytes = tag == TAG_GENERIC_FLASH_DATA ? 8 : 4;
        if (at + 2 + length_bytes > size)
            return bad("a packet runs past the end of the file");
        const uint64_t length = get_le(bytes, at + 2, length_bytes);
        const uint64_t body = at + 2 + length_bytes;
        // The check before guarantees body <= size, so the subtraction cannot wrap. Adding body
        // and length instead could, as length may be any 64-bit value.
        if (length > size - body)
            return bad("a packet runs past the end of the file");
        if (tag == TAG_DEVICE_NAME) {
            device = text_at(bytes, body, length);
        } else if (tag == TAG_FLASH_DEVICE_NAME) {
            flash = text_at(bytes, body, length);
        } else if (tag == TAG_FLASH_DATA) {
            if (length < 12)
                return bad("a flash data packet is too short");
            const uint64_t bits = get_le(bytes, body + 6, 4);
            // Data starts 12 bytes into the body. A count of 9 bits needs 2 bytes, so the body
            // must be at least 14 bytes long.
            if ((bits + 7) / 8 > length - 12)
                return bad("the flash data runs past its packet");
            data_at = body + 12;
            data_bytes = (bits + 7) / 8;
            have_data = true;
        } else if (tag == TAG_GENERIC_FLASH_DATA) {
            if (length < 10)
                return bad("a flash data packet is too short");
            data_at = body + 10;
            data_bytes = length - 10;
            have_data = true;
        }
        // Moves by the packet's stated length, so tags not handled above and spare bytes in a body
        // are passed over.
        at = body + length;
    }
    if (device.empty())
        return bad("no device name");
    if (flash.empty())
        return bad("no flash device name");
    if (!have_data || data_bytes == 0)
        return bad("no flash data");
    if (data_bytes > MAX_IMAGE_BYTES)
        return bad("the flash data is too large");
    if (at < size)
        pgmio_post_warning(PGMIO_MSG_TRAILING_BYTES, name, std::to_string(size - at));
    auto* bitfield = new PGMIO_BITFIELD(path.filename().c_str());
    bitfield->set_sec_data(0, bytes.data() + data_at, unsigned(data_bytes * 8));
    bitfield->add_sec_device_name(flash);
    if (device_name)
        *device_name = device;
    if (file_size)
        *file_size = size;
    return bitfield;
}
