// Cables, chain locks, the chain scan and cable parameters.
#include "tapx_client_internal.h"
#include "tapx_server.h"

#include <algorithm>

#include <cctype>
#include <cstring>

namespace tapx {

namespace {

// Longest chain the scan looks for, and the IR length it can measure.
constexpr unsigned kMaxDevices = 255;
constexpr unsigned kMaxIrBits = 4096;

bool same_text(const std::string& a, const std::string& b, size_t n)
{
    if (a.size() < n || b.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void fill_record(TAPX_HARDWARE* hw, sim::Cable& cable)
{
    std::memset(hw, 0, sizeof *hw);
    hw->chain = Server::get().chain_for(cable);
    hw->persistent_id = cable.persistent_id();
    std::strncpy(hw->hardware_name, cable.hardware_name().c_str(), sizeof hw->hardware_name - 1);
    hw->features = cable.features();
}

// Finds the cable for a lookup; 0, 1 (several) or 32 (none present).
TAPX_ERROR lookup(const std::function<int(sim::Cable&)>& rank, sim::Cable** found)
{
    // rank: 2 = exact match, 1 = partial match, 0 = no match.
    auto bench = Server::get().bench();
    sim::Cable* best = nullptr;
    int best_rank = 0, count = 0;
    for (size_t i = 0; i < bench->cable_count(); ++i) {
        sim::Cable& c = bench->cable(i);
        if (!c.present())
            continue;
        int r = rank(c);
        if (r > best_rank) {
            best = &c;
            best_rank = r;
            count = 1;
        } else if (r && r == best_rank) {
            ++count;
        }
    }
    if (!best)
        return TAPX_ERR_UNKNOWN_HARDWARE;
    if (count > 1)
        return TAPX_ERR_SEVERAL_MATCH;
    *found = best;
    return TAPX_OK;
}

TAPX_ERROR find(const std::function<int(sim::Cable&)>& rank, TAPX_HARDWARE* hw, unsigned timeout_ms)
{
    if (!hw)
        return TAPX_ERR_BAD_ARGUMENT;
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.fault("tapx_find_hardware", 0))
        return e;
    sim::Cable* cable = nullptr;
    TAPX_ERROR e = s.wait_for(g, timeout_ms, [&] { return lookup(rank, &cable); });
    if (e)
        return e;
    fill_record(hw, *cable);
    return TAPX_OK;
}

// Another client's chain lock, or another application's hold on the chain.
TAPX_ERROR chain_blocked(TAPX_CHAIN* chain)
{
    if (!chain->live)
        return TAPX_ERR_UNKNOWN_HARDWARE;
    if (!chain->cable->chain_holder().empty())
        return TAPX_ERR_CHAIN_IN_USE;
    if (chain->lock_owner && chain->lock_owner != current_client())
        return TAPX_ERR_CHAIN_IN_USE;
    return TAPX_OK;
}

// Fills the records of the scanned chain, the dummy bits only when asked.
TAPX_ERROR list_devices(const TAPX_CHAIN* chain, unsigned* count, TAPX_DEVICE* records, bool with_dummy_bits)
{
    unsigned n = 0;
    for (const DeviceRecord& d : chain->devices)
        n += with_dummy_bits || !d.dummy_bit;
    if (!records || *count < n) {
        *count = n;
        return TAPX_ERR_BUFFER_TOO_SMALL;
    }
    unsigned i = 0;
    for (const DeviceRecord& d : chain->devices) {
        if (d.dummy_bit && !with_dummy_bits)
            continue;
        TAPX_DEVICE& r = records[i++];
        r.idcode = d.idcode;
        r.reserved = 0;
        r.ir_length = (unsigned char)d.ir_length;
        r.features = d.features | (d.dummy_bit ? unsigned(TAPX_DEVICE_DUMMY_BIT) : 0u);
        r.name = d.name;
    }
    *count = n;
    return TAPX_OK;
}

// A chain scan that cannot be read; the error info says why.
TAPX_ERROR bad_chain(const char* why)
{
    tapx_set_error_info(why);
    return TAPX_ERR_BAD_CHAIN;
}

const char* const kInconsistent =
    "the IDCODEs read do not match the instruction registers (a device with a bad IDCODE, or a broken chain)";

} // namespace

TAPX_ERROR scan_chain(TAPX_CHAIN* chain)
{
    sim::Cable& cable = *chain->cable;
    // A scan that fails leaves nothing to keep: the next need scans again.
    chain->scanned = false;
    cable.auto_adjust_clock();
    cable.test_logic_reset();

    // IDCODEs: after reset every device shows its IDCODE (a 1 first) or its
    // BYPASS bit (a 0). Ones shifted in make an all-ones word at the end.
    const size_t id_bits = 32 * (kMaxDevices + 1);
    sim::BitVector ones(id_bits, true), ids(id_bits);
    cable.shift_dr(ones.data(), ids.data(), id_bits);
    std::vector<DeviceRecord> found; // nearest TDO first
    size_t pos = 0;
    bool ended = false;
    while (pos + 32 <= id_bits && found.size() <= kMaxDevices) {
        if (!ids.get(pos)) {
            DeviceRecord r;
            r.features = TAPX_DEVICE_NO_IDCODE;
            found.push_back(r);
            ++pos;
            continue;
        }
        uint32_t id = uint32_t(ids.get_u64(pos, 32));
        if (id == 0xFFFFFFFFu) {
            ended = true;
            break;
        }
        DeviceRecord r;
        r.idcode = id;
        found.push_back(r);
        pos += 32;
    }
    if (!ended || found.size() > kMaxDevices) {
        // A TDO stuck at 0 reads as an endless row of BYPASS bits.
        bool all_zero = true;
        for (size_t i = 0; i < id_bits && all_zero; ++i)
            all_zero = !ids.get(i);
        return bad_chain(all_zero ? "TDO is stuck at 0 (or the chain is broken)"
                                  : "more than 255 devices answer the chain scan");
    }

    // Instruction registers: zeros then ones. The capture patterns come out
    // first, then the zeros; the first one after them marks the total length.
    // Ending with ones leaves every device in BYPASS.
    sim::BitVector in(2 * kMaxIrBits), out(2 * kMaxIrBits);
    sim::fill_bits(in.data(), kMaxIrBits, kMaxIrBits, true);
    cable.shift_ir(in.data(), out.data(), 2 * kMaxIrBits);
    size_t total = 0;
    bool measured = false;
    for (size_t i = kMaxIrBits; i < 2 * kMaxIrBits; ++i)
        if (out.get(i)) {
            total = i - kMaxIrBits;
            measured = true;
            break;
        }
    if (!measured || total < found.size())
        return bad_chain(kInconsistent);
    // Each device's capture starts with a 1 (IEEE 1149.1: ...01), so the
    // 1 bits split the stream, last device first.
    std::vector<size_t> starts;
    for (size_t i = 0; i < total; ++i)
        if (out.get(i))
            starts.push_back(i);
    if (starts.size() != found.size() || (!starts.empty() && starts[0] != 0))
        return bad_chain(kInconsistent);
    for (size_t k = 0; k < found.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : total;
        if (end - starts[k] > 255)
            return bad_chain("an instruction register longer than 255 bits");
        found[k].ir_length = unsigned(end - starts[k]);
    }

    // Records in tap order (device 0 next to TDI). A declaration survives a
    // rescan that finds the same device at the same place.
    std::vector<DeviceRecord> devices(found.rbegin(), found.rend());
    for (size_t t = 0; t < devices.size() && t < chain->devices.size(); ++t) {
        const DeviceRecord& old = chain->devices[t];
        if ((old.features & TAPX_DEVICE_DEFINED) && devices[t].idcode == 0 && old.ir_length == devices[t].ir_length)
            devices[t] = old;
    }
    for (DeviceRecord& d : devices)
        d.dummy_bit = d.idcode == 0 && d.ir_length == 1;
    chain->devices = devices;
    chain->known_ir.assign(devices.size(), 0);
    for (size_t t = 0; t < devices.size(); ++t)
        chain->known_ir[t] = KnownIr((uint64_t(1) << devices[t].ir_length) - 1); // BYPASS
    for (size_t t = 0; t < devices.size(); ++t)
        if (devices[t].ir_length >= 63)
            chain->known_ir[t] = -1;
    chain->in_chunk = false;
    // A chain without any device is what a TDO stuck at 1 shows; it is
    // reported, not kept, so that the chain is scanned again once the line
    // has cleared.
    chain->scanned = !devices.empty();
    chain->scanned_generation = cable.generation();
    Server::get().pass_time(chain);
    return TAPX_OK;
}

int device_position(const TAPX_CHAIN* chain, unsigned device)
{
    for (size_t t = 0; t < chain->devices.size(); ++t)
        if (!chain->devices[t].dummy_bit && device-- == 0)
            return int(t);
    return -1;
}

TAPX_ERROR ensure_scanned(TAPX_CHAIN* chain)
{
    if (chain->scanned && chain->scanned_generation == chain->cable->generation())
        return TAPX_OK;
    return scan_chain(chain);
}

} // namespace tapx

using namespace tapx;

TAPX_ERROR tapx_find_hardware(unsigned index, TAPX_HARDWARE* hardware, unsigned timeout_ms)
{
    // A persistent id wins over a place on the bench.
    return find(
        [index](sim::Cable& c) {
            if (c.persistent_id() == index)
                return 2;
            auto bench = Server::get().bench();
            return index >= 1 && index <= bench->cable_count() && &bench->cable(index - 1) == &c ? 1 : 0;
        },
        hardware, timeout_ms);
}

TAPX_ERROR tapx_find_hardware(const char* name, TAPX_HARDWARE* hardware, unsigned timeout_ms)
{
    if (!name || !*name)
        return TAPX_ERR_BAD_ARGUMENT;
    std::string wanted = name;
    return find(
        [&wanted](sim::Cable& c) {
            const std::string& n = c.hardware_name();
            if (n.size() == wanted.size() && same_text(n, wanted, n.size()))
                return 2;
            return same_text(n, wanted, wanted.size()) ? 1 : 0;
        },
        hardware, timeout_ms);
}

TAPX_ERROR tapx_lock_chain(TAPX_CHAIN* chain, unsigned timeout_ms)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_chain(chain, "tapx_lock_chain"))
        return e;
    TAPX_ERROR e = s.wait_for(g, timeout_ms, [chain] { return chain_blocked(chain); });
    if (e)
        return e;
    chain->lock_owner = current_client();
    ++chain->lock_depth;
    return TAPX_OK;
}

