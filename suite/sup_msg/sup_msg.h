// Message library of the suite: message objects with IDs, posting, the
// message index with suppression by ID, ID registration, the debug channel
// and internal-error reports.
//
// A message text holds positional placeholders %N!d! (a signed int), %N!u!
// (an unsigned), %N!x! (an unsigned in lower-case hex) and %N!s! (a string);
// N counts the arguments from 1, and placeholders may come in any order and
// repeat. A format may end in "/" and the message's name; the name is kept
// apart and not shown.
//
// Posted messages, debug lines and internal-error reports go to one sink per
// process: standard error by default, as lines such as
// "Error (209015): text", "Warning (…)", "Info (…)", "Extra Info (…)",
// "Debug PGME[2]: text" and "Internal Error: …". A thread may put a filter
// of its own in front of the sink (MSG_THREAD_FILTER): it sees only what
// that thread posts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

enum MSG_POST_TYPE {
    MSG_POST_ERROR = 0,
    MSG_POST_INFO = 1,
    MSG_POST_WARNING = 2,
    MSG_POST_OTHER = 3,
};

enum MSG_D_LEVEL : int {
    MSG_D_LEVEL_1 = 1,
    MSG_D_LEVEL_2 = 2,
    MSG_D_LEVEL_3 = 3,
    MSG_D_LEVEL_4 = 4,
};

// What reaches the sink.
struct MSG_RECORD {
    enum Kind { ERROR, WARNING, INFO, OTHER, DEBUG, INTERNAL_ERROR };
    Kind kind;
    unsigned id = 0;     // 0 for debug lines and internal errors
    std::string text;    // the rendered text without the name
    std::string name;    // what followed the "/" of the format
    std::string module;  // debug lines and internal errors
    int level = 0;       // debug lines
    std::string file;    // internal errors
    int line = 0;        // internal errors
};

class MSG_SINK {
public:
    virtual ~MSG_SINK() = default;
    virtual void take(const MSG_RECORD& record) = 0;
};

// How many Errors (MSG_E) this process has posted so far, whatever the sink
// did with them. A run notes the count when it starts: any Error posted
// after that is the run's, and fails it.
unsigned long msg_error_count();

// Installs `sink` for the whole process; null restores standard error. The
// caller keeps ownership and must restore the previous sink before deleting it.
void msg_set_sink(MSG_SINK* sink);
// A filter in front of the sink for the messages of one thread: the thread
// that installed it calls it, outside the library's lock, for each record it
// posts, and no other thread's record reaches it.
class MSG_THREAD_FILTER {
public:
    virtual ~MSG_THREAD_FILTER() = default;
    // Whether `record` goes on to the sink; an Error it holds back counts in
    // msg_error_count() all the same.
    virtual bool pass(const MSG_RECORD& record) = 0;
};
// Installs `filter` for the calling thread (null: none) and returns the one
// it replaces. The caller keeps ownership and puts the previous one back, on
// the same thread, before deleting it.
MSG_THREAD_FILTER* msg_set_thread_filter(MSG_THREAD_FILTER* filter);

// Writes `record` as one line, as the default sink does.
std::string msg_format_record(const MSG_RECORD& record);

// Keeps everything posted while it is installed; for tests and hosts that
// show messages themselves. Installs itself on construction, restores the
// previous sink on destruction.
class MSG_CAPTURE_SINK : public MSG_SINK {
public:
    MSG_CAPTURE_SINK();
    ~MSG_CAPTURE_SINK() override;
    void take(const MSG_RECORD& record) override;
    const std::vector<MSG_RECORD>& records() const { return m_records; }
    void clear() { m_records.clear(); }

private:
    MSG_SINK* m_previous;
    std::vector<MSG_RECORD> m_records;
};

class MSG_REPORT;

class MSG_POST {
public:
    virtual ~MSG_POST() = default;
    // Sends the message to the sink. A message may be posted more than once.
    virtual void post() = 0;
};

