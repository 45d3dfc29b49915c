/*
 * Builds test containers and byte blocks in memory. The main function reads a line-based
 * description, gathers each command's value in one BITASM_SOF_CONTENT, and hands that to
 * bitasm_write_sof once every line has been accepted. The first bad line ends the run with an
 * error text and leaves the output bytes untouched. The key file, signature block and certificate
 * builders append fields in order, integers as little-endian dwords, so the order of their calls
 * is the layout.
 */
#include "pgm_sof_writer.h"

#include "bitasm_sof.h"
#include "pgm_options.pb.h"
#include "sup_gen.h"

#include <google/protobuf/text_format.h>

#include <sstream>

namespace {

// Takes what follows the command word already read from the stream. Leading spaces go, inner and
// trailing ones stay, and a line with nothing more gives an empty string.
std::string rest_of(std::istringstream& in)
{
    std::string text;
    std::getline(in, text);
    const size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

bool number(const std::string& word, uint32_t& value)
{
    // Base 0 lets the prefix choose the radix: "0x10" gives 16 and "10" gives 10. std::stoul
    // throws on a word without digits or out of range, which becomes false here.
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(word, &used, 0);
        value = uint32_t(v);
        // "12x" stops after two of three characters and is refused. The upper bound matters where
        // unsigned long has 64 bits. `value` is already written by then, so callers must use it
        // only on true.
        return used == word.size() && v <= 0xFFFFFFFFul;
    } catch (const std::exception&) {
        return false;
    }
}

void put_dword(std::vector<uint8_t>& bytes, uint32_t v)
{
    // Low byte first: 0x12345678 is appended as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(v >> (8 * i)));
}

} // namespace

std::vector<uint8_t> pgm_key_file_bytes(unsigned key_bytes)
{
    std::vector<uint8_t> bytes = {'E', 'K', 'P', '1'};
    put_dword(bytes, 0);
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    // The size is stored in bits, so a 32-byte key gives 256.
    put_dword(bytes, key_bytes * 8);
    put_dword(bytes, 0);
    // The pattern runs 0x11 to 0xFF and starts again at the sixteenth byte, so no key byte is
    // zero.
    for (unsigned i = 0; i < key_bytes; ++i)
        bytes.push_back(uint8_t(0x11 * (i % 15 + 1)));
    return bytes;
}

std::vector<uint8_t> pgm_signature_block_bytes(const std::string& generation,
                                               const std::vector<PGM_SIGNATURE_CHAIN_TEXTS>& chains)
{
    std::vector<uint8_t> block = {'S', 'I', 'G', 'B'};
    put_dword(block, uint32_t(chains.size()));
    // The name fills exactly 16 bytes: a shorter one is padded with zeros, a longer one is cut.
    for (size_t i = 0; i < 16; ++i)
        block.push_back(i < generation.size() ? uint8_t(generation[i]) : 0);
    for (unsigned i = 0; i < 8; ++i)
        put_dword(block, 0);
    // The fields so far take 4 + 4 + 16 + 32 = 56 bytes; this adds 8 zeros. The eight dwords that
    // follow end at 96, where the first chain starts.
    block.resize(64);
    for (unsigned i = 0; i < 8; ++i)
        put_dword(block, 0x5A5A0000u + i);
    // Each text is a 16-bit little-endian length and then its characters, without a terminator.
    auto text = [&](const std::string& t) {
        block.push_back(uint8_t(t.size()));
        block.push_back(uint8_t(t.size() >> 8));
        block.insert(block.end(), t.begin(), t.end());
    };
    for (const PGM_SIGNATURE_CHAIN_TEXTS& chain : chains) {
        text(chain.fuse);
        text(chain.permission);
        text(chain.keychain_cancel);
        text(chain.signature_cancel);
        block.push_back(uint8_t(chain.entries.size()));
        block.push_back(uint8_t(chain.entries.size() >> 8));
        // Exactly five texts go out for each entry; missing ones become zero lengths, which keeps
        // the following entries aligned.
        for (const std::vector<std::string>& entry : chain.entries)
            for (size_t i = 0; i < 5; ++i)
                text(i < entry.size() ? entry[i] : std::string());
    }
    // Brings the block to its fixed size, which leaves 4000 bytes for the chains.
    block.resize(4096, 0);
    return block;
}

