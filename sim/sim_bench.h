// A bench: the cables a host can see, each with its chain, and the injected
// results of the JTAG server's calls.
//
// A bench is built in code (tests), read from a bench file, or is the
// built-in default bench (one cable "SimCable-1 [USB-0]" with a mixed
// three-device chain of device-table parts and a passive-serial FPGA; its
// JTAG FPGA expects the example bitstream of seed 1), so that programs run
// without any set-up.
// from_environment() reads the file named by PGM_SIM_BENCH when it is set.
//
// Bench file format (plain text, one statement per line):
//
//   file       := { line }
//   line       := [ statement ] [ "#" comment ] NEWLINE
//   statement  := keyword { argument }
//   argument   := word | "quoted text" | key=value
//   number     := decimal | 0x hexadecimal
//
// Statements, in the order a bench is described (each applies to the last
// cable or device above it):
//
//   cable "NAME" [pid=N] [features=N]
//       A cable with its hardware name (not empty). pid is its persistent
//       id (default: its 1-based place on the bench); features are the
//       record's feature bits (4 = programming adapter attached).
//   param NAME VALUE [readonly]          a u32 cable parameter
//   param NAME bytes=HEX [readonly]      a byte-string parameter (hex digits,
//                                        two per byte)
//   auto_adjust HZ                       the clock the cable settles at when
//                                        "JtagClockAutoAdjust" is on
//   unplugged                            the cable is not connected
//   hold chain "APPLICATION"             another application holds the chain
//   hold device POSITION "APPLICATION"   ... holds device POSITION (0-based)
//   fault CALL CODE [times=N] [skip=N]   CALL (e.g. tapx_flush) returns CODE
//                                        N times (0 = always) after `skip`
//                                        calls, on this cable
//   device "NAME" ir=N [idcode=X | noidcode] [usercode=X] [ircapture=X]
//   device part=PART ["NAME"]            a TAP after the cable's last one;
//                                        part= takes the description from the
//                                        part resolver (any field given on the
//                                        line overrides it)
//   opcode ROLE VALUE                    instruction opcode of a role
//                                        (IDCODE, BYPASS, USERCODE, USER0,
//                                        USER1, or a model's own role)
//   register OPCODE bits=N [capture=X]   a plain data register of N bits (at
//                                        most 2^24) for an instruction,
//                                        loading X on capture
//   stuck LEVEL                          the device's TDO is stuck at 0 or 1
//   hub                                  a debug hub on the device
//   node manufacturer=N id=N version=N [ir=N] [dr=N]
//                                        a scratch node (instruction register
//                                        ir bits, default 4; data registers dr
//                                        bits, default 32) on the device's hub
//                                        (manufacturer, id and version 0
//                                        unless given)
//   loader version=N [quad] [nogrant]    a serial-flash loader node
//                                        (sim_sfl_node.h) on the device's hub
//                                        (version 0 when not given)
//   flash size=N capacity=X type=X manufacturer=X [siid=X] [sector=N]
//                                        a serial flash (sim_spi_flash.h) of
//                                        N bytes on the next chip select of
//                                        the loader above, with its JEDEC id
//                                        bytes and 8-bit silicon id (each 0
//                                        when not given), sectors of 64 KB
//                                        unless given
//   as_flash size=N capacity=X type=X manufacturer=X [siid=X] [sector=N]
//                                        the serial flash (as flash above) on
//                                        the cable's active-serial port; one
//                                        a cable
//   adapter ID                           a programming adapter of that id on
//                                        the cable (sim_adapter.h), the cable
//                                        showing the adapter feature; one a
//                                        cable
//   socket_flash size=N capacity=X type=X manufacturer=X [siid=X] [sector=N]
//                [backwards | two_devices]
//                                        the serial flash (as flash above) in
//                                        the adapter's socket
//                                        (sim_socket_flash.h), seated, the
//                                        wrong way round, or with a second
//                                        device; it takes the cable's
//                                        active-serial port
//   passive_serial "NAME" bits=N [reject_after=N] [fail_reset] [conf_done_stuck_low]
//                                        a passive-serial FPGA taking N
//                                        configuration bits, after the cable's
//                                        others on its passive-serial port;
//                                        its fault knobs (sim_serial.h): it
//                                        rejects data after reject_after of
//                                        its bits, nSTATUS stays low after
//                                        nCONFIG, CONF_DONE never rises
//   bitstream file="PATH"                the stream the SRAM FPGA above
//   bitstream pattern=SEED               expects (sim_fpga.h): the bytes of a
//                                        raw bitstream file (all of them),
//                                        or the example pattern
//                                        of that seed as long as the device's
//                                        configuration (the bytes tools/
//                                        pgm_make_rbf writes for the part). A
//                                        relative PATH is taken from the
//                                        bench file's folder (from the current
//                                        folder for text parsed directly). A
//                                        file longer than the configuration
//                                        is refused.
//
// A bench file longer than 1 MB is refused unread.
//
// Statements of the device models, each for the device above it (every
// argument optional unless said; flags are bare words):
//
//   fpga [conf_done_stuck_low] [power_on_reset_us=N] [idcode_after_startup=X]
//        [usercode=X]
//       The SRAM FPGA's fault knobs and design data (sim_fpga.h): CONF_DONE
//       never rises, CONFIG ignored until N microseconds of cable time, the
//       IDCODE in user mode, the design's USERCODE.
//   key family=0..5 [key_bits=N] [fuse_bits=N] [state=X] [tck=HZ]
//       [plain_read] [refuse_key] [refuse_security]
//       A design-security key block (sim_key_fpga.h) of that family, its key
//       and option-fuse register lengths (256 and 0 bits by default), the raw
//       key state it starts in (0: no key; a device that comes keyed or
//       secured), the TCK its fuses need (0: any). plain_read: no verified
//       read of the security option; refuse_key, refuse_security: a key or
//       the security option never takes. Its opcodes are the description's
//       roles KEY_ENABLE, FUSE_PROGRAM, KEY_NV_SETUP, KEY_NV_PROGRAM,
//       KEY_V_PROGRAM, KEY_STATE, KEY_SECURE_NV, KEY_SECURE_V,
//       KEY_SECURE_CONFIRM, KEY_NV_ENABLE, SECURE_OPTION and
//       SECURE_OPTION_CONFIRM (part= gives them; opcode lines may add them).
//   pr_node [version=N] [words=N | bitstream="PATH"] [first_pr_done_word=N]
//       [internal_host] [enhanced_decompression] [frozen]
//       [never_ready] [never_idle] [fifo_stuck] [error=KIND@WORD]
//       A partial-reconfiguration controller (sim_pr_node.h, version 2 by
//       default) as the next node of the device's hub. It expects a
//       bitstream of N 16-bit words, or of the words of the raw bitstream
//       file PATH; without either the
//       region never finishes. frozen: an earlier PR left the region frozen.
//       never_ready, never_idle, fifo_stuck: the controller's faults.
//       error: CRC_ERROR (crc), PR_ERROR (pr) or the incompatible-bitstream
//       bit (incompatible) rises when word WORD (0-based) arrives.
//   node_fault node=K [code=C] [nth=N] [times=T]
//       A fault knob of the device's hub (sim_hub.h): accesses of node K
//       (0-based, a node added above) fail from the Nth that counts on
//       (default 1), T of them in a row (default 1; 0 = every one); with
//       code= only the node's loads of instruction code C count, else every
//       instruction load and data scan of the node. A failed access does not
//       reach the node and its host packet is lost (sld_node_flush gives 13).
//       One knob a line; more lines add more.
//   sdm [unresponsive] [pmf_status="TEXT"] [fail=COMMAND:ERROR]
//       The device manager's knobs (sim_sdm.h): no response ever becomes
//       ready; the power-management firmware's status text; the next command
//       with that code answers ERROR (unknown_command, length, state,
//       argument, not_configured, refused, no_flash, data) and does nothing
//       (one fail= a line; more lines add more).
//   qspi cs=0..7 jedec=ID bytes=N [file="PATH"] [secured]
//       A quad-SPI flash of N bytes with that JEDEC id on the manager's chip
//       select, erased except for the bytes of PATH written from address 0
//       (for example an image of tools/pgm_make_rsu_image with the remote-
//       update layout); secured: erase and write are refused.
//   rsu [current=ADDR] [failing=ADDR] [error=X] [location=X] [details=X]
//       [source=0..2] [dcmf_index=N] [dcmf_version=X] [acmf_version=X]
//       [retry=N]
//       The manager's remote-update state as RSU_STATUS reports it.
//   done_bits words=ADDRESS:VALUE,... flash_id=ADDRESS:VALUE [present]
//       [fail_after=N]
//       The on-chip flash of a flash-based FPGA (sim_fpga_flash.h): the
//       done-bit words whose values make its done state, the word it
//       identifies itself with, whether the done bits are there already, and
//       a flash that fails after N programs.
//   npfl_node [id=12|N] [version=N] [rba_units=N] [grant_delay_us=N] [never_grant]
//       [manufacturer=X] [device=X] [small_page] [bus_width=8|16] [blocks=N]
//       [pages_per_block=N] [page_words=N] [spare_words=N] [marker_column=N]
//       [t_read_us=N] [t_prog_us=N] [t_erase_us=N] [file="PATH"]
//       [bad=BLOCK,...] [wear_out=BLOCK:OPERATIONS,...] [write_protect]
//       [flip=BLOCK:PAGE:COLUMN:BIT[:1],...] [fail_read=BLOCK:PAGE[:NTH]]
//       A NAND flash loader (sim_npfl_node.h, node id 12 and version 1 by
//       default) as the next node of the device's hub, its reserved block
//       area starting at rba_units (128-KB units, 0..16383), access granted
//       grant_delay_us microseconds after its first INFO capture (never with
//       never_grant); behind it a NAND chip (sim_nand_flash.h) with that
//       manufacturer and device id (0x2C 0xF1), page_words main and
//       spare_words spare words a page (words of the bus width), the factory
//       mark at spare word marker_column (1-based), and tR, tPROG and tBERS in
//       microseconds. By default the chip is 1 Gbit of large pages (1024
//       blocks of 64 pages of 2048 + 64 words); small_page makes it the
//       512-byte class (32 pages of 512 + 16 words a block unless given). It
//       is erased except for the bytes of PATH written into the main areas
//       from page 0 on. Its fault knobs: factory-bad blocks; blocks that go
//       bad after that many more programs or erases; program and erase
//       refused; bits read wrong, once or (:1) always (COLUMN counts main
//       then spare words); the NTH (default 1) read of a page that never gets
//       through (its packet lost).
// The sdm, qspi and rsu statements need a device with a manager's mailbox,
// fpga and done_bits an SRAM FPGA, pr_node, node_fault and npfl_node a hub. A relative PATH of any statement is
// taken from the bench file's folder.
//
// Every device whose description is an SRAM FPGA (sim::SramFpga::describes,
// as `part=` gives for the device table's SRAM-configured parts) gets an
// SramFpga model; without a bitstream statement it takes any stream of its
// configuration size. Every device whose description has a secure-device-
// manager mailbox (sim::SdmDevice::describes) gets an SdmDevice model.
//
// Example:
//
//   cable "SimCable-1 [USB-0]"
//   param JtagClock 6000000
//   device "FPGA_A" ir=10 idcode=0x0312A0C5
//   opcode IDCODE 0x006
//   hub
//   node manufacturer=110 id=4 version=1
//   device "CPLD_B" ir=8 noidcode
#pragma once