class MSG_BASE : public MSG_POST {
public:
    // Renders the format with arguments taken from `args` by the types the
    // placeholders name: int for d, unsigned for u and x, const char* for s.
    void fill_args(const char* format, va_list args);
    void fill_args(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        fill_args(format, args);
        va_end(args);
    }
    void set_id(unsigned id) { m_id = id; }
    unsigned get_id() const { return m_id; }
    const std::string& get_text() const { return m_text; }
    const std::string& get_name() const { return m_name; }
    void post() override;

protected:
    MSG_BASE(MSG_RECORD::Kind kind, MSG_REPORT* report) : m_kind(kind), m_report(report) {}
    MSG_RECORD::Kind m_kind;
    MSG_REPORT* m_report;
    unsigned m_id = 0;
    std::string m_text;
    std::string m_name;
};

class MSG_E : public MSG_BASE {
public:
    explicit MSG_E(MSG_REPORT* report) : MSG_BASE(MSG_RECORD::ERROR, report) {}
};
class MSG_W : public MSG_BASE {
public:
    explicit MSG_W(MSG_REPORT* report) : MSG_BASE(MSG_RECORD::WARNING, report) {}
};
class MSG_I : public MSG_BASE {
public:
    explicit MSG_I(MSG_REPORT* report) : MSG_BASE(MSG_RECORD::INFO, report) {}
};
class MSG_O : public MSG_BASE {
public:
    explicit MSG_O(MSG_REPORT* report) : MSG_BASE(MSG_RECORD::OTHER, report) {}
};

// A debug line: shown only when its level is at or below the debug level.
class MSG_D : public MSG_BASE {
public:
    explicit MSG_D(MSG_REPORT* report) : MSG_BASE(MSG_RECORD::DEBUG, report) {}
    void set_module(const char* module) { m_module = module ? module : ""; }
    void set_level(MSG_D_LEVEL level) { m_level = level; }
    const std::string& get_module() const { return m_module; }
    MSG_D_LEVEL get_level() const { return m_level; }
    void post() override;

private:
    std::string m_module;
    MSG_D_LEVEL m_level = MSG_D_LEVEL_2;
};

// What a suppressed warning or information message turns into: posting it
// shows nothing.
class MSG_W_NULL : public MSG_POST {
public:
    void post() override {}
};
class MSG_I_NULL : public MSG_POST {
public:
    void post() override {}
};

// The index of registered message IDs and of the IDs the user suppressed.
class MSG_INDEX {
public:
    static MSG_INDEX* get_default_index();

    bool is_suppressed(unsigned id) const;
    void set_suppressed(unsigned id, bool suppressed);

    // Registrations are counted: an ID registered twice stays until both
    // registrations are withdrawn.
    void register_ids(const unsigned* ids, const MSG_POST_TYPE* types, size_t count);
    void withdraw_ids(const unsigned* ids, size_t count);
    bool is_registered(unsigned id) const;
    // The kind an ID was registered with; false when it is not registered.
    bool get_type(unsigned id, MSG_POST_TYPE& type) const;
};

// Registers a library's IDs for the lifetime of the object (a static object
// of the library: from load to unload).
class MSG_ID_REGISTRAR {
public:
    MSG_ID_REGISTRAR(const unsigned* ids, const MSG_POST_TYPE* types, size_t count);
    ~MSG_ID_REGISTRAR();
    MSG_ID_REGISTRAR(const MSG_ID_REGISTRAR&) = delete;
    MSG_ID_REGISTRAR& operator=(const MSG_ID_REGISTRAR&) = delete;

private:
    const unsigned* m_ids;
    size_t m_count;
};

// The warning posted when a settings file named by PGM_INI or PGM_USER_INI
// cannot be read (its path, then the variable).
constexpr unsigned MSG_ID_UNREADABLE_SETTINGS_FILE = 18001;

// The debug level: the INI setting "pgm_debug_level" (default 0, nothing
// shown). A line is shown when its level is not above it.
int msg_debug_level();
// Writes one debug line for `module` at `level`, printf-formatted.
void msg_local_vdebug(const char* module, MSG_D_LEVEL level, const char* format, va_list args);

// Reports a state that cannot happen: the failed condition or text, the
// module tag, the source file and line. The process goes on.
class MSG_INTERNAL_ERROR {
public:
    static void report(const char* condition, const char* module, const char* file, int line);
};
