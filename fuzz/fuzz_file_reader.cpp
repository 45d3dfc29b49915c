#include "fuzz_file_reader.h"

#include "pgmtcl_file_parser.h"
#include "pgmtcl_mgr.h"

#include "sup_gen.h"
#include "sup_msg.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

class DROP_SINK : public MSG_SINK {
public:
    void take(const MSG_RECORD&) override {}
};

// The input lives in a memory file; the readers reach it by name through a
// link in the private folder, so they open, check and read it as they would
// any file, while no input ever reaches a disk. (A file written afresh for
// each input is flushed to the disk when it is closed, which held the
// readers to about a hundred inputs a second.)
int g_memory_file = -1;
std::string g_folder;
// The link of each extension asked for so far, by extension.
std::map<std::string, std::string> g_links;

[[noreturn]] void give_up(const char* what)
{
    std::perror(what);
    std::abort();
}

void remove_folder()
{
    for (const auto& link : g_links)
        unlink(link.second.c_str());
    if (!g_folder.empty())
        rmdir(g_folder.c_str());
}

// The private folder (mode 0700) and the memory file, made on first use;
// the process ends when either cannot be made, since every input would
// then go untested.
void make_folder()
{
    std::string pattern = gen_get_temp_path() + "/pgm_fuzz_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr || chmod(pattern.c_str(), 0700) != 0)
        give_up("pgm fuzz: cannot make a private folder");
    g_folder = pattern;
    std::atexit(remove_folder);
    g_memory_file = memfd_create("pgm_fuzz_input", MFD_CLOEXEC);
    if (g_memory_file < 0)
        give_up("pgm fuzz: cannot make the memory file");
}

// The name under which the readers find the memory file as a file with
// `extension`.
const std::string& input_path(const char* extension)
{
    if (g_folder.empty())
        make_folder();
    auto found = g_links.find(extension);
    if (found != g_links.end())
        return found->second;
    const std::string link = g_folder + "/input" + extension;
    if (symlink(("/proc/self/fd/" + std::to_string(g_memory_file)).c_str(), link.c_str()) != 0)
        give_up("pgm fuzz: cannot link the memory file");
    return g_links.emplace(extension, link).first->second;
}

// The memory file's length now.
size_t g_size = 0;

void put_input(const uint8_t* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(g_memory_file, data + done, size - done, off_t(done));
        if (n <= 0)
            give_up("pgm fuzz: cannot write the input");
        done += size_t(n);
    }
    if (size < g_size && ftruncate(g_memory_file, off_t(size)) != 0)
        give_up("pgm fuzz: cannot write the input");
    g_size = size;
}

} // namespace

void pgm_fuzz_drop_messages()
{
    static DROP_SINK sink;
    static const bool installed = (msg_set_sink(&sink), true);
    (void)installed;
}

void pgm_fuzz_file_reader(const char* extension, const uint8_t* data, size_t size)
{
    pgm_fuzz_drop_messages();
    const std::string& path = input_path(extension);
    put_input(data, size);
    std::unique_ptr<PGMTCL_FILE_PARSER> parser(PGMTCL_MGR::get_file_parser(FIO_PATH(path), nullptr));
    if (!parser) {
        std::fprintf(stderr, "pgm fuzz: the factory has no reader for %s\n", extension);
        std::abort();
    }
    // The text form builds its text from the tree form, so one call runs
    // the reader and the rendering both.
    std::string text;
    parser->get_file_info(text);
}