#include "sim_cable.h"
#include "sim_faults.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Reads the whole file into `bytes`, at most `max_bytes` of it, so that a
// huge file costs no more than that. False with `why` when it cannot be
// opened (also when it is no regular file: a pipe, a folder or a device
// such as /dev/zero is refused without waiting) or read, or holds more
// ("what" names the file's kind in the text, e.g. "bench file").
bool read_bounded_file(const std::string& path, size_t max_bytes, const std::string& what, std::string& bytes,
                       std::string& why);

// Fills a description from a part name; false when it knows no such part.
using PartResolver = std::function<bool(const std::string& part, DeviceDesc& desc)>;

class Bench {
public:
    // Adds a cable. pid 0 takes its 1-based place as the persistent id.
    Cable& add_cable(const std::string& hardware_name, unsigned persistent_id = 0, unsigned features = 0);
    size_t cable_count() const { return m_cables.size(); }
    Cable& cable(size_t index) { return *m_cables.at(index); }
    // The cable with that persistent id, or null.
    Cable* find_cable(unsigned persistent_id);

    FaultTable& faults() { return m_faults; }

    // The built-in default bench; its devices are parts that `resolver`
    // describes (a bench without cables when it cannot).
    static std::shared_ptr<Bench> make_default(const PartResolver& resolver);
    // A bench from bench-file text. On a bad file: null, and *error says
    // which line and why.
    // `folder` is where relative paths of the text start ("" = the current
    // folder).
    static std::shared_ptr<Bench> parse(const std::string& text, const PartResolver& resolver, std::string* error,
                                        const std::string& folder = std::string());
    static std::shared_ptr<Bench> load_file(const std::string& path, const PartResolver& resolver,
                                            std::string* error);
    // The file named by PGM_SIM_BENCH, or the default bench when it is not
    // set (or empty).
    static std::shared_ptr<Bench> from_environment(const PartResolver& resolver, std::string* error);

private:
    std::vector<std::unique_ptr<Cable>> m_cables;
    FaultTable m_faults;
};

} // namespace sim
