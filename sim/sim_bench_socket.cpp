// The bench-file statements of the parts the programming adapter reaches
// other than a serial flash: a DRAVO, SEVRIN or ZENTI part's cells behind
// its ISP port on the chain (sim_dravo.h, sim_zenti.h), the adapter's
// refused command (sim_adapter.h), and a LORIX1, DRAVO, SEVRIN or ZENTI
// part in the adapter's socket; the reader is in sim_bench_reader.h.
#include "sim_bench_reader.h"

#include "sim_adapter.h"
#include "sim_cable.h"
#include "sim_dravo.h"
#include "sim_lorix1_socket.h"
#include "sim_zenti.h"

#include <algorithm>

namespace sim::bench_file {

namespace {

// The largest slow= factor a part takes.
constexpr uint64_t MAX_SLOW = 1000;

// The words of a contents file: each in (bits + 7) / 8 bytes, least
// significant byte first; at most `max_words` of them.
bool contents_words(const char* statement, const std::string& bytes, unsigned word_bits, size_t max_words,
                    std::vector<uint32_t>& words, std::string& why)
{
    // word_bits has to be 1 to 32: 0 would make the size zero and the remainder below a division
    // by zero, and a word is gathered in 32 bits. With 10-bit words per_word is 2, so a 5-byte
    // file is refused.
    const size_t per_word = (word_bits + 7) / 8;
    if (bytes.size() % per_word != 0) {
        why = std::string(statement) + " file holds part of a word (" + std::to_string(per_word) + " bytes a word)";
        return false;
    }
    // The remainder test above makes this division exact. An empty file passes both tests and
    // yields no words.
    if (bytes.size() / per_word > max_words) {
        why = std::string(statement) + " file holds " + std::to_string(bytes.size() / per_word) +
              " words; the part has " + std::to_string(max_words);
        return false;
    }
    // Shifting a 32-bit value by 32 is undefined, so the full width gets its mask separately; 10
    // bits give 0x3FF.
    const uint32_t mask = word_bits >= 32 ? ~0u : (1u << word_bits) - 1;
    // Cleared only after both checks, so a refused file leaves the caller's earlier words as they
    // were, while a statement without file= empties them.
    words.clear();
    for (size_t at = 0; at < bytes.size(); at += per_word) {
        uint32_t w = 0;
        for (size_t b = 0; b < per_word; ++b)
            w |= uint32_t(static_cast<unsigned char>(bytes[at + b])) << (8 * b);
        // Surplus high bits in the file are dropped without an error: at 10 bits the bytes 34 FF
        // join to 0xFF34 and are kept as 0x334.
        words.push_back(w & mask);
    }
    return true;
}

// A DRAVO or SEVRIN part's data-column words of a contents file.
bool dravo_words(const char* statement, const DravoConfig& c, const std::string& bytes, std::vector<uint32_t>& words,
                 std::string& why)
{
    // The limit is every word of every column; the cast widens the first factor so that the
    // product is formed in size_t.
    return contents_words(statement, bytes, c.word_bits, size_t(c.columns) * DravoIsp::WORDS, words, why);
}

// Takes the words column by column: if WORDS were 4, word 9 would go to column 2, word 1. Cells
// beyond the end of the list are not written and keep the state the part was constructed with. The
// column stays in range because dravo_words has already limited the count for the same
// configuration.
void fill_dravo(DravoPart& part, const std::vector<uint32_t>& words)
{
    for (size_t k = 0; k < words.size(); ++k)
        part.set_column_word(unsigned(k / DravoIsp::WORDS), unsigned(k % DravoIsp::WORDS), words[k]);
}

// A ZENTI's column words of a contents file: every line but the read-only
// id line (the last), in order.
bool zenti_words(const char* statement, const DeviceDesc& desc, const std::string& bytes,
                 std::vector<uint32_t>& words, std::string& why)
{
    // Built only to ask the geometry that follows from the description; it is discarded on return.
    const ZentiDevice probe(desc);
    // The test for zero keeps the subtraction from wrapping to a huge limit. A part of 5 lines
    // accepts words for 4; one of no lines accepts only an empty file.
    const size_t lines = probe.n_lines() ? probe.n_lines() - 1 : 0;
    return contents_words(statement, bytes, probe.data_bits(), lines * probe.erased_words().size(), words, why);
}

// Writes whole lines, since set_line_words takes a line at a time. A line that the words do not
// reach at all is not touched.
void fill_zenti(ZentiDevice& device, const std::vector<uint32_t>& words)
{
    const size_t per_line = device.erased_words().size();
    for (size_t at = 0; at < words.size(); at += per_line) {
        // Each line starts from a fresh erased copy, so when the words end in the middle of a line
        // its remaining words stay erased.
        std::vector<uint32_t> line = device.erased_words();
        // The AND can only clear bits of the erased pattern: over an erased 0xFF a file word 0x0F
        // gives 0x0F, and a bit that is 0 when erased stays 0 whatever the file says.
        for (size_t i = 0; i < per_line && at + i < words.size(); ++i)
            line[i] &= words[at + i];
        device.set_line_words(unsigned(at / per_line), line);
    }
}

// A ZENTI model of the description whose cells need `slow` times the pulse
// its MSR bytes promise, holding `words`.
std::shared_ptr<ZentiDevice> make_zenti_device(DeviceDesc desc, unsigned slow, const std::vector<uint32_t>& words)
{
    // The description is a by-value copy, so the caller's stays unscaled. The change has to
    // precede the construction below, which takes its facts from this copy: 50 with slow=3 becomes
    // 150.
    desc.facts["zenti_tprogram_us"] = desc.fact("zenti_tprogram_us") * slow;
    auto device = std::make_shared<ZentiDevice>(desc);
    fill_zenti(*device, words);
    return device;
}

} // namespace

// The part shared by the dravo, zenti and socket_part statements. Callers pass slow preset to 1
// and bytes empty, which are the values meant for a line that gives neither key.
bool Reader::slow_and_file(const Line& line, const char* statement, uint64_t& slow, std::string& bytes,
                           std::string& why)
{
    if (!number(line, "slow", slow, why, MAX_SLOW))
        return false;
    // The call above passes only an upper bound, so zero is refused here; as a factor it would
    // turn a ZENTI's pulse time into 0.
    if (slow == 0) {
        why = std::string(statement) + " needs slow=1 or more";
        return false;
    }
    auto file = line.keys.find("file");
    // A missing file= is a success that leaves bytes alone, and the short circuit keeps the end
    // iterator from being dereferenced.
    return file == line.keys.end() ||
           read_bounded_file(path_of(file->second), MAX_SOCKET_FILE_BYTES, "contents file", bytes, why);
}

// --- A DRAVO, SEVRIN or ZENTI part on the chain

bool Reader::is_dravo(const PendingDevice& device)
{
    return dravo_describes(device.m_desc);
}

// Turns the settings that dravo_statement stored into a model. The cells and the slow factor go in
// before the ISP port that shares the part is attached to the chain.
void Reader::make_dravo(const PendingDevice& device, Tap& tap)
{
    auto part = std::make_shared<DravoPart>(dravo_config(device.m_desc));
    fill_dravo(*part, device.m_cell_words);
    if (device.m_dravo_slow > 1)
        part->set_slow(device.m_dravo_slow);
    tap.attach(std::make_shared<DravoIsp>(device.m_desc, part));
}

bool Reader::dravo_statement(const Line& line, std::string& why)
{
    uint64_t slow = 1;
    std::string bytes;
    if (!known_keys(line, "dravo", {"slow", "file"}, why) || !take_flags(line, "dravo", {}, why))
        return false;
    // The reader passes itself as the pending device, so this tests the description gathered so
    // far. It has to come before dravo_config, which reads that same description.
    if (!is_dravo(*this)) {
        why = "dravo needs a DRAVO or SEVRIN part (device part=...) above it";
        return false;
    }
    // The order matters: the file is read first, then its bytes are cut into words sized by the
    // part's configuration.
    if (!slow_and_file(line, "dravo", slow, bytes, why) ||
        !dravo_words("dravo", dravo_config(m_desc), bytes, m_cell_words, why))
        return false;
    // Stored only when the whole line has been accepted; the value is at most MAX_SLOW, so the
    // narrowing loses nothing.
    m_dravo_slow = unsigned(slow);
    return true;
}

// Unlike a DRAVO, the ZENTI model is itself what attaches to the chain, with no separate port
// object around it.
void Reader::make_zenti(const PendingDevice& device, Tap& tap)
{
    tap.attach(make_zenti_device(device.m_desc, device.m_zenti_slow, device.m_cell_words));
}

bool Reader::zenti_statement(const Line& line, std::string& why)
{
    uint64_t slow = 1;
    std::string bytes;
    if (!known_keys(line, "zenti", {"slow", "file"}, why) || !take_flags(line, "zenti", {}, why))
        return false;
    // Tested before zenti_words, which constructs a ZentiDevice from the description to learn its
    // geometry.
    if (!ZentiDevice::describes(m_desc)) {
        why = "zenti needs a ZENTI part (device part=...) above it";
        return false;
    }
    if (!slow_and_file(line, "zenti", slow, bytes, why) || !zenti_words("zenti", m_desc, bytes, m_cell_words, why))
        return false;
    m_zenti_slow = unsigned(slow);
    return true;
}

// --- The adapter's fault knob

bool Reader::adapter_fault_statement(const Line& line, std::string& why)
{
    uint64_t at = 0;
    if (!known_keys(line, "adapter_fault", {"refuse_at"}, why) || !take_flags(line, "adapter_fault", {}, why) ||
        !number(line, "refuse_at", at, why, 0x7FFFFFFF))
        return false;
    if (!m_cable->adapter()) {
        why = "adapter_fault needs an adapter";
        return false;
    }
    // The number alone cannot show a missing key, because at starts as 0 and refuse_at=0 would
    // look the same.
    if (!line.keys.count("refuse_at")) {
        why = "adapter_fault needs refuse_at=N";
        return false;
    }
    m_cable->adapter()->refuse_command_at(size_t(at));
    return true;
}

// --- A part in the adapter's socket

bool Reader::socket_part_statement(const Line& line, std::string& why)
{
    // Works from the line's keys to the adapter, the part's description and its family, and only
    // then reads the contents file. The family's own method inserts the part as its last step,
    // after its checks, so a refused statement leaves the socket unoccupied.
    bool backwards = false, two_devices = false;
    uint64_t slow = 1, revision = 0;
    if (!known_keys(line, "socket_part", {"part", "file", "revision", "slow"}, why) ||
        !take_flags(line, "socket_part", {{"backwards", &backwards}, {"two_devices", &two_devices}}, why) ||
        !number(line, "revision", revision, why, 0xFF))
        return false;
    ProgrammingAdapter* adapter = m_cable->adapter();
    if (!adapter) {
        why = "socket_part needs an adapter";
        return false;
    }
    // A second socket_part for the same adapter ends here, since the first one's device is still
    // in the socket.
    if (adapter->socket_device()) {
        why = "the adapter's socket holds one device";
        return false;
    }
    if (backwards && two_devices) {
        why = "socket_part takes backwards or two_devices, not both";
        return false;
    }
    auto name = line.keys.find("part");
    DeviceDesc desc;
    if (name == line.keys.end()) {
        why = "socket_part needs part=PART";
        return false;
    }
    // A reader without a resolver gives the same message as a name the resolver does not know. On
    // success desc holds the part's description.
    if (!m_resolver || !m_resolver(name->second, desc)) {
        why = "unknown part '" + name->second + "'";
        return false;
    }
    const bool lorix1 = Lorix1Socket::describes(desc), zenti = ZentiDevice::describes(desc),
               dravo = dravo_socket_described(desc);
    if (!lorix1 && !zenti && !dravo) {
        why = "socket_part needs a LORIX1, DRAVO, SEVRIN or ZENTI part, not '" + name->second + "'";
        return false;
    }
    // Presence is tested, not the value: revision starts as 0, which a line may also give
    // explicitly.
    if (line.keys.count("revision") && !lorix1) {
        why = "socket_part revision= is for a LORIX1 part";
        return false;
    }
    std::string bytes;
    if (!slow_and_file(line, "socket_part", slow, bytes, why))
        return false;
    // Both flags together were refused above, so the order of these tests does not affect the
    // result.
    const SocketContents contents = backwards     ? SocketContents::Backwards
                                    : two_devices ? SocketContents::TwoDevices
                                                  : SocketContents::Seated;
    if (lorix1)
        return socket_lorix1(desc, line.keys.count("revision") != 0, unsigned(revision), unsigned(slow), bytes,
                             contents, why);
    if (zenti)
        return socket_zenti(desc, unsigned(slow), bytes, contents, why);
    return socket_dravo(desc, unsigned(slow), bytes, contents, why);
}

bool Reader::socket_lorix1(const DeviceDesc& desc, bool has_revision, unsigned revision, unsigned slow,
                           const std::string& bytes, SocketContents contents, std::string& why)
{
    unsigned index = 0;
    const unsigned n = Lorix1Socket::revisions(desc);
    // Without revision= the loop does not run and index 0, the first listed revision, is used. If
    // the facts list 1 and 4, revision=4 stops at index 1, and revision=7 runs on to index 2,
    // which equals n and is refused below.
    while (has_revision && index < n && desc.fact("lorix1_revision_" + std::to_string(index)) != revision)
        ++index;
    // A description that lists no revisions is refused here too, even when the line names none,
    // because index and n are then both 0.
    if (index >= n) {
        why = "socket_part revision=" + std::to_string(revision) + " is no revision of " + desc.name;
        return false;
    }
    auto part = std::make_shared<Lorix1Socket>(Lorix1Socket::params_of(desc, index));
    const Lorix1Socket::Params& p = part->params();
    std::vector<uint32_t> words;
    if (!contents_words("socket_part", bytes, unsigned(desc.fact("lorix1_word_bits")), size_t(p.columns) * p.words,
                        words, why))
        return false;
    // The same column-by-column split as fill_dravo, with the words per column taken from the
    // chosen revision's parameters.
    for (size_t k = 0; k < words.size(); ++k)
        part->set_word(unsigned(k / p.words), unsigned(k % p.words), words[k]);
    part->set_slow(slow);
    m_cable->adapter()->insert(part, contents);
    return true;
}

bool Reader::socket_dravo(const DeviceDesc& desc, unsigned slow, const std::string& bytes, SocketContents contents,
                          std::string& why)
{
    auto part = std::make_shared<DravoPart>(dravo_config(desc));
    std::vector<uint32_t> words;
    if (!dravo_words("socket_part", part->config(), bytes, words, why))
        return false;
    // Contents and slow factor are set before the adapter gets the part, so it is complete when
    // seated.
    fill_dravo(*part, words);
    if (slow > 1)
        part->set_slow(slow);
    // The adapter drives the part's pins; the socket answers for them on the
    // continuity test. The part makes no use of its core supply's window.
    std::vector<unsigned> pins;
    const unsigned first = unsigned(desc.fact("dravo_first_channel"));
    // The pins are consecutive channels: a first channel of 8 and a count of 4 give 8, 9, 10 and
    // 11.
    for (unsigned k = 0; k < desc.fact("dravo_pin_count"); ++k)
        pins.push_back(first + k);
    m_cable->adapter()->insert(std::make_shared<SupplyRangeSocketDevice>(0, ProgrammingAdapter::MAX_MV, pins),
                               contents);
    m_cable->adapter()->seat(part);
    return true;
}

bool Reader::socket_zenti(const DeviceDesc& desc, unsigned slow, const std::string& bytes, SocketContents contents,
                          std::string& why)
{
    std::vector<uint32_t> words;
    // The part's TAP is the socket's JTAG pins, which the adapter connects
    // to the cable's JTAG port in place of the cable's other devices.
    if (!zenti_words("socket_part", desc, bytes, words, why) || !flush_device(why))
        return false;
    auto device = make_zenti_device(desc, slow, words);
    // The one shared model goes both on the new device's TAP and into the socket, so JTAG accesses
    // and the socket act on the same cells.
    m_cable->add_device(desc).attach(device);
    m_cable->adapter()->insert(device, contents);
    return true;
}

} // namespace sim::bench_file
