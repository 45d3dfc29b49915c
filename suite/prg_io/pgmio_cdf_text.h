// Chain-description files (.cdf): the text of a chain as a host saves it, one
// line per device in chain order. This is the format layer: it reads and
// writes the lines' fields; PGMIO_CDF (device model) turns them into chain
// elements and back.
//
// Format (plain text, lines end with LF; a CR before the LF is dropped):
//
//   file       := { line }
//   line       := [ header | device ] [ comment ] NEWLINE
//   comment    := "#" any text          (outside double quotes)
//   header     := "PGMCDF" "mode=" MODE [ "flags=" HEX ]
//   device     := DEVICE FILE OPERATIONS [ OPTIONS ]
//
//   MODE       := "PASSIVE_SERIAL" | "IN_SOCKET" | "JTAG" | "ACTIVE_SERIAL"
//                 (programming modes 0 to 3)
//   HEX        := "0x" followed by 1 to 8 hexadecimal digits
//   DEVICE     := a device name of the device index, or an IDCODE as HEX
//   FILE       := the programming file in double quotes, "" for none;
//                 inside, \" stands for " and \\ for \ (no other escapes,
//                 no control characters)
//   OPERATIONS := "none" | term { "," term }
//   term       := "program" | "verify" | "blank_check" | "examine" |
//                 "secure" | "checksum" | "clamp" | "erase" | HEX
//                 (operation-mask bits 0x01, 0x02, 0x04, 0x08, 0x10, 0x20,
//                 0x40, 0x80; HEX gives any other bits)
//   OPTIONS    := word { "," word }     (the device model defines the words)
//
// Fields are separated by spaces or tabs. The header is the first line that
// is not blank or a comment, and comes once. The flags are a 32-bit word the
// host keeps with its chain; the library does not interpret it. Names and
// option words are single words without spaces, commas, '#' or '"'.
//
// The writer puts the header first, then the devices, each field in the
// form above: the operations as words in the order of the list, then the
// bits no word names as one HEX term; the options only when there are any.
// What the writer writes, the reader reads back to the same fields, and
// writing those again gives the same text.
//
// Example:
//
//   # the board's chain
//   PGMCDF mode=JTAG flags=0x00000000
//   vr1k10 "designs/top.rbf" program,verify halt
//   LORIX2 "" none
#pragma once

#include "sup_fio.h"

#include <string>
#include <vector>

struct PGMIO_CDF_LINE {
    unsigned line = 0;  // 1-based line of the file; 0 for lines made in memory
    std::string device;
    std::string file;
    unsigned operation_mask = 0;
    std::vector<std::string> options;
};

class PGMIO_CDF_TEXT {
public:
    unsigned mode = 2;   // programming mode, 0 to 3
    unsigned flags = 0;
    std::vector<PGMIO_CDF_LINE> devices;

    // Reads the file. False after posting the message with the file, the
    // line and what is wrong; the object is then left as it was.
    bool load(const FIO_PATH& path);
    // Writes the file. False after posting the message (a field that the
    // format cannot hold, or a file that cannot be written).
    bool save(const FIO_PATH& path) const;

    // The same on text: false with *bad_line (0: the file as a whole) and
    // *reason set.
    bool parse(const std::string& text, unsigned* bad_line, std::string* reason);
    bool format(std::string* text, std::string* reason) const;

    // The MODE word of a mode; null for one above 3.
    static const char* mode_name(unsigned mode);
    // True, with the value, when a DEVICE field is an IDCODE.
    static bool parse_idcode(const std::string& device, unsigned* idcode);
    // True when a name or option word can be written as one word.
    static bool is_word(const std::string& text);
    // One term of OPERATIONS (a word or HEX): true with its bits.
    static bool parse_operation_term(const std::string& term, unsigned* bits);
    // The terms of a mask as the writer lists them; none for 0.
    static std::vector<std::string> operation_terms(unsigned mask);
};
