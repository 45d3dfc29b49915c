/*
 * Turns the parsed text of a chain-description file into chain elements and back. read() finds a
 * device record for each device line, applies path, mask and option words to a new element, and
 * holds the new elements in a local list until the last line has succeeded. write() goes the other
 * way and saves the text once the last element has passed. Both directions share one table of flag
 * words and one set of names for valued options.
 */
#include "pgmio_cdf.h"

#include "pgm_device_index.h"
#include "pgmio_cdf_text.h"
#include "pgmio_msgs.h"

#include <memory>
#include <utility>

#include <unistd.h>

namespace {

// One flag word with the getter the writer tests and the setter the reader calls, so a row in the
// table below serves both directions.
struct OPTION_WORD {
    const char* word;
    bool (PGM_CHAIN_ELEMENT::*get)() const;
    void (PGM_CHAIN_ELEMENT::*set)(bool);
};

// The option words, in the order the writer lists them.
const OPTION_WORD OPTION_WORDS[] = {
    {"halt", &PGM_CHAIN_ELEMENT::get_halt_flag, &PGM_CHAIN_ELEMENT::set_halt_flag},
    {"volatile_key", &PGM_CHAIN_ELEMENT::get_volatile_key_flag, &PGM_CHAIN_ELEMENT::set_volatile_key_flag},
    {"pravon2_flash", &PGM_CHAIN_ELEMENT::get_pravon2_flash_flag, &PGM_CHAIN_ELEMENT::set_pravon2_flash_flag},
    {"ufp", &PGM_CHAIN_ELEMENT::get_ufp_flag, &PGM_CHAIN_ELEMENT::set_ufp_flag},
    {"no_verify", &PGM_CHAIN_ELEMENT::get_no_verify_flag, &PGM_CHAIN_ELEMENT::set_no_verify_flag},
    {"exclusion", &PGM_CHAIN_ELEMENT::get_exclusion_flag, &PGM_CHAIN_ELEMENT::set_exclusion_flag},
    {"pr_exclusion", &PGM_CHAIN_ELEMENT::get_pr_exclusion_flag, &PGM_CHAIN_ELEMENT::set_pr_exclusion_flag},
    {"reconfigure_after_flash", &PGM_CHAIN_ELEMENT::get_reconfigure_after_flash_flag,
     &PGM_CHAIN_ELEMENT::set_reconfigure_after_flash_flag},
};

const char* const NAMED_ON = "on";
const char* const NAMED_OFF = "off";

const PGM_DEVICE* find_device(const std::string& text)
{
    // Text that parses as an idcode is looked up by that code alone; a miss there does not fall
    // back to a lookup by name.
    unsigned idcode = 0;
    if (PGMIO_CDF_TEXT::parse_idcode(text, &idcode))
        return PGM_DEVICE_INDEX::lookup_device(idcode, false);
    return PGM_DEVICE_INDEX::lookup_device(text, nullptr);
}

// The device of a line, offered to the host's callback when the index does
// not know it.
const PGM_DEVICE* resolve_device(const PGMIO_CDF_LINE& line, PGM_UPDATE_DEVICE_CODE_FUNC update)
{
    if (const PGM_DEVICE* device = find_device(line.device))
        return device;
    // The callback gets one chance: its replacement goes through the same idcode-or-name lookup,
    // and a replacement the index lacks gives null rather than a second call.
    std::string replacement;
    if (update && update(&line.device, &line.file, &replacement) == PGM_UPDATE_DEVICE_CODE_UPDATED)
        return find_device(replacement);
    return nullptr;
}

// A relative programming-file path that names no file from the current
// folder is taken from the chain file's folder when the file is there, so
// that a chain file and its files can be used from any folder.
std::string resolve_file(const std::string& file, const FIO_PATH& chain_path)
{
    // An empty name must leave here unchanged: joined to the chain file's folder it would name the
    // folder itself, which exists, and an element without a file would gain one.
    if (file.empty() || file[0] == '/' || access(file.c_str(), F_OK) == 0)
        return file;
    const std::string chain_file = chain_path.fullpath();
    const size_t slash = chain_file.rfind('/');
    if (slash == std::string::npos)
        return file;
    // The slash is kept for the join: for chain file /jobs/a.cdf it is at 5, the first 6
    // characters are /jobs/, and x.bin becomes /jobs/x.bin.
    const std::string beside = chain_file.substr(0, slash + 1) + file;
    return access(beside.c_str(), F_OK) == 0 ? beside : file;
}

// Option words with a value: a partial-reconfiguration file and each
// operation on it, a key file (repeatable) and each operation of the key
// files.
const char* const PR_FILE = "pr";
const char* const PR_OPERATION = "pr_op";
const char* const KEY_FILE = "key";
const char* const KEY_OPERATION = "key_op";

// True when the option is one of the valued words; *ok then says whether
// its value was good.
bool apply_valued_option(PGM_CHAIN_ELEMENT* element, const std::string& name, const std::string& value,
                         const FIO_PATH& chain_path, bool* ok)
{
    unsigned bits = 0;
    // A second pr= on a line finds the path already set and is refused, while key= may repeat. The
    // path is stored even when refused; read() drops the element then.
    if (name == PR_FILE) {
        *ok = !value.empty() && element->get_pr_file_path().fullpath().empty();
        element->set_pr_file_path(FIO_PATH(resolve_file(value, chain_path)));
    } else if (name == KEY_FILE) {
        *ok = !value.empty();
        element->add_key_file_path(FIO_PATH(resolve_file(value, chain_path)));
    } else if (name == PR_OPERATION) {
        *ok = PGMIO_CDF_TEXT::parse_operation_term(value, &bits);
        element->set_pr_operation_mask(element->get_pr_operation_mask() | bits);
    } else if (name == KEY_OPERATION) {
        *ok = PGMIO_CDF_TEXT::parse_operation_term(value, &bits);
        element->set_fuse_operation_mask(element->get_fuse_operation_mask() | bits);
    } else {
        // An unknown name must stay distinct from a bad value: apply_option goes on to try NAME=on
        // or NAME=off for the first and refuses the second.
        return false;
    }
    return true;
}

bool apply_option(PGM_CHAIN_ELEMENT* element, const std::string& option, const FIO_PATH& chain_path)
{
    for (const OPTION_WORD& o : OPTION_WORDS)
        if (option == o.word) {
            (element->*o.set)(true);
            return true;
        }
    // The first '=' splits the option, so a value may hold more of them: pr=a=b.bin gives the name
    // pr and the value a=b.bin.
    size_t equals = option.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    std::string value = option.substr(equals + 1);
    bool valued_ok = false;
    // Valued words are tried before named options, so key=on is a key file called on, not a host
    // option.
    if (apply_valued_option(element, option.substr(0, equals), value, chain_path, &valued_ok))
        return valued_ok;
    if (value != NAMED_ON && value != NAMED_OFF)
        return false;
    element->set_named_option(option.substr(0, equals), value == NAMED_ON);
    return true;
}

// The option words of an element; false with *reason when a named option
// cannot be written as NAME=on / NAME=off.
bool element_options(const PGM_CHAIN_ELEMENT* element, std::vector<std::string>* options, std::string* reason)
{
    for (const OPTION_WORD& o : OPTION_WORDS)
        if ((element->*o.get)())
            options->push_back(o.word);
    std::vector<std::pair<std::string, std::string>> valued;
    if (!element->get_pr_file_path().fullpath().empty())
        valued.emplace_back(PR_FILE, element->get_pr_file_path().fullpath());
    for (const std::string& term : PGMIO_CDF_TEXT::operation_terms(element->get_pr_operation_mask()))
        valued.emplace_back(PR_OPERATION, term);
    for (unsigned k = 0; k < element->get_n_key_files(); ++k)
        valued.emplace_back(KEY_FILE, element->get_key_file_path(k).fullpath());
    for (const std::string& term : PGMIO_CDF_TEXT::operation_terms(element->get_fuse_operation_mask()))
        valued.emplace_back(KEY_OPERATION, term);
    for (const auto& v : valued) {
        const std::string word = v.first + "=" + v.second;
        if (!PGMIO_CDF_TEXT::is_word(word)) {
            *reason = "the " + v.first + " value \"" + v.second + "\" is not a single word";
            return false;
        }
        options->push_back(word);
    }
    for (const auto& named : element->get_named_options()) {
        // An '=' in the name would be split in the wrong place on reading: x=y set on would be
        // written x=y=on and come back as x with the value y=on, which apply_option refuses.
        if (!PGMIO_CDF_TEXT::is_word(named.first) || named.first.find('=') != std::string::npos) {
            *reason = "the named option \"" + named.first + "\" is not a single word without '='";
            return false;
        }
        // Off is written out too, unlike a clear flag word, so a named option set to off stays
        // distinct from one not set.
        options->push_back(named.first + "=" + (named.second ? NAMED_ON : NAMED_OFF));
    }
    return true;
}

} // namespace

