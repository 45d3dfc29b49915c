// The bench-file reader's inside (the format is in sim_bench.h), shared by
// its files and nothing else; it is not installed.
//
// The reader takes each line's statement from one table, Reader::STATEMENTS
// (keyword, handler, what it needs above it), in the order sim_bench.h lists
// the statements, and makes a device's models from one registry,
// Reader::MODELS (whether the device gets one, and making it). Its files:
//
//   sim_bench_file.cpp    lines, numbers, both tables, the walk; the cable,
//                         device and TAP statements; the models that a
//                         device's description alone asks for
//   sim_bench_serial.cpp  the debug hub, its nodes and serial-flash loader;
//                         the serial flashes on the cable's active-serial
//                         port and in the programming adapter's socket
//   sim_bench_fpga.cpp    passive-serial FPGAs; the SRAM FPGA's bitstream,
//                         knobs, key block and done bits; the partial-
//                         reconfiguration controller
//   sim_bench_sdm.cpp     the secure device manager's knobs, quad-SPI
//                         flashes and remote-update state
//   sim_bench_pfl.cpp     the parallel flash loader and its CFI flashes
//   sim_bench_qpfl.cpp    the quad-SPI flash loader on a debug hub and the
//                         SPI NOR flashes it drives
//   sim_bench_talvi.cpp   the TALVI flash FPGA's on-chip flash and its
//                         speed-mode design's programming core
//   sim_bench_socket.cpp  a DRAVO, SEVRIN or ZENTI part's cells behind its
//                         ISP port; the programming adapter's fault knob;
//                         a LORIX1, DRAVO, SEVRIN or ZENTI part in its socket
//   sim_bench_npfl.cpp    the NAND flash loader node and its NAND chip
//   sim_bench_cpld.cpp    the knobs of the LORIX2, TORVIL/TORVIN and KEDRA
//                         devices on a chain
//
// A new family of device models adds its file (and its line in
// sim/CMakeLists.txt), its handlers and state in a section below, a row a
// statement in STATEMENTS and a row a model in MODELS.
#pragma once

#include "sim_adapter.h"
#include "sim_bench.h"
#include "sim_fpga_flash.h"
#include "sim_hub.h"
#include "sim_key_fpga.h"
#include "sim_pfl_node.h"
#include "sim_qpfl_node.h"
#include "sim_register.h"
#include "sim_sdm.h"
#include "sim_sfl_node.h"
#include "sim_spi_flash.h"
#include "sim_talvi_core.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim::bench_file {

// One line of a bench file, split into its arguments.
struct Line {
    std::vector<std::string> words;           // positional arguments, keyword first
    std::map<std::string, std::string> keys;  // key=value arguments
};

// A decimal or 0x-hexadecimal number, nothing else on it.
bool parse_number(const std::string& text, uint64_t& value);
// A raw bitstream file's bytes: at most `max_bytes`. False with `why` when it
// cannot be read.
bool read_bitstream_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>& bytes, std::string& why);
// The positional words from words[first] on, each one of `flags` (set true).
bool take_flags(const Line& line, const std::string& statement,
                const std::vector<std::pair<const char*, bool*>>& flags, std::string& why, size_t first = 1);
// Every key= argument of a statement must be one it knows.
bool known_keys(const Line& line, const std::string& statement, std::initializer_list<const char*> keys,
                std::string& why);
// A whole line against its statement's form: after the keyword one word for
// each of `names` (what it is, for the message: "a name"), none of them
// empty, then only words of `flags` (set true); key= arguments only of
// `keys`.
bool check_form(const Line& line, std::initializer_list<const char*> names, std::initializer_list<const char*> keys,
                const std::vector<std::pair<const char*, bool*>>& flags, std::string& why);

// --- What the statements of the device models gather, each for the device
// it describes.

// The SRAM FPGA's fault knobs and design data (fpga).
struct FpgaKnobs {
    bool conf_done_stuck_low = false;
    uint64_t power_on_reset_us = 0;
    uint32_t idcode_after_startup = 0;
    bool has_usercode = false;
    uint32_t usercode = 0;
};

// A design-security key block (key); its opcodes come from the description.
struct KeyBlock {
    KeyFpgaConfig config;
    bool refuse_key = false;
    bool refuse_security = false;
};

// The on-chip flash's done bits (done_bits).
struct DoneBits {
    std::vector<FlashFpgaDoneBits::Word> words;
    FlashFpgaDoneBits::Word flash_id{0, 0};
    bool present = false;
    size_t fail_after = SIZE_MAX;
};

