// The user-defined parallel flashes: flashes a user describes for the
// parallel flash loader when the device database does not list them.
//
// The list is read from the text file named by the INI value
// "PGM_USER_FLASH_FILE" (no file, or no regular file: an empty list), each
// time it is asked for. One flash per line, fields separated by blanks, '#'
// starts a comment:
//
//   NAME MANUFACTURER DEVICE SECOND_ID TYP_WORD MAX_WORD TYP_BUFFER MAX_BUFFER TAVIO
//
// numbers decimal or 0x-hexadecimal; ids as the flash answers them (the
// second id is (extended id 1 << 16) + extended id 2, 0 when none); times
// in microseconds; TAVIO 1 for a flash of the status-register command set,
// 0 for the AMD-type command set. A line with too few fields or a field
// that is not a number is skipped; names are cut to 255 characters.
#pragma once

#include <string>
#include <vector>

struct FLASH_DEVICE {
    unsigned manufacturer_id = 0;
    unsigned device_id = 0;
    unsigned second_id = 0;
    std::string name;
    unsigned typ_word_us = 0;
    unsigned max_word_us = 0;
    unsigned typ_buffer_us = 0;
    unsigned max_buffer_us = 0;
    bool tavio_command_set = false;
};

class PGM_USER_FLASH {
public:
    // The flashes of the file, in file order.
    static std::vector<FLASH_DEVICE> get_user_defined_flash();
    // The same from text in the file's format.
    static std::vector<FLASH_DEVICE> parse(const std::string& text);
};