TAPX_ERROR tapx_unlock_chain(TAPX_CHAIN* chain)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_chain(chain, "tapx_unlock_chain"))
        return e;
    if (chain->lock_owner != current_client() || chain->lock_depth == 0)
        return TAPX_ERR_NOT_LOCKED;
    if (--chain->lock_depth == 0)
        chain->lock_owner = 0;
    return TAPX_OK;
}

TAPX_ERROR tapx_scan_device_chain(TAPX_CHAIN* chain)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_chain(chain, "tapx_scan_device_chain"))
        return e;
    if (TAPX_ERROR e = chain_blocked(chain))
        return e;
    return scan_chain(chain);
}

namespace {

TAPX_ERROR read_chain(const char* call, TAPX_CHAIN* chain, unsigned* count, TAPX_DEVICE* records, bool auto_scan,
                      bool with_dummy_bits)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_chain(chain, call))
        return e;
    if (!count)
        return TAPX_ERR_BAD_ARGUMENT;
    if (TAPX_ERROR e = chain_blocked(chain))
        return e;
    bool fresh = chain->scanned && chain->scanned_generation == chain->cable->generation();
    if (!fresh) {
        if (!auto_scan)
            return TAPX_ERR_REFUSED;
        if (TAPX_ERROR e = scan_chain(chain))
            return e;
    }
    return list_devices(chain, count, records, with_dummy_bits);
}

} // namespace

