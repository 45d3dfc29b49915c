// The fault matrix: pgm_host run as a user runs it, over bench files that
// turn one fault knob on. For every family a bench with the family's device
// and, after it on the same cable, a bystander (a TALVI10 whose flash holds
// a pattern); each row adds one knob of the family's model, or of the cable,
// to that bench. A row's run:
//   - exits 1, prints the Error line that names what failed and, from the
//     first Error line on, no line that says the run succeeded (a run may
//     configure a design through a run of its own first, as TALVI speed
//     mode loads its programming core, and that run says it succeeded);
//   - leaves the bystander's flash as it was and the cable free for another
//     client (locks, opens and claims all given back).
// pgm_host builds its bench afresh in every process and shows no device's
// contents afterwards, so the last two are read off the same bench file and
// chain file run in this process the way pgm_host runs them. A family's
// bench without any knob runs through pgm_host and succeeds: the rows fail
// for their knob alone.
#include "host_run.h"

#include "pgm_chain_element.h"
#include "pgme_engine.h"
#include "pgmio_cdf.h"
#include "sim_bench.h"
#include "sim_fpga_flash.h"
#include "sup_ini.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs that pass end at once, but for a LORIX2 erase that stays busy: its
// 2,000,000 status reads take some 30 s in the sanitizer build, more on a
// loaded machine. The guard only bounds a run that hangs.
constexpr int GUARD_MS = 300000;

// A family: its bench (a cable and the family's device, "@F" standing for
// the build's fixtures folder and "@E" for its examples folder), the chain
// file's mode and the line of the device at work. In JTAG mode the
// bystander is a line of the chain file too (left alone); in the serial
// modes the chain file describes the serial port's chain and the bystander
// sits on the cable's JTAG chain only.
struct FAMILY {
    const char* name;
    const char* mode;
    const char* bench;
    const char* element;
    // The cable's knob that loses it in the middle of the run: a call of the
    // family's run fails with "hardware unavailable" from then on.
    const char* lost_cable;
    // The family's run reaches its device through the debug hub's library
    // first, whose errors say "in use" for a held chain and a held device
    // alike, and "unknown hardware" for a cable it cannot reach.
    bool through_hub = false;
    // An INI switch the family's run turns on (null: none).
    const char* switch_on = nullptr;
};

