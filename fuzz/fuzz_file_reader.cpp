#include "fuzz_file_reader.h"

#include "pgmtcl_file_parser.h"
#include "pgmtcl_mgr.h"

#include "sup_gen.h"
#include "sup_msg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class DROP_SINK : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

std::string g_folder;
std::string g_file;

void remove_folder()
{
    if (!g_file.empty())
        unlink(g_file.c_str());
    if (!g_folder.empty())
        rmdir(g_folder.c_str());
}

// The private folder, made on first use; the process ends when it cannot
// be made, since every input would then go untested.
const std::string& private_folder()
{
    if (g_folder.empty()) {
        std::string pattern = gen_get_temp_path() + "/pgm_fuzz_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr || chmod(pattern.c_str(), 0700) != 0) {
            std::perror("pgm fuzz: cannot make a private folder");
            std::abort();
        }
        g_folder = pattern;
        std::atexit(remove_folder);
    }
    return g_folder;
}

bool write_input(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

} // namespace

void pgm_fuzz_file_reader(const char* extension, const uint8_t* data, size_t size)
{
    static DROP_SINK sink;
    static const bool installed = (msg_set_sink(&sink), true);
    (void)installed;
    g_file = private_folder() + "/input" + extension;
    if (!write_input(g_file, data, size)) {
        std::perror("pgm fuzz: cannot write the input file");
        std::abort();
    }
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(g_file), nullptr));
    if (!parser) {
        std::fprintf(stderr, "pgm fuzz: the factory has no reader for %s\n", extension);
        std::abort();
    }
    PGMTCL_FILE_INFO_REPORT report;
    parser->get_file_info(report);
    std::string text;
    parser->get_file_info(text);
}