TAPX_ERROR tapx_read_device_chain(TAPX_CHAIN* chain, unsigned* count, TAPX_DEVICE* records, bool auto_scan)
{
    return read_chain("tapx_read_device_chain", chain, count, records, auto_scan, false);
}

TAPX_ERROR tapx_read_chain_positions(TAPX_CHAIN* chain, unsigned* count, TAPX_DEVICE* records)
{
    return read_chain("tapx_read_chain_positions", chain, count, records, true, true);
}

TAPX_ERROR tapx_define_device(TAPX_CHAIN* chain, unsigned tap, const TAPX_DEVICE* record)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_chain(chain, "tapx_define_device"))
        return e;
    if (!record)
        return TAPX_ERR_BAD_ARGUMENT;
    if (TAPX_ERROR e = chain_blocked(chain))
        return e;
    if (TAPX_ERROR e = ensure_scanned(chain))
        return e;
    const int position = device_position(chain, tap);
    if (position < 0)
        return TAPX_ERR_BAD_ARGUMENT;
    DeviceRecord& d = chain->devices[size_t(position)];
    // A declaration that disagrees with the hardware would misplace every
    // scan of the chain.
    if (record->ir_length != d.ir_length)
        return TAPX_ERR_BAD_CHAIN;
    d.name = chain->names.insert(record->name ? record->name : "").first->c_str();
    d.features |= TAPX_DEVICE_DEFINED;
    return TAPX_OK;
}

