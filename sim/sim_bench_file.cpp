// The bench-file reader (the format is in sim_bench.h).
#include "sim_bench.h"

#include "sim_fpga.h"
#include "sim_fpga_flash.h"
#include "sim_sdm.h"
#include "sim_hub.h"
#include "sim_key_fpga.h"
#include "sim_pr_node.h"
#include "sim_kedra.h"
#include "sim_zenti.h"
#include "sim_lorix2.h"
#include "sim_torvil.h"
#include "sim_sfl_node.h"
#include "sim_socket_flash.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <initializer_list>
#include <utility>

namespace sim {

namespace {

struct Line {
    std::vector<std::string> words;           // positional arguments, keyword first
    std::map<std::string, std::string> keys;  // key=value arguments
};

bool split_line(const std::string& text, Line& line, std::string& why)
{
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '#')
            break;
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        std::string word;
        bool quoted = false;
        if (c == '"') {
            size_t end = text.find('"', i + 1);
            if (end == std::string::npos) {
                why = "unterminated quoted text";
                return false;
            }
            word = text.substr(i + 1, end - i - 1);
            i = end + 1;
            quoted = true;
        } else {
            size_t end = i;
            while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' && text[end] != '#')
                ++end;
            word = text.substr(i, end - i);
            i = end;
        }
        size_t eq = quoted ? std::string::npos : word.find('=');
        if (eq != std::string::npos && eq > 0) {
            std::string value = word.substr(eq + 1);
            if (!value.empty() && value[0] == '"') {
                // key="text with blanks"
                size_t start = i - word.size() + eq + 2;
                size_t end = text.find('"', start);
                if (end == std::string::npos) {
                    why = "unterminated quoted text";
                    return false;
                }
                value = text.substr(start, end - start);
                i = end + 1;
            }
            line.keys[word.substr(0, eq)] = value;
        } else {
            line.words.push_back(word);
        }
    }
    return true;
}

bool parse_number(const std::string& text, uint64_t& value)
{
    if (text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || !end || *end)
        return false;
    value = v;
    return true;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t v;
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])) || !parse_number("0x" + text.substr(i, 2), v))
            return false;
        bytes.push_back(uint8_t(v));
    }
    return true;
}

// The longest plain data register a bench may give a device (2 MB of bits);
// streams longer than that are the device models' own registers.
constexpr uint64_t MAX_REGISTER_BITS = uint64_t(1) << 24;

// A raw bitstream file's bytes: at most `max_bytes`. False with `why` when it
// cannot be read.
bool read_bitstream_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>& bytes, std::string& why)
{
    std::string text;
    if (!read_bounded_file(path, max_bytes, "bitstream file", text, why))
        return false;
    bytes.assign(text.begin(), text.end());
    return true;
}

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

// The device being described: it joins the chain at the next device or
// cable statement (or at the end), once its opcodes are known. Its
// statements gather what they say here; the reader starts the next device
// from a fresh one. (The fields keep the reader's member names: the
// statements fill them as the reader's own.)
struct PendingDevice {
    bool m_have_device = false;
    DeviceDesc m_desc;
    std::shared_ptr<RegisterBank> m_registers;
    int m_stuck = -1;
    std::shared_ptr<DebugHub> m_hub;
    std::shared_ptr<SflLoaderNode> m_loader;
    bool m_has_stream = false;
    std::vector<uint8_t> m_stream; // what the device's FPGA model expects
    std::unique_ptr<FpgaKnobs> m_fpga;
    std::unique_ptr<KeyBlock> m_key;
    std::unique_ptr<DoneBits> m_done_bits;
    std::unique_ptr<SdmKnobs> m_sdm;
};

class Reader : private PendingDevice {
public:
    Reader(Bench& bench, const PartResolver& resolver, const std::string& folder)
        : m_bench(bench), m_resolver(resolver), m_folder(folder)
    {
    }

    bool statement(const Line& line, std::string& why);
    bool finish(std::string& why);

private:
    bool number(const Line& line, const std::string& key, uint64_t& value, std::string& why, uint64_t max = 0xFFFFFFFFull);
    bool word_number(const Line& line, size_t index, uint64_t& value, std::string& why, uint64_t max = 0xFFFFFFFFull);
    bool need_cable(std::string& why);
    bool need_device(std::string& why);
    // The device above onto the cable's chain with its models.
    bool flush_device(std::string& why);
    std::string path_of(const std::string& path) const;
    // The serial flash of a flash, as_flash or socket_flash statement.
    bool spi_flash_part(const Line& line, SpiFlashPart& part, std::string& why);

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

    // --- The cable's statements, its chain's devices and their TAPs.
    bool cable_statement(const Line& line, std::string& why);
    bool param_statement(const Line& line, std::string& why);
    bool auto_adjust_statement(const Line& line, std::string& why);
    bool unplugged_statement(const Line& line, std::string& why);
    bool hold_statement(const Line& line, std::string& why);
    bool fault_statement(const Line& line, std::string& why);
    bool device_statement(const Line& line, std::string& why);
    bool opcode_statement(const Line& line, std::string& why);
    bool register_statement(const Line& line, std::string& why);
    bool stuck_statement(const Line& line, std::string& why);
    static bool has_registers(const PendingDevice& device);
    static void make_registers(const PendingDevice& device, Tap& tap);
    static void make_kedra(const PendingDevice& device, Tap& tap);

