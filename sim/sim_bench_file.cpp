// The bench-file reader's core (the format is in sim_bench.h, the reader's
// shape in sim_bench_reader.h): lines and numbers, the statement table and
// the model registry, the walk, and the statements of cables, devices and
// their TAPs.
#include "sim_bench_reader.h"

#include "sim_fpga.h"
#include "sim_kedra.h"
#include "sim_lorix2.h"
#include "sim_torvil.h"
#include "sim_zenti.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace sim {

namespace bench_file {

namespace {

// Splits one line into plain words and key=value pairs. The two are stored apart, so keys may
// stand anywhere after the keyword without shifting the positions of the words. A blank or
// comment-only line succeeds and leaves both empty.
bool split_line(const std::string& text, Line& line, std::string& why)
{
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // A '#' outside quotes ends the line, even right behind a word: pid=1#x gives pid the
        // value 1. Inside quotes it is ordinary text.
        if (c == '#')
            break;
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        std::string word;
        // Remembers that the word came in quotes, so that an '=' inside it is taken as text and
        // not as a key.
        bool quoted = false;
        if (c == '"') {
            // The text runs to the next quote character; there is no escape for a quote within it.
            // Two quotes in a row give an empty word, which check_form() refuses where a name is
            // due.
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
        // A word that begins with '=' has no key name and stays a plain word.
        size_t eq = quoted ? std::string::npos : word.find('=');
        if (eq != std::string::npos && eq > 0) {
            std::string value = word.substr(eq + 1);
            // The word was cut at the first blank or '#', so a quoted value has to be read again
            // from the full text. For file="a b" the word is file="a with i at 7 and eq at 4. The
            // start is then 7 - 7 + 4 + 2 = 6, the letter a, and the closing quote at 9 gives the
            // value a b.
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
            // A key that appears twice on a line keeps its last value.
            line.keys[word.substr(0, eq)] = value;
        } else {
            line.words.push_back(word);
        }
    }
    return true;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& bytes)
{
    // Two digits make a byte and no separators are taken, so an odd length cannot be right. Empty
    // text is accepted and adds no bytes.
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t v;
        // The cast matters because isxdigit() is undefined for a negative char. The 0x prefix
        // makes parse_number() read the pair as hex: "10" becomes 16, and "0aff" gives the bytes
        // 10 and 255.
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

} // namespace

// Takes the whole text as one unsigned number and leaves value untouched when it fails, so a
// caller's default survives. Base 0 lets the prefix choose the notation: "0x10" is 16, "10" is 10
// and "010" is octal 8.
bool parse_number(const std::string& text, uint64_t& value)
{
    // strtoull() accepts a minus sign and wraps the result, which would turn "-1" into the largest
    // 64-bit number.
    if (text.empty() || text[0] == '-')
        return false;
    // strtoull() sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a bad number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The end pointer must have reached the terminator. "12x" stops at the x and is refused, and
    // so is text without a digit, where nothing is consumed.
    if (errno || !end || *end)
        return false;
    value = v;
    return true;
}

bool read_bitstream_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>& bytes, std::string& why)
{
    std::string text;
    if (!read_bounded_file(path, max_bytes, "bitstream file", text, why))
        return false;
    // Replaces what bytes held before; when the read fails, the vector keeps its old content.
    bytes.assign(text.begin(), text.end());
    return true;
}

// Checks the words from position first onward against the allowed flags. A flag is only ever set
// to true, so repeating it is harmless, and a target that was already true stays true when the
// line leaves the flag out.
bool take_flags(const Line& line, const std::string& statement,
                const std::vector<std::pair<const char*, bool*>>& flags, std::string& why, size_t first)
{
    for (size_t i = first; i < line.words.size(); ++i) {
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

// Checks the names of the keys only. Their values are judged later, by number() or by the
// statement itself.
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

// Checks the shape of a whole statement: one word for each name, then nothing but flags, and only
// the listed keys. After a true return the handler can index words[1] up to the number of names
// without a test of its own. The line must have at least its keyword.
bool check_form(const Line& line, std::initializer_list<const char*> names, std::initializer_list<const char*> keys,
                const std::vector<std::pair<const char*, bool*>>& flags, std::string& why)
{
    const std::string& statement = line.words[0];
    size_t index = 1;
    for (const char* name : names) {
        // Only quotes can produce an empty word, so this catches a name written as "".
        if (index < line.words.size() && line.words[index].empty()) {
            why = statement + " needs " + name + ", not \"\"";
            return false;
        }
        if (index >= line.words.size()) {
            // The message lists every word the statement needs, not just the missing one: "opcode
            // needs a role and a value".
            why = statement + " needs ";
            size_t k = 0;
            for (const char* n : names)
                why += std::string(k++ ? " and " : "") + n;
            return false;
        }
        ++index;
    }
    // The index now stands behind the last name, so any surplus word is reported as an unknown
    // argument.
    return take_flags(line, statement, flags, why, index) && known_keys(line, statement, keys, why);
}

// Every statement of the format, in the order sim_bench.h lists them, with
// what it needs above it.
const Reader::Statement Reader::STATEMENTS[] = {
    {"cable", &Reader::cable_statement, Needs::Nothing},
    {"param", &Reader::param_statement, Needs::Cable},
    {"auto_adjust", &Reader::auto_adjust_statement, Needs::Cable},
    {"unplugged", &Reader::unplugged_statement, Needs::Cable},
    {"lose_packets_after", &Reader::lose_packets_after_statement, Needs::Cable},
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
    {"node_fault", &Reader::node_fault_statement, Needs::Device},
    {"sdm", &Reader::sdm_statement, Needs::Device},
    {"qspi", &Reader::qspi_statement, Needs::Device},
    {"rsu", &Reader::rsu_statement, Needs::Device},
    {"done_bits", &Reader::done_bits_statement, Needs::Device},
    {"pfl", &Reader::pfl_statement, Needs::Device},
    {"cfi", &Reader::cfi_statement, Needs::Device},
    {"qpfl_loader", &Reader::qpfl_loader_statement, Needs::Device},
    {"qpfl_flash", &Reader::qpfl_flash_statement, Needs::Device},
    {"talvi", &Reader::talvi_statement, Needs::Device},
    {"talvi_core", &Reader::talvi_core_statement, Needs::Device},
    {"dravo", &Reader::dravo_statement, Needs::Device},
    {"zenti", &Reader::zenti_statement, Needs::Device},
    {"adapter_fault", &Reader::adapter_fault_statement, Needs::Cable},
    {"npfl_node", &Reader::npfl_node_statement, Needs::Device},
    {"socket_part", &Reader::socket_part_statement, Needs::Cable},
    {"lorix2", &Reader::lorix2_statement, Needs::Device},
    {"torvil", &Reader::torvil_statement, Needs::Device},
    {"kedra", &Reader::kedra_statement, Needs::Device},
};

// Every kind of device model, in the order the device's TAP asks them.
const Reader::ModelKind Reader::MODELS[] = {
    {&Reader::has_registers, &Reader::make_registers},
    {&Reader::has_hub, &Reader::make_hub},
    {&Reader::described<SramFpga>, &Reader::make_sram_fpga},
    {&Reader::described<SdmDevice>, &Reader::make_sdm},
    {&Reader::has_key, &Reader::make_key},
    {&Reader::has_done_bits, &Reader::make_done_bits},
    {&Reader::described<Lorix2Device>, &Reader::make_lorix2},
    {&Reader::described<TorvilDevice>, &Reader::make_torvil},
    {&Reader::described<KedraDevice>, &Reader::make_kedra},
    {&Reader::described<ZentiDevice>, &Reader::make_zenti},
    {&Reader::described<TalviFlash>, &Reader::make_talvi},
    {&Reader::is_dravo, &Reader::make_dravo},
};

// An absent key counts as success and leaves value alone. Callers therefore put the default into
// the variable first and need no test for the key, unless absent and default must be told apart.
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

// The index counts the keyword as 0, so the first argument is 1. Unlike number(), a missing word
// is an error.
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

// Turns the pending device into a TAP on the current cable. This waits until the next device or
// cable line, or the end of the file, because the lines below a device still add to its
// description and knobs.
bool Reader::flush_device(std::string& why)
{
    if (!m_have_device)
        return true;
    // device_statement() limits only a length given by ir=. One that came from part= is first
    // checked here, as is a length of 0.
    if (m_desc.ir_length < 1 || m_desc.ir_length > 255) {
        why = "device '" + m_desc.name + "' needs ir=1..255";
        return false;
    }
    Tap& tap = m_cable->add_device(m_desc);
    // More than one kind may fit a device, and each that fits attaches its model to the same TAP.
    // The order of the table matters: make_sram_fpga() leaves its FPGA in m_made_fpga, where only
    // the rows behind it can find it.
    for (const ModelKind& kind : MODELS)
        if (kind.describes(*this))
            kind.make(*this, tap);
    tap.set_stuck_tdo(m_stuck);
    // Assigns to the base part of the reader alone. The next device starts without this one's
    // registers, key block or knobs, while the reader's own members, such as the current cable,
    // stay.
    static_cast<PendingDevice&>(*this) = PendingDevice();
    return true;
}

std::string Reader::path_of(const std::string& path) const
{
    // The folder is joined as it is, with no slash added, so it has to end in one: "benches/" and
    // "a.bin" give "benches/a.bin". Absolute and empty paths pass unchanged.
    return !path.empty() && path[0] != '/' ? m_folder + path : path;
}

bool Reader::finish(std::string& why)
{
    // No further line follows to flush the last device, so without this call it would be missing
    // from its chain.
    return flush_device(why);
}

// Finds the keyword and checks what must stand above it before the handler runs, so handlers can
// use m_cable and m_desc without testing. The line must have at least one word.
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
    // The pending device belongs to the cable above, so it must be built before m_cable moves on
    // to the new one.
    if (!flush_device(why))
        return false;
    if (!check_form(line, {"a name"}, {"pid", "features"}, {}, why))
        return false;
    uint64_t pid = 0, features = 0;
    if (!number(line, "pid", pid, why) || !number(line, "features", features, why))
        return false;
    // A pid of 0, which is also what a missing pid= gives, is not compared, so several cables may
    // leave it out.
    if (pid && m_bench.find_cable(unsigned(pid))) {
        why = "two cables with pid " + std::to_string(pid);
        return false;
    }
    m_cable = &m_bench.add_cable(line.words[1], unsigned(pid), unsigned(features));
    return true;
}

bool Reader::param_statement(const Line& line, std::string& why)
{
    // A value word, or bytes= in its place.
    auto bytes = line.keys.find("bytes");
    bool readonly = false;
    // The form is chosen by bytes= alone. With it, a value word is left over and refused as an
    // unknown argument; without it, the value word is required.
    if (bytes != line.keys.end() ? !check_form(line, {"a name"}, {"bytes"}, {{"readonly", &readonly}}, why)
                                 : !check_form(line, {"a name", "a value"}, {}, {{"readonly", &readonly}}, why))
        return false;
    const bool writable = !readonly;
    if (bytes != line.keys.end()) {
        std::vector<uint8_t> data;
        if (!parse_hex_bytes(bytes->second, data)) {
            why = "bad hex bytes '" + bytes->second + "'";
            return false;
        }
        m_cable->define_parameter(line.words[1], data, writable);
        return true;
    }
    // The numeric form stores a 32-bit value, where bytes= stores a byte array of any length.
    uint64_t v = 0;
    if (!word_number(line, 2, v, why))
        return false;
    m_cable->define_parameter(line.words[1], uint32_t(v), writable);
    return true;
}

bool Reader::auto_adjust_statement(const Line& line, std::string& why)
{
    uint64_t v = 0;
    if (!check_form(line, {"a clock in Hz"}, {}, {}, why) || !word_number(line, 1, v, why))
        return false;
    m_cable->set_auto_adjust_target(uint32_t(v));
    return true;
}

bool Reader::unplugged_statement(const Line& line, std::string& why)
{
    if (!check_form(line, {}, {}, {}, why))
        return false;
    m_cable->set_present(false);
    return true;
}

bool Reader::lose_packets_after_statement(const Line& line, std::string& why)
{
    uint64_t bits = 0;
    // The explicit maximum lets the count use the full 64 bits.
    if (!check_form(line, {"a bit count"}, {}, {}, why) || !word_number(line, 1, bits, why, UINT64_MAX))
        return false;
    m_cable->lose_packets_after_bits(bits);
    return true;
}

bool Reader::hold_statement(const Line& line, std::string& why)
{
    // The word count is part of the choice of form, so a line that is too short falls through to
    // the message at the end, which shows both forms. check_form() then has only surplus words,
    // stray keys and empty names left to refuse.
    if (line.words.size() >= 3 && line.words[1] == "chain") {
        if (!check_form(line, {"'chain'", "an application"}, {}, {}, why))
            return false;
        m_cable->hold_chain(line.words[2]);
        return true;
    }
    if (line.words.size() >= 4 && line.words[1] == "device") {
        uint64_t v = 0;
        if (!check_form(line, {"'device'", "a position", "an application"}, {}, {}, why) ||
            !word_number(line, 2, v, why, 254))
            return false;
        m_cable->hold_device(unsigned(v), line.words[3]);
        return true;
    }
    why = "hold needs 'chain \"APP\"' or 'device POSITION \"APP\"'";
    return false;
}

bool Reader::fault_statement(const Line& line, std::string& why)
{
    // Without times= and skip= the injector is given 1 and 0.
    uint64_t code = 0, times = 1, skip = 0;
    if (!check_form(line, {"a call name", "a code"}, {"times", "skip"}, {}, why) || !word_number(line, 2, code, why) || !number(line, "times", times, why) || !number(line, "skip", skip, why))
        return false;
    // The faults are held by the bench, not by the cable, so the cable's persistent id goes along
    // to tie this one to the cable above the line.
    m_bench.faults().inject(line.words[1], uint32_t(code), unsigned(times), unsigned(skip), m_cable->persistent_id());
    return true;
}

// --- The devices of the cable's chain and their TAPs

bool Reader::device_statement(const Line& line, std::string& why)
{
    // Builds the device above first, which keeps the chain in the order of the file.
    if (!flush_device(why))
        return false;
    m_desc = DeviceDesc{};
    // The name is the word after the keyword unless that is the flag.
    bool noidcode = false;
    // Quotes are gone by now, so a device cannot be called noidcode, even as "noidcode".
    const bool named = line.words.size() >= 2 && line.words[1] != "noidcode";
    if (!check_form(line, named ? std::initializer_list<const char*>{"a name"} : std::initializer_list<const char*>{},
                    {"part", "ir", "idcode", "usercode", "ircapture"}, {{"noidcode", &noidcode}}, why))
        return false;
    auto part = line.keys.find("part");
    if (part != line.keys.end()) {
        // With no resolver, part= fails as an unknown part.
        if (!m_resolver || !m_resolver(part->second, m_desc)) {
            why = "unknown part '" + part->second + "'";
            return false;
        }
    }
    // Set after the part is resolved, so a name on the line wins over the one the part brings.
    // Without one, the part's name stands.
    if (named)
        m_desc.name = line.words[1];
    if (m_desc.name.empty()) {
        why = "device needs a name or part=";
        return false;
    }
    // The defaults are what part= filled in, so the keys change single values of a known part and
    // leave the others.
    uint64_t ir = m_desc.ir_length, idcode = m_desc.idcode, usercode = m_desc.usercode, capture = m_desc.ir_capture;
    if (!number(line, "ir", ir, why, 255) || !number(line, "idcode", idcode, why) ||
        !number(line, "usercode", usercode, why) || !number(line, "ircapture", capture, why, ~0ull))
        return false;
    m_desc.ir_length = unsigned(ir);
    m_desc.idcode = uint32_t(idcode);
    m_desc.usercode = uint32_t(usercode);
    m_desc.ir_capture = capture;
    if (line.keys.count("idcode") && noidcode) {
        why = "device takes idcode=X or noidcode, not both";
        return false;
    }
    // A given code also turns the IDCODE on for a part described without one. With neither the key
    // nor the flag, the part's own setting stays.
    if (line.keys.count("idcode"))
        m_desc.has_idcode = true;
    if (noidcode) {
        m_desc.has_idcode = false;
        m_desc.idcode = 0;
    }
    // From here on the statements that need a device are accepted, and the next flush builds this
    // one.
    m_have_device = true;
    return true;
}

bool Reader::opcode_statement(const Line& line, std::string& why)
{
    uint64_t v = 0;
    if (!check_form(line, {"a role", "a value"}, {}, {}, why) || !word_number(line, 2, v, why))
        return false;
    // Replaces the opcode the part gave for the same role. Statements that test the description
    // when they are read, such as fpga and bitstream, need the opcodes they depend on above them.
    m_desc.opcodes[line.words[1]] = uint32_t(v);
    return true;
}

bool Reader::register_statement(const Line& line, std::string& why)
{
    uint64_t v = 0, bits = 0, capture = 0;
    if (!check_form(line, {"an opcode"}, {"bits", "capture"}, {}, why) || !word_number(line, 1, v, why) || !number(line, "bits", bits, why, ~0ull) ||
        !number(line, "capture", capture, why, ~0ull))
        return false;
    // Covers both a missing bits= and bits=0, since the variable starts at 0.
    if (bits == 0) {
        why = "register needs bits=N (N > 0)";
        return false;
    }
    // Checked before the vector is made, so a mistyped length gives a message and not a huge
    // allocation.
    if (bits > MAX_REGISTER_BITS) {
        why = "register of " + std::to_string(bits) + " bits is longer than the " + std::to_string(MAX_REGISTER_BITS) +
              " bits a register may have";
        return false;
    }
    // All register lines of a device share one bank, made by the first of them, so the TAP gets a
    // single model for them all.
    if (!m_registers)
        m_registers = std::make_shared<RegisterBank>();
    BitVector cap{size_t(bits)};
    // A capture value holds at most 64 bits, so the width is cut to the shorter of the two: 8 for
    // an 8-bit register, 64 for one of 100 bits.
    cap.set_u64(0, bits < 64 ? unsigned(bits) : 64, capture);
    m_registers->add(uint32_t(v), size_t(bits), cap);
    return true;
}

bool Reader::stuck_statement(const Line& line, std::string& why)
{
    uint64_t v = 0;
    if (!check_form(line, {"a level"}, {}, {}, why) || !word_number(line, 1, v, why, 1))
        return false;
    // Only kept for now; flush_device() passes the level to the TAP after the models are attached.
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

} // namespace bench_file

// Builds a bench from the text, or returns null at the first error. The error pointer may be null
// when the caller does not want the message.
std::shared_ptr<Bench> Bench::parse(const std::string& text, const PartResolver& resolver, std::string* error,
                                    const std::string& folder)
{
    auto bench = std::make_shared<Bench>();
    bench_file::Reader reader(*bench, resolver, folder);
    std::istringstream in(text);
    std::string raw;
    unsigned number = 0;
    std::string why;
    while (std::getline(in, raw)) {
        // Blank and comment lines count too, so the number matches an editor's. A bad ir= length
        // shows up only at the flush and carries the number of the later line that caused it,
        // which is why that message names the device.
        ++number;
        bench_file::Line line;
        // The tests run in order: split the line, run its statement, then refuse a line that has
        // keys but no word. The comma expression there sets the message and yields true. Empty
        // lines pass all three.
        if (!bench_file::split_line(raw, line, why) || (!line.words.empty() && !reader.statement(line, why)) ||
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
    // Every statement except cable needs a cable above it, so this is reached only when the text
    // holds nothing but blank lines and comments.
    if (bench->cable_count() == 0) {
        if (error)
            *error = "no cable in bench file";
        return nullptr;
    }
    return bench;
}

} // namespace sim
