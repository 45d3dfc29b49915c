#include "sup_fio_open.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int fio_open_regular_file(const std::string& path, uint64_t* size)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // O_NONBLOCK keeps the open of a pipe without a writer from waiting;
    // it changes nothing for a regular file and is cleared before any read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info;
    int why = 0;
    if (fstat(fd, &info) != 0)
        why = errno;
    else if (!S_ISREG(info.st_mode))
        why = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            why = errno;
    }
    if (why != 0) {
        close(fd);
        errno = why;
        return -1;
    }
    if (size)
        *size = uint64_t(info.st_size);
    return fd;
}

std::FILE* fio_fopen_regular_file(const std::string& path, uint64_t* size)
{
    const int fd = fio_open_regular_file(path, size);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "rb");
    if (!file) {
        const int why = errno;
        close(fd);
        errno = why;
    }
    return file;
}
