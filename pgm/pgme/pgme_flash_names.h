// The tables, look-ups and shared steps behind PGME_PROGRAMMER's flash-name
// queries (pgme_flash_names.cpp) and device probes (pgme_probes.cpp).
#pragma once

#include "pgm_debug.h"
#include "pgmalgo.h"
#include "pgmdev_flash_manager.h"
#include "vordan_fmt.h"

#include <functional>
#include <string>
#include <vector>

class PGME_PROGRAMMER;
class PGM_CHAIN_ELEMENT;

// A debug line of the engine (level 2).
template <typename... Args>
void pgme_debug_line(const char* format, const Args&... args)
{
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", VORDAN::fmt_sprintf(format, args...).c_str());
}

// Runs `work` on the engine's custom object of `type` for the element at
// `index`, made by a temporary unified algorithm over `chain` and the
// programmer's cable; the object is deleted and the algorithm ended
// afterwards. False, `work` not run, when the algorithm cannot be made
// ready or makes no object; otherwise what `work` returned.
bool pgme_with_custom_object(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                             PGMALGO_ENGINE_TYPE type, unsigned index, const std::function<bool(PGMALGO&)>& work);

// The serial-flash name the older detection flow gives a flash's silicon-id
// byte; "" for a byte it does not know.
std::string pgme_legacy_sfl_flash_name(unsigned silicon_id);

// The device name of the serial-flash list's record for a 24-bit flash
// identifier (capacity in bits 16-23, memory type 8-15, manufacturer 0-7),
// with *found telling whether a record matched. Records match on their
// three identifier bytes when their identifier-valid flag is set; a later
// match replaces an earlier one, except that a match whose `ini` text is
// "NONE" ends the search.
std::string pgme_sfl_list_flash_name(const std::vector<PGMDEV_SFL_FLASH_INFO>& list, unsigned id, bool* found);
