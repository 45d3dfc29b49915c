// The engine's user messages. Every maker returns a new message object that
// the caller posts once and then deletes (pgme_post_msg does both). Warnings
// and information messages whose ID the user suppressed come back as null
// objects that show nothing.
#pragma once

#include "sup_msg.h"
#include "tapx_client.h"

#include <cstddef>
#include <string>

class MSG_PGME {
public:
#define PGME_MSG(kind, name, id, params, args, text) PGME_MSG_DECLARE_##kind(name, params)
#define PGME_MSG_DECLARE(name, params) static MSG_POST* name params;
#define PGME_MSG_SKIP(name, params)

    struct E {
#define PGME_MSG_DECLARE_E PGME_MSG_DECLARE
#define PGME_MSG_DECLARE_W PGME_MSG_SKIP
#define PGME_MSG_DECLARE_I PGME_MSG_SKIP
#define PGME_MSG_DECLARE_O PGME_MSG_SKIP
#include "pgme_msgs.def"
#undef PGME_MSG_DECLARE_E
#undef PGME_MSG_DECLARE_W
    };
    struct W {
#define PGME_MSG_DECLARE_E PGME_MSG_SKIP
#define PGME_MSG_DECLARE_W PGME_MSG_DECLARE
#include "pgme_msgs.def"
#undef PGME_MSG_DECLARE_W
#undef PGME_MSG_DECLARE_I
    };
    struct I {
#define PGME_MSG_DECLARE_W PGME_MSG_SKIP
#define PGME_MSG_DECLARE_I PGME_MSG_DECLARE
#include "pgme_msgs.def"
#undef PGME_MSG_DECLARE_I
#undef PGME_MSG_DECLARE_O
    };
    struct O {
#define PGME_MSG_DECLARE_I PGME_MSG_SKIP
#define PGME_MSG_DECLARE_O PGME_MSG_DECLARE
#include "pgme_msgs.def"
    };
#undef PGME_MSG_DECLARE_E
#undef PGME_MSG_DECLARE_W
#undef PGME_MSG_DECLARE_I
#undef PGME_MSG_DECLARE_O
#undef PGME_MSG_DECLARE
#undef PGME_MSG_SKIP
#undef PGME_MSG

    // A debug message of module "PGME", filled like the other messages.
    static MSG_D* DEBUG_MSG(MSG_D_LEVEL level, const char* format, ...);
    static MSG_D* DEBUG_MSG(const char* format, ...);
};

// Posts a message made by a maker and deletes it.
inline void pgme_post_msg(MSG_POST* message)
{
    message->post();
    delete message;
}

// Posts the message that matches a failed JTAG-server call's result, if any.
void decode_error(TAPX_ERROR code);
// The same for a hub-API call (an SLD_ERROR of hub_api.h) that failed while
// a loader looked for its hub or used its node: a chain that the server
// cannot read (hub_step_reads_chain) is a chain the engine cannot access, a
// node access that gets no answer a device that does not respond; the rest
// as pgme_decode_sld_error says them.
void pgme_decode_hub_error(unsigned sld_error, bool hub_step_reads_chain);

// Every error, warning and information ID of the catalogue with its kind, as
// registered with the message index while the library is loaded.
extern const unsigned pgme_msg_ids[];
extern const MSG_POST_TYPE pgme_msg_id_types[];
extern const size_t pgme_msg_id_count;
