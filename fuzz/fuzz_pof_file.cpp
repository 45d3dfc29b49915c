// libFuzzer target of the Programmer Object File reader of configuration
// devices and flash CPLDs: any bytes must parse or be refused, never read
// outside the input.
#include "pgmio_pof_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> bytes(data, data + size);
    PGMIO_POF_FILE::CONTENTS contents;
    std::string why;
    if (PGMIO_POF_FILE::parse(bytes, &contents, &why)) {
        // What was read must rebuild into a file that reads the same.
        PGMIO_POF_FILE::CONTENTS again;
        if (!PGMIO_POF_FILE::parse(PGMIO_POF_FILE::build(contents), &again, &why) || again.main != contents.main ||
            again.ufm != contents.ufm || again.device != contents.device)
            __builtin_trap();
    }
    return 0;
}
