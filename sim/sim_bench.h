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
//   lose_packets_after BITS              every host packet that ends once the
//                                        cable has shifted BITS bits in all
//                                        (TCK in Shift-IR or Shift-DR) is
//                                        lost (the flush that sent it fails)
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
//   loader version=N [quad] [nogrant] [fail_read=OPCODE] [reported_count=N]
//                                        a serial-flash loader node
//                                        (sim_sfl_node.h) on the device's hub
//                                        (version 0 when not given), quad
//                                        capable; its fault knobs: the
//                                        request is never granted, the answer
//                                        to the first enhanced read of flash
//                                        register OPCODE is lost with its host
//                                        packet, and the cascaded-flash count
//                                        it reports when not that of its
//                                        flashes
//   flash size=N capacity=X type=X manufacturer=X [siid=X] [sector=N]
//         [status=X] [multi_io_only=2|4] [page_program_us=N]
//         [sector_erase_us=N] [bulk_erase_us=N] [busy_forever]
//                                        a serial flash (sim_spi_flash.h) of
//                                        N bytes on the next chip select of
//                                        the loader above, with its JEDEC id
//                                        bytes and 8-bit silicon id (each 0
//                                        when not given), sectors of 64 KB
//                                        unless given; its status register's
//                                        bits 2..7 (block protection), a part
//                                        that hears only dual or quad I/O
//                                        until pin control writes its
//                                        configuration, its busy times in
//                                        microseconds of cable time (700,
//                                        300000, 2000000 by default), and one
//                                        that stays busy for ever
//   as_flash size=N capacity=X type=X manufacturer=X [siid=X] [sector=N] ...
//                                        the serial flash (as flash above) on
//                                        the cable's active-serial port; one
//                                        a cable
//   adapter ID                           a programming adapter of that id on
//                                        the cable (sim_adapter.h), the cable
//                                        showing the adapter feature; one a
//                                        cable
//   socket_flash size=N capacity=X type=X manufacturer=X [siid=X] [sector=N] ...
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
//   pfl [version=N] [bus=8|16|32|2x16|16_on_32] [address_width=N]
//       [grant_delay_us=N] [never_grant] [option_base=N] [crc_flag]
//       [float_high=X] [reported_flash_count=N]
//       A parallel flash loader (sim_pfl_node.h, version 0 and a 16-bit bus
//       by default) as the next node of the device's hub, reporting a 16-bit
//       word-address width of 19..34 (default 23); one a device. Its knobs:
//       the grant comes N microseconds of host time (below) after the
//       request, or never; the option-bits base in bytes (a multiple of 8 KB); the CRC
//       flag of INFO; what bits 16..31 of a 16-bit chip on the 32-bit bus
//       read (default 0xFFFF); the flash count INFO reports when not the
//       number of cfi lines (version 6 and later).
//   cfi [org=x8|x8_only|x16|x32] [manufacturer=X] [device=X] [ext1=X] [ext2=X]
//       [command_set=1|2|3|4|0x200] [size_exponent=N] [buffer_exponent=N]
//       [regions=COUNTxBYTES,...] [region_count=N] [primary_table=X]
//       [version=M.N] [boot=X] [dual_die] [instant_lock]
//       [file="PATH"] [high_file="PATH"]
//       [query_any_address] [word_program_us=N] [buffer_program_us=N]
//       [erase_us=N] [word_program_max_us=N] [buffer_program_max_us=N]
//       [slow_blocks=ADDRESS,...] [stuck_bits=ADDRESS:MASK,...]
//       [program_error] [program_failures=N] [erase_error]
//       [erase_failures=N] [locked=ADDRESS,...]
//       The next flash index of the pfl above (at most 16): a CFI flash
//       chip (sim_cfi_flash.h), two alike side by side on a 2x16 bus. Its
//       query table: the organisation (by default the one the bus takes;
//       x8 is an x8/x16 chip in byte mode), the ids (ext1, ext2 the
//       autoselect extended ids), the command set, 2^size_exponent bytes a
//       die (default 23), a 2^buffer_exponent-byte write buffer (default
//       6), the erase regions from address 0 (default 128-KB blocks over
//       the die), the region count written when not theirs, the primary
//       table's offset and version, the boot byte, two dies in one package
//       (command set 1), instant block locking. Erased except for the bytes
//       of PATH from byte address 0 (high_file: the chip on bits 16..31).
//       Its knobs: query mode from any address; typical and maximum busy
//       times in microseconds of cable time (the maximum in slow_blocks);
//       bits that never program (MASK the bits of the byte that stay 1);
//       every, or the next N, programs or erases fail; blocks whose lock bit
//       is set. Block ADDRESSes are the blocks' first bytes. A flash the
//       device table does not list is named for the host by its
//       "PGM_USER_FLASH_FILE" (manufacturer, device and
//       (ext1 << 16) + ext2 as the ids).
//   dravo [slow=N] [file="PATH"]
//       The cells of the DRAVO or SEVRIN part above (sim_dravo.h), erased,
//       behind its ISP port: a fault knob, the cells need N times (1 to
//       1000) the program pulse their MSR bytes promise, so a run's pulses
//       leave weak bits. Every device whose description is such a part (as
//       `part=` gives for DRAVO64 or SEVRIN64) gets these cells and port;
//       the statement only sets its knob and contents (the data columns'
//       words of PATH, as socket_part below reads them).
//   zenti [slow=N] [file="PATH"]
//       The same for the ZENTI part above (sim_zenti.h, which every device
//       whose description is a ZENTI part gets): its word lines need N times
//       the program pulse its MSR bytes promise, so a run's pulses program
//       nothing; they hold the words of PATH (as socket_part reads them).
//   adapter_fault refuse_at=N
//       The programming adapter's fault knob (sim_adapter.h, after an
//       adapter statement): the command the adapter would log as its Nth
//       (0-based, counting every command and read it took) is refused once,
//       nothing done.
//   qpfl_loader [node_id=11|6] [grant_delay_us=N] [never_grant]
//       [recovery_allowed] [reported_count=0..31]
//       The quad-SPI flash loader of a running design (sim_qpfl_node.h) as
//       the next node of the device's hub, node type 11 (6: as older cores
//       report it). Its knobs: the grant comes N microseconds of host time
//       (below) after the first request, or never; the grant word offers recovery of
//       a flash stuck in dual or quad I/O; the grant word reports that flash
//       count instead of the flashes below it. Not the manager's qspi above:
//       that flash sits on the secure device manager's chip select and is
//       reached through its mailbox, this one through a design's hub node.
//   qpfl_flash [size=N] [sector=N] [id=B0,B1,...] [status=X] [status2=X]
//       [file="PATH"] [stays_protected] [stuck_mode=0|2|4] [powered_down]
//       [program_us=N] [sector_erase_us=N] [bulk_erase_us=N] [never_ready]
//       An SPI NOR flash (sim_qpfl_flash.h) of N bytes (16 MiB by default) in
//       sectors of N bytes (64 KB by default) as the next flash the
//       qpfl_loader above drives (at most 31; they take the combined image
//       byte by byte). id: one to five id bytes, the rest 0 (default 0x20,
//       0xBA,0x18,0x10,0x00); status, status2: its status registers (bits
//       2..5 of status protect the whole array). It is erased except for
//       the bytes of PATH, held as the flash holds them from address 0
//       (image bytes arrive bit-reversed). Its knobs: a status write never
//       takes; it hears only dual (2) or quad (4) I/O; it starts in deep
//       power-down; page program, sector and bulk erase keep it busy for
//       that many microseconds of cable time, or for ever.
//   npfl_node [id=12|N] [version=N] [rba_units=N] [grant_delay_us=N] [never_grant]
//       [manufacturer=X] [device=X] [small_page] [bus_width=8|16] [blocks=N]
//       [pages_per_block=N] [page_words=N] [spare_words=N] [marker_column=N]
//       [t_read_us=N] [t_prog_us=N] [t_erase_us=N] [file="PATH"]
//       [bad=BLOCK,...] [wear_out=BLOCK:OPERATIONS,...] [write_protect]
//       [flip=BLOCK:PAGE:COLUMN:BIT[:1],...] [fail_read=BLOCK:PAGE[:NTH]]
//       A NAND flash loader (sim_npfl_node.h, node id 12 and version 1 by
//       default) as the next node of the device's hub, its reserved block
//       area starting at rba_units (128-KB units, 0..16383), access granted
//       grant_delay_us microseconds of host time (below) after its first
//       INFO capture (never with never_grant); behind it a NAND chip (sim_nand_flash.h) with that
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
//   talvi [file="PATH"] [secure] [stuck_word=ADDRESS]
//       The contents and knobs of a TALVI device's on-chip flash
//       (sim_fpga_flash.h; part=TALVI10 or TALVI40 gives every such device
//       the flash, erased, laid out as the part's data sheet says). PATH: a
//       raw image of the flash from byte address 0 (at most the flash's
//       bytes; the rest stays erased). secure: the DSM check reads 0 (JTAG
//       secure mode). stuck_word: the word at that word address reads 0.
//   talvi_core memories=M depth=D [slow=N] [fail_exchanges=N]
//       [fail_at_unit=N] [reported_depth=D] [reported_memories=M]
//       The TALVI device runs the speed-mode design (sim_talvi_core.h) once
//       its SRAM is configured with that design's stream (which this
//       statement makes the device's bitstream): a debug hub with the
//       programming core of M (1-255) memories of 2^D (0-20) words. Knobs:
//       a unit takes N (1 by default) times its 32 x 2^D Run-Test/Idle
//       clocks; the next N exchanges that program fail memory 0 once
//       fail_at_unit units were written (the units from then on half-
//       programmed); the information register reports another depth or
//       memory count.
//   socket_part part=PART [file="PATH"] [revision=X] [slow=N]
//       [backwards | two_devices]
//       A LORIX1 (sim_lorix1_socket.h), DRAVO or SEVRIN (sim_dravo.h) or
//       ZENTI (sim_zenti.h) part in the socket of the cable's adapter
//       (after its adapter statement; one a socket, not beside a
//       socket_flash), described by the part resolver: its memory, silicon
//       id, supplies, pins and timing as the device table gives them.
//       Seated, the wrong way round or with a second device (as
//       socket_flash). A ZENTI's TAP is the socket's JTAG pins: it takes
//       its place among the cable's devices, and once the adapter powers
//       and connects it the cable's JTAG port reaches it alone (see
//       Cable::attach_adapter); a LORIX1 answers through the adapter's
//       firmware, a DRAVO or SEVRIN on its programming pins. Erased, except
//       for the words of PATH, each in (word bits + 7) / 8 bytes, least
//       significant byte first: a LORIX1's columns of 64 16-bit words in
//       order; a DRAVO's or SEVRIN's data columns of 16 10-bit words in
//       order; a ZENTI's word lines from line 0 up (80 data words and its
//       extra words each), not its read-only id line. A file longer than
//       that is refused. revision:
//       the LORIX1's silicon-id revision byte (one its description lists;
//       the first by default), which sets the pulse its record gives. Fault
//       knob: slow=N (1 to 1000), the cells need N times the program pulse
//       their record (LORIX1) or MSR bytes (DRAVO, SEVRIN, ZENTI) promise,
//       so a run's pulses program nothing (LORIX1, ZENTI) or leave weak
//       bits (DRAVO, SEVRIN). The adapter's own knob is adapter_fault.
//   lorix2 [stuck_busy] [failure_bits=1..3] [word_us=N] [erase_us=N]
//       The knobs of the LORIX2 configuration device above (sim_lorix2.h;
//       part=LORIX2 gives every such device its array): the status reads
//       busy for ever; failure bits the status shows whatever happened; the
//       busy time of a word and of the erase in microseconds of cable time.
//   torvil [weak_words=WORD,...] [user_mode] [word_us=N]
//       The knobs of the TORVIL or TORVIN flash CPLD above (sim_torvil.h):
//       CFM words (word addresses) that read right with the normal read
//       but wrong at the margin read; the device starts in user mode; the
//       busy time of a word in microseconds of cable time.
//   kedra [stuck_sector=ADDRESS] [failure] [word_us=N] [erase_us=N]
//       The knobs of the KEDRA device above (sim_kedra.h), plain or behind
//       its controller: the sector starting at word ADDRESS stays busy
//       after its erase until ISP is left; the status shows failure; the
//       busy times of a word and of a sector erase in microseconds of cable
//       time.
//
// The sdm, qspi and rsu statements need a device with a manager's mailbox;
// fpga, bitstream and done_bits an SRAM FPGA; pr_node, node_fault, pfl,
// qpfl_loader and npfl_node a hub; cfi a pfl; qpfl_flash a qpfl_loader;
// talvi and talvi_core a TALVI device (talvi_core takes no bitstream or hub
// statement); dravo a DRAVO or SEVRIN part; lorix2, torvil and kedra their
// parts; adapter_fault and socket_part an adapter. A relative PATH of any statement is
// taken from the bench file's folder.
//
// Times: a model's busy times run on its cable's time (TCK periods and
// waits); a flash loader's grant delay runs on host time, the clock of the
// host that drives the bench (Bench::set_host_clock: the JTAG server's
// process clock, which also runs while the host sleeps between its polls).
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

    // The clock of the host that drives the bench, in microseconds: it also
    // runs while the host sleeps, which a cable's time (its TCK periods and
    // waits) does not see. A delay that the host waits out with sleeps
    // between its polls (a flash loader's grant) runs on it; without a host
    // clock, on the time of `cable`.
    void set_host_clock(std::function<uint64_t()> now_us) { m_host_clock = std::move(now_us); }
    uint64_t host_now_us(const Cable& cable) const { return m_host_clock ? m_host_clock() : cable.now_us(); }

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
    std::function<uint64_t()> m_host_clock;
};

} // namespace sim
