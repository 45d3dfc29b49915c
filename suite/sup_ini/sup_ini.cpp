#include "sup_ini.h"

#include "sup_fio_atomic.h"
#include "sup_fio_open.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Splits "name = value" lines; comments and sections are skipped.
template <typename F>
void for_each_entry(std::istream& in, F&& take)
{
    std::string line;
    while (std::getline(in, line)) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[')
            continue;
        size_t eq = text.find('=');
        if (eq == std::string::npos)
            continue;
        take(trim(text.substr(0, eq)), trim(text.substr(eq + 1)));
    }
}

// Settings files are a page of text; a longer one is refused after reading
// this much.
constexpr size_t MAX_INI_BYTES = 1 << 20;

// The whole file into `text`. False when it cannot be opened; false with
// *refused when it is no regular file (a pipe would block the open, a
// device such as /dev/zero reads without end), cannot be read or is too
// long. Either way the caller reports it as unreadable.
bool read_ini_text(const char* path, std::string& text, bool* refused)
{
    *refused = false;
    std::FILE* f = fio_fopen_regular_file(path);
    if (!f) {
        if (errno == EISDIR || errno == EINVAL) {
            text.clear();
            *refused = true;
        }
        return false;
    }
    text.clear();
    char buffer[65536];
    size_t n;
    bool too_long = false;
    while (!too_long && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        too_long = text.size() + n > MAX_INI_BYTES;
        if (!too_long)
            text.append(buffer, n);
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (too_long || failed) {
        text.clear();
        *refused = true;
        return false;
    }
    return true;
}

bool parse_int(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 0);
    return end && *end == '\0';
}

struct UserValue {
    int value;
    bool persistent;
};

struct Store {
    std::mutex mutex;
    // Files named by PGM_INI or PGM_USER_INI that a read found missing or
    // refused: (variable, path), reported once the lock is released.
    std::vector<std::pair<std::string, std::string>> unreadable;
    // Each unreadable file is reported once per process, however often read.
    std::set<std::pair<std::string, std::string>> reported;

    void note_unreadable(const char* variable, const char* path)
    {
        if (reported.emplace(variable, path).second)
            unreadable.emplace_back(variable, path);
    }
    bool file_read = false;
    std::map<std::string, std::string> file_values;
    std::map<std::string, std::string> memory_values;
    bool user_read = false;
    // The user-INI file was there but refused: it is not written over.
    bool user_refused = false;
    std::map<unsigned, UserValue> user_values;

    bool read_file_locked()
    {
        file_read = true;
        file_values.clear();
        const char* path = std::getenv("PGM_INI");
        if (!path || !*path)
            return true;
        std::string text;
        bool refused = false;
        if (!read_ini_text(path, text, &refused)) {
            note_unreadable("PGM_INI", path);
            return false;
        }
        std::istringstream in(text);
        for_each_entry(in, [&](const std::string& name, const std::string& value) {
            file_values[lower(name)] = value;
        });
        return true;
    }

    bool lookup(const char* name, std::string& value);

    void read_user_locked()
    {
        if (user_read)
            return;
        user_read = true;
        const char* path = std::getenv("PGM_USER_INI");
        if (!path || !*path)
            return;
        std::string contents;
        if (!read_ini_text(path, contents, &user_refused))
            note_unreadable("PGM_USER_INI", path);
        std::istringstream in(contents);
        for_each_entry(in, [&](const std::string& name, const std::string& text) {
            long long number, value;
            if (parse_int(name, number) && parse_int(text, value) && number >= 0)
                user_values[unsigned(number)] = UserValue{int(value), true};
        });
    }
};

Store& store()
{
    static Store instance;
    return instance;
}

std::atomic<CFG_UNREADABLE_FILE_HANDLER> g_unreadable_handler{nullptr};

