// Output files of the programming-file library: a file is written whole or
// not at all. The bytes go to a new temporary file beside the target (same
// folder, name "<target>.tmp-" and six random characters, made with
// mkstemp, so that nothing already there is followed or reused), which
// replaces the target only once every byte is on disk; on any failure the
// temporary file is removed and the target is left as it was. Files are
// made readable and writable by their owner only (they may hold device
// secrets).
#pragma once

#include <cstddef>
#include <string>

// Writes `count` bytes (none when data is null). False after posting
// "Can't write file <path>" (PGMIO_MSG_CANT_WRITE_FILE).
bool pgmio_write_output_file(const std::string& path, const void* data, size_t count);
// The same without a message, for callers that report in their own words.
bool pgmio_replace_file(const std::string& path, const void* data, size_t count);

// Writes all `count` bytes to the open file `fd`, again after an interrupted
// or short write; false when a write fails. Posts nothing.
bool pgmio_write_all(int fd, const void* data, size_t count);