    // --- The debug hub and its serial-flash loader; the serial flashes on
    // the cable's active-serial port and in the adapter's socket.
    bool hub_statement(const Line& line, std::string& why);
    bool node_statement(const Line& line, std::string& why);
    bool loader_statement(const Line& line, std::string& why);
    bool flash_statement(const Line& line, std::string& why);
    bool as_flash_statement(const Line& line, std::string& why);
    bool adapter_statement(const Line& line, std::string& why);
    bool socket_flash_statement(const Line& line, std::string& why);
    static bool has_hub(const PendingDevice& device);
    static void make_hub(const PendingDevice& device, Tap& tap);

    // --- The FPGAs: passive-serial FPGAs, the SRAM FPGA's bitstream and
    // knobs, its key block and done bits, the partial-reconfiguration
    // controller on its hub.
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

    // --- The secure device manager: its knobs, quad-SPI flashes and
    // remote-update state.
    bool sdm_statement(const Line& line, std::string& why);
    bool qspi_statement(const Line& line, std::string& why);
    bool rsu_statement(const Line& line, std::string& why);
    static void make_sdm(const PendingDevice& device, Tap& tap);

    Bench& m_bench;
    const PartResolver& m_resolver;
    std::string m_folder;
    Cable* m_cable = nullptr;
};

// Every statement of the format, in the order sim_bench.h lists them, with
// what it needs above it.
const Reader::Statement Reader::STATEMENTS[] = {
    {"cable", &Reader::cable_statement, Needs::Nothing},
    {"param", &Reader::param_statement, Needs::Cable},
    {"auto_adjust", &Reader::auto_adjust_statement, Needs::Cable},
    {"unplugged", &Reader::unplugged_statement, Needs::Cable},
    {"hold", &Reader::hold_statement, Needs::Cable},
    {"fault", &Reader::fault_statement, Needs::Cable},
    {"device", &Reader::device_statement, Needs::Cable},
    {"opcode", &Reader::opcode_statement, Needs::Device},
    {"register", &Reader::register_statement, Needs::Device},
    {"stuck", &Reader::stuck_statement, Needs::Device},
    {"hub", &Reader::hub_statement, Needs::Device},
    {"node", &Reader::node_statement, Needs::Device},
    {"loader", &Reader::loader_statement, Needs::Device},
    {"flash", &Reader::flash_statement, Needs::Device},
    {"as_flash", &Reader::as_flash_statement, Needs::Cable},
    {"adapter", &Reader::adapter_statement, Needs::Cable},
    {"socket_flash", &Reader::socket_flash_statement, Needs::Cable},
    {"passive_serial", &Reader::passive_serial_statement, Needs::Cable},
    {"bitstream", &Reader::bitstream_statement, Needs::Device},
    // The device models' statements.
    {"fpga", &Reader::fpga_statement, Needs::Device},
    {"key", &Reader::key_statement, Needs::Device},
    {"pr_node", &Reader::pr_node_statement, Needs::Device},
    {"sdm", &Reader::sdm_statement, Needs::Device},
    {"qspi", &Reader::qspi_statement, Needs::Device},
    {"rsu", &Reader::rsu_statement, Needs::Device},
    {"done_bits", &Reader::done_bits_statement, Needs::Device},
};

// Every kind of device model, in the order the device's TAP asks them.
const Reader::ModelKind Reader::MODELS[] = {
    {&Reader::has_registers, &Reader::make_registers},
    {&Reader::has_hub, &Reader::make_hub},
    {&Reader::described<SramFpga>, &Reader::make_sram_fpga},
    {&Reader::described<SdmDevice>, &Reader::make_sdm},
    {&Reader::has_key, &Reader::make_key},
    {&Reader::has_done_bits, &Reader::make_done_bits},
    {&Reader::described<Lorix2Device>, &Reader::make_described<Lorix2Device>},
    {&Reader::described<TorvilDevice>, &Reader::make_described<TorvilDevice>},
    {&Reader::described<KedraDevice>, &Reader::make_kedra},
    {&Reader::described<ZentiDevice>, &Reader::make_described<ZentiDevice>},
};

bool Reader::number(const Line& line, const std::string& key, uint64_t& value, std::string& why, uint64_t max)
{
    auto it = line.keys.find(key);
    if (it == line.keys.end())
        return true;
    if (!parse_number(it->second, value) || value > max) {
        why = "bad number '" + it->second + "' for " + key;
        return false;
    }
    return true;
}

bool Reader::word_number(const Line& line, size_t index, uint64_t& value, std::string& why, uint64_t max)
{
    if (index >= line.words.size()) {
        why = "'" + line.words[0] + "' needs more arguments";
        return false;
    }
    if (!parse_number(line.words[index], value) || value > max) {
        why = "bad number '" + line.words[index] + "'";
        return false;
    }
    return true;
}

bool Reader::need_cable(std::string& why)
{
    if (m_cable)
        return true;
    why = "no cable statement before this line";
    return false;
}

bool Reader::need_device(std::string& why)
{
    if (m_have_device)
        return true;
    why = "no device statement before this line";
    return false;
}

bool Reader::flush_device(std::string& why)
{
    if (!m_have_device)
        return true;
    if (m_desc.ir_length < 1 || m_desc.ir_length > 255) {
        why = "device '" + m_desc.name + "' needs ir=1..255";
        return false;
    }
    Tap& tap = m_cable->add_device(m_desc);
    for (const ModelKind& kind : MODELS)
        if (kind.describes(*this))
            kind.make(*this, tap);
    tap.set_stuck_tdo(m_stuck);
    static_cast<PendingDevice&>(*this) = PendingDevice();
    return true;
}

// --- Statements of the device models

