// Programming-file images: a programming file handed over as an Intel HEX
// image (the plain text form of a memory image) rather than as the file
// itself. The engine turns such an image back into the programming file it
// holds, in a temporary file, before the file readers see it.
//
// Format. An image is an Intel HEX file whose name ends in ".hex" (any case)
// and whose first character is ':'. Every line is one record
// ":LLAAAATT<data>CC" in hexadecimal digits: LL data bytes, AAAA the 16-bit
// address, TT the record type, LL bytes of data, and CC the checksum (the
// two's complement of the sum of all other bytes of the record). Types:
//   00  data at base + AAAA
//   01  end of file (no data); it ends the image, and only blank lines may
//       follow it
//   02  extended segment address: base = (2-byte value) x 16
//   04  extended linear address:  base = (2-byte value) << 16
//   03, 05  start addresses: accepted and ignored
// A line may end in CR LF; blank lines are skipped. The programming file is
// the bytes from address 0 to the highest address a record writes; bytes no
// record writes are 0xFF (erased memory). Two records writing the same byte
// are refused, and so is an image of more than MAX_IMAGE_BYTES bytes (or a
// text of more than three times that).
//
// The kind of programming file is the extension in front of ".hex":
// "top.rbf.hex" holds a raw binary bitstream (".rbf"); an image named
// plainly, such as "top.hex", holds a Programmer Object File (".pof").
#pragma once

#include <cstdint>
#include <string>

class PGMIO_POF_IMAGE_WRITER {
public:
    // True when the file is an image (its name ends in ".hex" and it starts
    // with ':'). A file that cannot be read is no image.
    static bool is_pof_image(const std::string& path);
    // Decodes the image at *path into a new temporary file (gen_create_temp_file,
    // named "pgm_image_XXXXXX<extension>") and replaces *path by the
    // temporary file's path; the caller removes that file when done. False
    // after posting what is wrong; *path is then unchanged and no file is
    // left behind.
    static bool write_pof_image(std::string* path);

    // The programming file's extension for an image name, with its dot:
    // ".rbf" for "top.rbf.hex", ".pof" for "top.hex".
    static std::string held_extension(const std::string& path);

    static constexpr uint64_t MAX_IMAGE_BYTES = 256ull * 1024 * 1024;
};
