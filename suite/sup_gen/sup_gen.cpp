/*
 * Keeps one process-wide time base, which the stopwatch reads through gen_clock_now_us, so its
 * intervals follow virtual time as well as real time. Two atomics shared by all threads hold the
 * clock's mode and its virtual reading. The date text, the string compare, the temporary files and
 * the CRC-32 do not use this clock.
 */
#include "sup_gen.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtual_now{0};

uint64_t real_now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

uint64_t gen_clock_now_us()
{
    return g_virtual ? g_virtual_now.load() : real_now_us();
}

void gen_clock_sleep_us(uint64_t us)
{
    if (g_virtual)
        g_virtual_now += us;
    else
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void gen_clock_set_virtual(bool is_virtual)
{
    if (is_virtual == g_virtual)
        return;
    // The starting reading is stored before the flag flips, so a thread that then sees virtual
    // mode does not find the initial 0 or the reading left by an earlier virtual period.
    if (is_virtual)
        g_virtual_now = real_now_us();
    g_virtual = is_virtual;
}

bool gen_clock_is_virtual()
{
    return g_virtual;
}

std::string gen_get_current_date_and_time()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
    return text;
}

int gen_strcmp(const char* a, const char* b)
{
    return std::strcmp(a ? a : "", b ? b : "");
}

GEN_STOPWATCH::GEN_STOPWATCH(bool start_now, int precision) : m_precision(precision)
{
    if (start_now)
        start();
}

void GEN_STOPWATCH::reset()
{
    m_running = false;
    m_accumulated = 0;
}

void GEN_STOPWATCH::start()
{
    // Starting a running stopwatch changes nothing; taking a new start time here would lose the
    // interval under way.
    if (!m_running) {
        m_started_at = gen_clock_now_us();
        m_running = true;
    }
}

void GEN_STOPWATCH::stop()
{
    if (m_running) {
        m_accumulated += gen_clock_now_us() - m_started_at;
        m_running = false;
    }
}

uint64_t GEN_STOPWATCH::elapsed_us() const
{
    return m_accumulated + (m_running ? gen_clock_now_us() - m_started_at : 0);
}

double GEN_STOPWATCH::lap_sec(int precision) const
{
    // A negative precision counts as 0 decimals. With precision 2, 1234567 us gives 1.234567 * 100
    // = 123.4567, which rounds to 123 and returns 1.23.
    double scale = std::pow(10.0, precision < 0 ? 0 : precision);
    return std::round(elapsed_us() / 1e6 * scale) / scale;
}

std::string gen_get_temp_path()
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = folder && *folder ? folder : "/tmp";
    // The size test keeps the root folder: "/tmp//" shrinks to "/tmp", but "/" stays.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

int gen_create_temp_file(const std::string& prefix, const std::string& suffix, std::string* path)
{
    if (path)
        path->clear();
    if (prefix.find('/') != std::string::npos || suffix.find('/') != std::string::npos)
        return -1;
    std::string folder = gen_get_temp_path();
    std::string name = (folder == "/" ? "" : folder) + "/" + prefix + "XXXXXX" + suffix;
    // mkstemps opens with O_CREAT | O_EXCL and mode 0600.
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    // mkstemps overwrites the X characters in place, hence the writable copy, and finds them by
    // the length of the suffix behind them.
    int fd = mkstemps(text.data(), int(suffix.size()));
    if (fd < 0)
        return -1;
    if (path)
        *path = text.data();
    return fd;
}

namespace {

// The CRC-32 remainders of every byte value, so that a byte costs one
// table look-up instead of eight shifts.
struct CRC32_TABLE {
    uint32_t entry[256];
    CRC32_TABLE()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t crc = n;
            // The term 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so no
            // branch is needed; n = 1 becomes 0xEDB88320 after the first step.
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
            entry[n] = crc;
        }
    }
};

} // namespace

uint32_t gen_crc32(const unsigned char* data, size_t count)
{
    static const CRC32_TABLE table;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i)
        crc = (crc >> 8) ^ table.entry[(crc ^ data[i]) & 0xFFu];
    return ~crc;
}
