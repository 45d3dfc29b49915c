#include "pgmio_f2p.h"

#include "pgmio_bitfield.h"
#include "pgmio_msgs.h"

PGMIO_BIT_VECTOR* PGMIO_F2P::create_concatenated_bitstream(const std::vector<PGM_CHAIN_ELEMENT*>* chain, bool* ok,
                                                           bool, bool, unsigned, bool, const void*)
{
    if (ok)
        *ok = false;
    if (!chain || chain->empty())
        return nullptr;
    auto* stream = new PGMIO_BIT_VECTOR();
    for (const PGM_CHAIN_ELEMENT* element : *chain) {
        const PGMIO_BITFIELD* data = element ? element->get_bitfield() : nullptr;
        if (!data || data->get_n_bits() == 0) {
            delete stream;
            return nullptr;
        }
        stream->append(data->get_base_address(), data->get_n_bits());
    }
    if (ok)
        *ok = true;
    return stream;
}

PGMIO_BIT_VECTOR* PGMIO_F2P::create_concatenated_bitstream(PGM_CHAIN_ELEMENT* element, bool* ok, bool, bool,
                                                           unsigned, unsigned, bool, const void*)
{
    if (ok)
        *ok = false;
    const PGMIO_BITFIELD* data = element ? element->get_bitfield() : nullptr;
    if (!data || data->get_n_bits() == 0) {
        pgmio_post_error(PGMIO_MSG_NO_PROGRAMMING_FILE, element ? element->get_name() : "(none)");
        return nullptr;
    }
    auto* stream = new PGMIO_BIT_VECTOR();
    stream->reserve_bits(uint64_t(data->get_n_bits()) + 8 + PAD_BITS);
    stream->append(data->get_base_address(), data->get_n_bits());
    stream->pad_buffer(PAD_BITS, true);
    if (ok)
        *ok = true;
    return stream;
}

// --- Key provisioning

#include "sup_fio_atomic.h"

#include <sys/stat.h>

// The file replaces what `path` held, whole or not at all: the bytes go to a
// temporary file beside it that is renamed over it (sup_fio_atomic.h), so
// a failed write leaves the old file as it was. The file is made with mode
// 0600 (owner read and write only), as it may hold a wrapped key. Anything
// at `path` but a regular file (a symbolic link, a pipe, a folder) fails the
// write and is left alone.
bool PGMIO_F2P::create_output_file(const std::string& path, const unsigned char* bytes, unsigned count)
{
    if (path.empty() || (!bytes && count))
        return false;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return false;
    return fio_replace_file(path, bytes, count, FIO_FILE_ACCESS_OWNER_ONLY);
}
// --- End of key provisioning
