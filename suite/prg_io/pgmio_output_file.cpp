#include "pgmio_output_file.h"

#include "pgmio_msgs.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

bool pgmio_write_all(int fd, const void* data, size_t count)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t done = 0; done < count;) {
        const ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool pgmio_write_output_file(const std::string& path, const void* data, size_t count)
{
    if (pgmio_replace_file(path, data, count))
        return true;
    pgmio_post_error(PGMIO_MSG_CANT_WRITE_FILE, path);
    return false;
}

bool pgmio_replace_file(const std::string& path, const void* data, size_t count)
{
    bool ok = !path.empty();
    std::vector<char> temp;
    int fd = -1;
    if (ok) {
        const std::string pattern = path + ".tmp-XXXXXX";
        temp.assign(pattern.begin(), pattern.end());
        temp.push_back('\0');
        fd = mkstemp(temp.data());
        ok = fd >= 0;
    }
    if (ok && data && count)
        ok = pgmio_write_all(fd, data, count);
    if (fd >= 0) {
        ok = fsync(fd) == 0 && ok;
        ok = close(fd) == 0 && ok;
    }
    ok = ok && std::rename(temp.data(), path.c_str()) == 0;
    if (!ok && fd >= 0)
        std::remove(temp.data());
    return ok;
}
