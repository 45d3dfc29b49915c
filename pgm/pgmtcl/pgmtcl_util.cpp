// The extension's static helpers: message delivery and text and list forms.
#include "pgmtcl_util.h"
#include "sup_tclbind.h"
#include "vordan_fmt.h"

#include <memory>

void PGMTCL_UTIL::post_message(MSG_POST* message, Tcl_Interp* interp)
{
    if (message == nullptr)
        return;
    std::unique_ptr<MSG_POST> owned(message);
    if (interp == nullptr) {
        owned->post();
        return;
    }
    // A suppressed message is a null object without a text: it shows nothing.
    const MSG_BASE* shown = dynamic_cast<const MSG_BASE*>(message);
    if (shown == nullptr)
        return;
    // The text goes in as data, so a path with a percent sign stays as it is.
    if (dynamic_cast<const MSG_E*>(message) != nullptr)
        set_error(interp, std::to_string(shown->get_id()).c_str(), shown->get_text());
    else
        ztcl_print_msg_impl("%s", shown->get_text().c_str());
}

void PGMTCL_UTIL::set_error(Tcl_Interp* interp, const char* word, const std::string& text)
{
    const char* previous = Tcl_GetStringResult(interp);
    const bool first = previous == nullptr || previous[0] == '\0';
    ztcl_error_msg_impl(interp, "%s", text.c_str());
    // The first error is the cause; later texts only add to it.
    if (first)
        Tcl_SetErrorCode(interp, "PGMTCL", word, static_cast<char*>(nullptr));
}

std::string PGMTCL_UTIL::convert_dword_array_to_string(const unsigned* words, unsigned count)
{
    std::string text;
    if (words == nullptr)
        return text;
    const char* first = "%08X";
    const char* further = " %08X";
    for (unsigned i = 0; i < count; ++i)
        text += VORDAN::fmt_sprintf(i == 0 ? first : further, words[i]);
    return text;
}

Tcl_Obj* PGMTCL_UTIL::add_vector_to_tcl_list(Tcl_Interp* interp,
                                             const std::vector<std::pair<std::string, std::string>>& pairs)
{
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    for (const auto& [first, second] : pairs) {
        Tcl_Obj* inner = Tcl_NewListObj(0, nullptr);
        ztcl_add_obj_to_tcl_list(interp, inner, Tcl_NewStringObj(first.c_str(), -1));
        ztcl_add_obj_to_tcl_list(interp, inner, Tcl_NewStringObj(second.c_str(), -1));
        ztcl_add_obj_to_tcl_list(interp, list, inner);
    }
    return list;
}
