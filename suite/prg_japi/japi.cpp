#include "japi.h"

namespace {

// Time-out of a waiting device lock, ms.
constexpr unsigned DEVICE_LOCK_MS = 10000;

} // namespace

bool JAPI::open_tapx_device(TAPX_CHAIN* chain, unsigned tap, TAPX_OPEN** open, const TAPX_CLAIM* claims,
                            unsigned count, const char* client_name, bool lock, bool wait)
{
    if (!open)
        return false;
    *open = nullptr;
    if (!chain)
        return false;
    TAPX_OPEN* handle = nullptr;
    if (tapx_open_device(chain, tap, &handle, claims, count, client_name) != TAPX_OK)
        return false;
    if (lock && tapx_lock(handle, wait ? DEVICE_LOCK_MS : 0, TAPX_PACK_QUEUE) != TAPX_OK) {
        tapx_close_device(handle);
        return false;
    }
    *open = handle;
    return true;
}
