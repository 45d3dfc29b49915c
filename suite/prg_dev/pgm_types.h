// Codes of the device model shared by hosts, the engine and the chain
// element: operation bits, programming modes and programming-file block
// kinds.
#pragma once

#include <string>

// Operation mask bits of a chain element (and of its children): what to do
// with the device.
enum PGM_OP : unsigned {
    PGM_OP_PROGRAM = 0x01,
    PGM_OP_VERIFY = 0x02,
    PGM_OP_BLANK_CHECK = 0x04,
    PGM_OP_EXAMINE = 0x08,
    PGM_OP_SECURE = 0x10,
    PGM_OP_CHECKSUM = 0x20,  // Kex byte code only
    PGM_OP_CLAMP = 0x40,     // hold the I/O pins during programming
    PGM_OP_ERASE = 0x80,
};

// How the cable reaches the devices, in order of value.
enum PGM_PROGRAMMING_MODE : unsigned {
    PGM_MODE_PASSIVE_SERIAL = 0,
    PGM_MODE_IN_SOCKET = 1,  // through a programming adapter
    PGM_MODE_JTAG = 2,
    PGM_MODE_ACTIVE_SERIAL = 3,
};

// Kinds of the blocks (children) of a chain element's programming file.
enum PGM_POF_BLOCK : unsigned {
    // A partition of the device's configuration memory or of the flash
    // behind a loader bridge, with its own operation mask.
    PGM_POF_BLOCK_PARTITION = 8,
};

// What a host's device-code update callback answers when a chain
// description names a device the device index does not know.
enum PGM_UPDATE_DEVICE_CODE : unsigned {
    // No replacement: the name stays unknown and the read fails.
    PGM_UPDATE_DEVICE_CODE_NONE = 0,
    // The callback wrote the name of the device to use instead.
    PGM_UPDATE_DEVICE_CODE_UPDATED = 1,
};
// Called with the device as the file names it, the programming file of its
// line and the string that receives the replacement device name.
typedef PGM_UPDATE_DEVICE_CODE (*PGM_UPDATE_DEVICE_CODE_FUNC)(const std::string* device, const std::string* file,
                                                              std::string* replacement);

// A compact-certificate request of a chain element: the certificate type (0:
// the one the source file holds; 10 a decommission certificate) and the
// certificate file to program, if any.
struct PGM_COMPACT_CERT {
    struct INFO {
        unsigned cert_type = 0;
        std::string source_file;
    };
};
