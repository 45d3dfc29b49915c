#include "pgmio_cdf_text.h"

#include "pgmio_file.h"
#include "pgmio_msgs.h"
#include "pgmio_output_file.h"

#include <cstdio>
#include <sstream>

namespace {

// A chain description is a few lines per device; anything this large is not
// one.
constexpr uint64_t MAX_FILE_BYTES = 64u << 20;

constexpr const char* HEADER_KEYWORD = "PGMCDF";

// Programming modes by value.
constexpr const char* MODE_NAMES[] = {"PASSIVE_SERIAL", "IN_SOCKET", "JTAG", "ACTIVE_SERIAL"};

struct OPERATION_WORD {
    const char* word;
    unsigned bit;
};

// Operation words, in the order the writer lists them.
constexpr OPERATION_WORD OPERATION_WORDS[] = {
    {"program", 0x01}, {"verify", 0x02}, {"blank_check", 0x04}, {"examine", 0x08},
    {"secure", 0x10},  {"checksum", 0x20}, {"clamp", 0x40},     {"erase", 0x80},
};

struct TOKEN {
    std::string text;
    bool quoted;
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Splits one line into its fields; a comment ends the line.
bool tokenize(const std::string& line, std::vector<TOKEN>* tokens, std::string* reason)
{
    size_t i = 0;
    while (i < line.size()) {
        if (is_space(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#')
            break;
        TOKEN token{std::string(), line[i] == '"'};
        if (token.quoted) {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i >= line.size() || (line[i] != '"' && line[i] != '\\')) {
                        *reason = "bad escape in a file name (only \\\" and \\\\ are allowed)";
                        return false;
                    }
                    c = line[i++];
                } else if (static_cast<unsigned char>(c) < 0x20) {
                    *reason = "control character in a file name";
                    return false;
                }
                token.text += c;
            }
            if (!closed) {
                *reason = "file name without its closing quote";
                return false;
            }
            if (i < line.size() && !is_space(line[i]) && line[i] != '#') {
                *reason = "text right after a quoted file name";
                return false;
            }
        } else {
            while (i < line.size() && !is_space(line[i]) && line[i] != '#') {
                if (line[i] == '"') {
                    *reason = "quote inside a word";
                    return false;
                }
                token.text += line[i++];
            }
        }
        tokens->push_back(token);
    }
    return true;
}

bool parse_hex(const std::string& text, unsigned* value)
{
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    unsigned v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return false;
        v = v * 16 + digit;
    }
    *value = v;
    return true;
}

