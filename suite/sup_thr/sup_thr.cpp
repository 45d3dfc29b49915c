#include "sup_thr.h"

#include "sup_gen.h"

#include <mutex>

struct THR_MUTEX {
    std::mutex mutex;
};

THR_MUTEX* thr_mutex_create()
{
    return new THR_MUTEX;
}

void thr_mutex_destroy(THR_MUTEX* mutex)
{
    delete mutex;
}

void thr_mutex_lock(THR_MUTEX* mutex)
{
    mutex->mutex.lock();
}

void thr_mutex_unlock(THR_MUTEX* mutex)
{
    mutex->mutex.unlock();
}

void thr_msleep(unsigned milliseconds)
{
    gen_clock_sleep_us(uint64_t(milliseconds) * 1000);
}

void thr_usleep(unsigned microseconds)
{
    gen_clock_sleep_us(microseconds);
}

// --- Key provisioning

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

thread_local std::string t_drl_error;

void keep_loader_error(const char* fallback)
{
    const char* text = dlerror();
    t_drl_error = text ? text : fallback;
}

// This process's own ELF identity, as a loaded library must match it.
constexpr unsigned char k_elf_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char k_elf_data = ELFDATA2LSB;
#else
constexpr unsigned char k_elf_data = ELFDATA2MSB;
#endif
#if defined(__x86_64__)
constexpr unsigned k_elf_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned k_elf_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned k_elf_machine = EM_386;
#elif defined(__arm__)
constexpr unsigned k_elf_machine = EM_ARM;
#else
constexpr unsigned k_elf_machine = 0;  // any machine
#endif

} // namespace

int thr_drl_is_loadable(const char* path)
{
    if (!path || !*path)
        return 0;
    // Non-blocking, so that a pipe named as a library cannot stall the caller.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // e_type and e_machine sit at the same offsets in both classes.
    unsigned char head[sizeof(Elf64_Ehdr)] = {};
    const ssize_t got = read(fd, head, sizeof head);
    close(fd);
    if (got < ssize_t(sizeof(Elf32_Ehdr)) || std::memcmp(head, ELFMAG, SELFMAG) != 0 ||
        head[EI_CLASS] != k_elf_class || head[EI_DATA] != k_elf_data)
        return 0;
    uint16_t type = 0, machine = 0;
    std::memcpy(&type, head + offsetof(Elf64_Ehdr, e_type), sizeof type);
    std::memcpy(&machine, head + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
    if (type != ET_DYN)
        return 0;
    return k_elf_machine == 0 || machine == k_elf_machine ? 1 : 0;
}

THR_DRL_HANDLE* thr_drl_load(const char* path)
{
    t_drl_error.clear();
    if (!path || !*path) {
        t_drl_error = "no library path";
        return nullptr;
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        keep_loader_error("the library cannot be loaded");
    return static_cast<THR_DRL_HANDLE*>(handle);
}

const char* thr_drl_get_error()
{
    return t_drl_error.c_str();
}

void* thr_drl_find_function(THR_DRL_HANDLE* handle, const char* name)
{
    t_drl_error.clear();
    if (!handle || !name) {
        t_drl_error = "no library or no function name";
        return nullptr;
    }
    dlerror();
    void* address = dlsym(handle, name);
    if (!address)
        keep_loader_error("no such function");
    return address;
}
// --- End of key provisioning
