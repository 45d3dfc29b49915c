// The programmer's key-provisioning context: the plug-in located, checked,
// loaded and searched for the operation's entry point, then the context.
#include "pgme_bkp_engine.h"
#include "pgme_engine.h"
#include "pgme_msgs.h"
#include "sup_fio.h"
#include "sup_thr.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t WRITABLE_BY_OTHERS = S_IWGRP | S_IWOTH;

// Descriptors of the plug-ins loaded so far, by file (device and inode).
// The loader knows a library by the name it was loaded under, and a
// /proc/self/fd name would name another file once its number is reused: the
// descriptor of a loaded plug-in therefore stays open for the life of the
// process (plug-ins are never unloaded either), and the same file is loaded
// again under the name it first had.
std::mutex g_plugins_mutex;
std::map<std::pair<dev_t, ino_t>, int> g_loaded_plugins;

// The plug-in, opened once: the checks look at the open file and the loader
// takes the same file through /proc/self/fd, so nothing can be swapped in
// between.
class PLUGIN_FILE {
public:
    ~PLUGIN_FILE()
    {
        if (m_fd >= 0 && !m_kept)
            close(m_fd);
    }

    // Only a file that no other account can have replaced is loaded into
    // the process: a regular file, named by its canonical absolute path (no
    // link, no "." or ".." part, nothing relative to the working folder),
    // opened without following a link, neither it nor its folder writable
    // by group or others. False when it is not such a file.
    bool open_safely(const std::string& path)
    {
        std::unique_ptr<char, void (*)(void*)> canonical(realpath(path.c_str(), nullptr), std::free);
        if (!canonical || path != canonical.get())
            return false;
        m_fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat file;
        if (m_fd < 0 || fstat(m_fd, &file) != 0 || !S_ISREG(file.st_mode) || (file.st_mode & WRITABLE_BY_OTHERS))
            return false;
        m_file = {file.st_dev, file.st_ino};
        // The canonical path has at least one '/', the root's.
        const std::string folder = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
        struct stat place;
        return stat(folder.c_str(), &place) == 0 && S_ISDIR(place.st_mode) && !(place.st_mode & WRITABLE_BY_OTHERS);
    }

    // The name under which the loader reaches the open file: the name of its
    // first load when the process has loaded this file before.
    std::string loader_path() const
    {
        std::lock_guard<std::mutex> lock(g_plugins_mutex);
        const auto found = g_loaded_plugins.find(m_file);
        return "/proc/self/fd/" + std::to_string(found != g_loaded_plugins.end() ? found->second : m_fd);
    }

    // After a successful load: a file loaded for the first time keeps its
    // descriptor, and with it its name.
    void keep_loaded()
    {
        std::lock_guard<std::mutex> lock(g_plugins_mutex);
        m_kept = g_loaded_plugins.emplace(m_file, m_fd).second;
    }

private:
    int m_fd = -1;
    bool m_kept = false;
    std::pair<dev_t, ino_t> m_file{};
};

} // namespace

bool PGME_PROGRAMMER::bkp_programmer_init(std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned device_index,
                                          PGMBKP_OPTIONS options, PGMBKP_OPERATION operation)
{
    // The entry slot of each operation.
    struct SLOT_ROW {
        PGMBKP_OPERATION operation;
        PGME_BKP_PLUGIN_FUNC PGME_PROGRAMMER::*slot;
    };
    static const SLOT_ROW k_slots[] = {
        {PGMBKP_PROVISION, &PGME_PROGRAMMER::m_bkp_provision_func},
        {PGMBKP_PREFETCH, &PGME_PROGRAMMER::m_bkp_provision_func},
        {PGMBKP_PUF_ACTIVATE, &PGME_PROGRAMMER::m_bkp_puf_activate_func},
        {PGMBKP_SET_AUTHORITY, &PGME_PROGRAMMER::m_bkp_set_authority_func},
    };

    if (m_bkp_engine)
        return false;
    if (!require_cable())
        return false;
    TAPX_CHAIN* tapx_chain = get_chain_id();

    // The operation is checked before anything of the plug-in runs.
    const auto entry = PGMBKP_OPERATION_MAP.find(operation);
    const SLOT_ROW* slot = nullptr;
    for (const SLOT_ROW& row : k_slots)
        if (row.operation == operation)
            slot = &row;
    if (entry == PGMBKP_OPERATION_MAP.end() || !slot) {
        pgme_post_msg(MSG_PGME::E::BKP_UNKNOWN_OPERATION(int(operation)));
        return false;
    }

    const std::string& path = options.plugin_path;
    if (!FIO_FILE_SYSTEM::exists(path)) {
        pgme_post_msg(MSG_PGME::E::FAIL_TO_LOCATE_FILE(path));
        return false;
    }
    PLUGIN_FILE file;
    if (!file.open_safely(path)) {
        pgme_post_msg(MSG_PGME::E::PLUGIN_PATH_UNSAFE(path));
        return false;
    }
    const std::string loaded = file.loader_path();
    if (thr_drl_is_loadable(loaded.c_str()) != 1) {
        pgme_post_msg(MSG_PGME::E::PLUGIN_NOT_LOADABLE(path));
        return false;
    }
    THR_DRL_HANDLE* library = thr_drl_load(loaded.c_str());
    if (!library) {
        MSG_INTERNAL_ERROR::report((std::string(thr_drl_get_error()) + " (" + path + ")").c_str(), "PGME",
                                   __FILE__, __LINE__);
        return false;
    }
    file.keep_loaded();

    void* address = thr_drl_find_function(library, entry->second.c_str());
    this->*(slot->slot) = reinterpret_cast<PGME_BKP_PLUGIN_FUNC>(address);
    if (!address) {
        pgme_post_msg(MSG_PGME::E::PLUGIN_FUNC_NOT_FOUND(entry->second, path));
        return false;
    }

    // A context that cannot reach its device is of no use to the plug-in.
    m_bkp_engine = new PGME_BKP_ENGINE(&chain, tapx_chain);
    if (!m_bkp_engine->init(options, device_index)) {
        delete m_bkp_engine;
        m_bkp_engine = nullptr;
        return false;
    }
    return true;
}
