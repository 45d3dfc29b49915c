/*
 * Turns posted messages into records and delivers them to one process-wide sink, stderr by
 * default. A message gets its text from fill_args and is then posted; debug records are first
 * checked against the configured level, and all kinds end in send, which applies the calling
 * thread's filter. One mutex-guarded registry holds the sink, the error count, and the suppressed
 * and registered ids, so MSG_INDEX methods work on that shared state. Loading this code also makes
 * unreadable settings files show up as warnings.
 */
#include "sup_msg.h"

#include "sup_ini.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace {

class StderrSink : public MSG_SINK {
public:
    void take(const MSG_RECORD& record) override
    {
        std::string line = msg_format_record(record);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
};

// The sink pointer is never null: it starts at the object's own stderr_sink, and msg_set_sink
// turns a null back into it, so send can call it unchecked.
struct Registry {
    std::mutex mutex;
    StderrSink stderr_sink;
    MSG_SINK* sink = &stderr_sink;
    std::set<unsigned> suppressed;
    struct Entry {
        MSG_POST_TYPE type;
        unsigned count;
    };
    std::map<unsigned, Entry> registered;
    unsigned long errors_posted = 0;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

thread_local MSG_THREAD_FILTER* t_filter = nullptr;

// The filter runs before the lock is taken, the sink under it. Records therefore reach the sink
// one at a time, and its take must not post or call a function that locks the registry, since the
// mutex is not recursive. An ERROR record is counted even when the filter drops it.
void send(const MSG_RECORD& record)
{
    const bool passed = !t_filter || t_filter->pass(record);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (record.kind == MSG_RECORD::ERROR)
        ++r.errors_posted;
    if (passed)
        r.sink->take(record);
}

// One placeholder %N!t! found in a format.
struct Placeholder {
    size_t begin, end; // the placeholder's characters [begin, end)
    unsigned number;
    char type;
};

// Reads one to three digits, then a type letter between two '!'. For "%12!s!" at 0 the digits end
// at i = 3, the marks stand at 3 and 5, and end is 6. Number 0, a fourth digit or another letter
// makes it plain text.
bool parse_placeholder(const std::string& text, size_t at, Placeholder& out)
{
    size_t i = at + 1;
    unsigned number = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
        number = number * 10 + unsigned(text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || number == 0 || i + 2 >= text.size() || text[i] != '!' || text[i + 2] != '!')
        return false;
    char type = text[i + 1];
    if (type != 'd' && type != 'u' && type != 'x' && type != 's')
        return false;
    out = Placeholder{at, i + 3, number, type};
    return true;
}

} // namespace

std::string msg_format_record(const MSG_RECORD& record)
{
    char head[96];
    switch (record.kind) {
    case MSG_RECORD::ERROR:
        std::snprintf(head, sizeof head, "Error (%u): ", record.id);
        break;
    case MSG_RECORD::WARNING:
        std::snprintf(head, sizeof head, "Warning (%u): ", record.id);
        break;
    case MSG_RECORD::INFO:
        std::snprintf(head, sizeof head, "Info (%u): ", record.id);
        break;
    case MSG_RECORD::OTHER:
        std::snprintf(head, sizeof head, "Extra Info (%u): ", record.id);
        break;
    case MSG_RECORD::DEBUG:
        std::snprintf(head, sizeof head, "Debug %.16s[%d]: ", record.module.c_str(), record.level);
        break;
    case MSG_RECORD::INTERNAL_ERROR:
        return "Internal Error: Sub-system: " + record.module + ", File: " + record.file +
               ", Line: " + std::to_string(record.line) + "\n" + record.text;
    }
    return head + record.text;
}

unsigned long msg_error_count()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.errors_posted;
}

// The sink is not owned. Since send delivers under the same lock, a replaced sink gets nothing
// more from send once this returns.
void msg_set_sink(MSG_SINK* sink)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.sink = sink ? sink : &r.stderr_sink;
}

// The filter is thread-local, so no lock is needed; the returned one lets the caller restore it.
MSG_THREAD_FILTER* msg_set_thread_filter(MSG_THREAD_FILTER* filter)
{
    MSG_THREAD_FILTER* previous = t_filter;
    t_filter = filter;
    return previous;
}

MSG_CAPTURE_SINK::MSG_CAPTURE_SINK()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    m_previous = r.sink;
    r.sink = this;
}

// Captures must end in reverse order of creation. If an outer one ended first, the inner one would
// stop receiving, and its own end would then reinstall the destroyed outer sink.
MSG_CAPTURE_SINK::~MSG_CAPTURE_SINK()
{
    msg_set_sink(m_previous);
}

void MSG_CAPTURE_SINK::take(const MSG_RECORD& record)
{
    m_records.push_back(record);
}

