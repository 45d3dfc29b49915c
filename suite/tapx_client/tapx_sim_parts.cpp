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

// The roles an SRAM FPGA's models (sim_fpga.h, sim_fpga_flash.h) serve, by
// the names those models read; a part of the table that is configured as
// SRAM over JTAG gets them beside its "ROLE_<number>" entries.
const struct {
    unsigned role;
    const char* name;
} FPGA_ROLES[] = {
    {DEVDB_INSTR_PROGRAM, "CONFIG"},
    {DEVDB_INSTR_STATUS, "STATUS"},
    {DEVDB_INSTR_STARTUP, "STARTUP"},
    {DEVDB_INSTR_HALT, "HALT"},
    {DEVDB_INSTR_CONFIG_ABORT, "CONFIG_ABORT"},
    {DEVDB_INSTR_PRE_CONFIG, "PRE_CONFIG"},
    {DEVDB_INSTR_POWER_UP, "POWER_UP"},
    {DEVDB_INSTR_ISP_ENABLE, "ISP_ENABLE"},
    {DEVDB_INSTR_ISP_DISABLE, "ISP_DISABLE"},
    {DEVDB_INSTR_ADDRESS, "ADDRESS"},
    {DEVDB_INSTR_READ, "READ"},
    {DEVDB_INSTR_DONE_PROGRAM, "DONE_PROGRAM"},
    {DEVDB_INSTR_DONE_ERASE, "DONE_ERASE"},
    {DEVDB_INSTR_FLASH_STATUS, "FLASH_STATUS"},
};

// The roles of a design-security key block (sim_key_fpga.h), by the names the
// bench's key statement reads; every part that has them gets them.
const struct {
    unsigned role;
    const char* name;
} KEY_ROLES[] = {
    {DEVDB_INSTR_KEY_ENABLE, "KEY_ENABLE"},
    {DEVDB_INSTR_FUSE_PROGRAM, "FUSE_PROGRAM"},
    {DEVDB_INSTR_KEY_NV_SETUP, "KEY_NV_SETUP"},
    {DEVDB_INSTR_KEY_NV_PROGRAM, "KEY_NV_PROGRAM"},
    {DEVDB_INSTR_KEY_V_PROGRAM, "KEY_V_PROGRAM"},
    {DEVDB_INSTR_KEY_STATE, "KEY_STATE"},
    {DEVDB_INSTR_KEY_SECURE_NV, "KEY_SECURE_NV"},
    {DEVDB_INSTR_KEY_SECURE_V, "KEY_SECURE_V"},
    {DEVDB_INSTR_KEY_SECURE_CONFIRM, "KEY_SECURE_CONFIRM"},
    {DEVDB_INSTR_KEY_NV_ENABLE, "KEY_NV_ENABLE"},
    {DEVDB_INSTR_SECURE_OPTION, "SECURE_OPTION"},
    {DEVDB_INSTR_SECURE_OPTION_CONFIRM, "SECURE_OPTION_CONFIRM"},
};

// The instruction values that switch the internal oscillator of the
// oscillator-bypass group: bypassed, and running again.
constexpr unsigned INTOSC_OFF = 750;
constexpr unsigned INTOSC_ON = 494;
// Run-Test/Idle clocks the devices that want them need after CONFIG.
constexpr unsigned CONFIG_IDLE_CLOCKS = 8192;
// The fastest TCK a halted flash FPGA configures at, Hz.
constexpr unsigned HALT_MAX_TCK_HZ = 20000000;

// Up to eight characters of a silicon-id text as one fact: character k in
// bits 8k..8k+7.
uint64_t packed_text(const char* text)
{
    uint64_t packed = 0;
    for (unsigned i = 0; i < 8 && text[i]; ++i)
        packed |= uint64_t(static_cast<unsigned char>(text[i])) << (8 * i);
    return packed;
}

