// Fuzz target: the ccert reader.
#include "fuzz_file_reader.h"

PGM_FUZZ_FILE_TARGET(".ccert")