namespace {

// The cable record's feature bit of an attached programming adapter.
constexpr unsigned ADAPTER_FEATURE = 4;

// The positional words after the keyword, each one of `flags` (set true).
bool take_flags(const Line& line, const std::string& statement,
                std::initializer_list<std::pair<const char*, bool*>> flags, std::string& why)
{
    for (size_t i = 1; i < line.words.size(); ++i) {
        bool known = false;
        for (const auto& flag : flags)
            if (line.words[i] == flag.first) {
                *flag.second = true;
                known = true;
            }
        if (!known) {
            why = "unknown " + statement + " argument '" + line.words[i] + "'";
            return false;
        }
    }
    return true;
}

// Every key= argument of a statement must be one it knows.
bool known_keys(const Line& line, const std::string& statement, std::initializer_list<const char*> keys,
                std::string& why)
{
    for (const auto& key : line.keys) {
        bool known = false;
        for (const char* k : keys)
            known = known || key.first == k;
        if (!known) {
            why = "unknown " + statement + " argument '" + key.first + "='";
            return false;
        }
    }
    return true;
}


// The key block's opcodes by the role names of the device description.
const struct {
    const char* role;
    uint32_t KeyFpgaOpcodes::*field;
} KEY_ROLES[] = {
    {"KEY_ENABLE", &KeyFpgaOpcodes::key_enable},
    {"FUSE_PROGRAM", &KeyFpgaOpcodes::fuse_program},
    {"KEY_NV_SETUP", &KeyFpgaOpcodes::key_nv_setup},
    {"KEY_NV_PROGRAM", &KeyFpgaOpcodes::key_nv_program},
    {"KEY_V_PROGRAM", &KeyFpgaOpcodes::key_v_program},
    {"KEY_STATE", &KeyFpgaOpcodes::key_state},
    {"KEY_SECURE_NV", &KeyFpgaOpcodes::key_secure_nv},
    {"KEY_SECURE_V", &KeyFpgaOpcodes::key_secure_v},
    {"KEY_SECURE_CONFIRM", &KeyFpgaOpcodes::key_secure_confirm},
    {"KEY_NV_ENABLE", &KeyFpgaOpcodes::key_nv_enable},
    {"SECURE_OPTION", &KeyFpgaOpcodes::secure_option},
    {"SECURE_OPTION_CONFIRM", &KeyFpgaOpcodes::secure_option_confirm},
};

const struct {
    const char* name;
    PrControllerNode::StatusBit bit;
} PR_ERRORS[] = {
    {"crc", PrControllerNode::CRC_ERROR},
    {"pr", PrControllerNode::PR_ERROR},
    {"incompatible", PrControllerNode::INFO_BITSTREAM_INCOMPATIBLE_REG},
};

const struct {
    const char* name;
    SdmError error;
} SDM_ERRORS[] = {
    {"unknown_command", SDM_ERR_UNKNOWN_COMMAND}, {"length", SDM_ERR_LENGTH},
    {"state", SDM_ERR_STATE},                     {"argument", SDM_ERR_ARGUMENT},
    {"not_configured", SDM_ERR_NOT_CONFIGURED},   {"refused", SDM_ERR_REFUSED},
    {"no_flash", SDM_ERR_NO_FLASH},               {"data", SDM_ERR_DATA},
};

} // namespace

std::string Reader::path_of(const std::string& path) const
{
    return !path.empty() && path[0] != '/' ? m_folder + path : path;
}

bool Reader::fpga_statement(const Line& line, std::string& why)
{
    if (!SramFpga::describes(m_desc)) {
        why = "fpga needs an SRAM FPGA device (a CONFIG opcode and config_bits)";
        return false;
    }
    if (!m_fpga)
        m_fpga.reset(new FpgaKnobs);
    uint64_t reset_us = m_fpga->power_on_reset_us, idcode = m_fpga->idcode_after_startup, usercode = 0;
    if (!known_keys(line, "fpga", {"power_on_reset_us", "idcode_after_startup", "usercode"}, why) ||
        !take_flags(line, "fpga", {{"conf_done_stuck_low", &m_fpga->conf_done_stuck_low}}, why) ||
        !number(line, "power_on_reset_us", reset_us, why, ~0ull) || !number(line, "idcode_after_startup", idcode, why) ||
        !number(line, "usercode", usercode, why))
        return false;
    m_fpga->power_on_reset_us = reset_us;
    m_fpga->idcode_after_startup = uint32_t(idcode);
    if (line.keys.count("usercode")) {
        m_fpga->has_usercode = true;
        m_fpga->usercode = uint32_t(usercode);
    }
    return true;
}

bool Reader::key_statement(const Line& line, std::string& why)
{
    if (m_key) {
        why = "a device has one key block";
        return false;
    }
    std::unique_ptr<KeyBlock> key(new KeyBlock);
    KeyFpgaConfig& c = key->config;
    uint64_t family = 0, key_bits = c.key_bits, fuse_bits = 0, state = 0, tck = 0;
    bool plain_read = false;
    if (!known_keys(line, "key", {"family", "key_bits", "fuse_bits", "state", "tck"}, why) ||
        !take_flags(line, "key",
                    {{"plain_read", &plain_read},
                     {"refuse_key", &key->refuse_key},
                     {"refuse_security", &key->refuse_security}},
                    why) ||
        !number(line, "family", family, why, 5) || !number(line, "key_bits", key_bits, why, 65536) ||
        !number(line, "fuse_bits", fuse_bits, why, 65536) || !number(line, "state", state, why) ||
        !number(line, "tck", tck, why))
        return false;
    if (!line.keys.count("family") || key_bits == 0) {
        why = "key needs family=0..5 (and key_bits=N > 0)";
        return false;
    }
    c.family = unsigned(family);
    c.key_bits = unsigned(key_bits);
    c.fuse_bits = unsigned(fuse_bits);
    c.initial_state = uint32_t(state);
    c.required_tck_hz = uint32_t(tck);
    c.verified_read = !plain_read;
    m_key = std::move(key);
    return true;
}

