// Fuzz target: the sof reader.
#include "fuzz_file_reader.h"

PGM_FUZZ_FILE_TARGET(".sof")