// What an SRAM FPGA model needs beyond the opcodes.
void describe_sram_fpga(const DEVDB_PART& part, sim::DeviceDesc& desc)
{
    const DEVDB_CAPS& caps = part.caps;
    for (const auto& entry : FPGA_ROLES) {
        unsigned opcode;
        if (devdb_part_opcode(&part, entry.role, &opcode))
            desc.opcodes[entry.name] = opcode;
    }
    desc.facts["config_bits"] = part.config_bits;
    desc.facts["status_bits"] = caps.status_bits;
    desc.facts["conf_done_bit"] = caps.conf_done_bit;
    desc.facts["startup_clocks"] = caps.startup_clocks;
    desc.facts["config_delay_us"] = caps.config_delay_us;
    desc.facts["config_idle_clocks"] = caps.idle_clocks ? CONFIG_IDLE_CLOCKS : 0;
    desc.facts["pre_config"] = caps.pre_config_instr ? 1 : 0;
    desc.facts["power_up"] = caps.power_up_instr ? 1 : 0;
    if (part.user_family == DEV_FAMILY_TALVI)
        desc.facts["halt_max_tck_hz"] = HALT_MAX_TCK_HZ;
    if (caps.special_treat & DEVDB_SPECIAL_TREAT_IOCSR)
        desc.facts["iocsr_bits"] = caps.iocsr_bits;
    if (caps.special_treat & DEVDB_SPECIAL_TREAT_INTOSC) {
        desc.facts["intosc_bypass"] = 1;
        desc.opcodes["INTOSC_OFF"] = INTOSC_OFF;
        desc.opcodes["INTOSC_ON"] = INTOSC_ON;
    }
}

// What a secure-device-manager model (sim_sdm.h) reads: its mailbox opcodes,
// the largest configuration image and, for parts that program flash through
// their manager, an internal configuration flash twice that size.
void describe_sdm(const DEVDB_PART& part, sim::DeviceDesc& desc)
{
    unsigned opcode;
    if (devdb_part_opcode(&part, DEVDB_INSTR_SDM_COMMAND, &opcode))
        desc.opcodes["SDM_COMMAND"] = opcode;
    if (devdb_part_opcode(&part, DEVDB_INSTR_SDM_RESPONSE, &opcode))
        desc.opcodes["SDM_RESPONSE"] = opcode;
    desc.facts["config_bytes"] = part.config_bits / 8;
    if (part.caps.sdm_flash)
        desc.facts["internal_flash_bytes"] = uint64_t(part.config_bits) / 4;
}

// What a flash CPLD model (sim_torvil.h) reads: its flash sizes and marks,
// and its current silicon id (the last revision of the table).
void describe_flash_cpld(const DEVDB_PART& part, const DEVDB_FLASH_CPLD& cpld, sim::DeviceDesc& desc)
{
    desc.facts["torvil_cfm_words"] = part.config_bits / 16;
    if (part.n_variants) {
        desc.facts["torvil_ufm_words"] = part.variants[0].mem_size / 16;
        desc.facts["torvil_ufm_start"] = part.variants[0].mem_base;
        desc.facts["torvil_address_bits"] = part.variants[0].mem_addr_bits;
    }
    desc.facts["torvil_done_bit"] = cpld.done_bit;
    desc.facts["torvil_security_bit0"] = cpld.security_bits[0];
    desc.facts["torvil_security_bit1"] = cpld.security_bits[1];
    if (cpld.n_siids) {
        const DEVDB_FLASH_CPLD_SIID& siid = cpld.siids[cpld.n_siids - 1];
        desc.facts["torvil_siid"] = packed_text(siid.text);
        desc.facts["torvil_siid_revision"] = siid.revision;
    }
}

// What a ZENTI model (sim_zenti.h) reads.
void describe_zenti(const DEVDB_PART& part, const DEVDB_ZENTI& zenti, sim::DeviceDesc& desc)
{
    desc.facts["zenti_device"] = part.device;
    desc.facts["zenti_data_bits"] = zenti.data_bits;
    desc.facts["zenti_extra_bits"] = zenti.extra_bits;
    for (unsigned t = 0; t < zenti.extra_bits && t < 4; ++t)
        desc.facts["zenti_extra_mask_" + std::to_string(t)] = zenti.extra_masks[t];
    desc.facts["zenti_address_bits"] = zenti.address_bits;
    desc.facts["zenti_siid_row"] = zenti.address_bits - 1;
    desc.facts["zenti_siid"] = packed_text(zenti.silicon_id);
    desc.facts["zenti_msr8"] = zenti.msr[0];
    desc.facts["zenti_msr9"] = zenti.msr[1];
    desc.facts["zenti_tprogram_us"] = zenti.tprogram_us;
    desc.facts["zenti_terase_us"] = zenti.terase_us;
    if (zenti.flags & DEVDB_ZENTI_NO_PROGRAM_ADVANCE)
        desc.facts["zenti_no_program_advance"] = 1;
}