bool Reader::pr_node_statement(const Line& line, std::string& why)
{
    if (!m_hub) {
        why = "pr_node needs a hub statement on its device";
        return false;
    }
    uint64_t version = 2, words = 0, first_done = 0;
    bool internal_host = false, enhanced = false, frozen = false, never_ready = false, never_idle = false,
         fifo_stuck = false;
    if (!known_keys(line, "pr_node", {"version", "words", "bitstream", "first_pr_done_word", "error"}, why) ||
        !take_flags(line, "pr_node",
                    {{"internal_host", &internal_host},
                     {"enhanced_decompression", &enhanced},
                     {"frozen", &frozen},
                     {"never_ready", &never_ready},
                     {"never_idle", &never_idle},
                     {"fifo_stuck", &fifo_stuck}},
                    why) ||
        !number(line, "version", version, why, 0xFF) || !number(line, "words", words, why, ~0ull) ||
        !number(line, "first_pr_done_word", first_done, why, ~0ull))
        return false;
    if (version == 0) {
        why = "pr_node needs version=1..255";
        return false;
    }
    if (line.keys.count("words") && line.keys.count("bitstream")) {
        why = "pr_node takes words=N or bitstream=\"PATH\", not both";
        return false;
    }
    auto node = std::make_shared<PrControllerNode>(uint8_t(version));
    node->bitstream_words = size_t(words);
    auto file = line.keys.find("bitstream");
    if (file != line.keys.end()) {
        // The controller counts the 16-bit words of the bitstream it is to get;
        // a region's bitstream is never larger than a whole device's.
        constexpr size_t MAX_PR_BITSTREAM_BYTES = size_t(64) << 20;
        std::vector<uint8_t> bytes;
        if (!read_bitstream_file(path_of(file->second), MAX_PR_BITSTREAM_BYTES, bytes, why))
            return false;
        node->bitstream_words = (bytes.size() + 1) / 2;
    }
    node->internal_host = internal_host;
    node->enhanced_decompression = enhanced;
    node->frozen = frozen;
    node->never_ready = never_ready;
    node->never_idle = never_idle;
    node->fifo_stuck = fifo_stuck;
    if (line.keys.count("first_pr_done_word"))
        node->first_pr_done_word = size_t(first_done);
    auto error = line.keys.find("error");
    if (error != line.keys.end()) {
        const size_t at = error->second.find('@');
        uint64_t word = 0;
        const std::string name = error->second.substr(0, at);
        const PrControllerNode::StatusBit* bit = nullptr;
        for (const auto& e : PR_ERRORS)
            if (name == e.name)
                bit = &e.bit;
        if (!bit || at == std::string::npos || !parse_number(error->second.substr(at + 1), word)) {
            why = "pr_node error= needs crc@WORD, pr@WORD or incompatible@WORD";
            return false;
        }
        node->inject_error(*bit, size_t(word));
    }
    if (m_hub->node_count() >= 255) {
        why = "a hub holds at most 255 nodes";
        return false;
    }
    m_hub->add_node(node);
    return true;
}

bool Reader::sdm_statement(const Line& line, std::string& why)
{
    if (!SdmDevice::describes(m_desc)) {
        why = "sdm needs a device with a manager's mailbox (SDM_COMMAND and SDM_RESPONSE opcodes)";
        return false;
    }
    if (!m_sdm)
        m_sdm.reset(new SdmKnobs);
    if (!known_keys(line, "sdm", {"pmf_status", "fail"}, why) ||
        !take_flags(line, "sdm", {{"unresponsive", &m_sdm->unresponsive}}, why))
        return false;
    auto pmf = line.keys.find("pmf_status");
    if (pmf != line.keys.end()) {
        m_sdm->has_pmf_status = true;
        m_sdm->pmf_status = pmf->second;
    }
    auto fail = line.keys.find("fail");
    if (fail != line.keys.end()) {
        const size_t colon = fail->second.find(':');
        uint64_t code = 0;
        const SdmError* error = nullptr;
        if (colon != std::string::npos)
            for (const auto& e : SDM_ERRORS)
                if (fail->second.substr(colon + 1) == e.name)
                    error = &e.error;
        if (!error || !parse_number(fail->second.substr(0, colon), code) || code > 0x7FF) {
            why = "sdm fail= needs COMMAND:ERROR (a command code and an error name such as refused)";
            return false;
        }
        m_sdm->failures[uint32_t(code)] = *error;
    }
    return true;
}

bool Reader::qspi_statement(const Line& line, std::string& why)
{
    if (!SdmDevice::describes(m_desc)) {
        why = "qspi needs a device with a manager's mailbox";
        return false;
    }
    if (!m_sdm)
        m_sdm.reset(new SdmKnobs);
    QspiFlash flash{0, 0, 0, {}, false};
    uint64_t cs = 0, jedec = 0, bytes = 0;
    if (!known_keys(line, "qspi", {"cs", "jedec", "bytes", "file"}, why) ||
        !take_flags(line, "qspi", {{"secured", &flash.secured}}, why) || !number(line, "cs", cs, why, 7) ||
        !number(line, "jedec", jedec, why, 0xFFFFFF) || !number(line, "bytes", bytes, why, 1ull << 32))
        return false;
    if (!line.keys.count("cs") || !line.keys.count("jedec") || bytes == 0) {
        why = "qspi needs cs=0..7, jedec=ID and bytes=N";
        return false;
    }
    for (const QspiFlash& other : m_sdm->flashes)
        if (other.chip_select == cs) {
            why = "two flashes on chip select " + std::to_string(cs);
            return false;
        }
    auto file = line.keys.find("file");
    if (file != line.keys.end()) {
        std::string text;
        if (!read_bounded_file(path_of(file->second), size_t(bytes), "flash contents file", text, why))
            return false;
        flash.contents.assign(text.begin(), text.end());
    }
    flash.chip_select = unsigned(cs);
    flash.jedec_id = uint32_t(jedec);
    flash.bytes = bytes;
    m_sdm->flashes.push_back(std::move(flash));
    return true;
}

