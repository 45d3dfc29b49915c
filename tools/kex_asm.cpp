#include "kex_asm.h"

#include "pgmio_bcx_jtag.h"
#include "pgmio_bcx_opcodes.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace kexasm {

namespace {

constexpr const char* STATE_NAMES[16] = {"RESET",   "IDLE",    "DRSELECT", "DRCAPTURE", "DRSHIFT", "DREXIT1",
                                         "DRPAUSE", "DREXIT2", "DRUPDATE", "IRSELECT",  "IRCAPTURE",
                                         "IRSHIFT", "IREXIT1", "IRPAUSE",  "IREXIT2",   "IRUPDATE"};

std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Splits a line into tokens; a quoted string is one token with its quotes.
bool tokens_of(const std::string& line, std::vector<std::string>* out, std::string* error)
{
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ';')
            break;
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            ++i;
            continue;
        }
        if (c == '"') {
            const size_t end = line.find('"', i + 1);
            if (end == std::string::npos) {
                *error = "unterminated string";
                return false;
            }
            out->push_back(line.substr(i, end - i + 1));
            i = end + 1;
            continue;
        }
        size_t end = i;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != ';' &&
               line[end] != ',')
            ++end;
        out->push_back(line.substr(i, end - i));
        i = end;
    }
    return true;
}

bool number_of(const std::string& token, long long* value)
{
    if (token.empty())
        return false;
    char* end = nullptr;
    const long long v = std::strtoll(token.c_str(), &end, 0);
    if (*end != '\0')
        return false;
    *value = v;
    return true;
}

