// The output files of PGMIO_F2P (formats in pgmio_f2p.h).
#include "pgmio_f2p.h"

#include "pgm_common.h"
#include "pgmalgo_types.h"
#include "pgmio_bytes.h"
#include "pgmio_msgs.h"
#include "pgmio_output_file.h"
#include "pgmio_rbf_file.h"

#include <memory>

namespace {

constexpr unsigned FORMAT_VERSION = 1;
constexpr unsigned PACKET_HEADER_BYTES = 4;

void put_counted(std::vector<unsigned char>& out, const unsigned char* data, unsigned count)
{
    pgmio_put_word(out, data ? count : 0);
    if (data)
        out.insert(out.end(), data, data + count);
}

std::string hex(const unsigned char* data, size_t count)
{
    return PGM_COMMON::convert_byte_array_to_hex_string(data, unsigned(count), false, false);
}

} // namespace

PGMIO_BIT_VECTOR* PGMIO_F2P::create_bv_from_file(const FIO_PATH& path)
{
    if (path.is_empty())
        return nullptr;
    std::unique_ptr<PGMIO_BITFIELD> file(PGMIO_RBF_FILE::read(path, nullptr, nullptr));
    if (!file || !file->get_base_address())
        return nullptr;
    auto* bits = new PGMIO_BIT_VECTOR();
    bits->append(file->get_base_address(), file->get_n_bits());
    return bits;
}

bool PGMIO_F2P::create_cert(const std::string& title, const std::string& path, const unsigned char* chip_id,
                            unsigned chip_id_bytes, unsigned permissions, const unsigned char* challenge,
                            unsigned challenge_bytes, const std::list<std::string>&, unsigned, const std::string&,
                            bool)
{
    std::vector<unsigned char> bytes = {'U', 'H', 'D', 'C'};
    pgmio_put_word(bytes, FORMAT_VERSION);
    pgmio_put_word(bytes, permissions);
    put_counted(bytes, chip_id, chip_id_bytes);
    put_counted(bytes, challenge, challenge_bytes);
    put_counted(bytes, reinterpret_cast<const unsigned char*>(title.data()), unsigned(title.size()));
    return pgmio_write_output_file(path, bytes.data(), bytes.size());
}

bool PGMIO_F2P::create_output_text_file(const std::string& path, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return pgmio_write_output_file(path, text.data(), text.size());
}

bool PGMIO_F2P::create_device_information_file(const std::string& path,
                                               const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets)
{
    if (packets.empty()) {
        pgmio_post_error(PGMIO_MSG_CANT_WRITE_FILE, path);
        return false;
    }
    std::string text = "DEVICE_INFORMATION 1\n";
    for (const PGMALGO_TRACE_LOG_PACKET& packet : packets)
        if (packet.type == PGMALGO_TRACE_LOG_CHIPID && packet.bytes.size() > PACKET_HEADER_BYTES) {
            text += "CHIP_ID " +
                    hex(packet.bytes.data() + PACKET_HEADER_BYTES, packet.bytes.size() - PACKET_HEADER_BYTES) + "\n";
            break;
        }
    for (const PGMALGO_TRACE_LOG_PACKET& packet : packets)
        text += "PACKET " + std::to_string(unsigned(packet.type)) + " " + hex(packet.bytes.data(), packet.bytes.size()) +
                "\n";
    return pgmio_write_output_file(path, text.data(), text.size());
}
