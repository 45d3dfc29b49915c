// Threads support of the suite: mutex handles and sleeps. Sleeps run on the
// process clock of sup_gen, so they cost nothing while it is virtual.
#pragma once

struct THR_MUTEX;

// A new unlocked, non-recursive mutex; never null.
THR_MUTEX* thr_mutex_create();
void thr_mutex_destroy(THR_MUTEX* mutex);
void thr_mutex_lock(THR_MUTEX* mutex);
void thr_mutex_unlock(THR_MUTEX* mutex);

void thr_msleep(unsigned milliseconds);
void thr_usleep(unsigned microseconds);

// --- Key provisioning
// Dynamic libraries (plug-ins), over the system's dynamic loader (dlopen,
// dlsym). A library once loaded stays loaded for the life of the process:
// there is no unload.

struct THR_DRL_HANDLE;

// 1 when `path` names a file the loader can take: an ELF shared object
// (type ET_DYN) of this process's class (32 or 64 bits), byte order and
// machine; 0 otherwise (also when it cannot be read). Nothing is loaded.
int thr_drl_is_loadable(const char* path);
// Loads the library with every symbol resolved now (RTLD_NOW) and kept to
// itself (RTLD_LOCAL); null on failure, with thr_drl_get_error telling why.
THR_DRL_HANDLE* thr_drl_load(const char* path);
// The loader's text for the last failed thr_drl_load or thr_drl_find_function
// of this thread; "" when there was none. Valid until the next call of either.
const char* thr_drl_get_error();
// The address of the exported function `name` of a loaded library; null when
// the library has no such export (or the handle or name is null).
void* thr_drl_find_function(THR_DRL_HANDLE* handle, const char* name);
// --- End of key provisioning
