// Whole-file reads of the programming-file library.
#pragma once

#include "sup_fio.h"

#include <cstdint>
#include <vector>

// Reads every byte of the file into *bytes. False after posting the message
// that says why: the file cannot be opened, a read fails (a folder, a device
// that reports an error), or it holds more than max_bytes bytes (the read
// stops there, so a huge file is never all in memory). With too_large given,
// a file over the limit is not posted but sets *too_large, for a caller that
// names the kind of file in its own message.
bool pgmio_read_whole_file(const FIO_PATH& path, std::vector<unsigned char>* bytes, uint64_t max_bytes,
                           bool* too_large = nullptr);
