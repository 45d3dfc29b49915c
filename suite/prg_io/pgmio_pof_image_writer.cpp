#include "pgmio_pof_image_writer.h"

#include "pgmio_file.h"
#include "pgmio_msgs.h"
#include "sup_fio.h"
#include "sup_fio_open.h"
#include "sup_gen.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The text of the largest image in the usual 16-byte records (44
// characters with CR LF for 16 bytes) fits three times its size.
constexpr uint64_t MAX_TEXT_BYTES = PGMIO_POF_IMAGE_WRITER::MAX_IMAGE_BYTES * 3;

enum RECORD_TYPE : unsigned {
    RECORD_DATA = 0x00,
    RECORD_END = 0x01,
    RECORD_SEGMENT = 0x02,
    RECORD_START_SEGMENT = 0x03,
    RECORD_LINEAR = 0x04,
    RECORD_START_LINEAR = 0x05,
};

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes the image text. False with *line and *reason set.
bool decode(const std::vector<unsigned char>& text, std::vector<unsigned char>* image, unsigned* line,
            std::string* reason)
{
    std::vector<bool> written;
    uint64_t base = 0;
    bool ended = false;
    size_t pos = 0;
    *line = 0;
    while (pos < text.size()) {
        ++*line;
        size_t end = pos;
        while (end < text.size() && text[end] != '\n')
            ++end;
        size_t stop = end;
        if (stop > pos && text[stop - 1] == '\r')
            --stop;
        const size_t start = pos;
        pos = end + 1;
        if (stop == start)
            continue;
        if (ended) {
            *reason = "data after the end-of-file record";
            return false;
        }
        if (text[start] != ':' || (stop - start - 1) % 2 != 0 || stop - start < 11) {
            *reason = "not a record";
            return false;
        }
        std::vector<unsigned> bytes;
        for (size_t i = start + 1; i < stop; i += 2) {
            const int hi = hex_digit(char(text[i])), lo = hex_digit(char(text[i + 1]));
            if (hi < 0 || lo < 0) {
                *reason = "not a hexadecimal digit";
                return false;
            }
            bytes.push_back(unsigned(hi * 16 + lo));
        }
        const unsigned count = bytes[0];
        if (bytes.size() != size_t(count) + 5) {
            *reason = "record length does not match its byte count";
            return false;
        }
        unsigned sum = 0;
        for (unsigned b : bytes)
            sum += b;
        if ((sum & 0xFF) != 0) {
            *reason = "checksum error";
            return false;
        }
        const unsigned address = (bytes[1] << 8) | bytes[2];
        const unsigned type = bytes[3];
        const unsigned* data = bytes.data() + 4;
        switch (type) {
        case RECORD_DATA: {
            const uint64_t first = base + address;
            if (first + count > PGMIO_POF_IMAGE_WRITER::MAX_IMAGE_BYTES) {
                *reason = "address beyond the largest image";
                return false;
            }
            if (image->size() < first + count) {
                image->resize(first + count, 0xFF);
                written.resize(first + count, false);
            }
            for (unsigned i = 0; i < count; ++i) {
                if (written[first + i]) {
                    *reason = "byte written twice";
                    return false;
                }
                written[first + i] = true;
                (*image)[first + i] = static_cast<unsigned char>(data[i]);
            }
            break;
        }
        case RECORD_END:
            if (count != 0) {
                *reason = "end-of-file record with data";
                return false;
            }
            ended = true;
            break;
        case RECORD_SEGMENT:
        case RECORD_LINEAR:
            if (count != 2) {
                *reason = "address record without a 2-byte value";
                return false;
            }
            base = uint64_t((data[0] << 8) | data[1]) << (type == RECORD_SEGMENT ? 4 : 16);
            break;
        case RECORD_START_SEGMENT:
        case RECORD_START_LINEAR:
            break;
        default:
            *reason = "unknown record type";
            return false;
        }
    }
    if (!ended) {
        *reason = "no end-of-file record";
        return false;
    }
    if (image->empty()) {
        *line = 0;
        *reason = "no data";
        return false;
    }
    return true;
}

bool write_all(int fd, const std::vector<unsigned char>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

std::string PGMIO_POF_IMAGE_WRITER::held_extension(const std::string& path)
{
    const FIO_PATH image(path);
    const std::string inner = FIO_PATH(image.base()).extension();
    return inner.empty() ? std::string(".pof") : "." + lower(inner);
}

bool PGMIO_POF_IMAGE_WRITER::is_pof_image(const std::string& path)
{
    if (lower(FIO_PATH(path).extension()) != "hex")
        return false;
    std::FILE* file = fio_fopen_regular_file(path);
    if (!file)
        return false;
    const int first = std::fgetc(file);
    std::fclose(file);
    return first == ':';
}

bool PGMIO_POF_IMAGE_WRITER::write_pof_image(std::string* path)
{
    if (!path)
        return false;
    std::vector<unsigned char> text;
    if (!pgmio_read_whole_file(FIO_PATH(*path), &text, MAX_TEXT_BYTES))
        return false;
    std::vector<unsigned char> image;
    unsigned line = 0;
    std::string reason;
    if (!decode(text, &image, &line, &reason)) {
        pgmio_post_error(PGMIO_MSG_BAD_POF_IMAGE, *path, std::to_string(line), reason);
        return false;
    }

    std::string temporary;
    const int fd = gen_create_temp_file("pgm_image_", held_extension(*path), &temporary);
    if (fd < 0) {
        pgmio_post_error(PGMIO_MSG_CANT_CREATE_TEMP_FILE, gen_get_temp_path());
        return false;
    }
    const bool written = write_all(fd, image);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        pgmio_post_error(PGMIO_MSG_CANT_WRITE_FILE, temporary);
        return false;
    }
    *path = temporary;
    return true;
}
