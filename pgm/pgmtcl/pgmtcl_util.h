// Static helpers of the extension: delivering a user message to the message
// system or to a Tcl interpreter, and the text and list forms that the Tcl
// commands and the file parsers return.
#pragma once

#include "sup_msg.h"

#include <tcl.h>

#include <string>
#include <utility>
#include <vector>

class PGMTCL_UTIL {
public:
    // Delivers `message` and deletes it; the caller hands it over. Without an
    // interpreter it is posted to the message system. With one, an error's
    // text becomes the interpreter's error text and any other message's text
    // is printed; nothing is posted then. A null message does nothing.
    // The first error text of a command also sets the interpreter's
    // errorCode to {PGMTCL ID} with the message's ID, so that scripts can
    // trap it.
    static void post_message(MSG_POST* message, Tcl_Interp* interp);

    // Adds a text of the extension's own to the interpreter's error text
    // (through the binding library, with the text as data); when it is the
    // command's first error text, errorCode becomes {PGMTCL word}.
    static void set_error(Tcl_Interp* interp, const char* word, const std::string& text);

    // The words as "%08X" each, separated by single blanks; "" for a null
    // array or a count of 0.
    static std::string convert_dword_array_to_string(const unsigned* words, unsigned count);

    // A new Tcl list (no reference taken) of one {first second} list per pair.
    static Tcl_Obj* add_vector_to_tcl_list(Tcl_Interp* interp,
                                           const std::vector<std::pair<std::string, std::string>>& pairs);
};
