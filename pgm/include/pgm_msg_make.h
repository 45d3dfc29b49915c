// The message makers' common work, for the message catalogues of both
// libraries: build the message object of a kind, fill it with the text and
// the arguments, give it its ID. Warnings and information messages whose ID
// the user suppressed come back as the kind's null object.
#pragma once

#include "sup_msg.h"

#include <cstdarg>
#include <memory>

template <typename MESSAGE>
MSG_POST* pgm_fill_msg(unsigned id, const char* format, va_list args)
{
    std::unique_ptr<MESSAGE> message(new MESSAGE(nullptr));
    message->fill_args(format, args);
    message->set_id(id);
    return message.release();
}

// A message that is never suppressed (errors, the other kind).
template <typename MESSAGE>
MSG_POST* pgm_make_msg(unsigned id, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    MSG_POST* message = pgm_fill_msg<MESSAGE>(id, format, args);
    va_end(args);
    return message;
}

// A message the user may suppress by its ID.
template <typename MESSAGE, typename NULL_MESSAGE>
MSG_POST* pgm_make_suppressible_msg(unsigned id, const char* format, ...)
{
    if (MSG_INDEX::get_default_index()->is_suppressed(id))
        return new NULL_MESSAGE;
    va_list args;
    va_start(args, format);
    MSG_POST* message = pgm_fill_msg<MESSAGE>(id, format, args);
    va_end(args);
    return message;
}

inline MSG_D* pgm_make_debug_msg(const char* module, MSG_D_LEVEL level, const char* format, va_list args)
{
    std::unique_ptr<MSG_D> message(new MSG_D(nullptr));
    message->fill_args(format, args);
    message->set_module(module);
    message->set_level(level);
    return message.release();
}

// Defines a catalogue's two debug makers, CATALOGUE::DEBUG_MSG(level,
// format, ...) and CATALOGUE::DEBUG_MSG(format, ...) at level 2, for the
// module TAG.
#define PGM_DEFINE_DEBUG_MAKERS(CATALOGUE, TAG)                             \
    MSG_D* CATALOGUE::DEBUG_MSG(MSG_D_LEVEL level, const char* format, ...) \
    {                                                                       \
        va_list args;                                                       \
        va_start(args, format);                                             \
        MSG_D* message = pgm_make_debug_msg(TAG, level, format, args);      \
        va_end(args);                                                       \
        return message;                                                     \
    }                                                                       \
    MSG_D* CATALOGUE::DEBUG_MSG(const char* format, ...)                    \
    {                                                                       \
        va_list args;                                                       \
        va_start(args, format);                                             \
        MSG_D* message = pgm_make_debug_msg(TAG, MSG_D_LEVEL_2, format, args); \
        va_end(args);                                                       \
        return message;                                                     \
    }

// The makers the catalogues' tables name by kind letter.
#define PGM_MSG_MAKER_E pgm_make_msg<MSG_E>
#define PGM_MSG_MAKER_O pgm_make_msg<MSG_O>
#define PGM_MSG_MAKER_W pgm_make_suppressible_msg<MSG_W, MSG_W_NULL>
#define PGM_MSG_MAKER_I pgm_make_suppressible_msg<MSG_I, MSG_I_NULL>