const FAMILY FAMILIES[] = {
    {"sram", "JTAG", "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=vr2k15\n",
     "vr2k15 \"@E/vr2k15.rbf\" program", "fault tapx_flush 86 times=0 skip=1"},
    {"passive_serial", "PASSIVE_SERIAL", "cable \"FaultCable\"\npassive_serial \"vr2k15\" bits=2949128\n",
     "vr2k15 \"@E/vr2k15.rbf\" program", "fault tapx_passive_serial_download 86 times=0"},
    {"serial_flash_loader", "JTAG",
     "cable \"FaultCable\"\nparam JtagClock 24000000\ndevice part=vr1k05\nhub\n"
     "node manufacturer=110 id=113 version=1\nloader version=1\n"
     "flash size=524288 capacity=0x13 type=0x20 manufacturer=0x6E siid=18\n",
     "vr1k05 \"@F/sfl/lorixs4.jic\" erase,program,verify", "fault tapx_flush 86 times=0 skip=4", true},
    {"active_serial", "ACTIVE_SERIAL",
     "cable \"FaultCable\"\nparam JtagClock 24000000\n"
     "as_flash size=524288 capacity=0x13 type=0x20 manufacturer=0x6E siid=18\n",
     "LORIXS4 \"@F/asc/lorixs4.pof\" erase,program,verify", "fault tapx_active_serial_command 86 times=0 skip=3"},
    {"socket_serial_flash", "IN_SOCKET",
     "cable \"FaultCable\"\nparam JtagClock 24000000\nadapter 9\n"
     "socket_flash size=524288 capacity=0x13 type=0x20 manufacturer=0x6E siid=18\n",
     "LORIXS4 \"@F/asc/lorixs4.pof\" erase,program,verify", "fault tapx_active_serial_command 86 times=0 skip=3"},
    {"key", "JTAG",
     "cable \"FaultCable\"\nparam JtagClock 6000000\nparam Set_TCK_Frequency_KHz 0\n"
     "param Set_TCK_Frequency_Control 0\ndevice part=vr2k15\nkey family=4\n",
     "vr2k15 \"@E/key.ekp\" program volatile_key", "fault tapx_flush 86 times=0 skip=1"},
    {"partial_reconfiguration", "JTAG",
     "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=vr1k05\nhub\n"
     "node manufacturer=110 id=4 version=1 ir=4 dr=16\npr_node bitstream=\"@E/pr_region.rbf\"\n",
     "vr1k05 \"\" none pr=@E/pr_region.rbf,pr_op=program", "fault tapx_flush 86 times=0 skip=4", true},
    {"device_manager", "JTAG",
     "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=sx20a\n",
     "sx20a \"@E/sdm_config.rbf\" program key=@E/sdm_key.zky,key_op=program", "fault tapx_flush 86 times=0 skip=4"},
    {"nand_flash_loader", "JTAG",
     "cable \"FaultCable\"\nparam JtagClock 8000000\ndevice part=vr1k05\nhub\nnpfl_node rba_units=1003 bad=1\n",
     "vr1k05 \"@F/npfl/nand1g.pof\" erase,program,verify", "fault tapx_flush 86 times=0 skip=4", true},
    {"quad_spi_loader", "JTAG",
     "cable \"FaultCable\"\nparam JtagClock 24000000\ndevice part=vr1k05\nhub\nqpfl_loader grant_delay_us=200\n"
     "qpfl_flash id=0x20,0xBA,0x18 program_us=200 sector_erase_us=5000\n"
     "qpfl_flash id=0x20,0xBA,0x18 program_us=200 sector_erase_us=5000\n",
     "vr1k05 \"@F/qpfl/qspi256.jic\" erase,program,verify", "fault tapx_flush 86 times=0 skip=4", true},
    {"talvi_page", "JTAG", "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=TALVI10\n",
     "TALVI10 \"@F/farnow/talvi10.pof\" erase,program,verify", "fault tapx_flush 86 times=0 skip=4"},
    {"talvi_speed", "JTAG",
     "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=TALVI10\ntalvi_core memories=2 depth=5\n",
     "TALVI10 \"@E/talvi10.pof\" erase,program,verify", "fault tapx_flush 86 times=0 skip=4"},
    {"kedra", "JTAG", "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=KEDRA1\n",
     "KEDRA1 \"@F/cpld/kedra1.pof\" program,verify", "fault tapx_flush 86 times=0 skip=4"},
    {"lorix2", "JTAG", "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=LORIX2\n",
     "LORIX2 \"@F/cpld/lorix2.pof\" program,verify", "fault tapx_flush 86 times=0 skip=4"},
    {"torvil", "JTAG", "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=TORVIL240\n",
     "TORVIL240 \"@F/cpld/torvil240.pof\" program,verify", "fault tapx_flush 86 times=0 skip=4"},
    // A TORVIL whose file is for an automotive-grade device, with the
    // stringent setting on: its verify reads at both margins.
    {"torvil_automotive", "JTAG", "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=TORVIL570\n",
     "TORVIL570 \"@F/cpld/torvil570.pof\" program,verify", "fault tapx_flush 86 times=0 skip=4", false,
     "pgme_torvil_es_stringent_verify"},
    {"dravo", "JTAG", "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=DRAVO64\n", "DRAVO64 \"\" checksum",
     "fault tapx_flush 86 times=0 skip=2"},
    {"dravo_program", "JTAG", "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=DRAVO64\ndravo\n",
     "DRAVO64 \"@E/dravo64.pof\" program,verify", "fault tapx_flush 86 times=0 skip=4"},
    {"zenti", "JTAG", "cable \"FaultCable\"\nparam JtagClock 6000000\ndevice part=ZENTI64\nzenti\n",
     "ZENTI64 \"@E/zenti64.pof\" program,verify", "fault tapx_flush 86 times=0 skip=4"},
    {"lorix1_socket", "IN_SOCKET", "cable \"FaultCable\"\nadapter 9\nsocket_part part=LORIX1\n",
     "LORIX1 \"@E/lorix1.pof\" program,verify", "fault tapx_set_parameter 86 times=0 skip=3"},
    {"dravo_socket", "IN_SOCKET", "cable \"FaultCable\"\nadapter 9\nsocket_part part=DRAVO64\n",
     "DRAVO64 \"@E/dravo64.pof\" program,verify", "fault tapx_set_parameter 86 times=0 skip=3"},
    {"zenti_socket", "IN_SOCKET", "cable \"FaultCable\"\nadapter 122\nsocket_part part=ZENTI64\n",
     "ZENTI64 \"@E/zenti64.pof\" program,verify", "fault tapx_set_parameter 86 times=0 skip=3"},
    {"parallel_flash_loader", "JTAG",
     "cable \"FaultCable\"\nparam JtagClock 8000000\ndevice part=vr1k05\nhub\n"
     "pfl version=8 bus=16 address_width=23 grant_delay_us=2000\n"
     "cfi manufacturer=0x89 device=0x8817 size_exponent=23 buffer_program_us=100 erase_us=20000\n",
     "vr1k05 \"@E/pfl_flash.pof\" erase,program,verify", "fault tapx_flush 86 times=0 skip=4", true},
};