std::vector<uint8_t> pgm_compact_cert_bytes(unsigned type, unsigned subtype, unsigned key_chain,
                                            const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> bytes = {'C', 'C', 'R', 'T'};
    put_dword(bytes, type);
    put_dword(bytes, subtype);
    put_dword(bytes, key_chain);
    put_dword(bytes, uint32_t(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // The CRC covers the header and payload before it, and is computed before put_dword appends
    // it.
    put_dword(bytes, gen_crc32(bytes.data(), bytes.size()));
    return bytes;
}

bool pgm_write_sof(const std::string& description, std::vector<uint8_t>& bytes, std::string& error)
{
    BITASM_SOF_CONTENT c;
    c.info.basic_info.support_bitasm = true;
    std::istringstream lines(description);
    std::string line;
    unsigned number_of_line = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number_of_line) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number_of_line;
        std::istringstream in(line);
        std::string command;
        // Blank lines are skipped too, and still count for error messages.
        if (!(in >> command) || command[0] == '#')
            continue;
        uint32_t value = 0;
        std::string name, word;
        if (command == "family") {
            c.info.basic_info.family_code_name = rest_of(in);
        } else if (command == "unsupported") {
            c.info.basic_info.support_bitasm = false;
        } else if (command == "device") {
            c.info.metadata.device_name = rest_of(in);
        } else if (command == "software") {
            c.info.metadata.software_version = rest_of(in);
        } else if (command == "bool" || command == "int") {
            if (!(in >> name >> word) || !number(word, value))
                return fail("needs a name and a number");
            if (command == "bool")
                c.info.features.booleans[name] = value != 0;
            else
                c.info.features.integers[name] = value;
        } else if (command == "block") {
            if (!(in >> name))
                return fail("needs a name");
            // The lookup creates the entry, so a name without bytes yields an empty block.
            // Repeating a name appends to its block, while keyfile replaces the content.
            std::vector<unsigned char>& block = c.info.features.blocks[name];
            while (in >> word) {
                if (!number("0x" + word, value) || value > 0xFF)
                    return fail("bad byte " + word);
                block.push_back(uint8_t(value));
            }
        } else if (command == "keyfile") {
            if (!(in >> name >> word) || !number(word, value))
                return fail("needs a name and a key size");
            const std::vector<uint8_t> key = pgm_key_file_bytes(value);
            c.info.features.blocks[name].assign(key.begin(), key.end());
        } else if (command == "state") {
            c.info.error_state = rest_of(in);
        } else if (command == "detail") {
            c.info.error_detail = rest_of(in);
        } else if (command == "creator") {
            c.file.creator = rest_of(in);
        } else if (command == "comment") {
            c.file.comment = rest_of(in);
        } else if (command == "usercode" || command == "checksum" || command == "crc") {
            if (!(in >> word) || !number(word, value))
                return fail("needs a number");
            if (command == "usercode")
                c.file.usercode = value;
            else if (command == "checksum")
                c.file.checksum = value;
            else
                c.file.file_crc = uint16_t(value);
        } else if (command == "options" || command == "second_options") {
            std::string text;
            // Takes the message's lines from the outer stream, so they are not read as commands.
            // Only a line that is exactly "end" closes it.
            while (std::getline(lines, line) && line != "end") {
                ++number_of_line;
                text += line + "\n";
            }
            ++number_of_line;
            PB::OPTIONS options;
            if (!google::protobuf::TextFormat::ParseFromString(text, &options))
                return fail("options that are not PB::OPTIONS text");
            std::string& out = command == "options" ? c.options : c.second_options;
            // The container gets the binary form. The separate flag records presence, since an
            // empty message serializes to no bytes.
            options.SerializeToString(&out);
            (command == "options" ? c.has_options : c.has_second_options) = true;
        } else {
            return fail("unknown command " + command);
        }
    }
    bytes = bitasm_write_sof(c);
    return true;
}
