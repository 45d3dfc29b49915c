#include "sup_fio_atomic.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest file name a Linux file system takes, in bytes.
constexpr size_t NAME_MAX_BYTES = 255;
constexpr char TEMP_TAG[] = ".tmp-";
constexpr size_t RANDOM_CHARS = 6;
// Names tried before giving up when every one is taken.
constexpr int NAME_ATTEMPTS = 100;
constexpr char NAME_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool write_all(int fd, const unsigned char* bytes, size_t count)
{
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

// Six name characters, random when the kernel gives random bytes; otherwise
// from the process id and a counter (O_EXCL keeps that safe, only guessable).
std::string random_chars()
{
    static std::atomic<unsigned> counter{0};
    unsigned char bytes[RANDOM_CHARS];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        unsigned long long mix = (unsigned long long)getpid() * 1000003u + counter.fetch_add(1);
        for (unsigned char& b : bytes) {
            b = (unsigned char)mix;
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::string text;
    for (unsigned char b : bytes)
        text.push_back(NAME_CHARS[b % (sizeof NAME_CHARS - 1)]);
    return text;
}

// Creates a new temporary file beside `path` with `mode` (less the umask):
// its descriptor and name in *temp, or -1.
int open_temporary(const std::string& path, mode_t mode, std::string* temp)
{
    const size_t slash = path.rfind('/');
    const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const size_t room = NAME_MAX_BYTES - (sizeof TEMP_TAG - 1) - RANDOM_CHARS;
    std::string prefix = path.size() - name_at > room ? path.substr(0, name_at + room) : path;
    prefix += TEMP_TAG;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        *temp = prefix + random_chars();
        const int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Puts the rename itself on disk.
void sync_folder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

bool fio_replace_file(const std::string& path, const void* data, size_t count, FIO_FILE_ACCESS access)
{
    if (path.empty())
        return false;
    mode_t mode = 0600;
    bool keep_mode = false;
    if (access == FIO_FILE_ACCESS_KEEP) {
        struct stat old;
        keep_mode = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
        mode = keep_mode ? old.st_mode & 0777 : 0666;
    }
    std::string temp;
    const int fd = open_temporary(path, mode, &temp);
    if (fd < 0)
        return false;
    // The umask narrowed the mode at open; the old file's bits win over it.
    bool ok = !keep_mode || fchmod(fd, mode) == 0;
    ok = ok && (!data || write_all(fd, static_cast<const unsigned char*>(data), count));
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    sync_folder(path);
    return true;
}
