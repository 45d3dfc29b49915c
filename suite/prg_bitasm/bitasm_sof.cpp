/*
 * Turns the contents of a SOF container into bytes and back, and builds reader objects from files
 * on disk. Writing appends the fields to one growing vector and ends with a CRC over them; reading
 * checks magic, CRC and version before it takes the fields in the same order. Both directions
 * spell out that order by hand, so a change to one needs the same change in the other. The two
 * loaders at the end share this parse, but only the one that makes a reader also has protobuf
 * parse the options.
 */
#include "bitasm_mgr.h"
#include "bitasm_sof.h"

#include "pgm_common.h"
#include "pgm_options.pb.h"
#include "sup_gen.h"

#include <memory>

namespace {

const char MAGIC[4] = {'P', 'S', 'O', 'F'};
const uint32_t CONTAINER_VERSION = 1;

class WRITER {
public:
    void u8(unsigned v) { m_bytes.push_back(static_cast<unsigned char>(v)); }
    void u16(unsigned v)
    {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    // The low half goes first, so 0x12345678 is stored as 78 56 34 12.
    void u32(uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void block(const void* data, size_t size)
    {
        u32(uint32_t(size));
        const unsigned char* p = static_cast<const unsigned char*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
    }
    void text(const std::string& s) { block(s.data(), s.size()); }
    std::vector<unsigned char>& bytes() { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

// Every read tests the bytes left first; a failed read leaves `failed` set
// and gives zeros from then on.
class READER {
public:
    READER(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}
    bool ok() const { return !m_failed; }
    bool at_end() const { return m_at == m_size; }
    size_t offset() const { return m_at; }
    unsigned u8() { return has(1) ? m_data[m_at++] : 0; }
    unsigned u16()
    {
        // Read in its own statement because C++ leaves the order in which the operands of | are
        // evaluated open; bytes 34 12 must give 0x1234.
        const unsigned low = u8();
        return low | (u8() << 8);
    }
    uint32_t u32()
    {
        if (!has(4))
            return 0;
        const uint32_t v = PGM_COMMON::get_dword(m_data + m_at);
        m_at += 4;
        return v;
    }
    std::string text()
    {
        const uint32_t size = u32();
        // Tested before the string is built, so a corrupt length cannot cause a huge allocation.
        if (!has(size))
            return std::string();
        std::string s(reinterpret_cast<const char*>(m_data + m_at), size);
        m_at += size;
        return s;
    }
    std::vector<unsigned char> block()
    {
        const std::string s = text();
        return std::vector<unsigned char>(s.begin(), s.end());
    }
    // A count of entries, each at least `entry_bytes` long.
    uint32_t count(size_t entry_bytes)
    {
        const uint32_t n = u32();
        // Refuses a count that the bytes left cannot hold: 1000 entries of at least 5 bytes need
        // 5000. The 0 returned then keeps the caller's loop from running.
        if (!has(size_t(n) * entry_bytes))
            return 0;
        return n;
    }

private:
    bool has(size_t n)
    {
        // m_at never passes m_size, so the subtraction cannot wrap, while m_at + n could. Once
        // set, the flag also fails later reads that would fit, so parsing cannot resume at a wrong
        // offset.
        if (m_failed || n > m_size - m_at) {
            m_failed = true;
            return false;
        }
        return true;
    }
    // Borrowed, not owned: the bytes must outlive the READER.
    const unsigned char* m_data;
    size_t m_size;
    size_t m_at = 0;
    bool m_failed = false;
};

class SOF_READER : public IBITASM_SOF_READER {
public:
    // Copies the device information and takes over the parsed options, so the reader does not
    // depend on `content` afterwards.
    SOF_READER(const BITASM_SOF_CONTENT& content, std::unique_ptr<PB::OPTIONS> options,
               std::unique_ptr<PB::OPTIONS> second)
        : m_info(content.info), m_options(std::move(options)), m_second(std::move(second))
    {
    }
    const BITASM_SOF_DEVICE_INFO* get_device_info() const override { return &m_info; }
    // Null when the container has no options, and likewise for the second ones.
    const PB::OPTIONS* get_options() const override { return m_options.get(); }
    const PB::OPTIONS* get_second_options() const override { return m_second.get(); }

private:
    BITASM_SOF_DEVICE_INFO m_info;
    std::unique_ptr<PB::OPTIONS> m_options;
    std::unique_ptr<PB::OPTIONS> m_second;
};

// Absent options give null and leave `ok` alone. `ok` is only ever cleared here, so several calls
// can share one flag that the caller sets to true first.
std::unique_ptr<PB::OPTIONS> parse_options(bool present, const std::string& bytes, bool& ok)
{
    if (!present)
        return nullptr;
    std::unique_ptr<PB::OPTIONS> options(new PB::OPTIONS);
    if (!options->ParseFromString(bytes))
        ok = false;
    return options;
}

} // namespace

std::vector<unsigned char> bitasm_write_sof(const BITASM_SOF_CONTENT& c)
{
    WRITER w;
    w.bytes().insert(w.bytes().end(), MAGIC, MAGIC + 4);
    w.u32(CONTAINER_VERSION);
    w.text(c.info.basic_info.family_code_name);
    w.u8(c.info.basic_info.support_bitasm ? 1 : 0);
    w.text(c.info.metadata.device_name);
    w.text(c.info.metadata.software_version);
    w.u32(uint32_t(c.info.features.booleans.size()));
    // A std::map iterates in name order, so equal contents give the same bytes.
    for (const auto& [name, value] : c.info.features.booleans) {
        w.text(name);
        w.u8(value ? 1 : 0);
    }
    w.u32(uint32_t(c.info.features.integers.size()));
    for (const auto& [name, value] : c.info.features.integers) {
        w.text(name);
        w.u32(value);
    }
    w.u32(uint32_t(c.info.features.blocks.size()));
    for (const auto& [name, value] : c.info.features.blocks) {
        w.text(name);
        w.block(value.data(), value.size());
    }
    w.text(c.info.error_state);
    w.text(c.info.error_detail);
    // Both present gives 3, only the second gives 2.
    w.u8((c.has_options ? 1 : 0) | (c.has_second_options ? 2 : 0));
    if (c.has_options)
        w.text(c.options);
    if (c.has_second_options)
        w.text(c.second_options);
    w.text(c.file.creator);
    w.u32(c.file.usercode);
    w.u32(c.file.checksum);
    w.text(c.file.comment);
    w.u16(c.file.file_crc);
    // The CRC is computed before u32 appends it, so it covers everything from the magic on but not
    // itself.
    w.u32(gen_crc32(w.bytes().data(), w.bytes().size()));
    return w.bytes();
}

std::string bitasm_read_sof(const unsigned char* bytes, size_t size, BITASM_SOF_CONTENT& c)
{
    // 12 bytes are the magic, the version and the CRC. The size test must come first: it keeps the
    // compare inside the buffer and the subtractions below from wrapping.
    if (bytes == nullptr || size < 12 || std::char_traits<char>::compare(reinterpret_cast<const char*>(bytes), MAGIC, 4) != 0)
        return "The file is no SOF container";
    if (PGM_COMMON::get_dword(bytes + size - 4) != gen_crc32(bytes, size - 4))
        return "The file's check value does not match its contents";
    // Leaves out the magic in front and the CRC behind: of a 100-byte file the reader sees 92
    // bytes, from offset 4.
    READER r(bytes + 4, size - 8);
    if (r.u32() != CONTAINER_VERSION)
        return "The container version is not supported";
    c.info.basic_info.family_code_name = r.text();
    c.info.basic_info.support_bitasm = r.u8() != 0;
    c.info.metadata.device_name = r.text();
    c.info.metadata.software_version = r.text();
    // Entries are at least a name's length and one value byte.
    for (uint32_t n = r.count(5); n > 0 && r.ok(); --n) {
        const std::string name = r.text();
        // A repeated name keeps its last value. The maps are not cleared first, so `c` should be
        // fresh, as it is in both callers below.
        c.info.features.booleans[name] = r.u8() != 0;
    }
    // Four bytes of name length plus a four-byte value, or below, a block's own length.
    for (uint32_t n = r.count(8); n > 0 && r.ok(); --n) {
        const std::string name = r.text();
        c.info.features.integers[name] = r.u32();
    }
    for (uint32_t n = r.count(8); n > 0 && r.ok(); --n) {
        const std::string name = r.text();
        c.info.features.blocks[name] = r.block();
    }
    c.info.error_state = r.text();
    c.info.error_detail = r.text();
    const unsigned presence = r.u8();
    c.has_options = (presence & 1) != 0;
    if (c.has_options)
        c.options = r.text();
    c.has_second_options = (presence & 2) != 0;
    if (c.has_second_options)
        c.second_options = r.text();
    c.file.creator = r.text();
    c.file.usercode = r.u32();
    c.file.checksum = r.u32();
    c.file.comment = r.text();
    c.file.file_crc = uint16_t(r.u16());
    // One test is enough for all the reads above, because a failed read gives zeros and empty
    // texts. By now `c` may be partly filled.
    if (!r.ok())
        return "The file ends inside its contents";
    // A presence bit above the lowest two, such as 4, would announce a part that was not read
    // here.
    if (!r.at_end() || (presence & ~3u) != 0)
        return "The file holds more than its contents";
    return std::string();
}

IBITASM_SOF_READER* BITASM_MGR::get_sof_reader_ptr(std::string path, const std::string&, BITASM_SOF_DEVICE_INFO* info,
                                                   bool, bool, bool, std::vector<BITASM_DATA>&,
                                                   std::vector<BITASM_DATA>&, std::vector<BITASM_MSG>&, void*)
{
    BITASM_SOF_DEVICE_INFO unused;
    // Lets the code below write its result without asking whether the caller passed null.
    BITASM_SOF_DEVICE_INFO& out = info ? *info : unused;
    unsigned size = 0;
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    BITASM_SOF_CONTENT content;
    std::string failure = bytes ? bitasm_read_sof(bytes.get(), size, content) : "The file is empty or cannot be opened";
    bool ok = true;
    std::unique_ptr<PB::OPTIONS> options, second;
    if (failure.empty()) {
        options = parse_options(content.has_options, content.options, ok);
        second = parse_options(content.has_second_options, content.second_options, ok);
        if (!ok)
            failure = "The design options cannot be read";
    }
    if (!failure.empty()) {
        // A failure changes just these two fields; the rest of *info keeps what the caller had in
        // it.
        out.error_state = "corrupted";
        out.error_detail = failure;
        return nullptr;
    }
    // Replaces the error fields too, with the texts stored in the container.
    out = content.info;
    return new SOF_READER(content, std::move(options), std::move(second));
}

void BITASM_MGR::delete_sof_reader_ptr(void* reader)
{
    // The cast is valid because get_sof_reader_ptr hands out this same base pointer type; the
    // virtual destructor then destroys the SOF_READER.
    delete static_cast<IBITASM_SOF_READER*>(reader);
}

bool BITASM_MGR::read_sof_file_info(const std::string& path, BITASM_SOF_DEVICE_INFO& info, BITASM_SOF_FILE_INFO& file)
{
    unsigned size = 0;
    std::unique_ptr<unsigned char[]> bytes(PGM_COMMON::pgm_open_input_bin_file(path, &size));
    BITASM_SOF_CONTENT content;
    // Parsing into a local leaves `info` and `file` unchanged on failure. The options are not
    // parsed here, so a file whose options protobuf rejects still succeeds, though
    // get_sof_reader_ptr refuses it.
    if (!bytes || !bitasm_read_sof(bytes.get(), size, content).empty())
        return false;
    info = content.info;
    file = content.file;
    return true;
}
