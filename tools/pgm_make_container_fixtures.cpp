// pgm_make_container_fixtures DIR: writes the damaged JIC and POF files of
// tools/pgm_container_fixtures.h into DIR/jic/ and DIR/pof/, where they
// seed the jic and pof fuzz targets.
#include "pgm_container_fixtures.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pgm_make_container_fixtures DIR\n");
        return 2;
    }
    for (const PGM_CONTAINER_FIXTURE& fixture : pgm_damaged_containers()) {
        const std::string path = std::string(argv[1]) + "/" + fixture.name.substr(fixture.name.size() - 3) + "/" +
                                 fixture.name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        bool ok = file != nullptr && std::fwrite(fixture.bytes.data(), 1, fixture.bytes.size(), file) ==
                                         fixture.bytes.size();
        if (file != nullptr)
            ok = std::fclose(file) == 0 && ok;
        if (!ok) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
