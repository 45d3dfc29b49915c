// The engine's message makers and the message posted for a failed JTAG-server call.
#include "pgme_msgs.h"

#include "hub_api.h"
#include "pgm_msg_make.h"
#include "pgme_pfl_algorithm.h"

// Builds the engine's message makers and ID tables by including pgme_msgs.def repeatedly under
// different meanings of PGME_MSG, so one catalogue entry feeds each of them. The tables go to the
// message index during static initialisation. decode_error and pgme_decode_hub_error turn the
// result of a failed call into one of these messages and post it through pgme_post_msg.
#define PGME_ARGS(...) __VA_ARGS__
// PGME_ARGS strips the parentheses from args and sets the rest directly after the joined string
// literal, so a non-empty list must begin with its own comma.
#define PGME_MSG(kind, name, id, params, args, text)                              \
    MSG_POST* MSG_PGME::kind::name params                                         \
    {                                                                             \
        return PGM_MSG_MAKER_##kind(id, text "/" #kind "PGME_" #name PGME_ARGS args); \
    }
#include "pgme_msgs.def"
#undef PGME_MSG

PGM_DEFINE_DEBUG_MAKERS(MSG_PGME, "PGME")

// Registration: every E, W and I ID; the O message stays unregistered.
#define PGME_ID_E(id) id,
#define PGME_ID_W(id) id,
#define PGME_ID_I(id) id,
#define PGME_ID_O(id)
#define PGME_MSG(kind, name, id, params, args, text) PGME_ID_##kind(id)
const unsigned pgme_msg_ids[] = {
#include "pgme_msgs.def"
};
#undef PGME_MSG
#undef PGME_ID_E
#undef PGME_ID_W
#undef PGME_ID_I

// PGME_ID_O is still defined as empty from the ID pass, so O entries drop out here too and index n
// names the same message in both tables.
#define PGME_ID_E(id) MSG_POST_ERROR,
#define PGME_ID_W(id) MSG_POST_WARNING,
#define PGME_ID_I(id) MSG_POST_INFO,
#define PGME_MSG(kind, name, id, params, args, text) PGME_ID_##kind(id)
const MSG_POST_TYPE pgme_msg_id_types[] = {
#include "pgme_msgs.def"
};
#undef PGME_MSG

const size_t pgme_msg_id_count = sizeof pgme_msg_ids / sizeof pgme_msg_ids[0];
static_assert(sizeof pgme_msg_ids / sizeof pgme_msg_ids[0] ==
                  sizeof pgme_msg_id_types / sizeof pgme_msg_id_types[0],
              "one kind per registered ID");

static MSG_ID_REGISTRAR pgme_msg_id_registrar(pgme_msg_ids, pgme_msg_id_types, pgme_msg_id_count);

namespace {

// JTAG-server results that map to a message without arguments.
struct DecodedError {
    TAPX_ERROR code;
    MSG_POST* (*make)();
};

// Searched by decode_error. These makers must take no arguments, since the table stores plain
// function pointers.
const DecodedError DECODE_ERROR_TABLE[] = {
    {2, MSG_PGME::E::NOT_RESPONDING},
    {32, MSG_PGME::E::UNKNOWN_HARDWARE},
    {36, MSG_PGME::E::CHAIN_IN_USE},
    {88, MSG_PGME::E::CHAIN_IN_USE},
    {81, MSG_PGME::E::NET_DOWN},
    {82, MSG_PGME::I::SERVER_ERROR},
    {83, MSG_PGME::E::OUT_OF_MEMORY},
    {85, MSG_PGME::E::PORT_IN_USE},
    {86, MSG_PGME::E::SERVER_HARDWARE_UNAVAILABLE},
    {87, MSG_PGME::E::BAD_JTAG_CHAIN},
    {90, MSG_PGME::E::HARDWARE_IS_DISABLED},
};

} // namespace

void decode_error(TAPX_ERROR code)
{
    // These two results post nothing.
    if (code == 0 || code == 80)
        return;
    if (code == 43 || code == 50) {
        // The server names the application that holds the device.
        const char* txt = tapx_get_error_info();
        // Without a text there is no name to show, so an internal error replaces the user message.
        if (txt == nullptr) {
            MSG_INTERNAL_ERROR::report("txt != NULL", "PGME", __FILE__, __LINE__);
            return;
        }
        pgme_post_msg(MSG_PGME::E::DEVICE_IN_USE(txt));
        return;
    }
    for (const DecodedError& entry : DECODE_ERROR_TABLE)
        if (entry.code == code) {
            pgme_post_msg(entry.make());
            return;
        }
    // A code without an entry is shown by its number.
    pgme_post_msg(MSG_PGME::E::UNEXPECTED_ERROR(int(code)));
}

void pgme_decode_hub_error(unsigned sld_error, bool hub_step_reads_chain)
{
    // The flag matters only for SLD_ERR_SERVER.
    if (sld_error != SLD_ERR_SERVER)
        pgme_decode_sld_error(sld_error);
    else if (hub_step_reads_chain)
        pgme_post_msg(MSG_PGME::E::BAD_JTAG_CHAIN());
    else
        pgme_post_msg(MSG_PGME::E::NOT_RESPONDING());
}
