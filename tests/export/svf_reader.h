// A reader of Serial Vector Format text for the export tests: statements
// split at ';', comments ("!" or "//" to the end of the line) dropped, and
// the scans (HIR, TIR, HDR, TDR, SIR, SDR) with their bit counts and their
// TDI, TDO and MASK numbers as bits in shift order.
#pragma once

#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace exporttest {

struct SvfScan {
    std::string kind;  // "SIR", "SDR", "HIR", ...
    size_t length = 0;
    // Bit i is the i-th bit shifted; empty when the field is absent.
    std::vector<bool> tdi, tdo, mask;
};

struct SvfStatement {
    std::string keyword;
    std::vector<std::string> words;  // everything after the keyword
    bool is_scan = false;
    SvfScan scan;
};

// The bits of an SVF hexadecimal number, `length` of them, rightmost digit
// first. Digits beyond the length must be 0; *ok is cleared otherwise.
inline std::vector<bool> svf_hex_bits(const std::string& hex, size_t length, bool* ok)
{
    std::vector<bool> bits;
    for (size_t k = hex.size(); k-- > 0;) {
        const char c = char(std::toupper(static_cast<unsigned char>(hex[k])));
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) {
            *ok = false;
            return bits;
        }
        for (int b = 0; b < 4; ++b)
            bits.push_back((v >> b) & 1);
    }
    for (size_t i = length; i < bits.size(); ++i)
        if (bits[i])
            *ok = false;
    bits.resize(length, false);
    return bits;
}

// Splits the text; false (with *error) on a malformed scan.
inline bool svf_parse(const std::string& text, std::vector<SvfStatement>* out, std::string* error)
{
    std::string body;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t cut = std::min(line.find('!'), line.find("//"));
        if (cut != std::string::npos)
            line.erase(cut);
        body += line + " ";
    }
    size_t start = 0;
    while (true) {
        const size_t end = body.find(';', start);
        if (end == std::string::npos)
            break;
        std::string statement = body.substr(start, end - start);
        start = end + 1;
        // "TDI (...)" may hold blanks inside the parentheses: join them.
        std::string joined;
        bool inside = false;
        for (char c : statement) {
            if (c == '(') {
                inside = true;
                joined += " ( ";
            } else if (c == ')') {
                inside = false;
                joined += " ) ";
            } else if (!(inside && std::isspace(static_cast<unsigned char>(c)))) {
                joined += c;
            }
        }
        std::istringstream words(joined);
        SvfStatement s;
        if (!(words >> s.keyword))
            continue;
        std::string w;
        while (words >> w)
            s.words.push_back(w);
        static const char* const SCANS[] = {"HIR", "TIR", "HDR", "TDR", "SIR", "SDR"};
        for (const char* kind : SCANS)
            if (s.keyword == kind)
                s.is_scan = true;
        if (s.is_scan) {
            s.scan.kind = s.keyword;
            if (s.words.empty()) {
                *error = s.keyword + " without a length";
                return false;
            }
            s.scan.length = std::stoul(s.words[0]);
            for (size_t i = 1; i < s.words.size(); i += 4) {
                if (i + 3 >= s.words.size() || s.words[i + 1] != "(" || s.words[i + 3] != ")") {
                    *error = "bad field in " + s.keyword;
                    return false;
                }
                bool ok = true;
                std::vector<bool> bits = svf_hex_bits(s.words[i + 2], s.scan.length, &ok);
                if (!ok) {
                    *error = "bad number in " + s.keyword;
                    return false;
                }
                if (s.words[i] == "TDI")
                    s.scan.tdi = bits;
                else if (s.words[i] == "TDO")
                    s.scan.tdo = bits;
                else if (s.words[i] == "MASK")
                    s.scan.mask = bits;
                else {
                    *error = "unknown field " + s.words[i];
                    return false;
                }
            }
        }
        out->push_back(s);
    }
    return true;
}

} // namespace exporttest
