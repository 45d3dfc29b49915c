// Whole-file reads of the programming-file library. Only regular files are
// read (sup_fio_open.h): a pipe, a folder or a device is refused as a file
// that cannot be opened, without waiting for it.
#pragma once

#include "sup_fio.h"

#include <cstdint>
#include <vector>

// Reads every byte of the file into *bytes. False after posting the message
// that says why: the file cannot be opened (also when it is no regular
// file), a read fails, or it holds more than max_bytes bytes (told by its
// length before anything is read, or by the read for a file that grows, so
// a huge file is never all in memory). With too_large given, a file over
// the limit is not posted but sets *too_large, for a caller that names the
// kind of file in its own message.
bool pgmio_read_whole_file(const FIO_PATH& path, std::vector<unsigned char>* bytes, uint64_t max_bytes,
                           bool* too_large = nullptr);

// Reads the first `count` bytes of the file into *head (all of them when the
// file is shorter) and its length in bytes into *file_size, so that a reader
// can judge a header before it reads a file of any size. False after
// posting why the file cannot be opened or read.
bool pgmio_read_file_head(const FIO_PATH& path, size_t count, std::vector<unsigned char>* head,
                          uint64_t* file_size);
