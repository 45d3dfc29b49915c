/*
 * Maps message IDs to their texts and posts them as errors or warnings. Both public functions
 * create a message object of their severity and hand it to one shared helper, which looks up the
 * text, fills in up to three arguments, sets the ID and posts it. The severity therefore comes
 * from the function called and not from the catalogue, and the same ID could be posted either way.
 */
#include "pgmio_msgs.h"

#include "sup_msg.h"

namespace {

// Ties an ID to its text. Arguments are numbered in the text, so their order at the calling site
// must match: for a bad key file the first is the path and the second the reason.
struct PGMIO_MSG_ENTRY {
    PGMIO_MSG_ID id;
    const char* text;
};

// The catalogue, by ID.
constexpr PGMIO_MSG_ENTRY MESSAGES[] = {
    {PGMIO_MSG_CANT_OPEN_FILE, "Can't open file %1!s!"},
    {PGMIO_MSG_FILE_READ_ERROR, "Error while reading file %1!s!"},
    {PGMIO_MSG_UNSUPPORTED_FILE_KIND,
     "File %1!s! is not a programming file of a supported kind (extension \"%2!s!\")"},
    {PGMIO_MSG_BAD_DEVICE_HEADER, "File %1!s! has a damaged device header"},
    {PGMIO_MSG_NO_CONFIGURATION_DATA, "File %1!s! holds no configuration data"},
    {PGMIO_MSG_FILE_TOO_LARGE, "File %1!s! is too large for a programming file"},
    {PGMIO_MSG_UNKNOWN_FILE_DEVICE, "File %1!s! is for device %2!s!, which the device database does not know"},
    {PGMIO_MSG_FILE_DEVICE_MISMATCH, "File %1!s! is for device %2!s!, not for device %3!s!"},
    {PGMIO_MSG_FILE_NAMES_NO_DEVICE, "File %1!s! does not name its device, and no device was given for it"},
    {PGMIO_MSG_NO_PROGRAMMING_FILE, "No programming file is given for device %1!s!"},
    {PGMIO_MSG_ELEMENT_WITHOUT_DEVICE, "Chain element has neither a device nor a programming file"},
    {PGMIO_MSG_BAD_CDF_LINE, "Chain description file %1!s!, line %2!s!: %3!s!"},
    {PGMIO_MSG_BAD_CDF, "Chain description file %1!s!: %2!s!"},
    {PGMIO_MSG_CANT_WRITE_FILE, "Can't write file %1!s!"},
    {PGMIO_MSG_BAD_POF_IMAGE, "Programming file image %1!s!, line %2!s!: %3!s!"},
    {PGMIO_MSG_CANT_CREATE_TEMP_FILE, "Can't create a temporary file in folder %1!s!"},
    {PGMIO_MSG_SVF_UNSUPPORTED_OPERATION,
     "Serial Vector Format output cannot express operations 0x%1!s! on device %2!s! at position %3!s!"},
    {PGMIO_MSG_SVF_BAD_CHAIN, "Serial Vector Format output: %1!s!"},
    {PGMIO_MSG_BAD_POF_FILE, "Programmer Object File %1!s! is damaged: %2!s!"},
    {PGMIO_MSG_BAD_IPS_FILE, "ISP clamp file %1!s! can't be used: %2!s!"},
    {PGMIO_MSG_TRAILING_BYTES, "File %1!s! holds %2!s! bytes after its last packet; they are ignored"},
    {PGMIO_MSG_BAD_KEY_FILE, "File %1!s! is not a valid key file: %2!s!"},
    // --- Unified run
    {PGMIO_MSG_BAD_FUSE_FILE, "File %1!s!, line %2!s!: not a valid fuse file: %3!s!"},
    {PGMIO_MSG_BAD_COMPACT_CERT, "Compact certificate %1!s!: %2!s!"},
    // --- End of unified run
    // --- Kex byte code
    {PGMIO_MSG_BAD_KEX_FILE, "File %1!s! is not a valid Kex byte-code file: %2!s!"},
    {PGMIO_MSG_KEX_UNSUPPORTED_OPERATION,
     "Kex byte-code output cannot express operations 0x%1!s! on device %2!s! at position %3!s!"},
    {PGMIO_MSG_KEX_BAD_CHAIN, "Kex byte-code output: %1!s!"},
    // --- End of Kex byte code
    // --- Serial-flash loader
    {PGMIO_MSG_BAD_JIC_FILE, "File %1!s! is not a valid JTAG Indirect Configuration File: %2!s!"},
    // --- End of serial-flash loader
};

// Takes the base class so that errors and warnings share one path. The catalogue is searched from
// start to end, so entries need no order, but an ID listed twice would get its later text.
void post(MSG_BASE& message, PGMIO_MSG_ID id, const std::string& a1, const std::string& a2, const std::string& a3)
{
    // Fallback for an ID without a catalogue entry: the message then consists of its first
    // argument alone.
    const char* text = "%1!s!";
    for (const PGMIO_MSG_ENTRY& entry : MESSAGES)
        if (entry.id == id)
            text = entry.text;
    // Arguments the caller left out arrive as empty strings, so three valid pointers are passed
    // even for a text that uses one.
    message.fill_args(text, a1.c_str(), a2.c_str(), a3.c_str());
    message.set_id(id);
    message.post();
}

} // namespace

void pgmio_post_error(PGMIO_MSG_ID id, const std::string& a1, const std::string& a2, const std::string& a3)
{
    // Created without a text, because the text is known only after the lookup in post.
    MSG_E message(nullptr);
    post(message, id, a1, a2, a3);
}

void pgmio_post_warning(PGMIO_MSG_ID id, const std::string& a1, const std::string& a2, const std::string& a3)
{
    MSG_W message(nullptr);
    post(message, id, a1, a2, a3);
}
