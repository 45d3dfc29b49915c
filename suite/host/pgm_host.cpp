// pgm_host: a small host programmer application. It selects a cable of the
// bench, builds the chain from a chain-description file or from one device
// and its programming file, runs one engage, draws the progress and prints
// every posted message: errors and warnings on standard error, the rest on
// standard output, so that scripts can tell them apart.
//
//   pgm_host --list
//   pgm_host --cable NAME|NUMBER [--mode jtag|socket|ps|as] --chain FILE [--stats]
//   pgm_host --cable NAME|NUMBER --mode MODE --device NAME --file FILE --op program,verify,... [--stats]
//   common: --bench FILE (else PGM_SIM_BENCH, else the default bench)
//
// Exit status: 0 success, 1 the run failed (for --list: the bench file
// cannot be used, no cable is plugged in or a cable's chain shows no
// devices), 2 a usage error. A failed run always ends with a line of
// pgm_host's own that says what failed, after the engine's messages.
//
// The single-device form programs a chain of that one device: in JTAG mode
// a cable whose chain holds more devices is refused before the engine runs,
// with the engine's chain-length message, whatever the device's family.
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgme_msgs.h"
#include "pgmio_cdf.h"
#include "sim_cable.h"
#include "sup_fio.h"
#include "sup_msg.h"
#include "tapx_client.h"
#include "tapx_client_sim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef PGM_VERSION
#define PGM_VERSION "unknown"
#endif

