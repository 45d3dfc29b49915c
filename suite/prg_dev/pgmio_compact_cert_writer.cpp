/*
 * Reads, checks and builds compact certificates, and writes PUF helper-data files. The checks
 * build on one another: has_header guards the fixed header, is_whole adds the counts and CRC, and
 * verify_compact_cert_keychain adds the device; is_programmable applies them to a file's bytes. In
 * the other direction, payload_of collects packet bodies and certificate frames them, for both the
 * file-writing and the in-memory call.
 */
#include "pgmio_compact_cert_writer.h"

#include "pgmalgo_types.h"
#include "pgmio_bytes.h"
#include "pgmio_msgs.h"
#include "pgmio_output_file.h"
#include "sup_fio_open.h"

#include <algorithm>
#include <cstring>
#include <cstdio>

namespace {

constexpr unsigned DEFAULT_TYPE = 2;
constexpr unsigned MADE_SUBTYPE = 1;
constexpr unsigned PACKET_HEADER_BYTES = 4;
constexpr unsigned PUF_VERSION = 1;
constexpr unsigned PUF_VERSION_FAMILY_52 = 2;

unsigned word_at(const unsigned char* data, unsigned offset)
{
    return pgmio_get_word(data + offset);
}

bool has_header(const unsigned char* data, unsigned count)
{
    return data && count >= PGMIO_COMPACT_CERT_WRITER::HEADER_BYTES && std::memcmp(data, "CCRT", 4) == 0;
}

// Counts and CRC agree.
bool is_whole(const unsigned char* data, unsigned count)
{
    if (!has_header(data, count))
        return false;
    const unsigned payload = word_at(data, 16);
    // The count must match exactly: a payload of 8 needs 20 + 8 + 4 = 32 bytes, and 33 fails.
    // Limiting the payload first keeps that sum from overflowing.
    if (payload > PGMIO_COMPACT_CERT_WRITER::MAX_PAYLOAD_BYTES ||
        count != PGMIO_COMPACT_CERT_WRITER::HEADER_BYTES + payload + 4)
        return false;
    return word_at(data, count - 4) == gen_crc32(data, count - 4);
}

// The payload of a certificate made from trace-log packets; false when one
// of the two packets is missing.
bool payload_of(const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets, std::vector<unsigned char>& payload)
{
    payload.clear();
    // This order sets the layout of the payload, whatever order the packets came in. The first
    // packet of a type with a body is used; one holding no more than its 4-byte header counts as
    // missing.
    for (PGMALGO_TRACE_LOG_PACKET_TYPE type : {PGMALGO_TRACE_LOG_CHIPID, PGMALGO_TRACE_LOG_SECURITY_CHALLENGE}) {
        const auto it = std::find_if(packets.begin(), packets.end(), [type](const PGMALGO_TRACE_LOG_PACKET& p) {
            return p.type == type && p.bytes.size() > PACKET_HEADER_BYTES;
        });
        // On this return payload may already hold the chip id, so callers must not use it.
        if (it == packets.end())
            return false;
        payload.insert(payload.end(), it->bytes.begin() + PACKET_HEADER_BYTES, it->bytes.end());
    }
    return true;
}

std::vector<unsigned char> certificate(unsigned type, const std::vector<unsigned char>& payload)
{
    std::vector<unsigned char> bytes = {'C', 'C', 'R', 'T'};
    pgmio_put_word(bytes, type ? type : DEFAULT_TYPE);
    pgmio_put_word(bytes, MADE_SUBTYPE);
    // Key chain 0 lets verify_compact_cert_keychain accept the result whatever the device's
    // family.
    pgmio_put_word(bytes, 0);
    pgmio_put_word(bytes, unsigned(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // The CRC is taken before its own word is appended, so it covers header and payload alone, as
    // is_whole expects.
    pgmio_put_word(bytes, gen_crc32(bytes.data(), bytes.size()));
    return bytes;
}

} // namespace

unsigned PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(const unsigned char* data, unsigned count)
{
    return has_header(data, count) ? word_at(data, 4) : 0;
}

unsigned PGMIO_COMPACT_CERT_WRITER::get_compact_cert_subtype(const unsigned char* data, unsigned count)
{
    return has_header(data, count) ? word_at(data, 8) : 0;
}

bool PGMIO_COMPACT_CERT_WRITER::verify_compact_cert_keychain(const PGM_DEVICE* device, const unsigned char* data,
                                                             unsigned count)
{
    if (!device || !is_whole(data, count))
        return false;
    const unsigned chain = word_at(data, 12);
    return chain == 0 || chain == device->get_family_type();
}

bool PGMIO_COMPACT_CERT_WRITER::is_programmable(const std::string& path, const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element ? element->get_device() : nullptr;
    // One byte more than the largest certificate shows a file too long
    // without reading all of it.
    std::FILE* file = fio_fopen_regular_file(path);
    std::vector<unsigned char> bytes(size_t(HEADER_BYTES) + MAX_PAYLOAD_BYTES + 4 + 1);
    // An unopened file gives an empty buffer, a short one is cut to the bytes read. A full buffer
    // of 1048601 bytes is one past the limit and is refused below.
    bytes.resize(file ? std::fread(bytes.data(), 1, bytes.size(), file) : 0);
    const bool read = file && !std::ferror(file);
    if (file)
        std::fclose(file);
    const char* reason = nullptr;
    // The order matters: the key-chain check also refuses a null device, so the capability test at
    // the end can use the pointer, and the type is read from bytes already known to be whole.
    if (!read)
        reason = "the file cannot be read";
    else if (bytes.size() > HEADER_BYTES + MAX_PAYLOAD_BYTES + 4 ||
             !verify_compact_cert_keychain(device, bytes.data(), unsigned(bytes.size())))
        reason = "it is damaged or signed for another device";
    else if (get_compact_cert_type(bytes.data(), unsigned(bytes.size())) == TYPE_DECOMMISSION)
        reason = "a decommission certificate needs a decommission request";
    else if (!device->get_capability().sdm_mailbox)
        reason = "the device has no device manager";
    if (reason) {
        pgmio_post_error(PGMIO_MSG_BAD_COMPACT_CERT, path, reason);
        return false;
    }
    return true;
}

bool PGMIO_COMPACT_CERT_WRITER::create_compact_cert(const std::string& path, const PGM_COMPACT_CERT::INFO& request,
                                                    const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets)
{
    std::vector<unsigned char> payload;
    if (!payload_of(packets, payload)) {
        pgmio_post_error(PGMIO_MSG_BAD_COMPACT_CERT, path, "the device gave no chip id and challenge");
        return false;
    }
    const std::vector<unsigned char> bytes = certificate(request.cert_type, payload);
    return pgmio_write_output_file(path, bytes.data(), bytes.size());
}

unsigned char* PGMIO_COMPACT_CERT_WRITER::generate_compact_cert_data(
    unsigned& count, const PGM_COMPACT_CERT::INFO& request, const std::vector<PGMALGO_TRACE_LOG_PACKET>* packets)
{
    count = 0;
    std::vector<unsigned char> payload;
    if (packets && !payload_of(*packets, payload))
        return nullptr;
    const std::vector<unsigned char> bytes = certificate(request.cert_type, payload);
    // The caller owns this array and must release it with delete[]. With null packets it holds 24
    // bytes, the header and CRC around an empty payload.
    unsigned char* data = new unsigned char[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), data);
    count = unsigned(bytes.size());
    return data;
}

bool PGMIO_COMPACT_CERT_WRITER::create_puf(const std::string& path, const unsigned char* data, unsigned count,
                                           bool family_52)
{
    std::vector<unsigned char> bytes = {'P', 'U', 'F', 'H'};
    pgmio_put_word(bytes, family_52 ? PUF_VERSION_FAMILY_52 : PUF_VERSION);
    // Null data is written as a count of 0 whatever count says, which gives a 12-byte file and
    // keeps this field in step with the bytes that follow.
    pgmio_put_word(bytes, data ? count : 0);
    if (data)
        bytes.insert(bytes.end(), data, data + count);
    return pgmio_write_output_file(path, bytes.data(), bytes.size());
}