bool Reader::rsu_statement(const Line& line, std::string& why)
{
    if (!SdmDevice::describes(m_desc)) {
        why = "rsu needs a device with a manager's mailbox";
        return false;
    }
    if (!m_sdm)
        m_sdm.reset(new SdmKnobs);
    SdmRsuState& r = m_sdm->rsu;
    const struct {
        const char* key;
        uint64_t max;
        uint64_t* u64;
        uint32_t* u32;
    } fields[] = {
        {"current", ~0ull, &r.current_image, nullptr},      {"failing", ~0ull, &r.failing_image, nullptr},
        {"error", 0xFFFFFFFF, nullptr, &r.error_code},      {"location", 0xFFFFFFFF, nullptr, &r.error_location},
        {"details", 0xFFFFFFFF, nullptr, &r.error_details}, {"source", 2, nullptr, &r.error_source},
        {"dcmf_index", 0xFFFFFFFF, nullptr, &r.dcmf_index}, {"dcmf_version", 0xFFFFFFFF, nullptr, &r.dcmf_version},
        {"acmf_version", 0xFFFFFFFF, nullptr, &r.acmf_version}, {"retry", 0xFFFFFFFF, nullptr, &r.retry_counter},
    };
    if (!take_flags(line, "rsu", {}, why))
        return false;
    for (const auto& key : line.keys) {
        bool known = false;
        for (const auto& f : fields)
            if (key.first == f.key) {
                uint64_t v = 0;
                if (!number(line, f.key, v, why, f.max))
                    return false;
                if (f.u64)
                    *f.u64 = v;
                else
                    *f.u32 = uint32_t(v);
                known = true;
            }
        if (!known) {
            why = "unknown rsu argument '" + key.first + "='";
            return false;
        }
    }
    m_sdm->has_rsu = true;
    return true;
}

// ADDRESS:VALUE pairs, comma-separated.
bool parse_words(const std::string& text, std::vector<FlashFpgaDoneBits::Word>& words)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string pair = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t colon = pair.find(':');
        uint64_t address = 0, value = 0;
        if (colon == std::string::npos || !parse_number(pair.substr(0, colon), address) ||
            !parse_number(pair.substr(colon + 1), value) || address > 0x7FFFFF || value > 0xFFFFFFFF)
            return false;
        words.push_back({uint32_t(address), uint32_t(value)});
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

bool Reader::done_bits_statement(const Line& line, std::string& why)
{
    if (!SramFpga::describes(m_desc)) {
        why = "done_bits needs an SRAM FPGA device";
        return false;
    }
    std::unique_ptr<DoneBits> done(new DoneBits);
    uint64_t fail_after = 0;
    std::vector<FlashFpgaDoneBits::Word> id;
    if (!known_keys(line, "done_bits", {"words", "flash_id", "fail_after"}, why) ||
        !take_flags(line, "done_bits", {{"present", &done->present}}, why) ||
        !number(line, "fail_after", fail_after, why, ~0ull))
        return false;
    auto words = line.keys.find("words");
    auto flash_id = line.keys.find("flash_id");
    if (words == line.keys.end() || flash_id == line.keys.end() || !parse_words(words->second, done->words) ||
        !parse_words(flash_id->second, id) || id.size() != 1) {
        why = "done_bits needs words=ADDRESS:VALUE,... and flash_id=ADDRESS:VALUE";
        return false;
    }
    done->flash_id = id[0];
    if (line.keys.count("fail_after"))
        done->fail_after = size_t(fail_after);
    m_done_bits = std::move(done);
    return true;
}

void Reader::make_sram_fpga(const PendingDevice& device, Tap& tap)
{
    auto fpga = std::make_shared<SramFpga>(device.m_desc);
    if (device.m_has_stream)
        fpga->expect(device.m_stream);
    if (const FpgaKnobs* knobs = device.m_fpga.get()) {
        fpga->conf_done_stuck_low = knobs->conf_done_stuck_low;
        fpga->power_on_reset_us = knobs->power_on_reset_us;
        fpga->idcode_after_startup = knobs->idcode_after_startup;
        if (knobs->has_usercode)
            fpga->design_usercode = knobs->usercode;
    }
    tap.attach(fpga);
}

bool Reader::has_key(const PendingDevice& device)
{
    return device.m_key != nullptr;
}

void Reader::make_key(const PendingDevice& device, Tap& tap)
{
    KeyFpgaConfig config = device.m_key->config;
    for (const auto& role : KEY_ROLES)
        config.opcodes.*role.field = device.m_desc.opcode(role.role);
    auto key = std::make_shared<KeyFpga>(config);
    key->set_refuse_key(device.m_key->refuse_key);
    key->set_refuse_security_option(device.m_key->refuse_security);
    tap.attach(key);
}

bool Reader::has_done_bits(const PendingDevice& device)
{
    return device.m_done_bits != nullptr;
}