bool hex_bytes(const std::string& text, std::vector<unsigned char>* bytes)
{
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        long long v;
        if (!number_of("0x" + text.substr(i, 2), &v))
            return false;
        bytes->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

struct FIXUP {
    uint32_t at;
    std::string name;
    int line;
};

struct PENDING_ACTION {
    std::string name;
    std::vector<std::string> procedures;
    int line;
};

class ASSEMBLER {
public:
    RESULT run(const std::string& text)
    {
        RESULT result;
        // The version comes first so that the builder is made once.
        std::istringstream pre(text);
        for (std::string line; std::getline(pre, line);) {
            std::vector<std::string> t;
            std::string e;
            if (tokens_of(line, &t, &e) && t.size() == 2 && t[0] == ".version")
                m_image = PGMIO_KEX_IMAGE(t[1] == "1" ? 1 : 2);
        }
        std::istringstream in(text);
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
            std::string error;
            if (!statement(line, n, &error)) {
                result.error = "line " + std::to_string(n) + ": " + error;
                return result;
            }
        }
        for (const FIXUP& f : m_fixups) {
            uint32_t value = 0;
            if (!resolve(f.name, &value)) {
                result.error = "line " + std::to_string(f.line) + ": unknown name " + f.name;
                return result;
            }
            m_image.patch(f.at, value);
        }
        for (const PENDING_ACTION& a : m_actions) {
            std::vector<uint32_t> indices;
            for (const std::string& p : a.procedures) {
                uint32_t index;
                if (!m_image.find_procedure(p, &index)) {
                    result.error = "line " + std::to_string(a.line) + ": unknown procedure " + p;
                    return result;
                }
                indices.push_back(index);
            }
            m_image.action(a.name, indices);
        }
        result.image = m_image.image();
        result.ok = true;
        return result;
    }

private:
    bool resolve(const std::string& name, uint32_t* value) const
    {
        auto label = m_labels.find(name);
        if (label != m_labels.end()) {
            *value = label->second;
            return true;
        }
        if (m_image.find_symbol(name, value))
            return true;
        for (unsigned s = 0; s < 16; ++s)
            if (upper(name) == STATE_NAMES[s]) {
                *value = s;
                return true;
            }
        return false;
    }

    // An operand word now, or a fix-up for a name.
    bool operand(const std::string& token, uint32_t at, int line, uint32_t* value, std::string* error)
    {
        long long v;
        if (number_of(token, &v)) {
            *value = uint32_t(v);
            return true;
        }
        if (token.size() >= 2 && token.front() == '"') {
            *value = m_image.string(token.substr(1, token.size() - 2));
            return true;
        }
        if (token.empty() || !(std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_')) {
            *error = "bad operand " + token;
            return false;
        }
        m_fixups.push_back(FIXUP{at, token, line});
        *value = 0;
        return true;
    }

    bool directive(const std::vector<std::string>& t, int line, std::string* error)
    {
        const std::string& d = t[0];
        auto want = [&](size_t n) {
            if (t.size() >= n)
                return true;
            *error = d + " needs " + std::to_string(n - 1) + " arguments";
            return false;
        };
        auto num = [&](size_t i, long long* v) {
            if (number_of(t[i], v))
                return true;
            *error = "bad number " + t[i];
            return false;
        };
        long long a = 0, b = 0, c = 0;
        if (d == ".version")
            return true;
        if (d == ".note") {
            if (!want(3))
                return false;
            std::string value = t[2];
            if (value.size() >= 2 && value.front() == '"')
                value = value.substr(1, value.size() - 2);
            m_image.note(t[1], value);
            return true;
        }
        if (d == ".scalar") {
            if (!want(3) || !num(2, &a))
                return false;
            m_image.scalar(t[1], int32_t(a));
            return true;
        }
        if (d == ".bool" || d == ".int") {
            if (!want(3) || !num(2, &a))
                return false;
            if (d == ".bool")
                m_image.bool_array(t[1], uint32_t(a));
            else
                m_image.int_array(t[1], uint32_t(a));
            return true;
        }
        if (d == ".boolrom" || d == ".boolz") {
            if (!want(3) || !num(2, &a))
                return false;
            std::vector<unsigned char> bytes;
            std::string hex;
            for (size_t i = 3; i < t.size(); ++i)
                hex += t[i];
            if (!hex_bytes(hex, &bytes)) {
                *error = "bad hexadecimal data";
                return false;
            }
            bytes.resize(size_t((a + 7) / 8), 0);
            m_image.rom_bool_array(t[1], bytes, uint32_t(a), d == ".boolz");
            return true;
        }
        if (d == ".introm") {
            if (!want(2))
                return false;
            std::vector<int32_t> values;
            for (size_t i = 2; i < t.size(); ++i) {
                if (!num(i, &a))
                    return false;
                values.push_back(int32_t(a));
            }
            m_image.rom_int_array(t[1], values);
            return true;
        }
        if (d == ".symbol") {
            if (!want(5) || !num(2, &a) || !num(3, &b) || !num(4, &c))
                return false;
            m_image.raw_symbol(t[1], unsigned(a), uint32_t(b), uint32_t(c));
            return true;
        }
        if (d == ".procedure") {
            if (!want(2))
                return false;
            unsigned attribute = 0;
            if (t.size() > 2)
                attribute = t[2] == "optional" ? 1 : t[2] == "recommended" ? 2 : 0;
            m_image.procedure(t[1], attribute);
            return true;
        }
        if (d == ".rawproc") {
            if (!want(5) || !num(2, &a) || !num(3, &b) || !num(4, &c))
                return false;
            m_image.raw_procedure(t[1], uint32_t(a), unsigned(b), uint32_t(c));
            return true;
        }
        if (d == ".action") {
            if (!want(2))
                return false;
            m_actions.push_back(PENDING_ACTION{t[1], std::vector<std::string>(t.begin() + 2, t.end()), line});
            return true;
        }
        if (d == ".byte") {
            std::vector<unsigned char> bytes;
            for (size_t i = 1; i < t.size(); ++i) {
                if (!hex_bytes(t[i], &bytes)) {
                    *error = "bad byte " + t[i];
                    return false;
                }
            }
            m_image.raw_code(bytes);
            return true;
        }
        *error = "unknown directive " + d;
        return false;
    }

    bool statement(const std::string& line, int n, std::string* error)
    {
        std::vector<std::string> t;
        if (!tokens_of(line, &t, error))
            return false;
        while (!t.empty() && t[0].size() > 1 && t[0].back() == ':') {
            const std::string label = t[0].substr(0, t[0].size() - 1);
            if (m_labels.count(label)) {
                *error = "label " + label + " defined twice";
                return false;
            }
            m_labels[label] = m_image.code_address();
            t.erase(t.begin());
        }
        if (t.empty())
            return true;
        if (t[0][0] == '.')
            return directive(t, n, error);
        const std::string name = upper(t[0]);
        for (const KEX_MNEMONIC& m : KEX_MNEMONICS) {
            if (name != m.name)
                continue;
            const unsigned count = kex_operand_count(m.opcode);
            if (t.size() != count + 1) {
                *error = name + " takes " + std::to_string(count) + " operands";
                return false;
            }
            const uint32_t at = m_image.code_address() + 1;
            uint32_t o[3] = {0, 0, 0};
            for (unsigned k = 0; k < count; ++k)
                if (!operand(t[k + 1], at + 4 * k, n, &o[k], error))
                    return false;
            switch (count) {
            case 0:
                m_image.op(m.opcode);
                break;
            case 1:
                m_image.op(m.opcode, o[0]);
                break;
            case 2:
                m_image.op(m.opcode, o[0], o[1]);
                break;
            default:
                m_image.op(m.opcode, o[0], o[1], o[2]);
                break;
            }
            return true;
        }
        *error = "unknown mnemonic " + t[0];
        return false;
    }

    PGMIO_KEX_IMAGE m_image{2};
    std::map<std::string, uint32_t> m_labels;
    std::vector<FIXUP> m_fixups;
    std::vector<PENDING_ACTION> m_actions;
};

const char* mnemonic_of(unsigned opcode)
{
    for (const KEX_MNEMONIC& m : KEX_MNEMONICS)
        if (m.opcode == opcode)
            return m.name;
    return nullptr;
}

} // namespace

