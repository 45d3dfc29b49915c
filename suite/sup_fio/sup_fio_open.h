// Opening files for reading. A reader that opens a named pipe as if it were
// a file blocks in open() until a writer comes, possibly for ever, and a
// folder or a device reads as an error or as bytes without end; so every
// reader of the suite takes only regular files. The check is made on the
// opened file itself (open without blocking, then fstat), so nothing can be
// put in the file's place between the check and the reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// A read-only, close-on-exec descriptor of the file at `path` when it is a
// regular file (a link counts by its target); its reads block as usual.
// -1 otherwise, with errno from the open, or EISDIR for a folder and EINVAL
// for anything else that is not a regular file (pipe, socket, device).
// *size (when given) receives the file's length in bytes.
int fio_open_regular_file(const std::string& path, uint64_t* size = nullptr);

// The same as a binary stdio stream ("rb"), closed with fclose; null when
// fio_open_regular_file refuses the path.
std::FILE* fio_fopen_regular_file(const std::string& path, uint64_t* size = nullptr);
