// Files written whole or not at all: the one writer behind every output file
// of the suite (settings, chain descriptions, programming-file outputs, flash
// read-backs, trace logs).
//
// The bytes go to a new temporary file in the target's own folder, named
// "<target name>.tmp-" and six random letters or digits (the target name cut
// short when the whole would pass the 255-byte limit of a file name), made
// with O_CREAT | O_EXCL so that nothing already there, a planted link
// included, is followed or reused. Every write and the close are checked, the
// file is synced to disk, and only then renamed over the target; the folder
// is synced after the rename (best effort: the rename has happened whatever
// that says). On any failure (a full disk, a size limit, a folder that is
// missing or not writable, a target that is a folder) the temporary file is
// removed and the target is left byte for byte as it was, or absent when it
// was absent.
//
// A symbolic link at the target is replaced by the new file, never written
// through: the file it pointed at stays as it was. The write lands at the
// name the caller gave, and a link someone planted in a shared folder cannot
// send it anywhere else.
//
// Access: FIO_FILE_ACCESS_OWNER_ONLY makes the file mode 0600 (outputs that
// may hold device secrets). FIO_FILE_ACCESS_KEEP gives the new file the
// permission bits of the regular file it replaces, so a rewrite neither
// widens nor narrows who may read it; a new file gets 0666 less the umask.
#pragma once

#include <cstddef>
#include <string>

enum FIO_FILE_ACCESS : unsigned {
    FIO_FILE_ACCESS_OWNER_ONLY,
    FIO_FILE_ACCESS_KEEP,
};

// Makes `path` hold exactly `count` bytes from `data` (none when data is
// null). False, with the target untouched and no temporary file left, when
// any step fails or the path is empty. Posts nothing: callers report.
bool fio_replace_file(const std::string& path, const void* data, size_t count, FIO_FILE_ACCESS access);