RESULT assemble(const std::string& text)
{
    ASSEMBLER a;
    return a.run(text);
}

std::string dump(const std::vector<unsigned char>& image)
{
    std::ostringstream out;
    const size_t size = image.size();
    if (size <= 52 || image[0] != 'K' || image[1] != 'E' || image[2] != 'X' || image[3] > 1) {
        out << "not a Kex image\n";
        return out.str();
    }
    const bool v2 = image[3] == 1;
    const unsigned d = v2 ? 8 : 0;
    if (size < (v2 ? 68u : 52u)) {
        out << "version 2 header cut short\n";
        return out.str();
    }
    auto w = [&](uint64_t at) -> uint64_t {
        return at + 4 <= size ? PGMIO_BCX_JTAG::bcx_get_dword(image.data() + at) : 0;
    };
    auto str = [&](uint64_t offset) -> std::string {
        const uint64_t at = w(4 + d) + offset;
        std::string s;
        for (uint64_t i = at; i < size && image[i]; ++i)
            s += char(image[i]);
        return s;
    };
    const uint64_t code = w(24 + d), code_end = std::min<uint64_t>(w(28 + d), size);
    out << "version " << (v2 ? 2 : 1) << ", " << size << " bytes\n";
    out << "strings " << w(4 + d) << " symbols " << w(16 + d) << " data " << w(20 + d) << " code " << code << ".."
        << code_end << "\n";
    const uint64_t symbols = w(16 + d), count = w(48 + 2 * d), entry = v2 ? 13 : 11;
    for (uint64_t i = 0; i < count && symbols + (i + 1) * entry <= size; ++i) {
        const unsigned char* e = image.data() + symbols + i * entry;
        const uint64_t name = v2 ? PGMIO_BCX_JTAG::bcx_get_dword(e + 1) : (uint64_t(e[1]) << 8 | e[2]);
        out << "symbol " << i << " " << str(name) << " attr " << unsigned(e[0]) << " value "
            << PGMIO_BCX_JTAG::bcx_get_dword(e + (v2 ? 5 : 3)) << " size "
            << PGMIO_BCX_JTAG::bcx_get_dword(e + (v2 ? 9 : 7)) << "\n";
    }
    if (v2) {
        for (uint64_t i = 0; i < w(48) && w(4) + (i + 1) * 12 <= size; ++i)
            out << "action " << str(w(w(4) + i * 12)) << " first " << w(w(4) + i * 12 + 8) << "\n";
        for (uint64_t i = 0; i < w(52) && w(8) + (i + 1) * 13 <= size; ++i) {
            const uint64_t at = w(8) + i * 13;
            out << "procedure " << i << " " << str(w(at)) << " next " << w(at + 4) << " attr " << unsigned(image[at + 8])
                << " address " << w(at + 9) << "\n";
        }
    }
    for (uint64_t pc = code; pc < code_end;) {
        const unsigned opcode = image[pc];
        const unsigned n = kex_operand_count(opcode);
        const char* name = mnemonic_of(opcode);
        char head[32];
        std::snprintf(head, sizeof head, "%6llu  ", static_cast<unsigned long long>(pc - code));
        out << head << (name ? name : "?") ;
        if (pc + 1 + 4 * n > code_end) {
            out << " (cut short)\n";
            break;
        }
        for (unsigned k = 0; k < n; ++k)
            out << " " << static_cast<int32_t>(w(pc + 1 + 4 * k));
        out << "\n";
        pc += 1 + 4 * n;
    }
    return out.str();
}

} // namespace kexasm
