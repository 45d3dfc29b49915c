// Error messages of the programming-file library. The readers post them at
// the point where a file turns out bad, then return their failure result, so
// that callers only pass the result on.
//
// Every text takes up to three text arguments (%1!s! to %3!s!); numbers are
// handed over as their decimal text.
//
// The IDs 292001 to 292999 are this library's; no other catalogue of the
// suite uses them.
#pragma once

#include <string>

enum PGMIO_MSG_ID : unsigned {
    PGMIO_MSG_CANT_OPEN_FILE = 292001,
    PGMIO_MSG_FILE_READ_ERROR = 292002,
    PGMIO_MSG_UNSUPPORTED_FILE_KIND = 292003,
    PGMIO_MSG_BAD_DEVICE_HEADER = 292004,
    PGMIO_MSG_NO_CONFIGURATION_DATA = 292005,
    PGMIO_MSG_FILE_TOO_LARGE = 292006,
    PGMIO_MSG_UNKNOWN_FILE_DEVICE = 292007,
    PGMIO_MSG_FILE_DEVICE_MISMATCH = 292008,
    PGMIO_MSG_FILE_NAMES_NO_DEVICE = 292009,
    PGMIO_MSG_NO_PROGRAMMING_FILE = 292010,
    PGMIO_MSG_ELEMENT_WITHOUT_DEVICE = 292011,
    PGMIO_MSG_BAD_CDF_LINE = 292012,
    PGMIO_MSG_BAD_CDF = 292013,
    PGMIO_MSG_CANT_WRITE_FILE = 292014,
    PGMIO_MSG_BAD_POF_IMAGE = 292015,
    PGMIO_MSG_CANT_CREATE_TEMP_FILE = 292016,
    PGMIO_MSG_SVF_UNSUPPORTED_OPERATION = 292017,
    PGMIO_MSG_SVF_BAD_CHAIN = 292018,
    PGMIO_MSG_BAD_POF_FILE = 292019,
    PGMIO_MSG_BAD_IPS_FILE = 292020,
    // A warning: bytes after a container's last packet.
    PGMIO_MSG_TRAILING_BYTES = 292021,
    // Key files (pgmio_ekp_file.h).
    PGMIO_MSG_BAD_KEY_FILE = 292101,
    // --- Unified run
    PGMIO_MSG_BAD_FUSE_FILE = 292201,
    PGMIO_MSG_BAD_COMPACT_CERT = 292202,
    // --- End of unified run
    // --- Kex byte code
    PGMIO_MSG_BAD_KEX_FILE = 292301,
    PGMIO_MSG_KEX_UNSUPPORTED_OPERATION = 292302,
    PGMIO_MSG_KEX_BAD_CHAIN = 292303,
    // --- End of Kex byte code
    // --- Serial-flash loader: JIC files (pgmio_jic_file.h).
    PGMIO_MSG_BAD_JIC_FILE = 292320,
    // --- End of serial-flash loader
};

// Posts the error message `id` with its arguments.
void pgmio_post_error(PGMIO_MSG_ID id, const std::string& a1 = std::string(), const std::string& a2 = std::string(),
                      const std::string& a3 = std::string());
// Posts `id` as a warning.
void pgmio_post_warning(PGMIO_MSG_ID id, const std::string& a1 = std::string(), const std::string& a2 = std::string(),
                        const std::string& a3 = std::string());
