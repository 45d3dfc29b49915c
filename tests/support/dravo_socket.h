// A DRAVO or SEVRIN part of the device table as the simulated socket holds
// it: the cells, channels, timing and supply window of sim::DravoPart from
// the part's description (the part resolver's facts, as a bench file's
// socket_part gets them).
#pragma once

#include "devdb.h"
#include "sim_dravo.h"
#include "tapx_client_sim.h"

namespace dravotest {

inline sim::DravoConfig dravo_config(unsigned device)
{
    const DEVDB_PART* part = devdb_find_part_by_device(device);
    return part ? sim::dravo_config(tapx_sim_part_desc(part->name)) : sim::DravoConfig();
}

} // namespace dravotest
