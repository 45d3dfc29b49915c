// Device opens, whole-chain opens and device locks.
#include "tapx_server.h"

namespace tapx {

namespace {

// A negative tap stands for the whole chain on either side. An open on position 2 covers 2 and -1
// but not 3, while an open with tap -1 covers every position.
bool covers(const TAPX_OPEN* open, int tap)
{
    return open->tap < 0 || tap < 0 || open->tap == tap;
}

// Two claims on the same value can coexist as long as neither is exclusive; one exclusive side is
// enough to clash. An empty list on either side never clashes.
bool claims_clash(const TAPX_OPEN* a, const std::vector<TAPX_CLAIM>& claims)
{
    for (auto& mine : claims)
        for (auto& theirs : a->claims)
            if (mine.value == theirs.value &&
                (mine.type == TAPX_CLAIM_EXCLUSIVE || theirs.type == TAPX_CLAIM_EXCLUSIVE))
                return true;
    return false;
}

// Whether another client's open stands in the way of a new open.
bool open_refused(TAPX_CHAIN* chain, int tap, const std::vector<TAPX_CLAIM>& claims)
{
    // Opens of the calling client are skipped, so a client can open the same device more than once
    // whatever it claims.
    for (TAPX_OPEN* other : chain->opens) {
        if (other->client == current_client() || !covers(other, tap))
            continue;
        // A whole-chain open claims every instruction of every device.
        if (other->tap < 0 || tap < 0 || claims_clash(other, claims))
            return true;
    }
    return false;
}

// Registers the open without checking anything, so callers must run open_refused first under the
// same mutex hold. The handle is written only here, so a refused open leaves the caller's variable
// untouched.
TAPX_ERROR finish_open(TAPX_CHAIN* chain, int tap, TAPX_CHAIN_TYPE type, std::vector<TAPX_CLAIM> claims,
                       const char* client_name, TAPX_OPEN** handle)
{
    TAPX_OPEN* open = Server::get().new_open();
    open->chain = chain;
    open->client = current_client();
    open->tap = tap;
    open->type = type;
    open->claims = std::move(claims);
    open->client_name = client_name ? client_name : "";
    chain->opens.push_back(open);
    *handle = open;
    return TAPX_OK;
}

// Why the open cannot be locked now (0: it can).
TAPX_ERROR lock_blocked(TAPX_OPEN* open)
{
    // This function is the wait condition of tapx_lock, so the handle is validated before anything
    // is read through it.
    if (!Server::get().valid_open(open))
        return TAPX_ERR_UNKNOWN_HARDWARE;
    TAPX_CHAIN* chain = open->chain;
    sim::Cable& cable = *chain->cable;
    if (!cable.chain_holder().empty())
        return held_by(TAPX_ERR_CHAIN_HELD, cable.chain_holder());
    // Holders are looked up by chain position, dummy bits included. A device open checks its own
    // position only, a whole-chain open checks each scanned one.
    for (size_t t = 0; t < chain->devices.size(); ++t)
        if (covers(open, int(t)) && !cable.device_holder(unsigned(t)).empty())
            return held_by(TAPX_ERR_DEVICE_IN_USE, cable.device_holder(unsigned(t)));
    // An owner of 0 means no chain lock. The client's own chain lock does not block its device
    // locks.
    if (chain->lock_owner && chain->lock_owner != open->client)
        return TAPX_ERR_CHAIN_IN_USE;
    // Only locked opens of other clients count; merely having a device open blocks nobody's lock.
    for (TAPX_OPEN* other : chain->opens) {
        if (other->client == open->client || !other->locked || !covers(other, open->tap))
            continue;
        return held_by(other->tap < 0 ? TAPX_ERR_CHAIN_HELD : TAPX_ERR_DEVICE_IN_USE, other->client_name);
    }
    return TAPX_OK;
}

} // namespace

} // namespace tapx

using namespace tapx;

