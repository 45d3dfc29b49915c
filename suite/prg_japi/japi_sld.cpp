#include "hub_api.h"
#include "japi.h"

#include <cstdio>
#include <cstring>

namespace {

// Debug-hub manufacturer of the loader cores.
constexpr unsigned short LOADER_MANUFACTURER = 110;
// Time-out of a waiting node lock, ms.
constexpr unsigned NODE_LOCK_MS = 10000;

} // namespace

unsigned JAPI::open_sld_node(TAPX_CHAIN* chain, SLD_HUB*& hub, SLD_NODE*& node, unsigned tap, unsigned chain_size,
                             unsigned node_type, bool lock, bool wait, unsigned* version, void*)
{
    hub = nullptr;
    node = nullptr;
    if (!chain || tap >= chain_size)
        return SLD_ERR_BAD_ARGUMENT;
    char hardware[128] = {};
    if (tapx_print_hardware_name(chain, hardware, sizeof hardware) != 0)
        return SLD_ERR_UNKNOWN_HARDWARE;
    unsigned count = 0;
    char** names = nullptr;
    SLD_ERROR e = sld_get_device(hardware, &count, &names);
    if (e != SLD_OK)
        return e;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "TAP%u:", tap);
    const char* device = nullptr;
    for (unsigned i = 0; i < count && !device; ++i)
        if (names[i] && std::strncmp(names[i], prefix, std::strlen(prefix)) == 0)
            device = names[i];
    if (!device)
        return OPEN_SLD_NO_NODE;
    e = sld_hub_open(hardware, device, &hub);
    if (e != SLD_OK) {
        hub = nullptr;
        return e == SLD_ERR_NO_HUB ? OPEN_SLD_NO_NODE : e;
    }
    unsigned char n_nodes = 0;
    e = sld_hub_get_number_of_nodes(hub, &n_nodes);
    int found = -1;
    for (unsigned i = 0; e == SLD_OK && i < n_nodes && found < 0; ++i) {
        SLD_NODE_INFO info{};
        if (sld_hub_get_node_info(hub, (unsigned char)i, &info) == SLD_OK &&
            info.manufacturer_id == LOADER_MANUFACTURER && info.node_id == node_type) {
            found = int(i);
            if (version)
                *version = info.version;
        }
    }
    if (e == SLD_OK && found < 0)
        e = OPEN_SLD_NO_NODE;
    if (e == SLD_OK)
        e = sld_node_open(hub, unsigned(found), &node);
    if (e == SLD_OK && lock)
        e = sld_node_lock_manual(node, wait ? NODE_LOCK_MS : 0);
    if (e != SLD_OK) {
        if (node)
            sld_node_close(node);
        sld_hub_close(hub);
        node = nullptr;
        hub = nullptr;
    }
    return e;
}
