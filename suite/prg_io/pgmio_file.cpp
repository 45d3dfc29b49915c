/*
 * Opens regular files by name and reads either all of their bytes or just a leading part, posting
 * a message for a failed open or read. The length reported at opening serves as an early size
 * check, while the bytes really read decide the result. The file handle closes itself on every
 * return path.
 */
#include "pgmio_file.h"

#include "pgmio_msgs.h"
#include "sup_fio_open.h"

#include <cstdio>
#include <memory>

namespace {

constexpr size_t CHUNK_BYTES = 65536;

struct FILE_CLOSER {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FILE_PTR = std::unique_ptr<std::FILE, FILE_CLOSER>;

// The file opened for reading, or null after posting that it cannot be.
FILE_PTR open_input(const std::string& name, uint64_t* size)
{
    FILE_PTR file(fio_fopen_regular_file(name, size));
    if (!file)
        pgmio_post_error(PGMIO_MSG_CANT_OPEN_FILE, name);
    return file;
}

} // namespace

bool pgmio_read_whole_file(const FIO_PATH& path, std::vector<unsigned char>* bytes, uint64_t max_bytes,
                           bool* too_large)
{
    if (too_large)
        *too_large = false;
    const std::string& name = path.fullpath();
    uint64_t size = 0;
    FILE_PTR file = open_input(name, &size);
    if (!file)
        return false;
    // One refusal for both size checks: a caller that passed too_large gets the flag and no
    // message, so it can post its own without a second one appearing.
    auto refuse_size = [&]() {
        if (too_large)
            *too_large = true;
        else
            pgmio_post_error(PGMIO_MSG_FILE_TOO_LARGE, name);
        return false;
    };
    if (size > max_bytes)
        return refuse_size();
    bytes->clear();
    bytes->reserve(size_t(size));
    std::vector<unsigned char> chunk(CHUNK_BYTES);
    size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        // Checked before the chunk is appended, so *bytes never grows past max_bytes even if the
        // file does.
        if (bytes->size() + got > max_bytes)
            return refuse_size();
        bytes->insert(bytes->end(), chunk.begin(), chunk.begin() + got);
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    if (std::ferror(file.get())) {
        pgmio_post_error(PGMIO_MSG_FILE_READ_ERROR, name);
        return false;
    }
    return true;
}

bool pgmio_read_file_head(const FIO_PATH& path, size_t count, std::vector<unsigned char>* head,
                          uint64_t* file_size)
{
    const std::string& name = path.fullpath();
    uint64_t size = 0;
    FILE_PTR file = open_input(name, &size);
    if (!file)
        return false;
    head->assign(count, 0);
    // Shrinks the buffer to what was read, so a short file shows in head->size().
    head->resize(std::fread(head->data(), 1, count, file.get()));
    if (std::ferror(file.get())) {
        pgmio_post_error(PGMIO_MSG_FILE_READ_ERROR, name);
        return false;
    }
    *file_size = size;
    return true;
}