bool PGMIO_CDF::read(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                     unsigned& flags, PGM_UPDATE_DEVICE_CODE_FUNC update, bool read_files)
{
    PGMIO_CDF_TEXT text;
    if (!text.load(path))
        return false;
    // The elements stay owned here until the whole file has been taken, so an early return frees
    // them and leaves the caller's chain, mode and flags as they were.
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> made;
    for (const PGMIO_CDF_LINE& line : text.devices) {
        const std::string where = std::to_string(line.line);
        const PGM_DEVICE* device = resolve_device(line, update);
        if (!device) {
            pgmio_post_error(PGMIO_MSG_BAD_CDF_LINE, path.fullpath(), where, "unknown device \"" + line.device + "\"");
            return false;
        }
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>(device);
        element->set_operation_mask(line.operation_mask);
        element->set_file_path(FIO_PATH(resolve_file(line.file, path)));
        // Elements already in the chain and those made so far both count: with 2 in the chain on
        // entry, the second device line gets 2 + 1 = 3, its index after the append below.
        element->set_tap_position(unsigned(chain.size() + made.size()));
        for (const std::string& option : line.options)
            if (!apply_option(element.get(), option, path)) {
                pgmio_post_error(PGMIO_MSG_BAD_CDF_LINE, path.fullpath(), where, "unknown option \"" + option + "\"");
                return false;
            }
        if (read_files && !line.file.empty() &&
            !PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                     false, false, false))
            return false;
        made.push_back(std::move(element));
    }
    for (auto& element : made)
        chain.push_back(element.release());
    mode = PGM_PROGRAMMING_MODE(text.mode);
    flags = text.flags;
    return true;
}

bool PGMIO_CDF::write(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                      unsigned flags)
{
    PGMIO_CDF_TEXT text;
    text.mode = mode;
    text.flags = flags;
    for (size_t i = 0; i < chain.size(); ++i) {
        const PGM_CHAIN_ELEMENT* element = chain[i];
        // Messages count devices from 1, so index 0 is reported as device 1. A refusal here or
        // below returns before save, so no partial chain is written.
        if (!element || !element->get_device()) {
            pgmio_post_error(PGMIO_MSG_BAD_CDF, path.fullpath(),
                             "device " + std::to_string(i + 1) + " of the chain has no device record");
            return false;
        }
        PGMIO_CDF_LINE line;
        line.device = element->get_device()->get_name();
        line.file = element->get_file_path().fullpath();
        line.operation_mask = element->get_operation_mask();
        std::string reason;
        if (!element_options(element, &line.options, &reason)) {
            pgmio_post_error(PGMIO_MSG_BAD_CDF, path.fullpath(), "device " + std::to_string(i + 1) + ": " + reason);
            return false;
        }
        text.devices.push_back(line);
    }
    return text.save(path);
}