// A quad-SPI flash on the device manager's chip select (qspi).
struct QspiFlash {
    unsigned chip_select;
    uint32_t jedec_id;
    uint64_t bytes;
    std::vector<uint8_t> contents; // from flash address 0
    bool secured;
};

// The device manager's knobs, flashes and remote-update state (sdm, qspi,
// rsu).
struct SdmKnobs {
    bool unresponsive = false;
    bool has_pmf_status = false;
    std::string pmf_status;
    std::map<uint32_t, SdmError> failures;
    std::vector<QspiFlash> flashes;
    bool has_rsu = false;
    SdmRsuState rsu;
};

// The TALVI flash's contents and knobs (talvi) and its speed-mode design's
// programming core (talvi_core).
struct TalviKnobs {
    std::vector<uint8_t> contents; // from flash byte address 0
    bool secure = false;
    uint32_t stuck_word = 0xFFFFFFFFu;
    bool core = false;
    unsigned memories = 0, depth = 0;
    unsigned slow = 1, fail_exchanges = 0, fail_at_unit = 0;
    int reported_depth = -1, reported_memories = -1;
};

// The knobs of a LORIX2, TORVIL/TORVIN or KEDRA device (lorix2, torvil,
// kedra); busy times of -1 keep the model's own.
struct CpldKnobs {
    bool stuck_busy = false;
    unsigned failure_bits = 0;
    std::vector<unsigned> weak_words; // CFM word addresses
    bool user_mode = false;
    uint32_t stuck_sector = 0xFFFFFFFFu;
    bool failure = false;
    int64_t word_us = -1, erase_us = -1;
};

// The device being described: it joins the chain at the next device or
// cable statement (or at the end), once its opcodes are known. Its
// statements gather what they say here; the reader starts the next device
// from a fresh one. (The fields keep the reader's member names: the
// statements fill them as the reader's own.)
struct PendingDevice {
    bool m_have_device = false;
    DeviceDesc m_desc;
    // The TAP's statements.
    std::shared_ptr<RegisterBank> m_registers;
    int m_stuck = -1;
    // The debug hub and its serial-flash loader.
    std::shared_ptr<DebugHub> m_hub;
    std::shared_ptr<SflLoaderNode> m_loader;
    // The FPGAs.
    bool m_has_stream = false;
    std::vector<uint8_t> m_stream; // what the device's FPGA model expects
    std::unique_ptr<FpgaKnobs> m_fpga;
    // The SramFpga once made, for the models that keep it (the TALVI
    // speed-mode design).
    mutable std::shared_ptr<SramFpga> m_made_fpga;
    std::unique_ptr<KeyBlock> m_key;
    std::unique_ptr<DoneBits> m_done_bits;
    // The secure device manager.
    std::unique_ptr<SdmKnobs> m_sdm;
    // The parallel flash loader on the hub (its flashes join it at once).
    std::shared_ptr<PflLoaderNode> m_pfl;
    PflLoaderNode::Bus m_pfl_bus = PflLoaderNode::BUS_16;
    // The quad-SPI flash loader on the hub, and the flashes it has so far.
    std::shared_ptr<QpflLoaderNode> m_qpfl;
    size_t m_qpfl_flashes = 0;
    // The TALVI flash.
    std::unique_ptr<TalviKnobs> m_talvi;
    // A DRAVO, SEVRIN or ZENTI part: its cells need this many times the
    // pulse their MSR bytes promise, and hold these words (a contents
    // file's, in the part's order) over the erased ones.
    unsigned m_dravo_slow = 1;
    unsigned m_zenti_slow = 1;
    std::vector<uint32_t> m_cell_words;
    // A LORIX2, TORVIL/TORVIN or KEDRA device's knobs.
    std::unique_ptr<CpldKnobs> m_cpld;
};

class Reader : private PendingDevice {
public:
    Reader(Bench& bench, const PartResolver& resolver, const std::string& folder)
        : m_bench(bench), m_resolver(resolver), m_folder(folder)
    {
    }