// The store's lock. Releasing it reports the files that the reads under it
// could not open, outside the lock, since the handler posts a message and
// posting reads settings.
class Locked {
public:
    explicit Locked(Store& s) : m_store(s), m_lock(s.mutex) {}
    ~Locked()
    {
        std::vector<std::pair<std::string, std::string>> files;
        files.swap(m_store.unreadable);
        m_lock.unlock();
        CFG_UNREADABLE_FILE_HANDLER handler = g_unreadable_handler.load();
        for (const auto& file : files)
            if (handler)
                handler(file.first.c_str(), file.second.c_str());
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Store& m_store;
    std::unique_lock<std::mutex> m_lock;
};

bool Store::lookup(const char* name, std::string& value)
{
    Locked lock(*this);
    if (!file_read)
        read_file_locked();
    std::string key = lower(name ? name : "");
    auto found = memory_values.find(key);
    if (found == memory_values.end()) {
        found = file_values.find(key);
        if (found == file_values.end())
            return false;
    }
    value = found->second;
    return true;
}

} // namespace

bool cfg_is_on(const char* name, bool default_value)
{
    std::string text;
    if (!store().lookup(name, text))
        return default_value;
    std::string word = lower(text);
    if (word == "on" || word == "true" || word == "yes")
        return true;
    long long value;
    return parse_int(word, value) && value != 0;
}

int cfg_get_int_value(const char* name, int default_value)
{
    std::string text;
    long long value;
    if (!store().lookup(name, text) || !parse_int(text, value))
        return default_value;
    return int(value);
}

std::string cfg_get_value(const char* name)
{
    std::string text;
    return store().lookup(name, text) ? text : std::string();
}

bool cfg_read_ini_file()
{
    Store& s = store();
    Locked lock(s);
    return s.read_file_locked();
}

bool cfg_user_ini_is_on(unsigned number, bool default_value)
{
    Store& s = store();
    Locked lock(s);
    s.read_user_locked();
    auto found = s.user_values.find(number);
    return found == s.user_values.end() ? default_value : found->second.value != 0;
}

int cfg_get_user_ini_int_value(unsigned number, int default_value)
{
    Store& s = store();
    Locked lock(s);
    s.read_user_locked();
    auto found = s.user_values.find(number);
    return found == s.user_values.end() ? default_value : found->second.value;
}

void cfg_set_user_ini_int_value(unsigned number, int value, bool is_persistent)
{
    Store& s = store();
    Locked lock(s);
    s.read_user_locked();
    s.user_values[number] = UserValue{value, is_persistent};
}

bool cfg_write_user_ini_file()
{
    Store& s = store();
    Locked lock(s);
    s.read_user_locked();
    const char* path = std::getenv("PGM_USER_INI");
    if (!path || !*path || s.user_refused)
        return false;
    std::ostringstream text;
    for (const auto& entry : s.user_values)
        if (entry.second.persistent)
            text << entry.first << " = 0x" << std::hex << unsigned(entry.second.value) << std::dec << '\n';
    // Written beside the file and renamed over it: a failed write (a full
    // disk) leaves the old values as they were.
    const std::string bytes = text.str();
    return fio_replace_file(path, bytes.data(), bytes.size(), FIO_FILE_ACCESS_KEEP);
}

void cfg_set_value(const char* name, const std::string& value)
{
    Store& s = store();
    Locked lock(s);
    s.memory_values[lower(name ? name : "")] = value;
}

void cfg_clear_value(const char* name)
{
    Store& s = store();
    Locked lock(s);
    s.memory_values.erase(lower(name ? name : ""));
}

void cfg_reset()
{
    Store& s = store();
    Locked lock(s);
    s.memory_values.clear();
    s.file_values.clear();
    s.file_read = false;
    s.user_values.clear();
    s.user_read = false;
    s.user_refused = false;
}

void cfg_set_unreadable_file_handler(CFG_UNREADABLE_FILE_HANDLER handler)
{
    g_unreadable_handler.store(handler);
}
