// The damaged JIC and POF files of the file-reader tests, written once here
// so that the tests and the jic and pof fuzz seeds are the same files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PGM_CONTAINER_FIXTURE {
    std::string name; // file name, with the extension ".jic" or ".pof"
    std::vector<uint8_t> bytes;
};

// A bitstream that the flash-image walk accepts whole (device sx20a, one IO
// section), the payload of the fixtures.
std::vector<uint8_t> pgm_container_bitstream();

// Each file goes wrong in one way after a first packet that reads well:
//   u64_length.jic        a generic-flash length of 2^32 + 6
//   generic_short.jic     a generic-flash body of 5 bytes
//   payload_past_end.jic  flash data whose bit count runs past the file
//   count_too_large.jic   a packet count of 5 over 2 packets
//   text_without_nul.jic  a device name with no zero byte, no payload
//   list_without_end.pof  an option-bit list that runs to its data's end
//   page_below_start.pof  an option-bit page whose end is below its start
//   page_past_data.pof    an option-bit page that passes its data
//   unit_too_long.pof     a packed unit longer than its page
//   asc_mode_27.pof       a scheme code of 27 before raw data that is no
//                         bitstream
std::vector<PGM_CONTAINER_FIXTURE> pgm_damaged_containers();
