// The bench-file reader (the format is in sim_bench.h).
#include "sim_bench.h"

#include "sim_fpga.h"
#include "sim_sdm.h"
#include "sim_hub.h"
#include "sim_sfl_node.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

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

// A raw bitstream file's bytes, without a "#RBF " header line. False with
// `why` when it cannot be read.
bool read_bitstream_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& why)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        why = "cannot open bitstream file '" + path + "'";
        return false;
    }
    bytes.clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    static const char header[] = "#RBF ";
    if (bytes.size() >= 5 && std::equal(header, header + 5, bytes.begin())) {
        auto end = std::find(bytes.begin(), bytes.end(), uint8_t('\n'));
        if (end == bytes.end()) {
            why = "bitstream file '" + path + "' has a header without its line end";
            return false;
        }
        bytes.erase(bytes.begin(), end + 1);
    }
    return true;
}

class Reader {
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
    bool flush_device(std::string& why);
    bool bitstream(const Line& line, std::string& why);

    Bench& m_bench;
    const PartResolver& m_resolver;
    std::string m_folder;
    Cable* m_cable = nullptr;
    // The device being described: it joins the chain at the next device or
    // cable statement (or at the end), once its opcodes are known.
    bool m_have_device = false;
    DeviceDesc m_desc;
    std::shared_ptr<RegisterBank> m_registers;
    std::shared_ptr<DebugHub> m_hub;
    std::shared_ptr<SflLoaderNode> m_loader;
    int m_stuck = -1;
    bool m_has_stream = false;
    std::vector<uint8_t> m_stream; // what the device's FPGA model expects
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
    if (m_registers)
        tap.attach(m_registers);
    if (m_hub)
        tap.attach(m_hub);
    if (SramFpga::describes(m_desc)) {
        auto fpga = std::make_shared<SramFpga>(m_desc);
        if (m_has_stream)
            fpga->expect(m_stream);
        tap.attach(fpga);
    }
    if (SdmDevice::describes(m_desc))
        tap.attach(std::make_shared<SdmDevice>(SdmDevice::config_of(m_desc)));
    tap.set_stuck_tdo(m_stuck);
    m_have_device = false;
    m_registers.reset();
    m_hub.reset();
    m_loader.reset();
    m_stuck = -1;
    m_has_stream = false;
    m_stream.clear();
    return true;
}

bool Reader::bitstream(const Line& line, std::string& why)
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
        std::string path = file->second;
        if (!path.empty() && path[0] != '/')
            path = m_folder + path;
        if (!read_bitstream_file(path, m_stream, why))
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

bool Reader::finish(std::string& why)
{
    return flush_device(why);
}

bool Reader::statement(const Line& line, std::string& why)
{
    const std::string& kw = line.words[0];
    uint64_t v = 0;
    if (kw == "cable") {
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
    if (!need_cable(why))
        return false;
    if (kw == "param") {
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
        if (!word_number(line, 2, v, why))
            return false;
        m_cable->define_parameter(line.words[1], uint32_t(v), writable);
        return true;
    }
    if (kw == "auto_adjust") {
        if (!word_number(line, 1, v, why))
            return false;
        m_cable->set_auto_adjust_target(uint32_t(v));
        return true;
    }
    if (kw == "unplugged") {
        m_cable->set_present(false);
        return true;
    }
    if (kw == "hold") {
        if (line.words.size() >= 3 && line.words[1] == "chain") {
            m_cable->hold_chain(line.words[2]);
            return true;
        }
        if (line.words.size() >= 4 && line.words[1] == "device") {
            if (!word_number(line, 2, v, why, 254))
                return false;
            m_cable->hold_device(unsigned(v), line.words[3]);
            return true;
        }
        why = "hold needs 'chain \"APP\"' or 'device POSITION \"APP\"'";
        return false;
    }
    if (kw == "fault") {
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
    if (kw == "passive_serial") {
        uint64_t bits = 0;
        if (line.words.size() < 2 || !line.keys.count("bits")) {
            why = "passive_serial needs a name and bits=N";
            return false;
        }
        if (!number(line, "bits", bits, why, 0xFFFFFFFFull))
            return false;
        m_cable->add_passive_serial_device(std::make_shared<PassiveSerialFpga>(line.words[1], size_t(bits)));
        return true;
    }
    if (kw == "device") {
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
    // The statements that describe the device above them.
    static const char* const kDeviceStatements[] = {"opcode", "register", "stuck", "hub", "node", "bitstream",
                                                        "loader", "flash"};
    bool device_statement = false;
    for (const char* name : kDeviceStatements)
        device_statement = device_statement || kw == name;
    if (!device_statement) {
        why = "unknown statement '" + kw + "'";
        return false;
    }
    if (!need_device(why))
        return false;
    if (kw == "opcode") {
        if (line.words.size() < 3) {
            why = "opcode needs a role and a value";
            return false;
        }
        if (!word_number(line, 2, v, why))
            return false;
        m_desc.opcodes[line.words[1]] = uint32_t(v);
        return true;
    }
    if (kw == "register") {
        uint64_t bits = 0, capture = 0;
        if (!word_number(line, 1, v, why) || !number(line, "bits", bits, why, 1ull << 32) ||
            !number(line, "capture", capture, why, ~0ull))
            return false;
        if (bits == 0) {
            why = "register needs bits=N (N > 0)";
            return false;
        }
        if (!m_registers)
            m_registers = std::make_shared<RegisterBank>();
        BitVector cap{size_t(bits)};
        cap.set_u64(0, bits < 64 ? unsigned(bits) : 64, capture);
        m_registers->add(uint32_t(v), size_t(bits), cap);
        return true;
    }
    if (kw == "stuck") {
        if (!word_number(line, 1, v, why, 1))
            return false;
        m_stuck = int(v);
        return true;
    }
    if (kw == "bitstream")
        return bitstream(line, why);
    if (kw == "hub") {
        if (!m_hub)
            m_hub = std::make_shared<DebugHub>();
        return true;
    }
    if (kw == "node") {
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
    if (kw == "loader") {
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
    if (kw == "flash") {
        if (!m_loader) {
            why = "flash needs a loader statement on its device";
            return false;
        }
        uint64_t size = 0, capacity = 0, type = 0, maker = 0, siid = 0, sector = 65536;
        if (!number(line, "size", size, why, 1ull << 31) || !number(line, "capacity", capacity, why, 0xFF) ||
            !number(line, "type", type, why, 0xFF) || !number(line, "manufacturer", maker, why, 0xFF) ||
            !number(line, "siid", siid, why, 0xFF) || !number(line, "sector", sector, why, 1u << 24))
            return false;
        if (size == 0 || sector == 0 || size % sector != 0) {
            why = "flash needs size=N, a whole number of sectors";
            return false;
        }
        SpiFlashPart part;
        part.manufacturer = uint8_t(maker);
        part.memory_type = uint8_t(type);
        part.capacity = uint8_t(capacity);
        part.silicon_id = uint8_t(siid);
        part.size_bytes = size;
        part.sector_bytes = uint32_t(sector);
        m_loader->add_flash(std::make_shared<SpiFlash>(part));
        return true;
    }
    why = "unknown statement '" + kw + "'";
    return false;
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