void Reader::make_done_bits(const PendingDevice& device, Tap& tap)
{
    const DoneBits& done = *device.m_done_bits;
    auto flash = std::make_shared<FlashFpgaDoneBits>(device.m_desc, done.words, done.flash_id);
    if (done.present)
        for (const auto& w : done.words)
            flash->set_word(w.address, w.value);
    flash->fail_after_programs = done.fail_after;
    tap.attach(flash);
}

void Reader::make_sdm(const PendingDevice& device, Tap& tap)
{
    auto sdm = std::make_shared<SdmDevice>(SdmDevice::config_of(device.m_desc));
    if (const SdmKnobs* knobs = device.m_sdm.get()) {
        sdm->set_unresponsive(knobs->unresponsive);
        if (knobs->has_pmf_status)
            sdm->set_pmf_status(knobs->pmf_status);
        for (const auto& failure : knobs->failures)
            sdm->fail_command(failure.first, failure.second);
        for (const QspiFlash& f : knobs->flashes) {
            SdmFlash& flash = sdm->add_qspi(f.chip_select, f.jedec_id, f.bytes);
            if (!f.contents.empty())
                flash.write(0, f.contents.data(), f.contents.size());
            flash.set_secured(f.secured);
        }
        if (knobs->has_rsu)
            sdm->set_rsu(knobs->rsu);
    }
    tap.attach(sdm);
}

// --- End of the statements of the device models

bool Reader::finish(std::string& why)
{
    return flush_device(why);
}

bool Reader::statement(const Line& line, std::string& why)
{
    for (const Statement& st : STATEMENTS)
        if (line.words[0] == st.keyword) {
            // A device is always on a cable: without one, say that first.
            if (st.needs != Needs::Nothing && !need_cable(why))
                return false;
            if (st.needs == Needs::Device && !need_device(why))
                return false;
            return (this->*st.handle)(line, why);
        }
    why = "unknown statement '" + line.words[0] + "'";
    return false;
}

// --- The cable and what it holds

bool Reader::cable_statement(const Line& line, std::string& why)
{
    if (!flush_device(why))
        return false;
    if (line.words.size() < 2) {
        why = "cable needs a name";
        return false;
    }
    uint64_t pid = 0, features = 0;
    if (!number(line, "pid", pid, why) || !number(line, "features", features, why))
        return false;
    if (pid && m_bench.find_cable(unsigned(pid))) {
        why = "two cables with pid " + std::to_string(pid);
        return false;
    }
    m_cable = &m_bench.add_cable(line.words[1], unsigned(pid), unsigned(features));
    return true;
}

bool Reader::param_statement(const Line& line, std::string& why)
{
    if (line.words.size() < 2) {
        why = "param needs a name";
        return false;
    }
    bool writable = !(line.words.size() > 2 && line.words.back() == "readonly");
    auto bytes = line.keys.find("bytes");
    if (bytes != line.keys.end()) {
        std::vector<uint8_t> data;
        if (!parse_hex_bytes(bytes->second, data)) {
            why = "bad hex bytes '" + bytes->second + "'";
            return false;
        }
        m_cable->define_parameter(line.words[1], data, writable);
        return true;
    }
    uint64_t v = 0;
    if (!word_number(line, 2, v, why))
        return false;
    m_cable->define_parameter(line.words[1], uint32_t(v), writable);
    return true;
}

bool Reader::auto_adjust_statement(const Line& line, std::string& why)
{
    uint64_t v = 0;
    if (!word_number(line, 1, v, why))
        return false;
    m_cable->set_auto_adjust_target(uint32_t(v));
    return true;
}

bool Reader::unplugged_statement(const Line&, std::string&)
{
    m_cable->set_present(false);
    return true;
}

bool Reader::hold_statement(const Line& line, std::string& why)
{
    if (line.words.size() >= 3 && line.words[1] == "chain") {
        m_cable->hold_chain(line.words[2]);
        return true;
    }
    if (line.words.size() >= 4 && line.words[1] == "device") {
        uint64_t v = 0;
        if (!word_number(line, 2, v, why, 254))
            return false;
        m_cable->hold_device(unsigned(v), line.words[3]);
        return true;
    }
    why = "hold needs 'chain \"APP\"' or 'device POSITION \"APP\"'";
    return false;
}

bool Reader::fault_statement(const Line& line, std::string& why)
{
    uint64_t code = 0, times = 1, skip = 0;
    if (line.words.size() < 3) {
        why = "fault needs a call name and a code";
        return false;
    }
    if (!word_number(line, 2, code, why) || !number(line, "times", times, why) || !number(line, "skip", skip, why))
        return false;
    m_bench.faults().inject(line.words[1], uint32_t(code), unsigned(times), unsigned(skip), m_cable->persistent_id());
    return true;
}

// --- The devices of the cable's chain and their TAPs

bool Reader::device_statement(const Line& line, std::string& why)
{
    if (!flush_device(why))
        return false;
    m_desc = DeviceDesc{};
    auto part = line.keys.find("part");
    if (part != line.keys.end()) {
        if (!m_resolver || !m_resolver(part->second, m_desc)) {
            why = "unknown part '" + part->second + "'";
            return false;
        }
    }
    if (line.words.size() >= 2)
        m_desc.name = line.words[1];
    if (m_desc.name.empty()) {
        why = "device needs a name or part=";
        return false;
    }
    uint64_t ir = m_desc.ir_length, idcode = m_desc.idcode, usercode = m_desc.usercode, capture = m_desc.ir_capture;
    if (!number(line, "ir", ir, why, 255) || !number(line, "idcode", idcode, why) ||
        !number(line, "usercode", usercode, why) || !number(line, "ircapture", capture, why, ~0ull))
        return false;
    m_desc.ir_length = unsigned(ir);
    m_desc.idcode = uint32_t(idcode);
    m_desc.usercode = uint32_t(usercode);
    m_desc.ir_capture = capture;
    if (line.keys.count("idcode"))
        m_desc.has_idcode = true;
    for (size_t i = 2; i < line.words.size(); ++i) {
        if (line.words[i] == "noidcode") {
            m_desc.has_idcode = false;
            m_desc.idcode = 0;
        } else {
            why = "unknown device argument '" + line.words[i] + "'";
            return false;
        }
    }
    m_have_device = true;
    return true;
}