const FAMILY& family(const std::string& name)
{
    for (const FAMILY& f : FAMILIES)
        if (name == f.name)
            return f;
    std::abort();
}

bool jtag(const FAMILY& f) { return std::string(f.mode) == "JTAG"; }

// Where a knob goes: onto the end of the first bench line that starts with
// `after`, or (`line`) as a line of its own after it.
enum class AT { SAME_LINE, LINE };

struct ROW {
    std::string family;
    std::string knob;   // the row's name
    std::string after;  // the start of the bench line the knob goes to
    AT at;
    std::string text;
    // What one line of the output must match: the Error that names what
    // failed (for a cable that is not there, pgm_host's own line; where a
    // warning names it, that warning).
    std::string error;
};

// An Error line that says more than the bare "Operation failed", where a
// row's knob has no message of its own that the row could name.
#define NAMED_ERROR "^Error \\(\\d+\\): (?!Operation failed$)"
// The engine's closing Error, where nothing says more: it is then the
// first Error of the run (an engine that missed the failure and failed
// later, on a verify say, names that later step first).
#define BARE_ERROR "^Error \\(209012\\): Operation failed$"

// The cable's knobs, for every family: another application holds the chain
// or the device at work, the device's TDO is stuck, the cable is lost in
// the middle of the run. The serial modes do not use the JTAG chain, so
// only the lost cable reaches them; a cable that is not plugged in at all
// is pgm_host's to say, before any family's run.
std::vector<ROW> cable_rows()
{
    std::vector<ROW> rows;
    for (const FAMILY& f : FAMILIES) {
        if (jtag(f)) {
            rows.push_back({f.name, "held_chain", "cable", AT::LINE, "hold chain \"OtherProgrammer\"",
                            "^Error \\(209035\\): Device chain in use$"});
            rows.push_back({f.name, "held_device", "cable", AT::LINE, "hold device 0 \"OtherProgrammer\"",
                            f.through_hub ? "^Error \\(209035\\): Device chain in use$"
                                          : "^Error \\(209042\\): Application OtherProgrammer is using the target "
                                            "device$"});
            rows.push_back({f.name, "stuck_tdo", "device", AT::LINE, "stuck 1",
                            "^Error \\(209040\\): Can't access JTAG chain$"});
        }
        rows.push_back({f.name, "lost_cable", "cable", AT::LINE, f.lost_cable,
                        f.through_hub ? "^Error \\(209036\\): Unknown hardware detected$|^Error \\(209037\\): JTAG "
                                        "Server can't access selected programming hardware$"
                                      : "^Error \\(209037\\): JTAG Server can't access selected programming "
                                        "hardware$"});
    }
    rows.push_back({"sram", "unplugged_cable", "cable", AT::LINE, "unplugged",
                    "^pgm_host: no cable '1' \\(see --list\\)$"});
    return rows;
}