std::string hex_text(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::vector<std::string> split_list(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

bool parse_operations(const std::string& text, unsigned* mask, std::string* reason)
{
    *mask = 0;
    if (text == "none")
        return true;
    for (const std::string& term : split_list(text)) {
        unsigned bits = 0;
        bool known = false;
        for (const OPERATION_WORD& op : OPERATION_WORDS)
            if (term == op.word) {
                bits = op.bit;
                known = true;
            }
        if (!known && !parse_hex(term, &bits)) {
            *reason = "unknown operation \"" + term + "\"";
            return false;
        }
        *mask |= bits;
    }
    return true;
}

std::string format_operations(unsigned mask)
{
    std::string text;
    unsigned rest = mask;
    for (const OPERATION_WORD& op : OPERATION_WORDS)
        if (mask & op.bit) {
            text += (text.empty() ? "" : ",") + std::string(op.word);
            rest &= ~op.bit;
        }
    if (rest)
        text += (text.empty() ? "" : ",") + hex_text(rest);
    return text.empty() ? "none" : text;
}

bool parse_header(const std::vector<TOKEN>& tokens, unsigned* mode, unsigned* flags, std::string* reason)
{
    bool has_mode = false;
    *flags = 0;
    for (size_t i = 1; i < tokens.size(); ++i) {
        const std::string& t = tokens[i].text;
        if (!tokens[i].quoted && t.compare(0, 5, "mode=") == 0) {
            has_mode = false;
            for (unsigned m = 0; m < sizeof MODE_NAMES / sizeof MODE_NAMES[0]; ++m)
                if (t.substr(5) == MODE_NAMES[m]) {
                    *mode = m;
                    has_mode = true;
                }
            if (!has_mode) {
                *reason = "unknown programming mode \"" + t.substr(5) + "\"";
                return false;
            }
        } else if (!tokens[i].quoted && t.compare(0, 6, "flags=") == 0) {
            if (!parse_hex(t.substr(6), flags)) {
                *reason = "flags must be 0x and 1 to 8 hexadecimal digits";
                return false;
            }
        } else {
            *reason = "unknown header field \"" + t + "\"";
            return false;
        }
    }
    if (!has_mode) {
        *reason = "the header does not give the programming mode";
        return false;
    }
    return true;
}

bool parse_device(const std::vector<TOKEN>& tokens, PGMIO_CDF_LINE* device, std::string* reason)
{
    if (tokens.size() < 3) {
        *reason = "a device line needs the device, its file and its operations";
        return false;
    }
    if (tokens.size() > 4) {
        *reason = "unexpected text after the options";
        return false;
    }
    if (tokens[0].quoted || tokens[2].quoted || (tokens.size() == 4 && tokens[3].quoted)) {
        *reason = "only the file is given in quotes";
        return false;
    }
    // The words the writer would refuse: a control character, NUL or DEL in
    // a name is no part of any device.
    if (!PGMIO_CDF_TEXT::is_word(tokens[0].text)) {
        *reason = "the device name is not a single word of printable characters";
        return false;
    }
    if (!tokens[1].quoted) {
        *reason = "the file must be given in double quotes";
        return false;
    }
    device->device = tokens[0].text;
    device->file = tokens[1].text;
    if (!parse_operations(tokens[2].text, &device->operation_mask, reason))
        return false;
    device->options.clear();
    if (tokens.size() == 4) {
        device->options = split_list(tokens[3].text);
        for (const std::string& option : device->options) {
            if (option.empty()) {
                *reason = "empty option in the list";
                return false;
            }
            if (!PGMIO_CDF_TEXT::is_word(option)) {
                *reason = "an option is not a single word of printable characters";
                return false;
            }
        }
    }
    return true;
}

std::string quote(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

const char* PGMIO_CDF_TEXT::mode_name(unsigned mode)
{
    return mode < sizeof MODE_NAMES / sizeof MODE_NAMES[0] ? MODE_NAMES[mode] : nullptr;
}

bool PGMIO_CDF_TEXT::parse_idcode(const std::string& device, unsigned* idcode)
{
    return parse_hex(device, idcode);
}

bool PGMIO_CDF_TEXT::is_word(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == ',' || c == '#' || c == '"' || c == 0x7F)
            return false;
    return true;
}

bool PGMIO_CDF_TEXT::parse(const std::string& text, unsigned* bad_line, std::string* reason)
{
    PGMIO_CDF_TEXT result;
    bool has_header = false;
    std::istringstream in(text);
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<TOKEN> tokens;
        *bad_line = number;
        if (!tokenize(line, &tokens, reason))
            return false;
        if (tokens.empty())
            continue;
        if (!tokens[0].quoted && tokens[0].text == HEADER_KEYWORD) {
            if (has_header) {
                *reason = "a second header line";
                return false;
            }
            if (!parse_header(tokens, &result.mode, &result.flags, reason))
                return false;
            has_header = true;
            continue;
        }
        if (!has_header) {
            *reason = std::string("the file must begin with its ") + HEADER_KEYWORD + " header line";
            return false;
        }
        PGMIO_CDF_LINE device;
        device.line = number;
        if (!parse_device(tokens, &device, reason))
            return false;
        result.devices.push_back(device);
    }
    if (!has_header) {
        *bad_line = 0;
        *reason = std::string("no ") + HEADER_KEYWORD + " header line";
        return false;
    }
    *this = result;
    return true;
}

bool PGMIO_CDF_TEXT::format(std::string* text, std::string* reason) const
{
    const char* mode_word = mode_name(mode);
    if (!mode_word) {
        *reason = "unknown programming mode " + std::to_string(mode);
        return false;
    }
    std::string out = std::string(HEADER_KEYWORD) + " mode=" + mode_word + " flags=" + hex_text(flags) + "\n";
    for (size_t i = 0; i < devices.size(); ++i) {
        const PGMIO_CDF_LINE& d = devices[i];
        const std::string where = "device " + std::to_string(i + 1) + ": ";
        if (!is_word(d.device)) {
            *reason = where + "the device name \"" + d.device + "\" is not a single word";
            return false;
        }
        for (char c : d.file)
            if (static_cast<unsigned char>(c) < 0x20) {
                *reason = where + "control character in the file name";
                return false;
            }
        out += d.device + " " + quote(d.file) + " " + format_operations(d.operation_mask);
        for (size_t k = 0; k < d.options.size(); ++k) {
            if (!is_word(d.options[k])) {
                *reason = where + "the option \"" + d.options[k] + "\" is not a single word";
                return false;
            }
            out += (k == 0 ? " " : ",") + d.options[k];
        }
        out += "\n";
    }
    *text = out;
    return true;
}

bool PGMIO_CDF_TEXT::parse_operation_term(const std::string& term, unsigned* bits)
{
    std::string reason;
    return !term.empty() && term != "none" && term.find(',') == std::string::npos &&
           parse_operations(term, bits, &reason);
}

std::vector<std::string> PGMIO_CDF_TEXT::operation_terms(unsigned mask)
{
    return mask ? split_list(format_operations(mask)) : std::vector<std::string>();
}

bool PGMIO_CDF_TEXT::load(const FIO_PATH& path)
{
    std::vector<unsigned char> bytes;
    bool too_large = false;
    if (!pgmio_read_whole_file(path, &bytes, MAX_FILE_BYTES, &too_large)) {
        if (too_large)
            pgmio_post_error(PGMIO_MSG_BAD_CDF, path.fullpath(),
                             "the file is larger than a chain description can be (" +
                                 std::to_string(MAX_FILE_BYTES >> 20) + " MB)");
        return false;
    }
    unsigned bad_line = 0;
    std::string reason;
    if (!parse(std::string(bytes.begin(), bytes.end()), &bad_line, &reason)) {
        if (bad_line)
            pgmio_post_error(PGMIO_MSG_BAD_CDF_LINE, path.fullpath(), std::to_string(bad_line), reason);
        else
            pgmio_post_error(PGMIO_MSG_BAD_CDF, path.fullpath(), reason);
        return false;
    }
    return true;
}

bool PGMIO_CDF_TEXT::save(const FIO_PATH& path) const
{
    std::string text, reason;
    if (!format(&text, &reason)) {
        pgmio_post_error(PGMIO_MSG_BAD_CDF, path.fullpath(), reason);
        return false;
    }
    // Written beside the old file and renamed over it: a failed write keeps
    // the old chain as it was.
    return pgmio_write_output_file(path.fullpath(), text.data(), text.size(), FIO_FILE_ACCESS_KEEP);
}
