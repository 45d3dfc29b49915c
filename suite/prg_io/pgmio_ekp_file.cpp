/*
 * Turns a design-security key file into a bitfield, in either of two binary forms, and builds the
 * bytes of the second form. The reader loads the whole file, picks the form by its first four
 * bytes and runs that form's layout check, which returns an empty text for a good file or the
 * reason for refusing it. The fields are taken from their offsets only after that check, so the
 * extraction steps have no bounds checks of their own. A refused file gives a posted message and
 * null, before any bitfield is allocated.
 */
#include "pgmio_ekp_file.h"

#include "pgmio_file.h"
#include "pgmio_msgs.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Puts four bytes together lowest first, whatever the host's byte order: 00 01 00 00 gives 256.
// The offset is not checked, so the caller must know that offset + 3 lies inside the vector.
uint32_t u32_at(const std::vector<unsigned char>& bytes, size_t offset)
{
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

// Rounds up to whole bytes: 9 bits take 2 bytes, 0 bits take none. Where size_t has 64 bits,
// widening first keeps a count near the 32-bit limit from wrapping.
size_t bytes_for(uint32_t bits)
{
    return (size_t(bits) + 7) / 8;
}

// Why the file is not a key file ("" when it is one); never a field's value.
const char* layout_error(const std::vector<unsigned char>& bytes)
{
    // The size test must stay first: it covers the magic comparison and the reads at fixed offsets
    // up to byte 19 below.
    if (bytes.size() < PGMIO_EKP_FILE::HEADER_BYTES ||
        std::memcmp(bytes.data(), PGMIO_EKP_FILE::MAGIC, std::strlen(PGMIO_EKP_FILE::MAGIC)) != 0)
        return "it does not start with a key-file header";
    const unsigned name_length = bytes[9];
    if (name_length > PGMIO_EKP_FILE::MAX_DEVICE_NAME)
        return "the device name is too long";
    if (bytes[10] != 0 || bytes[11] != 0)
        return "the reserved header bytes are not zero";
    const uint32_t key_bits = u32_at(bytes, 12);
    const uint32_t fuse_bits = u32_at(bytes, 16);
    if (key_bits == 0)
        return "it holds no key";
    if (key_bits > PGMIO_EKP_FILE::MAX_KEY_BITS)
        return "the key is longer than a key file can hold";
    if (fuse_bits > PGMIO_EKP_FILE::MAX_FUSE_BITS)
        return "the option fuses are longer than a key file can hold";
    // The range checks above keep this sum small. A 5-character name, 128 key bits and no fuses
    // give 20 + 5 + 16 + 0 = 41 bytes, and the file must have exactly that length.
    const size_t expected = PGMIO_EKP_FILE::HEADER_BYTES + name_length + bytes_for(key_bits) + bytes_for(fuse_bits);
    if (bytes.size() < expected)
        return "it is truncated";
    if (bytes.size() > expected)
        return "it has data after the option fuses";
    for (unsigned i = 0; i < name_length; ++i) {
        const unsigned char c = bytes[PGMIO_EKP_FILE::HEADER_BYTES + i];
        if (c <= 0x20 || c >= 0x7F)
            return "the device name has characters other than printable ASCII";
    }
    return "";
}

constexpr size_t TALVI_ADDRESS_AT = 8;
constexpr size_t TALVI_BACKUP_AT = 12;
constexpr size_t TALVI_ICB_AT = TALVI_BACKUP_AT + PGMIO_BITFIELD::TALVI_KEY_BACKUP_BYTES;
static_assert(TALVI_ICB_AT + PGMIO_BITFIELD::TALVI_KEY_ICB_BYTES == PGMIO_EKP_FILE::TALVI_HEADER_BYTES,
              "the TALVI key areas fill the header");

bool is_talvi_key(const std::vector<unsigned char>& bytes)
{
    // Four bytes are enough to choose the form, so a TALVI file cut short after its magic is
    // reported as truncated and not as lacking a key-file header.
    return bytes.size() >= 4 && std::memcmp(bytes.data(), PGMIO_EKP_FILE::TALVI_MAGIC, 4) == 0;
}

// The same for the TALVI form.
const char* talvi_layout_error(const std::vector<unsigned char>& bytes)
{
    if (bytes.size() < PGMIO_EKP_FILE::TALVI_HEADER_BYTES)
        return "it is truncated";
    const unsigned name_length = bytes[4];
    if (name_length > PGMIO_EKP_FILE::MAX_DEVICE_NAME)
        return "the device name is too long";
    if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0 || bytes[11] != 0)
        return "the reserved header bytes are not zero";
    const size_t expected = PGMIO_EKP_FILE::TALVI_HEADER_BYTES + name_length;
    if (bytes.size() < expected)
        return "it is truncated";
    if (bytes.size() > expected)
        return "it has data after the device name";
    for (unsigned i = 0; i < name_length; ++i) {
        const unsigned char c = bytes[PGMIO_EKP_FILE::TALVI_HEADER_BYTES + i];
        if (c <= 0x20 || c >= 0x7F)
            return "the device name has characters other than printable ASCII";
    }
    return "";
}

} // namespace