// Each model's own fault knobs, with the operation of the family's chain
// line that meets them. (Knobs a run survives by design are no rows: a slow
// programming core or a late grant is waited for, a block that wears out is
// marked bad and passed over, a flash program or erase that fails a few
// times is tried again; a TORVIL that starts in user mode is taken out of
// it.)
const ROW MODEL_ROWS[] = {
    {"sram", "conf_done_stuck_low", "device", AT::LINE, "fpga conf_done_stuck_low",
     "^Error \\(209014\\): CONF_DONE pin failed to go high in device 1\\."},
    {"sram", "other_design_expected", "device", AT::LINE, "bitstream pattern=2",
     "^Error \\(209014\\): CONF_DONE pin failed to go high in device 1\\."},
    {"passive_serial", "rejects_data", "passive_serial", AT::SAME_LINE, "reject_after=4096",
     "^Error \\(209010\\): Device did not accept configuration data \\(after 4096 bits sent\\)$"},
    {"passive_serial", "nstatus_stays_low", "passive_serial", AT::SAME_LINE, "fail_reset",
     "^Error \\(209009\\): Unable to reset device before configuration$"},
    {"passive_serial", "conf_done_stuck_low", "passive_serial", AT::SAME_LINE, "conf_done_stuck_low",
     "^Error \\(209013\\): CONF_DONE pin failed to go high$"},
    {"serial_flash_loader", "no_grant", "loader", AT::SAME_LINE, "nogrant",
     "^Error \\(209075\\): Serial Flash Loader Active Serial Memory Interface on device 1 is not granted"},
    {"serial_flash_loader", "loader_access_fails", "flash", AT::LINE, "node_fault node=1 nth=20",
     "^Error \\(209052\\): Device not responding$"},
    {"socket_serial_flash", "flash_backwards", "socket_flash", AT::SAME_LINE, "backwards",
     "^Error \\(209058\\): Device has pin continuity failure$"},
    {"socket_serial_flash", "two_devices", "socket_flash", AT::SAME_LINE, "two_devices",
     "^Error \\(209058\\): Device has pin continuity failure$"},
    {"socket_serial_flash", "adapter_refuses", "socket_flash", AT::LINE, "adapter_fault refuse_at=3",
     "^Error \\(209004\\): Programming error: the programming adapter refused command 'z'$"},
    {"key", "key_never_takes", "key", AT::SAME_LINE, "refuse_key",
     "^Error \\(209027\\): Verification failed for device number 1$"},
    {"partial_reconfiguration", "never_ready", "pr_node", AT::SAME_LINE, "never_ready",
     "^Error \\(12872\\): Partial Reconfiguration status: Cannot access the Partial Reconfiguration IP in JTAG "
     "debug mode\\.$"},
    {"partial_reconfiguration", "frozen_region_never_idle", "pr_node", AT::SAME_LINE, "frozen never_idle",
     "^Error \\(12897\\): Partial Reconfiguration status: Can't reset the PR IP\\."},
    {"partial_reconfiguration", "crc_error", "pr_node", AT::SAME_LINE, "error=crc@16",
     "^Error \\(12897\\): Partial Reconfiguration status: Detected CRC_ERROR goes high during operation$"},
    {"partial_reconfiguration", "pr_error", "pr_node", AT::SAME_LINE, "error=pr@16",
     "^Error \\(12897\\): Partial Reconfiguration status: Detected PR_ERROR goes high during operation$"},
    {"partial_reconfiguration", "incompatible_bitstream", "pr_node", AT::SAME_LINE, "error=incompatible@0",
     "^Error \\(12897\\): Partial Reconfiguration status: Detected incompatible PR bitstream during operation$"},
    {"partial_reconfiguration", "controller_access_fails", "pr_node", AT::LINE, "node_fault node=1 nth=3",
     "^Error \\(209052\\): Device not responding$"},
    {"device_manager", "unresponsive", "device", AT::LINE, "sdm unresponsive",
     "^Error \\(293003\\): The device manager of device 1 did not answer$"},
    {"device_manager", "configuration_refused", "device", AT::LINE, "sdm fail=0x010:refused",
     "^Error \\(293004\\): The device manager of device 1 refused CONFIG_BEGIN with error 6 \\(refused\\)$"},
    {"device_manager", "configuration_data_refused", "device", AT::LINE, "sdm fail=0x011:data",
     "^Error \\(293004\\): The device manager of device 1 refused CONFIG_DATA with error 9 \\(data rejected\\)$"},
    {"device_manager", "key_refused", "device", AT::LINE, "sdm fail=0x032:refused",
     "^Error \\(293004\\): The device manager of device 1 refused KEY_PROGRAM with error 6 \\(refused\\)$"},
    {"nand_flash_loader", "no_grant", "npfl_node", AT::SAME_LINE, "never_grant",
     "^Error \\(209064\\): Failed to get access to the flash interface$"},
    {"nand_flash_loader", "write_protected", "npfl_node", AT::SAME_LINE, "write_protect",
     "^Error \\(209004\\): Programming error: Device is write-protected$"},
    {"nand_flash_loader", "bit_reads_wrong", "npfl_node", AT::SAME_LINE, "flip=0:0:5:3:1",
     "^Error \\(209048\\): Verify \\(address 0x00000005\\) failure on device number 1$"},
    {"nand_flash_loader", "read_lost", "npfl_node", AT::SAME_LINE, "fail_read=0:0",
     "^Error \\(209052\\): Device not responding$"},
    {"nand_flash_loader", "loader_access_fails", "npfl_node", AT::LINE, "node_fault node=0 nth=40",
     "^Error \\(209052\\): Device not responding$"},
    {"quad_spi_loader", "no_grant", "qpfl_loader", AT::SAME_LINE, "never_grant",
     "^Error \\(209075\\): Serial Flash Loader Active Serial Memory Interface on device 1 is not granted"},
    // A flash that cannot be brought to answer is not identified.
    {"quad_spi_loader", "stays_protected", "qpfl_flash", AT::SAME_LINE, "status=0x1C stays_protected",
     "^Error \\(18591\\): Cannot recognize the flash device attached to device 1\\."},
    {"quad_spi_loader", "stuck_in_quad_io", "qpfl_flash", AT::SAME_LINE, "stuck_mode=4",
     "^Error \\(18591\\): Cannot recognize the flash device attached to device 1\\."},
    {"quad_spi_loader", "never_ready", "qpfl_flash", AT::SAME_LINE, "never_ready",
     "^Error \\(18591\\): Cannot recognize the flash device attached to device 1\\."},
    // (A lost access while the flash is identified is retried; this one
    // falls in the erase.)
    {"quad_spi_loader", "loader_access_fails", "qpfl_flash", AT::LINE, "node_fault node=0 nth=200",
     "^Error \\(209052\\): Device not responding$"},
    // JTAG secure mode is named by a warning; the Error is the bare one.
    {"talvi_page", "secure_mode", "device", AT::LINE, "talvi secure",
     "^Warning \\(22050\\): Operation failed on device 1\\. If JTAG secure mode is enabled, retry with JTAG secure "
     "mode disabled\\.$"},
    // On a chain the DRAVO's verify is the Kex program's: its player names
    // the failed read-back.
    {"dravo_program", "cells_too_slow", "dravo", AT::SAME_LINE, "slow=1000",
     "^Error \\(209000\\): Can't verify device$"},
    {"zenti", "cells_too_slow", "zenti", AT::SAME_LINE, "slow=1000",
     "^Error \\(209027\\): Verification failed for device number 1$"},
    // A LORIX1 column that does not take its pulse reads a bad programming
    // status, and a program failure has no message of its own: the bare
    // "Operation failed".
    {"lorix1_socket", "cells_too_slow", "socket_part", AT::SAME_LINE, "slow=1000", BARE_ERROR},
    {"lorix1_socket", "part_backwards", "socket_part", AT::SAME_LINE, "backwards",
     "^Error \\(209058\\): Device has pin continuity failure$"},
    {"lorix1_socket", "two_devices", "socket_part", AT::SAME_LINE, "two_devices",
     "^Error \\(209058\\): Device has pin continuity failure$"},
    {"dravo_socket", "cells_too_slow", "socket_part", AT::SAME_LINE, "slow=1000",
     "^Error \\(209027\\): Verification failed for device number 1$"},
    {"dravo_socket", "part_backwards", "socket_part", AT::SAME_LINE, "backwards",
     "^Error \\(209058\\): Device has pin continuity failure$"},
    {"dravo_socket", "two_devices", "socket_part", AT::SAME_LINE, "two_devices",
     "^Error \\(209058\\): Device has pin continuity failure$"},
    {"zenti_socket", "cells_too_slow", "socket_part", AT::SAME_LINE, "slow=1000",
     "^Error \\(209027\\): Verification failed for device number 1$"},
    {"zenti_socket", "part_backwards", "socket_part", AT::SAME_LINE, "backwards",
     "^Error \\(209058\\): Device has pin continuity failure$"},
    {"zenti_socket", "two_devices", "socket_part", AT::SAME_LINE, "two_devices",
     "^Error \\(209058\\): Device has pin continuity failure$"},
    // A LORIX2 erase whose status stays busy past its budget or shows the
    // failure bits posts nothing of its own: the bare "Operation failed".
    {"lorix2", "stays_busy", "device", AT::LINE, "lorix2 stuck_busy", BARE_ERROR},
    {"lorix2", "shows_failure", "device", AT::LINE, "lorix2 failure_bits=1", BARE_ERROR},
    // Weak words read right but at a margin, and only an automotive-grade
    // part's verify reads at the margins.
    {"torvil_automotive", "weak_words", "device", AT::LINE, "torvil weak_words=0,5",
     "^Error \\(209048\\): Verify failure on device number 1$"},
    // Likewise a KEDRA sector erase that times out or reads a failure
    // status (the file has boot data, so the busy boot sector is not
    // re-entered and passed).
    {"kedra", "sector_stays_busy", "device", AT::LINE, "kedra stuck_sector=0", BARE_ERROR},
    {"kedra", "shows_failure", "device", AT::LINE, "kedra failure", BARE_ERROR},
    {"parallel_flash_loader", "no_grant", "pfl", AT::SAME_LINE, "never_grant",
     "^Error \\(209064\\): Failed to get access to the flash interface$"},
    {"parallel_flash_loader", "reports_another_flash_count", "pfl", AT::SAME_LINE, "reported_flash_count=2",
     NAMED_ERROR},
    {"parallel_flash_loader", "stuck_bits", "cfi", AT::SAME_LINE, "stuck_bits=0x10004:0x01",
     // The parallel loader's text ends with a blank before " failure".
     "^Error \\(209048\\): Verify \\(address 0x00010004\\)  failure on device number 1$"},
    // The loader's programming state machine shows a failed pass only in its
    // status; a block whose passes all fail ends the run with no message of
    // its own: the bare "Operation failed".
    {"parallel_flash_loader", "program_fails", "cfi", AT::SAME_LINE, "program_error", BARE_ERROR},
    {"parallel_flash_loader", "erase_fails", "cfi", AT::SAME_LINE, "erase_error",
     "^Error \\(209048\\): Erase failure on device number 1$"},
    {"parallel_flash_loader", "block_locked", "cfi", AT::SAME_LINE, "locked=0x20000",
     "^Error \\(209048\\): Erase failure on device number 1$"},
    {"parallel_flash_loader", "loader_access_fails", "cfi", AT::LINE, "node_fault node=0 nth=40",
     "^Error \\(209052\\): Device not responding$"},
    {"talvi_page", "stuck_word", "device", AT::LINE, "talvi stuck_word=0x210",
     "^Error \\(209048\\): Verify failure on device number 1$"},
    // The speed-mode core's failures and wrong reports have no message of
    // their own (its status and information reads are only tested): the
    // bare "Operation failed".
    {"talvi_speed", "exchanges_fail", "talvi_core", AT::SAME_LINE, "fail_exchanges=100 fail_at_unit=1", BARE_ERROR},
    {"talvi_speed", "reports_another_depth", "talvi_core", AT::SAME_LINE, "reported_depth=7", BARE_ERROR},
    {"talvi_speed", "reports_another_memory_count", "talvi_core", AT::SAME_LINE, "reported_memories=3",
     BARE_ERROR},
};

