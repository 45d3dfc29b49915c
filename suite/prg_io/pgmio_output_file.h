// Output files of the programming-file library: a file is written whole or
// not at all, through the suite's one file writer (sup_fio_atomic.h: a new
// temporary file beside the target, every write, the sync and the close
// checked, then renamed over the target; on failure the temporary file is
// removed and the target is left as it was). By default files are made
// readable and writable by their owner only (they may hold device secrets).
#pragma once

#include "sup_fio_atomic.h"

#include <cstddef>
#include <string>

// Writes `count` bytes (none when data is null). False after posting
// "Can't write file <path>" (PGMIO_MSG_CANT_WRITE_FILE).
bool pgmio_write_output_file(const std::string& path, const void* data, size_t count,
                             FIO_FILE_ACCESS access = FIO_FILE_ACCESS_OWNER_ONLY);