namespace {

const char* const USAGE =
    "usage: pgm_host --list [--bench FILE]\n"
    "       pgm_host --cable CABLE [--mode MODE] --chain FILE [--stats] [--bench FILE]\n"
    "       pgm_host --cable CABLE --mode MODE --device NAME --file FILE --op OPS [--stats] [--bench FILE]\n"
    "       pgm_host --help | -h | --version\n"
    "CABLE: a cable name (or the start of one), or its number in the --list output\n"
    "MODE:  jtag, socket, ps (passive serial) or as (active serial); with --chain the\n"
    "       chain file's header gives the mode when --mode is not given\n"
    "OPS:   a comma-separated list of program, verify, blank_check, examine, secure,\n"
    "       erase, checksum\n"
    "A relative programming-file path in a chain file is taken from the current folder,\n"
    "else from the chain file's folder.\n"
    "Exit status: 0 success, 1 the run failed, 2 a usage error.\n";

const struct {
    const char* name;
    PGM_PROGRAMMING_MODE mode;
} MODES[] = {
    {"ps", PGM_MODE_PASSIVE_SERIAL},
    {"socket", PGM_MODE_IN_SOCKET},
    {"jtag", PGM_MODE_JTAG},
    {"as", PGM_MODE_ACTIVE_SERIAL},
};

const struct {
    const char* name;
    unsigned bit;
} OPERATIONS[] = {
    {"program", PGM_OP_PROGRAM}, {"verify", PGM_OP_VERIFY}, {"blank_check", PGM_OP_BLANK_CHECK},
    {"examine", PGM_OP_EXAMINE}, {"secure", PGM_OP_SECURE}, {"checksum", PGM_OP_CHECKSUM},
    {"erase", PGM_OP_ERASE},
};

// The engine's "not supported in the selected programming mode" message.
constexpr unsigned DEVICE_IS_NOT_SUPP_ID = 24306;

const char* mode_word(PGM_PROGRAMMING_MODE mode)
{
    for (const auto& m : MODES)
        if (m.mode == mode)
            return m.name;
    return "?";
}

struct Options {
    bool list = false;
    bool stats = false;
    bool help = false;
    bool version = false;
    std::string bench, cable, mode, chain, device, file, ops;
};

int usage_error(const std::string& what)
{
    std::fprintf(stderr, "pgm_host: %s\n(pgm_host --help shows the usage)\n", what.c_str());
    return 2;
}

bool parse_options(int argc, char** argv, Options& o, std::string& error)
{
    const struct {
        const char* name;
        std::string Options::*field;
    } valued[] = {
        {"--bench", &Options::bench}, {"--cable", &Options::cable},   {"--mode", &Options::mode},
        {"--chain", &Options::chain}, {"--device", &Options::device}, {"--file", &Options::file},
        {"--op", &Options::ops},
    };
    const struct {
        const char* name;
        bool Options::*field;
    } flags[] = {
        {"--list", &Options::list}, {"--stats", &Options::stats},     {"--help", &Options::help},
        {"-h", &Options::help},     {"--version", &Options::version},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool known = false;
        for (const auto& f : flags)
            if (arg == f.name) {
                o.*f.field = true;
                known = true;
            }
        for (const auto& v : valued)
            if (arg == v.name) {
                if (i + 1 >= argc) {
                    error = "missing value for " + arg;
                    return false;
                }
                o.*v.field = argv[++i];
                known = true;
            }
        if (!known) {
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    return true;
}

// The operation mask of a list such as "program,verify"; false with the
// word at fault.
bool parse_operations(const std::string& text, unsigned& mask, std::string& bad)
{
    mask = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (const auto& op : OPERATIONS)
            if (word == op.name) {
                mask |= op.bit;
                known = true;
            }
        if (!known) {
            bad = word;
            return false;
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

std::string operation_words(unsigned mask)
{
    std::string out;
    for (const auto& op : OPERATIONS)
        if (mask & op.bit)
            out += (out.empty() ? "" : ",") + std::string(op.name);
    return out.empty() ? "none" : out;
}

// Progress: a bar on a terminal, plain percentage lines otherwise, one
// line for each change of the percentage (the engine reports the same
// percentage many times over).
bool g_tty = false;
bool g_bar_open = false;
long g_last_percent = -1;
void show_progress(unsigned percent)
{
    if (!g_tty && long(percent) == g_last_percent)
        return;
    g_last_percent = long(percent);
    if (g_tty) {
        int filled = int(percent > 100 ? 100 : percent) / 2;
        std::fprintf(stdout, "\r[%-50.*s] %3u%%", filled, "##################################################", percent);
        g_bar_open = percent < 100;
        if (percent >= 100)
            std::fputc('\n', stdout);
    } else {
        std::fprintf(stdout, "progress %u%%\n", percent);
    }
    std::fflush(stdout);
}

// Errors and warnings to standard error, information and debug lines to
// standard output; a progress bar in the way is cleared first.
class PrintingSink : public MSG_SINK {
public:
    void take(const MSG_RECORD& record) override
    {
        const bool trouble = record.kind == MSG_RECORD::ERROR || record.kind == MSG_RECORD::WARNING ||
                             record.kind == MSG_RECORD::INTERNAL_ERROR;
        if (record.kind == MSG_RECORD::ERROR || record.kind == MSG_RECORD::INTERNAL_ERROR)
            ++errors;
        if (record.id == DEVICE_IS_NOT_SUPP_ID)
            not_supported = true;
        if (g_tty && g_bar_open) {
            std::fputs("\r\033[K", stdout);
            std::fflush(stdout);
        }
        std::FILE* out = trouble ? stderr : stdout;
        std::fprintf(out, "%s\n", msg_format_record(record).c_str());
        std::fflush(out);
    }

    unsigned errors = 0;
    bool not_supported = false;
};

// Installs the sink for the life of the object.
class SinkScope {
public:
    explicit SinkScope(PrintingSink& sink) { msg_set_sink(&sink); }
    ~SinkScope() { msg_set_sink(nullptr); }
};

bool all_digits(const std::string& text)
{
    return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A cable by name or by its number in the --list output.
bool find_cable(const std::string& name, TAPX_HARDWARE& hardware)
{
    const TAPX_ERROR error = all_digits(name) ? tapx_find_hardware(unsigned(std::stoul(name)), &hardware, 0)
                                              : tapx_find_hardware(name.c_str(), &hardware, 0);
    if (error == TAPX_ERR_SEVERAL_MATCH)
        std::fprintf(stderr, "pgm_host: several cables match '%s'; give more of the name (see --list)\n",
                     name.c_str());
    else if (error != 0)
        std::fprintf(stderr, "pgm_host: no cable '%s' (see --list)\n", name.c_str());
    return error == 0;
}

// Loads the bench (PGM_SIM_BENCH, else the default one) and hands it to the
// JTAG server, so that a bad bench file is said once, here, and not again
// by the server. Null when the file cannot be used.
std::shared_ptr<sim::Bench> load_bench()
{
    std::string error;
    std::shared_ptr<sim::Bench> bench = sim::Bench::from_environment(
        [](const std::string& part, sim::DeviceDesc& desc) { return tapx_sim_part_desc(part, desc); }, &error);
    if (!bench) {
        std::fprintf(stderr, "pgm_host: the bench file cannot be used: %s\n", error.c_str());
        return nullptr;
    }
    tapx_sim_use_bench(bench);
    return bench;
}

// The devices the cable's chain shows: 0, or the server's error of the
// read or of the chain's release (no records then).
TAPX_ERROR read_chain(TAPX_CHAIN* chain, std::vector<TAPX_DEVICE>& records)
{
    records.clear();
    unsigned count = 0;
    TAPX_ERROR error = tapx_lock_chain(chain, 1000);
    if (error != 0)
        return error;
    error = tapx_read_device_chain(chain, &count, nullptr, true);
    // The first call only counts; an empty chain needs no second.
    if (error == TAPX_ERR_BUFFER_TOO_SMALL && count == 0)
        error = 0;
    if (error == TAPX_ERR_BUFFER_TOO_SMALL) {
        records.resize(count);
        error = tapx_read_device_chain(chain, &count, records.data(), true);
        records.resize(error == 0 ? count : 0);
    }
    // A refused release is the chain's problem as much as a refused read.
    const TAPX_ERROR unlocked = tapx_unlock_chain(chain);
    if (error == 0 && unlocked != 0)
        records.clear();
    return error != 0 ? error : unlocked;
}

// Why a chain cannot be read, in a user's words.
std::string chain_problem(TAPX_ERROR error, TAPX_CHAIN* chain)
{
    const char* info = tapx_get_error_info();
    const sim::Cable* cable = tapx_sim_cable(chain);
    switch (error) {
    case TAPX_ERR_CHAIN_IN_USE:
        if (cable && !cable->chain_holder().empty())
            return "the chain is locked by another client of the JTAG server (" + cable->chain_holder() + ")";
        return "the chain is locked by another client of the JTAG server";
    case TAPX_ERR_CHAIN_HELD:
        return std::string("the chain is held by ") + (info ? info : "another application");
    case TAPX_ERR_BAD_CHAIN:
        return std::string("the chain scan failed: ") + (info ? info : "the chain does not answer");
    case TAPX_ERR_HARDWARE_UNAVAILABLE:
        return "the cable cannot be reached";
    default:
        return "the chain cannot be read (JTAG server error " + std::to_string(error) + ")";
    }
}

int list_cables()
{
    const std::shared_ptr<sim::Bench> bench = load_bench();
    if (!bench)
        return 1;
    int status = 0;
    unsigned index = 1;
    for (;; ++index) {
        TAPX_HARDWARE hardware{};
        if (tapx_find_hardware(index, &hardware, 0) != 0)
            break;
        std::printf("%u) %s\n", index, hardware.hardware_name);
        std::vector<TAPX_DEVICE> records;
        const TAPX_ERROR error = read_chain(hardware.chain, records);
        if (error != 0) {
            std::printf("  no devices: %s\n", chain_problem(error, hardware.chain).c_str());
            status = 1;
            continue;
        }
        if (records.empty()) {
            std::printf("  no devices: TDO reads all ones: TDO is stuck at 1 (or nothing is connected)\n");
            status = 1;
        }
        for (unsigned i = 0; i < records.size(); ++i) {
            const PGM_DEVICE* device = records[i].idcode ? PGM_DEVICE_INDEX::lookup_device(records[i].idcode, false)
                                                         : nullptr;
            std::printf("  %u: %08X  IR %u  %s\n", i + 1, records[i].idcode, unsigned(records[i].ir_length),
                        device ? device->get_name().c_str()
                               : (records[i].idcode ? "unknown IDCODE" : "(no IDCODE)"));
        }
    }
    if (index == 1) {
        if (bench->cable_count() == 0)
            std::fprintf(stderr, "pgm_host: the bench has no cable\n");
        else
            std::fprintf(stderr, "pgm_host: no cable is plugged in (the bench's %zu cable%s unplugged)\n",
                         bench->cable_count(), bench->cable_count() == 1 ? " is" : "s are all");
        return 1;
    }
    return status;
}

// The single-device form in JTAG mode: the chain must hold that device
// alone. A chain of more devices gets the engine's chain-length message, as
// the engine itself would post it when an algorithm claims the cable, but
// for every family alike and before any algorithm runs. A chain that cannot
// be read, or shows no devices, is left to the engine to report. (A Kex
// file is not held to this: its byte code drives the whole chain.)
bool chain_holds_one_device(TAPX_CHAIN* chain)
{
    std::vector<TAPX_DEVICE> records;
    if (read_chain(chain, records) != 0 || records.size() <= 1)
        return true;
    pgme_post_msg(MSG_PGME::E::CHAIN_LENGTH_MISMATCH(1, int(records.size())));
    std::fprintf(stderr,
                 "pgm_host: the run failed: the cable's chain holds %zu devices; --device programs a chain of "
                 "that device alone (describe the whole chain with --chain)\n",
                 records.size());
    return false;
}

void print_stats(TAPX_CHAIN* chain)
{
    sim::Cable* cable = tapx_sim_cable(chain);
    if (!cable)
        return;
    const sim::CableStats& s = cable->stats();
    std::printf("cable statistics: %llu TCK, %llu IR scans, %llu DR scans, %llu flushes, %llu bits shifted, "
                "%llu passive-serial bits\n",
                (unsigned long long)s.tck, (unsigned long long)s.ir_scans, (unsigned long long)s.dr_scans,
                (unsigned long long)s.flushes, (unsigned long long)s.bits_shifted,
                (unsigned long long)s.passive_serial_bits);
}

// Whether one element alone passes the engine's chain check in `mode`; its
// tap position is put back, since the check renumbers.
bool element_accepted(PGME_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode, PGM_CHAIN_ELEMENT* element,
                      unsigned mask)
{
    const unsigned saved_mask = element->get_operation_mask();
    const unsigned saved_position = element->get_tap_position();
    element->set_operation_mask(mask);
    std::vector<PGM_CHAIN_ELEMENT*> one{element};
    const bool ok = programmer.check_chain(mode, &one);
    element->set_operation_mask(saved_mask);
    element->set_tap_position(saved_position);
    return ok;
}

// What the engine refused, in words: the first element whose operations its
// device does not take in the mode, naming the operations at fault and the
// ones it takes. Empty when every element is accepted.
std::string refused_element(PGME_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode,
                            const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (size_t i = 0; i < chain.size(); ++i) {
        PGM_CHAIN_ELEMENT* element = chain[i];
        const unsigned mask = element->get_operation_mask();
        if (element_accepted(programmer, mode, element, mask))
            continue;
        unsigned refused = 0, taken = 0;
        for (const auto& op : OPERATIONS)
            (element_accepted(programmer, mode, element, op.bit) ? taken : refused) |= op.bit;
        const std::string name = element->get_device() ? element->get_device()->get_name() : "?";
        std::string text = "device " + std::to_string(i + 1) + " (" + name + ") does not take ";
        text += (mask & refused) ? "'" + operation_words(mask & refused) + "'"
                                 : "the operations '" + operation_words(mask) + "' together";
        text += std::string(" in ") + mode_word(mode) + " mode";
        text += taken ? "; there it takes " + operation_words(taken) : "; it takes no operation in that mode";
        return text;
    }
    return std::string();
}

// The line that closes a failed run.
void explain_failure(PGME_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode,
                     const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PrintingSink& sink)
{
    std::string why = refused_element(programmer, mode, chain);
    if (!why.empty())
        why = "refused: " + why;
    else if (sink.not_supported)
        why = std::string("no device of the chain has work that ") + mode_word(mode) +
              " mode can do (check the mode, and each device's operations and file)";
    else if (sink.errors == 0)
        why = "the engine gave no reason";
    else
        why = "see the messages above";
    std::fprintf(stderr, "pgm_host: the run failed: %s\n", why.c_str());
}

bool find_mode(const std::string& word, PGM_PROGRAMMING_MODE& mode)
{
    for (const auto& m : MODES)
        if (word == m.name) {
            mode = m.mode;
            return true;
        }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    std::string error;
    if (argc < 2)
        return usage_error("nothing to do");
    if (!parse_options(argc, argv, o, error))
        return usage_error(error);
    if (o.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (o.version) {
        std::printf("pgm_host %s\n", PGM_VERSION);
        return 0;
    }
    if (!o.bench.empty())
        setenv("PGM_SIM_BENCH", o.bench.c_str(), 1);
    g_tty = isatty(STDOUT_FILENO);
    PrintingSink sink;
    SinkScope sink_scope(sink);
    if (o.list)
        return list_cables();

    if (o.cable.empty())
        return usage_error("--cable is needed");
    if (o.chain.empty() == o.device.empty())
        return usage_error("give either --chain or --device with --file and --op");
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    if (!o.mode.empty() && !find_mode(o.mode, mode))
        return usage_error("unknown mode '" + o.mode + "'");

    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    if (!o.chain.empty()) {
        PGM_PROGRAMMING_MODE file_mode = mode;
        unsigned reserved = 0;
        const bool read = PGMIO_CDF::read(FIO_PATH(o.chain), file_mode, chain, reserved, nullptr, false);
        for (PGM_CHAIN_ELEMENT* element : chain)
            owned.emplace_back(element);
        if (!read) {
            std::fprintf(stderr, "pgm_host: the chain file '%s' cannot be used\n", o.chain.c_str());
            return 1;
        }
        if (!o.mode.empty() && file_mode != mode)
            return usage_error("the chain file '" + o.chain + "' is for " + mode_word(file_mode) +
                               " mode (its header), but --mode is '" + o.mode + "'");
        mode = file_mode;
        for (PGM_CHAIN_ELEMENT* element : chain)
            if (!element->get_file_path().fullpath().empty() &&
                !PGM_CHAIN_ELEMENT::create_chain_element(element, true, nullptr, true, PGMIO_CONFIG_SCHEME_PS, false,
                                                         false, false)) {
                std::fprintf(stderr, "pgm_host: the programming file '%s' cannot be used\n",
                             element->get_file_path().fullpath().c_str());
                return 1;
            }
    } else {
        if (o.mode.empty())
            return usage_error("--device needs --mode");
        unsigned mask = 0;
        std::string bad;
        if (o.file.empty() || o.ops.empty())
            return usage_error("--device needs --file and --op");
        if (!parse_operations(o.ops, mask, bad))
            return usage_error("unknown operation '" + bad + "'");
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(o.device.c_str(), nullptr);
        if (!device)
            return usage_error("unknown device '" + o.device + "'");
        owned.emplace_back(new PGM_CHAIN_ELEMENT(device));
        owned.back()->set_operation_mask(mask);
        owned.back()->set_file_path(FIO_PATH(o.file));
        if (!PGM_CHAIN_ELEMENT::create_chain_element(owned.back().get(), true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                     false, false, false)) {
            std::fprintf(stderr, "pgm_host: the programming file '%s' cannot be used\n", o.file.c_str());
            return 1;
        }
        chain.push_back(owned.back().get());
    }

    if (!load_bench())
        return 1;
    TAPX_HARDWARE hardware{};
    if (!find_cable(o.cable, hardware))
        return 1;
    PGME_PROGRAMMER programmer;
    // The engine checks the device's operations before it reads the chain;
    // so does the single-device form, and leaves a refusal to the engine.
    const FIO_EXTENSION_TYPE file_type = fio_get_extension_type(FIO_PATH(o.file).extension());
    const bool kex = file_type == FIO_EXTENSION_TYPE_KBC || file_type == FIO_EXTENSION_TYPE_KBX;
    if (!o.device.empty() && mode == PGM_MODE_JTAG && !kex && programmer.check_chain(mode, &chain) &&
        !chain_holds_one_device(hardware.chain))
        return 1;
    // --stats counts the engine's run alone, not the host's look at the chain.
    if (sim::Cable* cable = tapx_sim_cable(hardware.chain))
        cable->reset_stats();
    programmer.set_progress_func(show_progress);
    // A cable that cannot be selected is the engine's to report.
    programmer.set_hardware(hardware.persistent_id);
    const bool ok = programmer.engage(mode, &chain, false, nullptr);
    if (!ok)
        explain_failure(programmer, mode, chain, sink);
    if (o.stats)
        print_stats(hardware.chain);
    return ok ? 0 : 1;
}
