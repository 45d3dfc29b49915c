#include "pgmio_rbf_file.h"

#include "pgmio_file.h"
#include "pgmio_msgs.h"

#include <vector>

namespace {

// The largest bitstream a bitfield can count, in bytes.
constexpr uint64_t MAX_DATA_BYTES = 0xFFFFFFFFull / 8;

} // namespace

PGMIO_BITFIELD* PGMIO_RBF_FILE::read(const FIO_PATH& path, std::string* device_name, uint64_t* file_size)
{
    const std::string& name = path.fullpath();
    // A file longer than the largest bitstream is refused while it is read.
    std::vector<unsigned char> bytes;
    if (!pgmio_read_whole_file(path, &bytes, MAX_DATA_BYTES))
        return nullptr;
    const uint64_t data_bytes = bytes.size();
    if (data_bytes == 0) {
        pgmio_post_error(PGMIO_MSG_NO_CONFIGURATION_DATA, name);
        return nullptr;
    }
    auto* bitfield = new PGMIO_BITFIELD(path.filename().c_str());
    bitfield->set_data(bytes.data(), unsigned(data_bytes * 8));
    if (device_name)
        device_name->clear();
    if (file_size)
        *file_size = bytes.size();
    return bitfield;
}
