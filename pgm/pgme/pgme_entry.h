// The engine's plain exported functions: programming one device of a
// scanned chain for tools without a chain description, and the discovery of
// network-attached download cables.
#pragma once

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
