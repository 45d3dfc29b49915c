// General helpers of the suite: the process clock, stopwatches, string
// compares, the date-and-time text and temporary files.
//
// The clock is the one time base of the whole process. It runs on real time
// until a simulated bench makes it virtual (gen_clock_set_virtual): from then
// on a sleep only moves the virtual time forward, so a 60 s time-out costs
// nothing. All times are microseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Microseconds since an arbitrary start of the current time base.
uint64_t gen_clock_now_us();
// Waits `us` microseconds (real), or moves the virtual time forward by `us`.
void gen_clock_sleep_us(uint64_t us);
// Switches the process clock between real and virtual time. Switching to
// virtual time starts it at the current reading, so time never runs back.
void gen_clock_set_virtual(bool is_virtual);
bool gen_clock_is_virtual();

// "Sat Dec 26 04:36:02 2026": the wall-clock date and time, local zone.
std::string gen_get_current_date_and_time();

// strcmp that takes null as the empty string.
int gen_strcmp(const char* a, const char* b);

// CRC-32 as zlib computes it (IEEE 802.3 polynomial, reflected, initial
// value and final XOR all ones): the check value of the binary containers.
uint32_t gen_crc32(const unsigned char* data, size_t count);

// The folder for temporary files: $TMPDIR when it is set and not empty,
// else "/tmp". No '/' at the end (unless the folder is "/").
std::string gen_get_temp_path();
// Creates a new, empty temporary file "<folder>/<prefix>XXXXXX<suffix>",
// the six X replaced so that the name is unique, readable and writable by
// the owner only. The file is created exclusively: an existing file is never
// opened, so nobody can slip a file or a link in under the name. `suffix`
// may be empty (an extension keeps its dot: ".pof"); neither part may hold
// a '/'. Returns the open descriptor, which the caller closes, with the path
// in *path; -1 on failure (with *path empty).
int gen_create_temp_file(const std::string& prefix, const std::string& suffix, std::string* path);

// Measures elapsed time on the process clock.
class GEN_STOPWATCH {
public:
    // `start_now` starts it at once; `precision` is the default number of
    // decimals of lap_sec.
    GEN_STOPWATCH(bool start_now, int precision);
    void reset();
    void start();
    void stop();
    // Seconds accumulated so far (including a running interval), rounded to
    // `precision` decimals.
    double lap_sec(int precision) const;
    double lap_sec() const { return lap_sec(m_precision); }

private:
    uint64_t elapsed_us() const;
    int m_precision;
    bool m_running = false;
    uint64_t m_started_at = 0;
    uint64_t m_accumulated = 0;
};