std::vector<unsigned char> PGMIO_EKP_FILE::build_talvi_key(const std::string& device, const unsigned char* address,
                                                           const unsigned char* backup, const unsigned char* icb)
{
    // The zero fill supplies the reserved bytes 5 to 7 and 11, which no later step writes. The
    // caller must pass a name that read accepts: at most 64 printable characters, no spaces.
    std::vector<unsigned char> bytes(TALVI_HEADER_BYTES + device.size(), 0);
    std::memcpy(bytes.data(), TALVI_MAGIC, 4);
    bytes[4] = static_cast<unsigned char>(device.size());
    std::memcpy(bytes.data() + TALVI_ADDRESS_AT, address, PGMIO_BITFIELD::TALVI_KEY_ADDRESS_BYTES);
    std::memcpy(bytes.data() + TALVI_BACKUP_AT, backup, PGMIO_BITFIELD::TALVI_KEY_BACKUP_BYTES);
    std::memcpy(bytes.data() + TALVI_ICB_AT, icb, PGMIO_BITFIELD::TALVI_KEY_ICB_BYTES);
    std::copy(device.begin(), device.end(), bytes.begin() + TALVI_HEADER_BYTES);
    return bytes;
}

PGMIO_BITFIELD* PGMIO_EKP_FILE::read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size)
{
    // This comes to 20 + 64 + 8192 + 8192 = 16468 bytes. The limit also covers the TALVI form,
    // which needs at most 156 + 64 = 220.
    const uint64_t max_file = HEADER_BYTES + MAX_DEVICE_NAME + bytes_for(MAX_KEY_BITS) + bytes_for(MAX_FUSE_BITS);
    std::vector<unsigned char> bytes;
    if (!pgmio_read_whole_file(path, &bytes, max_file))
        return nullptr;
    const bool talvi = is_talvi_key(bytes);
    const char* error = talvi ? talvi_layout_error(bytes) : layout_error(bytes);
    if (*error) {
        pgmio_post_error(PGMIO_MSG_BAD_KEY_FILE, path.fullpath(), error);
        return nullptr;
    }
    if (talvi) {
        auto* bitfield = new PGMIO_BITFIELD(path.filename().c_str());
        bitfield->set_talvi_key(bytes.data() + TALVI_ADDRESS_AT, bytes.data() + TALVI_BACKUP_AT,
                                bytes.data() + TALVI_ICB_AT);
        if (device_name)
            device_name->assign(reinterpret_cast<const char*>(bytes.data()) + TALVI_HEADER_BYTES, bytes[4]);
        if (file_size)
            *file_size = bytes.size();
        return bitfield;
    }
    const unsigned name_length = bytes[9];
    const uint32_t key_bits = u32_at(bytes, 12);
    const uint32_t fuse_bits = u32_at(bytes, 16);
    const size_t key_at = HEADER_BYTES + name_length;
    const size_t fuse_at = key_at + bytes_for(key_bits);

    auto* bitfield = new PGMIO_BITFIELD(path.filename().c_str());
    bitfield->set_tck_freq(u32_at(bytes, 4));
    bitfield->set_kex_device_type(bytes[8]);
    bitfield->set_key_data(bytes.data() + key_at, key_bits);
    // Without fuses fuse_at equals the file size, so null is passed instead of a pointer past the
    // last byte.
    bitfield->set_fuse_data(fuse_bits ? bytes.data() + fuse_at : nullptr, fuse_bits);
    if (device_name)
        device_name->assign(reinterpret_cast<const char*>(bytes.data()) + HEADER_BYTES, name_length);
    if (file_size)
        *file_size = bytes.size();
    return bitfield;
}
