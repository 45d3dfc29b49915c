#include "pgmio_device_file_reader.h"

#include "bitasm_mgr.h"
#include "pgm_device_index.h"
#include "pgmio_bcx_jtag.h"
#include "pgmio_ekp_file.h"
#include "pgmio_jic_file.h"
#include "pgmio_msgs.h"
#include "pgmio_pof_file.h"
#include "pgmio_rbf_file.h"

namespace {

// The file kinds read here, by extension type; each reader gives a new
// bitfield, the device name the file carries ("" for none) and the size.
struct FILE_KIND_READER {
    FIO_EXTENSION_TYPE type;
    PGMIO_BITFIELD* (*read)(const FIO_PATH& path, std::string* device_name, uint64_t* file_size);
};

constexpr FILE_KIND_READER FILE_KIND_READERS[] = {
    {FIO_EXTENSION_TYPE_RBF, PGMIO_RBF_FILE::read},
    {FIO_EXTENSION_TYPE_EKP, PGMIO_EKP_FILE::read},
    {FIO_EXTENSION_TYPE_POF, PGMIO_POF_FILE::read},
    {FIO_EXTENSION_TYPE_KBC, PGMIO_KEX_FILE::read},
    {FIO_EXTENSION_TYPE_KBX, PGMIO_KEX_FILE::read},
    {FIO_EXTENSION_TYPE_JIC, PGMIO_JIC_FILE::read},
};

// The device a sectioned bitstream's identity record names; null for a
// plain bitstream or a name the device table does not know.
const PGM_DEVICE* design_device(const PGMIO_BITFIELD& data)
{
    std::vector<BITASM_DATA> sections;
    BITASM_BITSTREAM_INFO info;
    const bool sectioned =
        data.get_base_address() &&
        BITASM_MGR::analyze_bitstream(data.get_base_address(), data.get_n_bytes(), sections, info, false, false).empty();
    bitasm_free_data_list(sections);
    return sectioned && !info.device_name.empty() ? PGM_DEVICE_INDEX::lookup_device(info.device_name, nullptr) : nullptr;
}

} // namespace

bool PGMIO_DEVICE_FILE_READER::read_file(const FIO_PATH& path, uint64_t* file_value, PGMIO_BITFIELD** bitfield,
                                         const PGM_DEVICE** device, const FIO_PATH&, const std::string*, bool,
                                         const std::map<std::string, std::string>*, bool, unsigned*, bool,
                                         unsigned*, FIO_PATH*, bool, const std::string&)
{
    if (!bitfield || !device)
        return false;
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(path.extension());
    const FILE_KIND_READER* reader = nullptr;
    for (const FILE_KIND_READER& kind : FILE_KIND_READERS)
        if (kind.type == type)
            reader = &kind;
    if (!reader) {
        pgmio_post_error(PGMIO_MSG_UNSUPPORTED_FILE_KIND, path.fullpath(), "." + path.extension());
        return false;
    }
    std::string device_name;
    uint64_t size = 0;
    PGMIO_BITFIELD* data = reader->read(path, &device_name, &size);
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
    // A file that names its device holds a design made for that device: the
    // file's own device name, or that of a sectioned bitstream's identity,
    // which must then name the device the file is given for.
    const PGM_DEVICE* designed = device_name.empty() ? design_device(*data) : found;
    if (designed && designed != found) {
        pgmio_post_error(PGMIO_MSG_FILE_DEVICE_MISMATCH, path.fullpath(), designed->get_name(), found->get_name());
        delete data;
        return false;
    }
    if (designed && designed->get_jtag_info() && designed->get_jtag_info()->get_n_idcodes() > 0)
        data->set_design_info(PGMIO_BITFIELD::DESIGN_INFO{designed->get_jtag_info()->get_idcode(0)});
    *bitfield = data;
    *device = found;
    if (file_value)
        *file_value = size;
    return true;
}
