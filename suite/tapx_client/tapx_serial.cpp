// The passive-serial and active-serial ports and the cable's pins. These run
// at once; the client's queued scans on the chain go out first so that the
// order of the calls is kept.
#include "tapx_server.h"


namespace tapx {

namespace {

// Gate of the port calls, entered with the server mutex held. It checks the handle, its type and
// its lock before run_queue, so a wrong type or a missing lock is refused before a queued scan
// runs, and an error from those scans ends the call before the port is touched. A `type` of 0
// skips the type check.
TAPX_ERROR port_access(TAPX_OPEN* handle, const char* call, int type)
{
    Server& s = Server::get();
    if (TAPX_ERROR e = s.check_open(handle, call))
        return e;
    if (type && handle->type != type)
        return TAPX_ERR_BAD_ARGUMENT;
    if (!handle->locked)
        return TAPX_ERR_NOT_LOCKED;
    return run_queue(handle);
}

} // namespace

} // namespace tapx

using namespace tapx;

TAPX_ERROR tapx_register_progress_callback(TAPX_OPEN* handle, TAPX_PROGRESS_CALLBACK callback, void* context)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_open(handle, "tapx_register_progress_callback"))
        return e;
    handle->progress = callback;
    // A null callback unregisters, and the context is then dropped with it, so no pointer to the
    // caller's data is kept.
    handle->progress_context = callback ? context : nullptr;
    handle->progress_done = 0;
    return TAPX_OK;
}

TAPX_ERROR tapx_passive_serial_download(TAPX_OPEN* handle, const unsigned char* data, unsigned bits,
                                        unsigned* sent)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = port_access(handle, "tapx_passive_serial_download", TAPX_CHAIN_PASSIVE_SERIAL))
        return e;
    // Null `data` passes only with zero bits, while `sent` is required. The queued scans have
    // already run when this refuses the call.
    if ((bits && !data) || !sent)
        return TAPX_ERR_BAD_ARGUMENT;
    // Captured by value below, so a callback that registers another one does not change the
    // download under way.
    TAPX_PROGRESS_CALLBACK callback = handle->progress;
    void* context = handle->progress_context;
    sim::PassiveSerialResult r = handle->chain->cable->passive_serial_download(
        data, bits, [callback, context](uint64_t done) {
            if (callback)
                callback(context, unsigned(done));
        });
    // Cable time and the sent count are handed on whatever the status, so a failed download still
    // reports its count.
    s.pass_time(handle->chain);
    *sent = unsigned(r.sent);
    return TAPX_ERROR(r.status);
}

TAPX_ERROR tapx_active_serial_command(TAPX_OPEN* handle, unsigned out_bits, const unsigned char* out,
                                      unsigned in_bits, unsigned char* in)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = port_access(handle, "tapx_active_serial_command", TAPX_CHAIN_ACTIVE_SERIAL))
        return e;
    if ((out_bits && !out) || (in_bits && !in))
        return TAPX_ERR_BAD_ARGUMENT;
    handle->chain->cable->active_serial_command(out, out_bits, in, in_bits);
    s.pass_time(handle->chain);
    return TAPX_OK;
}

TAPX_ERROR tapx_active_serial_command_repeat(TAPX_OPEN* handle, unsigned out_bits, const unsigned char* out,
                                             unsigned in_bits, unsigned char* in, unsigned mask1,
                                             unsigned value1, unsigned mask2, unsigned value2, unsigned limit)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = port_access(handle, "tapx_active_serial_command_repeat", TAPX_CHAIN_ACTIVE_SERIAL))
        return e;
    if ((out_bits && !out) || (in_bits && !in))
        return TAPX_ERR_BAD_ARGUMENT;
    // The cable only tells whether the answer matched; false becomes TAPX_ERR_NOT_RESPONDING,
    // after the cable time spent has been passed on.
    const bool matched = handle->chain->cable->active_serial_repeat(out, out_bits, in, in_bits, mask1, value1, mask2,
                                                                    value2, limit);
    s.pass_time(handle->chain);
    return matched ? TAPX_OK : TAPX_ERR_NOT_RESPONDING;
}

TAPX_ERROR tapx_direct_pin_control(TAPX_OPEN* handle, unsigned mask, unsigned values, unsigned* read)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    // Type 0 accepts an open of whichever chain type, but the lock is still required.
    if (TAPX_ERROR e = port_access(handle, "tapx_direct_pin_control", 0))
        return e;
    unsigned pins = handle->chain->cable->drive_pins(mask, values);
    if (read)
        *read = pins;
    return TAPX_OK;
}