TAPX_ERROR tapx_open_device(TAPX_CHAIN* chain, unsigned tap, TAPX_OPEN** handle, const TAPX_CLAIM* claims,
                            unsigned count, const char* client_name)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_chain(chain, "tapx_open_device"))
        return e;
    if (!handle || (count && !claims))
        return TAPX_ERR_BAD_ARGUMENT;
    if (TAPX_ERROR e = ensure_scanned(chain))
        return e;
    // The caller's tap skips dummy bits, while the open stores the real position: with a dummy bit
    // at position 0, tap 0 becomes position 1.
    const int position = device_position(chain, tap);
    if (position < 0)
        return TAPX_ERR_BAD_ARGUMENT;
    std::vector<TAPX_CLAIM> list(claims, claims + count);
    if (open_refused(chain, position, list))
        return TAPX_ERR_REFUSED;
    return finish_open(chain, position, TAPX_CHAIN_JTAG, std::move(list), client_name, handle);
}

TAPX_ERROR tapx_open_entire_device_chain(TAPX_CHAIN* chain, TAPX_OPEN** handle, TAPX_CHAIN_TYPE type,
                                         const char* client_name)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_chain(chain, "tapx_open_entire_device_chain"))
        return e;
    if (!handle || (type != TAPX_CHAIN_JTAG && type != TAPX_CHAIN_PASSIVE_SERIAL && type != TAPX_CHAIN_ACTIVE_SERIAL))
        return TAPX_ERR_BAD_ARGUMENT;
    // Raw JTAG scans need the chain's layout; the serial ports do not.
    if (type == TAPX_CHAIN_JTAG)
        if (TAPX_ERROR e = ensure_scanned(chain))
            return e;
    // With tap -1 any open of another client on this chain refuses this one, so no claims need to
    // be passed.
    if (open_refused(chain, -1, {}))
        return TAPX_ERR_REFUSED;
    return finish_open(chain, -1, type, {}, client_name, handle);
}

TAPX_ERROR tapx_lock(TAPX_OPEN* handle, unsigned timeout_ms, TAPX_PACK_STYLE style)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_open(handle, "tapx_lock"))
        return e;
    if (style != TAPX_PACK_NONE && style != TAPX_PACK_QUEUE && style != TAPX_PACK_MERGE)
        return TAPX_ERR_BAD_ARGUMENT;
    // Locks do not nest: locking again skips the wait and only changes the style, and a single
    // unlock releases it. Operations already queued keep the style they were pushed with.
    if (!handle->locked) {
        TAPX_ERROR e = s.wait_for(g, timeout_ms, [handle] { return lock_blocked(handle); });
        if (e)
            return e;
        handle->locked = true;
    }
    handle->style = style;
    return TAPX_OK;
}

TAPX_ERROR tapx_unlock(TAPX_OPEN* handle)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_open(handle, "tapx_unlock"))
        return drop_round_on_error(1, &handle, e);
    if (!handle->locked)
        return drop_round_on_error(1, &handle, TAPX_ERR_NOT_LOCKED);
    // The queue is shared by all opens of this client on the chain, so their scans run here too.
    // The lock is released even when the run fails, and the caller gets that error.
    TAPX_ERROR e = run_queue(handle);
    handle->locked = false;
    return e;
}

TAPX_ERROR tapx_close_device(TAPX_OPEN* handle)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_open(handle, "tapx_close_device"))
        return drop_round_on_error(1, &handle, e);
    TAPX_ERROR e = TAPX_OK;
    if (handle->locked)
        e = run_queue(handle);
    // Queued work of this client that names this open cannot run any more.
    auto& queue = handle->chain->queues[handle->client];
    // After a run the queue is empty, so a match means the open was not locked itself, for example
    // when it queued under the client's chain lock. One match discards the client's whole queue on
    // this chain, including operations of its other opens.
    bool named = false;
    for (auto& op : queue.ops)
        for (TAPX_OPEN* o : op.opens)
            named = named || o == handle;
    if (named)
        drop_queue(handle->chain, handle->client);
    handle->locked = false;
    // This comes last because the steps above still use the handle. The open goes away even if its
    // queued work failed.
    s.forget_open(handle);
    return e;
}
