// The debug channel's posting functions, tagged with the building library's module.
#include "pgm_debug.h"

#ifndef PGM_MODULE_TAG
#error "each library defines its module tag"
#endif

void msg_vdebug_impl(MSG_D_LEVEL level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    msg_local_vdebug(PGM_MODULE_TAG, level, format, args);
    va_end(args);
}