// What a DRAVO or SEVRIN part's cells (sim_dravo.h) read on a JTAG chain:
// its geometry, silicon id and the ISP pulses its MSR bytes give.
void describe_dravo(const DEVDB_DRAVO& dravo, sim::DeviceDesc& desc)
{
    desc.facts["dravo_device"] = dravo.device;
    desc.facts["dravo_columns"] = dravo.columns;
    desc.facts["dravo_siid_row"] = dravo.siid_row;
    desc.facts["dravo_spread"] = dravo.spread;
    desc.facts["dravo_siid"] = packed_text(dravo.siid_text);
    desc.facts["dravo_msr8"] = dravo.msr8;
    desc.facts["dravo_msr9"] = dravo.msr9;
    desc.facts["dravo_word_bits"] = DEVDB_DRAVO_WORD_BITS;
    desc.facts["dravo_tprogram_us"] = dravo.isp_tprogram_us;
    desc.facts["dravo_terase_us"] = dravo.isp_terase_us;
    // In the adapter's socket: its programming supply and the channels of
    // its pins (the control pins in a row from the first).
    desc.facts["dravo_vpp_mv"] = devdb_dravo_vpp_mv(dravo.msr9);
    desc.facts["dravo_first_channel"] = DEVDB_DRAVO_FIRST_CHANNEL;
    desc.facts["dravo_pin_count"] = DEVDB_DRAVO_PIN_COUNT;
    desc.facts["dravo_ntpw"] = DEVDB_DRAVO_NTPW;
    desc.facts["dravo_sdin_first"] = DEVDB_DRAVO_SDIN_FIRST;
    desc.facts["dravo_sco_first"] = DEVDB_DRAVO_SCO_FIRST;
    for (unsigned i = 0; i < DEVDB_DRAVO_RDIN_BITS; ++i)
        desc.facts["dravo_rdin_" + std::to_string(i)] = DEVDB_DRAVO_RDIN[i];
    desc.facts["dravo_sdo"] = DEVDB_DRAVO_SDO;
}

// What a LORIX1 in the adapter's socket (sim_lorix1_socket.h) reads
// ("lorix1_" + name): its memory, the silicon id of each revision and the
// pulse it takes, the upload word, and the supplies of the programming
// set-up (the part's core and I/O supplies, the memory's programming
// supply).
void describe_socket_memory(const DEVDB_PART& part, const DEVDB_SOCKET_MEMORY& memory, sim::DeviceDesc& desc)
{
    desc.facts["lorix1_columns"] = memory.columns;
    desc.facts["lorix1_words"] = memory.words;
    desc.facts["lorix1_word_bits"] = memory.word_bits;
    desc.facts["lorix1_id_row"] = memory.siid_row;
    desc.facts["lorix1_name"] = packed_text(part.name);
    desc.facts["lorix1_revisions"] = memory.n_revisions;
    for (unsigned a = 0; a < memory.n_revisions && a < 2; ++a) {
        const std::string n = std::to_string(a);
        desc.facts["lorix1_revision_" + n] = memory.revisions[a].revision;
        desc.facts["lorix1_code_" + n] = memory.revisions[a].code;
        desc.facts["lorix1_pulse_us_" + n] = memory.revisions[a].pulse_us;
    }
    desc.facts["lorix1_upload_word"] = memory.upload_word;
    desc.facts["lorix1_program_vpp_mv"] = memory.program_vpp_mv;
    if (part.n_variants) {
        desc.facts["lorix1_vcc_mv"] = part.variants[0].vcc_mv;
        desc.facts["lorix1_vccio_mv"] = part.variants[0].vccio_mv;
    }
}

} // namespace

std::string tapx_sim_role_name(unsigned role)
{
    for (const auto& entry : TAP_ROLES)
        if (entry.role == role)
            return entry.name;
    return "ROLE_" + std::to_string(role);
}

