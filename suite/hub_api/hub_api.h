// Access to the debug hub inside a configured FPGA and to the nodes on it
// (soft bridges such as flash loaders and reconfiguration controllers).
// Every call returns an SLD_ERROR; 0 is success.
//
// The hub API is a client of the JTAG server (tapx_client.h): it opens the
// hub's device with shared claims on the device's two user instructions and
// locks it around its scans, so the server serialises it against other
// clients. The hub protocol (virtual instruction register, ROM with the node
// list) is the one sim/sim_hub.h describes.
//
// Order of use: sld_get_hardware_name, sld_refresh_device, sld_get_device,
// sld_hub_open, sld_hub_get_number_of_nodes, sld_hub_get_node_info,
// sld_node_open, sld_node_lock_manual, then node accesses (queued) and
// sld_node_flush; closing in reverse: sld_node_unlock, sld_node_close,
// sld_hub_close.
//
// Node accesses are queued and carried out by sld_node_flush (read buffers
// and captured values are filled only then); a flush of a node that is not
// locked takes the lock for its own duration (10000 ms time-out).
//
// Result codes (SLD_ERROR)
//    0  success
//    1  unknown hardware (no such cable, or the JTAG server cannot reach it)
//    2  bad argument (null or stale handle, index out of range)
//    8  the device has no debug hub
//   11  the device or chain is in use by another client (lock time-out)
//   12  the node is not locked
//   13  any other JTAG-server error
//   60  the node is already locked by this handle
#pragma once

typedef unsigned SLD_ERROR;

enum : SLD_ERROR {
    SLD_OK = 0,
    SLD_ERR_UNKNOWN_HARDWARE = 1,
    SLD_ERR_BAD_ARGUMENT = 2,
    SLD_ERR_NO_HUB = 8,
    SLD_ERR_IN_USE = 11,
    SLD_ERR_NOT_LOCKED = 12,
    SLD_ERR_SERVER = 13,
    SLD_ERR_ALREADY_LOCKED = 60,
};

// A cable as the hub API knows it (valid for the life of the process).
struct SLD_HARDWARE_NAME;
struct SLD_HUB;
struct SLD_NODE;

// One node of a hub.
struct SLD_NODE_INFO {
    unsigned word;                  // the raw ROM word of the node
    unsigned short manufacturer_id; // e.g. 110
    unsigned char node_id;          // the node's type
    unsigned char version;
};

// The cable with that persistent id (TAPX_HARDWARE::persistent_id).
SLD_ERROR sld_get_hardware_name(unsigned cable_id, SLD_HARDWARE_NAME** name);
// Reads the cable's chain again (scanning it when it changed).
SLD_ERROR sld_refresh_device(SLD_HARDWARE_NAME* name);
// The devices that may hold a hub, in chain order: every device with an
// IDCODE or declared with tapx_define_device (undeclared positions without an
// IDCODE, such as dummy bits, are left out). *ids points to `*count` device
// ids (the devices' 0-based chain positions), valid until the next refresh.
SLD_ERROR sld_get_device(SLD_HARDWARE_NAME* name, unsigned* count, const unsigned** ids);

// Opens the hub of a device (an id from sld_get_device) and reads its node
// list; 8 when the device has none.
SLD_ERROR sld_hub_open(SLD_HARDWARE_NAME* name, unsigned device_id, SLD_HUB** hub);

// The same two calls for callers that know the cable by its hardware name
// (TAPX_HARDWARE::hardware_name, or a start of it as tapx_find_hardware
// takes it) and the devices by name. The names are those of sld_get_device's
// devices, in its order: "TAP<position>:0x<IDCODE, 8 upper-case hex digits>",
// e.g. "TAP0:0x020210DD". The name form of sld_get_device reads the chain
// again each time, as sld_refresh_device does; the list belongs to the hub
// API and is valid until the next such read of the cable, which may rebuild
// it (and the id list).
SLD_ERROR sld_get_device(const char* hardware_name, unsigned* count, char*** names);
// 2 for a name that is not on the cable's current list.
SLD_ERROR sld_hub_open(const char* hardware_name, const char* device_name, SLD_HUB** hub);

SLD_ERROR sld_hub_get_number_of_nodes(SLD_HUB* hub, unsigned char* count);
// Node `index` (0-based) of the hub's list.
SLD_ERROR sld_hub_get_node_info(SLD_HUB* hub, unsigned char index, SLD_NODE_INFO* info);
// Closes the hub, and any of its nodes still open (as sld_node_close does);
// the first refusal is the result.
SLD_ERROR sld_hub_close(SLD_HUB* hub);

SLD_ERROR sld_node_open(SLD_HUB* hub, unsigned index, SLD_NODE** node);
// Locks the node's device for this client, waiting up to timeout_ms.
SLD_ERROR sld_node_lock_manual(SLD_NODE* node, unsigned timeout_ms);
// Queues a load of the node's instruction register; *captured (or null) gets
// the node's IR capture value at the flush. Bits of `instruction` above the
// hub's instruction width must be 0 or the node's own address (its index +
// 1, as the VIR holds it); other high bits are a bad argument (2).
SLD_ERROR sld_node_access_ir(SLD_NODE* node, unsigned instruction, unsigned* captured, unsigned flags);
// Queues a scan of `bits` bits of the node's data register (bit 0 first;
// null write shifts zeros; read, or null, is filled at the flush).
SLD_ERROR sld_node_access_dr(SLD_NODE* node, unsigned bits, const unsigned char* write, unsigned char* read,
                             unsigned flags);
// Queues TCK cycles in Run-Test/Idle, or a wait in microseconds.
SLD_ERROR sld_node_rti(SLD_NODE* node, unsigned clocks);
SLD_ERROR sld_node_delay(SLD_NODE* node, unsigned microseconds);
// Carries out the node's queued accesses.
SLD_ERROR sld_node_flush(SLD_NODE* node);
// Flushes, then releases the lock.
SLD_ERROR sld_node_unlock(SLD_NODE* node);
// Releases the node's lock if it still holds it and closes it; queued
// accesses are dropped, unsent. The handle is gone whatever the result,
// which is the server's refusal of that unlock or of the close.
SLD_ERROR sld_node_close(SLD_NODE* node);
