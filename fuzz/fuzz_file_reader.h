// The frame of the file-reader fuzz targets: each target hands its input to
// the reader of one file kind, as a client of the extension would.
#pragma once

#include <cstddef>
#include <cstdint>

// Puts the input in the process's memory file, which the readers see as the
// file `input<extension>` (".rbf", ...) of the process's private folder,
// asks the parser factory for its reader and asks it for the report as
// text (which runs the tree form too).
// Messages go to a sink that drops them. The folder (mode 0700) is made on
// the first call and removed, with its links, at exit.
void pgm_fuzz_file_reader(const char* extension, const uint8_t* data, size_t size);

// Sends the process's messages to a sink that drops them (once is enough).
void pgm_fuzz_drop_messages();

// One target: the fuzzer's entry point for the kind with `extension`.
#define PGM_FUZZ_FILE_TARGET(extension)                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)          \
    {                                                                                \
        pgm_fuzz_file_reader(extension, data, size);                                 \
        return 0;                                                                    \
    }