void PrintTo(const ROW& r, std::ostream* os) { *os << r.family << " " << r.knob; }
void PrintTo(const FAMILY& f, std::ostream* os) { *os << f.name; }

std::vector<ROW> all_rows()
{
    std::vector<ROW> rows(std::begin(MODEL_ROWS), std::end(MODEL_ROWS));
    for (const ROW& r : cable_rows())
        rows.push_back(r);
    return rows;
}

std::string row_name(const ROW& r) { return r.family + "_" + r.knob; }

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
        text.replace(at, what.size(), with);
    return text;
}

std::string with_folders(const std::string& text)
{
    return replaced(replaced(text, "@F", PGM_FIXTURES), "@E", PGM_EXAMPLE_FILES);
}

// The bystander: a TALVI10 whose flash holds a pattern from its first flash
// block on (the DSM erased, so it is neither done nor keyed).
constexpr uint32_t BYSTANDER_FLASH_BYTES = 0xA800;
constexpr uint32_t BYSTANDER_PATTERN_START = 0x800;
const char* const BYSTANDER_BENCH = "device part=TALVI10\ntalvi file=\"bystander.bin\"\n";
const char* const BYSTANDER_ELEMENT = "TALVI10 \"\" none";

// The family's bench with the knob (or without, knob null) and the
// bystander after the family's devices.
std::string bench_text(const FAMILY& f, const ROW* knob)
{
    std::istringstream in(with_folders(f.bench));
    std::string out, line;
    bool placed = knob == nullptr;
    while (std::getline(in, line)) {
        if (!placed && line.compare(0, knob->after.size(), knob->after) == 0) {
            placed = true;
            if (knob->at == AT::SAME_LINE)
                line += " " + knob->text;
            else
                line += "\n" + knob->text;
        }
        out += line + "\n";
    }
    if (!placed)
        return std::string();
    return out + BYSTANDER_BENCH;
}