// A KEDRA behind the BRELL controller: the chain sees the controller (its
// IDCODE and IDCODE opcode); the KEDRA's own IDCODE and the controller's
// hub words are facts for the model behind it.
void describe_brell_kedra(const DEVDB_PART& part, sim::DeviceDesc& desc)
{
    const DEVDB_PART* controller = devdb_find_part_by_device(DEV_DEVICE_BRELL4410);
    unsigned idcode_op = 0, user1 = 0, user0 = 0;
    if (controller == nullptr || !devdb_part_opcode(controller, DEVDB_INSTR_IDCODE, &idcode_op) ||
        !devdb_part_opcode(controller, DEVDB_INSTR_USER1, &user1) ||
        !devdb_part_opcode(controller, DEVDB_INSTR_USER0, &user0))
        return;
    desc.facts["kedra_idcode_opcode"] = desc.opcode("IDCODE");
    desc.idcode = controller->idcode;
    desc.opcodes["IDCODE"] = idcode_op;
    desc.facts["kedra_behind_controller"] = 1;
    desc.facts["kedra_virtual_idcode"] = part.idcode;
    desc.facts["brell_user1"] = user1;
    desc.facts["brell_user0"] = user0;
    desc.facts["brell_rom_0"] = 0x08086E0A;
    desc.facts["brell_rom_1"] = 0x03806E00;
}

namespace {

// The on-chip flash of a TALVI part as the device table lays it out (what
// a TalviFlash model reads, sim_fpga_flash.h): the DSM (slot 0) and the UFM
// and CFM blocks (slots 1 to 5), byte addresses and sizes; the first done
// word's byte address, the done-word width in bits, the flash id and the
// done pattern as the flash holds it (bit 0 shifted first).
void describe_talvi_flash(const DEVDB_TALVI_FLASH& flash, sim::DeviceDesc& desc)
{
    for (unsigned slot = 0; slot < DEVDB_TALVI_DONE_SLOT; ++slot) {
        desc.facts["talvi_slot" + std::to_string(slot) + "_start"] = flash.slot_start[slot];
        desc.facts["talvi_slot" + std::to_string(slot) + "_bytes"] = flash.slot_bits[slot] / 8;
    }
    desc.facts["talvi_done_word"] = flash.slot_start[DEVDB_TALVI_DONE_SLOT];
    desc.facts["talvi_width"] = flash.slot_bits[DEVDB_TALVI_DONE_SLOT];
    desc.facts["talvi_flash_id"] = flash.flash_id;
    desc.facts["talvi_done_pattern"] = DEVDB_TALVI_DONE_PATTERN;
}

} // namespace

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
    for (const auto& entry : KEY_ROLES) {
        unsigned opcode;
        if (devdb_part_opcode(part, entry.role, &opcode))
            desc.opcodes[entry.name] = opcode;
    }
    // A non-zero configuration delay marks a part configured as SRAM over JTAG.
    if (part->caps.config_delay_us != 0)
        describe_sram_fpga(*part, desc);
    if (part->caps.sdm_mailbox)
        describe_sdm(*part, desc);
    if (part->family == DEV_FAMILY_LORIX2)
        desc.facts["lorix2_words"] = DEVDB_LORIX2_WORDS;
    if (const DEVDB_FLASH_CPLD* cpld = devdb_find_flash_cpld(part->device))
        describe_flash_cpld(*part, *cpld, desc);
    if (const DEVDB_KEDRA* kedra = devdb_find_kedra(part->device)) {
        desc.facts["kedra_words"] = part->config_bits / 16;
        desc.facts["kedra_silicon_id"] = kedra->silicon_id;
        desc.facts["kedra_sector_words"] = kedra->sector_words;
        if (part->flags & DEVDB_PART_BEHIND_CONTROLLER)
            describe_brell_kedra(*part, desc);
    }
    if (const DEVDB_ZENTI* zenti = devdb_find_zenti(part->device))
        describe_zenti(*part, *zenti, desc);
    if (const DEVDB_TALVI_FLASH* flash = devdb_find_talvi_flash(part->device))
        describe_talvi_flash(*flash, desc);
    if (const DEVDB_DRAVO* dravo = devdb_find_dravo(part->device))
        describe_dravo(*dravo, desc);
    if (const DEVDB_SOCKET_MEMORY* memory = devdb_find_socket_memory(part->family))
        describe_socket_memory(*part, *memory, desc);
    return true;
}

sim::DeviceDesc tapx_sim_part_desc(const char* part_name)
{
    sim::DeviceDesc desc;
    if (!tapx_sim_part_desc(part_name ? part_name : "", desc))
        desc.name = part_name ? part_name : "";
    return desc;
}
