// The extension's user messages. Every maker returns a new message object that
// belongs to the caller, who hands it to PGMTCL_UTIL::post_message. The one
// information message comes back as a null object that shows nothing while
// the user suppresses its ID; errors are never suppressed.
#pragma once

#include "sup_msg.h"

#include <cstddef>
#include <string>

class MSG_PGMTCL {
public:
#define PGMTCL_MSG(kind, name, id, params, args, text) PGMTCL_MSG_DECLARE_##kind(name, params)
#define PGMTCL_MSG_DECLARE(name, params) static MSG_POST* name params;
#define PGMTCL_MSG_SKIP(name, params)

    struct E {
#define PGMTCL_MSG_DECLARE_E PGMTCL_MSG_DECLARE
#define PGMTCL_MSG_DECLARE_I PGMTCL_MSG_SKIP
#include "pgmtcl_msgs.def"
#undef PGMTCL_MSG_DECLARE_E
#undef PGMTCL_MSG_DECLARE_I
    };
    struct I {
#define PGMTCL_MSG_DECLARE_E PGMTCL_MSG_SKIP
#define PGMTCL_MSG_DECLARE_I PGMTCL_MSG_DECLARE
#include "pgmtcl_msgs.def"
#undef PGMTCL_MSG_DECLARE_E
#undef PGMTCL_MSG_DECLARE_I
    };
#undef PGMTCL_MSG_DECLARE
#undef PGMTCL_MSG_SKIP
#undef PGMTCL_MSG

    // A debug message of module "PGMTCL", filled like the other messages.
    static MSG_D* DEBUG_MSG(MSG_D_LEVEL level, const char* format, ...);
    static MSG_D* DEBUG_MSG(const char* format, ...);
};

// Every ID of the catalogue with its kind, registered with the message index
// while the library is loaded.
extern const unsigned pgmtcl_msg_ids[];
extern const MSG_POST_TYPE pgmtcl_msg_id_types[];
extern const size_t pgmtcl_msg_id_count;
