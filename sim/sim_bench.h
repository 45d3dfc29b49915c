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
//       A cable with its hardware name. pid is its persistent id (default:
//       its 1-based place on the bench); features are the record's feature
//       bits (4 = programming adapter attached).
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
//   register OPCODE bits=N [capture=X]   a plain data register of N bits for
//                                        an instruction, loading X on capture
//   stuck LEVEL                          the device's TDO is stuck at 0 or 1
//   hub                                  a debug hub on the device
//   node manufacturer=N id=N version=N [ir=N] [dr=N]
//                                        a scratch node (instruction register
//                                        ir bits, default 4; data registers dr
//                                        bits, default 32) on the device's hub
//   loader version=N [quad] [nogrant]    a serial-flash loader node
//                                        (sim_sfl_node.h) on the device's hub
//   flash size=N capacity=X type=X manufacturer=X [siid=X] [sector=N]
//                                        a serial flash (sim_spi_flash.h) of
//                                        N bytes on the next chip select of
//                                        the loader above, with its JEDEC id
//                                        bytes and 8-bit silicon id
//   passive_serial "NAME" bits=N         a passive-serial FPGA taking N
//                                        configuration bits, after the cable's
//                                        others on its passive-serial port
//   bitstream file="PATH"                the stream the SRAM FPGA above
//   bitstream pattern=SEED               expects (sim_fpga.h): the bytes of a
//                                        raw bitstream file (a first line
//                                        that starts with "#RBF " is a header
//                                        and skipped), or the example pattern
//                                        of that seed as long as the device's
//                                        configuration (the bytes tools/
//                                        pgm_make_rbf writes for the part). A
//                                        relative PATH is taken from the
//                                        bench file's folder (from the current
//                                        folder for text parsed directly).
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