std::string chain_text(const FAMILY& f)
{
    std::string text = std::string("PGMCDF mode=") + f.mode + "\n" + with_folders(f.element) + "\n";
    if (jtag(f))
        text += std::string(BYSTANDER_ELEMENT) + "\n";
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool any_line(const std::string& output, const std::string& pattern)
{
    const std::regex re(pattern);
    for (const std::string& line : lines_of(output))
        if (std::regex_search(line, re))
            return true;
    return false;
}

// Whether a line matches `pattern` at or after the first Error line.
bool any_line_from_first_error(const std::string& output, const std::string& pattern)
{
    const std::regex re(pattern);
    bool failed = false;
    for (const std::string& line : lines_of(output)) {
        failed = failed || line.compare(0, 5, "Error") == 0;
        if (failed && std::regex_search(line, re))
            return true;
    }
    return false;
}

// The first Error line of the output, or "" when there is none.
std::string first_error(const std::string& output)
{
    for (const std::string& line : lines_of(output))
        if (line.compare(0, 5, "Error") == 0)
            return line;
    return std::string();
}

// An Error line the output holds more than once ("" when none): a run names
// its cause once, at the root, however many layers see it fail.
std::string repeated_error(const std::string& output)
{
    std::vector<std::string> seen;
    for (const std::string& line : lines_of(output)) {
        if (line.compare(0, 5, "Error") != 0)
            continue;
        for (const std::string& s : seen)
            if (s == line)
                return line;
        seen.push_back(line);
    }
    return std::string();
}

const char* const SUCCESS_LINE = "Successfully performed|succeeded";

sim::PartResolver part_resolver()
{
    return [](const std::string& part, sim::DeviceDesc& d) { return tapx_sim_part_desc(part, d); };
}

class FaultMatrix : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pgm_fault_matrix_XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder = pattern;
        std::vector<char> image(BYSTANDER_FLASH_BYTES, char(0xFF));
        for (uint32_t a = BYSTANDER_PATTERN_START; a < BYSTANDER_FLASH_BYTES; ++a)
            image[a] = char(a * 7 + 3);
        std::ofstream(folder + "/bystander.bin", std::ios::binary).write(image.data(), std::streamsize(image.size()));
        bystander_image.assign(image.begin(), image.end());
    }
    void TearDown() override
    {
        tapx_sim_use_bench(nullptr);
        cfg_reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Writes the bench and chain files of the family (with the knob) and
    // runs pgm_host on them.
    testsupport::HOST_RUN run_host(const FAMILY& f, const ROW* knob)
    {
        write(bench_path(), bench_text(f, knob));
        write(chain_path(), chain_text(f));
        std::vector<std::string> environment;
        if (f.switch_on) {
            write(settings_path(), std::string(f.switch_on) + " = on\n");
            environment.push_back("PGM_INI=" + settings_path());
        }
        return testsupport::run_program(PGM_HOST_PROGRAM,
                                        {"--bench", bench_path(), "--cable", "1", "--chain", chain_path()},
                                        environment, GUARD_MS);
    }

    // The same files run here as pgm_host runs them: whether the run fails
    // (a bench or chain file that cannot be read counts as a test failure).
    bool fails_here(const FAMILY& f)
    {
        if (f.switch_on)
            cfg_set_value(f.switch_on, "on");
        std::string error;
        bench = sim::Bench::load_file(bench_path(), part_resolver(), &error);
        if (!bench) {
            ADD_FAILURE() << error;
            return false;
        }
        tapx_sim_use_bench(bench);
        sim::Cable& cable = bench->cable(0);
        bystander = cable.tap(cable.device_count() - 1).model<sim::TalviFlash>();
        if (!bystander) {
            ADD_FAILURE() << "no bystander";
            return false;
        }
        PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
        unsigned flags = 0;
        std::vector<PGM_CHAIN_ELEMENT*> made;
        const bool read = PGMIO_CDF::read(FIO_PATH(chain_path()), mode, made, flags, nullptr, true);
        for (PGM_CHAIN_ELEMENT* e : made)
            owned.emplace_back(e);
        if (!read) {
            ADD_FAILURE() << "the chain file cannot be read";
            return false;
        }
        programmer.set_hardware(cable.persistent_id());
        return !programmer.engage(mode, &made, false, nullptr);
    }

    // The bystander's flash holds what its file gave it.
    ::testing::AssertionResult bystander_holds_its_image() const
    {
        if (!bystander)
            return ::testing::AssertionFailure() << "no bystander to look at";
        if (bystander->isp_mode())
            return ::testing::AssertionFailure() << "the bystander was left in ISP";
        for (uint32_t a = 0; a < BYSTANDER_FLASH_BYTES; ++a)
            if (bystander->byte(a) != bystander_image[a])
                return ::testing::AssertionFailure() << "the bystander's byte 0x" << std::hex << a << " holds 0x"
                                                     << unsigned(bystander->byte(a));
        return ::testing::AssertionSuccess();
    }

    // With the cable's own knobs undone, another client can lock the chain
    // and open and lock all of it in the family's mode: the run gave back
    // everything it took.
    ::testing::AssertionResult cable_given_back(const FAMILY& f)
    {
        if (!bench)
            return ::testing::AssertionFailure() << "no bench to look at";
        sim::Cable& cable = bench->cable(0);
        bench->faults().clear();
        cable.hold_chain("");
        for (unsigned i = 0; i < cable.device_count(); ++i)
            cable.hold_device(i, "");
        cable.set_present(true);
        for (unsigned i = 0; i < cable.device_count(); ++i)
            cable.tap(i).set_stuck_tdo(-1);
        const std::string mode = f.mode;
        const TAPX_CHAIN_TYPE type = mode == "PASSIVE_SERIAL" ? TAPX_CHAIN_PASSIVE_SERIAL
                                     : mode == "JTAG"         ? TAPX_CHAIN_JTAG
                                                              : TAPX_CHAIN_ACTIVE_SERIAL;
        TAPX_SIM_CLIENT_SCOPE other(tapx_sim_new_client("Other"));
        TAPX_HARDWARE hw;
        if (tapx_find_hardware(cable.persistent_id(), &hw, 0) != 0)
            return ::testing::AssertionFailure() << "the cable is not found";
        if (const TAPX_ERROR e = tapx_lock_chain(hw.chain, 0))
            return ::testing::AssertionFailure() << "the chain lock is still taken (" << e << ")";
        TAPX_OPEN* open = nullptr;
        const TAPX_ERROR opened = tapx_open_entire_device_chain(hw.chain, &open, type, "Other");
        tapx_unlock_chain(hw.chain);
        if (opened != 0)
            return ::testing::AssertionFailure() << "an open of the chain is still there (" << opened << ")";
        const TAPX_ERROR locked = tapx_lock(open, 0, TAPX_PACK_QUEUE);
        tapx_close_device(open);
        if (locked != 0)
            return ::testing::AssertionFailure() << "a device lock is still taken (" << locked << ")";
        return ::testing::AssertionSuccess();
    }

    std::string bench_path() const { return folder + "/bench.txt"; }
    std::string chain_path() const { return folder + "/chain.cdf"; }
    std::string settings_path() const { return folder + "/settings.ini"; }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    std::string folder;
    std::vector<uint8_t> bystander_image;
    MSG_CAPTURE_SINK sink;
    std::shared_ptr<sim::Bench> bench;
    const sim::TalviFlash* bystander = nullptr;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    PGME_PROGRAMMER programmer;
};