bool Reader::opcode_statement(const Line& line, std::string& why)
{
    if (line.words.size() < 3) {
        why = "opcode needs a role and a value";
        return false;
    }
    uint64_t v = 0;
    if (!word_number(line, 2, v, why))
        return false;
    m_desc.opcodes[line.words[1]] = uint32_t(v);
    return true;
}

bool Reader::register_statement(const Line& line, std::string& why)
{
    uint64_t v = 0, bits = 0, capture = 0;
    if (!word_number(line, 1, v, why) || !number(line, "bits", bits, why, ~0ull) ||
        !number(line, "capture", capture, why, ~0ull))
        return false;
    if (bits == 0) {
        why = "register needs bits=N (N > 0)";
        return false;
    }
    if (bits > MAX_REGISTER_BITS) {
        why = "register of " + std::to_string(bits) + " bits is longer than the " + std::to_string(MAX_REGISTER_BITS) +
              " bits a register may have";
        return false;
    }
    if (!m_registers)
        m_registers = std::make_shared<RegisterBank>();
    BitVector cap{size_t(bits)};
    cap.set_u64(0, bits < 64 ? unsigned(bits) : 64, capture);
    m_registers->add(uint32_t(v), size_t(bits), cap);
    return true;
}

bool Reader::stuck_statement(const Line& line, std::string& why)
{
    uint64_t v = 0;
    if (!word_number(line, 1, v, why, 1))
        return false;
    m_stuck = int(v);
    return true;
}

bool Reader::has_registers(const PendingDevice& device)
{
    return device.m_registers != nullptr;
}

void Reader::make_registers(const PendingDevice& device, Tap& tap)
{
    tap.attach(device.m_registers);
}

// A KEDRA device answers on its own TAP, or behind a controller's user
// instructions.
void Reader::make_kedra(const PendingDevice& device, Tap& tap)
{
    attach_kedra(tap, device.m_desc);
}

// --- The debug hub, its nodes and the serial flashes

bool Reader::hub_statement(const Line&, std::string&)
{
    if (!m_hub)
        m_hub = std::make_shared<DebugHub>();
    return true;
}

bool Reader::has_hub(const PendingDevice& device)
{
    return device.m_hub != nullptr;
}

void Reader::make_hub(const PendingDevice& device, Tap& tap)
{
    tap.attach(device.m_hub);
}

bool Reader::node_statement(const Line& line, std::string& why)
{
    if (!m_hub) {
        why = "node needs a hub statement on its device";
        return false;
    }
    uint64_t manufacturer = 0, id = 0, version = 0, ir = 4, dr = 32;
    if (!number(line, "manufacturer", manufacturer, why, 0xFFFF) || !number(line, "id", id, why, 0xFF) ||
        !number(line, "version", version, why, 0xFF) || !number(line, "ir", ir, why, 32) ||
        !number(line, "dr", dr, why, 1u << 20))
        return false;
    if (m_hub->node_count() >= 255) {
        why = "a hub holds at most 255 nodes";
        return false;
    }
    NodeInfo info{uint16_t(manufacturer), uint8_t(id), uint8_t(version)};
    m_hub->add_node(std::make_shared<ScratchNode>(info, unsigned(ir), unsigned(dr)));
    return true;
}

bool Reader::loader_statement(const Line& line, std::string& why)
{
    if (!m_hub) {
        why = "loader needs a hub statement on its device";
        return false;
    }
    uint64_t version = 0;
    if (!number(line, "version", version, why, 0x1F))
        return false;
    m_loader = std::make_shared<SflLoaderNode>(unsigned(version));
    for (size_t i = 1; i < line.words.size(); ++i) {
        if (line.words[i] == "quad") {
            m_loader->set_quad_capable(true);
        } else if (line.words[i] == "nogrant") {
            m_loader->set_no_grant(true);
        } else {
            why = "unknown loader argument '" + line.words[i] + "'";
            return false;
        }
    }
    m_hub->add_node(m_loader);
    return true;
}

bool Reader::flash_statement(const Line& line, std::string& why)
{
    if (!m_loader) {
        why = "flash needs a loader statement on its device";
        return false;
    }
    SpiFlashPart part;
    if (!spi_flash_part(line, part, why))
        return false;
    m_loader->add_flash(std::make_shared<SpiFlash>(part));
    return true;
}

bool Reader::as_flash_statement(const Line& line, std::string& why)
{
    SpiFlashPart part;
    if (!spi_flash_part(line, part, why))
        return false;
    if (m_cable->active_serial_device()) {
        why = "the cable's active-serial port holds one flash";
        return false;
    }
    ActiveSerialFlash::plug(*m_cable, std::make_shared<SpiFlash>(part));
    return true;
}

// --- The programming adapter and what its socket holds