// Whatever follows the last '/' of the format becomes the name. The split comes before the
// arguments are put in, so a '/' inside an argument, such as a path, does not cut the text. A '%'
// that begins no valid placeholder stays as written.
void MSG_BASE::fill_args(const char* format, va_list args)
{
    std::string text = format ? format : "";
    size_t slash = text.rfind('/');
    m_name.clear();
    if (slash != std::string::npos) {
        m_name = text.substr(slash + 1);
        text.erase(slash);
    }

    std::vector<Placeholder> found;
    unsigned highest = 0;
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
        Placeholder p;
        if (parse_placeholder(text, at, p)) {
            found.push_back(p);
            if (p.number > highest)
                highest = p.number;
        }
    }

    // Take the arguments in their own order: the type of argument N is the
    // type of its first placeholder. An argument no placeholder names is
    // taken as an int.
    std::vector<std::string> values(highest + 1);
    // va_arg only moves forward, so arguments are read by number, not by place in the text. "%2!s!
    // has %1!d!" with 5 and "top" reads the int first and gives "top has 5". Each argument must
    // have the type that its first placeholder names.
    for (unsigned n = 1; n <= highest; ++n) {
        char type = 'd';
        for (const Placeholder& p : found)
            if (p.number == n) {
                type = p.type;
                break;
            }
        char number[32];
        switch (type) {
        case 's': {
            const char* s = va_arg(args, const char*);
            values[n] = s ? s : "";
            break;
        }
        case 'u':
            std::snprintf(number, sizeof number, "%u", va_arg(args, unsigned));
            values[n] = number;
            break;
        case 'x':
            std::snprintf(number, sizeof number, "%x", va_arg(args, unsigned));
            values[n] = number;
            break;
        default:
            std::snprintf(number, sizeof number, "%d", va_arg(args, int));
            values[n] = number;
            break;
        }
    }

    m_text.clear();
    size_t from = 0;
    for (const Placeholder& p : found) {
        m_text.append(text, from, p.begin - from);
        m_text += values[p.number];
        from = p.end;
    }
    m_text.append(text, from, std::string::npos);
}

void MSG_BASE::post()
{
    MSG_RECORD record;
    record.kind = m_kind;
    record.id = m_id;
    record.text = m_text;
    record.name = m_name;
    send(record);
}

void MSG_D::post()
{
    if (m_level > msg_debug_level())
        return;
    MSG_RECORD record;
    record.kind = MSG_RECORD::DEBUG;
    record.text = m_text;
    record.module = m_module;
    record.level = m_level;
    send(record);
}

MSG_INDEX* MSG_INDEX::get_default_index()
{
    static MSG_INDEX index;
    return &index;
}

bool MSG_INDEX::is_suppressed(unsigned id) const
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.suppressed.count(id) != 0;
}

void MSG_INDEX::set_suppressed(unsigned id, bool suppressed)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (suppressed)
        r.suppressed.insert(id);
    else
        r.suppressed.erase(id);
}

void MSG_INDEX::register_ids(const unsigned* ids, const MSG_POST_TYPE* types, size_t count)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < count; ++i) {
        // emplace leaves an existing entry alone, so the first type registered for an id stays and
        // only the count grows. An id registered twice must be withdrawn twice before it
        // disappears.
        auto inserted = r.registered.emplace(ids[i], Registry::Entry{types[i], 0});
        ++inserted.first->second.count;
    }
}

void MSG_INDEX::withdraw_ids(const unsigned* ids, size_t count)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < count; ++i) {
        auto found = r.registered.find(ids[i]);
        if (found != r.registered.end() && --found->second.count == 0)
            r.registered.erase(found);
    }
}

bool MSG_INDEX::is_registered(unsigned id) const
{
    MSG_POST_TYPE type;
    return get_type(id, type);
}

bool MSG_INDEX::get_type(unsigned id, MSG_POST_TYPE& type) const
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.registered.find(id);
    if (found == r.registered.end())
        return false;
    type = found->second.type;
    return true;
}

// The destructor uses the ids pointer again, so that array must outlive the registrar; the types
// are copied during this call.
MSG_ID_REGISTRAR::MSG_ID_REGISTRAR(const unsigned* ids, const MSG_POST_TYPE* types, size_t count)
    : m_ids(ids), m_count(count)
{
    MSG_INDEX::get_default_index()->register_ids(ids, types, count);
}

MSG_ID_REGISTRAR::~MSG_ID_REGISTRAR()
{
    MSG_INDEX::get_default_index()->withdraw_ids(m_ids, m_count);
}

namespace {

// A settings file that cannot be read is a warning: the run goes on with the
// defaults, but the user learns that the file was not used.
void warn_unreadable_settings_file(const char* variable, const char* path)
{
    MSG_W warning(nullptr);
    warning.fill_args("Cannot read the settings file %1!s! named by %2!s!; its settings are not used", path,
                      variable);
    warning.set_id(MSG_ID_UNREADABLE_SETTINGS_FILE);
    warning.post();
}

// As a global it installs the handler while this code is being initialized and removes it at
// teardown, so that the settings code does not keep a pointer to a function that may be unloaded.
struct InstallSettingsWarning {
    InstallSettingsWarning() { cfg_set_unreadable_file_handler(warn_unreadable_settings_file); }
    ~InstallSettingsWarning() { cfg_set_unreadable_file_handler(nullptr); }
} g_install_settings_warning;

} // namespace

int msg_debug_level()
{
    // Reading a setting can find the INI file unreadable and post a warning through send, so this
    // must not be called with the registry's mutex held.
    return cfg_get_int_value("pgm_debug_level", 0);
}

void msg_local_vdebug(const char* module, MSG_D_LEVEL level, const char* format, va_list args)
{
    if (level > msg_debug_level())
        return;
    va_list copy;
    va_copy(copy, args);
    // Measuring uses up a va_list, so it works on a copy and leaves args for the real pass. A null
    // format measures 0 and a failed conversion is negative; both skip that pass and send a record
    // with empty text.
    int size = std::vsnprintf(nullptr, 0, format ? format : "", copy);
    va_end(copy);
    MSG_RECORD record;
    record.kind = MSG_RECORD::DEBUG;
    record.module = module ? module : "";
    record.level = level;
    if (size > 0) {
        std::vector<char> buffer(size_t(size) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        record.text.assign(buffer.data(), size_t(size));
    }
    send(record);
}

void MSG_INTERNAL_ERROR::report(const char* condition, const char* module, const char* file, int line)
{
    MSG_RECORD record;
    record.kind = MSG_RECORD::INTERNAL_ERROR;
    record.text = condition ? condition : "";
    record.module = module ? module : "";
    record.file = file ? file : "";
    record.line = line;
    send(record);
}