namespace {

TAPX_ERROR param_result(sim::ParamStatus status)
{
    return status == sim::ParamStatus::Ok ? TAPX_OK : TAPX_ERR_BAD_ARGUMENT;
}

TAPX_ERROR param_access(TAPX_CHAIN* chain, const char* name, const char* call)
{
    Server& s = Server::get();
    if (TAPX_ERROR e = s.check_chain(chain, call))
        return e;
    if (!name)
        return TAPX_ERR_BAD_ARGUMENT;
    return chain_blocked(chain);
}

} // namespace

TAPX_ERROR tapx_get_parameter(TAPX_CHAIN* chain, const char* name, unsigned* value)
{
    Guard g(Server::get().mutex());
    if (TAPX_ERROR e = param_access(chain, name, "tapx_get_parameter"))
        return e;
    if (!value)
        return TAPX_ERR_BAD_ARGUMENT;
    uint32_t v = 0;
    TAPX_ERROR e = param_result(chain->cable->get_parameter(name, v));
    if (!e)
        *value = v;
    return e;
}

TAPX_ERROR tapx_get_parameter(TAPX_CHAIN* chain, const char* name, unsigned char* buffer, unsigned* length,
                              unsigned capacity)
{
    Guard g(Server::get().mutex());
    if (TAPX_ERROR e = param_access(chain, name, "tapx_get_parameter"))
        return e;
    if (!length || (capacity && !buffer))
        return TAPX_ERR_BAD_ARGUMENT;
    // The buffer's first *length bytes go with the read: an adapter's
    // command batch carries its records in and its samples out.
    std::vector<uint8_t> bytes;
    if (buffer && *length)
        bytes.assign(buffer, buffer + std::min(*length, capacity));
    if (TAPX_ERROR e = param_result(chain->cable->get_parameter(name, bytes)))
        return e;
    *length = unsigned(bytes.size());
    if (bytes.size() > capacity)
        return TAPX_ERR_BUFFER_TOO_SMALL;
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    return TAPX_OK;
}

TAPX_ERROR tapx_set_parameter(TAPX_CHAIN* chain, const char* name, unsigned value)
{
    Guard g(Server::get().mutex());
    if (TAPX_ERROR e = param_access(chain, name, "tapx_set_parameter"))
        return e;
    return param_result(chain->cable->set_parameter(name, value));
}

TAPX_ERROR tapx_set_parameter(TAPX_CHAIN* chain, const char* name, const unsigned char* bytes, unsigned length)
{
    Guard g(Server::get().mutex());
    if (TAPX_ERROR e = param_access(chain, name, "tapx_set_parameter"))
        return e;
    if (length && !bytes)
        return TAPX_ERR_BAD_ARGUMENT;
    return param_result(chain->cable->set_parameter(name, std::vector<uint8_t>(bytes, bytes + length)));
}

TAPX_ERROR tapx_print_hardware_name(TAPX_CHAIN* chain, char* buffer, unsigned size)
{
    Server& s = Server::get();
    Guard g(s.mutex());
    if (TAPX_ERROR e = s.check_chain(chain, "tapx_print_hardware_name"))
        return e;
    if (!buffer || size == 0)
        return TAPX_ERR_BAD_ARGUMENT;
    std::strncpy(buffer, chain->cable->hardware_name().c_str(), size - 1);
    buffer[size - 1] = '\0';
    return TAPX_OK;
}
