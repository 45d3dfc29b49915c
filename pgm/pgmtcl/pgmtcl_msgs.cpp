// The extension's message makers.
#include "pgmtcl_msgs.h"

#include "pgm_msg_make.h"

#define PGMTCL_ARGS(...) __VA_ARGS__
#define PGMTCL_MSG(kind, name, id, params, args, text)                            \
    MSG_POST* MSG_PGMTCL::kind::name params                                       \
    {                                                                             \
        return PGM_MSG_MAKER_##kind(id, text "/" #kind "PGMTCL_" #name PGMTCL_ARGS args);  \
    }
#include "pgmtcl_msgs.def"
#undef PGMTCL_MSG

PGM_DEFINE_DEBUG_MAKERS(MSG_PGMTCL, "PGMTCL")

#define PGMTCL_MSG(kind, name, id, params, args, text) id,
const unsigned pgmtcl_msg_ids[] = {
#include "pgmtcl_msgs.def"
};
#undef PGMTCL_MSG

#define PGMTCL_TYPE_E MSG_POST_ERROR
#define PGMTCL_TYPE_I MSG_POST_INFO
#define PGMTCL_MSG(kind, name, id, params, args, text) PGMTCL_TYPE_##kind,
const MSG_POST_TYPE pgmtcl_msg_id_types[] = {
#include "pgmtcl_msgs.def"
};
#undef PGMTCL_MSG

const size_t pgmtcl_msg_id_count = sizeof pgmtcl_msg_ids / sizeof pgmtcl_msg_ids[0];
static_assert(sizeof pgmtcl_msg_ids / sizeof pgmtcl_msg_ids[0] ==
                  sizeof pgmtcl_msg_id_types / sizeof pgmtcl_msg_id_types[0],
              "one kind per registered ID");

static MSG_ID_REGISTRAR pgmtcl_msg_id_registrar(pgmtcl_msg_ids, pgmtcl_msg_id_types, pgmtcl_msg_id_count);
