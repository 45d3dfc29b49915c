#include "pgmio_file.h"

#include "pgmio_msgs.h"

#include <cstdio>
#include <memory>

namespace {

constexpr size_t CHUNK_BYTES = 65536;

struct FILE_CLOSER {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

bool pgmio_read_whole_file(const FIO_PATH& path, std::vector<unsigned char>* bytes, uint64_t max_bytes,
                           bool* too_large)
{
    if (too_large)
        *too_large = false;
    const std::string& name = path.fullpath();
    std::unique_ptr<std::FILE, FILE_CLOSER> file(name.empty() ? nullptr : std::fopen(name.c_str(), "rb"));
    if (!file) {
        pgmio_post_error(PGMIO_MSG_CANT_OPEN_FILE, name);
        return false;
    }
    bytes->clear();
    std::vector<unsigned char> chunk(CHUNK_BYTES);
    size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        if (bytes->size() + got > max_bytes) {
            if (too_large)
                *too_large = true;
            else
                pgmio_post_error(PGMIO_MSG_FILE_TOO_LARGE, name);
            return false;
        }
        bytes->insert(bytes->end(), chunk.begin(), chunk.begin() + got);
    }
    if (std::ferror(file.get())) {
        pgmio_post_error(PGMIO_MSG_FILE_READ_ERROR, name);
        return false;
    }
    return true;
}
