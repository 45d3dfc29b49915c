// The parts of the device table (suite/devdb) that the fixture tools take
// for their part arguments, and the line that names them when a tool
// refuses another name: the names come from the table itself, in its order.
#pragma once

#include "devdb.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// An FPGA: a part configured as SRAM over JTAG (flash FPGAs too) or a
// secure-device-manager FPGA.
inline bool pgm_tool_is_fpga(const DEVDB_PART& part)
{
    const DEVDB_FAMILY* family = devdb_find_family(part.family);
    return (family && family->sram_config) || part.user_family == DEV_FAMILY_SDM;
}

// A flash behind a flash-loader bridge of the kind that `prefix` names
// ("CFI_", "NAND_", "QSPI_").
inline bool pgm_tool_is_loader_flash(const DEVDB_PART& part, const char* prefix)
{
    return part.user_family == DEV_FAMILY_FLASH_LOADER && std::strncmp(part.name, prefix, std::strlen(prefix)) == 0;
}

// The names of the parts that `takes` accepts, ", " between them.
template <typename TAKES>
std::string pgm_tool_part_names(TAKES takes)
{
    std::string names;
    for (std::size_t i = 0; i < devdb_part_count(); ++i)
        if (takes(*devdb_part(i)))
            names += (names.empty() ? "" : ", ") + std::string(devdb_part(i)->name);
    return names;
}

// The part that `name` names when `takes` accepts it; otherwise null, after
// a line on stderr that names the `kind` of part wanted and every part of
// that kind: "TOOL: 'NAME' is no KIND of the device table; it has A, B, C".
template <typename TAKES>
const DEVDB_PART* pgm_tool_find_part(const char* tool, const char* name, const char* kind, TAKES takes)
{
    const DEVDB_PART* part = devdb_find_part(name);
    if (part && takes(*part))
        return part;
    std::fprintf(stderr, "%s: '%s' is no %s of the device table; it has %s\n", tool, name, kind,
                 pgm_tool_part_names(takes).c_str());
    return nullptr;
}