bool Reader::adapter_statement(const Line& line, std::string& why)
{
    uint64_t v = 0;
    if (!word_number(line, 1, v, why, 0x7FFFFFFF))
        return false;
    if (m_cable->adapter()) {
        why = "the cable holds one adapter";
        return false;
    }
    m_cable->set_features(m_cable->features() | ADAPTER_FEATURE);
    m_cable->attach_adapter(std::make_shared<ProgrammingAdapter>(int(v)));
    return true;
}

bool Reader::socket_flash_statement(const Line& line, std::string& why)
{
    static const struct {
        const char* name;
        SocketContents contents;
    } ways[] = {{"backwards", SocketContents::Backwards}, {"two_devices", SocketContents::TwoDevices}};
    SocketContents contents = SocketContents::Seated;
    for (size_t i = 1; i < line.words.size(); ++i) {
        bool known = false;
        for (const auto& w : ways)
            if (line.words[i] == w.name) {
                contents = w.contents;
                known = true;
            }
        if (!known) {
            why = "unknown socket_flash argument '" + line.words[i] + "'";
            return false;
        }
    }
    SpiFlashPart part;
    if (!spi_flash_part(line, part, why))
        return false;
    if (!m_cable->adapter()) {
        why = "socket_flash needs an adapter";
        return false;
    }
    if (m_cable->adapter()->socket_device() || m_cable->active_serial_device()) {
        why = "the adapter's socket holds one device";
        return false;
    }
    SocketSerialFlash::plug(*m_cable, *m_cable->adapter(), std::make_shared<SpiFlash>(part), contents);
    return true;
}

// --- The passive-serial FPGAs and the SRAM FPGA's bitstream

bool Reader::passive_serial_statement(const Line& line, std::string& why)
{
    uint64_t bits = 0;
    if (line.words.size() < 2 || !line.keys.count("bits")) {
        why = "passive_serial needs a name and bits=N";
        return false;
    }
    uint64_t reject_after = 0;
    if (!number(line, "bits", bits, why, 0xFFFFFFFFull) || !number(line, "reject_after", reject_after, why))
        return false;
    auto fpga = std::make_shared<PassiveSerialFpga>(line.words[1], size_t(bits));
    if (line.keys.count("reject_after"))
        fpga->reject_after_bits = size_t(reject_after);
    for (size_t i = 2; i < line.words.size(); ++i) {
        if (line.words[i] == "fail_reset")
            fpga->fail_reset = true;
        else if (line.words[i] == "conf_done_stuck_low")
            fpga->conf_done_stuck_low = true;
        else {
            why = "unknown passive_serial argument '" + line.words[i] + "'";
            return false;
        }
    }
    m_cable->add_passive_serial_device(fpga);
    return true;
}

bool Reader::bitstream_statement(const Line& line, std::string& why)
{
    if (!SramFpga::describes(m_desc)) {
        why = "bitstream needs an SRAM FPGA device (a CONFIG opcode and config_bits)";
        return false;
    }
    auto file = line.keys.find("file");
    auto pattern = line.keys.find("pattern");
    if ((file == line.keys.end()) == (pattern == line.keys.end())) {
        why = "bitstream needs either file=\"PATH\" or pattern=SEED";
        return false;
    }
    if (file != line.keys.end()) {
        // The device takes its configuration and nothing more.
        if (!read_bitstream_file(path_of(file->second), size_t(bytes_for(m_desc.fact("config_bits"))), m_stream, why))
            return false;
    } else {
        uint64_t seed = 0;
        if (!number(line, "pattern", seed, why))
            return false;
        m_stream = example_bitstream(size_t(bytes_for(m_desc.fact("config_bits"))), unsigned(seed));
    }
    m_has_stream = true;
    return true;
}

bool Reader::spi_flash_part(const Line& line, SpiFlashPart& part, std::string& why)
{
    uint64_t size = 0, capacity = 0, type = 0, maker = 0, siid = 0, sector = 65536;
    if (!number(line, "size", size, why, 1ull << 31) || !number(line, "capacity", capacity, why, 0xFF) ||
        !number(line, "type", type, why, 0xFF) || !number(line, "manufacturer", maker, why, 0xFF) ||
        !number(line, "siid", siid, why, 0xFF) || !number(line, "sector", sector, why, 1u << 24))
        return false;
    if (size == 0 || sector == 0 || size % sector != 0) {
        why = line.words[0] + " needs size=N, a whole number of sectors";
        return false;
    }
    part.manufacturer = uint8_t(maker);
    part.memory_type = uint8_t(type);
    part.capacity = uint8_t(capacity);
    part.silicon_id = uint8_t(siid);
    part.size_bytes = size;
    part.sector_bytes = uint32_t(sector);
    return true;
}

} // namespace

std::shared_ptr<Bench> Bench::parse(const std::string& text, const PartResolver& resolver, std::string* error,
                                    const std::string& folder)
{
    auto bench = std::make_shared<Bench>();
    Reader reader(*bench, resolver, folder);
    std::istringstream in(text);
    std::string raw;
    unsigned number = 0;
    std::string why;
    while (std::getline(in, raw)) {
        ++number;
        Line line;
        if (!split_line(raw, line, why) || (!line.words.empty() && !reader.statement(line, why)) ||
            (line.words.empty() && !line.keys.empty() && (why = "a line must start with a keyword", true))) {
            if (error)
                *error = "line " + std::to_string(number) + ": " + why;
            return nullptr;
        }
    }
    if (!reader.finish(why)) {
        if (error)
            *error = "at end: " + why;
        return nullptr;
    }
    if (bench->cable_count() == 0) {
        if (error)
            *error = "no cable in bench file";
        return nullptr;
    }
    return bench;
}

} // namespace sim
