#include "pgmio_device_file_reader.h"

#include "pgm_device_index.h"
#include "pgmio_msgs.h"
#include "pgmio_rbf_file.h"

bool PGMIO_DEVICE_FILE_READER::read_file(const FIO_PATH& path, uint64_t* file_value, PGMIO_BITFIELD** bitfield,
                                         const PGM_DEVICE** device, const FIO_PATH&, const std::string*, bool,
                                         const std::map<std::string, std::string>*, bool, unsigned*, bool,
                                         unsigned*, FIO_PATH*, bool, const std::string&)
{
    if (!bitfield || !device)
        return false;
    if (fio_get_extension_type(path.extension()) != FIO_EXTENSION_TYPE_RBF) {
        pgmio_post_error(PGMIO_MSG_UNSUPPORTED_FILE_KIND, path.fullpath(), "." + path.extension());
        return false;
    }
    std::string device_name;
    uint64_t size = 0;
    PGMIO_BITFIELD* data = PGMIO_RBF_FILE::read(path, &device_name, &size);
    if (!data)
        return false;

    const PGM_DEVICE* found = *device;
    if (!device_name.empty()) {
        found = PGM_DEVICE_INDEX::lookup_device(device_name, nullptr);
        if (!found) {
            pgmio_post_error(PGMIO_MSG_UNKNOWN_FILE_DEVICE, path.fullpath(), device_name);
        } else if (*device && found != *device) {
            pgmio_post_error(PGMIO_MSG_FILE_DEVICE_MISMATCH, path.fullpath(), device_name, (*device)->get_name());
            found = nullptr;
        }
    } else if (!found) {
        pgmio_post_error(PGMIO_MSG_FILE_NAMES_NO_DEVICE, path.fullpath());
    }
    if (!found) {
        delete data;
        return false;
    }
    *bitfield = data;
    *device = found;
    if (file_value)
        *file_value = size;
    return true;
}
