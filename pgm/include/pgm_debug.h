// The debug channel of both libraries. Each library builds its own copy with
// its own module tag ("PGME" or "PGMTCL"); the copy is hidden so that each
// library's calls stay with its own tag.
#pragma once

#include "sup_msg.h"

__attribute__((visibility("hidden"))) void msg_vdebug_impl(MSG_D_LEVEL level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
