// What the sources of PGME_UNIFIED_ALGORITHM share: the flags-word bits,
// the debug channel, the internal-error report and the helpers that both
// the inputs and the results read flash data and PCF entries with.
#pragma once

#include "pgm_debug.h"
#include "sup_msg.h"
#include "vordan_fmt.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

class PGM_DEVICE;
class PGMIO_PCF_FILE_INFO;

namespace pgme_unified {

// Bits of the flags word the engine sets (the others come from the key
// database, pgmalgo.h).
constexpr unsigned FLAG_SKIP_CONF_DONE = 0x1000000;
constexpr unsigned FLAG_RECONFIGURE = 0x2000000;
constexpr unsigned FLAG_SDM_ONLY = 0x4000000;
constexpr unsigned FLAG_EXTENDED_COMMANDS = 0x20000;
constexpr unsigned FLAG_VAB = 0x40000;
constexpr unsigned FLAG_CLAMP = 0x40;
constexpr unsigned FLAG_IN_MEMORY = 0x40000000;
constexpr unsigned FLAG_READ_BACK = 0x10;
// Selects the fuse-file reading mode: set, the file may list fewer rows.
constexpr unsigned FLAG_FUSE_PARTIAL = 0x1;
constexpr unsigned DB_DEFERRED = 0x80000000;

inline void internal_error(const std::string& text, const char* file, int line)
{
    MSG_INTERNAL_ERROR::report(text.c_str(), "PGME", file, line);
}

inline void debug_line(const std::string& text)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text.c_str());
}

inline std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// PCF records: the device's own, and its internal configuration flash.
constexpr unsigned PCF_DEVICE_RECORD = 0;
constexpr unsigned PCF_FLASH_RECORD = 1;

// `count` bytes of `data` (of which `available` exist; null: none) from
// byte `offset` on into `out`, bit-reversed when `reverse`; the bytes past
// the data read as erased flash (0xFF). Defined with the inputs.
void copy_clamped(const unsigned char* data, uint64_t available, uint64_t offset, unsigned char* out, uint64_t count,
                  bool reverse);

// The records of a device's PCF entry; null (nothing said) when it has none.
const std::vector<PGMIO_PCF_FILE_INFO>* pcf_entry(const PGM_DEVICE* device);

} // namespace pgme_unified

#define PGME_UNIFIED_ERROR(text) pgme_unified::internal_error((text), __FILE__, __LINE__)
