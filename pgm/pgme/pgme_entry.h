// The engine's plain exported functions: programming one device of a
// scanned chain for tools without a chain description, and the discovery of
// network-attached download cables.
#pragma once

#include <vector>

// Programs one device of the chain behind a cable from one programming file,
// for tools that have no chain description: the chain is read from the
// hardware, every other device is looked up in the device index (by the
// name the JTAG server gives it, by its IDCODE, else as an unknown device
// made for the call) and left alone, and engage runs in JTAG mode.
//   cable   the cable's persistent id or 1-based number (tapx_find_hardware)
//   index   the device's 0-based position on the chain (0 next to TDI)
//   file    its programming file; a programming-file image
//           (PGMIO_POF_IMAGE_WRITER) is first written out to a temporary
//           file, which is removed again before the call returns
//   meter   receives the progress in percent (may be null)
//   ops     0xFFFFFFFF: program the device. Any other value becomes the
//           operation mask of the file's partitions; with bit 31 set (which
//           is dropped from it) the device itself gets no operation
//   result  handed to engage (may be null)
// True when engage succeeded. Posts E GLINTSCOPE_OPEN_PROGRAMMER_FAILURE when
// the cable, the chain or a device cannot be had; a file that cannot be read
// and a cable that cannot be selected fail after the file library's or
// without a message. Everything the call makes (elements, user devices,
// temporary files) is gone when it returns. `inner`: the call is part of
// another run, which closes a failure with its own "Operation failed".
bool pgme_program_device_in_chain(unsigned cable, unsigned index, const char* file, unsigned* meter, unsigned ops,
                                  unsigned* result, bool inner = false);
// pgme_program_device_in_chain(cable, index, file, meter, 0xFFFFFFFF, null),
// its result also stored in *result (when result is not null).
bool pgme_export_program_device_in_chain(unsigned cable, unsigned index, const char* file, unsigned* meter,
                                         bool* result);

// One discovered network cable. Records are allocated with new and belong
// to the caller, who deletes each of them.
struct LNP_CABLE_RECORD {
    char product[64];
    char hostname[64];
    char ipaddress[24];
    unsigned port;
    LNP_CABLE_RECORD* next;
};

// The most records one search keeps.
constexpr int PGME_LNP_MAX_CABLES = 256;

// Asks the cables at `address` (dotted IPv4, a broadcast address is allowed)
// and `port` to announce themselves and collects the answers for `seconds`
// seconds. *list becomes the list of distinct cables found, newest first (a
// list that was there is deleted). Returns the number of records. Only a
// reply whose sender is the address the reply names is taken.
int pgme_lnp_locate(LNP_CABLE_RECORD** list, const char* address, int port, int seconds);

// Copies `source` up to `stop` or its end, at most size - 1 characters, and
// always terminates `destination` (size 0 writes nothing).
void pgme_copy_str(char* destination, const char* source, char stop, unsigned size);

// Recognises the engineering sample of the QUILL FPGA ("vr3k20p") by the
// length of its boundary-scan register and makes each such element the
// device "vr3k20" shown as "VR3K20-ES". True when every probe could run
// (also when the chain holds no QUILL device); posts nothing.
bool pgme_check_for_quill_device(struct TAPX_CHAIN* chain, std::vector<class PGM_CHAIN_ELEMENT*>* elements);
