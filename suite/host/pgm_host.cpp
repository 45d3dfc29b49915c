// pgm_host: a small host programmer application. It selects a cable of the
// bench, builds the chain from a chain-description file or from one device
// and its programming file, runs one engage, draws the progress and prints
// every posted message.
//
//   pgm_host --list
//   pgm_host --cable NAME --mode jtag|socket|ps|as --chain FILE [--stats]
//   pgm_host --cable NAME --mode MODE --device NAME --file FILE --op program,verify,... [--stats]
//   common: --bench FILE (else PGM_SIM_BENCH, else the default bench)
//
// Exit status: 0 success, 1 the run failed, 2 a usage error.
#include "pgm_chain_element.h"
#include "pgm_device_index.h"
#include "pgme_engine.h"
#include "pgmio_cdf.h"
#include "sim_cable.h"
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

namespace {

const char* const USAGE =
    "usage: pgm_host --list [--bench FILE]\n"
    "       pgm_host --cable NAME --mode jtag|socket|ps|as --chain FILE [--stats] [--bench FILE]\n"
    "       pgm_host --cable NAME --mode jtag|socket|ps|as --device NAME --file FILE --op OPS [--stats]\n"
    "                [--bench FILE]\n"
    "OPS: a comma-separated list of program, verify, blank_check, examine, secure, erase, checksum\n";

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

struct Options {
    bool list = false;
    bool stats = false;
    std::string bench, cable, mode, chain, device, file, ops;
};

int usage_error(const char* what)
{
    std::fprintf(stderr, "pgm_host: %s\n%s", what, USAGE);
    return 2;
}

bool parse_options(int argc, char** argv, Options& o, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                error = "missing value for " + arg;
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (arg == "--list")
            o.list = true;
        else if (arg == "--stats")
            o.stats = true;
        else if (arg == "--bench" || arg == "--cable" || arg == "--mode" || arg == "--chain" || arg == "--device" ||
                 arg == "--file" || arg == "--op") {
            std::string* fields[] = {&o.bench, &o.cable, &o.mode, &o.chain, &o.device, &o.file, &o.ops};
            const char* names[] = {"--bench", "--cable", "--mode", "--chain", "--device", "--file", "--op"};
            for (size_t f = 0; f < 7; ++f)
                if (arg == names[f] && !value(*fields[f]))
                    return false;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

bool parse_operations(const std::string& text, unsigned& mask)
{
    mask = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (const auto& op : OPERATIONS)
            if (word == op.name) {
                mask |= op.bit;
                known = true;
            }
        if (!known)
            return false;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return mask != 0;
}

// Progress: a bar on a terminal, plain percentage lines otherwise.
bool g_tty = false;
void show_progress(unsigned percent)
{
    if (g_tty) {
        int filled = int(percent > 100 ? 100 : percent) / 2;
        std::fprintf(stdout, "\r[%-50.*s] %3u%%", filled, "##################################################", percent);
        if (percent >= 100)
            std::fputc('\n', stdout);
    } else {
        std::fprintf(stdout, "progress %u%%\n", percent);
    }
    std::fflush(stdout);
}

// Messages interleave with the progress bar on the same output.
class PrintingSink : public MSG_SINK {
public:
    void take(const MSG_RECORD& record) override
    {
        if (g_tty)
            std::fputs("\r\033[K", stdout);
        std::fprintf(stdout, "%s\n", msg_format_record(record).c_str());
        std::fflush(stdout);
    }
};

bool find_cable(const std::string& name, TAPX_HARDWARE& hardware)
{
    TAPX_ERROR error = tapx_find_hardware(name.c_str(), &hardware, 0);
    if (error == 1)
        std::fprintf(stderr, "pgm_host: several cables match '%s'\n", name.c_str());
    else if (error != 0)
        std::fprintf(stderr, "pgm_host: no cable '%s'\n", name.c_str());
    return error == 0;
}

int list_cables()
{
    for (unsigned index = 1;; ++index) {
        TAPX_HARDWARE hardware{};
        if (tapx_find_hardware(index, &hardware, 0) != 0)
            break;
        std::printf("%u) %s\n", index, hardware.hardware_name);
        unsigned count = 0;
        std::vector<TAPX_DEVICE> records;
        if (tapx_lock_chain(hardware.chain, 1000) == 0) {
            if (tapx_read_device_chain(hardware.chain, &count, nullptr, true) == 47) {
                records.resize(count);
                tapx_read_device_chain(hardware.chain, &count, records.data(), true);
            }
            tapx_unlock_chain(hardware.chain);
        }
        for (unsigned i = 0; i < records.size(); ++i) {
            const PGM_DEVICE* device = records[i].idcode ? PGM_DEVICE_INDEX::lookup_device(records[i].idcode, false)
                                                         : nullptr;
            std::printf("  %u: %08X  IR %u  %s\n", i + 1, records[i].idcode, unsigned(records[i].ir_length),
                        device ? device->get_name().c_str() : (records[i].idcode ? "unknown" : "(no IDCODE)"));
        }
    }
    return 0;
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

} // namespace

int main(int argc, char** argv)
{
    Options o;
    std::string error;
    if (argc < 2)
        return usage_error("nothing to do");
    if (!parse_options(argc, argv, o, error))
        return usage_error(error.c_str());
    if (!o.bench.empty())
        setenv("PGM_SIM_BENCH", o.bench.c_str(), 1);
    g_tty = isatty(STDOUT_FILENO);
    if (o.list)
        return list_cables();

    if (o.cable.empty() || o.mode.empty())
        return usage_error("--cable and --mode are needed");
    const PGM_PROGRAMMING_MODE* mode = nullptr;
    for (const auto& m : MODES)
        if (o.mode == m.name)
            mode = &m.mode;
    if (!mode)
        return usage_error("unknown mode");
    if (o.chain.empty() == o.device.empty())
        return usage_error("give either --chain or --device with --file and --op");

    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PrintingSink sink;
    msg_set_sink(&sink);
    if (!o.chain.empty()) {
        PGM_PROGRAMMING_MODE file_mode = *mode;
        unsigned reserved = 0;
        bool read = PGMIO_CDF::read(FIO_PATH(o.chain), file_mode, chain, reserved, nullptr, true);
        for (PGM_CHAIN_ELEMENT* element : chain)
            owned.emplace_back(element);
        if (!read) {
            msg_set_sink(nullptr);
            return 1;
        }
    } else {
        unsigned mask;
        if (o.file.empty() || !parse_operations(o.ops, mask)) {
            msg_set_sink(nullptr);
            return usage_error("--device needs --file and --op with known operations");
        }
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(o.device.c_str(), nullptr);
        if (!device) {
            msg_set_sink(nullptr);
            std::fprintf(stderr, "pgm_host: unknown device '%s'\n", o.device.c_str());
            return 2;
        }
        owned.emplace_back(new PGM_CHAIN_ELEMENT(device));
        owned.back()->set_operation_mask(mask);
        owned.back()->set_file_path(FIO_PATH(o.file));
        if (!PGM_CHAIN_ELEMENT::create_chain_element(owned.back().get(), true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                     false, false, false)) {
            msg_set_sink(nullptr);
            return 1;
        }
        chain.push_back(owned.back().get());
    }

    TAPX_HARDWARE hardware{};
    if (!find_cable(o.cable, hardware)) {
        msg_set_sink(nullptr);
        return 1;
    }
    PGME_PROGRAMMER programmer;
    programmer.set_progress_func(show_progress);
    // A cable that cannot be selected is the engine's to report.
    programmer.set_hardware(hardware.persistent_id);
    bool ok = programmer.engage(*mode, &chain, false, nullptr);
    msg_set_sink(nullptr);
    if (o.stats)
        print_stats(hardware.chain);
    return ok ? 0 : 1;
}