class FaultRow : public FaultMatrix, public ::testing::WithParamInterface<ROW> {};

TEST_P(FaultRow, FailsWithItsErrorAndLeavesTheRestAlone)
{
    const ROW& row = GetParam();
    const FAMILY& f = family(row.family);
    ASSERT_FALSE(bench_text(f, &row).empty()) << "no bench line starts with '" << row.after << "'";

    const testsupport::HOST_RUN run = run_host(f, &row);
    ASSERT_FALSE(run.hung) << run.output;
    std::string wrong;
    if (run.status != 1)
        wrong += "exit status " + std::to_string(run.status) + "; ";
    if (!any_line(run.output, row.error))
        wrong += "no line matches /" + row.error + "/; ";
    else if (row.error == BARE_ERROR && !std::regex_search(first_error(run.output), std::regex(BARE_ERROR)))
        wrong += "an Error before the bare one: " + first_error(run.output) + "; ";
    if (any_line_from_first_error(run.output, SUCCESS_LINE))
        wrong += "a line after the first Error says the run succeeded; ";
    if (const std::string again = repeated_error(run.output); !again.empty())
        wrong += "the output repeats an Error line: " + again + "; ";
    if (!fails_here(f))
        wrong += "the same run here does not fail; ";
    if (const ::testing::AssertionResult kept = bystander_holds_its_image(); !kept)
        wrong += std::string(kept.message()) + "; ";
    if (const ::testing::AssertionResult free = cable_given_back(f); !free)
        wrong += std::string(free.message()) + "; ";

    EXPECT_TRUE(wrong.empty()) << wrong << "the output:\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(EveryKnob, FaultRow, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<ROW>& info) { return row_name(info.param); });

class FamilyBench : public FaultMatrix, public ::testing::WithParamInterface<FAMILY> {};

// The bench of every row without its knob: the run succeeds and the
// bystander keeps its image, so each row fails for its knob alone.
TEST_P(FamilyBench, RunsWithoutAKnob)
{
    const FAMILY& f = GetParam();
    const testsupport::HOST_RUN run = run_host(f, nullptr);
    ASSERT_FALSE(run.hung) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(any_line(run.output, SUCCESS_LINE)) << run.output;
    EXPECT_FALSE(any_line(run.output, "^Error")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, FamilyBench, ::testing::ValuesIn(FAMILIES),
                         [](const ::testing::TestParamInfo<FAMILY>& info) { return std::string(info.param.name); });

} // namespace
