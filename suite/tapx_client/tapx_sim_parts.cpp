// Simulated devices described by the device table, so that the bench and
// the device model can never disagree about a part.
#include "tapx_client_sim.h"

#include "devdb.h"

namespace {

// The roles the simulated TAP and debug hub serve themselves go by name;
// every other role is "ROLE_<number>" for the device models.
const struct {
    unsigned role;
    const char* name;
} TAP_ROLES[] = {
    {DEVDB_INSTR_BYPASS, "BYPASS"},     {DEVDB_INSTR_IDCODE, "IDCODE"}, {DEVDB_INSTR_USERCODE, "USERCODE"},
    {DEVDB_INSTR_USER0, "USER0"},       {DEVDB_INSTR_USER1, "USER1"},
};

} // namespace

std::string tapx_sim_role_name(unsigned role)
{
    for (const auto& entry : TAP_ROLES)
        if (entry.role == role)
            return entry.name;
    return "ROLE_" + std::to_string(role);
}

bool tapx_sim_part_desc(const std::string& part_name, sim::DeviceDesc& desc)
{
    const DEVDB_PART* part = devdb_find_part(part_name.c_str());
    if (part == nullptr || part->ir_length == 0)
        return false;
    desc = sim::DeviceDesc();
    desc.name = part->name;
    desc.ir_length = part->ir_length;
    desc.has_idcode = part->has_idcode;
    desc.idcode = part->has_idcode ? part->idcode : 0;
    for (unsigned role = 0; role < DEVDB_INSTR_COUNT; ++role) {
        unsigned opcode;
        if (devdb_part_opcode(part, role, &opcode))
            desc.opcodes[tapx_sim_role_name(role)] = opcode;
    }
    return true;
}

sim::DeviceDesc tapx_sim_part_desc(const char* part_name)
{
    sim::DeviceDesc desc;
    if (!tapx_sim_part_desc(part_name ? part_name : "", desc))
        desc.name = part_name ? part_name : "";
    return desc;
}
