/*
 * Recognises a whole compact certificate in a byte buffer and turns its header words into text for
 * a report. read_compact_cert appends nothing until certificate_bytes has accepted the counts and
 * the CRC.
 */
#include "pgmio_compact_cert_reader.h"
#include "pgmio_compact_cert_writer.h"

#include "pgmio_bytes.h"
#include "sup_gen.h"

#include <cstring>

unsigned PGMIO_COMPACT_CERT_READER::certificate_bytes(const unsigned char* bytes, unsigned size)
{
    const unsigned header = PGMIO_COMPACT_CERT_WRITER::HEADER_BYTES;
    if (bytes == nullptr || size < header + 4 || std::memcmp(bytes, "CCRT", 4) != 0)
        return 0;
    const unsigned payload = pgmio_get_word(bytes + 16);
    // The first test has shown size to be at least 24, so the subtraction cannot wrap.
    if (payload > PGMIO_COMPACT_CERT_WRITER::MAX_PAYLOAD_BYTES || size - header - 4 < payload)
        return 0;
    const unsigned whole = header + payload + 4;
    // With an 8-byte payload whole is 32, so size must be 32, or 4128 with a SIGB block.
    if (size != whole && (size - whole != SIGNATURE_BLOCK_BYTES || std::memcmp(bytes + whole, "SIGB", 4) != 0))
        return 0;
    return pgmio_get_word(bytes + whole - 4) == gen_crc32(bytes, whole - 4) ? whole : 0;
}

bool PGMIO_COMPACT_CERT_READER::read_compact_cert(unsigned char* bytes, unsigned size,
                                                  std::vector<std::pair<std::string, std::string>>& keys)
{
    if (certificate_bytes(bytes, size) == 0)
        return false;
    const unsigned chain = pgmio_get_word(bytes + 12);
    keys.emplace_back("Certificate type", std::to_string(pgmio_get_word(bytes + 4)));
    keys.emplace_back("Certificate subtype", std::to_string(pgmio_get_word(bytes + 8)));
    keys.emplace_back("Key chain", chain == 0 ? std::string("Any device") : std::to_string(chain));
    keys.emplace_back("Payload size", std::to_string(pgmio_get_word(bytes + 16)));
    return true;
}
