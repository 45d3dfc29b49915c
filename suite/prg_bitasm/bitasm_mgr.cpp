/*
 * Copies the key bytes of a key file for the caller to own, and reads one id from a
 * design-information block.
 */
#include "bitasm_mgr.h"

#include "pgmio_ekp_file.h"

#include <algorithm>
#include <memory>

unsigned char* BITASM_MGR::get_zky_fuse_info(const std::string& path, unsigned* size, bool)
{
    if (size)
        *size = 0;
    std::unique_ptr<PGMIO_BITFIELD> file(PGMIO_EKP_FILE::read(FIO_PATH(path), nullptr, nullptr));
    const unsigned char* key = file ? file->get_key_data_base_address() : nullptr;
    // Rounds up to whole bytes: 256 bits give 32, 257 give 33.
    const unsigned bytes = file ? (file->get_n_key_bits() + 7) / 8 : 0;
    if (!key || bytes == 0)
        return nullptr;
    unsigned char* copy = new unsigned char[bytes];
    std::copy(key, key + bytes, copy);
    if (size)
        *size = bytes;
    return copy;
}

unsigned BITASM_MGR::get_dminfo_subdevice_id(const PGMIO_BITFIELD::DESIGN_INFO* info)
{
    return info ? info->subdevice_id : 0;
}
