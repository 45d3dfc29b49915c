// The programmer object: cable selection, host callbacks, progress and the stop flag.
#include "pgme_engine.h"

#include "pgm_debug.h"
#include "pgme_bkp_engine.h"
#include "vordan_fmt.h"

#include <cstring>

namespace {

// The last percentage sent, shared by every programmer of the process: one
// engine run at a time per process is assumed.
unsigned g_previous_percent = 0;

void debug_line(const char* text)
{
    // The text goes through "%s" so that a percent sign in it is not read as a format specifier.
    msg_vdebug_impl(MSG_D_LEVEL_2, "%s", text);
}

} // namespace

// The error count taken here is the baseline for check_posted_errors, so errors posted before
// construction do not count against this object. No cable is held until set_hardware succeeds.
PGME_PROGRAMMER::PGME_PROGRAMMER()
    : m_device_processed(false),
      m_errors_at_start(msg_error_count()),
      m_success_taken_back(false),
      m_progress_func(nullptr),
      m_mutex(thr_mutex_create()),
      m_remove_element_callback(nullptr),
      m_programming_done_callback(nullptr),
      m_hardware(nullptr),
      m_user_stop(false),
      m_external_progress_meter(nullptr),
      m_custom_algorithm(nullptr),
      m_custom_pgmalgo_object(nullptr),
      m_bkp_engine(nullptr),
      m_bkp_provision_func(nullptr),
      m_bkp_puf_activate_func(nullptr),
      m_bkp_set_authority_func(nullptr),
      m_device_chain(nullptr)
{
}

PGME_PROGRAMMER::~PGME_PROGRAMMER()
{
    delete m_hardware;
    m_hardware = nullptr;
    thr_mutex_destroy(m_mutex);
}

bool PGME_PROGRAMMER::set_hardware(unsigned index)
{
    // The old cable is dropped before the search, so a failed lookup leaves no cable selected
    // rather than the previous one.
    delete m_hardware;
    m_hardware = new TAPX_HARDWARE();
    if (tapx_find_hardware(index, m_hardware, 0) != 0) {
        delete m_hardware;
        m_hardware = nullptr;
    }
    return m_hardware != nullptr;
}

TAPX_CHAIN* PGME_PROGRAMMER::get_chain_id() const
{
    return m_hardware ? m_hardware->chain : nullptr;
}

unsigned PGME_PROGRAMMER::get_tapx_pid() const
{
    return m_hardware ? m_hardware->persistent_id : 0;
}

const char* PGME_PROGRAMMER::get_tapx_hardware_name() const
{
    return m_hardware ? m_hardware->hardware_name : nullptr;
}

unsigned PGME_PROGRAMMER::get_tapx_feautures() const
{
    return m_hardware ? m_hardware->features : 0;
}

bool PGME_PROGRAMMER::request_hardware()
{
    debug_line("Request Hardware");
    // Nothing is acquired here; the result only tells whether set_hardware has left a cable
    // selected.
    return m_hardware != nullptr;
}

bool PGME_PROGRAMMER::release_hardware()
{
    debug_line("Release Hardware");
    // The selection is kept, so a later request_hardware still succeeds.
    return true;
}

// Combines the caller's result with the message count: any change since construction turns success
// into failure.
bool PGME_PROGRAMMER::check_posted_errors(bool ok)
{
    if (msg_error_count() == m_errors_at_start)
        return ok;
    // A step claimed success although an error was posted. The flag limits the internal error to
    // one report per object, while later calls still return false.
    if (ok && !m_success_taken_back) {
        MSG_INTERNAL_ERROR::report("Error posted while every step succeeded", "PGME", __FILE__, __LINE__);
        m_success_taken_back = true;
    }
    return false;
}

void PGME_PROGRAMMER::set_percent_complete(unsigned percent)
{
    // A repeated percentage reaches neither the callback nor the external meter. For 1000 units,
    // done values 250 to 259 all give 25, so only the first is passed on.
    if (percent == g_previous_percent)
        return;
    if (m_progress_func)
        m_progress_func(percent);
    g_previous_percent = percent;
    if (m_external_progress_meter)
        *m_external_progress_meter = percent;
}

void PGME_PROGRAMMER::progress_callback(void* context, unsigned done)
{
    auto* progress = static_cast<PGME_PROGRESS_CONTEXT*>(context);
    // A download of nothing has no percentage to report.
    if (!progress || !progress->programmer || progress->total == 0)
        return;
    // Widening before the multiplication matters: with 32-bit unsigned, done * 100 would wrap
    // above 42949672.
    uint64_t percent = uint64_t(done) * 100 / progress->total;
    progress->programmer->set_percent_complete(unsigned(percent));
}

void PGME_PROGRAMMER::set_user_stop(bool stop)
{
    thr_mutex_lock(m_mutex);
    m_user_stop = stop;
    thr_mutex_unlock(m_mutex);
}

bool PGME_PROGRAMMER::get_user_stop()
{
    // The flag is copied under the same mutex that set_user_stop takes, so one thread can request
    // a stop while another polls.
    thr_mutex_lock(m_mutex);
    bool stop = m_user_stop;
    thr_mutex_unlock(m_mutex);
    return stop;
}

void PGME_PROGRAMMER::bkp_programmer_terminate()
{
    if (m_bkp_engine) {
        delete m_bkp_engine;
        // Clearing the pointer makes a second call do nothing.
        m_bkp_engine = nullptr;
    }
}

bool PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(TAPX_CHAIN* chain)
{
    unsigned value = 0;
    if (tapx_get_parameter(chain, "JtagClockAutoAdjust", &value) != 0)
        value = 0;
    return value != 0;
}

// Returns 0 when the parameter cannot be read, which convert_jtagclk_to_string turns into an empty
// string.
unsigned PGME_PROGRAMMER::get_jtagclk(TAPX_CHAIN* chain)
{
    unsigned value = 0;
    if (tapx_get_parameter(chain, "JtagClock", &value) != 0)
        value = 0;
    return value;
}

std::string PGME_PROGRAMMER::convert_jtagclk_to_string(unsigned frequency, bool)
{
    // Zero is divisible by 1000000 and would otherwise come out as "0 MHz".
    if (frequency == 0)
        return std::string();
    const char* format = "%d %sHz";
    // Only exact multiples move to a larger unit, so no digits are lost: 24000000 gives "24 MHz",
    // 1500000 gives "1500 kHz" and 32768 gives "32768 Hz".
    if (frequency % 1000000 == 0)
        return VORDAN::fmt_sprintf(format, int(frequency / 1000000), "M");
    if (frequency % 1000 == 0)
        return VORDAN::fmt_sprintf(format, int(frequency / 1000), "k");
    return VORDAN::fmt_sprintf(format, int(frequency), "");
}

bool PGME_PROGRAMMER::is_dummy_element(const PGM_CHAIN_ELEMENT* element)
{
    const PGM_DEVICE* device = element ? element->get_device() : nullptr;
    // A null element or one without a device is not a dummy; otherwise the name must match
    // exactly.
    return device && device->get_name() == "PGM_DUMMY_PART";
}

unsigned PGME_PROGRAMMER::get_device_chain_dummy_bits(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    // Each dummy element adds one to the count, and null entries are skipped by is_dummy_element.
    unsigned count = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (is_dummy_element(element))
            ++count;
    return count;
}
