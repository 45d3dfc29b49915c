// The programmer's key-provisioning context: the plug-in located, checked,
// loaded and searched for the operation's entry point, then the context.
#include "pgme_bkp_engine.h"
#include "pgme_engine.h"
#include "pgme_msgs.h"
#include "sup_fio.h"
#include "sup_thr.h"

#include <cstdlib>
#include <memory>

#include <sys/stat.h>

namespace {

// Only a file that no other account can have replaced is loaded into the
// process: a regular file, named by its canonical absolute path (no link,
// no "." or ".." part, nothing relative to the working folder), not
// writable by group or others.
bool is_safe_plugin_path(const std::string& path)
{
    std::unique_ptr<char, void (*)(void*)> canonical(realpath(path.c_str(), nullptr), std::free);
    if (!canonical || path != canonical.get())
        return false;
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && !(info.st_mode & (S_IWGRP | S_IWOTH));
}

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
    if (!is_safe_plugin_path(path)) {
        pgme_post_msg(MSG_PGME::E::PLUGIN_PATH_UNSAFE(path));
        return false;
    }
    if (thr_drl_is_loadable(path.c_str()) != 1) {
        pgme_post_msg(MSG_PGME::E::PLUGIN_NOT_LOADABLE(path));
        return false;
    }
    THR_DRL_HANDLE* library = thr_drl_load(path.c_str());
    if (!library) {
        MSG_INTERNAL_ERROR::report(thr_drl_get_error(), "PGME", __FILE__, __LINE__);
        return false;
    }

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
