/*
 * Turns a line-based description into blocks of bytes that are joined in the order they were
 * started. Each line is split into words and either changes a file-wide setting, starts a block or
 * edits the newest block. Field commands write into the block at once, while signature chains and
 * the identity record wait until the last line is read and so overwrite what the fields put there.
 */
#include "pgm_rbf_writer.h"

#include <cstdlib>
#include <sstream>

namespace {

// The texts keep the order of the command's words, which is also the order write_signature()
// stores them in.
struct ENTRY {
    std::string texts[5];
};
struct CHAIN {
    std::string texts[4];
    std::vector<ENTRY> entries;
};
// Chains reach the output only if `generation` is set; `words_set` records that the signature
// words were given explicitly.
struct BLOCK {
    std::vector<uint8_t> bytes;
    std::string generation; // "" without a signature block
    std::vector<CHAIN> chains;
    bool words_set = false;
};

// Never grows the block: a 4-byte value put 2 bytes before the end keeps only its two low bytes.
void put(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value, unsigned width)
{
    for (unsigned i = 0; i < width && offset + i < bytes.size(); ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

// A longer text is cut at `width`, and one that fills it exactly gets no NUL.
void put_text(std::vector<uint8_t>& bytes, uint64_t offset, const std::string& text, size_t width)
{
    for (size_t i = 0; i < width && offset + i < bytes.size(); ++i)
        bytes[offset + i] = i < text.size() ? uint8_t(text[i]) : 0;
}

bool number(const std::string& text, uint64_t& value)
{
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 0);
    return !text.empty() && end != nullptr && *end == '\0';
}

std::string text_of(const std::string& word)
{
    return word == "-" ? std::string() : word;
}

// Signature block: header, then chains as length-prefixed texts.
void write_signature(BLOCK& block)
{
    std::vector<uint8_t>& b = block.bytes;
    const uint64_t s = 4096;
    put(b, s, 0x42474953, 4);
    put(b, s + 4, block.chains.size(), 4);
    put_text(b, s + 8, block.generation, 16);
    // The words command has already written into the block, so these defaults must not replace its
    // values.
    if (!block.words_set && !block.chains.empty())
        put(b, s + 64, 1, 4), put(b, s + 68, 1, 4);
    uint64_t at = s + 96;
    // Stores a 16-bit length and the text without a NUL, then moves `at` on: "0x7" takes 5 bytes.
    // Chains and entries have no fixed offsets, so every reader step depends on the lengths before
    // it.
    auto text = [&](const std::string& t) {
        put(b, at, t.size(), 2);
        put_text(b, at + 2, t, t.size());
        at += 2 + t.size();
    };
    for (const CHAIN& chain : block.chains) {
        for (const std::string& t : chain.texts)
            text(t);
        put(b, at, chain.entries.size(), 2);
        at += 2;
        for (const ENTRY& entry : chain.entries)
            for (const std::string& t : entry.texts)
                text(t);
    }
}

} // namespace

bool pgm_write_rbf(const std::string& description, std::vector<uint8_t>& bytes, std::string& error)
{
    std::vector<BLOCK> blocks;
    std::string device = "sx20a", format = "sectioned";
    uint64_t usercode = 0, scheme = 0, dap = 0;
    bool identity = true;
    std::istringstream lines(description);
    std::string line;
    for (unsigned number_of_line = 1; std::getline(lines, line); ++number_of_line) {
        const size_t hash = line.find('#');
        // This cuts at the first '#' anywhere, so no name or text can contain one.
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string word; in >> word;)
            w.push_back(word);
        if (w.empty())
            continue;
        auto fail = [&](const char* why) {
            error = "line " + std::to_string(number_of_line) + ": " + why;
            return false;
        };
        // Every word is tried as a number and failures are ignored here, because names and texts
        // are words too; n[i] matches w[i].
        std::vector<uint64_t> n(w.size(), 0);
        for (size_t i = 1; i < w.size(); ++i)
            number(w[i], n[i]);
        const std::string& c = w[0];
        // Fetched anew for each line, since starting a block can move the vector's elements.
        BLOCK* block = blocks.empty() ? nullptr : &blocks.back();
        if (c == "device" && w.size() == 2) {
            device = w[1];
        } else if (c == "format" && w.size() == 2) {
            format = text_of(w[1]);
        } else if (c == "usercode" && w.size() == 2) {
            usercode = n[1];
        } else if (c == "scheme" && w.size() == 2) {
            scheme = n[1];
        } else if (c == "dap" && w.size() == 2) {
            dap = n[1];
        } else if (c == "noidentity" && w.size() == 1) {
            identity = false;
        } else if ((c == "section" || c == "firmware") && (w.size() == 2 || w.size() == 3)) {
            const uint64_t length = w.size() == 3 ? n[2] : 8192;
            // Checked before allocating. The lower bound also leaves room for the second header
            // that a firmware section has at 1024.
            if (length < 2048 || length > (uint64_t(1) << 31))
                return fail("a section needs 2048 bytes to 2 GB");
            blocks.emplace_back();
            std::vector<uint8_t>& b = blocks.back().bytes;
            b.assign(length, 0);
            if (c == "section") {
                put(b, 0, 0x97566593, 4);
                put(b, 8, length, 4);
                put_text(b, 12, text_of(w[1]), 4);
            } else {
                put(b, 0, 0x62294895, 4);
                // The section header fields are repeated from 1024 on, at the same spacing as in
                // an ordinary section, and the length is that of the whole block.
                put(b, 1024, 0x97566593, 4);
                put(b, 1032, length, 4);
                put_text(b, 1036, text_of(w[1]), 4);
            }
        } else if (c == "image" && w.size() == 2) {
            if (n[1] > (uint64_t(1) << 31))
                return fail("an image holds at most 2 GB");
            blocks.emplace_back();
            // A size of 0 is accepted; field commands then have no effect, as put() finds no byte
            // to write.
            blocks.back().bytes.assign(n[1], 0);
        } else if (block == nullptr) {
            // The branches after this one use `block` without a test, so a command that edits a
            // block belongs below it and one that does not belongs above.
            return fail("no section or image before this command");
        } else if ((c == "byte" || c == "word" || c == "dword" || c == "qword") && w.size() == 3) {
            put(block->bytes, n[1], n[2], c == "byte" ? 1 : c == "word" ? 2 : c == "dword" ? 4 : 8);
        } else if (c == "text" && w.size() == 4) {
            put_text(block->bytes, n[1], text_of(w[3]), n[2]);
        } else if (c == "hex" && w.size() >= 3) {
            // Parsed again in base 16, because n[] would read "10" as ten rather than sixteen.
            for (size_t i = 2; i < w.size(); ++i)
                put(block->bytes, n[1] + i - 2, std::strtoul(w[i].c_str(), nullptr, 16), 1);
        } else if (c == "fill" && w.size() == 4) {
            for (uint64_t i = 0; i < n[2]; ++i)
                put(block->bytes, n[1] + i, n[3], 1);
        } else if (c == "signature" && w.size() == 2) {
            block->generation = w[1];
        } else if (c == "chain" && w.size() == 5) {
            block->chains.push_back(CHAIN{{text_of(w[1]), text_of(w[2]), text_of(w[3]), text_of(w[4])}, {}});
        } else if (c == "entry" && w.size() == 6 && !block->chains.empty()) {
            block->chains.back().entries.push_back(
                ENTRY{{text_of(w[1]), text_of(w[2]), text_of(w[3]), text_of(w[4]), text_of(w[5])}});
        } else if (c == "words" && w.size() == 9) {
            block->words_set = true;
            for (unsigned i = 0; i < 8; ++i)
                put(block->bytes, 4096 + 64 + 4 * i, n[i + 1], 4);
        } else {
            return fail("unknown command or wrong number of words");
        }
    }
    if (blocks.empty()) {
        error = "no section";
        return false;
    }
    // Written after the last line, so the settings may stand anywhere in the description. The
    // record ends at 3664 (0xE00 + 80), and a shorter first block cuts it off.
    if (identity) {
        std::vector<uint8_t>& first = blocks.front().bytes;
        const uint64_t at = 0xE00;
        put(first, at, 0x44494750, 4);
        put_text(first, at + 4, device, 32);
        put_text(first, at + 36, format, 32);
        put(first, at + 68, usercode, 4);
        put(first, at + 72, scheme, 4);
        put(first, at + 76, dap, 4);
    }
    // Reached only on success; after an error the caller's `bytes` are unchanged.
    bytes.clear();
    for (BLOCK& block : blocks) {
        if (!block.generation.empty())
            write_signature(block);
        bytes.insert(bytes.end(), block.bytes.begin(), block.bytes.end());
    }
    return true;
}