    // One line's statement (the line has a keyword). False with `why` when
    // the line is wrong.
    bool statement(const Line& line, std::string& why);
    // The end of the file: the last device onto its chain.
    bool finish(std::string& why);

private:
    // The statement of a device's knobs: the device above must be one the
    // knobs are for (`fits`; else `why` is the keyword, " needs " and
    // `needs`), and the line holds only the flag words of `flags` (members
    // of the knobs, set true) and key= arguments of `keys`. Makes the
    // device's knobs on first use; null with `why` when the line is wrong.
    template <class KNOBS>
    KNOBS* device_knobs(const Line& line, bool fits, const char* needs, std::unique_ptr<KNOBS>& knobs,
                        std::initializer_list<const char*> keys,
                        std::initializer_list<std::pair<const char*, bool KNOBS::*>> flags, std::string& why)
    {
        if (!fits) {
            why = line.words[0] + " needs " + needs;
            return nullptr;
        }
        if (!knobs)
            knobs.reset(new KNOBS);
        std::vector<std::pair<const char*, bool*>> words;
        for (const auto& flag : flags)
            words.emplace_back(flag.first, &(knobs.get()->*flag.second));
        return check_form(line, {}, keys, words, why) ? knobs.get() : nullptr;
    }
    // A key= number, at most `max` (untouched when the key is not there).
    bool number(const Line& line, const std::string& key, uint64_t& value, std::string& why, uint64_t max = 0xFFFFFFFFull);
    // The positional number words[index], at most `max`.
    bool word_number(const Line& line, size_t index, uint64_t& value, std::string& why, uint64_t max = 0xFFFFFFFFull);
    bool need_cable(std::string& why);
    bool need_device(std::string& why);
    // The device above onto the cable's chain with its models.
    bool flush_device(std::string& why);
    // A PATH of a statement: a relative one starts at the bench file's folder.
    std::string path_of(const std::string& path) const;

    // What a statement needs above it: a cable, or a device (on a cable) to
    // describe.
    enum class Needs { Nothing, Cable, Device };
    // A statement: its keyword and its handler, which is called once what
    // the statement needs is there and says false with `why` when the line
    // is wrong.
    struct Statement {
        const char* keyword;
        bool (Reader::*handle)(const Line& line, std::string& why);
        Needs needs;
    };
    static const Statement STATEMENTS[];

    // A kind of device model: whether the device gets one (from its
    // description or its statements), and making it onto the device's TAP.
    // The TAP asks its models in the order of this registry; the first that
    // answers an instruction serves it.
    struct ModelKind {
        bool (*describes)(const PendingDevice& device);
        void (*make)(const PendingDevice& device, Tap& tap);
    };
    static const ModelKind MODELS[];
    // A model that its description alone asks for, built from it.
    template <class Model>
    static bool described(const PendingDevice& device)
    {
        return Model::describes(device.m_desc);
    }
    template <class Model>
    static void make_described(const PendingDevice& device, Tap& tap)
    {
        tap.attach(std::make_shared<Model>(device.m_desc));
    }

    // --- sim_bench_file.cpp: the cable's statements, its chain's devices
    // and their TAPs.
    bool cable_statement(const Line& line, std::string& why);
    bool param_statement(const Line& line, std::string& why);
    bool auto_adjust_statement(const Line& line, std::string& why);
    bool unplugged_statement(const Line& line, std::string& why);
    bool lose_packets_after_statement(const Line& line, std::string& why);
    bool hold_statement(const Line& line, std::string& why);
    bool fault_statement(const Line& line, std::string& why);
    bool device_statement(const Line& line, std::string& why);
    bool opcode_statement(const Line& line, std::string& why);
    bool register_statement(const Line& line, std::string& why);
    bool stuck_statement(const Line& line, std::string& why);
    static bool has_registers(const PendingDevice& device);
    static void make_registers(const PendingDevice& device, Tap& tap);

    // --- sim_bench_serial.cpp: the debug hub and its serial-flash loader;
    // the serial flashes on the cable's active-serial port and in the
    // adapter's socket.
    bool hub_statement(const Line& line, std::string& why);
    bool node_statement(const Line& line, std::string& why);
    bool loader_statement(const Line& line, std::string& why);
    bool flash_statement(const Line& line, std::string& why);
    bool as_flash_statement(const Line& line, std::string& why);
    bool adapter_statement(const Line& line, std::string& why);
    bool socket_flash_statement(const Line& line, std::string& why);
    bool node_fault_statement(const Line& line, std::string& why);
    // The serial flash of a flash, as_flash or socket_flash statement, with
    // its knobs; `flags` the statement's own flag words.
    bool spi_flash(const Line& line, std::shared_ptr<SpiFlash>& flash, std::string& why,
                   const std::vector<std::pair<const char*, bool*>>& flags = {});
    static bool has_hub(const PendingDevice& device);
    static void make_hub(const PendingDevice& device, Tap& tap);

