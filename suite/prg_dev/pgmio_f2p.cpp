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

#include "pgmio_output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The file replaces what `path` held. The file is left with mode 0600
// (owner read and write only), an existing one too, as it may hold a
// wrapped key; a symbolic link at `path` is not followed and fails the
// write, and so does anything but a regular file (a pipe without a reader
// fails at once instead of blocking). A failed write may leave part of the
// bytes behind.
bool PGMIO_F2P::create_output_file(const std::string& path, const unsigned char* bytes, unsigned count)
{
    if (path.empty() || (!bytes && count))
        return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat info;
    const bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fchmod(fd, 0600) == 0 &&
                    pgmio_write_all(fd, bytes, count);
    return close(fd) == 0 && ok;
}
// --- End of key provisioning
