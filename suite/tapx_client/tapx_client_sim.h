// The simulated bench behind the JTAG-server client, for tests and tools.
//
// Without a call here the server loads its bench on first use: the file
// named by PGM_SIM_BENCH (sim/sim_bench.h gives the format) or the built-in
// default bench. A bad bench file is reported on stderr and leaves a bench
// without cables, so every cable lookup fails with 32.
//
// Clients. Every call acts for the calling thread's current client. Client 1
// is the process itself; a test can make more, as other applications on the
// same host would be, and switch a thread to one with TAPX_SIM_CLIENT_SCOPE.
// Locks and opens belong to their client; queued scans are kept per client.
#pragma once

#include "sim_bench.h"

#include <memory>
#include <string>

// Replaces the bench (null: load it again from PGM_SIM_BENCH or the default).
// Every chain and open handle of the old bench becomes invalid (calls on
// them give 32); clients other than client 1 are forgotten.
void tapx_sim_use_bench(std::shared_ptr<sim::Bench> bench);
// The bench in use (loading it when none is yet).
std::shared_ptr<sim::Bench> tapx_sim_bench();
// Why the bench file could not be loaded, loading the bench when none is
// yet; "" when the bench is in use as the file or the default describes it.
std::string tapx_sim_bench_error();
// The resolver that bench files use for `device part=NAME` (applies to the
// next load).
void tapx_sim_set_part_resolver(sim::PartResolver resolver);

// A new client with the given application name (named in error info when it
// holds a device). Returns its id (2, 3, ...).
unsigned tapx_sim_new_client(const char* application_name);
// The calling thread's current client (1 unless a scope says otherwise).
unsigned tapx_sim_current_client();

// Makes the calling thread act as `client` until the scope ends.
class TAPX_SIM_CLIENT_SCOPE {
public:
    explicit TAPX_SIM_CLIENT_SCOPE(unsigned client);
    ~TAPX_SIM_CLIENT_SCOPE();
    TAPX_SIM_CLIENT_SCOPE(const TAPX_SIM_CLIENT_SCOPE&) = delete;
    TAPX_SIM_CLIENT_SCOPE& operator=(const TAPX_SIM_CLIENT_SCOPE&) = delete;

private:
    unsigned m_previous;
};

// Devices of the device table (suite/devdb): the description of a part by
// name, with its IDCODE, instruction-register length and opcodes. Bench
// files resolve `device part=NAME` through it unless a test set another
// resolver. The description of an unknown part (or one without a TAP) has
// only its name: ir_length 0 makes Cable::add_device refuse it. A part that is
// configured as SRAM over JTAG also gets what sim::SramFpga reads (its
// "CONFIG", "STATUS", ... opcodes and its "config_bits", "status_bits",
// "conf_done_bit", "startup_clocks", "iocsr_bits", "intosc_bypass" facts). A
// part with a design-security key block gets its key opcodes by the names
// the bench's key statement reads ("KEY_ENABLE", ..., sim_bench.h). A
// part with a secure-device-manager mailbox gets what sim::SdmDevice reads
// (its "SDM_COMMAND" and "SDM_RESPONSE" opcodes, "config_bytes" and, when it
// programs flash through its manager, "internal_flash_bytes").
bool tapx_sim_part_desc(const std::string& part_name, sim::DeviceDesc& desc);
sim::DeviceDesc tapx_sim_part_desc(const char* part_name);
// The simulator's name for an instruction role of the device table: the TAP's
// own roles ("IDCODE", "BYPASS", "USERCODE", "USER0", "USER1"), else
// "ROLE_<number>".
std::string tapx_sim_role_name(unsigned role);

// How many times tapx_access_ir_multiple was asked since the process
// started, a request for no device too (that one queues nothing).
unsigned tapx_sim_ir_multiple_requests();

// The simulated cable behind a chain handle (null for an invalid one).
sim::Cable* tapx_sim_cable(struct TAPX_CHAIN* chain);