    // --- sim_bench_fpga.cpp: passive-serial FPGAs, the SRAM FPGA's
    // bitstream and knobs, its key block and done bits, the partial-
    // reconfiguration controller on its hub.
    bool passive_serial_statement(const Line& line, std::string& why);
    bool bitstream_statement(const Line& line, std::string& why);
    bool fpga_statement(const Line& line, std::string& why);
    bool key_statement(const Line& line, std::string& why);
    bool pr_node_statement(const Line& line, std::string& why);
    bool done_bits_statement(const Line& line, std::string& why);
    static void make_sram_fpga(const PendingDevice& device, Tap& tap);
    static bool has_key(const PendingDevice& device);
    static void make_key(const PendingDevice& device, Tap& tap);
    static bool has_done_bits(const PendingDevice& device);
    static void make_done_bits(const PendingDevice& device, Tap& tap);

    // --- sim_bench_sdm.cpp: the secure device manager's knobs, quad-SPI
    // flashes and remote-update state.
    bool sdm_statement(const Line& line, std::string& why);
    bool qspi_statement(const Line& line, std::string& why);
    bool rsu_statement(const Line& line, std::string& why);
    static void make_sdm(const PendingDevice& device, Tap& tap);

    // --- sim_bench_pfl.cpp: the parallel flash loader on the device's hub
    // and the CFI flash chips behind it (the hub's model carries them).
    bool pfl_statement(const Line& line, std::string& why);
    bool cfi_statement(const Line& line, std::string& why);
    // --- sim_bench_qpfl.cpp: the quad-SPI flash loader and its flashes, on
    // the device's hub (the hub's model serves them: no model of their own).
    bool qpfl_loader_statement(const Line& line, std::string& why);
    bool qpfl_flash_statement(const Line& line, std::string& why);
    // --- sim_bench_talvi.cpp: the TALVI flash's contents and knobs, the
    // speed-mode design with its programming core.
    bool talvi_statement(const Line& line, std::string& why);
    bool talvi_core_statement(const Line& line, std::string& why);
    // False with `why` when a talvi_core above brings the device's
    // bitstream and hub (for the statements that would set them again).
    bool no_talvi_core(const char* statement, std::string& why) const;
    static void make_talvi(const PendingDevice& device, Tap& tap);
    // --- sim_bench_socket.cpp: a DRAVO, SEVRIN or ZENTI part's cells behind
    // its ISP port; the programming adapter's fault knob; a part in its
    // socket.
    bool dravo_statement(const Line& line, std::string& why);
    bool adapter_fault_statement(const Line& line, std::string& why);
    static bool is_dravo(const PendingDevice& device);
    static void make_dravo(const PendingDevice& device, Tap& tap);
    // A part in the adapter's socket (socket_part), by its kind; the models
    // go into the socket at once.
    bool socket_part_statement(const Line& line, std::string& why);
    bool socket_lorix1(const DeviceDesc& desc, bool has_revision, unsigned revision, unsigned slow,
                       const std::string& bytes, SocketContents contents, std::string& why);
    bool socket_dravo(const DeviceDesc& desc, unsigned slow, const std::string& bytes, SocketContents contents,
                      std::string& why);
    bool socket_zenti(const DeviceDesc& desc, unsigned slow, const std::string& bytes, SocketContents contents,
                      std::string& why);
    // A ZENTI part's knob and contents on the chain (zenti).
    bool zenti_statement(const Line& line, std::string& why);
    static void make_zenti(const PendingDevice& device, Tap& tap);
    // The slow= and file= words of a statement: the factor (1 when not
    // given) and the file's bytes (none when not given).
    bool slow_and_file(const Line& line, const char* statement, uint64_t& slow, std::string& bytes,
                       std::string& why);
    // The longest socket contents file read (the largest part's cells).
    static constexpr size_t MAX_SOCKET_FILE_BYTES = 1 << 20;
    // --- sim_bench_npfl.cpp: the NAND flash loader node on the device's hub
    // and the NAND chip behind it (the hub's model makes both).
    bool npfl_node_statement(const Line& line, std::string& why);
    // --- sim_bench_cpld.cpp: the knobs of the LORIX2, TORVIL/TORVIN and
    // KEDRA devices on the chain.
    bool lorix2_statement(const Line& line, std::string& why);
    bool torvil_statement(const Line& line, std::string& why);
    bool kedra_statement(const Line& line, std::string& why);
    static void make_lorix2(const PendingDevice& device, Tap& tap);
    static void make_torvil(const PendingDevice& device, Tap& tap);
    static void make_kedra(const PendingDevice& device, Tap& tap);

    Bench& m_bench;
    const PartResolver& m_resolver;
    std::string m_folder;
    Cable* m_cable = nullptr;
};

} // namespace sim::bench_file
