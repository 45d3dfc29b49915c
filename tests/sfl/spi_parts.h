// The simulated serial flash of a part of the flash table, for the tests of
// both serial-flash algorithms.
#pragma once

#include "flashdb_parts.h"
#include "sim_spi_flash.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sfltest {

inline sim::SpiFlashPart spi_part(const char* name)
{
    for (size_t i = 0; i < flashdb_part_count(); ++i) {
        const FLASHDB_PART& p = *flashdb_part(i);
        if (std::strcmp(p.name, name) != 0)
            continue;
        sim::SpiFlashPart s;
        s.name = p.name;
        s.manufacturer = uint8_t(p.jedec_id);
        s.memory_type = uint8_t(p.jedec_id >> 8);
        s.capacity = uint8_t(p.jedec_id >> 16);
        s.silicon_id = uint8_t(p.silicon_id);
        s.size_bytes = p.density_bits / 8;
        s.sector_bytes = p.sector_bytes;
        s.flag_status = p.flag_status;
        s.spansion_flow = p.spansion_flow;
        s.aai = p.aai_mode;
        // 0xFF: the table knows no pattern, the halving levels stand in.
        s.protection_division = p.protection_division == 0xFF ? 0 : p.protection_division;
        // Short busy times keep the polls of the tests few.
        s.bulk_erase_us = 20000;
        s.sector_erase_us = 5000;
        return s;
    }
    ADD_FAILURE() << name;
    return {};
}

} // namespace sfltest
