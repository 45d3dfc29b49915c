#include "pgmio_rbf_file.h"

#include "pgmio_file.h"
#include "pgmio_msgs.h"

#include <cstring>
#include <vector>

namespace {

// The largest bitstream a bitfield can count, in bytes.
constexpr uint64_t MAX_DATA_BYTES = 0xFFFFFFFFull / 8;
// Where the bitstream starts: 0 without header, past the header's line feed
// with one. False when the header is damaged.
bool split_header(const std::vector<unsigned char>& bytes, size_t* data_start, std::string* device)
{
    const size_t start_length = std::strlen(PGMIO_RBF_FILE::HEADER_START);
    *data_start = 0;
    device->clear();
    if (bytes.size() < start_length || std::memcmp(bytes.data(), PGMIO_RBF_FILE::HEADER_START, start_length) != 0)
        return true;
    const size_t device_length = std::strlen(PGMIO_RBF_FILE::HEADER_DEVICE);
    if (bytes.size() < device_length || std::memcmp(bytes.data(), PGMIO_RBF_FILE::HEADER_DEVICE, device_length) != 0)
        return false;
    size_t i = device_length;
    while (i < bytes.size() && i - device_length <= PGMIO_RBF_FILE::MAX_DEVICE_NAME && bytes[i] != '\n') {
        if (bytes[i] <= 0x20 || bytes[i] >= 0x7F)
            return false;
        ++i;
    }
    const size_t name_length = i - device_length;
    if (i >= bytes.size() || bytes[i] != '\n' || name_length == 0 || name_length > PGMIO_RBF_FILE::MAX_DEVICE_NAME)
        return false;
    device->assign(reinterpret_cast<const char*>(bytes.data()) + device_length, name_length);
    *data_start = i + 1;
    return true;
}

} // namespace

PGMIO_BITFIELD* PGMIO_RBF_FILE::read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size)
{
    const std::string& name = path.fullpath();
    // The header is at most this long; a file longer than the header and the
    // largest bitstream is refused.
    const uint64_t max_file = std::strlen(HEADER_DEVICE) + MAX_DEVICE_NAME + 1 + MAX_DATA_BYTES;
    std::vector<unsigned char> bytes;
    if (!pgmio_read_whole_file(path, &bytes, max_file))
        return nullptr;

    size_t data_start = 0;
    std::string device;
    if (!split_header(bytes, &data_start, &device)) {
        pgmio_post_error(PGMIO_MSG_BAD_DEVICE_HEADER, name);
        return nullptr;
    }
    const uint64_t data_bytes = bytes.size() - data_start;
    if (data_bytes == 0) {
        pgmio_post_error(PGMIO_MSG_NO_CONFIGURATION_DATA, name);
        return nullptr;
    }
    if (data_bytes > MAX_DATA_BYTES) {
        pgmio_post_error(PGMIO_MSG_FILE_TOO_LARGE, name);
        return nullptr;
    }
    auto* bitfield = new PGMIO_BITFIELD(path.filename().c_str());
    bitfield->set_data(bytes.data() + data_start, unsigned(data_bytes * 8));
    if (device_name)
        *device_name = device;
    if (file_size)
        *file_size = bytes.size();
    return bitfield;
}
